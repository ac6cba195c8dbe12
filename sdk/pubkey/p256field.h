// Arithmetic modulo the P-256 prime p = 2^256 - 2^224 + 2^192 + 2^96 - 1 (fe*) and modulo the group
// order n (sc*), on four 64-bit limbs, least significant first, in Montgomery form (R = 2^256) unless
// a name says otherwise. Since -p^-1 = 1 mod 2^64 and p's low limbs are 2^96 - 1, one Montgomery
// step for p is the product of the quotient digit with p's top limb, the rest shifts. Every value
// stays fully reduced, so equal numbers have equal limbs; no branch or address depends on a value.
#pragma once

#include <cstdint>

#include "sdk/pubkey/eccfield.h"

namespace sarvik {

using Fe = FieldElem<4>;

extern const Fe kFeP, kFeN;
extern const uint64_t kScN0Inv; // -n^-1 mod 2^64

namespace p256detail {

using u64 = uint64_t;
using u128 = unsigned __int128;

constexpr u64 kP3 = 0xffffffff00000001;

// The double-width product a b, eight limbs.
inline void mulWide(u64 t[8], const Fe &a, const Fe &b) {
    u128 c = 0;
    for (int j = 0; j < 4; ++j) {
        c += static_cast<u128>(a.v[j]) * b.v[0];
        t[j] = static_cast<u64>(c);
        c >>= 64;
    }
    t[4] = static_cast<u64>(c);
    for (int i = 1; i < 4; ++i) {
        c = 0;
        for (int j = 0; j < 4; ++j) {
            c += static_cast<u128>(a.v[j]) * b.v[i] + t[i + j];
            t[i + j] = static_cast<u64>(c);
            c >>= 64;
        }
        t[i + 4] = static_cast<u64>(c);
    }
}

// a^2: the products above the diagonal once, doubled, plus the squares.
inline void sqrWide(u64 t[8], const Fe &a) {
    u128 c = static_cast<u128>(a.v[0]) * a.v[1];
    t[1] = static_cast<u64>(c);
    c = (c >> 64) + static_cast<u128>(a.v[0]) * a.v[2];
    t[2] = static_cast<u64>(c);
    c = (c >> 64) + static_cast<u128>(a.v[0]) * a.v[3];
    t[3] = static_cast<u64>(c);
    t[4] = static_cast<u64>(c >> 64);
    c = static_cast<u128>(a.v[1]) * a.v[2] + t[3];
    t[3] = static_cast<u64>(c);
    c = (c >> 64) + static_cast<u128>(a.v[1]) * a.v[3] + t[4];
    t[4] = static_cast<u64>(c);
    t[5] = static_cast<u64>(c >> 64);
    c = static_cast<u128>(a.v[2]) * a.v[3] + t[5];
    t[5] = static_cast<u64>(c);
    t[6] = static_cast<u64>(c >> 64);
    t[7] = t[6] >> 63;
    for (int i = 6; i > 1; --i)
        t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    t[1] <<= 1;
    t[0] = 0;
    c = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 s = static_cast<u128>(a.v[i]) * a.v[i];
        c += static_cast<u128>(t[2 * i]) + static_cast<u64>(s);
        t[2 * i] = static_cast<u64>(c);
        c = (c >> 64) + t[2 * i + 1] + static_cast<u64>(s >> 64);
        t[2 * i + 1] = static_cast<u64>(c);
        c >>= 64;
    }
}

inline u64 sub4(Fe &r, const Fe &a, const Fe &b) {
    u64 borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 d = static_cast<u128>(a.v[i]) - b.v[i] - borrow;
        r.v[i] = static_cast<u64>(d);
        borrow = static_cast<u64>(d >> 127);
    }
    return borrow;
}

inline u64 add4(Fe &r, const Fe &a, const Fe &b) {
    u128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<u128>(a.v[i]) + b.v[i];
        r.v[i] = static_cast<u64>(c);
        c >>= 64;
    }
    return static_cast<u64>(c);
}

inline void select(Fe &r, const Fe &a, u64 flag) {
    const u64 m = 0 - flag;
    for (int i = 0; i < 4; ++i)
        r.v[i] ^= (r.v[i] ^ a.v[i]) & m;
}

