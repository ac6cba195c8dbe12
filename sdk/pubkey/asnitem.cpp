/*
 * Holds one ASN.1 value as a typed item and writes trees of such items as DER. An item is either
 * constructed, with an array of child items it owns, or primitive, with one owned array whose
 * element type follows from the tag. The setters replace the whole value through clear(), which
 * wipes the old one. Encoding first computes the complete size of an item, which also rejects what
 * cannot be written, and then emits header and content recursively. The length functions and the
 * writers must therefore agree on every type, and the public encoders remove partial output when a
 * write fails.
 */
#include "sdk/pubkey/asnitem.h"

#include <cstring>
#include <new>

#include "sdk/codecs/oid.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

AsnItem::AsnItem()
    : m_constructed(0), m_tagClass(0), m_fromConstructed(0), m_bool(false), m_tag(0), m_count(0), m_children(nullptr),
      m_data(nullptr) {}

AsnItem::~AsnItem() {
    clear();
}

// Gives null instead of throwing when memory runs out; callers test for it.
AsnItem *AsnItem::createNewObject() {
    return new (std::nothrow) AsnItem();
}

// m_count counts elements, not octets: OID arcs take four octets each and tag 12 units two, so
// three arcs are 12 octets. Outside the universal class the tag number says nothing about the
// element type, and the data is plain octets.
uint32_t AsnItem::payloadBytes() const {
    if (m_constructed || m_tagClass != kAsnUniversal) return m_count;
    if (m_tag == 6 || m_tag == 13) return m_count * 4;
    if (m_tag == 12) return m_count * 2;
    return m_count;
}

void AsnItem::clear() {
    if (m_data) {
        // This must come before the fields are reset, because payloadBytes() works from the tag,
        // class and count.
        secureWipe(m_data, payloadBytes());
        deleteArray(m_data);
    }
    // setConstructed() made the array the owner of its items, so the subtree goes with it.
    delete m_children;
    m_children = nullptr;
    m_data = nullptr;
    m_constructed = m_tagClass = m_fromConstructed = 0;
    m_bool = false;
    m_tag = 0;
    m_count = 0;
}

// The copy is made before clear(), so a failed allocation leaves the old value in place, and bytes
// may point into this item's own data. Zero octets are valid and are stored as a null pointer.
bool AsnItem::setBytes(uint32_t tag, uint8_t tagClass, const uint8_t *bytes, uint32_t n) {
    if (n > 0 && !bytes) return false;
    uint8_t *copy = nullptr;
    if (n > 0) {
        copy = newByteArray(n);
        if (!copy) return false;
        std::memcpy(copy, bytes, n);
    }
    clear();
    m_tag = tag;
    m_tagClass = tagClass;
    m_data = copy;
    m_count = n;
    return true;
}

// The value is held in m_bool; m_data stays null and m_count 0.
void AsnItem::setBoolean(bool value) {
    clear();
    m_tag = 1;
    m_bool = value;
}

bool AsnItem::setInteger(const uint8_t *bytes, uint32_t n) {
    return setBytes(2, kAsnUniversal, bytes, n);
}
bool AsnItem::setOctets(const uint8_t *bytes, uint32_t n) {
    return setBytes(4, kAsnUniversal, bytes, n);
}
bool AsnItem::setPrintable(const uint8_t *bytes, uint32_t n) {
    return setBytes(19, kAsnUniversal, bytes, n);
}
bool AsnItem::setT61(const uint8_t *bytes, uint32_t n) {
    return setBytes(20, kAsnUniversal, bytes, n);
}
bool AsnItem::setIa5(const uint8_t *bytes, uint32_t n) {
    return setBytes(22, kAsnUniversal, bytes, n);
}
bool AsnItem::setUtcTime(const uint8_t *bytes, uint32_t n) {
    return setBytes(23, kAsnUniversal, bytes, n);
}
bool AsnItem::setPrimitive(uint32_t tag, uint8_t tagClass, const uint8_t *bytes, uint32_t n) {
    // These universal types hold something other than octets and have setters of their own.
    const bool typed = tag == 1 || tag == 3 || tag == 5 || tag == 6 || tag == 12 || tag == 13;
    // Stored as raw octets, such a tag would break the size rule of payloadBytes(): five octets
    // under universal tag 6 would be wiped as 20. In the other classes the same numbers are
    // allowed.
    if ((tagClass & 3) == kAsnUniversal && typed) return false;
    return setBytes(tag, tagClass & 3, bytes, n);
}

