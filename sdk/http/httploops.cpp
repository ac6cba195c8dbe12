#include "sdk/http/httploops.h"

#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpcache.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpconnpool.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/requestheader.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// A request the server may take again with the same effect (RFC 9110 §9.2.2).
bool isIdempotentMethod(const StringBuffer &verb) {
    for (const char *method : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
        if (verb.equalsIgnoreCase(method)) return true;
    return false;
}

// The status of a pass that failed: after a redirect the loop gave up. A reused connection that
// proved closed before any byte of the answer was dropped by the server while idle, and the request
// may go again on a fresh one; not after a time-out (the server may still be acting on it), an abort,
// nor, for a call that is not idempotent, once any of its bytes reached the connection or an
// earlier pass had its answer: the retry sends the call's first request again.
void noteFailedPass(HttpConnectionRc &conn, HttpResult &result, int redirects, bool idempotent, ProgressMonitor *pm,
                    bool *lostConnection, LogBase &log) {
    if (redirects > 0) result.m_abandoned = true;
    if (pm && pm->isAborted(log)) return;
    if (conn.m_newlyConnected || !conn.m_closedBeforeAnswer) return;
    if (!idempotent && (conn.m_requestBytesSent || redirects > 0)) {
        log.logInfo("Not sending the request again: the server may have acted on it.");
        return;
    }
    *lostConnection = true;
}

// Resolves the Location of a redirect response against the URL and records it.
bool resolveRedirect(UrlObject &url, HttpResult &result, StringBuffer &location, StringBuffer &newUrl, LogBase &log) {
    if (!result.getRedirectUrl(url.m_urlText.getString(), location, newUrl, log)) return false;
    if (result.setFinalRedirectUrl(newUrl)) return true;
    log.logError("Out of memory for the redirect URL.");
    return false;
}

// Moves the loop to the redirect's target on a fresh connection; false (the result abandoned) when
// the redirect cannot or may not be followed.
bool followRedirect(RcRef<HttpConnectionRc> &conn, HttpConnPool &pool, UrlObject &url, HttpControl &control,
                    _clsTls &settings, HttpResult &result, bool resolved, const StringBuffer &location,
                    const StringBuffer &newUrl, int *redirects, int maxRedirects, HttpAuthLoop &auth,
                    ProgressMonitor *pm, LogBase &log) {
    auto abandon = [&](const char *why) {
        if (why) log.logError(why);
        result.m_abandoned = true;
        return false;
    };
    if (!resolved) return abandon("Failed to get redirect URL.");
    result.m_wasRedirected = true;
    log.logDataSb("redirectUrl", newUrl);
    if (!fireRedirectEvent(pm, url.m_urlText.getString(), location.getString(), newUrl.getString()))
        return abandon("Redirect aborted by application callback.");
    if (++*redirects > maxRedirects) {
        log.logInfo(maxRedirects == kMaxQuickRedirects
                        ? "Redirect count is greater than 16, no longer following redirects."
                        : "Redirect count reached 10, no longer following redirects.");
        log.logDataLong("redirectCount", *redirects);
        return abandon("Too many redirects.");
    }
    StringBuffer formerHost;
    if (!formerHost.setSb(url.m_host)) return abandon("Out of memory for the redirect.");
    const bool wasHttps = url.m_isHttps;
    const int formerPort = url.m_port;
    if (!url.urlObject_loadUrl(newUrl.getString(), log)) return abandon("Redirect URL is invalid.");
    // What TLS protected must not continue in clear, where anyone on the path reads and answers it.
    if (control.m_refuseHttpsToHttpRedirect && wasHttps && !url.m_isHttps)
        return abandon("Refusing a redirect from HTTPS to plain HTTP.");
    // A server must not be able to hand the client credentials of its choosing.
    if (!url.m_login.isEmpty()) {
        log.logInfo("Ignoring the credentials in the redirect URL.");
        url.m_login.clear();
        url.m_password.secureClear();
    }
    if (!formerHost.equalsIgnoreCase(url.m_host.getString())) {
        log.logInfo("Redirecting to a different host...");
        log.logDataSb("formerHost", formerHost);
        log.logDataSb("newHost", url.m_host);
    }
    // The credentials stay set for the application's later calls; this call withholds them.
    auth.noteRedirect(AuthOrigin{formerHost, formerPort, wasHttps}, AuthOrigin{url.m_host, url.m_port, url.m_isHttps},
                      log);
    conn.reset(nullptr);
    conn.reset(pool.findAddHttpConn(url.m_host.getString(), url.m_port, url.m_isHttps, true, settings, log));
    if (!conn.get()) return abandon("Unable to get a new HTTP connection object for redirection.");
    result.resetForRequest();
    log.logDataLong("redirectCount", *redirects);
    return true;
}

// The request's verb, path, Host and content-type switch, put back when the full loop ends, so that
// redirects leave the caller's request as it was.
class RequestRestorer {
public:
    explicit RequestRestorer(_svHttpRequest &req) : m_req(req), m_contentTypeAlways(req.m_contentTypeAlways) {
        m_ok = m_verb.setSb(req.m_verb) && m_path.setSb(req.m_path) && m_hostOverride.setSb(req.m_hostOverride);
    }
    ~RequestRestorer() {
        if (!m_ok) return;
        m_req.setVerb(m_verb.getString());
        m_req.setPath(m_path.getString());
        (void)m_req.m_hostOverride.setSb(m_hostOverride); // it fitted before
        m_req.m_contentTypeAlways = m_contentTypeAlways;
    }
    RequestRestorer(const RequestRestorer &) = delete;
    RequestRestorer &operator=(const RequestRestorer &) = delete;
    bool ok() const { return m_ok; }
    // The request's Host (the application's, or the one added for its URL) names the first
    // authority; elsewhere the head names the authority it goes to.
    bool keepHostOverride(bool atFirstAuthority) {
        if (atFirstAuthority) return m_req.m_hostOverride.setSb(m_hostOverride);
        m_req.m_hostOverride.clear();
        return true;
    }

private:
    _svHttpRequest &m_req;
    StringBuffer m_verb, m_path, m_hostOverride;
    bool m_contentTypeAlways;
    bool m_ok;
};

// The final response's body as the caller gets it, inflated. A GET's entry keeps the body as it
// came, the form every entry has and every hit inflates, but only once it arrived whole and
// inflated: a broken one would fail again at each look-up until it expired.
bool finishQuickBody(HttpControl &control, bool isGet, const UrlObject &url, DataBuffer &body, HttpResult &result,
                     ProgressMonitor *pm, LogBase &log) {
    // The body as it came is copied only for a response the cache would keep; without memory for
    // the copy the response is still answered, just not stored.
    DataBuffer received;
    if (!isGet || result.m_fromCache || !quickResponseStorable(control, result) || !received.appendDb(body))
        return checkUngzipResponse(control, body, result, pm, log);
    if (!checkUngzipResponse(control, body, result, pm, log)) return false;
    storeQuickResponse(control, result, received, url.m_urlText.getString(), log);
    return true;
}

void dropRequestBody(_svHttpRequest &req) {
    req.m_data.clearAll();
    req.m_contentTypeAlways = false;
    req.removeHeaderField("Content-Encoding");
    req.removeHeaderField("Content-MD5");
}

// A 303 is answered with a GET (RFC 9110 §15.4.4); a 302 with the client's redirect verb; 301,
// 307 and 308 repeat the request as it was.
void applyRedirectVerb(int status, HttpControl &control, _svHttpRequest &req, LogBase &log) {
    log.logDataSb("redirectVerb", control.m_redirectVerb);
    if (status == 303 && !req.m_verb.equalsIgnoreCase("GET") && !req.m_verb.equalsIgnoreCase("HEAD")) {
        req.setVerb("GET");
        dropRequestBody(req);
    } else if (status == 302 && !control.m_redirectVerb.isEmpty()) {
        req.setVerb(control.m_redirectVerb.getString());
        if (req.m_verb.equals("GET")) dropRequestBody(req);
    }
}

} // namespace

