// UTF-8 sequences, UTF-8 <-> UTF-32 against Python's codecs, the structural UTF-8 test, and the
// UTF-16 case mapping against the Unicode 5.0 tables.
#include "sdk/codecs/unicode.h"

#include "common/codectest.h"
#include "sdk/codecs/unicase_data.h"
#include "sdk/core/databuffer.h"

using namespace sarvik;
using namespace codectest;
using testsupport::fromHex;

namespace {

std::string toUtf32(const std::string &utf8, bool bigEndian, bool *ok) {
    DataBuffer out;
    *ok =
        utf8ToUtf32(bigEndian, reinterpret_cast<const uint8_t *>(utf8.data()), static_cast<uint32_t>(utf8.size()), out);
    return bytesOf(out);
}

std::string toUtf8(const std::string &utf32le) {
    DataBuffer out;
    EXPECT_TRUE(utf32LeToUtf8(reinterpret_cast<const uint8_t *>(utf32le.data()),
                              static_cast<uint32_t>(utf32le.size() / 4), out));
    return bytesOf(out);
}

} // namespace

TEST(Utf8Sequences, LegalityAndLength) {
    const struct {
        const char *hex;
        bool legal;
    } legality[] = {
        {"41", true},        {"c3a9", true},      {"eda080", true}, // surrogate forms pass
        {"f48fbfbf", true},  {"e08080", false},   {"f0808080", false}, {"f4908080", false}, {"c1bf", false},
        {"f5808080", false}, {"c380", true},      {"c3c0", false},     {"c3", false},       {"e282", false},
        {"f4208080", false}, {"f47f808f", false}, {"80", false},       {"e0a080", true},
    };
    for (const auto &c : legality) {
        const auto b = fromHex(c.hex);
        EXPECT_EQ(isLegalUtf8Sequence(b.data(), static_cast<int>(b.size())), c.legal) << c.hex;
    }

    const struct {
        const char *hex;
        int available, length;
    } lengths[] = {
        {"c3", 1, 1},   {"c3a9", 2, 2},     {"c341", 2, 1},     {"e282ac", 3, 3}, {"e282ac", 2, 2},
        {"e241", 2, 1}, {"f4208080", 4, 1}, {"f8888080", 4, 1}, {"41", 0, 0},     {"41", -1, 0},
    };
    for (const auto &c : lengths) {
        const auto b = fromHex(c.hex);
        EXPECT_EQ(utf8SequenceLength(b.data(), c.available), c.length) << c.hex << " of " << c.available;
    }
    EXPECT_EQ(utf8SequenceLength(nullptr, 4), 0);
}

TEST(Utf8Sequences, DecodeOneCharacterNeverSwallowsTheNextByte) {
    const struct {
        const char *text;
        uint32_t values[4]; // expected values up to the terminating 0
    } cases[] = {
        {"A\xC3\xA9", {0x41, 0xE9, 0}},
        {"\xE2\x82\xAC", {0x20AC, 0}},
        // U+1F600 as its surrogate pair, high surrogate in the low half.
        {"\xF0\x9F\x98\x80", {0xDE00D83D, 0}},
        {"\x80"
         "A",
         {0xFFFD, 0x41, 0}},
        {"\xC3"
         "A",
         {0xFFFD, 0x41, 0}},
        {"\xE2\x82"
         "A",
         {0xFFFD, 0xFFFD, 0x41, 0}},
        {"\xF8\x88\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xC3", {0xFFFD, 0}}, // the terminating NUL is not taken as a trailing byte
    };
    for (const auto &c : cases) {
        uint32_t pos = 0;
        for (uint32_t expected : c.values) {
            EXPECT_EQ(decodeUtf8Char(c.text, &pos), expected) << hex(c.text) << " at " << pos;
            if (expected == 0) break;
        }
    }
    uint32_t pos = 0;
    EXPECT_EQ(decodeUtf8Char(nullptr, &pos), 0u);
}

