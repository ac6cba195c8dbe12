// AsnItem and its DER writer: the DigestInfo of RSA PKCS#1 v1.5 signatures (prefixes as RFC 8017
// section 9.2 note 1 lists them), signature INTEGERs, SET OF order, bit and UTF-8 packing, and the
// refusal of everything the writer cannot give a correct length.
#include "asn1test.h"

#include "sdk/codecs/oid.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/extptrarray.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/asnitem.h"
#include "sdk/pubkey/asnxml.h"
#include "sdk/pubkey/mpint.h"

#include <cstring>
#include <memory>

using namespace sarvik;
using asn1test::canonicalHex;
using asn1test::hexBytes;

namespace {

// A refusal comes back as a word that cannot be mistaken for hex, so one string comparison checks
// both the outcome and the octets.
std::string itemDer(const AsnItem &item, LogBase &log) {
    DataBuffer out;
    if (!encodeItemDer(item, out, log)) return "refused";
    return asn1test::hexOf(out);
}

std::string itemDer(const AsnItem &item) {
    LogNull log;
    return itemDer(item, log);
}

// The DigestInfo the signature code builds: SEQUENCE { SEQUENCE { OID, NULL }, OCTET STRING hash }.
std::string digestInfo(int hashId, const std::vector<uint8_t> &hash) {
    Oid oid;
    EXPECT_TRUE(hashAlgIdToOid(hashId, oid));
    AsnItem *alg = AsnItem::create();
    EXPECT_NE(alg->initSequence(), nullptr);
    EXPECT_TRUE(alg->appendOid(oid));
    EXPECT_TRUE(alg->appendNull());
    AsnItem outer;
    EXPECT_NE(outer.makeSequence(), nullptr);
    // alg comes from create() and is not released here once it is appended, while outer lives on
    // the stack. The hash must follow alg, since a SEQUENCE keeps its order.
    EXPECT_TRUE(outer.appendItem(alg));
    EXPECT_TRUE(outer.appendOctets(hash.data(), static_cast<uint32_t>(hash.size())));
    return itemDer(outer);
}

TEST(AsnItemDer, DigestInfoPrefixesAreThoseOfRfc8017) {
    const struct {
        int hashId;
        size_t length;
        const char *prefix;
    } cases[] = {
        {kHashMd2, 16, "3020300c06082a864886f70d020205000410"},
        {kHashMd5, 16, "3020300c06082a864886f70d020505000410"},
        {kHashSha1, 20, "3021300906052b0e03021a05000414"},
        {kHashSha256, 32, "3031300d060960864801650304020105000420"},
        {kHashSha384, 48, "3041300d060960864801650304020205000430"},
        {kHashSha512, 64, "3051300d060960864801650304020305000440"},
    };
    // Each prefix ends with the header of the OCTET STRING, so prefix plus hash is the whole
    // encoding. For SHA-256 the outer length 0x31 is 49: 15 octets of algorithm SEQUENCE, 2 of
    // OCTET STRING header and 32 of hash. The hash octets count up from A0, so a shifted or
    // shortened copy would show.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.prefix);
        std::vector<uint8_t> hash(c.length);
        for (size_t i = 0; i < hash.size(); ++i)
            hash[i] = static_cast<uint8_t>(0xA0 + i);
        EXPECT_EQ(digestInfo(c.hashId, hash), c.prefix + testsupport::toHex(hash));
    }
}

