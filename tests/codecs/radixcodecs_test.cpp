// Base32, Base58, Ascii85 and eda: published vectors, Python's codecs, and the refusals.
#include "sdk/codecs/radixcodecs.h"

#include <random>

#include "common/codectest.h"
#include "common/recordinglog.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using namespace codectest;

namespace {

using testsupport::RecordingLog;

// The length is passed explicitly, so zero bytes in the input count too. A refusal is recorded by
// EXPECT_TRUE without ending the test, and the buffer's text is still returned for the caller to
// compare.
std::string base32(const std::string &in) {
    StringBuffer out;
    EXPECT_TRUE(encodeBase32(in.data(), static_cast<uint32_t>(in.size()), out));
    return text(out);
}

// Encoding takes a log, which stays silent here because callers pass input that must convert. The
// over-long case calls the encoder directly with a recording log.
std::string base58(const std::string &in) {
    StringBuffer out;
    LogNull log;
    EXPECT_TRUE(encodeBase58(in.data(), static_cast<uint32_t>(in.size()), out, log));
    return text(out);
}

std::string ascii85(const std::string &in) {
    StringBuffer out;
    EXPECT_TRUE(encodeAscii85(in.data(), static_cast<uint32_t>(in.size()), out));
    return text(out);
}

std::string eda(const std::string &in) {
    StringBuffer out;
    EXPECT_TRUE(encodeEda(in.data(), static_cast<uint32_t>(in.size()), out));
    return text(out);
}

// The decoders' result and output (kept apart from what the buffer held before), and the log.
struct RadixDecoded {
    bool ok;
    std::string bytes, log;
};

// The ">" is in the buffer before decoding starts, so a decoder that replaced the content instead
// of appending would come out one byte short after substr(1), and one that emptied it would make
// substr throw. A refusal must leave the marker alone, which gives "" here. The log field is empty
// because this decoder takes no log.
RadixDecoded unbase32(const char *in) {
    DataBuffer out;
    EXPECT_TRUE(out.appendStr(">"));
    const bool ok = decodeBase32(in, out);
    return {ok, bytesOf(out).substr(1), ""};
}

RadixDecoded unbase58(const char *in) {
    DataBuffer out;
    RecordingLog log;
    const bool ok = decodeBase58(in, out, log);
    return {ok, bytesOf(out), log.allErrors()};
}

RadixDecoded unascii85(const std::string &in) {
    DataBuffer out;
    RecordingLog log;
    // The decoder reads from a StringBuffer, so the text is copied into one first.
    StringBuffer sb;
    EXPECT_TRUE(sb.appendN(in.data(), in.size()));
    const bool ok = decodeAscii85(sb, out, log);
    return {ok, bytesOf(out), log.allErrors()};
}

} // namespace

TEST(Base32, Rfc4648VectorsAndLeniency) {
    const struct {
        const char *in, *out;
    } vectors[] = {{"", ""},
                   {"f", "MY======"},
                   {"fo", "MZXQ===="},
                   {"foo", "MZXW6==="},
                   {"foob", "MZXW6YQ="},
                   {"fooba", "MZXW6YTB"},
                   {"foobar", "MZXW6YTBOI======"}};
    // Each vector runs both ways. "fo" is 16 bits, which need four characters of five bits, and
    // four '=' fill the group of eight: MZXQ====.
    for (const auto &v : vectors) {
        EXPECT_EQ(base32(v.in), v.out);
        const RadixDecoded d = unbase32(v.out);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ(d.bytes, v.in);
    }
    // The refusals turn on bit counts as well as on characters: "MZX" holds 15 bits, one byte and
    // seven bits over, a length no encoder writes. 0xD4 with its top bit cleared is 'T', so a
    // decoder that masked bytes would read that row as MZXW6YTB, "fooba". Its literal is split in
    // two because the hex escape would otherwise swallow the 'B'.
    const struct {
        const char *in;
        bool ok;
        const char *out;
    } decodes[] = {
        {"MY", true, "f"},                       // padding restored
        {"mzxw6ytboi", true, "foobar"},          // either case
        {" MZX\r\nW6YTB\tOI==", true, "foobar"}, // blanks ignored
        {"MY======MZXQ====", true, "ffo"},       // padded groups one after the other
        {"MZXW6YT!", false, ""},                 // outside the alphabet: refused, nothing appended
        {"MZXW6YT1", false, ""},
        {"MZXW6Y\xD4"
         "B",
         false, ""},             // a high byte is not its low seven bits
        {"M=======", false, ""}, // no whole byte
        {"MZX=====", false, ""},
        {"MZ=XW6YT", false, ""}, // data after padding
    };
    for (const auto &c : decodes) {
        const RadixDecoded d = unbase32(c.in);
        EXPECT_EQ(d.ok, c.ok) << c.in;
        EXPECT_EQ(d.bytes, c.out) << c.in;
    }
}

