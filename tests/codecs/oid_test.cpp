// Object identifiers: text to content octets and back against OpenSSL's encoder, arcs to DER, and
// the texts and encodings that are refused.
#include "common/testsupport.h"

#include "sdk/codecs/oid.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using testsupport::toHex;
using Bytes = std::vector<uint8_t>;

namespace {

// The complete DER that `openssl asn1parse -genstr OID:<text>` writes.
std::string opensslDer(const std::string &text) {
    // The text goes into a shell command within single quotes, so callers pass only digits and
    // dots. The DER is read back from a file in a directory made for this call, and only when the
    // command succeeded; otherwise the result is an empty string.
    testsupport::TempDir dir;
    int rc = -1;
    testsupport::runCommand(
        "openssl asn1parse -genstr 'OID:" + text + "' -noout -out " + dir.file("o.der") + " 2>/dev/null", &rc);
    EXPECT_EQ(0, rc) << text;
    return rc == 0 ? toHex(testsupport::bytesOf(testsupport::readFile(dir.file("o.der")))) : "";
}

// The arcs 1 and 2 share one octet and each further 1 takes one more, so the content is ones + 1
// octets long: 131 for 130 and 301 for 300.
std::string dottedArcs(size_t ones) {
    std::string s = "1.2";
    for (size_t i = 0; i < ones; ++i)
        s += ".1";
    return s;
}

TEST(Oid, TextContentAndArcsAgreeWithOpenssl) {
    if (!testsupport::haveProgram("openssl")) SKIP_OR_FAIL() << "openssl not installed";
    // 130 and 300 arcs give contents needing the 81 and 82 length forms.
    const std::string texts[] = {"1.2.840.113549",
                                 "2.5.4.3",
                                 "2.999.1",
                                 "0.0",
                                 "1.3.6.1.4.1.311.21.20",
                                 "2.16.840.1.101.3.4.2.10",
                                 "2.4294967215",
                                 "1.2.4294967295",
                                 "0.39.127.128.16383.16384.2097151.2097152.268435455.268435456",
                                 dottedArcs(130),
                                 dottedArcs(300)};
    for (const std::string &text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        // Hex has two digits per octet, so the content is the last 2 * getSize() digits of this
        // string, whatever the size of the length field.
        const std::string der = opensslDer(text);
        DataBuffer content;
        ASSERT_TRUE(oidTextToContent(text.c_str(), content));
        // The DER minus its identifier and length octets is the content.
        EXPECT_EQ(der.substr(der.size() - 2 * content.getSize()), toHex(content.getData(), content.getSize()));

        // The round trip can only match because the texts above are in plain form, without blanks,
        // signs or leading zeros.
        StringBuffer back;
        ASSERT_TRUE(oidContentToText(content.getData(), content.getSize(), back));
        EXPECT_EQ(text, back.getString());

        // A subidentifier takes at least one octet and the first one yields two arcs, so n octets
        // give at most n + 1 arcs.
        std::vector<uint32_t> arcs(content.getSize() + 1);
        uint32_t count = 0;
        ASSERT_TRUE(decodeOidArcs(content.getData(), content.getSize(), arcs.data(), uint32_t(arcs.size()), &count));
        DataBuffer written;
        // The ff octet put in first must still lead the result, which shows that writeOidDer
        // appends.
        EXPECT_TRUE(written.append("\xff", 1));
        ASSERT_TRUE(writeOidDer(arcs.data(), count, written));
        EXPECT_EQ("ff" + der, toHex(written.getData(), written.getSize()));
        EXPECT_EQ(der.size() / 2, oidDerLength(arcs.data(), count));
    }
}

TEST(Oid, TextForms) {
    // 1.3 becomes 40 * 1 + 3 = 43, hex 2b. A blank before a dot passes after the second arc, while
    // "1 .3" is among the refused texts below.
    const std::pair<const char *, const char *> accepted[] = {
        {" \t1.3.6.1 \r\n", "2b0601"}, {"1.+3.006", "2b06"}, {"1.3 .6", "2b06"}, {"1. 3", "2b"}};
    for (const auto &a : accepted) {
        DataBuffer content;
        EXPECT_TRUE(oidTextToContent(a.first, content)) << "'" << a.first << "'";
        EXPECT_EQ(a.second, toHex(content.getData(), content.getSize())) << "'" << a.first << "'";
    }
    const std::string tooLong = dottedArcs(510); // 511 content octets is the limit
    // The first arc is at most 2, and under 0 or 1 the second is at most 39: 1.40 would give 80,
    // the same value as 2.0. Under 2 the sum must fit 32 bits, and 80 + 4294967216 is exactly
    // 2^32.
    const std::string refused[] = {"",
                                   "1",
                                   "1.3.x",
                                   "1.3.",
                                   "1 .3",
                                   ".1.2",
                                   "1..2",
                                   "abc",
                                   "3.1",
                                   "1.40",
                                   "0.40.1",
                                   "1.2.4294967296",
                                   "2.4294967216",
                                   "1.2.99999999999",
                                   tooLong + ".1"};
    for (const std::string &text : refused) {
        DataBuffer content;
        // Starts with one byte so that a refused text can be seen to leave the size alone.
        EXPECT_TRUE(content.append("k", 1));
        EXPECT_FALSE(oidTextToContent(text.c_str(), content)) << "'" << text.substr(0, 40) << "'";
        EXPECT_EQ(1u, content.getSize()) << "content changed for '" << text.substr(0, 40) << "'";
    }
    DataBuffer atLimit;
    EXPECT_TRUE(oidTextToContent(tooLong.c_str(), atLimit));
    EXPECT_EQ(kOidMaxContent, atLimit.getSize());
    DataBuffer none;
    EXPECT_FALSE(oidTextToContent(nullptr, none));
}

TEST(Oid, ContentDecoding) {
    // Subidentifiers are base 128 with the high bit set on all octets but the last. 88 37 is 8 *
    // 128 + 55 = 1079, and 1079 - 80 = 999 gives 2.999.
    struct Case {
        std::string hex;
        bool relative, ok;
        const char *arcs;
    } cases[] = {
        {"2a864886f70d", false, true, "1.2.840.113549"},
        {"883701", false, true, "2.999.1"},
        {"2a86", false, true, "1.2"},                // a trailing incomplete subidentifier is ignored
        {"8fffffff7f", false, true, "2.4294967215"}, // the largest first subidentifier
        {"908080808000", false, false, ""},          // 2^32: beyond 32 bits
        {"2a9080808000", false, false, ""},
        {"", false, false, ""},
        {"86", false, false, ""}, // no complete subidentifier
        {"2a0304", true, true, "42.3.4"},
        {"8fffffff7f01", true, true, "4294967295.1"},
    };
    for (const Case &c : cases) {
        const Bytes content = testsupport::fromHex(c.hex);
        uint32_t arcs[16] = {};
        uint32_t count = 0;
        // The relative form does not split the first subidentifier: 2a reads as 42 there and as
        // 1.2 in the absolute form. Likewise 8fffffff7f is 4294967295 when relative, but
        // 2.4294967215 when 80 is taken off.
        const bool ok = c.relative ? decodeRelativeOidArcs(content.data(), uint32_t(content.size()), arcs, 16, &count)
                                   : decodeOidArcs(content.data(), uint32_t(content.size()), arcs, 16, &count);
        EXPECT_EQ(c.ok, ok) << c.hex;
        if (!ok) continue;
        StringBuffer text;
        appendOidArcsText(arcs, count, text);
        EXPECT_STREQ(c.arcs, text.getString()) << c.hex;
    }
    // Too many arcs for the caller's array.
    const Bytes many = testsupport::fromHex("2a01020304");
    // The five octets hold six arcs, 1.2.1.2.3.4, and there is room for three.
    uint32_t arcs[3];
    uint32_t count = 0;
    EXPECT_FALSE(decodeOidArcs(many.data(), uint32_t(many.size()), arcs, 3, &count));
}

TEST(Oid, ArcsToDer) {
    // 2.40 gives 80 + 40 = 120, hex 78. In the last case 840 = 6 * 128 + 72 is written as 86 48.
    struct Case {
        std::vector<uint32_t> arcs;
        const char *der; // empty: refused
    } cases[] = {{{2, 40}, "060178"},
                 {{1, 40}, ""},
                 {{3, 1}, ""},
                 {{1}, ""},
                 {{0, 0, 0}, "06020000"},
                 {{2, 4294967215u}, "06058fffffff7f"},
                 {{2, 4294967216u}, ""},
                 {{1, 2, 840}, "06032a8648"}};
    for (const Case &c : cases) {
        DataBuffer out;
        // One empty string covers every refusal: the write returns false, nothing is appended and
        // oidDerLength gives 0.
        EXPECT_EQ(*c.der != 0, writeOidDer(c.arcs.data(), uint32_t(c.arcs.size()), out)) << c.der;
        EXPECT_EQ(c.der, toHex(out.getData(), out.getSize()));
        EXPECT_EQ(std::string(c.der).size() / 2, oidDerLength(c.arcs.data(), uint32_t(c.arcs.size())));
    }
    // Content over 65,535 octets has no length form here.
    std::vector<uint32_t> huge(70000, 1);
    // The first two of the 70,000 arcs share an octet, which makes 69,999 content octets.
    DataBuffer out;
    EXPECT_FALSE(writeOidDer(huge.data(), uint32_t(huge.size()), out));
    EXPECT_EQ(0u, out.getSize());
}

TEST(Oid, ObjectKeepsAtMostTenArcs) {
    Oid oid;
    const uint32_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint32_t eleven[11] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // The valid call comes first so that the two refused ones, eleven arcs and none, have
    // something to leave in place. The nines would show in the text if even part of them were
    // copied.
    oid.setArcs(ten, 10);
    oid.setArcs(eleven, 11);
    oid.setArcs(eleven, 0);
    StringBuffer text;
    ASSERT_TRUE(oid.getDotted(text));
    EXPECT_STREQ("1.2.3.4.5.6.7.8.9.10", text.getString());
    EXPECT_EQ(10u, oid.numArcs());
}

} // namespace
