// Outputs: the write bookkeeping (Adler-32, encoder pieces, progress and abort, failures), the
// memory output's growth, gaps and move to a file, file outputs over real temp files, rate
// statistics, and Base64 lines written to an output.
#include "common/streamtest.h"

#include "sdk/codecs/contentcoding.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/perfmon.h"
#include "sdk/core/stringbuffer.h"

#include <algorithm>
#include <memory>

using namespace sarvik;
using namespace streamtest;

namespace {

// Adds 1 to every byte and records the piece sizes it was given.
class CountingEncoder : public _svOutputEncoder {
public:
    // The vector is borrowed, not owned. The tests declare it after the output that holds this
    // encoder, so it is destroyed first, and no destructor here may touch it.
    explicit CountingEncoder(std::vector<uint32_t> *sizes) : m_sizes(sizes) {}
    // The size is recorded and the bytes are changed before the result is known, so a refused
    // piece still appears in the list. The change is made in place, in whatever buffer the output
    // hands over.
    bool transform(uint8_t *bytes, uint32_t count, LogBase &) override {
        m_sizes->push_back(count);
        for (uint32_t i = 0; i < count; ++i)
            ++bytes[i];
        return count != 13; // a piece of 13 bytes "fails"
    }

private:
    std::vector<uint32_t> *m_sizes;
};

// Three independent blocks: the checksum, the splitting of data for an encoder, and the error text
// of each write path. Each block uses new outputs, because a failure sticks to the output it
// happened on.
TEST(Output, AdlerEncoderPiecesAndFailures) {
    LogNull log;
    _svIoParams io(nullptr);
    {
        RecordingOutput out;
        out.setComputeAdler(true);
        // Adler-32 starts at 1, not 0, so an output that has written nothing already reports 1.
        EXPECT_EQ(out.getAdler32(), 1u);
        ASSERT_TRUE(out.writeString("123456789", io, log));
        // The low half is 1 plus the byte sum: 1 + 477 = 478 = 0x01DE. The high half adds up the
        // running low values after each byte: 2334 = 0x091E.
        EXPECT_EQ(out.getAdler32(), 0x091E01DEu);
        EXPECT_EQ(out.getNumBytesWritten(), 9u);
        // Null text, and null data even with a count of 5, succeed without reaching the sink. The
        // write count below therefore stays at the one real write.
        EXPECT_TRUE(out.writeString(nullptr, io, log));
        EXPECT_TRUE(out.writeData(nullptr, 5, io, log));
        EXPECT_EQ(out.writes.size(), 1u);
    }
    {
        RecordingOutput out;
        std::vector<uint32_t> sizes;
        out.setEncoder(new CountingEncoder(&sizes));
        const Bytes data = randomBytes(5000, 1);
        ASSERT_TRUE(out.writeData(data.data(), 5000, io, log));
        // Data for an encoder is handed over in pieces of at most 2048 bytes: 5000 = 2048 + 2048 +
        // 904.
        EXPECT_EQ(sizes, (std::vector<uint32_t>{2048, 2048, 904}));
        Bytes expected = data;
        // Bytes are unsigned, so 255 wraps to 0 here exactly as it does in the encoder.
        for (auto &b : expected)
            ++b;
        EXPECT_EQ(out.joined(), expected);
        // The same size and seed give the same bytes again, so this catches an encoder that was
        // let loose on the caller's buffer instead of a copy.
        EXPECT_EQ(data, randomBytes(5000, 1)) << "the caller's bytes are not touched";
        RecordingLog rlog;
        // 13 bytes fit in one piece, so the encoder sees a count of exactly 13 and returns false.
        // The output has to turn that into a failed write and log it.
        EXPECT_FALSE(out.writeData(data.data(), 13, io, rlog));
        EXPECT_TRUE(rlog.hasError("transform/encode failed."));
    }
    {
        RecordingOutput out;
        // The index counts from 0: write 0 ("a") succeeds and write 1 ("b") fails.
        out.failAtWrite = 1;
        RecordingLog rlog;
        ASSERT_TRUE(out.writeString("a", io, rlog));
        EXPECT_FALSE(out.writeString("b", io, rlog));
        EXPECT_EQ(rlog.allErrors(), "[Failed to write bytes.]");
        EXPECT_TRUE(out.isFailed());
        RecordingOutput quiet;
        quiet.failAtWrite = 0;
        RecordingLog qlog;
        // This call bypasses the encoder step and logs nothing itself, so a caller that ignores
        // the result loses the failure without a trace.
        EXPECT_FALSE(quiet.writeDataNoEncode("x", 1, io, qlog));
        EXPECT_TRUE(qlog.errors().empty()) << "the no-encode write leaves the message to its caller";
        RecordingOutput encoded;
        std::vector<uint32_t> sizes;
        encoded.setEncoder(new CountingEncoder(&sizes));
        encoded.failAtWrite = 0;
        RecordingLog elog;
        // Two bytes pass the encoder, so the failure comes from the sink. The message differs from
        // the plain one above, which tells a maintainer which path failed.
        EXPECT_FALSE(encoded.writeData("xy", 2, io, elog));
        EXPECT_EQ(elog.allErrors(), "[Failed to write encoded bytes.]");
    }
}

TEST(Output, ProgressAndAbort) {
    TestClock t;
    const Bytes data = randomBytes(10000, 2);
    {
        // Counted by amount: the monitor sees every byte and stops the write that reaches 4,000.
        AbortAfterBytes pm(10000, 4000);
        RecordingOutput out;
        // In this mode the write itself feeds its byte count to the monitor, and the abort answer
        // comes back from that call rather than from a separate check.
        out.setProgressByAmount(true);
        _svIoParams io(&pm.monitor);
        RecordingLog log;
        size_t pos = 0;
        bool ok = true;
        // The position also moves on after the failing write, so 4000 at the end means the fourth
        // write of 1000 bytes was the one that got stopped.
        while (ok && pos < data.size()) {
            ok = out.writeData(data.data() + pos, 1000, io, log);
            pos += 1000;
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(pos, 4000u);
        // Exactly one message: an abort must not be logged again on the way out as a write error.
        EXPECT_EQ(log.countError("Output aborted by application callback."), 1);
        EXPECT_TRUE(out.isFailed());
        // The bytes of the aborted write still count as consumed, since the monitor has to count
        // them before it can ask for the stop.
        EXPECT_EQ(pm.monitor.getConsumed(), 4000);
    }
    {
        // Without counting, every write asks whether to stop.
        RecordingEvent ev;
        ev.abortOnCheck = true;
        // A heartbeat of 1 ms lets the monitor ask the application, and a total of 0 means no
        // percentage can rise and answer in its place.
        ProgressMonitor pm(&ev, 1, 100, 0);
        RecordingOutput out;
        RecordingLog log;
        EXPECT_FALSE(out.writeDataPM(data.data(), 100, &pm, log));
        EXPECT_EQ(ev.abortChecks, 1);
        EXPECT_EQ(out.writes.size(), 1u) << "the bytes went out before the check";
    }
}

// With no monitor the log is the only source of an abort. The request is used up by the check that
// reports it, so the second check returns false again.
TEST(IoParams, CheckAbortWithoutMonitorTakesTheLogsRequest) {
    _svIoParams io(nullptr);
    LogNull log;
    EXPECT_FALSE(io.checkAbort(log));
    log.setAbortCurrent(true);
    EXPECT_TRUE(io.checkAbort(log));
    EXPECT_FALSE(io.checkAbort(log));
    EXPECT_FALSE(io.isSocketParams());
    EXPECT_FALSE(io.hasAnyError());
}

TEST(OutputDataBuffer, AppendsSeeksAndFillsGapsWithZeros) {
    DataBuffer target;
    EXPECT_TRUE(target.append("0123456789", 10));
    // Wrapping a buffer that already holds data puts the position at its end, so a plain write
    // appends instead of overwriting the ten digits.
    OutputDataBuffer out(&target);
    LogNull log;
    _svIoParams io(nullptr);
    EXPECT_EQ(out.getPosition(), 10u);
    // Seeking past the end is allowed. Once the write is done, the 90 bytes from 10 to 99 must be
    // zeros, not leftover memory.
    ASSERT_TRUE(out.seekTo(100, log));
    ASSERT_TRUE(out.writeData("abcde", 5, io, log));
    ASSERT_EQ(target.getSize(), 105u);
    EXPECT_EQ(0, std::memcmp(target.getData(), "0123456789", 10));
    for (uint32_t i = 10; i < 100; ++i)
        ASSERT_EQ(target.getData()[i], 0) << i;
    EXPECT_EQ(0, std::memcmp(target.getData() + 100, "abcde", 5));
    // Writing inside the data overwrites it, and may run past the end.
    ASSERT_TRUE(out.seekTo(103, log));
    // Position 103 lies two bytes before the end at 105: X and Y replace d and e, and Z extends
    // the data to 106 bytes.
    ASSERT_TRUE(out.writeData("XYZ", 3, io, log));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(target.getData()) + 100, 6), "abcXYZ");
    ASSERT_TRUE(out.seekToEnd(log));
    EXPECT_EQ(out.getPosition(), 106u);
    // 0x100000000 is the first value that does not fit in 32 bits. It has to be refused, because
    // cutting it down would silently seek to 0.
    EXPECT_FALSE(out.seekTo(0x100000000ull, log)) << "positions are 32-bit";
    ASSERT_TRUE(out.resetOutput(log));
    EXPECT_EQ(target.getSize(), 0u);
    // A reset empties the caller's buffer but stays attached to it.
    EXPECT_EQ(out.getTarget(), &target);
}

