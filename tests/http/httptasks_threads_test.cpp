// An HTTP task on a worker thread while the application calls the same client: the two calls run
// one after the other under the client's lock (run under ThreadSanitizer by the threads label).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/netpeers.h"
#include "sdk/core/clstask.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;

TEST(HttpTaskThreads, ATaskAndADirectCallShareTheClient) {
    const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::freeTcpPort()) + "/t";
    ClsHttp *http = ClsHttp::createNewObject();
    ClsTask *task = ClsTask::createNewObject();
    task->setCaller(http);
    task->setTaskFunction(ClsHttp::taskFunction("QuickGetStr"));
    ASSERT_TRUE(task->pushStringArg(url.c_str()));

    std::thread worker([task] { EXPECT_TRUE(task->run(nullptr)); });
    for (int i = 0; i < 20; ++i) {
        XString u(url.c_str()), out;
        EXPECT_FALSE(http->QuickGetStr(u, out, nullptr));
        XString log;
        http->get_LastErrorText(log);
        EXPECT_NE(std::string(log.getUtf8()).find("QuickGetStr:"), std::string::npos);
    }
    worker.join();
    EXPECT_EQ(task->result().getType(), _svTaskArg::kString);
    EXPECT_FALSE(task->get_ResultSuccess());
    task->decRefCount();
    http->decRefCount();
}
