// The inflater's decoding core: streams made by zlib at every level and strategy, Deflate64 made
// by 7-Zip, and hand-built streams for the format's corner cases and for hostile input.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <random>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "compress_testutil.h"
#include "sdk/codecs/inflate.h"

using codectest::str;
using compresstest::BitWriter;
using compresstest::Bytes;
using compresstest::Canonical;
using compresstest::decodeCore;
using compresstest::fixedDistance;
using compresstest::fixedLiteral;
using sarvik::InflateState;

namespace {

// Calling adler32 with a null buffer gives the start value 1, so empty data hashes to 1, the
// trailer value the hand-built zlib streams below carry.
uint32_t adlerOf(const Bytes &b) {
    return static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), b.data(), static_cast<uInt>(b.size())));
}

class InflateCorpusTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, since making the corpus is shared work. Without python3 the
    // directory still exists but files_ stays empty, and SetUp then stops each test. The directory
    // has to outlive the tests, because they read the corpus from disk as they go.
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        if (testsupport::haveProgram("python3")) files_ = compresstest::makeCorpus(dir_->path(), error_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The program check comes first, so a missing python3 is told apart from a script that ran and
    // failed; the second case shows the text makeCorpus left in error_.
    void SetUp() override {
        if (!testsupport::haveProgram("python3")) SKIP_OR_FAIL() << "python3 is needed to make the corpus";
        ASSERT_FALSE(files_.empty()) << "make_streams.py failed: " << error_;
    }
    // The corpus files whose names hold every one of the parts. A filter that matches nothing fails
    // the test, so a renamed corpus cannot pass by checking nothing.
    static std::vector<compresstest::CorpusFile> matching(std::initializer_list<const char *> parts) {
        std::vector<compresstest::CorpusFile> out;
        for (const auto &f : files_) {
            // Starts true and is narrowed by each part, so an empty list of parts would select
            // every file.
            bool all = true;
            for (const char *p : parts)
                all = all && f.path.find(p) != std::string::npos;
            if (all) out.push_back(f);
        }
        // A non-fatal check, as the fatal ASSERT macros can't be used in a function that returns a
        // value. The caller then loops over nothing, but the test is already marked as failed.
        EXPECT_FALSE(out.empty()) << "no corpus file matches";
        return out;
    }
    // Static because googletest builds a new fixture object for each test, while the corpus is
    // made once in the static SetUpTestSuite.
    static testsupport::TempDir *dir_;
    static std::string error_;
    static std::vector<compresstest::CorpusFile> files_;
};
testsupport::TempDir *InflateCorpusTest::dir_ = nullptr;
std::string InflateCorpusTest::error_;
std::vector<compresstest::CorpusFile> InflateCorpusTest::files_;

TEST_F(InflateCorpusTest, EveryLevelAndStrategyDecodes) {
    for (const auto &f : files_) {
        SCOPED_TRACE(f.path);
        const Bytes z = compresstest::readBytes(f.path);
        const Bytes expected = compresstest::readBytes(f.input);
        const auto r = decodeCore(z, f.zlib, false);
        // A fatal check: the first file that doesn't finish ends the test, and SCOPED_TRACE names
        // that file.
        ASSERT_EQ(r.last, InflateState::kFinished) << "error " << r.error;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers in full.
        EXPECT_TRUE(r.out == expected);
        // Nothing follows the stream in a corpus file, so the decoder must have used the input to
        // its last byte, the zlib trailer included where there is one.
        EXPECT_EQ(r.pastEnd, 0u);
    }
}

TEST_F(InflateCorpusTest, PiecesOfAnySizeGiveTheSameOutput) {
    // A fixed seed makes the piece sizes the same on every run, so a failing size can be
    // reproduced.
    std::mt19937 rng(116);
    for (const auto &f : matching({".l6.sdefault.w15."})) {
        SCOPED_TRACE(f.path);
        const Bytes z = compresstest::readBytes(f.path);
        const Bytes expected = compresstest::readBytes(f.input);
        // One-byte pieces split every field, the zlib trailer among them; odd sizes land
        // everywhere else.
        for (size_t piece : {size_t(1), size_t(2) + rng() % 30, size_t(4000) + rng() % 9000}) {
            // The three sizes are 1, then 2 to 31, then 4,000 to 12,999, the last two drawn anew
            // for each file. Single bytes mean one piece per input byte, so files above 60,000
            // compressed bytes run with the two larger sizes only.
            if (piece == 1 && z.size() > 60000) continue;
            const auto r = decodeCore(z, f.zlib, false, piece);
            ASSERT_EQ(r.last, InflateState::kFinished) << "piece " << piece << " error " << r.error;
            EXPECT_TRUE(r.out == expected) << "piece " << piece;
        }
    }
}

