// Real certificates through both ASN.1 paths: the OS trust bundle and every certificate of
// python3-cryptography-vectors' x509 folder (PKITS included) must come back byte for byte from
// DecodeToAsn + encodeDer and from der_to_xml + xml_to_der; every node must sit where
// "openssl asn1parse" puts it; the subject and issuer read by XML path must be the names
// python3-cryptography gives, and the serial's int text the serial it reads.
#include "asn1test.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/bytereader.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asnheader.h"
#include "sdk/pubkey/asnxml.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

using namespace sarvik;
using asn1test::CorpusItem;
using asn1test::Tree;

namespace {

// The corpus is cut into 16 shards, and each of the three tests runs once per shard, with the
// shard number as its parameter. Outside readers are started once for a whole shard, and their
// answers are matched to certificates by position, so both sides must keep the same order and
// number of entries. Asn1parse's text and our own tree are each flattened, parents before
// children, into lists of NodeLine that can be compared entry by entry.
constexpr int kShards = 16;

// Inputs that are not DER, so that writing them back as DER cannot give the same octets.
const std::map<std::string, std::string> kNotDer = {
    {"x509/custom/invalid_utf8_common_name.pem#0", "a UTF8String whose octets are not UTF-8"},
};

bool sameBytes(const DataBuffer &db, const std::vector<uint8_t> &v) {
    return db.equalsBytes(v.data(), v.size());
}

// One node as asn1parse prints it.
struct NodeLine {
    // The offset counts from the start of the certificate, the root has depth 0, and length covers
    // the content octets without the header.
    uint32_t offset, depth, headerLength, length;
    // Universal is 0, application 1, context-specific 2 and private 3, the values of the two class
    // bits in a DER identifier octet.
    int tagClass;
    uint32_t tag;
    bool constructed;
    bool operator==(const NodeLine &o) const {
        return offset == o.offset && depth == o.depth && headerLength == o.headerLength && length == o.length &&
               tagClass == o.tagClass && tag == o.tag && constructed == o.constructed;
    }
};

// GoogleTest uses this to print both nodes when a comparison fails, for instance "13:d=2 hl=2 l=19
// class 0 tag 2 prim".
std::ostream &operator<<(std::ostream &os, const NodeLine &n) {
    return os << n.offset << ":d=" << n.depth << " hl=" << n.headerLength << " l=" << n.length << " class "
              << n.tagClass << " tag " << n.tag << (n.constructed ? " cons" : " prim");
}

// The universal tag names asn1parse prints, by tag number.
const char *const kUniversalNames[] = {"EOC",
                                       "BOOLEAN",
                                       "INTEGER",
                                       "BIT STRING",
                                       "OCTET STRING",
                                       "NULL",
                                       "OBJECT",
                                       "OBJECT DESCRIPTOR",
                                       "EXTERNAL",
                                       "REAL",
                                       "ENUMERATED",
                                       "EMBEDDED PDV",
                                       "UTF8STRING",
                                       "RELATIVE OID",
                                       "",
                                       "",
                                       "SEQUENCE",
                                       "SET",
                                       "NUMERICSTRING",
                                       "PRINTABLESTRING",
                                       "T61STRING",
                                       "VIDEOTEXSTRING",
                                       "IA5STRING",
                                       "UTCTIME",
                                       "GENERALIZEDTIME",
                                       "GRAPHICSTRING",
                                       "VISIBLESTRING",
                                       "GENERALSTRING",
                                       "UNIVERSALSTRING",
                                       "",
                                       "BMPSTRING"};

bool parseTagName(const std::string &text, int &tagClass, uint32_t &tag) {
    static const char *const kClasses[4] = {nullptr, "appl [ %u ]", "cont [ %u ]", "priv [ %u ]"};
    // The index into the table is also the class number. Entry 0 is null because universal tags
    // are printed by name, so the loop starts at 1.
    for (int c = 1; c < 4; ++c) {
        if (std::sscanf(text.c_str(), kClasses[c], &tag) == 1) {
            tagClass = c;
            return true;
        }
    }
    tagClass = 0;
    // Handles a universal tag that is printed by number instead of by name.
    if (std::sscanf(text.c_str(), "<ASN1 %u>", &tag) == 1) return true;
    size_t best = 0;
    for (uint32_t t = 0; t < sizeof(kUniversalNames) / sizeof(kUniversalNames[0]); ++t) {
        const size_t n = std::char_traits<char>::length(kUniversalNames[t]);
        // The text goes on after the name with the value column, so just its beginning is
        // compared, and the longest fit wins. "OBJECT DESCRIPTOR" first fits "OBJECT" with 6
        // characters and then the full name with 17. The empty entries have length 0 and can never
        // win.
        if (n > best && text.compare(0, n, kUniversalNames[t]) == 0) {
            best = n;
            tag = t;
        }
    }
    return best != 0;
}

// "   13:d=2  hl=2 l=  19 prim:   INTEGER   :48..." per node.
std::vector<NodeLine> asn1parseNodes(const std::string &output) {
    std::vector<NodeLine> nodes;
    std::istringstream in(output);
    std::string text;
    while (std::getline(in, text)) {
        NodeLine n{};
        // Lines that do not begin with the four numbers, such as messages, are no nodes and are
        // passed over. The %u conversions skip the blanks that pad the columns.
        if (std::sscanf(text.c_str(), "%u:d=%u hl=%u l=%u", &n.offset, &n.depth, &n.headerLength, &n.length) != 4)
            continue;
        size_t form = text.find("prim:");
        // Openssl marks each node as either "prim:" or "cons:", so the absence of the first leads
        // to a search for the second, and a line with neither is dropped.
        n.constructed = form == std::string::npos;
        if (n.constructed) form = text.find("cons:");
        if (form == std::string::npos) continue;
        std::string name = text.substr(form + 5);
        name.erase(0, name.find_first_not_of(' '));
        // An unknown name fails the test, but the node is still added, so the entries after it
        // keep their positions.
        if (!parseTagName(name, n.tagClass, n.tag)) ADD_FAILURE() << "unknown asn1parse name: " << text;
        nodes.push_back(n);
    }
    return nodes;
}

// Our tree in the same shape: each node's header read back from its own encoding.
uint32_t treeNodes(Asn1 *node, uint32_t offset, uint32_t depth, std::vector<NodeLine> &out) {
    DataBuffer der;
    LogNull log;
    // The node is encoded with all its children, so the length in its header is the one it has
    // inside the certificate.
    EXPECT_TRUE(node->encodeDer(der, false, log));
    ByteReader reader(der);
    AsnHeader h;
    EXPECT_TRUE(parseAsnHeader(reader, h, AsnHeaderWording::Tree, log));
    out.push_back(
        {offset, depth, h.headerLength, h.length, node->getTagClass(), node->getTag(), node->isConstructed()});
    // The first child starts right after the header, and each later one where the previous ended.
    // With a 4-octet header at offset 0 and a first child of 10 octets, the children sit at 4 and
    // 14.
    uint32_t at = offset + h.headerLength;
    for (int i = 0; i < node->numSubItems(); ++i)
        at += treeNodes(node->getSubItem(i), at, depth + 1, out);
    // The size of the whole encoding, which the caller adds to find the next sibling's offset.
    return der.getSize();
}

// A serial in openssl's "serial=" form as our int text shows it: the content octets in hex, a sign octet 00
// included, a negative serial in two's complement.
std::string serialAsIntText(std::string serial) {
    const bool negative = !serial.empty() && serial[0] == '-';
    if (negative) serial.erase(0, 1);
    // Two digits make an octet, so an odd count gets a zero in front: "5" becomes "05".
    if (serial.size() % 2) serial = "0" + serial;
    std::vector<uint8_t> v = asn1test::hexBytes(serial);
    // The minus sign stands before the magnitude, so two's complement is formed by inverting the
    // octets and adding one. "-80" goes from 80 over 7F to 80, which already has its top bit set
    // and stays "80".
    if (negative) {
        for (auto &b : v)
            b = static_cast<uint8_t>(~b);
        // Adds one from the last octet on and stops at the first that does not wrap to zero. For
        // "-0100" the inverted FE FF becomes FF 00.
        for (size_t i = v.size(); i-- > 0;)
            if (++v[i] != 0) break;
        // A clear top bit would read as positive, so an FF octet is added: "-81" gives 7F and then
        // "FF7F".
        if (v.empty() || v[0] < 0x80) v.insert(v.begin(), 0xFF);
    } else if (!v.empty() && v[0] >= 0x80) {
        // A positive number whose top bit is set needs a zero octet to keep its sign, so "80"
        // becomes "0080".
        v.insert(v.begin(), 0x00);
    }
    std::string hex = testsupport::toHex(v);
    for (auto &c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// Runs "openssl ARGS -in FILE" over every item in one shell (one fork from this process, whose
// sanitizer mappings make forks slow) and returns each item's output.
std::vector<std::string> opensslPerItem(const std::vector<const CorpusItem *> &items, const std::string &args,
                                        const testsupport::TempDir &dir) {
    // Files are named by index to fit the shell loop. Each stream is a temporary that closes at
    // the end of its statement, so the data is on disk before openssl starts.
    for (size_t i = 0; i < items.size(); ++i)
        std::ofstream(dir.file(std::to_string(i) + ".der"), std::ios::binary)
            .write(reinterpret_cast<const char *>(items[i]->der.data()),
                   static_cast<std::streamsize>(items[i]->der.size()));
    // The marker is echoed before each run, so a certificate that openssl rejects still has an
    // entry, though an empty one. The cast to long turns an empty shard into "seq 0 -1", which
    // prints nothing, where an unsigned size would wrap round.
    const std::string output = testsupport::runCommand(
        "for i in $(seq 0 " + std::to_string(static_cast<long>(items.size()) - 1) + "); do echo '#item'; openssl " +
        args + " -in " + dir.path() + "/$i.der 2>/dev/null; done");
    std::vector<std::string> out;
    // The 6 is the length of the marker with its line break. An entry runs up to the next marker,
    // and the last one to the end of the output.
    for (size_t at = output.find("#item\n"); at != std::string::npos;) {
        const size_t next = output.find("#item\n", at + 6);
        out.push_back(output.substr(at + 6, next == std::string::npos ? std::string::npos : next - at - 6));
        at = next;
    }
    return out;
}

class CertificateCorpus : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (asn1test::certificateCorpus().empty())
            SKIP_OR_FAIL() << "neither the OS bundle nor python3-cryptography-vectors is installed";
    }
};

TEST_P(CertificateCorpus, TreeAndXmlRoundTripsAreExact) {
    for (const CorpusItem *item : asn1test::corpusShard(GetParam(), kShards)) {
        SCOPED_TRACE(item->name);
        // Inputs listed as not being DER must still pass through all the steps without an error,
        // but their octets are not compared.
        const bool der = kNotDer.count(item->name) == 0;
        _svLogger log;
        uint32_t used = 0;
        Tree tree(DecodeToAsn(item->der.data(), static_cast<uint32_t>(item->der.size()), &used, log));
        ASSERT_TRUE(tree) << asn1test::logText(log);
        // The decoder must consume the whole input, otherwise trailing octets would go unnoticed
        // here.
        EXPECT_EQ(used, item->der.size());
        DataBuffer out;
        ASSERT_TRUE(tree->encodeDer(out, false, log));
        if (der) {
            EXPECT_TRUE(sameBytes(out, item->der)) << "tree round trip";
        }

        DataBuffer in;
        asn1test::fill(in, item->der);
        StringBuffer xml;
        ASSERT_TRUE(der_to_xml(in, false, true, xml, nullptr, log)) << asn1test::logText(log);
        ClsXml *doc = ClsXml::createNewObject();
        ASSERT_NE(doc, nullptr);
        // The XML is parsed again from its text, so writing and reading the document are part of
        // the round trip too.
        EXPECT_TRUE(doc->loadXml(xml, false, log));
        DataBuffer back;
        EXPECT_TRUE(xml_to_der(*doc, back, log)) << asn1test::logText(log);
        if (der) {
            EXPECT_TRUE(sameBytes(back, item->der)) << "XML round trip\n" << xml.getString();
        }
        doc->decRefCount();
    }
}

TEST_P(CertificateCorpus, NodesSitWhereAsn1parsePutsThem) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    testsupport::TempDir dir;
    const auto items = asn1test::corpusShard(GetParam(), kShards);
    const auto outputs = opensslPerItem(items, "asn1parse -inform DER -i", dir);
    // Entries are paired by index, so a lost or extra one would compare a certificate with
    // another's nodes.
    ASSERT_EQ(outputs.size(), items.size());
    for (size_t n = 0; n < items.size(); ++n) {
        SCOPED_TRACE(items[n]->name);
        const auto theirs = asn1parseNodes(outputs[n]);
        LogNull log;
        Tree tree(DecodeToAsn(items[n]->der.data(), static_cast<uint32_t>(items[n]->der.size()), nullptr, log));
        ASSERT_TRUE(tree);
        std::vector<NodeLine> ours;
        treeNodes(tree.get(), 0, 0, ours);
        // The lengths must agree first, since the loop below uses one index for both lists.
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_EQ(ours[i], theirs[i]) << "node " << i;
    }
}

