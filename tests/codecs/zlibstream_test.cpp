// zlib streams: whole sources compressed and decompressed, and the streaming compressor and
// decompressor of the SSH transport. Python's zlib is the oracle for everything we write.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "compress_testutil.h"
#include "sdk/codecs/zlibstream.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/logger.h"
#include "sdk/core/output.h"

using namespace sarvik;
using compresstest::Bytes;

namespace {

// Returns whatever reached the buffer even when compression fails, so a caller that needs to tell
// the difference passes ok.
Bytes deflateSource(const Bytes &in, bool zlibFormat, int level, bool *ok = nullptr) {
    _svMemoryDataSource src;
    src.takeData(in.data(), static_cast<uint32_t>(in.size()));
    DataBuffer db;
    OutputDataBuffer out(&db);
    _svIoParams io(nullptr);
    LogNull log;
    const bool r = deflateFromSource(zlibFormat, src, out, level, io, log);
    if (ok) *ok = r;
    return Bytes(db.getData(), db.getData() + db.getSize());
}

// Python's zlib decompresses each file (raw with wbits -15) and prints the result's length and
// CRC-32, one line per file.
std::vector<std::string> pythonInflate(const std::vector<std::string> &files, bool raw) {
    std::string cmd = "python3 -c \"import sys,zlib\nfor p in sys.argv[1:]:\n d=zlib.decompress(open(p,'rb').read()" +
                      std::string(raw ? ",-15" : "") + ")\n print(len(d), zlib.crc32(d))\"";
    for (const auto &f : files)
        cmd += " '" + f + "'";
    int rc = 0;
    // Error output is merged in, so a Python failure shows up as lines that do not match the count
    // or text the caller expects.
    const std::string out = testsupport::runCommand(cmd + " 2>&1", &rc);
    std::vector<std::string> lines;
    size_t start = 0;
    // Each pass takes the text up to the next newline and moves start past it; a tail without a
    // newline is not collected.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(out.substr(start, nl - start));
    return lines;
}

// Builds the same "length checksum" text that the Python one-liner prints, so results compare as
// plain strings.
std::string lengthAndCrc(const Bytes &b) {
    return std::to_string(b.size()) + " " + std::to_string(crc32(0, b.data(), static_cast<uInt>(b.size())));
}

TEST(DeflateFromSource, EmptyZlibStream) {
    // The bytes are the two-byte header 78 9c, then 03 00 for a final block holding only its end
    // code, then 00000001, the Adler-32 of no data.
    const Bytes z = deflateSource({}, true, 6);
    EXPECT_EQ(testsupport::toHex(z), "789c030000000001");
}

TEST(DeflateFromSource, EveryLevelDecodesWithPythonAndWithOurInflater) {
    if (!testsupport::haveProgram("python3")) SKIP_OR_FAIL() << "python3 is needed";
    testsupport::TempDir dir;
    const Bytes data = compresstest::sampleData(300000, 117);
    for (bool zlibFormat : {true, false}) {
        std::vector<std::string> files;
        // Twelve files are made for each format and the file for a level sits at index level + 1.
        // The comparisons below rely on this: files[0] is level -1, files[7] is level 6 and
        // files[11] is level 10.
        for (int level = -1; level <= 10; ++level) {
            bool ok = false;
            const Bytes z = deflateSource(data, zlibFormat, level, &ok);
            ASSERT_TRUE(ok) << level;
            files.push_back(dir.file("l" + std::to_string(level) + (zlibFormat ? ".zlib" : ".raw")));
            compresstest::writeBytes(files.back(), z);
            // Our own reader, with the trailer compared in the zlib form.
            _svMemoryDataSource src;
            src.takeData(z.data(), static_cast<uint32_t>(z.size()));
            DataBuffer back;
            OutputDataBuffer out(&back);
            _svIoParams io(nullptr);
            LogNull log;
            ASSERT_TRUE(inflateFromSource(zlibFormat, src, out, false, io, 0, log)) << level;
            EXPECT_TRUE(back.equalsBytes(data.data(), data.size())) << level;
        }
        // Levels outside 0-9 are level 6.
        EXPECT_EQ(compresstest::readBytes(files[0]), compresstest::readBytes(files[7]));
        EXPECT_EQ(compresstest::readBytes(files[11]), compresstest::readBytes(files[7]));
        const auto lines = pythonInflate(files, !zlibFormat);
        ASSERT_EQ(lines.size(), files.size());
        for (const auto &l : lines)
            EXPECT_EQ(l, lengthAndCrc(data));
    }
}

TEST(InflateFromSource, AdlerMismatchAndTruncationFail) {
    const Bytes data = compresstest::sampleData(40000, 5);
    const Bytes z = compresstest::zlibCompress(data, 6, 15);
    struct Case {
        const char *name;
        Bytes stream;
        const char *message;
    };
    // Flipping a bit in the last byte touches only the trailer. The data itself still decodes, so
    // only the checksum comparison can reject the stream.
    Bytes badAdler = z;
    badAdler.back() ^= 1;
    // The four trailer bytes come last, so dropping two leaves complete data with half a checksum.
    // Truncation is reported with a different message from a mismatch.
    const Case cases[] = {
        {"adler", badAdler, "Computed and received Adler checksums do NOT match."},
        {"cut in the trailer", Bytes(z.begin(), z.end() - 2), "Inflate from source failed."},
        {"cut in the data", Bytes(z.begin(), z.begin() + z.size() / 2), "Inflate from source failed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        _svMemoryDataSource src;
        src.takeData(c.stream.data(), static_cast<uint32_t>(c.stream.size()));
        DataBuffer back;
        OutputDataBuffer out(&back);
        _svIoParams io(nullptr);
        _svLogger log;
        EXPECT_FALSE(inflateFromSource(true, src, out, false, io, 0, log));
        EXPECT_NE(codectest::logText(log).find(c.message), std::string::npos) << codectest::logText(log);
    }
}

// A limit stops a bomb as soon as its output passes it. The streaming decompressor counts the
// whole stream against it and takes back what the failing call appended.
TEST(InflateLimits, BombsStopAtTheLimit) {
    const Bytes zeros(10u << 20, 0);
    const Bytes bomb = compresstest::zlibCompress(zeros, 9, 15);
    // Guards the setup: 10 MiB must shrink by more than 1000 times, to roughly 10 KB, so that a
    // small input really does stand for a large output.
    ASSERT_GT(zeros.size() / bomb.size(), 1000u);
    const uint64_t limit = 1u << 20;

    compresstest::RecordingOutput out;
    _svMemoryDataSource src;
    src.takeData(bomb.data(), static_cast<uint32_t>(bomb.size()));
    _svIoParams io(nullptr);
    _svLogger log;
    EXPECT_FALSE(inflateFromSource(true, src, out, false, io, 0, log, limit));
    // Output written before the failure may remain with the receiver, but never more than the
    // limit of 1 MiB.
    EXPECT_LE(out.data.size(), limit);
    EXPECT_NE(codectest::logText(log).find("decompressed data larger than allowed"), std::string::npos);

    SarvikDeflate d;
    d.setMaxDecompressedSize(limit);
    LogNull nolog;
    DataBuffer got;
    // A twentieth of such an even stream expands to about 512 KiB, half the limit. The first call
    // can then succeed, and the asserts below confirm that it produced something and stayed under
    // the limit.
    const size_t firstPiece = bomb.size() / 20;
    ASSERT_TRUE(d.beginDecompress(true, bomb.data(), static_cast<uint32_t>(firstPiece), got, nolog, nullptr));
    const uint32_t kept = got.getSize();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, limit);
    DataBuffer rest;
    ASSERT_TRUE(rest.append(bomb.data() + firstPiece, bomb.size() - firstPiece));
    EXPECT_FALSE(d.moreDecompress(rest, got, nolog, nullptr));
    EXPECT_EQ(got.getSize(), kept) << "what the failing call appended is taken back";

    // Without a limit the same bytes expand fully, which shows that the failures above come from
    // the limit and not from a damaged stream.
    SarvikDeflate unlimited;
    DataBuffer all;
    ASSERT_TRUE(unlimited.beginDecompress(true, bomb.data(), static_cast<uint32_t>(bomb.size()), all, nolog, nullptr));
    EXPECT_EQ(all.getSize(), zeros.size());
}

// The SSH transport's use: one stream per direction, each packet compressed with a full flush
// and decoded by the peer as soon as it arrives.
TEST(SarvikDeflate, PacketsDecodeAsTheyArrive) {
    SarvikDeflate tx;
    SarvikDeflate rx;
    LogNull log;
    DataBuffer header;
    ASSERT_TRUE(tx.beginCompress(header, log));
    // The stream header is written once, when compression begins. The receiver accepts it alone
    // and has nothing to output yet.
    ASSERT_TRUE(header.equalsBytes("\x78\x9c", 2));
    DataBuffer got;
    ASSERT_TRUE(rx.beginDecompress(true, header, got, log, nullptr));
    EXPECT_TRUE(got.isEmpty());

    z_stream py{}; // zlib's own inflater stands in for the peer
    ASSERT_EQ(inflateInit(&py), Z_OK);
    // Larger than the biggest packet, 70000 bytes, so one inflate call can take each packet whole.
    std::vector<uint8_t> pyOut(200000);
    py.next_in = const_cast<Bytef *>(header.getData());
    py.avail_in = header.getSize();
    py.next_out = pyOut.data();
    py.avail_out = static_cast<uInt>(pyOut.size());
    ASSERT_EQ(inflate(&py, Z_SYNC_FLUSH), Z_OK);

    // Sizes 63 and 64 straddle the point where the compressor stops storing and starts
    // compressing. The second 5000-byte packet is stored only because the flag asks for it, and
    // compressed packets follow to show that the stream carries on after stored ones.
    struct Packet {
        size_t size;
        bool storeOnly;
        bool expectStored;
    } packets[] = {{63, false, true}, {64, false, false},    {5000, false, false}, {5000, true, true},
                   {1, false, true},  {70000, false, false}, {100, false, false}};
    uint32_t seed = 1;
    for (const auto &p : packets) {
        SCOPED_TRACE(p.size);
        const Bytes payload = compresstest::sampleData(p.size, seed++, false);
        DataBuffer in;
        EXPECT_TRUE(in.append(payload.data(), payload.size()));
        DataBuffer z;
        // tx, rx and py live across all packets because later data may refer back to earlier data.
        // Packets must therefore be decoded in the order they were compressed, with none left out.
        ASSERT_TRUE(tx.compressMore(in, p.storeOnly, z, log, nullptr));
        // Makes the marker check below stay inside the buffer: four bytes for the marker and at
        // least one before it for the block header.
        ASSERT_GE(z.getSize(), 5u);
        // Each packet ends on a byte boundary after an empty stored block.
        static const uint8_t kFlushMarker[4] = {0x00, 0x00, 0xFF, 0xFF};
        EXPECT_TRUE(std::equal(kFlushMarker, kFlushMarker + 4, z.getData() + z.getSize() - 4));
        // The first block header: BTYPE 00 is stored, anything else compressed.
        EXPECT_EQ((z.getData()[0] & 0x06) == 0, p.expectStored);

        DataBuffer out;
        ASSERT_TRUE(rx.moreDecompress(z, out, log, nullptr));
        EXPECT_TRUE(out.equalsBytes(payload.data(), payload.size()));

        py.next_in = const_cast<Bytef *>(z.getData());
        py.avail_in = z.getSize();
        // The output position can be rewound for each packet because zlib keeps its own copy of
        // the history window.
        py.next_out = pyOut.data();
        py.avail_out = static_cast<uInt>(pyOut.size());
        ASSERT_EQ(inflate(&py, Z_SYNC_FLUSH), Z_OK);
        // No input left over means the flush let the peer decode the whole packet without waiting
        // for the next one.
        EXPECT_EQ(py.avail_in, 0u);
        EXPECT_EQ(pyOut.size() - py.avail_out, payload.size());
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), pyOut.begin()));
    }
    inflateEnd(&py);
}

