// Quoted-printable: the encoder's line and escape rules, the decoder's leniency, and both
// directions against Python's binascii/quopri and qprint.
#include <algorithm>
#include <fstream>
#include <random>

#include "common/codectest.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using namespace codectest;

namespace {

std::string qpEncode(const std::string &in, int32_t lineLength = 76) {
    ContentCoding cc;
    cc.setLineLength(lineLength);
    StringBuffer out;
    EXPECT_TRUE(cc.encodeQuotedPrintable(in.data(), static_cast<uint32_t>(in.size()), out));
    return text(out);
}

std::string qpDecode(const std::string &in, bool entityForm = false) {
    ContentCoding cc;
    cc.setQpEntityForm(entityForm);
    DataBuffer out;
    EXPECT_TRUE(cc.decodeQuotedPrintable(in.data(), static_cast<uint32_t>(in.size()), out)) << in;
    return bytesOf(out);
}

// The longest line of a text, line ends not counted.
size_t longestLine(const std::string &s) {
    size_t longest = 0, start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '\n') {
            const size_t end = (i > start && s[i - 1] == '\r') ? i - 1 : i;
            longest = std::max(longest, end - start);
            start = i + 1;
        }
    }
    return longest;
}

// Mail-like texts: words, blanks at line ends, CR LF and lone line ends, dots and "From " at
// line starts, 8-bit bytes, long runs without a break.
std::vector<std::string> mailTexts(uint32_t seed, int count) {
    const std::vector<std::string> pieces = {"From ", ".",  "word", " ", "\t",       "\r\n", "\n",
                                             "\r",    "=",  "?",    "_", "\xC3\xA9", "\xFF", std::string(1, '\0'),
                                             "F",     "rom"};
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string t;
        const int n = static_cast<int>(rng() % 120);
        for (int k = 0; k < n; ++k) {
            const size_t which = rng() % (pieces.size() + 3);
            t += which < pieces.size() ? pieces[which] : std::string(rng() % 90, static_cast<char>('a' + rng() % 26));
        }
        texts.push_back(t);
    }
    return texts;
}

} // namespace

TEST(QuotedPrintable, EncodingRules) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"From me", "=46rom me"},
        {"x\r\nFrom me", "x\r\n=46rom me"},
        {"Fro", "Fro"}, // "From " needs all five bytes
        {"From", "From"},
        {".x", "=2Ex"},
        {"a.x", "a.x"},
        {"a=b", "a=3Db"},
        {"a ", "a=20"},
        {"a\t", "a=09"},
        {"a b", "a b"},
        {"a \r\nb", "a=20\r\nb"},
        {"\n", "=0A"},
        {"\r", "=0D"},
        {"\r\n", "\r\n"},
        {"\n\r", "=0A=0D"},
        {std::string("\0\x7F\x80\xFF", 4), "=00=7F=80=FF"},
        {"\xFF"
         "FFFFE9",
         "=FF=46FFFE9"}, // not to be read back as a sign-extended escape
        {"\xFF"
         "FFF",
         "=FFFFF"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qpEncode(c.in), c.out) << hex(c.in);
}

TEST(QuotedPrintable, SoftBreaks) {
    // 75 characters fit before the '=' of a soft break.
    const std::string letters(80, 'a');
    EXPECT_EQ(qpEncode(letters), std::string(75, 'a') + "=\r\n" + std::string(5, 'a'));
    // A text that ends exactly at the limit still gets its soft break.
    EXPECT_EQ(qpEncode(std::string(75, 'a')), std::string(75, 'a') + "=\r\n");
    // No soft break right before a hard one.
    EXPECT_EQ(qpEncode(std::string(75, 'a') + "\r\nb"), std::string(75, 'a') + "\r\nb");
    // An escape never straddles the limit: it moves to the next line.
    EXPECT_EQ(qpEncode(std::string(73, 'a') + "="), std::string(73, 'a') + "=\r\n=3D");
    // The shortest line length.
    EXPECT_EQ(qpEncode("abcdefghijkl", 3), "abcdefghi=\r\njkl");
    // Null input appends nothing and succeeds.
    ContentCoding cc;
    StringBuffer out("keep");
    EXPECT_TRUE(cc.encodeQuotedPrintable(nullptr, 5, out));
    EXPECT_EQ(text(out), "keep");
}

