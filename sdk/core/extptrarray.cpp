/*
 * Keeps pointers or integers in one contiguous block with a count and a capacity. Slots are added
 * through growByOne, which raises the count first and leaves the caller to fill the new last slot.
 * Reads by index turn a bad index into null, or into 0 for integers, and the pointer reads also
 * turn a dead object into null. Whether objects are deleted depends on the flags and on which
 * removal is called. The reference-counted variant stores one wrapper per reference in a plain
 * pointer array and guards that array with its lock.
 */
#include "sdk/core/extptrarray.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/core/qsorter.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// Beyond these steps growth turns from doubling to linear: a pointer array goes from 81920 to
// 163840 entries, then to 263840.
constexpr int kPtrStepCeiling = 100000;
constexpr int kIntStepCeiling = 500000;

// Returns null for a count outside 1 to 2^30 - 1, which also keeps the capacity within an int. The
// block starts zeroed, so unused slots read as null.
SarvikObject **newEntryBlock(int64_t n) {
    if (n <= 0 || n >= (int64_t(1) << 30)) return nullptr;
    size_t bytes = static_cast<size_t>(n) * sizeof(SarvikObject *);
    auto *block = reinterpret_cast<SarvikObject **>(newByteArray(bytes));
    if (block) std::memset(block, 0, bytes);
    return block;
}

} // namespace

ExtPtrArray::ExtPtrArray()
    : m_growthStep(5), m_capacity(0), m_count(0), m_entries(nullptr), m_ownsObjects(false), m_neverDelete(false) {}

// Objects are deleted only when the array owns them and m_neverDelete is unset; the block itself
// is freed either way.
ExtPtrArray::~ExtPtrArray() {
    if (m_ownsObjects && !m_neverDelete) {
        for (int i = 0; i < m_count; ++i)
            SarvikObject::deleteObject(m_entries[i]);
    }
    deleteArray(m_entries);
    m_entries = nullptr;
    m_growthStep = m_capacity = m_count = 0;
}

ExtPtrArray *ExtPtrArray::createNewObject() {
    return new (std::nothrow) ExtPtrArray();
}

// Adds one slot and counts it at once, without clearing it: after a removal that kept the block it
// may still hold an old pointer, so callers must write it immediately. On failure the count and
// the entries are unchanged.
bool ExtPtrArray::growByOne() {
    if (!m_entries) {
        m_entries = newEntryBlock(5);
        if (!m_entries) return false;
        m_capacity = 5;
    }
    if (m_count + 1 <= m_capacity) {
        ++m_count;
        return true;
    }
    int64_t newCapacity = static_cast<int64_t>(m_capacity) + m_growthStep;
    // Leaves at least one spare slot after the new entry, whatever the step is.
    if (newCapacity <= m_count + 1) newCapacity = static_cast<int64_t>(m_count) + 2;
    SarvikObject **block = newEntryBlock(newCapacity);
    if (!block) return false;
    std::memcpy(block, m_entries, static_cast<size_t>(m_count) * sizeof(SarvikObject *));
    deleteArray(m_entries);
    m_entries = block;
    m_capacity = static_cast<int>(newCapacity);
    ++m_count;
    // The step becomes the new capacity, which doubles the array next time: 5, 10, 20, 40.
    if (m_growthStep < kPtrStepCeiling) m_growthStep = m_capacity < kPtrStepCeiling ? m_capacity : kPtrStepCeiling;
    return true;
}

SarvikObject *ExtPtrArray::elementAt(int index) const {
    if (!isAlive() || !m_entries || index < 0 || index >= m_count) return nullptr;
    SarvikObject *obj = m_entries[index];
    return (obj && obj->isAlive()) ? obj : nullptr;
}

SarvikObject *ExtPtrArray::lastElement() const {
    return elementAt(m_count - 1);
}

// Null is accepted and takes up an entry. The object is checked before growing, so a refused one
// leaves no empty slot behind.
bool ExtPtrArray::appendObject(SarvikObject *obj) {
    if (!validObject(obj) || !growByOne()) return false;
    m_entries[m_count - 1] = obj;
    return true;
}

