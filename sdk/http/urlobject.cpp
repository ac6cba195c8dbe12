#include "sdk/http/urlobject.h"

#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

constexpr int kMaxDotSegmentRemovals = 100;

// Index of c in s from `from` on, -1 when absent.
int indexOf(const StringBuffer &s, char c, int from = 0) {
    if (from < 0 || static_cast<uint32_t>(from) >= s.getSize()) return -1;
    const char *p = std::strchr(s.getString() + from, c);
    return p ? static_cast<int>(p - s.getString()) : -1;
}

int lastIndexOf(const StringBuffer &s, char c) {
    const char *p = std::strrchr(s.getString(), c);
    return p ? static_cast<int>(p - s.getString()) : -1;
}

bool setRange(StringBuffer &out, const StringBuffer &s, int from, int to) {
    out.clear();
    return to <= from || out.appendN(s.getString() + from, static_cast<size_t>(to - from));
}

// The length of the scheme a reference begins with (RFC 3986 §3.1: a letter, then letters, digits,
// '+', '-' or '.', up to ':'); 0 for a relative reference.
size_t schemeLength(const char *ref) {
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(*ref)) return 0;
    size_t n = 1;
    while (isAlpha(ref[n]) || (ref[n] >= '0' && ref[n] <= '9') || ref[n] == '+' || ref[n] == '-' || ref[n] == '.')
        ++n;
    return ref[n] == ':' ? n : 0;
}

// The decimal port at the start of the text; 0 unless it is 1 to 65535.
int parsePort(const char *p) {
    int value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > 65535) return 0;
    }
    return value;
}

struct SchemePrefix {
    const char *text;
    int port;
};
const SchemePrefix kSchemes[] = {{"http://", 80}, {"https://", 443}, {"file:///", 80},
                                 {"ftp://", 80},  {"ws://", 80},     {"wss://", 443}};

// The query ends at its last '#' when no '&' follows that '#'.
bool splitQueryFragment(StringBuffer &query, StringBuffer &fragment) {
    const int hash = lastIndexOf(query, '#');
    if (hash < 0 || lastIndexOf(query, '&') > hash) return true;
    if (!fragment.setString(query.getString() + hash + 1)) return false;
    query.truncateToLength(static_cast<uint32_t>(hash));
    return true;
}

template <size_t N> bool inList(const StringBuffer &s, const char *const (&list)[N]) {
    for (const char *item : list)
        if (s.equals(item)) return true;
    return false;
}

void cleanHost(StringBuffer &host, bool ipv6) {
    if (ipv6) {
        host.removeCharOccurrences('[');
        host.removeCharOccurrences(']');
    }
    host.toLowerCase();
    host.trimWhitespace();
    if (!ipv6) host.chopAtFirstChar(':');
    for (const char c : {'%', '&', '?', '=', ' ', '#'})
        host.chopAtFirstChar(c);
    host.trimWhitespace();
}

bool appendHost(StringBuffer &out, const char *host) {
    const bool literal6 = host && std::strchr(host, ':');
    return (!literal6 || out.appendChar('[')) && out.append(host) && (!literal6 || out.appendChar(']'));
}

bool appendPath(StringBuffer &out, const char *path) {
    if (!path || !*path) return out.appendChar('/');
    return (*path == '/' || out.appendChar('/')) && out.append(path);
}

// The scheme, the host and the port unless it is the one left out.
bool appendOrigin(StringBuffer &out, const char *host, bool tls, int port, bool keepPort) {
    return out.append(tls ? "https://" : "http://") && appendHost(out, host) &&
           (!keepPort || (out.appendChar(':') && out.appendInt(port)));
}

} // namespace

// ---- UrlObject ----

UrlObject::UrlObject() : m_port(80), m_isHttps(false), m_isIpv6(false) {
    m_password.setSecure(true);
}

UrlObject::~UrlObject() {
    m_password.secureClear();
}

void UrlObject::reset() {
    m_host.clear();
    m_port = 80;
    m_isHttps = false;
    m_isIpv6 = false;
    m_login.clear();
    m_password.secureClear();
    m_path.clear();
    m_query.clear();
    m_fragment.clear();
    m_urlText.clear();
}

bool UrlObject::appendPathAndQuery(StringBuffer &out) const {
    return out.appendSb(m_path) && (m_query.isEmpty() || (out.appendChar('?') && out.appendSb(m_query)));
}

