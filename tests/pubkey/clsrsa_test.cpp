// The private-key and RSA objects: keys imported through the private-key object, PKCS#1 v1.5 and PSS
// signatures checked by openssl dgst -verify, little-endian output, the refusals of keys that are not
// RSA or not private, and what ClsRsa asks of a certificate's key held elsewhere (a stand-in key).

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
        RcRef<ClsPrivateKey> key(ClsPrivateKey::createNewObject());
        Buf der(m_der);
        EXPECT_TRUE(key->loadAnyDer(der, m_log));
        EXPECT_TRUE(der.isSecure());
        ClsRsa *rsa = ClsRsa::createNewObject();
        EXPECT_TRUE(rsa->ImportPrivateKeyObj(*key));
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
    RcRef<ClsRsa> rsa(importedRsa());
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
    RcRef<ClsRsa> rsa(importedRsa());
    const Buf data(std::string("x"));
    DataBuffer before, after;
    ASSERT_TRUE(rsa->signBytes("sha1", data, before, m_log));
    // An EC private key is refused and the RSA key stays.
    RcRef<ClsPrivateKey> ec(ClsPrivateKey::createNewObject());
    Buf ecDer(fromHex("3041020100301306072a8648ce3d020106082a8648ce3d030107042730250201010420"
                      "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721"));
    ASSERT_TRUE(ec->loadAnyDer(ecDer, m_log));
    EXPECT_FALSE(rsa->ImportPrivateKeyObj(*ec));
    XString lastError;
    rsa->get_LastErrorText(lastError);
    EXPECT_NE(std::string::npos, std::string(lastError.getUtf8()).find("Was not an RSA key."));
    // A public key has no private XML to hand over.
    RcRef<ClsPrivateKey> pub(ClsPrivateKey::createNewObject());
    Buf pubDer(pemToDer(testsupport::readFile(m_dir.file("pub.pem"))));
    ASSERT_TRUE(pub->loadAnyDer(pubDer, m_log));
    EXPECT_FALSE(rsa->ImportPrivateKeyObj(*pub));
    ASSERT_TRUE(rsa->signBytes("sha1", data, after, m_log));
    EXPECT_EQ(hexOf(before), hexOf(after));
    // Without a key there is nothing to sign with.
    RcRef<ClsRsa> empty(ClsRsa::createNewObject());
    _svLogger log;
    EXPECT_FALSE(empty->signBytes("sha1", data, after, log));
    EXPECT_NE(std::string::npos, logText(log).find("No signature key."));
}

// A certificate's key held elsewhere, as the key router hands it over: it answers as the test sets it
// and records the requests it is given.
class FakeCertKey : public PrivateKeyOps {
public:
    int type = kKeyRsa;
    bool signs = true;
    std::vector<std::string> calls;

    int keyType() const override { return type; }
    int keyBits() const override { return 2048; }
    bool signDigest(KeySignRequest &req, const uint8_t *, uint32_t length, DataBuffer &sig, LogBase &log) override {
        calls.push_back("sign " + std::to_string(req.hashId) + (req.pss ? " pss " : " pkcs ") +
                        std::to_string(req.pssSaltLength) + (req.exactScheme ? " exact " : " ") +
                        std::to_string(length));
        if (!signs) {
            log.logError("The fake home refused.");
            return false;
        }
        req.pssUsed = req.pss;
        return sig.append("KEY", 3);
    }
    bool decrypt(const KeyDecryptRequest &, const uint8_t *, uint32_t, DataBuffer &, LogBase &) override {
        return false;
    }
    bool rsaPrivateBlock(const uint8_t *, uint32_t, DataBuffer &, LogBase &) override { return false; }
    KeyHome home() const override { return KeyHome::Store; }
};

std::string joined(const std::vector<std::string> &calls) {
    std::string out;
    for (const std::string &c : calls)
        out += c + "; ";
    return out;
}

// ClsRsa asks the certificate's key for the scheme it was told, takes no other, and turns the
// signature around for LittleEndian; the order of the key's homes is the router's (tests/pki/cert).
TEST(ClsRsaCertKey, TheRequestAndTheAnswer) {
    const Buf data(std::string("to sign"));
    const struct {
        const char *name;
        int type;
        bool signs, pss;
        const char *hash;
        bool ok;
        const char *signature, *calls, *message;
    } cases[] = {
        {"PKCS#1 v1.5", kKeyRsa, true, false, "sha256", true, "YEK", "sign 7 pkcs 20 exact 32; ", nullptr},
        {"PSS, SHA-384", kKeyRsa, true, true, "sha384", true, "YEK", "sign 2 pss 20 exact 48; ", nullptr},
        {"the key refuses", kKeyRsa, false, false, "sha1", false, "", "sign 1 pkcs 20 exact 20; ",
         "The fake home refused."},
        {"an ECDSA certificate", kKeyEcc, true, false, "sha256", false, "", "",
         "The certificate's key is not an RSA key."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeCertKey *cert = new FakeCertKey();
        cert->incRefCount();
        cert->type = c.type;
        cert->signs = c.signs;
        RcRef<ClsRsa> rsa(ClsRsa::createNewObject());
        rsa->setCertKey(cert);
        rsa->put_LittleEndian(true);
        rsa->put_UsePss(c.pss);
        rsa->put_PssSaltLength(20);
        _svLogger log;
        DataBuffer sig;
        EXPECT_EQ(c.ok, rsa->signBytes(c.hash, data, sig, log)) << logText(log);
        EXPECT_EQ(c.signature, std::string(sig.getData(), sig.getData() + sig.getSize()));
        EXPECT_EQ(c.calls, joined(cert->calls));
        if (c.message) {
            EXPECT_NE(std::string::npos, logText(log).find(c.message)) << logText(log);
        }
        rsa->setCertKey(nullptr);
        cert->decRefCount();
    }
}

} // namespace
