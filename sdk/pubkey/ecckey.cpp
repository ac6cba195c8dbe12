/*
 * Keeps the state of one elliptic-curve key and does the arithmetic behind new key pairs and ECDH
 * secrets. Secret multiplications go through mulBaseSecret and mulPointSecret, which refuse a
 * scalar outside [1, n - 1] and then pick the secp256k1 code, the fixed-size code or the generic
 * point code by curve. A curve must be loaded before a scalar or point can be checked, since n
 * comes from it. Key generation draws k and leaves the public point to genPubKey; ECDH validates
 * the peer's point before multiplying it.
 */
#include "sdk/pubkey/ecckey.h"

#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/pubkey/eccarith.h"
#include "sdk/pubkey/eccfixed.h"
#include "sdk/pubkey/secp256k1.h"

namespace sarvik {

namespace {

// Tries of the rejection sampling; each succeeds with probability above one half.
const int kKeyDrawTries = 256;

bool generator(const EccCurveParams &cp, _svEccPoint &G) {
    return G.setAffine(cp.gx, cp.gy);
}

bool fromK256(const K256Point &P, _svEccPoint &R) {
    mp_int x, y;
    return k256ToMpInt(P.X, x) && k256ToMpInt(P.Y, y) && R.setAffine(x, y);
}

} // namespace

_svEccKey::_svEccKey() : keyType(0) {}

_svEccKey::~_svEccKey() {}

_svEccKey *_svEccKey::createNewObject() {
    return new (std::nothrow) _svEccKey();
}

void _svEccKey::clearKey() {
    curve.clearCurve();
    point.clearPoint();
    mp_int::setZero(&k);
    keyType = 0;
    clearKeyAttributes();
}

bool _svEccKey::copyKey(const _svEccKey &other) {
    if (&other == this) return true;
    keyType = other.keyType;
    if (copyKeyAttributes(other) && mp_int::copyValue(&other.k, &k) == mp_int::kOk && curve.copyCurve(other.curve) &&
        point.copyPoint(other.point))
        return true;
    // Any of the copies above may have gone through before one failed, so the mixed state is
    // dropped as a whole.
    clearKey();
    return false;
}

bool _svEccKey::exportPublicPoint(DataBuffer &out, LogBase &log) const {
    return point.exportEccPoint(curve.size, out, log);
}

// False without a curve, as there is no n to compare with. The bounds are strict: 0 and n are
// refused, 1 and n - 1 pass.
bool _svEccKey::scalarInRange(const mp_int &s) const {
    const EccCurveParams *cp = curve.params();
    return cp && !s.sign && !mp_int::isZero(&s) && mp_int::compareSecret(&s, &cp->n) < 0;
}

// The curve must be loaded first. A failure leaves the curve in place, so the callers clear the
// key themselves.
bool _svEccKey::loadValidPoint(const uint8_t *bytes, uint32_t n, LogBase &log) {
    return point.loadEccPoint(bytes, n, log) && eccValidatePoint(curve, point, log);
}

bool _svEccKey::loadSshPubKey(const char *curveName, const DataBuffer &bytes, LogBase &log) {
    LogContextExitor ctx(log, "loadSshPubKey");
    clearKey();
    if (!curve.loadCurveByName(curveName, log)) return false;
    if (!loadValidPoint(bytes.getData(), bytes.getSize(), log)) {
        log.logError("Failed to load ECC point.");
        clearKey();
        return false;
    }
    return true;
}

// ---- scalar multiplication by curve ----

bool _svEccKey::mulBaseSecret(const mp_int &s, _svEccPoint &R, LogBase &log) const {
    const EccCurveParams *cp = curve.params();
    if (!cp || !scalarInRange(s)) return false;
    if (curve.curveId() == kEccK256) {
        K256Num ks;
        K256Point P;
        if (!k256FromMpInt(s, ks)) return false;
        k256MulPoint(P, ks, k256G);
        // ks is a second copy of the secret scalar, so it is wiped before the stack frame goes.
        secureWipe(&ks, sizeof(ks));
        return fromK256(P, R);
    }
    if (eccFixedSupports(curve.curveId())) return eccFixedMulBase(curve.curveId(), s, R);
    _svEccPoint G;
    return generator(*cp, G) && pointMultiplySecret(s, cp->n, G, R, curve.hasA ? &cp->a : nullptr, cp->p, log);
}

bool _svEccKey::mulPointSecret(const mp_int &s, const _svEccPoint &P, _svEccPoint &R, LogBase &log) const {
    const EccCurveParams *cp = curve.params();
    if (!cp || !scalarInRange(s)) return false;
    if (curve.curveId() == kEccK256) {
        K256Num ks, x, y;
        K256Point out;
        if (!k256FromMpInt(s, ks) || !k256FromMpInt(P.x, x) || !k256FromMpInt(P.y, y)) return false;
        k256MulPoint(out, ks, k256MakePoint(x, y));
        secureWipe(&ks, sizeof(ks));
        // Infinity has no affine coordinates, so it is refused before the conversion.
        // mulBaseSecret needs no such test: s G with s in [1, n - 1] is never infinity.
        return !k256IsInfinity(out) && fromK256(out, R);
    }
    if (eccFixedSupports(curve.curveId())) return eccFixedMul(curve.curveId(), s, P, R);
    return pointMultiplySecret(s, cp->n, P, R, curve.hasA ? &cp->a : nullptr, cp->p, log);
}

// ---- key pairs and ECDH ----

bool _svEccKey::generateNewKey_ecc(const char *curveName, _svPrng &prng, LogBase &log) {
    LogContextExitor ctx(log, "generateNewKey_ecc");
    clearKey();
    keyType = 1;
    if (!curve.loadCurveByName(curveName, log)) {
        log.logError("Failed to load curve by name.");
        return false;
    }
    const int nBits = curve.params()->nBits;
    // Rounded up to whole bytes: 521 bits give 528 / 8 = 66. The mask below is then 0xFF >> (528 -
    // 521) = 0x01, which keeps one bit of the first byte; for 256 bits it is 0xFF and keeps all.
    const uint32_t nBytes = static_cast<uint32_t>(nBits + 7) / 8;
    for (int i = 0; i < kKeyDrawTries; ++i) {
        DataBuffer bytes;
        bytes.setSecure(true);
        if (!prng.genRandom(nBytes, bytes, log) || bytes.getSize() != nBytes) {
            log.logError("Failed to generate random private key.");
            return false;
        }
        // Only the bit length of n is drawn, so each try is accepted with probability above one half.
        bytes.getData()[0] &= static_cast<uint8_t>(0xFF >> (8 * nBytes - static_cast<uint32_t>(nBits)));
        if (!mp_int::loadBigEndian(&k, bytes.getData(), bytes.getSize())) return false;
        // A value outside the range is thrown away and drawn again; reducing it mod n instead
        // would make some scalars likelier than others.
        if (scalarInRange(k)) return genPubKey(log);
    }
    log.logError("Failed to generate random private key.");
    return false;
}

bool _svEccKey::genPubKey(LogBase &log) {
    LogContextExitor ctx(log, "genPubKey");
    if (!scalarInRange(k)) {
        log.logError("The private key is not in the range of the curve's order.");
        return false;
    }
    _svEccPoint R;
    if (!mulBaseSecret(k, R, log)) {
        log.logError("point multiply failed.");
        return false;
    }
    return point.copyPoint(R);
}

bool _svEccKey::sharedSecret(const _svEccKey &peer, DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "sharedSecret");
    out.secureClear();
    out.setSecure(true);
    if (!isPrivate()) {
        log.logError("Must be a private key.");
        return false;
    }
    // The isLoaded test comes first because two keys without a curve could otherwise pass as
    // having the same one.
    if (!curve.isLoaded() || !curve.name.equalsSb(peer.curve.name)) {
        log.logError("ECC curves are different");
        log.logDataSb("privKeyCurve", curve.name);
        log.logDataSb("pubKeyCurve", peer.curve.name);
        return false;
    }
    // A point off the curve may have a small order, and k times it would then reveal k modulo that
    // order.
    if (!eccValidatePoint(curve, peer.point, log)) return false;
    _svEccPoint R;
    if (!mulPointSecret(k, peer.point, R, log)) {
        log.logError("Point multiply failed.");
        return false;
    }
    // The curve's width by the fixed-size form: the time does not tell the secret's leading zeros.
    const int len = curve.size;
    // The zero bytes make room for the x coordinate, which is written over them at full width: 66
    // bytes on P-521 even when x is shorter.
    return out.appendByteN(0, static_cast<uint32_t>(len)) && mp_int::toFixedBigEndian(&R.x, out.getData(), len);
}

} // namespace sarvik