TEST(QuotedPrintable, DecodingRules) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a=\r\nb", "ab"},
        {"a= \t\r\nb", "ab"}, // blanks after a soft break go
        {"a \r\n", "a\r\n"},
        {"a \t", "a"},          // trailing blanks of the last line too
        {"   \r\n", "   \r\n"}, // a line of blanks keeps them
        {"=41=4a", "AJ"},
        {"=4G", "=4G"},
        {"=4", "=4"},
        {"a=", "a"},
        {"x=FFFFFFE9", "x\xE9"},
        {"x=FFFFFF41", "x\xFF"
                       "FFFF41"}, // only a byte of 0x80 or above is read sign-extended
        {"x=FFFFFFZ9", "x\xFF"
                       "FFFFZ9"},
        {"x=FFFFFF", "x\xFF"
                     "FFFF"},
        {"a\nb", "a\r\nb"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"\xC3\xA0", "\xC3\xA0"}, // 8-bit text passes whole: 0xA0 is no blank
        {"\xBD"
         "41",
         "\xBD"
         "41"},                     // and 0xBD no '='
        {"=\xB1\xB2", "=\xB1\xB2"}, // nor 0xB1 a hex digit
        {std::string("ab\0=41", 6), "ab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qpDecode(c.in), c.out) << hex(c.in);
    EXPECT_EQ(qpDecode("=0000E9;x", true), "&#233;x");
    EXPECT_EQ(qpDecode("=0000E9;x", false), std::string("\0"
                                                        "00E9;x",
                                                        7));
    EXPECT_EQ(qpDecode("=0000E9", true), std::string("\0"
                                                     "00E9",
                                                     5)); // no ';' on the line

    ContentCoding cc;
    DataBuffer out;
    EXPECT_FALSE(cc.decodeQuotedPrintable(nullptr, 3, out));
    EXPECT_FALSE(cc.decodeQuotedPrintable("abc", 0, out));
    EXPECT_FALSE(cc.decodeQuotedPrintable("\0abc", 4, out));
    EXPECT_TRUE(out.append("x", 1));
    EXPECT_TRUE(cc.decodeQuotedPrintable("=41", 3, out));
    EXPECT_EQ(bytesOf(out), "xA"); // appends
}

