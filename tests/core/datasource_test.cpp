// Data sources over memory, real temp files and scripted pieces: reads with their bookkeeping,
// copies into outputs in 20,000-byte pieces, progress and abort, seeking, signatures, and the
// random-access MemoryData.
#include "common/streamtest.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using namespace streamtest;

namespace {

// Turns the recorded writes into their lengths, in the order they were made. The tests check how a
// copy was cut up with this and what it carried with out.joined(), so a wrong piece size shows
// even when the bytes are right.
std::vector<size_t> pieceSizes(const RecordingOutput &out) {
    std::vector<size_t> sizes;
    for (const auto &w : out.writes)
        sizes.push_back(w.size());
    return sizes;
}

// 50,000 bytes leave as 20,000 + 20,000 + 10,000. The byte count and the CRC are kept by the
// source while it is read, so both have to agree with figures worked out from the input alone.
TEST(DataSource, CopyToOutputInPiecesOf20000) {
    const Bytes data = randomBytes(50000, 1);
    _svMemoryDataSource src;
    src.takeData(data.data(), static_cast<uint32_t>(data.size()));
    // Switched on before the first read, because the checksum is compared with one over the whole
    // input.
    src.setComputeCrc(true);
    RecordingOutput out;
    _svIoParams io(nullptr);
    LogNull log;
    uint64_t copied = 0;
    ASSERT_TRUE(src.copyToOutput(out, &copied, io, 0, log));
    EXPECT_EQ(copied, 50000u);
    EXPECT_EQ(pieceSizes(out), (std::vector<size_t>{20000, 20000, 10000}));
    EXPECT_EQ(out.joined(), data);
    EXPECT_EQ(src.getNumBytesRead(), 50000u);
    ZipCRC crc;
    crc.addBytes(data.data(), 50000);
    EXPECT_EQ(src.getCrc32(), crc.getCrc());

    // copied still holds 50,000 from the first call. The zero below therefore shows that a copy
    // from an exhausted source resets the count, besides succeeding without a write.
    RecordingOutput again;
    ASSERT_TRUE(src.copyToOutput(again, &copied, io, 0, log));
    EXPECT_EQ(copied, 0u);
    EXPECT_TRUE(again.writes.empty()) << "a source at its end copies nothing";
}

// Asking for more than the source holds fails, but the 25,000 bytes that were there have already
// reached the output. A caller must not take a false result to mean that nothing was written.
TEST(DataSource, CopyNFailsWhenTheSourceIsShort) {
    const Bytes data = randomBytes(25000, 2);
    _svMemoryDataSource src;
    src.takeData(data.data(), 25000);
    RecordingOutput out;
    RecordingLog log;
    EXPECT_FALSE(src.copyNToOutputPM(out, 30000, nullptr, log));
    EXPECT_EQ(out.joined(), data);
    EXPECT_EQ(log.allErrors(), "[Data source did not contain the full amount expected.]");

    // The failed copy left the source at its end. Rewinding makes it usable again, and the next
    // copy starts from byte 0.
    src.rewind();
    RecordingOutput exact;
    ASSERT_TRUE(src.copyNToOutputPM(exact, 21000, nullptr, log));
    EXPECT_EQ(pieceSizes(exact), (std::vector<size_t>{20000, 1000}));
    // The last piece is cut to 1,000 bytes instead of reading a full 20,000, so the source stops
    // at 21,000 and a later reader continues from there.
    EXPECT_EQ(src.getPosition(), 21000u);
    uint8_t buf[4];
    _svIoParams io(nullptr);
    // A count of zero succeeds, and so does a null work buffer with five bytes wanted. Just the
    // results are checked here, not what reaches the output.
    EXPECT_TRUE(src.copyNToOutput(exact, 0, buf, 4, io, 0, log));
    EXPECT_TRUE(src.copyNToOutput(exact, 5, nullptr, 4, io, 0, log));
}

// 0xCBF43926 is the published CRC-32 of the text "123456789". Nine bytes through a 4-byte buffer
// take at least three reads, so the running value has to carry over from one read to the next.
TEST(DataSource, ComputedCrcOfTheCheckString) {
    StringBuffer sb;
    EXPECT_TRUE(sb.append("123456789"));
    _svMemoryDataSource src;
    src.takeSb(sb);
    EXPECT_EQ(sb.getSize(), 0u) << "the text was taken over";
    src.setComputeCrc(true);
    uint8_t buf[4];
    uint32_t n = 0;
    LogNull log;
    while (!src.endOfStream())
        ASSERT_TRUE(src.readSourcePM(buf, sizeof(buf), &n, nullptr, log));
    EXPECT_EQ(src.getCrc32(), 0xCBF43926u);
    EXPECT_EQ(src.getNumBytesRead(), 9u);
}

// Runs three ways of reading against a monitor that stops them partway, from memory and from a
// file, then checks what happens when bytes are not counted as progress.
TEST(DataSource, ProgressRuleAndAborts) {
    TestClock t;
    const Bytes data = randomBytes(100000, 3);
    struct Case {
        const char *name;
        bool byAmount;
        // Returns the result of the operation itself, so an abort must come back as false through
        // whichever call the case makes.
        std::function<bool(_svDataSource &, _svIoParams &, LogBase &)> run;
        // Has to be logged exactly once. The texts differ between the entry points, which shows
        // which of them noticed the abort.
        const char *message;
    } cases[] = {
        {"copyToOutput", true,
         [](_svDataSource &s, _svIoParams &io, LogBase &log) {
             RecordingOutput out;
             uint64_t copied = 0;
             return s.copyToOutput(out, &copied, io, 0, log);
         },
         "Copy-to-output aborted in application event callback."},
        {"copyNToOutputIo", true,
         [](_svDataSource &s, _svIoParams &io, LogBase &log) {
             RecordingOutput out;
             return s.copyNToOutputIo(out, 100000, io, 0, log);
         },
         "Input aborted by application callback."},
        {"readSource", true,
         [](_svDataSource &s, _svIoParams &io, LogBase &log) {
             uint8_t buf[7000];
             uint32_t n = 0;
             bool eof = false;
             while (!s.endOfStream())
                 if (!s.readSource(buf, sizeof(buf), &n, &eof, io, 0, log)) return false;
             return true;
         },
         "Source read aborted by application callback."},
    };
    testsupport::TempDir dir;
    const std::string path = dir.file("data.bin");
    writeFile(path, data);
    for (const auto &c : cases) {
        for (bool fromFile : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromFile ? " from a file" : " from memory"));
            // Monitor and sources are built anew in each round, since they carry a consumed
            // amount, a position and a byte count that would otherwise leak into the next case.
            AbortAfterBytes pm(100000, 40000);
            _svMemoryDataSource mem;
            mem.takeData(data.data(), 100000);
            _svFileDataSource file;
            LogNull quiet;
            ASSERT_TRUE(file.openDataSourceFileUtf8(path.c_str(), quiet));
            // The cast gives both branches the base type. The two source classes are different
            // types, so the conditional would not compile without it.
            _svDataSource &src = fromFile ? static_cast<_svDataSource &>(file) : mem;
            src.setProgressByAmount(c.byAmount);
            _svIoParams io(&pm.monitor);
            RecordingLog log;
            EXPECT_FALSE(c.run(src, io, log));
            EXPECT_EQ(log.countError(c.message), 1) << log.allErrors();
            // The stop comes at the first check after the limit is reached. Copies in 20,000-byte
            // pieces get there at 40,000 and the 7,000-byte reads at 42,000, while one more full
            // piece would give the excluded 60,000.
            EXPECT_GE(src.getNumBytesRead(), 40000u);
            EXPECT_LT(src.getNumBytesRead(), 60000u);
        }
    }
    // Without counting, each read only asks whether to stop.
    RecordingEvent ev;
    // setProgressByAmount is not called on the source used with this monitor, so a complete copy
    // must leave the consumed amount at 0 and report no percentage.
    ProgressMonitor pm(&ev, 1, 100, 100000);
    _svMemoryDataSource src;
    src.takeData(data.data(), 100000);
    _svIoParams io(&pm);
    LogNull log;
    RecordingOutput out;
    uint64_t copied = 0;
    log.setAbortCurrent(false);
    ASSERT_TRUE(src.copyToOutput(out, &copied, io, 0, log));
    EXPECT_EQ(pm.getConsumed(), 0);
    EXPECT_TRUE(ev.percents.empty());
    RecordingOutput stopped;
    _svMemoryDataSource again;
    again.takeData(data.data(), 100000);
    RecordingLog rlog;
    rlog.setAbortCurrent(true); // the output, sharing the call's monitor, is the first to check
    EXPECT_FALSE(again.copyToOutput(stopped, &copied, io, 0, rlog));
    // The first piece is already in the count when the output reports the abort, so copied need
    // not be zero after a failed copy. The output logs its error first and the copy adds its own
    // after it.
    EXPECT_EQ(copied, 20000u);
    EXPECT_EQ(rlog.allErrors(), "[Output aborted by application callback.][Failed to write data to output.]");
}