TEST(Base58, KnownAnswersAndRefusals) {
    // The Bitcoin project's base58 encode/decode vectors, and the example of the Base58 draft.
    const struct {
        // The bytes are given in hex because several vectors hold zero bytes. Each leading zero
        // byte becomes one '1', so ten of them give ten '1's, and the rest is one big number: 0x61
        // is 97 = 1 * 58 + 39, digits '2' and 'g'.
        const char *hex, *text;
    } vectors[] = {
        {"", ""},
        {"61", "2g"},
        {"626262", "a3gV"},
        {"636363", "aPEr"},
        {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
        {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
        {"516b6fcd0f", "ABnLTmg"},
        {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
        {"572e4794", "3EFU7m"},
        {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
        {"10c8511e", "Rt5zm"},
        {"00000000000000000000", "1111111111"},
        {"48656c6c6f20576f726c6421", "2NEpo7TZRRrLZSi2U"},
        {"000001", "112"},
    };
    for (const auto &v : vectors) {
        const std::string bytes = str(testsupport::fromHex(v.hex));
        EXPECT_EQ(base58(bytes), v.text);
        const RadixDecoded d = unbase58(v.text);
        EXPECT_TRUE(d.ok) << v.text;
        EXPECT_EQ(hex(d.bytes), v.hex);
    }
    // '0' and capital 'O' are left out of the Base58 alphabet and give error 2, while a byte above
    // 0x7F gives error 1. Valid digits ahead of the bad one must leave no output.
    const struct {
        const char *in, *message;
    } refusals[] = {{"1102", "[base58 decode error 2]"},
                    {"12O", "[base58 decode error 2]"},
                    {"2g\xC3\xA9", "[base58 decode error 1]"}};
    for (const auto &r : refusals) {
        const RadixDecoded d = unbase58(r.in);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(d.bytes, "");
        EXPECT_EQ(d.log, r.message);
    }

    // A caller's buffer too small for the value, or for the value and its leading zero bytes.
    RecordingLog log;
    // The array is larger than any size announced below, so the limit under test is the one in
    // size and not the array's end. The log is cleared between the failing calls so that each
    // comparison sees one message.
    uint8_t buf[8] = {};
    uint32_t size = 4; // whole words: the carry leaves the top one
    EXPECT_FALSE(decodeBase58ToBuffer("2NEpo7TZRRrLZSi2U", buf, &size, log));
    EXPECT_EQ(log.allErrors(), "[base58 decode error 3]");
    log.clear();
    size = 5;
    EXPECT_FALSE(decodeBase58ToBuffer("2NEpo7TZ", buf, &size, log)); // needs 6 bytes: the top word overflows the 5
    EXPECT_EQ(log.allErrors(), "[base58 decode error 4]");
    log.clear();
    // "a3gV" is the three bytes 62 62 62 and would fit, but the two '1's ahead of it add two zero
    // bytes, five in all.
    size = 3;
    EXPECT_FALSE(decodeBase58ToBuffer("11a3gV", buf, &size, log));
    EXPECT_EQ(log.allErrors(), "[base58 decode error 4]");
    // Five bytes is an exact fit and must succeed, with size then equal to the length of the
    // result.
    size = 5;
    EXPECT_TRUE(decodeBase58ToBuffer("11a3gV", buf, &size, log));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(testsupport::toHex(buf, 5), "0000626262");
}

// Base58 is a base conversion, quadratic in its length: both directions refuse input over 64 KiB
// with a log line, while keys and addresses (far shorter) still convert.
TEST(Base58, LongInputIsRefused) {
    // 1024 bytes become about 1400 characters, so neither direction comes near the limit.
    const std::string key(1024, '\x5A');
    const std::string text = base58(key);
    const RadixDecoded back = unbase58(text.c_str());
    EXPECT_TRUE(back.ok);
    EXPECT_EQ(back.bytes, key);

    // One byte over the limit. 'z' is a valid Base58 digit, so the decoder can refuse this text
    // only for its length, and the same string serves as plain bytes for the encoder.
    const std::string tooLong(64 * 1024 + 1, 'z');
    StringBuffer out;
    RecordingLog log;
    EXPECT_FALSE(encodeBase58(tooLong.data(), static_cast<uint32_t>(tooLong.size()), out, log));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(log.allErrors(), "[base58 encode: input too long]");
    const RadixDecoded refused = unbase58(tooLong.c_str());
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.bytes, "");
    EXPECT_EQ(refused.log, "[base58 decode: input too long]");
}

TEST(Ascii85, EncodingAndDecoding) {
    // The inputs are std::string with explicit lengths because a C string would end at the first
    // zero byte. Only a whole group of four zero bytes shortens to 'z'. A final group of n bytes
    // is written as n + 1 characters, so three zero bytes give "!!!!" and five give "z!!".
    const struct {
        std::string in, out;
    } vectors[] = {
        {std::string(4, '\0'), "z"}, {std::string(3, '\0'), "!!!!"}, {std::string(5, '\0'), "z!!"},
        {"Man ", "9jqo^"},           {"\xFF\xFF\xFF\xFF", "s8W-!"},  {"", ""},
    };
    for (const auto &v : vectors) {
        EXPECT_EQ(ascii85(v.in), v.out);
        // Every encoding must decode the same bare, between the <~ and ~> delimiters, and with
        // blanks before and other text after them.
        for (const std::string &wrapped : {v.out, "<~" + v.out + "~>", " \r\n<~" + v.out + "~>trailer"}) {
            const RadixDecoded d = unascii85(wrapped);
            EXPECT_TRUE(d.ok) << wrapped;
            EXPECT_EQ(hex(d.bytes), hex(v.in)) << wrapped;
        }
    }
    // A line break inside a group of five is skipped and does not end the group.
    EXPECT_EQ(unascii85("9jq\r\no^").bytes, "Man ");

    // "s8W-!" is 4294967295, the largest 32-bit value, so '"' as its last digit is one too many.
    // The short group "s8W-" overflows because the missing digit is filled with the highest one,
    // 'u' (84), and not with zero. Overflow messages end in one dot or two, and the tests keep
    // them apart. 'v' is the first character past the alphabet, and '~' counts only as part of a
    // delimiter.
    const struct {
        const char *in, *message;
    } refusals[] = {
        {"9jqv^", "[Invalid ascii85 input: char not in ascii85 alphabet.]"},
        {"9j~q", "[Invalid ascii85 input: char not in ascii85 alphabet.]"},
        {"uuuuu", "[Invalid ascii85 input: integer overflow.]"},
        {"s8W-\"", "[Invalid ascii85 input: integer overflow..]"},
        {"uuuu", "[Invalid ascii85 input in final chunk: integer overflow.]"},
        {"s8W-", "[Invalid ascii85 input in final chunk: integer overflow..]"},
        {"9jzqo", "[Invalid ascii85 input: z inside a group.]"},
        {"9jqo^uuuuu", "[Invalid ascii85 input: integer overflow.]"}, // nothing half-written
    };
    for (const auto &r : refusals) {
        const RadixDecoded d = unascii85(r.in);
        EXPECT_FALSE(d.ok) << r.in;
        EXPECT_EQ(d.bytes, "") << r.in;
        EXPECT_EQ(d.log, r.message) << r.in;
    }
}

// The vectors are base 43 with the highest digit first, '0' to '9' being 0 to 9 and 'A' to 'Z' 10
// to 35. Two bytes make three characters: "AB" is 0x4142 = 16706 = 9 * 1849 + 1 * 43 + 22, hence
// "91M". An odd last byte makes two: 'A' is 65 = 1 * 43 + 22, "1M".
TEST(Eda, KnownFormsAndLeniency) {
    const struct {
        std::string in, out;
    } vectors[] = {{"AB", "91M"}, {"A", "1M"}, {"\xFF\xFF", "ZJ3"}, {"", ""}, {"ABC", "91M1O"}};
    for (const auto &v : vectors) {
        EXPECT_EQ(eda(v.in), v.out);
        DataBuffer out;
        EXPECT_TRUE(decodeEda(v.out.data(), static_cast<uint32_t>(v.out.size()), out));
        EXPECT_EQ(hex(bytesOf(out)), hex(v.in));
    }
    // Characters outside the alphabet count as fixed digits; a lone last character is ignored.
    const struct { const char *in, *hex; } lenient[] = {{"91m", "4150"}, {"9*M", "4117"}, {"91MX", "4142"}};
    // In "91m" the 'm' counts as 36, since 16641 + 43 + 36 = 0x4150, and in "9*M" the '*' counts
    // as 0, since 16641 + 22 = 0x4117. The 'X' in "91MX" starts a group that cannot yield a byte.
    for (const auto &c : lenient) {
        DataBuffer out;
        EXPECT_TRUE(decodeEda(c.in, static_cast<uint32_t>(strlen(c.in)), out));
        EXPECT_EQ(testsupport::toHex(out.getData(), out.getSize()), c.hex) << c.in;
    }
    // All 256 byte values, zero included, go through as 128 pairs.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    const std::string encoded = eda(all);
    DataBuffer out;
    EXPECT_TRUE(decodeEda(encoded.data(), static_cast<uint32_t>(encoded.size()), out));
    EXPECT_EQ(bytesOf(out), all);
}

// Random data through Python's b32encode, a85encode and the base58 package, both ways.
TEST(RadixCodecs, AgreeWithPython) {
    SKIP_WITHOUT_PROGRAM(kPython);
    const auto blobs = randomBlobs(2110, 200, 120);
    // One line of hex per blob. An empty blob still gives a line, and the script answers it with
    // four lines, so the index 4 * i stays in step.
    std::string input;
    for (const auto &b : blobs)
        input += hex(b) + "\n";
    // The script prints its results in hex because the wrapped Ascii85 form contains line breaks
    // of its own.
    const auto out = hexLines(python(R"(
import sys, base64
try:
    import base58
except ImportError:
    base58 = None
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    print(base64.b32encode(b).hex())
    print(base64.a85encode(b).hex())
    print(base64.a85encode(b, wrapcol=20, adobe=True).hex())
    print((base58.b58encode(b) if base58 else b'?').hex())
)",
                                     input));
    // Stops the test here if the script failed or fell short, since the lines below index into out
    // without checking.
    ASSERT_EQ(out.size(), 4 * blobs.size());
    // '?' is not a Base58 digit, so it can stand for the missing package without being taken for a
    // result.
    const bool haveBase58 = out[3] != "?";
    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::string &b = blobs[i];
        EXPECT_EQ(base32(b), out[4 * i]);
        const RadixDecoded d32 = unbase32(out[4 * i].c_str());
        EXPECT_TRUE(d32.ok);
        EXPECT_EQ(hex(d32.bytes), hex(b));

        // The encoder is compared with Python's bare form, while the decoder gets the wrapped one.
        EXPECT_EQ(ascii85(b), out[4 * i + 1]);
        const RadixDecoded d85 = unascii85(out[4 * i + 2]); // wrapped lines and delimiters
        EXPECT_TRUE(d85.ok) << out[4 * i + 2];
        EXPECT_EQ(hex(d85.bytes), hex(b));

        if (haveBase58) {
            EXPECT_EQ(base58(b), out[4 * i + 3]);
            const RadixDecoded d58 = unbase58(out[4 * i + 3].c_str());
            EXPECT_TRUE(d58.ok);
            EXPECT_EQ(hex(d58.bytes), hex(b));
        }
    }
    // Comes last so that the Base32 and Ascii85 comparisons have already run when the package is
    // missing.
    if (!haveBase58) SKIP_OR_FAIL() << "python3-base58 is not installed: Base58 was checked against known answers only";
}