// r = t + top 2^256 less m once when that is at least m; t + top 2^256 < 2 m.
inline void reduceOnce(Fe &r, const Fe &t, u64 top, const Fe &m) {
    Fe d;
    const u64 borrow = sub4(d, t, m);
    r = t;
    select(r, d, top | (borrow ^ 1));
}

// Montgomery reduction of a double-width value below p 2^256: four steps on the low half, each
// adding q p for q the lowest limb (q p = q 2^96 + q (2^64 - 2^32 + 1) 2^192 - q), then the high half.
inline void reduceP(Fe &r, const u64 t[8]) {
    u64 w0 = t[0], w1 = t[1], w2 = t[2], w3 = t[3];
    for (int i = 0; i < 4; ++i) {
        const u64 q = w0;
        u128 c = static_cast<u128>(w1) + (q << 32);
        w0 = static_cast<u64>(c);
        c = (c >> 64) + w2 + (q >> 32);
        w1 = static_cast<u64>(c);
        const u128 m = static_cast<u128>(q) * kP3;
        c = (c >> 64) + w3 + static_cast<u64>(m);
        w2 = static_cast<u64>(c);
        w3 = static_cast<u64>(c >> 64) + static_cast<u64>(m >> 64);
    }
    const Fe low = {{w0, w1, w2, w3}}, high = {{t[4], t[5], t[6], t[7]}};
    Fe sum;
    const u64 top = add4(sum, low, high);
    reduceOnce(r, sum, top, kFeP);
}

} // namespace p256detail

inline uint64_t feIsZero(const Fe &a) {
    const uint64_t d = a.v[0] | a.v[1] | a.v[2] | a.v[3];
    return ((d | (0 - d)) >> 63) ^ 1;
}

// r = flag ? a : r, for flag 0 or 1.
inline void feSelect(Fe &r, const Fe &a, uint64_t flag) {
    p256detail::select(r, a, flag);
}

// Plain four-limb sums with their carry or borrow.
inline uint64_t feAdd4(Fe &r, const Fe &a, const Fe &b) {
    return p256detail::add4(r, a, b);
}
inline uint64_t feSub4(Fe &r, const Fe &a, const Fe &b) {
    return p256detail::sub4(r, a, b);
}

// Products and sums modulo p.

// The portable products; the MULX/ADX product (x86-64 with BMI2 and ADX) gives the same limbs.
inline void feMulPortable(Fe &r, const Fe &a, const Fe &b) {
    uint64_t t[8];
    p256detail::mulWide(t, a, b);
    p256detail::reduceP(r, t);
}

inline void feSqrPortable(Fe &r, const Fe &a) {
    uint64_t t[8];
    p256detail::sqrWide(t, a);
    p256detail::reduceP(r, t);
}

#if defined(__x86_64__)
// The MULX/ADX Montgomery products and the sums, as steps of assembly that p256.cpp's doubling
// strings together too. A product takes one row per limb of b, on two carry chains, then one
// reduction step, with the result's six words rotating through the registers. The blocks read their
// operands through pointers (limb i of the value at byte offset O from pointer operand B is
// SARVIK_P256_AT(i, O, B)) and here also name the limbs they read as memory operands: with no memory
// clobber the compiler keeps its other values in registers across them. They stay volatile: GCC
// merged two non-volatile ones of a loop of in-place doublings. The registers are the named
// operands a0 to a5, b0, b1, lo, hi, z and d (rdx).

// clang-format off
#define SARVIK_P256_LIMBS(v) "m"(*reinterpret_cast<const uint64_t(*)[4]>(v))
#define SARVIK_P256_AT(i, O, B) #i "*8+" #O "(%[" #B "])"

