// Shared by the codec tests: real tools as oracles (programs run with the bytes of a test on their
// standard input, their output read back); and small conversions for comparing results, which the
// other areas use too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"

namespace codectest {

constexpr const char *kPython = "/usr/bin/python3";

#define SKIP_WITHOUT_PROGRAM(program)                                                                                  \
    do {                                                                                                               \
        if (!testsupport::haveProgram(program)) SKIP_OR_FAIL() << (program) << " is not installed";                    \
    } while (0)

// Runs `interpreter` over a program text with `input` on its standard input and returns its
// standard output; a non-zero exit fails the calling test.
std::string run(const std::string &interpreter, const std::string &program, const std::string &input = "");

inline std::string python(const std::string &program, const std::string &input = "") {
    return run(kPython, program, input);
}

// The output split into lines, each decoded from hex (the oracles print one hex record a line),
// and the reverse for sending records.
std::vector<std::string> hexLines(const std::string &output);
std::string hexRecords(const std::vector<std::string> &records);

inline std::string str(const std::vector<uint8_t> &v) {
    return std::string(v.begin(), v.end());
}
inline std::string text(const sarvik::StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}
// What a logger has gathered, for checking the lines an operation wrote.
inline std::string logText(sarvik::_svLogger &log) {
    sarvik::StringBuffer sb;
    log.getLogText(sb);
    return sb.getString();
}
inline std::string bytesOf(const sarvik::DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}
inline std::string hex(const std::string &s) {
    return testsupport::toHex(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}
inline std::string hexOf(const sarvik::DataBuffer &db) {
    return testsupport::toHex(db.getData(), db.getSize());
}
inline std::string hexOf(const sarvik::StringBuffer &sb) {
    return testsupport::toHex(reinterpret_cast<const uint8_t *>(sb.getString()), sb.getSize());
}

// Random byte strings of up to maxLen bytes; a third of them mostly zero bytes (leading zeros for
// Base58, zero groups for Ascii85).
std::vector<std::string> randomBlobs(uint32_t seed, int count, size_t maxLen);

} // namespace codectest