// readSourceN returns how many bytes it got instead of success or failure. 600 + 400 uses up the
// 1,000 bytes, and a further call gives 0.
TEST(DataSource, ReadSourceNCountsAndStops) {
    const Bytes data = randomBytes(1000, 4);
    _svMemoryDataSource src;
    src.takeData(data.data(), 1000);
    _svIoParams io(nullptr);
    LogNull log;
    uint8_t buf[600];
    EXPECT_EQ(src.readSourceN(buf, 600, io, 0, log), 600u);
    EXPECT_EQ(src.readSourceN(buf, 600, io, 0, log), 400u);
    EXPECT_EQ(src.readSourceN(buf, 600, io, 0, log), 0u);
    EXPECT_EQ(src.getNumBytesRead(), 1000u);
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 1000);
    _svIoParams pio(&pm);
    // Without the rewind the source would still be at its end, and the 0 below would prove nothing
    // about the abort.
    src.rewind();
    RecordingLog rlog;
    rlog.setAbortCurrent(true);
    // An abort returns 0 just as the end of the data does. A caller that has to tell them apart
    // needs the log or the source's end-of-stream state.
    EXPECT_EQ(src.readSourceN(buf, 10, pio, 0, rlog), 0u);
    EXPECT_TRUE(rlog.hasError("Read source bytes aborted by application callback."));
}

