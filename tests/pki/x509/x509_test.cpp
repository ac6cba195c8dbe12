// Certificates made by openssl, read back and compared with what openssl says about them.
#include <gtest/gtest.h>

#include "common/netpeers.h"
#include "pki/x509/pkitest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/x509/x509.h"

using namespace sarvik;

namespace {

// Each fixture test starts with a new temporary folder holding an RSA root and a P-256 leaf issued
// by it, both loaded through X509Ref, which keeps the reference until the test ends. The tests
// then ask our classes for a value and compare it with openssl's output for the same file, or with
// a literal that follows from the subject and extensions given to makeCert. Tests that need other
// certificates issue them from the same root, so SetUp must have made it first. The malformed
// input test stands outside the fixture and needs no openssl.
struct X509Ref {
    SarvikX509 *x = SarvikX509::createNewObject();
    // Gives back the reference taken at construction. A copied X509Ref would give it back twice,
    // so the tests hand on the raw pointer x instead.
    ~X509Ref() { x->decRefCount(); }
    bool load(const std::vector<uint8_t> &der) {
        LogNull log;
        return x->loadX509DerAlt(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
    }
};

std::string trimmed(std::string s) {
    // Openssl ends its values with a line break that our getters do not return. Leading blanks are
    // kept.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The text after "name=" in openssl's output.
std::string field(const std::string &out, const std::string &name) {
    const size_t at = out.find(name + "=");
    if (at == std::string::npos) return "";
    // The search starts at the name, so line breaks before it do not matter. For "serial=1001" and
    // a line break, at is 0 and end is 11, which leaves 11 - 0 - 6 - 1 = 4 characters, "1001".
    const size_t end = out.find('\n', at);
    // Without a final line break end is npos; the count is then still huge after the subtraction,
    // and substr cuts it at the end of the text.
    return out.substr(at + name.size() + 1, end - at - name.size() - 1);
}

class X509Test : public ::testing::Test {
protected:
    void SetUp() override {
        // This comes before any key is made, as all the steps below run openssl. A skip in SetUp
        // also keeps the test body from running.
        SKIP_WITHOUT_PEER("openssl");
        pki.makeKey("root", "rsa");
        // The comma inside the organization is deliberate input for the DN tests, which expect
        // that value in quotes.
        pki.makeCert("root", "/C=FR/O=Example, Inc./CN=Test Root", "", pkitest::kCaExt);
        pki.makeKey("leaf", "p256");
        // The subject's e-mail address differs from the two in subjectAltName, so a test can tell
        // which source a getter used. The OCSP address comes second in authorityInfoAccess, so
        // taking the first entry would give the wrong address.
        pki.makeCert("leaf", "/C=FR/ST=IDF/O=Example/OU=Tickets/CN=www.example.com/emailAddress=Ops@Example.com",
                     "root",
                     std::string(pkitest::kLeafExt) +
                         "subjectAltName=DNS:www.example.com,DNS:*.shop.example.com,IP:127.0.0.1,IP:::1,"
                         "email:first@example.com,email:second@example.com\n"
                         "authorityInfoAccess=caIssuers;URI:http://ca.example.com/root.cer,"
                         "OCSP;URI:http://ocsp.example.com/\n");
        ASSERT_TRUE(root.load(pki.der("root")));
        ASSERT_TRUE(leaf.load(pki.der("leaf")));
    }
    pkitest::OpenSslPki pki;
    X509Ref root, leaf;
    LogNull log;
};

TEST_F(X509Test, NamesSerialDatesAndKeyIdsAgreeWithOpenssl) {
    // The iso_8601 option makes openssl print dates such as "2030-01-31 12:00:00Z", the form the
    // snprintf below builds from our date fields.
    const std::string out = pki.openssl("x509 -in leaf.pem -noout -serial -dates -dateopt iso_8601 -ext "
                                        "subjectKeyIdentifier,authorityKeyIdentifier");
    XString serial;
    ASSERT_TRUE(leaf.x->getSerialNumberHex(serial));
    EXPECT_EQ(std::string(serial.getUtf8()), trimmed(field(out, "serial")));

    XString dn;
    ASSERT_TRUE(leaf.x->dn_getDN(true, true, dn, log));
    // The attribute given to openssl as emailAddress is written with the label E here, and its
    // capitals are kept.
    EXPECT_STREQ(dn.getUtf8(), "C=FR, ST=IDF, O=Example, OU=Tickets, CN=www.example.com, E=Ops@Example.com");
    ASSERT_TRUE(root.x->dn_getDN(true, true, dn, log));
    EXPECT_STREQ(dn.getUtf8(), "C=FR, O=\"Example, Inc.\", CN=Test Root");
    // With both flags false the call gives the issuer, as values without labels. The quotes around
    // the value with a comma stay.
    ASSERT_TRUE(leaf.x->dn_getDN(false, false, dn, log));
    EXPECT_STREQ(dn.getUtf8(), "FR, \"Example, Inc.\", Test Root");

    SarvikSysTime t;
    ASSERT_TRUE(leaf.x->getValidityDate(false, t, log));
    char buf[64];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02uZ", t.m_year, t.m_month, t.m_day, t.m_hour, t.m_minute,
             t.m_second);
    EXPECT_EQ(std::string(buf), trimmed(field(out, "notAfter")));

    // openssl prints the identifiers as hex with colons.
    auto hexOf = [](const StringBuffer &b64) {
        DataBuffer bytes;
        EXPECT_TRUE(decodeBase64(b64.getString(), b64.getSize(), bytes));
        StringBuffer hex;
        // Octets 0A 1B become "0A:1B". The digits must have openssl's case, since the result is
        // searched for as plain text in its output.
        EXPECT_TRUE(DataBuffer::appendHexWith(bytes.getData(), bytes.getSize(), false, ':', hex));
        return std::string(hex.getString());
    };
    StringBuffer ski, aki, rootSki;
    ASSERT_TRUE(leaf.x->getSubjectKeyIdentifier(ski, log));
    ASSERT_TRUE(leaf.x->getAuthorityKeyIdentifier(aki, log));
    ASSERT_TRUE(root.x->getSubjectKeyIdentifier(rootSki, log));
    EXPECT_NE(out.find(hexOf(ski)), std::string::npos) << out;
    // The leaf's authority key identifier names the key of its issuer, so it must equal the root's
    // subject key identifier.
    EXPECT_EQ(hexOf(aki), hexOf(rootSki));

    XString part;
    EXPECT_TRUE(leaf.x->getSubjectCN(part, log));
    EXPECT_STREQ(part.getUtf8(), "www.example.com");
    EXPECT_TRUE(leaf.x->getIssuerO(part, log));
    EXPECT_STREQ(part.getUtf8(), "Example, Inc.");
    EXPECT_TRUE(leaf.x->getRfc822Name(part, log));
    // Both rfc822Name entries come back in certificate order, joined by a comma without a blank.
    // The subject's emailAddress is not among them.
    EXPECT_STREQ(part.getUtf8(), "first@example.com,second@example.com");
    EXPECT_FALSE(leaf.x->isSelfIssued(log));
    EXPECT_TRUE(root.x->isSelfIssued(log));
    // The relation is tested both ways round, because a check that accepted any pair of
    // certificates would pass the first line alone.
    EXPECT_TRUE(leaf.x->isIssuedBy(*root.x, log));
    EXPECT_FALSE(root.x->isIssuedBy(*leaf.x, log));
}

TEST_F(X509Test, PinsAgreeWithOpensslSpkiDigest) {
    // The digest is taken over the DER of the whole SubjectPublicKeyInfo. The -binary option
    // passes the raw digest on instead of its hex text, and -A keeps the Base64 on one line so
    // that it can be compared as it is.
    const std::string pin = trimmed(pki.openssl("x509 -in leaf.pem -pubkey -noout | openssl pkey -pubin -outform DER "
                                                "| openssl dgst -sha256 -binary | openssl base64 -A"));
    XString fp;
    ASSERT_TRUE(leaf.x->getSpkiFingerprint("sha256", "base64", fp, log));
    EXPECT_EQ(std::string(fp.getUtf8()), pin);
    // A pin set is a digest name, an encoding and then one or more pins, separated by commas with
    // optional blanks. One matching pin is enough, here the second after a wrong one.
    EXPECT_TRUE(leaf.x->matchesPinSet(("sha256, base64, AAAA, " + pin).c_str(), log));
    EXPECT_FALSE(leaf.x->matchesPinSet("sha256, base64, AAAA", log));
    // The leaf's correct pin must fail on the root, whose key is another one. This set has no
    // blanks after its commas, which is also accepted.
    EXPECT_FALSE(root.x->matchesPinSet(("sha256,base64," + pin).c_str(), log));
    _svLogger mem;
    // A digest and an encoding without a pin are a malformed set, reported in the log and not just
    // a mismatch.
    EXPECT_FALSE(leaf.x->matchesPinSet("sha256,base64", mem));
    StringBuffer text;
    mem.getLogText(text);
    EXPECT_TRUE(text.contains("Not enough strings in the pinset."));

    // Hex pins match whatever the case of their digits.
    XString hex;
    ASSERT_TRUE(leaf.x->getSpkiFingerprint("sha256", "hex", hex, log));
    StringBuffer upper;
    ASSERT_TRUE(upper.appendSb(hex.getUtf8Sb()));
    // The digest and encoding names are put in front afterwards, so just the pin itself changes
    // case.
    upper.toUpperCase();
    EXPECT_TRUE(leaf.x->matchesPinSet((std::string("sha256,hex,") + upper.getString()).c_str(), log));
}

TEST_F(X509Test, HostNamesAgreeWithOpensslExceptPartialWildcards) {
    struct Case {
        const char *host;
        bool match;
    } cases[] = {
        {"www.example.com", true},
        {"WWW.Example.COM.", true},
        {"example.com", false},
        {"a.shop.example.com", true},
        {"shop.example.com", false},
        {"a.b.shop.example.com", false},
        {"127.0.0.1", true},
        {"::1", true},
        {"[::1]", true},
        {"127.0.0.2", false},
        {"www.example.com.evil", false},
    };
    // The same expected value is held against our matcher and then against openssl, so a failure
    // shows which of the two departs from the table. The wildcard entry covers exactly one label:
    // "a.shop.example.com" matches, while "shop.example.com" and "a.b.shop.example.com" do not.
    for (const Case &c : cases) {
        EXPECT_EQ(leaf.x->matchesHostName(c.host, log), c.match) << c.host;
        std::string h = c.host;
        if (h == "[::1]" || h == "WWW.Example.COM.") continue; // forms openssl's checker does not take
        // Openssl has separate options for addresses and names. A host made of digits, dots and
        // colons alone counts as an address, which tells the two apart for the hosts in this
        // table.
        const bool ip = h.find_first_not_of("0123456789.:") == std::string::npos;
        const std::string out =
            pki.openssl(std::string("x509 -in leaf.pem -noout ") + (ip ? "-checkip " : "-checkhost ") + h);
        // A mismatch is printed as "does NOT match", which does not contain the searched text.
        EXPECT_EQ(out.find("does match") != std::string::npos, c.match) << h << ": " << out;
    }
}

TEST_F(X509Test, WildcardRulesAndCommonNameFallback) {
    pki.makeKey("w", "p256");
    // The common name is one that no dNSName entry covers, so a match on it could come from the CN
    // alone.
    pki.makeCert("w", "/CN=cn.example.com", "root",
                 std::string(pkitest::kLeafExt) + "subjectAltName=DNS:f*.example.com,DNS:*.com,DNS:*.*.example.org\n");
    pki.makeKey("cn", "p256");
    // This certificate has no subjectAltName, which brings its CN into play, and the wildcard
    // there still works.
    pki.makeCert("cn", "/CN=*.example.net", "root", pkitest::kLeafExt);
    X509Ref w, cn;
    ASSERT_TRUE(w.load(pki.der("w")));
    ASSERT_TRUE(cn.load(pki.der("cn")));
    // Partial wildcards (openssl accepts "foo.example.com" here), bare "*.com" and two wildcards are refused.
    EXPECT_FALSE(w.x->matchesHostName("foo.example.com", log));
    EXPECT_FALSE(w.x->matchesHostName("example.com", log));
    EXPECT_FALSE(w.x->matchesHostName("a.b.example.org", log));
    // The CN is consulted only without dNSName entries.
    EXPECT_FALSE(w.x->matchesHostName("cn.example.com", log));
    EXPECT_TRUE(cn.x->matchesHostName("a.example.net", log));
    EXPECT_FALSE(cn.x->matchesHostName("127.0.0.1", log));
}

TEST_F(X509Test, CertificateAccessorsAndPem) {
    const std::vector<uint8_t> der = pki.der("leaf");
    Certificate *c = certCreateFromDer(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
    ASSERT_NE(c, nullptr);
    XString v;
    EXPECT_TRUE(c->getSubjectPart("ST", v, log));
    EXPECT_STREQ(v.getUtf8(), "IDF");
    // "S" is accepted as a second name for "ST", but part names are case-sensitive, so "st" finds
    // nothing.
    EXPECT_TRUE(c->getSubjectPart("S", v, log));
    EXPECT_STREQ(v.getUtf8(), "IDF");
    EXPECT_FALSE(c->getSubjectPart("st", v, log));
    // A part that the issuer does not contain makes the call return false.
    EXPECT_FALSE(c->getIssuerPart("SERIALNUMBER", v, log));
    EXPECT_TRUE(c->getEmailAddress(v, log));
    // The address comes from the subject's emailAddress, although subjectAltName lists two others.
    EXPECT_STREQ(v.getUtf8(), "Ops@Example.com");
    int bits = 0;
    EXPECT_EQ(c->getPublicKeyType(bits, log), 3);
    EXPECT_EQ(bits, 256);
    // The OCSP address is found past another access method; the authority key id is the root's key id.
    StringBuffer url, rootSki;
    EXPECT_TRUE(c->getOcspUrl(url, log));
    EXPECT_STREQ(url.getString(), "http://ocsp.example.com/");
    DataBuffer aki;
    XString akiText;
    ASSERT_TRUE(root.x->getSubjectKeyIdentifier(rootSki, log));
    // The identifier is returned twice, as raw octets and as Base64 text. The text can be compared
    // directly with the root's subject key identifier, which is Base64 too.
    EXPECT_TRUE(c->getAuthorityKeyIdBytes(aki, &akiText, log));
    EXPECT_EQ(aki.getSize(), 20u);
    EXPECT_STREQ(akiText.getUtf8(), rootSki.getString());
    Certificate *rootCert = Certificate::createFromX509(root.x, log);
    ASSERT_NE(rootCert, nullptr);
    // The root has no authorityInfoAccess. The buffer still holds the leaf's address at this
    // point, so the empty check below shows that a failing call clears it.
    EXPECT_FALSE(rootCert->getOcspUrl(url, log));
    EXPECT_TRUE(url.isEmpty());
    rootCert->decRefCount();

    // The buffer starts with text because getPem appends. It must put a line break first, or the
    // BEGIN line would not start on a line of its own.
    StringBuffer pem("text without a line end");
    ASSERT_TRUE(c->getPem(pem, log));
    EXPECT_TRUE(pem.contains("line end\r\n-----BEGIN CERTIFICATE-----\r\n"));
    // Reading back must skip the text before the BEGIN line. The DER comparison below then shows
    // that nothing was lost on the way through PEM.
    Certificate *back = createFromText(pem.getString(), pem.getSize(), nullptr, log);
    ASSERT_NE(back, nullptr);
    DataBuffer a, b;
    EXPECT_TRUE(c->getDer(a, log) && back->getDer(b, log) && a.equals(b));
    back->decRefCount();
    c->decRefCount();
}

TEST_F(X509Test, PublicKeysAndIdentifiersInTheirForms) {
    // An RSA key comes as its RSAPublicKey, an EC key as the whole SubjectPublicKeyInfo.
    pki.openssl("x509 -in root.pem -noout -pubkey -out root.pub");
    // Openssl takes the RSAPublicKey out of the SubjectPublicKeyInfo, leaving the modulus and
    // exponent without the algorithm identifier.
    pki.openssl("rsa -pubin -in root.pub -RSAPublicKey_out -outform DER -out root.rsapub");
    pki.openssl("x509 -in leaf.pem -noout -pubkey | openssl pkey -pubin -outform DER -out leaf.spki");
    const struct {
        SarvikX509 *x;
        const char *file;
    } keys[] = {{root.x, "root.rsapub"}, {leaf.x, "leaf.spki"}};
    for (const auto &k : keys) {
        DataBuffer got;
        ASSERT_TRUE(k.x->x509_getPublicKey(got, log)) << k.file;
        const std::string want = testsupport::readFile(pki.path(k.file));
        // The string is built with an explicit size, since DER may contain zero octets that would
        // end a C string early.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.getData()), got.getSize()), want) << k.file;
    }

    // An authority key identifier that also names the issuer and serial still gives the key id;
    // DNS names alone are no e-mail address.
    pki.makeCert("full", "/CN=full.example", "root",
                 "authorityKeyIdentifier=keyid:always,issuer:always\nsubjectAltName=DNS:full.example\n");
    const std::string ext = pki.openssl("x509 -in full.pem -noout -ext authorityKeyIdentifier");
    // Makes sure that openssl did write the issuer name into the extension. Without it the
    // certificate would be no different from the leaf in this respect.
    ASSERT_NE(ext.find("DirName:"), std::string::npos) << ext;
    const std::vector<uint8_t> der = pki.der("full");
    Certificate *full = certCreateFromDer(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
    ASSERT_NE(full, nullptr);
    DataBuffer aki;
    XString akiText;
    StringBuffer rootSki;
    ASSERT_TRUE(root.x->getSubjectKeyIdentifier(rootSki, log));
    EXPECT_TRUE(full->getAuthorityKeyIdBytes(aki, &akiText, log));
    EXPECT_STREQ(akiText.getUtf8(), rootSki.getString());
    XString email;
    _svLogger why;
    // The extension is present but holds just a dNSName, so the call fails with a line about its
    // content. The subject has no e-mail address either.
    EXPECT_FALSE(full->getRfc822Name(email, why));
    StringBuffer text;
    why.getLogText(text);
    EXPECT_TRUE(text.contains("Unexpected SubjectAltName")) << text.getString();
    full->decRefCount();
}

TEST_F(X509Test, SignaturesThatCannotBeChecked) {
    pki.makeKey("ed", "ed25519");
    pki.makeCert("ed", "/CN=Ed Root", "", pkitest::kCaExt);
    pki.makeCert("edleaf", "/CN=ed.example", "ed", pkitest::kLeafExt);
    X509Ref ed, edLeaf;
    ASSERT_TRUE(ed.load(pki.der("ed")) && edLeaf.load(pki.der("edleaf")));
    // The Ed25519 key itself loads.
    Certificate *edCert = Certificate::createFromX509(ed.x, log);
    ASSERT_NE(edCert, nullptr);
    int bits = 0;
    // Key type 5 is Ed25519, as 3 is the P-256 key of the accessor test. So the failure in the
    // last case below lies in checking the signature and not in loading the key.
    EXPECT_EQ(edCert->getPublicKeyType(bits, log), 5);
    EXPECT_EQ(bits, 256);
    edCert->decRefCount();
    const struct {
        SarvikX509 *cert, *issuer;
        bool verbose;
        const char *line;
    } cases[] = {
        {leaf.x, nullptr, false, "Cannot verify certificate without issuer's public key."},
        {leaf.x, nullptr, true, "Cannot verify certificate without issuer's public key."},
        // Ed25519 signatures are not among the certificate signatures checked here.
        {edLeaf.x, ed.x, false, "Unrecognized public key type."},
    };
    for (const auto &c : cases) {
        _svLogger why;
        // The case without an issuer runs in both modes, because its line must reach the log
        // whether or not verbose logging is on.
        why.setVerbose(c.verbose);
        // A null issuer is a permitted argument and gives a logged refusal. The check does not
        // fall back on the certificate's own key.
        EXPECT_FALSE(verifyX509CertSignature(*c.cert, c.issuer, why)) << c.line;
        StringBuffer text;
        why.getLogText(text);
        EXPECT_TRUE(text.contains(c.line)) << text.getString();
    }
}

TEST_F(X509Test, VersionOneCertificatesReadAlikeButAreNoCa) {
    // Without extensions openssl writes a version 1 certificate.
    pki.openssl("req -new -key leaf.key -subj '/C=FR/CN=v1.example' -config leaf.ext -out v1.csr");
    // The serial 77 is decimal and 4D in hex, which is the text expected below.
    pki.openssl("x509 -req -in v1.csr -CA root.pem -CAkey root.key -days 30 -set_serial 77 -out v1.pem");
    X509Ref v1;
    ASSERT_TRUE(v1.load(pki.der("v1")));
    const std::string out = pki.openssl("x509 -in v1.pem -noout -text");
    // Confirms the premise of the test: the version field counts from zero, so version 1 has the
    // value 0.
    ASSERT_NE(out.find("Version: 1 (0x0)"), std::string::npos) << out;
    XString serial, dn;
    ASSERT_TRUE(v1.x->getSerialNumberHex(serial));
    EXPECT_STREQ(serial.getUtf8(), "4D");
    ASSERT_TRUE(v1.x->dn_getDN(true, true, dn, log));
    EXPECT_STREQ(dn.getUtf8(), "C=FR, CN=v1.example");
    int64_t nb = 0, na = 0;
    EXPECT_TRUE(v1.x->getValidityUnix(nb, na, log));
    DataBuffer a, b;
    // The request was made with leaf.key, so both certificates must yield the same
    // SubjectPublicKeyInfo, whatever their version.
    EXPECT_TRUE(v1.x->getSpkiDer(a, log) && leaf.x->getSpkiDer(b, log) && a.equals(b));
    EXPECT_TRUE(v1.x->isIssuedBy(*root.x, log));
    StringBuffer ski;
    EXPECT_FALSE(v1.x->getSubjectKeyIdentifier(ski, log));
    // A version 1 certificate cannot carry basicConstraints, so nothing marks it as a CA. The
    // root, which has CA:TRUE, passes the same call.
    EXPECT_FALSE(checkIssuerIsCa(*v1.x, 0, log));
    EXPECT_TRUE(checkIssuerIsCa(*root.x, 0, log));
}

TEST_F(X509Test, TwoCommonNamesGiveTheFirst) {
    pki.makeCert("two", "/CN=First/CN=Second/O=Org", "root", pkitest::kLeafExt);
    X509Ref two;
    ASSERT_TRUE(two.load(pki.der("two")));
    const std::string out = pki.openssl("x509 -in two.pem -noout -subject -nameopt sep_comma_plus_space");
    // Openssl's own listing shows first that both common names are in the certificate and in which
    // order, so that "First" below is a choice between two.
    EXPECT_NE(out.find("CN=First, CN=Second, O=Org"), std::string::npos) << out;
    XString cn, dn;
    EXPECT_TRUE(two.x->getSubjectCN(cn, log));
    EXPECT_STREQ(cn.getUtf8(), "First");
    ASSERT_TRUE(two.x->dn_getDN(true, true, dn, log));
    EXPECT_STREQ(dn.getUtf8(), "CN=First, CN=Second, O=Org");
}

TEST_F(X509Test, CertificatesFromTheirXmlForm) {
    StringBuffer rootXml, leafXml;
    ASSERT_TRUE(root.x->getAsnXml(rootXml, log) && leaf.x->getAsnXml(leafXml, log));
    // Each child wraps one certificate; the third wraps none.
    const std::string doc = std::string("<certs><c>") + rootXml.getString() + "</c><c>" + leafXml.getString() +
                            "</c><c><int>05</int></c></certs>";
    ClsXml *xml = ClsXml::createNewObject();
    StringBuffer text(doc.c_str());
    ASSERT_TRUE(xml->loadXml(text, false, log));
    ExtPtrArray list;
    // The list owns what is added to it, so removeAllObjects releases the certificates and the
    // test does not release them one by one.
    list.setOwnsObjects(true);
    // One child without a certificate makes the whole call return false, yet the two that loaded
    // stay in the list.
    EXPECT_FALSE(loadX509_fromXml(xml, list, log));
    ASSERT_EQ(list.getSize(), 2);
    EXPECT_TRUE(x509AtIndex(list, 0)->derRef().equals(root.x->derRef()));
    EXPECT_TRUE(x509AtIndex(list, 1)->derRef().equals(leaf.x->derRef()));
    // The node passed in must still be the root element after its children were visited, as the
    // test goes on to use it.
    EXPECT_STREQ(xml->getTag(), "certs");

    // Without the third child every certificate loads; a node without children loads nothing.
    const std::string two = doc.substr(0, doc.find("<c><int>")) + "</certs>";
    StringBuffer twoText(two.c_str());
    ASSERT_TRUE(xml->loadXml(twoText, false, log));
    // Emptied before each load, so that the counts below belong to one call.
    list.removeAllObjects();
    EXPECT_TRUE(loadX509_fromXml(xml, list, log));
    EXPECT_EQ(list.getSize(), 2);
    list.removeAllObjects();
    StringBuffer empty("<certs/>");
    ASSERT_TRUE(xml->loadXml(empty, false, log));
    EXPECT_TRUE(loadX509_fromXml(xml, list, log));
    EXPECT_EQ(list.getSize(), 0);
    // A null node is refused with false, unlike an element without children, which succeeds and
    // adds nothing.
    EXPECT_FALSE(loadX509_fromXml(nullptr, list, log));
    xml->decRefCount();
}

TEST(X509Load, RefusesMalformedDerWithALine) {
    const uint8_t cases[][8] = {
        {0x30, 0x80, 0x00, 0x00},             // indefinite length
        {0x30, 0x81, 0x02, 0x30, 0x00},       // length not in its shortest form
        {0x30, 0x06, 0x30, 0x00, 0x30, 0x00}, // no signature
        {0x30, 0x10, 0x30, 0x00},             // longer than the input
    };
    // The rows are padded with zeros to 8 octets and passed at that full size. In the last row
    // 0x10 announces 16 content octets while 6 follow the header. In the third the announced 6 are
    // there, padding included, so it is the structure that fails.
    for (const auto &c : cases) {
        X509Ref x;
        _svLogger log;
        EXPECT_FALSE(x.x->loadX509DerAlt(c, sizeof c, nullptr, log));
        StringBuffer text;
        log.getLogText(text);
        EXPECT_FALSE(text.isEmpty());
        // A failed load must not leave the object looking as if it held a certificate.
        EXPECT_FALSE(x.x->isLoaded());
    }
}

} // namespace