void AsnItem::setNull() {
    clear();
    m_tag = 5;
}

// Takes ownership of flags, which holds one byte per bit, not packed octets. The array is later
// freed with deleteArray, and it must not be the one this item already holds, since clear() frees
// that first.
void AsnItem::setBitFlags(uint8_t *flags, uint32_t count) {
    clear();
    m_tag = 3;
    m_data = flags;
    m_count = flags ? count : 0;
}

// Copies the arcs, so the caller keeps its array. An OID without arcs is refused, and on failure
// the item is unchanged.
bool AsnItem::setOidArcs(const uint32_t *arcs, uint32_t count) {
    if (!arcs || count == 0) return false;
    uint32_t *copy = newUint32Array(count);
    if (!copy) return false;
    std::memcpy(copy, arcs, size_t(count) * 4);
    takeOidArcs(copy, count);
    return true;
}

// Takes the array over without copying it. A null array leaves an OID item with no arcs.
void AsnItem::takeOidArcs(uint32_t *arcs, uint32_t count) {
    clear();
    m_tag = 6;
    m_data = arcs;
    m_count = arcs ? count : 0;
}

void AsnItem::takeRelativeOidArcs(uint32_t *arcs, uint32_t count) {
    takeOidArcs(arcs, count);
    // Set afterwards, because takeOidArcs() resets the tag and leaves it at 6. Both tags hold
    // four-octet arcs, so the wipe size stays right.
    m_tag = 13;
}

// Takes over an array of UTF-16 units. The count is in units, so a character made of a surrogate
// pair counts as two.
void AsnItem::takeUtf16Units(uint16_t *units, uint32_t count) {
    clear();
    m_tag = 12;
    m_data = units;
    m_count = units ? count : 0;
}

// Takes over the children array and everything in it; null asks for a new empty one. The one
// failure is that allocation, which happens before the old value is touched. The array must not be
// the item's present one, as clear() deletes that before the new pointer is stored.
bool AsnItem::setConstructed(uint32_t tag, uint8_t tagClass, ExtPtrArray *children) {
    if (!children) {
        children = ExtPtrArray::createNewObject();
        if (!children) return false;
    }
    children->setOwnsObjects(true);
    clear();
    m_constructed = 1;
    m_tag = tag;
    m_tagClass = tagClass & 3;
    m_children = children;
    return true;
}

bool AsnItem::setSequence(ExtPtrArray *children) {
    return setConstructed(16, kAsnUniversal, children);
}

bool AsnItem::setSet(ExtPtrArray *children) {
    return setConstructed(17, kAsnUniversal, children);
}

// The returned array still belongs to this item. It is for filling in place and must not be
// deleted by the caller.
ExtPtrArray *AsnItem::makeSequence() {
    return setSequence(nullptr) ? m_children : nullptr;
}

// Hands the data to the caller, who must free it, without wiping it. The tag stays, so the item
// goes on as an empty value of the same type.
uint8_t *AsnItem::releaseOctets() {
    uint8_t *p = static_cast<uint8_t *>(m_data);
    m_data = nullptr;
    m_count = 0;
    return p;
}

// ---- appending ----

bool AsnItem::appendChild(AsnItem *child) {
    if (!child) return false;
    // The child belongs to this call whatever the outcome: one that cannot be added is deleted, so
    // a caller must not use or delete it after false.
    if (!m_constructed || !m_children || !m_children->appendObject(child)) {
        delete child;
        return false;
    }
    return true;
}