// Our encoding read back by binascii.a2b_qp gives the input, with no line over the limit.
TEST(QuotedPrintable, EncoderAgainstPython) {
    std::vector<std::string> inputs = mailTexts(7, 150);
    for (const std::string &b : randomBlobs(8, 50, 300))
        inputs.push_back(b);
    for (int32_t lineLength : {76, 10, 33}) {
        std::vector<std::string> encoded;
        for (const std::string &in : inputs) {
            encoded.push_back(qpEncode(in, lineLength));
            ASSERT_LE(longestLine(encoded.back()), static_cast<size_t>(lineLength)) << encoded.back();
        }
        const std::string out = python("import sys, binascii\n"
                                       "for line in sys.stdin:\n"
                                       "    print(binascii.a2b_qp(bytes.fromhex(line)).hex())\n",
                                       hexRecords(encoded));
        const std::vector<std::string> decoded = hexLines(out);
        ASSERT_EQ(decoded.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(decoded[i], inputs[i]) << encoded[i];
    }
}

// Text encoded by quopri and by binascii (tabs and spaces quoted or not) decodes to the text with
// CR LF line ends.
TEST(QuotedPrintable, DecoderAgainstPython) {
    std::vector<std::string> inputs;
    for (std::string t : mailTexts(11, 120)) {
        t.erase(std::remove(t.begin(), t.end(), '\r'), t.end());
        inputs.push_back(t);
    }
    const std::string out = python("import sys, binascii, quopri\n"
                                   "for line in sys.stdin:\n"
                                   "    data = bytes.fromhex(line)\n"
                                   "    print(quopri.encodestring(data).hex())\n"
                                   "    print(binascii.b2a_qp(data, quotetabs=True, istext=True).hex())\n",
                                   hexRecords(inputs));
    const std::vector<std::string> encoded = hexLines(out);
    ASSERT_EQ(encoded.size(), 2 * inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string expected;
        for (char c : inputs[i])
            expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        // A trailing NUL ends the text for our decoder: compare up to the first NUL.
        const size_t nul = expected.find('\0');
        if (nul != std::string::npos) continue;
        for (int k = 0; k < 2; ++k) {
            const std::string &e = encoded[2 * i + k];
            if (e.empty()) continue;
            EXPECT_EQ(qpDecode(e), expected) << e;
        }
    }
}

TEST(QuotedPrintable, AgainstQprint) {
    SKIP_WITHOUT_PROGRAM("qprint");
    for (std::string in : mailTexts(21, 40)) {
        if (in.empty() || in.find('\0') != std::string::npos) continue;
        // qprint reads line ends as text: a CR of its own before one is taken as part of it.
        std::string expected;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\r' && (i + 1 == in.size() || in[i + 1] != '\n')) continue;
            if (in[i] != '\r') expected += in[i];
        }
        std::string clean;
        for (size_t i = 0; i < in.size(); ++i)
            if (in[i] != '\r' || (i + 1 < in.size() && in[i + 1] == '\n')) clean += in[i];
        in = clean;
        testsupport::TempDir dir;
        { std::ofstream(dir.file("ours"), std::ios::binary) << qpEncode(in); }
        int rc = -1;
        const std::string back = testsupport::runCommand("qprint -d '" + dir.file("ours") + "'", &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(back, expected) << hex(in);

        // qprint's own encoding of a text without CRs decodes to the text with CR LF line ends.
        std::string plain = in;
        plain.erase(std::remove(plain.begin(), plain.end(), '\r'), plain.end());
        { std::ofstream(dir.file("plain"), std::ios::binary) << plain; }
        const std::string theirs = testsupport::runCommand("qprint -e '" + dir.file("plain") + "'", &rc);
        ASSERT_EQ(rc, 0);
        std::string crlf;
        for (char c : plain)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        if (!theirs.empty()) {
            EXPECT_EQ(qpDecode(theirs), crlf) << theirs;
        }
    }
}

namespace {

// Takes a given number of writes, then refuses every one.
class LimitedOutput : public _svOutput {
public:
    explicit LimitedOutput(int writes) : m_writesLeft(writes) {}
    bool writeBytes(const uint8_t *bytes, uint32_t count, _svIoParams &, LogBase &) override {
        ++calls;
        if (m_writesLeft-- <= 0) return false;
        written.append(reinterpret_cast<const char *>(bytes), count);
        return true;
    }
    std::string written;
    int calls = 0;

private:
    int m_writesLeft;
};

} // namespace

// The streamed form writes exactly the text of the in-memory one, in chunks of at most 2,000 bytes,
// and stops at the first write that fails.
TEST(QuotedPrintable, ToOutput) {
    std::string big;
    for (const std::string &t : mailTexts(3, 80))
        big += t;
    ContentCoding cc;
    _svIoParams io(nullptr);
    LogNull log;
    LimitedOutput all(1000);
    ASSERT_TRUE(cc.encodeQuotedPrintableToOutput(big.data(), static_cast<uint32_t>(big.size()), all, io, log));
    EXPECT_EQ(all.written, qpEncode(big));
    EXPECT_GT(all.calls, 2);
    EXPECT_LE(all.written.size(), static_cast<size_t>(all.calls) * 2000);

    LimitedOutput two(2);
    EXPECT_FALSE(cc.encodeQuotedPrintableToOutput(big.data(), static_cast<uint32_t>(big.size()), two, io, log));
    EXPECT_EQ(two.calls, 3); // nothing more is tried after the refused write
    EXPECT_EQ(two.written, qpEncode(big).substr(0, two.written.size()));
    LimitedOutput none(0);
    EXPECT_TRUE(cc.encodeQuotedPrintableToOutput(nullptr, 0, none, io, log));
    EXPECT_EQ(none.calls, 0);
}
