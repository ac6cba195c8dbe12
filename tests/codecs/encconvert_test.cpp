// The converter's byte vectors: routing, byte-order marks, the special code pages, the error
// actions in direct and pivot conversions, and the double-byte reader over a small hand-made table.
#include <atomic>
#include <thread>

#include "common/testsupport.h"
#include "convertsupport.h"
#include "sdk/codecs/hashconvert.h"

using converttest::Bytes;
using converttest::convert;
using converttest::Options;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

// ok and hadErrors are independent. An unmapped source byte leaves ok true and sets hadErrors,
// while an odd byte at the end of UTF-16 going to UTF-8 clears ok and leaves hadErrors false.
struct Case {
    const char *name;
    int from, to;
    const char *in;     // hex
    const char *expect; // hex
    bool ok;
    bool hadErrors;
    Options opt = {};
};

// The expected hex goes through fromHex and toHex so that its spelling, such as a space between
// groups, cannot cause a mismatch. The checks are EXPECTs, so one bad case does not hide the ones
// after it.
void runCases(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const converttest::Result r = convert(c.from, c.to, fromHex(c.in), c.opt);
        EXPECT_EQ(toHex(r.out), toHex(fromHex(c.expect)));
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.hadErrors, c.hadErrors);
    }
}

} // namespace

TEST(EncConvert, RoutingMarksAndSpecialPages) {
    Options apart;
    // With combining off, the pair D83D DE00 is written as two three-byte forms, ED A0 BD and ED
    // B8 80, instead of the single F0 9F 98 80.
    apart.combineSurrogates = false;
    // Some rows pin differences that are easy to lose. The odd UTF-16 input 41 00 42 fails towards
    // UTF-8 but succeeds towards 1252, with the same output. PDF data keeps its E9 although the
    // target is UTF-8. A zero byte in GSM is the character @, so it must not be taken for a
    // terminator. U+1EA0 has no byte of its own in 1258 and becomes 41 F2, the letter A and a
    // combining dot below.
    runCases({
        {"PDF data passes any pair", 1252, 65001, "255044462d312e34e9", "255044462d312e34e9", true, false},
        {"six bytes of PDF header are text", 1252, 1200, "255044462d31",
         "2500500044004600"
         "2d003100",
         true, false},
        {"same page copies", 1252, 1252, "e980", "e980", true, false},
        {"target 0 means the source", 1252, 0, "e980", "e980", true, false},
        {"source 0 copies", 0, 1252, "e980", "e980", true, false},
        {"encoding id is no code page", 1, 1252, "41", "", false, false},
        {"encoding id as target", 1252, 3, "41", "", false, false},
        {"UTF-16 mark overrides the page's order", 1201, 65001, "fffe4100", "41", true, false},
        {"a lone mark gives nothing", 1201, 65001, "feff", "", true, false},
        {"1201 to 1200 swaps", 1201, 1200, "004120ac", "4100ac20", true, false},
        {"1200 to 1201 swaps", 1200, 1201, "fffe4100ac20", "004120ac", true, false},
        {"UTF-8 mark removed", 65001, 1200, "efbbbf41", "4100", true, false},
        {"surrogate pair combined", 1200, 65001, "3dd800de", "f09f9880", true, false},
        {"surrogate pair kept apart", 1200, 65001, "3dd800de", "eda0bdedb880", true, false, apart},
        {"lone lead surrogate", 1200, 65001, "3dd84100", "eda0bd41", false, true},
        {"lone trail surrogate", 1200, 65001, "00de4100", "edb88041", false, true},
        {"U+0000 dropped", 1200, 65001, "410000004200", "4142", true, false},
        {"odd UTF-16 to UTF-8", 1200, 65001, "410042", "41", false, false},
        {"odd UTF-16 to a table page", 1200, 1252, "410042", "41", true, false},
        {"us-ascii to UTF-8 keeps ASCII only", 20127, 65001, "4100c342", "4142", true, true},
        {"us-ascii to an ANSI page copies", 20127, 1252, "4100c342", "4100c342", true, false},
        {"us-ascii elsewhere uses its table", 20127, 437, "41c342", "4142", true, true},
        {"no-break space to us-ascii", 1200, 20127, "a000", "20", true, false},
        {"Mac Arabic digits in logical order", 10004, 65001, "b1b2b3", "333231", true, false},
        {"Mac Arabic run reversed between Latin", 10004, 1200, "41a0a142", "4100210020004200", true, false},
        {"UTF-8 to UTF-32LE", 65001, 12000, "41f09f9880", "4100000000f60100", true, false},
        {"UTF-8 to UTF-32BE", 65001, 12001, "41f09f9880", "000000410001f600", true, false},
        {"1252 to UTF-32BE", 1252, 12001, "e9", "000000e9", true, false},
        {"UTF-32LE mark removed", 12000, 65001, "fffe000041000000", "41", true, false},
        {"UTF-32 mark overrides the page's order", 12001, 65001, "fffe000041000000", "41", true, false},
        {"UTF-32BE to UTF-8", 12001, 65001, "000000410001f600", "41f09f9880", true, false},
        {"UTF-32LE to 1252", 12000, 1252, "e9000000", "e9", true, false},
        {"UTF-32 shorter than a unit", 12000, 65001, "4100", "", true, false},
        {"GSM to UTF-8", 55000, 65001, "411b6500", "41e282ac40", true, false},
        {"UTF-8 to GSM", 65001, 55000, "41e282ac40", "411b6500", true, false},
        {"1252 to GSM", 1252, 55000, "e9", "05", true, false},
        {"GSM to 1252", 55000, 1252, "05", "e9", true, false},
        {"GSM variant without a path", 55001, 65001, "41", "", false, false},
        {"20000 has no table", 20000, 65001, "41", "", false, false},
        {"to 57002 has no table", 65001, 57002, "41", "", false, false},
        {"euro to 28591 (the 1252 table)", 1200, 28591, "ac20", "80", true, false},
        {"euro to 28592", 1200, 28592, "ac20", "80", true, false},
        {"euro to 28597", 1200, 28597, "ac20", "a4", true, false},
        {"Arabic-Indic digits to 1256", 1200, 1256, "61066206", "3132", true, false},
        {"extended Arabic-Indic digits to 28596", 1200, 28596, "f106", "31", true, false},
        {"Vietnamese letter split in 1258", 1200, 1258, "a01e", "41f2", true, false},
        {"1258 table entry wins", 1200, 1258, "c000", "c0", true, false},
        {"unmapped byte dropped", 1252, 1200, "4181", "4100", true, true},
        {"unconvertible unit dropped", 1200, 1252, "41000001", "41", false, true},
        {"UTF-7 to UTF-8", 65000, 65001, "2b414f6b2d", "c3a9", true, false},
        {"UTF-8 to UTF-7", 65001, 65000, "41c3a9", "412b414f6b2d", true, false},
        {"ISO-2022-JP to UTF-8 through 932", 50220, 65001, "1b244224221b284241", "e3818241", true, false},
        {"UTF-8 to ISO-2022-KR through 949", 65001, 50225, "41", "1b24294341", true, false},
        {"a 949 syllable outside KS X 1001", 65001, 50225, "eab082", "1b242943", false, true},
    });
}

