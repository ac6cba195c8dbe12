// Channels through OpenSSH sshd on loopback (one server for the suite, logging in as the current
// user with a key of its own): direct-tcpip to an echo with data both ways under server rekeys, the
// server's refusals, and a session channel's open, the server's keep-alive on it, and its close.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"
#include "ssh/sshtest.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace sarvik;

namespace {

// Byte i of the test stream: a pure function of i, so any amount is made and checked in pieces.
uint8_t streamByte(uint64_t i) {
    uint64_t z = (i >> 3) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<uint8_t>((z ^ (z >> 31)) >> (8 * (i & 7)));
}

// The test stream to the echo in random chunks of up to 200,000 bytes, each written with the caller
// chunk size chunkSize, checked as it comes back. At most 1 MiB is in flight before reading: the echo's reply
// then always fits the 2 MiB receive window, so the sends never wait on a window that a read would
// have to reopen, and data arrives during sends as well as during reads.
void echoRandomChunks(SshTransportImpl &t, int channel, uint64_t total, SocketParams &sp, _svLogger &log,
                      uint32_t chunkSize = 32768) {
    const uint64_t kInFlight = 1u << 20;
    std::mt19937 sizes(47);
    std::vector<uint8_t> chunk;
    DataBuffer received;
    SshReadParams rp;
    t.initReadParams(rp);
    rp.output = &received;
    rp.channelNum = channel;
    uint64_t sent = 0, checked = 0;
    while (checked < total) {
        if (sent < total && sent - checked <= kInFlight) {
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(total - sent, 1 + sizes() % 200000)));
            for (uint8_t &b : chunk)
                b = streamByte(sent++);
            uint32_t handedOn = 0;
            ASSERT_TRUE(t.channelSendData2(channel, chunk.data(), static_cast<uint32_t>(chunk.size()), chunkSize,
                                           handedOn, rp, sp, log))
                << codectest::logText(log);
            ASSERT_EQ(handedOn, chunk.size());
            continue;
        }
        ASSERT_TRUE(t.readChannelData(channel, rp, sp, log) && !rp.channelClosed) << codectest::logText(log);
        ASSERT_LE(checked + received.getSize(), sent) << "the echo returned more than was sent";
        const uint8_t *p = received.getData();
        for (uint32_t i = 0; i < received.getSize(); ++i, ++checked)
            ASSERT_EQ(p[i], streamByte(checked)) << "at byte " << checked;
        received.clear();
    }
}

// tests/peers/tcp_echo.py echoing every connection on a loopback port; null when it did not start.
testsupport::Peer *startEcho(int &port) {
    auto *echo = new testsupport::Peer;
    if (echo->start("/usr/bin/python3 " + testsupport::peerScript("tcp_echo.py"), 0)) {
        port = echo->readyPort();
        if (port > 0) return echo;
    }
    delete echo;
    return nullptr;
}

} // namespace

class SshdChannels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = new testsupport::TempDir;
        if (!(echo_ = startEcho(echoPort_))) return;
        closedPort_ = testsupport::freeTcpPort();
        // Rekeys every MiB, so the transfers run server-initiated key exchanges inside reads and sends;
        // offers compression after the login; asks an idle client whether it is alive every second.
        sshd_ = sshlogin::startKeyLoginSshd(*dir_, port_,
                                            " -o RekeyLimit=1M -o ClientAliveInterval=1 -o ClientAliveCountMax=3"
                                            " -o 'PermitOpen=127.0.0.1:" +
                                                std::to_string(echoPort_) +
                                                " 127.0.0.1:" + std::to_string(closedPort_) + "'");
    }
    static void TearDownTestSuite() {
        delete sshd_;
        delete echo_;
        delete dir_;
        sshd_ = echo_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(sshd_, nullptr) << "sshd or the echo did not start";
        ASSERT_NO_FATAL_FAILURE(logIn(t_));
        t_.initReadParams(rp_);
    }
    void logIn(SshTransportImpl &t) {
        ASSERT_TRUE(t.m_hostname.setString("127.0.0.1"));
        t.m_port = port_;
        t.setIdleTimeout(20000);
        _svPublicKey key;
        XString user;
        ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log_));
        (void)user.setFromUtf8(sshlogin::currentUser().c_str());
        int code = -1;
        ASSERT_TRUE(t.connectAndSetUp(settings_, sp_, log_)) << logText();
        ASSERT_TRUE(t.sshAuthenticatePk(user, nullptr, key, code, sp_, log_)) << logText() << sshd_->output();
    }
    std::string logText() { return codectest::logText(log_); }
    // sshd logs after acting: wait (bounded) for the line.
    static bool serverSaid(const std::string &line) {
        for (int i = 0; i < 400; ++i) {
            if (sshd_->output().find(line) != std::string::npos) return true;
            usleep(25000);
        }
        return false;
    }
    bool openTo(int port, int &channel, uint32_t &code, StringBuffer &reason) {
        return openOn(t_, port, channel, code, reason);
    }
    bool openOn(SshTransportImpl &t, int port, int &channel, uint32_t &code, StringBuffer &reason) {
        bool lost = false;
        return t.openDirectTcpChannel("127.0.0.1", port, 32768, rp_, sp_, log_, channel, code, reason, lost);
    }

    static testsupport::TempDir *dir_;
    static testsupport::Peer *sshd_, *echo_;
    static int port_, echoPort_, closedPort_;
    _clsTls settings_;
    SshTransportImpl t_;
    SocketParams sp_{nullptr};
    _svLogger log_;
    SshReadParams rp_;
};

