// Project Wycheproof's RSA PKCS#1 v1.5, RSASSA-PSS and ECDSA (P-256, P-384, DER signatures)
// verification files through the certificate signature check: each case's message stands for the
// signed tbsCertificate, its group's hash names the signature algorithm.
//
// Left out, each with its reason: groups whose hash has no registry id (SHA-224, SHA-512/224,
// SHA-512/256); messages of no bytes, since a certificate's signed part is never empty. The PSS
// parameters' salt length is enforced.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "common/testsupport.h"
#include "common/wycheproof.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

using namespace sarvik;
using nlohmann::json;

namespace {

// Dotted OIDs for one hash: the hash itself, RSA PKCS#1 v1.5 with it, and ECDSA with it. PSS has a
// single signature OID and names its hash in the parameters, so it uses the first field.
struct HashOids {
    const char *hash, *rsa, *ecdsa;
};

// The keys are spelled as in the "sha" and "mgfSha" fields of the JSON files, and the lookup is
// exact. A group whose hash is not found here is skipped, so adding a row brings more groups under
// test.
const std::map<std::string, HashOids> kHashes = {
    {"SHA-1", {"1.3.14.3.2.26", "1.2.840.113549.1.1.5", "1.2.840.10045.4.1"}},
    {"SHA-256", {"2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11", "1.2.840.10045.4.3.2"}},
    {"SHA-384", {"2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12", "1.2.840.10045.4.3.3"}},
    {"SHA-512", {"2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13", "1.2.840.10045.4.3.4"}},
    {"SHA3-256", {"2.16.840.1.101.3.4.2.8", "2.16.840.1.101.3.4.3.14", "2.16.840.1.101.3.4.3.10"}},
    {"SHA3-384", {"2.16.840.1.101.3.4.2.9", "2.16.840.1.101.3.4.3.15", "2.16.840.1.101.3.4.3.11"}},
    {"SHA3-512", {"2.16.840.1.101.3.4.2.10", "2.16.840.1.101.3.4.3.16", "2.16.840.1.101.3.4.3.12"}},
};

// withNull adds the NULL parameters that RSA signature and hash identifiers carry. ECDSA signature
// identifiers have no parameters at all, so they are built with false.
Asn1 *algorithmId(const char *oid, bool withNull) {
    Asn1 *seq = Asn1::newSequence();
    if (!seq->appendSubItem(Asn1::newOid(oid)) || (withNull && !seq->appendSubItem(Asn1::newNull()))) return seq;
    return seq;
}

// Wraps a node in an explicit context tag, as the PSS parameters need. From then on inner is part
// of the returned tree, and encoding the outermost node covers it.
Asn1 *explicitTag(uint32_t tag, Asn1 *inner) {
    Asn1 *t = Asn1::newContextConstructed(tag);
    EXPECT_TRUE(t->appendSubItem(inner));
    return t;
}

// Takes over the node through RcRef, so pass a freshly built tree and do not use it afterwards.
// The output is cleared first, which lets a caller reuse one buffer for several encodings.
void encode(Asn1 *node, DataBuffer &out) {
    RcRef<Asn1> ref(node);
    LogNull log;
    out.clear();
    EXPECT_TRUE(ref->encodeDer(out, false, log));
}

// Builds the RSASSA-PSS identifier: [0] the message hash, [1] MGF1 with a hash of its own, [2] the
// salt length. The two hashes are separate arguments because a group states them separately. The
// trailer field is left out, which in DER means its default value.
void pssAlgorithmId(const HashOids &hash, const HashOids &mgfHash, int saltLength, DataBuffer &out) {
    Asn1 *params = Asn1::newSequence();
    EXPECT_TRUE(params->appendSubItem(explicitTag(0, algorithmId(hash.hash, true))));
    Asn1 *mgf = Asn1::newSequence();
    EXPECT_TRUE(mgf->appendSubItem(Asn1::newOid("1.2.840.113549.1.1.8")));
    EXPECT_TRUE(mgf->appendSubItem(algorithmId(mgfHash.hash, true)));
    EXPECT_TRUE(params->appendSubItem(explicitTag(1, mgf)));
    EXPECT_TRUE(params->appendSubItem(explicitTag(2, Asn1::newInteger(saltLength))));
    Asn1 *alg = Asn1::newSequence();
    EXPECT_TRUE(alg->appendSubItem(Asn1::newOid("1.2.840.113549.1.1.10")));
    EXPECT_TRUE(alg->appendSubItem(params));
    encode(alg, out);
}

// Replaces the contents of the buffer with the decoded hex. An empty string gives an empty buffer,
// which the test below relies on to recognise messages of no bytes.
void bytes(const std::string &hex, DataBuffer &out) {
    const std::vector<uint8_t> v = testsupport::fromHex(hex);
    out.clear();
    EXPECT_TRUE(out.append(v.data(), v.size()));
}

// Picks the files by name. "ecdsa_secp256r1_sha256_test.json" is kept, while a name with "p1363"
// is dropped because such signatures are the bare r and s values and not DER. The "sha512_256"
// test also drops a PSS file that uses this hash in its name.
std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const std::string &n : testsupport::wycheproofFiles("")) {
        const bool rsa = n.rfind("rsa_signature_", 0) == 0 || n.rfind("rsa_pss_", 0) == 0;
        const bool ecdsa = (n.rfind("ecdsa_secp256r1_sha", 0) == 0 || n.rfind("ecdsa_secp384r1_sha", 0) == 0) &&
                           n.find("p1363") == std::string::npos;
        const bool unsupportedHash = n.find("sha224") != std::string::npos ||
                                     n.find("sha512_224") != std::string::npos ||
                                     n.find("sha512_256") != std::string::npos;
        if ((rsa || ecdsa) && !unsupportedHash) names.push_back(n);
    }
    return names;
}

