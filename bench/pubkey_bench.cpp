// Public-key speed: modular exponentiation with full-length exponents over 2048- and 4096-bit odd
// moduli (our constant-sequence Montgomery windows beside libcrypto's constant-time
// BN_mod_exp_mont_consttime), X25519 (on the MULX/ADX ladder and the portable one) and Ed25519
// signing and verification beside libcrypto's EVP.
// Each exponentiation engine's result is checked against libcrypto's (or the portable engine's)
// before timing, and so are the X25519 secret and the Ed25519 signature (libcrypto's must verify).
#include "benchcheck.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/ed25519.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/x25519.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/bn.h>
#include <openssl/evp.h>
#endif

using namespace sarvik;

namespace {

// Big-endian bytes of a random odd modulus with its top bit set, a base and an exponent below it.
struct ExptOperands {
    std::vector<uint8_t> modulus, base, exponent;

    // Seeded with the bit length, so a given size yields the same three numbers wherever it is
    // built, and our row and libcrypto's exponentiate identical operands. The order of the
    // random() calls below is part of that. bits has to be a multiple of 8: 2048 gives 256 bytes.
    explicit ExptOperands(int bits) {
        std::mt19937 rng(static_cast<unsigned>(bits));
        auto random = [&](bool top, bool odd) {
            std::vector<uint8_t> v(static_cast<size_t>(bits / 8));
            for (auto &b : v)
                b = static_cast<uint8_t>(rng());
            // The set top bit gives the modulus its full length. The cleared one keeps base and
            // exponent under 2^(bits-1), hence below the modulus, so neither engine has to reduce
            // the base first.
            if (top)
                v[0] |= 0x80;
            else
                v[0] &= 0x7f;
            // Montgomery reduction needs an odd modulus, since it inverts the modulus with respect
            // to a power of two.
            if (odd) v.back() |= 1;
            return v;
        };
        modulus = random(true, true);
        base = random(false, false);
        exponent = random(false, false);
    }
};

// g^x mod p with the engines the features allow, big-endian.
std::vector<uint8_t> ourPower(const ExptOperands &ops, uint32_t features) {
    // In place before the operands are loaded and multiplied, so that exptMod picks its engine
    // under this mask.
    ScopedCryptoFeatures scoped(features);
    mp_int g, x, p, y;
    benchcheck::require(mp_int::loadBigEndian(&g, ops.base.data(), static_cast<int64_t>(ops.base.size())) &&
                            mp_int::loadBigEndian(&x, ops.exponent.data(), static_cast<int64_t>(ops.exponent.size())) &&
                            mp_int::loadBigEndian(&p, ops.modulus.data(), static_cast<int64_t>(ops.modulus.size())) &&
                            mp_int::exptMod(&g, &x, &p, &y) == mp_int::kOk,
                        "exptMod");
    // Passed on at the length appendBigEndian produces; callers compare it with the reference by
    // size as well as by content.
    DataBuffer bytes;
    benchcheck::require(mp_int::appendBigEndian(&y, bytes), "out of memory");
    return std::vector<uint8_t>(bytes.getData(), bytes.getData() + bytes.getSize());
}

// The reference power: libcrypto's, or our portable engine's without it.
std::vector<uint8_t> referencePower(const ExptOperands &ops) {
#ifdef SARVIK_BENCH_OPENSSL
    BIGNUM *g = BN_bin2bn(ops.base.data(), static_cast<int>(ops.base.size()), nullptr);
    BIGNUM *x = BN_bin2bn(ops.exponent.data(), static_cast<int>(ops.exponent.size()), nullptr);
    BIGNUM *p = BN_bin2bn(ops.modulus.data(), static_cast<int>(ops.modulus.size()), nullptr);
    BIGNUM *y = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    std::vector<uint8_t> out(ops.modulus.size());
    // The null last argument makes libcrypto set up the Montgomery values for p itself.
    benchcheck::require(g && x && p && y && ctx && BN_mod_exp_mont_consttime(y, g, x, p, ctx, nullptr),
                        "BN_mod_exp_mont_consttime");
    // BN_bn2bin writes no leading zero bytes and returns the count, so the vector shrinks to the
    // shortest form: 256 bytes for most 2048-bit results, 255 when the top byte happens to be
    // zero.
    out.resize(static_cast<size_t>(BN_bn2bin(y, out.data())));
    BN_CTX_free(ctx);
    for (BIGNUM *b : {g, x, p, y})
        BN_free(b);
    return out;
#else
    return ourPower(ops, 0);
#endif
}

// Arg 1 picks the engine: 0 the best this CPU has, 1 MULX/ADX rows, 2 the portable code.
void Ours_ExptMod(benchmark::State &state) {
    // Arg 0 is the modulus size in bits. The result is compared with the reference before the
    // loop, so a wrong engine never gets a time.
    const ExptOperands ops(static_cast<int>(state.range(0)));
    // Indexed by arg 1. Clearing CPU_IFMA alone rules out the IFMA engine and leaves the MULX/ADX
    // rows available; 0 allows no CPU feature at all.
    const uint32_t features[] = {CPU_ALL, CPU_ALL & ~CPU_IFMA, 0};
    const std::vector<uint8_t> want = referencePower(ops), got = ourPower(ops, features[state.range(1)]);
    benchcheck::requireSame(got.data(), got.size(), want.data(), want.size(), "modular exponentiation");
    // The mask inside ourPower belonged to that call, so it is set again here to cover the timed
    // loop.
    ScopedCryptoFeatures scoped(features[state.range(1)]);
    mp_int g, x, p, y;
    // Loaded outside the loop so that only the exponentiation is timed. The same bytes have just
    // passed the checked loads in ourPower.
    mp_int::loadBigEndian(&g, ops.base.data(), static_cast<int64_t>(ops.base.size()));
    mp_int::loadBigEndian(&x, ops.exponent.data(), static_cast<int64_t>(ops.exponent.size()));
    mp_int::loadBigEndian(&p, ops.modulus.data(), static_cast<int64_t>(ops.modulus.size()));
    for (auto _ : state) {
        if (mp_int::exptMod(&g, &x, &p, &y) != mp_int::kOk) state.SkipWithError("exptMod failed");
        benchmark::DoNotOptimize(y.digits);
    }
}

// One fixed private input for X25519 and Ed25519 on both sides, which is what allows the results
// to be compared byte for byte.
const uint8_t kSeed[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a,
                           0xf4, 0x92, 0xec, 0x2c, 0xc4, 0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32,
                           0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};

#ifdef SARVIK_BENCH_OPENSSL
// libcrypto's X25519 of kSeed with the public key of kSeed, set up once to derive as often as asked.
class LibcryptoX25519 {
public:
    // The public key is computed from the private one and then used as the peer, so a single seed
    // defines the whole exchange. Context and peer are prepared here, which leaves only the
    // derivation itself for the timed calls.
    LibcryptoX25519() : m_key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kSeed, 32)) {
        uint8_t pub[32];
        size_t pubLen = sizeof(pub);
        EVP_PKEY_get_raw_public_key(m_key, pub, &pubLen);
        m_peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub, pubLen);
        m_ctx = EVP_PKEY_CTX_new(m_key, nullptr);
        m_ready = EVP_PKEY_derive_init(m_ctx) == 1 && EVP_PKEY_derive_set_peer(m_ctx, m_peer) == 1;
    }
    ~LibcryptoX25519() {
        EVP_PKEY_CTX_free(m_ctx);
        EVP_PKEY_free(m_peer);
        EVP_PKEY_free(m_key);
    }
    // Not copyable, because the destructor frees the raw pointers and a copy would free them a
    // second time.
    LibcryptoX25519(const LibcryptoX25519 &) = delete;
    LibcryptoX25519 &operator=(const LibcryptoX25519 &) = delete;

    bool derive(uint8_t shared[32]) {
        // In and out: the room in shared on entry, the bytes written on return. It is therefore
        // set anew on each call.
        size_t len = 32;
        return m_ready && EVP_PKEY_derive(m_ctx, shared, &len) == 1;
    }

