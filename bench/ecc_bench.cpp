// Elliptic curves beside libcrypto's EVP: ECDSA signing and verification of a SHA-256/384/512 digest
// on P-256, P-384 and P-521 (DER signatures; the digest changes each time, so the signer's retries
// count as they fall), and ECDH as a TLS key share costs it: a fresh key pair and the shared secret
// with the peer's point. libcrypto's side keeps one key-generation context (its documented reuse)
// and sets the peer with EVP_PKEY_derive_set_peer_ex(..., 0): the default is a full public-key
// check, one more scalar multiplication, where ours checks only that the point lies on the curve.
// Arg 0 is P-256, arg 1 P-384, arg 2 P-521. Before timing, our signatures are verified by libcrypto,
// libcrypto's by ours, and both sides of an ECDH exchange must agree.
#include "bench/benchcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/pubkey/ecckey.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#endif

using namespace sarvik;

namespace {

// The benchmark argument is used as the index unchecked, so it must be 0, 1 or 2. nidOf, groupName
// and digestLength list their entries in this same order, and a curve added to one table has to be
// added to all four.
const char *curveName(int64_t arg) {
    static const char *const names[] = {"P-256", "P-384", "P-521"};
    return names[arg];
}

// In bytes, not bits. On P-521 the digest has 512 bits against a 521-bit group order, so it enters
// the signature whole.
size_t digestLength(int64_t arg) {
    static const size_t lengths[] = {32, 48, 64};
    return lengths[arg];
}

// A digest that differs on every call.
struct Digests {
    // One buffer serves all digests: the pointer next() returns stays valid, but the following
    // call rewrites the bytes behind it.
    std::vector<uint8_t> bytes;
    uint32_t counter = 0;
    // At least four bytes are needed for the counter. With 32 or more, the last byte lies clear of
    // it and the bytes between stay 0xa5.
    explicit Digests(size_t n) : bytes(n, 0xa5) {}
    const uint8_t *next() {
        ++counter;
        // The counter alone makes each digest differ from the earlier ones, until it wraps after
        // 2^32 calls.
        std::memcpy(bytes.data(), &counter, sizeof(counter));
        // The change accumulates, since the byte is never set back: from 0xa5 the first call gives
        // 0xa5 ^ 0x83 = 0x26, and the second, with 262 cut to 0x06, gives 0x20.
        bytes[bytes.size() - 1] ^= static_cast<uint8_t>(counter * 131);
        return bytes.data();
    }
};

#ifdef SARVIK_BENCH_OPENSSL
int nidOf(int64_t arg) {
    static const int nids[] = {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1};
    return nids[arg];
}

// Building a key from parameters takes the group by name, where key generation takes the numeric
// id from nidOf. Both tables must mean the same curve at each index.
const char *groupName(int64_t arg) {
    static const char *const names[] = {"prime256v1", "secp384r1", "secp521r1"};
    return names[arg];
}

// Makes a fresh random key pair that the caller frees with EVP_PKEY_free. If a step fails the
// result is null, which the checks test before they use the key.
EVP_PKEY *opensslKey(int64_t arg) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY *key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nidOf(arg)) == 1)
        EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// A libcrypto public key from our key's point.
EVP_PKEY *opensslPublic(const _svEccKey &key, int64_t arg) {
    LogNull log;
    // The builder keeps only a reference to pushed octets until OSSL_PARAM_BLD_to_param runs, so
    // this buffer has to outlive that call.
    DataBuffer point;
    EVP_PKEY *pkey = nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    if (!bld || !key.exportPublicPoint(point, log) ||
        OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, groupName(arg), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.getData(), point.getSize()) != 1) {
        OSSL_PARAM_BLD_free(bld);
        return nullptr;
    }
    // The finished array holds its own copy of the values and is freed apart from the builder.
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    // The selection asks for the public half only, so the resulting key can verify or act as a
    // peer but cannot sign. A failed import leaves pkey null.
    if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return pkey;
}