TEST(AsnItemDer, SignatureIntegers) {
    const struct {
        const char *magnitude; // "" is zero
        bool negative;
        const char *der;
    } cases[] = {
        {"8000", false, "0203008000"},
        {"7f", false, "02017f"},
        {"80", false, "02020080"},
        // Zero is one 00 octet: an INTEGER without content octets is not DER.
        {"", false, "020100"},
        {"ff", true, "020200ff"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.magnitude);
        mp_int v;
        const auto bytes = hexBytes(c.magnitude);
        ASSERT_TRUE(mp_int::loadBigEndian(&v, bytes.data(), static_cast<int64_t>(bytes.size())));
        // loadBigEndian is given a magnitude without a sign, so the sign is set by hand
        // afterwards.
        v.sign = c.negative ? 1 : 0;
        AsnItem seq;
        seq.makeSequence();
        _svLogger log;
        // A negative number makes the call return false and log, yet the child is still appended
        // with its magnitude: ff marked negative is written as 020200ff, which is +255. That is
        // why the checks below run for this row too, and why the value read back is compared by
        // magnitude.
        EXPECT_EQ(seq.appendUnsignedMpInt(v, log), !c.negative);
        EXPECT_EQ(asn1test::logText(log).find("AsnItem: Appending negative number.") != std::string::npos, c.negative);
        ASSERT_EQ(seq.numChildren(), 1);
        EXPECT_EQ(itemDer(*seq.childAt(0)), c.der);
        mp_int back;
        ASSERT_TRUE(seq.getChild(0)->getMpInt(back));
        EXPECT_EQ(mp_int::compareMagnitude(&back, &v), 0);
    }
}

TEST(AsnItemDer, SetOfComponentsInDerOrder) {
    AsnItem set;
    ASSERT_TRUE(set.setSet(nullptr));
    // The components go in as 02, then 01, so the expected 01, 02 can come from sorting in the
    // writer but not from insertion order.
    ASSERT_TRUE(set.appendOctets(reinterpret_cast<const uint8_t *>("\x02"), 1));
    ASSERT_TRUE(set.appendOctets(reinterpret_cast<const uint8_t *>("\x01"), 1));
    EXPECT_EQ(itemDer(set), canonicalHex("3106 040101 040102"));
    DataBuffer out;
    LogNull log;
    // Called directly on the children, encodeSetOfDer gives the same octets as the item writer,
    // with the SET header included.
    ASSERT_TRUE(encodeSetOfDer(*set.children(), out, log));
    EXPECT_EQ(asn1test::hexOf(out), canonicalHex("3106 040101 040102"));

    // Components of different types cannot be a SET OF.
    mp_int one;
    mp_int::setUint32(&one, 1);
    // The set now holds two OCTET STRINGs and an INTEGER, so the same item that was written above
    // is refused.
    ASSERT_TRUE(set.appendInteger(one, log));
    _svLogger rec;
    EXPECT_EQ(itemDer(set, rec), "refused");
    EXPECT_NE(asn1test::logText(rec).find("SET OF"), std::string::npos);
}

TEST(AsnItemDer, DerOrderComparison) {
    const struct {
        const char *a, *b;
        int order;
    } cases[] = {
        {"0401 01", "0401 02", -1},
        {"0402 0100", "0401 01", 1}, // the length octet decides first
        {"0101ff", "010100", 1},
        // Past the common part the shorter one counts as padded with zeros.
        {"3100", "310000", 0},
        {"3100", "310001", -1},
        {"", "", 0},
    };
    Der der;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const auto a = hexBytes(c.a), b = hexBytes(c.b);
        // The slices point into a and b without copying, so both vectors must outlive the
        // comparisons.
        const DerSlice x{a.data(), static_cast<uint32_t>(a.size())}, y{b.data(), static_cast<uint32_t>(b.size())};
        EXPECT_EQ(der.compare(0, &x, &y), c.order);
        // Swapping the operands must flip the sign, and an equal pair must stay 0; an order
        // without this symmetry could not be used for sorting.
        EXPECT_EQ(der.compare(0, &y, &x), -c.order);
    }
}

// Gives one byte per bit, 1 or 0, in the order of the text. The callers pass the array to
// setBitFlags and do not release it. An empty text still allocates one byte.
uint8_t *flagsOf(const std::string &bits) {
    uint8_t *flags = newByteArray(bits.size() ? bits.size() : 1);
    for (size_t i = 0; i < bits.size(); ++i)
        flags[i] = bits[i] == '1';
    return flags;
}

