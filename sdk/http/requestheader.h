// The head of an HTTP/1.1 request (RFC 9112 §3, RFC 9110 §7.2): the request line with its
// percent-encoded target (the absolute form through a plain HTTP proxy), the Host field, and the
// whole head of a quick request (a GET, HEAD, DELETE or bodiless PUT built from a URL and the
// client's header template).
#pragma once

#include <cstdint>

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class HttpControl;
class MimeHeader;
class HttpResult;
class LogBase;
class MimeHeader;
class _clsHttpProxyClient;
class _svHttpRequest;

// "https://" or "http://", the target host and its port unless 80 or 443, when the request goes to
// a plain HTTP proxy (no CONNECT tunnel); empty otherwise.
[[nodiscard]] bool getProxyUrlPrefix(const char *host, int port, bool tls, HttpControl &control,
                                     _clsHttpProxyClient &client, StringBuffer &prefix, LogBase &log);

// The request line (with CRLF) and its target. The path is percent-encoded: a path holding '?' as
// a strict path and a query, otherwise by the strict or lenient path set; the extra parameter text
// is appended unchanged after '?' or '&'.
[[nodiscard]] bool genStartLine(const char *verb, const char *httpVersion, const char *host, int port, bool tls,
                                const char *path, const char *extraParams, HttpControl &control,
                                _clsHttpProxyClient &client, StringBuffer &requestLine, StringBuffer &requestTarget,
                                LogBase &log);

// "Host: " and the lower-case host (an IPv6 address in brackets), with ":" and the port unless 80 or
// 443, and CRLF.
[[nodiscard]] bool genHostHeaderLine(const char *host, int port, StringBuffer &header, StringBuffer &hostValue);

// The fields to write: once a redirect has left the credentials' host, a copy of them without the
// Authorization an application or a request signer put there. Null when the copy cannot be made.
MimeHeader *fieldsToSend(MimeHeader &fields, bool withhold, MimeHeader &copy, LogBase &log);

// The request target as the origin server sees it: the path and query of an absolute form.
const char *requestTargetOriginForm(const StringBuffer &target);

// The fields of a request to be signed, made ready before they are written: those a service signer
// writes itself are removed, and a "Date" is added when an HTTP signature covers one the fields lack.
void prepareSignedFields(HttpControl &control, const char *host, MimeHeader &fields, LogBase &log);

// The whole head of a quick request, ending in the empty line; the head without that line is kept
// in the result as the request header text.
[[nodiscard]] bool buildQuickRequest(const char *host, bool ipv6, bool tls, int port, const char *verb,
                                     const char *path, const char *query, HttpControl &control,
                                     _clsHttpProxyClient &client, const char *connectionAuth, HttpResult &result,
                                     StringBuffer &head, LogBase &log);

// The request line of a request object: its parameters go in the line unless they are its body.
[[nodiscard]] bool httpRequestGenStartLine(_svHttpRequest &req, bool authOnly, bool hasBody, const char *host, int port,
                                           bool tls, HttpControl &control, _clsHttpProxyClient &client,
                                           StringBuffer &requestLine, StringBuffer &requestTarget, LogBase &log);

// The Content-Type line (with CRLF) of a request object, and the boundary of a multipart body.
[[nodiscard]] bool genContentTypeHdrLine(_svHttpRequest &req, bool authOnly, StringBuffer &line, StringBuffer &boundary,
                                         LogBase &log);

// The head of a request object: the request line, and the header block ending in the empty line;
// bodyKind tells what follows it. False, nothing to send, when the verb, a field, the content type,
// the charset, the boundary or the request target would break out of its place in the head.
[[nodiscard]] bool generateRequestHeader(_svHttpRequest &req, bool authOnly, const char *host, int port, bool tls,
                                         const char *connectionAuth, HttpControl &control, _clsHttpProxyClient &client,
                                         StringBuffer &requestLine, StringBuffer &requestTarget, StringBuffer &header,
                                         int *bodyKind, LogBase &log);

} // namespace sarvik
