// The RSA encodings: strict PKCS#1 v1.5 blocks, and OAEP and PSS against RSA Laboratories'
// pkcs-1v2-1d2-vec known answers (seeds and salts given to the deterministic cores), whose keys of
// 1025 to 1031 bits exercise the PSS encoding length ceil((bits - 1) / 8).

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

using namespace keytest;
using namespace sarvik;

namespace {

const std::string kLabDir = "/asymmetric/RSA/pkcs-1v2-1d2-vec/";

// 00 type PS 00 message for a 1024-bit modulus (k = 128).
Bytes block(uint8_t first, uint8_t type, const Bytes &ps, const Bytes &message) {
    // The leading byte is a parameter so that a case can break it. Nothing here checks the total,
    // so callers pick sizes that add up: 3 framing bytes, 122 of padding and 3 of message make
    // 128.
    Bytes b{first, type};
    b.insert(b.end(), ps.begin(), ps.end());
    b.push_back(0);
    b.insert(b.end(), message.begin(), message.end());
    return b;
}

Bytes filler(size_t n, uint8_t value) {
    return Bytes(n, value);
}

// type is the block type the decoder is asked for, which can differ from the type byte inside
// input. content is compared just for cases with ok set; a failing case must leave the output
// empty instead.
struct DecodeCase {
    const char *name;
    Bytes input;
    int type;
    bool ok;
    Bytes content;
};

} // namespace

TEST(Pkcs1v15, DecodeIsStrict) {
    const Bytes msg{0xAA, 0xBB, 0xCC};
    // 128 - 3 - 3 = 122 padding bytes: the block loses three to the leading zero, type byte and
    // separator, and three to msg. Type 1 padding must be FF, while type 2 takes any nonzero
    // value, here 5A.
    const Bytes ps1 = filler(128 - 3 - 3, 0xFF), ps2 = filler(128 - 3 - 3, 0x5A);
    // After 00 02 come 126 bytes of 5A, so the search for a zero that ends the padding runs off
    // the block.
    Bytes noSeparator{0, 2};
    noSeparator.resize(128, 0x5A);
    const Bytes type1 = block(0, 1, ps1, msg);
    // Lengths probe both sides of each limit: 8 padding bytes pass and 7 fail; 127 bytes pass, as
    // a block whose leading zero was dropped, while 126 and 129 fail.
    const std::vector<DecodeCase> cases = {
        {"type 1", block(0, 1, ps1, msg), 1, true, msg},
        {"type 1 without its leading zero", Bytes(type1.begin() + 1, type1.end()), 1, true, msg},
        {"type 1, exactly 8 FF", block(0, 1, filler(8, 0xFF), filler(128 - 11, 0x11)), 1, true, filler(117, 0x11)},
        {"type 1, 7 FF", block(0, 1, filler(7, 0xFF), filler(118, 0x11)), 1, false, {}},
        {"type 1 asked, type byte 02 with FF padding", block(0, 2, ps1, msg), 1, false, {}},
        {"type 1, a byte other than FF in the padding",
         block(
             0, 1,
             [&] {
                 Bytes p = ps1;
                 // Index 50 lies well past the first eight padding bytes, so a decoder that
                 // checked just the minimum run of FF would let this block through.
                 p[50] = 0xFE;
                 return p;
             }(),
             msg),
         1,
         false,
         {}},
        {"type 1, leading byte not zero", block(1, 1, ps1, msg), 1, false, {}},
        {"type 1, no separator", Bytes(128, 0xFF), 1, false, {}},
        {"type 2", block(0, 2, ps2, msg), 2, true, msg},
        {"type 2, empty message", block(0, 2, filler(125, 0x5A), {}), 2, true, {}},
        {"type 2, 7 padding bytes", block(0, 2, filler(7, 0x5A), filler(118, 0x11)), 2, false, {}},
        {"type 2 asked, type byte 01", block(0, 1, ps2, msg), 2, false, {}},
        {"type 2, no separator", noSeparator, 2, false, {}},
        {"longer than the modulus", Bytes(129, 0), 1, false, {}},
        {"two bytes short", Bytes(126, 0xFF), 1, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        _svLogger log;
        DataBuffer out;
        // Starts as true so that a failing case proves the decoder writes false to it, rather than
        // leaving the caller's value in place.
        bool ok = true;
        const bool result =
            Pkcs1_5_decode(c.input.data(), static_cast<uint32_t>(c.input.size()), c.type, 1024, out, ok, log);
        EXPECT_EQ(result, c.ok) << logText(log);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(bytesOf(out), c.content);
        } else {
            // A refused block must hand back no bytes, so a caller that misses the return value
            // still gets no partial message.
            EXPECT_EQ(out.getSize(), 0u);
        }
    }
}

