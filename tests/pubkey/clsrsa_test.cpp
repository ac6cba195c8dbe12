// The private-key and RSA objects: keys imported through the private-key object, PKCS#1 v1.5 and PSS
// signatures checked by openssl dgst -verify, little-endian output, the refusals of keys that are not
// RSA or not private, and the certificate-key path (smart-card minidriver, PKCS#11 with its re-login,
// CNG) driven through a stand-in certificate.

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/clsrsa.h"
#include "sdk/pubkey/publickey.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace keytest;
using namespace sarvik;
using testsupport::fromHex;
using testsupport::TempDir;
using testsupport::toHex;

namespace {

// Reference-counted objects released at the end of a scope.
template <class T> struct Held {
    T *obj;
    explicit Held(T *o) : obj(o) {}
    ~Held() {
        if (obj) obj->decRefCount();
    }
    T *operator->() { return obj; }
};

class RsaObjects : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
        run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + m_dir.file("k.pem") +
            " 2>/dev/null");
        run("openssl pkey -in " + m_dir.file("k.pem") + " -pubout -out " + m_dir.file("pub.pem"));
        m_der = pemToDer(run("openssl pkcs8 -topk8 -nocrypt -in " + m_dir.file("k.pem")));
    }
    // A ClsRsa holding the key, imported through a private-key object.
    ClsRsa *importedRsa() {
        Held<ClsPrivateKey> key(ClsPrivateKey::createNewObject());
        Buf der(m_der);
        EXPECT_TRUE(key->loadAnyDer(der, m_log));
        EXPECT_TRUE(der.isSecure());
        ClsRsa *rsa = ClsRsa::createNewObject();
        EXPECT_TRUE(rsa->ImportPrivateKeyObj(*key.obj));
        return rsa;
    }
    bool opensslVerifies(const DataBuffer &sig, const std::string &options) {
        writeBytes(m_dir.file("sig.bin"), bytesOf(sig));
        int status = -1;
        testsupport::runCommand("openssl dgst " + options + " -verify " + m_dir.file("pub.pem") + " -signature " +
                                    m_dir.file("sig.bin") + " " + m_dir.file("data.bin") + " 2>&1",
                                &status);
        return status == 0;
    }

    TempDir m_dir;
    Bytes m_der;
    LogNull m_log;
};

TEST_F(RsaObjects, SignaturesVerifiedByOpenssl) {
    Held<ClsRsa> rsa(importedRsa());
    const Buf data(std::string("the ticket token"));
    writeBytes(m_dir.file("data.bin"), bytesOf(data));
    DataBuffer sig;
    ASSERT_TRUE(rsa->signBytes("sha256", data, sig, m_log));
    EXPECT_EQ(128u, sig.getSize());
    EXPECT_TRUE(opensslVerifies(sig, "-sha256"));
    // The same digest given directly signs the same bytes (PKCS#1 v1.5 is deterministic).
    DataBuffer byDigest;
    ASSERT_TRUE(rsa->rsa_sign("sha256", false, Buf(digest(kHashSha256, bytesOf(data))), byDigest, m_log));
    EXPECT_EQ(hexOf(sig), hexOf(byDigest));
    // Little-endian output is the byte reversal.
    rsa->put_LittleEndian(true);
    DataBuffer reversed;
    ASSERT_TRUE(rsa->signBytes("sha256", data, reversed, m_log));
    reversed.reverseBytes();
    EXPECT_EQ(hexOf(sig), hexOf(reversed));
    rsa->put_LittleEndian(false);
    // PSS with a salt of the digest's length.
    rsa->put_UsePss(true);
    rsa->put_PssSaltLength(48);
    DataBuffer pss;
    ASSERT_TRUE(rsa->signBytes("sha384", data, pss, m_log));
    EXPECT_TRUE(opensslVerifies(pss, "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48"));
    pss.getData()[5] ^= 1;
    EXPECT_FALSE(opensslVerifies(pss, "-sha384 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:48"));
}

