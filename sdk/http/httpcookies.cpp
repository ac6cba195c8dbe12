#include "sdk/http/httpcookies.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "platform/os/files.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/datetext.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/paths.h"
#include "sdk/core/progress.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/urlobject.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

namespace {

// What Max-Age 0 (a logout) turns into: an Expires date that is always past.
constexpr const char *kPastDate = "Thu, 01 Jan 1970 00:00:00 GMT";

// Characters a cookie name keeps in its jar element's tag only in an escaped form.
struct TagEscape {
    char c;
    const char *escaped;
};
constexpr TagEscape kTagEscapes[] = {
    {'*', "__ASTERISK__"}, {'|', "__VERTBAR__"}, {'%', "__PCT__"}, {'[', "__LBRACK__"}, {']', "__RBRACK__"}};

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
        const char *escape = nullptr;
        for (const TagEscape &e : kTagEscapes)
            if (e.c == c) escape = e.escaped;
        if (!(escape ? tag.append(escape) : tag.appendChar(c))) return false;
    }
    return true;
}

void unescapeTag(StringBuffer &tag) {
    for (const TagEscape &e : kTagEscapes) {
        const char one[2] = {e.c, '\0'};
        tag.replaceAllOccurrences(e.escaped, one);
    }
}

bool isMemoryMode(const char *dir) {
    return !dir || !*dir || StringBuffer(dir).equalsIgnoreCase("memory");
}

