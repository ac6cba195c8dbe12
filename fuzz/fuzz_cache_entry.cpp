// A cache entry header as found on disk, after its length field: whatever the bytes, the reader
// stays inside them, and a header it accepts is one the writer makes again from what was read.

#include <cstdint>
#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/httpcache.h"

using namespace sarvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > ClsCache::kMaxEntryHeader) return 0;
    DataBuffer header;
    if (!header.append(data, static_cast<uint32_t>(size))) return 0;
    double expiry = 0;
    StringBuffer etag;
    if (!parseCacheEntryHeader(header, &expiry, etag)) return 0;
    DataBuffer again;
    if (!buildCacheEntryHeader(expiry, etag, again)) return 0;
    DataBuffer body;
    if (!body.append(again.getData() + 4, again.getSize() - 4)) return 0;
    double expiry2 = 0;
    StringBuffer etag2;
    if (!parseCacheEntryHeader(body, &expiry2, etag2) || std::memcmp(&expiry, &expiry2, sizeof expiry) != 0 ||
        !etag.equalsSb(etag2))
        __builtin_trap();
    return 0;
}
