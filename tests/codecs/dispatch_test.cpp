// The encoding dispatch: encodeBytesByName and decodeByEncodingId against Python's base64,
// binascii, urllib and base58; the name table's quirks; _clsEncode; DataBuffer::appendEncoded.
#include "sdk/codecs/encodedispatch.h"

#include "common/codectest.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace codectest;

namespace {

std::string encodeByName(const char *name, const std::string &in, bool *ok = nullptr) {
    StringBuffer out;
    const bool r = encodeBytesByName(name, in.data(), static_cast<uint32_t>(in.size()), out);
    if (ok)
        *ok = r;
    else
        EXPECT_TRUE(r) << name;
    return text(out);
}

std::string decodeById(int id, const std::string &in, bool *ok = nullptr) {
    // Decoding works on a copy of the text, because some forms change the buffer they are given,
    // as the ById test shows.
    StringBuffer sb;
    EXPECT_TRUE(sb.appendN(in.data(), in.size()));
    DataBuffer out;
    LogNull log;
    const bool r = decodeByEncodingId(id, sb, out, false, log);
    if (ok)
        *ok = r;
    else
        EXPECT_TRUE(r) << id << " " << in;
    return bytesOf(out);
}

std::string crlfToLf(std::string s) {
    // Each search starts again at the front, so a pair formed by a replacement is replaced too: CR
    // CR LF ends as one LF. The text shrinks every time, so the loop ends.
    for (size_t p; (p = s.find("\r\n")) != std::string::npos;)
        s.replace(p, 2, "\n");
    return s;
}

} // namespace

// Each named encoding of random bytes equals Python's, and decoding it by id gives the bytes back.
TEST(EncodeDispatch, NamesAgainstPython) {
    struct Row {
        const char *name;
        int id;
        const char *python; // an expression over the bytes b giving the text
    };
    // Several spellings lead to one id. base64url drops the padding that modBase64 keeps, which is
    // why their Python expressions differ although the alphabet is the same.
    const Row rows[] = {
        {"base64", kEncBase64, "base64.b64encode(b)"},
        {" Base-64 ", kEncBase64, "base64.b64encode(b)"},
        {"base64_mime", kEncBase64Mime, "base64.encodebytes(b)"},
        {"modBase64", kEncModBase64, "base64.urlsafe_b64encode(b)"},
        {"base64url", kEncBase64Url, "base64.urlsafe_b64encode(b).rstrip(b'=')"},
        {"base32", kEncBase32, "base64.b32encode(b)"},
        {"base58", kEncBase58, "base58.b58encode(b)"},
        {"hex", kEncHex, "b.hex().upper().encode()"},
        {"hexidecimal", kEncHex, "b.hex().upper().encode()"},
        {"hex-lower", kEncHexLower, "b.hex().encode()"},
        {"fingerprint", kEncFingerprint, "b.hex(':').encode()"},
        {"thumbprint", kEncFingerprint, "b.hex(':').encode()"},
        {"declist", kEncDecList, "','.join(str(x) for x in b).encode()"},
        {"url", kEncUrl, "urllib.parse.quote_from_bytes(b, safe=',').encode()"},
        {"url_oauth", kEncUrl, "urllib.parse.quote_from_bytes(b, safe=',').encode()"},
        {"url_rfc2396", kEncUrlRfc2396, "urllib.parse.quote_from_bytes(b, safe=\"!*'()\").encode()"},
        {"ascii85", kEncAscii85, "base64.a85encode(b)"},
    };
    const std::vector<std::string> blobs = randomBlobs(51, 40, 120);
    std::string program = "import sys, base64, base58, urllib.parse\n"
                          "for line in sys.stdin:\n"
                          "    b = bytes.fromhex(line)\n";
    // The program prints one line per row for each blob, so the results run through all rows of
    // the first blob before the second.
    for (const Row &r : rows)
        program += std::string("    print((") + r.python + ").hex())\n";
    const std::vector<std::string> theirs = hexLines(python(program, hexRecords(blobs)));
    // The loops below step through theirs by position, so a count that does not match stops the
    // test here.
    ASSERT_EQ(theirs.size(), blobs.size() * (sizeof(rows) / sizeof(rows[0])));
    size_t k = 0;
    for (const std::string &b : blobs) {
        for (const Row &r : rows) {
            const std::string ours = encodeByName(r.name, b);
            // Base64 MIME lines end in CR LF here but in LF from Python, so that row alone is
            // normalised before comparing.
            EXPECT_EQ(r.id == kEncBase64Mime ? crlfToLf(ours) : ours, theirs[k++]) << r.name << " " << hex(b);
            EXPECT_EQ(decodeById(r.id, ours), b) << r.name << " " << ours;
        }
    }
}