// RFC 6265 §5.1.3: equal, or the host ends with "." and the domain.
bool domainMatches(const StringBuffer &host, const char *domain) {
    if (*domain == '.') ++domain;
    if (!*domain) return false;
    if (host.equalsIgnoreCase(domain)) return true;
    StringBuffer dotted;
    return dotted.append2(".", domain) && host.getSize() > dotted.getSize() && host.endsWith(dotted.getString());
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

void logDateLine(const char *name, const StringBuffer &text, LogBase &log) {
    SarvikSysTime t;
    LogNull quiet;
    const bool parsed = parseRfc822Date(text.getString(), t, quiet);
    log.logDataSb(name, text);
    log.logDataBool("bDateParsed", parsed);
    StringBuffer rfc;
    if (parsed && t.getRfc822String(rfc)) log.logDataSb("parsedExpDateTime", rfc);
}

// Writes the jar through a private temporary file and a rename, so a reader never sees half a jar.
bool writeJarFile(const char *path, const StringBuffer &text, LogBase &log) {
    static std::atomic<unsigned> serial{0};
    StringBuffer tmp(path);
    if (!tmp.append(".tmp") || !tmp.appendInt(static_cast<int>(getpid())) || !tmp.appendChar('_') ||
        !tmp.appendInt(static_cast<int>(serial.fetch_add(1) & 0x7fffffff)))
        return false;
    const int fd = platform::createPrivateFile(tmp.getString());
    if (fd < 0) {
        log.logDataSb("tempFile", tmp);
        return false;
    }
    const bool written = platform::writeFile(fd, text.getString(), text.getSize());
    platform::closeFile(fd);
    if (written && platform::replaceFile(tmp.getString(), path)) return true;
    platform::deleteFile(tmp.getString());
    return false;
}

// A ClsXml reference released at the end of a block.
struct XmlRef {
    explicit XmlRef(ClsXml *x) : p(x) {}
    ~XmlRef() {
        if (p) p->decRefCount();
    }
    XmlRef(const XmlRef &) = delete;
    XmlRef &operator=(const XmlRef &) = delete;
    ClsXml *operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    ClsXml *p;
};

bool newJarDocument(XmlRef &doc) {
    return doc && doc->setTag("cookies");
}

void progressSavingCookie(const char *dir, const StringBuffer &domain, const _svCookie &cookie, ProgressMonitor *pm,
                          LogBase &log) {
    if (!pm) return;
    XmlRef x(ClsXml::createNewObject());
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

// Sets the element's attributes from the cookie, in the jar's attribute order.
bool writeCookieAttributes(ClsXml &el, const _svCookie &c) {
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
    return ok;
}

bool writeCookieValue(ClsXml &el, const _svCookie &c) {
    StringBuffer tag;
    if (!escapedTag(c.m_name, tag)) return false;
    for (int i = 0; i < el.get_NumChildren(); ++i) {
        XmlRef child(el.GetChild(i));
        if (child && child->tagEquals(tag.getString())) return child->setContent(c.m_value.getString());
    }
    return el.appendNewChild2(tag.getString(), c.m_value.getString());
}

// The first "cookie" element of the key; null when there is none.
ClsXml *findCookieElement(ClsXml &doc, const StringBuffer &key) {
    for (int i = 0; i < doc.get_NumChildren(); ++i) {
        ClsXml *el = doc.GetChild(i);
        if (el && el->tagEquals("cookie") && el->hasAttrWithValue("key", key.getString())) return el;
        if (el) el->decRefCount();
    }
    return nullptr;
}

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
    XmlRef inner(ok ? el.GetChild(0) : nullptr);
    StringBuffer name, value;
    value.setSecure(true);
    ok = ok && inner && name.setString(inner->getTag()) && inner->getContentSb(value);
    unescapeTag(name);
    ok = ok && c->setNameValue(name.getString(), value.getString()) && c->isSafeToKeep();
    if (!ok) {
        delete c;
        return nullptr;
    }
    return c;
}

// The jar document to update for a host: the stored one, else a new one.
bool openJarForSave(const char *dir, _svHashMap &memory, const StringBuffer &host, XmlRef &doc, StringBuffer &path,
                    LogBase &log) {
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
    if (writeJarFile(path.getString(), text, log)) return true;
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
    domain.chopAtFirstChar(':');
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
    if (m_expire.isEmpty()) return false;
    SarvikSysTime t;
    LogNull quiet;
    UnixTime64 expiry, now;
    // An unreadable date is no date (RFC 6265 §5.2.1): the cookie lasts.
    if (!parseRfc822Date(m_expire.getString(), t, quiet) || !t.toUnixTime(expiry)) return false;
    now.setToNow();
    return now.m_seconds > expiry.m_seconds;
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
        bool keep = c->loadCookieFromMimeField(value.getString(), version, log);
        if (keep && c->m_domain.isEmpty())
            keep = defaultDomain && *defaultDomain && c->setDomain(defaultDomain) && !c->m_domain.isEmpty();
        if (keep && !c->isSafeToKeep()) {
            log.logInfo("Cookie with a control character or an invalid name dropped.");
            keep = false;
        }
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
    ExtPtrArray taken; // borrowed
    for (int i = 0; i < m_cookies.getSize(); ++i) {
        const auto *c = static_cast<const _svCookie *>(m_cookies.elementAt(i));
        if (!c->matchesRequest(host, path, log) || (c->m_secure && !tls)) continue;
        bool seen = false;
        for (int j = 0; j < taken.getSize() && !seen; ++j)
            seen = static_cast<const _svCookie *>(taken.elementAt(j))->m_name.equalsSb(c->m_name);
        if (seen) continue;
        if (!taken.appendObject(const_cast<_svCookie *>(c))) return false;
        if (!out.isEmpty() && !out.append("; ")) return false;
        if (!out.appendSb(c->m_name) || !out.appendChar('=') || !out.appendSb(c->m_value)) return false;
    }
    return true;
}

// ---- CookieMgr ----

bool CookieMgr::getCookieFileName(const char *domain, StringBuffer &out) {
    out.clear();
    StringBuffer d(domain ? domain : "");
    normalizeCookieDomain(d);
    if (d.beginsWith(".")) d.removeChunk(0, 1);
    SarvikUrl::getBaseDomain(d.getString(), out);
    // The name must stay a plain file name inside the cookie directory.
    if (out.isEmpty() || out.containsAnyChar("/\\") || out.beginsWith(".")) {
        out.clear();
        return false;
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
    SarvikUrl::getBaseDomain(domain, base);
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
    XmlRef doc(ClsXml::createNewObject());
    if (!doc || !GetDomainCookiesXml(dir, memory, domain, *doc.p, log)) return nullptr;
    if (doc->get_NumChildren() == 0) {
        log.logError("Cookie XML is empty");
        return nullptr;
    }
    _svCookieJar *jar = new (std::nothrow) _svCookieJar();
    if (!jar) return nullptr;
    for (int i = 0; i < doc->get_NumChildren(); ++i) {
        XmlRef el(doc->GetChild(i));
        _svCookie *c = el ? cookieFromElement(*el.p, log) : nullptr;
        if (c && !jar->addCookie(c)) break;
    }
    if (jar->numCookies() > 0) return jar;
    delete jar;
    return nullptr;
}

bool CookieMgr::saveCookie(const char *dir, _svHashMap &memory, const char *requestHost, const _svCookie &cookie,
                           LogBase &log, ProgressMonitor *pm) {
    LogContextExitor ctx(log, "saveCookie");
    XmlRef doc(ClsXml::createNewObject());
    if (!newJarDocument(doc)) return false;
    StringBuffer host(requestHost ? requestHost : "");
    normalizeCookieDomain(host);
    progressSavingCookie(dir, host, cookie, pm, log);
    log.logDataStr("CookieDir", dir);
    log.logDataSb("Domain", host);
    const bool deleteMode = cookie.isExpired(log);
    if (deleteMode) {
        log.logInfo("Cookie is expired.  Not saving and will delete if already exists.");
        logDateLine("expiration", cookie.m_expire, log);
    }
    StringBuffer path, key;
    if (!openJarForSave(dir, memory, host, doc, path, log) || !cookie.getKey(key)) return false;
    XmlRef el(findCookieElement(*doc.p, key));
    if (deleteMode) {
        if (!el) return true;
        el->RemoveFromTree();
    } else {
        if (!el) el.p = doc->appendNewChild("cookie", "", log);
        if (!el || !(el->hasAttrWithValue("key", key.getString()) || el->addAttribute("key", key.getString())) ||
            !writeCookieAttributes(*el.p, cookie) || !writeCookieValue(*el.p, cookie))
            return false;
    }
    return storeJar(dir, memory, path, *doc.p, log);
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
    bool saved = false;
    for (int i = 0; i < cookies.getSize(); ++i) {
        const auto *c = static_cast<const _svCookie *>(cookies.elementAt(i));
        if (!domainAllowedForHost(*c, h, log)) continue;
        c->logCookie(log);
        if (CookieMgr::saveCookie(dir.getString(), control.m_cookieMemoryMap, host, *c, log, pm)) saved = true;
    }
    return saved;
}

} // namespace sarvik
