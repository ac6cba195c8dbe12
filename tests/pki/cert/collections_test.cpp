// Names from text, the repository's keys, p7b bundles, store folders, the OS bundle and the chains
// a TLS client presents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "pki/x509/pkitest.h"
#include "platform/certstore/certstore.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certstore.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/x509/distinguishedname.h"
#include "sdk/pki/x509/x509text.h"
#include "sdk/pubkey/asnxml.h"

using namespace sarvik;
using codectest::hexOf;

namespace {

// Each case compares the whole encoding, so a wrong order, string tag or length shows. In the
// first, the three RDNs take 15, 18 and 13 bytes with their headers, which gives the outer length
// 46, or 0x2e.
TEST(DnText, ParsesInTextOrderWithStringTypes) {
    struct Case {
        const char *text;
        const char *derHex; // lower case
    } cases[] = {
        // CN first (text order), UTF8String for CN and O, PrintableString for C.
        {"CN=Test, O=Example, C=FR", "302e310d300b06035504030c0454657374311030"
                                     "0e060355040a0c074578616d706c65310b3009060355040613024652"},
        // An e-mail address and a DC are IA5Strings.
        {"E=a@b.c", "30163114301206092a864886f70d01090116056140622e63"},
        {"DC=org", "301531133011060a0992268993f22c64011916036f7267"},
    };
    LogNull log;
    // One buffer serves the whole loop, so the comparisons also require dnTextToDer to replace the
    // earlier content and not append to it.
    DataBuffer der;
    for (const Case &c : cases) {
        ASSERT_TRUE(dnTextToDer(c.text, der, log));
        EXPECT_EQ(hexOf(der), c.derHex) << c.text;
    }

    // Written back, the Name reads as the text did.
    XString text;
    // The comma inside the quotes belongs to the value. The writer has to put the quotes back, or
    // the text would split at "Inc." when parsed again.
    ASSERT_TRUE(dnTextToDer("CN=Test, O=\"Example, Inc.\", C=FR", der, log));
    DistinguishedName dn;
    ASSERT_TRUE(dn.loadDnDer(der, log));
    ASSERT_TRUE(dn.toDnString(text, log));
    EXPECT_STREQ(text.getUtf8(), "CN=Test, O=\"Example, Inc.\", C=FR");
}

TEST(DnText, RefusedKeywordsQuotesEscapesAndLimits) {
    // A logger that keeps its text is needed here, because the skipped keyword shows only as a
    // message and the call itself still succeeds.
    _svLogger log;
    DataBuffer der;
    // Keywords are case-sensitive: "cn" is reported and left out while the rest of the name is
    // encoded, so only O=Kept remains.
    ASSERT_TRUE(dnTextToDer("cn=Test, O=Kept", der, log));
    StringBuffer t;
    log.getLogText(t);
    EXPECT_TRUE(t.contains("Unrecognized distinguished name attribute."));
    XString text;
    DistinguishedName dn;
    ASSERT_TRUE(dn.loadDnDer(der, log));
    ASSERT_TRUE(dn.toDnString(text, log));
    EXPECT_STREQ(text.getUtf8(), "O=Kept");

    StringBuffer part;
    // An escaped comma does not end the value, and the backslash stays in the result. The comma
    // inside the quoted O before it must not be taken for a separator either.
    EXPECT_TRUE(getDnPart("O=\"A, B\", CN=x\\,y, C=FR", "CN", part, log));
    EXPECT_STREQ(part.getString(), "x\\,y");
    // Here the enclosing quotes are removed, unlike the backslash in the case above.
    EXPECT_TRUE(getDnPart("O=\"A, B\", CN=x", "O", part, log));
    EXPECT_STREQ(part.getString(), "A, B");
    // The keyword asked for is matched by case as well, so "o" does not find O.
    EXPECT_FALSE(getDnPart("O=A", "o", part, log));

    // Builds CN=0 to CN=149. The name that comes back ends with CN=100, which is 101 attributes,
    // and the excess is dropped without an error.
    std::string many;
    for (int i = 0; i < 150; ++i)
        many += (i ? ", CN=" : "CN=") + std::to_string(i);
    ASSERT_TRUE(dnTextToDer(many.c_str(), der, log));
    DistinguishedName big;
    ASSERT_TRUE(big.loadDnDer(der, log));
    text.clear();
    ASSERT_TRUE(big.toDnString(text, log));
    const std::string written = text.getUtf8();
    // No number here has more than three digits, so each search string can match one attribute
    // only and "CN=101" is not found inside a longer one.
    EXPECT_NE(written.find("CN=100"), std::string::npos);
    EXPECT_EQ(written.find("CN=101"), std::string::npos);

    // Lower-case keywords and no space after the comma, on request; some keywords keep their case.
    LogNull opts;
    // The options travel on the log object, so this same object has to be passed to the calls they
    // are meant to influence.
    ASSERT_TRUE(opts.uncommonOptions().append("DN_Lowercase,DN_NoSpaceAfterComma"));
    ASSERT_TRUE(dnTextToDer("C=FR, O=Example, CN=Test Server, SERIALNUMBER=7", der, opts));
    DistinguishedName low;
    ASSERT_TRUE(low.loadDnDer(der, opts));
    text.clear();
    ASSERT_TRUE(low.toDnString(text, opts));
    EXPECT_STREQ(text.getUtf8(), "c=FR,o=Example,cn=Test Server,SERIALNUMBER=7");
}

TEST(DnText, StringValuesInEveryEncodingReadAsUtf8) {
    // Each der holds a complete element of tag, length and content. For the surrogate pair, d83d
    // and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, the same character the
    // UniversalString case spells directly in four bytes.
    struct Case {
        std::vector<uint8_t> der;
        const char *text; // null: not a string value
    } cases[] = {
        {{0x1e, 0x06, 0x00, 0x45, 0x00, 0xe9, 0x20, 0xac}, "E\xc3\xa9\xe2\x82\xac"},         // BMPString
        {{0x1e, 0x04, 0xd8, 0x3d, 0xde, 0x00}, "\xf0\x9f\x98\x80"},                          // surrogate pair
        {{0x1c, 0x08, 0x00, 0x00, 0x00, 0x41, 0x00, 0x01, 0xf6, 0x00}, "A\xf0\x9f\x98\x80"}, // UniversalString
        {{0x14, 0x02, 0x41, 0xe9}, "A\xc3\xa9"},                                             // T61 as 1252
        {{0x0c, 0x02, 0xc3, 0xa9}, "\xc3\xa9"},                                              // UTF8String
        {{0x13, 0x02, 0x46, 0x52}, "FR"},                                                    // PrintableString
        {{0x1e, 0x03, 0x00, 0x45, 0x00}, nullptr},                                           // odd BMP length
        {{0x30, 0x00}, nullptr},                                                             // not a string
    };
    for (const Case &c : cases) {
        StringBuffer out;
        const bool ok = asnStringValueToUtf8(c.der.data(), static_cast<uint32_t>(c.der.size()), out);
        // A null text means the call must return false, which covers both a malformed length and a
        // tag that is no string type. The output is compared only for the cases that succeed.
        EXPECT_EQ(ok, c.text != nullptr) << testsupport::toHex(c.der);
        if (c.text) {
            EXPECT_STREQ(out.getString(), c.text) << testsupport::toHex(c.der);
        }
    }
}

// Both spellings fold to "test ca": the double space shrinks to one, the outer spaces go and case
// is ignored. The digit in "CA2" survives folding, so the third name stays different.
TEST(DnText, NamesMatchAfterCaseAndSpaceFolding) {
    LogNull log;
    DataBuffer a, b, c;
    ASSERT_TRUE(dnTextToDer("CN=Test  CA, O=Example", a, log));
    ASSERT_TRUE(dnTextToDer("CN= test ca , O=EXAMPLE", b, log));
    ASSERT_TRUE(dnTextToDer("CN=Test CA2, O=Example", c, log));
    EXPECT_TRUE(x509NamesMatch(a, b));
    EXPECT_FALSE(x509NamesMatch(a, c));
}

// A Name's DER from its RDNs, each a list of (attribute OID content, string tag, value octets).
struct Atv {
    // Holds only the content octets, such as 55 04 03 for CN; nameDer adds the tag and length.
    std::string oid;
    uint8_t tag;
    std::string value;
};
// Writes the length as a single byte, so content must stay below 128 bytes; from 0x80 on, DER
// would read that byte as the start of a long-form length. For example, tag 0x13 with "FR" gives
// 13 02 46 52.
std::string derOf(uint8_t tag, const std::string &content) {
    return std::string(1, char(tag)) + char(content.size()) + content;
}
// Nests each attribute as a SEQUENCE inside its RDN's SET, and the SETs inside the outer SEQUENCE.
// The attributes of a SET are written in the order given, without sorting, which lets a test build
// the same RDN in two orders.
std::string nameDer(const std::vector<std::vector<Atv>> &rdns) {
    std::string name;
    for (const auto &rdn : rdns) {
        std::string set;
        for (const Atv &a : rdn)
            set += derOf(0x30, derOf(0x06, a.oid) + derOf(a.tag, a.value));
        name += derOf(0x31, set);
    }
    return derOf(0x30, name);
}
// Passes explicit sizes, because the BMPString and UniversalString values contain zero bytes that
// would cut a C string short.
bool namesMatch(const std::string &a, const std::string &b) {
    DataBuffer da, db;
    EXPECT_TRUE(da.append(a.data(), a.size()) && db.append(b.data(), b.size()));
    return x509NamesMatch(da, db);
}

// RFC 5280 section 7.1 with RFC 4518's string preparation: any string type, case folded beyond
// ASCII, white space and invisible characters as RFC 4518 maps them, a multi-valued RDN in any
// order; but the RDNs in their order and every attribute present.
TEST(DnText, NamesMatchAsRfc5280ComparesThem) {
    const std::string cn("\x55\x04\x03", 3), o("\x55\x04\x0a", 3), c("\x55\x04\x06", 3);
    // The reference name: one RDN with the country, then one RDN that holds both O and CN. The
    // cases below vary one aspect of it at a time, such as order, string type or spacing.
    const std::string ours =
        nameDer({{{c, 0x13, "FR"}}, {{o, 0x0c, "Billetterie \xc3\x89t\xc3\xa9"}, {cn, 0x0c, "Test CA"}}});
    // The literal with zero bytes needs its length, 30 for 15 two-byte units. The split after \xa0
    // keeps the B of "Billet" out of the hex escape. In the white space case both sides prepare to
    // "billetterie été": the outer spaces go, tab and space become one, and the two invisible
    // characters vanish.
    const struct {
        const char *what;
        std::string other;
        bool matches;
    } cases[] = {
        {"the RDN's attributes in another order",
         nameDer({{{c, 0x13, "FR"}}, {{cn, 0x0c, "Test CA"}, {o, 0x0c, "Billetterie \xc3\x89t\xc3\xa9"}}}), true},
        {"BMPString, T61String and PrintableString, capitals",
         nameDer({{{c, 0x0c, "fr"}},
                  {{o, 0x1e, std::string("\0B\0I\0L\0L\0E\0T\0T\0E\0R\0I\0E\0 \0\xc9\0T\0\xc9", 30)},
                   {cn, 0x14, "TEST CA"}}}),
         true},
        {"no-break space, tab, a soft hyphen and a zero-width space",
         nameDer({{{c, 0x13, "FR"}},
                  {{o, 0x0c,
                    "\xc2\xa0"
                    "Billet\xc2\xadterie\t \xc3\xa9t\xc3\xa9\xe2\x80\x8b "},
                   {cn, 0x0c, "Test CA"}}}),
         true},
        {"the RDNs in another order",
         nameDer({{{o, 0x0c, "Billetterie \xc3\x89t\xc3\xa9"}, {cn, 0x0c, "Test CA"}}, {{c, 0x13, "FR"}}}), false},
        {"an attribute left out", nameDer({{{c, 0x13, "FR"}}, {{cn, 0x0c, "Test CA"}}}), false},
        {"another value", nameDer({{{c, 0x13, "FR"}}, {{o, 0x0c, "Billetterie Ete"}, {cn, 0x0c, "Test CA"}}}), false},
        {"the attributes in RDNs of their own",
         nameDer({{{c, 0x13, "FR"}}, {{o, 0x0c, "Billetterie \xc3\x89t\xc3\xa9"}}, {{cn, 0x0c, "Test CA"}}}), false},
    };
    // The key of the reference name is computed once and compared with the key of every case.
    StringBuffer ourKey, otherKey;
    DataBuffer ourDer;
    ASSERT_TRUE(ourDer.append(ours.data(), ours.size()) && x509NameKey(ourDer, ourKey));
    for (const auto &k : cases) {
        // Compared in both directions, since a match must not depend on which name comes first.
        EXPECT_EQ(namesMatch(ours, k.other), k.matches) << k.what;
        EXPECT_EQ(namesMatch(k.other, ours), k.matches) << k.what;
        // Lookups key a Name as the comparison matches it.
        DataBuffer other;
        ASSERT_TRUE(other.append(k.other.data(), k.other.size()) && x509NameKey(other, otherKey));
        // If key and comparison disagreed, a lookup would miss an issuer that the comparison
        // accepts, or return one that it rejects.
        EXPECT_EQ(ourKey.equalsSb(otherKey), k.matches) << k.what;
    }
}

// A value that is not valid text in its encoding matches only its own bytes: an overlong form is not
// the character it spells, and bad sequences or units are not all one character. U+FFFD, which
// RFC 4518 prohibits, makes a value match only its own bytes too.
TEST(DnText, ValuesThatAreNotTextMatchOnlyTheirOwnBytes) {
    const std::string cn("\x55\x04\x03", 3);
    // The three helpers build the same one-attribute name and differ only in the string tag, so a
    // case can set one text in two encodings against each other.
    const auto utf8 = [&](const std::string &v) { return nameDer({{{cn, 0x0c, v}}}); };
    const auto bmp = [&](const std::string &v) { return nameDer({{{cn, 0x1e, v}}}); };
    const auto universal = [&](const std::string &v) { return nameDer({{{cn, 0x1c, v}}}); };
    // "ACME" at two and at four bytes per character, hence the explicit lengths 8 and 16 around
    // the embedded zeros.
    const std::string acmeBmp("\0A\0C\0M\0E", 8), acmeUcs4("\0\0\0A\0\0\0C\0\0\0M\0\0\0E", 16);
    // The overlong cases would equal plain text under a lenient decoder: c1 81 gives (1 << 6) | 1
    // = 0x41, the letter A, and e0 81 85 gives 0x45, the letter E. The cases that differ only in
    // letter case prove that a value with a bad sequence is not folded at all, not even in its
    // valid part.
    const struct {
        const char *what;
        std::string a, b;
        bool matches;
    } cases[] = {
        {"a bad byte against another", utf8("CA\xff"), utf8("CA\xfe"), false},
        {"a bad byte against U+FFFD", utf8("CA\xff"), utf8("ca\xef\xbf\xbd"), false},
        {"an overlong A",
         utf8("\xc1\x81"
              "CME"),
         utf8("ACME"), false},
        {"an overlong NUL", utf8(std::string("ACME\xc0\x80")), utf8("ACME"), false},
        {"an overlong E in three bytes", utf8("ACM\xe0\x81\x85"), utf8("acme"), false},
        {"an overlong NUL in four bytes", utf8("ACME\xf0\x80\x80\x80"), utf8("ACME"), false},
        {"a surrogate, in another case", utf8("ACME\xed\xa0\x80"), utf8("acme\xed\xa0\x80"), false},
        {"above U+10FFFF, in another case", utf8("ACME\xf4\x90\x80\x80"), utf8("acme\xf4\x90\x80\x80"), false},
        {"above U+10FFFF against U+FFFD", utf8("ACME\xf4\x90\x80\x80"), utf8("ACME\xef\xbf\xbd"), false},
        {"BMP: a lone high surrogate against U+FFFD", bmp(acmeBmp + std::string("\xd8\x00", 2)),
         utf8("ACME\xef\xbf\xbd"), false},
        {"BMP: two lone surrogates", bmp(acmeBmp + std::string("\xd8\x00", 2)),
         bmp(acmeBmp + std::string("\xdc\x00", 2)), false},
        {"UniversalString: above U+10FFFF against U+FFFD", universal(acmeUcs4 + std::string("\0\x11\0\0", 4)),
         utf8("ACME\xef\xbf\xbd"), false},
        {"UniversalString: two values above U+10FFFF", universal(acmeUcs4 + std::string("\0\x11\0\0", 4)),
         universal(acmeUcs4 + std::string("\0\x11\0\x01", 4)), false},
        {"U+FFFD in two string types", bmp(acmeBmp + "\xff\xfd"), utf8("ACME\xef\xbf\xbd"), false},
        {"U+FFFD in another case", utf8("ACME\xef\xbf\xbd"), utf8("acme\xef\xbf\xbd"), false},
        // The same bytes match, and valid text beyond the BMP is still prepared.
        {"an overlong A against itself",
         utf8("\xc1\x81"
              "CME"),
         utf8("\xc1\x81"
              "CME"),
         true},
        {"U+FFFD against itself", utf8("ACME\xef\xbf\xbd"), utf8("ACME\xef\xbf\xbd"), true},
        {"a BMP surrogate pair", bmp(acmeBmp + std::string("\xd8\x3d\xde\x00", 4)), utf8("acme\xf0\x9f\x98\x80"), true},
        {"a UniversalString beyond the BMP", universal(acmeUcs4 + std::string("\0\x01\xf6\0", 4)),
         utf8("acme\xf0\x9f\x98\x80"), true},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(namesMatch(k.a, k.b), k.matches) << k.what;
        // The swapped call catches a comparison that checks the validity of only one of its
        // arguments.
        EXPECT_EQ(namesMatch(k.b, k.a), k.matches) << k.what;
        // Lookups key a Name as the comparison matches it.
        DataBuffer da, db;
        StringBuffer ka, kb;
        ASSERT_TRUE(da.append(k.a.data(), k.a.size()) && db.append(k.b.data(), k.b.size()));
        ASSERT_TRUE(x509NameKey(da, ka) && x509NameKey(db, kb));
        // The keys must keep invalid values apart as well; mapping each bad sequence to one
        // replacement character would give different names the same key.
        EXPECT_EQ(ka.equalsSb(kb), k.matches) << k.what;
    }
}

// Gives each test a fresh three-level PKI of root, intermediate and leaf, and an empty certificate
// collection. It also undoes the process-wide state a test may change: the trusted roots, two
// environment variables and the root bundle.
class CollectionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("openssl");
        // Trusted roots belong to the process and not to an object, so leftovers from an earlier
        // test could anchor a chain that should fail.
        trustedRootsRemoveAll();
        // The order matters: each certificate is signed by the one before it, so an issuer has to
        // exist first.
        pki.makeKey("root", "rsa");
        pki.makeCert("root", "/CN=Coll Root", "", pkitest::kCaExt);
        pki.makeCert("inter", "/CN=Coll Inter", "root", pkitest::kCaExt);
        // The address has mixed case so that the e-mail lookup can be tried in both lower and
        // upper case.
        pki.makeCert("leaf", "/CN=leaf.example/emailAddress=Mixed@Example.COM", "inter", pkitest::kLeafExt);
        certs = SystemCerts::createNewObject();
    }
    void TearDown() override {
        // This also runs after SetUp has skipped the test, when the collection was never created.
        if (certs) certs->decRefCount();
        trustedRootsRemoveAll();
        // The variables go before the reset, so that the next read of the bundle no longer finds
        // this test's files.
        unsetenv("SARVIK_CERTSTORE");
        unsetenv("SSL_CERT_FILE");
        platform::certStoreResetRootBundle();
    }
    // The caller owns the returned reference and has to release it; the result is null when the
    // DER does not parse.
    Certificate *load(const std::string &name) {
        const std::vector<uint8_t> der = pki.der(name);
        Certificate *c = certCreateFromDer(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
        return c;
    }
    void writeFile(const std::string &path, const std::string &content) { std::ofstream(path) << content; }

    pkitest::OpenSslPki pki;
    SystemCerts *certs = nullptr;
    LogNull log;
};

