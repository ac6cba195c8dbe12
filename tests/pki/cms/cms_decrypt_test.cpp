// CMS decryption against messages others' code made (tests/pki/cms/cms_decrypt.py): `openssl cms
// -encrypt` EnvelopedData to the test PKI's RSA leaves under every cipher and key-transport option,
// AES-GCM EnvelopedData sealed by python3-cryptography's AESGCM, and the EncryptedData parts of
// published and `openssl pkcs12 -export` PKCS#12 files, checked against what openssl printed. Then
// the recipient search, the refusals and the path of keys held in the system stores.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "pki/cms/cmsdectest.h"
#include "pki/x509/pkitest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;

namespace cmsdectest {

namespace {

const char kVectors[] = "/usr/lib/python3/dist-packages/cryptography_vectors";

// PKITS files whose EncryptedData parts the sanitized run decrypts (the optimised run takes them all).
const char *const kSomePkits[] = {
    "GoodCACert",
    "TrustAnchorRootCertificate",
    "ValidCertificatePathTest1EE",
    "BadSignedCACert",
    "DSACACert",
    "ValidDSAParameterInheritanceTest5EE",
    "LongSerialNumberCACert",
    "NegativeSerialNumberCACert",
    "UTF8StringEncodedNamesCACert",
    "pathLenConstraint6CACert",
};

const Made &made() {
    static Made *m = [] {
        auto *made = new Made;
        const testsupport::TestPki *pki = testsupport::testPki(&made->why);
        if (!pki) return made;
        made->pkiDir = pki->dir;
        std::string files = std::string("'") + kVectors + "/pkcs12'";
        for (const char *name : kSomePkits)
            files += std::string(" '") + kVectors + "/x509/PKITS_data/pkcs12/" + name + ".p12'";
        runHelper(*made, "cms-decrypt", {"messages '" + pki->dir + "' '{out}'", "p12 '{out}' " + files});
        return made;
    }();
    return *m;
}

bool isKind(const std::string &name, const char *kind) {
    const auto &f = made().fields.at(name);
    return !f.empty() && f[0] == kind;
}

// A loaded message, its log and the outcome of unEnvelopeEncrypted with the keys of the leaves.
struct Decrypted {
    testsupport::RecordingLog log;
    Pkcs7 p7;
    DataBuffer out, certDer;
    bool loaded = false, ok = false, keyNotExportable = true;
    Decrypted(const std::string &name, const std::vector<std::string> &leaves, const char *options = "") {
        log.setVerbose(true);
        DataBuffer der;
        readDer(made(), name, der);
        bool useMsCryptoApi = false;
        loaded = p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log);
        KeyRing keys(made().pkiDir, leaves);
        EXPECT_TRUE(log.uncommonOptions().append(options));
        ok = p7.unEnvelopeEncrypted(keys.certs(), out, certDer, keyNotExportable, log);
    }
};

std::string textOf(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

std::string certDerOf(const std::string &leaf) {
    DataBuffer der;
    EXPECT_TRUE(pemDer(testsupport::readFile(made().pkiDir + "/" + leaf + ".crt"), der));
    return textOf(der);
}

} // namespace

TEST(CmsDecrypt, OpensslEnvelopesDecryptToTheirInput) {
    NEED_MADE(made());
    int decrypted = 0;
    for (const std::string &name : made().names) {
        if (!isKind(name, "env") || name.rfind("refuse-", 0) == 0) continue;
        SCOPED_TRACE(name);
        const std::vector<std::string> &f = made().fields.at(name);
        ASSERT_EQ(f.size(), 3u) << f[0];
        const std::string &leaf = f[2];
        Decrypted d(name, {leaf});
        ASSERT_TRUE(d.loaded) << d.log.all();
        ASSERT_TRUE(d.ok) << d.log.all();
        EXPECT_FALSE(d.keyNotExportable);
        EXPECT_EQ(textOf(d.out), testsupport::readFile(made().dir.file(f[1])));
        EXPECT_EQ(textOf(d.certDer), certDerOf(leaf));
        ++decrypted;
    }
    EXPECT_GE(decrypted, 25);
}

TEST(CmsDecrypt, GcmContentIsReturnedOnlyWhenItsTagMatches) {
    NEED_MADE(made());
    const std::string sealed = testsupport::readFile(made().dir.file("gcm.txt"));
    int checked = 0;
    for (const std::string &name : made().names) {
        if (!isKind(name, "gcm")) continue;
        SCOPED_TRACE(name);
        const std::vector<std::string> &f = made().fields.at(name);
        ASSERT_EQ(f.size(), 3u) << f[0];
        const bool good = f[1] == "ok";
        Decrypted d(name, {"srv"});
        ASSERT_TRUE(d.loaded) << d.log.all();
        EXPECT_EQ(d.ok, good) << d.log.all();
        EXPECT_EQ(textOf(d.out), good ? sealed : "");
        EXPECT_EQ(d.log.hasError("Symmetric decryption failed."), !good);
        // The content key, in either case of hexadecimal or in Base64, appears nowhere in the
        // verbose log.
        DataBuffer key;
        StringBuffer upper, b64;
        ASSERT_TRUE(key.appendEncodedByName(f[2].c_str(), "hex"));
        ASSERT_EQ(key.getSize(), 32u);
        ASSERT_TRUE(key.appendHexToSb(upper));
        ASSERT_TRUE(key.encodeToSb("base64", b64));
        const std::string text = d.log.all();
        for (const std::string &secret : {f[2], std::string(upper.getString()), std::string(b64.getString(), 40)})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
        ++checked;
    }
    EXPECT_EQ(checked, 11);
}

// The content-encryption IV of openssl's messages and of a PBES2 part rewritten by asn1crypto: only
// an IV of the cipher's block size decrypts. A shorter one used to be padded with zeros (a wrong
// first block returned as a success) and a longer one cut to a block (the content returned).
TEST(CmsDecrypt, AnIvThatIsNotOneBlockIsRefusedBeforeAnyContent) {
    NEED_MADE(made());
    const std::string msg = testsupport::readFile(made().dir.file("msg.txt"));
    int decrypted = 0, refused = 0;
    for (const std::string &name : made().names) {
        if (!isKind(name, "iv")) continue;
        SCOPED_TRACE(name);
        const std::vector<std::string> &f = made().fields.at(name);
        ASSERT_EQ(f.size(), 4u) << f[0];
        const bool good = f[1] == "ok";
        testsupport::RecordingLog *log = nullptr;
        std::unique_ptr<Decrypted> enveloped;
        Pkcs7 part;
        testsupport::RecordingLog partLog;
        if (f[2].rfind("p12-", 0) == 0) {
            DataBuffer der;
            readDer(made(), name, der);
            bool useMsCryptoApi = false;
            EXPECT_EQ(part.loadPkcs7Der(der, "test-only", 0, useMsCryptoApi, nullptr, partLog), good) << partLog.all();
            if (good) {
                ASSERT_NE(part.m_encryptedData, nullptr);
                EXPECT_EQ(safeBags(part.m_encryptedData->m_decrypted), made().fields.at(f[2])[2]);
            } else {
                EXPECT_EQ(part.m_encryptedData, nullptr);
            }
            log = &partLog;
        } else {
            enveloped.reset(new Decrypted(name, {"srv"}));
            ASSERT_TRUE(enveloped->loaded) << enveloped->log.all();
            EXPECT_EQ(enveloped->ok, good) << enveloped->log.all();
            EXPECT_EQ(textOf(enveloped->out), good ? msg : "");
            log = &enveloped->log;
        }
        EXPECT_EQ(log->hasError("The IV is not one cipher block long."), !good) << log->all();
        EXPECT_EQ(log->has("D:ivLength=" + f[3]), !good) << log->all();
        ++(good ? decrypted : refused);
    }
    EXPECT_EQ(decrypted, 4);
    EXPECT_EQ(refused, 18);
}

TEST(CmsDecrypt, RecipientSearch) {
    NEED_MADE(made());
    const std::string msg = testsupport::readFile(made().dir.file("msg.txt"));
    struct Case {
        const char *what;
        const char *message;
        std::vector<std::string> keys; // in collection order
        const char *options;
        bool ok;
        const char *line; // a line the log must hold
    } cases[] = {
        {"no key", "env-aes128-3", {"client"}, "", false, "E:No certificate with private key found."},
        {"only the third recipient's key", "env-aes128-3", {"wronghost"}, "", true, "D:certSerialNumber="},
        {"the first key tried for the first recipient only",
         "env-aes128-3",
         {"wronghost"},
         "DecryptWithFirstCert",
         false,
         "{findFirstPrivateKeyInRepos"},
        {"the first key is the first recipient's",
         "env-aes128-3",
         {"srv", "wronghost"},
         "DecryptWithFirstCert",
         true,
         "{findFirstPrivateKeyInRepos"},
        {"the keyword is case-sensitive",
         "env-aes128-3",
         {"wronghost"},
         "decryptwithfirstcert",
         true,
         "D:certSerialNumber="},
        {"a key identifier", "env-keyid", {"wronghost"}, "", true, "D:subjectKeyIdentifier="},
        {"RSA and EC recipients",
         "env-rsa-and-ec",
         {"srv-p256", "srv"},
         "",
         true,
         "I:Skipping a recipient of another kind than key transport: key agreement"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Decrypted d(c.message, c.keys, c.options);
        ASSERT_TRUE(d.loaded) << d.log.all();
        EXPECT_EQ(d.ok, c.ok) << d.log.all();
        EXPECT_EQ(textOf(d.out), c.ok ? msg : "");
        EXPECT_TRUE(d.log.hasPrefix(c.line)) << d.log.all();
        EXPECT_FALSE(d.keyNotExportable);
    }
}

TEST(CmsDecrypt, SerialNumberWithALeadingZeroByte) {
    NEED_MADE(made());
    // A serial number whose high bit is set is written with a leading 00 in the recipient.
    pkitest::OpenSslPki pki;
    pki.makeKey("high", "rsa");
    pki.makeCert("high", "/CN=Quorvel High Serial", "", pkitest::kLeafExt, 30, "sha256", "0x80a1");
    bool made_ok = false;
    pki.openssl("cms -encrypt -aes128 -in '" + made().dir.file("msg.txt") + "' -outform DER -out env.der high.pem",
                &made_ok);
    ASSERT_TRUE(made_ok);
    DataBuffer der, key;
    const std::string bytes = testsupport::readFile(pki.path("env.der"));
    ASSERT_TRUE(der.append(bytes.data(), bytes.size()));
    testsupport::RecordingLog log;
    Pkcs7 p7;
    bool useMsCryptoApi = false;
    ASSERT_TRUE(p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log)) << log.all();
    auto *r = static_cast<RecipientInfo *>(p7.m_envelopedData->m_recipients.elementAt(0));
    EXPECT_STREQ(r->m_issuerAndSerial.m_serialNumber.getString(), "0080A1");

    SystemCerts *certs = SystemCerts::createNewObject();
    const std::string pem = testsupport::readFile(pki.path("high.pem"));
    Certificate *cert = createFromText(pem.data(), uint32_t(pem.size()), nullptr, log);
    ASSERT_NE(cert, nullptr);
    ASSERT_TRUE(pemDer(testsupport::readFile(pki.path("high.key")), key));
    ASSERT_TRUE(cert->setPrivateKeyDer(key, log));
    ASSERT_TRUE(certs->addCertificate_2(cert, log));
    DataBuffer out, certDer;
    bool keyNotExportable = true;
    EXPECT_TRUE(p7.unEnvelopeEncrypted(*certs, out, certDer, keyNotExportable, log)) << log.all();
    EXPECT_EQ(textOf(out), testsupport::readFile(made().dir.file("msg.txt")));
    cert->decRefCount();
    certs->decRefCount();
}

TEST(CmsDecrypt, Refusals) {
    NEED_MADE(made());
    {
        // Messages the loader refuses have nothing to decrypt.
        for (const char *name : {"refuse-ec-only", "refuse-gcm"}) {
            SCOPED_TRACE(name);
            Decrypted d(name, {"srv", "srv-p256"});
            EXPECT_FALSE(d.loaded);
            EXPECT_FALSE(d.ok);
            EXPECT_TRUE(d.log.hasError("Not enveloped (encrypted) data."));
            const char *kind = std::string(name) == "refuse-gcm"
                                   ? "E:AuthEnvelopedData is not supported."
                                   : "I:Skipping a recipient of another kind than key transport: key agreement";
            EXPECT_TRUE(d.log.has(kind)) << d.log.all();
        }
    }
    {
        // The key of another certificate under the recipient's name: RSA decryption fails.
        testsupport::RecordingLog log;
        Pkcs7 p7;
        DataBuffer der, out, certDer;
        readDer(made(), "env-aes256-1", der);
        bool useMsCryptoApi = false, keyNotExportable = false;
        ASSERT_TRUE(p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log));
        KeyRing keys(made().pkiDir, {"srv"});
        // The wrong key under the right certificate.
        LogNull quiet;
        auto *r = static_cast<RecipientInfo *>(p7.m_envelopedData->m_recipients.elementAt(0));
        Certificate *srv = keys.certs().findCertificate(r->m_issuerAndSerial.m_serialNumber.getString(),
                                                        r->m_issuerAndSerial.m_issuerCN.getString(), "", quiet);
        ASSERT_NE(srv, nullptr);
        DataBuffer other;
        ASSERT_TRUE(pemDer(testsupport::readFile(made().pkiDir + "/client-rsa.key"), other));
        ASSERT_TRUE(srv->setPrivateKeyDer(other, quiet));
        EXPECT_FALSE(p7.unEnvelopeEncrypted(keys.certs(), out, certDer, keyNotExportable, log));
        EXPECT_TRUE(out.isEmpty());
        // A key-encryption algorithm other than RSA.
        r->m_keyEncryptionAlg.m_oid.clear();
        ASSERT_TRUE(r->m_keyEncryptionAlg.m_oid.append("1.2.840.10045.2.1"));
        log.clear();
        EXPECT_FALSE(p7.unEnvelopeEncrypted(keys.certs(), out, certDer, keyNotExportable, log));
        EXPECT_TRUE(log.hasError("Unsupported public key algorithm (1)")) << log.all();
    }
}