// T0..T5 += a b[i]; T5 starts at zero (its XOR clears both carry flags), z is zero.
#define SARVIK_P256_ROW(i, AO, AB, BO, BB, T0, T1, T2, T3, T4, T5)                                                    \
    "movq " SARVIK_P256_AT(i, BO, BB) ", %%rdx\n\txorl %k[" #T5 "], %k[" #T5 "]\n\t"                                   \
    "mulxq " SARVIK_P256_AT(0, AO, AB) ", %[lo], %[hi]\n\tadcxq %[lo], %[" #T0 "]\n\tadoxq %[hi], %[" #T1 "]\n\t"     \
    "mulxq " SARVIK_P256_AT(1, AO, AB) ", %[lo], %[hi]\n\tadcxq %[lo], %[" #T1 "]\n\tadoxq %[hi], %[" #T2 "]\n\t"     \
    "mulxq " SARVIK_P256_AT(2, AO, AB) ", %[lo], %[hi]\n\tadcxq %[lo], %[" #T2 "]\n\tadoxq %[hi], %[" #T3 "]\n\t"     \
    "mulxq " SARVIK_P256_AT(3, AO, AB) ", %[lo], %[hi]\n\tadcxq %[lo], %[" #T3 "]\n\tadoxq %[hi], %[" #T4 "]\n\t"     \
    "adcxq %[z], %[" #T4 "]\n\tadoxq %[z], %[" #T5 "]\n\tadcxq %[z], %[" #T5 "]\n\t"
// The first row, into a0..a4 (a5 zero); z is zeroed for the rows after it, which only read it.
#define SARVIK_P256_ROW0(AO, AB, BO, BB)                                                                              \
    "xorl %k[a5], %k[a5]\n\txorl %k[z], %k[z]\n\tmovq " SARVIK_P256_AT(0, BO, BB) ", %%rdx\n\t"                        \
    "mulxq " SARVIK_P256_AT(0, AO, AB) ", %[a0], %[a1]\n\t"                                                           \
    "mulxq " SARVIK_P256_AT(1, AO, AB) ", %[lo], %[a2]\n\taddq %[lo], %[a1]\n\t"                                      \
    "mulxq " SARVIK_P256_AT(2, AO, AB) ", %[lo], %[a3]\n\tadcq %[lo], %[a2]\n\t"                                      \
    "mulxq " SARVIK_P256_AT(3, AO, AB) ", %[lo], %[a4]\n\tadcq %[lo], %[a3]\n\tadcq $0, %[a4]\n\t"

// Modulo p: q = T0, and T1..T5 += (q << 32, q >> 32, q (2^64 - 2^32 + 1) on two words), which is
// (q p + q) / 2^64 since p = 2^256 - 2^224 + 2^192 + 2^96 - 1. MULX leaves the flags alone, so the
// product of p's top limb joins the carry chain of the shifted words.
#define SARVIK_P256_REDUCE(T0, T1, T2, T3, T4, T5)                                                                     \
    "movq %[" #T0 "], %%rdx\n\tmovq %[" #T0 "], %[lo]\n\tshlq $32, %[lo]\n\tshrq $32, %[" #T0 "]\n\t"                  \
    "addq %[lo], %[" #T1 "]\n\tadcq %[" #T0 "], %[" #T2 "]\n\tmulxq %[p3], %[lo], %[hi]\n\t"                           \
    "adcq %[lo], %[" #T3 "]\n\tadcq %[hi], %[" #T4 "]\n\tadcq $0, %[" #T5 "]\n\t"

// R0..R3 (top word TOP, the value below 2 p) less p unless that borrows, by way of the copies C0..C3
// and the constant's register K.
#define SARVIK_P256_FINISH(R0, R1, R2, R3, C0, C1, C2, C3, TOP, K)                                                    \
    "movq %[" #R0 "], %[" #C0 "]\n\tmovq %[" #R1 "], %[" #C1 "]\n\t"                                                  \
    "movq %[" #R2 "], %[" #C2 "]\n\tmovq %[" #R3 "], %[" #C3 "]\n\t"                                                  \
    "subq $-1, %[" #C0 "]\n\tmovl $0xffffffff, %k[" #K "]\n\tsbbq %[" #K "], %[" #C1 "]\n\tsbbq $0, %[" #C2 "]\n\t"   \
    "movabsq $0xffffffff00000001, %[" #K "]\n\tsbbq %[" #K "], %[" #C3 "]\n\tsbbq $0, %[" #TOP "]\n\t"                \
    "cmovncq %[" #C0 "], %[" #R0 "]\n\tcmovncq %[" #C1 "], %[" #R1 "]\n\t"                                            \
    "cmovncq %[" #C2 "], %[" #R2 "]\n\tcmovncq %[" #C3 "], %[" #R3 "]\n\t"

