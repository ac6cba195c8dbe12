// ECDSA (FIPS 186-4 section 6, SEC 1 section 4.1) over _svEccKey, with RFC 6979 nonces, and the
// signature forms: DER (RFC 3279), r || s (IEEE P1363) and SSH mpints (RFC 5656 section 3.1.2).
#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/eccarith.h"
#include "sdk/pubkey/eccfixed.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/p256.h"
#include "sdk/pubkey/p256lanes.h"
#include "sdk/pubkey/rfc6979.h"
#include "sdk/pubkey/secp256k1.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

enum class Attempt { Signed, Retry, Error };

// The minimal big-endian form of a positive value starts below 80.
bool leadingByteBelow80(const mp_int &v) {
    return mp_int::bitCount(&v) % 8 != 0;
}

bool appendPadded(const mp_int &v, uint32_t len, DataBuffer &out) {
    const uint32_t count = static_cast<uint32_t>(mp_int::byteCount(&v));
    return count <= len && out.appendByteN(0, len - count) && mp_int::appendBigEndian(&v, out);
}

bool writeSignature(const mp_int &r, const mp_int &s, bool bAsn, uint32_t size, DataBuffer &out, LogBase &log) {
    if (!bAsn) return appendPadded(r, size, out) && appendPadded(s, size, out);
    if (!encodeDerSignature(r, s, out, log)) return fail("Failed to encode final ASN.1", log);
    if (log.isVerbose()) log.logDataUint("eccAsnSigLen", out.getSize());
    return true;
}

// n - s is the signature of the nonce n - k: -kG has kG's x, so r is the same. When s alone fails
// the leading-byte rule, that nonce is the next attempt, and costs no point multiplication. As k is
// uniform so is n - k, and the accepted signatures keep their distribution (a pair where both s and
// n - s pass, about 1 in 2^32, is taken once rather than twice).
Attempt acceptS(mp_int &s, const mp_int &n) {
    if (leadingByteBelow80(s)) return Attempt::Signed;
    if (!mpOk(mp_int::sub(&n, &s, &s))) return Attempt::Error;
    return leadingByteBelow80(s) ? Attempt::Signed : Attempt::Retry;
}

// r = x(kG) mod n for a nonce.
bool nonceR(const _svEccKey &key, const mp_int &nonce, mp_int &r, LogBase &log) {
    const EccCurveParams &cp = *key.curve.params();
    if (key.curve.curveId() == kEccP256)
        return eccFixedSignRP256(&nonce, 1, &r) || fail("Failed to generate point on curve.", log);
    _svEccPoint R;
    if (!key.mulBaseSecret(nonce, R, log)) {
        log.logDataSb("curveName", key.curve.name);
        log.logError("Failed to generate point on curve.");
        return false;
    }
    return mpOk(mp_int::mod(&R.x, &cp.n, &r));
}

// s = k^-1 (e + d r) mod n for a nonce and its r. With the leading-byte rule, an r whose first
// byte is 80 or more asks for the next nonce before s is computed.
Attempt signWithR(const _svEccKey &key, const mp_int &nonce, const mp_int &r, const mp_int &e, bool leadingRule,
                  mp_int &s, LogBase &log) {
    const EccCurveParams &cp = *key.curve.params();
    if (mp_int::isZero(&r) || (leadingRule && !leadingByteBelow80(r))) return Attempt::Retry;
    if (eccFixedSupports(key.curve.curveId())) {
        if (!eccFixedSignS(key.curve.curveId(), nonce, key.k, r, e, s)) return Attempt::Error;
    } else {
        mp_int kInv, t;
        const char *error = !mpOk(mp_int::invMod(&nonce, &cp.n, &kInv))    ? "ecc calc error 1"
                            : !mpOk(mp_int::mulMod(&key.k, &r, &cp.n, &t)) ? "ecc calc error 2"
                            : !mpOk(mp_int::add(&e, &t, &t))               ? "ecc calc error 3"
                            : !mpOk(mp_int::mod(&t, &cp.n, &t))            ? "ecc calc error 4"
                            : !mpOk(mp_int::mulMod(&t, &kInv, &cp.n, &s))  ? "ecc calc error 5"
                                                                           : nullptr;
        if (error) {
            log.logError(error);
            return Attempt::Error;
        }
    }
    if (mp_int::isZero(&s)) return Attempt::Retry;
    return leadingRule ? acceptS(s, cp.n) : Attempt::Signed;
}

