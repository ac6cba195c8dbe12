// The forms _svEccKey is written in: SEC 1 ECPrivateKey (RFC 5915), PKCS#8 (RFC 5208),
// SubjectPublicKeyInfo (RFC 5480, or SEC 1 explicit ECParameters), PEM (RFC 7468), the ECCKeyValue
// XML element and the SSH ecdsa-sha2 blob and fingerprint (RFC 5656 section 3.1, RFC 4716).
#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/keyoids.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

// The value as an OCTET STRING of exactly len bytes.
Asn1 *fixedOctets(const mp_int &v, uint32_t len) {
    DataBuffer bytes;
    // Set before the first byte is written, since the value can be the private scalar that
    // toEccPkcs1PrivateKeyDer passes in.
    bytes.setSecure(true);
    const uint32_t count = static_cast<uint32_t>(mp_int::byteCount(&v));
    // The range test has to come first: len - count is unsigned and would wrap for a value that is
    // too long. A 31-byte scalar with len 32 gets one zero byte in front, so the length of the
    // output does not depend on the value.
    if (count > len || !bytes.appendByteN(0, len - count) || !mp_int::appendBigEndian(&v, bytes)) return nullptr;
    return Asn1::newOctetString(bytes.getData(), bytes.getSize());
}

// SEC 1 ECParameters of the curve: version 1, the prime field, a and b (the field's size, or the
// single octets of secp256k1), the SEC 2 seed where there is one, G, n and the cofactor 1.
Asn1 *explicitParameters(const _svEccCurve &curve, LogBase &log) {
    const EccCurveParams &cp = *curve.params();
    const uint32_t size = static_cast<uint32_t>(curve.size);
    // For secp256k1 a is 0 and b is 7, which come out as the single octets 00 and 07.
    const uint32_t abLen = curve.curveId() == kEccK256 ? 1 : size;
    RcRef<Asn1> params(Asn1::newSequence()), field(Asn1::newSequence()), coefficients(Asn1::newSequence());
    // Append order is the order of the fields in the encoding. The field sequence gets its OID and
    // prime before release() hands it to params, because the local reference no longer holds it
    // afterwards.
    if (!params || !field || !coefficients || !params->appendSubItem(Asn1::newInteger(1)) ||
        !field->appendSubItem(Asn1::newOid(kPrimeFieldOid)) || !field->appendSubItem(Asn1::newIntegerFromMpInt(cp.p)) ||
        !params->appendSubItem(field.release()) || !coefficients->appendSubItem(fixedOctets(cp.a, abLen)) ||
        !coefficients->appendSubItem(fixedOctets(cp.b, abLen)))
        return nullptr;
    // The seed is the last, optional member of the coefficients, so it must go in before they are
    // released into params below.
    if (curve.seedHex()) {
        DataBuffer seed;
        if (!seed.appendEncoded(curve.seedHex(), kEncHex) ||
            !coefficients->appendSubItem(Asn1::newBitString(seed.getData(), seed.getSize())))
            return nullptr;
    }
    _svEccPoint g;
    DataBuffer gBytes;
    if (!params->appendSubItem(coefficients.release()) || !g.setAffine(cp.gx, cp.gy) ||
        !g.exportEccPoint(curve.size, gBytes, log) ||
        !params->appendSubItem(Asn1::newOctetString(gBytes.getData(), gBytes.getSize())) ||
        !params->appendSubItem(Asn1::newIntegerFromMpInt(cp.n)) || !params->appendSubItem(Asn1::newInteger(1)))
        return nullptr;
    // The caller takes over the finished tree; on the earlier null returns the RcRef holders drop
    // whatever was built so far.
    return params.release();
}

// Curves whose parameters can be written out in full. For others toPublicKeyDer writes the curve's
// OID, even when explicit parameters were asked for.
bool explicitTemplateCurve(int id) {
    return id == kEccP256 || id == kEccP384 || id == kEccP521 || id == kEccK256;
}

} // namespace

// Writes version 1, the scalar and the curve OID under [0]. The optional public key field is left
// out, so a reader has to derive the point from the scalar.
bool _svEccKey::toEccPkcs1PrivateKeyDer(DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toAzwPboj8FrehkhxSfqJek");
    out.secureClear();
    if (mp_int::isZero(&k)) return fail("k is empty", log);
    const EccCurveParams *cp = curve.params();
    if (!cp) return fail("No ECC curve.", log);
    // RFC 5915: the scalar in the byte length of the order.
    RcRef<Asn1> seq(Asn1::newSequence()), named(Asn1::newContextConstructed(0));
    // The order's bit length is rounded up to whole bytes: 521 bits give 528 / 8 = 66, and 256
    // bits give 263 / 8 = 32. A scalar longer than that makes fixedOctets return null.
    if (!seq || !named || !seq->appendSubItem(Asn1::newInteger(1)) ||
        !seq->appendSubItem(fixedOctets(k, static_cast<uint32_t>(cp->nBits + 7) / 8)) ||
        !named->appendSubItem(Asn1::newOid(curve.oid.getString())) || !seq->appendSubItem(named.release()))
        return false;
    return encodeKeyDer(*seq, out, log);
}