// Seeks and skips outside the data are clamped to its bounds and still succeed, so a true result
// does not mean that the full distance was moved.
TEST(MemoryDataSource, PositionsAndReads) {
    const Bytes data = testsupport::bytesOf("0123456789");
    _svMemoryDataSource src;
    LogNull log;
    _svIoParams io(nullptr);
    EXPECT_TRUE(src.endOfStream()) << "empty after construction";
    src.takeData(data.data(), 10);
    EXPECT_TRUE(src.seekRelative(-20, log));
    EXPECT_EQ(src.getPosition(), 0u);
    EXPECT_TRUE(src.seekRelative(50, log));
    EXPECT_EQ(src.getPosition(), 10u);
    EXPECT_TRUE(src.endOfStream());
    // INT64_MIN has no positive counterpart in 64 bits, so code that negates the distance before
    // comparing it would overflow here.
    EXPECT_TRUE(src.seekRelative(INT64_MIN, log));
    EXPECT_EQ(src.getPosition(), 0u);
    EXPECT_TRUE(src.seekAbsolute(7, log));
    // From position 7, adding UINT64_MAX would wrap round to 6. The position must go to the end,
    // 10, instead.
    EXPECT_TRUE(src.skipBytes(UINT64_MAX, io, log));
    EXPECT_EQ(src.getPosition(), 10u);
    src.rewind();
    DataBuffer db;
    bool eof = false;
    // The end flag is set by the very read that takes the last byte. No further empty read is
    // needed to find out.
    ASSERT_TRUE(src.readSourceDb(db, &eof, io, 0, 0, log));
    EXPECT_EQ(toBytes(db), data) << "maxLen 0 reads up to 1,024 bytes";
    EXPECT_TRUE(eof);

    // Handing the source its own block reads it whole without copying, but only from the start.
    src.rewind();
    uint32_t n = 0;
    // The cast is needed because the call takes a writable pointer. Source and destination are the
    // same block, so its contents stay as they are.
    uint8_t *own = const_cast<uint8_t *>(data.data());
    ASSERT_TRUE(src.readSourceBytes(own, 10, &n, &eof, io, 0, log));
    EXPECT_EQ(n, 10u);
    // The source now stands at 10, and handing it its own block is refused anywhere but at the
    // start.
    EXPECT_FALSE(src.readSourceBytes(own, 10, &n, &eof, io, 0, log));
    uint8_t buf[4];
    // A null buffer or a zero size gives false here, unlike copyNToOutput, which accepts both a
    // zero count and a null buffer.
    EXPECT_FALSE(src.readSourceBytes(nullptr, 4, &n, &eof, io, 0, log));
    EXPECT_FALSE(src.readSourceBytes(buf, 0, &n, &eof, io, 0, log));

    // The block comes from newByteArray and passes to the source with takeOwnedData, so the test
    // does not free it.
    uint8_t *owned = newByteArray(3);
    std::memcpy(owned, "xyz", 3);
    src.takeOwnedData(owned, 3);
    // Taking new data also resets the position, which was at the end of the old block. Four bytes
    // are asked for and three exist, so n and not the buffer size gives the length of the text.
    ASSERT_TRUE(src.readSourceBytes(buf, 4, &n, &eof, io, 0, log));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), n), "xyz");
    src.closeSource();
    EXPECT_TRUE(src.endOfStream());
}

