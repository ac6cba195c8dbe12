// Percent, JSON and XML escaping of StringBuffer against Python's urllib, json and XML parser, and
// the hexadecimal forms.
#include <random>

#include "common/codectest.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using namespace codectest;

namespace {

// Random strings over a pool of pieces: ASCII, the characters the escapers care about, UTF-8.
std::vector<std::string> randomTexts(uint32_t seed, const std::vector<std::string> &pool, int count) {
    // The standard fixes the sequence mt19937 gives for a seed, so a failing text comes back on
    // the next run and on other platforms. Taking the remainder directly keeps that property,
    // which the library's distributions do not promise.
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string s;
        // Gives 0 to 39 pieces, so empty texts can occur too. The length in bytes may be larger,
        // since a piece can hold several bytes.
        const int n = static_cast<int>(rng() % 40);
        for (int k = 0; k < n; ++k)
            s += pool[rng() % pool.size()];
        texts.push_back(s);
    }
    return texts;
}

using PercentEncoder = bool (StringBuffer::*)();

} // namespace

// The four encoders differ in what they keep. A space becomes %20 in three of them and + in
// percentEncodeQuery, and a plus sign stays as it is just in percentEncodePath. A percent sign
// already in the text is not encoded again: %41 comes out of percentEncodeStrict as %41, not as
// %2541. Bytes above 0x7F are encoded one by one, so C3 A9 gives %C3%A9.
TEST(PercentEncoding, KeepSetsAndUtf8) {
    const struct {
        PercentEncoder encode;
        const char *in, *out;
    } cases[] = {
        {&StringBuffer::percentEncodeStrict, "/a b/~x_y.z-%41", "/a%20b/~x_y.z-%41"},
        {&StringBuffer::percentEncodeStrict, "\xC3\xA9", "%C3%A9"},
        {&StringBuffer::percentEncodeStrict,
         "\xC3"
         "A/",
         "%C3A/"}, // a lead byte never takes the next one
        {&StringBuffer::percentEncodeStrict, "a+b,c@d", "a%2Bb%2Cc%40d"},
        {&StringBuffer::percentEncodePath, "a+b,c@d:e=f*(g)!$'<>", "a+b,c@d:e=f*(g)!$'<>"},
        {&StringBuffer::percentEncodePath, "a b?c&d#", "a%20b%3Fc%26d%23"},
        {&StringBuffer::percentEncodeQueryStrict, "a=b&c?d/e f+g", "a=b&c?d/e%20f%2Bg"},
        {&StringBuffer::percentEncodeQuery, "a b+c,d*e", "a+b%2Bc%2Cd%2Ae"},
        {&StringBuffer::percentEncodeQuery, "x=1&y=(2)!$'@:~", "x=1&y=(2)!$'@:~"},
        {&StringBuffer::percentEncodeQuery, "\x01\x7F\xFF", "%01%7F%FF"},
    };
    for (const auto &c : cases) {
        StringBuffer sb(c.in);
        EXPECT_TRUE((sb.*c.encode)());
        EXPECT_EQ(text(sb), c.out) << c.in;
    }
}