// A bad lead byte is bad on its own: the ASCII after it survives, and a sequence cut by the end
// of the data counts as bad input too.
TEST(EncConvert, InvalidUtf8IsCheckedByteByByte) {
    // Bad input sets hadErrors but leaves ok true. In E2 82 41 the lead is dropped first, then 82
    // is a stray continuation and is dropped as well, and 41 survives. C0 AF must not decode to a
    // slash. ED A0 BD decodes to the unit D83D, written as 3D D8.
    runCases({
        {"lead without trail", 65001, 1200, "c341", "4100", true, true},
        {"three-byte lead with one trail", 65001, 1200, "e28241", "4100", true, true},
        {"stray continuation", 65001, 1200, "8041", "4100", true, true},
        {"lead above F4", 65001, 1200, "f541", "4100", true, true},
        {"overlong form", 65001, 1200, "c0af41", "4100", true, true},
        {"cut at the end", 65001, 1200, "41e282", "4100", true, true},
        {"surrogate forms decode (CESU-8)", 65001, 1200, "eda0bdedb880", "3dd800de", true, false},
        {"four-byte sequence", 65001, 1200, "f09f9880", "3dd800de", true, false},
        {"bad bytes through the pivot", 65001, 1252, "41ff42", "4142", true, true},
    });
}