TEST(Pkcs1v15, EveryType2FailureLogsTheSameLine) {
    Bytes noSeparator{0, 2};
    noSeparator.resize(128, 0x5A);
    // Five different causes in turn: padding of 7 bytes, type byte 01, leading byte 03, no
    // separator, and a length of 100 instead of 128. Each must end in the same log line.
    const std::vector<Bytes> bad = {block(0, 2, filler(7, 0x5A), filler(118, 1)), block(0, 1, filler(125, 0xFF), {}),
                                    block(3, 2, filler(125, 0x5A), {}), noSeparator, Bytes(100, 7)};
    for (const auto &b : bad) {
        _svLogger log;
        DataBuffer out;
        bool ok = true;
        EXPECT_FALSE(Pkcs1_5_decode(b.data(), static_cast<uint32_t>(b.size()), 2, 1024, out, ok, log));
        const std::string text = logText(log);
        EXPECT_NE(text.find(kRsaDecryptPaddingError), std::string::npos) << text;
        // These words would name the check that failed. A decryption log that told the causes
        // apart would reveal something about the decrypted block, so a new message in the type 2
        // path must not contain them.
        for (const char *other : {"PS length", "separator", "decode length", "block type"})
            EXPECT_EQ(text.find(other), std::string::npos) << text;
    }
}

TEST(Pkcs1v15, EncodeLimitsAndRandomPadding) {
    LogNull log;
    DataBuffer out;
    // The longest message is k - 11: three framing bytes plus at least eight of padding, which
    // gives 117 for k = 128. With 118 bytes just seven would be left for padding.
    const Bytes longest(128 - 11, 0x42), tooLong(128 - 10, 0x42);
    ASSERT_TRUE(Pkcs1_5_encode(longest.data(), 117, 2, 1024, out, log));
    ASSERT_EQ(out.getSize(), 128u);
    EXPECT_EQ(out.getData()[0], 0);
    EXPECT_EQ(out.getData()[1], 2);
    // Offsets 2 to 9 hold the eight padding bytes and offset 10 the separator. Random type 2
    // padding must contain no zero, since the decoder would take the first one for the separator
    // and return a wrong message.
    for (int i = 2; i < 10; ++i)
        EXPECT_NE(out.getData()[i], 0);
    EXPECT_EQ(out.getData()[10], 0);
    EXPECT_FALSE(Pkcs1_5_encode(tooLong.data(), 118, 1, 1024, out, log));

    // A 1025-bit modulus has k = 129: the block grows by one padding byte.
    ASSERT_TRUE(Pkcs1_5_encode(longest.data(), 117, 1, 1025, out, log));
    // Here 129 - 3 - 117 leaves nine padding bytes. The block is decoded with the same 1025 bits,
    // because the decoder derives its expected length from them.
    EXPECT_EQ(out.getSize(), 129u);
    bool ok = false;
    DataBuffer content;
    EXPECT_TRUE(Pkcs1_5_decode(out.getData(), out.getSize(), 1, 1025, content, ok, log));
    EXPECT_EQ(bytesOf(content), longest);
}