// A text that needs nothing keeps its storage, inline or on the heap; one that does lives in a new
// block afterwards and a failed allocation changes nothing.
TEST(Escaping, StorageIsKeptOrReplacedWhole) {
    StringBuffer small("abc");
    // The address is compared as well as the result, because equal text alone would not show that
    // the storage was left in place.
    const char *before = small.getString();
    EXPECT_TRUE(small.percentEncodeStrict());
    EXPECT_TRUE(small.jsonEscape());
    EXPECT_EQ(small.getString(), before);

    StringBuffer large(std::string(200, 'x').c_str());
    before = large.getString();
    EXPECT_TRUE(large.percentEncodeQuery());
    EXPECT_EQ(large.getString(), before);

    // jsonEscape has the same signature as the percent encoders, so the one member pointer type
    // serves for it too. xmlEscapeFrom takes an offset and is tested on its own below.
    const PercentEncoder rebuilders[] = {&StringBuffer::percentEncodeStrict, &StringBuffer::percentEncodePath,
                                         &StringBuffer::percentEncodeQueryStrict, &StringBuffer::percentEncodeQuery,
                                         &StringBuffer::jsonEscape};
    for (PercentEncoder encode : rebuilders) {
        // This text gives each of the five something to change: the space for the percent
        // encoders, even the path one that keeps < and >, and the quotes and newline for
        // jsonEscape. Without a change there would be no allocation to fail.
        StringBuffer sb("a \"b\"\n<&>");
        // Armed after the buffer has been built, so that the failure meets the escaping and not
        // the constructor. It is set back to 0 before the text is read, so the check itself runs
        // under normal conditions.
        setAllocFailureForTests(1);
        EXPECT_FALSE((sb.*encode)());
        setAllocFailureForTests(0);
        EXPECT_EQ(text(sb), "a \"b\"\n<&>");
    }
    StringBuffer sb("a<b");
    setAllocFailureForTests(1);
    EXPECT_FALSE(sb.xmlEscapeFrom(0));
    setAllocFailureForTests(0);
    EXPECT_EQ(text(sb), "a<b");
}

TEST(PercentEncoding, AgreesWithUrllibQuote) {
    SKIP_WITHOUT_PROGRAM(kPython);
    // The lone C3 and 80 at the end make texts that are not valid UTF-8. Python is given bytes
    // rather than a string for that reason, and both sides have to encode byte by byte.
    const auto texts = randomTexts(1106,
                                   {"a",
                                    "Z",
                                    "7",
                                    " ",
                                    "%",
                                    "+",
                                    ",",
                                    "*",
                                    "/",
                                    "?",
                                    "&",
                                    "=",
                                    "@",
                                    "!",
                                    "$",
                                    "'",
                                    "(",
                                    ")",
                                    ":",
                                    "<",
                                    ">",
                                    "~",
                                    "_",
                                    ".",
                                    "-",
                                    "#",
                                    "\"",
                                    "\t",
                                    "\x7F",
                                    "\xC3\xA9",
                                    "\xE2\x82\xAC",
                                    "\xF0\x9F\x98\x80",
                                    "\xC3",
                                    "\x80"},
                                   300);
    // The script prints four results for a text, in the order of the encoders array below. Each
    // safe set contains the percent sign, since our encoders keep it, and quote_plus is used for
    // the last because it turns a space into a plus sign. The results travel as hex so that no
    // byte can break a line.
    const auto lines = hexLines(python(R"(
import sys
from urllib.parse import quote, quote_plus
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    for out in (quote(b, safe="-./_~%"), quote(b, safe="!$'()*+,-./:<=>_~%@"),
                quote(b, safe="&-./=?_~%"), quote_plus(b, safe="!$%&'()-./:<=>?_~@")):
        print(out.encode().hex())
)",
                                       hexRecords(texts)));
    // The indexing below relies on this count, so the test stops here if the script died or
    // printed too little.
    ASSERT_EQ(lines.size(), 4 * texts.size());
    const PercentEncoder encoders[] = {&StringBuffer::percentEncodeStrict, &StringBuffer::percentEncodePath,
                                       &StringBuffer::percentEncodeQueryStrict, &StringBuffer::percentEncodeQuery};
    for (size_t i = 0; i < texts.size(); ++i) {
        for (int k = 0; k < 4; ++k) {
            StringBuffer sb;
            EXPECT_TRUE(sb.appendN(texts[i].data(), texts[i].size()));
            EXPECT_TRUE((sb.*encoders[k])());
            EXPECT_EQ(text(sb), lines[4 * i + k]) << "encoder " << k << " of " << texts[i];
        }
    }
}

