// The double-byte code-page tables over every single byte, every two-byte sequence and every BMP
// character: against the codecs they were generated from, against the other codecs on this machine
// that know the pages (each departure named with its reason), and real texts through the converter.
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "common/testsupport.h"
#include "convertsupport.h"
#include "sdk/codecs/codepagetables.h"

using converttest::Bytes;
using converttest::convert;
using sarvik::HashConvert;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

constexpr int kNone = -1;

// What a codec reads and writes, as codepages.py dbcs prints it. A code is a byte, or a pair as
// lead << 8 | trail.
struct Codec {
    std::map<int, int> reads;  // code -> UTF-16 unit
    std::set<int> readsAsMore; // codes read as several characters (or one beyond the BMP)
    std::map<int, int> writes; // unit -> code
    std::string missing;

    int read(int code) const {
        const auto it = reads.find(code);
        return it == reads.end() ? kNone : it->second;
    }
    int written(int unit) const {
        const auto it = writes.find(unit);
        return it == writes.end() ? kNone : it->second;
    }
};

Codec readCodec(int page, const std::string &codec = "") {
    Codec c;
    if (!testsupport::haveProgram("python3")) {
        c.missing = "python3 is not installed";
        return c;
    }
    int rc = -1;
    std::istringstream in(testsupport::runCommand("python3 '" SARVIK_SOURCE_DIR "/scripts/gen/codepages.py' dbcs " +
                                                      std::to_string(page) + " " + codec + " 2>&1",
                                                  &rc));
    std::string kind, a, b;
    while (in >> kind) {
        if (kind == "missing") {
            std::getline(in, c.missing);
            return c;
        }
        in >> a;
        if (kind == "m") {
            c.readsAsMore.insert(std::stoi(a, nullptr, 16));
            continue;
        }
        in >> b;
        if (kind == "d") c.reads[std::stoi(a, nullptr, 16)] = std::stoi(b, nullptr, 16);
        if (kind == "e") c.writes[std::stoi(a, nullptr, 16)] = std::stoi(b, nullptr, 16);
    }
    EXPECT_EQ(rc, 0);
    return c;
}

struct DbcsTables {
    const HashConvert *from = nullptr;
    const HashConvert *to = nullptr;

    // The unit a code reads as, as the converter asks the table.
    int read(int code) const {
        if (code < 0x100) {
            if (to->hasAsciiIdentity() && code < 0x80) return code;
            const int unit = to->byteToUnicode(static_cast<uint8_t>(code));
            return unit ? unit : kNone;
        }
        uint8_t out[2] = {};
        const uint16_t key = static_cast<uint16_t>((code >> 8) | (code & 0xFF) << 8); // first byte first
        return to->lookup(key, out) == 2 ? out[0] | out[1] << 8 : kNone;
    }
    // The code a unit is written as.
    int written(int unit) const {
        if (from->hasAsciiIdentity() && unit < 0x80) return unit;
        uint8_t out[2] = {};
        switch (from->lookup(static_cast<uint16_t>(unit), out)) {
        case 1:
            return out[0];
        case 2:
            return out[0] << 8 | out[1];
        default:
            return kNone;
        }
    }
};

DbcsTables dbcsTablesOf(int page) {
    sarvik::LogNull log;
    EXPECT_TRUE(sarvik::ensureFromUnicodeTable(page, log));
    EXPECT_TRUE(sarvik::ensureToUnicodeTable(page, log));
    DbcsTables t{sarvik::fromUnicodeTable(page), sarvik::toUnicodeHashTable(page)};
    EXPECT_TRUE(t.from && t.to) << page;
    return t;
}

// Every single byte, then every pair of a first byte from 0x80 up.
template <class F> void forEveryCode(F f) {
    for (int code = 1; code < 0x100; ++code)
        f(code);
    for (int code = 0x8000; code <= 0xFFFF; ++code)
        f(code);
}

template <class F> void forEveryBmpUnit(F f) {
    for (int unit = 1; unit <= 0xFFFF; ++unit)
        if (unit < 0xD800 || unit > 0xDFFF) f(unit);
}

std::string hex4(int v) {
    std::ostringstream s;
    s << std::hex << v;
    return v == kNone ? "none" : s.str();
}

// The page and the page whose generated source it reads (51936 is served by 936's blob).
struct PageCase {
    int page;
    int sourcePage;
};

class DoubleByteTable : public ::testing::TestWithParam<PageCase> {};

