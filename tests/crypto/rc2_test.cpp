// RC2: the known answers of RFC 2268 section 5, the clamps of the key length and effective key
// bits, zero-extended short keys, and random keys, effective bits, IVs and lengths against
// pycryptodome's ARC2 and openssl.

#include "ciphertest.h"
#include "common/testsupport.h"

#include <fstream>
#include <random>
#include <sstream>

using namespace ciphertest;
using testsupport::fromHex;

namespace {

// Encrypts one block and returns the ciphertext, so a test can compare two settings through what
// they produce. keyBits is independent of the size of key, which lets callers ask for 7 bits of a
// 33-byte key or 128 bits of a 5-byte one.
Bytes ecb(const Bytes &key, int keyBits, int effectiveBits, const Bytes &block) {
    auto c = makeCipher(sarvik::CRYPT_RC2);
    sarvik::_svSymSettings s;
    setUp(s, sarvik::CRYPT_RC2, sarvik::CIPHER_MODE_ECB, key, {}, 5);
    // Both lengths are set after setUp, so whatever it derived from the key cannot replace the
    // values under test.
    s.keyLength = keyBits;
    s.rc2EffectiveBits = effectiveBits;
    return oneShot(true, *c, s, block).out;
}

TEST(Rc2, Rfc2268KnownAnswers) {
    // The table pairs one 16-byte key with 64 and with 128 effective bits, which must give
    // different ciphertexts. 63 and 129 are not whole bytes, so they reach the partial mask of the
    // key expansion: 63 bits keep 7 bits of the masked byte, 129 bits keep 1.
    const struct {
        const char *key;
        int effectiveBits;
        const char *plain, *cipher;
    } cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
         "5b78d3a43dfff1f1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        const Bytes key = fromHex(c.key);
        // The key length follows the key itself, so "88" is 8 bits, while the lambda sets the
        // effective bits separately; the default of 128 would be wrong for the rows with 63, 64 or
        // 129.
        checkKnownAnswer(sarvik::CRYPT_RC2, sarvik::CIPHER_MODE_ECB, static_cast<int>(8 * key.size()), key, {},
                         fromHex(c.plain), fromHex(c.cipher), {},
                         [&](sarvik::_svSymSettings &s) { s.rc2EffectiveBits = c.effectiveBits; });
    }
}

// Effective bits default to 128; 0, negative and above 1024 mean 1024. Key lengths of 0 bits use
// one key byte, above 1024 bits 128 bytes; a key shorter than the key length is zero-extended.
TEST(Rc2, KeyLengthAndEffectiveBitsClamps) {
    const Bytes key = fromHex("88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e");
    const Bytes block = fromHex("0011223344556677");
    sarvik::_svSymSettings defaults;
    EXPECT_EQ(defaults.rc2EffectiveBits, 128);
    for (int bits : {64, 128, 264})
        EXPECT_EQ(hex(ecb(key, bits, defaults.rc2EffectiveBits, block)), hex(ecb(key, bits, 128, block))) << bits;
    const std::string full = hex(ecb(key, 264, 1024, block));
    // 1025 is the first value past the limit and 1 << 30 lies far beyond it; 0 and -5 cover the
    // other side.
    for (int effective : {0, -5, 1025, 1 << 30})
        EXPECT_EQ(hex(ecb(key, 264, effective, block)), full) << effective;

    EXPECT_EQ(hex(ecb(key, 0, 64, block)), hex(ecb(Bytes(key.begin(), key.begin() + 1), 8, 64, block)));
    EXPECT_EQ(hex(ecb(key, 7, 64, block)), hex(ecb(key, 8, 64, block)));
    Bytes big(200);
    // As 7 is odd, the 200 bytes all differ and none after the first is zero, so a key byte taken
    // from beyond index 127 would change the result.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    // 2048 bits would be 256 bytes, more than the 200 held; the clamp brings it down to 128 bytes.
    EXPECT_EQ(hex(ecb(big, 2048, 1024, block)), hex(ecb(Bytes(big.begin(), big.begin() + 128), 1024, 1024, block)));
    // A negative key length means the maximum, unlike 0, which means one byte.
    EXPECT_EQ(hex(ecb(big, -8, 1024, block)), hex(ecb(big, 1024, 1024, block)));

    Bytes extended = fromHex("0102030405");
    extended.resize(16, 0);
    EXPECT_EQ(hex(ecb(fromHex("0102030405"), 128, 128, block)), hex(ecb(extended, 128, 128, block)));
}

