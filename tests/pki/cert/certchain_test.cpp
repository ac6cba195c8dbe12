// Chains made by openssl get the verdict of "openssl verify -CAfile root -untrusted intermediates
// -attime t" with the clock pinned to the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <map>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "pki/x509/pkitest.h"
#include "platform/certstore/certstore.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/x509/x509.h"

using namespace sarvik;

namespace {

// True when the certificate's signature verifies with its own key, trust aside.
bool selfSignatureVerifies(SarvikX509 &x) {
    LogNull log;
    DataBuffer key, tbs, sigAlg, sig;
    StringBuffer oid;
    bool verified = false;
    return x.x509_getPublicKey(key, log) && x.getSignedParts(tbs, oid, sigAlg, sig, log) &&
           verifySignedBytes(tbs, sigAlg, sig, key, verified, log) && verified;
}

class ChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("openssl");
        trustedRootsRemoveAll();
    }
    void TearDown() override { trustedRootsRemoveAll(); }

    void trust(const std::string &name) {
        const std::vector<uint8_t> der = pki.der(name);
        DataBuffer db;
        ASSERT_TRUE(db.append(der.data(), der.size()));
        ASSERT_TRUE(trustedRootsAdd(db, log));
    }

    // Our verdict and openssl's for the leaf with the intermediates, the root trusted.
    void expectVerdict(const std::string &root, const std::vector<std::string> &inters, const std::string &leafName,
                       bool expected, int64_t at = 0) {
        if (at == 0) at = time(nullptr);
        std::string untrusted;
        SystemCerts *certs = SystemCerts::createNewObject();
        for (const std::string &i : inters) {
            untrusted += " -untrusted " + i + ".pem";
            const std::vector<uint8_t> der = pki.der(i);
            ASSERT_TRUE(certs->addCertDer(der.data(), static_cast<uint32_t>(der.size()), log));
        }
        bool ok = false;
        const std::string out = pki.openssl("verify -attime " + std::to_string(at) + " -CAfile " + root + ".pem" +
                                                untrusted + " " + leafName + ".pem",
                                            &ok);
        EXPECT_EQ(ok, expected) << "openssl: " << out;
        const std::vector<uint8_t> der = pki.der(leafName);
        Certificate *leaf = certCreateFromDer(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
        ASSERT_NE(leaf, nullptr);
        _svLogger why;
        EXPECT_EQ(verifyCertChain(*leaf, *certs, at, why), expected) << leafName << ": " << logText(why);
        leaf->decRefCount();
        certs->decRefCount();
    }

    static std::string logText(_svLogger &l) {
        StringBuffer t;
        l.getLogText(t);
        return t.getString();
    }

    pkitest::OpenSslPki pki;
    LogNull log;
};

TEST_F(ChainTest, GoodChainsWithEachKeyType) {
    for (const char *type : {"rsa", "p256", "p384", "pss"}) {
        const std::string t = type;
        pki.makeKey("root" + t, type);
        pki.makeCert("root" + t, "/CN=Root " + t, "", pkitest::kCaExt);
        pki.makeKey("inter" + t, type);
        pki.makeCert("inter" + t, "/CN=Inter " + t, "root" + t, pkitest::kCaExt);
        pki.makeKey("leaf" + t, type);
        pki.makeCert("leaf" + t, "/CN=leaf." + t, "inter" + t, pkitest::kLeafExt);
        trust("root" + t);
        expectVerdict("root" + t, {"inter" + t}, "leaf" + t, true);
    }
}

