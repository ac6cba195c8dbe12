// A connection through an SSH tunnel over a journalling transport: the set-up, the logins and what a
// failed one keeps, channels opened in turn and their failures, and which close says goodbye to the
// server (only the transport's last holder does).
#include "net/fakes.h"
#include "net/nettest.h"
#include "platform/os/clock.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;
using nettest::FakeSsh;
using nettest::FakeSshFactory;
using nettest::RecordingLog;
using Journal = std::vector<std::string>;

namespace {

// One connection and the journal of the transport its tunnel gets; the journal outlives both.
struct Tunnel {
    Tunnel() { ssh->journal = &journal; }
    bool open(const char *host = "ssh.example", int port = 22) {
        FakeSshFactory factory(ssh);
        XString h(host);
        return s->sshTunnel(h, port, settings, log, sp);
    }
    bool openChannel(const char *host, int port) {
        XString h(host);
        SshReadParams rp;
        return s->sshOpenChannel(h, port, 32768, rp, sp, log);
    }
    bool closeChannel() {
        SshReadParams rp;
        return s->sshCloseChannel(rp, sp, log);
    }

    Journal journal;
    FakeSsh *ssh = new FakeSsh(); // the tunnel's reference owns it once open() ran
    RcRef<Socket2> s{Socket2::createNewObject()};
    _clsTls settings;
    SocketParams sp{nullptr};
    RecordingLog log;
};

std::string connectionType(Socket2 &s) {
    RecordingLog log;
    s.logConnectionType(log);
    return log.lines.empty() ? "" : log.lines.back();
}

} // namespace

// The transport gets the target, the keep-alive, the object's idle time-out, the expected host key
// and TCP_NODELAY, then one empty IGNORE; a tunnel without a channel is connected but has no channel
// to close.
TEST(SshTunnel, SetUpConfiguresTheTransport) {
    Tunnel t;
    t.settings.m_connectTimeoutMs = 7000;
    ASSERT_TRUE(t.settings.m_expectedSshHostKeyFingerprint.setString("SHA256:pinnedKey"));
    t.s->setIdleTimeoutMs(4321);
    t.s->setTcpNoDelay(true, t.log);
    ASSERT_TRUE(t.open(" \tssh.example  ", 2222)) << t.log.all();
    EXPECT_EQ(t.ssh->hostname, "ssh.example");
    EXPECT_EQ(t.ssh->port, 2222);
    EXPECT_EQ(t.ssh->keepAliveMs, 20000u);
    EXPECT_EQ(t.ssh->getIdleTimeoutMs(), 4321u);
    EXPECT_EQ(t.ssh->expectedFingerprint, "SHA256:pinnedKey");
    EXPECT_TRUE(t.ssh->noDelay);
    EXPECT_EQ(t.log.data("tunnelIdleTimeoutMs"), "4321");
    EXPECT_EQ(t.log.data("tunnelConnectTimeoutMs"), "7000");
    EXPECT_EQ(t.journal, (Journal{"connect", "ignore 0"}));

    EXPECT_EQ(t.s->getConnectionKind(), Socket2::kSshChannel);
    EXPECT_EQ(t.s->getSshTransport(), t.ssh);
    EXPECT_EQ(t.s->getSshChannelNum(), -1);
    EXPECT_TRUE(t.s->isConnected(false, t.log));
    EXPECT_FALSE(t.s->isConnected(true, t.log));
    EXPECT_TRUE(t.closeChannel());
    EXPECT_EQ(t.journal.size(), 2u) << "closing no channel contacts no one";
}