TEST(CmsDecrypt, TheVectorsEnvelopedMessageLoadsButItsKeysAreNotPublished) {
    // pkcs7/enveloped.pem goes to two certificates of "Sample LAMPS Certificate Authority", whose
    // private keys the vectors do not hold.
    const std::string path = std::string(kVectors) + "/pkcs7/enveloped.pem";
    if (access(path.c_str(), R_OK) != 0) SKIP_OR_FAIL() << path << " is missing";
    DataBuffer der;
    ASSERT_TRUE(pemDer(testsupport::readFile(path), der));
    testsupport::RecordingLog log;
    log.setVerbose(true);
    Pkcs7 p7;
    bool useMsCryptoApi = false, keyNotExportable = true;
    ASSERT_TRUE(p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log));
    SystemCerts *certs = SystemCerts::createNewObject();
    DataBuffer out, certDer;
    log.clear();
    EXPECT_FALSE(p7.unEnvelopeEncrypted(*certs, out, certDer, keyNotExportable, log));
    EXPECT_TRUE(log.hasError("No certificate with private key found."));
    // Without a key the recipients are listed for the reader of the log.
    EXPECT_TRUE(log.has("D:certSerialNum=2253EE306D020B1F02CDF5C9C13E3ADF79A61BC2")) << log.all();
    EXPECT_TRUE(log.has("D:certSerialNum=6782B45973524BC1F47147196AF0FD118AAA4C0B"));
    EXPECT_TRUE(log.has("D:certIssuerCN=Sample LAMPS Certificate Authority"));
    certs->decRefCount();
}

