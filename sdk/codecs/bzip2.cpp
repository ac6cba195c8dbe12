/*
 * Hands a complete bzip2 stream to libbz2 in a single decompression call.
 */
#include "sdk/codecs/bzip2.h"

#include <bzlib.h>

#include <cstring>

namespace sarvik {

bool SarvikBzip2::decompressBuffer(uint8_t *dst, uint32_t *dstLen, const uint8_t *src, uint32_t srcLen) {
    if (!dst || !dstLen || !src) return false;
    if (srcLen == 0) {
        *dstLen = 0;
        return true;
    }

    bz_stream strm;
    // Zeroed allocator fields make libbz2 use malloc and free.
    std::memset(&strm, 0, sizeof(strm));
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;

    const unsigned int room = *dstLen;
    // libbz2 only reads through next_in; its field is not const.
    strm.next_in = const_cast<char *>(reinterpret_cast<const char *>(src));
    strm.avail_in = srcLen;
    strm.next_out = reinterpret_cast<char *>(dst);
    strm.avail_out = room;

    // Source and room are given whole, so BZ_OK means one of them ran out before the stream's end;
    // *dstLen then keeps its value.
    const int rc = BZ2_bzDecompress(&strm);
    bool ok = false;
    if (rc == BZ_STREAM_END) {
        *dstLen = room - strm.avail_out;
        ok = true;
    } else if (rc != BZ_OK) {
        *dstLen = 0;
    }
    BZ2_bzDecompressEnd(&strm);
    return ok;
}

} // namespace sarvik