TEST(EncodeDispatch, NameTable) {
    const std::string ab01("\xAB\x01", 2);
    EXPECT_EQ(encodeByName("fingerprint", ab01), "ab:01");
    EXPECT_EQ(encodeByName("hexlower", ab01), "ab01");
    EXPECT_EQ(encodeByName("hex_lower", ab01), "ab01");
    EXPECT_EQ(encodeByName("declist", ab01), "171,1");
    EXPECT_EQ(encodeByName("ANSI", "a\xE9"), "a\xE9");
    EXPECT_EQ(encodeByName("url_rfc1738", "$-_.+!*'(),~ "), "$-_.+!*'(),%7E%20");
    EXPECT_EQ(encodeByName("json", "a\"\\\n"), "a\\\"\\\\\\n");
    EXPECT_EQ(encodeByName("eda", "AB"), "91M");
    EXPECT_EQ(encodeByName("B", "hi"), "=?utf-8?B?aGk=?=");
    EXPECT_EQ(encodeByName("q", "a,b c"), "=?utf-8?Q?a=2Cb_c?=");
    // The leading # is the line's length, 3 + 32 = 35 in ASCII, and the lone backquote is the
    // empty line that closes the data.
    EXPECT_EQ(encodeByName("uu", "Cat"), "begin 644 file.dat\r\n#0V%T\r\n`\r\nend\r\n");
    EXPECT_EQ(encodeByName("qp", std::string(80, 'a')).find("=\r\n"), 75u);
    EXPECT_EQ(encodeByName("QP-20", std::string(30, 'a')).find("=\r\n"), 19u);
    EXPECT_EQ(encodeByName("qp-2", std::string(30, 'a')).find("=\r\n"), 9u); // raised to 10
    EXPECT_EQ(encodeByName("qp-", std::string(80, 'a')).find("=\r\n"), 75u);
    // 60 bytes make 80 Base64 characters, enough to pass one line of 76 and so show the break.
    const std::string bytes60(60, '\x7F');
    EXPECT_EQ(encodeByName("base64_crEntity", bytes60).find("&#xD;\r\n"), 76u);
    EXPECT_EQ(encodeByName("base64_cr13Entity", bytes60).find("&#13;\r\n"), 76u);
    // "finger" and "thumb" are case-sensitive prefixes; the others ignore case.
    bool ok = true;
    EXPECT_EQ(encodeByName("Thumbprint", ab01, &ok), "");
    EXPECT_FALSE(ok);
    // Names of parseEncodingName that this table does not take, and unknown names: the output is
    // emptied and the result false.
    for (const char *name : {"base-32", "quoted", "us-ascii", "nonsense", ""}) {
        StringBuffer out("keep");
        EXPECT_FALSE(encodeBytesByName(name, "x", 1, out)) << name;
        EXPECT_TRUE(out.isEmpty()) << name;
    }
    StringBuffer out("keep");
    EXPECT_FALSE(encodeBytesByName(nullptr, "x", 1, out));
}

