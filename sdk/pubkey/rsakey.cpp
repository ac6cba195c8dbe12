/*
 * Turns the integers of an RSA key into DER, PEM, XML and SSH bytes, and holds the key's reset,
 * copy and sanity code. The DER writers nest: PKCS#8 wraps the finished PKCS#1 bytes next to an
 * algorithm identifier, and PEM armours whichever of the two is asked for. The private forms test
 * the key type first, so a public key is refused before any key text is built. ASN.1 trees are put
 * together as reference-counted nodes and encoded in one step at the end.
 */
#include "sdk/pubkey/rsakey.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

const char kRsaEncryptionOid[] = "1.2.840.113549.1.1.1";

// SEQUENCE { INTEGER n, INTEGER e }.
Asn1 *publicKeyTree(const rsa_key &key) {
    // The RcRef drops a half-built tree on an early return; release() hands a finished one to the
    // caller, which must hold it in an RcRef of its own.
    RcRef<Asn1> seq(Asn1::newSequence());
    if (!seq || !appendPositiveInteger(*seq, key.n) || !appendPositiveInteger(*seq, key.e)) return nullptr;
    return seq.release();
}

// SEQUENCE { INTEGER 0, n, e, d, p, q, dP, dQ, qInv }.
Asn1 *privateKeyTree(const rsa_key &key) {
    RcRef<Asn1> seq(Asn1::newSequence());
    if (!seq || !seq->appendSubItem(Asn1::newInteger(0))) return nullptr;
    // PKCS#1 fixes this order, and loadRsaPkcs1Asn reads the same eight values back from children
    // 1 to 8.
    for (const mp_int *v : {&key.n, &key.e, &key.d, &key.p, &key.q, &key.dP, &key.dQ, &key.qInv})
        if (!appendPositiveInteger(*seq, *v)) return nullptr;
    return seq.release();
}

// One value of the XML form: the INTEGER's content bytes made up to size bytes with leading zeros,
// then one leading 00 dropped from an odd count above 2.
bool appendXmlValue(const char *tag, const mp_int &value, uint32_t size, StringBuffer &out, LogBase &log) {
    RcRef<Asn1> node(Asn1::newIntegerFromMpInt(value));
    StringBuffer b64;
    // The text may be that of d or a prime, so the buffer is marked for wiping.
    b64.setSecure(true);
    if (!node || !(size ? node->integerToBase64Sized(b64, true, size, log) : node->integerToBase64(b64, true, log)))
        return false;
    return out.append3("\r\n\t<", tag, ">") && out.appendSb(b64) && out.append3("</", tag, ">");
}

} // namespace

rsa_key::rsa_key() : storedBits(0), keyType(0) {}

rsa_key::~rsa_key() {}

rsa_key *rsa_key::create() {
    // Gives nullptr when memory runs out, because nothrow new does not throw; callers have to test
    // for it.
    return new (std::nothrow) rsa_key();
}

void rsa_key::clear() {
    storedBits = 0;
    keyType = 0;
    for (mp_int *v : {&e, &n, &d, &p, &q, &dP, &dQ, &qInv})
        mp_int::setZero(v);
    // The cached Montgomery contexts were made for the modulus that has just been zeroed.
    workspaces.clear();
    clearKeyAttributes();
}

// Copies everything but workspaces. The integers are already replaced when the attribute copy
// runs, so a false result does not mean that this key is unchanged.
bool rsa_key::copyFrom(const rsa_key &other) {
    if (&other == this) return true;
    storedBits = other.storedBits;
    keyType = other.keyType;
    mp_int::copyValue(&other.e, &e);
    mp_int::copyValue(&other.n, &n);
    mp_int::copyValue(&other.d, &d);
    mp_int::copyValue(&other.p, &p);
    mp_int::copyValue(&other.q, &q);
    mp_int::copyValue(&other.dP, &dP);
    mp_int::copyValue(&other.dQ, &dQ);
    mp_int::copyValue(&other.qInv, &qInv);
    return copyKeyAttributes(other);
}

int rsa_key::getBitLength() const {
    return storedBits ? storedBits : mp_int::bitCount(&n);
}

bool rsa_key::isSane(LogBase &log) const {
    // Counts the bits of n instead of calling getBitLength(), so a stored size has no say in the
    // range check.
    const int bits = mp_int::bitCount(&n);
    if (bits < kMinBits || bits > kMaxBits) {
        log.logError("RSA modulus size is out of range.");
        log.logDataLong("modulusBits", bits);
        return false;
    }
    // Montgomery arithmetic needs an odd modulus, and e must be odd to have an inverse modulo the
    // even (p-1)(q-1). So 65537 passes, while 1 and 65536 are refused.
    if (!mp_int::isOdd(&n) || !mp_int::isOdd(&e) || mp_int::compareDigit(&e, 3) < 0 || mp_int::compare(&e, &n) >= 0) {
        log.logError("RSA key values are not valid.");
        return false;
    }
    return true;
}

