// The callers of a private key that a key provider keeps, over the soft provider: CMS signing, ClsRsa
// with a certificate and the TLS client's CertificateVerify, each checked by openssl (cms -verify,
// dgst -verify, s_server -Verify). With the system's own loader, which finds no provider, each
// route fails with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cert/clientcerttest.h"
#include "pki/cms/cmssigntest.h"
#include "pki/keyhomes/softprovider.h"
#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pubkey/clsrsa.h"

using namespace sarvik;
using keyprov::has;
using keyprov::SoftKey;
using keyprov::SoftProvider;
using testsupport::RecordingLog;

namespace {

const std::string kContent = "Ticket 4711: Bergen to Oslo, seat 12A.\r\n";

std::string text(const DataBuffer &d) {
    return std::string(reinterpret_cast<const char *>(d.getData()), d.getSize());
}

// The signer certificate of the key cache, its key kept by a provider (when one is installed) and
// never exported.
class KeyCallers : public keyprov::KeyProviderTest {
protected:
    void release() override {
        if (m_cert) m_cert->decRefCount();
        m_cert = nullptr;
        KeyProviderTest::release();
    }
    SoftKey storeKey(bool pss = true) const {
        SoftKey key = cngKey();
        key.exportPolicy = 0;
        key.cngPss = pss;
        return key;
    }
    // The certificate, its key in a fresh provider unless withProvider is false.
    Certificate &cert(bool withProvider = true, const SoftKey *key = nullptr) {
        release();
        if (withProvider) freshProvider().addCertificate(m_der, key ? *key : storeKey());
        RecordingLog log;
        m_cert = certCreateFromDer(m_der.data(), static_cast<uint32_t>(m_der.size()), nullptr, log);
        EXPECT_NE(m_cert, nullptr);
        return *m_cert;
    }
    bool signCms(Certificate &c, bool usePss, const char *attributes, DataBuffer &der, RecordingLog &log) {
        SystemCerts *certs = SystemCerts::createNewObject();
        ExtPtrArray signers;
        signers.setOwnsObjects(true);
        (void)signers.appendObject(CertificateHolder::createFromCert(&c, log));
        _clsCades cades;
        EXPECT_TRUE(cades.m_signingAttributes.setFromUtf8(attributes));
        _svMemoryDataSource source;
        source.takeData(reinterpret_cast<const uint8_t *>(kContent.data()), uint32_t(kContent.size()));
        const bool ok = Pkcs7::createPkcs7Signature(source, true, usePss, kHashSha256, false, false, cades, signers,
                                                    *certs, der, log);
        certs->decRefCount();
        return ok;
    }
    Certificate *m_cert = nullptr;
};

TEST_F(KeyCallers, CmsSignaturesThroughTheProviderVerifyWithOpensslAndNameTheSchemeMade) {
    SKIP_WITHOUT_PEER("openssl");
    const char *protected_ = "{\"contentType\": 1, \"messageDigest\": 1, \"cmsAlgorithmProtection\": 1}";
    const struct {
        const char *what;
        bool usePss, providerPss;
        const char *attributes;
        const char *signatureAlgorithm;
    } cases[] = {
        {"PKCS#1 v1.5", false, true, protected_, "sha256WithRSAEncryption"},
        {"PSS", true, true, protected_, "rsassaPss"},
        // The provider refuses PSS: the signature is PKCS#1 v1.5 and says so, in the SignerInfo and
        // in the signed attribute that repeats it.
        {"PSS refused, attribute repeats the algorithm", true, false, protected_, "sha256WithRSAEncryption"},
        {"PSS refused, no signed attributes", true, false, "{}", "sha256WithRSAEncryption"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SoftKey key = storeKey(c.providerPss);
        Certificate &crt = cert(true, &key);
        RecordingLog log;
        log.setVerbose(true);
        DataBuffer der;
        ASSERT_TRUE(signCms(crt, c.usePss, c.attributes, der, log)) << log.all();
        EXPECT_TRUE(log.has("{cngGetPublicKey")) << log.all();
        EXPECT_TRUE(log.has("I:The private key is not exportable, will use MS CNG..."));
        EXPECT_TRUE(log.has("I:Successfully signed using MS CNG."));
        EXPECT_EQ(log.has("I:Retry without PSS."), !c.providerPss);

        testsupport::TempDir dir;
        cmssign::writeDer(dir.file("sig.der"), der);
        testsupport::writeFile(dir.file("content"), kContent);
        bool ok = false;
        const std::string verify = cmssign::openssl("cms -verify -binary -inform DER -in " + dir.file("sig.der") +
                                                        " -content " + dir.file("content") + " -CAfile " + m_dir +
                                                        "/signer.pem -purpose any -out " + dir.file("out"),
                                                    &ok);
        EXPECT_TRUE(ok) << verify;
        EXPECT_EQ(cmssign::fileText(dir.file("out")), kContent);
        const std::string printed = cmssign::openssl("cms -cmsout -print -inform DER -in " + dir.file("sig.der"), &ok);
        const size_t at = printed.find("signatureAlgorithm:");
        ASSERT_NE(at, std::string::npos) << printed;
        EXPECT_NE(printed.find(c.signatureAlgorithm, at), std::string::npos) << printed.substr(at, 200);
        // The protection attribute's DER names the same algorithm: the PSS OID (1.2.840.113549.1.1.10)
        // is nowhere in a message whose signature is PKCS#1 v1.5.
        const bool pssOidPresent = text(der).find("\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a") != std::string::npos;
        EXPECT_EQ(pssOidPresent, std::string(c.signatureAlgorithm) == "rsassaPss");
    }
}

TEST_F(KeyCallers, ClsRsaWithTheCertificateSignsThroughTheProvider) {
    SKIP_WITHOUT_PEER("openssl");
    const struct {
        const char *what;
        bool usePss, providerPss, signs;
        const char *verifyOptions;
    } cases[] = {
        {"PKCS#1 v1.5", false, true, true, ""},
        {"PSS", true, true, true, "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:-2"},
        // A PKCS#1 v1.5 signature is not handed out for a PSS request.
        {"PSS refused", true, false, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SoftKey key = storeKey(c.providerPss);
        Certificate &crt = cert(true, &key);
        ClsRsa *rsa = ClsRsa::createNewObject();
        ASSERT_NE(rsa, nullptr);
        RecordingLog log;
        RcRef<PrivateKeyOps> certKey(certPrivateKeyOps(crt, ClsRsa::certKeyLines(), log));
        rsa->setCertKey(certKey.get());
        rsa->put_UsePss(c.usePss);
        DataBuffer data, sig;
        ASSERT_TRUE(data.append(kContent.data(), kContent.size()));
        const bool ok = rsa->signBytes("sha256", data, sig, log);
        rsa->decRefCount();
        ASSERT_EQ(ok, c.signs) << log.all();
        if (!c.signs) {
            EXPECT_TRUE(log.hasError("The key provider could not make a PSS signature.")) << log.all();
            EXPECT_TRUE(log.hasError("Failed to sign using CNG/Crypto API."));
            EXPECT_EQ(sig.getSize(), 0u);
            continue;
        }
        testsupport::TempDir dir;
        testsupport::writeFile(dir.file("data"), kContent);
        cmssign::writeDer(dir.file("sig"), sig);
        bool verified = false;
        (void)cmssign::openssl("x509 -in " + m_dir + "/signer.pem -pubkey -noout -out " + dir.file("pub.pem"),
                               &verified);
        const std::string out = cmssign::openssl("dgst -sha256 -verify " + dir.file("pub.pem") + " " + c.verifyOptions +
                                                     " -signature " + dir.file("sig") + " " + dir.file("data"),
                                                 &verified);
        EXPECT_TRUE(verified) << out;
    }
}

// A certificate whose key is in memory: the router gives that key before any store, and ClsRsa signs
// with it without a provider call.
TEST_F(KeyCallers, ClsRsaWithTheCertificateKeyInMemorySignsThere) {
    SKIP_WITHOUT_PEER("openssl");
    Certificate &crt = cert();
    const std::vector<uint8_t> p8 = keyprov::bytesOfFile(m_dir + "/signer.p8");
    DataBuffer keyDer;
    ASSERT_TRUE(keyDer.append(p8.data(), p8.size()));
    RecordingLog log;
    ASSERT_TRUE(crt.setPrivateKeyDer(keyDer, log)) << log.all();
    RcRef<PrivateKeyOps> certKey(certPrivateKeyOps(crt, ClsRsa::certKeyLines(), log));
    ASSERT_TRUE(certKey);
    EXPECT_EQ(certKey->home(), KeyHome::Memory);
    ClsRsa *rsa = ClsRsa::createNewObject();
    ASSERT_NE(rsa, nullptr);
    rsa->setCertKey(certKey.get());
    DataBuffer data, sig;
    ASSERT_TRUE(data.append(cmssign::kTicket.data(), cmssign::kTicket.size()));
    bool ok = false;
    {
        CritSecExitor lock(&crt);
        ok = rsa->signBytes("sha256", data, sig, log);
    }
    rsa->decRefCount();
    ASSERT_TRUE(ok) << log.all();
    EXPECT_EQ(m_soft->count("NCryptSignHash"), 0);
    std::string out;
    EXPECT_TRUE(cmssign::ticketDigestSignatureVerifies(m_dir + "/signer.pem", sig, "", out)) << out;
}

TEST_F(KeyCallers, TlsClientCertificateSignedByTheProviderIsAcceptedByOpenssl) {
    SKIP_WITHOUT_PEER("openssl");
    const struct {
        const char *what, *options, *version;
        bool capi;
        const char *signer;
    } cases[] = {
        {"TLS 1.2", "-tls1_2", "TLS 1.2", false, "NCryptSignHash"},
        // A CryptoAPI key signs the MD5 and SHA-1 pair (SECLEVEL 0: openssl refuses the old versions
        // otherwise).
        {"TLS 1.1", "-tls1_1 -cipher DEFAULT:@SECLEVEL=0", "TLS 1.1", true, "CryptSignHashA"},
        {"TLS 1.0", "-tls1 -cipher DEFAULT:@SECLEVEL=0", "TLS 1.0", true, "CryptSignHashA"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const SoftKey key = c.capi ? capiKey("Contoso CSP", 1, platform::AT_KEYEXCHANGE) : storeKey();
        Certificate &crt = cert(true, &key);
        testsupport::Peer server;
        int port = 0;
        std::string why;
        ASSERT_TRUE(clientcert::startServer(server, port, m_dir + "/signer.pem", c.options, why)) << why;
        clientcert::Client client;
        ASSERT_TRUE(client.useCertificate(crt)) << client.log.all();
        ASSERT_TRUE(client.connect(port)) << client.log.all() << server.output();
        EXPECT_STREQ(client.settings.m_negotiatedVersion.getString(), c.version);
        EXPECT_TRUE(client.log.has("{certVerify_cng_capi")) << client.log.all();
        // Before the handshake the key's home is logged: a store, with its provider.
        EXPECT_TRUE(client.log.has("I:Checking the CSP...")) << client.log.all();
        EXPECT_TRUE(client.log.has("D:cspHasPrivateKey=True")) << client.log.all();
        EXPECT_EQ(m_soft->count(c.signer), c.capi ? 1 : 2); // CNG asks the size first
        const std::string page = client.page();
        EXPECT_NE(page.find("Client certificate"), std::string::npos) << page;
        EXPECT_NE(page.find("Key Provider Test"), std::string::npos) << page;
    }
}

// Our TLS server with the provider's key: it signs the ServerKeyExchange of an ECDHE suite and makes
// the pre-master secret of RSA key transport with the unpadded private operation, and openssl
// s_client finishes both handshakes. The JWT signer's RS256 made there verifies with openssl.
TEST_F(KeyCallers, TheTlsServerAndTheJwtSignerUseTheProviderKey) {
    SKIP_WITHOUT_PEER("openssl");
    const struct {
        const char *cipher, *call;
    } suites[] = {{"ECDHE-RSA-AES128-GCM-SHA256", "NCryptSignHash"}, {"AES128-GCM-SHA256", "NCryptDecrypt"}};
    for (const auto &c : suites) {
        SCOPED_TRACE(c.cipher);
        Certificate &crt = cert();
        clientcert::ServedHandshake served;
        clientcert::serveOneHandshake(crt, c.cipher, served);
        EXPECT_TRUE(served.server) << served.log.all();
        EXPECT_TRUE(served.client) << served.clientOutput;
        EXPECT_GE(m_soft->count(c.call), 1) << served.log.all();
    }
    Certificate &crt = cert();
    RecordingLog log;
    std::string out;
    EXPECT_TRUE(cmssign::jwtTicketSignatureVerifies(crt, m_dir + "/signer.pem", log, out)) << out;
    EXPECT_EQ(m_soft->count("NCryptSignHash"), 2) << log.all(); // CNG asks the size first
}

TEST_F(KeyCallers, ACngSigningFailureInTls12LeavesReason128) {
    SKIP_WITHOUT_PEER("openssl");
    Certificate &crt = cert();
    // Every signing attempt fails (the first, and the one without PSS the signer never makes here).
    m_soft->failNext("NCryptSignHash", {platform::NTE_FAIL, platform::NTE_FAIL, platform::NTE_FAIL});
    testsupport::Peer server;
    int port = 0;
    std::string why;
    ASSERT_TRUE(clientcert::startServer(server, port, m_dir + "/signer.pem", "-tls1_2", why)) << why;
    clientcert::Client client;
    ASSERT_TRUE(client.useCertificate(crt)) << client.log.all();
    EXPECT_FALSE(client.connect(port));
    EXPECT_EQ(client.sp.m_connectFailReason, kCfrCngSignFailed) << client.log.all();
    EXPECT_TRUE(client.log.hasError("Failed to RSA sign via MS CNG API.")) << client.log.all();
    EXPECT_TRUE(client.log.hasError("Failed to send client certificate verify message."));
    // TLS 1.2 asks for PKCS#1 v1.5, the scheme its CertificateVerify announces: no PSS retry.
    EXPECT_FALSE(client.log.has("I:Retry without PSS."));
}

TEST_F(KeyCallers, WithTheSystemLoaderEachRouteFailsWithItsReason) {
    Certificate &crt = cert(false);
    {
        RecordingLog log;
        DataBuffer der;
        EXPECT_FALSE(signCms(crt, false, "{}", der, log));
        EXPECT_TRUE(log.hasError("Certificate does not have the associated private key.")) << log.all();
        EXPECT_EQ(der.getSize(), 0u);
    }
    {
        RecordingLog log;
        EXPECT_EQ(SharedCertChain::createFromCertWithKey(crt, nullptr, nullptr, log), nullptr);
        EXPECT_TRUE(log.hasError("The certificate has no private key.")) << log.all();
        EXPECT_EQ(certPrivateKeyOps(crt, KeyRouteLines(), log), nullptr);
    }
    {
        ClsRsa *rsa = ClsRsa::createNewObject();
        ASSERT_NE(rsa, nullptr);
        RecordingLog log;
        RcRef<PrivateKeyOps> certKey(certPrivateKeyOps(crt, ClsRsa::certKeyLines(), log));
        rsa->setCertKey(certKey.get());
        DataBuffer data, sig;
        ASSERT_TRUE(data.append(kContent.data(), kContent.size()));
        EXPECT_FALSE(rsa->signBytes("sha256", data, sig, log));
        rsa->decRefCount();
        EXPECT_TRUE(log.has("I:No ncrypt.dll found on this system.  Cannot use Microsoft CNG.  Must use older Crypto "
                            "API..."))
            << log.all();
        EXPECT_TRUE(log.hasError("Failed to sign using CNG/Crypto API."));
    }
    {
        // The provider home itself, made without asking whether a store holds the key.
        RecordingLog log;
        RcRef<StorePrivateKey> home(StorePrivateKey::createFor(crt, log));
        ASSERT_TRUE(home);
        EXPECT_EQ(home->keyType(), 1);
        EXPECT_EQ(home->keyBits(), 2048);
        const uint8_t in[256] = {1};
        DataBuffer out;
        EXPECT_FALSE(home->decrypt(KeyDecryptRequest(), in, sizeof in, out, log));
        EXPECT_TRUE(log.hasError("No MS CNG available...")) << log.all();
        EXPECT_EQ(out.getSize(), 0u);
    }
}

} // namespace
