/*
 * Holds the constants and out-of-line routines for arithmetic modulo the P-256 prime and group
 * order. Values enter through feFromBytes, which only assembles limbs, and feToMont or scToMont
 * then puts them in the Montgomery form the products work on. On the way out feFromMont has to
 * come before feToBytes. Inversion hands the limbs to the modinv code and repairs the power of R
 * with one product.
 */
#include "sdk/pubkey/p256field.h"

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/modinv.h"

namespace sarvik {

const Fe kFeP = {{0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001}};
const Fe kFeN = {{0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000}};
#if defined(__x86_64__)
// Until this initializer has run the flag reads false, so a product made by another file's static
// initializer takes the portable path and gets the same limbs.
const bool kFeMulx = cpuHas(CPU_BMI2 | CPU_ADX);

void feMulFallback(Fe &r, const Fe &a, const Fe &b) {
    feMulPortable(r, a, b);
}

void feSqrFallback(Fe &r, const Fe &a) {
    feSqrPortable(r, a);
}
#endif
const uint64_t kScN0Inv = 0xccd1c8aaee00bc4f;

namespace p256detail {

const Fe kR2P = {{3, 0xfffffffbffffffff, 0xfffffffffffffffe, 0x00000004fffffffd}};
const Fe kR2N = {{0x83244c95be79eea2, 0x4699799c49bd6fa6, 0x2845b2392b6bec59, 0x66e12d94f3d95620}};
const Fe kR3P = {{0xfffffffd0000000a, 0xffffffedfffffff7, 0x00000005fffffffc, 0x0000001800000001}};
const Fe kR3N = {{0xac8ebec90b65a624, 0x111f28ae0c0555c9, 0x2543b9246ba5e93f, 0x503a54e76407be65}};
// The moduli are spelled out again because kFeP and kFeN are const, not constexpr, and cannot feed
// a constant expression; the limbs must stay equal to theirs.
constexpr ModInv<4> kInvP = makeModInv<4>({0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001});
constexpr ModInv<4> kInvN =
    makeModInv<4>({0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000});

} // namespace p256detail

// The inverse of a R is a^-1 R^-1; one product with R^3 gives a^-1 R.
void feInverse(Fe &r, const Fe &a) {
    modInverse(r.v, a.v, p256detail::kInvP);
    feMul(r, r, p256detail::kR3P);
}

void feInverseVartime(Fe &r, const Fe &a) {
    modInverseVartime(r.v, a.v, p256detail::kInvP);
    feMul(r, r, p256detail::kR3P);
}

void feToMont(Fe &r, const Fe &a) {
    // Multiplying by R^2 and dividing by R leaves a R.
    feMul(r, a, p256detail::kR2P);
}

void feFromMont(Fe &r, const Fe &a) {
    // With a zero high half the reduction alone divides by R; the copy also lets r be a.
    const p256detail::u64 t[8] = {a.v[0], a.v[1], a.v[2], a.v[3], 0, 0, 0, 0};
    p256detail::reduceP(r, t);
}

// Limb 0 comes from bytes 24 to 31. Nothing is reduced here, so a string of p or more stays that
// large.
void feFromBytes(Fe &r, const uint8_t be[32]) {
    for (int i = 0; i < 4; ++i) {
        p256detail::u64 v = 0;
        for (int j = 0; j < 8; ++j)
            v = (v << 8) | be[8 * (3 - i) + j];
        r.v[i] = v;
    }
}

void feToBytes(const Fe &a, uint8_t be[32]) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            be[8 * (3 - i) + j] = static_cast<uint8_t>(a.v[i] >> (56 - 8 * j));
}

// Montgomery products modulo n, one row of the product and one of the reduction at a time.
void scMulPortable(Fe &r, const Fe &a, const Fe &b) {
    p256detail::u64 t[6] = {0};
    for (int i = 0; i < 4; ++i) {
        p256detail::u128 c = 0;
        for (int j = 0; j < 4; ++j) {
            c += static_cast<p256detail::u128>(a.v[j]) * b.v[i] + t[j];
            t[j] = static_cast<p256detail::u64>(c);
            c >>= 64;
        }
        c += t[4];
        t[4] = static_cast<p256detail::u64>(c);
        t[5] = static_cast<p256detail::u64>(c >> 64);
        // q makes the lowest limb vanish: for t[0] = 1, q is kScN0Inv, q n ends in a limb of all
        // ones, and adding 1 clears it.
        const p256detail::u64 q = t[0] * kScN0Inv;
        c = (static_cast<p256detail::u128>(q) * kFeN.v[0] + t[0]) >> 64;
        for (int j = 1; j < 4; ++j) {
            c += static_cast<p256detail::u128>(q) * kFeN.v[j] + t[j];
            // Storing one place lower is the division by 2^64, exact because the dropped limb is
            // zero.
            t[j - 1] = static_cast<p256detail::u64>(c);
            c >>= 64;
        }
        c += t[4];
        t[3] = static_cast<p256detail::u64>(c);
        t[4] = t[5] + static_cast<p256detail::u64>(c >> 64);
    }
    const Fe low = {{t[0], t[1], t[2], t[3]}};
    p256detail::reduceOnce(r, low, t[4], kFeN);
}

void scMul(Fe &r, const Fe &a, const Fe &b) {
#if defined(__x86_64__)
    if (kFeMulx) return scMulMulx(r, a, b);
#endif
    scMulPortable(r, a, b);
}

void scAdd(Fe &r, const Fe &a, const Fe &b) {
    Fe t;
    // Two values below n can sum past 2^256, so the carry must reach the reduction.
    const p256detail::u64 top = p256detail::add4(t, a, b);
    p256detail::reduceOnce(r, t, top, kFeN);
}

void scToMont(Fe &r, const Fe &a) {
    // kR2N is below n, so a itself may be any 256-bit value and the result is still fully reduced.
    scMul(r, a, p256detail::kR2N);
}

void scInverse(Fe &r, const Fe &a) {
    modInverse(r.v, a.v, p256detail::kInvN);
    scMul(r, r, p256detail::kR3N);
}

void scInverseVartime(Fe &r, const Fe &a) {
    modInverseVartime(r.v, a.v, p256detail::kInvN);
    scMul(r, r, p256detail::kR3N);
}

} // namespace sarvik
