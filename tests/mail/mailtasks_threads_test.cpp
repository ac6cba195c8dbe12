// Mail tasks on a worker thread while the application calls the same session: each task's call
// runs under the session's lock, so the application's calls come before or after it (run under
// ThreadSanitizer by the threads label).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/netpeers.h"
#include "common/tasktest.h"
#include "sdk/core/clstask.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"

using namespace sarvik;

// A SendEmail task reads the session's options (is "SendQ" there?) before the method takes the
// lock; the application changes the options meanwhile, never to "SendQ", so every round takes the
// same path: what a race on the options would do is ThreadSanitizer's to report (the threads label),
// and outside it this checks that each call leaves a whole method log. The other task runs beside
// direct calls of another method.
TEST(MailTaskThreads, ATaskAndDirectCallsShareTheSession) {
    const int port = testsupport::freeTcpPort();
    ClsMailMan *mm = ClsMailMan::createNewObject();
    XString host("127.0.0.1"), from("a@x.test"), to("b@y.test");
    mm->put_SmtpHost(host);
    mm->put_SmtpPort(port);
    mm->put_MailHost(host);
    mm->put_MailPort(port);
    ClsEmail *email = ClsEmail::createNewObject();
    email->put_From(from);
    ASSERT_TRUE(email->AddTo(to, to));
    // Several rounds: the application's first change may come before the task starts.
    for (const char *method :
         {"SendEmail", "SendEmail", "SendEmail", "SendEmail", "SendEmail", "VerifySmtpConnection"}) {
        SCOPED_TRACE(method);
        ClsTask *task = tasktest::newTask(mm, method);
        if (std::string(method) == "SendEmail") {
            ASSERT_TRUE(task->pushObjectArg(email));
        }

        std::atomic<bool> done{false};
        std::thread worker([task, &done] {
            EXPECT_TRUE(task->run(nullptr));
            done = true;
        });
        // As long as the task runs (at least 20 times).
        for (int i = 0; i < 20 || !done; ++i) {
            EXPECT_FALSE(mm->Pop3Noop(nullptr));
            mm->put_UncommonOptionsUtf8(i % 2 ? "NoSuchOption" : "");
            // Each call leaves a whole method log: the task's or this one's.
            XString log;
            mm->get_LastErrorText(log);
            const std::string text = log.getUtf8();
            EXPECT_TRUE(text.find(std::string(method) + ":") != std::string::npos ||
                        text.find("Pop3Noop:") != std::string::npos)
                << text;
        }
        worker.join();
        EXPECT_EQ(task->result().getType(), _svTaskArg::kBool);
        EXPECT_FALSE(task->result().getBool());
        task->decRefCount();
    }
    email->decRefCount();
    mm->decRefCount();
}
