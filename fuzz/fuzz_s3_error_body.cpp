// The error body an S3 service answers with, read for a "RequestTimeTooSkewed" report. Whatever comes
// in, the clock correction changes only when the report is named within the body's first 2,000
// bytes and both of its times parse, and then by their difference.

#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/httpaws.h"

using namespace sarvik;

namespace {

constexpr int32_t kBefore = 12345;

// The text between the markers, as the reader takes it; false when absent or empty.
bool between(const std::string &text, const char *open, const char *close, std::string &out) {
    const size_t a = text.find(open);
    if (a == std::string::npos) return false;
    const size_t from = a + std::string(open).size();
    const size_t b = text.find(close, from);
    if (b == std::string::npos) return false;
    out = text.substr(from, b - from);
    return !out.empty();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1u << 20) return 0;
    LogNull log;
    log.setClockSkew(kBefore);
    const bool read = checkClockSkew(data, static_cast<uint32_t>(size), log);
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::string head = text.substr(0, 2000);
    if (head.find("RequestTimeTooSkewed") == std::string::npos) check(!read);
    if (!read) {
        check(log.getClockSkew() == kBefore);
        return 0;
    }
    std::string request, server;
    check(between(text, "<RequestTime>", "</RequestTime>", request));
    check(between(text, "<ServerTime>", "</ServerTime>", server));
    SarvikSysTime r, s;
    check(parseIso8601Date(request.c_str(), r, nullptr) && parseIso8601Date(server.c_str(), s, nullptr));
    const int64_t skew = r.toUnixSeconds() - s.toUnixSeconds();
    check(skew > INT32_MAX || skew < -INT32_MAX ? log.getClockSkew() == 0 : log.getClockSkew() == skew);
    return 0;
}
