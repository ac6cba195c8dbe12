// chacha20-poly1305@openssh.com: SSH's ChaCha20-Poly1305 construction (OpenSSH PROTOCOL.chacha20poly1305),
// which differs from RFC 8439's: ChaCha20 with a 64-bit nonce (the sequence number, big-endian) and a
// 64-bit block counter; the Poly1305 key is the first 32 bytes of block 0; the payload is encrypted
// from block 1; the tag is Poly1305 over the authenticated bytes and the ciphertext alone, without
// padding or lengths. The key here is the main 32-byte key (the first half of the 64 derived bytes).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;

// Checks the tag over aad || in (aad is authenticated, not decrypted: the SSH packet length, or
// nothing), then appends the decrypted bytes to out. False, with nothing appended, for a wrong tag
// or when memory runs out.
bool sshChachaPolyOpen(const uint8_t key[32], uint64_t seqNr, const uint8_t *aad, uint32_t aadLen, const uint8_t *in,
                       uint32_t len, const uint8_t tag[16], DataBuffer &out);

} // namespace sarvik
