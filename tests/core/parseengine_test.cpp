/*
 * Exercises a text scanner that holds its own copy of the text and a cursor into it. Captures
 * append what they pass over to a caller's buffer, while seeks and skips move the cursor alone, so
 * most checks compare both the captured text and what is left. A capture leaves the cursor on the
 * stop character, and the caller steps over it with nextChar. Several operations also succeed when
 * they run into the end of the text, so a true result does not prove that a stop character was
 * found.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/codectest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/parseengine.h"

using namespace sarvik;
using codectest::text;

namespace {

// Copies up to the first NUL, so for text with an inner NUL this shows less than the engine holds.
std::string rest(const ParseEngine &pe) {
    return pe.current();
}

} // namespace

TEST(ParseEngine, EmptyTextAndLoading) {
    ParseEngine pe;
    EXPECT_TRUE(pe.atEnd());
    EXPECT_EQ(pe.nextChar(), 0);
    EXPECT_EQ(pe.getCursor(), 0u);
    // Null data and a zero length are refused with false instead of loading an empty text.
    EXPECT_FALSE(pe.setBytes(nullptr, 3));
    EXPECT_FALSE(pe.setBytes("x", 0));
    EXPECT_FALSE(pe.appendBytes(nullptr, 1));

    ASSERT_TRUE(pe.setString("prefix:suffix"));
    pe.setCursor(7);
    ASSERT_TRUE(pe.setString(pe.current())); // a pointer into the engine's own text
    EXPECT_EQ(rest(pe), "suffix");
    EXPECT_EQ(pe.getCursor(), 0u);

    pe.nextChar();
    // The source is the engine's own storage, which the append may have to enlarge, so "suf" must
    // survive that.
    ASSERT_TRUE(pe.appendBytes(pe.getTextStart(), 3));
    EXPECT_EQ(rest(pe), "uffixsuf"); // the cursor stays

    ASSERT_TRUE(pe.setBytes("ab\0cd\0\0", 7)); // trailing NULs dropped, the inner one ends every scan
    EXPECT_EQ(pe.getTextLength(), 5u);
    StringBuffer out;
    // The scan ends at the inner NUL at offset 2. The engine then reports the end although the
    // text length is 5, and nextChar neither returns more nor moves.
    EXPECT_EQ(pe.captureToAnyOf(";", out), 2u);
    EXPECT_TRUE(pe.atEnd());
    EXPECT_EQ(pe.nextChar(), 0);
    EXPECT_EQ(pe.getCursor(), 2u);
    // A cursor beyond the text is clamped to its length, 5, which also shows that setCursor can
    // jump over the inner NUL.
    pe.setCursor(99);
    EXPECT_EQ(pe.getCursor(), 5u);

    DataBuffer db;
    EXPECT_TRUE(db.append("x=1\0", 4));
    ParseEngine fromDb;
    ASSERT_TRUE(fromDb.setBytes(db.getData(), db.getSize()));
    EXPECT_EQ(fromDb.getTextLength(), 3u);
    EXPECT_EQ(fromDb.nextChar(), 'x');
}

TEST(ParseEngine, Captures) {
    ParseEngine pe;
    StringBuffer out;

    EXPECT_TRUE(pe.setString("abc def"));
    EXPECT_EQ(pe.captureToAnyOf(" \t\r\n", out), 3u);
    EXPECT_EQ(text(out), "abc");
    EXPECT_EQ(rest(pe), " def");
    // With no stop characters nothing is captured; it does not mean "take the rest".
    EXPECT_EQ(pe.captureToAnyOf("", out), 0u);
    EXPECT_EQ(pe.captureToAnyOf(nullptr, out), 0u);
    EXPECT_EQ(text(out), "abc"); // captures append, never clear

    ASSERT_TRUE(pe.setString("a\\;b;c"));
    out.clear();
    // A stop character behind a backslash does not count, and the backslash stays in the captured
    // text, so unescaping is left to the caller.
    pe.captureToAnyOfUnescaped(";", out);
    EXPECT_EQ(text(out), "a\\;b");

    EXPECT_TRUE(pe.setString("tag/>rest"));
    out.clear();
    // The set has seven places but just six different characters, so the last one is repeated to
    // fill it. The shorter variants below are filled the same way.
    EXPECT_EQ(pe.captureToAnyOf7(" \t\r\n/>>", out), 3u);
    EXPECT_EQ(text(out), "tag");
    EXPECT_TRUE(pe.setString("a.b,c"));
    out.clear();
    EXPECT_TRUE(pe.captureToAnyOf2(",,", out));
    EXPECT_EQ(text(out), "a.b");
    EXPECT_TRUE(pe.setString("name value"));
    out.clear();
    EXPECT_TRUE(pe.captureToAnyOf5("=", out)); // a short string gives only the bytes it has
    EXPECT_EQ(text(out), "name value");
    ASSERT_TRUE(pe.setString("k=v;x"));
    out.clear();
    EXPECT_TRUE(pe.captureToAnyOf4(";;==", out));
    EXPECT_EQ(text(out), "k");

    ASSERT_TRUE(pe.setString("name=value;"));
    out.clear();
    EXPECT_TRUE(pe.captureToNextChar('=', out));
    EXPECT_EQ(pe.nextChar(), '=');
    // There is no '#', so the capture takes the rest and still returns true. It appends to the
    // earlier "name", and the '=' is missing because nextChar consumed it.
    EXPECT_TRUE(pe.captureToNextChar('#', out));
    EXPECT_EQ(text(out), "namevalue;");
    EXPECT_TRUE(pe.atEnd());
}

// Quotes of one kind hide the other kind, as the second row shows, where a single quote stands
// between double quotes.
TEST(ParseEngine, CaptureOutsideQuotes) {
    struct Case {
        const char *text, *captured, *rest;
    } cases[] = {
        {"a=\"x>y\">", "a=\"x>y\"", ">"},
        {"a='x>y' b=\"'\">", "a='x>y' b=\"'\"", ">"},
        {"a=\"x>y>", "a=\"x", ">y>"}, // no closing quote: quotes are ignored
        {"plain", "plain", ""},
    };
    for (const auto &c : cases) {
        ParseEngine pe;
        EXPECT_TRUE(pe.setString(c.text));
        StringBuffer out;
        EXPECT_TRUE(pe.captureToCharOutsideQuotes('>', out));
        EXPECT_EQ(text(out), c.captured) << c.text;
        EXPECT_EQ(rest(pe), c.rest) << c.text;
    }
}

// The depth is the number of brackets already open. For "a<b>c>d" at depth 1 the count goes 2, 1,
// 0 and the capture ends just after the closing bracket. Depth 0 is balanced from the start and
// takes nothing. If the text runs out first the result is false, but the text stays captured and
// consumed.
TEST(ParseEngine, Balanced) {
    struct Case {
        const char *text;
        int depth;
        bool result;
        const char *captured, *rest;
    } cases[] = {
        {"a<b>c>d", 1, true, "a<b>c>", "d"}, {"<x<y>>z", 0, true, "", "<x<y>>z"}, {"x<y>", 1, false, "x<y>", ""},
        {"<a>b>>c", 1, true, "<a>b>", ">c"}, {"a>>b", 2, true, "a>>", "b"},
    };
    for (const auto &c : cases) {
        ParseEngine pe;
        EXPECT_TRUE(pe.setString(c.text));
        StringBuffer out;
        EXPECT_EQ(pe.captureBalanced('<', '>', c.depth, out), c.result) << c.text;
        EXPECT_EQ(text(out), c.captured) << c.text;
        EXPECT_EQ(rest(pe), c.rest) << c.text;
    }
}

TEST(ParseEngine, PatternsAndSeeks) {
    ParseEngine pe;
    StringBuffer out;
    EXPECT_TRUE(pe.setString("<html><META charset=x><p>"));
    // The captured part keeps the spelling of the text, "META", not that of the pattern. A failed
    // search leaves both the buffer and the cursor untouched.
    EXPECT_TRUE(pe.captureThroughPatternNoCase("<meta", out));
    EXPECT_EQ(text(out), "<html><META");
    EXPECT_FALSE(pe.captureThroughPatternNoCase("<meta", out));
    EXPECT_EQ(text(out), "<html><META");
    EXPECT_EQ(rest(pe), " charset=x><p>");

    EXPECT_TRUE(pe.seekToNoCase("CHARSET"));
    EXPECT_EQ(rest(pe), "charset=x><p>");
    EXPECT_FALSE(pe.seekToNoCase("<meta"));
    EXPECT_EQ(rest(pe), "charset=x><p>");

    EXPECT_TRUE(pe.setString("<!-- c --> after -->"));
    EXPECT_TRUE(pe.seekPast("-->"));
    EXPECT_EQ(rest(pe), " after -->");
    EXPECT_FALSE(pe.seekPast("--!"));
    EXPECT_FALSE(pe.seekPast(""));
    EXPECT_EQ(rest(pe), " after -->");

    EXPECT_TRUE(pe.setString("ab<c>"));
    // The forbidden '<' comes first, so the result is false with the cursor on it. When neither
    // character occurs the result is true at the end of the text, so callers need atEnd to tell
    // the cases apart.
    EXPECT_FALSE(pe.seekCharUnless('>', '<'));
    EXPECT_EQ(rest(pe), "<c>");
    pe.nextChar();
    EXPECT_TRUE(pe.seekCharUnless('>', '<'));
    EXPECT_EQ(rest(pe), ">");
    EXPECT_TRUE(pe.setString("abc"));
    EXPECT_TRUE(pe.seekCharUnless('>', '<'));
    EXPECT_TRUE(pe.atEnd());
}

// The header-parameter walk the MIME reader does with these operations.
TEST(ParseEngine, SkipsAndParameterWalk) {
    ParseEngine pe;
    ASSERT_TRUE(pe.setString(" ;\t name = a b ;charset=\"x\";; "));
    pe.skipChars("; \t\r\n");
    // Removes the character from the whole remaining text, not just at the cursor, which is how
    // the value "a b" turns into "ab".
    pe.removeCharFromCursor(' ');
    pe.removeCharFromCursor('\t');
    std::string seen;
    while (!pe.atEnd()) {
        StringBuffer name, value;
        pe.captureToNextChar('=', name);
        pe.nextChar();
        pe.captureToNextChar(';', value);
        // Swallows a run of semicolons, so the trailing ";;" yields no empty parameter and the
        // loop ends.
        pe.skipChars(";");
        seen += text(name) + "|" + text(value) + "/";
    }
    EXPECT_EQ(seen, "name|ab/charset|\"x\"/");

    EXPECT_TRUE(pe.setString(" \t\r\nx"));
    pe.skipAnyOf4(' ', '\t', '\r', '\n');
    EXPECT_EQ(rest(pe), "x");
    pe.skipChars(nullptr);
    pe.skipChars("");
    EXPECT_EQ(rest(pe), "x");
}
