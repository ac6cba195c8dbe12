// Every single-byte code page through the whole converter, against oracles that are not ours: the
// published mappings the tables were generated from (read again by the generator's dump), and
// random texts encoded by Python's codecs, iconv(1), Perl Encode and ICU.
#include <map>
#include <sstream>

#include "common/testsupport.h"
#include "convertsupport.h"

using converttest::ByteMap;
using converttest::Bytes;
using converttest::convert;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

// What each page's published source says, with the table's deliberate euro sign at 0x80.
std::map<int, ByteMap> sourceMappings() {
    std::map<int, ByteMap> pages = converttest::publishedPages().pages;
    // The count guard matters because pages[cp] would create a missing page holding only 0x80,
    // which the tests would then treat as a real page. For a page that is present, the euro sign
    // replaces whatever the source says at 0x80.
    for (int cp : converttest::kEuroAt80)
        if (pages.count(cp)) pages[cp][0x80] = 0x20AC;
    return pages;
}

// Low byte first, the order of code page 1200: 0x20AC becomes AC 20.
void appendUtf16(Bytes &out, uint16_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
}

// Encodes a single unit with no surrogate pairing. 0x20AC takes the last branch: E0 | 2, 80 | 02
// and 80 | 2C give E2 82 AC.
void appendUtf8Unit(Bytes &out, uint16_t u) {
    if (u < 0x80) {
        out.push_back(static_cast<uint8_t>(u));
    } else if (u < 0x800) {
        out.push_back(static_cast<uint8_t>(0xC0 | u >> 6));
        out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
    } else {
        out.push_back(static_cast<uint8_t>(0xE0 | u >> 12));
        out.push_back(static_cast<uint8_t>(0x80 | (u >> 6 & 0x3F)));
        out.push_back(static_cast<uint8_t>(0x80 | (u & 0x3F)));
    }
}

// Turns 1200 data into 1201 data and back. An odd last byte stays where it is, and i + 1 < size
// keeps empty input out of the loop.
Bytes swap16(const Bytes &in) {
    Bytes out(in);
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        std::swap(out[i], out[i + 1]);
    return out;
}

} // namespace

TEST(CodePagePages, EveryByteToUnicodeAndBackAsItsSourceSays) {
    SKIP_WITHOUT_PYTHON();
    const std::map<int, ByteMap> pages = sourceMappings();
    ASSERT_GE(pages.size(), 80u);
    for (const auto &[cp, mapping] : pages) {
        SCOPED_TRACE("code page " + std::to_string(cp));
        // emplace keeps the first byte stored for a unit. Where two bytes share one unit, the way
        // back can give just one of them, and the test expects the lowest.
        std::map<uint16_t, int> lowestByte;
        for (const auto &[b, u] : mapping)
            lowestByte.emplace(u, b);

        // The whole-page inputs grow during the byte loop. all also takes unmapped bytes, while
        // allUtf8 and allBack take mapped ones. allBack can differ from all even on mapped bytes,
        // because duplicates come back as their lowest byte.
        Bytes all, allUtf8, allBack;
        for (int b = 1; b < 256; ++b) {
            const Bytes one{static_cast<uint8_t>(b)};
            all.push_back(one[0]);
            const converttest::Result to = convert(cp, 1200, one);
            EXPECT_TRUE(to.ok) << "byte " << b;
            const auto it = mapping.find(b);
            if (cp == 10004 && b >= 0x80) continue; // Mac Arabic's pre-pass rewrites these bytes first
            // An unmapped byte gives no output and raises the error flag, yet ok stays true, as
            // checked above for every byte.
            if (it == mapping.end()) {
                EXPECT_TRUE(to.out.empty() && to.hadErrors) << "byte " << b;
                continue;
            }
            Bytes unit;
            appendUtf16(unit, it->second);
            ASSERT_EQ(toHex(to.out), toHex(unit)) << "byte " << b;
            const converttest::Result back = convert(1200, cp, unit);
            EXPECT_TRUE(back.ok && !back.hadErrors) << "byte " << b;
            // This has to be an ASSERT: it proves that back.out holds exactly one byte before
            // back.out[0] is read below.
            ASSERT_EQ(toHex(back.out), toHex(Bytes{static_cast<uint8_t>(lowestByte.at(it->second))})) << "byte " << b;
            appendUtf8Unit(allUtf8, it->second);
            allBack.push_back(back.out[0]);
        }
        if (cp == 10004) continue;

        // The whole page at once through the UTF-8 pivot, both ways.
        const converttest::Result toUtf8 = convert(cp, 65001, all);
        EXPECT_EQ(toHex(toUtf8.out), toHex(allUtf8));
        // 255 bytes were fed in, so a mapping with fewer entries means that at least one of them
        // could not be read.
        EXPECT_EQ(toUtf8.hadErrors, mapping.size() < 255);
        const converttest::Result fromUtf8 = convert(65001, cp, allUtf8);
        EXPECT_TRUE(fromUtf8.ok);
        EXPECT_EQ(toHex(fromUtf8.out), toHex(allBack));
    }
}

