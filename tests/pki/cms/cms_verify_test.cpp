// CMS signature verification over the messages of tests/pki/cms/cms_messages.py: what openssl cms,
// certtool and python3-cryptography sign verifies, with the signer certificates, signing times and
// JSON record that `openssl cms -cmsout -print` reads; the forgeries and tamperings asn1crypto makes
// do not; time-stamp tokens of `openssl ts -reply`, alone and inside signatures; the check of the
// signers' chains; the NIST PKITS S/MIME signatures against `openssl smime -verify -noverify`.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cms/cmstest.h"
#include "pki/cms/cmsverifytest.h"
#include "pki/x509/pkitest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/lastjsonops.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/x509.h"

using namespace sarvik;

namespace cmsverify {

namespace {

std::string verifyHex(const DataBuffer &db) {
    return testsupport::toHex(db.getData(), db.getSize());
}

std::string verifyUpperNoZeros(std::string s) {
    for (char &c : s)
        c = char(toupper(static_cast<unsigned char>(c)));
    const size_t first = s.find_first_not_of('0');
    return first == std::string::npos ? "0" : s.substr(first);
}

std::vector<std::string> verifySplit(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        out.push_back(part);
    return out;
}

std::string jsonText(Verification &v, const std::string &path) {
    auto *json = static_cast<ClsJsonObject *>(v.m.log.getLastJsonData());
    StringBuffer out;
    LogNull quiet;
    if (!json || !json->stringAtPath(path.c_str(), out, quiet)) return "<none>";
    return out.getString();
}

// The signer fields of a summary line: "ias:SERIAL:CN" or "ski:HEX", digest OID, signature OID, md.
struct ExpectedSigner {
    std::string sid, digestOid, sigOid, md;
};
std::vector<ExpectedSigner> expectedSigners(const std::string &summary) {
    std::vector<ExpectedSigner> out;
    for (const std::string &field : verifySplit(summary, ' ')) {
        if (field.rfind("signer=", 0) != 0) continue;
        const std::vector<std::string> parts = verifySplit(field.substr(7), ';');
        out.push_back({parts[0], parts[1], parts[2], parts[3].substr(3)});
    }
    return out;
}

TEST(CmsVerify, MessagesOfThreeToolsVerifyAsOpensslReadsThem) {
    NEED_MESSAGES();
    int checked = 0;
    for (const auto &[name, expected] : cmstest::messages().expected) {
        // openssl names rsaEncryption for the PSS signature of a PSS-only key, and refuses it itself.
        if (name.rfind("sign-", 0) != 0 || name == "sign-psskey-noattr") continue;
        SCOPED_TRACE(name);
        ASSERT_EQ(expected.rfind("unavailable", 0), std::string::npos) << expected;
        const bool detached = expected.find(" content=- ") != std::string::npos;
        Verification v(name, detached ? "msg.txt" : "");
        ASSERT_TRUE(v.loaded) << v.m.log.all();
        EXPECT_TRUE(v.verified) << v.m.log.all();
        ++checked;
        // The outcome line of a DSA or ECC signer: one more full stop without signed attributes.
        const std::string kind = name.rfind("sign-dsa", 0) == 0           ? "DSA"
                                 : name.find("p256") != std::string::npos ? "ECC"
                                                                          : "";
        if (!kind.empty()) {
            const bool noAttrs = name.find("noattr") != std::string::npos;
            EXPECT_TRUE(v.m.log.has("I:" + kind + (noAttrs ? " signature verified.." : " signature verified.")))
                << v.m.log.all();
        }
        if (!detached) {
            EXPECT_TRUE(v.content.equals(v.m.p7.m_signedData->m_content));
            EXPECT_FALSE(v.content.isEmpty());
        }
        const std::vector<ExpectedSigner> signers = expectedSigners(expected);
        const std::vector<std::string> times =
            verifySplit(testsupport::readFile(cmstest::messages().dir.file(name + ".times")), '\n');
        ASSERT_EQ(v.m.p7.numSignerCerts(), int(signers.size()));
        for (int i = 0; i < int(signers.size()); ++i) {
            SCOPED_TRACE(i);
            const ExpectedSigner &s = signers[i];
            SarvikX509 *cert = v.m.p7.getSignerCert(i);
            ASSERT_NE(cert, nullptr);
            const std::string at = "pkcs7.verify.signerInfo[" + std::to_string(i) + "].";
            if (s.sid.rfind("ski:", 0) == 0) {
                StringBuffer ski;
                LogNull quiet;
                ASSERT_TRUE(cert->getSubjectKeyIdentifier(ski, quiet));
                DataBuffer id;
                ASSERT_TRUE(decodeBase64(ski.getString(), ski.getSize(), id));
                EXPECT_EQ("ski:" + verifyHex(id), s.sid);
                EXPECT_EQ(jsonText(v, at + "cert.subjectKeyIdentifier"), ski.getString());
            } else {
                XString serial;
                ASSERT_TRUE(cert->getSerialNumberHex(serial));
                EXPECT_EQ(verifyUpperNoZeros(serial.getUtf8()), verifySplit(s.sid, ':')[1]);
                EXPECT_EQ(verifyUpperNoZeros(jsonText(v, at + "cert.serialNumber")), verifySplit(s.sid, ':')[1]);
            }
            StringBuffer time;
            EXPECT_TRUE(v.m.p7.getSignerSigningTime(i, time));
            EXPECT_EQ(time.isEmpty() ? std::string("-") : std::string(time.getString()), times.at(i));
            EXPECT_EQ(jsonText(v, at + "cert.digestAlgOid"), s.digestOid);
            EXPECT_EQ(jsonText(v, at + "signingAlgOid"), s.sigOid);
            if (s.md != "-") {
                DataBuffer md;
                const std::string b64 = jsonText(v, at + "messageDigest");
                ASSERT_TRUE(decodeBase64(b64.c_str(), uint32_t(b64.size()), md));
                EXPECT_EQ(verifyHex(md), s.md);
                EXPECT_EQ(jsonText(v, at + "signingTime"), times.at(i));
            }
        }
    }
    EXPECT_GE(checked, 22);
}

TEST(CmsVerify, TamperedAndForgedSignaturesAreRefused) {
    NEED_MESSAGES();
    struct Case {
        const char *name;
        const char *content; // detached: the file checked against
        bool verifies;
        const char *line; // a line the log must hold
    } cases[] = {
        {"reject-content-flip", "", false, "E:SHA256 message digest does not match."},
        {"reject-attr-flip", "", false, "E:Authenticated attributes DER digest does not match the decrypted digest."},
        {"reject-sig-flip", "", false, "E:Authenticated attributes DER digest does not match the decrypted digest."},
        {"reject-no-digest", "", false, "E:The signed attributes hold no messageDigest."},
        // The SHA-1 DigestInfo inside does not stand for the SHA-256 the signer names.
        {"reject-digestinfo-sha1", "", false,
         "E:Authenticated attributes DER digest does not match the decrypted digest."},
        {"reject-digestinfo-trailing", "", false, "E:ASN.1 has additional data."},
        {"reject-e3-forgery", "", false, "E:Authenticated attributes DER digest does not match the decrypted digest."},
        {"e3-genuine", "", true, "I:Digest of authenticated attributes DER matches."},
        // The token's messageDigest covers its TSTInfo, whose imprint was changed to fit other.txt.
        {"reject-tst-imprint", "other.txt", false, "E:SHA256 message digest does not match."},
        {"ts-token", "msg.txt", true, "I:All digests verified."},
        {"ts-token", "other.txt", false, "E:SHA256 message digest does not match."},
        {"reject-md5", "", false, "E:MD5 and MD2 signatures are not accepted."},
        // openssl names rsaEncryption for the PSS signature of a PSS-only key.
        {"sign-psskey-noattr", "", false, "E:The signature algorithm does not fit the signer's key."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.content);
        Verification v(c.name, c.content);
        ASSERT_TRUE(v.loaded) << v.m.log.all();
        EXPECT_EQ(v.verified, c.verifies) << v.m.log.all();
        EXPECT_TRUE(v.m.log.has(c.line)) << v.m.log.all();
        // The opaque form hands its content back whatever the verdict.
        if (!*c.content) {
            EXPECT_TRUE(v.content.equals(v.m.p7.m_signedData->m_content));
        }
    }
    Verification md5("reject-md5", "");
    EXPECT_EQ(jsonText(md5, "pkcs7.verify.digestAlgorithms[0]"), "md5"); // still computed and recorded
    EXPECT_TRUE(md5.m.log.hasPrefix("D:messageDigestSize=16"));
    EXPECT_FALSE(md5.m.log.hasError("MD5 message digest does not match."));
}

TEST(CmsVerify, TimeStampTokensOfOpensslTs) {
    NEED_MESSAGES();
    const std::string expected = cmstest::messages().expected.at("ts-token");
    ASSERT_EQ(expected.rfind("token:", 0), 0u) << expected;
    {
        Verification v("ts-token", "");
        ASSERT_TRUE(v.loaded) << v.m.log.all();
        EXPECT_EQ(verifyHex(v.m.p7.m_signedData->m_tstImprint), expected.substr(6));
        EXPECT_EQ(v.m.p7.m_signedData->m_tstImprintHashAlg, int(kHashSha256));
        EXPECT_TRUE(v.verified) << v.m.log.all();
        EXPECT_EQ(v.content.byteAt(0), 0x30); // the TSTInfo
    }
    const std::string token = "pkcs7.verify.signerInfo[0].unauthAttr.\"1.2.840.113549.1.9.16.2.14\".";
    struct Case {
        const char *name;
        bool validate; // the CMS option "ValidateTimestampTokens"
        bool verifies;
        const char *path; // the attribute's JSON prefix (token when empty)
        const char *tokenVerified;
        const char *digestMatches;
        const char *validated;
    } cases[] = {
        {"tsign-good", false, true, "", "true", "true", "true"},
        {"tsign-good", true, true, "", "true", "true", "true"},
        // A token over another signature is recorded as such, and fails its signer when asked to.
        {"tsign-other", false, true, "", "true", "false", "false"},
        {"tsign-other", true, false, "", "true", "false", "false"},
        {"tsign-second", true, true, "pkcs7.verify.signerInfo[1].unauthAttr.\"1.2.840.113549.1.9.16.2.14\".", "true",
         "true", "true"},
        // Tokens two levels deep are validated; a third level is not, which fails the levels above
        // it when valid tokens are required.
        {"nest-2", true, true, "", "true", "true", "true"},
        {"nest-3", false, true, "", "true", "true", "true"},
        {"nest-3", true, false, "", "false", "<none>", "false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.validate ? " validating" : ""));
        Verification v(c.name, "", c.validate);
        ASSERT_TRUE(v.loaded) << v.m.log.all();
        EXPECT_EQ(v.verified, c.verifies) << v.m.log.all();
        const std::string at = *c.path ? c.path : token;
        EXPECT_EQ(jsonText(v, at + "timestampSignatureVerified"), c.tokenVerified);
        EXPECT_EQ(jsonText(v, at + "tstInfo.messageImprint.digestMatches"), c.digestMatches);
        EXPECT_EQ(jsonText(v, at + "timestampTokenValidated"), c.validated);
        EXPECT_EQ(jsonText(v, at + "name"), "timestampToken");
        EXPECT_NE(v.m.p7.m_signedData->m_timestampToken, nullptr);
        // The message's own certificates stay where the loader recorded them.
        EXPECT_NE(jsonText(v, "pkcs7.verify.certs[0].serial"), "<none>");
        EXPECT_EQ(v.m.log.hasError("A time-stamp token nested this deep is not validated."),
                  std::string(c.name) == "nest-3");
        if (std::string(c.tokenVerified) != "true") continue;
        EXPECT_EQ(jsonText(v, at + "tstInfo.tsaPolicyId"), "1.2.3.4.1");
        EXPECT_EQ(jsonText(v, at + "tstInfo.messageImprint.hashAlg"), "sha256");
        EXPECT_NE(jsonText(v, at + "tstInfo.genTime").find('Z'), std::string::npos);
        EXPECT_NE(jsonText(v, at + "tstInfo.serialNumber"), "<none>");
    }
}

// The log's JSON object is a diagnostics sink; whether a token is checked must not depend on it.
TEST(CmsVerify, TokensAreValidatedWithoutTheLogsJsonObject) {
    NEED_MESSAGES();
    struct NoJsonOps {
        NoJsonOps() { setLastJsonOps(nullptr); }
        ~NoJsonOps() { setLastJsonOps(&jsonObjectLastJsonOps()); }
    };
    struct Case {
        const char *name;
        bool validate;
        bool verifies;
    } cases[] = {
        {"tsign-other", true, false}, {"tsign-other", false, true}, {"tsign-good", true, true},
        {"nest-2", true, true},       {"nest-3", true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.validate ? " validating" : ""));
        NoJsonOps noJson;
        Verification v(c.name, "", c.validate);
        ASSERT_TRUE(v.loaded) << v.m.log.all();
        EXPECT_EQ(v.m.log.getLastJsonData(), nullptr);
        EXPECT_EQ(v.verified, c.verifies) << v.m.log.all();
        EXPECT_TRUE(v.m.log.has("{validateTimestampToken")) << v.m.log.all();
        EXPECT_EQ(v.m.log.hasError("imprint hash does not match the hash of the signature."),
                  std::string(c.name) == "tsign-other");
    }
}

TEST(CmsVerify, SignersThatCountAndSignersThatDoNot) {
    NEED_MESSAGES();
    {
        Verification v("edge-no-signers", "");
        EXPECT_FALSE(v.verified);
        EXPECT_TRUE(v.m.log.has("I:All digests verified."));
        EXPECT_TRUE(v.m.log.hasError("Failed to verify signature."));
    }
    {
        Verification v("edge-sha256-twice", "");
        EXPECT_TRUE(v.verified) << v.m.log.all();
        EXPECT_EQ(jsonText(v, "pkcs7.verify.digestAlgorithms[0]"), "sha256");
        EXPECT_EQ(jsonText(v, "pkcs7.verify.digestAlgorithms[1]"), "<none>");
        EXPECT_EQ(v.m.log.count("I:Computing SHA256 message digest.."), 1);
    }
    {
        Verification v("sign-noattr", ""); // no signed attributes: the content digest is signed
        EXPECT_TRUE(v.verified);
        EXPECT_TRUE(v.m.log.hasError("SignerInfo message digest is empty."));
    }
    {
        Verification v("env-one", "");
        EXPECT_FALSE(v.verified);
        EXPECT_TRUE(v.m.log.hasError("Cannot verify opaque signature -- not a PKCS7 SignedData object."));
    }
}

// A message verifies only when every signer does, as `openssl cms -verify` decides: a co-signer whose
// signature lost a bit (asn1crypto flipped it in what `openssl cms -sign` made with two signers), or
// whose certificate is missing, fails the message. Only the signers that verified are listed, in
// message order, and the log names each one that did not.
TEST(CmsVerify, EverySignerMustVerifyAsOpensslDecides) {
    NEED_MESSAGES();
    const std::vector<ExpectedSigner> two = expectedSigners(cmstest::messages().expected.at("sign-two"));
    ASSERT_EQ(two.size(), 2u);
    struct Case {
        const char *name;
        bool verifies;
        std::vector<int> listed; // the signers of sign-two listed, in order
        int failed;              // the signer named as failed (from 1), 0 for none
    } cases[] = {
        {"sign-two", true, {0, 1}, 0},
        {"edge-second-only", false, {1}, 1},  // the first signer's signature is broken
        {"edge-first-only", false, {0}, 2},   // the second signer's
        {"edge-cert-missing", false, {1}, 1}, // the first signer's certificate is not in the message
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int rc = -1;
        const std::string out = testsupport::runCommand("openssl cms -verify -noverify -inform DER -in '" +
                                                            cmstest::messages().dir.file(std::string(c.name) + ".der") +
                                                            "' -out /dev/null 2>&1",
                                                        &rc);
        EXPECT_EQ(rc == 0, c.verifies) << out;
        Verification v(c.name, "");
        ASSERT_TRUE(v.loaded) << v.m.log.all();
        EXPECT_EQ(v.verified, c.verifies) << v.m.log.all();
        ASSERT_EQ(v.m.p7.numSignerCerts(), int(c.listed.size()));
        for (size_t i = 0; i < c.listed.size(); ++i) {
            XString serial;
            ASSERT_TRUE(v.m.p7.getSignerCert(int(i))->getSerialNumberHex(serial));
            EXPECT_EQ(verifyUpperNoZeros(serial.getUtf8()), verifySplit(two[size_t(c.listed[i])].sid, ':')[1]);
        }
        int named = 0;
        for (const std::string &e : v.m.log.errors())
            named += e.find(" did not verify (") != std::string::npos;
        EXPECT_EQ(named, c.failed ? 1 : 0) << v.m.log.allErrors();
        if (!c.failed) continue;
        // Named by its place, serial and issuer.
        const std::vector<std::string> sid = verifySplit(two[size_t(c.failed - 1)].sid, ':');
        std::string issuer = sid[2];
        for (char &ch : issuer)
            if (ch == '+') ch = ' ';
        const std::string prefix = "E:Signer " + std::to_string(c.failed) + " of 2 did not verify (serial ";
        bool found = false;
        for (const std::string &line : v.m.log.lines)
            if (line.rfind(prefix, 0) == 0)
                found = verifyUpperNoZeros(line.substr(prefix.size(), line.find(',') - prefix.size())) == sid[1] &&
                        line.find(", issuer " + issuer + ").") != std::string::npos;
        EXPECT_TRUE(found) << v.m.log.allErrors();
    }
}

TEST(CmsVerify, SignerChainsEndAtATrustAnchorWhenAskedFor) {
    NEED_MESSAGES();
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted);
        std::unique_ptr<testsupport::TrustedTestRoot> root;
        if (trusted) root = std::make_unique<testsupport::TrustedTestRoot>(cmstest::messages().pkiDir + "/ca.crt");
        Verification plain("sign-certfile", "msg.txt");
        EXPECT_TRUE(plain.verified); // off by default: the signatures alone
        EXPECT_FALSE(plain.m.p7.m_signedData->m_signerCertChainsChecked);
        Verification v("sign-certfile", "msg.txt", false, true);
        EXPECT_EQ(v.verified, trusted) << v.m.log.all();
        EXPECT_TRUE(v.m.p7.m_signedData->m_signerCertChainsChecked);
        EXPECT_EQ(v.m.p7.m_signedData->m_signerCertChainsVerified, trusted);
        // Without the intermediate in the message its issuer is not found.
        Verification alone("sign-sha384-detached", "msg.txt", false, true);
        EXPECT_FALSE(alone.verified);
        EXPECT_TRUE(alone.m.log.hasError("Failed to find issuer certificate.")) << alone.m.log.all();
    }
}

