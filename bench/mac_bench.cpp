// HMAC-SHA-256 with a key prepared once and reused for every message (as the TLS record layer and
// the mail signers use it) beside libcrypto's EVP_MAC re-initialised on its kept key, on 64 B,
// 1 KiB and 16 KiB messages; and PBKDF2-HMAC-SHA-256 at 10,000 iterations beside libcrypto's
// PKCS5_PBKDF2_HMAC. Each checks its output against libcrypto's before timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "benchcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/pbkdf2.h"

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#endif

using namespace sarvik;

namespace {

// Times HMAC-SHA-256 and PBKDF2 on fixed inputs, each of ours paired with a libcrypto row when
// SARVIK_BENCH_OPENSSL is defined. Our benchmarks first compute one result outside the loop and,
// in that build, compare it with libcrypto's, so a wrong result is caught before timing starts.
// The HMAC rows share message() and the key, while newHmacContext() and evpMac() serve both the
// check and the libcrypto row.
const uint8_t kMacKey[32] = {0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b,
                             0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x0b, 0x61, 0x62,
                             0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x6b, 0x6c};
const char kPassword[] = "correct horse battery staple";
const char kSalt[] = "venue-salt-2026";
constexpr unsigned kIterations = 10000;

std::vector<uint8_t> message(size_t n) {
    std::vector<uint8_t> m(n);
    // The cast keeps the low 8 bits: i = 0 gives 7, i = 1 gives 38, and i = 9 gives 286 - 256 =
    // 30. The content depends only on n, so both sides hash identical messages.
    for (size_t i = 0; i < n; ++i)
        m[i] = uint8_t(i * 31 + 7);
    return m;
}

#ifdef SARVIK_BENCH_OPENSSL
// A MAC context keyed once for HMAC-SHA-256; null when libcrypto lacks it.
EVP_MAC_CTX *newHmacContext() {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // The context holds its own reference to the algorithm, so this one can be dropped at once.
    // Freeing null is harmless when the fetch failed.
    EVP_MAC_free(mac);
    // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. The
    // length 0 passed with it makes libcrypto measure the string itself, and the array must live
    // until EVP_MAC_init has read it.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (ctx && EVP_MAC_init(ctx, kMacKey, sizeof kMacKey, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

bool evpMac(EVP_MAC_CTX *ctx, const std::vector<uint8_t> &msg, uint8_t *out) {
    size_t len = 0;
    // A null key makes EVP_MAC_init start a new message under the key already set, so ctx must
    // come from newHmacContext(). The result counts only if exactly 32 bytes were written.
    return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, msg.data(), msg.size()) == 1 &&
           EVP_MAC_final(ctx, out, &len, 32) == 1 && len == 32;
}
#endif

void Ours_HmacSha256(benchmark::State &state) {
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    _svHmacKey key;
    benchcheck::require(key.init(kMacKey, sizeof kMacKey, kHashSha256), "HMAC key");
    uint8_t out[64];
    benchcheck::require(key.mac(msg.data(), static_cast<uint32_t>(msg.size()), out), "HMAC");
#ifdef SARVIK_BENCH_OPENSSL
    uint8_t want[32];
    EVP_MAC_CTX *ctx = newHmacContext();
    benchcheck::require(ctx && evpMac(ctx, msg, want), "libcrypto HMAC");
    EVP_MAC_CTX_free(ctx);
    // out has room for 64 bytes, so the MAC's own length is compared and not sizeof out.
    benchcheck::requireSame(out, key.outputLength(), want, sizeof want, "HMAC differs from libcrypto's");
#endif
    for (auto _ : state) {
        key.mac(msg.data(), static_cast<uint32_t>(msg.size()), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(Ours_HmacSha256)->Arg(64)->Arg(1024)->Arg(16384);

void Ours_Pbkdf2Sha256(benchmark::State &state) {
    DataBuffer password, salt, out;
    LogNull log;
    benchcheck::require(password.append(kPassword, sizeof kPassword - 1) && salt.append(kSalt, sizeof kSalt - 1),
                        "out of memory");
    // 32 bytes is exactly one SHA-256 output, so PBKDF2 computes a single block of 10,000
    // iterations; asking for 33 bytes would need a second block and double the work.
    benchcheck::require(Pbkdf2_bin(password, "sha256", salt, kIterations, 32, out, log), "PBKDF2");
#ifdef SARVIK_BENCH_OPENSSL
    uint8_t want[32];
    benchcheck::require(PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, reinterpret_cast<const uint8_t *>(kSalt),
                                          sizeof kSalt - 1, kIterations, EVP_sha256(), 32, want) == 1,
                        "libcrypto PBKDF2");
    benchcheck::requireSame(out.getData(), out.getSize(), want, sizeof want, "PBKDF2 differs from libcrypto's");
#endif
    for (auto _ : state) {
        Pbkdf2_bin(password, "sha256", salt, kIterations, 32, out, log);
        benchmark::DoNotOptimize(out.getData());
    }
}
BENCHMARK(Ours_Pbkdf2Sha256)->Unit(benchmark::kMillisecond);

#ifdef SARVIK_BENCH_OPENSSL
void OpenSSL_HmacSha256(benchmark::State &state) {
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    EVP_MAC_CTX *ctx = newHmacContext();
    // Leaving without entering the loop is allowed here because the state has already been marked
    // as skipped.
    if (!ctx) return state.SkipWithError("libcrypto lacks HMAC-SHA-256");
    uint8_t out[32];
    for (auto _ : state) {
        // The re-initialisation inside evpMac() is timed with the message, but setting the key was
        // done once in newHmacContext(), matching the prepared key on our side.
        evpMac(ctx, msg, out);
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    // Turns the run into a throughput: 1000 iterations of 1024 bytes count as 1,024,000 bytes.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(OpenSSL_HmacSha256)->Arg(64)->Arg(1024)->Arg(16384);

void OpenSSL_Pbkdf2Sha256(benchmark::State &state) {
    uint8_t out[32];
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, reinterpret_cast<const uint8_t *>(kSalt), sizeof kSalt - 1,
                          kIterations, EVP_sha256(), 32, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(OpenSSL_Pbkdf2Sha256)->Unit(benchmark::kMillisecond);
#endif

} // namespace
