// NIST P-256 (FIPS 186-4 D.1.2.3) on four 64-bit limbs, for ECDSA and ECDH. The field uses the
// prime's special form (its Montgomery factor is 1, so each reduction step is one multiplication),
// the group order has its own Montgomery arithmetic, and both invert by safegcd (variable time only
// for verification's public s).
//
// Everything that takes a secret (the private key, a nonce, an ECDH scalar) runs in constant time:
// fixed loop counts, masked choices, tables read whole. k G adds one entry per signed 6-bit window of
// a table of the generator's multiples built once per process, in AVX-512 IFMA lanes where the CPU
// has them (p256lanes.h). The point code is eccpoint.h's over the field's P256Field: k P doubles and
// adds over signed 5-bit windows of sixteen multiples of P; verification, whose inputs are all
// public, takes its variable-time path (named so): width-5 NAF over the key's odd multiples made
// affine, width 12 over a table of G's odd multiples, and x(R) compared to r without leaving
// Jacobian form.
//
// Numbers are 32-byte big-endian strings. Scalars must lie in [1, n - 1] and points on the curve:
// the callers check both.
#pragma once

#include <cstdint>

namespace sarvik {

// (x, y) = k G; false only when the process cannot allocate the generator table.
bool p256MulBase(const uint8_t k[32], uint8_t x[32], uint8_t y[32]);
// (x, y) = k P for a secret k and a public P; false when the result is the point at infinity.
bool p256Mul(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32], uint8_t x[32], uint8_t y[32]);

// The ECDSA signature of a digest e (the leftmost 256 bits of the hash, any value below 2^256) in two
// steps, so a caller can refuse an r before paying for s: r = x(k G) mod n, for up to two nonces at
// once (their k G side by side in vector lanes where the CPU has them, and one inversion for all),
// then s = k^-1 (e + d r) mod n. nonZero[i], and p256SignS's result, is 1 when the value is not zero
// and 0 otherwise, without a branch on k or d. p256SignR is false only when the count is not 1 or 2
// or the table cannot be allocated.
bool p256SignR(const uint8_t (*k)[32], int count, uint8_t (*r)[32], uint32_t *nonZero);
uint32_t p256SignS(const uint8_t k[32], const uint8_t d[32], const uint8_t r[32], const uint8_t e[32], uint8_t s[32]);

// (x, y) = u1 G + u2 Q for public scalars below 2^256; false at infinity. Variable time.
bool p256MulAddVartime(const uint8_t u1[32], const uint8_t qx[32], const uint8_t qy[32], const uint8_t u2[32],
                       uint8_t x[32], uint8_t y[32]);

// True when (r, s) is a valid signature of e by the key (qx, qy); r and s outside [1, n - 1] are
// refused. Variable time: public inputs only.
bool p256VerifyVartime(const uint8_t qx[32], const uint8_t qy[32], const uint8_t e[32], const uint8_t r[32],
                       const uint8_t s[32]);

} // namespace sarvik
