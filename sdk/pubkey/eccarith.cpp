/*
 * Multiplies curve points by scalars in Jacobian coordinates held in Montgomery form. The
 * multiplications set up an EccField for p, bring the affine inputs into Montgomery form, run a
 * chain of projectiveDouble and projectiveAdd, and can finish with projectiveToAffine, which
 * returns to plain coordinates. The formulas keep intermediate values in the field's array t,
 * elements 0 to 7 for doubling and 8 to 20 for adding, so one EccField serves one calculation at a
 * time. New coordinates are swapped into R at the end, which is why R may be one of the inputs.
 */
#include "sdk/pubkey/eccarith.h"

#include <new>

#include "sdk/core/log.h"
#include "sdk/pubkey/ecccurve.h"

namespace sarvik {

namespace {

bool bitAt(const mp_int &k, int i) {
    return ((mp_int::digitAt(&k, i / mp_int::kDigitBits) >> (i % mp_int::kDigitBits)) & 1) != 0;
}

// Compares the raw coordinates, so one affine point held with two different Z values counts as
// different here; projectiveAdd finds that case later through h = 0.
bool samePoint(const _svEccPoint &P, const _svEccPoint &Q) {
    return mp_int::compare(&P.x, &Q.x) == 0 && mp_int::compare(&P.y, &Q.y) == 0 && mp_int::compare(&P.z, &Q.z) == 0;
}

bool setInfinity(_svEccPoint &R, EccField &f) {
    mp_int one;
    mp_int::setDigit(&one, 1);
    mp_int::setZero(&R.z);
    return f.toMont(one, R.x) && f.toMont(one, R.y);
}

bool toMontPoint(const _svEccPoint &P, _svEccPoint &out, EccField &f) {
    mp_int one;
    mp_int::setDigit(&one, 1);
    out.format = 4;
    return f.toMont(P.x, out.x) && f.toMont(P.y, out.y) && f.toMont(one, out.z);
}

// The ladder over every bit of k below its leading one.
bool ladder(const mp_int &k, const _svEccPoint &G, _svEccPoint &R, EccField &f) {
    const int bits = mp_int::bitCount(&k);
    if (bits == 0 || k.sign) return false;
    _svEccPoint M[2];
    if (!toMontPoint(G, M[0], f) || !projectiveDouble(M[0], M[1], f)) return false;
    // M[1] - M[0] = G holds around each step, and the addition comes first because it needs both
    // old values. For k = 6 (binary 110) the pair starts as (G, 2G), the second 1 makes it (3G,
    // 4G) and the 0 makes it (6G, 7G), leaving 6G in M[0].
    for (int i = bits - 2; i >= 0; --i) {
        const int b = bitAt(k, i) ? 1 : 0;
        if (!projectiveAdd(M[0], M[1], M[1 - b], f) || !projectiveDouble(M[b], M[b], f)) return false;
    }
    return R.copyPoint(M[0]);
}

// Writes the value as exactly len big-endian bytes.
void toFixedBytes(const mp_int &v, uint8_t *out, int len) {
    const int count = mp_int::byteCount(&v);
    for (int i = 0; i < len - count; ++i)
        out[i] = 0;
    mp_int::toBigEndian(&v, out + (len - count));
}

} // namespace

// ---- EccField ----

bool EccField::init(const mp_int &p, const mp_int *a) {
    // Keeps a pointer, not a copy, so p has to outlive the field.
    m_p = &p;
    m_hasA = a != nullptr;
    // Montgomery reduction needs an odd modulus. R mod p is also the Montgomery form of 1, so
    // m_one is a copy of m_r.
    if (p.sign || !mp_int::isOdd(&p) || !mpOk(mp_int::montgomeryRho(&p, &m_rho)) ||
        !mpOk(mp_int::montgomeryNorm(&m_r, &p)) || !mpOk(mp_int::copyValue(&m_r, &m_one)))
        return false;
    return !a || toMont(*a, m_aMont);
}

// The product of x R and y R carries R twice; the reduction takes one away and leaves x y R, again
// in Montgomery form.
bool EccField::mul(const mp_int &x, const mp_int &y, mp_int &out) {
    return mpOk(mp_int::mul(&x, &y, &out)) && mpOk(mp_int::montgomeryReduce(&out, m_p, m_rho));
}

bool EccField::sqr(const mp_int &x, mp_int &out) {
    return mpOk(mp_int::sqr(&x, &out)) && mpOk(mp_int::montgomeryReduce(&out, m_p, m_rho));
}

// Both inputs are below p, so the sum is below 2p and one subtraction is enough.
bool EccField::add(const mp_int &x, const mp_int &y, mp_int &out) {
    if (!mpOk(mp_int::add(&x, &y, &out))) return false;
    return mp_int::compare(&out, m_p) < 0 || mpOk(mp_int::sub(&out, m_p, &out));
}

bool EccField::sub(const mp_int &x, const mp_int &y, mp_int &out) {
    if (!mpOk(mp_int::sub(&x, &y, &out))) return false;
    return !out.sign || mpOk(mp_int::add(&out, m_p, &out));
}

// An odd x plus the odd p is even and can be halved exactly: with p = 7 and x = 3 the result is 5,
// and 2 * 5 = 10 is 3 mod 7.
bool EccField::half(const mp_int &x, mp_int &out) {
    if (mp_int::isOdd(&x)) return mpOk(mp_int::add(&x, m_p, &out)) && mpOk(mp_int::divBy2(&out, &out));
    return mpOk(mp_int::divBy2(&x, &out));
}

bool EccField::toMont(const mp_int &x, mp_int &out) {
    return mpOk(mp_int::mulMod(&x, &m_r, m_p, &out));
}

bool EccField::fromMont(mp_int &x) {
    return mpOk(mp_int::montgomeryReduce(&x, m_p, m_rho));
}

// ---- point formulas ----

bool projectiveDouble(const _svEccPoint &P, _svEccPoint &R, EccField &f) {
    mp_int &t1 = f.t[0], &t2 = f.t[1], &m = f.t[2], &y4 = f.t[3], &s = f.t[4], &z3 = f.t[5], &x3 = f.t[6], &y3 = f.t[7];
    // Z3 = 2 Y Z, so infinity (Z = 0) and a point with Y = 0 both come out with Z = 0 and need no
    // branch of their own.
    if (!f.sqr(P.z, t1) || !f.mul(P.y, P.z, z3) || !f.add(z3, z3, z3)) return false;
    if (!f.hasA()) {
        // M = 3 (X - Z^2)(X + Z^2)
        if (!f.sub(P.x, t1, t2) || !f.add(P.x, t1, t1) || !f.mul(t1, t2, t2) || !f.add(t2, t2, m) || !f.add(m, t2, m))
            return false;
    } else {
        // M = a Z^4 + 3 X^2
        if (!f.sqr(t1, t2) || !f.mul(f.aMont(), t2, t1) || !f.sqr(P.x, t2) || !f.add(t1, t2, m) || !f.add(m, t2, m) ||
            !f.add(m, t2, m))
            return false;
    }
    // 4 Y^2, 8 Y^4 and S = 4 X Y^2
    if (!f.add(P.y, P.y, y4) || !f.sqr(y4, y4) || !f.sqr(y4, t2) || !f.half(t2, t2) || !f.mul(y4, P.x, s)) return false;
    // X3 = M^2 - 2 S, Y3 = M (S - X3) - 8 Y^4
    if (!f.sqr(m, x3) || !f.sub(x3, s, x3) || !f.sub(x3, s, x3) || !f.sub(s, x3, y3) || !f.mul(m, y3, y3) ||
        !f.sub(y3, t2, y3))
        return false;
    R.format = 4;
    mp_int::exchange(&R.x, &x3);
    mp_int::exchange(&R.y, &y3);
    mp_int::exchange(&R.z, &z3);
    return true;
}

bool projectiveAdd(const _svEccPoint &P, const _svEccPoint &Q, _svEccPoint &R, EccField &f) {
    if (mp_int::isZero(&P.z)) return R.copyPoint(Q);
    if (mp_int::isZero(&Q.z)) return R.copyPoint(P);
    if (samePoint(P, Q)) return projectiveDouble(P, R, f);
    mp_int &u1 = f.t[8], &s1 = f.t[9], &u2 = f.t[10], &s2 = f.t[11], &d = f.t[12], &ss = f.t[13], &h = f.t[14],
           &su = f.t[15], &t0 = f.t[16], &t1 = f.t[17], &z3 = f.t[18], &x3 = f.t[19], &y3 = f.t[20];
    // With Z2 = 1 the products by powers of Z2 can be left out, so u1 and s1 are plain copies of
    // X1 and Y1. Points fresh from toMontPoint take this way.
    const bool qAffine = f.isOne(Q.z);
    if (qAffine) {
        if (!mpOk(mp_int::copyValue(&P.x, &u1)) || !mpOk(mp_int::copyValue(&P.y, &s1))) return false;
    } else if (!f.sqr(Q.z, t0) || !f.mul(P.x, t0, u1) || !f.mul(t0, Q.z, t0) || !f.mul(P.y, t0, s1)) {
        return false;
    }
    if (!f.sqr(P.z, t0) || !f.mul(Q.x, t0, u2) || !f.mul(t0, P.z, t0) || !f.mul(Q.y, t0, s2)) return false;
    if (!f.sub(s1, s2, d) || !f.add(s1, s2, ss) || !f.sub(u1, u2, h) || !f.add(u1, u2, su)) return false;
    if (mp_int::isZero(&h)) {
        // The same affine point under other Z values, or its negative.
        return mp_int::isZero(&d) ? projectiveDouble(P, R, f) : setInfinity(R, f);
    }
    if (!f.mul(P.z, h, z3) || (!qAffine && !f.mul(z3, Q.z, z3))) return false;
    // X3 = D^2 - Su H^2; Y3 = (D (Su H^2 - 2 X3) - Ss H^3) / 2
    if (!f.sqr(h, t0) || !f.mul(su, t0, t1) || !f.sqr(d, x3) || !f.sub(x3, t1, x3)) return false;
    if (!f.add(x3, x3, y3) || !f.sub(t1, y3, y3) || !f.mul(d, y3, y3) || !f.mul(t0, h, t0) || !f.mul(ss, t0, t0) ||
        !f.sub(y3, t0, y3) || !f.half(y3, y3))
        return false;
    R.format = 4;
    mp_int::exchange(&R.x, &x3);
    mp_int::exchange(&R.y, &y3);
    mp_int::exchange(&R.z, &z3);
    return true;
}

bool projectiveToAffine(_svEccPoint &P, EccField &f) {
    mp_int zi, t1, t2;
    const mp_int &p = f.prime();
    // Z = 0 has no inverse, so infinity ends here with false.
    if (!f.fromMont(P.z) || !mpOk(mp_int::invMod(&P.z, &p, &zi))) return false;
    if (!mpOk(mp_int::sqr(&zi, &t2)) || !mpOk(mp_int::mod(&t2, &p, &t2)) || !mpOk(mp_int::mulMod(&t2, &zi, &p, &t1)))
        return false;
    // X and Y still carry the factor R while t2 = Z^-2 and t1 = Z^-3 do not, so one reduction
    // after each product both removes R and leaves the plain coordinate.
    if (!mpOk(mp_int::mul(&P.x, &t2, &P.x)) || !f.fromMont(P.x) || !mpOk(mp_int::mul(&P.y, &t1, &P.y)) ||
        !f.fromMont(P.y))
        return false;
    mp_int::setDigit(&P.z, 1);
    P.format = 4;
    return true;
}

// ---- scalar multiplication ----

bool pointMultiply(const mp_int &k, const _svEccPoint &G, _svEccPoint &R, const mp_int *a, const mp_int &p, bool map,
                   LogBase &log) {
    LogContextExitor ctx(log, "pointMultiply");
    EccField *f = new (std::nothrow) EccField();
    if (!f) return false;
    // Without map, R stays projective and in Montgomery form, so it cannot be read as plain
    // coordinates.
    const bool done = f->init(p, a) && ladder(k, G, R, *f) && (!map || projectiveToAffine(R, *f));
    delete f;
    return done;
}

bool pointMultiplySecret(const mp_int &k, const mp_int &n, const _svEccPoint &G, _svEccPoint &R, const mp_int *a,
                         const mp_int &p, LogBase &log) {
    if (mp_int::isZero(&k) || k.sign || mp_int::compare(&k, &n) >= 0) return false;
    const int nBits = mp_int::bitCount(&n);
    mp_int padded;
    if (!mpOk(mp_int::add(&k, &n, &padded))) return false;
    // Adding n does not change the point, since n G is infinity. With n = 13 (4 bits), k = 5 gives
    // 18, which has 5 bits; k = 2 gives 15, still 4 bits, so n is added again for 28, which has 5.
    if (mp_int::bitCount(&padded) <= nBits && !mpOk(mp_int::add(&padded, &n, &padded))) return false;
    return pointMultiply(padded, G, R, a, p, true, log);
}

bool pointMultiplyAdd(const _svEccPoint &A, const mp_int &kA, const _svEccPoint &B, const mp_int &kB, _svEccPoint &C,
                      const mp_int *a, const mp_int &p, LogBase &log) {
    LogContextExitor ctx(log, "pointMultiplyAdd");
    const int len = mp_int::byteCount(&kA) > mp_int::byteCount(&kB) ? mp_int::byteCount(&kA) : mp_int::byteCount(&kB);
    if (len > 256 || len == 0 || kA.sign || kB.sign) return false;
    uint8_t bytesA[256], bytesB[256];
    toFixedBytes(kA, bytesA, len);
    toFixedBytes(kB, bytesB, len);

    EccField *f = new (std::nothrow) EccField();
    // The table is filled from A and B before C is written. T[0] is never used, as an index of 0
    // adds nothing.
    _svEccPoint *T = new (std::nothrow) _svEccPoint[16];
    bool good = f && T && f->init(p, a);
    // T[i + 4 j] = i A + j B
    good = good && toMontPoint(A, T[1], *f) && projectiveDouble(T[1], T[2], *f) && projectiveAdd(T[1], T[2], T[3], *f);
    good = good && toMontPoint(B, T[4], *f) && projectiveDouble(T[4], T[8], *f) && projectiveAdd(T[4], T[8], T[12], *f);
    for (int j = 1; good && j <= 3; ++j)
        for (int i = 1; good && i <= 3; ++i)
            good = projectiveAdd(T[i], T[4 * j], T[i + 4 * j], *f);

    bool started = false;
    for (int byte = 0; good && byte < len; ++byte) {
        for (int shift = 6; good && shift >= 0; shift -= 2) {
            // Takes two bits of both scalars at once: 2 from kA and 3 from kB give 2 + 4 * 3 = 14,
            // the entry 2A + 3B.
            const int index = ((bytesA[byte] >> shift) & 3) + 4 * ((bytesB[byte] >> shift) & 3);
            // Two doublings multiply the sum so far by 4 to make room for the next two bits.
            // Before the first nonzero index C holds no sum, so they are left out.
            if (started) good = projectiveDouble(C, C, *f) && projectiveDouble(C, C, *f);
            if (!good || index == 0) continue;
            if (started) {
                good = projectiveAdd(C, T[index], C, *f);
            } else {
                good = C.copyPoint(T[index]);
                started = true;
            }
        }
    }
    good = good && started && projectiveToAffine(C, *f);
    delete[] T;
    delete f;
    return good;
}

} // namespace sarvik