TEST_F(ChainTest, RefusedChains) {
    pki.makeKey("root", "p256");
    pki.makeCert("root", "/CN=Root", "", pkitest::kCaExt);
    pki.makeCert("inter", "/CN=Inter", "root", pkitest::kCaExt);
    pki.makeCert("leaf", "/CN=leaf", "inter", pkitest::kLeafExt);
    trust("root");
    const int64_t now = time(nullptr);
    expectVerdict("root", {"inter"}, "leaf", true, now);
    // Expired, and not yet valid.
    expectVerdict("root", {"inter"}, "leaf", false, now + 40 * 86400);
    expectVerdict("root", {"inter"}, "leaf", false, now - 2 * 86400);
    // A missing intermediate.
    expectVerdict("root", {}, "leaf", false, now);

    // CA:FALSE, no keyCertSign, path length exceeded.
    pki.makeCert("notca", "/CN=NotCa", "root", pkitest::kLeafExt);
    pki.makeCert("leaf2", "/CN=leaf2", "notca", pkitest::kLeafExt);
    expectVerdict("root", {"notca"}, "leaf2", false);
    pki.makeCert("nosign", "/CN=NoSign", "root",
                 "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,cRLSign\nsubjectKeyIdentifier=hash\n"
                 "authorityKeyIdentifier=keyid\n");
    pki.makeCert("leaf3", "/CN=leaf3", "nosign", pkitest::kLeafExt);
    expectVerdict("root", {"nosign"}, "leaf3", false);
    pki.makeCert("len0", "/CN=Len0", "root",
                 "basicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign\n"
                 "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n");
    pki.makeKey("sub", "p256");
    pki.makeCert("sub", "/CN=Sub", "len0", pkitest::kCaExt);
    pki.makeCert("leaf4", "/CN=leaf4", "sub", pkitest::kLeafExt);
    expectVerdict("root", {"len0", "sub"}, "leaf4", false);
}

TEST_F(ChainTest, OnlyTrustAnchorsEndAChain) {
    pki.makeKey("root", "rsa");
    pki.makeCert("root", "/CN=Root", "", pkitest::kCaExt);
    pki.makeKey("leaf", "p256");
    pki.makeCert("leaf", "/CN=leaf", "root", pkitest::kLeafExt);
    // An unknown root: self-signed, its signature good, trusted by nobody.
    pki.makeKey("other", "rsa");
    pki.makeCert("other", "/CN=Other", "", pkitest::kCaExt);
    trust("other");
    expectVerdict("other", {"root"}, "leaf", false);
    // An impostor with the root's name and subject key identifier but its own key.
    trust("root");
    pki.makeKey("imp", "rsa");
    std::string ski = pki.openssl("x509 -in root.pem -noout -ext subjectKeyIdentifier");
    ski = ski.substr(ski.find('\n') + 1);
    ski.erase(std::remove_if(ski.begin(), ski.end(), ::isspace), ski.end());
    pki.makeCert("imp", "/CN=Root", "",
                 "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\nsubjectKeyIdentifier=" + ski + "\n");
    EXPECT_EQ(pki.openssl("x509 -in imp.pem -noout -ext subjectKeyIdentifier"),
              pki.openssl("x509 -in root.pem -noout -ext subjectKeyIdentifier"));
    pki.openssl("pkey -in leaf.key -out victim.key");
    pki.makeCert("victim", "/CN=victim", "imp", "basicConstraints=CA:FALSE\n");
    expectVerdict("root", {"imp"}, "victim", false);
    expectVerdict("root", {}, "leaf", true);
}

// An issuer is looked up by the comparison that then checks it, with no key identifier to lead the
// way: a leaf whose issuer Name is its root's subject in other capitals, or with the attributes of a
// multi-valued RDN in another order, chains as openssl verify chains it.
TEST_F(ChainTest, IssuersAreFoundByTheNameComparisonWithoutKeyIdentifiers) {
    const std::string noIds = "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n";
    const std::string caExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n" + noIds;
    const std::string leafExt = "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n" + noIds;
    // Capitals: the leaf is issued under a twin of the root (its key) named in capitals.
    pki.makeKey("root", "p256");
    pki.makeCert("root", "/CN=Name Case Root/O=Billetterie", "", caExt);
    pki.openssl("pkey -in root.key -out capitals.key");
    pki.makeCert("capitals", "/CN=NAME CASE ROOT/O=BILLETTERIE", "", caExt);
    pki.makeCert("leafcase", "/CN=leaf.case", "capitals", leafExt);
    // Order: the leaf's issuer written with the RDN's two attributes swapped, and signed anew.
    pki.makeKey("multi", "p256");
    pki.makeCert("multi", "/O=Billetterie+CN=Multi Root", "", caExt);
    pki.makeCert("leaforder", "/CN=leaf.order", "multi", leafExt);
    const std::vector<uint8_t> multiDer = pki.der("multi");
    RcRef<Certificate> multi(certCreateFromDer(multiDer.data(), static_cast<uint32_t>(multiDer.size()), nullptr, log));
    ASSERT_NE(multi.get(), nullptr);
    DataBuffer name;
    ASSERT_TRUE(multi->getX509()->getNameDer(true, name));
    const std::string sorted(reinterpret_cast<const char *>(name.getData()), name.getSize());
    // SEQUENCE { SET { AttributeTypeAndValue, AttributeTypeAndValue } }, short lengths
    ASSERT_EQ(sorted.substr(0, 1) + sorted.substr(2, 1), "\x30\x31");
    const size_t firstSize = 2 + uint8_t(sorted[5]);
    const std::string swapped = sorted.substr(0, 4) + sorted.substr(4 + firstSize) + sorted.substr(4, firstSize);
    ASSERT_NE(swapped, sorted);
    pki.resign("leaforder", "multi", [&](std::string &tbs) {
        const size_t at = tbs.find(sorted);
        ASSERT_NE(at, std::string::npos);
        tbs.replace(at, sorted.size(), swapped);
    });
    trust("root");
    trust("multi");
    for (const char *leaf : {"leafcase", "leaforder"}) {
        const std::vector<uint8_t> der = pki.der(leaf);
        RcRef<Certificate> c(certCreateFromDer(der.data(), static_cast<uint32_t>(der.size()), nullptr, log));
        ASSERT_NE(c.get(), nullptr);
        DataBuffer aki;
        EXPECT_FALSE(c->getAuthorityKeyIdBytes(aki, nullptr, log)) << leaf;
    }
    expectVerdict("root", {}, "leafcase", true);
    expectVerdict("multi", {}, "leaforder", true);
}

