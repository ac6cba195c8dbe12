// X25519 key agreement (RFC 7748) for the TLS "x25519" group and the SSH curve25519 key exchange.
// Keys and results are 32-byte little-endian strings.
#pragma once

#include <cstdint>

namespace sarvik {

// The X25519 function: the clamped scalar times the point with u-coordinate u (bit 255 of u is
// ignored, RFC 7748 section 5). The clamping is done on a copy; out may be scalar or u.
void curve25519ScalarMult(uint8_t out[32], const uint8_t scalar[32], const uint8_t u[32]);

// Copies the 32 secret bytes into privateOut unchanged and writes X25519(secret, 9) to publicOut.
// False, with nothing written, when a pointer is null.
bool x25519KeyPair(const uint8_t *secret32, uint8_t *publicOut32, uint8_t *privateOut32);

// A key pair from 32 bytes of the secure random generator; false when it cannot draw.
bool x25519GenerateKeyPair(uint8_t *publicOut32, uint8_t *privateOut32);

// X25519(private, peer). False when a pointer is null or the result is all zero (a peer value of
// small order, which would make the secret predictable); the output is then all zero.
bool x25519SharedSecret(const uint8_t *private32, const uint8_t *peerPublic32, uint8_t *sharedOut32);

} // namespace sarvik
