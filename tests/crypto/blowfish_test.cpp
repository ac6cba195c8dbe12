// Blowfish, both byte orders: Botan's table and Schneier's ECB, CBC, CFB64 and OFB vectors, the
// older order passing the same tables with every 4-byte half reversed (always ECB, its padding
// block of 16), key-length refusals and cycling, the initial tables, and random cases against
// openssl.

#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/crypto/cipher/cryptblowfish.h"

#include <sstream>

using namespace ciphertest;
using testsupport::fromHex;
using testsupport::VecCase;

namespace {

// Each 4-byte half of every 8-byte block, byte-reversed.
Bytes reverseHalves(Bytes b) {
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        std::reverse(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i) + 4);
    return b;
}

bool keys(int id, const Bytes &key, int keyBits, RecordingLog &log) {
    auto c = makeCipher(id);
    sarvik::_svSymSettings s;
    setUp(s, id, sarvik::CIPHER_MODE_ECB, key, {});
    s.keyLength = keyBits;
    sarvik::_svCryptContext ctx;
    return c->initCrypt(true, s, &ctx, log);
}

// Keys of 4 to 56 bytes give the table's blocks in both byte orders; shorter and longer keys
// (which some libraries allow) are refused.
TEST(Blowfish, BotanKnownAnswers) {
    size_t run = 0, refused = 0;
    for (const VecCase &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/block/blowfish.vec")) {
        SCOPED_TRACE("blowfish.vec:" + std::to_string(c.line));
        const Bytes key = c.bytes("Key");
        const int bits = static_cast<int>(8 * key.size());
        if (bits < 32 || bits > 448) {
            for (int id : {sarvik::CRYPT_BLOWFISH, sarvik::CRYPT_OLD_BLOWFISH}) {
                RecordingLog log;
                EXPECT_FALSE(keys(id, key, bits, log));
                EXPECT_TRUE(log.hasError("Blowfish key length must be 32 to 448 bits.")) << log.allErrors();
            }
            ++refused;
            continue;
        }
        checkKnownAnswer(sarvik::CRYPT_BLOWFISH, sarvik::CIPHER_MODE_ECB, bits, key, {}, c.bytes("In"), c.bytes("Out"),
                         {8});
        checkKnownAnswer(sarvik::CRYPT_OLD_BLOWFISH, sarvik::CIPHER_MODE_ECB, bits, key, {},
                         reverseHalves(c.bytes("In")), reverseHalves(c.bytes("Out")), {8});
        ++run;
    }
    EXPECT_GT(run, 60u);
    EXPECT_GT(refused, 5u);
}

TEST(Blowfish, SchneierVectors) {
    SKIP_WITHOUT_CAVP();
    struct File {
        const char *name;
        int mode;
    } files[] = {{"bf-ecb.txt", sarvik::CIPHER_MODE_ECB},
                 {"bf-cbc.txt", sarvik::CIPHER_MODE_CBC},
                 {"bf-cfb.txt", sarvik::CIPHER_MODE_CFB},
                 {"bf-ofb.txt", sarvik::CIPHER_MODE_OFB}};
    size_t run = 0;
    for (const File &f : files)
        for (const VecCase &c : testsupport::readVecFile(std::string(kCavpDir) + "/ciphers/Blowfish/" + f.name)) {
            SCOPED_TRACE(std::string(f.name) + ":" + std::to_string(c.line));
            const Bytes key = c.bytes("KEY");
            const Bytes plain = c.bytes("PLAINTEXT"), cipher = c.bytes("CIPHERTEXT");
            const Bytes iv = c.has("IV") ? c.bytes("IV") : Bytes();
            checkKnownAnswer(sarvik::CRYPT_BLOWFISH, f.mode, static_cast<int>(8 * key.size()), key, iv, plain, cipher,
                             {8});
            if (f.mode == sarvik::CIPHER_MODE_ECB)
                checkKnownAnswer(sarvik::CRYPT_OLD_BLOWFISH, f.mode, static_cast<int>(8 * key.size()), key, iv,
                                 reverseHalves(plain), reverseHalves(cipher));
            ++run;
        }
    EXPECT_GT(run, 50u);
}

// The key cycles over keyLength / 8 bytes: a 16-byte key at 448 bits is the key followed by 40
// zero bytes, not the 16 bytes repeated; a key longer than the key length is cut.
TEST(Blowfish, KeyCyclesOverTheKeyLength) {
    const Bytes key = fromHex("0123456789abcdeff0e1d2c3b4a59687"), block = fromHex("0011223344556677");
    auto encrypt = [&](const Bytes &k, int bits) {
        auto c = makeCipher(sarvik::CRYPT_BLOWFISH);
        sarvik::_svSymSettings s;
        setUp(s, sarvik::CRYPT_BLOWFISH, sarvik::CIPHER_MODE_ECB, k, {}, 5);
        s.keyLength = bits;
        return hex(oneShot(true, *c, s, block).out);
    };
    Bytes extended = key;
    extended.resize(56, 0);
    EXPECT_NE(encrypt(key, 448), encrypt(key, 128));
    EXPECT_EQ(encrypt(key, 448), encrypt(extended, 448));
    EXPECT_EQ(encrypt(extended, 128), encrypt(key, 128));
    EXPECT_EQ(encrypt(key, 64), encrypt(Bytes(key.begin(), key.begin() + 8), 64));
}

