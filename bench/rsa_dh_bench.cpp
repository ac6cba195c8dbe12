// RSA and Diffie-Hellman speed beside libcrypto: RSA-2048 and RSA-4096 PKCS#1 v1.5 signing of a
// SHA-256 digest (ours blinded and checked with the public key, as libcrypto's is) and verification
// with the same key, and a DH key pair plus shared secret over the 2048-bit MODP group 14 (each with
// the named group's 225-bit private exponent, ours as the TLS server draws it). Our signature must equal libcrypto's
// and libcrypto's must verify with ours before timing.
#include "benchcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/dh.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"
#include <cstdlib>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#endif

using namespace sarvik;

namespace {

#ifdef SARVIK_BENCH_OPENSSL
// Signed as a finished digest, so no hashing is timed. All RSA rows share it, which makes the
// signatures of both sides comparable.
const uint8_t kDigest[32] = {0x3a, 0x1f, 0x57, 0x0b, 0x91, 0x3c, 0x44, 0xd2, 0x7e, 0x05, 0xcf,
                             0x62, 0x18, 0xa0, 0x9b, 0x33, 0x71, 0xe4, 0x2d, 0x86, 0x5c, 0x0f,
                             0xb7, 0x49, 0x12, 0xd8, 0x6a, 0xf3, 0x24, 0x95, 0xc1, 0x08};

// One libcrypto key per size, shared by both sides so they do the same arithmetic.
EVP_PKEY *opensslKey(int bits) {
    // Kept until the process ends, because generating an RSA key is slow. Callers borrow the
    // pointer and must not free it.
    static std::map<int, EVP_PKEY *> keys;
    // A reference to the map slot: a new size inserts a null entry, which marks the key as not yet
    // generated, and the assignment below fills the slot in place. After a failed generation it
    // stays null and the next call tries again.
    EVP_PKEY *&key = keys[bits];
    if (!key) key = EVP_RSA_gen(static_cast<unsigned>(bits));
    return key;
}

// Hands libcrypto's key to our code as DER, so both sides sign and verify with the same numbers.
// Returns false when the key cannot be encoded or loaded.
bool ourKey(int bits, rsa_key &key) {
    EVP_PKEY *pkey = opensslKey(bits);
    unsigned char *der = nullptr;
    // With der null on entry, i2d_PrivateKey allocates the buffer itself and the caller has to
    // release it with OPENSSL_free, done below once the bytes are copied.
    const int len = i2d_PrivateKey(pkey, &der);
    if (len <= 0) return false;
    DataBuffer db;
    if (!db.append(der, static_cast<size_t>(len))) std::abort(); // a benchmark on a short buffer would measure nothing
    OPENSSL_free(der);
    LogNull log;
    return key.loadRsaDer(db, log);
}

// A context serves one operation, signing or verifying, chosen by sign. The caller frees it.
EVP_PKEY_CTX *signingContext(EVP_PKEY *key, bool sign) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    if (sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx)) {
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        // Naming the hash makes libcrypto take the 32 input bytes as a SHA-256 digest and put the
        // matching DigestInfo prefix before them inside the padding, which the comparison with our
        // signature depends on.
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    }
    return ctx;
}

// libcrypto's signature of kDigest, the reference both of our rows check themselves against.
std::vector<unsigned char> libcryptoSignature(int bits) {
    EVP_PKEY *key = opensslKey(bits);
    EVP_PKEY_CTX *ctx = signingContext(key, true);
    // The size of the modulus in bytes, 256 or 512 for the two key sizes used. The call below
    // writes the real length into len, and sig is cut to it.
    std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = sig.size();
    benchcheck::require(EVP_PKEY_sign(ctx, sig.data(), &len, kDigest, 32) == 1, "libcrypto RSA signature");
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return sig;
}

void Ours_RsaSign(benchmark::State &state) {
    rsa_key key;
    if (!ourKey(static_cast<int>(state.range(0)), key)) return state.SkipWithError("no key");
    LogNull log;
    DataBuffer sig;
    // PKCS#1 v1.5 is deterministic: ours must equal libcrypto's, byte for byte.
    const std::vector<unsigned char> want = libcryptoSignature(static_cast<int>(state.range(0)));
    benchcheck::require(Rsa2::padAndSignHash(kDigest, 32, kRsaPkcs1v15, kHashSha256, 0, key, 1, false, sig, log),
                        "RSA signature");
    benchcheck::requireSame(sig.getData(), sig.getSize(), want.data(), want.size(), "RSA signature");
    for (auto _ : state) {
        if (!Rsa2::padAndSignHash(kDigest, 32, kRsaPkcs1v15, kHashSha256, 0, key, 1, false, sig, log))
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig.getData());
    }
}

