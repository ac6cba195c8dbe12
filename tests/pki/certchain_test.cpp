// Chains made by openssl get the verdict of "openssl verify -CAfile root -untrusted intermediates
// -attime t" with the clock pinned to the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "pki/pkitest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/pki/certchain.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/certverify.h"
#include "sdk/pki/systemcerts.h"

using namespace sarvik;

namespace {

// Makes keys and certificates with openssl and compares two verifiers on them. The trusted roots
// are shared by the whole process, so they are emptied before and after every test.
class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("openssl");
        trustedRootsRemoveAll();
    }
    void TearDown() override { trustedRootsRemoveAll(); }

    // Adds a made certificate to the trusted roots. A failed ASSERT leaves this helper but not the
    // calling test, which goes on to its next step.
    void trust(const std::string &name) {
        const std::vector<uint8_t> der = pki.der(name);
        DataBuffer db;
        ASSERT_TRUE(db.append(der.data(), der.size()));
        ASSERT_TRUE(trustedRootsAdd(db, log));
    }

    // Our verdict and openssl's for the leaf with the intermediates, the root trusted.
    void expectVerdict(const std::string &root, const std::vector<std::string> &inters, const std::string &leafName,
                       bool expected, int64_t at = 0) {
        // Zero stands for the current time. The value is fixed once and passed to both verifiers,
        // so they judge the chain at the same instant.
        if (at == 0) at = time(nullptr);
        std::string untrusted;
        SystemCerts *certs = SystemCerts::createNewObject();
        certs->incRefCount();
        for (const std::string &i : inters) {
            // Both sides get the same intermediates: {"len0", "sub"} becomes " -untrusted len0.pem
            // -untrusted sub.pem" for openssl and two entries in certs for our check.
            untrusted += " -untrusted " + i + ".pem";
            const std::vector<uint8_t> der = pki.der(i);
            ASSERT_TRUE(certs->addCertDer(der.data(), static_cast<uint32_t>(der.size()), log));
        }
        bool ok = false;
        // openssl takes its anchor from -CAfile, while our check uses what trust() added before.
        // The caller must therefore have trusted the same root, or the two verdicts answer
        // different questions.
        const std::string out = pki.openssl("verify -attime " + std::to_string(at) + " -CAfile " + root + ".pem" +
                                                untrusted + " " + leafName + ".pem",
                                            &ok);
        // openssl is held to the expected verdict too, so a wrong expectation or a badly made
        // certificate shows up here and is not blamed on our check alone.
        EXPECT_EQ(ok, expected) << "openssl: " << out;
        const std::vector<uint8_t> der = pki.der(leafName);
        Certificate *leaf = certCreateFromDer(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
        ASSERT_NE(leaf, nullptr);
        leaf->incRefCount();
        _svLogger why;
        EXPECT_EQ(verifyCertChain(*leaf, *certs, at, why), expected) << leafName << ": " << logText(why);
        leaf->decRefCount();
        certs->decRefCount();
    }

    static std::string logText(_svLogger &l) {
        StringBuffer t;
        l.getLogText(t);
        return t.getString();
    }

    // googletest builds a new fixture for each test, which is why the tests can reuse names such
    // as "root" and "leaf".
    pkitest::OpenSslPki pki;
    LogNull log;
};

// Verifies a chain of root, intermediate and leaf for each key type. The type is part of each
// name, as in "rootp256", because the files and trusted roots of the earlier rounds are still
// there.
TEST_F(ChainTest, GoodChainsWithEachKeyType) {
    for (const char *type : {"rsa", "p256", "p384", "pss"}) {
        const std::string t = type;
        pki.makeKey("root" + t, type);
        pki.makeCert("root" + t, "/CN=Root " + t, "", pkitest::kCaExt);
        pki.makeKey("inter" + t, type);
        pki.makeCert("inter" + t, "/CN=Inter " + t, "root" + t, pkitest::kCaExt);
        pki.makeKey("leaf" + t, type);
        pki.makeCert("leaf" + t, "/CN=leaf." + t, "inter" + t, pkitest::kLeafExt);
        trust("root" + t);
        expectVerdict("root" + t, {"inter" + t}, "leaf" + t, true);
    }
}

