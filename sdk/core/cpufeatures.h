// Run-time choice of the accelerated code (AES-NI, PCLMULQDQ, SHA, AVX2, AVX-512, MULX/ADX, IFMA)
// of the ciphers, hashes, big integers, checksums and text codecs. The accelerated functions are
// compiled with target attributes, so the build needs no -m flags; everything has a portable path,
// which tests force to check both.
#pragma once

#include <cstdint>

namespace sarvik {

enum CpuFeature : uint32_t {
    CPU_AESNI = 1u << 0,  // AES-NI with SSSE3 and SSE4.1
    CPU_PCLMUL = 1u << 1, // carry-less multiplication
    CPU_AVX2 = 1u << 2,   // AVX2 with the OS saving the YMM state
    CPU_VAES = 1u << 3,   // VAES and VPCLMULQDQ on YMM registers (implies AVX2)
    CPU_AVX512 = 1u << 4, // AVX-512 F, VL and BW with the OS saving the ZMM state
    CPU_SHA = 1u << 5,    // the SHA extensions with SSSE3 and SSE4.1
    CPU_BMI2 = 1u << 6,   // BMI1 and BMI2
    CPU_ADX = 1u << 7,    // ADCX/ADOX with BMI2's MULX
    CPU_IFMA = 1u << 8,   // AVX-512 IFMA52 (implies AVX-512)
    CPU_VBMI = 1u << 9,   // AVX-512 VBMI byte permutes (implies AVX-512)
    // 512-bit operations as fast as 256-bit ones (AMD family 1Ah on; implies AVX-512): wide
    // registers then do twice the work per instruction.
    CPU_WIDE512 = 1u << 10,
};

const uint32_t CPU_ALL = CPU_AESNI | CPU_PCLMUL | CPU_AVX2 | CPU_VAES | CPU_AVX512 | CPU_SHA | CPU_BMI2 | CPU_ADX |
                         CPU_IFMA | CPU_VBMI | CPU_WIDE512;

// The features the crypto code may use: those the CPU has and the mask allows. The environment
// variable SARVIK_CRYPTO_PORTABLE=1 starts the process with an empty mask; SARVIK_CRYPTO_MAX=avx2
// leaves every AVX-512 feature (IFMA, VBMI, the 512-bit kernels) out for the whole process, and
// SARVIK_CRYPTO_MAX=portable (or any value other than avx2 and all) every accelerated one: no mask
// set later turns them on.
uint32_t cpuFeatures();

inline bool cpuHas(uint32_t features) {
    return (cpuFeatures() & features) == features;
}

// Restricts the accelerated paths for code set up afterwards (keys already expanded keep the
// path they were made for); returns the previous mask.
uint32_t setCryptoFeatureMask(uint32_t allowed);

// Restricts the features for the length of a scope (0: the portable code only).
class ScopedCryptoFeatures {
public:
    explicit ScopedCryptoFeatures(uint32_t allowed) : m_previous(setCryptoFeatureMask(allowed)) {}
    ~ScopedCryptoFeatures() { setCryptoFeatureMask(m_previous); }
    ScopedCryptoFeatures(const ScopedCryptoFeatures &) = delete;
    ScopedCryptoFeatures &operator=(const ScopedCryptoFeatures &) = delete;

private:
    uint32_t m_previous;
};

} // namespace sarvik
