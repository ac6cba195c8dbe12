// Password-based encryption primitives: Wycheproof's PBES2 vectors both ways (every PRF, AES-128 to
// AES-256), Botan's PKCS#12 KDF table, PBKDF1 against python's hashlib, the PBEWithMD5AndTripleDES
// salt rule, and the refusals (iteration counts, key sizes, ciphers that are not PBES2's).

#include "common/wycheproof.h"
#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/pbe.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace keytest;
using namespace sarvik;
using testsupport::fromHex;
using testsupport::toHex;

namespace {

// The salt and IV come from the vector, so encryption is deterministic and its output can be
// compared byte for byte, just like decryption. Both directions take the same parameters, so an
// error that cancels itself out in a round trip still shows against the published ciphertext.
TEST(Pbes2, WycheproofBothWays) {
    const char *prfs[] = {"sha1", "sha224", "sha256", "sha384", "sha512"};
    const int sizes[] = {128, 192, 256};
    int ran = 0;
    for (const char *prf : prfs) {
        for (int bits : sizes) {
            // For sha1 and 128 this gives pbes2_hmacsha1_aes_128_test.json; five PRFs and three
            // key sizes make 15 files.
            const std::string path = std::string("pbes2_hmac") + prf + "_aes_" + std::to_string(bits) + "_test.json";
            const nlohmann::json doc = testsupport::readWycheproof(path);
            for (const auto &group : doc["testGroups"]) {
                for (const auto &t : group["tests"]) {
                    const Buf password(fromHex(t["password"])), salt(fromHex(t["salt"])), iv(fromHex(t["iv"]));
                    const Buf msg(fromHex(t["msg"])), ct(fromHex(t["ct"]));
                    const int iterations = t["iterationCount"];
                    LogNull log;
                    DataBuffer plain, cipher;
                    ASSERT_TRUE(pbes2Decrypt(password, prf, CRYPT_AES, bits, 0, salt, iterations, iv, ct, plain, log))
                        << path << " tcId " << t["tcId"];
                    // Decoding the vector's hex and encoding it again makes the comparison
                    // independent of how the file writes its digits.
                    EXPECT_EQ(toHex(fromHex(t["msg"])), hexOf(plain)) << path << " tcId " << t["tcId"];
                    ASSERT_TRUE(
                        pbes2Encrypt(password, prf, CRYPT_AES, bits, 0, salt, iterations, iv, msg, cipher, log));
                    EXPECT_EQ(toHex(fromHex(t["ct"])), hexOf(cipher)) << path << " tcId " << t["tcId"];
                    ++ran;
                }
            }
        }
    }
    // A lower bound on the vectors run, so that files with empty test groups cannot pass by
    // checking nothing.
    EXPECT_GT(ran, 1000);
}

TEST(Pbes2, SaltsAreUsedAsGiven) {
    // A short salt is not padded: the 4-byte salt and the same salt with four zero bytes differ.
    const Buf password(std::string("pw")), shortSalt(fromHex("01020304")), padded(fromHex("0102030400000000"));
    // The IV is the bytes 0 to 15, which the Python script below builds as bytes(range(16)); the
    // two must stay equal.
    const Buf iv(fromHex("009e604a6e419cd6a010ed980eea3d8a")), msg(std::string("secret"));
    LogNull log;
    DataBuffer a, b;
    // PBKDF2 hashes the salt followed by a four-byte block number. For block 1 the short salt
    // gives 01020304 00000001 and the padded one 01020304 00000000 00000001, so the derived keys,
    // and with them the ciphertexts, differ.
    ASSERT_TRUE(pbes2Encrypt(password, "sha256", CRYPT_AES, 128, 0, shortSalt, 10, iv, msg, a, log));
    ASSERT_TRUE(pbes2Encrypt(password, "sha256", CRYPT_AES, 128, 0, padded, 10, iv, msg, b, log));
    EXPECT_NE(hexOf(a), hexOf(b));
    // Python's PBKDF2 with the 4-byte salt gives the key that decrypts it.
    if (!havePythonCryptography()) SKIP_OR_FAIL() << "python3-cryptography is not installed";
    // An independent computation of the first ciphertext: 10 iterations give a 16-byte key, and
    // PKCS#7 fills the 6 bytes of "secret" with ten bytes of value 10 to one AES block. Password,
    // salt, count, IV and message must match the C++ side.
    const std::string expected = python(R"(
import hashlib,sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
key = hashlib.pbkdf2_hmac('sha256', b'pw', bytes.fromhex('01020304'), 10, 16)
p = padding.PKCS7(128).padder(); data = p.update(b'secret') + p.finalize()
e = Cipher(algorithms.AES(key), modes.CBC(bytes(range(16)))).encryptor()
print((e.update(data) + e.finalize()).hex())
)");
    // The last character is the newline that print adds.
    EXPECT_EQ(expected.substr(0, expected.size() - 1), hexOf(a));
}

TEST(Pbes2, KeyWrapAndCipherChoices) {
    const Buf password(std::string("wrap")), salt(fromHex("0011223344556677")), noIv;
    const Buf keyData(fromHex("00112233445566778899aabbccddeeff"));
    LogNull log;
    DataBuffer wrapped, unwrapped;
    // AES key wrap takes no IV from the caller, hence the empty buffer, and the derived 256-bit
    // key acts as the wrapping key.
    ASSERT_TRUE(pbes2Encrypt(password, "sha1", CRYPT_AES_KEYWRAP, 256, 0, salt, 100, noIv, keyData, wrapped, log));
    // Key wrap adds one 8-byte block that serves as its integrity check: 16 + 8 = 24.
    EXPECT_EQ(24u, wrapped.getSize());
    ASSERT_TRUE(pbes2Decrypt(password, "sha1", CRYPT_AES_KEYWRAP, 256, 0, salt, 100, noIv, wrapped, unwrapped, log));
    EXPECT_EQ(hexOf(keyData), hexOf(unwrapped));
    // A wrong password derives another wrapping key, and the integrity check then fails, so the
    // call reports failure instead of returning garbage.
    EXPECT_FALSE(pbes2Decrypt(Buf(std::string("other")), "sha1", CRYPT_AES_KEYWRAP, 256, 0, salt, 100, noIv, wrapped,
                              unwrapped, log));

    // Ciphers and key sizes PBES2 does not take are refused before any derivation.
    const Buf iv8(fromHex("0001020304050607"));
    // Key sizes are in bits. 129 * 8 = 1032 is one byte above RC2's limit of 1024, 32 * 8 = 256 is
    // more than the 192 bits of triple DES, and 64 and 130 are not AES key sizes.
    const struct {
        int cipherId, keyBits;
    } refused[] = {
        {CRYPT_RC2, 129 * 8}, {CRYPT_3DES, 32 * 8}, {CRYPT_DES, 32 * 8}, {CRYPT_AES, 64},
        {CRYPT_NONE, 128},    {CRYPT_ARC4, 128},    {CRYPT_RC2, 0},      {CRYPT_AES, 130},
    };
    for (const auto &c : refused) {
        DataBuffer out;
        // A fresh logger for each case, so that the message of an earlier refusal cannot satisfy
        // the search below.
        _svLogger quiet;
        EXPECT_FALSE(pbes2Encrypt(password, "sha1", c.cipherId, c.keyBits, 0, salt, 1, iv8, keyData, out, quiet))
            << c.cipherId << "/" << c.keyBits;
        EXPECT_NE(std::string::npos, logText(quiet).find("Encryption algorithm ID is invalid for PBES2 encrypt"));
    }
}

TEST(PbeIterations, OutOfRangeCountsAreRefusedEverywhere) {
    const Buf password(std::string("pw")), salt8(fromHex("0102030405060708")), iv(fromHex("0001020304050607"));
    const Buf data(fromHex("0001020304050607"));
    // The values just outside the accepted range at both ends, and a negative one. The casts are
    // needed because a braced list in a range-for must have a single element type.
    for (int64_t count : {int64_t(0), int64_t(-1), kPbeMaxIterations + 1}) {
        _svLogger log;
        // The six calls share this buffer, which must still be empty after the last of them.
        DataBuffer out;
        XString pw("pw");
        EXPECT_FALSE(pbkdf1(password, "md5", salt8, count, 16, out, log)) << count;
        EXPECT_FALSE(pbes1Decrypt(password, "md5", CRYPT_DES, salt8, count, data, out, log));
        // This scheme also insists on 8 salt bytes, so the salt has to be valid for the count to
        // be the reason of the refusal.
        EXPECT_FALSE(PBEWithMD5AndTripleDES_decrypt(true, password, salt8, count, data, out, log));
        EXPECT_FALSE(pbes2Encrypt(password, "sha1", CRYPT_DES, 192, 0, salt8, count, iv, data, out, log));
        EXPECT_FALSE(deriveKey_pfx(pw, false, false, salt8, 1, count, "sha1", 24, out, log));
        EXPECT_FALSE(decryptPkcs12("pw", false, "sha1", CRYPT_DES, 192, salt8, count, data, out, log));
        EXPECT_TRUE(out.isEmpty());
        EXPECT_NE(std::string::npos, logText(log).find("Invalid iteration count."));
    }
}

TEST(Pbkdf1, AgainstHashlib) {
    LogNull log;
    const Buf password(std::string("password")), salt(fromHex("78f5245c5617987c"));
    DataBuffer once, many;
    ASSERT_TRUE(pbkdf1(password, "sha1", salt, 1, 16, once, log));
    // One iteration is H(password || salt) cut to the key length.
    EXPECT_EQ(toHex(digest(kHashSha1, fromHex("70617373776f726478f5245c5617987c"))).substr(0, 32), hexOf(once));
    // With MD5 a 16-byte key is the whole digest, so this call tests the repeated hashing and not
    // the cut.
    ASSERT_TRUE(pbkdf1(password, "md5", salt, 1000, 16, many, log));
    if (!havePythonCryptography()) SKIP_OR_FAIL() << "python3 is not installed";
    // The first pass hashes password and salt together and the other 999 hash the previous digest,
    // which makes 1000 in total.
    const std::string expected = python(R"(
import hashlib
t = b'password' + bytes.fromhex('78578e5a5d63cb06')
for i in range(1000): t = hashlib.md5(t).digest()
print(t.hex())
)");
    EXPECT_EQ(expected.substr(0, 32), hexOf(many));
}

TEST(Pkcs12Kdf, BotanTable) {
    int ran = 0;
    for (const auto &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/pbkdf/pkcs12_kdf.vec")) {
        // [PKCS12-KDF(SHA-256,2)]
        const std::string hash = c.section.find("SHA-256") != std::string::npos ? "sha256" : "sha1";
        // The section is kept without its brackets, so its last character is the closing
        // parenthesis and the one before it the id digit: "PKCS12-KDF(SHA-256,2)" gives 2. PKCS#12
        // uses the id to derive different bytes for key, IV and MAC from one password.
        const int id = c.section[c.section.size() - 2] - '0';
        const Bytes expected = c.bytes("Output");
        // A vector without a passphrase becomes the empty string, which the false third argument
        // below makes the terminated form.
        XString password(c.has("Passphrase") ? c.get("Passphrase").c_str() : "");
        LogNull log;
        DataBuffer out;
        // The length asked for is that of the expected output, so vectors of different lengths run
        // through the same call.
        ASSERT_TRUE(deriveKey_pfx(password, false, false, Buf(c.bytes("Salt")), id, std::stoll(c.get("Iterations")),
                                  hash.c_str(), uint32_t(expected.size()), out, log));
        EXPECT_EQ(toHex(expected), hexOf(out)) << c.section << " line " << c.line;
        ++ran;
    }
    // An exact count, so that a reader which drops entries fails here; it has to change when the
    // table does.
    EXPECT_EQ(14, ran);
}

TEST(Pkcs12Kdf, AbsentAndEmptyPasswordsDiffer) {
    // An absent password derives from no bytes, an empty one from its two-byte terminator.
    const Buf salt(fromHex("0a58cf64530d823f"));
    // The same empty string serves both calls; only the third argument tells absent (true) from
    // empty (false).
    XString empty;
    LogNull log;
    DataBuffer absent, terminated, limited, longKey;
    ASSERT_TRUE(deriveKey_pfx(empty, false, true, salt, 1, 2048, "sha1", 24, absent, log));
    ASSERT_TRUE(deriveKey_pfx(empty, false, false, salt, 1, 2048, "sha1", 24, terminated, log));
    EXPECT_NE(hexOf(absent), hexOf(terminated));
    // Botan's empty passphrase is the terminated one.
    DataBuffer botan;
    // A fixed answer pins the terminated form itself, where the inequality above shows only that
    // the two forms are not the same.
    ASSERT_TRUE(deriveKey_pfx(empty, false, false, Buf(fromHex("02664B0EB6858302")), 1, 2048, "sha1", 16, botan, log));
    EXPECT_EQ("9175145c6101ae1a738cce3734e5dc34", hexOf(botan));
    // limit64 keeps the first 64 bytes of the UTF-16 password (32 characters).
    XString long40("0123456789012345678901234567890123456789"), long41("0123456789012345678901234567890123456789X");
    // 40 characters are 80 bytes in UTF-16 and the limit keeps 64. The two passwords differ only
    // in their 41st character, which lies beyond the cut, so the keys agree.
    ASSERT_TRUE(deriveKey_pfx(long40, true, false, salt, 1, 1, "sha1", 20, limited, log));
    ASSERT_TRUE(deriveKey_pfx(long41, true, false, salt, 1, 1, "sha1", 20, longKey, log));
    EXPECT_EQ(hexOf(limited), hexOf(longKey));
    DataBuffer unlimited;
    // Without the limit the characters after the 32nd count too; this shows that the flag, and not
    // some general truncation, made the two keys equal.
    ASSERT_TRUE(deriveKey_pfx(long40, false, false, salt, 1, 1, "sha1", 20, unlimited, log));
    EXPECT_NE(hexOf(limited), hexOf(unlimited));
}

TEST(PbeWithMd5AndTripleDes, EqualSaltHalvesAreRearranged) {
    // 01 02 03 04 01 02 03 04 derives as 04 01 02 04 01 02 03 04, not as the reversed first half.
    const Buf password(std::string("changeit")), data(std::string("0123456789abcdef"));
    LogNull log;
    DataBuffer quirk, rearranged, reversed;
    // The first argument selects the direction: true encrypts, despite the function's name, as the
    // decryption with false at the end of this test confirms.
    ASSERT_TRUE(PBEWithMD5AndTripleDES_decrypt(true, password, Buf(fromHex("0102030401020304")), 20, data, quirk, log));
    ASSERT_TRUE(
        PBEWithMD5AndTripleDES_decrypt(true, password, Buf(fromHex("0401020401020304")), 20, data, rearranged, log));
    ASSERT_TRUE(
        PBEWithMD5AndTripleDES_decrypt(true, password, Buf(fromHex("0403020101020304")), 20, data, reversed, log));
    // The halves 04010204 and 01020304 of the second salt differ, so that salt is used as it
    // stands and shows what the equal halves were turned into.
    EXPECT_EQ(hexOf(rearranged), hexOf(quirk));
    EXPECT_NE(hexOf(reversed), hexOf(quirk));
    DataBuffer back;
    // Decryption has to rearrange the same salt in the same way, or the text would not come back.
    ASSERT_TRUE(
        PBEWithMD5AndTripleDES_decrypt(false, password, Buf(fromHex("0102030401020304")), 20, quirk, back, log));
    EXPECT_EQ("0123456789abcdef", std::string(back.getData(), back.getData() + back.getSize()));
    // Four bytes cannot be split into two 4-byte halves; the refusal names the salt in the log.
    _svLogger shortSalt;
    EXPECT_FALSE(PBEWithMD5AndTripleDES_decrypt(false, password, Buf(fromHex("01020304")), 20, quirk, back, shortSalt));
    EXPECT_NE(std::string::npos, logText(shortSalt).find("Salt must be 8 bytes."));
}

} // namespace
