#include "sdk/pubkey/eccfixed.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sdk/core/bytearray.h"
#include "sdk/core/consttime.h"
#include "sdk/pubkey/ecccurve.h"
#include "sdk/pubkey/modinv.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/p256.h"
#include "sdk/pubkey/p256lanes.h"
#include "sdk/pubkey/p521field.h"

namespace sarvik {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// ---- numbers of N 64-bit limbs, least significant first ----

inline u64 maskIf(u64 flag) {
    return valueBarrier(0 - flag);
}

template <int N> u64 isZeroLimbs(const u64 *a) {
    u64 d = 0;
    for (int i = 0; i < N; ++i)
        d |= a[i];
    return ((d | (0 - d)) >> 63) ^ 1;
}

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
// are secrets, so every conversion between mp_int and fixed sizes here takes the fixed-size forms,
// whose time does not tell the leading zeros.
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

// ---- Montgomery arithmetic modulo an odd m, R = 2^(64 N) ----

// (top hi lo) += x y
inline void mulAcc(u64 &lo, u64 &hi, u64 &top, u64 x, u64 y) {
    const u128 p = static_cast<u128>(x) * y;
    const u128 s = (static_cast<u128>(hi) << 64 | lo) + p;
    top += s < p;
    lo = static_cast<u64>(s);
    hi = static_cast<u64>(s >> 64);
}

// Which of these functions inline, and how far their loops unroll, is fixed here rather than left to
// GCC's growth limits, which count the whole translation unit and so change with the unity batch the
// file lands in: the product is one out-of-line copy with its loops unrolled, the sums inline into
// the point formulas, and the point formulas (doublePoint, addPoints) stay out of line.
template <int N> struct Mod {
    static constexpr int kLimbs = N;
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

    [[gnu::always_inline]] inline void sqr(u64 *out, const u64 *a) const {
        mul(out, a, a);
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

    void toMont(u64 *out, const u64 *a) const {
        mul(out, a, r2);
    }

    void fromMont(u64 *out, const u64 *a) const {
        u64 plainOne[N] = {1};
        mul(out, a, plainOne);
    }

    // out = a^e for a public exponent e, in fixed 4-bit windows.
    void pow(u64 *out, const u64 *a, const u64 *e) const {
        u64 table[16][N];
        std::memcpy(table[0], one, sizeof(one));
        for (int i = 1; i < 16; ++i)
            mul(table[i], table[i - 1], a);
        u64 acc[N];
        std::memcpy(acc, one, sizeof(one));
        for (int nibble = 16 * N - 1; nibble >= 0; --nibble) {
            for (int s = 0; s < 4; ++s)
                sqr(acc, acc);
            const unsigned index = static_cast<unsigned>((e[nibble / 16] >> (4 * (nibble % 16))) & 0xF);
            mul(acc, acc, table[index]);
        }
        std::memcpy(out, acc, sizeof(acc));
        secureWipe(table, sizeof(table));
    }

    // a^-1 = a^(m - 2) for the prime m.
    void inverse(u64 *out, const u64 *a) const {
        u64 e[N];
        const u64 two[N] = {2};
        subLimbs<N>(e, m, two);
        pow(out, a, e);
    }

    // A value below 2^(64 N) into Montgomery form, and back.
    bool fromMp(const mp_int &v, u64 *out) const {
        u64 t[N];
        if (!limbsFromMpInt<N>(v, t)) return false;
        toMont(out, t);
        return true;
    }

    bool toMp(const u64 *a, mp_int &out) const {
        u64 t[N];
        fromMont(t, a);
        return limbsToMpInt<N>(t, out);
    }

    // Values stay below m, so zero has one form.
    u64 isZero(const u64 *a) const {
        return isZeroLimbs<N>(a);
    }
};

// ---- the field of P-521, 2^521 - 1, in the unsaturated limbs of p521field.h ----

struct P521Field {
    static constexpr int kLimbs = kP521Limbs;
    u64 one[kLimbs] = {1};

    // The curve's p must be the one this arithmetic is written for.
    static bool init(const mp_int &p) {
        mp_int t;
        return mp_int::addDigit(&p, 1, &t) == mp_int::kOk && mp_int::bitCount(&t) == 522 &&
               mp_int::lowZeroBits(&t) == 521;
    }

    [[gnu::always_inline]] inline void mul(u64 *out, const u64 *a, const u64 *b) const { p521Mul(out, a, b); }
    [[gnu::always_inline]] inline void sqr(u64 *out, const u64 *a) const { p521Sqr(out, a); }
    [[gnu::always_inline]] inline void add(u64 *out, const u64 *a, const u64 *b) const { p521Add(out, a, b); }
    [[gnu::always_inline]] inline void sub(u64 *out, const u64 *a, const u64 *b) const { p521Sub(out, a, b); }
    void inverse(u64 *out, const u64 *a) const { p521Inverse(out, a); }
    u64 isZero(const u64 *a) const { return p521ZeroMask(a) & 1; }

    // A value below 2^521.
    bool fromMp(const mp_int &v, u64 *out) const {
        uint8_t be[kP521Bytes];
        const bool fits = mp_int::toFixedBigEndian(&v, be, sizeof(be)) && (be[0] >> 1) == 0;
        p521FromBytes(out, be);
        secureWipe(be, sizeof(be));
        return fits;
    }

    bool toMp(const u64 *a, mp_int &out) const {
        uint8_t be[kP521Bytes];
        p521ToBytes(be, a);
        const bool ok = mp_int::loadFixedBigEndian(&out, be, sizeof(be));
        secureWipe(be, sizeof(be));
        return ok;
    }
};

// ---- points in Jacobian coordinates over a field of the two above (P-384's in Montgomery form);
// Z = 0 is the point at infinity ----

template <int N> struct Jac { u64 X[N], Y[N], Z[N]; };

template <int N> struct Aff { u64 x[N], y[N]; };

template <class F> using JacOf = Jac<F::kLimbs>;

template <class F> [[gnu::noinline]] void doublePoint(const F &f, JacOf<F> &R, const JacOf<F> &P) {
    constexpr int N = F::kLimbs;
    u64 delta[N], gamma[N], beta[N], alpha[N], t1[N], t2[N];
    f.sqr(delta, P.Z);
    f.sqr(gamma, P.Y);
    f.mul(beta, P.X, gamma);
    f.sub(t1, P.X, delta);
    f.add(t2, P.X, delta);
    f.mul(alpha, t1, t2);
    f.add(t1, alpha, alpha);
    f.add(alpha, t1, alpha); // 3 (X - delta)(X + delta)
    f.add(t1, P.Y, P.Z);
    f.sqr(t1, t1);
    f.sub(t1, t1, gamma);
    f.sub(R.Z, t1, delta); // (Y + Z)^2 - gamma - delta
    f.add(beta, beta, beta);
    f.add(beta, beta, beta); // 4 beta
    f.sqr(t1, alpha);
    f.add(t2, beta, beta);
    f.sub(R.X, t1, t2); // alpha^2 - 8 beta
    f.sub(t1, beta, R.X);
    f.mul(t1, alpha, t1);
    f.sqr(gamma, gamma);
    f.add(gamma, gamma, gamma);
    f.add(gamma, gamma, gamma);
    f.add(gamma, gamma, gamma); // 8 gamma^2
    f.sub(R.Y, t1, gamma);
}

template <int N> void selectPoint(Jac<N> &R, const Jac<N> &P, u64 flag) {
    selectLimbs<N>(R.X, P.X, flag);
    selectLimbs<N>(R.Y, P.Y, flag);
    selectLimbs<N>(R.Z, P.Z, flag);
}

// R = P + Q; infinity in either is taken by masks. Q affine when QAffine (its Z is then one).
template <class F, bool QAffine>
[[gnu::noinline]] void addPoints(const F &f, JacOf<F> &R, const JacOf<F> &P, const JacOf<F> &Q) {
    constexpr int N = F::kLimbs;
    const u64 infP = f.isZero(P.Z), infQ = f.isZero(Q.Z);
    u64 z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], i[N], j[N], r[N], v[N], t[N];
    f.sqr(z1z1, P.Z);
    f.mul(u2, Q.X, z1z1);
    f.mul(s2, Q.Y, P.Z);
    f.mul(s2, s2, z1z1);
    if constexpr (QAffine) {
        std::memcpy(u1, P.X, sizeof(u1));
        std::memcpy(s1, P.Y, sizeof(s1));
    } else {
        f.sqr(z2z2, Q.Z);
        f.mul(u1, P.X, z2z2);
        f.mul(s1, P.Y, Q.Z);
        f.mul(s1, s1, z2z2);
    }
    f.sub(h, u2, u1);
    f.sub(r, s2, s1);
    if (f.isZero(h) & f.isZero(r) & (infP ^ 1) & (infQ ^ 1)) {
        // The same point: reached only by a few particular scalars.
        doublePoint(f, R, P);
        return;
    }
    JacOf<F> S;
    f.add(r, r, r);
    f.add(i, h, h);
    f.sqr(i, i);
    f.mul(j, h, i);
    f.mul(v, u1, i);
    f.sqr(S.X, r);
    f.sub(S.X, S.X, j);
    f.sub(S.X, S.X, v);
    f.sub(S.X, S.X, v);
    f.sub(t, v, S.X);
    f.mul(S.Y, r, t);
    f.mul(t, s1, j);
    f.add(t, t, t);
    f.sub(S.Y, S.Y, t);
    if constexpr (QAffine) {
        f.mul(S.Z, P.Z, h);
        f.add(S.Z, S.Z, S.Z); // 2 Z1 H
    } else {
        f.add(t, P.Z, Q.Z);
        f.sqr(t, t);
        f.sub(t, t, z1z1);
        f.sub(t, t, z2z2);
        f.mul(S.Z, t, h);
    }
    // P when Q is at infinity, else Q when P is, else S. Limb by limb through registers: S was just
    // written a limb at a time, and wider loads of it would wait for those stores to retire.
    const u64 takeQ = maskIf(infP & (infQ ^ 1)), takeP = maskIf(infQ);
    const u64 *from[3][3] = {{S.X, Q.X, P.X}, {S.Y, Q.Y, P.Y}, {S.Z, Q.Z, P.Z}};
    u64 *to[3] = {R.X, R.Y, R.Z};
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < N; ++k)
            to[c][k] =
                (valueBarrier(from[c][0][k]) & ~(takeQ | takeP)) | (from[c][1][k] & takeQ) | (from[c][2][k] & takeP);
}

