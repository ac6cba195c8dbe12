// The PEM container: mixed texts from openssl (certificates, keys with Bag and Key Attributes from a
// PKCS#12 export, CSRs, PKCS#7 bundles), traditional encrypted PEM of every DEK-Info cipher openssl
// writes and OpenSSH's fixtures, keys as bare Base64, pairing keys with certificates, and the writer
// (attribute lines, slash-form names, encryption) read back by openssl. Certificates go through a
// small stand-in of the certificate code, which reads just enough of X.509 for these checks.

#include "keytest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/clspem.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/pemcert.h"
#include "sdk/pubkey/publickey.h"

#include <algorithm>
#include <map>
#include <vector>

using namespace keytest;
using namespace sarvik;
using testsupport::fromHex;
using testsupport::TempDir;
using testsupport::toHex;

namespace {

// ---- a stand-in for the certificate code ----

class FakeClsCert : public ClsBase {};

// The RDNs of a Name as "CN=a, O=b" for the few attribute types the tests use.
std::string nameText(Asn1 *name) {
    static const std::map<std::string, std::string> kTypes = {
        {"2.5.4.3", "CN"}, {"2.5.4.10", "O"}, {"2.5.4.11", "OU"}, {"2.5.4.6", "C"}};
    std::string out;
    for (int i = 0; name && i < name->numSubItems(); ++i) {
        Asn1 *atv = name->getSubItem(i)->getSubItem(0);
        StringBuffer oid;
        DataBuffer value;
        if (!atv || !atv->getSubItem(0)->getOidText(oid) || !atv->getSubItem(1)->getContentDb(value)) continue;
        if (!out.empty()) out += ", ";
        out += kTypes.at(oid.getString()) + "=" + std::string(value.getData(), value.getData() + value.getSize());
    }
    return out;
}

class FakeCert : public PemCertificate {
public:
    explicit FakeCert(const DataBuffer &der) {
        EXPECT_TRUE(m_der.appendDb(der));
        LogNull log;
        m_tree = DecodeToAsn(der.getData(), der.getSize(), nullptr, log);
    }
    ~FakeCert() override {
        if (m_tree) m_tree->decRefCount();
    }
    Asn1 *tbs() { return m_tree ? m_tree->getSubItem(0) : nullptr; }
    // The TBSCertificate field at index (serial 0, issuer 2, subject 4, key 5), after the optional version.
    Asn1 *field(int index) {
        Asn1 *first = tbs()->getSubItem(0);
        return tbs()->getSubItem(index + (first && first->getTagClass() == kAsnContext ? 1 : 0));
    }
    bool isValidCert(LogBase &) override { return tbs() && tbs()->numSubItems() >= 6; }
    bool getKeyMatchText(StringBuffer &out, LogBase &log) override {
        DataBuffer spki;
        _svPublicKey key;
        return field(5)->encodeDer(spki, false, log) && key.loadAnyDer(spki, log) && key.getKeyMatchText(out, log);
    }
    bool getSubjectDN(XString &out, LogBase &) override { return out.setFromUtf8(nameText(field(4)).c_str()); }
    bool getIssuerDN(XString &out, LogBase &) override { return out.setFromUtf8(nameText(field(2)).c_str()); }
    bool isSelfIssued(LogBase &) override { return nameText(field(4)) == nameText(field(2)); }
    bool getPem(StringBuffer &out, LogBase &log) override { return writePemArmour("CERTIFICATE", m_der, out, log); }
    SafeBagAttributes &bagAttributes() override { return m_bag; }
    bool setPrivateKey(const _svPublicKey &key, LogBase &log) override { return m_key.copyFrom(key, log); }
    ClsBase *createClsCert(LogBase &) override { return new FakeClsCert(); }

    DataBuffer m_der;
    Asn1 *m_tree = nullptr;
    SafeBagAttributes m_bag;
    _svPublicKey m_key;
};

class FakeSource : public PemCertificateSource {
public:
    PemCertificate *fromPemBody(const StringBuffer &base64, LogBase &log) override {
        DataBuffer der;
        EXPECT_TRUE(decodeBase64(base64.getString(), base64.getSize(), der));
        return fromDer(der, log);
    }
    PemCertificate *fromDer(const DataBuffer &der, LogBase &) override {
        made.push_back(new FakeCert(der));
        return made.back();
    }
    std::vector<FakeCert *> made; // owned by the containers they were made for
};

// Installs the stand-in for one test.
class WithCertificates : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
        m_previous = installPemCertificateSource(&m_source);
    }
    void TearDown() override { installPemCertificateSource(m_previous); }

    FakeSource m_source;
    PemCertificateSource *m_previous = nullptr;
    TempDir m_dir;
};