// Of two CAs under one name, the one whose key verifies the certificate is its issuer, whichever the
// collection holds first: with no key identifiers to tell them apart, or with one subject key
// identifier for both (a label anyone may copy) that the leaf's authority key identifier names. The
// other alone verifies nothing. (openssl verify takes the first it finds: it refuses the leaf when
// that is the other.)
TEST_F(ChainTest, OfTwoIssuersUnderOneNameTheOneWhoseKeyVerifies) {
    const std::string noIds = "subjectKeyIdentifier=none\nauthorityKeyIdentifier=none\n";
    const std::string caExt = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n";
    const std::string sharedId =
        "subjectKeyIdentifier=0102030405060708090a0b0c0d0e0f1011121314\nauthorityKeyIdentifier=none\n";
    const struct {
        const char *what;
        std::string caIds, leafIds;
    } idCases[] = {
        {"no key identifiers", noIds, noIds},
        {"one subject key identifier", sharedId, "subjectKeyIdentifier=none\nauthorityKeyIdentifier=keyid:always\n"},
    };
    pki.makeCert("root", "/CN=Twin Root", "", caExt + noIds);
    trust("root");
    for (const auto &ids : idCases) {
        SCOPED_TRACE(ids.what);
        pki.makeCert("inter", "/CN=Twin Inter", "root", caExt + ids.caIds);
        pki.makeKey("twin", "p256");
        pki.makeCert("twin", "/CN=TWIN INTER", "root", caExt + ids.caIds);
        pki.makeCert("leaf", "/CN=leaf.twin", "inter", "basicConstraints=CA:FALSE\n" + ids.leafIds);
        const std::vector<uint8_t> leafDer = pki.der("leaf");
        const struct {
            std::vector<std::string> held;
            bool verified;
        } cases[] = {{{"twin", "inter"}, true}, {{"inter", "twin"}, true}, {{"twin"}, false}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.held.front() + " first, " + std::to_string(c.held.size()) + " held");
            RcRef<SystemCerts> certs(SystemCerts::createNewObject());
            for (const std::string &name : c.held) {
                const std::vector<uint8_t> der = pki.der(name);
                ASSERT_TRUE(certs->addCertDer(der.data(), static_cast<uint32_t>(der.size()), log));
            }
            RcRef<Certificate> leaf(
                certCreateFromDer(leafDer.data(), static_cast<uint32_t>(leafDer.size()), nullptr, log));
            ASSERT_NE(leaf.get(), nullptr);
            _svLogger why;
            EXPECT_EQ(verifyCertChain(*leaf, *certs, time(nullptr), why), c.verified) << logText(why);
        }
    }
}

// A certificate is self-issued when its issuer Name matches its subject as Names compare, not when
// their text does: a leaf named like its CA but for the attribute type chains to that CA as openssl
// verify chains it.
TEST_F(ChainTest, SelfIssuedIsDecidedByTheNamesNotTheirText) {
    pki.makeCert("root", "/O=Billetterie Foo", "", pkitest::kCaExt);
    pki.makeCert("leaf", "/CN=Billetterie Foo", "root", pkitest::kLeafExt);
    trust("root");
    expectVerdict("root", {}, "leaf", true);
}

