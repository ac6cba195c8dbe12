#include "sdk/http/httpcookies.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sdk/core/clsbase.h"
#include "sdk/core/datetext.h"
#include "sdk/core/files.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/paths.h"
#include "sdk/core/progress.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/urlobject.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

namespace {

// The longest Cookie value: the whole "Cookie: " line stays within the head bound of a connection.
constexpr uint32_t kMaxCookieValue = HttpConnectionRc::kMaxResponseHead - 10;

// What Max-Age 0 (a logout) turns into: an Expires date that is always past.
constexpr const char *kPastDate = "Thu, 01 Jan 1970 00:00:00 GMT";

// Characters a cookie name keeps in its jar element's tag only in an escaped form: every token
// character an XML tag cannot hold (a tag drops it), and '!', which cannot begin a tag. The tag is
// only a readable label: the escapes are not one to one (a name may hold an escape word itself), so
// a cookie's name is read back from its element's key, which holds it as it is.
struct TagEscape {
    char c;
    const char *escaped;
};
constexpr TagEscape kTagEscapes[] = {
    {'*', "__ASTERISK__"}, {'|', "__VERTBAR__"},  {'%', "__PCT__"},  {'[', "__LBRACK__"}, {']', "__RBRACK__"},
    {'#', "__HASH__"},     {'$', "__DOLLAR__"},   {'&', "__AMP__"},  {'\'', "__APOS__"},  {'+', "__PLUS__"},
    {'^', "__CARET__"},    {'`', "__BACKTICK__"}, {'~', "__TILDE__"}};
constexpr const char *kLeadingBang = "__EXCL__";

bool isControlByte(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// RFC 9110 §5.6.2 token characters.
bool isTokenChar(unsigned char c) {
    if (c >= 0x80 || isControlByte(c)) return false;
    // '[' and ']' are separators, yet old servers send them in names and the jar escapes them.
    return std::strchr("()<>@,;:\\\"/?={} \t", c) == nullptr;
}

bool escapedTag(const StringBuffer &name, StringBuffer &tag) {
    tag.clear();
    for (uint32_t i = 0; i < name.getSize(); ++i) {
        const char c = name.charAt(i);
        const char *escape = i == 0 && c == '!' ? kLeadingBang : nullptr;
        for (const TagEscape &e : kTagEscapes)
            if (e.c == c) escape = e.escaped;
        if (!(escape ? tag.append(escape) : tag.appendChar(c))) return false;
    }
    return true;
}

bool isMemoryMode(const char *dir) {
    return !dir || !*dir || StringBuffer(dir).equalsIgnoreCase("memory");
}

// An IPv6 literal (the only normalised host with a ':'), or an IPv4 address in any form the
// resolver reads: its last label is a number, decimal or hexadecimal after "0x". No DNS name ends
// in a number, so such a host is always an address.
bool isIpHost(const char *host) {
    if (std::strchr(host, ':')) return true;
    const char *end = host + std::strlen(host);
    if (end > host && end[-1] == '.') --end;
    const char *label = end;
    while (label > host && label[-1] != '.')
        --label;
    if (label == end) return false;
    if (end - label >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (const char *p = label + 2; p < end; ++p)
            if (!std::strchr("0123456789abcdefABCDEF", *p)) return false;
        return true;
    }
    for (const char *p = label; p < end; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// An IPv6 literal, bare or in brackets (then with an optional port), in its canonical form (RFC
// 5952); false for anything else.
bool canonicalIpv6(StringBuffer &host) {
    if (host.countCharOccurrences(':') < 2) return false;
    StringBuffer text(host.getString());
    if (text.beginsWith("[")) {
        text.removeChunk(0, 1);
        text.chopAtFirstChar(']');
    }
    in6_addr addr{};
    char out[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, text.getString(), &addr) != 1 || !inet_ntop(AF_INET6, &addr, out, sizeof out)) return false;
    return host.setString(out);
}

// The domain whose jar keeps a host's cookies: an address has a jar of its own, a name shares the
// jar of its base domain.
void jarDomain(const char *host, StringBuffer &out) {
    StringBuffer h(host ? host : "");
    normalizeCookieDomain(h);
    if (h.beginsWith(".")) h.removeChunk(0, 1);
    if (isIpHost(h.getString())) {
        if (!out.setSb(h)) out.clear();
        return;
    }
    SarvikUrl::getBaseDomain(h.getString(), out);
}

// The host's text is the domain (a leading '.' aside), or ends with "." and the domain.
bool endsWithDomain(const StringBuffer &host, const char *domain) {
    if (*domain == '.') ++domain;
    if (!*domain) return false;
    if (host.equalsIgnoreCase(domain)) return true;
    StringBuffer dotted;
    return dotted.append2(".", domain) && host.getSize() > dotted.getSize() && host.endsWith(dotted.getString());
}

// RFC 6265 §5.1.3: an address matches only itself, a name also its subdomains.
bool domainMatches(const StringBuffer &host, const char *domain) {
    const char *bare = *domain == '.' ? domain + 1 : domain;
    if (*bare && host.equalsIgnoreCase(bare)) return true;
    return !isIpHost(host.getString()) && !isIpHost(bare) && endsWithDomain(host, bare);
}

// RFC 6265 §5.3 steps 5-6: a Domain attribute names the request host or a parent of it that is no
// public suffix (not shorter than the host's base domain).
bool domainAllowedForHost(const _svCookie &cookie, const StringBuffer &host, LogBase &log) {
    if (!cookie.m_domainFromAttribute) return true;
    const char *bare = cookie.m_domain.getString();
    if (*bare == '.') ++bare;
    StringBuffer base;
    SarvikUrl::getBaseDomain(host.getString(), base);
    if (domainMatches(host, bare) && std::strlen(bare) >= base.getSize()) return true;
    log.logInfo("Cookie domain does not cover the request host; cookie dropped.");
    log.logDataSb("cookieDomain", cookie.m_domain);
    return false;
}

// Whether an expiry date has passed. An unreadable date is no date (RFC 6265 §5.2.1): the cookie
// lasts.
bool datePassed(const StringBuffer &expire) {
    if (expire.isEmpty()) return false;
    SarvikSysTime t;
    LogNull quiet;
    UnixTime64 expiry, now;
    if (!parseRfc822Date(expire.getString(), t, quiet) || !t.toUnixTime(expiry)) return false;
    now.setToNow();
    return now.m_seconds > expiry.m_seconds;
}

// A cookie as received from the host: without a domain it takes the host's. An address has no
// parent domains (RFC 6265 §5.1.3), so a Domain attribute that names one of its trailing labels is
// ignored and the cookie is the address's alone; one that names another host is refused later.
// False when it cannot be kept: no domain, a control character or an invalid name, or too large.
bool settleCookie(_svCookie &c, const StringBuffer &host, LogBase &log) {
    const bool hostOnly = c.m_domain.isEmpty() || (c.m_domainFromAttribute && isIpHost(host.getString()) &&
                                                   endsWithDomain(host, c.m_domain.getString()));
    if (hostOnly) {
        if (host.isEmpty() || !c.m_domain.setSb(host)) return false;
        c.m_domainFromAttribute = false;
    }
    if (!c.isSafeToKeep()) {
        log.logInfo("Cookie with a control character or an invalid name dropped.");
        return false;
    }
    if (static_cast<uint64_t>(c.m_name.getSize()) + c.m_value.getSize() > CookieMgr::kMaxCookieBytes) {
        log.logInfo("Cookie larger than 4096 bytes dropped.");
        return false;
    }
    return true;
}

void logDateLine(const char *name, const StringBuffer &text, LogBase &log) {
    SarvikSysTime t;
    LogNull quiet;
    const bool parsed = parseRfc822Date(text.getString(), t, quiet);
    log.logDataSb(name, text);
    log.logDataBool("bDateParsed", parsed);
    StringBuffer rfc;
    if (parsed && t.getRfc822String(rfc)) log.logDataSb("parsedExpDateTime", rfc);
}

bool newJarDocument(RcRef<ClsXml> &doc) {
    return doc && doc->setTag("cookies");
}

void progressSavingCookie(const char *dir, const StringBuffer &domain, const _svCookie &cookie, ProgressMonitor *pm,
                          LogBase &log) {
    if (!pm) return;
    RcRef<ClsXml> x(ClsXml::createNewObject());
    if (!x || !x->setTag("SavingCookie")) return;
    const struct {
        const char *tag;
        const char *value;
    } children[] = {{"CookieDir", dir},
                    {"Name", cookie.m_name.getString()},
                    {"Value", cookie.m_value.getString()},
                    {"Domain", domain.getString()},
                    {"Path", cookie.m_path.getString()},
                    {"Expire", cookie.m_expire.getString()},
                    {"Priority", cookie.m_priority.getString()}};
    for (const auto &c : children)
        if (!x->appendNewChild2(c.tag, c.value)) return;
    StringBuffer text;
    text.setSecure(true);
    if (x->getXmlSb(true, text, log)) pm->progressInfo("SavingCookie", text.getString());
}

// Sets the element's attributes from the cookie, in the jar's attribute order, and when it was
// stored (Unix seconds), which tells the least recently set cookies when a jar is full.
bool writeCookieAttributes(ClsXml &el, const _svCookie &c, int64_t stored) {
    bool ok = el.updateAttributeInt("v", c.m_version);
    const auto setOrRemove = [&el, &ok](const char *name, bool present, const char *value) {
        if (present)
            ok = ok && el.updateAttribute(name, value);
        else
            el.removeAttribute(name);
    };
    StringBuffer maxAge;
    ok = ok && maxAge.appendInt(c.m_maxAge);
    setOrRemove("expire", !c.m_expire.isEmpty(), c.m_expire.getString());
    setOrRemove("priority", !c.m_priority.isEmpty(), c.m_priority.getString());
    setOrRemove("maxAge", c.m_maxAge != 0, maxAge.getString());
    setOrRemove("secure", c.m_secure, "yes");
    setOrRemove("discard", c.m_discard, "yes");
    StringBuffer when;
    return ok && when.appendInt64(stored) && el.updateAttribute("stored", when.getString());
}

bool writeCookieValue(ClsXml &el, const _svCookie &c) {
    StringBuffer tag;
    if (!escapedTag(c.m_name, tag)) return false;
    // The element's one child holds the value, read back from the first child: it takes the tag as
    // this version escapes it (a jar from an earlier version may hold another form of the name).
    RcRef<ClsXml> child(el.get_NumChildren() > 0 ? el.GetChild(0) : nullptr);
    if (child) return child->setTag(tag.getString()) && child->setContent(c.m_value.getString());
    return el.appendNewChild2(tag.getString(), c.m_value.getString());
}

// The "cookie" elements of a jar document being updated, by key, with what the jar's bounds look
// at: each cookie's domain, when it was stored, and whether it has expired.
class JarElements {
public:
    JarElements() = default;
    ~JarElements() {
        for (Entry &e : m_entries)
            if (e.el) e.el->decRefCount();
    }
    JarElements(const JarElements &) = delete;
    JarElements &operator=(const JarElements &) = delete;

    // Every "cookie" child with a key, in document order; the first of a key is the one updated.
    void index(ClsXml &doc) {
        for (int i = 0; i < doc.get_NumChildren(); ++i) {
            ClsXml *el = doc.GetChild(i);
            StringBuffer key, expire, stored;
            if (!el || !el->tagEquals("cookie") || !el->getAttrValue("key", key) || !key.containsChar(',')) {
                if (el) el->decRefCount();
                continue;
            }
            (void)el->getAttrValue("expire", expire);
            (void)el->getAttrValue("stored", stored);
            add(el, key);
            m_entries.back().stored = std::strtoll(stored.getString(), nullptr, 10);
            m_entries.back().expired = datePassed(expire);
        }
    }

    // Stores the cookie under its key: the element of the key is updated, or a new one appended.
    bool put(ClsXml &doc, const _svCookie &c, const StringBuffer &key, int64_t now, LogBase &log) {
        const auto found = m_byKey.find(key.getString());
        size_t at = found == m_byKey.end() ? m_entries.size() : found->second;
        if (at == m_entries.size()) {
            ClsXml *el = doc.appendNewChild("cookie", "", log);
            if (!el) return false;
            add(el, key);
            if (!el->addAttribute("key", key.getString())) return false;
        }
        Entry &e = m_entries[at];
        e.stored = now;
        e.expired = false;
        return writeCookieAttributes(*e.el, c, now) && writeCookieValue(*e.el, c);
    }

    // Removes the element of the key; false when there is none.
    bool drop(const StringBuffer &key) {
        const auto found = m_byKey.find(key.getString());
        if (found == m_byKey.end()) return false;
        removeAt(found->second);
        return true;
    }

    // RFC 6265 §5.3 step 12: expired cookies go, then the least recently stored beyond the bounds of
    // one domain and of the jar. True when any went.
    bool enforceBounds() {
        bool removed = false;
        std::vector<size_t> live;
        std::unordered_map<std::string, std::vector<size_t>> byDomain;
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (!m_entries[i].el) continue;
            if (m_entries[i].expired) {
                removeAt(i);
                removed = true;
                continue;
            }
            live.push_back(i);
            byDomain[m_entries[i].domain].push_back(i);
        }
        for (auto &domain : byDomain)
            removed = removeOldest(domain.second, CookieMgr::kMaxCookiesPerDomain) || removed;
        live.erase(std::remove_if(live.begin(), live.end(), [this](size_t i) { return !m_entries[i].el; }), live.end());
        return removeOldest(live, CookieMgr::kMaxCookiesPerJar) || removed;
    }

private:
    struct Entry {
        ClsXml *el;
        std::string key;
        std::string domain; // without a leading '.'
        int64_t stored;
        bool expired;
    };

    void add(ClsXml *el, const StringBuffer &key) {
        const char *k = key.getString();
        const char *comma = std::strchr(k, ',');
        const char *domain = *k == '.' ? k + 1 : k;
        m_entries.push_back(Entry{el, k, std::string(domain, comma && comma > domain ? comma - domain : 0), 0, false});
        m_byKey.emplace(k, m_entries.size() - 1);
    }

    void removeAt(size_t i) {
        Entry &e = m_entries[i];
        e.el->RemoveFromTree();
        e.el->decRefCount();
        e.el = nullptr;
        const auto found = m_byKey.find(e.key);
        if (found != m_byKey.end() && found->second == i) m_byKey.erase(found);
    }

    // Keeps the most recently stored of the entries; of those stored in the same second, the later
    // in the document.
    bool removeOldest(std::vector<size_t> &ids, size_t keep) {
        if (ids.size() <= keep) return false;
        std::stable_sort(ids.begin(), ids.end(),
                         [this](size_t a, size_t b) { return m_entries[a].stored < m_entries[b].stored; });
        for (size_t j = 0; j < ids.size() - keep; ++j)
            removeAt(ids[j]);
        return true;
    }

    std::vector<Entry> m_entries;
    std::unordered_map<std::string, size_t> m_byKey;
};

// A cookie from one jar element; null for a malformed, expired or unsafe one.
_svCookie *cookieFromElement(ClsXml &el, LogBase &log) {
    StringBuffer key, expire, priority, secure, maxAge, discard;
    (void)el.getAttrValue("key", key);
    (void)el.getAttrValue("expire", expire);
    (void)el.getAttrValue("priority", priority);
    const int version = el.getAttrValueInt("v");
    (void)el.getAttrValue("secure", secure);
    StringBuffer domain, path, namePart, rest;
    if (!key.splitAtFirstChar(',', domain, rest) || !rest.splitAtFirstChar(',', path, namePart) || domain.isEmpty() ||
        namePart.isEmpty())
        return nullptr;
    _svCookie *c = _svCookie::createNewObject();
    if (!c) return nullptr;
    bool ok = c->setDomain(domain.getString()) && c->m_path.setSb(path) && c->m_priority.setSb(priority) &&
              c->m_expire.setSb(expire);
    c->m_version = version;
    c->m_secure = secure.equals("yes");
    if (version == 1) {
        c->m_maxAge = el.getAttrValueInt("maxAge");
        (void)el.getAttrValue("discard", discard);
        c->m_discard = discard.equals("yes");
    }
    if (ok && c->isExpired(log)) {
        if (log.isVerbose()) {
            LogContextExitor ctx(log, "expiredCookie");
            log.logDataSb("key", key);
            log.logDataSb("path", path);
            log.logDataSb("expiration", expire);
        }
        ok = false;
    }
    // The name is the key's last part, exactly as it was stored; the element's one child holds the
    // value.
    RcRef<ClsXml> inner(ok ? el.GetChild(0) : nullptr);
    StringBuffer value;
    value.setSecure(true);
    ok = ok && inner && inner->getContentSb(value) && c->setNameValue(namePart.getString(), value.getString()) &&
         c->isSafeToKeep();
    if (!ok) {
        delete c;
        return nullptr;
    }
    return c;
}

// The jar document to update for a host: the stored one, else a new one.
bool openJarForSave(const char *dir, _svHashMap &memory, const StringBuffer &host, RcRef<ClsXml> &doc,
                    StringBuffer &path, LogBase &log) {
    if (isMemoryMode(dir)) {
        if (!CookieMgr::getCookieFileName(host.getString(), path)) {
            log.logError("Failed to get cookie hashkey.");
            StringBuffer base;
            SarvikUrl::getBaseDomain(host.getString(), base);
            log.logDataSb("BaseDomain", base);
            return false;
        }
        log.logDataSb("HashKey", path);
        StringBuffer text;
        if (memory.hashLookupString(path.getString(), text) && !doc->loadXml(text, true, log))
            log.logInfo("The stored cookie jar could not be read; starting a new one.");
        return true;
    }
    if (!CookieMgr::getCookieFilePath(dir, host.getString(), path)) {
        log.logError("Failed to get cookie filename.");
        log.logDataSb("CookieDomain", host);
        return false;
    }
    bool unableToCheck = false;
    if (fileExistsX(path.getString(), &unableToCheck, &log) && !doc->loadXmlFile(path.getString(), true, log))
        log.logInfo("The cookie jar file could not be read; starting a new one.");
    return true;
}

bool storeJar(const char *dir, _svHashMap &memory, const StringBuffer &path, ClsXml &doc, LogBase &log) {
    StringBuffer text;
    text.setSecure(true);
    doc.setEmitXmlDeclaration(true);
    if (!doc.getXmlSb(false, text, log)) return false;
    if (isMemoryMode(dir)) {
        memory.hashDelete(path.getString());
        return memory.hashInsertString(path.getString(), text.getString());
    }
    // Replaced whole and readable by its owner alone: the jar holds every cookie's value.
    const FilePiece piece{text.getString(), text.getSize()};
    if (saveFileWhole(path.getString(), &piece, 1, FileReaders::OwnerOnly, &log)) return true;
    log.logError("Failed to save cookie jar XML");
    log.logDataSb("CookieFilename", path);
    return false;
}

} // namespace

void normalizeCookieDomain(StringBuffer &domain) {
    domain.trimWhitespace();
    domain.toLowerCase();
    if (domain.beginsWith("http://"))
        domain.removeChunk(0, 7);
    else if (domain.beginsWith("https://"))
        domain.removeChunk(0, 8);
    if (domain.beginsWith(".www.")) domain.removeChunk(0, 4);
    if (!canonicalIpv6(domain)) domain.chopAtFirstChar(':');
}

// ---- _svCookie ----

_svCookie::_svCookie() {
    m_value.setSecure(true);
    reset();
}

_svCookie::~_svCookie() {
    m_value.secureClear();
}

_svCookie *_svCookie::createNewObject() {
    return new (std::nothrow) _svCookie();
}

void _svCookie::reset() {
    m_domain.clear();
    m_name.clear();
    m_value.secureClear();
    m_path.clear();
    m_expire.clear();
    m_priority.clear();
    m_sameSite.clear();
    m_discard = m_secure = m_httpOnly = m_domainFromAttribute = false;
    m_version = 0;
    m_maxAge = 0;
}

bool _svCookie::setDomain(const char *text) {
    if (!m_domain.setString(text ? text : "")) return false;
    normalizeCookieDomain(m_domain);
    return true;
}

bool _svCookie::setNameValue(const char *name, const char *value) {
    if (!name) return true;
    return m_name.setString(name) && m_value.setString(value ? value : "");
}

bool _svCookie::isSafeToKeep() const {
    if (m_name.isEmpty()) return false;
    for (uint32_t i = 0; i < m_name.getSize(); ++i)
        if (!isTokenChar(static_cast<unsigned char>(m_name.charAt(i)))) return false;
    for (uint32_t i = 0; i < m_value.getSize(); ++i)
        if (isControlByte(static_cast<unsigned char>(m_value.charAt(i)))) return false;
    // The domain and path become part of the jar key and the file name.
    return !m_domain.containsAnyChar(",/\\") && !m_path.containsChar(',');
}

bool _svCookie::applyAttribute(const StringBuffer &name, StringBuffer &value, bool *hasMaxAge) {
    const auto unquoted = [&value]() -> const char * {
        value.removeCharOccurrences('"');
        return value.getString();
    };
    if (name.equalsIgnoreCase("domain")) {
        m_domainFromAttribute = true;
        return setDomain(unquoted());
    }
    if (name.equalsIgnoreCase("path")) return m_path.setString(unquoted());
    if (name.equalsIgnoreCase("samesite")) return m_sameSite.setString(unquoted());
    if (name.equalsIgnoreCase("expires")) return m_expire.setString(unquoted());
    if (name.equalsIgnoreCase("priority")) return m_priority.setString(unquoted());
    if (name.equalsIgnoreCase("port") || name.equalsIgnoreCase("comment") || name.equalsIgnoreCase("commentUrl"))
        return true;
    if (name.equalsIgnoreCase("version")) {
        const StringBuffer v(unquoted());
        if (v.equals("0") || v.equals("1")) m_version = v.intValue();
        return true;
    }
    if (name.equalsIgnoreCase("max-age")) {
        // RFC 6265 §5.2.2: an optional '-' and digits, else the attribute is ignored.
        const char *p = unquoted();
        const bool negative = *p == '-';
        if (negative) ++p;
        if (!*p || std::strspn(p, "0123456789") != std::strlen(p)) return true;
        int64_t n = 0;
        for (; *p && n <= INT32_MAX; ++p)
            n = n * 10 + (*p - '0');
        if (n > INT32_MAX) n = INT32_MAX;
        m_maxAge = static_cast<int32_t>(negative ? -n : n);
        *hasMaxAge = true;
        return true;
    }
    return setNameValue(name.getString(), value.getString());
}

// RFC 6265 §5.2.2: Max-Age wins over Expires; 0 or less means the cookie is gone.
bool _svCookie::applyMaxAge(bool hasMaxAge) {
    if (!hasMaxAge) return true;
    if (m_maxAge <= 0) return m_expire.setString(kPastDate);
    UnixTime64 t;
    t.setToNow();
    t.m_seconds += m_maxAge;
    SarvikSysTime st;
    return t.toSysTime(st) && st.getRfc822String(m_expire);
}

bool _svCookie::loadCookieFromMimeField(const char *field, int version, LogBase &log) {
    LogContextExitor ctx(log, "loadCookieFromMimeField");
    reset();
    m_version = version;
    if (log.isVerbose()) log.logDataStr("field", field);
    const StringBuffer text(field ? field : "");
    ExtPtrArraySb pieces;
    pieces.setOwnsObjects(true);
    if (!text.split(pieces, ';', true, true)) return false;
    bool hasMaxAge = false;
    for (int i = 0; i < pieces.getSize(); ++i) {
        StringBuffer *piece = pieces.sbAt(i);
        piece->trimWhitespace();
        if (piece->isEmpty()) continue;
        StringBuffer name, value;
        value.setSecure(true);
        if (piece->splitAtFirstChar('=', name, value)) {
            name.trimWhitespace();
            value.trimWhitespace();
            if (!name.isEmpty() && !applyAttribute(name, value, &hasMaxAge)) return false;
        } else if (piece->equalsIgnoreCase("secure")) {
            m_secure = true;
        } else if (piece->equalsIgnoreCase("discard")) {
            m_discard = true;
        } else if (piece->equalsIgnoreCase("httponly")) {
            m_httpOnly = true;
        } else if (!setNameValue(piece->getString(), "")) {
            return false;
        }
    }
    return applyMaxAge(hasMaxAge);
}

bool _svCookie::isExpired(LogBase &) const {
    return datePassed(m_expire);
}

bool _svCookie::matchesRequest(const char *host, const char *path, LogBase &) const {
    StringBuffer h(host ? host : "");
    normalizeCookieDomain(h);
    if (!domainMatches(h, m_domain.getString())) return false;
    if (!path || !*path || m_path.isEmpty() || m_path.equals("/")) return true;
    return StringBuffer(path).beginsWith(m_path.getString());
}

bool _svCookie::getKey(StringBuffer &out) const {
    out.clear();
    return out.appendSb(m_domain) && out.appendChar(',') && out.appendSb(m_path) && out.appendChar(',') &&
           out.appendSb(m_name);
}

void _svCookie::logCookie(LogBase &log) const {
    LogContextExitor ctx(log, "Cookie");
    log.logDataSb("Name", m_name);
    // The value is a credential: only its size is logged.
    StringBuffer size;
    if (size.appendInt(static_cast<int>(m_value.getSize())) && size.append(" bytes")) log.logDataSb("Value", size);
    log.logDataSb("Domain", m_domain);
    log.logDataSb("Path", m_path);
    log.logDataSb("Expire", m_expire);
    log.logDataSb("Priority", m_priority);
}

bool getCookies(const MimeHeader &header, ExtPtrArray &out, const char *defaultDomain, LogBase &log) {
    LogContextExitor ctx(log, "getCookies");
    out.setOwnsObjects(true);
    StringBuffer host(defaultDomain ? defaultDomain : "");
    normalizeCookieDomain(host);
    for (int i = 0; i < header.getNumFields(); ++i) {
        StringBuffer name, value;
        value.setSecure(true);
        if (!header.getMimeFieldNameByIndex(i, name, log) || !name.beginsWithNoCase("Set-Cookie")) continue;
        int version = 0;
        if (name.equalsIgnoreCase("Set-Cookie2"))
            version = 1;
        else if (!name.equalsIgnoreCase("Set-Cookie"))
            continue;
        if (!header.getMimeFieldValueByIndex(i, value, log)) continue;
        _svCookie *c = _svCookie::createNewObject();
        if (!c) return false;
        const bool keep = c->loadCookieFromMimeField(value.getString(), version, log) && settleCookie(*c, host, log);
        if (!keep || !out.appendObject(c)) delete c;
    }
    return true;
}

// ---- _svCookieJar ----

_svCookieJar::_svCookieJar() {
    m_cookies.setOwnsObjects(true);
}

_svCookieJar::~_svCookieJar() = default;

bool _svCookieJar::addCookie(_svCookie *cookie) {
    if (!cookie) return false;
    if (m_cookies.appendObject(cookie)) return true;
    delete cookie;
    return false;
}

bool _svCookieJar::getCookieHeaderValue(const char *host, bool tls, const char *path, StringBuffer &out,
                                        LogBase &log) const {
    out.clear();
    std::unordered_set<std::string> names;
    bool full = false;
    for (int i = 0; i < m_cookies.getSize(); ++i) {
        const auto *c = static_cast<const _svCookie *>(m_cookies.elementAt(i));
        if (!c->matchesRequest(host, path, log) || (c->m_secure && !tls)) continue;
        if (!names.insert(c->m_name.getString()).second) continue;
        // "; " name "=" value, and the line must still fit in a request head.
        const uint64_t size = uint64_t{out.isEmpty() ? 0u : 2u} + c->m_name.getSize() + 1 + c->m_value.getSize();
        if (out.getSize() + size > kMaxCookieValue) {
            full = true;
            continue;
        }
        if (!out.isEmpty() && !out.append("; ")) return false;
        if (!out.appendSb(c->m_name) || !out.appendChar('=') || !out.appendSb(c->m_value)) return false;
    }
    if (full) log.logInfo("Cookies left out: the Cookie field would not fit in a request head.");
    return true;
}

// ---- CookieMgr ----

bool CookieMgr::getCookieFileName(const char *domain, StringBuffer &out) {
    out.clear();
    jarDomain(domain, out);
    // The name must stay a plain file name inside the cookie directory; brackets are kept for
    // the names of IPv6 addresses.
    if (out.isEmpty() || out.containsAnyChar("/\\[]") || out.beginsWith(".")) {
        out.clear();
        return false;
    }
    // An IPv6 address in brackets, as in a URL, with '-' for ':' (the file layer takes a ':' for a
    // drive's).
    if (out.containsChar(':')) {
        out.replaceChar(':', '-');
        if (!out.prepend("[") || !out.appendChar(']')) return false;
    }
    out.replaceChar('.', '_');
    return out.append(".xml");
}

bool CookieMgr::getCookieFilePath(const char *dir, const char *domain, StringBuffer &out) {
    StringBuffer name;
    if (!getCookieFileName(domain, name)) return false;
    const StringBuffer d(dir ? dir : "");
    return out.setSb(d) && (d.endsWith("/") || d.endsWith("\\") || out.appendChar('/')) && out.appendSb(name);
}

bool CookieMgr::GetDomainCookiesXml(const char *dir, _svHashMap &memory, const char *domain, ClsXml &doc,
                                    LogBase &log) {
    LogContextExitor ctx(log, "GetDomainCookiesXml");
    log.logDataStr("CookieDir", dir);
    log.logDataStr("Domain", domain);
    StringBuffer base, name;
    jarDomain(domain, base);
    const bool named =
        isMemoryMode(dir) ? getCookieFileName(base.getString(), name) : getCookieFilePath(dir, base.getString(), name);
    if (!named) {
        log.logError("Failed to get cookie filename.");
        log.logDataSb("BaseDomain", base);
        return false;
    }
    if (isMemoryMode(dir)) {
        log.logDataSb("HashKey", name);
        StringBuffer text;
        if (memory.hashLookupString(name.getString(), text)) return doc.loadXml(text, true, log);
        log.logError("No cookies exist yet.");
        return false;
    }
    bool unableToCheck = false;
    if (!fileExistsX(name.getString(), &unableToCheck, &log)) {
        log.logError("Cookie file does not yet exist. (this is not an error)");
        log.logDataSb("CookieFilename", name);
        return false;
    }
    if (doc.loadXmlFile(name.getString(), true, log)) return true;
    log.logError("Failed to load cookie jar XML.");
    log.logDataSb("CookieFilename", name);
    return false;
}

_svCookieJar *CookieMgr::loadCookieJar(const char *dir, _svHashMap &memory, const char *domain, const char *path,
                                       LogBase &log) {
    LogContextExitor ctx(log, "loadCookieJar");
    log.logDataStr("Path", path);
    RcRef<ClsXml> doc(ClsXml::createNewObject());
    if (!doc || !GetDomainCookiesXml(dir, memory, domain, *doc, log)) return nullptr;
    if (doc->get_NumChildren() == 0) {
        log.logError("Cookie XML is empty");
        return nullptr;
    }
    _svCookieJar *jar = new (std::nothrow) _svCookieJar();
    if (!jar) return nullptr;
    for (int i = 0; i < doc->get_NumChildren(); ++i) {
        RcRef<ClsXml> el(doc->GetChild(i));
        _svCookie *c = el ? cookieFromElement(*el, log) : nullptr;
        if (c && !jar->addCookie(c)) break;
    }
    if (jar->numCookies() > 0) return jar;
    delete jar;
    return nullptr;
}

bool CookieMgr::saveCookie(const char *dir, _svHashMap &memory, const char *requestHost, const _svCookie &cookie,
                           LogBase &log, ProgressMonitor *pm) {
    return saveCookies(dir, memory, requestHost, {&cookie}, log, pm);
}

bool CookieMgr::saveCookies(const char *dir, _svHashMap &memory, const char *requestHost,
                            const std::vector<const _svCookie *> &cookies, LogBase &log, ProgressMonitor *pm) {
    LogContextExitor ctx(log, "saveCookie");
    RcRef<ClsXml> doc(ClsXml::createNewObject());
    if (!newJarDocument(doc)) return false;
    StringBuffer host(requestHost ? requestHost : "");
    normalizeCookieDomain(host);
    log.logDataStr("CookieDir", dir);
    log.logDataSb("Domain", host);
    StringBuffer path;
    JarElements jar;
    if (!openJarForSave(dir, memory, host, doc, path, log)) return false;
    jar.index(*doc);
    UnixTime64 now;
    now.setToNow();
    bool changed = false;
    for (const _svCookie *c : cookies) {
        progressSavingCookie(dir, host, *c, pm, log);
        StringBuffer key;
        if (!c->getKey(key)) return false;
        if (!c->isExpired(log)) {
            if (!jar.put(*doc, *c, key, now.m_seconds, log)) return false;
            changed = true;
            continue;
        }
        log.logInfo("Cookie is expired.  Not saving and will delete if already exists.");
        logDateLine("expiration", c->m_expire, log);
        changed = jar.drop(key) || changed;
    }
    changed = jar.enforceBounds() || changed;
    // One write for all the cookies of a response, and none when nothing changed.
    return !changed || storeJar(dir, memory, path, *doc, log);
}

bool addCookies(HttpControl &control, const char *host, bool tls, const char *path, StringBuffer &line, LogBase &log,
                ProgressMonitor *pm) {
    LogContextExitor ctx(log, "addCookies");
    line.clear();
    line.setSecure(true);
    StringBuffer dir(control.m_cookieDir.getUtf8());
    if (dir.isEmpty() || !control.m_sendCookies) {
        if (log.isVerbose()) {
            log.logInfo("Not auto-adding cookies.");
            log.logDataBool("sendCookies", control.m_sendCookies);
            log.logDataSb("cookieDir", dir);
        }
        return true;
    }
    log.logInfo("Auto-adding any accumulated cookies.");
    log.logDataSb("CookieDir", dir);
    log.logDataStr("CookieDomain", host);
    log.logDataStr("CookiePath", path);
    _svCookieJar *jar = CookieMgr::loadCookieJar(dir.getString(), control.m_cookieMemoryMap, host, path, log);
    if (!jar) {
        log.logInfo("No cookie jar found.");
        return true;
    }
    StringBuffer value;
    value.setSecure(true);
    const bool ok = jar->getCookieHeaderValue(host, tls, path, value, log);
    delete jar;
    if (!ok) return false;
    value.trimWhitespace();
    if (value.isEmpty()) return true;
    log.logDataLong("AddingCookie", static_cast<int32_t>(value.getSize())); // the size: the value is a credential
    if (pm) pm->progressInfo("CookieToSend", value.getString());
    return line.append3("Cookie: ", value.getString(), "\r\n");
}

bool checkSaveCookies(HttpResult &result, HttpControl &control, const char *host, ProgressMonitor *pm, LogBase &log) {
    HttpResponseHeader &header = result.responseHeader();
    StringBuffer dir(control.m_cookieDir.getUtf8());
    if (dir.isEmpty() || !control.m_saveCookies || !header.hasField("Set-Cookie")) return false;
    log.logInfo("Saving cookies...");
    log.logDataStr("defaultCookieDomain", host);
    ExtPtrArray cookies;
    if (!header.getSetCookies(cookies, host, log)) return false;
    StringBuffer h(host ? host : "");
    normalizeCookieDomain(h);
    std::vector<const _svCookie *> allowed;
    for (int i = 0; i < cookies.getSize(); ++i) {
        const auto *c = static_cast<const _svCookie *>(cookies.elementAt(i));
        if (!domainAllowedForHost(*c, h, log)) continue;
        c->logCookie(log);
        allowed.push_back(c);
    }
    return !allowed.empty() &&
           CookieMgr::saveCookies(dir.getString(), control.m_cookieMemoryMap, host, allowed, log, pm);
}

} // namespace sarvik