bool UrlObject::urlObject_loadUrl(const char *url, LogBase &log) {
    LogContextExitor ctx(log, "urlObject_loadUrl");
    reset();
    if (!m_urlText.append(url)) {
        log.logError("Out of memory for the URL.");
        return false;
    }
    m_urlText.trimWhitespace();
    // The replacement needs memory: a space left over means it ran out.
    m_urlText.replaceAllOccurrences(" ", "%20");
    if (m_urlText.containsChar(' ')) {
        log.logError("Out of memory for the URL.");
        return false;
    }
    // A control byte in a URL would reach the request line or the Host field.
    for (uint32_t i = 0; i < m_urlText.getSize(); ++i) {
        const uint8_t c = static_cast<uint8_t>(m_urlText.charAt(i));
        if (c < 0x20 || c == 0x7f) {
            log.logError("The URL contains a control character.");
            return false;
        }
    }
    if (!SarvikUrl::crackUrl(m_urlText.getString(), m_host, &m_port, m_login, m_password, m_path, m_query, m_fragment,
                             &m_isIpv6, nullptr)) {
        // Not the URL itself: it may still hold a password.
        log.logError("Unable to parse URL");
        return false;
    }
    m_host.removeCharOccurrences('\\');
    if (!m_login.isEmpty() && !m_password.isEmpty()) {
        StringBuffer credentials;
        credentials.setSecure(true);
        // The text is logged: it must not keep the password.
        const bool built =
            credentials.append3("//", m_login.getString(), ":") && credentials.append2(m_password.getString(), "@");
        if (built) m_urlText.replaceFirstOccurrence(credentials.getString(), "//", false);
        credentials.secureClear();
        if (!built) {
            reset();
            log.logError("Out of memory for the URL.");
            return false;
        }
    }
    if (m_port == 0) m_port = 80;
    m_isHttps = m_urlText.beginsWithNoCase("https");
    if (m_host.isEmpty()) {
        log.logError("No domain in URL");
        log.logDataSb("url", m_urlText);
        return false;
    }
    if (m_path.isEmpty() && !m_path.setString("/")) {
        log.logError("Out of memory for the URL.");
        return false;
    }
    return true;
}

// ---- SarvikUrl ----

bool SarvikUrl::crackUrl(const char *url, StringBuffer &host, int *port, StringBuffer &login, StringBuffer &password,
                         StringBuffer &path, StringBuffer &query, StringBuffer &fragment, bool *ipv6, LogBase *log) {
    host.clear();
    login.clear();
    password.secureClear();
    path.clear();
    query.clear();
    fragment.clear();
    *port = 80;
    *ipv6 = false;
    if (!url) return false;
    LogContextExitor ctx(log, "crackUrl", log != nullptr);

    const char *start = url;
    bool fileScheme = false;
    for (const SchemePrefix &s : kSchemes) {
        const size_t n = std::strlen(s.text);
        if (strNICmpNullSafe(url, s.text, n) == 0) {
            start = url + n;
            *port = s.port;
            fileScheme = s.text[0] == 'f' && s.text[1] == 'i';
            break;
        }
    }
    if (log) log->logDataStr("url", start);

    StringBuffer rest;
    StringBuffer userInfo;
    bool ok = rest.append(start);
    const int at = indexOf(rest, '@');
    if (at >= 0) {
        const int firstSlash = indexOf(rest, '/');
        if ((firstSlash < 0 || firstSlash > at) && indexOf(rest, '/', at + 1) >= 0) {
            ok = setRange(userInfo, rest, 0, at);
            rest.removeChunk(0, static_cast<uint32_t>(at + 1));
        }
    }

    int colonFrom = 0;
    if (rest.charAt(0) == '[') {
        *ipv6 = true;
        const int bracket = indexOf(rest, ']');
        colonFrom = bracket < 0 ? static_cast<int>(rest.getSize()) : bracket + 1;
    }
    int colon = indexOf(rest, ':', colonFrom);
    const int slash = indexOf(rest, '/');
    const int qmark = indexOf(rest, '?');
    if (colon >= 0 && slash >= 0 && colon > slash) colon = -1;

    // The query is looked for from the path start; without a slash the path is "/".
    int pathStart = slash;
    bool pathFixed = false;
    if (slash < 0 && (qmark >= 0 || colon >= 0)) {
        ok = ok && path.setString("/");
        pathFixed = true;
        pathStart = 0;
    }

    if (colon >= 0) {
        // A one-letter "host" of a file URL is a drive letter.
        if (colon != 1 || !fileScheme) {
            ok = ok && setRange(host, rest, 0, colon);
            const int n = parsePort(rest.getString() + colon + 1);
            if (n > 0) *port = n;
        }
    } else if (slash >= 0) {
        ok = ok && setRange(host, rest, 0, slash);
    } else if (qmark >= 0) {
        ok = ok && setRange(host, rest, 0, qmark);
    } else {
        ok = ok && host.setSb(rest) && path.setString("/");
        pathFixed = true;
        const int hash = indexOf(rest, '#');
        if (hash >= 0) ok = ok && fragment.setString(rest.getString() + hash + 1);
    }

    const int sep = indexOf(userInfo, ':');
    if (sep >= 0) ok = ok && setRange(login, userInfo, 0, sep) && password.setString(userInfo.getString() + sep + 1);
    userInfo.secureClear();

    if (pathStart >= 0) {
        const int q = indexOf(rest, '?', pathStart);
        if (q >= 0) {
            ok = ok && (pathFixed || setRange(path, rest, pathStart, q)) && query.setString(rest.getString() + q + 1) &&
                 splitQueryFragment(query, fragment);
        } else if (!pathFixed) {
            ok = ok && path.setString(rest.getString() + pathStart);
            const int hash = lastIndexOf(path, '#');
            if (hash >= 0) {
                ok = ok && fragment.setString(path.getString() + hash + 1);
                path.truncateToLength(static_cast<uint32_t>(hash));
            }
        } else {
            const int hash = indexOf(rest, '#');
            if (hash >= 0) ok = ok && fragment.setString(rest.getString() + hash + 1);
        }
    }

    cleanHost(host, *ipv6);
    path.trimWhitespace();
    rest.secureClear();
    if (ok) return true;
    password.secureClear();
    if (log) log->logError("Out of memory parsing the URL.");
    return false;
}

