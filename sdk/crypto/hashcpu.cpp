/*
 * Finds out once which instruction-set extensions the processor offers and combines that with a
 * process-wide switch to choose the hash code to run. The detected flags are cached on first use,
 * while the switch is read on each query, so a change applies from the next query on. The cpuHas
 * functions report the hardware alone; the hashUse functions also need the switch to be on. On
 * processors other than x86 both flags stay false.
 */
#include "sdk/crypto/hashcpu.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace sarvik {

namespace {

struct CpuFeatures {
    bool sha = false;
    bool avx512Bmi2 = false;
};

#if defined(__x86_64__) || defined(__i386__)
// The register state the operating system saves on a context switch (XCR0).
unsigned long long osSavedState() {
    unsigned lo = 0, hi = 0;
    // The instruction faults unless the OSXSAVE bit is set, which is why detect tests that bit
    // first.
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<unsigned long long>(hi) << 32) | lo;
}
#endif

CpuFeatures detect() {
    CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    // EVEX instructions need the OS to save the SSE, AVX, opmask and upper ZMM state.
    const bool osAvx512 = (ecx & bit_OSXSAVE) != 0 && (osSavedState() & 0xe6) == 0xe6;
    // This call overwrites the registers of leaf 1, so their bits had to be saved before it.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
    f.sha = ssse3 && sse41 && (ebx & bit_SHA) != 0;
    f.avx512Bmi2 = osAvx512 && (ebx & bit_AVX512F) != 0 && (ebx & bit_AVX512VL) != 0 && (ebx & bit_BMI2) != 0;
#endif
    return f;
}

const CpuFeatures &features() {
    static const CpuFeatures f = detect();
    return f;
}

std::atomic<bool> g_accelerationEnabled{true};

bool accelerationEnabled() {
    // Relaxed order is enough because the flag publishes no other data.
    return g_accelerationEnabled.load(std::memory_order_relaxed);
}

} // namespace

bool cpuHasShaExtensions() {
    return features().sha;
}
bool cpuHasAvx512Bmi2() {
    return features().avx512Bmi2;
}

bool hashUseShaExtensions() {
    return accelerationEnabled() && features().sha;
}
bool hashUseVectorSchedule() {
    return accelerationEnabled() && features().avx512Bmi2;
}

void setHashAcceleration(bool enabled) {
    g_accelerationEnabled.store(enabled, std::memory_order_relaxed);
}

} // namespace sarvik
