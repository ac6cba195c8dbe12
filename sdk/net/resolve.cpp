/*
 * Turns host names into addresses, either as a getaddrinfo list for IPv4 and IPv6
 * (HostnameResolveIpv6) or as one IPv4 address with its text (dnsLookup, through domainLookup_ipv4
 * and HostnameResolve). The system look-up blocks, so it can run on a detached thread while the
 * caller polls a busy flag and watches for an abort or the time limit. The resolver object is
 * reference counted because an abandoned thread may outlive the call that started it. IPv4 results
 * go into a cache of two generations behind one lock, which is asked before a thread is started.
 */
#include "sdk/net/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "platform/net/sockets.h"
#include "platform/os/clock.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// The resolvers' own clean-up of the host: URL prefixes go, then everything from the first '/'
// and the first ':'.
bool stripForResolver(const char *host, StringBuffer &out) {
    if (!out.setString(host ? host : "")) return false;
    out.replaceFirstOccurrence("http://", "", false);
    out.replaceFirstOccurrence("https://", "", false);
    out.chopAtFirstChar('/');
    out.chopAtFirstChar(':');
    out.trimWhitespace();
    return true;
}

// Time passed since start on the tick counter; a counter that went backwards counts as none.
uint32_t elapsedSince(uint32_t start) {
    const uint32_t now = platform::getTickCount();
    return now < start ? 0 : now - start;
}

// Polls a worker's busy flag: 2 ms sleeps for the first 200 polls and 10 ms after, an abort check
// every checkEvery polls (0: every poll). 1 when the worker finished, 0 on abort, -1 on time-out.
template <class Busy>
int pollWorker(Busy busy, uint32_t start, uint32_t maxTimeMs, uint32_t checkEvery, ProgressMonitor *pm, LogBase &log) {
    // The short sleeps cover about the first 400 ms, so quick answers are picked up quickly. With
    // checkEvery 50 the abort check comes about every 100 ms at first and every 500 ms later. A
    // maxTimeMs of 0 sets no limit.
    for (uint32_t polls = 1; busy(); ++polls) {
        platform::sleepMs(polls <= 200 ? 2 : 10);
        if (checkEvery == 0 || polls % checkEvery == 0) {
            if (pm && pm->abortCheck(log)) return 0;
        }
        if (maxTimeMs && elapsedSince(start) > maxTimeMs) return -1;
    }
    return 1;
}

// The thread's reference is taken here, before it starts, because the caller may give up and drop
// its own before the thread gets to run. The run function must release it; when no thread could be
// started it is given back here.
bool startWorker(RefCountedObject *obj, void (*run)(RefCountedObject *)) {
    obj->incRefCount();
    try {
        std::thread(run, obj).detach();
        return true;
    } catch (const std::system_error &) {
        obj->decRefCount();
        return false;
    }
}

// Without a heartbeat nobody needs to be asked during the wait, so the look-up may block the
// calling thread. maxTimeMs governs the worker path only.
bool useWorker(ProgressMonitor *pm, LogBase &log) {
    return (pm && pm->getHeartbeatMs() != 0) || log.hasUncommonOption("ForceDnsBgThread");
}

bool copyIpText(const char *from, StringBuffer &ipText, LogBase &log) {
    if (ipText.setString(from)) return true;
    log.logError("Failed to copy the IP address.");
    return false;
}

} // namespace

// ---- getaddrinfo ----

