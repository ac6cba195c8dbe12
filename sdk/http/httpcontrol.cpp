/*
 * Sets up and tears down a client's HTTP settings, keeps its password and writes the options to a
 * log. The password goes in and out through one key member, so both accessors depend on that key
 * staying unchanged between them. Request code reads the other settings directly from the public
 * fields.
 */
#include "sdk/http/httpcontrol.h"

#include "sdk/core/log.h"

namespace sarvik {

// Cookie sending and saving start enabled but have no effect until m_cookieDir is set: addCookies
// and checkSaveCookies both return early while it is empty.
HttpControl::HttpControl()
    : m_contentTypeSet(false), m_allowCookieResponseCaching(false), m_unavailableRetryCount(0),
      m_unavailableRetryWaitMs(2000), m_addHostHeader(true), m_resumePoint(0), m_percentByResponse(true),
      m_allowGzip(true), m_foldTemplateFields(true), m_sendCookies(true), m_saveCookies(true), m_maxUrlLen(2000),
      m_maxResponseSize(0), m_readTimeoutMs(60000), m_followRedirects(true), m_refuseHttpsToHttpRedirect(false),
      m_usingConnectTunnel(false), m_strictUriEncoding(false), m_cacheLookupEnabled(false), m_cacheStoreEnabled(false),
      m_withholdCredentials(false), m_cache(ClsCache::createNewObject()) {
    m_passwordKey.setSecure(true);
    m_httpSignatureConfig.setSecure(true);
    m_requestHeader.m_control.m_httpHeader = true;
    // A failure to add the field is ignored; the template then merely lacks it.
    LogNull quiet;
    (void)m_requestHeader.addMimeField("Accept", "*/*", false, quiet);
}

HttpControl::~HttpControl() {
    // Null when the constructor could not create the cache.
    if (m_cache) m_cache->decRefCount();
    m_password.wipe();
    m_passwordKey.secureClear();
}

bool HttpControl::setPassword(const char *utf8, LogBase &log) {
    return m_password.setString(m_passwordKey, utf8, log);
}

bool HttpControl::getPassword(XString &out, LogBase &log) {
    // An unset password counts as success, and clearing out keeps a caller's earlier value from
    // passing for it.
    if (m_password.isEmpty()) {
        out.secureClear();
        return true;
    }
    return m_password.getString(m_passwordKey, out, log);
}

// The password, bearer token and signature configuration are deliberately absent from these lines;
// the login is logged.
void HttpControl::logHttpOptions(LogBase &log) {
    LogContextExitor ctx(log, "HttpOptions");
    log.logDataBool("AddHostHeader", m_addHostHeader);
    log.logDataBool("AllowCookieResponseCaching", m_allowCookieResponseCaching);
    log.logDataBool("AllowGzip", m_allowGzip);
    log.logDataX("CookieDir", m_cookieDir);
    log.logDataBool("FollowRedirects", m_followRedirects);
    log.logDataX("Login", m_login);
    log.logDataX("LoginDomain", m_loginDomain);
    log.logDataSb("AuthMethod", m_authMethod);
    // Inside a ResponseSizeCap scope this is the bound in force: a setting of 0 under a cap of
    // 1000 logs 1000.
    log.logDataInt64("MaxResponseSize", m_maxResponseSize);
    log.logDataLong("MaxUrlLen", m_maxUrlLen);
    log.logDataLong("ReadTimeoutMs", m_readTimeoutMs);
    log.logDataSb("RequiredContentType", m_requiredContentType);
    log.logDataInt64("ResumePoint", m_resumePoint);
    log.logDataBool("SaveCookies", m_saveCookies);
    log.logDataBool("SendCookies", m_sendCookies);
    log.logDataLong("UnavailableRetryCount", m_unavailableRetryCount);
    log.logDataLong("UnavailableRetryWaitMs", m_unavailableRetryWaitMs);
}

} // namespace sarvik
