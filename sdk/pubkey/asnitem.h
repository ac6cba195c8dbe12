// AsnItem: the light, singly owned ASN.1 node, and the DER writer of the universal types that
// signatures and digest structures need (SEQUENCE, SET OF in X.690 11.6 order, BOOLEAN, NULL,
// INTEGER, BIT STRING, OCTET STRING, OBJECT IDENTIFIER, UTF8String, PrintableString, T61String,
// IA5String, UTCTime). Anything outside that subset is refused rather than written with a wrong
// length. The XML form is written from these items too (asnxml.h).
#pragma once

#include <cstdint>
#include <functional>

#include "sdk/core/objectbase.h"
#include "sdk/core/qsorter.h"

namespace sarvik {

class DataBuffer;
class ExtPtrArray;
class LogBase;
class Oid;
class StringBuffer;
class mp_int;

class AsnItem : public NonRefCountedObj {
public:
    // A new empty item (everything 0), or null.
    static AsnItem *createNewObject();
    static AsnItem *create() { return createNewObject(); }
    AsnItem();
    ~AsnItem() override;
    AsnItem(const AsnItem &) = delete;
    AsnItem &operator=(const AsnItem &) = delete;

    // Frees the payload (wiped) and the children; every field back to 0.
    void clear();

    // ---- setters: each clears the item first; universal and primitive unless stated ----
    void setBoolean(bool value);
    bool setInteger(const uint8_t *bytes, uint32_t n);
    // With a length but no octets these leave the item unchanged and return false.
    bool setOctets(const uint8_t *bytes, uint32_t n);    // OCTET STRING
    bool setPrintable(const uint8_t *bytes, uint32_t n); // PrintableString
    bool setT61(const uint8_t *bytes, uint32_t n);       // T61String
    bool setIa5(const uint8_t *bytes, uint32_t n);       // IA5String
    bool setUtcTime(const uint8_t *bytes, uint32_t n);   // UTCTime
    void setNull();
    // Takes over arrays from newByteArray / newUint32Array / newUint16Array.
    void setBitFlags(uint8_t *flags, uint32_t count); // BIT STRING, one 0/1 octet per bit
    bool setOidArcs(const uint32_t *arcs, uint32_t count);
    void takeOidArcs(uint32_t *arcs, uint32_t count);
    void takeRelativeOidArcs(uint32_t *arcs, uint32_t count);
    void takeUtf16Units(uint16_t *units, uint32_t count); // UTF8String
    // Constructed items taking over a child list (none: a new empty one); false without memory.
    bool setSequence(ExtPtrArray *children);
    bool setSet(ExtPtrArray *children);
    bool setConstructed(uint32_t tag, uint8_t tagClass, ExtPtrArray *children);
    // Octets of any other class or type; false for the universal types with setters of their own
    // (BOOLEAN, BIT STRING, NULL, OBJECT IDENTIFIER, UTF8String, RELATIVE-OID).
    bool setPrimitive(uint32_t tag, uint8_t tagClass, const uint8_t *bytes, uint32_t n);
    // The item becomes an empty SEQUENCE; its child list, or null without memory.
    ExtPtrArray *makeSequence();
    ExtPtrArray *initSequence() { return makeSequence(); }

    // ---- appending to a constructed item (false when it has no child list) ----
    bool appendChild(AsnItem *child); // takes ownership, also on failure
    bool appendItem(AsnItem *child) { return appendChild(child); }
    // An INTEGER of the magnitude, 00 in front of a first octet of 80 or more; zero is 02 01 00. A
    // negative number is appended by its magnitude and gives false.
    bool appendInteger(const mp_int &value, LogBase &log);
    bool appendUnsignedMpInt(const mp_int &value, LogBase &log) { return appendInteger(value, log); }
    bool appendNull();
    bool appendOctets(const uint8_t *bytes, uint32_t n);
    bool appendOid(const Oid &oid); // false for an Oid without arcs

    // ---- reading ----
    bool isConstructed() const { return m_constructed != 0; }
    uint8_t getTagClass() const { return m_tagClass; }
    uint32_t getTag() const { return m_tag; }
    bool isFromConstructed() const { return m_fromConstructed != 0; }
    void setFromConstructed(bool on) { m_fromConstructed = on ? 1 : 0; }
    // Bits, arcs, UTF-16 units or octets, by the item's type.
    uint32_t getCount() const { return m_count; }
    bool getBool() const { return m_bool; }
    const uint8_t *octets() const { return static_cast<const uint8_t *>(m_data); }
    const uint32_t *arcs() const { return static_cast<const uint32_t *>(m_data); }
    const uint16_t *units() const { return static_cast<const uint16_t *>(m_data); }
    // Hands the octet payload to the caller (free with deleteArray); the item keeps no content.
    uint8_t *releaseOctets();
    ExtPtrArray *children() const { return m_children; }
    int numChildren() const;
    AsnItem *childAt(int index) const; // still owned by this item
    AsnItem *getChild(int index) const { return childAt(index); }
    // The content octets as an unsigned magnitude (none: zero). Always true.
    bool toMpInt(mp_int &out) const;
    bool getMpInt(mp_int &out) const { return toMpInt(out); }
    // Appends the dotted text of an OID or RELATIVE-OID, or "NOT AN OID".
    bool oidText(StringBuffer &out) const;
    bool oidToText(StringBuffer &out) const { return oidText(out); }