void SarvikUrl::getBaseDomain(const char *hostText, StringBuffer &out) {
    // Second-level labels of blog and web-hosting services whose sites are told apart by the third.
    static const char *const kHostingLabels[] = {"blogspot", "wordpress", "tumblr",    "livejournal",  "typepad",
                                                 "weebly",   "wixsite",   "herokuapp", "azurewebsites"};
    static const char *const kGenericTlds[] = {"com",  "org",  "edu",  "net",  "mil",   "biz",
                                               "info", "coop", "name", "aero", "museum"};
    static const char *const kProvinces[] = {"ah", "bj", "cq", "fj", "gd", "gs", "gz", "gx", "ha", "hb", "he",
                                             "hi", "hl", "hn", "jl", "js", "jx", "ln", "nm", "nx", "qh", "sc",
                                             "sd", "sh", "sn", "sx", "tj", "xj", "xz", "yn", "zj"};
    out.clear();
    StringBuffer host;
    if (!host.append(hostText ? hostText : "")) return;
    host.trimWhitespace();
    for (const char c : {'%', '&', '?', '=', ' '})
        host.chopAtFirstChar(c);
    host.trimWhitespace();

    ExtPtrArraySb labels;
    labels.setOwnsObjects(true);
    if (!host.containsChar('.') || !host.split(labels, '.', false, false) || labels.getSize() < 2) {
        if (!out.setSb(host)) out.clear();
        return;
    }
    const int n = labels.getSize();
    const StringBuffer &tld = *labels.sbAt(n - 1);
    const StringBuffer &sld = *labels.sbAt(n - 2);
    StringBuffer third;
    bool ok = n < 3 || third.setSb(*labels.sbAt(n - 3));
    auto join = [&](bool withThird) {
        return (!withThird || out.append2(third.getString(), ".")) &&
               out.append3(sld.getString(), ".", tld.getString());
    };

    if (n == 2 || inList(tld, kGenericTlds)) {
        ok = ok && join(n == 3 && (tld.equals("com") || tld.equals("net")) && inList(sld, kHostingLabels));
    } else if (tld.equals("us")) {
        if (sld.getSize() == 2 || sld.equals("dni") || sld.equals("fed")) {
            ok = ok && out.setSb(host);
            if (out.beginsWith("www.")) out.removeChunk(0, 4);
        } else {
            ok = ok && join(false);
        }
    } else {
        const bool province = tld.equals("cn") && sld.getSize() == 2 && inList(sld, kProvinces);
        const bool generic =
            sld.equals("co") || sld.equals("com") || sld.equals("edu") || sld.equals("org") || sld.equals("net");
        const bool gov = sld.equals("gov") && tld.getSize() == 2 && !third.isEmpty();
        ok = ok && join(province || generic || gov);
    }
    if (!ok) out.clear();
}