// The signed 5-bit window of a scalar whose bits start at bit 5 i - 1: digit (0 to 16) and sign.
inline void boothWindow(const uint8_t *le, int i, unsigned &digit, unsigned &negative) {
    unsigned in;
    if (i == 0) {
        in = (static_cast<unsigned>(le[0]) << 1) & 0x3F;
    } else {
        const int off = 5 * i - 1;
        in = ((static_cast<unsigned>(le[off / 8]) | (static_cast<unsigned>(le[off / 8 + 1]) << 8)) >> (off % 8)) & 0x3F;
    }
    const unsigned s = ~((in >> 5) - 1);
    unsigned d = (1u << 6) - in - 1;
    d = (d & s) | (in & ~s);
    digit = (d >> 1) + (d & 1);
    negative = s & 1;
}

inline u64 indexEqual(unsigned a, unsigned b) {
    return static_cast<u64>(((a ^ b) - 1u) >> 31);
}

// A scalar's bytes, least significant first, with room for the last window's bits; wiped when done.
template <int Bytes> struct ScalarLe {
    uint8_t le[Bytes] = {0};
    ~ScalarLe() { secureWipe(le, sizeof(le)); }
};

// A curve of Bits-bit p and n over the field F; its scalars (mod n) in Montgomery form.
template <class F, int Bits> class FixedCurve {
public:
    using Field = F;
    static constexpr int N = F::kLimbs;
    static constexpr int M = (Bits + 63) / 64; // limbs of a scalar
    static constexpr int kWindows = (Bits + 1 + 4) / 5;
    static constexpr int kBytes = (Bits + 7) / 8;
    using Scalar = ScalarLe<8 * M + 2>;
    static constexpr int kNafDigits = Bits + 1;
    static constexpr int kOddG = 7; // the NAF width of u1 G in verification
    static constexpr int kOddGCount = 1 << (kOddG - 2);

    bool init(const EccCurveParams &cp) {
        if (!fp.init(cp.p) || !fn.init(cp.n) || !pointFromXY(cp.gx, cp.gy, g)) return false;
        params = &cp;
        nInv = makeModInv<M>(fn.m);
        table = new (std::nothrow) Aff<N>[kWindows * 16];
        return table && buildTable() && buildOddG();
    }

    ~FixedCurve() { delete[] table; }

    bool pointFrom(const _svEccPoint &P, Jac<N> &out) const { return pointFromXY(P.x, P.y, out); }

    bool toAffine(const Jac<N> &P, _svEccPoint &R) const {
        if (fp.isZero(P.Z)) return false;
        u64 zi[N], zi2[N], x[N], y[N];
        fp.inverse(zi, P.Z);
        fp.sqr(zi2, zi);
        fp.mul(x, P.X, zi2);
        fp.mul(zi2, zi2, zi);
        fp.mul(y, P.Y, zi2);
        mp_int mx, my;
        return fp.toMp(x, mx) && fp.toMp(y, my) && R.setAffine(mx, my);
    }

    // False when the scalar has more than Bits bits.
    bool scalarFrom(const mp_int &v, Scalar &s) const {
        u64 limbs[M];
        const bool fits = limbsFromMpInt<M>(v, limbs) && (Bits % 64 == 0 || (limbs[M - 1] >> (Bits % 64)) == 0);
        limbsToLe<M>(limbs, s.le);
        secureWipe(limbs, sizeof(limbs));
        return fits;
    }

    // s G by one mixed addition per window of the generator table.
    void mulBase(const Scalar &s, Jac<N> &acc) const {
        setInfinity(acc);
        for (int i = 0; i < kWindows; ++i) {
            unsigned digit, negative;
            boothWindow(s.le, i, digit, negative);
            Jac<N> chosen;
            std::memset(&chosen, 0, sizeof(chosen));
            for (unsigned e = 0; e < 16; ++e) {
                const u64 take = indexEqual(e + 1, digit);
                selectLimbs<N>(chosen.X, table[16 * i + e].x, take);
                selectLimbs<N>(chosen.Y, table[16 * i + e].y, take);
            }
            selectLimbs<N>(chosen.Z, fp.one, indexEqual(0, digit) ^ 1);
            negateIf(chosen, negative);
            addPoints<F, true>(fp, acc, acc, chosen);
        }
    }

    // s P by five doublings and one addition per window of sixteen multiples of P.
    bool mul(const Scalar &s, const Jac<N> &P, Jac<N> &acc) const {
        Jac<N> *multiples = new (std::nothrow) Jac<N>[16];
        if (!multiples) return false;
        multiples[0] = P;
        doublePoint(fp, multiples[1], P);
        for (int e = 2; e < 16; ++e)
            addPoints<F, false>(fp, multiples[e], multiples[e - 1], P);
        setInfinity(acc);
        for (int i = kWindows - 1; i >= 0; --i) {
            for (int d = 0; d < 5; ++d)
                doublePoint(fp, acc, acc);
            unsigned digit, negative;
            boothWindow(s.le, i, digit, negative);
            Jac<N> chosen;
            std::memset(&chosen, 0, sizeof(chosen));
            for (unsigned e = 0; e < 16; ++e)
                selectPoint<N>(chosen, multiples[e], indexEqual(e + 1, digit));
            negateIf(chosen, negative);
            addPoints<F, false>(fp, acc, acc, chosen);
        }
        secureWipe(multiples, 16 * sizeof(Jac<N>));
        delete[] multiples;
        return true;
    }

    // u1 G + u2 Q for public scalars, by variable-time steps: u1 in width-7 NAF over the odd
    // multiples of G built with the table, u2 in width-5 NAF over those of Q, their doublings shared
    // (Straus).
    void mulAddVartime(const Scalar &u1, const Jac<N> &Q, const Scalar &u2, Jac<N> &R) const {
        int8_t nafG[kNafDigits], nafQ[kNafDigits];
        const int top = std::max(nafOf(u1, kOddG, nafG), nafOf(u2, 5, nafQ));
        Jac<N> oddQ[8], twoQ, chosen;
        oddQ[0] = Q;
        doublePoint(fp, twoQ, Q);
        for (int i = 1; i < 8; ++i)
            addPoints<F, false>(fp, oddQ[i], oddQ[i - 1], twoQ);
        setInfinity(R);
        for (int i = top - 1; i >= 0; --i) {
            doublePoint(fp, R, R);
            if (nafG[i] != 0) {
                const Aff<N> &e = oddG[(nafG[i] < 0 ? -nafG[i] : nafG[i]) / 2];
                std::memcpy(chosen.X, e.x, sizeof(chosen.X));
                std::memcpy(chosen.Y, e.y, sizeof(chosen.Y));
                std::memcpy(chosen.Z, fp.one, sizeof(chosen.Z));
                negateIf(chosen, nafG[i] < 0);
                addPoints<F, true>(fp, R, R, chosen);
            }
            if (nafQ[i] != 0) {
                chosen = oddQ[(nafQ[i] < 0 ? -nafQ[i] : nafQ[i]) / 2];
                negateIf(chosen, nafQ[i] < 0);
                addPoints<F, false>(fp, R, R, chosen);
            }
        }
    }

    bool signS(const mp_int &k, const mp_int &d, const mp_int &r, const mp_int &e, mp_int &s) const {
        u64 kk[M], dd[M], rr[M], ee[M], t[M], u[M];
        if (!limbsFromMpInt<M>(k, kk) || !limbsFromMpInt<M>(d, dd) || !limbsFromMpInt<M>(r, rr) ||
            !limbsFromMpInt<M>(e, ee))
            return false;
        reduceOnce(ee);
        fn.toMont(dd, dd);
        fn.mul(t, dd, rr); // d r
        fn.add(t, t, ee);  // e + d r
        modInverse(kk, kk, nInv);
        fn.toMont(kk, kk);
        fn.mul(u, t, kk); // (e + d r) k^-1
        const bool ok = limbsToMpInt<M>(u, s);
        for (u64 *v : {kk, dd, t, u})
            secureWipe(v, sizeof(kk));
        return ok;
    }

    // ECDSA's check for public values, r and s in [1, n - 1], e below 2^Bits: with w = s^-1, whether
    // x(e w G + r w Q) = r mod n. False only when a value does not fit.
    bool verify(const mp_int &e, const mp_int &r, const mp_int &s, const _svEccPoint &Q, bool &verified) const {
        u64 ee[M], rr[M], ss[M], w[M], u[M];
        Scalar u1, u2;
        Jac<N> jq, sum;
        verified = false;
        if (!limbsFromMpInt<M>(e, ee) || !limbsFromMpInt<M>(r, rr) || !limbsFromMpInt<M>(s, ss) || !pointFrom(Q, jq))
            return false;
        reduceOnce(ee);
        modInverseVartime(w, ss, nInv);
        fn.toMont(w, w);
        fn.mul(u, ee, w);
        limbsToLe<M>(u, u1.le);
        fn.mul(u, rr, w);
        limbsToLe<M>(u, u2.le);
        mulAddVartime(u1, jq, u2, sum);
        // x = X / Z^2 is r or, when r + n < p, r + n: X = x Z^2 without an inversion. The point at
        // infinity has no x.
        mp_int rn;
        u64 zz[N];
        if (!mpOk(mp_int::add(&r, &params->n, &rn))) return false;
        fp.sqr(zz, sum.Z);
        verified = !fp.isZero(sum.Z) &&
                   (sameX(r, zz, sum.X) || (mp_int::compare(&rn, &params->p) < 0 && sameX(rn, zz, sum.X)));
        return true;
    }

    F fp;
    Mod<M> fn;

private:
    bool pointFromXY(const mp_int &x, const mp_int &y, Jac<N> &out) const {
        if (!fp.fromMp(x, out.X) || !fp.fromMp(y, out.Y)) return false;
        std::memcpy(out.Z, fp.one, sizeof(out.Z));
        return true;
    }

    void setInfinity(Jac<N> &P) const {
        std::memcpy(P.X, fp.one, sizeof(P.X));
        std::memcpy(P.Y, fp.one, sizeof(P.Y));
        std::memset(P.Z, 0, sizeof(P.Z));
    }

    void negateIf(Jac<N> &P, unsigned negative) const {
        u64 neg[N];
        const u64 zero[N] = {0};
        fp.sub(neg, zero, P.Y);
        selectLimbs<N>(P.Y, neg, negative);
    }

    // The width-w NAF of a public scalar below 2^Bits: digits odd in (-2^(w - 1), 2^(w - 1)) or zero,
    // at most one of any w in a row nonzero, digit i of weight 2^i; the number of digits up to the
    // last nonzero.
    static int nafOf(const Scalar &s, int w, int8_t *naf) {
        std::memset(naf, 0, kNafDigits);
        int carry = 0, last = 0;
        for (int bit = 0; bit < kNafDigits;) {
            if (((s.le[bit / 8] >> (bit % 8)) & 1) == carry) {
                ++bit;
                continue;
            }
            const int now = std::min(w, kNafDigits - bit);
            int word = carry;
            for (int j = 0; j < now; ++j)
                word += ((s.le[(bit + j) / 8] >> ((bit + j) % 8)) & 1) << j;
            carry = (word >> (w - 1)) & 1;
            naf[bit] = static_cast<int8_t>(word - (carry << w));
            last = bit + 1;
            bit += now;
        }
        return last;
    }

    // Whether X = x Z^2 for zz = Z^2.
    bool sameX(const mp_int &x, const u64 *zz, const u64 *X) const {
        u64 t[N];
        if (!fp.fromMp(x, t)) return false;
        fp.mul(t, t, zz);
        fp.sub(t, t, X);
        return fp.isZero(t);
    }

    // v below 2 n to v mod n, by one masked subtraction.
    void reduceOnce(u64 *v) const {
        u64 t[M];
        const u64 borrow = subLimbs<M>(t, v, fn.m);
        selectLimbs<M>(v, t, borrow ^ 1);
    }

    // Sixteen points to affine by one inversion (Montgomery's trick); false when one is at infinity.
    bool toAffine16(const Jac<N> *row, Aff<N> *out) const {
        u64 prefix[16][N], inv[N];
        std::memcpy(prefix[0], row[0].Z, sizeof(prefix[0]));
        for (int e = 1; e < 16; ++e)
            fp.mul(prefix[e], prefix[e - 1], row[e].Z);
        if (fp.isZero(prefix[15])) return false;
        fp.inverse(inv, prefix[15]);
        for (int e = 15; e >= 0; --e) {
            u64 zi[N], zi2[N];
            if (e > 0) {
                fp.mul(zi, inv, prefix[e - 1]);
                fp.mul(inv, inv, row[e].Z);
            } else {
                std::memcpy(zi, inv, sizeof(zi));
            }
            fp.sqr(zi2, zi);
            fp.mul(out[e].x, row[e].X, zi2);
            fp.mul(zi2, zi2, zi);
            fp.mul(out[e].y, row[e].Y, zi2);
        }
        return true;
    }

    // Entry 16 i + e - 1 holds e 2^(5 i) G, affine, for e = 1 to 16.
    bool buildTable() {
        Jac<N> base = g;
        Jac<N> row[16];
        for (int i = 0; i < kWindows; ++i) {
            row[0] = base;
            doublePoint(fp, row[1], base);
            for (int e = 2; e < 16; ++e)
                addPoints<F, false>(fp, row[e], row[e - 1], base);
            if (!toAffine16(row, table + 16 * i)) return false;
            doublePoint(fp, base, row[15]); // 32 base
        }
        return true;
    }

    // Entry j holds (2 j + 1) G, affine.
    bool buildOddG() {
        Jac<N> odd[kOddGCount], twoG;
        odd[0] = g;
        doublePoint(fp, twoG, g);
        for (int j = 1; j < kOddGCount; ++j)
            addPoints<F, false>(fp, odd[j], odd[j - 1], twoG);
        for (int j = 0; j < kOddGCount; j += 16)
            if (!toAffine16(odd + j, oddG + j)) return false;
        return true;
    }

    const EccCurveParams *params = nullptr;
    Jac<N> g;
    Aff<N> *table = nullptr;
    Aff<N> oddG[kOddGCount];
    ModInv<M> nInv;
};

