// The client's requests with bodies (text, XML, JSON, forms, bytes and files) and the methods that
// return a response object. The drivers report any complete response as success; the boolean
// methods fail for a status of 400 or more, the response-object methods leave the status to the
// caller and hand out no object from a call that failed.
#include "platform/os/clock.h"
#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"
#include "sdk/http/httploops.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// Bodies smaller than this count their progress by the response.
constexpr uint64_t kSmallBody = 8193;

bool percentByResponseFor(const char *verb, uint64_t bodySize) {
    return !StringBuffer(verb).equalsIgnoreCase("PUT") && bodySize < kSmallBody;
}

// The encoding an XML declaration names, "utf-8" when it names none.
void xmlDeclaredEncoding(XString &xml, StringBuffer &out) {
    StringBuffer decl;
    if (!out.setString("utf-8") || !xml.getUtf8Sb().getBetween("<?xml", "?>", decl)) return;
    const char *p = decl.findSubstr("encoding=");
    if (!p || (p[9] != '"' && p[9] != '\'')) return;
    StringBuffer value(p + 10);
    value.chopAtFirstChar(p[9]);
    value.trimWhitespace();
    if (!value.isEmpty()) (void)out.setSb(value);
}

// Text by the response's charset, else by the fallback code page.
void responseText(const DataBuffer &body, HttpResult &result, int fallbackCodePage, XString &out) {
    StringBuffer charset;
    result.responseHeader().getCharset(charset);
    if (!charset.isEmpty())
        out.setFromCharsetDb(charset.getString(), body, nullptr);
    else
        out.setFromCodePageDb(fallbackCodePage, body, nullptr);
}

// The members as name=value parameters after the URL: spaces in names as '+', values
// percent-encoded in UTF-8, a name alone for an empty value; objects, arrays and nulls skipped.
bool appendJsonParams(ClsJsonObject &params, StringBuffer &url) {
    const int n = params.get_Size();
    if (n <= 0) return true;
    url.trimWhitespace();
    const char *q = url.findChar('?');
    bool ok = true;
    if (!q) ok = url.appendChar('?');
    bool first = !q || url.lastChar() == '?';
    for (int i = 0; ok && i < n; ++i) {
        const int type = params.TypeAt(i);
        if (type != 1 && type != 2 && type != 5) continue; // string, number, boolean
        StringBuffer name, value;
        if (!params.nameValueAt(i, name, value)) continue;
        name.replaceChar(' ', '+');
        ok = (first || url.appendChar('&')) && url.appendSb(name);
        first = false;
        if (ok && !value.isEmpty()) ok = url.appendChar('=') && urlEncode(value.getString(), value.getSize(), url);
    }
    return ok;
}

} // namespace

void ClsHttp::setLogin(XString &login) {
    CritSecExitor lock(this);
    m_control.m_login.copyFromX(login);
}

void ClsHttp::setPassword(XString &password) {
    CritSecExitor lock(this);
    password.setSecure(true);
    if (!m_control.setPassword(password.getUtf8(), getLog())) getLog().logError("Failed to store the password.");
}

void ClsHttp::put_SessionLogFilename(XString &path) {
    CritSecExitor lock(this);
    m_pool.m_sessionLogFilename.copyFromX(path);
}

bool ClsHttp::addClientFields(_svHttpRequest &req, LogBase &log) {
    MimeHeader &fields = m_control.m_requestHeader;
    bool explicitHost = false;
    for (int i = 0; i < fields.getNumFields(); ++i) {
        StringBuffer name, value;
        if (!fields.getMimeFieldNameByIndex(i, name, log) || !fields.getMimeFieldValueByIndex(i, value, log)) continue;
        if (name.equalsIgnoreCase("host")) explicitHost = true;
        req.setHeaderField(name.getString(), value.getString(), true, log);
    }
    return explicitHost;
}