// A ClsPem with the text loaded; released at the end of the scope.
struct Pem {
    ClsPem *pem = ClsPem::createNewObject();
    _svLogger log;
    bool ok = false;
    Pem(const std::string &text, const char *password = "") {
        XString t(text.c_str()), pw(password);
        ok = pem->clsLoadPem(t, pw, nullptr, log);
    }
    ~Pem() { pem->decRefCount(); }
    std::string toPem(bool extended, const char *alg = "", const char *password = "", bool firstCertOnly = false) {
        XString a(alg), pw(password), out;
        EXPECT_TRUE(pem->toPem(extended, false, false, firstCertOnly, a, pw, out, log)) << logText(log);
        return out.getUtf8();
    }
    std::string spki(int privateIndex) {
        _svPublicKey key;
        DataBuffer der;
        EXPECT_TRUE(pem->loadPrivateKey(privateIndex, key, log));
        EXPECT_TRUE(key.toPubKeyDer(false, der, log));
        return hexOf(der);
    }
};

std::string readText(const std::string &path) {
    return testsupport::readFile(path);
}

// The attribute lines of each block, trailing blanks cut, in order within the block (openssl sorts
// them its own way), leaving out the CSP name, which is kept but not written back.
std::string attributeLines(const std::string &text, size_t from, size_t to) {
    std::string out, line;
    std::vector<std::string> block;
    std::istringstream in(text.substr(from, to - from));
    auto flush = [&]() {
        std::sort(block.begin(), block.end());
        for (const std::string &l : block)
            out += l + "\n";
        block.clear();
    };
    while (std::getline(in, line)) {
        line.erase(line.find_last_not_of(" \r") + 1);
        if (line.find("Microsoft CSP Name") != std::string::npos) continue;
        if (line.find("Attributes") != std::string::npos) {
            flush();
            out += line + "\n";
        } else {
            block.push_back(line);
        }
    }
    flush();
    return out;
}

TEST_F(WithCertificates, Pkcs12ExportWithBagAndKeyAttributes) {
    const std::string k = m_dir.file("k.pem"), c = m_dir.file("c.pem"), p12 = m_dir.file("k.p12");
    run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=quorvel/O=Vantoria -days 2 -keyout " + k + " -out " + c +
        " 2>/dev/null");
    run("openssl pkcs12 -export -name 'ticket key' -CSP 'Microsoft Enhanced Cryptographic Provider v1.0' -LMK -keysig "
        "-in " +
        c + " -inkey " + k + " -out " + p12 + " -passout pass:pw 2>/dev/null");
    const std::string text = run("openssl pkcs12 -in " + p12 + " -nodes -passin pass:pw 2>/dev/null");
    Pem pem(text);
    ASSERT_TRUE(pem.ok) << logText(pem.log);
    ASSERT_EQ(1, pem.pem->numCerts());
    ASSERT_EQ(1, pem.pem->numPrivateKeys());
    _svPublicKey key;
    ASSERT_TRUE(pem.pem->loadPrivateKey(0, key, pem.log));
    EXPECT_EQ("ticket key", std::string(key.bagAttributes().friendlyName().getString()));
    EXPECT_EQ("Microsoft Enhanced Cryptographic Provider v1.0", std::string(key.bagAttributes().cspName().getString()));
    EXPECT_FALSE(key.bagAttributes().localKeyId().isEmpty());
    StringBuffer keyAttributes;
    ASSERT_TRUE(key.writeKeyAttributesPem(keyAttributes, pem.log));
    EXPECT_STREQ("Key Attributes\r\n    X509v3 Key Usage: 80\r\n", keyAttributes.getString());

    // Written back, the key's attribute lines are openssl's (the CSP name stays in its field).
    const std::string ours = pem.toPem(true);
    const size_t theirsKey = text.find("Bag Attributes", text.find("-----END CERTIFICATE-----"));
    const size_t oursKey = ours.find("Bag Attributes");
    ASSERT_NE(std::string::npos, theirsKey) << text;
    ASSERT_NE(std::string::npos, oursKey) << ours;
    EXPECT_EQ(attributeLines(text, theirsKey, text.find("-----BEGIN PRIVATE KEY-----")),
              attributeLines(ours, oursKey, ours.find("-----BEGIN PRIVATE KEY-----")));
    // The certificate: its bag attributes and the subject line; self-issued, so no issuer line.
    const size_t certAt = ours.find("-----BEGIN CERTIFICATE-----");
    ASSERT_NE(std::string::npos, certAt);
    const std::string before = ours.substr(0, certAt);
    EXPECT_NE(std::string::npos, before.rfind("friendlyName: ticket key\r\nsubject=/CN=quorvel/O=Vantoria\r\n"))
        << ours;
    EXPECT_EQ(std::string::npos, before.find("issuer=/")) << ours;
    // openssl reads every block back.
    writeBytes(m_dir.file("ours.pem"), Bytes(ours.begin(), ours.end()));
    run("openssl pkey -in " + m_dir.file("ours.pem") + " -noout");
    EXPECT_EQ(run("openssl x509 -in " + c + " -noout -fingerprint"),
              run("openssl x509 -in " + m_dir.file("ours.pem") + " -noout -fingerprint"));
    // The certificate object gets the key whose public part matches its own.
    ASSERT_EQ(1u, m_source.made.size());
    EXPECT_TRUE(m_source.made[0]->m_key.isEmpty());
    ClsBase *cert = pem.pem->getCert(0, pem.log);
    ASSERT_NE(nullptr, cert);
    cert->decRefCount();
    EXPECT_TRUE(m_source.made[0]->m_key.isPrivateKey());
    EXPECT_EQ(nullptr, pem.pem->getCert(1, pem.log));
}

