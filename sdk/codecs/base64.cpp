#include "sdk/codecs/base64.h"

#include "sdk/core/bytearray.h"

namespace sarvik {

namespace {

// The value of a Base64 character, or 0xFF for a character to skip.
uint8_t base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a' + 26);
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0xFF;
}

} // namespace

uint8_t *decodeBase64Raw(const char *text, uint32_t count, uint32_t *outLen) {
    if (outLen) *outLen = 0;
    if (!text || count == 0 || !outLen) return nullptr;
    const uint64_t blockSize = static_cast<uint64_t>(count) * 3 / 4 + 12;
    uint8_t *block = newByteArray(blockSize);
    if (!block) return nullptr;

    uint32_t n = 0;
    uint32_t bits = 0;
    int pending = 0; // characters gathered in bits
    for (uint32_t i = 0; i < count && text[i] != '\0' && text[i] != '='; ++i) {
        const uint8_t v = base64Value(static_cast<uint8_t>(text[i]));
        if (v == 0xFF) continue;
        bits = (bits << 6) | v;
        if (++pending == 4) {
            block[n++] = static_cast<uint8_t>(bits >> 16);
            block[n++] = static_cast<uint8_t>(bits >> 8);
            block[n++] = static_cast<uint8_t>(bits);
            bits = 0;
            pending = 0;
        }
    }
    if (pending >= 2) block[n++] = static_cast<uint8_t>(bits >> (pending == 2 ? 4 : 10));
    if (pending == 3) block[n++] = static_cast<uint8_t>(bits >> 2);
    block[n] = 0;
    *outLen = n;
    return block;
}

} // namespace sarvik
