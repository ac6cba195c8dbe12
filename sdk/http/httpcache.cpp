/*
 * Keeps HTTP responses on disk, judges their freshness and serves them again. A lookup runs from
 * checkHttpCache into ClsCache::fetchFromCache, which validates the entry and remembers its expiry
 * and tag; the payload is then split into header text and body. An expired entry still counts as a
 * hit: addConditionalFields makes the request conditional, and after a 304
 * answerFromRevalidatedEntry serves the stored body and renews the expiry. Storing runs from
 * storeQuickResponse through updateCache and computeCacheExpiry to saveToCache. isLastFetchExpired
 * and getLastEtag answer for the latest fetch on the same ClsCache, so they must follow it.
 */
#include "sdk/http/httpcache.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/os/clock.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datetext.h"
#include "sdk/core/files.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/paths.h"
#include "sdk/core/progress.h"
#include "sdk/crypto/md5.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"

namespace sarvik {

namespace {

constexpr const char *kNoRoots = "No cache roots have been set.  Need to call AddRoot at least once.";
constexpr uint16_t kEntryVersion = 1;
// With kLockWaitMs this bounds the wait for a busy file: 100 sleeps of 50 ms, about 5 seconds, and
// then the operation fails.
constexpr int kLockWaits = 100;
constexpr uint32_t kLockWaitMs = 50;
// Where an entry's expiry sits: after the header length, the version, the marker and two zero bytes.
constexpr uint32_t kExpiryOffset = 10;

// The cache files in use in this process.
struct LockTable {
    std::mutex mutex;
    // A path is present exactly while some holder has it locked; the mutex above guards the set
    // and is held only for the insert or erase, not for the file work.
    std::set<std::string> paths;
};

LockTable &lockTable() {
    // Built on first use, which the language makes thread-safe, and shared by every ClsCache in
    // the process.
    static LockTable table;
    return table;
}

// Holds a cache file's process-wide lock for one read or write.
class CacheFileLock {
public:
    // With locking disabled the path stays null and held() is true, so callers need no separate
    // case. The lock keeps the pointer into the caller's path buffer, so that StringBuffer must
    // outlive it and stay unchanged.
    CacheFileLock(bool enabled, const StringBuffer &path, LogBase &log)
        : m_path(enabled ? path.getString() : nullptr), m_log(log),
          m_held(!enabled || ClsCache::lockCacheFile(path.getString(), log)) {}
    ~CacheFileLock() {
        // A lock that timed out must not be released here: the path in the table then belongs to
        // another holder, and erasing it would let a third user in.
        if (m_path && m_held) ClsCache::unlockCacheFile(m_path, m_log);
    }
    CacheFileLock(const CacheFileLock &) = delete;
    CacheFileLock &operator=(const CacheFileLock &) = delete;
    bool held() const { return m_held; }

private:
    const char *m_path;
    LogBase &m_log;
    bool m_held;
};

// The clock side of the expiry test: an OLE date counts days, with the time of day as a fraction,
// so 0.25 is six hours.
double nowOleLocal() {
    SarvikSysTime now;
    now.setToCurrentLocal();
    return sysTimeToVariant(now);
}

// An unset time becomes 0, which isLastFetchExpired takes as "does not expire".
double toOle(SarvikSysTime &t) {
    return t.m_year == 0 ? 0.0 : sysTimeToVariant(t);
}

// A time that cannot be converted leaves out cleared rather than holding earlier fields.
void setFromUnixSeconds(int64_t seconds, SarvikSysTime &out) {
    UnixTime64 u;
    u.m_seconds = seconds;
    if (!u.toSysTime(out)) out.clear();
}

int64_t nowUnixSeconds() {
    UnixTime64 now;
    now.setToNow();
    return now.m_seconds;
}

// Leaves *unixSeconds untouched on failure. Parse errors go to a null log because servers do send
// values that are no dates, such as "Expires: 0", and the caller simply moves on to its next rule.
bool parseDate(const StringBuffer &text, int64_t *unixSeconds) {
    SarvikSysTime t;
    LogNull quiet;
    UnixTime64 u;
    if (text.isEmpty() || !parseRfc822Date(text.getString(), t, quiet) || !t.toUnixTime(u)) return false;
    *unixSeconds = u.m_seconds;
    return true;
}

// The directives of a Cache-Control value (RFC 9111 §5.2): comma-separated, names without case.
bool hasDirective(const StringBuffer &value, const char *wanted) {
    ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    if (!value.split(parts, ',', true, false)) return false;
    for (int i = 0; i < parts.getSize(); ++i) {
        StringBuffer *p = parts.sbAt(i);
        // Inner blanks go too, so "max-age = 0" still equals the wanted "max-age=0".
        p->removeCharOccurrences(' ');
        p->removeCharOccurrences('\t');
        if (p->equalsIgnoreCase(wanted)) return true;
        // A name wanted without '=' also matches its form with an argument: "private" matches
        // private="Set-Cookie". A wanted text that has '=' must match whole, so "max-age=0" does
        // not match "max-age=05".
        StringBuffer prefix(wanted);
        if (!std::strchr(wanted, '=') && prefix.appendChar('=') && p->beginsWithNoCase(prefix.getString())) return true;
    }
    return false;
}

// max-age from the comma list; 0 when absent or not a positive number.
int64_t maxAgeSeconds(const StringBuffer &value) {
    ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    if (!value.split(parts, ',', true, false)) return 0;
    for (int i = 0; i < parts.getSize(); ++i) {
        StringBuffer *p = parts.sbAt(i);
        p->trimWhitespace();
        if (!p->beginsWithNoCase("max-age=")) continue;
        // 8 is the length of "max-age=". The first max-age item decides; later ones are not looked
        // at.
        const char *digits = p->getString() + 8;
        // Digits only, and at most ten of them: 9999999999 fits easily in 64 bits, and adding the
        // current time to it cannot overflow.
        if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 10) return 0;
        return std::strtoll(digits, nullptr, 10);
    }
    return 0;
}

// Returns the log text of the first rule that forbids storing, or null when none does. The texts
// are literals, so the caller has nothing to free.
const char *forbiddingDirective(HttpResponseHeader &h) {
    StringBuffer cc, pragma, expires;
    h.getHeaderField("Cache-Control", cc);
    for (const char *d : {"no-store", "no-cache", "private", "max-age=0", "s-maxage=0"})
        if (hasDirective(cc, d)) return "Not updating cache because of cache-control directive";
    h.getHeaderField("Pragma", pragma);
    pragma.removeCharOccurrences(' ');
    if (pragma.equalsIgnoreCase("no-cache")) return "Not updating cache because of no-cache pragma";
    if (h.getHeaderField("Expires", expires) && expires.equals("0"))
        return "Not updating cache because of Expires=0 header";
    return nullptr;
}

// A body stored under a Content-Length must have that length: an entry cut short (by an older
// writer, or a disk that lost its end) is a miss, never a shorter response.
bool entryIsWhole(const StringBuffer &headerText, const DataBuffer &body, LogBase &log) {
    HttpResponseHeader cached;
    LogNull quiet;
    // An entry whose length cannot be checked passes: its header does not load, it has no
    // Content-Length, or it has a Transfer-Encoding. Otherwise the sizes must agree:
    // Content-Length 1000 with 600 stored bytes is rejected.
    if (!cached.loadCachedHeader(headerText.getString(), quiet) || !cached.hasContentLength() ||
        cached.hasField("Transfer-Encoding") || cached.getContentLength() == static_cast<int64_t>(body.getSize()))
        return true;
    log.logError("The cache entry is not whole.");
    log.logDataInt64("contentLength", cached.getContentLength());
    log.logDataInt64("bodySize", body.getSize());
    return false;
}

} // namespace