using P384Curve = FixedCurve<Mod<6>, 384>;
using P521Curve = FixedCurve<P521Field, 521>;

// A curve's code with its generator table, built on first use and kept for the process.
template <class C, int CurveId> const C *fixedCurve() {
    static const C *curve = [] {
        C *c = new (std::nothrow) C();
        const EccCurveParams *cp = eccCurveParams(CurveId);
        if (c && (!cp || !c->init(*cp))) {
            delete c;
            c = nullptr;
        }
        return c;
    }();
    return curve;
}

const P384Curve *p384() {
    return fixedCurve<P384Curve, kEccP384>();
}

const P521Curve *p521() {
    return fixedCurve<P521Curve, kEccP521>();
}

template <class C> bool mulBaseOn(const C *c, const mp_int &s, _svEccPoint &R) {
    typename C::Scalar k;
    Jac<C::N> acc;
    if (!c || !c->scalarFrom(s, k)) return false;
    c->mulBase(k, acc);
    return c->toAffine(acc, R);
}

template <class C> bool mulOn(const C *c, const mp_int &s, const _svEccPoint &P, _svEccPoint &R) {
    typename C::Scalar k;
    Jac<C::N> jp, acc;
    return c && c->scalarFrom(s, k) && c->pointFrom(P, jp) && c->mul(k, jp, acc) && c->toAffine(acc, R);
}