TEST(CmsDecrypt, KeysInTheSystemStoresAreNotAvailable) {
    NEED_MADE(made());
    // The recipient's certificate is in the current user's MY store, without a key: none exists here.
    testsupport::TempDir store;
    ASSERT_EQ(system(("mkdir -p '" + store.path() + "/CurrentUser/MY'").c_str()), 0);
    testsupport::writeFile(store.file("CurrentUser/MY/srv.crt"), testsupport::readFile(made().pkiDir + "/srv.crt"));
    setenv("SARVIK_CERTSTORE", store.path().c_str(), 1);
    for (const char *name : {"env-aes256-1", "env-keyid"}) {
        SCOPED_TRACE(name);
        testsupport::RecordingLog log;
        Pkcs7 p7;
        DataBuffer der, out;
        ASSERT_TRUE(out.append("old", 3));
        readDer(made(), name, der);
        bool useMsCryptoApi = false;
        ASSERT_TRUE(p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log));
        SystemCerts *certs = SystemCerts::createNewObject();
        const std::string pem = testsupport::readFile(made().pkiDir + "/srv.crt");
        CertificateHolder *held = CertificateHolder::createFromPem(pem.data(), uint32_t(pem.size()), nullptr);
        CertificateHolder *holder = held;
        EXPECT_FALSE(p7.decryptNonExportable(*certs, out, &holder, log));
        EXPECT_EQ(holder, nullptr);
        delete held; // the caller's own: cleared from the out pointer, not deleted
        EXPECT_TRUE(out.isEmpty());
        EXPECT_TRUE(log.hasError("MS cert has no private key via CryptoAPI/CNG.")) << log.all();
        EXPECT_TRUE(log.hasError("Failed to decrypt with non-exportable private key."));
        certs->decRefCount();
    }
    unsetenv("SARVIK_CERTSTORE");
    Pkcs7 empty;
    testsupport::RecordingLog log;
    SystemCerts *certs = SystemCerts::createNewObject();
    DataBuffer out;
    EXPECT_FALSE(empty.decryptNonExportable(*certs, out, nullptr, log));
    EXPECT_TRUE(log.hasError("Not enveloped (encrypted) data."));
    certs->decRefCount();
}

