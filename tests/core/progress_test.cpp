// Progress monitor: percentages, PercentDone only on a strict rise, heartbeats, the sources of an
// abort and the abortable sleep. Time comes from a clock that moves only when told to.
#include "common/streamtest.h"

#include "sdk/core/progress.h"

using namespace sarvik;
using namespace streamtest;

namespace {

// The scale is the number that stands for "finished". Values that are too small fall back to 100
// and not to the lower limit of 10, while 200000 is cut to 100000.
TEST(ProgressMonitor, ScaleIsClampedAndPercentOfDividesLargeTotals) {
    struct Case {
        uint32_t scale, expected;
    } cases[] = {{5, 100}, {0, 100}, {10, 10}, {100000, 100000}, {200000, 100000}};
    for (const auto &c : cases) {
        ProgressMonitor pm(nullptr, 0, c.scale, 100);
        EXPECT_EQ(pm.getPercentScale(), c.expected) << c.scale;
    }
    ProgressMonitor pm(nullptr, 0, 100, -5);
    EXPECT_EQ(pm.getTotal(), 0);
    EXPECT_EQ(pm.percentOf(0, 0), 100u) << "no total counts as finished";
    // 3,000,000,000 does not fit in a signed 32-bit integer, so the amounts must stay 64-bit all
    // the way.
    EXPECT_EQ(pm.percentOf(1500000000LL, 3000000000LL), 50u);
    EXPECT_EQ(pm.percentOf(1, 3), 33u);
    ProgressMonitor fine(nullptr, 0, 1000, 0);
    EXPECT_EQ(fine.percentOf(555, 1000), 555u) << "tenths of a percent";
    EXPECT_EQ(pm.percentOf(3, 1), 300u) << "beyond the total is beyond the scale";
    // The result is not compared. Multiplying the largest 64-bit value by the scale before
    // dividing would overflow.
    pm.percentOf(INT64_MAX, 2000000); // no overflow on the way
}

// Percentages are rounded down: ten steps of 10 out of 1000 give 1 to 10, and 109 is still 10, so
// the nine small steps fire nothing.
TEST(ProgressMonitor, PercentDoneFiresOncePerStrictRise) {
    TestClock t;
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 1000);
    LogNull log;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(pm.consumeProgress(10, log));
    EXPECT_EQ(ev.percents, (std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    for (int i = 0; i < 9; ++i)
        pm.consumeProgress(1, log); // 10.9 %: no rise
    EXPECT_EQ(ev.percents.size(), 10u);
    pm.consumeProgress(-50, log); // negative counts as nothing
    EXPECT_EQ(pm.getConsumed(), 109);
    EXPECT_EQ(pm.getRemaining(), 891);
}

// 990 of 1000 gives 99. The next 5000 would overshoot, so the amount stops at 1000 and fires 100
// once; the third call finds no rise. With the final percentage held back, 100 appears only when
// consumeRemaining declares the work finished.
TEST(ProgressMonitor, OverConsumingClampsAndHoldFinalWaitsForConsumeRemaining) {
    TestClock t;
    for (bool hold : {false, true}) {
        RecordingEvent ev;
        ProgressMonitor pm(&ev, 0, 100, 1000);
        pm.setHoldFinalPercent(hold);
        LogNull log;
        pm.consumeProgress(990, log);
        pm.consumeProgress(5000, log);
        pm.consumeProgress(5000, log);
        EXPECT_EQ(pm.getConsumed(), 1000);
        if (!hold) {
            EXPECT_EQ(ev.percents, (std::vector<unsigned>{99, 100}));
        } else {
            EXPECT_EQ(ev.percents, (std::vector<unsigned>{99}));
            pm.consumeRemaining(log);
            EXPECT_EQ(ev.percents, (std::vector<unsigned>{99, 100}));
        }
    }
}

TEST(ProgressMonitor, ConsumeRemainingBringsTheRunToFullScaleWithoutHeartbeat) {
    TestClock t;
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 10, 100, 1000);
    LogNull log;
    pm.consumeProgress(500, log);
    // Far more than the 10 ms heartbeat has passed, so a check would be due; consumeRemaining must
    // still not ask the application.
    t.clock.advance(1000);
    pm.consumeRemaining(log);
    EXPECT_EQ(ev.percents, (std::vector<unsigned>{50, 100}));
    EXPECT_EQ(ev.abortChecks, 0);
    // The reset also forgets the last reported percentage. Otherwise 100 of 200, which is 50,
    // would not be a rise after 100 and would never fire.
    pm.progressReset(200, log);
    pm.consumeProgress(100, log);
    EXPECT_EQ(ev.percents.back(), 50u) << "a new run reports from zero again";
}

// The third percent triggers the abort, and the monitor remembers it: even consuming 0 bytes
// reports it. Only a reset makes the monitor usable for another run.
TEST(ProgressMonitor, AbortFromPercentDoneStaysUntilReset) {
    TestClock t;
    RecordingEvent ev;
    ev.abortAtPercent = 3;
    ProgressMonitor pm(&ev, 0, 100, 100);
    LogNull log;
    EXPECT_FALSE(pm.consumeProgress(2, log));
    EXPECT_TRUE(pm.consumeProgress(1, log));
    EXPECT_TRUE(pm.abortCheck(log));
    EXPECT_TRUE(pm.isAborted(log));
    EXPECT_TRUE(pm.consumeProgress(0, log));
    pm.progressReset(100, log);
    EXPECT_FALSE(pm.abortCheck(log));
    EXPECT_FALSE(pm.isAborted(log));
}

TEST(ProgressMonitor, SetAmountConsumedFiresOnRiseAndReportsAbort) {
    TestClock t;
    RecordingEvent ev;
    ev.abortAtPercent = 80;
    ProgressMonitor pm(&ev, 0, 100, 100);
    LogNull log;
    // Starts as true so that the first call has to write false into it.
    bool abort = true;
    // This takes the absolute amount, not an increment. 40 fires, 30 is lower and stays silent,
    // and 500 is clamped to 100, which is past the abort mark of 80.
    pm.setAmountConsumed(40, &abort, log);
    EXPECT_FALSE(abort);
    pm.setAmountConsumed(30, &abort, log);  // no rise
    pm.setAmountConsumed(500, &abort, log); // clamped to the total
    EXPECT_TRUE(abort);
    EXPECT_EQ(ev.percents, (std::vector<unsigned>{40, 100}));
    EXPECT_TRUE(pm.abortCheck(log));
}

TEST(ProgressMonitor, HeartbeatsReplaceStandingPercentages) {
    TestClock t;
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 100, 100, 0); // total 0: never a rise
    LogNull log;
    // The first call sends no heartbeat, unlike the first abortCheck. The interval is then counted
    // from here: 100 ms is not enough, 101 is.
    pm.consumeProgress(10, log);
    EXPECT_EQ(ev.abortChecks, 0);
    t.clock.advance(100);
    pm.consumeProgress(10, log);
    EXPECT_EQ(ev.abortChecks, 0) << "consumeProgress needs more than the interval";
    t.clock.advance(1);
    pm.consumeProgress(10, log);
    EXPECT_EQ(ev.abortChecks, 1);
    EXPECT_TRUE(ev.percents.empty());
    // Suppression holds even though 500 ms is five times the interval.
    pm.setSuppressHeartbeat(true);
    t.clock.advance(500);
    pm.consumeProgress(10, log);
    EXPECT_EQ(ev.abortChecks, 1);
}