    // ---- writing ----
    [[nodiscard]] bool encodeDer(DataBuffer &out, LogBase &log) const;
    // The XML form (asnitem_xml.cpp). With extParts, contents above 256 octets go there as new
    // buffers (taken from the item when move is set) and the element names their index.
    bool writeXml(StringBuffer &out, ExtPtrArray *extParts, bool move, LogBase &log);
    bool toXml(StringBuffer &out, ExtPtrArray *extParts, bool move, LogBase &log) {
        return writeXml(out, extParts, move, log);
    }

private:
    bool writeXmlAt(StringBuffer &out, ExtPtrArray *extParts, bool move, int depth, LogBase &log);
    bool writeTaggedXml(StringBuffer &out, ExtPtrArray *extParts, bool move, int depth, LogBase &log);
    bool writeChildrenXml(StringBuffer &out, ExtPtrArray *extParts, bool move, int depth, LogBase &log);
    bool writeExternal(StringBuffer &out, ExtPtrArray &extParts, bool move);
    bool setBytes(uint32_t tag, uint8_t tagClass, const uint8_t *bytes, uint32_t n);
    bool appendNew(AsnItem *item);
    uint32_t payloadBytes() const;

    uint8_t m_constructed;
    uint8_t m_tagClass;
    uint8_t m_fromConstructed;
    bool m_bool;
    uint32_t m_tag;
    uint32_t m_count;
    ExtPtrArray *m_children; // owned, constructed items only
    void *m_data;            // owned array (deleteArray)
};

// X.690 11.6: SET OF components in ascending order of their encodings, the shorter one padded with
// trailing zero octets for the comparison. Elements are DerSlice values.
struct DerSlice {
    const uint8_t *bytes;
    uint32_t length;
};
class Der : public SarvikQSorter {
public:
    int compare(int mode, const void *a, const void *b) override;
};
// Appends the length and content octets of a SET OF: the count values, each encoded by encodeOne
// (which appends value i to the buffer it is given, wiped when freed), in the order Der gives
// them. False when a value fails, the content is too long for DER or memory runs out.
[[nodiscard]] bool appendSetOfBody(int count, const std::function<bool(int, DataBuffer &)> &encodeOne, DataBuffer &out);

// ---- the DER writer (each appends to out; false when the item is outside the subset) ----
[[nodiscard]] bool encodeItemDer(const AsnItem &item, DataBuffer &out, LogBase &log);
// A constructed value with that identifier octet around the children.
[[nodiscard]] bool encodeSequenceDer(const ExtPtrArray &children, uint8_t identifier, DataBuffer &out, LogBase &log);
// A SET OF (identifier 31) with its components sorted; they must share one tag number.
[[nodiscard]] bool encodeSetOfDer(const ExtPtrArray &children, DataBuffer &out, LogBase &log);
// The size of the children's DER, plus the header when asked; -1 when one is outside the subset.
int64_t derContentLength(const ExtPtrArray &children, bool withHeader);

bool writeBooleanDer(bool value, DataBuffer &out);
// Identifier, length (at most 16,777,215) and content.
bool writePrimitiveDer(uint8_t identifier, const uint8_t *bytes, uint32_t n, DataBuffer &out);
// At most 524,272 bits.
bool writeBitStringDer(const uint8_t *flags, uint32_t bits, DataBuffer &out);
// UTF-16 units as UTF-8, a surrogate pair as one four-octet character.
bool writeUtf8StringDer(const uint16_t *units, uint32_t count, DataBuffer &out);
// The UTF-8 octets of UTF-16 units appended, a surrogate pair as one four-octet character.
bool appendUtf8FromUnits(const uint16_t *units, uint32_t count, DataBuffer &out);
// Complete sizes of those encodings; 0 when they cannot be written.
uint64_t primitiveDerLength(uint32_t contentLength);
uint64_t bitStringDerLength(uint32_t bits);
uint64_t utf8StringDerLength(const uint16_t *units, uint32_t count);
// Bit flags to octets, the first flag in the top bit (ceil(bits / 8) octets), and back.
void packBits(const uint8_t *flags, uint32_t bits, uint8_t *out);
void unpackBits(const uint8_t *octets, uint32_t bits, uint8_t *flags);

} // namespace sarvik
