// XString comparison, search and editing against Python's str operations on random text, the
// choice of form each operation works on, and the converted copies.
#include <random>

#include "common/codectest.h"
#include "platform/os/codepage.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace codectest;

namespace {

// Sets the process code pages for one test.
struct CodePages {
    // Sets the ANSI page to the given one and leaves the second page at 0. The setting is
    // process-wide, so the object must outlive the ANSI conversions that depend on it.
    explicit CodePages(int ansi) { platform::setCodePages(ansi, 0); }
    // Ends with both pages at 0, whatever they were before the constructor ran.
    ~CodePages() { platform::setCodePages(0, 0); }
};

// Characters whose simple case mapping is Python's: ASCII, Latin-1 and Latin Extended letters,
// Cyrillic, Greek without sigma, CJK (no case) and a character beyond the BMP.
const std::vector<std::string> kAlphabet = {"a",
                                            "B",
                                            "c",
                                            "A",
                                            "b",
                                            " ",
                                            "\xC3\xA9",
                                            "\xC3\x89",
                                            "\xC3\xB1",
                                            "\xC5\xA0",
                                            "\xC5\xA1",
                                            "\xD0\x96",
                                            "\xD0\xB6",
                                            "\xCF\x89",
                                            "\xCE\xA9",
                                            "\xE6\x97\xA5",
                                            "\xF0\x9F\x98\x80",
                                            "-"};

// Draws 0 to maxChars whole characters, so the limit counts characters and not bytes, and the
// result is valid UTF-8. Plain modulo on the mt19937 output is used: unlike the standard
// distributions, it gives the same text for a seed on any standard library.
std::string randomAlphabetText(std::mt19937 &rng, size_t maxChars) {
    std::string s;
    const size_t n = rng() % (maxChars + 1);
    for (size_t i = 0; i < n; ++i)
        s += kAlphabet[rng() % kAlphabet.size()];
    return s;
}

// Passes the size explicitly so that a comparison covers the full value and does not stop at a
// zero byte.
std::string utf8(XString &x) {
    return std::string(x.getUtf8(), x.getSizeUtf8());
}

} // namespace

