// ARC4: Botan's table (also with the first 3 and 256 keystream bytes skipped), RFC 6229's
// keystreams at every offset and with the 1536-byte discard, keystreams continued across calls
// and kept per context, the key-length clamps, and random cases against openssl.

#include "ciphertest.h"
#include "common/testsupport.h"

using namespace ciphertest;
using testsupport::fromHex;
using testsupport::VecCase;

namespace {

// The keystream from `skip` on, XORed over data: the skipped bytes go through the same context
// first, so the case also checks that calls continue the keystream.
Outcome arc4(const Bytes &key, int keyBits, bool drop1536, size_t skip, const Bytes &data,
             const std::vector<size_t> &pieces = {}) {
    auto c = makeCipher(sarvik::CRYPT_ARC4);
    sarvik::_svSymSettings s;
    setUp(s, sarvik::CRYPT_ARC4, sarvik::CIPHER_MODE_CBC, key, {});
    s.keyLength = keyBits;
    s.arc4Drop1536 = drop1536;
    Bytes in(skip, 0);
    in.insert(in.end(), data.begin(), data.end());
    std::vector<size_t> split = {skip};
    split.insert(split.end(), pieces.begin(), pieces.end());
    Outcome o = segments(true, *c, s, in, split);
    o.out.erase(o.out.begin(), o.out.begin() + static_cast<long>(std::min(skip, o.out.size())));
    return o;
}

TEST(Arc4, BotanKnownAnswers) {
    size_t run = 0;
    for (const VecCase &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/stream/rc4.vec")) {
        SCOPED_TRACE("rc4.vec:" + std::to_string(c.line));
        const Bytes key = c.bytes("Key"), out = c.bytes("Out");
        const Bytes in = c.has("In") ? c.bytes("In") : Bytes(out.size(), 0);
        const size_t skip = c.section == "RC4" ? 0 : (c.section == "RC4(3)" ? 3 : 256); // MARK-4 skips 256
        const int bits = static_cast<int>(8 * key.size());
        EXPECT_EQ(hex(arc4(key, bits, false, skip, in, {1, 9}).out), hex(out));
        // Decryption is the same operation; the one-shot entry points give the same bytes.
        EXPECT_EQ(hex(arc4(key, bits, false, skip, out).out), hex(in));
        if (skip == 0) checkKnownAnswer(sarvik::CRYPT_ARC4, sarvik::CIPHER_MODE_CBC, bits, key, {}, in, out);
        ++run;
    }
    EXPECT_GT(run, 20u);
}

// RFC 6229: keys of 40 to 256 bits, keystream at offsets 0 to 4096; with the discard, offset
// 1536 is where the keystream starts.
TEST(Arc4, Rfc6229Keystreams) {
    SKIP_WITHOUT_CAVP();
    size_t run = 0, dropped = 0;
    for (const std::string &file : cavpFiles("ciphers/ARC4", "rfc-6229-", ".txt"))
        for (const VecCase &c : testsupport::readVecFile(file)) {
            SCOPED_TRACE(file + ":" + std::to_string(c.line));
            const Bytes key = c.bytes("KEY");
            const size_t offset = std::stoul(c.get("OFFSET"));
            const int bits = static_cast<int>(8 * key.size());
            EXPECT_EQ(hex(arc4(key, bits, false, offset, c.bytes("PLAINTEXT")).out), c.get("CIPHERTEXT"));
            if (offset >= 1536) {
                EXPECT_EQ(hex(arc4(key, bits, true, offset - 1536, c.bytes("PLAINTEXT"), {7}).out),
                          c.get("CIPHERTEXT"));
                ++dropped;
            }
            ++run;
        }
    EXPECT_GT(run, 100u);
    EXPECT_GT(dropped, 30u);
}

// Key lengths of 0 bits use one key byte and of 4096 bits (or more, or negative) 256 bytes; a
// key shorter than the key length is zero-extended.
TEST(Arc4, KeyLengthClamps) {
    Bytes key(300);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 13 + 1);
    const Bytes zeros(40, 0);
    const std::string oneByte = hex(arc4(Bytes(1, key[0]), 8, false, 0, zeros).out);
    EXPECT_EQ(hex(arc4(key, 0, false, 0, zeros).out), oneByte);
    EXPECT_EQ(hex(arc4(key, 7, false, 0, zeros).out), oneByte);
    const std::string all = hex(arc4(Bytes(key.begin(), key.begin() + 256), 2048, false, 0, zeros).out);
    for (int bits : {4096, 8192, -8})
        EXPECT_EQ(hex(arc4(key, bits, false, 0, zeros).out), all) << bits;
    Bytes extended = fromHex("0102030405");
    extended.resize(16, 0);
    EXPECT_EQ(hex(arc4(fromHex("0102030405"), 128, false, 0, zeros).out),
              hex(arc4(extended, 128, false, 0, zeros).out));
}

// The state lives in the context: one cipher object keys two contexts, whose keystreams run on
// independently; a missing context is refused at keying and at encryption.
TEST(Arc4, StatePerContext) {
    auto c = makeCipher(sarvik::CRYPT_ARC4);
    sarvik::_svSymSettings s;
    setUp(s, sarvik::CRYPT_ARC4, 0, fromHex("0102030405"), {});
    RecordingLog log;
    sarvik::_svCryptContext a, b;
    ASSERT_TRUE(c->initCrypt(true, s, &a, log));
    const Bytes zeros(30, 0);
    sarvik::DataBuffer outA, outB;
    ASSERT_TRUE(c->encryptSegment(&a, s, zeros.data(), 10, outA, log));
    ASSERT_TRUE(c->initCrypt(true, s, &b, log));
    ASSERT_TRUE(c->encryptSegment(&b, s, zeros.data(), 30, outB, log));
    ASSERT_TRUE(c->encryptSegment(&a, s, zeros.data(), 20, outA, log));
    EXPECT_EQ(hex(toBytes(outA)), hex(toBytes(outB)));
    EXPECT_EQ(hex(toBytes(outA)).substr(0, 32), "b2396305f03dc027ccc3524a0a1118a8"); // RFC 6229, 40-bit key

    EXPECT_FALSE(c->initCrypt(true, s, nullptr, log));
    EXPECT_TRUE(log.hasError("ARC4 needs context for initialization.")) << log.allErrors();
    EXPECT_FALSE(c->encryptSegment(nullptr, s, zeros.data(), 10, outA, log));
    EXPECT_TRUE(log.hasError("Context missing for stream encryption.")) << log.allErrors();
}

TEST(Arc4, AgainstOpenssl) {
    differentialAgainstOpenssl({"rc4", sarvik::CRYPT_ARC4, 0, 16, 128, 0, {}}, 8, 31);
    differentialAgainstOpenssl({"rc4-40", sarvik::CRYPT_ARC4, 0, 5, 40, 0, {}}, 4, 32);
}

} // namespace
