// The single-byte code-page tables against the published mappings they were generated from, the
// deliberate departures from those mappings, and the cache's first-use publication under threads.
#include <atomic>
#include <map>
#include <thread>

#include "common/testsupport.h"
#include "convertsupport.h"
#include "sdk/codecs/codepage_blobs.h"
#include "sdk/codecs/codepagetables.h"
#include "sdk/core/log.h"

using converttest::ByteMap;
using converttest::kEuroAt80;
using sarvik::HashConvert;
using sarvik::UnicodeLookup;

namespace {

struct Tables {
    const HashConvert *from;
    const UnicodeLookup *to;
};

Tables tablesOf(int cp) {
    sarvik::LogNull log;
    EXPECT_TRUE(sarvik::ensureFromUnicodeTable(cp, log)) << cp;
    EXPECT_TRUE(sarvik::ensureToUnicodeTable(cp, log)) << cp;
    return {sarvik::fromUnicodeTable(cp), sarvik::toUnicodeLookup(cp)};
}

int fromUnicode(const HashConvert &t, uint16_t unit) {
    uint8_t out[2] = {};
    return t.lookup(unit, out) == 1 ? out[0] : -1;
}

} // namespace

TEST(CodePageData, EveryByteOfEverySingleBytePageMatchesItsPublishedSource) {
    SKIP_WITHOUT_PYTHON();
    const converttest::PublishedPages &dump = converttest::publishedPages();
    ASSERT_GE(dump.pages.size(), 80u);
    for (const auto &[cp, source] : dump.pages) {
        SCOPED_TRACE("code page " + std::to_string(cp));
        const Tables t = tablesOf(cp);
        ASSERT_TRUE(t.from && t.to);

        ByteMap toExpected = source;
        if (kEuroAt80.count(cp)) toExpected[0x80] = 0x20AC;
        for (int b = 1; b < 256; ++b) {
            const auto it = toExpected.find(b);
            EXPECT_EQ(t.to->m_units[b], it == toExpected.end() ? 0 : it->second) << "byte " << b;
        }

        // Back: each unit to the lowest byte that the source maps to it; units of an ASCII page's
        // lower half are the converter's business and not in the table.
        bool ascii = true;
        for (int b = 1; b < 0x80; ++b)
            ascii = ascii && source.count(b) && source.at(b) == b;
        EXPECT_EQ(t.from->hasAsciiIdentity(), ascii);
        std::map<uint16_t, int> fromExpected;
        for (const auto &[b, u] : source) {
            if (!(ascii && b < 0x80)) fromExpected.emplace(u, b);
        }
        if (kEuroAt80.count(cp)) fromExpected.emplace(0x20AC, 0x80);
        for (uint32_t u = 1; u <= 0xFFFF; ++u) {
            const auto it = fromExpected.find(static_cast<uint16_t>(u));
            ASSERT_EQ(fromUnicode(*t.from, static_cast<uint16_t>(u)), it == fromExpected.end() ? -1 : it->second)
                << "unit " << std::hex << u;
        }
    }
    std::string missing;
    for (const auto &[cp, why] : dump.missing)
        missing += " " + std::to_string(cp) + ":" + why;
    if (!missing.empty()) SKIP_OR_FAIL() << "sources missing on this machine for" << missing;
}

TEST(CodePageData, DeliberateDepartures) {
    // ISO 8859-1 is served by the Windows-1252 table.
    const Tables latin1 = tablesOf(28591), w1252 = tablesOf(1252);
    for (int b = 0; b < 256; ++b)
        EXPECT_EQ(latin1.to->m_units[b], w1252.to->m_units[b]) << b;
    EXPECT_EQ(latin1.to->m_units[0x80], 0x20AC);
    EXPECT_EQ(latin1.to->m_units[0x9F], 0x0178);
    EXPECT_EQ(fromUnicode(*latin1.from, 0x20AC), 0x80);
    EXPECT_EQ(fromUnicode(*latin1.from, 0x0080), -1);

    // Seven ISO pages add the euro at 0x80 and keep U+0080 one way; 8859-7 has its own euro at 0xA4.
    for (int cp : kEuroAt80) {
        const Tables t = tablesOf(cp);
        EXPECT_EQ(t.to->m_units[0x80], 0x20AC) << cp;
        EXPECT_EQ(fromUnicode(*t.from, 0x20AC), 0x80) << cp;
        EXPECT_EQ(fromUnicode(*t.from, 0x0080), 0x80) << cp;
    }
    const Tables greek = tablesOf(28597);
    EXPECT_EQ(greek.to->m_units[0x80], 0x0080);
    EXPECT_EQ(fromUnicode(*greek.from, 0x20AC), 0xA4);

    // us-ascii: ASCII, U+00A0 written as a space, nothing above 0x7F, even though the table's own
    // byte record says 0x20 <-> U+00A0.
    const Tables ascii = tablesOf(20127);
    EXPECT_TRUE(ascii.from->hasAsciiIdentity());
    EXPECT_EQ(ascii.to->m_units[0x20], 0x20);
    EXPECT_EQ(ascii.to->m_units[0x41], 0x41);
    for (int b = 0x80; b < 256; ++b)
        EXPECT_EQ(ascii.to->m_units[b], 0) << b;
    EXPECT_EQ(fromUnicode(*ascii.from, 0x00A0), 0x20);
    EXPECT_EQ(fromUnicode(*ascii.from, 0x00E9), -1);
}