// a b R^-1 mod p into a4 a5 a0 a1.
#define SARVIK_P256_MUL(AO, AB, BO, BB)                                                                               \
    SARVIK_P256_ROW0(AO, AB, BO, BB)                                                                                  \
    SARVIK_P256_REDUCE(a0, a1, a2, a3, a4, a5)                                                                        \
    SARVIK_P256_ROW(1, AO, AB, BO, BB, a1, a2, a3, a4, a5, a0)                                                        \
    SARVIK_P256_REDUCE(a1, a2, a3, a4, a5, a0)                                                                        \
    SARVIK_P256_ROW(2, AO, AB, BO, BB, a2, a3, a4, a5, a0, a1)                                                        \
    SARVIK_P256_REDUCE(a2, a3, a4, a5, a0, a1)                                                                        \
    SARVIK_P256_ROW(3, AO, AB, BO, BB, a3, a4, a5, a0, a1, a2)                                                        \
    SARVIK_P256_REDUCE(a3, a4, a5, a0, a1, a2)                                                                        \
    SARVIK_P256_FINISH(a4, a5, a0, a1, lo, hi, z, d, a2, a3)

// Reduction of the low half w0..w3 by one limb (the same step as above on a four-word window): the
// window moves to W1 W2 W3 W0.
#define SARVIK_P256_REDUCE4(W0, W1, W2, W3)                                                                            \
    "movq %[" #W0 "], %%rdx\n\tmovq %[" #W0 "], %[lo]\n\tshlq $32, %[lo]\n\tshrq $32, %[" #W0 "]\n\t"                  \
    "addq %[lo], %[" #W1 "]\n\tadcq %[" #W0 "], %[" #W2 "]\n\tmulxq %[p3], %[lo], %[" #W0 "]\n\t"                      \
    "adcq %[lo], %[" #W3 "]\n\tadcq $0, %[" #W0 "]\n\t"

// a^2 R^-1 mod p into a0..a3: the products above the diagonal once, doubled, plus the squares, into
// a0..a5 b0 b1; the four reduction steps on the low half and the high half added.
#define SARVIK_P256_SQR(AO, AB)                                                                                       \
    "movq " SARVIK_P256_AT(0, AO, AB) ", %%rdx\n\t"                                                                   \
    "mulxq " SARVIK_P256_AT(1, AO, AB) ", %[a1], %[a2]\n\t"                                                           \
    "mulxq " SARVIK_P256_AT(2, AO, AB) ", %[lo], %[a3]\n\taddq %[lo], %[a2]\n\t"                                      \
    "mulxq " SARVIK_P256_AT(3, AO, AB) ", %[lo], %[a4]\n\tadcq %[lo], %[a3]\n\tadcq $0, %[a4]\n\t"                    \
    "movq " SARVIK_P256_AT(1, AO, AB) ", %%rdx\n\t"                                                                   \
    "mulxq " SARVIK_P256_AT(2, AO, AB) ", %[lo], %[hi]\n\taddq %[lo], %[a3]\n\tadcq %[hi], %[a4]\n\t"                 \
    "movl $0, %k[a5]\n\tadcq $0, %[a5]\n\t"                                                                           \
    "mulxq " SARVIK_P256_AT(3, AO, AB) ", %[lo], %[hi]\n\taddq %[lo], %[a4]\n\tadcq %[hi], %[a5]\n\t"                 \
    "movq " SARVIK_P256_AT(2, AO, AB) ", %%rdx\n\t"                                                                   \
    "mulxq " SARVIK_P256_AT(3, AO, AB) ", %[lo], %[b0]\n\taddq %[lo], %[a5]\n\tadcq $0, %[b0]\n\t"                    \
    "xorl %k[b1], %k[b1]\n\t"                                                                                         \
    "addq %[a1], %[a1]\n\tadcq %[a2], %[a2]\n\tadcq %[a3], %[a3]\n\tadcq %[a4], %[a4]\n\t"                            \
    "adcq %[a5], %[a5]\n\tadcq %[b0], %[b0]\n\tadcq $0, %[b1]\n\t"                                                    \
    "movq " SARVIK_P256_AT(0, AO, AB) ", %%rdx\n\tmulxq %%rdx, %[a0], %[hi]\n\taddq %[hi], %[a1]\n\t"                 \
    "movq " SARVIK_P256_AT(1, AO, AB) ", %%rdx\n\tmulxq %%rdx, %[lo], %[hi]\n\tadcq %[lo], %[a2]\n\t"                 \
    "adcq %[hi], %[a3]\n\t"                                                                                           \
    "movq " SARVIK_P256_AT(2, AO, AB) ", %%rdx\n\tmulxq %%rdx, %[lo], %[hi]\n\tadcq %[lo], %[a4]\n\t"                 \
    "adcq %[hi], %[a5]\n\t"                                                                                           \
    "movq " SARVIK_P256_AT(3, AO, AB) ", %%rdx\n\tmulxq %%rdx, %[lo], %[hi]\n\tadcq %[lo], %[b0]\n\t"                 \
    "adcq %[hi], %[b1]\n\t"                                                                                           \
    SARVIK_P256_REDUCE4(a0, a1, a2, a3)                                                                               \
    SARVIK_P256_REDUCE4(a1, a2, a3, a0)                                                                               \
    SARVIK_P256_REDUCE4(a2, a3, a0, a1)                                                                               \
    SARVIK_P256_REDUCE4(a3, a0, a1, a2)                                                                               \
    "xorl %k[z], %k[z]\n\t"                                                                                           \
    "addq %[a4], %[a0]\n\tadcq %[a5], %[a1]\n\tadcq %[b0], %[a2]\n\tadcq %[b1], %[a3]\n\tadcq $0, %[z]\n\t"           \
    SARVIK_P256_FINISH(a0, a1, a2, a3, lo, hi, a4, a5, z, b0)

