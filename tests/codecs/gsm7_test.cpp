// GSM 7-bit text against Perl's GSM 03.38 codec, and the cases the alphabet cannot write.
#include "sdk/codecs/gsm7.h"

#include "common/codectest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

using namespace sarvik;
using namespace codectest;
using testsupport::fromHex;

namespace {

std::string gsmToUtf8Hex(const std::string &gsm) {
    DataBuffer out;
    LogNull log;
    EXPECT_TRUE(gsm7ToUtf8(reinterpret_cast<const uint8_t *>(gsm.data()), static_cast<uint32_t>(gsm.size()), out, log));
    return hex(bytesOf(out));
}

std::string utf8ToGsmHex(const std::string &utf8) {
    DataBuffer out;
    EXPECT_TRUE(utf8ToGsm7(reinterpret_cast<const uint8_t *>(utf8.data()), static_cast<uint32_t>(utf8.size()), out));
    return hex(bytesOf(out));
}

} // namespace

TEST(Gsm7, EscapesAndWhatIsDropped) {
    const struct {
        const char *gsm, *utf8;
    } toUtf8[] = {
        {"1b65", "e282ac"}, {"1b0a", "0c"},   {"1b41", ""},         {"60", "c2bf"},
        {"411b", "41"},     {"80ff41", "41"}, {"000211", "40245f"}, {"1b1b41", "41"},
    };
    for (const auto &c : toUtf8)
        EXPECT_EQ(gsmToUtf8Hex(str(fromHex(c.gsm))), c.utf8) << c.gsm;

    const struct {
        const char *utf8, *gsm;
    } toGsm[] = {
        {"616062", "6162"}, // grave accent and other unlisted ASCII go
        {"e282ac", "1b65"},   {"c381", "41"}, {"c390", "44"},   {"c397", "59"},
        {"c39e", "63"},       {"c3bf", "79"}, // ÿ is written y
        {"c3b7", ""},                         // ÷ and þ have no letter
        {"c3be", ""},         {"d096", ""},   // Cyrillic
        {"cea3", "18"},                       // Σ
        {"cf83", ""},                         // σ: small Greek is not in the alphabet
        {"c341", "41"},                       // a lead without its trailing byte never takes the next character
        {"e24142", "4142"},   {"c3", ""},     {"c2a041", "41"}, {"0c5c7c", "1b0a1b2f1b40"},
        {"0009417f80", "41"},
    };
    for (const auto &c : toGsm)
        EXPECT_EQ(utf8ToGsmHex(str(fromHex(c.utf8))), c.gsm) << c.utf8;
}

// Every code and every escape decoded by Perl's codec: we drop what it shows as U+FFFD.
TEST(Gsm7, DecodesLikePerl) {
    SKIP_WITHOUT_PROGRAM("perl");
    const auto lines = hexLines(run("perl", R"(
use Encode;
my @inputs = map { chr($_) } grep { $_ != 0x1B } 0 .. 127;
push @inputs, map { "\x1B" . chr($_) } 0 .. 127;
for my $in (@inputs) {
    my $text = Encode::decode('gsm0338', $in);
    $text =~ s/\x{FFFD}//g;
    print unpack('H*', $in), "\n", unpack('H*', Encode::encode('UTF-8', $text)), "\n";
}
)"));
    ASSERT_EQ(lines.size(), 2u * 255);
    for (size_t i = 0; i < lines.size(); i += 2) {
        EXPECT_EQ(gsmToUtf8Hex(lines[i]), testsupport::toHex(testsupport::bytesOf(lines[i + 1])))
            << testsupport::toHex(testsupport::bytesOf(lines[i]));
    }
}

// Every Latin-1, Greek and euro character encoded by Perl's codec. Where Perl cannot write one, we
// write nothing, or for a Latin-1 letter one ASCII letter near it.
TEST(Gsm7, EncodesLikePerl) {
    SKIP_WITHOUT_PROGRAM("perl");
    const auto lines = hexLines(run("perl", R"(
use Encode;
for my $cp (0 .. 0xFF, 0x370 .. 0x3FF, 0x20AC) {
    my $s = chr($cp);
    my $gsm = Encode::encode('gsm0338', $s, Encode::FB_QUIET);
    print unpack('H*', Encode::encode('UTF-8', chr($cp))), "\n", unpack('H*', $gsm), "\n";
}
)"));
    ASSERT_EQ(lines.size(), 2u * (256 + 144 + 1));
    int transliterated = 0;
    for (size_t i = 0; i < lines.size(); i += 2) {
        const std::string ours = utf8ToGsmHex(lines[i]);
        const std::string where = testsupport::toHex(testsupport::bytesOf(lines[i]));
        if (!lines[i + 1].empty()) {
            EXPECT_EQ(ours, testsupport::toHex(testsupport::bytesOf(lines[i + 1]))) << where;
        } else if (!ours.empty()) {
            EXPECT_EQ(lines[i][0], '\xC3') << where;
            ASSERT_EQ(ours.size(), 2u) << where;
            EXPECT_TRUE(std::isalpha(std::stoi(ours, nullptr, 16))) << where;
            ++transliterated;
        }
    }
    EXPECT_EQ(transliterated, 39); // U+00C0-U+00FF outside the alphabet, but ÷ and þ
}

TEST(Gsm7, EveryCodeRoundTrips) {
    std::string all;
    for (int c = 0; c < 128; ++c) {
        if (c != 0x1B) all += static_cast<char>(c);
    }
    for (uint8_t ext : {0x0A, 0x14, 0x28, 0x29, 0x2F, 0x3C, 0x3D, 0x3E, 0x40, 0x65})
        all += std::string("\x1B") + static_cast<char>(ext);
    const auto utf8 = str(fromHex(gsmToUtf8Hex(all)));
    EXPECT_EQ(utf8ToGsmHex(utf8), testsupport::toHex(testsupport::bytesOf(all)));
}