bool ExtPtrArray::appendSb(StringBuffer *sb) {
    if (sb && !sb->isValidObject()) return false;
    return appendObject(sb);
}

bool ExtPtrArray::appendString(const char *s) {
    StringBuffer *sb = StringBuffer::createNewObjectFromStr(s);
    if (!sb) return false;
    // The array did not take the new buffer, so it has to be freed here.
    if (!appendObject(sb)) {
        StringBuffer::deleteSb(sb);
        return false;
    }
    return true;
}

// An index out of range is clamped to the start or the end instead of being refused.
bool ExtPtrArray::insertAt(int index, SarvikObject *obj) {
    if (!validObject(obj)) return false;
    if (index < 0) index = 0;
    if (index > m_count) index = m_count;
    if (!growByOne()) return false;
    // The count already includes the new slot: inserting at 1 among 3 entries makes it 4 and
    // shifts 4 - 1 - 1 = 2 pointers.
    std::memmove(m_entries + index + 1, m_entries + index,
                 static_cast<size_t>(m_count - 1 - index) * sizeof(SarvikObject *));
    m_entries[index] = obj;
    return true;
}

// Writing past the end fills the gap with null entries. A pointer already at the index is
// overwritten, not deleted, so its owner must still hold it elsewhere.
void ExtPtrArray::setAt(int index, SarvikObject *obj) {
    if (!validObject(obj) || index < 0) return;
    while (index >= m_count) {
        if (!growByOne()) return;
        m_entries[m_count - 1] = nullptr;
    }
    m_entries[index] = obj;
}

// The entry goes even when its object is dead; the caller then gets null, just as for a bad index.
SarvikObject *ExtPtrArray::removeAt(int index) {
    if (!m_entries || index < 0 || index >= m_count) return nullptr;
    SarvikObject *obj = m_entries[index];
    std::memmove(m_entries + index, m_entries + index + 1,
                 static_cast<size_t>(m_count - 1 - index) * sizeof(SarvikObject *));
    m_entries[--m_count] = nullptr;
    return (obj && obj->isAlive()) ? obj : nullptr;
}

SarvikObject *ExtPtrArray::popLast() {
    return removeAt(m_count - 1);
}

// Keeps the block and its capacity for reuse; the objects are left to whoever else holds them.
void ExtPtrArray::removeAllNoDelete() {
    m_count = 0;
}

// Deletes the objects even if the array does not own them; m_neverDelete alone prevents it.
void ExtPtrArray::removeAllObjects() {
    if (!m_neverDelete) {
        for (int i = 0; i < m_count; ++i) {
            SarvikObject::deleteObject(m_entries[i]);
            m_entries[i] = nullptr;
        }
    }
    m_count = 0;
}

// Moves entries in order and drops null or dead ones. The m_neverDelete flag is copied from the
// source, but ownership is not, so the receiver must have that set separately.
bool ExtPtrArray::transferAllFrom(ExtPtrArray &other) {
    if (&other == this) return true;
    int moved = 0;
    bool ok = true;
    for (; moved < other.m_count; ++moved) {
        SarvikObject *obj = other.m_entries[moved];
        if (!obj || !obj->isAlive()) continue;
        if (!appendObject(obj)) {
            ok = false;
            break;
        }
    }
    // Every object moved so far now belongs here only; the rest stays with the source (an empty
    // source may have no entries at all).
    if (moved > 0)
        std::memmove(other.m_entries, other.m_entries + moved,
                     static_cast<size_t>(other.m_count - moved) * sizeof(SarvikObject *));
    other.m_count -= moved;
    m_neverDelete = other.m_neverDelete;
    return ok;
}

// The cast is unchecked, so the array must hold nothing but StringBuffers here and in
// containsSubstring.
bool ExtPtrArray::containsString(const char *text, bool ignoreCase) const {
    uint32_t len = text ? static_cast<uint32_t>(std::strlen(text)) : 0;
    for (int i = 0; i < m_count; ++i) {
        auto *sb = static_cast<StringBuffer *>(elementAt(i));
        if (sb && (ignoreCase ? sb->equalsIgnoreCaseLen(text, len) : sb->equals(text))) return true;
    }
    return false;
}