// The exact capacities are pinned because the growth step decides how often data is copied. Small
// buffers grow by half and large ones by a quarter; these two sizes do not show where the switch
// lies.
TEST(OutputDataBuffer, GrowsGeometrically) {
    LogNull log;
    _svIoParams io(nullptr);
    {
        DataBuffer target;
        OutputDataBuffer out(&target);
        const Bytes data = randomBytes(1000, 3);
        ASSERT_TRUE(out.writeData(data.data(), 1000, io, log));
        // 1000 bytes plus 8 spare make 1008, and half of that is 504: 1008 + 504 = 1512.
        EXPECT_EQ(target.getCapacity(), 1512u) << "need 1,008 plus half";
    }
    {
        DataBuffer target;
        OutputDataBuffer out(&target);
        const Bytes data(20000000, 0x5A);
        ASSERT_TRUE(out.writeData(data.data(), static_cast<uint32_t>(data.size()), io, log));
        // 20,000,008 plus a quarter, 5,000,002, makes 25,000,010. Growing by half here would
        // reserve about 5 MB more.
        EXPECT_EQ(target.getCapacity(), 25000010u) << "need 20,000,008 plus a quarter";
    }
}

TEST(OutputDataBuffer, AllocationFailureFailsForGood) {
    DataBuffer target;
    EXPECT_TRUE(target.append("keep", 4));
    OutputDataBuffer out(&target);
    RecordingLog log;
    _svIoParams io(nullptr);
    // The failure is switched on before the vector below is built, so the test relies on it not
    // reaching the standard library's own allocations.
    setAllocFailureForTests(-1, 100000);
    const Bytes big(1000000, 1);
    const bool ok = out.writeData(big.data(), 1000000, io, log);
    // Switched off before the first expectation, with the result kept in a variable, so that
    // neither the checks nor later tests run with failing allocations.
    setAllocFailureForTests(0);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.hasError("Failed to allocate memory for output data buffer."));
    // A failed growth must leave the old contents in place; the buffer may not be freed before the
    // new memory is there.
    EXPECT_EQ(toBytes(target), testsupport::bytesOf("keep"));
    EXPECT_FALSE(out.writeData("x", 1, io, log)) << "a failed output refuses every later write";
}

