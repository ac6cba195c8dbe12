/*
 * Checks a printf-like formatter and a scanf-like scanner that take their arguments as untyped
 * pointers. Print tables go through format(), which calls formatWithArgPtrs and watches the bytes
 * behind the allowed size; scan tables call scanWithArgPtrs on targets preset to 99 and compare
 * the count with what was stored. Other tests call the fixed-count wrappers and the
 * single-conversion functions, which move the caller's cursors. A pointer carries no type, so the
 * conversion letter has to agree with the size of the object behind it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/core/fmt.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

// Rows hold addresses, not values, so these variables have to outlive the tables. Their sizes
// follow the letters: 32 bits for u, d and x, 16 for w, 8 for b.
int32_t gMinus12 = -12, gMinus5 = -5;
uint32_t gU42 = 42, gU12345 = 12345, gHex = 0xBEEF, gU7 = 7;
uint16_t gYear = 2024, gMonth = 3;
uint8_t gOctets[4] = {192, 168, 0, 255};
// For %s the argument is the character pointer itself, so rows pass gAbcdef where numbers pass an
// address such as &gU42.
const char *gAbcdef = "abcdef";

// The size includes the terminator and must not exceed the 96 bytes of the buffer in format().
struct PrintCase {
    size_t size;
    const char *fmt;
    std::vector<const void *> args;
    const char *expected;
};

// Runs one case in a buffer guarded by canaries past `size`, so any overrun shows.
std::string format(const PrintCase &c) {
    char buf[96];
    // The fill holds no zero byte, so a terminator found later was written by the formatter. 0x7F
    // is positive for signed and unsigned char alike, which keeps the comparison with buf[i] valid
    // on either.
    std::memset(buf, 0x7F, sizeof buf);
    formatWithArgPtrs(buf, c.size, c.fmt, static_cast<unsigned>(c.args.size()), c.args.data());
    for (size_t i = c.size; i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], 0x7F) << "overrun at " << i << " for '" << c.fmt << "'";
    // The bound keeps the read inside the allowed part even when no terminator was written; the
    // result would then end in 0x7F bytes and fail the comparison.
    return std::string(buf, strnlen(buf, c.size));
}

} // namespace

TEST(FormatEngine, WidthsFillsAndCuts) {
    // A width cuts numbers on the right: 12345 under %2u keeps its first two digits. Filling needs
    // the leading 0 in the width, so 0xBEEF under %06x gains two zeros, while %5u leaves 42 at two
    // characters.
    const PrintCase cases[] = {
        {64, "%05u", {&gU42}, "00042"},
        {64, "%5u", {&gU42}, "42"},    // no space filling
        {64, "%2u", {&gU12345}, "12"}, // a width is also a maximum
        {64, "%04w", {&gYear}, "2024"},
        {64, "%02w", {&gMonth}, "03"},
        {64, "%05d", {&gMinus12}, "00-12"}, // the sign is counted and ends up after the zeros
        {64, "%d", {&gMinus5}, "-5"},
        {64, "%3s", {gAbcdef}, "abc"},
        {64, "%08s", {gAbcdef}, "abcdef"}, // strings are never filled
        {64, "%0x", {&gHex}, "beef"},
        {64, "0x%x/%X", {&gHex, &gHex}, "0xbeef/BEEF"},
        {64, "_%06x%03x", {&gHex, &gU7}, "_00beef007"},
        {64, "%b.%b.%b.%b", {&gOctets[0], &gOctets[1], &gOctets[2], &gOctets[3]}, "192.168.0.255"},
        {64, "Elapsed time: %u millisec", {&gU42}, "Elapsed time: 42 millisec"},
        // A zero-fill width beyond the scratch text is bounded, never overrunning it.
        {64, "%060u", {&gU42}, "000000000000000000000000000000000000042"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format(c), c.expected) << c.fmt;
}

TEST(FormatEngine, PercentIsNeverAnEscape) {
    // A conversion that cannot be done loses its '%' and prints the rest as text, yet still uses
    // up a pointer. In "%c|%d" the unknown c consumes &gU42, so %d gets &gMinus5; a null pointer
    // is consumed the same way, which is why "-03" still comes out right.
    const PrintCase cases[] = {
        {64, "%%d", {&gU42, &gMinus12}, "-12"}, // both pointers consumed, the second printed
        {64, "100%", {&gU42}, "100"},           // a lone trailing '%' writes nothing
        {64, "%c|%d", {&gU42, &gMinus5}, "c|-5"},
        {64, "%5q", {&gU42}, "5q"},
        {64, "a%5", {&gU42}, "a5"},
        {64, "%s", {nullptr}, "s"}, // a null pointer: the letter is plain text
        {64, "%04w-%02w", {nullptr, &gMonth}, "04w-03"},
        // More conversions than pointers: the extra ones read nothing and print as text.
        {64, "%u %u %s", {&gU42}, "42 u s"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format(c), c.expected) << c.fmt;
}

TEST(FormatEngine, BufferEndCuts) {
    // One byte of the size goes to the terminator. With size 4, "ab%u" has room for three
    // characters, so 12345 contributes only its 1; with size 3, "00042" is cut to "00".
    const PrintCase cases[] = {
        {1, "abc", {&gU42}, ""},         {6, "abcdefgh", {&gU42}, "abcde"},
        {6, "abcdef", {&gU42}, "abcde"}, {4, "ab%u", {&gU12345}, "ab1"},
        {4, "%s", {gAbcdef}, "abc"},     {3, "%05u", {&gU42}, "00"},
        {2, "%ux", {&gU7}, "7"},         {5, "%s%s%s", {gAbcdef, gAbcdef, gAbcdef}, "abcd"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(format(c), c.expected) << c.fmt << " size " << c.size;
}

TEST(FormatEngine, NothingWrittenWithoutTheEssentials) {
    // Each call lacks one thing: buffer, size, format, argument count or argument array. The
    // surviving text shows that not even a terminator is stored.
    char buf[8] = "keep";
    const void *args[] = {&gU42};
    formatWithArgPtrs(nullptr, 8, "%u", 1, args);
    formatWithArgPtrs(buf, 0, "%u", 1, args);
    formatWithArgPtrs(buf, 8, nullptr, 1, args);
    formatWithArgPtrs(buf, 8, "%u", 0, args);
    formatWithArgPtrs(buf, 8, "%u", 1, nullptr);
    EXPECT_STREQ(buf, "keep");
}

TEST(FormatEngine, WrappersPassPointersInOrder) {
    // The buffer is reused without clearing. Each call writes from its start and terminates its
    // own text, so remains of a longer earlier result do not show.
    char buf[32];
    uint16_t y = 2024, mo = 1, d = 9, h = 7, mi = 5, s = 3;
    fmtPrint6(buf, sizeof buf, "%04w%02w%02wT%02w%02w%02wZ", &y, &mo, &d, &h, &mi, &s);
    EXPECT_STREQ(buf, "20240109T070503Z");
    uint16_t ms = 45;
    fmtPrint4(buf, sizeof buf, "%w:%02w:%02w.%03w", &h, &mi, &s, &ms);
    EXPECT_STREQ(buf, "7:05:03.045");
    fmtPrint1(buf, sizeof buf, "%s!", "hi");
    EXPECT_STREQ(buf, "hi!");
    fmtPrint2(buf, sizeof buf, "%d%s", &gMinus5, "x");
    EXPECT_STREQ(buf, "-5x");
    fmtPrint3(buf, sizeof buf, "%u%u%u", &gU7, &gU7, &gU42);
    EXPECT_STREQ(buf, "7742");
    fmtPrint5(buf, sizeof buf, "%b%b%b%b%u", &gOctets[0], &gOctets[1], &gOctets[2], &gOctets[3], &gU7);
    EXPECT_STREQ(buf, "1921680255"
                      "7");
}

TEST(FormatEngine, OneConversionReportsItsLengthAndCursor) {
    char buf[16];
    // The cursor starts just behind the '%'. Success returns the characters written and moves the
    // cursor past "05u"; an unknown letter returns 0 and leaves it in place, so the letter can
    // still be printed as text.
    const char *f = "05u rest";
    EXPECT_EQ(formatConversion(buf, sizeof buf, &f, &gU42), 5u);
    EXPECT_STREQ(buf, "00042");
    EXPECT_STREQ(f, " rest");
    const char *g = "q";
    EXPECT_EQ(formatConversion(buf, sizeof buf, &g, &gU42), 0u);
    EXPECT_STREQ(g, "q");
}

namespace {

struct ScanCase {
    const char *input;
    const char *fmt;
    int count;
    // The length of this list is also the number of target pointers handed to the scanner, so it
    // may not exceed the five slots in the test.
    std::vector<int32_t> values; // the targets after the scan; every target starts at 99
};

} // namespace

TEST(ScanEngine, NumbersAndTheirCounts) {
    // The count covers completed conversions, and trailing 99s prove that later targets were not
    // touched. "x" under %d stores 0 before failing, whereas empty input stores nothing. "0115"
    // under two %02d splits by width into 1 and 15, and octal -10 is -8.
    const ScanCase cases[] = {
        {"12:34", "%d:%d:%d", 2, {12, 34, 99}},
        {"12:34", "%d:%d", 2, {12, 34, 99}},
        {"10.0.0.254", "%d.%d.%d.%d", 4, {10, 0, 0, 254}},
        {"0115", "%02d%02d", 2, {1, 15, 99}},
        {"01152024", "%02d%02d%04d", 3, {1, 15, 2024}},
        {" 7", "%d", 1, {7, 99}},
        {"-7 +8", "%d %d", 2, {-7, 8, 99}},
        {"3\r\n\t 4", "%d %d", 2, {3, 4, 99}},
        {"3 4", "%d%d", 2, {3, 4, 99}},      // a number skips blanks itself
        {"12-34", "%d:%d", 1, {12, 99}},     // literal mismatch stops
        {"a1", "A%d", 0, {99}},              // literal text is case-sensitive
        {"FFFFFFFF", "%x", 1, {0x7FFFFFFF}}, // hexadecimal clamps to the signed range
        {"0x1f", "%x", 1, {0x1F}},
        {"1A2B", "%2X%2x", 2, {0x1A, 0x2B, 99}},
        {"-10", "%o", 1, {-8}},
        {"5", "%3o", 0, {99}}, // octal with a width fails
        {"x", "%d", 0, {0}},   // the value is stored before the check
        {"", "%d", 0, {99}},
        {"12", "%d%", 1, {12, 99}},
        {"12 34", "%d %q", 1, {12, 99}}, // unknown letter fails
        {"1 2 3 4 5", "%d %d %d %d %d", 4, {1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        int32_t t[5] = {99, 99, 99, 99, 99};
        void *args[] = {&t[0], &t[1], &t[2], &t[3], &t[4]};
        // In the last row n is 4 while the format has five conversions, so scanning ends when the
        // pointers run out.
        unsigned n = static_cast<unsigned>(c.values.size());
        EXPECT_EQ(scanWithArgPtrs(c.input, c.fmt, n, args), c.count) << c.input << " / " << c.fmt;
        for (unsigned i = 0; i < n; ++i)
            EXPECT_EQ(t[i], c.values[i]) << c.input << " / " << c.fmt << " target " << i;
    }
}

// Blanks, a sign or width characters without any digit are not a number.
TEST(ScanEngine, NoDigitsIsNoNumber) {
    // In "12: x" the first number counts, then the second conversion skips the blank and meets x,
    // so the count stays 1. In "zz9" the width of 2 ends before the 9, and %u does not accept the
    // minus sign.
    const ScanCase cases[] = {
        {"12: x", "%d:%d", 1, {12, 0}}, {"12:-", "%d:%d", 1, {12, 0}}, {"zz9", "%2x", 0, {0}},
        {"  ", "%0x", 0, {0}},          {"-5", "%u", 0, {0}},
    };
    for (const auto &c : cases) {
        int32_t t[2] = {99, 99};
        void *args[] = {&t[0], &t[1]};
        EXPECT_EQ(scanWithArgPtrs(c.input, c.fmt, 2, args), c.count) << c.input << " / " << c.fmt;
    }
}

TEST(ScanEngine, UnsignedAndByteTargets) {
    uint32_t u = 0;
    uint8_t b[2] = {0, 0xEE};
    EXPECT_EQ(fmtScan1("4294967295", "%u", &u), 1);
    EXPECT_EQ(u, 4294967295u);
    EXPECT_EQ(fmtScan1("300", "%b", &b[0]), 1);
    // 300 is 0x12C, so the low byte 0x2C, or 44, is kept; the value is not clamped.
    EXPECT_EQ(b[0], 300 & 0xFF);
    EXPECT_EQ(b[1], 0xEE); // only one byte written
}

TEST(ScanEngine, Words) {
    StringBuffer s1, s2;
    int32_t mode = 0, a = 0, b = 0;
    EXPECT_EQ(fmtScan2("begin 644 file.txt", "begin %o %s", &mode, &s1), 2);
    // Octal 644 is 6*64 + 4*8 + 4 = 420. The %s target is a StringBuffer, and each scan replaces
    // its former text.
    EXPECT_EQ(mode, 420);
    EXPECT_STREQ(s1.getString(), "file.txt");

    EXPECT_EQ(fmtScan1("ABC", "%2s", &s1), 1);
    EXPECT_STREQ(s1.getString(), "AB");
    EXPECT_EQ(fmtScan1("A", "%5s", &s1), 1);
    EXPECT_STREQ(s1.getString(), "A");
    EXPECT_EQ(fmtScan1("a b", "%3s", &s1), 1); // a width takes white space too
    EXPECT_STREQ(s1.getString(), "a b");

    EXPECT_TRUE(s2.append("old"));
    EXPECT_EQ(fmtScan2("7  word", "%d%s", &a, &s2), 1); // 's' does not skip leading blanks
    EXPECT_TRUE(s2.isEmpty());                          // the target was cleared first

    EXPECT_EQ(fmtScan3("go 12 34", "%s %d %d", &s1, &a, &b), 3);
    EXPECT_STREQ(s1.getString(), "go");
    EXPECT_EQ(a + b, 46);
}

TEST(ScanEngine, NullsAndEmpties) {
    int32_t v = 5;
    void *args[] = {&v};
    EXPECT_EQ(scanWithArgPtrs(nullptr, "%d", 1, args), 0);
    EXPECT_EQ(scanWithArgPtrs("1", nullptr, 1, args), 0);
    EXPECT_EQ(scanWithArgPtrs("1", "", 1, args), 0);
    EXPECT_EQ(scanWithArgPtrs("1", "%d", 0, args), 0);
    EXPECT_EQ(scanWithArgPtrs("1", "%d", 1, nullptr), 0);
    // A null target ends the scan with nothing counted, unlike printing, where a null pointer only
    // turns its conversion into text.
    void *nullTarget[] = {nullptr};
    EXPECT_EQ(scanWithArgPtrs("1", "%d", 1, nullTarget), 0);
    EXPECT_EQ(v, 5);
    int32_t a, b, c, d;
    EXPECT_EQ(fmtScan4("1.2.3.4", "%d.%d.%d.%d", &a, &b, &c, &d), 4);
    // Weighting the four targets by place makes a swapped or misplaced value change the sum.
    EXPECT_EQ(a * 1000 + b * 100 + c * 10 + d, 1234);
}

TEST(ScanEngine, OneConversionMovesCursorsOnlyOnSuccess) {
    const char *in = "42rest", *f = "d tail";
    int32_t v = 0;
    EXPECT_TRUE(scanConversion(&in, &f, &v));
    EXPECT_EQ(v, 42);
    EXPECT_STREQ(in, "rest");
    EXPECT_STREQ(f, " tail");
    // The format cursor now stands on a blank, which is no conversion letter, so the call fails
    // and the input cursor must stay at "rest".
    EXPECT_FALSE(scanConversion(&in, &f, &v));
    EXPECT_STREQ(in, "rest");
}
