// The forms _svEccKey is read from: SubjectPublicKeyInfo (RFC 5480; explicit SEC 1 parameters when
// they are exactly those of a known curve), SEC 1 ECPrivateKey (RFC 5915), PKCS#8 (RFC 5208, 5958),
// bare X9.63 points and scalars, JWK (RFC 7518 section 6.2), the ECCKeyValue element and the
// ECKeyValue of XML Signature 1.1, and the private parts of PuTTY and OpenSSH key files (RFC 5656).
#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/doc/xmltree.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/keyoids.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

// The decoded content of the first child with the tag ("*:" matches any namespace prefix).
bool childContent(ClsXml &xml, const char *tag, StringBuffer &out) {
    // Both locks are held until the return because the tree is walked through plain pointers. The
    // object's lock is taken first, since the document to lock is only found through its current
    // node.
    CritSecExitor objectLock(&xml);
    TreeNode *node = xml.currentNode();
    if (!node || !node->isValid()) return false;
    CritSecExitor docLock(node->getDocument());
    TreeNode *child = node->findChildWithTag(tag, nullptr);
    // The content is appended, so the caller passes an empty buffer. A missing child gives false.
    return child && child->appendDecodedContent(out);
}

} // namespace

bool _svEccKey::loadEccDer(const DataBuffer &der, LogBase &log) {
    LogContextExitor ctx(log, "loadEccDer");
    clearKey();
    RcRef<Asn1> tree(decodeWholeDer(der.getData(), der.getSize(), log));
    if (!tree) return fail("Failed to decode ECC key ASN.1", log);
    // The refused DER is not logged: it may hold a private key.
    return loadAnyEccAsn(tree.get(), log);
}

// The form is told by the first two children. A SEQUENCE first is an AlgorithmIdentifier, hence
// SubjectPublicKeyInfo. Otherwise a SEQUENCE in second place means PKCS#8, whose version comes
// first, and anything else there is tried as SEC 1, where the scalar's OCTET STRING follows the
// version.
bool _svEccKey::loadAnyEccAsn(Asn1 *node, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyEccAsn");
    clearKey();
    Asn1 *first = node ? node->getSubItem(0) : nullptr;
    if (!first) return fail("Invalid ASN.1 for ECC key.", log);
    StringBuffer algOid, curveOid;
    if (first->isSequence()) {
        if (!parseAldId(first, algOid, curveOid, log)) {
            log.logError("Failed to parse AlgorithmIdentifier");
            return fail("Invalid ASN.1 for ECC key.", log);
        }
        if (!algOid.equals(kEcPublicKeyOid)) return fail("Not an ECC key.", log);
        Asn1 *bits = node->getSubItem(1);
        if (!bits) return fail("Invalid ASN.1 for ECC key.", log);
        if (!bits->isBitString()) return fail("Expected an ASN.1 bitstring.", log);
        return loadEccPublicAsn(bits, curveOid.getString(), log);
    }
    // A bare BIT STRING could hold a point, but nothing beside it tells the curve, so it cannot be
    // checked.
    if (first->isBitString()) return fail("The ECC curve OID is unknown.", log);
    Asn1 *second = node->getSubItem(1);
    if (!second) return fail("Invalid ASN.1 for ECC key.", log);
    // The empty OID means that no wrapper names a curve; the SEC 1 key then has to name its own or
    // is refused.
    if (!second->isSequence()) return loadEccPrivateDer(node, "", log);

    // PKCS#8 PrivateKeyInfo
    if (!parseAldId(second, algOid, curveOid, log)) return fail("Invalid ASN.1 for ECC key.", log);
    if (!algOid.equals(kEcPublicKeyOid)) return fail("Not an ECC key.", log);
    Asn1 *octets = node->getSubItem(2);
    DataBuffer inner;
    // The octets are a complete SEC 1 key in DER, scalar included, so the buffer is marked for
    // wiping before it is filled.
    inner.setSecure(true);
    if (!octets || !octets->isOctetString() || !octets->getContentDb(inner))
        return fail("Invalid ASN.1 for ECC key.", log);
    RcRef<Asn1> sec1(decodeWholeDer(inner.getData(), inner.getSize(), log));
    if (!sec1) return fail("Failed to decode ECC key ASN.1", log);
    // This must run before the attributes are read: it starts with clearKey, which would erase
    // attributes that were already set.
    if (!loadEccPrivateDer(sec1.get(), curveOid.getString(), log)) return false;
    // The attributes are optional and recognised by context tag 0. Another element in this place
    // is passed over, but attributes that are present and cannot be read make the whole load fail.
    Asn1 *attributes = node->getSubItem(3);
    if (attributes && attributes->getTagClass() == kAsnContext && attributes->getTag() == 0) {
        DataBuffer der;
        if (!attributes->encodeDer(der, false, log) || !setKeyAttributesFromDer(der.getData(), der.getSize(), log)) {
            clearKey();
            return false;
        }
    }
    return true;
}

