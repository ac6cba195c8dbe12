#include "sdk/pubkey/p256.h"

#include <cstring>
#include <initializer_list>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/p256field.h"
#include "sdk/pubkey/p256lanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// Named, so a unity build may put this file beside the generic curve code.
namespace sarvik {
namespace p256curve {
namespace {

using u64 = uint64_t;

// ---- points: Jacobian (x = X / Z^2, y = Y / Z^3) in Montgomery form, Z = 0 at infinity ----

using Jac = P256Jacobian;

struct Aff {
    Fe x, y;
};
static_assert(sizeof(Aff) == 2 * sizeof(Fe), "a table of entries is read as x, y, x, y, ...");

// 2 P for a = -3 (dbl-2001-b on 2 Y: alpha = 3 (X - Z^2)(X + Z^2), X3 = alpha^2 - 2 X (2 Y)^2,
// Z3 = 2 Y Z, Y3 = alpha (X (2 Y)^2 - X3) - (2 Y)^4 / 2; the halving saves two of the modular
// doublings); infinity stays infinity. R may be P.
void pointDouble(Jac &R, const Jac &P) {
    Fe delta, alpha, y2, xy2, t1, t2;
    // The chains of alpha and of Y's powers interleaved, so that each product overlaps another.
    feSqr(delta, P.Z);
    feAdd(y2, P.Y, P.Y);
    feSub(t1, P.X, delta);
    feAdd(t2, P.X, delta);
    feMul(R.Z, y2, P.Z); // 2 Y Z
    feMul(alpha, t1, t2);
    feSqr(y2, y2);
    feAdd(t1, alpha, alpha);
    feMul(xy2, y2, P.X);     // 4 X Y^2
    feAdd(alpha, t1, alpha); // 3 (X - delta)(X + delta)
    feSqr(y2, y2);
    feSqr(t1, alpha);
    feHalf(y2, y2); // 8 Y^4
    feAdd(t2, xy2, xy2);
    feSub(R.X, t1, t2); // alpha^2 - 8 X Y^2
    feSub(t1, xy2, R.X);
    feMul(t1, alpha, t1);
    feSub(R.Y, t1, y2);
}

// The sum's parts shared by the constant-time and the variable-time additions: P + Q for P != +-Q,
// neither at infinity. h and r come back for the callers' special cases. Q is affine when qz is null.
void addCore(Jac &S, const Jac &P, const Fe &qx, const Fe &qy, const Fe *qz, Fe &h, Fe &r) {
    Fe z1z1, z2z2, u1, u2, s1, s2, i, j, v, t;
    feSqr(z1z1, P.Z);
    feMul(u2, qx, z1z1);
    feMul(s2, qy, P.Z);
    feMul(s2, s2, z1z1);
    if (qz) {
        feSqr(z2z2, *qz);
        feMul(u1, P.X, z2z2);
        feMul(s1, P.Y, *qz);
        feMul(s1, s1, z2z2);
    } else {
        u1 = P.X;
        s1 = P.Y;
    }
    feSub(h, u2, u1);
    feSub(r, s2, s1);
    Fe rr;
    feAdd(rr, r, r);
    feAdd(i, h, h);
    feSqr(i, i);
    feMul(j, h, i);
    feMul(v, u1, i);
    feSqr(S.X, rr);
    feSub(S.X, S.X, j);
    feSub(S.X, S.X, v);
    feSub(S.X, S.X, v);
    feSub(t, v, S.X);
    feMul(S.Y, rr, t);
    feMul(t, s1, j);
    feAdd(t, t, t);
    feSub(S.Y, S.Y, t);
    if (qz) {
        feAdd(t, P.Z, *qz);
        feSqr(t, t);
        feSub(t, t, z1z1);
        feSub(t, t, z2z2);
        feMul(S.Z, t, h);
    } else {
        feMul(S.Z, P.Z, h);
        feAdd(S.Z, S.Z, S.Z); // 2 Z1 H
    }
}

void selectJac(Jac &R, const Jac &P, u64 flag) {
    feSelect(R.X, P.X, flag);
    feSelect(R.Y, P.Y, flag);
    feSelect(R.Z, P.Z, flag);
}

// R = P + Q in constant time, Q affine with its own infinity flag (or Jacobian when qz is given).
// P = -Q gives infinity by the formula itself. P = Q is taken by computing the doubling too, only
// when `mayBeEqual`: the multiplications below meet it only in their last window.
void addCt(Jac &R, const Jac &P, const Fe &qx, const Fe &qy, const Fe *qz, u64 qInfinity, bool mayBeEqual) {
    const u64 pInfinity = feIsZero(P.Z);
    Jac S, D;
    Fe h, r;
    addCore(S, P, qx, qy, qz, h, r);
    if (mayBeEqual) {
        pointDouble(D, P);
        selectJac(S, D, feIsZero(h) & feIsZero(r) & (pInfinity ^ 1) & (qInfinity ^ 1));
    }
    Jac Q{qx, qy, qz ? *qz : kFeOneP};
    selectJac(S, Q, pInfinity);
    selectJac(S, P, qInfinity);
    R = S;
}

// R = P + Q with branches (public points only).
void addVartime(Jac &R, const Jac &P, const Fe &qx, const Fe &qy, const Fe *qz) {
    if (feIsZero(P.Z)) {
        R = Jac{qx, qy, qz ? *qz : kFeOneP};
        return;
    }
    if (qz && feIsZero(*qz)) {
        R = P;
        return;
    }
    Jac S;
    Fe h, r;
    addCore(S, P, qx, qy, qz, h, r);
    if (feIsZero(h)) {
        if (feIsZero(r))
            pointDouble(S, P);
        else
            std::memset(&S, 0, sizeof(S));
    }
    R = S;
}

void negateIf(Fe &y, u64 flag) {
    Fe neg;
    feSub(neg, Fe{}, y);
    feSelect(y, neg, flag);
}

// The affine forms of up to 64 points with one inversion (Montgomery's trick): feInverse, or
// feInverseVartime for public points. A point at infinity among them makes every result zero.
void toAffineBatch(const Jac *points, int count, Aff *out, void (*inverse)(Fe &, const Fe &) = feInverse) {
    Fe prefix[64], inv;
    prefix[0] = points[0].Z;
    for (int e = 1; e < count; ++e)
        feMul(prefix[e], prefix[e - 1], points[e].Z);
    inverse(inv, prefix[count - 1]);
    for (int e = count - 1; e >= 0; --e) {
        Fe zi, zi2;
        if (e > 0) {
            feMul(zi, inv, prefix[e - 1]);
            feMul(inv, inv, points[e].Z);
        } else {
            zi = inv;
        }
        feSqr(zi2, zi);
        feMul(out[e].x, points[e].X, zi2);
        feMul(zi2, zi2, zi);
        feMul(out[e].y, points[e].Y, zi2);
    }
}

// The affine coordinates, still in Montgomery form; false at infinity (decided by a mask read once
// the work is done, so the time does not depend on it).
u64 toAffine(const Jac &P, Fe &x, Fe &y) {
    Aff a;
    toAffineBatch(&P, 1, &a);
    x = a.x;
    y = a.y;
    return feIsZero(P.Z) ^ 1;
}

inline u64 indexEqual(unsigned a, unsigned b) {
    return static_cast<u64>(((a ^ b) - 1u) >> 31);
}

// ---- k G: the generator table ----

// Seven-bit windows: six fewer sums than six-bit ones, for a row twice as long to read (151 KB).
constexpr int kBaseWidth = 7;
constexpr int kBaseWindows = (256 + kBaseWidth) / kBaseWidth; // 37
constexpr int kBaseRow = 1 << (kBaseWidth - 1);               // 64

// Row i holds e 2^(7 i) G, affine, for e = 1 to 64.
class BaseTable {
public:
    bool build() {
        entries = new (std::nothrow) Aff[kBaseWindows * kBaseRow];
        if (!entries) return false;
        Jac base{kGx, kGy, kFeOneP};
        Jac row[kBaseRow];
        for (int i = 0; i < kBaseWindows; ++i) {
            row[0] = base;
            pointDouble(row[1], base);
            for (int e = 2; e < kBaseRow; ++e)
                addVartime(row[e], row[e - 1], base.X, base.Y, &base.Z);
            toAffineBatch(row, kBaseRow, entries + kBaseRow * i);
            pointDouble(base, row[kBaseRow - 1]); // 2^7 base
        }
        // The odd multiples, 64 to an inversion.
        Jac odd[kBaseRow], twice, next{kGx, kGy, kFeOneP};
        pointDouble(twice, next);
        for (int start = 0; start < kOddG; start += kBaseRow) {
            for (int e = 0; e < kBaseRow; ++e) {
                odd[e] = next;
                addVartime(next, next, twice.X, twice.Y, &twice.Z);
            }
            toAffineBatch(odd, kBaseRow, oddG + start, feInverseVartime);
        }
        return true;
    }