bool getAddressInfo(const char *host, int port, const addrinfo *hints, LogBase &log, addrinfo **result) {
    // On success the caller owns the list and frees it with sockFreeAddrInfo. The argument checks
    // return before *result is written, so callers start with a null pointer of their own.
    LogContextExitor ctx(log, "getAddressInfo");
    XString x;
    x.setFromUtf8(host ? host : "");
    if (!checkStartupWSA()) return false;
    if (!hints) {
        log.logError("No hints for getaddrinfo.");
        return false;
    }
    if (!result) {
        log.logError("No results object for getaddrinfo.");
        return false;
    }
    StringBuffer service;
    if (!service.appendInt(port)) {
        log.logError("Failed to format the port.");
        return false;
    }
    *result = nullptr;
    int rc = platform::sockGetAddrInfo(x.getAnsi(), service.getString(), hints, result);
    // The second try sends the UTF-8 bytes of the name. Plain ASCII reads the same in both
    // encodings, so repeating it would only ask the same question again.
    if (rc != 0 && !x.getUtf8Sb().is7bit(0))
        rc = platform::sockGetAddrInfo(x.getUtf8(), service.getString(), hints, result);
    if (rc == 0) return true;
    log.logError("Failed to get host address info. (3)");
    logLastSocketError(log);
    log.logData("hostOrIpAddr", host ? host : "");
    log.logDataLong("port", port);
    if (platform::wsaGetLastError() == platform::WSANO_RECOVERY)
        log.logInfo("The resolver gave up on this name: check the name servers this machine uses.");
    log.logInfo("Versions of Windows earlier than Windows XP are limited to handling IPv4 only");
    log.logInfo("On Windows Server 2003 and Windows XP, IPv6 addresses are returned only if IPv6 is installed on the "
                "local computer.");
    return false;
}

// ---- HostnameResolveIpv6 ----

HostnameResolveIpv6 *HostnameResolveIpv6::createNewObject() {
    // The reference taken here belongs to the caller, who ends with decRefCount; null means out of
    // memory.
    HostnameResolveIpv6 *obj = new (std::nothrow) HostnameResolveIpv6();
    if (obj) obj->incRefCount();
    return obj;
}

HostnameResolveIpv6::~HostnameResolveIpv6() {
    // An abandoned resolution still frees what its worker produced.
    platform::sockFreeAddrInfo(m_resultList);
}

// Ownership moves to the caller, and the member is cleared so that the destructor does not free
// the list a second time. Call it only after a successful resolution: after an abort or time-out
// the worker may still be writing the member.
addrinfo *HostnameResolveIpv6::takeResultList() {
    addrinfo *list = m_resultList;
    m_resultList = nullptr;
    return list;
}

void HostnameResolveIpv6::runWorker() {
    addrinfo hints{};
    hints.ai_flags = m_hintFlags;
    hints.ai_family = m_hintFamily;
    hints.ai_socktype = m_hintSocketType;
    hints.ai_protocol = m_hintProtocol;
    // The caller may have given up and its log may be gone, so the worker writes to a log of its
    // own.
    LogNull quiet;
    m_resultOk = getAddressInfo(m_hostName.getString(), m_port, &hints, quiet, &m_resultList);
    // This store comes last. Its release order, paired with the acquire load in the polling loop,
    // makes the result members visible to the caller once it sees false.
    m_busy.store(false, std::memory_order_release);
}

bool HostnameResolveIpv6::resolveHostname6(const char *host, int port, uint32_t maxTimeMs, LogBase &log,
                                           ProgressMonitor *pm, int hintFamily, int hintFlags, int hintSocketType,
                                           int hintProtocol, bool *aborted, bool *timedOut) {
    LogContextExitor ctx(log, "resolveHostname6");
    if (log.isVerbose()) log.logDataUint("maxTimeMs", maxTimeMs);
    *aborted = *timedOut = false;
    // The inputs go into members because the worker may still read them after this call has
    // returned and the caller's host text is gone.
    stripForResolver(host, m_hostName);
    m_port = port;
    m_hintFamily = hintFamily;
    m_hintFlags = hintFlags;
    m_hintSocketType = hintSocketType;
    m_hintProtocol = hintProtocol;
    if (m_hostName.isEmpty()) {
        log.logError("Invalid hostname for resolving hostname to IP address.");
        log.logData("hostname", host ? host : "");
        return false;
    }
    if (pm) pm->progressInfo("HostnameResolve", m_hostName.getString());

    if (!useWorker(pm, log)) {
        addrinfo hints{};
        hints.ai_flags = hintFlags;
        hints.ai_family = hintFamily;
        hints.ai_socktype = hintSocketType;
        hints.ai_protocol = hintProtocol;
        m_resultOk = getAddressInfo(m_hostName.getString(), port, &hints, log, &m_resultList);
        return m_resultOk;
    }

    // Set before the thread starts; otherwise a fast worker could clear the flag first and this
    // store would leave the caller polling for a result already delivered.
    m_busy.store(true, std::memory_order_release);
    const uint32_t start = platform::getTickCount();
    if (!startWorker(this, [](RefCountedObject *o) {
            auto *self = static_cast<HostnameResolveIpv6 *>(o);
            self->runWorker();
            // This may drop the last reference and delete the object, so nothing may use self
            // after it.
            self->decRefCount();
        })) {
        m_busy.store(false);
        log.logError("Failed to start background thread for resolving domain name.");
        return false;
    }
    if (log.isVerbose()) log.logInfo("Resolving domain name (IPV4/IPV6)...");
    const uint32_t checkEvery = pm ? pm->getHeartbeatMs() : 0;
    const int r =
        pollWorker([this] { return m_busy.load(std::memory_order_acquire); }, start, maxTimeMs, checkEvery, pm, log);
    // On an abort or time-out the worker is still running with its own reference. The result
    // members are its to write, and this object must not be used for another look-up.
    if (r == 0) {
        *aborted = true;
        log.logError("DNS lookup aborted by application callback");
        return false;
    }
    if (r < 0) {
        log.logError("Timeout in resolving domain name.");
        *timedOut = true;
        return false;
    }
    return m_resultOk;
}

