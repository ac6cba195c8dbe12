// Twofish: Botan's table (the Twofish paper's known answers and iterated chains for 128-, 192-
// and 256-bit keys), the key-length refusals and the key bytes used.

#include "ciphertest.h"
#include "common/testsupport.h"

using namespace ciphertest;
using testsupport::fromHex;
using testsupport::VecCase;

namespace {

TEST(Twofish, BotanKnownAnswers) {
    size_t run[3] = {};
    for (const VecCase &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/block/twofish.vec")) {
        SCOPED_TRACE("twofish.vec:" + std::to_string(c.line));
        const Bytes key = c.bytes("Key");
        checkKnownAnswer(sarvik::CRYPT_TWOFISH, sarvik::CIPHER_MODE_ECB, static_cast<int>(8 * key.size()), key, {},
                         c.bytes("In"), c.bytes("Out"), {16});
        run[key.size() / 8 - 2]++;
    }
    for (size_t n : run)
        EXPECT_GT(n, 100u);
}

// Only 128, 192 and 256 bits are keyed, and only when the stored key holds that many bytes; bytes
// beyond the key length are ignored.
TEST(Twofish, KeyLengthAndKeyMaterial) {
    Bytes key(40);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
    const Bytes block(16, 0x3c);
    auto run = [&](const Bytes &k, int bits, RecordingLog &log) {
        auto c = makeCipher(sarvik::CRYPT_TWOFISH);
        sarvik::_svSymSettings s;
        setUp(s, sarvik::CRYPT_TWOFISH, sarvik::CIPHER_MODE_ECB, k, {}, 5);
        s.keyLength = bits;
        sarvik::DataBuffer in, out;
        assign(in, block);
        const bool ok = c->encryptAll(s, in, out, log);
        return ok ? hex(toBytes(out)) : std::string();
    };
    RecordingLog log;
    EXPECT_EQ(run(key, 256, log), run(Bytes(key.begin(), key.begin() + 32), 256, log));
    EXPECT_EQ(run(key, 128, log), run(Bytes(key.begin(), key.begin() + 16), 128, log));
    EXPECT_NE(run(key, 192, log), run(key, 128, log));
    EXPECT_TRUE(log.errors().empty()) << log.allErrors();

    for (int bits : {0, 100, 160, 255, 512}) {
        RecordingLog refused;
        EXPECT_EQ(run(key, bits, refused), "") << bits;
        EXPECT_TRUE(refused.hasError("Twofish key length must be 128, 192 or 256 bits.")) << refused.allErrors();
    }
    RecordingLog shortKey;
    EXPECT_EQ(run(Bytes(key.begin(), key.begin() + 16), 192, shortKey), "");
    EXPECT_TRUE(shortKey.hasError("Not enough key material for twofish.")) << shortKey.allErrors();

    // The settings turn 100 bits into 128, which then needs 16 key bytes.
    sarvik::_svSymSettings s;
    EXPECT_EQ(s.setKeyLength(100, sarvik::CRYPT_TWOFISH), 128);
}

// The framework's modes run over the 16-byte block: CBC and CTR in pieces give one call's bytes.
TEST(Twofish, ModesInPieces) {
    auto c = makeCipher(sarvik::CRYPT_TWOFISH);
    const Bytes key = fromHex("0123456789abcdeffedcba98765432100011223344556677"), iv(16, 0x42);
    Bytes data(100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i);
    for (int mode :
         {sarvik::CIPHER_MODE_CBC, sarvik::CIPHER_MODE_CTR, sarvik::CIPHER_MODE_CFB, sarvik::CIPHER_MODE_OFB}) {
        SCOPED_TRACE(mode);
        sarvik::_svSymSettings s;
        setUp(s, sarvik::CRYPT_TWOFISH, mode, key, iv, 5);
        const Bytes in = mode == sarvik::CIPHER_MODE_CTR ? data : Bytes(data.begin(), data.begin() + 96);
        const Outcome whole = segments(true, *c, s, in, {});
        const Outcome split =
            segments(true, *c, s, in,
                     mode == sarvik::CIPHER_MODE_CTR ? std::vector<size_t>{5, 27} : std::vector<size_t>{16, 48});
        ASSERT_TRUE(whole.ok && split.ok);
        EXPECT_EQ(hex(split.out), hex(whole.out));
        EXPECT_EQ(hex(segments(false, *c, s, whole.out, {32}).out), hex(in));
    }
}

} // namespace
