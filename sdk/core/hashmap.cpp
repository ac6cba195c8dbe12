/*
 * Implements a string-keyed hash map with chained buckets, and a compact set that remembers which
 * strings it has seen. The map hashes a key to a slot, creates that slot's linked list on first
 * use, and lets the list search, add and unlink items. Items own a copy of the key and the value
 * object itself, so replacing or deleting an entry destroys its value. The set keeps no text, only
 * a 64-bit pair of hashes for each string. Both have factory functions that return null when their
 * bucket array cannot be allocated.
 */
#include "sdk/core/hashmap.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

// Each byte is taken as signed, so 0xFF subtracts 1 instead of adding 255; changing that would
// move keys with bytes from 0x80 up to other buckets. Overflow wraps modulo 2^32. "a" gives 5381 *
// 33 + 97 = 177670.
uint32_t djb2Hash(const void *bytes, size_t n) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t h = 5381;
    for (size_t i = 0; i < n; ++i)
        h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[i])));
    return h;
}

// ---- SV_ListItem ----

SV_ListItem::SV_ListItem()
    : m_magic(kMagic), m_key(nullptr), m_keyLength(0), m_value(nullptr), m_next(nullptr), m_prev(nullptr) {}

// The item owns both its key copy and its value, so a value pointer obtained earlier from the map
// is dead after this.
SV_ListItem::~SV_ListItem() {
    deleteArray(m_key);
    m_key = nullptr;
    SarvikObject::deleteObject(m_value);
    m_value = nullptr;
    m_magic = 0;
}

void SV_ListItem::setValue(SarvikObject *value) {
    // Storing the pointer already held must not delete it, or the item would keep a dangling
    // value.
    if (m_value != value) SarvikObject::deleteObject(m_value);
    m_value = value;
}

void SV_ListItem::setKeyValue(const StringBuffer &key, SarvikObject *value) {
    setValue(value);
    deleteArray(m_key);
    m_keyLength = 0;
    m_key = reinterpret_cast<char *>(newByteArray(static_cast<size_t>(key.getSize()) + 1));
    // Without memory the key stays null with length 0, and keyEquals then matches nothing, not
    // even an empty key.
    if (!m_key) return;
    std::memcpy(m_key, key.getString(), key.getSize());
    m_key[key.getSize()] = 0;
    m_keyLength = key.getSize();
}

bool SV_ListItem::keyEquals(const StringBuffer &key) const {
    // The length is compared first, which keeps memcmp inside both texts and lets keys with
    // embedded NUL bytes differ after the NUL.
    return m_key && m_keyLength == key.getSize() && std::memcmp(m_key, key.getString(), m_keyLength) == 0;
}

// ---- SV_List ----

SV_List *SV_List::createNewObject() {
    return new (std::nothrow) SV_List();
}

SV_List::~SV_List() {
    SV_ListItem *item = m_head;
    while (item) {
        // The link must be read before the item holding it is deleted.
        SV_ListItem *next = item->getNext();
        delete item;
        item = next;
    }
    m_head = m_tail = nullptr;
    m_count = 0;
    m_magic = 0;
}

// Puts the item at the head, without looking for a duplicate; hashInsertSb calls find first to
// keep keys unique. On false the value has not been taken over.
bool SV_List::addItem(const StringBuffer &key, SarvikObject *value) {
    SV_ListItem *item = new (std::nothrow) SV_ListItem();
    if (!item) return false;
    item->setKeyValue(key, value);
    item->setNext(m_head);
    if (m_head)
        m_head->setPrev(item);
    else
        m_tail = item;
    m_head = item;
    ++m_count;
    return true;
}

// The item must belong to this list, because the head, tail and count are adjusted without a
// check. For a sole item both neighbours are null, so head and tail become null. Its key and value
// are destroyed with it.
void SV_List::removeItem(SV_ListItem *item) {
    if (!item) return;
    SV_ListItem *prev = item->getPrev();
    SV_ListItem *next = item->getNext();
    if (prev)
        prev->setNext(next);
    else
        m_head = next;
    if (next)
        next->setPrev(prev);
    else
        m_tail = prev;
    --m_count;
    delete item;
}

SV_ListItem *SV_List::find(const StringBuffer &key) const {
    for (SV_ListItem *item = m_head; item; item = item->getNext())
        if (item->keyEquals(key)) return item;
    return nullptr;
}

// ---- _svHashMap ----

_svHashMap::_svHashMap() : _svHashMap(kDefaultBuckets) {}

