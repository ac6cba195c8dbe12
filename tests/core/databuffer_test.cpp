/*
 * Checks a growable byte buffer by its contents, sizes, capacities and the addresses of its
 * blocks. Fixed cases pin the growth steps, the hand-over of memory, searches and edits, and a
 * long random run compares the buffer with a std::vector after each step. The wiping tests observe
 * memory as it is released and search it for a marker; their observers capture nothing and so
 * report through static flags. In those tests the buffer lives in an inner scope, because it must
 * be destroyed while the observer is still installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

#include "common/scaling.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;

namespace {

// Copies the content out so that whole buffers can be compared with ==. An empty buffer may have a
// null data pointer, which with size 0 gives an empty vector.
std::vector<uint8_t> bytes(const DataBuffer &db) {
    return std::vector<uint8_t>(db.getData(), db.getData() + db.getSize());
}
// Takes ints so that characters and values above 127 can stand in one list; each is converted to a
// byte.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
    return std::vector<uint8_t>(v.begin(), v.end());
}

} // namespace

TEST(DataBuffer, SmallAppendGrowthSteps) {
    DataBuffer db;
    // Each row is the size at which one more byte is appended and the capacity that follows. The
    // sizes are the previous capacities, so each append finds the block full, and the steps are
    // 64, 256, 1024 and 10000 bytes.
    const uint32_t expected[][2] = {{0, 64}, {64, 320}, {320, 1344}, {1344, 11344}};
    for (const auto &e : expected) {
        while (db.getSize() < e[0])
            ASSERT_TRUE(db.appendByte('x'));
        ASSERT_TRUE(db.appendByte('y'));
        EXPECT_EQ(db.getCapacity(), e[1]) << "append at size " << e[0];
    }
}

// A first append takes exactly what it needs (most buffers are written once); later ones double a
// small buffer, at least to 64 bytes, or take what they need when that is more.
TEST(DataBuffer, BulkAppendGrowth) {
    // Each row is a byte count and the capacity after appending it. At size 10 doubling would add
    // only 10, so 64 is added and gives 74; the next 50 bytes fit. At size 70 doubling gives 140.
    // At size 80 the 400 new bytes need 480, more than the doubled 160, so exactly 480 is taken,
    // and the last row doubles that to 960.
    const uint32_t steps[][2] = {{10, 10}, {10, 74}, {50, 74}, {10, 140}, {400, 480}, {100, 960}};
    DataBuffer a;
    std::vector<uint8_t> bytes(1000, 1);
    for (const auto &s : steps) {
        ASSERT_TRUE(a.append(bytes.data(), s[0]));
        EXPECT_EQ(a.getCapacity(), s[1]) << "appending " << s[0] << " at size " << a.getSize() - s[0];
    }
    DataBuffer runs; // a run of one byte value grows the same way
    ASSERT_TRUE(runs.appendByteN(0, 32));
    EXPECT_EQ(runs.getCapacity(), 32u);
    DataBuffer b;
    std::vector<uint8_t> big(30000, 1);
    ASSERT_TRUE(b.append(big.data(), big.size()));
    EXPECT_EQ(b.getCapacity(), 30000u);

    DataBuffer c;
    // Shows where doubling stops: a buffer of 5,000,000 bytes grows by 4,000,000 and not by its
    // own size.
    ASSERT_TRUE(c.appendByteN(0, 5000000));
    ASSERT_EQ(c.getCapacity(), 5000000u);
    std::vector<uint8_t> k(1000, 2);
    ASSERT_TRUE(c.append(k.data(), 8)); // needs growth: 5,000,000 + 4,000,000
    EXPECT_EQ(c.getCapacity(), 9000000u);
}

TEST(DataBuffer, BulkFallbackWhenTheLargeBlockCannotBeHad) {
    DataBuffer db;
    ASSERT_TRUE(db.appendByteN(7, 2000000));
    // Removes spare room, so the next append has to allocate even for 100 bytes.
    db.shrinkToFit();
    // The first attempt (+2,000,000) fails; the second asks for exactly n + 400 more.
    setAllocFailureForTests(1, 3000000);
    std::vector<uint8_t> n(100, 1);
    ASSERT_TRUE(db.append(n.data(), n.size()));
    setAllocFailureForTests(0);
    EXPECT_EQ(db.getCapacity(), 2000000u + 100 + 400);

    DataBuffer small;
    setAllocFailureForTests(-1);
    // An append that gets no memory returns false and leaves the buffer empty, with no part of the
    // data counted.
    EXPECT_FALSE(small.append("abc", 3));
    setAllocFailureForTests(0);
    EXPECT_EQ(small.getSize(), 0u);
}

TEST(DataBuffer, SizesPast32BitsFail) {
    DataBuffer db;
    ASSERT_TRUE(db.append("ab", 2));
    // The sum is 0x100000001, which would wrap to 1 in 32 bits and look like a size that already
    // fits.
    EXPECT_FALSE(db.appendByteN(0, 0xFFFFFFFFull));
    // Cut to 32 bits this length would be 0 and pass as an empty append. It must be refused before
    // the source is read, because the literal holds far fewer bytes.
    EXPECT_FALSE(db.append("x", 0x100000000ull));
    EXPECT_FALSE(db.ensureCapacity(0x100000001ull));
    EXPECT_EQ(db.getSize(), 2u);
}

TEST(DataBuffer, BorrowTakeAndHandOver) {
    uint8_t caller[4] = {1, 2, 3, 4};
    DataBuffer db;
    // Borrowed memory stays the caller's: it does not count as heap, clear only lets go of the
    // pointer, and the next append goes to a block of the buffer's own, leaving the array
    // unchanged.
    db.borrowData(caller, 4);
    EXPECT_EQ(db.getHeapBytes(), 0u);
    db.clear();
    EXPECT_EQ(db.getData(), nullptr);
    ASSERT_TRUE(db.append("z", 1));
    EXPECT_NE(db.getData(), caller);
    EXPECT_EQ(caller[0], 1);

    DataBuffer full, empty;
    EXPECT_TRUE(full.append("abc", 3));
    const uint8_t *block = full.getData();
    full.takeFrom(empty); // an empty source empties us but keeps our block
    EXPECT_EQ(full.getSize(), 0u);
    EXPECT_EQ(full.getData(), block);

    DataBuffer x, y;
    EXPECT_TRUE(x.append("xx", 2));
    EXPECT_TRUE(y.append("yyy", 3));
    const uint8_t *xBlock = x.getData();
    // This is not a plain swap: x gets the content of y, while y gets the old block of x with size
    // 0, so the two bytes that were in x are gone as content.
    x.exchangeData(y);
    EXPECT_EQ(bytes(x), bytes({'y', 'y', 'y'}));
    EXPECT_EQ(y.getData(), xBlock);
    EXPECT_EQ(y.getSize(), 0u);

    // Ownership passes to the caller, who has to free the block with deleteArray; x is left empty
    // and no longer refers to it.
    uint8_t *released = x.releaseData();
    ASSERT_NE(released, nullptr);
    deleteArray(released);
    EXPECT_EQ(x.getSize(), 0u);

    StringBuffer sb("text");
    DataBuffer fromSb;
    ASSERT_TRUE(fromSb.takeSb(sb));
    EXPECT_EQ(bytes(fromSb), bytes({'t', 'e', 'x', 't'}));
    EXPECT_EQ(sb.getSize(), 0u);
}

TEST(DataBuffer, StringBufferTakesTheMemoryWithoutCopying) {
    DataBuffer db;
    std::string s(300, 'q');
    ASSERT_TRUE(db.ensureCapacity(301)); // room for the terminator
    EXPECT_TRUE(db.append(s.data(), s.size()));
    const uint8_t *block = db.getData();
    StringBuffer sb("old");
    ASSERT_TRUE(sb.takeDataBuffer(db));
    EXPECT_EQ(std::string(sb.getString(), sb.getSize()), s);
    // The same address before and after proves that the block itself moved. With 300 bytes and the
    // terminator it needs 301, and with less room the terminator would have forced a new block.
    EXPECT_EQ(reinterpret_cast<const uint8_t *>(sb.getString()), block);
    EXPECT_EQ(db.getData(), nullptr);

    DataBuffer only;
    ASSERT_TRUE(sb.takeDataBuffer(only)); // just the terminator: stays with the DataBuffer
    EXPECT_EQ(sb.getSize(), 0u);
    // The terminator was added to the source before the hand-over was decided, so a buffer that
    // came in empty goes out with one byte.
    EXPECT_EQ(only.getSize(), 1u);

    const char lit[] = "borrowed";
    DataBuffer borrowed;
    borrowed.borrowData(lit, sizeof lit); // already ends in NUL
    ASSERT_TRUE(sb.takeDataBuffer(borrowed));
    EXPECT_STREQ(sb.getString(), "borrowed");
    EXPECT_NE(sb.getString(), lit); // borrowed memory is copied, never adopted
}

TEST(DataBuffer, NulTermination) {
    // The result ends in exactly one NUL: a missing one is added, a run of them is cut to one, and
    // an empty buffer becomes a single NUL.
    struct Case {
        std::vector<uint8_t> in, out;
    } cases[] = {
        {{}, {0}}, {{'a'}, {'a', 0}}, {{'a', 0, 0, 0}, {'a', 0}}, {{0, 0}, {0}}, {{'a', 0}, {'a', 0}},
    };
    for (auto &c : cases) {
        DataBuffer db;
        EXPECT_TRUE(db.append(c.in.data(), c.in.size()));
        ASSERT_TRUE(db.ensureNulTerminated());
        EXPECT_EQ(bytes(db), c.out);
    }
}

TEST(DataBuffer, ReadingAndSearching) {
    DataBuffer db;
    EXPECT_TRUE(db.append("GET / HTTP/1.1\r\nHost: x\n", 24));
    EXPECT_TRUE(db.hasBareLineEnd());
    uint32_t pos = 0;
    // A limit of 0 means no limit. With 18 in the next search the match fails, because Host covers
    // bytes 16 to 19 and would have to end within the limit.
    EXPECT_TRUE(db.findStr("Host", 0, 0, &pos));
    EXPECT_EQ(pos, 16u);
    EXPECT_FALSE(db.findStr("Host", 0, 18, &pos)); // beyond maxLen
    EXPECT_FALSE(db.findStr("G", 24, 0, &pos));
    EXPECT_TRUE(db.containsStr("HTTP", 0));
    EXPECT_TRUE(db.endsWithStr("x\n"));
    EXPECT_TRUE(db.endsWithStr(""));
    EXPECT_FALSE(db.endsWithStr(nullptr));
    EXPECT_EQ(db.findBytes("\r\n", 2), db.getData() + 14);

    uint8_t out[41];
    EXPECT_FALSE(db.getBytesAt(true, 0, 41, out));
    // With false the bytes come out in reverse order, so GET reads as TEG.
    EXPECT_TRUE(db.getBytesAt(false, 0, 3, out));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 3), "TEG");
    uint16_t v = 0;
    pos = 0;
    EXPECT_TRUE(db.readUInt16(&pos, false, &v));
    EXPECT_EQ(v, 0x4745); // 'G' 'E' read big-endian on this host
    // Only one byte is left at 23, so a two-byte read fails, and it sets the output to 0 instead
    // of keeping the earlier value.
    pos = 23;
    EXPECT_FALSE(db.readUInt16(&pos, true, &v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(DataBuffer().equalsBytes(nullptr, 0));
    EXPECT_TRUE(db.is7bit(0));
    // Reading past the end gives 0, so a caller cannot tell it from a real NUL without checking
    // the size.
    EXPECT_EQ(db.byteAt(99), 0);
}

TEST(DataBuffer, InPlaceEdits) {
    DataBuffer a;
    EXPECT_TRUE(a.append("\x01\x02\x03\x04\x05\x06", 6));
    // Whole groups of four are reversed, and then the shorter rest is reversed as a group of its
    // own: two bytes here, three in the next buffer.
    a.byteSwap32();
    EXPECT_EQ(bytes(a), bytes({4, 3, 2, 1, 6, 5}));
    DataBuffer b;
    EXPECT_TRUE(b.append("\x01\x02\x03\x04\x05\x06\x07", 7));
    b.byteSwap32();
    EXPECT_EQ(bytes(b), bytes({4, 3, 2, 1, 7, 6, 5}));
    // Here the rest is a single byte, so the final 5 stays where it is.
    b.byteSwap16();
    EXPECT_EQ(bytes(b), bytes({3, 4, 1, 2, 6, 7, 5}));

    DataBuffer c;
    EXPECT_TRUE(c.append("a\0b\xE9", 4));
    c.replaceByte(0, ' ');
    c.replaceByte(0xE9, 'e'); // high bytes never match
    EXPECT_EQ(bytes(c), bytes({'a', ' ', 'b', 0xE9}));
    c.removeNonAscii();
    EXPECT_EQ(bytes(c), bytes({'a', ' ', 'b'}));

    DataBuffer r;
    EXPECT_TRUE(r.append("ABABC", 5));
    // A null replacement of length 0 deletes the matches. The next call replaces one byte with
    // three, so the content must also be able to grow in place of a match.
    EXPECT_EQ(r.replaceAllBytes("AB", 2, nullptr, 0), 2u);
    EXPECT_EQ(bytes(r), bytes({'C'}));
    EXPECT_EQ(r.replaceAllBytes("C", 1, "xyz", 3), 1u);
    EXPECT_EQ(bytes(r), bytes({'x', 'y', 'z'}));

    DataBuffer e;
    EXPECT_TRUE(e.append("0123456789", 10));
    // A negative offset is refused, but a count of 0 is a successful call that changes nothing.
    EXPECT_FALSE(e.removeChunk(-1, 2));
    EXPECT_TRUE(e.removeChunk(2, 0));
    EXPECT_TRUE(e.removeChunk(2, 3));
    EXPECT_EQ(bytes(e), bytes({'0', '1', '5', '6', '7', '8', '9'}));
    EXPECT_TRUE(e.removeChunk(5, 100)); // cut at the offset
    EXPECT_EQ(e.getSize(), 5u);
    // The cut at offset 5 left 0, 1, 5, 6, 7, of which the last two remain. Asking removeFirst for
    // five of those two then simply empties the buffer.
    e.keepLast(2);
    EXPECT_EQ(bytes(e), bytes({'6', '7'}));
    e.removeFirst(5);
    EXPECT_EQ(e.getSize(), 0u);

    DataBuffer u; // UTF-16 units "a", "b", "a", "c"
    const char16_t units[] = u"abac";
    // Eight bytes are the four units without the terminator, so the later edits cannot count on
    // one being in the content.
    EXPECT_TRUE(u.append(units, 8));
    u.removeUtf16Unit(u'a');
    EXPECT_EQ(u.getSize(), 4u);
    u.replaceUtf16Unit(u'b', u'z');
    EXPECT_EQ(std::memcmp(u.getData(), u"zc", 4), 0);
    u.truncateAtUtf16Unit(u'c');
    EXPECT_EQ(std::memcmp(u.getData(), u"z", 4), 0); // cut unit becomes the terminator
}

TEST(DataBuffer, TypedAppendsAndXor) {
    DataBuffer db;
    EXPECT_TRUE(db.appendUInt16BE(0x0102));
    EXPECT_TRUE(db.appendUInt32BE(0x03040506));
    // A null string still adds its terminator, the two zero bytes in the expected result, whereas
    // appendStr adds none.
    EXPECT_TRUE(db.appendUtf16z(nullptr));
    EXPECT_TRUE(db.appendStr("hi"));
    EXPECT_TRUE(db.appendSkipNuls("a\0b", 3));
    EXPECT_TRUE(db.prepend("<", 1));
    EXPECT_EQ(bytes(db), bytes({'<', 1, 2, 3, 4, 5, 6, 0, 0, 'h', 'i', 'a', 'b'}));
    DataBuffer x, y, z;
    EXPECT_TRUE(x.append("\x0F\xF0", 2));
    EXPECT_TRUE(y.append("\xFF\xFF", 2));
    ASSERT_TRUE(z.setXor(x, y));
    EXPECT_EQ(bytes(z), bytes({0xF0, 0x0F}));
    DataBuffer odd;
    EXPECT_TRUE(odd.append("a", 1));
    EXPECT_FALSE(z.setXor(x, odd));
    DataBuffer range;
    // The content is 13 bytes long and h is at index 9, so the 100 asked for is cut to four. A
    // start at 13, the end itself, is refused.
    EXPECT_TRUE(range.appendRange(db, 9, 100));
    EXPECT_EQ(bytes(range), bytes({'h', 'i', 'a', 'b'}));
    EXPECT_FALSE(range.appendRange(db, 13, 1));
}

TEST(DataBuffer, SecureContentIsWipedWheneverMemoryIsReleased) {
    static bool sawSecret;
    sawSecret = false;
    setFreeObserverForTests([](const void *block) {
        // The whole usable block is searched and not just the counted content, because a secret
        // may be left in spare room. The observer reads the block, so it has to run before the
        // memory is given back.
        size_t n = malloc_usable_size(const_cast<void *>(block));
        if (memmem(block, n, "S3CR3T", 6)) sawSecret = true;
    });
    {
        DataBuffer db;
        db.setSecure(true);
        for (int i = 0; i < 5000; ++i)
            EXPECT_TRUE(db.append("S3CR3T", 6)); // growth releases old blocks
        // The append after this shows that the buffer is still secure once its memory is gone:
        // that last copy is released by the destructor and must be wiped too.
        db.clearAndFree();
        EXPECT_TRUE(db.append("S3CR3T", 6));
    }
    setFreeObserverForTests(nullptr);
    EXPECT_FALSE(sawSecret);
}

// A secure buffer cannot grow in place (the old block is wiped and freed), so it grows by half
// its size at least, whether bytes come one at a time, in runs or in pieces: all the blocks it
// leaves behind on the way add up to a few times its final size, not a copy at every fixed step.
TEST(DataBuffer, SecureGrowthCopiesLinearBytes) {
    const std::string piece(4096, 's');
    const struct {
        const char *name;
        bool (*append)(DataBuffer &, const std::string &);
        size_t step, bytes;
    } cases[] = {
        {"pieces", [](DataBuffer &db, const std::string &p) { return db.append(p.data(), p.size()); }, 4096, 8u << 20},
        {"runs", [](DataBuffer &db, const std::string &p) { return db.appendByteN('r', p.size()); }, 4096, 8u << 20},
        {"bytes", [](DataBuffer &db, const std::string &) { return db.appendByte('b'); }, 1, 1u << 20},
    };
    for (const auto &c : cases) {
        DataBuffer db;
        db.setSecure(true);
        // The buffer outlives the measured call, so its final block is not counted, only those
        // given up while growing.
        const size_t released = testsupport::bytesReleasedDuring([&] {
            for (size_t n = 0; n < c.bytes; n += c.step)
                ASSERT_TRUE(c.append(db, piece));
        });
        EXPECT_EQ(db.getSize(), c.bytes) << c.name;
        // Growing by half makes the abandoned blocks a series, c + 2c/3 + 4c/9 and so on, which
        // stays below 3c, with c smaller than the final size. Fixed steps of 10,000 would release
        // about 55 MB on the way to 1 MB and break the limit.
        EXPECT_LT(released, 4 * c.bytes) << c.name;
    }
}

// Whatever a secure buffer cuts off is wiped by the time its memory is released.
TEST(DataBuffer, SecureBytesCutOffAreWipedBeforeRelease) {
    static bool sawSecret;
    // Each entry leaves at most two of the 600 bytes. Where the kept bytes move to the front, the
    // places they came from lie beyond the new size and need wiping as well.
    const struct {
        const char *what;
        void (*cut)(DataBuffer &);
    } cuts[] = {
        {"clear", [](DataBuffer &b) { b.clear(); }},
        {"shorten", [](DataBuffer &b) { b.shorten(b.getSize() - 2); }},
        {"keepLast", [](DataBuffer &b) { b.keepLast(2); }},
        {"removeChunk", [](DataBuffer &b) { EXPECT_TRUE(b.removeChunk(1, b.getSize() - 2)); }},
        {"removeFirst", [](DataBuffer &b) { b.removeFirst(b.getSize() - 2); }},
    };
    for (const auto &c : cuts) {
        sawSecret = false;
        setFreeObserverForTests([](const void *block) {
            if (memmem(block, malloc_usable_size(const_cast<void *>(block)), "CUT0FF", 6)) sawSecret = true;
        });
        bool built = true; // checked once the observer is gone
        {
            DataBuffer db;
            db.setSecure(true);
            for (int i = 0; i < 100; ++i) // the marker exists only inside the buffer
                built = built && db.append("CUT", 3) && db.append("0FF", 3);
            c.cut(db);
            built = built && db.append("xy", 2);
        }
        setFreeObserverForTests(nullptr);
        ASSERT_TRUE(built) << c.what;
        EXPECT_FALSE(sawSecret) << c.what;
    }
}

// Bytes written through a pointer into spare room, or handed over with a block, are never counted
// in the size; a secure buffer wipes them all the same before the memory goes.
TEST(DataBuffer, SecretsWrittenBeyondTheSizeAreWipedBeforeRelease) {
    static bool sawSecret;
    // Static, so that the lambdas below can use it without a capture and still convert to plain
    // function pointers.
    static const char kSecret[] = "P0INTR";
    const struct {
        const char *what;
        bool (*write)(DataBuffer &);
    } writes[] = {
        {"getAppendPtr, never committed",
         [](DataBuffer &b) {
             uint8_t *p = b.getAppendPtr(40);
             if (!p) return false;
             // Bytes 30 to 35 of the 40 reserved are written, but the size is not raised, so it
             // gives no hint that they are in use.
             std::memcpy(p + 30, kSecret, 6);
             return true;
         }},
        {"ensureCapacity, then getData",
         [](DataBuffer &b) {
             if (!b.ensureCapacity(b.getSize() + 200)) return false;
             std::memcpy(b.getData() + b.getSize() + 150, kSecret, 6);
             return true;
         }},
        {"getSpareAt",
         [](DataBuffer &b) {
             if (!b.ensureCapacity(b.getSize() + 100)) return false;
             uint8_t *p = b.getSpareAt(b.getSize());
             if (!p) return false;
             // Counted from the start of the block this is capacity minus 6, the last six bytes,
             // so a wipe that stops anywhere short of the capacity would miss some of them.
             std::memcpy(p + b.getCapacity() - b.getSize() - 6, kSecret, 6);
             return true;
         }},
        {"setSize up and down",
         [](DataBuffer &b) {
             const uint32_t size = b.getSize();
             if (!b.ensureCapacity(size + 64)) return false;
             b.setSize(size + 64);
             std::memcpy(b.getData() + size + 50, kSecret, 6);
             // Lowering the size puts the secret beyond the end again, although it was counted
             // content a moment ago.
             b.setSize(size);
             return true;
         }},
        {"a block taken with its capacity",
         [](DataBuffer &b) {
             uint8_t *block = newByteArray(300);
             if (!block) return false;
             std::memset(block, 'x', 300);
             std::memcpy(block + 290, kSecret, 6);
             // Size 10 and capacity 300 are given separately, and the secret lies at 290. Only the
             // capacity tells the buffer how far to wipe the block it now owns.
             b.takeDataWithCapacity(block, 10, 300);
             return true;
         }},
    };
    for (const auto &w : writes) {
        sawSecret = false;
        setFreeObserverForTests([](const void *block) {
            if (memmem(block, malloc_usable_size(const_cast<void *>(block)), kSecret, 6)) sawSecret = true;
        });
        bool built = true; // checked once the observer is gone
        {
            DataBuffer db;
            db.setSecure(true);
            built = db.append("abc", 3) && w.write(db);
            // Growth moves the content to a new block: the old one goes, wiped.
            std::vector<uint8_t> more(5000, 'm');
            built = built && db.append(more.data(), more.size());
        }
        {
            DataBuffer db, plain;
            db.setSecure(true);
            built = built && db.append("abc", 3) && w.write(db) && plain.append("p", 1);
            // The wipe has to happen during the exchange, since plain is not secure and would
            // release the block as it is.
            db.exchangeData(plain); // db's block goes to a buffer that does not wipe
        }
        setFreeObserverForTests(nullptr);
        ASSERT_TRUE(built) << w.what;
        EXPECT_FALSE(sawSecret) << w.what;
    }
}

// DataBuffer against std::vector over random appends, inserts, removes, searches and hand-overs.
TEST(DataBuffer, RandomisedModel) {
    // The fixed seed gives the same sequence on each run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(99);
    DataBuffer db;
    std::vector<uint8_t> model;
    // Lengths run from 0 to max - 1, so empty input is covered too. Only five byte values occur,
    // NUL, CR and LF among them, which makes pattern matches frequent.
    auto randomBytes = [&](size_t max) {
        std::vector<uint8_t> v(rng() % max);
        for (auto &b : v)
            b = static_cast<uint8_t>("ab\0\r\n"[rng() % 5]);
        return v;
    };
    for (int step = 0; step < 20000; ++step) {
        switch (rng() % 9) {
        case 0: {
            auto v = randomBytes(rng() % 4 ? 16 : 3000);
            ASSERT_TRUE(db.append(v.data(), v.size()));
            model.insert(model.end(), v.begin(), v.end());
            break;
        }
        case 1: {
            auto v = randomBytes(8);
            ASSERT_TRUE(db.prepend(v.data(), v.size()));
            model.insert(model.begin(), v.begin(), v.end());
            break;
        }
        case 2: {
            uint32_t n = rng() % 20;
            db.shorten(n);
            // Shortening by more than the size empties the buffer, and the model has to be clamped
            // in the same way because its subtraction would wrap.
            model.resize(n >= model.size() ? 0 : model.size() - n);
            break;
        }
        case 3: {
            uint32_t n = rng() % 10;
            db.removeFirst(n);
            model.erase(model.begin(), model.begin() + std::min<size_t>(n, model.size()));
            break;
        }
        case 4: {
            auto pat = randomBytes(3);
            // An empty pattern is left out because std::search reports a match at the start for
            // it, a rule the buffer is not held to here.
            if (pat.empty()) break;
            const uint8_t *p = db.findBytes(pat.data(), pat.size());
            auto it = std::search(model.begin(), model.end(), pat.begin(), pat.end());
            ASSERT_EQ(p == nullptr, it == model.end());
            if (p) {
                ASSERT_EQ(p - db.getData(), it - model.begin());
            }
            break;
        }
        case 5: {
            DataBuffer other;
            // The content goes to another buffer and back, so the steps that follow work on memory
            // that has changed hands twice.
            other.takeFrom(db);
            db.takeFrom(other);
            break;
        }
        case 6: {
            uint8_t b = static_cast<uint8_t>(rng());
            ASSERT_TRUE(db.appendByte(b));
            model.push_back(b);
            break;
        }
        case 7: {
            // The offset lies inside the content, or is 0 when there is none, but the count may
            // reach past the end. The model stops at its own end to match.
            int64_t off = model.empty() ? 0 : rng() % model.size(), n = rng() % 6;
            ASSERT_TRUE(db.removeChunk(off, n));
            if (off < static_cast<int64_t>(model.size()))
                model.erase(model.begin() + off, model.begin() + std::min<int64_t>(off + n, model.size()));
            break;
        }
        case 8:
            // Clearing once the model passes 20000 bytes bounds the cost of comparing everything
            // after each step; below that, one in 50 of these turns clears.
            if (rng() % 50 == 0 || model.size() > 20000) {
                db.clear();
                model.clear();
            }
            break;
        }
        ASSERT_EQ(bytes(db), model) << "step " << step;
    }
}

TEST(DataBuffer, ReplaceAllUtf16IgnoresCase) {
    XString pat, repl;
    pat.setFromUtf8("\xC3\xA9T\xC3\xA9"); // "éTé"
    repl.setFromUtf8("hiver");
    DataBuffer db;
    const char16_t text[] = u"L'\u00c9t\u00c9 et l'\u00e9t\u00e9.";
    // The terminator is part of the content, which lets the result be read below as a
    // NUL-terminated string.
    EXPECT_TRUE(db.append(text, sizeof text)); // with its terminator
    // Both spellings match, so case is ignored for accented letters as well. Each match of three
    // units becomes five, and the text grows from 15 units to 19.
    EXPECT_EQ(db.replaceAllUtf16(pat, repl), 2u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(db.getData())), u"L'hiver et l'hiver.");
    EXPECT_EQ(db.getSize() % 2, 0u);
    XString none;
    // An empty pattern matches nothing and returns 0.
    EXPECT_EQ(db.replaceAllUtf16(none, repl), 0u);
}