TEST_F(CollectionsTest, P7bLoadsItsFirstCertificateAndAddsAll) {
    pki.openssl("crl2pkcs7 -nocrl -certfile leaf.pem -certfile inter.pem -certfile root.pem -outform DER -out b.p7b");
    const std::string p7b = testsupport::readFile(pki.path("b.p7b"));
    Certificate *c =
        createFromBinary(reinterpret_cast<const uint8_t *>(p7b.data()), static_cast<uint32_t>(p7b.size()), certs, log);
    // A bundle hands back its first certificate and still adds that one to the collection with the
    // others, which makes the count three.
    ASSERT_NE(c, nullptr);
    XString cn;
    EXPECT_TRUE(c->getSubjectPart("CN", cn, log));
    EXPECT_STREQ(cn.getUtf8(), "leaf.example");
    EXPECT_EQ(certs->repository().crpNumCerts(), 3);
    c->decRefCount();
    // Without a certfile option the bundle is well formed but holds no certificate, and the result
    // is then null and not an empty object.
    pki.openssl("crl2pkcs7 -nocrl -outform DER -out empty.p7b");
    const std::string empty = testsupport::readFile(pki.path("empty.p7b"));
    EXPECT_EQ(certCreateFromDer(reinterpret_cast<const uint8_t *>(empty.data()), static_cast<uint32_t>(empty.size()),
                                certs, log),
              nullptr);
}

