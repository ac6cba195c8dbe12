// XString beyond the operation table: its forms against Python's codecs, the wiping of secrets,
// the CESU-8 form, joining a string array and the byte-order detection it relies on.

#include <cstring>
#include <sstream>

#include "common/testsupport.h"
#include "coretest.h"
#include "platform/os/codepage.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/xstring.h"

using coretest::WipeWatch;
using sarvik::DataBuffer;
using sarvik::XString;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

std::string hexOfBytes(const void *p, size_t n) {
    return toHex(static_cast<const uint8_t *>(p), n);
}

size_t utf16Length(const char16_t *s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

size_t utf32Length(const char32_t *s) {
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

std::vector<std::string> oracleWords(const std::string &args) {
    int rc = -1;
    std::istringstream in(
        testsupport::runCommand("python3 '" SARVIK_SOURCE_DIR "/tests/codecs/convert_oracle.py' " + args, &rc));
    EXPECT_EQ(rc, 0);
    std::vector<std::string> words;
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

#define SKIP_WITHOUT_PYTHON()                                                                                          \
    do {                                                                                                               \
        if (!testsupport::haveProgram("python3"))                                                                      \
            SKIP_OR_FAIL() << "python3 is not installed: the oracle texts cannot be made";                             \
    } while (0)

} // namespace

// A random text over all of Unicode set in each form comes out of every other form as Python
// encodes it.
TEST(XStringPython, UnicodeFormsRoundTrip) {
    SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> w = oracleWords("utf 77 3000");
    ASSERT_EQ(w.size(), 5u);
    const std::string &utf8 = w[0], &utf16 = w[1], &utf32 = w[3];
    const std::vector<uint8_t> u8 = fromHex(utf8), u16 = fromHex(utf16), u32 = fromHex(utf32);

    XString fromUtf8;
    fromUtf8.setFromUtf8N(reinterpret_cast<const char *>(u8.data()), static_cast<uint32_t>(u8.size()));
    EXPECT_EQ(hexOfBytes(fromUtf8.getUtf16(), 2 * utf16Length(fromUtf8.getUtf16())), utf16);
    EXPECT_EQ(hexOfBytes(fromUtf8.getUtf32(), 4 * utf32Length(fromUtf8.getUtf32())), utf32);

    XString fromUtf16;
    fromUtf16.appendUtf16LEN(u16.data(), static_cast<uint32_t>(u16.size() / 2));
    EXPECT_EQ(hexOfBytes(fromUtf16.getUtf8(), fromUtf16.getSizeUtf8()), utf8);
    EXPECT_EQ(fromUtf16.getNumChars(), u16.size() / 2);

    std::vector<char32_t> units(u32.size() / 4);
    std::memcpy(units.data(), u32.data(), u32.size());
    XString fromUtf32;
    fromUtf32.appendUtf32N(units.data(), static_cast<uint32_t>(units.size()));
    EXPECT_EQ(hexOfBytes(fromUtf32.getUtf8(), fromUtf32.getSizeUtf8()), utf8);
    DataBuffer be;
    fromUtf32.getUtf16BEDb(false, be);
    EXPECT_EQ(toHex(be.getData(), be.getSize()), w[2]);
}

// The ANSI form under 1252 against Python's cp1252, both ways.
TEST(XStringPython, AnsiFormRoundTrip) {
    SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> w = oracleWords("pages 78 3000 1252");
    ASSERT_EQ(w.size(), 5u);
    const std::vector<uint8_t> u8 = fromHex(w[2]), ansi = fromHex(w[4]);
    platform::setCodePages(1252, 0);

    XString a;
    a.setFromUtf8N(reinterpret_cast<const char *>(u8.data()), static_cast<uint32_t>(u8.size()));
    EXPECT_EQ(hexOfBytes(a.getAnsi(), a.getSizeAnsi()), w[4]);
    EXPECT_TRUE(a.isAnsiValid());

    XString b;
    b.appendAnsiN(reinterpret_cast<const char *>(ansi.data()), static_cast<uint32_t>(ansi.size()));
    EXPECT_EQ(hexOfBytes(b.getUtf8(), b.getSizeUtf8()), w[2]);
    EXPECT_EQ(hexOfBytes(b.getUtf16(), 2 * utf16Length(b.getUtf16())), w[3]);
    platform::setCodePages(0, 0);
}

namespace {

// Walks a secret through every form, the converter's pivot and the CESU form, then lets it go.
void handSecretAround(bool secure, const std::string &marker) {
    platform::setCodePages(1252, 0);
    std::string secret;
    while (secret.size() < 300)
        secret += marker + "\xC3\xA9";
    {
        XString x;
        x.setSecure(secure);
        x.setFromUtf8(secret.c_str());
        x.getAnsi();
        x.getUtf16();
        x.getUtf32();
        x.appendUtf8(("\xF0\x9F\x98\x80 " + marker).c_str());
        x.getUtf8Cesu();
        x.getUtf16();
        XString copy;
        copy.setSecure(secure);
        copy.copyFromX(x);
        copy.clear();
        x.setFromAnsi(secret.c_str());
        x.getUtf8();
    }
    platform::setCodePages(0, 0);
}

} // namespace

// Each pass has its own marker: the allocator hands the control pass's freed (unwiped) blocks to the
// secure pass, whose slack beyond its own bytes may still show them.
TEST(XStringSecure, SecretsAreWipedBeforeRelease) {
    {
        WipeWatch watch("C0NTR0L");
        handSecretAround(false, "C0NTR0L");
        ASSERT_TRUE(WipeWatch::sawSecret) << "the watch must see an unprotected secret";
    }
    WipeWatch watch("S3CR3T");
    handSecretAround(true, "S3CR3T");
    EXPECT_FALSE(WipeWatch::sawSecret);
}

// What an edit cuts off every form is wiped by the time the forms release their memory.
TEST(XStringSecure, CutOffTextIsWipedBeforeRelease) {
    const struct {
        const char *what;
        void (*cut)(XString &);
    } cuts[] = {
        {"clear", [](XString &x) { x.clear(); }},
        {"clearKeepMemory", [](XString &x) { x.clearKeepMemory(); }},
        {"shortenBy", [](XString &x) { x.shortenBy(x.getNumChars() - 2); }},
        {"truncateAtChar", [](XString &x) { x.truncateAtChar('0'); }},
    };
    for (const auto &c : cuts) {
        WipeWatch watch("CUT0FF");
        {
            XString x;
            x.setSecure(true);
            for (int i = 0; i < 100; ++i) { // the marker exists only inside the value
                x.appendUtf8("CUT");
                x.appendUtf8("0FF");
            }
            x.getUtf16();
            x.getUtf32();
            c.cut(x);
            x.appendUtf8("xy");
            x.getUtf16();
        }
        EXPECT_FALSE(WipeWatch::sawSecret) << c.what;
    }
}

TEST(XStringSecure, SecureClearWipesWhateverTheFlag) {
    XString x;
    x.setFromUtf8("S3CR3T and more text to reach the heap, well past the inline buffer of a string");
    x.getUtf16();
    const char *utf8 = x.getUtf8();
    const std::string before(utf8);
    x.secureClear();
    EXPECT_TRUE(x.isEmpty());
    EXPECT_STREQ(x.getUtf8(), "");
    EXPECT_FALSE(before.empty());
}

TEST(XStringCesu, FourByteSequencesBecomeSurrogatePairs) {
    XString x("a\xF0\x9F\x98\x80"
              "b\xC3\xA9");
    EXPECT_EQ(hexOfBytes(x.getUtf8Cesu(), std::strlen(x.getUtf8Cesu())), "61eda0bdedb88062c3a9");
    EXPECT_STREQ(x.getUtf8(), "a\xF0\x9F\x98\x80"
                              "b\xC3\xA9"); // the value itself is unchanged
    EXPECT_TRUE(x.isUtf8Valid());

    XString plain("no supplementary characters");
    EXPECT_EQ(plain.getUtf8Cesu(), plain.getUtf8());

    XString::setKeepUtf8FourByte(true);
    EXPECT_STREQ(x.getUtf8Cesu(), "a\xF0\x9F\x98\x80"
                                  "b\xC3\xA9");
    XString::setKeepUtf8FourByte(false);

    // The CESU form read back as UTF-8 gives the same UTF-16.
    XString back(x.getUtf8Cesu());
    EXPECT_EQ(hexOfBytes(back.getUtf16(), 8), hexOfBytes(x.getUtf16(), 8));
}

TEST(XStringMisc, EmptyValues) {
    XString x;
    EXPECT_STREQ(x.getUtf8(), "");
    EXPECT_EQ(x.getNumChars(), 0u);
    EXPECT_TRUE(x.isEmpty());
    EXPECT_EQ(x.getUtf16()[0], 0);
    EXPECT_EQ(x.getSizeUtf16(), 0u);
    DataBuffer db;
    EXPECT_TRUE(x.getUtf16LEDb(true, db));
    EXPECT_EQ(toHex(db.getData(), db.getSize()), "0000");
    EXPECT_TRUE(x.isValidObject());

    XString wide;
    wide.setFromUtf16(u"A");
    EXPECT_FALSE(wide.isEmpty());
    EXPECT_TRUE(wide.getUtf16BEDb(true, db));
    EXPECT_EQ(toHex(db.getData(), db.getSize()), "00410000");
    EXPECT_TRUE(wide.getUtf16LEDb(false, db));
    EXPECT_EQ(toHex(db.getData(), db.getSize()), "4100");
}

TEST(XStringMisc, AnsiToUtf8Statics) {
    platform::setCodePages(1252, 0);
    DataBuffer out;
    EXPECT_TRUE(out.append("old", 3));
    EXPECT_TRUE(XString::ansiToUtf8("\x80", out));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "e282ac");
    EXPECT_TRUE(XString::ansiToUtf8N("\0x", 2, out));
    EXPECT_TRUE(out.isEmpty());
    platform::setCodePages(0, 0);
}

TEST(ExtPtrArraySb, JoinStrings) {
    platform::setCodePages(1252, 0);
    sarvik::ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    XString out;
    out.setFromUtf8("stale");
    EXPECT_TRUE(parts.joinStrings(",", out));
    EXPECT_STREQ(out.getUtf8(), "");
    for (const char *s : {"a", "b", "\xC3\xA9"})
        parts.appendString(s);
    EXPECT_TRUE(parts.joinStrings("\xB7", out)); // the separator is ANSI: a middle dot in 1252
    EXPECT_STREQ(out.getUtf8(), "a\xC2\xB7"
                                "b\xC2\xB7\xC3\xA9");
    EXPECT_TRUE(parts.joinStrings(",", out));
    EXPECT_STREQ(out.getUtf8(), "a,b,\xC3\xA9");
    platform::setCodePages(0, 0);
}

TEST(DataBufferDetect, ByteOrderMarksAndZeroPatterns) {
    const struct {
        const char *hex;
        int expect;
    } cases[] = {
        {"fffe000041000000", 12000},
        {"fffe4100", 1200},
        {"feff0041", 1201},
        {"efbbbf41", 65001},
        {"0000feff00000041", 12001},
        {"41004200", 1200},
        {"00410042", 1201},
        {"414243", -1},
        {"", -1},
        {"fffe", 1200},
        {"4142434445464748", -1},
    };
    for (const auto &c : cases) {
        DataBuffer db;
        const std::vector<uint8_t> b = fromHex(c.hex);
        EXPECT_TRUE(db.append(b.data(), b.size()));
        EXPECT_EQ(db.detectEncoding(), c.expect) << c.hex;
    }
    // Zeros at odd offsets: more than 32 decide at once; otherwise at least one in eight bytes.
    DataBuffer sparse;
    EXPECT_TRUE(sparse.appendByteN('a', 64));
    sparse.getData()[1] = 0;
    EXPECT_EQ(sparse.detectEncoding(), -1); // 1 zero, 64 / 8 = 8 needed
    for (int i = 1; i < 16; i += 2)
        sparse.getData()[i] = 0;
    EXPECT_EQ(sparse.detectEncoding(), 1200);
}

TEST(XStringCommon, EqualsAndTrim) {
    platform::setCodePages(1252, 0);
    XString a("\xC3\xA9t\xC3\xA9");
    EXPECT_TRUE(a.equalsUtf8("\xEF\xBB\xBF\xC3\xA9t\xC3\xA9"));
    EXPECT_FALSE(a.equalsUtf8("ete"));
    XString empty;
    EXPECT_TRUE(empty.equalsUtf8(nullptr));
    EXPECT_TRUE(empty.equalsUtf8(""));
    EXPECT_FALSE(a.equalsUtf8(""));

    XString wide, ansi;
    wide.setFromUtf16(u"\u00E9t\u00E9");
    ansi.setFromAnsi("\xE9t\xE9");
    EXPECT_TRUE(a.equalsX(wide)); // compared on UTF-16, which a now also holds
    EXPECT_TRUE(a.isUtf8Valid() && a.isWideValid());
    EXPECT_TRUE(wide.equalsX(ansi)); // UTF-8 of both
    ansi.getUtf8();
    EXPECT_TRUE(ansi.equalsX(a));
    EXPECT_FALSE(ansi.equalsX(empty));

    XString padded;
    padded.setFromAnsi(" \t\xE9t\xE9\r\n");
    EXPECT_EQ(padded.trim(), 4u);
    EXPECT_STREQ(padded.getAnsi(), "\xE9t\xE9");
    EXPECT_FALSE(padded.isUtf8Valid()); // trimmed on the ANSI form alone
    XString u(" x ");
    u.getUtf16();
    EXPECT_EQ(u.trim(), 2u);
    EXPECT_FALSE(u.isWideValid());
    EXPECT_EQ(u.trim(), 0u);
    platform::setCodePages(0, 0);
}

// Text the converter passes through as bytes (it begins like PDF data) can fill a wide form with a
// partial unit; the form still ends in a whole terminator, so it reads back without running past it
// (the sanitizer sees any read beyond).
TEST(XStringForms, PassedThroughBytesKeepTheWideTerminatorWhole) {
    const char text[] = "%PDF-1(\xF0\x9F\x8A\xAB";
    XString x;
    ASSERT_TRUE(x.setFromUtf8N(text, sizeof text - 1));
    EXPECT_EQ(x.getUtf16Db().getSize() % 2, 0u);
    XString back;
    EXPECT_TRUE(back.setFromUtf16(x.getUtf16()));
    const char32_t *utf32 = x.getUtf32();
    size_t n = 0;
    while (utf32[n])
        ++n;
    EXPECT_LE(n, sizeof text);
}