// ---- gethostbyname ----

namespace {

// The system's IPv4 look-up of one name (getaddrinfo for AF_INET, which is thread-safe).
bool hostByName(const char *name, SvHostEntry &entry) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo *list = nullptr;
    if (platform::sockGetAddrInfo(name, nullptr, &hints, &list) != 0) return false;
    entry.address = 0;
    // getaddrinfo puts the canonical name in the first entry only; without one the name asked for
    // stands in. It is copied here because the list is freed below.
    const bool named = entry.officialName.setString(list && list->ai_canonname ? list->ai_canonname : name);
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            // The first IPv4 entry wins, and its address is kept in network byte order.
            entry.address = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    platform::sockFreeAddrInfo(list);
    return named;
}

bool hostByNameLogged(const char *name, SvHostEntry &entry, LogBase &log) {
    if (hostByName(name, entry)) return true;
    logLastSocketError(log);
    log.logData("gethostbyname_arg", name);
    return false;
}

} // namespace

bool cleanHostnameForRetry(const char *host, StringBuffer &out) {
    if (!out.setString(host ? host : "")) return false;
    out.trimWhitespace();
    for (const char c : {' ', '\t', '\r', '\n', '\'', '"', '<', '>', ':', '/', '@', '?'})
        out.removeCharOccurrences(c);
    return true;
}

bool sv_gethostbyname(const char *name, SvHostEntry &entry, LogBase &log) {
    LogContextExitor ctx(log, "sv_gethostbyname");
    if (!checkStartupWSA() || !name) return false;
    if (hostByNameLogged(name, entry, log)) return true;
    StringBuffer cleaned;
    if (!cleanHostnameForRetry(name, cleaned) || cleaned.isEmpty()) return false;
    cleaned.toLowerCase();
    // Only a name that lost characters is tried again. Lower case alone makes no difference to
    // DNS, so an unchanged length means the same question.
    if (cleaned.getSize() < std::strlen(name) && hostByNameLogged(cleaned.getString(), entry, log)) return true;
    if (cleaned.countCharOccurrences('.') != 1 || !cleaned.prepend("www.")) return false;
    return hostByNameLogged(cleaned.getString(), entry, log);
}

// ---- HostnameResolve ----

HostnameResolve *HostnameResolve::createNewObject() {
    HostnameResolve *obj = new (std::nothrow) HostnameResolve();
    if (obj) obj->incRefCount();
    return obj;
}

void HostnameResolve::runWorker() {
    SvHostEntry entry;
    if (hostByName(m_hostName.getString(), entry)) {
        m_resultAddress = entry.address;
        // No text is no result: the caller then reports the name as unresolved.
        if (!ipv4ToText(reinterpret_cast<const uint8_t *>(&m_resultAddress), m_resultText)) m_resultText.clear();
    }
    m_busy.store(false, std::memory_order_release);
}

