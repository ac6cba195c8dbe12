// The count and element bounds of a CMS message (RFC 5652 sections 3, 5 and 6), checked by a walk
// over its BER that reads headers only: definite lengths are skipped, indefinite ones walked to their
// end-of-contents octets, no deeper than the decoders go.
#include "sdk/pki/cms/cmslimits.h"

#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnheader.h"

namespace sarvik {

namespace {

// One value as the walk reads it: its header and its content octets.
struct BoundValue {
    AsnHeader h;
    ByteReader content;
    bool is(uint8_t tagClass, uint32_t tag) const { return h.tagClass == tagClass && h.tag == tag; }
};

class CmsBoundWalk {
public:
    explicit CmsBoundWalk(LogBase &log) : m_log(log) {}

    bool countsOk(const DataBuffer &der, int expectedType);
    bool elementsOk(const DataBuffer &der, const char *what);

private:
    int kindOf(ByteReader &in, int expectedType, ByteReader &content, int &depth);
    bool signedDataOk(ByteReader sd, int depth);
    bool envelopedDataOk(ByteReader ed, int depth);
    bool read(ByteReader &in, int depth, BoundValue &v);
    bool skipLevel(ByteReader &in, int depth);
    int countValues(ByteReader content, int depth, int max);
    bool countOk(int count, int max, const char *what);
    bool countLevel(ByteReader &in, int depth, uint64_t &n, uint64_t max);
    bool signerOk(ByteReader signer, int depth);
    bool certsOrCrlsOk(const BoundValue &field, int depth);

