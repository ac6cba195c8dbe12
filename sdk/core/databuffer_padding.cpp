// DataBuffer: block-cipher padding.
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/randomgen.h"

namespace sarvik {

namespace {

enum PaddingScheme { kPkcs7 = 0, kRandomWithCount = 1, kRandom = 2, kZeros = 3, kSpaces = 4 };

} // namespace

// Returns the number of bytes added, or -1 on failure. A block size other than 8 is taken as 16.
// With 16, a content of 20 bytes has r = 4 and k = 12, while 32 bytes give r = 0 and k = 16.
int32_t DataBuffer::appendPadding(int scheme, int blockSize) {
    const uint32_t n = blockSize == 8 ? 8 : 16;
    const uint32_t r = m_size % n;
    const uint32_t k = n - r;
    switch (scheme) {
    case kPkcs7:
        // A full content gets a whole extra block here, so the last byte is a count in every case
        // and removal is unambiguous.
        return appendByteN(static_cast<uint8_t>(k), k) ? static_cast<int32_t>(k) : -1;
    case kRandomWithCount: {
        // Random bytes come from the secure generator only: without it there is no padding.
        DataBuffer pad;
        if (!genRandomBytesDb(k - 1, pad) || !pad.appendByte(static_cast<uint8_t>(k)) || !appendDb(pad)) return -1;
        return static_cast<int32_t>(k);
    }
    case kRandom: {
        // These schemes store no count, so a content that already fills its blocks gets nothing
        // added.
        if (r == 0) return 0;
        DataBuffer pad;
        if (!genRandomBytesDb(k, pad) || !appendDb(pad)) return -1;
        return static_cast<int32_t>(k);
    }
    case kZeros:
    case kSpaces:
        if (r == 0) return 0;
        return appendByteN(scheme == kZeros ? 0 : ' ', k) ? static_cast<int32_t>(k) : -1;
    default:
        return 0;
    }
}

// True does not mean that something was removed: an ending that does not fit the scheme leaves the
// content as it is.
bool DataBuffer::removePadding(int scheme, int blockSize, LogBase &) {
    if ((scheme != kPkcs7 && scheme != kRandomWithCount) || m_size == 0 || !m_data) return true;
    const uint32_t last = m_data[m_size - 1];
    if (last == 0 || static_cast<int64_t>(last) > blockSize || last > m_size) return true;
    if (scheme == kPkcs7)
        for (uint32_t i = m_size - last; i < m_size; ++i)
            if (m_data[i] != last) return true;
    shorten(last);
    return true;
}

// The last byte gives the number of padding bytes before it, so 03 03 03 03 is a complete padding
// with pad = 3, four bytes in all.
bool DataBuffer::checkTlsCbcPadding(LogBase &log) const {
    if (m_size == 0) {
        log.logError("size is 0");
        return false;
    }
    if (!m_data) {
        log.logError("data is null");
        return false;
    }
    const uint32_t pad = m_data[m_size - 1];
    if (static_cast<uint64_t>(pad) + 1 > m_size) {
        log.logError("data buffer not large enough for indicated padding.");
        return false;
    }
    // Every padding byte is looked at whatever the others hold, so the time taken does not tell
    // where a wrong one sits.
    uint8_t diff = 0;
    for (uint32_t i = m_size - 1 - pad; i < m_size - 1; ++i)
        diff |= static_cast<uint8_t>(m_data[i] ^ pad);
    if (diff) {
        log.logError("incorrect padding byte value.");
        return false;
    }
    return true;
}

} // namespace sarvik