bool a_quickReq(HttpConnectionRc *connIn, HttpConnPool &pool, UrlObject &url, const char *verb, HttpControl &control,
                _clsTls &settings, DataBuffer &body, HttpResult &result, bool *lostConnection, SocketParams &sp,
                LogBase &log) {
    LogContextExitor ctx(log, "a_quickReq");
    *lostConnection = false;
    RcRef<HttpConnectionRc> conn(connIn);
    if (!conn.get()) return false;
    if (log.isVerbose()) control.logHttpOptions(log);
    ProgressMonitor *pm = sp.getProgressMonitor();
    const bool isHead = StringBuffer(verb).equalsIgnoreCase("head");
    const bool isGet = StringBuffer(verb).equalsIgnoreCase("GET");
    HttpAuthLoop auth(control, AuthDriver::Quick);
    for (int redirects = 0;;) {
        body.clear();
        bool ok;
        {
            OutputDataBuffer out(&body);
            ok = conn->quickHttpRequest(url, verb, control, settings, out, false, result, sp, log);
        }
        conn->m_lastActivityMs = platform::getTickCount();
        if (!ok) {
            noteFailedPass(*conn, result, redirects, isIdempotentMethod(StringBuffer(verb)), pm, lostConnection, log);
            return false;
        }
        auth.afterRequest(conn->m_authState);
        const AuthStep step =
            auth.afterResponse(result, url.m_host.getString(), url.m_isHttps, conn->m_authState, pm, log);
        if (step == AuthStep::Failed) return finishQuickBody(control, isGet, url, body, result, pm, log);
        if (step == AuthStep::Resend) continue;
        const int status = result.getStatusCode();
        StringBuffer location, newUrl;
        const bool resolved = isRedirectStatus(status) && resolveRedirect(url, result, location, newUrl, log);
        if (!isRedirectStatus(status) || !control.m_followRedirects || isHead)
            return finishQuickBody(control, isGet, url, body, result, pm, log);
        if (!followRedirect(conn, pool, url, control, settings, result, resolved, location, newUrl, &redirects,
                            kMaxQuickRedirects, auth, pm, log))
            return false;
    }
}

