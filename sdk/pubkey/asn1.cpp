/*
 * Builds and holds a tree of ASN.1 nodes, each with a tag and either content octets or a list of
 * children. The factories hand out a node with one reference owned by the caller, and most of them
 * go through newUniversal. Appending a child passes that reference on to the parent. Content of up
 * to four bytes sits inside the node and longer content in a secure heap buffer, with m_length
 * deciding which of the two is read.
 */
#include "sdk/pubkey/asn1.h"

#include <cstring>
#include <new>

#include "sdk/codecs/oid.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

Asn1::Asn1()
    : m_children(nullptr), m_tagClass(0), m_primitive(true), m_indefinite(false), m_longFormLength(false), m_tag(0),
      m_length(0), m_inline{0, 0, 0, 0}, m_content(nullptr), m_rawContent(nullptr) {}

Asn1::~Asn1() {
    clear();
}

Asn1 *Asn1::createNewObject() {
    return new (std::nothrow) Asn1();
}

// Returns the node to its freshly constructed state, a primitive with no content, and serves as
// the destructor's body too.
void Asn1::clear() {
    CritSecExitor lock(this);
    // DataBuffer wipes a secure block when it is deleted.
    delete m_content;
    delete m_rawContent;
    m_content = m_rawContent = nullptr;
    delete m_children;
    m_children = nullptr;
    std::memset(m_inline, 0, sizeof(m_inline));
    m_tagClass = 0;
    m_tag = 0;
    m_length = 0;
    m_primitive = true;
    m_indefinite = m_longFormLength = false;
}

// m_length has to be set together with the storage it describes: 4 reads the inline bytes, 5 reads
// m_content. An empty node still gives a non-null pointer.
const uint8_t *Asn1::contentPtr() const {
    if (m_length <= 4) return m_inline;
    return m_content ? m_content->getData() : nullptr;
}

// Copies the bytes. The old buffer is deleted first, so bytes must not point into this node's own
// content. On failure the node is left empty.
bool Asn1::setContent(const uint8_t *bytes, uint32_t n) {
    delete m_content;
    m_content = nullptr;
    m_length = 0;
    if (n > 0 && !bytes) return false;
    if (n <= 4) {
        if (n) std::memcpy(m_inline, bytes, n);
        m_length = n;
        return true;
    }
    DataBuffer *db = DataBuffer::createNewObject();
    if (!db) return false;
    // Marked secure before any byte goes in, so that key material is wiped when the buffer is
    // deleted.
    db->setSecure(true);
    if (!db->ensureCapacity(n) || !db->append(bytes, n)) {
        delete db;
        return false;
    }
    m_content = db;
    m_length = n;
    return true;
}

// Takes ownership of content in every case: a short buffer is copied inline and deleted at once, a
// longer one is kept. The caller must not use the pointer afterwards.
void Asn1::takeContent(DataBuffer *content) {
    delete m_content;
    m_content = nullptr;
    m_length = 0;
    if (!content) return;
    content->setSecure(true);
    if (content->getSize() <= 4) {
        m_length = content->getSize();
        if (m_length) std::memcpy(m_inline, content->getData(), m_length);
        delete content;
        return;
    }
    m_content = content;
    m_length = content->getSize();
}

bool Asn1::ensureChildren() {
    if (m_children) return true;
    m_children = ExtPtrArray::createNewObject();
    if (!m_children) return false;
    // The list owns its holders, so deleting it in clear() also deletes them.
    m_children->setOwnsObjects(true);
    return true;
}

// ---- factories ----

namespace {

Asn1 *newReferenced() {
    Asn1 *node = Asn1::createNewObject();
    if (node) node->incRefCount();
    return node;
}

} // namespace

