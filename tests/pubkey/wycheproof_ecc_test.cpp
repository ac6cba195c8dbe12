// Project Wycheproof's ECDH and ECDSA files, one runner per schema and one test per file: ECDH with
// SubjectPublicKeyInfo peers (invalid-curve and wrong-curve points, explicit parameters) and with
// bare X9.63 points, ECDSA with DER signatures (BER and trailing bytes refused) and with IEEE P1363
// r || s. Each ECDSA key is loaded from its DER, PEM and (when given) JWK forms and checked against
// its published coordinates.

#include "common/wycheproof.h"
#include "ecctest.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

using namespace ecctest;
using namespace keytest;
using namespace sarvik;
using nlohmann::json;

namespace {

class WycheproofEcc : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { doc = testsupport::readWycheproof(GetParam()); }

    // check(group, test) -> whether the operation succeeded (and gave the published result).
    template <class Check> void run(Check check) {
        int cases = 0;
        for (const auto &g : doc["testGroups"]) {
            for (const auto &t : g["tests"]) {
                SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
                const bool ok = check(g, t);
                if (t["result"] != "acceptable") {
                    EXPECT_EQ(ok, t["result"] == "valid");
                }
                ++cases;
            }
        }
        EXPECT_GT(cases, 50);
    }

    json doc;
};

// ECDH: our private key (its hex scalar on the group's curve) with the peer's public key.
bool derive(const std::string &curve, const json &t, const _svEccKey &peer) {
    _svEccKey own;
    LogNull log;
    if (!own.curve.loadCurveByName(curve.c_str(), log)) return false;
    mpFromHex(own.k, t["private"].get<std::string>());
    own.keyType = 1;
    DataBuffer z;
    if (!own.genPubKey(log) || !own.sharedSecret(peer, z, log)) return false;
    EXPECT_EQ(hexOf(z), t["shared"].get<std::string>());
    return hexOf(z) == t["shared"].get<std::string>();
}

// The group's key from DER, PEM and JWK, checked against its coordinates.
void loadGroupKey(const json &g, _svEccKey &key) {
    _svLogger log;
    ASSERT_TRUE(key.loadEccDer(Buf(testsupport::fromHex(g["publicKeyDer"].get<std::string>())), log)) << logText(log);
    mp_int wx, wy;
    mpFromHex(wx, g["publicKey"]["wx"].get<std::string>());
    mpFromHex(wy, g["publicKey"]["wy"].get<std::string>());
    EXPECT_EQ(pointHex(key.point), mpHex(wx) + "," + mpHex(wy));
    _svEccKey fromPem;
    ASSERT_TRUE(fromPem.loadEccDer(Buf(pemToDer(g["publicKeyPem"].get<std::string>())), log));
    EXPECT_EQ(pointHex(fromPem.point), pointHex(key.point));
    if (g.contains("publicKeyJwk")) {
        ClsJsonObject *jwk = ClsJsonObject::createNewObject();
        ASSERT_TRUE(jwk);
        const std::string text = g["publicKeyJwk"].dump();
        _svEccKey fromJwk;
        EXPECT_TRUE(jwk->loadJson(text.data(), static_cast<uint32_t>(text.size()), log));
        EXPECT_TRUE(fromJwk.loadAnyJwk_ecc(*jwk, log)) << logText(log);
        EXPECT_EQ(pointHex(fromJwk.point), pointHex(key.point));
        jwk->decRefCount();
    }
}

// The ECDH files of the brainpool curves take minutes under the sanitizers and walk the same
// key-loading and generic arithmetic as the other curves' files (their ECDSA files, which do run
// there, cover the large sizes), so they run in the optimised build only (suites ending in Slow).
// P-521's run everywhere, on its fixed-size code.
bool ecdhFileIsSlow(const std::string &name) {
    return name.find("brainpool") != std::string::npos;
}

std::vector<std::string> ecdhFiles(const std::string &suffix, const std::string &except, bool slow) {
    std::vector<std::string> names = testsupport::wycheproofFiles("ecdh_", suffix, except);
    names.erase(
        std::remove_if(names.begin(), names.end(), [slow](const std::string &n) { return ecdhFileIsSlow(n) != slow; }),
        names.end());
    return names;
}

