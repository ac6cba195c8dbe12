// Point arithmetic on y^2 = x^3 + a x + b over a prime field for any curve size, with mp_int numbers:
// Jacobian coordinates (x = X / Z^2, y = Y / Z^3) held in Montgomery form, the doubling with the
// a = -3 shortcut of the SEC 2 curves or an explicit a (brainpool), k P by a Montgomery ladder and
// kA A + kB B by Shamir's simultaneous method. Z = 0 stands for the point at infinity; an affine
// result cannot be formed from it.
#pragma once

#include <cstdint>

#include "sdk/pubkey/mpint.h"

namespace sarvik {

class LogBase;
class _svEccPoint;

// The Montgomery context of one operation over a prime p, with the working numbers it reuses.
class EccField {
public:
    // a is the plain coefficient; none means a = -3. False for an even or non-positive p.
    bool init(const mp_int &p, const mp_int *a);

    const mp_int &prime() const { return *m_p; }
    bool hasA() const { return m_hasA; }

    // Montgomery products and the modular sums of values below p.
    bool mul(const mp_int &x, const mp_int &y, mp_int &out);
    bool sqr(const mp_int &x, mp_int &out);
    bool add(const mp_int &x, const mp_int &y, mp_int &out);
    bool sub(const mp_int &x, const mp_int &y, mp_int &out);
    bool half(const mp_int &x, mp_int &out);
    bool toMont(const mp_int &x, mp_int &out);
    bool fromMont(mp_int &x);
    // True when x is the Montgomery form of 1.
    bool isOne(const mp_int &x) const { return mp_int::compare(&x, &m_one) == 0; }
    const mp_int &aMont() const { return m_aMont; }

    // Scratch numbers for the point formulas.
    mp_int t[21];

private:
    const mp_int *m_p = nullptr;
    uint32_t m_rho = 0;
    bool m_hasA = false;
    mp_int m_r;   // R mod p
    mp_int m_one; // 1 in Montgomery form
    mp_int m_aMont;
};

// R = 2 P. R may be P.
bool projectiveDouble(const _svEccPoint &P, _svEccPoint &R, EccField &f);
// R = P + Q, doubling when they are the same point and giving Z = 0 when Q = -P. R may be P or Q.
bool projectiveAdd(const _svEccPoint &P, const _svEccPoint &Q, _svEccPoint &R, EccField &f);
// Leaves Montgomery form and divides by Z; false at infinity.
bool projectiveToAffine(_svEccPoint &P, EccField &f);

// R = k G (G affine) by the ladder over k's bits from its leading one; affine when map is set.
bool pointMultiply(const mp_int &k, const _svEccPoint &G, _svEccPoint &R, const mp_int *a, const mp_int &p, bool map,
                   LogBase &log);
// The same for a secret k in [1, n - 1]: the ladder runs over k + n or k + 2n, whichever has exactly
// one bit more than n, so its length does not tell how many leading zeros k has. Affine.
bool pointMultiplySecret(const mp_int &k, const mp_int &n, const _svEccPoint &G, _svEccPoint &R, const mp_int *a,
                         const mp_int &p, LogBase &log);
// C = kA A + kB B (A, B affine), affine. Scalars longer than 256 bytes are refused.
bool pointMultiplyAdd(const _svEccPoint &A, const mp_int &kA, const _svEccPoint &B, const mp_int &kB, _svEccPoint &C,
                      const mp_int *a, const mp_int &p, LogBase &log);

} // namespace sarvik
