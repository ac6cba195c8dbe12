// The mail session's methods run as tasks: every task function through ClsTask::run on a session
// whose servers are a closed loopback port (each method fails at once, or succeeds without a
// server), the refusals of the task functions, and a SendEmail task that honours "SendQ".
#include <dirent.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/tasktest.h"
#include "mail/mailtest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/clstask.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/pubkey/clsprivatekey.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// Argument letters: S text, I integer, B boolean, D bytes; objects: e e-mail, b bundle, a string
// array, d binary data, k private key. Result letters: b bool + success, p plain bool, i int,
// u unsigned, t text, y bytes, o object.
struct MailTaskCase {
    const char *method;
    const char *args;
    char result;
    bool succeeds;
    const char *context; // the method log's context, when not the method's name
};

const MailTaskCase kMailTaskCases[] = {
    {"CheckMail", "", 'i', false, nullptr},
    {"CloseSmtpConnection", "", 'b', true, nullptr},
    {"CopyMail", "", 'o', false, nullptr},
    {"DeleteBundle", "b", 'b', false, nullptr},
    {"DeleteByMsgnum", "I", 'b', false, nullptr},
    {"DeleteByUidl", "S", 'b', false, nullptr},
    {"DeleteEmail", "e", 'b', false, nullptr},
    {"DeleteMultiple", "a", 'b', false, nullptr},
    {"FetchByMsgnum", "I", 'o', false, nullptr},
    {"FetchEmail", "S", 'o', false, nullptr},
    {"FetchMime", "S", 'y', false, nullptr},
    {"FetchMimeBd", "Sd", 'b', false, nullptr},
    {"FetchMimeByMsgnum", "I", 'y', false, nullptr},
    {"FetchMultiple", "a", 'o', false, nullptr},
    {"FetchMultipleHeaders", "aI", 'o', false, nullptr},
    {"FetchMultipleMime", "a", 'o', false, nullptr},
    {"FetchSingleHeader", "II", 'o', false, nullptr},
    {"FetchSingleHeaderByUidl", "IS", 'o', false, "FetchSingleHeader"},
    {"GetAllHeaders", "I", 'o', false, nullptr},
    {"GetFullEmail", "e", 'o', false, nullptr},
    {"GetHeaders", "III", 'o', false, nullptr},
    {"GetMailboxCount", "", 'i', false, nullptr},
    {"GetMailboxTotalSize", "", 'u', false, "GetMailboxCount"},
    {"GetMailboxInfoXml", "", 't', false, nullptr},
    {"GetSizeByUidl", "S", 'i', false, nullptr},
    {"GetUidls", "", 'o', false, nullptr},
    {"IsSmtpDsnCapable", "", 'p', false, nullptr},
    {"OpenSmtpConnection", "", 'b', false, nullptr},
    {"Pop3Authenticate", "", 'b', false, nullptr},
    {"Pop3BeginSession", "", 'b', false, nullptr},
    {"Pop3Connect", "", 'b', false, nullptr},
    {"Pop3EndSession", "", 'b', true, nullptr},
    {"Pop3EndSessionNoQuit", "", 'p', true, nullptr},
    {"Pop3Noop", "", 'b', false, nullptr},
    {"Pop3Reset", "", 'b', false, nullptr},
    {"Pop3SendRawCommand", "SS", 't', false, nullptr},
    {"QuickSend", "SSSSS", 'b', false, nullptr},
    {"SendBundle", "b", 'b', true, nullptr}, // an empty bundle: nothing to send
    {"SendEmail", "e", 'b', false, nullptr},
    {"SendMime", "SSS", 'b', false, nullptr},
    {"SendMimeBd", "SSd", 'b', false, nullptr},
    {"SendMimeBytes", "SSD", 'b', false, nullptr},
    {"SendMimeToList", "SSS", 'b', false, nullptr},
    {"SendToDistributionList", "ea", 'b', false, nullptr},
    {"SmtpAuthenticate", "", 'b', true, nullptr}, // no connection to authenticate
    {"SmtpConnect", "", 'b', false, nullptr},
    {"SmtpNoop", "", 'b', false, nullptr},
    {"SmtpReset", "", 'b', false, nullptr},
    {"SmtpSendRawCommand", "SSB", 't', false, nullptr},
    {"SshAuthenticatePk", "Sk", 'b', false, nullptr},
    {"SshAuthenticatePw", "SS", 'b', false, nullptr},
    {"SshCloseTunnel", "", 'b', true, nullptr},
    {"SshOpenTunnel", "SI", 'b', false, nullptr},
    {"TransferMail", "", 'o', false, nullptr},
    {"TransferMultipleMime", "a", 'o', false, nullptr},
    {"VerifyPopConnection", "", 'p', false, nullptr},
    {"VerifyPopLogin", "", 'p', false, nullptr},
    {"VerifyRecipients", "ea", 'b', false, nullptr},
    {"VerifySmtpConnection", "", 'p', false, nullptr},
    {"VerifySmtpLogin", "", 'p', false, nullptr},
};

