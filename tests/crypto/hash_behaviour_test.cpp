// Behaviour of the hashers beyond the digests of the tables: state after final, keyed BLAKE2b and its
// limits, the SHA-256 tree hash, and the platform hash service tried before our own code.
#include "hashtest.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/blake2b.h"
#include "sdk/crypto/md4.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/platformhash.h"
#include "sdk/crypto/sha1.h"
#include "sdk/crypto/sha2.h"

#include <fstream>
#include <map>
#include <sstream>

using namespace hashtest;
using namespace sarvik;
using testsupport::toHex;

namespace {

// Calls final twice with no update between, so the second digest must equal that of an empty
// message; any state left from "abc" would show there.
TEST(Sha2, FinalStartsAFreshMessage) {
    for (int bits : {224, 256, 384, 512}) {
        _svSha2 sha(bits);
        const Bytes empty = oneShot("SHA-" + std::to_string(bits), {});
        // Sized for the largest digest, 64 bytes, and cut to digestLength() afterwards so that the
        // shorter variants compare only the bytes they wrote.
        Bytes first(64), second(64);
        sha.update("abc", 3);
        sha.final(first.data());
        sha.final(second.data());
        first.resize(sha.digestLength());
        second.resize(sha.digestLength());
        EXPECT_EQ(toHex(oneShot("SHA-" + std::to_string(bits), testsupport::bytesOf("abc"))), toHex(first));
        EXPECT_EQ(toHex(empty), toHex(second)) << bits;
    }
}

// The factory takes the digest size in bits and returns null for any size tried here outside the
// SHA-2 set. The caller owns the object and releases it through deleteObject.
TEST(Sha2, CreateNewObjectKnowsOnlyTheFourSizes) {
    for (int bits : {224, 256, 384, 512}) {
        _svSha2 *sha = _svSha2::createNewObject(bits);
        ASSERT_NE(nullptr, sha);
        EXPECT_EQ(bits / 8, sha->digestLength());
        SarvikObject::deleteObject(sha);
    }
    EXPECT_EQ(nullptr, _svSha2::createNewObject(160));
    EXPECT_EQ(nullptr, _svSha2::createNewObject(0));
}

TEST(OneShots, NullOutputIsRefused) {
    EXPECT_FALSE(_svSha2::calcSha256Bytes("a", 1, nullptr));
    EXPECT_FALSE(_svSha2::calcSha512Bytes("a", 1, nullptr));
    EXPECT_FALSE(_svSha2::calcSha256TreeHash("a", 1, nullptr));
    sha1DigestBytes("a", 1, nullptr); // must not crash
}

// Keyed BLAKE2b against Python's hashlib, over digest lengths, key lengths and the 128-byte block edge
// (a full last block is compressed only at the end, with the final flag).
TEST(Blake2b, KeyedDigestsMatchPython) {
    if (!testsupport::haveProgram("python3")) SKIP_OR_FAIL() << "python3 not installed";
    // Both streams grow by one line per case in the same loop, 3 * 4 * 7 = 84 in all, so the
    // outputs can be compared as whole strings. Changing the order or line format of one side
    // alone breaks the match.
    std::ostringstream script, ours;
    script << "import hashlib\n";
    for (unsigned outLen : {1u, 32u, 64u}) {
        for (unsigned keyLen : {0u, 1u, 32u, 64u}) {
            for (size_t msgLen : {0, 1, 127, 128, 129, 256, 1000}) {
                Bytes key(keyLen), msg(msgLen);
                for (size_t i = 0; i < keyLen; ++i)
                    key[i] = uint8_t(i * 7 + 1);
                for (size_t i = 0; i < msgLen; ++i)
                    msg[i] = uint8_t(i);
                script << "print(hashlib.blake2b(bytes.fromhex('" << toHex(msg) << "'), key=bytes.fromhex('"
                       << toHex(key) << "'), digest_size=" << outLen << ").hexdigest())\n";
                _svBlake2b b;
                // Key length 0 selects the unkeyed hash. The vectors are then empty and data() may
                // be null, so init and update also have to cope with a null pointer of length 0.
                ASSERT_TRUE(b.init(outLen, key.data(), keyLen));
                b.update(msg.data(), uint32_t(msgLen));
                Bytes out(outLen);
                b.final(out.data());
                ours << toHex(out) << "\n";
            }
        }
    }
    testsupport::TempDir dir;
    {
        std::ofstream f(dir.file("b2.py"));
        f << script.str();
    }
    // Starts at a failing value, so a command that never reports an exit status cannot pass as
    // success.
    int rc = -1;
    EXPECT_EQ(testsupport::runCommand("/usr/bin/python3 " + dir.file("b2.py"), &rc), ours.str());
    EXPECT_EQ(0, rc);
}

TEST(Blake2b, InitRefusesLengthsOutOfRange) {
    // Holds 65 bytes so that the oversized key case still points at real memory and is refused for
    // its length alone.
    const Bytes key(65, 0x11);
    struct Case {
        unsigned outLen, keyLen;
        bool ok;
    } cases[] = {{0, 0, false}, {65, 0, false}, {64, 65, false}, {1, 64, true}, {64, 0, true}};
    // The accepted range is 1 to 64 for the digest and 0 to 64 for the key; the cases sit on both
    // sides of these limits.
    for (const Case &c : cases) {
        _svBlake2b b;
        EXPECT_EQ(c.ok, b.init(c.outLen, key.data(), c.keyLen)) << c.outLen << "/" << c.keyLen;
    }
}

// The tree by its definition: leaf digests, then pairs from the left with an odd node carried up.
Bytes sha256(const Bytes &m) {
    Bytes d(32);
    _svSha2::calcSha256Bytes(m.data(), uint32_t(m.size()), d.data());
    return d;
}
Bytes cat(const Bytes &a, const Bytes &b) {
    Bytes r = a;
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

TEST(Sha256TreeHash, FollowsTheLevelDefinition) {
    const uint32_t mib = _svSha256Tree::kLeafSize;
    Bytes data(5 * mib);
    std::mt19937 rng(7);
    for (auto &b : data)
        b = uint8_t(rng());
    // The default length must equal kLeafSize, because leaf i starts at i * mib. The explicit n
    // serves a short last leaf.
    auto leaf = [&](size_t i, size_t n = 1048576) {
        return sha256(Bytes(data.begin() + i * mib, data.begin() + i * mib + n));
    };
    auto tree = [&](uint32_t len) {
        Bytes out(32);
        EXPECT_TRUE(_svSha2::calcSha256TreeHash(data.data(), len, out.data()));
        return toHex(out);
    };
    // Empty input counts as one empty leaf, and a single leaf digest is already the root, with no
    // further hashing.
    EXPECT_EQ(toHex(sha256({})), tree(0));
    EXPECT_EQ(toHex(leaf(0)), tree(mib));
    // One byte past the first leaf makes a second leaf of length 1, which is hashed as it is,
    // without padding to the leaf size.
    EXPECT_EQ(toHex(sha256(cat(leaf(0), leaf(1, 1)))), tree(mib + 1));
    const Bytes d1 = leaf(0), d2 = leaf(1), d3 = leaf(2), d4 = leaf(3), d5 = leaf(4);
    EXPECT_EQ(toHex(sha256(cat(sha256(cat(d1, d2)), d3))), tree(3 * mib));
    // Five leaves reduce as 12, 34, 5, then 1234, 5, then the root. The digest d5 is carried up
    // two levels unchanged and hashed only in the last step.
    const Bytes top = sha256(cat(sha256(cat(d1, d2)), sha256(cat(d3, d4))));
    EXPECT_EQ(toHex(sha256(cat(top, d5))), tree(5 * mib));

    // The streaming form, fed in odd pieces, gives the same root.
    _svSha256Tree streaming(false);
    // 333333 does not divide the leaf size, so pieces straddle leaf edges: the fourth starts at
    // 999999 and gives 48577 bytes to the first leaf and the other 284756 to the second. The last
    // piece is 242885 bytes.
    for (size_t at = 0; at < data.size();) {
        const uint32_t n = uint32_t(std::min<size_t>(data.size() - at, 333333));
        streaming.update(data.data() + at, n);
        at += n;
    }
    Bytes root(32);
    ASSERT_TRUE(streaming.final(root.data()));
    EXPECT_EQ(tree(5 * mib), toHex(root));
}

// The combine step takes leaf digests laid end to end and builds the levels above them. One digest
// comes back unchanged; three give the hash of the hashed first pair followed by the third.
TEST(Sha256TreeHash, CombineTakesWholeDigestsOnly) {
    Bytes digests;
    for (int i = 0; i < 3; ++i)
        digests = cat(digests, sha256(Bytes(1, uint8_t(i))));
    Bytes out(32);
    ASSERT_TRUE(_svSha2::calcSha256TreeCombine(digests.data(), 32, out.data()));
    EXPECT_EQ(toHex(Bytes(digests.begin(), digests.begin() + 32)), toHex(out));
    ASSERT_TRUE(_svSha2::calcSha256TreeCombine(digests.data(), 96, out.data()));
    const Bytes left(digests.begin(), digests.begin() + 64), right(digests.begin() + 64, digests.end());
    EXPECT_EQ(toHex(sha256(cat(sha256(left), right))), toHex(out));
    // Lengths must be a nonzero multiple of 32. 48 is one and a half digests and 65 is two plus a
    // byte; 0 is refused here, unlike in calcSha256TreeHash, where empty input has a digest.
    for (uint32_t bad : {0u, 31u, 48u, 65u})
        EXPECT_FALSE(_svSha2::calcSha256TreeCombine(digests.data(), bad, out.data())) << bad;
    EXPECT_FALSE(_svSha2::calcSha256TreeCombine(nullptr, 32, out.data()));
    EXPECT_FALSE(_svSha2::calcSha256TreeCombine(digests.data(), 32, nullptr));
}

// A platform service double: answers with a marker digest, or declines, and records what it was offered.
struct FakePlatformHash : PlatformHashService {
    // When false, hashChunks leaves the output untouched and returns false, but the offer is still
    // recorded.
    bool answer = true;
    std::vector<int> offered;
    // Holds the chunks of the latest offer joined together; it is cleared on each call.
    Bytes lastMessage;
    bool hashChunks(int hashId, const uint8_t *const *data, const uint32_t *lengths, unsigned count,
                    uint8_t *out) override {
        offered.push_back(hashId);
        lastMessage.clear();
        for (unsigned i = 0; i < count; ++i)
            lastMessage.insert(lastMessage.end(), data[i], data[i] + lengths[i]);
        // The length follows the id: 20 bytes for 1, 48 for 2, 64 for 3 and 32 otherwise. The
        // marker byte is 0xa0 plus the id, so id 2 yields 48 bytes of 0xa2, which tells the
        // service's answer from a real digest.
        const size_t len = hashId == 1 ? 20 : hashId == 2 ? 48 : hashId == 3 ? 64 : 32;
        if (answer) std::fill(out, out + len, uint8_t(0xa0 + hashId));
        return answer;
    }
};

// Installs a service for one scope and puts the previous one back at the end. Declare it after the
// service it installs: locals are destroyed in reverse order, so the pointer is withdrawn before
// the service goes away.
struct InstalledService {
    PlatformHashService *previous;
    explicit InstalledService(PlatformHashService *s) : previous(setPlatformHashService(s)) {}
    ~InstalledService() { setPlatformHashService(previous); }
};

TEST(PlatformHash, AnsweringServiceIsUsedForShaOneShots) {
    FakePlatformHash fake;
    InstalledService installed(&fake);
    const Bytes abc = testsupport::bytesOf("abc");
    struct Case {
        const char *alg;
        int id;
    } cases[] = {{"SHA-1", 1}, {"SHA-384", 2}, {"SHA-512", 3}, {"SHA-256", 7}};
    for (const Case &c : cases) {
        const Bytes d = oneShot(c.alg, abc);
        EXPECT_EQ(Bytes(d.size(), uint8_t(0xa0 + c.id)), d) << c.alg;
        EXPECT_EQ(c.id, fake.offered.back());
        EXPECT_EQ(abc, fake.lastMessage);
    }
    // Hashers without a platform counterpart never ask it.
    fake.offered.clear();
    oneShot("MD5", abc);
    oneShot("SHA3-256", abc);
    // SHA-256 does have a platform id, but a message fed in pieces through the streaming hasher
    // must stay with our own code.
    streamed("SHA-256", abc, {1});
    EXPECT_TRUE(fake.offered.empty());
}

TEST(PlatformHash, DecliningServiceFallsBackToOwnCode) {
    const Bytes abc = testsupport::bytesOf("abc");
    // These digests must be taken before the double is installed, so that they come from our own
    // code.
    std::map<std::string, Bytes> own;
    for (const char *alg : {"SHA-1", "SHA-256", "SHA-384", "SHA-512"})
        own[alg] = oneShot(alg, abc);
    FakePlatformHash fake;
    fake.answer = false;
    InstalledService installed(&fake);
    for (const auto &kv : own)
        EXPECT_EQ(toHex(kv.second), toHex(oneShot(kv.first, abc))) << kv.first;
    // One offer per algorithm: the service was really asked each time, and a refusal was not
    // retried.
    EXPECT_EQ(4u, fake.offered.size());
}

TEST(PlatformHash, OnlyShaIdsReachTheService) {
    FakePlatformHash fake;
    InstalledService installed(&fake);
    uint8_t out[64];
    // The double would answer any id, so the false result has to come from platformHashBytes
    // itself, before the service is called.
    for (int id : {0, 4, 5, 8, 19, 20, -1})
        EXPECT_FALSE(platformHashBytes(id, "x", 1, out)) << id;
    EXPECT_TRUE(fake.offered.empty());
    EXPECT_FALSE(platformHashBytes(1, "x", 1, nullptr));
}

// Relies on the tests above having restored the previous service; one left installed would make
// this call succeed.
TEST(PlatformHash, NoServiceOnThisPlatform) {
    uint8_t out[64];
    EXPECT_FALSE(platformHashBytes(7, "x", 1, out));
}

} // namespace

namespace {

// The forms over the core's buffers digest exactly the bytes held and append where they say.
TEST(BufferForms, DigestTheBytesHeld) {
    const Bytes abc = testsupport::bytesOf("abc");
    DataBuffer db;
    EXPECT_TRUE(db.append(abc.data(), abc.size()));
    EXPECT_TRUE(db.ensureCapacity(1000)); // capacity is not content
    StringBuffer sb("abc");

    uint8_t md5a[16], md5b[16];
    _svMd5 md5;
    // One hasher serves both calls, so the second also shows that nothing of the first message
    // remains.
    md5.digestString(sb, md5a);
    md5.digestDb(db, md5b);
    EXPECT_EQ(toHex(oneShot("MD5", abc)), toHex(md5a, 16));
    EXPECT_EQ(toHex(oneShot("MD5", abc)), toHex(md5b, 16));

    DataBuffer out;
    EXPECT_TRUE(out.append("xy", 2));
    EXPECT_TRUE(_svSha1::digestDb(db, out));
    // Two bytes already held plus a 20-byte SHA-1 digest; "xy" is 7879 in hex and must stay in
    // front.
    ASSERT_EQ(22u, out.getSize());
    EXPECT_EQ("7879" + toHex(oneShot("SHA-1", abc)), toHex(out.getData(), out.getSize()));

    const std::pair<bool (*)(const DataBuffer &, uint8_t *), const char *> sha2[] = {
        {_svSha2::calcSha256Db, "SHA-256"}, {_svSha2::calcSha384Db, "SHA-384"}, {_svSha2::calcSha512Db, "SHA-512"}};
    DataBuffer empty;
    for (const auto &f : sha2) {
        Bytes d(64);
        ASSERT_TRUE(f.first(db, d.data()));
        const Bytes expect = oneShot(f.second, abc);
        EXPECT_EQ(toHex(expect), toHex(d.data(), expect.size())) << f.second;
        // Writes over the digest of "abc" in the same array, so a call that returned true without
        // writing would fail the comparison below.
        ASSERT_TRUE(f.first(empty, d.data()));
        EXPECT_EQ(toHex(oneShot(f.second, {})), toHex(d.data(), expect.size())) << f.second;
        EXPECT_FALSE(f.first(db, nullptr));
    }
}

TEST(BufferForms, LowerHex) {
    StringBuffer sb("=");
    // 0x00 must give two digits, and the text already in the buffer is kept.
    const uint8_t bytes[] = {0x00, 0xab, 0xff};
    ASSERT_TRUE(toLowerHex(bytes, 3, sb));
    EXPECT_STREQ("=00abff", sb.getString());
}

TEST(BufferForms, Blake2bDigestAppendsOrRefuses) {
    DataBuffer out;
    EXPECT_TRUE(out.append("z", 1));
    ASSERT_TRUE(blake2bDigest("abc", 3, "key", 3, 32, out));
    _svBlake2b b;
    ASSERT_TRUE(b.init(32, "key", 3));
    b.update("abc", 3);
    uint8_t d[32];
    b.final(d);
    EXPECT_EQ("7a" + toHex(d, 32), toHex(out.getData(), out.getSize()));
    // A digest length of 65 is out of range, and the refusal must leave the buffer at its 1 + 32 =
    // 33 bytes.
    EXPECT_FALSE(blake2bDigest("abc", 3, nullptr, 0, 65, out));
    EXPECT_EQ(33u, out.getSize());
}

// createSha384 hands over an object that the caller must release with deleteObject, the same way
// as one from createNewObject.
TEST(Sha2, HasherIsASarvikObject) {
    _svSha2 *sha = _svSha2::createSha384();
    ASSERT_NE(nullptr, sha);
    EXPECT_TRUE(sha->isAlive());
    SarvikObject::deleteObject(sha);
}

} // namespace

// The NT password hash of the published NTLM example (MS-NLMP section 4.2.2.1.2).
TEST(Md4, DigestOfUtf16TextIsTheNtPasswordHash) {
    sarvik::XString pw;
    pw.setFromUtf8("Password");
    sarvik::DataBuffer out;
    // The same hasher is used twice and must give the same 16 bytes both times, so the expected
    // text is one 32-digit hash repeated.
    sarvik::_svMd4 md4;
    ASSERT_TRUE(md4.digestUtf16Db(pw, out));
    ASSERT_TRUE(md4.digestUtf16Db(pw, out)); // appends a second hash behind the first
    EXPECT_EQ(testsupport::toHex(out.getData(), out.getSize()),
              "a4f49c406510bdcab6824ee7c30fd852a4f49c406510bdcab6824ee7c30fd852");
}
