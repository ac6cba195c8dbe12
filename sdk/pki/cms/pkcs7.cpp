// The content kinds of a CMS message and their loaders over the ASN.1 XML form (RFC 5652 sections 4
// to 6 and 8; RFC 3161 for the TSTInfo of a time-stamp token).
#include "sdk/pki/cms/pkcs7.h"

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/cmslimits.h"
#include "sdk/pki/x509/cmsxml.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/asnxml.h"

namespace sarvik {

namespace {

const char kP7OidTstInfo[] = "1.2.840.113549.1.9.16.1.4";
// loadDigestAlgorithms compares against this single OID for equality; a match hands the whole
// message over to CryptoAPI.
const char kP7OidGost3411[] = "1.2.643.2.2.9";

// Callers check the number of children first, so index names an existing child here.
bool p7ChildIsTag(ClsXml &xml, int index, const char *tag) {
    StringBuffer t(xml.getChildTagByIndex(index));
    return t.equals(tag);
}

// A copy of the cursor moved along a path ending in "$"; null when the path does not resolve.
ClsXml *p7CopyAt(ClsXml &xml, const char *path) {
    // The path is walked on a second cursor, so the caller's node stays where it is and the
    // loaders can each start again from the same root. The caller owns the returned reference and
    // keeps it in an RcRef; on a failed path it is released here. The walk logs nothing because
    // the callers report the failure in their own words.
    ClsXml *copy = xml.GetSelf();
    XString ignored;
    LogNull quiet;
    if (copy && !copy->sarvikPath(path, ignored, quiet)) {
        copy->decRefCount();
        return nullptr;
    }
    return copy;
}

void p7DeleteAll(ExtPtrArray &list) {
    // Ownership is switched on first so that emptying the list also deletes its objects, whatever
    // the list was set to before.
    list.setOwnsObjects(true);
    list.removeAllObjects();
}

} // namespace

// An external node holds a short decimal index into extOctets instead of Base64. It counts as one
// only when a list is given, the src attribute is "ext" and the text has at most 5 characters;
// other text is decoded as Base64. For example, "12" with src="ext" fetches entry 12, while the
// same text without the attribute is decoded.
bool loadOctetsContent(ClsXml &xml, ExtPtrArray *extOctets, bool take, DataBuffer &out, LogBase &log) {
    const char *content = xml.getContentRaw();
    const int length = xml.getContentLength();
    if (!extOctets || length > 5 || !xml.hasAttrWithValue("src", "ext"))
        return appendBase64Decoded(content, uint32_t(length), out);
    // The index comes from node text, so a negative value is turned into a missing entry before
    // the list is asked.
    const int index = xml.getContentInt();
    auto *entry = static_cast<DataBuffer *>(index >= 0 ? extOctets->elementAt(index) : nullptr);
    if (!entry) {
        log.logError("External octets missing");
        log.logDataLong("idx", index);
        return false;
    }
    // Without take the entry keeps its bytes and can be read again. An empty entry is logged but
    // is no failure.
    if (!take) {
        if (entry->isEmpty()) {
            log.logError("zero-length external octets");
            log.logDataLong("idx", index);
        }
        return out.appendDb(*entry);
    }
    // With an empty out the entry's memory is moved, which avoids a second copy of large content.
    // Otherwise the bytes are appended and the entry is freed, even when the append fails. Either
    // way the entry object stays in the list, so the indexes of the others do not shift, but its
    // content can be taken only once.
    if (out.isEmpty()) {
        out.takeFrom(*entry);
        return true;
    }
    const bool ok = out.appendDb(*entry);
    entry->clearAndFree();
    return ok;
}

// ---- Pkcs7_Data ----

bool Pkcs7_Data::loadXml(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    // The shape is strict: a SEQUENCE of exactly an OID and a context-specific element. A
    // ContentInfo that carries only the OID is therefore refused here, although
    // loadEncapsulatedContent accepts that form as a detached signature.
    if (!xml.tagEquals("sequence")) return fail("PKCS7 Data root tag must be a sequence.", log);
    if (xml.get_NumChildren() != 2) return fail("PKCS7 Data must have 2 top-level children.", log);
    if (!p7ChildIsTag(xml, 0, "oid")) return fail("PKCS7 Data -- 1st child must be oid.", log);
    StringBuffer oid(xml.getChildContentRawByIndex(0));
    if (!oid.equals(kOidData)) return fail("PKCS7 Data -- oid must be 1.2.840.113549.1.7.1", log);
    if (!p7ChildIsTag(xml, 1, "contextSpecific")) return fail("PKCS7 Data -- 2nd child must be contextSpecific.", log);
    RcRef<ClsXml> octets(p7CopyAt(xml, "contextSpecific|[0]|$"));
    if (!octets || !octets->tagEquals("octets"))
        return fail("PKCS7 Data -- contextSpecific child should be octets", log);
    (void)loadOctetsContent(*octets.get(), extOctets, true, m_content, log);
    log.logInfo("PKCS7 Data");
    log.logDataLong("dataSize", int32_t(m_content.getSize()));
    return true;
}

// ---- Pkcs7_SignedData ----

Pkcs7_SignedData::Pkcs7_SignedData()
    : m_tstImprintHashAlg(0), m_timestampToken(nullptr), m_fromConstructedOctets(false),
      m_verifySignerCertChains(false), m_signerCertChainsChecked(false), m_signerCertChainsVerified(false) {
    m_signerInfos.setOwnsObjects(true);
    m_digestAlgorithms.setOwnsObjects(true);
    m_signerCerts.setOwnsObjects(true);
    m_signingTimes.setOwnsObjects(true);
}

Pkcs7_SignedData::~Pkcs7_SignedData() {
    p7DeleteAll(m_signerInfos);
    p7DeleteAll(m_digestAlgorithms);
    p7DeleteAll(m_signerCerts);
    p7DeleteAll(m_signingTimes);
    m_verifySignerCertChains = m_signerCertChainsChecked = m_signerCertChainsVerified = false;
    delete m_timestampToken;
    m_timestampToken = nullptr;
}

// The list keeps ownership, so the pointer must not be deleted and lives no longer than this
// object.
SignerInfo *Pkcs7_SignedData::getSignerInfo(int index) const {
    return static_cast<SignerInfo *>(m_signerInfos.elementAt(index));
}

bool Pkcs7_SignedData::getSignerSignature(int index, DataBuffer &out) {
    out.clear();
    SignerInfo *signer = getSignerInfo(index);
    return signer && out.appendDb(signer->m_encryptedDigest);
}

// The order matters: the digest algorithms come first, so a GOST message stops the chain before
// its content and signers are loaded. useMsCryptoApi is only ever raised here, never lowered, so
// the caller must set it to false beforehand to tell a GOST message from a malformed one.
bool Pkcs7_SignedData::loadSignedDataXml(ClsXml &xml, ExtPtrArray *extOctets, bool &useMsCryptoApi, LogBase &log) {
    LogContextExitor ctx(log, "loadSignedDataXml");
    return loadDigestAlgorithms(xml, useMsCryptoApi, log) && loadEncapsulatedContent(xml, extOctets, log) &&
           loadSigners(xml, extOctets, log);
}

bool Pkcs7_SignedData::loadDigestAlgorithms(ClsXml &xml, bool &useMsCryptoApi, LogBase &log) {
    RcRef<ClsXml> set(p7CopyAt(xml, "contextSpecific|sequence|set|$"));
    if (!set) return fail("Failed to find XML path to DigestAlgorithmIdentifiers", log);
    const int count = set->get_NumChildren();
    log.logDataLong("NumDigestAlgorithmIdentifiers", count);
    bool anyNull = false;
    for (int i = 0; i < count; ++i) {
        RcRef<ClsXml> node(set->childAt(i));
        if (!node) continue;
        AlgorithmIdentifier *alg = AlgorithmIdentifier::createNewObject();
        if (!alg) return false;
        if (!alg->loadXml(*node.get(), log)) {
            delete alg;
            return fail("Failed to load AlgorithmIdentifier", log);
        }
        // False is returned although the message is not malformed; useMsCryptoApi carries the
        // difference. Algorithms appended earlier in the loop stay in the list.
        if (alg->m_oid.equals(kP7OidGost3411)) {
            log.logInfo("Reverting to MS Crypto API for GOST...");
            useMsCryptoApi = true;
            delete alg;
            return false;
        }
        anyNull = anyNull || alg->m_hasNullParams;
        // The list owns alg only once the append succeeds, so a failed append must delete it here.
        // The logging below still uses alg, which is then kept alive by the list.
        if (!m_digestAlgorithms.appendObject(alg)) {
            delete alg;
            return false;
        }
        alg->logAlgorithmIdentifier(log);
    }
    // The flag is recorded only when no algorithm carried explicit NULL parameters; a single one
    // that did is enough to leave it out.
    if (!anyNull && log.getLastJsonData()) log.updateLastJsonBool("pkcs7.verify.omitAlgorithmIdNull", true);
    return true;
}

bool Pkcs7_SignedData::loadEncapsulatedContent(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    RcRef<ClsXml> signedData(p7CopyAt(xml, "contextSpecific|sequence|$"));
    if (!signedData) return fail("Failed to find XML path to ContentInfo", log);
    // The SignedData starts with version, digestAlgorithms and encapContentInfo, so the third
    // child is the content info whether or not certificates or CRLs follow.
    RcRef<ClsXml> info(signedData->childAt(2));
    if (!info) return fail("No ContentInfo found.", log);
    StringBuffer oid;
    (void)cmsPathText(*info.get(), "oid|*", oid);
    const int children = info->get_NumChildren();
    // An OID without content means that the signed bytes travel separately. This succeeds for
    // other content types too, which are just logged, and m_content is left untouched.
    if (children == 1) {
        if (oid.equals(kOidData)) {
            log.logInfo("This is a detached signature.");
        } else {
            log.logDataLong("contentInfoNumChildren", 1);
            log.logDataStr("tag", info->getChildTagByIndex(0));
            log.logDataStr("content", info->getChildContentRawByIndex(0));
        }
        return true;
    }
    if (children != 2) {
        log.logError("Unexpected ContentInfo..");
        StringBuffer text;
        (void)info->getXmlSb(false, text, log);
        log.logDataSb("ContentInfoXml", text);
        return false;
    }
    m_content.clear();
    log.logInfo("This is an opaque signature.");
    const bool isData = oid.equals(kOidData);
    const bool isTstInfo = oid.equals(kP7OidTstInfo);
    // An unfamiliar content type is logged for diagnosis but not refused; its bytes are gathered
    // below like the others.
    if (!isData && !isTstInfo) {
        log.logDataLong("contentInfoNumChildren", 2);
        log.logDataStr("tag", info->getChildTagByIndex(0));
        log.logDataStr("content", info->getChildContentRawByIndex(0));
    }
    RcRef<ClsXml> content(info->childAt(1));
    if (!content) return false;
    if (isData) {
        m_fromConstructedOctets = false;
        RcRef<ClsXml> first(content->childAt(0));
        // The mark on the first child is enough to set the flag. It is evaluated for id-data only;
        // other types leave the flag as it was.
        if (first && first->hasAttrWithValue("fromConstructed", "1")) {
            log.logInfo("Original data is contained in constructed octets.");
            m_fromConstructedOctets = true;
        }
    }
    if (!content->accumulateBase64Content(m_content, extOctets)) return false;
    if (isData) log.logInfo("Recovered original content.");
    if (isTstInfo) {
        log.logInfo("Recovered original TSTINfo content.");
        if (!loadTstInfo(log)) return false;
    }
    log.logDataLong("OriginalContentLen", int32_t(m_content.getSize()));
    return true;
}

bool Pkcs7_SignedData::loadTstInfo(LogBase &log) {
    if (m_content.isEmpty()) return true;
    // The sender's bytes: shown only when asked for, and only while small.
    if (log.isVerbose() && m_content.getSize() < kCmsMaxLoggedTstInfo)
        log.logDataBase64Bytes("TSTInfo", m_content.getData(), m_content.getSize());
    // The TSTInfo is DER inside an OCTET STRING, so decoding the outer message did not expand its
    // elements. They are held to the bound here, before XML is built from them.
    if (!cmsElementsWithinBound(m_content, log)) return false;
    StringBuffer text;
    // Content that does not decode is no load failure: m_content still holds the raw bytes, while
    // the imprint and its hash id keep their earlier values.
    if (!der_to_xml(m_content, false, true, text, nullptr, log)) return true;
    ClsXml *tst = ClsXml::createNewObject();
    if (!tst) return false;
    RcRef<ClsXml> owner(tst);
    if (!tst->loadXml(text, true, log)) return true;
    // Both paths go through the messageImprint SEQUENCE: its AlgorithmIdentifier gives the hash
    // OID and its OCTET STRING the hash. The policy OID is a direct child of the TSTInfo and so is
    // not on the first path.
    StringBuffer oid, imprint;
    (void)tst->getChildContentByPath("sequence|sequence|oid", oid, false);
    (void)tst->getChildContentByPath("sequence|octets", imprint, false);
    log.logDataSb("messageImprintOid", oid);
    log.logDataSb("messageImprint", imprint);
    m_tstImprint.clear();
    if (!appendBase64Decoded(imprint.getString(), imprint.getSize(), m_tstImprint)) return false;
    m_tstImprintHashAlg = hashAlgIdFromOid(oid);
    return true;
}

bool Pkcs7_SignedData::loadSigners(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    RcRef<ClsXml> signedData(p7CopyAt(xml, "contextSpecific|sequence|$"));
    if (!signedData) return fail("Failed to find XML path to SignedData", log);
    // The signerInfos are found from the end because the optional certificates and CRLs before
    // them vary the position: with neither they are child 3, with both child 5. A SignedData
    // without children gives -1, hence no set and a count of 0.
    const int last = signedData->get_NumChildren() - 1;
    RcRef<ClsXml> set(last >= 0 ? signedData->childAt(last) : nullptr);
    const int count = set ? set->get_NumChildren() : 0;
    log.logDataLong("numSigners", count);
    for (int i = 0; i < count; ++i) {
        RcRef<ClsXml> node(set->childAt(i));
        if (!node) continue;
        LogContextExitor signerCtx(log, "SignerInfo");
        SignerInfo *signer = SignerInfo::createNewObject();
        if (!signer) return false;
        // One bad signer fails the whole load, unlike a bad recipient in loadRecipients. The
        // failed signer is deleted here; those appended before it remain with the list.
        if (!signer->signerInfoLoadXml(*node.get(), extOctets, log) || !m_signerInfos.appendObject(signer)) {
            delete signer;
            return false;
        }
    }
    return true;
}

// ---- Pkcs7_EnvelopedData ----

Pkcs7_EnvelopedData::Pkcs7_EnvelopedData() {
    m_recipients.setOwnsObjects(true);
}

bool Pkcs7_EnvelopedData::loadXml(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    LogContextExitor ctx(log, "Pkcs7_EnvelopedData");
    return loadEncryptedContentInfo(xml, extOctets, log) && loadRecipients(xml, extOctets, log);
}

bool Pkcs7_EnvelopedData::loadEncryptedContentInfo(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    RcRef<ClsXml> enveloped(p7CopyAt(xml, "contextSpecific|sequence|$"));
    if (!enveloped) return fail("Failed to find XML path to EncryptedContentInfo", log);
    // The test for at least three children also makes the look at child 2 below valid.
    if (enveloped->get_NumChildren() < 3) return fail("No EncryptedContentInfo found.", log);
    // An originatorInfo before the recipientInfos moves the EncryptedContentInfo one place on.
    const int index = p7ChildIsTag(*enveloped.get(), 2, "set") ? 3 : 2;
    RcRef<ClsXml> info(enveloped->childAt(index));
    if (!info) return fail("No EncryptedContentInfo found..", log);
    // The three are content type, algorithm and encrypted content. The last is optional in the
    // RFC, but a message without it is refused here.
    if (info->get_NumChildren() != 3) return fail("EncryptedContentInfo not complete.", log);
    RcRef<ClsXml> alg(info->childAt(1));
    if (!alg) return fail("No AlgorithmIdentifier", log);
    if (!m_contentEncryptionAlg.loadXml(*alg.get(), log))
        return fail("Invalid or unsupported AlgorithmIdentifier", log);
    RcRef<ClsXml> content(info->childAt(2));
    if (!content) return fail("Invalid EncryptedContentInfo", log);
    m_encryptedContent.clear();
    // A primitive element holds the bytes itself, while a constructed one is split into octets
    // children. Those are joined in order: the first non-empty piece is moved into the empty
    // buffer and later ones are appended. Children with another tag are passed over.
    const int parts = content->get_NumChildren();
    if (content->tagEquals("octets") || (content->tagEquals("contextSpecific") && parts == 0))
        return loadOctetsContent(*content.get(), extOctets, true, m_encryptedContent, log);
    if (!content->tagEquals("contextSpecific")) return fail("Unrecognized encrypted content ASN.1", log);
    for (int i = 0; i < parts; ++i) {
        RcRef<ClsXml> part(content->childAt(i));
        if (part && part->tagEquals("octets") &&
            !loadOctetsContent(*part.get(), extOctets, true, m_encryptedContent, log))
            return false;
    }
    return true;
}

bool Pkcs7_EnvelopedData::loadRecipients(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    RcRef<ClsXml> set(p7CopyAt(xml, "contextSpecific|sequence|set|$"));
    if (!set) return fail("Failed to find XML path to RecipientInfos", log);
    const int count = set->get_NumChildren();
    log.logDataLong("numRecipients", count);
    for (int i = 0; i < count; ++i) {
        RcRef<ClsXml> node(set->childAt(i));
        if (!node) continue;
        LogContextExitor recipientCtx(log, "RecipientInfo");
        // RFC 5652 6.2: only ktri is a plain SEQUENCE; kari, kekri, pwri and ori are [1] to [4].
        if (!node->tagEquals("sequence")) {
            // The table is indexed directly by tag number, so entry 0 is only a filler; the range
            // test below keeps it from being read and sends tags outside 1 to 4 to "unknown".
            static const char *const kKinds[] = {"key agreement", "key agreement", "KEK", "password", "other"};
            const int tag = node->getAttrValueInt("tag");
            StringBuffer line("Skipping a recipient of another kind than key transport: ");
            if (!line.append(tag >= 1 && tag <= 4 ? kKinds[tag] : "unknown")) return false;
            log.logInfo(line.getString());
            continue;
        }
        bool ok = false;
        // The constructor reports failure through ok, since it has no return value.
        auto *recipient = new (std::nothrow) RecipientInfo(node.get(), extOctets, log, ok);
        if (!recipient) return false;
        // An unusable recipient is dropped without ending the loop, because another one may still
        // match a key the caller holds.
        if (!ok || !m_recipients.appendObject(recipient)) delete recipient;
    }
    // The size is compared with the count in the message, so skipped kinds and dropped entries
    // both show up. With three recipients of which one is a password kind, 2 differs from 3: the
    // message is logged and the load still succeeds. If none of the three were usable, it would
    // fail.
    if (m_recipients.getSize() == count) return true;
    if (m_recipients.getSize() == 0) return fail("No key transport recipient is usable.", log);
    log.logInfo("Some RecipientInfos are not valid.");
    return true;
}

} // namespace sarvik
