/*
 * Checks the URL percent-encoders, the lenient URL decoder and the punycode encoder, first on
 * short literals and then against Python. Small helpers feed bytes to one call, expect it to
 * succeed and return the result as a std::string of explicit length, so NUL bytes take part in the
 * comparisons. The random URL inputs go to Python through a file and its answers are matched by
 * position, so both sides must keep the same order. The punycode lines carry their own code points
 * next to the expected text, so each can be checked alone.
 */
#include "sdk/codecs/urlcoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;

namespace {

using UrlEncoder = bool (*)(const void *, size_t, StringBuffer &);

std::string encodeWith(UrlEncoder enc, const std::string &in) {
    StringBuffer out;
    EXPECT_TRUE(enc(in.data(), in.size(), out));
    return std::string(out.getString(), out.getSize());
}

// The input is a C string and ends at its first NUL, but the result is built from pointer and
// size, so a byte decoded from %00 survives.
std::string urlDecoded(const char *text) {
    DataBuffer out;
    EXPECT_TRUE(urlDecodeAppend(text, out));
    return std::string(reinterpret_cast<const char *>(out.getData()), out.getSize());
}

// The encoder reads its input as 32-bit code points in host byte order, not as UTF-8: a six-letter
// label becomes 24 bytes of input. The output is plain bytes.
std::string punycode(const std::u32string &label) {
    DataBuffer in, out;
    for (char32_t c : label)
        EXPECT_TRUE(in.appendUInt32Host(static_cast<uint32_t>(c)));
    EXPECT_TRUE(punycodeEncode(in, out));
    return std::string(reinterpret_cast<const char *>(out.getData()), out.getSize());
}

} // namespace

TEST(UrlEncode, FlavoursKeepTheirOwnSets) {
    const std::string text = "a b,c/d~\xC3\xA9";
    // The two flavours differ here only in the comma. The accented letter is two UTF-8 bytes, and
    // each is escaped by itself.
    EXPECT_EQ(encodeWith(urlEncode, text), "a%20b,c%2Fd~%C3%A9");
    EXPECT_EQ(encodeWith(urlEncodeUnreserved, text), "a%20b%2Cc%2Fd~%C3%A9");
    EXPECT_EQ(encodeWith(urlEncodeRfc1738, "$+!*'(),~"), "$+!*'(),%7E");
    EXPECT_EQ(encodeWith(urlEncodeRfc2396, "~!*'()$+,"), "~!*'()%24%2B%2C");
    // NUL is encoded, not taken as the end of the keep set.
    EXPECT_EQ(encodeWith(urlEncode, std::string("a\0b", 3)), "a%00b");
}

TEST(UrlEncode, AppendsAndHandlesEmptyInput) {
    // The prefix shows that the encoder appends. A null pointer, even with a length of 5, and a
    // zero length both succeed and add nothing, so only the third call changes the text.
    StringBuffer out("x=");
    EXPECT_TRUE(urlEncode(nullptr, 5, out));
    EXPECT_TRUE(urlEncode("q", 0, out));
    EXPECT_TRUE(urlEncode("a&b", 3, out));
    EXPECT_STREQ(out.getString(), "x=a%26b");

    // Longer than the 50-byte gathering chunk.
    std::string many(120, '/');
    // The text grows from 120 to 360 characters, so the in-place form cannot simply write over
    // bytes it has yet to read.
    StringBuffer sb(many.c_str());
    EXPECT_TRUE(urlEncodeSbInPlace(sb));
    std::string expect;
    for (int i = 0; i < 120; ++i)
        expect += "%2F";
    EXPECT_EQ(std::string(sb.getString()), expect);
}

TEST(UrlDecode, LenientRules) {
    // Malformed escapes never fail the call. A cut-off escape is dropped together with its lone
    // digit, so "ab%4" gives "ab", while two characters that are not hex digits still produce one
    // byte.
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"a+b%41%4a", "a bAJ"}, {"ab%", "ab"}, {"ab%4", "ab"}, {"%zz", "\x43"}, {"", ""}, {"100%25", "100%"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlDecoded(c.in), c.out) << c.in;

    StringBuffer sb("name%3Dvalue+x");
    EXPECT_TRUE(urlDecodeSb(sb));
    EXPECT_STREQ(sb.getString(), "name=value x");
}