testsupport::TempDir *SshdChannels::dir_ = nullptr;
testsupport::Peer *SshdChannels::sshd_ = nullptr;
testsupport::Peer *SshdChannels::echo_ = nullptr;
int SshdChannels::port_ = 0;
int SshdChannels::echoPort_ = 0;
int SshdChannels::closedPort_ = 0;

TEST_F(SshdChannels, EchoThroughDirectTcpBothWaysUnderRekeys) {
    int channel = -1;
    uint32_t code = 0;
    StringBuffer reason;
    t_.m_sessionLogEnabled = true;
    ASSERT_TRUE(openTo(echoPort_, channel, code, reason)) << logText() << sshd_->output();
    StringBuffer local;
    int localPort = 0;
    ASSERT_TRUE(t_.endpoint().getSockName(local, &localPort, log_));
    EXPECT_TRUE(serverSaid("originator 127.0.0.1 port " + std::to_string(localPort) + ", target 127.0.0.1 port " +
                           std::to_string(echoPort_)))
        << sshd_->output();

    ASSERT_NO_FATAL_FAILURE(echoRandomChunks(t_, channel, 4u << 20, sp_, log_));
    const std::string transcript = t_.m_sessionLog.getString();
    EXPECT_NE(transcript.find("TRAN< KEXINIT"), std::string::npos); // the server rekeyed during the transfer
    EXPECT_NE(transcript.find("TRAN> WINDOW_ADJUST: channel=" + std::to_string(channel)), std::string::npos);
    EXPECT_NE(transcript.find("TRAN< WINDOW_ADJUST"), std::string::npos);

    bool lost = true;
    EXPECT_TRUE(t_.closeChannel(channel, &lost, rp_, sp_, log_)) << logText();
    EXPECT_FALSE(lost);
    EXPECT_FALSE(t_.isChannelOpen(channel));
}

// A client that allows compression gets zlib@openssh.com from the login on, and keeps it through the
// server's rekeys.
TEST_F(SshdChannels, EchoCompressedUnderRekeys) {
    SshTransportImpl z;
    z.m_offer.allowCompression = true;
    z.m_sessionLogEnabled = true;
    ASSERT_NO_FATAL_FAILURE(logIn(z));
    EXPECT_NE(logText().find("Compression is now zlib@openssh.com."), std::string::npos) << logText();
    int channel = -1;
    uint32_t code = 0;
    StringBuffer reason;
    ASSERT_TRUE(openOn(z, echoPort_, channel, code, reason)) << logText() << sshd_->output();
    // A socket's send-everything chunk size: the writes still go in full packets, several sealed per write.
    ASSERT_NO_FATAL_FAILURE(echoRandomChunks(z, channel, 3u << 20, sp_, log_, 2048));
    EXPECT_TRUE(z.m_sessionLog.contains("TRAN< KEXINIT")); // rekeyed meanwhile
    EXPECT_EQ(z.m_chosen.inCompression, kSshCompressZlibDelayed);
    EXPECT_EQ(z.m_chosen.outCompression, kSshCompressZlibDelayed);
    EXPECT_TRUE(serverSaid("compression: zlib@openssh.com")) << sshd_->output();
}