    const Aff *row(int i) const { return entries + kBaseRow * i; }

    // (2 e + 1) G for e below kOddG, for the NAF of verification's u1.
    static constexpr int kNafWidthG = 12;
    static constexpr int kOddG = 1 << (kNafWidthG - 2);
    static_assert(kOddG % kBaseRow == 0, "the odd multiples are made a row at a time");
    Aff oddG[kOddG];

    static const Fe kGx, kGy;

private:
    Aff *entries = nullptr;
};

// The generator in Montgomery form.
const Fe BaseTable::kGx = {{0x79e730d418a9143c, 0x75ba95fc5fedb601, 0x79fb732b77622510, 0x18905f76a53755c6}};
const Fe BaseTable::kGy = {{0xddf25357ce95560a, 0x8b4ab8e4ba19e45c, 0xd2e88688dd21f325, 0x8571ff1825885d85}};

const BaseTable *baseTable() {
    static const BaseTable *table = [] {
        BaseTable *t = new (std::nothrow) BaseTable();
        if (t && !t->build()) {
            delete t;
            t = nullptr;
        }
        return t;
    }();
    return table;
}

// The same rows for the vector lanes, made on the first signature (ECDH and verification do not
// need them); null where the CPU lacks the lanes or the memory is short.
const P256LaneTable *laneTable(const BaseTable &table) {
    static const P256LaneTable *lanes = p256LaneTableCreate(&table.row(0)->x);
    return lanes;
}

// The entry for a digit of 1 to 32 by reading the whole row; zero for digit 0.
void selectBasePortable(const Aff *row, unsigned digit, Aff &out) {
    std::memset(&out, 0, sizeof(out));
    for (unsigned e = 0; e < kBaseRow; ++e) {
        const u64 m = 0 - indexEqual(e + 1, digit);
        for (int w = 0; w < 4; ++w) {
            out.x.v[w] |= row[e].x.v[w] & m;
            out.y.v[w] |= row[e].y.v[w] & m;
        }
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void selectBaseAvx2(const Aff *row, unsigned digit, Aff &out) {
    const __m256i want = _mm256_set1_epi32(static_cast<int>(digit)), one = _mm256_set1_epi32(1);
    __m256i index = one, x = _mm256_setzero_si256(), y = _mm256_setzero_si256();
    for (unsigned e = 0; e < kBaseRow; ++e) {
        const __m256i m = _mm256_cmpeq_epi32(index, want);
        x = _mm256_or_si256(x, _mm256_and_si256(m, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row[e].x.v))));
        y = _mm256_or_si256(y, _mm256_and_si256(m, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row[e].y.v))));
        index = _mm256_add_epi32(index, one);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.x.v), x);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out.y.v), y);
}

