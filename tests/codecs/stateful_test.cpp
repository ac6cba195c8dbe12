// UTF-7, ISO-2022-JP and ISO-2022-KR: the converters' own cases, the RFC 2152 examples, and random
// texts against Python's codecs and glibc's iconv; the code page 932 and 949 tables against Python
// and iconv.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "convertsupport.h"
#include "sdk/codecs/iso2022.h"
#include "sdk/codecs/utf7.h"

using codectest::hexOf;
using converttest::Bytes;
using converttest::convert;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

#define SKIP_WITHOUT_ORACLES()                                                                                         \
    do {                                                                                                               \
        if (!testsupport::haveProgram("python3") || !testsupport::haveProgram("iconv"))                                \
            SKIP_OR_FAIL() << "python3 and iconv make the oracle texts; one of them is not installed";                 \
    } while (0)

const std::string kOracle = "python3 '" SARVIK_SOURCE_DIR "/tests/codecs/stateful_oracle.py' ";

std::vector<std::vector<std::string>> oracleLines(const std::string &args) {
    int rc = -1;
    std::istringstream in(testsupport::runCommand(kOracle + args, &rc));
    EXPECT_EQ(rc, 0) << args;
    std::vector<std::vector<std::string>> lines;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        lines.push_back(w);
    }
    return lines;
}

// Where two long conversions part, with the input character there (units of fixed width); empty
// when they agree.
std::string firstDifference(const Bytes &got, const Bytes &want, size_t width, const Bytes &in, size_t inWidth) {
    for (size_t i = 0; i < got.size() && i < want.size(); i += width) {
        if (std::memcmp(got.data() + i, want.data() + i, std::min(width, want.size() - i)) != 0) {
            const size_t k = i / width * inWidth;
            return "character " + std::to_string(i / width) + ": input " + toHex(in.data() + k, inWidth) + " gave " +
                   toHex(got.data() + i, width) + ", expected " + toHex(want.data() + i, width);
        }
    }
    return got.size() == want.size() ? ""
                                     : "lengths " + std::to_string(got.size()) + " and " + std::to_string(want.size());
}

struct Utf7Result {
    std::string hex;
    bool ok;
};

Utf7Result toUtf7(const std::u16string &text) {
    sarvik::DataBuffer out;
    const bool ok = sarvik::utf16ToUtf7(reinterpret_cast<const uint8_t *>(text.data()),
                                        static_cast<uint32_t>(2 * text.size()), out);
    return {std::string(reinterpret_cast<const char *>(out.getData()), out.getSize()), ok};
}

Utf7Result fromUtf7(const Bytes &in) {
    sarvik::DataBuffer out;
    const bool ok = sarvik::utf7ToUtf16(in.data(), static_cast<uint32_t>(in.size()), out);
    return {hexOf(out), ok};
}

std::string stepHex(const char *hexIn, int kind) {
    const Bytes in = fromHex(hexIn);
    sarvik::DataBuffer out;
    sarvik::LogNull log;
    const uint32_t n = static_cast<uint32_t>(in.size());
    switch (kind) {
    case 0:
        sarvik::Korean().kscToIso2022(in.data(), n, out);
        break;
    case 1:
        sarvik::Korean().iso2022ToKsc(in.data(), n, out);
        break;
    case 2:
        sarvik::Japanese().shiftJisToIso2022(in.data(), n, out, log);
        break;
    default:
        sarvik::Japanese().iso2022ToShiftJis(in.data(), n, out, log);
        break;
    }
    return hexOf(out);
}

} // namespace

TEST(Utf7, EncoderWritesOnlyTheSafeCharactersDirectly) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"Hi \u263A-!", "Hi +Jjo--+ACE-"}, // the run ends in '-' even before '-'; '!' is encoded
        {u"A+B", "A+-B"},
        {u"\uFEFF", ""},
        {u"\uFEFFA\uFEFF", "A+/v8-"}, // only a leading mark is skipped
        {u"\u65E5\u672C\u8A9E", "+ZeVnLIqe-"},
        {u"A\u2262\u0391.", "A+ImIDkQ-."},
        {u"~\\", "+AH4AXA-"},
        {u"\U0001F600", "+2D3eAA-"}, // a surrogate pair is two units of one run
        {u"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        const Utf7Result r = toUtf7(c.in);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.hex, c.out);
    }
}