// ---- the entry header ----

bool buildCacheEntryHeader(double expiry, const StringBuffer &etag, DataBuffer &out) {
    out.clear();
    // An entity tag too long for the header is dropped rather than cut: revalidation then falls
    // back to the date.
    const uint32_t e = etag.getSize() + 21 <= ClsCache::kMaxEntryHeader ? etag.getSize() : 0;
    uint64_t bits = 0;
    std::memcpy(&bits, &expiry, sizeof bits);
    ByteWriter w(out);
    // The length counts itself: 4 length + 2 version + 2 marker + 2 zero + 8 expiry + 2 tag length
    // + 1 final zero = 21, plus the tag. A 10-byte tag gives 31, so the payload starts at byte 31
    // of the file. kExpiryOffset depends on this order.
    return w.addU32LE(21 + e) && w.addU16LE(kEntryVersion) && w.addU8(0x9A) && w.addU8(0xFE) && w.addU16LE(0) &&
           w.addU64LE(bits) && w.addU16LE(static_cast<uint16_t>(e)) && w.addBytes(etag.getString(), e) && w.addU8(0);
}

// Expects the header without its leading 4-byte length, so the first field read is the version.
// The outputs may already be changed when it returns false and count only on true.
bool parseCacheEntryHeader(const DataBuffer &header, double *expiry, StringBuffer &etag) {
    ByteReader r(header);
    uint16_t version = 0, zero = 0, etagLength = 0;
    uint8_t m1 = 0, m2 = 0, terminator = 1;
    uint64_t bits = 0;
    ByteReader tag;
    if (!r.getU16LE(version) || !r.getU8(m1) || !r.getU8(m2) || !r.getU16LE(zero) || !r.getU64LE(bits) ||
        !r.getU16LE(etagLength) || !r.getBytes(etagLength, tag) || !r.getU8(terminator))
        return false;
    // The two marker bytes are accepted in either order, though buildCacheEntryHeader writes only
    // 0x9A, 0xFE.
    const bool marked = (m1 == 0x9A && m2 == 0xFE) || (m1 == 0xFE && m2 == 0x9A);
    std::memcpy(expiry, &bits, sizeof bits);
    etag.clear();
    // A NaN expiry would compare false with every clock value and never expire, so only finite
    // values pass. The size check refuses a tag that was not taken over in full.
    return marked && std::isfinite(*expiry) && etag.appendN(tag.data(), tag.remaining()) &&
           etag.getSize() == etagLength;
}