// An entry is one 512-bit register, loaded whole every time; the blend under the mask is a register
// operation whose time does not depend on the mask.
__attribute__((target("avx512f"))) void selectBaseAvx512(const Aff *row, unsigned digit, Aff &out) {
    const __m512i want = _mm512_set1_epi64(digit), one = _mm512_set1_epi64(1);
    __m512i index = one, acc = _mm512_setzero_si512();
    for (unsigned e = 0; e < kBaseRow; ++e) {
        const __m512i entry = _mm512_loadu_si512(&row[e]);
        acc = _mm512_mask_mov_epi64(acc, _mm512_cmpeq_epi64_mask(index, want), entry);
        index = _mm512_add_epi64(index, one);
    }
    _mm512_storeu_si512(&out, acc);
}

const bool kSelectAvx512 = cpuHas(CPU_AVX512);
const bool kSelectAvx2 = cpuHas(CPU_AVX2);

void selectBase(const Aff *row, unsigned digit, Aff &out) {
    if (kSelectAvx512)
        selectBaseAvx512(row, digit, out);
    else if (kSelectAvx2)
        selectBaseAvx2(row, digit, out);
    else
        selectBasePortable(row, digit, out);
}
#else
void selectBase(const Aff *row, unsigned digit, Aff &out) {
    selectBasePortable(row, digit, out);
}
#endif

