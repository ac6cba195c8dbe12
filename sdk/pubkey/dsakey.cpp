/*
 * Holds one DSA key and converts it between its stored forms. A loader fills the integers and then
 * goes through finishLoad, which sets the key type and runs isSane; a key that fails there is
 * cleared. loadDsaDer picks one of the two DER loaders by the shape of the ASN.1. The writers
 * build ASN.1 trees, XML or an SSH blob from the same fields, and the PEM writers wrap what the
 * DER writers produce. Code that fills the integers directly should call finishLoad before using
 * the key.
 */
#include "sdk/pubkey/dsakey.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/keyoids.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

// Returns false so that the shape checks of loadDsaPkcs8Asn can log and leave in one statement.
bool invalidPkcs8(LogBase &log) {
    log.logError("Invalid PKCS8 ASN.1 for DSA key");
    return false;
}

// SEQUENCE { p, q, g }.
Asn1 *paramsTree(const dsa_key &key) {
    // The RcRef holds the sequence until it is complete, so a failed append drops it; release then
    // hands the reference to the caller.
    RcRef<Asn1> seq(Asn1::newSequence());
    if (!seq || !appendPositiveInteger(*seq, key.p) || !appendPositiveInteger(*seq, key.q) ||
        !appendPositiveInteger(*seq, key.g))
        return nullptr;
    return seq.release();
}

// The DER INTEGER of a positive value (the key inside PKCS#8 and SubjectPublicKeyInfo).
bool integerDer(const mp_int &value, DataBuffer &out, LogBase &log) {
    if (mp_int::isZero(&value) || value.sign != 0) return false;
    RcRef<Asn1> node(Asn1::newIntegerFromMpInt(value));
    return node && encodeKeyDer(*node, out, log);
}

bool appendXmlValue(const char *tag, const mp_int &value, StringBuffer &out, LogBase &log) {
    RcRef<Asn1> node(Asn1::newIntegerFromMpInt(value));
    StringBuffer b64;
    // Marked for wiping because the private x passes through this buffer too.
    b64.setSecure(true);
    // The text covers the INTEGER's content bytes, so a value with its top bit set keeps its
    // leading zero byte: 200 is 00 C8, written as "AMg=".
    if (!node || !node->contentToBase64(b64, log)) return false;
    return out.append3("<", tag, ">") && out.appendSb(b64) && out.append3("</", tag, ">");
}

// x from a PKCS#8 OCTET STRING: one DER INTEGER, or the raw bytes of earlier versions.
bool privateValueFromOctets(const DataBuffer &octets, mp_int &x, LogBase &log) {
    // A failed decode is expected when the octets are raw bytes, so it must not reach the caller's
    // log.
    LogNull quiet;
    RcRef<Asn1> integer(decodeWholeDer(octets.getData(), octets.getSize(), quiet));
    // Octets 02 01 05 are taken as INTEGER 5; content that is not one INTEGER falls through and is
    // read as a plain big-endian number.
    if (integer && integer->getTagClass() == kAsnUniversal && integer->isInteger() && integer->isPrimitive())
        return integer->getMpInt(x);
    if (octets.isEmpty()) {
        log.logError("ASN.1 is empty.");
        return false;
    }
    return mp_int::loadBigEndian(&x, octets.getData(), octets.getSize());
}

} // namespace

// A new key answers true to isPrivate although nothing is loaded, while clear leaves it public.
dsa_key::dsa_key() : keyType(1), groupOrderSize(20) {}

dsa_key::~dsa_key() {}

// Returns null when memory runs out instead of throwing.
dsa_key *dsa_key::create() {
    return new (std::nothrow) dsa_key();
}

void dsa_key::clear() {
    keyType = 0;
    groupOrderSize = 20;
    for (mp_int *v : {&p, &q, &g, &y, &x})
        mp_int::setZero(v);
    clearKeyAttributes();
}

