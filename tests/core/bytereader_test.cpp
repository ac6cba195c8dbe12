/*
 * Feeds fixed byte strings to ByteReader and checks both the values read and how far the cursor
 * moved, then writes through ByteWriter into a DataBuffer and compares the exact bytes. The reader
 * tests cover number widths, refused reads and nested length prefixes, where each content range
 * becomes a reader of its own. The writer tests build the same nested layout, so the two sides are
 * held to one format. Tables of small functions supply the refusals: a reader must stay where it
 * was, while a writer that failed once must go on failing.
 */
#include <gtest/gtest.h>

#include <string>

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/databuffer.h"

using namespace sarvik;

namespace {

// The length comes from the string and not from a terminator, so zero bytes inside the input count
// as data.
ByteReader readerOf(const std::string &bytes) {
    return ByteReader(bytes.data(), bytes.size());
}

// Gives what is still unread, from the cursor to the end, and leaves the cursor alone.
std::string textOf(const ByteReader &r) {
    return std::string(reinterpret_cast<const char *>(r.data()), r.remaining());
}

std::string textOf(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

TEST(ByteReader, FixedWidthNumbersInBothOrders) {
    std::string in;
    // Each byte equals its one-based position, so an expected constant shows which bytes were
    // taken: 0x0203 is bytes 2 and 3 in big-endian order.
    for (int i = 1; i <= 32; ++i)
        in.push_back(static_cast<char>(i));
    ByteReader r = readerOf(in);
    uint8_t u8 = 0;
    uint16_t u16 = 0, u16le = 0;
    uint32_t u24 = 0, u32 = 0, u32le = 0;
    uint64_t u64 = 0, u64le = 0;
    // The && chain fixes the order of the reads, which the constants below depend on. The widths
    // 1+2+2+3+4+4+8+8 add up to exactly 32, so nothing may be left.
    ASSERT_TRUE(r.getU8(u8) && r.getU16BE(u16) && r.getU16LE(u16le) && r.getU24BE(u24) && r.getU32BE(u32) &&
                r.getU32LE(u32le) && r.getU64BE(u64) && r.getU64LE(u64le));
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(u16, 0x0203);
    EXPECT_EQ(u16le, 0x0504);
    EXPECT_EQ(u24, 0x060708u);
    EXPECT_EQ(u32, 0x090a0b0cu);
    // Bytes 13 to 16 are 0d 0e 0f 10; little-endian order makes the last one the most significant.
    EXPECT_EQ(u32le, 0x100f0e0du);
    EXPECT_EQ(u64, 0x1112131415161718ull);
    EXPECT_EQ(u64le, 0x201f1e1d1c1b1a19ull);
    EXPECT_TRUE(r.empty());
}

// Each failing read leaves the cursor where it was.
TEST(ByteReader, RefusalsDoNotMove) {
    struct Case {
        const char *name;
        std::string bytes;
        // A lambda without captures converts to a plain function pointer, so each row can carry
        // its own read.
        bool (*read)(ByteReader &);
        bool ok;
        size_t left; // bytes that remain afterwards
    };
    // Inputs that hold zero bytes are built with an explicit length; from the literal alone the
    // string would end at the first zero.
    const Case cases[] = {
        {"u8 of nothing", "",
         [](ByteReader &r) {
             uint8_t v;
             return r.getU8(v);
         },
         false, 0},
        {"u16 of one byte", "\x01",
         [](ByteReader &r) {
             uint16_t v;
             return r.getU16BE(v);
         },
         false, 1},
        {"u24 of two bytes", std::string("\x01\x02", 2),
         [](ByteReader &r) {
             uint32_t v;
             return r.getU24BE(v);
         },
         false, 2},
        {"u32 of three bytes", std::string("\x01\x02\x03", 3),
         [](ByteReader &r) {
             uint32_t v;
             return r.getU32BE(v);
         },
         false, 3},
        {"u64 of seven bytes", std::string(7, 'x'),
         [](ByteReader &r) {
             uint64_t v;
             return r.getU64BE(v);
         },
         false, 7},
        {"truncated u16 prefix", std::string("\x00", 1),
         [](ByteReader &r) {
             // One byte is only half of the two-byte length, so the read has to fail before any
             // content is considered.
             ByteReader b;
             return r.getU16LengthPrefixed(b);
         },
         false, 1},
        {"u8 length past the end",
         std::string("\x03"
                     "ab",
                     3),
         [](ByteReader &r) {
             // The length byte itself is readable and says 3, but two bytes follow. All 3 bytes
             // must remain, so the prefix has to be given back as well.
             ByteReader b;
             return r.getU8LengthPrefixed(b);
         },
         false, 3},
        {"u24 length at its maximum, short content",
         std::string("\xff\xff\xff"
                     "abc",
                     6),
         [](ByteReader &r) {
             ByteReader b;
             return r.getU24LengthPrefixed(b);
         },
         false, 6},
        {"u32 length near 2^32",
         std::string("\xff\xff\xff\xfe"
                     "a",
                     5),
         [](ByteReader &r) {
             // The length is 4294967294. Adding the 4 prefix bytes to it in 32 bits would wrap to
             // 2, and a bounds check made on that sum would pass.
             ByteReader b;
             return r.getU32LengthPrefixed(b);
         },
         false, 5},
        {"skip beyond 2^63", "abc", [](ByteReader &r) { return r.skip(~0ull); }, false, 3},
        {"getBytes of everything", "abc",
         [](ByteReader &r) {
             // A count equal to what remains is still in range; the reader ends up empty.
             ByteReader b;
             return r.getBytes(3, b) && b.remaining() == 3;
         },
         true, 0},
        {"empty u16 prefix", std::string("\x00\x00z", 3),
         [](ByteReader &r) {
             // A length of zero is a success with an empty content reader. Only the two prefix
             // bytes are consumed, so the z stays.
             ByteReader b;
             return r.getU16LengthPrefixed(b) && b.empty();
         },
         true, 1},
        {"copy past the end", "ab",
         [](ByteReader &r) {
             char out[3];
             return r.copyBytes(out, 3);
         },
         false, 2},
    };
    for (const Case &c : cases) {
        ByteReader r = readerOf(c.bytes);
        EXPECT_EQ(c.read(r), c.ok) << c.name;
        EXPECT_EQ(r.remaining(), c.left) << c.name;
    }
}

TEST(ByteReader, NestedPrefixesReadLikeTheStructure) {
    // u16 outer { u8 inner { "hi" }, u24 inner { "there" } } "tail"
    const std::string in("\x00\x0b\x02hi\x00\x00\x05theretail", 17);
    ByteReader r = readerOf(in), outer, a, b;
    // This moves r past the whole outer block at once; the inner reads then advance outer alone,
    // which is why r still shows the tail at the end.
    ASSERT_TRUE(r.getU16LengthPrefixed(outer));
    ASSERT_TRUE(outer.getU8LengthPrefixed(a));
    ASSERT_TRUE(outer.getU24LengthPrefixed(b));
    EXPECT_TRUE(outer.empty());
    EXPECT_EQ(textOf(a), "hi");
    EXPECT_EQ(textOf(b), "there");
    EXPECT_EQ(textOf(r), "tail");
}

TEST(ByteWriter, BackPatchedPrefixesRoundTrip) {
    DataBuffer db;
    ByteWriter w(db);
    ASSERT_TRUE(w.openLengthPrefix(2));
    // closeLengthPrefix names no prefix, so it ends the innermost open one. Each inner block must
    // therefore be closed before the next is opened, or it would nest.
    ASSERT_TRUE(w.openLengthPrefix(1) && w.addBytes("hi", 2) && w.closeLengthPrefix());
    ASSERT_TRUE(w.openLengthPrefix(3) && w.addBytes("there", 5) && w.closeLengthPrefix());
    // Only now is the outer content complete, so its 11 bytes are counted here and stored as 00 0b
    // ahead of them.
    ASSERT_TRUE(w.closeLengthPrefix());
    ASSERT_TRUE(w.addU32LE(0x04030201) && w.addU64BE(0x0102030405060708ull));
    EXPECT_TRUE(w.finish());
    EXPECT_EQ(textOf(db),
              std::string("\x00\x0b\x02hi\x00\x00\x05there\x01\x02\x03\x04\x01\x02\x03\x04\x05\x06\x07\x08", 25));
}

TEST(ByteWriter, FailuresStick) {
    struct Case {
        const char *name;
        bool (*write)(ByteWriter &);
    };
    const Case cases[] = {
        {"u8 prefix over 255",
         [](ByteWriter &w) {
             // 256 bytes is the smallest content whose length does not fit in one byte.
             const std::string big(256, 'x');
             return w.openLengthPrefix(1) && w.addBytes(big.data(), big.size()) && w.closeLengthPrefix();
         }},
        {"u16 prefix over 65535",
         [](ByteWriter &w) {
             const std::string big(65536, 'x');
             return w.openLengthPrefix(2) && w.addBytes(big.data(), big.size()) && w.closeLengthPrefix();
         }},
        {"close without open", [](ByteWriter &w) { return w.closeLengthPrefix(); }},
        {"width 5", [](ByteWriter &w) { return w.openLengthPrefix(5); }},
        {"u24 value over 24 bits", [](ByteWriter &w) { return w.addU24BE(0x1000000); }},
        {"too deep",
         [](ByteWriter &w) {
             // The loop tries kMaxDepth + 1 opens, one more than may be nested, so one of them has
             // to be refused.
             for (unsigned i = 0; i <= ByteWriter::kMaxDepth; ++i)
                 if (!w.openLengthPrefix(1)) return false;
             return true;
         }},
    };
    for (const Case &c : cases) {
        DataBuffer db;
        ByteWriter w(db);
        EXPECT_FALSE(c.write(w)) << c.name;
        EXPECT_FALSE(w.ok()) << c.name;
        EXPECT_FALSE(w.addU8(1)) << c.name << ": a later write must fail too";
        EXPECT_FALSE(w.finish()) << c.name;
    }
}

TEST(ByteWriter, UnclosedPrefixIsNotFinished) {
    DataBuffer db;
    ByteWriter w(db);
    ASSERT_TRUE(w.openLengthPrefix(2));
    // An open prefix is no error in itself, and more could still be written; only finish refuses
    // it.
    EXPECT_TRUE(w.ok());
    EXPECT_FALSE(w.finish());
}

} // namespace
