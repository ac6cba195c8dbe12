// HashConvert: slots, overflow chains, removal and inversion.
#include "sdk/codecs/hashconvert.h"
#include "sdk/core/bytearray.h"

#include "convertsupport.h"

#include <memory>

#include <gtest/gtest.h>

using converttest::tableLookup;
using sarvik::HashConvert;

namespace {

constexpr uint32_t kSlots = 269; // keys k and k + 269 share a slot; k and k + 283 share a chain

std::unique_ptr<HashConvert> makeTable(uint32_t slots = kSlots) {
    std::unique_ptr<HashConvert> t(HashConvert::create(1252));
    t->init(slots);
    return t;
}

bool put(HashConvert &t, uint16_t key, uint16_t value, int len) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    return t.insert(key, bytes, len);
}

} // namespace

TEST(HashConvert, UnusableUntilInitAndAfterClear) {
    std::unique_ptr<HashConvert> t(HashConvert::create(437));
    EXPECT_FALSE(put(*t, 0x41, 0x41, 1));
    EXPECT_EQ(tableLookup(*t, 0x41), -1);

    t->init(0);
    EXPECT_FALSE(put(*t, 0x41, 0x41, 1));

    t->init(kSlots);
    EXPECT_EQ(t->chainCount(), 283u); // max(269 / 2, 283)
    ASSERT_TRUE(put(*t, 0x41, 0x41, 1));
    t->setByteToUnicode(7, 0x2022);
    t->clear();
    EXPECT_EQ(tableLookup(*t, 0x41), -1);
    EXPECT_EQ(t->byteToUnicode(7), 0);

    t->init(1000);
    EXPECT_EQ(t->chainCount(), 500u);
}

TEST(HashConvert, RefusesKeyZeroAndBadValueLengths) {
    auto t = makeTable();
    EXPECT_FALSE(put(*t, 0, 0x41, 1)); // key 0 would read as an empty slot
    EXPECT_FALSE(put(*t, 0x41, 0x41, 0));
    EXPECT_FALSE(put(*t, 0x41, 0x41, 3));
    EXPECT_EQ(tableLookup(*t, 0), -1);
}

TEST(HashConvert, SlotsAndChainsKeepOneAndTwoByteValues) {
    auto t = makeTable();
    // 0x20AC, 0x20AC + 269 and 0x20AC + 2 * 269 share a slot: the second and third go to chains.
    const struct {
        uint16_t key, value;
        int len;
    } entries[] = {
        {0x20AC, 0x80, 1}, {0x20AC + 269, 0x8182, 2}, {0x20AC + 538, 0x9F, 1}, {0x0410, 0xC0, 1}, {0x4E00, 0x88EA, 2},
    };
    for (const auto &e : entries)
        ASSERT_TRUE(put(*t, e.key, e.value, e.len));
    for (const auto &e : entries)
        EXPECT_EQ(tableLookup(*t, e.key), e.value) << std::hex << e.key;
    EXPECT_EQ(t->slotsUsed(), 3u);
    EXPECT_EQ(tableLookup(*t, 0x20AC + 3 * 269), -1); // same slot, chain searched to its end
    EXPECT_EQ(tableLookup(*t, 0x0411), -1);           // empty slot

    // Chain of the second key: one record (2 + key 2 + 1 + value 2) and the terminator.
    EXPECT_EQ(t->chainUsedSize((0x20AC + 269) % 283), 7u);
    EXPECT_EQ(t->chainUsedSize(1), 0u);
}

TEST(HashConvert, KeyInsertedTwiceKeepsTheFirstValue) {
    auto t = makeTable();
    const uint16_t inSlot = 0x0100, inChain = 0x0100 + 269;
    ASSERT_TRUE(put(*t, inSlot, 0x11, 1));
    ASSERT_TRUE(put(*t, inSlot, 0x22, 1));
    ASSERT_TRUE(put(*t, inChain, 0x33, 1));
    ASSERT_TRUE(put(*t, inChain, 0x44, 1));
    EXPECT_EQ(tableLookup(*t, inSlot), 0x11);
    EXPECT_EQ(tableLookup(*t, inChain), 0x33);
}

TEST(HashConvert, RemovingASlotHidesChainedKeysUnlessRemovalsAreMarked) {
    for (bool marked : {false, true}) {
        auto t = makeTable();
        const uint16_t a = 0x00E9, b = 0x00E9 + 269;
        ASSERT_TRUE(put(*t, a, 0xE9, 1));
        ASSERT_TRUE(put(*t, b, 0x82, 1)); // collided: in a chain
        if (marked) t->markRemovals();
        t->remove(a);
        EXPECT_EQ(tableLookup(*t, a), -1);
        EXPECT_EQ(tableLookup(*t, b), marked ? 0x82 : -1) << "marked=" << marked;
    }
}