private:
    EVP_PKEY *m_key, *m_peer = nullptr;
    EVP_PKEY_CTX *m_ctx = nullptr;
    // True only when both derive_init and set_peer succeeded; until then derive() returns false
    // without touching the context.
    bool m_ready = false;
};

// The reference secret for runX25519. The 32-byte vector matches the fixed length that derive()
// writes.
std::vector<uint8_t> libcryptoX25519() {
    LibcryptoX25519 x;
    std::vector<uint8_t> shared(32);
    benchcheck::require(x.derive(shared.data()), "libcrypto X25519");
    return shared;
}

// libcrypto's Ed25519 signature of msg.

std::vector<uint8_t> libcryptoEd25519(const std::vector<uint8_t> &msg) {
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, 32);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    std::vector<uint8_t> sig(64);
    size_t len = sig.size();
    // Ed25519 does its own hashing, so the digest argument has to be null and the message goes
    // through the one-shot EVP_DigestSign. The signature depends only on key and message, so ours
    // can be required to equal it.
    benchcheck::require(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
                            EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size()) == 1,
                        "libcrypto Ed25519");
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return sig;
}
#endif

// The shared secret on the ladder the features choose, checked against libcrypto's first.
void runX25519(benchmark::State &state, uint32_t features) {
    ScopedCryptoFeatures scoped(features);
    uint8_t pub[32], priv[32], shared[32];
    x25519KeyPair(kSeed, pub, priv);
#ifdef SARVIK_BENCH_OPENSSL
    const std::vector<uint8_t> want = libcryptoX25519();
    benchcheck::require(x25519SharedSecret(priv, pub, shared), "X25519");
    benchcheck::requireSame(shared, 32, want.data(), want.size(), "X25519");
#endif
    for (auto _ : state) {
        x25519SharedSecret(priv, pub, shared);
        benchmark::DoNotOptimize(shared);
    }
}