TEST(EncConvert, ErrorActions) {
    // The first value is the error action, the second the substitution text, and the third, used
    // further down, the code page for action 6.
    const Options sub{1, "?"}, hex{2}, pass{7}, latin1{8};
    // The half of the pivot that fails decides the verdict: unreadable source data keeps ok true,
    // a character the target lacks makes it false. The actions work on the source bytes, not on
    // the pivot's units: byte 80 of 1252 is the euro sign, which 437 lacks, and action 2 writes
    // &#x80; rather than &#x20AC;. When UTF-16 is itself the source, its bytes appear in stored
    // order, so U+0100 gives &#x0001;. Action 8 turns byte 81 into U+0081, hence C2 81, and drops
    // whatever is not a single source byte.
    runCases({
        // A byte the source page cannot read, in the first half of a pivot.
        {"byte, substitute", 1252, 65001, "418142", "413f42", true, true, sub},
        {"byte, hex form", 1252, 65001, "418142", "4126237838313b42", true, true, hex},
        {"byte, pass through", 1252, 65001, "418142", "418142", true, true, pass},
        {"byte, read as Latin-1", 1252, 65001, "418142", "41c28142", true, true, latin1},
        {"byte, Latin-1 unit direct", 1252, 1200, "81", "8100", true, true, latin1},
        {"long substitution crosses the pivot", 1252, 65001, "81", "5b6261642062797465215d", true, true,
         Options{1, "[bad byte!]"}},
        // Invalid UTF-8 in the first half of a pivot.
        {"UTF-8, substitute", 65001, 1252, "41ff42", "413f42", true, true, sub},
        {"UTF-8, hex form", 65001, 1252, "41ff42", "4126237846463b42", true, true, hex},
        {"UTF-8, pass through", 65001, 1252, "41ff42", "41ff42", true, true, pass},
        {"UTF-8, nothing for Latin-1", 65001, 1252, "41ff42", "4142", true, true, latin1},
        // A character the target cannot hold, in the second half of a pivot.
        {"unit, substitute", 1252, 437, "418042", "413f42", false, true, sub},
        {"unit, hex of the source bytes", 1252, 437, "418042", "4126237838303b42", false, true, hex},
        {"unit, source bytes through", 1252, 437, "418042", "418042", false, true, pass},
        {"unit, fallback page", 1252, 437, "418042", "41e282ac42", false, true, Options{6, "", 65001}},
        {"unit, nothing for Latin-1", 1252, 437, "418042", "4142", false, true, latin1},
        // A unit that a direct conversion from UTF-16 cannot convert.
        {"direct unit, substitute", 1200, 1252, "410000014200", "413f42", false, true, sub},
        {"direct unit, hex of its bytes", 1200, 1252, "410000014200", "4126237830303031 3b42", false, true, hex},
        {"direct unit, its bytes", 1200, 1252, "410000014200", "41000142", false, true, pass},
        {"direct unit, fallback page", 1200, 1252, "410000014200", "41c042", false, true, Options{6, "", 28594}},
    });
}

// A real U+EFFD carries the bytes of a pass-through marker; when no error action wrote a marker the
// second half of the pivot must not read one.
TEST(EncConvert, PrivateUseUnitIsNoMarker) {
    // EE BF BD decodes to U+EFFD. With the default action it is dropped, and the 01 and 41 after
    // it must survive as ordinary characters instead of being consumed as part of a marker.
    const converttest::Result r = convert(65001, 1252, fromHex("eebfbd0141"));
    EXPECT_EQ(toHex(r.out), "0141");
    EXPECT_FALSE(r.ok); // U+EFFD has no byte in 1252
}

