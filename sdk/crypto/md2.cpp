#include "sdk/crypto/md2.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"

#include <cstring>

namespace sarvik {

// The permutation of 0..255 built from the digits of pi (RFC 1319).
static const uint8_t kS[256] = {
    41,  46,  67,  201, 162, 216, 124, 1,   61,  54,  84,  161, 236, 240, 6,   19,  98,  167, 5,   243, 192, 199,
    115, 140, 152, 147, 43,  217, 188, 76,  130, 202, 30,  155, 87,  60,  253, 212, 224, 22,  103, 66,  111, 24,
    138, 23,  229, 18,  190, 78,  196, 214, 218, 158, 222, 73,  160, 251, 245, 142, 187, 47,  238, 122, 169, 104,
    121, 145, 21,  178, 7,   63,  148, 194, 16,  137, 11,  34,  95,  33,  128, 127, 93,  154, 90,  144, 50,  39,
    53,  62,  204, 231, 191, 247, 151, 3,   255, 25,  48,  179, 72,  165, 181, 209, 215, 94,  146, 42,  172, 86,
    170, 198, 79,  184, 56,  210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116, 4,   241, 69,  157, 112, 89,
    100, 113, 135, 32,  134, 91,  207, 101, 230, 45,  168, 2,   27,  96,  37,  173, 174, 176, 185, 246, 28,  70,
    97,  105, 52,  64,  126, 15,  85,  71,  163, 35,  221, 81,  175, 58,  195, 92,  249, 206, 186, 197, 234, 38,
    44,  83,  13,  110, 133, 40,  132, 9,   211, 223, 205, 244, 65,  129, 77,  82,  106, 220, 55,  200, 108, 193,
    171, 250, 36,  225, 123, 8,   12,  189, 177, 74,  120, 136, 149, 139, 227, 99,  232, 109, 233, 203, 213, 254,
    59,  0,   29,  57,  242, 239, 183, 14,  102, 88,  208, 228, 166, 119, 114, 248, 235, 117, 75,  10,  49,  68,
    80,  180, 143, 237, 31,  26,  219, 153, 141, 51,  159, 17,  131, 20};

// Initialised here as well, so an object is never used with indeterminate state.
_svMd2::_svMd2() {
    initialize();
}

_svMd2::~_svMd2() {
    initialize();
}

void _svMd2::initialize() {
    secureWipe(m_checksum, sizeof(m_checksum));
    secureWipe(m_state, sizeof(m_state));
    secureWipe(m_block, sizeof(m_block));
    m_count = 0;
}

// The block transform: mixes one 16-byte block into the 48-byte state.
void _svMd2::transform(const uint8_t *block) {
    for (int j = 0; j < 16; ++j) {
        m_state[16 + j] = block[j];
        m_state[32 + j] = uint8_t(m_state[16 + j] ^ m_state[j]);
    }
    unsigned t = 0;
    for (unsigned j = 0; j < 18; ++j) {
        for (int k = 0; k < 48; ++k)
            t = m_state[k] ^= kS[t];
        t = (t + j) & 0xff;
    }
}

// The checksum step: the running checksum byte is XORed in, as in the standard's reference code.
void _svMd2::checksum(const uint8_t *block) {
    uint8_t l = m_checksum[15];
    for (int j = 0; j < 16; ++j)
        l = m_checksum[j] ^= kS[block[j] ^ l];
}

void _svMd2::update(const void *data, uint32_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!p) return;
    while (len) {
        const uint32_t take = len < 16 - m_count ? len : 16 - m_count;
        std::memcpy(m_block + m_count, p, take);
        m_count += take;
        p += take;
        len -= take;
        if (m_count == 16) {
            transform(m_block);
            checksum(m_block);
            m_count = 0;
        }
    }
}

void _svMd2::final(uint8_t *out) {
    if (!out) return;
    const uint8_t n = uint8_t(16 - m_count);
    std::memset(m_block + m_count, n, n);
    transform(m_block);
    checksum(m_block);
    // The checksum is the last block; it goes through the transform alone.
    uint8_t last[16];
    std::memcpy(last, m_checksum, 16);
    transform(last);
    std::memcpy(out, m_state, 16);
}

void _svMd2::digestBytes(const void *data, uint32_t len, uint8_t *out) {
    initialize();
    update(data, len);
    final(out);
}

} // namespace sarvik