// Works only on its arguments and leaves the key's own curve alone. Parameters are required: a
// missing second child, or one that is neither an OID nor a SEQUENCE, gives false.
bool _svEccKey::parseAldId(Asn1 *algorithmId, StringBuffer &algOid, StringBuffer &curveOid, LogBase &log) {
    LogContextExitor ctx(log, "parseAldId");
    algOid.clear();
    curveOid.clear();
    Asn1 *oid = algorithmId ? algorithmId->getSubItem(0) : nullptr;
    Asn1 *params = algorithmId ? algorithmId->getSubItem(1) : nullptr;
    if (!oid || !params || !oid->isOid() || !oid->getOidText(algOid)) return false;
    if (!params->isSequence()) return params->isOid() && params->getOidText(curveOid);
    // Explicit ECParameters name a curve only when every value is that curve's.
    _svEccCurve found;
    // The explicit values are turned into the OID of the curve they match, so callers go on as if
    // the curve had been named and load it by OID.
    return found.loadCurveByExplicitParams(*params, log) && curveOid.setSb(found.oid);
}

// The curve is loaded before the point because the point is checked against it. If the point
// fails, the curve is cleared too, so the key is not left with a curve and no point. keyType stays
// 0 from clearKey.
bool _svEccKey::loadEccPublicAsn(Asn1 *bitString, const char *curveOid, LogBase &log) {
    LogContextExitor ctx(log, "loadEccPublicAsn");
    clearKey();
    if (!bitString) return fail("No bitstring for ECC public key.", log);
    if (log.isVerbose()) log.logDataStr("curveOid", curveOid);
    if (!curve.loadCurveByOid(curveOid, log)) return false;
    DataBuffer content;
    if (!bitString->isBitString() || !bitString->getContentDb(content) ||
        !loadValidPoint(content.getData(), content.getSize(), log)) {
        clearKey();
        return fail("Failed to load ECC point.", log);
    }
    return true;
}

