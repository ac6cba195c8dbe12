/*
 * Runs a quick request or a file download through to the end of its redirect chain. Each driver
 * makes one pass on the connection it holds, stamps that connection's activity time, and then
 * either returns the response or lets followRedirect move the URL and connection on for another
 * pass. The URL, control and result objects are the caller's and are changed along the way, so
 * afterwards they describe the last hop and not the first. The caller's connection reference is
 * used up on every return. Small helpers pass the begin and end of sending and receiving to the
 * application's progress events.
 */
#include "sdk/http/httpdrivers.h"

#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpconnpool.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/urlobject.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// The one connection reference a loop holds, released at every end.
class ConnectionRef {
public:
    // Takes over a reference the caller already counted; the count is not raised here. Null is
    // allowed and means nothing is held.
    explicit ConnectionRef(HttpConnectionRc *conn) : m_conn(conn) {}
    ~ConnectionRef() { reset(nullptr); }
    // A copy would release the same reference a second time.
    ConnectionRef(const ConnectionRef &) = delete;
    ConnectionRef &operator=(const ConnectionRef &) = delete;
    HttpConnectionRc *get() const { return m_conn; }
    // The new pointer must come with its own reference, as the old one is given up first. Passing
    // the pointer already held, without a further reference, would leave it dangling.
    void reset(HttpConnectionRc *conn) {
        if (m_conn) m_conn->decRefCount();
        m_conn = conn;
    }

private:
    HttpConnectionRc *m_conn;
};

// Other 3xx statuses, such as 304, count as final responses and go back to the caller.
bool isRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The status of a pass that failed: after a redirect the loop gave up; on a reused connection that
// failed before any response the server had dropped it while idle, unless the application stopped it.
void noteFailedPass(HttpConnectionRc &conn, HttpResult &result, int redirects, ProgressMonitor *pm,
                    bool *lostConnection, LogBase &log) {
    if (redirects > 0) result.m_abandoned = true;
    // An abort by the application can look like a dropped connection, so it returns before
    // lostConnection can be set. The flag is only raised here; the drivers clear it at their
    // start.
    if (pm && pm->isAborted(log)) return;
    if (!conn.m_newlyConnected && (conn.m_headerSendFailed || conn.m_headerReadFailed)) *lostConnection = true;
}

// Resolves the Location of a redirect response against the URL and records it.
bool resolveRedirect(UrlObject &url, HttpResult &result, StringBuffer &location, StringBuffer &newUrl, LogBase &log) {
    // A relative Location is resolved against the URL just requested, so this has to run before
    // followRedirect loads the new URL into the same object.
    if (!result.getRedirectUrl(url.m_urlText.getString(), location, newUrl, log)) return false;
    if (result.setFinalRedirectUrl(newUrl)) return true;
    log.logError("Out of memory for the redirect URL.");
    return false;
}

// Moves the loop to the redirect's target on a fresh connection; false (the result abandoned) when
// the redirect cannot or may not be followed.
bool followRedirect(ConnectionRef &conn, HttpConnPool &pool, UrlObject &url, HttpControl &control, _clsTls &settings,
                    HttpResult &result, bool resolved, const StringBuffer &location, const StringBuffer &newUrl,
                    int *redirects, int maxRedirects, ProgressMonitor *pm, LogBase &log) {
    // Every failure in followRedirect leaves through here, so a false return comes with
    // m_abandoned set.
    auto abandon = [&](const char *why) {
        if (why) log.logError(why);
        result.m_abandoned = true;
        return false;
    };
    // Judged only now, because a bad Location does no harm when the redirect is not going to be
    // followed.
    if (!resolved) return abandon("Failed to get redirect URL.");
    result.m_wasRedirected = true;
    log.logDataSb("redirectUrl", newUrl);
    // The application is asked while url still holds the old address, and before the count, the
    // credentials or the connection change.
    if (!fireRedirectEvent(pm, url.m_urlText.getString(), location.getString(), newUrl.getString()))
        return abandon("Redirect aborted by application callback.");
    // Counts first, then compares: with a limit of 16 the 16th redirect is still followed, and the
    // 17th makes the count 17 and ends the chain.
    if (++*redirects > maxRedirects) {
        log.logInfo(maxRedirects == kMaxQuickRedirects
                        ? "Redirect count is greater than 16, no longer following redirects."
                        : "Redirect count reached 10, no longer following redirects.");
        log.logDataLong("redirectCount", *redirects);
        return abandon("Too many redirects.");
    }
    StringBuffer formerHost;
    // Host and scheme are saved because loading the new URL overwrites both, and the checks below
    // compare old with new.
    if (!formerHost.setSb(url.m_host)) return abandon("Out of memory for the redirect.");
    const bool wasHttps = url.m_isHttps;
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
    // Credentials meant for the former host must not reach another one. Host names are compared
    // without regard to case, so a change of case alone keeps them. The removal is made in control
    // itself, so they stay off for later hops too, even one that leads back to the first host.
    if (!formerHost.equalsIgnoreCase(url.m_host.getString())) {
        log.logInfo("Redirecting to a different host...");
        log.logDataSb("formerHost", formerHost);
        log.logDataSb("newHost", url.m_host);
        if (control.m_requestHeader.hasField("Authorization", log)) {
            log.logInfo("Removing Authorization header..");
            control.m_requestHeader.removeMimeField("Authorization", true);
        }
        if (!control.m_bearerToken.isEmpty()) {
            log.logInfo("Clearing Auth Bearer Token..");
            control.m_bearerToken.secureClear();
        }
    }
    // The old connection is released before the pool is asked, so the loop holds one reference at
    // a time.
    conn.reset(nullptr);
    conn.reset(pool.findAddHttpConn(url.m_host.getString(), url.m_port, url.m_isHttps, true, settings, log));
    // The drivers use the connection of the next pass without a null check, so the loop must stop
    // here.
    if (!conn.get()) return abandon("Unable to get a new HTTP connection object for redirection.");
    // Reset only after all checks have passed, so an abandoned redirect leaves its own response in
    // the result.
    result.resetForRequest();
    log.logDataLong("redirectCount", *redirects);
    return true;
}

} // namespace