// Python's urllib is the oracle: each encoder against quote() with that encoder's safe set, and
// the decoder against unquote_to_bytes on '+'-as-space text with valid escapes.
TEST(UrlCoding, AgreesWithPythonOnRandomBytes) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 not available";
    // A fixed seed gives the same inputs on each run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    std::vector<std::string> inputs;
    for (int i = 0; i < 200; ++i) {
        // Lengths run from 1 to 64. An empty input would print empty fields, which the
        // whitespace-splitting reads below would skip, shifting the later answers.
        std::string s(1 + rng() % 64, '\0');
        for (char &c : s)
            c = static_cast<char>(rng() & 0xFF);
        inputs.push_back(s);
    }
    testsupport::TempDir dir;
    {
        // Hex keeps random newlines and NULs from breaking the one-record-per-line layout. The
        // inner scope closes the file before Python opens it.
        std::ofstream f(dir.file("in.txt"));
        for (const auto &s : inputs)
            f << testsupport::toHex(reinterpret_cast<const uint8_t *>(s.data()), s.size()) << "\n";
    }
    // quote() always keeps '~', which the RFC 1738 form encodes.
    const char *script = R"PY(
import sys, urllib.parse as u
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    form = u.quote_plus(b, safe=',')
    print(u.quote(b, safe=','), u.quote(b, safe="$+!*'(),").replace('~', '%7E'), u.quote(b, safe="!*'()"),
          u.quote(b, safe=''), u.unquote_to_bytes(form.replace('+', ' ')).hex(), form)
)PY";
    {
        std::ofstream f(dir.file("oracle.py"));
        f << script;
    }
    int rc = 0;
    std::string output =
        testsupport::runCommand("/usr/bin/python3 " + dir.file("oracle.py") + " " + dir.file("in.txt"), &rc);
    ASSERT_EQ(rc, 0);
    std::istringstream lines(output);
    for (const auto &s : inputs) {
        std::string e1, e1738, e2396, eUnres, decodedHex, plusForm;
        // Splitting on whitespace is enough because no field can contain any: the quoted forms
        // escape it or turn a space into '+', and the rest is hex.
        lines >> e1 >> e1738 >> e2396 >> eUnres >> decodedHex >> plusForm;
        EXPECT_EQ(encodeWith(urlEncode, s), e1);
        EXPECT_EQ(encodeWith(urlEncodeRfc1738, s), e1738);
        EXPECT_EQ(encodeWith(urlEncodeRfc2396, s), e2396);
        EXPECT_EQ(encodeWith(urlEncodeUnreserved, s), eUnres);
        // Form text with '+' for spaces decodes to the original bytes, as unquote_plus does.
        std::string ours = urlDecoded(plusForm.c_str());
        EXPECT_EQ(testsupport::toHex(reinterpret_cast<const uint8_t *>(ours.data()), ours.size()), decodedHex);
        EXPECT_EQ(ours, s);
    }
}

TEST(Punycode, LabelsAndBias) {
    // The basic letters come first, then a '-', then the encoded positions of the others. "abc"
    // therefore ends in a bare '-', while a label with no basic letter has no '-' at all.
    EXPECT_EQ(punycode(U"b\u00fccher"), "bcher-kva");
    EXPECT_EQ(punycode(U"m\u00fcnchen"), "mnchen-3ya");
    EXPECT_EQ(punycode(U"abc"), "abc-");
    EXPECT_EQ(punycode(U"\u00fc"), "tda");
    EXPECT_EQ(punycode(U""), "");
    EXPECT_EQ(punycodeAdapt(0, 1, true), 0u);
}

