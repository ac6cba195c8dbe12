// NIST PKITS S/MIME signatures (python3-cryptography-vectors), split by tests/pki/cms/pkits_smime.py
// into the signature and the signed part: the verdict on the signatures alone equals
// `openssl smime -verify -noverify`; with the signers' chains checked and the PKITS trust anchor as
// the only root, the signature-verification section decides as PKITS says. The whole set runs in
// the optimised build (CmsVerifyPkitsSlow); the sanitized one keeps the files of kSample.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "pki/cms/cmsverifytest.h"
#include "platform/certstore/certstore.h"
#include "sdk/pki/cert/certverify.h"

using namespace sarvik;

namespace cmsverify {

namespace {

const char kPkitsSmimeDir[] = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/smime";

// Signatures these checks do not decide as openssl's reference does, and why (none today), and the
// file whose signature neither verifies.
const char *const kNeitherVerifies[][2] = {
    {"SignedValidDSAParameterInheritanceTest5", "the signer's DSA key inherits its parameters from the issuer"},
};

// The signature-verification section (with the chain check) and the other files of the sample.
const char *const kSample[] = {
    "SignedValidSignaturesTest1",
    "SignedInvalidCASignatureTest2",
    "SignedInvalidEESignatureTest3",
    "SignedValidDSASignaturesTest4",
    "SignedValidDSAParameterInheritanceTest5",
    "SignedInvalidDSASignatureTest6",
    "SignedInvalidCAnotAfterDateTest5",
    "SignedInvalidMissingbasicConstraintsTest1",
    "SignedInvalidNameChainingEETest1",
    "SignedValidGeneralizedTimenotAfterDateTest8",
    "SignedValidNameChainingWhitespaceTest4", // the signer's issuer CN begins with spaces
};

// With the chain check: the verdicts of the sample's files outside the signature section, which
// checks only signatures up to the anchor (no validity periods, no CA constraints).
const struct {
    const char *name;
    bool verified;
    const char *why;
} kChainOthers[] = {
    {"SignedInvalidCAnotAfterDateTest5", true, "validity periods are not checked"},
    {"SignedInvalidMissingbasicConstraintsTest1", true, "the issuers' CA constraints are not checked"},
    {"SignedInvalidNameChainingEETest1", false, "the leaf's issuer name matches no certificate"},
    {"SignedValidGeneralizedTimenotAfterDateTest8", true, "valid"},
    {"SignedValidNameChainingWhitespaceTest4", true, "valid: the issuer is found by its Name as RFC 5280 compares it"},
};

struct PkitsFiles {
    testsupport::TempDir dir;
    std::map<std::string, bool> openssl; // name -> openssl's verdict
    std::string why;
};

// Splits the files (all of them when names is empty) and gets openssl's verdicts.
void splitFiles(PkitsFiles &files, const std::vector<std::string> &names) {
    if (!testsupport::haveProgram("openssl") || !std::filesystem::is_directory(kPkitsSmimeDir)) {
        files.why = "openssl or python3-cryptography-vectors is not installed";
        return;
    }
    std::string args = "'" + files.dir.path() + "'";
    for (const std::string &n : names)
        args += " " + n;
    for (const auto &row : testsupport::runHelperRows("tests/pki/cms/pkits_smime.py", args, files.why))
        files.openssl[row[0]] = row[1] == "pass";
}

bool verifyPkitsFile(const PkitsFiles &files, const std::string &name, bool checkChains, std::string &log) {
    DataBuffer der, content, ignored;
    const std::string sig = testsupport::readFile(files.dir.file(name + ".p7s"));
    const std::string text = testsupport::readFile(files.dir.file(name + ".txt"));
    EXPECT_TRUE(der.append(sig.data(), sig.size()) && content.append(text.data(), text.size()));
    cmstest::Loaded m;
    bool verified = false;
    EXPECT_TRUE(loadAndVerify(m, der, &content, false, checkChains, verified, ignored)) << m.log.all();
    log = m.log.all();
    return verified;
}

bool neitherVerifies(const std::string &name) {
    for (const auto &e : kNeitherVerifies)
        if (name == e[0]) return true;
    return false;
}

void signaturesAsOpenssl(const std::vector<std::string> &names) {
    PkitsFiles files;
    splitFiles(files, names);
    if (!files.why.empty()) SKIP_OR_FAIL() << files.why;
    ASSERT_EQ(files.openssl.size(), names.empty() ? 224u : names.size());
    int passed = 0;
    for (const auto &[name, opensslVerdict] : files.openssl) {
        std::string log;
        const bool verdict = verifyPkitsFile(files, name, false, log);
        EXPECT_EQ(verdict, opensslVerdict) << name << "\n" << log;
        EXPECT_EQ(verdict, !neitherVerifies(name)) << name;
        passed += verdict ? 1 : 0;
    }
    if (names.empty()) {
        EXPECT_EQ(passed, 223);
    }
}

// The process's root store is the PKITS trust anchor alone for the length of a scope.
class PkitsAnchorOnly {
public:
    PkitsAnchorOnly() {
        for (const char *var : {"SSL_CERT_FILE", "SSL_CERT_DIR", "SARVIK_CERTSTORE"}) {
            const char *value = getenv(var);
            m_saved.emplace_back(var, value ? value : "\x01");
        }
        setenv("SSL_CERT_FILE", (std::string(kPkitsSmimeDir) + "/../certs/TrustAnchorRootCertificate.crt").c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        setenv("SARVIK_CERTSTORE", m_stores.path().c_str(), 1);
        platform::certStoreResetRootBundle();
        trustedRootsRemoveAll();
    }
    ~PkitsAnchorOnly() {
        for (const auto &[var, value] : m_saved) {
            if (value == "\x01")
                unsetenv(var.c_str());
            else
                setenv(var.c_str(), value.c_str(), 1);
        }
        platform::certStoreResetRootBundle();
    }
    PkitsAnchorOnly(const PkitsAnchorOnly &) = delete;
    PkitsAnchorOnly &operator=(const PkitsAnchorOnly &) = delete;

private:
    testsupport::TempDir m_stores;
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST(CmsVerifyPkits, SampleSignaturesAsOpensslAndChainsToTheAnchor) {
    const std::vector<std::string> sample(std::begin(kSample), std::end(kSample));
    signaturesAsOpenssl(sample);
    PkitsFiles files;
    splitFiles(files, sample);
    if (!files.why.empty()) SKIP_OR_FAIL() << files.why;
    PkitsAnchorOnly anchor;
    for (int i = 0; i < 6; ++i) {
        const std::string name = kSample[i];
        std::string log;
        const bool expected = name.compare(0, 11, "SignedValid") == 0 && !neitherVerifies(name);
        EXPECT_EQ(verifyPkitsFile(files, name, true, log), expected) << name << "\n" << log;
    }
    for (const auto &c : kChainOthers) {
        std::string log;
        EXPECT_EQ(verifyPkitsFile(files, c.name, true, log), c.verified) << c.name << ": " << c.why << "\n" << log;
    }
}

TEST(CmsVerifyPkitsSlow, EverySignatureAsOpenssl) {
    signaturesAsOpenssl({});
}

} // namespace

} // namespace cmsverify
