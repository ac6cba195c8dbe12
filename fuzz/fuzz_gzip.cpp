// gzip reading on arbitrary input: header fields, members, trailers and what follows them.
#include <cstddef>
#include <cstdint>

#include "sdk/codecs/gzip.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1u << 20)) return 0;
    sarvik::DataBuffer in, out;
    if (!in.append(data, size)) return 0;
    sarvik::LogNull log;
    // Any input: either verdict is fine. The limit keeps bombs, which it stops, out of the way.
    (void)sarvik::unGzipData(in, out, log, nullptr, 16u << 20);
    return 0;
}
