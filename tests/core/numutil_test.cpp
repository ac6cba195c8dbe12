#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "sdk/core/bytearray.h"
#include "sdk/core/numutil.h"

using namespace sarvik;

TEST(NumUtil, ByteOrder) {
    uint8_t b[8];
    packUint16(true, 0x1234, b);
    EXPECT_EQ(b[0], 0x34);
    packUint16(false, 0x1234, b);
    EXPECT_EQ(b[0], 0x12);
    packUint32(false, 0x01020304, b);
    EXPECT_EQ(unpackUint32(false, b), 0x01020304u);
    EXPECT_EQ(unpackUint32(true, b), 0x04030201u);
    EXPECT_EQ(packUint64(true, 0x89ABCDEF, 0x01234567, b), b);
    EXPECT_EQ(unpackUint64(true, b), 0x0123456789ABCDEFull);
    EXPECT_EQ(b[0], 0xEF);
    packUint64(false, 0x89ABCDEF, 0x01234567, b);
    EXPECT_EQ(b[0], 0x01);
    EXPECT_EQ(unpackUint16(true, nullptr), 0);
    EXPECT_EQ(packUint64(true, 1, 2, nullptr), nullptr);
}

TEST(NumUtil, DecimalParsers) {
    struct Case {
        const char *text;
        int kind; // 0 unsigned, 1 signed, 2 unsignedN, 3 signedN
        unsigned n;
        int64_t value;
        unsigned consumed;
    } cases[] = {
        {"  +007x", 0, 0, 7, 6}, {"-5", 0, 0, 0, 0},     {"4294967296", 0, 0, 0, 10}, {"\t-12abc", 1, 0, -12, 4},
        {"+3", 1, 0, 3, 2},      {"-12", 3, 2, -12, 3},  {"0005", 2, 2, 0, 2},        {"  123", 2, 2, 12, 4},
        {"9", 2, 0, 0, 0},       {"-123", 3, 2, -12, 3}, {"  abc", 0, 0, 0, 2},
    };
    for (const auto &c : cases) {
        unsigned consumed = 99;
        int64_t v = 0;
        switch (c.kind) {
        case 0:
            v = parseUnsignedDec(c.text, &consumed);
            break;
        case 1:
            v = parseSignedDec(c.text, &consumed);
            break;
        case 2:
            v = parseUnsignedDecN(c.text, c.n, &consumed);
            break;
        case 3:
            v = parseSignedDecN(c.text, c.n, &consumed);
            break;
        }
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
    EXPECT_EQ(parseDecimalInt(nullptr), 0);
    EXPECT_EQ(parseUnsignedInt("12 34"), 12u);
}

TEST(NumUtil, RadixParsersClampLikeA32BitStrtol) {
    EXPECT_EQ(parseHexInt("FFFFFFFF"), 0x7FFFFFFF);
    EXPECT_EQ(parseHexInt("-FFFFFFFFF"), INT_MIN);
    EXPECT_EQ(parseHexInt(" 0x1f"), 0x1f);
    EXPECT_EQ(parseHexInt("zz"), 0);
    unsigned consumed = 9;
    EXPECT_EQ(parseHexCounted("0x", &consumed), 0); // "0" read, the x is not part of a prefix
    EXPECT_EQ(consumed, 1u);
    EXPECT_EQ(parseHexCounted("g", &consumed), 0);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(parseOctalCounted(" 0778", &consumed), 077);
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(parseHexN("1A", 8, &consumed), 0x1A);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(parseHexN("zz9", 2, &consumed), 0);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(parseHexN(" 123456789", 20, &consumed), 0x12345678);
    EXPECT_EQ(consumed, 9u);
    EXPECT_EQ(parseHexNInt("ff", 1), 0xf);
}

TEST(NumUtil, Renderers) {
    char buf[80];
    EXPECT_EQ(intToDecimalStr(INT32_MIN, buf), 11u);
    EXPECT_STREQ(buf, "-2147483648");
    intToDecimalStr(0, buf);
    EXPECT_STREQ(buf, "0");
    uintToDecimalStr(4294967295u, buf);
    EXPECT_STREQ(buf, "4294967295");
    int64ToDecimalStr(INT64_MIN, buf);
    EXPECT_STREQ(buf, "-9223372036854775808");
    int64ToDecimalStr(INT64_MAX, buf);
    EXPECT_STREQ(buf, "9223372036854775807");
    EXPECT_STREQ(int64ToStr(255, buf, 16), "ff");
    EXPECT_STREQ(int64ToStr(-5, buf, 16), "fffffffffffffffb"); // only radix 10 is signed
    struct Oct {
        uint32_t v;
        unsigned min;
        const char *text;
    } octs[] = {{8, 0, "10"}, {0, 3, "000"}, {0, 0, "0"}, {0xFFFFFFFF, 0, "37777777777"}, {7, 4, "0007"}};
    for (const auto &o : octs) {
        uintToOctalStr(o.v, o.min, buf);
        EXPECT_STREQ(buf, o.text);
    }
    hexMinUpper(0, buf);
    EXPECT_STREQ(buf, "0");
    hex4Lower(0xABCDE, buf);
    EXPECT_STREQ(buf, "bcde");
    hex2Upper(0x1FF, buf);
    EXPECT_STREQ(buf, "FF");
    hex8Lower(0xAB, buf);
    EXPECT_STREQ(buf, "000000ab");
    hexMinLower(0xF00D, buf);
    EXPECT_STREQ(buf, "f00d");
    EXPECT_EQ(intToDecimalStr(5, nullptr), 0u);
}

TEST(NumUtil, Int64Helpers) {
    EXPECT_EQ(makeInt64(1, 2), 0x200000001ll);
    uint32_t lo, hi;
    splitInt64(-1, &lo, &hi);
    EXPECT_EQ(lo, 0xFFFFFFFFu);
    EXPECT_EQ(hi, 0xFFFFFFFFu);
    EXPECT_TRUE(int64HighNonZero(0x100000000ll));
    EXPECT_EQ(saturateToUint32(0x100000000ll), 0xFFFFFFFFu);
    EXPECT_EQ(saturateToUint32(77), 77u);
}

TEST(ByteArray, AllocatorsRefuseBadCountsWithoutThrowing) {
    EXPECT_EQ(newByteArray(0), nullptr);
    EXPECT_EQ(newUint16Array(-1), nullptr);
    EXPECT_EQ(newUint32Array(0x40000000), nullptr);
    EXPECT_EQ(newUint64Array(0x20000000), nullptr);
    uint32_t *w = newUint32Array(4);
    ASSERT_NE(w, nullptr);
    deleteArray(w);
    deleteArray(nullptr);
    setAllocFailureForTests(1);
    EXPECT_EQ(newByteArray(10), nullptr);
    uint8_t *b = newByteArray(10);
    EXPECT_NE(b, nullptr);
    deleteArray(b);
}
