// Tasks: the typed arguments and results, the run and its outcome, and runs on a worker thread
// that abort, complete, or outlive the application's reference to the task.
#include "sdk/core/clstask.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/progress.h"

using namespace sarvik;

namespace {

// The public object whose method a task calls: its method logs and sets the last-call flag.
class Worker : public ClsBase {
public:
    bool Method(bool succeed) {
        CritSecExitor lock(this);
        LogContextExitor ctx(this, "Method");
        logSuccessFailure(succeed);
        setLastCallSucceeded(succeed);
        return succeed;
    }
};

std::string status(ClsTask *task) {
    XString s;
    task->get_Status(s);
    return s.getUtf8();
}

// Task functions see the test's parameters through this.
struct Script {
    int calls = 0;
    bool methodResult = true;
    int resultKind = 0; // 0 bool result, 1 string result, 2 bool status result
    bool boolResult = true;
};
Script g_script;

bool scriptedCall(ClsBase *caller, ClsTask *task) {
    ++g_script.calls;
    const bool ok = static_cast<Worker *>(caller)->Method(g_script.methodResult);
    XString text("result");
    switch (g_script.resultKind) {
    case 0:
        task->setBoolResult(g_script.boolResult);
        break;
    case 1:
        task->setStringResult(ok, text);
        break;
    default:
        task->setBoolStatusResult(ok);
    }
    return true;
}

class EventCounter : public ProgressEvent {
public:
    explicit EventCounter(int *completed) : m_completed(completed) {}
    void peTaskCompleted(ClsTask *) override { ++*m_completed; }

private:
    int *m_completed;
};

} // namespace

TEST(Task, NewTaskAndIds) {
    const int64_t live = ClsTask::liveTaskCount();
    ClsTask *a = ClsTask::createNewObject();
    ClsTask *b = ClsTask::createNewObject();
    EXPECT_EQ(ClsTask::liveTaskCount(), live + 2);
    EXPECT_EQ(status(a), "empty");
    EXPECT_EQ(a->get_StatusInt(), 1);
    EXPECT_GT(a->get_TaskId(), 0);
    EXPECT_GT(b->get_TaskId(), a->get_TaskId());
    EXPECT_FALSE(a->get_Canceled());
    EXPECT_EQ(a->getRefCount(), 1);
    a->releaseIfValid();
    b->releaseIfValid();
    EXPECT_EQ(ClsTask::liveTaskCount(), live);
}

// What decides the task's success: a bool result, else the called object's last-call flag.
TEST(Task, RunOutcome) {
    struct Row {
        int resultKind;
        bool methodResult, boolResult, succeeded;
    };
    const Row rows[] = {
        {0, true, false, false},                          // the bool result decides
        {0, false, true, true},   {1, true, false, true}, // a string result: the object's flag decides
        {1, false, false, false}, {2, false, false, false},
    };
    for (const Row &r : rows) {
        g_script = Script();
        g_script.resultKind = r.resultKind;
        g_script.methodResult = r.methodResult;
        g_script.boolResult = r.boolResult;
        Worker *worker = new Worker();
        ClsTask *task = ClsTask::createNewObject();
        task->setCaller(worker);
        task->setTaskFunction(scriptedCall);
        int completed = 0;
        task->getProgressEvent().setTarget(new EventCounter(&completed));
        EXPECT_TRUE(task->run(nullptr));
        EXPECT_EQ(g_script.calls, 1);
        EXPECT_EQ(task->get_TaskSuccess(), r.succeeded) << r.resultKind << r.methodResult << r.boolResult;
        EXPECT_EQ(status(task), "completed");
        EXPECT_EQ(task->get_StatusInt(), 7);
        EXPECT_EQ(completed, 1);
        XString errorText;
        task->get_ResultErrorText(errorText);
        EXPECT_NE(std::string(errorText.getUtf8()).find(r.methodResult ? "Success." : "Failed."), std::string::npos);
        EXPECT_EQ(task->get_ResultStatusValid(), r.resultKind != 0);
        if (r.resultKind == 1) {
            EXPECT_EQ(task->result().getString() != nullptr, r.methodResult); // no text for a failed call
        }
        task->releaseIfValid();
        EXPECT_EQ(worker->releaseIfValid(), 0); // the task's reference went with it
    }
}

TEST(Task, RunRefusals) {
    g_script = Script();
    ClsTask *task = ClsTask::createNewObject();
    _svLogger log;
    EXPECT_FALSE(task->run(&log)); // no caller object
    Worker *worker = new Worker();
    task->setCaller(worker);
    worker->releaseIfValid(); // the task keeps it alive
    EXPECT_FALSE(task->run(&log));
    StringBuffer text;
    log.getLogText(text);
    EXPECT_TRUE(text.contains("Internal error -- missing caller object or async function.")) << text.getString();

    task->setTaskFunction(scriptedCall);
    task->Cancel();
    log.setVerbose(true);
    EXPECT_TRUE(task->run(&log)); // canceled: counts as done, nothing called
    EXPECT_EQ(g_script.calls, 0);
    EXPECT_EQ(status(task), "empty");
    text.clear();
    log.getLogText(text);
    EXPECT_TRUE(text.contains("About to call task function...")) << text.getString();
    EXPECT_TRUE(text.contains("Task already canceled.")) << text.getString();
    task->releaseIfValid();
}