TEST_F(InflateCorpusTest, ZlibTrailerAndBytesAfterTheStream) {
    // Both parts must be in the name, so only zlib-wrapped files come through and the loop can
    // pass true for the zlib flag.
    for (const auto &f : matching({".zlib.", ".l9.sdefault.w15."})) {
        SCOPED_TRACE(f.path);
        Bytes z = compresstest::readBytes(f.path);
        const Bytes expected = compresstest::readBytes(f.input);
        // Five bytes that don't belong to the stream. The decoder has to stop before them and
        // report exactly that many as unused, which is what a caller needs to find the data behind
        // a stream.
        z.insert(z.end(), {'N', 'E', 'X', 'T', '!'});
        for (size_t piece : {size_t(0), size_t(3)}) {
            const auto r = decodeCore(z, true, false, piece);
            ASSERT_EQ(r.last, InflateState::kFinished);
            EXPECT_TRUE(r.out == expected);
            // With 3-byte pieces the last call holds some stream bytes and the start of "NEXT!".
            EXPECT_EQ(r.pastEnd, 5u) << "piece " << piece;
        }
        // The trailer is the Adler-32 of the data, read big-endian.
        sarvik::InflateState st;
        // A second decode, straight on the state object, because the trailer value is read from
        // the state after the stream has ended.
        st.setZlibFormat(true);
        const uint8_t *in = z.data();
        // The window has to be handed over with outputTaken before decoding can go on, so the loop
        // repeats on kWindowFull and leaves on any other result. The output itself is dropped
        // here, as the runs above have compared it.
        while (st.decodeSome(in, z.data() + z.size()) == InflateState::kWindowFull)
            st.outputTaken();
        EXPECT_EQ(st.getTrailerAdler(), adlerOf(expected));
    }
}

// Every prefix of a stream is an unfinished stream: never a crash, never a success, and the output
// is always a prefix of the data.
TEST_F(InflateCorpusTest, TruncatedStreamsNeverFinish) {
    for (const auto &f : matching({".l6.sdefault.w15."})) {
        SCOPED_TRACE(f.path);
        const Bytes z = compresstest::readBytes(f.path);
        const Bytes expected = compresstest::readBytes(f.input);
        // Streams of up to 600 bytes are cut at every length; longer ones at about 60 evenly
        // spaced places. A stream of 6,000 bytes gives a stride of 100 and the prefixes 0, 100,
        // 200 up to 5,900.
        const size_t stride = z.size() > 600 ? z.size() / 60 : 1;
        // Starts with the empty prefix and stops short of the full size, since the complete stream
        // would rightly finish. For zlib files a cut inside the trailer counts as unfinished too,
        // even if all the data is out by then.
        for (size_t n = 0; n < z.size(); n += stride) {
            const auto r = decodeCore(Bytes(z.begin(), z.begin() + n), f.zlib, false);
            ASSERT_EQ(r.last, InflateState::kNeedInput) << "prefix " << n;
            // Must come before the comparison: std::equal with three iterators reads as many bytes
            // from expected as r.out holds, and would run past its end if the output were longer.
            ASSERT_LE(r.out.size(), expected.size());
            ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), expected.begin())) << "prefix " << n;
        }
    }
}