void ClsHttp::finalizeRequestHeader(_svHttpRequest &req, const char *host, int port, LogBase &log) {
    LogContextExitor ctx(log, "finalizeRequestHeader");
    if (!addClientFields(req, log)) {
        if (log.isVerbose()) log.logInfo("Auto-adding Host header.");
        StringBuffer value(host);
        if (port != 80 && port != 443) (void)(value.appendChar(':') && value.appendInt(port));
        req.setHeaderField("Host", value.getString(), false, log);
    }
    if (req.hasHeaderField("Accept-Encoding", log)) return;
    const char *coding = m_control.m_allowGzip ? "gzip" : log.hasUncommonOption("EmptyAcceptEncoding") ? "" : "*";
    req.setHeaderField("Accept-Encoding", coding, true, log);
}

bool ClsHttp::fullRequest(const char *host, int port, bool tls, bool ipv6, _svHttpRequest &req, HttpResult &result,
                          DataBuffer &body, ProgressMonitor *pm, LogBase &log) {
    LogContextExitor ctx(log, "fullRequest");
    PossibleLoginDomainError(log);
    result.clear();
    m_lastResponseText.clear();
    body.clear();
    req.removeDigestAuthorization(log);
    if (log.isVerbose()) {
        req.httpRequest(log);
        m_control.logHttpOptions(log);
    }
    if (!m_pool.m_sessionLogFilename.isEmpty()) log.logDataX("sessionLogFilename", m_pool.m_sessionLogFilename);
    SocketParams sp(pm);
    bool ok = fullRequestWithRetry(m_pool, m_control, *this, host, port, tls, ipv6, req, result, body, sp, log);
    m_connectFailReason = sp.m_connectFailReason;
    // A whole response came back: its status is for the caller to judge. One that did not arrive
    // whole, or a redirect chain given up on, is a failure whatever its status line said.
    if (!ok && result.getStatusCode() != 0 && !result.m_abandoned && result.m_receivedWhole) {
        log.logDataLong("responseStatusCode", result.getStatusCode());
        ok = true;
    }
    if (!ok) {
        discardPartialBody(result, body, log);
        m_pool.removeNonConnected(log);
    }
    if (ok && pm) pm->consumeRemaining(log);
    log.logDataBool("success", ok);
    return ok;
}

bool ClsHttp::sendRequestForResult(UrlObject &url, _svHttpRequest &req, HttpResult &result, DataBuffer &body,
                                   ProgressMonitor *pm, LogBase &log) {
    const bool ok =
        fullRequest(url.m_host.getString(), url.m_port, url.m_isHttps, url.m_isIpv6, req, result, body, pm, log);
    if (&result != &m_lastResult && !m_lastResult.copyFrom(result)) log.logError("Out of memory for the last result.");
    return ok;
}

ClsHttpResponse *ClsHttp::finishResponseCall(ClsHttpResponse *resp, bool ok, LogBase &log) {
    if (!m_lastResult.copyFrom(resp->getResult())) log.logError("Out of memory for the last result.");
    logSuccessFailure(ok);
    if (ok) return resp;
    resp->decRefCount();
    return nullptr;
}

ClsHttpResponse *ClsHttp::sendRequestForResponse(UrlObject &url, _svHttpRequest &req, ProgressEvent *event,
                                                 LogBase &log) {
    ClsHttpResponse *resp = ClsHttpResponse::createNewObject();
    if (!resp) {
        logSuccessFailure(false);
        return nullptr;
    }
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok = fullRequest(url.m_host.getString(), url.m_port, url.m_isHttps, url.m_isIpv6, req, resp->getResult(),
                                resp->getBody(), pmp.getPm(), log);
    resp = finishResponseCall(resp, ok, log);
    if (resp) resp->setDomain(url.m_host.getString());
    return resp;
}

bool ClsHttp::loadRequestUrl(XString &url, _svHttpRequest &req, UrlObject &u, LogBase &log) {
    url.replaceVariables(m_urlVariables, kEncUrl);
    if (u.urlObject_loadUrl(url.getUtf8(), log) && req.setPathFromUrl(u)) return true;
    logSuccessFailure(false);
    return false;
}