TEST_F(CollectionsTest, HoldersParseOnFirstUseOnlyOnceAndShareWhatTheyParsed) {
    const std::string pemText = testsupport::readFile(pki.path("leaf.pem"));
    // PEM text taken from XML, its CRs written as character references.
    std::string fromXml;
    // Puts a character reference for the carriage return before each line feed, so the parser has
    // to pass over "&#13;" inside the Base64 lines.
    for (char ch : pemText)
        fromXml += ch == '\n' ? std::string("&#13;\n") : std::string(1, ch);
    const std::vector<uint8_t> der = pki.der("leaf");
    // Cut after 40 bytes, so the outer length promises more data than there is and parsing must
    // fail.
    const std::vector<uint8_t> bad(der.begin(), der.begin() + 40);

    CertificateHolder *pem =
        CertificateHolder::createFromPem(fromXml.data(), static_cast<uint32_t>(fromXml.size()), certs);
    // Copied before the first getCertPtr, so there is no parsed certificate to share yet.
    CertificateHolder *pendingCopy = pem->cloneCertHolder();
    Certificate *c = pem->getCertPtr(log);
    ASSERT_NE(c, nullptr);
    XString cn;
    EXPECT_TRUE(c->getSubjectPart("CN", cn, log));
    EXPECT_STREQ(cn.getUtf8(), "leaf.example");
    // A copy made while pending parses on its own; a copy of a parsed holder shares the certificate.
    Certificate *other = pendingCopy->getCertPtr(log);
    ASSERT_NE(other, nullptr);
    // Two separate objects with equal DER prove that the pending copy did its own parsing.
    EXPECT_NE(other, c);
    DataBuffer a, b;
    EXPECT_TRUE(c->getDer(a, log) && other->getDer(b, log) && a.equals(b));
    CertificateHolder *resolvedCopy = pem->cloneCertHolder();
    EXPECT_EQ(resolvedCopy->getCertPtr(log), c);
    EXPECT_EQ(pem->getCertPtr(log), c);

    // A failed parse is final.
    CertificateHolder *broken = CertificateHolder::createFromDer(bad.data(), static_cast<uint32_t>(bad.size()), log);
    // Creating a holder only stores the bytes, so even broken data gives a holder and the failure
    // shows at getCertPtr.
    ASSERT_NE(broken, nullptr);
    EXPECT_EQ(broken->getCertPtr(log), nullptr);
    EXPECT_EQ(broken->getCertPtr(log), nullptr);

    // The whole list is copied, each holder sharing its certificate.
    ExtPtrArray list, copies;
    // The lists own their holders, so pem and broken are deleted with the list and must not be
    // deleted by hand; only the two copies outside it are.
    list.setOwnsObjects(true);
    copies.setOwnsObjects(true);
    ASSERT_TRUE(list.appendObject(pem) && list.appendObject(broken));
    ASSERT_TRUE(cloneCertHolderList(list, copies));
    ASSERT_EQ(copies.getSize(), 2);
    // The pointer equals the one resolved earlier, so the copied holder shares the certificate,
    // and the failed holder stays failed in its copy.
    EXPECT_EQ(certAtIndex(copies, 0, log), c);
    EXPECT_EQ(certAtIndex(copies, 1, log), nullptr);
    delete pendingCopy;
    delete resolvedCopy;
}

