// DES and triple DES: Botan's and NIST's known answers (ECB, CBC, CFB64, OFB), the key-length
// rule that chooses the variant, keys shorter than the variant, parity bits, ids 7 and 777, and
// random cases against openssl.

#include "ciphertest.h"
#include "common/testsupport.h"

using namespace ciphertest;
using testsupport::fromHex;
using testsupport::VecCase;

namespace {

// Encrypts one block in ECB with the key and key length given.
Bytes ecbBlock(int id, const Bytes &key, int keyBits, const Bytes &block) {
    auto c = makeCipher(id);
    sarvik::_svSymSettings s;
    setUp(s, id, sarvik::CIPHER_MODE_ECB, key, {}, 5);
    s.keyLength = keyBits;
    return oneShot(true, *c, s, block).out;
}

TEST(Des, BotanKnownAnswers) {
    const auto cases = testsupport::readVecFile(testsupport::vectorsDir() + "/botan/block/des.vec");
    size_t des = 0, triple = 0;
    for (const VecCase &c : cases) {
        SCOPED_TRACE("des.vec:" + std::to_string(c.line));
        const Bytes key = c.bytes("Key");
        const int bits = c.section == "DES" ? 56 : (key.size() == 16 ? 112 : 168);
        (c.section == "DES" ? des : triple)++;
        checkKnownAnswer(sarvik::CRYPT_DES, sarvik::CIPHER_MODE_ECB, bits, key, {}, c.bytes("In"), c.bytes("Out"), {8});
    }
    EXPECT_GT(des, 200u);
    EXPECT_GT(triple, 50u);
}

// NIST's TDES tests (SP 800-20 and the multi-block message tests). A case whose three keys are
// equal also runs as single DES, and one whose first and third keys are equal as two-key DES.
TEST(Des, NistTdesModes) {
    SKIP_WITHOUT_CAVP();
    struct Family {
        const char *dir, *prefix;
        int mode;
    } families[] = {{"ciphers/3DES/ECB", "TECB", sarvik::CIPHER_MODE_ECB},
                    {"ciphers/3DES/CBC", "TCBC", sarvik::CIPHER_MODE_CBC},
                    {"ciphers/3DES/CFB", "TCFB64", sarvik::CIPHER_MODE_CFB},
                    {"ciphers/3DES/OFB", "TOFB", sarvik::CIPHER_MODE_OFB}};
    size_t run = 0;
    for (const Family &f : families)
        for (const std::string &file : cavpFiles(f.dir, f.prefix, ".rsp")) {
            // The interleaved (TCBCI, TOFBI) and pipelined (TCFBP) variants are other modes.
            const std::string name = file.substr(file.rfind('/') + 1);
            if (name[std::string(f.prefix).size()] == 'I' || name[std::string(f.prefix).size()] == 'P') continue;
            for (const VecCase &c : testsupport::readVecFile(file)) {
                SCOPED_TRACE(name + ":" + std::to_string(c.line));
                const Bytes k1 = c.bytes(c.has("KEYs") ? "KEYs" : "KEY1");
                const Bytes k2 = c.has("KEYs") ? k1 : c.bytes("KEY2"), k3 = c.has("KEYs") ? k1 : c.bytes("KEY3");
                const Bytes iv = c.has("IV") ? c.bytes("IV") : Bytes();
                Bytes key = k1;
                key.insert(key.end(), k2.begin(), k2.end());
                key.insert(key.end(), k3.begin(), k3.end());
                const Bytes plain = c.bytes("PLAINTEXT"), cipher = c.bytes("CIPHERTEXT");
                checkKnownAnswer(sarvik::CRYPT_3DES, f.mode, 168, key, iv, plain, cipher, {8});
                if (k1 == k3)
                    checkKnownAnswer(sarvik::CRYPT_DES, f.mode, 112, Bytes(key.begin(), key.begin() + 16), iv, plain,
                                     cipher, {8});
                if (k1 == k2 && k1 == k3) checkKnownAnswer(sarvik::CRYPT_DES, f.mode, 56, k1, iv, plain, cipher);
                ++run;
            }
        }
    EXPECT_GT(run, 1000u);
}

// The key length alone chooses the variant: 111 bits is single DES, 112 and 167 two-key, 168 and
// 200 three-key; two-key with K1 = K2 is single DES, three-key with K3 = K1 is two-key.
TEST(Des, KeyLengthChoosesTheVariant) {
    const Bytes k1 = fromHex("0123456789abcdef"), k2 = fromHex("23456789abcdef01"), k3 = fromHex("456789abcdef0123");
    const Bytes block = fromHex("4e6f772069732074");
    Bytes three = k1;
    three.insert(three.end(), k2.begin(), k2.end());
    three.insert(three.end(), k3.begin(), k3.end());
    const Bytes single = ecbBlock(7, k1, 56, block);
    const Bytes twoKey = ecbBlock(7, three, 112, block);
    const Bytes threeKey = ecbBlock(7, three, 168, block);
    EXPECT_EQ(hex(single), "3fa40e8a984d4815"); // FIPS 81's "Now is t"
    EXPECT_NE(hex(twoKey), hex(single));
    EXPECT_NE(hex(threeKey), hex(twoKey));
    EXPECT_EQ(hex(ecbBlock(7, three, 111, block)), hex(single));
    EXPECT_EQ(hex(ecbBlock(7, three, 167, block)), hex(twoKey));
    EXPECT_EQ(hex(ecbBlock(7, three, 200, block)), hex(threeKey));
    // 7 and 777 are the same object; only the id differs.
    EXPECT_EQ(hex(ecbBlock(777, three, 168, block)), hex(threeKey));
    EXPECT_EQ(hex(ecbBlock(777, three, 56, block)), hex(single));

    Bytes k1k1k3 = k1;
    k1k1k3.insert(k1k1k3.end(), k1.begin(), k1.end());
    EXPECT_EQ(hex(ecbBlock(7, k1k1k3, 112, block)), hex(single));
    Bytes k1k2k1 = Bytes(three.begin(), three.begin() + 16);
    k1k2k1.insert(k1k2k1.end(), k1.begin(), k1.end());
    EXPECT_EQ(hex(ecbBlock(7, k1k2k1, 168, block)), hex(twoKey));
}

// A key shorter than the variant needs is zero-extended for the schedule and kept as given; the
// parity bits (the low bit of every byte) change nothing.
TEST(Des, ShortKeysAndParityBits) {
    const Bytes block = fromHex("0123456789abcdef");
    for (int bits : {56, 112, 168}) {
        SCOPED_TRACE(bits);
        const Bytes shortKey = fromHex("0badc0ffee");
        Bytes extended = shortKey;
        extended.resize(24, 0);
        auto c = makeCipher(7);
        sarvik::_svSymSettings s;
        setUp(s, 7, sarvik::CIPHER_MODE_ECB, shortKey, {}, 5);
        s.keyLength = bits;
        const Outcome o = oneShot(true, *c, s, block);
        ASSERT_TRUE(o.ok);
        EXPECT_EQ(s.secretKey.getSize(), 5u);
        EXPECT_EQ(hex(o.out), hex(ecbBlock(7, extended, bits, block)));

        Bytes key = fromHex("0123456789abcdeffedcba9876543210893d51ec4b563b53");
        const Bytes want = ecbBlock(7, key, bits, block);
        for (auto &b : key)
            b ^= 1;
        EXPECT_EQ(hex(ecbBlock(7, key, bits, block)), hex(want));
    }
}

// Counter mode runs over the DES block too: the first keystream block is E(IV).
TEST(Des, CounterMode) {
    const Bytes key = fromHex("0123456789abcdeffedcba9876543210893d51ec4b563b53"), iv = fromHex("0011223344556677");
    auto c = makeCipher(777);
    sarvik::_svSymSettings s;
    setUp(s, 777, sarvik::CIPHER_MODE_CTR, key, iv);
    const Bytes zeros(13, 0);
    const Outcome o = segments(true, *c, s, zeros, {5});
    ASSERT_TRUE(o.ok);
    const Bytes first = ecbBlock(777, key, 168, iv);
    EXPECT_EQ(hex(Bytes(o.out.begin(), o.out.begin() + 8)), hex(first));
    Bytes next = iv;
    next[7]++;
    EXPECT_EQ(hex(Bytes(o.out.begin() + 8, o.out.end())), hex(ecbBlock(777, key, 168, next)).substr(0, 10));
}

TEST(Des, AgainstOpenssl) {
    const OpensslCipher ciphers[] = {
        {"des-ecb", 7, sarvik::CIPHER_MODE_ECB, 8, 56, 0, {}},
        {"des-cbc", 7, sarvik::CIPHER_MODE_CBC, 8, 56, 8, {}},
        {"des-ede-cbc", 7, sarvik::CIPHER_MODE_CBC, 16, 112, 8, {}},
        {"des-ede3-cbc", 777, sarvik::CIPHER_MODE_CBC, 24, 168, 8, {}},
        {"des-ede3-cfb", 7, sarvik::CIPHER_MODE_CFB, 24, 168, 8, {}},
        {"des-ede3-ofb", 777, sarvik::CIPHER_MODE_OFB, 24, 168, 8, {}},
    };
    uint32_t seed = 1;
    for (const OpensslCipher &c : ciphers)
        differentialAgainstOpenssl(c, 6, seed++);
}

} // namespace
