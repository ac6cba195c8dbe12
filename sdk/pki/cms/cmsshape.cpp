#include "sdk/pki/cms/cmsshape.h"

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

enum : uint32_t {
    kShapeUniBoolean = 1,
    kShapeUniInteger = 2,
    kShapeUniBitString = 3,
    kShapeUniOctetString = 4,
    kShapeUniNull = 5,
    kShapeUniOid = 6,
    kShapeUniEnumerated = 10,
    kShapeUniSequence = 16,
    kShapeUniSet = 17,
};

// The universal tag of the pieces of a constructed string (X.690 8.6.4, 8.7.3, 8.23.6): BIT STRINGs
// for a BIT STRING, OCTET STRINGs for an OCTET STRING, a character string or a time; -1 for the
// other types.
int shapePieceTag(uint32_t tag) {
    if (tag == kShapeUniBitString) return kShapeUniBitString;
    const bool characters = tag == 7 || tag == 12 || (tag >= 18 && tag <= 28) || tag == 30;
    return tag == kShapeUniOctetString || characters ? int(kShapeUniOctetString) : -1;
}

// X.690 8.3.2: one octet, or a first nine bits that are neither all zero nor all one.
bool shapeIntegerMinimal(const uint8_t *c, size_t n) {
    if (n == 1) return true;
    return n > 1 && !(c[0] == 0x00 && !(c[1] & 0x80)) && !(c[0] == 0xff && (c[1] & 0x80));
}

// X.690 8.19.2: subidentifiers in their fewest octets (none starting 0x80), the last one ended.
bool shapeOidValid(const uint8_t *c, size_t n) {
    if (n == 0 || (c[n - 1] & 0x80)) return false;
    for (size_t i = 0; i < n; ++i)
        if (c[i] == 0x80 && (i == 0 || !(c[i - 1] & 0x80))) return false;
    return true;
}

// The fault of a universal value's form or content (X.690 8.2 to 8.6, 8.8, 8.9, 8.12 and 8.19), or
// null. content is empty for a constructed value.
const char *shapeUniversalFault(const AsnHeader &h, const ByteReader &content) {
    const uint8_t *c = content.data();
    const size_t n = content.remaining();
    switch (h.tag) {
    case kShapeUniSequence:
    case kShapeUniSet:
        return h.constructed ? nullptr : "is a SEQUENCE or SET in primitive form";
    case kShapeUniBoolean:
        return !h.constructed && n == 1 ? nullptr : "is a BOOLEAN that is not one octet";
    case kShapeUniNull:
        return !h.constructed && n == 0 ? nullptr : "is a NULL with content";
    case kShapeUniInteger:
    case kShapeUniEnumerated:
        return !h.constructed && shapeIntegerMinimal(c, n) ? nullptr : "is an INTEGER not in its fewest octets";
    case kShapeUniOid:
        return !h.constructed && shapeOidValid(c, n) ? nullptr : "is not a valid OBJECT IDENTIFIER";
    case kShapeUniBitString:
        return h.constructed || (n >= 1 && c[0] <= 7 && (n > 1 || c[0] == 0)) ? nullptr
                                                                              : "is a BIT STRING with bad unused bits";
    default:
        return nullptr;
    }
}

enum class ShapeForm { kPrimitive, kConstructed, kEither };

// The tag and form a field must carry.
struct ShapeTag {
    uint8_t tagClass;
    uint32_t number;
    ShapeForm form;
};
const ShapeTag kShapeSequence{kAsnUniversal, kShapeUniSequence, ShapeForm::kConstructed};
const ShapeTag kShapeSet{kAsnUniversal, kShapeUniSet, ShapeForm::kConstructed};
const ShapeTag kShapeInteger{kAsnUniversal, kShapeUniInteger, ShapeForm::kPrimitive};
const ShapeTag kShapeOid{kAsnUniversal, kShapeUniOid, ShapeForm::kPrimitive};
const ShapeTag kShapeOctets{kAsnUniversal, kShapeUniOctetString, ShapeForm::kEither};
const ShapeTag kShapeContext0{kAsnContext, 0, ShapeForm::kConstructed};
const ShapeTag kShapeContext1{kAsnContext, 1, ShapeForm::kConstructed};
const ShapeTag kShapeKeyId{kAsnContext, 0, ShapeForm::kPrimitive};

