/*
 * Drives a cipher object through its two calling styles, whole messages in one call and a context
 * fed in segments, and returns output, tag and success in the same Outcome for both. The
 * known-answer and openssl checks fill a settings object, pick one of these two routes for each
 * direction and compare hex strings. The remaining helpers choose what such tests loop over: CPU
 * feature masks that select different code paths, and vector files found by name.
 */
#include "ciphertest.h"

#include <set>

#include "common/testsupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

namespace ciphertest {

std::string hex(const Bytes &b) {
    return testsupport::toHex(b);
}

// The tag is read from the settings after the call, as encryption leaves it there. Output is
// returned even when the call fails, so callers must look at ok first.
Outcome oneShot(bool encrypt, sarvik::_svCrypt &c, sarvik::_svSymSettings &s, const Bytes &in) {
    RecordingLog log;
    sarvik::DataBuffer input, output;
    assign(input, in);
    Outcome r;
    r.ok = encrypt ? c.encryptAll(s, input, output, log) : c.decryptAll(s, input, output, log);
    EXPECT_EQ(toBytes(input), in) << "the input buffer changed";
    r.out = toBytes(output);
    r.tag = testsupport::toHex(toBytes(s.authTag));
    return r;
}

// The order matters: load the IV, initialise, set up the tag state for GCM or ChaCha20-Poly1305,
// feed the data, then finalize. A failure before the data returns the Outcome as it was
// constructed.
Outcome segments(bool encrypt, sarvik::_svCrypt &c, sarvik::_svSymSettings &s, const Bytes &in,
                 const std::vector<size_t> &pieces) {
    RecordingLog log;
    sarvik::_svCryptContext ctx;
    sarvik::DataBuffer output;
    Outcome r;
    const int mode = s.cipherMode;
    EXPECT_TRUE(ctx.loadIv(c.blockSize, s, log));
    if (!c.initCrypt(encrypt, s, &ctx, log)) return r;
    if (mode == sarvik::CIPHER_MODE_GCM &&
        !(encrypt ? c.gcm_encrypt_setup(&ctx, s, log) : c.gcm_decrypt_setup(&ctx, s, log)))
        return r;
    if (mode == sarvik::CIPHER_MODE_CHACHA20_POLY1305 &&
        !(encrypt ? c.aead_encrypt_setup(&ctx, s, log) : c.aead_decrypt_setup(&ctx, s, log)))
        return r;
    size_t pos = 0;
    bool ok = true;
    // After a failure the cipher is not called again, but pos still moves on, so the length of the
    // last step stays right.
    auto step = [&](size_t n) {
        ok = ok && (encrypt ? c.encryptSegment(&ctx, s, in.data() + pos, static_cast<uint32_t>(n), output, log)
                            : c.decryptSegment(&ctx, s, in.data() + pos, static_cast<uint32_t>(n), output, log));
        pos += n;
    };
    // A piece that would run past the end is skipped, and the last step takes what is left. With
    // 20 bytes and pieces 8, 16, 8 the calls get 8, 8 and 4 bytes; when the pieces use up the
    // input, the last call gets 0.
    for (size_t p : pieces)
        if (pos + p <= in.size()) step(p);
    step(in.size() - pos);
    if (ok && mode == sarvik::CIPHER_MODE_GCM)
        ok = encrypt ? c.gcm_encrypt_finalize(&ctx, s, log) : c.gcm_decrypt_finalize(&ctx, s, log);
    if (ok && mode == sarvik::CIPHER_MODE_CHACHA20_POLY1305)
        ok = encrypt ? c.aead_encrypt_finalize(&ctx, s, log) : c.aead_decrypt_finalize(&ctx, s, log);
    r.ok = ok;
    r.out = toBytes(output);
    r.tag = testsupport::toHex(toBytes(s.authTag));
    return r;
}

void checkKnownAnswer(int cipherId, int mode, int keyBits, const Bytes &key, const Bytes &iv, const Bytes &plain,
                      const Bytes &cipher, const std::vector<size_t> &pieces,
                      const std::function<void(sarvik::_svSymSettings &)> &extra) {
    auto c = makeCipher(cipherId);
    ASSERT_TRUE(c) << cipherId;
    // In these modes an input that ends inside a block is tested through the one-shot call alone:
    // 13 bytes with 8-byte blocks skip the segment run.
    const bool wholeBlocksOnly = mode == sarvik::CIPHER_MODE_CFB || mode == sarvik::CIPHER_MODE_OFB;
    for (bool encrypt : {true, false}) {
        const Bytes &in = encrypt ? plain : cipher;
        const Bytes &expect = encrypt ? cipher : plain;
        for (int api = 0; api < 2; ++api) {
            if (api == 1 && wholeBlocksOnly && in.size() % c->blockSize != 0) continue;
            const char *what = api == 0 ? " one-shot" : " segments";
            sarvik::_svSymSettings s;
            setUp(s, cipherId, mode, key, iv, 5); // scheme 5 adds and removes nothing
            s.keyLength = keyBits;
            // Runs last so that a caller can override anything set above, the key length included.
            if (extra) extra(s);
            Outcome o = api == 0 ? oneShot(encrypt, *c, s, in) : segments(encrypt, *c, s, in, pieces);
            EXPECT_TRUE(o.ok) << (encrypt ? "encrypt" : "decrypt") << what;
            EXPECT_EQ(hex(o.out), hex(expect)) << (encrypt ? "encrypt" : "decrypt") << what;
        }
    }
}

std::vector<uint32_t> codePathMasks() {
    std::vector<uint32_t> out;
    std::set<uint32_t> seen;
    // A mask is kept if it leaves a feature set not seen yet. On a CPU with neither AVX-512 nor
    // VAES the second mask equals the first in effect, so the result is CPU_ALL and 0.
    for (uint32_t mask : {sarvik::CPU_ALL, sarvik::CPU_ALL & ~(sarvik::CPU_AVX512 | sarvik::CPU_VAES), 0u}) {
        sarvik::ScopedCryptoFeatures features(mask);
        if (seen.insert(sarvik::cpuFeatures()).second) out.push_back(mask);
    }
    return out;
}

std::string codePathName(uint32_t mask) {
    return mask == sarvik::CPU_ALL ? "AllFeatures" : mask == 0 ? "Portable" : "WithoutAvx512";
}

std::vector<std::string> cavpFiles(const std::string &dir, const std::string &prefix, const std::string &suffix) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(std::string(kCavpDir) + "/" + dir)) {
        const std::string name = e.path().filename().string();
        // The size test comes before the subtraction, which would wrap for a name shorter than the
        // suffix.
        if (name.rfind(prefix, 0) == 0 && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting keeps the test order stable.
    std::sort(out.begin(), out.end());
    EXPECT_FALSE(out.empty()) << dir << "/" << prefix << "*" << suffix;
    return out;
}

namespace {

void writeBytes(const std::string &path, const Bytes &b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes opensslEnc(const OpensslCipher &c, bool encrypt, const Bytes &key, const Bytes &iv, const Bytes &in) {
    testsupport::TempDir dir;
    writeBytes(dir.file("in"), in);
    // In OpenSSL 3 old ciphers such as Blowfish sit in the legacy provider, and naming one
    // provider stops the default from loading by itself, so both are given. -nopad matches padding
    // scheme 5 used on our side.
    std::string cmd = "openssl enc -provider legacy -provider default -nopad " + std::string(encrypt ? "-e" : "-d") +
                      " -" + c.name + " -K " + hex(key);
    if (!iv.empty()) cmd += " -iv " + hex(iv);
    cmd += " -in " + dir.file("in") + " -out " + dir.file("out") + " 2>&1";
    int rc = -1;
    const std::string output = testsupport::runCommand(cmd, &rc);
    EXPECT_EQ(rc, 0) << cmd << "\n" << output;
    const std::string text = testsupport::readFile(dir.file("out"));
    return Bytes(text.begin(), text.end());
}

} // namespace

void differentialAgainstOpenssl(const OpensslCipher &c, int rounds, uint32_t seed) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    std::mt19937 rng(seed);
    auto randomBytes = [&](size_t n) {
        Bytes b(n);
        for (auto &x : b)
            x = static_cast<uint8_t>(rng());
        return b;
    };
    auto cipher = makeCipher(c.cipherId);
    ASSERT_TRUE(cipher);
    // Without padding, ECB and CBC need whole blocks; other modes take any length.
    const size_t unit = c.mode == sarvik::CIPHER_MODE_ECB || c.mode == sarvik::CIPHER_MODE_CBC ? cipher->blockSize : 1;
    for (int round = 0; round < rounds; ++round) {
        const Bytes key = randomBytes(c.keyBytes), iv = randomBytes(c.ivBytes);
        // Lengths run from 0 to at most 600 bytes: a unit of 16 gives 0 to 37 blocks, so up to
        // 592.
        const Bytes plain = randomBytes(unit * (rng() % (600 / unit + 1)));
        SCOPED_TRACE(std::string(c.name) + " key " + hex(key) + " iv " + hex(iv) + " length " +
                     std::to_string(plain.size()));
        // Split points on block boundaries for the block modes, anywhere for a stream cipher.
        const size_t step = cipher->blockSize;
        std::vector<size_t> pieces;
        // Draws whole-block pieces until at most one block is left for the last step in
        // segments(). For 40 bytes and 8-byte blocks, draws of 24 and 8 leave 8.
        for (size_t left = plain.size(); left > step;) {
            const size_t p = step * (1 + rng() % (left / step));
            pieces.push_back(p);
            left -= p;
        }
        sarvik::_svSymSettings s;
        // The cipher calls take the settings by non-const reference, so they are rebuilt before
        // each run and both directions start from the same key and IV.
        auto settings = [&]() -> sarvik::_svSymSettings & {
            setUp(s, c.cipherId, c.mode, key, iv, 5);
            s.keyLength = c.keyBits;
            if (c.extra) c.extra(s);
            return s;
        };
        const bool splittable = plain.size() % step == 0;
        const Outcome ours =
            splittable ? segments(true, *cipher, settings(), plain, pieces) : oneShot(true, *cipher, settings(), plain);
        ASSERT_TRUE(ours.ok);
        const Bytes theirs = opensslEnc(c, true, key, iv, plain);
        EXPECT_EQ(hex(ours.out), hex(theirs));
        // Each side decrypts what the other encrypted, so both directions are compared.
        const Outcome back = splittable ? segments(false, *cipher, settings(), theirs, pieces)
                                        : oneShot(false, *cipher, settings(), theirs);
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(hex(back.out), hex(plain));
        EXPECT_EQ(hex(opensslEnc(c, false, key, iv, ours.out)), hex(plain));
    }
}

} // namespace ciphertest
