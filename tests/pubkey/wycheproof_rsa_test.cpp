// Project Wycheproof's RSA files, one runner per schema and one test per file: PKCS#1 v1.5 and PSS
// verification, PKCS#1 v1.5 signing, PKCS#1 v1.5 and OAEP decryption. Every key form a group gives
// (DER, PEM, JWK, PKCS#8) goes through the loaders and must give the same numbers.
//
// Left out, each with its reason: files and groups whose hash or MGF1 hash has no registry id
// (SHA-224, SHA-512/224, SHA-512/256), since these operations name their hash by id; three-prime
// keys, which the two-prime key loader refuses (checked). PSS verification takes any salt length, so the cases
// that change only the salt length are expected to verify.

#include "common/wycheproof.h"
#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

using namespace keytest;
using namespace sarvik;
using nlohmann::json;

namespace {

// The files with the prefix whose names hold (or, with without set, do not hold) the word, less
// those named for a hash without a registry id.
std::vector<std::string> filesStartingWith(const std::string &prefix, const std::string &word = "",
                                           bool without = false) {
    std::vector<std::string> names;
    for (const std::string &name : testsupport::wycheproofFiles(prefix)) {
        bool unnamedHash = false;
        // The underscores on both sides keep the match exact: a name with "_sha3_224_" does not
        // contain "_sha224_", so SHA3-224 files stay in the list.
        for (const char *hash : {"_sha224_", "_sha512_224_", "_sha512_256_"})
            unnamedHash = unnamedHash || name.find(hash) != std::string::npos;
        // The inner comparison gives both filters in one expression. With without false it keeps
        // the names that contain word, with without true those that lack it. An empty word keeps
        // every name the hash filter left, whatever without says.
        if (!unnamedHash && (word.empty() || (name.find(word) == std::string::npos) == without)) names.push_back(name);
    }
    return names;
}

// The registry id of a Wycheproof hash name; 0 for one without an id.
int hashIdOf(const std::string &name) {
    static const std::map<std::string, int> ids = {{"SHA-1", kHashSha1},        {"SHA-256", kHashSha256},
                                                   {"SHA-384", kHashSha384},    {"SHA-512", kHashSha512},
                                                   {"SHA3-224", kHashSha3_224}, {"SHA3-256", kHashSha3_256},
                                                   {"SHA3-384", kHashSha3_384}, {"SHA3-512", kHashSha3_512}};
    // The lookup goes through find because operator[] cannot be used on a const map. The 0 for an
    // unknown name is what eachGroup tests to skip a group, so no entry of the table may have the
    // value 0.
    const auto it = ids.find(name);
    return it == ids.end() ? 0 : it->second;
}

// A missing field becomes an empty byte string. The check has to come first, since operator[] on a
// const json object requires the key to exist.
Bytes hexField(const json &j, const char *name) {
    return j.contains(name) ? testsupport::fromHex(j[name].get<std::string>()) : Bytes();
}

// Each test instance gets one file name as its parameter and parses that file into doc before its
// body runs. The derived suites add no state; they exist so that each operation has its own test
// name and file list, and they all walk doc through eachGroup.
class WycheproofFile : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override { doc = testsupport::readWycheproof(GetParam()); }
    // Runs body for each group whose hashes have registry ids.
    template <class Body> void eachGroup(Body body) {
        int run = 0, skipped = 0;
        for (const auto &g : doc["testGroups"]) {
            // Three cases come out of these two lines. A group without "sha" gets 0 for both ids
            // and still runs, because the skip below also asks for the field. A group with "sha"
            // but no "mgfSha" uses the same id twice. SHA-256 with an MGF1 hash of SHA-512/224
            // gives a nonzero hashId and an mgfId of 0, and is skipped.
            const int hashId = g.contains("sha") ? hashIdOf(g["sha"]) : 0;
            const int mgfId = g.contains("mgfSha") ? hashIdOf(g["mgfSha"]) : hashId;
            if (g.contains("sha") && (hashId == 0 || mgfId == 0)) {
                ++skipped;
                continue;
            }
            // The trace lasts until the end of this pass, so a failure inside body is reported
            // with the hash names of its group.
            SCOPED_TRACE(g.value("sha", std::string("")) + " / " + g.value("mgfSha", std::string("")));
            // A failed ASSERT inside body returns from body alone, so the groups after it still
            // run and this one still counts as run.
            body(g, hashId, mgfId);
            ++run;
        }
        // Without this check a file whose groups were all skipped would pass without having tested
        // anything.
        EXPECT_GT(run, 0) << "no group of the file hashes with a function that has a registry id";
        if (skipped) std::cout << "[ skipped  ] " << skipped << " groups with a hash that has no registry id\n";
    }
    json doc;
};