// Corrupted streams end in an error or in some output, within bounds (the sanitizers watch every
// access); the zlib trailer that catches the rest is compared by the zlib-stream reader.
TEST_F(InflateCorpusTest, BitFlipsStayInBounds) {
    std::mt19937 rng(1950);
    int failures = 0;
    // Levels 1 and 9 are searched separately because matching wants all its parts in one name; the
    // two lists are then joined.
    std::vector<compresstest::CorpusFile> files = matching({".l1.sdefault.w15."});
    for (const auto &f : matching({".l9.sdefault.w15."}))
        files.push_back(f);
    for (const auto &f : files) {
        const Bytes z = compresstest::readBytes(f.path);
        const Bytes expected = compresstest::readBytes(f.input);
        // Leaves out tiny streams, and with them an empty one, for which the modulo below would
        // divide by zero.
        if (z.size() < 8) continue;
        for (int i = 0; i < 24; ++i) {
            Bytes bad = z;
            // Flips one bit at a random place. XOR with a single set bit changes the byte whatever
            // it held, so the stream always differs from the good one.
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            const auto r = decodeCore(bad, f.zlib, false);
            // Failure isn't demanded of each stream, since a flipped literal bit, for example, may
            // still decode to other data. Where the decoder does fail, it must give a positive
            // error number, because 0 stands for no error in these tests.
            if (r.last == InflateState::kFailed) {
                ++failures;
                EXPECT_GT(r.error, 0);
            }
        }
    }
    // Over all files and flips at least one must be noticed; otherwise a decoder that never
    // reported an error would pass the loop above.
    EXPECT_GT(failures, 0);
}

// A stored block, then the given blocks.
Bytes storedThen(const std::string &stored, const std::function<void(BitWriter &)> &rest) {
    BitWriter w;
    // Not the final block, so the decoder must go on to whatever rest writes.
    w.bits(0, 1);
    w.bits(0, 2);
    // The length fields of a stored block start on a byte boundary, so the bits left over after
    // the 3-bit header are skipped.
    w.align();
    w.bits(static_cast<uint32_t>(stored.size()), 16);
    // NLEN is the one's complement of LEN in 16 bits: 0xFFFF for an empty block, 0xFFFC for 3
    // bytes. LEN has 16 bits too, so stored may hold at most 65,535 bytes.
    w.bits(static_cast<uint32_t>(~stored.size()) & 0xFFFF, 16);
    for (char c : stored)
        w.byte(static_cast<uint8_t>(c));
    rest(w);
    return w.finish();
}

// Writes the 3-bit header alone: the final flag, then type 1 for the fixed Huffman codes. The
// caller has to write the symbols and the closing 256.
void fixedBlockStart(BitWriter &w, bool final = true) {
    w.bits(final ? 1 : 0, 1);
    w.bits(1, 2);
}

// One stream, the two format flags for decodeCore, and the result it must give. The cases are
// filled in by position, so the order of the fields matters.
struct HandCase {
    const char *name;
    Bytes stream;
    bool zlib;
    bool deflate64;
    int error;          // 0: the stream must finish
    std::string output; // everything written, also before an error
};