// One thread sends the stream while another reads the echo, on one channel, with sshd rekeying every
// MiB: every byte comes back in order, each thread with its own time-outs, neither waiting for the
// other's read or send.
TEST_F(SshdChannels, EchoSentAndReadByTwoThreadsUnderRekeys) {
    int channel = -1;
    uint32_t code = 0;
    StringBuffer reason;
    t_.m_sessionLogEnabled = true;
    ASSERT_TRUE(openTo(echoPort_, channel, code, reason)) << logText() << sshd_->output();
    const uint64_t kTotal = 6u << 20;
    std::string sendLog, readLog;
    std::thread sender([&] {
        SocketParams sp(nullptr);
        _svLogger log;
        SshReadParams rp;
        t_.initReadParams(rp);
        std::vector<uint8_t> chunk;
        for (uint64_t sent = 0; sent < kTotal;) {
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(kTotal - sent, 100000)));
            for (uint8_t &b : chunk)
                b = streamByte(sent++);
            uint32_t handedOn = 0;
            if (!t_.channelSendData2(channel, chunk.data(), static_cast<uint32_t>(chunk.size()), 32768, handedOn, rp,
                                     sp, log)) {
                sendLog = codectest::logText(log);
                return;
            }
        }
    });
    uint64_t checked = 0;
    bool inOrder = true;
    {
        SocketParams sp(nullptr);
        _svLogger log;
        DataBuffer received;
        SshReadParams rp;
        t_.initReadParams(rp);
        rp.output = &received;
        rp.channelNum = channel;
        // A stream that stops short (a window never granted again, say) ends the test, not CI's clock.
        const uint32_t kStalledMs = 30000;
        uint32_t lastByteTick = platform::getTickCount();
        while (checked < kTotal && inOrder) {
            received.clear();
            if (!t_.readChannelData(channel, rp, sp, log) || rp.channelClosed) {
                readLog = codectest::logText(log);
                break;
            }
            if (received.getSize() != 0) {
                lastByteTick = platform::getTickCount();
            } else if (platform::getTickCount() - lastByteTick > kStalledMs) {
                readLog = "the echo stopped at byte " + std::to_string(checked);
                break;
            }
            for (uint32_t i = 0; i < received.getSize() && inOrder; ++i, ++checked)
                inOrder = received.getData()[i] == streamByte(checked);
        }
    }
    sender.join();
    EXPECT_EQ(sendLog, "");
    EXPECT_EQ(readLog, "");
    EXPECT_TRUE(inOrder) << "at byte " << checked;
    EXPECT_EQ(checked, kTotal);
    EXPECT_TRUE(t_.m_sessionLog.contains("TRAN< KEXINIT")); // the server rekeyed meanwhile
    bool lost = true;
    EXPECT_TRUE(t_.closeChannel(channel, &lost, rp_, sp_, log_)) << logText();
}

// The long transfers, in the optimised build only.
class SshdChannelsSlow : public SshdChannels {};

TEST_F(SshdChannelsSlow, SixteenMiBEachWayInLargeAndSmallChunks) {
    for (const uint32_t chunkSize : {32768u, 2048u}) {
        SCOPED_TRACE(chunkSize);
        int channel = -1;
        uint32_t code = 0;
        StringBuffer reason;
        ASSERT_TRUE(openTo(echoPort_, channel, code, reason)) << logText() << sshd_->output();
        ASSERT_NO_FATAL_FAILURE(echoRandomChunks(t_, channel, 16u << 20, sp_, log_, chunkSize));
        bool lost = true;
        EXPECT_TRUE(t_.closeChannel(channel, &lost, rp_, sp_, log_)) << logText();
    }
}

// sshd rekeys every MiB: 256 rekeys each way, with and without compression.
TEST_F(SshdChannelsSlow, QuarterGiBEachWayUnderRekeys) {
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        SshTransportImpl z;
        z.m_offer.allowCompression = compress;
        ASSERT_NO_FATAL_FAILURE(logIn(z));
        int channel = -1;
        uint32_t code = 0;
        StringBuffer reason;
        ASSERT_TRUE(openOn(z, echoPort_, channel, code, reason)) << logText() << sshd_->output();
        ASSERT_NO_FATAL_FAILURE(echoRandomChunks(z, channel, 256u << 20, sp_, log_));
        EXPECT_EQ(z.m_chosen.outCompression, compress ? kSshCompressZlibDelayed : kSshCompressNone);
    }
}