TEST(OutputDataBuffer, ReroutesToAFileOnceTooLarge) {
    testsupport::TempDir dir;
    const std::string path = dir.file("spill.bin");
    DataBuffer target;
    OutputDataBuffer out(&target);
    // The limit is 1000 bytes. The first write of 900 stays below it; the second would end at 880
    // + 500 = 1380 and triggers the move.
    out.setRerouteSize(1000);
    out.setReroutePath(path.c_str());
    RecordingLog log;
    _svIoParams io(nullptr);
    const Bytes data = randomBytes(3000, 4);
    ASSERT_TRUE(out.writeData(data.data(), 900, io, log));
    EXPECT_FALSE(out.isRerouted());
    ASSERT_TRUE(out.seekTo(880, log)); // the next bytes overwrite the last twenty
    ASSERT_TRUE(out.writeData(data.data() + 900, 500, io, log));
    EXPECT_TRUE(out.isRerouted());
    EXPECT_EQ(target.getSize(), 0u);
    EXPECT_EQ(log.count("I:Rerouting in-memory output to file because of size."), 1);
    ASSERT_TRUE(out.writeData(data.data() + 1400, 1600, io, log));
    // The position carries over into the file: 1380 + 1600 = 2980, twenty less than the 3000 bytes
    // given because of the step back.
    EXPECT_EQ(out.getPosition(), 2980u);

    // The first 880 bytes, then everything from 900 on: bytes 880 to 899 were overwritten. The
    // move must therefore respect the current position and not simply append to the file.
    Bytes expected(data.begin(), data.begin() + 880);
    expected.insert(expected.end(), data.begin() + 900, data.end());
    // The file is read while the output is still open, so the written bytes must already have
    // reached it.
    EXPECT_EQ(testsupport::bytesOf(testsupport::readFile(path)), expected);

    ASSERT_TRUE(out.seekTo(0, log));
    ASSERT_TRUE(out.writeData("ZZ", 2, io, log));
    EXPECT_EQ(testsupport::readFile(path).substr(0, 2), "ZZ");
    // After the move a reset cuts the file back to nothing but does not return to memory: the next
    // write lands in the file again.
    ASSERT_TRUE(out.resetOutput(log));
    ASSERT_TRUE(out.writeData("new", 3, io, log));
    EXPECT_EQ(testsupport::readFile(path), "new");
    EXPECT_EQ(target.getSize(), 0u) << "the memory stays empty after the move";
}