TEST_P(DoubleByteTable, ReadsEveryCodeAsItsSource) {
    const Codec source = readCodec(GetParam().sourcePage);
    if (!source.missing.empty()) SKIP_OR_FAIL() << source.missing;
    ASSERT_GT(source.reads.size(), 7000u);
    const DbcsTables ours = dbcsTablesOf(GetParam().page);
    int differences = 0;
    forEveryCode([&](int code) {
        if (ours.read(code) != source.read(code) && ++differences <= 10)
            ADD_FAILURE() << "code " << hex4(code) << ": ours " << hex4(ours.read(code)) << ", source "
                          << hex4(source.read(code));
    });
    EXPECT_EQ(differences, 0);
}

TEST_P(DoubleByteTable, WritesEveryCharacterAsItsSource) {
    const Codec source = readCodec(GetParam().sourcePage);
    if (!source.missing.empty()) SKIP_OR_FAIL() << source.missing;
    const DbcsTables ours = dbcsTablesOf(GetParam().page);
    int differences = 0;
    forEveryBmpUnit([&](int unit) {
        if (ours.written(unit) != source.written(unit) && ++differences <= 10)
            ADD_FAILURE() << "unit " << hex4(unit) << ": ours " << hex4(ours.written(unit)) << ", source "
                          << hex4(source.written(unit));
    });
    EXPECT_EQ(differences, 0);
}

INSTANTIATE_TEST_SUITE_P(Pages, DoubleByteTable,
                         ::testing::Values(PageCase{932, 932}, PageCase{936, 936}, PageCase{949, 949},
                                           PageCase{950, 950}, PageCase{1361, 1361}, PageCase{51932, 51932},
                                           PageCase{51936, 936}, PageCase{51949, 51949}),
                         [](const auto &info) { return std::to_string(info.param.page); });

// 10001 is the 932 table with a delta toward Mac Japanese, read back through the inverted table.
// Where the two disagree, Mac Japanese decides, except for what a table of one unit per code cannot
// say; the codes Mac Japanese leaves unassigned keep their 932 reading unless the delta moved its
// character.
TEST(MacJapaneseTable, ReadsEveryCodeAsMacJapaneseOr932) {
    const Codec mac = readCodec(10001);
    if (!mac.missing.empty()) SKIP_OR_FAIL() << mac.missing;
    ASSERT_GT(mac.reads.size(), 7000u);
    const DbcsTables ours = dbcsTablesOf(10001), base = dbcsTablesOf(932);
    int macReadings = 0, keptFrom932 = 0;
    forEveryCode([&](int code) {
        SCOPED_TRACE("code " + hex4(code));
        const int r = ours.read(code), m = mac.read(code);
        if (code < 0x80) {
            EXPECT_EQ(r, code); // ASCII stays itself, where Mac Japanese reads 0x5C as the yen sign
        } else if (m >= 0x80) {
            EXPECT_EQ(r, m);
            ++macReadings;
        } else if (m != kNone || mac.readsAsMore.count(code)) {
            EXPECT_EQ(r, kNone); // an ASCII character or several characters: nothing a table unit can say
        } else if (r != kNone) {
            EXPECT_EQ(r, base.read(code)); // unassigned in Mac Japanese: 932's reading
            ++keptFrom932;
        } else if (base.read(code) != kNone) {
            // 932's character here was moved by the delta, or this was only its second code.
            EXPECT_NE(ours.written(base.read(code)), code);
        }
    });
    EXPECT_GT(macReadings, 7000);
    EXPECT_GT(keptFrom932, 2000); // the NEC and IBM extension rows and the user-defined area
}

TEST(MacJapaneseTable, WritesEveryCharacterAsMacJapaneseOr932) {
    const Codec mac = readCodec(10001);
    if (!mac.missing.empty()) SKIP_OR_FAIL() << mac.missing;
    const DbcsTables ours = dbcsTablesOf(10001), base = dbcsTablesOf(932);
    forEveryBmpUnit([&](int unit) {
        const int w = ours.written(unit), m = mac.written(unit);
        if (unit < 0x80) {
            ASSERT_EQ(w, unit) << hex4(unit); // Mac Japanese writes the backslash as 0x80
        } else if (m != kNone) {
            ASSERT_EQ(w, m) << hex4(unit);
        } else if (w != kNone) {
            // A character Mac Japanese lacks: one of 932's codes for it, on a code Mac Japanese
            // leaves unassigned, or an ASCII best fit.
            ASSERT_TRUE(base.read(w) == unit || base.written(unit) == w) << hex4(unit);
            ASSERT_TRUE(w < 0x80 || (mac.read(w) == kNone && !mac.readsAsMore.count(w))) << hex4(unit);
        }
    });
}