TEST_F(WithCertificates, ChainsBundlesAndTheWriterOptions) {
    const std::string ca = m_dir.file("ca"), mid = m_dir.file("mid"), leaf = m_dir.file("leaf");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=root -days 2 -keyout " + ca +
        ".key -out " + ca + ".pem 2>/dev/null");
    for (const auto &pair : {std::make_pair(mid, ca), std::make_pair(leaf, mid)}) {
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
            pair.first.substr(pair.first.rfind('/') + 1) + " -keyout " + pair.first + ".key -out " + pair.first +
            ".csr 2>/dev/null");
        run("openssl x509 -req -in " + pair.first + ".csr -CA " + pair.second + ".pem -CAkey " + pair.second +
            ".key -CAcreateserial -days 2 -out " + pair.first + ".pem 2>/dev/null");
    }
    run("cat " + leaf + ".pem " + mid + ".pem " + ca + ".pem > " + m_dir.file("chain.pem"));
    const std::string p7b = run("openssl crl2pkcs7 -nocrl -certfile " + m_dir.file("chain.pem"));
    // A key and a CSR read before the bundle stay; the bundle adds its three certificates.
    const std::string text = readText(leaf + ".key") + readText(leaf + ".csr") + p7b;
    Pem pem(text);
    ASSERT_TRUE(pem.ok) << logText(pem.log);
    EXPECT_EQ(3, pem.pem->numCerts());
    EXPECT_EQ(1, pem.pem->numPrivateKeys());
    EXPECT_EQ(1, pem.pem->numCsrs());

    const std::string out = pem.toPem(true);
    EXPECT_NE(std::string::npos, out.find("subject=/CN=leaf\r\nissuer=/CN=mid\r\n-----BEGIN CERTIFICATE-----")) << out;
    EXPECT_NE(std::string::npos, out.find("subject=/CN=root\r\n-----BEGIN CERTIFICATE-----")) << out;
    writeBytes(m_dir.file("out.pem"), Bytes(out.begin(), out.end()));
    run("openssl req -in " + m_dir.file("out.pem") + " -noout -verify 2>&1");
    const std::string first = pem.toPem(false, "", "", true);
    size_t count = 0;
    for (size_t at = first.find("BEGIN CERTIFICATE-----"); at != std::string::npos;
         at = first.find("BEGIN CERTIFICATE-----", at + 1))
        ++count;
    EXPECT_EQ(1u, count);
    EXPECT_EQ(std::string::npos, first.find("subject=")) << "no attribute lines without extended attributes";

    // A bundle whose first element is not an OID is refused.
    DataBuffer notP7b;
    ASSERT_TRUE(notP7b.append(fromHex("3006020101020102").data(), 8));
    _svLogger log;
    EXPECT_FALSE(pem.pem->loadP7b(notP7b, nullptr, log));
    EXPECT_NE(std::string::npos, logText(log).find("ASN.1 does not seem to be PKCS7 (p7b)"));
}