TEST(JsonEscaping, EscapesAndUnescapes) {
    const struct {
        const char *in, *out;
    } escapes[] = {
        {"\x01", "\\u0001"},      {"a/b\x7F", "a/b\x7F"}, {"\"\\\b\t\n\f\r\x1F", "\\\"\\\\\\b\\t\\n\\f\\r\\u001F"},
        {"\xC3\xA9", "\xC3\xA9"}, {"\xC3\"", "\xC3\\\""}, // a quote after a lead byte is still escaped
    };
    for (const auto &c : escapes) {
        StringBuffer sb(c.in);
        EXPECT_TRUE(sb.jsonEscape());
        EXPECT_EQ(text(sb), c.out) << hex(c.in);
    }

    const struct {
        std::string in, out;
    } unescapes[] = {
        {"\\u00e9", "\xC3\xA9"},
        {"\\u20AC\\/\\\"", "\xE2\x82\xAC/\""},
        {"a\\xb", "ab"},                        // an unknown escape loses its backslash and itself
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"}, // a surrogate pair is one character
        {"\\ud83d", "\xED\xA0\xBD"},            // a lone surrogate keeps its 3-byte form
        {"\\ud83dx\\ude00", "\xED\xA0\xBDx\xED\xB8\x80"},
        {"\\ud83d\\u0041", "\xED\xA0\xBD"
                           "A"},
        {"\\u12", "12"},       // too short: the rest is plain text
        {"\\u00zz!", "00zz!"}, // not hex: likewise
        {"ab\\", "ab"},
        {"ab\\u", "ab"},
        {std::string(250, 'x') + "\\n", std::string(250, 'x') + "\n"},
    };
    for (const auto &c : unescapes) {
        // The buffer starts with a character of its own to show that the unescaped text is
        // appended and does not replace what was there.
        StringBuffer out(">");
        EXPECT_TRUE(jsonUnescapeToSb(c.in.data(), static_cast<uint32_t>(c.in.size()), out));
        EXPECT_EQ(text(out), ">" + c.out) << c.in;
    }
    StringBuffer out;
    // The length decides, not the text: with 0 the x is not read, and the call still succeeds.
    EXPECT_TRUE(jsonUnescapeToSb("x", 0, out));
    EXPECT_TRUE(out.isEmpty());
}

// The fixed block a chunk writer gathers output in is wiped when it ends if the output is secure (a
// PIN unescaped from a JSON text passes through it), and left alone otherwise.
TEST(ChunkWriterBlock, WipedOnlyForASecureOutput) {
    for (const bool secure : {true, false}) {
        using Writer = ChunkWriter<StringBuffer, 16>;
        StringBuffer out;
        out.setSecure(secure);
        // The writer is built in raw storage owned by the test, so the bytes of its block can
        // still be looked at after its destructor has run. Placement new needs the storage aligned
        // for the type, hence alignas.
        alignas(Writer) unsigned char storage[sizeof(Writer)];
        Writer *w = new (storage) Writer(out);
        for (const char c : std::string("4711"))
            w->put(static_cast<uint8_t>(c));
        // Placement new has no matching automatic destruction, so the destructor is called by
        // hand. The four characters do not fill the block of 16, and the output is checked only
        // after this call has handed them over.
        w->~Writer();
        EXPECT_EQ(text(out), "4711");
        const std::string left(reinterpret_cast<const char *>(storage), sizeof storage);
        // One comparison covers both cases. For a secure output the digits must be gone from the
        // storage, and for an ordinary one they must still be found, which also proves that the
        // search would see them if they were left.
        EXPECT_EQ(left.find("4711") == std::string::npos, secure) << "secure output: " << secure;
    }
}