std::vector<HandCase> handCases() {
    std::vector<HandCase> cases;
    // Wraps a body in a single final block with fixed codes. The body writes its own end-of-block
    // symbol, so an error case can leave it out.
    auto fixed = [](std::function<void(BitWriter &)> body) {
        BitWriter w;
        fixedBlockStart(w);
        body(w);
        return w.finish();
    };

    // An empty stored block adds no output but moves the bit position to a byte boundary; the next
    // block header has to be read from there.
    cases.push_back({"empty stored block then fixed",
                     storedThen("",
                                [](BitWriter &w) {
                                    fixedBlockStart(w);
                                    fixedLiteral(w, 'A');
                                    fixedLiteral(w, 256);
                                }),
                     false, false, 0, "A"});
    {
        BitWriter w;
        w.bits(0, 1);
        w.bits(0, 2);
        w.align();
        w.bits(3, 16);
        w.bits(0xFFFC, 16);
        for (char c : std::string("abc"))
            w.byte(static_cast<uint8_t>(c));
        w.bits(1, 1);
        w.bits(0, 2);
        w.align();
        // LEN 5 would need NLEN 0xFFFA. No data follows, since the block must be refused on its
        // lengths alone, while the "abc" of the block before still has to come out.
        w.bits(5, 16);
        w.bits(0x1234, 16); // not the complement
        cases.push_back({"stored NLEN mismatch", w.finish(), false, false, InflateState::kErrStoredLength, "abc"});
    }
    // Symbol 285 is length 258 and distance symbol 0 is distance 1, so the match copies bytes it
    // has just written itself. One literal and 258 copies make 259 times 'a'; a block copy that
    // ignored the overlap would get this wrong.
    cases.push_back({"distance 1 length 258", fixed([](BitWriter &w) {
                         fixedLiteral(w, 'a');
                         fixedLiteral(w, 285);
                         fixedDistance(w, 0);
                         fixedLiteral(w, 256);
                     }),
                     false, false, 0, std::string(259, 'a')});
    // Only one byte has been written, so distance 2 points before the start of the data. The
    // decoder must compare distances with the bytes produced so far, not just with the window
    // size.
    cases.push_back({"distance before the first byte", fixed([](BitWriter &w) {
                         fixedLiteral(w, 'a');
                         fixedLiteral(w, 257);
                         fixedDistance(w, 1); // distance 2
                         fixedLiteral(w, 256);
                     }),
                     false, false, InflateState::kErrDistanceTooFar, "a"});
    // Even the smallest distance, 1, is too far when nothing has been written yet.
    cases.push_back({"match as the very first symbol", fixed([](BitWriter &w) {
                         fixedLiteral(w, 257);
                         fixedDistance(w, 0);
                     }),
                     false, false, InflateState::kErrDistanceTooFar, ""});
    // The fixed code assigns bit patterns to 286 and 287 although no length belongs to them, so
    // the decoder can meet them in a block whose code is valid.
    cases.push_back({"reserved literal/length symbol 286", fixed([](BitWriter &w) {
                         fixedLiteral(w, 'x');
                         fixedLiteral(w, 286);
                     }),
                     false, false, InflateState::kErrLiteralSymbol, "x"});
    // Fixed distance codes are plain 5-bit numbers, so 30 can be written in any stream, but only
    // Deflate64 gives it a meaning. The 14 zero bits are the extra bits it would have there.
    cases.push_back({"distance code 30 outside Deflate64", fixed([](BitWriter &w) {
                         fixedLiteral(w, 'x');
                         fixedLiteral(w, 257);
                         fixedDistance(w, 30);
                         w.bits(0, 14);
                     }),
                     false, false, InflateState::kErrDistanceSymbol, "x"});
    {
        BitWriter w;
        w.bits(1, 1);
        w.bits(3, 2);
        cases.push_back({"reserved block type 3", w.finish(), false, false, InflateState::kErrBlockType, ""});
    }

    // Dynamic blocks: literal 'a' and end-of-block, one distance code.
    std::vector<int> litA(257, 0);
    // Two codes of length 1 use up the code space exactly (1/2 + 1/2), so this literal code is
    // complete and the cases built on it depend on the rest of the header.
    litA['a'] = 1;
    litA[256] = 1;
    {
        // The first code-length symbol is 16: it repeats length 0.
        std::vector<std::pair<int, int>> seq = {{16, 3},       {18, 91 - 11}, {1, 0}, {18, 127},
                                                {18, 20 - 11}, {1, 0},        {1, 0}};
        // The sequence must fill 257 + 1 = 258 lengths. Symbol 16 with extra 3 gives 6 zeros and
        // 18 gives 91 more, which reaches 'a' at 97; its length is 1. Then 138 and 20 zeros lead
        // to 256, and the last two entries give lengths 1 to end-of-block and to the distance
        // code.
        BitWriter w;
        compresstest::dynamicHeader(w, true, 257, 1, compresstest::fullCodeLengthCode(), seq);
        const Canonical lit(litA);
        lit.put(w, 'a');
        lit.put(w, 'a');
        lit.put(w, 256);
        cases.push_back({"first code-length symbol 16", w.finish(), false, false, 0, "aa"});
    }
    {
        // A repeat of 6 where only the single distance length is left: the surplus is dropped.
        auto seq = compresstest::plainSequence(litA);
        // The last length before it is the 1 of symbol 256, so the repeat gives the distance code
        // length 1 and the other five copies have no place to go.
        seq.push_back({16, 3});
        BitWriter w;
        compresstest::dynamicHeader(w, true, 257, 1, compresstest::fullCodeLengthCode(), seq);
        const Canonical lit(litA);
        lit.put(w, 'a');
        lit.put(w, 256);
        cases.push_back({"repeat past the last length", w.finish(), false, false, 0, "a"});
    }
    // Builds a final dynamic block from the code lengths. The same vectors feed the header and the
    // Canonical codes given to the body, so the symbols written always fit the header. An empty
    // body suits cases that must fail on the header.
    auto dynamic = [](const std::vector<int> &lit, const std::vector<int> &dist,
                      std::function<void(BitWriter &, const Canonical &, const Canonical &)> body) {
        std::vector<int> all = lit;
        // Literal and distance lengths travel as one run in the header, literals first, and the
        // two counts tell the decoder where to split it.
        all.insert(all.end(), dist.begin(), dist.end());
        BitWriter w;
        compresstest::dynamicHeader(w, true, static_cast<int>(lit.size()), static_cast<int>(dist.size()),
                                    compresstest::fullCodeLengthCode(), compresstest::plainSequence(all));
        body(w, Canonical(lit), Canonical(dist));
        return w.finish();
    };
    {
        // Lengths 2, 2 and 1 fill the code space (1/4 + 1/4 + 1/2), so only the distance code is
        // incomplete here.
        std::vector<int> lit(258, 0);
        lit['a'] = 2;
        lit[256] = 2;
        lit[257] = 1; // length 3
        // One distance code of length 1: allowed although incomplete.
        cases.push_back({"single distance code",
                         dynamic(lit, {1},
                                 [](BitWriter &w, const Canonical &l, const Canonical &d) {
                                     l.put(w, 'a');
                                     l.put(w, 257);
                                     // Distance symbol 0 is distance 1, so the match of length 3
                                     // repeats the 'a' and the output has four of them.
                                     d.put(w, 0);
                                     l.put(w, 256);
                                 }),
                         false, false, 0, "aaaa"});
        cases.push_back({"the unused half of a single distance code",
                         dynamic(lit, {1},
                                 [](BitWriter &w, const Canonical &l, const Canonical &) {
                                     l.put(w, 'a');
                                     l.put(w, 257);
                                     // The single distance code is the bit 0. The bit 1 belongs to
                                     // no code and must be refused rather than read as the same
                                     // symbol.
                                     w.bits(1, 1);
                                 }),
                         false, false, InflateState::kErrDistanceCode, "a"});
    }
    {
        // Three codes of length 1 claim 3/2 of the code space.
        std::vector<int> over(257, 0);
        over['a'] = over['b'] = over[256] = 1;
        cases.push_back({"over-subscribed literal code",
                         dynamic(over, {1}, [](BitWriter &, const Canonical &, const Canonical &) {}), false, false,
                         InflateState::kErrCodeSet, ""});
        std::vector<int> incomplete(257, 0);
        // Two codes of length 2 fill only half of the space. The exception for a single distance
        // code doesn't extend to literals.
        incomplete['a'] = incomplete[256] = 2;
        cases.push_back({"incomplete literal code",
                         dynamic(incomplete, {1}, [](BitWriter &, const Canonical &, const Canonical &) {}), false,
                         false, InflateState::kErrCodeSet, ""});
        // The code is complete, but symbol 256 has length 0, so a block using it could not end.
        std::vector<int> noEnd(257, 0);
        noEnd['a'] = noEnd['b'] = 1;
        cases.push_back({"no end-of-block code",
                         dynamic(noEnd, {1}, [](BitWriter &, const Canonical &, const Canonical &) {}), false, false,
                         InflateState::kErrCodeSet, ""});
        // litA is a valid literal code, so the error can only come from the three distance codes
        // of length 1.
        std::vector<int> overDist = {1, 1, 1};
        cases.push_back({"over-subscribed distance code",
                         dynamic(litA, overDist, [](BitWriter &, const Canonical &, const Canonical &) {}), false,
                         false, InflateState::kErrCodeSet, ""});
    }
    {
        BitWriter w;
        // Nineteen codes of length 1 overfill the code that describes the other lengths. The
        // sequence is empty because the decoder must stop before reading it, and with an error
        // number of its own.
        compresstest::dynamicHeader(w, true, 257, 1, std::vector<int>(19, 1), {});
        cases.push_back(
            {"over-subscribed code-length code", w.finish(), false, false, InflateState::kErrCodeLengthCode, ""});
        BitWriter w2;
        std::vector<int> cl(19, 0);
        // Two codes of length 2 leave half of the space unused, which isn't allowed for this code
        // either.
        cl[1] = 2;
        cl[0] = 2;
        compresstest::dynamicHeader(w2, true, 257, 1, cl, {});
        cases.push_back(
            {"incomplete code-length code", w2.finish(), false, false, InflateState::kErrCodeLengthCode, ""});
    }

    // The zlib header: deflate, a window of at most 32 KB, no dictionary, check value.
    auto zlibWith = [](uint8_t cmf, uint8_t flg) {
        // After the two header bytes, 0x03 0x00 is a final fixed block holding just end-of-block,
        // and the last four bytes are the Adler-32 of no data, 1. A good header therefore finishes
        // with empty output.
        Bytes b = {cmf, flg, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};
        return b;
    };
    // Raises FLG until the 16-bit header is a multiple of 31, so that a case fails for the field
    // it is about and not for the check value. For CMF 0x08, 2,048 leaves 2, so FLG becomes 29. At
    // most 30 is added, which leaves the dictionary bit 0x20 as the caller set it.
    auto checked = [](uint8_t cmf, uint8_t flgHigh) {
        uint8_t flg = flgHigh;
        while ((cmf * 256 + flg) % 31)
            ++flg;
        return flg;
    };
    cases.push_back({"zlib header accepted", zlibWith(0x78, 0x9C), true, false, 0, ""});
    cases.push_back({"zlib header with a small window", zlibWith(0x08, checked(0x08, 0)), true, false, 0, ""});
    cases.push_back({"zlib FDICT", zlibWith(0x78, checked(0x78, 0x20)), true, false, InflateState::kErrZlibHeader, ""});
    cases.push_back({"zlib method 7", zlibWith(0x77, checked(0x77, 0)), true, false, InflateState::kErrZlibHeader, ""});
    // CINFO 8 would mean a 64 KB window, twice what the format allows.
    cases.push_back({"zlib CINFO 8", zlibWith(0x88, checked(0x88, 0)), true, false, InflateState::kErrZlibHeader, ""});
    // 0x789C is a multiple of 31; one more leaves the remainder 1.
    cases.push_back({"zlib check value", zlibWith(0x78, 0x9D), true, false, InflateState::kErrZlibHeader, ""});
    return cases;
}