TEST(SshTunnel, FailedSetUpsAndReplacedTunnels) {
    {
        RcRef<Socket2> s(Socket2::createNewObject());
        FakeSshFactory none(nullptr);
        XString host("ssh.example");
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(s->sshTunnel(host, 22, settings, log, sp));
        EXPECT_TRUE(log.hasError("Failed to allocate memory for SSH transport"));
        EXPECT_EQ(s->getConnectionKind(), Socket2::kPlainTcp);
    }
    {
        Tunnel t;
        t.ssh->setUpOk = false;
        EXPECT_FALSE(t.open());
        EXPECT_EQ(t.journal, (Journal{"connect", "gone"})) << "the failed transport is released";
        EXPECT_EQ(t.s->getConnectionKind(), Socket2::kPlainTcp);
        EXPECT_EQ(t.s->getSshTransport(), nullptr);
    }
}

TEST(SshTunnel, ANewTunnelEndsTheOldOne) {
    Tunnel t;
    ASSERT_TRUE(t.open());
    FakeSsh *second = new FakeSsh();
    second->journal = &t.journal;
    t.ssh = second;
    ASSERT_TRUE(t.open());
    EXPECT_EQ(t.journal, (Journal{"connect", "ignore 0", "disconnect", "close tcp", "gone", "connect", "ignore 0"}));
    EXPECT_EQ(t.s->getSshTransport(), second);
}

// A failed login keeps the transport unless it lost the connection, so another method can follow.
TEST(SshTunnel, Logins) {
    struct Case {
        bool publicKey, ok, losesConnection;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {false, true, false, {}},
        {false, false, false, {"SSH password authentication failed."}},
        {false,
         false,
         true,
         {"SSH password authentication failed.", "Socket connection lost.  Must reconnect with SSH server."}},
        {true, true, false, {}},
        {true, false, false, {"SSH publickey authentication failed."}},
        {true, false, true, {"SSH publickey authentication failed.", "Socket connection lost."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.publicKey ? "key" : "password") + (c.ok ? " ok" : " refused") +
                     (c.losesConnection ? ", connection lost" : ""));
        Tunnel t;
        ASSERT_TRUE(t.open());
        t.ssh->loginOk = c.ok;
        t.ssh->loginLosesConnection = c.losesConnection;
        XString user("ticketer"), password("pw");
        _svPublicKey key;
        t.log.clear();
        const bool ok = c.publicKey ? t.s->sshAuthenticatePk(user, nullptr, key, t.log, t.sp)
                                    : t.s->sshAuthenticatePw(user, password, t.log, t.sp);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(t.log.errors(), c.errors);
        const bool kept = !c.losesConnection;
        EXPECT_EQ(t.s->getSshTransport() != nullptr, kept);
        EXPECT_EQ(t.s->getConnectionKind(), kept ? Socket2::kSshChannel : Socket2::kPlainTcp);
        EXPECT_EQ(t.journal.back(), kept ? std::string(c.publicKey ? "publickey" : "password") + " ticketer" : "gone");
    }
}

TEST(SshTunnel, KeyAfterARefusedPasswordAndLoginsWithoutATunnel) {
    Tunnel t;
    ASSERT_TRUE(t.open());
    XString user("ticketer"), password("wrong");
    _svPublicKey key;
    EXPECT_FALSE(t.s->sshAuthenticatePw(user, password, t.log, t.sp));
    t.ssh->loginOk = true;
    EXPECT_TRUE(t.s->sshAuthenticatePk(user, nullptr, key, t.log, t.sp));
    EXPECT_EQ(t.journal, (Journal{"connect", "ignore 0", "password ticketer", "publickey ticketer"}));

    RcRef<Socket2> bare(Socket2::createNewObject());
    RecordingLog log;
    EXPECT_FALSE(bare->sshAuthenticatePw(user, password, log, t.sp));
    EXPECT_FALSE(bare->sshAuthenticatePk(user, nullptr, key, log, t.sp));
    EXPECT_EQ(log.countError("No SSH connection established!"), 2);
}