// Our escaping read back by json.loads, and json.dumps output (ASCII-only, so with surrogate pairs,
// and raw) read back by our unescaping.
TEST(JsonEscaping, AgreesWithPythonJson) {
    SKIP_WITHOUT_PROGRAM(kPython);
    // Unlike the percent encoding pool, this one holds valid UTF-8 only, because json.loads has to
    // decode the bytes before it can parse them. F4 8F BF BF is U+10FFFF, the highest code point,
    // so the surrogate pair arithmetic is tried at its upper end.
    const auto texts = randomTexts(1107,
                                   {"a", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", "\x01", "\x1F", "\x7F",
                                    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"},
                                   300);
    std::string escaped;
    for (const auto &t : texts) {
        StringBuffer sb;
        EXPECT_TRUE(sb.appendN(t.data(), t.size()));
        ASSERT_TRUE(sb.jsonEscape());
        escaped += hex(text(sb)) + "\n";
    }
    // Three lines come back for a text: the string Python read from our escaping, its own
    // ASCII-only escaping, and its raw escaping. The slice [1:-1] takes off the quotes that
    // json.dumps puts around a string, as our functions work on the bare content.
    const auto lines = hexLines(python(R"(
import sys, json
for line in sys.stdin:
    s = json.loads(b'"' + bytes.fromhex(line.strip()) + b'"')
    print(s.encode('utf-8').hex())
    print(json.dumps(s)[1:-1].encode().hex())
    print(json.dumps(s, ensure_ascii=False)[1:-1].encode().hex())
)",
                                       escaped));
    ASSERT_EQ(lines.size(), 3 * texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // Compared as hex so that a failure shows control characters and broken UTF-8 readably.
        EXPECT_EQ(hex(lines[3 * i]), hex(texts[i]));
        for (int k = 1; k <= 2; ++k) {
            StringBuffer out;
            const std::string &in = lines[3 * i + k];
            EXPECT_TRUE(jsonUnescapeToSb(in.data(), static_cast<uint32_t>(in.size()), out));
            EXPECT_EQ(hex(text(out)), hex(texts[i])) << in;
        }
    }
}

TEST(XmlEscaping, Forms) {
    StringBuffer sb("x");
    // A length of 0 means up to the terminating NUL here, not an empty input. Quotes are left
    // alone by this form.
    EXPECT_TRUE(sb.appendXmlEscaped("a<b>&c\"'", 0));
    EXPECT_EQ(text(sb), "xa&lt;b&gt;&amp;c\"'");
    sb.clear();
    // The given length of 5 reaches past the NUL at index 3, and the < behind it must not appear
    // in the output.
    EXPECT_TRUE(sb.appendXmlEscaped("<ab\0<", 5)); // a NUL ends it
    EXPECT_EQ(text(sb), "&lt;ab");
    sb.clear();
    EXPECT_TRUE(sb.appendXmlEscaped("<abc", 2));
    EXPECT_EQ(text(sb), "&lt;a");

    StringBuffer from("<a>&<b>");
    // The offset 3 skips the first tag, which stays as markup, and the rest is escaped. An offset
    // beyond the end, as in the call with 99, counts as success.
    EXPECT_TRUE(from.xmlEscapeFrom(3));
    EXPECT_EQ(text(from), "<a>&amp;&lt;b&gt;");
    EXPECT_TRUE(from.xmlEscapeFrom(99));

    StringBuffer quoted("\"a\" & <b>");
    // The count returned is that of the quotes, 2, although five characters are replaced.
    // xmlUnescapeFrom below counts every reference it resolves, so undoing the same text gives 5.
    EXPECT_EQ(quoted.xmlEscapeWithQuot(), 2u);
    EXPECT_EQ(text(quoted), "&quot;a&quot; &amp; &lt;b&gt;");
    EXPECT_EQ(quoted.xmlUnescapeFrom(0), 5u);
    EXPECT_EQ(text(quoted), "\"a\" & <b>");

    StringBuffer refs("&amp;&apos;&lt;&gt;&quot;&nbsp;&AMP;&amp");
    // Starting at 5 steps over the first &amp; and leaves it escaped. Of the rest, the four
    // lowercase predefined names are resolved; &nbsp;, the uppercase &AMP; and the one without a
    // semicolon stay as they are.
    EXPECT_EQ(refs.xmlUnescapeFrom(5), 4u);
    EXPECT_EQ(text(refs), "&amp;'<>\"&nbsp;&AMP;&amp");
    EXPECT_EQ(refs.xmlUnescapeFrom(99), 0u);

    StringBuffer nv;
    // Quotes in the value are escaped with a backslash, not as &quot;, so the result is not an XML
    // attribute.
    EXPECT_TRUE(nv.appendNameEqualsQuoted("name", "say \"hi\""));
    EXPECT_EQ(text(nv), "name=\"say \\\"hi\\\"\"");
}