// Lets a caller pass the result of a failed allocation straight in.
bool AsnItem::appendNew(AsnItem *item) {
    return item && appendChild(item);
}

bool AsnItem::appendInteger(const mp_int &value, LogBase &log) {
    if (!m_constructed || !m_children) return false;
    DataBuffer magnitude;
    magnitude.setSecure(true);
    // A 00 goes in front of the magnitude so that the sign octet, if needed, is already in place.
    if (!magnitude.appendByte(0) || !mp_int::appendBigEndian(&value, magnitude)) return false;
    // Keep the 00 only where it is the sign octet (or the whole of zero).
    const bool sign = magnitude.getSize() == 1 || magnitude.byteAt(1) >= 0x80;
    AsnItem *item = createNewObject();
    // For 128 the buffer is 00 80 and both octets are stored, since 80 alone would read as -128.
    // For 127 it is 00 7F and storing starts at the 7F, as DER wants the shortest form.
    if (!item || !item->setInteger(magnitude.getData() + (sign ? 0 : 1), magnitude.getSize() - (sign ? 0 : 1))) {
        delete item;
        return false;
    }
    if (!appendChild(item)) return false;
    if (value.sign) {
        log.logInfo("AsnItem: Appending negative number.");
        return false;
    }
    return true;
}

bool AsnItem::appendNull() {
    // Tested before anything is allocated: a primitive item cannot take children.
    if (!m_constructed || !m_children) return false;
    AsnItem *item = createNewObject();
    if (item) item->setNull();
    return appendNew(item);
}

bool AsnItem::appendOctets(const uint8_t *bytes, uint32_t n) {
    if (!m_constructed || !m_children) return false;
    AsnItem *item = createNewObject();
    // A null pointer with a non-zero length, or lack of memory, ends here; the new item is not yet
    // in the tree and has to be deleted.
    if (item && !item->setOctets(bytes, n)) {
        delete item;
        return false;
    }
    return appendNew(item);
}

bool AsnItem::appendOid(const Oid &oid) {
    if (!m_constructed || !m_children || oid.numArcs() == 0) return false;
    AsnItem *item = createNewObject();
    if (item && !item->setOidArcs(oid.arcs(), oid.numArcs())) {
        delete item;
        return false;
    }
    return appendNew(item);
}

// ---- reading ----

int AsnItem::numChildren() const {
    return (m_constructed && m_children) ? m_children->getSize() : 0;
}

AsnItem *AsnItem::childAt(int index) const {
    if (!m_constructed || !m_children) return nullptr;
    return static_cast<AsnItem *>(m_children->elementAt(index));
}

bool AsnItem::toMpInt(mp_int &out) const {
    // A constructed or empty item reads as zero and counts as success, so true does not show that
    // an INTEGER was present.
    if (m_constructed || m_count == 0 || !m_data) {
        mp_int::setZero(&out);
        return true;
    }
    return mp_int::loadBigEndian(&out, octets(), m_count);
}

bool AsnItem::oidText(StringBuffer &out) const {
    const bool isOid = !m_constructed && m_tagClass == kAsnUniversal && (m_tag == 6 || m_tag == 13);
    // The placeholder text is appended with the result of append(), so a true return does not
    // prove that the item is an OID.
    if (!isOid) return out.append("NOT AN OID");
    return appendOidArcsText(arcs(), m_count, out);
}

bool AsnItem::encodeDer(DataBuffer &out, LogBase &log) const {
    return encodeItemDer(*this, out, log);
}

// ---- the DER writer ----