TEST(Pss, MaxSaltLength) {
    // Expected is the smaller of the hash length and emLen - hLen - 2, never below zero. SHA-512
    // at 1026 bits: emLen = ceil(1025 / 8) = 129 and 129 - 64 - 2 = 63; at 1025 bits emLen is
    // still 128, giving 62. At 512 bits 64 - 64 - 2 is negative, so 0. SHA-256 at 2048 bits has
    // room for 222 but stops at 32.
    struct {
        int hashId;
        uint32_t bits;
        uint32_t salt;
    } cases[] = {{kHashSha256, 2048, 32}, {kHashSha512, 1024, 62}, {kHashSha512, 1025, 62},
                 {kHashSha512, 1026, 63}, {kHashSha1, 1024, 20},   {kHashSha512, 512, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(pss_max_salt_len(c.hashId, c.bits), c.salt) << c.bits;
}

TEST(Pss, EncodedLengthFollowsTheModulusBitsLessOne) {
    LogNull log;
    const Bytes h = digest(kHashSha256, {1, 2, 3});
    for (uint32_t bits : {1024u, 1025u, 1031u, 2048u, 2049u}) {
        DataBuffer em;
        ASSERT_TRUE(pss_encode(h.data(), 32, kHashSha256, -1, bits, em, log));
        // (bits + 6) / 8 is ceil((bits - 1) / 8) in integer arithmetic. 1025 bits give 1031 / 8 =
        // 128, one byte less than the modulus itself, and 1031 bits give 1037 / 8 = 129.
        EXPECT_EQ(em.getSize(), (bits + 6) / 8) << bits;
        // The bits above emBits are zero.
        const uint32_t spare = 8 * em.getSize() - (bits - 1);
        // For 1031 bits spare is 8 * 129 - 1030 = 2, so the mask is C0 and the top two bits must
        // be clear. For 1025 bits spare is 0 and the mask is empty. The final & 0xFF drops the
        // high bits that ~ sets after promotion to int.
        EXPECT_EQ(em.getData()[0] & ~(0xFF >> spare) & 0xFF, 0) << bits;
        bool match = false;
        EXPECT_TRUE(pss_verify(h.data(), 32, kHashSha256, em.getData(), em.getSize(), kHashSha256, bits, match, log));
        EXPECT_TRUE(match);
    }
}

TEST(Pss, VerifyTakesAnySaltLength) {
    LogNull log;
    const Bytes h = digest(kHashSha384, {9});
    // A 2048-bit block has room for 256 - 48 - 2 = 206 salt bytes, so 300 cannot be used as given;
    // encoding must still succeed and verify. The verifier receives no salt length and has to find
    // it from the block.
    for (int salt : {0, 1, 20, 48, 300}) {
        DataBuffer em;
        ASSERT_TRUE(pss_encode(h.data(), 48, kHashSha384, salt, 2048, em, log));
        EXPECT_TRUE(pss_verify_any_mgf(h.data(), 48, kHashSha384, em.getData(), em.getSize(), kHashSha384, 2048, log))
            << salt;
    }
}

TEST(Oaep, LabelAndLengthChecks) {
    LogNull log;
    const Bytes msg{1, 2, 3};
    const Bytes label{'L'};
    DataBuffer em, out;
    // Two different hashes are passed, in the same order to both calls, so exchanging their roles
    // on one side would break the round trip.
    ASSERT_TRUE(oaep_encode(msg.data(), 3, label.data(), 1, 1024, kHashSha256, kHashSha1, em, log));
    ASSERT_EQ(em.getSize(), 128u);
    EXPECT_TRUE(oaep_decode(em.getData(), 128, label.data(), 1, 1024, kHashSha256, kHashSha1, out, log));
    EXPECT_EQ(bytesOf(out), msg);
    out.clear();
    _svLogger wrongLabel;
    // The hash of the label is part of the encoded block, so decoding without the one-byte label
    // must fail. It logs the same line as a bad PKCS #1 v1.5 block.
    EXPECT_FALSE(oaep_decode(em.getData(), 128, nullptr, 0, 1024, kHashSha256, kHashSha1, out, wrongLabel));
    EXPECT_NE(logText(wrongLabel).find(kRsaDecryptPaddingError), std::string::npos);
    // Decoding needs the full k bytes: with the leading zero cut off, 127 bytes are refused even
    // though the label is right.
    EXPECT_FALSE(oaep_decode(em.getData() + 1, 127, label.data(), 1, 1024, kHashSha256, kHashSha1, out, log));
    // The longest message is k - 2 hLen - 2; SHA-512 leaves too little room in 1024 bits for anything.
    const Bytes longest(128 - 2 * 32 - 2, 7);
    // 128 - 2 * 32 - 2 = 62 bytes fit, and the next line asks for 63.
    EXPECT_TRUE(oaep_encode(longest.data(), 62, nullptr, 0, 1024, kHashSha256, kHashSha256, em, log));
    EXPECT_FALSE(oaep_encode(longest.data(), 63, nullptr, 0, 1024, kHashSha256, kHashSha256, em, log));
    // 128 - 2 * 64 - 2 is -2. The limit must not wrap round to a huge unsigned number, which would
    // let these three bytes through.
    EXPECT_FALSE(oaep_encode(msg.data(), 3, nullptr, 0, 1024, kHashSha512, kHashSha512, em, log));
}

class LabVectors : public ::testing::Test {
protected:
    // GoogleTest runs this before each test of the fixture, so load() is reached only when the
    // vector directory is known.
    void SetUp() override {
        if (asn1test::cryptographyVectorsDir().empty())
            SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    }
    static LabFile load(const std::string &name) {
        LabFile f = readLabFile(asn1test::cryptographyVectorsDir() + kLabDir + name);
        // A file that parsed to no examples would let the loops below run zero times and pass.
        // EXPECT is used because ASSERT macros cannot return from a function that has a result.
        EXPECT_FALSE(f.examples.empty()) << name;
        return f;
    }
};

TEST_F(LabVectors, OaepKnownAnswers) {
    const LabFile f = load("oaep-vect.txt");
    for (const auto &ex : f.examples) {
        SCOPED_TRACE("key " + std::to_string(ex.key + 1));
        rsa_key key;
        labKey(f.keys[ex.key], key);
        const uint32_t bits = static_cast<uint32_t>(key.getBitLength());
        LogNull log;
        DataBuffer em, ct, pt;
        // With the published seed in place of a random one the encoding is reproducible, so the
        // encrypted result can be compared byte for byte.
        ASSERT_TRUE(oaepEncodeWithSeed(ex.message.data(), static_cast<uint32_t>(ex.message.size()), nullptr, 0, bits,
                                       kHashSha1, kHashSha1, ex.seed.data(), em, log));
        ASSERT_TRUE(Rsa2::exptmod(em.getData(), em.getSize(), 0, key, true, ct, log));
        EXPECT_EQ(bytesOf(ct), ex.output);
        // Decryption starts from the published ciphertext, not from ct, so this half does not lean
        // on the encoder above.
        ASSERT_TRUE(Rsa2::decryptAndUnpad(ex.output.data(), static_cast<uint32_t>(ex.output.size()), nullptr, 0,
                                          kHashSha1, kHashSha1, kRsaOaep, false, key, 1, pt, log));
        EXPECT_EQ(bytesOf(pt), ex.message);
    }
}

TEST_F(LabVectors, PssKnownAnswers) {
    const LabFile f = load("pss-vect.txt");
    for (const auto &ex : f.examples) {
        SCOPED_TRACE("key " + std::to_string(ex.key + 1));
        rsa_key key;
        labKey(f.keys[ex.key], key);
        const uint32_t bits = static_cast<uint32_t>(key.getBitLength());
        const Bytes h = digest(kHashSha1, ex.message);
        LogNull log;
        DataBuffer em, sig;
        // In the PSS file the seed field holds the salt, whose own length is passed along with it.
        ASSERT_TRUE(pssEncodeWithSalt(h.data(), 20, kHashSha1, ex.seed.data(), static_cast<uint32_t>(ex.seed.size()),
                                      bits, em, log));
        EXPECT_EQ(em.getSize(), (bits + 6) / 8);
        ASSERT_TRUE(Rsa2::exptmod(em.getData(), em.getSize(), 1, key, false, sig, log));
        Bytes expected = ex.output;
        // The signature comes back here without leading zero bytes, so they are removed from the
        // expected value too. ex.output stays untouched, because the verification below is given
        // the full-width signature.
        while (!expected.empty() && expected[0] == 0)
            expected.erase(expected.begin());
        EXPECT_EQ(bytesOf(sig), expected);
        EXPECT_TRUE(Rsa2::verifyRsaPss(ex.output.data(), static_cast<uint32_t>(ex.output.size()), h.data(), 20,
                                       kHashSha1, kHashSha1, key, log));
    }
}