namespace {

// Shift_JIS-like: ASCII identity, one pair 82 A0 -> U+3042, one single byte A1 -> U+FF61.
struct DoubleByteTables {
    // Both tables are owned by this struct and deleted in its destructor. to reads page bytes into
    // Unicode, and from goes the other way.
    sarvik::HashConvert *to = sarvik::HashConvert::create(932);
    sarvik::HashConvert *from = sarvik::HashConvert::create(932);
    DoubleByteTables() {
        to->init(101);
        to->setAsciiIdentity(true);
        // The stored value is the UTF-16 text in little-endian order, so U+3042 is 42 30.
        const uint8_t hiragana[2] = {0x42, 0x30};
        // The key has the lead byte in its low half and the trail byte in its high half: the pair
        // 82 A0 becomes 0xA082.
        to->insert(0x82 | 0xA0 << 8, hiragana, 2);
        to->setByteToUnicode(0xA1, 0xFF61);
        from->init(101);
        from->setAsciiIdentity(true);
        // The inversion must follow the insert above, since it can only carry over entries that
        // already exist. It gives U+3042 the two-byte value 82 A0.
        to->invertInto(*from);
        const uint8_t kana[1] = {0xA1};
        // The length of 1 makes U+FF61 come out as the single byte A1, not as a pair.
        from->insert(0xFF61, kana, 1);
    }
    ~DoubleByteTables() {
        delete to;
        delete from;
    }
};

struct StepResult {
    std::string hex;
    bool ok;
    bool hadErrors;
};

// Calls the double-byte reader directly, because EncConvert would choose its own tables instead of
// the hand-made one.
StepResult readDoubleByte(const DoubleByteTables &t, const char *hexIn, int action) {
    sarvik::EncodingConvert conv;
    sarvik::LogNull log;
    sarvik::DataBuffer out;
    // A conversion from 932 leaves 932 as the source code page of the object, which decides how
    // many bytes an unreadable character takes.
    conv.EncConvert(932, 1200, reinterpret_cast<const uint8_t *>("A"), 1, out, log);
    // The setup conversion has already written its own output. Without this clear, that output
    // would stand in front of the result under test.
    out.clear();
    conv.setErrorAction(action);
    const Bytes in = fromHex(hexIn);
    const bool ok = conv.convertToUnicodeHCVar(t.to, in.data(), static_cast<uint32_t>(in.size()), out, log);
    return {toHex(out.getData(), out.getSize()), ok, conv.hadErrors()};
}

} // namespace

TEST(DoubleByteReader, PairsBytesAndUnreadableInput) {
    DoubleByteTables t;
    // Bytes passed through by action 7 go into the UTF-16 output raw, without widening. In 82 41
    // 42 the pair 82 41 is not in the table, so both bytes are copied and 42 becomes 42 00. Action
    // 0 drops 82 alone, and 41 is then read as a letter. Byte 00 becomes the unit 0000 here and is
    // not dropped.
    const struct {
        const char *in;
        int action;
        const char *expect;
        bool hadErrors;
    } cases[] = {
        {"82a0", 0, "4230", false},
        {"4182a0a1", 0,
         "41004230"
         "61ff",
         false},
        {"4100", 0, "41000000", false},
        {"82", 0, "", true},             // a lead byte cut by the end
        {"824142", 0, "41004200", true}, // action 0 drops one byte only
        {"824142", 7,
         "824142"
         "00",
         true},                       // other actions take the two bytes of a 932 character
        {"41 82", 7, "410082", true}, // a last byte goes alone
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.in) + " action " + std::to_string(c.action));
        const StepResult r = readDoubleByte(t, c.in, c.action);
        EXPECT_EQ(r.hex, toHex(fromHex(c.expect)));
        // Unreadable input is reported through hadErrors alone; the reader still succeeds.
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.hadErrors, c.hadErrors);
    }

    sarvik::EncodingConvert conv;
    sarvik::LogNull log;
    sarvik::DataBuffer out;
    // A null table is refused before anything is written to the output.
    EXPECT_FALSE(conv.convertToUnicodeHCVar(nullptr, reinterpret_cast<const uint8_t *>("A"), 1, out, log));
    EXPECT_TRUE(out.isEmpty());
}

TEST(DoubleByteReader, FromUnicodeWritesTwoByteValues) {
    DoubleByteTables t;
    sarvik::EncodingConvert conv;
    sarvik::LogNull log;
    sarvik::DataBuffer out;
    // The units are U+0041, U+3042, U+FF61 and U+0000. They give one, two, one and one bytes, and
    // the final NUL is kept.
    const Bytes in = fromHex("4100423061ff0000");
    EXPECT_TRUE(conv.fromUnicodeByHash(t.from, in.data(), static_cast<uint32_t>(in.size()), out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "4182a0a100");

    out.clear();
    // 43 30 is U+3043, one above the unit in the table. It is left out, the call fails, and the 41
    // written before it stays in the output.
    const Bytes bad = fromHex("41004330");
    EXPECT_FALSE(conv.fromUnicodeByHash(t.from, bad.data(), static_cast<uint32_t>(bad.size()), out, log));
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "41");
    // Two bytes make one valid unit, so the null table is the sole reason for this failure.
    EXPECT_FALSE(conv.fromUnicodeByHash(nullptr, in.data(), 2, out, log));
}