// The generic signer's loop over the RFC 6979 nonces; the hash is cut to the bit length of n.
bool signGeneric(const _svEccKey &key, const uint8_t *hash, uint32_t hashLen, bool leadingRule, mp_int &r, mp_int &s,
                 LogBase &log) {
    if (!key.isPrivate()) return fail("Must be a private key.", log);
    const EccCurveParams *cp = key.curve.params();
    if (!cp) return fail("Failed to get p", log);
    if (!key.scalarInRange(key.k)) return fail("The private key is not in the range of the curve's order.", log);
    mp_int e;
    if (!bits2int(hash, hashLen, cp->nBits, e)) return fail("Failed to get e", log);
    Rfc6979Nonce nonces;
    if (!nonces.init(cp->n, key.k, hash, hashLen, rfc6979HashIdForLength(hashLen), log)) return false;
    mp_int nonce;
    for (int tried = 0; tried < kEccSignRetries; ++tried) {
        if (!nonces.next(nonce, log) || !nonceR(key, nonce, r, log)) return false;
        const Attempt a = signWithR(key, nonce, r, e, leadingRule, s, log);
        if (a == Attempt::Error) return false;
        if (a == Attempt::Signed) return true;
    }
    return fail("No ECDSA signature was found within the nonce retries.", log);
}

// bits2int for a 256-bit order, as 32 bytes: the hash's leftmost 256 bits, or a shorter hash
// (SHA-1, SHA-224) as its own value.
void leftmost256(const uint8_t *hash, uint32_t hashLen, uint8_t (&e)[32]) {
    std::memset(e, 0, sizeof(e));
    if (hashLen >= 32)
        std::memcpy(e, hash, 32);
    else
        std::memcpy(e + (32 - hashLen), hash, hashLen);
}

// P-256's group order, big-endian.
constexpr uint8_t kP256Order[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                    0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// leadingByteBelow80 for a 32-byte value (r or s, which the signature shows).
bool leadingByteBelow80(const uint8_t (&v)[32]) {
    for (uint8_t b : v)
        if (b != 0) return b < 0x80;
    return false;
}

// acceptS for a nonzero s below P-256's order, in place.
bool acceptS(uint8_t (&s)[32]) {
    if (leadingByteBelow80(s)) return true;
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
        const unsigned d = kP256Order[i] - s[i] - borrow;
        s[i] = static_cast<uint8_t>(d);
        borrow = (d >> 8) & 1;
    }
    return leadingByteBelow80(s);
}

// The nonces and the private key of one P-256 signature, wiped when it ends.
struct P256Secrets {
    uint8_t d[32];
    uint8_t k[kP256LaneScalars][32];
    ~P256Secrets() { secureWipe(this, sizeof(*this)); }
};