TEST(ProgressMonitor, AbortCheckHeartbeatAtTheInterval) {
    TestClock t;
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 100, 100, 1000);
    LogNull log;
    EXPECT_FALSE(pm.abortCheck(log)); // first check: a heartbeat (none before)
    EXPECT_EQ(ev.abortChecks, 1);
    t.clock.advance(99);
    EXPECT_FALSE(pm.abortCheck(log));
    EXPECT_EQ(ev.abortChecks, 1);
    t.clock.advance(1);
    EXPECT_FALSE(pm.abortCheck(log));
    EXPECT_EQ(ev.abortChecks, 2) << "abortCheck needs at least the interval";
    ev.abortOnCheck = true;
    t.clock.advance(100);
    EXPECT_TRUE(pm.abortCheck(log));
    EXPECT_EQ(ev.abortChecks, 3);
    EXPECT_TRUE(pm.abortCheck(log));
    EXPECT_EQ(ev.abortChecks, 3) << "once aborted the application is not asked again";
}

TEST(ProgressMonitor, AbortSources) {
    TestClock t;
    LogNull log;
    {
        RecordingEvent ev;
        ProgressMonitor pm(&ev, 0, 100, 10);
        EXPECT_FALSE(pm.abortCheck(log));
        EXPECT_EQ(ev.abortChecks, 0) << "heartbeat 0 never asks the application";
        // This flag belongs to the event, so the monitor sees it with every check but does not
        // store it as its own state.
        ev.setAbortFlag(true);
        EXPECT_TRUE(pm.abortCheck(log));
        EXPECT_FALSE(pm.isAborted(log)) << "the event's own flag does not latch";
    }
    {
        RecordingEvent ev;
        ProgressMonitor pm(&ev, 0, 100, 10);
        // The log's request works the other way round: the check clears it in the log and stores
        // the abort in the monitor, so it is not lost.
        log.setAbortCurrent(true);
        EXPECT_TRUE(pm.abortCheck(log));
        EXPECT_FALSE(log.isAbortCurrent()) << "the request is taken";
        EXPECT_TRUE(pm.isAborted(log));
    }
    {
        RecordingEvent ev;
        ev.setAsync(true);
        ProgressMonitor pm(&ev, 0, 100, 10);
        RecordingLog rlog;
        // This state is shared beyond the monitor, so it is reset right after the check and before
        // any expectation.
        setThreadPoolFinalizing(true);
        const bool aborted = pm.abortCheck(rlog);
        setThreadPoolFinalizing(false);
        EXPECT_TRUE(aborted);
        EXPECT_EQ(rlog.messages(),
                  std::vector<std::string>{"I:Aborting async method call because the thread pool is being finalized."});
        // With the pool running again the same monitor no longer reports an abort, so this source
        // does not latch either.
        EXPECT_FALSE(pm.abortCheck(rlog));
    }
}

