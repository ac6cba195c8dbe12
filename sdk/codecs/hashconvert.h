// The in-memory code-page tables: HashConvert, a hashed table of one- and two-byte mappings keyed by a
// 16-bit value, and UnicodeLookup, the byte-to-UTF-16 array of a single-byte code page.
#pragma once

#include <cstdint>

namespace sarvik {

// Keys are 16-bit values made of two bytes (first + 256 * second): a UTF-16 unit in a from-Unicode
// table, the two bytes of a double-byte character in a to-Unicode table. Values are one or two
// bytes: code-page bytes (first byte first) or a UTF-16 unit in little-endian order. Key 0 marks an
// empty slot, so it is never stored. Each key hashes to one slot; keys that find their slot taken go
// to an overflow chain, a byte sequence of records (key length 2, key, value length, value) ended by 0.
class HashConvert {
public:
    enum Direction { kNoDirection = 0, kFromUnicode = 1, kToUnicode = 2 };

    static HashConvert *create(int codePage); // null when memory runs out
    virtual ~HashConvert();
    HashConvert(const HashConvert &) = delete;
    HashConvert &operator=(const HashConvert &) = delete;

    // Clears the table and allocates slotCount empty slots and max(slotCount / 2, 283) chains. On a
    // memory failure (or a slot count of 0) the table stays unusable: inserts fail, lookups find nothing.
    void init(uint32_t slotCount);
    // Frees the slots and chains and zeroes the byte table; the table is unusable until init.
    void clear();

    // Adds an entry without looking for an existing one: of a key inserted twice the first stays
    // the one that lookup finds. False when the table is unusable, the key is 0, the length is not
    // 1 or 2, or memory runs out.
    bool insert(uint16_t key, const uint8_t *value, int valueLen);
    // Copies the key's value into out (room for 2) and returns its length; 0 when not found.
    int lookup(uint16_t key, uint8_t *out) const;
    // Removes the key's entry from its slot or else every record of it from its chain. An emptied
    // slot stops lookups of keys that went to the chain unless markRemovals() was called first.
    void remove(uint16_t key);
    void markRemovals() { m_hadRemovals = true; }
    uint32_t chainUsedSize(uint32_t chainIndex) const; // terminator included; 0 for no chain

    // Inserts every entry into other with key and value exchanged; an entry with a one-byte value
    // sets other's byte-table entry of that byte to the key instead.
    void invertInto(HashConvert &other) const;

    void setAsciiIdentity(bool on) { m_asciiIdentity = on; }
    bool hasAsciiIdentity() const { return m_asciiIdentity; }

    // To-Unicode tables: the UTF-16 unit of a single byte, 0 when none.
    char16_t byteToUnicode(uint8_t b) const { return m_byteTable[b]; }
    void setByteToUnicode(uint8_t b, char16_t unit) { m_byteTable[b] = unit; }

    void setDirection(Direction d) { m_direction = d; }
    Direction direction() const { return m_direction; }
    int codePage() const { return m_codePage; }
    uint32_t slotCount() const { return m_slotCount; }
    uint32_t chainCount() const { return m_chainCount; }
    uint32_t slotsUsed() const { return m_slotsUsed; }

private:
    explicit HashConvert(int codePage);
    uint8_t *slotOf(uint16_t key) const { return m_slots + static_cast<uint64_t>(key % m_slotCount) * kSlotSize; }
    bool appendToChain(uint16_t key, const uint8_t *value, int valueLen);
    void removeFromChain(uint16_t key);
    void invertEntry(HashConvert &other, uint16_t key, const uint8_t *value, int valueLen) const;

    static constexpr uint32_t kSlotSize = 5; // key (2), value (2), 1 for a one-byte value
    static constexpr uint32_t kMinChains = 283;

    bool m_asciiIdentity = false;
    uint32_t m_chainCount = 0;
    uint8_t **m_chains = nullptr;
    uint32_t m_singleValueInserts = 0;
    uint32_t m_doubleValueInserts = 0;
    uint32_t m_slotsUsed = 0;
    uint32_t m_slotCount = 0;
    uint8_t *m_slots = nullptr;
    bool m_hadRemovals = false;
    Direction m_direction = kNoDirection;
    int m_codePage;
    char16_t m_byteTable[256] = {};
};

// The byte-to-UTF-16 table of a single-byte code page; 0 means the byte has no mapping.
class UnicodeLookup {
public:
    static UnicodeLookup *create(); // null when memory runs out
    virtual ~UnicodeLookup() = default;

    char16_t m_units[256] = {};
};

// Bytes 1-255 of a to-Unicode table into a UnicodeLookup: with ASCII identity, bytes below 0x80 map
// to themselves; every other byte takes its byte-table unit.
void fillUnicodeLookup(const HashConvert &toUnicode, UnicodeLookup &out);

} // namespace sarvik