TEST(OutputDataBuffer, UnmakeableRerouteFileKeepsTheOutputInMemory) {
    DataBuffer target;
    OutputDataBuffer out(&target);
    out.setRerouteSize(10);
    // The directory does not exist, so the file cannot be made. That must not fail the write: both
    // writes succeed in memory, although both go over the limit of 10.
    out.setReroutePath("/nonexistent-dir/for/sure/spill.bin");
    RecordingLog log;
    _svIoParams io(nullptr);
    ASSERT_TRUE(out.writeData("0123456789abcdef", 16, io, log));
    ASSERT_TRUE(out.writeData("ghij", 4, io, log));
    EXPECT_FALSE(out.isRerouted());
    EXPECT_EQ(target.getSize(), 20u);
    EXPECT_EQ(log.count("I:Rerouting in-memory output to file because of size."), 1) << "no second attempt";
}

TEST(OutputFile, ModesOverRealFiles) {
    testsupport::TempDir dir;
    const std::string path = dir.file("out.txt");
    LogNull log;
    _svIoParams io(nullptr);
    struct Case {
        // For a file that already holds "old", modes 1 and 4 replace the content, while modes 2
        // and 0 write after it.
        int mode;
        std::string expected;
    } cases[] = {{1, "new"}, {4, "new"}, {2, "oldnew"}, {0, "oldnew"}};
    for (const auto &c : cases) {
        writeFile(path, testsupport::bytesOf("old"));
        bool ok = false;
        // Both results start with values that would fail the checks, so the constructor has to set
        // them itself. The missing directory case below starts from the opposite values.
        int kind = -1;
        {
            // The inner scope destroys the output before the file is read back.
            OutputFile f(path.c_str(), c.mode, &ok, &kind, log);
            ASSERT_TRUE(ok) << c.mode;
            EXPECT_EQ(kind, 0);
            ASSERT_TRUE(f.writeString("new", io, log));
        }
        EXPECT_EQ(testsupport::readFile(path), c.expected) << "mode " << c.mode;
    }
    bool ok = true;
    int kind = 0;
    OutputFile missing(dir.file("no/such/dir.txt").c_str(), 1, &ok, &kind, log);
    EXPECT_FALSE(ok);
    EXPECT_NE(kind, 0);
}

TEST(OutputFile, FactoriesResetTruncateAndSize) {
    testsupport::TempDir dir;
    const std::string path = dir.file("f.bin");
    writeFile(path, testsupport::bytesOf("previous content"));
    LogNull log;
    _svIoParams io(nullptr);
    std::unique_ptr<OutputFile> f(createOutputFile(path.c_str(), log));
    ASSERT_TRUE(f);
    // Creating the output empties an existing file at once, before any write.
    EXPECT_EQ(f->getFileSize(log), 0);
    ASSERT_TRUE(f->resetOutput(log)) << "nothing written: nothing to do";
    ASSERT_TRUE(f->writeString("0123456789", io, log));
    EXPECT_EQ(f->getPosition(), 10u);
    // The cut goes below the current position of 10. The reset that follows has to bring the
    // position back to 0 too, or "ab" would land behind a gap.
    ASSERT_TRUE(f->truncateTo(4, log));
    EXPECT_EQ(f->getFileSize(log), 4);
    ASSERT_TRUE(f->resetOutput(log));
    ASSERT_TRUE(f->writeString("ab", io, log));
    f->closeOutputFile();
    EXPECT_EQ(testsupport::readFile(path), "ab");

    std::unique_ptr<OutputFile> a(createAppendOutputFile(path.c_str(), log));
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->writeString("cd", io, log));
    a.reset();
    EXPECT_EQ(testsupport::readFile(path), "abcd");
    std::unique_ptr<OutputFile> fresh(createAppendOutputFile(dir.file("created.bin").c_str(), log));
    ASSERT_TRUE(fresh) << "appending creates a missing file";
    // A file that cannot be opened gives a null pointer, not an output in a failed state, so
    // callers have to check the pointer.
    EXPECT_EQ(createOutputFile(dir.file("no/such/dir.bin").c_str(), log), nullptr);
}