TEST(CmsDecrypt, Pkcs12PartsDecryptToWhatOpensslPrints) {
    NEED_MADE(made());
    int parts = 0;
    for (const std::string &name : made().names) {
        if (name.rfind("p12-", 0) != 0) continue;
        ASSERT_TRUE(isKind(name, "p12")) << name << ": " << made().fields.at(name)[0];
        checkPkcs12Part(made(), name);
        ++parts;
    }
    // The published files with an encrypted part, the exports and the PKITS files of the table.
    EXPECT_EQ(parts, 16 + 9 + int(sizeof kSomePkits / sizeof *kSomePkits));
}

TEST(CmsDecrypt, Pkcs12PartFailures) {
    NEED_MADE(made());
    struct Case {
        const char *part;
        const char *password; // null: none
        const char *line;
    } cases[] = {
        {"p12-export-pbe-sha1-rc2-40-0", "wrong", "E:PKCS12 decryption failed (SHA1 and 40-bit RC2)"},
        {"p12-export-pbe-sha1-3des-0", "wrong", "E:PKCS12 decryption failed (SHA1 and 3 key triple DES)"},
        {"p12-export-pbe-sha1-3des-0", nullptr, "E:PKCS12 decryption failed (SHA1 and 3 key triple DES)"},
        // An empty password is not an absent one, either way.
        {"p12-export-nopass-pbe-sha1-3des-0", nullptr, "E:PKCS12 decryption failed (SHA1 and 3 key triple DES)"},
        {"p12-pyca-no-password-0", "", "E:PKCS12 decryption failed (SHA1 and 40-bit RC2)"},
        {"p12-export-pbe-sha1-2des-0", "", "E:PKCS12 decryption failed (SHA1 and 2 key triple DES)"},
        {"p12-export-pbe-sha1-rc2-128-0", "wrong", "E:PKCS12 decryption failed (SHA1 and 128-bit RC2)"},
        {"p12-export-default-0", "wrong", "D:pkcs8_decrypt_success=False"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + (c.password ? c.password : "(none)"));
        DataBuffer der;
        readDer(made(), c.part, der);
        Pkcs7 p7;
        testsupport::RecordingLog log;
        bool useMsCryptoApi = false;
        if (p7.loadPkcs7Der(der, c.password, 0, useMsCryptoApi, nullptr, log)) {
            // The parts are made per run with a random salt: about once in 256, a wrong key's last
            // block ends in valid padding. What comes out is then not the part's content.
            ASSERT_EQ(p7.getType(), uint32_t(kPkcs7EncryptedData));
            EXPECT_NE(safeBags(p7.m_encryptedData->m_decrypted), made().fields.at(c.part)[2]);
            continue;
        }
        EXPECT_TRUE(log.has(c.line)) << log.all();
        EXPECT_EQ(p7.m_encryptedData, nullptr);
    }
    // An algorithm that is not a password-based one: pbeWithSHAAnd3-KeyTripleDES-CBC's OID turned into
    // the unassigned 1.2.840.113549.1.12.1.9.
    DataBuffer der;
    readDer(made(), "p12-export-pbe-sha1-3des-0", der);
    const uint8_t oid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x0c, 0x01, 0x03};
    const uint8_t *at = der.findBytes(oid, sizeof oid);
    ASSERT_NE(at, nullptr);
    der.getData()[at - der.getData() + sizeof oid - 1] = 0x09;
    Pkcs7 p7;
    testsupport::RecordingLog log;
    bool useMsCryptoApi = false;
    EXPECT_FALSE(p7.loadPkcs7Der(der, "test-only", 0, useMsCryptoApi, nullptr, log));
    EXPECT_TRUE(log.hasError("Cannot password decrypt using this algorithm")) << log.all();
    EXPECT_TRUE(log.has("D:oid=1.2.840.113549.1.12.1.9"));
}

} // namespace cmsdectest
