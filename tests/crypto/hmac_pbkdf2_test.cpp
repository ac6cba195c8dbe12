// HMAC and PBKDF2 against published tables: Botan, Wycheproof and the RFC vectors shipped with
// python3-cryptography-vectors (RFC 2202, 2286, 4231, 6070).
#include "common/wycheproof.h"
#include "hashtest.h"
#include "vectorfiles.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/pbkdf2.h"

#include <nlohmann/json.hpp>

#include <fstream>

using namespace hashtest;
using namespace sarvik;
using testsupport::toHex;

namespace {

// The MAC through every entry point: the raw form, the appending form and, for its hash, the fixed form.
Bytes hmacAllWays(int id, const Bytes &key, const Bytes &msg) {
    LogNull log;
    // Room for the longest digest, SHA-512's 64 bytes. The vector is cut to the id's own length
    // after the call, so that callers compare whole tags with no zero tail.
    Bytes raw(64);
    EXPECT_TRUE(
        Hmac::hmacBytes(msg.data(), uint32_t(msg.size()), key.data(), uint32_t(key.size()), id, raw.data(), log));
    raw.resize(size_t(hashAlgIdToLen(id)));
    DataBuffer db;
    // A byte already in the buffer shows that this form appends: the MAC must start at offset 1,
    // which is why the comparison skips one byte and takes one off the size.
    EXPECT_TRUE(db.append("x", 1));
    EXPECT_TRUE(Hmac::hmacBytesDb(msg.data(), uint32_t(msg.size()), key.data(), uint32_t(key.size()), id, db, log));
    EXPECT_EQ(toHex(raw), toHex(db.getData() + 1, db.getSize() - 1)) << "appending form, id " << id;
    using Fixed = bool (*)(const void *, uint32_t, const void *, uint32_t, uint8_t *, LogBase &);
    const std::pair<int, Fixed> fixed[] = {
        {5, Hmac::hmacMd5}, {1, Hmac::hmacSha1}, {7, Hmac::hmacSha256}, {2, Hmac::hmacSha384}};
    for (const auto &f : fixed) {
        if (f.first != id) continue;
        Bytes out(64);
        // The fixed forms take the key before the message, the reverse of hmacBytes. Both pairs
        // have the same types, so swapped arguments would compile and give another MAC.
        EXPECT_TRUE(f.second(key.data(), uint32_t(key.size()), msg.data(), uint32_t(msg.size()), out.data(), log));
        out.resize(raw.size());
        EXPECT_EQ(toHex(raw), toHex(out)) << "fixed form, id " << id;
    }
    return raw;
}

// Maps a section heading to the hash id, with 0 standing for no id; the caller skips those
// sections, so 0 does not reach the HMAC code.
int botanMacId(const std::string &section) {
    static const std::map<std::string, int> ids = {
        {"HMAC(MD5)", 5},         {"HMAC(SHA-1)", 1},      {"HMAC(RIPEMD-160)", 10}, {"HMAC(SHA-256)", 7},
        {"HMAC(SHA-384)", 2},     {"HMAC(SHA-512)", 3},    {"HMAC(SHA-3(224))", 19}, {"HMAC(SHA-3(256))", 20},
        {"HMAC(SHA-3(384))", 21}, {"HMAC(SHA-3(512))", 22}};
    auto it = ids.find(section);
    return it == ids.end() ? 0 : it->second;
}

class HmacVectors : public BothPaths {};

TEST_P(HmacVectors, BotanTable) {
    size_t ran = 0;
    for (const auto &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/mac/hmac.vec")) {
        const int id = botanMacId(c.section);
        if (!id) continue; // SHA-224 and SHA-512/256 have no hash id
        EXPECT_EQ(toHex(c.bytes("Out")), toHex(hmacAllWays(id, c.bytes("Key"), c.bytes("In"))))
            << c.section << " line " << c.line;
        ++ran;
    }
    // Since unknown sections are skipped, a table with renamed headings would otherwise pass
    // without a single comparison.
    EXPECT_GT(ran, 0u);
}

TEST_P(HmacVectors, RfcTables) {
    SKIP_WITHOUT_CAVP();
    const std::pair<const char *, int> files[] = {{"rfc-2202-md5.txt", 5},        {"rfc-2202-sha1.txt", 1},
                                                  {"rfc-2286-ripemd160.txt", 10}, {"rfc-4231-sha256.txt", 7},
                                                  {"rfc-4231-sha384.txt", 2},     {"rfc-4231-sha512.txt", 3}};
    for (const auto &f : files) {
        const auto cases = testsupport::readVecFile(std::string(cryptotest::kCavpDir) + "/HMAC/" + f.first);
        EXPECT_FALSE(cases.empty()) << f.first;
        for (const auto &c : cases)
            EXPECT_EQ(c.get("MD"), toHex(hmacAllWays(f.second, c.bytes("Key"), c.bytes("Msg"))))
                << f.first << " line " << c.line;
    }
}

// Wycheproof: valid tags must match (truncated tags as prefixes), invalid ones must not.
TEST_P(HmacVectors, Wycheproof) {
    const std::pair<const char *, int> files[] = {{"hmac_sha1_test.json", 1},
                                                  {"hmac_sha256_test.json", 7},
                                                  {"hmac_sha384_test.json", 2},
                                                  {"hmac_sha512_test.json", 3}};
    LogNull log;
    for (const auto &f : files) {
        const nlohmann::json doc = testsupport::readWycheproof(f.first);
        for (const auto &group : doc["testGroups"]) {
            // tagSize counts bits: 128 gives 16 bytes, so for SHA-256 the 32-byte MAC is cut to
            // its first 16 before the comparison.
            const size_t tagBytes = group["tagSize"].get<size_t>() / 8;
            for (const auto &t : group["tests"]) {
                const Bytes key = testsupport::fromHex(t["key"]), msg = testsupport::fromHex(t["msg"]);
                const Bytes tag = testsupport::fromHex(t["tag"]);
                Bytes mac(64);
                ASSERT_TRUE(Hmac::hmacBytes(msg.data(), uint32_t(msg.size()), key.data(), uint32_t(key.size()),
                                            f.second, mac.data(), log));
                mac.resize(tagBytes);
                // One comparison covers both directions: a valid case needs equal tags, and an
                // invalid one fails the test if the MAC matches it.
                EXPECT_EQ(t["result"] == "valid", mac == tag) << f.first << " tcId " << t["tcId"];
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, HmacVectors, ::testing::Bool(), pathName);

// Keys at the block boundary: a key of exactly one block is used as it is, one byte more is hashed first.
TEST(Hmac, LongKeysAreHashedFirst) {
    // The block is the hash's input block in bytes: 64 for SHA-1 and SHA-256, 128 for SHA-512, and
    // 136, the rate, for SHA3-256.
    struct Case {
        int id;
        size_t block;
    } cases[] = {{7, 64}, {3, 128}, {20, 136}, {1, 64}};
    const Bytes msg = testsupport::bytesOf("message");
    for (const Case &c : cases) {
        for (size_t keyLen : {c.block, c.block + 1}) {
            Bytes key(keyLen);
            for (size_t i = 0; i < keyLen; ++i)
                key[i] = uint8_t(i * 13);
            Bytes hashedKey(64);
            hashBytes(key.data(), uint32_t(keyLen), c.id, hashedKey.data());
            hashedKey.resize(size_t(hashAlgIdToLen(c.id)));
            const Bytes direct = hmacAllWays(c.id, key, msg);
            const Bytes viaDigest = hmacAllWays(c.id, hashedKey, msg);
            // Once a key is replaced by its digest, passing that digest as the key gives the same
            // MAC. For id 7, a 65-byte key must agree with its 32-byte digest, while a 64-byte key
            // must not.
            EXPECT_EQ(keyLen > c.block, direct == viaDigest) << "id " << c.id << " key " << keyLen;
        }
    }
}

// A message given as several ranges must hash as their concatenation. One prepared key makes both
// MACs, so the first call must leave it fit for the second.
TEST(Hmac, RangesEqualOneMessage) {
    _svHmacKey key;
    ASSERT_TRUE(key.init("key", 3, 7));
    const Bytes msg = testsupport::bytesOf("The quick brown fox jumps over the lazy dog");
    Bytes whole(32), parts(32);
    ASSERT_TRUE(key.mac(msg.data(), uint32_t(msg.size()), whole.data()));
    // The 43 bytes split as 4 + 6 + 33 with no gap or overlap. Together they are shorter than a
    // 64-byte block, so the ranges have to be joined inside one block.
    const uint8_t *ranges[] = {msg.data(), msg.data() + 4, msg.data() + 10};
    const uint32_t lengths[] = {4, 6, uint32_t(msg.size() - 10)};
    ASSERT_TRUE(key.mac(ranges, lengths, 3, parts.data()));
    EXPECT_EQ(toHex(whole), toHex(parts));
    // The published HMAC-SHA256 of this message under "key".
    EXPECT_EQ("f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8", toHex(whole));
}

TEST(Hmac, RefusesWhatItCannotServe) {
    LogNull log;
    uint8_t out[64];
    EXPECT_FALSE(Hmac::hmacBytes("m", 1, "k", 1, 7, nullptr, log));
    // These ids get no HMAC from either form. The appending form must also leave the buffer empty,
    // so a refused call adds no partial MAC.
    for (int id : {24, 25, 26, 27}) {
        EXPECT_FALSE(Hmac::hmacBytes("m", 1, "k", 1, id, out, log)) << id;
        DataBuffer db;
        EXPECT_FALSE(Hmac::hmacBytesDb("m", 1, "k", 1, id, db, log));
        EXPECT_EQ(0u, db.getSize());
    }
    // Ids hashed with SHA-1 but shorter: the inner digest is cut to the id's length.
    DataBuffer sha1_96;
    ASSERT_TRUE(Hmac::hmacBytesDb("m", 1, "k", 1, 15, sha1_96, log));
    EXPECT_EQ(12u, sha1_96.getSize());
}

// PBKDF2 with the hash chosen by name.
Bytes pbkdf2(const Bytes &password, const std::string &hash, const Bytes &salt, unsigned iterations, int len,
             bool expectOk = true) {
    DataBuffer pw, s, out;
    EXPECT_TRUE(pw.append(password.data(), password.size()));
    EXPECT_TRUE(s.append(salt.data(), salt.size()));
    LogNull log;
    // The call has to end the way the caller says, so one helper serves accepted and refused
    // inputs; on a refusal the caller checks that the returned bytes are empty.
    EXPECT_EQ(expectOk, Pbkdf2_bin(pw, hash.c_str(), s, iterations, len, out, log)) << hash;
    // This runs on both outcomes, so the output buffer must be marked secure after a refusal as
    // well.
    EXPECT_TRUE(out.isSecure());
    return Bytes(out.getData(), out.getData() + out.getSize());
}

TEST(Pbkdf2, BotanTable) {
    size_t ran = 0;
    for (const auto &c : testsupport::readVecFile(testsupport::vectorsDir() + "/botan/pbkdf/pbkdf2.vec")) {
        if (c.section.rfind("PBKDF2(HMAC(", 0) != 0) continue; // the CMAC-based variant is not ours
        // The 12 characters of "PBKDF2(HMAC(" and the two closing brackets come off:
        // "PBKDF2(HMAC(SHA-1))" has 19, and 19 - 14 = 5 leaves "SHA-1".
        const std::string hash = c.section.substr(12, c.section.size() - 14);
        const Bytes expect = c.bytes("Output");
        EXPECT_EQ(toHex(expect), toHex(pbkdf2(testsupport::bytesOf(c.get("Passphrase")), hash, c.bytes("Salt"),
                                              unsigned(std::stoul(c.get("Iterations"))), int(expect.size()))))
            << c.section << " line " << c.line;
        ++ran;
    }
    EXPECT_GT(ran, 0u);
}

// The cases of 2^24 iterations take a quarter of a minute under the sanitizers and walk the same code
// as the short ones, so they run in the optimised build only (the suite ending in Slow).
bool isLongRun(unsigned iterations) {
    return iterations >= 1u << 20;
}

// Runs the cases on one side of the iteration limit; one call with false and one with true cover
// the table with no case run twice.
void checkRfc6070(bool longRuns) {
    SKIP_WITHOUT_CAVP();
    auto text = [](std::string s) { // the file writes NUL as "\0"
        // Each turn shortens two characters to one NUL, which the search cannot match again, so
        // the loop ends. "pass\0word" goes from 10 characters to 9 bytes. The NUL is built with a
        // count because a plain "\0" literal would convert to an empty string.
        for (size_t at; (at = s.find("\\0")) != std::string::npos;)
            s.replace(at, 2, std::string(1, '\0'));
        return testsupport::bytesOf(s);
    };
    const auto cases = testsupport::readVecFile(std::string(cryptotest::kCavpDir) + "/KDF/rfc-6070-PBKDF2-SHA1.txt");
    EXPECT_FALSE(cases.empty());
    for (const auto &c : cases) {
        const unsigned iterations = unsigned(std::stoul(c.get("ITERATIONS")));
        if (isLongRun(iterations) != longRuns) continue;
        EXPECT_EQ(c.get("DERIVED_KEY"), toHex(pbkdf2(text(c.get("PASSWORD")), "SHA1", text(c.get("SALT")), iterations,
                                                     std::stoi(c.get("LENGTH")))))
            << "line " << c.line;
    }
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper at once, with
// the remaining files unchecked, but does not by itself end the calling test.
void checkWycheproof(bool longRuns) {
    // The mixed spellings also check that a hash is found by name with or without the hyphen and
    // in either case.
    const std::pair<const char *, const char *> files[] = {{"pbkdf2_hmacsha1_test.json", "sha1"},
                                                           {"pbkdf2_hmacsha256_test.json", "SHA-256"},
                                                           {"pbkdf2_hmacsha384_test.json", "sha384"},
                                                           {"pbkdf2_hmacsha512_test.json", "SHA512"}};
    for (const auto &f : files) {
        const nlohmann::json doc = testsupport::readWycheproof(f.first);
        for (const auto &group : doc["testGroups"]) {
            for (const auto &t : group["tests"]) {
                ASSERT_EQ("valid", t["result"]) << "a PBKDF2 case that should fail is not handled here";
                const unsigned iterations = t["iterationCount"].get<unsigned>();
                if (isLongRun(iterations) != longRuns) continue;
                EXPECT_EQ(t["dk"].get<std::string>(),
                          toHex(pbkdf2(testsupport::fromHex(t["password"]), f.second, testsupport::fromHex(t["salt"]),
                                       iterations, t["dkLen"].get<int>())))
                    << f.first << " tcId " << t["tcId"];
            }
        }
    }
}

TEST(Pbkdf2, Rfc6070) {
    checkRfc6070(false);
}

TEST(Pbkdf2, Wycheproof) {
    checkWycheproof(false);
}

TEST(Pbkdf2Slow, LongRuns) {
    checkRfc6070(true);
    checkWycheproof(true);
}

TEST(Pbkdf2, Edges) {
    const Bytes pw = testsupport::bytesOf("password"), salt = testsupport::bytesOf("salt");
    // A length of zero or below is accepted, not refused, and gives no bytes.
    EXPECT_TRUE(pbkdf2(pw, "sha1", salt, 2, 0).empty());
    EXPECT_TRUE(pbkdf2(pw, "sha1", salt, 2, -5).empty());
    // An iteration count of 0 works as 1: both must derive the same 20 bytes.
    EXPECT_EQ(toHex(pbkdf2(pw, "sha1", salt, 1, 20)), toHex(pbkdf2(pw, "sha1", salt, 0, 20)));
    // A length that is not a multiple of the hash length keeps the start of the last block.
    const Bytes full = pbkdf2(pw, "SHA-256", salt, 3, 64);
    // 64 bytes are two SHA-256 blocks; 45 takes the first 32 bytes whole and 13 from the second.
    EXPECT_EQ(toHex(Bytes(full.begin(), full.begin() + 45)), toHex(pbkdf2(pw, "SHA-256", salt, 3, 45)));
    // A hash name that PBKDF2 does not serve makes the call fail and leaves the output empty.
    EXPECT_TRUE(pbkdf2(pw, "blake2b-512", salt, 2, 20, false).empty());
}

} // namespace