TEST(Utf8Sequences, EncodeOneCharacter) {
    const struct {
        uint32_t cp;
        const char *hex;
    } cases[] = {
        {0x41, "41"},         {0xE9, "c3a9"},       {0x7FF, "dfbf"},       {0x800, "e0a080"},
        {0xD800, "eda080"},   {0xFFFF, "efbfbf"},   {0x10000, "f0908080"}, {0x10FFFF, "f48fbfbf"},
        {0x110000, "efbfbd"}, {0x1FFFFF, "efbfbd"}, {0x200000, "efbfbd"},  {0xFFFFFFFF, "efbfbd"},
    };
    for (const auto &c : cases) {
        uint8_t out[4];
        uint32_t len = 99;
        ASSERT_TRUE(encodeUtf8Char(c.cp, out, &len));
        EXPECT_EQ(testsupport::toHex(out, len), c.hex) << std::hex << c.cp;
    }
    uint32_t len = 99;
    EXPECT_FALSE(encodeUtf8Char(0x41, nullptr, &len));
    EXPECT_EQ(len, 0u);
}

TEST(Utf32, MalformedInputSkipsOnlyTheBadBytes) {
    const struct {
        const char *in, *le;
        bool ok;
    } cases[] = {
        {"4180c3a942", "41000000e900000042000000", false},
        {"41ff42", "4100000042000000", false}, // FF announces more bytes than remain: only FF goes
        {"41e282", "41000000", false},         // cut sequence at the end
        {"c341", "41000000", false},
        {"eda080", "00d80000", true}, // surrogate forms pass through
        {"", "", true},
    };
    for (const auto &c : cases) {
        bool ok = false;
        EXPECT_EQ(hex(toUtf32(str(fromHex(c.in)), false, &ok)), c.le) << c.in;
        EXPECT_EQ(ok, c.ok) << c.in;
    }
    bool ok = false;
    EXPECT_EQ(hex(toUtf32("A\xC3\xA9", true, &ok)), "00000041000000e9");

    // Output is appended, never cleared.
    DataBuffer out;
    EXPECT_TRUE(out.appendStr("xy"));
    utf8ToUtf32(false, reinterpret_cast<const uint8_t *>("A"), 1, out);
    EXPECT_EQ(bytesOf(out), std::string("xyA\0\0\0", 6));
}

TEST(Utf32, UnitsToUtf8) {
    EXPECT_EQ(hex(toUtf8(str(fromHex("00002000")))), "efbfbd");
    EXPECT_EQ(hex(toUtf8(str(fromHex("ffff1000")))), "f48fbfbf");
    EXPECT_EQ(hex(toUtf8(str(fromHex("00d80000")))), "eda080");

    DataBuffer in, out;
    EXPECT_TRUE(utf32LeDbToUtf8(in, out));
    EXPECT_TRUE(in.append("\x41\x00\x00", 3));
    EXPECT_FALSE(utf32LeDbToUtf8(in, out));
    EXPECT_TRUE(in.append("\x00\x42", 2)); // one whole unit and one byte left over
    EXPECT_TRUE(utf32LeDbToUtf8(in, out));
    EXPECT_EQ(bytesOf(out), "A");
    EXPECT_TRUE(utf8DbToUtf32(false, DataBuffer(), out));
}

