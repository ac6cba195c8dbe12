// One-shot bzip2 decompression of arbitrary input into a room the input chooses.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdk/codecs/bzip2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint32_t room = (data[0] | data[1] << 8) * 4u;
    std::vector<uint8_t> dst(room + 1);
    uint32_t len = room;
    sarvik::SarvikBzip2 bz;
    if (bz.decompressBuffer(dst.data(), &len, data + 2, static_cast<uint32_t>(size - 2)) && len > room)
        __builtin_trap();
    return 0;
}
