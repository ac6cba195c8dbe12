// The prime fields of the fixed-size NIST curves (P-256 in p256field.h, P-384 in p384field.h, P-521
// in p521field.h) share one shape, which the point code (eccpoint.h) relies on and nothing more. A
// field F is a struct of static members:
//
//   kLimbs, kBytes        64-bit limbs of an element; bytes of a coordinate
//   Elem                  FieldElem<kLimbs>, in the field's own form (Montgomery for P-256 and
//                         P-384, unsaturated 58-bit limbs for P-521); equal values need not have
//                         equal limbs
//   kOne                  1 in that form
//   mul, sqr, add, sub,   (out, a[, b]) modulo p; out may be an input
//   half                  a / 2
//   inverse(out, a)       a^-1, zero for zero
//   inverseVartime        the same by steps with branches, for public values only
//   isZero(a)             1 when a = 0 mod p, else 0
//   fromBytes(out, be)    kBytes big-endian bytes of a value below p, into the field's form
//   toBytes(be, a)        a's one form in [0, p) as kBytes big-endian bytes
//
// Every member but inverseVartime runs in constant time: no branch or address depends on a value, so
// secret scalars' points may pass through all of them. Here too: the limb helpers the fields and the curves' scalar
// code share, and Montgomery arithmetic modulo an odd number of N limbs (P-384's field, the group
// orders of P-384 and P-521).
#pragma once

#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

// An element of a field of N limbs, least significant first.
template <int N> struct FieldElem { uint64_t v[N]; };

namespace eccfield {

using u64 = uint64_t;
using u128 = unsigned __int128;

inline u64 maskIf(u64 flag) {
    return valueBarrier(0 - flag);
}

template <int N> u64 isZeroLimbs(const u64 *a) {
    u64 d = 0;
    for (int i = 0; i < N; ++i)
        d |= a[i];
    return ((d | (0 - d)) >> 63) ^ 1;
}

// out = flag ? a : out, for flag 0 or 1.
template <int N> void selectLimbs(u64 *out, const u64 *a, u64 flag) {
    const u64 m = maskIf(flag);
    for (int i = 0; i < N; ++i)
        out[i] = (out[i] & ~m) | (a[i] & m);
}

// a + b + carry and a - b - borrow (each 0 or 1), with the carry or borrow out. On x86-64 by the
// intrinsics, which GCC keeps as one ADC or SBB chain in registers; its forms of 128-bit sums take
// three times the instructions.
inline u64 addCarry(u64 a, u64 b, u64 &carry) {
#if defined(__x86_64__)
    unsigned long long s;
    carry = _addcarry_u64(static_cast<unsigned char>(carry), a, b, &s);
    return s;
#else
    u64 s;
    const u64 c = __builtin_add_overflow(a, b, &s);
    carry = c | __builtin_add_overflow(s, carry, &s);
    return s;
#endif
}

inline u64 subBorrow(u64 a, u64 b, u64 &borrow) {
#if defined(__x86_64__)
    unsigned long long d;
    borrow = _subborrow_u64(static_cast<unsigned char>(borrow), a, b, &d);
    return d;
#else
    u64 d;
    const u64 c = __builtin_sub_overflow(a, b, &d);
    borrow = c | __builtin_sub_overflow(d, borrow, &d);
    return d;
#endif
}

// out = a - b; the borrow.
template <int N> u64 subLimbs(u64 *out, const u64 *a, const u64 *b) {
    u64 borrow = 0;
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i)
        out[i] = subBorrow(a[i], b[i], borrow);
    return borrow;
}

template <int N> void limbsFromBytes(u64 *out, const uint8_t *be) {
    for (int i = 0; i < N; ++i) {
        u64 v = 0;
        for (int j = 0; j < 8; ++j)
            v = (v << 8) | be[8 * (N - 1 - i) + j];
        out[i] = v;
    }
}

template <int N> void limbsToBytes(const u64 *a, uint8_t *be) {
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < 8; ++j)
            be[8 * (N - 1 - i) + j] = static_cast<uint8_t>(a[i] >> (56 - 8 * j));
}

// Little-endian bytes of the limbs.
template <int N> void limbsToLe(const u64 *a, uint8_t *le) {
    for (int i = 0; i < 8 * N; ++i)
        le[i] = static_cast<uint8_t>(a[i / 8] >> (8 * (i % 8)));
}

// A value below 2^(64 N) as limbs; false when it is larger or negative. Scalars and shared points
// are secrets, so every conversion between mp_int and fixed sizes takes the fixed-size forms, whose
// time does not tell the leading zeros.
template <int N> bool limbsFromMpInt(const mp_int &v, u64 *out) {
    uint8_t be[8 * N];
    const bool fits = mp_int::toFixedBigEndian(&v, be, sizeof(be));
    limbsFromBytes<N>(out, be);
    secureWipe(be, sizeof(be));
    return fits;
}