// a + b mod p into a0..a3.
#define SARVIK_P256_ADD(AO, AB, BO, BB)                                                                               \
    "movq " SARVIK_P256_AT(0, AO, AB) ", %[a0]\n\tmovq " SARVIK_P256_AT(1, AO, AB) ", %[a1]\n\t"                      \
    "movq " SARVIK_P256_AT(2, AO, AB) ", %[a2]\n\tmovq " SARVIK_P256_AT(3, AO, AB) ", %[a3]\n\t"                      \
    "xorl %k[lo], %k[lo]\n\t"                                                                                         \
    "addq " SARVIK_P256_AT(0, BO, BB) ", %[a0]\n\tadcq " SARVIK_P256_AT(1, BO, BB) ", %[a1]\n\t"                      \
    "adcq " SARVIK_P256_AT(2, BO, BB) ", %[a2]\n\tadcq " SARVIK_P256_AT(3, BO, BB) ", %[a3]\n\t"                      \
    "adcq $0, %[lo]\n\t" SARVIK_P256_FINISH(a0, a1, a2, a3, a4, a5, b0, b1, lo, hi)

// a - b mod p into a0..a3: p added under the borrow's mask.
#define SARVIK_P256_SUB(AO, AB, BO, BB)                                                                               \
    "movq " SARVIK_P256_AT(0, AO, AB) ", %[a0]\n\tmovq " SARVIK_P256_AT(1, AO, AB) ", %[a1]\n\t"                      \
    "movq " SARVIK_P256_AT(2, AO, AB) ", %[a2]\n\tmovq " SARVIK_P256_AT(3, AO, AB) ", %[a3]\n\t"                      \
    "subq " SARVIK_P256_AT(0, BO, BB) ", %[a0]\n\tsbbq " SARVIK_P256_AT(1, BO, BB) ", %[a1]\n\t"                      \
    "sbbq " SARVIK_P256_AT(2, BO, BB) ", %[a2]\n\tsbbq " SARVIK_P256_AT(3, BO, BB) ", %[a3]\n\t"                      \
    "sbbq %[a4], %[a4]\n\tmovq %[a4], %[a5]\n\tshrq $32, %[a5]\n\t"                                                   \
    "movabsq $0xffffffff00000001, %[b0]\n\tandq %[a4], %[b0]\n\t"                                                     \
    "addq %[a4], %[a0]\n\tadcq %[a5], %[a1]\n\tadcq $0, %[a2]\n\tadcq %[b0], %[a3]\n\t"

// clang-format on

#define SARVIK_P256_REGS(n) [n] "=&r"(n)