bool mulBaseCt(const uint8_t k[32], Jac &acc) {
    const BaseTable *table = baseTable();
    if (!table) return false;
    uint8_t le[kP256ScalarBytes];
    p256ScalarBytes(k, le);
    Aff chosen;
    // Window i's signed entry; the result is 1 when the digit is 0 (the entry stands for infinity).
    const auto entry = [&](int i) {
        unsigned digit, negative;
        p256BoothWindow<kBaseWidth>(le, i, digit, negative);
        selectBase(table->row(i), digit, chosen);
        negateIf(chosen.y, negative);
        return indexEqual(0, digit);
    };
    // The first entry is the start, which saves one sum.
    const u64 startsAtInfinity = entry(0);
    acc = Jac{chosen.x, chosen.y, kFeOneP};
    feSelect(acc.Z, Fe{}, startsAtInfinity);
    for (int i = 1; i < kBaseWindows; ++i) {
        const u64 zeroDigit = entry(i);
        addCt(acc, acc, chosen.x, chosen.y, nullptr, zeroDigit, i == kBaseWindows - 1);
    }
    secureWipe(&chosen, sizeof(chosen));
    secureWipe(le, sizeof(le));
    return true;
}

// ---- k P ----

constexpr int kVarWidth = 5;
constexpr int kVarWindows = (256 + kVarWidth) / kVarWidth; // 52

void mulCt(const uint8_t k[32], const Jac &P, Jac &acc) {
    uint8_t le[kP256ScalarBytes];
    p256ScalarBytes(k, le);
    Jac multiples[16]; // (e + 1) P
    multiples[0] = P;
    pointDouble(multiples[1], P);
    for (int e = 2; e < 16; ++e)
        addCt(multiples[e], multiples[e - 1], P.X, P.Y, &P.Z, 0, false);
    std::memset(&acc, 0, sizeof(acc));
    Jac chosen;
    for (int i = kVarWindows - 1; i >= 0; --i) {
        for (int d = 0; d < kVarWidth; ++d)
            pointDouble(acc, acc);
        unsigned digit, negative;
        p256BoothWindow<kVarWidth>(le, i, digit, negative);
        std::memset(&chosen, 0, sizeof(chosen));
        for (unsigned e = 0; e < 16; ++e)
            selectJac(chosen, multiples[e], indexEqual(e + 1, digit));
        negateIf(chosen.Y, negative);
        addCt(acc, acc, chosen.X, chosen.Y, &chosen.Z, feIsZero(chosen.Z), i == 0);
    }
    secureWipe(&chosen, sizeof(chosen));
    secureWipe(le, sizeof(le));
    secureWipe(multiples, sizeof(multiples));
}

