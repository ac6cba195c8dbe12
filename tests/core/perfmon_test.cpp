// The transfer-rate monitor: rate events at most every 400 ms, the forced last event of a chunk,
// totals across chunks, dropped absurd rates and a tick count that runs backwards.
#include "common/streamtest.h"

#include "sdk/core/perfmon.h"

using namespace sarvik;
using namespace streamtest;

namespace {

TEST(PerformanceMon, ReceiveRatesAcrossChunks) {
    TestClock t;
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 0);
    LogNull log;
    PerformanceMon perf;
    perf.setKind(PerformanceMon::kReceive);
    perf.resetPerformanceMon(log);
    perf.updatePerformance(0, &pm, log);
    t.clock.advance(400);
    perf.updatePerformance(4000, &pm, log); // 4,000 bytes in 400 ms
    t.clock.advance(399);
    perf.updatePerformance(4000, &pm, log); // too soon for another event
    t.clock.advance(1);
    perf.updatePerformance(0, &pm, log); // nothing counted, nothing checked
    perf.endPerformanceChunk(&pm, log);
    ASSERT_EQ(ev.receiveRates.size(), 2u);
    EXPECT_EQ(ev.receiveRates[0], (std::pair<uint64_t, uint32_t>(4000, 10000)));
    EXPECT_EQ(ev.receiveRates[1], (std::pair<uint64_t, uint32_t>(8000, 10000)));
    EXPECT_TRUE(ev.sendRates.empty());
    EXPECT_EQ(ev.infos, (std::vector<std::string>{"RcvByteCount=4000", "RcvBytesPerSec=10000", "RcvByteCount=8000",
                                                  "RcvBytesPerSec=10000"}));

    // The next chunk keeps the earlier bytes and time in the rate.
    perf.beginPerformanceChunk(log);
    t.clock.advance(800);
    perf.updatePerformance(8000, &pm, log);
    ASSERT_EQ(ev.receiveRates.size(), 3u);
    EXPECT_EQ(ev.receiveRates[2], (std::pair<uint64_t, uint32_t>(16000, 10000)));
    EXPECT_EQ(perf.getTotalBytes(), 16000u);
}

TEST(PerformanceMon, AbsurdRatesAndBackwardClocks) {
    TestClock t;
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 0);
    LogNull log;
    PerformanceMon perf;
    perf.setKind(PerformanceMon::kSend);
    perf.resetPerformanceMon(log);
    perf.updatePerformance(0xFFFFFFFFu, &pm, log);
    perf.updatePerformance(0xFFFFFFFFu, &pm, log);
    perf.endPerformanceChunk(&pm, log); // no time has passed: 8 GB "per millisecond"
    EXPECT_TRUE(ev.sendRates.empty()) << "a rate of 2^32 bytes per second or more is dropped";

    platform::ManualClock late(5000000);
    {
        platform::ScopedClock useLate(&late);
        perf.resetPerformanceMon(log);
    }
    perf.updatePerformance(100, &pm, log); // the tick count is now before the chunk's start
    EXPECT_EQ(perf.getTotalBytes(), 0u) << "a clock that ran backwards starts the monitor again";
    t.clock.advance(500);
    perf.updatePerformance(1000, &pm, log);
    ASSERT_EQ(ev.sendRates.size(), 1u);
    EXPECT_EQ(ev.sendRates[0], (std::pair<uint64_t, uint32_t>(1000, 2000)));

    // Without an event object the rate is only remembered.
    PerformanceMon quiet;
    quiet.resetPerformanceMon(log);
    t.clock.advance(1000);
    quiet.updatePerformance(3000, nullptr, log);
    EXPECT_EQ(quiet.getLastReportedRate(), 3000u);
}

} // namespace