// An ampersand is kept when it starts a well-formed numeric reference or a known name closed by a
// semicolon. Names are case-sensitive and not every HTML name is known: &Utilde; is kept but
// &times; and &AMP; are escaped. The count includes < and >, so the second row has three
// ampersands and two brackets, making 5.
TEST(XmlEscaping, KeepEntities) {
    const struct {
        const char *in, *out;
        uint32_t replaced;
    } cases[] = {
        {"&amp; &#233; &#xE9; &eacute; &nbsp;&Utilde;", "&amp; &#233; &#xE9; &eacute; &nbsp;&Utilde;", 0},
        {"&times; &AMP; & x<y>", "&amp;times; &amp;AMP; &amp; x&lt;y&gt;", 5},
        {"&eacute &laquo; &#; &#x; &#12a; &#", "&amp;eacute &amp;laquo; &amp;#; &amp;#x; &amp;#12a; &amp;#", 6},
        {"AT&T", "AT&amp;T", 1},
    };
    for (const auto &c : cases) {
        StringBuffer sb(c.in);
        EXPECT_EQ(sb.xmlEscapeKeepEntities(), c.replaced) << c.in;
        EXPECT_EQ(text(sb), c.out);
    }
}

// The escaped text parsed by Python's XML parser gives back the original: as element content,
// and with the quote-escaping form as an attribute value. For the entity-keeping form the parser
// sees the references that were already there resolved, and everything else as it was.
TEST(XmlEscaping, AgreesWithAnXmlParser) {
    SKIP_WITHOUT_PROGRAM(kPython);
    // Named references in the pool are limited to those XML predefines, because the parser rejects
    // an undeclared name such as &eacute;. There is no carriage return either, as a parser turns
    // it into a line feed and the text would not come back the same.
    const auto texts =
        randomTexts(1108, {"a",  " ",        "<",     ">",    "&",      "\"",       "'",  ";",    "#",      "\t",
                           "\n", "\xC3\xA9", "&amp;", "&lt;", "&#233;", "&#x20AC;", "&#", "&#x;", "&quot;", "&apos;"},
                    300);
    std::string input;
    for (const auto &t : texts) {
        StringBuffer content, attribute(t.c_str()), keeping(t.c_str());
        EXPECT_TRUE(content.appendXmlEscaped(t.c_str(), 0));
        attribute.xmlEscapeWithQuot();
        keeping.xmlEscapeKeepEntities();
        // Four hex lines go out for a text, the original first and then its three escaped forms.
        // The script reads them in steps of four, so the order here and the unpacking there must
        // change together.
        input += hex(t) + "\n" + hex(text(content)) + "\n" + hex(text(attribute)) + "\n" + hex(text(keeping)) + "\n";
    }
    const auto lines = hexLines(python(R"(
import sys, re, html
import xml.etree.ElementTree as ET
lines = [bytes.fromhex(l.strip()) for l in sys.stdin]
known = re.compile(r'&(#[0-9]+|#x[0-9a-fA-F]+|amp|lt|gt|quot|apos);')
for i in range(0, len(lines), 4):
    original, content, attribute, keeping = lines[i:i + 4]
    print((ET.fromstring(b'<a>' + content + b'</a>').text or '').encode().hex())
    print(ET.fromstring(b'<a v="' + attribute + b'"/>').get('v').encode().hex())
    print((ET.fromstring(b'<a>' + keeping + b'</a>').text or '').encode().hex())
    print(known.sub(lambda m: html.unescape(m.group(0)), original.decode()).encode().hex())
)",
                                       input));
    ASSERT_EQ(lines.size(), 4 * texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        // An attribute value's whitespace is normalised by the parser; element content keeps it.
        std::string normalised = texts[i];
        for (char &c : normalised) {
            if (c == '\t' || c == '\n') c = ' ';
        }
        EXPECT_EQ(lines[4 * i], texts[i]);
        EXPECT_EQ(lines[4 * i + 1], normalised);
        // Both sides come from Python: the parsed form of our output, and the original with its
        // valid references resolved by the regular expression. For the text &lt;< we write
        // &lt;&lt;, the parser reads << and the expression gives << as well.
        EXPECT_EQ(lines[4 * i + 2], lines[4 * i + 3]) << texts[i];
    }
}