// ---- verification (public inputs, variable time) ----

// The width-W non-adjacent form of a scalar below 2^256: digits odd in [1 - 2^(W-1), 2^(W-1) - 1] or
// zero; the index of the top digit. Runs of zero bits are skipped a bit at a time; at each other bit a
// W-bit window (plus the carry a negative digit left) gives the digit.
template <int W> int wnafVartime(const Fe &scalar, int16_t digits[257]) {
    const u64 w[5] = {scalar.v[0], scalar.v[1], scalar.v[2], scalar.v[3], 0};
    const auto bits = [&w](int at, int count) {
        const int limb = at / 64, shift = at % 64;
        u64 v = w[limb] >> shift;
        if (shift + count > 64 && limb < 4) v |= w[limb + 1] << (64 - shift);
        return static_cast<int>(v & ((u64(1) << count) - 1));
    };
    std::memset(digits, 0, 257 * sizeof(digits[0]));
    int top = -1, carry = 0;
    for (int i = 0; i < 257;) {
        if (bits(i, 1) == carry) {
            ++i;
            continue;
        }
        const int count = W < 257 - i ? W : 257 - i;
        int d = bits(i, count) + carry;
        carry = (d >> (W - 1)) & 1;
        d -= carry << W;
        digits[i] = static_cast<int16_t>(d);
        top = i;
        i += count;
    }
    return top;
}

// acc += (x, y), an affine point, with branches (public points only). Verification's own sum: with
// Z3 = Z1 H rather than 2 Z1 H it needs none of the doublings of addCore's form, which signing keeps.
void addAffineVartime(Jac &acc, const Fe &x, const Fe &y) {
    if (feIsZero(acc.Z)) {
        acc = Jac{x, y, kFeOneP};
        return;
    }
    Fe z1z1, u2, s2, h, r, hh, hhh, v, t;
    feSqr(z1z1, acc.Z);
    feMul(u2, x, z1z1);
    feMul(s2, y, acc.Z);
    feMul(s2, s2, z1z1);
    feSub(h, u2, acc.X);
    feSub(r, s2, acc.Y);
    if (feIsZero(h)) {
        if (feIsZero(r))
            pointDouble(acc, acc);
        else
            std::memset(&acc, 0, sizeof(acc));
        return;
    }
    feSqr(hh, h);
    feMul(hhh, h, hh);
    feMul(v, acc.X, hh);
    feSqr(acc.X, r);
    feSub(acc.X, acc.X, hhh);
    feSub(acc.X, acc.X, v);
    feSub(acc.X, acc.X, v); // r^2 - h^3 - 2 X1 h^2
    feSub(t, v, acc.X);
    feMul(t, r, t);
    feMul(hhh, acc.Y, hhh);
    feSub(acc.Y, t, hhh); // r (X1 h^2 - X3) - Y1 h^3
    feMul(acc.Z, acc.Z, h);
}

// acc += d P for a NAF digit d (odd or zero) over a table of P's odd multiples.
void addOddMultiple(Jac &acc, const Aff *odd, int d) {
    if (d == 0) return;
    const Aff &T = odd[(d < 0 ? -d : d) / 2];
    if (d > 0) return addAffineVartime(acc, T.x, T.y);
    Fe y;
    feSub(y, Fe{}, T.y);
    addAffineVartime(acc, T.x, y);
}