// The offsets surround the 20,000-byte block limit. At 19,996 the four bytes just fit into the
// first block, at 19,997 to 19,999 they are split 3+1, 2+2 and 1+3, and at 20,000 they open the
// second block. A search that forgets the end of the previous block misses the split ones.
TEST(DataSource, SignaturesInMemoryAndFilesAcrossBlocks) {
    testsupport::TempDir dir;
    LogNull log;
    for (size_t offset : {0u, 100u, 19996u, 19997u, 19998u, 19999u, 20000u, 45000u}) {
        Bytes data(50000, 0);
        // The signature is given to the search as a number and stored here with its lowest byte
        // first: 0x04034B50 becomes 50 4B 03 04.
        data[offset] = 0x50, data[offset + 1] = 0x4B, data[offset + 2] = 0x03, data[offset + 3] = 0x04;
        // A marker just behind the signature. Reading it back from the file shows that the real
        // read position agrees with the one getPosition reports.
        data[offset + 4] = 0xEE;
        _svMemoryDataSource mem;
        mem.takeData(data.data(), static_cast<uint32_t>(data.size()));
        ASSERT_TRUE(mem.seekToSignature(0x04034B50u, log)) << offset;
        EXPECT_EQ(mem.getPosition(), offset + 4);

        const std::string path = dir.file("sig.bin");
        writeFile(path, data);
        _svFileDataSource file;
        ASSERT_TRUE(file.openDataSourceFileUtf8(path.c_str(), log));
        ASSERT_TRUE(file.seekToSignature(0x04034B50u, log)) << offset;
        EXPECT_EQ(file.getPosition(), offset + 4) << offset;
        uint8_t next = 0;
        uint32_t n = 0;
        ASSERT_TRUE(file.readSourcePM(&next, 1, &n, nullptr, log));
        EXPECT_EQ(next, 0xEE);
    }
    // Every byte matches the first one of the signature, so the search keeps starting a match that
    // fails. It has to give up at the end of the data, with the source used up.
    Bytes none(30000, 0x50);
    _svMemoryDataSource mem;
    mem.takeData(none.data(), 30000);
    EXPECT_FALSE(mem.seekToSignature(0x04034B50u, log));
    EXPECT_TRUE(mem.endOfStream());
    writeFile(dir.file("none.bin"), none);
    _svFileDataSource file;
    ASSERT_TRUE(file.openDataSourceFileUtf8(dir.file("none.bin").c_str(), log));
    EXPECT_FALSE(file.seekToSignature(0x04034B50u, log));
}

