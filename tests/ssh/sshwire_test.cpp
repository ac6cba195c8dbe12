// The SSH data types: writers, offsets left where the transport expects them, the length caps,
// mpints as magnitudes, the cursor forms, message names and the log escaping.

#include "common/codectest.h"
#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/sarvikbignum.h"
#include "sdk/ssh/sshwire.h"

#include <cstdlib>

using namespace sarvik;

namespace {

// Message bytes written as hex, usable wherever the parsers take a DataBuffer, even as a temporary
// in the call. The constructor cannot use gtest's ASSERT macros, which need a function returning
// void, so it aborts instead.
struct Msg : DataBuffer {
    explicit Msg(const std::string &hex) {
        const auto b = testsupport::fromHex(hex);
        if (!append(b.data(), b.size())) std::abort(); // a fixture that cannot be built stops the run
    }
};

} // namespace

TEST(SshWire, Writers) {
    DataBuffer db;
    // mag1 loses its two leading zeros, then gets one back because 0x80 has its high bit set: 00
    // 00 80 01 is packed as 00 80 01, length 3. mag2 is all zeros and becomes an empty mpint; mag3
    // has a clear high bit and needs no padding.
    const uint8_t mag1[] = {0, 0, 0x80, 1}, mag2[] = {0, 0}, mag3[] = {0x7f};
    StringBuffer sb("ab");
    DataBuffer bin;
    ASSERT_TRUE(bin.appendByte(0));
    // Every writer appends to the same buffer, so the expected hex below is the calls' output in
    // order. A null C string is packed like an empty one, and the single NUL byte in bin counts as
    // data, with length 1.
    ASSERT_TRUE(sshPackBool(true, db) && sshPackBool(false, db) && sshPackUint32(0x01020304, db) &&
                sshPackCString(nullptr, db) && sshPackCString("x", db) && sshPackStringSb(sb, db) &&
                sshPackBinaryString(bin, db) && sshPackBytes("\xff", 1, db) &&
                sshPackMpintBytes(mag1, sizeof mag1, db) && sshPackMpintBytes(mag2, sizeof mag2, db) &&
                sshPackMpintBytes(mag3, sizeof mag3, db));
    EXPECT_EQ(codectest::hexOf(db), "0100"
                                    "01020304"
                                    "00000000"
                                    "0000000178"
                                    "000000026162"
                                    "0000000100"
                                    "00000001ff"
                                    "00000003008001"
                                    "00000000"
                                    "000000017f");
}

TEST(SshWire, BignumMpints) {
    struct {
        const char *magnitude, *packed;
    } cases[] = {{"00", "00000000"},       {"80", "000000020080"},     {"7f", "000000017f"},
                 {"0100", "000000020100"}, {"ff00", "0000000300ff00"}, {"000000123456", "00000003123456"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.magnitude);
        const auto mag = testsupport::fromHex(c.magnitude);
        SarvikBignum b;
        ASSERT_TRUE(b.loadBigEndian(mag.data(), static_cast<uint32_t>(mag.size())));
        DataBuffer db;
        // Zero still writes its empty mpint but reports false, as the transport expects.
        EXPECT_EQ(sshPackBignumMpint(b, db), std::string(c.magnitude) != "00");
        EXPECT_EQ(codectest::hexOf(db), c.packed);
        // Read back, the same magnitude.
        _svLogger log;
        uint32_t offset = 0;
        SarvikBignum back;
        // The empty mpint written for zero must still parse with success, although packing it
        // reported false.
        ASSERT_TRUE(sshParseBignum(db, offset, back, log));
        EXPECT_EQ(SarvikBignum::compare(b, back), 0);
    }
}

