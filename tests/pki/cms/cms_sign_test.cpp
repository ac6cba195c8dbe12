// CMS signing: every SignedData made here verifies three ways, with `openssl cms -verify`, with
// `certtool --p7-verify` and with this system's own verifier, over RSA PKCS#1 v1.5 and RSASSA-PSS,
// ECDSA on P-256 and P-384 and DSA signers of the test PKI, opaque and detached; the certificates
// field carries each chain once; the signed attributes the JSON selects appear, in DER order, in
// `openssl cms -cmsout -print` with their encodings.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cms/cmssigntest.h"
#include "pki/cms/cmstest.h"
#include "pki/cms/cmsverifytest.h"
#include "pki/x509/pkitest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cms_attrs.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

using namespace sarvik;

namespace {

// Signs one short content in many ways and has the results judged from outside. A typical test
// fills a CertList and a _clsCades, calls the fixture's sign(), which leaves outcome, DER and log
// in a SignRun, and passes the DER to externalVerify() and ownVerify(); both return an empty
// string for success and otherwise the reason. What the verifiers do not show, such as algorithm
// OIDs, the order of certificates and the set of signed attributes, is read from the text openssl
// prints. The issuers must be in m_certs before signing, since the signer's chain is built from
// there.
struct SignRun {
    testsupport::RecordingLog log;
    DataBuffer der;
    bool ok = false;
};

// The length, 64 octets, has to stay below 126: a check further down writes the lengths of this
// content and of a wrapper two octets longer as single octets, which DER allows only up to 127.
const std::string kSignContent = "Ticket 4711: Bergen to Oslo, seat 12A.\r\nPassenger: A. Nordmann\r\n";

class CmsSign : public ::testing::Test {
protected:
    // The collection gets the intermediate and the root of the test PKI, from which the chains of
    // its leaves are built. Tests that use another CA add its certificates themselves.
    void SetUp() override {
        std::string why;
        m_pki = testsupport::testPki(&why);
        if (!m_pki) SKIP_OR_FAIL() << why;
        m_certs = SystemCerts::createNewObject();
        ASSERT_NE(m_certs, nullptr);
        ASSERT_TRUE(cmssign::addCertFile(*m_certs, m_pki->file("inter.crt")));
        ASSERT_TRUE(cmssign::addCertFile(*m_certs, m_pki->file("ca.crt")));
    }
    void TearDown() override {
        if (m_certs) m_certs->decRefCount();
    }
    bool haveTools() { return testsupport::haveProgram("openssl") && testsupport::haveProgram("certtool"); }
    void sign(SignRun &run, cmssign::CertList &signers, _clsCades &cades, const std::string &content, bool detached,
              bool usePss, int hashId, bool includeChain = true, bool includeRoot = false) {
        // Runs one signature and records the outcome in run without judging it, because some tests
        // want it to fail. The defaults embed the signer's chain without its root. run.der is
        // passed in as it is, so a test can fill it beforehand to see whether a failed call
        // touches it.
        _svMemoryDataSource source;
        source.takeData(reinterpret_cast<const uint8_t *>(content.data()), uint32_t(content.size()));
        run.ok = Pkcs7::createPkcs7Signature(source, detached, usePss, hashId, includeChain, includeRoot, cades,
                                             signers.list(), *m_certs, run.der, run.log);
    }
    // openssl cms -verify and certtool --p7-verify against caFile; the text of whichever failed.
    // certtool is left out with certtool=false: GnuTLS takes the RSASSA-PSS OID of a SignerInfo as
    // RSA-PSS-SHA256 whatever its parameters say, so it refuses PSS signatures under other hashes.
    std::string externalVerify(const DataBuffer &der, const std::string &content, bool detached, bool cadesCheck,
                               const std::string &caFile, bool certtool = true) {
        testsupport::TempDir dir;
        cmssign::writeDer(dir.file("sig.der"), der);
        testsupport::writeFile(dir.file("content"), content);
        bool ok = false;
        // "-purpose any" lifts openssl's default demand that the signer's certificate be fit for
        // S/MIME, which is of no interest here. The CA file must hold the root of the signer's
        // chain.
        std::string args = "cms -verify -inform DER -in " + dir.file("sig.der") + " -CAfile " + caFile +
                           " -purpose any -out " + dir.file("out");
        if (detached) args += " -content " + dir.file("content");
        if (cadesCheck) args += " -cades";
        std::string text = cmssign::openssl(args, &ok);
        if (!ok) return "openssl: " + text;
        // A good signature is not enough: openssl writes the content it verified to a file, and
        // that has to equal what was signed.
        if (cmssign::fileText(dir.file("out")) != content) return "openssl: another content";
        if (!certtool) return "";
        int rc = -1;
        std::string cmd =
            "certtool --p7-verify --inder --infile " + dir.file("sig.der") + " --load-ca-certificate " + caFile;
        if (detached) cmd += " --load-data " + dir.file("content");
        text = testsupport::runCommand(cmd + " 2>&1", &rc);
        if (rc != 0) return "certtool: " + text;
        return "";
    }
    std::string ownVerify(const DataBuffer &der, const std::string &content, bool detached) {
        cmstest::Loaded m;
        DataBuffer expected, out;
        EXPECT_TRUE(expected.append(content.data(), content.size()));
        bool verified = false;
        // A detached signature needs its content from outside, while an opaque one gets a null
        // pointer and yields the content through out. Therefore only the opaque case compares out
        // with the original.
        if (!cmsverify::loadAndVerify(m, der, detached ? &expected : nullptr, false, false, verified, out))
            return "does not load: " + m.log.allErrors();
        if (!verified) return "not verified: " + m.log.allErrors();
        if (!detached && !out.equals(expected)) return "another content";
        return "";
    }