bool dsa_key::copyFrom(const dsa_key &other) {
    // Copying a key onto itself changes nothing and counts as success.
    if (&other == this) return true;
    keyType = other.keyType;
    groupOrderSize = other.groupOrderSize;
    mp_int::copyValue(&other.p, &p);
    mp_int::copyValue(&other.q, &q);
    mp_int::copyValue(&other.g, &g);
    mp_int::copyValue(&other.y, &y);
    mp_int::copyValue(&other.x, &x);
    // Comes last, so when it fails the type and the integers have already been replaced.
    return copyKeyAttributes(other);
}

bool dsa_key::isSane(LogBase &log) const {
    mp_int pm1, rem;
    // Each later test runs only while ok holds, so the division below is not reached with q = 0. p
    // = 23, q = 11, g = 2, x = 3, y = 8 passes: 22 mod 11 is 0 and the values lie in their ranges.
    bool ok = mp_int::compareDigit(&p, 1) > 0 && mp_int::compareDigit(&q, 1) > 0 && mp_int::compareDigit(&g, 1) > 0 &&
              mp_int::compare(&g, &p) < 0 && mp_int::compareDigit(&y, 1) > 0 && mp_int::compare(&y, &p) < 0;
    ok = ok && mp_int::subDigit(&p, 1, &pm1) == mp_int::kOk && mp_int::mod(&pm1, &q, &rem) == mp_int::kOk &&
         mp_int::isZero(&rem);
    // x is tested only for a private key, so keyType must be set before this method is called.
    if (ok && keyType == 1) ok = !mp_int::isZero(&x) && x.sign == 0 && mp_int::compare(&x, &q) < 0;
    if (!ok) log.logError("DSA key values are not valid.");
    return ok;
}

bool dsa_key::finishLoad(int type, LogBase &log) {
    // Set before isSane, which reads it to decide whether x has to be in range.
    keyType = type;
    if (type == 0) mp_int::setZero(&x);
    if (isSane(log)) return true;
    clear();
    return false;
}

// ---- writers ----

bool dsa_key::toDsaPkcs1PrivateKeyDer(DataBuffer &out, LogBase &log) const {
    if (!isPrivate()) return fail("Not a private key.", log);
    RcRef<Asn1> seq(Asn1::newSequence());
    // The leading 0 is the version. It brings the count to six INTEGERs, the shape by which
    // loadDsaDer recognises this form.
    if (!seq || !seq->appendSubItem(Asn1::newInteger(0))) return false;
    // This order must match the values array in loadDsaPkcs1Asn, which reads by position.
    for (const mp_int *v : {&p, &q, &g, &y, &x})
        if (!appendPositiveInteger(*seq, *v)) return false;
    return encodeKeyDer(*seq, out, log);
}

bool dsa_key::toDsaPkcs8PrivateKeyDer(DataBuffer &out, LogBase &log) const {
    if (!isPrivate()) return fail("Not a private key.", log);
    // x is encoded as an INTEGER of its own first, and those bytes become the OCTET STRING's
    // content. y is not stored; loadDsaPkcs8Asn computes it again.
    DataBuffer xDer;
    if (!integerDer(x, xDer, log)) return false;
    RcRef<Asn1> info(Asn1::newSequence());
    if (!info || !info->appendSubItem(Asn1::newInteger(0)) || !appendAlgorithmId(*info, kDsaOid, paramsTree(*this)) ||
        !info->appendSubItem(Asn1::newOctetString(xDer.getData(), xDer.getSize())))
        return false;
    return encodeKeyDer(*info, out, log);
}

bool dsa_key::toDsaPkcs8PublicKeyDer(DataBuffer &out, LogBase &log) const {
    // Uses only y and the parameters, so it also gives the public half of a private key.
    DataBuffer yDer;
    if (!integerDer(y, yDer, log)) return false;
    RcRef<Asn1> spki(Asn1::newSequence());
    if (!spki || !appendAlgorithmId(*spki, kDsaOid, paramsTree(*this)) ||
        !spki->appendSubItem(Asn1::newBitString(yDer.getData(), yDer.getSize())))
        return false;
    return encodeKeyDer(*spki, out, log);
}