// Wraps the complete SEC 1 structure in an OCTET STRING, so the curve OID appears twice: in the
// algorithm identifier and inside the wrapped key. The key attributes follow the key, as the last
// field.
bool _svEccKey::toEccPkcs8PrivateKeyDer(DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toDnhJrqb6TjsmpswJzvBfz");
    out.secureClear();
    if (!isPrivate()) return fail("Not a private key.", log);
    DataBuffer sec1;
    if (!toEccPkcs1PrivateKeyDer(sec1, log)) return false;
    RcRef<Asn1> info(Asn1::newSequence());
    if (!info || !info->appendSubItem(Asn1::newInteger(0)) ||
        !appendAlgorithmId(*info, kEcPublicKeyOid, Asn1::newOid(curve.oid.getString())) ||
        !info->appendSubItem(Asn1::newOctetString(sec1.getData(), sec1.getSize())) ||
        !appendKeyAttributesToAsn(*info, log))
        return false;
    return encodeKeyDer(*info, out, log);
}

bool _svEccKey::toPublicKeyDer_shortFmt(DataBuffer &out, LogBase &log) const {
    return toPublicKeyDer(false, out, log);
}

bool _svEccKey::toPublicKeyDer(bool explicitParams, DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toPublicKeyDer");
    out.secureClear();
    // Checked before the curve's parameters and OID are used below; explicitParameters
    // dereferences params() without a test of its own.
    if (!curve.isLoaded()) return fail("No ECC curve.", log);
    DataBuffer q;
    if (!exportPublicPoint(q, log)) return false;
    Asn1 *params = explicitParams && explicitTemplateCurve(curve.curveId()) ? explicitParameters(curve, log)
                                                                            : Asn1::newOid(curve.oid.getString());
    if (!params) return false;
    RcRef<Asn1> spki(Asn1::newSequence());
    if (!spki || !appendAlgorithmId(*spki, kEcPublicKeyOid, params) ||
        !spki->appendSubItem(Asn1::newBitString(q.getData(), q.getSize())))
        return false;
    return encodeKeyDer(*spki, out, log);
}

// The sec1 flag picks both the encoder and the label. The two must stay paired, since the label
// tells a reader which structure to expect.
bool _svEccKey::toEccPrivateKeyPem(bool sec1, StringBuffer &out, LogBase &log) const {
    DataBuffer der;
    if (!(sec1 ? toEccPkcs1PrivateKeyDer(der, log) : toEccPkcs8PrivateKeyDer(der, log))) return false;
    return writePemArmour(sec1 ? "EC PRIVATE KEY" : "PRIVATE KEY", der, out, log);
}

// The armour is written only once the DER exists, so a failed encoding leaves out as it was.
bool _svEccKey::toEccPublicKeyPem(bool explicitParams, StringBuffer &out, LogBase &log) const {
    DataBuffer der;
    return toPublicKeyDer(explicitParams, der, log) && writePemArmour("PUBLIC KEY", der, out, log);
}

bool _svEccKey::toEccPrivateKeyXml(StringBuffer &out, LogBase &log) const {
    out.secureClear();
    // Marked before any key text is appended, as the element's content is the private key in
    // base64.
    out.setSecure(true);
    DataBuffer der;
    StringBuffer b64;
    b64.setSecure(true);
    const bool ok = toEccPkcs1PrivateKeyDer(der, log) && encodeBase64(der.getData(), der.getSize(), b64) &&
                    out.append("<ECCKeyValue curve=\"") && out.appendSb(curve.name) && out.append("\">") &&
                    out.appendSb(b64) && out.append("</ECCKeyValue>");
    // An append that fails midway may leave part of the key in out, so the partial element is
    // wiped.
    if (!ok) out.secureClear();
    return ok;
}

// The curve name goes in twice, as the suffix of the type string and as a string of its own,
// followed by the public point. A curve without an SSH name gives false and an empty out.
bool _svEccKey::toSshPublicKeyBlob(DataBuffer &out) const {
    out.clear();
    const char *ssh = curve.sshCurveName();
    if (!ssh) return false;
    StringBuffer type("ecdsa-sha2-");
    DataBuffer q;
    LogNull quiet;
    if (!type.append(ssh) || !exportPublicPoint(q, quiet)) return false;
    return sshWriteString(type.getString(), type.getSize(), out) &&
           sshWriteString(ssh, static_cast<uint32_t>(std::strlen(ssh)), out) &&
           sshWriteString(q.getData(), q.getSize(), out);
}

// The text is the key type, the bit length and the MD5 of the public blob as colon-separated hex:
// 16 digest bytes make 32 digits and 15 colons.
bool _svEccKey::sshEcdsaFingerprint(StringBuffer &out) const {
    out.clear();
    DataBuffer blob, digest;
    // Success here also shows that sshCurveName() is not null, which the line below relies on.
    if (!toSshPublicKeyBlob(blob) || !hashBytesToDb(blob.getData(), blob.getSize(), kHashMd5, digest)) return false;
    return out.append2("ecdsa-sha2-", curve.sshCurveName()) && out.appendChar(' ') && out.appendInt(getBitLength()) &&
           out.appendChar(' ') && DataBuffer::appendHexWith(digest.getData(), digest.getSize(), true, ':', out);
}

} // namespace sarvik
