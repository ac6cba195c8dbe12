#include "sdk/crypto/hashcpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace sarvik {

static bool detectShaExtensions() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
        return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
        return false;
    const bool sha = (ebx & bit_SHA) != 0;
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

static std::atomic<bool> g_accelerationEnabled{true};

bool cpuHasShaExtensions() {
    static const bool has = detectShaExtensions();
    return has;
}

bool hashUseShaExtensions() { return g_accelerationEnabled.load(std::memory_order_relaxed) && cpuHasShaExtensions(); }

void setHashAcceleration(bool enabled) { g_accelerationEnabled.store(enabled, std::memory_order_relaxed); }

} // namespace sarvik