TEST(CodePageData, PagesWithoutATableFillNothing) {
    // Named pages the engine has no table for (52936 reaches 936's through the converter), the UTF
    // forms and unknown numbers.
    sarvik::LogNull log;
    for (int cp : {52936, 54936, 20000, 57002, 65001, 0, -1, 99999}) {
        EXPECT_TRUE(sarvik::ensureFromUnicodeTable(cp, log)) << cp;
        EXPECT_TRUE(sarvik::ensureToUnicodeTable(cp, log)) << cp;
        EXPECT_EQ(sarvik::fromUnicodeTable(cp), nullptr) << cp;
        EXPECT_EQ(sarvik::toUnicodeLookup(cp), nullptr) << cp;
        EXPECT_EQ(sarvik::findCodePageBlob(cp), nullptr) << cp;
    }
}

TEST(CodePageData, FirstUseFromManyThreadsPublishesOneCompleteTable) {
    const int pages[] = {1250, 1251, 37, 437, 10000, 28595};
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<std::vector<const void *>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready.load() < kThreads) {}
            sarvik::LogNull log;
            for (int k = 0; k < 6; ++k) {
                const int cp = pages[(k + i) % 6]; // each thread starts on another page
                bool ok = sarvik::ensureToUnicodeTable(cp, log) && sarvik::ensureFromUnicodeTable(cp, log);
                const UnicodeLookup *to = sarvik::toUnicodeLookup(cp);
                const HashConvert *from = sarvik::fromUnicodeTable(cp);
                // What a reader sees must be complete: 0xC0 maps in every one of these pages.
                uint8_t out[2];
                ok = ok && to && from && to->m_units[0xC0] != 0 && from->lookup(to->m_units[0xC0], out) == 1;
                seen[i].push_back(ok ? to : nullptr);
                seen[i].push_back(ok ? from : nullptr);
            }
        });
    }
    for (auto &t : threads)
        t.join();

    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(seen[i].size(), 12u);
        for (int k = 0; k < 6; ++k) {
            const int cp = pages[(k + i) % 6];
            EXPECT_EQ(seen[i][2 * k], sarvik::toUnicodeLookup(cp)) << "thread " << i << " page " << cp;
            EXPECT_EQ(seen[i][2 * k + 1], sarvik::fromUnicodeTable(cp)) << "thread " << i << " page " << cp;
            EXPECT_NE(seen[i][2 * k], nullptr);
        }
    }
}

// The generators run outside the library, so a sanitizer finds nothing here: the check runs once, in
// the optimised build (a suite ending in Slow).
TEST(GeneratedSourcesSlow, AreWhatTheGeneratorsWriteToday) {
    const struct {
        const char *tool, *command;
    } checks[] = {
        {"python3", "python3 '" SARVIK_SOURCE_DIR "/scripts/gen/codepages.py' check 2>&1"},
        {"perl", "perl '" SARVIK_SOURCE_DIR "/scripts/gen/unicase.pl' check 2>&1"},
    };
    std::string skipped;
    for (const auto &c : checks) {
        if (!testsupport::haveProgram(c.tool)) {
            skipped += std::string(" ") + c.tool + " is not installed;";
            continue;
        }
        int rc = -1;
        const std::string out = testsupport::runCommand(c.command, &rc);
        if (rc == 77)
            skipped += " " + out;
        else
            EXPECT_EQ(rc, 0) << out;
    }
    if (!skipped.empty()) SKIP_OR_FAIL() << skipped;
}