bool a_synchronousRequest(HttpConnectionRc *connIn, HttpConnPool &pool, HttpControl &control, _clsTls &settings,
                          const char *hostIn, int port, bool tls, bool ipv6, _svHttpRequest &req, HttpResult &result,
                          DataBuffer &body, bool *lostConnection, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "a_synchronousRequest");
    *lostConnection = false;
    RcRef<HttpConnectionRc> conn(connIn);
    if (!conn.get() || !conn->checkValid(5, log)) return false;
    result.resetForRequest();
    RequestRestorer restorer(req);
    StringBuffer host(hostIn);
    const StringBuffer firstHost(hostIn);
    const int firstPort = port;
    if (!restorer.ok()) return false;
    ProgressMonitor *pm = sp.getProgressMonitor();
    const bool startIdempotent = isIdempotentMethod(req.m_verb);
    HttpAuthLoop auth(control, AuthDriver::Full);
    for (int redirects = 0, proxyRetries = 0;;) {
        body.clear();
        StringBuffer authState;
        if (!authState.setSb(conn->m_authState)) return false;
        control.m_usingConnectTunnel = tls || settings.httpProxyAuthNeedsConnect();
        if (control.m_usingConnectTunnel) conn->m_tunnel = true;
        StringBuffer startLine, target, header;
        int bodyKind = kBodyNone;
        const bool authOnly = auth.sendAuthNext();
        if (!generateRequestHeader(req, authOnly, host.getString(), port, tls, authState.getString(), control, settings,
                                   startLine, target, header, &bodyKind, log))
            return false;
        auth.afterRequest(conn->m_authState);
        const bool exchanged = conn->fullHttpRequest(authOnly, bodyKind, host.getString(), port, tls, ipv6, control,
                                                     settings, startLine, header, req, result, body, sp, log);
        conn->m_lastActivityMs = platform::getTickCount();
        const int status = result.getStatusCode();
        if (!exchanged) {
            if (status == 407 && proxyRetries++ == 0 && conn->answerProxyChallenge(result, settings, log)) {
                log.logInfo("Retrying the HTTP request with the indicated proxy authentication method..");
                conn->quickCloseHttpConnection(pm, false, log);
                result.resetForRequest();
                continue;
            }
            // A redirect may have turned the call's POST into a GET: both go again on a retry.
            noteFailedPass(*conn, result, redirects, startIdempotent && isIdempotentMethod(req.m_verb), pm,
                           lostConnection, log);
            return false;
        }
        if (log.isVerbose()) log.logDataLong("statusCode", status);
        const AuthStep step = auth.afterResponse(result, host.getString(), tls, conn->m_authState, pm, log);
        if (step == AuthStep::Failed) return false;
        if (step == AuthStep::Resend) {
            result.resetForRequest();
            continue;
        }
        if (!isRedirectStatus(status)) return true;

        UrlObject url;
        StringBuffer current, location, newUrl;
        const bool resolved = SarvikUrl::buildUrlText(host.getString(), port, tls, req.m_path.getString(), current) &&
                              url.urlObject_loadUrl(current.getString(), log) &&
                              resolveRedirect(url, result, location, newUrl, log);
        if (!control.m_followRedirects || req.m_verb.equalsIgnoreCase("HEAD")) return true;
        StringBuffer authCarried;
        if (!authCarried.setSb(conn->m_authState)) return false;
        if (!followRedirect(conn, pool, url, control, settings, result, resolved, location, newUrl, &redirects,
                            kMaxFullRedirects, auth, pm, log))
            return false;
        if (!req.setPathFromUrl(url)) return false;
        applyRedirectVerb(status, control, req, log);
        // An answer to a 401 belongs to its origin; the request's own fields go out or are
        // withheld call by call.
        if (AuthOrigin{host, port, tls}.sameAs(AuthOrigin{url.m_host, url.m_port, url.m_isHttps}) &&
            !conn->m_authState.setSb(authCarried))
            return false;
        if (!host.setSb(url.m_host)) return false;
        port = url.m_port;
        tls = url.m_isHttps;
        ipv6 = url.m_isIpv6;
        if (!restorer.keepHostOverride(port == firstPort && host.equalsIgnoreCase(firstHost.getString()))) return false;
        conn->setSessionLogPath(pool.m_sessionLogFilename);
        proxyRetries = 0;
    }
}