template <int N> bool limbsToMpInt(const u64 *a, mp_int &out) {
    uint8_t be[8 * N];
    limbsToBytes<N>(a, be);
    const bool ok = mp_int::loadFixedBigEndian(&out, be, sizeof(be));
    secureWipe(be, sizeof(be));
    return ok;
}

// (top hi lo) += x y
inline void mulAcc(u64 &lo, u64 &hi, u64 &top, u64 x, u64 y) {
    const u128 p = static_cast<u128>(x) * y;
    const u128 s = (static_cast<u128>(hi) << 64 | lo) + p;
    top += s < p;
    lo = static_cast<u64>(s);
    hi = static_cast<u64>(s >> 64);
}

// Montgomery arithmetic modulo an odd m, R = 2^(64 N); values stay below m, so zero has one form.
// Which of these functions inline, and how far their loops unroll, is fixed here rather than left to
// GCC's growth limits, which count the whole translation unit and so change with the unity batch the
// file lands in: the product is one out-of-line copy with its loops unrolled, the sums inline into
// the point formulas.
template <int N> struct Mod {
    u64 m[N];
    u64 inv; // -m^-1 mod 2^64
    u64 one[N];
    u64 r2[N];

    bool init(const mp_int &modulus) {
        if (!limbsFromMpInt<N>(modulus, m) || (m[0] & 1) == 0) return false;
        u64 x = 1; // Newton's iteration for m^-1 mod 2^64
        for (int i = 0; i < 6; ++i)
            x *= 2 - m[0] * x;
        inv = 0 - x;
        mp_int r, t;
        if (mp_int::setPowerOfTwo(&r, 64 * N) != mp_int::kOk || mp_int::mod(&r, &modulus, &t) != mp_int::kOk ||
            !limbsFromMpInt<N>(t, one))
            return false;
        return mp_int::setPowerOfTwo(&r, 128 * N) == mp_int::kOk && mp_int::mod(&r, &modulus, &t) == mp_int::kOk &&
               limbsFromMpInt<N>(t, r2);
    }

    // t (N + 1 limbs, below 2 m) reduced below m.
    [[gnu::always_inline]] inline void finish(u64 *out, const u64 *t) const {
        u64 d[N];
        const u64 keep = maskIf(subLimbs<N>(d, t, m) & (t[N] ^ 1));
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            out[i] = (t[i] & keep) | (d[i] & ~keep);
    }

    // a b R^-1, by columns (product scanning): column k gathers the a_i b_j and q_i m_j with i + j = k
    // in a three-word sum, and for k < N the quotient digit q_k that clears its low word.
    [[gnu::noinline]] void mul(u64 *out, const u64 *a, const u64 *b) const {
        u64 q[N], t[N + 1];
        u64 lo = 0, hi = 0, top = 0;
#pragma GCC unroll 16
        for (int k = 0; k < 2 * N - 1; ++k) {
#pragma GCC unroll 8
            for (int i = k < N ? 0 : k - N + 1; i <= (k < N ? k : N - 1); ++i) {
                mulAcc(lo, hi, top, a[i], b[k - i]);
                if (i < k) mulAcc(lo, hi, top, q[i], m[k - i]);
            }
            if (k < N) {
                q[k] = lo * inv;
                mulAcc(lo, hi, top, q[k], m[0]);
            } else {
                t[k - N] = lo;
            }
            lo = hi;
            hi = top;
            top = 0;
        }
        t[N - 1] = lo;
        t[N] = hi;
        finish(out, t);
    }

    [[gnu::always_inline]] inline void add(u64 *out, const u64 *a, const u64 *b) const {
        u64 t[N + 1], carry = 0;
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            t[i] = addCarry(a[i], b[i], carry);
        t[N] = carry;
        finish(out, t);
    }

    [[gnu::always_inline]] inline void sub(u64 *out, const u64 *a, const u64 *b) const {
        u64 t[N], carry = 0;
        const u64 mask = maskIf(subLimbs<N>(t, a, b));
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            out[i] = addCarry(t[i], m[i] & mask, carry);
    }

    // a / 2: m added when a is odd (under a mask), then one shift; (a + m) / 2 stays below m.
    [[gnu::always_inline]] inline void half(u64 *out, const u64 *a) const {
        const u64 mask = maskIf(a[0] & 1);
        u64 t[N], carry = 0;
#pragma GCC unroll 8
        for (int i = 0; i < N; ++i)
            t[i] = addCarry(a[i], m[i] & mask, carry);
        for (int i = 0; i < N - 1; ++i)
            out[i] = (t[i] >> 1) | (t[i + 1] << 63);
        out[N - 1] = (t[N - 1] >> 1) | (carry << 63);
    }

    void toMont(u64 *out, const u64 *a) const {
        mul(out, a, r2);
    }

    void fromMont(u64 *out, const u64 *a) const {
        u64 plainOne[N] = {1};
        mul(out, a, plainOne);
    }
};

} // namespace eccfield

} // namespace sarvik
