// The relays between background work and the application's event object.
#include "sdk/core/asyncprogress.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/core/clstask.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {

// An application event object that notes what reached it and answers aborts as told.
class Recorder : public ProgressEvent {
public:
    // The list belongs to the test and has to outlive this object. The destroyed flag is optional
    // and lets a test see when the object is deleted.
    explicit Recorder(std::vector<std::string> *calls, bool *destroyed = nullptr)
        : m_calls(calls), m_destroyed(destroyed) {}
    ~Recorder() override {
        if (m_destroyed) *m_destroyed = true;
    }
    void pePercentDone(unsigned percent, bool *abort) override {
        // Noted before answering, so a call that goes on to throw is still in the list.
        m_calls->push_back("PercentDone " + std::to_string(percent));
        answer(abort);
    }
    void peAbortCheck(bool *abort) override {
        m_calls->push_back("AbortCheck");
        answer(abort);
    }
    void peProgressInfo(const char *name, const char *value) override {
        m_calls->push_back(std::string("ProgressInfo ") + name + "=" + value);
    }
    void peTaskCompleted(ClsTask *) override { m_calls->push_back("TaskCompleted"); }
    void peTextData(const char *text) override { m_calls->push_back(std::string("TextData ") + text); }
    void peSendRate(uint64_t n, uint32_t rate) override {
        m_calls->push_back("SendRate " + std::to_string(n) + " " + std::to_string(rate));
    }
    void peReceiveRate(uint64_t n, uint32_t rate) override {
        m_calls->push_back("ReceiveRate " + std::to_string(n) + " " + std::to_string(rate));
    }
    void peHttpRedirect(const char *from, const char *to, bool *abort) override {
        m_calls->push_back(std::string("HttpRedirect ") + from + " " + to);
        answer(abort);
    }
    void peReserved27(uint32_t, uint32_t, uint32_t, bool *abort) override {
        m_calls->push_back("Reserved27");
        answer(abort);
    }
    void peReserved40() override { m_calls->push_back("Reserved40"); }

    bool m_answer = false;
    bool m_throw = false;

private:
    // The answer is written before the throw, so an exception can leave an abort behind that the
    // caller must still respect.
    void answer(bool *abort) {
        *abort = m_answer;
        if (m_throw) throw std::runtime_error("application failure");
    }
    std::vector<std::string> *m_calls;
    bool *m_destroyed;
};

// Flattens the history into name=value strings in index order. The two buffers are reused for each
// event, so getEvent has to replace their content.
std::vector<std::string> events(EventHistory &h) {
    std::vector<std::string> out;
    StringBuffer name, value;
    for (int i = 0; i < h.getNumEvents(); ++i) {
        EXPECT_TRUE(h.getEvent(i, name, value));
        out.push_back(std::string(name.getString()) + "=" + value.getString());
    }
    return out;
}

} // namespace

// The relay's own abort stands whatever the application answers; the application can add one.
TEST(AsyncProgressEvent, AbortAnswers) {
    std::vector<std::string> calls;
    AsyncProgressEvent relay;
    EXPECT_TRUE(relay.isAsync());
    auto *app = new Recorder(&calls);
    relay.setTarget(app);

    struct Row {
        bool relayAbort, appAnswer, appThrows, expected;
    };
    // The expected value is relayAbort or appAnswer, whether or not the application throws. In the
    // last row the application answers true and then throws, and the abort still stands.
    const Row rows[] = {
        {false, false, false, false}, {false, true, false, true},  {true, false, false, true},
        {true, false, true, true},    {false, false, true, false}, {false, true, true, true},
    };
    for (const Row &r : rows) {
        relay.setAbortFlag(r.relayAbort);
        app->m_answer = r.appAnswer;
        app->m_throw = r.appThrows;
        // Set to the opposite of the expected answer, so a relay that left it unwritten would fail
        // the check.
        bool abort = !r.expected;
        relay.pePercentDone(37, &abort);
        EXPECT_EQ(abort, r.expected) << r.relayAbort << r.appAnswer << r.appThrows;
        abort = !r.expected;
        relay.peAbortCheck(&abort);
        EXPECT_EQ(abort, r.expected) << r.relayAbort << r.appAnswer << r.appThrows;
    }
    EXPECT_EQ(relay.getLastPercent(), 37u);
    // Six rows with two calls each; the calls that threw are among them.
    EXPECT_EQ(calls.size(), 12u);

    // Without an application object only the relay's flag answers.
    relay.setTarget(nullptr);
    relay.setAbortFlag(true);
    bool abort = false;
    relay.peAbortCheck(&abort);
    EXPECT_TRUE(abort);
}