TEST_F(RsaObjects, OnlyPrivateRsaKeysAreImported) {
    Held<ClsRsa> rsa(importedRsa());
    const Buf data(std::string("x"));
    DataBuffer before, after;
    ASSERT_TRUE(rsa->signBytes("sha1", data, before, m_log));
    // An EC private key is refused and the RSA key stays.
    Held<ClsPrivateKey> ec(ClsPrivateKey::createNewObject());
    Buf ecDer(fromHex("3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420"
                      "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    ASSERT_TRUE(ec->loadAnyDer(ecDer, m_log));
    EXPECT_FALSE(rsa->ImportPrivateKeyObj(*ec.obj));
    XString lastError;
    rsa->get_LastErrorText(lastError);
    EXPECT_NE(std::string::npos, std::string(lastError.getUtf8()).find("Was not an RSA key."));
    // A public key has no private XML to hand over.
    Held<ClsPrivateKey> pub(ClsPrivateKey::createNewObject());
    Buf pubDer(pemToDer(testsupport::readFile(m_dir.file("pub.pem"))));
    ASSERT_TRUE(pub->loadAnyDer(pubDer, m_log));
    EXPECT_FALSE(rsa->ImportPrivateKeyObj(*pub.obj));
    ASSERT_TRUE(rsa->signBytes("sha1", data, after, m_log));
    EXPECT_EQ(hexOf(before), hexOf(after));
    // Without a key there is nothing to sign with.
    Held<ClsRsa> empty(ClsRsa::createNewObject());
    _svLogger log;
    EXPECT_FALSE(empty->signBytes("sha1", data, after, log));
    EXPECT_NE(std::string::npos, logText(log).find("No signature key."));
}

// A certificate whose key lives elsewhere; each path answers as the test sets it and records calls.
class FakeCertKey : public RsaCertKey {
public:
    bool minidriver = false, minidriverSigns = false;
    bool pkcs11 = false, loggedIn = false, loginWorks = true;
    int pkcs11FailuresBeforeSuccess = 0;
    uint32_t lastRv = 0;
    bool windowsSigns = false;
    std::string pin;
    std::vector<std::string> calls;

    bool hasMinidriverSession() override { return minidriver; }
    bool getSmartCardPin(XString &out) override { return out.setFromUtf8(pin.c_str()); }
    void setMinidriverAlgorithms(const char *hash, const char *padding) override {
        calls.push_back(std::string("algorithms ") + hash + " " + padding);
    }
    bool minidriverLogin(LogBase &) override {
        calls.push_back("login card");
        return true;
    }
    bool isExchangeKey() override { return true; }
    bool minidriverSign(const char *keySpec, const DataBuffer &, DataBuffer &sig, LogBase &) override {
        calls.push_back(std::string("minidriver sign ") + keySpec);
        return minidriverSigns && sig.append("MD", 2);
    }
    bool hasPkcs11Key() override { return pkcs11; }
    bool pkcs11LoggedIn() override { return loggedIn; }
    void pkcs11MarkLoggedOut() override { loggedIn = false; }
    bool pkcs11Login(XString &, LogBase &) override {
        calls.push_back("login");
        loggedIn = loginWorks;
        return loginWorks;
    }
    bool pkcs11Sign(bool, int, const DataBuffer &digest, DataBuffer &sig, LogBase &) override {
        calls.push_back("pkcs11 sign " + std::to_string(digest.getSize()));
        if (pkcs11FailuresBeforeSuccess > 0) {
            --pkcs11FailuresBeforeSuccess;
            lastRv = 0x101;
            return false;
        }
        return sig.append("P11", 3);
    }
    uint32_t pkcs11LastRv() override { return lastRv; }
    bool getCertPublicKey(_svPublicKey &, LogBase &) override {
        calls.push_back("public key");
        return true;
    }
    bool windowsSign(bool, int, int, const DataBuffer &, DataBuffer &sig, LogBase &) override {
        calls.push_back("windows sign");
        return windowsSigns && sig.append("WIN", 3);
    }
};

std::string joined(const std::vector<std::string> &calls) {
    std::string out;
    for (const std::string &c : calls)
        out += c + "; ";
    return out;
}

TEST(RsaCertPaths, OrderOptionsAndTheRelogin) {
    const Buf data(std::string("to sign"));
    const struct {
        const char *name;
        bool minidriver, minidriverSigns, pkcs11, loggedIn;
        int pkcs11Failures;
        const char *pin, *options;
        bool ok;
        const char *signature, *calls, *message;
    } cases[] = {
        {"minidriver signs", true, true, false, false, 0, "1234", "", true, "DM", // little-endian: reversed
         "algorithms sha256 PKCS; login card; minidriver sign kex; ", nullptr},
        {"card refuses, CNG unavailable", true, false, false, false, 0, "", "", false, nullptr,
         "algorithms sha256 PKCS; login card; minidriver sign kex; public key; windows sign; ",
         "Failed to sign using ScMinidriver session."},
        {"minidriver skipped by option", true, true, true, true, 0, "1234", "NoScMinidriver", true, "11P",
         "pkcs11 sign 32; ", "Already PIN authenticated with the smart card."},
        {"PKCS#11 logs in again after 0x101", false, false, true, true, 1, "1234", "", true, "11P",
         "pkcs11 sign 32; login; pkcs11 sign 32; ", "Login retry succeeded.  Trying to sign again."},
        {"PKCS#11 without a PIN does not retry", false, false, true, true, 1, "", "", false, nullptr,
         "pkcs11 sign 32; public key; windows sign; ", "Warning: Smart card PIN is not set."},
        {"PKCS#11 skipped by option, CNG unavailable", false, false, true, false, 0, "1234", "NoPkcs11", false, nullptr,
         "public key; windows sign; ", "Failed to sign using CNG/Crypto API."},
    };
    for (const auto &c : cases) {
        FakeCertKey *cert = new FakeCertKey();
        cert->incRefCount();
        cert->minidriver = c.minidriver;
        cert->minidriverSigns = c.minidriverSigns;
        cert->pkcs11 = c.pkcs11;
        cert->loggedIn = c.loggedIn;
        cert->pkcs11FailuresBeforeSuccess = c.pkcs11Failures;
        cert->pin = c.pin;
        Held<ClsRsa> rsa(ClsRsa::createNewObject());
        rsa->setCertKey(cert);
        rsa->put_LittleEndian(true);
        _svLogger log;
        ASSERT_TRUE(log.uncommonOptions().append(c.options));
        DataBuffer sig;
        EXPECT_EQ(c.ok, rsa->signBytes("sha256", data, sig, log)) << c.name << "\n" << logText(log);
        if (c.signature) {
            EXPECT_EQ(c.signature, std::string(sig.getData(), sig.getData() + sig.getSize())) << c.name;
        }
        EXPECT_EQ(c.calls, joined(cert->calls)) << c.name;
        if (c.message) {
            EXPECT_NE(std::string::npos, logText(log).find(c.message)) << c.name << "\n" << logText(log);
        }
        rsa->setCertKey(nullptr);
        cert->decRefCount();
    }
}

} // namespace