TEST(ProgressMonitor, HandlersThatThrowAreContained) {
    TestClock t;
    RecordingEvent ev;
    // The handlers throw after giving their answer. The monitor has to swallow the exception yet
    // keep the answer: 10 + 40 reaches 50 and aborts.
    ev.throwInHandlers = true;
    ev.abortAtPercent = 50;
    ProgressMonitor pm(&ev, 10, 100, 100);
    LogNull log;
    EXPECT_FALSE(pm.consumeProgress(10, log));
    EXPECT_TRUE(pm.consumeProgress(40, log)) << "the answer set before the throw counts";
    ev.abortAtPercent = 0;
    pm.progressReset(100, log);
    // 20 ms exceeds the heartbeat of 10, so the check really calls the throwing handler.
    t.clock.advance(20);
    EXPECT_NO_THROW(pm.abortCheck(log));
    EXPECT_NO_THROW(pm.progressInfoInt("n", 5));
}

// Six calls give five entries, because the one with a null name is dropped. The large values need
// their full width: 4,000,000,000 would turn negative as a signed 32-bit number.
TEST(ProgressMonitor, ProgressInfoForms) {
    RecordingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 0);
    pm.progressInfo("a", "b");
    pm.progressInfo(nullptr, "b");
    pm.progressInfoInt("i", -7);
    pm.progressInfoInt64("big", 5000000000LL);
    ev.progressInfoUint("u", 4000000000u);
    ev.progressInfoInt64("neg", -5000000000LL);
    EXPECT_EQ(ev.infos, (std::vector<std::string>{"a=b", "i=-7", "big=5000000000", "u=4000000000", "neg=-5000000000"}));
}

// Without an event no monitor is made, and the wrapper's own calls must cope with that. A negative
// total becomes 0, as in the monitor itself.
TEST(ProgressMonitorPtr, MonitorOnlyWithAnEvent) {
    LogNull log;
    ProgressMonitorPtr none(nullptr, 0, 100, 10);
    EXPECT_EQ(none.getPm(), nullptr);
    none.consumeRemaining(log);
    RecordingEvent ev;
    ProgressMonitorPtr some(&ev, 0, 100, -10);
    ASSERT_NE(some.getPm(), nullptr);
    EXPECT_EQ(some.getPm()->getTotal(), 0);
    EXPECT_EQ(some.getPm()->getProgressEvent(), &ev);
}

TEST(SleepWithAbortCheck, SlicesOfFiftyWithACheckAfterEach) {
    LogNull log;
    {
        TestClock t;
        RecordingEvent ev;
        // With a heartbeat of 1 ms a check is due after each slice, provided the test clock moves
        // on while sleeping.
        ProgressMonitor pm(&ev, 1, 100, 0);
        EXPECT_FALSE(sleepWithAbortCheck(120, &pm, log));
        // 120 ms is cut into 50 + 50 + 20, so an abort is noticed after 50 ms at the latest. In
        // the next block the first check already aborts and the other slices are never slept.
        EXPECT_EQ(t.clock.sleeps, (std::vector<uint32_t>{50, 50, 20}));
        EXPECT_EQ(ev.abortChecks, 3);
    }
    {
        TestClock t;
        RecordingEvent ev;
        ev.abortOnCheck = true;
        ProgressMonitor pm(&ev, 1, 100, 0);
        EXPECT_TRUE(sleepWithAbortCheck(120, &pm, log));
        EXPECT_EQ(t.clock.sleeps, (std::vector<uint32_t>{50}));
    }
    // Zero and negative times return at once, without any sleep; a negative value must not turn
    // into a huge unsigned one.
    for (int ms : {0, -30}) {
        TestClock t;
        RecordingEvent ev;
        ProgressMonitor pm(&ev, 1, 100, 0);
        EXPECT_FALSE(sleepWithAbortCheck(ms, &pm, log));
        EXPECT_TRUE(t.clock.sleeps.empty());
    }
    {
        TestClock t;
        // With no monitor there is nobody to ask, so the time is slept in one piece.
        EXPECT_FALSE(sleepWithAbortCheck(120, nullptr, log));
        EXPECT_EQ(t.clock.sleeps, (std::vector<uint32_t>{120}));
    }
}

} // namespace
