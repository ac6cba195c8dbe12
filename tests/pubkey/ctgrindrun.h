// Runs one of the constant-time programs of tests/tools under valgrind's memcheck, where a branch
// or address that depends on a value the program marked secret shows as an error, and expects a
// clean run whose output names the matching results. env (as "NAME=value ") sets the program's
// environment.
#pragma once

#include "common/testsupport.h"
#include "sdk/core/cpufeatures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace ctgrindrun {

inline void expectClean(const std::string &program, const std::string &suppressions, const std::string &expected,
                        const std::string &env = "") {
    if (!testsupport::haveProgram("valgrind")) SKIP_OR_FAIL() << "valgrind is not installed";
    std::string cmd = env + "valgrind --tool=memcheck --error-exitcode=99 ";
    if (!suppressions.empty()) cmd += "--suppressions=" + suppressions + " ";
    int status = -1;
    const std::string out = testsupport::runCommand(cmd + program + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("ERROR SUMMARY: 0 errors"), std::string::npos) << out;
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

// The features of this CPU that valgrind runs and the constant-time code takes: MULX/ADX, which
// valgrind's CPUID hides, and AVX2 (never AVX-512, which valgrind cannot run). The tools that link
// tests/tools/ctgrindfeatures.cpp take them from the environment that featuresEnv sets.
inline uint32_t valgrindFeatures() {
    return sarvik::cpuFeatures() & (sarvik::CPU_BMI2 | sarvik::CPU_ADX | sarvik::CPU_AVX2);
}

inline std::string hexOf(uint32_t features) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", features);
    return hex;
}

inline std::string featuresEnv(uint32_t features) {
    return "SARVIK_CT_FEATURES=" + hexOf(features) + " ";
}

} // namespace ctgrindrun
