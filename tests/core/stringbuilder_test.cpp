// The string builder's encodings and the binary holder's Base64 form, against Python.
#include "sdk/core/clsstringbuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/codectest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace codectest;

namespace {

// Appends one code point as UTF-8.
void appendUtf8(std::string &s, uint32_t cp) {
    // The lead byte carries the length mark and each later byte six bits: U+20AC takes the
    // three-byte branch and becomes E2 82 AC. Surrogates must not be passed in, as they have no
    // valid UTF-8 form.
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Random text (UTF-8) of characters the charset can hold: ASCII with line ends and tabs, and
// Latin-1, the Windows-1252 extras or anything up to the supplementary planes.
std::string randomText(std::mt19937 &rng, const std::string &charset) {
    // Characters that Windows-1252 has and Latin-1 lacks, so they are used for the windows-1252
    // rows and kept out of the iso-8859-1 ones, where Python's encode would raise an error.
    static const uint32_t cp1252Extras[] = {0x20AC, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030,
                                            0x0160, 0x2039, 0x0152, 0x017D, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                            0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x017E, 0x0178};
    static const uint32_t wide[] = {0x3B1, 0x416, 0x5D0, 0x4E2D, 0x65E5, 0xAC00, 0xFF21, 0x1F600, 0x10348, 0x20AC};
    const char *ascii = "\t\r\n $%&+,-./:;=?@_~*'()!\"#<>[]\\^`{|}";
    std::string s;
    // Gives 0 to 59 picks, so empty text turns up as well.
    const int n = static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
        // Three eighths of the picks are 'A' to 'z' with the punctuation in between, two eighths
        // other ASCII, two eighths U+00A0 to U+00FF and one eighth charset-specific. For
        // iso-8859-1 that last eighth adds nothing, so its texts may be shorter than n.
        const uint32_t pick = rng() % 8;
        if (pick < 3)
            appendUtf8(s, 'A' + rng() % 58);
        else if (pick < 5)
            appendUtf8(s, static_cast<uint8_t>(ascii[rng() % std::strlen(ascii)]));
        else if (pick < 7)
            appendUtf8(s, 0xA0 + rng() % 0x60);
        else if (charset == "windows-1252")
            appendUtf8(s, cp1252Extras[rng() % (sizeof(cp1252Extras) / sizeof(cp1252Extras[0]))]);
        else if (charset != "iso-8859-1")
            appendUtf8(s, wide[rng() % (sizeof(wide) / sizeof(wide[0]))]);
    }
    return s;
}

// Runs one text through a new builder and returns the builder's content whatever Encode reported,
// so after a failure the caller gets what Encode left there. ok, when given, receives the result.
std::string encoded(const std::string &text, const char *encoding, const char *charset, bool *ok = nullptr) {
    ClsStringBuilder *sb = ClsStringBuilder::createNewObject();
    // The input is handed over as a C string, so it must not contain a NUL; randomText never makes
    // one.
    XString in(text.c_str()), enc(encoding), cs(charset), out;
    sb->Append(in);
    const bool result = sb->Encode(enc, cs);
    if (ok) *ok = result;
    sb->getAsString(out);
    // The builder starts with one reference and this gives it up. The text has to be fetched into
    // out before that.
    sb->releaseIfValid();
    return out.getUtf8();
}

// Measures the stretches between CRLFs, without the line ends, and then the tail after the last
// one: "ab\r\nabcd" gives 4. A bare LF does not end a line here, so output using one would count
// as overlong.
size_t longestLine(const std::string &s) {
    size_t longest = 0, start = 0;
    for (size_t end; (end = s.find("\r\n", start)) != std::string::npos; start = end + 2)
        longest = std::max(longest, end - start);
    return std::max(longest, s.size() - start);
}

} // namespace

// Random text in four charsets: Base64, hex and URL encoding equal Python's encoding of the
// charset's bytes; the quoted-printable form decodes (binascii) to those bytes within 76 columns.
TEST(StringBuilder, EncodeAgainstPython) {
    const char *charsets[] = {"utf-8", "windows-1252", "iso-8859-1", "utf-16le"};
    // The fixed seed and the plain % on mt19937, whose sequence the standard defines, give the
    // same texts on every run, so a failure can be repeated.
    std::mt19937 rng(117);
    std::vector<std::string> records;
    struct Case {
        std::string text, charset, base64, hex, url, qp;
    };
    std::vector<Case> cases;
    for (int i = 0; i < 160; ++i) {
        Case c;
        // The charsets take turns, which gives each of them 40 of the 160 cases.
        c.charset = charsets[i % 4];
        c.text = randomText(rng, c.charset);
        const char *cs = c.charset.c_str();
        c.base64 = encoded(c.text, "base64", cs);
        c.hex = encoded(c.text, "hex", cs);
        c.url = encoded(c.text, "url", cs);
        c.qp = encoded(c.text, "quoted-printable", cs);
        ASSERT_LE(longestLine(c.qp), 76u) << c.qp;
        // Three records per case, in the order in which the script unpacks them; changing one side
        // means changing the other.
        records.push_back(c.text);
        records.push_back(c.charset);
        records.push_back(c.qp);
        cases.push_back(c);
    }
    // The script answers each case with five lines: Base64, upper-case hex, URL form, the
    // charset's bytes and the decoded quoted-printable text. Records travel as hex in both
    // directions, so line ends inside a text cannot upset the line count. The [:-1] drops the
    // empty piece after the final newline.
    const std::vector<std::string> theirs =
        hexLines(python("import sys, base64, binascii, urllib.parse\n"
                        "lines = sys.stdin.read().split('\\n')[:-1]\n"
                        "for i in range(0, len(lines), 3):\n"
                        "    text, charset, qp = (bytes.fromhex(x) for x in lines[i:i + 3])\n"
                        "    b = text.decode('utf-8').encode(charset.decode())\n"
                        "    print(base64.b64encode(b).hex())\n"
                        "    print(b.hex().upper().encode().hex())\n"
                        "    print(urllib.parse.quote_from_bytes(b, safe=',').encode().hex())\n"
                        "    print(b.hex())\n"
                        "    print(binascii.a2b_qp(qp).hex())\n",
                        hexRecords(records)));
    // Must stop the test on a mismatch, since the loop indexes five answers per case and would run
    // past the end.
    ASSERT_EQ(theirs.size(), cases.size() * 5);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const std::string *t = &theirs[5 * i];
        EXPECT_EQ(c.base64, t[0]) << c.charset << " " << hex(c.text);
        EXPECT_EQ(c.hex, t[1]) << c.charset << " " << hex(c.text);
        EXPECT_EQ(c.url, t[2]) << c.charset << " " << hex(c.text);
        // Quoted-printable has more than one valid spelling for the same bytes, so the decoded
        // form is compared with the bytes and not the text with Python's own encoding.
        EXPECT_EQ(t[4], t[3]) << c.charset << " " << c.qp;
    }
}

