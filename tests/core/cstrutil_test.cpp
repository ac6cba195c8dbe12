/*
 * Checks the C-string helpers on null, empty and high-byte input, where they differ from the C
 * library or from each other. Comparisons are tested for order and exact results, copies for the
 * bytes they must leave alone, and searches for the address they return. The Latin-1 case-blind
 * search is also run on random text against a plain scan built on strEqualsNoCaseN, so that test
 * relies on the comparison table checked before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "sdk/core/cstrutil.h"

using namespace sarvik;

TEST(CStrUtil, NullSafeWrappersTreatNullAsEmpty) {
    EXPECT_EQ(strCmpNullSafe(nullptr, ""), 0);
    // 0xE9 counts as 233, above e at 101. As a signed char it would be -23 and sort first.
    EXPECT_GT(strCmpNullSafe("\xE9", "e"), 0); // bytes compare unsigned
    EXPECT_EQ(strCmpNullSafe("abc", "abd"), 'c' - 'd');
    EXPECT_EQ(strICmpNullSafe("HeLLo", "hello"), 0);
    EXPECT_LT(strICmpNullSafe("hello", "HELLO!"), 0); // a shorter text sorts first
    EXPECT_GT(strICmpNullSafe("abD", "ABc"), 0);
    EXPECT_NE(strICmpNullSafe("\xC9", "\xE9"), 0); // the C-library fold is ASCII only
    EXPECT_EQ(strNICmpNullSafe("abcX", "ABCy", 3), 0);
    EXPECT_EQ(strNCmpNullSafe(nullptr, nullptr, 4), 0);
    EXPECT_EQ(strLenNullSafe(nullptr), 0);
    EXPECT_EQ(strChrNullSafe(nullptr, 'a'), nullptr);
    const char *s = "a-b_c";
    EXPECT_EQ(strChrEither(s, '_', '-'), s + 3); // c1 wins even when c2 comes first
    EXPECT_EQ(strChrEither(s, '#', '-'), s + 1);
    // Position 5 is the terminator, which counts as part of the text, as in strrchr.
    EXPECT_EQ(strRChrNullSafe(s, 0), s + 5); // finds the terminator
    // Comparing with a std::string compares text: the rest from the last a is "a", while the first
    // a would give "abca".
    EXPECT_EQ(strRChrNullSafe("abca", 'a'), std::string("a"));
    EXPECT_TRUE(hasXmlSpecialChars("a<b"));
    EXPECT_FALSE(hasXmlSpecialChars(nullptr));
    EXPECT_TRUE(isSevenBit(nullptr));
    EXPECT_FALSE(isSevenBit("caf\xE9"));
}

TEST(CStrUtil, CopyAndMemory) {
    char buf[8];
    // Fills the buffer with a visible byte, so a write past the requested count would show.
    memsetChecked(buf, 'x', sizeof buf);
    // Two letters and three zeros make up the count of 5; the x at index 5 must survive.
    strNCopyZeroFill(buf, "ab", 5);
    EXPECT_EQ(std::string(buf, 5), std::string("ab\0\0\0", 5));
    EXPECT_EQ(buf[5], 'x');
    strNCopyZeroFill(buf, "abcdefgh", 3); // no terminator when the source is long
    EXPECT_EQ(buf[3], 0);                 // left from the first copy
    // A null source has only to return without a crash; the buffer is not examined afterwards.
    memcpyChecked(buf, nullptr, 3);
    EXPECT_EQ(memCompare("abcdefgh", "abcdefgz", 8), -1);
    EXPECT_EQ(memCompare("abcdefgz", "abcdefgh", 8), 1);
    // The first four bytes are equal, so the fifth decides. 0xFF must count as 255; as a signed
    // byte it would be less than 0 and turn the result around.
    EXPECT_EQ(memCompare("\x01\x02\x03\x04\xFF", "\x01\x02\x03\x04\x00", 5), 1);
    EXPECT_EQ(memCompare("same", "same", 4), 0);
}

TEST(CStrUtil, ByteFoldCompares) {
    struct Case {
        const char *a, *b;
        // At most this many bytes are compared. A text that ends earlier equals only one that ends
        // at the same place, so "ab" and "AB" match with 5 but "ab" and "abc" do not. With 0 any
        // two texts are equal.
        int n;
        bool equal;
    } cases[] = {
        {"\xE9t\xE9", "\xC9T\xC9", 3, true},
        {"ab", "abc", 5, false},
        {"abc", "abd", 2, true},
        {"\xF7", "\xD7", 1, false}, // ÷ and × are no case pair
        {"\xFE", "\xDE", 1, true},
        {"\xFF", "\xDF", 1, false},
        {"x", "y", 0, true},
        {nullptr, "a", 1, false},
        {"ab", "AB", 5, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strEqualsNoCaseN(c.a, c.b, c.n), c.equal) << (c.a ? c.a : "(null)") << " vs " << c.b;

    const char *h = "Voil\xE0 LA Fin";
    EXPECT_EQ(strStrNoCase(h, "\xC0 la"), h + 4);
    // An empty needle is not found, whereas strstr would return the start of the text.
    EXPECT_EQ(strStrNoCase(h, ""), nullptr);
    EXPECT_EQ(strStrNoCase("", "a"), nullptr);
}

// The search skips ahead to bytes that fold to the needle's first byte; it must find what a position-by-position
// comparison finds, over alphabets dense in case pairs (ASCII and Latin-1 letters, the ÷/× non-pairs).
TEST(CStrUtil, NoCaseSearchMatchesThePlainScan) {
    // The reference: tries each position in turn. Near the end the comparison meets the terminator
    // before the needle is used up and fails, so no match can run past the text.
    const auto plain = [](const char *h, const char *n) -> const char * {
        for (const char *p = h; *p; ++p)
            if (strEqualsNoCaseN(p, n, static_cast<int>(std::strlen(n)))) return p;
        return nullptr;
    };
    // 0xF7 and 0xD7, like 0xFF and 0xDF, differ by 0x20 just as real case pairs do, so a fold that
    // only flips that bit would give false matches.
    const char alphabet[] = "aAbB<\xE0\xC0\xF7\xD7\xFF\xDF";
    std::mt19937 rng(7);
    for (int round = 0; round < 4000; ++round) {
        // The text has 0 to 39 bytes and the needle 1 to 4, so empty texts and needles longer than
        // the text both occur.
        std::string hay(rng() % 40, ' '), needle(1 + rng() % 4, ' ');
        for (char &c : hay)
            c = alphabet[rng() % (sizeof alphabet - 1)];
        // The size less one leaves out the alphabet's own terminator; a zero byte would cut the
        // string short.
        for (char &c : needle)
            c = alphabet[rng() % (sizeof alphabet - 1)];
        ASSERT_EQ(strStrNoCase(hay.c_str(), needle.c_str()), hay.empty() ? nullptr : plain(hay.c_str(), needle.c_str()))
            << hay << " / " << needle;
    }
}

TEST(CStrUtil, BoundedSearches) {
    const char crlf[] = "\r\n";
    // findStrInRange reports a match although only half of the four-byte needle lies in the range.
    // findStrInBytes needs all of it inside.
    EXPECT_EQ(findStrInRange(crlf, 2, "\r\n\r\n"), crlf);
    EXPECT_EQ(findStrInBytes(crlf, 2, "\r\n\r\n"), nullptr);
    const char bytes[] = {'a', 0, 'b', 'c', 'd'};
    EXPECT_EQ(findStrInBytes(bytes, 5, "cd"), bytes + 3); // NULs inside the range are data
    // A range of 4 ends after the c, so the d that would complete the match is out of reach.
    EXPECT_EQ(findStrInBytes(bytes, 4, "cd"), nullptr);
    // Here an empty needle matches at the start, unlike in strStrNoCase.
    EXPECT_EQ(findStrInBytes(bytes, 5, ""), bytes);
    EXPECT_EQ(findStrInBytes(bytes, 0, "a"), nullptr);
}

TEST(CStrUtil, WildcardMatch) {
    // The star stands for any run, even an empty one, and the question mark is an ordinary
    // character. The pattern must cover the whole text: "abcx" fails on its last letter, and "ab"
    // cannot use its b twice for "ab*b", while "abab" has one for each.
    struct Case {
        const char *text, *pattern;
        bool caseSensitive, match;
    } cases[] = {
        {"", "***", true, true},           {"", "", true, true},         {"", "a*", true, false},
        {"abc", "", true, false},          {"abc", "?bc", true, false},  {"ABC.TXT", "*.txt", false, true},
        {"ABC.TXT", "*.txt", true, false}, {"ab", "a*b*", true, true},   {"abcx", "a*b*c", true, false},
        {"axbyc", "a*b*c", true, true},    {"abc", "a*b*c", true, true}, {"abc", "a**", true, true},
        {"abc", "abc", true, true},        {"abc", "abd", true, false},  {"aXbXc", "*x*x*", false, true},
        {"ab", "ab*b", true, false},       {"abab", "ab*b", true, true}, {"a", "*a*", true, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(wildcardMatch(c.text, c.pattern, c.caseSensitive), c.match)
            << "'" << c.text << "' vs '" << c.pattern << "'";
    // Null is not taken as empty here: "*" would match an empty text.
    EXPECT_FALSE(wildcardMatch(nullptr, "*", true));
    EXPECT_FALSE(wildcardMatch("a", nullptr, true));
}
