#include "sdk/pubkey/eccfixed.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sdk/core/bytearray.h"
#include "sdk/pubkey/ecccurve.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/p256.h"
#include "sdk/pubkey/p256lanes.h"

namespace sarvik {

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;

// ---- numbers of N 64-bit limbs, least significant first ----

inline u64 maskIf(u64 flag) {
    return 0 - flag;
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

// A value below 2^(64 N) as limbs; false when it is larger or negative.
template <int N> bool limbsFromMpInt(const mp_int &v, u64 *out) {
    const int count = mp_int::byteCount(&v);
    if (v.sign || count > 8 * N) return false;
    uint8_t be[8 * N] = {0};
    mp_int::toBigEndian(&v, be + (8 * N - count));
    limbsFromBytes<N>(out, be);
    secureWipe(be, sizeof(be));
    return true;
}

template <int N> bool limbsToMpInt(const u64 *a, mp_int &out) {
    uint8_t be[8 * N];
    limbsToBytes<N>(a, be);
    return mp_int::loadBigEndian(&out, be, sizeof(be));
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
};

// ---- points in Jacobian coordinates (Montgomery form); Z = 0 is the point at infinity ----

template <int N> struct Jac { u64 X[N], Y[N], Z[N]; };

template <int N> struct Aff { u64 x[N], y[N]; };

template <int N> [[gnu::noinline]] void doublePoint(const Mod<N> &F, Jac<N> &R, const Jac<N> &P) {
    u64 delta[N], gamma[N], beta[N], alpha[N], t1[N], t2[N];
    F.sqr(delta, P.Z);
    F.sqr(gamma, P.Y);
    F.mul(beta, P.X, gamma);
    F.sub(t1, P.X, delta);
    F.add(t2, P.X, delta);
    F.mul(alpha, t1, t2);
    F.add(t1, alpha, alpha);
    F.add(alpha, t1, alpha); // 3 (X - delta)(X + delta)
    F.add(t1, P.Y, P.Z);
    F.sqr(t1, t1);
    F.sub(t1, t1, gamma);
    F.sub(R.Z, t1, delta); // (Y + Z)^2 - gamma - delta
    F.add(beta, beta, beta);
    F.add(beta, beta, beta); // 4 beta
    F.sqr(t1, alpha);
    F.add(t2, beta, beta);
    F.sub(R.X, t1, t2); // alpha^2 - 8 beta
    F.sub(t1, beta, R.X);
    F.mul(t1, alpha, t1);
    F.sqr(gamma, gamma);
    F.add(gamma, gamma, gamma);
    F.add(gamma, gamma, gamma);
    F.add(gamma, gamma, gamma); // 8 gamma^2
    F.sub(R.Y, t1, gamma);
}

template <int N> void selectPoint(Jac<N> &R, const Jac<N> &P, u64 flag) {
    selectLimbs<N>(R.X, P.X, flag);
    selectLimbs<N>(R.Y, P.Y, flag);
    selectLimbs<N>(R.Z, P.Z, flag);
}

// R = P + Q; infinity in either is taken by masks. Q affine when QAffine (its Z is then one).
template <int N, bool QAffine>
[[gnu::noinline]] void addPoints(const Mod<N> &F, Jac<N> &R, const Jac<N> &P, const Jac<N> &Q) {
    const u64 infP = isZeroLimbs<N>(P.Z), infQ = isZeroLimbs<N>(Q.Z);
    u64 z1z1[N], z2z2[N], u1[N], u2[N], s1[N], s2[N], h[N], i[N], j[N], r[N], v[N], t[N];
    F.sqr(z1z1, P.Z);
    F.mul(u2, Q.X, z1z1);
    F.mul(s2, Q.Y, P.Z);
    F.mul(s2, s2, z1z1);
    if constexpr (QAffine) {
        std::memcpy(u1, P.X, sizeof(u1));
        std::memcpy(s1, P.Y, sizeof(s1));
    } else {
        F.sqr(z2z2, Q.Z);
        F.mul(u1, P.X, z2z2);
        F.mul(s1, P.Y, Q.Z);
        F.mul(s1, s1, z2z2);
    }
    F.sub(h, u2, u1);
    F.sub(r, s2, s1);
    if (isZeroLimbs<N>(h) & isZeroLimbs<N>(r) & (infP ^ 1) & (infQ ^ 1)) {
        // The same point: reached only by a few particular scalars.
        doublePoint<N>(F, R, P);
        return;
    }
    Jac<N> S;
    F.add(r, r, r);
    F.add(i, h, h);
    F.sqr(i, i);
    F.mul(j, h, i);
    F.mul(v, u1, i);
    F.sqr(S.X, r);
    F.sub(S.X, S.X, j);
    F.sub(S.X, S.X, v);
    F.sub(S.X, S.X, v);
    F.sub(t, v, S.X);
    F.mul(S.Y, r, t);
    F.mul(t, s1, j);
    F.add(t, t, t);
    F.sub(S.Y, S.Y, t);
    if constexpr (QAffine) {
        F.mul(S.Z, P.Z, h);
        F.add(S.Z, S.Z, S.Z); // 2 Z1 H
    } else {
        F.add(t, P.Z, Q.Z);
        F.sqr(t, t);
        F.sub(t, t, z1z1);
        F.sub(t, t, z2z2);
        F.mul(S.Z, t, h);
    }
    selectPoint<N>(S, Q, infP);
    selectPoint<N>(S, P, infQ);
    R = S;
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

template <int N> class FixedCurve {
public:
    static constexpr int kBits = 64 * N;
    static constexpr int kWindows = (kBits + 1 + 4) / 5;
    static constexpr int kScalarBytes = 8 * N + 2; // room for the last window's bits

    bool init(const EccCurveParams &cp) {
        if (!fp.init(cp.p) || !fn.init(cp.n)) return false;
        u64 gx[N], gy[N];
        if (!limbsFromMpInt<N>(cp.gx, gx) || !limbsFromMpInt<N>(cp.gy, gy)) return false;
        fp.toMont(g.X, gx);
        fp.toMont(g.Y, gy);
        std::memcpy(g.Z, fp.one, sizeof(g.Z));
        table = new (std::nothrow) Aff<N>[kWindows * 16];
        return table && buildTable();
    }

    ~FixedCurve() { delete[] table; }

    bool pointFrom(const _svEccPoint &P, Jac<N> &out) const {
        u64 x[N], y[N];
        if (!limbsFromMpInt<N>(P.x, x) || !limbsFromMpInt<N>(P.y, y)) return false;
        fp.toMont(out.X, x);
        fp.toMont(out.Y, y);
        std::memcpy(out.Z, fp.one, sizeof(out.Z));
        return true;
    }

    bool toAffine(const Jac<N> &P, _svEccPoint &R) const {
        if (isZeroLimbs<N>(P.Z)) return false;
        u64 zi[N], zi2[N], x[N], y[N];
        fp.inverse(zi, P.Z);
        fp.sqr(zi2, zi);
        fp.mul(x, P.X, zi2);
        fp.mul(zi2, zi2, zi);
        fp.mul(y, P.Y, zi2);
        fp.fromMont(x, x);
        fp.fromMont(y, y);
        mp_int mx, my;
        return limbsToMpInt<N>(x, mx) && limbsToMpInt<N>(y, my) && R.setAffine(mx, my);
    }

    // s G by one mixed addition per window of the generator table.
    bool mulBase(const mp_int &s, Jac<N> &acc) const {
        uint8_t le[kScalarBytes];
        if (!scalarBytes(s, le)) return false;
        setInfinity(acc);
        for (int i = 0; i < kWindows; ++i) {
            unsigned digit, negative;
            boothWindow(le, i, digit, negative);
            Jac<N> chosen;
            std::memset(&chosen, 0, sizeof(chosen));
            for (unsigned e = 0; e < 16; ++e) {
                const u64 take = indexEqual(e + 1, digit);
                selectLimbs<N>(chosen.X, table[16 * i + e].x, take);
                selectLimbs<N>(chosen.Y, table[16 * i + e].y, take);
                selectLimbs<N>(chosen.Z, fp.one, take);
            }
            negateIf(chosen, negative);
            addPoints<N, true>(fp, acc, acc, chosen);
        }
        secureWipe(le, sizeof(le));
        return true;
    }

    // s P by five doublings and one addition per window of sixteen multiples of P.
    bool mul(const mp_int &s, const Jac<N> &P, Jac<N> &acc) const {
        uint8_t le[kScalarBytes];
        Jac<N> *multiples = new (std::nothrow) Jac<N>[16];
        if (!multiples || !scalarBytes(s, le)) {
            delete[] multiples;
            return false;
        }
        multiples[0] = P;
        doublePoint<N>(fp, multiples[1], P);
        for (int e = 2; e < 16; ++e)
            addPoints<N, false>(fp, multiples[e], multiples[e - 1], P);
        setInfinity(acc);
        for (int i = kWindows - 1; i >= 0; --i) {
            for (int d = 0; d < 5; ++d)
                doublePoint<N>(fp, acc, acc);
            unsigned digit, negative;
            boothWindow(le, i, digit, negative);
            Jac<N> chosen;
            std::memset(&chosen, 0, sizeof(chosen));
            for (unsigned e = 0; e < 16; ++e)
                selectPoint<N>(chosen, multiples[e], indexEqual(e + 1, digit));
            negateIf(chosen, negative);
            addPoints<N, false>(fp, acc, acc, chosen);
        }
        secureWipe(le, sizeof(le));
        secureWipe(multiples, 16 * sizeof(Jac<N>));
        delete[] multiples;
        return true;
    }

    bool signS(const mp_int &k, const mp_int &d, const mp_int &r, const mp_int &e, mp_int &s) const {
        u64 kk[N], dd[N], rr[N], ee[N], t[N], u[N];
        if (!limbsFromMpInt<N>(k, kk) || !limbsFromMpInt<N>(d, dd) || !limbsFromMpInt<N>(r, rr) ||
            !limbsFromMpInt<N>(e, ee))
            return false;
        // e < 2 n: one masked subtraction of n.
        const u64 borrow = subLimbs<N>(t, ee, fn.m);
        selectLimbs<N>(ee, t, borrow ^ 1);
        fn.toMont(kk, kk);
        fn.inverse(kk, kk); // (k R)^-1 R^2 = k^-1 R
        fn.toMont(dd, dd);
        fn.mul(t, dd, rr); // d r
        fn.add(t, t, ee);  // e + d r
        fn.mul(u, t, kk);  // (e + d r) k^-1
        const bool ok = limbsToMpInt<N>(u, s);
        for (u64 *v : {kk, dd, t, u})
            secureWipe(v, sizeof(kk));
        return ok;
    }

    Mod<N> fp, fn;

private:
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

    bool scalarBytes(const mp_int &s, uint8_t *le) const {
        if (s.sign || mp_int::byteCount(&s) > 8 * N) return false;
        uint8_t be[8 * N] = {0};
        mp_int::toBigEndian(&s, be + (8 * N - mp_int::byteCount(&s)));
        std::memset(le, 0, kScalarBytes);
        for (int i = 0; i < 8 * N; ++i)
            le[i] = be[8 * N - 1 - i];
        secureWipe(be, sizeof(be));
        return true;
    }

    // Entry 16 i + e - 1 holds e 2^(5 i) G, affine, for e = 1 to 16.
    bool buildTable() {
        Jac<N> base = g;
        Jac<N> row[16];
        for (int i = 0; i < kWindows; ++i) {
            row[0] = base;
            doublePoint<N>(fp, row[1], base);
            for (int e = 2; e < 16; ++e)
                addPoints<N, false>(fp, row[e], row[e - 1], base);
            // One inversion for the whole row (Montgomery's trick).
            u64 prefix[16][N], inv[N];
            std::memcpy(prefix[0], row[0].Z, sizeof(prefix[0]));
            for (int e = 1; e < 16; ++e)
                fp.mul(prefix[e], prefix[e - 1], row[e].Z);
            if (isZeroLimbs<N>(prefix[15])) return false;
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
                fp.mul(table[16 * i + e].x, row[e].X, zi2);
                fp.mul(zi2, zi2, zi);
                fp.mul(table[16 * i + e].y, row[e].Y, zi2);
            }
            doublePoint<N>(fp, base, row[15]); // 32 base
        }
        return true;
    }

    Jac<N> g;
    Aff<N> *table = nullptr;
};

const FixedCurve<6> *p384() {
    static const FixedCurve<6> *curve = [] {
        FixedCurve<6> *c = new (std::nothrow) FixedCurve<6>();
        const EccCurveParams *cp = eccCurveParams(kEccP384);
        if (c && (!cp || !c->init(*cp))) {
            delete c;
            c = nullptr;
        }
        return c;
    }();
    return curve;
}

template <int N> bool mulBaseOn(const FixedCurve<N> *c, const mp_int &s, _svEccPoint &R) {
    Jac<N> acc;
    return c && c->mulBase(s, acc) && c->toAffine(acc, R);
}

template <int N> bool mulOn(const FixedCurve<N> *c, const mp_int &s, const _svEccPoint &P, _svEccPoint &R) {
    Jac<N> jp, acc;
    return c && c->pointFrom(P, jp) && c->mul(s, jp, acc) && c->toAffine(acc, R);
}

template <int N>
bool mulAddOn(const FixedCurve<N> *c, const mp_int &u1, const _svEccPoint &Q, const mp_int &u2, _svEccPoint &R) {
    Jac<N> jq, a, b;
    if (!c || !c->pointFrom(Q, jq) || !c->mulBase(u1, a) || !c->mul(u2, jq, b)) return false;
    addPoints<N, false>(c->fp, a, a, b);
    return c->toAffine(a, R);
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
    return mp_int::loadBigEndian(&mx, x, 32) && mp_int::loadBigEndian(&my, y, 32) && R.setAffine(mx, my);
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
    return curveId == kEccP256 || curveId == kEccP384;
}

bool eccFixedMulBase(int curveId, const mp_int &s, _svEccPoint &R) {
    return curveId == kEccP256 ? p256MulBaseMp(s, R) : curveId == kEccP384 && mulBaseOn(p384(), s, R);
}

bool eccFixedMul(int curveId, const mp_int &s, const _svEccPoint &P, _svEccPoint &R) {
    return curveId == kEccP256 ? p256MulMp(s, P, R) : curveId == kEccP384 && mulOn(p384(), s, P, R);
}

bool eccFixedMulAdd(int curveId, const mp_int &u1, const _svEccPoint &Q, const mp_int &u2, _svEccPoint &R) {
    return curveId == kEccP256 ? p256MulAddMp(u1, Q, u2, R) : curveId == kEccP384 && mulAddOn(p384(), u1, Q, u2, R);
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

bool eccFixedVerifyP256Vartime(const mp_int &e, const mp_int &r, const mp_int &s, const _svEccPoint &Q,
                               bool &verified) {
    uint8_t eb[32], rb[32], sb[32], qx[32], qy[32];
    verified = false;
    if (!bytes32(e, eb) || !bytes32(Q.x, qx) || !bytes32(Q.y, qy)) return false;
    // An r or s of more than 32 bytes is out of range: not valid, but checked.
    verified = bytes32(r, rb) && bytes32(s, sb) && p256VerifyVartime(qx, qy, eb, rb, sb);
    return true;
}

bool eccFixedSignS(int curveId, const mp_int &k, const mp_int &d, const mp_int &r, const mp_int &e, mp_int &s) {
    if (curveId == kEccP384) return p384() && p384()->signS(k, d, r, e, s);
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