// Each line of Python's output answers one operation on (text, pattern, replacement).
TEST(XStringEdit, AgainstPythonStr) {
    // All cases are generated first and sent to a single Python run, then replayed against XString
    // in the same order. The fixed seed makes a failing case come back on the next run.
    std::mt19937 rng(77);
    std::vector<std::string> records;
    struct Case {
        std::string s, p, r;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 300; ++i) {
        // Braced initializers are evaluated left to right, so the text, pattern and replacement
        // are drawn from the generator in a defined order.
        Case c{randomAlphabetText(rng, 12), randomAlphabetText(rng, 2), randomAlphabetText(rng, 3)};
        // An empty pattern has its own meaning in Python: "ab".count("") is 3, "ab".replace("",
        // "x") is "xaxbx", and partition("") raises ValueError, which would end the whole run.
        if (c.p.empty()) c.p = "a";
        cases.push_back(c);
        records.push_back(c.s);
        records.push_back(c.p);
        records.push_back(c.r);
    }
    // Records travel as hex lines in both directions, so spaces, non-ASCII characters and empty
    // strings survive the pipe. In out(), bool is tested before int because a Python bool is also
    // an int and would otherwise print as "True". The order of the out() calls must match the
    // order of the checks in the loop below, since results are matched by position alone.
    const std::string program = "import sys\n"
                                "lines = [bytes.fromhex(l).decode('utf-8') for l in sys.stdin]\n"
                                "def out(v):\n"
                                "    if isinstance(v, bool): v = str(int(v))\n"
                                "    elif isinstance(v, int): v = str(v)\n"
                                "    print(v.encode('utf-8').hex())\n"
                                "def u16(t): return len(t.encode('utf-16-le')) // 2\n"
                                "for i in range(0, len(lines), 3):\n"
                                "    s, p, r = lines[i:i+3]\n"
                                "    out(s.replace(p, r)); out(s.count(p))\n"
                                "    out(s.replace(p, r, 1))\n"
                                "    a, m, b = s.rpartition(p); out(a + r + b if m else s)\n"
                                "    out(p in s); k = s.find(p); out(u16(s[:k]) if k >= 0 else -1)\n"
                                "    out(s.startswith(p)); out(s.endswith(p))\n"
                                "    out(s.lower().startswith(p.lower())); out(s.lower().endswith(p.lower()))\n"
                                "    out(s.partition(p)[0]); out(s.partition(p)[0] + (p if p in s else ''))\n"
                                "    out(s.lower()); out(s.upper()); out(s.lower() == p.lower())\n"
                                "    lp, ls = p.lower(), s.lower(); n = ls.count(lp)\n"
                                "    out(n)\n";
    const std::vector<std::string> py = hexLines(python(program, hexRecords(records)));
    // The program prints 16 values per case. This has to be a fatal check, because the loop
    // indexes py without testing bounds.
    ASSERT_EQ(py.size(), cases.size() * 16);
    size_t k = 0;
    for (const Case &c : cases) {
        const char *s = c.s.c_str(), *p = c.p.c_str(), *r = c.r.c_str();
        const std::string where = "s=" + c.s + " p=" + c.p + " r=" + c.r;
        XString x(s);
        // Each editing operation gets a fresh XString, as the edits change the value in place. The
        // returned number is compared with Python's count, which like replace takes
        // non-overlapping matches from the left: "aa" occurs once in "aaa".
        const uint32_t n = x.replaceAllUtf8(p, r, false);
        EXPECT_EQ(utf8(x), py[k++]) << where;
        EXPECT_EQ(std::to_string(n), py[k++]) << where;
        XString first(s);
        first.replaceFirstUtf8(p, r, false);
        EXPECT_EQ(utf8(first), py[k++]) << where;
        XString last(s);
        // Python's str has no replace-last, so the expected text is joined from rpartition: "abab"
        // with "ab" replaced by "X" gives "abX". Without a match the text stays as it was.
        last.replaceLastUtf8(p, r);
        EXPECT_EQ(utf8(last), py[k++]) << where;
        XString v(s);
        EXPECT_EQ(v.containsUtf8(p) ? "1" : "0", py[k++]) << where;
        // Python's find counts code points, so the program converts the position to UTF-16 units:
        // for U+1F600 followed by "b", find gives 1 and the expected index is 2. A missing pattern
        // gives -1.
        EXPECT_EQ(std::to_string(v.indexOfUtf8(p)), py[k++]) << where;
        EXPECT_EQ(v.beginsWithUtf8(p, false) ? "1" : "0", py[k++]) << where;
        EXPECT_EQ(v.endsWithUtf8(p, false) ? "1" : "0", py[k++]) << where;
        // With ignoreCase the bytes of the same length are compared: every letter here keeps its
        // UTF-8 length under case mapping.
        EXPECT_EQ(v.beginsWithUtf8(p, true) ? "1" : "0", py[k++]) << where;
        EXPECT_EQ(v.endsWithUtf8(p, true) ? "1" : "0", py[k++]) << where;
        XString cut(s), keep(s);
        // The flag decides whether the marker itself stays: "abc" cut at "b" becomes "a" with
        // false and "ab" with true. Without a match both leave the whole text.
        cut.truncateAtUtf8(p, false);
        keep.truncateAtUtf8(p, true);
        EXPECT_EQ(utf8(cut), py[k++]) << where;
        EXPECT_EQ(utf8(keep), py[k++]) << where;
        XString lower(s), upper(s);
        lower.toLowerCase();
        upper.toUpperCase();
        EXPECT_EQ(utf8(lower), py[k++]) << where;
        EXPECT_EQ(utf8(upper), py[k++]) << where;
        EXPECT_EQ(v.equalsIgnoreCaseUtf8(p) ? "1" : "0", py[k++]) << where;
        XString folded(s);
        // Only the number of replacements is compared, against a count on the lowercased text and
        // pattern. The resulting text has no counterpart here, since str.replace cannot ignore
        // case.
        EXPECT_EQ(std::to_string(folded.replaceAllUtf8(p, r, true)), py[k++]) << where;
    }
}

