// X25519 against RFC 7748 (section 5.2 vectors and iterations, section 6.1 exchange) and Project
// Wycheproof; the refusal of all-zero shared secrets and the key-pair entry points.
#include "common/testsupport.h"
#include "common/wycheproof.h"
#include "ctgrindrun.h"
#include "sdk/pubkey/x25519.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>

using testsupport::fromHex;
using testsupport::toHex;

namespace {

typedef std::vector<uint8_t> Bytes;

std::string scalarMult(const std::string &k, const std::string &u) {
    uint8_t out[32];
    sarvik::curve25519ScalarMult(out, fromHex(k).data(), fromHex(u).data());
    return toHex(out, 32);
}

TEST(X25519, Rfc7748Vectors) {
    // Section 5.2; the second u-coordinate has bit 255 set, which the function ignores.
    EXPECT_EQ(scalarMult("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
                         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    EXPECT_EQ(scalarMult("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
                         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");
}

// k, u = X25519(k, u), k repeated (RFC 7748 section 5.2).
std::string iterate(int times) {
    uint8_t k[32] = {9}, u[32] = {9}, next[32];
    for (int i = 0; i < times; ++i) {
        sarvik::curve25519ScalarMult(next, k, u);
        memcpy(u, k, 32);
        memcpy(k, next, 32);
    }
    return toHex(k, 32);
}

TEST(X25519, Rfc7748Iterations) {
    EXPECT_EQ(iterate(1), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    EXPECT_EQ(iterate(1000), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// A million ladder runs: minutes in the sanitized build, so the optimised build runs it alone
// (a "Slow" suite, labelled slow).
TEST(X25519Slow, Rfc7748MillionIterations) {
    EXPECT_EQ(iterate(1000000), "7c3911e0ab2586fd864497297e575e6f3bc601c0883c30df5f4dd2d24f665424");
}

TEST(X25519, Rfc7748KeyExchange) {
    const Bytes alicePriv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes bobPriv = fromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t alicePub[32], bobPub[32], priv[32], shared1[32], shared2[32];
    ASSERT_TRUE(sarvik::x25519KeyPair(alicePriv.data(), alicePub, priv));
    EXPECT_EQ(toHex(alicePub, 32), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(Bytes(priv, priv + 32), alicePriv); // stored exactly as given, unclamped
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
    int valid = 0, refused = 0;
    for (const auto &group : j["testGroups"])
        for (const auto &t : group["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes priv = fromHex(t["private"]), pub = fromHex(t["public"]);
            const std::string expected = t["shared"];
            const std::string result = t["result"];
            ASSERT_EQ(priv.size(), 32u);
            ASSERT_EQ(pub.size(), 32u);
            uint8_t shared[32];
            const bool ok = sarvik::x25519SharedSecret(priv.data(), pub.data(), shared);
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
    EXPECT_GT(valid, 400);
    EXPECT_GT(refused, 0);
}

TEST(X25519, AllZeroSharedSecretIsRefused) {
    const Bytes priv = fromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    for (const char *lowOrder : {"0000000000000000000000000000000000000000000000000000000000000000",
                                 "0100000000000000000000000000000000000000000000000000000000000000",
                                 "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        uint8_t shared[32];
        memset(shared, 0xAA, sizeof(shared));
        EXPECT_FALSE(sarvik::x25519SharedSecret(priv.data(), fromHex(lowOrder).data(), shared)) << lowOrder;
        EXPECT_EQ(toHex(shared, 32), std::string(64, '0'));
    }
}

TEST(X25519, BitTwoFiftyFiveOfThePeerValueIsIgnored) {
    const std::string k = "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4";
    const std::string u = "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c";
    std::string high = u;
    high.replace(62, 2, "cc"); // the last byte 0x4c with bit 7 set
    EXPECT_EQ(scalarMult(k, high), scalarMult(k, u));
}

TEST(X25519, KeyPairArgumentsAndGeneration) {
    uint8_t secret[32], pub[32], priv[32];
    memset(secret, 0xFF, sizeof(secret)); // bits 0-2 and 255 set: stored as they are
    memset(pub, 0x55, sizeof(pub));
    EXPECT_FALSE(sarvik::x25519KeyPair(secret, nullptr, priv));
    EXPECT_FALSE(sarvik::x25519KeyPair(nullptr, pub, priv));
    EXPECT_EQ(pub[0], 0x55);
    ASSERT_TRUE(sarvik::x25519KeyPair(secret, pub, priv));
    EXPECT_EQ(toHex(priv, 32), std::string(64, 'f'));

    uint8_t pubA[32], privA[32], pubB[32], privB[32], sharedA[32], sharedB[32];
    ASSERT_TRUE(sarvik::x25519GenerateKeyPair(pubA, privA));
    ASSERT_TRUE(sarvik::x25519GenerateKeyPair(pubB, privB));
    EXPECT_NE(toHex(privA, 32), toHex(privB, 32));
    ASSERT_TRUE(sarvik::x25519SharedSecret(privA, pubB, sharedA));
    ASSERT_TRUE(sarvik::x25519SharedSecret(privB, pubA, sharedB));
    EXPECT_EQ(toHex(sharedA, 32), toHex(sharedB, 32));
    EXPECT_FALSE(sarvik::x25519SharedSecret(privA, nullptr, sharedA));
}

} // namespace

TEST(X25519, NoBranchOrAddressOnTheScalar) {
#ifndef SARVIK_X25519_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    ctgrindrun::expectClean(SARVIK_X25519_CTGRIND, "", "result matching 1");
#endif
}