// Our public key from a libcrypto key's point.
bool ourPublic(EVP_PKEY *pkey, int64_t arg, _svEccKey &out) {
    LogNull log;
    // An uncompressed point is one byte plus two coordinates: 65 bytes on P-256 and 1 + 2 * 66 =
    // 133 on P-521, so 200 holds all three curves.
    uint8_t point[200];
    size_t len = 0;
    DataBuffer bytes;
    return EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &len) == 1 &&
           bytes.append(point, static_cast<uint32_t>(len)) && out.loadSshPubKey(curveName(arg), bytes, log);
}

// No digest algorithm is set on the context, so h is taken as the finished hash. EVP_PKEY_verify
// returns 0 for a wrong signature and a negative value for an error; comparing with 1 turns both
// into false.
bool opensslVerifies(EVP_PKEY *pub, const uint8_t *sig, size_t sigLen, const uint8_t *h, size_t hLen) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pub, nullptr);
    const bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, sig, sigLen, h, hLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// sigLen goes in as the capacity of sig and comes out as the length written, which varies because
// DER drops leading zero bytes of r and s.
bool opensslSigns(EVP_PKEY *key, const uint8_t *h, size_t hLen, uint8_t *sig, size_t &sigLen) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    const bool ok = ctx && EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_sign(ctx, sig, &sigLen, h, hLen) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// len is the capacity on entry and the secret's length on return. The context belongs to one
// private key, so each new key pair needs a new one.
bool opensslDerive(EVP_PKEY *own, EVP_PKEY *peer, uint8_t *secret, size_t &len) {
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(own, nullptr);
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) == 1 &&
                    EVP_PKEY_derive(ctx, secret, &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok;
}
#endif

// Our signatures verify under libcrypto, and libcrypto's under ours (ours alone without it).
void checkSignatures(const _svEccKey &key, int64_t arg) {
    _svPrngR250 prng;
    LogNull log;
    Digests digests(digestLength(arg));
    // Each round signs another digest, so the signatures differ and the DER lengths of r and s can
    // too; a single round would try just one encoding.
    for (int i = 0; i < 8; ++i) {
        const uint8_t *h = digests.next();
        DataBuffer sig;
        bool verified = false;
        // eccVerifyHash answers twice: its return value says whether the check could be carried
        // out, and verified holds the verdict. Both must be true here.
        benchcheck::require(key.eccSignHash(h, static_cast<uint32_t>(digests.bytes.size()), prng, true, sig, log) &&
                                key.eccVerifyHash(sig.getData(), sig.getSize(), false, 0, h,
                                                  static_cast<uint32_t>(digests.bytes.size()), verified, log) &&
                                verified,
                            "ECDSA round trip");
#ifdef SARVIK_BENCH_OPENSSL
        // Only the public point crosses over, so this also checks that the exported encoding is
        // one libcrypto reads.
        EVP_PKEY *pub = opensslPublic(key, arg);
        benchcheck::require(pub && opensslVerifies(pub, sig.getData(), sig.getSize(), h, digests.bytes.size()),
                            "libcrypto verifies our ECDSA signature");
        EVP_PKEY_free(pub);
        EVP_PKEY *theirs = opensslKey(arg);
        _svEccKey theirPublic;
        // Room for the longest DER signature of the three curves: on P-521 two integers of 2 + 66
        // bytes and a 3-byte header, 139 in all.
        uint8_t theirSig[160];
        size_t theirLen = sizeof(theirSig);
        // Still true from the first verification, so it is cleared to keep an old verdict from
        // passing for a new one.
        verified = false;
        benchcheck::require(theirs && ourPublic(theirs, arg, theirPublic) &&
                                opensslSigns(theirs, h, digests.bytes.size(), theirSig, theirLen) &&
                                theirPublic.eccVerifyHash(theirSig, static_cast<uint32_t>(theirLen), false, 0, h,
                                                          static_cast<uint32_t>(digests.bytes.size()), verified, log) &&
                                verified,
                            "we verify libcrypto's ECDSA signature");
        // The last byte belongs to s, so flipping its lowest bit leaves the DER structure whole.
        // The signature still parses, and the call is expected to succeed with a negative verdict.
        theirSig[theirLen - 1] ^= 1;
        benchcheck::require(theirPublic.eccVerifyHash(theirSig, static_cast<uint32_t>(theirLen), false, 0, h,
                                                      static_cast<uint32_t>(digests.bytes.size()), verified, log) &&
                                !verified,
                            "we refuse a changed signature");
        EVP_PKEY_free(theirs);
#endif
    }
}