TEST(AsyncProgressEvent, ForwardsRecordsAndOwnsTheTarget) {
    // Both variables live outside the block because the recorder writes to them until the relay
    // has destroyed it, and they are checked afterwards.
    std::vector<std::string> calls;
    bool destroyed = false;
    {
        AsyncProgressEvent relay;
        Recorder *app = new Recorder(&calls, &destroyed);
        relay.setTarget(app);
        relay.peProgressInfo("a", "1"); // not recorded yet
        relay.setRecord(true);
        relay.peProgressInfo("b", "2");
        relay.peTextData("t");
        relay.peReserved40();
        app->m_answer = true;
        bool abort = false;
        relay.peHttpRedirect("u1", "u2", &abort); // the application's answer passes through
        EXPECT_TRUE(abort);
        relay.peReserved27(1, 2, 3, &abort);
        // A null task is not passed on: of the two completions reported here, one reaches the
        // application.
        relay.peTaskCompleted(nullptr);
        ClsTask *task = ClsTask::createNewObject();
        relay.peTaskCompleted(task);
        task->releaseIfValid();
        // Text, redirects and task completions are forwarded but leave no entry in the history;
        // the progress info sent after recording was switched on does.
        EXPECT_EQ(events(relay.history()), (std::vector<std::string>{"b=2"}));
    }
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(calls, (std::vector<std::string>{"ProgressInfo a=1", "ProgressInfo b=2", "TextData t", "Reserved40",
                                               "HttpRedirect u1 u2", "Reserved27", "TaskCompleted"}));
}

// A monitor reporting to the relay stops once the relay's abort is raised.
TEST(AsyncProgressEvent, AbortReachesTheMonitor) {
    AsyncProgressEvent relay;
    LogNull log;
    ProgressMonitor pm(&relay, 0, 100, 1000);
    EXPECT_FALSE(pm.consumeProgress(100, log));
    EXPECT_FALSE(pm.abortCheck(log));
    relay.setAbortFlag(true);
    EXPECT_TRUE(pm.abortCheck(log));
    EXPECT_TRUE(pm.consumeProgress(100, log));
    // The step that reported the abort is counted as well: two steps of 100 out of 1000 make 20
    // percent.
    EXPECT_EQ(relay.getLastPercent(), 20u);
}

TEST(EventHistorian, RecordsAndForwards) {
    for (bool record : {false, true}) {
        std::vector<std::string> calls;
        // Lives on the stack, so the historian must not delete its target, unlike the relay above,
        // which owns the one it is given.
        Recorder app(&calls);
        app.m_answer = true;
        EventHistorian h;
        h.setTarget(&app);
        // Recording affects the history alone; the forwarded calls are expected to be the same in
        // both rounds.
        h.setRecord(record);
        bool abort = false;
        h.pePercentDone(42, &abort);
        EXPECT_TRUE(abort); // the application's answer
        h.peProgressInfo("name", "value");
        // A null value is not forwarded, since the recorder would build a string from it, but it
        // is recorded with an empty value.
        h.peProgressInfo("name", nullptr);
        // The count does not fit in 32 bits, so a narrowing on the way would change it. One rate
        // call gives two history entries, the byte count and the rate.
        h.peSendRate(5000000000ull, 1200);
        h.peReceiveRate(7, 3);
        // Null text is dropped, while "x" is forwarded; neither is recorded.
        h.peTextData(nullptr);
        h.peTextData("x");
        abort = true;
        // The recorder would answer true here, so the false below shows that it was not asked.
        h.peReserved27(1, 2, 3, &abort); // past slot 26: the default, nothing forwarded
        EXPECT_FALSE(abort);
        EXPECT_EQ(h.getLastPercent(), 42u);
        EXPECT_EQ(calls, (std::vector<std::string>{"PercentDone 42", "ProgressInfo name=value",
                                                   "SendRate 5000000000 1200", "ReceiveRate 7 3", "TextData x"}));
        const std::vector<std::string> expected = {
            "PercentDone=42",  "name=value",       "name=", "SendByteCount=5000000000", "SendBytesPerSec=1200",
            "RecvByteCount=7", "RecvBytesPerSec=3"};
        EXPECT_EQ(events(h.history()), record ? expected : std::vector<std::string>{});
    }
}

// With no target set, the default answer must be written in both directions, hence the variable
// starts as its opposite before each call.
TEST(EventHistorian, DefaultAbortWithoutTarget) {
    EventHistorian h;
    for (bool answer : {false, true}) {
        h.setDefaultAbort(answer);
        bool abort = !answer;
        h.pePercentDone(5, &abort);
        EXPECT_EQ(abort, answer);
        abort = !answer;
        h.peAbortCheck(&abort);
        EXPECT_EQ(abort, answer);
    }
}