// signGeneric under the leading-byte rule on P-256, in 32-byte strings from the nonces to the
// signature's bytes, so no big integer is made along the way. Where the CPU has the vector lanes, the
// nonces come two at a time (the rule refuses about half of the r values): their k G share the lanes
// and one inversion. They are tried in their order all the same, so the signature is the one that
// signGeneric gives.
bool signP256(const _svEccKey &key, const uint8_t *hash, uint32_t hashLen, bool bAsn, DataBuffer &out, LogBase &log) {
    if (!key.isPrivate()) return fail("Must be a private key.", log);
    const EccCurveParams *cp = key.curve.params();
    if (!cp) return fail("Failed to get p", log);
    P256Secrets secret;
    if (!key.scalarInRange(key.k) || !mp_int::toFixedBigEndian(&key.k, secret.d, 32))
        return fail("The private key is not in the range of the curve's order.", log);
    uint8_t e[32];
    leftmost256(hash, hashLen, e);
    Rfc6979Nonce nonces;
    if (!nonces.init(cp->n, key.k, hash, hashLen, rfc6979HashIdForLength(hashLen), log)) return false;
    const int batch = p256LanesAvailable() ? kP256LaneScalars : 1;
    uint8_t r[kP256LaneScalars][32], s[32];
    for (int tried = 0; tried < kEccSignRetries; tried += batch) {
        uint32_t nonZero[kP256LaneScalars];
        for (int i = 0; i < batch; ++i)
            if (!nonces.next(secret.k[i], log)) return false;
        if (!p256SignR(secret.k, batch, r, nonZero)) return fail("Failed to generate point on curve.", log);
        for (int i = 0; i < batch; ++i) {
            if (!nonZero[i] || !leadingByteBelow80(r[i])) continue;
            if (!p256SignS(secret.k[i], secret.d, r[i], e, s) || !acceptS(s)) continue;
            if (!bAsn) return out.append(r[i], 32) && out.append(s, 32);
            if (!encodeDerSignature(r[i], s, 32, out, log)) return fail("Failed to encode final ASN.1", log);
            if (log.isVerbose()) log.logDataUint("eccAsnSigLen", out.getSize());
            return true;
        }
    }
    return fail("No ECDSA signature was found within the nonce retries.", log);
}

// One INTEGER of a DER signature in its only encoding: one length byte, no sign bit, no needless
// leading zero.
bool readDerUnsigned(ByteReader &in, mp_int &v) {
    uint8_t tag = 0, len = 0;
    ByteReader value;
    if (!in.getU8(tag) || tag != 0x02 || !in.getU8(len) || len == 0 || len > 0x7f || !in.getBytes(len, value))
        return false;
    const uint8_t *at = value.data();
    if ((at[0] & 0x80) != 0 || (len > 1 && at[0] == 0 && (at[1] & 0x80) == 0)) return false;
    return mp_int::loadBigEndian(&v, at, len);
}

// r and s of a signature that is exactly the DER of SEQUENCE { INTEGER r, INTEGER s } with short
// integers; false for anything else, which the general decoding then judges.
bool readCanonicalDerSignature(const uint8_t *sig, uint32_t sigLen, mp_int &r, mp_int &s) {
    ByteReader in(sig, sigLen), body;
    uint8_t tag = 0, len = 0;
    if (!in.getU8(tag) || tag != 0x30 || !in.getU8(len)) return false;
    if (len == 0x81) {
        if (!in.getU8(len) || len < 0x80) return false;
    } else if (len > 0x7f) {
        return false;
    }
    return in.getBytes(len, body) && in.empty() && readDerUnsigned(body, r) && readDerUnsigned(body, s) && body.empty();
}

bool errorCode(int code, LogBase &log) {
    log.logDataLong("EccVerifyError", code);
    return false;
}

} // namespace

bool _svEccKey::eccSignHash(const uint8_t *hash, uint32_t hashLen, _svPrng &prng, bool bAsn, DataBuffer &out,
                            LogBase &log) const {
    LogContextExitor ctx(log, "eccSignHash");
    out.clear();
    if (log.isVerbose()) {
        log.logDataBool("bAsn", bAsn);
        log.logDataUint("inlen", hashLen);
    }
    if (!hash || hashLen == 0) return fail("null inputs.", log);
    if (curve.curveId() == kEccK256) return eccSignHashK(hash, hashLen, prng, bAsn, out, log);
    if (curve.curveId() == kEccP256) return signP256(*this, hash, hashLen, bAsn, out, log);
    mp_int r, s;
    return signGeneric(*this, hash, hashLen, true, r, s, log) &&
           writeSignature(r, s, bAsn, static_cast<uint32_t>(curve.size), out, log);
}

