// MIME header words: Q text, encoded words and their folding, the decoding of header values
// against Python's email.header, and RFC 2231 values against email.utils.
#include "sdk/codecs/mimewords.h"

#include <random>

#include "common/codectest.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using namespace codectest;

namespace {

using BlockFn = char *(*)(const void *, uint32_t, uint32_t *);

std::string block(BlockFn fn, const std::string &in) {
    uint32_t n = 99;
    char *b = fn(in.data(), static_cast<uint32_t>(in.size()), &n);
    std::string s = b ? std::string(b, n) : "(null)";
    if (b) {
        EXPECT_EQ(b[n], '\0');
    }
    deleteArray(b);
    return s;
}

std::string qDecode(const std::string &in) {
    uint32_t n = 0;
    char *b = decodeQText(in.data(), static_cast<uint32_t>(in.size()), &n);
    std::string s = b ? std::string(b, n) : "(null)";
    deleteArray(b);
    return s;
}

std::string decodeHeader(const std::string &in, LogBase &log) {
    StringBuffer sb;
    EXPECT_TRUE(sb.appendN(in.data(), in.size()));
    EXPECT_TRUE(QB_DecodeToUtf8(sb, log));
    return text(sb);
}

std::string decodeHeader(const std::string &in) {
    LogNull log;
    return decodeHeader(in, log);
}

std::string word(bool b, const std::string &in, const char *charset, bool comma = false) {
    ContentCoding cc;
    cc.setQEncodeComma(comma);
    StringBuffer out;
    const uint32_t n = static_cast<uint32_t>(in.size());
    EXPECT_TRUE(b ? cc.encodeBWord(in.data(), n, charset, out) : cc.encodeQWord(in.data(), n, charset, out));
    return text(out);
}

std::string folded(bool b, const std::string &in, bool fold, int codePage = 0, const char *charset = nullptr) {
    ContentCoding cc;
    StringBuffer out;
    LogNull log;
    const uint32_t n = static_cast<uint32_t>(in.size());
    EXPECT_TRUE(b ? cc.encodeBWordFolded(in.data(), n, fold, codePage, charset, out, log)
                  : cc.encodeQWordFolded(in.data(), n, fold, codePage, charset, out));
    return text(out);
}

// Random UTF-8 text: ASCII with the characters Q text must escape, Latin, Cyrillic, CJK and
// characters beyond the BMP (surrogate pairs in UTF-16).
std::vector<std::string> utf8Texts(uint32_t seed, int count, int maxChars) {
    const std::vector<std::string> pieces = {
        "a", "Z",  " ", "_", "=", "?", ",", "\t", "caf\xC3\xA9", "\xD0\x96", "\xE6\x97\xA5", "\xF0\x9F\x98\x80",
        "(", "\"", "x"};
    std::mt19937 rng(seed);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::string t;
        const int n = 1 + static_cast<int>(rng() % maxChars);
        for (int k = 0; k < n; ++k)
            t += pieces[rng() % pieces.size()];
        out.push_back(t);
    }
    return out;
}

// Python's reading of header values: str(make_header(decode_header(value))).
std::vector<std::string> pythonHeaderText(const std::vector<std::string> &values) {
    return hexLines(python("import sys\n"
                           "from email.header import decode_header, make_header\n"
                           "for line in sys.stdin:\n"
                           "    v = bytes.fromhex(line).decode('ascii')\n"
                           "    print(str(make_header(decode_header(v))).encode('utf-8').hex())\n",
                           hexRecords(values)));
}

} // namespace

TEST(QText, EncodeAndDecode) {
    EXPECT_EQ(block(encodeQText, "a b=c?"), "a_b=3Dc=3F");
    EXPECT_EQ(block(encodeQText, "_,\r\n\x7F\xE9~"), "=5F,=0D=0A=7F=E9~");
    EXPECT_EQ(block(encodeQTextWithComma, "a,b"), "a=2Cb");
    EXPECT_EQ(block(encodeQText, ""), "(null)");
    EXPECT_EQ(block(encodeBText, "hi"), "aGk=");
    EXPECT_EQ(block(encodeBText, ""), "(null)");

    const struct {
        std::string in, out;
    } cases[] = {
        {"a_b=3Dc", "a b=c"},
        {"a b", "a b"},
        {"=e9=E9", "\xE9\xE9"},
        {"=4", "=4"},
        {"=", "="},
        {"=zz", "=zz"},
        {"a?b\x01\x7F\x9F\xA0", "ab\xA0"}, // '?', controls and 127-159 dropped
    };
    for (const auto &c : cases)
        EXPECT_EQ(qDecode(c.in), c.out) << c.in;
    uint32_t n = 0;
    char *b = decodeQText("a_b", 0, &n); // count 0: up to the NUL
    EXPECT_EQ(std::string(b, n), "a b");
    deleteArray(b);
    EXPECT_EQ(decodeQText(nullptr, 3, &n), nullptr);
}