__attribute__((always_inline)) inline void feMulMulx(Fe &r, const Fe &a, const Fe &b) {
    uint64_t a0, a1, a2, a3, a4, a5, lo, hi, z, d;
    __asm__ volatile(
        SARVIK_P256_MUL(0, a, 0, b)
        : SARVIK_P256_REGS(a0), SARVIK_P256_REGS(a1), SARVIK_P256_REGS(a2), SARVIK_P256_REGS(a3), SARVIK_P256_REGS(a4),
          SARVIK_P256_REGS(a5), SARVIK_P256_REGS(lo), SARVIK_P256_REGS(hi), SARVIK_P256_REGS(z), [d] "=&d"(d)
        : [a] "r"(a.v), [b] "r"(b.v), [p3] "m"(p256detail::kP3), SARVIK_P256_LIMBS(a.v), SARVIK_P256_LIMBS(b.v)
        : "cc");
    r.v[0] = a4;
    r.v[1] = a5;
    r.v[2] = a0;
    r.v[3] = a1;
}

__attribute__((always_inline)) inline void feSqrMulx(Fe &r, const Fe &a) {
    uint64_t a0, a1, a2, a3, a4, a5, b0, b1, lo, hi, z, d;
    __asm__ volatile(SARVIK_P256_SQR(0, a)
                     : SARVIK_P256_REGS(a0), SARVIK_P256_REGS(a1), SARVIK_P256_REGS(a2), SARVIK_P256_REGS(a3),
                       SARVIK_P256_REGS(a4), SARVIK_P256_REGS(a5), SARVIK_P256_REGS(b0), SARVIK_P256_REGS(b1),
                       SARVIK_P256_REGS(lo), SARVIK_P256_REGS(hi), SARVIK_P256_REGS(z), [d] "=&d"(d)
                     : [a] "r"(a.v), [p3] "m"(p256detail::kP3), SARVIK_P256_LIMBS(a.v)
                     : "cc");
    r.v[0] = a0;
    r.v[1] = a1;
    r.v[2] = a2;
    r.v[3] = a3;
}

// clang-format off
// Modulo n: q = T0 n0' mod 2^64, and T0..T5 += q n on two carry chains (T0 becomes zero).
#define SARVIK_P256_REDUCE_N(T0, T1, T2, T3, T4, T5)                                                                   \
    "movq %[" #T0 "], %%rdx\n\timulq %[n0inv], %%rdx\n\txorl %k[z], %k[z]\n\t"                                         \
    "mulxq %[n0], %[lo], %[hi]\n\tadcxq %[lo], %[" #T0 "]\n\tadoxq %[hi], %[" #T1 "]\n\t"                              \
    "mulxq %[n1], %[lo], %[hi]\n\tadcxq %[lo], %[" #T1 "]\n\tadoxq %[hi], %[" #T2 "]\n\t"                              \
    "mulxq %[n2], %[lo], %[hi]\n\tadcxq %[lo], %[" #T2 "]\n\tadoxq %[hi], %[" #T3 "]\n\t"                              \
    "mulxq %[n3], %[lo], %[hi]\n\tadcxq %[lo], %[" #T3 "]\n\tadoxq %[hi], %[" #T4 "]\n\t"                              \
    "adcxq %[z], %[" #T4 "]\n\tadoxq %[z], %[" #T5 "]\n\tadcxq %[z], %[" #T5 "]\n\t"
// clang-format on

inline void scMulMulx(Fe &r, const Fe &a, const Fe &b) {
    uint64_t a0, a1, a2, a3, a4, a5, lo, hi, z, d;
    // clang-format off
    __asm__ volatile(SARVIK_P256_ROW0(0, a, 0, b)
            SARVIK_P256_REDUCE_N(a0, a1, a2, a3, a4, a5)
            SARVIK_P256_ROW(1, 0, a, 0, b, a1, a2, a3, a4, a5, a0) SARVIK_P256_REDUCE_N(a1, a2, a3, a4, a5, a0)
            SARVIK_P256_ROW(2, 0, a, 0, b, a2, a3, a4, a5, a0, a1) SARVIK_P256_REDUCE_N(a2, a3, a4, a5, a0, a1)
            SARVIK_P256_ROW(3, 0, a, 0, b, a3, a4, a5, a0, a1, a2) SARVIK_P256_REDUCE_N(a3, a4, a5, a0, a1, a2)
            "movq %[a4], %[lo]\n\tmovq %[a5], %[hi]\n\tmovq %[a0], %[z]\n\tmovq %[a1], %%rdx\n\t"
            "subq %[n0], %[lo]\n\tsbbq %[n1], %[hi]\n\tsbbq $-1, %[z]\n\tsbbq %[n3], %%rdx\n\tsbbq $0, %[a2]\n\t"
            "cmovncq %[lo], %[a4]\n\tcmovncq %[hi], %[a5]\n\tcmovncq %[z], %[a0]\n\tcmovncq %%rdx, %[a1]\n\t"
            : SARVIK_P256_REGS(a0), SARVIK_P256_REGS(a1), SARVIK_P256_REGS(a2), SARVIK_P256_REGS(a3),
              SARVIK_P256_REGS(a4), SARVIK_P256_REGS(a5), SARVIK_P256_REGS(lo), SARVIK_P256_REGS(hi),
              SARVIK_P256_REGS(z), [d] "=&d"(d)
            : [a] "r"(a.v), [b] "r"(b.v), [n0] "m"(kFeN.v[0]), [n1] "m"(kFeN.v[1]), [n2] "m"(kFeN.v[2]),
              [n3] "m"(kFeN.v[3]), [n0inv] "m"(kScN0Inv), SARVIK_P256_LIMBS(a.v), SARVIK_P256_LIMBS(b.v)
            : "cc");
    // clang-format on
    r.v[0] = a4;
    r.v[1] = a5;
    r.v[2] = a0;
    r.v[3] = a1;
}

