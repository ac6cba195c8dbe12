// Run-time choice of the accelerated crypto code (AES-NI, PCLMULQDQ, AVX2, AVX-512). The
// accelerated functions are compiled with target attributes, so the build needs no -m flags;
// everything has a portable path, which tests force to check both.
#pragma once

#include <cstdint>

namespace sarvik {

enum CpuFeature : uint32_t {
    CPU_AESNI = 1u << 0,   // AES-NI with SSSE3 and SSE4.1
    CPU_PCLMUL = 1u << 1,  // carry-less multiplication
    CPU_AVX2 = 1u << 2,    // AVX2 with the OS saving the YMM state
    CPU_VAES = 1u << 3,    // VAES and VPCLMULQDQ on YMM registers (implies AVX2)
    CPU_AVX512 = 1u << 4,  // AVX-512 F, VL and BW with the OS saving the ZMM state
};

// The features the crypto code may use: those the CPU has, none when acceleration is turned off
// (by setCryptoAcceleration or the environment variable SARVIK_CRYPTO_PORTABLE=1).
uint32_t cpuFeatures();

inline bool cpuHas(uint32_t features) { return (cpuFeatures() & features) == features; }

// Turns the accelerated paths on or off for code set up afterwards (keys already expanded keep
// the path they were made for); returns the previous setting.
bool setCryptoAcceleration(bool on);

// Forces the portable code for the length of a scope.
class ScopedPortableCrypto {
public:
    ScopedPortableCrypto() : m_previous(setCryptoAcceleration(false)) {}
    ~ScopedPortableCrypto() { setCryptoAcceleration(m_previous); }
    ScopedPortableCrypto(const ScopedPortableCrypto &) = delete;
    ScopedPortableCrypto &operator=(const ScopedPortableCrypto &) = delete;

private:
    bool m_previous;
};

} // namespace sarvik
