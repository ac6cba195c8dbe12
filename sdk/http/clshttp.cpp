#include "sdk/http/clshttp.h"

#include <new>

#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/urlobject.h"

namespace sarvik {

namespace {

// Header names and values reach the wire as they are: a line break would start a field or a
// request of the caller's choosing.
bool holdsControlBytes(XString &text) {
    const StringBuffer &sb = text.getUtf8Sb();
    for (uint32_t i = 0; i < sb.getSize(); ++i) {
        const uint8_t c = static_cast<uint8_t>(sb.charAt(i));
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

bool refusedHeaderText(XString &name, XString &value, LogBase &log) {
    if (!holdsControlBytes(name) && !holdsControlBytes(value)) return false;
    log.logError("A header field name or value may not contain CR, LF, NUL or other control characters.");
    return true;
}

} // namespace

// ---- _clsHttp ----

_clsHttp::_clsHttp() : m_browserLike(false) {}

_clsHttp::~_clsHttp() = default;

void _clsHttp::setUserAgent(XString &value) {
    CritSecExitor lock(this);
    LogBase &log = getLog();
    XString name("User-Agent");
    if (refusedHeaderText(name, value, log)) return;
    m_control.m_requestHeader.replaceMimeFieldUtf8("User-Agent", value.getUtf8(), log);
}

// ---- ClsHttp ----

ClsHttp *ClsHttp::createNewObject() {
    return new (std::nothrow) ClsHttp();
}

ClsHttp::ClsHttp() : m_heartbeatMs(0), m_percentDoneScale(100), m_awsEndpoint("s3.amazonaws.com"), m_awsUseTls(true) {
    (void)m_control.m_redirectVerb.setString("GET"); // a short word: the inline buffer holds it
    setCacheLookup(false);
    setCacheStore(false);
}

ClsHttp::~ClsHttp() = default;

void ClsHttp::SetRequestHeader(XString &name, XString &value) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "SetRequestHeader");
    LogBase &log = getLog();
    if (refusedHeaderText(name, value, log)) return;
    const char *n = name.getUtf8();
    if (name.equalsIgnoreCaseAscii("Host")) m_control.m_addHostHeader = false;
    const bool allowEmpty = log.hasUncommonOption("AllowEmptyHeaders");
    StringBuffer v(value.getUtf8());
    v.trimWhitespace();
    const bool removing = v.isEmpty() && !allowEmpty;
    if (name.equalsIgnoreCaseAscii("Content-Type")) m_control.m_contentTypeSet = !removing;
    if (!m_control.m_requestHeader.replaceMimeFieldEx(n, value.getUtf8(), false, allowEmpty, log))
        log.logError("Invalid header field name.");
}

void ClsHttp::removeRequestHeader(const char *name) {
    CritSecExitor lock(this);
    m_control.m_requestHeader.removeMimeField(name, true);
    const StringBuffer n(name);
    if (n.equalsIgnoreCase("Host")) m_control.m_addHostHeader = true;
    if (n.equalsIgnoreCase("Content-Type")) m_control.m_contentTypeSet = false;
}

bool ClsHttp::dropAllConnections(ProgressMonitor *pm, LogBase &log) {
    m_pool.removeNonConnected(log);
    m_pool.removeAllHttpConnections(log.uncommonOptions().contains("QuickDisconnect"), pm, log);
    return true;
}

bool ClsHttp::CloseAllConnections(ProgressEvent *event) {
    CritSecExitor lock(this);
    LogContextExitor ctx(this, "CloseAllConnections");
    ProgressMonitorPtr pmp(event, m_heartbeatMs, m_percentDoneScale, 0);
    const bool ok = dropAllConnections(pmp.getPm(), getLog());
    logSuccessFailure(ok);
    return ok;
}

void ClsHttp::put_MaxSendBandwidth(int n) {
    CritSecExitor lock(this);
    _clsTls::put_MaxSendBandwidth(n);
    m_pool.setMaxSendBandwidthAll(n);
}

void ClsHttp::put_MaxRecvBandwidth(int n) {
    CritSecExitor lock(this);
    _clsTls::put_MaxRecvBandwidth(n);
    m_pool.setMaxRecvBandwidthAll(n);
}

void ClsHttp::dropPooledConnections(LogBase &log) {
    CritSecExitor lock(this);
    dropAllConnections(nullptr, log);
    m_pool.clearRecentTlsSessions();
}

void ClsHttp::dispose() {
    CritSecExitor lock(this);
    LogNull quiet(getLog());
    m_pool.removeAllHttpConnections(getLog().uncommonOptions().contains("QuickDisconnect"), nullptr, quiet);
}

int ClsHttp::getReadTimeoutSecs() {
    CritSecExitor lock(this);
    return m_control.m_readTimeoutMs / 1000;
}

void ClsHttp::getFinalRedirectUrl(XString &out) {
    CritSecExitor lock(this);
    StringBuffer sb;
    // A URL cut short would send the caller elsewhere: nothing rather than part of it.
    if (!m_lastResult.getFinalRedirectUrl(sb)) sb.clear();
    out.setFromSbUtf8(sb);
}

void ClsHttp::setCookieDir(XString &dir) {
    CritSecExitor lock(this);
    m_control.m_cookieDir.copyFromX(dir);
}

void ClsHttp::AddCacheRoot(XString &dir) {
    CritSecExitor lock(this);
    if (m_control.m_cache) m_control.m_cache->AddRoot(dir.getUtf8());
}

void ClsHttp::put_NumCacheLevels(int levels) {
    CritSecExitor lock(this);
    if (m_control.m_cache) m_control.m_cache->put_Level(levels);
}

void ClsHttp::put_CacheLockFiles(bool on) {
    CritSecExitor lock(this);
    if (m_control.m_cache) m_control.m_cache->put_LockFiles(on);
}

void ClsHttp::getCookieDir(XString &out) {
    CritSecExitor lock(this);
    out.copyFromX(m_control.m_cookieDir);
}

void ClsHttp::setCacheLookup(bool on) {
    CritSecExitor lock(this);
    m_control.m_cacheLookupEnabled = on;
}

void ClsHttp::setCacheStore(bool on) {
    CritSecExitor lock(this);
    m_control.m_cacheStoreEnabled = on;
}

int ClsHttp::get_LastStatus() {
    CritSecExitor lock(this);
    return m_lastResult.getStatusCode();
}

void ClsHttp::get_LastResponseHeader(XString &out) {
    CritSecExitor lock(this);
    StringBuffer sb;
    LogNull quiet;
    // Nothing rather than part of the header.
    if (!m_lastResult.responseHeader().getHeaderText(sb, 65001, quiet)) sb.clear();
    out.setFromSbUtf8(sb);
}

void ClsHttp::get_LastResponseText(XString &out) {
    CritSecExitor lock(this);
    out.copyFromX(m_lastResponseText);
}

void ClsHttp::fixUrlBackslashes(XString &url, LogBase &) {
    struct Fix {
        const char *wrong, *right;
    };
    for (const Fix &f : {Fix{"https:\\\\", "https://"}, Fix{"http:\\\\", "http://"}}) {
        if (url.beginsWithUtf8(f.wrong, false)) {
            url.replaceFirstUtf8(f.wrong, f.right, false);
            return;
        }
    }
}

void ClsHttp::PossibleLoginDomainError(LogBase &log) {
    const StringBuffer &login = m_control.m_login.getUtf8Sb();
    const char *slash = login.findChar('\\');
    if (!slash) return;
    LogContextExitor ctx(log, "PossibleLoginDomainError");
    log.logInfo("Warning: Your Login seems to contain a domain part.");
    log.logDataSb("loginValue", login);
    log.logInfo(
        "If an NTLM authentication failure occurs, try setting the LoginDomain and Login properties as follows:");
    StringBuffer line("Set http.LoginDomain = \"");
    (void)(line.appendN(login.getString(), static_cast<size_t>(slash - login.getString())) && line.appendChar('"'));
    log.logInfo(line.getString());
    (void)(line.setString("Set http.Login = \"") && line.append2(slash + 1, "\""));
    log.logInfo(line.getString());
}

void ClsHttp::setBrowserLikeHeaders(bool on, LogBase &log) {
    m_browserLike = on;
    MimeHeader &h = m_control.m_requestHeader;
    if (!on) {
        h.removeMimeField("User-Agent", true);
        return;
    }
    h.replaceMimeFieldUtf8("User-Agent",
                           "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:91.0) Gecko/20100101 Firefox/91.0", log);
    h.replaceMimeFieldUtf8("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8", log);
    struct Default {
        const char *name, *value;
    };
    for (const Default &d : {Default{"Accept-Language", "en-US,en;q=0.5"}, Default{"Connection", "keep-alive"},
                             Default{"Upgrade-Insecure-Requests", "1"}})
        if (!h.hasField(d.name, log)) h.addMimeField(d.name, d.value, false, log);
}

bool ClsHttp::isBotBlockResponse() {
    if (m_browserLike) return false;
    const int status = m_lastResult.getStatusCode();
    if (status != 400 && status != 403) return false;
    StringBuffer head;
    LogNull quiet;
    if (!m_lastResult.responseHeader().getHeaderText(head, 65001, quiet)) return false;
    if (status == 400) return head.contains("Server: openresty") || head.contains("X-XSS-Protection");
    return head.contains("X-Azure-Ref");
}

HttpConnectionRc *ClsHttp::getHttpConnectionByUrl(const char *url, UrlObject &urlObj, LogBase &log) {
    LogContextExitor ctx(log, "getHttpConnectionByUrl");
    if (!urlObj.urlObject_loadUrl(url, log)) return nullptr;
    if (!urlObj.m_login.isEmpty()) m_control.m_login.setFromSbUtf8(urlObj.m_login);
    if (!urlObj.m_password.isEmpty() && !m_control.setPassword(urlObj.m_password.getString(), log)) return nullptr;
    HttpConnectionRc *conn =
        m_pool.findAddHttpConn(urlObj.m_host.getString(), urlObj.m_port, urlObj.m_isHttps, false, *this, log);
    if (!conn) return nullptr;
    if (!conn->checkValid(3, log)) return nullptr;
    conn->setSessionLogPath(m_pool.m_sessionLogFilename);
    return conn;
}

} // namespace sarvik
