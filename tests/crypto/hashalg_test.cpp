// The hash-algorithm registry: names to ids, the per-id table, and hashing under an id.
#include "hashtest.h"

#include "common/recordinglog.h"
#include "sdk/codecs/oid.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"

using namespace hashtest;
using namespace sarvik;
using testsupport::toHex;

namespace {

// Letter case, dashes, underscores and surrounding whitespace do not matter, and an algorithm is
// found inside a longer name such as "hmac-sha3-256". A family name without a size means 256 bits:
// "sha3" gives 20 and "BLAKE2b" gives 25.
TEST(HashAlgIdFromName, NamesAndTheirIds) {
    const std::pair<const char *, int> cases[] = {{"SHA-256", 7},
                                                  {"sha256", 7},
                                                  {" Sha_512 ", 3},
                                                  {"SHA-384", 2},
                                                  {"SHA3-224", 19},
                                                  {"sha3", 20},
                                                  {"SHA3-384", 21},
                                                  {"sha3_512", 22},
                                                  {"hmac-sha3-256", 20},
                                                  {"SHA256-TREE-HASH", 17},
                                                  {"sha256 tree combine", 18},
                                                  {"RIPEMD-160", 10},
                                                  {"ripemd128", 9},
                                                  {"RIPEMD320", 12},
                                                  {"MD5Digest", 5},
                                                  {"md2", 4},
                                                  {"MD4", 8},
                                                  {"gost", 13},
                                                  {"BLAKE2b", 25},
                                                  {"blake2b-128", 23},
                                                  {"Blake2b-512", 27},
                                                  {"None", 0},
                                                  {"", 1},
                                                  {"whirlpool", 1},
                                                  {"SHA1_96", 15},
                                                  {"hmac-sha1", 1},
                                                  {"\tSHA-1\r\n", 1},
                                                  // SHA-384 in the names of signature algorithms and MACs is not SHA-3.
                                                  {"sha384WithRSAEncryption", 2},
                                                  {"ecdsa-with-SHA384", 2},
                                                  {"hmac-sha384", 2},
                                                  {"RSA-SHA384", 2},
                                                  {"sha384rsa", 2},
                                                  {"sha512WithRSAEncryption", 3}};
    for (const auto &c : cases)
        EXPECT_EQ(c.second, hashAlgIdFromName(c.first)) << "'" << c.first << "'";
    // A null name ends up at SHA-1, like an empty or unknown one. Only the literal "None" yields
    // 0, so callers cannot recognise a misspelt name by the id they get.
    EXPECT_EQ(1, hashAlgIdFromName(nullptr));
}

// The table, id by id: display name, keyword (and whether the id has one), digest length, digest OID.
struct Row {
    int id;
    // The keyword is checked even when the lookup returns false: the buffer then still receives
    // "sha1", as for the BLAKE2b ids.
    const char *name, *keyword;
    bool hasKeyword;
    // The length the registry reports, which can be shorter than the hash that is run: id 15
    // reports 12 although SHA-1 produces 20. Ids without an entry of their own report 16.
    int len;
    // Null where no Oid object can be built. GOST is null here too, although its OID is available
    // as text.
    const char *oid;
};
// The last two rows lie just outside the named ids and must give the same answers as id 0: "None",
// the fallback keyword, and 16 bytes.
const Row kRows[] = {
    {0, "None", "sha1", false, 16, nullptr},
    {1, "SHA-1", "sha1", true, 20, "1.3.14.3.2.26"},
    {2, "SHA-384", "sha384", true, 48, "2.16.840.1.101.3.4.2.2"},
    {3, "SHA-512", "sha512", true, 64, "2.16.840.1.101.3.4.2.3"},
    {4, "MD2", "md2", true, 16, "1.2.840.113549.2.2"},
    {5, "MD5", "md5", true, 16, "1.2.840.113549.2.5"},
    {6, "HAVAL", "haval", true, 16, nullptr},
    {7, "SHA-256", "sha256", true, 32, "2.16.840.1.101.3.4.2.1"},
    {8, "MD4", "md4", true, 16, nullptr},
    {9, "RIPEMD128", "ripemd128", true, 16, nullptr},
    {10, "RIPEMD160", "ripemd160", true, 20, nullptr},
    {11, "RIPEMD256", "ripemd256", true, 32, nullptr},
    {12, "RIPEMD320", "ripemd320", true, 40, nullptr},
    {13, "GOST", "GOST R 34.11-94", true, 16, nullptr},
    {14, "None", "sha1", false, 16, nullptr},
    {15, "SHA1_96", "sha1", false, 12, nullptr},
    {16, "ssl_shamd5", "sha1", false, 16, nullptr},
    {17, "SHA256-TREE-HASH", "sha256-tree-hash", true, 32, nullptr},
    {18, "SHA256-TREE-COMBINE", "sha256-tree-combine", true, 32, nullptr},
    {19, "SHA3-224", "sha3-224", true, 28, "2.16.840.1.101.3.4.2.7"},
    {20, "SHA3-256", "sha3-256", true, 32, "2.16.840.1.101.3.4.2.8"},
    {21, "SHA3-384", "sha3-384", true, 48, "2.16.840.1.101.3.4.2.9"},
    {22, "SHA3-512", "sha3-512", true, 64, "2.16.840.1.101.3.4.2.10"},
    {23, "Blake2b-128", "sha1", false, 16, nullptr},
    {24, "Blake2b-224", "sha1", false, 28, nullptr},
    {25, "Blake2b-256", "sha1", false, 32, nullptr},
    {26, "Blake2b-384", "sha1", false, 48, nullptr},
    {27, "Blake2b-512", "sha1", false, 64, nullptr},
    {28, "None", "sha1", false, 16, nullptr},
    {-1, "None", "sha1", false, 16, nullptr},
};

TEST(HashAlgTable, NamesKeywordsLengthsAndOids) {
    for (const Row &r : kRows) {
        SCOPED_TRACE("id " + std::to_string(r.id));
        StringBuffer name, keyword, oidText;
        // Succeeds for unknown ids too, which receive the name "None", so the return value does
        // not tell whether an id exists.
        EXPECT_TRUE(hashAlgIdToName(r.id, name));
        EXPECT_STREQ(r.name, name.getString());
        EXPECT_EQ(r.hasKeyword, hashAlgIdToKeyword(r.id, keyword));
        EXPECT_STREQ(r.keyword, keyword.getString());
        EXPECT_EQ(r.len, hashAlgIdToLen(r.id));

        Oid oid;
        // On a false return the Oid must stay empty, which the dotted form below confirms by
        // comparing with an empty string.
        EXPECT_EQ(r.oid != nullptr, hashAlgIdToOid(r.id, oid));
        StringBuffer dotted;
        oid.getDotted(dotted);
        EXPECT_STREQ(r.oid ? r.oid : "", dotted.getString());
        // Id 13 is the exception: its row has no OID, yet the text lookup succeeds. The expected
        // text is checked in the next test.
        EXPECT_EQ(r.oid != nullptr || r.id == 13, hashAlgIdToOidText(r.id, oidText));
        if (r.oid) {
            EXPECT_STREQ(r.oid, oidText.getString());
            // Round trip: an OID listed in the table must lead back to the id it came from.
            EXPECT_EQ(r.id, hashAlgIdFromOid(StringBuffer(r.oid)));
        }
    }
}

// Pins down behaviour that callers could trip over: which lookups append to the buffer and which
// replace it, and which inputs find nothing.
TEST(HashAlgTable, EdgesOfTheLookups) {
    StringBuffer sb("x");
    hashAlgIdToKeyword(20, sb);
    EXPECT_STREQ("sha3-256", sb.getString()); // SHA-3 keywords replace the content
    EXPECT_TRUE(sb.setString("x"));
    hashAlgIdToKeyword(7, sb);
    // Other keywords are appended, so "x" stays in front. A caller that reuses a buffer has to
    // clear it first to get the same result for all ids.
    EXPECT_STREQ("xsha256", sb.getString());
    EXPECT_TRUE(sb.setString("a-b"));
    hashAlgIdToNameNoDash(17, sb);
    // The name is appended and dashes are then removed from the whole buffer, including the
    // caller's own text: "a-b" becomes "ab".
    EXPECT_STREQ("abSHA256TREEHASH", sb.getString());
    // The OID must match exactly. The trailing space is not trimmed, unlike in the name lookup,
    // and no match gives 0.
    EXPECT_EQ(0, hashAlgIdFromOid(StringBuffer("2.16.840.1.101.3.4.2.1 ")));
    // The GOST OID can be written but not read back: the text lookup below returns this very
    // string for id 13, while the reverse lookup gives 0.
    EXPECT_EQ(0, hashAlgIdFromOid(StringBuffer("1.2.643.2.2.9")));
    StringBuffer gost;
    EXPECT_TRUE(hashAlgIdToOidText(13, gost));
    EXPECT_STREQ("1.2.643.2.2.9", gost.getString());
    Oid oid;
    EXPECT_FALSE(hashAlgIdToOid(13, oid));
    EXPECT_EQ(0u, oid.numArcs());
    StringBuffer viaName("old");
    EXPECT_TRUE(hashNameToOidText("SHA-512", viaName));
    // The old content is gone, so this lookup replaces the buffer instead of appending to it.
    EXPECT_STREQ("2.16.840.1.101.3.4.2.3", viaName.getString());
}

// Which algorithm the registry hashes each id with.
std::string algorithmOf(int id) {
    switch (id) {
    case 2:
        return "SHA-384";
    case 3:
        return "SHA-512";
    case 4:
        return "MD2";
    case 5:
        return "MD5";
    case 7:
        return "SHA-256";
    case 8:
        return "MD4";
    case 9:
        return "RIPEMD-128";
    case 10:
        return "RIPEMD-160";
    case 11:
        return "RIPEMD-256";
    case 12:
        return "RIPEMD-320";
    case 19:
    case 20:
    case 21:
    case 22:
        // Builds the name from the registry length: id 19 has 28 bytes, 28 * 8 = 224, hence
        // "SHA3-224".
        return "SHA3-" + std::to_string(hashAlgIdToLen(id) * 8);
    default:
        // Ids without a hash of their own, such as 0, 6, 13 and the BLAKE2b ids, are hashed with
        // SHA-1. The tree ids would also land here, which is why the caller skips them.
        return "SHA-1";
    }
}

// Checks the raw output of each id against the algorithm it maps to, then the same message
// supplied as three ranges.
TEST(HashBytes, EveryIdUsesItsAlgorithmAndRangesEqualOneMessage) {
    const Bytes abc = testsupport::bytesOf("abc");
    for (int id = -1; id <= 28; ++id) {
        if (id == 17 || id == 18) continue; // the tree hashes have their own test
        SCOPED_TRACE("id " + std::to_string(id));
        const Bytes expect = oneShot(algorithmOf(id), abc);
        // Room for the longest digest, 64 bytes, plus one guard byte, so that the check after the
        // digest stays inside the buffer even for SHA-512.
        Bytes out(65, 0xee);
        hashBytes(abc.data(), 3, id, out.data());
        EXPECT_EQ(toHex(expect), toHex(Bytes(out.begin(), out.begin() + expect.size())));
        // The full digest is written whatever length the registry reports. Id 15 writes 20 bytes
        // although hashAlgIdToLen says 12, so a caller's buffer must be sized for the hash, not
        // for the id.
        EXPECT_EQ(0xee, out[expect.size()]) << "wrote past the digest";

        // "ab", then a null pointer with length 0, then "c". The null range must be skipped
        // without being read.
        const uint8_t *ranges[] = {abc.data(), nullptr, abc.data() + 2};
        const uint32_t lengths[] = {2, 0, 1};
        Bytes gathered(64);
        // Returns the number of bytes written, which is 20 for id 0 even though its registry
        // length is 16.
        EXPECT_EQ(expect.size(), hashByteRanges(ranges, lengths, 3, id, gathered.data()));
        EXPECT_EQ(toHex(expect), toHex(Bytes(gathered.begin(), gathered.begin() + expect.size())));
    }
}

TEST(HashBytes, TreeIdsTakeTheConcatenation) {
    // 96 bytes are three whole 32-byte digests, so the same data is valid for the tree hash and
    // for the combine.
    Bytes data(96);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i);
    uint8_t expect[32], out[32];
    for (int id : {17, 18}) {
        if (id == 17)
            ASSERT_TRUE(_svSha2::calcSha256TreeHash(data.data(), 96, expect));
        else
            ASSERT_TRUE(_svSha2::calcSha256TreeCombine(data.data(), 96, expect));
        const uint8_t *ranges[] = {data.data(), data.data() + 40};
        // The split at 40 falls 8 bytes into the second digest, so the ranges have to be joined
        // before the combine looks at digest boundaries.
        const uint32_t lengths[] = {40, 56};
        EXPECT_EQ(32u, hashByteRanges(ranges, lengths, 2, id, out)) << id;
        EXPECT_EQ(toHex(expect, 32), toHex(out, 32)) << id;
    }
    // A combine of a partial digest is refused, and nothing is appended.
    DataBuffer db;
    // 40 bytes are one digest and 8 bytes of another, which is not a multiple of 32.
    EXPECT_FALSE(hashBytesToDb(data.data(), 40, 18, db));
    EXPECT_EQ(0u, db.getSize());
}