bool fullRequestWithRetry(HttpConnPool &pool, HttpControl &control, _clsTls &settings, const char *host, int port,
                          bool tls, bool ipv6, _svHttpRequest &req, HttpResult &result, DataBuffer &body,
                          SocketParams &sp, LogBase &log) {
    bool lost = false;
    auto attempt = [&](bool forceNew) {
        HttpConnectionRc *conn = pool.findAddHttpConn(host, port, tls, forceNew, settings, log);
        if (!conn) return false;
        if (!conn->checkValid(6, log)) {
            conn->decRefCount();
            return false;
        }
        conn->setSessionLogPath(pool.m_sessionLogFilename);
        return a_synchronousRequest(conn, pool, control, settings, host, port, tls, ipv6, req, result, body, &lost, sp,
                                    log);
    };
    if (attempt(false)) return true;
    if (!lost || log.hasUncommonOption("NoHttpRetryAfterLostConnection")) return false;
    LogContextExitor ctx(log, "retryAfterLostConnectionDiscovered2");
    return attempt(true);
}

bool a_httpDownload(HttpConnectionRc *connIn, HttpConnPool &pool, UrlObject &url, HttpControl &control,
                    _clsTls &settings, const char *localPath, FileReplacement *into, bool resume, HttpResult &result,
                    DataBuffer &errorBody, int64_t *bytesWritten, bool *lostConnection, SocketParams &sp,
                    LogBase &log) {
    LogContextExitor ctx(log, "a_httpDownload");
    *lostConnection = false;
    RcRef<HttpConnectionRc> conn(connIn);
    if (!conn.get()) return false;
    sp.clearResults();
    ProgressMonitor *pm = sp.getProgressMonitor();
    HttpAuthLoop auth(control, AuthDriver::Download);
    for (int redirects = 0;;) {
        errorBody.clear();
        const bool ok = conn->httpDownloadFile(url, control, settings, localPath, into, resume, result, errorBody,
                                               bytesWritten, sp, log);
        conn->m_lastActivityMs = platform::getTickCount();
        if (!ok) {
            noteFailedPass(*conn, result, redirects, true, pm, lostConnection, log); // a GET
            log.logError("a_httpDownload failed.");
            return false;
        }
        auth.afterRequest(conn->m_authState);
        const AuthStep step =
            auth.afterResponse(result, url.m_host.getString(), url.m_isHttps, conn->m_authState, pm, log);
        if (step == AuthStep::Failed) {
            log.logError("a_httpDownload failed.");
            return false;
        }
        if (step == AuthStep::Resend) continue;
        const int status = result.getStatusCode();
        StringBuffer location, newUrl;
        const bool resolved = isRedirectStatus(status) && resolveRedirect(url, result, location, newUrl, log);
        if (!isRedirectStatus(status) || !control.m_followRedirects) return true;
        if (!followRedirect(conn, pool, url, control, settings, result, resolved, location, newUrl, &redirects,
                            kMaxDownloadRedirects, auth, pm, log)) {
            log.logError("a_httpDownload failed.");
            return false;
        }
    }
}

} // namespace sarvik
