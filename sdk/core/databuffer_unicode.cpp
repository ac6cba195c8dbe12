/*
 * Changes the case of UTF-16 content and replaces text in it, in the byte order of the host. The
 * case methods rewrite each unit where it stands, so the size stays the same. The replacement
 * builds its result in a second buffer and takes it over only after at least one hit and with
 * every append successful; otherwise the content is untouched and the count is 0.
 */
#include <cstring>

#include "sdk/codecs/unicode.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// The content need not be aligned for char16_t, so each unit is copied out and back.
void mapUtf16Units(uint8_t *data, uint32_t size, char16_t (*map)(char16_t)) {
    // The bound leaves an odd last byte alone.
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

uint32_t DataBuffer::replaceAllUtf16(XString &pattern, XString &replacement) {
    const uint32_t patUnits = pattern.getSizeUtf16() / 2;
    const uint32_t units = m_size / 2;
    if (!isValid() || patUnits == 0 || units < patUnits) return 0;
    // The search reads whole units: work on an aligned copy when the content is not aligned.
    DataBuffer aligned;
    const uint8_t *base = m_data;
    if (reinterpret_cast<uintptr_t>(base) % alignof(char16_t) != 0) {
        if (!aligned.append(m_data, m_size)) return 0;
        base = aligned.m_data;
    }
    const char16_t *text = reinterpret_cast<const char16_t *>(base);
    const char16_t *pat = pattern.getUtf16();
    const char16_t *repl = replacement.getUtf16();
    const uint32_t replBytes = replacement.getSizeUtf16();

    DataBuffer result;
    result.setSecure(m_secure);
    uint32_t count = 0, pos = 0;
    while (pos < units) {
        const char16_t *hit = utf16FindNoCase(text + pos, units - pos, pat, patUnits);
        if (!hit) break;
        uint32_t at = static_cast<uint32_t>(hit - text);
        if (!result.append(text + pos, (at - pos) * 2u) || !result.append(repl, replBytes)) return 0;
        // The search goes on behind the match in the old text, so inserted text is never searched
        // itself.
        pos = at + patUnits;
        ++count;
    }
    if (count == 0) return 0;
    // The tail is counted in bytes to carry an odd last byte along: with 7 bytes and pos = 3, one
    // byte is copied.
    if (!result.append(base + pos * 2u, m_size - pos * 2u)) return 0;
    takeFrom(result);
    return count;
}

} // namespace sarvik