TEST(DecodeDispatch, ById) {
    EXPECT_EQ(decodeById(kEncBase64Url, "AQID"), "\x01\x02\x03");
    EXPECT_EQ(decodeById(kEncModBase64, "AQID"), "\x01\x02\x03");
    // Two characters without padding still give one byte under either URL id.
    EXPECT_EQ(decodeById(kEncBase64Url, "AQ"), "\x01");
    EXPECT_EQ(decodeById(kEncModBase64, "AQ"), "\x01");
    // The characters stand for 62, 63 and 60; their 18 bits begin with 0xFB 0xFF, and the last two
    // are dropped.
    EXPECT_EQ(decodeById(kEncBase64Url, " -_8 "), "\xFB\xFF");
    EXPECT_EQ(decodeById(kEncBase64, "  TWFu\r\n"), "Man");
    EXPECT_EQ(decodeById(kEncHex, " 0a0B "), "\x0A\x0B");
    EXPECT_EQ(decodeById(kEncFingerprint, "ab:01"), "\xAB\x01");
    EXPECT_EQ(decodeById(kEncDecList, "1, 2,255"), "\x01\x02\xFF");
    // A plus sign decodes to a space, and hex digits are taken in both cases.
    EXPECT_EQ(decodeById(kEncUrlRfc1738, "a+b%41%4a"), "a bAJ");
    // An equals sign before a line break joins the lines and leaves nothing behind.
    EXPECT_EQ(decodeById(kEncQp, "a=3Db=\r\nc"), "a=bc");
    EXPECT_EQ(decodeById(kEncQp, ""), "");
    EXPECT_EQ(decodeById(kEncAnsi, "a\xE9"), "a\xE9");
    EXPECT_EQ(decodeById(kEncBase32, " MY====== "), "f");
    // Each leading 1 stands for a zero byte, and the 2 has the digit value 1.
    EXPECT_EQ(decodeById(kEncBase58, "112"), std::string("\0\0\x01", 3));
    EXPECT_EQ(decodeById(kEncEda, "91M"), "AB");
    EXPECT_EQ(decodeById(kEncAscii85, "<~9jqo^~>"), "Man ");
    EXPECT_EQ(decodeById(kEncQ, "=?utf-8?Q?caf=C3=A9?= x"), "caf\xC3\xA9 x");
    // The byte 0xE9 is converted from the word's charset, so UTF-8 comes out.
    EXPECT_EQ(decodeById(kEncB, "=?iso-8859-1?B?6Q==?="), "\xC3\xA9");
    // The escaped NUL ends the text, so the b after it is not in the result.
    EXPECT_EQ(decodeById(kEncJson, "a\\u00e9\\n\\u0000b"), "a\xC3\xA9\n");

    // The JSON form replaces the caller's text by its unescaped form; the Base64 forms trim it.
    StringBuffer json("a\\tb"), b64("  TWFu  ");
    DataBuffer out;
    LogNull log;
    EXPECT_TRUE(decodeByEncodingId(kEncJson, json, out, false, log));
    EXPECT_EQ(text(json), "a\tb");
    // The true here appends, so Man follows the JSON result; the same call with false replaces
    // both.
    EXPECT_TRUE(decodeByEncodingId(kEncBase64, b64, out, true, log)); // appending
    EXPECT_EQ(text(b64), "TWFu");
    EXPECT_EQ(bytesOf(out), "a\tbMan");
    EXPECT_TRUE(decodeByEncodingId(kEncBase64, b64, out, false, log)); // replacing
    EXPECT_EQ(bytesOf(out), "Man");

    // decodeByEncodingId refuses these ids. Code page 1252 is among them, although appendEncoded
    // accepts it as a charset.
    for (int id : std::initializer_list<int>{0, 5, kEncUu, 9, kEncUnicodeEscapeAll, kEncUnicodeEscape, 29, 1252}) {
        bool ok = true;
        decodeById(id, "abc", &ok);
        EXPECT_FALSE(ok) << id;
    }
}

// Text made by Python decodes to its bytes.
TEST(DecodeDispatch, AgainstPython) {
    const std::vector<std::string> blobs = randomBlobs(61, 40, 100);
    // encodebytes and the wrapped Ascii85 put line breaks into the text, and quote_plus writes a
    // space as a plus sign, all of which the decoders must accept.
    const std::vector<std::string> texts =
        hexLines(python("import sys, base64, base58, urllib.parse\n"
                        "for line in sys.stdin:\n"
                        "    b = bytes.fromhex(line)\n"
                        "    for t in (base64.encodebytes(b), b.hex().encode(), base64.b32encode(b),\n"
                        "              urllib.parse.quote_plus(b).encode(), base64.a85encode(b, wrapcol=20),\n"
                        "              base64.urlsafe_b64encode(b).rstrip(b'='), base58.b58encode(b)):\n"
                        "        print(t.hex())\n",
                        hexRecords(blobs)));
    // The order must match the tuple in the Python program. Result 9, for example, is 9 % 7 = 2,
    // Base32, of blob 9 / 7 = 1.
    const int ids[] = {kEncBase64, kEncHexLower, kEncBase32, kEncUrl, kEncAscii85, kEncBase64Url, kEncBase58};
    ASSERT_EQ(texts.size(), blobs.size() * 7);
    for (size_t i = 0; i < texts.size(); ++i)
        EXPECT_EQ(decodeById(ids[i % 7], texts[i]), blobs[i / 7]) << ids[i % 7] << " " << texts[i];
}