void SarvikUrl::newLocation(const char *currentUrl, const char *location, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "newLocation");
    const char *current = currentUrl ? currentUrl : "";
    const char *loc = location ? location : "";
    log.logDataStr("url", current);
    log.logDataStr("location", loc);
    // Only the web's own schemes are followed: "file:" or "ftp:" would reach past the server, and
    // read as a relative path they would lead somewhere the server never meant.
    const size_t scheme = schemeLength(loc);
    const bool web = (scheme == 4 && strNICmpNullSafe(loc, "http", 4) == 0) ||
                     (scheme == 5 && strNICmpNullSafe(loc, "https", 5) == 0);
    if (scheme != 0 && !web) {
        out.clear();
        log.logError("A redirect to a scheme other than http or https is refused.");
        return;
    }
    bool ok;
    if (std::strncmp(loc, "//", 2) == 0) {
        ok = out.setString(strNICmpNullSafe(current, "https:", 6) == 0 ? "https:" : "http:") && out.append(loc);
    } else if (web) {
        ok = out.setString(loc); // already absolute
    } else if (*loc == '/') {
        const char *authority = std::strstr(current, "//");
        out.clear();
        ok = true;
        if (authority) {
            const char *third = std::strchr(authority + 2, '/');
            ok = (third ? out.appendN(current, static_cast<size_t>(third - current)) : out.append(current)) &&
                 out.append(loc);
        }
        if (log.isVerbose()) log.logDataSb("newUrl1", out);
    } else {
        ok = resolveRelativeUrl(current, loc, out);
        if (log.isVerbose()) log.logDataSb("newUrl3", out);
    }
    // A URL cut short would lead elsewhere: none rather than part of one.
    if (!ok) {
        out.clear();
        log.logError("Out of memory for the redirect URL.");
        return;
    }
    log.logDataSb("newUrlFinal", out);
}

bool SarvikUrl::resolveRelativeUrl(const char *currentUrl, const char *location, StringBuffer &out) {
    out.clear();
    StringBuffer loc;
    if (!loc.append(location ? location : "")) return false;
    loc.trimWhitespace();
    const char *current = currentUrl ? currentUrl : "";
    if (!*current) return out.setSb(loc);
    if (loc.isEmpty()) return out.setString(current);
    if (loc.beginsWithNoCase("http:") || loc.beginsWithNoCase("https:")) return out.setSb(loc);
    StringBuffer host, login, password, path, query, fragment;
    int port = 80;
    bool ipv6 = false;
    if (!crackUrl(current, host, &port, login, password, path, query, fragment, &ipv6, nullptr)) return false;
    password.secureClear();
    StringBuffer newPath;
    const bool https = strNICmpNullSafe(current, "https:", 6) == 0;
    const bool ok =
        (loc.charAt(0) == '/' ? newPath.setSb(loc) : joinRelativePath(path.getString(), loc.getString(), newPath)) &&
        appendOrigin(out, host.getString(), https, port, port != (https ? 443 : 80)) &&
        out.append(newPath.isEmpty() ? "/" : newPath.getString());
    if (!ok) return false;
    removeDotSegments(out);
    return true;
}

bool SarvikUrl::joinRelativePath(const char *basePath, const char *relPath, StringBuffer &out) {
    if (!out.setString(basePath ? basePath : "")) return false;
    if (!relPath) return true;
    out.chopAtLastChar('/');
    while (*relPath == '/')
        ++relPath;
    return out.appendChar('/') && out.append(relPath);
}

void SarvikUrl::removeDotSegments(StringBuffer &text) {
    // Replaced in place: a copy could run out of memory and leave these loops without progress.
    while (text.contains("/./"))
        text.replaceSubstrWithChar("/./", '/');
    for (int removals = 0;; ++removals) {
        const char *s = text.getString();
        const char *dots = std::strstr(s, "/../");
        if (!dots || dots == s) return;
        const char *prev = dots - 1;
        while (prev > s && *prev != '/')
            --prev;
        // A segment that reaches back into the authority (or a text without one) is not removed:
        // what is left of "/../" simply becomes "/".
        if (removals >= kMaxDotSegmentRemovals || *prev != '/' || (prev > s && prev[-1] == '/')) {
            while (text.contains("/../"))
                text.replaceSubstrWithChar("/../", '/');
            return;
        }
        const uint32_t from = static_cast<uint32_t>(prev - s);
        text.removeChunk(from, static_cast<uint32_t>(dots + 3 - prev));
    }
}

bool SarvikUrl::buildUrlText(const char *host, int port, bool tls, const char *path, StringBuffer &out) {
    return appendOrigin(out, host, tls, port, port != 80) && appendPath(out, path);
}

bool SarvikUrl::buildSigningUrl(const char *host, bool tls, int port, const char *path, StringBuffer &out) {
    return appendOrigin(out, host, tls, port, port != 80 && port != 443) && appendPath(out, path);
}

} // namespace sarvik