bool spkiPeer(const json &g, const json &t) {
    _svEccKey peer;
    LogNull log;
    const Bytes der = testsupport::fromHex(t["public"].get<std::string>());
    return peer.loadEccDer(Buf(der), log) && derive(g["curve"], t, peer);
}

bool x963Peer(const json &g, const json &t) {
    _svEccKey peer;
    LogNull log;
    const Bytes point = testsupport::fromHex(t["public"].get<std::string>());
    return peer.loadSshPubKey(g["curve"].get<std::string>().c_str(), Buf(point), log) && derive(g["curve"], t, peer);
}

class WycheproofEcdh : public WycheproofEcc {};
TEST_P(WycheproofEcdh, SubjectPublicKeyInfoPeers) {
    run(spkiPeer);
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdh, ::testing::ValuesIn(ecdhFiles("_test.json", "ecpoint", false)),
                         testsupport::fileParamName);

class WycheproofEcdhSlow : public WycheproofEcc {};
TEST_P(WycheproofEcdhSlow, SubjectPublicKeyInfoPeers) {
    run(spkiPeer);
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdhSlow, ::testing::ValuesIn(ecdhFiles("_test.json", "ecpoint", true)),
                         testsupport::fileParamName);

class WycheproofEcdhPoint : public WycheproofEcc {};
TEST_P(WycheproofEcdhPoint, X963Peers) {
    run(x963Peer);
}
// Only the NIST curves have files of bare points.
INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdhPoint,
                         ::testing::ValuesIn(testsupport::wycheproofFiles("ecdh_", "_ecpoint_test.json")),
                         testsupport::fileParamName);

class WycheproofEcdsaDer : public WycheproofEcc {};
TEST_P(WycheproofEcdsaDer, Signatures) {
    std::map<std::string, std::unique_ptr<_svEccKey>> keys;
    run([&](const json &g, const json &t) {
        std::unique_ptr<_svEccKey> &key = keys[g["publicKeyDer"].get<std::string>()];
        if (!key) {
            key.reset(new _svEccKey());
            loadGroupKey(g, *key);
        }
        const Bytes sig = testsupport::fromHex(t["sig"].get<std::string>());
        const Bytes h = namedDigest(g["sha"], testsupport::fromHex(t["msg"].get<std::string>()));
        LogNull log;
        bool verified = false;
        key->eccVerifyHash(sig.data(), static_cast<uint32_t>(sig.size()), false, 0, h.data(),
                           static_cast<uint32_t>(h.size()), verified, log);
        return verified;
    });
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdsaDer,
                         ::testing::ValuesIn(testsupport::wycheproofFiles("ecdsa_", "_test.json", "p1363")),
                         testsupport::fileParamName);

class WycheproofEcdsaP1363 : public WycheproofEcc {};
TEST_P(WycheproofEcdsaP1363, Signatures) {
    std::map<std::string, std::unique_ptr<_svEccKey>> keys;
    run([&](const json &g, const json &t) {
        std::unique_ptr<_svEccKey> &key = keys[g["publicKeyDer"].get<std::string>()];
        if (!key) {
            key.reset(new _svEccKey());
            loadGroupKey(g, *key);
        }
        const Bytes sig = testsupport::fromHex(t["sig"].get<std::string>());
        const Bytes h = namedDigest(g["sha"], testsupport::fromHex(t["msg"].get<std::string>()));
        LogNull log;
        bool verified = false;
        key->eccVerifyHash(sig.data(), static_cast<uint32_t>(sig.size()), true, static_cast<uint32_t>(key->curve.size),
                           h.data(), static_cast<uint32_t>(h.size()), verified, log);
        return verified;
    });
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofEcdsaP1363,
                         ::testing::ValuesIn(testsupport::wycheproofFiles("ecdsa_", "_p1363_test.json")),
                         testsupport::fileParamName);

} // namespace
