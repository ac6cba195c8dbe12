// HTTP cookies (RFC 6265, and the older Set-Cookie2 of RFC 2965): the cookie record read from a
// response field, the domain and path rules, expiry, the "Cookie" request line, and the cookie
// jars: one XML document per base domain, kept as a file in the cookie directory or, with the
// directory "memory", in the client's memory map.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class ClsXml;
class HttpControl;
class MimeHeader;
class HttpResult;
class LogBase;
class ProgressMonitor;
class XString;
class _svHashMap;

// Trimmed, lower-case, without a leading "http://" or "https://", ".www." at the start made ".",
// cut at the first ':'.
void normalizeCookieDomain(StringBuffer &domain);

class _svCookie : public SarvikObject {
public:
    _svCookie();
    ~_svCookie() override;
    static _svCookie *createNewObject();

    void reset();
    // One "Set-Cookie" (version 0) or "Set-Cookie2" (version 1) field value. A Max-Age turns into
    // an expiry date: 0 or less a date in the past, else now plus that many seconds.
    [[nodiscard]] bool loadCookieFromMimeField(const char *field, int version, LogBase &log);
    // RFC 6265 §5.1.3 domain match, then the path prefix.
    bool matchesRequest(const char *host, const char *path, LogBase &log) const;
    bool isExpired(LogBase &log) const;
    [[nodiscard]] bool setDomain(const char *text);
    [[nodiscard]] bool setNameValue(const char *name, const char *value);
    void logCookie(LogBase &log) const;
    // domain "," path "," name: the cookie's identity in its jar.
    [[nodiscard]] bool getKey(StringBuffer &out) const;
    // A name that is an HTTP token and a value without control bytes: only such a cookie can be
    // written back into a request head or a jar.
    bool isSafeToKeep() const;

    StringBuffer m_domain;
    StringBuffer m_name;
    StringBuffer m_value;
    int32_t m_version;
    StringBuffer m_path;
    StringBuffer m_expire;
    StringBuffer m_priority;
    StringBuffer m_sameSite;
    bool m_discard;
    int32_t m_maxAge;
    bool m_secure;
    bool m_httpOnly;
    bool m_domainFromAttribute; // the server named the domain (it is checked against the host)

private:
    bool applyAttribute(const StringBuffer &name, StringBuffer &value, bool *hasMaxAge);
    bool applyMaxAge(bool hasMaxAge);
};

// The cookies of the "Set-Cookie" and "Set-Cookie2" fields, in header order, appended to out
// (owned by it). A cookie without a domain takes the default one, or is dropped without one;
// unsafe cookies are dropped.
bool getCookies(const MimeHeader &header, ExtPtrArray &out, const char *defaultDomain, LogBase &log);

class _svCookieJar : public SarvikObject {
public:
    _svCookieJar();
    ~_svCookieJar() override;

    [[nodiscard]] bool addCookie(_svCookie *cookie); // takes it over
    int numCookies() const { return m_cookies.getSize(); }
    // name=value pairs joined with "; ": the matching cookies in jar order, Secure ones only over
    // TLS, the first of each name, as many as fit in the Cookie line of a request head.
    [[nodiscard]] bool getCookieHeaderValue(const char *host, bool tls, const char *path, StringBuffer &out,
                                            LogBase &log) const;

private:
    ExtPtrArray m_cookies;
};

class CookieMgr {
public:
    // What one jar keeps (RFC 6265 §6.1): cookies of one domain, cookies in all, and the bytes of
    // one cookie's name and value.
    static constexpr int kMaxCookiesPerDomain = 50;
    static constexpr int kMaxCookiesPerJar = 3000;
    static constexpr uint32_t kMaxCookieBytes = 4096;

    virtual ~CookieMgr() = default;

    // The base domain, or an address itself (IPv6 in brackets, ':' as '-'), with '.' as '_', then
    // ".xml"; false when there is no base domain.
    [[nodiscard]] static bool getCookieFileName(const char *domain, StringBuffer &out);
    [[nodiscard]] static bool getCookieFilePath(const char *dir, const char *domain, StringBuffer &out);
    // The jar document of the domain's base domain; false when there is none yet.
    [[nodiscard]] static bool GetDomainCookiesXml(const char *dir, _svHashMap &memory, const char *domain, ClsXml &doc,
                                                  LogBase &log);
    // The unexpired, well-formed cookies of the jar; null when there are none.
    static _svCookieJar *loadCookieJar(const char *dir, _svHashMap &memory, const char *domain, const char *path,
                                       LogBase &log);
    // Stores the cookie in the jar of the request host (its base domain, or the address itself),
    // or deletes it from there when it has expired.
    [[nodiscard]] static bool saveCookie(const char *dir, _svHashMap &memory, const char *requestHost,
                                         const _svCookie &cookie, LogBase &log, ProgressMonitor *pm);
    // The same for all the cookies of one response, in order, with one read and one write of the
    // jar, which then keeps its bounds.
    [[nodiscard]] static bool saveCookies(const char *dir, _svHashMap &memory, const char *requestHost,
                                          const std::vector<const _svCookie *> &cookies, LogBase &log,
                                          ProgressMonitor *pm);
};

// The "Cookie: ..." line (with CRLF) of a request, or nothing; it fits in a request head, leaving
// out the cookies that would not.
[[nodiscard]] bool addCookies(HttpControl &control, const char *host, bool tls, const char *path, StringBuffer &line,
                              LogBase &log, ProgressMonitor *pm);

// Stores the cookies a response set, when the client keeps cookies. True only when it saved one.
bool checkSaveCookies(HttpResult &result, HttpControl &control, const char *host, ProgressMonitor *pm, LogBase &log);

} // namespace sarvik