// One value of checked BER: its header, its content (without the end-of-contents octets of an
// indefinite length) and where it starts.
struct ShapeValue {
    AsnHeader h;
    ByteReader content;
    bool is(const ShapeTag &t) const {
        return h.tagClass == t.tagClass && h.tag == t.number &&
               (t.form == ShapeForm::kEither || h.constructed == (t.form == ShapeForm::kConstructed));
    }
};

// Where a field sits, from the SignedData down ("signerInfos[0].sid.issuer"), written out only for
// a fault.
struct ShapePath {
    const ShapePath *parent;
    const char *name;
    int index; // -1: none
};

bool appendShapePath(const ShapePath *p, StringBuffer &out) {
    if (!p) return true;
    if (!appendShapePath(p->parent, out) || (p->parent && !out.append("."))) return false;
    return out.append(p->name) && (p->index < 0 || (out.append("[") && out.appendInt(p->index) && out.append("]")));
}

// Reads the next value of BER already checked and moves past it; false at the end and at an
// end-of-contents marker.
bool shapeRead(ByteReader &in, ShapeValue &v, LogBase &quiet) {
    ByteReader r = in;
    if (!parseAsnHeader(r, v.h, AsnHeaderWording::Items, quiet) || v.h.endOfContents) return false;
    if (v.h.indefinite) {
        const uint8_t *start = r.data();
        for (ShapeValue child; shapeRead(r, child, quiet);) {}
        const uint8_t *end = r.data();
        AsnHeader eoc;
        if (!parseAsnHeader(r, eoc, AsnHeaderWording::Items, quiet) || !eoc.endOfContents) return false;
        v.content = ByteReader(start, size_t(end - start));
    } else if (!r.getBytes(v.h.length, v.content)) {
        return false;
    }
    in = r;
    return true;
}

// The fields of one constructed value, read one ahead as they are taken.
class ShapeFields {
public:
    ShapeFields(const ShapeValue &parent, LogBase &quiet) : m_in(parent.content), m_quiet(quiet) {
        m_ahead = shapeRead(m_in, m_next, m_quiet);
    }
    // The next field when it carries the tag (and moves on); false otherwise.
    bool take(const ShapeTag &tag, ShapeValue &out) { return m_ahead && m_next.is(tag) && next(out); }
    // The next field whatever its tag; false at the end.
    bool next(ShapeValue &out) {
        if (!m_ahead) return false;
        out = m_next;
        m_ahead = shapeRead(m_in, m_next, m_quiet);
        return true;
    }
    bool done() const { return !m_ahead; }

private:
    ByteReader m_in;
    LogBase &m_quiet;
    ShapeValue m_next;
    bool m_ahead = false;
};

class ShapeCheck {
public:
    ShapeCheck(const DataBuffer &der, LogBase &log) : m_der(der), m_log(log) {}

    bool berValid();
    bool structuresValid(bool bare);

private:
    bool value(ByteReader &in, int depth, int pieceTag, bool &endOfContents);
    bool contents(ByteReader &in, bool indefinite, int depth, int pieceTag, const uint8_t *opened);

    bool signedData(const ShapeValue &sd, const ShapePath &path);
    bool encapsulatedContent(const ShapeValue &encap, const ShapePath &path);
    bool signer(const ShapeValue &si, const ShapePath &path);
    bool issuerAndSerial(const ShapeValue &ias, const ShapePath &path);
    bool name(const ShapeValue &name, const ShapePath &path);
    bool algorithm(const ShapeValue &alg, const ShapePath &path);
    bool attributes(const ShapeValue &attrs, const ShapePath &path);
    bool choices(const ShapeValue &set, const char *name, const ShapePath &path, bool crls);

    bool faultAt(const uint8_t *at, const char *what);
    bool fault(const ShapePath &path, const char *what);
    bool missing(const ShapePath &parent, const char *field) {
        const ShapePath at{&parent, field, -1};
        return fault(at, "is missing or has a wrong tag");
    }

    const DataBuffer &m_der;
    LogBase &m_log;
    LogNull m_quiet; // the header reader's own complaints: the fault is reported here
};

// ---- BER ----

bool ShapeCheck::faultAt(const uint8_t *at, const char *what) {
    StringBuffer line("Malformed CMS SignedData: the value at offset ");
    if (line.appendInt64(int64_t(at - m_der.getData())) && line.append(" ") && line.append(what) && line.append("."))
        m_log.logError(line.getString());
    return false;
}