// These four helpers do nothing without a monitor, so callers need not test for one.
void fireHttpBeginSend(ProgressMonitor *pm) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [](ProgressEvent &ev) { ev.peHttpBeginSend(); });
}

void fireHttpEndSend(ProgressMonitor *pm, bool success) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [success](ProgressEvent &ev) { ev.peHttpEndSend(success); });
}

void fireHttpBeginReceive(ProgressMonitor *pm) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [](ProgressEvent &ev) { ev.peHttpBeginReceive(); });
}

void fireHttpEndReceive(ProgressMonitor *pm, bool success) {
    if (pm) callProgressEvent(pm->getProgressEvent(), [success](ProgressEvent &ev) { ev.peHttpEndReceive(success); });
}

// Returns the last response of the chain in body and result. lostConnection tells the caller that
// a reused connection failed before a response came.
bool a_quickReq(HttpConnectionRc *connIn, HttpConnPool &pool, UrlObject &url, const char *verb, HttpControl &control,
                _clsTls &settings, DataBuffer &body, HttpResult &result, bool *lostConnection, SocketParams &sp,
                LogBase &log) {
    LogContextExitor ctx(log, "a_quickReq");
    *lostConnection = false;
    // Taken over before the first return that follows, so the reference is released on each path.
    // A null connection fails with lostConnection false.
    ConnectionRef conn(connIn);
    if (!conn.get()) return false;
    if (log.isVerbose()) control.logHttpOptions(log);
    ProgressMonitor *pm = sp.getProgressMonitor();
    const bool isHead = StringBuffer(verb).equalsIgnoreCase("head");
    // There is no step here because followRedirect advances the count.
    for (int redirects = 0;;) {
        // Drops the body of a redirect response, so that only the last pass's body is left.
        body.clear();
        bool ok;
        {
            OutputDataBuffer out(&body);
            ok = conn.get()->quickHttpRequest(url, verb, control, settings, out, false, result, sp, log);
        }
        // Stamped for failed passes as well, and before a redirect can swap the connection.
        conn.get()->m_lastActivityMs = platform::getTickCount();
        if (!ok) {
            noteFailedPass(*conn.get(), result, redirects, pm, lostConnection, log);
            return false;
        }
        const int status = result.getStatusCode();
        StringBuffer location, newUrl;
        // Resolved even if redirects are not followed, so the target is still recorded in the
        // result.
        const bool resolved = isRedirectStatus(status) && resolveRedirect(url, result, location, newUrl, log);
        // With following turned off, or for HEAD, a redirect response is itself the answer, and a
        // 302 can end in success.
        if (!isRedirectStatus(status) || !control.m_followRedirects || isHead)
            return checkUngzipResponse(control, body, result, pm, log);
        if (!followRedirect(conn, pool, url, control, settings, result, resolved, location, newUrl, &redirects,
                            kMaxQuickRedirects, pm, log))
            return false;
    }
}

// Works like a_quickReq, but has no HEAD case and no unzip step of its own. A true return does not
// test the status here, so the caller has to read it from the result.
bool a_httpDownload(HttpConnectionRc *connIn, HttpConnPool &pool, UrlObject &url, HttpControl &control,
                    _clsTls &settings, const char *localPath, bool append, bool resume, HttpResult &result,
                    DataBuffer &errorBody, int64_t *bytesWritten, bool *lostConnection, SocketParams &sp,
                    LogBase &log) {
    LogContextExitor ctx(log, "a_httpDownload");
    *lostConnection = false;
    ConnectionRef conn(connIn);
    if (!conn.get()) return false;
    sp.clearResults();
    ProgressMonitor *pm = sp.getProgressMonitor();
    for (int redirects = 0;;) {
        // Emptied for each pass, so text from an earlier hop is not taken for the last one's.
        errorBody.clear();
        const bool ok = conn.get()->httpDownloadFile(url, control, settings, localPath, append, resume, result,
                                                     errorBody, bytesWritten, sp, log);
        conn.get()->m_lastActivityMs = platform::getTickCount();
        if (!ok) {
            noteFailedPass(*conn.get(), result, redirects, pm, lostConnection, log);
            log.logError("a_httpDownload failed.");
            return false;
        }
        const int status = result.getStatusCode();
        StringBuffer location, newUrl;
        const bool resolved = isRedirectStatus(status) && resolveRedirect(url, result, location, newUrl, log);
        // Also the exit for a redirect that is not to be followed: the call succeeds with the 3xx
        // status in the result.
        if (!isRedirectStatus(status) || !control.m_followRedirects) return true;
        if (!followRedirect(conn, pool, url, control, settings, result, resolved, location, newUrl, &redirects,
                            kMaxDownloadRedirects, pm, log)) {
            // followRedirect has already logged the reason; this line makes the failure end in the
            // log as a failed pass does.
            log.logError("a_httpDownload failed.");
            return false;
        }
    }
}

} // namespace sarvik
