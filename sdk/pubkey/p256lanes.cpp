// The lanes hold field elements as five 52-bit limbs, one register per limb, in Montgomery form with
// R = 2^260. As p = -1 mod 2^52, each reduction step's digit is the low limb itself. Values stay
// below 2^257 between operations (products of values below 2^258 come out below 2p); a sum or
// difference is carried and then folded at 2^256 (2^256 = 2^224 - 2^192 - 2^96 + 1 mod p) to
// return there, and a sum that only feeds a product is carried and not folded.
#include "sdk/pubkey/p256lanes.h"

#include <initializer_list>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/cpufeatures.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 headers initialise "undefined" vectors from themselves (GCC PR 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#endif

namespace sarvik {

#if defined(__x86_64__)

namespace {

#define LANES_TARGET __attribute__((target("avx512f,avx512ifma")))
#define LANES_INLINE __attribute__((target("avx512f,avx512ifma"), always_inline)) inline

using u64 = uint64_t;
using V = __m512i;

constexpr int kLimbs = 5;
constexpr u64 kMask52 = (u64(1) << 52) - 1;
// p: bits 0 to 95, 192 and 224 to 255.
constexpr u64 kP[kLimbs] = {kMask52, (u64(1) << 44) - 1, 0, u64(1) << 36, 0xffffffff0000};

constexpr int kWidth = kP256BaseWidth, kRows = kP256BaseWindows, kRowEntries = kP256BaseRow, kGroups = kRowEntries / 8;
// How the eight lanes share the windows: each scalar's Parts lanes (lane = Parts scalar + part) sum
// these runs of its windows, Steps entries at most; two scalars take four lanes each, one takes all
// eight. Both split at window 22, where joinParts's last sum starts its upper side.
template <int Parts> struct Split;
template <> struct Split<4> {
    static constexpr int kSteps = 11;
    static constexpr int kStart[5] = {0, 11, 22, 33, kRows};
};
template <> struct Split<8> {
    static constexpr int kSteps = 6;
    static constexpr int kStart[9] = {0, 6, 11, 17, 22, 28, 33, 38, kRows};
};
static_assert(kP256LaneScalars * 4 == 8, "two scalars of four parts fill the eight lanes");

struct FeV {
    V l[kLimbs];
};

struct PointV {
    FeV X, Y, Z;
};

LANES_INLINE V set1(u64 x) {
    return _mm512_set1_epi64(static_cast<long long>(x));
}

// Limbs back to 52 bits, carrying (with sign) into the next; the top limb keeps the rest.
LANES_INLINE void carry(FeV &a) {
    const V mask = set1(kMask52);
    for (int i = 0; i < kLimbs - 1; ++i) {
        a.l[i + 1] = _mm512_add_epi64(a.l[i + 1], _mm512_srai_epi64(a.l[i], 52));
        a.l[i] = _mm512_and_si512(a.l[i], mask);
    }
}

// A carried value below 2^260 to one below 2^257: its bits from 2^256 up, t, come back as
// t (2^224 - 2^192 - 2^96 + 1), which is positive, so the limbs' signed sums carry out whole.
LANES_INLINE void fold(FeV &a) {
    const V t = _mm512_srli_epi64(a.l[4], 48);
    a.l[4] = _mm512_and_si512(a.l[4], set1((u64(1) << 48) - 1));
    a.l[0] = _mm512_add_epi64(a.l[0], t);
    a.l[1] = _mm512_sub_epi64(a.l[1], _mm512_slli_epi64(t, 44));
    a.l[3] = _mm512_sub_epi64(a.l[3], _mm512_slli_epi64(t, 36));
    a.l[4] = _mm512_add_epi64(a.l[4], _mm512_slli_epi64(t, 16));
    carry(a);
}

// a + b, for a product only (below 2^258).
LANES_INLINE FeV addLazy(const FeV &a, const FeV &b) {
    FeV r;
    for (int i = 0; i < kLimbs; ++i)
        r.l[i] = _mm512_add_epi64(a.l[i], b.l[i]);
    carry(r);
    return r;
}

// a - b + m p, carried, for m p's limbs and any sign of m (the limb sums may go negative).
LANES_INLINE FeV subPlus(const FeV &a, const FeV &b, int m) {
    FeV r;
    for (int i = 0; i < kLimbs; ++i)
        r.l[i] =
            _mm512_add_epi64(_mm512_sub_epi64(a.l[i], b.l[i]), set1(static_cast<u64>(static_cast<int64_t>(kP[i]) * m)));
    carry(r);
    return r;
}

LANES_INLINE FeV zeroFe() {
    const V zero = _mm512_setzero_si512();
    return FeV{{zero, zero, zero, zero, zero}};
}

// (a << sa) - (b << sb) - (c << sc) + 8p, carried and folded, for a, b, c below 2^257 and shifts
// up to 2 with (1 << sb) + (1 << sc) at most 3: the value lies in (0, 2^260).
LANES_INLINE FeV combine(const FeV &a, int sa, const FeV &b, int sb, const FeV *c, int sc) {
    FeV r;
    for (int i = 0; i < kLimbs; ++i) {
        V v = _mm512_sub_epi64(_mm512_slli_epi64(a.l[i], sa), _mm512_slli_epi64(b.l[i], sb));
        if (c) v = _mm512_sub_epi64(v, _mm512_slli_epi64(c->l[i], sc));
        r.l[i] = _mm512_add_epi64(v, set1(8 * kP[i]));
    }
    carry(r);
    fold(r);
    return r;
}

LANES_INLINE FeV sub(const FeV &a, const FeV &b) {
    return combine(a, 0, b, 0, nullptr, 0);
}

// The double-width product's limbs: the low halves of the partial products in lo, the high halves
// (one limb up) in hi, as two sets of sums so that each chain of fused additions stays short.
struct Wide {
    V lo[2 * kLimbs], hi[2 * kLimbs];
};

LANES_INLINE Wide zeroWide() {
    Wide w;
    for (int k = 0; k < 2 * kLimbs; ++k)
        w.lo[k] = w.hi[k] = _mm512_setzero_si512();
    return w;
}

LANES_INLINE void addProduct(Wide &w, int k, V x, V y) {
    w.lo[k] = _mm512_madd52lo_epu64(w.lo[k], x, y);
    w.hi[k + 1] = _mm512_madd52hi_epu64(w.hi[k + 1], x, y);
}

// Montgomery reduction of a double-width product below 2^260 p: t 2^-260 mod p, below 2p. Step i
// adds q p for q the low 52 bits of limb i, which then cancel. The multiplications by p's parts
// 2^96 - 1 and 2^192 are shifts: limb i's carry and q's low byte shifted up to bit 44 go to limb
// i + 1, q >> 8 to limb i + 2, q's low 16 bits at bit 36 to limb i + 3 and q >> 16 to limb i + 4;
// only the top part 2^208 (2^48 - 2^16) takes a fused product, off the path from q to the next q.
LANES_INLINE FeV reduce(V t[2 * kLimbs]) {
    const V mask = set1(kMask52), byte = set1(0xff), half = set1(0xffff), top = set1(kP[4]);
    for (int i = 0; i < kLimbs; ++i) {
        const V q = _mm512_and_si512(t[i], mask);
        const V up = _mm512_add_epi64(_mm512_srli_epi64(t[i], 52), _mm512_slli_epi64(_mm512_and_si512(q, byte), 44));
        t[i + 1] = _mm512_add_epi64(t[i + 1], up);
        t[i + 2] = _mm512_add_epi64(t[i + 2], _mm512_srli_epi64(q, 8));
        t[i + 3] = _mm512_add_epi64(t[i + 3], _mm512_slli_epi64(_mm512_and_si512(q, half), 36));
        t[i + 4] = _mm512_add_epi64(t[i + 4], _mm512_srli_epi64(q, 16));
        t[i + 4] = _mm512_madd52lo_epu64(t[i + 4], q, top);
        t[i + 5] = _mm512_madd52hi_epu64(t[i + 5], q, top);
    }
    FeV r;
    for (int i = 0; i < kLimbs; ++i)
        r.l[i] = t[kLimbs + i];
    carry(r);
    return r;
}

// The Montgomery product a b 2^-260 for a, b below 2^258: below 2p.
LANES_INLINE FeV mul(const FeV &a, const FeV &b) {
    Wide w = zeroWide();
    for (int i = 0; i < kLimbs; ++i)
        for (int j = 0; j < kLimbs; ++j)
            addProduct(w, i + j, a.l[i], b.l[j]);
    V t[2 * kLimbs];
    for (int k = 0; k < 2 * kLimbs; ++k)
        t[k] = _mm512_add_epi64(w.lo[k], w.hi[k]);
    return reduce(t);
}

// a^2: the products above the diagonal once, doubled, then the squares.
LANES_INLINE FeV sqr(const FeV &a) {
    Wide w = zeroWide();
    for (int i = 0; i < kLimbs; ++i)
        for (int j = i + 1; j < kLimbs; ++j)
            addProduct(w, i + j, a.l[i], a.l[j]);
    V t[2 * kLimbs];
    for (int k = 0; k < 2 * kLimbs; ++k) {
        t[k] = _mm512_add_epi64(w.lo[k], w.hi[k]);
        t[k] = _mm512_add_epi64(t[k], t[k]);
    }
    for (int i = 0; i < kLimbs; ++i) {
        t[2 * i] = _mm512_madd52lo_epu64(t[2 * i], a.l[i], a.l[i]);
        t[2 * i + 1] = _mm512_madd52hi_epu64(t[2 * i + 1], a.l[i], a.l[i]);
    }
    return reduce(t);
}

LANES_INLINE FeV blend(__mmask8 take, const FeV &a, const FeV &b) {
    FeV r;
    for (int i = 0; i < kLimbs; ++i)
        r.l[i] = _mm512_mask_blend_epi64(take, a.l[i], b.l[i]);
    return r;
}

LANES_INLINE PointV blend(__mmask8 take, const PointV &a, const PointV &b) {
    return PointV{blend(take, a.X, b.X), blend(take, a.Y, b.Y), blend(take, a.Z, b.Z)};
}

// a below 2^257 fully reduced: less 2p, then less p, each kept when it does not go negative.
LANES_INLINE FeV canonical(FeV a) {
    for (int m : {2, 1}) {
        const FeV d = subPlus(a, zeroFe(), -m);
        a = blend(_mm512_cmpge_epi64_mask(d.l[4], _mm512_setzero_si512()), a, d);
    }
    return a;
}

// P + Q for P != +-Q, neither at infinity (dbl-free Jacobian sum; Q affine when qz is null).
LANES_INLINE PointV addCore(const PointV &P, const FeV &qx, const FeV &qy, const FeV *qz) {
    const FeV z1z1 = sqr(P.Z);
    FeV u1 = P.X, s1 = P.Y;
    if (qz) {
        const FeV z2z2 = sqr(*qz);
        u1 = mul(P.X, z2z2);
        s1 = mul(mul(P.Y, *qz), z2z2);
    }
    const FeV u2 = mul(qx, z1z1), s2 = mul(mul(qy, P.Z), z1z1);
    const FeV h = sub(u2, u1), r = sub(s2, s1);
    const FeV h2 = addLazy(h, h), i = sqr(h2), j = mul(h, i), v = mul(u1, i);
    PointV S;
    S.X = combine(sqr(r), 2, j, 0, &v, 1);                            // (2r)^2 - j - 2v
    S.Y = combine(mul(r, sub(v, S.X)), 1, mul(s1, j), 1, nullptr, 0); // 2r (v - X3) - 2 s1 j
    S.Z = mul(qz ? mul(P.Z, *qz) : P.Z, h2);                          // 2 Z1 Z2 h
    return S;
}

} // namespace

// Row i, group g, word w, entry 8 g + t (for the digit 8 g + t + 1) in lane t. An entry is x then y
// in the lanes' Montgomery form, fully reduced, as four 64-bit words each: 64 bytes, a fifth less
// to read than 52-bit limbs, which the chosen entries become after the select.
class P256LaneTable {
public:
    alignas(64) u64 words[kRows][kGroups][8][8];
};

namespace {

// a 2^times modulo p.
Fe doubled(Fe a, int times) {
    for (int i = 0; i < times; ++i)
        feAdd(a, a, a);
    return a;
}

// The lane form of a fully reduced Montgomery value a 2^256: a 2^260, fully reduced.
Fe toLaneForm(const Fe &m) {
    return doubled(m, 4);
}

// A value's four 64-bit words as five 52-bit limbs.
LANES_INLINE FeV limbsOfWords(const V w[4]) {
    const V mask = set1(kMask52);
    FeV r;
    r.l[0] = _mm512_and_si512(w[0], mask);
    r.l[1] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w[0], 52), _mm512_slli_epi64(w[1], 12)), mask);
    r.l[2] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w[1], 40), _mm512_slli_epi64(w[2], 24)), mask);
    r.l[3] = _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(w[2], 28), _mm512_slli_epi64(w[3], 36)), mask);
    r.l[4] = _mm512_srli_epi64(w[3], 16);
    return r;
}

