// secp256k1 (SEC 2 version 2 section 2.4.1: y^2 = x^3 + 7 over p = 2^256 - 2^32 - 977) on fixed
// 256-bit numbers. No branch and no memory address depends on a scalar, a nonce or a private key:
// choices are masked word operations, loops have fixed counts, tables are read whole. The point
// formulas are the homogeneous projective ones (x = X / Z, y = Y / Z); the point at infinity is any
// point with X = 0, Y != 0, Z = 0, canonically (0, 1, 0).
#pragma once

#include <cstdint>

namespace sarvik {

class mp_int;

// Eight 32-bit words, least significant first.
struct K256Num {
    uint32_t w[8];
};

struct K256Point {
    K256Num X, Y, Z;
};

extern const K256Num k256P;
extern const K256Num k256N;
extern const K256Point k256G;
extern const K256Point k256Infinity;

// ---- conversions ----
// Exactly 64 hexadecimal digits, most significant first.
K256Num k256FromHex(const char *hex);
K256Num k256FromBytes(const uint8_t bytes[32]); // big-endian
void k256ToBytes(const K256Num &a, uint8_t out[32]);
// False, leaving out untouched, when the value is negative or needs more than 32 bytes.
bool k256FromMpInt(const mp_int &v, K256Num &out);
bool k256ToMpInt(const K256Num &a, mp_int &out);

// ---- word primitives (flag 0 or 1) ----
uint32_t k256AddIf(K256Num &a, const K256Num &b, uint32_t flag); // a += flag ? b : 0; the carry
uint32_t k256SubIf(K256Num &a, const K256Num &b, uint32_t flag); // a -= flag ? b : 0; the borrow
uint32_t k256Shl1(K256Num &a);                                   // the bit shifted out
void k256ShrIf(K256Num &a, uint32_t flag);
void k256CopyIf(K256Num &a, const K256Num &b, uint32_t flag);
void k256SwapIf(K256Num &a, K256Num &b, uint32_t flag);
uint32_t k256Equal(const K256Num &a, const K256Num &b);
uint32_t k256NotEqual(const K256Num &a, const K256Num &b);
uint32_t k256Less(const K256Num &a, const K256Num &b);
uint32_t k256IsZero(const K256Num &a);

// ---- modular operations (inputs below the modulus) ----
void k256ReduceP(const K256Num &in, K256Num &out); // in minus p once when in >= p
void k256FieldAdd(K256Num &a, const K256Num &b);
void k256FieldSub(K256Num &a, const K256Num &b);
void k256FieldDouble(K256Num &a);
void k256FieldMul(K256Num &a, const K256Num &b);
void k256MulModN(K256Num &a, const K256Num &b);
// a = a^-1 mod m for an odd m (p or n) by a fixed 512 rounds of binary extended Euclid; 0 stays 0.
void k256ModInverse(K256Num &a, const K256Num &m);

// ---- points ----
K256Point k256MakePoint(const K256Num &x, const K256Num &y);
uint32_t k256IsInfinity(const K256Point &P);
void k256PointDouble(K256Point &P);
void k256PointAdd(K256Point &P1, const K256Point &P2);
// P = k P with a fixed 4-bit window: 64 additions, 252 doublings, 1,024 masked table copies.
void k256ScalarMul(K256Point &P, const K256Num &k);
void k256ToAffine(K256Point &P);
void k256MulPoint(K256Point &out, const K256Num &k, const K256Point &P); // affine
uint32_t k256OnCurve(const K256Point &P);                                // for Z = 1

// ---- ECDSA cores ----
// d the private scalar in [1, n - 1], e the 32 hash bytes, nonce k as 32 big-endian bytes. The result
// (1 signed, 0 the nonce must be replaced: k = 0, k >= n, r = 0 or s = 0) is computed without a
// branch; s is in low-S form (s <= n - s).
uint32_t k256SignCore(const K256Num &d, const uint8_t hash[32], const uint8_t nonce[32], K256Num &r, K256Num &s);
// Q = (x, y, 1). Valid when 0 < r, s < n, Q is on the curve with order n, and x(u1 G + u2 Q) mod n = r.
bool k256VerifyCore(const K256Point &Q, const uint8_t hash[32], const K256Num &r, const K256Num &s);

} // namespace sarvik
