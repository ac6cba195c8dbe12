/*
 * Implements the memory, the slots and the containers of the JSON tree. Containers of a document
 * and their small item blocks are carved from its arena; larger blocks and containers without a
 * document come from the heap. Slots have no destructor, so a container releases each slot before
 * it gives up its item block. Where content is replaced, the new memory is obtained first, which
 * keeps the old content when memory runs out. Spans are read through the document's source, so it
 * must outlive them.
 */
#include "sdk/doc/jsondoc.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"

namespace sarvik {

// ---- JsonArena and container memory ----

JsonArena::~JsonArena() {
    while (m_blocks) {
        void *next = *static_cast<void **>(m_blocks);
        deleteArray(m_blocks);
        m_blocks = next;
    }
}

// Sizes are rounded up to a multiple of 8, and n / 8 picks the free list: a request for 20 bytes
// becomes 24 and looks in list 3. Zero and anything above kMaxSize give null.
void *JsonArena::allocate(size_t n) {
    n = rounded(n);
    if (n == 0 || n > kMaxSize) return nullptr;
    if (n <= kReuseMax) {
        if (void *p = m_free[n / 8]) {
            m_free[n / 8] = *static_cast<void **>(p);
            return p;
        }
    }
    if (static_cast<size_t>(m_end - m_next) < n) {
        // Blocks double up to 64 KiB: small documents stay small, and blocks of that size come from
        // the heap's reusable memory rather than fresh pages mapped for each document.
        uint8_t *block = newByteArray(m_blockSize);
        if (!block) return nullptr;
        *reinterpret_cast<void **>(block) = m_blocks;
        m_blocks = block;
        m_next = block + sizeof(void *);
        m_end = block + m_blockSize;
        if (m_blockSize < (1u << 16)) m_blockSize *= 2;
    }
    void *p = m_next;
    m_next += n;
    return p;
}

// n must be the size asked for at allocation, because it alone selects the list the piece joins.
void JsonArena::release(void *p, size_t n) {
    n = rounded(n);
    if (!p || n == 0 || n > kReuseMax) return;
    *static_cast<void **>(p) = m_free[n / 8];
    m_free[n / 8] = p;
}

template <class Item> bool JsonItems<Item>::reserve(uint32_t capacity, JsonArena *arena) {
    if (capacity <= m_capacity) return true;
    if (capacity >= (1u << 27)) return false;
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(Item);
    void *p = inArena(capacity, arena) ? arena->allocate(bytes) : newByteArray(bytes);
    if (!p) return false;
    if (m_count) std::memcpy(p, m_items, static_cast<size_t>(m_count) * sizeof(Item));
    const uint32_t count = m_count;
    m_count = 0; // the items moved; only the block goes
    // free reads m_capacity to tell whether the old block is in the arena, so the new capacity is
    // set only afterwards. Growing from 256 to 512 members of 16 bytes goes from 4096 bytes in the
    // arena to 8192 on the heap.
    free(arena);
    m_items = static_cast<Item *>(p);
    m_count = count;
    m_capacity = capacity;
    return true;
}

template <class Item> Item *JsonItems<Item>::insert(int index, JsonArena *arena) {
    if (m_count == m_capacity && !reserve(m_capacity ? 2 * m_capacity : 4, arena)) return nullptr;
    const uint32_t at = index >= 0 && static_cast<uint32_t>(index) < m_count ? static_cast<uint32_t>(index) : m_count;
    std::memmove(static_cast<void *>(m_items + at + 1), m_items + at, (m_count - at) * sizeof(Item));
    // The memmove leaves the old bytes at this place. A fresh empty item overwrites them, or two
    // slots could own the same pointer.
    new (m_items + at) Item();
    ++m_count;
    return m_items + at;
}

// The items are copied as plain bytes, so after success they belong to this list and the caller
// must not release its copies. A count that would wrap past 32 bits is refused.
template <class Item> bool JsonItems<Item>::append(const Item *items, uint32_t n, JsonArena *arena) {
    if (n == 0) return true;
    if (m_count + n < m_count || !reserve(m_count + n, arena)) return false;
    std::memcpy(static_cast<void *>(m_items + m_count), items, static_cast<size_t>(n) * sizeof(Item));
    m_count += n;
    return true;
}

template <class Item> void JsonItems<Item>::erase(uint32_t i) {
    if (i >= m_count) return;
    std::memmove(static_cast<void *>(m_items + i), m_items + i + 1, (m_count - i - 1) * sizeof(Item));
    --m_count;
}

// Gives back only the block, so the items must have been released or moved before. arena must be
// the one used to reserve, since it decides with the capacity where the block belongs.
template <class Item> void JsonItems<Item>::free(JsonArena *arena) {
    if (!m_items) return;
    if (inArena(m_capacity, arena))
        arena->release(m_items, static_cast<size_t>(m_capacity) * sizeof(Item));
    else
        deleteArray(m_items);
    m_items = nullptr;
    m_count = 0;
    m_capacity = 0;
}

template class JsonItems<JsonMember>;
template class JsonItems<JsonSlot>;

namespace {

// The word before a container: its arena, or null for one on the heap.
constexpr size_t kNodeHeader = sizeof(void *);

void *placeNode(void *block, JsonArena *arena) {
    if (!block) return nullptr;
    *static_cast<JsonArena **>(block) = arena;
    return static_cast<uint8_t *>(block) + kNodeHeader;
}

void releaseMember(JsonMember &m) {
    m.name.release();
    m.value.release();
}

} // namespace

void *_svJsonBase::operator new(size_t n, _svJsonDoc *doc, const std::nothrow_t &nt) noexcept {
    if (!doc) return operator new(n, nt);
    return placeNode(doc->arena().allocate(n + kNodeHeader), &doc->arena());
}

void *_svJsonBase::operator new(size_t n, const std::nothrow_t &) noexcept {
    return placeNode(newByteArray(n + kNodeHeader), nullptr);
}

// The arena is read from the header and not through m_doc, because the destructor has already run.
// n picks the free list, so it must not exceed the size allocated.
void _svJsonBase::operator delete(void *p, size_t n) noexcept {
    if (!p) return;
    void *block = static_cast<uint8_t *>(p) - kNodeHeader;
    if (JsonArena *arena = *static_cast<JsonArena **>(block))
        arena->release(block, n + kNodeHeader);
    else
        deleteArray(block);
}

// The language calls this form only when a constructor throws, and it passes no size. With 0 the
// block is filed as one header word, a size it is sure to have.
void _svJsonBase::operator delete(void *p, _svJsonDoc *, const std::nothrow_t &) noexcept {
    operator delete(p, size_t(0));
}

void _svJsonBase::operator delete(void *p, const std::nothrow_t &) noexcept {
    operator delete(p, size_t(0));
}

JsonArena *_svJsonBase::arena() const {
    return m_doc ? &m_doc->arena() : nullptr;
}

// ---- JsonSlot ----

constexpr uint8_t JsonSlot::kStorageOfTag[8];

// Spans and inline texts own nothing and are just cleared. Deleting a container releases its own
// slots in turn, down the whole subtree.
void JsonSlot::release() {
    switch (m_w & 7) {
    case kTagOwned:
    case kTagOwnedQuoted:
        deleteArray(pointer());
        break;
    case kTagObject:
    case kTagArray:
        SarvikObject::deleteObject(static_cast<_svJsonBase *>(pointer()));
        break;
    default:
        break;
    }
    m_w = 0;
}

// An owned copy is its length and then its octets.
bool JsonSlot::setCopy(const char *text, uint32_t length, bool quoted) {
    if (!text) length = 0;
    if (length <= kInlineMax) {
        // The low byte has the tag in bits 0 to 2, the quoted flag in bit 3 and the length from
        // bit 4. A quoted "id" gives 7 + 8 + 32 = 47, with 'i' and 'd' in the next two bytes.
        uint64_t w = kTagInline | (static_cast<uint64_t>(length) << 4);
        if (quoted) w |= kInlineQuoted;
        char *octets = reinterpret_cast<char *>(&w) + 1;
        if (length) std::memcpy(octets, text, length);
        // Released only after the copy, so text may point into the content this slot still holds.
        if (owns()) release();
        m_w = w;
        return true;
    }
    uint8_t *block = newByteArray(sizeof(uint32_t) + static_cast<size_t>(length));
    if (!block) return false;
    std::memcpy(block, &length, sizeof length);
    std::memcpy(block + sizeof length, text, length);
    if (owns()) release();
    setPointer(block, quoted ? kTagOwnedQuoted : kTagOwned);
    return true;
}

void JsonSlot::setObject(_svJsonObject *obj) {
    if (owns()) release();
    m_w = 0;
    if (obj) setPointer(obj, kTagObject);
}

void JsonSlot::setArray(JsonArray *array) {
    if (owns()) release();
    m_w = 0;
    if (array) setPointer(array, kTagArray);
}

bool JsonSlot::makeObject(_svJsonDoc *doc) {
    _svJsonObject *obj = _svJsonObject::createNewObject(doc);
    if (!obj) return false;
    setObject(obj);
    return true;
}

bool JsonSlot::makeArray(_svJsonDoc *doc) {
    JsonArray *array = JsonArray::createNewObject(doc);
    if (!array) return false;
    setArray(array);
    return true;
}

bool JsonSlot::bytes(const _svJsonDoc *doc, const char **p, uint32_t *n) const {
    switch (m_w & 7) {
    case kTagSpan:
    case kTagSpanQuoted: {
        if (!doc) return false;
        const DataBuffer &src = doc->source();
        // A quoted span of length 3 at offset 10 has 10 in the high half and 3 * 8 + 6 = 30 in the
        // low half.
        const uint32_t offset = static_cast<uint32_t>(m_w >> 32);
        const uint32_t length = static_cast<uint32_t>(m_w >> 3) & kSpanMax;
        if (static_cast<uint64_t>(offset) + length > src.getSize()) return false;
        *p = reinterpret_cast<const char *>(src.getData()) + offset;
        *n = length;
        return true;
    }
    // The pointer leads into the slot itself, so it goes stale as soon as the slot is changed or
    // its container moves its items.
    case kTagInline:
        *p = reinterpret_cast<const char *>(&m_w) + 1;
        *n = static_cast<uint32_t>(m_w >> 4) & 7;
        return true;
    case kTagOwned:
    case kTagOwnedQuoted: {
        const char *block = static_cast<const char *>(pointer());
        std::memcpy(n, block, sizeof *n);
        *p = block + sizeof *n;
        return true;
    }
    default:
        return false;
    }
}

bool JsonSlot::equals(const _svJsonDoc *doc, const char *text, uint32_t n) const {
    const char *p;
    uint32_t len;
    if (!bytes(doc, &p, &len)) return false;
    return len == n && (n == 0 || std::memcmp(p, text, n) == 0);
}

bool JsonSlot::appendRaw(const _svJsonDoc *doc, StringBuffer &out) const {
    const char *p;
    uint32_t n;
    if (!bytes(doc, &p, &n)) return false;
    return n == 0 || out.appendN(p, n);
}

bool JsonSlot::toText(const _svJsonDoc *doc, StringBuffer &out) const {
    JsonEmitOptions opts;
    if (const _svJsonObject *obj = object()) return obj->emit(out, opts);
    if (const JsonArray *arr = array()) return arr->emit(out, opts);
    const char *p;
    uint32_t n;
    return bytes(doc, &p, &n) && jsonUnescapeToSb(p, n, out);
}

int JsonSlot::jsonType(const _svJsonDoc *doc) const {
    switch (storage()) {
    case kEmpty:
        return -1;
    case kObject:
        return 3;
    case kArray:
        return 4;
    default:
        break;
    }
    // Quotes decide first: the text true is type 1 in quotes and type 5 when bare.
    if (isQuoted()) return 1;
    const char *p;
    uint32_t n;
    if (!bytes(doc, &p, &n)) return 2;
    if ((n == 4 && std::memcmp(p, "true", 4) == 0) || (n == 5 && std::memcmp(p, "false", 5) == 0)) return 5;
    if (n == 4 && std::memcmp(p, "null", 4) == 0) return 6;
    return 2;
}

// ---- _svJsonDoc ----

_svJsonDoc *_svJsonDoc::createNewObject() {
    // Takes the operator new without a document, so the object that holds the arena lies on the
    // heap and not in it.
    return new (std::nothrow) _svJsonDoc();
}

_svJsonDoc::~_svJsonDoc() {
    // The tree must go while m_arena and m_source still exist; members are destroyed after this
    // body.
    setTop(nullptr);
}

void _svJsonDoc::setTop(_svJsonObject *obj) {
    if (m_top != obj) SarvikObject::deleteObject(m_top);
    m_top = obj;
}

bool _svJsonDoc::resetTop() {
    // The order matters: a failed creation leaves the document as it was, and the old tree goes
    // before the source its spans point into. The arena keeps its blocks for reuse.
    _svJsonObject *obj = _svJsonObject::createNewObject(this);
    if (!obj) return false;
    setTop(obj);
    m_source.clear();
    return true;
}

// ---- _svJsonObject ----

_svJsonObject *_svJsonObject::createNewObject(_svJsonDoc *doc) {
    return new (doc, std::nothrow) _svJsonObject(doc);
}

_svJsonObject::~_svJsonObject() {
    for (uint32_t i = 0; i < m_members.size(); ++i)
        releaseMember(*m_members.at(i));
    m_members.free(arena());
}

JsonMember *_svJsonObject::memberAt(int index) const {
    return index >= 0 && index < numMembers() ? m_members.at(static_cast<uint32_t>(index)) : nullptr;
}

int _svJsonObject::indexOfName(const char *name) const {
    return indexOfNameN(name, name ? static_cast<uint32_t>(std::strlen(name)) : 0);
}

// A linear search; among members of the same name the first one is found.
int _svJsonObject::indexOfNameN(const char *name, uint32_t n) const {
    const int count = numMembers();
    for (int i = 0; i < count; ++i) {
        if (m_members.at(static_cast<uint32_t>(i))->name.equals(m_doc, name, n)) return i;
    }
    return -1;
}

bool _svJsonObject::nameAt(int index, StringBuffer &out) const {
    const JsonMember *m = memberAt(index);
    return m && m->name.toText(m_doc, out);
}

bool _svJsonObject::valueTextAt(int index, StringBuffer &out) const {
    const JsonMember *m = memberAt(index);
    return m && m->value.toText(m_doc, out);
}

int _svJsonObject::typeAt(int index) const {
    const JsonMember *m = memberAt(index);
    return m ? m->value.jsonType(m_doc) : -1;
}

JsonMember *_svJsonObject::insertMember(int index, const char *name, uint32_t n, LogBase &log) {
    const char *failure = index < 0              ? "Failed to append member object."
                          : index < numMembers() ? "Failed to insert member object."
                                                 : "Failed to append member object..";
    JsonSlot named;
    // The name is copied before the list changes, so name may point into a member of this object.
    // A local slot is not released by itself, hence the release on failure.
    JsonMember *m = named.setCopy(name, n, true) ? m_members.insert(index, arena()) : nullptr;
    if (!m) {
        named.release();
        log.logError(failure);
        return nullptr;
    }
    m->name = named;
    m_listed = true;
    return m;
}

bool _svJsonObject::appendMembers(const JsonMember *members, uint32_t n) {
    if (!m_members.append(members, n, arena())) return false;
    if (n) m_listed = true;
    return true;
}

bool _svJsonObject::removeMemberAt(int index) {
    if (JsonMember *m = memberAt(index)) {
        releaseMember(*m);
        m_members.erase(static_cast<uint32_t>(index));
    }
    // An index out of range counts as done, not as an error.
    return true;
}

bool _svJsonObject::clearMembers() {
    for (uint32_t i = 0; i < m_members.size(); ++i)
        releaseMember(*m_members.at(i));
    m_members.free(arena());
    m_listed = true;
    return true;
}

// ---- JsonArray ----

JsonArray *JsonArray::createNewObject(_svJsonDoc *doc) {
    return new (doc, std::nothrow) JsonArray(doc);
}

JsonArray::~JsonArray() {
    // Neither the slots nor the list has a destructor, so both are released by hand, the slots
    // first while the block can still be read.
    for (uint32_t i = 0; i < m_elements.size(); ++i)
        m_elements.at(i)->release();
    m_elements.free(arena());
}

JsonSlot *JsonArray::elementAt(int index) const {
    return index >= 0 && index < size() ? m_elements.at(static_cast<uint32_t>(index)) : nullptr;
}

JsonSlot *JsonArray::insertElement(int index) {
    return m_elements.insert(index, arena());
}

bool JsonArray::appendElements(const JsonSlot *elements, uint32_t n) {
    return m_elements.append(elements, n, arena());
}

void JsonArray::removeElementAt(int index) {
    if (JsonSlot *e = elementAt(index)) {
        // erase only closes the gap, so the slot's content must be released first.
        e->release();
        m_elements.erase(static_cast<uint32_t>(index));
    }
}

} // namespace sarvik
