// The head of a request built as an object (RFC 9112 §3, RFC 9110 §8.3, §8.6): the request line
// with its parameters, the Host, Content-Type and Content-Length lines and the other fields in a
// fixed order, the credentials, and the kind of body that follows the head.
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/requestheader.h"
#include "sdk/mime/mimeids.h"

namespace sarvik {

namespace {

// A content type that names its boundary delimits the body by that boundary, so the two agree.
bool boundaryFromContentType(const StringBuffer &contentType, StringBuffer &boundary) {
    // The 9 is the length of "boundary=". From boundary="abc"; x=y the cut at ';' leaves the
    // quoted text, and taking off the quotes gives abc. The size test keeps a lone quote mark from
    // being taken for a pair. An empty result gives false.
    const char *p = contentType.findSubstr("boundary=");
    if (!p || !boundary.setString(p + 9)) return false;
    boundary.chopAtFirstChar(';');
    boundary.trimWhitespace();
    if (boundary.getSize() >= 2 && boundary.charAt(0) == '"' && boundary.lastChar() == '"') {
        boundary.shorten(1);
        boundary.removeChunk(0, 1);
    }
    return !boundary.isEmpty();
}

// A space would end the target early in the request line, and CR or LF would start a new line. The
// cast matters where char is signed: bytes from 0x80 up would be negative and be refused as if
// below 0x20.
bool isSafeTarget(const StringBuffer &target) {
    for (uint32_t i = 0; i < target.getSize(); ++i) {
        const uint8_t c = static_cast<uint8_t>(target.charAt(i));
        if (c <= 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Whatever reaches a line of the head must stay in its place there.
bool checkHeadParts(_svHttpRequest &req, const StringBuffer &target, const StringBuffer &boundary, LogBase &log) {
    // The first refusal wins, and the loop stops as soon as refused is set. The check needs the
    // finished boundary and the fields as prepared for sending, so it runs after
    // genContentTypeHdrLine and prepareSignedFields.
    const char *refused = nullptr;
    if (req.m_refusedField)
        refused = "A refused header field keeps the request from being sent.";
    else if (!isHttpToken(req.m_verb.getString()))
        refused = "The HTTP verb is not a valid token.";
    else if (!isSafeTarget(target))
        refused = "The request target contains a space or a control character.";
    else if (!isSafeHeaderValue(req.m_contentType.getString()) || !isSafeHeaderValue(req.m_charset.getString()) ||
             !isSafeHeaderValue(boundary.getString()) || !isSafeHeaderValue(req.m_hostOverride.getString()))
        refused = "The Content-Type, charset, boundary or Host contains a control character.";
    for (int i = 0; !refused && i < req.m_header.getNumFields(); ++i) {
        StringBuffer name, value;
        if (!req.m_header.getMimeFieldNameByIndex(i, name, log) ||
            !req.m_header.getMimeFieldValueByIndex(i, value, log))
            refused = "Out of memory for the request header.";
        else if (!isHttpToken(name.getString()))
            refused = "A request header field name is not a valid token.";
        else if (!isSafeHeaderValue(value.getString()))
            refused = "A request header field value contains a control character.";
    }
    if (!refused) return true;
    log.logError(refused);
    return false;
}

bool isVerb(const StringBuffer &verb, const char *a, const char *b) {
    return verb.equals(a) || verb.equals(b);
}

// The Content-Length line of a request object, the number it announces, and the OAuth 1.0a body
// digest when one is wanted (null: not wanted).
struct ContentLengthLine {
    StringBuffer &line;
    DataBuffer *bodyHash;
    // Stays 0 when no line is written, as for a GET; generateRequestHeader hands it on with the
    // credentials request.
    int64_t value = 0;

    // Called at most once per request, since a second call would add a second Content-Length line.
    bool append(int64_t n) {
        value = n;
        return line.append("Content-Length: ") && line.appendInt64(n) && line.append("\r\n");
    }
    // The body digest of the bytes the line announces.
    bool appendHashed(const void *bytes, uint32_t n) {
        if (!append(n)) return false;
        return !bodyHash || hashBytesToDb(bytes, n, kHashSha256, *bodyHash);
    }
};

void verboseInfo(LogBase &log, const char *text) {
    if (log.isVerbose()) log.logInfo(text);
}

// The body kind and the Content-Length line, by the kind of body the request carries.
bool genContentLength(_svHttpRequest &req, bool authOnly, bool hasBody, const StringBuffer &boundary,
                      ContentLengthLine &length, int *bodyKind, LogBase &log) {
    // The first case that matches decides: credentials only, multipart, body bytes, parameters,
    // file, none. So body bytes win over parameters and a file. A GET or HEAD still gets its body
    // kind, but no length line.
    HttpRequestData &data = req.m_data;
    const bool sized = !isVerb(req.m_verb, "GET", "HEAD");
    if (authOnly) {
        *bodyKind = kBodyNone;
        // The body is held back, so a POST or PUT announces 0 bytes and other verbs get no line.
        if (!isVerb(req.m_verb, "POST", "PUT")) return true;
        verboseInfo(log, "Adding Content-Length header for auth-only POST or PUT.");
        return length.append(0);
    }
    const bool formData = req.m_contentType.containsNoCase("multipart/form-data");
    if (formData || req.m_contentType.beginsWithNoCase("multipart/")) {
        *bodyKind = formData ? kBodyMultipartForm : kBodyMultipartOther;
        _svIoParams io(nullptr);
        // Run here for the size it leaves in m_bodySize. The boundary must be the one in the
        // Content-Type line, as its length is part of that size.
        if (!data.genMultipartFormData(req.m_charset.getString(), boundary.getString(), nullptr, io, log)) return false;
        if (!sized) return true;
        verboseInfo(log, formData ? "Adding Content-Length header for multipart/form-data."
                                  : "Adding Content-Length header for multipart/*.");
        return length.append(data.m_bodySize);
    }
    if (hasBody && !data.m_bodyBytes.isEmpty()) {
        *bodyKind = kBodyBytes;
        return !sized || length.appendHashed(data.m_bodyBytes.getData(), data.m_bodyBytes.getSize());
    }
    if (hasBody && data.m_bodyFile.isEmpty()) {
        *bodyKind = kBodyParams;
        StringBuffer text;
        bool ok;
        // Without a content type the parameters are form-encoded.
        if (req.m_contentType.isEmpty() || req.m_contentType.containsNoCase("urlencoded")) {
            ok = data.genUrlEncodedBody(text, req.m_charset.getString(), log);
        } else if (req.m_contentType.beginsWith("text/")) {
            // A text body given as the one parameter's value.
            HttpRequestItem *first = data.getItem(0);
            // m_bodyBytes is empty on this path, so it ends up as the first value alone, and
            // clearParams drops further parameters. The request object itself changes: a later
            // call finds the body bytes, if the value was not empty, and takes the branch for them
            // above. The item pointer must not be used after clearParams.
            ok = !first || data.m_bodyBytes.appendDb(first->m_value);
            data.clearParams();
            *bodyKind = kBodyBytes;
            return ok && (!sized || length.appendHashed(data.m_bodyBytes.getData(), data.m_bodyBytes.getSize()));
        } else {
            ok = data.genNameValueBody(text, req.m_charset.getString(), log);
        }
        if (!ok || !sized) return ok;
        verboseInfo(log, "Adding Content-Length header for the size of the MIME body.");
        // httpRequestGenStartLine tests the same option and has put the parameters in the request
        // line, so the body is announced as empty.
        if (log.uncommonOptions().contains("SendQueryParamsInPath")) return length.append(0);
        return length.appendHashed(text.getString(), text.getSize());
    }
    if (hasBody) {
        bool readable = false;
        (void)fileSize64(data.m_bodyFile, &log, &readable);
        *bodyKind = readable ? kBodyFile : kBodyParams;
        // Reset first, so an early return does not leave the size found by an earlier call.
        data.m_bodyFileSize = 0;
        if (!readable) return true;
        // A range outside the file would announce bytes that never come.
        int64_t size = 0;
        if (!data.bodyFileSendSize(size, log)) return false;
        data.m_bodyFileSize = size;
        if (!sized) return true;
        verboseInfo(log, "Adding Content-Length header for the size of the reference file.");
        return length.append(size);
    }
    *bodyKind = kBodyNone;
    // Without a body a POST or DELETE still announces 0, while GET and HEAD get no line.
    if (!sized) return true;
    verboseInfo(log, "Adding zero Content-Length header.");
    return length.append(0);
}

// An API that wants XML under the older media type gets it.
void adjustMastercardContentType(_svHttpRequest &req, HttpControl &control, const char *host, LogBase &log) {
    // Changes the request object itself, so it must run before the Content-Type line is made. An
    // empty type, or "application/xml" in whatever case, becomes "text/xml"; "application/xml;
    // charset=utf-8" does not match as a whole and stays.
    if (!control.m_hostAuth.isMastercardHost(host)) return;
    StringBuffer ct;
    if (!ct.setSb(req.m_contentType)) return;
    ct.trimWhitespace();
    if (!ct.isEmpty() && !ct.equalsIgnoreCase("application/xml")) return;
    log.logInfo("Setting Content-Type to text/xml");
    (void)req.m_contentType.setString("text/xml");
}

} // namespace

bool httpRequestGenStartLine(_svHttpRequest &req, bool authOnly, bool hasBody, const char *host, int port, bool tls,
                             HttpControl &control, _clsHttpProxyClient &client, StringBuffer &requestLine,
                             StringBuffer &requestTarget, LogBase &log) {
    LogContextExitor ctx(log, "httpRequestGenStartLine");
    if (log.isVerbose()) {
        log.logDataBool("authOnly", authOnly);
        log.logDataBool("hasMimeBody", hasBody);
    }
    HttpRequestData &data = req.m_data;
    StringBuffer params;
    if (data.getNumParams() > 0) {
        // Body bytes or a file take the body's place, so the parameters then go in the query: a
        // PUT of a file with id=7 to "/x" asks for "/x?id=7". genContentLength must judge the same
        // way, or parameters would be sent twice or not at all.
        const bool paramsAreBody = hasBody && data.m_bodyBytes.isEmpty() && data.m_bodyFile.isEmpty();
        if (!paramsAreBody || log.uncommonOptions().contains("SendQueryParamsInPath")) {
            const bool ok = req.m_contentType.containsNoCase("namevalue")
                                ? data.genNameValueBody(params, req.m_charset.getString(), log)
                                : data.genUrlEncodedBody(params, req.m_charset.getString(), log);
            if (!ok) return false;
        }
    }
    return genStartLine(req.m_verb.getString(), req.m_httpVersion.getString(), host, port, tls, req.m_path.getString(),
                        params.getString(), control, client, requestLine, requestTarget, log);
}

bool genContentTypeHdrLine(_svHttpRequest &req, bool authOnly, StringBuffer &line, StringBuffer &boundary,
                           LogBase &log) {
    LogContextExitor ctx(log, "genContentTypeHdrLine");
    line.clear();
    boundary.clear();
    // With no body, or with credentials only, the type is left out unless m_contentTypeAlways is
    // set. Both outputs stay empty, and that counts as success.
    if (!req.m_contentTypeAlways && (authOnly || !req.hasMimeBody_fsize(log))) return true;
    const StringBuffer &ct = req.m_contentType;
    if (ct.beginsWithNoCase("multipart/")) {
        bool ok;
        // A boundary named in the content type goes out as written there, so it is read back for
        // the body before a new one is considered.
        if (ct.contains("boundary=")) {
            ok = (boundaryFromContentType(ct, boundary) || generateBoundary(boundary)) &&
                 line.append2("Content-Type: ", ct.getString());
        } else {
            ok = (req.m_boundary.isEmpty() ? generateBoundary(boundary) : boundary.setSb(req.m_boundary)) &&
                 line.append3("Content-Type: ", ct.getString(), "; boundary=");
            // The quotes go in the line only; boundary stays bare, since multipart delimiters use
            // it without them.
            const bool quotes = log.hasUncommonOption("BoundaryQuotes");
            ok = ok && (quotes ? line.append3("\"", boundary.getString(), "\"") : line.appendSb(boundary));
        }
        return ok && line.append("\r\n");
    }
    if (ct.isEmpty()) return true;
    bool ok = line.append2("Content-Type: ", ct.getString());
    // Reached only for types that are not multipart; "text/xml" with "utf-8" gives "text/xml;
    // charset=utf-8".
    if (req.m_sendCharset && !req.m_charset.isEmpty()) {
        if (log.isVerbose()) log.logDataSb("requestCharset", req.m_charset);
        ok = ok && line.append2("; charset=", req.m_charset.getString());
    }
    return ok && line.append("\r\n");
}

bool generateRequestHeader(_svHttpRequest &req, bool authOnly, const char *host, int port, bool tls,
                           const char *connectionAuth, HttpControl &control, _clsHttpProxyClient &client,
                           StringBuffer &requestLine, StringBuffer &requestTarget, StringBuffer &header, int *bodyKind,
                           LogBase &log) {
    LogContextExitor ctx(log, "generateRequestHeader");
    log.logDataStr("sbHost0", host);
    adjustMastercardContentType(req, control, host, log);
    *bodyKind = kBodyNone;
    // genStartLine and the header writers append, so leftovers of an earlier call would end up in
    // the new head.
    requestLine.clear();
    requestTarget.clear();
    header.clear();
    // Computed once for both the request line and the length, before genContentLength may turn a
    // parameter into body bytes.
    const bool hasBody = req.hasMimeBody_fsize(log);
    if (!httpRequestGenStartLine(req, authOnly, hasBody, host, port, tls, control, client, requestLine, requestTarget,
                                 log))
        return false;
    if (log.isVerbose()) log.logDataSb("startLine", requestLine);

    bool ok;
    StringBuffer hostValue;
    // An override is taken as it stands, without lower-casing or an added port; hostValue gives
    // the signers the same text.
    if (!req.m_hostOverride.isEmpty()) {
        if (log.isVerbose()) log.logDataSb("m_host", req.m_hostOverride);
        ok = header.append3("Host: ", req.m_hostOverride.getString(), "\r\n") && hostValue.setSb(req.m_hostOverride);
    } else {
        ok = genHostHeaderLine(host, port, header, hostValue);
        if (log.isVerbose()) log.logDataSb("addHostHeader", hostValue);
    }

    // The digest needs a pass over the body, so it is requested only when OAuth 1.0a is set to
    // include it.
    const bool wantBodyHash = control.m_authMethod.equals("oauth1") && control.m_oauth1.m_includeBodyHash;
    StringBuffer contentTypeLine, boundary, contentLengthLine;
    DataBuffer bodyHash;
    ContentLengthLine length{contentLengthLine, wantBodyHash ? &bodyHash : nullptr};
    // The Content-Type line comes first because it settles the boundary that genContentLength
    // counts with.
    ok = ok && genContentTypeHdrLine(req, authOnly, contentTypeLine, boundary, log) &&
         genContentLength(req, authOnly, hasBody, boundary, length, bodyKind, log);
    if (!ok) {
        log.logError("Failed to generate the request header.");
        return false;
    }
    // Runs before the check and the writing below, so that an added Date is checked and sent like
    // the other fields.
    prepareSignedFields(control, host, req.m_header, log);
    if (!checkHeadParts(req, requestTarget, boundary, log)) return false;

    StringBuffer cookieLine;
    req.m_header.m_foldSwitch = control.m_foldTemplateFields;
    MimeHeader copy;
    MimeHeader *fields = fieldsToSend(req.m_header, control.m_withholdCredentials, copy, log);
    ok = fields && addCookies(control, host, tls, req.m_path.getString(), cookieLine, log, nullptr);
    ok = ok && fields->getMimeHeaderHttp3(header, 0, cookieLine.getString(), contentTypeLine.getString(),
                                          contentLengthLine.getString(), false, log);
    const CredentialRequest credentials{CredentialRoad::Full, req.m_verb.getString(), host, port, tls,
                                        requestTargetOriginForm(requestTarget), hostValue.getString(), &req.m_header,
                                        &req, *bodyKind, contentTypeLine.getString(), length.value,
                                        // None without a body: the signer takes the digest of nothing.
                                        bodyHash.isEmpty() ? nullptr : &bodyHash, connectionAuth};
    // Comes after the fields are written, because the credentials are computed from the body kind,
    // content type and length settled above.
    if (ok && !appendCredentialFields(control, client, credentials, header, log)) return false;
    // Trailing line ends are cut first, so the head closes with exactly one empty line whatever
    // the writers left at its end.
    header.trimWhitespace();
    ok = ok && header.append("\r\n\r\n");
    if (!ok) {
        log.logError("Out of memory for the request header.");
        return false;
    }
    return true;
}

} // namespace sarvik