// u1 G + u2 Q by Straus's method: one run of doublings for both scalars, u2 in width-5 NAF over odd
// multiples of Q, u1 in a wider NAF over the table's odd multiples of G. The multiples of Q are made
// affine with one inversion, which the forty-odd mixed sums it allows repay several times. They are
// made on the isomorphic curve (x u^2, y u^3) for u = Z(2 Q), where 2 Q is affine, so they too are
// mixed sums (which do not use the curve's coefficients; none meets the doubling, which would, as Q's
// order is the prime n); Z times u brings each one back.
void mulAddVartime(const BaseTable &table, const Fe &u1, const Jac &Q, const Fe &u2, Jac &acc) {
    constexpr int kNafWidthQ = 5, kOddQ = 1 << (kNafWidthQ - 2);
    Jac odd[kOddQ], twice;
    pointDouble(twice, Q);
    Fe uu, uuu;
    feSqr(uu, twice.Z);
    feMul(uuu, uu, twice.Z);
    odd[0].Z = Q.Z;
    feMul(odd[0].X, Q.X, uu);
    feMul(odd[0].Y, Q.Y, uuu);
    for (int e = 1; e < kOddQ; ++e) {
        odd[e] = odd[e - 1];
        addAffineVartime(odd[e], twice.X, twice.Y);
    }
    for (Jac &P : odd)
        feMul(P.Z, P.Z, twice.Z);
    Aff oddQ[kOddQ];
    toAffineBatch(odd, kOddQ, oddQ, feInverseVartime);
    int16_t nafG[257], nafQ[257];
    const int topG = wnafVartime<BaseTable::kNafWidthG>(u1, nafG), topQ = wnafVartime<kNafWidthQ>(u2, nafQ);
    std::memset(&acc, 0, sizeof(acc));
    for (int i = topG > topQ ? topG : topQ; i >= 0; --i) {
        if (!feIsZero(acc.Z)) pointDouble(acc, acc);
        addOddMultiple(acc, oddQ, nafQ[i]);
        addOddMultiple(acc, table.oddG, nafG[i]);
    }
}

bool inOrderRange(const Fe &v) {
    Fe t;
    return !feIsZero(v) && feSub4(t, v, kFeN) == 1;
}

void pointFromBytes(const uint8_t x[32], const uint8_t y[32], Jac &P) {
    feFromBytes(P.X, x);
    feFromBytes(P.Y, y);
    feToMont(P.X, P.X);
    feToMont(P.Y, P.Y);
    P.Z = kFeOneP;
}

void toAffineBytes(const Fe &xm, const Fe &ym, uint8_t x[32], uint8_t y[32]) {
    Fe t;
    feFromMont(t, xm);
    feToBytes(t, x);
    feFromMont(t, ym);
    feToBytes(t, y);
}

} // namespace
} // namespace p256curve

bool p256MulBase(const uint8_t k[32], uint8_t x[32], uint8_t y[32]) {
    p256curve::Jac acc;
    Fe ax, ay;
    if (!p256curve::mulBaseCt(k, acc)) return false;
    const uint64_t finite = p256curve::toAffine(acc, ax, ay);
    p256curve::toAffineBytes(ax, ay, x, y);
    return finite != 0;
}

bool p256Mul(const uint8_t k[32], const uint8_t px[32], const uint8_t py[32], uint8_t x[32], uint8_t y[32]) {
    p256curve::Jac P, acc;
    Fe ax, ay;
    p256curve::pointFromBytes(px, py, P);
    p256curve::mulCt(k, P, acc);
    const uint64_t finite = p256curve::toAffine(acc, ax, ay);
    p256curve::toAffineBytes(ax, ay, x, y);
    return finite != 0;
}