TEST(HashConvert, RemovingFromAChainKeepsTheOtherRecords) {
    auto t = makeTable();
    // k1 and k2 share chain 188; their slots hold slotKey and otherKey.
    const uint16_t slotKey = 768, k1 = 768 + 269, k2 = k1 + 283, otherKey = k2 % 269;
    ASSERT_TRUE(put(*t, slotKey, 0x01, 1));
    ASSERT_TRUE(put(*t, otherKey, 0x02, 1));
    ASSERT_TRUE(put(*t, k1, 0x0102, 2));
    ASSERT_TRUE(put(*t, k2, 0x03, 1));
    ASSERT_TRUE(put(*t, k1, 0x0405, 2)); // a duplicate record of k1
    const uint32_t chain = k1 % 283;

    t->remove(k1); // every record of k1 goes
    EXPECT_EQ(tableLookup(*t, k1), -1);
    EXPECT_EQ(tableLookup(*t, k2), 0x03);
    EXPECT_EQ(tableLookup(*t, slotKey), 0x01);
    EXPECT_EQ(t->chainUsedSize(chain), 6u);

    t->remove(k2); // the chain is left empty and freed
    EXPECT_EQ(t->chainUsedSize(chain), 0u);
    EXPECT_TRUE(put(*t, k2, 0x07, 1)); // a freed chain takes new records
    EXPECT_EQ(tableLookup(*t, k2), 0x07);

    t->remove(0x7777); // absent keys are ignored
    EXPECT_EQ(tableLookup(*t, slotKey), 0x01);
}

TEST(HashConvert, MemoryFailureLeavesAnUnusableOrIncompleteTable) {
    std::unique_ptr<HashConvert> t(HashConvert::create(1252));
    sarvik::setAllocFailureForTests(1);
    t->init(kSlots);
    sarvik::setAllocFailureForTests(0);
    EXPECT_EQ(t->chainCount(), 0u);
    EXPECT_FALSE(put(*t, 0x20AC, 0x80, 1));

    t->init(kSlots);
    ASSERT_TRUE(put(*t, 0x20AC, 0x80, 1));
    sarvik::setAllocFailureForTests(1);
    EXPECT_FALSE(put(*t, 0x20AC + 269, 0x81, 1)); // its chain cannot grow
    sarvik::setAllocFailureForTests(0);
    EXPECT_EQ(tableLookup(*t, 0x20AC), 0x80);
    EXPECT_EQ(tableLookup(*t, 0x20AC + 269), -1);
    EXPECT_TRUE(put(*t, 0x20AC + 269, 0x81, 1));
    EXPECT_EQ(tableLookup(*t, 0x20AC + 269), 0x81);
}

TEST(HashConvert, InvertIntoSwapsKeysAndValues) {
    auto from = makeTable();
    ASSERT_TRUE(put(*from, 0x20AC, 0x80, 1));         // one-byte value: the byte table
    ASSERT_TRUE(put(*from, 0x20AC + 269, 0x9C, 1));   // from a chain
    ASSERT_TRUE(put(*from, 0x3042, 0xA082, 2));       // bytes 82 A0 (first byte first)
    ASSERT_TRUE(put(*from, 0x3042 + 269, 0xA182, 2)); // from a chain

    std::unique_ptr<HashConvert> to(HashConvert::create(932));
    to->init(23021);
    from->invertInto(*to);
    EXPECT_EQ(to->byteToUnicode(0x80), 0x20AC);
    EXPECT_EQ(to->byteToUnicode(0x9C), 0x20AC + 269);
    EXPECT_EQ(tableLookup(*to, 0xA082), 0x3042);
    EXPECT_EQ(tableLookup(*to, 0xA182), 0x3042 + 269);
    EXPECT_EQ(to->slotsUsed(), 2u);
}

TEST(UnicodeLookup, FilledFromTheByteTableWithAsciiIdentity) {
    auto t = makeTable(283);
    t->setByteToUnicode(0x20, 0x00A0);
    t->setByteToUnicode(0x80, 0x20AC);
    std::unique_ptr<sarvik::UnicodeLookup> lookup(sarvik::UnicodeLookup::create());
    for (bool ascii : {false, true}) {
        t->setAsciiIdentity(ascii);
        sarvik::fillUnicodeLookup(*t, *lookup);
        EXPECT_EQ(lookup->m_units[0x20], ascii ? 0x20 : 0xA0);
        EXPECT_EQ(lookup->m_units[0x41], ascii ? 0x41 : 0);
        EXPECT_EQ(lookup->m_units[0x80], 0x20AC);
        EXPECT_EQ(lookup->m_units[0x81], 0);
        EXPECT_EQ(lookup->m_units[0], 0);
    }
}
