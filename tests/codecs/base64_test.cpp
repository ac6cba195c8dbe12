// Base64: RFC 4648 vectors, the line-wrapped forms against Python's encodebytes, the vector
// encoder against the portable one, the lenient decoder and its allocation failure.
#include "sdk/codecs/base64.h"

#include <random>

#include "common/codectest.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using namespace codectest;

namespace {

// A failed encode is recorded by the EXPECT but does not stop the caller, which goes on to compare
// whatever text was written.
std::string encode(const std::string &in) {
    StringBuffer out;
    EXPECT_TRUE(encodeBase64(in.data(), static_cast<uint32_t>(in.size()), out));
    return text(out);
}

std::string decode(const std::string &in) {
    DataBuffer out;
    EXPECT_TRUE(decodeBase64(in.data(), static_cast<uint32_t>(in.size()), out));
    return bytesOf(out);
}

// Encodes with a fresh ContentCoding, so a line length set for one case cannot carry over to the
// next. crEntity picks the variant that writes the carriage return between lines as an XML entity
// as well.
std::string lines(const std::string &in, int32_t lineLength, bool crEntity = false) {
    ContentCoding cc;
    cc.setLineLength(lineLength);
    StringBuffer out;
    const uint32_t n = static_cast<uint32_t>(in.size());
    EXPECT_TRUE(crEntity ? cc.encodeBase64CrEntityLines(in.data(), n, out) : cc.encodeBase64Lines(in.data(), n, out));
    return text(out);
}

} // namespace

TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char *in, *out;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"},
                   {"Man", "TWFu"},
                   {"Ma", "TWE="}};
    // Each pair is checked in both directions. For "Ma", the bytes 4D 61 split into the 6-bit
    // values 19, 22 and 4, which are T, W and E, and one "=" fills the group.
    for (const auto &v : vectors) {
        EXPECT_EQ(encode(v.in), v.out);
        EXPECT_EQ(decode(v.out), v.in);
    }
    // The encoders append, so the text grows from call to call. FB FF BF splits into 62, 63, 62,
    // 63, which the URL-safe alphabet writes as "-_-_"; the standard one would use "+" and "/"
    // there. Padding is kept in both.
    StringBuffer out("x");
    EXPECT_TRUE(encodeModBase64("\xFB\xFF\xBF", 3, out));
    EXPECT_EQ(text(out), "x-_-_");
    EXPECT_TRUE(encodeModBase64("\xFB\xFF", 2, out));
    EXPECT_EQ(text(out), "x-_-_-_8=");
    EXPECT_TRUE(encodeBase64WithAlphabet("\xFB\xFF", 2, base64Alphabet, out));
    EXPECT_EQ(text(out), "x-_-_-_8=+/8=");
    // An alphabet of the wrong length is refused.
    EXPECT_FALSE(encodeBase64WithAlphabet("a", 1, "short", out));
}

