/*
 * Checks how StringBuffer compares, searches and edits text, with most weight on the edges: null
 * and empty arguments, positions at or past the end, and bytes above 127. Each test builds small
 * buffers, calls the methods directly and compares the result with literal text, counts or
 * pointers into the buffer. Many edits run one after another on the same buffer, so a later
 * expectation depends on the text the earlier calls left. One stretch of replacements runs with
 * allocations made to fail, to tell the edits that work in place from those that need a new block.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <tuple>

#include "common/codectest.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using codectest::text;

TEST(StringBufferCompare, Equality) {
    StringBuffer empty, abc("abc");
    // A null argument counts as equal to an empty buffer but not to one that holds text.
    EXPECT_TRUE(empty.equals(nullptr));
    EXPECT_FALSE(abc.equals(nullptr));
    EXPECT_FALSE(empty.equalsIgnoreCaseLen("", 0)); // an empty text never equals a non-null string here
    EXPECT_TRUE(empty.equalsIgnoreCaseLen(nullptr, 0));
    // The length limits how much of the argument is read, and it must also match the buffer: 3
    // compares "ABC" with "abc", while 2 fails against a text of three bytes.
    EXPECT_TRUE(abc.equalsIgnoreCaseLen("ABCdef", 3));
    EXPECT_FALSE(abc.equalsIgnoreCaseLen("ABC", 2));
    EXPECT_TRUE(abc.equalsIgnoreCase("AbC"));
    StringBuffer ABC("ABC");
    EXPECT_TRUE(abc.equalsIgnoreCaseSb(ABC));
    EXPECT_FALSE(abc.equalsSb(ABC));
    EXPECT_LT(abc.compare("abd"), 0);
    EXPECT_EQ(abc.compareNoCase("ABC"), 0);
    // Null sorts before a text that is not empty.
    EXPECT_GT(abc.compare(nullptr), 0);
}

TEST(StringBufferCompare, PrefixesSuffixesAndClasses) {
    StringBuffer sb("Content-Type: text");
    // The calls run while the table is being built, so the loop below only compares stored results
    // and names the row that differs.
    struct Case {
        bool got, want;
        const char *what;
    } cases[] = {
        {sb.beginsWith(""), true, "beginsWith empty"},
        {sb.beginsWith(nullptr), false, "beginsWith null"},
        {sb.beginsWithNoCase("content-"), true, "beginsWithNoCase"},
        {sb.beginsWithN("ContXXX", 4), true, "beginsWithN"},
        {sb.beginsWithN(nullptr, 0), false, "beginsWithN null"},
        {sb.beginsWithNoCaseN("cx", 0), true, "beginsWithNoCaseN n=0"},
        {sb.endsWith(""), true, "endsWith empty"},
        {sb.endsWith("text"), true, "endsWith"},
        {sb.endsWithNoCase("TEXT"), true, "endsWithNoCase"},
        {sb.endsWith("a longer text than the buffer holds"), false, "endsWith longer"},
        {sb.is7bit(0), true, "is7bit"},
        {StringBuffer("ab\xE9").is7bit(2), true, "is7bit prefix"},
        {StringBuffer("ab\xE9").is7bit(0), false, "is7bit whole"},
        {sb.matchesWildcard("content*", false), true, "wildcard nocase"},
        {sb.matchesWildcard(nullptr, false), false, "wildcard null"},
        {sb.contains("Type"), true, "contains"},
        {sb.containsNoCase("TYPE"), true, "containsNoCase"},
        {sb.containsChar(':'), true, "containsChar"},
        {sb.containsChar(0), false, "containsChar NUL"},
        {sb.containsAnyChar("#:"), true, "containsAnyChar"},
        {sb.containsAnyChar(""), false, "containsAnyChar empty"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(StringBufferSearch, HighBytesNeverMatchInTheFindFamily) {
    StringBuffer sb("caf\xE9 au lait \xE9");
    // The two 0xE9 bytes are in the text, yet finding, counting and chopping report none. Code
    // that must handle such bytes needs containsChar, replaceChar or removeCharOccurrences, which
    // do match them.
    EXPECT_EQ(sb.findChar('\xE9'), nullptr);
    EXPECT_EQ(sb.findLastChar('\xE9'), nullptr);
    EXPECT_EQ(sb.countCharOccurrences('\xE9'), 0u);
    EXPECT_FALSE(sb.chopAtFirstChar('\xE9'));
    EXPECT_TRUE(sb.containsChar('\xE9'));
    EXPECT_EQ(sb.replaceChar('\xE9', 'e'), 2u);
    EXPECT_EQ(text(sb), "cafe au lait e");
    EXPECT_EQ(sb.countCharOccurrences('a'), 3u);
    // The letter a stands at 1, 5 and 9 in "cafe au lait e", so the last one is at offset 9.
    EXPECT_EQ(sb.findLastChar('a'), sb.getString() + 9);
    StringBuffer hi("x\xE9y\xE9");
    EXPECT_EQ(hi.removeCharOccurrences('\xE9'), 2u); // this one matches every byte
    EXPECT_EQ(text(hi), "xy");
}

TEST(StringBufferSearch, AccessorsAndNumbers) {
    StringBuffer sb("-42x");
    EXPECT_EQ(sb.charAt(1), '4');
    // Index 4 equals the length: charAt yields 0 there and pCharAt still gives a pointer, to the
    // terminator. One further, pCharAt gives null.
    EXPECT_EQ(sb.charAt(4), 0);
    EXPECT_EQ(sb.pCharAt(4), sb.getString() + 4);
    EXPECT_EQ(sb.pCharAt(5), nullptr);
    EXPECT_EQ(sb.lastChar(), 'x');
    // Parsing stops at the first byte that is no digit, so the trailing x does not matter.
    EXPECT_EQ(sb.intValue(), -42);
    EXPECT_EQ(StringBuffer("").intValue(), 0);
    EXPECT_EQ(StringBuffer(" 17").uintValue(), 17u);
    EXPECT_EQ(sb.findSubstr("2x"), sb.getString() + 2);
    EXPECT_EQ(sb.findSubstr(nullptr), nullptr);
}

TEST(StringBufferEdit, ShorteningAndChopping) {
    StringBuffer sb("a;b;c");
    EXPECT_FALSE(StringBuffer("abc").chopAtFirstChar(';'));
    sb.removeChunk(5, 1); // at the length: nothing
    sb.removeChunk(3, 5); // past the end: nothing
    EXPECT_EQ(text(sb), "a;b;c");
    sb.removeChunk(1, 2);
    EXPECT_EQ(text(sb), "a;c");
    EXPECT_TRUE(sb.chopAtFirstChar(';'));
    EXPECT_EQ(text(sb), "a");

    StringBuffer s("key: value: more");
    // The cut falls at the first ": ", and true keeps the marker itself in the text.
    EXPECT_TRUE(s.chopAtSubstr(": ", true));
    EXPECT_EQ(text(s), "key: ");
    EXPECT_FALSE(s.chopAtSubstr("", false));
    // Truncating to more than the current 5 bytes changes nothing, whereas shortening by more than
    // the length empties the text.
    s.truncateToLength(10);
    EXPECT_EQ(text(s), "key: ");
    s.shorten(100);
    EXPECT_EQ(text(s), "");

    StringBuffer r("a.b.c.d");
    // The scan starts at index 3, so the dots at 3 and 5 go and the one at 1 stays.
    r.removeCharOccurrencesFrom('.', 3);
    EXPECT_EQ(text(r), "a.bcd");
}

TEST(StringBufferEdit, Replacing) {
    StringBuffer sb("aaa");
    // Inserted text is not searched again: three matches give six letters. Rescanning would find a
    // new "a" each time and never finish.
    EXPECT_EQ(sb.replaceAllOccurrences("a", "aa"), 3u);
    EXPECT_EQ(text(sb), "aaaaaa");
    EXPECT_EQ(sb.replaceAllOccurrences("", "x"), 0u);
    EXPECT_EQ(sb.replaceAllOccurrences("b", "x"), 0u);
    // A null replacement deletes the matches. Six letters hold three "aa" that do not overlap,
    // which leaves nothing.
    EXPECT_EQ(sb.replaceAllOccurrences("aa", nullptr), 3u);
    EXPECT_EQ(text(sb), "");

    StringBuffer n("One oNe ONE");
    EXPECT_EQ(n.replaceAllOccurrencesNoCase("one", "1"), 3u);
    EXPECT_EQ(text(n), "1 1 1");

    // Replacements that shrink the text work in place: they succeed with memory exhausted.
    StringBuffer v("Salle &amp; Sc&amp;ne &lt;3&gt;");
    setAllocFailureForTests(-1);
    EXPECT_EQ(v.replaceAllOccurrences("&amp;", "&"), 2u);
    EXPECT_EQ(v.replaceAllOccurrencesNoCase("&LT;", "<"), 1u);
    EXPECT_EQ(v.replaceAllOccurrences("&gt;", nullptr), 1u);
    EXPECT_EQ(v.replaceAllOccurrences("3", "33"), 0u); // growing needs a new block
    // Failure injection ends before the text is compared. The refused growth must have left the
    // text whole, so the 3 is still single.
    setAllocFailureForTests(0);
    EXPECT_EQ(text(v), "Salle & Sc&ne <3");

    StringBuffer f("x-y-z");
    EXPECT_TRUE(f.replaceFirstOccurrence("-", "+-+", false));
    EXPECT_EQ(text(f), "x+-+y-z");
    // Only the last "-" changes; the one inside "+-+" stays.
    EXPECT_TRUE(f.replaceLastOccurrence("-", "="));
    EXPECT_EQ(text(f), "x+-+y=z");
    EXPECT_TRUE(f.replaceFirstOccurrence("Y", "why", true));
    EXPECT_EQ(text(f), "x+-+why=z");
    EXPECT_TRUE(f.replaceFirstOccurrence("x", nullptr, false)); // null replacement: unchanged
    EXPECT_FALSE(f.replaceFirstOccurrence("#", "q", false));
    // The replacement points into the buffer being edited, so its bytes must be taken before the
    // text shifts. The 9 bytes "x+-+why=z" land between "x+-+" and "=z".
    EXPECT_TRUE(f.replaceFirstOccurrence("why", f.getString(), false)); // replacement from our own text
    EXPECT_EQ(text(f), "x+-+x+-+why=z=z");

    StringBuffer c("a<br>b<br>c");
    EXPECT_EQ(c.replaceSubstrWithChar("<br>", '\n'), 2u);
    EXPECT_EQ(text(c), "a\nb\nc");
    EXPECT_EQ(c.replaceSubstrWithChar("\n", ' '), 2u);

    StringBuffer five("a,b;c d|e");
    five.replaceFiveChars(",; |", '_');
    EXPECT_EQ(text(five), "a_b_c_d_e");
    StringBuffer name("X <a>\"b'x\xE9");
    name.replaceFiveChars(" <>\"'x", '-'); // five bytes at most: the sixth is not in the set
    EXPECT_EQ(text(name), "X--a--b-x\xE9");

    // The rows put the removed byte at the start, in the middle, doubled and at the end, and also
    // cover a text made of nothing else.
    for (const auto &[before, removed, after] : std::initializer_list<std::tuple<const char *, uint32_t, const char *>>{
             {"", 0, ""}, {"abc", 0, "abc"}, {"\r", 1, ""}, {"a\rb\r\rc\r", 4, "abc"}, {"\rab", 1, "ab"}}) {
        StringBuffer r(before);
        EXPECT_EQ(r.removeCharOccurrences('\r'), removed) << before;
        EXPECT_EQ(text(r), after);
    }
}

TEST(StringBufferEdit, Markers) {
    StringBuffer keep("x[[old]]y"), drop("x[[old]]y");
    // The last argument decides whether the markers go along with the text between them: false
    // keeps "[[" and "]]", true drops them.
    EXPECT_TRUE(keep.replaceBetween("[[", "]]", "new", false));
    EXPECT_EQ(text(keep), "x[[new]]y");
    EXPECT_TRUE(drop.replaceBetween("[[", "]]", "new", true));
    EXPECT_EQ(text(drop), "xnewy");
    // The markers went with the previous replacement, so this call finds none, returns false and
    // leaves the text alone.
    EXPECT_FALSE(drop.replaceBetween("[[", "]]", "z", true));
    EXPECT_EQ(text(drop), "xnewy");

    StringBuffer src("<a>inner</a><a></a>"), out;
    EXPECT_TRUE(src.getBetween("<a>", "</a>", out));
    EXPECT_EQ(text(out), "inner");
    EXPECT_FALSE(src.getBetween("<b>", "</a>", out));
    // An empty start marker is refused rather than matched at the beginning.
    EXPECT_FALSE(src.getBetween("", "</a>", out));

    StringBuffer line("HEAD\r\nBODY"), head;
    uint32_t off = 0;
    // The offset is counted from the start position, not from the beginning of the text: the line
    // end is at 4, the search starts at 1, so 3 comes back, which is also the number of bytes
    // copied.
    EXPECT_TRUE(line.appendUpToSubstr(1, "\r\n", &off, head));
    EXPECT_EQ(off, 3u);
    EXPECT_EQ(text(head), "EAD");
    // A start equal to the length leaves nothing to search, so the call fails.
    EXPECT_FALSE(line.appendUpToSubstr(line.getSize(), "\r\n", &off, head));
    EXPECT_FALSE(line.appendUpToSubstr(0, "##", &off, head));
}
