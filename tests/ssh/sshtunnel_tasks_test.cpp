// The mail session's SSH tunnel opened, logged in and closed by tasks, against OpenSSH sshd on
// loopback: each task stores its outcome and sshd sees the login and the disconnect.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/clstask.h"
#include "sdk/mail/clsmailman.h"
#include "ssh/sshloginpeers.h"

using namespace sarvik;

namespace {

const char *const kTaskTunnelUser = "sarvik_tunnel";
const char *const kTaskTunnelPassword = "tunnel-P@ss-7";

} // namespace

class SshdTunnelTasks : public sshlogin::ServerSuite<SshdTunnelTasks> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty() || geteuid() != 0) return;
        dir_ = "/tmp/sarvik-sshd-tunneltasks-" + std::to_string(getpid());
        if (!sshlogin::makeAccount(kTaskTunnelUser, kTaskTunnelPassword) ||
            std::system(("mkdir -p " + dir_).c_str()) != 0)
            return;
        peer_ = sshlogin::startServer("sshd_peer.sh", dir_, port_,
                                      "-o UsePAM=yes -o PasswordAuthentication=yes -o StrictModes=no");
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        if (geteuid() != 0) GTEST_SKIP() << "the login tests create system accounts and need root";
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

    // Runs the method as a task on the session; the stored boolean.
    static bool runTask(ClsMailMan *mm, const char *method, const std::vector<std::string> &texts, int port = -1) {
        ClsTask *task = ClsTask::createNewObject();
        task->setCaller(mm);
        task->setTaskFunction(ClsMailMan::taskFunction(method));
        for (const std::string &t : texts)
            EXPECT_TRUE(task->pushStringArg(t.c_str()));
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

TEST_F(SshdTunnelTasks, OpenLogInAndCloseAsTasks) {
    ClsMailMan *mm = ClsMailMan::createNewObject();
    XString error;
    EXPECT_TRUE(runTask(mm, "SshOpenTunnel", {"127.0.0.1"}, port_)) << (mm->get_LastErrorText(error), error.getUtf8());
    EXPECT_TRUE(mm->smtpConnection().isSshTunnel());
    EXPECT_TRUE(runTask(mm, "SshAuthenticatePw", {kTaskTunnelUser, kTaskTunnelPassword}))
        << (mm->get_LastErrorText(error), error.getUtf8());
    EXPECT_TRUE(serverSaid(std::string("Accepted password for ") + kTaskTunnelUser)) << peer_->output();
    // The password is not in the task's log.
    mm->get_LastErrorText(error);
    EXPECT_EQ(std::string(error.getUtf8()).find(kTaskTunnelPassword), std::string::npos);
    EXPECT_TRUE(runTask(mm, "SshCloseTunnel", {}));
    EXPECT_TRUE(serverSaid("disconnect by application")) << peer_->output();
    EXPECT_FALSE(mm->smtpConnection().isSshTunnel());
    mm->decRefCount();
}
