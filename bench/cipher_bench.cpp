// Cipher throughput on 16 B, 1 KiB and 16 KiB messages: our framework driven as the TLS record
// layer drives it (a keyed cipher and context reused, a new IV and AEAD setup per message)
// beside libcrypto's EVP used the same way (a keyed context, re-initialised with the IV). Each of
// ours first checks its output (and tag) for one message against libcrypto's.
#include "benchcheck.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/random/randomgen.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

using namespace sarvik;

namespace {

// Byte i is i * 31 + 7 cut to eight bits: 7 for i = 0, 255 for i = 8, then 286 - 256 = 30 for i =
// 9. The fixed pattern gives both libraries the same input in every run.
std::vector<uint8_t> message(size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = uint8_t(i * 31 + 7);
    return m;
}

// A 128-bit run takes the first 16 bytes, a 256-bit or ChaCha20 run all 32.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
// CBC and CTR use all 16 bytes; GCM and ChaCha20-Poly1305 use the first 12.
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// CbcDecrypt is a kind of its own because it alone reverses the direction: the tests for kind !=
// CbcDecrypt below mean "encrypt".
enum Kind { Cbc, CbcDecrypt, Ctr, Gcm, ChaChaPoly };

#ifdef SARVIK_BENCH_OPENSSL
// Any key size but 16 selects 256-bit AES; ChaChaPoly ignores keyBytes, since its key is always 32
// bytes.
const EVP_CIPHER *evpCipher(Kind kind, unsigned keyBytes) {
    switch (kind) {
    case Cbc:
    case CbcDecrypt:
        return keyBytes == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    case Ctr:
        return keyBytes == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr();
    case Gcm:
        return keyBytes == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
    case ChaChaPoly:
        return EVP_chacha20_poly1305();
    }
    return nullptr;
}

// libcrypto's output for one message with the benchmark's key and IV, and the AEAD tag.
std::vector<uint8_t> evpOnce(Kind kind, unsigned keyBytes, const std::vector<uint8_t> &msg, std::vector<uint8_t> &tag) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(msg.size() + 32);
    int len = 0, tail = 0;
    const bool aead = kind == Gcm || kind == ChaChaPoly;
    // The chain stops at the first failing call, and a null ctx skips them all. With padding off
    // the output is as long as the message and any bytes can be decrypted as CBC, but CBC messages
    // must then be whole 16-byte blocks, as 16, 1024 and 16384 are.
    bool ok = ctx && EVP_CipherInit_ex(ctx, evpCipher(kind, keyBytes), nullptr, kKey, kIv, kind != CbcDecrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &len, msg.data(), static_cast<int>(msg.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + len, &tail) == 1;
    // A tag left empty tells runOurs that this kind has none, so it skips the tag comparison.
    tag.assign(aead ? 16 : 0, 0);
    // The tag can be read only after EVP_CipherFinal_ex has succeeded.
    if (ok && aead) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    benchcheck::require(ok, "libcrypto encryption");
    out.resize(static_cast<size_t>(len + tail));
    return out;
}
#endif

void runOurs(benchmark::State &state, Kind kind, unsigned keyBytes, uint32_t features = CPU_ALL) {
    // Set before the cipher object is made and alive until the function returns, so creation, key
    // setup and the timed loop all run under the same feature mask.
    ScopedCryptoFeatures scoped(features);
    const int id = kind == ChaChaPoly ? CRYPT_CHACHA20_POLY1305 : CRYPT_AES;
    const int mode = kind == Gcm          ? CIPHER_MODE_GCM
                     : kind == ChaChaPoly ? CIPHER_MODE_CHACHA20_POLY1305
                     : kind == Ctr        ? CIPHER_MODE_CTR
                                          : CIPHER_MODE_CBC;
    std::unique_ptr<_svCrypt> c(_svCrypt::createNewObject(id));
    _svSymSettings s;
    s.cipherMode = mode;
    _svCryptContext ctx;
    LogNull log;
    if (!s.secretKey.append(kKey, keyBytes)) return state.SkipWithError("out of memory");
    // The length is given in bits: 16 key bytes make 128, 32 make 256.
    s.setKeyLength(static_cast<int>(8 * keyBytes), id);
    // loadIv is handed s, so the IV must be in s first; the order of the || operands ensures that.
    if (!s.setIvBytes(kIv, mode == CIPHER_MODE_CBC || mode == CIPHER_MODE_CTR ? 16 : 12) ||
        !ctx.loadIv(c->blockSize, s, log))
        return state.SkipWithError("out of memory");
    c->initCrypt(kind != CbcDecrypt, s, &ctx, log);
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    DataBuffer out;
    if (!out.ensureCapacity(msg.size() + 64)) return state.SkipWithError("out of memory");
    // One message, as the record layer sends it; the AEAD tag is left in s.authTag.
    auto once = [&]() -> bool {
        out.clear();
        switch (kind) {
        case Cbc:
        case Ctr:
            // No IV is set here: the one loaded above serves the first call, whose output is
            // compared with evpOnce's, and later calls go on from whatever state ctx and c then
            // hold.
            return c->encryptSegment(&ctx, s, msg.data(), static_cast<uint32_t>(msg.size()), out, log);
        case CbcDecrypt:
            return c->decryptSegment(&ctx, s, msg.data(), static_cast<uint32_t>(msg.size()), out, log);
        case Gcm:
            // The order matters: IV, setup, data, then finalize, after which the tag can be read.
            // Each message starts again from kIv, and && ends the message at the first step that
            // fails.
            return s.setIvBytes(kIv, 12) && c->gcm_encrypt_setup(&ctx, s, log) &&
                   c->encryptSegment(&ctx, s, msg.data(), static_cast<uint32_t>(msg.size()), out, log) &&
                   c->gcm_encrypt_finalize(&ctx, s, log);
        case ChaChaPoly:
            // Unlike GCM, this kind calls initCrypt again for each message once the IV is set, so
            // its timing includes that call.
            return s.setIvBytes(kIv, 12) && c->initCrypt(true, s, &ctx, log) && c->aead_encrypt_setup(&ctx, s, log) &&
                   c->encryptSegment(&ctx, s, msg.data(), static_cast<uint32_t>(msg.size()), out, log) &&
                   c->aead_encrypt_finalize(&ctx, s, log);
        }
        // No enumerator gets here; the line gives the lambda a value on every path.
        return false;
    };
    // This first call fills out and s.authTag for the comparisons below, which must come before
    // the timed loop overwrites both.
    benchcheck::require(once(), "encryption");
#ifdef SARVIK_BENCH_OPENSSL
    std::vector<uint8_t> tag;
    const std::vector<uint8_t> want = evpOnce(kind, keyBytes, msg, tag);
    benchcheck::requireSame(out.getData(), out.getSize(), want.data(), want.size(), "output differs from libcrypto's");
    if (!tag.empty())
        benchcheck::requireSame(s.authTag.getData(), s.authTag.getSize(), tag.data(), tag.size(), "AEAD tag");
#endif
    for (auto _ : state) {
        once();
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Ours_AES128_GCM(benchmark::State &s) {
    runOurs(s, Gcm, 16);
}
void Ours_AES256_GCM(benchmark::State &s) {
    runOurs(s, Gcm, 32);
}
void Ours_AES128_CBC_Encrypt(benchmark::State &s) {
    runOurs(s, Cbc, 16);
}
void Ours_AES256_CBC_Encrypt(benchmark::State &s) {
    runOurs(s, Cbc, 32);
}
void Ours_AES128_CBC_Decrypt(benchmark::State &s) {
    runOurs(s, CbcDecrypt, 16);
}
void Ours_AES256_CBC_Decrypt(benchmark::State &s) {
    runOurs(s, CbcDecrypt, 32);
}
void Ours_AES128_CTR(benchmark::State &s) {
    runOurs(s, Ctr, 16);
}
void Ours_AES256_CTR(benchmark::State &s) {
    runOurs(s, Ctr, 32);
}
void Ours_ChaCha20_Poly1305(benchmark::State &s) {
    runOurs(s, ChaChaPoly, 32);
}
// The Portable variants pass a feature mask of 0 in place of CPU_ALL and otherwise match their
// namesakes, so a difference in time comes from the CPU features.
void Ours_AES128_GCM_Portable(benchmark::State &s) {
    runOurs(s, Gcm, 16, 0);
}
void Ours_AES128_CTR_Portable(benchmark::State &s) {
    runOurs(s, Ctr, 16, 0);
}
void Ours_ChaCha20_Poly1305_Portable(benchmark::State &s) {
    runOurs(s, ChaChaPoly, 32, 0);
}

// The process-wide generator, a request of the message size.
void Ours_Random(benchmark::State &state) {
    std::vector<uint8_t> out(size_t(state.range(0)));
    for (auto _ : state) {
        if (!genRandomBytes(static_cast<unsigned>(out.size()), out.data())) {
            state.SkipWithError("the generator gave no bytes");
            // SkipWithError marks the run as failed but does not leave the loop by itself.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Starts with -> so that it can directly follow BENCHMARK(...); each argument reaches the
// benchmark as state.range(0), the message size in bytes.
#define SIZES ->Arg(16)->Arg(1024)->Arg(16384)

BENCHMARK(Ours_AES128_GCM) SIZES;
BENCHMARK(Ours_AES256_GCM) SIZES;
BENCHMARK(Ours_AES128_CBC_Encrypt) SIZES;
BENCHMARK(Ours_AES256_CBC_Encrypt) SIZES;
BENCHMARK(Ours_AES128_CBC_Decrypt) SIZES;
BENCHMARK(Ours_AES256_CBC_Decrypt) SIZES;
BENCHMARK(Ours_AES128_CTR) SIZES;
BENCHMARK(Ours_AES256_CTR) SIZES;
BENCHMARK(Ours_ChaCha20_Poly1305) SIZES;
BENCHMARK(Ours_AES128_GCM_Portable) SIZES;
BENCHMARK(Ours_AES128_CTR_Portable) SIZES;
BENCHMARK(Ours_ChaCha20_Poly1305_Portable) SIZES;
BENCHMARK(Ours_Random) SIZES;

#ifdef SARVIK_BENCH_OPENSSL
// The aead flag decides whether each message gets its own IV and tag. For CBC and CTR the loop
// only updates, so EVP carries the chaining block or counter from one message into the next.
void runOpenSsl(benchmark::State &state, const EVP_CIPHER *cipher, bool encrypt, bool aead) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, encrypt ? 1 : 0);
    // With padding on, CBC decryption would hold back the last block of an update; with it off,
    // each update yields the whole message.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    std::vector<uint8_t> out(msg.size() + 64);
    uint8_t tag[16];
    int len = 0;
    for (auto _ : state) {
        // The null cipher and key keep what the context already has and -1 keeps the direction, so
        // only the IV is renewed and the key setup stays outside the timing.
        if (aead) EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kIv, -1);
        EVP_CipherUpdate(ctx, out.data(), &len, msg.data(), static_cast<int>(msg.size()));
        if (aead) {
            // Must run before the tag is read. It adds no output bytes for an AEAD, and len may be
            // overwritten because the next update sets it again.
            EVP_CipherFinal_ex(ctx, out.data() + len, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
}

void OpenSSL_AES128_GCM(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_128_gcm(), true, true);
}
void OpenSSL_AES256_GCM(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_256_gcm(), true, true);
}
void OpenSSL_AES128_CBC_Encrypt(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_128_cbc(), true, false);
}
void OpenSSL_AES256_CBC_Encrypt(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_256_cbc(), true, false);
}
// The pattern from message() is decrypted as if it were ciphertext; without a padding check any
// whole blocks will do.
void OpenSSL_AES128_CBC_Decrypt(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_128_cbc(), false, false);
}
void OpenSSL_AES256_CBC_Decrypt(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_256_cbc(), false, false);
}
void OpenSSL_AES128_CTR(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_128_ctr(), true, false);
}
void OpenSSL_AES256_CTR(benchmark::State &s) {
    runOpenSsl(s, EVP_aes_256_ctr(), true, false);
}
void OpenSSL_ChaCha20_Poly1305(benchmark::State &s) {
    runOpenSsl(s, EVP_chacha20_poly1305(), true, true);
}

BENCHMARK(OpenSSL_AES128_GCM) SIZES;
BENCHMARK(OpenSSL_AES256_GCM) SIZES;
BENCHMARK(OpenSSL_AES128_CBC_Encrypt) SIZES;
BENCHMARK(OpenSSL_AES256_CBC_Encrypt) SIZES;
BENCHMARK(OpenSSL_AES128_CBC_Decrypt) SIZES;
BENCHMARK(OpenSSL_AES256_CBC_Decrypt) SIZES;
BENCHMARK(OpenSSL_AES128_CTR) SIZES;
BENCHMARK(OpenSSL_AES256_CTR) SIZES;
BENCHMARK(OpenSSL_ChaCha20_Poly1305) SIZES;
#endif

} // namespace
