/*
 * Stores each mapping in the five-byte slot chosen by the key modulo the slot count, and spills
 * keys that find it taken into heap chains chosen by the key modulo the chain count. Nothing can
 * be stored before init has succeeded. Insertion, lookup and removal try the slot first and turn
 * to the chain only when the slot does not settle the matter. Inversion walks both stores to fill
 * a second table, and a table's single-byte part can then be flattened into a plain array.
 */
#include "sdk/codecs/hashconvert.h"

#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"

namespace sarvik {

namespace {

// Chain records: [key length][key][value length][value]; a 0 key length ends the chain. Each step
// returns the next record, or null at the terminator.
const uint8_t *nextRecord(const uint8_t *rec) {
    // Must not be called on the terminator. A 2-byte key with a 1-byte value advances by 1 + 2 + 1
    // + 1 = 5 bytes.
    return rec + 1 + rec[0] + 1 + rec[1 + rec[0]];
}

} // namespace

HashConvert *HashConvert::create(int codePage) {
    return new (std::nothrow) HashConvert(codePage);
}

HashConvert::HashConvert(int codePage) : m_codePage(codePage) {}

HashConvert::~HashConvert() {
    clear();
}

void HashConvert::init(uint32_t slotCount) {
    clear();
    if (slotCount == 0) return;
    // 400 slots would give 200 chains and are raised to 283; 1000 slots give 500.
    const uint32_t chains = slotCount / 2 > kMinChains ? slotCount / 2 : kMinChains;
    const uint64_t slotBytes = static_cast<uint64_t>(slotCount) * kSlotSize;
    m_slots = newByteArray(slotBytes);
    m_chains = static_cast<uint8_t **>(static_cast<void *>(newByteArray(chains * sizeof(uint8_t *))));
    // One of the two arrays may exist and is released by clear. m_chainCount is still 0, so clear
    // does not walk the uninitialised chain pointers.
    if (!m_slots || !m_chains) {
        clear();
        return;
    }
    std::memset(m_slots, 0, slotBytes);
    std::memset(m_chains, 0, chains * sizeof(uint8_t *));
    // The counts are set last: a chain count of 0 is what insert, lookup and remove test, and it
    // keeps slotOf from dividing by zero.
    m_slotCount = slotCount;
    m_chainCount = chains;
}

void HashConvert::clear() {
    std::memset(m_byteTable, 0, sizeof(m_byteTable));
    if (m_chains) {
        for (uint32_t i = 0; i < m_chainCount; ++i)
            deleteArray(m_chains[i]);
    }
    deleteArray(m_chains);
    deleteArray(m_slots);
    m_chains = nullptr;
    m_slots = nullptr;
    m_chainCount = 0;
    m_slotCount = 0;
    m_slotsUsed = 0;
}

bool HashConvert::insert(uint16_t key, const uint8_t *value, int valueLen) {
    if (m_chainCount == 0 || key == 0 || !value || (valueLen != 1 && valueLen != 2)) return false;
    ++(valueLen == 1 ? m_singleValueInserts : m_doubleValueInserts);

    uint8_t *slot = slotOf(key);
    if (byteorder::load16le(slot) != 0) return appendToChain(key, value, valueLen);
    // Key 0x20AC with the one-byte value 0x80 is laid out as AC 20 80 00 01.
    slot[0] = static_cast<uint8_t>(key);
    slot[1] = static_cast<uint8_t>(key >> 8);
    slot[2] = value[0];
    slot[3] = valueLen == 2 ? value[1] : 0;
    slot[4] = valueLen == 1 ? 1 : 0;
    ++m_slotsUsed;
    return true;
}

bool HashConvert::appendToChain(uint16_t key, const uint8_t *value, int valueLen) {
    uint8_t *&chain = m_chains[key % m_chainCount];
    const uint32_t used = chainUsedSize(key % m_chainCount);
    // A record takes valueLen + 4 bytes, and only a new chain needs one more for the terminator.
    // Two records with two-byte values take 7 and then 13 bytes.
    const uint32_t newSize = chain ? used + valueLen + 4 : valueLen + 5;
    uint8_t *grown = resizeByteArray(chain, newSize);
    if (!grown) return false;
    chain = grown;
    uint8_t *rec = chain + (used ? used - 1 : 0); // over the old terminator
    rec[0] = 2;
    rec[1] = static_cast<uint8_t>(key);
    rec[2] = static_cast<uint8_t>(key >> 8);
    rec[3] = static_cast<uint8_t>(valueLen);
    std::memcpy(rec + 4, value, valueLen);
    rec[4 + valueLen] = 0;
    return true;
}

uint32_t HashConvert::chainUsedSize(uint32_t chainIndex) const {
    if (chainIndex >= m_chainCount || !m_chains[chainIndex]) return 0;
    const uint8_t *start = m_chains[chainIndex];
    const uint8_t *rec = start;
    while (rec[0] != 0)
        rec = nextRecord(rec);
    return static_cast<uint32_t>(rec - start) + 1;
}

int HashConvert::lookup(uint16_t key, uint8_t *out) const {
    if (!out || key == 0 || m_chainCount == 0) return 0;
    const uint8_t *slot = slotOf(key);
    const uint16_t slotKey = byteorder::load16le(slot);
    if (slotKey == key) {
        out[0] = slot[2];
        if (slot[4] == 1) return 1;
        out[1] = slot[3];
        return 2;
    }
    // Without removals, an empty slot proves that no key hashing to it ever went to a chain, so
    // the search can stop here.
    if (slotKey == 0 && !m_hadRemovals) return 0;
    const uint8_t *rec = m_chains[key % m_chainCount];
    for (; rec && rec[0] != 0; rec = nextRecord(rec)) {
        const uint8_t valueLen = rec[1 + rec[0]];
        if (rec[0] == 2 && byteorder::load16le(rec + 1) == key && valueLen >= 1 && valueLen <= 2) {
            std::memcpy(out, rec + 4, valueLen);
            return valueLen;
        }
    }
    return 0;
}

void HashConvert::remove(uint16_t key) {
    if (m_chainCount == 0 || key == 0) return;
    uint8_t *slot = slotOf(key);
    if (byteorder::load16le(slot) == key) {
        slot[0] = slot[1] = 0;
        --m_slotsUsed;
        return;
    }
    removeFromChain(key);
}

void HashConvert::removeFromChain(uint16_t key) {
    uint8_t *&chain = m_chains[key % m_chainCount];
    if (!chain) return;
    // Compacts the chain in place: records of other keys move forward over the removed ones.
    uint8_t *write = chain;
    for (const uint8_t *rec = chain; rec[0] != 0;) {
        const uint8_t *next = nextRecord(rec);
        if (!(rec[0] == 2 && byteorder::load16le(rec + 1) == key)) {
            // Source and destination can overlap once a record has been dropped, hence memmove.
            std::memmove(write, rec, next - rec);
            write += next - rec;
        }
        rec = next;
    }
    *write = 0;
    // An empty chain is represented by a null pointer, so the array goes when its last record
    // does.
    if (write == chain) {
        deleteArray(chain);
        chain = nullptr;
    }
}

void HashConvert::invertEntry(HashConvert &other, uint16_t key, const uint8_t *value, int valueLen) const {
    if (valueLen == 1) {
        other.m_byteTable[value[0]] = key;
        return;
    }
    // Key 0x3042 with value bytes 82 A0 becomes key 0xA082 with value bytes 42 30.
    const uint8_t keyBytes[2] = {static_cast<uint8_t>(key), static_cast<uint8_t>(key >> 8)};
    other.insert(byteorder::load16le(value), keyBytes, 2);
}

void HashConvert::invertInto(HashConvert &other) const {
    // Slots come before chains. When several keys share a two-byte value, the first one visited is
    // what lookup finds in an initially empty other; a shared one-byte value ends up with the last
    // key visited.
    for (uint32_t i = 0; i < m_slotCount; ++i) {
        const uint8_t *slot = m_slots + static_cast<uint64_t>(i) * kSlotSize;
        if (byteorder::load16le(slot) != 0)
            invertEntry(other, byteorder::load16le(slot), slot + 2, slot[4] == 1 ? 1 : 2);
    }
    for (uint32_t i = 0; i < m_chainCount; ++i) {
        for (const uint8_t *rec = m_chains[i]; rec && rec[0] != 0; rec = nextRecord(rec)) {
            const uint8_t valueLen = rec[1 + rec[0]];
            if (rec[0] == 2 && valueLen >= 1 && valueLen <= 2)
                invertEntry(other, byteorder::load16le(rec + 1), rec + 4, valueLen);
        }
    }
}

UnicodeLookup *UnicodeLookup::create() {
    return new (std::nothrow) UnicodeLookup();
}

void fillUnicodeLookup(const HashConvert &toUnicode, UnicodeLookup &out) {
    const bool ascii = toUnicode.hasAsciiIdentity();
    for (int b = 1; b < 256; ++b)
        out.m_units[b] =
            ascii && b < 0x80 ? static_cast<char16_t>(b) : toUnicode.byteToUnicode(static_cast<uint8_t>(b));
}

} // namespace sarvik
