// Hash throughput: our one-shot digests beside libcrypto's EVP (a reused context over a fetched digest,
// its fastest use) on 16 B, 1 KiB and 16 KiB messages, ours checked against libcrypto's digest first.
#include "benchcheck.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/sha1.h"
#include "sdk/crypto/sha2.h"
#include "sdk/crypto/sha3.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#endif

using namespace sarvik;

namespace {

// Every run hashes the same generated bytes, so digests and timings compare between rows. runOurs
// sets the CPU feature mask, takes libcrypto's digest as the reference, hashes once untimed to
// compare, and only then enters the timed loop; runOpenSsl is the libcrypto counterpart and times
// one context that it initialises again for each message. The message length comes from
// state.range(0), which the SIZES suffix of each registration fills in. The bytes repeat every 256
// positions: index 0 gives 7, index 1 gives 38, and index 9 gives 286, stored as 30.
std::vector<uint8_t> message(size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = uint8_t(i * 31 + 7);
    return m;
}

// libcrypto's digest of the message, for the check before timing (empty without libcrypto).
std::vector<uint8_t> referenceDigest(const char *name, const std::vector<uint8_t> &msg) {
#ifdef SARVIK_BENCH_OPENSSL
    // 64 bytes hold the longest digest asked for here, that of SHA-512; len then cuts the result
    // to the real length, such as 16 for MD5.
    uint8_t out[64];
    unsigned len = 0;
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    const bool ok = md && EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr) == 1;
    // Freed before the check, so a failure leaks nothing; a null md from a failed fetch is
    // accepted here.
    EVP_MD_free(md);
    benchcheck::require(ok, "libcrypto digest");
    return std::vector<uint8_t>(out, out + len);
#else
    (void)name;
    (void)msg;
    return {};
#endif
}

template <class Fn> void runOurs(benchmark::State &state, Fn fn, const char *name, bool accelerated = true) {
    // Lives until the function returns, so the compared digest and the timed ones are computed
    // under the same feature mask.
    ScopedCryptoFeatures features(accelerated ? CPU_ALL : 0);
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    uint8_t out[64];
    const std::vector<uint8_t> want = referenceDigest(name, msg);
    fn(msg.data(), uint32_t(msg.size()), out);
    // An empty reference means a build without libcrypto, where the loop is timed without a
    // comparison.
    if (!want.empty()) benchcheck::requireSame(out, want.size(), want.data(), want.size(), name);
    for (auto _ : state) {
        fn(msg.data(), uint32_t(msg.size()), out);
        // Makes the compiler treat out as used; otherwise it could drop work whose result nobody
        // reads.
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Ours_MD5(benchmark::State &s) {
    // digestBytes is a member function, so the lambda gives it the plain call shape runOurs
    // expects, with a new hasher per message.
    runOurs(
        s, [](const uint8_t *p, uint32_t n, uint8_t *o) { _svMd5().digestBytes(p, n, o); }, "MD5");
}
void Ours_SHA1(benchmark::State &s) {
    runOurs(s, sha1DigestBytes, "SHA1");
}
void Ours_SHA1_Portable(benchmark::State &s) {
    runOurs(s, sha1DigestBytes, "SHA1", false);
}
void Ours_SHA256(benchmark::State &s) {
    runOurs(s, _svSha2::calcSha256Bytes, "SHA256");
}
void Ours_SHA256_Portable(benchmark::State &s) {
    runOurs(s, _svSha2::calcSha256Bytes, "SHA256", false);
}
void Ours_SHA512(benchmark::State &s) {
    runOurs(s, _svSha2::calcSha512Bytes, "SHA512");
}
void Ours_SHA512_Portable(benchmark::State &s) {
    runOurs(s, _svSha2::calcSha512Bytes, "SHA512", false);
}
void Ours_SHA3_256(benchmark::State &s) {
    runOurs(s, sha3_256Digest, "SHA3-256");
}

const int64_t kSizes[] = {16, 1024, 16384};
// Begins with an arrow because it is chained onto the pointer that BENCHMARK yields.
#define SIZES ->Arg(kSizes[0])->Arg(kSizes[1])->Arg(kSizes[2])

BENCHMARK(Ours_MD5) SIZES;
BENCHMARK(Ours_SHA1) SIZES;
BENCHMARK(Ours_SHA1_Portable) SIZES;
BENCHMARK(Ours_SHA256) SIZES;
BENCHMARK(Ours_SHA256_Portable) SIZES;
BENCHMARK(Ours_SHA512) SIZES;
BENCHMARK(Ours_SHA512_Portable) SIZES;
BENCHMARK(Ours_SHA3_256) SIZES;

#ifdef SARVIK_BENCH_OPENSSL
void runOpenSsl(benchmark::State &state, const char *name) {
    EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!md || !ctx) {
        state.SkipWithError("libcrypto lacks the digest");
        // Either pointer may be null here, and both free functions accept that.
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
        return;
    }
    const std::vector<uint8_t> msg = message(size_t(state.range(0)));
    uint8_t out[64];
    unsigned outLen = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex2(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(ctx, out, &outLen);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

void OpenSSL_MD5(benchmark::State &s) {
    runOpenSsl(s, "MD5");
}
void OpenSSL_SHA1(benchmark::State &s) {
    runOpenSsl(s, "SHA1");
}
void OpenSSL_SHA256(benchmark::State &s) {
    runOpenSsl(s, "SHA256");
}
void OpenSSL_SHA512(benchmark::State &s) {
    runOpenSsl(s, "SHA512");
}
void OpenSSL_SHA3_256(benchmark::State &s) {
    runOpenSsl(s, "SHA3-256");
}

BENCHMARK(OpenSSL_MD5) SIZES;
BENCHMARK(OpenSSL_SHA1) SIZES;
BENCHMARK(OpenSSL_SHA256) SIZES;
BENCHMARK(OpenSSL_SHA512) SIZES;
BENCHMARK(OpenSSL_SHA3_256) SIZES;
#endif

} // namespace
