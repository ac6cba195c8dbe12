#include "ciphertest.h"
#include "common/testsupport.h"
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

TEST(Poly1305, NullArguments) {
    sarvik::_svPoly1305 mac;
    mac.init(fromHex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b").data());
    EXPECT_TRUE(mac.update(nullptr, 5));
    EXPECT_FALSE(mac.finalize(nullptr));
}

} // namespace