// Unlike resolveHostname6, this always uses a worker once the cache has no answer. On failure
// ipText is empty, and the two flags tell an abort or a time-out from a name that did not resolve.
bool HostnameResolve::resolve(const char *host, uint32_t maxTimeMs, LogBase &log, ProgressMonitor *pm,
                              StringBuffer &ipText, uint32_t *address, bool *aborted, bool *timedOut) {
    *aborted = *timedOut = false;
    ipText.clear();
    *address = 0;
    if (!stripForResolver(host, m_hostName) || m_hostName.isEmpty()) {
        log.logError("Invalid hostname for resolving hostname to IP address.");
        log.logData("hostname", host ? host : "");
        return false;
    }
    if (pm) pm->progressInfo("HostnameResolve", m_hostName.getString());
    log.logDataSb("dnsCacheLookup", m_hostName);
    StringBuffer known;
    uint8_t bytes[4];
    if (lookupNumericOrCached(m_hostName.getString(), known) && parseIpv4Text(known.getString(), bytes)) {
        std::memcpy(address, bytes, 4);
        if (!copyIpText(known.getString(), ipText, log)) return false;
        if (pm) pm->progressInfo("ResolvedToIp", known.getString());
        log.logDataSb("dnsCacheHit", known);
        return true;
    }

    m_busy.store(true, std::memory_order_release);
    const uint32_t start = platform::getTickCount();
    if (!startWorker(this, [](RefCountedObject *o) {
            auto *self = static_cast<HostnameResolve *>(o);
            self->runWorker();
            self->decRefCount();
        })) {
        m_busy.store(false);
        log.logError("Failed to start background thread for resolving IPV4 domain name.");
        return false;
    }
    log.logInfo("Resolving domain name (IPV4)");
    // The abort check follows the heartbeat in milliseconds slept, as the worker is polled.
    uint32_t slept = 0;
    const uint32_t heartbeat = pm ? pm->getHeartbeatMs() : 0;
    for (uint32_t polls = 1; m_busy.load(std::memory_order_acquire); ++polls) {
        const uint32_t ms = polls <= 200 ? 2 : 10;
        platform::sleepMs(ms);
        slept += ms;
        // With a heartbeat of 100 the callback is asked after 50 sleeps of 2 ms, and later after
        // 10 sleeps of 10 ms. A heartbeat of 0 asks after each sleep.
        if (pm && slept >= heartbeat) {
            slept = 0;
            if (pm->abortCheck(log)) {
                *aborted = true;
                log.logError("DNS lookup aborted by application callback");
                return false;
            }
        }
        if (maxTimeMs && elapsedSince(start) > maxTimeMs) {
            *timedOut = true;
            return false;
        }
    }
    if (!copyIpText(m_resultText.getString(), ipText, log)) return false;
    *address = m_resultAddress;
    if (!ipText.isEmpty()) {
        // Only successful look-ups are stored, under the stripped name that the look-up above
        // uses, so "example.com:80" and "example.com" share a record.
        dnsCacheInsert(m_hostName.getString(), ipText.getString());
        if (pm) pm->progressInfo("ResolvedToIp", ipText.getString());
    }
    log.logDataSb("resolvedToIp", ipText);
    return !ipText.isEmpty();
}

// ---- IPv4 look-up with retries ----