bool ClsHttp::binaryRequest(const char *verb, XString &url, const char *bodyFile, const DataBuffer &bytes,
                            const char *contentType, bool md5, bool gzip, HttpResult &result, DataBuffer &outBody,
                            ProgressMonitor *pm, LogBase &log) {
    return binaryExchange(verb, url, bodyFile, bytes, contentType, md5, gzip, result, outBody, pm, log) &&
           !failsOnStatus(result, log);
}

bool ClsHttp::binaryExchange(const char *verb, XString &url, const char *bodyFile, const DataBuffer &bytes,
                             const char *contentType, bool md5, bool gzip, HttpResult &result, DataBuffer &outBody,
                             ProgressMonitor *pm, LogBase &log) {
    LogContextExitor ctx(log, "binaryRequest");
    outBody.clear();
    url.replaceVariables(m_urlVariables, kEncUrl);
    UrlObject u;
    _svHttpRequest req;
    bool ok = u.urlObject_loadUrl(url.getUtf8(), log) &&
              req.buildBinaryRequest(verb, u, bodyFile, bytes, contentType, md5, gzip, log);
    if (ok) {
        finalizeRequestHeader(req, u.m_host.getString(), u.m_port, log);
        ok = sendRequestForResult(u, req, result, outBody, pm, log);
    }
    if (!ok) log.logError("Failed.");
    return ok;
}

bool ClsHttp::textRequest(const char *verb, XString &url, XString &text, const char *charset, const char *contentType,
                          bool md5, bool gzip, XString &out, ProgressMonitor *pm, LogBase &log) {
    PossibleLoginDomainError(log);
    out.clear();
    url.replaceVariables(m_urlVariables, kEncUrl);
    UrlObject u;
    _svHttpRequest req;
    if (!u.urlObject_loadUrl(url.getUtf8(), log) ||
        !req.buildTextRequest(verb, u, text, charset, contentType, md5, gzip, log))
        return false;
    finalizeRequestHeader(req, u.m_host.getString(), u.m_port, log);
    DataBuffer body;
    const bool ok = sendRequestForResult(u, req, m_lastResult, body, pm, log) && !failsOnStatus(m_lastResult, log);
    if (ok) responseText(body, m_lastResult, 65001, out);
    return ok;
}

bool ClsHttp::xmlRpcRequest(const char *verb, XString &url, XString &xml, XString &out, ProgressMonitor *pm,
                            LogBase &log) {
    StringBuffer encoding;
    xmlDeclaredEncoding(xml, encoding);
    return textRequest(verb, url, xml, encoding.getString(), "text/xml", false, false, out, pm, log);
}

// ---- methods that return a response object ----

ClsHttpResponse *ClsHttp::quickRequestObj(const char *method, const char *verb, XString &url, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    log.logDataX("url", url);
    fixUrlBackslashes(url, log);
    m_control.m_percentByResponse = true;
    ClsHttpResponse *resp = ClsHttpResponse::createNewObject();
    if (!resp) return nullptr;
    const bool ok = quickRequestDb(verb, url, resp->getResult(), resp->getBody(), event, log);
    resp = finishResponseCall(resp, ok, log);
    if (resp) resp->setDomainFromUrl(url.getUtf8(), log);
    return resp;
}

ClsHttpResponse *ClsHttp::QuickRequest(XString &verb, XString &url, ProgressEvent *event) {
    return quickRequestObj("QuickRequest", verb.getUtf8(), url, event);
}

ClsHttpResponse *ClsHttp::QuickGetObj(XString &url, ProgressEvent *event) {
    url.trim();
    return quickRequestObj("QuickGetObj", "GET", url, event);
}

ClsHttpResponse *ClsHttp::QuickRequestParams(XString &verb, XString &url, ClsJsonObject &params, ProgressEvent *event) {
    StringBuffer withParams(url.getUtf8());
    if (!appendJsonParams(params, withParams)) return nullptr;
    XString full;
    full.setFromSbUtf8(withParams);
    return quickRequestObj("QuickRequestParams", verb.getUtf8(), full, event);
}