TEST(AsnItemDer, BitStringsAndUtf8Strings) {
    // The first content octet counts the unused bits at the end. Nine bits need two octets and
    // leave 7 unused, giving 03 03 07 ff 80; eight bits leave 0; no bits leave that count octet
    // alone, as 03 01 00.
    const struct {
        const char *bits;
        const char *der;
    } bitCases[] = {
        {"111111111", "030307ff80"},
        {"1", "03020780"},
        {"10100101", "030200a5"},
        {"", "030100"},
    };
    for (const auto &c : bitCases) {
        SCOPED_TRACE(c.bits);
        AsnItem item;
        item.setBitFlags(flagsOf(c.bits), static_cast<uint32_t>(std::strlen(c.bits)));
        EXPECT_EQ(itemDer(item), c.der);
    }

    // Units are UTF-16 and the content is UTF-8: 20AC becomes the three octets e2 82 ac. A lone
    // surrogate such as D800 is not refused but written as three octets, ed a0 80.
    const struct {
        std::vector<uint16_t> units;
        const char *der;
    } textCases[] = {
        {{0xE9}, "0c02c3a9"},
        {{0x41, 0x20AC}, "0c0441e282ac"},
        // A surrogate pair is one character of four octets.
        {{0xD83D, 0xDE00}, "0c04f09f9880"},
        {{0xD800}, "0c03eda080"},
        {{}, "0c00"},
    };
    for (const auto &c : textCases) {
        SCOPED_TRACE(c.der);
        uint16_t *units = c.units.empty() ? nullptr : newUint16Array(static_cast<int64_t>(c.units.size()));
        if (units) std::memcpy(units, c.units.data(), c.units.size() * 2);
        AsnItem item;
        item.takeUtf16Units(units, static_cast<uint32_t>(c.units.size()));
        EXPECT_EQ(itemDer(item), c.der);
    }
}

TEST(AsnItemDer, LargestBitStringAndContent) {
    // 524272 bits are 65534 octets, and with the count of unused bits the content is 65535, the
    // most that two length octets can state. One bit more needs 65536 content octets, which the
    // writer refuses for a BIT STRING.
    const uint32_t maxBits = 524272;
    AsnItem item;
    item.setBitFlags(newByteArray(maxBits), maxBits);
    std::memset(const_cast<uint8_t *>(item.octets()), 1, maxBits);
    DataBuffer out;
    LogNull log;
    ASSERT_TRUE(encodeItemDer(item, out, log));
    EXPECT_EQ(out.getSize(), 4u + 65535u);
    EXPECT_EQ(testsupport::toHex(out.getData(), 5), "0382ffff00");

    item.setBitFlags(newByteArray(maxBits + 1), maxBits + 1);
    // The buffer still holds the previous encoding; emptying it lets the check after the refusal
    // prove that nothing was added.
    out.clear();
    EXPECT_FALSE(encodeItemDer(item, out, log));
    EXPECT_TRUE(out.isEmpty());

    // 16777215, or ffffff, is the largest length that fits in three length octets. The full vector
    // is one octet longer and would need a fourth, so it is refused.
    std::vector<uint8_t> big(16777216, 0x5a);
    ASSERT_TRUE(item.setOctets(big.data(), static_cast<uint32_t>(big.size() - 1)));
    ASSERT_TRUE(encodeItemDer(item, out, log));
    EXPECT_EQ(testsupport::toHex(out.getData(), 5), "0483ffffff");
    ASSERT_TRUE(item.setOctets(big.data(), static_cast<uint32_t>(big.size())));
    out.clear();
    EXPECT_FALSE(encodeItemDer(item, out, log));
}