TEST_F(CollectionsTest, APkcs7PemHolderAddsTheBundleWhenFirstResolved) {
    pki.openssl("crl2pkcs7 -nocrl -certfile leaf.pem -certfile inter.pem -certfile root.pem -out b.p7.pem");
    const std::string text = testsupport::readFile(pki.path("b.p7.pem"));
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(text.rfind("-----BEGIN PKCS7-----", 0), 0u) << text;
    CertificateHolder *h = CertificateHolder::createFromPem(text.data(), static_cast<uint32_t>(text.size()), certs);
    ASSERT_NE(h, nullptr);
    // Nothing is parsed or added while the holder is merely created.
    EXPECT_EQ(certs->repository().crpNumCerts(), 0);
    Certificate *c = h->getCertPtr(log);
    ASSERT_NE(c, nullptr);
    XString cn;
    EXPECT_TRUE(c->getSubjectPart("CN", cn, log));
    EXPECT_STREQ(cn.getUtf8(), "leaf.example");
    EXPECT_EQ(certs->repository().crpNumCerts(), 3);
    EXPECT_EQ(h->getCertPtr(log), c);
    // The second call returns the kept certificate and does not add the bundle again.
    EXPECT_EQ(certs->repository().crpNumCerts(), 3);
    delete h;
}