bool _svEccKey::eccSignHashK(const uint8_t *hash, uint32_t hashLen, _svPrng &, bool bAsn, DataBuffer &out,
                             LogBase &log) const {
    LogContextExitor ctx(log, "eccSignHashK");
    out.clear();
    if (!hash) return false;
    // Longer digests are cut to their first 32 bytes, the bit length of n.
    if (hashLen < 32) return fail("secp256k1 must use SHA256", log);
    if (!isPrivate()) return fail("Must be a private key.", log);
    K256Num d, r, s;
    if (!scalarInRange(k) || !k256FromMpInt(k, d))
        return fail("The private key is not in the range of the curve's order.", log);
    Rfc6979Nonce nonces;
    mp_int mr, ms;
    if (!nonces.init(curve.params()->n, k, hash, hashLen, rfc6979HashIdForLength(hashLen), log)) return false;
    bool signedOk = false;
    for (int i = 0; i < kEccSignRetries && !signedOk; ++i) {
        // The order has 256 bits: each nonce is 32 bytes, leading zeros kept.
        uint8_t nonceBytes[32] = {0};
        if (nonces.rLength() != 32 || !nonces.next(nonceBytes, log)) {
            secureWipe(&d, sizeof(d));
            return false;
        }
        signedOk = k256SignCore(d, hash, nonceBytes, r, s) != 0;
        secureWipe(nonceBytes, sizeof(nonceBytes));
    }
    secureWipe(&d, sizeof(d));
    if (!signedOk) return fail("No ECDSA signature was found within the nonce retries.", log);
    return k256ToMpInt(r, mr) && k256ToMpInt(s, ms) && writeSignature(mr, ms, bAsn, 32, out, log);
}

bool _svEccKey::eccSignHash_forSsh(const uint8_t *hash, uint32_t hashLen, _svPrng &, DataBuffer &out,
                                   LogBase &log) const {
    LogContextExitor ctx(log, "eccSignHash_forSsh");
    if (!hash || hashLen == 0) return fail("null inputs.", log);
    mp_int r, s;
    return signGeneric(*this, hash, hashLen, false, r, s, log) && sshWriteMpInt(r, out) && sshWriteMpInt(s, out);
}

bool _svEccKey::eccVerifyHash(const uint8_t *sig, uint32_t sigLen, bool split, uint32_t rLen, const uint8_t *hash,
                              uint32_t hashLen, bool &verified, LogBase &log) const {
    LogContextExitor ctx(log, "eccVerifyHash");
    verified = false;
    if (curve.curveId() == kEccK256) return eccVerifyHashK(sig, sigLen, split, rLen, hash, hashLen, verified, log);
    if (!sig || sigLen == 0 || !hash || hashLen == 0) return fail("null inputs.", log);
    mp_int r, s;
    if (!unpackDsaSig(sig, sigLen, split, rLen, r, s, log))
        return fail("Failed to unpack ASN.1 DSA/ECDSA signature.", log);
    const EccCurveParams *cp = curve.params();
    if (!cp) return fail("Failed to decode curve order.", log);
    if (mp_int::isZero(&r) || mp_int::isZero(&s) || mp_int::compare(&r, &cp->n) >= 0 ||
        mp_int::compare(&s, &cp->n) >= 0)
        return errorCode(1, log);
    mp_int e;
    if (!bits2int(hash, hashLen, cp->nBits, e)) return errorCode(2, log);
    if (eccFixedSupports(curve.curveId()))
        return eccFixedVerify(curve.curveId(), e, r, s, point, verified) || errorCode(11, log);
    mp_int w, u1, u2, x;
    if (!mpOk(mp_int::invMod(&s, &cp->n, &w))) return errorCode(3, log);
    if (!mpOk(mp_int::mulMod(&e, &w, &cp->n, &u1))) return errorCode(4, log);
    if (!mpOk(mp_int::mulMod(&r, &w, &cp->n, &u2))) return errorCode(5, log);
    _svEccPoint G, R;
    if (!G.setAffine(cp->gx, cp->gy)) return errorCode(6, log);
    if (!pointMultiplyAdd(G, u1, point, u2, R, curve.hasA ? &cp->a : nullptr, cp->p, log)) return errorCode(11, log);
    if (!mpOk(mp_int::mod(&R.x, &cp->n, &x))) return errorCode(12, log);
    verified = mp_int::compare(&x, &r) == 0;
    return true;
}