TEST(HashBytesToDb, AppendsTheIdsLength) {
    const Bytes abc = testsupport::bytesOf("abc");
    const Bytes sha1 = oneShot("SHA-1", abc);
    struct Case {
        int id;
        // Digest bytes expected after the two-byte prefix. For ids 15, 0 and 23 this is less than
        // the 20 bytes SHA-1 produces, and the digest is cut to its leading bytes.
        size_t len;
        Bytes expect;
    } cases[] = {{15, 12, Bytes(sha1.begin(), sha1.begin() + 12)},
                 {0, 16, Bytes(sha1.begin(), sha1.begin() + 16)},
                 {23, 16, Bytes(sha1.begin(), sha1.begin() + 16)},
                 {1, 20, sha1},
                 {19, 28, oneShot("SHA3-224", abc)},
                 {12, 40, oneShot("RIPEMD-320", abc)}};
    for (const Case &c : cases) {
        DataBuffer db;
        EXPECT_TRUE(db.append("ab", 2));
        ASSERT_TRUE(hashBytesToDb(abc.data(), 3, c.id, db)) << c.id;
        // For id 15 this means 2 + 12 = 14 bytes in total, with "ab" still in front.
        ASSERT_EQ(2 + c.len, db.getSize()) << c.id;
        EXPECT_EQ(toHex(c.expect), toHex(db.getData() + 2, c.len)) << c.id;
    }
    DataBuffer empty;
    // A null pointer with length 0 is accepted as the empty message.
    ASSERT_TRUE(hashBytesToDb(nullptr, 0, 1, empty));
    EXPECT_EQ(toHex(oneShot("SHA-1", {})), toHex(empty.getData(), empty.getSize()));
}

// The BLAKE2b ids name digests longer than the SHA-1 that hashes them: nothing is made up.
TEST(HashBytesToDb, RefusesDigestsNoHashProduces) {
    // These ids need 28, 32, 48 and 64 bytes, more than the 20 that SHA-1 supplies. Id 23 needs
    // only 16, so it is not refused and gets a shortened SHA-1 instead.
    for (int id : {24, 25, 26, 27}) {
        DataBuffer db;
        EXPECT_FALSE(hashBytesToDb("abc", 3, id, db)) << id;
        EXPECT_EQ(0u, db.getSize());
    }
}

// An id outside the registry is logged as "None", not by its number, so the log does not show
// which value was passed.
TEST(LogHashAlg, WritesTheDisplayName) {
    testsupport::RecordingLog log;
    logHashAlg(7, log);
    logHashAlg(99, log);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"D:hashAlg=SHA-256", "D:hashAlg=None"}));
}

} // namespace
