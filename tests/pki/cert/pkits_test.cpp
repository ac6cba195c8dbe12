// NIST PKITS (the copy in python3-cryptography-vectors): the CA certificates sit in a store folder,
// the trust anchor is the only root, and each end-entity certificate of the sections on signatures,
// validity periods, name chaining, basic constraints and key usage gets the verdict its file name
// states, except the cases listed in kNotChecked.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/certstore/certstore.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"

using namespace sarvik;

namespace {

// Directory of the certificates as the Debian package installs it. If opendir cannot open it, the
// test reports the package as not installed.
const char kPkitsDir[] = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/certs";

// The tests of sections 4.1, 4.2, 4.3, 4.6 and 4.7 (without the "EE.crt" ending).
const char *const kCases[] = {
    // 4.1 signature verification
    "ValidCertificatePathTest1",
    "InvalidCASignatureTest2",
    "InvalidEESignatureTest3",
    "ValidDSASignaturesTest4",
    "ValidDSAParameterInheritanceTest5",
    "InvalidDSASignatureTest6",
    // 4.2 validity periods
    "InvalidCAnotBeforeDateTest1",
    "InvalidEEnotBeforeDateTest2",
    "Validpre2000UTCnotBeforeDateTest3",
    "ValidGeneralizedTimenotBeforeDateTest4",
    "InvalidCAnotAfterDateTest5",
    "InvalidEEnotAfterDateTest6",
    "Invalidpre2000UTCEEnotAfterDateTest7",
    "ValidGeneralizedTimenotAfterDateTest8",
    // 4.3 name chaining
    "InvalidNameChainingTest1",
    "InvalidNameChainingOrderTest2",
    "ValidNameChainingWhitespaceTest3",
    "ValidNameChainingWhitespaceTest4",
    "ValidNameChainingCapitalizationTest5",
    "ValidNameUIDsTest6",
    "ValidRFC3280MandatoryAttributeTypesTest7",
    "ValidRFC3280OptionalAttributeTypesTest8",
    "ValidUTF8StringEncodedNamesTest9",
    "ValidRolloverfromPrintableStringtoUTF8StringTest10",
    "ValidUTF8StringCaseInsensitiveMatchTest11",
    // 4.6 basic constraints
    "InvalidMissingbasicConstraintsTest1",
    "InvalidcAFalseTest2",
    "InvalidcAFalseTest3",
    "ValidbasicConstraintsNotCriticalTest4",
    "InvalidpathLenConstraintTest5",
    "InvalidpathLenConstraintTest6",
    "ValidpathLenConstraintTest7",
    "ValidpathLenConstraintTest8",
    "InvalidpathLenConstraintTest9",
    "InvalidpathLenConstraintTest10",
    "InvalidpathLenConstraintTest11",
    "InvalidpathLenConstraintTest12",
    "ValidpathLenConstraintTest13",
    "ValidpathLenConstraintTest14",
    "ValidSelfIssuedpathLenConstraintTest15",
    "InvalidSelfIssuedpathLenConstraintTest16",
    "ValidSelfIssuedpathLenConstraintTest17",
    // 4.7 key usage
    "InvalidkeyUsageCriticalkeyCertSignFalseTest1",
    "InvalidkeyUsageNotCriticalkeyCertSignFalseTest2",
    "ValidkeyUsageNotCriticalTest3",
    "InvalidkeyUsageCriticalcRLSignFalseTest4",
    "InvalidkeyUsageNotCriticalcRLSignFalseTest5",
};

// Cases these checks do not decide as PKITS does, and why.
const char *const kNotChecked[][2] = {
    {"ValidDSAParameterInheritanceTest5", "DSA parameters inherited from the issuer's key are not supported"},
    {"InvalidkeyUsageCriticalcRLSignFalseTest4", "needs CRL checking"},
    {"InvalidkeyUsageNotCriticalcRLSignFalseTest5", "needs CRL checking"},
    {"ValidSelfIssuedpathLenConstraintTest15", "a chain holds at most one self-issued certificate"},
    {"ValidSelfIssuedpathLenConstraintTest17", "a chain holds at most one self-issued certificate"},
};

// Looks for an exact match in the first column of kNotChecked. The second column, the reason, is
// there for the reader and is not used by the code.
bool notChecked(const std::string &name) {
    for (const auto &c : kNotChecked)
        if (name == c[0]) return true;
    return false;
}

// Builds a certificate store and a root bundle out of the PKITS files, points the library at both
// through environment variables, then verifies one leaf after another and compares the verdict
// with the file name.
TEST(Pkits, VerdictsMatchTheFileNames) {
    DIR *d = opendir(kPkitsDir);
    // readdir below needs an open directory stream, so the test has to end here when there is
    // none.
    if (!d) {
        SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    }
    testsupport::TempDir tmp;
    const std::string ca = tmp.path() + "/LocalMachine/CA";
    ASSERT_EQ(system(("mkdir -p '" + ca + "'").c_str()), 0);
    std::set<std::string> caFiles;
    while (struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // The size checks come first because size() - 4 or size() - 6 would wrap around for a
        // shorter name such as "." or "..". "ValidCertificatePathTest1EE.crt" passes both tests
        // and so counts as a leaf.
        const bool crt = name.size() > 4 && name.compare(name.size() - 4, 4, ".crt") == 0;
        const bool endEntity = name.size() > 6 && name.compare(name.size() - 6, 6, "EE.crt") == 0;
        // Leaves stay out of the store, as does the trust anchor, which is handed over through
        // SSL_CERT_FILE instead. The set makes the copying order independent of the order readdir
        // returns.
        if (crt && !endEntity && name != "TrustAnchorRootCertificate.crt") caFiles.insert(name);
    }
    closedir(d);
    for (const std::string &name : caFiles)
        std::ofstream(ca + "/" + name) << testsupport::readFile(std::string(kPkitsDir) + "/" + name);
    // Both variables have to be in place before the root bundle is reset below, so that a bundle
    // loaded under other settings does not decide these cases.
    setenv("SARVIK_CERTSTORE", tmp.path().c_str(), 1);
    setenv("SSL_CERT_FILE", (std::string(kPkitsDir) + "/TrustAnchorRootCertificate.crt").c_str(), 1);
    platform::certStoreResetRootBundle();
    // Roots that other tests in this process added by hand would be further anchors, and the PKITS
    // trust anchor has to be the sole one.
    trustedRootsRemoveAll();

    int checked = 0;
    for (const char *test : kCases) {
        const std::string name = test;
        // The case "ValidDSASignaturesTest4" is read from "ValidDSASignaturesTest4EE.crt".
        const std::string der = testsupport::readFile(std::string(kPkitsDir) + "/" + name + "EE.crt");
        // The first five characters decide: "Validpre2000UTCnotBeforeDateTest3" expects
        // acceptance, while "InvalidEESignatureTest3" begins with "Inval" and expects refusal.
        const bool expected = name.compare(0, 5, "Valid") == 0;
        SystemCerts *certs = SystemCerts::createNewObject();
        LogNull quiet;
        Certificate *leaf = certCreateFromDer(reinterpret_cast<const uint8_t *>(der.data()),
                                              static_cast<uint32_t>(der.size()), nullptr, quiet);
        // Stays false when the leaf cannot be parsed, so an unreadable certificate counts as
        // refused: right for an Invalid case, a failure for a Valid one.
        bool verdict = false;
        // A new logger for each case keeps the text printed on a failure to that case alone.
        _svLogger why;
        // Setting PKITS_VERBOSE to any value, even an empty one, turns the detailed log on.
        why.setVerbose(getenv("PKITS_VERBOSE") != nullptr);
        if (leaf) {
            // The chain is judged at the current time, so the verdicts on validity periods depend
            // on the clock of the machine.
            verdict = verifyCertChain(*leaf, *certs, time(nullptr), why);
            leaf->decRefCount();
        }
        certs->decRefCount();
        StringBuffer text;
        why.getLogText(text);
        // The listed cases are decided otherwise; the table stays true only while they are.
        if (notChecked(name)) {
            // ValidDSAParameterInheritanceTest5 expects true by its name, so here its verdict must
            // be false. The continue keeps listed cases out of the count below.
            EXPECT_NE(verdict, expected) << name << " is now decided as PKITS does: take it off the list";
            continue;
        }
        ++checked;
        EXPECT_EQ(verdict, expected) << name << "\n" << text.getString();
    }
    // kCases holds 47 names and 5 of them are in kNotChecked, which leaves 42. Moving two more
    // cases to that list brings the count to 40 and fails here, so the limit has to be changed
    // along with the tables.
    EXPECT_GT(checked, 40);
    // Later tests in this process must not see a store path whose temporary directory goes away
    // with tmp, so the variables are removed and the bundle is reset once more.
    unsetenv("SARVIK_CERTSTORE");
    unsetenv("SSL_CERT_FILE");
    platform::certStoreResetRootBundle();
}

} // namespace