TEST(StringBuilder, EncodeResultsAndFailures) {
    // The ticket link's query text: UTF-8, unreserved characters and ',' kept.
    EXPECT_EQ(encoded("a b$", "url", "utf-8"), "a%20b%24");
    // The two UTF-8 bytes of é are escaped separately, with upper-case hex digits.
    EXPECT_EQ(encoded("*:\xC3\xA9,-._~", "url", "utf-8"), "%2A%3A%C3%A9,-._~");
    EXPECT_EQ(encoded("", "base64", "utf-8"), "");

    // An encoding that is not known fails and leaves the content alone.
    for (const char *bad : {"rot13", "", "-"}) {
        // Starts as true, so the false expected below has to come from Encode.
        bool ok = true;
        EXPECT_EQ(encoded("a b", bad, "utf-8", &ok), "a b") << bad;
        EXPECT_FALSE(ok) << bad;
    }
}

// Encode runs the light method protocol: a fresh log with the method's context and the version,
// no result line.
TEST(StringBuilder, EncodeLogAndAppend) {
    ClsStringBuilder *sb = ClsStringBuilder::createNewObject();
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->getRefCount(), 1);
    XString a("x="), b("\xE2\x82\xAC"), hexName("hex"), cs("windows-1252"), out;
    EXPECT_TRUE(sb->Append(a));
    // The second Append adds to the first, so Encode works on "x=€" as one text.
    EXPECT_TRUE(sb->Append(b));
    EXPECT_TRUE(sb->getAsString(out));
    EXPECT_STREQ(out.getUtf8(), "x=\xE2\x82\xAC");
    // Encode replaces the content with its encoded form. The euro sign is the single byte 80 in
    // Windows-1252, hence 78 3D 80; as UTF-8 it would have been E2 82 AC.
    EXPECT_TRUE(sb->Encode(hexName, cs));
    EXPECT_TRUE(sb->getAsString(out));
    EXPECT_STREQ(out.getUtf8(), "783D80");

    XString log;
    sb->get_LastErrorText(log);
    const std::string text = log.getUtf8();
    // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
    // version number open.
    EXPECT_EQ(text.rfind("SarvikLog:\r\n  Encode:\r\n    SarvikVersion: ", 0), 0u) << text;
    EXPECT_EQ(text.find("Success."), std::string::npos);
    // Gives up the only reference; the returned count of 0 means that sb must not be used any
    // more.
    EXPECT_EQ(sb->releaseIfValid(), 0);
}

// The holder's text form is the bytes in one line of Base64; GetBinary replaces what the output held.
TEST(BinData, Base64FormAndCopies) {
    // The script prints one line per blob, in order, so theirs[i] belongs to blobs[i].
    const std::vector<std::string> blobs = randomBlobs(119, 40, 200);
    const std::vector<std::string> theirs = hexLines(python("import sys, base64\n"
                                                            "for line in sys.stdin:\n"
                                                            "    print(base64.b64encode(bytes.fromhex(line)).hex())\n",
                                                            hexRecords(blobs)));
    ASSERT_EQ(theirs.size(), blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
        ClsBinData *bd = ClsBinData::createNewObject();
        EXPECT_TRUE(bd->bytes().append(blobs[i].data(), blobs[i].size()));
        // Old content in the output shows that getAsString replaces it; if it appended, "stale"
        // would stand in front of the Base64 text.
        XString text("stale");
        EXPECT_TRUE(bd->getAsString(text));
        EXPECT_EQ(std::string(text.getUtf8()), theirs[i]);

        DataBuffer copy;
        EXPECT_TRUE(copy.append("previous", 8));
        EXPECT_TRUE(bd->GetBinary(copy));
        EXPECT_EQ(bytesOf(copy), blobs[i]);
        EXPECT_EQ(bytesOf(bd->bytes()), blobs[i]); // the holder keeps its bytes
        bd->releaseIfValid();
    }
}
