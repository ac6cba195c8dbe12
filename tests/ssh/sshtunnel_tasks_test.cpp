// The mail session's SSH tunnel opened, logged in (the current user's key) and closed by tasks,
// against OpenSSH sshd on loopback: each task stores its outcome and sshd sees the login and the
// disconnect.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/clstask.h"
#include "sdk/core/logger.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "ssh/sshloginpeers.h"

using namespace sarvik;

class SshdTunnelTasks : public sshlogin::ServerSuite<SshdTunnelTasks> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = sshlogin::freshFolder("sshd-tunneltasks");
        if (dir_.empty() || !sshlogin::makeUserKeys()) return;
        peer_ = sshlogin::startServer("sshd_peer.sh", dir_, port_,
                                      "-o StrictModes=no -o AuthorizedKeysFile=" + sshlogin::userKeyDir() +
                                          "/authorized_keys");
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
    }

    // sshd logs after answering: wait (bounded) for the line.
    static bool serverSaid(const std::string &line) {
        for (int i = 0; i < 400; ++i) {
            if (peer_->output().find(line) != std::string::npos) return true;
            usleep(25000);
        }
        return false;
    }

    // Runs the method as a task on the session, with the texts, then the object or the port when
    // given, as its arguments; the stored boolean.
    static bool runTask(ClsMailMan *mm, const char *method, const std::vector<std::string> &texts, int port = -1,
                        ClsBase *object = nullptr) {
        ClsTask *task = ClsTask::createNewObject();
        task->setCaller(mm);
        task->setTaskFunction(ClsMailMan::taskFunction(method));
        for (const std::string &t : texts)
            EXPECT_TRUE(task->pushStringArg(t.c_str()));
        if (object) {
            EXPECT_TRUE(task->pushObjectArg(object));
        }
        if (port >= 0) {
            EXPECT_TRUE(task->pushIntArg(port));
        }
        EXPECT_TRUE(task->run(nullptr));
        EXPECT_EQ(task->result().getType(), _svTaskArg::kBool);
        const bool stored = task->result().getBool();
        EXPECT_EQ(task->get_ResultSuccess(), stored);
        task->decRefCount();
        return stored;
    }
};

// The current user's key, carried to the login task as an object.
TEST_F(SshdTunnelTasks, OpenLogInAndCloseAsTasks) {
    ClsMailMan *mm = ClsMailMan::createNewObject();
    _svLogger log;
    ClsPrivateKey *key = sshlogin::userKeyObject("ed25519", log);
    ASSERT_NE(key, nullptr);
    XString error;
    EXPECT_TRUE(runTask(mm, "SshOpenTunnel", {"127.0.0.1"}, port_)) << (mm->get_LastErrorText(error), error.getUtf8());
    EXPECT_TRUE(mm->smtpConnection().isSshTunnel());
    const std::string user = sshlogin::currentUser();
    EXPECT_TRUE(runTask(mm, "SshAuthenticatePk", {user}, -1, key)) << (mm->get_LastErrorText(error), error.getUtf8());
    EXPECT_TRUE(serverSaid("Accepted publickey for " + user)) << peer_->output();
    key->decRefCount();
    EXPECT_TRUE(runTask(mm, "SshCloseTunnel", {}));
    EXPECT_TRUE(serverSaid("disconnect by application")) << peer_->output();
    EXPECT_FALSE(mm->smtpConnection().isSshTunnel());
    mm->decRefCount();
}