// ---- ClsCache ----

ClsCache::ClsCache() {
    m_roots.setOwnsObjects(true);
}

ClsCache *ClsCache::createNewObject() {
    return new (std::nothrow) ClsCache();
}

void ClsCache::AddRoot(const char *dir) {
    CritSecExitor lock(this);
    StringBuffer *root = StringBuffer::createNewObject();
    if (!root) return;
    // The array owns the root once appendObject succeeds; until then it must be deleted here.
    if (!root->append(dir ? dir : "") || !m_roots.appendObject(root)) delete root;
}

void ClsCache::put_Level(int level) {
    CritSecExitor lock(this);
    // Clamped to 0..2: -1 becomes 0 and 5 becomes 2. The level is part of each path, so after a
    // change entries stored earlier are looked for in other directories.
    m_level = level < 0 ? 0 : level > 2 ? 2 : level;
}

void ClsCache::put_LockFiles(bool on) {
    CritSecExitor lock(this);
    m_lockFiles = on;
}

int ClsCache::numRoots() {
    CritSecExitor lock(this);
    return m_roots.getSize();
}

// Reads m_roots without locking; the methods that call it already hold the object's lock.
bool ClsCache::hasRoots(LogBase &log) {
    if (m_roots.getSize() > 0) return true;
    log.logError(kNoRoots);
    return false;
}

// Takes the object's lock again when called from the fetch, save and update methods, so that lock
// has to be re-entrant. resourceName must not be null.
bool ClsCache::getCacheFilePath(const char *resourceName, StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    out.clear();
    if (!hasRoots(log)) return false;
    uint8_t digest[16];
    _svMd5 md5;
    md5.digestBytes(resourceName, static_cast<uint32_t>(std::strlen(resourceName)), digest);
    // The first digest byte picks the root, the next ones the subdirectories in decimal, and all
    // 16 the file name. With 3 roots, level 2 and a digest starting 1f a0 03, 31 % 3 = 1 picks the
    // second root and the directories are "160/3/". Adding a root changes the modulus and so moves
    // many names to another root.
    const int index = digest[0] % m_roots.getSize();
    StringBuffer *root = m_roots.sbAt(index);
    if (!root) {
        log.logError("Failed to get root at index");
        log.logDataLong("index", index);
        return false;
    }
    bool ok = out.appendSb(*root) && (out.endsWith("/") || out.appendChar('/'));
    for (int level = 1; ok && level <= m_level; ++level)
        ok = out.appendInt(digest[level]) && out.appendChar('/');
    for (int i = 0; ok && i < 16; ++i)
        ok = out.appendHex(digest[i], false, 2);
    return ok && out.append(".dat");
}

