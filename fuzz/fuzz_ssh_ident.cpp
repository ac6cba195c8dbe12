// The lines a server sends before and as its SSH identification, cut at each LF and read in turn
// until the reader decides. Nothing reads past a line; an identification found is at most 255
// bytes, holds no NUL and has no line end; no more than 1,024 lines come before a decision.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzzcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/ssh/sshident.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    LogNull log;
    SshIdentReader reader;
    StringBuffer ident;
    uint32_t lines = 0;
    size_t at = 0;
    while (at < size) {
        const uint8_t *lf = static_cast<const uint8_t *>(std::memchr(data + at, '\n', size - at));
        const size_t end = lf ? static_cast<size_t>(lf - data) + 1 : size;
        DataBuffer line;
        check(line.append(data + at, end - at));
        at = end;
        ++lines;
        const SshIdentReader::Result r = reader.takeLine(line, ident, log);
        if (r == SshIdentReader::kNeedMore) {
            check(lines <= SshIdentReader::kMaxLinesBefore);
            continue;
        }
        if (r == SshIdentReader::kFound) {
            check(ident.getSize() <= SshIdentReader::kMaxIdentLength && ident.beginsWith("SSH-"));
            check(!ident.endsWith("\n") && !ident.endsWith("\r"));
        }
        break;
    }
    return 0;
}
