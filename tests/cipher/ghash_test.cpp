/*
 * Hashes random blocks twice and compares the digests. The reference XORs one block at a time into
 * the state and multiplies by the key, while GhashKey takes the whole run in one update; both
 * start from the same random state y0, so carrying in an earlier state is covered too.
 */
#include "sdk/crypto/cipher/ghash.h"
#include "codepaths.h"
#include "common/testsupport.h"

#include <random>

namespace {

// The fast GHASH (8-block aggregation, tail blocks, both code paths) against the bit-by-bit
// field multiplication, for random keys and lengths.
TEST(Ghash, MatchesBitwiseFieldMultiplication) {
    std::mt19937 rng(7);
    auto randomBytes = [&](size_t n) {
        std::vector<uint8_t> v(n);
        for (auto &b : v)
            b = static_cast<uint8_t>(rng());
        return v;
    };
    ciphertest::forEachCodePath([&] {
        // The counts surround the 8-block group: 7 falls short of one, 9 and 17 leave one block
        // over, and 40 is five groups.
        for (size_t blocks : {1u, 7u, 8u, 9u, 17u, 40u}) {
            auto h = randomBytes(16), y0 = randomBytes(16), data = randomBytes(16 * blocks);
            uint8_t expect[16], got[16];
            std::copy(y0.begin(), y0.end(), expect);
            for (size_t i = 0; i < blocks; ++i) {
                for (int j = 0; j < 16; ++j)
                    expect[j] ^= data[16 * i + j];
                sarvik::gcmGfMul(expect, h.data(), expect);
            }
            sarvik::GhashKey key;
            key.setKey(h.data());
            std::copy(y0.begin(), y0.end(), got);
            key.update(got, data.data(), blocks);
            EXPECT_EQ(testsupport::toHex(got, 16), testsupport::toHex(expect, 16)) << blocks << " blocks";
        }
    });
}

} // namespace
