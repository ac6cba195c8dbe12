/*
 * Checks the accelerated AES-GCM code against slower references. One test recomputes GHASH block
 * by block with gcmGfMul and compares it with GhashKey; the other runs gcmCryptBlocks under
 * feature set 0 and holds that result against each code path. The generators have fixed seeds, so
 * a failing input comes back on the next run.
 */
#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/crypto/cipher/aescore.h"
#include "sdk/crypto/cipher/ghash.h"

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
        for (size_t blocks : {1u, 7u, 8u, 9u, 17u, 40u}) {
            // The generator is not reseeded between code paths, so the reference must be
            // recomputed from the same draw within each run.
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

namespace {

struct GcmPass {
    std::vector<uint8_t> out;
    std::string counter, y;
};

GcmPass runGcmPass(const std::vector<uint8_t> &key, const uint8_t *counter0, bool encrypt,
                   const std::vector<uint8_t> &in) {
    sarvik::AesCore aes;
    aes.setKey(key.data(), static_cast<unsigned>(key.size()));
    uint8_t h[16] = {}, ctr[16], y[16] = {};
    // The hash key is the encryption of an all-zero block, so h has to be zero before it is
    // encrypted in place.
    aes.encryptBlock(h, h);
    sarvik::GhashKey gh;
    gh.setKey(h);
    std::copy(counter0, counter0 + 16, ctr);
    GcmPass r;
    r.out.resize(in.size());
    // The division drops a trailing partial block, so callers pass multiples of 16 bytes.
    sarvik::gcmCryptBlocks(aes, gh, ctr, y, encrypt, in.data(), r.out.data(), in.size() / 16);
    r.counter = testsupport::toHex(ctr, 16);
    r.y = testsupport::toHex(y, 16);
    return r;
}

// The fused passes (16-block VAES groups, 8-block groups, single blocks) against the portable
// counter mode and GHASH, in both directions, with the 32-bit counter wrapping inside a group.
TEST(Ghash, FusedGcmPassMatchesPortable) {
    std::mt19937 rng(38);
    std::vector<uint8_t> key(32), data(16 * 80);
    for (auto &b : key)
        b = static_cast<uint8_t>(rng());
    for (auto &b : data)
        b = static_cast<uint8_t>(rng());
    // The last four bytes hold 0xfffffff6, so the counter reaches zero after ten steps: a run of 8
    // blocks stops short of the wrap, a run of 15 crosses it.
    uint8_t counter0[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0xff, 0xff, 0xff, 0xf6};
    for (size_t blocks : {1u, 8u, 15u, 16u, 17u, 40u, 80u}) {
        std::vector<uint8_t> in(data.begin(), data.begin() + 16 * blocks);
        for (bool encrypt : {true, false}) {
            GcmPass expect;
            {
                // The inner braces end this override before forEachCodePath selects its own
                // features.
                sarvik::ScopedCryptoFeatures portable(0);
                expect = runGcmPass(key, counter0, encrypt, in);
            }
            ciphertest::forEachCodePath([&] {
                GcmPass got = runGcmPass(key, counter0, encrypt, in);
                EXPECT_EQ(testsupport::toHex(got.out), testsupport::toHex(expect.out)) << blocks << encrypt;
                EXPECT_EQ(got.counter, expect.counter) << blocks;
                EXPECT_EQ(got.y, expect.y) << blocks << encrypt;
            });
        }
    }
}

} // namespace