// Reads the scalar, then the optional curve and public point, then settles which curve applies,
// and only then checks k against n and obtains Q. Each failure turns ok false, which skips the
// later steps and ends in one exit that clears the key.
bool _svEccKey::loadEccPrivateDer(Asn1 *seq, const char *curveOid, LogBase &log) {
    LogContextExitor ctx(log, "loadEccPrivateDer");
    clearKey();
    bool ok = false;
    {
        Asn1 *octets = seq ? seq->getSubItem(1) : nullptr;
        int32_t version = 0;
        DataBuffer kBytes;
        kBytes.setSecure(true);
        // Version 1 belongs to SEC 1 keys; a PKCS#8 structure, which carries another version, is
        // not accepted here.
        if (!seq || !seq->getChildInteger(0, version) || version != 1 || !octets) {
            // falls through to the common failure
        } else if (!octets->isOctetString()) {
            log.logError("Did not get octets for K");
        } else if (!octets->getContentDb(kBytes) || kBytes.isEmpty()) {
            log.logError("Failed to get K bytes");
        } else if (!mp_int::loadBigEndian(&k, kBytes.getData(), kBytes.getSize())) {
            log.logError("Failed to parse K");
        } else {
            ok = true;
        }
    }
    // [0] parameters and [1] public key, each known by its first child.
    bool haveCurve = false;
    DataBuffer pointBytes;
    // Starts behind the version and the scalar. The elements may come in either order, since each
    // is told by what it wraps: an OID or a SEQUENCE is the curve, a BIT STRING is the point. The
    // first curve and the first point count, and later ones are ignored. An element that wraps
    // nothing fails the load.
    for (int i = 2; ok && i < seq->numSubItems(); ++i) {
        Asn1 *child = seq->getSubItem(i)->getSubItem(0);
        if (!child) {
            ok = false;
        } else if (!haveCurve && child->isOid()) {
            StringBuffer oid;
            if (log.isVerbose() && child->getOidText(oid)) log.logDataSb("curveOid", oid);
            ok = child->getOidText(oid) && curve.loadCurveByOid(oid.getString(), log);
            if (!ok) log.logError("Failed to load curve by OID.");
            haveCurve = ok;
        } else if (!haveCurve && child->isSequence()) {
            ok = haveCurve = curve.loadCurveByExplicitParams(*child, log);
        } else if (pointBytes.isEmpty() && child->isBitString()) {
            ok = child->getContentDb(pointBytes) && !pointBytes.isEmpty();
        }
    }
    // A curve named inside the key is used as it stands; the wrapper's OID fills in only when
    // there is none. With neither, n is unknown and the load fails.
    if (ok && !haveCurve) {
        if (curveOid && *curveOid) {
            if (log.isVerbose()) log.logDataStr("passedInCurveOid", curveOid);
            ok = curve.loadCurveByOid(curveOid, log);
            if (!ok) log.logDataStr("oidNotFound", curveOid);
        } else {
            ok = false;
        }
        if (!ok) log.logError("curve OID not found.");
    } else if (ok && curveOid && *curveOid && !curve.oid.equals(curveOid)) {
        // With P-256 in the wrapper and P-384 in the key, for example, neither is preferred: the
        // scalar would mean a different key on each curve.
        ok = fail("The curve of the key and of its PKCS#8 wrapper differ.", log);
    }
    // This has to wait until the curve is settled, because n comes from it. A scalar of 0 or one
    // of n and above ends here.
    if (ok && !scalarInRange(k)) ok = fail("The private key is not in the range of the curve's order.", log);
    if (ok && pointBytes.isEmpty()) {
        if (log.isVerbose()) {
            log.logInfo("No public key bits found (this is not an error)");
            log.logInfo("computing the public key...");
        }
        ok = genPubKey(log);
    } else if (ok) {
        // The file's Q is kept as read, once it is known to lie on the curve.
        ok = loadValidPoint(pointBytes.getData(), pointBytes.getSize(), log);
        if (!ok) log.logError("Failed to load ECC point.");
    }
    if (!ok) {
        clearKey();
        return fail("Invalid ASN.1 for ECC private key.", log);
    }
    if (log.isVerbose()) log.logInfo("ECC parsing success.");
    // Set last, so the key counts as private only after the scalar and the point have both been
    // accepted.
    keyType = 1;
    return true;
}

