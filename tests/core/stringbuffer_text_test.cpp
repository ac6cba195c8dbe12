/*
 * Runs StringBuffer and _tsStringBuffer through tables of input, expected text and expected return
 * value. Edits and splits are wrapped in lambdas of one shape, so a single loop can drive methods
 * with different parameters: the input is loaded, the operation runs, and text() or partsOf()
 * turns the outcome into std::string for comparison. Output buffers often start with old content,
 * which shows whether a method replaces or appends. The error-text tests depend on errno and on
 * the number maps checked right after them. The closing tests let two threads append to one shared
 * buffer and look for torn tokens.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <netdb.h>
#include <string>
#include <thread>
#include <vector>

#include "common/codectest.h"
#include "platform/os/errortext.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/tsstringbuffer.h"

using namespace sarvik;
using codectest::text;

namespace {

// Passes an explicit length, because a plain C string would end at the first NUL and the "AB\0CD"
// row would lose its tail.
void load(StringBuffer &sb, const std::string &s) {
    sb.clear();
    EXPECT_TRUE(sb.appendN(s.data(), s.size()));
}

// One in-place edit: op changes the buffer and returns a number that must equal result, and
// expected is the whole text left behind. The texts are std::string so that a row can contain a
// NUL.
struct InPlaceCase {
    const char *name;
    std::function<uint32_t(StringBuffer &)> op;
    std::string input, expected;
    uint32_t result;
};

// Gives a void method the return type that InPlaceCase::op needs. The fixed 0 matches the 0 in
// those rows, so they test the text alone.
uint32_t none(void (StringBuffer::*f)(), StringBuffer &sb) {
    (sb.*f)();
    return 0;
}

} // namespace

TEST(StringBufferText, InPlaceTransforms) {
    // The trims and collapse return the number of bytes removed: "\t a b \n" has 7 bytes and "a b"
    // has 3, so the row expects 4.
    auto trim = [](StringBuffer &sb) { return sb.trimWhitespace(); };
    auto trimCrlf = [](StringBuffer &sb) { return sb.trimTrailingCRLFs(); };
    auto collapse = [](StringBuffer &sb) { return sb.collapseWhitespace(); };
    auto lower = [](StringBuffer &sb) { return none(&StringBuffer::toLowerCase, sb); };
    auto upper = [](StringBuffer &sb) { return none(&StringBuffer::toUpperCase, sb); };
    // Counts inserted bytes, not line ends. In "\r\r\n\n\r" the middle CRLF is complete, while two
    // lone CRs and one lone LF gain a byte each: 5 bytes become 8 and the result is 3.
    auto crlf = [](StringBuffer &sb) { return sb.toCRLF(); };
    // Only a CR directly before an LF is dropped and counted, so "b\r\r\n" keeps its first CR.
    auto lf = [](StringBuffer &sb) { return sb.toLF(); };
    // The result is 1 once a slash or backslash was found, even if nothing follows it, as in
    // "dir/".
    auto strip = [](StringBuffer &sb) { return static_cast<uint32_t>(sb.stripDirectory()); };
    const InPlaceCase cases[] = {
        {"trim blanks only", trim, " \t\r\n ", "", 5},
        {"trim both ends", trim, "\t a b \n", "a b", 4},
        {"trim nothing", trim, "ab", "ab", 0},
        {"trailing CRLFs", trimCrlf, "ab\r\n\n\r", "ab", 4},
        {"inner CRLF stays", trimCrlf, "a\r\nb", "a\r\nb", 0},
        {"collapse", collapse, " a \t\r\n b ", " a b ", 4},
        {"collapse leading run", collapse, "\t\t x", " x", 2},
        // × and ß stay: they have no small letter 0x20 above (nor ÷ and ÿ a capital below).
        {"lower Latin-1", lower, "ABC\xC9\xD7\xDF\xDE\xE9", "abc\xE9\xD7\xDF\xFE\xE9", 0},
        {"lower stops at NUL", lower, std::string("AB\0CD", 5), std::string("ab\0CD", 5), 0},
        {"upper Latin-1", upper, "ab\xFF\xF7\xFE\xE9\xC9", "AB\xFF\xF7\xDE\xC9\xC9", 0},
        {"to CRLF", crlf, "a\rb\nc\r\nd", "a\r\nb\r\nc\r\nd", 2},
        {"to CRLF untouched", crlf, "a\r\nb\r\n", "a\r\nb\r\n", 0},
        {"to CRLF CR before CRLF", crlf, "\r\r\n\n\r", "\r\n\r\n\r\n\r\n", 3},
        {"to LF", lf, "a\r\nb\r\r\n\n", "a\nb\r\n\n", 2},
        {"strip directory", strip, "a/b\\c.txt", "c.txt", 1},
        {"strip trailing separator", strip, "dir/", "", 1},
        {"strip bare name", strip, "c.txt", "c.txt", 0},
        {"strip long path", strip, std::string(3000, 'd') + "/name", "name", 1},
    };
    // One buffer serves all rows; load() clears it, so no row sees the text of the one before.
    StringBuffer sb;
    for (const auto &c : cases) {
        load(sb, c.input);
        // This call performs the edit, so it has to come before the text is compared.
        EXPECT_EQ(c.op(sb), c.result) << c.name;
        EXPECT_EQ(text(sb), c.expected) << c.name;
    }
}

// These filters return nothing, so the remaining text is the whole check. makeAlphanumeric
// substitutes instead of deleting: six bytes go in and six come out, with '0' for the '-'. In the
// first row the literal is cut after \x80 because a following 'b' would be read as another hex
// digit of the escape.
TEST(StringBufferText, CharacterFilters) {
    struct Case {
        void (StringBuffer::*op)();
        const char *input, *expected;
    } cases[] = {
        {&StringBuffer::removeNonAscii,
         "a\x80"
         "b\xFF"
         "c",
         "abc"},
        {&StringBuffer::keepOnlyDigitsAndSpaces, "+33 (0)1-23", "33 0123"},
        {&StringBuffer::removeNonNameChars, "a.b-c_d:e!f g/h\xE9", "a.b-c_d:e!fgh\xE9"},
        // 0xC1 - 0x80 is 'A', 0xB0 - 0x80 is '0', 0x80 - 0x80 is NUL: not alphanumeric.
        {&StringBuffer::makeAlphanumeric, "a-\xC1\xB0\x80z", "a0A00z"},
        {&StringBuffer::urlSafeBase64ToStd, "a-b_c", "a+b/c"},
    };
    StringBuffer sb;
    for (const auto &c : cases) {
        EXPECT_TRUE(sb.setString(c.input));
        (sb.*c.op)();
        EXPECT_EQ(text(sb), c.expected) << c.input;
    }
}

namespace {

// Copies the parts in array order, so one comparison covers their number, order and content.
std::vector<std::string> partsOf(const ExtPtrArraySb &parts) {
    std::vector<std::string> out;
    for (int i = 0; i < parts.getSize(); ++i)
        out.push_back(text(*parts.sbAt(i)));
    return out;
}

using Parts = std::vector<std::string>;

// One split. An empty string in expected is a part that must exist, whereas an empty list means
// that no part may be produced.
struct SplitCase {
    const char *name;
    std::function<bool(const StringBuffer &, ExtPtrArraySb &)> op;
    std::string input;
    Parts expected;
};

} // namespace

TEST(StringBufferText, Splits) {
    // q makes quotes protect a comma and e makes a backslash do so; either way the protecting
    // characters stay in the part. The flags are captured by value because the outer lambda has
    // returned by the time the row runs.
    auto comma = [](bool q, bool e) {
        return [q, e](const StringBuffer &sb, ExtPtrArraySb &a) { return sb.split(a, ',', q, e); };
    };
    // CRLF, a lone CR and a lone LF each end one line, so "c\n\nd" has an empty line between c and
    // d.
    auto lineEnds = [](const StringBuffer &sb, ExtPtrArraySb &a) { return sb.splitAtLineEnds(a, true, false); };
    // The string is a set of delimiters, not a sequence: "a;b c;" is cut at both semicolons and at
    // the blank.
    auto anyOf = [](const StringBuffer &sb, ExtPtrArraySb &a) { return sb.splitAtAnyChar(a, "; ", false, false); };
    auto lines = [](const StringBuffer &sb, ExtPtrArraySb &a) { return sb.splitIntoLines(a); };
    // Splitting by substring drops empty parts, unlike the character splits. max limits the number
    // of parts and 0 means no limit; with 1, "a--b--c" yields "a" and the rest is not returned. In
    // "-----" two delimiters are used up and the fifth dash is left as a part.
    auto bySub = [](const char *d, uint32_t max) {
        return
            [d, max](const StringBuffer &sb, ExtPtrArraySb &a) { return sb.splitBySubstring(a, StringBuffer(d), max); };
    };
    const SplitCase cases[] = {
        {"empty parts kept", comma(false, false), "a,,b,", {"a", "", "b", ""}},
        {"quotes protect", comma(true, false), "a,\"b,c\",d", {"a", "\"b,c\"", "d"}},
        {"quotes ignored", comma(false, false), "a,\"b,c\",d", {"a", "\"b", "c\"", "d"}},
        {"backslash protects", comma(false, true), "a\\,b,c", {"a\\,b", "c"}},
        {"backslash ordinary", comma(false, false), "a\\,b", {"a\\", "b"}},
        {"escaped quote opens nothing", comma(true, true), "x\\\"y,z", {"x\\\"y", "z"}},
        {"unclosed quote runs to the end", comma(true, false), "a,\"b,c", {"a", "\"b,c"}},
        {"no delimiter", comma(true, true), "abc", {"abc"}},
        {"empty text", comma(false, false), "", {}},
        {"line ends", lineEnds, "a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
        {"line ends in quotes", lineEnds, "\"a\nb\"\nc", {"\"a\nb\"", "c"}},
        {"any char", anyOf, "a;b c;", {"a", "b", "c", ""}},
        {"lines", lines, "a\r\nb\n", {"a", "b", ""}},
        {"lines with bare CR", lines, "a\r\r\nb", {"a", "", "b"}},
        {"no lines", lines, "", {}},
        {"substring", bySub("--", 0), "--a----b--", {"a", "b"}},
        {"substring limit", bySub("--", 1), "a--b--c", {"a"}},
        {"substring only delimiters", bySub("--", 0), "-----", {"-"}},
        {"substring absent", bySub("xy", 0), "abc", {"abc"}},
        {"empty delimiter", bySub("", 0), "abc", {"abc"}},
    };
    for (const auto &c : cases) {
        // A new buffer and array for each row, so partsOf() sees only what this split produced.
        StringBuffer sb;
        load(sb, c.input);
        ExtPtrArraySb parts;
        // Nothing here deletes the parts, so the array is made their owner before any are added.
        parts.setOwnsObjects(true);
        EXPECT_TRUE(c.op(sb, parts)) << c.name;
        EXPECT_EQ(partsOf(parts), c.expected) << c.name;
    }
}

TEST(StringBufferText, AppendSplitByStringKeepsWhatTheArrayHad) {
    ExtPtrArraySb arr;
    arr.setOwnsObjects(true);
    arr.appendSb(StringBuffer::createNewObjectFromStr("first"));
    // The trailing "||" adds no empty part, in line with the substring rows above.
    EXPECT_TRUE(arr.appendSplitByString("x||y||", "||"));
    EXPECT_EQ(partsOf(arr), (Parts{"first", "x", "y"}));
}

// The first '=' divides, so "a=b=c" has the value "b=c". Blanks around name and value go, but
// blanks inside quotes survive unquoting. A missing '=' is no failure: the text becomes the name
// and the value is empty.
TEST(StringBufferText, SplitNameValue) {
    struct Case {
        const char *input;
        bool unquote;
        const char *name, *value;
    } cases[] = {
        {"  Name = \"x y\"", true, "Name", "x y"},
        {"  Name = \"x y\"", false, "Name", "\"x y\""},
        {"a=b=c", false, "a", "b=c"},
        {"novalue ", false, "novalue", ""},
        {"=v", false, "", "v"},
        {"k=\"open", true, "k", "open"},
        {"k=\" padded \"", true, "k", " padded "},
    };
    // Both outputs start as "old" and are reused, so a row would fail if the method appended or
    // left an output alone.
    StringBuffer sb, name("old"), value("old");
    for (const auto &c : cases) {
        EXPECT_TRUE(sb.setString(c.input));
        EXPECT_TRUE(sb.splitNameValue(name, value, c.unquote));
        EXPECT_EQ(text(name), c.name) << c.input;
        EXPECT_EQ(text(value), c.value) << c.input;
    }
}

TEST(StringBufferText, GetNamedValue) {
    StringBuffer sb("filename=f.txt; name=n;charset=utf-8"), v("old");
    EXPECT_TRUE(sb.getNamedValue("name", v));
    EXPECT_EQ(text(v), "n"); // not the tail of "filename"
    EXPECT_TRUE(sb.getNamedValue(" charset ", v));
    EXPECT_EQ(text(v), "utf-8");
    EXPECT_TRUE(sb.getNamedValue("filename", v));
    EXPECT_EQ(text(v), "f.txt");
    EXPECT_FALSE(sb.getNamedValue("Name", v)); // case matters
    // A failed lookup empties the output, which still held "f.txt" from the call before.
    EXPECT_TRUE(v.isEmpty());
    EXPECT_FALSE(sb.getNamedValue("", v));
}

TEST(StringBufferText, PiecesAtChars) {
    StringBuffer sb("key:value:x"), before("b"), after("a");
    // Both pieces are appended to what the outputs held, and the ':' itself goes to neither.
    EXPECT_TRUE(sb.splitAtFirstChar(':', before, after));
    EXPECT_EQ(text(before), "bkey");
    EXPECT_EQ(text(after), "avalue:x");
    EXPECT_TRUE(sb.setString(":v"));
    // Needed because the split appends; otherwise "bkey" would still be there and hide the empty
    // piece before the colon.
    before.clear();
    EXPECT_TRUE(sb.splitAtFirstChar(':', before, after));
    EXPECT_TRUE(before.isEmpty());
    EXPECT_FALSE(sb.splitAtFirstChar('#', before, after));

    StringBuffer path("a/b/c"), tail;
    // The source is cut at the last '/', which ends up in neither the path nor the tail.
    EXPECT_TRUE(path.takeTailAfterLastChar('/', tail));
    EXPECT_EQ(text(path), "a/b");
    EXPECT_EQ(text(tail), "c");
    StringBuffer latin("a\xE9"
                       "b");
    EXPECT_FALSE(latin.takeTailAfterLastChar('\xE9', tail)); // only bytes below 0x80 match
    StringBuffer empty;
    EXPECT_FALSE(empty.takeTailAfterLastChar('/', tail));
}

TEST(StringBufferText, FirstWordAndFirstLine) {
    StringBuffer sb("<");
    // Returns the number of bytes appended. The word ends at the first whitespace, so text with a
    // leading blank has an empty first word and adds nothing.
    EXPECT_EQ(sb.appendFirstWord("word\trest"), 4u);
    EXPECT_EQ(sb.appendFirstWord(" lead"), 0u);
    EXPECT_EQ(sb.appendFirstWord(nullptr), 0u);
    EXPECT_EQ(text(sb), "<word");

    // The result is the line's length before trimming and without its line end: 2 + 11 + 1 = 14,
    // although 11 characters are stored.
    EXPECT_EQ(sb.setFirstLine("  Hello WORLD \r\nnext", true, true), 14u);
    EXPECT_EQ(text(sb), "hello world");
    EXPECT_EQ(sb.setFirstLine("As Is\nx", false, false), 5u);
    EXPECT_EQ(text(sb), "As Is");
}

TEST(StringBufferText, WindowsErrorTexts) {
    StringBuffer sb("  ");
    // The blanks already in the buffer disappear too, so the trimming covers the whole text and
    // not just the added part.
    EXPECT_TRUE(sb.appendWindowsErrorText(10061));
    EXPECT_EQ(text(sb), "No connection could be made because the target machine actively refused it.");
    EXPECT_TRUE(sb.setString("Error: "));
    // A number without a text of its own still succeeds and appends "x".
    EXPECT_TRUE(sb.appendWindowsErrorText(987654));
    EXPECT_EQ(text(sb), "Error: x");
    // appendLastErrorText gets its number from errno. ENOENT maps to 2, whose text is expected
    // below; a library call placed in between could overwrite errno.
    errno = ENOENT;
    sb.clear();
    EXPECT_TRUE(sb.appendLastErrorText());
    EXPECT_EQ(text(sb), "The system cannot find the file specified.");
}

// The map is not reversible: EAGAIN and EINPROGRESS share 10035, and EPIPE and ECONNRESET share
// 10054. Zero stays zero.
TEST(PlatformErrors, ErrnoAndResolverCodesMapToWindowsNumbersWithTexts) {
    const std::pair<int, uint32_t> sockets[] = {
        {EINPROGRESS, 10035},
        {EAGAIN, 10035},
        {ECONNREFUSED, 10061},
        {ETIMEDOUT, 10060},
        {ECONNRESET, 10054},
        {EPIPE, 10054},
        {EHOSTUNREACH, 10065},
        {ENETUNREACH, 10051},
        {ENOENT, 2},
        {EACCES, 5},
        {0, 0},
    };
    for (const auto &s : sockets)
        EXPECT_EQ(platform::windowsErrorFromErrno(s.first), s.second) << s.first;
    EXPECT_EQ(platform::winsockErrorFromGai(EAI_NONAME), 11001u);
    EXPECT_EQ(platform::winsockErrorFromGai(EAI_AGAIN), 11002u);
    // Whatever number the maps give, the logs get a text for it.
    for (int e = 0; e < 140; ++e)
        EXPECT_NE(platform::windowsErrorText(platform::windowsErrorFromErrno(e)), nullptr) << "errno " << e;
    // The resolver codes are listed by name because their values, and even their sign, differ
    // between platforms, so a numeric range would not do.
    for (int g : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_MEMORY, EAI_FAMILY, EAI_SOCKTYPE, EAI_SERVICE, EAI_BADFLAGS})
        EXPECT_NE(platform::windowsErrorText(platform::winsockErrorFromGai(g)), nullptr) << "gai " << g;
}

// Tokens are two bytes long, so as long as each append is indivisible the text consists of aligned
// pairs, whatever order the threads ran in. A torn append would show up as a pair such as "ac".
TEST(TsStringBuffer, TwoWritersNeverInterleaveWithinAnAppend) {
    _tsStringBuffer ts;
    constexpr int kRounds = 20000;
    auto writer = [&ts](const char *token) {
        for (int i = 0; i < kRounds; ++i)
            ts.append(token);
    };
    std::thread a(writer, "ab"), b(writer, "cd");
    // Both threads must end before the text is read, and before ts and writer, which they use, go
    // out of scope.
    a.join();
    b.join();
    StringBuffer all;
    ASSERT_TRUE(ts.copyText(all));
    // Two threads times 20000 rounds times 2 bytes is 80000. The loop below relies on this even
    // size when it reads two bytes at a time.
    ASSERT_EQ(all.getSize(), 4u * kRounds);
    int ab = 0;
    for (uint32_t i = 0; i < all.getSize(); i += 2) {
        std::string pair(all.getString() + i, 2);
        ASSERT_TRUE(pair == "ab" || pair == "cd") << "torn append at " << i;
        ab += pair == "ab";
    }
    // Together with the size check this leaves exactly 20000 pairs for "cd", so no append was lost
    // or doubled.
    EXPECT_EQ(ab, kRounds);
}

TEST(TsStringBuffer, Operations) {
    _tsStringBuffer ts;
    EXPECT_TRUE(ts.endsWith(""));
    EXPECT_FALSE(ts.endsWith(nullptr));
    ts.append("TRAN> ");
    ts.appendInt(-42);
    EXPECT_TRUE(ts.endsWith("-42"));
    ts.shorten(3);
    EXPECT_TRUE(ts.endsWith("> "));
    // Six bytes are left here; asking to remove more empties the buffer.
    ts.shorten(100);
    EXPECT_TRUE(ts.endsWith(""));
    EXPECT_FALSE(ts.endsWith(" "));
    ts.append("x");
    ts.clear();
    StringBuffer out;
    ts.copyText(out);
    EXPECT_TRUE(out.isEmpty());
}
