// The Asn1 node tree: BER in (indefinite lengths, long-form lengths, long tags, the refusals), DER
// out with the input's own length forms kept where asked, the typed factories, the value readers
// and the RSASSA-PSS parameters of real certificates.
#include "asn1test.h"

#include "sdk/core/databuffer.h"
#include "sdk/pubkey/mpint.h"

#include <climits>
#include <fstream>
#include <sstream>
#include <thread>

using namespace sarvik;
using asn1test::canonicalHex;
using asn1test::derHex;
using asn1test::hexBytes;
using asn1test::Tree;

namespace {

// Hex as the helpers write it: lower case, no blanks.
Asn1 *decodeHex(const std::string &hex, uint32_t *consumed, LogBase &log) {
    // The octets live only until this returns, while callers go on reading the tree, so the tree
    // must not point into them. The caller owns the node returned; a null consumed means the count
    // is not wanted.
    const auto bytes = hexBytes(hex);
    return DecodeToAsn(bytes.data(), static_cast<uint32_t>(bytes.size()), consumed, log);
}

// The two outputs differ only where the input has an indefinite length. Without keepIndefinite the
// lengths are computed from the inside out: in 3080 3080 020101 0000 0000 the inner SEQUENCE holds
// 3 octets and the outer one 2 + 3 = 5, and both markers disappear.
struct ReencodeCase {
    const char *input;
    const char *der;  // written without keepIndefinite
    const char *kept; // written with keepIndefinite
};

TEST(Asn1Decode, WritesBackTheFormsItRemembers) {
    const ReencodeCase cases[] = {
        {"3003020105", "3003020105", "3003020105"},
        // A length written in long form stays long below 128, as one octet.
        {"3081030201 05", "308103020105", "308103020105"},
        {"308200030201 05", "308103020105", "308103020105"},
        {"0484000000 01aa", "048101aa", "048101aa"},
        // Indefinite lengths, nested ones too.
        {"3080020105 0000", "3003020105", "30800201050000"},
        {"3080 3080 020101 0000 0000", "3005 3003 020101", "3080 3080 020101 0000 0000"},
        // A constructed BER OCTET STRING keeps its parts.
        {"2480 0401aa 0401bb 0000", "2406 0401aa 0401bb", "2480 0401aa 0401bb 0000"},
        // Tag numbers in one to four following octets: 31, 2,113,665 and 2^28 - 1.
        {"9f1f01aa", "9f1f01aa", "9f1f01aa"},
        {"1f8181810100", "1f8181810100", "1f8181810100"},
        {"bfffffff7f00", "bfffffff7f00", "bfffffff7f00"},
        // Values of zero length, at the end of the input too.
        {"3000", "3000", "3000"},
        {"3002 0500", "3002 0500", "3002 0500"},
        {"fd8100", "fd8100", "fd8100"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        LogNull log;
        Tree tree(decodeHex(c.input, nullptr, log));
        ASSERT_TRUE(tree);
        // The table groups its digits with blanks for reading, so the expected side has to be
        // brought into derHex's form before the two can be compared.
        EXPECT_EQ(derHex(tree.get()), canonicalHex(c.der));
        EXPECT_EQ(derHex(tree.get(), true), canonicalHex(c.kept));
    }
}

TEST(Asn1Decode, FirstValueAndTheOctetsItUsed) {
    LogNull log;
    uint32_t used = 0;
    // The first value is 2 header octets and 3 of content, so used must be 5. The OCTET STRING
    // after it is neither an error nor a second child; a caller finds it by starting again at that
    // offset.
    Tree tree(decodeHex("3003020105 0401ff", &used, log));
    ASSERT_TRUE(tree);
    EXPECT_EQ(used, 5u);
    EXPECT_TRUE(tree->isSequence());
    ASSERT_EQ(tree->numSubItems(), 1);
    EXPECT_EQ(tree->getSubItem(0)->intValue(), 5);
    EXPECT_EQ(tree->getSubItem(1), nullptr);

    // An end-of-contents marker first: success without a value.
    _svLogger quiet;
    EXPECT_FALSE(Tree(decodeHex("0000 020101", &used, quiet)));
    // A null result alone can't tell this case from a refusal; the log can. The search leaves out
    // the first letter so that it matches both "Error" and "error".
    EXPECT_EQ(asn1test::logText(quiet).find("rror"), std::string::npos);
}

TEST(Asn1Decode, RefusalsSayWhy) {
    // Most rows stop at a different point of the header. 1f81 promises another tag octet that
    // isn't there, 3084 0000 announces four length octets and has two, and 3005 020105 announces
    // five content octets and has three. The 3085 input is listed twice because one refusal must
    // log both messages.
    const struct {
        const char *input;
        const char *message;
    } cases[] = {
        {"30", "invalid length passed to BER decoder"},
        {"0001", "error in BER encoding: tag is zero but length is not."},
        {"1f81", "premature end of BER encoding (B)"},
        {"1f8181818101 00", "cannot parse BER tag > 4 octets"},
        // Written long, universal tag 0 would come back as an end-of-contents marker.
        {"1f00 00", "BER tag below 31 in long form"},
        {"bf1e 00", "BER tag below 31 in long form"},
        {"3084 0000", "premature end of BER encoding (D)"},
        {"3001", "premature end of BER encoding (E)"},
        {"3005 020105", "premature end of BER encoding (F2)"},
        {"3085 0000000001 00", "ASN.1 length cannot be more than 4 bytes in definite long-form."},
        {"3085 0000000001 00", "as ASN.1, and this error occurs..."},
        // A length of 2^32 - 1 is refused against the octets that are really there, before any allocation.
        {"04 84ffffffff 00", "premature end of BER encoding (F2)"},
        // BER has no indefinite primitive value.
        {"0480 01 0000", "indefinite length on a primitive value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        // Each case gets a fresh log, so a message from an earlier row can't satisfy a later one.
        _svLogger log;
        EXPECT_FALSE(Tree(decodeHex(c.input, nullptr, log)));
        EXPECT_NE(asn1test::logText(log).find(c.message), std::string::npos) << asn1test::logText(log);
    }
}

TEST(Asn1Decode, AnErrorInsideAConstructedValueCutsOnlyItsChildren) {
    LogNull log;
    // The inner SEQUENCE announces more than it holds: the outer value keeps what came before.
    Tree tree(decodeHex("3008 020101 3003 0205 01", nullptr, log));
    ASSERT_TRUE(tree);
    // The damaged inner SEQUENCE still counts as a child and is merely empty. Its INTEGER claims
    // five octets where one is left, so it is dropped without making the whole decode fail: a tree
    // that isn't null doesn't prove that everything inside was read.
    ASSERT_EQ(tree->numSubItems(), 2);
    EXPECT_EQ(tree->getSubItem(0)->intValue(), 1);
    EXPECT_EQ(tree->getSubItem(1)->numSubItems(), 0);
}

// Builds the hex of that many SEQUENCEs, one inside the other. With indefinite lengths the
// innermost one is empty; with definite lengths it holds a NULL.
std::string nested(int levels, bool indefinite) {
    std::string hex;
    for (int i = 0; i < levels; ++i)
        hex = indefinite ? "3080" + hex + "0000" : hex;
    if (indefinite) return hex;
    std::vector<uint8_t> der = {0x05, 0x00};
    for (int i = 0; i < levels; ++i) {
        std::vector<uint8_t> outer = {0x30, static_cast<uint8_t>(der.size())};
        // The NULL has 2 octets and each level adds 2, giving 126 after 62 levels and 128 after
        // 63. Only the 64th wrapper therefore needs the long form, 30 81 80. Its single length
        // octet holds at most 255, which is enough for the depths used here.
        if (der.size() > 127) outer = {0x30, 0x81, static_cast<uint8_t>(der.size())};
        outer.insert(outer.end(), der.begin(), der.end());
        der = outer;
    }
    return testsupport::toHex(der);
}

TEST(Asn1Decode, NestingIsBounded) {
    for (bool indefinite : {false, true}) {
        SCOPED_TRACE(indefinite ? "indefinite" : "definite");
        LogNull ok;
        // The NULL inside 63 SEQUENCEs is the 64th level.
        EXPECT_TRUE(Tree(decodeHex(nested(63, indefinite), nullptr, ok)));
        _svLogger log;
        EXPECT_FALSE(Tree(decodeHex(nested(64, indefinite), nullptr, log)));
        EXPECT_NE(asn1test::logText(log).find("nesting is deeper than 64"), std::string::npos);
    }

    // Trees built in code are bounded when written.
    Tree top(Asn1::newSequence());
    // This pointer owns nothing. Each child belongs to its parent once appended and lives as long
    // as top does, so the loop can walk down through it. With top itself the chain is 65 deep, one
    // more than may be written.
    Asn1 *at = top.get();
    for (int i = 0; i < 64; ++i) {
        Asn1 *child = Asn1::newSequence();
        ASSERT_TRUE(at->appendSubItem(child));
        at = child;
    }
    DataBuffer out;
    _svLogger log;
    EXPECT_FALSE(top->encodeDer(out, false, log));
    // A refused encoding must leave no partial octets behind in the output buffer.
    EXPECT_TRUE(out.isEmpty());
    EXPECT_NE(asn1test::logText(log).find("nesting is deeper than 64"), std::string::npos);
}

TEST(Asn1Decode, ShallowValuesKeepTheirOctetsUntilExpanded) {
    LogNull log;
    // Content that is not BER at all is written back unchanged.
    const auto junk = hexBytes("3003ffffff");
    Tree raw(decodeToAsnShallow(junk.data(), static_cast<uint32_t>(junk.size()), log));
    ASSERT_TRUE(raw);
    EXPECT_EQ(derHex(raw.get()), "3003ffffff");
    // A failed expansion must not damage the node: the octets it holds are still written back
    // unchanged afterwards.
    EXPECT_FALSE(raw->expandContent(true, log));
    EXPECT_EQ(derHex(raw.get()), "3003ffffff");

    const auto der = hexBytes("3081073003020101 0500");
    // The outer length is written 81 07 although 7 would fit the short form. Decoding the content
    // later must not lose that, which the last check of this test confirms.
    Tree shallow(decodeToAsnShallow(der.data(), static_cast<uint32_t>(der.size()), log));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(shallow->numSubItems(), 0);
    ASSERT_TRUE(shallow->decodeRawContent(false, log));
    ASSERT_EQ(shallow->numSubItems(), 2);
    // The inner SEQUENCE was not expanded: its octets wait undecoded.
    EXPECT_EQ(shallow->getSubItem(0)->numSubItems(), 0);
    EXPECT_TRUE(shallow->getSubItem(0)->expandContent(true, log));
    EXPECT_EQ(shallow->getSubItem(0)->numSubItems(), 1);
    EXPECT_TRUE(shallow->expandContent(true, log)); // nothing left to expand
    EXPECT_EQ(derHex(shallow.get()), canonicalHex("3081073003020101 0500"));
}

TEST(Asn1Factories, MakeTheirValues) {
    mp_int big, zero;
    const auto magnitude = hexBytes("8000");
    ASSERT_TRUE(mp_int::loadBigEndian(&big, magnitude.data(), 2));
    DataBuffer *ctx = DataBuffer::createNewObject();
    ASSERT_TRUE(ctx->append("\x01\x02\x03\x04\x05", 5));
    // The factories that take octets treat them differently. newIntegerUnsigned puts 00 before 80
    // so that the number stays positive, newUnsignedInteger keeps the leading zero of 00 01, and
    // newIntegerBytes takes ff 01 as finished content. The nodes are made while the table is
    // filled and are owned by nobody until the loop wraps them.
    const struct {
        Asn1 *node;
        const char *der;
    } cases[] = {
        {Asn1::newInteger(0), "020100"},
        {Asn1::newInteger(-1), "0201ff"},
        {Asn1::newInteger(127), "02017f"},
        {Asn1::newInteger(128), "02020080"},
        {Asn1::newInteger(-128), "020180"},
        {Asn1::newInteger(-129), "0202ff7f"},
        {Asn1::newInteger(-256), "0202ff00"},
        {Asn1::newInteger(INT_MAX), "02047fffffff"},
        {Asn1::newInteger(INT_MIN), "020480000000"},
        {Asn1::newIntegerUnsigned(reinterpret_cast<const uint8_t *>("\x80"), 1), "02020080"},
        {Asn1::newUnsignedInteger(reinterpret_cast<const uint8_t *>("\x00\x01"), 2), "02020001"},
        {Asn1::newIntegerBytes(reinterpret_cast<const uint8_t *>("\xff\x01"), 2), "0202ff01"},
        {Asn1::newIntegerFromMpInt(big), "0203008000"},
        // Zero has no magnitude octets, but an INTEGER needs one.
        {Asn1::newIntegerFromMpInt(zero), "020100"},
        {Asn1::newBoolean(true), "0101ff"},
        {Asn1::newBoolean(false), "010100"},
        {Asn1::newBitString(reinterpret_cast<const uint8_t *>("\xa5"), 1), "030200a5"},
        // The empty BIT STRING still has its unused-bits octet.
        {Asn1::newBitString(nullptr, 0), "030100"},
        {Asn1::newOctetString(reinterpret_cast<const uint8_t *>("abcdef"), 6), "0406616263646566"},
        {Asn1::newNull(), "0500"},
        {Asn1::newOid("1.2.840.113549"), "06062a864886f70d"},
        {Asn1::newString(12, "caf\xc3\xa9"), "0c05636166c3a9"},
        {Asn1::newString(19, nullptr), "1300"},
        {Asn1::newUtcTime("250102030405Z"), "170d3235303130323033303430355a"},
        {Asn1::newSequence(), "3000"},
        {Asn1::newSet(), "3100"},
        {Asn1::newConstructedOctets(), "2400"},
        {Asn1::newUniversal(24, true, reinterpret_cast<const uint8_t *>("2025"), 4), "180432303235"},
        {Asn1::newContextConstructed(3), "a300"},
        {Asn1::newContextPrimitive(1, ctx), "81050102030405"},
        {Asn1::newContextPrimitive(2, nullptr), "8200"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        Tree node(c.node);
        ASSERT_TRUE(node);
        // A factory hands out exactly one reference, which the Tree then releases.
        EXPECT_EQ(node->getRefCount(), 1);
        EXPECT_EQ(derHex(node.get()), canonicalHex(c.der));
    }
    // An INTEGER needs at least one content octet, so these two factories refuse empty input with
    // a null pointer instead of making an invalid node.
    EXPECT_EQ(Asn1::newIntegerUnsigned(nullptr, 0), nullptr);
    EXPECT_EQ(Asn1::newIntegerBytes(reinterpret_cast<const uint8_t *>(""), 0), nullptr);
    // The last two texts are well formed but can't be encoded. The first arc is at most 2, and
    // under 0 or 1 the second must stay below 40, because both share one number, 40 * first +
    // second: 1.40 would become 80, which reads back as 2.0.
    for (const char *notOid : {"1.3.x", "1.3.", "1 .3", "", "3.1", "1.40"})
        EXPECT_EQ(Asn1::newOid(notOid), nullptr) << notOid;
}

TEST(Asn1Factories, TimesOfNowAreUtcTimes) {
    // Text too short to be a time, and a null pointer, are both replaced by the current time, so
    // all three nodes have to pass the same checks.
    for (Asn1 *node : {Asn1::newUtcTimeNow(), Asn1::newUtcTime("25"), Asn1::newUtcTime(nullptr)}) {
        Tree t(node);
        ASSERT_TRUE(t);
        DataBuffer content;
        ASSERT_TRUE(t->getContentDb(content));
        const std::string text(reinterpret_cast<const char *>(content.getData()), content.getSize());
        EXPECT_EQ(t->getTag(), 23u);
        ASSERT_EQ(text.size(), 13u);
        // Twelve digits come first, two each for year, month, day, hour, minute and second, so the
        // first character that isn't a digit is the Z at index 12.
        EXPECT_EQ(text.find_first_not_of("0123456789"), 12u) << text;
        EXPECT_EQ(text.back(), 'Z');
    }
}

TEST(Asn1Tree, ChildrenAndReferences) {
    Tree seq(Asn1::newSequence());
    Asn1 *child = Asn1::newInteger(7);
    child->incRefCount(); // keep one of our own to watch it
    ASSERT_TRUE(seq->appendSubItem(child));
    // One reference is the tree's and one is the test's. appendSubItem takes over the reference it
    // is given and adds none; a third here would leak the node.
    EXPECT_EQ(child->getRefCount(), 2);
    ASSERT_TRUE(seq->appendSubItem(Asn1::newNull()));
    EXPECT_EQ(derHex(seq.get()), canonicalHex("3005020107 0500"));
    // With two children the valid indexes are 0 and 1. An index past the end is refused and the
    // list stays as it was.
    EXPECT_FALSE(seq->removeSubItem(2));
    EXPECT_TRUE(seq->removeSubItem(0));
    EXPECT_EQ(child->getRefCount(), 1);
    child->decRefCount();
    EXPECT_EQ(derHex(seq.get()), "30020500");

    // A primitive node takes no children; the reference handed over is released either way.
    Tree prim(Asn1::newNull());
    EXPECT_FALSE(prim->appendSubItem(Asn1::newNull()));
    EXPECT_FALSE(seq->appendSubItem(nullptr));

    // A SET re-tagged as [0] before it is written.
    Tree set(Asn1::newSet());
    // Only class and number change; the constructed bit stays from the SET. The identifier 31 (20
    // constructed, 11 SET) becomes 80 + 20 + 0 = a0.
    set->setTagClass(kAsnContext);
    set->setTag(0);
    EXPECT_EQ(derHex(set.get()), "a000");
}

// The threads share one tree but have a buffer and a log each. This holds only if encoding leaves
// the nodes unchanged and the reference count is updated atomically.
TEST(Asn1Tree, ReferencesSurviveSharingAcrossThreads) {
    Tree shared(Asn1::newSequence());
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(shared->appendSubItem(Asn1::newInteger(i)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                shared->incRefCount();
                DataBuffer out;
                LogNull log;
                EXPECT_TRUE(shared->encodeDer(out, false, log));
                shared->decRefCount();
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // Every thread gives back what it took, so a lost update would leave a count other than 1. The
    // threads are joined first, both for this reading and because they use the local tree by
    // reference.
    EXPECT_EQ(shared->getRefCount(), 1);
}

TEST(Asn1Values, IntegerReaders) {
    // What fits is decided by the magnitude without its leading zeros: five octets with the value
    // 1 fit, while 01 00 00 00 00 needs 33 bits and doesn't. A magnitude of exactly 32 bits is
    // accepted and its bits are taken as an int32_t, so ffffffff reads as -1.
    const struct {
        const char *der;
        const char *bytes; // getIntegerBytes
        bool fits;
        int32_t value;
    } cases[] = {
        {"020100", "00", true, 0},
        {"020105", "05", true, 5},
        {"02040000ff80", "0000ff80", true, 0xff80},
        // 00 FF and an octet of 80 or more: the first 00 is dropped.
        {"020300ff80", "ff80", true, 0xff80},
        {"02020080", "0080", true, 0x80},
        {"0205 00ffffffff", "ffffffff", true, -1},
        {"0205 0000000001", "0000000001", true, 1},
        {"0205 0100000000", "0100000000", false, 0},
        {"0209 00ffffffffffffffff", "ffffffffffffffff", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        LogNull log;
        Tree node(decodeHex(c.der, nullptr, log));
        ASSERT_TRUE(node);
        DataBuffer bytes;
        ASSERT_TRUE(node->getIntegerBytes(bytes));
        EXPECT_EQ(asn1test::hexOf(bytes), c.bytes);
        int32_t v = 12345;
        EXPECT_EQ(node->asInt(v), c.fits);
        EXPECT_EQ(node->getInteger(v), c.fits);
        if (c.fits) {
            EXPECT_EQ(v, c.value);
        }
        // intValue has no way to report failure and gives 0, the same as for an INTEGER of zero.
        // Code that must tell the two apart needs asInt or getInteger.
        EXPECT_EQ(node->intValue(), c.fits ? c.value : 0);
        mp_int m;
        ASSERT_TRUE(node->getMpInt(m));
        DataBuffer back;
        mp_int::appendBigEndian(&m, back);
        std::string expected = c.bytes;
        // An mp_int keeps no leading zero octets, so they are removed from the expected hex, in
        // whole octets. For "0000ff80" the first other digit is at 4 and "ff80" remains; for "05"
        // it is at 1, rounded down to 0, and nothing goes. For "00" nothing is found, and the
        // limit to the string's size empties it.
        expected.erase(0, std::min(expected.find_first_not_of('0') & ~size_t(1), expected.size()));
        EXPECT_EQ(asn1test::hexOf(back), expected);
    }
    LogNull log;
    Tree seq(decodeHex("3006 020101 0401 02", nullptr, log));
    int32_t v = 0;
    EXPECT_TRUE(seq->childIntValue(0, v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(seq->getChildInteger(0, v));
    EXPECT_TRUE(seq->childIntValue(1, v));    // the tag is not examined
    EXPECT_FALSE(seq->getChildInteger(1, v)); // unless asked for an INTEGER
    EXPECT_FALSE(seq->childIntValue(2, v));
}

TEST(Asn1Values, Base64Readers) {
    // The URL form uses _ and - and has no = padding. The column padded6 is the number filled with
    // zeros on the left to six octets: 80 01 becomes 00 00 00 00 80 01. The last column keeps the
    // sign octet of 00 80 01 but loses the one of 00 ff 80, as getIntegerBytes does. The last row
    // shows that an OCTET STRING is read as well.
    const struct {
        const char *der;
        const char *unsignedStd, *unsignedUrl, *padded6, *integer;
    } cases[] = {
        {"02020001", "AAE=", "AAE", "AAAAAAAB", "AAE="},
        // An odd count above 2 drops its sign octet.
        {"0203008001", "gAE=", "gAE", "AAAAAIAB", "AIAB"},
        {"020300ff80", "/4A=", "_4A", "AAAAAP+A", "/4A="},
        {"0401ff", "/w==", "_w", "AAAAAAD/", "/w=="},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        LogNull log;
        Tree node(decodeHex(c.der, nullptr, log));
        StringBuffer a, b, d, e;
        ASSERT_TRUE(node->getUnsignedB64(a, true, log));
        ASSERT_TRUE(node->integerToBase64(b, false, log));
        ASSERT_TRUE(node->integerToBase64Sized(d, true, 6, log));
        ASSERT_TRUE(node->getIntegerB64(e, log));
        EXPECT_STREQ(a.getString(), c.unsignedStd);
        EXPECT_STREQ(b.getString(), c.unsignedUrl);
        EXPECT_STREQ(d.getString(), c.padded6);
        EXPECT_STREQ(e.getString(), c.integer);
    }
    // A minimum length of 4 over 00 01: the Base64 of 00 00 00 01.
    LogNull log;
    Tree node(decodeHex("02020001", nullptr, log));
    StringBuffer out;
    ASSERT_TRUE(node->getUnsignedB64Padded(out, true, 4, log));
    EXPECT_STREQ(out.getString(), "AAAAAQ==");
    Tree empty(decodeHex("0400", nullptr, log));
    EXPECT_FALSE(empty->getUnsignedB64(out, true, log));
    EXPECT_FALSE(empty->getIntegerB64(out, log));
}

TEST(Asn1Values, BitStringsAndOids) {
    LogNull log;
    // A public key whose BIT STRING wraps an INTEGER.
    Tree key(decodeHex("0306 00 020300ff80", nullptr, log));
    DataBuffer bytes;
    ASSERT_TRUE(key->getBitStringContent(bytes));
    EXPECT_EQ(asn1test::hexOf(bytes), "020300ff80");
    mp_int m;
    ASSERT_TRUE(key->getBitStringInteger(m, log));
    EXPECT_EQ(mp_int::getLow32(&m), 0xff80u);
    StringBuffer b64;
    ASSERT_TRUE(key->bitStringIntegerToBase64(b64, log));
    EXPECT_STREQ(b64.getString(), "/4A=");

    // The first row has the wrong tag. The second is a proper BIT STRING with nothing after its
    // unused-bits octet, so there are no octets to make a number from.
    const struct {
        const char *der;
        const char *message;
    } refusals[] = {{"0401 00", "Failed to get bit string from ASN.1"}, {"030100", "ASN.1 is empty."}};
    for (const auto &r : refusals) {
        _svLogger rec;
        Tree node(decodeHex(r.der, nullptr, rec));
        EXPECT_FALSE(node->getBitStringMpInt(m, rec));
        EXPECT_NE(asn1test::logText(rec).find(r.message), std::string::npos);
    }
    _svLogger rec;
    Tree empty(decodeHex("0400", nullptr, rec));
    EXPECT_FALSE(empty->getOctetsAsMpInt(m, rec));
    EXPECT_NE(asn1test::logText(rec).find("ASN.1 is empty."), std::string::npos);
    Tree octets(decodeHex("0402 0102", nullptr, rec));
    ASSERT_TRUE(octets->getContentMpInt(m, rec));
    EXPECT_EQ(mp_int::getLow32(&m), 0x102u);

    // Each arc is written in groups of seven bits. 88 37 is 8 * 128 + 55 = 1079, and since the
    // first two arcs share that number it stands for 80 + 999, hence 2.999. The arc 8f ff ff ff 7f
    // is 2^32 - 1, the largest that fits. The last row has OID content under an OCTET STRING tag
    // and gives no text.
    const struct {
        const char *der;
        const char *text; // null: no text
    } oids[] = {
        {"06062a864886f70d", "1.2.840.113549"},
        {"0603550403", "2.5.4.3"},
        {"0603883701", "2.999.1"},
        // Arcs print unsigned; one that does not fit in 32 bits is refused.
        {"0606 2a 8fffffff7f", "1.2.4294967295"},
        {"0607 2a 908080808000", nullptr},
        {"0600", nullptr},
        {"0403 2a0304", nullptr},
    };
    for (const auto &o : oids) {
        SCOPED_TRACE(o.der);
        Tree node(decodeHex(o.der, nullptr, log));
        // The buffer starts with old text because a refusal must empty it, not leave the earlier
        // value for a caller to mistake for the OID.
        StringBuffer text("stale");
        EXPECT_EQ(node->getOidText(text), o.text != nullptr);
        EXPECT_STREQ(text.getString(), o.text ? o.text : "");
    }
    Tree oid(Asn1::newOid(" 1.3.6.1 "));
    ASSERT_TRUE(oid);
    EXPECT_EQ(derHex(oid.get()), "06032b0601");
    // A failed set does not keep the old OID: the content is cleared and the node encodes as 06
    // 00. Blanks around the text, by contrast, were accepted above.
    EXPECT_FALSE(oid->setOidFromText("1.3."));
    EXPECT_EQ(derHex(oid.get()), "0600");
}

// RSASSA-PSS AlgorithmIdentifiers from certificates python3-cryptography ships: one with explicit
// parameters (SHA-256, MGF1 with SHA-256, salt 222) and one with an empty parameters SEQUENCE.
TEST(Asn1Values, RsaSsaPssParameters) {
    const std::string dir = asn1test::cryptographyVectorsDir();
    if (dir.empty()) SKIP_OR_FAIL() << "python3-cryptography-vectors is not installed";
    // Hashes are given as the library's own numbers: 7 is SHA-256 here, and 1 is what an absent
    // field yields. 20 is the default salt length.
    const struct {
        const char *file;
        int hash, mgf, salt;
    } cases[] = {{"rsa_pss_cert.pem", 7, 7, 222}, {"rsa_pss.pem", 1, 1, 20}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(dir + "/x509/custom/" + c.file);
        std::stringstream text;
        text << in.rdbuf();
        const auto certs = asn1test::pemCertificates(text.str());
        ASSERT_EQ(certs.size(), 1u);
        LogNull log;
        Tree cert(DecodeToAsn(certs[0].data(), static_cast<uint32_t>(certs[0].size()), nullptr, log));
        ASSERT_TRUE(cert);
        int hash = -1, mgf = -1, salt = -1;
        // A Certificate is a SEQUENCE of the signed part, the signature algorithm and the
        // signature, so child 1 is the AlgorithmIdentifier the parser expects.
        ASSERT_TRUE(parseRsaSsaPssParams(cert->getSubItem(1), hash, mgf, salt, log));
        EXPECT_EQ(hash, c.hash);
        EXPECT_EQ(mgf, c.mgf);
        EXPECT_EQ(salt, c.salt);
    }
}

TEST(Asn1Values, RsaSsaPssDefaultsAndRefusals) {
    // Each field takes its default separately. In the second row a2 03 02 01 40 wraps the INTEGER
    // 0x40, so the salt is 64 while both hashes stay at 1. Missing parameters count as all
    // defaults, but a [0] that is present without an OID is an error.
    const struct {
        const char *der;
        bool ok;
        int hash, mgf, salt;
    } cases[] = {
        // SHA-256 in [0] and [1], no [2]: the salt takes its default.
        {"303c 06092a864886f70d01010a 302f"
         "a00f300d06096086480165030402010500"
         "a11c301a06092a864886f70d010108300d06096086480165030402010500",
         true, 7, 7, 20},
        // Only [2]: hashes by default.
        {"3012 06092a864886f70d01010a 3005 a203020140", true, 1, 1, 64},
        // No parameters at all.
        {"300b 06092a864886f70d01010a", true, 1, 1, 20},
        // Another algorithm.
        {"300d 06092a864886f70d01010b 0500", false, 0, 0, 0},
        // [0] without an OID inside.
        {"3011 06092a864886f70d01010a 3004 a0023000", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.der);
        LogNull log;
        Tree alg(decodeHex(c.der, nullptr, log));
        ASSERT_TRUE(alg);
        // The -1 would show up as a mismatch if the parser reported success without setting a
        // value. After a refusal the three are not looked at, so their content is then
        // unspecified.
        int hash = -1, mgf = -1, salt = -1;
        EXPECT_EQ(parseRsaSsaPssParams(alg.get(), hash, mgf, salt, log), c.ok);
        if (c.ok) {
            EXPECT_EQ(hash, c.hash);
            EXPECT_EQ(mgf, c.mgf);
            EXPECT_EQ(salt, c.salt);
        }
    }
}

} // namespace
