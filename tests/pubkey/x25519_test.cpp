// X25519 against RFC 7748 (section 5.2 vectors and iterations, section 6.1 exchange) and Project
// Wycheproof, on the MULX/ADX ladder and the portable one; the four-limb field at its carry edges;
// the refusal of all-zero shared secrets and the key-pair entry points.
#include "common/testsupport.h"
#include "common/wycheproof.h"
#include "ctgrindrun.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/field25519.h"
#include "sdk/pubkey/field25519_mulx.h"
#include "sdk/pubkey/x25519.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <random>

using testsupport::fromHex;
using testsupport::toHex;

namespace {

typedef std::vector<uint8_t> Bytes;

// The features each ladder runs under: the MULX/ADX one where the CPU has it, then the portable one.
const uint32_t kLadders[] = {sarvik::CPU_ALL, 0u};

std::string scalarMult(const std::string &k, const std::string &u) {
    uint8_t out[32];
    // The byte strings from fromHex are temporaries that live until the end of this statement, so
    // the pointers stay valid during the call. Both arguments must be 64 hex digits, since 32
    // bytes are read from each.
    sarvik::curve25519ScalarMult(out, fromHex(k).data(), fromHex(u).data());
    return toHex(out, 32);
}

TEST(X25519, Rfc7748Vectors) {
    for (const uint32_t mask : kLadders) {
        // The object is declared inside the loop so that its mask ends with the pass. On a CPU
        // without MULX/ADX both passes run the portable ladder and the vectors are simply checked
        // twice.
        sarvik::ScopedCryptoFeatures features(mask);
        SCOPED_TRACE(testing::Message() << "features " << mask);
        // Section 5.2; the second u-coordinate has bit 255 set, which the function ignores.
        EXPECT_EQ(scalarMult("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                             "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc"),
                  "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
        EXPECT_EQ(scalarMult("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                             "e52e2b49691047769a1e3394e37da934822ab8a627a856c8c0caa7a29a469442"),
                  "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
    }
}

// k, u = X25519(k, u), k repeated (RFC 7748 section 5.2).
std::string iterate(int times) {
    // The initialisers set the first byte to 9 and the rest to zero, which is the little-endian
    // form of the base point u = 9. Scalar and point both start from it.
    uint8_t k[32] = {9}, u[32] = {9}, next[32];
    for (int i = 0; i < times; ++i) {
        sarvik::curve25519ScalarMult(next, k, u);
        // The order matters: u must take the old k before k takes the result. After one pass from
        // k = u = 9, u is 9 again and k is X25519(9, 9), which is the value expected for
        // iterate(1).
        memcpy(u, k, 32);
        memcpy(k, next, 32);
    }
    return toHex(k, 32);
}

TEST(X25519, Rfc7748Iterations) {
    for (const uint32_t mask : kLadders) {
        sarvik::ScopedCryptoFeatures features(mask);
        SCOPED_TRACE(testing::Message() << "features " << mask);
        EXPECT_EQ(iterate(1), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        EXPECT_EQ(iterate(1000), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
    }
}

// A million ladder runs: minutes in the sanitized build, so the optimised build runs it alone
// (a "Slow" suite, labelled slow).
TEST(X25519Slow, Rfc7748MillionIterations) {
    // No feature mask is set here, so only the ladder this CPU uses by default is run.
    EXPECT_EQ(iterate(1000000), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

TEST(X25519, Rfc7748KeyExchange) {
    const Bytes alicePriv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bobPriv = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t alicePub[32], bobPub[32], priv[32], shared1[32], shared2[32];
    ASSERT_TRUE(sarvik::x25519KeyPair(alicePriv.data(), alicePub, priv));
    EXPECT_EQ(toHex(alicePub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    // The first byte 0x77 has its low three bits set and clamping would turn it into 0x70, so a
    // clamped copy could not pass this comparison.
    EXPECT_EQ(Bytes(priv, priv + 32), alicePriv); // stored exactly as given, unclamped
    // This call overwrites Alice's copy in priv, which is why the exchanges below use the original
    // vectors.
    ASSERT_TRUE(sarvik::x25519KeyPair(bobPriv.data(), bobPub, priv));
    EXPECT_EQ(toHex(bobPub, 32), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    ASSERT_TRUE(sarvik::x25519SharedSecret(alicePriv.data(), bobPub, shared1));
    ASSERT_TRUE(sarvik::x25519SharedSecret(bobPriv.data(), alicePub, shared2));
    EXPECT_EQ(toHex(shared1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(toHex(shared2, 32), toHex(shared1, 32));
}

// Valid cases give the published secret. "Acceptable" cases (low-order and non-canonical public
// values, twist points) either give it too or, when it is all zero, are refused.
TEST(X25519, Wycheproof) {
    const nlohmann::json j = testsupport::readWycheproof("x25519_test.json");
    for (const uint32_t mask : kLadders) {
        sarvik::ScopedCryptoFeatures features(mask);
        int valid = 0, refused = 0;
        for (const auto &group : j["testGroups"])
            for (const auto &t : group["tests"]) {
                SCOPED_TRACE(testing::Message() << "features " << mask << " tcId " << t["tcId"].get<int>());
                const Bytes priv = fromHex(t["private"]), pub = fromHex(t["public"]);
                const std::string expected = t["shared"];
                const std::string result = t["result"];
                // The functions take bare pointers and read 32 bytes from each, so a shorter value
                // in the file must stop the test before the call.
                ASSERT_EQ(priv.size(), 32u);
                ASSERT_EQ(pub.size(), 32u);
                uint8_t shared[32];
                const bool ok = sarvik::x25519SharedSecret(priv.data(), pub.data(), shared);
                // The output is compared before the verdict is looked at. It has to be written on
                // refusal as well, where the expected text is 64 zeros.
                EXPECT_EQ(toHex(shared, 32), expected);
                if (result == "invalid") {
                    EXPECT_FALSE(ok);
                } else if (expected == std::string(64, '0')) {
                    EXPECT_FALSE(ok);
                    ++refused;
                } else {
                    EXPECT_TRUE(ok);
                    ++valid;
                }
            }
        // Both counters start again for each ladder, so each must get through the bulk of the file
        // and meet at least one refused zero secret. A file read with few or no cases would
        // otherwise pass.
        EXPECT_GT(valid, 400);
        EXPECT_GT(refused, 0);
    }
}

#if defined(__x86_64__)
// A value below 2^256 (four limbs) in the 51-bit form, which reads 255 bits: bit 255 is 2^255 = 19.
sarvik::FieldElem25519 toLimbs51(const sarvik::FieldElem25519x4 &f) {
    uint8_t s[32];
    // Writes the limbs out in little-endian order: byte 9, for example, is limb 1 shifted right by
    // 8 bits.
    for (int i = 0; i < 32; ++i)
        s[i] = static_cast<uint8_t>(f.v[i / 8] >> (8 * (i % 8)));
    sarvik::FieldElem25519 h, top;
    sarvik::field25519::fromBytes(h, s);
    // For 2^255 + 18 the reader sees only 18, the top bit adds 19, and the sum 37 is the same
    // number modulo p. For 2^256 - 1 it sees 2^255 - 1, which is 18, and again ends at 37.
    sarvik::field25519::setSmall(top, 19 * (f.v[3] >> 63));
    sarvik::field25519::add(h, h, top);
    return h;
}

std::string hex51(const sarvik::FieldElem25519 &h) {
    uint8_t s[32];
    sarvik::field25519::toBytes(s, h);
    return toHex(s, 32);
}

// The two fields split a number into limbs of different widths, so results are compared as encoded
// bytes, never limb by limb.
std::string hex64(const sarvik::FieldElem25519x4 &h) {
    uint8_t s[32];
    sarvik::field25519x4::toBytes(s, h);
    return toHex(s, 32);
}

// The four-limb field takes any value below 2^256: each operation on operands at the carry and
// fold edges (0, p and its neighbours, 2^255, 2^256 - 38 and up) and on random ones must agree
// with the 51-bit field.
TEST(X25519, FourLimbFieldMatchesTheFiftyOneBitOneAtTheEdges) {
    if (!sarvik::cpuHas(sarvik::CPU_BMI2 | sarvik::CPU_ADX)) GTEST_SKIP() << "no MULX/ADX here";
    namespace f64 = sarvik::field25519x4;
    namespace f51 = sarvik::field25519;
    // top is the highest limb with bit 255 clear, so top + 1 is that bit alone. The limbs {ones -
    // 18, ones, ones, top} make 2^255 - 19, because ones - 18 is 2^64 - 19.
    const uint64_t ones = ~uint64_t(0), top = ones >> 1;
    // 2^256 - 38 is 2p, so it stands for zero although p fits into it twice; its neighbours test
    // the step on either side. The alternating limbs put full and empty words next to each other
    // for the carries.
    std::vector<sarvik::FieldElem25519x4> values = {
        {{0, 0, 0, 0}},
        {{1, 0, 0, 0}},
        {{19, 0, 0, 0}},
        {{38, 0, 0, 0}},
        {{ones - 19, ones, ones, top}} /* p - 1 */,
        {{ones - 18, ones, ones, top}} /* p */,
        {{ones - 17, ones, ones, top}} /* p + 1 */,
        {{ones, ones, ones, top}} /* 2^255 - 1 */,
        {{0, 0, 0, top + 1}} /* 2^255 */,
        {{18, 0, 0, top + 1}} /* 2^255 + 18 */,
        {{ones - 38, ones, ones, ones}} /* 2^256 - 39 */,
        {{ones - 37, ones, ones, ones}} /* 2^256 - 38 */,
        {{ones, ones, ones, ones}} /* 2^256 - 1 */,
        {{0, ones, 0, ones}},
        {{ones, 0, ones, 0}},
    };
    // The seed is fixed, so the random operands are the same on every run and a failure can be
    // repeated.
    std::mt19937_64 rng(25519);
    for (int i = 0; i < 16; ++i)
        values.push_back({{rng(), rng(), rng(), rng()}});
    for (const auto &f : values) {
        const sarvik::FieldElem25519 f5 = toLimbs51(f);
        SCOPED_TRACE("f " + hex51(f5));
        // If the conversion itself disagreed, every later comparison would mean nothing, so this
        // one ends the test.
        ASSERT_EQ(hex64(f), hex51(f5));
        sarvik::FieldElem25519x4 h;
        sarvik::FieldElem25519 want;
        f64::sqr(h, f);
        f51::sqr(want, f5);
        EXPECT_EQ(hex64(h), hex51(want)) << "square";
        // The inner loop goes over the whole list again, so each pair is met in both orders, which
        // matters for subtraction, and each value is also paired with itself.
        for (const auto &g : values) {
            const sarvik::FieldElem25519 g5 = toLimbs51(g);
            SCOPED_TRACE("g " + hex51(g5));
            f64::mul(h, f, g);
            f51::mul(want, f5, g5);
            EXPECT_EQ(hex64(h), hex51(want)) << "product";
            sarvik::FieldElem25519x4 d;
            f64::addSub(h, d, f, g);
            f51::add(want, f5, g5);
            EXPECT_EQ(hex64(h), hex51(want)) << "sum";
            f51::sub(want, f5, g5);
            EXPECT_EQ(hex64(d), hex51(want)) << "difference";
            // want still holds the difference computed for addSub, so the separate subtraction is
            // checked against the same value.
            f64::sub(h, f, g);
            EXPECT_EQ(hex64(h), hex51(want)) << "difference alone";
            // This is the combined step f * 121666 + g. The factor is the Montgomery ladder
            // constant of Curve25519, (486662 + 2) / 4. The 51-bit field does it in two calls.
            f64::mul121666Add(h, f, g);
            f51::mulSmall(want, f5, 121666);
            f51::add(want, want, g5);
            EXPECT_EQ(hex64(h), hex51(want)) << "times 121666 plus";
        }
    }
}
#endif

TEST(X25519, AllZeroSharedSecretIsRefused) {
    // The three peer values are u = 0, 1 and p - 1 in little-endian form. They have small order,
    // and a clamped scalar is a multiple of 8, so the ladder ends at zero for any private key.
    const Bytes priv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    for (const char *lowOrder : {"0000000000000000000000000000000000000000000000000000000000000000",
                                 "0100000000000000000000000000000000000000000000000000000000000000",
                                 "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        uint8_t shared[32];
        // The fill makes sure that the zeros found below were written by the call and were not
        // there before.
        memset(shared, 0xAA, sizeof(shared));
        EXPECT_FALSE(sarvik::x25519SharedSecret(priv.data(), fromHex(lowOrder).data(), shared)) << lowOrder;
        EXPECT_EQ(toHex(shared, 32), std::string(64, '0'));
    }
}

TEST(X25519, BitTwoFiftyFiveOfThePeerValueIsIgnored) {
    const std::string k = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
    const std::string u = "e6dcad28f1175b21a1e7bb964e9fa36807245db1ba4e327d319666a86bdd3fcc";
    std::string high = u;
    // Two hex digits make a byte, so offset 62 is byte 31, the most significant one in
    // little-endian order.
    high.replace(62, 2, "cc"); // the last byte 0x4c with bit 7 set
    EXPECT_EQ(scalarMult(k, high), scalarMult(k, u));
}

TEST(X25519, KeyPairArgumentsAndGeneration) {
    uint8_t secret[32], pub[32], priv[32];
    memset(secret, 0xFF, sizeof(secret)); // bits 0-2 and 255 set: stored as they are
    memset(pub, 0x55, sizeof(pub));
    EXPECT_FALSE(sarvik::x25519KeyPair(secret, nullptr, priv));
    EXPECT_FALSE(sarvik::x25519KeyPair(nullptr, pub, priv));
    // The call with a null secret had a usable pub, so the untouched fill shows that it was
    // refused before anything was written there.
    EXPECT_EQ(pub[0], 0x55);
    ASSERT_TRUE(sarvik::x25519KeyPair(secret, pub, priv));
    // Clamping would have changed the first byte to f8 and the last to 7f, so 64 times f means the
    // secret was copied unchanged.
    EXPECT_EQ(toHex(priv, 32), std::string(64, 'f'));

    uint8_t pubA[32], privA[32], pubB[32], privB[32], sharedA[32], sharedB[32];
    ASSERT_TRUE(sarvik::x25519GenerateKeyPair(pubA, privA));
    ASSERT_TRUE(sarvik::x25519GenerateKeyPair(pubB, privB));
    EXPECT_NE(toHex(privA, 32), toHex(privB, 32));
    ASSERT_TRUE(sarvik::x25519SharedSecret(privA, pubB, sharedA));
    ASSERT_TRUE(sarvik::x25519SharedSecret(privB, pubA, sharedB));
    EXPECT_EQ(toHex(sharedA, 32), toHex(sharedB, 32));
    // sharedA has been compared by now, so it can serve as the output of a call that is expected
    // to refuse the null peer value.
    EXPECT_FALSE(sarvik::x25519SharedSecret(privA, nullptr, sharedA));
}

} // namespace

TEST(X25519, NoBranchOrAddressOnTheScalar) {
#ifndef SARVIK_X25519_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    ctgrindrun::expectClean(SARVIK_X25519_CTGRIND, "", "portable ladder: result matching 1");
    // The second run is limited to CPUs with both features; elsewhere only the portable ladder is
    // checked. The tool's path must be a string literal, since " mulx" is joined to it by the
    // compiler.
    if (sarvik::cpuHas(sarvik::CPU_BMI2 | sarvik::CPU_ADX))
        ctgrindrun::expectClean(SARVIK_X25519_CTGRIND " mulx", "", "MULX/ADX ladder: result matching 1");
#endif
}