// A trust anchor is trusted for being one: a root whose own signature is broken still ends a chain
// when it is the anchor (as for openssl verify, which does not check it either), and a self-issued
// certificate that is not an anchor ends none, whatever its signature.
TEST_F(ChainTest, AnAnchorNeedsNoSignatureOfItsOwn) {
    pki.makeKey("root", "rsa");
    pki.makeCert("root", "/CN=Anchor Root", "", pkitest::kCaExt);
    pki.makeCert("inter", "/CN=Anchor Inter", "root", pkitest::kCaExt);
    pki.makeCert("leaf", "/CN=anchor.leaf", "inter", pkitest::kLeafExt);
    std::vector<uint8_t> bad = pki.der("root");
    bad.back() ^= 1; // the last octet of the signature
    {
        std::ofstream out(pki.path("badroot.der"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bad.data()), static_cast<std::streamsize>(bad.size()));
    }
    pki.openssl("x509 -inform DER -in badroot.der -out badroot.pem");
    SarvikX509 *x = SarvikX509::createNewObject();
    ASSERT_TRUE(x->loadX509DerAlt(bad.data(), static_cast<uint32_t>(bad.size()), nullptr, log));
    EXPECT_FALSE(selfSignatureVerifies(*x));

    trust("badroot");
    EXPECT_TRUE(verifyX509CertSignature(*x, nullptr, log));
    EXPECT_TRUE(verifyX509CertSignature(*x, x, log));
    expectVerdict("badroot", {"inter"}, "leaf", true);

    trustedRootsRemoveAll();
    pki.makeKey("other", "p256");
    pki.makeCert("other", "/CN=Other Root", "", pkitest::kCaExt);
    trust("other");
    EXPECT_FALSE(verifyX509CertSignature(*x, nullptr, log));
    expectVerdict("other", {"inter", "badroot"}, "leaf", false);
    // Nor does a good signature make a root an anchor.
    const std::vector<uint8_t> good = pki.der("root");
    ASSERT_TRUE(x->loadX509DerAlt(good.data(), static_cast<uint32_t>(good.size()), nullptr, log));
    EXPECT_TRUE(selfSignatureVerifies(*x));
    EXPECT_FALSE(verifyX509CertSignature(*x, nullptr, log));
    expectVerdict("other", {"inter", "root"}, "leaf", false);
    x->decRefCount();
}

// Certificates c0 (self-signed) to c<last>, each issued by the one before, sharing one key and
// carrying no key identifiers, so that issuers are found by name alone.
void makeNameChain(pkitest::OpenSslPki &pki, int last) {
    const std::string script =
        "cd '" + pki.dir() +
        "' && set -e && "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out k.key 2>/dev/null && "
        "printf '[req]\\ndistinguished_name=dn\\n[dn]\\n[ext]\\nbasicConstraints=critical,CA:TRUE\\n"
        "subjectKeyIdentifier=none\\n' > n.ext && "
        "openssl req -x509 -new -key k.key -subj /CN=c0 -config n.ext -extensions ext -out c0.pem && "
        "for i in $(seq 1 " +
        std::to_string(last) +
        "); do openssl req -new -key k.key -subj /CN=c$i -config n.ext -out c$i.csr && "
        "openssl x509 -req -in c$i.csr -CA c$((i-1)).pem -CAkey k.key -set_serial $i -extfile n.ext -extensions ext "
        "-out c$i.pem 2>/dev/null; done";
    int rc = 0;
    const std::string out = testsupport::runCommand(script + " 2>&1", &rc);
    ASSERT_EQ(rc, 0) << out;
}