bool p256SignR(const uint8_t (*k)[32], int count, uint8_t (*r)[32], uint32_t *nonZero) {
    using namespace p256curve;
    const BaseTable *table = baseTable();
    if (!table || count < 1 || count > kP256LaneScalars) return false;
    Jac points[kP256LaneScalars];
    const P256LaneTable *lanes = p256LanesAvailable() ? laneTable(*table) : nullptr;
    if (lanes) {
        p256MulBaseLanes(*lanes, k, count, points);
    } else {
        for (int i = 0; i < count; ++i)
            if (!mulBaseCt(k[i], points[i])) return false;
    }
    Aff affine[kP256LaneScalars];
    toAffineBatch(points, count, affine);
    for (int i = 0; i < count; ++i) {
        Fe x;
        feFromMont(x, affine[i].x);
        scReduceOnce(x, x); // x < p < 2 n
        feToBytes(x, r[i]);
        nonZero[i] = static_cast<uint32_t>(feIsZero(x) ^ 1);
    }
    secureWipe(points, sizeof(points));
    secureWipe(affine, sizeof(affine));
    return true;
}

uint32_t p256SignS(const uint8_t k[32], const uint8_t d[32], const uint8_t r[32], const uint8_t e[32], uint8_t s[32]) {
    Fe kk, dd, rr, ee, t;
    feFromBytes(kk, k);
    feFromBytes(dd, d);
    feFromBytes(rr, r);
    feFromBytes(ee, e);
    scReduceOnce(ee, ee); // e < 2^256 < 2 n
    scToMont(kk, kk);
    scInverse(kk, kk); // k^-1 R
    scToMont(dd, dd);
    scMul(t, dd, rr); // d r
    scAdd(t, t, ee);  // e + d r
    scMul(t, t, kk);  // (e + d r) k^-1
    feToBytes(t, s);
    const uint32_t nonZero = static_cast<uint32_t>(feIsZero(t) ^ 1);
    for (Fe *v : {&kk, &dd, &t})
        secureWipe(v, sizeof(Fe));
    return nonZero;
}

bool p256MulAddVartime(const uint8_t u1[32], const uint8_t qx[32], const uint8_t qy[32], const uint8_t u2[32],
                       uint8_t x[32], uint8_t y[32]) {
    const p256curve::BaseTable *table = p256curve::baseTable();
    if (!table) return false;
    p256curve::Jac Q, acc;
    Fe a, b, ax, ay;
    p256curve::pointFromBytes(qx, qy, Q);
    feFromBytes(a, u1);
    feFromBytes(b, u2);
    p256curve::mulAddVartime(*table, a, Q, b, acc);
    if (feIsZero(acc.Z)) return false;
    p256curve::toAffine(acc, ax, ay);
    p256curve::toAffineBytes(ax, ay, x, y);
    return true;
}

bool p256VerifyVartime(const uint8_t qx[32], const uint8_t qy[32], const uint8_t e[32], const uint8_t r[32],
                       const uint8_t s[32]) {
    const p256curve::BaseTable *table = p256curve::baseTable();
    Fe rr, ss, ee, w, u1, u2, t;
    feFromBytes(rr, r);
    feFromBytes(ss, s);
    feFromBytes(ee, e);
    if (!table || !p256curve::inOrderRange(rr) || !p256curve::inOrderRange(ss)) return false;
    scReduceOnce(ee, ee);
    scToMont(w, ss);
    scInverseVartime(w, w); // s^-1 R
    scMul(u1, ee, w);
    scMul(u2, rr, w);
    p256curve::Jac Q, acc;
    p256curve::pointFromBytes(qx, qy, Q);
    p256curve::mulAddVartime(*table, u1, Q, u2, acc);
    if (feIsZero(acc.Z)) return false;
    // x(R) mod n = r without an inversion: X = r' Z^2 for r' = r or, when it is below p, r + n.
    Fe z2, candidate;
    feSqr(z2, acc.Z);
    const auto matches = [&](const Fe &v) {
        Fe lhs;
        feToMont(lhs, v);
        feMul(lhs, lhs, z2);
        return std::memcmp(&lhs, &acc.X, sizeof(Fe)) == 0;
    };
    return matches(rr) || (feAdd4(candidate, rr, kFeN) == 0 && feSub4(t, candidate, kFeP) == 1 && matches(candidate));
}

} // namespace sarvik
