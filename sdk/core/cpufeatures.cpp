#include "sdk/core/cpufeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace sarvik {

namespace {

#if defined(__x86_64__) || defined(__i386__)
// XGETBV without -mxsave: which register states the OS saves on a context switch.
uint64_t readXcr0() {
    uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// AMD's family 1Ah (Zen 5) and later run 512-bit vector operations at full width; earlier AMD
// cores split them in two, and Intel's cores vary by model, so they keep 256-bit registers.
bool fullWidth512(unsigned leaf1Eax) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0, &a, &b, &c, &d)) return false;
    const bool amd = b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163; // "AuthenticAMD"
    const unsigned base = (leaf1Eax >> 8) & 0xf;
    const unsigned family = base == 0xf ? base + ((leaf1Eax >> 20) & 0xff) : base;
    return amd && family >= 0x1a;
}

uint32_t detect() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    const unsigned leaf1Eax = a;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19), aes = c & (1u << 25), pclmul = c & (1u << 1);
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28);
    uint32_t f = 0;
    if (aes && ssse3 && sse41) f |= CPU_AESNI;
    if (pclmul && ssse3 && sse41) f |= CPU_PCLMUL;
    unsigned a7 = 0, b7 = 0, c7 = 0, d7 = 0;
    const bool leaf7 = __get_cpuid_count(7, 0, &a7, &b7, &c7, &d7);
    if (leaf7 && (b7 & (1u << 29)) && ssse3 && sse41) f |= CPU_SHA;
    if (leaf7 && (b7 & (1u << 8)) && (b7 & (1u << 3))) f |= CPU_BMI2;
    if ((f & CPU_BMI2) && (b7 & (1u << 19))) f |= CPU_ADX;
    if (!osxsave || !avx) return f;
    const uint64_t xcr0 = readXcr0();
    const bool ymmState = (xcr0 & 0x6) == 0x6, zmmState = (xcr0 & 0xe6) == 0xe6;
    if (!ymmState || !leaf7) return f;
    if (b7 & (1u << 5)) f |= CPU_AVX2;
    if ((f & CPU_AVX2) && (f & CPU_AESNI) && (c7 & (1u << 9)) && (c7 & (1u << 10))) f |= CPU_VAES;
    const bool avx512 = (b7 & (1u << 16)) && (b7 & (1u << 30)) && (b7 & (1u << 31));
    if (zmmState && avx512 && (f & CPU_AVX2)) f |= CPU_AVX512;
    if ((f & CPU_AVX512) && (b7 & (1u << 21))) f |= CPU_IFMA;
    if ((f & CPU_AVX512) && (c7 & (1u << 1))) f |= CPU_VBMI;
    if ((f & CPU_AVX512) && fullWidth512(leaf1Eax)) f |= CPU_WIDE512;
    return f;
}
#else
uint32_t detect() {
    return 0;
}
#endif

const uint32_t CPU_AVX512_FAMILY = CPU_AVX512 | CPU_IFMA | CPU_VBMI | CPU_WIDE512;

// SARVIK_CRYPTO_PORTABLE=1 starts the process with every accelerated path out (a scope may turn them
// on again). SARVIK_CRYPTO_MAX=avx2 leaves out only the AVX-512 ones, so that a machine that has them
// can run and measure what machines without them run (AVX2, VAES, SHA, BMI2/ADX), =portable all of
// them, and =all (or an empty value) none; that choice bounds every mask set later, so that such a run
// never takes the paths it left out, whatever a scope allows. A value it does not know (a misspelt
// "AVX2") leaves out every accelerated path: a run meant to leave some out never takes them.
uint32_t maskFromEnvironment() {
    const char *v = std::getenv("SARVIK_CRYPTO_PORTABLE");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0 ? 0 : CPU_ALL;
}

uint32_t ceilingFromEnvironment() {
    const char *max = std::getenv("SARVIK_CRYPTO_MAX");
    if (max == nullptr || *max == '\0' || std::strcmp(max, "all") == 0) return CPU_ALL;
    if (std::strcmp(max, "avx2") == 0) return CPU_ALL & ~CPU_AVX512_FAMILY;
    return 0;
}

// Function-local, so that code running during static initialisation sees them set up.
std::atomic<uint32_t> &allowedMask() {
    static std::atomic<uint32_t> mask{maskFromEnvironment()};
    return mask;
}

uint32_t environmentCeiling() {
    static const uint32_t ceiling = ceilingFromEnvironment();
    return ceiling;
}

} // namespace

uint32_t cpuFeatures() {
    static const uint32_t detected = detect();
    uint32_t f = detected & environmentCeiling() & allowedMask().load(std::memory_order_relaxed);
    // A mask that takes a feature away takes what is built on it too.
    if (!(f & CPU_AVX512)) f &= ~(CPU_IFMA | CPU_VBMI | CPU_WIDE512);
    if (!(f & CPU_BMI2)) f &= ~CPU_ADX;
    return f;
}

uint32_t setCryptoFeatureMask(uint32_t allowed) {
    return allowedMask().exchange(allowed);
}

} // namespace sarvik