ClsBase *newArgObject(char kind) {
    switch (kind) {
    case 'e': {
        ClsEmail *e = ClsEmail::createNewObject();
        XString to("b@y.test"), from("a@x.test");
        e->put_From(from);
        (void)e->AddTo(to, to);
        return e;
    }
    case 'b':
        return ClsEmailBundle::createNewObject();
    case 'a': {
        ClsStringArray *a = ClsStringArray::createNewObject();
        (void)a->appendBytes("uidl-1", 6);
        return a;
    }
    case 'd':
        return ClsBinData::createNewObject();
    default:
        return ClsPrivateKey::createNewObject();
    }
}

// A mail session whose SMTP, POP3 and SSH servers are a loopback port nobody listens on.
struct ClosedServers {
    int port = testsupport::freeTcpPort();
    MailMan mm{port};
    ClosedServers() {
        XString host("127.0.0.1"), user("u"), password("p");
        mm->put_MailHost(host);
        mm->put_MailPort(port);
        mm->put_PopUsername(user);
        mm->put_PopPassword(password);
        mm.login("u", "p");
    }
};

} // namespace

TEST(MailTasks, EveryMethodRunsAsATaskAndStoresItsResultByKind) {
    ASSERT_EQ(std::size(kMailTaskCases), 60u);
    ClosedServers s;
    for (const MailTaskCase &c : kMailTaskCases) {
        SCOPED_TRACE(c.method);
        ASSERT_NE(ClsMailMan::taskFunction(c.method), nullptr);
        ClsTask *task = tasktest::newTask(s.mm.get(), c.method);
        // Texts name the closed server, integers are its port.
        tasktest::pushTaskArgs(task, c.args, "127.0.0.1", kMime, s.port, newArgObject);
        EXPECT_TRUE(task->run(nullptr));
        // A failed GetSizeByUidl gives 0, so an int does not tell the success.
        tasktest::expectTaskResult(task, c.result, c.succeeds, false);
        // The method's own log: the task's error text opens with its context.
        tasktest::expectMethodLog(task, c.context ? c.context : c.method);
        task->decRefCount();
    }
    EXPECT_EQ(ClsMailMan::taskFunction("SendEmailAsync"), nullptr);
    EXPECT_EQ(ClsMailMan::taskFunction(nullptr), nullptr);
}

// A task whose object argument is gone (the application's release leaves the task's own reference,
// so what a task can meet is an argument that is not there) or of another class, or whose session
// was destroyed: false, nothing stored, the method not called.
TEST(MailTasks, RefusalsStoreNothing) {
    ClosedServers s;
    TaskFunction fetchMimeBd = ClsMailMan::taskFunction("FetchMimeBd");

    ClsTask *missing = tasktest::newTask(s.mm.get(), "FetchMimeBd");
    ASSERT_TRUE(missing->pushStringArg("uidl-1"));
    EXPECT_FALSE(missing->run(nullptr));
    EXPECT_EQ(missing->result().getType(), _svTaskArg::kNone);
    EXPECT_TRUE(tasktest::taskLog(missing).empty()); // the method did not run

    ClsTask *wrongClass = tasktest::newTask(s.mm.get(), "FetchMimeBd");
    ASSERT_TRUE(wrongClass->pushStringArg("uidl-1"));
    ClsStringArray *notBinData = ClsStringArray::createNewObject();
    ASSERT_TRUE(wrongClass->pushObjectArg(notBinData));
    notBinData->decRefCount();
    EXPECT_FALSE(wrongClass->run(nullptr));
    EXPECT_EQ(wrongClass->result().getType(), _svTaskArg::kNone);

    // The session destroyed: its validity value is gone. Its memory stays, with the vtable pointer
    // of a live session put back, so the sanitizer lets the check read the value it is there for.
    ClsMailMan *gone = ClsMailMan::createNewObject();
    gone->~ClsMailMan();
    ClsBase *goneBase = gone;
    const ClsBase *liveBase = s.mm.get();
    std::memcpy(static_cast<void *>(goneBase), static_cast<const void *>(liveBase), sizeof(void *));
    EXPECT_FALSE(fetchMimeBd(goneBase, missing));
    EXPECT_FALSE(fetchMimeBd(s.mm.get(), nullptr));
    EXPECT_FALSE(fetchMimeBd(nullptr, missing));
    EXPECT_EQ(missing->result().getType(), _svTaskArg::kNone);
    ::operator delete(gone);

    missing->decRefCount();
    wrongClass->decRefCount();
}