// Checks the value at in and moves past it (its end-of-contents octets too); endOfContents is set
// instead when in holds an end-of-contents marker.
bool ShapeCheck::value(ByteReader &in, int depth, int pieceTag, bool &endOfContents) {
    endOfContents = false;
    const uint8_t *at = in.data();
    AsnHeader h;
    if (!parseAsnHeader(in, h, AsnHeaderWording::Items, m_quiet)) return faultAt(at, "has a malformed header");
    if (h.endOfContents) {
        endOfContents = true;
        return true;
    }
    if (depth > kAsnMaxDepth) return faultAt(at, "nests deeper than 64 levels");
    if (pieceTag >= 0 && (h.tagClass != kAsnUniversal || h.tag != uint32_t(pieceTag)))
        return faultAt(at, "is not a string of the kind of the constructed string holding it");
    if (h.indefinite && !h.constructed) return faultAt(at, "is primitive with an indefinite length");
    ByteReader content;
    if (!h.indefinite && !in.getBytes(h.length, content)) return faultAt(at, "runs past the end of what holds it");
    if (h.tagClass == kAsnUniversal)
        if (const char *f = shapeUniversalFault(h, h.constructed ? ByteReader() : content)) return faultAt(at, f);
    if (!h.constructed) return true;
    const int pieces = h.tagClass == kAsnUniversal ? shapePieceTag(h.tag) : -1;
    return h.indefinite ? contents(in, true, depth + 1, pieces, at) : contents(content, false, depth + 1, pieces, at);
}

// The values of one content. An indefinite content ends at its end-of-contents octets, consumed
// here, which must come before what holds it ends; a definite one ends with its octets.
bool ShapeCheck::contents(ByteReader &in, bool indefinite, int depth, int pieceTag, const uint8_t *opened) {
    while (!in.empty()) {
        const uint8_t *at = in.data();
        bool endOfContents = false;
        if (!value(in, depth, pieceTag, endOfContents)) return false;
        if (endOfContents) return indefinite || faultAt(at, "is an end-of-contents marker that ends nothing");
    }
    return !indefinite || faultAt(opened, "has no end-of-contents octets");
}

bool ShapeCheck::berValid() {
    ByteReader in(m_der);
    bool endOfContents = false;
    return value(in, 1, -1, endOfContents) && (!endOfContents || faultAt(m_der.getData(), "is empty"));
}

// ---- the structures, over BER already checked ----

bool ShapeCheck::fault(const ShapePath &path, const char *what) {
    StringBuffer line("Malformed CMS SignedData: ");
    if (appendShapePath(&path, line) && line.append(" ") && line.append(what) && line.append("."))
        m_log.logError(line.getString());
    return false;
}

// ContentInfo: contentType, [0] EXPLICIT the SignedData, nothing more.
bool ShapeCheck::structuresValid(bool bare) {
    ShapeValue top, explicit0, sd, oid;
    ByteReader in(m_der);
    if (!shapeRead(in, top, m_quiet)) return false;
    if (bare) return signedData(top, ShapePath{nullptr, "SignedData", -1});
    const ShapePath root{nullptr, "ContentInfo", -1};
    ShapeFields info(top, m_quiet);
    if (!info.take(kShapeOid, oid)) return missing(root, "contentType");
    if (!info.take(kShapeContext0, explicit0)) return missing(root, "content");
    if (!info.done()) return fault(root, "has an element after its last field");
    const ShapePath content{&root, "content", -1};
    ShapeFields wrapped(explicit0, m_quiet);
    if (!wrapped.take(kShapeSequence, sd)) return missing(content, "SignedData");
    if (!wrapped.done()) return fault(content, "holds more than the SignedData");
    return signedData(sd, ShapePath{nullptr, "SignedData", -1});
}