bool dsa_key::toDsaPrivateKeyPem(bool pkcs1, StringBuffer &out, LogBase &log) const {
    DataBuffer der;
    // The same flag picks both the encoding and the label below, so the two always agree.
    if (!(pkcs1 ? toDsaPkcs1PrivateKeyDer(der, log) : toDsaPkcs8PrivateKeyDer(der, log))) return false;
    return writePemArmour(pkcs1 ? "DSA PRIVATE KEY" : "PRIVATE KEY", der, out, log);
}

bool dsa_key::toDsaPublicKeyPem(StringBuffer &out, LogBase &log) const {
    DataBuffer der;
    return toDsaPkcs8PublicKeyDer(der, log) && writePemArmour("PUBLIC KEY", der, out, log);
}

bool dsa_key::toDsaKeyXml(bool privateKey, StringBuffer &out, LogBase &log) const {
    out.secureClear();
    // Set before any text is added, since the XML may carry x.
    out.setSecure(true);
    if (privateKey && !isPrivate()) return fail("Not a private key.", log);
    // appendXmlValue does not test for zero itself, so an incomplete key is refused here, while
    // out is still empty.
    for (const mp_int *v : {&p, &q, &g, &y})
        if (mp_int::isZero(v)) return false;
    if (privateKey && mp_int::isZero(&x)) return false;
    const char *root = privateKey ? "DSAKeyValue" : "DSAPublicKey";
    bool ok = out.append3("<", root, ">") && appendXmlValue("P", p, out, log) && appendXmlValue("Q", q, out, log) &&
              appendXmlValue("G", g, out, log) && appendXmlValue("Y", y, out, log) &&
              (!privateKey || appendXmlValue("X", x, out, log)) && out.append3("</", root, ">");
    return ok;
}

bool dsa_key::toSshPublicKeyBlob(DataBuffer &out) const {
    out.clear();
    const bool ok = sshWriteString("ssh-dss", 7, out) && sshWriteMpInt(p, out) && sshWriteMpInt(q, out) &&
                    sshWriteMpInt(g, out) && sshWriteMpInt(y, out);
    // A failed write may leave part of a blob, which must not be taken for a key.
    if (!ok) out.clear();
    return ok;
}

// ---- loaders ----

bool dsa_key::loadDsaDer(const DataBuffer &der, LogBase &log) {
    uint32_t consumed = 0;
    RcRef<Asn1> node(DecodeToAsn(der.getData(), der.getSize(), &consumed, log));
    if (!node || !node->isSequence()) {
        log.logError("Invalid ASN.1 for DSA key");
        return false;
    }
    Asn1 *first = node->getSubItem(0);
    // In PKCS#8 the second child is the algorithm SEQUENCE, and SubjectPublicKeyInfo has only two
    // children, so neither matches this test.
    const bool sixIntegers = node->numSubItems() == 6 && first && first->isInteger() && node->getSubItem(1) &&
                             node->getSubItem(1)->isInteger();
    return sixIntegers ? loadDsaPkcs1Asn(node.get(), log) : loadDsaPkcs8Asn(node.get(), log);
}

bool dsa_key::loadDsaPkcs1Asn(Asn1 *node, LogBase &log) {
    if (!node || !node->isSequence() || node->numSubItems() != 6) {
        log.logError("Invalid ASN.1 for DSA key");
        return false;
    }
    mp_int *values[5] = {&p, &q, &g, &y, &x};
    for (int i = 0; i < 5; ++i) {
        // Child 0 is the version, hence i + 1: p is child 1 and x is child 5. A failure part way
        // clears the key, since old and new integers would be mixed.
        if (!childInteger(*node, i + 1, *values[i])) {
            log.logError("Failed to parse DSA bignums");
            clear();
            return false;
        }
    }
    groupOrderSize = 20;
    return finishLoad(1, log);
}

