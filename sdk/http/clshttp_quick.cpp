// The quick requests of the client: a GET (or PUT, DELETE) without a body into bytes or text, with
// one retry on a fresh connection when a pooled one proves to have been dropped by the server.
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httploops.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

bool ClsHttp::quickRequestWithRetry(const char *url, const char *verb, DataBuffer &body, HttpResult &result,
                                    SocketParams &sp, LogBase &log) {
    bool lost = false;
    bool ok;
    {
        UrlObject urlObj;
        HttpConnectionRc *conn = getHttpConnectionByUrl(url, urlObj, log);
        if (!conn) return false;
        ok = a_quickReq(conn, m_pool, urlObj, verb, m_control, *this, body, result, &lost, sp, log);
    }
    if (!ok && lost) {
        LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered3");
        UrlObject urlObj;
        HttpConnectionRc *conn = getHttpConnectionByUrl(url, urlObj, log);
        ok = conn && a_quickReq(conn, m_pool, urlObj, verb, m_control, *this, body, result, &lost, sp, log);
    }
    if (!ok) discardPartialBody(result, body, log);
    return ok;
}

bool ClsHttp::quickRequestStr(const char *url, const char *verb, XString &out, HttpResult &result, SocketParams &sp,
                              LogBase &log) {
    DataBuffer body;
    const bool ok = quickRequestWithRetry(url, verb, body, result, sp, log);
    convertResponseBodyToUtf8(body, result, out, log);
    return ok;
}

void ClsHttp::setLastResponseText(const DataBuffer &body, HttpResult &result) {
    if (body.isEmpty() || body.getSize() > kMaxResponseText) return;
    const int status = result.getStatusCode();
    StringBuffer contentType;
    result.responseHeader().getHeaderField("Content-Type", contentType);
    if (status >= 200 && status < 300 && !contentType.containsNoCase("text") && !contentType.containsNoCase("xml") &&
        !contentType.containsNoCase("json"))
        return;
    StringBuffer charset;
    result.responseHeader().getCharset(charset);
    // Most pages name UTF-8 or no charset at all: their code page needs no search by name.
    if (charset.isEmpty() || charset.equalsIgnoreCase("utf-8"))
        (void)m_lastResponseText.setFromCodePageDb(kCodePageUtf8, body, nullptr);
    else
        (void)m_lastResponseText.setFromCharsetDb(charset.getString(), body, nullptr);
}

bool ClsHttp::quickRequestDb(const char *verb, XString &url, HttpResult &result, DataBuffer &body, ProgressEvent *event,
                             LogBase &log) {
    PossibleLoginDomainError(log);
    url.trim();
    result.clear();
    m_lastResponseText.clear();
    body.clear();
    LogContextExitor ctx(log, "quickRequestDb");
    if (!m_pool.m_sessionLogFilename.isEmpty()) log.logDataX("sessionLogFilename", m_pool.m_sessionLogFilename);
    url.replaceVariables(m_urlVariables, kEncUrl);
    log.logDataX("url", url);
    fixUrlBackslashes(url, log);

    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    SocketParams sp(pmp.getPm());
    const bool ok = quickRequestWithRetry(url.getUtf8(), verb, body, result, sp, log);
    if (ok) pmp.consumeRemaining(log);
    m_connectFailReason = sp.m_connectFailReason;
    setLastResponseText(body, result);
    if (!ok) m_pool.removeNonConnected(log);
    return ok;
}

bool ClsHttp::quickGet(XString &url, DataBuffer &body, ProgressEvent *event, LogBase &log) {
    LogContextExitor ctx(log, "quickGet");
    m_lastResult.clear();
    return quickRequestDb("GET", url, m_lastResult, body, event, log) && !failsOnStatus(m_lastResult, log);
}

bool ClsHttp::QuickGetBd(XString &url, ClsBinData &bd, ProgressEvent *event) {
    CritSecExitor lock(this);
    CritSecExitor bdLock(bd);
    LogContextExitor ctx(this, "QuickGetBd");
    LogBase &log = getLog();
    m_lastResult.clear();
    m_lastResponseText.clear();
    log.logDataX("url", url);
    m_control.m_percentByResponse = true;
    // A whole response's body stays in bd whatever its status.
    const bool ok =
        quickRequestDb("GET", url, m_lastResult, bd.bytes(), event, log) && !failsOnStatus(m_lastResult, log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::httpRequestStr(const char *verb, XString &url, XString &out, ProgressMonitor *pm, LogBase &log) {
    LogContextExitor ctx(log, "httpRequestStr");
    PossibleLoginDomainError(log);
    url.trim();
    out.clear();
    m_lastResult.clear();
    m_lastResponseText.clear();
    if (!m_pool.m_sessionLogFilename.isEmpty()) log.logDataX("sessionLogFilename", m_pool.m_sessionLogFilename);
    url.replaceVariables(m_urlVariables, kEncUrl);
    SocketParams sp(pm);
    bool ok = quickRequestStr(url.getUtf8(), verb, out, m_lastResult, sp, log);
    m_connectFailReason = sp.m_connectFailReason;
    if (out.getSizeUtf8() <= kMaxResponseText) m_lastResponseText.copyFromX(out);
    if (!ok) {
        m_pool.removeNonConnected(log);
        return false;
    }
    if (pm) pm->consumeRemaining(log);
    if (m_lastResult.getStatusCode() >= 400) {
        log.logError("Returning failed status because of HTTP response code.");
        return false;
    }
    return true;
}

bool ClsHttp::httpRequestStrWithRetry(const char *verb, XString &url, XString &out, ProgressMonitor *pm, LogBase &log) {
    if (httpRequestStr(verb, url, out, pm, log)) return true;
    if (!isBotBlockResponse()) return false;
    dropAllConnections(pm, log);
    setBrowserLikeHeaders(true, log);
    return httpRequestStr(verb, url, out, pm, log);
}

bool ClsHttp::quickStrMethod(const char *method, const char *verb, XString &url, XString &out, ProgressEvent *event,
                             bool withRetry) {
    // Only a PUT counts its progress by what it sends.
    const bool percentByResponse = !StringBuffer(verb).equals("PUT");
    CritSecExitor lock(this);
    LogContextExitor ctx(this, method);
    LogBase &log = getLog();
    log.logDataX("url", url);
    fixUrlBackslashes(url, log);
    m_control.m_percentByResponse = percentByResponse;
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok = withRetry ? httpRequestStrWithRetry(verb, url, out, pmp.getPm(), log)
                              : httpRequestStr(verb, url, out, pmp.getPm(), log);
    logSuccessFailure(ok);
    return ok;
}

bool ClsHttp::QuickGetStr(XString &url, XString &out, ProgressEvent *event) {
    return quickStrMethod("QuickGetStr", "GET", url, out, event, true);
}

bool ClsHttp::QuickPutStr(XString &url, XString &out, ProgressEvent *event) {
    return quickStrMethod("QuickPutStr", "PUT", url, out, event, false);
}

bool ClsHttp::QuickDeleteStr(XString &url, XString &out, ProgressEvent *event) {
    return quickStrMethod("QuickDeleteStr", "DELETE", url, out, event, false);
}

bool ClsHttp::QuickGetSb(XString &url, ClsStringBuilder &sb, ProgressEvent *event) {
    XString text;
    const bool ok = quickStrMethod("QuickGetSb", "GET", url, text, event, true);
    CritSecExitor sbLock(sb);
    if (ok) sb.content().appendX(text);
    return ok;
}

} // namespace sarvik
