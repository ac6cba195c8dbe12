// The signer attributes a CMS verification records (RFC 5652 section 5.3, RFC 5126) and the
// validation of a signature time-stamp token found among a signer's unsigned attributes (RFC 3161
// appendix A): the token's own signature, verified as an opaque SignedData, and its TSTInfo imprint,
// which must be the digest of the signature it stamps.
#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cmslimits.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/cms/pkcs7_verify.h"
#include "sdk/pki/x509/cmsxml.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pubkey/asnxml.h"

namespace sarvik {

namespace {

// Tokens inside tokens are validated this many levels deep; deeper ones count as not validated.
const int kAttrMaxTokenDepth = 2;

// The TSTInfo's fields under prefix + "tstInfo."; false when its imprint is not the digest of the
// stamped signature (or that cannot be told).
bool recordTstInfo(Pkcs7_SignedData &sd, int signerIndex, const DataBuffer &tstInfo, ClsJsonObject &json,
                   const StringBuffer &prefix, LogBase &log) {
    // xmlText holds the decoded TSTInfo, and each field below is read from that XML by path. The
    // result depends only on the imprint check at the end; a missing policy, serial number or time
    // just leaves its member out.
    StringBuffer xmlText;
    LogNull quiet(log);
    ClsXml *tst = ClsXml::createNewObject();
    RcRef<ClsXml> owner(tst);
    // The bound check stands first in the chain, so a TSTInfo that fails it is never expanded to
    // XML. Any failure here returns before a field is recorded.
    if (!tst || !cmsElementsWithinBound(tstInfo, log) || !der_to_xml(tstInfo, false, true, xmlText, nullptr, quiet) ||
        !tst->loadXml(xmlText, true, quiet))
        return fail("The TSTInfo does not decode.", log);
    StringBuffer text;
    auto put = [&](const char *member, const char *xmlPath) {
        if (cmsPathText(*tst, xmlPath, text)) cmsJsonPut(json, prefix, member, text.getString());
    };
    // Paths start below the outer sequence, so "oid" is the policy, a direct child. The imprint's
    // hash OID lies two sequences deeper: messageImprint, then its algorithm identifier.
    put("tstInfo.tsaPolicyId", "oid|*");
    StringBuffer hashOid, hashName;
    const bool hasOid = cmsPathText(*tst, "sequence|sequence|oid|*", hashOid) && !hashOid.isEmpty();
    const int hashId = hasOid ? hashAlgIdFromOid(hashOid) : int(kHashSha256);
    // The name is recorded without dashes and in lower case, so "SHA-256" becomes "sha256". A hash
    // the registry does not know leaves hashName empty, and the OID is written in its place.
    if (hasOid && hashId != 0 && hashAlgIdToName(hashId, hashName)) {
        hashName.removeCharOccurrences('-');
        hashName.toLowerCase();
    }
    cmsJsonPut(json, prefix, "tstInfo.messageImprint.hashAlg",
               hashName.isEmpty() ? hashOid.getString() : hashName.getString());
    StringBuffer imprintText;
    (void)cmsPathText(*tst, "sequence|octets|*", imprintText);
    cmsJsonPut(json, prefix, "tstInfo.messageImprint.digest", imprintText.getString());

    bool matches = false;
    DataBuffer signature, imprint, expected;
    // The signature comes from sd, the message that carries the token, not from the token. Without
    // it digestMatches is not written at all, which tells "could not be checked" apart from "does
    // not match".
    if (!sd.getSignerSignature(signerIndex, signature)) {
        log.logError("Unable to get the signer's signature bytes.");
    } else {
        // The order matters: an unknown hash (id 0) or an imprint that is not base64 ends the
        // chain before anything is hashed. The comparison is on raw bytes, so an imprint of
        // another length fails as well.
        matches = hashId != 0 && appendBase64Decoded(imprintText.getString(), imprintText.getSize(), imprint) &&
                  hashBytesToDb(signature.getData(), signature.getSize(), hashId, expected) && imprint.equals(expected);
        if (matches)
            log.logInfo("imprint hash is correctly equal to the hash of the signature.");
        else
            log.logError("imprint hash does not match the hash of the signature.");
        cmsJsonPutBool(json, prefix, "tstInfo.messageImprint.digestMatches", matches);
    }
    // The index counts from zero among the integers: int[0] is the TSTInfo's version and int[1]
    // its serial number.
    put("tstInfo.serialNumber", "int[1]|*");
    // The time arrives as an element tagged "universal" whose content is base64 of the time's
    // characters, so it is decoded to text before it is recorded. The scratch buffer is emptied
    // first because the path look-ups above also fill it.
    RcRef<ClsXml> genTime(tst->getChildWithTag("universal"));
    DataBuffer genTimeText;
    if (genTime && appendBase64Decoded(genTime->getContentRaw(), uint32_t(genTime->getContentLength()), genTimeText) &&
        text.setString("") && text.appendN(genTimeText.getData(), genTimeText.getSize()))
        cmsJsonPut(json, prefix, "tstInfo.genTime", text.getString());
    if (log.isVerbose()) {
        LogContextExitor ctx(log, "TstInfo");
        log.logDataSb("der_xml", xmlText);
    }
    return matches;
}

// The token in an unsigned attribute: its signature verified as an opaque SignedData (with the
// path prefix of the verification plus prefix + "verify."), then its TSTInfo recorded and its
// imprint checked. fatal is raised for a token that fails when valid tokens are required.
bool validateTimestampToken(Pkcs7_SignedData &sd, int signerIndex, const DataBuffer &tokenDer, _clsCades &cades,
                            SystemCerts &certs, ClsJsonObject &json, const StringBuffer &prefix, bool &fatal,
                            LogBase &log) {
    LogContextExitor ctx(log, "validateTimestampToken");
    const bool required = cades.wantValidateTimestampTokens();
    // sd owns the token object and keeps one at a time: a second time-stamp attribute replaces the
    // first token. The object outlives this call unless loading fails.
    delete sd.m_timestampToken;
    sd.m_timestampToken = new (std::nothrow) Pkcs7();
    if (!sd.m_timestampToken) return false;
    Pkcs7 &token = *sd.m_timestampToken;
    // Loading and verifying the token move the object's shared index, so it is saved here and put
    // back after each of the two.
    const int savedIndex = json.get_I();
    XString outerPrefix;
    json.getPathPrefix(outerPrefix);
    // setPathPrefix replaces the prefix instead of extending it, so the token's prefix is built in
    // full from the outer one. The records written later in this method use the short prefix,
    // since the outer one is in force again by then.
    StringBuffer tokenPrefix(outerPrefix.getUtf8());
    if (!tokenPrefix.appendSb(prefix)) return false;

    bool loaded = false, useMsCryptoApi = false;
    {
        // The loader records the token's certificates beside the attribute, not over the message's.
        CmsJsonPrefixScope loading(&json, tokenPrefix.getString());
        loaded = token.loadPkcs7Der(tokenDer, nullptr, kPkcs7SignedData, useMsCryptoApi, &certs, log);
    }
    json.put_I(savedIndex);
    // A token that does not load is dropped and gets neither of the two result members. It stops
    // the verification only through fatal, and only when valid tokens are required.
    if (!loaded) {
        log.logError("Failed to create PKCS7 from DER.");
        fatal = required;
        delete sd.m_timestampToken;
        sd.m_timestampToken = nullptr;
        return false;
    }
    if (!token.m_signedData) {
        log.logError("The timestamp token is not a CMS SignedData.");
        fatal = required;
        return false;
    }

    bool verified = false;
    DataBuffer tstInfo;
    // With m_tokenDepth at 1 the token would be level 2 and is verified; at 2 it would be level 3
    // and is not. Such a token goes on with verified false, so both result members are written as
    // false.
    if (sd.m_tokenDepth + 1 > kAttrMaxTokenDepth) {
        log.logError("A time-stamp token nested this deep is not validated.");
    } else {
        // The depth is set before the verification starts, so that tokens among this token's own
        // attributes are counted from the right level.
        token.m_signedData->m_tokenDepth = sd.m_tokenDepth + 1;
        StringBuffer nestedPrefix(tokenPrefix.getString());
        if (!nestedPrefix.append("verify.")) return false;
        verified = token.m_signedData->verifyOpaqueSignature(tstInfo, token.m_authAttrsDer, token.m_unauthAttrsDer,
                                                             nestedPrefix.getString(), cades, certs, &json, log);
        json.put_I(savedIndex);
    }
    cmsJsonPutBool(json, prefix, "timestampSignatureVerified", verified);
    // The TSTInfo is recorded only after the token's signature has verified and yielded content,
    // so no tstInfo member stems from an unverified token.
    const bool validated = verified && !tstInfo.isEmpty() && recordTstInfo(sd, signerIndex, tstInfo, json, prefix, log);
    if (!validated) fatal = required;
    log.logDataBool("timestampTokenValidated", validated);
    cmsJsonPutBool(json, prefix, "timestampTokenValidated", validated);
    // True means that the token was processed, not that it is valid. The verdict is in
    // timestampTokenValidated and in fatal.
    return true;
}

} // namespace

// Decodes the attribute set to XML and hands each well-formed attribute to processAuthAttr or
// processUnauthAttr. It needs a JSON object and does nothing without one. The return value tells
// whether the set could be walked; whether the verification must fail is told by fatal.
bool Pkcs7_SignedData::processCmsSignerAttributes(int signerIndex, const DataBuffer &attrsDer, bool authenticated,
                                                  _clsCades &cades, SystemCerts &certs, ClsJsonObject *json,
                                                  bool &fatal, LogBase &log) {
    LogContextExitor ctx(log, "processCmsSignerAttributes");
    fatal = false;
    if (!json) return false;
    StringBuffer xmlText;
    if (!der_to_xml(attrsDer, false, true, xmlText, nullptr, log)) return false;
    ClsXml *xml = ClsXml::createNewObject();
    RcRef<ClsXml> owner(xml);
    if (!xml || !xml->loadXml(xmlText, true, log)) return false;
    const int count = xml->get_NumChildren();
    for (int i = 0; i < count; ++i) {
        RcRef<ClsXml> attr(xml->childAt(i));
        if (!attr || !attr->tagEquals("sequence")) continue;
        RcRef<ClsXml> oidNode(attr->childAt(0));
        RcRef<ClsXml> values(attr->childAt(1));
        // An attribute is a sequence of an OID and a set of values; an element of another shape is
        // skipped and the walk goes on.
        if (!oidNode || !oidNode->tagEquals("oid") || !values || !values->tagEquals("set")) continue;
        StringBuffer oid(oidNode->getContentRaw());
        bool attrFatal = false;
        if (authenticated)
            (void)processAuthAttr(signerIndex, i, oid, cades, certs, *values.get(), json, attrFatal, log);
        else
            (void)processUnauthAttr(signerIndex, oid, cades, certs, *values.get(), json, attrFatal, log);
        // Each call resets its own flag, so the flags are gathered here; otherwise a later
        // harmless attribute would clear an earlier failure.
        fatal = fatal || attrFatal;
    }
    return true;
}

// Records one unsigned attribute under its quoted OID. Only the first value of the set is looked
// at, and an empty set leaves at most the name.
bool Pkcs7_SignedData::processUnauthAttr(int signerIndex, const StringBuffer &oid, _clsCades &cades, SystemCerts &certs,
                                         ClsXml &values, ClsJsonObject *json, bool &fatal, LogBase &log) {
    LogContextExitor ctx(log, "processUnauthAttr");
    fatal = false;
    if (!json) return false;
    json->put_I(signerIndex);
    // The quotes keep the dots of the OID from being read as path separators, as in
    // signerInfo[0].unauthAttr."1.2.3".name.
    StringBuffer prefix, rest("unauthAttr.\"");
    if (!rest.appendSb(oid) || !rest.append("\".") || !cmsSignerJsonPath(signerIndex, rest.getString(), prefix))
        return false;
    StringBuffer name;
    if (getAttrName(oid, name) && !name.equalsSb(oid)) cmsJsonPut(*json, prefix, "name", name.getString());
    RcRef<ClsXml> first(values.childAt(0));
    if (!first) return true;
    if (first->tagEquals("sequence")) {
        DataBuffer der;
        StringBuffer b64;
        // The value is encoded back to DER from its XML; these bytes are both recorded and, for a
        // time-stamp token, verified.
        if (!xml_to_der(*first.get(), der, log)) return true;
        if (encodeBase64(der.getData(), der.getSize(), b64)) cmsJsonPut(*json, prefix, "der", b64.getString());
        if (oid.equals(kOidTimestampToken))
            return validateTimestampToken(*this, signerIndex, der, cades, certs, *json, prefix, fatal, log);
        return true;
    }
    StringBuffer content(first->getContentRaw());
    // A plain value is stored under "value" when it is an IA5 string and otherwise under its XML
    // tag, so a UTF-8 string lands in "utf8".
    cmsJsonPut(*json, prefix, first->tagEquals("ia5") ? "value" : first->getTag(), content.getString());
    return true;
}

} // namespace sarvik
