// The decimal encoding: bytes as one unsigned big-endian integer in base 10 and back, against
// Python's integers, through every entry point that reaches it.
#include <random>
#include <string>
#include <vector>

#include "common/allocfailure.h"
#include "common/codectest.h"
#include "sdk/codecs/encodedispatch.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace codectest;

namespace {

// The length is passed explicitly, so zero bytes inside the string count as data; a failed
// encoding fails the calling test.
std::string encodeDecimal(const std::string &bytes) {
    StringBuffer out;
    EXPECT_TRUE(encodeBytesByName("decimal", bytes.data(), static_cast<uint32_t>(bytes.size()), out));
    return text(out);
}

// Without ok a refused decode is a test failure; with it the result goes to the caller, who still
// gets whatever bytes the buffer holds.
std::string decodeDecimal(const std::string &digits, bool *ok = nullptr) {
    StringBuffer sb;
    EXPECT_TRUE(sb.appendN(digits.data(), digits.size()));
    DataBuffer out;
    LogNull log;
    const bool r = decodeByEncodingId(kEncDecimal, sb, out, false, log);
    if (ok)
        *ok = r;
    else
        EXPECT_TRUE(r) << digits;
    return bytesOf(out);
}

std::string withoutLeadingZeroBytes(const std::string &b) {
    // An all-zero string becomes empty, which is also what the number zero decodes to.
    const size_t first = b.find_first_not_of('\0');
    return first == std::string::npos ? std::string() : b.substr(first);
}

// Digit strings of up to maxLen digits, some with leading zeros.
std::vector<std::string> randomDigitTexts(uint32_t seed, int count, size_t maxLen) {
    std::mt19937 rng(seed);
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string t(1 + rng() % maxLen, '0');
        // About a quarter of the texts start with up to 19 zeros. When zeros reaches the text's
        // length nothing is filled in, so a text of 5 with zeros at 12 stays 00000, the value
        // zero.
        const size_t zeros = rng() % 4 == 0 ? rng() % 20 : 0;
        for (size_t k = zeros; k < t.size(); ++k)
            t[k] = static_cast<char>('0' + rng() % 10);
        texts.push_back(t);
    }
    return texts;
}

// Values around the limb (2^32) and chunk (10^9) boundaries the conversion works in.
std::vector<std::string> boundaryTexts() {
    return {"1",
            "999999999",
            "1000000000",
            "1000000001",
            "4294967295",
            "4294967296",
            "999999999999999999",
            "1000000000000000000",
            "18446744073709551615",
            "18446744073709551616",
            "0000000000000000000001"};
}

} // namespace

// Both directions against int.from_bytes and int.to_bytes: random bytes up to 4 KiB (a third of
// them mostly zero, so with leading zero bytes) and random digit strings up to ~9,900 digits.
TEST(DecimalText, AgainstPython) {
    SKIP_WITHOUT_PROGRAM(kPython);
    std::vector<std::string> blobs = randomBlobs(19, 60, 4096);
    blobs.push_back(std::string(4096, '\xFF'));
    // n bytes of 0xFF and the number after it lie on both sides of a byte-length change: for n =
    // 4, 4294967295 and 4294967296.
    for (size_t n = 1; n <= 9; ++n) {
        blobs.push_back(std::string(n, '\xFF'));
        blobs.push_back("\x01" + std::string(n, '\0'));
    }
    std::vector<std::string> texts = randomDigitTexts(23, 40, 9900);
    for (const std::string &t : boundaryTexts())
        texts.push_back(t);

    // Blobs go first and digit texts after them; the results are looked up by that order below.
    std::string input;
    for (const std::string &b : blobs)
        input += "e " + hex(b) + "\n";
    for (const std::string &t : texts)
        input += "d " + t + "\n";
    // Python limits the digits of int and str conversions by default; setting 0 lifts that, which
    // the texts of thousands of digits need.
    const std::vector<std::string> theirs = hexLines(python("import sys\n"
                                                            "sys.set_int_max_str_digits(0)\n"
                                                            "for line in sys.stdin:\n"
                                                            "    kind, arg = line.split()\n"
                                                            "    if kind == 'e':\n"
                                                            "        n = int.from_bytes(bytes.fromhex(arg), 'big')\n"
                                                            "        print(str(n).encode().hex())\n"
                                                            "    else:\n"
                                                            "        n = int(arg)\n"
                                                            "        print(n.to_bytes((n.bit_length() + 7) // 8, "
                                                            "'big').hex())\n",
                                                            input));
    // Stops here on a short reply, since the loops index theirs by position.
    ASSERT_EQ(theirs.size(), blobs.size() + texts.size());

    for (size_t i = 0; i < blobs.size(); ++i) {
        const std::string ours = encodeDecimal(blobs[i]);
        EXPECT_EQ(ours, theirs[i]) << hex(blobs[i]);
        // A number cannot carry leading zero bytes, so the round trip is compared without them.
        EXPECT_EQ(decodeDecimal(ours), withoutLeadingZeroBytes(blobs[i])) << ours;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &expected = theirs[blobs.size() + i];
        EXPECT_EQ(decodeDecimal(texts[i]), expected) << texts[i];
        const size_t first = texts[i].find_first_not_of('0');
        // Encoding Python's bytes gives the shortest digits: 007 comes back as 7, and zeros alone
        // as 0.
        EXPECT_EQ(encodeDecimal(expected), first == std::string::npos ? "0" : texts[i].substr(first));
    }
}

