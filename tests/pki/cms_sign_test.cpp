// CMS signing: every SignedData made here verifies three ways, with `openssl cms -verify`, with
// `certtool --p7-verify` and with this system's own verifier, over RSA PKCS#1 v1.5 and RSASSA-PSS,
// ECDSA on P-256 and P-384 and DSA signers of the test PKI, opaque and detached; the certificates
// field carries each chain once; the signed attributes the JSON selects appear in
// `openssl cms -cmsout -print` with their encodings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cmssigntest.h"
#include "pki/cmstest.h"
#include "pki/cmsverifytest.h"
#include "pki/pkitest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cades.h"
#include "sdk/pki/cms_attrs.h"
#include "sdk/pki/pkcs7.h"
#include "sdk/pki/systemcerts.h"

using namespace sarvik;

namespace {

// Input and outcome of one signing: the log brings in the uncommon options and collects the
// errors, der takes the message, ok the return value. A new one for each signing keeps the errors
// of an earlier case out of the hasError checks.
struct SignRun {
    testsupport::RecordingLog log;
    DataBuffer der;
    bool ok = false;
};

// 64 bytes long. The constructed-octets check below writes DER lengths as single bytes, so this
// text must stay at 125 bytes or less (125 + 2 = 127, the longest short form).
const std::string kSignContent = "Ticket 4711: Bergen to Oslo, seat 12A.\r\nPassenger: A. Nordmann\r\n";

class CmsSign : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so tests can use m_pki
    // and m_certs without a null check. The intermediate and the CA go into the store because
    // signing looks there for the rest of a signer's chain.
    void SetUp() override {
        std::string why;
        m_pki = testsupport::testPki(&why);
        if (!m_pki) GTEST_SKIP() << why;
        m_certs = SystemCerts::createNewObject();
        ASSERT_NE(m_certs, nullptr);
        // This reference is the one TearDown gives back.
        m_certs->incRefCount();
        ASSERT_TRUE(cmssign::addCertFile(*m_certs, m_pki->file("inter.crt")));
        ASSERT_TRUE(cmssign::addCertFile(*m_certs, m_pki->file("ca.crt")));
    }
    // GoogleTest runs TearDown even when SetUp skipped, and then m_certs is still null.
    void TearDown() override {
        if (m_certs) m_certs->decRefCount();
    }
    bool haveTools() { return testsupport::haveProgram("openssl") && testsupport::haveProgram("certtool"); }
    // The result is left in run.ok and not asserted, since some tests expect a refusal. The chain
    // comes from m_certs, so a test with signers of its own must first add their issuers there.
    void sign(SignRun &run, cmssign::CertList &signers, _clsCades &cades, const std::string &content, bool detached,
              bool usePss, int hashId, bool includeChain = true, bool includeRoot = false) {
        _svMemoryDataSource source;
        source.takeData(reinterpret_cast<const uint8_t *>(content.data()), uint32_t(content.size()));
        // Watch the order of the neighbouring flags: detached stands before usePss and
        // includeChain before includeRoot, and the compiler would not notice a swap.
        run.ok = Pkcs7::createPkcs7Signature(source, detached, usePss, hashId, includeChain, includeRoot, cades,
                                             signers.list(), *m_certs, run.der, run.log);
    }
    // openssl cms -verify and certtool --p7-verify against caFile; the text of whichever failed.
    // certtool is left out with certtool=false: GnuTLS takes the RSASSA-PSS OID of a SignerInfo as
    // RSA-PSS-SHA256 whatever its parameters say, so it refuses PSS signatures under other hashes.
    std::string externalVerify(const DataBuffer &der, const std::string &content, bool detached, bool cadesCheck,
                               const std::string &caFile, bool certtool = true) {
        // Both tools work on files, so the message and the content are written out first. An empty
        // result means verified; callers compare with "" so that a failure prints the tool's own
        // text.
        testsupport::TempDir dir;
        cmssign::writeDer(dir.file("sig.der"), der);
        testsupport::writeFile(dir.file("content"), content);
        bool ok = false;
        // By default openssl asks that the signer's certificate suit S/MIME signing. With any
        // purpose allowed, the result depends on the signature and the chain and not on the
        // certificate's usage extensions.
        std::string args = "cms -verify -inform DER -in " + dir.file("sig.der") + " -CAfile " + caFile +
                           " -purpose any -out " + dir.file("out");
        // A detached message holds no content, so the tool has to be given it from the file.
        if (detached) args += " -content " + dir.file("content");
        // With -cades openssl demands a signing-certificate attribute that matches the signer, so
        // it is passed just for the cases that carry one.
        if (cadesCheck) args += " -cades";
        std::string text = cmssign::openssl(args, &ok);
        if (!ok) return "openssl: " + text;
        // openssl writes out the content it verified. The comparison catches an opaque message
        // that is validly signed but carries other bytes than those given.
        if (cmssign::fileText(dir.file("out")) != content) return "openssl: another content";
        if (!certtool) return "";
        // Starts as a failure, so that only an exit code of 0 stored by runCommand passes.
        int rc = -1;
        std::string cmd =
            "certtool --p7-verify --inder --infile " + dir.file("sig.der") + " --load-ca-certificate " + caFile;
        if (detached) cmd += " --load-data " + dir.file("content");
        // The redirection brings the error output into the returned text.
        text = testsupport::runCommand(cmd + " 2>&1", &rc);
        if (rc != 0) return "certtool: " + text;
        return "";
    }
    // Checks with the system's own verifier, again with "" for success. The expected bytes serve
    // in two ways: a detached message gets them as its content, an opaque one is verified without
    // them and its extracted content is compared with them afterwards.
    std::string ownVerify(const DataBuffer &der, const std::string &content, bool detached) {
        cmstest::Loaded m;
        DataBuffer expected, out;
        // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot stand in a
        // function that returns a string.
        EXPECT_TRUE(expected.append(content.data(), content.size()));
        bool verified = false;
        // The return value and verified answer different questions: a message can load and still
        // not verify, and the two get different texts.
        if (!cmsverify::loadAndVerify(m, der, detached ? &expected : nullptr, false, false, verified, out))
            return "does not load: " + m.log.allErrors();
        if (!verified) return "not verified: " + m.log.allErrors();
        if (!detached && !out.equals(expected)) return "another content";
        return "";
    }