bool dsa_key::loadDsaPkcs8Asn(Asn1 *node, LogBase &log) {
    clear();
    Asn1 *first = node ? node->getSubItem(0) : nullptr;
    if (!first) return invalidPkcs8(log);
    // SubjectPublicKeyInfo starts with the algorithm SEQUENCE and has its key at child 1;
    // PrivateKeyInfo starts with a version INTEGER, which moves the algorithm to child 1 and the
    // key to child 2.
    const bool isPublic = first->isSequence();
    Asn1 *algorithm = isPublic ? first : node->getSubItem(1);
    Asn1 *keyElement = node->getSubItem(isPublic ? 1 : 2);
    Asn1 *oid = algorithm ? algorithm->getSubItem(0) : nullptr;
    if (!keyElement || !oid) return invalidPkcs8(log);
    StringBuffer oidText;
    if (!oid->isOid() || !oid->getOidText(oidText)) return invalidPkcs8(log);
    // The key was cleared on entry, so another key type leaves it empty rather than holding its
    // previous values.
    if (!oidText.equals(kDsaOid)) {
        log.logError("The OID is not for DSA.");
        return false;
    }
    Asn1 *params = algorithm->getSubItem(1);
    if (!params || params->numSubItems() != 3) return invalidPkcs8(log);
    if (!childInteger(*params, 0, p) || !childInteger(*params, 1, q) || !childInteger(*params, 2, g)) {
        log.logError("Failed to parse DSS param bignums");
        clear();
        return false;
    }
    groupOrderSize = 20;
    if (isPublic) {
        if (!keyElement->isBitString() || !keyElement->getBitStringInteger(y, log)) {
            log.logError("Failed to parse DSA public key from bitstring.");
            clear();
            return false;
        }
        return finishLoad(0, log);
    }
    DataBuffer octets;
    octets.setSecure(true);
    if (!keyElement->isOctetString() || !keyElement->getContentDb(octets) || !privateValueFromOctets(octets, x, log) ||
        mp_int::isZero(&x)) {
        log.logError("Failed to parse DSA private key from octet string.");
        clear();
        return false;
    }
    // y = g^x mod p, computed only once x is known to be below q. With p = 23, q = 11, g = 2 and x
    // = 3, y is 8.
    if (mp_int::compare(&x, &q) >= 0 || mp_int::exptMod(&g, &x, &p, &y) != mp_int::kOk) {
        log.logError("DSA key values are not valid.");
        clear();
        return false;
    }
    return finishLoad(1, log);
}

bool dsa_key::loadAnyXml(ClsXml &xml, LogBase &log) {
    clear();
    // Only adds a log line; the loads that follow decide whether the key is accepted.
    if (!xml.hasChildWithTag("*:P")) log.logError("Unable to find P");
    if (!loadMpIntFromXmlChild(xml, "*:P", p, log) || !loadMpIntFromXmlChild(xml, "*:Q", q, log) ||
        !loadMpIntFromXmlChild(xml, "*:G", g, log) || !loadMpIntFromXmlChild(xml, "*:Y", y, log)) {
        clear();
        return false;
    }
    int type = 0;
    // An X element makes the key private under other root tags too. When X is missing or
    // unreadable the key loads as public, so that attempt is logged nowhere.
    if (xml.tagMatches("*:DSAKeyValue", true) || xml.hasChildWithTag("*:X")) {
        LogNull quiet;
        if (loadMpIntFromXmlChild(xml, "*:X", x, quiet)) type = 1;
    }
    return finishLoad(type, log);
}

bool dsa_key::loadAnyJwk_dsa(ClsJsonObject &json, LogBase &log) {
    clear();
    if (!loadMpIntFromJwk(json, "p", p, log) || !loadMpIntFromJwk(json, "q", q, log) ||
        !loadMpIntFromJwk(json, "g", g, log) || !loadMpIntFromJwk(json, "y", y, log)) {
        clear();
        return false;
    }
    // Must come after clear, which sets the size back to 20.
    if (json.pathExists("qord", log)) groupOrderSize = json.intAtPath("qord", log);
    int type = 0;
    // An x that is present but cannot be read leaves the type at 0, and finishLoad then zeroes x.
    if (json.pathExists("x", log) && loadMpIntFromJwk(json, "x", x, log)) type = 1;
    return finishLoad(type, log);
}

} // namespace sarvik
