/*
 * Checks AesCore against known-answer vectors in both directions, with the whole set repeated for
 * each code path that forEachCodePath selects.
 */
#include "sdk/crypto/cipher/aescore.h"
#include "codepaths.h"
#include "common/testsupport.h"

using namespace testsupport;

namespace {

TEST(AesCore, BotanKnownAnswers) {
    SKIP_WITHOUT_VECTORS();
    auto cases = readVecFile(vectorsDir() + "/botan/block/aes.vec");
    // Without this floor an empty or misread file would run no cases and still pass.
    ASSERT_GT(cases.size(), 100u);
    ciphertest::forEachCodePath([&] {
        for (const auto &c : cases) {
            auto key = c.bytes("Key"), in = c.bytes("In"), out = c.bytes("Out");
            sarvik::AesCore aes;
            aes.setKey(key.data(), static_cast<unsigned>(key.size()));
            std::vector<uint8_t> got(in.size());
            // The length is counted in 16-byte blocks: 32 bytes are 2.
            aes.encryptBlocks(in.data(), got.data(), in.size() / 16);
            EXPECT_EQ(toHex(got), toHex(out)) << "line " << c.line;
            aes.decryptBlocks(out.data(), got.data(), out.size() / 16);
            EXPECT_EQ(toHex(got), toHex(in)) << "line " << c.line;
        }
    });
}

} // namespace