TEST(InflateHandBuilt, CornerCasesAndHostileInput) {
    for (const auto &c : handCases()) {
        SCOPED_TRACE(c.name);
        // With one-byte pieces the decoder has to stop and resume inside headers, codes and extra
        // bits, and must still arrive at the same error number and output.
        for (size_t piece : {size_t(0), size_t(1)}) {
            const auto r = decodeCore(c.stream, c.zlib, c.deflate64, piece);
            if (c.error) {
                EXPECT_EQ(r.last, InflateState::kFailed) << "piece " << piece;
                EXPECT_EQ(r.error, c.error) << "piece " << piece;
            } else {
                EXPECT_EQ(r.last, InflateState::kFinished) << "piece " << piece << " error " << r.error;
            }
            // Compared for failing streams too: bytes decoded before the error must be delivered,
            // and nothing after them.
            EXPECT_EQ(str(r.out), c.output) << "piece " << piece;
        }
    }
}

// Deflate64's long matches: 40,000 stored bytes, then distance code 30 (32,769 back) with length
// code 285 carrying 16 extra bits (65,538 bytes), then distance code 31 at its farthest (65,536).
TEST(InflateDeflate64, LongLengthsAndFarDistances) {
    // 40,000 bytes are enough for a distance of 32,769. Random content makes a copy from a wrong
    // distance show up in the comparison.
    std::string data(40000, 0);
    std::mt19937 rng(64);
    for (auto &c : data)
        c = static_cast<char>(rng());
    // Stored blocks hold at most 65,535 bytes; 40,000 fit one.
    const Bytes stream = storedThen(data, [](BitWriter &w) {
        fixedBlockStart(w, false);
        fixedLiteral(w, 285);
        // In Deflate64 symbol 285 has base 3 and 16 extra bits, so 65,535 gives 65,538 bytes, more
        // than the whole 64 KB window. The copy has to carry on across window flushes.
        w.bits(65535, 16);
        fixedDistance(w, 30);
        w.bits(0, 14);
        fixedLiteral(w, 256);
        fixedBlockStart(w);
        fixedLiteral(w, 257); // length 3
        fixedDistance(w, 31);
        // Distance symbol 31 starts at 49,153; with all 14 extra bits set it reaches 65,536, the
        // full size of the window.
        w.bits(16383, 14);
        fixedLiteral(w, 256);
    });
    std::string expected = data;
    // Copied byte by byte, since the match is longer than its distance: after 32,769 bytes it
    // reads what it has itself appended.
    for (uint32_t i = 0; i < 65538; ++i)
        expected.push_back(expected[expected.size() - 32769]);
    for (int i = 0; i < 3; ++i)
        expected.push_back(expected[expected.size() - 65536]);
    for (size_t piece : {size_t(0), size_t(7)}) {
        const auto r = decodeCore(stream, false, true, piece);
        ASSERT_EQ(r.last, InflateState::kFinished) << r.error;
        EXPECT_TRUE(str(r.out) == expected);
    }
    // The same stream read as plain DEFLATE: code 285 is length 258 without extra bits, so the
    // bits that follow are misread; it must fail cleanly.
    const auto plain = decodeCore(stream, false, false);
    // The 16 one bits after symbol 285 show why: plain DEFLATE reads the first five as distance
    // code 31, which it doesn't have.
    EXPECT_EQ(plain.last, InflateState::kFailed);
}

