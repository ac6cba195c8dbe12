// String-keyed hashing: the djb2 hash every keyed container uses, the hash map that owns its
// values (buckets are SV_List chains of SV_ListItem), and StringSeen, a set that remembers which
// strings it saw by two 32-bit hashes without storing them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class StringBuffer;

// djb2 (h = h * 33 + byte from 5381) with every byte taken as signed, as stored hash layouts
// expect: bytes 0x80-0xFF add a negative amount.
uint32_t djb2Hash(const void *bytes, size_t n);

class SV_ListItem {
public:
    static constexpr uint32_t kMagic = 0x5920abc4;

    SV_ListItem();
    virtual ~SV_ListItem();
    SV_ListItem(const SV_ListItem &) = delete;
    SV_ListItem &operator=(const SV_ListItem &) = delete;

    void setKeyValue(const StringBuffer &key, SarvikObject *value);
    void setValue(SarvikObject *value);
    bool keyEquals(const StringBuffer &key) const;
    const char *getKey() const { return m_key; }
    SarvikObject *getValue() const { return m_value; }
    SV_ListItem *getNext() const { return m_next; }
    SV_ListItem *getPrev() const { return m_prev; }
    void setNext(SV_ListItem *item) { m_next = item; }
    void setPrev(SV_ListItem *item) { m_prev = item; }

private:
    uint32_t m_magic;
    char *m_key; // private NUL-terminated copy
    uint32_t m_keyLength;
    SarvikObject *m_value; // owned
    SV_ListItem *m_next;
    SV_ListItem *m_prev;
};

class SV_List {
public:
    static constexpr uint32_t kMagic = 0x5920abc4;

    static SV_List *createNewObject();
    virtual ~SV_List();
    SV_List(const SV_List &) = delete;
    SV_List &operator=(const SV_List &) = delete;

    bool addItem(const StringBuffer &key, SarvikObject *value); // at the head
    void removeItem(SV_ListItem *item);                         // unlinks and deletes
    SV_ListItem *find(const StringBuffer &key) const;
    SV_ListItem *getHead() const { return m_head; }
    int32_t getCount() const { return m_count; }

private:
    SV_List() : m_magic(kMagic), m_count(0), m_head(nullptr), m_tail(nullptr) {}

    uint32_t m_magic;
    int32_t m_count;
    SV_ListItem *m_head;
    SV_ListItem *m_tail;
};

class _svHashMap : public NonRefCountedObj {
public:
    static constexpr uint32_t kMagic = 0x6119a407;
    static constexpr uint32_t kDefaultBuckets = 521;

    _svHashMap();
    ~_svHashMap() override;
    _svHashMap(const _svHashMap &) = delete;
    _svHashMap &operator=(const _svHashMap &) = delete;

    // 0 gives 521 buckets, 1 to 100 give 101; null when the bucket block cannot be allocated.
    static _svHashMap *createNewObject(uint32_t bucketCount);

    bool hashInsertSb(const StringBuffer &key, SarvikObject *value); // takes over the value
    bool hashInsert(const char *key, SarvikObject *value);
    bool hashInsertString(const char *key, const char *value);
    bool hashAddKey(const char *key);
    SarvikObject *hashLookupSb(const StringBuffer &key) const;
    SarvikObject *hashLookup(const char *key) const;
    bool hashLookupString(const char *key, StringBuffer &out) const;
    bool hashContains(const char *key) const;
    bool hashDeleteSb(const StringBuffer &key);
    bool hashDelete(const char *key);

    uint32_t getBucketCount() const { return m_magic == kMagic ? m_bucketCount : 0; }
    int32_t getEntryCount() const { return m_magic == kMagic ? m_entryCount : 0; }

private:
    explicit _svHashMap(uint32_t bucketCount);
    bool allocBuckets(uint32_t count);
    SV_List **bucketFor(const StringBuffer &key) const;

    uint32_t m_magic;
    uint32_t m_bucketCount;
    SV_List **m_buckets;
    int32_t m_entryCount;
};

class StringSeen : public NonRefCountedObj {
public:
    ~StringSeen() override;
    StringSeen(const StringSeen &) = delete;
    StringSeen &operator=(const StringSeen &) = delete;

    // Null when the bucket block cannot be allocated (2^28 buckets or more always fail).
    static StringSeen *createNewObject(uint32_t bucketCount);

    bool addString(const StringBuffer &s); // true when the string was new and has been added
    bool contains(const StringBuffer &s) const;

private:
    struct Bucket {
        uint64_t single;   // the entry itself while count is 1
        uint64_t *entries; // newest first while count is 2 or more
        uint32_t count;
    };

    StringSeen() : m_bucketCount(0), m_buckets(nullptr) {}
    static uint64_t entryFor(const StringBuffer &s);
    const Bucket *bucketFor(uint64_t entry) const;

    uint32_t m_bucketCount;
    Bucket *m_buckets;
};

} // namespace sarvik
