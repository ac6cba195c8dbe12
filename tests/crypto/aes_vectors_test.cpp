// Published AES known answers through the framework: NIST CAVP (ECB, CBC, CFB128, OFB, GCM, XTS,
// key wrap) from python3-cryptography-vectors, RFC 3686 CTR, and Botan's AES and key wrap tables.
// Every case runs through the one-shot entry points and through segments, on every code path.

#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/crypto/cipher/aeswrap.h"

#include <algorithm>
#include <filesystem>
#include <functional>

using namespace ciphertest;
using testsupport::VecCase;

namespace {

// Both directions of a case through both APIs.
void checkBothWays(int mode, const Bytes &key, const Bytes &iv, const Bytes &plain, const Bytes &cipher,
                   const std::vector<size_t> &pieces, const std::function<void(sarvik::_svSymSettings &)> &extra = {}) {
    checkKnownAnswer(sarvik::CRYPT_AES, mode, static_cast<int>(8 * key.size()), key, iv, plain, cipher, pieces, extra);
}

TEST(AesVectors, CavpBlockModes) {
    SKIP_WITHOUT_CAVP();
    struct Family {
        const char *dir, *prefix;
        int mode;
    };
    const Family families[] = {{"ciphers/AES/ECB", "ECB", sarvik::CIPHER_MODE_ECB},
                               {"ciphers/AES/CBC", "CBC", sarvik::CIPHER_MODE_CBC},
                               {"ciphers/AES/CFB", "CFB128", sarvik::CIPHER_MODE_CFB},
                               {"ciphers/AES/OFB", "OFB", sarvik::CIPHER_MODE_OFB}};
    forEachCodePath([&] {
        for (const Family &f : families)
            for (const std::string &file : cavpFiles(f.dir, f.prefix, ".rsp"))
                for (const VecCase &c : testsupport::readVecFile(file)) {
                    SCOPED_TRACE(file + ":" + std::to_string(c.line));
                    checkBothWays(f.mode, c.bytes("KEY"), c.has("IV") ? c.bytes("IV") : Bytes(), c.bytes("PLAINTEXT"),
                                  c.bytes("CIPHERTEXT"), {16});
                }
    });
}

// RFC 3686: the IV field is the whole initial counter block. Pieces of 5 and 11 bytes make
// segments end inside a keystream block.
TEST(AesVectors, CtrRfc3686) {
    SKIP_WITHOUT_CAVP();
    forEachCodePath([&] {
        for (const std::string &file : cavpFiles("ciphers/AES/CTR", "aes-", ".txt"))
            for (const VecCase &c : testsupport::readVecFile(file)) {
                SCOPED_TRACE(file + ":" + std::to_string(c.line));
                checkBothWays(sarvik::CIPHER_MODE_CTR, c.bytes("KEY"), c.bytes("IV"), c.bytes("PLAINTEXT"),
                              c.bytes("CIPHERTEXT"), {5, 11, 17});
            }
    });
}

// GCM with IVs of 8 to 1024 bits, AAD and tags of every length. Tags shorter than 96 bits are
// refused by decryption; encryption always gives 16 bytes, of which the vector lists a prefix.
// One test per file and code path: together they are the longest known-answer run.
class AesCavpGcm : public ::testing::TestWithParam<std::tuple<const char *, uint32_t>> {};

TEST_P(AesCavpGcm, KnownAnswers) {
    SKIP_WITHOUT_CAVP();
    sarvik::ScopedCryptoFeatures features(std::get<1>(GetParam()));
    auto aes = makeCipher(sarvik::CRYPT_AES);
    const std::string file = std::string(kCavpDir) + "/ciphers/AES/GCM/" + std::get<0>(GetParam());
    const bool decryptFile = file.find("Decrypt") != std::string::npos;
    for (const VecCase &c : testsupport::readVecFile(file)) {
        SCOPED_TRACE(file + ":" + std::to_string(c.line));
        const Bytes key = c.bytes("Key"), iv = c.bytes("IV"), tag = c.bytes("Tag");
        for (int api = 0; api < 2; ++api) {
            sarvik::_svSymSettings s;
            setUp(s, sarvik::CRYPT_AES, sarvik::CIPHER_MODE_GCM, key, iv);
            assign(s.aad, c.bytes("AAD"));
            if (!decryptFile) {
                const Bytes pt = c.bytes("PT");
                Outcome o = api == 0 ? oneShot(true, *aes, s, pt) : segments(true, *aes, s, pt, {1, 15, 17});
                EXPECT_TRUE(o.ok);
                EXPECT_EQ(hex(o.out), c.get("CT"));
                EXPECT_EQ(o.tag.substr(0, 2 * tag.size()), c.get("Tag"));
                continue;
            }
            assign(s.authTag, tag);
            const Bytes ct = c.bytes("CT");
            Outcome o = api == 0 ? oneShot(false, *aes, s, ct) : segments(false, *aes, s, ct, {1, 15, 17});
            const bool accept = !c.has("FAIL") && tag.size() >= 12;
            EXPECT_EQ(o.ok, accept) << (api == 0 ? "one-shot" : "segments");
            if (accept) {
                EXPECT_EQ(hex(o.out), c.get("PT"));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, AesCavpGcm,
                         ::testing::Combine(::testing::Values("gcmDecrypt128.rsp", "gcmDecrypt192.rsp",
                                                              "gcmDecrypt256.rsp", "gcmEncryptExtIV128.rsp",
                                                              "gcmEncryptExtIV192.rsp", "gcmEncryptExtIV256.rsp"),
                                            ::testing::ValuesIn(codePathMasks())),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, uint32_t>> &info) {
                             std::string name = std::get<0>(info.param);
                             name = name.substr(0, name.find('.'));
                             return name + "_" + codePathName(std::get<1>(info.param));
                         });

// XTS-AES (IEEE P1619) with explicit tweaks and with data-unit numbers; data units that are not
// whole bytes are outside the byte interface.
TEST(AesVectors, CavpXts) {
    SKIP_WITHOUT_CAVP();
    forEachCodePath([&] {
        for (const char *dir : {"ciphers/AES/XTS/tweak-128hexstr", "ciphers/AES/XTS/tweak-dataunitseqno"})
            for (const std::string &file : cavpFiles(dir, "XTSGenAES", ".rsp"))
                for (const VecCase &c : testsupport::readVecFile(file)) {
                    if (std::stoi(c.get("DataUnitLen")) % 8 != 0) continue;
                    SCOPED_TRACE(file + ":" + std::to_string(c.line));
                    const Bytes both = c.bytes("Key");
                    const Bytes key(both.begin(), both.begin() + both.size() / 2);
                    const Bytes tweakKey(both.begin() + both.size() / 2, both.end());
                    const Bytes pt = c.bytes("PT");
                    checkBothWays(sarvik::CIPHER_MODE_XTS, key, {}, pt, c.bytes("CT"), {pt.size() >= 32 ? 16u : 0u},
                                  [&](sarvik::_svSymSettings &s) {
                                      std::copy(tweakKey.begin(), tweakKey.end(), s.xtsTweakKey);
                                      s.xtsUseDataUnit = c.has("DataUnitSeqNumber");
                                      if (s.xtsUseDataUnit)
                                          s.xtsDataUnit = std::stoull(c.get("DataUnitSeqNumber"));
                                      else
                                          std::copy_n(c.bytes("i").begin(), 16, s.xtsTweakValue);
                                  });
                }
    });
}

TEST(AesVectors, BotanBlock) {
    const auto cases = testsupport::readVecFile(testsupport::vectorsDir() + "/botan/block/aes.vec");
    ASSERT_GT(cases.size(), 100u);
    forEachCodePath([&] {
        for (const VecCase &c : cases) {
            SCOPED_TRACE("aes.vec:" + std::to_string(c.line));
            checkBothWays(sarvik::CIPHER_MODE_ECB, c.bytes("Key"), {}, c.bytes("In"), c.bytes("Out"), {16});
        }
    });
}

// Key wrap: CAVP KW-AE (wrap) and KW-AD (unwrap, some refused), and Botan's RFC 3394 and NIST
// tables, whose invalid file must be refused.
TEST(AesVectors, KeyWrap) {
    SKIP_WITHOUT_CAVP();
    auto check = [](const Bytes &kek, const Bytes &plain, const Bytes &wrapped, bool refused) {
        RecordingLog log;
        sarvik::DataBuffer k, in, out;
        assign(k, kek);
        assign(in, wrapped);
        EXPECT_EQ(sarvik::aesKeyUnwrap(k, in, out, log), !refused);
        if (refused) {
            EXPECT_EQ(out.getSize(), 0u);
            return;
        }
        EXPECT_EQ(hex(toBytes(out)), hex(plain));
        assign(in, plain);
        EXPECT_TRUE(sarvik::aesKeyWrap(k, in, out, log));
        EXPECT_EQ(hex(toBytes(out)), hex(wrapped));
    };
    forEachCodePath([&] {
        for (const std::string &file : cavpFiles("keywrap/kwtestvectors", "KW_A", ".txt")) {
            if (file.find("_inv") != std::string::npos) // the inverse-cipher variant of SP 800-38F
                continue;
            for (const VecCase &c : testsupport::readVecFile(file)) {
                SCOPED_TRACE(file + ":" + std::to_string(c.line));
                check(c.bytes("K"), c.has("FAIL") ? Bytes() : c.bytes("P"), c.bytes("C"), c.has("FAIL"));
            }
        }
        const std::string botan = testsupport::vectorsDir() + "/botan/keywrap/";
        for (const VecCase &c : testsupport::readVecFile(botan + "rfc3394.vec"))
            check(c.bytes("KEK"), c.bytes("Key"), c.bytes("Output"), false);
        for (const VecCase &c : testsupport::readVecFile(botan + "nist_key_wrap.vec"))
            if (c.section == "KW") check(c.bytes("Key"), c.bytes("Input"), c.bytes("Output"), false);
        for (const VecCase &c : testsupport::readVecFile(botan + "nist_key_wrap_invalid.vec"))
            if (c.section == "KW") check(c.bytes("Key"), {}, c.bytes("Input"), true);
    });
}

} // namespace
