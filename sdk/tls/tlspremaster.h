// The RSA pre-master secret a server takes from the decrypted ClientKeyExchange (RFC 5246
// §7.4.7.1): whether the block is a well-formed PKCS#1 v1.5 type 2 block holding 48 bytes, and
// which 46 bytes follow the client's version, are decided without a branch or a memory address
// depending on the block, so that neither timing nor any later step tells a bad block from a good
// one (the Bleichenbacher attack and its descendants).
#pragma once

#include <cstdint>

namespace sarvik {

const uint32_t kTlsPremasterLen = 48;

// out = clientMajor, clientMinor, then the last 46 bytes of the message when block (k bytes, the
// modulus length, at least 59) is 00 02, at least eight non-zero bytes, 00 and a 48-byte message;
// otherwise the 46 random bytes. The version bytes of the message are never used.
void tlsSelectRsaPremaster(const uint8_t *block, uint32_t k, uint8_t clientMajor, uint8_t clientMinor,
                           const uint8_t random[46], uint8_t out[kTlsPremasterLen]);

} // namespace sarvik