// Each open replaces the channel before it: one still open in the pool is closed first, one the
// server already closed is only released.
TEST(SshTunnel, ChannelsOpenInTurn) {
    Tunnel t;
    t.log.setVerbose(true);
    ASSERT_TRUE(t.open());
    ASSERT_TRUE(t.openChannel("  smtp.example ", 25)) << t.log.all();
    EXPECT_EQ(t.s->getSshChannelNum(), 100);
    EXPECT_EQ(t.log.data("clientChannelNum"), "100");
    EXPECT_TRUE(t.log.has("I:[SSH] Direct TCP/IP channel successfully opened."));
    EXPECT_TRUE(t.s->isConnected(true, t.log));

    ASSERT_TRUE(t.openChannel("smtp.example", 587));
    EXPECT_EQ(t.s->getSshChannelNum(), 101);
    t.ssh->openChannels.clear(); // the server closed 101
    ASSERT_TRUE(t.openChannel("smtp.example", 465));
    EXPECT_EQ(t.log.count("I:Closing SSH Channel. (SSH tunnel remains open.)"), 1);
    EXPECT_TRUE(t.closeChannel());
    EXPECT_EQ(t.s->getSshChannelNum(), -1);
    EXPECT_EQ(t.s->getConnectionKind(), Socket2::kSshChannel);
    EXPECT_EQ(t.journal, (Journal{"connect", "ignore 0", "open smtp.example:25 max 32768", "close 100", "release 100",
                                  "open smtp.example:587 max 32768", "release 101", "open smtp.example:465 max 32768",
                                  "close 102", "release 102"}));
}

// The connect road opens its channel with the 32,768-byte packet and carries plain bytes over it.
TEST(SshTunnel, ConnectRoadThroughTheTunnel) {
    Tunnel t;
    ASSERT_TRUE(t.open());
    ASSERT_TRUE(t.s->socket2Connect(StringBuffer("127.0.0.1"), 8025, false, t.settings, 5000, t.sp, t.log))
        << t.log.all();
    EXPECT_EQ(t.journal.back(), "open 127.0.0.1:8025 max 32768");
    EXPECT_EQ(connectionType(*t.s.get()), "D:ConnectionType=TCP inside SSH Tunnel");
    EXPECT_TRUE(t.s->sendAllBytes(reinterpret_cast<const uint8_t *>("QUIT\r\n"), 6, 1000, t.log, t.sp));
    EXPECT_EQ(t.ssh->sent, "QUIT\r\n");
}

// The caller's time-out bounds each packet read of a channel read or send (a poll for none).
TEST(SshTunnel, ChannelCallsWaitAsTheCallerSays) {
    const struct {
        uint32_t timeoutMs;
        bool noWait;
        uint32_t waitMs;
    } cases[] = {
        {1234, false, 1234},
        {0, false, kSixHoursMs},
        {kNoWaitTimeout, false, 0},
        {1234, true, 0},
    };
    auto *ssh = new FakeSsh();
    ssh->incRefCount(); // the connection's
    RcRef<Socket2> s(Socket2::createNewObject());
    s->attachSshChannel(ssh, 100);
    SocketParams sp(nullptr);
    RecordingLog log;
    // Time stands still, so each packet wait is handed what is left of the call's time-out: all of it.
    platform::ManualClock clock;
    const platform::ScopedClock frozen(&clock);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.timeoutMs) + (c.noWait ? " noWait" : ""));
        uint32_t sent = 0;
        ASSERT_TRUE(s->sendBytes(reinterpret_cast<const uint8_t *>("x"), 1, 0, c.noWait, c.timeoutMs, &sent, log, sp));
        EXPECT_EQ(ssh->sendWaitMs, c.waitMs);
        if (c.noWait) continue; // a receive always waits as long as it is told
        ssh->chunks = {"y"};
        ssh->setIdleTimeout(777);
        DataBuffer out;
        ASSERT_TRUE(s->receiveToBuffer(out, 4096, c.timeoutMs, sp, log));
        EXPECT_EQ(ssh->readWaitMs, c.waitMs);
    }
}