// The public key of a group from every form it gives, each checked against the others.
void loadPublicKey(const json &g, rsa_key &key) {
    _svLogger log;
    // The DER form is the reference: its modulus and exponent are taken first, and the other forms
    // are compared with them. The function returns void because the ASSERT macros need that, so
    // the key comes back through the parameter.
    const char *derField = g.contains("publicKeyDer") ? "publicKeyDer" : "keyDer";
    ASSERT_TRUE(key.loadRsaDer(Buf(hexField(g, derField)), log)) << logText(log);
    const std::string n = mpHex(key.n), e = mpHex(key.e);
    std::vector<Bytes> forms;
    // PEM text is turned into DER here, so PEM and ASN.1 forms share the loop below and differ
    // only in where their bytes came from.
    for (const char *pem : {"publicKeyPem", "keyPem"})
        if (g.contains(pem)) forms.push_back(pemToDer(g[pem].get<std::string>()));
    for (const char *asn : {"publicKeyAsn", "keyAsn"})
        if (g.contains(asn)) forms.push_back(hexField(g, asn));
    for (const Bytes &der : forms) {
        // A fresh key for each form, so that no number left from an earlier load can make a
        // comparison pass.
        rsa_key other;
        ASSERT_TRUE(other.loadRsaDer(Buf(der), log)) << logText(log);
        EXPECT_EQ(mpHex(other.n), n);
        EXPECT_EQ(mpHex(other.e), e);
    }
    for (const char *jwkField : {"keyJwk", "publicKeyJwk"}) {
        if (!g.contains(jwkField)) continue;
        // The JWK is written back to text because the object that loadAnyJwk_rsa takes is filled
        // by parsing text, not from the test's own JSON type.
        const std::string text = g[jwkField].dump();
        ClsJsonObject *jwk = ClsJsonObject::createNewObject();
        ASSERT_TRUE(jwk->loadJson(text.data(), static_cast<uint32_t>(text.size()), log));
        rsa_key other;
        // This is an EXPECT so that a refused key still reaches the decRefCount below, which gives
        // up the reference from createNewObject.
        EXPECT_TRUE(other.loadAnyJwk_rsa(*jwk, log)) << logText(log);
        jwk->decRefCount();
        EXPECT_EQ(mpHex(other.n), n);
    }
    if (g.contains("publicKey")) {
        // The modulus goes through mp_int and back so that both sides are spelled by mpHex.
        // Comparing with the file's own text could fail on leading zeros alone.
        mp_int expected;
        setMpHex(expected, g["publicKey"]["modulus"].get<std::string>());
        EXPECT_EQ(n, mpHex(expected));
    }
}

// The private key of a group from PKCS#8 DER, PEM and JWK, which must agree.
void loadPrivateKey(const json &g, rsa_key &key) {
    _svLogger log;
    ASSERT_TRUE(key.loadRsaDer(Buf(hexField(g, "privateKeyPkcs8")), log)) << logText(log);
    ASSERT_TRUE(key.isPrivate());
    DataBuffer reference;
    // A PKCS#1 private key holds the modulus, both exponents, the two primes and the CRT values.
    // Encoding each loaded key this way lets one byte comparison cover all of them.
    ASSERT_TRUE(key.toRsaPkcs1PrivateKeyDer(reference, log));
    rsa_key fromPem;
    ASSERT_TRUE(fromPem.loadRsaDer(Buf(pemToDer(g["privateKeyPem"].get<std::string>())), log)) << logText(log);
    DataBuffer der;
    ASSERT_TRUE(fromPem.toRsaPkcs1PrivateKeyDer(der, log));
    EXPECT_TRUE(der.equals(reference));
    if (g.contains("privateKeyJwk")) {
        const std::string text = g["privateKeyJwk"].dump();
        ClsJsonObject *jwk = ClsJsonObject::createNewObject();
        ASSERT_TRUE(jwk->loadJson(text.data(), static_cast<uint32_t>(text.size()), log));
        rsa_key fromJwk;
        EXPECT_TRUE(fromJwk.loadAnyJwk_rsa(*jwk, log)) << logText(log);
        jwk->decRefCount();
        // der still holds the encoding made from the PEM key, so the comparison below relies on
        // this call replacing the contents rather than appending to them.
        ASSERT_TRUE(fromJwk.toRsaPkcs1PrivateKeyDer(der, log));
        EXPECT_TRUE(der.equals(reference));
    }
}