TEST(SshWire, BytesAndBooleans) {
    const Msg msg("0200ff");
    uint32_t offset = 0;
    bool flag = false;
    ASSERT_TRUE(sshParseBool(msg, offset, flag));
    EXPECT_TRUE(flag); // any non-zero byte
    ASSERT_TRUE(sshParseBool(msg, offset, flag));
    EXPECT_FALSE(flag);
    uint8_t b = 0;
    ASSERT_TRUE(sshParseByte(msg, offset, b));
    EXPECT_EQ(b, 0xFF);
    // All three bytes are used up: a read at the end fails and leaves the offset at 3.
    EXPECT_FALSE(sshParseByte(msg, offset, b));
    EXPECT_EQ(offset, 3u);

    DataBuffer out;
    offset = 1;
    EXPECT_FALSE(sshParseBytes(msg, offset, 3, out)); // only two left
    EXPECT_EQ(offset, 1u);
    ASSERT_TRUE(sshParseBytes(msg, offset, 2, out));
    EXPECT_EQ(codectest::hexOf(out), "00ff");
    // Asking for no bytes also fails once the offset is at the end, and the failure clears the
    // 00ff that out held from the call before.
    EXPECT_FALSE(sshParseBytes(msg, offset, 0, out)); // at the end
    EXPECT_EQ(out.getSize(), 0u);
}

TEST(SshWire, TextAndNameLists) {
    // One buffer holds two name lists and a text, read in turn through the shared offset. The
    // first list keeps a, b and A: a repeat that differs in case is not merged.
    const Msg msg("00000007612c2c622c2c41" // "a,,b,,A"
                  "00000000"
                  "00000002c3a9"); // "é"
    uint32_t offset = 0;
    ExtPtrArraySb names;
    names.setOwnsObjects(true);
    ASSERT_TRUE(sshParseNameList(msg, offset, names));
    ASSERT_EQ(names.getSize(), 3); // empty names dropped
    EXPECT_TRUE(sshNameListHas("a", names));
    // The lookup ignores case: the list holds a lower-case b.
    EXPECT_TRUE(sshNameListHas("B", names));
    EXPECT_FALSE(sshNameListHas("c", names));
    ExtPtrArraySb none;
    none.setOwnsObjects(true);
    // A list of length zero is a success with no names, unlike the failure further down, where the
    // offset is at the end of the message.
    ASSERT_TRUE(sshParseNameList(msg, offset, none));
    EXPECT_EQ(none.getSize(), 0);
    XString text;
    ASSERT_TRUE(sshParseStringXs(msg, offset, text));
    EXPECT_STREQ(text.getUtf8(), "\xc3\xa9");
    EXPECT_FALSE(sshParseNameList(msg, offset, none));
    // A name that begins with NUL is empty as text, and dropped.
    offset = 0;
    ExtPtrArraySb withNul;
    withNul.setOwnsObjects(true);
    ASSERT_TRUE(sshParseNameList(Msg("00000004612c0062"), offset, withNul));
    EXPECT_EQ(withNul.getSize(), 1);
}

TEST(SshWire, PayloadTypesAndMessageNames) {
    // An empty payload has no type byte, so the result is a number that no single byte can hold.
    EXPECT_EQ(sshPayloadType(DataBuffer()), 999999u);
    EXPECT_EQ(sshPayloadType(Msg("5e00")), 94u);
    struct {
        uint32_t number;
        const char *name;
    } cases[] = {{1, "DISCONNECT"},
                 {31, "KEX_DH_GEX_GROUP/KEXDH_REPLY"},
                 {60, "USERAUTH_PK_OK"},
                 {100, "CHANNEL_FAILURE"},
                 {7, "7"},
                 {999999, "999999"}};
    for (const auto &c : cases) {
        // The old text shows that the name replaces what the buffer held. A number without a name
        // comes out in decimal, as 7 does.
        StringBuffer name("stale");
        sshMessageName(c.number, name);
        EXPECT_STREQ(name.getString(), c.name);
    }
}