bool ClsCache::fetchFromCache(const char *resourceName, DataBuffer &payload, LogBase &log) {
    CritSecExitor lock(this);
    payload.clear();
    if (!hasRoots(log)) return false;
    // The record of the previous fetch is dropped before the file is looked for, so a miss cannot
    // leave an older entry's tag or expiry to be read as this one's.
    m_lastEtag.clear();
    m_lastKey.clear();
    m_lastExpiration = 0;
    StringBuffer path;
    if (!getCacheFilePath(resourceName, path, log)) {
        log.logError("Failed to convert resource name to filename");
        return false;
    }
    bool unableToCheck = false;
    // An absent file is the ordinary miss, and it returns without an error in the log or a wait
    // for the file lock.
    if (!fileExistsX(path.getString(), &unableToCheck, nullptr)) return false;
    DataBuffer header;
    {
        // The inner scope frees the file as soon as it is read; parsing works on memory alone.
        CacheFileLock fileLock(m_lockFiles, path, getLog());
        if (!fileLock.held()) return false;
        if (!payload.loadFileWithHeader(path.getString(), header, kMaxEntryHeader, &log)) {
            log.logError("Failed to load cache file");
            payload.clear();
            return false;
        }
    }
    double expiry = 0;
    StringBuffer etag;
    if (!parseCacheEntryHeader(header, &expiry, etag)) {
        log.logDataSb("cacheFilePath", path);
        StringBuffer hex;
        if (hex.appendHexData(header.getData(), header.getSize(), false)) log.logDataSb("header", hex);
        log.logError("Not a valid cache file. (1)");
        payload.clear();
        return false;
    }
    m_lastExpiration = expiry;
    // The key is set last: a non-empty key is what tells isLastFetchExpired and getLastEtag that a
    // fetch succeeded.
    return m_lastEtag.setSb(etag) && m_lastKey.setString(resourceName);
}

bool ClsCache::saveToCache(const char *resourceName, SarvikSysTime &expiry, const char *etag, const DataBuffer &payload,
                           LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "saveToCache");
    StringBuffer path;
    if (!hasRoots(log)) return false;
    if (!getCacheFilePath(resourceName, path, log)) {
        log.logError("Failed to convert resource name to filename");
        return false;
    }
    StringBuffer dir(path.getString());
    // Cutting the path at its last '/' leaves the directory, which may not exist yet when numbered
    // subdirectories are in use.
    if (!dir.chopAtLastChar('/') || !ensureDir(dir.getString(), nullptr, log)) return false;
    DataBuffer header;
    if (!buildCacheEntryHeader(toOle(expiry), StringBuffer(etag ? etag : ""), header)) return false;
    CacheFileLock fileLock(m_lockFiles, path, log);
    // The entry appears whole or not at all, and only its owner reads it: it holds a response.
    const FilePiece pieces[2] = {{header.getData(), header.getSize()}, {payload.getData(), payload.getSize()}};
    // When the lock timed out, the && stops before the save and the existing entry stays as it
    // was.
    return fileLock.held() && saveFileWhole(path.getString(), pieces, 2, FileReaders::OwnerOnly, &log);
}