template <class C> bool mulAddOn(const C *c, const mp_int &u1, const _svEccPoint &Q, const mp_int &u2, _svEccPoint &R) {
    typename C::Scalar a, b;
    Jac<C::N> jq, sum;
    if (!c || !c->scalarFrom(u1, a) || !c->scalarFrom(u2, b) || !c->pointFrom(Q, jq)) return false;
    c->mulAddVartime(a, jq, b, sum);
    return c->toAffine(sum, R);
}

// A scalar or coordinate of P-256 as 32 big-endian bytes; false when it does not fit.
bool bytes32(const mp_int &v, uint8_t out[32]) {
    u64 limbs[4];
    if (!limbsFromMpInt<4>(v, limbs)) return false;
    limbsToBytes<4>(limbs, out);
    secureWipe(limbs, sizeof(limbs));
    return true;
}

bool p256Affine(const uint8_t x[32], const uint8_t y[32], _svEccPoint &R) {
    mp_int mx, my;
    return mp_int::loadFixedBigEndian(&mx, x, 32) && mp_int::loadFixedBigEndian(&my, y, 32) && R.setAffine(mx, my);
}

bool p256MulBaseMp(const mp_int &s, _svEccPoint &R) {
    uint8_t k[32], x[32], y[32];
    const bool ok = bytes32(s, k) && p256MulBase(k, x, y) && p256Affine(x, y, R);
    secureWipe(k, sizeof(k));
    return ok;
}