TEST(Task, ArgumentsAndResults) {
    ClsTask *task = ClsTask::createNewObject();
    ClsStringBuilder *arg = ClsStringBuilder::createNewObject();
    ASSERT_TRUE(task->pushIntArg(-5));
    ASSERT_TRUE(task->pushBoolArg(true));
    ASSERT_TRUE(task->pushStringArg("t\xC3\xA9xt"));
    ASSERT_TRUE(task->pushBinaryArg("\x00\x01\x02", 3));
    ASSERT_TRUE(task->pushObjectArg(arg));
    EXPECT_EQ(arg->getRefCount(), 2);
    arg->releaseIfValid(); // the task's holder keeps it

    EXPECT_EQ(task->getIntArg(0), -5);
    EXPECT_EQ(task->getIntArg(1), 0); // another type
    EXPECT_TRUE(task->getBoolArg(1));
    EXPECT_FALSE(task->getBoolArg(9)); // out of range
    XString s("stale");
    EXPECT_TRUE(task->getStringArg(2, s));
    EXPECT_STREQ(s.getUtf8(), "t\xC3\xA9xt");
    EXPECT_FALSE(task->getStringArg(0, s));
    EXPECT_TRUE(s.isEmpty());
    DataBuffer bytes;
    EXPECT_TRUE(task->getBinaryArg(3, bytes));
    EXPECT_EQ(bytes.getSize(), 3u);
    EXPECT_TRUE(task->getBinaryArg(3, bytes)); // the bytes were moved out by the first read
    EXPECT_EQ(bytes.getSize(), 0u);
    EXPECT_EQ(task->getObjectArg(4), arg);
    EXPECT_EQ(task->getObjectArg(3), nullptr);

    task->setIntResult(-9);
    EXPECT_EQ(task->result().getType(), _svTaskArg::kInt);
    EXPECT_EQ(task->result().getInt(), -9);
    task->setUintResult(4000000000u);
    EXPECT_EQ(task->result().getUint(), 4000000000u);
    DataBuffer body;
    EXPECT_TRUE(body.append("body", 4));
    task->setBinaryResult(false, body); // taken over also for a failed call
    EXPECT_TRUE(body.isEmpty());
    EXPECT_EQ(task->result().getBytes()->getSize(), 4u);
    EXPECT_TRUE(task->get_ResultStatusValid());
    EXPECT_FALSE(task->get_ResultSuccess());

    // An object made for the result (count 1) ends held by the task alone.
    ClsStringBuilder *made = ClsStringBuilder::createNewObject();
    task->setObjectResult(made);
    EXPECT_EQ(made->getRefCount(), 1);
    EXPECT_TRUE(task->get_ResultSuccess());
    EXPECT_EQ(task->result().getHolder()->getObject(), made);
    task->setObjectResult(nullptr);
    EXPECT_FALSE(task->get_ResultSuccess());
    task->releaseIfValid(); // the arguments, the result and the objects they hold go with it
}

namespace {

// A method that reports progress through the task's relay until the relay's abort is raised;
// the test's steps arrive through the futures.
struct Handshake {
    std::promise<void> started;
    std::shared_future<void> proceed;
};
Handshake *g_handshake = nullptr;

bool longCall(ClsBase *caller, ClsTask *task) {
    LogNull log;
    ProgressMonitor pm(&task->getProgressEvent(), 0, 100, 100);
    pm.consumeProgress(10, log);
    g_handshake->started.set_value();
    g_handshake->proceed.wait();
    const bool aborted = pm.consumeProgress(10, log) || pm.abortCheck(log);
    XString text(aborted ? "aborted" : "done");
    task->setStringResult(!aborted, text);
    static_cast<Worker *>(caller)->Method(!aborted);
    return true;
}

} // namespace

// Runs on a worker thread: one task canceled while it runs ends "aborted", one left alone ends
// "completed", and one whose last application reference goes while it runs finishes and is then
// freed by the run itself.
TEST(Task, RunsOnAWorkerThread) {
    enum Mode { kCancel, kComplete, kRelease };
    for (Mode mode : {kCancel, kComplete, kRelease}) {
        Handshake handshake;
        std::promise<void> go;
        handshake.proceed = go.get_future().share();
        g_handshake = &handshake;

        const int64_t live = ClsTask::liveTaskCount();
        Worker *worker = new Worker();
        ClsTask *task = ClsTask::createNewObject();
        task->setCaller(worker);
        task->setTaskFunction(longCall);
        int completed = 0;
        task->getProgressEvent().setTarget(new EventCounter(&completed));

        bool ran = false;
        std::thread runner([task, &ran] { ran = task->run(nullptr); });
        handshake.started.get_future().wait();
        EXPECT_EQ(status(task), "running");
        if (mode == kCancel) task->Cancel();
        if (mode == kRelease) {
            EXPECT_EQ(task->releaseIfValid(), 1); // the run holds the other
        }
        go.set_value();
        runner.join();

        EXPECT_TRUE(ran);
        EXPECT_EQ(completed, 1);
        if (mode == kRelease) {
            EXPECT_EQ(ClsTask::liveTaskCount(), live);
        } else {
            EXPECT_EQ(status(task), mode == kCancel ? "aborted" : "completed");
            EXPECT_EQ(task->get_TaskSuccess(), mode != kCancel);
            EXPECT_STREQ(task->result().getString() ? task->result().getString()->getUtf8() : "",
                         mode == kCancel ? "" : "done");
            EXPECT_EQ(task->getProgressEvent().getLastPercent(), 20u);
            task->releaseIfValid();
        }
        EXPECT_EQ(worker->getRefCount(), 1);
        worker->releaseIfValid();
        g_handshake = nullptr;
    }
}