// The inverse for a fully reduced value: a 2^260 as p256field's a 2^256 times 16, which for a
// Jacobian point scales (X, Y, Z) by (16, 16, 16); (256 X, 4096 Y, 16 Z) is the same point.
Fe fromLaneLimbs(const u64 l[kLimbs], int doublings) {
    const Fe a = {
        {l[0] | (l[1] << 52), (l[1] >> 12) | (l[2] << 40), (l[2] >> 24) | (l[3] << 28), (l[3] >> 36) | (l[4] << 16)}};
    return doubled(a, doublings);
}

// Each lane's entry of its part's row at this step for its digit, as words (x's then y's); a lane
// whose digit is 0, or whose part has no window left, keeps what it had. Every group of every row is
// read.
template <int Parts> LANES_INLINE void selectEntries(const P256LaneTable &table, int step, V digit, V (&words)[8]) {
    const V less = _mm512_sub_epi64(digit, set1(1));
    const V index = _mm512_and_si512(less, set1(7)), group = _mm512_srli_epi64(less, 3);
    for (int part = 0; part < Parts; ++part) {
        const int row = Split<Parts>::kStart[part] + step;
        if (row >= Split<Parts>::kStart[part + 1]) continue;
        const __mmask8 lanes = static_cast<__mmask8>((Parts == 4 ? 0x11 : 0x01) << part);
        for (int g = 0; g < kGroups; ++g) {
            const __mmask8 take = lanes & _mm512_cmpeq_epi64_mask(group, set1(static_cast<u64>(g)));
            const u64(*w)[8] = table.words[row][g];
            for (int i = 0; i < 8; ++i)
                words[i] = _mm512_mask_permutexvar_epi64(words[i], take, index, _mm512_load_si512(w[i]));
        }
    }
}

