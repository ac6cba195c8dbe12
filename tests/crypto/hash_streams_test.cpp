// The hashes over buffer sets and data sources: every algorithm against its one-shot digest of the
// same bytes, sources delivering random pieces, copies, refused ids, the abort text of each
// algorithm, and the SHA-256 tree hash's 1 MiB leaves.
#include "common/streamtest.h"

#include "sdk/core/bufferview.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"

#include <memory>

using namespace sarvik;
using namespace streamtest;

namespace {

// Computes the reference digest in one call, starting from an empty buffer, so the result is as
// long as the id's digest. A refusal is recorded as a test failure but does not stop the caller,
// which goes on to compare with whatever the buffer holds.
Bytes digestOf(int id, const Bytes &data) {
    DataBuffer out;
    EXPECT_TRUE(hashBytesToDb(data.data(), static_cast<uint32_t>(data.size()), id, out));
    return toBytes(out);
}

// The ids a data source can be hashed with, and the error each writes when the application stops it.
const struct SourceId {
    int id;
    // Must appear word for word and exactly once in the error log after an abort. Ids that run the
    // same hash share a text, as the two SHA-1 ids and the four SHA-3 ids do.
    const char *abortText;
} kSourceIds[] = {
    {kHashSha1, "Digest SHA1 aborted by application"},
    {kHashSha1_96, "Digest SHA1 aborted by application"},
    {kHashSha384, "SHA-384 aborted by application"},
    {kHashSha512, "SHA-512 aborted by application"},
    {kHashMd2, "Digest MD2 aborted by application"},
    {kHashMd5, "Digest MD5 aborted by application"},
    {kHashSha256, "SHA-256 aborted by application"},
    {kHashMd4, "MD4 aborted by application"},
    {kHashRipemd128, "RIPEMD128 aborted by application"},
    {kHashRipemd160, "RIPEMD160 aborted by application"},
    {kHashRipemd256, "RIPEMD256 aborted by application"},
    {kHashRipemd320, "RIPEMD320 aborted by application"},
    {kHashSha256TreeHash, "SHA256 tree hash aborted by application"},
    {kHashSha3_224, "SHA3 aborted by application"},
    {kHashSha3_256, "SHA3 aborted by application"},
    {kHashSha3_384, "SHA3 aborted by application"},
    {kHashSha3_512, "SHA3 aborted by application"},
};

// Hashes the same bytes once through a source that delivers them in pieces and once with digestOf,
// for each id that a source accepts. The seeds are fixed, so a failing length and id can be
// reproduced.
TEST(HashDataSource, EqualsOneShotOverRandomPieces) {
    std::mt19937 rng(21);
    // Covers the empty source, a single byte, 55 bytes (the longest message whose padding still
    // fits one 64-byte block: 55 + 1 + 8 = 64) and messages long enough to arrive in several
    // pieces.
    for (size_t len : {0u, 1u, 55u, 20000u, 20001u, 100003u}) {
        const Bytes data = randomBytes(len, static_cast<uint32_t>(len) + 5);
        for (const auto &s : kSourceIds) {
            ChunkySource src(data, randomPieces(rng, 25, 30000));
            // The odd lengths 1, 55, 20001 and 100003 run with lateEnd set, while 0 and 20000 run
            // without it, so both ways of ending a source are exercised.
            src.lateEnd = (len % 2) == 1;
            DataBuffer out, copy;
            // The three bytes already in the buffer show that the digest is appended and that
            // earlier content survives.
            EXPECT_TRUE(out.append("pre", 3));
            RecordingLog log;
            // The tree hash is the one id that fails on an empty source; the others return the
            // digest of the empty message, so only this pair skips the comparison.
            if (s.id == kHashSha256TreeHash && len == 0) {
                EXPECT_FALSE(hashDataSource(src, s.id, &copy, out, nullptr, log)) << "a source of nothing has no tree";
                continue;
            }
            ASSERT_TRUE(hashDataSource(src, s.id, &copy, out, nullptr, log)) << s.id << " " << log.allErrors();
            Bytes expected = testsupport::bytesOf("pre");
            const Bytes digest = digestOf(s.id, data);
            expected.insert(expected.end(), digest.begin(), digest.end());
            ASSERT_EQ(toBytes(out), expected) << "id " << s.id << ", " << len << " bytes";
            // Uses the registry length, not the length of the underlying hash: the 96-bit SHA-1 id
            // gives 3 + 12 = 15 bytes here, not 23.
            EXPECT_EQ(out.getSize(), 3u + static_cast<uint32_t>(hashAlgIdToLen(s.id)));
            // The copy receives the raw source bytes without the "pre" prefix, because it is a
            // separate buffer from the digest output.
            EXPECT_EQ(toBytes(copy), data);
        }
    }
}

// Repeats the comparison with a file on disk and without a copy buffer. The size, two mebibytes
// plus 777 bytes, gives the tree hash two full leaves and a short third one.
TEST(HashDataSource, RealFileEqualsOneShot) {
    testsupport::TempDir dir;
    const Bytes data = randomBytes(2 * 1048576 + 777, 8);
    writeFile(dir.file("f.bin"), data);
    for (int id : {kHashSha256, kHashSha3_256, kHashMd5, kHashSha256TreeHash}) {
        _svFileDataSource src;
        LogNull log;
        ASSERT_TRUE(src.openDataSourceFileUtf8(dir.file("f.bin").c_str(), log));
        DataBuffer out;
        ASSERT_TRUE(hashDataSource(src, id, nullptr, out, nullptr, log));
        EXPECT_EQ(toBytes(out), digestOf(id, data)) << id;
    }
}

// Stops each algorithm partway and checks what is left behind: no digest in the output, one error
// text, and a copy that is an exact prefix of the source.
TEST(HashDataSource, AbortMidwayLogsTheAlgorithmsText) {
    TestClock t;
    const Bytes data = randomBytes(3 * 1048576, 9);
    for (const auto &s : kSourceIds) {
        SCOPED_TRACE(s.id);
        const bool tree = s.id == kHashSha256TreeHash;
        // The tree hash is stopped after one whole leaf, the others after 60000 bytes. Both points
        // lie well inside the 3 MiB source, so the hash cannot finish before the abort, and the
        // copy must end at exactly this byte.
        const int64_t stopAt = tree ? 1048576 : 60000;
        AbortAfterBytes pm(static_cast<int64_t>(data.size()), stopAt);
        ChunkySource src(data, {});
        DataBuffer out, copy;
        RecordingLog log;
        EXPECT_FALSE(hashDataSource(src, s.id, &copy, out, &pm.monitor, log));
        EXPECT_EQ(out.getSize(), 0u) << "nothing appended";
        EXPECT_EQ(log.countError(s.abortText), 1) << log.allErrors();
        EXPECT_EQ(copy.getSize(), static_cast<uint32_t>(stopAt)) << "the copy holds exactly what was read";
        EXPECT_EQ(toBytes(copy), Bytes(data.begin(), data.begin() + stopAt));
    }
}

// Covers two kinds of failure: a source that breaks after delivering data, and an id that is
// turned down before the source is used. Neither may leave a partial result in the output.
TEST(HashDataSource, FailedReadsAndRefusedIds) {
    const Bytes data = randomBytes(50000, 10);
    for (const auto &s : kSourceIds) {
        ChunkySource src(data, {20000});
        // Reads are counted from zero: read 0 delivers 20000 bytes and read 1 fails, so the hash
        // has already taken in data when the error arrives.
        src.failAtRead = 1;
        DataBuffer out;
        LogNull log;
        EXPECT_FALSE(hashDataSource(src, s.id, nullptr, out, nullptr, log)) << s.id;
        EXPECT_EQ(out.getSize(), 0u);
    }
    // These ids have no source form. hashBytes falls back to SHA-1 for ids such as 0 or 23, but a
    // data source refuses them. 99 and -1 lie outside the registry altogether.
    for (int id : {0, 6, 13, 14, 16, 18, 23, 24, 25, 26, 27, 99, -1}) {
        ChunkySource src(data, {});
        DataBuffer out;
        RecordingLog log;
        EXPECT_FALSE(hashDataSource(src, id, nullptr, out, nullptr, log)) << id;
        // Compares the whole log, so the error must come first, the numeric id second, and nothing
        // else may be written.
        EXPECT_EQ(log.messages(), (std::vector<std::string>{"E:Invalid hash algorithm ID for hashing data source",
                                                            "D:hashAlg=" + std::to_string(id)}));
        // The id has to be checked before the first read, so a refused call leaves the source
        // where it was.
        EXPECT_EQ(src.reads, 0) << "nothing read";
    }
}

TEST(HashDataSource, SourceFormsWriteNothingOnFailureExceptTheLegacyOnes) {
    const Bytes data = randomBytes(30000, 11);
    LogNull log;
    uint8_t out[64];
    // Builds a new source for each call, since a source that has been read cannot serve the next
    // one. The temporary lives until the end of the full expression, which is long enough for the
    // call that uses it.
    auto failing = [&] {
        auto src = std::make_unique<ChunkySource>(data, std::vector<uint32_t>{20000});
        src->failAtRead = 1;
        return src;
    };
    // The fill value marks untouched bytes. The three calls below share the buffer, and one
    // comparison afterwards proves that none of them wrote to it.
    std::memset(out, 0xAA, sizeof(out));
    EXPECT_FALSE(_svSha2::calcSha256Source(*failing(), out, nullptr, log, nullptr));
    EXPECT_FALSE(sha3_512DigestSource(*failing(), out, nullptr, log, nullptr));
    EXPECT_FALSE(_svSha2::calcSha256TreeHashSource(*failing(), out, nullptr, log, nullptr))
        << "a failed read is not a tree of what came before";
    EXPECT_EQ(Bytes(out, out + 64), Bytes(64, 0xAA));
    // MD5 and its kin write the digest of what was read; callers ignore it on false.
    _svMd5 md5;
    // Has to come after the fill check, because this call does write into the buffer although it
    // returns false.
    EXPECT_FALSE(md5.digestSource(*failing(), nullptr, log, out, nullptr));
    // Only read 0 succeeded, so the expected digest covers the first 20000 of the 30000 bytes.
    EXPECT_EQ(Bytes(out, out + 16), digestOf(kHashMd5, Bytes(data.begin(), data.begin() + 20000)));
    EXPECT_FALSE(_svSha2::calcSha384Source(*failing(), nullptr, nullptr, log, nullptr));
    EXPECT_FALSE(sha1DigestSource(*failing(), nullptr, log, nullptr, nullptr));
}

TEST(TreeHashSource, LeavesAreCutAtExactlyOneMebibyte) {
    // Short, irregular reads must not move the leaf edges: the root equals the range form.
    std::mt19937 rng(12);
    // One byte short of a leaf, exactly one leaf, one byte into a second leaf, three leaves plus a
    // 5-byte fourth, and five full leaves with no remainder.
    for (size_t len : {1048575u, 1048576u, 1048577u, 3 * 1048576u + 5, 5 * 1048576u}) {
        const Bytes data = randomBytes(len, static_cast<uint32_t>(len));
        uint8_t expected[32], got[32];
        ASSERT_TRUE(_svSha2::calcSha256TreeHash(data.data(), static_cast<uint32_t>(len), expected));
        ChunkySource src(data, randomPieces(rng, 20, 400000));
        LogNull log;
        ASSERT_TRUE(_svSha2::calcSha256TreeHashSource(src, got, nullptr, log, nullptr));
        EXPECT_EQ(Bytes(got, got + 32), Bytes(expected, expected + 32)) << len;
    }
}

// Ranges of a message cut at the given offsets.
struct Ranges {
    // Takes the cuts by value because it adds the message end as the last one. "abc" with the cut
    // 2 becomes the ranges "ab" and "c". Cuts must be ascending and within the message, or the
    // subtraction wraps around.
    Ranges(const Bytes &msg, std::vector<size_t> cuts) {
        size_t start = 0;
        cuts.push_back(msg.size());
        for (size_t cut : cuts) {
            set.addRange(msg.data() + start, static_cast<uint32_t>(cut - start));
            start = cut;
        }
    }
    _svBufferSet set;
};

TEST(HashBufferSet, EqualsHashingTheConcatenation) {
    const Bytes abc = testsupport::bytesOf("abc");
    Ranges abAndC(abc, {2});
    LogNull log;
    for (int id = 0; id <= 28; ++id) {
        // Both buffers start as zeros and are compared over all 64 bytes, so a difference in how
        // much gets written shows up as well, and so does output left by a refused call.
        uint8_t a[64] = {}, b[64] = {};
        hashBytes(abc.data(), 3, id, a);
        // A tree combine takes whole 32-byte digests: three bytes are refused either way.
        EXPECT_EQ(hashBufferSet(abAndC.set, id, b, log), id != kHashSha256TreeCombine) << id;
        EXPECT_EQ(Bytes(a, a + 64), Bytes(b, b + 64)) << id;
    }
    std::mt19937 rng(13);
    const Bytes msg = randomBytes(300000, 14);
    std::vector<size_t> cuts;
    // Steps of 0 to 1999 bytes, ending at 255 cuts or at the end of the message. With the closing
    // range added by Ranges, that makes at most 256 ranges.
    for (size_t pos = 0; cuts.size() < 255;) {
        pos += rng() % 2000;
        if (pos >= msg.size()) break;
        cuts.push_back(pos); // repeated offsets make empty ranges
    }
    Ranges many(msg, cuts);
    for (int id : {1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 17, 19, 20, 21, 22}) {
        uint8_t a[64] = {}, b[64] = {};
        hashBytes(msg.data(), static_cast<uint32_t>(msg.size()), id, a);
        ASSERT_TRUE(hashBufferSet(many.set, id, b, log));
        EXPECT_EQ(Bytes(a, a + 64), Bytes(b, b + 64)) << id;
    }
    EXPECT_FALSE(hashBufferSet(abAndC.set, kHashSha256, nullptr, log));
    // A set without ranges counts as the empty message, not as an error.
    _svBufferSet empty;
    uint8_t e[32], x[32];
    ASSERT_TRUE(hashBufferSet(empty, kHashSha256, e, log));
    hashBytes(nullptr, 0, kHashSha256, x);
    EXPECT_EQ(Bytes(e, e + 32), Bytes(x, x + 32));
}

TEST(HashBufferSet, AlgorithmForms) {
    const Bytes msg = randomBytes(1000, 15);
    // The cuts give ranges of 1, 0, 63, 436, 499 and 1 bytes, so an empty range and single-byte
    // ranges are included.
    Ranges r(msg, {1, 1, 64, 500, 999});
    LogNull log;
    uint8_t out[64];
    // Reads the shared output buffer, so it must run directly after the call it checks, before the
    // next algorithm overwrites the result.
    auto check = [&](int id, unsigned len) { EXPECT_EQ(Bytes(out, out + len), digestOf(id, msg)) << id; };
    sha1DigestBufferSet(r.set, out, log);
    check(kHashSha1, 20);
    ASSERT_TRUE(_svSha2::calcSha256BufferSet(r.set, out, log));
    check(kHashSha256, 32);
    ASSERT_TRUE(_svSha2::calcSha384BufferSet(r.set, out, log));
    check(kHashSha384, 48);
    ASSERT_TRUE(_svSha2::calcSha512BufferSet(r.set, out, log));
    check(kHashSha512, 64);
    ASSERT_TRUE(sha3_224DigestBufferSet(r.set, out));
    check(kHashSha3_224, 28);
    ASSERT_TRUE(sha3_256DigestBufferSet(r.set, out));
    check(kHashSha3_256, 32);
    ASSERT_TRUE(sha3_384DigestBufferSet(r.set, out));
    check(kHashSha3_384, 48);
    ASSERT_TRUE(sha3_512DigestBufferSet(r.set, out));
    check(kHashSha3_512, 64);
    EXPECT_FALSE(sha3_256DigestBufferSet(r.set, nullptr));
    _svMd5 md5;
    md5.digestBufferSet(r.set, out);
    check(kHashMd5, 16);
    _svMd2 md2;
    md2.digestBufferSet(r.set, out);
    check(kHashMd2, 16);
}

TEST(HashBufferSet, HmacOverRangesOneOnward) {
    const Bytes msg = randomBytes(777, 16);
    // At 100 bytes the key exceeds the 64-byte block of MD5, SHA-1, SHA-256 and RIPEMD-160, so
    // HMAC hashes it first. It is shorter than the blocks of SHA-384, SHA-512 and SHA3-256, where
    // it is padded with zeros.
    const Bytes key = randomBytes(100, 17);
    LogNull log;
    for (int id : {kHashMd5, kHashSha1, kHashSha256, kHashSha384, kHashSha512, kHashSha3_256, kHashRipemd160}) {
        _svBufferSet set;
        set.addRange("ignored", 7); // range 0 is the MAC's own
        // The ranges of 300, 0 and 477 bytes add up to the 777-byte message. If the text in range
        // 0 entered the MAC, the result would differ from hmacBytes.
        set.addRange(msg.data(), 300);
        set.addRange(msg.data() + 300, 0);
        set.addRange(msg.data() + 300, 477);
        uint8_t a[64] = {}, b[64] = {};
        ASSERT_TRUE(Hmac::hmacBytes(msg.data(), 777, key.data(), 100, id, a, log));
        ASSERT_TRUE(Hmac::hmacBufferSet(set, key.data(), 100, id, b, log));
        EXPECT_EQ(Bytes(a, a + 64), Bytes(b, b + 64)) << id;
        DataBuffer db;
        EXPECT_TRUE(db.append("x", 1));
        ASSERT_TRUE(Hmac::hmacBufferSetDb(set, key.data(), 100, id, db, log));
        EXPECT_EQ(db.getSize(), 1u + static_cast<uint32_t>(hashAlgIdToLen(id)));
        EXPECT_EQ(0, std::memcmp(db.getData() + 1, a, hashAlgIdToLen(id)));
    }
    _svBufferSet onlyKeyRange;
    onlyKeyRange.addRange(nullptr, 0);
    uint8_t a[32], b[32];
    ASSERT_TRUE(Hmac::hmacBytes(nullptr, 0, key.data(), 32, kHashSha256, a, log));
    ASSERT_TRUE(Hmac::hmacBufferSet(onlyKeyRange, key.data(), 32, kHashSha256, b, log));
    EXPECT_EQ(Bytes(a, a + 32), Bytes(b, b + 32)) << "no message ranges: the empty message";
    EXPECT_FALSE(Hmac::hmacBufferSet(onlyKeyRange, key.data(), 32, kHashSha256, nullptr, log));
}

} // namespace