// Follows one file source through its whole life: closed, opened, copied, moved about, rewound and
// closed again. The steps build on each other's position, so their order matters.
TEST(FileDataSource, ReadsSeeksAndCopiesARealFile) {
    testsupport::TempDir dir;
    const std::string path = dir.file("src.bin");
    const Bytes data = randomBytes(150001, 5);
    writeFile(path, data);
    RecordingLog log;
    _svFileDataSource src;
    // A source that was never opened counts as being at its end, gives -1 as its size and refuses
    // to seek.
    EXPECT_TRUE(src.endOfStream()) << "closed";
    EXPECT_EQ(src.getFileSize(log), -1);
    EXPECT_FALSE(src.seekRelative(1, log));
    EXPECT_TRUE(log.hasError("Cannot fseek relative, file already closed."));
    XString xpath;
    xpath.setFromUtf8(path.c_str());
    ASSERT_TRUE(src.openDataSourceFile(xpath, log));
    EXPECT_EQ(src.getFileSize(log), 150001);

    // Copy into a file output with a monitor counting every byte.
    const std::string copyPath = dir.file("copy.bin");
    // createOutputFile hands back a raw pointer, and the unique_ptr takes charge of deleting it.
    std::unique_ptr<OutputFile> out(createOutputFile(copyPath.c_str(), log));
    ASSERT_TRUE(out);
    RecordingEvent ev;
    // The total equals the file size, so a copy that counts every byte must finish on 100 percent.
    ProgressMonitor pm(&ev, 0, 100, 150001);
    src.setProgressByAmount(true);
    _svIoParams io(&pm);
    uint64_t copied = 0;
    ASSERT_TRUE(src.copyToOutput(*out, &copied, io, 0, log));
    // The output is destroyed before the copy is read back, so nothing it may still hold is
    // missing from the comparison.
    out.reset();
    EXPECT_EQ(copied, 150001u);
    EXPECT_EQ(testsupport::bytesOf(testsupport::readFile(copyPath)), data);
    EXPECT_EQ(ev.percents.back(), 100u);

    // Moving backward reads the same bytes as a fresh open at that position.
    ASSERT_TRUE(src.seekAbsolute(1000, log));
    DataBuffer a, b;
    bool eof = false;
    ASSERT_TRUE(src.readSourceDb(a, &eof, io, 500, 0, log));
    // The read of 500 bytes from 1,000 ended at 1,500, so going back 300 gives 1,200.
    ASSERT_TRUE(src.seekRelative(-300, log));
    EXPECT_EQ(src.getPosition(), 1200u);
    ASSERT_TRUE(src.readSourceDb(b, &eof, io, 100, 0, log));
    EXPECT_EQ(toBytes(b), Bytes(data.begin() + 1200, data.begin() + 1300));
    // Parameters without a monitor, because pm has already counted its full total during the copy.
    _svIoParams plain(nullptr);
    // 1,300 after the last read plus 148,000 gives 149,300. That leaves 701 of the 150,001 bytes,
    // which is all the oversized read below can return.
    ASSERT_TRUE(src.skipBytes(148000, plain, log));
    EXPECT_EQ(src.getPosition(), 149300u);
    DataBuffer tail;
    ASSERT_TRUE(src.readSourceDb(tail, &eof, plain, 100000, 0, log));
    EXPECT_EQ(tail.getSize(), 701u);
    EXPECT_TRUE(src.endOfStream());
    src.rewind();
    EXPECT_FALSE(src.endOfStream());
    EXPECT_EQ(src.getPosition(), 0u);

    src.closeFileDataSource();
    // A closed source reports the largest 64-bit value, which keeps it distinct from an open one
    // standing at position 0.
    EXPECT_EQ(src.getPosition(), UINT64_MAX);
    EXPECT_FALSE(src.openDataSourceFileUtf8(dir.file("missing.bin").c_str(), log));
    EXPECT_TRUE(log.hasError("Failed to open file data source."));
}