void Ours_X25519(benchmark::State &state) {
    runX25519(state, CPU_ALL);
}

// The 51-bit ladder that CPUs without MULX/ADX run.
void Ours_X25519Portable(benchmark::State &state) {
    runX25519(state, 0);
}

// The 64-byte secret that ed25519Sign takes: the seed in bytes 0 to 31, the public key in bytes 32
// to 63.
struct EdKey {
    uint8_t secret[64], pub[32];
    EdKey() {
        // Only there to receive the third output of ed25519PublicFromSeed; the secret is filled
        // from kSeed directly.
        uint8_t seedCopy[32];
        ed25519PublicFromSeed(kSeed, pub, seedCopy);
        std::copy(kSeed, kSeed + 32, secret);
        std::copy(pub, pub + 32, secret + 32);
    }
};

void Ours_Ed25519Sign(benchmark::State &state) {
    const EdKey key;
    const std::vector<uint8_t> msg(64, 0x5a);
    // Room for the 64-byte signature and the message, 128 bytes here. The signature stands first,
    // so the check and the verification read it from the start of out.
    std::vector<uint8_t> out(msg.size() + 64);
    uint64_t len = 0;
#ifdef SARVIK_BENCH_OPENSSL
    const std::vector<uint8_t> want = libcryptoEd25519(msg);
    benchcheck::require(ed25519Sign(out.data(), &len, msg.data(), msg.size(), key.secret), "Ed25519 signature");
    benchcheck::requireSame(out.data(), 64, want.data(), want.size(), "Ed25519 signature");
#endif
    for (auto _ : state) {
        ed25519Sign(out.data(), &len, msg.data(), msg.size(), key.secret);
        benchmark::DoNotOptimize(out.data());
    }
}

void Ours_Ed25519Verify(benchmark::State &state) {
    const EdKey key;
    const std::vector<uint8_t> msg(64, 0x5a);
    std::vector<uint8_t> out(msg.size() + 64);
    uint64_t len = 0;
    // Signed once before the loop, so only verification is timed.
    ed25519Sign(out.data(), &len, msg.data(), msg.size(), key.secret);
    DataBuffer none;
    LogNull log;
#ifdef SARVIK_BENCH_OPENSSL
    // libcrypto's signature verifies, and the same with one bit changed does not.
    std::vector<uint8_t> theirs = libcryptoEd25519(msg);
    benchcheck::require(ed25519Verify(theirs.data(), msg.data(), msg.size(), key.pub, none, false, log),
                        "Ed25519 verification");
    // Byte 5 lies in the first half of the signature, the encoded point R; the scalar in the
    // second half stays as it was.
    theirs[5] ^= 1;
    benchcheck::require(!ed25519Verify(theirs.data(), msg.data(), msg.size(), key.pub, none, false, log),
                        "Ed25519 verification of a changed signature");
#endif
    for (auto _ : state)
        if (!ed25519Verify(out.data(), msg.data(), msg.size(), key.pub, none, false, log))
            state.SkipWithError("verify failed");
}

// A 2072-bit even modulus with half its digits 2^28 - 1 whose distance d to 2^2072 is about 2^2071
// (a Diffie-Hellman or DSA peer can send one), a 2048-bit exponent: exptMod (which takes Barrett
// for it), Barrett called directly, and the reduction below a power of two that exptMod used to
// choose for such a modulus (arg 2), run once.
void craftedOperands(mp_int &g, mp_int &x, mp_int &p) {
    // A fixed seed gives all three args the same numbers, so their times compare directly.
    std::mt19937 rng(2072);
    // 74 digits of 28 bits make 2072 bits.
    if (!mp_int::growDigits(&p, 74)) return;
    p.used = 74;
    // The random fill comes first and is partly overwritten below; digits 38 to 72, and digit 0
    // but for its lowest bit, stay random.
    for (int i = 0; i < 74; ++i)
        p.digits[i] = static_cast<uint32_t>(rng()) & mp_int::kDigitMask;
    // Bit 27 of digit 73 is bit 73 * 28 + 27 = 2071, the top one. The rest of the digit is zero,
    // so p is just above 2^2071 and its distance to 2^2072 just below 2^2071.
    p.digits[73] = 1u << 27;
    for (int i = 1; i <= 37; ++i)
        p.digits[i] = mp_int::kDigitMask;
    // Clearing the lowest bit makes the modulus even, which rules out Montgomery reduction.
    p.digits[0] &= ~1u;
    std::vector<uint8_t> bytes(256);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(rng());
    // At most 2048 bits, so the base is already below the 2072-bit modulus.
    mp_int::loadBigEndian(&g, bytes.data(), 256);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(rng());
    // The set top bit gives the exponent its full 2048 bits; the buffer was drawn afresh after the
    // base was loaded from it.
    bytes[0] |= 0x80;
    mp_int::loadBigEndian(&x, bytes.data(), 256);
}