bool _svEccKey::eccVerifyHashK(const uint8_t *sig, uint32_t sigLen, bool split, uint32_t rLen, const uint8_t *hash,
                               uint32_t hashLen, bool &verified, LogBase &log) const {
    LogContextExitor ctx(log, "eccVerifyHashK");
    verified = false;
    if (!sig || sigLen == 0 || !hash || hashLen == 0) return fail("null inputs.", log);
    mp_int r, s;
    if (!unpackDsaSig(sig, sigLen, split, rLen, r, s, log))
        return fail("Failed to unpack ASN.1 DSA/ECC signature.", log);
    uint8_t e[32];
    leftmost256(hash, hashLen, e);
    K256Num kr, ks, qx, qy;
    // An r or s of more than 32 bytes is out of range: not valid, but checked.
    if (k256FromMpInt(r, kr) && k256FromMpInt(s, ks) && k256FromMpInt(point.x, qx) && k256FromMpInt(point.y, qy))
        verified = k256VerifyCore(k256MakePoint(qx, qy), e, kr, ks);
    log.logDataBool("sigValid", verified);
    return true;
}

// ---- signature forms ----

bool unpackDsaSig(const uint8_t *sig, uint32_t sigLen, bool split, uint32_t rLen, mp_int &r, mp_int &s, LogBase &log) {
    LogContextExitor ctx(log, "unpackDsaSig");
    if (!sig || sigLen == 0) return false;
    // The caller that gives the length of r holds r || s (IEEE P1363) and nothing else.
    if (split && rLen > 0) {
        if (sigLen != 2 * rLen) return fail("Unexpected size for R,S signature.", log);
        return mp_int::loadBigEndian(&r, sig, rLen) && mp_int::loadBigEndian(&s, sig + rLen, rLen);
    }
    // DER in its one form is read directly; the tree decides every other input.
    const bool canonical = readCanonicalDerSignature(sig, sigLen, r, s);
    LogNull quiet;
    uint32_t consumed = 0;
    RcRef<Asn1> seq(!canonical && sig[0] == 0x30 ? DecodeToAsn(sig, sigLen, &consumed, quiet) : nullptr);
    Asn1 *first = seq ? seq->getSubItem(0) : nullptr;
    Asn1 *second = seq ? seq->getSubItem(1) : nullptr;
    const bool isAsn =
        canonical || (seq && seq->isSequence() && seq->isConstructed() && seq->numSubItems() == 2 && first && second &&
                      first->isInteger() && second->isInteger() && first->isPrimitive() && second->isPrimitive());
    if (log.isVerbose()) {
        log.logDataUint("siglen", sigLen);
        log.logDataBool("isAsnSig", isAsn);
        if (sigLen <= 600) log.logDataHexBytes("sig", sig, sigLen);
    }
    if (canonical) return true;
    if (isAsn) {
        if (consumed != sigLen) return fail("The DER signature is followed by other bytes.", log);
        DataBuffer canonical;
        // Only DER itself: another encoding of the same values would let one signature be written
        // in many ways.
        if (!first->getMpInt(r) || !second->getMpInt(s) || !encodeDerSignature(r, s, canonical, log) ||
            !canonical.equalsBytes(sig, sigLen))
            return fail("The signature is not in DER.", log);
        return true;
    }
    if (sigLen != 48 && sigLen != 64 && sigLen != 96 && sigLen != 128 && sigLen != 132) {
        log.logError("Unexpected size for R,S signature.");
        log.logDataHexBytes("sig", sig, sigLen);
        return false;
    }
    const uint32_t half = sigLen / 2;
    return mp_int::loadBigEndian(&r, sig, half) && mp_int::loadBigEndian(&s, sig + half, half);
}

bool eccWrapSigAsn_forTls(const uint8_t *raw, uint32_t rawLen, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "eccWrapSigAsn_forTls");
    mp_int r, s;
    if (!unpackDsaSig(raw, rawLen, true, 0, r, s, log)) return false;
    out.clear();
    if (!encodeDerSignature(r, s, out, log)) return fail("Failed to encode final ASN.1", log);
    if (log.isVerbose()) log.logDataUint("eccAsnSigLen", out.getSize());
    return true;
}

} // namespace sarvik
