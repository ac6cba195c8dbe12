// Arithmetic modulo p = 2^255 - 19 for X25519 (RFC 7748) and Ed25519 (RFC 8032). An element is
// five limbs of 51 bits (value = sum v[i] 2^(51 i)); products fold 2^255 back as 19. Limbs may run
// a few bits over 51 between operations; every sum and difference is carried again, so products
// never see limbs above 2^52. Nothing here branches on or indexes by the values.
#pragma once

#include <cstdint>

namespace sarvik {

struct FieldElem25519 {
    uint64_t v[5];
};

namespace field25519 {

typedef unsigned __int128 uint128;
const uint64_t kLimbMask = (static_cast<uint64_t>(1) << 51) - 1;

inline void setSmall(FieldElem25519 &h, uint64_t small) {
    h.v[0] = small;
    h.v[1] = h.v[2] = h.v[3] = h.v[4] = 0;
}

// Brings every limb to 51 bits (limb 0 may keep a few more), folding the top carry times 19.
inline void carry(FieldElem25519 &h) {
    uint64_t c;
    c = h.v[0] >> 51, h.v[0] &= kLimbMask, h.v[1] += c;
    c = h.v[1] >> 51, h.v[1] &= kLimbMask, h.v[2] += c;
    c = h.v[2] >> 51, h.v[2] &= kLimbMask, h.v[3] += c;
    c = h.v[3] >> 51, h.v[3] &= kLimbMask, h.v[4] += c;
    c = h.v[4] >> 51, h.v[4] &= kLimbMask, h.v[0] += 19 * c;
}

inline void add(FieldElem25519 &h, const FieldElem25519 &f, const FieldElem25519 &g) {
    for (int i = 0; i < 5; ++i)
        h.v[i] = f.v[i] + g.v[i];
    carry(h);
}

// f - g + 4p, so no limb goes below zero for inputs of up to 53 bits a limb.
inline void sub(FieldElem25519 &h, const FieldElem25519 &f, const FieldElem25519 &g) {
    const uint64_t fourP0 = 0x1FFFFFFFFFFFB4ULL, fourP = 0x1FFFFFFFFFFFFCULL;
    h.v[0] = f.v[0] + fourP0 - g.v[0];
    for (int i = 1; i < 5; ++i)
        h.v[i] = f.v[i] + fourP - g.v[i];
    carry(h);
}

// Sums and differences without the carry, for callers that know their operands: with a minuend
// of limbs below 2^53 and a subtrahend (or addend) straight out of a product (below 2^52), the
// limbs stay below 2^54, which products still take.
inline void addNoCarry(FieldElem25519 &h, const FieldElem25519 &f, const FieldElem25519 &g) {
    for (int i = 0; i < 5; ++i)
        h.v[i] = f.v[i] + g.v[i];
}

// f - g + 4p.
inline void subNoCarry(FieldElem25519 &h, const FieldElem25519 &f, const FieldElem25519 &g) {
    const uint64_t fourP0 = 0x1FFFFFFFFFFFB4ULL, fourP = 0x1FFFFFFFFFFFFCULL;
    h.v[0] = f.v[0] + fourP0 - g.v[0];
    for (int i = 1; i < 5; ++i)
        h.v[i] = f.v[i] + fourP - g.v[i];
}

inline void neg(FieldElem25519 &h, const FieldElem25519 &f) {
    FieldElem25519 zero;
    setSmall(zero, 0);
    sub(h, zero, f);
}

// Reduces five 128-bit column sums to limbs.
inline void reduceColumns(FieldElem25519 &h, uint128 r0, uint128 r1, uint128 r2, uint128 r3, uint128 r4) {
    r1 += static_cast<uint64_t>(r0 >> 51);
    r2 += static_cast<uint64_t>(r1 >> 51);
    r3 += static_cast<uint64_t>(r2 >> 51);
    r4 += static_cast<uint64_t>(r3 >> 51);
    const uint64_t top = static_cast<uint64_t>(r4 >> 51);
    h.v[0] = (static_cast<uint64_t>(r0) & kLimbMask) + 19 * top;
    h.v[1] = static_cast<uint64_t>(r1) & kLimbMask;
    h.v[2] = static_cast<uint64_t>(r2) & kLimbMask;
    h.v[3] = static_cast<uint64_t>(r3) & kLimbMask;
    h.v[4] = static_cast<uint64_t>(r4) & kLimbMask;
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= kLimbMask;
}

inline void mul(FieldElem25519 &h, const FieldElem25519 &f, const FieldElem25519 &g) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
    const uint64_t g1x19 = 19 * g1, g2x19 = 19 * g2, g3x19 = 19 * g3, g4x19 = 19 * g4;
    const uint128 r0 =
        (uint128)f0 * g0 + (uint128)f1 * g4x19 + (uint128)f2 * g3x19 + (uint128)f3 * g2x19 + (uint128)f4 * g1x19;
    const uint128 r1 =
        (uint128)f0 * g1 + (uint128)f1 * g0 + (uint128)f2 * g4x19 + (uint128)f3 * g3x19 + (uint128)f4 * g2x19;
    const uint128 r2 =
        (uint128)f0 * g2 + (uint128)f1 * g1 + (uint128)f2 * g0 + (uint128)f3 * g4x19 + (uint128)f4 * g3x19;
    const uint128 r3 = (uint128)f0 * g3 + (uint128)f1 * g2 + (uint128)f2 * g1 + (uint128)f3 * g0 + (uint128)f4 * g4x19;
    const uint128 r4 = (uint128)f0 * g4 + (uint128)f1 * g3 + (uint128)f2 * g2 + (uint128)f3 * g1 + (uint128)f4 * g0;
    reduceColumns(h, r0, r1, r2, r3, r4);
}

inline void sqr(FieldElem25519 &h, const FieldElem25519 &f) {
    const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
    const uint64_t d0 = 2 * f0, d1 = 2 * f1, d2 = 2 * f2, d3 = 2 * f3;
    const uint64_t f3x19 = 19 * f3, f4x19 = 19 * f4;
    const uint128 r0 = (uint128)f0 * f0 + (uint128)d1 * f4x19 + (uint128)d2 * f3x19;
    const uint128 r1 = (uint128)d0 * f1 + (uint128)d2 * f4x19 + (uint128)f3 * f3x19;
    const uint128 r2 = (uint128)d0 * f2 + (uint128)f1 * f1 + (uint128)d3 * f4x19;
    const uint128 r3 = (uint128)d0 * f3 + (uint128)d1 * f2 + (uint128)f4 * f4x19;
    const uint128 r4 = (uint128)d0 * f4 + (uint128)d1 * f3 + (uint128)f2 * f2;
    reduceColumns(h, r0, r1, r2, r3, r4);
}

inline void mulSmall(FieldElem25519 &h, const FieldElem25519 &f, uint32_t k) {
    reduceColumns(h, (uint128)f.v[0] * k, (uint128)f.v[1] * k, (uint128)f.v[2] * k, (uint128)f.v[3] * k,
                  (uint128)f.v[4] * k);
}

// Exchanges the limbs of f and g when swap is 1, by masks (for either limb form).
template <int N> inline void condSwapLimbs(uint64_t (&f)[N], uint64_t (&g)[N], uint64_t swap) {
    const uint64_t mask = 0 - swap;
    for (int i = 0; i < N; ++i) {
        const uint64_t x = (f[i] ^ g[i]) & mask;
        f[i] ^= x;
        g[i] ^= x;
    }
}

// f's limbs = g's when move is 1, by masks (for either limb form).
template <int N> inline void condMoveLimbs(uint64_t (&f)[N], const uint64_t (&g)[N], uint64_t move) {
    const uint64_t mask = 0 - move;
    for (int i = 0; i < N; ++i)
        f[i] ^= (f[i] ^ g[i]) & mask;
}

inline void condSwap(FieldElem25519 &f, FieldElem25519 &g, uint64_t swap) {
    condSwapLimbs(f.v, g.v, swap);
}

inline void condMove(FieldElem25519 &f, const FieldElem25519 &g, uint64_t move) {
    condMoveLimbs(f.v, g.v, move);
}

// The low 255 bits of 32 little-endian bytes (bit 255 is ignored).
void fromBytes(FieldElem25519 &h, const uint8_t s[32]);
// The canonical value below p as 32 little-endian bytes.
void toBytes(uint8_t s[32], const FieldElem25519 &h);
void invert(FieldElem25519 &out, const FieldElem25519 &z);   // z^-1, 0 for 0
void invertCanonical(uint64_t w[4]);                         // the same on a value below p in little-endian words
void pow22523(FieldElem25519 &out, const FieldElem25519 &z); // z^((p-5)/8)
bool isZero(const FieldElem25519 &f);
int isNegative(const FieldElem25519 &f); // the low bit of the canonical value
bool equal(const FieldElem25519 &f, const FieldElem25519 &g);

// The operations the X25519 ladder and Ed25519's fixed-base product take from a field form, for
// this one. The lazy sum and difference skip the carry: their operands must come straight out of
// products (or be such a value doubled).
struct Limbs51 {
    typedef FieldElem25519 Elem;
    static void setSmall(Elem &h, uint64_t small) { field25519::setSmall(h, small); }
    static void add(Elem &h, const Elem &f, const Elem &g) { field25519::add(h, f, g); }
    static void addLazy(Elem &h, const Elem &f, const Elem &g) { addNoCarry(h, f, g); }
    static void subLazy(Elem &h, const Elem &f, const Elem &g) { subNoCarry(h, f, g); }
    static void addSubLazy(Elem &sum, Elem &difference, const Elem &f, const Elem &g) {
        addNoCarry(sum, f, g);
        subNoCarry(difference, f, g);
    }
    static void neg(Elem &h, const Elem &f) { field25519::neg(h, f); }
    static void mul(Elem &h, const Elem &f, const Elem &g) { field25519::mul(h, f, g); }
    static void sqr(Elem &h, const Elem &f) { field25519::sqr(h, f); }
    // h = f * 121666 + g, for g out of a product.
    static void mul121666Add(Elem &h, const Elem &f, const Elem &g) {
        mulSmall(h, f, 121666);
        addNoCarry(h, h, g);
    }
    static void condSwap(Elem &f, Elem &g, uint64_t swap) { field25519::condSwap(f, g, swap); }
    static void condMove(Elem &f, const Elem &g, uint64_t move) { field25519::condMove(f, g, move); }
    static void fromBytes(Elem &h, const uint8_t s[32]) { field25519::fromBytes(h, s); }
    static void toBytes(uint8_t s[32], const Elem &h) { field25519::toBytes(s, h); }
    static void invert(Elem &out, const Elem &z) { field25519::invert(out, z); }
};

} // namespace field25519

} // namespace sarvik