void Ours_ExptModCraftedEven(benchmark::State &state) {
    mp_int g, x, p, y;
    craftedOperands(g, x, p);
    for (auto _ : state) {
        // The last argument of exptModWindow selects the reduction: 0 for Barrett, 1 for the one
        // below a power of two.
        const int rc = state.range(0) == 0   ? mp_int::exptMod(&g, &x, &p, &y)
                       : state.range(0) == 1 ? mp_int::exptModWindow(&g, &x, &p, &y, 0)
                                             : mp_int::exptModWindow(&g, &x, &p, &y, 1);
        if (rc != mp_int::kOk) state.SkipWithError("exponentiation failed");
        benchmark::DoNotOptimize(y.digits);
    }
}

// The product of both lists, nine rows: each modulus size with each engine.
BENCHMARK(Ours_ExptMod)->ArgsProduct({{1024, 2048, 4096}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_ExptModCraftedEven)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_ExptModCraftedEven)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_X25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_X25519Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_Ed25519Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_Ed25519Verify)->Unit(benchmark::kMicrosecond);

#ifdef SARVIK_BENCH_OPENSSL
// Counterpart of Ours_ExptMod on the same operands, which come from the same seed. The BIGNUMs and
// the context are made once, outside the timing.
void OpenSSL_ExptModConsttime(benchmark::State &state) {
    const ExptOperands ops(static_cast<int>(state.range(0)));
    BIGNUM *g = BN_bin2bn(ops.base.data(), static_cast<int>(ops.base.size()), nullptr);
    BIGNUM *x = BN_bin2bn(ops.exponent.data(), static_cast<int>(ops.exponent.size()), nullptr);
    BIGNUM *p = BN_bin2bn(ops.modulus.data(), static_cast<int>(ops.modulus.size()), nullptr);
    BIGNUM *y = BN_new();
    BN_CTX *ctx = BN_CTX_new();
    for (auto _ : state) {
        // With no Montgomery context passed in, each call prepares its own, so that setup is part
        // of the time.
        if (!BN_mod_exp_mont_consttime(y, g, x, p, ctx, nullptr)) state.SkipWithError("BN_mod_exp failed");
        benchmark::DoNotOptimize(y);
    }
    BN_CTX_free(ctx);
    for (BIGNUM *b : {g, x, p, y})
        BN_free(b);
}

// The object is built before the loop, so importing the keys and setting the peer are not timed.
void OpenSSL_X25519(benchmark::State &state) {
    LibcryptoX25519 x;
    uint8_t shared[32];
    for (auto _ : state) {
        if (!x.derive(shared)) state.SkipWithError("derive failed");
        benchmark::DoNotOptimize(shared);
    }
}

void OpenSSL_Ed25519Sign(benchmark::State &state) {
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, 32);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    const std::vector<uint8_t> msg(64, 0x5a);
    uint8_t sig[64];
    for (auto _ : state) {
        // Reset on each pass because EVP_DigestSign reads it as the room in sig and then
        // overwrites it with the length.
        size_t len = sizeof(sig);
        // A one-shot signature finishes the operation, so the context is initialised again for
        // each one and that cost is in the row.
        EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
        if (EVP_DigestSign(md, sig, &len, msg.data(), msg.size()) != 1) state.SkipWithError("sign failed");
        benchmark::DoNotOptimize(sig);
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
}

void OpenSSL_Ed25519Verify(benchmark::State &state) {
    EVP_PKEY *key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, 32);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // The signature is made before the loop; the loop itself only initialises and verifies.
    const std::vector<uint8_t> msg(64, 0x5a), sig = libcryptoEd25519(msg);
    for (auto _ : state) {
        EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key);
        if (EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) != 1)
            state.SkipWithError("verify failed");
    }
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
}

BENCHMARK(OpenSSL_ExptModConsttime)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_X25519)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_Ed25519Sign)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_Ed25519Verify)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