struct Digits {
    alignas(64) u64 digit[8];
    alignas(64) u64 negative[8];
};

// The lanes' signed digits at a step: each part's window of that step (0 past its last).
template <int Parts> void stepDigits(const uint8_t (*le)[kP256ScalarBytes], int step, Digits &d) {
    for (int lane = 0; lane < 8; ++lane) {
        const int part = lane % Parts, window = Split<Parts>::kStart[part] + step;
        unsigned digit = 0, negative = 0;
        if (window < Split<Parts>::kStart[part + 1])
            eccpoint::boothWindow<kWidth>(le[lane / Parts], window, digit, negative);
        d.digit[lane] = digit;
        d.negative[lane] = negative;
    }
}

// The chosen entries, negated where the digit is, and the lanes whose digit is 0.
template <int Parts>
LANES_INLINE __mmask8 stepEntries(const P256LaneTable &table, const Digits &d, int step, FeV &x, FeV &y) {
    const V digit = _mm512_load_si512(d.digit), zero = _mm512_setzero_si512();
    V words[8];
    for (V &w : words)
        w = zero;
    selectEntries<Parts>(table, step, digit, words);
    x = limbsOfWords(words);
    y = limbsOfWords(words + 4);
    const FeV negY = subPlus(zeroFe(), y, 2); // 2p - y
    const V negative = _mm512_load_si512(d.negative);
    y = blend(_mm512_test_epi64_mask(negative, negative), y, negY);
    return _mm512_cmpeq_epi64_mask(digit, zero);
}

