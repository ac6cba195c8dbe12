// Encodings made by others: python3-pyasn1's BER (indefinite lengths, constructed strings) and DER
// (SET OF order), and the values "openssl asn1parse -genconf" writes (GeneralizedTime, BMPString,
// negative INTEGERs, long tag numbers).
#include "asn1test.h"

#include "sdk/core/extptrarray.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asnitem.h"
#include "sdk/pubkey/asnxml.h"

#include <fstream>
#include <memory>
#include <sstream>

using namespace sarvik;
using asn1test::hexBytes;
using asn1test::Tree;

namespace {

// Each line the script prints is split at blanks, its first word names the kind, and the rest
// becomes one case. A line "ber x 3080 3000" asked for as "ber" gives {"x", "3080", "3000"}, so
// index 0 in the tests is the word after the kind.
std::vector<std::vector<std::string>> pyasn1Cases(const std::string &kind) {
    std::vector<std::vector<std::string>> cases;
    // No exit status is asked for here, so a script that fails shows up only as too few cases. The
    // tests' lower bound of ten on the case count is what notices it.
    std::istringstream lines(testsupport::runCommand("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) +
                                                     "/tests/pubkey/pyasn1_cases.py"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string w; words >> w;)
            fields.push_back(w);
        // A blank line gives no fields, so the emptiness test must come before fields[0] is read.
        if (!fields.empty() && fields[0] == kind) cases.emplace_back(fields.begin() + 1, fields.end());
    }
    return cases;
}

// The status starts at -1, so a status that is never written counts as "not installed".
bool havePyasn1() {
    int status = -1;
    testsupport::runCommand("/usr/bin/python3 -c 'import pyasn1' 2>/dev/null", &status);
    return status == 0;
}

// The XML form of the octets converted back to DER.
std::string xmlRoundTrip(const std::vector<uint8_t> &bytes, LogBase &log) {
    // A failed step returns a sentence instead of hex. It can't equal any expected hex string, and
    // the failing EXPECT_EQ then prints which conversion gave up.
    DataBuffer der;
    asn1test::fill(der, bytes);
    StringBuffer xml;
    if (!der_to_xml(der, false, true, xml, nullptr, log)) return "der_to_xml failed";
    ClsXml *doc = ClsXml::createNewObject();
    DataBuffer back;
    // The outcome is kept in a variable because doc is reference counted by hand: its reference
    // has to be dropped on success and on failure alike before the function returns.
    const bool ok = doc->loadXml(xml, false, log) && xml_to_der(*doc, back, log);
    doc->decRefCount();
    return ok ? asn1test::hexOf(back) : "xml_to_der failed";
}

TEST(Pyasn1, BerWithIndefiniteLengthsAndConstructedStrings) {
    if (!havePyasn1()) SKIP_OR_FAIL() << "python3-pyasn1 is not installed";
    const auto cases = pyasn1Cases("ber");
    ASSERT_GE(cases.size(), 10u);
    for (const auto &c : cases) {
        // Fields of a case: [0] the label shown on failure, [1] the BER as hex, [2] pyasn1's DER,
        // [3] "1" when the XML round trip must give exactly that DER.
        SCOPED_TRACE(c[0]);
        const auto ber = hexBytes(c[1]);
        LogNull log;
        uint32_t used = 0;
        Tree tree(DecodeToAsn(ber.data(), static_cast<uint32_t>(ber.size()), &used, log));
        ASSERT_TRUE(tree);
        // The decoder reads one value and reports its size, so this proves that the
        // end-of-contents octets of the outermost value were counted too.
        EXPECT_EQ(used, ber.size());
        // Kept as BER, the octets come back as pyasn1 wrote them.
        EXPECT_EQ(asn1test::derHex(tree.get(), true), c[1]);
        // Constructed OCTET STRINGs become one OCTET STRING in the XML form, which then gives
        // pyasn1's DER; other constructed strings keep their parts, with definite lengths.
        EXPECT_EQ(xmlRoundTrip(ber, log), c[3] == "1" ? c[2] : asn1test::derHex(tree.get()));
    }
}

// Both node models write a SET OF in pyasn1's DER order, whatever order its components came in;
// the Asn1 tree keeps its own order for its plain encoding.
TEST(Pyasn1, SetOfInDerOrder) {
    if (!havePyasn1()) SKIP_OR_FAIL() << "python3-pyasn1 is not installed";
    const auto cases = pyasn1Cases("setof");
    ASSERT_GE(cases.size(), 10u);
    for (const auto &c : cases) {
        // Fields of a case: [0] the label, [1] the whole SET in DER order, and from [2] on the
        // components, each as complete DER, in the order they are added.
        SCOPED_TRACE(c[0]);
        AsnItem set;
        ASSERT_TRUE(set.setSet(nullptr));
        Tree tree(Asn1::newSet());
        ASSERT_TRUE(tree);
        LogNull log;
        std::string asAdded;
        for (size_t i = 2; i < c.size(); ++i) {
            const auto der = hexBytes(c[i]);
            ASSERT_TRUE(set.appendChild(decodeAsn(der.data(), static_cast<uint32_t>(der.size()), nullptr, log)));
            ASSERT_TRUE(tree->appendSubItem(DecodeToAsn(der.data(), static_cast<uint32_t>(der.size()), nullptr, log)));
            asAdded += c[i];
        }
        DataBuffer out, sorted;
        ASSERT_TRUE(set.encodeDer(out, log));
        EXPECT_EQ(asn1test::hexOf(out), c[1]);
        ASSERT_TRUE(tree->encodeDerSetOf(sorted, log));
        EXPECT_EQ(asn1test::hexOf(sorted), c[1]);
        // Sorting doesn't change the total length, so the header is equally long in both
        // encodings. With 3106020101020102 expected and 020102 020101 added, 16 - 12 = 4 digits of
        // header are skipped and the rest must be the components as added.
        EXPECT_EQ(asn1test::derHex(tree.get()).substr(c[1].size() - asAdded.size()), asAdded);
    }
}

// Content octets taken as a two's complement number (at most 64 bits).
int64_t signedValue(const DataBuffer &content) {
    // Starting from -1 fills the upper bits with the sign. For ff 7f, v stays -1 after ff and
    // becomes ...ff7f, that is -129, after 7f. Empty content gives 0, and its size is tested
    // before the first octet is read.
    int64_t v = content.getSize() && (content.firstByte() & 0x80) ? -1 : 0;
    // The shift is done on the unsigned type because shifting a negative signed value left is
    // undefined before C++20.
    for (uint32_t i = 0; i < content.getSize(); ++i)
        v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8 | content.byteAt(i));
    return v;
}