TEST(SshWire, EscapeForLog) {
    struct {
        const char *name;
        // A std::string, since one case starts with a NUL and has to give its length of 5
        // explicitly.
        std::string bytes;
        // The column counts characters written, not bytes read. With a wrap of 3, "a" and the four
        // characters of \x01 make 5, so the line breaks before "b". An escaped line feed also
        // breaks the line, long before column 76 in the first case.
        uint32_t wrap;
        const char *logged;
    } cases[] = {
        {"identification line", "SSH-2.0-x y\r\n", 76, "SSH-2.0-x\\x20y\\r\\n\r\n\t"},
        {"named escapes", std::string("\0\a\b\v\f", 5), 76, "\\0\\a\\b\\v\\f"},
        {"quotes and backslash", "\"'?\\", 76, "\\\"\\'\\?\\\\"},
        {"tab, DEL and high bytes", "\t\x7f\xe9", 76, "\\x09\\x7F\\xE9"},
        {"wrap after the column is reached", "abcde", 2, "ab\r\n\tcd\r\n\te"},
        {"an escape passes the column",
         "a\x01"
         "b",
         3, "a\\x01\r\n\tb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer in;
        ASSERT_TRUE(in.append(c.bytes.data(), c.bytes.size()));
        XString out;
        sshEscapeForLog(in, out, c.wrap);
        EXPECT_STREQ(out.getUtf8(), c.logged);
    }
    // Long input is collected in pieces; nothing is lost at the joins.
    DataBuffer many;
    // Each byte 0x01 becomes four characters, so 1000 bytes give 4000. The huge wrap keeps line
    // breaks out of that count.
    ASSERT_TRUE(many.appendByteN(0x01, 1000));
    XString out;
    sshEscapeForLog(many, out, 1000000);
    EXPECT_EQ(std::string(out.getUtf8()).size(), 4000u);
}

TEST(SshWire, StringOffsets) {
    struct {
        const char *name, *hex;
        bool ok;
        // Where the offset stops tells the failures apart. A short length field or a length over
        // the limit moves nothing, while a length past the end leaves it after the four length
        // bytes. The 70,000 case has two bytes of content, yet stops at 0: the limit is checked
        // before the bytes are looked for.
        uint32_t offsetAfter;
        const char *text;
    } cases[] = {
        {"empty string", "00000000ff", true, 4, ""},           {"three bytes", "00000003616263", true, 7, "abc"},
        {"short length field", "000000", false, 0, ""},        {"length past the end", "0000000561", false, 4, ""},
        {"over the text limit", "000111700000", false, 0, ""}, // 70,000
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t offset = 0;
        // The old text must be gone after a failure too, as the cases with an empty expected text
        // show.
        StringBuffer out("stale");
        EXPECT_EQ(sshParseString(Msg(c.hex), offset, out), c.ok);
        EXPECT_EQ(offset, c.offsetAfter);
        EXPECT_STREQ(out.getString(), c.text);
    }
    uint32_t offset = 5;
    StringBuffer out;
    EXPECT_FALSE(sshParseString(Msg("00000000ff"), offset, out));
    EXPECT_EQ(offset, 5u);
}

TEST(SshWire, BinaryStringLimitsAndErrors) {
    // 70,000 bytes are too many for text but fine for binary.
    DataBuffer big;
    ASSERT_TRUE(big.appendUInt32BE(70000) && big.appendByteN(0x61, 70000));
    _svLogger log;
    uint32_t offset = 0;
    DataBuffer out;
    // A byte already in the buffer, to show that this reader adds to its output, where
    // sshParseString replaces it: 1 + 70,000 = 70,001.
    ASSERT_TRUE(out.appendByte(0xEE));
    ASSERT_TRUE(sshParseBinaryString(big, offset, out, log));
    EXPECT_EQ(offset, 70004u);
    EXPECT_EQ(out.getSize(), 70001u); // appended
    // The error number names the cause: 1 for an offset at the end, 2 for an incomplete length
    // field, 3 for a length over the limit, 4 for missing content. In the last case the length has
    // already been consumed, so the offset is 4.
    struct {
        const char *hex;
        uint32_t start, offsetAfter;
        const char *error;
    } cases[] = {{"00000001aa", 5, 5, "Error 1 parsing binary string"},
                 {"000000", 0, 0, "Error 2 parsing binary string"},
                 {"05e69ec1aa", 0, 0, "Error 3 parsing binary string"}, // 99,000,001
                 {"0000000aaa", 0, 4, "Error 4 parsing binary string"}};
    for (const auto &c : cases) {
        // A fresh log for each case, so that an earlier case's error cannot satisfy the search.
        _svLogger errLog;
        uint32_t at = c.start;
        DataBuffer o;
        EXPECT_FALSE(sshParseBinaryString(Msg(c.hex), at, o, errLog));
        EXPECT_EQ(at, c.offsetAfter) << c.hex;
        EXPECT_NE(codectest::logText(errLog).find(c.error), std::string::npos) << codectest::logText(errLog);
    }
    uint32_t at = 0;
    DataBuffer o;
    // Exactly 99,000,000 is still within the limit, so the failure is error 4 for the missing
    // bytes, not error 3.
    EXPECT_TRUE(sshParseBinaryString(Msg("05e69ec0"), at, o, log) == false); // 99,000,000 announced, absent
    EXPECT_NE(codectest::logText(log).find("Error 4"), std::string::npos);
}

TEST(SshWire, Mpints) {
    _svLogger log;
    uint32_t offset = 0;
    mp_int m;
    const Msg msg("000000020080"
                  "00000000"
                  "00000001ff");
    ASSERT_TRUE(sshParseMpInt(msg, offset, m, log));
    EXPECT_EQ(mp_int::getLow32(&m), 0x80u);
    SarvikBignum b;
    ASSERT_TRUE(sshParseBignum(msg, offset, b, log));
    // Zero has a bit length of 1 here, not 0.
    EXPECT_EQ(b.bitLength(), 1u); // zero
    ASSERT_TRUE(sshParseBignum(msg, offset, b, log));
    EXPECT_EQ(b.byteAt(0), 0xFF); // a set high bit is a magnitude, not a sign
    // A value other than zero beforehand, to show that a failed read sets it to 0.
    uint32_t value = 7;
    EXPECT_FALSE(sshParseUint32(msg, offset, value));
    EXPECT_EQ(value, 0u);
}

TEST(SshWire, CursorReaders) {
    // Three fields: the string "abc", the two bytes ff01, and a length of 5 with one byte behind
    // it.
    const auto bytes = testsupport::fromHex("0000000361626300000002ff01"
                                            "0000000580");
    const uint8_t *cursor = bytes.data();
    uint32_t remaining = static_cast<uint32_t>(bytes.size()), len = 0;
    const uint8_t *data = nullptr;
    ASSERT_TRUE(sshReadStringCursor(cursor, remaining, len, data));
    EXPECT_EQ(len, 3u);
    // The result points into the caller's bytes, just after the length field; nothing is copied,
    // so it is valid no longer than they are.
    EXPECT_EQ(data, bytes.data() + 4);
    SarvikBignum b;
    const uint8_t *before = cursor;
    // The refusal must leave the cursor in place, because the next call reads the same field as a
    // plain magnitude. The mpint readers take remaining before cursor, the string reader the other
    // way round.
    EXPECT_FALSE(sshReadUnsignedMpintCursor(remaining, cursor, len, b)); // ff01 is negative
    EXPECT_EQ(cursor, before);
    ASSERT_TRUE(sshReadMpintCursor(remaining, cursor, len, b));
    EXPECT_EQ(len, 2u);
    // Bytes are numbered from the least significant, so index 1 of ff01 is ff.
    EXPECT_EQ(b.byteAt(1), 0xFF);
    // A length past the end: the string reader stops after the length field, the mpint reader
    // moves nothing.
    EXPECT_FALSE(sshReadMpintCursor(remaining, cursor, len, b));
    EXPECT_EQ(remaining, 5u);
    EXPECT_FALSE(sshReadStringCursor(cursor, remaining, len, data));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(remaining, 1u);
    // One byte is left, too few for a length field, so this time the string reader moves nothing.
    EXPECT_FALSE(sshReadStringCursor(cursor, remaining, len, data));
    EXPECT_EQ(remaining, 1u);
}
