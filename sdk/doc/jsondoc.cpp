#include "sdk/doc/jsondoc.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"

namespace sarvik {

// ---- JsonArena and node memory ----

JsonArena::~JsonArena() {
    while (m_blocks) {
        void *next = *static_cast<void **>(m_blocks);
        deleteArray(m_blocks);
        m_blocks = next;
    }
}

void *JsonArena::allocate(size_t n) {
    n = rounded(n);
    if (n == 0 || n > kMaxSize) return nullptr;
    if (void *p = m_free[n / 8]) {
        m_free[n / 8] = *static_cast<void **>(p);
        return p;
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

void JsonArena::release(void *p, size_t n) {
    n = rounded(n);
    if (!p || n == 0 || n > kMaxSize) return;
    *static_cast<void **>(p) = m_free[n / 8];
    m_free[n / 8] = p;
}

namespace {

// The word before a node: its arena, or null for a node on the heap.
constexpr size_t kNodeHeader = sizeof(void *);

void *placeNode(void *block, JsonArena *arena) {
    if (!block) return nullptr;
    *static_cast<JsonArena **>(block) = arena;
    return static_cast<uint8_t *>(block) + kNodeHeader;
}

} // namespace

void *_svJsonBase::operator new(size_t n, _svJsonDoc *doc, const std::nothrow_t &nt) noexcept {
    if (!doc) return operator new(n, nt);
    return placeNode(doc->arena().allocate(n + kNodeHeader), &doc->arena());
}

void *_svJsonBase::operator new(size_t n, const std::nothrow_t &) noexcept {
    return placeNode(newByteArray(n + kNodeHeader), nullptr);
}

void _svJsonBase::operator delete(void *p, size_t n) noexcept {
    if (!p) return;
    void *block = static_cast<uint8_t *>(p) - kNodeHeader;
    if (JsonArena *arena = *static_cast<JsonArena **>(block))
        arena->release(block, n + kNodeHeader);
    else
        deleteArray(block);
}

void _svJsonBase::operator delete(void *p, _svJsonDoc *, const std::nothrow_t &) noexcept {
    operator delete(p, size_t(0));
}

void _svJsonBase::operator delete(void *p, const std::nothrow_t &) noexcept {
    operator delete(p, size_t(0));
}

JsonArena *_svJsonBase::arena() const {
    return m_doc ? &m_doc->arena() : nullptr;
}

// ---- JsonNodeList ----

JsonNodeList *JsonNodeList::create(JsonArena *arena) {
    void *p = arena ? arena->allocate(sizeof(JsonNodeList)) : newByteArray(sizeof(JsonNodeList));
    return p ? new (p) JsonNodeList() : nullptr;
}

void JsonNodeList::destroy(JsonNodeList *list, JsonArena *arena) {
    if (!list) return;
    for (uint32_t i = 0; i < list->m_count; ++i)
        SarvikObject::deleteObject(list->m_items[i]);
    if (inArena(list->m_capacity, arena))
        arena->release(list->m_items, list->m_capacity * sizeof(void *));
    else
        deleteArray(list->m_items);
    list->~JsonNodeList();
    if (arena)
        arena->release(list, sizeof(JsonNodeList));
    else
        deleteArray(list);
}

_svJsonBase *JsonNodeList::elementAt(int index) const {
    return index >= 0 && static_cast<uint32_t>(index) < m_count ? m_items[index] : nullptr;
}

bool JsonNodeList::grow(JsonArena *arena) {
    if (m_capacity >= (1u << 28)) return false;
    const uint32_t capacity = m_capacity ? 2 * m_capacity : 4;
    const size_t bytes = capacity * sizeof(void *);
    void *p = inArena(capacity, arena) ? arena->allocate(bytes) : newByteArray(bytes);
    if (!p) return false;
    if (m_count) std::memcpy(p, m_items, m_count * sizeof(void *));
    if (inArena(m_capacity, arena))
        arena->release(m_items, m_capacity * sizeof(void *));
    else
        deleteArray(m_items);
    m_items = static_cast<_svJsonBase **>(p);
    m_capacity = capacity;
    return true;
}

bool JsonNodeList::insertAt(int index, _svJsonBase *node, JsonArena *arena) {
    if (m_count == m_capacity && !grow(arena)) return false;
    const uint32_t at = index >= 0 && static_cast<uint32_t>(index) < m_count ? static_cast<uint32_t>(index) : m_count;
    std::memmove(m_items + at + 1, m_items + at, (m_count - at) * sizeof(void *));
    m_items[at] = node;
    ++m_count;
    return true;
}

_svJsonBase *JsonNodeList::removeAt(int index) {
    _svJsonBase *node = elementAt(index);
    if (!node) return nullptr;
    std::memmove(m_items + index, m_items + index + 1, (m_count - static_cast<uint32_t>(index) - 1) * sizeof(void *));
    --m_count;
    return node;
}

// ---- JsonText ----

void JsonText::setSpan(uint32_t offset, uint32_t length) {
    release();
    m_u.span.offset = offset;
    m_u.span.length = length;
    m_storage = kSpan;
}

bool JsonText::setCopy(const char *text, uint32_t length) {
    if (!text) length = 0;
    if (length < sizeof(m_u.inl)) {
        release();
        if (length) std::memcpy(m_u.inl, text, length);
        m_u.inl[length] = 0;
        return true;
    }
    uint8_t *block = newByteArray(static_cast<size_t>(length) + 1);
    if (!block) return false;
    std::memcpy(block, text, length);
    block[length] = 0;
    release();
    m_u.owned = reinterpret_cast<char *>(block);
    m_storage = kOwned;
    return true;
}

void JsonText::release() {
    if (m_storage == kOwned) deleteArray(m_u.owned);
    m_storage = kInline;
    m_u.inl[0] = 0;
}

bool JsonText::bytes(const _svJsonDoc *doc, const char **p, uint32_t *n) const {
    switch (m_storage) {
    case kSpan: {
        if (!doc) return false;
        const DataBuffer &src = doc->source();
        if (static_cast<uint64_t>(m_u.span.offset) + m_u.span.length > src.getSize()) return false;
        *p = reinterpret_cast<const char *>(src.getData()) + m_u.span.offset;
        *n = m_u.span.length;
        return true;
    }
    case kOwned:
        *p = m_u.owned;
        *n = static_cast<uint32_t>(std::strlen(m_u.owned));
        return true;
    default:
        *p = m_u.inl;
        *n = static_cast<uint32_t>(std::strlen(m_u.inl));
        return true;
    }
}

bool JsonText::equals(const _svJsonDoc *doc, const char *text, uint32_t n) const {
    const char *p;
    uint32_t len;
    if (!bytes(doc, &p, &len)) return false;
    return len == n && (n == 0 || std::memcmp(p, text, n) == 0);
}

bool JsonText::appendRaw(const _svJsonDoc *doc, StringBuffer &out) const {
    const char *p;
    uint32_t n;
    if (!bytes(doc, &p, &n)) return false;
    return n == 0 || out.appendN(p, n);
}

bool JsonText::appendUnescaped(const _svJsonDoc *doc, StringBuffer &out) const {
    const char *p;
    uint32_t n;
    if (!bytes(doc, &p, &n)) return false;
    return jsonUnescapeToSb(p, n, out);
}

// ---- _svJsonDoc ----

_svJsonDoc *_svJsonDoc::createNewObject() {
    return new (std::nothrow) _svJsonDoc();
}

_svJsonDoc::~_svJsonDoc() {
    setTop(nullptr);
}

void _svJsonDoc::setTop(_svJsonObject *obj) {
    if (m_top != obj) SarvikObject::deleteObject(m_top);
    m_top = obj;
}

_svJsonObject *_svJsonDoc::detachTop() {
    _svJsonObject *top = m_top;
    m_top = nullptr;
    return top;
}

bool _svJsonDoc::resetTop() {
    _svJsonObject *obj = _svJsonObject::createNewObject(this);
    if (!obj) return false;
    setTop(obj);
    m_source.clear();
    return true;
}

bool _svJsonDoc::spanText(uint32_t offset, uint32_t length, StringBuffer &out) const {
    if (static_cast<uint64_t>(offset) + length > m_source.getSize()) return false;
    return length == 0 || out.appendN(m_source.getData() + offset, length);
}

bool _svJsonDoc::spanUnescaped(uint32_t offset, uint32_t length, StringBuffer &out) const {
    if (static_cast<uint64_t>(offset) + length > m_source.getSize()) return false;
    return jsonUnescapeToSb(reinterpret_cast<const char *>(m_source.getData()) + offset, length, out);
}

// ---- _svJsonMember ----

_svJsonMember *_svJsonMember::createNewObject(_svJsonDoc *doc) {
    return new (doc, std::nothrow) _svJsonMember(doc);
}

_svJsonMember::~_svJsonMember() {
    setValue(nullptr);
}

bool _svJsonMember::setName(const char *name) {
    return m_name.setCopy(name, name ? static_cast<uint32_t>(std::strlen(name)) : 0);
}

bool _svJsonMember::setNameCopy(const char *name, uint32_t n) {
    return m_name.setCopy(name, n);
}

bool _svJsonMember::nameEquals(const char *text) const {
    return nameEqualsN(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0);
}

bool _svJsonMember::nameEqualsN(const char *text, uint32_t n) const {
    return m_name.equals(m_doc, text, n);
}

bool _svJsonMember::nameText(StringBuffer &out) const {
    return m_name.appendUnescaped(m_doc, out);
}

void _svJsonMember::setValue(_svJsonValue *v) {
    if (m_value != v) SarvikObject::deleteObject(m_value);
    m_value = v;
}

// ---- _svJsonObject ----

_svJsonObject *_svJsonObject::createNewObject(_svJsonDoc *doc) {
    return new (doc, std::nothrow) _svJsonObject(doc);
}

_svJsonObject::~_svJsonObject() {
    JsonNodeList::destroy(m_members, arena());
    m_members = nullptr;
}

_svJsonMember *_svJsonObject::memberAt(int index) const {
    return m_members ? static_cast<_svJsonMember *>(m_members->elementAt(index)) : nullptr;
}

int _svJsonObject::indexOfName(const char *name) const {
    return indexOfNameN(name, name ? static_cast<uint32_t>(std::strlen(name)) : 0);
}

int _svJsonObject::indexOfNameN(const char *name, uint32_t n) const {
    int count = numMembers();
    for (int i = 0; i < count; ++i) {
        _svJsonMember *m = memberAt(i);
        if (m && m->nameEqualsN(name, n)) return i;
    }
    return -1;
}

bool _svJsonObject::nameAt(int index, StringBuffer &out) const {
    _svJsonMember *m = memberAt(index);
    return m && m->nameText(out);
}

bool _svJsonObject::valueTextAt(int index, StringBuffer &out) const {
    _svJsonMember *m = memberAt(index);
    return m && m->value() && m->value()->toText(out);
}

int _svJsonObject::typeAt(int index) const {
    _svJsonMember *m = memberAt(index);
    return (m && m->value()) ? m->value()->jsonType() : -1;
}

_svJsonBase *_svJsonObject::memberValueAt(int index, bool raw) const {
    _svJsonMember *m = memberAt(index);
    if (!m || !m->value()) return nullptr;
    if (!raw && m->value()->isObject()) return m->value()->object();
    return m->value();
}

bool _svJsonObject::insertMember(int index, _svJsonMember *member, LogBase &log) {
    if (!member) return false;
    if (!m_members) {
        m_members = JsonNodeList::create(arena());
        if (!m_members) {
            SarvikObject::deleteObject(member);
            log.logError("Failed to append member object.");
            return false;
        }
    }
    const char *failure = index < 0                      ? "Failed to append member object."
                          : index < m_members->getSize() ? "Failed to insert member object."
                                                         : "Failed to append member object..";
    if (m_members->insertAt(index, member, arena())) return true;
    SarvikObject::deleteObject(member);
    log.logError(failure);
    return false;
}

bool _svJsonObject::removeMemberAt(int index) {
    if (m_members) SarvikObject::deleteObject(m_members->removeAt(index));
    return true;
}

bool _svJsonObject::clearMembers() {
    JsonNodeList::destroy(m_members, arena());
    m_members = JsonNodeList::create(arena());
    return m_members != nullptr;
}

// ---- _svJsonValue ----

_svJsonValue *_svJsonValue::createNewObject(_svJsonDoc *doc, bool quoted) {
    return new (doc, std::nothrow) _svJsonValue(doc, quoted);
}

_svJsonValue::~_svJsonValue() {
    if (!isValid()) return;
    clear();
    m_validity = 0;
}

uint8_t _svJsonValue::storage() const {
    if (m_elements) return kArray;
    if (m_object) return kObjectValue;
    return m_text.storage();
}

void _svJsonValue::clear() {
    if (!isValid()) return;
    JsonNodeList::destroy(m_elements, arena());
    SarvikObject::deleteObject(m_object);
    m_elements = nullptr;
    m_object = nullptr;
    m_text.release();
}

bool _svJsonValue::setText(const char *text, uint32_t length, bool quoted, LogBase &) {
    if (!isValid()) return false;
    clear();
    m_quoted = quoted;
    return m_text.setCopy(text, length);
}

void _svJsonValue::setTextSpan(uint32_t offset, uint32_t length, bool quoted) {
    if (!isValid()) return;
    clear();
    m_quoted = quoted;
    m_text.setSpan(offset, length);
}

bool _svJsonValue::makeObject(_svJsonObject *obj) {
    if (!isValid() || !obj) {
        SarvikObject::deleteObject(obj);
        return false;
    }
    clear();
    m_object = obj;
    return true;
}

bool _svJsonValue::toText(StringBuffer &out) const {
    if (!isValid()) return false;
    if (m_elements || m_object) {
        JsonEmitOptions opts;
        return m_object ? m_object->emit(out, opts) : emitJsonArray(m_elements, out, opts);
    }
    return m_text.appendUnescaped(m_doc, out);
}

bool _svJsonValue::rawText(StringBuffer &out) const {
    return isValid() && !m_elements && !m_object && m_text.appendRaw(m_doc, out);
}

int _svJsonValue::jsonType() const {
    if (!isValid()) return -1;
    if (m_object) return 3;
    if (m_elements) return 4;
    if (m_quoted) return 1;
    const char *p;
    uint32_t n;
    if (!m_text.bytes(m_doc, &p, &n)) return 2;
    if ((n == 4 && std::memcmp(p, "true", 4) == 0) || (n == 5 && std::memcmp(p, "false", 5) == 0)) return 5;
    if (n == 4 && std::memcmp(p, "null", 4) == 0) return 6;
    return 2;
}

int _svJsonValue::arraySize() const {
    return isArray() ? m_elements->getSize() : 0;
}

_svJsonBase *_svJsonValue::elementAt(int index) const {
    return isArray() ? static_cast<_svJsonBase *>(m_elements->elementAt(index)) : nullptr;
}

bool _svJsonValue::ensureArray() {
    return isArray();
}

bool _svJsonValue::makeArray() {
    if (!isValid()) return false;
    clear();
    m_elements = JsonNodeList::create(arena());
    return m_elements != nullptr;
}

bool _svJsonValue::insertElement(int index, _svJsonBase *node) {
    if (!isArray() || !node) return false;
    return m_elements->insertAt(index, node, arena());
}

void _svJsonValue::removeElementAt(int index) {
    if (isArray() && index >= 0 && index < m_elements->getSize())
        SarvikObject::deleteObject(m_elements->removeAt(index));
}

bool _svJsonValue::addStringAt(int index, const char *text, bool quoted, LogBase &log) {
    _svJsonValue *v = createNewObject(m_doc, quoted);
    if (!v) return false;
    if (!v->setText(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, quoted, log) ||
        !insertElement(index, v)) {
        SarvikObject::deleteObject(v);
        return false;
    }
    return true;
}

_svJsonObject *_svJsonValue::addObjectAt(int index) {
    _svJsonObject *obj = _svJsonObject::createNewObject(m_doc);
    if (obj && !insertElement(index, obj)) {
        SarvikObject::deleteObject(obj);
        return nullptr;
    }
    return obj;
}

_svJsonValue *_svJsonValue::addArrayAt(int index, LogBase &log) {
    if (!ensureArray()) {
        log.logError("ensureArray failed.");
        return nullptr;
    }
    _svJsonValue *v = createNewObject(m_doc, false);
    if (!v || !v->makeArray()) {
        SarvikObject::deleteObject(v);
        log.logError("ensureArray failed..");
        return nullptr;
    }
    if (!insertElement(index, v)) {
        SarvikObject::deleteObject(v);
        log.logError("addAt failed.");
        return nullptr;
    }
    return v;
}

// ---- member factories ----

_svJsonMember *newValueMember(_svJsonDoc *doc, const char *name, const char *text, bool quoted, LogBase &log) {
    _svJsonMember *m = _svJsonMember::createNewObject(doc);
    _svJsonValue *v = _svJsonValue::createNewObject(doc, quoted);
    if (!m || !v || !m->setName(name) ||
        !v->setText(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, quoted, log)) {
        SarvikObject::deleteObject(m);
        SarvikObject::deleteObject(v);
        return nullptr;
    }
    m->setValue(v);
    return m;
}

_svJsonMember *newArrayMember(_svJsonDoc *doc, const char *name) {
    _svJsonMember *m = _svJsonMember::createNewObject(doc);
    _svJsonValue *v = _svJsonValue::createNewObject(doc, false);
    if (!m || !v || !m->setName(name) || !v->makeArray()) {
        SarvikObject::deleteObject(m);
        SarvikObject::deleteObject(v);
        return nullptr;
    }
    m->setValue(v);
    return m;
}

_svJsonMember *newObjectMember(_svJsonDoc *doc, const char *name, LogBase &log) {
    _svJsonMember *m = _svJsonMember::createNewObject(doc);
    if (!m || !m->setName(name)) {
        SarvikObject::deleteObject(m);
        log.logError("newObjectMember failure (1)");
        return nullptr;
    }
    _svJsonValue *v = _svJsonValue::createNewObject(doc, false);
    if (!v) {
        SarvikObject::deleteObject(m);
        log.logError("newObjectMember failure (2)");
        return nullptr;
    }
    m->setValue(v);
    if (!v->makeObject(_svJsonObject::createNewObject(doc))) {
        SarvikObject::deleteObject(m);
        log.logError("newObjectMember failure (3)");
        return nullptr;
    }
    return m;
}

} // namespace sarvik
