// The HTTP client's methods run as tasks: every task function through ClsTask::run on a client
// whose server is a closed loopback port, the refusals of the task functions, and a QuickGetBd
// task against nginx's 404 page.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/netpeers.h"
#include "common/tasktest.h"
#include "common/testsupport.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clshashtable.h"
#include "sdk/core/clssecurestring.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/clstask.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/pki/cert/clscert.h"

using namespace sarvik;

namespace {

// Argument letters: S text, I integer, B boolean, D bytes; objects: d binary data, s string
// builder, j JSON object, r request, h hash table, c certificate, p secure string, a string array.
// Result letters: b bool + success, i int, t text, y bytes, o object. Texts are the closed URL
// unless the case names another.
struct HttpTaskCase {
    const char *method;
    const char *args;
    char result;
    bool succeeds;
    const char *context; // the method log's context, when not the method's name
    const char *text;
};

const HttpTaskCase kHttpTaskCases[] = {
    {"CloseAllConnections", "", 'b', true, nullptr, nullptr},
    {"Download", "SS", 'b', false, nullptr, nullptr},
    {"DownloadAppend", "SS", 'b', false, nullptr, nullptr},
    {"DownloadBd", "Sd", 'b', false, nullptr, nullptr},
    {"DownloadHash", "SSS", 't', false, nullptr, nullptr},
    {"DownloadSb", "SSs", 'b', false, nullptr, nullptr},
    {"G_SvcOauthAccessToken", "SSSIc", 't', false, "G_SvcOauthAccessToken2", nullptr},
    {"G_SvcOauthAccessToken2", "hIc", 't', false, nullptr, nullptr},
    {"GetHead", "S", 'o', false, nullptr, nullptr},
    {"GetServerSslCert", "SI", 'o', false, nullptr, "127.0.0.1"},
    {"OcspCheck", "SI", 'i', false, nullptr, "127.0.0.1"},
    {"PBinary", "SSDSBB", 'o', false, nullptr, nullptr},
    {"PBinaryBd", "SSdSBB", 'o', false, nullptr, nullptr},
    {"PFile", "SSSSBB", 'o', false, nullptr, nullptr},
    {"PostBinary", "SDSBB", 't', false, nullptr, nullptr},
    {"PostJson", "SS", 'o', false, nullptr, nullptr},
    {"PostJson2", "SSS", 'o', false, nullptr, nullptr},
    {"PostJson3", "SSj", 'o', false, nullptr, nullptr},
    {"PostUrlEncoded", "Sr", 'o', false, nullptr, nullptr},
    {"PostXml", "SSS", 'o', false, nullptr, nullptr},
    {"PText", "SSSSSBB", 'o', false, nullptr, nullptr},
    {"PTextSb", "SSsSSBB", 'o', false, nullptr, nullptr},
    {"PutBinary", "SDSBB", 't', false, nullptr, nullptr},
    {"PutText", "SSSSBB", 't', false, nullptr, nullptr},
    {"QuickDeleteStr", "S", 't', false, nullptr, nullptr},
    {"QuickGet", "S", 'y', false, nullptr, nullptr},
    {"QuickGetBd", "Sd", 'b', false, nullptr, nullptr},
    {"QuickGetObj", "S", 'o', false, nullptr, nullptr},
    {"QuickGetSb", "Ss", 'b', false, nullptr, nullptr},
    {"QuickGetStr", "S", 't', false, nullptr, nullptr},
    {"QuickPutStr", "S", 't', false, nullptr, nullptr},
    {"QuickRequest", "SS", 'o', false, nullptr, nullptr},
    {"QuickRequestParams", "SSj", 'o', false, nullptr, nullptr},
    {"ResumeDownload", "SS", 'b', false, nullptr, nullptr},
    {"ResumeDownloadBd", "Sd", 'b', false, nullptr, nullptr},
    {"S3_CreateBucket", "S", 'b', false, nullptr, ""},
    {"S3_DeleteBucket", "S", 'b', false, nullptr, ""},
    {"S3_DeleteMultipleObjects", "Sa", 'o', false, nullptr, ""},
    {"S3_DeleteObject", "SS", 'b', false, nullptr, ""},
    {"S3_DownloadBd", "SSd", 'b', false, nullptr, ""},
    {"S3_DownloadBytes", "SS", 'y', false, nullptr, ""},
    {"S3_DownloadFile", "SSS", 'b', false, nullptr, ""},
    {"S3_DownloadString", "SSS", 't', false, nullptr, ""},
    {"S3_FileExists", "SS", 'i', false, nullptr, ""},
    {"S3_ListBucketObjects", "S", 't', false, nullptr, ""},
    {"S3_ListBuckets", "", 't', false, nullptr, ""},
    {"S3_UploadBd", "dSSS", 'b', false, nullptr, ""},
    {"S3_UploadBytes", "DSSS", 'b', false, nullptr, ""},
    {"S3_UploadFile", "SSSS", 'b', false, nullptr, ""},
    {"S3_UploadString", "SSSSS", 'b', false, nullptr, ""},
    {"SharePointOnlineAuth", "SSpj", 'b', false, nullptr, nullptr},
    {"SynchronousRequest", "SIBr", 'o', false, nullptr, "127.0.0.1"},
    {"XmlRpcPost", "SS", 't', false, nullptr, nullptr},
    {"XmlRpcPut", "SS", 't', false, nullptr, nullptr},
};

ClsBase *newArgObject(char kind) {
    switch (kind) {
    case 'd':
        return ClsBinData::createNewObject();
    case 's':
        return ClsStringBuilder::createNewObject();
    case 'j':
        return ClsJsonObject::createNewObject();
    case 'r':
        return ClsHttpRequest::createNewObject();
    case 'h':
        return ClsHashtable::createNewObject();
    case 'c':
        return ClsCert::createNewObject();
    case 'p':
        return ClsSecureString::createNewObject();
    default:
        return ClsStringArray::createNewObject();
    }
}

// A client whose every server (the URLs, S3, the token and login hosts) is a closed loopback port.
struct ClosedServer {
    int port = testsupport::freeTcpPort();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/t";
    ClsHttp *http = ClsHttp::createNewObject();
    ClosedServer() {
        XString endpoint(("127.0.0.1:" + std::to_string(port)).c_str()), tokenUrl(url.c_str());
        http->put_AwsEndpoint(endpoint);
        http->put_S3Ssl(false);
        http->put_OAuth2TokenEndpoint(tokenUrl);
        http->put_SharePointLoginHost(endpoint);
    }
    ~ClosedServer() { http->decRefCount(); }
};

} // namespace

