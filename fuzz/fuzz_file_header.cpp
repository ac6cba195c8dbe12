// A file made of a 32-bit little-endian header length, the header and the body, read from
// arbitrary file content: a length the file or the cap cannot hold is refused, and whatever is
// accepted splits the file exactly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using namespace sarvik;

namespace {

// One temporary file per process, rewritten for each input and removed at exit. The removal is
// registered once the path is made, so that it runs before the path is destroyed.
const std::string &filePath() {
    static const std::string path = [] {
        const char *dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/fuzz_file_header." + std::to_string(getpid());
    }();
    [[maybe_unused]] static const bool removedAtExit = std::atexit([] { std::remove(filePath().c_str()); }) == 0;
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint32_t maxHeader = 5 + data[0] * 16u; // the cap the caller gives
    const uint8_t *content = data + 1;
    const size_t n = size - 1;
    FILE *f = std::fopen(filePath().c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(content, 1, n, f) == n;
    std::fclose(f);
    if (!written) return 0;

    DataBuffer body, header;
    LogNull log;
    if (!body.loadFileWithHeader(filePath().c_str(), header, maxHeader, &log) || n < 4) return 0;
    const uint32_t headerLen =
        content[0] | content[1] << 8 | content[2] << 16 | static_cast<uint32_t>(content[3]) << 24;
    check(headerLen > 4 && headerLen <= maxHeader && headerLen <= n);
    check(header.getSize() == headerLen - 4 && !std::memcmp(header.getData(), content + 4, header.getSize()));
    check(body.getSize() == n - headerLen);
    check(body.getSize() == 0 || !std::memcmp(body.getData(), content + headerLen, body.getSize()));
    return 0;
}