bool ClsHttp::QuickGet(XString &url, DataBuffer &out, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "QuickGet");
    m_control.m_percentByResponse = true;
    const bool ok = quickGet(url, out, event, getLog());
    logSuccessFailure(ok);
    return ok;
}

ClsHttpResponse *ClsHttp::binaryRequestObj(const char *verb, XString &url, const char *bodyFile,
                                           const DataBuffer &bytes, const char *contentType, bool md5, bool gzip,
                                           ProgressEvent *event) {
    LogBase &log = getLog();
    ClsHttpResponse *resp = ClsHttpResponse::createNewObject();
    if (!resp) return nullptr;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok = binaryExchange(verb, url, bodyFile, bytes, contentType, md5, gzip, resp->getResult(),
                                   resp->getBody(), pmp.getPm(), log);
    resp = finishResponseCall(resp, ok, log);
    if (resp) resp->setDomainFromUrl(url.getUtf8(), log);
    return resp;
}

ClsHttpResponse *ClsHttp::textRequestObj(const char *method, XString &verb, XString &url, XString &text,
                                         XString &charset, XString &contentType, bool md5, bool gzip,
                                         ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    log.logDataX("verb", verb);
    log.logDataX("url", url);
    log.logDataUint("bodyLenUtf8", text.getSizeUtf8());
    log.logDataX("charset", charset);
    log.logDataX("contentType", contentType);
    log.logDataBool("send_md5", md5);
    log.logDataBool("useGzip", gzip);
    fixUrlBackslashes(url, log);
    _svCharset cs;
    (void)cs.setByName(charset.getUtf8());
    cs.m_bomPreference = _svCharset::kBomNever;
    DataBuffer bytes;
    if (!ClsBase::getTextInCharset(cs, text, bytes, false, false, false, log)) {
        log.logError("Warning: Failed to convert text body to the given charset");
        log.logDataX("charset", charset);
    }
    m_control.m_percentByResponse = percentByResponseFor(verb.getUtf8(), text.getSizeUtf8());
    return binaryRequestObj(verb.getUtf8(), url, nullptr, bytes, contentType.getUtf8(), md5, gzip, event);
}

ClsHttpResponse *ClsHttp::PText(XString &verb, XString &url, XString &text, XString &charset, XString &contentType,
                                bool md5, bool gzip, ProgressEvent *event) {
    return textRequestObj("PText", verb, url, text, charset, contentType, md5, gzip, event);
}

ClsHttpResponse *ClsHttp::PTextSb(XString &verb, XString &url, ClsStringBuilder &sb, XString &charset,
                                  XString &contentType, bool md5, bool gzip, ProgressEvent *event) {
    XString text;
    {
        CritSecExitor sbLock(sb);
        text.appendX(sb.content());
    }
    return textRequestObj("PTextSb", verb, url, text, charset, contentType, md5, gzip, event);
}

ClsHttpResponse *ClsHttp::PBinary(XString &verb, XString &url, DataBuffer &bytes, XString &contentType, bool md5,
                                  bool gzip, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "PBinary");
    getLog().logDataX("url", url);
    fixUrlBackslashes(url, getLog());
    m_control.m_percentByResponse = percentByResponseFor(verb.getUtf8(), bytes.getSize());
    return binaryRequestObj(verb.getUtf8(), url, nullptr, bytes, contentType.getUtf8(), md5, gzip, event);
}

ClsHttpResponse *ClsHttp::PBinaryBd(XString &verb, XString &url, ClsBinData &bd, XString &contentType, bool md5,
                                    bool gzip, ProgressEvent *event) {
    CritSecExitor lock(this);
    CritSecExitor bdLock(bd);
    LogContextExitor ctx(this, "PBinaryBd");
    getLog().logDataX("url", url);
    fixUrlBackslashes(url, getLog());
    m_control.m_percentByResponse = percentByResponseFor(verb.getUtf8(), bd.bytes().getSize());
    return binaryRequestObj(verb.getUtf8(), url, nullptr, bd.bytes(), contentType.getUtf8(), md5, gzip, event);
}