TEST_F(SshdChannels, RefusedTargetsGiveTheServersReason) {
    struct Case {
        int port;
        uint32_t code;
        const char *meaning;
    };
    const Case cases[] = {
        {closedPort_ + 1, 1, "administratively prohibited"}, // not in PermitOpen
        {closedPort_, 2, "the connect failed"},              // allowed, nothing listening
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        int channel = 0;
        uint32_t code = 0;
        StringBuffer reason;
        EXPECT_FALSE(openTo(c.port, channel, code, reason));
        EXPECT_EQ(channel, -1);
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(reason.isEmpty());
        EXPECT_NE(logText().find(c.meaning), std::string::npos) << logText();
    }
    // The connection stays usable.
    int channel = -1;
    uint32_t code = 0;
    StringBuffer reason;
    EXPECT_TRUE(openTo(echoPort_, channel, code, reason)) << logText();
}

TEST_F(SshdChannels, SessionChannelOpensAndCloses) {
    SshChannel *ch = SshChannel::newSshChannel();
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(ch->channelType.setString("session"));
    int type = 0, channel = -1;
    uint32_t code = 0;
    StringBuffer reason;
    bool lost = false;
    ASSERT_TRUE(t_.sshTransportOpenChannel(ch, type, channel, code, reason, rp_, sp_, log_, lost)) << logText();
    EXPECT_EQ(type, 91);
    EXPECT_TRUE(t_.isChannelOpen(channel));
    // Idle, the channel gets sshd's keep-alive request: an IGNORE and a refusal answer it, and the
    // read returns on the request.
    t_.m_sessionLogEnabled = true;
    SshReadParams rp;
    t_.initReadParams(rp);
    rp.channelNum = channel;
    ASSERT_TRUE(t_.readChannelData(channel, rp, sp_, log_)) << logText();
    EXPECT_EQ(rp.lastMsgType, 98);
    const std::string transcript = t_.m_sessionLog.getString();
    EXPECT_NE(transcript.find("requestType=keepalive@openssh.com"), std::string::npos) << transcript;
    EXPECT_NE(transcript.find("TRAN> IGNORE"), std::string::npos);
    EXPECT_NE(transcript.find("TRAN> CHANNEL_FAILURE"), std::string::npos);
    EXPECT_TRUE(t_.closeChannel(channel, &lost, rp_, sp_, log_)) << logText();
    EXPECT_FALSE(lost);
    t_.markChannelForRelease(channel);
    EXPECT_FALSE(t_.m_channels.holds(channel));
}

// The same echo through dropbear, logging in as the current user with a key.
class DropbearChannels : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("dropbear").empty()) return;
        dir_ = new testsupport::TempDir;
        if (!sshlogin::makeUserKeys() || !(echo_ = startEcho(echoPort_))) return;
        const std::string env =
            sshlogin::ownHomeForDropbear(dir_->file("account"), sshlogin::userKeyDir() + "/authorized_keys");
        if (!env.empty()) peer_ = sshlogin::startServer("dropbear_peer.sh", dir_->file("dropbear"), port_, "2>&1", env);
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete echo_;
        delete dir_;
        peer_ = echo_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("dropbear");
        SKIP_WITHOUT_NSS_WRAPPER();
        ASSERT_NE(peer_, nullptr) << "dropbear or the echo did not start";
    }
    static testsupport::TempDir *dir_;
    static testsupport::Peer *peer_, *echo_;
    static int port_, echoPort_;
};

testsupport::TempDir *DropbearChannels::dir_ = nullptr;
testsupport::Peer *DropbearChannels::peer_ = nullptr;
testsupport::Peer *DropbearChannels::echo_ = nullptr;
int DropbearChannels::port_ = 0;
int DropbearChannels::echoPort_ = 0;

TEST_F(DropbearChannels, EchoThroughDirectTcpBothWays) {
    sshlogin::AuthClient cl(port_);
    int code = -1;
    ASSERT_TRUE(cl.keyLogin(sshlogin::currentUser().c_str(), "ed25519", code))
        << codectest::logText(cl.log) << peer_->output();
    SshReadParams rp;
    cl.t.initReadParams(rp);
    int channel = -1;
    uint32_t failCode = 0;
    StringBuffer reason;
    bool lost = false;
    ASSERT_TRUE(
        cl.t.openDirectTcpChannel("127.0.0.1", echoPort_, 32768, rp, cl.sp, cl.log, channel, failCode, reason, lost))
        << codectest::logText(cl.log) << peer_->output();
    ASSERT_NO_FATAL_FAILURE(echoRandomChunks(cl.t, channel, 4u << 20, cl.sp, cl.log));
    EXPECT_TRUE(cl.t.closeChannel(channel, &lost, rp, cl.sp, cl.log)) << codectest::logText(cl.log);
    EXPECT_FALSE(lost);
}