// The RFC 2152 examples as they are written there (direct characters after a run, no '-').
TEST(Utf7, DecoderReadsTheRfcExamplesAndReportsBrokenRules) {
    struct Case {
        std::string in;
        const char *utf16le;
        bool ok;
    } cases[] = {
        {"A+ImIDkQ.", "4100622291032e00", true},
        {"Hi Mom -+Jjo--!", "4800690020004d006f006d0020002d003a262d002100", true},
        {"+ZeVnLIqe-", "e5652c679e8a", true},
        {"Item 3 is +AKM-1.", "4900740065006d00200033002000690073002000a30031002e00", true},
        {"+AGE-", "6100", true},
        {"+AGE", "6100", true}, // a run left open at the end
        {"+-", "2b00", true},
        {"+!", "2100", false}, // an empty run
        {"+", "", false},
        {"\xE9", "e900", false},  // an 8-bit byte
        {"+AGF-", "6100", false}, // leftover bits that are not zero
        {std::string("a\0b", 3), "61006200", true},
        {"+2D3eAA-", "3dd800de", true},
        {"", "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const Utf7Result r = fromUtf7(testsupport::bytesOf(c.in));
        EXPECT_EQ(r.hex, c.utf16le);
        EXPECT_EQ(r.ok, c.ok);
    }
}

// Random texts: Python decodes what we write, and we decode what Python writes.
TEST(Utf7, AgreesWithPythonOnRandomText) {
    SKIP_WITHOUT_ORACLES();
    const auto lines = oracleLines("utf7 2152 400");
    ASSERT_EQ(lines.size(), 400u);
    testsupport::TempDir dir;
    {
        std::ofstream ours(dir.file("ours.txt"));
        for (const auto &l : lines) {
            ASSERT_EQ(l.size(), 2u);
            const Bytes utf16 = fromHex(l[0]);
            sarvik::DataBuffer out;
            ASSERT_TRUE(sarvik::utf16ToUtf7(utf16.data(), static_cast<uint32_t>(utf16.size()), out));
            ours << hexOf(out) << "\n";
            const Utf7Result back = fromUtf7(fromHex(l[1]));
            EXPECT_TRUE(back.ok) << l[1];
            EXPECT_EQ(back.hex, l[0]);
        }
    }
    const auto decoded = oracleLines("utf7decode '" + dir.file("ours.txt") + "'");
    ASSERT_EQ(decoded.size(), lines.size());
    for (size_t i = 0; i < decoded.size(); ++i)
        EXPECT_EQ(decoded[i][0], lines[i][0]) << i;
}

TEST(Iso2022Kr, ShiftsAroundKsX1001) {
    struct Case {
        int kind; // 0 to ISO-2022-KR, 1 from it
        const char *in;
        const char *out;
    } cases[] = {
        {0, "41", "1b24294341"},
        {0, "b0a1", "1b2429430e30210f"},
        {0, "b0a1b0a241", "1b2429430e302130220f41"},
        {0, "", ""},
        {0, "41b0", "1b24294341"},           // a lead byte cut short ends the text
        {0, "8141b0a1", "1b2429430e30210f"}, // a 949-only syllable is left out
        {1, "1b2429430e30210f41", "b0a141"},
        {1, "1b41", "41"},                     // an unknown escape drops the ESC alone
        {1, "0e30213041", "b0a1b0c1"},         // shifted bytes pair up whatever they are
        {1, "0e302130", "b0a1"},               // a byte cut short in shifted mode ends the text
        {1, "0e30211b2429432121", "b0a12121"}, // the designation also unshifts
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(stepHex(c.in, c.kind), c.out);
    }
    sarvik::DataBuffer out;
    EXPECT_FALSE(sarvik::Korean().kscToIso2022(fromHex("8141").data(), 2, out));
    EXPECT_TRUE(sarvik::Korean().kscToIso2022(fromHex("b0a1").data(), 2, out));
}

TEST(Iso2022Jp, ModesAndEscapes) {
    struct Case {
        int kind; // 2 to ISO-2022-JP, 3 from it
        const char *in;
        const char *out;
    } cases[] = {
        {2, "82a041", "1b244224221b284241"},
        {2, "b6de", "1b2442252c1b2842"}, // half-width KA with its voicing mark
        {2, "fc40", "1b24427c631b2842"}, // IBM extension to its NEC-selected row
        {2, "fa40", "1b24427c711b2842"},
        {2, "fa4a", "1b24422d351b2842"}, // a duplicate IBM code: the same character's JIS form
        {2, "fa5b", "1b244222681b2842"},
        {2, "82a00d0a82a0", "1b244224221b28420d0a1b244224221b2842"}, // a line end returns to ASCII
        {2, "82", ""},                                               // a lead byte cut short is dropped
        {2, "823041", "823041"}, // a trail outside the range: both bytes as they are
        {3, "1b24422422", "82a0"},
        {3, "1b244224220d2422", "82a00d2422"}, // CR ends JIS X 0208 mode
        {3, "1b28493141", "b1c1"},
        {3, "0e310f31", "b131"},
        {3, "1b1b1b244224221b284a41", "82a041"}, // repeated ESCs collapse; ESC ( J is ASCII
        {3, "1b2440242241", "82a0"},             // ESC $ @ is JIS X 0208 too; a lone last byte ends it
        {3, "1b2428442422", "442422"},           // ESC $ ( dropped; what follows is ASCII
        {3, "1b24", ""},                         // an escape cut short ends the text
        {3, "1b24427921", "fa5c"},               // row 0x79 is the IBM extension
        {3, "1b24427c6f7c7b", "814581ca"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(stepHex(c.in, c.kind), c.out);
    }
    sarvik::DataBuffer out;
    sarvik::LogNull log;
    EXPECT_FALSE(sarvik::Japanese().shiftJisToIso2022(nullptr, 0, out, log));
    EXPECT_FALSE(sarvik::Japanese().shiftJisToIso2022(fromHex("fa7f").data(), 2, out, log)); // no such code
}

// The JIS rows 0x79-0x7C read as the IBM extension codes hold the characters of their NEC-selected
// Shift_JIS codes (the standard arithmetic), and the encoder takes each code back to its position.
TEST(Iso2022Jp, IbmExtensionRowsMatchTheNecSelectedCodes) {
    for (int row = 0x79; row <= 0x7C; ++row) {
        for (int col = 0x21; col <= 0x7E; ++col) {
            if (row == 0x7C && (col == 0x6F || col == 0x70 || col == 0x7B)) continue; // no own character
            const Bytes jis = {0x1B, '$', 'B', static_cast<uint8_t>(row), static_cast<uint8_t>(col)};
            const auto viaTable = convert(50220, 1200, jis);
            const uint8_t lead = static_cast<uint8_t>((row + 1) / 2 + 0xB0);
            const uint8_t trail = static_cast<uint8_t>(row & 1 ? col + (col < 0x60 ? 0x1F : 0x20) : col + 0x7E);
            const auto nec = convert(932, 1200, {lead, trail});
            ASSERT_TRUE(viaTable.ok);
            EXPECT_EQ(toHex(viaTable.out), toHex(nec.out)) << std::hex << row << col;
            EXPECT_EQ(viaTable.out.size(), 2u);

            const auto sjis = convert(50220, 932, jis);
            const auto back = convert(932, 50220, sjis.out);
            EXPECT_EQ(toHex(back.out), toHex(jis) + "1b2842");
        }
    }
}

TEST(Iso2022Jp, HalfWidthKanaBecomeTheirNfkcForms) {
    SKIP_WITHOUT_ORACLES();
    const auto lines = oracleLines("kana");
    ASSERT_EQ(lines.size(), 63u * 3);
    for (const auto &l : lines) {
        SCOPED_TRACE(l[0] + " " + l[1]);
        uint8_t lead = static_cast<uint8_t>(std::stoi(l[0], nullptr, 16));
        uint8_t trail = 0;
        const Bytes next = l[1] == "-" ? Bytes{} : fromHex(l[1]);
        const int consumed =
            sarvik::halfWidthKanaToFullWidth(next.data(), static_cast<uint32_t>(next.size()), lead, trail);
        EXPECT_EQ(toHex(Bytes{lead, trail}), l[2]);
        EXPECT_EQ(consumed, std::stoi(l[3]));
    }
}

TEST(Iso2022Jp, DelimiterOutsideQuotesAndKanji) {
    sarvik::LogNull log;
    auto find = [&](const std::string &text) -> int {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data());
        const uint8_t *hit = sarvik::findIso2022Delimiter(';', '=', p, static_cast<uint32_t>(text.size()), log);
        return hit ? static_cast<int>(hit - p) : -1;
    };
    EXPECT_EQ(find("abc;d"), 3);
    EXPECT_EQ(find("\"a;b\"=c"), 5);
    EXPECT_EQ(find("\x1b$B;=\x1b(B;"), 8); // ";=" in JIS X 0208 mode is one kanji
    EXPECT_EQ(find("\x1b(I;=\x1b(B="), 8); // half-width bytes are skipped too
    EXPECT_EQ(find("\x1b$B;=\r;"), 6);     // CR ends the kanji mode
    EXPECT_EQ(find("abc"), -1);
    EXPECT_EQ(find("ab\x1b$"), -1);
}

namespace {

// Random texts of an ISO-2022 codec's repertoire, ASCII and line ends: our encoder writes what
// iconv writes (and Python for ISO-2022-JP), and we read both back to the text.
void checkIso2022(const char *codec, int codePage, bool pythonWritesLikeIconv) {
    const auto lines = oracleLines(std::string("iso2022 ") + codec + " 1468 300");
    ASSERT_EQ(lines.size(), 300u);
    for (const auto &l : lines) {
        SCOPED_TRACE(l[0]);
        const Bytes utf8 = fromHex(l[0]);
        const auto ours = convert(65001, codePage, utf8);
        EXPECT_TRUE(ours.ok);
        ASSERT_NE(l[2], "-");
        EXPECT_EQ(toHex(ours.out), l[2]);
        if (pythonWritesLikeIconv) {
            EXPECT_EQ(toHex(ours.out), l[1]);
        }
        for (const std::string &written : {l[1], l[2]}) {
            const auto back = convert(codePage, 65001, fromHex(written));
            EXPECT_TRUE(back.ok);
            EXPECT_EQ(toHex(back.out), l[0]);
        }
    }
}

} // namespace

TEST(Iso2022Jp, AgreesWithPythonAndIconv) {
    SKIP_WITHOUT_ORACLES();
    checkIso2022("iso2022_jp", 50220, true);
}

// Six JIS positions read as code page 932 reads them (the full-width forms), not as the JIS
// mapping of Python and iconv.
TEST(Iso2022Jp, ReadsTheSixDisputedPositionsAsWindowsDoes) {
    const auto read = convert(50220, 1200, fromHex("1b244221412142215d21712172224c1b2842"));
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(toHex(read.out), "5eff25220dffe0ffe1ffe2ff");
    const auto back = convert(1200, 50220, read.out);
    EXPECT_EQ(toHex(back.out), "1b244221412142215d21712172224c1b2842");
    // The JIS-mapping cent sign goes through Windows' best fit to the full-width cent's code.
    EXPECT_EQ(toHex(convert(65001, 50220, testsupport::bytesOf("\xC2\xA2")).out), "1b244221711b2842");
}

// Python designates KS X 1001 at the first Hangul rather than at the start: only iconv's form is
// compared byte for byte.
TEST(Iso2022Kr, AgreesWithIconvAndReadsPython) {
    SKIP_WITHOUT_ORACLES();
    checkIso2022("iso2022_kr", 50225, false);
}

// Every double-byte character of 932 and 949 reads as Python's codec reads it, and every character
// is written as iconv writes it (for 932 the IBM extension codes over their NEC-selected copies).
TEST(DoubleByteTables, AgreeWithPythonAndIconv) {
    SKIP_WITHOUT_ORACLES();
    for (auto page : {std::make_pair(932, "cp932 CP932"), std::make_pair(949, "cp949 CP949")}) {
        SCOPED_TRACE(page.first);
        const auto lines = oracleLines(std::string("dbcs ") + page.second);
        ASSERT_EQ(lines.size(), 3u);
        const Bytes seqs = fromHex(lines[0][0]);
        const Bytes utf16 = fromHex(lines[1][0]);
        const Bytes iconvWritten = fromHex(lines[2][0]);
        const auto read = convert(page.first, 1200, seqs);
        EXPECT_TRUE(read.ok);
        EXPECT_FALSE(read.hadErrors);
        EXPECT_EQ(firstDifference(read.out, utf16, 2, seqs, 2), "");
        const auto written = convert(1200, page.first, utf16);
        EXPECT_TRUE(written.ok);
        EXPECT_EQ(firstDifference(written.out, iconvWritten, 2, utf16, 2), "");
    }
}
