// OCSP requests and replies (RFC 6960 sections 4.1 and 4.2) in their JSON forms. A request is
// written as the ASN.1 XML form and encoded from it; a reply is decoded into that form (under the
// ASN.1 code's depth limit) and read by XML paths. Nothing here judges a reply: ocsp_verify.cpp does.
#include "sdk/pki/ocsp/ocsp.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/asnxml.h"

namespace sarvik {

namespace {

// Turns a JSON description into the DER of an OCSP request, turns a received reply into JSON, and
// computes the CertID by which a certificate is asked about. createOcspRequest gathers XML text
// piece by piece and encodes it once complete. parseOcspReply decodes twice, first the envelope
// and then the octets inside it, and hands the inner tree to SingleResponse. Array entries are
// addressed by paths with a literal [i], so the index must be set on the JSON or XML object before
// such a path is used. XML paths start at the cursor, so code that moves it goes back to the root.
const char kAcceptableResponsesOid[] = "1.3.6.1.5.5.7.48.1.4";
// The DER of SEQUENCE { id-pkix-ocsp-basic }: the one response type we accept.
const char kAcceptBasicOnly[] = "MAsGCSsGAQUFBzABAQ==";
// Replies up to this size are logged whole in a verbose log.
constexpr uint32_t kMaxLoggedReply = 8000;
// Caps the CertStatus XML that SingleResponse logs for each entry, since its length is decided by
// the reply.
constexpr uint32_t kMaxLoggedCertStatus = 1024;

// Empty text, blanks and a "0x" prefix all fail. The serial number goes into the XML as the caller
// wrote it, so this check is also what keeps markup out of that element.
bool isHexText(const StringBuffer &s) {
    if (s.isEmpty()) return false;
    for (uint32_t i = 0; i < s.getSize(); ++i) {
        const char c = s.charAt(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Caller text becomes XML content only as the Base64 of its decoded bytes, so that nothing outside the
// alphabet (no markup) reaches the document.
bool canonicalBase64(const StringBuffer &text, StringBuffer &out) {
    // Text that decodes to no bytes is refused as well, so an accepted hash or nonce has at least
    // one octet.
    DataBuffer bytes;
    out.clear();
    return decodeBase64(text.getString(), text.getSize(), bytes) && !bytes.isEmpty() &&
           encodeBase64(bytes.getData(), bytes.getSize(), out);
}

// The content is written without escaping, so callers must pass text that cannot hold markup: here
// an OID, re-encoded Base64 or checked hexadecimal.
bool appendElement(StringBuffer &xml, const char *name, const StringBuffer &content) {
    return xml.appendChar('<') && xml.append(name) && xml.appendChar('>') && xml.appendSb(content) &&
           xml.append2("</", name) && xml.appendChar('>');
}

// One member of request[i].cert: present and not empty, else the error that names it.
bool requestMember(ClsJsonObject &json, const char *member, StringBuffer &out, LogBase &log) {
    // The [i] stays in the path as it is; the index that createOcspRequest sets with put_I selects
    // the entry.
    StringBuffer path("request[i].cert.");
    LogNull quiet;
    if (path.append(member) && json.stringAtPath(path.getString(), out, quiet) && !out.isEmpty()) return true;
    StringBuffer error("No request[i].cert.");
    (void)error.append(member);
    // The lookup itself is silent, so this line is what tells the caller which member is missing
    // or empty.
    log.logError(error.getString());
    return false;
}

// The XML of Request i: SEQUENCE { CertID { SEQUENCE { OID, NULL }, OCTETS, OCTETS, INTEGER } }.
bool appendRequestXml(ClsJsonObject &json, StringBuffer &xml, LogBase &log) {
    LogNull quiet;
    StringBuffer hashName, nameHash, keyHash, serial, oid, text;
    (void)json.stringAtPath("request[i].cert.hashAlg", hashName, quiet);
    // A missing or empty hashAlg means SHA-1. The name only labels the hashes: the caller must
    // have computed both with that digest, as nothing is hashed here.
    if (hashName.isEmpty() && !hashName.append("sha1")) return false;
    if (!hashAlgIdToOidText(hashAlgIdFromName(hashName.getString()), oid)) return false;
    if (!requestMember(json, "issuerNameHash", text, log)) return false;
    if (!canonicalBase64(text, nameHash)) return fail("Invalid Base64 in request[i].cert.issuerNameHash", log);
    if (!requestMember(json, "issuerKeyHash", text, log)) return false;
    if (!canonicalBase64(text, keyHash)) return fail("Invalid Base64 in request[i].cert.issuerKeyHash", log);
    if (!requestMember(json, "serialNumber", serial, log)) return false;
    if (!isHexText(serial)) return fail("Invalid hexadecimal in request[i].cert.serialNumber", log);
    // Two hexadecimal digits make one octet, so an odd count gets a leading zero: "123" becomes
    // "0123", the octets 01 23.
    if (serial.getSize() % 2 && !serial.prepend("0")) return false;
    // The order is fixed by CertID: issuer name hash, issuer key hash, serial number. Both hashes
    // are plain octets elements, so swapping them would still encode but would ask about another
    // issuer.
    return xml.append("<sequence><sequence><sequence>") && appendElement(xml, "oid", oid) &&
           xml.append("<null /></sequence>") && appendElement(xml, "octets", nameHash) &&
           appendElement(xml, "octets", keyHash) && appendElement(xml, "int", serial) &&
           xml.append("</sequence></sequence>");
}

// No critical flag is written, because FALSE is its DEFAULT and DER leaves defaults out. The value
// is wrapped in one OCTET STRING, the extension's own.
bool appendExtensionXml(StringBuffer &xml, const char *oid, const StringBuffer &valueBase64) {
    return xml.append("<sequence><oid>") && xml.append(oid) && xml.append("</oid>") &&
           appendElement(xml, "octets", valueBase64) && xml.append("</sequence>");
}

// The decoded content (Base64 in the XML form) of the element at the path (replaces out).
bool decodedContentAt(ClsXml &xml, const char *path, DataBuffer &out) {
    StringBuffer b64;
    out.clear();
    return xml.getChildContentByPath(path, b64, false) && decodeBase64(b64.getString(), b64.getSize(), out);
}

// The attribute of the element at the path; the cursor goes back to the root.
bool attributeAt(ClsXml &xml, const char *path, const char *attr, StringBuffer &out) {
    out.clear();
    const bool found = xml.moveToChildByTagOrPath(path) && xml.getAttrValue(attr, out);
    // Runs whether or not the element was found, so the caller's next path starts from the root
    // again.
    xml.GetRoot2();
    return found;
}

// The content at the XML path stored at the JSON path (with the data line when name is given): text
// elements trimmed, Base64 ones decoded to their octets as they are (a reason code is one raw byte).
void copyContent(ClsXml &xml, const char *xmlPath, bool decode, ClsJsonObject &json, const char *jsonPath,
                 const char *name, LogBase &log) {
    // Stays empty when decoding yields nothing, and is stored even so: the JSON member is then
    // present as an empty string.
    StringBuffer value;
    if (decode) {
        DataBuffer bytes;
        if (decodedContentAt(xml, xmlPath, bytes) && !bytes.isEmpty())
            (void)value.appendN(reinterpret_cast<const char *>(bytes.getData()), bytes.getSize());
    } else {
        (void)xml.getChildContentByPath(xmlPath, value, false);
        // Whitespace around the text would otherwise end up in the JSON.
        value.trimWhitespace();
    }
    LogNull quiet;
    (void)json.updateStringAtPath(jsonPath, value.getString(), quiet);
    if (name) log.logDataSb(name, value);
}

// The XML tree of DER in a fresh document; false when the DER does not decode.
bool loadDerAsXml(const DataBuffer &der, ClsXml &xml, LogBase &log) {
    StringBuffer text;
    // The decoder's own messages are kept out of the log; parseOcspReply reports which of the two
    // layers failed.
    LogNull quiet(log);
    return der_to_xml(der, false, true, text, nullptr, quiet) && xml.loadXml(text, true, quiet);
}

} // namespace

// Fills the CertID with raw octets, the form that ocspVerifiedCertStatus compares byte for byte; a
// request in JSON needs the hashes as Base64 and the serial as hexadecimal. After a failure some
// members may already be set, so out counts only when this returns true.
bool ocspCertIdSha1(SarvikX509 &cert, SarvikX509 &issuer, OcspCertId &out, LogBase &log) {
    DataBuffer name, key;
    StringBuffer serialHex;
    out.hashOid.clear();
    out.issuerNameHash.clear();
    out.issuerKeyHash.clear();
    out.serial.clear();
    // The false asks for the issuer name as written in cert itself, while the key below comes from
    // the issuer's certificate.
    if (!cert.getNameDer(false, name)) return fail("Failed to get the issuer's name DER.", log);
    if (!issuer.getSubjectPublicKeyBits(key, log)) return fail("Failed to get issuer public key.", log);
    if (!cert.getSerialNumberHexSb(serialHex)) return fail("Failed to get cert serial number.", log);
    return hashAlgIdToOidText(kHashSha1, out.hashOid) &&
           hashBytesToDb(name.getData(), name.getSize(), kHashSha1, out.issuerNameHash) &&
           hashBytesToDb(key.getData(), key.getSize(), kHashSha1, out.issuerKeyHash) &&
           hexDecodeToDb(serialHex.getString(), serialHex.getSize(), out.serial);
}

bool createOcspRequest(ClsJsonObject &request, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "createOcspRequest");
    // Cleared before anything can fail, so a refused description does not leave an earlier request
    // in out.
    out.clear();
    LogNull quiet;
    StringBuffer nonceText, nonce;
    (void)request.stringAtPath("extensions.ocspNonce", nonceText, quiet);
    // May be negative when there is no array, hence the 0 in the log line; the test below treats
    // that like an empty array.
    const int count = request.arraySizeAtPath("request", quiet);
    log.logDataLong("numRequests", count < 0 ? 0 : count);

    // The version is v1, its DEFAULT, which DER leaves out (X.690 section 11.5).
    StringBuffer xml("<sequence><sequence>");
    bool ok = true;
    if (count > 0) {
        // The index belongs to the caller's JSON object. It is put back before the result is
        // tested, so a failing entry restores it too.
        const int savedIndex = request.get_I();
        ok = xml.append("<sequence>");
        for (int i = 0; ok && i < count; ++i) {
            request.put_I(i);
            ok = appendRequestXml(request, xml, log);
        }
        request.put_I(savedIndex);
        if (!ok) return fail("Invalid JSON.", log);
        ok = xml.append("</sequence>");
    }
    // The [2] holds the request's extensions. It is written for every request, since the accepted
    // response type is always stated, with or without a nonce.
    ok = ok && xml.append("<contextSpecific tag=\"2\" constructed=\"1\"><sequence>") &&
         appendExtensionXml(xml, kAcceptableResponsesOid, StringBuffer(kAcceptBasicOnly));
    // The decoded nonce becomes the extension's value octets directly, with no second OCTET STRING
    // inside; echoesNonce in the verifier accepts a reply in either form.
    if (ok && !nonceText.isEmpty()) {
        log.logDataSb("ocspNonce", nonceText);
        if (!canonicalBase64(nonceText, nonce)) return fail("Invalid Base64 in extensions.ocspNonce", log);
        ok = appendExtensionXml(xml, kOidOcspNonce, nonce);
    }
    ok = ok && xml.append("</sequence></contextSpecific></sequence></sequence>");
    if (!ok) return false;
    if (log.isVerbose()) log.logDataSb("sbXml", xml);
    ClsXml *tree = ClsXml::createNewObject();
    if (!tree) return false;
    _clsOwner owner;
    owner.m_obj = tree;
    return tree->loadXml(xml, true, log) && xml_to_der(*tree, out, log);
}

void logOcspStatusText(int status, LogBase &log) {
    static const char *const kTexts[] = {
        "OCSP status 0:  Successful - Response has valid confirmations.",
        "OCSP_status 1:  Malformed request - Illegal confirmation request.",
        "OCSP_status 2:  Internal error - Internal error in issuer.",
        "OCSP_status 3:  Try later -  Try again later.",
        "OCSP_status 4:  Not used - This value is never returned.",
        "OCSP_status 5:  Sig required - Must sign the request.",
        "OCSP_status 6:  Unauthorized - Request unauthorized.",
    };
    // The range test guards the table index; other values, such as the -1 of parseOcspReply, get
    // the general line.
    log.logInfo(status >= 0 && status <= 6 ? kTexts[status] : "The response does not contain a valid OCSP reply.");
}

int parseOcspReply(const DataBuffer &reply, ClsJsonObject &json, LogBase &log) {
    LogContextExitor ctx(log, "parseOcspReply");
    LogNull quiet;
    (void)json.loadJson("{}", 2, quiet);
    if (reply.isEmpty()) {
        log.logError("Invalid OCSP reply (empty)");
        return -1;
    }
    // A reply of exactly the maximum size is still decoded.
    if (reply.getSize() > kMaxOcspReplySize) {
        log.logError("OCSP reply too large");
        log.logDataUint("replySize", reply.getSize());
        return -1;
    }
    if (log.isVerbose() && reply.getSize() < kMaxLoggedReply)
        log.logDataBase64Bytes("ocspReply", reply.getData(), reply.getSize());
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return -1;
    _clsOwner owner;
    owner.m_obj = xml;
    if (!loadDerAsXml(reply, *xml, log)) {
        log.logError("Invalid OCSP reply (invalid ASN.1)");
        return -1;
    }
    DataBuffer statusByte;
    // The status is the envelope's ENUMERATED, which the XML form shows as a "universal" element
    // with Base64 content. It must be exactly one octet.
    if (!decodedContentAt(*xml, "universal", statusByte) || statusByte.getSize() != 1) {
        log.logError("Invalid OCSPResponseStatus");
        return -1;
    }
    const int status = statusByte.firstByte();
    (void)json.updateIntAtPath("responseStatus", status, quiet);
    // Statuses 1 to 5 go on and fail at the paths below when the reply has no response bytes,
    // giving -1. The responseStatus member is already stored by then, so the caller can still read
    // the real status there.
    if (status == 6) return status;

    StringBuffer typeOid, inner64;
    if (!xml->getChildContentByPath("contextSpecific|sequence|oid", typeOid, false) ||
        !xml->getChildContentByPath("contextSpecific|sequence|octets", inner64, false)) {
        log.logError("Failed to parse outer ASN.1");
        return -1;
    }
    // Trimmed first, because the comparison with the basic response OID is exact.
    typeOid.trimWhitespace();
    (void)json.updateStringAtPath("responseTypeOid", typeOid.getString(), quiet);
    if (typeOid.equals(kOidOcspBasic)) (void)json.updateStringAtPath("responseTypeName", "ocspBasic", quiet);
    DataBuffer inner;
    if (!decodeBase64(inner64.getString(), inner64.getSize(), inner)) return -1;
    if (log.isVerbose() && inner.getSize() < kMaxLoggedReply)
        log.logDataBase64Bytes("innerResponse", inner.getData(), inner.getSize());
    // Loads the inner response into the same document in place of the envelope, so whatever is
    // needed from the envelope must be copied out before this.
    if (!loadDerAsXml(inner, *xml, log)) {
        log.logError("Invalid inner OCSP reply (invalid ASN.1)");
        return -1;
    }
    (void)SingleResponse(*xml, json, log);
    log.logDataLong("retval", status);
    return status;
}

// Fills in what it finds and returns true even if members are missing, so the result says nothing
// about completeness. The JSON index is restored at the end; the XML index stays at the last
// entry.
bool SingleResponse(ClsXml &xml, ClsJsonObject &json, LogBase &log) {
    LogNull quiet;
    StringBuffer choice;
    (void)attributeAt(xml, "sequence[0]|contextSpecific", "tag", choice);
    // The tag number tells the responder id's form: 2 is a key hash, kept as Base64 text, and 1 is
    // a name, for which only the choice is recorded.
    if (choice.equals("2")) {
        (void)json.updateStringAtPath("response.responderIdChoice", "KeyHash", quiet);
        copyContent(xml, "sequence[0]|contextSpecific|octets", false, json, "response.responderKeyHash", nullptr, log);
    } else if (choice.equals("1")) {
        (void)json.updateStringAtPath("response.responderIdChoice", "Name", quiet);
    }
    copyContent(xml, "sequence[0]|universal", true, json, "response.dateTime", nullptr, log);

    const int savedJsonIndex = json.get_I();
    int count = 0;
    // Counts the entries from inside their list, so the cursor must return to the root before the
    // loop, whose paths begin there. With no list the count stays 0 and the loop is skipped.
    if (xml.moveToChildByTagOrPath("sequence[0]|sequence")) count = xml.numChildrenHavingTag("sequence");
    xml.GetRoot2();
    for (int i = 0; i < count; ++i) {
        LogContextExitor ctx(log, "SingleResponse");
        // Both indexes move together, so entry i of the reply becomes response.cert[i].
        xml.put_I(i);
        json.put_I(i);
        StringBuffer hashOid, hashName;
        (void)xml.getChildContentByPath("sequence[0]|sequence|sequence[i]|sequence|sequence|oid", hashOid, false);
        hashOid.trimWhitespace();
        (void)json.updateStringAtPath("response.cert[i].hashOid", hashOid.getString(), quiet);
        // An OID that maps to no known digest gives 0; hashAlg is then left out and hashOid alone
        // identifies the algorithm.
        const int hashId = hashAlgIdFromOid(hashOid);
        if (hashId && hashAlgIdToName(hashId, hashName))
            (void)json.updateStringAtPath("response.cert[i].hashAlg", hashName.getString(), quiet);
        // The two hashes are told apart only by position: octets[0] is the name hash and octets[1]
        // the key hash. They stay in Base64, as the request takes them.
        copyContent(xml, "sequence[0]|sequence|sequence[i]|sequence|octets[0]", false, json,
                    "response.cert[i].issuerNameHash", "issuerNameHash", log);
        copyContent(xml, "sequence[0]|sequence|sequence[i]|sequence|octets[1]", false, json,
                    "response.cert[i].issuerKeyHash", "issuerKeyHash", log);
        copyContent(xml, "sequence[0]|sequence|sequence[i]|sequence|int", false, json, "response.cert[i].serialNumber",
                    "serialNumber", log);

        StringBuffer statusXml, statusTag;
        // CertStatus is the entry's first context-specific element, and its tag number is the
        // status: 0 good, 1 revoked, 2 unknown.
        if (xml.moveToChildByTagOrPath("sequence[0]|sequence|sequence[i]|contextSpecific")) {
            (void)xml.getXmlSb(true, statusXml, quiet);
            (void)xml.getAttrValue("tag", statusTag);
        }
        xml.GetRoot2();
        log.logDataSbMax("CertStatus", statusXml, kMaxLoggedCertStatus);
        log.logDataSb("certStatus", statusTag);
        (void)json.updateIntAtPath("response.cert[i].status", statusTag.intValue(), quiet);
        // Only a revoked status has content: the time directly inside it and an optional reason
        // one context tag deeper. Reason 1 is stored as the single character with value 1, not as
        // the digit "1".
        if (statusTag.equals("1")) {
            copyContent(xml, "sequence[0]|sequence|sequence[i]|contextSpecific|universal", true, json,
                        "response.cert[i].revocationTime", nullptr, log);
            copyContent(xml, "sequence[0]|sequence|sequence[i]|contextSpecific|contextSpecific|universal", true, json,
                        "response.cert[i].revocationReason", nullptr, log);
        }
        copyContent(xml, "sequence[0]|sequence|sequence[i]|universal", true, json, "response.cert[i].thisUpdate",
                    nullptr, log);
        // Index 1 skips CertStatus, which is context-specific too and comes first. When nothing is
        // found there, nextUpdate is stored as an empty string.
        copyContent(xml, "sequence[0]|sequence|sequence[i]|contextSpecific[1]|universal", true, json,
                    "response.cert[i].nextUpdate", nullptr, log);
    }
    json.put_I(savedJsonIndex);
    return true;
}

} // namespace sarvik
