// Project Wycheproof: every valid case gives the published output and every invalid case is
// refused, through the one-shot entry points and through the segment API that TLS drives.

#include "ciphertest.h"
#include "common/testsupport.h"
#include "common/wycheproof.h"
#include "sdk/crypto/cipher/aeswrap.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace ciphertest;
using testsupport::fromHex;

namespace {

// One test with its hex fields decoded. The same type serves the AEAD, CBC, XTS and key wrap
// files; a field that a file does not have stays empty.
struct WycheCase {
    int tcId = 0;
    std::string result; // valid, invalid, acceptable
    Bytes key, iv, aad, msg, ct, tag;
};

// Flattens the groups into one list in file order. Attributes of the group itself are not kept, so
// the tests work from the sizes of the fields.
std::vector<WycheCase> loadCases(const std::string &file) {
    std::vector<WycheCase> cases;
    const nlohmann::json j = testsupport::readWycheproof(file);
    // A missing field and an empty one both come back as empty bytes, so callers cannot tell them
    // apart.
    auto field = [](const nlohmann::json &t, const char *name) {
        return t.contains(name) ? fromHex(t[name].get<std::string>()) : Bytes();
    };
    for (const auto &g : j["testGroups"])
        for (const auto &t : g["tests"]) {
            WycheCase c;
            c.tcId = t["tcId"].get<int>();
            c.result = t["result"].get<std::string>();
            c.key = field(t, "key");
            c.iv = field(t, "iv");
            c.aad = field(t, "aad");
            c.msg = field(t, "msg");
            c.ct = field(t, "ct");
            c.tag = field(t, "tag");
            cases.push_back(c);
        }
    // Without this check a file that yields no cases would let every loop over it pass without
    // testing anything.
    EXPECT_FALSE(cases.empty()) << file;
    return cases;
}

// The AEAD families: the same checks for GCM (AES) and ChaCha20-Poly1305. The segment pieces
// are any lengths for GCM; a ChaCha20 stream call starts a new keystream block, so every piece
// but the last is a multiple of 64 there.
void runAead(const std::string &file, int cipherId, int mode, const std::vector<size_t> &pieces) {
    // Loaded outside the lambda, so the file is read once however often forEachCodePath calls it.
    const auto cases = loadCases(file);
    forEachCodePath([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE(file + " tcId " + std::to_string(c.tcId));
            auto cipher = makeCipher(cipherId);
            ASSERT_TRUE(cipher);
            // Anything but "valid" must be refused, so a case marked "acceptable" would count as
            // invalid here.
            const bool valid = c.result == "valid";
            for (int api = 0; api < 2; ++api) {
                SCOPED_TRACE(api == 0 ? "one-shot" : "segments");
                sarvik::_svSymSettings s;
                setUp(s, cipherId, mode, c.key, c.iv);
                assign(s.aad, c.aad);
                if (valid) {
                    Outcome e = api == 0 ? oneShot(true, *cipher, s, c.msg) : segments(true, *cipher, s, c.msg, pieces);
                    EXPECT_TRUE(e.ok);
                    EXPECT_EQ(hex(e.out), hex(c.ct));
                    EXPECT_EQ(e.tag, hex(c.tag));
                }
                // The settings are filled again before decrypting, so the tag checked is the
                // file's and not one left by the encryption. The AAD and tag go in after setUp, as
                // in the encryption above.
                setUp(s, cipherId, mode, c.key, c.iv);
                assign(s.aad, c.aad);
                assign(s.authTag, c.tag);
                Outcome d = api == 0 ? oneShot(false, *cipher, s, c.ct) : segments(false, *cipher, s, c.ct, pieces);
                if (valid) {
                    EXPECT_TRUE(d.ok);
                    EXPECT_EQ(hex(d.out), hex(c.msg));
                } else {
                    EXPECT_FALSE(d.ok);
                    // Only the one-shot call is held to an empty output. In segments the earlier
                    // pieces are decrypted before the tag can be checked at the end, so there the
                    // refusal itself is what counts.
                    if (api == 0) {
                        EXPECT_TRUE(d.out.empty()) << "a refused decryption kept its plaintext";
                    }
                }
            }
        }
    });
}

TEST(Wycheproof, AesGcm) {
    // Added up, the pieces end at 1, 16, 33 and 64 bytes, so cuts fall inside a block as well as
    // on its boundary.
    runAead("aes_gcm_test.json", sarvik::CRYPT_AES, sarvik::CIPHER_MODE_GCM, {1, 15, 17, 31});
}

TEST(Wycheproof, ChaCha20Poly1305) {
    runAead("chacha20_poly1305_test.json", sarvik::CRYPT_CHACHA20_POLY1305, sarvik::CIPHER_MODE_CHACHA20_POLY1305,
            {64, 128});
}

