// Block buffering and length padding shared by the Merkle-Damgard hashes (MD4, MD5, SHA-1, SHA-2, RIPEMD):
// each class supplies only its compression function, which takes a run of whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sarvik {
namespace mdblock {

// Appends len bytes to a message whose pending partial block holds fill bytes: completes the pending
// block, compresses whole blocks straight from the input, and keeps the tail pending.
template <size_t B, class Compress>
inline void update(uint8_t *block, size_t fill, const uint8_t *data, size_t len, Compress &&compress) {
    if (fill) {
        const size_t take = B - fill;
        if (len < take) {
            std::memcpy(block + fill, data, len);
            return;
        }
        std::memcpy(block + fill, data, take);
        compress(block, 1);
        data += take;
        len -= take;
    }
    const size_t whole = len / B;
    if (whole) {
        compress(data, whole);
        data += whole * B;
        len -= whole * B;
    }
    if (len) std::memcpy(block, data, len);
}

// Pads the pending block: a 0x80 byte, zeros, and the encoded message length in the last L bytes
// (spilling into one more block when the length does not fit), then compresses.
template <size_t B, size_t L, class Compress>
inline void pad(uint8_t *block, size_t fill, const uint8_t (&length)[L], Compress &&compress) {
    block[fill++] = 0x80;
    if (fill > B - L) {
        std::memset(block + fill, 0, B - fill);
        compress(block, 1);
        fill = 0;
    }
    std::memset(block + fill, 0, B - L - fill);
    std::memcpy(block + B - L, length, L);
    compress(block, 1);
}

} // namespace mdblock
} // namespace sarvik