// The old byte order runs ECB whatever the mode says, and pads to 16 bytes whenever the length
// is a multiple of 8: 8 bytes get eight 8s, 16 get sixteen 16s, 5 get three 3s.
TEST(Blowfish, OldByteOrderIsAlwaysEcb) {
    const Bytes key = fromHex("0123456789abcdef"), iv = fromHex("fedcba9876543210");
    auto old = makeCipher(sarvik::CRYPT_OLD_BLOWFISH);
    const Bytes data = fromHex("37363534333231204e6f77206973207468652074696d6520");
    sarvik::_svSymSettings s;
    setUp(s, 3, sarvik::CIPHER_MODE_CBC, key, iv, 5);
    const Outcome cbc = oneShot(true, *old, s, data);
    setUp(s, 3, sarvik::CIPHER_MODE_ECB, key, {}, 5);
    EXPECT_EQ(hex(cbc.out), hex(oneShot(true, *old, s, data).out));
    // The same through segments without a context.
    RecordingLog log;
    sarvik::DataBuffer out;
    setUp(s, 3, sarvik::CIPHER_MODE_OFB, key, iv, 5);
    ASSERT_TRUE(old->initCrypt(true, s, nullptr, log));
    ASSERT_TRUE(old->encryptSegment(nullptr, s, data.data(), static_cast<uint32_t>(data.size()), out, log));
    EXPECT_EQ(hex(toBytes(out)), hex(cbc.out));

    const struct {
        size_t len, outLen;
        uint8_t pad;
    } cases[] = {{5, 8, 3}, {8, 16, 8}, {16, 32, 16}, {13, 16, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        setUp(s, 3, sarvik::CIPHER_MODE_CBC, key, iv, 0);
        const Bytes plain(data.begin(), data.begin() + static_cast<long>(c.len));
        const Outcome e = oneShot(true, *old, s, plain);
        ASSERT_TRUE(e.ok);
        ASSERT_EQ(e.out.size(), c.outLen);
        setUp(s, 3, sarvik::CIPHER_MODE_CBC, key, iv, 5);
        Bytes padded = plain;
        padded.resize(c.outLen, c.pad);
        EXPECT_EQ(hex(oneShot(false, *old, s, e.out).out), hex(padded));
        setUp(s, 3, sarvik::CIPHER_MODE_CBC, key, iv, 0);
        EXPECT_EQ(hex(oneShot(false, *old, s, e.out).out), hex(plain));
    }
}

// The initial tables are pi's hexadecimal digits, as the generator computes them.
TEST(Blowfish, InitialTablesArePi) {
    int rc = -1;
    const std::string words =
        testsupport::runCommand("/usr/bin/python3 " SARVIK_SOURCE_DIR "/scripts/gen/blowfishpi.py words", &rc);
    ASSERT_EQ(rc, 0);
    std::istringstream in(words);
    std::string w;
    for (int i = 0; i < 18 + 1024; ++i) {
        ASSERT_TRUE(std::getline(in, w));
        const uint32_t got = i < 18 ? sarvik::blowfishInitialP()[i] : sarvik::blowfishInitialS()[i - 18];
        ASSERT_EQ(got, std::stoul(w, nullptr, 16)) << i;
    }
    EXPECT_EQ(sarvik::blowfishInitialP()[0], 0x243f6a88u);
    EXPECT_EQ(sarvik::blowfishInitialS()[1023], 0x3ac372e6u);
    testsupport::runCommand("/usr/bin/python3 " SARVIK_SOURCE_DIR "/scripts/gen/blowfishpi.py check", &rc);
    EXPECT_EQ(rc, 0) << "cryptblowfish_pi.cpp is not what scripts/gen/blowfishpi.py generates";
}

TEST(Blowfish, AgainstOpenssl) {
    const OpensslCipher ciphers[] = {
        {"bf-ecb", 6, sarvik::CIPHER_MODE_ECB, 16, 128, 0, {}},
        {"bf-cbc", 6, sarvik::CIPHER_MODE_CBC, 16, 128, 8, {}},
        {"bf-cfb", 6, sarvik::CIPHER_MODE_CFB, 16, 128, 8, {}},
        {"bf-ofb", 6, sarvik::CIPHER_MODE_OFB, 16, 128, 8, {}},
    };
    uint32_t seed = 11;
    for (const OpensslCipher &c : ciphers)
        differentialAgainstOpenssl(c, 6, seed++);
}

} // namespace
