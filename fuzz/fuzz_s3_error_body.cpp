// The error body an S3 service answers with, read for a "RequestTimeTooSkewed" report. Whatever comes
// in, the clock correction changes only when the report is named within the body's first 2,000
// bytes and carries both of its times, and then stays within the 32 bits the log keeps either way.

#include <cstdint>
#include <string>

#include "fuzzcheck.h"
#include "sdk/core/log.h"
#include "sdk/http/httpaws.h"

using namespace sarvik;

namespace {

constexpr int32_t kBefore = 12345;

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
    check(text.find("<RequestTime>") != std::string::npos && text.find("</RequestTime>") != std::string::npos);
    check(text.find("<ServerTime>") != std::string::npos && text.find("</ServerTime>") != std::string::npos);
    // A difference too large for the log is dropped, never wrapped: the most negative value cannot come.
    check(log.getClockSkew() != INT32_MIN);
    return 0;
}