TEST_F(CollectionsTest, RepositoryKeysLookupsAndReplacement) {
    Certificate *leaf = load("leaf");
    ASSERT_NE(leaf, nullptr);
    ASSERT_TRUE(certs->addCertificate_2(leaf, log));
    XString serial;
    ASSERT_TRUE(leaf->getSerialNumber(serial, log));
    CertRepository &repo = certs->repository();
    // The lookup takes the serial with either the issuer's common name or its full name, and null
    // for the one not used. It returns the very object that was added, so pointers can be
    // compared.
    EXPECT_EQ(repo.findCertB(serial.getUtf8(), "Coll Inter", nullptr, log), leaf);
    // Leading zeros in the serial do not matter, so differently padded forms of one number find
    // the same certificate.
    EXPECT_EQ(repo.findCertB((std::string("00") + serial.getUtf8()).c_str(), "Coll Inter", nullptr, log), leaf);
    EXPECT_EQ(repo.findCertB(serial.getUtf8(), nullptr, "CN=Coll Inter", log), leaf);
    // Neither query has the case of the address in the certificate, so the match has to ignore
    // case.
    EXPECT_EQ(certs->findByEmailAddr("mixed@example.com", true, log), leaf);
    EXPECT_EQ(certs->findByEmailAddr("MIXED@EXAMPLE.COM", true, log), leaf);
    StringBuffer ski;
    ASSERT_TRUE(leaf->getSubjectKeyId(ski, log));
    EXPECT_EQ(certs->findBySubjectKeyId(ski.getString(), log), leaf);
    EXPECT_EQ(repo.certReposFindIssuer(*leaf, log), nullptr); // its issuer was never added

    // Added again (as every message that carries it adds it): still listed once.
    ASSERT_TRUE(certs->addCertificate_2(leaf, log));
    ASSERT_TRUE(certs->addCertificate_2(leaf, log));
    EXPECT_EQ(repo.crpNumCerts(), 1);

    // Same issuer and serial, another key: the newcomer replaces the stored one.
    pki.openssl("x509 -in leaf.pem -noout -serial");
    // The twin gets an EC key of its own but the leaf's issuer and serial, which makes the two
    // collide in the repository although their public keys differ.
    pki.makeKey("twin", "p256");
    pki.openssl("req -new -key twin.key -subj '/CN=twin' -config leaf.ext -out twin.csr");
    pki.openssl("x509 -req -in twin.csr -CA inter.pem -CAkey inter.key -set_serial 0x" + std::string(serial.getUtf8()) +
                " -out twin.pem");
    Certificate *twin = load("twin");
    ASSERT_NE(twin, nullptr);
    // The replacement succeeds like any other add and is visible only in the log, so this one call
    // uses a logger that keeps its text.
    _svLogger why;
    ASSERT_TRUE(certs->addCertificate_2(twin, why));
    StringBuffer t;
    why.getLogText(t);
    EXPECT_TRUE(t.contains("same issuer:serialNum but with a different public keys"));
    EXPECT_EQ(repo.findCertB(serial.getUtf8(), "Coll Inter", nullptr, log), twin);
    twin->decRefCount();
    leaf->decRefCount();
}