// SignedData: version, digestAlgorithms, encapContentInfo, [0] certificates, [1] crls, signerInfos.
bool ShapeCheck::signedData(const ShapeValue &sd, const ShapePath &path) {
    ShapeValue version, digests, encap, certs, crls, signers, v;
    ShapeFields f(sd, m_quiet);
    if (!f.take(kShapeInteger, version)) return missing(path, "version");
    if (!f.take(kShapeSet, digests)) return missing(path, "digestAlgorithms");
    ShapeFields algorithms(digests, m_quiet);
    for (int i = 0; algorithms.next(v); ++i) {
        const ShapePath at{&path, "digestAlgorithms", i};
        if (!v.is(kShapeSequence)) return fault(at, "is not an AlgorithmIdentifier");
        if (!algorithm(v, at)) return false;
    }
    if (!f.take(kShapeSequence, encap)) return missing(path, "encapContentInfo");
    if (!encapsulatedContent(encap, ShapePath{&path, "encapContentInfo", -1})) return false;
    if (f.take(kShapeContext0, certs) && !choices(certs, "certificates", path, false)) return false;
    if (f.take(kShapeContext1, crls) && !choices(crls, "crls", path, true)) return false;
    if (!f.take(kShapeSet, signers)) return missing(path, "signerInfos");
    if (!f.done()) return fault(path, "has an element after its last field");
    ShapeFields list(signers, m_quiet);
    for (int i = 0; list.next(v); ++i) {
        const ShapePath at{&path, "signerInfos", i};
        if (!v.is(kShapeSequence)) return fault(at, "is not a SignerInfo");
        if (!signer(v, at)) return false;
    }
    return true;
}

// eContentType, then [0] EXPLICIT the content as an OCTET STRING when it is encapsulated.
bool ShapeCheck::encapsulatedContent(const ShapeValue &encap, const ShapePath &path) {
    ShapeValue oid, explicit0, octets;
    ShapeFields f(encap, m_quiet);
    if (!f.take(kShapeOid, oid)) return missing(path, "eContentType");
    if (f.take(kShapeContext0, explicit0)) {
        const ShapePath content{&path, "eContent", -1};
        ShapeFields wrapped(explicit0, m_quiet);
        if (!wrapped.take(kShapeOctets, octets)) return fault(content, "is not an OCTET STRING");
        if (!wrapped.done()) return fault(content, "holds more than its OCTET STRING");
    }
    return f.done() || fault(path, "has an element after its last field");
}

// Each CertificateChoices is a Certificate or one of the [0] to [3] alternatives; each
// RevocationInfoChoice a CertificateList or [1] other.
bool ShapeCheck::choices(const ShapeValue &set, const char *name, const ShapePath &path, bool crls) {
    ShapeValue v;
    ShapeFields list(set, m_quiet);
    for (int i = 0; list.next(v); ++i) {
        const bool alternative = v.h.tagClass == kAsnContext && v.h.constructed && (crls ? v.h.tag == 1 : v.h.tag <= 3);
        if (!v.is(kShapeSequence) && !alternative)
            return fault(ShapePath{&path, name, i}, crls ? "is not a CRL" : "is not a certificate");
    }
    return true;
}

// SignerInfo: version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, signature,
// [1] unsignedAttrs.
bool ShapeCheck::signer(const ShapeValue &si, const ShapePath &path) {
    ShapeValue version, sid, digest, signedAttrs, signature, sigAlg, unsignedAttrs;
    ShapeFields f(si, m_quiet);
    if (!f.take(kShapeInteger, version)) return missing(path, "version");
    if (f.take(kShapeSequence, sid)) {
        if (!issuerAndSerial(sid, ShapePath{&path, "sid", -1})) return false;
    } else if (!f.take(kShapeKeyId, sid)) {
        return missing(path, "sid");
    }
    if (!f.take(kShapeSequence, digest)) return missing(path, "digestAlgorithm");
    if (!algorithm(digest, ShapePath{&path, "digestAlgorithm", -1})) return false;
    if (f.take(kShapeContext0, signedAttrs) && !attributes(signedAttrs, ShapePath{&path, "signedAttrs", -1}))
        return false;
    if (!f.take(kShapeSequence, sigAlg)) return missing(path, "signatureAlgorithm");
    if (!algorithm(sigAlg, ShapePath{&path, "signatureAlgorithm", -1})) return false;
    if (!f.take(kShapeOctets, signature)) return missing(path, "signature");
    if (f.take(kShapeContext1, unsignedAttrs) && !attributes(unsignedAttrs, ShapePath{&path, "unsignedAttrs", -1}))
        return false;
    return f.done() || fault(path, "has an element after its last field");
}