TEST(Punycode, OverflowIsRefused) {
    DataBuffer in, out;
    // Many copies of the largest code point push delta past 32 bits.
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE(in.appendUInt32Host(0x7FFFFFFF));
    // In the standard algorithm the first jump, from 128 to 0x7FFFFFFF, is multiplied by 1 and
    // still fits. After 64 code points are handled, the next jump of 0x80000000 is multiplied by
    // 65 and cannot fit.
    EXPECT_TRUE(in.appendUInt32Host(0xFFFFFFFF));
    EXPECT_FALSE(punycodeEncode(in, out));
}

// The RFC 3492 section 7.1 samples, as Python's own codec tests carry them, and Python's
// punycode codec on random labels.
TEST(Punycode, AgreesWithRfcSamplesAndPython) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 not available";
    int rc = 0;
    // The program sits inside double quotes for the shell, so its own strings use single quotes
    // and the tab is written as chr(9). Each line is comma-separated hex code points, a tab and
    // the expected encoding.
    std::string samples = testsupport::runCommand(
        "/usr/bin/python3 -c \"from test.test_codecs import punycode_testcases as t\n"
        "for u, p in t: print(','.join('%x' % ord(c) for c in u) + chr(9) + p.decode())\" 2>/dev/null",
        &rc);
    if (rc != 0 || samples.empty())
        SKIP_OR_FAIL() << "Python's codec test suite (libpython3.11-testsuite) is not installed";
    std::mt19937 rng(3492);
    std::ostringstream random;
    for (int i = 0; i < 100; ++i) {
        int n = 1 + static_cast<int>(rng() % 12);
        for (int j = 0; j < n; ++j) {
            // About a third of the points are lowercase ASCII and the rest lie in 0xA0 to 0x209F,
            // well below the surrogates, so each is a valid character for Python.
            uint32_t c = (rng() % 3 == 0) ? 'a' + rng() % 26 : 0xA0 + rng() % 0x2000;
            random << std::hex << c << (j + 1 < n ? "," : "");
        }
        random << "\n";
    }
    testsupport::TempDir dir;
    {
        std::ofstream f(dir.file("labels.txt"));
        f << random.str();
    }
    std::string pyOut = testsupport::runCommand(
        "/usr/bin/python3 -c \"import sys\nfor l in open(sys.argv[1]):\n"
        "  cps = [int(x, 16) for x in l.strip().split(',')]\n"
        "  print(','.join('%x' % c for c in cps) + chr(9) + ''.join(map(chr, cps)).encode('punycode').decode())\" " +
            dir.file("labels.txt"),
        &rc);
    ASSERT_EQ(rc, 0);

    int checked = 0;
    // Both outputs use the same line layout and end in a newline, so they can be joined and read
    // by one loop.
    std::istringstream lines(samples + pyOut);
    std::string line;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        std::u32string label;
        std::istringstream points(line.substr(0, tab));
        for (std::string hex; std::getline(points, hex, ',');)
            label += static_cast<char32_t>(std::stoul(hex, nullptr, 16));
        std::string ours = punycode(label);
        // The RFC samples keep the capitals of their basic code points; compare them case-folded.
        for (char &c : ours)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string expect = line.substr(tab + 1);
        for (char &c : expect)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(ours, expect) << line;
        ++checked;
    }
    // The random labels alone give 100 lines, so passing this needs at least one RFC sample as
    // well.
    EXPECT_GT(checked, 100);
}

// The XString form reads whole code points (an astral character is one, not two surrogates) and
// appends to what the output holds.
TEST(Punycode, EncodeStringAppendsTheLabel) {
    LogNull log;
    XString out("xn--");
    XString text;
    text.setFromUtf16(u"b\u00fccher");
    ASSERT_TRUE(punycodeEncodeString(text, out, log));
    EXPECT_STREQ(out.getUtf8(), "xn--bcher-kva");

    XString astral, encoded;
    astral.setFromUtf16(u"\U0001F600x");
    ASSERT_TRUE(punycodeEncodeString(astral, encoded, log));
    EXPECT_STREQ(encoded.getUtf8(), "x-iv3s");

    // An empty label succeeds and writes nothing, not even the delimiter.
    XString empty, none;
    EXPECT_TRUE(punycodeEncodeString(empty, none, log));
    EXPECT_TRUE(none.isEmpty());
}
