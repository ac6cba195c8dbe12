// Ed25519 (RFC 8032 section 5.1): points in extended coordinates (X : Y : Z : T) with x = X/Z,
// y = Y/Z, x y = T/Z, the a = -1 twisted Edwards formulas, a fixed-base table for key derivation and
// signing (constant time: every table entry is read, nothing branches on the scalar; on the four-limb
// MULX/ADX field where the CPU has it) and a variable-time double-scalar product for verification,
// which handles public data only.
#include "sdk/pubkey/ed25519.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/sha2.h"
#include "sdk/pubkey/field25519.h"
#include "sdk/pubkey/field25519_mulx.h"

#include <array>
#include <cstring>
#include <vector>

namespace sarvik {

using namespace field25519;
#if defined(__x86_64__)
using field25519x4::Limbs64;
#endif

namespace {

// Curve constants of RFC 8032 section 5.1 in 51-bit limbs: d = -121665/121666, 2d, sqrt(-1).
const FieldElem25519 kD = {{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
const FieldElem25519 kD2 = {{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
const FieldElem25519 kSqrtM1 = {{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};
// The base point B: y = 4/5 with x even.
const uint8_t kBaseEncoded[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                  0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                  0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The fixed-base product runs on either field form (Form: field25519::Limbs51 or
// field25519x4::Limbs64); everything else on the 51-bit one.
template <class Form> struct EdPointOf { typename Form::Elem X, Y, Z, T; };
typedef EdPointOf<Limbs51> EdPoint;

// The completed form of a sum or double: X = E F, Y = G H, Z = F G, T = E H.
template <class Form> struct EdCompletedOf { typename Form::Elem E, F, G, H; };
typedef EdCompletedOf<Limbs51> EdCompleted;

// An addend prepared for the unified addition: Y + X, Y - X, 2 Z and 2 d T.
struct EdCached {
    FieldElem25519 yPlusX, yMinusX, z2, t2d;
};

// An affine addend (Z = 1): y + x, y - x and 2 d x y.
template <class Form> struct EdNielsOf { typename Form::Elem yPlusX, yMinusX, xy2d; };
typedef EdNielsOf<Limbs51> EdNiels;

template <class Form> void setNeutral(EdPointOf<Form> &p) {
    Form::setSmall(p.X, 0);
    Form::setSmall(p.Y, 1);
    Form::setSmall(p.Z, 1);
    Form::setSmall(p.T, 0);
}

template <class Form> void fromCompleted(EdPointOf<Form> &r, const EdCompletedOf<Form> &c) {
    Form::mul(r.X, c.E, c.F);
    Form::mul(r.Y, c.G, c.H);
    Form::mul(r.Z, c.F, c.G);
    Form::mul(r.T, c.E, c.H);
}

// 2p (dbl-2008-hwcd with a = -1); T is not read. Only F, a sum of two sums, needs its carry.
template <class Form> void doublePoint(EdCompletedOf<Form> &r, const EdPointOf<Form> &p) {
    typename Form::Elem a, b, c, sum;
    Form::sqr(a, p.X);
    Form::sqr(b, p.Y);
    Form::sqr(c, p.Z);
    Form::addLazy(c, c, c);
    Form::addLazy(r.H, a, b);
    Form::addLazy(sum, p.X, p.Y);
    Form::sqr(sum, sum);
    Form::subLazy(r.E, r.H, sum);
    Form::subLazy(r.G, a, b);
    Form::add(r.F, c, r.G);
}

// p + q (add-2008-hwcd-3 with a = -1) from q's y + x and y - x, c = 2 d T1 T2 and d = 2 Z1 Z2;
// complete for every pair of curve points. Every operand comes out of a product (d may be such a
// value doubled), so no sum or difference needs its carry.
template <class Form>
void addParts(EdCompletedOf<Form> &r, const EdPointOf<Form> &p, const typename Form::Elem &qYPlusX,
              const typename Form::Elem &qYMinusX, const typename Form::Elem &c, const typename Form::Elem &d) {
    typename Form::Elem a, b, t;
    Form::subLazy(t, p.Y, p.X);
    Form::mul(a, t, qYMinusX);
    Form::addLazy(t, p.Y, p.X);
    Form::mul(b, t, qYPlusX);
    Form::subLazy(r.E, b, a);
    Form::subLazy(r.F, d, c);
    Form::addLazy(r.G, d, c);
    Form::addLazy(r.H, b, a);
}

void addCached(EdCompleted &r, const EdPoint &p, const EdCached &q) {
    FieldElem25519 c, d;
    mul(c, p.T, q.t2d);
    mul(d, p.Z, q.z2);
    addParts(r, p, q.yPlusX, q.yMinusX, c, d);
}

template <class Form> void addNiels(EdCompletedOf<Form> &r, const EdPointOf<Form> &p, const EdNielsOf<Form> &q) {
    typename Form::Elem c, d;
    Form::mul(c, p.T, q.xy2d);
    Form::add(d, p.Z, p.Z);
    addParts(r, p, q.yPlusX, q.yMinusX, c, d);
}

void toCached(EdCached &c, const EdPoint &p) {
    add(c.yPlusX, p.Y, p.X);
    sub(c.yMinusX, p.Y, p.X);
    add(c.z2, p.Z, p.Z);
    mul(c.t2d, p.T, kD2);
}

void addPoints(EdPoint &r, const EdPoint &p, const EdPoint &q) {
    EdCached c;
    EdCompleted s;
    toCached(c, q);
    addCached(s, p, c);
    fromCompleted(r, s);
}

template <class Form> void doubleInPlace(EdPointOf<Form> &p) {
    EdCompletedOf<Form> s;
    doublePoint(s, p);
    fromCompleted(p, s);
}

// p's encoding given zi = 1 / Z.
void encodeWith(uint8_t s[32], const EdPoint &p, const FieldElem25519 &zi) {
    FieldElem25519 x, y;
    mul(x, p.X, zi);
    mul(y, p.Y, zi);
    toBytes(s, y);
    s[31] ^= static_cast<uint8_t>(isNegative(x) << 7);
}

void encodePoint(uint8_t s[32], const EdPoint &p) {
    FieldElem25519 zi;
    invert(zi, p.Z);
    encodeWith(s, p, zi);
}

// Two encodings for one inversion: 1 / Z1 = Z2 / (Z1 Z2), and the same for Z2.
void encodePair(uint8_t s1[32], const EdPoint &p1, uint8_t s2[32], const EdPoint &p2) {
    FieldElem25519 both, zi;
    mul(both, p1.Z, p2.Z);
    invert(both, both);
    mul(zi, both, p2.Z);
    encodeWith(s1, p1, zi);
    mul(zi, both, p1.Z);
    encodeWith(s2, p2, zi);
}

// The point encoded in s (RFC 8032 section 5.1.3), negated when asked; false when y is not below p
// or there is no such x.
bool decodePoint(EdPoint &p, const uint8_t s[32], bool negate) {
    // y >= p: bytes 1..30 all 0xff, the top byte 0x7f below the sign bit and byte 0 from 0xed up.
    bool allOnes = (s[31] & 0x7f) == 0x7f && s[0] >= 0xed;
    for (int i = 1; i < 31; ++i)
        allOnes = allOnes && s[i] == 0xff;
    if (allOnes) return false;
    const int sign = s[31] >> 7;
    FieldElem25519 u, v, v3, vxx, t;
    fromBytes(p.Y, s);
    setSmall(p.Z, 1);
    sqr(u, p.Y);
    mul(v, u, kD);
    sub(u, u, p.Z); // y^2 - 1
    add(v, v, p.Z); // d y^2 + 1
    // x = u v^3 (u v^7)^((p - 5) / 8)
    sqr(v3, v);
    mul(v3, v3, v);
    sqr(p.X, v3);
    mul(p.X, p.X, v);
    mul(p.X, p.X, u);
    pow22523(p.X, p.X);
    mul(p.X, p.X, v3);
    mul(p.X, p.X, u);
    sqr(vxx, p.X);
    mul(vxx, vxx, v);
    if (!equal(vxx, u)) {
        neg(t, u);
        if (!equal(vxx, t)) return false;
        mul(p.X, p.X, kSqrtM1);
    }
    if (isZero(p.X) && sign) return false;
    if (isNegative(p.X) != (sign ^ (negate ? 1 : 0))) neg(p.X, p.X);
    mul(p.T, p.X, p.Y);
    return true;
}

const EdPoint &basePoint() {
    static const EdPoint base = [] {
        EdPoint b;
        decodePoint(b, kBaseEncoded, false);
        return b;
    }();
    return base;
}

// ---- Fixed-base multiplication: 32 groups of k 256^i B for k = 1..8, affine ----

const int kGroups = 32;
const int kEntries = 8;

template <class Form> struct BaseTable { EdNielsOf<Form> entry[kGroups][kEntries]; };

template <class Form> const BaseTable<Form> &baseTable();

template <> const BaseTable<Limbs51> &baseTable<Limbs51>() {
    static const BaseTable<Limbs51> *table = [] {
        static BaseTable<Limbs51> t;
        std::vector<std::array<EdPoint, kEntries>> points(kGroups);
        EdPoint p = basePoint();
        for (int i = 0; i < kGroups; ++i) {
            points[i][0] = p;
            for (int k = 1; k < kEntries; ++k)
                addPoints(points[i][k], points[i][k - 1], p);
            p = points[i][kEntries - 1]; // 8 256^i B, doubled five times to 256^(i+1) B
            for (int d = 0; d < 5; ++d)
                doubleInPlace(p);
        }
        // One inversion for all Z: running products forwards, then unwound backwards.
        const int count = kGroups * kEntries;
        std::vector<FieldElem25519> prefix(count);
        FieldElem25519 acc;
        setSmall(acc, 1);
        for (int n = 0; n < count; ++n) {
            prefix[n] = acc;
            mul(acc, acc, points[n / kEntries][n % kEntries].Z);
        }
        invert(acc, acc);
        for (int n = count - 1; n >= 0; --n) {
            const EdPoint &q = points[n / kEntries][n % kEntries];
            FieldElem25519 zi, x, y;
            mul(zi, acc, prefix[n]);
            mul(acc, acc, q.Z);
            mul(x, q.X, zi);
            mul(y, q.Y, zi);
            EdNiels &e = t.entry[n / kEntries][n % kEntries];
            add(e.yPlusX, y, x);
            sub(e.yMinusX, y, x);
            mul(e.xy2d, x, y);
            mul(e.xy2d, e.xy2d, kD2);
        }
        return &t;
    }();
    return *table;
}

#if defined(__x86_64__)
// The same entries in the four-limb form.
template <> const BaseTable<Limbs64> &baseTable<Limbs64>() {
    static const BaseTable<Limbs64> *table = [] {
        static BaseTable<Limbs64> t;
        const BaseTable<Limbs51> &from = baseTable<Limbs51>();
        uint8_t s[32];
        for (int i = 0; i < kGroups; ++i)
            for (int k = 0; k < kEntries; ++k) {
                const EdNiels &e = from.entry[i][k];
                EdNielsOf<Limbs64> &to = t.entry[i][k];
                toBytes(s, e.yPlusX);
                field25519x4::fromBytes(to.yPlusX, s);
                toBytes(s, e.yMinusX);
                field25519x4::fromBytes(to.yMinusX, s);
                toBytes(s, e.xy2d);
                field25519x4::fromBytes(to.xy2d, s);
            }
        return &t;
    }();
    return *table;
}
#endif

uint64_t equalMask(uint32_t a, uint32_t b) {
    return ((a ^ b) - 1) >> 31;
}

// b 256^i B for a digit b in -8..8 from the group's entries, reading all eight of them word by
// word under masks (the neutral element for b = 0).
template <class Form> void selectBase(EdNielsOf<Form> &out, const EdNielsOf<Form> *group, int b) {
    const int limbs = sizeof(typename Form::Elem) / sizeof(uint64_t), count = 3 * limbs;
    static_assert(sizeof(EdNielsOf<Form>) == 3 * sizeof(typename Form::Elem), "an entry is three elements");
    const uint32_t negative = static_cast<uint32_t>(b) >> 31;
    const uint32_t magnitude = (static_cast<uint32_t>(b) ^ (0u - negative)) + negative;
    uint64_t words[count];
    const uint64_t none = valueBarrier(0 - equalMask(magnitude, 0));
    for (int j = 0; j < count; ++j)
        words[j] = (j == 0 || j == limbs) ? (none & 1) : 0;
    for (uint32_t k = 0; k < kEntries; ++k) {
        const uint64_t take = valueBarrier(0 - equalMask(magnitude, k + 1));
        const uint64_t *entry = group[k].yPlusX.v;
        for (int j = 0; j < count; ++j)
            words[j] |= entry[j] & take;
    }
    memcpy(&out, words, sizeof(words));
    secureWipe(words, sizeof(words));
    // -(x, y) = (-x, y): y + x and y - x change places, 2 d x y changes sign.
    typename Form::Elem negated;
    Form::neg(negated, out.xy2d);
    Form::condSwap(out.yPlusX, out.yMinusX, negative);
    Form::condMove(out.xy2d, negated, negative);
}

// s B for a scalar below L: 64 signed digits of 4 bits, s = sum e_i 16^i. The odd digits' terms,
// e_i 256^((i - 1) / 2) B each, are summed and multiplied by 16 (four doublings), then the even
// digits' terms are added: 64 table additions.
template <class Form> void fixedBaseProduct(EdPointOf<Form> &r, const uint8_t s[32]) {
    int digits[2 * kGroups];
    for (int i = 0; i < 32; ++i) {
        digits[2 * i] = s[i] & 15;
        digits[2 * i + 1] = s[i] >> 4;
    }
    int carry = 0;
    for (int i = 0; i < 2 * kGroups - 1; ++i) {
        digits[i] += carry;
        carry = (digits[i] + 8) >> 4;
        digits[i] -= carry * 16;
    }
    digits[2 * kGroups - 1] += carry;
    const BaseTable<Form> &table = baseTable<Form>();
    setNeutral(r);
    EdNielsOf<Form> chosen;
    EdCompletedOf<Form> sum;
    for (int i = 1; i < 2 * kGroups; i += 2) {
        selectBase(chosen, table.entry[i / 2], digits[i]);
        addNiels(sum, r, chosen);
        fromCompleted(r, sum);
    }
    for (int d = 0; d < 4; ++d)
        doubleInPlace(r);
    for (int i = 0; i < 2 * kGroups; i += 2) {
        selectBase(chosen, table.entry[i / 2], digits[i]);
        addNiels(sum, r, chosen);
        fromCompleted(r, sum);
    }
    secureWipe(digits, sizeof(digits));
    secureWipe(&chosen, sizeof(chosen));
    secureWipe(&sum, sizeof(sum));
}

// s B, on the four-limb form where the CPU has MULX/ADX, given back in the 51-bit form.
void scalarMulBase(EdPoint &r, const uint8_t s[32]) {
#if defined(__x86_64__)
    if (cpuHas(CPU_BMI2 | CPU_ADX)) {
        struct Work {
            EdPointOf<Limbs64> point;
            uint8_t bytes[32];
            ~Work() { secureWipe(this, sizeof(*this)); }
        } w;
        fixedBaseProduct(w.point, s);
        const FieldElem25519x4 *from[4] = {&w.point.X, &w.point.Y, &w.point.Z, &w.point.T};
        FieldElem25519 *to[4] = {&r.X, &r.Y, &r.Z, &r.T};
        for (int i = 0; i < 4; ++i) {
            field25519x4::toBytes(w.bytes, *from[i]);
            fromBytes(*to[i], w.bytes);
        }
        return;
    }
#endif
    fixedBaseProduct(r, s);
}

// ---- Scalars modulo L, in signed 21-bit limbs held in 64-bit words ----

const int kLimbBits = 21;
const int kWideLimbs = 25; // 512 bits, or a product of two 13-limb scalars
// L in 21-bit limbs: L - 2^252 in the first six, 2^252 = 2^(21 * 12) as the thirteenth.
const int64_t kOrderLimbs[13] = {1430509, 1626855, 1442968, 997804, 1960495, 683900, 0, 0, 0, 0, 0, 0, 1};

// The little-endian bytes as limbs of 21 bits; the last takes what is left.
void loadLimbs(int64_t *s, int count, const uint8_t *in, int len) {
    uint64_t acc = 0;
    int bits = 0, pos = 0;
    for (int i = 0; i < count; ++i) {
        for (; bits < kLimbBits && pos < len; bits += 8)
            acc |= static_cast<uint64_t>(in[pos++]) << bits;
        s[i] = static_cast<int64_t>(acc & ((1u << kLimbBits) - 1));
        acc >>= kLimbBits;
        bits = bits > kLimbBits ? bits - kLimbBits : 0;
    }
}

// Limbs [from, to) brought into [-2^20, 2^20), their excess carried up into limb to.
void carrySigned(int64_t *s, int from, int to) {
    for (int i = from; i < to; ++i) {
        const int64_t c = (s[i] + (1 << (kLimbBits - 1))) >> kLimbBits;
        s[i] -= c * (1 << kLimbBits);
        s[i + 1] += c;
    }
}

// Limbs 0..11 brought into [0, 2^21), their excess (floored) carried into limb 12.
void carryFloor(int64_t *s) {
    for (int i = 0; i < 12; ++i) {
        const int64_t c = s[i] >> kLimbBits;
        s[i] -= c * (1 << kLimbBits);
        s[i + 1] += c;
    }
}

// s[0..13) += k L.
void addOrderTimes(int64_t *s, int64_t k) {
    for (int i = 0; i < 13; ++i)
        s[i] += k * kOrderLimbs[i];
}

// Reduces x (kWideLimbs limbs, each below 2^47 in size) modulo L into r. 2^252 = -(L - 2^252)
// modulo L folds each limb from the top down into the six limbs twelve below it; then, with the
// value made positive by adding 4 L, q L for q = its bits from 2^252 up is taken away, which leaves
// it above -L, and L is added back under a mask when it went below zero.
void reduceLimbs(uint8_t r[32], int64_t x[kWideLimbs]) {
    carrySigned(x, 0, kWideLimbs - 1);
    for (int i = kWideLimbs - 1; i >= 12; --i) {
        for (int k = 0; k < 6; ++k)
            x[i - 12 + k] -= x[i] * kOrderLimbs[k];
        x[i] = 0;
        carrySigned(x, i - 12, i - 1);
    }
    addOrderTimes(x, 4);
    carryFloor(x);
    addOrderTimes(x, -x[12]);
    carryFloor(x);
    addOrderTimes(x, -x[12]); // x[12] is -1 when the value went below zero, else 0
    carryFloor(x);
    uint64_t acc = 0;
    int bits = 0, pos = 0;
    for (int i = 0; i < 13; ++i) {
        acc |= static_cast<uint64_t>(x[i]) << bits;
        for (bits += kLimbBits; bits >= 8 && pos < 32; bits -= 8, acc >>= 8)
            r[pos++] = static_cast<uint8_t>(acc);
    }
}

void reduce64(uint8_t out[32], const uint8_t in[64]) {
    int64_t x[kWideLimbs];
    loadLimbs(x, kWideLimbs, in, 64);
    reduceLimbs(out, x);
    secureWipe(x, sizeof(x));
}

// out = (k a + r) mod L.
void mulAdd(uint8_t out[32], const uint8_t k[32], const uint8_t a[32], const uint8_t r[32]) {
    struct Limbs {
        int64_t k[13], a[13], x[kWideLimbs];
        ~Limbs() { secureWipe(this, sizeof(*this)); }
    } w;
    loadLimbs(w.k, 13, k, 32);
    loadLimbs(w.a, 13, a, 32);
    loadLimbs(w.x, 13, r, 32);
    for (int i = 13; i < kWideLimbs; ++i)
        w.x[i] = 0;
    for (int i = 0; i < 13; ++i)
        for (int j = 0; j < 13; ++j)
            w.x[i + j] += w.k[i] * w.a[j];
    reduceLimbs(out, w.x);
}

bool belowOrder(const uint8_t s[32]) {
    for (int i = 31; i >= 0; --i)
        if (s[i] != kOrder[i]) return s[i] < kOrder[i];
    return false;
}

void sha512Update(_svSha2 &h, const uint8_t *data, uint64_t len) {
    while (len > 0) {
        const uint32_t n = len > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(len);
        h.update(data, n);
        data += n;
        len -= n;
    }
}

// The signing key's expansion: the clamped scalar a (its value modulo L), the nonce prefix and A =
// a B, left for the caller to encode.
struct ExpandedKey {
    uint8_t h[64];
    uint8_t aReduced[32];
    EdPoint a;

    ~ExpandedKey() { secureWipe(this, sizeof(*this)); }

    void expand(const uint8_t seed[32]) {
        _svSha2::calcSha512Bytes(seed, 32, h);
        h[0] &= 248;
        h[31] &= 63;
        h[31] |= 64;
        uint8_t wide[64] = {};
        memcpy(wide, h, 32);
        reduce64(aReduced, wide);
        secureWipe(wide, sizeof(wide));
        scalarMulBase(a, aReduced);
    }
};

} // namespace

void ed25519ReduceScalar(uint8_t out32[32], const uint8_t in64[64]) {
    reduce64(out32, in64);
}

bool ed25519PublicFromSeed(const uint8_t *seed32, uint8_t *publicOut32, uint8_t *secretOut) {
    if (!seed32 || !publicOut32 || !secretOut) return false;
    ExpandedKey key;
    key.expand(seed32);
    uint8_t pub[32];
    encodePoint(pub, key.a);
    memmove(secretOut, seed32, 32);
    memcpy(publicOut32, pub, 32);
    return true;
}

bool ed25519Sign(uint8_t *signedOut, uint64_t *signedLenOut, const uint8_t *message, uint64_t messageLen,
                 const uint8_t *secretKey64) {
    if (!signedOut || !signedLenOut || !secretKey64 || (!message && messageLen)) return false;
    ExpandedKey key;
    key.expand(secretKey64);
    if (messageLen) memmove(signedOut + 64, message, messageLen);
    const uint8_t *m = signedOut + 64;
    *signedLenOut = messageLen + 64;

    struct Nonce {
        uint8_t digest[64], r[32];
        EdPoint R;
        ~Nonce() { secureWipe(this, sizeof(*this)); }
    } nonce;
    _svSha2 h(512);
    h.update(key.h + 32, 32);
    sha512Update(h, m, messageLen);
    h.final(nonce.digest);
    reduce64(nonce.r, nonce.digest);
    scalarMulBase(nonce.R, nonce.r);
    uint8_t publicKey[32];
    encodePair(signedOut, nonce.R, publicKey, key.a);

    uint8_t k[64], kReduced[32];
    h.update(signedOut, 32);
    h.update(publicKey, 32);
    sha512Update(h, m, messageLen);
    h.final(k);
    reduce64(kReduced, k);
    mulAdd(signedOut + 32, kReduced, key.aReduced, nonce.r);
    return true;
}

bool ed25519Verify(const uint8_t *signature64, const uint8_t *message, uint64_t messageLen, const uint8_t *publicKey32,
                   const DataBuffer &prefix, bool preHash, LogBase &log) {
    if (!signature64 || !publicKey32 || (!message && messageLen)) return false;
    if (!belowOrder(signature64 + 32)) {
        log.logError("Invalid Ed25519 signature");
        return false;
    }
    EdPoint minusA;
    if (!decodePoint(minusA, publicKey32, true)) {
        log.logError("Failed to verify Ed25519 signature (A)");
        return false;
    }
    uint8_t digest[64], k[32];
    _svSha2 h(512);
    h.update(prefix.getData(), prefix.getSize());
    h.update(signature64, 32);
    h.update(publicKey32, 32);
    if (preHash) {
        _svSha2 ph(512);
        sha512Update(ph, message, messageLen);
        ph.final(digest);
        h.update(digest, 64);
    } else {
        sha512Update(h, message, messageLen);
    }
    h.final(digest);
    reduce64(k, digest);

    // R' = k (-A) + S B, two bits of each scalar a step over a table of i (-A) + j B.
    EdPoint table[16];
    setNeutral(table[0]);
    table[1] = minusA;
    addPoints(table[2], minusA, minusA);
    addPoints(table[3], table[2], minusA);
    table[4] = basePoint();
    addPoints(table[8], table[4], table[4]);
    addPoints(table[12], table[8], table[4]);
    for (int j = 4; j < 16; j += 4)
        for (int i = 1; i < 4; ++i)
            addPoints(table[i + j], table[i], table[j]);
    EdCached cached[16];
    for (int i = 0; i < 16; ++i)
        toCached(cached[i], table[i]);

    const uint8_t *s = signature64 + 32;
    auto value = [&](int i) {
        const int bit = 2 * i;
        return ((k[bit / 8] >> (bit % 8)) & 3) + 4 * ((s[bit / 8] >> (bit % 8)) & 3);
    };
    EdPoint r;
    setNeutral(r);
    EdCompleted sum;
    for (int i = 126; i >= 0; --i) {
        doubleInPlace(r);
        doubleInPlace(r);
        const int v = value(i);
        if (v == 0) continue;
        addCached(sum, r, cached[v]);
        fromCompleted(r, sum);
    }
    uint8_t encoded[32];
    encodePoint(encoded, r);
    uint8_t diff = 0;
    for (int i = 0; i < 32; ++i)
        diff |= encoded[i] ^ signature64[i];
    return diff == 0;
}

} // namespace sarvik
