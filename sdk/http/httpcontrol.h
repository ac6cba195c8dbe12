// HttpControl: the settings of one HTTP client that every request reads (time-outs, size limits,
// redirects, compression, credentials, the cache switches) and the header template whose fields
// every request carries (one "Accept: */*" field to begin with).
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/securedata.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpcache.h"
#include "sdk/http/httpoauth1.h"
#include "sdk/http/httpservicesigners.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

class LogBase;

class HttpControl {
public:
    HttpControl();
    ~HttpControl();
    HttpControl(const HttpControl &) = delete;
    HttpControl &operator=(const HttpControl &) = delete;

    [[nodiscard]] bool setPassword(const char *utf8, LogBase &log);
    [[nodiscard]] bool getPassword(XString &out, LogBase &log);
    // The "HttpOptions" context of a request log.
    void logHttpOptions(LogBase &log);

    bool m_contentTypeSet; // the template's Content-Type goes out on quick requests
    bool m_allowCookieResponseCaching;
    int m_unavailableRetryCount;
    int m_unavailableRetryWaitMs;
    StringBuffer m_redirectVerb;
    bool m_addHostHeader;
    int64_t m_resumePoint;         // set by a resuming call only, for its own requests (ResumeScope)
    StringBuffer m_rangeValidator; // sent in If-Range beside the resume point's Range, when known
    MimeHeader m_requestHeader;    // the template, in HTTP mode
    bool m_percentByResponse;
    bool m_allowGzip;
    XString m_streamResponseBodyPath;
    StringBuffer m_authMethod;
    XString m_login;
    XString m_loginDomain;
    StringBuffer m_bearerToken;
    StringBuffer m_httpSignatureConfig; // secure: it holds the HMAC key
    OAuth1Params m_oauth1;
    HostAuthSettings m_hostAuth;
    bool m_foldTemplateFields;
    XString m_cookieDir;
    bool m_sendCookies;
    bool m_saveCookies;
    _svHashMap m_cookieMemoryMap; // the jars of the cookie directory "memory"
    int m_maxUrlLen;
    int64_t m_maxResponseSize; // 0: no limit
    int m_readTimeoutMs;
    bool m_followRedirects;
    bool m_refuseHttpsToHttpRedirect; // a redirect from https to http fails the request
    StringBuffer m_requiredContentType;
    bool m_usingConnectTunnel;
    bool m_strictUriEncoding;
    bool m_cacheLookupEnabled;
    bool m_cacheStoreEnabled;
    bool m_withholdCredentials; // set by a request loop once it has left the credentials' origin
    CacheControl m_cacheControl;
    ClsCache *m_cache; // owned; null when it could not be made

private:
    DataBuffer m_passwordKey;
    svSecureString m_password;
};

// The resume point, and the validator of the part it continues, belong to the one call that resumes:
// whatever its outcome, no later request of the client asks for a range.
class ResumeScope {
public:
    explicit ResumeScope(HttpControl &control) : m_control(control) {}
    ~ResumeScope() {
        m_control.m_resumePoint = 0;
        m_control.m_rangeValidator.clear();
    }
    ResumeScope(const ResumeScope &) = delete;
    ResumeScope &operator=(const ResumeScope &) = delete;

private:
    HttpControl &m_control;
};

// Bounds the responses of a scope to cap, unless the application's own bound is smaller, and puts
// the application's setting back on every way out.
class ResponseSizeCap {
public:
    ResponseSizeCap(HttpControl &control, int64_t cap)
        : m_maxSize(control.m_maxResponseSize), m_saved(control.m_maxResponseSize) {
        if (m_maxSize <= 0 || m_maxSize > cap) m_maxSize = cap;
    }
    ~ResponseSizeCap() { m_maxSize = m_saved; }
    ResponseSizeCap(const ResponseSizeCap &) = delete;
    ResponseSizeCap &operator=(const ResponseSizeCap &) = delete;

private:
    int64_t &m_maxSize;
    const int64_t m_saved;
};

} // namespace sarvik