// Certificates are kept apart by their issuer's encoding and serial number: of two with serial 7
// whose issuers differ only by a trailing NUL (which the comparison maps away), the one held first
// does not hide the other, and a message signed by either verifies, as openssl cms -verify finds
// with the other given as well.
TEST(CmsVerify, SignersWhoseIssuersCompareAlikeAreEachTried) {
    SKIP_WITHOUT_PEER("openssl");
    pkitest::OpenSslPki pki;
    const std::string leafExt = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
    pki.makeCert("ca1", "/CN=Twin CA", "", pkitest::kCaExt);
    pki.makeCert("ca2", "/CN=Twin CAx", "", pkitest::kCaExt);
    pki.makeCert("first", "/CN=First Signer", "ca1", leafExt, 30, "sha256", "7");
    pki.makeCert("second", "/CN=Second Signer", "ca2", leafExt, 30, "sha256", "7");
    pki.resign("second", "ca2", [](std::string &tbs) {
        const size_t at = tbs.find("Twin CAx");
        ASSERT_NE(at, std::string::npos);
        tbs[at + 7] = '\0';
    });
    std::ofstream(pki.path("msg.txt")) << "Billets pour le concert du 12.\n";
    const struct { const char *held, *signer; } cases[] = {{"first", "second"}, {"second", "first"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.signer);
        const std::string message = std::string(c.signer) + ".p7m";
        pki.openssl(std::string("cms -sign -nodetach -binary -signer ") + c.signer + ".pem -inkey " + c.signer +
                    ".key -in msg.txt -outform DER -out " + message);
        bool opensslOk = false;
        const std::string said = pki.openssl("cms -verify -noverify -inform DER -in " + message + " -certfile " +
                                                 c.held + ".pem -out /dev/null",
                                             &opensslOk);
        EXPECT_TRUE(opensslOk) << said;
        cmstest::Loaded m;
        const std::vector<uint8_t> held = pki.der(c.held);
        ASSERT_TRUE(m.certs->addCertDer(held.data(), static_cast<uint32_t>(held.size()), m.log));
        const std::string bytes = testsupport::readFile(pki.path(message));
        DataBuffer der, out;
        ASSERT_TRUE(der.append(bytes.data(), bytes.size()));
        bool verified = false;
        ASSERT_TRUE(loadAndVerify(m, der, nullptr, false, false, verified, out)) << m.log.all();
        EXPECT_TRUE(verified) << m.log.all();
        EXPECT_EQ(m.certs->repository().crpNumCerts(), 2);
    }
}

