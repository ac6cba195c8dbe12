// The SSH readers: offsets left where the transport expects them, the length caps, mpints as
// magnitudes, and the cursor forms.

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/sarvikbignum.h"
#include "sdk/ssh/sshwire.h"

#include <cstdlib>

using namespace sarvik;

namespace {

struct Msg : DataBuffer {
    explicit Msg(const std::string &hex) {
        const auto b = testsupport::fromHex(hex);
        if (!append(b.data(), b.size())) std::abort(); // a fixture that cannot be built stops the run
    }
};

std::string logText(_svLogger &log) {
    StringBuffer sb;
    log.getLogText(sb);
    return sb.getString();
}

} // namespace

TEST(SshWire, StringOffsets) {
    struct {
        const char *name, *hex;
        bool ok;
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
    ASSERT_TRUE(out.appendByte(0xEE));
    ASSERT_TRUE(sshParseBinaryString(big, offset, out, log));
    EXPECT_EQ(offset, 70004u);
    EXPECT_EQ(out.getSize(), 70001u); // appended
    struct {
        const char *hex;
        uint32_t start, offsetAfter;
        const char *error;
    } cases[] = {{"00000001aa", 5, 5, "Error 1 parsing binary string"},
                 {"000000", 0, 0, "Error 2 parsing binary string"},
                 {"05e69ec1aa", 0, 0, "Error 3 parsing binary string"}, // 99,000,001
                 {"0000000aaa", 0, 4, "Error 4 parsing binary string"}};
    for (const auto &c : cases) {
        _svLogger errLog;
        uint32_t at = c.start;
        DataBuffer o;
        EXPECT_FALSE(sshParseBinaryString(Msg(c.hex), at, o, errLog));
        EXPECT_EQ(at, c.offsetAfter) << c.hex;
        EXPECT_NE(logText(errLog).find(c.error), std::string::npos) << logText(errLog);
    }
    uint32_t at = 0;
    DataBuffer o;
    EXPECT_TRUE(sshParseBinaryString(Msg("05e69ec0"), at, o, log) == false); // 99,000,000 announced, absent
    EXPECT_NE(logText(log).find("Error 4"), std::string::npos);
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
    EXPECT_EQ(b.bitLength(), 1u); // zero
    ASSERT_TRUE(sshParseBignum(msg, offset, b, log));
    EXPECT_EQ(b.byteAt(0), 0xFF); // a set high bit is a magnitude, not a sign
    uint32_t value = 7;
    EXPECT_FALSE(sshParseUint32(msg, offset, value));
    EXPECT_EQ(value, 0u);
}

TEST(SshWire, CursorReaders) {
    const auto bytes = testsupport::fromHex("0000000361626300000002ff01"
                                            "0000000580");
    const uint8_t *cursor = bytes.data();
    uint32_t remaining = static_cast<uint32_t>(bytes.size()), len = 0;
    const uint8_t *data = nullptr;
    ASSERT_TRUE(sshReadStringCursor(cursor, remaining, len, data));
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(data, bytes.data() + 4);
    SarvikBignum b;
    const uint8_t *before = cursor;
    EXPECT_FALSE(sshReadUnsignedMpintCursor(remaining, cursor, len, b)); // ff01 is negative
    EXPECT_EQ(cursor, before);
    ASSERT_TRUE(sshReadMpintCursor(remaining, cursor, len, b));
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(b.byteAt(1), 0xFF);
    // A length past the end: the string reader stops after the length field, the mpint reader
    // moves nothing.
    EXPECT_FALSE(sshReadMpintCursor(remaining, cursor, len, b));
    EXPECT_EQ(remaining, 5u);
    EXPECT_FALSE(sshReadStringCursor(cursor, remaining, len, data));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(remaining, 1u);
    EXPECT_FALSE(sshReadStringCursor(cursor, remaining, len, data));
    EXPECT_EQ(remaining, 1u);
}