TEST(HttpTasks, EveryMethodRunsAsATaskAndStoresItsResultByKind) {
    ASSERT_EQ(std::size(kHttpTaskCases), 54u);
    ClosedServer s;
    for (const HttpTaskCase &c : kHttpTaskCases) {
        SCOPED_TRACE(c.method);
        ASSERT_NE(ClsHttp::taskFunction(c.method), nullptr);
        ClsTask *task = tasktest::newTask(s.http, c.method);
        tasktest::pushTaskArgs(task, c.args, c.text ? c.text : s.url, "body", s.port, newArgObject);
        EXPECT_TRUE(task->run(nullptr));
        tasktest::expectTaskResult(task, c.result, c.succeeds, true);
        tasktest::expectMethodLog(task, c.context ? c.context : c.method);
        task->decRefCount();
    }
    EXPECT_EQ(ClsHttp::taskFunction("QuickGetBdAsync"), nullptr);
}

// A QuickGetBd task without its binary-data object, or with an object of another class: false,
// nothing stored, no request made.
TEST(HttpTasks, AMissingObjectArgumentIsRefused) {
    ClosedServer s;
    for (bool wrongClass : {false, true}) {
        ClsTask *task = tasktest::newTask(s.http, "QuickGetBd");
        ASSERT_TRUE(task->pushStringArg(s.url.c_str()));
        if (wrongClass) {
            ClsStringBuilder *sb = ClsStringBuilder::createNewObject();
            ASSERT_TRUE(task->pushObjectArg(sb));
            sb->decRefCount();
        }
        EXPECT_FALSE(task->run(nullptr));
        EXPECT_EQ(task->result().getType(), _svTaskArg::kNone);
        EXPECT_TRUE(tasktest::taskLog(task).empty());
        task->decRefCount();
    }
}

// nginx's 404 page: the task stores false, and the page still lands in the binary-data object.
TEST(HttpTasks, QuickGetBdOnA404StoresFalseAndKeepsTheBody) {
    std::string why;
    testsupport::Nginx nginx;
    if (!nginx.start(&why)) SKIP_OR_FAIL() << why;
    ClsHttp *http = ClsHttp::createNewObject();
    ClsBinData *bd = ClsBinData::createNewObject();
    ClsTask *task = tasktest::newTask(http, "QuickGetBd");
    ASSERT_TRUE(
        task->pushStringArg(("http://127.0.0.1:" + std::to_string(nginx.httpPort()) + "/missing.html").c_str()));
    ASSERT_TRUE(task->pushObjectArg(bd));
    EXPECT_TRUE(task->run(nullptr));
    EXPECT_EQ(task->result().getType(), _svTaskArg::kBool);
    EXPECT_FALSE(task->result().getBool());
    EXPECT_FALSE(task->get_TaskSuccess());
    EXPECT_EQ(http->get_LastStatus(), 404);
    const std::string body(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
    EXPECT_NE(body.find("404 Not Found"), std::string::npos) << body;
    EXPECT_NE(tasktest::taskLog(task).find("responseStatus: 404"), std::string::npos) << tasktest::taskLog(task);
    task->decRefCount();
    bd->decRefCount();
    http->decRefCount();
}