// Zero has no bytes; a '-' is passed over; reading stops at the first character that is not a
// digit, and text without a digit decodes, leniently like the decimal list, to nothing.
TEST(DecimalText, EdgeCases) {
    // Sizes are given because some literals hold zero bytes, at which a plain C string would end.
    const struct {
        const char *bytes;
        size_t size;
        const char *text;
    } encodes[] = {
        {"", 0, "0"}, {"\0", 1, "0"}, {"\0\0\0\0\0", 5, "0"}, {"\0\0\x01\x00", 4, "256"}, {"\x2A", 1, "42"},
    };
    for (const auto &e : encodes)
        EXPECT_EQ(encodeDecimal(std::string(e.bytes, e.size)), e.text) << e.text;
    StringBuffer fromNull;
    // A null pointer counts as no data, even with a size of 5.
    EXPECT_TRUE(encodeBytesByName("decimal", nullptr, 5, fromNull));
    EXPECT_EQ(text(fromNull), "0");

    // One minus sign is skipped and does not change the value, so -256 gives 0100; a second one, a
    // plus or a leading space ends the reading before the first digit.
    const struct {
        const char *text;
        const char *hex;
    } decodes[] = {
        {"", ""},         {"0", ""},       {"000", ""},     {"-0", ""},        {"-", ""},     {"-5", "05"},
        {"-256", "0100"}, {"12abc", "0c"}, {"12 34", "0c"}, {"255\r\n", "ff"}, {"abc", ""},   {" 12", ""},
        {"+7", ""},       {"--5", ""},     {"1-2", "01"},   {"0x10", ""},      {"007", "07"},
    };
    for (const auto &d : decodes) {
        bool ok = false;
        EXPECT_EQ(hex(decodeDecimal(d.text, &ok)), d.hex) << d.text;
        // Success is required even where no bytes come out.
        EXPECT_TRUE(ok) << d.text;
    }

    // Appending keeps what the buffer holds; zero adds nothing to it.
    StringBuffer t256("256"), t0("0");
    DataBuffer out;
    LogNull log;
    EXPECT_TRUE(out.append("ab", 2));
    EXPECT_TRUE(decodeByEncodingId(kEncDecimal, t256, out, true, log));
    EXPECT_TRUE(decodeByEncodingId(kEncDecimal, t0, out, true, log));
    EXPECT_EQ(bytesOf(out), std::string("ab\x01\x00", 4));
    // With the append flag false, the four bytes held are replaced by those of 256.
    EXPECT_TRUE(decodeByEncodingId(kEncDecimal, t256, out, false, log));
    EXPECT_EQ(bytesOf(out), std::string("\x01\x00", 2));
}