TEST(OpensslGenconf, ValuesAndTagsAsWritten) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    testsupport::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before openssl reads it. The order of the entries under [top] fixes the indexes used below:
    // gentime is 0, the integers are 2 to 6, the tagged values 7 to 9, utf8 is 10.
    std::ofstream(dir.file("gen.cnf")) << "asn1=SEQUENCE:top\n"
                                          "[top]\n"
                                          "gentime=GENTIME:20250102030405Z\n"
                                          "bmp=FORMAT:UTF8,BMPSTRING:caf\xc3\xa9\xe2\x82\xac\n"
                                          "neg1=INTEGER:-1\n"
                                          "neg129=INTEGER:-129\n"
                                          "neg256=INTEGER:-256\n"
                                          "negbig=INTEGER:-0x8000000000000000\n"
                                          "pos128=INTEGER:128\n"
                                          "tag1000=IMPLICIT:1000,OCTETSTRING:abc\n"
                                          "tag31=EXPLICIT:31,INTEGER:5\n"
                                          "tagmax=IMPLICIT:2097151,NULL\n"
                                          "utf8=FORMAT:UTF8,UTF8String:caf\xc3\xa9\n";
    int status = -1;
    testsupport::runCommand("openssl asn1parse -genconf " + dir.file("gen.cnf") + " -noout -out " + dir.file("gen.der"),
                            &status);
    ASSERT_EQ(status, 0);
    const std::string bytes = testsupport::readFile(dir.file("gen.der"));
    const std::vector<uint8_t> der(bytes.begin(), bytes.end());

    LogNull log;
    Tree tree(DecodeToAsn(der.data(), static_cast<uint32_t>(der.size()), nullptr, log));
    ASSERT_TRUE(tree);
    // This stops the test on a wrong count, since getSubItem gives a null pointer past the end and
    // the checks below dereference its result.
    ASSERT_EQ(tree->numSubItems(), 11);
    // The string is built from pointer and size because BMPString content holds zero octets that
    // would end a C string early.
    auto text = [&](int i) {
        DataBuffer db;
        EXPECT_TRUE(tree->getSubItem(i)->getContentDb(db));
        return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
    };
    EXPECT_EQ(tree->getSubItem(0)->getTag(), 24u);
    EXPECT_EQ(text(0), "20250102030405Z");
    EXPECT_EQ(tree->getSubItem(1)->getTag(), 30u);
    // Five characters of two octets each, high octet first. The literal is cut after each \x00
    // because c, a and f are hex digits and would be read as part of the escape, and the length 10
    // is given because the first octet is already zero.
    EXPECT_EQ(text(1), std::string("\x00"
                                   "c"
                                   "\x00"
                                   "a"
                                   "\x00"
                                   "f"
                                   "\x00\xe9"
                                   "\x20\xac",
                                   10));
    const int64_t integers[] = {-1, -129, -256, INT64_MIN, 128};
    for (int i = 0; i < 5; ++i) {
        DataBuffer db;
        ASSERT_TRUE(tree->getSubItem(2 + i)->getIntegerBytes(db));
        EXPECT_EQ(signedValue(db), integers[i]) << i;
    }
    // An IMPLICIT tag replaces the one of a primitive value, which stays primitive. The EXPLICIT
    // one wraps the whole INTEGER, so that node is constructed and the 5 sits in its first child.
    const struct {
        int index;
        uint32_t tag;
        bool constructed;
    } tagged[] = {{7, 1000, false}, {8, 31, true}, {9, 2097151, false}};
    for (const auto &t : tagged) {
        Asn1 *node = tree->getSubItem(t.index);
        EXPECT_EQ(node->getTagClass(), kAsnContext);
        EXPECT_EQ(node->getTag(), t.tag);
        EXPECT_EQ(node->isConstructed(), t.constructed);
    }
    EXPECT_EQ(text(7), "abc");
    EXPECT_EQ(tree->getSubItem(8)->getSubItem(0)->intValue(), 5);
    EXPECT_EQ(text(10), "caf\xc3\xa9");
    EXPECT_EQ(asn1test::derHex(tree.get()), testsupport::toHex(der));

    DataBuffer in;
    asn1test::fill(in, der);
    StringBuffer xml;
    ASSERT_TRUE(der_to_xml(in, false, true, xml, nullptr, log));
    // Values whose type the tag doesn't tell appear as Base64 ("YWJj" is abc), while integers
    // appear as the hex of their content octets: -129 as FF7F with neg="1", and 128 as 0080 with
    // its sign octet.
    for (const char *element : {"<universal tag=\"24\" constructed=\"0\">MjAyNTAxMDIwMzA0MDVa\r\n</universal>",
                                "<int neg=\"1\">FF7F</int>", "<int neg=\"1\">8000000000000000</int>", "<int>0080</int>",
                                "<contextSpecific tag=\"1000\" constructed=\"0\">YWJj\r\n",
                                "<contextSpecific tag=\"31\" constructed=\"1\"><int>05</int></contextSpecific>",
                                "<contextSpecific tag=\"2097151\" constructed=\"0\" />", "<utf8>caf\xc3\xa9</utf8>"})
        EXPECT_NE(std::string(xml.getString()).find(element), std::string::npos) << element;
    EXPECT_EQ(xmlRoundTrip(der, log), testsupport::toHex(der));
}

} // namespace