TEST_F(CollectionsTest, MergingCopiesCertificatesInOrderAndNeverDeadlocks) {
    for (const char *name : {"leaf", "inter", "leaf"}) {
        const std::vector<uint8_t> der = pki.der(name);
        // Each pass parses the bytes anew, so the second leaf is a different object and has to be
        // recognised by its content.
        ASSERT_TRUE(certs->addCertDer(der.data(), static_cast<uint32_t>(der.size()), log));
    }
    SystemCertsHolder a, b;
    a.setSystemCerts(certs);
    // No collection was set on b, so the holder supplies one of its own when asked.
    ASSERT_NE(b.getSystemCerts(), nullptr);
    EXPECT_TRUE(b.mergeSysCertsFrom(a, log));
    CertRepository &merged = b.getSystemCerts()->repository();
    // The leaf added twice is held once, where it first came.
    ASSERT_EQ(merged.crpNumCerts(), 2);
    const char *order[] = {"leaf.example", "Coll Inter"};
    for (int i = 0; i < 2; ++i) {
        XString cn;
        ASSERT_NE(merged.crpGetNthCert(i, log), nullptr);
        EXPECT_TRUE(merged.crpGetNthCert(i, log)->getSubjectPart("CN", cn, log));
        EXPECT_STREQ(cn.getUtf8(), order[i]) << i;
    }
    // Merging a collection into itself, or from a holder that shares it, copies nothing.
    SystemCertsHolder same;
    same.setSystemCerts(certs);
    // Both holders share one collection, so source and target are the same object reached by two
    // routes.
    EXPECT_TRUE(same.mergeSysCertsFrom(a, log));
    EXPECT_TRUE(certs->mergeSysCerts(*certs, log));
    // A merge that did not recognise itself could list entries twice; the count stays at the leaf
    // and the intermediate.
    EXPECT_EQ(certs->repository().crpNumCerts(), 2);

    // Two collections merging into each other at once both finish (empty ones, so that many rounds
    // stay cheap).
    SystemCertsHolder x, y;
    SystemCerts &cx = *x.getSystemCerts(), &cy = *y.getSystemCerts();
    // Each thread has its own log, so the two share nothing but the collections being merged.
    const auto mergeMany = [](SystemCerts &into, SystemCerts &from) {
        LogNull quiet;
        for (int i = 0; i < 2000; ++i)
            EXPECT_TRUE(into.mergeSysCerts(from, quiet));
    };
    // The threads merge in opposite directions. If each locked its target and then its source,
    // both could hold one lock and wait for the other; the test would then hang at the join
    // instead of reporting a failure.
    std::thread t1(mergeMany, std::ref(cx), std::ref(cy));
    std::thread t2(mergeMany, std::ref(cy), std::ref(cx));
    t1.join();
    t2.join();
}