bool p256MulMp(const mp_int &s, const _svEccPoint &P, _svEccPoint &R) {
    uint8_t k[32], px[32], py[32], x[32], y[32];
    const bool ok =
        bytes32(P.x, px) && bytes32(P.y, py) && bytes32(s, k) && p256Mul(k, px, py, x, y) && p256Affine(x, y, R);
    secureWipe(k, sizeof(k));
    return ok;
}

bool p256MulAddMp(const mp_int &u1, const _svEccPoint &Q, const mp_int &u2, _svEccPoint &R) {
    uint8_t a[32], b[32], qx[32], qy[32], x[32], y[32];
    return bytes32(u1, a) && bytes32(u2, b) && bytes32(Q.x, qx) && bytes32(Q.y, qy) &&
           p256MulAddVartime(a, qx, qy, b, x, y) && p256Affine(x, y, R);
}

} // namespace

bool eccFixedSupports(int curveId) {
    return curveId == kEccP256 || curveId == kEccP384 || curveId == kEccP521;
}

bool eccFixedMulBase(int curveId, const mp_int &s, _svEccPoint &R) {
    switch (curveId) {
    case kEccP256:
        return p256MulBaseMp(s, R);
    case kEccP384:
        return mulBaseOn(p384(), s, R);
    case kEccP521:
        return mulBaseOn(p521(), s, R);
    default:
        return false;
    }
}

