// The public certificate object over the test PKI: its text against openssl's DER in Base64, its
// private key against what openssl pkey reads from the key file, and the PEM container handing out
// each certificate of a bundle with its own key, whatever the order of the items (also the output of
// openssl pkcs12 -nodes, with its Bag Attributes lines).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clscert.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pubkey/clspem.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

std::string stringOfDb(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

std::string certDerOf(ClsCert &obj) {
    LogNull quiet;
    DataBuffer der;
    Certificate *cert = obj.getCertificate();
    return cert && cert->getDer(der, quiet) ? stringOfDb(der) : std::string();
}

// The key as PKCS#8 DER, the form openssl pkey writes.
std::string keyDerOf(ClsPrivateKey &key) {
    LogNull quiet;
    _svPublicKey copy;
    DataBuffer der;
    return key.copyKeyTo(copy, quiet) && copy.toPrivKeyDer(false, der, quiet) ? stringOfDb(der) : std::string();
}

class CertObject : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("openssl");
        std::string why;
        pki_ = testsupport::testPki(&why);
        if (!pki_) {
            SKIP_OR_FAIL() << why;
        }
    }

    std::string openssl(const std::string &args) {
        int rc = -1;
        const std::string out = testsupport::runCommand("openssl " + args + " 2>/dev/null", &rc);
        EXPECT_EQ(rc, 0) << args;
        return out;
    }
    std::string file(const std::string &name) const { return pki_->file(name); }
    std::string text(const std::string &name) const { return testsupport::readFile(file(name)); }
    std::string certDer(const std::string &name) { return openssl("x509 -in " + file(name) + " -outform DER"); }
    // The key as openssl pkey prints it: its numbers, the same whatever form the DER takes (the
    // optional public point of an EC key is not written here, and openssl recomputes it).
    std::string keyText(const std::string &name) { return openssl("pkey -in " + file(name) + " -text -noout"); }
    std::string keyTextOfDer(const std::string &der) {
        if (der.empty()) return der;
        std::string &printed = printedKeys_[der];
        if (printed.empty()) {
            const std::string path = tmp_.file("key.der");
            testsupport::writeFile(path, der);
            printed = openssl("pkey -inform DER -in " + path + " -text -noout");
        }
        return printed;
    }

    const testsupport::TestPki *pki_ = nullptr;
    testsupport::TempDir tmp_;
    std::map<std::string, std::string> printedKeys_; // by DER
};

// A PEM container with the text loaded; released at the end of the scope.
class LoadedPem {
public:
    explicit LoadedPem(const std::string &text) : pem_(ClsPem::createNewObject()) {
        XString t(text.c_str()), password;
        ok = pem_ && pem_->clsLoadPem(t, password, nullptr, log);
    }
    ~LoadedPem() {
        if (pem_) pem_->decRefCount();
    }
    LoadedPem(const LoadedPem &) = delete;
    LoadedPem &operator=(const LoadedPem &) = delete;

    ClsPem &pem() { return *pem_; }
    // The certificate object at the index (owned by the caller), or null.
    ClsCert *cert(int index) {
        ClsBase *obj = pem_->getCert(index, log);
        ClsCert *cert = dynamic_cast<ClsCert *>(obj);
        EXPECT_EQ(cert, obj) << "getCert gives a certificate object or nothing";
        return cert;
    }

    bool ok = false;
    RecordingLog log;

private:
    ClsPem *pem_;
};

// The held certificate and its key, read back out of one certificate object.
struct Handed {
    std::string certDer;
    std::string keyDer; // PKCS#8, empty without a key
};

Handed handOut(ClsCert &obj) {
    Handed h{certDerOf(obj), ""};
    LogNull quiet;
    if (ClsPrivateKey *key = obj.exportPrivateKey(quiet)) {
        h.keyDer = keyDerOf(*key);
        key->decRefCount();
    }
    return h;
}