// Our shared secret equals libcrypto's for the same two keys.
void checkSharedSecret(const _svEccKey &own, const _svEccKey &peerPublic, int64_t arg) {
    LogNull log;
    DataBuffer secret;
    // This first exchange can only be checked for a non-empty result; the comparison of values
    // comes from the exchange with libcrypto below.
    benchcheck::require(own.sharedSecret(peerPublic, secret, log) && secret.getSize() > 0, "ECDH");
#ifdef SARVIK_BENCH_OPENSSL
    EVP_PKEY *theirs = opensslKey(arg);
    _svEccKey theirPublic;
    DataBuffer ours;
    EVP_PKEY *ownPublic = opensslPublic(own, arg);
    // The secret is the x coordinate at full field width: 32, 48 or 66 bytes.
    uint8_t expected[80];
    size_t len = sizeof(expected);
    benchcheck::require(theirs && ownPublic && ourPublic(theirs, arg, theirPublic) &&
                            own.sharedSecret(theirPublic, ours, log) && opensslDerive(theirs, ownPublic, expected, len),
                        "ECDH with libcrypto");
    // Lengths are compared too, and libcrypto pads to the field width, so our secret must keep its
    // leading zero bytes.
    benchcheck::requireSame(ours.getData(), ours.getSize(), expected, len, "ECDH secret equals libcrypto's");
    EVP_PKEY_free(ownPublic);
    EVP_PKEY_free(theirs);
#endif
}

void Ours_EcdsaSign(benchmark::State &state) {
    _svPrngR250 prng;
    LogNull log;
    _svEccKey key;
    if (!key.generateNewKey_ecc(curveName(state.range(0)), prng, log)) state.SkipWithError("keygen failed");
    checkSignatures(key, state.range(0));
    // The timed signatures draw on their own sequence of digests. Producing one costs a four-byte
    // copy and an xor inside the timing, the same on libcrypto's side.
    Digests digests(digestLength(state.range(0)));
    DataBuffer sig;
    for (auto _ : state) {
        if (!key.eccSignHash(digests.next(), static_cast<uint32_t>(digests.bytes.size()), prng, true, sig, log))
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig.getData());
    }
}

void Ours_EcdsaVerify(benchmark::State &state) {
    _svPrngR250 prng;
    LogNull log;
    _svEccKey key;
    if (!key.generateNewKey_ecc(curveName(state.range(0)), prng, log)) state.SkipWithError("keygen failed");
    Digests digests(digestLength(state.range(0)));
    // A single digest and signature, made before the clock starts, serve every iteration. The
    // pointer stays good because next() is not called again on this object, and checkSignatures
    // uses a sequence of its own.
    const uint8_t *h = digests.next();
    DataBuffer sig;
    if (!key.eccSignHash(h, static_cast<uint32_t>(digests.bytes.size()), prng, true, sig, log))
        state.SkipWithError("sign failed");
    checkSignatures(key, state.range(0));
    for (auto _ : state) {
        bool verified = false;
        if (!key.eccVerifyHash(sig.getData(), sig.getSize(), false, 0, h, static_cast<uint32_t>(digests.bytes.size()),
                               verified, log) ||
            !verified)
            state.SkipWithError("verify failed");
    }
}

