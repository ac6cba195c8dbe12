// The inflater's streaming entry points: pieces into an output, a whole source into an output.
#include <gtest/gtest.h>

#include "common/codectest.h"
#include "compress_testutil.h"
#include "sdk/codecs/inflate.h"
#include "sdk/core/datasource.h"
#include "sdk/core/logger.h"
#include "sdk/core/output.h"
#include "sdk/core/progress.h"

using namespace sarvik;
using compresstest::Bytes;
using compresstest::RecordingOutput;

namespace {

TEST(InflateBlock, OutputLeavesInWindowSizedPiecesAndAtTheEndOfEachCall) {
    const Bytes data = compresstest::sampleData(100000, 1);
    // Window bits of -15 make zlib write a raw stream without header and trailer, which is why
    // setZlibFormat(false) goes with it.
    const Bytes z = compresstest::zlibCompress(data, 6, -15);
    {
        InflateState st;
        st.setZlibFormat(false);
        RecordingOutput out;
        LogNull log;
        // Starts at -1, so the 0 expected below must have been written by the call.
        int32_t pastEnd = -1;
        ASSERT_TRUE(st.inflateBlock(z.data(), static_cast<int32_t>(z.size()), &pastEnd, out, nullptr, log));
        EXPECT_TRUE(st.isFinished());
        EXPECT_EQ(pastEnd, 0);
        // Three full windows make 98,304 bytes; the remaining 1,696 are written when the call
        // ends.
        EXPECT_EQ(out.sizes, (std::vector<uint32_t>{32768, 32768, 32768, 100000 - 3 * 32768}));
        EXPECT_TRUE(out.data == data);
        // A finished stream takes nothing more: all of a later piece lies beyond its end.
        ASSERT_TRUE(st.inflateBlock(z.data(), 10, &pastEnd, out, nullptr, log));
        EXPECT_EQ(pastEnd, 10);
    }
    // Deflate64 streams use the 64 KB window.
    InflateState st64;
    st64.setZlibFormat(false);
    // Deflate64 reads length code 285 differently, so a zlib stream can stand in here only as long
    // as the sample data gives zlib no match of 258 bytes.
    st64.setDeflate64(true);
    RecordingOutput out64;
    LogNull log;
    int32_t pastEnd = 0;
    ASSERT_TRUE(st64.inflateBlock(z.data(), static_cast<int32_t>(z.size()), &pastEnd, out64, nullptr, log));
    // One full window of 65,536 bytes, then the other 34,464.
    EXPECT_EQ(out64.sizes, (std::vector<uint32_t>{65536, 100000 - 65536}));
    // In pieces, every call writes what it produced before it returns.
    InflateState pieces;
    pieces.setZlibFormat(false);
    RecordingOutput outPieces;
    size_t written = 0;
    for (size_t off = 0; off < z.size(); off += 1000) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(1000, z.size() - off));
        ASSERT_TRUE(pieces.inflateBlock(z.data() + off, n, &pastEnd, outPieces, nullptr, log));
        // Equal sizes are allowed, since a call may take input that doesn't yet complete any
        // output.
        EXPECT_GE(outPieces.data.size(), written);
        written = outPieces.data.size();
    }
    EXPECT_TRUE(outPieces.data == data);
}

