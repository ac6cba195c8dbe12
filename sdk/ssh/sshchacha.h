// chacha20-poly1305@openssh.com: ChaCha20 in its first published form (64-bit block counter, 64-bit
// nonce) and the two-key packet construction of that scheme. The packet length is encrypted under
// the header key (bytes 32-63 of the 64-byte key), the rest under the main key (bytes 0-31) from
// block 1; block 0 of the main stream keys the Poly1305 tag over everything encrypted. The nonce is
// the packet sequence number.
#pragma once

#include <cstdint>

#include "sdk/crypto/cipher/poly1305.h"

namespace sarvik {

// One ChaCha20 keystream.
struct ChaChaState {
    ChaChaState();
    ~ChaChaState();
    ChaChaState(const ChaChaState &) = delete;
    ChaChaState &operator=(const ChaChaState &) = delete;

    uint32_t state[16];    // constant, key, counter (words 12-13, low first), nonce (14-15)
    uint32_t position;     // next unused keystream byte; 64: none left
    uint8_t keystream[64]; // the last block
};

// Constant and the 32-byte key (little-endian words); no keystream left.
void chachaKeySetup(const uint8_t key[32], ChaChaState &s);
// Counter 0 and the 8-byte nonce (two little-endian words); no keystream left.
void chachaIvSetup(const uint8_t nonce[8], ChaChaState &s);
// The next 64 keystream bytes; the 64-bit counter moves on.
void chachaBlock(ChaChaState &s);
// XORs count bytes in place with the keystream.
void chachaXor(uint32_t count, uint8_t *data, ChaChaState &s);

// One direction of chacha20-poly1305@openssh.com.
struct SshChaChaPoly {
    ChaChaState header; // keyed with bytes 32-63: the packet length
    ChaChaState main;   // keyed with bytes 0-31: the rest, and the Poly1305 key
};

static const uint32_t kSshChaChaTagLen = 16;

// Both keys from the 64-byte direction key.
void chachaPolyKeySetup(const uint8_t key[64], SshChaChaPoly &pair);
// Both streams at the packet's nonce (the sequence number); the main stream at block 1.
void chachaPolyPacketSetup(SshChaChaPoly &pair, uint32_t seqNr);
// The tag over the len encrypted bytes of a packet (length field included), written behind them.
void chachaPolyTag(SshChaChaPoly &pair, uint8_t *packet, uint32_t len, uint32_t seqNr);
// Compares, in constant time, the tag that follows the rest with the one computed over the four
// encrypted length bytes and the encrypted rest. Leaves the main stream at block 1.
[[nodiscard]] bool chachaPolyVerify(SshChaChaPoly &pair, const uint8_t lengthBytes[4], const uint8_t *rest,
                                    uint32_t restLen, uint32_t seqNr);

} // namespace sarvik