TEST(ClsEncode, SettingsAndBinary) {
    // One object serves the whole test, so settings made by a step remain for the next unless it
    // changes them.
    _clsEncode enc;
    EXPECT_EQ(enc.getEncodingId(), kEncBase64);
    EXPECT_EQ(text(enc.getUuMode()), "644");
    XString name("unicodeescape-htmlhex-upper");
    enc.setEncodingByName(name);
    EXPECT_EQ(enc.getEncodingId(), kEncUnicodeEscape);
    EXPECT_EQ(enc.getEscapeStyle(), kEscHtmlHex);
    EXPECT_TRUE(enc.getEscapeUpper());
    XString unknown("no-such-encoding");
    enc.setEncodingByName(unknown);
    // An unknown name leaves the previous encoding in place.
    EXPECT_EQ(enc.getEncodingId(), kEncUnicodeEscape);

    LogNull log;
    DataBuffer bytes;
    EXPECT_TRUE(bytes.append("hi", 2));
    XString out("old");
    EXPECT_FALSE(enc.encodeBinary(bytes, out, false, log)); // escapes only render text
    XString q("q");
    enc.setEncodingByName(q);
    // The label set here appears in the encoded word in place of utf-8.
    enc.charsetLabel().setFromUtf8("iso-8859-1");
    EXPECT_TRUE(enc.encodeBinary(bytes, out, true, log));
    EXPECT_TRUE(out.equalsUtf8("=?iso-8859-1?Q?hi?="));

    // uu keeps the mode and name it decodes.
    enc.setEncodingId(kEncUu);
    enc.uuFileName().setFromUtf8("a.bin");
    EXPECT_TRUE(enc.encodeBinary(bytes, out, false, log));
    EXPECT_TRUE(out.beginsWithUtf8("begin 644 a.bin\r\n", false));
    // The quote character gives a length of 2, 34 - 32, and the four characters after it carry the
    // two bytes of ab.
    XString uuText("begin 0600 other.txt\n\"86(`\n`\nend\n");
    DataBuffer decoded;
    EXPECT_TRUE(enc.decodeBinary(uuText, decoded, false, log));
    EXPECT_EQ(bytesOf(decoded), "ab");
    // Decoding overwrote the mode and file name held before; the leading zero of 0600 is dropped.
    EXPECT_EQ(text(enc.getUuMode()), "600");
    EXPECT_TRUE(enc.uuFileName().equalsUtf8("other.txt"));

    // Base64 kept in XML with its line breaks as references decodes as without them.
    enc.setEncodingId(kEncBase64);
    // The references must be removed as a whole: their letters and digits are Base64 characters
    // and would otherwise be decoded as data.
    for (const char *ref : {"&#xd;", "&#13;", "&#xD;"}) {
        XString withRefs((std::string("AAEC") + ref + "\r\nAwQF" + ref + "\r\n").c_str());
        DataBuffer d;
        EXPECT_TRUE(enc.decodeBinary(withRefs, d, false, log));
        EXPECT_EQ(bytesOf(d), std::string("\0\1\2\3\4\5", 6)) << ref;
    }
    enc.setEncodingId(kEncAnsi);
    XString ansi;
    // The accented letter must come out as the single ANSI byte, not as its UTF-8 pair.
    ansi.setFromAnsi("caf\xE9");
    DataBuffer d;
    EXPECT_TRUE(enc.decodeBinary(ansi, d, false, log));
    EXPECT_EQ(bytesOf(d), "caf\xE9");
}

