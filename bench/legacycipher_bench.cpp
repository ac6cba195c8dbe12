// The older ciphers on 16 KiB messages: triple DES, Blowfish and Twofish in CBC and ARC4, through
// our framework as an SSH or TLS connection direction drives it (keyed once, segments under one
// context), beside libcrypto's EVP with the legacy and default providers. Each of ours libcrypto
// has first checks its output for one message against libcrypto's.
#include "benchcheck.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"
#include <cstdlib>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif

using namespace sarvik;

namespace {

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::vector<uint8_t> message(size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = uint8_t(i * 31 + 7);
    return m;
}

#ifdef SARVIK_BENCH_OPENSSL
// libcrypto's cipher by name, with the providers the older ciphers need; null when it lacks it.
EVP_CIPHER *fetchCipher(const char *name) {
    static OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER *fallback = OSSL_PROVIDER_load(nullptr, "default");
    return legacy && fallback ? EVP_CIPHER_fetch(nullptr, name, nullptr) : nullptr;
}
#endif

// libcrypto's output for one message with the benchmark's key and IV; empty when it cannot say.
std::vector<uint8_t> reference(const char *name, bool decrypt, const std::vector<uint8_t> &msg) {
#ifdef SARVIK_BENCH_OPENSSL
    EVP_CIPHER *cipher = name ? fetchCipher(name) : nullptr;
    if (!cipher) return {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> out(msg.size() + 64);
    int len = 0;
    const bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, decrypt ? 0 : 1) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_CipherUpdate(ctx, out.data(), &len, msg.data(), static_cast<int>(msg.size())) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    benchcheck::require(ok, "libcrypto cipher");
    out.resize(static_cast<size_t>(len));
    return out;
#else
    (void)name;
    (void)decrypt;
    (void)msg;
    return {};
#endif
}

void runOurs(benchmark::State &state, int id, int keyBits, const char *evpName, bool decrypt = false) {
    std::unique_ptr<_svCrypt> c(_svCrypt::createNewObject(id));
    _svSymSettings s;
    s.cipherMode = CIPHER_MODE_CBC;
    // Triple DES takes its three whole 8-byte keys (parity bits included), as libcrypto does.
    if (!s.secretKey.append(kKey, keyBits == 168 ? 24 : static_cast<size_t>(keyBits / 8)))
        std::abort(); // a benchmark on a short buffer would measure nothing
    s.keyLength = keyBits;
    if (!s.setIvBytes(kIv, c->blockSize)) std::abort(); // a benchmark on a short buffer would measure nothing
    _svCryptContext ctx;
    LogNull log;
    if (!ctx.loadIv(c->blockSize, s, log)) std::abort(); // a benchmark on a short buffer would measure nothing
    if (!c->initCrypt(!decrypt, s, &ctx, log)) state.SkipWithError("initCrypt failed");
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    DataBuffer out;
    if (!out.ensureCapacity(msg.size() + 64)) std::abort(); // a benchmark on a short buffer would measure nothing
    auto once = [&] {
        out.clear();
        return decrypt ? c->decryptSegment(&ctx, s, msg.data(), static_cast<uint32_t>(msg.size()), out, log)
                       : c->encryptSegment(&ctx, s, msg.data(), static_cast<uint32_t>(msg.size()), out, log);
    };
    benchcheck::require(once(), "segment");
    const std::vector<uint8_t> want = reference(evpName, decrypt, msg);
    if (!want.empty())
        benchcheck::requireSame(out.getData(), out.getSize(), want.data(), want.size(),
                                "output differs from libcrypto's");
    for (auto _ : state) {
        if (!once()) state.SkipWithError("segment failed");
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Ours_3DES_CBC_Encrypt(benchmark::State &s) {
    runOurs(s, CRYPT_3DES, 168, "DES-EDE3-CBC");
}
void Ours_3DES_CBC_Decrypt(benchmark::State &s) {
    runOurs(s, CRYPT_3DES, 168, "DES-EDE3-CBC", true);
}
void Ours_Blowfish_CBC_Encrypt(benchmark::State &s) {
    runOurs(s, CRYPT_BLOWFISH, 128, "BF-CBC");
}
void Ours_Blowfish_CBC_Decrypt(benchmark::State &s) {
    runOurs(s, CRYPT_BLOWFISH, 128, "BF-CBC", true);
}
void Ours_RC4(benchmark::State &s) {
    runOurs(s, CRYPT_ARC4, 128, "RC4");
}
void Ours_Twofish256_CBC_Encrypt(benchmark::State &s) {
    runOurs(s, CRYPT_TWOFISH, 256, nullptr);
}
void Ours_Twofish256_CBC_Decrypt(benchmark::State &s) {
    runOurs(s, CRYPT_TWOFISH, 256, nullptr, true);
}

#define SIZES ->Arg(1024)->Arg(16384)

BENCHMARK(Ours_3DES_CBC_Encrypt) SIZES;
BENCHMARK(Ours_3DES_CBC_Decrypt) SIZES;
BENCHMARK(Ours_Blowfish_CBC_Encrypt) SIZES;
BENCHMARK(Ours_Blowfish_CBC_Decrypt) SIZES;
BENCHMARK(Ours_RC4) SIZES;
BENCHMARK(Ours_Twofish256_CBC_Encrypt) SIZES;
BENCHMARK(Ours_Twofish256_CBC_Decrypt) SIZES;

#ifdef SARVIK_BENCH_OPENSSL
void runOpenSsl(benchmark::State &state, const char *name, bool decrypt = false) {
    EVP_CIPHER *cipher = fetchCipher(name);
    if (!cipher) {
        state.SkipWithError("cipher not available");
        for (auto _ : state) {}
        return;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, decrypt ? 0 : 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    std::vector<uint8_t> out(msg.size() + 64);
    int len = 0;
    for (auto _ : state) {
        EVP_CipherUpdate(ctx, out.data(), &len, msg.data(), static_cast<int>(msg.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void OpenSSL_3DES_CBC_Encrypt(benchmark::State &s) {
    runOpenSsl(s, "DES-EDE3-CBC");
}
void OpenSSL_3DES_CBC_Decrypt(benchmark::State &s) {
    runOpenSsl(s, "DES-EDE3-CBC", true);
}
void OpenSSL_Blowfish_CBC_Encrypt(benchmark::State &s) {
    runOpenSsl(s, "BF-CBC");
}
void OpenSSL_Blowfish_CBC_Decrypt(benchmark::State &s) {
    runOpenSsl(s, "BF-CBC", true);
}
void OpenSSL_RC4(benchmark::State &s) {
    runOpenSsl(s, "RC4");
}

BENCHMARK(OpenSSL_3DES_CBC_Encrypt) SIZES;
BENCHMARK(OpenSSL_3DES_CBC_Decrypt) SIZES;
BENCHMARK(OpenSSL_Blowfish_CBC_Encrypt) SIZES;
BENCHMARK(OpenSSL_Blowfish_CBC_Decrypt) SIZES;
BENCHMARK(OpenSSL_RC4) SIZES;
#endif

} // namespace