namespace {

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    return out;
}

} // namespace

// With "SendQ" a SendEmail task hands the mail to the queue, as the direct call does: a queue file
// with the message, and no connection to the (closed) server.
TEST(MailTasks, SendEmailTaskHonoursSendQ) {
    testsupport::TempDir dir;
    const std::string queue = dir.file("queue");
    ASSERT_EQ(mkdir(queue.c_str(), 0700), 0);
    std::ofstream(dir.file("registry.ini")) << "[HKEY_LOCAL_MACHINE\\Software\\Sarvik Software, Inc.\\Tarnix]\n"
                                            << "QueueDir = SZ:" << queue << "\n";
    ScopedEnv env("SARVIK_REGISTRY", dir.file("registry.ini"));
    ClosedServers s;
    s.mm.options("SendQ");
    Email email;
    email.from("a@x.test");
    email.to("b@y.test");
    email.subject("Queued by a task");
    email.body("hello");

    ClsTask *task = tasktest::newTask(s.mm.get(), "SendEmail");
    ASSERT_TRUE(task->pushObjectArg(email.get()));
    EXPECT_TRUE(task->run(nullptr));
    EXPECT_TRUE(task->get_ResultSuccess()) << tasktest::taskLog(task);
    const std::vector<std::string> files = filesIn(queue);
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("Subject: Queued by a task"), std::string::npos) << content;
    task->decRefCount();
}

// A FetchMimeBd task against Dovecot (tests/peers/dovecot_pop3.sh): the mailbox's one message, its
// dot-stuffed line given back as written, lands in the binary-data object.
TEST(MailTasks, FetchMimeBdTaskAgainstDovecot) {
    SKIP_WITHOUT_PEER("/usr/sbin/dovecot");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0); // Dovecot's own users read the files below it
    const int port = testsupport::freeTcpPort(), pop3s = testsupport::freeTcpPort();
    testsupport::Peer dovecot;
    const std::string key = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
    ASSERT_TRUE(dovecot.start("/bin/sh " + testsupport::peerScript("dovecot_pop3.sh") + " " + dir.file("dc") + " " +
                                  pki->dir + " " + std::to_string(port) + " " + std::to_string(pop3s) + " " + key,
                              pop3s) &&
                dovecot.running())
        << dovecot.output();

    MailMan mm;
    XString host("127.0.0.1"), user("ticket"), password("s3cret-P@ss");
    mm->put_MailHost(host);
    mm->put_MailPort(port);
    mm->put_PopUsername(user);
    mm->put_PopPassword(password);
    ClsStringArray *uidls = mm->GetUidls(nullptr);
    ASSERT_NE(uidls, nullptr) << mm.lastError();
    XString uidl;
    ASSERT_TRUE(uidls->GetString(0, uidl));
    uidls->decRefCount();

    ClsTask *task = tasktest::newTask(mm.get(), "FetchMimeBd");
    ASSERT_TRUE(task->pushStringArg(uidl.getUtf8()));
    ClsBinData *bd = ClsBinData::createNewObject();
    ASSERT_TRUE(task->pushObjectArg(bd));
    EXPECT_TRUE(task->run(nullptr));
    EXPECT_TRUE(task->get_ResultSuccess()) << tasktest::taskLog(task);
    const std::string mime(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
    EXPECT_EQ(mime, "Subject: first\r\n\r\nhello\r\n.leading dot line\r\n");
    task->decRefCount();
    bd->decRefCount();
}
