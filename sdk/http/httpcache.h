// The response cache of quick GETs (RFC 9111, simplified): one file per URL under the cache roots,
// named by the URL's MD5, holding an expiry, an entity tag and the response (its header text and
// body); the rules that decide whether a 200 is stored and how long it stays fresh; and the lookup
// that serves a fresh entry or turns the request into a conditional GET.
#pragma once

#include <cstdint>

#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"

namespace sarvik {

class HttpControl;
class HttpResult;
class LogBase;
class ProgressMonitor;
class _svOutput;

class CacheControl {
public:
    virtual ~CacheControl() = default;

    bool ignoreStaleExpires = false;      // an Expires more than 365 days past is ignored
    bool ignoreNoCacheDirectives = false; // store even when the response forbids it
    uint32_t defaultFreshMinutes = 10080; // freshness when the response gives none (7 days)
    uint32_t freshnessAlgorithm = 1;      // 1: derive freshness from Last-Modified
    int32_t lmFactorPercent = 25;         // that share of the document's age
};

class ClsCache : public ClsBase {
public:
    static constexpr uint32_t kMaxEntryHeader = 8000;

    static ClsCache *createNewObject();

    void AddRoot(const char *dir); // a '/' path
    void put_Level(int level);     // 0, 1 or 2 levels of numbered subdirectories
    void put_LockFiles(bool on);
    int numRoots();

    [[nodiscard]] bool getCacheFilePath(const char *resourceName, StringBuffer &out, LogBase &log);
    // The payload of the entry; false for a missing, unreadable or malformed entry (a miss).
    [[nodiscard]] bool fetchFromCache(const char *resourceName, DataBuffer &payload, LogBase &log);
    // expiry: unset (year 0) for none.
    [[nodiscard]] bool saveToCache(const char *resourceName, SarvikSysTime &expiry, const char *etag,
                                   const DataBuffer &payload, LogBase &log);
    [[nodiscard]] bool updateExpiration(const char *resourceName, SarvikSysTime &expiry, LogBase &log);
    bool isLastFetchExpired();
    bool getLastEtag(StringBuffer &out);

    // The process-wide table of cache files in use.
    [[nodiscard]] static bool lockCacheFile(const char *path, LogBase &log);
    static bool unlockCacheFile(const char *path, LogBase &log);

private:
    ClsCache();
    bool hasRoots(LogBase &log);

    bool m_lockFiles = true;
    ExtPtrArraySb m_roots;
    int m_level = 0;
    StringBuffer m_lastKey;
    double m_lastExpiration = 0;
    StringBuffer m_lastEtag;
};

// The entry header: expiry (OLE date, local time; 0 for none) and entity tag. False for anything
// that is not a whole, well-marked header.
[[nodiscard]] bool parseCacheEntryHeader(const DataBuffer &header, double *expiry, StringBuffer &etag);
[[nodiscard]] bool buildCacheEntryHeader(double expiry, const StringBuffer &etag, DataBuffer &out);

// A hit fills the cached header text and body; expired says the entry must be revalidated, with
// the entity tag and the date for If-Modified-Since (the stored Last-Modified, else Date).
bool checkHttpCache(const char *url, HttpControl &control, StringBuffer &headerText, DataBuffer &body, bool *expired,
                    StringBuffer &etag, StringBuffer &ifModifiedSince, LogBase &log);
void updateCache(HttpControl &control, HttpResult &result, const DataBuffer &body, const char *url, LogBase &log);
void computeCacheExpiry(HttpControl &control, HttpResult &result, SarvikSysTime &out, LogBase &log);

// The quick road's cache steps. A cached entry found for a GET:
struct CachedResponse {
    bool hit = false;
    bool expired = false;
    StringBuffer headerText;
    DataBuffer body;
    StringBuffer etag;
    StringBuffer ifModifiedSince;
};
// Looks the URL up when the client reads from the cache.
void lookUpQuickGet(const char *url, HttpControl &control, CachedResponse &cached, LogBase &log);
// The cached response as the result and the output (a fresh hit, or after a 304).
[[nodiscard]] bool serveCachedResponse(CachedResponse &cached, HttpResult &result, _svOutput &out, ProgressMonitor *pm,
                                       LogBase &log);
// The conditional fields of a revalidation, inserted before the head's final empty line.
[[nodiscard]] bool addConditionalFields(const CachedResponse &cached, StringBuffer &head, HttpResult &result);
// Whether the rules let the response be stored: received whole, a 200 or 204, caching on, and
// cookies it sets allowed to be cached.
bool quickResponseStorable(const HttpControl &control, HttpResult &result);
// Stores a response received whole, its body as it came, when the rules allow it.
void storeQuickResponse(HttpControl &control, HttpResult &result, const DataBuffer &body, const char *url,
                        LogBase &log);
// A 304 to a revalidation: the cached response is served and its entry gets a new expiry.
[[nodiscard]] bool answerFromRevalidatedEntry(HttpControl &control, CachedResponse &cached, const char *url,
                                              HttpResult &result, _svOutput &out, ProgressMonitor *pm, LogBase &log);

} // namespace sarvik