TEST_F(CertObject, TextIsOpensslsDerInBase64LinesOf64EndingInCrlf) {
    for (const char *name : {"srv.crt", "srv-p256.crt", "srv-p384.crt", "inter.crt", "ca.crt"}) {
        SCOPED_TRACE(name);
        std::string expected;
        for (char c : openssl("x509 -in " + file(name) + " -outform DER | base64 -w 64"))
            expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
        LoadedPem pem(text(name));
        ASSERT_TRUE(pem.ok) << pem.log.all();
        ClsCert *obj = pem.cert(0);
        ASSERT_NE(obj, nullptr) << pem.log.all();
        XString out;
        EXPECT_TRUE(obj->getAsString(out));
        EXPECT_EQ(std::string(out.getUtf8()), expected);
        obj->decRefCount();
    }
}

TEST(CertObjectEmpty, HasNoTextNoKeyAndRefusesANullCertificate) {
    ClsCert *obj = ClsCert::createNewObject();
    ASSERT_NE(obj, nullptr);
    EXPECT_NE(obj->getSystemCerts(), nullptr) << "a collection of its own";
    EXPECT_EQ(obj->getCertificate(), nullptr);
    XString out("left over");
    EXPECT_FALSE(obj->getAsString(out));
    EXPECT_TRUE(out.isEmpty());
    RecordingLog log;
    EXPECT_EQ(obj->exportPrivateKey(log), nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"No certificate"}) << log.all();
    RecordingLog nullLog;
    EXPECT_FALSE(obj->injectCert(nullptr, nullLog));
    EXPECT_TRUE(nullLog.hasError("certificate is null")) << nullLog.all();
    EXPECT_EQ(ClsCert::createFromCert(nullptr, nullLog), nullptr);
    obj->decRefCount();
}

// The object holds its certificate in a collection of its own, and a second injectCert replaces
// the first certificate.
TEST_F(CertObject, HoldsOneCertificateInItsOwnCollection) {
    LoadedPem pem(text("srv.crt") + text("inter.crt"));
    ASSERT_TRUE(pem.ok) << pem.log.all();
    ClsCert *leaf = pem.cert(0);
    ClsCert *inter = pem.cert(1);
    ASSERT_TRUE(leaf && inter);
    LogNull quiet;
    for (ClsCert *obj : {leaf, inter}) {
        CertRepository &repo = obj->getSystemCerts()->repository();
        ASSERT_EQ(repo.crpNumCerts(), 1);
        EXPECT_EQ(repo.crpGetNthCert(0, quiet), obj->getCertificate());
    }
    EXPECT_NE(leaf->getSystemCerts(), inter->getSystemCerts());
    ASSERT_TRUE(leaf->injectCert(inter->getCertificate(), quiet));
    EXPECT_EQ(certDerOf(*leaf), certDer("inter.crt"));
    inter->decRefCount();
    EXPECT_EQ(certDerOf(*leaf), certDer("inter.crt")) << "the certificate outlives the object it came from";
    leaf->decRefCount();
}

TEST_F(CertObject, ExportedKeyIsTheOneOpensslReadsFromTheKeyFile) {
    for (const char *pair : {"srv", "srv-p256", "srv-p384", "client-rsa"}) {
        SCOPED_TRACE(pair);
        const std::string name(pair);
        LoadedPem pem(text(name + ".crt") + text(name + ".key"));
        ASSERT_TRUE(pem.ok) << pem.log.all();
        ClsCert *obj = pem.cert(0);
        ASSERT_NE(obj, nullptr);
        RecordingLog log;
        ClsPrivateKey *key = obj->exportPrivateKey(log);
        ASSERT_NE(key, nullptr) << log.all();
        const std::string printed = keyTextOfDer(keyDerOf(*key));
        EXPECT_NE(printed.find("priv"), std::string::npos) << printed;
        EXPECT_EQ(printed, keyText(name + ".key"));
        key->decRefCount();
        obj->decRefCount();
    }
    // Without its key in the text the certificate has none to give.
    LoadedPem pem(text("srv.crt") + text("client.key"));
    ASSERT_TRUE(pem.ok) << pem.log.all();
    ClsCert *obj = pem.cert(0);
    ASSERT_NE(obj, nullptr);
    RecordingLog log;
    EXPECT_EQ(obj->exportPrivateKey(log), nullptr);
    EXPECT_TRUE(log.hasError("Failed to export private key.")) << log.all();
    EXPECT_FALSE(log.hasError("The private key is not exportable from the Windows protected store."));
    obj->decRefCount();
}

