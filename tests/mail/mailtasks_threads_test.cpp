// A mail task on a worker thread while the application calls the same session: the two calls run
// one after the other under the session's lock (run under ThreadSanitizer by the threads label).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/netpeers.h"
#include "sdk/core/clstask.h"
#include "sdk/mail/clsmailman.h"

using namespace sarvik;

TEST(MailTaskThreads, ATaskAndADirectCallShareTheSession) {
    const int port = testsupport::freeTcpPort();
    ClsMailMan *mm = ClsMailMan::createNewObject();
    XString host("127.0.0.1");
    mm->put_SmtpHost(host);
    mm->put_SmtpPort(port);
    mm->put_MailHost(host);
    mm->put_MailPort(port);
    ClsTask *task = ClsTask::createNewObject();
    task->setCaller(mm);
    task->setTaskFunction(ClsMailMan::taskFunction("VerifySmtpConnection"));

    std::thread worker([task] { EXPECT_TRUE(task->run(nullptr)); });
    // The application's own calls on the session meanwhile: each sees a whole method log.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(mm->Pop3Noop(nullptr));
        XString log;
        mm->get_LastErrorText(log);
        const std::string text = log.getUtf8();
        EXPECT_TRUE(text.find("VerifySmtpConnection:") != std::string::npos ||
                    text.find("Pop3Noop:") != std::string::npos)
            << text;
    }
    worker.join();
    EXPECT_EQ(task->result().getType(), _svTaskArg::kBool);
    EXPECT_FALSE(task->result().getBool());
    task->decRefCount();
    mm->decRefCount();
}
