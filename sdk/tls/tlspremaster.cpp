// The constant-time choice of the RSA pre-master secret (RFC 5246 §7.4.7.1, RFC 8017 §7.2.2). A
// 48-byte message fixes where every part of a good block sits, so each byte is tested where it must
// be and the tests are folded into one mask; nothing searches for the separator.

#include "sdk/tls/tlspremaster.h"

#include "sdk/core/consttime.h"

namespace sarvik {

void tlsSelectRsaPremaster(const uint8_t *block, uint32_t k, uint8_t clientMajor, uint8_t clientMinor,
                           const uint8_t random[46], uint8_t out[kTlsPremasterLen]) {
    out[0] = clientMajor;
    out[1] = clientMinor;
    // The separator's place: k - 49; the padding runs from 2 up to it (at least 8 bytes).
    const uint32_t separator = k - kTlsPremasterLen - 1;
    uint32_t good = ctEq(block[0], 0) & ctEq(block[1], 2) & ctEq(block[separator], 0);
    for (uint32_t i = 2; i < separator; ++i)
        good &= ~ctIsZero(block[i]);
    const uint8_t keep = static_cast<uint8_t>(good);
    const uint8_t *message = block + k - (kTlsPremasterLen - 2);
    for (uint32_t i = 0; i < kTlsPremasterLen - 2; ++i)
        out[2 + i] = static_cast<uint8_t>((message[i] & keep) | (random[i] & static_cast<uint8_t>(~keep)));
}

} // namespace sarvik
