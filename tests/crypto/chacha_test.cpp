// ChaCha20 and ChaCha20-Poly1305 through the framework: Botan's ChaCha table (both nonce
// layouts, seeks up to the 2^32-block boundary), the RFC 8439 block vectors, and the object's
// own rules (key and IV checks, keystream continuity, the counter that must not wrap).

#include "ciphertest.h"
#include "common/testsupport.h"
#include "sdk/crypto/cipher/cryptchacha.h"

#include <filesystem>

using namespace ciphertest;
using testsupport::fromHex;

namespace {

const Bytes kKey = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kNonce = fromHex("000000090000004a00000000");

// Plain ChaCha20 (id 12, mode 0) over `in` with pieces whose lengths are multiples of 64, the
// state's block counter set to `counter` (beyond what initialCounter can express when needed).
Outcome chacha(const Bytes &key, const Bytes &nonce, uint64_t counter, const Bytes &in,
               const std::vector<size_t> &pieces) {
    auto c = makeCipher(sarvik::CRYPT_CHACHA20);
    auto *cc = static_cast<sarvik::_svCryptChaCha *>(c.get());
    cc->nonceBits = nonce.size() == 8 ? 64 : 96;
    sarvik::_svSymSettings s;
    setUp(s, sarvik::CRYPT_CHACHA20, sarvik::CIPHER_MODE_CBC, key, nonce);
    RecordingLog log;
    sarvik::_svCryptContext ctx;
    sarvik::DataBuffer out;
    Outcome r;
    if (!c->initCrypt(true, s, &ctx, log)) return r;
    ctx.chachaState[12] = static_cast<uint32_t>(counter);
    if (cc->nonceBits == 64) ctx.chachaState[13] = static_cast<uint32_t>(counter >> 32);
    size_t pos = 0;
    r.ok = true;
    for (size_t p : pieces)
        if (r.ok && pos + p <= in.size()) {
            r.ok = c->streamEncrypt(&ctx, in.data() + pos, static_cast<uint32_t>(p), out, log);
            pos += p;
        }
    r.ok = r.ok && c->streamEncrypt(&ctx, in.data() + pos, static_cast<uint32_t>(in.size() - pos), out, log);
    r.out = toBytes(out);
    return r;
}

TEST(ChaCha, BotanKeystreams) {
    const auto cases = testsupport::readVecFile(testsupport::vectorsDir() + "/botan/stream/chacha.vec");
    forEachCodePath([&] {
        size_t run = 0;
        for (const auto &c : cases) {
            const Bytes nonce = c.has("Nonce") ? c.bytes("Nonce") : Bytes(8, 0);
            if (c.section != "ChaCha(20)" || nonce.size() == 24) // reduced rounds and XChaCha are not built
                continue;
            SCOPED_TRACE("chacha.vec:" + std::to_string(c.line));
            const uint64_t seek = c.has("Seek") ? std::stoull(c.get("Seek")) : 0;
            const Bytes out = c.bytes("Out");
            Bytes in = c.has("In") ? c.bytes("In") : Bytes(out.size(), 0);
            in.insert(in.begin(), seek % 64, 0); // the seek's offset inside its block
            for (const auto &pieces : {std::vector<size_t>{}, std::vector<size_t>{64, 128}}) {
                Outcome o = chacha(c.bytes("Key"), nonce, seek / 64, in, pieces);
                ASSERT_TRUE(o.ok);
                EXPECT_EQ(hex(Bytes(o.out.begin() + seek % 64, o.out.end())), hex(out));
            }
            ++run;
        }
        EXPECT_GT(run, 80u);
    });
}

TEST(ChaCha, Rfc8439Encryption) {
    const std::string file = std::string(kCavpDir) + "/ciphers/ChaCha20/rfc7539.txt";
    if (!std::filesystem::exists(file))
        SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed (scripts/setup installs it)";
    forEachCodePath([&] {
        for (const auto &c : testsupport::readVecFile(file)) {
            SCOPED_TRACE("rfc7539.txt:" + std::to_string(c.line));
            auto cipher = makeCipher(sarvik::CRYPT_CHACHA20);
            sarvik::_svSymSettings s;
            setUp(s, sarvik::CRYPT_CHACHA20, sarvik::CIPHER_MODE_CBC, c.bytes("KEY"), c.bytes("NONCE"));
            s.initialCounter = std::stoi(c.get("INITIAL_BLOCK_COUNTER"));
            Outcome o = oneShot(true, *cipher, s, c.bytes("PLAINTEXT"));
            EXPECT_TRUE(o.ok);
            EXPECT_EQ(hex(o.out), c.get("CIPHERTEXT"));
        }
    });
}

// A call starts at a fresh keystream block: 64 + 36 bytes continue the stream, 36 + 64 do not.
TEST(ChaCha, CallsContinueOnlyFromWholeBlocks) {
    const Bytes in(100, 0x5a);
    const Bytes whole = chacha(kKey, kNonce, 1, in, {}).out;
    EXPECT_EQ(hex(chacha(kKey, kNonce, 1, in, {64}).out), hex(whole));
    EXPECT_NE(hex(chacha(kKey, kNonce, 1, in, {36}).out), hex(whole));
}

// With a 96-bit nonce, block 2^32 - 1 is the last: the next call fails instead of carrying into
// the nonce; a request that would cross the boundary appends nothing. The 64-bit layout carries.
TEST(ChaCha, BlockCounterDoesNotWrapIntoTheNonce) {
    const Bytes block(64, 0);
    EXPECT_TRUE(chacha(kKey, kNonce, 0xFFFFFFFFull, block, {}).ok);
    Outcome twice = chacha(kKey, kNonce, 0xFFFFFFFFull, Bytes(65, 0), {64});
    EXPECT_FALSE(twice.ok);
    EXPECT_EQ(twice.out.size(), 64u);
    Outcome across = chacha(kKey, kNonce, 0xFFFFFFFEull, Bytes(129, 0), {});
    EXPECT_FALSE(across.ok);
    EXPECT_TRUE(across.out.empty());

    const Bytes nonce64(8, 7);
    Outcome carried = chacha(kKey, nonce64, 0xFFFFFFFFull, Bytes(128, 0), {});
    ASSERT_TRUE(carried.ok);
    EXPECT_EQ(hex(Bytes(carried.out.begin() + 64, carried.out.end())),
              hex(chacha(kKey, nonce64, 0x100000000ull, block, {}).out));
}

TEST(ChaCha, KeyAndIvChecks) {
    struct Case {
        int mode;
        size_t keyLen, ivLen;
        bool ok;
        const char *error;
    } cases[] = {
        {sarvik::CIPHER_MODE_CBC, 32, 12, true, ""},
        {sarvik::CIPHER_MODE_CBC, 16, 12, true, ""},
        {sarvik::CIPHER_MODE_CBC, 32, 16, true, ""},
        {sarvik::CIPHER_MODE_CBC, 24, 12, false, "ChaCha20 needs 256-bit or 128-bit secret key."},
        {sarvik::CIPHER_MODE_CBC, 32, 8, false, "ChaCha20 needs an 12-byte IV."},
        {sarvik::CIPHER_MODE_CHACHA20_POLY1305, 16, 12, false, "chacha20_poly1305_aead key must be 256-bits."},
        {sarvik::CIPHER_MODE_CHACHA20_POLY1305, 32, 16, false, "initAeadState failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.keyLen) + "-byte key, " + std::to_string(c.ivLen) + "-byte IV");
        auto cipher = makeCipher(sarvik::CRYPT_CHACHA20_POLY1305);
        sarvik::_svSymSettings s;
        setUp(s, sarvik::CRYPT_CHACHA20_POLY1305, c.mode, Bytes(kKey.begin(), kKey.begin() + c.keyLen),
              Bytes(c.ivLen, 1));
        s.keyLength = static_cast<int>(8 * c.keyLen);
        RecordingLog log;
        sarvik::DataBuffer in, out;
        EXPECT_TRUE(in.appendByteN(0, 10));
        EXPECT_EQ(cipher->encryptAll(s, in, out, log), c.ok) << log.allErrors();
        if (!c.ok) {
            EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        }
    }
    RecordingLog log;
    sarvik::_svSymSettings s;
    EXPECT_FALSE(makeCipher(sarvik::CRYPT_CHACHA20)->initCrypt(true, s, nullptr, log));
    EXPECT_TRUE(log.hasError("chacha20 needs context for initialization."));
}

// A 16-byte key fills words 4-11 with the key twice and uses the "expand 16-byte k" constant.
TEST(ChaCha, SixteenByteKeyLayout) {
    auto cipher = makeCipher(sarvik::CRYPT_CHACHA20);
    sarvik::_svSymSettings s;
    setUp(s, sarvik::CRYPT_CHACHA20, sarvik::CIPHER_MODE_CBC, Bytes(kKey.begin(), kKey.begin() + 16), kNonce);
    RecordingLog log;
    sarvik::_svCryptContext ctx;
    ASSERT_TRUE(cipher->initCrypt(true, s, &ctx, log));
    const uint32_t *w = ctx.chachaState;
    EXPECT_EQ(w[0], 0x61707865u);
    EXPECT_EQ(w[1], 0x3120646eu); // "nd 1"
    EXPECT_EQ(w[2], 0x79622d36u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(w[4 + i], w[8 + i]);
    EXPECT_EQ(w[4], 0x03020100u);
}

// Mode 7 keys block 1 onward whatever initialCounter said; the tag covers the padded AAD and
// both lengths; a wrong tag is refused with its log lines, and the plaintext is taken back.
TEST(ChaCha, AeadRules) {
    const Bytes msg = testsupport::bytesOf("sunscreen"), aad = fromHex("50515253c0c1c2c3");
    auto cipher = makeCipher(sarvik::CRYPT_CHACHA20_POLY1305);
    sarvik::_svSymSettings s;
    setUp(s, sarvik::CRYPT_CHACHA20_POLY1305, sarvik::CIPHER_MODE_CHACHA20_POLY1305, kKey, kNonce);
    assign(s.aad, aad);
    s.initialCounter = 5;
    Outcome e = oneShot(true, *cipher, s, msg);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(hex(e.out), hex(chacha(kKey, kNonce, 1, msg, {}).out));
    EXPECT_EQ(e.tag.size(), 32u);

    assign(s.authTag, fromHex(e.tag));
    EXPECT_EQ(hex(oneShot(false, *cipher, s, e.out).out), hex(msg));

    Bytes badTag = fromHex(e.tag);
    badTag[15] ^= 1;
    assign(s.authTag, badTag);
    RecordingLog log;
    sarvik::DataBuffer in, out;
    assign(in, e.out);
    EXPECT_TRUE(out.append("kept", 4));
    EXPECT_FALSE(cipher->decryptAll(s, in, out, log));
    EXPECT_EQ(out.getSize(), 4u);
    EXPECT_TRUE(log.hasError("AEAD chacha20_poly1305 decrypt authentication tag not equal to the expected value."));
    EXPECT_TRUE(log.hasPrefix("D:decryptTag=") && log.hasPrefix("D:expectedTag="));
}

// Where AVX2 is the widest path, ChaCha20-Poly1305 runs both in one pass over groups of 8 blocks:
// every path gives the portable ciphertext and tag around those groups and the 4096-byte pieces,
// whole and in pieces that leave bytes waiting in Poly1305's buffer, and decrypts them back.
TEST(ChaCha, AeadPathsAgreeAroundTheBlockGroups) {
    const Bytes aad = fromHex("50515253c0c1c2c3c4");
    for (size_t len : {511u, 512u, 1024u, 1100u, 4096u, 4753u, 9000u}) {
        Bytes msg(len);
        for (size_t i = 0; i < len; ++i)
            msg[i] = static_cast<uint8_t>(i * 7 + 3);
        auto run = [&](bool encrypt, const Bytes &in, const std::string &tag, const std::vector<size_t> &pieces) {
            auto cipher = makeCipher(sarvik::CRYPT_CHACHA20_POLY1305);
            sarvik::_svSymSettings s;
            setUp(s, sarvik::CRYPT_CHACHA20_POLY1305, sarvik::CIPHER_MODE_CHACHA20_POLY1305, kKey, kNonce);
            assign(s.aad, aad);
            if (!encrypt) assign(s.authTag, fromHex(tag));
            return pieces.empty() ? oneShot(encrypt, *cipher, s, in) : segments(encrypt, *cipher, s, in, pieces);
        };
        // A call starts at a fresh keystream block, so each split is held to the portable code's.
        for (const auto &pieces : {std::vector<size_t>{}, std::vector<size_t>{8, 600}, std::vector<size_t>{512}}) {
            SCOPED_TRACE(std::to_string(len) + " bytes, " + std::to_string(pieces.size()) + " pieces");
            Outcome expect;
            {
                sarvik::ScopedCryptoFeatures portable(0);
                expect = run(true, msg, "", pieces);
                ASSERT_TRUE(expect.ok);
            }
            forEachCodePath([&] {
                const Outcome e = run(true, msg, "", pieces);
                EXPECT_TRUE(e.ok);
                EXPECT_EQ(hex(e.out), hex(expect.out));
                EXPECT_EQ(e.tag, expect.tag);
                const Outcome d = run(false, expect.out, expect.tag, pieces);
                EXPECT_TRUE(d.ok);
                EXPECT_EQ(hex(d.out), hex(msg));
            });
        }
    }
}

} // namespace