TEST(EncodedWords, OneWord) {
    EXPECT_EQ(word(true, "hi", "utf-8"), "=?utf-8?B?aGk=?=");
    EXPECT_EQ(word(false, "a b,c", nullptr), "=?utf-8?Q?a_b,c?=");
    EXPECT_EQ(word(false, "a b,c", "", true), "=?utf-8?Q?a_b=2Cc?=");
    EXPECT_EQ(word(false, "", "utf-8"), "=?utf-8?Q?"
                                        "?=");
    EXPECT_EQ(word(false, "x\r\ny", "iso-8859-1"), "=?iso-8859-1?Q?x=0D=0Ay?=");

    ContentCoding cc;
    StringBuffer out;
    EXPECT_TRUE(cc.encodeBWord("hi", 2, nullptr, out)); // no charset: nothing
    EXPECT_TRUE(out.isEmpty());
    // A charset that would break the word or the header line is refused.
    for (const char *bad : {"utf-8\r\nBcc: x", "utf 8", "utf?8", "\x7F"}) {
        EXPECT_FALSE(cc.encodeBWord("hi", 2, bad, out)) << bad;
        EXPECT_FALSE(cc.encodeQWord("hi", 2, bad, out)) << bad;
        EXPECT_FALSE(cc.encodeQWordFolded("hi", 2, true, 65001, bad, out)) << bad;
    }
    EXPECT_TRUE(out.isEmpty());
}

TEST(EncodedWords, FoldedValues) {
    // Blanks only, and (B form) printable ASCII, stay as they are.
    EXPECT_EQ(folded(true, " \t ", true), " \t ");
    EXPECT_EQ(folded(false, "  ", true), "  ");
    EXPECT_EQ(folded(true, "Hello, world", true), "Hello, world");
    EXPECT_EQ(folded(false, "Hello", true), "=?utf-8?Q?Hello?=");
    // A line break or another control character is never let into the header unencoded.
    EXPECT_EQ(folded(true, "a\r\nBcc: x", true), "=?utf-8?B?YQ0KQmNjOiB4?=");
    EXPECT_EQ(folded(true, std::string("a\0b", 3), true), "=?utf-8?B?YQBi?=");
    EXPECT_EQ(folded(true, "x\x1B$B", true, 50220, "iso-2022-jp"), "=?iso-2022-jp?B?eBskQg==?=");
    EXPECT_EQ(folded(true, "plain jis", true, 50220, "iso-2022-jp"), "plain jis");
    // Longer ASCII values are always encoded.
    const std::string long901(901, 'a');
    EXPECT_EQ(folded(true, long901, false).substr(0, 10), "=?utf-8?B?");

    // Folding: 72 characters per B word, 50 UTF-16 units per Q word, joined by CR LF and a space.
    const std::string e150 = [] {
        std::string s;
        for (int i = 0; i < 150; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    const std::string b = folded(true, e150, true);
    EXPECT_EQ(std::count(b.begin(), b.end(), '\n'), 2); // 72 + 72 + 6 characters
    const std::string q = folded(false, e150, true);
    EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 2); // 50 + 50 + 50 units
    EXPECT_EQ(folded(false, e150, false).find('\n'), std::string::npos);
    // A pair of surrogates is never cut between two words: 49 A's then U+1F600.
    const std::string pair = std::string(49, 'A') + "\xF0\x9F\x98\x80" + std::string(20, 'B');
    const std::string qp = folded(false, pair, true);
    EXPECT_EQ(qp, "=?utf-8?Q?" + std::string(49, 'A') + "?=\r\n =?utf-8?Q?=F0=9F=98=80" + std::string(20, 'B') + "?=");
    // Bytes the code page cannot carry go out whole in one word rather than being dropped.
    const std::string bad = std::string(70, 'x') + "\xFF";
    EXPECT_EQ(decodeHeader(folded(true, bad, true)), bad);
}

// Our words, folded or not, read back by Python give the text.
TEST(EncodedWords, AgainstPythonDecoder) {
    std::vector<std::string> texts = utf8Texts(3, 60, 90);
    std::vector<std::string> encoded;
    for (const std::string &t : texts) {
        encoded.push_back(word(true, t, "utf-8"));
        encoded.push_back(word(false, t, "UTF-8", true));
        encoded.push_back(folded(true, t, true));
        encoded.push_back(folded(false, t, true));
    }
    const std::vector<std::string> back = pythonHeaderText(encoded);
    ASSERT_EQ(back.size(), encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        const std::string &t = texts[i / 4];
        // A plain ASCII value left unencoded is read by Python with its blanks normalised.
        if (encoded[i].find("=?") == std::string::npos) continue;
        EXPECT_EQ(back[i], t) << encoded[i];
        EXPECT_EQ(decodeHeader(encoded[i]), t) << encoded[i];
    }
}

// A long ISO-2022-JP value is folded into words that each carry their own escapes.
TEST(EncodedWords, FoldedIso2022Jp) {
    std::string japanese;
    for (int i = 0; i < 20; ++i)
        japanese += "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E abc ";
    DataBuffer jis;
    EncodingConvert conv;
    LogNull log;
    ASSERT_TRUE(conv.EncConvert(65001, 50220, reinterpret_cast<const uint8_t *>(japanese.data()),
                                static_cast<uint32_t>(japanese.size()), jis, log));
    const std::string value = folded(true, bytesOf(jis), true, 50220, "iso-2022-jp");
    EXPECT_EQ(std::count(value.begin(), value.end(), '\n'), 2) << value; // 160 characters: three words
    const std::vector<std::string> back = pythonHeaderText({value});
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], japanese);
    EXPECT_EQ(decodeHeader(value), japanese);
}