TEST(Output, RateStatistics) {
    TestClock t;
    RecordingOutput out;
    int32_t rate = -1, percent = -1;
    uint64_t counted = 99;
    PerformanceMon perf;
    perf.setKind(PerformanceMon::kSend);
    // The output keeps these pointers and updates the variables during writes. 4,000,000 is the
    // total for the percentage, so 1,000,000 bytes give 25.
    out.setRateTargets(&rate, &counted, &perf, 4000000, &percent);
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 0);
    LogNull log;
    out.resetRateStats(&pm, log);
    EXPECT_EQ(counted, 0u);
    EXPECT_EQ(rate, 0);
    _svIoParams io(&pm);
    const Bytes data(1000000, 1);
    // 500 ms is past the 400 ms minimum between rate events, so the write reports at once.
    t.clock.advance(500);
    ASSERT_TRUE(out.writeData(data.data(), 1000000, io, log));
    EXPECT_EQ(counted, 1000000u);
    EXPECT_EQ(rate, 2000000) << "1,000,000 bytes in 500 ms";
    EXPECT_EQ(percent, 25);
    ASSERT_EQ(ev.sendRates.size(), 1u);
    EXPECT_EQ(ev.sendRates[0], (std::pair<uint64_t, uint32_t>(1000000, 2000000)));
    t.clock.advance(100);
    ASSERT_TRUE(out.writeData(data.data(), 1000, io, log));
    EXPECT_EQ(ev.sendRates.size(), 1u) << "rate events come at most every 400 ms";
    // Only 100 ms have passed since the last event, yet ending the chunk reports anyway. Without
    // that the last 1000 bytes would never show up in an event.
    out.endRateStats(&pm, log);
    EXPECT_EQ(ev.sendRates.size(), 2u) << "ending the chunk reports once more";
    EXPECT_EQ(ev.sendRates[1].first, 1001000u);
    EXPECT_EQ(perf.getTotalBytes(), 1001000u);
    // The targets are declared after the output and so are destroyed before it. Clearing them
    // leaves the output without dangling pointers.
    out.setRateTargets(nullptr, nullptr, nullptr, 0, nullptr);
}

TEST(Output, Base64LinesMatchTheInMemoryText) {
    LogNull log;
    _svIoParams io(nullptr);
    for (int lineLength : {10, 64, 76, 200}) {
        // The small lengths cover the Base64 padding cases. 57 bytes make exactly 76 characters,
        // so 56, 57 and 58 sit around one full line of that length.
        for (size_t len : {1u, 2u, 3u, 56u, 57u, 58u, 190u, 191u, 5000u}) {
            const Bytes data = randomBytes(len, static_cast<uint32_t>(len * 7 + lineLength));
            ContentCoding cc;
            cc.setLineLength(lineLength);
            StringBuffer expected;
            ASSERT_TRUE(cc.encodeBase64Lines(data.data(), static_cast<uint32_t>(len), expected));
            RecordingOutput out;
            ASSERT_TRUE(cc.encodeBase64LinesToOutput(data.data(), static_cast<uint32_t>(len), out, io, log));
            const Bytes joined = out.joined();
            ASSERT_EQ(std::string(joined.begin(), joined.end()), expected.getString())
                << "line length " << lineLength << ", " << len << " bytes";
            // Text goes out in blocks of more than 255 bytes, not line by line; just the last
            // write may be shorter. Comparing i + 1 avoids an underflow when there are no writes.
            for (size_t i = 0; i + 1 < out.writes.size(); ++i)
                EXPECT_GT(out.writes[i].size(), 255u);
        }
    }
    RecordingOutput failing;
    // Three bytes never fill a block, so the failure occurs in the final write, whose result must
    // also reach the caller.
    failing.failAtWrite = 0;
    ContentCoding cc;
    EXPECT_FALSE(cc.encodeBase64LinesToOutput("abc", 3, failing, io, log));
}

} // namespace