class WycheproofCertSig : public ::testing::TestWithParam<std::string> {};

// Encodes one algorithm identifier per group and runs the group's cases against it and the group's
// key.
TEST_P(WycheproofCertSig, VerdictsMatch) {
    const std::string name = GetParam();
    const json doc = testsupport::readWycheproof(name);
    const bool pss = name.rfind("rsa_pss_", 0) == 0, ecdsa = name.rfind("ecdsa_", 0) == 0;
    int run = 0;
    for (const json &group : doc["testGroups"]) {
        const auto hash = kHashes.find(group["sha"].get<std::string>());
        // Skipping is silent here, and the count after the loops catches a file in which no group
        // was usable.
        if (hash == kHashes.end()) continue;
        DataBuffer alg;
        if (pss) {
            const auto mgf = kHashes.find(group["mgfSha"].get<std::string>());
            if (mgf == kHashes.end()) continue;
            pssAlgorithmId(hash->second, mgf->second, group["sLen"].get<int>(), alg);
        } else {
            // The last argument follows the key type: NULL parameters for RSA, none for ECDSA.
            encode(algorithmId(ecdsa ? hash->second.ecdsa : hash->second.rsa, !ecdsa), alg);
        }
        DataBuffer key;
        bytes(group["publicKeyDer"].get<std::string>(), key);
        for (const json &t : group["tests"]) {
            const std::string result = t["result"];
            // "acceptable" leaves the verdict open to the implementation, so there is nothing to
            // compare.
            if (result == "acceptable") continue;
            DataBuffer msg, sig;
            bytes(t["msg"].get<std::string>(), msg);
            bytes(t["sig"].get<std::string>(), sig);
            bool verified = false;
            LogNull log;
            const bool checked = !msg.isEmpty() && verifySignedBytes(msg, alg, sig, key, verified, log);
            ++run;
            if (msg.isEmpty()) continue; // nothing to sign: the check refuses it before looking
            // The return value and the verified flag must both be true for a "valid" case. An
            // "invalid" one passes whether the call itself fails, for instance on a malformed
            // signature, or completes with verified still false.
            EXPECT_EQ(checked && verified, result == "valid")
                << name << " tcId " << t["tcId"] << " " << t["comment"].get<std::string>();
        }
    }
    if (name != "none") {
        // Without this, a file whose groups or cases were all skipped would pass without testing
        // anything.
        EXPECT_GT(run, 0) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, WycheproofCertSig, ::testing::ValuesIn(files()),
                         [](const ::testing::TestParamInfo<std::string> &info) {
                             // googletest allows letters, digits and underscores in test names, so
                             // "rsa_pss_misc_test.json" would become "rsa_pss_misc_test_json".
                             // Names must also be unique: two files that differ in punctuation
                             // alone would clash.
                             std::string n = info.param;
                             for (char &c : n) {
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

// A valid signature under a signature algorithm OID the table does not list is refused, not checked
// with a guessed hash.
TEST(CertSignatureOids, AnUnlistedAlgorithmIsRefused) {
    // The two OIDs of a row differ in their last number alone, so the rest of the identifier is
    // the same for both runs.
    const struct {
        const char *file, *listed, *unlisted;
        bool withNull;
    } cases[] = {
        {"ecdsa_secp256r1_sha256_test.json", "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.9", false},
        {"rsa_signature_2048_sha256_test.json", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.99", true},
    };
    for (const auto &c : cases) {
        const json doc = testsupport::readWycheproof(c.file);
        const json &group = doc["testGroups"][0];
        // Will point at the first valid case with a non-empty message. It points into doc, which
        // therefore has to outlive its use.
        const json *valid = nullptr;
        for (const json &t : group["tests"])
            if (!valid && t["result"] == "valid" && !t["msg"].get<std::string>().empty()) valid = &t;
        ASSERT_NE(valid, nullptr) << c.file;
        DataBuffer key, msg, sig, alg;
        bytes(group["publicKeyDer"].get<std::string>(), key);
        bytes((*valid)["msg"].get<std::string>(), msg);
        bytes((*valid)["sig"].get<std::string>(), sig);
        // The listed OID is the control: the same key, message and signature verify under it, so a
        // refusal under the other one can come from the OID alone.
        for (const char *oid : {c.listed, c.unlisted}) {
            encode(algorithmId(oid, c.withNull), alg);
            bool verified = false;
            LogNull log;
            const bool checked = verifySignedBytes(msg, alg, sig, key, verified, log);
            // Compares pointers, not text. This works because oid is a copy of one of the two
            // pointers in the row.
            EXPECT_EQ(checked && verified, oid == c.listed) << c.file << " " << oid;
        }
    }
}

} // namespace