TEST(XStringEdit, CaseInsensitiveEquality) {
    // The literal is split after \x89 because a hex escape takes as many hex digits as follow, and
    // the C of "COLE" is one. The split literals further down have the same reason.
    XString upper("STRASSE"),
        ecole("\xC3\x89"
              "COLE"),
        numeral("\xE2\x85\xA0"), abc("abc"), fw("\xEF\xBC\xA1");
    EXPECT_TRUE(upper.equalsIgnoreCaseUtf8("strasse"));
    EXPECT_TRUE(ecole.equalsIgnoreCaseUtf8("\xC3\xA9"
                                           "cole"));
    EXPECT_FALSE(numeral.equalsIgnoreCaseUtf8("\xE2\x85\xB0")); // U+2160 / U+2170: no simple mapping here
    // A prefix is not a match, whichever side is the shorter.
    EXPECT_FALSE(abc.equalsIgnoreCaseUtf8("ab"));
    EXPECT_FALSE(abc.equalsIgnoreCaseUtf8("abcd"));
    EXPECT_TRUE(abc.equalsIgnoreCaseUtf8("\xEF\xBB\xBF"
                                         "ABC"));         // BOM skipped
    EXPECT_TRUE(fw.equalsIgnoreCaseUtf8("\xEF\xBD\x81")); // EF BC A1 is no BOM: compared in full
    EXPECT_FALSE(abc.equalsIgnoreCaseUtf8("a\xC3\xA9"));
    XString empty;
    // Null counts as an empty string here, and so does UTF-16 text that holds only a BOM.
    EXPECT_TRUE(empty.equalsIgnoreCaseUtf8(nullptr));
    EXPECT_TRUE(empty.equalsIgnoreCaseUtf16(u"\xFEFF"));
    EXPECT_TRUE(ecole.equalsIgnoreCaseUtf16(u"\u00e9COLE"));
    EXPECT_FALSE(ecole.equalsIgnoreCaseUtf16(u"\u00e9COL"));
    EXPECT_TRUE(abc.equalsIgnoreCaseAscii("ABC"));
    EXPECT_FALSE(ecole.equalsIgnoreCaseAscii("\xC3\x89"
                                             "COLE")); // a non-ASCII value never
    // equalsIgnoreCaseX on each pair of forms.
    CodePages cp(1252);
    XString ansi, wide, utf;
    ansi.setFromAnsi("CAF\xC9");
    wide.setFromUtf16(u"caf\u00e9");
    utf.setFromUtf8("Caf\xC3\xA9");
    EXPECT_TRUE(ansi.equalsIgnoreCaseX(wide));
    EXPECT_TRUE(wide.equalsIgnoreCaseX(ansi));
    EXPECT_TRUE(utf.equalsIgnoreCaseX(ansi));
    XString ansi2;
    // Both values now hold ANSI text with the same byte 0xC9, and only the ASCII letters differ in
    // case.
    ansi2.setFromAnsi("caf\xC9");
    EXPECT_TRUE(ansi.equalsIgnoreCaseX(ansi2));
}