// Each part's sum joined to the one beside it, 1 then 2 lanes up, into each scalar's first lane.
// The lower side's windows give a sum A in [-2^(m-1), 2^(m-1)) for m the bit where the upper side
// starts, and the upper side a multiple B of 2^m. A = +-B mod n needs A -+ B to be 0 (then A = B
// = 0, both at infinity) or +-n or +-2n. Those are not multiples of 2^m; when A is not one either
// (the last join, m = 132), they are out of reach but for B = A + n, k = 2A + n, which needs
// A = -(n mod 2^132) below -2^131. A join whose lower side starts past window 0 sums multiples
// of 2^6, which +-n and +-2n are not. So no sum meets a doubling; either side may be at infinity.
template <int Parts> LANES_INLINE PointV joinParts(PointV acc, __mmask8 atInfinity) {
    for (int dist = 1; dist < Parts; dist *= 2) {
        const V up = _mm512_add_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0), set1(static_cast<u64>(dist)));
        const V from = _mm512_and_si512(up, set1(7));
        PointV high;
        for (int i = 0; i < kLimbs; ++i) {
            high.X.l[i] = _mm512_permutexvar_epi64(from, acc.X.l[i]);
            high.Y.l[i] = _mm512_permutexvar_epi64(from, acc.Y.l[i]);
            high.Z.l[i] = _mm512_permutexvar_epi64(from, acc.Z.l[i]);
        }
        const __mmask8 highInfinity = static_cast<__mmask8>(atInfinity >> dist);
        PointV sum = addCore(acc, high.X, high.Y, &high.Z);
        sum = blend(atInfinity, sum, high);
        acc = blend(highInfinity, sum, acc);
        atInfinity &= highInfinity;
    }
    const V zero = _mm512_setzero_si512();
    for (int i = 0; i < kLimbs; ++i)
        acc.Z.l[i] = _mm512_mask_blend_epi64(atInfinity, acc.Z.l[i], zero);
    return acc;
}