// A long-lived certificate collection that verifies message after message holds each certificate once:
// the messages' certificates are added at every load, and a list that grew with each made every later
// verification look through all of them.
TEST(CmsVerify, MessagesVerifiedAgainAddNoCertificates) {
    NEED_MESSAGES();
    cmstest::Loaded first;
    DataBuffer der, out;
    cmstest::fileDer("sign-two", der);
    bool verified = false;
    ASSERT_TRUE(loadAndVerify(first, der, nullptr, false, false, verified, out)) << first.log.all();
    ASSERT_TRUE(verified) << first.log.all();
    const int held = first.certs->repository().crpNumCerts();
    EXPECT_GE(held, 2);
    for (int round = 0; round < 3; ++round) {
        cmstest::Loaded again;
        again.certs->decRefCount();
        again.certs = first.certs;
        first.certs->incRefCount();
        ASSERT_TRUE(loadAndVerify(again, der, nullptr, false, false, verified, out)) << again.log.all();
        EXPECT_TRUE(verified) << again.log.all();
        EXPECT_EQ(first.certs->repository().crpNumCerts(), held);
    }
}

// Only the first eight certificates a signer names are tried by their keys, so that a message of many
// signers naming a crowd of look-alike issuers costs a bounded number of signature checks: the
// signer's own certificate, held after seven or eight others with its serial number and its issuer in
// other capitals, is found after seven, not after eight (openssl cms tries only the first).
TEST(CmsVerify, OnlyTheFirstCertificatesASignerNamesAreTried) {
    SKIP_WITHOUT_PEER("openssl");
    pkitest::OpenSslPki pki;
    const std::string leafExt = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n";
    pki.makeCert("ca", "/CN=TWIN CA", "", pkitest::kCaExt);
    pki.makeCert("signer", "/CN=Signer", "ca", leafExt, 30, "sha256", "7");
    pki.makeCert("other", "/CN=Other", "ca", leafExt, 30, "sha256", "7");
    std::ofstream(pki.path("msg.txt")) << "Billets pour le concert du 12.\n";
    pki.openssl("cms -sign -nodetach -binary -nocerts -signer signer.pem -inkey signer.key -in msg.txt -outform DER "
                "-out msg.p7m");
    // The look-alikes have the other key; the signer names the first of them (its issuerAndSerialNumber
    // is not signed).
    const auto lookAlike = [](std::string der, int n) {
        const size_t at = der.find("TWIN CA");
        EXPECT_NE(at, std::string::npos);
        for (int bit = 0; bit < 6; ++bit)
            if ((n + 1) >> bit & 1) der[at + bit + (bit > 3)] = char(std::tolower(der[at + bit + (bit > 3)]));
        return der;
    };
    const std::vector<uint8_t> otherDer = pki.der("other"), signerDer = pki.der("signer");
    const std::string other(otherDer.begin(), otherDer.end());
    const struct {
        int lookAlikes;
        bool verified;
    } cases[] = {{7, true}, {8, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lookAlikes);
        cmstest::Loaded m;
        for (int i = 0; i < c.lookAlikes; ++i) {
            const std::string der = lookAlike(other, i);
            ASSERT_TRUE(m.certs->addCertDer(reinterpret_cast<const uint8_t *>(der.data()),
                                            static_cast<uint32_t>(der.size()), m.log));
        }
        ASSERT_TRUE(m.certs->addCertDer(signerDer.data(), static_cast<uint32_t>(signerDer.size()), m.log));
        const std::string message = lookAlike(testsupport::readFile(pki.path("msg.p7m")), 0);
        DataBuffer der, out;
        ASSERT_TRUE(der.append(message.data(), message.size()));
        bool verified = false;
        ASSERT_TRUE(loadAndVerify(m, der, nullptr, false, false, verified, out)) << m.log.all();
        EXPECT_EQ(verified, c.verified) << m.log.all();
    }
}

} // namespace

} // namespace cmsverify