TEST(Hex, DataDumpAndDecoding) {
    // Seventeen bytes, one more than a dump line holds, so the dump below has to break the line
    // and start a short one.
    const uint8_t bytes[] = {0x00, 0x1F, 0xA0, 0xFF, 0x10, 0x20, 0x30, 0x40, 0x50,
                             0x60, 0x70, 0x80, 0x90, 0xAB, 0xCD, 0xEF, 0x42};
    StringBuffer sb;
    EXPECT_TRUE(sb.appendHexData(bytes, 4, false));
    EXPECT_EQ(text(sb), "001FA0FF");
    sb.clear();
    // With the last argument true a space goes before each byte, the first included. The null
    // pointer in the next call adds nothing and is not a failure, even with a length of 3.
    EXPECT_TRUE(sb.appendHexData(bytes, 3, true));
    EXPECT_EQ(text(sb), " 00 1F A0");
    EXPECT_TRUE(sb.appendHexData(nullptr, 3, true));
    EXPECT_EQ(text(sb), " 00 1F A0");
    sb.clear();
    EXPECT_TRUE(sb.appendHexDump(bytes, sizeof bytes));
    EXPECT_EQ(text(sb), "001F A0FF 1020 3040 5060 7080 90AB CDEF\n42");

    // An optional 0x is skipped. With an odd number of digits the first one stands alone as a low
    // half, so abc is read as 0a bc and 0xf00 as 0f 00. A single digit gives no byte at all, yet
    // the call still succeeds.
    const struct {
        const char *in, *hex;
    } decodes[] = {
        {"0x", ""}, {"abc", "0abc"}, {"f", ""}, {"0x1234", "1234"}, {"DEADbeef", "deadbeef"}, {"0xf00", "0f00"},
    };
    for (const auto &c : decodes) {
        DataBuffer db;
        EXPECT_TRUE(hexDecodeToDb(c.in, static_cast<uint32_t>(strlen(c.in)), db));
        EXPECT_EQ(testsupport::toHex(db.getData(), db.getSize()), c.hex) << c.in;
    }

    // Long inputs go through in chunks, and a StringBuffer decodes its own text.
    std::string longHex;
    for (int i = 0; i < 1500; ++i)
        longHex += "5a";
    StringBuffer hexText(longHex.c_str());
    DataBuffer db;
    // The byte put in first must survive, since decoding appends. With the 1500 pairs of digits
    // that makes 1501 bytes, the last at index 1500.
    EXPECT_TRUE(db.appendByte(1));
    EXPECT_TRUE(hexText.hexToDataBuffer(db));
    ASSERT_EQ(db.getSize(), 1501u);
    EXPECT_EQ(db.byteAt(0), 1);
    EXPECT_EQ(db.byteAt(1500), 0x5A);
}