TEST(ClsPemKeys, TraditionalEncryptedPemOfEveryCipher) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    TempDir dir;
    run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir.file("rsa.pem") + " 2>/dev/null");
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + dir.file("ec.pem") + " 2>/dev/null");
    for (const char *kind : {"rsa", "ec"}) {
        const std::string spki =
            toHex(pemToDer(run(std::string("openssl pkey -in ") + dir.file(kind) + ".pem -pubout")));
        for (const char *cipher : {"-aes128", "-aes192", "-aes256", "-des3", "-des"}) {
            const std::string text = run(std::string("openssl ") + kind + " -in " + dir.file(kind) + ".pem " + cipher +
                                         " -passout pass:pw -provider legacy -provider default" +
                                         (std::string(kind) == "rsa" ? " -traditional" : "") + " 2>/dev/null");
            ASSERT_NE(std::string::npos, text.find("DEK-Info:")) << text;
            Pem pem(text, "pw");
            ASSERT_TRUE(pem.ok) << kind << " " << cipher << "\n" << logText(pem.log);
            EXPECT_EQ(spki, pem.spki(0)) << kind << " " << cipher;
            Pem wrong(text, "px");
            EXPECT_FALSE(wrong.ok) << kind << " " << cipher;
            EXPECT_EQ(0, wrong.pem->numPrivateKeys());
        }
    }
    // The header name and the algorithm are matched without regard to case.
    std::string text = run("openssl rsa -in " + dir.file("rsa.pem") + " -aes128 -traditional -passout pass:pw");
    const size_t at = text.find("DEK-Info: AES-128-CBC");
    ASSERT_NE(std::string::npos, at);
    text.replace(at, 21, "dek-info: aes-128-cbc");
    Pem lower(text, "pw");
    EXPECT_TRUE(lower.ok) << logText(lower.log);
    EXPECT_EQ(1, lower.pem->numPrivateKeys());
    // An IV of another length than the cipher's block is refused, not padded with zeros (openssl
    // refuses it too) nor cut to a block (which openssl does, ignoring the rest of the header).
    const std::string iv = text.substr(at + 22, 32);
    for (const std::string &other : {iv.substr(0, 16), iv + "AB"}) {
        SCOPED_TRACE(other);
        std::string changed = text;
        changed.replace(at + 22, 32, other);
        Pem refused(changed, "pw");
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(0, refused.pem->numPrivateKeys());
        EXPECT_NE(std::string::npos, logText(refused.log).find("The IV is not one cipher block long."))
            << logText(refused.log);
    }
}

TEST(ClsPemKeys, OpenSshFixturesWithDekInfo) {
    const std::string base = testsupport::vectorsDir() + "/openssh-keys/";
    std::string password = readText(base + "pw");
    password.erase(password.find_last_not_of("\r\n") + 1);
    for (const char *name : {"rsa_1", "ecdsa_1"}) {
        Pem plain(readText(base + name));
        Pem encrypted(readText(base + name + "_pw"), password.c_str());
        ASSERT_TRUE(plain.ok) << name << "\n" << logText(plain.log);
        ASSERT_TRUE(encrypted.ok) << name << "\n" << logText(encrypted.log);
        EXPECT_EQ(plain.spki(0), encrypted.spki(0)) << name;
    }
}