// Two leaves with their keys and a CA, in every order: each certificate comes out with its own
// key, whatever stands between them, and the CA with none.
TEST_F(CertObject, EveryOrderOfABundlePairsEachCertificateWithItsKey) {
    const std::map<std::string, std::string> keyOf = {{"srv.crt", "srv.key"}, {"srv-p256.crt", "srv-p256.key"}};
    std::map<std::string, std::string> der; // certificates' DER, keys' text
    for (const char *name : {"srv.crt", "srv-p256.crt", "ca.crt"})
        der[name] = certDer(name);
    for (const char *name : {"srv.key", "srv-p256.key"})
        der[name] = keyText(name);
    std::vector<std::string> items = {"ca.crt", "srv-p256.crt", "srv-p256.key", "srv.crt", "srv.key"};
    std::sort(items.begin(), items.end());
    int orders = 0;
    do {
        ++orders;
        std::string bundle, order;
        std::vector<std::string> certs;
        for (const std::string &item : items) {
            bundle += text(item);
            order += item + " ";
            if (item.find(".crt") != std::string::npos) certs.push_back(item);
        }
        SCOPED_TRACE(order);
        LoadedPem pem(bundle);
        ASSERT_TRUE(pem.ok) << pem.log.all();
        ASSERT_EQ(pem.pem().numCerts(), 3);
        for (int i = 0; i < 3; ++i) {
            ClsCert *obj = pem.cert(i);
            ASSERT_NE(obj, nullptr) << pem.log.all();
            const Handed h = handOut(*obj);
            obj->decRefCount();
            EXPECT_TRUE(h.certDer == der[certs[i]]) << certs[i];
            const auto key = keyOf.find(certs[i]);
            EXPECT_TRUE(keyTextOfDer(h.keyDer) == (key == keyOf.end() ? std::string() : der[key->second])) << certs[i];
        }
    } while (std::next_permutation(items.begin(), items.end()));
    EXPECT_EQ(orders, 120);
}

// openssl pkcs12 -nodes writes Bag Attributes above each item and the key where the PFX had it.
TEST_F(CertObject, Pkcs12OutputPairsTheLeafWithItsKey) {
    testsupport::TempDir dir;
    for (const char *pair : {"srv", "srv-p256"}) {
        SCOPED_TRACE(pair);
        const std::string name(pair), pfx = dir.file(name + ".p12");
        openssl("pkcs12 -export -in " + file(name + ".crt") + " -inkey " + file(name + ".key") + " -certfile " +
                file("inter.crt") + " -name " + name + " -passout pass:test-only -out " + pfx);
        const std::string exported = openssl("pkcs12 -in " + pfx + " -nodes -passin pass:test-only");
        ASSERT_NE(exported.find("Bag Attributes"), std::string::npos) << exported;
        LoadedPem pem(exported);
        ASSERT_TRUE(pem.ok) << pem.log.all();
        ASSERT_EQ(pem.pem().numCerts(), 2);
        int leaves = 0;
        for (int i = 0; i < 2; ++i) {
            ClsCert *obj = pem.cert(i);
            ASSERT_NE(obj, nullptr);
            const Handed h = handOut(*obj);
            obj->decRefCount();
            if (h.certDer == certDer(name + ".crt")) {
                ++leaves;
                EXPECT_TRUE(keyTextOfDer(h.keyDer) == keyText(name + ".key"));
            } else {
                EXPECT_TRUE(h.certDer == certDer("inter.crt"));
                EXPECT_TRUE(h.keyDer.empty());
            }
        }
        EXPECT_EQ(leaves, 1);
    }
}

} // namespace