bool ClsCache::updateExpiration(const char *resourceName, SarvikSysTime &expiry, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer path;
    if (!hasRoots(log) || !getCacheFilePath(resourceName, path, log)) return false;
    // Held from the load to the save, so that another ClsCache in the process cannot store a new
    // entry in between and have it overwritten by the old bytes.
    CacheFileLock fileLock(m_lockFiles, path, log);
    if (!fileLock.held()) return false;
    // The entry is written again whole with its new expiry, never patched in place.
    DataBuffer entry, header;
    double oldExpiry = 0;
    StringBuffer etag;
    if (!entry.loadFile(path.getString(), &log)) {
        log.logError("Failed to open file");
        log.logDataSb("filename", path);
        return false;
    }
    ByteReader r(entry);
    uint32_t headerLength = 0;
    // The expiry ends at byte 18, so a header must be longer than that and lie inside the file.
    // This also keeps the unsigned subtractions below from wrapping.
    if (!r.getU32LE(headerLength) || headerLength <= kExpiryOffset + 8 || headerLength > entry.getSize() ||
        !header.append(entry.getData() + 4, headerLength - 4) || !parseCacheEntryHeader(header, &oldExpiry, etag)) {
        log.logError("Not a valid cache file. (1)");
        log.logDataSb("filename", path);
        return false;
    }
    const double ole = toOle(expiry);
    uint64_t bits = 0;
    std::memcpy(&bits, &ole, sizeof bits);
    DataBuffer bytes;
    ByteWriter w(bytes);
    if (!w.addU64LE(bits)) return false;
    // Bytes 0 to 9, the eight new expiry bytes, then everything from byte 18 on: the tag, stored
    // header text and body are carried over unchanged.
    const FilePiece pieces[3] = {{entry.getData(), kExpiryOffset},
                                 {bytes.getData(), 8},
                                 {entry.getData() + kExpiryOffset + 8, entry.getSize() - kExpiryOffset - 8}};
    if (!saveFileWhole(path.getString(), pieces, 3, FileReaders::OwnerOnly, &log)) {
        log.logError("Failed to update cache file.");
        log.logDataSb("filename", path);
        return false;
    }
    return true;
}

// False before a successful fetch and for an entry without expiry (0). An entry counts as expired
// from the very moment of its expiry on.
bool ClsCache::isLastFetchExpired() {
    CritSecExitor lock(this);
    return m_lastExpiration != 0 && !m_lastKey.isEmpty() && nowOleLocal() >= m_lastExpiration;
}

bool ClsCache::getLastEtag(StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    return !m_lastKey.isEmpty() && out.setSb(m_lastEtag);
}

// Locks by the path's text and does not nest: a thread that locks a path it already holds waits
// out the full time and fails. Each success needs one unlockCacheFile.
bool ClsCache::lockCacheFile(const char *path, LogBase &log) {
    LockTable &table = lockTable();
    for (int waits = 0;; ++waits) {
        {
            std::lock_guard<std::mutex> guard(table.mutex);
            if (table.paths.insert(path).second) return true;
        }
        if (waits >= kLockWaits) {
            log.logError("Cache file locked.");
            log.logDataStr("cacheFilePath", path);
            return false;
        }
        // Sleeps after the guard's scope has closed; with the mutex still held, the owner could
        // not unlock the file.
        platform::sleepMs(kLockWaitMs);
    }
}

bool ClsCache::unlockCacheFile(const char *path, LogBase &) {
    LockTable &table = lockTable();
    std::lock_guard<std::mutex> guard(table.mutex);
    table.paths.erase(path);
    return true;
}

// ---- the HTTP operations ----

bool checkHttpCache(const char *url, HttpControl &control, StringBuffer &headerText, DataBuffer &body, bool *expired,
                    StringBuffer &etag, StringBuffer &ifModifiedSince, LogBase &log) {
    LogContextExitor ctx(log, "checkHttpCache");
    headerText.clear();
    body.clear();
    etag.clear();
    ifModifiedSince.clear();
    *expired = false;
    ClsCache *cache = control.m_cache;
    DataBuffer payload;
    if (!cache || !cache->fetchFromCache(url, payload, log)) return false;
    ByteReader r(payload);
    uint32_t offset = 0;
    // The payload opens with the body's offset, counted from the payload's own start and including
    // these 4 bytes: 200 bytes of header text give 204. An offset equal to the payload size means
    // an empty body.
    if (!r.getU32LE(offset) || offset < 4 || offset > payload.getSize()) {
        log.logError("Bad offset in cache file");
        log.logDataLong("cacheEntryOffset", static_cast<int32_t>(offset));
        log.logDataLong("cacheEntrySize", static_cast<int32_t>(payload.getSize()));
        return false;
    }
    if (!headerText.appendN(payload.getData() + 4, offset - 4) ||
        !body.append(payload.getData() + offset, payload.getSize() - offset))
        return false;
    if (!entryIsWhole(headerText, body, log)) {
        headerText.clear();
        body.clear();
        return false;
    }
    // Must come after the fetch above, whose recorded expiry it tests. An expired entry still
    // returns true, so the caller has to look at *expired before serving it.
    if (cache->isLastFetchExpired()) {
        log.logInfo("cache entry expired.");
        *expired = true;
        (void)cache->getLastEtag(etag);
        // Revalidation names the date of the stored representation (RFC 9110 §13.1.3).
        HttpResponseHeader cached;
        if (cached.loadCachedHeader(headerText.getString(), log) &&
            !cached.getHeaderField("Last-Modified", ifModifiedSince))
            cached.getHeaderField("Date", ifModifiedSince);
        ifModifiedSince.trimWhitespace();
        log.logDataSb("expiredEtag", etag);
        log.logDataSb("expiredDateTime", ifModifiedSince);
    }
    log.logInfo("cache hit.");
    return true;
}

