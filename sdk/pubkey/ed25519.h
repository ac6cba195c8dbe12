// Ed25519 signatures (PureEdDSA on edwards25519, RFC 8032): SSH host-key verification, signing with
// user keys, and public keys from seeds. Points, scalars and keys are 32-byte little-endian strings;
// a signature is R (32 bytes) followed by S (32 bytes).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// Writes R, S and then the message to signedOut, which must hold messageLen + 64 bytes, and sets
// *signedLenOut to messageLen + 64. secretKey64 is the 32-byte seed followed by the public key; the
// public key signed for is derived from the seed, so a mismatched second half cannot leak the key.
// False only for a null pointer. The message may already sit at signedOut + 64.
bool ed25519Sign(uint8_t *signedOut, uint64_t *signedLenOut, const uint8_t *message, uint64_t messageLen,
                 const uint8_t *secretKey64);

// Checks a 64-byte signature. The prefix bytes (possibly none) are hashed in front of R || A || M;
// with preHash the message's SHA-512 digest stands for the message (the dom2 prefix and PH of
// Ed25519ctx and Ed25519ph are the caller's to supply). A signature whose S is not below the group
// order gives "Invalid Ed25519 signature", a public key that is not the canonical encoding of a
// point "Failed to verify Ed25519 signature (A)"; a signature that does not match returns false
// without a log line.
bool ed25519Verify(const uint8_t *signature64, const uint8_t *message, uint64_t messageLen, const uint8_t *publicKey32,
                   const DataBuffer &prefix, bool preHash, LogBase &log);

// Writes the public key of a 32-byte seed and copies the seed to secretOut (32 bytes). False when a
// pointer is null.
bool ed25519PublicFromSeed(const uint8_t *seed32, uint8_t *publicOut32, uint8_t *secretOut);

// A 64-byte little-endian value reduced modulo the group order L, as 32 bytes.
void ed25519ReduceScalar(uint8_t out32[32], const uint8_t in64[64]);

} // namespace sarvik
