// The paths the cipher and hash code may take in this process. CTest runs the suites that have
// accelerated code once more with SARVIK_CRYPTO_MAX=avx2 (label crypto-avx2), so that a machine with
// AVX-512 also tests what machines without it run (AVX2 with VAES, SHA, BMI2/ADX); the suites' own
// scopes (every feature, then fewer) must then stay within that bound.

#include "sdk/core/cpufeatures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool avx512LeftOut() {
    const char *v = std::getenv("SARVIK_CRYPTO_MAX");
    return v != nullptr && std::strcmp(v, "avx2") == 0;
}

// A value the library does not know (a misspelt "AVX2") must not leave every path in.
bool everyPathLeftOut() {
    const char *v = std::getenv("SARVIK_CRYPTO_MAX");
    return v != nullptr && *v != '\0' && std::strcmp(v, "avx2") != 0 && std::strcmp(v, "all") != 0;
}

TEST(CryptoPaths, TheEnvironmentBoundsEveryScope) {
    using namespace sarvik;
    const uint32_t avx512 = CPU_AVX512 | CPU_IFMA | CPU_VBMI | CPU_WIDE512;
    const uint32_t before = cpuFeatures();
    {
        ScopedCryptoFeatures all(CPU_ALL);
        std::printf("crypto features with every one allowed: 0x%x%s\n", cpuFeatures(),
                    avx512LeftOut() ? " (AVX-512 left out by SARVIK_CRYPTO_MAX=avx2)" : "");
        if (avx512LeftOut()) {
            EXPECT_EQ(cpuFeatures() & avx512, 0u);
        }
        if (everyPathLeftOut()) {
            EXPECT_EQ(cpuFeatures(), 0u);
        }
        ScopedCryptoFeatures none(0);
        EXPECT_EQ(cpuFeatures(), 0u);
    }
    EXPECT_EQ(cpuFeatures(), before);
}

} // namespace