#undef SARVIK_P256_REDUCE_N

// True when the CPU (and the crypto feature mask at start-up) allows the MULX/ADX product.
extern const bool kFeMulx;

// The portable forms out of line, so that the MULX/ADX ones inline into the point formulas whole.
void feMulFallback(Fe &r, const Fe &a, const Fe &b);
void feSqrFallback(Fe &r, const Fe &a);

__attribute__((always_inline)) inline void feMul(Fe &r, const Fe &a, const Fe &b) {
    if (__builtin_expect(kFeMulx, 1))
        feMulMulx(r, a, b);
    else
        feMulFallback(r, a, b);
}

__attribute__((always_inline)) inline void feSqr(Fe &r, const Fe &a) {
    if (__builtin_expect(kFeMulx, 1))
        feSqrMulx(r, a);
    else
        feSqrFallback(r, a);
}
#else
inline void feMul(Fe &r, const Fe &a, const Fe &b) {
    feMulPortable(r, a, b);
}

inline void feSqr(Fe &r, const Fe &a) {
    feSqrPortable(r, a);
}
#endif

#if defined(__x86_64__)
// The sums in registers: the compiler's forms of these carry chains go through memory.
inline void feAdd(Fe &r, const Fe &a, const Fe &b) {
    uint64_t a0, a1, a2, a3, a4, a5, b0, b1, lo, hi;
    __asm__ volatile(SARVIK_P256_ADD(0, a, 0, b)
                     : SARVIK_P256_REGS(a0), SARVIK_P256_REGS(a1), SARVIK_P256_REGS(a2), SARVIK_P256_REGS(a3),
                       SARVIK_P256_REGS(a4), SARVIK_P256_REGS(a5), SARVIK_P256_REGS(b0), SARVIK_P256_REGS(b1),
                       SARVIK_P256_REGS(lo), SARVIK_P256_REGS(hi)
                     : [a] "r"(a.v), [b] "r"(b.v), SARVIK_P256_LIMBS(a.v), SARVIK_P256_LIMBS(b.v)
                     : "cc");
    r.v[0] = a0;
    r.v[1] = a1;
    r.v[2] = a2;
    r.v[3] = a3;
}

inline void feSub(Fe &r, const Fe &a, const Fe &b) {
    uint64_t a0, a1, a2, a3, a4, a5, b0;
    __asm__ volatile(SARVIK_P256_SUB(0, a, 0, b)
                     : SARVIK_P256_REGS(a0), SARVIK_P256_REGS(a1), SARVIK_P256_REGS(a2), SARVIK_P256_REGS(a3),
                       SARVIK_P256_REGS(a4), SARVIK_P256_REGS(a5), SARVIK_P256_REGS(b0)
                     : [a] "r"(a.v), [b] "r"(b.v), SARVIK_P256_LIMBS(a.v), SARVIK_P256_LIMBS(b.v)
                     : "cc");
    r.v[0] = a0;
    r.v[1] = a1;
    r.v[2] = a2;
    r.v[3] = a3;
}