// pycryptodome takes keys of 5 to 128 bytes and 40 to 1024 effective bits.
TEST(Rc2, AgainstPycryptodome) {
    int rc = -1;
    testsupport::runCommand("/usr/bin/python3 -c 'import Cryptodome.Cipher.ARC2' 2>&1", &rc);
    if (rc != 0) SKIP_OR_FAIL() << "python3-pycryptodome is not installed (scripts/setup installs it)";
    testsupport::TempDir dir;
    {
        // The stream has its own block so that its destructor flushes and closes the script before
        // python3 opens it; cases.txt is written the same way.
        std::ofstream f(dir.file("arc2.py"));
        // An empty plaintext leaves just three fields after split(), so the added '' stands in for
        // the data; with four fields the slice drops it. Each case prints one line, empty or not.
        f << "import sys\n"
             "from Cryptodome.Cipher import ARC2\n"
             "for line in sys.stdin:\n"
             "    key, eff, iv, data = (line.split() + [''])[:4]\n"
             "    c = ARC2.new(bytes.fromhex(key), ARC2.MODE_CBC, iv=bytes.fromhex(iv), effective_keylen=int(eff))\n"
             "    print(c.encrypt(bytes.fromhex(data)).hex())\n";
    }
    // A fixed seed gives the same 150 cases on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    struct Case {
        Bytes key, iv, plain;
        int effective;
    };
    std::vector<Case> cases;
    {
        std::ofstream f(dir.file("cases.txt"));
        for (int i = 0; i < 150; ++i) {
            // The key gets 5 to 128 bytes (5 + 0..123), the plaintext 0 to 39 whole blocks, as CBC
            // without padding needs, and the effective bits 40 to 1024 (40 + 0..984). The braces
            // evaluate left to right, which keeps the order of the draws fixed.
            Case c{randomBytes(5 + rng() % 124), randomBytes(8), randomBytes(8 * (rng() % 40)),
                   static_cast<int>(40 + rng() % 985)};
            // The first three cases pin what chance might miss: the lowest and highest effective
            // bits, and effective bits equal to the key's own length.
            if (i < 3) c.effective = i == 0 ? 40 : (i == 1 ? 1024 : 8 * static_cast<int>(c.key.size()));
            f << hex(c.key) << " " << c.effective << " " << hex(c.iv) << " " << hex(c.plain) << "\n";
            cases.push_back(c);
        }
    }
    std::istringstream out(
        testsupport::runCommand("/usr/bin/python3 " + dir.file("arc2.py") + " < " + dir.file("cases.txt"), &rc));
    ASSERT_EQ(rc, 0);
    std::string expected;
    // Answers are matched to cases by position alone, so a missing line stops the test instead of
    // shifting the rest.
    for (const Case &c : cases) {
        ASSERT_TRUE(std::getline(out, expected));
        SCOPED_TRACE("key " + hex(c.key) + " effective " + std::to_string(c.effective));
        checkKnownAnswer(sarvik::CRYPT_RC2, sarvik::CIPHER_MODE_CBC, static_cast<int>(8 * c.key.size()), c.key, c.iv,
                         c.plain, fromHex(expected), {8, 24},
                         [&](sarvik::_svSymSettings &s) { s.rc2EffectiveBits = c.effective; });
    }
}

TEST(Rc2, AgainstOpenssl) {
    // The 40- and 64-bit variants need a setter because openssl limits their effective bits to
    // that size, while rc2-cbc agrees with the default of 128.
    const OpensslCipher ciphers[] = {
        {"rc2-cbc", 8, sarvik::CIPHER_MODE_CBC, 16, 128, 8, {}},
        {"rc2-40-cbc", 8, sarvik::CIPHER_MODE_CBC, 5, 40, 8,
         [](sarvik::_svSymSettings &s) { s.rc2EffectiveBits = 40; }},
        {"rc2-64-cbc", 8, sarvik::CIPHER_MODE_CBC, 8, 64, 8,
         [](sarvik::_svSymSettings &s) { s.rc2EffectiveBits = 64; }},
    };
    // Counting up gives each cipher its own repeatable seed: 21, 22 and 23.
    uint32_t seed = 21;
    for (const OpensslCipher &c : ciphers)
        differentialAgainstOpenssl(c, 5, seed++);
}

} // namespace