ClsHttpResponse *ClsHttp::PFile(XString &verb, XString &url, XString &localPath, XString &contentType, bool md5,
                                bool gzip, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "PFile");
    LogBase &log = getLog();
    log.logDataX("url", url);
    log.logDataX("localFilePath", localPath);
    fixUrlBackslashes(url, log);
    bool sized = false;
    const uint64_t size = fileSize64(localPath, &log, &sized);
    if (!sized) {
        log.logError("Local file does not exist.");
        logSuccessFailure(false);
        return nullptr;
    }
    m_control.m_percentByResponse = percentByResponseFor(verb.getUtf8(), size);
    const DataBuffer none;
    return binaryRequestObj(verb.getUtf8(), url, localPath.getUtf8(), none, contentType.getUtf8(), md5, gzip, event);
}

ClsHttpResponse *ClsHttp::bodyRequestToResponse(XString &url, _svHttpRequest &req, bool finalize, ProgressEvent *event,
                                                LogBase &log) {
    UrlObject u;
    if (!loadRequestUrl(url, req, u, log)) return nullptr;
    if (finalize) finalizeRequestHeader(req, u.m_host.getString(), u.m_port, log);
    return sendRequestForResponse(u, req, event, log);
}

ClsHttpResponse *ClsHttp::postJsonBody(const char *method, XString &url, const char *contentType, XString &json,
                                       ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    log.logDataX("url", url);
    log.logDataStr("contentType", contentType);
    log.logDataUint("jsonUtf8Size", json.getSizeUtf8());
    if (!m_control.m_login.isEmpty()) log.logDataX("HttpLogin", m_control.m_login);
    fixUrlBackslashes(url, log);
    m_control.m_percentByResponse = json.getSizeUtf8() < kSmallBody;
    _svHttpRequest req;
    req.setVerb("POST");
    if (!req.m_data.m_bodyBytes.appendSb(json.getUtf8Sb())) return nullptr;
    UrlObject u;
    if (!loadRequestUrl(url, req, u, log)) return nullptr;
    // The client's fields come first, so that the JSON type wins over a general Accept.
    finalizeRequestHeader(req, u.m_host.getString(), u.m_port, log);
    req.setHeaderField("Accept", contentType, false, log);
    req.setHeaderField("Content-Type", contentType, false, log);
    req.m_contentTypeAlways = true;
    return sendRequestForResponse(u, req, event, log);
}

ClsHttpResponse *ClsHttp::PostJson(XString &url, XString &json, ProgressEvent *event) {
    return postJsonBody("PostJson", url, "application/json", json, event);
}

ClsHttpResponse *ClsHttp::PostJson2(XString &url, XString &contentType, XString &json, ProgressEvent *event) {
    url.trim();
    return postJsonBody("PostJson2", url, contentType.getUtf8(), json, event);
}

ClsHttpResponse *ClsHttp::PostJson3(XString &url, XString &contentType, ClsJsonObject &json, ProgressEvent *event) {
    StringBuffer compact;
    {
        CritSecExitor jsonLock(json);
        const bool wasCompact = json.get_EmitCompact();
        json.put_EmitCompact(true);
        const bool emitted = json.emitSb(compact, getLog());
        json.put_EmitCompact(wasCompact);
        if (!emitted) return nullptr;
    }
    XString text;
    text.setFromSbUtf8(compact);
    return postJsonBody("PostJson3", url, contentType.getUtf8(), text, event);
}