void Ours_RsaVerify(benchmark::State &state) {
    rsa_key key;
    if (!ourKey(static_cast<int>(state.range(0)), key)) return state.SkipWithError("no key");
    LogNull log;
    // libcrypto's signature verifies, and the same with one bit changed does not.
    const std::vector<unsigned char> sig = libcryptoSignature(static_cast<int>(state.range(0)));
    std::vector<unsigned char> bad = sig;
    // Changes one bit in the middle, byte 128 of a 2048-bit signature.
    bad[bad.size() / 2] ^= 1;
    // Each flag starts at the opposite of the value wanted, so a call that never sets it fails the
    // check. Note that rejected receives the verification result: false is the outcome required
    // for the changed signature.
    bool verified = false, rejected = true;
    benchcheck::require(Rsa2::verifyHash(sig.data(), static_cast<uint32_t>(sig.size()), kDigest, 32, kHashSha256,
                                         kRsaPkcs1v15, 0, verified, key, 0, log) &&
                            verified,
                        "RSA verification");
    // The return value is ignored here, since the flag alone decides.
    Rsa2::verifyHash(bad.data(), static_cast<uint32_t>(bad.size()), kDigest, 32, kHashSha256, kRsaPkcs1v15, 0, rejected,
                     key, 0, log);
    benchcheck::require(!rejected, "RSA verification of a changed signature");
    for (auto _ : state) {
        // Cleared on each pass so that a success from the pass before cannot stand in for this
        // one.
        bool ok = false;
        Rsa2::verifyHash(sig.data(), static_cast<uint32_t>(sig.size()), kDigest, 32, kHashSha256, kRsaPkcs1v15, 0, ok,
                         key, 0, log);
        if (!ok) state.SkipWithError("not verified");
    }
}

void Libcrypto_RsaSign(benchmark::State &state) {
    EVP_PKEY *key = opensslKey(static_cast<int>(state.range(0)));
    EVP_PKEY_CTX *ctx = signingContext(key, true);
    std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    for (auto _ : state) {
        // EVP_PKEY_sign reads len as the room available and overwrites it, so it starts from the
        // full size each time.
        size_t len = sig.size();
        if (EVP_PKEY_sign(ctx, sig.data(), &len, kDigest, 32) != 1) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig.data());
    }
    EVP_PKEY_CTX_free(ctx);
}

void Libcrypto_RsaVerify(benchmark::State &state) {
    EVP_PKEY *key = opensslKey(static_cast<int>(state.range(0)));
    // Two contexts on the shared key: one signs once before the loop, the other is reused for each
    // verification.
    EVP_PKEY_CTX *sctx = signingContext(key, true), *ctx = signingContext(key, false);
    std::vector<unsigned char> sig(static_cast<size_t>(EVP_PKEY_get_size(key)));
    size_t len = sig.size();
    EVP_PKEY_sign(sctx, sig.data(), &len, kDigest, 32);
    for (auto _ : state)
        if (EVP_PKEY_verify(ctx, sig.data(), len, kDigest, 32) != 1) state.SkipWithError("not verified");
    EVP_PKEY_CTX_free(sctx);
    EVP_PKEY_CTX_free(ctx);
}

// A new key pair in the named group on each call, owned by the caller. It returns null when the
// group cannot be set or generation fails.
EVP_PKEY *dhKey() {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY *key = nullptr;
    if (EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_group_name(ctx, "modp_2048") == 1)
        EVP_PKEY_generate(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

void Libcrypto_DhKeyPairAndSecret(benchmark::State &state) {
    EVP_PKEY *peer = dhKey();
    // 256 bytes hold any secret of the 2048-bit group.
    std::vector<unsigned char> secret(256);
    for (auto _ : state) {
        // Inside the loop on purpose: the row covers drawing a key pair as well as deriving the
        // secret. The peer is made once, outside.
        EVP_PKEY *mine = dhKey();
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(mine, nullptr);
        size_t len = secret.size();
        if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, peer) != 1 ||
            EVP_PKEY_derive(ctx, secret.data(), &len) != 1)
            state.SkipWithError("derive failed");
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(mine);
    }
    EVP_PKEY_free(peer);
}

// Ours and libcrypto's are registered alternately, so the rows to compare are printed next to each
// other.
BENCHMARK(Ours_RsaSign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(Libcrypto_RsaSign)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_RsaVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(Libcrypto_RsaVerify)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(Libcrypto_DhKeyPairAndSecret)->Unit(benchmark::kMicrosecond);
#endif

// Needs no libcrypto, so it stands outside the guard and runs in either build.
void Ours_DhKeyPairAndSecret(benchmark::State &state) {
    LogNull log;
    // The other side of the exchange, made once; the loop uses only its public value.
    SarvikDh peer;
    peer.useGroup(14, log);
    peer.create_E_forGroup(log);
    for (auto _ : state) {
        // A new object on each pass, so each one makes its own key pair, as the libcrypto row
        // does.
        SarvikDh dh;
        // The order is fixed: the group first, then the key pair in it, then the secret from the
        // peer's public value. The short circuit stops at the first step that fails.
        if (!dh.useGroup(14, log) || !dh.create_E_forGroup(log) || !dh.computeSharedSecret(peer.get_e(), log))
            state.SkipWithError("agreement failed");
    }
}

BENCHMARK(Ours_DhKeyPairAndSecret)->Unit(benchmark::kMicrosecond);

} // namespace
