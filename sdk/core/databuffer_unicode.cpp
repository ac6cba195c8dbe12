#include <cstring>

#include "sdk/codecs/unicode.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

// The content need not be aligned for char16_t, so each unit is copied out and back.
void mapUtf16Units(uint8_t *data, uint32_t size, char16_t (*map)(char16_t)) {
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        char16_t u;
        std::memcpy(&u, data + i, 2);
        u = map(u);
        std::memcpy(data + i, &u, 2);
    }
}

} // namespace

void DataBuffer::toLowerUtf16() {
    if (isValid() && m_data) mapUtf16Units(m_data, m_size, utf16ToLower);
}

void DataBuffer::toUpperUtf16() {
    if (isValid() && m_data) mapUtf16Units(m_data, m_size, utf16ToUpper);
}

} // namespace sarvik