ClsHttpResponse *ClsHttp::PostXml(XString &url, XString &xml, XString &charset, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "PostXml");
    LogBase &log = getLog();
    log.logDataX("url", url);
    log.logDataX("charset", charset);
    if (!m_control.m_login.isEmpty()) log.logDataX("HttpLogin", m_control.m_login);
    fixUrlBackslashes(url, log);
    m_control.m_percentByResponse = xml.getSizeUtf8() < kSmallBody;
    _svHttpRequest req;
    req.setVerb("POST");
    if (!req.setBodyFromText(xml, charset.getUtf8(), log) || !req.m_contentType.setString("application/xml")) {
        logSuccessFailure(false);
        return nullptr;
    }
    return bodyRequestToResponse(url, req, true, event, log);
}

ClsHttpResponse *ClsHttp::PostUrlEncoded(XString &url, ClsHttpRequest &request, ProgressEvent *event) {
    CritSecExitor lock(this);
    url.trim();
    LogContextExitor ctx(this, "PostUrlEncoded");
    return postUrlEncodedUtf8(url, request, event, getLog());
}

ClsHttpResponse *ClsHttp::postUrlEncodedUtf8(XString &url, ClsHttpRequest &request, ProgressEvent *event,
                                             LogBase &log) {
    CritSecExitor reqLock(request);
    LogContextExitor ctx(log, "postUrlEncodedUtf8");
    log.logDataX("url", url);
    fixUrlBackslashes(url, log);
    request.logRequest(log);
    m_control.m_percentByResponse = true;
    _svHttpRequest &req = request.request();
    req.setVerb("POST");
    if (!req.m_contentType.setString("application/x-www-form-urlencoded")) return nullptr;
    return bodyRequestToResponse(url, req, false, event, log);
}

ClsHttpResponse *ClsHttp::postBody(XString &url, XString &body, ProgressEvent *event, LogBase &log) {
    LogContextExitor ctx(log, "postBody");
    log.logDataX("url", url);
    m_control.m_percentByResponse = body.getSizeUtf8() < kSmallBody;
    _svHttpRequest req;
    req.setVerb("POST");
    // The text may be a secret (a login envelope): its copy is wiped with the request.
    req.m_data.m_bodyBytes.setSecure(true);
    if (!req.m_data.m_bodyBytes.append(body.getUtf8(), body.getSizeUtf8())) return nullptr;
    return bodyRequestToResponse(url, req, true, event, log);
}

ClsHttpResponse *ClsHttp::GetHead(XString &url, ProgressEvent *event) {
    CritSecExitor lock(this);
    url.trim();
    LogContextExitor ctx(this, "GetHead");
    LogBase &log = getLog();
    log.logDataX("url", url);
    fixUrlBackslashes(url, log);
    _svHttpRequest req;
    req.setVerb("HEAD");
    (void)addClientFields(req, log);
    for (const char *name : {"User-Agent", "Accept", "Accept-Language", "Content-Type", "Content-Length"})
        req.removeHeaderField(name);
    return bodyRequestToResponse(url, req, false, event, log);
}

ClsHttpResponse *ClsHttp::SynchronousRequest(XString &domainIn, int port, bool tls, ClsHttpRequest &request,
                                             ProgressEvent *event) {
    CritSecExitor lock(this);
    CritSecExitor reqLock(request);
    LogContextExitor ctx(this, "SynchronousRequest");
    LogBase &log = getLog();
    log.logDataX("domain", domainIn);
    StringBuffer domain(domainIn.getUtf8());
    domain.toLowerCase();
    if (domain.contains("http://") || domain.contains("https://")) {
        log.logError("The 1st argument to the SynchronousRequest method should contain just the domain, NOT the "
                     "entire URL.");
        logSuccessFailure(false);
        return nullptr;
    }
    domain.removeCharOccurrences('/');
    if (port == 443 && !log.hasUncommonOption("ForceNoSsl443")) tls = true;
    log.logDataLong("port", port);
    log.logDataBool("ssl", tls);
    _svHttpRequest &req = request.request();
    if (req.m_originallySetFromUrl) log.logDataBool("originallySetFromUrl", true);
    request.logRequest(log);
    const bool ipv6 = domain.containsChar(':');
    if (ipv6) log.logInfo("Assuming an ipv6 address because the domain contains a ':' char.");
    if (log.isVerbose()) {
        log.logDataLong("readTimeout", m_control.m_readTimeoutMs / 1000);
        log.logDataLong("connectTimeout", m_connectTimeoutMs / 1000);
    }
    ClsHttpResponse *resp = ClsHttpResponse::createNewObject();
    if (!resp) return nullptr;
    m_control.m_percentByResponse = true;
    if (req.m_verb.equalsIgnoreCase("POST") || req.m_verb.equalsIgnoreCase("PUT")) {
        const int64_t size = req.m_data.computeRequestDataSize(req.getBodyKind(false, log), log);
        log.logDataInt64("approxRequestSize", size);
        m_control.m_percentByResponse = size <= 8192;
    }
    const uint32_t start = platform::getTickCount();
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok =
        fullRequest(domain.getString(), port, tls, ipv6, req, resp->getResult(), resp->getBody(), pmp.getPm(), log);
    log.logElapsedMs("totalTime", start);
    resp = finishResponseCall(resp, ok, log);
    if (resp) resp->setDomain(domain.getString());
    return resp;
}