TEST_F(CollectionsTest, StoreFolderCompletesTheChainAndBundleRootsAnchorIt) {
    const std::string store = pki.path("store");
    // Only LocalMachine gets a ca folder; CurrentUser exists but stays empty, which the failed
    // open below relies on.
    ASSERT_EQ(system(("mkdir -p '" + store + "/LocalMachine/ca' '" + store + "/CurrentUser'").c_str()), 0);
    writeFile(store + "/LocalMachine/ca/inter.pem", testsupport::readFile(pki.path("inter.pem")));
    writeFile(store + "/LocalMachine/ca/junk.txt", "not a certificate");
    setenv("SARVIK_CERTSTORE", store.c_str(), 1);
    // The root comes from the system bundle, here a file of our own.
    setenv("SSL_CERT_FILE", pki.path("root.pem").c_str(), 1);
    // The bundle may have been read already, so it is reset after the variable is set and the new
    // file counts.
    platform::certStoreResetRootBundle();

    LogNull log;
    // CurrentUser has no ca folder, so opening that store gives null and does not fall back to
    // LocalMachine.
    EXPECT_EQ(CertificateStore::openCertStore(false, u"CA", true, log), nullptr);
    std::vector<std::vector<uint8_t>> ca;
    ASSERT_TRUE(pkitest::storeCertificates(true, u"CA", ca));
    EXPECT_EQ(ca.size(), 1u); // the text file is passed over

    Certificate *leaf = load("leaf");
    ASSERT_NE(leaf, nullptr);
    _svLogger why;
    // The collection starts empty, so the intermediate has to come from the store folder and the
    // root from the bundle file.
    EXPECT_TRUE(verifyCertChain(*leaf, *certs, time(nullptr), why));
    // The intermediate found in the store now answers from the repository.
    EXPECT_EQ(certs->repository().crpNumCerts(), 3);

    // Without the root in the bundle nothing anchors the chain.
    setenv("SSL_CERT_FILE", pki.path("inter.pem").c_str(), 1);
    platform::certStoreResetRootBundle();
    // A new collection is needed because the first run left the intermediate and the root in the
    // old one. The bundle now holds just the intermediate, which must not count as an anchor by
    // being there.
    SystemCerts *fresh = SystemCerts::createNewObject();
    EXPECT_FALSE(verifyCertChain(*leaf, *fresh, time(nullptr), log));
    fresh->decRefCount();
    leaf->decRefCount();
}

TEST_F(CollectionsTest, ClientChainFromCertificateWithKey) {
    Certificate *leaf = load("leaf");
    Certificate *inter = load("inter");
    Certificate *root = load("root");
    ASSERT_TRUE(leaf && inter && root);
    // The root is made available as well, so its absence from the chain is a choice of the chain
    // builder and not a failed lookup.
    ASSERT_TRUE(certs->addCertificate_2(inter, log));
    ASSERT_TRUE(certs->addCertificate_2(root, log));
    _svPublicKey key;
    XString keyText;
    ASSERT_TRUE(keyText.appendUtf8(testsupport::readFile(pki.path("leaf.key")).c_str()));
    ASSERT_TRUE(key.loadAnyString(true, keyText, log));

    // The leaf was loaded from its certificate alone and no key is passed, so no chain can be
    // built; the next call passes the key explicitly.
    EXPECT_EQ(SharedCertChain::createFromCertWithKey(*leaf, nullptr, certs, log), nullptr); // no key yet
    SharedCertChain *chain = SharedCertChain::createFromCertWithKey(*leaf, &key, certs, log);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->getNumCerts(), 2); // the leaf and its intermediate, not the root
    DataBuffer der, leafDer, keyDer;
    // Index 0 is the certificate the chain was built for, and its issuer follows at index 1.
    ASSERT_TRUE(chain->getCertBinary(0, der, log));
    ASSERT_TRUE(leaf->getDer(leafDer, log));
    EXPECT_TRUE(der.equals(leafDer));
    EXPECT_TRUE(chain->getPrivateKeyDer(0, keyDer, log));
    // The buffer that receives the private key must be marked secure by the call, since the test
    // never sets this itself.
    EXPECT_TRUE(keyDer.isSecure());
    // Only the leaf has a key; the intermediate at index 1 refuses.
    EXPECT_FALSE(chain->getPrivateKeyDer(1, keyDer, log));
    // With two certificates, index 2 is the first one past the end and has to fail cleanly.
    EXPECT_FALSE(chain->getCertBinary(2, der, log));
    chain->decRefCount();

    // A null list gives a usable chain object with no certificates, and logging it says so.
    SharedCertChain *none = SharedCertChain::createWithChain(nullptr);
    _svLogger empty;
    none->logCertChain(empty);
    StringBuffer t;
    empty.getLogText(t);
    EXPECT_TRUE(t.contains("The certificate chain is empty."));
    EXPECT_EQ(none->getNumCerts(), 0);
    none->decRefCount();
    leaf->decRefCount();
    inter->decRefCount();
    root->decRefCount();
}

