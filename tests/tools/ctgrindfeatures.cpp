// Stands in for the CPU feature detection in the constant-time tools that take the MULX/ADX code.
// Under valgrind the detection would never choose it: valgrind's CPUID does not report ADX, though
// valgrind runs MULX, ADCX and ADOX. The test names the features in SARVIK_CT_FEATURES (hex), those
// of its own CPU that valgrind runs; the AVX-512 family is never taken, as valgrind cannot run it.
// Read once, on first use (the P-256 field code makes its choice during static initialisation); a
// mask narrows them as the real detection's does.
#include <atomic>
#include <cstdlib>

#include "sdk/core/cpufeatures.h"

namespace sarvik {

namespace {

std::atomic<uint32_t> g_allowed{CPU_ALL};

uint32_t named() {
    static const uint32_t features = [] {
        const char *v = std::getenv("SARVIK_CT_FEATURES");
        const uint32_t f = v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 16)) : 0u;
        return f & ~(CPU_AVX512 | CPU_IFMA | CPU_VBMI | CPU_WIDE512);
    }();
    return features;
}

} // namespace

uint32_t cpuFeatures() {
    uint32_t f = named() & g_allowed.load(std::memory_order_relaxed);
    if (!(f & CPU_BMI2)) f &= ~CPU_ADX;
    return f;
}

uint32_t setCryptoFeatureMask(uint32_t allowed) {
    return g_allowed.exchange(allowed);
}

} // namespace sarvik