// ---- methods that return a boolean ----

bool ClsHttp::PutText(XString &url, XString &text, XString &charset, XString &contentType, bool md5, bool gzip,
                      XString &out, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "PutText");
    LogBase &log = getLog();
    log.logDataX("url", url);
    log.logDataX("charset", charset);
    log.logDataX("contentType", contentType);
    log.logDataBool("bMd5", md5);
    log.logDataBool("bGzip", gzip);
    out.clear();
    m_control.m_percentByResponse = false;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok =
        textRequest("PUT", url, text, charset.getUtf8(), contentType.getUtf8(), md5, gzip, out, pmp.getPm(), log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::XmlRpcPut(XString &url, XString &xml, XString &out, ProgressEvent *event) {
    CritSecExitor lock(this);
    url.trim();
    LogContextExitor ctx(this, "XmlRpcPut");
    getLog().logDataX("url", url);
    out.clear();
    m_control.m_percentByResponse = false;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok = xmlRpcRequest("PUT", url, xml, out, pmp.getPm(), getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::XmlRpcPost(XString &url, XString &xml, XString &out, ProgressEvent *event) {
    CritSecExitor lock(this);
    url.trim();
    LogContextExitor ctx(this, "XmlRpcPost");
    getLog().logDataX("url", url);
    fixUrlBackslashes(url, getLog());
    out.clear();
    m_control.m_percentByResponse = xml.getSizeUtf8() < kSmallBody;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok = xmlRpcRequest("POST", url, xml, out, pmp.getPm(), getLog());
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::binaryRequestX(const char *method, const char *verb, XString &url, DataBuffer &bytes,
                             XString &contentType, bool md5, bool gzip, XString &out, ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    log.logDataX("url", url);
    out.clear();
    m_control.m_percentByResponse = percentByResponseFor(verb, bytes.getSize());
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    DataBuffer body;
    const bool ok = binaryRequest(verb, url, nullptr, bytes, contentType.getUtf8(), md5, gzip, m_lastResult, body,
                                  pmp.getPm(), log);
    responseText(body, m_lastResult, platform::getAnsiCodePage(), out);
    if (out.getSizeUtf8() <= kMaxResponseText) m_lastResponseText.copyFromX(out);
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::PostBinary(XString &url, DataBuffer &bytes, XString &contentType, bool md5, bool gzip, XString &out,
                         ProgressEvent *event) {
    return binaryRequestX("PostBinary", "POST", url, bytes, contentType, md5, gzip, out, event);
}

bool ClsHttp::PutBinary(XString &url, DataBuffer &bytes, XString &contentType, bool md5, bool gzip, XString &out,
                        ProgressEvent *event) {
    return binaryRequestX("PutBinary", "PUT", url, bytes, contentType, md5, gzip, out, event);
}

} // namespace sarvik