template <int Parts>
LANES_TARGET void mulBaseLanes(const P256LaneTable &table, const uint8_t (*le)[kP256ScalarBytes], u64 *out) {
    const Fe oneWords = toLaneForm(P256Field::kOne);
    const V oneBroadcast[4] = {set1(oneWords.v[0]), set1(oneWords.v[1]), set1(oneWords.v[2]), set1(oneWords.v[3])};
    const FeV one = limbsOfWords(oneBroadcast);
    Digits d;
    FeV x, y;
    stepDigits<Parts>(le, 0, d);
    __mmask8 atInfinity = stepEntries<Parts>(table, d, 0, x, y);
    PointV acc{x, y, one};
    stepDigits<Parts>(le, 1, d);
    __mmask8 zeroDigit = stepEntries<Parts>(table, d, 1, x, y);
    // Each step's entries are read before the sum of the step before, whose chain of products the
    // reading then overlaps.
    for (int step = 1; step < Split<Parts>::kSteps; ++step) {
        FeV nextX = x, nextY = y;
        __mmask8 nextZero = zeroDigit;
        if (step + 1 < Split<Parts>::kSteps) {
            stepDigits<Parts>(le, step + 1, d);
            nextZero = stepEntries<Parts>(table, d, step + 1, nextX, nextY);
        }
        PointV sum = addCore(acc, x, y, nullptr);
        sum = blend(atInfinity, sum, PointV{x, y, one});
        acc = blend(zeroDigit, sum, acc);
        atInfinity &= zeroDigit;
        x = nextX;
        y = nextY;
        zeroDigit = nextZero;
    }
    const PointV sum = joinParts<Parts>(acc, atInfinity);
    const FeV *coords[3] = {&sum.X, &sum.Y, &sum.Z};
    for (int c = 0; c < 3; ++c) {
        const FeV v = canonical(*coords[c]);
        for (int i = 0; i < kLimbs; ++i)
            _mm512_storeu_si512(out + (c * kLimbs + i) * 8, v.l[i]);
    }
    secureWipe(&d, sizeof(d));
}

} // namespace

bool p256LanesAvailable() {
    return cpuHas(CPU_IFMA);
}

const P256LaneTable *p256LaneTableCreate(const Fe *entries) {
    if (!p256LanesAvailable()) return nullptr;
    P256LaneTable *t = new (std::nothrow) P256LaneTable;
    if (!t) return nullptr;
    for (int row = 0; row < kRows; ++row) {
        for (int e = 0; e < kRowEntries; ++e) {
            const Fe *xy = entries + 2 * (row * kRowEntries + e);
            const Fe x = toLaneForm(xy[0]), y = toLaneForm(xy[1]);
            for (int i = 0; i < 4; ++i) {
                t->words[row][e / 8][i][e % 8] = x.v[i];
                t->words[row][e / 8][4 + i][e % 8] = y.v[i];
            }
        }
    }
    return t;
}

void p256MulBaseLanes(const P256LaneTable &table, const uint8_t (*k)[32], int count, P256Jacobian *out) {
    uint8_t le[kP256LaneScalars][kP256ScalarBytes];
    for (int i = 0; i < kP256LaneScalars; ++i)
        p256ScalarBytes(k[i < count ? i : 0], le[i]);
    u64 lanes[3 * kLimbs * 8]; // coordinate, limb, lane
    const int parts = count == 1 ? 8 : 4;
    if (count == 1)
        mulBaseLanes<8>(table, le, lanes);
    else
        mulBaseLanes<4>(table, le, lanes);
    for (int i = 0; i < count; ++i) {
        u64 limbs[3][kLimbs];
        for (int c = 0; c < 3; ++c)
            for (int l = 0; l < kLimbs; ++l)
                limbs[c][l] = lanes[(c * kLimbs + l) * 8 + parts * i];
        out[i].X = fromLaneLimbs(limbs[0], 4);
        out[i].Y = fromLaneLimbs(limbs[1], 8);
        out[i].Z = fromLaneLimbs(limbs[2], 0);
    }
    secureWipe(le, sizeof(le));
    secureWipe(lanes, sizeof(lanes));
}

#else

bool p256LanesAvailable() {
    return false;
}

const P256LaneTable *p256LaneTableCreate(const Fe *) {
    return nullptr;
}

void p256MulBaseLanes(const P256LaneTable &, const uint8_t (*)[32], int, P256Jacobian *) {}

#endif

} // namespace sarvik
