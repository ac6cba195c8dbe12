#include <cstring>

#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

// UTF-16 text of mostly Latin letters has a zero in every other byte: many zeros at one parity
// show the byte order.
bool zerosAtParity(const uint8_t *p, uint32_t n, uint32_t first) {
    uint32_t zeros = 0;
    for (uint32_t i = first; i < n; i += 2) {
        if (p[i] == 0 && ++zeros > 32) return true;
    }
    const uint32_t needed = n / 8 > 1 ? n / 8 : 1;
    return zeros >= needed;
}

} // namespace

int DataBuffer::detectEncoding() const {
    if (!isValid() || m_size == 0) return -1;
    const uint8_t *p = m_data;
    const uint32_t n = m_size;
    if (n >= 4 && std::memcmp(p, "\xFF\xFE\x00\x00", 4) == 0) return 12000;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) return 1200;
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) return 1201;
    if (n >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) return 65001;
    if (n >= 4 && std::memcmp(p, "\x00\x00\xFE\xFF", 4) == 0) return 12001;
    if (zerosAtParity(p, n, 1)) return 1200;
    if (zerosAtParity(p, n, 0)) return 1201;
    return -1;
}

} // namespace sarvik