TEST_F(ChainTest, BuildingStopsOnLongChainsLoopsAndMissingIssuers) {
    makeNameChain(pki, 33);
    ASSERT_FALSE(HasFatalFailure());
    // Two certificates that name each other as issuer (a self-signed "CN=x" signs "CN=y", which signs "CN=x").
    pki.openssl("req -x509 -new -key k.key -subj /CN=x -config n.ext -extensions ext -out x0.pem");
    pki.openssl("req -new -key k.key -subj /CN=y -config n.ext -out y.csr");
    pki.openssl("x509 -req -in y.csr -CA x0.pem -CAkey k.key -set_serial 2 -extfile n.ext -extensions ext -out y.pem");
    pki.openssl("req -new -key k.key -subj /CN=x -config n.ext -out x.csr");
    pki.openssl("x509 -req -in x.csr -CA y.pem -CAkey k.key -set_serial 3 -extfile n.ext -extensions ext -out x.pem");
    std::map<std::string, std::vector<uint8_t>> ders;
    const auto der = [&](const std::string &name) -> const std::vector<uint8_t> & {
        auto at = ders.find(name);
        if (at != ders.end()) return at->second;
        const std::string pem = testsupport::readFile(pki.path(name + ".pem"));
        std::vector<std::vector<uint8_t>> read;
        platform::certStoreParseFile(std::vector<uint8_t>(pem.begin(), pem.end()), read);
        return ders[name] = read.empty() ? std::vector<uint8_t>() : read[0];
    };
    ders["bad"] = der("c2");
    ders["bad"].back() ^= 1;

    const struct {
        const char *name;
        std::vector<std::string> others; // the collection besides the start
        bool skipVerify, result, reachedRoot;
        int entries;       // with the root included
        const char *error; // the line that tells why it failed
    } cases[] = {
        // Thirty-one issued certificates and their root build; thirty-two abort on the pass after them.
        {"c31", {}, true, true, true, 32, ""},
        {"c32", {}, true, false, false, 0, "Aborting because cert chain is too long."},
        {"x", {"y"}, false, false, false, 0, "Detected an infinite certificate issuer loop."},
        // An issuer nowhere to be found ends the chain at the intermediate.
        {"c3", {"c2", "c1"}, false, true, false, 3, ""},
        // A bad signature is passed over only when verification is skipped.
        {"bad", {"c1", "c0"}, true, true, true, 3, ""},
        {"bad", {"c1", "c0"}, false, false, false, 0, "Certificate signature verification failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.skipVerify ? " skipping verification" : ""));
        std::vector<std::string> others = c.others;
        if (others.empty() && c.name[0] == 'c') {
            for (int i = 0; i < std::stoi(c.name + 1); ++i)
                others.push_back("c" + std::to_string(i));
        }
        SystemCerts *certs = SystemCerts::createNewObject();
        for (const std::string &o : others)
            ASSERT_TRUE(certs->addCertDer(der(o).data(), static_cast<uint32_t>(der(o).size()), log));
        const std::vector<uint8_t> &own = der(c.name);
        Certificate *start = certCreateFromDer(own.data(), static_cast<uint32_t>(own.size()), nullptr, log);
        ASSERT_NE(start, nullptr);
        // Without a key identifier, an issuer is found for a certificate of the collection only.
        ASSERT_TRUE(certs->addCertificate_2(start, log));
        ExtPtrArray chain;
        chain.setOwnsObjects(true);
        bool reached = true;
        _svLogger why;
        EXPECT_EQ(certs->buildCertChain(start, true, c.skipVerify, chain, reached, why), c.result) << logText(why);
        EXPECT_EQ(reached, c.reachedRoot);
        if (c.result) {
            EXPECT_EQ(chain.getSize(), c.entries);
        } else {
            EXPECT_NE(logText(why).find(c.error), std::string::npos) << logText(why);
        }
        if (c.result && !c.reachedRoot) {
            Certificate *last = certAtIndex(chain, chain.getSize() - 1, log);
            ASSERT_NE(last, nullptr);
            XString cn;
            EXPECT_TRUE(last->getSubjectPart("CN", cn, log));
            EXPECT_STREQ(cn.getUtf8(), "c1");
        }
        start->decRefCount();
        certs->decRefCount();
    }
}

TEST_F(ChainTest, ExponentThreeForgeriesAreRefused) {
    pki.makeKey("root", "rsa-e3");
    pki.makeCert("root", "/CN=E3 Root", "", pkitest::kCaExt);
    pki.makeCert("leaf", "/CN=leaf", "root", pkitest::kLeafExt);
    trust("root");
    expectVerdict("root", {}, "leaf", true);
    int rc = 0;
    const std::string out = testsupport::runCommand("/usr/bin/python3 '" + std::string(SARVIK_SOURCE_DIR) +
                                                        "/tests/pki/cert/forge_e3.py' '" + pki.path("leaf.pem") +
                                                        "' '" + pki.path("forged.pem") + "' 2>&1",
                                                    &rc);
    ASSERT_EQ(rc, 0) << out;
    expectVerdict("root", {}, "forged", false);
}

} // namespace