TEST(HeaderDecoding, Cases) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
        {"x =?utf-8?B?aGk=?= y", "x hi y"},
        {"=?utf-8?B?aGk=?=\r\n =?utf-8?q?x_y?= end", "hix y end"},
        {"  =?utf-8?Q?a?=", "a"},
        {"=?8BIT?Q?caf=C3=A9?=", "caf\xC3\xA9"},
        {"=?iso-8859-1?q?caf=E9?=", "caf\xC3\xA9"},
        {"=?ISO-8859-1*fr?Q?caf=E9?=", "caf\xC3\xA9"}, // RFC 2231 language suffix
        {"=?windows-1251?B?0fLu6w==?=", "\xD0\xA1\xD1\x82\xD0\xBE\xD0\xBB"},
        {"=?utf-8?Q?"
         "?= x",
         " x"},                      // an empty word is skipped
        {"=?utf-8?Q?a=00b?=", "ab"}, // NULs are left out
        {"plain text", "plain text"},
        {"   ", ""},
        // Not words: kept as they are (also what follows them).
        {"p =?utf-8?Q?unterminated", "p =?utf-8?Q?unterminated"},
        {"a =? b", "a =? b"},
        {"=?utf 8?Q?x?=", "=?utf 8?Q?x?="},
        {"=?utf-8?Q", "=?utf-8?Q"},
        {"=?utf-8?Qx?=", "=?utf-8?Qx?="},
        {"Price =? 5 =?utf-8?Q?ok?=", "Price =? 5 ok"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decodeHeader(c.in), c.out) << c.in;
}

TEST(HeaderDecoding, UnknownCharsetKeepsBytes) {
    _svLogger log;
    log.setVerbose(true);
    EXPECT_EQ(decodeHeader("=?x-nothing?Q?caf=E9?=", log), "caf\xE9");
    StringBuffer t;
    log.getLogText(t);
    EXPECT_TRUE(t.contains("invalidQCharset")) << t.getString();
    EXPECT_TRUE(t.contains("QB_DecodeToUtf8_input"));
    EXPECT_TRUE(t.contains("QB_DecodeToUtf8_output"));
}

