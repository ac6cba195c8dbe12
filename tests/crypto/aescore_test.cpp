/*
 * Runs the same blocks through ECB, CBC and counter mode, once with all CPU features masked off
 * and once per code path, and compares the results as hex strings. Each run keys its own AesCore,
 * so the key setup is also done under the code path being tested.
 */
#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/crypto/cipher/aescore.h"

using namespace testsupport;

namespace {

// Every bulk routine of every code path against the portable code, across the group sizes of
// the wide paths, with 128-bit and 32-bit counters that wrap inside a group.
TEST(AesCore, BulkModesMatchPortable) {
    std::vector<uint8_t> key(32), data(16 * 100);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 17);
    // The last byte is 0xf3, or 243, so the low counter bytes wrap after 256 - 243 = 13 blocks.
    // Runs of 16 blocks or more cross that point; there a 128-bit counter carries into the upper
    // bytes and a 32-bit one leaves them alone.
    const uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf3};
    auto runAll = [&](size_t blocks) {
        sarvik::AesCore aes;
        aes.setKey(key.data(), 32);
        std::vector<std::string> r;
        std::vector<uint8_t> out(16 * blocks);
        auto add = [&](const uint8_t *state) {
            // The final state is compared too, since a wrong chaining value or counter would only
            // show in the next call.
            r.push_back(toHex(out));
            if (state) r.push_back(toHex(state, 16));
        };
        aes.encryptBlocks(data.data(), out.data(), blocks), add(nullptr);
        aes.decryptBlocks(data.data(), out.data(), blocks), add(nullptr);
        for (int mode = 0; mode < 4; ++mode) {
            uint8_t state[16];
            std::copy(iv, iv + 16, state);
            if (mode == 0)
                aes.cbcEncrypt(state, data.data(), out.data(), blocks);
            else if (mode == 1)
                aes.cbcDecrypt(state, data.data(), out.data(), blocks);
            else
                aes.ctrXor(state, mode == 3, data.data(), out.data(), blocks);
            add(state);
        }
        return r;
    };
    for (size_t blocks : {1u, 7u, 8u, 16u, 17u, 33u, 100u}) {
        std::vector<std::string> expect;
        {
            sarvik::ScopedCryptoFeatures portable(0);
            expect = runAll(blocks);
        }
        ciphertest::forEachCodePath([&] { EXPECT_EQ(runAll(blocks), expect) << blocks << " blocks"; });
    }
}

} // namespace