bool rsa_key::toRsaPkcs1PublicKeyDer(DataBuffer &out, LogBase &log) const {
    RcRef<Asn1> tree(publicKeyTree(*this));
    return tree && encodeKeyDer(*tree, out, log);
}

bool rsa_key::toRsaPkcs1PrivateKeyDer(DataBuffer &out, LogBase &log) const {
    if (!isPrivate()) return fail("Not a private key.", log);
    RcRef<Asn1> tree(privateKeyTree(*this));
    return tree && encodeKeyDer(*tree, out, log);
}

bool rsa_key::toRsaPkcs8PublicKeyDer(DataBuffer &out, LogBase &log) const {
    DataBuffer inner;
    if (!toRsaPkcs1PublicKeyDer(inner, log)) return false;
    RcRef<Asn1> spki(Asn1::newSequence());
    if (!spki || !appendAlgorithmId(*spki, kRsaEncryptionOid, Asn1::newNull()) ||
        !spki->appendSubItem(Asn1::newBitString(inner.getData(), inner.getSize())))
        return false;
    return encodeKeyDer(*spki, out, log);
}

bool rsa_key::toRsaPkcs8PrivateKeyDer(DataBuffer &out, LogBase &log) const {
    DataBuffer inner;
    if (!toRsaPkcs1PrivateKeyDer(inner, log)) return false;
    RcRef<Asn1> info(Asn1::newSequence());
    // The attributes go last, after version, algorithm and key, which makes them child 3, where
    // loadRsaPkcs8Asn looks for them.
    if (!info || !info->appendSubItem(Asn1::newInteger(0)) ||
        !appendAlgorithmId(*info, kRsaEncryptionOid, Asn1::newNull()) ||
        !info->appendSubItem(Asn1::newOctetString(inner.getData(), inner.getSize())) ||
        !appendKeyAttributesToAsn(*info, log))
        return false;
    return encodeKeyDer(*info, out, log);
}

bool rsa_key::toRsaPrivateKeyPem(bool pkcs1, StringBuffer &out, LogBase &log) const {
    DataBuffer der;
    // The DER is complete before out is touched, so a refused key adds no armour line to text
    // already there.
    if (!(pkcs1 ? toRsaPkcs1PrivateKeyDer(der, log) : toRsaPkcs8PrivateKeyDer(der, log))) return false;
    return writePemArmour(pkcs1 ? "RSA PRIVATE KEY" : "PRIVATE KEY", der, out, log);
}

bool rsa_key::toRsaPublicKeyPem(bool pkcs1, StringBuffer &out, LogBase &log) const {
    DataBuffer der;
    if (!(pkcs1 ? toRsaPkcs1PublicKeyDer(der, log) : toRsaPkcs8PublicKeyDer(der, log))) return false;
    return writePemArmour(pkcs1 ? "RSA PUBLIC KEY" : "PUBLIC KEY", der, out, log);
}

bool rsa_key::toRsaPrivateKeyXml(StringBuffer &out, LogBase &log) const {
    out.secureClear();
    out.setSecure(true);
    if (!isPrivate()) return fail("Not a private key.", log);
    for (const mp_int *v : {&n, &e, &d, &p, &q, &dP, &dQ, &qInv})
        if (mp_int::isZero(v)) return false;
    // Rounds up to whole bytes: 2048 bits give (2048 + 7) / 8 = 256, so n and d take 256 bytes and
    // each CRT value 128.
    const uint32_t k = static_cast<uint32_t>(getBitLength() + 7) / 8;
    log.logDataUint("modulusByteLen", k);
    const bool ok = out.append("<RSAKeyValue>") && appendXmlValue("Modulus", n, k, out, log) &&
                    appendXmlValue("Exponent", e, 0, out, log) && appendXmlValue("D", d, k, out, log) &&
                    appendXmlValue("P", p, k / 2, out, log) && appendXmlValue("Q", q, k / 2, out, log) &&
                    appendXmlValue("DP", dP, k / 2, out, log) && appendXmlValue("DQ", dQ, k / 2, out, log) &&
                    appendXmlValue("InverseQ", qInv, k / 2, out, log) && out.append("\r\n</RSAKeyValue>");
    // A failure part way through would otherwise leave some of the private values in out.
    if (!ok) out.secureClear();
    return ok;
}

bool rsa_key::toSshPublicKeyBlob(DataBuffer &out) const {
    out.clear();
    // SSH puts e before n, the reverse of the PKCS#1 order.
    const bool ok = sshWriteString("ssh-rsa", 7, out) && sshWriteMpInt(e, out) && sshWriteMpInt(n, out);
    if (!ok) out.clear();
    return ok;
}

} // namespace sarvik
