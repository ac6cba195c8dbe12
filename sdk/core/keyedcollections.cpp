/*
 * Implements the parameter list, string table and pointer queue on top of small owning parts. The
 * parameter list keeps heap-allocated pairs in an owning pointer array, so a new pair belongs to
 * the method that made it until appendObject succeeds. The string table keeps one byte buffer with
 * parallel offset and length arrays, which must change together under the table's lock. List and
 * table each supply the compare callback for sorting, which gets pointers to the elements rather
 * than the elements themselves. The queue is a singly linked chain with head and tail pointers.
 */
#include "sdk/core/keyedcollections.h"

#include <new>

#include "sdk/core/cstrutil.h"

namespace sarvik {

// ---- StringPair ----

StringPair::~StringPair() {
    delete m_key;
    delete m_value;
    m_key = m_value = nullptr;
}

// Null or empty text leaves the side null and counts as success, so false means only that the
// allocation failed.
bool StringPair::copySide(const char *text, StringBuffer *&side) {
    if (!text || !*text) return true;
    side = StringBuffer::createNewObjectFromStr(text);
    return side != nullptr;
}

StringPair *StringPair::createNewObject() {
    return new (std::nothrow) StringPair();
}

StringPair *StringPair::createNewObject(const char *key, const char *value) {
    StringPair *pair = new (std::nothrow) StringPair();
    if (!pair) return nullptr;
    // If the key was copied and the value then fails, deleting the pair also frees the key through
    // the destructor.
    if (!copySide(key, pair->m_key) || !copySide(value, pair->m_value)) {
        delete pair;
        return nullptr;
    }
    return pair;
}

StringBuffer *StringPair::getKeyBuf() {
    if (!m_key) m_key = StringBuffer::createNewObject();
    return m_key;
}

StringBuffer *StringPair::getValueBuf() {
    if (!m_value) m_value = StringBuffer::createNewObject();
    return m_value;
}

// ---- _svParamSet ----

_svParamSet::_svParamSet() {
    m_params.setOwnsObjects(true);
}

// The downcast holds because addParam and copyFrom append nothing but StringPair objects. A null
// or no longer alive element gives null, so callers test the result.
StringPair *_svParamSet::pairAt(int index) const {
    SarvikObject *obj = m_params.elementAt(index);
    return (obj && obj->isAlive()) ? static_cast<StringPair *>(obj) : nullptr;
}

bool _svParamSet::addParam(const char *name, const char *value, bool allowDuplicates) {
    if (!name) return false;
    // The old pairs are removed before the new one is appended, so a replaced parameter moves to
    // the end of the list instead of keeping its position.
    if (!allowDuplicates) removeParam(name, true);
    StringPair *pair = StringPair::createNewObject(name, value);
    if (!pair) return false;
    if (!m_params.appendObject(pair)) {
        delete pair;
        return false;
    }
    return true;
}

int _svParamSet::indexOf(const char *name) const {
    if (!name) return -1;
    for (int i = 0; i < m_params.getSize(); ++i) {
        StringPair *pair = pairAt(i);
        if (pair && strCmpNullSafe(pair->getKey(), name) == 0) return i;
    }
    return -1;
}

bool _svParamSet::removeParam(const char *name, bool all) {
    if (!name) return false;
    // Removal shifts the later entries, so the search starts again each time. With names a, b, a
    // and all set, index 0 goes first, then the second a is found at index 1, and b remains. A
    // name that is not found still returns true.
    for (int i = indexOf(name); i >= 0; i = all ? indexOf(name) : -1)
        SarvikObject::deleteObject(m_params.removeAt(i));
    return true;
}

bool _svParamSet::getParamByIndex(int index, StringBuffer &nameOut, StringBuffer &valueOut) const {
    StringPair *pair = pairAt(index);
    if (!pair) return false;
    // Both outputs are appended to, so text already in them stays in front.
    return nameOut.append(pair->getKey()) && valueOut.append(pair->getValue());
}

bool _svParamSet::copyFrom(const _svParamSet &other) {
    // Without this test, clearParams would empty the source before anything was copied.
    if (&other == this) return true;
    clearParams();
    for (int i = 0; i < other.m_params.getSize(); ++i) {
        StringPair *src = other.pairAt(i);
        if (!src) continue;
        StringPair *copy = StringPair::createNewObject(src->getKey(), src->getValue());
        if (!copy) return false;
        if (!m_params.appendObject(copy)) {
            delete copy;
            return false;
        }
    }
    return true;
}

// The arguments point at array slots, hence the extra dereference. Descending order swaps the
// operands, and an unknown mode treats all pairs as equal.
int _svParamSet::compare(int mode, const void *a, const void *b) {
    if (!a || !b) return 0;
    const StringPair *pa = *static_cast<StringPair *const *>(a);
    const StringPair *pb = *static_cast<StringPair *const *>(b);
    if (!pa || !pb) return 0;
    if (mode == kSortAscending) return strCmpNullSafe(pa->getKey(), pb->getKey());
    if (mode == kSortDescending) return strCmpNullSafe(pb->getKey(), pa->getKey());
    return 0;
}

// ---- _svStringTable ----

_svStringTable *_svStringTable::createNewObject() {
    return new (std::nothrow) _svStringTable();
}

_svStringTable::~_svStringTable() {
    clear();
}

void _svStringTable::clear() {
    CritSecExitor lock(this);
    m_storage.clear();
    m_offsets.clear();
    m_lengths.clear();
    m_count = 0;
}

int _svStringTable::getCount() {
    CritSecExitor lock(this);
    return m_count;
}

// Called with the lock held.
bool _svStringTable::appendBytes(const char *bytes, uint32_t n) {
    // The new string starts where the storage ends: with 5 bytes stored, adding 3 records offset 5
    // and length 3. If either array append fails, the earlier steps are undone, so that storage,
    // offsets, lengths and m_count still agree.
    uint32_t start = m_storage.getSize();
    if (!m_storage.appendN(bytes, n)) return false;
    if (!m_offsets.append(static_cast<int32_t>(start))) {
        m_storage.shorten(m_storage.getSize() - start);
        return false;
    }
    if (!m_lengths.append(static_cast<int32_t>(m_storage.getSize() - start))) {
        m_storage.shorten(m_storage.getSize() - start);
        m_offsets.popLast();
        return false;
    }
    ++m_count;
    return true;
}

bool _svStringTable::appendSb(bool allowEmpty, const StringBuffer &s) {
    CritSecExitor lock(this);
    if (s.isEmpty() && !allowEmpty) return false;
    return appendBytes(s.getString(), s.getSize());
}

// Quotes and backslashes only decide where to cut; they stay in the stored pieces. With a comma
// delimiter and quotes honoured, a,"b,c",d gives three strings, the second being "b,c" with its
// quotes. Null text adds nothing and succeeds.
bool _svStringTable::appendSplit(const char *text, char delimiter, bool honourQuotes, bool honourBackslash) {
    if (!text) return true;
    CritSecExitor lock(this);
    const char *start = text;
    const char *p = text;
    bool inQuotes = false;
    for (; *p; ++p) {
        if (honourBackslash && *p == '\\') {
            // Skips the escaped character so it cannot act as a quote or delimiter. The p[1] test
            // keeps a trailing backslash from carrying p past the terminator.
            if (p[1]) ++p;
        } else if (honourQuotes && *p == '"') {
            inQuotes = !inQuotes;
        } else if (*p == delimiter && !inQuotes) {
            if (!appendBytes(start, static_cast<uint32_t>(p - start))) return false;
            start = p + 1;
        }
    }
    // The last piece has no delimiter after it and is added here, so "a," gives "a" and an empty
    // string.
    return appendBytes(start, static_cast<uint32_t>(p - start));
}

bool _svStringTable::getStringAt(int index, StringBuffer &out) {
    CritSecExitor lock(this);
    if (index < 0 || index >= m_count) return false;
    return out.appendN(m_storage.getString() + m_offsets.elementAt(index),
                       static_cast<uint32_t>(m_lengths.elementAt(index)));
}

int _svStringTable::compare(int mode, const void *a, const void *b) {
    if (!a || !b) return 0;
    int ia = *static_cast<const int32_t *>(a);
    int ib = *static_cast<const int32_t *>(b);
    if (ia < 0 || ib < 0 || ia >= m_count || ib >= m_count) return 0;
    // getStringAt appends, so both scratch buffers must be emptied before each comparison.
    m_scratchA.clearKeepMemory();
    m_scratchB.clearKeepMemory();
    getStringAt(ia, m_scratchA);
    getStringAt(ib, m_scratchB);
    const char *sa = m_scratchA.getString();
    const char *sb = m_scratchB.getString();
    switch (mode) {
    case kSortAscending:
        return strCmpNullSafe(sa, sb);
    case kSortDescending:
        return strCmpNullSafe(sb, sa);
    case kSortAscendingNoCase:
        return strICmpNullSafe(sa, sb);
    case kSortDescendingNoCase:
        return strICmpNullSafe(sb, sa);
    default:
        return 0;
    }
}

// ---- _svQueue ----

_svQueue::~_svQueue() {
    CritSecExitor lock(m_lock);
    // Frees the nodes only; objects still queued are left to whoever pushed them.
    while (m_head) {
        QueuedObject *next = m_head->m_next;
        delete m_head;
        m_head = next;
    }
    m_tail = nullptr;
}

bool _svQueue::push(void *obj) {
    CritSecExitor lock(m_lock);
    QueuedObject *node = new (std::nothrow) QueuedObject(obj);
    if (!node) return false;
    if (m_tail)
        m_tail->m_next = node;
    else
        m_head = node;
    m_tail = node;
    return true;
}

// A null result also comes back for a null pointer that was pushed, so only non-null objects can
// be told apart from an empty queue.
void *_svQueue::pop() {
    CritSecExitor lock(m_lock);
    QueuedObject *node = m_head;
    if (!node) return nullptr;
    m_head = node->m_next;
    // Once the last node leaves, a stale tail would make the next push link its node to a deleted
    // one.
    if (!m_head) m_tail = nullptr;
    void *obj = node->m_object;
    delete node;
    return obj;
}

} // namespace sarvik