TEST(XStringEdit, AnsiComparisonsAndSearch) {
    CodePages cp(1252);
    XString jp("\xE6\x97\xA5"), cafe("caf\xC3\xA9");
    EXPECT_FALSE(jp.equalsAnsi("?")); // no lossless ANSI form, whatever the converter made of it
    EXPECT_TRUE(cafe.equalsAnsi("caf\xE9"));
    EXPECT_TRUE(cafe.equalsIgnoreCaseAnsi("CAF\xE9"));
    EXPECT_TRUE(cafe.containsIgnoreCaseUtf8("AF\xC3\xA9"));
    EXPECT_FALSE(cafe.containsUtf8(nullptr));
    XString aeb("a\xC3\xA9"
                "b");
    // The two characters before "b" take 2 UTF-16 units but 3 UTF-8 bytes.
    EXPECT_EQ(aeb.indexOfUtf8("b"), 2); // UTF-16 units, not bytes
    // Empty and null differ in searches: an empty pattern is found at the start, a null one is
    // never found. The beginsWithUtf8 checks below follow the same rule.
    EXPECT_EQ(aeb.indexOfUtf8(""), 0);
    EXPECT_EQ(aeb.indexOfUtf8(nullptr), -1);
    XString ecole("\xC3\xA9"
                  "cole");
    EXPECT_TRUE(ecole.beginsWithUtf8("\xC3\x89"
                                     "C",
                                     true));
    EXPECT_FALSE(ecole.beginsWithUtf8("\xC3\x89"
                                      "C",
                                      false));
    EXPECT_TRUE(ecole.endsWithUtf8("OLE", true));
    EXPECT_TRUE(ecole.beginsWithUtf8("", false));
    EXPECT_FALSE(ecole.beginsWithUtf8(nullptr, false));
    EXPECT_TRUE(ecole.matchesWildcard("*co*", true));
    EXPECT_FALSE(ecole.is7bit());
    XString path("a/b/c");
    // The returned text starts at the last slash itself, not after it.
    EXPECT_STREQ(path.findLastCharUtf8('/'), "/c");

    XString html("x<b>text</b>y"), out("old");
    // With a second marker, the extraction starts after the first ">" that follows "<". With a
    // null end marker it runs to the end of the text.
    EXPECT_TRUE(html.extractBetween("<", ">", nullptr, out));
    EXPECT_TRUE(out.equalsUtf8("text</b>y"));
    EXPECT_TRUE(html.extractBetween("<b>", nullptr, "</b>", out));
    EXPECT_TRUE(out.equalsUtf8("text"));
    XString none("no markers");
    // A failed extraction empties the output, which still held "text" from the call before.
    EXPECT_FALSE(none.extractBetween("<", ">", nullptr, out));
    EXPECT_TRUE(out.isEmpty());
}