// PKCS#7 padding: the one-shot decryption refuses bad padding; a caller of the segment API
// checks the padding of what it decrypted with the framework's padding check.
TEST(Wycheproof, AesCbcPkcs5) {
    const auto cases = loadCases("aes_cbc_pkcs5_test.json");
    forEachCodePath([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE("aes_cbc_pkcs5 tcId " + std::to_string(c.tcId));
            auto cipher = makeCipher(sarvik::CRYPT_AES);
            const bool valid = c.result == "valid";
            sarvik::_svSymSettings s;
            // Only valid cases are encrypted: a ciphertext with bad padding is not something a
            // correct encryption could produce.
            if (valid) {
                setUp(s, sarvik::CRYPT_AES, sarvik::CIPHER_MODE_CBC, c.key, c.iv);
                Outcome e = oneShot(true, *cipher, s, c.msg);
                EXPECT_TRUE(e.ok);
                EXPECT_EQ(hex(e.out), hex(c.ct));
            }
            setUp(s, sarvik::CRYPT_AES, sarvik::CIPHER_MODE_CBC, c.key, c.iv);
            Outcome d = oneShot(false, *cipher, s, c.ct);
            EXPECT_EQ(d.ok, valid);
            // A refused decryption must also leave no output, not just report failure.
            EXPECT_EQ(hex(d.out), valid ? hex(c.msg) : "");

            setUp(s, sarvik::CRYPT_AES, sarvik::CIPHER_MODE_CBC, c.key, c.iv);
            Outcome seg = segments(false, *cipher, s, c.ct, {16});
            // The segment call does not judge the padding, so it fails only on a length that is
            // not whole blocks: 17 bytes fail here, 16 bytes with bad padding do not.
            const bool whole = c.ct.size() % 16 == 0;
            EXPECT_EQ(seg.ok, whole);
            const int pad =
                sarvik::_svCrypt::pkcs7PaddingLength(seg.out.data(), static_cast<uint32_t>(seg.out.size()), 16);
            // Both checks together must give the file's verdict: a partial block is caught by
            // seg.ok, bad padding by a negative pad.
            EXPECT_EQ(pad >= 0 && seg.ok, valid);
            if (valid) {
                // Cutting is done for valid cases alone, since a negative pad would move the end
                // past the buffer. With 32 decrypted bytes and a pad of 16, the first 16 are the
                // message.
                EXPECT_EQ(hex(Bytes(seg.out.begin(), seg.out.end() - pad)), hex(c.msg));
            }
        }
    });
}

// XTS: the key is the data key followed by the tweak key; the IV is the tweak, zero-filled to
// 16 bytes.
TEST(Wycheproof, AesXts) {
    const auto cases = loadCases("aes_xts_test.json");
    forEachCodePath([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE("aes_xts tcId " + std::to_string(c.tcId));
            // The loop below has no branch for a refusal, so a case of another kind must stop the
            // test rather than be checked as valid.
            ASSERT_EQ(c.result, "valid");
            auto cipher = makeCipher(sarvik::CRYPT_AES);
            // A 32-byte key splits into 16 bytes for the data and 16 for the tweak, a 64-byte key
            // into 32 and 32.
            const size_t half = c.key.size() / 2;
            // Called before each run, so the one-shot and the segment call both start from the
            // file's tweak, whatever the run before left in the settings.
            auto prepare = [&](sarvik::_svSymSettings &s) {
                setUp(s, sarvik::CRYPT_AES, sarvik::CIPHER_MODE_XTS, Bytes(c.key.begin(), c.key.begin() + half), {});
                std::copy(c.key.begin() + half, c.key.end(), s.xtsTweakKey);
                s.xtsUseDataUnit = false;
                // The zeros must go in before the IV: a shorter IV then keeps a zero tail, while
                // the reverse order would wipe it.
                std::fill(s.xtsTweakValue, s.xtsTweakValue + 16, 0);
                std::copy(c.iv.begin(), c.iv.end(), s.xtsTweakValue);
            };
            for (bool encrypt : {true, false}) {
                const Bytes &in = encrypt ? c.msg : c.ct;
                const Bytes &expect = encrypt ? c.ct : c.msg;
                sarvik::_svSymSettings s;
                prepare(s);
                Outcome o = oneShot(encrypt, *cipher, s, in);
                EXPECT_TRUE(o.ok);
                EXPECT_EQ(hex(o.out), hex(expect)) << (encrypt ? "encrypt" : "decrypt");
                prepare(s);
                // Ciphertext stealing needs a full block next to a partial one, so the last piece
                // must hold at least 16 bytes. An input of 40 bytes goes in as 16 and 24; one of
                // 20 bytes gets an empty first piece and then arrives whole.
                Outcome seg = segments(encrypt, *cipher, s, in, {in.size() >= 32 ? 16u : 0u});
                EXPECT_TRUE(seg.ok);
                EXPECT_EQ(hex(seg.out), hex(expect)) << (encrypt ? "encrypt" : "decrypt") << " in segments";
            }
        }
    });
}

TEST(Wycheproof, AesKeyWrap) {
    const auto cases = loadCases("aes_wrap_test.json");
    forEachCodePath([&] {
        for (const auto &c : cases) {
            SCOPED_TRACE("aes_wrap tcId " + std::to_string(c.tcId));
            RecordingLog log;
            sarvik::DataBuffer kek, data, out;
            assign(kek, c.key);
            assign(data, c.ct);
            const bool unwrapped = sarvik::aesKeyUnwrap(kek, data, out, log);
            // Valid cases are checked in both directions and invalid ones for refusal; an
            // "acceptable" case may go either way, so its result is not checked.
            if (c.result == "valid") {
                EXPECT_TRUE(unwrapped);
                EXPECT_EQ(hex(toBytes(out)), hex(c.msg));
                assign(data, c.msg);
                // out still holds the unwrapped key at this point, so the comparison also shows
                // that wrapping replaces the old content.
                EXPECT_TRUE(sarvik::aesKeyWrap(kek, data, out, log));
                EXPECT_EQ(hex(toBytes(out)), hex(c.ct));
            } else if (c.result == "invalid") {
                EXPECT_FALSE(unwrapped);
                // out is new for each case, so a size of 0 shows that the refused unwrap left no
                // key bytes behind.
                EXPECT_EQ(out.getSize(), 0u);
                // A key that cannot be wrapped (wrong size, empty) is refused when wrapping too.
                if (c.msg.size() % 8 != 0 || c.msg.empty()) {
                    assign(data, c.msg);
                    EXPECT_FALSE(sarvik::aesKeyWrap(kek, data, out, log));
                }
            }
        }
    });
}

} // namespace