namespace {

// Charges the time used against the limit; false (time-out) when it is used up.
bool chargeTime(uint32_t start, uint32_t *maxTimeMs, bool *timedOut, LogBase &log) {
    // Zero stands for no limit, so the subtraction must never get there. With 5000 ms left and
    // 1200 used, 3800 remain; with 5000 used it is a time-out, not a remainder of 0 that would let
    // the next attempt wait for ever.
    if (*maxTimeMs == 0) return true;
    const uint32_t now = platform::getTickCount();
    if (now < start) return true;
    if (now - start >= *maxTimeMs) {
        *timedOut = true;
        log.logError("DNS timed out.");
        return false;
    }
    *maxTimeMs -= now - start;
    return true;
}

bool resolveAttempt(const char *context, const char *host, uint32_t maxTimeMs, LogBase &log, ProgressMonitor *pm,
                    StringBuffer &ipText, uint32_t *address, bool *aborted, bool *timedOut, bool *oom) {
    LogContextExitor ctx(log, context);
    HostnameResolve *r = HostnameResolve::createNewObject();
    if (!r) {
        *oom = true;
        return false;
    }
    const bool ok = r->resolve(host, maxTimeMs, log, pm, ipText, address, aborted, timedOut);
    // Only this function's reference goes; a worker still running after a time-out keeps the
    // object alive until it is done.
    r->decRefCount();
    return ok && !ipText.isEmpty();
}

} // namespace

bool domainLookup_ipv4(const char *host, uint32_t maxTimeMs, LogBase &log, ProgressMonitor *pm, StringBuffer &ipText,
                       uint32_t *address, bool *aborted, bool *timedOut) {
    LogContextExitor ctx(log, "domainLookupIpv4_win32");
    *aborted = *timedOut = false;
    ipText.clear();
    if (!checkStartupWSA()) return false;
    bool oom = false;
    uint32_t start = platform::getTickCount();
    if (resolveAttempt("resolveHostname1", host, maxTimeMs, log, pm, ipText, address, aborted, timedOut, &oom))
        return true;
    if (*aborted || *timedOut || oom) {
        if (oom) log.logError("Memory allocation error");
        return false;
    }
    if (!chargeTime(start, &maxTimeMs, timedOut, log)) return false;

    StringBuffer cleaned;
    if (!cleanHostnameForRetry(host, cleaned) || cleaned.isEmpty()) return false;
    cleaned.toLowerCase();
    // A null host does not get as far as strlen, since it cleans to empty text and has returned
    // above. "<example.com>" shrinks from 13 characters to 11 and is tried again.
    if (cleaned.getSize() < std::strlen(host)) {
        start = platform::getTickCount();
        if (resolveAttempt("resolveHostname2", cleaned.getString(), maxTimeMs, log, pm, ipText, address, aborted,
                           timedOut, &oom))
            return true;
        if (*aborted || *timedOut || oom) {
            if (oom) log.logError("Memory allocation error");
            return false;
        }
        if (!chargeTime(start, &maxTimeMs, timedOut, log)) return false;
    }
    if (cleaned.countCharOccurrences('.') != 1 || !cleaned.prepend("www.")) return false;
    if (resolveAttempt("resolveHostname3", cleaned.getString(), maxTimeMs, log, pm, ipText, address, aborted, timedOut,
                       &oom))
        return true;
    if (oom) log.logError("Memory allocation error");
    return false;
}

bool dnsLookup(const StringBuffer &host, uint32_t maxTimeMs, SocketParams &sp, LogBase &log, StringBuffer &ipText) {
    LogContextExitor ctx(log, "dnsLookup");
    if (log.isVerbose()) log.logDataSb("domain", host);
    // Cleared first, so that the abort and time-out flags in sp afterwards belong to this look-up.
    sp.clearResults();
    StringBuffer name;
    if (!name.setSb(host)) {
        log.logError("Failed to copy the domain name.");
        return false;
    }
    name.trimWhitespace();
    if (name.isEmpty()) {
        log.logError("DNS lookup failed; domain name is empty");
        return false;
    }
    // Numeric addresses and "localhost" are answered without a resolver, a thread or the cache.
    if (isNumericIpv4(name.getString())) return copyIpText(name.getString(), ipText, log);
    if (name.equalsIgnoreCase("localhost")) return copyIpText("127.0.0.1", ipText, log);
    if (!checkStartupWSA()) return false;
    uint32_t address = 0;
    if (domainLookup_ipv4(name.getString(), maxTimeMs, log, sp.getProgressMonitor(), ipText, &address, &sp.m_aborted,
                          &sp.m_timedOut))
        return true;
    log.logError("DNS lookup failed.");
    log.logDataSb("domain", name);
    return false;
}

// ---- the DNS cache ----

