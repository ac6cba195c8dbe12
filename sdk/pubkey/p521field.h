// Arithmetic modulo the P-521 prime p = 2^521 - 1 (FIPS 186-4 D.1.2.5) on nine unsaturated limbs of
// 58 bits (57 for the top one), least significant first. As 2^522 = 2 mod p, the columns of a
// product above the ninth fold back onto the low ones doubled, and the carry out of the top limb
// adds in at the bottom: no Montgomery form, no quotient digits. The limbs keep headroom, so sums
// and differences need one carry pass and no comparison; values are reduced to their one form only
// to be compared or written out. No branch or address depends on a value.
//
// Every result, and every input the functions take, is "weak": limbs 0 to 7 below 2^58 + 2^10,
// limb 8 below 2^57 + 2^10. The columns of a product then stay below 2^121, and a - b is
// a + 2p - b without a limb going negative.
#pragma once

#include <cstdint>

#include "sdk/core/consttime.h"
#include "sdk/pubkey/eccfield.h"

namespace sarvik {

constexpr int kP521Limbs = 9;
constexpr int kP521Bytes = 66;

namespace p521detail {

using u64 = uint64_t;

constexpr u64 kMask58 = (u64(1) << 58) - 1;
constexpr u64 kMask57 = (u64(1) << 57) - 1;

// 2p, whose limbs (2^59 - 2, and 2^58 - 2 on top) exceed every weak limb.
constexpr u64 kTwoP[kP521Limbs] = {kMask58 << 1, kMask58 << 1, kMask58 << 1, kMask58 << 1, kMask58 << 1,
                                   kMask58 << 1, kMask58 << 1, kMask58 << 1, kMask57 << 1};

// a + b, or a + 2p - b, limb by limb, carried from the bottom up with the top limb's carry brought
// round to the bottom (2^521 = 1): weak out, limbs 1 to 8 in their widths. One chain: independent
// per-limb carries become vector code whose overlapping loads stall on the stores before them.
template <bool Subtract> inline void addCarried(u64 *out, const u64 *a, const u64 *b) {
    u64 carry = 0;
    for (int i = 0; i < kP521Limbs; ++i) {
        const int width = i < kP521Limbs - 1 ? 58 : 57;
        const u64 t = a[i] + (Subtract ? kTwoP[i] - b[i] : b[i]) + carry;
        out[i] = t & ((u64(1) << width) - 1);
        carry = t >> width;
    }
    out[0] += carry;
}

} // namespace p521detail

inline void p521Add(uint64_t *out, const uint64_t *a, const uint64_t *b) {
    p521detail::addCarried<false>(out, a, b);
}

inline void p521Sub(uint64_t *out, const uint64_t *a, const uint64_t *b) {
    p521detail::addCarried<true>(out, a, b);
}

// a / 2: p added when a is odd (under a mask), then each limb halved with the low bit of the one
// above (2^57 of its weight); one carry pass brings the limbs back to weak.
inline void p521Half(uint64_t *out, const uint64_t *a) {
    using namespace p521detail;
    const u64 odd = valueBarrier(0 - (a[0] & 1));
    u64 t[kP521Limbs], h[kP521Limbs];
    for (int i = 0; i < kP521Limbs; ++i)
        t[i] = a[i] + ((i < kP521Limbs - 1 ? kMask58 : kMask57) & odd);
    for (int i = 0; i < kP521Limbs - 1; ++i)
        h[i] = (t[i] >> 1) + ((t[i + 1] & 1) << 57);
    h[kP521Limbs - 1] = t[kP521Limbs - 1] >> 1;
    const u64 zero[kP521Limbs] = {0};
    addCarried<false>(out, h, zero);
}

void p521Mul(uint64_t *out, const uint64_t *a, const uint64_t *b);
void p521Sqr(uint64_t *out, const uint64_t *a);
// a^-1, zero for zero.
void p521Inverse(uint64_t *out, const uint64_t *a);
// The same by steps with branches: public values only.
void p521InverseVartime(uint64_t *out, const uint64_t *a);
// The one form of a, in [0, p).
void p521Reduce(uint64_t *out, const uint64_t *a);
// All ones when a = 0 mod p, else zero.
uint64_t p521ZeroMask(const uint64_t *a);
// From 66 big-endian bytes of a value below 2^521 (the caller checks the top seven bits are zero).
void p521FromBytes(uint64_t *out, const uint8_t *be);
// The one form of a as 66 big-endian bytes.
void p521ToBytes(uint8_t *be, const uint64_t *a);

// The field shape of eccfield.h over these functions.
struct P521Field {
    static constexpr int kLimbs = kP521Limbs;
    static constexpr int kBytes = kP521Bytes;
    using Elem = FieldElem<kLimbs>;
    static constexpr Elem kOne = {{1}};

    [[gnu::always_inline]] static inline void mul(Elem &r, const Elem &a, const Elem &b) { p521Mul(r.v, a.v, b.v); }
    [[gnu::always_inline]] static inline void sqr(Elem &r, const Elem &a) { p521Sqr(r.v, a.v); }
    [[gnu::always_inline]] static inline void add(Elem &r, const Elem &a, const Elem &b) { p521Add(r.v, a.v, b.v); }
    [[gnu::always_inline]] static inline void sub(Elem &r, const Elem &a, const Elem &b) { p521Sub(r.v, a.v, b.v); }
    [[gnu::always_inline]] static inline void half(Elem &r, const Elem &a) { p521Half(r.v, a.v); }
    static uint64_t isZero(const Elem &a) { return p521ZeroMask(a.v) & 1; }
    static void inverse(Elem &r, const Elem &a) { p521Inverse(r.v, a.v); }
    static void inverseVartime(Elem &r, const Elem &a) { p521InverseVartime(r.v, a.v); }
    static void fromBytes(Elem &r, const uint8_t *be) { p521FromBytes(r.v, be); }
    static void toBytes(uint8_t *be, const Elem &a) { p521ToBytes(be, a.v); }
};

} // namespace sarvik
