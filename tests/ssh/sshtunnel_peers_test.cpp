// A connection's SSH tunnel against OpenSSH sshd on loopback: the tunnel and its logins through
// Socket2 (a refused password keeps the connection for a key), the pinned host key, and the DISCONNECT that only the
// transport's last holder sends.

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshtest.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

const char *const kTunnelUser = "sarvik_tunnel";
const char *const kTunnelPassword = "tunnel-P@ss-7";

// Whether the transport the factory makes takes what a tunnel sets; until it does, the tunnel
// cannot reach a server.
bool transportTakes(void (*set)(SshTransport &), bool (*check)(SshTransportImpl &)) {
    SshTransport *t = SshTransport::createNew();
    if (!t) return false;
    set(*t);
    auto *impl = dynamic_cast<SshTransportImpl *>(t);
    const bool takes = impl && check(*impl);
    t->decRefCount();
    return takes;
}

bool takesTarget() {
    return transportTakes([](SshTransport &t) { t.setHostname("probe.example"); },
                          [](SshTransportImpl &t) { return t.m_hostname.equals("probe.example"); });
}

bool takesPinnedKey() {
    return transportTakes([](SshTransport &t) { t.setExpectedHostKeyFingerprint("SHA256:probe"); },
                          [](SshTransportImpl &t) { return t.m_expectedHostKeyFingerprint.equals("SHA256:probe"); });
}

} // namespace

class SshdTunnel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty() || geteuid() != 0 || !takesTarget()) return;
        dir_ = "/tmp/sarvik-sshd-tunnel-" + std::to_string(getpid());
        const std::string keys = "mkdir -p " + dir_ + " && ssh-keygen -q -t ed25519 -N '' -f " + dir_ +
                                 "/userkey && cp " + dir_ + "/userkey.pub " + dir_ + "/authorized_keys";
        if (!sshtest::makeAccount(kTunnelUser, kTunnelPassword) || std::system(keys.c_str()) != 0) return;
        port_ = testsupport::freeTcpPort();
        peer_ = new testsupport::Peer;
        const std::string cmd = "sh " + testsupport::peerScript("sshd_peer.sh") + " " + dir_ + " " +
                                std::to_string(port_) +
                                " -o UsePAM=yes -o PasswordAuthentication=yes -o StrictModes=no"
                                " -o AuthorizedKeysFile=" +
                                dir_ + "/authorized_keys";
        if (!peer_->start(cmd, port_, 30000)) {
            delete peer_;
            peer_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
        (void)!std::system(("rm -rf " + dir_).c_str());
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        if (geteuid() != 0) GTEST_SKIP() << "the login tests create system accounts and need root";
        if (!takesTarget()) GTEST_SKIP() << "the SSH transport does not take a tunnel's host and port yet";
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
        settings.m_connectTimeoutMs = 10000;
        s->setIdleTimeoutMs(20000);
    }

    bool openTunnel() {
        XString host("127.0.0.1");
        return s->sshTunnel(host, port_, settings, log, sp);
    }

    // sshd logs a login after answering it: wait (bounded) for the count of a line to reach n.
    static bool serverSaid(const std::string &line, size_t n = 1) {
        for (int i = 0; i < 400; ++i) {
            if (occurrences(peer_->output(), line) >= n) return true;
            usleep(25000);
        }
        return false;
    }
    static size_t occurrences(const std::string &text, const std::string &line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }

    Socket2Ref s{Socket2::createNewObject()};
    _clsTls settings;
    SocketParams sp{nullptr};
    RecordingLog log;

    static std::string dir_;
    static int port_;
    static testsupport::Peer *peer_;
};

std::string SshdTunnel::dir_;
int SshdTunnel::port_ = 0;
testsupport::Peer *SshdTunnel::peer_ = nullptr;

TEST_F(SshdTunnel, AKeyAfterARefusedPassword) {
    ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
    EXPECT_EQ(s->getConnectionKind(), Socket2::kSshChannel);
    EXPECT_TRUE(s->isConnected(false, log));
    EXPECT_FALSE(s->isConnected(true, log)) << "no channel yet";

    XString user(kTunnelUser), wrong("not-the-password");
    EXPECT_FALSE(s->sshAuthenticatePw(user, wrong, log, sp));
    EXPECT_TRUE(log.hasError("SSH password authentication failed."));
    ASSERT_NE(s->getSshTransport(), nullptr) << "a refused password keeps the connection";

    std::ifstream f(dir_ + "/userkey");
    const std::string pem((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    XString text(pem.c_str()), noPassword;
    _svPublicKey key;
    ASSERT_TRUE(key.loadPem2(true, noPassword, text, log)) << log.all();
    EXPECT_TRUE(s->sshAuthenticatePk(user, nullptr, key, log, sp)) << log.all() << peer_->output();
    EXPECT_TRUE(serverSaid(std::string("Failed password for ") + kTunnelUser));
    EXPECT_TRUE(serverSaid(std::string("Accepted publickey for ") + kTunnelUser));
    EXPECT_EQ(log.all().find("not-the-password"), std::string::npos);
}

// Two connections on one transport (the mail session's SMTP and POP3): the first close lets go,
// the last one says goodbye, as sshd's log shows.
TEST_F(SshdTunnel, OnlyTheLastHolderDisconnects) {
    const size_t goodbyesBefore = occurrences(peer_->output(), "disconnect by application");
    ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
    XString user(kTunnelUser), password(kTunnelPassword);
    ASSERT_TRUE(s->sshAuthenticatePw(user, password, log, sp)) << log.all() << peer_->output();
    EXPECT_TRUE(serverSaid(std::string("Accepted password for ") + kTunnelUser));
    EXPECT_EQ(log.all().find(kTunnelPassword), std::string::npos);

    SshTransport *shared = s->getSshTransport();
    Socket2Ref pop(Socket2::createNewObject());
    shared->incRefCount();
    pop->attachSshChannel(shared, -1);
    EXPECT_TRUE(s->sshCloseTunnel(sp, log));
    EXPECT_EQ(s->getSshTransport(), nullptr);
    EXPECT_TRUE(pop->isConnected(false, log)) << "the first close leaves the shared connection up";
    EXPECT_EQ(occurrences(peer_->output(), "disconnect by application"), goodbyesBefore);
    EXPECT_TRUE(pop->sshCloseTunnel(sp, log));
    EXPECT_TRUE(serverSaid("disconnect by application", goodbyesBefore + 1)) << peer_->output();
}

// The pinned key from the connection settings decides: another key fails the tunnel, the server's
// own passes.
TEST_F(SshdTunnel, PinnedHostKey) {
    if (!takesPinnedKey()) GTEST_SKIP() << "the SSH transport does not take the pinned host key yet";
    ASSERT_TRUE(
        settings.m_expectedSshHostKeyFingerprint.setString("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    EXPECT_FALSE(openTunnel());
    EXPECT_TRUE(log.hasError("The server's host key is not the expected one.")) << log.all();
    EXPECT_EQ(s->getConnectionKind(), Socket2::kPlainTcp);
    EXPECT_EQ(s->getSshTransport(), nullptr);

    const std::string serverKey = log.data("receivedFingerprint");
    ASSERT_EQ(serverKey.rfind("SHA256:", 0), 0u) << log.all();
    ASSERT_TRUE(settings.m_expectedSshHostKeyFingerprint.setString(serverKey.c_str()));
    log.clear();
    EXPECT_TRUE(openTunnel()) << log.all();
}
