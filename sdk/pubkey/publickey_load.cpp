// The key container's loaders: which input goes to which reader, in which order, by which signs.

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnxml.h"
#include "sdk/pubkey/clspem.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pkcs8.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsakey.h"

namespace sarvik {

namespace {

// Logged wherever the ASN.1 shape or the algorithm identifier rules out a key. Since
// loadByAlgorithmOid adds it after a more specific message, one failed load can log both.
const char kInvalidKeyAsn[] = "Invalid ASN.1 for public/private key";

// A null node gives false, so callers can test the result of getSubItem directly, even for an
// element that is absent.
bool isUniversal(Asn1 *node, uint32_t tag) {
    return node && node->getTagClass() == kAsnUniversal && node->getTag() == tag;
}

} // namespace

// Sorts text by the signs it contains, and the order matters because the later tests are looser.
// wantPrivate has an effect on the PEM route alone; the JWK, XML, OpenSSH and DER readers are not
// told which half the caller wants.
bool _svPublicKey::loadAnyString(bool wantPrivate, XString &text, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyString");
    const StringBuffer &utf8 = text.getUtf8Sb();
    // Four dashes cover both the five-dash PEM armor and the "---- BEGIN" form of RFC 4716;
    // loadPem tells them apart.
    if (utf8.containsNoCase("BEGIN") && utf8.contains("----")) return loadPem(wantPrivate, text, log);
    if (utf8.contains("\"kty\"")) return loadAnyJwk(utf8, log);
    if (utf8.containsNoCase("KeyValue") || utf8.containsNoCase("PublicKey")) return loadAnyXml(utf8, log);
    if (utf8.contains("ssh-dss") || utf8.contains("ssh-rsa")) {
        StringBuffer comment;
        return loadOpenSshPublicKey(text, comment, log);
    }
    DataBuffer der;
    der.setSecure(true);
    // No textual sign matched, so the whole text is taken as Base64 of a binary key.
    if (!decodeBase64(utf8.getString(), utf8.getSize(), der)) return false;
    log.logDataUint("szDer", der.getSize());
    const uint32_t n = der.getSize();
    // An uncompressed EC point is the byte 0x04 followed by X and Y: 1 + 2*32 = 65, 1 + 2*48 = 97
    // and 1 + 2*66 = 133 bytes for the 256, 384 and 521 bit curves. But 0x04 is also the DER tag
    // of an OCTET STRING, so the bytes alone do not settle it and DER is tried first.
    if ((n == 65 || n == 97 || n == 133) && der.firstByte() == 0x04) {
        // Failing as DER is the normal case for a raw point, so that attempt logs nothing. If the
        // point reader fails too, the DER load after this block runs again with the real log and
        // reports why.
        LogNull quiet;
        if (loadAnyDer(der, quiet)) return true;
        clearKey();
        if (loadEccPublicRaw(der, log)) return true;
    }
    return loadAnyDer(der, log);
}

bool _svPublicKey::loadPem(bool wantPrivate, XString &text, LogBase &log) {
    LogContextExitor ctx(log, "loadPem");
    StringBuffer comment;
    // "BEGIN OPENSSH" does not contain "BEGIN SSH", so OpenSSH private keys pass this test and go
    // on to the general PEM reader.
    if (text.containsUtf8("BEGIN SSH")) return loadRfc4716PublicKey(text, comment, log);
    if (text.containsUtf8("PuTTY-User-Key-File")) {
        XString noPassword;
        return fromPuttyPrivateKey(text, noPassword, comment, log);
    }
    if (text.containsUtf8("ssh-dss") || text.containsUtf8("ssh-rsa")) return loadOpenSshPublicKey(text, comment, log);
    XString noPassword;
    return loadPem2(wantPrivate, noPassword, text, log);
}

// Loads the PEM into a temporary ClsPem, then copies the first valid key of the wanted kind into
// this container.
bool _svPublicKey::loadPem2(bool wantPrivate, XString &password, XString &text, LogBase &log) {
    LogContextExitor ctx(log, "loadPem2");
    ClsPem *pem = ClsPem::createNewObject();
    if (!pem) return false;
    _clsOwner owner;
    owner.m_obj = pem;
    if (!pem->clsLoadPem(text, password, nullptr, log)) {
        log.logError("Failed to load PEM");
        return false;
    }
    // There is no fallback between the kinds: with wantPrivate set, a PEM without a valid private
    // key fails even if it holds a public one.
    if (wantPrivate) {
        if (pem->getFirstValidPrivateKey(*this, log)) return true;
        log.logError("Failed to find a valid private key.");
        return false;
    }
    if (pem->getFirstValidPublicKey(*this, log)) return true;
    log.logError("Failed to find a valid public key.");
    return false;
}

// Clears the container before decoding, so input that is not ASN.1 also leaves it empty and not
// with the previous key.
bool _svPublicKey::loadAnyDer(const DataBuffer &der, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyDer");
    clearKey();
    RcRef<Asn1> root(DecodeToAsn(der.getData(), der.getSize(), nullptr, log));
    if (!root) return false;
    if (loadAnyAsn(root.get(), log)) return true;
    logDerAsXml(der, log);
    return false;
}

// Tells three layouts apart by the first two elements of the outer SEQUENCE (universal tag 16).
// SEQUENCE first is a public key with its AlgorithmIdentifier in front, INTEGER then SEQUENCE is
// PKCS#8, and INTEGER then anything else is a bare algorithm structure.
bool _svPublicKey::loadAnyAsn(Asn1 *asn, LogBase &log) {
    if (!asn) return false;
    LogContextExitor ctx(log, "loadAnyAsn");
    clearKey();
    const int n = asn->numSubItems();
    Asn1 *a = asn->getSubItem(0);
    Asn1 *b = asn->getSubItem(1);
    bool ok = false;
    // This test must come first: the branches below rely on at least two elements being there.
    if (!isUniversal(asn, 16) || n < 2) {
        log.logError(kInvalidKeyAsn);
    } else if (isUniversal(a, 16)) {
        ok = loadByAlgorithmOid(*asn, *a, log);
    } else if (!isUniversal(a, 2)) {
        log.logError(kInvalidKeyAsn);
    } else if (isUniversal(b, 16)) {
        // In PKCS#8 the INTEGER is the version and the AlgorithmIdentifier follows it, so here the
        // second element names the algorithm.
        ok = loadByAlgorithmOid(*asn, *b, log);
    } else {
        ok = loadBareStructure(*asn, n, log);
    }
    // A failed load leaves no half-read key behind.
    if (!ok) clearKey();
    return ok;
}

// A bare algorithm structure, told by its element count: six INTEGERs a DSA private key, two or more
// than eight an RSA key (PKCS#1), else, when the first INTEGER is 1, a SEC 1 ECPrivateKey.
bool _svPublicKey::loadBareStructure(Asn1 &root, int numChildren, LogBase &log) {
    // The six are version, p, q, g, y and x. In this and the following returns createEmptyKey must
    // run before the member is used, and && keeps the reader from being called when it fails.
    if (numChildren == 6) return createEmptyKey(kKeyDsa) && m_dsa->loadDsaPkcs1Asn(&root, log);
    // A PKCS#1 public key has two elements, n and e; a two-prime private key has nine, from the
    // version to the CRT coefficient.
    if (numChildren == 2 || numChildren > 8) return createEmptyKey(kKeyRsa) && m_rsa->loadRsaPkcs1Asn(&root, log);
    int32_t version = 0;
    if (!root.getChildInteger(0, version) || version != 1) {
        log.logError(kInvalidKeyAsn);
        return false;
    }
    return createEmptyKey(kKeyEcc) && m_ecc->loadAnyEccAsn(&root, log);
}

// algorithmId serves only to choose the key type. The reader gets the whole root, since the key
// itself lies outside the AlgorithmIdentifier.
bool _svPublicKey::loadByAlgorithmOid(Asn1 &root, Asn1 &algorithmId, LogBase &log) {
    Asn1 *oidNode = algorithmId.getSubItem(0);
    if (!isUniversal(oidNode, 6)) {
        log.logError("No PKCS8 \tAlgorithmIdentifier");
        log.logError(kInvalidKeyAsn);
        return false;
    }
    StringBuffer oid;
    if (!oidNode->getOidText(oid)) {
        log.logError("Failed to get OID.");
        log.logError(kInvalidKeyAsn);
        return false;
    }
    bool ok;
    // These are rsaEncryption, sha256WithRSAEncryption and RSASSA-PSS. All three go to the same
    // RSA reader, and the choice among them is not passed on.
    if (oid.equals("1.2.840.113549.1.1.1") || oid.equals("1.2.840.113549.1.1.11") ||
        oid.equals("1.2.840.113549.1.1.10")) {
        ok = createEmptyKey(kKeyRsa) && m_rsa->loadRsaPkcs8Asn(&root, log);
    } else if (oid.equals("1.2.840.10045.2.1")) {
        ok = createEmptyKey(kKeyEcc) && m_ecc->loadAnyEccAsn(&root, log);
    } else if (oid.equals("1.2.840.10040.4.1")) {
        ok = createEmptyKey(kKeyDsa) && m_dsa->loadDsaPkcs8Asn(&root, log);
    } else if (oid.equals("1.3.101.110") || oid.equals("1.3.101.112")) {
        // X25519 (110) and Ed25519 (112) share one key type here.
        ok = createEmptyKey(kKeyEd25519) && m_ed25519->loadEd25519Asn(&root, m_comment, log);
    } else {
        log.logError("Unrecognized PKCS8 OID.");
        log.logDataSb("oid", oid);
        if (oid.equals("1.2.804.2.1.1.1.1.3.1.1")) log.logError("Sarvik does not support Gost34310WithGost34311");
        ok = false;
    }
    if (!ok) log.logError(kInvalidKeyAsn);
    return ok;
}

// Wraps the inner loader so that it can return from any point: whatever fails there, the container
// is cleared here.
bool _svPublicKey::loadAnyDerPw(const DataBuffer &der, XString &password, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyDerPw");
    clearKey();
    const bool ok = loadAnyDerPwInner(der, password, log);
    if (!ok) clearKey();
    return ok;
}

bool _svPublicKey::loadAnyDerPwInner(const DataBuffer &der, XString &password, LogBase &log) {
    const uint32_t n = der.getSize();
    // Exactly 32 bytes are taken as a raw EC private scalar without trying ASN.1. The password
    // does not decrypt anything in this case; it only selects the curve, and "bitcoin" or
    // "secp256k1" in any letter case asks for secp256k1.
    if (n == 32) {
        const bool k1 = password.equalsIgnoreCaseAscii("bitcoin") || password.equalsIgnoreCaseAscii("secp256k1");
        return createEmptyKey(kKeyEcc) && m_ecc->loadEccPrivateRaw(der, k1, log);
    }
    LogNull quiet;
    RcRef<Asn1> root(DecodeToAsn(der.getData(), n, nullptr, quiet));
    // 48 and 66 bytes are the raw scalar sizes for 384 and 521 bit curves (521 bits round up to 66
    // bytes). Unlike 32 bytes, they count as raw only after ASN.1 decoding has failed.
    if (!root) return (n == 48 || n == 66) && createEmptyKey(kKeyEcc) && m_ecc->loadEccPrivateRaw(der, false, log);
    // An encrypted PKCS#8 is decrypted and loaded into this container in one call. Any other
    // structure goes to loadAnyAsn, and the password is then unused.
    if (isPkcs8Encrypted(root.get(), log)) {
        DataBuffer plain;
        int failPoint = 0;
        if (pkcs8_decryptSimple(root.get(), password, false, plain, this, failPoint, log)) return true;
        log.logDataLong("failPoint", failPoint);
        return false;
    }
    if (loadAnyAsn(root.get(), log)) return true;
    logDerAsXml(der, log);
    return false;
}

// The tag of the root element alone picks the key type; the type's own reader then takes its
// values from the same document.
bool _svPublicKey::loadAnyXml(const StringBuffer &xmlText, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyXml");
    clearKey();
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return false;
    _clsOwner owner;
    owner.m_obj = xml;
    if (!xml->loadXml(xmlText, true, log)) {
        log.logError("Failed to load XML");
        return false;
    }
    bool ok;
    if (xml->tagMatches("*:RSAKeyValue", true) || xml->tagMatches("*:RSAPublicKey", true)) {
        ok = createEmptyKey(kKeyRsa) && m_rsa->loadAnyXml(*xml, log);
    } else if (xml->tagMatches("*:DSAKeyValue", true) || xml->tagMatches("*:DSAPublicKey", true)) {
        ok = createEmptyKey(kKeyDsa) && m_dsa->loadAnyXml(*xml, log);
    } else if (xml->tagMatches("*:ECKeyValue", true) || xml->tagMatches("*:ECCKeyValue", true) ||
               xml->tagMatches("*:ECCPublicKey", true)) {
        ok = createEmptyKey(kKeyEcc) && m_ecc->loadAnyXml(*xml, log);
    } else if (xml->tagMatches("*:Ed25519KeyValue", true) || xml->tagMatches("*:Ed25519PublicKey", true)) {
        ok = createEmptyKey(kKeyEd25519) && m_ed25519->ed25519_loadAnyXml(*xml, log);
    } else {
        log.logError("Unrecognized key XML.");
        log.logDataSb("xml", xmlText);
        return false;
    }
    // createEmptyKey has already replaced the content by now, so a reader that fails midway must
    // not leave its partial key.
    if (!ok) clearKey();
    return ok;
}

// Chooses the reader by the "kty" member, which is compared exactly, so "rsa" is refused where
// "RSA" is accepted.
bool _svPublicKey::loadAnyJwk(const StringBuffer &jsonText, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyJwk");
    if (log.isVerbose()) log.logInfo("Loading a JWK...");
    clearKey();
    ClsJsonObject *json = ClsJsonObject::createNewObject();
    if (!json) return false;
    _clsOwner owner;
    owner.m_obj = json;
    DataBuffer text;
    text.setSecure(true);
    if (!text.appendSb(jsonText) || !json->loadJsonDb(text, log)) {
        log.logError("Failed to load JSON.");
        return false;
    }
    StringBuffer kty;
    if (!json->stringAtPath("kty", kty, log)) {
        log.logError("kty member is missing.");
        return false;
    }
    bool ok;
    if (kty.equals("RSA")) {
        ok = createEmptyKey(kKeyRsa) && m_rsa->loadAnyJwk_rsa(*json, log);
    } else if (kty.equals("EC")) {
        ok = createEmptyKey(kKeyEcc) && m_ecc->loadAnyJwk_ecc(*json, log);
    } else if (kty.equals("DSA")) {
        ok = createEmptyKey(kKeyDsa) && m_dsa->loadAnyJwk_dsa(*json, log);
    } else if (kty.equals("OKP")) {
        // Only kty is looked at here; the reader gets the whole JSON object for everything else,
        // the curve included.
        ok = createEmptyKey(kKeyEd25519) && m_ed25519->loadAnyJwk_ed25519(*json, log);
    } else {
        log.logError("Unsupported JWK kty");
        log.logDataSb("kty", kty);
        return false;
    }
    if (!ok) clearKey();
    return ok;
}

// Loads a bare curve point as a public key. The container is cleared on failure, so loadAnyString
// can go on to another format.
bool _svPublicKey::loadEccPublicRaw(const DataBuffer &point, LogBase &log) {
    LogContextExitor ctx(log, "loadEccPublicRaw");
    const bool ok = createEmptyKey(kKeyEcc) && m_ecc->_loadEccPublicRaw(point, log);
    if (!ok) clearKey();
    return ok;
}

} // namespace sarvik