// A constructor cannot report failure, so a failed allocation shows only as null m_buckets, which
// createNewObject tests.
_svHashMap::_svHashMap(uint32_t bucketCount) : m_magic(kMagic), m_bucketCount(0), m_buckets(nullptr), m_entryCount(0) {
    allocBuckets(bucketCount);
}

_svHashMap::~_svHashMap() {
    if (m_buckets) {
        for (uint32_t i = 0; i < m_bucketCount; ++i)
            delete m_buckets[i];
        delete[] m_buckets;
    }
    m_buckets = nullptr;
    m_bucketCount = 0;
    m_magic = 0;
}

bool _svHashMap::allocBuckets(uint32_t count) {
    if (count >= (1u << 30)) return false;
    // The trailing () sets every slot to null, which the other methods read as a bucket with no
    // list yet.
    m_buckets = new (std::nothrow) SV_List *[count]();
    m_bucketCount = m_buckets ? count : 0;
    return m_buckets != nullptr;
}

_svHashMap *_svHashMap::createNewObject(uint32_t bucketCount) {
    // Small requests are raised and larger ones kept: 0 becomes the default, 50 becomes 101, 500
    // stays 500.
    if (bucketCount == 0)
        bucketCount = kDefaultBuckets;
    else if (bucketCount <= 100)
        bucketCount = 101;
    // The block is allocated once, at its final size.
    _svHashMap *map = new (std::nothrow) _svHashMap(bucketCount);
    if (!map) return nullptr;
    if (!map->m_buckets) {
        delete map;
        return nullptr;
    }
    return map;
}

// Returns the address of the slot, not the list, so that hashInsertSb can put a new list into it.
// The zero test also guards the modulo. With 101 buckets, "a" goes to 177670 % 101 = 11.
SV_List **_svHashMap::bucketFor(const StringBuffer &key) const {
    if (m_magic != kMagic || !m_buckets || m_bucketCount == 0) return nullptr;
    return &m_buckets[djb2Hash(key.getString(), key.getSize()) % m_bucketCount];
}

// On success the map owns the value; on false it still belongs to the caller. An existing key gets
// the new value in place and the entry count stays the same.
bool _svHashMap::hashInsertSb(const StringBuffer &key, SarvikObject *value) {
    SV_List **bucket = bucketFor(key);
    if (!bucket) return false;
    if (*bucket) {
        if (SV_ListItem *item = (*bucket)->find(key)) {
            item->setValue(value);
            return true;
        }
    } else if (!(*bucket = SV_List::createNewObject())) {
        return false;
    }
    if (!(*bucket)->addItem(key, value)) return false;
    ++m_entryCount;
    return true;
}

bool _svHashMap::hashInsert(const char *key, SarvikObject *value) {
    if (!key) return false;
    StringBuffer sb(key);
    return hashInsertSb(sb, value);
}

bool _svHashMap::hashInsertString(const char *key, const char *value) {
    if (!key || m_magic != kMagic) return false;
    // A null value is stored as an empty text, so a lookup of this key still finds an object.
    StringBuffer *sb = StringBuffer::createNewObjectFromStr(value ? value : "");
    if (!sb) return false;
    if (!hashInsert(key, sb)) {
        // The failed insert did not take the buffer, so it is freed here.
        delete sb;
        return false;
    }
    return true;
}

// Stores the key with no value. If the key was already there, its old value is destroyed.
bool _svHashMap::hashAddKey(const char *key) {
    return hashInsert(key, nullptr);
}

SarvikObject *_svHashMap::hashLookupSb(const StringBuffer &key) const {
    SV_List **bucket = bucketFor(key);
    if (!bucket || !*bucket) return nullptr;
    SV_ListItem *item = (*bucket)->find(key);
    // Null means either an absent key or one stored without a value; hashContains tells them
    // apart. The object returned stays owned by the map.
    return item ? item->getValue() : nullptr;
}

SarvikObject *_svHashMap::hashLookup(const char *key) const {
    if (!key) return nullptr;
    StringBuffer sb(key);
    return hashLookupSb(sb);
}

bool _svHashMap::hashLookupString(const char *key, StringBuffer &out) const {
    out.clearKeepMemory();
    if (!key) return false;
    StringBuffer sb(key);
    SV_List **bucket = bucketFor(sb);
    SV_ListItem *item = (bucket && *bucket) ? (*bucket)->find(sb) : nullptr;
    if (!item) return false;
    // The cast is unchecked, so this may be called only for keys whose values are StringBuffers. A
    // key without a value gives true and leaves out empty.
    if (StringBuffer *value = static_cast<StringBuffer *>(item->getValue())) return out.appendSb(*value);
    return true;
}

