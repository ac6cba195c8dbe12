/*
 * Runs sortElements on integers, three-byte records and StringBuffer pointers, and checks the
 * resulting order, partly against std::sort. The sort takes a raw array, an element count, an
 * element size and a mode, and leaves the ordering to a sorter object. That object's compare gets
 * the mode back with pointers to two elements, so ascending or descending is decided there. The
 * random inputs come from fixed seeds, so a failing case repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "sdk/core/qsorter.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

// Orders 32-bit keys; records every mode it is given.
struct IntSorter : SarvikQSorter {
    std::vector<int> modes;
    int compare(int mode, const void *a, const void *b) override {
        modes.push_back(mode);
        int x, y;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        // Subtracting the two tests yields -1, 0 or 1 and cannot overflow, as x - y could for keys
        // far apart. Mode 2 swaps the operands: x=3, y=5 gives 1, so 5 sorts first.
        return mode == 2 ? (y > x) - (y < x) : (x > y) - (x < y);
    }
};

// Elements of 3 bytes (forces the byte-wise swap), compared on their first byte only.
struct ThreeByteSorter : SarvikQSorter {
    int compare(int, const void *a, const void *b) override {
        // Both bytes are promoted to int, so the difference stays within -255 to 255.
        return *static_cast<const uint8_t *>(a) - *static_cast<const uint8_t *>(b);
    }
};

} // namespace

TEST(SortElements, AgreesWithStdSortForEachModeAndSize) {
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 6, 7, 8, 40, 41, 100, 1000}) {
        for (int range : {3, 1000000}) { // many duplicates, and few
            std::vector<int> v(n);
            for (auto &x : v)
                x = static_cast<int>(rng() % range);
            for (int mode : {1, 2}) {
                std::vector<int> got = v, want = v;
                IntSorter sorter;
                sortElements(got.data(), got.size(), sizeof(int), mode, &sorter);
                if (mode == 1)
                    std::sort(want.begin(), want.end());
                else
                    std::sort(want.begin(), want.end(), std::greater<int>());
                EXPECT_EQ(got, want) << "n=" << n << " range=" << range << " mode=" << mode;
                // With no comparisons made, as is possible for 0 or 1 elements, this loop has
                // nothing to check.
                for (int m : sorter.modes)
                    ASSERT_EQ(m, mode);
            }
        }
    }
}

TEST(SortElements, SortedAndReversedAndEqualInputs) {
    std::vector<int> sorted(500), reversed(500), equal(500, 4);
    for (int i = 0; i < 500; ++i)
        sorted[i] = i, reversed[i] = 500 - i;
    IntSorter s;
    sortElements(sorted.data(), 500, 4, 1, &s);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    sortElements(reversed.data(), 500, 4, 1, &s);
    EXPECT_TRUE(std::is_sorted(reversed.begin(), reversed.end()));
    sortElements(equal.data(), 500, 4, 1, &s);
    EXPECT_EQ(equal, std::vector<int>(500, 4));
}

TEST(SortElements, OddElementSizeUsesByteSwaps) {
    std::mt19937 rng(3);
    std::vector<uint8_t> data(3 * 200);
    for (size_t i = 0; i < 200; ++i) {
        data[3 * i] = static_cast<uint8_t>(rng());
        // Key 0x10 gets the payload bytes 0xEF 0xEF, so an element torn apart by a swap no longer
        // fits its key.
        data[3 * i + 1] = data[3 * i + 2] = static_cast<uint8_t>(~data[3 * i]); // payload travels with its key
    }
    ThreeByteSorter s;
    sortElements(data.data() + 0, 200, 3, 0, &s);
    for (size_t i = 0; i < 200; ++i) {
        if (i) {
            EXPECT_LE(data[3 * (i - 1)], data[3 * i]);
        }
        EXPECT_EQ(data[3 * i + 1], static_cast<uint8_t>(~data[3 * i]));
    }
}

TEST(SortElements, DefaultSorterOrdersStringBufferPointers) {
    StringBuffer a("pear"), b("apple"), c("fig");
    // The null entry lies beyond the count of 3 given to the sort; it serves the direct compare
    // call at the end.
    std::vector<StringBuffer *> v = {&a, &b, &c, nullptr};
    SarvikQSorter s;
    sortElements(v.data(), 3, sizeof(StringBuffer *), 1, &s);
    EXPECT_STREQ(v[0]->getString(), "apple");
    EXPECT_STREQ(v[2]->getString(), "pear");
    sortElements(v.data(), 3, sizeof(StringBuffer *), 2, &s);
    EXPECT_STREQ(v[0]->getString(), "pear");
    StringBuffer *x = &a;
    EXPECT_EQ(s.compare(3, &x, &x), 0);
    EXPECT_EQ(s.compare(1, &v[3], &x), 0); // a null element compares equal
}
