#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/cipher/chachacore.h"
#include "sdk/crypto/cipher/poly1305.h"

#include <random>

using namespace testsupport;

namespace {

std::string tagOf(const std::vector<uint8_t> &key, const std::vector<uint8_t> &msg, size_t step) {
    sarvik::_svPoly1305 mac;
    mac.init(key.data());
    for (size_t i = 0; i < msg.size(); i += step)
        mac.update(msg.data() + i, std::min(step, msg.size() - i));
    uint8_t tag[16];
    EXPECT_TRUE(mac.finalize(tag));
    return toHex(tag, 16);
}

// Botan's table (RFC 8439 appendix A.3 and edge cases of the final reduction), fed in one call
// and in pieces that straddle the 16-byte block buffer.
TEST(Poly1305, BotanKnownAnswers) {
    auto cases = readVecFile(vectorsDir() + "/botan/mac/poly1305.vec");
    ASSERT_FALSE(cases.empty());
    for (const auto &c : cases) {
        auto key = c.bytes("Key"), msg = c.bytes("In"), out = c.bytes("Out");
        for (size_t step : {msg.size() + 1, size_t(1), size_t(15), size_t(17)})
            EXPECT_EQ(tagOf(key, msg, step), toHex(out)) << "line " << c.line << " step " << step;
    }
}

TEST(Poly1305, Rfc8439Section252) {
    auto key = fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b");
    EXPECT_EQ(tagOf(key, bytesOf("Cryptographic Forum Research Group"), 64), "a8061dc1305136c6c22b8baf0c0127a9");
}

// Long messages take the sixteen- or eight-lane code; every code path must give the portable
// result, for lengths around the lane steps (where one hands over to the next) and pieces that
// enter them with bytes already buffered.
TEST(Poly1305, CodePathsAgreeOnLongMessages) {
    std::mt19937 rng(1305);
    std::vector<uint8_t> key(32), msg(4200);
    for (auto &b : key)
        b = static_cast<uint8_t>(rng());
    for (auto &b : msg)
        b = static_cast<uint8_t>(rng());
    for (size_t len : {255u, 256u, 300u, 511u, 512u, 783u, 1024u, 4200u}) {
        std::vector<uint8_t> m(msg.begin(), msg.begin() + len);
        std::string expect;
        {
            sarvik::ScopedCryptoFeatures portable(0);
            expect = tagOf(key, m, len + 1);
        }
        ciphertest::forEachCodePath([&] {
            for (size_t step : {len + 1, size_t(300), size_t(1000)})
                EXPECT_EQ(tagOf(key, m, step), expect) << len << " bytes in steps of " << step;
        });
    }
}

// ChaCha20 over whole blocks with Poly1305 over the same text (the output when encrypting, the input
// when decrypting) in one pass, and the rest as the caller finishes it: every path gives the two
// separate portable steps' bytes, tag and counter, in place (a decryption's input must be read
// before it is overwritten) and apart, at an odd address, across groups of 8 blocks and a counter
// whose low word wraps.
TEST(Poly1305, ChaChaPassInPlaceAndApart) {
    std::mt19937 rng(8439);
    std::vector<uint8_t> key(32), msg(64 * 65);
    for (auto &b : key)
        b = static_cast<uint8_t>(rng());
    for (auto &b : msg)
        b = static_cast<uint8_t>(rng());
    uint32_t start[16];
    for (auto &w : start)
        w = static_cast<uint32_t>(rng());
    start[12] = 0xfffffffau;
    struct Result {
        std::vector<uint8_t> out;
        std::string tag;
        std::vector<uint32_t> state;
    };
    // `buf` holds the input at offset 1 and, apart, the output after it.
    auto run = [&](size_t blocks, bool encrypt, bool inPlace) {
        const size_t len = 64 * blocks;
        std::vector<uint8_t> buf(1 + (inPlace ? len : 2 * len));
        uint8_t *in = buf.data() + 1, *out = inPlace ? in : in + len;
        std::copy(msg.begin(), msg.begin() + len, in);
        std::vector<uint32_t> st(start, start + 16);
        sarvik::_svPoly1305 mac;
        mac.init(key.data());
        const size_t both = mac.chachaXorAndUpdate(st.data(), in, out, blocks, encrypt);
        if (sarvik::cpuHas(sarvik::CPU_AVX2) && !sarvik::cpuHas(sarvik::CPU_AVX512)) {
            EXPECT_EQ(both, blocks / 8 * 8);
        }
        if (!encrypt) mac.update(in + 64 * both, 64 * (blocks - both));
        sarvik::chachaXorBlocks(st.data(), in + 64 * both, out + 64 * both, blocks - both);
        if (encrypt) mac.update(out + 64 * both, 64 * (blocks - both));
        uint8_t tag[16];
        EXPECT_TRUE(mac.finalize(tag));
        return Result{std::vector<uint8_t>(out, out + len), toHex(tag, 16), st};
    };
    for (size_t blocks : {8u, 17u, 65u})
        for (bool encrypt : {true, false}) {
            Result expect;
            {
                sarvik::ScopedCryptoFeatures portable(0);
                expect = run(blocks, encrypt, false);
            }
            ciphertest::forEachCodePath([&] {
                for (bool inPlace : {false, true}) {
                    const Result r = run(blocks, encrypt, inPlace);
                    const std::string what = std::to_string(blocks) + " blocks" +
                                             (encrypt ? " encrypted" : " decrypted") +
                                             (inPlace ? " in place" : " apart");
                    EXPECT_EQ(toHex(r.out), toHex(expect.out)) << what;
                    EXPECT_EQ(r.tag, expect.tag) << what;
                    EXPECT_EQ(r.state, expect.state) << what;
                }
            });
        }
}

TEST(Poly1305, NullArguments) {
    sarvik::_svPoly1305 mac;
    mac.init(fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b").data());
    EXPECT_TRUE(mac.update(nullptr, 5));
    EXPECT_FALSE(mac.finalize(nullptr));
}

} // namespace