// The length alone selects the curve: one byte of 04 and two coordinates, so 1 + 2 * 32 = 65, 1 +
// 2 * 48 = 97 and 1 + 2 * 66 = 133. Compressed points, which begin with 02 or 03, are refused
// before the length is looked at.
bool _svEccKey::_loadEccPublicRaw(const DataBuffer &bytes, LogBase &log) {
    LogContextExitor ctx(log, "_loadEccPublicRaw");
    clearKey();
    if (bytes.isEmpty()) return false;
    if (bytes.firstByte() != 0x04) return fail("Not a raw ECC public key.", log);
    log.logDataUint("szRawPublicKey", bytes.getSize());
    const char *oid = bytes.getSize() == 65    ? "1.2.840.10045.3.1.7"
                      : bytes.getSize() == 97  ? "1.3.132.0.34"
                      : bytes.getSize() == 133 ? "1.3.132.0.35"
                                               : nullptr;
    if (!oid) return fail("Invalid ECC public key size.", log);
    if (!curve.loadCurveByOid(oid, log) || !loadValidPoint(bytes.getData(), bytes.getSize(), log)) {
        clearKey();
        return fail("Failed to load ECC point.", log);
    }
    return true;
}

bool _svEccKey::loadEccPrivateRaw(const DataBuffer &scalar, bool secp256k1, LogBase &log) {
    LogContextExitor ctx(log, "loadEccPrivateRaw");
    clearKey();
    const uint32_t n = scalar.getSize();
    // A 32-byte scalar fits both secp256k1 and P-256, so the flag decides between them; at 48 and
    // 66 bytes it has no effect. The scalar must come at full width, leading zeros included, or
    // its size matches no curve.
    const char *oid = n == 32   ? (secp256k1 ? "1.3.132.0.10" : "1.2.840.10045.3.1.7")
                      : n == 48 ? "1.3.132.0.34"
                      : n == 66 ? "1.3.132.0.35"
                                : nullptr;
    if (!oid) return fail("Invalid ECC key size.", log);
    if (!mp_int::loadBigEndian(&k, scalar.getData(), n)) return fail("Failed to parse K", log);
    keyType = 1;
    // genPubKey also does the range check here: a scalar of 0, or of n and above, fails in it and
    // the key is cleared.
    if (!curve.loadCurveByOid(oid, log) || !genPubKey(log)) {
        clearKey();
        return fail("Failed to generate EC public key from private.", log);
    }
    return true;
}

bool _svEccKey::loadAnyJwk_ecc(ClsJsonObject &json, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyJwk_ecc");
    clearKey();
    LogNull quiet;
    // The presence of "d" makes the key private. The quiet log is used because its absence is
    // normal in a public key. The range of k is checked further down, once "crv" has given the
    // curve.
    if (json.pathExists("d", quiet)) {
        keyType = 1;
        if (!loadMpIntFromJwk(json, "d", k, log)) return fail("Failed to load the JWK private key.", log);
    }
    StringBuffer crv;
    if (!json.stringAtPath("crv", crv, quiet)) return fail("JWK crv member in ECC key is missing", log);
    if (!curve.loadCurveByName(crv.getString(), log)) {
        log.logError("Invalid ECC curve name");
        log.logDataSb("crv", crv);
        clearKey();
        return false;
    }
    // RFC 7518: each coordinate in exactly the field's byte length.
    DataBuffer x, y;
    const uint32_t size = static_cast<uint32_t>(curve.size);
    // Coordinates are not padded: on P-521 both must decode to 66 bytes, and one whose leading
    // zero byte was dropped is refused.
    bool ok =
        loadBytesFromJwk(json, "x", x) && loadBytesFromJwk(json, "y", y) && x.getSize() == size && y.getSize() == size;
    DataBuffer q;
    // The two coordinates are joined into the uncompressed form 04 || x || y, so that a JWK point
    // passes through the same parser and curve check as the other formats.
    ok = ok && q.appendByte(0x04) && q.appendDb(x) && q.appendDb(y) && loadValidPoint(q.getData(), q.getSize(), log);
    if (!ok) log.logError("Failed to load ECC point.");
    if (ok && isPrivate() && !scalarInRange(k))
        ok = fail("The private key is not in the range of the curve's order.", log);
    if (!ok) clearKey();
    return ok;
}