// Header values made by Python (words in several charsets between plain words) decode to what
// Python reads from them.
TEST(HeaderDecoding, AgainstPythonEncoder) {
    const std::vector<std::string> texts = utf8Texts(5, 60, 40);
    const std::string out =
        python("import sys, random\n"
               "from email.header import Header\n"
               "random.seed(1)\n"
               "sets = ['utf-8', 'iso-8859-1', 'iso-8859-15', 'windows-1252', 'koi8-r',\n"
               "        'windows-1251', 'iso-8859-2', 'iso-8859-7', 'shift_jis', 'euc-kr', 'iso-2022-jp']\n"
               "for line in sys.stdin:\n"
               "    t = bytes.fromhex(line).decode('utf-8')\n"
               "    cs = random.choice(sets)\n"
               "    try:\n"
               "        t.encode(cs)\n"
               "    except UnicodeEncodeError:\n"
               "        cs = 'utf-8'\n"
               "    v = 'lead ' + Header(t, cs).encode() + ' tail'\n"
               "    print(v.encode('ascii').hex())\n",
               hexRecords(texts));
    const std::vector<std::string> values = hexLines(out);
    ASSERT_EQ(values.size(), texts.size());
    const std::vector<std::string> expected = pythonHeaderText(values);
    ASSERT_EQ(expected.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(decodeHeader(values[i]), expected[i]) << values[i];
}

TEST(HeaderDecoding, QbDecodeIfEncoded) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"=?utf-8?B?aGk=?= =?utf-8?q?x?=", "hix"},
        {"no words?", "no words?"},
        {"=?utf-8?x?aGk=?=", "=?utf-8?x?aGk=?="},
        // Decoded text is not read again for words.
        {"=?utf-8?B?PT91dGYtOD9RP3g/PQ==?=", "=?utf-8?Q?x?="},
    };
    for (const auto &c : cases) {
        StringBuffer sb(c.in);
        EXPECT_TRUE(sb.qbDecodeIfEncoded());
        EXPECT_EQ(text(sb), c.out);
    }
}

TEST(Rfc2231, Values) {
    const struct {
        const char *value, *defaultCharset, *out, *charset;
    } cases[] = {
        {"utf-8''%E2%82%AC", nullptr, "\xE2\x82\xAC", "utf-8"},
        {"ISO-8859-1''caf%E9", nullptr, "caf\xC3\xA9", "iso-8859-1"},
        {"x-unknown''caf%C3%A9", nullptr, "caf\xC3\xA9", "x-unknown"},
        {"plain%20name", nullptr, "plain name", ""},
        {"a+b", nullptr, "a+b", ""}, // no '%': not URL-decoded
        {"caf%E9", "iso-8859-1", "caf\xC3\xA9", ""},
        // A language tag between the apostrophes is dropped.
        {"utf-8'fr'%C3%A9t%C3%A9.pdf", nullptr, "\xC3\xA9t\xC3\xA9.pdf", "utf-8"},
        {"iso-8859-1'fr'caf%E9", nullptr, "caf\xC3\xA9", "iso-8859-1"},
        {"us-ascii'en-US'a%20b", nullptr, "a b", "us-ascii"},
        {"l'%C3%A9t%C3%A9", nullptr, "l'\xC3\xA9t\xC3\xA9", ""}, // one apostrophe: no prefix
        {"it's 'fine'", nullptr, "it's 'fine'", ""},             // not a language tag
    };
    for (const auto &c : cases) {
        StringBuffer value(c.value), out(">"), charset("stale");
        LogNull log;
        EXPECT_TRUE(decodeStarEncoded(value, c.defaultCharset, out, charset, log));
        EXPECT_EQ(text(out), std::string(">") + c.out) << c.value;
        EXPECT_EQ(text(charset), c.charset) << c.value;
    }
}

TEST(Rfc2231, AgainstPythonEncoder) {
    const std::vector<std::string> texts = utf8Texts(9, 40, 30);
    const std::string out = python("import sys\n"
                                   "from email.utils import encode_rfc2231\n"
                                   "for i, line in enumerate(sys.stdin):\n"
                                   "    t = bytes.fromhex(line).decode('utf-8')\n"
                                   "    cs = 'iso-8859-1' if i % 2 and all(ord(c) < 256 for c in t) else 'utf-8'\n"
                                   "    print(encode_rfc2231(t, cs).encode('ascii').hex())\n",
                                   hexRecords(texts));
    const std::vector<std::string> values = hexLines(out);
    ASSERT_EQ(values.size(), texts.size());
    for (size_t i = 0; i < values.size(); ++i) {
        StringBuffer value(values[i].c_str()), utf8, charset;
        LogNull log;
        EXPECT_TRUE(decodeStarEncoded(value, nullptr, utf8, charset, log));
        EXPECT_EQ(text(utf8), texts[i]) << values[i];
    }
}