// Every route to the encoding by name or id: the dispatch, _clsEncode, StringBuffer, DataBuffer
// and XString.
TEST(DecimalText, EntryPoints) {
    const std::string bytes("\0\x01\x00\x00\x00\x00", 6); // 2^32, one leading zero byte
    // Decoding cannot restore the leading zero byte, so the five remaining bytes are expected
    // back.
    const std::string value = bytes.substr(1);
    const char *digits = "4294967296";

    StringBuffer byName;
    // The name is matched without regard to case or surrounding spaces.
    EXPECT_TRUE(encodeBytesByName(" Decimal ", bytes.data(), 6, byName));
    EXPECT_EQ(text(byName), digits);
    StringBuffer byId;
    LogNull log;
    EXPECT_TRUE(encodeBytesById(kEncDecimal, bytes.data(), 6, EncodeSettings(), byId, log));
    EXPECT_EQ(text(byId), digits);

    _clsEncode enc;
    XString name("decimal");
    enc.setEncodingByName(name);
    EXPECT_EQ(enc.getEncodingId(), kEncDecimal);
    DataBuffer db;
    EXPECT_TRUE(db.append(bytes.data(), bytes.size()));
    XString encoded;
    EXPECT_TRUE(enc.encodeBinary(db, encoded, false, log));
    EXPECT_TRUE(encoded.equalsUtf8(digits)) << encoded.getUtf8();
    DataBuffer decoded;
    EXPECT_TRUE(enc.decodeBinary(encoded, decoded, false, log));
    EXPECT_EQ(bytesOf(decoded), value);

    StringBuffer sb(digits);
    DataBuffer fromSb;
    EXPECT_TRUE(sb.decodeBinary("decimal", fromSb, log));
    EXPECT_EQ(bytesOf(fromSb), value);

    DataBuffer fromDb;
    EXPECT_TRUE(fromDb.appendEncoded(digits, kEncDecimal));
    // 258 is 0x0102 and its sign is ignored, so two bytes follow the five already there.
    EXPECT_TRUE(fromDb.appendEncodedByName("-258", "decimal"));
    EXPECT_EQ(bytesOf(fromDb), value + "\x01\x02");
    StringBuffer back;
    // The seven bytes are read as one number; the boundary between the two appended values is
    // gone.
    EXPECT_TRUE(fromDb.encodeToSb("decimal", back));
    EXPECT_EQ(text(back), "281474976710914"); // 2^48 + 258

    XString x(digits);
    DataBuffer fromX;
    EXPECT_TRUE(x.getConvertedByName("decimal", false, fromX));
    EXPECT_EQ(bytesOf(fromX), value);
}

// The conversion is quadratic: 64 KiB of bytes and 160 Ki digits are accepted, more is refused
// with a message.
TEST(DecimalText, SizeLimits) {
    std::string big(64 * 1024, '\0');
    std::mt19937 rng(7);
    for (char &c : big)
        c = static_cast<char>(rng());
    // A non-zero top byte makes the value use all 65536 bytes, so the digit count is fixed and
    // decoding returns the full length.
    big[0] = '\xFF';
    const std::string digits = encodeDecimal(big);
    EXPECT_EQ(digits.size(), 157827u); // with a top byte of 0xFF, as many digits as 256^65536 - 1 (Python)
    // 157827 digits stay under the decoding limit of 163840, so an input of the largest accepted
    // size can be decoded again.
    EXPECT_EQ(decodeDecimal(digits), big);

    _svLogger log;
    StringBuffer out;
    // One byte past 65536 is refused, and the output stays empty.
    EXPECT_FALSE(encodeBytesById(kEncDecimal, (big + "x").data(), 64 * 1024 + 1, EncodeSettings(), out, log));
    EXPECT_TRUE(out.isEmpty());

    // The sign is not counted: 163839 zeros and the 9 make exactly 163840 digits.
    StringBuffer limit(("-" + std::string(160 * 1024 - 1, '0') + "9").c_str());
    DataBuffer bytes;
    EXPECT_TRUE(decodeByEncodingId(kEncDecimal, limit, bytes, false, log));
    EXPECT_EQ(bytesOf(bytes), "\x09");
    // Leading zeros do count: 163841 digits are refused although the value is just 9.
    StringBuffer over((std::string(160 * 1024, '0') + "9").c_str());
    EXPECT_FALSE(decodeByEncodingId(kEncDecimal, over, bytes, false, log));
    // The 9 decoded before is gone too, since a refused decode without append leaves the buffer
    // empty.
    EXPECT_TRUE(bytes.isEmpty());

    StringBuffer t;
    // The same logger was passed to both refused calls, so its text holds both messages.
    log.getLogText(t);
    EXPECT_TRUE(t.contains("decimal encode: input too long")) << t.getString();
    EXPECT_TRUE(t.contains("decimal decode: input too long")) << t.getString();
}

// Each allocation failing in turn is reported as a failure, never as a shorter value.
TEST(DecimalText, AllocationFailures) {
    // The first byte is 11, not zero, so a full round trip returns all 300 bytes.
    std::string bytes(300, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 37 + 11);
    // The callback returns false as soon as a step fails; out is set only when both have
    // succeeded, so a shortened value would show up in it.
    const int runs = testsupport::expectCleanAllocationFailures([&](std::string &out) {
        StringBuffer digits;
        DataBuffer back;
        LogNull log;
        if (!encodeBytesById(kEncDecimal, bytes.data(), static_cast<uint32_t>(bytes.size()), EncodeSettings(), digits,
                             log) ||
            !decodeByEncodingId(kEncDecimal, digits, back, false, log))
            return false;
        out = text(digits) + "|" + bytesOf(back);
        return true;
    });
    EXPECT_GT(runs, 3);
}
