// The key base: "Key Attributes" blocks in and out, and as the PKCS#8 attributes openssl pkcs12
// writes with -keysig; the XML and JWK integer readers; the PEM armour.

#include "keytest.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/keybase.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/rsakey.h"

using namespace keytest;
using namespace sarvik;

namespace {

const char kUsage80[] = "<contextSpecific tag=\"0\" constructed=\"1\"><sequence><oid>2.5.29.15</oid><set>"
                        "<bits n=\"8\">80</bits></set></sequence></contextSpecific>";
const char kEmpty[] = "<contextSpecific tag=\"0\" constructed=\"1\"></contextSpecific>";

} // namespace

TEST(KeyAttributes, ReadingTheBlock) {
    struct {
        const char *name;
        const char *text;
        bool ok;
        const char *stored; // null: unchanged (empty)
    } cases[] = {
        {"key usage before the key", "Key Attributes\n    X509v3 Key Usage: 80 \n-----BEGIN PRIVATE KEY-----\n", true,
         kUsage80},
        {"CR LF lines", "Key Attributes\r\n    X509v3 Key Usage: 80\r\n-----BEGIN PRIVATE KEY-----\r\n", true,
         kUsage80},
        {"ends at a subject line", "Key Attributes\nX509v3 Key Usage: 80\nsubject=/CN=x\nX509v3 Key Usage: 10\n---",
         true, kUsage80},
        {"one-line form", "Key Attributes: <No Attributes>\n-----BEGIN PRIVATE KEY-----\n", false, nullptr},
        {"two-byte usage is skipped", "Key Attributes\n    X509v3 Key Usage: 80 01\n-----BEGIN X-----\n", true, kEmpty},
        {"unknown attribute is skipped", "Key Attributes\n    friendlyName: k\n-----BEGIN X-----\n", true, kEmpty},
        {"a value that is not hex is skipped", "Key Attributes\n    X509v3 Key Usage: <z\n---", true, kEmpty},
        {"no boundary", "Key Attributes\n    X509v3 Key Usage: 80\n", false, nullptr},
        {"nothing after the first line", "Key Attributes\r\n", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        _svKeyBase key;
        LogNull log;
        EXPECT_EQ(key.setKeyAttributes(c.text, log), c.ok);
        EXPECT_STREQ(key.keyAttributesXml().getString(), c.stored ? c.stored : "");
    }
    _svKeyBase key;
    LogNull log;
    EXPECT_TRUE(key.setKeyAttributes(nullptr, log));
}

TEST(KeyAttributes, WrittenBackAsText) {
    _svKeyBase key;
    LogNull log;
    StringBuffer text;
    EXPECT_TRUE(key.writeKeyAttributesText(text, log));
    EXPECT_TRUE(text.isEmpty());
    ASSERT_TRUE(key.setKeyAttributes("Key Attributes\nX509v3 Key Usage: 10\n---", log));
    ASSERT_TRUE(key.writeKeyAttributesText(text, log));
    EXPECT_STREQ(text.getString(), "Key Attributes\r\n    X509v3 Key Usage: 10\r\n");
    _svKeyBase copy;
    ASSERT_TRUE(copy.copyKeyAttributes(key));
    EXPECT_TRUE(copy.keyAttributesXml().equalsSb(key.keyAttributesXml()));
}

// openssl pkcs12 -export -keysig marks the key for signing: its PKCS#8 carries the key-usage
// attribute, and "pkcs12 -nodes" prints it as a Key Attributes block above the key.
TEST(KeyAttributes, FromOpensslPkcs12) {
    if (!haveOpenssl()) SKIP_OR_FAIL() << "openssl is not installed";
    testsupport::TempDir dir;
    const std::string k = dir.file("k.pem"), c = dir.file("c.pem"), p12 = dir.file("k.p12");
    run("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=quorvel -days 2 -keyout " + k + " -out " + c +
        " 2>/dev/null");
    run("openssl pkcs12 -export -keysig -in " + c + " -inkey " + k + " -out " + p12 + " -passout pass:pw 2>/dev/null");
    const std::string text = run("openssl pkcs12 -in " + p12 + " -nodes -nocerts -passin pass:pw 2>/dev/null");
    const size_t at = text.find("Key Attributes");
    ASSERT_NE(at, std::string::npos) << text;

    _svLogger log;
    rsa_key key;
    ASSERT_TRUE(key.setKeyAttributes(text.c_str() + at, log)) << logText(log);
    EXPECT_STREQ(key.keyAttributesXml().getString(), kUsage80);
    StringBuffer back;
    ASSERT_TRUE(key.writeKeyAttributesText(back, log));
    EXPECT_NE(text.find("\n    X509v3 Key Usage: 80"), std::string::npos);
    EXPECT_STREQ(back.getString(), "Key Attributes\r\n    X509v3 Key Usage: 80\r\n");

    // Into PKCS#8: the [0] attributes after the key, which openssl reads back and loading restores.
    rsa_key loaded;
    ASSERT_TRUE(loaded.loadRsaDer(Buf(pemToDer(text.substr(at))), log)) << logText(log);
    ASSERT_TRUE(loaded.copyKeyAttributes(key));
    DataBuffer der;
    ASSERT_TRUE(loaded.toRsaPkcs8PrivateKeyDer(der, log));
    writeBytes(dir.file("ours.der"), bytesOf(der));
    const std::string parsed = run("openssl asn1parse -inform DER -in " + dir.file("ours.der"));
    EXPECT_NE(parsed.find("X509v3 Key Usage"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("cont [ 0 ]"), std::string::npos) << parsed;
    run("openssl pkey -inform DER -in " + dir.file("ours.der") + " -noout 2>&1");
    rsa_key again;
    ASSERT_TRUE(again.loadRsaDer(der, log));
    EXPECT_TRUE(again.keyAttributesXml().equalsSb(key.keyAttributesXml()));
}

TEST(KeyIntegers, FromXmlChildrenAndJwkMembers) {
    _svLogger log;
    ClsXml *xml = ClsXml::createNewObject();
    StringBuffer text("<k:Key xmlns:k=\"urn:x\"><k:A>AQ&#13;AB</k:A><B>AQAB</B><C></C></k:Key>");
    ASSERT_TRUE(xml->loadXml(text, true, log));
    mp_int v;
    EXPECT_TRUE(loadMpIntFromXmlChild(*xml, "*:A", v, log));
    EXPECT_EQ(mpHex(v), "010001");
    EXPECT_TRUE(loadMpIntFromXmlChild(*xml, "*:B", v, log));
    EXPECT_EQ(mpHex(v), "010001");
    EXPECT_FALSE(loadMpIntFromXmlChild(*xml, "*:C", v, log));
    EXPECT_FALSE(loadMpIntFromXmlChild(*xml, "*:Missing", v, log));
    EXPECT_NE(logText(log).find("Transfer child content failed."), std::string::npos);
    // Reading leaves the document as it was.
    StringBuffer again;
    EXPECT_TRUE(xml->getChildContentByPath("k:A", again, false));
    EXPECT_FALSE(again.isEmpty());
    xml->decRefCount();

    ClsJsonObject *json = ClsJsonObject::createNewObject();
    const std::string doc = "{\"e\":\"AQAB\",\"one\":\"AQ\",\"url\":\"_-8\",\"empty\":\"\"}";
    ASSERT_TRUE(json->loadJson(doc.data(), static_cast<uint32_t>(doc.size()), log));
    struct {
        const char *path;
        bool ok;
        const char *hex;
    } members[] = {{"e", true, "010001"},
                   {"one", true, "01"},
                   {"url", true, "ffef"},
                   {"empty", false, ""},
                   {"missing", false, ""}};
    for (const auto &m : members) {
        EXPECT_EQ(loadMpIntFromJwk(*json, m.path, v, log), m.ok) << m.path;
        if (m.ok) {
            EXPECT_EQ(mpHex(v), m.hex) << m.path;
        }
    }
    json->decRefCount();
}

TEST(PemArmour, LinesAndJoins) {
    LogNull log;
    const Buf der(Bytes(100, 0xAB));
    StringBuffer out("junk");
    ASSERT_TRUE(writePemArmour("TEST", der, out, log));
    const std::string text = out.getString();
    EXPECT_EQ(text.rfind("junk\r\n-----BEGIN TEST-----\r\n", 0), 0u);
    const size_t body = text.find("-----\r\n") + 7;
    EXPECT_EQ(text.find("\r\n", body) - body, 64u);
    EXPECT_EQ(text.substr(text.size() - 24), "==\r\n-----END TEST-----\r\n");
    EXPECT_EQ(text.find("\r\n\r\n"), std::string::npos);
    // A second block follows the first directly; an empty one has no blank line.
    ASSERT_TRUE(writePemArmour("EMPTY", Buf(), out, log));
    EXPECT_NE(out.findSubstr("-----END TEST-----\r\n-----BEGIN EMPTY-----\r\n-----END EMPTY-----\r\n"), nullptr);
    EXPECT_EQ(testsupport::toHex(pemToDer(text.substr(4))), testsupport::toHex(Bytes(100, 0xAB)));
}
