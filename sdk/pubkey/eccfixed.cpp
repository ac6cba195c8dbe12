#include "sdk/pubkey/eccfixed.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/pubkey/ecccurve.h"
#include "sdk/pubkey/eccfield.h"
#include "sdk/pubkey/eccpoint.h"
#include "sdk/pubkey/modinv.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/p256.h"
#include "sdk/pubkey/p256field.h"
#include "sdk/pubkey/p256lanes.h"
#include "sdk/pubkey/p384field.h"
#include "sdk/pubkey/p521field.h"

namespace sarvik {

namespace {

using u64 = uint64_t;
using namespace eccfield;
using eccpoint::addCt;
using eccpoint::addVartime;
using eccpoint::indexEqual;
using eccpoint::negateIf;
using eccpoint::pointDouble;
using eccpoint::toAffineBatch;

// A coordinate below 2^Bits into the field F; false when it is larger.
template <class F, int Bits> bool elemFrom(const mp_int &v, typename F::Elem &out) {
    uint8_t be[F::kBytes];
    const bool fits = mp_int::toFixedBigEndian(&v, be, sizeof(be)) && (Bits % 8 == 0 || (be[0] >> (Bits % 8)) == 0);
    F::fromBytes(out, be);
    secureWipe(be, sizeof(be));
    return fits;
}

template <class F, int Bits> bool onCurveOf(const EccCurveParams &cp, const mp_int &x, const mp_int &y) {
    typename F::Elem ex, ey, eb;
    return elemFrom<F, Bits>(x, ex) && elemFrom<F, Bits>(y, ey) && elemFrom<F, Bits>(cp.b, eb) &&
           eccpoint::onCurve<F>(ex, ey, eb);
}

// A scalar's bytes, least significant first, with room for the last window's bits; wiped when done.
template <int Bytes> struct ScalarLe {
    uint8_t le[Bytes] = {0};
    ~ScalarLe() { secureWipe(le, sizeof(le)); }
};

// A curve of Bits-bit p and n over the field F (eccfield.h's shape), with eccpoint.h's point code;
// its scalars mod n in Montgomery form.
template <class F, int Bits> class FixedCurve {
public:
    using Field = F;
    using Elem = typename F::Elem;
    using Jac = EccJacobian<F>;
    using Aff = EccAffine<F>;
    static constexpr int N = F::kLimbs;
    static constexpr int M = (Bits + 63) / 64; // limbs of a scalar
    static constexpr int kWidth = 5;           // k G's windows
    static constexpr int kWindows = (Bits + kWidth) / kWidth;
    static constexpr int kRow = 1 << (kWidth - 1);
    using Scalar = ScalarLe<8 * M + 2>;
    static constexpr int kOddG = 7; // the NAF width of u1 G in verification
    static constexpr int kOddGCount = 1 << (kOddG - 2);

    bool init(const EccCurveParams &cp) {
        if (!fn.init(cp.n) || !pointFromXY(cp.gx, cp.gy, g)) return false;
        params = &cp;
        nInv = makeModInv<M>(fn.m);
        table = new (std::nothrow) Aff[kWindows * kRow];
        return table && buildTable() && buildOddG();
    }

    ~FixedCurve() { delete[] table; }

    bool pointFrom(const _svEccPoint &P, Jac &out) const { return pointFromXY(P.x, P.y, out); }

    bool toAffine(const Jac &P, _svEccPoint &R) const {
        Aff a;
        uint8_t x[F::kBytes], y[F::kBytes];
        const bool finite = eccpoint::toAffine<F>(P, a) != 0;
        F::toBytes(x, a.x);
        F::toBytes(y, a.y);
        mp_int mx, my;
        const bool ok = finite && mp_int::loadFixedBigEndian(&mx, x, sizeof(x)) &&
                        mp_int::loadFixedBigEndian(&my, y, sizeof(y)) && R.setAffine(mx, my);
        secureWipe(&a, sizeof(a));
        secureWipe(x, sizeof(x));
        secureWipe(y, sizeof(y));
        return ok;
    }

    // False when the scalar has more than Bits bits.
    bool scalarFrom(const mp_int &v, Scalar &s) const {
        u64 limbs[M];
        const bool fits = limbsFromMpInt<M>(v, limbs) && (Bits % 64 == 0 || (limbs[M - 1] >> (Bits % 64)) == 0);
        limbsToLe<M>(limbs, s.le);
        secureWipe(limbs, sizeof(limbs));
        return fits;
    }

    // s G by one mixed sum per window of the generator table, the first entry as the start.
    void mulBase(const Scalar &s, Jac &acc) const {
        Aff chosen;
        // Window i's signed entry, by reading the whole row; 1 when the digit is 0 (infinity).
        const auto entry = [&](int i) {
            unsigned digit, negative;
            eccpoint::boothWindow<kWidth>(s.le, i, digit, negative);
            std::memset(&chosen, 0, sizeof(chosen));
            for (unsigned e = 0; e < kRow; ++e) {
                const u64 take = indexEqual(e + 1, digit);
                eccpoint::select<F>(chosen.x, table[kRow * i + e].x, take);
                eccpoint::select<F>(chosen.y, table[kRow * i + e].y, take);
            }
            negateIf<F>(chosen.y, negative);
            return indexEqual(0, digit);
        };
        const u64 startsAtInfinity = entry(0);
        acc = Jac{chosen.x, chosen.y, F::kOne};
        eccpoint::select<F>(acc.Z, Elem{}, startsAtInfinity);
        for (int i = 1; i < kWindows; ++i) {
            const u64 zeroDigit = entry(i);
            addCt<F>(acc, acc, chosen.x, chosen.y, nullptr, zeroDigit, i == kWindows - 1);
        }
        secureWipe(&chosen, sizeof(chosen));
    }

    void mul(const Scalar &s, const Jac &P, Jac &acc) const { eccpoint::mulCt<F, Bits>(s.le, P, acc); }

    // u1 G + u2 Q for public scalars (eccpoint's Straus method over the odd multiples of G).
    void mulAddVartime(const Scalar &u1, const Jac &Q, const Scalar &u2, Jac &R) const {
        eccpoint::mulAddVartime<F, Bits, kOddG>(oddG, u1.le, Q, u2.le, R);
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
        Jac jq, sum;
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
        Elem zz;
        if (!mpOk(mp_int::add(&r, &params->n, &rn))) return false;
        F::sqr(zz, sum.Z);
        verified = !F::isZero(sum.Z) &&
                   (sameX(r, zz, sum.X) || (mp_int::compare(&rn, &params->p) < 0 && sameX(rn, zz, sum.X)));
        return true;
    }

    Mod<M> fn;

private:
    static bool elemFrom(const mp_int &v, Elem &out) { return sarvik::elemFrom<F, Bits>(v, out); }

    static bool pointFromXY(const mp_int &x, const mp_int &y, Jac &out) {
        out.Z = F::kOne;
        return elemFrom(x, out.X) && elemFrom(y, out.Y);
    }

    // Whether X = x Z^2 for zz = Z^2.
    static bool sameX(const mp_int &x, const Elem &zz, const Elem &X) {
        Elem t;
        if (!elemFrom(x, t)) return false;
        F::mul(t, t, zz);
        F::sub(t, t, X);
        return F::isZero(t);
    }

    // v below 2 n to v mod n, by one masked subtraction.
    void reduceOnce(u64 *v) const {
        u64 t[M];
        const u64 borrow = subLimbs<M>(t, v, fn.m);
        selectLimbs<M>(v, t, borrow ^ 1);
    }

    // Row i holds e 2^(5 i) G, affine, for e = 1 to 16.
    bool buildTable() {
        Jac base = g;
        Jac row[kRow];
        for (int i = 0; i < kWindows; ++i) {
            row[0] = base;
            pointDouble<F>(row[1], base);
            for (int e = 2; e < kRow; ++e)
                addVartime<F>(row[e], row[e - 1], base.X, base.Y, &base.Z);
            toAffineBatch<F>(row, kRow, table + kRow * i);
            pointDouble<F>(base, row[kRow - 1]); // 32 base
        }
        return true;
    }

    // Entry j holds (2 j + 1) G, affine.
    bool buildOddG() {
        Jac odd[kOddGCount], twoG;
        odd[0] = g;
        pointDouble<F>(twoG, g);
        for (int j = 1; j < kOddGCount; ++j)
            addVartime<F>(odd[j], odd[j - 1], twoG.X, twoG.Y, &twoG.Z);
        toAffineBatch<F>(odd, kOddGCount, oddG);
        return true;
    }

    const EccCurveParams *params = nullptr;
    Jac g;
    Aff *table = nullptr;
    Aff oddG[kOddGCount];
    ModInv<M> nInv;
};

using P384Curve = FixedCurve<P384Field, 384>;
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
    typename C::Jac acc;
    if (!c || !c->scalarFrom(s, k)) return false;
    c->mulBase(k, acc);
    return c->toAffine(acc, R);
}

template <class C> bool mulOn(const C *c, const mp_int &s, const _svEccPoint &P, _svEccPoint &R) {
    typename C::Scalar k;
    typename C::Jac jp, acc;
    if (!c || !c->scalarFrom(s, k) || !c->pointFrom(P, jp)) return false;
    c->mul(k, jp, acc);
    return c->toAffine(acc, R);
}

template <class C> bool mulAddOn(const C *c, const mp_int &u1, const _svEccPoint &Q, const mp_int &u2, _svEccPoint &R) {
    typename C::Scalar a, b;
    typename C::Jac jq, sum;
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

bool eccFixedOnCurve(int curveId, const mp_int &x, const mp_int &y) {
    const EccCurveParams *cp = eccCurveParams(curveId);
    switch (cp ? curveId : kEccNone) {
    case kEccP256:
        return onCurveOf<P256Field, 256>(*cp, x, y);
    case kEccP384:
        return onCurveOf<P384Field, 384>(*cp, x, y);
    case kEccP521:
        return onCurveOf<P521Field, 521>(*cp, x, y);
    default:
        return false;
    }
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
