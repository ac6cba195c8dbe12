// Arithmetic modulo the P-384 prime p = 2^384 - 2^128 - 2^96 + 2^32 - 1 (FIPS 186-4 D.1.2.4) on six
// 64-bit limbs in Montgomery form (R = 2^384), the field shape of eccfield.h. Values stay below p, so
// equal numbers have equal limbs; the inverse is safegcd's (modinv.h).
#pragma once

#include <cstdint>

#include "sdk/pubkey/eccfield.h"

namespace sarvik {

namespace p384detail {

// p, -p^-1 mod 2^64, R mod p and R^2 mod p.
constexpr eccfield::Mod<6> kP = {
    {0x00000000ffffffff, 0xffffffff00000000, 0xfffffffffffffffe, 0xffffffffffffffff, 0xffffffffffffffff,
     0xffffffffffffffff},
    0x100000001,
    {0xffffffff00000001, 0x00000000ffffffff, 0x0000000000000001, 0, 0, 0},
    {0xfffffffe00000001, 0x0000000200000000, 0xfffffffe00000000, 0x0000000200000000, 0x0000000000000001, 0}};

} // namespace p384detail

struct P384Field {
    static constexpr int kLimbs = 6;
    static constexpr int kBytes = 48;
    using Elem = FieldElem<kLimbs>;
    static constexpr Elem kOne = {{0xffffffff00000001, 0x00000000ffffffff, 0x0000000000000001, 0, 0, 0}};

    [[gnu::always_inline]] static inline void mul(Elem &r, const Elem &a, const Elem &b) {
        p384detail::kP.mul(r.v, a.v, b.v);
    }
    [[gnu::always_inline]] static inline void sqr(Elem &r, const Elem &a) { p384detail::kP.mul(r.v, a.v, a.v); }
    [[gnu::always_inline]] static inline void add(Elem &r, const Elem &a, const Elem &b) {
        p384detail::kP.add(r.v, a.v, b.v);
    }
    [[gnu::always_inline]] static inline void sub(Elem &r, const Elem &a, const Elem &b) {
        p384detail::kP.sub(r.v, a.v, b.v);
    }
    [[gnu::always_inline]] static inline void half(Elem &r, const Elem &a) { p384detail::kP.half(r.v, a.v); }
    static uint64_t isZero(const Elem &a) { return eccfield::isZeroLimbs<kLimbs>(a.v); }
    static void inverse(Elem &r, const Elem &a);
    static void inverseVartime(Elem &r, const Elem &a);
    static void fromBytes(Elem &r, const uint8_t *be);
    static void toBytes(uint8_t *be, const Elem &a);
};

} // namespace sarvik