void Ours_EcdhKeyPairAndSecret(benchmark::State &state) {
    _svPrngR250 prng;
    LogNull log;
    // peerPublic is rebuilt from the exported point alone, as a key share received from a peer
    // would be.
    _svEccKey peer, peerPublic;
    DataBuffer point;
    if (!peer.generateNewKey_ecc(curveName(state.range(0)), prng, log) || !peer.exportPublicPoint(point, log) ||
        !peerPublic.loadSshPubKey(curveName(state.range(0)), point, log))
        state.SkipWithError("peer key failed");
    // Both arguments are halves of one key pair, so the check's first exchange is the key with
    // itself.
    checkSharedSecret(peer, peerPublic, state.range(0));
    DataBuffer secret;
    for (auto _ : state) {
        // Declared inside the loop so that each iteration pays for creating and destroying its
        // key, as libcrypto's loop pays for EVP_PKEY_free.
        _svEccKey own;
        if (!own.generateNewKey_ecc(curveName(state.range(0)), prng, log) || !own.sharedSecret(peerPublic, secret, log))
            state.SkipWithError("ECDH failed");
        benchmark::DoNotOptimize(secret.getData());
    }
}

// DenseRange includes both ends, giving 0, 1 and 2, exactly the indexes the tables hold.
BENCHMARK(Ours_EcdsaSign)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_EcdsaVerify)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_EcdhKeyPairAndSecret)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

#ifdef SARVIK_BENCH_OPENSSL
void OpenSSL_EcdsaSign(benchmark::State &state) {
    EVP_PKEY *key = opensslKey(state.range(0));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    // Key and context are prepared once, so the loop times signing without the set-up that
    // opensslSigns repeats on each call.
    EVP_PKEY_sign_init(ctx);
    Digests digests(digestLength(state.range(0)));
    uint8_t sig[160];
    for (auto _ : state) {
        // Reset each time because EVP_PKEY_sign overwrites it with the length written. On P-256 a
        // 70-byte signature would leave 70 as the next capacity, below the 72 bytes libcrypto asks
        // for.
        size_t len = sizeof(sig);
        if (EVP_PKEY_sign(ctx, sig, &len, digests.next(), digests.bytes.size()) != 1)
            state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

void OpenSSL_EcdsaVerify(benchmark::State &state) {
    EVP_PKEY *key = opensslKey(state.range(0));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    Digests digests(digestLength(state.range(0)));
    const uint8_t *h = digests.next();
    uint8_t sig[160];
    size_t len = sizeof(sig);
    EVP_PKEY_sign(ctx, sig, &len, h, digests.bytes.size());
    // The context holds one operation at a time, so it is switched to verifying only after the
    // signature has been made; len now holds that signature's exact length.
    EVP_PKEY_verify_init(ctx);
    for (auto _ : state)
        if (EVP_PKEY_verify(ctx, sig, len, h, digests.bytes.size()) != 1) state.SkipWithError("verify failed");
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
}

void OpenSSL_EcdhKeyPairAndSecret(benchmark::State &state) {
    EVP_PKEY *peer = opensslKey(state.range(0));
    EVP_PKEY_CTX *gen = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    if (!peer || !gen || EVP_PKEY_keygen_init(gen) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(gen, nidOf(state.range(0))) != 1)
        state.SkipWithError("key generation context failed");
    uint8_t secret[80];
    for (auto _ : state) {
        // Null makes EVP_PKEY_keygen allocate a new key, which this iteration then frees.
        EVP_PKEY *own = nullptr;
        size_t len = sizeof(secret);
        if (EVP_PKEY_keygen(gen, &own) != 1 || !opensslDerive(own, peer, secret, len))
            state.SkipWithError("derive failed");
        benchmark::DoNotOptimize(secret);
        EVP_PKEY_free(own);
    }
    EVP_PKEY_CTX_free(gen);
    EVP_PKEY_free(peer);
}

BENCHMARK(OpenSSL_EcdsaSign)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_EcdsaVerify)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_EcdhKeyPairAndSecret)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