TEST(XStringEdit, FormsAfterEditing) {
    // A case-insensitive replacement of non-ASCII text goes through UTF-16 and leaves UTF-8 valid.
    XString ee("\xC3\xA9\xC3\x89");
    EXPECT_EQ(ee.replaceAllUtf8("\xC3\x89", "E", true), 2u);
    EXPECT_TRUE(ee.isUtf8Valid());
    EXPECT_FALSE(ee.isWideValid());
    EXPECT_TRUE(ee.equalsUtf8("EE"));

    XString abcd("abcd");
    // Four bytes for four characters, so the UTF-8 form can be cut directly and stays valid.
    abcd.shortenBy(2);
    EXPECT_TRUE(abcd.isUtf8Valid());
    EXPECT_TRUE(abcd.equalsUtf8("ab"));
    XString aebc("a\xC3\xA9"
                 "bc");
    aebc.shortenBy(2);
    EXPECT_FALSE(aebc.isUtf8Valid()); // 5 bytes for 4 characters: rebuilt from UTF-16
    EXPECT_TRUE(aebc.equalsUtf8("a\xC3\xA9"));
    // Asking for more characters than the two that remain empties the value.
    aebc.shortenBy(9);
    EXPECT_TRUE(aebc.isEmpty());

    CodePages cp(1252);
    XString ansi;
    ansi.setFromAnsi("abc");
    ansi.toUpperCase();
    // The form flags are read before equalsUtf8, so that the comparison cannot influence them.
    EXPECT_TRUE(ansi.isAnsiValid());
    EXPECT_FALSE(ansi.isUtf8Valid());
    EXPECT_TRUE(ansi.equalsUtf8("ABC"));
    // The Latin byte fold would give 0xFF for 0xDF and miss 0x8A: such text is cased in UTF-16.
    XString latin;
    latin.setFromAnsi("Stra\xDF"
                      "e \x8A");
    latin.toLowerCase();
    EXPECT_TRUE(latin.equalsUtf8("stra\xC3\x9F"
                                 "e \xC5\xA1"))
        << latin.getUtf8();
    // In 1252, 0xFF is U+00FF, whose capital U+0178 sits at 0x9F. Subtracting 0x20 from the byte
    // would give 0xDF, the sharp s.
    latin.setFromAnsi("\xFF\xE9");
    latin.toUpperCase();
    EXPECT_TRUE(latin.equalsUtf8("\xC5\xB8\xC3\x89")) << latin.getUtf8();
    {
        // With 1251 even pure ASCII text is cased through UTF-16, whereas the same steps under
        // 1252 above kept the ANSI form.
        CodePages cyrillic(1251);
        XString x;
        x.setFromAnsi("abc");
        x.toUpperCase();
        EXPECT_TRUE(x.isWideValid());
        EXPECT_FALSE(x.isAnsiValid());
        EXPECT_TRUE(x.equalsUtf8("ABC"));
    }

    // The character operations edit ANSI when it is valid, else UTF-16.
    XString a;
    a.setFromAnsi("a-b-c\xE9");
    a.removeChar('-');
    EXPECT_TRUE(a.isAnsiValid());
    EXPECT_FALSE(a.isUtf8Valid());
    EXPECT_TRUE(a.equalsUtf8("abc\xC3\xA9"));
    XString u("a-b-\xC3\xA9");
    u.replaceChar('-', '+');
    EXPECT_TRUE(u.isWideValid());
    EXPECT_TRUE(u.equalsUtf8("a+b+\xC3\xA9"));
    u.replaceChar('\xE9', 'e'); // an ANSI character against a UTF-8 value
    EXPECT_TRUE(u.equalsUtf8("a+b+e"));
    XString t("key=value");
    // The separator is removed along with what follows it.
    t.truncateAtChar('=');
    EXPECT_TRUE(t.equalsUtf8("key"));
    XString hexText("abc");
    EXPECT_TRUE(hexText.prependZeroIfOdd());
    EXPECT_TRUE(hexText.equalsUtf8("0abc"));
    // The length is now 4, so nothing is added. The return value is true again and therefore does
    // not tell whether a zero was prepended.
    EXPECT_TRUE(hexText.prependZeroIfOdd());
    EXPECT_TRUE(hexText.equalsUtf8("0abc"));

    StringBuffer sb("a-\xC3\xA9-b");
    sb.replaceCharUtf8('-', '_');
    EXPECT_EQ(text(sb), "a_\xC3\xA9_b");
    // The character 0xE9 matches the two-byte sequence C3 A9, so the buffer shrinks from 6 bytes
    // to 5.
    sb.replaceCharUtf8('\xE9', 'e');
    EXPECT_EQ(text(sb), "a_e_b");
    sb.replaceCharUtf8('_', '.');
    EXPECT_EQ(text(sb), "a.e.b");
}