// A refused open keeps the tunnel; one the server answered by disconnecting releases it.
TEST(SshTunnel, FailedOpens) {
    for (const bool disconnects : {false, true}) {
        SCOPED_TRACE(disconnects ? "server disconnected" : "refused");
        Tunnel t;
        ASSERT_TRUE(t.open());
        ASSERT_TRUE(t.openChannel("smtp.example", 25));
        t.ssh->openOk = false;
        t.ssh->openFailCode = 2;
        t.ssh->openDisconnects = disconnects;
        EXPECT_FALSE(t.openChannel("smtp.example", 26));
        EXPECT_TRUE(t.log.hasError("Failed to open direct-tcpip channel"));
        EXPECT_EQ(t.log.data("failCode"), "2");
        EXPECT_EQ(t.log.data("failReason"), "Connection refused");
        EXPECT_EQ(t.log.hasError("SSH server disconnected."), disconnects);
        if (!disconnects) {
            EXPECT_EQ(t.s->getSshChannelNum(), -1);
        }
        EXPECT_EQ(t.s->getSshTransport() != nullptr, !disconnects);
        EXPECT_EQ(t.s->getConnectionKind(), disconnects ? Socket2::kPlainTcp : Socket2::kSshChannel);
        EXPECT_EQ(t.journal.back(), disconnects ? "gone" : "open smtp.example:26 max 32768");
    }
    RcRef<Socket2> bare(Socket2::createNewObject());
    XString host("smtp.example");
    SshReadParams rp;
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(bare->sshOpenChannel(host, 25, 32768, rp, sp, log));
    EXPECT_TRUE(log.hasError("No SSH connection established!"));
}

// The POP3 session shares the SMTP session's transport: the first close only lets go.
TEST(SshTunnel, OnlyTheLastHolderDisconnects) {
    Tunnel t;
    ASSERT_TRUE(t.open());
    ASSERT_TRUE(t.openChannel("smtp.example", 25));
    RcRef<Socket2> pop(Socket2::createNewObject());
    t.ssh->incRefCount();
    pop->attachSshChannel(t.ssh, -1);

    EXPECT_TRUE(t.s->sshCloseTunnel(t.sp, t.log));
    EXPECT_EQ(t.s->getConnectionKind(), Socket2::kPlainTcp);
    EXPECT_EQ(t.s->getSshTransport(), nullptr);
    EXPECT_EQ(t.ssh->getRefCount(), 1);
    EXPECT_EQ(t.journal.back(), "release 100") << "the channel goes back to the pool; the tunnel stays";

    EXPECT_TRUE(pop->sshCloseTunnel(t.sp, t.log));
    EXPECT_EQ(t.journal, (Journal{"connect", "ignore 0", "open smtp.example:25 max 32768", "release 100", "disconnect",
                                  "close tcp", "gone"}));
    EXPECT_TRUE(pop->sshCloseTunnel(t.sp, t.log)) << "nothing left to close";
}

// TLS inside the tunnel: the tunnel under the TLS channel is the one that closes.
TEST(SshTunnel, TlsInsideTheTunnelCloses) {
    nettest::FakeTls tls({0});
    Tunnel t;
    ASSERT_TRUE(t.open());
    ASSERT_TRUE(t.s->socket2Connect(StringBuffer("mail.example"), 465, true, t.settings, 5000, t.sp, t.log))
        << t.log.all();
    EXPECT_EQ(t.s->getConnectionKind(), Socket2::kTls);
    EXPECT_EQ(connectionType(*t.s.get()), "D:ConnectionType=TLS inside SSH Tunnel");
    EXPECT_TRUE(t.s->sshCloseTunnel(t.sp, t.log));
    EXPECT_EQ(t.journal, (Journal{"connect", "ignore 0", "open mail.example:465 max 32768", "disconnect", "close tcp",
                                  "release 100", "gone"}));
    EXPECT_EQ(t.s->getConnectionKind(), Socket2::kPlainTcp);
}