bool _svEccKey::loadAnyXml(ClsXml &xml, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyXml");
    clearKey();
    // A PublicKey child marks the XML Signature form. Without one, the element's own text is taken
    // as Base64 of a DER key, which may be private; the text and the decoded bytes are therefore
    // both marked for wiping.
    if (!xml.hasChildWithTag("*:PublicKey")) {
        StringBuffer text;
        text.setSecure(true);
        DataBuffer der;
        der.setSecure(true);
        if (!xml.getContentSb(text) || !decodeBase64(text.getString(), text.getSize(), der) || der.isEmpty())
            return fail("The ECC key XML holds no Base64 key.", log);
        return loadEccDer(der, log);
    }
    // XML Signature 1.1 ECKeyValue: <NamedCurve URI="urn:oid:..."/> and <PublicKey>.
    StringBuffer uri, b64;
    DataBuffer q;
    if (!xml.getChildAttrValue("*:NamedCurve", "URI", uri)) return fail("The ECKeyValue has no NamedCurve.", log);
    // Leaves the bare OID: "urn:oid:1.2.840.10045.3.1.7" becomes "1.2.840.10045.3.1.7". A URI
    // without the prefix goes on unchanged and has to be known to the curve table as it is.
    uri.replaceFirstOccurrence("urn:oid:", "", false);
    if (!childContent(xml, "*:PublicKey", b64) || !decodeBase64(b64.getString(), b64.getSize(), q))
        return fail("Failed to load ECC point.", log);
    return loadSshPubKey(uri.getString(), q, log);
}

bool _svEccKey::loadPrivateFromPuttySsh(const char *curveName, const DataBuffer &pointBytes,
                                        const DataBuffer &privateBlob, bool opensshEntry, LogBase &log) {
    LogContextExitor ctx(log, "loadPrivateFromPuttySsh");
    clearKey();
    if (!curve.loadCurveByName(curveName, log)) return false;
    bool ok = true;
    // With an empty blob keyType stays 0 and k stays zero, so only the point is loaded and the
    // result is a public key.
    if (!privateBlob.isEmpty()) {
        keyType = 1;
        SshReader in(privateBlob);
        ByteReader keyTypeName, altName, embedded;
        if (!opensshEntry) {
            // One unsigned, non-zero mpint; PuTTY may pad the blob after it.
            ok = in.getMpint(k, SshMpintSign::RefuseNegative) && !mp_int::isZero(&k);
            if (!ok) log.logError("Failed to parse private key mp_int");
        } else {
            // Each read moves the reader on, so the order must follow the entry's layout: key
            // type, curve, point, scalar. The chain stops at the first failure and keeps its
            // message. The embedded point is read only to reach the scalar; the key's point comes
            // from pointBytes.
            const char *error = !in.getString(keyTypeName) ? "no long curve name"
                                : !in.getString(altName)   ? "no alt curve name"
                                : !in.getString(embedded)  ? "no embedded ecc point"
                                : !in.getMpint(k)          ? "no private key within ecdsa private key blob"
                                                           : nullptr;
            // Done before the error is reported, so the names that were read appear in the log
            // even for a broken entry. The scalar is left out.
            if (log.isVerbose()) {
                StringBuffer typeText, curveText;
                (void)typeText.appendN(keyTypeName.data(), keyTypeName.remaining());
                (void)curveText.appendN(altName.data(), altName.remaining());
                log.logDataSb("curveName", typeText);
                log.logDataSb("altCurveName", curveText);
            }
            if (error) ok = fail(error, log);
        }
        if (ok && !scalarInRange(k)) ok = fail("The private key is not in the range of the curve's order.", log);
    }
    // The point is checked for public and private keys alike, and a failure also drops a scalar
    // that was already accepted.
    if (ok && !loadValidPoint(pointBytes.getData(), pointBytes.getSize(), log))
        ok = fail("Failed to load ECC point", log);
    if (!ok) clearKey();
    return ok;
}

} // namespace sarvik