TEST(InflateBlock, ErrorsAreLoggedAfterTheOutputSoFar) {
    struct Case {
        const char *name;
        Bytes stream;
        bool zlib;
        const char *lines[3];
        std::string output;
    };
    // A stored block with "abc", then a final stored block with LEN 5. Its NLEN bytes 0x34 0x12
    // are little-endian 0x1234, where 0xFFFA would be needed.
    Bytes badNlen = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c', 0x01, 0x05, 0x00, 0x34, 0x12};
    // 0x78BB passes the check value (30,907 is 31 times 997) but has the dictionary bit 0x20 set,
    // so the header is refused for that. It fails before any output, while the stored case must
    // still deliver its first block.
    const Case cases[] = {
        {"zlib header",
         {0x78, 0xBB, 0x03, 0x00},
         true,
         {"decodeErrNum: 1", "zlib_header: 0x78bb", "inflate decode error."},
         ""},
        {"stored length", badNlen, false, {"decodeErrNum: 7", "inflate decode error.", nullptr}, "abc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        InflateState st;
        st.setZlibFormat(c.zlib);
        RecordingOutput out;
        _svLogger log;
        int32_t pastEnd = 0;
        EXPECT_FALSE(
            st.inflateBlock(c.stream.data(), static_cast<int32_t>(c.stream.size()), &pastEnd, out, nullptr, log));
        EXPECT_EQ(std::string(out.data.begin(), out.data.end()), c.output);
        const std::string text = codectest::logText(log);
        for (const char *line : c.lines) {
            // Cases with fewer than three expected lines fill up with nullptr.
            if (line) {
                EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
            }
        }
    }
}

TEST(InflateBlock, OutputFailures) {
    // 70,000 bytes are two 32 KB windows and 4,464 more. A limit of 40,000 is passed within the
    // second window, while 65,536 lets both windows through and is passed only by the rest.
    const Bytes data = compresstest::sampleData(70000, 2);
    const Bytes z = compresstest::zlibCompress(data, 6, -15);
    // Level 0 makes zlib store the data uncompressed, so the failing write happens while a stored
    // block is copied.
    Bytes stored = compresstest::zlibCompress(data, 0, -15);
    struct Case {
        const Bytes *stream;
        size_t failAfter;
        const char *expected;
    } cases[] = {
        {&z, 40000, "decodeErrNum: "},             // at a window wrap, inside a literal or match
        {&stored, 40000, "decodeErrNum: 8"},       // stored data
        {&z, 65536, "Failed to flush to output."}, // the rest, at the end of the call
    };
    for (const auto &c : cases) {
        InflateState st;
        st.setZlibFormat(false);
        RecordingOutput out;
        out.failAfter = c.failAfter;
        _svLogger log;
        int32_t pastEnd = 0;
        // The stream itself is valid, so the false result can come only from the output.
        EXPECT_FALSE(
            st.inflateBlock(c.stream->data(), static_cast<int32_t>(c.stream->size()), &pastEnd, out, nullptr, log));
        EXPECT_NE(codectest::logText(log).find(c.expected), std::string::npos) << codectest::logText(log);
    }
}

struct SourceRun {
    bool ok;
    Bytes out;
    uint64_t position;
    std::string log;
};

// Runs inflateSource over a memory source with a fresh state each time, and gathers all that the
// tests look at. The position is read after the run, to show where the source was left.
SourceRun runSource(const Bytes &input, uint32_t chunk, ProgressMonitor *pm = nullptr, bool zlib = false) {
    _svMemoryDataSource src;
    src.takeData(input.data(), static_cast<uint32_t>(input.size()));
    RecordingOutput out;
    _svIoParams io(pm);
    _svLogger log;
    InflateState st;
    st.setZlibFormat(zlib);
    SourceRun r;
    r.ok = st.inflateSource(src, chunk, out, io, 0, log);
    r.out = out.data;
    r.position = src.getPosition();
    r.log = codectest::logText(log);
    return r;
}

TEST(InflateSource, StopsRightAfterTheCompressedData) {
    const Bytes data = compresstest::sampleData(50000, 3);
    Bytes z = compresstest::zlibCompress(data, 9, -15);
    // Taken before the trailer is added, as this is the position the source must end at.
    const size_t streamLen = z.size();
    z.insert(z.end(), {'T', 'R', 'A', 'I', 'L', 'E', 'R', '!'});
    // Chunk sizes that end the stream mid-chunk, on a chunk boundary, and 0 (the default).
    for (uint32_t chunk : {256u, static_cast<uint32_t>(streamLen), 0u, 1u << 20}) {
        const auto r = runSource(z, chunk);
        EXPECT_TRUE(r.ok) << chunk << r.log;
        EXPECT_TRUE(r.out == data);
        // A chunk of 1 MB takes in the trailer along with the stream, so the bytes read beyond the
        // end have to be given back to the source for this to hold.
        EXPECT_EQ(r.position, streamLen) << chunk;
    }
}

TEST(InflateSource, UnfinishedStreamsAndAbortsFail) {
    const Bytes data = compresstest::sampleData(50000, 4);
    const Bytes z = compresstest::zlibCompress(data, 6, -15);
    // An empty source isn't an empty result: even a stream for no data has a block header, so this
    // must fail.
    const auto empty = runSource({}, 0);
    EXPECT_FALSE(empty.ok);
    EXPECT_NE(empty.log.find("ended before the end of the deflate stream"), std::string::npos);
    // Without its last 5 bytes the stream can't reach its end-of-block code, so running out of
    // input must be reported although most of the data has been decoded.
    const auto cut = runSource(Bytes(z.begin(), z.end() - 5), 4096);
    EXPECT_FALSE(cut.ok);
    EXPECT_NE(cut.log.find("ended before the end of the deflate stream"), std::string::npos);
    EXPECT_TRUE(std::equal(cut.out.begin(), cut.out.end(), data.begin()));

    Bytes corrupt = z;
    // Sets both type bits whatever they were and leaves the final flag in bit 0 alone, so the
    // first block header is refused.
    corrupt[0] |= 0x06; // BTYPE 3
    const auto bad = runSource(corrupt, 0);
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.log.find("inflateBlock failed."), std::string::npos);

    ProgressEvent ev;
    // Set before the run starts, so the abort is already pending when inflateSource first looks
    // for it.
    ev.setAbortFlag(true);
    ProgressMonitor pm(&ev, 0, 100, 0);
    const auto aborted = runSource(z, 1024, &pm);
    EXPECT_FALSE(aborted.ok);
    // The abort must take effect before all the data is written, not just turn the result to false
    // at the end.
    EXPECT_LT(aborted.out.size(), data.size());
}

} // namespace
