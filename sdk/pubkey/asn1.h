// Asn1: the shared, locked ASN.1 node tree (X.680/X.690). BER is read (definite and indefinite
// lengths, tags of up to four following octets, lengths of up to four octets), DER is written; a
// node remembers an indefinite length, a length written in long form and constructed content left
// undecoded, so such values are written back with their own octets. Certificates, CMS, OCSP and key
// files are decoded into these trees and built from them.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class ByteReader;
class ClsXml;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class StringBuffer;
class mp_int;

// Nesting deeper than this is refused by every ASN.1 reader and writer, so hostile input cannot
// exhaust the stack.
static const int kAsnMaxDepth = 64;

enum AsnTagClass : uint8_t { kAsnUniversal = 0, kAsnApplication = 1, kAsnContext = 2, kAsnPrivate = 3 };

class Asn1 : public RefCountedObject {
public:
    // A new empty node (universal, tag 0, primitive) with reference count 0; null without memory.
    static Asn1 *createNewObject();
    ~Asn1() override;
    Asn1(const Asn1 &) = delete;
    Asn1 &operator=(const Asn1 &) = delete;

    // Frees the content (wiped) and the children, and resets the node to universal tag 0, primitive.
    void clear();

    // ---- decoding and encoding ----
    // Decodes the undecoded content of a shallow node into children (their own constructed content
    // decoded too when expand is set). True when there was nothing to decode.
    bool expandContent(bool expand, LogBase &log);
    bool decodeRawContent(bool deep, LogBase &log) { return expandContent(deep, log); }
    // Appends the node's encoding. An indefinite length is kept only with keepIndefinite.
    [[nodiscard]] bool encodeDer(DataBuffer &out, bool keepIndefinite, LogBase &log);
    // Appends the node's DER as a SET OF (X.690 11.6): its children's encodings in ascending order,
    // compared as octet strings with the shorter padded by zero octets; the children keep their own
    // order. For the sets whose receivers check their DER (signed attributes). False for a
    // primitive node.
    [[nodiscard]] bool encodeDerSetOf(DataBuffer &out, LogBase &log);
    // A definite length: one octet below 128 (81 first when longForm), else 80 + n and n octets.
    static bool writeLength(uint32_t length, bool longForm, DataBuffer &out);
    // The same octets into out (at most 5); returns their number.
    static uint32_t lengthOctets(uint32_t length, bool longForm, uint8_t *out);

    // ---- factories: each returns a new node with one reference, or null ----
    static Asn1 *newBoolean(bool value);
    static Asn1 *newInteger(int32_t value);
    // An unsigned big-endian magnitude; 00 goes in front of a first octet of 80 or more. Null for none.
    static Asn1 *newIntegerUnsigned(const uint8_t *bytes, uint32_t n);
    static Asn1 *newUnsignedInteger(const uint8_t *bytes, uint32_t n) { return newIntegerUnsigned(bytes, n); }
    // Exactly these content octets; null for none.
    static Asn1 *newIntegerBytes(const uint8_t *bytes, uint32_t n);
    // The magnitude of a big integer (zero is 02 01 00).
    static Asn1 *newIntegerFromMpInt(const mp_int &value);
    // An unused-bits octet of 00, then the bytes.
    static Asn1 *newBitString(const uint8_t *bytes, uint32_t n);
    static Asn1 *newOctetString(const uint8_t *bytes, uint32_t n);
    static Asn1 *newNull();
    // Null when the text is not an OID.
    static Asn1 *newOid(const char *dotted);
    // A primitive universal value of any string tag with the text's octets (null text: empty).
    static Asn1 *newString(uint32_t universalTag, const char *text);
    // The text when it is longer than 4 characters, otherwise the current time.
    static Asn1 *newUtcTime(const char *text);
    static Asn1 *newUtcTimeNow(); // YYMMDDhhmmssZ in UTC
    static Asn1 *newSequence();
    static Asn1 *newSet();
    static Asn1 *newConstructedOctets();
    static Asn1 *newUniversal(uint32_t tag, bool primitive, const uint8_t *bytes, uint32_t n);
    static Asn1 *newContextConstructed(uint32_t tag);
    // Takes over the buffer (none: empty content) and marks it for wiping.
    static Asn1 *newContextPrimitive(uint32_t tag, DataBuffer *content);
    // The ASN.1 XML form at the object's current node; null when nothing there converts.
    static Asn1 *fromXml(ClsXml &xml, LogBase &log);

    // ---- the node itself ----
    uint8_t getTagClass() const { return m_tagClass; }
    uint32_t getTag() const { return m_tag; }
    bool isPrimitive() const { return m_primitive; }
    bool isConstructed() const { return !m_primitive; }
    bool isIndefinite() const { return m_indefinite; }
    bool hasLongFormLength() const { return m_longFormLength; }
    uint32_t getContentLength() const { return m_length; }
    // Re-tagging before encoding (a SET written as [0], a [n] written as a universal SET).
    void setTagClass(uint8_t tagClass) { m_tagClass = tagClass & 3; }
    void setTag(uint32_t tag) { m_tag = tag; }