TEST(SarvikDeflate, MisuseAndCorruptionFail) {
    LogNull nolog;
    SarvikDeflate d;
    DataBuffer in, out;
    EXPECT_TRUE(in.append("payload", 7));
    // One logger gathers the messages of both calls made before any begin, so the text is read
    // once after them.
    _svLogger log;
    EXPECT_FALSE(d.compressMore(in, false, out, log, nullptr));
    EXPECT_FALSE(d.moreDecompress(in, out, log, nullptr));
    const std::string text = codectest::logText(log);
    EXPECT_NE(text.find("Deflate not initialized."), std::string::npos);
    EXPECT_NE(text.find("Inflator not initialized."), std::string::npos);
    // An empty payload succeeds without output once started.
    ASSERT_TRUE(d.beginCompress(out, nolog));
    DataBuffer empty, none;
    // Nothing is written here, not even the flush marker that ends a packet with data.
    EXPECT_TRUE(d.compressMore(empty, false, none, nolog, nullptr));
    EXPECT_TRUE(none.isEmpty());
    // A corrupt stream fails the decompressor.
    ASSERT_TRUE(d.beginDecompress(true, nullptr, 0, out, nolog, nullptr));
    DataBuffer bad;
    // The header 78 9c is valid. The low three bits of the next byte, 0xff, announce a final block
    // of the reserved type 3, so decoding fails at the first block.
    EXPECT_TRUE(bad.append("\x78\x9c\xff\xff\xff", 5));
    EXPECT_FALSE(d.moreDecompress(bad, out, nolog, nullptr));
}

} // namespace
