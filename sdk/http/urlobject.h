// The URL model of the HTTP client (RFC 3986, read leniently): splitting a URL text into scheme,
// host, port, credentials, path, query and fragment; the parsed URL that requests pass around;
// the join of a redirect's Location with the current URL and the removal of dot segments
// (RFC 3986 §5.2); the base domain of a host, which groups cookies; and the URL texts built back
// from a host, port and path.
#pragma once

#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;

class UrlObject {
public:
    UrlObject();
    ~UrlObject();
    UrlObject(const UrlObject &) = delete;
    UrlObject &operator=(const UrlObject &) = delete;

    // Parses the URL into the fields; false with a logged error for a URL without a host or one
    // holding a control byte (spaces are kept as "%20").
    [[nodiscard]] bool urlObject_loadUrl(const char *url, LogBase &log);
    // Path, then '?' and the query when there is one.
    [[nodiscard]] bool appendPathAndQuery(StringBuffer &out) const;
    void reset();

    StringBuffer m_host; // lower case, without brackets, port or credentials
    int m_port;
    bool m_isHttps;
    bool m_isIpv6;
    StringBuffer m_login;
    StringBuffer m_password; // secure
    StringBuffer m_path;
    StringBuffer m_query;
    StringBuffer m_fragment;
    StringBuffer m_urlText; // trimmed, spaces as "%20", credentials removed
};

// The stateless URL operations.
class SarvikUrl {
public:
    virtual ~SarvikUrl() = default;

    // Fails only on a null text or when memory runs out: what it cannot recognise ends up in the
    // host or the path.
    [[nodiscard]] static bool crackUrl(const char *url, StringBuffer &host, int *port, StringBuffer &login,
                                       StringBuffer &password, StringBuffer &path, StringBuffer &query,
                                       StringBuffer &fragment, bool *ipv6, LogBase *log);
    // The registrable part of a host name (the name of its cookie file); empty when memory runs out.
    static void getBaseDomain(const char *host, StringBuffer &out);
    // The URL a redirect's Location leads to from the current URL; empty when none can be made: a
    // Location with a scheme other than http or https, or when memory runs out.
    static void newLocation(const char *currentUrl, const char *location, StringBuffer &out, LogBase &log);
    [[nodiscard]] static bool resolveRelativeUrl(const char *currentUrl, const char *location, StringBuffer &out);
    [[nodiscard]] static bool joinRelativePath(const char *basePath, const char *relPath, StringBuffer &out);
    static void removeDotSegments(StringBuffer &text);
    // "http(s)://host[:port]/path"; the port is left out only when it is 80.
    [[nodiscard]] static bool buildUrlText(const char *host, int port, bool tls, const char *path, StringBuffer &out);
    // The same with the port left out when it is 80 or 443.
    [[nodiscard]] static bool buildSigningUrl(const char *host, bool tls, int port, const char *path,
                                              StringBuffer &out);
};

} // namespace sarvik