TEST(ClsPemKeys, Base64KeysSsh2ItemsAndPublicKeys) {
    // Base64 of a DER key without any BEGIN line.
    Pem bare("MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC");
    EXPECT_TRUE(bare.ok);
    EXPECT_EQ(1, bare.pem->numPrivateKeys());
    // An RFC 4716 public key is scanned but not kept.
    Pem ssh2("---- BEGIN SSH2 PUBLIC KEY ----\nComment: \"x\"\nAAAAC3NzaC1lZDI1NTE5AAAAIGJ3\n---- END SSH2 PUBLIC KEY "
             "----\n");
    EXPECT_TRUE(ssh2.ok);
    EXPECT_EQ(0, ssh2.pem->numPrivateKeys() + ssh2.pem->numPublicKeys());
    // Two public keys and the first valid one of each kind.
    const std::string pub = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
                            "-----END PUBLIC KEY-----\n";
    Pem both(pub +
             "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
             "-----END PRIVATE KEY-----\n" +
             pub);
    ASSERT_TRUE(both.ok);
    EXPECT_EQ(2, both.pem->numPublicKeys());
    _svPublicKey key;
    ASSERT_TRUE(both.pem->getFirstValidPublicKey(key, both.log));
    EXPECT_FALSE(key.isPrivateKey());
    ASSERT_TRUE(both.pem->getFirstValidPrivateKey(key, both.log));
    EXPECT_TRUE(key.isPrivateKey());
    ClsPrivateKey *clsKey = both.pem->getClsPrivateKey(0, both.log);
    ASSERT_NE(nullptr, clsKey);
    clsKey->decRefCount();
    EXPECT_EQ(nullptr, both.pem->getClsPrivateKey(1, both.log));
    // A public key that does not load fails its item but not the others.
    Pem broken("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + pub);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(1, broken.pem->numPublicKeys());
    EXPECT_NE(std::string::npos, logText(broken.log).find("Failed to load public key"));
    // BEGIN without END ends the scan quietly with what was read.
    Pem cut(pub + "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA");
    EXPECT_TRUE(cut.ok);
    EXPECT_EQ(1, cut.pem->numPublicKeys());
}

TEST(ClsPemKeys, EncryptedOutputIsReadByOpenssl) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    TempDir dir;
    Pem pem("-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
            "-----END PRIVATE KEY-----\n");
    ASSERT_TRUE(pem.ok);
    for (const char *alg : {"aes256", "aes-128-cbc", "3des"}) {
        const std::string out = pem.toPem(false, alg, "out-pw");
        ASSERT_EQ(0u, out.find("-----BEGIN ENCRYPTED PRIVATE KEY-----\r\n")) << out;
        writeBytes(dir.file("k.pem"), Bytes(out.begin(), out.end()));
        EXPECT_EQ("d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842",
                  toHex(pemToDer(run("openssl pkey -in " + dir.file("k.pem") + " -passin pass:out-pw"))).substr(32))
            << alg;
        // And by this container.
        Pem back(out, "out-pw");
        EXPECT_TRUE(back.ok) << alg;
        EXPECT_EQ(1, back.pem->numPrivateKeys());
    }
    XString alg("blowfish"), pw("x"), out;
    EXPECT_FALSE(pem.pem->toPem(false, false, false, false, alg, pw, out, pem.log));
}

TEST(SafeBag, AttributeLinesBothWays) {
    const char *block = "Bag Attributes\n"
                        "    localKeyID: 01 00 00 00 \n"
                        "    friendlyName: a:b c\n"
                        "    Microsoft CSP Name: Provider\n"
                        "    Microsoft Local Key set: <No Values>\n"
                        "    unknownName: 1\n"
                        "    1.2.3.4: 0A 0B\n"
                        "Key Attributes\n"
                        "-----BEGIN PRIVATE KEY-----\n";
    SafeBagAttributes bag;
    _svLogger log;
    ASSERT_TRUE(bag.setBagAttributes(block, log));
    EXPECT_EQ("01000000", hexOf(bag.localKeyId()));
    EXPECT_STREQ("a:b c", bag.friendlyName().getString());
    EXPECT_STREQ("Provider", bag.cspName().getString());
    EXPECT_NE(std::string::npos, logText(log).find("Unrecognized bag attribute."));
    StringBuffer out;
    ASSERT_TRUE(bag.exportPemBagAttributes(out, log));
    EXPECT_STREQ("Bag Attributes\r\n"
                 "    localKeyID: 01 00 00 00\r\n"
                 "    friendlyName: a:b c\r\n"
                 "    Microsoft Local Key set: <No Values>\r\n"
                 "    1.2.3.4: 0A 0B\r\n",
                 out.getString());
    // A CSP-name attribute in the list is written as text; the copy is independent.
    SafeBagAttributes csp;
    ASSERT_TRUE(csp.addOtherAttribute("1.3.6.1.4.1.311.17.1", "00 50 00 72 00 6F 00 76", log));
    StringBuffer cspOut;
    ASSERT_TRUE(csp.exportPemBagAttributes(cspOut, log));
    EXPECT_STREQ("Bag Attributes\r\n    Microsoft CSP Name: Prov\r\n", cspOut.getString());
    SafeBagAttributes copy;
    ASSERT_TRUE(copy.copyFrom(bag));
    bag.clear();
    EXPECT_TRUE(copy.hasAny());
    EXPECT_FALSE(bag.hasAny());
    // The first line must be the keyword; a block needs a following boundary.
    EXPECT_FALSE(bag.setBagAttributes("Bag Attributes: none\n-----BEGIN X-----", log));
    EXPECT_FALSE(bag.setBagAttributes("Bag Attributes\n    friendlyName: x\n", log));
    EXPECT_TRUE(bag.setBagAttributes(nullptr, log));
}

} // namespace
