// One-shot bzip2 decompression of a complete stream held in memory, through libbz2.
#pragma once

#include <cstdint>

namespace sarvik {

class SarvikBzip2 {
public:
    SarvikBzip2() = default;
    virtual ~SarvikBzip2() = default;
    SarvikBzip2(const SarvikBzip2 &) = delete;
    SarvikBzip2 &operator=(const SarvikBzip2 &) = delete;

    // Decompresses the first bzip2 stream of src into dst, whose room the caller passes in *dstLen.
    // True when the stream ended inside the room: *dstLen is then the count produced (an empty src
    // gives 0). False when the room or the source ran out first (*dstLen unchanged) or the data is
    // not valid bzip2 (*dstLen 0; dst may hold partly decoded bytes).
    bool decompressBuffer(uint8_t *dst, uint32_t *dstLen, const uint8_t *src, uint32_t srcLen);
};

} // namespace sarvik