// A difference between our table and another codec that knows the page, and why.
struct Range {
    int first, last;
    bool has(int v) const { return first <= v && v <= last; }
};
constexpr Range kNoValue{kNone, kNone};
constexpr Range kAnyValue{kNone, 0xFFFF};

struct Departure {
    int page;
    const char *codec;
    bool reading; // a code read (key: code) or a character written (key: unit)
    Range key, ours, theirs;
    const char *why;
};

const Departure kDepartures[] = {
    {932,
     "py:cp932",
     false,
     kAnyValue,
     {0xFA40, 0xFC4B},
     {0xED40, 0xEEFC},
     "Windows writes the IBM extension characters with the IBM codes, Python with their NEC-selected copies"},
    {932, "iconv:CP932", true, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {932, "iconv:CP932", false, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {936, "py:gbk", true, {0x80, 0x80}, {0x20AC, 0x20AC}, kNoValue, "Windows' 936 has the euro sign at 0x80"},
    {936, "py:gbk", false, {0x20AC, 0x20AC}, {0x80, 0x80}, kNoValue, "Windows' 936 has the euro sign at 0x80"},
    {949, "py:cp949", true, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {949, "py:cp949", false, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {949, "iconv:CP949", true, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {949, "iconv:CP949", false, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {950, "py:cp950", true, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {950, "py:cp950", false, {0x80, 0x80}, {0x80, 0x80}, kNoValue, "Windows reads 0x80 as U+0080"},
    {950,
     "py:cp950",
     false,
     {0x2550, 0x256A},
     {0xF9E9, 0xF9F9},
     {0xA2A4, 0xA2A7},
     "Windows writes four box drawings with their codes in row F9, Python with those in row A2"},
    {950,
     "iconv:CP950",
     false,
     {0x2550, 0x256A},
     {0xF9E9, 0xF9F9},
     {0xA2A4, 0xA2A7},
     "Windows writes four box drawings with their codes in row F9, iconv with those in row A2"},
    {1361,
     "iconv:JOHAB",
     true,
     {0x5C, 0x5C},
     {0x5C, 0x5C},
     {0x20A9, 0x20A9},
     "Windows keeps ASCII; iconv reads 0x5C as the won sign"},
    {1361,
     "iconv:JOHAB",
     false,
     {0x5C, 0x5C},
     {0x5C, 0x5C},
     kNoValue,
     "Windows keeps ASCII; iconv reads 0x5C as the won sign"},
    {1361,
     "iconv:JOHAB",
     false,
     {0x20A9, 0x20A9},
     kNoValue,
     {0x5C, 0x5C},
     "Windows keeps ASCII; iconv reads 0x5C as the won sign"},
    {1361,
     "iconv:JOHAB",
     true,
     {0x8441, 0x845D},
     {0x3000, 0x314E},
     kNoValue,
     "Python reads the codes of a lone jamo (or of fillers only) in row 84 as that jamo; iconv does not"},
    {1361,
     "iconv:JOHAB",
     true,
     {0xD9E8, 0xD9E8},
     kNoValue,
     {0x327E, 0x327E},
     "iconv has the later addition U+327E (Korean postal mark)"},
    {1361,
     "iconv:JOHAB",
     false,
     {0x327E, 0x327E},
     kNoValue,
     {0xD9E8, 0xD9E8},
     "iconv has the later addition U+327E (Korean postal mark)"},
    {51932,
     "iconv:EUC-JP",
     true,
     {0x80, 0x9F},
     kNoValue,
     {0x80, 0x9F},
     "iconv reads the single bytes 80-9F as C1 controls; EUC-JP here has no single bytes above 0x7F"},
    {51932,
     "iconv:EUC-JP",
     false,
     {0x80, 0x9F},
     kNoValue,
     {0x80, 0x9F},
     "iconv reads the single bytes 80-9F as C1 controls; EUC-JP here has no single bytes above 0x7F"},
    {51949,
     "py:euc_kr",
     true,
     {0xA4D4, 0xA4D4},
     {0x3164, 0x3164},
     kNoValue,
     "Python reads the Hangul filler only as the start of an eight-byte syllable"},
    {51949,
     "iconv:EUC-KR",
     true,
     {0x80, 0x9F},
     kNoValue,
     {0x80, 0x9F},
     "iconv reads the single bytes 80-9F as C1 controls; EUC-KR here has no single bytes above 0x7F"},
    {51949,
     "iconv:EUC-KR",
     false,
     {0x80, 0x9F},
     kNoValue,
     {0x80, 0x9F},
     "iconv reads the single bytes 80-9F as C1 controls; EUC-KR here has no single bytes above 0x7F"},
    {51949,
     "iconv:EUC-KR",
     true,
     {0xA2E8, 0xA2E8},
     kNoValue,
     {0x327E, 0x327E},
     "iconv has the later addition U+327E (Korean postal mark), which Windows lacks"},
    {51949,
     "iconv:EUC-KR",
     false,
     {0x327E, 0x327E},
     kNoValue,
     {0xA2E8, 0xA2E8},
     "iconv has the later addition U+327E (Korean postal mark), which Windows lacks"},
};

bool isPrivateUse(int unit) {
    return unit >= 0xE000 && unit <= 0xF8FF;
}

struct CrossCheck {
    int page;
    const char *codec;
};

class DoubleByteCrossCheck : public ::testing::TestWithParam<CrossCheck> {};

// Differences every page may have: Windows reads its user-defined codes as private-use characters
// (where the other codec leaves them out, or - Python's cp950 in C6A1-C8FE - follows the ETEN
// extension), and the two sides' best fits for characters a page lacks differ.
TEST_P(DoubleByteCrossCheck, AgreesSaveTheNamedDepartures) {
    const CrossCheck c = GetParam();
    const Codec other = readCodec(c.page, c.codec);
    if (!other.missing.empty()) SKIP_OR_FAIL() << other.missing;
    ASSERT_GT(other.reads.size(), 7000u);
    const DbcsTables ours = dbcsTablesOf(c.page);
    std::set<const Departure *> used;
    auto departs = [&](bool reading, int key, int mine, int theirs) {
        for (const Departure &d : kDepartures) {
            if (d.page == c.page && std::string(d.codec) == c.codec && d.reading == reading && d.key.has(key) &&
                d.ours.has(mine) && d.theirs.has(theirs)) {
                used.insert(&d);
                return true;
            }
        }
        return false;
    };
    int differences = 0;
    forEveryCode([&](int code) {
        const int mine = ours.read(code), theirs = other.read(code);
        if (mine == theirs || isPrivateUse(mine) || departs(true, code, mine, theirs)) return;
        if (++differences <= 10)
            ADD_FAILURE() << "code " << hex4(code) << ": ours " << hex4(mine) << ", " << c.codec << " " << hex4(theirs);
    });
    forEveryBmpUnit([&](int unit) {
        const int mine = ours.written(unit), theirs = other.written(unit);
        // Neither side writes a code that reads back as the character: best-fit choices.
        const bool bestFit = ours.read(mine) != unit && (theirs == kNone || other.read(theirs) != unit);
        const bool privateUse =
            (theirs == kNone && isPrivateUse(unit)) || (mine == kNone && isPrivateUse(ours.read(theirs)));
        if (mine == theirs || bestFit || privateUse || departs(false, unit, mine, theirs)) return;
        if (++differences <= 10)
            ADD_FAILURE() << "unit " << hex4(unit) << ": ours " << hex4(mine) << ", " << c.codec << " " << hex4(theirs);
    });
    EXPECT_EQ(differences, 0);
    for (const Departure &d : kDepartures) {
        if (d.page == c.page && std::string(d.codec) == c.codec) {
            EXPECT_TRUE(used.count(&d)) << "unused: " << d.why;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DoubleByteCrossCheck,
                         ::testing::Values(CrossCheck{932, "py:cp932"}, CrossCheck{932, "iconv:CP932"},
                                           CrossCheck{936, "py:gbk"}, CrossCheck{936, "iconv:CP936"},
                                           CrossCheck{949, "py:cp949"}, CrossCheck{949, "iconv:CP949"},
                                           CrossCheck{950, "py:cp950"}, CrossCheck{950, "iconv:CP950"},
                                           CrossCheck{1361, "iconv:JOHAB"}, CrossCheck{51932, "iconv:EUC-JP"},
                                           CrossCheck{51949, "py:euc_kr"}, CrossCheck{51949, "iconv:EUC-KR"}),
                         [](const auto &info) {
                             std::string name = std::to_string(info.param.page) + "_" + info.param.codec;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

struct TextCase {
    int page;
    int sourcePage; // whose codec writes the expected bytes
    const char *utf8;
};

class DoubleByteText : public ::testing::TestWithParam<TextCase> {};

// A real text, written by the page's own codec, round trip through UTF-8 byte for byte.
TEST_P(DoubleByteText, RoundTripsByteForByte) {
    const TextCase t = GetParam();
    if (!testsupport::haveProgram("python3")) SKIP_OR_FAIL() << "python3 is not installed";
    const Bytes utf8 = testsupport::bytesOf(t.utf8);
    int rc = -1;
    std::string expected = testsupport::runCommand("python3 '" SARVIK_SOURCE_DIR "/scripts/gen/codepages.py' encode " +
                                                       std::to_string(t.sourcePage) + " " + toHex(utf8),
                                                   &rc);
    ASSERT_EQ(rc, 0) << expected;
    expected.erase(expected.find_last_not_of("\r\n") + 1);

    const converttest::Result written = convert(65001, t.page, utf8);
    EXPECT_TRUE(written.ok && !written.hadErrors);
    EXPECT_EQ(toHex(written.out), expected);
    const converttest::Result read = convert(t.page, 65001, fromHex(expected));
    EXPECT_TRUE(read.ok && !read.hadErrors);
    EXPECT_EQ(toHex(read.out), toHex(utf8));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, DoubleByteText,
    ::testing::Values(TextCase{932, 932, "拝啓 ご予約ありがとうございます。チケット①番、ｶﾀｶﾅ、～、髙橋様。"},
                      TextCase{936, 936, "尊敬的客户：感谢您的预订，电子票已附上。票价：€25，座位在二楼。"},
                      TextCase{51936, 936, "尊敬的客户：感谢您的预订，电子票已附上。"},
                      TextCase{949, 949, "고객님께: 예약해 주셔서 감사합니다. 전자 티켓을 첨부합니다. 똠방각하"},
                      TextCase{950, 950, "親愛的顧客：感謝您的預訂，電子票已附上。票價：新臺幣伍佰元。"},
                      TextCase{1361, 1361, "고객님께: 예약해 주셔서 감사합니다. 똠방각하 ㈜"},
                      TextCase{51932, 51932, "拝啓 ご予約ありがとうございます。ｶﾀｶﾅの席です。"},
                      TextCase{51949, 51949, "고객님께: 예약해 주셔서 감사합니다. 전자 티켓을 첨부합니다."},
                      TextCase{10001, 10001, "拝啓 ご予約ありがとうございます。チケット①番、Ⅲ列の席です。"}),
    [](const auto &info) { return std::to_string(info.param.page); });

// HZ text is read and written with the 936 tables; its escapes are not interpreted.
TEST(DoubleByteText, HzGoesThroughThe936Tables) {
    const Bytes gbk = fromHex("7e7bd6d0cec47e7d"); // ~{ 中文 ~}
    const converttest::Result read = convert(52936, 65001, gbk);
    EXPECT_TRUE(read.ok);
    EXPECT_EQ(toHex(read.out), toHex(testsupport::bytesOf("~{中文~}")));
    EXPECT_EQ(toHex(convert(65001, 52936, read.out).out), toHex(gbk));
}

// IBM 924 is IBM 1047 with the eight characters of ISO 8859-15 in place of those they replace.
TEST(Ebcdic924, CarriesTheLatin9Characters) {
    const Bytes utf8 = testsupport::bytesOf("€ Šš Žž Œœ Ÿ, é");
    const char *ebcdic = "9f406abb40be9d40b7b840b96b4051";
    EXPECT_EQ(toHex(convert(65001, 20924, utf8).out), ebcdic);
    const converttest::Result read = convert(20924, 65001, fromHex(ebcdic));
    EXPECT_TRUE(read.ok && !read.hadErrors);
    EXPECT_EQ(toHex(read.out), toHex(utf8));
    EXPECT_FALSE(convert(65001, 20924, testsupport::bytesOf("¤")).ok); // the sign the euro replaced
}

// Threads that reach 10001 first through its to-Unicode table all build from the one published
// from-Unicode table and all see one complete table.
TEST(MacJapaneseTable, FirstUseFromManyThreads) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<const HashConvert *> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {}
            sarvik::LogNull log;
            if (!sarvik::ensureToUnicodeTable(10001, log)) return;
            const HashConvert *to = sarvik::toUnicodeHashTable(10001);
            uint8_t out[2] = {};
            // 0x82A0 (first byte first) is HIRAGANA A in both 932 and Mac Japanese.
            if (to && to->lookup(0xA082, out) == 2 && out[0] == 0x42 && out[1] == 0x30) seen[i] = to;
        });
    }
    for (auto &t : threads)
        t.join();
    for (const HashConvert *t : seen)
        EXPECT_EQ(t, sarvik::toUnicodeHashTable(10001));
    EXPECT_NE(sarvik::fromUnicodeTable(10001), nullptr);
}

} // namespace
