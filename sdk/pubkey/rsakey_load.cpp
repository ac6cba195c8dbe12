// The loaders of rsa_key: DER (PKCS#1, PKCS#8, SubjectPublicKeyInfo), XML RSAKeyValue and JWK.
#include "sdk/pubkey/rsakey.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

namespace sarvik {

namespace {

// Always returns false, so a caller can log and leave in one statement; a null detail logs the
// general line alone.
bool invalidPkcs8(const char *detail, LogBase &log) {
    log.logError("Invalid PKCS8 ASN.1 for RSA key");
    if (detail) log.logError(detail);
    return false;
}

bool isRsaKeyOid(const StringBuffer &oid) {
    return oid.equals("1.2.840.113549.1.1.1") || oid.equals("1.2.840.113549.1.1.10") ||
           oid.equals("1.2.840.113549.1.1.11");
}

} // namespace

// Last step of the PKCS#1, XML and JWK loaders, run once the integers are in place. A key that
// fails goes through clear(), so no half-valid values stay behind for a caller that overlooks the
// result.
bool rsa_key::finishLoad(int type, LogBase &log) {
    keyType = type;
    // A loader may have read some private values before it found one missing; zeroing them here
    // keeps a public key free of leftovers.
    if (type == 0)
        for (mp_int *v : {&d, &p, &q, &dP, &dQ, &qInv})
            mp_int::setZero(v);
    bool ok = isSane(log);
    if (ok && type == 1) {
        // isSane() looks at n and e alone, so the presence of the six private values is checked
        // here. One zero among them refuses the whole key.
        for (const mp_int *v : {&d, &p, &q, &dP, &dQ, &qInv})
            ok = ok && !mp_int::isZero(v);
        if (!ok) log.logError("RSA private key values are not valid.");
    }
    if (!ok) clear();
    return ok;
}

bool rsa_key::loadRsaDer(const DataBuffer &der, LogBase &log) {
    uint32_t consumed = 0;
    RcRef<Asn1> node(DecodeToAsn(der.getData(), der.getSize(), &consumed, log));
    if (node && rsa_loadAnyAsn(node.get(), log)) return true;
    // The bytes may be a private key: only their size goes to the log.
    log.logDataUint("derLen", der.getSize());
    return false;
}

bool rsa_key::rsa_loadAnyAsn(Asn1 *node, LogBase &log) {
    if (!node || !node->isSequence() || node->isPrimitive() || node->numSubItems() < 2) {
        log.logError("Invalid ASN.1 for RSA key");
        return false;
    }
    // The first two children tell the forms apart: PKCS#1 starts with two INTEGERs, PKCS#8 has its
    // algorithm SEQUENCE at child 1, and SubjectPublicKeyInfo has it at child 0. The count check
    // above makes both children present.
    const bool pkcs8 = node->getSubItem(0)->isSequence() || node->getSubItem(1)->isSequence();
    return pkcs8 ? loadRsaPkcs8Asn(node, log) : loadRsaPkcs1Asn(node, log);
}

bool rsa_key::loadRsaPkcs1Asn(Asn1 *node, LogBase &log) {
    if (!node || !node->isSequence() || node->numSubItems() < 2) {
        log.logError("Invalid ASN.1 for PKCS1 RSA key");
        return false;
    }
    clear();
    const int count = node->numSubItems();
    // Two children are a public key (n, e). Three to eight fit neither form and are refused below;
    // a private key needs at least nine.
    if (count < 3) {
        if (!childInteger(*node, 0, n) || !childInteger(*node, 1, e)) {
            log.logError("Failed to parse RSA bignums");
            clear();
            return false;
        }
        return finishLoad(0, log);
    }
    // Two-prime keys only (version 0): a multi-prime key would sign wrongly with two of its primes.
    int32_t version = -1;
    // No clear() is needed on this path, since nothing has been stored after the one above.
    if (count < 9 || !node->getChildInteger(0, version) || version != 0) {
        log.logError("Invalid ASN.1 for PKCS1 RSA key");
        return false;
    }
    mp_int *values[8] = {&n, &e, &d, &p, &q, &dP, &dQ, &qInv};
    for (int i = 0; i < 8; ++i) {
        // Child 0 is the version, hence i + 1: n comes from child 1 and qInv from child 8.
        if (!childInteger(*node, i + 1, *values[i])) {
            log.logError("Failed to parse RSA bignums");
            clear();
            return false;
        }
    }
    return finishLoad(1, log);
}

bool rsa_key::loadRsaPkcs8Asn(Asn1 *node, LogBase &log) {
    clear();
    Asn1 *first = node ? node->getSubItem(0) : nullptr;
    if (!first) return invalidPkcs8("part 0 is missing.", log);
    // A leading SEQUENCE is the algorithm of a public key, with the key at child 1. Otherwise
    // child 0 is the version, the algorithm is child 1 and the key child 2.
    const bool isPublic = first->isSequence();
    Asn1 *algorithm = isPublic ? first : node->getSubItem(1);
    Asn1 *keyElement = node->getSubItem(isPublic ? 1 : 2);
    if (!keyElement) return invalidPkcs8(isPublic ? "BITSTRING is missing." : "OCTETSTRING is missing", log);
    Asn1 *oid = algorithm ? algorithm->getSubItem(0) : nullptr;
    if (!oid) return invalidPkcs8("OID is missing.", log);
    if (!oid->isOid() || !(keyElement->isBitString() || keyElement->isOctetString())) {
        log.logError("Unexpected ASN.1 types for OID or BITSTRING/OCTETSTRING.");
        return invalidPkcs8(nullptr, log);
    }
    StringBuffer oidText;
    if (!oid->getOidText(oidText)) {
        log.logError("Failed to get the OID.");
        return false;
    }
    if (!isRsaKeyOid(oidText)) {
        log.logError("The OID is not for RSA.");
        return false;
    }
    DataBuffer inner;
    // For a private key these bytes are the whole PKCS#1 structure, so they are marked for wiping.
    inner.setSecure(true);
    if (isPublic ? !keyElement->getBitStringBytes(inner) : !keyElement->getContentDb(inner))
        return invalidPkcs8(nullptr, log);
    RcRef<Asn1> innerTree(decodeWholeDer(inner.getData(), inner.getSize(), log));
    if (!innerTree || !loadRsaPkcs1Asn(innerTree.get(), log)) return false;
    // The wrapper and its content must agree: a SubjectPublicKeyInfo holding a nine-integer
    // private key is refused, and so is a PKCS#8 private wrapper around just n and e.
    if (isPublic != !isPrivate()) {
        clear();
        return invalidPkcs8(nullptr, log);
    }

    // Attributes are read after the nested PKCS#1 load, because that load calls clear(), which
    // would drop them again. They are optional: a missing child 3, or one with another tag, is
    // passed over.
    Asn1 *attributes = isPublic ? nullptr : node->getSubItem(3);
    if (attributes && attributes->getTagClass() == kAsnContext && attributes->getTag() == 0) {
        DataBuffer der;
        if (!attributes->encodeDer(der, false, log) || !setKeyAttributesFromDer(der.getData(), der.getSize(), log))
            return false;
        if (log.isVerbose()) log.logDataSb("pkcs8_attrs", keyAttributesXml());
    }
    return true;
}

bool rsa_key::loadAnyXml(ClsXml &xml, LogBase &log) {
    clear();
    if (!loadMpIntFromXmlChild(xml, "*:Modulus", n, log) || !loadMpIntFromXmlChild(xml, "*:Exponent", e, log)) {
        clear();
        return false;
    }
    int type = 0;
    // A public RSAKeyValue enters here too; the lookup of P then fails and type stays 0.
    if (xml.tagMatches("*:RSAKeyValue", true) || xml.hasChildWithTag("*:P")) {
        // The chain stops at the first value that cannot be read. A key without InverseQ, for
        // example, ends as type 0, and finishLoad() zeros the P, Q, DP and DQ already stored.
        const bool all = loadMpIntFromXmlChild(xml, "*:P", p, log) && loadMpIntFromXmlChild(xml, "*:Q", q, log) &&
                         loadMpIntFromXmlChild(xml, "*:DP", dP, log) && loadMpIntFromXmlChild(xml, "*:DQ", dQ, log) &&
                         loadMpIntFromXmlChild(xml, "*:InverseQ", qInv, log) &&
                         loadMpIntFromXmlChild(xml, "*:D", d, log);
        type = all ? 1 : 0;
    }
    return finishLoad(type, log);
}

bool rsa_key::loadAnyJwk_rsa(ClsJsonObject &json, LogBase &log) {
    clear();
    if (!loadMpIntFromJwk(json, "n", n, log) || !loadMpIntFromJwk(json, "e", e, log)) {
        clear();
        return false;
    }
    int type = 0;
    // Without "d" the other private members are not looked at, and the key loads as public.
    if (json.pathExists("d", log)) {
        // As with XML, one unreadable member makes the key public instead of failing the load, as
        // long as n and e are sane.
        const bool all = loadMpIntFromJwk(json, "p", p, log) && loadMpIntFromJwk(json, "q", q, log) &&
                         loadMpIntFromJwk(json, "dp", dP, log) && loadMpIntFromJwk(json, "dq", dQ, log) &&
                         loadMpIntFromJwk(json, "qi", qInv, log) && loadMpIntFromJwk(json, "d", d, log);
        type = all ? 1 : 0;
    }
    return finishLoad(type, log);
}

} // namespace sarvik