    bool isSequence() const { return m_tag == 16; }
    bool isInteger() const { return m_tag == 2; }
    bool isOid() const { return m_tag == 6; }
    bool isOctetString() const { return m_tag == 4; }
    bool isBitString() const { return m_tag == 3; }

    // ---- children ----
    int numSubItems() const;
    // The child without a new reference (valid while this node holds it); null when out of range.
    Asn1 *getSubItem(int index);
    // Takes over the caller's reference in every case; false for a primitive node, a null child or
    // no memory (the child is then released).
    bool appendSubItem(Asn1 *child);
    bool removeSubItem(int index);

    // ---- content readers ----
    // Appends the content octets; true also when there are none.
    bool getContentDb(DataBuffer &out);
    // The dotted text (cleared first); false for another tag or no content.
    bool getOidText(StringBuffer &out);
    // Makes the node a primitive universal OBJECT IDENTIFIER; false (and no content) when the text
    // is not an OID.
    bool setOidFromText(const char *dotted);
    // A BIT STRING's octets after its unused-bits octet (cleared first); false for another tag.
    bool getBitStringBytes(DataBuffer &out);
    bool getBitStringContent(DataBuffer &out) { return getBitStringBytes(out); }
    // The content (cleared first) with 00 dropped in front of FF and an octet of 80 or more.
    bool getIntegerBytes(DataBuffer &out);
    // That content as an unsigned magnitude; false when there is none.
    bool getMpInt(mp_int &out);
    // That magnitude as a 32-bit value; false when there is no content or it needs more than 32 bits.
    bool asInt(int32_t &out);
    int32_t intValue();
    bool childIntValue(int index, int32_t &out);
    bool getInteger(int32_t &out) { return isInteger() && asInt(out); }
    int32_t getIntValue() { return intValue(); }
    bool getChildInteger(int index, int32_t &out) {
        Asn1 *child = getSubItem(index);
        return child && child->getInteger(out);
    }
    // Every content octet as an unsigned magnitude.
    bool getContentMpInt(mp_int &out, LogBase &log);
    bool getOctetsAsMpInt(mp_int &out, LogBase &log) { return getContentMpInt(out, log); }
    // The INTEGER encoded inside a BIT STRING (public keys).
    bool getBitStringMpInt(mp_int &out, LogBase &log);
    bool getBitStringInteger(mp_int &out, LogBase &log) { return getBitStringMpInt(out, log); }
    // The integer content (leading-octet rule as getIntegerBytes) as one line of Base64.
    bool getIntegerB64(StringBuffer &out, LogBase &log);
    bool contentToBase64(StringBuffer &out, LogBase &log) { return getIntegerB64(out, log); }
    bool getBitStringIntegerB64(StringBuffer &out, LogBase &log);
    bool bitStringIntegerToBase64(StringBuffer &out, LogBase &log) { return getBitStringIntegerB64(out, log); }
    // The content as an unsigned value in Base64 (standard, or URL-safe without padding); an odd
    // count above 2 drops a leading 00. The padded form first fills zeros in front up to minLength.
    bool getUnsignedB64(StringBuffer &out, bool standardAlphabet, LogBase &log);
    bool getUnsignedB64Padded(StringBuffer &out, bool standardAlphabet, uint32_t minLength, LogBase &log);
    bool integerToBase64(StringBuffer &out, bool standardAlphabet, LogBase &log) {
        return getUnsignedB64(out, standardAlphabet, log);
    }
    bool integerToBase64Sized(StringBuffer &out, bool standardAlphabet, uint32_t minLength, LogBase &log) {
        return getUnsignedB64Padded(out, standardAlphabet, minLength, log);
    }

private:
    friend class Asn1Codec;
    Asn1();

    const uint8_t *contentPtr() const;
    bool setContent(const uint8_t *bytes, uint32_t n);
    void takeContent(DataBuffer *content);
    bool ensureChildren();
    Asn1 *childAt(int index) const;
    bool unsignedB64(StringBuffer &out, bool standardAlphabet, uint32_t minLength);

    ExtPtrArray *m_children;
    uint8_t m_tagClass;
    bool m_primitive;
    bool m_indefinite;
    bool m_longFormLength;
    uint32_t m_tag;
    uint32_t m_length;
    uint8_t m_inline[4];
    DataBuffer *m_content;
    DataBuffer *m_rawContent;
};

// Decodes the first value of the octets, every constructed value expanded; the new tree (one
// reference, the caller's) or null. consumed (may be null) receives the octets that value used.
Asn1 *DecodeToAsn(const uint8_t *bytes, uint32_t n, uint32_t *consumed, LogBase &log);
// The first value with a constructed content kept undecoded (written back as it came).
Asn1 *decodeToAsnShallow(const uint8_t *bytes, uint32_t n, LogBase &log);

// The hash, mask-generation hash and salt length of an RSASSA-PSS AlgorithmIdentifier (RFC 4055),
// absent fields taking their defaults: SHA-1, MGF1 with SHA-1, 20.
bool parseRsaSsaPssParams(Asn1 *algorithmIdentifier, int &hashId, int &mgfHashId, int &saltLength, LogBase &log);

} // namespace sarvik