// Named pages without a table: both directions fail cleanly.
TEST(DoubleByteReader, PagesWithoutTablesFail) {
    // A plain letter is the strictest input here: even ASCII must not slip through when the page
    // has no table.
    for (int cp : {709, 20000, 20932, 54936, 57002}) {
        SCOPED_TRACE(cp);
        EXPECT_FALSE(convert(cp, 65001, testsupport::bytesOf("A")).ok);
        EXPECT_FALSE(convert(65001, cp, testsupport::bytesOf("A")).ok);
    }
}

// Long texts go through the pivot a block at a time: characters and pass-through markers that
// straddle a block boundary must come out whole.
TEST(EncConvert, LongTextsThroughThePivot) {
    // Each round adds six bytes of UTF-8, of two, three and one per character, against three bytes
    // in 1252. That makes 120000 and 60000 bytes in all.
    std::string utf8, ansi;
    for (int i = 0; i < 20000; ++i) {
        utf8 += "\xC3\xA9\xE2\x82\xAC"
                "x";
        ansi += "\xE9\x80"
                "x";
    }
    const converttest::Result toAnsi = convert(65001, 1252, testsupport::bytesOf(utf8));
    EXPECT_TRUE(toAnsi.ok && !toAnsi.hadErrors);
    // Comparing inside EXPECT_TRUE keeps a failure from printing the whole texts, as EXPECT_EQ
    // would.
    EXPECT_TRUE(toAnsi.out == testsupport::bytesOf(ansi));
    const converttest::Result toUtf8 = convert(1252, 65001, testsupport::bytesOf(ansi));
    EXPECT_TRUE(toUtf8.out == testsupport::bytesOf(utf8));

    // Bad bytes everywhere, passed through by markers: the output is the input.
    std::string mixed;
    // Each round adds three bytes. In every third round the letter é shrinks from C3 A9 to E9, the
    // one difference between input and expected output, so 60000 bytes become 53333 and positions
    // on the two sides drift apart.
    for (int i = 0; i < 20000; ++i)
        mixed += i % 3 ? "ab\xFF" : "\xC3\xA9\xFE";
    std::string expect;
    for (int i = 0; i < 20000; ++i)
        expect += i % 3 ? "ab\xFF" : "\xE9\xFE";
    const converttest::Result passed = convert(65001, 1252, testsupport::bytesOf(mixed), Options(7));
    EXPECT_TRUE(passed.ok);
    EXPECT_TRUE(passed.out == testsupport::bytesOf(expect));
}

// Threads that meet the tables of a page for the first time at once all convert correctly.
TEST(EncConvert, FirstUseFromManyThreads) {
    const int pages[] = {1250, 1251, 1253, 1254, 28592, 866, 10007, 20866};
    // A, é, Ł, Ж, Ω and İ: none of these pages holds them all, and the missing ones are dropped.
    // The A is in every page, so no result can be empty.
    const std::string text = "A\xC3\xA9\xC5\x81\xD0\x96\xCE\xA9\xC4\xB0";
    constexpr int kThreads = 8;
    // Sized before the threads start, so the outer vector never moves. Each thread appends to its
    // own element, and no lock is needed.
    std::vector<std::vector<converttest::Result>> seen(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it. Everything taken by
        // reference outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            ++ready;
            // Spins until all eight threads have started, so that their first conversions overlap
            // as closely as possible.
            while (ready.load() < kThreads) {}
            for (int k = 0; k < 8; ++k) {
                // Each thread visits all eight pages from a different starting point: thread 3 at
                // step 6 takes index 9 % 8 = 1, page 1251. The check below must use the same
                // formula to find the page of a result.
                const int cp = pages[(k + t) % 8];
                const converttest::Result there = convert(65001, cp, testsupport::bytesOf(text));
                seen[t].push_back(convert(cp, 65001, there.out));
            }
        });
    }
    // The joins must come before seen is read, since nothing else orders the threads' writes
    // before those reads.
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < 8; ++k) {
            const int cp = pages[(k + t) % 8];
            // The same round trip is repeated on one thread, after the tables have been in use,
            // and serves as the reference. A table that a thread saw half built would show up as a
            // difference.
            const converttest::Result expect = convert(cp, 65001, convert(65001, cp, testsupport::bytesOf(text)).out);
            EXPECT_EQ(toHex(seen[t][k].out), toHex(expect.out)) << "thread " << t << " page " << cp;
            // Without this, a round trip that gave nothing both times would pass as equal.
            EXPECT_FALSE(seen[t][k].out.empty());
        }
    }
}