TEST_P(CertificateCorpus, NamesAndSerialMatchOtherReaders) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl is not installed";
    if (asn1test::cryptographyVectorsDir().empty()) SKIP_OR_FAIL() << "python3-cryptography is not installed";
    const auto items = asn1test::corpusShard(GetParam(), kShards);
    testsupport::TempDir dir;
    {
        // The inner block closes the stream, so the file is complete when the script reads it.
        // Each certificate takes one line, because the script's answers are read back line by
        // line.
        std::ofstream lines(dir.file("certs.b64"));
        for (const CorpusItem *item : items) {
            StringBuffer b64;
            encodeBase64(item->der.data(), static_cast<uint32_t>(item->der.size()), b64);
            lines << b64.getString() << "\n";
        }
    }
    std::istringstream names(testsupport::runCommand("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) +
                                                     "/tests/pubkey/x509_names.py < " + dir.file("certs.b64")));
    int compared = 0;
    for (size_t n = 0; n < items.size(); ++n) {
        const CorpusItem *item = items[n];
        SCOPED_TRACE(item->name);
        std::string line;
        // A refused certificate has its line as well, so running out of lines means that the
        // script stopped early.
        ASSERT_TRUE(std::getline(names, line));
        if (line == "-") continue; // python3-cryptography refuses this certificate
        std::istringstream fields(line);
        std::string subject, issuer, serial;
        ASSERT_TRUE(fields >> subject >> issuer >> serial) << line;

        DataBuffer in;
        asn1test::fill(in, item->der);
        StringBuffer xml;
        LogNull log;
        ASSERT_TRUE(der_to_xml(in, false, true, xml, nullptr, log));
        ClsXml *doc = ClsXml::createNewObject();
        ASSERT_TRUE(doc->loadXml(xml, false, log));
        // The index counts the sequence children of the tbsCertificate from zero: signature
        // algorithm, issuer, validity, subject. The version and the serial number have other tags,
        // so the same paths fit certificates with and without a version field.
        for (const auto &[path, expected] :
             {std::make_pair("sequence|sequence[3]", subject), std::make_pair("sequence|sequence[1]", issuer)}) {
            ClsXml *name = doc->getChildWithTag(path);
            ASSERT_NE(name, nullptr) << path;
            DataBuffer der;
            EXPECT_TRUE(xml_to_der(*name, der, log));
            EXPECT_EQ(asn1test::hexOf(der), expected) << path;
            // The child comes with a reference of its own, which is released separately from the
            // document's.
            name->decRefCount();
        }

        // The version is also an integer but lies inside its own tagged wrapper, so the first int
        // directly below the tbsCertificate is the serial number.
        ClsXml *serialNode = doc->getChildWithTag("sequence|int");
        ASSERT_NE(serialNode, nullptr);
        StringBuffer text;
        serialNode->getContentSb(text);
        EXPECT_EQ(std::string(text.getString()), serialAsIntText(serial));
        serialNode->decRefCount();
        doc->decRefCount();
        ++compared;
    }
    // If Python refused the whole shard, the loop would pass without comparing a single name.
    EXPECT_GT(compared, 0);
}

// Range leaves out its upper bound, so the parameters run from 0 to 15 and the shards together are
// those of the corpus.
INSTANTIATE_TEST_SUITE_P(Shard, CertificateCorpus, ::testing::Range(0, kShards));

} // namespace