namespace {

// The largest content whose length fits in three octets, 2^24 - 1.
constexpr uint32_t kMaxDerContent = 16777215;
// This many bits fill 65534 octets; with the unused-bits octet the content is 65535, the most a
// two-octet length can express.
constexpr uint32_t kMaxDerBits = 524272;

// Identifier and length octets around a content of that size; 0 when it is too long.
uint32_t headerLength(uint64_t content) {
    // One identifier octet plus the length: one octet up to 127, then 81, 82 or 83 followed by
    // one, two or three octets. Content of 200 octets therefore has a header of 3.
    return content < 128 ? 2 : content < 256 ? 3 : content < 65536 ? 4 : content <= kMaxDerContent ? 5 : 0;
}

int64_t refuseLength(LogBase &log, const char *why) {
    log.logError(why);
    return -1;
}

// Declared ahead because itemLength() and childrenLength() call each other, once per nesting
// level.
int64_t childrenLength(const ExtPtrArray &children, int depth, LogBase &log);

// The complete DER size of an item; -1 (with the reason logged) when it cannot be written.
int64_t itemLength(const AsnItem &item, int depth, LogBase &log) {
    if (depth > kAsnMaxDepth) return refuseLength(log, "ASN.1 nesting is deeper than 64 levels.");
    if (item.getTagClass() != kAsnUniversal) return refuseLength(log, "No DER writer for a non-universal item.");
    uint64_t n = 0;
    if (item.isConstructed()) {
        // Only SEQUENCE and SET pass, which lets encodeItemAt() treat whatever is not 16 as a SET
        // and use the children pointer without a test.
        if ((item.getTag() != 16 && item.getTag() != 17) || !item.children())
            return refuseLength(log, "No DER writer for this constructed item.");
        const int64_t content = childrenLength(*item.children(), depth + 1, log);
        if (content < 0) return -1;
        const uint32_t header = headerLength(uint64_t(content));
        n = header ? uint64_t(content) + header : 0;
    } else {
        switch (item.getTag()) {
        case 1:
            return 3;
        case 5:
            return 2;
        case 2:
        case 4:
        case 19:
        case 20:
        case 22:
        case 23:
            n = primitiveDerLength(item.getCount());
            break;
        case 3:
            n = bitStringDerLength(item.getCount());
            break;
        case 6:
            n = oidDerLength(item.arcs(), item.getCount());
            break;
        case 12:
            n = utf8StringDerLength(item.units(), item.getCount());
            break;
        default:
            return refuseLength(log, "No DER writer for this ASN.1 type.");
        }
    }
    // No encoding is shorter than two octets, so the length helpers can use 0 to mean that the
    // value does not fit.
    if (n == 0) return refuseLength(log, "ASN.1 item too large for DER.");
    return int64_t(n);
}

// The sum is kept in 64 bits, so that it is compared with the size limit before it is narrowed to
// 32. One child that cannot be written makes the whole sum -1.
int64_t childrenLength(const ExtPtrArray &children, int depth, LogBase &log) {
    int64_t total = 0;
    for (int i = 0; i < children.getSize(); ++i) {
        const auto *child = static_cast<const AsnItem *>(children.elementAt(i));
        const int64_t n = child ? itemLength(*child, depth, log) : -1;
        if (n < 0) return -1;
        total += n;
    }
    return total;
}

bool encodeItemAt(const AsnItem &item, DataBuffer &out, int depth, LogBase &log);
bool setOfAt(const ExtPtrArray &children, DataBuffer &out, int depth, LogBase &log);

// The length octets stand before the content, so the children are measured first and written
// after. The identifier is a parameter so that the same body can be written under another tag.
bool sequenceAt(const ExtPtrArray &children, uint8_t identifier, DataBuffer &out, int depth, LogBase &log) {
    const int64_t content = childrenLength(children, depth + 1, log);
    if (content < 0) return false;
    if (!headerLength(uint64_t(content))) return fail("ASN.1 item too large for DER.", log);
    if (!out.appendByte(identifier) || !Asn1::writeLength(uint32_t(content), false, out)) return false;
    for (int i = 0; i < children.getSize(); ++i) {
        const auto *child = static_cast<const AsnItem *>(children.elementAt(i));
        if (!child || !encodeItemAt(*child, out, depth + 1, log)) return false;
    }
    return true;
}

bool encodeItemAt(const AsnItem &item, DataBuffer &out, int depth, LogBase &log) {
    // Runs before the first octet of the item is written, and settles type, depth and size for the
    // code below.
    if (itemLength(item, depth, log) < 0) return false;
    if (item.isConstructed())
        return item.getTag() == 16 ? sequenceAt(*item.children(), 0x30, out, depth, log)
                                   : setOfAt(*item.children(), out, depth, log);
    switch (item.getTag()) {
    case 1:
        return writeBooleanDer(item.getBool(), out);
    case 5:
        return out.appendTwoBytes(0x05, 0x00);
    case 3:
        return writeBitStringDer(item.octets(), item.getCount(), out);
    case 6:
        return writeOidDer(item.arcs(), item.getCount(), out);
    case 12:
        return writeUtf8StringDer(item.units(), item.getCount(), out);
    // Tags 2, 4, 19, 20, 22 and 23 arrive here; their content is the stored octets unchanged.
    default:
        return writePrimitiveDer(uint8_t(item.getTag()), item.octets(), item.getCount(), out);
    }
}

// Writes SET as SET OF: the components must share one tag number and are sorted by their
// encodings, so the order in the array does not reach the output.
bool setOfAt(const ExtPtrArray &children, DataBuffer &out, int depth, LogBase &log) {
    const int count = children.getSize();
    const auto *first = static_cast<const AsnItem *>(children.elementAt(0));
    for (int i = 1; i < count; ++i) {
        const auto *child = static_cast<const AsnItem *>(children.elementAt(i));
        if (!child || !first || child->getTag() != first->getTag())
            return fail("The components of a SET OF must have one tag.", log);
    }
    // The identifier goes out here and appendSetOfBody() adds the length, because the content is
    // first collected and sorted there.
    return out.appendByte(0x31) && appendSetOfBody(
                                       count,
                                       [&](int i, DataBuffer &to) {
                                           const auto *child = static_cast<const AsnItem *>(children.elementAt(i));
                                           return encodeItemAt(*child, to, depth + 1, log);
                                       },
                                       out);
}

// Runs a writer and takes back what it wrote when it fails.
template <typename Write> bool writeWhole(DataBuffer &out, Write write) {
    // An offset is kept, not a pointer, as the buffer may move while it grows. What stood before
    // it is left alone.
    const uint32_t start = out.getSize();
    if (write()) return true;
    secureWipe(out.getData() + start, out.getSize() - start);
    out.shorten(out.getSize() - start);
    return false;
}

bool isHighSurrogate(uint16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(uint16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Octets of the UTF-8 form of the units.
uint64_t utf8Length(const uint16_t *units, uint32_t count) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t u = units[i];
        // A high and a low surrogate together make one four-octet character. A surrogate without
        // its partner is counted as three octets like any other unit from 0x800 up.
        if (isHighSurrogate(u) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            n += 4;
            ++i;
        } else {
            n += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }
    return n;
}

} // namespace

// Orders encodings as unsigned octets, as DER asks for SET OF. 01 02 sorts before 01 02 03, while
// 01 02 and 01 02 00 compare as equal.
int Der::compare(int, const void *a, const void *b) {
    const auto *x = static_cast<const DerSlice *>(a);
    const auto *y = static_cast<const DerSlice *>(b);
    const uint32_t common = x->length < y->length ? x->length : y->length;
    const int c = common ? std::memcmp(x->bytes, y->bytes, common) : 0;
    if (c) return c < 0 ? -1 : 1;
    // Past the common part the shorter encoding counts as padded with zero octets.
    const DerSlice *longer = x->length > y->length ? x : y;
    for (uint32_t i = common; i < longer->length; ++i)
        if (longer->bytes[i]) return longer == x ? 1 : -1;
    return 0;
}

namespace {

// Appends the count encodings held back to back in encodings (the i-th ending at ends[i]) in the
// order Der gives them; false when memory runs out.
bool appendInDerSetOrder(const DataBuffer &encodings, const uint32_t *ends, int count, DataBuffer &out) {
    if (count <= 0) return true;
    auto *slices = reinterpret_cast<DerSlice *>(newByteArray(sizeof(DerSlice) * size_t(count)));
    if (!slices) return false;
    for (int i = 0; i < count; ++i) {
        // Each slice begins where the one before it ended: ends of 3 and 8 give slices of 3 and 5
        // octets.
        const uint32_t start = i ? ends[i - 1] : 0;
        slices[i] = DerSlice{encodings.getData() + start, ends[i] - start};
    }
    Der order;
    // Sorting moves the pointer and length pairs, not the octets, so encodings must stay unchanged
    // until the slices have been appended.
    sortElements(slices, size_t(count), sizeof(DerSlice), 0, &order);
    bool ok = true;
    for (int i = 0; ok && i < count; ++i)
        ok = out.append(slices[i].bytes, slices[i].length);
    deleteArray(slices);
    return ok;
}

} // namespace

// Writes the length and the sorted content; the caller has already written the identifier.
// encodeOne must append exactly the i-th encoding to the buffer it is given, because the
// boundaries are taken from the buffer's size after each call.
bool appendSetOfBody(int count, const std::function<bool(int, DataBuffer &)> &encodeOne, DataBuffer &out) {
    DataBuffer encodings;
    encodings.setSecure(true);
    // End offsets stay valid while the buffer grows, which pointers would not. An empty set needs
    // no array and is written as length 0.
    uint32_t *ends = count ? newUint32Array(count) : nullptr;
    bool ok = count == 0 || ends;
    for (int i = 0; ok && i < count; ++i) {
        ok = encodeOne(i, encodings);
        if (ok) ends[i] = encodings.getSize();
    }
    ok = ok && headerLength(encodings.getSize()) != 0 && Asn1::writeLength(encodings.getSize(), false, out) &&
         appendInDerSetOrder(encodings, ends, count, out);
    deleteArray(ends);
    return ok;
}

// Appends the complete encoding to out, or leaves out at its former size when false is returned.
// The item itself is level 1.
bool encodeItemDer(const AsnItem &item, DataBuffer &out, LogBase &log) {
    return writeWhole(out, [&] { return encodeItemAt(item, out, 1, log); });
}

// Encodes the children as one constructed value under the given identifier, without needing an
// AsnItem around them.
bool encodeSequenceDer(const ExtPtrArray &children, uint8_t identifier, DataBuffer &out, LogBase &log) {
    return writeWhole(out, [&] { return sequenceAt(children, identifier, out, 1, log); });
}

bool encodeSetOfDer(const ExtPtrArray &children, DataBuffer &out, LogBase &log) {
    return writeWhole(out, [&] { return setOfAt(children, out, 1, log); });
}

// Measures without writing and without logging. Children start at level 2, matching the depth the
// encoders give them. The result is -1 if a child cannot be written or, with the header asked for,
// if the content is too long.
int64_t derContentLength(const ExtPtrArray &children, bool withHeader) {
    LogNull log;
    const int64_t content = childrenLength(children, 2, log);
    if (content < 0 || !withHeader) return content;
    const uint32_t header = headerLength(uint64_t(content));
    return header ? content + header : -1;
}

// 127 octets of content give 129 and 128 give 131, as the length then takes two octets. 0 means
// too long.
uint64_t primitiveDerLength(uint32_t contentLength) {
    const uint32_t header = headerLength(contentLength);
    return header ? uint64_t(contentLength) + header : 0;
}

uint64_t bitStringDerLength(uint32_t bits) {
    if (bits > kMaxDerBits) return 0;
    // Rounds up to whole octets and adds the unused-bits octet: 10 bits give 2 + 1 octets of
    // content and 5 in all.
    return primitiveDerLength((bits + 7) / 8 + 1);
}

uint64_t utf8StringDerLength(const uint16_t *units, uint32_t count) {
    const uint64_t n = units ? utf8Length(units, count) : 0;
    return n <= kMaxDerContent ? primitiveDerLength(uint32_t(n)) : 0;
}

// DER allows only FF for true.
bool writeBooleanDer(bool value, DataBuffer &out) {
    const uint8_t bytes[3] = {0x01, 0x01, uint8_t(value ? 0xFF : 0x00)};
    return out.append(bytes, 3);
}

bool writePrimitiveDer(uint8_t identifier, const uint8_t *bytes, uint32_t n, DataBuffer &out) {
    if (n > kMaxDerContent || (n && !bytes)) return false;
    return out.appendByte(identifier) && Asn1::writeLength(n, false, out) && out.append(bytes, n);
}

// Takes one byte per bit, as setBitFlags() stores them, and writes them packed.
bool writeBitStringDer(const uint8_t *flags, uint32_t bits, DataBuffer &out) {
    if (bits > kMaxDerBits || (bits && !flags)) return false;
    const uint32_t octets = (bits + 7) / 8;
    if (!out.appendByte(0x03) || !Asn1::writeLength(octets + 1, false, out)) return false;
    // For 10 bits this is (8 - 2) % 8 = 6; the outer % 8 makes it 0 when the last octet is full.
    if (!out.appendByte(uint8_t((8 - bits % 8) % 8))) return false;
    uint8_t *p = out.getAppendPtr(octets);
    if (!p) return false;
    packBits(flags, bits, p);
    // packBits() writes into reserved space that is not yet part of the buffer's size, so the
    // octets are counted in here.
    out.addToSize(octets);
    return true;
}

bool appendUtf8FromUnits(const uint16_t *units, uint32_t count, DataBuffer &out) {
    if (count == 0) return true;
    if (!units) return false;
    const uint64_t n = utf8Length(units, count);
    // The loop below writes without bounds checks, so it has to pair surrogates and choose widths
    // just as utf8Length() does.
    uint8_t *p = n <= 0xFFFFFFF0u ? out.getAppendPtr(size_t(n)) : nullptr;
    if (!p) return false;
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t cp = units[i];
        if (isHighSurrogate(units[i]) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            // Each surrogate carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600, written
            // as F0 9F 98 80.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        }
        if (cp < 0x80) {
            p[at++] = uint8_t(cp);
        } else if (cp < 0x800) {
            p[at++] = uint8_t(0xC0 | (cp >> 6));
            p[at++] = uint8_t(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            p[at++] = uint8_t(0xE0 | (cp >> 12));
            p[at++] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            p[at++] = uint8_t(0x80 | (cp & 0x3F));
        } else {
            p[at++] = uint8_t(0xF0 | (cp >> 18));
            p[at++] = uint8_t(0x80 | ((cp >> 12) & 0x3F));
            p[at++] = uint8_t(0x80 | ((cp >> 6) & 0x3F));
            p[at++] = uint8_t(0x80 | (cp & 0x3F));
        }
    }
    out.addToSize(at);
    return true;
}

// The content length is in UTF-8 octets, not units, so it is computed before the header goes out.
// No units give 0C 00.
bool writeUtf8StringDer(const uint16_t *units, uint32_t count, DataBuffer &out) {
    if (count && !units) return false;
    const uint64_t n = count ? utf8Length(units, count) : 0;
    return n <= kMaxDerContent && out.appendByte(0x0C) && Asn1::writeLength(uint32_t(n), false, out) &&
           appendUtf8FromUnits(units, count, out);
}

// The first flag becomes the top bit: 1,0,1,0,0,0,0,0,1,1 gives A0 C0. Clearing first leaves the
// unused bits zero, as DER requires.
void packBits(const uint8_t *flags, uint32_t bits, uint8_t *out) {
    std::memset(out, 0, (bits + 7) / 8);
    for (uint32_t i = 0; i < bits; ++i)
        if (flags[i]) out[i / 8] |= uint8_t(0x80 >> (i % 8));
}

// The reverse of packBits(): flags needs room for one byte per bit, and octets must hold (bits +
// 7) / 8 octets.
void unpackBits(const uint8_t *octets, uint32_t bits, uint8_t *flags) {
    for (uint32_t i = 0; i < bits; ++i)
        flags[i] = (octets[i / 8] >> (7 - i % 8)) & 1;
}

} // namespace sarvik