TEST(AsnItemDer, ItemsOutsideTheWriterAreRefusedNotMiswritten) {
    auto inSequence = [](AsnItem *child) {
        auto seq = std::make_unique<AsnItem>();
        seq->makeSequence();
        // The NULL in front gives the writer something it can encode before it meets the child it
        // cannot, so a partial result would be visible.
        seq->appendNull();
        seq->appendChild(child);
        return seq;
    };
    AsnItem *context = AsnItem::create();
    context->setPrimitive(0, kAsnContext, reinterpret_cast<const uint8_t *>("\x01"), 1);
    AsnItem *constructedOctets = AsnItem::create();
    constructedOctets->setConstructed(4, kAsnUniversal, nullptr);
    AsnItem *generalizedTime = AsnItem::create();
    generalizedTime->setPrimitive(24, kAsnUniversal, reinterpret_cast<const uint8_t *>("2025"), 4);
    AsnItem *empty = AsnItem::create();
    // The four children fail for different reasons: a context class, a constructed OCTET STRING, a
    // universal type without a writer, and an item that was given no type. Each goes into one
    // sequence, which lives for one pass of the loop.
    for (AsnItem *child : {context, constructedOctets, generalizedTime, empty}) {
        auto seq = inSequence(child);
        _svLogger log;
        DataBuffer out;
        // The octet already in the buffer must survive the refusal, which shows that the writer
        // leaves the caller's earlier data alone.
        ASSERT_TRUE(out.appendByte(0x42));
        EXPECT_FALSE(encodeItemDer(*seq, out, log));
        EXPECT_EQ(asn1test::hexOf(out), "42"); // nothing half-written
        EXPECT_NE(asn1test::logText(log).find("No DER writer"), std::string::npos);
        // One child without a length makes the total -1 instead of a sum over the others.
        EXPECT_EQ(derContentLength(*seq->children(), true), -1);
    }

    // Nesting is bounded when written.
    auto top = std::make_unique<AsnItem>();
    top->makeSequence();
    AsnItem *at = top.get();
    // With top this makes 65 nested sequences, one more than the limit. at just walks down to the
    // innermost one; top is the owner that is released at the end.
    for (int i = 0; i < 64; ++i) {
        AsnItem *child = AsnItem::create();
        child->makeSequence();
        ASSERT_TRUE(at->appendChild(child));
        at = child;
    }
    _svLogger log;
    DataBuffer out;
    EXPECT_FALSE(top->encodeDer(out, log));
    EXPECT_NE(asn1test::logText(log).find("nesting is deeper than 64"), std::string::npos);
}