    LogBase &m_log;
    LogNull m_quiet; // the header reader's complaints: bad input is the loader's to report
};

// Reads the value at in and moves past it. False at the end of the input, at an end-of-contents
// marker and for a value that cannot be read (a bad header, a length past the end, too deep).
bool CmsBoundWalk::read(ByteReader &in, int depth, BoundValue &v) {
    ByteReader r = in;
    if (depth > kAsnMaxDepth || !parseAsnHeader(r, v.h, AsnHeaderWording::Items, m_quiet) || v.h.endOfContents)
        return false;
    if (!v.h.indefinite) {
        if (!r.getBytes(v.h.length, v.content)) return false;
        in = r;
        return true;
    }
    if (!v.h.constructed) return false;
    const uint8_t *start = r.data();
    if (!skipLevel(r, depth + 1)) return false;
    // The content ends where its end-of-contents octets begin.
    v.content = ByteReader(start, size_t(r.data() - start) - 2);
    in = r;
    return true;
}

// Moves past the values of an indefinite-length content and its end-of-contents octets.
bool CmsBoundWalk::skipLevel(ByteReader &in, int depth) {
    BoundValue v;
    while (read(in, depth, v)) {}
    uint8_t a = 0, b = 0;
    return in.getU8(a) && in.getU8(b) && a == 0 && b == 0;
}

// The values of a content, counted until the count passes max (so that a huge set stops early).
int CmsBoundWalk::countValues(ByteReader content, int depth, int max) {
    BoundValue v;
    int n = 0;
    while (n <= max && read(content, depth, v))
        ++n;
    return n;
}

// False, with the line, when the count passes its bound.
bool CmsBoundWalk::countOk(int count, int max, const char *what) {
    if (count <= max) return true;
    StringBuffer line("The CMS message has more than ");
    if (line.appendInt(max) && line.append(" ") && line.append(what) && line.append("."))
        m_log.logError(line.getString());
    return false;
}

// Counts into n every value of one level and of the levels below it, in one pass, until n passes
// max; false when a value cannot be read, which ends the count there. An indefinite-length level
// ends at its end-of-contents octets, which it consumes.
bool CmsBoundWalk::countLevel(ByteReader &in, int depth, uint64_t &n, uint64_t max) {
    while (n <= max && !in.empty()) {
        AsnHeader h;
        if (depth > kAsnMaxDepth || !parseAsnHeader(in, h, AsnHeaderWording::Items, m_quiet)) return false;
        if (h.endOfContents) return true;
        ++n;
        if (h.indefinite) {
            if (!h.constructed || !countLevel(in, depth + 1, n, max)) return false;
            continue;
        }
        ByteReader content;
        if (!in.getBytes(h.length, content)) return false;
        if (h.constructed && !countLevel(content, depth + 1, n, max)) return false;
    }
    return true;
}

// The first value of the DER and every value inside it (the loaders ignore what follows it).
bool CmsBoundWalk::elementsOk(const DataBuffer &der, const char *what) {
    const uint64_t max = kCmsMaxElements + der.getSize() / kCmsBytesPerExtraElement;
    ByteReader in(der);
    BoundValue first;
    uint64_t n = 0;
    if (read(in, 1, first)) {
        n = 1;
        if (first.h.constructed) (void)countLevel(first.content, 2, n, max);
    }
    if (n <= max) return true;
    StringBuffer line("The ");
    if (line.append(what) && line.append(" has more than ") && line.appendInt64(int64_t(max)) &&
        line.append(" ASN.1 values, more than its size allows."))
        m_log.logError(line.getString());
    return false;
}

// A SignerInfo's attribute sets are its context-specific fields ([0] signed, [1] unsigned).
bool CmsBoundWalk::signerOk(ByteReader signer, int depth) {
    BoundValue field;
    int attributes = 0;
    while (read(signer, depth, field))
        if (field.h.tagClass == kAsnContext && field.h.constructed)
            attributes += countValues(field.content, depth + 1, kCmsMaxAttributesPerSigner);
    return countOk(attributes, kCmsMaxAttributesPerSigner, "attributes in one SignerInfo");
}

// CertificateSet [0] and RevocationInfoChoices [1], of a SignedData or an OriginatorInfo.
bool CmsBoundWalk::certsOrCrlsOk(const BoundValue &field, int depth) {
    if (field.is(kAsnContext, 0))
        return countOk(countValues(field.content, depth, kCmsMaxCertificates), kCmsMaxCertificates, "certificates");
    if (field.is(kAsnContext, 1)) return countOk(countValues(field.content, depth, kCmsMaxCrls), kCmsMaxCrls, "CRLs");
    return true;
}

// SignedData: version, digestAlgorithms, encapContentInfo, [0] certificates, [1] crls, signerInfos
// (the loader takes the last field it reads as the signers).
bool CmsBoundWalk::signedDataOk(ByteReader sd, int depth) {
    BoundValue field, last;
    int index = 0;
    for (; read(sd, depth, field); ++index) {
        if (index == 1 && !countOk(countValues(field.content, depth + 1, kCmsMaxDigestAlgorithms),
                                   kCmsMaxDigestAlgorithms, "digest algorithms"))
            return false;
        if (index >= 3 && !certsOrCrlsOk(field, depth + 1)) return false;
        last = field;
    }
    if (index == 0) return true;
    if (!countOk(countValues(last.content, depth + 1, kCmsMaxSignerInfos), kCmsMaxSignerInfos, "SignerInfos"))
        return false;
    BoundValue signer;
    while (read(last.content, depth + 1, signer))
        if (!signerOk(signer.content, depth + 2)) return false;
    return true;
}

// EnvelopedData: version, [0] originatorInfo, recipientInfos (the first SET), encryptedContentInfo,
// [1] unprotectedAttrs.
bool CmsBoundWalk::envelopedDataOk(ByteReader ed, int depth) {
    BoundValue field;
    bool recipientsSeen = false;
    while (read(ed, depth, field)) {
        if (field.is(kAsnContext, 0) && field.h.constructed) {
            BoundValue part;
            ByteReader originator = field.content;
            while (read(originator, depth + 1, part))
                if (!certsOrCrlsOk(part, depth + 2)) return false;
        }
        if (recipientsSeen || !field.is(kAsnUniversal, 17)) continue;
        recipientsSeen = true;
        if (!countOk(countValues(field.content, depth + 1, kCmsMaxRecipients), kCmsMaxRecipients, "recipients"))
            return false;
    }
    return true;
}

// The kind of the message at in and its content structure: a ContentInfo's (its type, then [0]
// EXPLICIT the structure), or a content structure of version 0 without its ContentInfo, taken as the
// expected kind. kPkcs7None for any other kind or shape. depth: the level of the structure's fields.
int CmsBoundWalk::kindOf(ByteReader &in, int expectedType, ByteReader &content, int &depth) {
    BoundValue top, first, explicit0, structure;
    if (!read(in, 1, top) || !top.h.constructed) return kPkcs7None;
    ByteReader fields = top.content;
    if (!read(fields, 2, first)) return kPkcs7None;
    if (first.is(kAsnUniversal, 2) && first.content.remaining() == 1 && *first.content.data() == 0) {
        content = top.content;
        depth = 2;
        return expectedType;
    }
    if (!first.is(kAsnUniversal, 6) || !read(fields, 2, explicit0) || !explicit0.is(kAsnContext, 0) ||
        !read(explicit0.content, 3, structure))
        return kPkcs7None;
    content = structure.content;
    depth = 4;
    return der::oidEquals(first.content, kOidSignedData)      ? kPkcs7SignedData
           : der::oidEquals(first.content, kOidEnvelopedData) ? kPkcs7EnvelopedData
                                                              : kPkcs7None;
}

bool CmsBoundWalk::countsOk(const DataBuffer &der, int expectedType) {
    ByteReader in(der);
    ByteReader content;
    int depth = 0;
    const int kind = kindOf(in, expectedType, content, depth);
    if (kind == kPkcs7SignedData) return signedDataOk(content, depth);
    return kind != kPkcs7EnvelopedData || envelopedDataOk(content, depth);
}

} // namespace

bool cmsWithinBounds(const DataBuffer &der, int expectedType, LogBase &log) {
    CmsBoundWalk walk(log);
    return walk.countsOk(der, expectedType) && walk.elementsOk(der, "CMS message");
}

bool cmsElementsWithinBound(const DataBuffer &der, LogBase &log) {
    CmsBoundWalk walk(log);
    return walk.elementsOk(der, "DER structure");
}

} // namespace sarvik
