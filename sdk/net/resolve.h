// Host-name resolution under the call's time limit and abort checks. The system resolver may run
// on a detached worker thread while the caller polls it; a caller that gives up returns at once and
// the worker releases the resolver (and any late result) when its call returns. A process-wide DNS
// cache exists but is switched off, so every name is resolved afresh.
#pragma once

#include <atomic>
#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

struct addrinfo;

namespace sarvik {

class LogBase;
class ProgressMonitor;
class SocketParams;

// One getaddrinfo resolution.
class HostnameResolveIpv6 : public RefCountedObject {
public:
    static HostnameResolveIpv6 *createNewObject();
    ~HostnameResolveIpv6() override;

    [[nodiscard]] bool resolveHostname6(const char *host, int port, uint32_t maxTimeMs, LogBase &log,
                                        ProgressMonitor *pm, int hintFamily, int hintFlags, int hintSocketType,
                                        int hintProtocol, bool *aborted, bool *timedOut);
    // The result list, which the caller then releases with platform::sockFreeAddrInfo.
    addrinfo *takeResultList();

private:
    HostnameResolveIpv6() = default;
    void runWorker();

    std::atomic<bool> m_busy{false};
    StringBuffer m_hostName;
    int m_port = 0;
    bool m_resultOk = false;
    int m_hintFlags = 0, m_hintFamily = 0, m_hintSocketType = 0, m_hintProtocol = 0;
    addrinfo *m_resultList = nullptr;
};

// One IPv4 resolution.
class HostnameResolve : public RefCountedObject {
public:
    static HostnameResolve *createNewObject();

    [[nodiscard]] bool resolve(const char *host, uint32_t maxTimeMs, LogBase &log, ProgressMonitor *pm,
                               StringBuffer &ipText, uint32_t *address, bool *aborted, bool *timedOut);

private:
    HostnameResolve() = default;
    void runWorker();

    std::atomic<bool> m_busy{false};
    StringBuffer m_hostName;
    StringBuffer m_resultText;
    uint32_t m_resultAddress = 0; // network byte order
};

// getaddrinfo with the port in decimal; retried with the UTF-8 bytes when the ANSI form fails.
[[nodiscard]] bool getAddressInfo(const char *host, int port, const addrinfo *hints, LogBase &log, addrinfo **result);

// An IPv4 address of the name; the official name too when asked. Retries a cleaned name and
// "www." before a two-label name.
struct SvHostEntry {
    uint32_t address = 0; // network byte order
    StringBuffer officialName;
};
[[nodiscard]] bool sv_gethostbyname(const char *name, SvHostEntry &entry, LogBase &log);

// A name to a dotted IPv4 address, with the cleaned-name and "www." retries.
[[nodiscard]] bool domainLookup_ipv4(const char *host, uint32_t maxTimeMs, LogBase &log, ProgressMonitor *pm,
                                     StringBuffer &ipText, uint32_t *address, bool *aborted, bool *timedOut);
// A host name or address to a dotted IPv4 address (the SOCKS connects use it).
[[nodiscard]] bool dnsLookup(const StringBuffer &host, uint32_t maxTimeMs, SocketParams &sp, LogBase &log,
                             StringBuffer &ipText);

// The cleaning of the retries: spaces, tabs, line ends, quotes, < > : / @ ? removed, lower case.
[[nodiscard]] bool cleanHostnameForRetry(const char *host, StringBuffer &out);

// The DNS cache, off unless switched on.
void setDnsCacheEnabled(bool on, uint32_t lifetimeMs);
[[nodiscard]] bool dnsCacheLookup(const char *host, StringBuffer &ipText);
void dnsCacheInsert(const char *host, const char *ipText);
// The host itself when it is a numeric IPv4 address, else the cache.
[[nodiscard]] bool lookupNumericOrCached(const char *host, StringBuffer &ipText);

} // namespace sarvik