TEST(Base64, LenientDecoding) {
    // Bytes outside the alphabet are skipped, including "-" and "_", while "=" or a zero byte ends
    // the input. Leftover bits that do not fill a byte are dropped: "TW" carries 12 bits and gives
    // just "M", and the last T of "TWFuT" adds nothing. The literal before "Fu" is split because F
    // would otherwise be read as part of the hex escape.
    const struct {
        std::string in, out;
    } cases[] = {
        {"TW Fu", "Man"},
        {"TW\r\nFu", "Man"},
        {"TWE=", "Ma"},
        {"TWFu=TWFu", "Man"},
        {"TWE", "Ma"},
        {"TWFuT", "Man"},
        {"-_.TW\x80\xFF"
         "Fu",
         "Man"},
        {std::string("TW\0Fu", 5), "M"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(decode(c.in), c.out) << c.in;

    // The decoded bytes replace what the buffer held.
    DataBuffer out;
    EXPECT_TRUE(out.appendStr("old content"));
    EXPECT_TRUE(decodeBase64("TWFu", 4, out));
    EXPECT_EQ(bytesOf(out), "Man");
    // A null source counts as empty input even with a length of 4: the call succeeds and the old
    // "Man" is gone.
    EXPECT_TRUE(decodeBase64(nullptr, 4, out));
    EXPECT_TRUE(out.isEmpty());

    StringBuffer sb("x");
    EXPECT_TRUE(appendDecodedBase64(sb, "TWFu"));
    EXPECT_EQ(text(sb), "xMan");

    // n starts at 9 so that the zero count has to be written by the call, which returns null for
    // empty input.
    uint32_t n = 9;
    EXPECT_EQ(decodeBase64Raw("", 0, &n), nullptr);
    EXPECT_EQ(n, 0u);
    uint8_t *raw = decodeBase64Raw("TWE=", 4, &n);
    ASSERT_NE(raw, nullptr);
    // n counts the two decoded bytes; reading n + 1 checks the zero byte that follows them.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(raw), n + 1), std::string("Ma\0", 3));
    // The caller owns the raw block and must release it with deleteArray.
    deleteArray(raw);
}

TEST(Base64, AllocationFailureIsReported) {
    DataBuffer out;
    EXPECT_TRUE(out.appendStr("kept"));
    ASSERT_TRUE(out.ensureCapacity(64)); // room for the short decode below
    // Longer than out has room for, so that decoding needs a new block.
    std::string text;
    // Four characters decode to three bytes, so text of twice the capacity needs one and a half
    // times the room: at a capacity of 64, 128 characters give 96 bytes.
    while (text.size() < 2 * static_cast<size_t>(out.getCapacity()))
        text += "TWFu";
    setAllocFailureForTests(1);
    EXPECT_FALSE(decodeBase64(text.data(), static_cast<uint32_t>(text.size()), out));
    setAllocFailureForTests(0);
    // A failed decode must leave the old content in place, so the new block has to be obtained
    // before the buffer is touched.
    EXPECT_EQ(bytesOf(out), "kept");
    // With room, the text is decoded in place and nothing is allocated.
    setAllocFailureForTests(-1);
    EXPECT_TRUE(decodeBase64("TWFu", 4, out));
    setAllocFailureForTests(0);
    EXPECT_EQ(bytesOf(out), "Man");

    // A null result alone is ambiguous, and ok tells the cases apart: false after a failed
    // allocation, true when there was nothing to decode. It starts as true and is false before the
    // second call, so both answers have to be written.
    uint32_t n = 0;
    bool ok = true;
    setAllocFailureForTests(1);
    EXPECT_EQ(decodeBase64Block("TWFu", 4, base64DecodeTable, &n, &ok), nullptr);
    setAllocFailureForTests(0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(decodeBase64Block("", 0, base64DecodeTable, &n, &ok), nullptr);
    EXPECT_TRUE(ok);
}

TEST(Base64, LineForms) {
    // 57 bytes are 19 groups of 3 and fill 76 columns exactly. 58 bytes push one byte onto a
    // second line, and 114 fill two lines.
    const std::string b57(57, 'x'), b58(58, 'x'), b114(114, 'x');
    const std::string line = encode(b57);
    ASSERT_EQ(line.size(), 76u);
    EXPECT_EQ(lines(b57, 76), line + "\r\n");
    EXPECT_EQ(lines(b58, 76), line + "\r\n" + "eA==\r\n");
    EXPECT_EQ(lines("", 76), "");
    EXPECT_EQ(lines("x", 76), "eA==\r\n");
    // The length is raised to a multiple of 4, and never below 10.
    EXPECT_EQ(lines(std::string(18, 'x'), 10), "eHh4eHh4eHh4\r\neHh4eHh4eHh4\r\n");
    EXPECT_EQ(lines(std::string(18, 'x'), 3), lines(std::string(18, 'x'), 10));
    EXPECT_EQ(lines(std::string(12, 'x'), 64), "eHh4eHh4eHh4eHh4\r\n");

    // The entity stands before the line breaks between lines but not before the final one, so a
    // single full line looks the same in both forms.
    EXPECT_EQ(lines(b57, 76, true), line + "\r\n");
    EXPECT_EQ(lines(b114, 76, true), line + "&#xD;\r\n" + line + "\r\n");
    EXPECT_EQ(lines(b58, 76, true), line + "&#xD;\r\n" + "eA==\r\n");

    // Appending after existing text.
    ContentCoding cc;
    StringBuffer out("head\r\n");
    EXPECT_TRUE(cc.encodeBase64Lines("Man", 3, out));
    EXPECT_EQ(text(out), "head\r\nTWFu\r\n");
}

// The vector encoder takes 48-byte blocks: around its block and line edges, from unaligned starts,
// plain and in lines, it must write what the portable code writes.
TEST(Base64, VectorEncoderMatchesPortable) {
    // The fixed seed makes a failure repeatable. 1100 bytes cover the largest slice, 1000 bytes
    // from offset 7.
    std::mt19937 rng(64);
    std::string bytes(1100, '\0');
    for (auto &c : bytes)
        c = static_cast<char>(rng());
    for (const size_t size : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 143, 144, 145, 1000}) {
        for (const size_t start : {0, 1, 3, 7}) {
            const std::string in = bytes.substr(start, size);
            std::string fast[3];
            {
                // The inner scope ends the full feature set before the portable one is selected,
                // so the two settings do not overlap.
                ScopedCryptoFeatures all(CPU_ALL);
                fast[0] = encode(in);
                fast[1] = lines(in, 76);
                fast[2] = lines(in, 64, true);
            }
            ScopedCryptoFeatures none(0);
            EXPECT_EQ(fast[0], encode(in)) << size << " from " << start;
            EXPECT_EQ(fast[1], lines(in, 76)) << size << " from " << start;
            EXPECT_EQ(fast[2], lines(in, 64, true)) << size << " from " << start;
            // This decode runs with the features switched off and also has to skip the line
            // breaks.
            EXPECT_EQ(decode(fast[1]), in);
        }
    }
}

TEST(Base64, SizeEstimateAndTextTests) {
    EXPECT_EQ(estimateBase64Size(57, 76), 83u); // a = 236 / 3 = 78; 78 + 156 / 76 + 3
    EXPECT_EQ(estimateBase64Size(0, 0), 5u);
    // Callers can size a buffer from the estimate, so it must not fall below the real length. 56,
    // 57 and 58 lie around one full 76-column line.
    for (uint32_t n : {0u, 1u, 2u, 3u, 56u, 57u, 58u, 1000u, 100000u}) {
        EXPECT_GE(estimateBase64Size(n, 0), encode(std::string(n, 'a')).size()) << n;
        EXPECT_GE(estimateBase64Size(n, 76), lines(std::string(n, 'a'), 76).size()) << n;
    }

    // Whitespace and padding are accepted, but the URL-safe characters and bytes above 7F are not.
    const struct {
        const char *text;
        bool base64;
    } texts[] = {{"TWFu\r\n TWE=\t", true}, {"", true}, {"TW-u", false}, {"TW_u", false}, {"TW\x80u", false}};
    for (const auto &t : texts)
        EXPECT_EQ(isBase64Text(t.text, static_cast<uint32_t>(strlen(t.text))), t.base64) << t.text;
    EXPECT_FALSE(isBase64Text(nullptr, 0));

    // The length is given explicitly because the zero bytes would otherwise end the string. The 10
    // bytes are a little-endian byte order mark and the units T, W, "=" and line feed.
    const std::string utf16("\xFF\xFE"
                            "T\0W\0=\0\n\0",
                            10);
    const auto *u = reinterpret_cast<const uint8_t *>(utf16.data());
    EXPECT_TRUE(isBase64Utf16Text(u, 10));
    EXPECT_TRUE(isBase64Utf16Text(u, 9)); // an odd last byte is not a unit
    // A byte order mark with nothing after it does not count as text.
    EXPECT_FALSE(isBase64Utf16Text(u, 2));
    // The unit after the mark is 0154, so looking at its low byte alone would wrongly see a T.
    const std::string notText("\xFF\xFET\x01", 4);
    EXPECT_FALSE(isBase64Utf16Text(reinterpret_cast<const uint8_t *>(notText.data()), 4));
    EXPECT_FALSE(isBase64Utf16Text(nullptr, 10));
}

// Python's encodebytes writes the 76-column form (with LF); urlsafe_b64encode the URL-safe one;
// and our lenient decoder reads what Python wrote.
TEST(Base64, AgreesWithPython) {
    SKIP_WITHOUT_PROGRAM(kPython);
    const auto blobs = randomBlobs(2109, 200, 400);
    std::string input;
    for (const auto &b : blobs)
        input += hex(b) + "\n";
    // The script prints three lines for each blob: plain, wrapped and URL-safe. Everything crosses
    // the pipe as hex, so line breaks inside the wrapped form cannot be confused with those
    // between results.
    const auto out = hexLines(python(R"(
import sys, base64
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    print(base64.b64encode(b).hex())
    print(base64.encodebytes(b).replace(b'\n', b'\r\n').hex())
    print(base64.urlsafe_b64encode(b).hex())
)",
                                     input));
    // This must hold before the loop, which indexes three results for each blob.
    ASSERT_EQ(out.size(), 3 * blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::string &b = blobs[i];
        EXPECT_EQ(encode(b), out[3 * i]);
        EXPECT_EQ(lines(b, 76), out[3 * i + 1]);
        StringBuffer url;
        EXPECT_TRUE(encodeModBase64(b.data(), static_cast<uint32_t>(b.size()), url));
        EXPECT_EQ(text(url), out[3 * i + 2]);
        EXPECT_EQ(hex(decode(out[3 * i + 1])), hex(b));
    }
}