TEST(ClsEncode, EncodeString) {
    LogNull log;
    _clsEncode enc;
    XString value("a\xC3\xA9"), out;
    XString latin1("iso-8859-1");
    enc.setEncodingId(kEncHex);
    // The string is converted to the given charset before the hex is made, so the last letter is
    // the one byte E9, not C3 A9.
    EXPECT_TRUE(enc.encodeString(value, latin1, false, out, log));
    EXPECT_TRUE(out.equalsUtf8("61E9"));

    // kEncUnicodeEscapeAll escapes the plain a as well, while kEncUnicodeEscape leaves it alone.
    // The number in the escapes is the UTF-16 unit, 0xE9 or 233.
    const struct {
        int id, style;
        bool upper;
        const char *out;
    } cases[] = {
        {kEncUnicodeEscape, kEscBackslashU, false, "a\\u00e9"},
        {kEncUnicodeEscape, kEscHtmlDec, false, "a&#233;"},
        {kEncUnicodeEscapeAll, kEscAngle, true, "<0061><00E9>"},
        {kEncUnicodeEscapeAll, kEscCurly, false, "\\u{0061}\\u{00e9}"},
        {kEncUnicodeEscapeAll, kEscPlus, true, "u+0061u+00E9"},
        {kEncUnicodeEscapeAll, kEscHtmlHex, false, "&#x61;&#xe9;"},
    };
    for (const auto &c : cases) {
        std::string spelling = c.id == kEncUnicodeEscapeAll ? "unicodeescapeall" : "unicodeescape";
        spelling += c.style == kEscCurly     ? "-curly"
                    : c.style == kEscPlus    ? "-plus"
                    : c.style == kEscHtmlHex ? "-htmlhex"
                    : c.style == kEscHtmlDec ? "-htmldec"
                    : c.style == kEscAngle   ? "-angle"
                                             : "";
        if (c.upper) spelling += "-upper";
        XString n(spelling.c_str());
        // Each name must also reset what the one before it set: lower case returns after the angle
        // case with its upper suffix.
        enc.setEncodingByName(n);
        EXPECT_TRUE(enc.encodeString(value, latin1, false, out, log));
        EXPECT_TRUE(out.equalsUtf8(c.out)) << spelling << " " << out.getUtf8();
    }
    // Beyond the BMP: one escape per surrogate; TAB, LF, CR and printable ASCII kept by id 28.
    XString emoji("\t\xF0\x9F\x98\x80~");
    // 0x1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00. The
    // plain name also goes back from the htmlhex style to the backslash one.
    XString n("unicodeescape");
    enc.setEncodingByName(n);
    EXPECT_TRUE(enc.encodeString(emoji, latin1, false, out, log));
    EXPECT_TRUE(out.equalsUtf8("\t\\ud83d\\ude00~")) << out.getUtf8();
}

TEST(DataBufferEncoded, AppendEncoded) {
    DataBuffer db;
    EXPECT_TRUE(db.appendEncoded(nullptr, kEncBase64));
    // Empty text succeeds whatever the id, so even 9999 is accepted.
    EXPECT_TRUE(db.appendEncoded("", 9999));
    EXPECT_TRUE(db.appendEncoded("TWFu", kEncBase64));
    EXPECT_TRUE(db.appendEncoded("TWE=", kEncBase64)); // appended after what is there
    // 65001 is the UTF-8 code page, so the bytes stay the same, while 1252 turns the pair into one
    // byte.
    EXPECT_TRUE(db.appendEncoded("caf\xC3\xA9", 65001));
    EXPECT_TRUE(db.appendEncoded("caf\xC3\xA9", 1252)); // a code page: converted from UTF-8
    EXPECT_TRUE(db.appendEncoded(" 0a ", kEncHex));
    EXPECT_TRUE(db.appendEncoded("a+b", kEncUrl));
    EXPECT_EQ(bytesOf(db), "ManMacaf\xC3\xA9"
                           "caf\xE9\na b");
    db.clear();
    EXPECT_TRUE(db.appendEncoded("AB", 37)); // 37 is a code page (EBCDIC), not an id
    EXPECT_EQ(bytesOf(db), "\xC1\xC2");
    // Ids without a decoder here, and the URL ids other than 4, go to the converter, which refuses
    // numbers below 100.
    for (int id : std::initializer_list<int>{5, kEncUu, 9, kEncUrlRfc1738, kEncQ, kEncB, kEncUnicodeEscapeAll,
                                             kEncUnicodeEscape}) {
        DataBuffer x;
        EXPECT_FALSE(x.appendEncoded("abc", id)) << id;
    }
    DataBuffer named;
    EXPECT_TRUE(named.appendEncodedByName("TWFu", "base64"));
    EXPECT_TRUE(named.appendEncodedByName("caf\xC3\xA9", " ISO-8859-1 "));
    // Null text is accepted even with a null name, but real text needs a name; neither call adds
    // bytes.
    EXPECT_TRUE(named.appendEncodedByName(nullptr, nullptr));
    EXPECT_FALSE(named.appendEncodedByName("x", nullptr));
    EXPECT_EQ(bytesOf(named), "Mancaf\xE9");

    StringBuffer sb("x");
    // The hex is added after the x already held, in upper case.
    EXPECT_TRUE(named.encodeToSb("hex", sb));
    EXPECT_EQ(text(sb), "x4D616E636166E9");
}