TEST(AsnItemDer, SettersAndReaders) {
    AsnItem item;
    ASSERT_TRUE(item.setIa5(reinterpret_cast<const uint8_t *>("a@b"), 3));
    EXPECT_FALSE(item.setOctets(nullptr, 5)); // a length without octets leaves the item alone
    EXPECT_EQ(itemDer(item), "1603614062");
    // The item holds an IA5 string here, so asking for an OID gives a fixed text and not an empty
    // one.
    StringBuffer text;
    item.oidToText(text);
    EXPECT_STREQ(text.getString(), "NOT AN OID");

    // The first two arcs share one number: 2 * 40 + 999 = 1079, in base 128 the octets 88 37. The
    // largest 32-bit arc takes five octets, 8f ff ff ff 7f, which makes seven in all. A second arc
    // above 39 is possible because the first is 2.
    const uint32_t arcs[] = {2, 999, 4294967295u};
    ASSERT_TRUE(item.setOidArcs(arcs, 3));
    text.clear();
    item.oidText(text);
    EXPECT_STREQ(text.getString(), "2.999.4294967295");
    EXPECT_EQ(itemDer(item), "060788378fffffff7f");
    Oid oid;
    oid.setArcs(arcs, 3);
    text.clear();
    oid.toText(text);
    EXPECT_STREQ(text.getString(), "2.999.4294967295");

    const struct {
        bool (AsnItem::*set)(const uint8_t *, uint32_t);
        const char *der;
    } strings[] = {{&AsnItem::setPrintable, "130141"},
                   {&AsnItem::setT61, "140141"},
                   {&AsnItem::setUtcTime, "170141"},
                   {&AsnItem::setInteger, "020141"},
                   {&AsnItem::setOctets, "040141"}};
    // The same item is reused throughout, so each setter must fully replace the type and content
    // left by the one before.
    for (const auto &s : strings) {
        ASSERT_TRUE((item.*s.set)(reinterpret_cast<const uint8_t *>("A"), 1));
        EXPECT_EQ(itemDer(item), s.der);
    }
    // Types with a payload of their own cannot be given octets.
    for (uint32_t tag : {1u, 3u, 5u, 6u, 12u, 13u})
        EXPECT_FALSE(item.setPrimitive(tag, kAsnUniversal, reinterpret_cast<const uint8_t *>("A"), 1)) << tag;
    // Tag 6 is accepted here because in the context class the number does not mean OID. The item
    // can hold such a value, but the writer refuses it, and the setters below make the item
    // writable again.
    EXPECT_TRUE(item.setPrimitive(6, kAsnContext, reinterpret_cast<const uint8_t *>("A"), 1));
    EXPECT_EQ(itemDer(item), "refused");
    item.setBoolean(true);
    EXPECT_EQ(itemDer(item), "0101ff");
    item.setNull();
    EXPECT_EQ(itemDer(item), "0500");

    // The children's sizes, with and without the header.
    AsnItem seq;
    seq.makeSequence();
    seq.appendNull();
    seq.appendOctets(reinterpret_cast<const uint8_t *>("xyz"), 3);
    // NULL takes 2 octets and the OCTET STRING 2 + 3, so the content is 7; the sequence header 30
    // 07 adds 2 more.
    EXPECT_EQ(derContentLength(*seq.children(), false), 7);
    EXPECT_EQ(derContentLength(*seq.children(), true), 9);
    EXPECT_FALSE(seq.appendOid(Oid()));
    // item is a NULL without children, and seq has fewer than six; both lookups give a null
    // pointer, so a caller must test the result.
    EXPECT_EQ(item.childAt(0), nullptr);
    EXPECT_EQ(seq.childAt(5), nullptr);
}

TEST(AsnItemDer, DecodeAsnReadsSignatures) {
    const auto sig = hexBytes("3008 0202 00ff 0202 7f01 0500");
    LogNull log;
    uint32_t used = 0;
    // The caller owns the decoded tree, hence the unique_ptr.
    std::unique_ptr<AsnItem> item(decodeAsn(sig.data(), static_cast<uint32_t>(sig.size()), &used, log));
    ASSERT_TRUE(item);
    // The input has 12 octets, but the sequence ends after 2 + 8, so the NULL behind it is neither
    // counted nor decoded.
    EXPECT_EQ(used, 10u);
    ASSERT_TRUE(item->isConstructed());
    ASSERT_EQ(item->numChildren(), 2);
    mp_int r, s;
    ASSERT_TRUE(item->getChild(0)->getMpInt(r));
    ASSERT_TRUE(item->getChild(1)->getMpInt(s));
    // The leading 00 of 00ff just keeps the number positive and is no part of its value; it
    // returns when the item is encoded again below.
    EXPECT_EQ(mp_int::getLow32(&r), 0xffu);
    EXPECT_EQ(mp_int::getLow32(&s), 0x7f01u);
    EXPECT_EQ(itemDer(*item), canonicalHex("3008 0202 00ff 0202 7f01"));

    // A leading primitive value does not end a first-only decoding: the count covers it too.
    const auto two = hexBytes("0500 3003 020101 0500");
    std::unique_ptr<AsnItem> first(decodeAsn(two.data(), static_cast<uint32_t>(two.size()), &used, log));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->getTag(), 5u);
    // The NULL takes 2 octets and the sequence 5, which leaves the last NULL out of the count. The
    // item returned is still the first value, the NULL, so used can reach past the end of what was
    // returned.
    EXPECT_EQ(used, 7u);
    EXPECT_EQ(decodeAsn(two.data(), 0, &used, log), nullptr);
}

} // namespace