// Skipping here works by reading and discarding, so its result depends on how the reads behave:
// running out of data is accepted, while a short read before the end or a failed read is not.
TEST(DataSource, BaseSkipOverScriptedPieces) {
    const Bytes data = randomBytes(70000, 6);
    LogNull log;
    _svIoParams io(nullptr);
    {
        ChunkySource src(data, {}); // full reads
        ASSERT_TRUE(src.skipBytes(50000, io, log));
        uint8_t b = 0;
        uint32_t n = 0;
        ASSERT_TRUE(src.readSourcePM(&b, 1, &n, nullptr, log));
        // Exactly 50,000 bytes were dropped if the next one is data[50000]. One byte too many or
        // too few would show here.
        EXPECT_EQ(b, data[50000]);
        EXPECT_TRUE(src.skipBytes(1000000, io, log)) << "running out of bytes is not a failure";
        EXPECT_TRUE(src.endOfStream());
    }
    {
        ChunkySource src(data, {100});
        EXPECT_FALSE(src.skipBytes(50000, io, log)) << "a short read before the end";
    }
    {
        ChunkySource src(data, {});
        src.failAtRead = 1;
        EXPECT_FALSE(src.skipBytes(50000, io, log));
    }
}

// Over a file, getBytes answers from a window it has read earlier when that covers the request.
// Over memory it checks the bounds and points straight into the block.
TEST(MemoryData, WindowsOverAFileAndBoundsInMemory) {
    testsupport::TempDir dir;
    const std::string path = dir.file("md.bin");
    writeFile(path, testsupport::bytesOf("abcdefghijklmnopqrstuvwxyz"));
    RecordingLog log;
    MemoryData md;
    ASSERT_TRUE(md.setFromFile(path.c_str(), log));
    const uint8_t *p = md.getBytes(0, 10, log);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 10), "abcdefghij");
    // Change the file: what the window holds is served without reading, larger requests read again.
    writeFile(path, testsupport::bytesOf("ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    // The old letters come back although the file has changed, so a MemoryData over a file must
    // not be relied on to notice later writes.
    p = md.getBytes(0, 4, log);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 4), "abcd");
    p = md.getBytes(0, 20, log);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(p), 20), "ABCDEFGHIJKLMNOPQRST");
    // 20 + 10 exceeds the 26 bytes of the file. The request fails as a whole instead of returning
    // the six bytes that exist.
    EXPECT_EQ(md.getBytes(20, 10, log), nullptr) << "past the end of the file";
    md.clear();

    MemoryData mem;
    const Bytes bytes = testsupport::bytesOf("0123456789");
    mem.setFromMemory(bytes.data(), 10, false);
    // The result points into the caller's own array, so with false as the last argument nothing is
    // copied and bytes has to outlive mem. 6 + 4 ends exactly at the length, which is still
    // allowed.
    EXPECT_EQ(mem.getBytes(6, 4, log), bytes.data() + 6);
    EXPECT_EQ(mem.getBytes(10, 1, log), nullptr);
    EXPECT_TRUE(log.hasError("Address is beyond data length"));
    // Address 7 is valid but 7 + 4 is 11, one too many. This is reported differently from an
    // address that already lies at or beyond the end.
    EXPECT_EQ(mem.getBytes(7, 4, log), nullptr);
    EXPECT_TRUE(log.hasError("Not enough bytes remaining to fulfill memory-data request."));
    MemoryData missing;
    EXPECT_FALSE(missing.setFromFile(dir.file("none").c_str(), log));
    EXPECT_TRUE(log.hasError("Failed to set MemoryData from file."));
}

} // namespace
