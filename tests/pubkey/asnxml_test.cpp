// The ASN.1 XML form: the element written for each kind of value and the octets read back from it,
// hand-written XML, external parts, partial decodes, refusals and nesting bounds.
#include "asn1test.h"

#include "sdk/core/extptrarray.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asnxml.h"

#include <fstream>
#include <sstream>

using namespace sarvik;
using asn1test::canonicalHex;
using asn1test::hexBytes;

namespace {

std::string toXml(const std::string &hex, LogBase &log, bool firstOnly = true, ExtPtrArray *ext = nullptr,
                  bool failOnBadHeader = false) {
    DataBuffer der;
    asn1test::fill(der, hexBytes(hex));
    StringBuffer xml;
    if (!der_to_xml(der, failOnBadHeader, firstOnly, xml, ext, log)) return "failed";
    return xml.getString();
}

// The DER of an XML text ("failed" when there is none).
std::string toDer(const std::string &xml, LogBase &log) {
    ClsXml *doc = ClsXml::createNewObject();
    StringBuffer text(xml.c_str());
    EXPECT_TRUE(doc->loadXml(text, false, log)) << xml;
    DataBuffer der;
    const bool ok = xml_to_der(*doc, der, log);
    doc->decRefCount();
    return ok ? asn1test::hexOf(der) : "failed";
}

TEST(AsnXml, EachValueAndItsWayBack) {
    const struct {
        const char *der;
        const char *xml;
        const char *back;
    } cases[] = {
        {"0101ff", "<bool>1</bool>", "0101ff"},
        // Any non-zero octet is TRUE.
        {"010101", "<bool>1</bool>", "0101ff"},
        {"010100", "<bool>0</bool>", "010100"},
        // A negative INTEGER is marked, so that its octets come back as they were.
        {"0201ff", "<int neg=\"1\">FF</int>", "0201ff"},
        {"02020080", "<int>0080</int>", "02020080"},
        // The unused bits of the last octet follow from n.
        {"03020780", "<bits n=\"1\">80</bits>", "03020780"},
        {"030200a5", "<bits n=\"8\">A5</bits>", "030200a5"},
        {"030100", "<bits n=\"0\" />", "030100"},
        {"0400", "<octets></octets>", "0400"},
        {"0403414243", "<octets>QUJD</octets>", "0403414243"},
        {"0500", "<null />", "0500"},
        {"06062a864886f70d", "<oid>1.2.840.113549</oid>", "06062a864886f70d"},
        {"3007 0d03010203 0500", "<sequence><relativeOid>1.2.3</relativeOid><null /></sequence>", "30020500"},
        // Characters outside the BMP survive.
        {"0c04f09f9880", "<utf8>\xf0\x9f\x98\x80</utf8>", "0c04f09f9880"},
        {"0c05 3c263e2041", "<utf8>&lt;&amp;&gt; A</utf8>", "0c053c263e2041"},
        {"1302 4142", "<printable>AB</printable>", "13024142"},
        {"1603 612662", "<ia5>a&amp;b</ia5>", "1603612662"},
        {"170d 3235303130323033303430355a", "<utctime>250102030405Z</utctime>", "170d3235303130323033303430355a"},
        // Markup inside a time cannot become elements of the document.
        {"1708 3c7363726970743e", "<utctime>&lt;script&gt;</utctime>", "17083c7363726970743e"},
        {"1403 616263", "<t61>abc</t61>", "1403616263"},
        // An octet the ANSI code page leaves undefined does not fail the document.
        {"1402 8141", "<t61>A</t61>", "140141"},
        {"1203 313233", "<universal tag=\"18\" constructed=\"0\">MTIz\r\n</universal>", "1203313233"},
        {"180f 32303235303130323033303430355a",
         "<universal tag=\"24\" constructed=\"0\">MjAyNTAxMDIwMzA0MDVa\r\n</universal>",
         "180f32303235303130323033303430355a"},
        {"1e04 00410042", "<universal tag=\"30\" constructed=\"0\">AEEAQg==\r\n</universal>", "1e0400410042"},
        {"0a0101", "<universal tag=\"10\" constructed=\"0\">AQ==\r\n</universal>", "0a0101"},
        {"1f8181810100", "<universal tag=\"2113665\" constructed=\"0\" />", "1f8181810100"},
        {"8003abcdef", "<contextSpecific tag=\"0\" constructed=\"0\">q83v\r\n</contextSpecific>", "8003abcdef"},
        {"8000", "<contextSpecific tag=\"0\" constructed=\"0\" />", "8000"},
        {"a003020105", "<contextSpecific tag=\"0\" constructed=\"1\"><int>05</int></contextSpecific>", "a003020105"},
        // A [4] keeps its tag, whatever it holds.
        {"a403 0401aa", "<contextSpecific tag=\"4\" constructed=\"1\"><octets>qg==</octets></contextSpecific>",
         "a4030401aa"},
        // Application and private values are written but not read back.
        {"3005 4101ff 0500",
         "<sequence><application tag=\"1\" constructed=\"0\">/w==\r\n</application><null /></sequence>", "30020500"},
        {"3005 c101ff 0500", "<sequence><private tag=\"1\" constructed=\"0\">/w==\r\n</private><null /></sequence>",
         "30020500"},
        // A constructed OCTET STRING of OCTET STRINGs is one OCTET STRING.
        {"2480 0401aa 0401bb 0000", "<octets>qrs=</octets>", "0402aabb"},
        // Other constructed strings keep their parts.
        {"2c80 0c0161 0c0162 0000", "<universal tag=\"12\" constructed=\"1\"><utf8>a</utf8><utf8>b</utf8></universal>",
         "2c060c01610c0162"},
        // A SET is written back in document order.
        {"3106 020102 020101", "<set><int>02</int><int>01</int></set>", "3106020102020101"},
        // A primitive SEQUENCE is read as an OCTET STRING.
        {"1001aa", "<octets>qg==</octets>", "0401aa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        LogNull log;
        const std::string xml = toXml(c.der, log);
        EXPECT_EQ(xml, c.xml);
        EXPECT_EQ(toDer(xml, log), canonicalHex(c.back));
    }
}

TEST(AsnXml, HandWrittenXml) {
    const struct {
        const char *xml;
        const char *der; // "failed": nothing converts
    } cases[] = {
        // Without the negative mark the hex is a magnitude.
        {"<int>FF</int>", "020200ff"},
        {"<int></int>", "failed"},
        {"<bool>7</bool>", "0101ff"},
        {"<bool>x</bool>", "010100"},
        {"<octets>QU\r\nJD\r\n</octets>", "0403414243"},
        {"<oid>1.x</oid>", "failed"},
        {"<ia5>caf\xc3\xa9</ia5>", "1603636166"},
        {"<printable>\xc3\xa9t\xc3\xa9</printable>", "130174"},
        {"<visible>abc</visible>", "1a03616263"},
        {"<numeric>12 3a4</numeric>", "12053132203334"},
        {"<contextSpecific tag=\"3\">AQI=</contextSpecific>", "83020102"},
        {"<contextSpecific>AQI=</contextSpecific>", "80020102"},
        {"<universal tag=\"16\" constructed=\"1\"><null /></universal>", "30020500"},
        {"<sequence><foo /><null /><application tag=\"1\" /></sequence>", "30020500"},
        {"<foo />", "failed"},
        {"<relativeOid>1.2</relativeOid>", "failed"},
        {"<bits>80</bits>", "failed"},
        {"<bits n=\"-1\">80</bits>", "failed"},
        {"<bits n=\"12\">ABC0</bits>", "030304abc0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.xml);
        _svLogger log;
        const std::string der = toDer(c.xml, log);
        EXPECT_EQ(der, c.der) << asn1test::logText(log);
        if (std::string(c.xml).rfind("<bits", 0) == 0 && der == "failed") {
            EXPECT_NE(asn1test::logText(log).find("XML is missing the 'n' attribute"), std::string::npos);
        }
        if (der == "failed") {
            EXPECT_NE(asn1test::logText(log).find("Failed to convert XML to DER."), std::string::npos);
        }
    }

    // An empty time is the time of the conversion.
    LogNull log;
    const std::string now = toDer("<utctime></utctime>", log);
    ASSERT_EQ(now.size(), 30u);
    EXPECT_EQ(now.substr(0, 4), "170d");
    EXPECT_EQ(now.substr(28), "5a");
}

TEST(AsnXml, LongContentsInLinesOrExternalParts) {
    std::string hex = "04820190";
    for (int i = 0; i < 400; ++i)
        hex += "5a";
    LogNull log;
    const std::string xml = toXml(hex, log);
    const std::string b64 = xml.substr(8, xml.size() - 17);
    EXPECT_EQ(b64.size(), 538u);
    EXPECT_EQ(b64.find("\r\n"), 512u);
    EXPECT_EQ(b64.rfind("\r\n"), 512u);
    EXPECT_EQ(toDer(xml, log), hex);

    ExtPtrArray parts;
    parts.setOwnsObjects(true);
    EXPECT_EQ(toXml(hex, log, true, &parts), "<octets src=\"ext\">0</octets>");
    ASSERT_EQ(parts.getSize(), 1);
    EXPECT_EQ(static_cast<DataBuffer *>(parts.elementAt(0))->getSize(), 400u);
    // 256 octets or fewer stay in place.
    EXPECT_EQ(toXml("0401aa", log, true, &parts), "<octets>qg==</octets>");

    // A constructed OCTET STRING says so when it goes out; a tagged value names its part too.
    std::string ber = "2480";
    for (int part = 0; part < 2; ++part) {
        ber += "0481a0";
        for (int i = 0; i < 160; ++i)
            ber += "a5";
    }
    ber += "0000";
    EXPECT_EQ(toXml(ber, log, true, &parts), "<octets src=\"ext\" fromConstructed=\"1\">1</octets>");
    EXPECT_EQ(static_cast<DataBuffer *>(parts.elementAt(1))->getSize(), 320u);
    EXPECT_EQ(toXml("3082012e 8082012a" + hex.substr(8, 596), log, true, &parts),
              "<sequence><contextSpecific tag=\"0\" constructed=\"0\" src=\"ext\">2</contextSpecific></sequence>");
}

TEST(AsnXml, CertificatesAndSeveralValues) {
    const std::string dir = asn1test::cryptographyVectorsDir();
    if (dir.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    std::ifstream in(dir + "/x509/cryptography.io.pem");
    std::stringstream text;
    text << in.rdbuf();
    auto cert = asn1test::pemCertificates(text.str()).at(0);
    const size_t length = cert.size();
    cert.insert(cert.end(), {0x05, 0x00});
    DataBuffer der;
    asn1test::fill(der, cert);
    StringBuffer xml;
    LogNull log;
    ASSERT_TRUE(der_to_xml(der, false, true, xml, nullptr, log));
    ClsXml *doc = ClsXml::createNewObject();
    ASSERT_TRUE(doc->loadXml(xml, false, log));
    EXPECT_STREQ(doc->getTag(), "sequence");
    EXPECT_STREQ(doc->getChildTagByIndex(0), "sequence");
    EXPECT_EQ(doc->get_NumChildren(), 3);
    DataBuffer back;
    ASSERT_TRUE(xml_to_der(*doc, back, log));
    EXPECT_EQ(back.getSize(), length); // the NULL after the certificate was ignored
    doc->decRefCount();

    // Without firstOnly every value is written, inside one sequence.
    EXPECT_EQ(toXml("020101 0500", log, false), "<sequence><int>01</int><null /></sequence>");
    // A primitive value does not end a first-only decoding; a constructed one does.
    EXPECT_EQ(toXml("020101 3000 0500", log, true), "<sequence><int>01</int><sequence></sequence></sequence>");
}

TEST(AsnXml, PartialDecodesAndRefusals) {
    const struct {
        const char *der;
        bool failOnBadHeader;
        const char *xml;
        const char *message;
    } cases[] = {
        {"", false, "failed", "Failed to decode DER -- number of bytes in DER is zero."},
        {"0000", false, "failed", "DER contains no ASN.1 nodes."},
        {"3004 0500 3085", false, "<sequence><null /></sequence>",
         "ASN.1 length should not be more than 4 bytes in definite long-form."},
        {"3004 0500 3085", false, "<sequence><null /></sequence>",
         "This error typically occurs when trying to decode data that is not ASN.1"},
        {"3004 0500 3085", true, "failed", "Failed to decode ASN.1 contructed."},
        {"1f8181818101 00", false, "failed", "cannot parse BER tag > 4 octets"},
        {"0001", false, "failed", "Error in BER encoding: tag is zero but length is not."},
        // A length past the end stops every level; what was decoded is kept.
        {"3006 0500 3009 0500", false, "<sequence><null /></sequence>",
         "ASN data length exceeds remaining number of bytes available."},
        {"3005 0500 0405 aa", false, "<sequence><null /></sequence>",
         "Data length exceeds remaining amount of ASN.1 data."},
        {"3005 0500 8005 aa", false, "<sequence><null /></sequence>",
         "ASN.1 data length exceeds remaining number of bytes available."},
        // A value that cannot be decoded ends its level; the values around it stay.
        {"300d 3008 0500 0c02c328 0500 0201 05", false,
         "<sequence><sequence><null /></sequence><int>05</int></sequence>", "invalid input byte value"},
        {"3004 0c02 e282", false, "<sequence></sequence>", "invalid count"},
        {"3006 0102 ffff 0500", false, "<sequence></sequence>", "Invalid ASN.1 - cannot decode boolean."},
        {"3004 0200 0500", false, "<sequence></sequence>", "Invalid ASN.1 - cannot decode integer."},
        {"3003 0301 07", false, "<sequence></sequence>", "Invalid ASN.1 - cannot decode bit string."},
        {"3002 0600", false, "<sequence></sequence>", "Invalid ASN.1 - cannot decode OID."},
        {"3005 1001 aa 0500", false, "<sequence><octets>qg==</octets><null /></sequence>",
         "Found primitive SEQUENCE or SETOF in ASN.1!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        _svLogger log;
        EXPECT_EQ(toXml(c.der, log, true, nullptr, c.failOnBadHeader), c.xml);
        EXPECT_NE(asn1test::logText(log).find(c.message), std::string::npos) << asn1test::logText(log);
    }
}

TEST(AsnXml, NestingIsBounded) {
    std::string der = "0500", xml = "<null />";
    for (int i = 0; i < 63; ++i) {
        der = "3080" + der + "0000";
        xml = "<sequence>" + xml + "</sequence>";
    }
    LogNull ok;
    EXPECT_NE(toXml(der, ok), "failed");
    EXPECT_NE(toDer(xml, ok), "failed");

    _svLogger log;
    EXPECT_EQ(toXml("3080" + der + "0000", log), "failed");
    EXPECT_NE(asn1test::logText(log).find("nesting is deeper than 64"), std::string::npos);
    _svLogger log2;
    EXPECT_EQ(toDer("<sequence>" + xml + "</sequence>", log2), "failed");
    EXPECT_NE(asn1test::logText(log2).find("nesting is deeper than 64"), std::string::npos);
}

TEST(AsnXml, LoggedForm) {
    DataBuffer der;
    asn1test::fill(der, hexBytes("3003 020105"));
    _svLogger log;
    EXPECT_TRUE(derToXmlLog(der, log));
    const std::string text = asn1test::logText(log);
    EXPECT_NE(text.find("der_xml"), std::string::npos);
    EXPECT_NE(text.find("<int>05</int>"), std::string::npos);
    EXPECT_EQ(text.find("<?xml"), std::string::npos);

    StringBuffer ia5;
    ASSERT_TRUE(asnIa5Text("caf\xc3\xa9 au lait", ia5));
    EXPECT_STREQ(ia5.getString(), "caf au lait");
    ASSERT_TRUE(asnIa5Text("plain", ia5));
    EXPECT_STREQ(ia5.getString(), "plain");
}

} // namespace