TEST(XStringEdit, ReplaceVariables) {
    _svHashMap *map = _svHashMap::createNewObject(0);
    ASSERT_NE(map, nullptr);
    map->hashInsertString("name", "J\xC3\xA9r\xC3\xB4me & \"co\"");
    map->hashInsertString("n", "1");
    // Covers the placeholder rules in one text: {$x.n} finds the key "n", the part after the dot;
    // an unknown name becomes empty text; "{ $n}" with its space and the unclosed "{$n" are left
    // untouched.
    XString x("Hi {$name}, {$x.n} {$missing}!{ $n} {$n");
    EXPECT_TRUE(x.replaceVariables(*map, kEncJson));
    // The JSON encoding puts a backslash before the quotes but leaves the accented letters and the
    // ampersand alone.
    EXPECT_TRUE(x.equalsUtf8("Hi J\xC3\xA9r\xC3\xB4me & \\\"co\\\", 1 !{ $n} {$n")) << x.getUtf8();
    XString url("q={$name}");
    EXPECT_TRUE(url.replaceVariables(*map, kEncUrl));
    // The URL encoding works on the UTF-8 bytes, so one accented letter becomes two escapes, and a
    // space becomes %20 rather than a plus sign.
    EXPECT_TRUE(url.equalsUtf8("q=J%C3%A9r%C3%B4me%20%26%20%22co%22")) << url.getUtf8();
    delete map;
}

TEST(XStringEdit, ConvertedCopies) {
    CodePages cp(1252);
    XString v("caf\xC3\xA9");
    DataBuffer out;
    EXPECT_TRUE(v.getConverted(65001, out));
    EXPECT_EQ(bytesOf(out), "caf\xC3\xA9");
    // Cleared between calls so that bytes from one conversion cannot enter the next comparison.
    out.clear();
    EXPECT_TRUE(v.getConvertedWithBom(65001, out));
    EXPECT_EQ(bytesOf(out), "\xEF\xBB\xBF"
                            "caf\xC3\xA9");
    out.clear();
    EXPECT_TRUE(v.getConvertedWithBom(1201, out));
    // Big-endian UTF-16: a 2-byte BOM and four 2-byte units make 10. The length is given because
    // the literal contains zero bytes, at which a plain C string would end.
    EXPECT_EQ(bytesOf(out), std::string("\xFE\xFF\0c\0a\0f\0\xE9", 10));
    out.clear();
    EXPECT_TRUE(v.getConvertedWithBom(12000, out)); // no BOM for UTF-32
    // Four characters of 4 bytes each; a BOM would make it 20.
    EXPECT_EQ(out.getSize(), 16u);
    out.clear();
    EXPECT_TRUE(v.getConvertedByName("windows-1252", false, out));
    EXPECT_EQ(bytesOf(out), "caf\xE9");
    out.clear();
    _svCharset latin1;
    latin1.setByName("iso-8859-1");
    EXPECT_TRUE(v.getConvertedCharsetWithBom(latin1, out));
    // A single-byte charset gets no BOM even from the variant that can add one.
    EXPECT_EQ(bytesOf(out), "caf\xE9");
    // From a valid UTF-16 form the bytes are copied.
    XString w;
    w.setFromUtf16(u"\u00e9");
    out.clear();
    EXPECT_TRUE(w.getConverted(1200, out));
    EXPECT_EQ(bytesOf(out), std::string("\xE9\0", 2));
    // Ids 1 to 99 decode the value as encoded text; 37 is a code page.
    XString b64("TWFu");
    out.clear();
    EXPECT_TRUE(b64.getConverted(kEncBase64, out));
    EXPECT_EQ(bytesOf(out), "Man");
    XString hexText("4d616e");
    out.clear();
    EXPECT_TRUE(hexText.getConvertedWithBom(kEncHex, out));
    EXPECT_EQ(bytesOf(out), "Man");
    XString ab("AB");
    out.clear();
    // Although 37 lies between 1 and 99, it converts the text to EBCDIC, where A and B are 0xC1
    // and 0xC2.
    EXPECT_TRUE(ab.getConverted(37, out));
    EXPECT_EQ(bytesOf(out), "\xC1\xC2");
    XString empty;
    out.clear();
    // An empty value converts successfully to zero bytes.
    EXPECT_TRUE(empty.getConverted(1252, out));
    EXPECT_EQ(out.getSize(), 0u);
}