bool ExtPtrArray::containsSubstring(const char *text, bool ignoreCase) const {
    for (int i = 0; i < m_count; ++i) {
        auto *sb = static_cast<StringBuffer *>(elementAt(i));
        if (sb && (ignoreCase ? sb->containsNoCase(text) : sb->contains(text))) return true;
    }
    return false;
}

void ExtPtrArray::sortWith(int mode, SarvikQSorter *sorter) {
    if (m_count > 0 && m_entries)
        sortElements(m_entries, static_cast<size_t>(m_count), sizeof(SarvikObject *), mode, sorter);
}

StringBuffer *ExtPtrArraySb::sbAt(int index) const {
    if (!m_entries || index < 0 || index >= m_count) return nullptr;
    auto *sb = static_cast<StringBuffer *>(m_entries[index]);
    return (sb && sb->isValidObject()) ? sb : nullptr;
}

// The output is cleared first, so a bad index leaves it empty and returns false.
bool ExtPtrArraySb::getStringAt(int index, StringBuffer &out) const {
    out.clear();
    StringBuffer *sb = sbAt(index);
    return sb && out.appendSb(*sb);
}

bool ExtPtrArraySb::containsExact(const char *text) const {
    for (int i = 0; i < m_count; ++i) {
        StringBuffer *sb = sbAt(i);
        if (sb && sb->equals(text)) return true;
    }
    return false;
}

void ExtPtrArraySb::logAll(LogBase &log, const char *name) const {
    for (int i = 0; i < m_count; ++i) {
        if (StringBuffer *sb = sbAt(i)) log.logDataSb(name, *sb);
    }
}

void ExtPtrArraySb::sortSb(bool ascending) {
    SarvikQSorter sorter;
    sortWith(ascending ? 1 : 2, &sorter);
}

// Ignores both ownership flags. Entries that fail the validity check are dropped without being
// deleted.
void ExtPtrArraySb::removeAllSbs() {
    for (int i = 0; i < m_count; ++i) {
        auto *sb = static_cast<StringBuffer *>(m_entries[i]);
        if (sb && sb->isValidObject()) StringBuffer::deleteSb(sb);
        m_entries[i] = nullptr;
    }
    m_count = 0;
}

// Owning the wrappers means that deleting one also releases the reference it holds.
ExtPtrArrayRc::ExtPtrArrayRc() {
    m_array.setOwnsObjects(true);
}

ExtPtrArrayRc::~ExtPtrArrayRc() {
    removeAllRc();
}

// The reference changes hands only on true; on every false return the caller still has it.
bool ExtPtrArrayRc::appendRc(RefCountedObject *obj) {
    if (!obj) return false;
    CritSecExitor lock(m_lock);
    RefCountedObjectOwner *owner = RefCountedObjectOwner::createNewObject(obj);
    if (!owner) return false;
    if (!m_array.appendObject(owner)) {
        owner->m_obj = nullptr; // the caller keeps its reference
        SarvikObject::deleteObject(owner);
        return false;
    }
    return true;
}

// The lock covers the lookup alone, so the array's reference backs the result only while the entry
// stays in place.
RefCountedObject *ExtPtrArrayRc::getRcAt(int index) {
    CritSecExitor lock(m_lock);
    auto *owner = static_cast<RefCountedObjectOwner *>(m_array.elementAt(index));
    return owner ? owner->m_obj : nullptr;
}

RefCountedObject *ExtPtrArrayRc::removeRcAt(int index) {
    CritSecExitor lock(m_lock);
    auto *owner = static_cast<RefCountedObjectOwner *>(m_array.removeAt(index));
    if (!owner) return nullptr;
    RefCountedObject *obj = owner->m_obj;
    // Detached first, so that deleting the wrapper does not release the reference being handed
    // out.
    owner->m_obj = nullptr;
    SarvikObject::deleteObject(owner);
    return obj;
}