bool eccFixedMul(int curveId, const mp_int &s, const _svEccPoint &P, _svEccPoint &R) {
    switch (curveId) {
    case kEccP256:
        return p256MulMp(s, P, R);
    case kEccP384:
        return mulOn(p384(), s, P, R);
    case kEccP521:
        return mulOn(p521(), s, P, R);
    default:
        return false;
    }
}

bool eccFixedMulAdd(int curveId, const mp_int &u1, const _svEccPoint &Q, const mp_int &u2, _svEccPoint &R) {
    switch (curveId) {
    case kEccP256:
        return p256MulAddMp(u1, Q, u2, R);
    case kEccP384:
        return mulAddOn(p384(), u1, Q, u2, R);
    case kEccP521:
        return mulAddOn(p521(), u1, Q, u2, R);
    default:
        return false;
    }
}

bool eccFixedSignRP256(const mp_int *k, int count, mp_int *r) {
    uint8_t kb[kP256LaneScalars][32], rb[kP256LaneScalars][32];
    uint32_t nonZero[kP256LaneScalars];
    bool ok = count >= 1 && count <= kP256LaneScalars;
    for (int i = 0; ok && i < count; ++i)
        ok = bytes32(k[i], kb[i]);
    ok = ok && p256SignR(kb, count, rb, nonZero);
    for (int i = 0; ok && i < count; ++i)
        ok = mp_int::loadBigEndian(&r[i], rb[i], 32);
    secureWipe(kb, sizeof(kb));
    return ok;
}