// Random text from Python: its UTF-8, UTF-32LE and UTF-32BE forms must convert into each other.
TEST(Utf32, RoundTripsRandomTextAgainstPython) {
    SKIP_WITHOUT_PROGRAM(kPython);
    const auto lines = hexLines(python(R"(
import random
rng = random.Random(2101)
ranges = [(0x20, 0x7F), (0x80, 0x7FF), (0x800, 0xD7FF), (0xE000, 0xFFFF), (0x10000, 0x10FFFF)]
for n in range(300):
    chars = []
    for _ in range(rng.randrange(0, 200)):
        lo, hi = rng.choice(ranges)
        chars.append(chr(rng.randrange(lo, hi + 1)))
    s = ''.join(chars)
    for form in ('utf-8', 'utf-32-le', 'utf-32-be'):
        print(s.encode(form).hex())
)"));
    ASSERT_EQ(lines.size(), 900u);
    for (size_t i = 0; i < lines.size(); i += 3) {
        bool ok = false;
        EXPECT_EQ(toUtf32(lines[i], false, &ok), lines[i + 1]) << hex(lines[i]);
        EXPECT_TRUE(ok);
        EXPECT_EQ(toUtf32(lines[i], true, &ok), lines[i + 2]) << hex(lines[i]);
        EXPECT_EQ(toUtf8(lines[i + 1]), lines[i]);
    }
}

// Random malformed bytes: what Python's strict decoder rejects is dropped byte by byte, exactly as
// its "ignore" handler drops it. ED is left out: our surrogate forms pass where Python's do not.
TEST(Utf32, MalformedBytesAgainstPython) {
    SKIP_WITHOUT_PROGRAM(kPython);
    const auto lines = hexLines(python(R"(
import random
rng = random.Random(2102)
pool = [0x41, 0x20, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xA9, 0xBF, 0xC0, 0xC1, 0xC2, 0xC3, 0xDF,
        0xE0, 0xE2, 0xEF, 0xF0, 0xF4, 0xF5, 0xF7, 0xF8, 0xFC, 0xFF]
cases = [bytes.fromhex(h) for h in ('4180c3a942', '41ff42', '41e282', 'c0af', 'e08080', 'f4908080')]
cases += [bytes(rng.choice(pool) for _ in range(rng.randrange(1, 24))) for _ in range(2000)]
for b in cases:
    try:
        b.decode('utf-8')
        valid = '01'
    except UnicodeDecodeError:
        valid = '00'
    print(b.hex())
    print(b.decode('utf-8', 'ignore').encode('utf-32-le').hex())
    print(valid)
)"));
    ASSERT_EQ(lines.size(), 3 * 2006u);
    for (size_t i = 0; i < lines.size(); i += 3) {
        bool ok = false;
        EXPECT_EQ(hex(toUtf32(lines[i], false, &ok)), hex(lines[i + 1])) << hex(lines[i]);
        EXPECT_EQ(ok, lines[i + 2] == "\x01") << hex(lines[i]);
    }
}

// Surrogate and out-of-range units against Python's encoder (surrogates passed, the rest U+FFFD).
TEST(Utf32, OddUnitsAgainstPython) {
    SKIP_WITHOUT_PROGRAM(kPython);
    const auto lines = hexLines(python(R"(
import random, struct
rng = random.Random(2103)
for n in range(200):
    units = [rng.choice([rng.randrange(0xD800, 0xE000), rng.randrange(0x110000, 0x200000),
                         rng.randrange(0, 0x110000), rng.randrange(0, 1 << 32)]) for _ in range(rng.randrange(1, 30))]
    print(b''.join(struct.pack('<I', u) for u in units).hex())
    print(''.join(chr(u) if u <= 0x10FFFF else '\ufffd' for u in units).encode('utf-8', 'surrogatepass').hex())
)"));
    ASSERT_EQ(lines.size(), 400u);
    for (size_t i = 0; i < lines.size(); i += 2)
        EXPECT_EQ(hex(toUtf8(lines[i])), hex(lines[i + 1])) << hex(lines[i]);
}

TEST(Utf8Validity, StructuralTest) {
    const struct {
        const char *hex;
        uint32_t maxBytes;
        bool valid;
    } cases[] = {
        {"", 0, true},
        {"efbbbf", 0, true},
        {"417f42", 0, true},
        {"c080", 0, true},     // overlong forms are not its business
        {"eda080", 0, true},   // nor surrogates
        {"f5808080", 0, true}, // nor leads past U+10FFFF
        {"80", 0, false},
        {"41e282", 0, false},
        {"f888808080", 0, false},
        {"c341", 0, false},
        {"efbbbf80", 0, false},              // the BOM is skipped, not the byte after it
        {"4141414141414141414180", 4, true}, // the bad byte at offset 10 lies past the limit
        {"414141e282ac", 4, true},           // a sequence starting before the limit is read whole
        {"414141e282", 4, false},
    };
    for (const auto &c : cases) {
        const auto b = fromHex(c.hex);
        EXPECT_EQ(isValidUtf8(b.data(), static_cast<uint32_t>(b.size()), c.maxBytes), c.valid) << c.hex;
    }
    EXPECT_TRUE(isValidUtf8(nullptr, 5, 0));
}

// RFC 3629 text, as names are prepared only when they are text: the forms the structural test lets
// pass are refused here, and so are the bad units of UTF-16 and UCS-4.
TEST(Utf8Validity, StrictTextAndWideUnits) {
    const struct {
        const char *hex;
        bool valid;
    } utf8[] = {
        {"", true},
        {"41c3a9e282acf09f9880", true}, // A, é, €, U+1F600
        {"f48fbfbf", true},             // U+10FFFF
        {"ed9fbf", true},               // U+D7FF
        {"ee8080", true},               // U+E000
        {"00", true},
        {"c181", false},         // an overlong A
        {"c080", false},         // an overlong NUL
        {"e08181", false},       // an overlong A in three bytes
        {"f0808080", false},     // an overlong NUL in four bytes
        {"eda080", false},       // U+D800
        {"edbfbf", false},       // U+DFFF
        {"eda0bdedb880", false}, // a surrogate pair written as two sequences
        {"f4908080", false},     // U+110000
        {"f5808080", false},
        {"f888808080", false},
        {"efbbbf80", false}, // no BOM is skipped
        {"c3", false},
        {"e282", false},
        {"80", false},
    };
    for (const auto &c : utf8) {
        const auto b = fromHex(c.hex);
        EXPECT_EQ(isStrictUtf8(b.data(), static_cast<uint32_t>(b.size())), c.valid) << c.hex;
    }
    const struct {
        const char *hex;
        bool utf16, ucs4;
    } wide[] = {
        {"", true, true},           {"00410042", true, false}, // AB in UTF-16, a value above U+10FFFF in UCS-4
        {"00000041", true, true},   {"d83dde00", true, false}, // a pair in UTF-16, a surrogate value in UCS-4
        {"0001f600", true, true},   {"0010ffff", true, true},   {"00110000", true, false},
        {"0000d800", false, false}, {"dc000041", false, false}, {"d800d800", false, false},
        {"0041d800", false, false}, {"004100", false, false},   {"00000041ff", false, false},
    };
    for (const auto &c : wide) {
        const auto b = fromHex(c.hex);
        EXPECT_EQ(isValidUtf16Be(b.data(), static_cast<uint32_t>(b.size())), c.utf16) << c.hex;
        EXPECT_EQ(isValidUcs4Be(b.data(), static_cast<uint32_t>(b.size())), c.ucs4) << c.hex;
    }
}

TEST(CaseMapping, SingleUnits) {
    const struct {
        char16_t in, lower, upper;
    } cases[] = {
        {u'A', u'a', u'A'},       {u'z', u'z', u'Z'},       {0x00A0, 0x00A0, 0x00A0},
        {0x00C9, 0x00E9, 0x00C9}, {0x00E9, 0x00E9, 0x00C9}, {0x00D7, 0x00D7, 0x00D7}, // ×
        {0x00F7, 0x00F7, 0x00F7}, {0x00DF, 0x00DF, 0x00DF}, {0x00FF, 0x00FF, 0x0178}, // ß, ÿ
        {0x0178, 0x00FF, 0x0178}, {0x00B5, 0x00B5, 0x039C}, {0x0130, 0x0069, 0x0130}, // İ
        {0x0131, 0x0131, 0x0049}, {0x0138, 0x0138, 0x0138}, {0x0141, 0x0142, 0x0141}, // ĸ, Ł
        {0x0142, 0x0142, 0x0141}, {0x0139, 0x013A, 0x0139}, {0x0149, 0x0149, 0x0149},
        {0x0179, 0x017A, 0x0179}, {0x0401, 0x0451, 0x0401}, {0x0416, 0x0436, 0x0416},
        {0x0460, 0x0461, 0x0460}, {0x04C1, 0x04C2, 0x04C1}, {0x04C2, 0x04C2, 0x04C1},
        {0x04C0, 0x04CF, 0x04C0}, {0x04CF, 0x04CF, 0x04C0}, {0x0483, 0x0483, 0x0483}, // combining titlo
        {0x0391, 0x03B1, 0x0391}, {0x03C2, 0x03C2, 0x03A3}, {0x03C3, 0x03C3, 0x03A3}, // final sigma
        {0x0500, 0x0501, 0x0500}, {0x2C00, 0x2C30, 0x2C00}, {0x1F80, 0x1F80, 0x1F88},
        {0x0370, 0x0370, 0x0370}, {0x2160, 0x2160, 0x2160}, {0xFF21, 0xFF41, 0xFF21},
        {0x0000, 0x0000, 0x0000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(utf16ToLower(c.in), c.lower) << std::hex << int(c.in);
        EXPECT_EQ(utf16ToUpper(c.in), c.upper) << std::hex << int(c.in);
    }
}

// The range rules are only a faster way to the table's answer: over the whole BMP they agree with
// the Unicode 5.0 pairs, except for the few code points the blocks' regular pairing gives a
// partner that Unicode only assigned later.
TEST(CaseMapping, RangeRulesAgreeWithTheUnicodeTables) {
    for (uint32_t u = 1; u <= 0xFFFF; ++u) {
        const char16_t c = static_cast<char16_t>(u);
        if (u == 0x03A2 || (u >= 0x0514 && u <= 0x052F)) continue;
        ASSERT_EQ(utf16ToLower(c), lookupCaseException(lowerCaseExceptions, c)) << std::hex << u;
        ASSERT_EQ(utf16ToUpper(c), lookupCaseException(upperCaseExceptions, c)) << std::hex << u;
    }
}

TEST(CaseMapping, BufferInPlaceAndSearch) {
    const std::u16string mixed = u"Łódź ÉCOLE straße ΣΊΣΥΦΟΣ";
    DataBuffer db;
    EXPECT_TRUE(db.append(mixed.data(), mixed.size() * 2));
    EXPECT_TRUE(db.appendByte(0x41)); // an odd last byte is left alone
    db.toLowerUtf16();
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(db.getData()), mixed.size()),
              u"łódź école straße σίσυφοσ");
    EXPECT_EQ(db.lastByte(), 0x41);
    db.toUpperUtf16();
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(db.getData()), mixed.size()),
              u"ŁÓDŹ ÉCOLE STRAßE ΣΊΣΥΦΟΣ");

    const std::u16string hay = u"Une ÉCOLE à Łódź";
    const std::u16string needle = u"école";
    EXPECT_EQ(utf16FindNoCase(hay.data(), hay.size(), needle.data(), needle.size()), hay.data() + 4);
    const std::u16string tail = u"ŁÓDŹ";
    EXPECT_EQ(utf16FindNoCase(hay.data(), hay.size(), tail.data(), tail.size()), hay.data() + 12);
    // The match must lie inside the haystack.
    EXPECT_EQ(utf16FindNoCase(hay.data(), hay.size() - 1, tail.data(), tail.size()), nullptr);
    EXPECT_EQ(utf16FindNoCase(hay.data(), hay.size(), needle.data(), 0), nullptr);
    EXPECT_EQ(utf16FindNoCase(nullptr, 3, needle.data(), 1), nullptr);
}
