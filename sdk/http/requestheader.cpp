/*
 * Turns a host, a path and the client's settings into the text of a request head, written front to
 * back. genStartLine puts the proxy prefix, if there is one, before the encoded path and returns
 * the target apart from the line, because the signers need it on its own. buildQuickRequest adds
 * Host, lets prepareSignedFields settle the fields before they are written, then adds fields,
 * cookies and range. Credentials come last, when the target, Host value and fields they are
 * computed from are fixed. The HttpControl passed through carries the settings, the header
 * template and the tunnel state.
 */
#include "sdk/http/requestheader.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/core/systime.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/httpservicesigners.h"
#include "sdk/mime/mimeheader.h"
#include "sdk/net/connsettings.h"

namespace sarvik {

namespace {

bool appendPortUnlessDefault(StringBuffer &out, int port) {
    if (port == 80 || port == 443) return true;
    return out.appendChar(':') && out.appendInt(port);
}

// The target's path and query, each percent-encoded by its own set.
bool appendEncodedPath(const char *path, bool strict, StringBuffer &target) {
    StringBuffer encoded, query;
    // Splitting first keeps the separator itself from being encoded. Only the first '?' splits:
    // "/a?b?c" gives the path "/a" and the query "b?c".
    const char *q = std::strchr(path, '?');
    if (!q)
        return encoded.append(path) && (strict ? encoded.percentEncodeStrict() : encoded.percentEncodePath()) &&
               target.appendSb(encoded);
    return encoded.appendN(path, static_cast<size_t>(q - path)) && encoded.percentEncodeStrict() &&
           query.append(q + 1) && (strict ? query.percentEncodeQueryStrict() : query.percentEncodeQuery()) &&
           target.appendSb(encoded) && target.appendChar('?') && target.appendSb(query);
}

} // namespace

// A target that starts with '/' returns first, so a "://" inside its query does not make it look
// absolute. In an absolute form the path starts at the first '/' after the host, and "/" stands in
// when there is none. The result points into target's buffer or at a literal, so target must stay
// unchanged while it is used.
const char *requestTargetOriginForm(const StringBuffer &target) {
    const char *t = target.getString();
    if (*t == '/') return t;
    const char *scheme = std::strstr(t, "://");
    const char *path = scheme ? std::strchr(scheme + 3, '/') : nullptr;
    return path ? path : "/";
}

void prepareSignedFields(HttpControl &control, const char *host, MimeHeader &fields, LogBase &log) {
    removeHostSignedFields(control.m_hostAuth, host, fields);
    // The name is sought with its quotes, so a longer name such as "x-date" does not count. A Date
    // the fields already hold is kept.
    if (!control.m_httpSignatureConfig.contains("\"date\"") || fields.hasField("Date", log)) return;
    log.logInfo("Auto-adding Date header for HTTP Signature..");
    SarvikSysTime now;
    now.setToCurrentUtc();
    StringBuffer date;
    if (now.getRfc822String(date)) fields.addMimeField("Date", date.getString(), false, log);
}

// An empty prefix with true means origin form. In a CONNECT tunnel the proxy only relays bytes and
// the origin server reads the request line, so that case is settled before the proxy is looked up.
bool getProxyUrlPrefix(const char *host, int port, bool tls, HttpControl &control, _clsHttpProxyClient &client,
                       StringBuffer &prefix, LogBase &log) {
    prefix.clear();
    if (control.m_usingConnectTunnel) return true;
    StringBuffer proxyHost;
    int proxyPort = 0;
    if (!client.getHttpProxyHostPort(tls, proxyHost, &proxyPort, log)) return false;
    if (proxyHost.isEmpty()) return true;
    return prefix.append(tls ? "https://" : "http://") && prefix.append(host) && appendPortUnlessDefault(prefix, port);
}

bool genStartLine(const char *verb, const char *httpVersion, const char *host, int port, bool tls, const char *path,
                  const char *extraParams, HttpControl &control, _clsHttpProxyClient &client, StringBuffer &requestLine,
                  StringBuffer &requestTarget, LogBase &log) {
    if (!path) path = "/";
    StringBuffer target;
    bool ok = requestLine.append2(verb, " ") && getProxyUrlPrefix(host, port, tls, control, client, target, log);
    // Without this slash a path such as "a" would run into the host or port of the prefix.
    if (ok && !target.isEmpty() && *path != '/') ok = target.appendChar('/');
    ok = ok && appendEncodedPath(path, control.m_strictUriEncoding, target);
    if (ok && extraParams && *extraParams) {
        if (log.isVerbose()) log.logInfo("Adding params to the start line...");
        // For "/s?q=1" and "p=2" this gives "/s?q=1&p=2". The text is not encoded here, so it must
        // come encoded.
        ok = target.appendChar(target.containsChar('?') ? '&' : '?') && target.append(extraParams);
    }
    ok =
        ok && requestTarget.setSb(target) && requestLine.appendSb(target) && requestLine.append2(" HTTP/", httpVersion);
    if (!ok) {
        log.logError("Out of memory for the request line.");
        return false;
    }
    log.logDataSb("startLine", requestLine);
    return requestLine.append("\r\n");
}

// A colon marks a bare IPv6 literal, so host must come without a port. "::1" with port 8080 gives
// "[::1]:8080".
bool genHostHeaderLine(const char *host, int port, StringBuffer &header, StringBuffer &hostValue) {
    // An IPv6 literal is bracketed (RFC 3986 §3.2.2), or its port would read as one more group.
    const bool bare6 = host[0] != '[' && std::strchr(host, ':');
    hostValue.clear();
    if (!(bare6 ? hostValue.append3("[", host, "]") : hostValue.setString(host))) return false;
    hostValue.toLowerCase();
    return appendPortUnlessDefault(hostValue, port) && header.append3("Host: ", hostValue.getString(), "\r\n");
}

// The result points to either fields or copy, so copy must outlive its use. The original keeps its
// Authorization, and no copy is made when there is none to withhold.
MimeHeader *fieldsToSend(MimeHeader &fields, bool withhold, MimeHeader &copy, LogBase &log) {
    if (!withhold || !fields.hasField("Authorization", log)) return &fields;
    if (!copy.copyAllFrom(fields, log)) return nullptr;
    copy.removeMimeField("Authorization", true);
    return &copy;
}

bool buildQuickRequest(const char *host, bool ipv6, bool tls, int port, const char *verb, const char *path,
                       const char *query, HttpControl &control, _clsHttpProxyClient &client, const char *connectionAuth,
                       HttpResult &result, StringBuffer &head, LogBase &log) {
    LogContextExitor ctx(log, "buildQuickRequest");
    if (log.isVerbose()) {
        log.logDataStr("path", path);
        log.logDataStr("query", query);
    }
    head.clear();
    StringBuffer target;
    if (!genStartLine(verb, "1.1", host, port, tls, path, query, control, client, head, target, log)) return false;

    StringBuffer hostValue;
    if (control.m_addHostHeader) {
        // Bracketed here, so genHostHeaderLine sees the '[' and adds no second pair.
        StringBuffer bracketed;
        const bool ok =
            ipv6 ? bracketed.append3("[", host, "]") && genHostHeaderLine(bracketed.getString(), port, head, hostValue)
                 : genHostHeaderLine(host, port, head, hostValue);
        if (!ok) {
            log.logError("Out of memory for the Host field.");
            return false;
        }
    }

    prepareSignedFields(control, host, control.m_requestHeader, log);
    StringBuffer cookieLine;
    control.m_requestHeader.m_foldSwitch = control.m_foldTemplateFields;
    MimeHeader copy;
    MimeHeader *fields = fieldsToSend(control.m_requestHeader, control.m_withholdCredentials, copy, log);
    bool ok = fields && addCookies(control, host, tls, path, cookieLine, log, nullptr);
    ok = ok && fields->getMimeHeaderHttp1(head, verb, 65001, control.m_allowGzip, control.m_contentTypeSet,
                                          cookieLine.getString(), log);
    if (ok && control.m_resumePoint != 0) {
        // A resume point of 500 gives "bytes=500-", the rest of the resource from offset 500 on.
        ok = head.append("Range: bytes=") && head.appendInt64(control.m_resumePoint) && head.append("-\r\n");
        // A part of another version of the resource must not be continued: a changed resource comes
        // back whole (RFC 9110 §13.1.5).
        if (ok && !control.m_rangeValidator.isEmpty())
            ok = head.append3("If-Range: ", control.m_rangeValidator.getString(), "\r\n");
    }
    LogNull quiet;
    // The Host the application put in the template, when it stands in for the generated one.
    if (ok && !control.m_addHostHeader) (void)control.m_requestHeader.getMimeFieldUtf8("Host", hostValue, quiet);
    if (!ok) {
        log.logError("Out of memory for the request header.");
        return false;
    }
    // Pointers into target and hostValue are taken here, so neither may change until
    // appendCredentialFields returns.
    const CredentialRequest credentials{CredentialRoad::Quick,
                                        verb,
                                        host,
                                        port,
                                        tls,
                                        requestTargetOriginForm(target),
                                        hostValue.getString(),
                                        &control.m_requestHeader,
                                        nullptr,
                                        0,
                                        "",
                                        0,
                                        nullptr,
                                        connectionAuth};
    if (!appendCredentialFields(control, client, credentials, head, log)) return false;
    // The copy is taken after the credentials and before the closing CRLF, so the text kept in the
    // result includes the credential lines.
    ok = ok && result.setRequestHeaderText(head) && head.append("\r\n");
    if (!ok) log.logError("Out of memory for the request header.");
    return ok;
}

} // namespace sarvik
