// Which elliptic-curve code this process runs. The CPU's fast paths (P-256's field and point blocks in
// MULX/ADX, its k G in AVX-512 IFMA lanes, the MULX/ADX field of X25519 and Ed25519) are chosen once
// per process, so CTest runs the curve suites three times: as the CPU allows (label pubkey) and on the
// portable code forced by SARVIK_CRYPTO_PORTABLE=1 (label pubkey-portable), and once more with the
// AVX-512 paths left out by SARVIK_CRYPTO_MAX=avx2 (label pubkey-avx2). This test prints the path
// a run took, for the log, and fails when it is not the one the kernel's CPU flags and the
// environment call for: a fast path left unused on a CPU that has it, or taken when forced off.

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/p256field.h"
#include "sdk/pubkey/p256lanes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <string>

namespace {

// The CPU flags the kernel reports (the first processor's), independent of the SDK's own CPUID reading;
// empty when /proc/cpuinfo cannot be read.
std::set<std::string> kernelCpuFlags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "flags") != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;)
            flags.insert(w);
        return flags;
    }
    return {};
}

// SARVIK_CRYPTO_PORTABLE=1, or SARVIK_CRYPTO_MAX set to anything but avx2 and all: every fast path out.
bool portableForced() {
    const char *v = std::getenv("SARVIK_CRYPTO_PORTABLE");
    const char *max = std::getenv("SARVIK_CRYPTO_MAX");
    return (v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0) ||
           (max != nullptr && *max != '\0' && std::strcmp(max, "avx2") != 0 && std::strcmp(max, "all") != 0);
}

// SARVIK_CRYPTO_MAX=avx2: the AVX-512 paths left out, MULX/ADX kept.
bool avx512LeftOut() {
    const char *v = std::getenv("SARVIK_CRYPTO_MAX");
    return v != nullptr && std::strcmp(v, "avx2") == 0;
}

} // namespace

TEST(EccPaths, TheProcessTakesThePathTheCpuAndTheEnvironmentCallFor) {
#if defined(__x86_64__)
    const std::set<std::string> flags = kernelCpuFlags();
    if (flags.empty()) GTEST_SKIP() << "no CPU flags in /proc/cpuinfo to check the paths against";
    const auto has = [&flags](std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (!flags.count(n)) return false;
        return true;
    };
    const bool forced = portableForced(), capped = avx512LeftOut();
    const bool cpuMulx = has({"bmi2", "adx"});
    const bool cpuLanes = has({"avx2", "avx512f", "avx512bw", "avx512vl", "avx512ifma"});
    const bool mulx = sarvik::kFeMulx, lanes = sarvik::p256LanesAvailable();
    const auto why = [forced](bool cpuHasIt) {
        return forced ? " (forced by the environment)" : cpuHasIt ? "" : " (not on this CPU)";
    };
    const char *lanesWhy = capped && !forced && cpuLanes ? " (left out by SARVIK_CRYPTO_MAX=avx2)" : why(cpuLanes);
    std::printf("elliptic-curve paths: P-256 field and point blocks %s%s; P-256 k G %s%s; X25519 and Ed25519 "
                "field %s\n",
                mulx ? "in MULX/ADX" : "portable", why(cpuMulx), lanes ? "in AVX-512 IFMA lanes" : "by windows",
                lanesWhy, sarvik::cpuHas(sarvik::CPU_BMI2 | sarvik::CPU_ADX) ? "in MULX/ADX" : "portable");
    EXPECT_EQ(mulx, cpuMulx && !forced);
    EXPECT_EQ(sarvik::cpuHas(sarvik::CPU_BMI2 | sarvik::CPU_ADX), cpuMulx && !forced);
    EXPECT_EQ(lanes, cpuLanes && !forced && !capped);
#else
    std::printf("elliptic-curve paths: portable code (no fast path on this architecture)\n");
#endif
}