TEST_F(CollectionsTest, PemWithSeveralCertificatesAndAKey) {
    const std::string root = testsupport::readFile(pki.path("root.pem")),
                      inter = testsupport::readFile(pki.path("inter.pem")),
                      leaf = testsupport::readFile(pki.path("leaf.pem"));
    const std::string key = pki.openssl("pkey -in leaf.key");
    // The certificate with the key comes out with it, wherever it stands; the others go to the collection.
    for (const std::string &text : {root + key + leaf + inter, leaf + inter + root + key}) {
        // A new collection for each order keeps the count of two exact. In the first text the key
        // stands before its leaf, in the second it comes last, after the root, so pairing by
        // position would pick the wrong certificate.
        SystemCerts *bag = SystemCerts::createNewObject();
        Certificate *c = createFromBinary(reinterpret_cast<const uint8_t *>(text.data()),
                                          static_cast<uint32_t>(text.size()), bag, log);
        ASSERT_NE(c, nullptr);
        XString cn;
        EXPECT_TRUE(c->getSubjectPart("CN", cn, log));
        EXPECT_STREQ(cn.getUtf8(), "leaf.example");
        EXPECT_TRUE(c->hasPrivateKey(false, log));
        // The certificate returned is not added to the collection, unlike with a p7b bundle.
        EXPECT_EQ(bag->repository().crpNumCerts(), 2);
        c->decRefCount();
        bag->decRefCount();
    }
    // Without a key the last certificate is the one.
    const std::string three = leaf + inter + root;
    // The root stands last and is therefore returned, while the leaf and the intermediate go to
    // the collection.
    Certificate *c = createFromBinary(reinterpret_cast<const uint8_t *>(three.data()),
                                      static_cast<uint32_t>(three.size()), certs, log);
    ASSERT_NE(c, nullptr);
    XString cn;
    EXPECT_TRUE(c->getSubjectPart("CN", cn, log));
    EXPECT_STREQ(cn.getUtf8(), "Coll Root");
    EXPECT_FALSE(c->hasPrivateKey(false, log));
    EXPECT_EQ(certs->repository().crpNumCerts(), 2);
    c->decRefCount();

    // Base64 of the DER, also as UTF-16LE text, and PEM without its END line.
    std::string b64 = pki.openssl("x509 -in leaf.pem -outform DER | openssl base64 -A");
    std::string utf16;
    // Each ASCII character followed by a zero byte is its UTF-16LE form, here without a byte order
    // mark.
    for (char ch : b64)
        utf16 += std::string{ch, '\0'};
    // Cuts just before the END line, so the Base64 is complete and only the closing marker is
    // absent.
    std::string noEnd = leaf.substr(0, leaf.find("-----END"));
    for (const std::string &form : {b64, utf16, noEnd}) {
        // A null collection is accepted here, as each form holds a single certificate and nothing
        // is left over to store.
        Certificate *f = createFromBinary(reinterpret_cast<const uint8_t *>(form.data()),
                                          static_cast<uint32_t>(form.size()), nullptr, log);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->getSubjectPart("CN", cn, log));
        EXPECT_STREQ(cn.getUtf8(), "leaf.example");
        f->decRefCount();
    }
}

// Runs without the fixture and its variables, so the certificates come from the machine's own
// bundle. They give a broad sample of real encodings that the generated PKI does not have.
TEST(OsBundle, EveryCertificateLoadsIsItsOwnAnchorAndKeepsItsBytesThroughXml) {
    std::vector<std::vector<uint8_t>> bundle;
    // An unreadable store and an empty one are treated alike, since the loop would otherwise pass
    // without checking anything.
    if (!pkitest::storeCertificates(true, u"ROOT", bundle) || bundle.empty())
        SKIP_OR_FAIL() << "no system trust bundle (ca-certificates)";
    LogNull log;
    for (size_t i = 0; i < bundle.size(); ++i) {
        const std::vector<uint8_t> *der = &bundle[i];
        SarvikX509 *x = SarvikX509::createNewObject();
        EXPECT_TRUE(x->loadX509DerAlt(der->data(), static_cast<uint32_t>(der->size()), nullptr, log)) << i;
        // Being its own anchor is expected only of a self-issued certificate; another kind in the
        // bundle is still checked for loading and for the XML round trip.
        if (x->isSelfIssued(log)) {
            EXPECT_TRUE(isTrustAnchor(*x, log)) << i;
        }
        // The ASN.1 XML form gives back the very same DER.
        StringBuffer xml;
        ASSERT_TRUE(x->getAsnXml(xml, log)) << i;
        ClsXml *doc = ClsXml::createNewObject();
        DataBuffer back;
        // The conversion runs only if the XML was loaded, so a failed load is not followed by work
        // on an empty document.
        EXPECT_TRUE(doc->loadXml(xml, false, log) && xml_to_der(*doc, back, log)) << i;
        // Equal bytes are required, not just equal fields, because a certificate's signature
        // covers its exact encoding.
        EXPECT_TRUE(back.equals(x->derRef())) << i;
        doc->decRefCount();
        x->decRefCount();
    }
}

} // namespace