// The bytes matter only for a primitive node; a constructed one ignores them and starts with an
// empty child list. Dropping the single reference on failure disposes of the half-built node.
Asn1 *Asn1::newUniversal(uint32_t tag, bool primitive, const uint8_t *bytes, uint32_t n) {
    Asn1 *node = newReferenced();
    if (!node) return nullptr;
    node->m_tag = tag;
    node->m_primitive = primitive;
    if ((primitive && !node->setContent(bytes, n)) || (!primitive && !node->ensureChildren())) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

Asn1 *Asn1::newBoolean(bool value) {
    // DER requires TRUE to be encoded as 0xFF, though BER accepts any nonzero octet.
    const uint8_t octet = value ? 0xFF : 0x00;
    return newUniversal(1, true, &octet, 1);
}

Asn1 *Asn1::newInteger(int32_t value) {
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = uint8_t(uint32_t(value) >> (24 - 8 * i));
    // Minimal two's complement: drop a leading octet that only repeats the sign of the next.
    uint32_t start = 0;
    // 128 is 00 00 00 80 and becomes 00 80, where the zero stays because 80 alone would read as
    // -128. In turn -128 is ff ff ff 80 and becomes 80. Stopping at 3 keeps one octet for 0 and
    // -1.
    while (start < 3 && ((bytes[start] == 0x00 && !(bytes[start + 1] & 0x80)) ||
                         (bytes[start] == 0xFF && (bytes[start + 1] & 0x80))))
        ++start;
    return newUniversal(2, true, bytes + start, 4 - start);
}

// The bytes are stored as given, so the caller must supply two's complement that is already
// minimal.
Asn1 *Asn1::newIntegerBytes(const uint8_t *bytes, uint32_t n) {
    if (!bytes || n == 0) return nullptr;
    return newUniversal(2, true, bytes, n);
}

Asn1 *Asn1::newIntegerUnsigned(const uint8_t *bytes, uint32_t n) {
    if (!bytes || n == 0) return nullptr;
    // A set top bit would make the value negative, so 80 is stored as 00 80. Leading zeros in the
    // input are not removed.
    if (bytes[0] < 0x80) return newUniversal(2, true, bytes, n);
    DataBuffer db;
    db.setSecure(true);
    if (!db.appendByte(0) || !db.append(bytes, n)) return nullptr;
    return newUniversal(2, true, db.getData(), db.getSize());
}

Asn1 *Asn1::newIntegerFromMpInt(const mp_int &value) {
    DataBuffer db;
    db.setSecure(true);
    if (!mp_int::appendBigEndian(&value, db)) return nullptr;
    // An INTEGER needs at least one content octet, so an empty magnitude is written as a single
    // 00.
    if (db.isEmpty() && !db.appendByte(0)) return nullptr;
    return newIntegerUnsigned(db.getData(), db.getSize());
}

Asn1 *Asn1::newBitString(const uint8_t *bytes, uint32_t n) {
    if (n > 0 && !bytes) return nullptr;
    DataBuffer db;
    db.setSecure(true);
    // The leading octet counts the unused bits in the last byte. It is 0 here, so only whole bytes
    // can be expressed.
    if (!db.appendByte(0) || !db.append(bytes, n)) return nullptr;
    return newUniversal(3, true, db.getData(), db.getSize());
}

Asn1 *Asn1::newOctetString(const uint8_t *bytes, uint32_t n) {
    return newUniversal(4, true, bytes, n);
}

Asn1 *Asn1::newNull() {
    return newUniversal(5, true, nullptr, 0);
}

Asn1 *Asn1::newOid(const char *dotted) {
    Asn1 *node = newReferenced();
    if (node && !node->setOidFromText(dotted)) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

Asn1 *Asn1::newString(uint32_t universalTag, const char *text) {
    const uint32_t n = text ? uint32_t(std::strlen(text)) : 0;
    return newUniversal(universalTag, true, reinterpret_cast<const uint8_t *>(text), n);
}

Asn1 *Asn1::newUtcTime(const char *text) {
    // Null or a text of at most four characters means the current time; anything longer is stored
    // without a check of its format.
    if (!text || std::strlen(text) <= 4) return newUtcTimeNow();
    return newString(23, text);
}

Asn1 *Asn1::newUtcTimeNow() {
    SarvikSysTime now;
    now.setToCurrentUtc();
    // UTCTime carries two year digits, so 2031 is written as 31. The six pairs and the 'Z' make 13
    // characters.
    const unsigned fields[6] = {now.m_year % 100u, now.m_month, now.m_day, now.m_hour, now.m_minute, now.m_second};
    char text[14];
    for (int i = 0; i < 6; ++i) {
        text[2 * i] = char('0' + fields[i] / 10 % 10);
        text[2 * i + 1] = char('0' + fields[i] % 10);
    }
    text[12] = 'Z';
    text[13] = 0;
    return newString(23, text);
}

Asn1 *Asn1::newSequence() {
    return newUniversal(16, false, nullptr, 0);
}

Asn1 *Asn1::newSet() {
    return newUniversal(17, false, nullptr, 0);
}

Asn1 *Asn1::newConstructedOctets() {
    return newUniversal(4, false, nullptr, 0);
}

Asn1 *Asn1::newContextConstructed(uint32_t tag) {
    Asn1 *node = newUniversal(tag, false, nullptr, 0);
    if (node) node->m_tagClass = kAsnContext;
    return node;
}

// Owns content from the call on, even when it fails. Null stands for empty content.
Asn1 *Asn1::newContextPrimitive(uint32_t tag, DataBuffer *content) {
    if (!content) content = DataBuffer::createNewObject();
    if (!content) return nullptr;
    Asn1 *node = newReferenced();
    if (!node) {
        delete content;
        return nullptr;
    }
    node->m_tagClass = kAsnContext;
    node->m_tag = tag;
    node->takeContent(content);
    return node;
}

bool Asn1::setOidFromText(const char *dotted) {
    CritSecExitor lock(this);
    DataBuffer content;
    // The text is converted before the node changes. Whatever the outcome, the node becomes a
    // primitive OBJECT IDENTIFIER without children, and a text that does not convert leaves it
    // with empty content.
    const bool ok = oidTextToContent(dotted, content);
    delete m_children;
    m_children = nullptr;
    m_tagClass = kAsnUniversal;
    m_tag = 6;
    m_primitive = true;
    if (!ok) {
        setContent(nullptr, 0);
        return false;
    }
    return setContent(content.getData(), content.getSize());
}

// ---- children ----

int Asn1::numSubItems() const {
    return m_children ? m_children->getSize() : 0;
}

Asn1 *Asn1::childAt(int index) const {
    if (!m_children) return nullptr;
    auto *holder = static_cast<RefCountedObjectOwner *>(m_children->elementAt(index));
    return holder ? static_cast<Asn1 *>(holder->m_obj) : nullptr;
}

// The pointer is borrowed: no reference is added, so a caller that keeps the child beyond its
// parent must take its own.
Asn1 *Asn1::getSubItem(int index) {
    CritSecExitor lock(this);
    return childAt(index);
}

// Consumes the caller's reference to child on success and on failure alike, so the caller must not
// release it again. A primitive node refuses children.
bool Asn1::appendSubItem(Asn1 *child) {
    if (!child) return false;
    CritSecExitor lock(this);
    RefCountedObjectOwner *holder = nullptr;
    if (!m_primitive && ensureChildren()) holder = RefCountedObjectOwner::createNewObject(child);
    if (!holder || !m_children->appendObject(holder)) {
        // The holder is detached from the child before it is deleted, so that the reference is
        // given up once, by the decRefCount below.
        if (holder) holder->m_obj = nullptr;
        delete holder;
        child->decRefCount();
        return false;
    }
    return true;
}

bool Asn1::removeSubItem(int index) {
    CritSecExitor lock(this);
    if (!m_children || index < 0 || index >= m_children->getSize()) return false;
    // removeAt only takes the holder out of the list; it still has to be deleted here.
    SarvikObject::deleteObject(m_children->removeAt(index));
    return true;
}

} // namespace sarvik