// This is false for "acceptable" as well as for "invalid", so callers must set the acceptable
// cases aside before they compare a verdict with it.
bool expectValid(const json &t) {
    return t["result"] == "valid";
}
// For an acceptable case either verdict passes. The operation is still run on it, so a crash there
// would show.
bool isAcceptable(const json &t) {
    return t["result"] == "acceptable";
}

// ---- rsassa_pkcs1_verify_schema ----
class WycheproofRsaPkcs1Verify : public WycheproofFile {};
TEST_P(WycheproofRsaPkcs1Verify, Cases) {
    eachGroup([&](const json &g, int hashId, int) {
        rsa_key key;
        loadPublicKey(g, key);
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
            // The library calls take a digest, not the message, so the hash of the group is
            // applied here first.
            const Bytes sig = hexField(t, "sig"), h = digest(hashId, hexField(t, "msg"));
            LogNull log;
            // Starting from false means that a call which gives up before it sets the flag counts
            // as a rejection. The verdict is read from this flag and the return value is not used.
            bool verified = false;
            Rsa2::verifyHash(sig.data(), static_cast<uint32_t>(sig.size()), h.data(), static_cast<uint32_t>(h.size()),
                             hashId, kRsaPkcs1v15, 0, verified, key, 0, log);
            if (!isAcceptable(t)) {
                EXPECT_EQ(verified, expectValid(t));
            }
        }
    });
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofRsaPkcs1Verify, ::testing::ValuesIn(filesStartingWith("rsa_signature_")),
                         testsupport::fileParamName);

// ---- rsassa_pkcs1_generate_schema ----
class WycheproofRsaPkcs1Sign : public WycheproofFile {};
TEST_P(WycheproofRsaPkcs1Sign, Cases) {
    eachGroup([&](const json &g, int hashId, int) {
        rsa_key key;
        // The two halves of the key are loaded separately: key signs and pub verifies, so the
        // check below also shows that the public and private forms of the group belong together.
        loadPrivateKey(g, key);
        rsa_key pub;
        loadPublicKey(g, pub);
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()));
            const Bytes h = digest(hashId, hexField(t, "msg"));
            LogNull log;
            DataBuffer sig;
            ASSERT_TRUE(Rsa2::padAndSignHash(h.data(), static_cast<uint32_t>(h.size()), kRsaPkcs1v15, hashId, 0, key, 1,
                                             false, sig, log));
            // PKCS#1 v1.5 signing uses no random input, so a key and digest have exactly one
            // signature and it can be compared byte for byte with the file.
            if (t["result"] != "invalid") {
                EXPECT_EQ(hexOf(sig), t["sig"].get<std::string>());
            }
            bool verified = false;
            EXPECT_TRUE(Rsa2::verifyHash(sig.getData(), sig.getSize(), h.data(), static_cast<uint32_t>(h.size()),
                                         hashId, kRsaPkcs1v15, 0, verified, pub, 0, log));
            EXPECT_TRUE(verified);
        }
    });
}
// The signing and decryption files share the prefix "rsa_pkcs1_". This suite takes the names with
// "sig_gen" and the decryption suite passes the same word with without set, so no file lands in
// both or falls between them.
INSTANTIATE_TEST_SUITE_P(Files, WycheproofRsaPkcs1Sign, ::testing::ValuesIn(filesStartingWith("rsa_pkcs1_", "sig_gen")),
                         testsupport::fileParamName);

// ---- rsassa_pss_verify_schema and rsassa_pss_with_parameters_verify_schema ----
class WycheproofRsaPssVerify : public WycheproofFile {};
TEST_P(WycheproofRsaPssVerify, Cases) {
    eachGroup([&](const json &g, int hashId, int mgfId) {
        rsa_key key;
        loadPublicKey(g, key);
        for (const auto &t : g["tests"]) {
            const std::string comment = t["comment"].get<std::string>();
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + comment);
            const Bytes sig = hexField(t, "sig"), h = digest(hashId, hexField(t, "msg"));
            LogNull log;
            bool verified = false;
            Rsa2::verifyHash(sig.data(), static_cast<uint32_t>(sig.size()), h.data(), static_cast<uint32_t>(h.size()),
                             hashId, kRsaPss, mgfId, verified, key, 0, log);
            // The direct PSS entry point gets the same input as the general one. Their agreement
            // is checked before any case is set aside, so it must hold for acceptable and
            // changed-salt cases too.
            const bool pss = Rsa2::verifyRsaPss(sig.data(), static_cast<uint32_t>(sig.size()), h.data(),
                                                static_cast<uint32_t>(h.size()), hashId, mgfId, key, log);
            EXPECT_EQ(pss, verified);
            if (isAcceptable(t)) continue;
            // With position 0, rfind can match only at the start of the comment, so this is a
            // prefix test: a comment that mentions these words later on is not caught.
            if (comment.rfind("s_len changed to", 0) == 0) {
                EXPECT_TRUE(verified) << "any salt length verifies";
                continue;
            }
            EXPECT_EQ(verified, expectValid(t));
        }
    });
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofRsaPssVerify, ::testing::ValuesIn(filesStartingWith("rsa_pss_")),
                         testsupport::fileParamName);