bool ShapeCheck::issuerAndSerial(const ShapeValue &ias, const ShapePath &path) {
    ShapeValue issuer, serial;
    ShapeFields f(ias, m_quiet);
    if (!f.take(kShapeSequence, issuer)) return missing(path, "issuer");
    if (!name(issuer, ShapePath{&path, "issuer", -1})) return false;
    if (!f.take(kShapeInteger, serial)) return missing(path, "serialNumber");
    return f.done() || fault(path, "has an element after its last field");
}

// Name: a SEQUENCE OF RelativeDistinguishedName, each a non-empty SET OF AttributeTypeAndValue
// SEQUENCE { type, value }.
bool ShapeCheck::name(const ShapeValue &name, const ShapePath &path) {
    ShapeValue rdn, atv, type, value;
    ShapeFields rdns(name, m_quiet);
    for (int i = 0; rdns.next(rdn); ++i) {
        const ShapePath rdnPath{&path, "rdn", i};
        if (!rdn.is(kShapeSet)) return fault(rdnPath, "is not a SET");
        ShapeFields atvs(rdn, m_quiet);
        if (atvs.done()) return fault(rdnPath, "is empty");
        for (int j = 0; atvs.next(atv); ++j) {
            const ShapePath atvPath{&rdnPath, "attribute", j};
            if (!atv.is(kShapeSequence)) return fault(atvPath, "is not a SEQUENCE");
            ShapeFields pair(atv, m_quiet);
            if (!pair.take(kShapeOid, type) || !pair.next(value) || !pair.done())
                return fault(atvPath, "is not a type and a value");
        }
    }
    return true;
}

// AlgorithmIdentifier: the algorithm and, when it has them, its parameters.
bool ShapeCheck::algorithm(const ShapeValue &alg, const ShapePath &path) {
    ShapeValue oid, parameters;
    ShapeFields f(alg, m_quiet);
    if (!f.take(kShapeOid, oid)) return missing(path, "algorithm");
    (void)f.next(parameters);
    return f.done() || fault(path, "has an element after its parameters");
}

// SignedAttributes and UnsignedAttributes: a non-empty SET OF Attribute SEQUENCE { attrType,
// attrValues SET }.
bool ShapeCheck::attributes(const ShapeValue &attrs, const ShapePath &path) {
    ShapeValue attr, type, values;
    ShapeFields list(attrs, m_quiet);
    if (list.done()) return fault(path, "is empty");
    for (int i = 0; list.next(attr); ++i) {
        const ShapePath at{&path, "attribute", i};
        if (!attr.is(kShapeSequence)) return fault(at, "is not a SEQUENCE");
        ShapeFields pair(attr, m_quiet);
        if (!pair.take(kShapeOid, type) || !pair.take(kShapeSet, values) || !pair.done())
            return fault(at, "is not a type and a SET of values");
    }
    return true;
}

// A ContentInfo of the signedData type, or (as the loader takes it) a bare content structure of
// version 0 expected to be a SignedData; kind is false for anything else.
bool shapeSignedDataKind(const DataBuffer &der, int expectedType, bool &bare) {
    ByteReader in(der);
    AsnHeader top, first;
    ByteReader content;
    LogNull quiet;
    if (!parseAsnHeader(in, top, AsnHeaderWording::Items, quiet) || top.tagClass != kAsnUniversal ||
        top.tag != kShapeUniSequence || !top.constructed ||
        !parseAsnHeader(in, first, AsnHeaderWording::Items, quiet) || first.indefinite ||
        first.tagClass != kAsnUniversal || !in.getBytes(first.length, content))
        return false;
    uint8_t version = 0xff;
    bare = first.tag == kShapeUniInteger && content.remaining() == 1 && content.peekU8(version) && version == 0;
    if (bare) return expectedType == kPkcs7SignedData;
    return first.tag == kShapeUniOid && der::oidEquals(content, kOidSignedData);
}

} // namespace

bool shapeJoinsPieces(uint32_t tag) {
    return shapePieceTag(tag) == int(kShapeUniOctetString);
}

bool cmsSignedDataShapeOk(const DataBuffer &der, int expectedType, LogBase &log) {
    bool bare = false;
    if (!shapeSignedDataKind(der, expectedType, bare)) return true;
    ShapeCheck check(der, log);
    return check.berValid() && check.structuresValid(bare);
}

} // namespace sarvik