    // Borrowed from testsupport; the fixture does not release it.
    const testsupport::TestPki *m_pki = nullptr;
    // Issuers for chain building. It is made anew for each test, so certificates one test adds,
    // even altered ones, do not reach another.
    SystemCerts *m_certs = nullptr;
};

// One row of input and expectation. Null and empty differ: null attributes keep the default set
// while "{}" selects none, and null cmsOptions leave the options object unset. The uncommon string
// is handed on without a null check, so it is "" when unused.
struct SignCase {
    const char *name;
    const char *signer;
    int hashId;
    bool usePss;
    bool detached;
    const char *cmsOptions; // JSON of the CMS options, or null
    const char *uncommon;   // the log's uncommon options
    const char *attributes; // the signing-attributes JSON, or null for the default
    bool cadesCheck;        // a signingCertificate attribute is present
    const char *sigAlgOid;  // the signatureAlgorithm expected
};

// Some checks are picked by the text of a row: a name beginning with "nulls-off", the signer
// "srv", "Constructed" in the options, attributes equal to "{}". Renaming a row can therefore
// switch a check off. The PSS rows expect one OID under every hash, because PSS names its hash in
// the parameters. The force-sha1-oid row hashes with SHA-256 yet expects the OID of the rsa-sha1
// row.
const SignCase kSignCases[] = {
    {"rsa-sha1", "srv", kHashSha1, false, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.1"},
    {"rsa-sha256", "srv", kHashSha256, false, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.11"},
    {"rsa-sha384-detached", "srv", kHashSha384, false, true, nullptr, "", nullptr, false, "1.2.840.113549.1.1.12"},
    {"rsa-sha512", "srv", kHashSha512, false, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.13"},
    {"rsa-pss-sha256", "srv", kHashSha256, true, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"rsa-pss-sha512", "srv", kHashSha512, true, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"rsa-pss-sha384-detached", "srv", kHashSha384, true, true, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"rsa-pss-sha256-detached", "srv", kHashSha256, true, true, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"p256-sha256", "srv-p256", kHashSha256, false, false, nullptr, "", nullptr, false, "1.2.840.10045.4.3.2"},
    {"p256-sha1-detached", "srv-p256", kHashSha1, false, true, nullptr, "", nullptr, false, "1.2.840.10045.4.1"},
    {"p384-sha384", "srv-p384", kHashSha384, false, false, nullptr, "", nullptr, false, "1.2.840.10045.4.3.3"},
    {"p384-sha512-detached", "srv-p384", kHashSha512, false, true, nullptr, "", nullptr, false, "1.2.840.10045.4.3.4"},
    {"dsa-sha256", "signer-dsa", kHashSha256, false, false, nullptr, "", nullptr, false, "2.16.840.1.101.3.4.3.2"},
    {"dsa-sha1-detached", "signer-dsa", kHashSha1, false, true, nullptr, "", nullptr, false, "1.2.840.10040.4.3"},
    {"constructed-octets", "srv", kHashSha256, false, false, "{\"ConstructedOctets\": \"true\"}", "", nullptr, false,
     "1.2.840.113549.1.1.11"},
    {"nulls-off", "srv", kHashSha256, false, false, "{\"OmitAlgorithmIdNull\": \"true\"}", "", nullptr, false,
     "1.2.840.113549.1.1.11"},
    {"nulls-off-uncommon", "srv", kHashSha384, false, true, nullptr, "OmitAlgorithmIdNull", nullptr, false,
     "1.2.840.113549.1.1.12"},
    {"force-sha1-oid", "srv", kHashSha256, false, false, nullptr, "CmsForceSha1Oid", nullptr, false,
     "1.2.840.113549.1.1.1"},
    {"no-attributes", "srv", kHashSha256, false, false, nullptr, "", "{}", false, "1.2.840.113549.1.1.11"},
    {"no-attributes-p256", "srv-p256", kHashSha256, false, true, nullptr, "", "{}", false, "1.2.840.10045.4.3.2"},
    {"signing-cert-v2", "srv", kHashSha256, false, false, nullptr, "",
     "{\"contentType\": 1, \"signingTime\": 1, \"messageDigest\": 1, \"signingCertificateV2\": 1}", true,
     "1.2.840.113549.1.1.11"},
    {"signing-cert-v1-p256", "srv-p256", kHashSha256, false, true, nullptr, "",
     "{\"contentType\": 1, \"messageDigest\": 1, \"signingCertificate\": 1}", true, "1.2.840.10045.4.3.2"},
    {"algorithm-protection-pss", "srv", kHashSha256, true, false, nullptr, "",
     "{\"contentType\": 1, \"messageDigest\": 1, \"cmsAlgorithmProtection\": 1}", false, "1.2.840.113549.1.1.10"},
    {"algorithm-protection-p256", "srv-p256", kHashSha256, false, false, nullptr, "",
     "{\"contentType\": 1, \"messageDigest\": 1, \"cmsAlgorithmProtection\": 1}", false, "1.2.840.10045.4.3.2"},
};

// The signatureAlgorithm of the first SignerInfo, as `openssl cms -cmsout -print` shows it.
std::string printed(const DataBuffer &der) {
    // The whole print is returned, and the caller cuts out the sections it needs. The tool's
    // success is not reported here; after a failure the searches in the text do not find what they
    // look for.
    testsupport::TempDir dir;
    cmssign::writeDer(dir.file("sig.der"), der);
    return cmssign::openssl("cms -cmsout -print -inform DER -in " + dir.file("sig.der"), nullptr);
}

// Signs once per row, has the three verifiers judge the message, and then reads the printed
// structure for what a verifier would accept either way: the chosen OID, NULL or absent
// parameters, the form of the content and missing attributes.
TEST_F(CmsSign, EveryKindOfSignatureVerifiesWithOpensslCerttoolAndOurVerifier) {
    if (!haveTools()) SKIP_OR_FAIL() << "openssl or certtool is not installed";
    for (const SignCase &c : kSignCases) {
        // Names the row in any failure below. An ASSERT that fails ends the whole test, so the
        // rows after it are not run.
        SCOPED_TRACE(c.name);
        cmssign::CertList signers;
        ASSERT_TRUE(signers.add(m_pki->file(c.signer)));
        _clsCades cades;
        if (c.cmsOptions) {
            cades.m_cmsOptions = ClsJsonObject::createNewObject();
            XString text;
            ASSERT_TRUE(text.setFromUtf8(c.cmsOptions) && cades.m_cmsOptions->Load(text));
        }
        // Left alone for null, so those rows cover the attributes that are signed by default.
        if (c.attributes) ASSERT_TRUE(cades.m_signingAttributes.setFromUtf8(c.attributes));
        SignRun run;
        (void)run.log.uncommonOptions().setString(c.uncommon);
        // Options, attributes and the log's uncommon options have to be set before this call,
        // which reads them.
        sign(run, signers, cades, kSignContent, c.detached, c.usePss, c.hashId);
        ASSERT_TRUE(run.ok) << run.log.allErrors();
        // The last argument keeps certtool away from PSS with other hashes than SHA-256. For
        // rsa-pss-sha512 it is false || false, so openssl alone checks; for rsa-sha512 the first
        // half is true and both tools run.
        EXPECT_EQ(externalVerify(run.der, kSignContent, c.detached, c.cadesCheck, m_pki->file("ca.crt"),
                                 !c.usePss || c.hashId == kHashSha256),
                  "");
        EXPECT_EQ(ownVerify(run.der, kSignContent, c.detached), "");
        const std::string text = printed(run.der);
        EXPECT_NE(text.find(c.sigAlgOid), std::string::npos) << text;
        // A prefix test: it holds for nulls-off, which sets the option by JSON, and for
        // nulls-off-uncommon, which sets it through the log.
        const bool nullsOff = std::string(c.name).rfind("nulls-off", 0) == 0;
        // With NULLs off no AlgorithmIdentifier of the message carries parameters (RSA's included).
        const std::string outside = text.substr(0, text.find("certificates:"));
        // The certificates between the two parts are left out, because their algorithm identifiers
        // were fixed by their issuers and may carry NULL. If the print has no signerInfos, substr
        // throws and the test fails.
        const std::string signerInfos = text.substr(text.find("signerInfos:"));
        if (nullsOff) EXPECT_EQ((outside + signerInfos).find("parameter: NULL"), std::string::npos) << text;
        // The opposite check: plain RSA signatures keep their NULLs unless told otherwise. ECDSA
        // and DSA identifiers rightly have no parameters, so those signers are passed over. The
        // word "parameter: " belongs in the search, since absent attributes are printed as
        // <ABSENT> too.
        if (!nullsOff && !c.usePss && std::string(c.signer) == "srv")
            EXPECT_EQ(signerInfos.find("parameter: <ABSENT>"), std::string::npos) << text;
        if (c.cmsOptions && std::string(c.cmsOptions).find("Constructed") != std::string::npos) {
            // eContent [0] { constructed OCTET STRING { OCTET STRING piece } }
            const std::string der(reinterpret_cast<const char *>(run.der.getData()), run.der.getSize());
            // Tag and length of the constructed string, then of the piece inside it. For the 64
            // bytes of kSignContent this is 24 42 04 40 in hex: the outer length 66 counts the two
            // header bytes of the piece.
            const std::string pieces = {'\x24', char(kSignContent.size() + 2), '\x04', char(kSignContent.size())};
            EXPECT_NE(der.find(pieces + kSignContent), std::string::npos);
        }
        if (c.attributes && std::string(c.attributes) == "{}") {
            // The slice runs from the label to the next '>', so it ends with <ABSENT> when no
            // attributes were signed. The comparison below passes when that word is in the slice.
            const size_t at = signerInfos.find("signedAttrs:");
            EXPECT_EQ(signerInfos.substr(at, signerInfos.find('>', at) - at + 1).find("<ABSENT>") == std::string::npos,
                      false)
                << text;
        }
    }
}

// The subjects of the certificates field, in order.
std::vector<std::string> embeddedSubjects(const DataBuffer &der) {
    // openssl lists the certificates as they stand in the message, so the result shows both their
    // order and any duplicate.
    testsupport::TempDir dir;
    cmssign::writeDer(dir.file("sig.der"), der);
    const std::string text =
        cmssign::openssl("pkcs7 -inform DER -print_certs -noout -in " + dir.file("sig.der"), nullptr);
    std::vector<std::string> subjects;
    // Skips the 8 characters of the label and stops before the line end: "subject=CN = Alice"
    // gives "CN = Alice". A last line without a line end is taken to the end of the text.
    for (size_t at = text.find("subject="); at != std::string::npos; at = text.find("subject=", at + 1))
        subjects.push_back(text.substr(at + 8, text.find('\n', at) - at - 8));
    return subjects;
}

// A private CA (its root in no store and not trusted) with two signers of their own names.
struct PrivateCa {
    // Certificates are made from the top down, as each one names an issuer that must already
    // exist. Both signers hang under the same intermediate, which is what lets the test below look
    // for duplicates.
    pkitest::OpenSslPki pki;
    PrivateCa() {
        pki.makeCert("root", "/CN=Private Root", "", pkitest::kCaExt);
        pki.makeCert("inter", "/CN=Private Intermediate", "root", pkitest::kCaExt);
        pki.makeKey("alice", "rsa");
        pki.makeCert("alice", "/CN=Alice", "inter", pkitest::kLeafExt);
        pki.makeCert("bob", "/CN=Bob", "inter", pkitest::kLeafExt);
    }
};

// Two signers with the same issuers must not embed those issuers twice. The private root is put in
// m_certs so that it can be found, which makes the chain complete without making it trusted.
TEST_F(CmsSign, ChainsAreEmbeddedRootFirstWithEachSubjectOnceAlsoUnderARootInNoStore) {
    if (!haveTools()) SKIP_OR_FAIL() << "openssl or certtool is not installed";
    PrivateCa ca;
    ASSERT_TRUE(cmssign::addCertFile(*m_certs, ca.pki.path("inter.pem")));
    ASSERT_TRUE(cmssign::addCertFile(*m_certs, ca.pki.path("root.pem")));
    // The certificate in extra has no key and does not sign; it is only to be embedded.
    cmssign::CertList signers, extra;
    ASSERT_TRUE(signers.add(ca.pki.path("alice.pem"), ca.pki.path("alice.key")));
    ASSERT_TRUE(signers.add(ca.pki.path("bob.pem"), ca.pki.path("bob.key")));
    ASSERT_TRUE(extra.add(m_pki->file("inter-rsa.crt"), ""));
    // With the root included, both chains begin with the root and the intermediate, yet these are
    // expected once, ahead of Alice and Bob. In the second case the root is left out and the extra
    // certificate comes after the chains.
    struct {
        bool includeRoot;
        bool withExtra;
        std::vector<std::string> subjects;
    } const cases[] = {
        {true, false, {"CN = Private Root", "CN = Private Intermediate", "CN = Alice", "CN = Bob"}},
        {false, true, {"CN = Private Intermediate", "CN = Alice", "CN = Bob", "CN = Quorvel Test RSA Intermediate"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.includeRoot ? "include-root" : "extra certificate");
        _clsCades cades;
        if (c.withExtra) {
            // Counted up before the hand-over, so that extra and cades.m_extraCerts have a
            // reference each.
            extra.at(0)->incRefCount();
            ASSERT_TRUE(cades.m_extraCerts.appendRc(extra.at(0)));
        }
        for (bool detached : {false, true}) {
            SignRun run;
            sign(run, signers, cades, kSignContent, detached, false, kHashSha256, true, c.includeRoot);
            ASSERT_TRUE(run.ok) << run.log.allErrors();
            EXPECT_EQ(embeddedSubjects(run.der), c.subjects);
            // The root is given to the tools as trust anchor, so verification also works in the
            // case that does not embed it.
            EXPECT_EQ(externalVerify(run.der, kSignContent, detached, false, ca.pki.path("root.pem")), "");
            EXPECT_EQ(ownVerify(run.der, kSignContent, detached), "");
        }
    }
}

// Having found a complete chain is not enough: the self-signed end of it must verify, or nothing
// is signed.
TEST_F(CmsSign, ARootWhoseOwnSignatureFailsEndsTheSigning) {
    PrivateCa ca;
    // The root's signature bytes altered: the chain is still found, but its end does not hold.
    std::vector<uint8_t> root = ca.pki.der("root");
    ASSERT_FALSE(root.empty());
    // A certificate's DER ends with the signature value. Flipping its last bit changes no length,
    // name or key, so the certificate still parses and still matches as issuer of the
    // intermediate.
    root.back() ^= 0x01;
    testsupport::RecordingLog log;
    // The unaltered root is not added, so the chain can only end in the altered one.
    ASSERT_TRUE(m_certs->addCertDer(root.data(), uint32_t(root.size()), log));
    ASSERT_TRUE(cmssign::addCertFile(*m_certs, ca.pki.path("inter.pem")));
    cmssign::CertList signers;
    ASSERT_TRUE(signers.add(ca.pki.path("alice.pem"), ca.pki.path("alice.key")));
    _clsCades cades;
    SignRun run;
    sign(run, signers, cades, kSignContent, false, false, kHashSha256, true, true);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.log.hasError("Failed to build certificate chain")) << run.log.allErrors();
    // A refused signing leaves no partial message behind.
    EXPECT_TRUE(run.der.isEmpty());
}

// Both refusals happen while the SignerInfo is built, so each logs its own reason and then the
// general error.
TEST_F(CmsSign, SignersWithoutAUsableKeyOrSignatureOidAreRefused) {
    cmssign::CertList noKey, p256;
    ASSERT_TRUE(noKey.add(m_pki->file("srv.crt"), ""));
    ASSERT_TRUE(p256.add(m_pki->file("srv-p256")));
    // The rows refer to the signer lists and do not copy them; noKey and p256 must live as long as
    // the table.
    struct {
        const char *name;
        cmssign::CertList &signers;
        int hashId;
        const char *error;
    } const cases[] = {
        {"no private key", noKey, kHashSha256, "Certificate does not have the associated private key."},
        // ECDSA has no signature OID with MD5: refused rather than labelled as another hash.
        {"ecdsa with md5", p256, kHashMd5, "The hash algorithm has no signature algorithm OID for this key type."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        _clsCades cades;
        SignRun run;
        (void)run.der.appendStr("kept");
        sign(run, c.signers, cades, kSignContent, false, false, c.hashId);
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(run.log.hasError(c.error)) << run.log.allErrors();
        EXPECT_TRUE(run.log.hasError("Failed to create one or more SignerInfos...")) << run.log.allErrors();
        // The buffer held this text before the call. A failed signing must neither clear it nor
        // add to it.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(run.der.getData()), run.der.getSize()), "kept");
    }
}

} // namespace
