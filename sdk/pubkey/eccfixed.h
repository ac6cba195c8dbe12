// The NIST curves of fixed-size code. P-256 runs on its own code (p256.h), reached through these
// functions. P-384 (FIPS 186-4 D.1.2.4) and P-521 (D.1.2.5) run here on the point code of eccpoint.h,
// which P-256 shares, over their fields (p384field.h, p521field.h). k G reads a table of the
// generator's multiples in signed 5-bit windows, built once per process; k P builds sixteen
// multiples of P. Table entries are chosen by reading every entry, and the points at infinity the
// sums pass through are handled by masks, so the work and the memory touched do not depend on the
// scalar. Verification, whose values are public, takes variable-time steps: NAFs of its two scalars,
// their doublings shared (Straus). Scalars mod n use Montgomery arithmetic (eccfield.h) and safegcd
// inversion (modinv.h) on both curves.
#pragma once

namespace sarvik {

class mp_int;
class _svEccPoint;

// True for the curves this code serves (kEccP256, kEccP384, kEccP521).
bool eccFixedSupports(int curveId);
// Whether (x, y), each below p, lies on the curve: the check of a public point, in the field's
// arithmetic.
bool eccFixedOnCurve(int curveId, const mp_int &x, const mp_int &y);
// R = s G, affine, for s in [1, n - 1].
bool eccFixedMulBase(int curveId, const mp_int &s, _svEccPoint &R);
// R = s P, affine, for a secret s in [1, n - 1] and a public P on the curve (only s is kept from
// the time); false at infinity.
bool eccFixedMul(int curveId, const mp_int &s, const _svEccPoint &P, _svEccPoint &R);
// R = u1 G + u2 Q, affine (public scalars below n), the sum eccFixedVerify checks; false at
// infinity. By variable-time paths: public inputs only.
bool eccFixedMulAdd(int curveId, const mp_int &u1, const _svEccPoint &Q, const mp_int &u2, _svEccPoint &R);
// ECDSA's r = x(k G) mod n on P-256 for one or two nonces at once, each in [1, n - 1].
bool eccFixedSignRP256(const mp_int *k, int count, mp_int *r);
// ECDSA verification (public inputs) for r and s in [1, n - 1] and e below 2^bits(n); P-256 by its
// variable-time path. False only when e or Q does not fit the curve's size.
bool eccFixedVerify(int curveId, const mp_int &e, const mp_int &r, const mp_int &s, const _svEccPoint &Q,
                    bool &verified);
// s = k^-1 (e + d r) mod n on P-256, P-384 or P-521, without a branch on k or d; e below 2 n, the
// others below n.
bool eccFixedSignS(int curveId, const mp_int &k, const mp_int &d, const mp_int &r, const mp_int &e, mp_int &s);

} // namespace sarvik