// The first rule that applies wins: a usable Expires, then max-age, then a share of the document's
// age, then the configured default. Expires therefore outranks max-age here.
void computeCacheExpiry(HttpControl &control, HttpResult &result, SarvikSysTime &out, LogBase &log) {
    const CacheControl &cc = control.m_cacheControl;
    HttpResponseHeader &h = result.responseHeader();
    const int64_t now = nowUnixSeconds();
    StringBuffer expires, cacheControl, lastModified;
    int64_t date = 0;
    h.getHeaderField("Expires", expires);
    expires.trimWhitespace();
    // A past Expires is normally kept, which stores the entry as already expired and makes the
    // next lookup revalidate it. With ignoreStaleExpires, one more than 365 days old is passed
    // over for the next rule.
    if (parseDate(expires, &date) && !(cc.ignoreStaleExpires && date < now - 365LL * 86400)) {
        setFromUnixSeconds(date, out);
        return;
    }
    h.getHeaderField("Cache-Control", cacheControl);
    // 0 stands for both "absent" and "max-age=0", and either way the next rule is tried.
    if (const int64_t maxAge = maxAgeSeconds(cacheControl)) {
        setFromUnixSeconds(now + maxAge, out);
        return;
    }
    h.getHeaderField("Last-Modified", lastModified);
    lastModified.trimWhitespace();
    if (cc.freshnessAlgorithm == 1 && parseDate(lastModified, &date) && date < now) {
        // A document last changed 100 days ago with a factor of 25 stays fresh for 25 days.
        // Multiplying before dividing keeps the integer division from losing the fraction.
        setFromUnixSeconds(now + (now - date) * cc.lmFactorPercent / 100, out);
        return;
    }
    const int64_t fallback = static_cast<int64_t>(static_cast<uint32_t>(cc.defaultFreshMinutes * 60u));
    // Ten minutes is the least default: 5 minutes gives 300 seconds and is raised to 600, while
    // 10080 minutes gives 604800 seconds, or 7 days.
    setFromUnixSeconds(now + (fallback > 600 ? fallback : 600), out);
    (void)log;
}

void updateCache(HttpControl &control, HttpResult &result, const DataBuffer &body, const char *url, LogBase &log) {
    if (!control.m_cacheStoreEnabled) return;
    LogContextExitor ctx(log, "updateCache");
    const int status = result.getStatusCode();
    if (status != 200) {
        // A 304 is the expected answer to a revalidation, so its code is not logged.
        if (status != 304) log.logDataLong("statusCode", status);
        log.logInfo("Not updating cache because status code != 200");
        return;
    }
    HttpResponseHeader &h = result.responseHeader();
    if (!control.m_cacheControl.ignoreNoCacheDirectives) {
        if (const char *why = forbiddingDirective(h)) {
            log.logInfo(why);
            return;
        }
    }
    log.logDataStr("UrlToCache", url);
    StringBuffer etag, expireText, headerText;
    h.getHeaderField("ETag", etag);
    etag.trimWhitespace();
    SarvikSysTime expiry;
    computeCacheExpiry(control, result, expiry, log);
    if (expiry.getRfc822String(expireText)) log.logDataSb("NewExpireTime", expireText);
    log.logDataSb("Etag", etag);
    DataBuffer payload;
    ByteWriter w(payload);
    // The && order matters: the empty line must be appended before the offset is written, as the
    // offset counts it. checkHttpCache relies on that to find the body.
    const bool built =
        h.getHeaderText(headerText, 65001, log) && headerText.append("\r\n") && w.addU32LE(4 + headerText.getSize()) &&
        w.addBytes(headerText.getString(), headerText.getSize()) && w.addBytes(body.getData(), body.getSize());
    ClsCache *cache = control.m_cache;
    if (built && cache && cache->saveToCache(url, expiry, etag.getString(), payload, log))
        log.logInfo("Cache updated.");
    else
        log.logError("Cache not updated.");
}

