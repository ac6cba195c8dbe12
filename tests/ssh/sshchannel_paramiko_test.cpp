// The channel rulings against paramiko's server answering our CHANNEL_OPEN with hand-built messages
// (tests/peers/ssh_channelpeer.py): a truncated confirmation, a 64-byte maximum packet, data beyond
// the window, a CLOSE before ours, a keep-alive and an exit status, and a window that never opens.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshtest.h"

#include <unistd.h>

#include <string>
#include <vector>

using namespace sarvik;

namespace {

// Time moves a second whenever it is read.
class SecondPerReadClock : public platform::ManualClock {
public:
    uint64_t nowMs() override {
        advance(1000);
        return ManualClock::nowMs();
    }
};

} // namespace

// A login to the paramiko server as the user whose script answers the open.
struct ScriptedLogin {
    bool login(const char *user, int port) {
        if (!t.m_hostname.setString("127.0.0.1")) return false;
        t.m_port = port;
        t.setIdleTimeout(10000);
        XString u, pw;
        (void)u.setFromUtf8(user);
        (void)pw.setFromUtf8("pw");
        int code = -1;
        bool change = false;
        if (!t.connectAndSetUp(settings, sp, log) || !t.sshAuthenticatePw(u, pw, code, sp, log, change)) return false;
        t.initReadParams(rp);
        return true;
    }
    bool open() {
        uint32_t code = 0;
        StringBuffer reason;
        bool lost = false;
        return t.openDirectTcpChannel("127.0.0.1", 25, 32768, rp, sp, log, channel, code, reason, lost);
    }
    std::string logText() { return codectest::logText(log); }

    _clsTls settings;
    SshTransportImpl t;
    SocketParams sp{nullptr};
    _svLogger log;
    SshReadParams rp;
    int channel = -1;
};

class ParamikoChannels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!sshtest::pythonHas("paramiko")) return;
        peer_ = new testsupport::Peer;
        if (!peer_->start("/usr/bin/python3 " + testsupport::peerScript("ssh_channelpeer.py") + " 2>&1", 0, 30000,
                          "ready")) {
            delete peer_;
            peer_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        SKIP_WITHOUT_MODULE("paramiko");
        ASSERT_NE(peer_, nullptr) << "the paramiko server did not start";
    }
    static bool serverSaid(const std::string &line) {
        for (int i = 0; i < 400; ++i) {
            if (peer_->output().find(line) != std::string::npos) return true;
            usleep(25000);
        }
        return false;
    }
    static int port() { return peer_->readyPort(); }

    static testsupport::Peer *peer_;
};

testsupport::Peer *ParamikoChannels::peer_ = nullptr;

TEST_F(ParamikoChannels, BadConfirmationsFailTheOpen) {
    struct Case {
        const char *user, *line;
        bool closes; // the server's end of the channel is closed again
    };
    const Case cases[] = {
        {"truncated", "Error parsing channel open response (5)", false},
        {"tinypacket", "leaves no room for data", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.user);
        ScriptedLogin cl;
        ASSERT_TRUE(cl.login(c.user, port())) << cl.logText();
        EXPECT_FALSE(cl.open());
        EXPECT_EQ(cl.channel, -1);
        EXPECT_NE(cl.logText().find(c.line), std::string::npos) << cl.logText();
        if (c.closes) {
            EXPECT_TRUE(serverSaid(std::string(c.user) + " got CLOSE 5")) << peer_->output();
        }
    }
}

TEST_F(ParamikoChannels, DataBeyondTheWindowFailsTheChannelsReadAndClosesIt) {
    ScriptedLogin cl;
    ASSERT_TRUE(cl.login("overflow", port())) << cl.logText();
    ASSERT_TRUE(cl.open()) << cl.logText();
    // No reader takes the data: it stays parked, and the window is not granted again. The packet
    // past the window is dropped; the reads of the connection go on.
    SshReadParams rp;
    cl.t.initReadParams(rp);
    for (int i = 0; i < 65; ++i)
        ASSERT_TRUE(cl.t.sshReadMessage(rp, cl.sp, cl.log)) << cl.logText();
    EXPECT_TRUE(serverSaid("overflow got CLOSE 5")) << peer_->output();
    EXPECT_EQ(peer_->output().find("overflow got WINDOW_ADJUST"), std::string::npos);
    // The channel's reader has the window's worth, then the error.
    DataBuffer out;
    rp.output = &out;
    rp.channelNum = cl.channel;
    EXPECT_TRUE(cl.t.readChannelData(cl.channel, rp, cl.sp, cl.log));
    EXPECT_EQ(out.getSize(), 2097152u);
    EXPECT_FALSE(cl.t.readChannelData(cl.channel, rp, cl.sp, cl.log));
    EXPECT_NE(cl.logText().find("Received more channel data than the receive window allows."), std::string::npos);
}