    const testsupport::TestPki *m_pki = nullptr;
    SystemCerts *m_certs = nullptr;
};

// One row is one signing run. For attributes, null and "{}" differ: null leaves the default of the
// _clsCades in place, while "{}" asks for no signed attributes, so that the signature covers the
// content itself. The options go two ways, cmsOptions as JSON into the _clsCades and uncommon into
// the log object, through which it reaches the signer.
struct SignCase {
    // Not only a label: a name that begins with "nulls-off" turns on the check for missing NULL
    // parameters.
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

// For RSASSA-PSS the OID is the same with each hash, which stands in the parameters, while ECDSA
// and DSA have one OID per hash. For PKCS#1 v1.5 with SHA-1 the plain rsaEncryption OID is
// expected, and CmsForceSha1Oid brings that same OID to a SHA-256 signature.
const SignCase kSignCases[] = {
    {"rsa-sha1", "srv", kHashSha1, false, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.1"},
    {"rsa-sha256", "srv", kHashSha256, false, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.11"},
    {"rsa-sha384-detached", "srv", kHashSha384, false, true, nullptr, "", nullptr, false, "1.2.840.113549.1.1.12"},
    {"rsa-sha512", "srv", kHashSha512, false, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.13"},
    {"rsa-pss-sha256", "srv", kHashSha256, true, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"rsa-pss-sha512", "srv", kHashSha512, true, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"rsa-pss-sha384-detached", "srv", kHashSha384, true, true, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"rsa-pss-sha256-detached", "srv", kHashSha256, true, true, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    // The test PKI's RSASSA-PSS key (an id-RSASSA-PSS SubjectPublicKeyInfo) signs with PSS.
    {"pss-key-sha256", "srv-pss", kHashSha256, true, false, nullptr, "", nullptr, false, "1.2.840.113549.1.1.10"},
    {"p256-sha256", "srv-p256", kHashSha256, false, false, nullptr, "", nullptr, false, "1.2.840.10045.4.3.2"},
    {"p256-sha1-detached", "srv-p256", kHashSha1, false, true, nullptr, "", nullptr, false, "1.2.840.10045.4.1"},
    {"p384-sha384", "srv-p384", kHashSha384, false, false, nullptr, "", nullptr, false, "1.2.840.10045.4.3.3"},
    {"p384-sha512-detached", "srv-p384", kHashSha512, false, true, nullptr, "", nullptr, false, "1.2.840.10045.4.3.4"},
    {"dsa-sha256", "signer-dsa", kHashSha256, false, false, nullptr, "", nullptr, false, "2.16.840.1.101.3.4.3.2"},
    {"dsa-sha1-detached", "signer-dsa", kHashSha1, false, true, nullptr, "", nullptr, false, "1.2.840.10040.4.3"},
    {"constructed-octets", "srv", kHashSha256, false, false, "{\"ConstructedOctets\": \"true\"}", "", nullptr, false,
     "1.2.840.113549.1.1.11"},
    // Version 3 with the content type id-digestedData, as the option asks.
    {"digest-data", "srv", kHashSha256, false, false, "{\"DigestData\": \"true\"}", "", nullptr, false,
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
    // The text covers the whole message; the callers cut out the sections they need.
    testsupport::TempDir dir;
    cmssign::writeDer(dir.file("sig.der"), der);
    return cmssign::openssl("cms -cmsout -print -inform DER -in " + dir.file("sig.der"), nullptr);
}

TEST_F(CmsSign, EveryKindOfSignatureVerifiesWithOpensslCerttoolAndOurVerifier) {
    if (!haveTools()) SKIP_OR_FAIL() << "openssl or certtool is not installed";
    for (const SignCase &c : kSignCases) {
        SCOPED_TRACE(c.name);
        cmssign::CertList signers;
        ASSERT_TRUE(signers.add(m_pki->file(c.signer)));
        _clsCades cades;
        if (c.cmsOptions) {
            cades.m_cmsOptions = ClsJsonObject::createNewObject();
            XString text;
            ASSERT_TRUE(text.setFromUtf8(c.cmsOptions) && cades.m_cmsOptions->Load(text));
        }
        if (c.attributes) {
            ASSERT_TRUE(cades.m_signingAttributes.setFromUtf8(c.attributes));
        }
        SignRun run;
        (void)run.log.uncommonOptions().setString(c.uncommon);
        sign(run, signers, cades, kSignContent, c.detached, c.usePss, c.hashId);
        ASSERT_TRUE(run.ok) << run.log.allErrors();
        // certtool judges a PSS signature only under SHA-256, so rsa-pss-sha384-detached and
        // rsa-pss-sha512 rest on openssl and our own verifier; the PKCS#1, ECDSA and DSA rows go
        // through all three.
        EXPECT_EQ(externalVerify(run.der, kSignContent, c.detached, c.cadesCheck, m_pki->file("ca.crt"),
                                 !c.usePss || c.hashId == kHashSha256),
                  "");
        EXPECT_EQ(ownVerify(run.der, kSignContent, c.detached), "");
        const std::string text = printed(run.der);
        EXPECT_NE(text.find(c.sigAlgOid), std::string::npos) << text;
        const bool nullsOff = std::string(c.name).rfind("nulls-off", 0) == 0;
        // With NULLs off no AlgorithmIdentifier of the message carries parameters (RSA's included).
        const std::string outside = text.substr(0, text.find("certificates:"));
        // The certificates are left out on purpose: their AlgorithmIdentifiers were written by the
        // CA, and no signing option can change them. The part before them holds the digest
        // algorithms, the part from signerInfos on holds the signer's. A text without this heading
        // makes substr throw.
        const std::string signerInfos = text.substr(text.find("signerInfos:"));
        if (nullsOff) {
            EXPECT_EQ((outside + signerInfos).find("parameter: NULL"), std::string::npos) << text;
        }
        // The reverse check: without the option, the algorithms of a PKCS#1 v1.5 signature carry
        // an explicit NULL, not an absent parameter. It is limited to the RSA signer because ECDSA
        // and DSA signature algorithms are written without parameters.
        if (!nullsOff && !c.usePss && std::string(c.signer) == "srv") {
            EXPECT_EQ(signerInfos.find("parameter: <ABSENT>"), std::string::npos) << text;
        }
        if (c.cmsOptions && std::string(c.cmsOptions).find("Constructed") != std::string::npos) {
            // eContent [0] { constructed OCTET STRING { OCTET STRING piece } }
            const std::string der(reinterpret_cast<const char *>(run.der.getData()), run.der.getSize());
            // Tag and length of the constructed string and of its one piece. With 64 octets of
            // content this gives 24 42 04 40: 0x40 = 64 for the piece, and 0x42 = 66 for the
            // wrapper, which also counts the piece's own two header octets.
            const std::string pieces = {'\x24', char(kSignContent.size() + 2), '\x04', char(kSignContent.size())};
            EXPECT_NE(der.find(pieces + kSignContent), std::string::npos);
        }
        if (c.cmsOptions && std::string(c.cmsOptions).find("DigestData") != std::string::npos) {
            EXPECT_NE(text.find("d.signedData: \n    version: 3"), std::string::npos) << text;
            EXPECT_NE(text.find("eContentType: pkcs7-digestData (1.2.840.113549.1.7.5)"), std::string::npos) << text;
        }
        if (c.attributes && std::string(c.attributes) == "{}") {
            const size_t at = signerInfos.find("signedAttrs:");
            EXPECT_EQ(signerInfos.substr(at, signerInfos.find('>', at) - at + 1).find("<ABSENT>") == std::string::npos,
                      false)
                << text;
        }
    }
}

// The subjects of the certificates field, in order.
std::vector<std::string> embeddedSubjects(const DataBuffer &der) {
    testsupport::TempDir dir;
    cmssign::writeDer(dir.file("sig.der"), der);
    const std::string text =
        cmssign::openssl("pkcs7 -inform DER -print_certs -noout -in " + dir.file("sig.der"), nullptr);
    std::vector<std::string> subjects;
    // Eight is the length of "subject=", so the line "subject=CN = Alice" yields "CN = Alice". The
    // issuer lines that openssl prints in between do not match, and the order of the message is
    // kept.
    for (size_t at = text.find("subject="); at != std::string::npos; at = text.find("subject=", at + 1))
        subjects.push_back(text.substr(at + 8, text.find('\n', at) - at - 8));
    return subjects;
}

// A private CA (its root in no store and not trusted) with two signers of their own names.
struct PrivateCa {
    pkitest::OpenSslPki pki;
    // The order is that of the issuers: the third argument of makeCert names the certificate that
    // signs, so this one has to exist already; the root has none and signs itself. Alice's key is
    // made beforehand as RSA. For Bob there is no makeKey call, and the tests still read bob.key,
    // so makeCert provides it.
    PrivateCa() {
        pki.makeCert("root", "/CN=Private Root", "", pkitest::kCaExt);
        pki.makeCert("inter", "/CN=Private Intermediate", "root", pkitest::kCaExt);
        pki.makeKey("alice", "rsa");
        pki.makeCert("alice", "/CN=Alice", "inter", pkitest::kLeafExt);
        pki.makeCert("bob", "/CN=Bob", "inter", pkitest::kLeafExt);
    }
};

TEST_F(CmsSign, ChainsAreEmbeddedRootFirstWithEachSubjectOnceAlsoUnderARootInNoStore) {
    if (!haveTools()) SKIP_OR_FAIL() << "openssl or certtool is not installed";
    PrivateCa ca;
    ASSERT_TRUE(cmssign::addCertFile(*m_certs, ca.pki.path("inter.pem")));
    ASSERT_TRUE(cmssign::addCertFile(*m_certs, ca.pki.path("root.pem")));
    cmssign::CertList signers, extra;
    ASSERT_TRUE(signers.add(ca.pki.path("alice.pem"), ca.pki.path("alice.key")));
    ASSERT_TRUE(signers.add(ca.pki.path("bob.pem"), ca.pki.path("bob.key")));
    ASSERT_TRUE(extra.add(m_pki->file("inter-rsa.crt"), ""));
    // Both signers have the same intermediate and root. Their two chains of three certificates
    // would make six entries; the repeated ones drop out and four remain, each issuer ahead of
    // what it signed. In the second row the extra certificate comes last, although it belongs to
    // neither chain.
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
            // The list of the _clsCades and extra each need a reference of their own, so the count
            // goes up before the certificate is handed over.
            extra.at(0)->incRefCount();
            ASSERT_TRUE(cades.m_extraCerts.appendRc(extra.at(0)));
        }
        for (bool detached : {false, true}) {
            SignRun run;
            sign(run, signers, cades, kSignContent, detached, false, kHashSha256, true, c.includeRoot);
            ASSERT_TRUE(run.ok) << run.log.allErrors();
            EXPECT_EQ(embeddedSubjects(run.der), c.subjects);
            EXPECT_EQ(externalVerify(run.der, kSignContent, detached, false, ca.pki.path("root.pem")), "");
            EXPECT_EQ(ownVerify(run.der, kSignContent, detached), "");
        }
    }
}

TEST_F(CmsSign, ARootWhoseOwnSignatureFailsEndsTheSigning) {
    PrivateCa ca;
    // The root's signature bytes altered: the chain is still found, but its end does not hold.
    std::vector<uint8_t> root = ca.pki.der("root");
    ASSERT_FALSE(root.empty());
    // A certificate ends with its signature value, so the last octet belongs to it. Changing one
    // bit leaves names, keys and lengths as they were: the root still parses and is still found by
    // name, and only the check of its self-signature fails.
    root.back() ^= 0x01;
    testsupport::RecordingLog log;
    ASSERT_TRUE(m_certs->addCertDer(root.data(), uint32_t(root.size()), log));
    ASSERT_TRUE(cmssign::addCertFile(*m_certs, ca.pki.path("inter.pem")));
    cmssign::CertList signers;
    ASSERT_TRUE(signers.add(ca.pki.path("alice.pem"), ca.pki.path("alice.key")));
    _clsCades cades;
    SignRun run;
    sign(run, signers, cades, kSignContent, false, false, kHashSha256, true, true);
    EXPECT_FALSE(run.ok);
    EXPECT_TRUE(run.log.hasError("Failed to build certificate chain")) << run.log.allErrors();
    EXPECT_TRUE(run.der.isEmpty());
}

TEST_F(CmsSign, SignersWithoutAUsableKeyOrSignatureOidAreRefused) {
    cmssign::CertList noKey, p256;
    ASSERT_TRUE(noKey.add(m_pki->file("srv.crt"), ""));
    ASSERT_TRUE(p256.add(m_pki->file("srv-p256")));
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
        // The buffer starts out non-empty to show that a refused signature neither clears nor
        // extends what the caller had in it.
        sign(run, c.signers, cades, kSignContent, false, false, c.hashId);
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(run.log.hasError(c.error)) << run.log.allErrors();
        EXPECT_TRUE(run.log.hasError("Failed to create one or more SignerInfos...")) << run.log.allErrors();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(run.der.getData()), run.der.getSize()), "kept");
    }
}

// The signed attributes of the first SignerInfo as `openssl cms -cmsout -print` shows them: one
// "object OID" line each, then their values, the nested ones as "d<depth> <type>[:value]" lines
// down to maxDepth; time values as "UTCTIME", octet-string dumps left out. Each pair of subst
// replaces a text (a serial number, a hash) by a name.
std::string signedAttrsText(const std::string &printed, const std::vector<std::pair<std::string, std::string>> &subst,
                            int maxDepth = 99) {
    // 12 is the length of "signedAttrs:". The first match belongs to the first SignerInfo, and the
    // next signatureAlgorithm heading closes its attributes. If either is missing, the text
    // returned matches no expectation, and the comparison fails with a readable reason.
    const size_t begin = printed.find("signedAttrs:");
    const size_t end = printed.find("signatureAlgorithm:", begin);
    if (begin == std::string::npos || end == std::string::npos) return "(no signer)";
    std::istringstream in(printed.substr(begin + 12, end - begin - 12));
    // Three shapes of line matter. One names the attribute, of which the OID in parentheses is
    // kept. One comes from openssl's ASN.1 dump: "5:d=2 hl=2 l= 9 prim: OBJECT :sha256" gives
    // depth 2 and the text "OBJECT :sha256", without offset and length. The third is the hex dump
    // of an octet string, recognised by four digits and a dash.
    static const std::regex object(R"(^object: .*\((.*)\)$)");
    static const std::regex parsed(R"(^\d+:d=(\d+)\s+hl=\d+\s+l=\s*\d+\s+(?:cons|prim):\s*(.*?)\s*$)");
    static const std::regex dump(R"(^[0-9a-f]{4} - )");
    std::string out, line;
    std::smatch m;
    while (std::getline(in, line)) {
        line = std::regex_replace(line, std::regex(R"(^\s+|\s+$)"), "");
        if (line.empty() || line == "set:" || std::regex_search(line, dump)) continue;
        if (std::regex_match(line, m, object)) {
            out += "object " + m[1].str() + "\n";
        } else if (std::regex_match(line, m, parsed)) {
            // A limit of 3 hides what is nested deeper, such as the inside of a CRL. With -1 no
            // line of this shape passes, and only the attribute and its outermost type remain.
            if (std::stoi(m[1].str()) <= maxDepth)
                out += "d" + m[1].str() + " " + std::regex_replace(m[2].str(), std::regex(R"(\s+)"), " ") + "\n";
        } else {
            out += (line.rfind("UTCTIME:", 0) == 0 ? std::string("UTCTIME") : line) + "\n";
        }
    }
    // After a replacement the search goes on at the same place, so the new text must not contain
    // the old one, or the loop would not end; a name such as SERIAL for a hexadecimal number meets
    // this. An empty search text is skipped, as it would match everywhere. Each pair works on the
    // result of the one before.
    for (const auto &p : subst)
        for (size_t at = out.find(p.first); !p.first.empty() && at != std::string::npos; at = out.find(p.first, at))
            out.replace(at, p.first.size(), p.second);
    return out;
}

// `openssl x509 -<what> -noout` of a certificate file: the value after '=', without colons.
std::string certValue(const std::string &certFile, const std::string &what) {
    // The argument may carry a second option, as only the first dash is added here: "fingerprint
    // -sha1" becomes "-fingerprint -sha1". From "sha1 Fingerprint=AB:CD" remains "ABCD", the form
    // in which openssl's ASN.1 dump prints the same octets, so that signedAttrsText can find and
    // replace it.
    std::string text = cmssign::openssl("x509 -noout -" + what + " -in " + certFile, nullptr);
    text = text.substr(text.find('=') + 1);
    return std::regex_replace(text, std::regex("[:\\s]"), "");
}

// A CRL of `openssl ca -gencrl` and an OCSP response of `openssl ocsp -respout` for srv.crt, both
// signed by the test PKI's intermediate.
bool makeRevocationData(const testsupport::TestPki &pki, const testsupport::TempDir &dir, DataBuffer &crl,
                        DataBuffer &ocsp) {
    // An empty index means that nothing is revoked and that the responder has no entry for
    // srv.crt. That is enough here, because the tests look at how the two objects are embedded,
    // not at what they say.
    testsupport::writeFile(dir.file("index.txt"), "");
    testsupport::writeFile(dir.file("crlnumber"), "1000\n");
    testsupport::writeFile(dir.file("ca.cnf"), "[ca]\ndefault_ca = ca\n[ca]\ndatabase = " + dir.file("index.txt") +
                                                   "\ncrlnumber = " + dir.file("crlnumber") +
                                                   "\ndefault_md = sha256\ndefault_crl_days = 30\n");
    bool ok1 = false, ok2 = false, ok3 = false, ok4 = false;
    const std::string ca = " -cert " + pki.file("inter.crt") + " -keyfile " + pki.file("inter.key");
    cmssign::openssl("ca -gencrl -config " + dir.file("ca.cnf") + ca + " -out " + dir.file("crl.pem"), &ok1);
    cmssign::openssl("crl -in " + dir.file("crl.pem") + " -outform DER -out " + dir.file("crl.der"), &ok2);
    cmssign::openssl("ocsp -no_nonce -issuer " + pki.file("inter.crt") + " -cert " + pki.file("srv.crt") + " -reqout " +
                         dir.file("req.der"),
                     &ok3);
    cmssign::openssl("ocsp -index " + dir.file("index.txt") + " -rsigner " + pki.file("inter.crt") + " -rkey " +
                         pki.file("inter.key") + " -CA " + pki.file("inter.crt") + " -reqin " + dir.file("req.der") +
                         " -respout " + dir.file("resp.der"),
                     &ok4);
    // The steps depend on each other: the DER form needs the PEM file, and the response needs the
    // request. A failed step shows in its own result, so the four are looked at together.
    if (!ok1 || !ok2 || !ok3 || !ok4) return false;
    const std::string crlDer = cmssign::fileText(dir.file("crl.der"));
    const std::string ocspDer = cmssign::fileText(dir.file("resp.der"));
    return crl.append(crlDer.data(), crlDer.size()) && ocsp.append(ocspDer.data(), ocspDer.size());
}

// A row compares the complete text of the signed attributes, in order, so an attribute too many
// fails it as much as a missing one. setup is a plain function pointer, null or a lambda without
// captures, and sets members of the _clsCades directly.
struct AttrCase {
    const char *name;
    const char *json; // the signing-attributes text; null keeps the default
    void (*setup)(_clsCades &cades);
    const char *uncommon;
    std::vector<std::string> expected; // lines of signedAttrsText
    int maxDepth = 99;
};

const char kIssuerName[] = "d0 cont [ 4 ]\nd1 SEQUENCE\nd2 SET\nd3 SEQUENCE\nd4 OBJECT :commonName\n"
                           "d4 UTF8STRING :Quorvel Test Intermediate\n";

std::string shifted(const std::string &lines, int by) {
    std::string out;
    std::istringstream in(lines);
    std::string line;
    // Only the depth number changes: "d1 SEQUENCE" moved by 5 gives "d6 SEQUENCE". Each line must
    // start with d and a number, since stoi throws otherwise.
    while (std::getline(in, line))
        out += "d" + std::to_string(std::stoi(line.substr(1)) + by) + line.substr(line.find(' ')) + "\n";
    return out;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

const char kCt[] = "object 1.2.840.113549.1.9.3\nOBJECT:pkcs7-data (1.2.840.113549.1.7.1)";
const char kSt[] = "object 1.2.840.113549.1.9.5\nUTCTIME";
// No value follows here, because signedAttrsText drops the dump of an octet string; whether the
// digest is right is left to the verifiers.
const char kMd[] = "object 1.2.840.113549.1.9.4\nOCTET STRING:";

std::vector<AttrCase> attrCases() {
    // The IssuerSerial of a signing-certificate attribute: a SEQUENCE at depth 3 that holds the
    // list of names and, beside that list at depth 4, the serial number. SERIAL is the name the
    // substitution puts in place of the number.
    const std::string issuerSerial1 = "d3 SEQUENCE\nd4 SEQUENCE\n" + shifted(kIssuerName, 5) + "d4 INTEGER :SERIAL";
    const std::string issuerSerial2 = issuerSerial1;
    // The same issuer in the other structure, which holds the bare name. substr(14) removes the
    // line "d0 cont [ 4 ]" with its line break, leaving the name at depth 1. One row cuts another
    // 12 characters off the front of the result, the line "d0 SEQUENCE", because there the tag [0]
    // takes the place of that SEQUENCE.
    const std::string issuerAndSerial =
        "d0 SEQUENCE\n" + shifted(std::string(kIssuerName).substr(14), 0) + "d1 INTEGER :SERIAL";
    // How a value is written in the JSON counts. The integer 1 brings contentType and
    // messageDigest along even when they are not named, as the signingTime and
    // cmsAlgorithmProtection rows show; the string "true" does not, so that row expects the
    // certificate attribute alone. ltvOcsp reacts to the boolean true but not to 1. The expected
    // order goes by length: with SHA-256 the contentType attribute starts 30 18, signingTime 30
    // 1C, algorithm protection 30 2D and messageDigest 30 2F.
    return {
        {"the default text", nullptr, nullptr, "", {kCt, kSt, kMd}},
        {"integer 1 adds contentType and messageDigest", "{\"signingTime\": 1}", nullptr, "", {kCt, kSt, kMd}},
        {"ltvOcsp 1 is not true",
         "{\"contentType\": 1, \"ltvOcsp\": 1}",
         [](_clsCades &c) { c.m_ltvEnabled = true; },
         "",
         {kCt, kMd}},
        {"algorithm protection",
         "{\"cmsAlgorithmProtection\": 1}",
         nullptr,
         "",
         {kCt,
          "object 1.2.840.113549.1.9.52\nSEQUENCE:\nd0 SEQUENCE\nd1 SEQUENCE\nd2 OBJECT :sha256\nd2 NULL\n"
          "d1 cont [ 1 ]\nd2 OBJECT :sha256WithRSAEncryption\nd2 NULL",
          kMd}},
        {"policy from the JSON",
         "{\"contentType\": 1, \"policyId\": {\"id\": \"1.2.3.4\", \"hash\": \"AAECAw==\", \"hashAlg\": \"sha512\", "
         "\"uri\": \"https://policy.quorvel.test/p\"}}",
         nullptr,
         "",
         {kCt, kMd,
          "object 1.2.840.113549.1.9.16.2.15\nSEQUENCE:\nd0 SEQUENCE\nd1 OBJECT :1.2.3.4\nd1 SEQUENCE\nd2 SEQUENCE\n"
          "d3 OBJECT :sha512\nd2 OCTET STRING [HEX DUMP]:00010203\nd1 SEQUENCE\nd2 SEQUENCE\n"
          "d3 OBJECT :id-smime-spq-ets-sqt-uri\nd3 IA5STRING :https://policy.quorvel.test/p"}},
        {"ICP-Brasil policy with its fixed hash and no URI",
         "{\"contentType\": 1, \"policyId\": {\"id\": \"2.16.76.1.7.1.1.2.2\", \"uri\": \"https://x.test/\"}}",
         nullptr,
         "",
         {kCt, kMd,
          "object 1.2.840.113549.1.9.16.2.15\nSEQUENCE:\nd0 SEQUENCE\nd1 OBJECT :2.16.76.1.7.1.1.2.2\nd1 SEQUENCE\n"
          "d2 SEQUENCE\nd3 OBJECT :sha256\n"
          "d2 OCTET STRING [HEX DUMP]:0F6FA2C6281981716C95C79899039844523B1C61C2C962289CDAC7811FEEE29E"}},
        {"policy from the properties",
         "{\"contentType\": 1}",
         [](_clsCades &c) {
             // The signingCertificate attribute expected in this row is not named in its JSON; it
             // comes with the CAdES switch. The 48 octets of the hash take 64 base64 characters
             // and appear as 96 hexadecimal digits in the dump.
             c.m_cadesEnabled = true;
             (void)c.m_policyOid.setFromUtf8("1.2.3.5");
             (void)c.m_policyUri.setFromUtf8("https://policy.quorvel.test/legacy");
             // 48 bytes: named SHA-384 by its length.
             (void)c.m_policyHashB64.setFromUtf8("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
         },
         "",
         {kCt, kMd,
          "object 1.2.840.113549.1.9.16.2.12\nSEQUENCE:\nd0 SEQUENCE\nd1 SEQUENCE\nd2 SEQUENCE\n"
          "d3 OCTET STRING [HEX DUMP]:SHA1\n" +
              issuerSerial1,
          "object 1.2.840.113549.1.9.16.2.15\nSEQUENCE:\nd0 SEQUENCE\nd1 OBJECT :1.2.3.5\nd1 SEQUENCE\nd2 SEQUENCE\n"
          "d3 OBJECT :sha384\nd2 OCTET STRING [HEX DUMP]:" +
              std::string(96, '0') +
              "\nd1 SEQUENCE\nd2 SEQUENCE\nd3 OBJECT :id-smime-spq-ets-sqt-uri\n"
              "d3 IA5STRING :https://policy.quorvel.test/legacy"}},
        {"content hints",
         "{\"contentType\": 1, \"contentHint\": {\"text\": \" ticket \", \"oid\": \"1.2.840.113549.1.7.1\"}}",
         nullptr,
         "",
         {kCt, "object 1.2.840.113549.1.9.16.2.4\nSEQUENCE:\nd0 SEQUENCE\nd1 UTF8STRING :ticket\nd1 OBJECT :pkcs7-data",
          kMd}},
        {"signingCertificate",
         "{\"contentType\": 1, \"signingCertificate\": 1}",
         nullptr,
         "",
         {kCt, kMd,
          "object 1.2.840.113549.1.9.16.2.12\nSEQUENCE:\nd0 SEQUENCE\nd1 SEQUENCE\nd2 SEQUENCE\n"
          "d3 OCTET STRING [HEX DUMP]:SHA1\n" +
              issuerSerial1}},
        {"signingCertificateV2 \"true\" wins over the CAdES switch",
         "{\"signingCertificateV2\": \"true\"}",
         [](_clsCades &c) { c.m_cadesEnabled = true; },
         "",
         {"object 1.2.840.113549.1.9.16.2.47\nSEQUENCE:\nd0 SEQUENCE\nd1 SEQUENCE\nd2 SEQUENCE\nd3 SEQUENCE\n"
          "d4 OBJECT :sha256\nd4 NULL\nd3 OCTET STRING [HEX DUMP]:SHA256\n" +
          issuerSerial2}},
        {"forced V2 without the issuer serial",
         "{\"contentType\": 1, \"signingCertificate\": 1}",
         [](_clsCades &c) { c.m_forceSigningCertV2 = true; },
         "NoSigningCertV2IssuerSerial",
         {kCt, kMd,
          "object 1.2.840.113549.1.9.16.2.47\nSEQUENCE:\nd0 SEQUENCE\nd1 SEQUENCE\nd2 SEQUENCE\nd3 SEQUENCE\n"
          "d4 OBJECT :sha256\nd4 NULL\nd3 OCTET STRING [HEX DUMP]:SHA256"}},
        {"capabilities, recipient info and key preference",
         "{\"contentType\": 1, \"sMIMECapabilities\": 1, \"microsoftRecipientInfo\": 1, \"encrypKeyPref\": 1}",
         nullptr,
         "",
         {kCt, kMd, "object 1.3.6.1.4.1.311.16.4\nSEQUENCE:\n" + issuerAndSerial,
          "object 1.2.840.113549.1.9.16.2.11\n(unknown):\nd0 cont [ 0 ]\n" + issuerAndSerial.substr(12),
          "object 1.2.840.113549.1.9.15\nSEQUENCE:\nd0 SEQUENCE\nd1 SEQUENCE\nd2 OBJECT :aes-128-cbc\nd1 SEQUENCE\n"
          "d2 OBJECT :des-ede3-cbc\nd1 SEQUENCE\nd2 OBJECT :rc2-cbc\nd2 INTEGER :80\nd1 SEQUENCE\nd2 OBJECT :rc2-cbc\n"
          "d2 INTEGER :40\nd1 SEQUENCE\nd2 OBJECT :des-cbc\nd1 SEQUENCE\nd2 OBJECT :rc2-cbc\nd2 INTEGER :28"}},
        {"revocation values",
         "{\"contentType\": 1, \"ltvOcsp\": true}",
         nullptr,
         "",
         {kCt, kMd,
          "object 1.2.840.113583.1.1.8\nSEQUENCE:\nd0 SEQUENCE\nd1 cont [ 0 ]\nd2 SEQUENCE\nd3 SEQUENCE\n"
          "d1 cont [ 1 ]\nd2 SEQUENCE\nd3 SEQUENCE"},
         3},
        {"every signed attribute at once",
         "{\"contentType\": 1, \"signingTime\": 1, \"messageDigest\": 1, \"cmsAlgorithmProtection\": 1, "
         "\"policyId\": {\"id\": \"1.2.3.4\", \"hash\": \"AAECAw==\", \"hashAlg\": \"sha256\"}, "
         "\"contentHint\": {\"text\": \"ticket\", \"oid\": \"1.2.840.113549.1.7.1\"}, \"signingCertificateV2\": 1, "
         "\"sMIMECapabilities\": 1, \"microsoftRecipientInfo\": 1, \"encrypKeyPref\": 1, \"ltvOcsp\": true}",
         nullptr,
         "",
         {kCt, kSt, "object 1.2.840.113549.1.9.16.2.4\nSEQUENCE:", "object 1.2.840.113549.1.9.16.2.15\nSEQUENCE:",
          "object 1.2.840.113549.1.9.52\nSEQUENCE:", kMd, "object 1.3.6.1.4.1.311.16.4\nSEQUENCE:",
          "object 1.2.840.113549.1.9.16.2.11\n(unknown):", "object 1.2.840.113549.1.9.15\nSEQUENCE:",
          "object 1.2.840.113549.1.9.16.2.47\nSEQUENCE:", "object 1.2.840.113583.1.1.8\nSEQUENCE:"},
         -1},
    };
}

// Each combination of signed attributes is written with the encodings expected, the SET in DER order
// (X.690 11.6: by the attributes' encodings, so by their lengths first), and verifies with openssl,
// with certtool (which re-encodes the set in DER order before it checks the signature) and with our
// verifier.
TEST_F(CmsSign, EverySignedAttributeCombinationIsInDerOrderAndVerifiesThreeWays) {
    if (!haveTools()) SKIP_OR_FAIL() << "openssl or certtool is not installed";
    testsupport::TempDir dir;
    DataBuffer crl, ocsp;
    ASSERT_TRUE(makeRevocationData(*m_pki, dir, crl, ocsp));
    // Serial number and fingerprints belong to the certificate of the test PKI in use, so they
    // cannot stand in the table and are swapped for names.
    const std::vector<std::pair<std::string, std::string>> subst = {
        {certValue(m_pki->file("srv.crt"), "serial"), "SERIAL"},
        {certValue(m_pki->file("srv.crt"), "fingerprint -sha1"), "SHA1"},
        {certValue(m_pki->file("srv.crt"), "fingerprint -sha256"), "SHA256"},
    };
    cmssign::CertList signers;
    ASSERT_TRUE(signers.add(m_pki->file("srv")));
    // A row that expects no message digest attribute is only compared, not passed to the
    // verifiers, since CMS requires that attribute whenever signed attributes are present. This is
    // the row with the string "true".
    for (const AttrCase &c : attrCases()) {
        SCOPED_TRACE(c.name);
        _clsCades cades;
        if (c.json) {
            ASSERT_TRUE(cades.m_signingAttributes.setFromUtf8(c.json));
        }
        if (c.setup) c.setup(cades);
        // Revocation data is enabled and supplied in each row, after setup has run, so that the
        // JSON alone decides whether the attribute appears.
        cades.m_ltvEnabled = true;
        auto *crlCopy = new DataBuffer, *ocspCopy = new DataBuffer;
        ASSERT_TRUE(crlCopy->appendDb(crl) && ocspCopy->appendDb(ocsp));
        ASSERT_TRUE(cades.m_crls.appendObject(crlCopy) && cades.m_ocspResponses.appendObject(ocspCopy));
        SignRun run;
        (void)run.log.uncommonOptions().setString(c.uncommon);
        sign(run, signers, cades, kSignContent, true, false, kHashSha256);
        ASSERT_TRUE(run.ok) << run.log.allErrors();
        EXPECT_EQ(signedAttrsText(printed(run.der), subst, c.maxDepth), joined(c.expected));
        const std::string der(reinterpret_cast<const char *>(run.der.getData()), run.der.getSize());
        if (std::string(c.name) == "revocation values") {
            // The printed text of this row stops at depth 3, so the octets of the CRL and of the
            // response are searched for directly; they have to be embedded unchanged.
            EXPECT_NE(der.find(std::string(reinterpret_cast<const char *>(crl.getData()), crl.getSize())),
                      std::string::npos);
            EXPECT_NE(der.find(std::string(reinterpret_cast<const char *>(ocsp.getData()), ocsp.getSize())),
                      std::string::npos);
        }
        // With the attributes every signature needs, the signature verifies (with -cades when a
        // signingCertificate attribute is there).
        if (joined(c.expected).find(kMd) != std::string::npos) {
            const bool ess = joined(c.expected).find("2.16.2.12") != std::string::npos ||
                             joined(c.expected).find("2.16.2.47") != std::string::npos;
            EXPECT_EQ(externalVerify(run.der, kSignContent, true, ess, m_pki->file("ca.crt")), "");
            EXPECT_EQ(ownVerify(run.der, kSignContent, true), "");
        }
    }
}

TEST_F(CmsSign, ATimeStampIsAskedForOnlyWhenEnabledAndItsFailureFailsTheSignature) {
    cmssign::CertList signers;
    ASSERT_TRUE(signers.add(m_pki->file("srv-p256")));
    // Only the boolean true asks for a time stamp; the integer 1 counts as off, like false. The
    // third row names a local port where no time-stamp server is expected to answer, so the
    // request fails.
    struct {
        const char *json;
        bool ok;
    } const cases[] = {
        {"{\"contentType\": 1, \"messageDigest\": 1, \"timestampToken\": {\"enabled\": false}}", true},
        {"{\"contentType\": 1, \"messageDigest\": 1, \"timestampToken\": {\"enabled\": 1}}", true},
        {"{\"contentType\": 1, \"messageDigest\": 1, \"timestampToken\": {\"enabled\": true, "
         "\"tsaUrl\": \"http://127.0.0.1:9/\"}}",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        _clsCades cades;
        ASSERT_TRUE(cades.m_signingAttributes.setFromUtf8(c.json));
        SignRun run;
        sign(run, signers, cades, kSignContent, false, false, kHashSha256);
        EXPECT_EQ(run.ok, c.ok) << run.log.allErrors();
        // A signature without the time stamp that was asked for is not handed out: the failure
        // leaves the buffer empty.
        EXPECT_EQ(run.der.isEmpty(), !c.ok);
        EXPECT_EQ(run.log.hasError("Some or all of the unauthenticated attributes could not be created."), !c.ok);
        if (c.ok) {
            EXPECT_NE(printed(run.der).find("unsignedAttrs:\n          <ABSENT>"), std::string::npos);
        }
    }
}

// A CAdES-T signature against the loopback TSA (tests/peers/tsa_http.py running `openssl ts -reply`):
// the message, signed attributes (whose fixed order was not DER's) and the unsigned token, verifies
// with openssl, certtool and our verifier checking its token, and the token is `openssl ts
// -verify`'s valid stamp of the signature value.
TEST_F(CmsSign, ACadesTSignatureCarriesATokenOverItsSignatureValue) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::TempDir dir;
    const std::string d = dir.path();
    bool ok = false;
    // The TSA's certificate is self-signed and has timeStamping as its one extended key usage,
    // marked critical, as RFC 3161 demands of a time-stamping certificate.
    cmssign::openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/tsa.key -out " +
                         d + "/tsa.crt -days 30 -subj /CN=TSA -addext extendedKeyUsage=critical,timeStamping",
                     &ok);
    ASSERT_TRUE(ok);
    testsupport::writeFile(d + "/tsaserial", "01\n");
    // The digests entry lists what the TSA accepts as message imprints, and must include the
    // hashAlg named in the JSON below, sha256. The certs entry is what it adds when a request asks
    // for its certificate, as requestTsaCert does.
    testsupport::writeFile(d + "/tsa.cnf", "[ tsa ]\ndefault_tsa = tsa1\n[ tsa1 ]\nserial = " + d +
                                               "/tsaserial\nsigner_cert = " + d + "/tsa.crt\nsigner_key = " + d +
                                               "/tsa.key\ncerts = " + d +
                                               "/tsa.crt\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                               "digests = sha256, sha384, sha512\ness_cert_id_alg = sha256\n");
    testsupport::Peer tsa;
    ASSERT_TRUE(tsa.start("/usr/bin/python3 " + testsupport::peerScript("tsa_http.py") + " " + d + "/tsa.cnf " + d, 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(tsa.readyPort()) + "/tsa";

    cmssign::CertList signers;
    ASSERT_TRUE(signers.add(m_pki->file("srv-p256")));
    _clsCades cades;
    ASSERT_TRUE(cades.m_signingAttributes.setFromUtf8(
        ("{\"contentType\": 1, \"signingTime\": 1, \"messageDigest\": 1, \"sMIMECapabilities\": 1, "
         "\"contentHint\": {\"text\": \"ticket\", \"oid\": \"1.2.840.113549.1.7.1\"}, \"timestampToken\": "
         "{\"enabled\": true, "
         "\"tsaUrl\": \"" +
         url + "\", \"hashAlg\": \"sha256\", \"requestTsaCert\": true, \"addNonce\": true}}")
            .c_str()));
    SignRun run;
    sign(run, signers, cades, kSignContent, false, false, kHashSha256);
    ASSERT_TRUE(run.ok) << run.log.allErrors();
    EXPECT_EQ(externalVerify(run.der, kSignContent, false, false, m_pki->file("ca.crt")), "");

    cmstest::Loaded m;
    DataBuffer out;
    bool verified = false;
    // The fourth argument is true here and false in ownVerify(): this run also checks the token.
    ASSERT_TRUE(cmsverify::loadAndVerify(m, run.der, nullptr, true, false, verified, out));
    EXPECT_TRUE(verified) << m.log.allErrors();

    // The token: the value of the one unsigned attribute.
    ASSERT_EQ(m.p7.m_unauthAttrsDer.getSize(), 1);
    auto *unauth = static_cast<DataBuffer *>(m.p7.m_unauthAttrsDer.elementAt(0));
    ASSERT_NE(unauth, nullptr);
    testsupport::RecordingLog log;
    RcRef<Asn1> attrs(DecodeToAsn(unauth->getData(), unauth->getSize(), nullptr, log));
    ASSERT_TRUE(attrs && attrs->numSubItems() == 1);
    // An attribute is a SEQUENCE of an OID and a SET of values: item 0 of the outer set is the
    // attribute, its item 1 the SET, and item 0 of that the token.
    Asn1 *values = attrs->getSubItem(0)->getSubItem(1);
    ASSERT_TRUE(values && values->getSubItem(0));
    DataBuffer token, sig;
    ASSERT_TRUE(values->getSubItem(0)->encodeDer(token, false, log));
    // The time stamp covers the signature value of the SignerInfo, not the content, so these
    // octets are what has to be hashed.
    ASSERT_TRUE(m.p7.m_signedData && m.p7.m_signedData->getSignerSignature(0, sig));
    cmssign::writeDer(d + "/token.der", token);
    cmssign::writeDer(d + "/sig.bin", sig);
    // With -r openssl prints the digest first, then a blank and the file name; the cut at the
    // blank keeps the digits.
    std::string digest = cmssign::openssl("dgst -sha256 -r " + d + "/sig.bin", &ok);
    digest = digest.substr(0, digest.find(' '));
    // "-token_in" says that the file holds a bare token and not a whole response from the TSA. The
    // digest was computed here from the signature, so success ties the token to this message; the
    // self-signed TSA certificate serves as its own trust anchor.
    const std::string text = cmssign::openssl(
        "ts -verify -token_in -in " + d + "/token.der -digest " + digest + " -CAfile " + d + "/tsa.crt", &ok);
    EXPECT_TRUE(ok) << text;
    EXPECT_NE(text.find("Verification: OK"), std::string::npos) << text;
}

} // namespace