// A ZIP entry compressed by 7-Zip with Deflate64; the raw entry is located with Python's zipfile.
TEST(InflateDeflate64, SevenZipEntry) {
    if (!testsupport::haveProgram("7z") || !testsupport::haveProgram("python3"))
        SKIP_OR_FAIL() << "7z (p7zip-full) and python3 are needed";
    testsupport::TempDir dir;
    // Text with repeats that lie between 32 KB and 64 KB back, and long ones.
    std::mt19937 rng(7);
    std::string data;
    while (data.size() < 600000) {
        // Waits for more than 70,000 bytes because back goes up to 63,999; from can then not fall
        // below zero. The lower end, 33,000, is already beyond the 32,768 bytes plain DEFLATE can
        // reach.
        if (data.size() > 70000 && rng() % 3 == 0) {
            const size_t back = 33000 + rng() % 31000;
            // Three in four repeats are 3 to 402 bytes long, the others up to 20,002, far above
            // the 258 bytes of a plain DEFLATE match.
            const size_t len = 3 + rng() % (rng() % 4 ? 400 : 20000);
            const size_t from = data.size() - back;
            for (size_t i = 0; i < len; ++i)
                data.push_back(data[from + i]);
        } else {
            for (int i = rng() % 200; i > 0; --i)
                data.push_back(static_cast<char>('a' + rng() % 26));
        }
    }
    compresstest::writeBytes(dir.file("data.txt"), testsupport::bytesOf(data));
    int rc = 0;
    testsupport::runCommand("cd '" + dir.path() + "' && 7z a -tzip -mm=Deflate64 -mx=9 e.zip data.txt >/dev/null 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0);
    // The entry's data starts after the 30-byte local header, the name and the extra field. Their
    // two lengths are taken from the local header at offsets 26 and 28, as the extra field in the
    // central directory may have another size.
    const std::string loc =
        testsupport::runCommand("python3 -c \"import zipfile,struct,sys\n"
                                "z=zipfile.ZipFile(sys.argv[1]); i=z.infolist()[0]\n"
                                "h=open(sys.argv[1],'rb').read()[i.header_offset:i.header_offset+30]\n"
                                "n,e=struct.unpack('<HH',h[26:30])\n"
                                "print(i.header_offset+30+n+e, i.compress_size, i.compress_type)\" '" +
                                    dir.file("e.zip") + "'",
                                &rc);
    ASSERT_EQ(rc, 0) << loc;
    size_t offset = 0, size = 0;
    int method = 0;
    ASSERT_EQ(sscanf(loc.c_str(), "%zu %zu %d", &offset, &size, &method), 3) << loc;
    // Method 9 is Deflate64 in ZIP. Without this check an entry stored in another way would be
    // blamed on the decoder.
    ASSERT_EQ(method, 9) << "not a Deflate64 entry";
    const Bytes zip = compresstest::readBytes(dir.file("e.zip"));
    // Keeps the iterators below inside the file.
    ASSERT_LE(offset + size, zip.size());
    const Bytes entry(zip.begin() + offset, zip.begin() + offset + size);
    for (size_t piece : {size_t(0), size_t(1000)}) {
        const auto r = decodeCore(entry, false, true, piece);
        ASSERT_EQ(r.last, InflateState::kFinished) << r.error;
        EXPECT_TRUE(str(r.out) == data);
    }
}

} // namespace