// Starts with a chain that is accepted, then changes one thing at a time, so that each refusal has
// a single cause.
TEST_F(ChainTest, RefusedChains) {
    pki.makeKey("root", "p256");
    pki.makeCert("root", "/CN=Root", "", pkitest::kCaExt);
    pki.makeCert("inter", "/CN=Inter", "root", pkitest::kCaExt);
    pki.makeCert("leaf", "/CN=leaf", "inter", pkitest::kLeafExt);
    trust("root");
    // The offsets below, 40 days (3,456,000 seconds) ahead and 2 days (172,800 seconds) back, must
    // fall outside the validity period makeCert gives. A default lifetime longer than 40 days
    // would turn the expired case into an accepted one.
    const int64_t now = time(nullptr);
    expectVerdict("root", {"inter"}, "leaf", true, now);
    // Expired, and not yet valid.
    expectVerdict("root", {"inter"}, "leaf", false, now + 40 * 86400);
    expectVerdict("root", {"inter"}, "leaf", false, now - 2 * 86400);
    // A missing intermediate.
    expectVerdict("root", {}, "leaf", false, now);

    // CA:FALSE, no keyCertSign, path length exceeded.
    pki.makeCert("notca", "/CN=NotCa", "root", pkitest::kLeafExt);
    // The signature by notca is genuine and the names chain. What rules the path out is that its
    // issuer was made with the leaf extensions.
    pki.makeCert("leaf2", "/CN=leaf2", "notca", pkitest::kLeafExt);
    expectVerdict("root", {"notca"}, "leaf2", false);
    // A CA by its basic constraints, but its key usage allows signing CRLs and not certificates.
    pki.makeCert("nosign", "/CN=NoSign", "root",
                 "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,cRLSign\nsubjectKeyIdentifier=hash\n"
                 "authorityKeyIdentifier=keyid\n");
    pki.makeCert("leaf3", "/CN=leaf3", "nosign", pkitest::kLeafExt);
    expectVerdict("root", {"nosign"}, "leaf3", false);
    // A path length of 0 allows no further CA below this one. The chain is root, len0, sub, leaf4:
    // sub is one CA too many, while the leaf does not count.
    pki.makeCert("len0", "/CN=Len0", "root",
                 "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n"
                 "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    pki.makeKey("sub", "p256");
    pki.makeCert("sub", "/CN=Sub", "len0", pkitest::kCaExt);
    pki.makeCert("leaf4", "/CN=leaf4", "sub", pkitest::kLeafExt);
    expectVerdict("root", {"len0", "sub"}, "leaf4", false);
}

// Offers the verifier self-signed certificates as intermediates and checks that being self-signed,
// or looking like the root, does not make them anchors.
TEST_F(ChainTest, OnlyTrustAnchorsEndAChain) {
    pki.makeKey("root", "rsa");
    pki.makeCert("root", "/CN=Root", "", pkitest::kCaExt);
    pki.makeKey("leaf", "p256");
    pki.makeCert("leaf", "/CN=leaf", "root", pkitest::kLeafExt);
    // An unknown root: self-signed, its signature good, trusted by nobody.
    pki.makeKey("other", "rsa");
    pki.makeCert("other", "/CN=Other", "", pkitest::kCaExt);
    trust("other");
    // The leaf was issued by root, which is handed over as an untrusted intermediate while other
    // is the trusted one. The path is complete but ends at a certificate nobody trusts.
    expectVerdict("other", {"root"}, "leaf", false);
    // An impostor with the root's name and subject key identifier but its own key.
    trust("root");
    pki.makeKey("imp", "rsa");
    std::string ski = pki.openssl("x509 -in root.pem -noout -ext subjectKeyIdentifier");
    // Drops the heading line openssl prints and then all white space, leaving the bare identifier
    // in the form the extension setting below takes.
    ski = ski.substr(ski.find('\n') + 1);
    ski.erase(std::remove_if(ski.begin(), ski.end(), ::isspace), ski.end());
    pki.makeCert("imp", "/CN=Root", "",
                 "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\nsubjectKeyIdentifier=" + ski + "\n");
    // Confirms that the identifiers really are equal. Otherwise the refusal below could come from
    // a failed lookup and would say nothing about the signature.
    EXPECT_EQ(pki.openssl("x509 -in imp.pem -noout -ext subjectKeyIdentifier"),
              pki.openssl("x509 -in root.pem -noout -ext subjectKeyIdentifier"));
    // Gives victim a copy of the leaf's key under the file name that goes with its own
    // certificate.
    pki.openssl("pkey -in leaf.key -out victim.key");
    pki.makeCert("victim", "/CN=victim", "imp", "basicConstraints=CA:FALSE\n");
    // The issuer name of victim fits the trusted root as well as imp, so what tells them apart is
    // the key that made the signature.
    expectVerdict("root", {"imp"}, "victim", false);
    // With the same roots trusted, the genuine leaf is still accepted, so the refusal above is not
    // due to a broken setup.
    expectVerdict("root", {}, "leaf", true);
}

// With a public exponent of 3, a number whose cube merely begins like a padded hash can be found
// without the private key. Refusing it takes a comparison of the whole padded block.
TEST_F(ChainTest, ExponentThreeForgeriesAreRefused) {
    pki.makeKey("root", "rsa-e3");
    pki.makeCert("root", "/CN=E3 Root", "", pkitest::kCaExt);
    pki.makeCert("leaf", "/CN=leaf", "root", pkitest::kLeafExt);
    trust("root");
    // Control: an ordinary signature by this root is accepted, so the key type itself is not the
    // reason for the refusal below.
    expectVerdict("root", {}, "leaf", true);
    int rc = 0;
    const std::string out =
        testsupport::runCommand("/usr/bin/python3 '" + std::string(SARVIK_SOURCE_DIR) + "/tests/pki/forge_e3.py' '" +
                                    pki.path("leaf.pem") + "' '" + pki.path("forged.pem") + "' 2>&1",
                                &rc);
    // Stops if the script failed, since there would be no dependable forged.pem to verify. Its
    // error output is part of the message because of the redirection.
    ASSERT_EQ(rc, 0) << out;
    expectVerdict("root", {}, "forged", false);
}

} // namespace