TEST(CodePagePages, RandomTextsAgreeWithOtherCodecs) {
    SKIP_WITHOUT_PYTHON();
    int rc = -1;
    std::istringstream in(testsupport::runCommand(
        "python3 '" SARVIK_SOURCE_DIR "/tests/codecs/convert_oracle.py' pages 20240611 9000", &rc));
    ASSERT_EQ(rc, 0);
    std::string line;
    int pagesSeen = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        int cp = 0;
        std::string tool, utf8Hex, utf16Hex, pageHex;
        words >> cp >> tool >> utf8Hex >> utf16Hex >> pageHex;
        SCOPED_TRACE("code page " + std::to_string(cp) + " (" + tool + ")");
        ++pagesSeen;
        const Bytes utf8 = fromHex(utf8Hex), utf16 = fromHex(utf16Hex), page = fromHex(pageHex);

        // The oracle's hex is compared as text, so it must be spelled the way toHex spells it.
        EXPECT_EQ(toHex(convert(65001, cp, utf8).out), pageHex);
        EXPECT_EQ(toHex(convert(1200, cp, utf16).out), pageHex);
        // The oracle supplies no big-endian text; it is made here by swapping its little-endian
        // one.
        EXPECT_EQ(toHex(convert(1201, cp, swap16(utf16)).out), pageHex);
        if (cp == 10004) continue; // the Mac Arabic pre-pass reorders what it reads
        const converttest::Result toUtf8 = convert(cp, 65001, page);
        EXPECT_TRUE(toUtf8.ok && !toUtf8.hadErrors);
        EXPECT_EQ(toHex(toUtf8.out), utf8Hex);
        EXPECT_EQ(toHex(convert(cp, 1200, page).out), utf16Hex);
        EXPECT_EQ(toHex(convert(cp, 1201, page).out), toHex(swap16(utf16)));
    }
    // Catches an oracle that exits with 0 but prints little or nothing. Lines are counted, so a
    // page checked by two tools counts twice.
    EXPECT_GE(pagesSeen, 80);
}

// Random texts over all of Unicode between the UTF forms, every pair both ways.
TEST(CodePagePages, UtfFormsAgreeWithPython) {
    SKIP_WITHOUT_PYTHON();
    int rc = -1;
    std::istringstream in(testsupport::runCommand(
        "python3 '" SARVIK_SOURCE_DIR "/tests/codecs/convert_oracle.py' utf 20240611 4000", &rc));
    ASSERT_EQ(rc, 0);
    // The oracle's output is read one word per form in this order, so the list must follow the
    // order in which the script prints them.
    const int forms[] = {65001, 1200, 1201, 12000, 12001};
    std::map<int, std::string> text;
    for (int cp : forms)
        in >> text[cp];
    // All 25 pairs run, including each form to itself, where the text must come out unchanged.
    for (int from : forms) {
        for (int to : forms) {
            SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
            const converttest::Result r = convert(from, to, fromHex(text[from]));
            EXPECT_TRUE(r.ok);
            EXPECT_FALSE(r.hadErrors);
            EXPECT_EQ(toHex(r.out), text[to]);
        }
    }
}