bool _svHashMap::hashContains(const char *key) const {
    if (!key) return false;
    StringBuffer sb(key);
    SV_List **bucket = bucketFor(sb);
    return bucket && *bucket && (*bucket)->find(sb);
}

bool _svHashMap::hashDeleteSb(const StringBuffer &key) {
    SV_List **bucket = bucketFor(key);
    if (!bucket || !*bucket) return false;
    SV_ListItem *item = (*bucket)->find(key);
    if (!item) return false;
    (*bucket)->removeItem(item);
    if (m_entryCount > 0) --m_entryCount;
    return true;
}

bool _svHashMap::hashDelete(const char *key) {
    if (!key) return false;
    StringBuffer sb(key);
    return hashDeleteSb(sb);
}

// ---- StringSeen ----

StringSeen *StringSeen::createNewObject(uint32_t bucketCount) {
    // Zero is refused here, not replaced by a default as in the map.
    if (bucketCount == 0 || bucketCount >= (1u << 28)) return nullptr;
    StringSeen *set = new (std::nothrow) StringSeen();
    if (!set) return nullptr;
    set->m_buckets = new (std::nothrow) Bucket[bucketCount]();
    if (!set->m_buckets) {
        delete set;
        return nullptr;
    }
    set->m_bucketCount = bucketCount;
    return set;
}

StringSeen::~StringSeen() {
    if (m_buckets) {
        for (uint32_t i = 0; i < m_bucketCount; ++i)
            deleteArray(m_buckets[i].entries);
        delete[] m_buckets;
    }
    m_buckets = nullptr;
    m_bucketCount = 0;
}

// The pair (forward hash, reverse hash over at most the last 256 bytes read backwards).
uint64_t StringSeen::entryFor(const StringBuffer &s) {
    // The text is measured to its first NUL, so whatever follows one does not count, unlike in the
    // map's keys.
    const char *text = s.getString();
    size_t length = std::strlen(text);
    uint32_t forward = djb2Hash(text, length);
    // For 300 bytes n is 256 and the loop reads text[255] down to text[0]. "ab" pairs the hash of
    // "ab", 5863208, with that of "ba", 5863240.
    size_t n = length < 256 ? length : 256;
    uint8_t reversed[256];
    for (size_t i = 0; i < n; ++i)
        reversed[i] = static_cast<uint8_t>(text[n - 1 - i]);
    uint32_t reverse = djb2Hash(reversed, n);
    return (static_cast<uint64_t>(forward) << 32) | reverse;
}

const StringSeen::Bucket *StringSeen::bucketFor(uint64_t entry) const {
    if (!m_buckets || m_bucketCount == 0) return nullptr;
    // Only the forward hash picks the bucket; the reverse one serves to tell apart entries that
    // share it.
    return &m_buckets[static_cast<uint32_t>(entry >> 32) % m_bucketCount];
}

bool StringSeen::contains(const StringBuffer &s) const {
    uint64_t entry = entryFor(s);
    const Bucket *b = bucketFor(entry);
    if (!b || b->count == 0) return false;
    // A lone entry sits in the bucket itself; the entries array is used from the second one on.
    if (b->count == 1) return b->single == entry;
    for (uint32_t i = 0; i < b->count; ++i)
        if (b->entries[i] == entry) return true;
    return false;
}

// False means that nothing was added: the string counts as seen, or there was no bucket or memory
// for it.
bool StringSeen::addString(const StringBuffer &s) {
    if (contains(s)) return false;
    uint64_t entry = entryFor(s);
    Bucket *b = const_cast<Bucket *>(bucketFor(entry));
    if (!b) return false;
    if (b->count == 0) {
        b->single = entry;
        b->count = 1;
        return true;
    }
    // The array grows by exactly one each time. The old one is released only after copying, so a
    // failed allocation leaves the bucket as it was. Adding A, B, C, D to one bucket gives A; A B;
    // C A B; D C A B.
    uint64_t *grown = newUint64Array(static_cast<int64_t>(b->count) + 1);
    if (!grown) return false;
    if (b->count == 1) {
        // The first pair keeps the old entry in front; later ones put the new entry first.
        grown[0] = b->single;
        grown[1] = entry;
    } else {
        grown[0] = entry;
        std::memcpy(grown + 1, b->entries, sizeof(uint64_t) * b->count);
        deleteArray(b->entries);
    }
    b->entries = grown;
    ++b->count;
    return true;
}

} // namespace sarvik
