// The point code of the fixed-size NIST curves (P-256, P-384, P-521), written once over a field of
// eccfield.h's shape: Jacobian points (x = X / Z^2, y = Y / Z^3, Z = 0 at infinity) in the field's
// form, the a = -3 doubling, sums of a Jacobian point with a Jacobian or an affine one, the affine
// forms of many points by one inversion, signed windows of scalars, k P by signed 5-bit windows and
// the variable-time u1 G + u2 Q of verification.
//
// What takes a secret runs in constant time: fixed loop counts, choices by masks, tables read whole.
// The sums built for secrets (addCt) take infinity in either operand by masks; the sum of a point
// with itself, which k P meets only in its last window, by computing the doubling too there. The
// functions named Vartime take branches on their values: public inputs only.
#pragma once

#include <cstdint>
#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/pubkey/eccfield.h"
#include "sdk/pubkey/p256field.h" // its doubling and mixed sum in assembly, declared below

namespace sarvik {

template <class F> struct EccJacobian { typename F::Elem X, Y, Z; };

template <class F> struct EccAffine { typename F::Elem x, y; };

namespace eccpoint {

using u64 = uint64_t;

template <class F> using Elem = typename F::Elem;
template <class F> using Jac = EccJacobian<F>;
template <class F> using Aff = EccAffine<F>;

// r = flag ? a : r, for flag 0 or 1.
template <class F> inline void select(Elem<F> &r, const Elem<F> &a, u64 flag) {
    eccfield::selectLimbs<F::kLimbs>(r.v, a.v, flag);
}

template <class F> inline void selectJac(Jac<F> &R, const Jac<F> &P, u64 flag) {
    select<F>(R.X, P.X, flag);
    select<F>(R.Y, P.Y, flag);
    select<F>(R.Z, P.Z, flag);
}

template <class F> inline void negateIf(Elem<F> &y, u64 flag) {
    Elem<F> neg;
    F::sub(neg, Elem<F>{}, y);
    select<F>(y, neg, flag);
}

template <class F> inline Jac<F> infinity() {
    return Jac<F>{F::kOne, F::kOne, Elem<F>{}};
}

inline u64 indexEqual(unsigned a, unsigned b) {
    return static_cast<u64>(((a ^ b) - 1u) >> 31);
}

// 2 P for a = -3 (dbl-2001-b on 2 Y: alpha = 3 (X - Z^2)(X + Z^2), X3 = alpha^2 - 2 X (2 Y)^2,
// Z3 = 2 Y Z, Y3 = alpha (X (2 Y)^2 - X3) - (2 Y)^4 / 2; the halving saves two of the modular
// doublings); infinity stays infinity. R may be P: each coordinate of R is written after the last
// read of P's.
template <class F> void doubleFormula(Jac<F> &R, const Jac<F> &P) {
    Elem<F> delta, alpha, y2, xy2, t1, t2;
    // The chains of alpha and of Y's powers interleaved, so that each product overlaps another.
    F::sqr(delta, P.Z);
    F::add(y2, P.Y, P.Y);
    F::sub(t1, P.X, delta);
    F::add(t2, P.X, delta);
    F::mul(R.Z, y2, P.Z); // 2 Y Z
    F::mul(alpha, t1, t2);
    F::sqr(y2, y2);
    F::add(t1, alpha, alpha);
    F::mul(xy2, y2, P.X);     // 4 X Y^2
    F::add(alpha, t1, alpha); // 3 (X - delta)(X + delta)
    F::sqr(y2, y2);
    F::sqr(t1, alpha);
    F::half(y2, y2); // 8 Y^4
    F::add(t2, xy2, xy2);
    F::sub(R.X, t1, t2); // alpha^2 - 8 X Y^2
    F::sub(t1, xy2, R.X);
    F::mul(t1, alpha, t1);
    F::sub(R.Y, t1, y2);
}

// The doubling of the multiplications. P-256 computes the same values in one block of assembly where the
// CPU has MULX and ADX (p256.cpp): the compiler's copies between separate products, and the
// registers they tie up, are a tenth of the work.
template <class F> [[gnu::noinline]] void pointDouble(Jac<F> &R, const Jac<F> &P) {
    doubleFormula<F>(R, P);
}

// acc = 2^times acc, a window's doublings. P-256 keeps the point in one frame across them.
template <class F> void pointDoubleTimes(Jac<F> &acc, int times) {
    for (int i = 0; i < times; ++i)
        pointDouble<F>(acc, acc);
}

#if defined(__x86_64__)
template <> void pointDouble<P256Field>(Jac<P256Field> &R, const Jac<P256Field> &P);
template <> void pointDoubleTimes<P256Field>(Jac<P256Field> &acc, int times);
#endif

// The sums' parts shared by the constant-time and the variable-time additions: P + Q for P != +-Q,
// neither at infinity. h = U2 - U1 and r = S2 - S1 come back for the callers' special cases (h is
// zero only when P = +-Q, r then tells which). Q affine (madd-2004-hmv, unscaled so that it needs no
// doublings of field values): X3 = r^2 - h^3 - 2 X1 h^2, Y3 = r (X1 h^2 - X3) - Y1 h^3, Z3 = Z1 h.
// S may be P: each coordinate of S is written after the last read of P's.
template <class F>
void addMixedFormula(Jac<F> &S, const Jac<F> &P, const Elem<F> &qx, const Elem<F> &qy, Elem<F> &h, Elem<F> &r) {
    Elem<F> z1z1, u2, s2, hh, hhh, v, t;
    F::sqr(z1z1, P.Z);
    F::mul(u2, qx, z1z1);
    F::mul(s2, qy, P.Z);
    F::mul(s2, s2, z1z1);
    F::sub(h, u2, P.X);
    F::sub(r, s2, P.Y);
    F::sqr(hh, h);
    F::mul(hhh, h, hh);
    F::mul(v, P.X, hh);
    F::mul(s2, P.Y, hhh); // Y1 h^3
    F::sqr(S.X, r);
    F::sub(S.X, S.X, hhh);
    F::sub(S.X, S.X, v);
    F::sub(S.X, S.X, v);
    F::sub(t, v, S.X);
    F::mul(S.Y, r, t);
    F::sub(S.Y, S.Y, s2);
    F::mul(S.Z, P.Z, h);
}

// Q Jacobian (add-2007-bl).
template <class F>
void addJacobianFormula(Jac<F> &S, const Jac<F> &P, const Elem<F> &qx, const Elem<F> &qy, const Elem<F> &qz, Elem<F> &h,
                        Elem<F> &r) {
    Elem<F> z1z1, z2z2, u1, u2, s1, s2, rr, i, j, v, t;
    F::sqr(z1z1, P.Z);
    F::mul(u2, qx, z1z1);
    F::mul(s2, qy, P.Z);
    F::mul(s2, s2, z1z1);
    F::sqr(z2z2, qz);
    F::mul(u1, P.X, z2z2);
    F::mul(s1, P.Y, qz);
    F::mul(s1, s1, z2z2);
    F::sub(h, u2, u1);
    F::sub(r, s2, s1);
    F::add(rr, r, r);
    F::add(i, h, h);
    F::sqr(i, i);
    F::mul(j, h, i);
    F::mul(v, u1, i);
    F::sqr(S.X, rr);
    F::sub(S.X, S.X, j);
    F::sub(S.X, S.X, v);
    F::sub(S.X, S.X, v);
    F::sub(t, v, S.X);
    F::mul(S.Y, rr, t);
    F::mul(t, s1, j);
    F::add(t, t, t);
    F::sub(S.Y, S.Y, t);
    F::add(t, P.Z, qz);
    F::sqr(t, t);
    F::sub(t, t, z1z1);
    F::sub(t, t, z2z2);
    F::mul(S.Z, t, h);
}

// The sum as the multiplications take it, Q affine when qz is null; P-256's mixed sum takes the
// same steps in one block of assembly where the CPU has MULX and ADX (p256.cpp), as its doubling
// does.
template <class F>
[[gnu::noinline]] void addCore(Jac<F> &S, const Jac<F> &P, const Elem<F> &qx, const Elem<F> &qy, const Elem<F> *qz,
                               Elem<F> &h, Elem<F> &r) {
    if (qz)
        addJacobianFormula<F>(S, P, qx, qy, *qz, h, r);
    else
        addMixedFormula<F>(S, P, qx, qy, h, r);
}

#if defined(__x86_64__)
template <>
void addCore<P256Field>(Jac<P256Field> &S, const Jac<P256Field> &P, const Elem<P256Field> &qx,
                        const Elem<P256Field> &qy, const Elem<P256Field> *qz, Elem<P256Field> &h, Elem<P256Field> &r);
#endif

// R = P + Q in constant time, Q affine with its own infinity flag (or Jacobian when qz is given).
// P = -Q gives infinity by the formula itself. P = Q is taken by computing the doubling too, only
// when `mayBeEqual`: the multiplications meet it only in their last window.
template <class F>
void addCt(Jac<F> &R, const Jac<F> &P, const Elem<F> &qx, const Elem<F> &qy, const Elem<F> *qz, u64 qInfinity,
           bool mayBeEqual) {
    const u64 pInfinity = F::isZero(P.Z);
    Jac<F> S, D;
    Elem<F> h, r;
    addCore<F>(S, P, qx, qy, qz, h, r);
    if (mayBeEqual) {
        pointDouble<F>(D, P);
        selectJac<F>(S, D, F::isZero(h) & F::isZero(r) & (pInfinity ^ 1) & (qInfinity ^ 1));
    }
    const Jac<F> Q{qx, qy, qz ? *qz : F::kOne};
    selectJac<F>(S, Q, pInfinity);
    selectJac<F>(S, P, qInfinity);
    R = S;
}

// R = P + Q with branches (public points only); Q affine when qz is null.
template <class F>
void addVartime(Jac<F> &R, const Jac<F> &P, const Elem<F> &qx, const Elem<F> &qy, const Elem<F> *qz) {
    if (F::isZero(P.Z)) {
        R = Jac<F>{qx, qy, qz ? *qz : F::kOne};
        return;
    }
    if (qz && F::isZero(*qz)) {
        R = P;
        return;
    }
    Jac<F> S;
    Elem<F> h, r;
    addCore<F>(S, P, qx, qy, qz, h, r);
    if (F::isZero(h)) {
        if (F::isZero(r))
            pointDouble<F>(S, P);
        else
            S = infinity<F>();
    }
    R = S;
}

// Whether (x, y) lies on y^2 = x^3 - 3 x + b.
template <class F> bool onCurve(const Elem<F> &x, const Elem<F> &y, const Elem<F> &b) {
    Elem<F> lhs, rhs, three;
    F::add(three, F::kOne, F::kOne);
    F::add(three, three, F::kOne);
    F::sqr(lhs, y);
    F::sqr(rhs, x);
    F::sub(rhs, rhs, three);
    F::mul(rhs, rhs, x);
    F::add(rhs, rhs, b);
    F::sub(lhs, lhs, rhs);
    return F::isZero(lhs) != 0;
}

constexpr int kMaxBatch = 64;

// The affine forms of up to kMaxBatch points with one inversion (Montgomery's trick), by F::inverse
// unless another is given (a variable-time one, for public points). A point at infinity among them
// makes every result zero.
template <class F>
void toAffineBatch(const Jac<F> *points, int count, Aff<F> *out,
                   void (*inverse)(Elem<F> &, const Elem<F> &) = F::inverse) {
    Elem<F> prefix[kMaxBatch], inv;
    prefix[0] = points[0].Z;
    for (int e = 1; e < count; ++e)
        F::mul(prefix[e], prefix[e - 1], points[e].Z);
    inverse(inv, prefix[count - 1]);
    for (int e = count - 1; e >= 0; --e) {
        Elem<F> zi, zi2;
        if (e > 0) {
            F::mul(zi, inv, prefix[e - 1]);
            F::mul(inv, inv, points[e].Z);
        } else {
            zi = inv;
        }
        F::sqr(zi2, zi);
        F::mul(out[e].x, points[e].X, zi2);
        F::mul(zi2, zi2, zi);
        F::mul(out[e].y, points[e].Y, zi2);
    }
}

// The affine point of P in the field's form; 0 at infinity (decided by a mask read once the work is
// done, so the time does not depend on it), else 1.
template <class F> u64 toAffine(const Jac<F> &P, Aff<F> &out) {
    toAffineBatch<F>(&P, 1, &out);
    return F::isZero(P.Z) ^ 1;
}

// The signed w-bit window i of a scalar's little-endian bytes (bits w i - 1 to w i + w - 1): digit 0
// to 2^(w-1), and sign.
template <int W> void boothWindow(const uint8_t *le, int i, unsigned &digit, unsigned &negative) {
    const int off = W * i - 1;
    unsigned in;
    if (off < 0) {
        in = (static_cast<unsigned>(le[0]) << 1) & ((2u << W) - 1);
    } else {
        const unsigned word = static_cast<unsigned>(le[off / 8]) | (static_cast<unsigned>(le[off / 8 + 1]) << 8);
        in = (word >> (off % 8)) & ((2u << W) - 1);
    }
    const unsigned s = 0u - (in >> W); // all ones when the window is negative
    unsigned d = (2u << W) - in - 1;
    d = (d & s) | (in & ~s);
    digit = (d >> 1) + (d & 1);
    negative = s & 1;
}

// The entry for a digit of 1 to count by reading every entry of the row; zero for digit 0.
template <class F> void selectAffine(const Aff<F> *row, int count, unsigned digit, Aff<F> &out) {
    std::memset(&out, 0, sizeof(out));
    for (int e = 0; e < count; ++e) {
        const u64 m = 0 - indexEqual(static_cast<unsigned>(e) + 1, digit);
        for (int w = 0; w < F::kLimbs; ++w) {
            out.x.v[w] |= row[e].x.v[w] & m;
            out.y.v[w] |= row[e].y.v[w] & m;
        }
    }
}

// k P for a secret k of Bits bits (little-endian bytes, zero past them for the last window's bits)
// and a public P, affine (Z one): five doublings and one mixed sum per signed 5-bit window of sixteen
// multiples of P, made affine by one inversion (variable-time: they tell only P), the top window's
// entry as the start. selectRow reads a row (selectAffine, or a field's faster form of it).
template <class F, int Bits>
void mulCt(const uint8_t *le, const Jac<F> &P, Jac<F> &acc,
           void (*selectRow)(const Aff<F> *, int, unsigned, Aff<F> &) = selectAffine<F>) {
    constexpr int kWidth = 5, kWindows = (Bits + kWidth) / kWidth, kRow = 1 << (kWidth - 1);
    // (e + 1) P: the even multiples by doubling half of them, which costs less than a sum, the odd
    // ones by one mixed sum with P, which none of them equals.
    Jac<F> multiples[kRow];
    multiples[0] = P;
    for (int m = 2; m <= kRow; ++m) {
        if (m % 2 == 0)
            pointDouble<F>(multiples[m - 1], multiples[m / 2 - 1]);
        else
            addCt<F>(multiples[m - 1], multiples[m - 2], P.X, P.Y, nullptr, 0, false);
    }
    Aff<F> row[kRow], chosen;
    toAffineBatch<F>(multiples, kRow, row, F::inverseVartime);
    // Window i's signed entry; the result is 1 when the digit is 0 (the entry stands for infinity).
    const auto entry = [&](int i) {
        unsigned digit, negative;
        boothWindow<kWidth>(le, i, digit, negative);
        selectRow(row, kRow, digit, chosen);
        negateIf<F>(chosen.y, negative);
        return indexEqual(0, digit);
    };
    const u64 startsAtInfinity = entry(kWindows - 1);
    acc = Jac<F>{chosen.x, chosen.y, F::kOne};
    select<F>(acc.Z, Elem<F>{}, startsAtInfinity);
    for (int i = kWindows - 2; i >= 0; --i) {
        pointDoubleTimes<F>(acc, kWidth);
        const u64 zeroDigit = entry(i);
        addCt<F>(acc, acc, chosen.x, chosen.y, nullptr, zeroDigit, i == 0);
    }
    secureWipe(&chosen, sizeof(chosen));
}

// The width-W non-adjacent form of a public scalar of Bits bits (little-endian bytes, one zero byte
// past them): digits odd in [1 - 2^(W-1), 2^(W-1) - 1] or zero, digit i of weight 2^i; the index of
// the top digit. Runs of zero bits are skipped a bit at a time; at each other bit a W-bit window
// (plus the carry a negative digit left) gives the digit.
template <int W, int Bits> int wnafVartime(const uint8_t *le, int16_t (&digits)[Bits + 1]) {
    const auto bits = [le](int at, int count) {
        int v = 0;
        for (int j = 0; j < count; ++j)
            v |= ((le[(at + j) / 8] >> ((at + j) % 8)) & 1) << j;
        return v;
    };
    std::memset(digits, 0, sizeof(digits));
    int top = -1, carry = 0;
    for (int i = 0; i < Bits + 1;) {
        if (bits(i, 1) == carry) {
            ++i;
            continue;
        }
        const int count = W < Bits + 1 - i ? W : Bits + 1 - i;
        int d = bits(i, count) + carry;
        carry = (d >> (W - 1)) & 1;
        d -= carry << W;
        digits[i] = static_cast<int16_t>(d);
        top = i;
        i += count;
    }
    return top;
}

// acc += d P for a NAF digit d (odd or zero) over a table of P's odd multiples.
template <class F> void addOddMultiple(Jac<F> &acc, const Aff<F> *odd, int d) {
    if (d == 0) return;
    const Aff<F> &T = odd[(d < 0 ? -d : d) / 2];
    if (d > 0) return addVartime<F>(acc, acc, T.x, T.y, nullptr);
    Elem<F> y;
    F::sub(y, Elem<F>{}, T.y);
    addVartime<F>(acc, acc, T.x, y, nullptr);
}

// u1 G + u2 Q for public scalars of Bits bits (little-endian bytes, one zero byte past them) by
// Straus's method: one run of doublings for both scalars, u2 in width-5 NAF over odd multiples of Q,
// u1 in width-WG NAF over oddG, a table of G's odd multiples (2 j + 1) G. The multiples of Q are made
// affine with one inversion, which the mixed sums it allows repay several times. They are made on
// the isomorphic curve (x u^2, y u^3) for u = Z(2 Q), where 2 Q is affine, so they too are mixed sums
// (which do not use the curve's coefficients; none meets the doubling, which would, as Q's order is
// the prime n); Z times u brings each one back.
template <class F, int Bits, int WG>
void mulAddVartime(const Aff<F> *oddG, const uint8_t *u1, const Jac<F> &Q, const uint8_t *u2, Jac<F> &acc) {
    constexpr int kWidthQ = 5, kOddQ = 1 << (kWidthQ - 2);
    Jac<F> odd[kOddQ], twice;
    pointDouble<F>(twice, Q);
    Elem<F> uu, uuu;
    F::sqr(uu, twice.Z);
    F::mul(uuu, uu, twice.Z);
    odd[0].Z = Q.Z;
    F::mul(odd[0].X, Q.X, uu);
    F::mul(odd[0].Y, Q.Y, uuu);
    for (int e = 1; e < kOddQ; ++e)
        addVartime<F>(odd[e], odd[e - 1], twice.X, twice.Y, nullptr);
    for (Jac<F> &P : odd)
        F::mul(P.Z, P.Z, twice.Z);
    Aff<F> oddQ[kOddQ];
    toAffineBatch<F>(odd, kOddQ, oddQ, F::inverseVartime);
    int16_t nafG[Bits + 1], nafQ[Bits + 1];
    const int topG = wnafVartime<WG, Bits>(u1, nafG), topQ = wnafVartime<kWidthQ, Bits>(u2, nafQ);
    acc = infinity<F>();
    for (int i = topG > topQ ? topG : topQ; i >= 0; --i) {
        if (!F::isZero(acc.Z)) pointDouble<F>(acc, acc);
        addOddMultiple<F>(acc, oddQ, nafQ[i]);
        addOddMultiple<F>(acc, oddG, nafG[i]);
    }
}

} // namespace eccpoint

} // namespace sarvik
