#include "sdk/pubkey/p256field.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/cpufeatures.h"

namespace sarvik {

const Fe kFeP = {{0xffffffffffffffff, 0x00000000ffffffff, 0, 0xffffffff00000001}};
const Fe kFeN = {{0xf3b9cac2fc632551, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000}};
#if defined(__x86_64__)
const bool kFeMulx = cpuHas(CPU_BMI2 | CPU_ADX);
#endif
const uint64_t kScN0Inv = 0xccd1c8aaee00bc4f;
const Fe kFeOneP = {{1, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe}}; // R mod p

namespace p256detail {

const Fe kR2P = {{3, 0xfffffffbffffffff, 0xfffffffffffffffe, 0x00000004fffffffd}};
const Fe kR2N = {{0x83244c95be79eea2, 0x4699799c49bd6fa6, 0x2845b2392b6bec59, 0x66e12d94f3d95620}};
const Fe kNMinus2 = {{0xf3b9cac2fc63254f, 0xbce6faada7179e84, 0xffffffffffffffff, 0xffffffff00000000}};

void feSqrN(Fe &r, const Fe &a, int times) {
    r = a;
    for (int i = 0; i < times; ++i)
        feSqr(r, r);
}

} // namespace p256detail

// p - 2 = ffffffff 00000001 00000000 00000000 00000000 ffffffff ffffffff fffffffd (32-bit words).
void feInverse(Fe &r, const Fe &a) {
    Fe x2, x3, x6, x12, x15, x30, x32, t;
    feSqr(t, a);
    feMul(x2, t, a); // a^(2^2 - 1)
    feSqr(t, x2);
    feMul(x3, t, a);
    p256detail::feSqrN(t, x3, 3);
    feMul(x6, t, x3);
    p256detail::feSqrN(t, x6, 6);
    feMul(x12, t, x6);
    p256detail::feSqrN(t, x12, 3);
    feMul(x15, t, x3);
    p256detail::feSqrN(t, x15, 15);
    feMul(x30, t, x15);
    p256detail::feSqrN(t, x30, 2);
    feMul(x32, t, x2); // 32 ones
    p256detail::feSqrN(t, x32, 32);
    feMul(t, t, a);               // ffffffff 00000001
    p256detail::feSqrN(t, t, 96); // then three zero words
    p256detail::feSqrN(t, t, 32);
    feMul(t, t, x32);
    p256detail::feSqrN(t, t, 32);
    feMul(t, t, x32);
    p256detail::feSqrN(t, t, 30);
    feMul(t, t, x30);
    p256detail::feSqrN(t, t, 2);
    feMul(r, t, a); // fffffffd
}

void feToMont(Fe &r, const Fe &a) {
    feMul(r, a, p256detail::kR2P);
}

void feFromMont(Fe &r, const Fe &a) {
    const p256detail::u64 t[8] = {a.v[0], a.v[1], a.v[2], a.v[3], 0, 0, 0, 0};
    p256detail::reduceP(r, t);
}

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
        const p256detail::u64 q = t[0] * kScN0Inv;
        c = (static_cast<p256detail::u128>(q) * kFeN.v[0] + t[0]) >> 64;
        for (int j = 1; j < 4; ++j) {
            c += static_cast<p256detail::u128>(q) * kFeN.v[j] + t[j];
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
    const p256detail::u64 top = p256detail::add4(t, a, b);
    p256detail::reduceOnce(r, t, top, kFeN);
}

void scToMont(Fe &r, const Fe &a) {
    scMul(r, a, p256detail::kR2N);
}

void scSqr(Fe &r, const Fe &a) {
#if defined(__x86_64__)
    if (kFeMulx) return scSqrMulx(r, a);
#endif
    scMulPortable(r, a, a);
}

// a^(n - 2): the top half of n - 2 (ffffffff 00000000 ffffffff ffffffff) by an addition chain, the low
// half in fixed 4-bit windows. The exponent is public, so neither depends on a.
void scInverse(Fe &r, const Fe &a) {
    Fe table[16] = {}, x32, t;
    table[1] = a;
    for (int i = 2; i < 16; ++i)
        scMul(table[i], table[i - 1], a);
    x32 = table[3]; // ones: 2, then 4, 8, 16, 32
    for (int ones = 2; ones < 32; ones *= 2) {
        t = x32;
        for (int i = 0; i < ones; ++i)
            scSqr(t, t);
        scMul(x32, t, x32);
    }
    t = x32;
    for (int i = 0; i < 64; ++i)
        scSqr(t, t);
    scMul(t, t, x32);
    for (int i = 0; i < 32; ++i)
        scSqr(t, t);
    scMul(t, t, x32);
    for (int nibble = 31; nibble >= 0; --nibble) {
        for (int i = 0; i < 4; ++i)
            scSqr(t, t);
        scMul(t, t, table[(p256detail::kNMinus2.v[nibble / 16] >> (4 * (nibble % 16))) & 0xF]);
    }
    r = t;
    secureWipe(table, sizeof(table));
    secureWipe(&x32, sizeof(x32));
    secureWipe(&t, sizeof(t));
}

} // namespace sarvik
