// Real tools as oracles for the codec tests: programs are run with the bytes of a test on their
// standard input, and what they print comes back.
#pragma once

#include <string>
#include <vector>

#include "common/testsupport.h"

namespace oracle {

constexpr const char *kPython = "/usr/bin/python3";

#define SKIP_WITHOUT_PROGRAM(program)                                                                                  \
    do {                                                                                                               \
        if (!testsupport::haveProgram(program)) GTEST_SKIP() << (program) << " is not installed";                      \
    } while (0)

// Runs `interpreter` over a program text with `input` on its standard input and returns its
// standard output; a non-zero exit fails the calling test.
std::string run(const std::string &interpreter, const std::string &program, const std::string &input = "");

inline std::string python(const std::string &program, const std::string &input = "") {
    return run(kPython, program, input);
}

// The output split into lines, each decoded from hex (the oracles print one hex record a line).
std::vector<std::string> hexLines(const std::string &output);

inline std::string str(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}

} // namespace oracle