bool eccFixedVerify(int curveId, const mp_int &e, const mp_int &r, const mp_int &s, const _svEccPoint &Q,
                    bool &verified) {
    verified = false;
    if (curveId == kEccP384) return p384() && p384()->verify(e, r, s, Q, verified);
    if (curveId == kEccP521) return p521() && p521()->verify(e, r, s, Q, verified);
    uint8_t eb[32], rb[32], sb[32], qx[32], qy[32];
    if (curveId != kEccP256 || !bytes32(e, eb) || !bytes32(Q.x, qx) || !bytes32(Q.y, qy)) return false;
    // An r or s of more than 32 bytes is out of range: not valid, but checked.
    verified = bytes32(r, rb) && bytes32(s, sb) && p256VerifyVartime(qx, qy, eb, rb, sb);
    return true;
}

bool eccFixedSignS(int curveId, const mp_int &k, const mp_int &d, const mp_int &r, const mp_int &e, mp_int &s) {
    if (curveId == kEccP384) return p384() && p384()->signS(k, d, r, e, s);
    if (curveId == kEccP521) return p521() && p521()->signS(k, d, r, e, s);
    if (curveId != kEccP256) return false;
    uint8_t kb[32], db[32], rb[32], eb[32], sb[32];
    bool ok = bytes32(k, kb) && bytes32(d, db) && bytes32(r, rb) && bytes32(e, eb);
    if (ok) {
        p256SignS(kb, db, rb, eb, sb); // a zero s is the caller's to refuse
        ok = mp_int::loadBigEndian(&s, sb, 32);
    }
    for (uint8_t *v : {kb, db, sb})
        secureWipe(v, 32);
    return ok;
}

} // namespace sarvik