TEST_F(ParamikoChannels, ServerClosesFirstAndSendsRequests) {
    ScriptedLogin closing;
    ASSERT_TRUE(closing.login("closefirst", port())) << closing.logText();
    ASSERT_TRUE(closing.open()) << closing.logText();
    DataBuffer out;
    SshReadParams rp;
    closing.t.initReadParams(rp);
    rp.output = &out;
    rp.channelNum = closing.channel;
    ASSERT_TRUE(closing.t.readChannelData(closing.channel, rp, closing.sp, closing.log)) << closing.logText();
    EXPECT_TRUE(rp.channelClosed);
    EXPECT_TRUE(serverSaid("closefirst got CLOSE 5")) << peer_->output();
    bool lost = true;
    EXPECT_TRUE(closing.t.closeChannel(closing.channel, &lost, rp, closing.sp, closing.log));
    EXPECT_NE(closing.logText().find("CHANNEL_CLOSE already sent for this channel."), std::string::npos);

    ScriptedLogin asking;
    ASSERT_TRUE(asking.login("requests", port())) << asking.logText();
    ASSERT_TRUE(asking.open()) << asking.logText();
    SshReadParams req;
    asking.t.initReadParams(req);
    req.output = &out;
    req.channelNum = asking.channel;
    for (int i = 0; i < 2 && !req.exitStatusReceived; ++i)
        ASSERT_TRUE(asking.t.readChannelData(asking.channel, req, asking.sp, asking.log)) << asking.logText();
    EXPECT_TRUE(req.exitStatusReceived);
    EXPECT_EQ(req.exitStatus, 7);
    EXPECT_TRUE(serverSaid("requests got FAILURE 5")) << peer_->output();
}

// The minute's end is the stuck channel's alone: the connection goes on, and a channel opens beside.
TEST_F(ParamikoChannels, AWindowThatNeverOpensEndsTheSendAfterAMinute) {
    ScriptedLogin cl;
    ASSERT_TRUE(cl.login("stuck", port())) << cl.logText();
    ASSERT_TRUE(cl.open()) << cl.logText();
    std::vector<uint8_t> data(20000, 's');
    uint32_t sent = 0;
    {
        SshReadParams rp; // poll reads: the minute is the window rule's, on the test's clock
        SecondPerReadClock clock;
        platform::ScopedClock scoped(&clock);
        EXPECT_FALSE(cl.t.channelSendData2(cl.channel, data.data(), 20000, 32768, sent, rp, cl.sp, cl.log));
    }
    EXPECT_NE(cl.logText().find("No WINDOW_ADJUST seems to be coming..."), std::string::npos) << cl.logText();
    EXPECT_EQ(sent, 5000u) << "what the window took went out";
    EXPECT_TRUE(serverSaid("stuck got DATA 5 5000")) << peer_->output();
    EXPECT_TRUE(cl.t.isConnected(cl.log));
    const int stuck = cl.channel;
    EXPECT_TRUE(cl.open()) << cl.logText();
    EXPECT_NE(cl.channel, stuck);
}

// A tunnel's channel open waits the connect's time-out, a close its own bound, and the release of
// the connection's last reference the bound of the close it makes: never the tunnel's idle time-out
// (20 s here), against a server that answers neither the open nor our CLOSE.
TEST_F(ParamikoChannels, TunnelCallsEndByTheirOwnBounds) {
    auto tunnel = [&](const char *user, RcRef<Socket2> &s, _clsTls &settings, SocketParams &sp, _svLogger &log) {
        s->setIdleTimeoutMs(20000);
        settings.m_connectTimeoutMs = 1000;
        XString host("127.0.0.1"), u, pw;
        (void)u.setFromUtf8(user);
        (void)pw.setFromUtf8("pw");
        return s->sshTunnel(host, port(), settings, log, sp) && s->sshAuthenticatePw(u, pw, log, sp);
    };
    _clsTls settings;
    SocketParams sp(nullptr);
    _svLogger log;
    {
        RcRef<Socket2> s{Socket2::createNewObject()};
        ASSERT_TRUE(tunnel("silentopen", s, settings, sp, log)) << codectest::logText(log);
        const uint32_t start = platform::getTickCount();
        EXPECT_FALSE(s->socket2Connect(StringBuffer("127.0.0.1"), 25, false, settings, 20000, sp, log));
        EXPECT_LT(platform::getTickCount() - start, 10000u) << "the open waited the idle time-out";
        EXPECT_TRUE(serverSaid("silentopen got OPEN direct-tcpip")) << peer_->output();
    }
    RcRef<Socket2> s{Socket2::createNewObject()};
    ASSERT_TRUE(tunnel("quietclose", s, settings, sp, log)) << codectest::logText(log);
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), 25, false, settings, 20000, sp, log))
        << codectest::logText(log);
    uint32_t start = platform::getTickCount();
    EXPECT_FALSE(s->closeConnection(false, true, 300, log, nullptr, false));
    EXPECT_LT(platform::getTickCount() - start, 10000u) << "the close waited the idle time-out";
    EXPECT_TRUE(serverSaid("quietclose got CLOSE 5")) << peer_->output();
    // A new channel of the same tunnel, then the last reference goes with the channel open.
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), 25, false, settings, 20000, sp, log))
        << codectest::logText(log);
    start = platform::getTickCount();
    s.reset();
    EXPECT_LT(platform::getTickCount() - start, 10000u) << "the release waited the idle time-out";
}