namespace {

class DnsCacheRecord : public NonRefCountedObj {
public:
    StringBuffer ipText;
    uint32_t createdTick = 0;
};

constexpr uint32_t kCacheBuckets = 1000;
// A full generation is replaced as a whole instead of evicting single records, so the two together
// hold at most about 1600.
constexpr int32_t kGenerationSize = 800;

// Inserts go to the current generation and look-ups search both, so a record survives one rotation
// and is dropped by the second. The lock guards the maps, the count and the lifetime; enabled is
// atomic because it is read before the lock is taken.
struct DnsCache {
    SarvikCritSec lock;
    _svHashMap *current = nullptr;
    _svHashMap *previous = nullptr;
    int32_t count = 0;
    std::atomic<bool> enabled{false};
    uint32_t lifetimeMs = 0;

    // Starts a new current generation; the old one becomes the previous.
    void rotate() {
        delete previous;
        previous = current;
        // If the new map cannot be made, current is null; the insert then stores nothing and
        // look-ups skip it.
        current = _svHashMap::createNewObject(kCacheBuckets);
        count = 0;
    }
};

DnsCache &cache() {
    static DnsCache c;
    return c;
}

// A lifetime of 0 keeps records until they are rotated out. With 60000 a record is good at an age
// of 60000 ms and expired at 60001. A tick counter that went backwards makes the age unknown, so
// the record counts as expired.
bool expired(const DnsCacheRecord &r, uint32_t lifetimeMs) {
    if (lifetimeMs == 0) return false;
    const uint32_t now = platform::getTickCount();
    return now < r.createdTick || now - r.createdTick > lifetimeMs;
}

} // namespace

// Switching off leaves the records in place, and they can be found again after switching on. A new
// lifetime applies to old records too, since their age is judged at look-up.
void setDnsCacheEnabled(bool on, uint32_t lifetimeMs) {
    DnsCache &c = cache();
    CritSecExitor lock(c.lock);
    c.enabled = on;
    c.lifetimeMs = lifetimeMs;
}

void dnsCacheInsert(const char *host, const char *ipText) {
    DnsCache &c = cache();
    if (!c.enabled) return;
    CritSecExitor lock(c.lock);
    const bool emptyHost = !host || !*host;
    // The insert after the 800th starts a new generation. An empty host also rotates but stores
    // nothing, so two such calls in a row drop what was cached before them.
    if (!c.current || emptyHost || c.count >= kGenerationSize) c.rotate();
    if (emptyHost || !ipText || !c.current) return;
    DnsCacheRecord *rec = new (std::nothrow) DnsCacheRecord();
    if (!rec || !rec->ipText.setString(ipText)) {
        delete rec;
        return;
    }
    rec->createdTick = platform::getTickCount();
    // Only a successful insert counts, as the count decides when to rotate.
    if (c.current->hashInsert(host, rec)) ++c.count;
}

bool dnsCacheLookup(const char *host, StringBuffer &ipText) {
    ipText.clear();
    DnsCache &c = cache();
    if (!c.enabled || !host) return false;
    CritSecExitor lock(c.lock);
    // The current generation comes first, so a fresh record hides an older one for the same host.
    // An expired hit ends the search, because a record in the previous generation would be older
    // still.
    for (_svHashMap *gen : {c.current, c.previous}) {
        if (!gen) continue;
        auto *rec = static_cast<DnsCacheRecord *>(gen->hashLookup(host));
        if (!rec) continue;
        if (expired(*rec, c.lifetimeMs)) {
            gen->hashDelete(host);
            // The count covers the current generation only, so deleting from the previous one
            // leaves it alone.
            if (gen == c.current && c.count > 0) --c.count;
            return false;
        }
        // A copy that failed counts as a miss: the name is then resolved afresh.
        return ipText.setSb(rec->ipText);
    }
    return false;
}

// Numeric text is its own answer, also while the cache is switched off.
bool lookupNumericOrCached(const char *host, StringBuffer &ipText) {
    if (isNumericIpv4(host)) return ipText.setString(host);
    return dnsCacheLookup(host, ipText);
}

} // namespace sarvik