#undef SARVIK_P256_REGS
#undef SARVIK_P256_LIMBS
#else
inline void feAdd(Fe &r, const Fe &a, const Fe &b) {
    Fe t;
    const uint64_t top = p256detail::add4(t, a, b);
    p256detail::reduceOnce(r, t, top, kFeP);
}

inline void feSub(Fe &r, const Fe &a, const Fe &b) {
    Fe t, fix = kFeP;
    const uint64_t borrow = p256detail::sub4(t, a, b);
    for (uint64_t &w : fix.v)
        w &= 0 - borrow;
    p256detail::add4(r, t, fix);
}
#endif

// a / 2: p added when a is odd (under a mask), then one shift; (a + p) / 2 stays below p.
inline void feHalf(Fe &r, const Fe &a) {
    const uint64_t m = 0 - (a.v[0] & 1);
    const Fe pm = {{kFeP.v[0] & m, kFeP.v[1] & m, 0, kFeP.v[3] & m}};
    Fe t;
    const uint64_t top = p256detail::add4(t, a, pm);
    for (int i = 0; i < 3; ++i)
        r.v[i] = (t.v[i] >> 1) | (t.v[i + 1] << 63);
    r.v[3] = (t.v[3] >> 1) | (top << 63);
}

// a^-1 (of a R, a^-1 R) in constant time; 0 for 0.
void feInverse(Fe &r, const Fe &a);
// The same for public values only (verification).
void feInverseVartime(Fe &r, const Fe &a);
void feToMont(Fe &r, const Fe &a);
void feFromMont(Fe &r, const Fe &a);

// 32 big-endian bytes.
void feFromBytes(Fe &r, const uint8_t be[32]);
void feToBytes(const Fe &a, uint8_t be[32]);

// Products and sums modulo n; the inverses as feInverse.
void scMulPortable(Fe &r, const Fe &a, const Fe &b);
void scMul(Fe &r, const Fe &a, const Fe &b);
void scAdd(Fe &r, const Fe &a, const Fe &b);
// a below 2 n (any 256-bit value, or an x coordinate) reduced below n, without a branch.
inline void scReduceOnce(Fe &r, const Fe &a) {
    p256detail::reduceOnce(r, a, 0, kFeN);
}
void scToMont(Fe &r, const Fe &a);
void scInverse(Fe &r, const Fe &a);
// The same for public values only (verification).
void scInverseVartime(Fe &r, const Fe &a);

constexpr int kP256ScalarBytes = 35; // 32 bytes and room for the last window's bits

// A scalar's 32 big-endian bytes, least significant first.
inline void p256ScalarBytes(const uint8_t be[32], uint8_t le[kP256ScalarBytes]) {
    for (int i = 0; i < kP256ScalarBytes; ++i)
        le[i] = i < 32 ? be[31 - i] : 0;
}

// The field shape of eccfield.h over the functions above.
struct P256Field {
    static constexpr int kLimbs = 4;
    static constexpr int kBytes = 32;
    using Elem = Fe;
    static constexpr Elem kOne = {{1, 0xffffffff00000000, 0xffffffffffffffff, 0x00000000fffffffe}}; // R mod p

    [[gnu::always_inline]] static inline void mul(Fe &r, const Fe &a, const Fe &b) { feMul(r, a, b); }
    [[gnu::always_inline]] static inline void sqr(Fe &r, const Fe &a) { feSqr(r, a); }
    [[gnu::always_inline]] static inline void add(Fe &r, const Fe &a, const Fe &b) { feAdd(r, a, b); }
    [[gnu::always_inline]] static inline void sub(Fe &r, const Fe &a, const Fe &b) { feSub(r, a, b); }
    [[gnu::always_inline]] static inline void half(Fe &r, const Fe &a) { feHalf(r, a); }
    static uint64_t isZero(const Fe &a) { return feIsZero(a); }
    static void inverse(Fe &r, const Fe &a) { feInverse(r, a); }
    static void inverseVartime(Fe &r, const Fe &a) { feInverseVartime(r, a); }
    static void fromBytes(Fe &r, const uint8_t *be) {
        feFromBytes(r, be);
        feToMont(r, r);
    }
    static void toBytes(uint8_t *be, const Fe &a) {
        Fe t;
        feFromMont(t, a);
        feToBytes(t, be);
    }
};

} // namespace sarvik
