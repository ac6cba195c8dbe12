// Helpers of the MIME tests: text of the SDK's buffers, outputs that capture or fail, and the
// rendering of an e-mail streamed and in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {
class Email2;
class LogBase;
} // namespace sarvik

namespace mimetest {

std::string str(const sarvik::StringBuffer &sb);
std::string str(const sarvik::DataBuffer &db);

// Keeps every byte written; with a limit, the write that would pass it fails.
class CaptureOutput : public sarvik::_svOutput {
public:
    explicit CaptureOutput(int64_t failAfter = -1) : m_failAfter(failAfter) {}
    bool writeBytes(const uint8_t *bytes, uint32_t count, sarvik::_svIoParams &io, sarvik::LogBase &log) override;
    std::string data;
    int writes = 0;

private:
    int64_t m_failAfter;
};

// The MIME text of an e-mail written into memory, and streamed through an output.
std::string renderMemory(sarvik::Email2 &e, const char *excludedPrefix = "SVX-");
std::string renderStreamed(sarvik::Email2 &e, bool dotStuff, const char *excludedPrefix = "SVX-");

// Undoes SMTP dot-stuffing: a line that begins with ".." loses its first '.'.
std::string unstuff(const std::string &s);

// The lines of a text split at CR LF (a final CR LF gives no empty last line).
std::vector<std::string> crlfLines(const std::string &s);

// The tree of media types ("multipart/mixed[text/plain,application/pdf]") and the leaves (parts
// without sub-parts) in depth-first order.
std::string shape(sarvik::Email2 *p);
void collectLeaves(sarvik::Email2 *p, std::vector<sarvik::Email2 *> &out);

// Lower-case hex of the bytes.
std::string hex(const std::string &s);

// Everything before the first blank line, and what follows it.
std::string headerBlock(const std::string &mime);
std::string bodyAfterHeader(const std::string &mime);

} // namespace mimetest