void ExtPtrArrayRc::removeAllRc() {
    if (!m_lock) {
        m_array.removeAllObjects();
        return;
    }
    // Release the references only after leaving the lock: a release may run a destructor
    // that takes other locks.
    ExtPtrArray doomed;
    // Ownership must be set here because the transfer does not bring it along. The destructor then
    // deletes the wrappers at the end of the function, after the inner scope has left the lock.
    doomed.setOwnsObjects(true);
    {
        CritSecExitor lock(m_lock);
        doomed.transferAllFrom(m_array);
    }
}

ExtIntArray::ExtIntArray() : m_growthStep(50), m_capacity(0), m_count(0), m_items(nullptr) {}

ExtIntArray::~ExtIntArray() {
    deleteArray(m_items);
    m_items = nullptr;
    m_growthStep = m_capacity = m_count = 0;
}

ExtIntArray *ExtIntArray::createNewObject() {
    return new (std::nothrow) ExtIntArray();
}

// With a block already present only the growth step changes. A capacity of 0 or less becomes 2.
bool ExtIntArray::initCapacity(int initialCapacity, int growthStep) {
    m_growthStep = growthStep;
    if (m_items) return true;
    int n = initialCapacity <= 0 ? 2 : initialCapacity;
    m_items = reinterpret_cast<int32_t *>(newUint32Array(n));
    m_capacity = m_items ? n : 0;
    return m_items != nullptr;
}

bool ExtIntArray::growByOne() {
    if (m_count < m_capacity) {
        ++m_count;
        return true;
    }
    // A step of 0 or a negative one from initCapacity would never enlarge the block. After
    // initCapacity(0, 0) the third append grows it from 2 to 2 + 4 = 6.
    if (m_growthStep < 4) m_growthStep = 4;
    int64_t newCapacity = static_cast<int64_t>(m_capacity) + m_growthStep;
    int32_t *block = reinterpret_cast<int32_t *>(newUint32Array(newCapacity));
    // When a large step cannot be allocated, a small one may still fit, so the append gets a
    // second chance with 20 more items.
    if (!block && m_growthStep > 1000) {
        m_growthStep = 20;
        newCapacity = static_cast<int64_t>(m_capacity) + 20;
        block = reinterpret_cast<int32_t *>(newUint32Array(newCapacity));
    }
    if (!block) return false;
    // Before the first allocation m_items is null, which memcpy must not be given even for zero
    // bytes.
    if (m_count) std::memcpy(block, m_items, static_cast<size_t>(m_count) * sizeof(int32_t));
    deleteArray(m_items);
    m_items = block;
    m_capacity = static_cast<int>(newCapacity);
    ++m_count;
    if (m_growthStep < kIntStepCeiling) m_growthStep = m_capacity < kIntStepCeiling ? m_capacity : kIntStepCeiling;
    return true;
}

bool ExtIntArray::append(int32_t value) {
    if (!growByOne()) return false;
    m_items[m_count - 1] = value;
    return true;
}

// Gaps are filled with zeros: setting index 4 of a 2-item array adds items 2 and 3 as 0.
bool ExtIntArray::setAt(int index, int32_t value) {
    if (index < 0) return false;
    while (index >= m_count) {
        if (!growByOne()) return false;
        m_items[m_count - 1] = 0;
    }
    m_items[index] = value;
    return true;
}

// A result of 0 may be a stored value or a bad index; compare with getSize to tell them apart.
int32_t ExtIntArray::elementAt(int index) const {
    return (m_items && index >= 0 && index < m_count) ? m_items[index] : 0;
}

void ExtIntArray::removeAt(int index) {
    if (!m_items || index < 0 || index >= m_count) return;
    std::memmove(m_items + index, m_items + index + 1, static_cast<size_t>(m_count - 1 - index) * sizeof(int32_t));
    --m_count;
}

int32_t ExtIntArray::popLast() {
    if (m_count == 0) return 0;
    return m_items[--m_count];
}

int ExtIntArray::firstIndexOf(int32_t value) const {
    for (int i = 0; i < m_count; ++i) {
        if (m_items[i] == value) return i;
    }
    return -1;
}

} // namespace sarvik
