// Runs a test body once per distinct set of CPU features the crypto code can use on this
// machine: everything, without AVX-512 and VAES, and the portable code.
#pragma once

#include "sdk/crypto/cpufeatures.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ciphertest {

template <class F> void forEachCodePath(F body) {
    std::set<uint32_t> seen;
    const uint32_t masks[] = {sarvik::CPU_ALL, sarvik::CPU_ALL & ~(sarvik::CPU_AVX512 | sarvik::CPU_VAES), 0};
    for (uint32_t mask : masks) {
        sarvik::ScopedCryptoFeatures features(mask);
        if (!seen.insert(sarvik::cpuFeatures()).second)
            continue;
        SCOPED_TRACE("cpu features 0x" + std::to_string(sarvik::cpuFeatures()));
        body();
    }
}

} // namespace ciphertest