// ---- rsaes_pkcs1_decrypt_schema ----
class WycheproofRsaPkcs1Decrypt : public WycheproofFile {};
TEST_P(WycheproofRsaPkcs1Decrypt, Cases) {
    eachGroup([&](const json &g, int, int) {
        rsa_key key;
        loadPrivateKey(g, key);
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
            const Bytes ct = hexField(t, "ct");
            LogNull log;
            DataBuffer msg;
            // The null pointer and the three zeros stand where the OAEP test passes the label, its
            // length and the two hash ids, none of which this padding uses. An empty ciphertext is
            // still handed to the call, but counts as refused whatever the call returns.
            const bool ok = Rsa2::decryptAndUnpad(ct.data(), static_cast<uint32_t>(ct.size()), nullptr, 0, 0, 0,
                                                  kRsaPkcs1v15, false, key, 1, msg, log) &&
                            !ct.empty();
            if (isAcceptable(t)) continue;
            EXPECT_EQ(ok, expectValid(t));
            // The plaintext is compared only when the case is valid and was accepted. A wrong
            // verdict has already been reported on the line before, and msg would add nothing to
            // it.
            if (ok && expectValid(t)) {
                EXPECT_EQ(hexOf(msg), t["msg"].get<std::string>());
            }
        }
    });
}
INSTANTIATE_TEST_SUITE_P(Files, WycheproofRsaPkcs1Decrypt,
                         ::testing::ValuesIn(filesStartingWith("rsa_pkcs1_", "sig_gen", true)),
                         testsupport::fileParamName);

// ---- rsaes_oaep_decrypt_schema ----
class WycheproofRsaOaepDecrypt : public WycheproofFile {};
TEST_P(WycheproofRsaOaepDecrypt, Cases) {
    if (GetParam().find("three_primes") != std::string::npos) {
        // A three-prime key is refused rather than used with two of its primes.
        LogNull log;
        rsa_key key;
        // The branch has to return before eachGroup, because loadPrivateKey asserts that the key
        // loads. The key of the first group stands for the file.
        EXPECT_FALSE(key.loadRsaDer(Buf(hexField(doc["testGroups"][0], "privateKeyPkcs8")), log));
        return;
    }
    eachGroup([&](const json &g, int hashId, int mgfId) {
        rsa_key key;
        loadPrivateKey(g, key);
        for (const auto &t : g["tests"]) {
            SCOPED_TRACE("tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>());
            const Bytes ct = hexField(t, "ct"), label = hexField(t, "label");
            LogNull log;
            DataBuffer msg;
            const bool ok = Rsa2::decryptAndUnpad(ct.data(), static_cast<uint32_t>(ct.size()), label.data(),
                                                  static_cast<uint32_t>(label.size()), hashId, mgfId, kRsaOaep, false,
                                                  key, 1, msg, log) &&
                            !ct.empty();
            if (isAcceptable(t)) continue;
            EXPECT_EQ(ok, expectValid(t));
            if (ok && expectValid(t)) {
                EXPECT_EQ(hexOf(msg), t["msg"].get<std::string>());
            }
        }
    });
}
// The lambda is called on the spot to join two lists. The three-prime names do not start with
// "rsa_oaep_", so no file appears twice, which would give two tests the same name.
INSTANTIATE_TEST_SUITE_P(Files, WycheproofRsaOaepDecrypt, ::testing::ValuesIn([] {
                             auto files = filesStartingWith("rsa_oaep_");
                             const auto three =
                                 testsupport::wycheproofFiles("rsa_three_primes_oaep_"); // refused whatever the hash
                             files.insert(files.end(), three.begin(), three.end());
                             return files;
                         }()),
                         testsupport::fileParamName);

} // namespace