// ---- the quick road's steps ----

void lookUpQuickGet(const char *url, HttpControl &control, CachedResponse &cached, LogBase &log) {
    cached.hit = checkHttpCache(url, control, cached.headerText, cached.body, &cached.expired, cached.etag,
                                cached.ifModifiedSince, log);
}

bool serveCachedResponse(CachedResponse &cached, HttpResult &result, _svOutput &out, ProgressMonitor *pm,
                         LogBase &log) {
    result.m_fromCache = true;
    // Loads the stored header into the result's own response header, so anything needed from the
    // server's reply must be read before this call.
    if (!result.responseHeader().loadCachedHeader(cached.headerText.getString(), log)) return false;
    result.m_receivedWhole = out.writeDataPM(cached.body.getData(), cached.body.getSize(), pm, log);
    if (result.m_receivedWhole) return true;
    log.logError("Failed to write cached response body to output.");
    return false;
}

bool addConditionalFields(const CachedResponse &cached, StringBuffer &head, HttpResult &result) {
    if (!cached.hit || !cached.expired) return true;
    // Expects a head that ends with its empty line. The last CRLF is taken off, one condition is
    // added (the entity tag is preferred to the date) and the CRLF is put back below. With neither
    // at hand the request goes out unconditional.
    head.shorten(2);
    bool ok = true;
    if (!cached.etag.isEmpty())
        ok = head.append3("If-None-Match: ", cached.etag.getString(), "\r\n");
    else if (!cached.ifModifiedSince.isEmpty())
        ok = head.append3("If-Modified-Since: ", cached.ifModifiedSince.getString(), "\r\n");
    // The result records the head without its final empty line. After a false return the head may
    // lack that ending and must not be sent.
    return ok && result.setRequestHeaderText(head) && head.append("\r\n");
}

bool quickResponseStorable(const HttpControl &control, HttpResult &result) {
    const int status = result.getStatusCode();
    // An entry would fail again at every look-up until it expires: only a whole body is kept.
    if (!control.m_cacheStoreEnabled || !result.m_receivedWhole || (status != 200 && status != 204)) return false;
    // Set-Cookie holds back storing only when the client itself saves cookies to a directory;
    // m_allowCookieResponseCaching lifts even that.
    const bool cookiesSaved =
        !control.m_cookieDir.isEmpty() && control.m_saveCookies && result.responseHeader().hasField("Set-Cookie");
    return !cookiesSaved || control.m_allowCookieResponseCaching;
}

void storeQuickResponse(HttpControl &control, HttpResult &result, const DataBuffer &body, const char *url,
                        LogBase &log) {
    if (quickResponseStorable(control, result)) updateCache(control, result, body, url, log);
}

bool answerFromRevalidatedEntry(HttpControl &control, CachedResponse &cached, const char *url, HttpResult &result,
                                _svOutput &out, ProgressMonitor *pm, LogBase &log) {
    LogContextExitor ctx(log, "bodyFromCache");
    log.logInfo("Updating cache entry with new expiration.");
    SarvikSysTime expiry;
    // Computed first because it reads the 304's header fields, which serveCachedResponse replaces
    // with the stored ones.
    computeCacheExpiry(control, result, expiry, log);
    // The output is reset before the cached body is written, so that nothing from the 304 reply
    // stays in front of it.
    if (!out.resetOutput(log) || !serveCachedResponse(cached, result, out, pm, log)) return false;
    StringBuffer text;
    if (expiry.getRfc822String(text)) log.logDataSb("newExpiration", text);
    // A failure here is ignored since the response has already been delivered; the entry keeps its
    // old expiry and is revalidated again next time.
    if (control.m_cache) (void)control.m_cache->updateExpiration(url, expiry, log);
    return true;
}

} // namespace sarvik
