// Sends that fail part-way, against OpenSSH sshd on loopback, with tests/peers/hold_relay.py as a
// network that stalls (in front of sshd) and as a receiver that stops reading (behind the channel):
// a packet cut by a send time-out or an application abort closes the connection and every later
// send fails, so nothing lands on a torn packet and no send reports bytes the receiver never got;
// an abort while a send waits on the window that receiver keeps shut reports, through Socket2,
// exactly how much went, with the channel and the connection kept for the rest; and TLS carried by
// such a channel seals nothing more once a record has left cut, so no sequence number (no nonce)
// serves twice under one key.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "net/holdrelay.h"
#include "sdk/core/logger.h"
#include "sdk/core/progress.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace sarvik;
using nettest::HoldRelay;

namespace {

// Bytes written to the socket and not yet taken by the other end.
int unsentBytes(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

int socketOf(SshTransportImpl &t) {
    SarvikSocket *s = t.endpoint().acquireSocket();
    const int fd = s ? static_cast<int>(s->getSocketHandle()) : -1;
    if (s) t.endpoint().releaseUse();
    return fd;
}

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 131 + i / 4093);
    return v;
}

} // namespace

class SshdCutSends : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = new testsupport::TempDir;
        sshd_ = sshlogin::startKeyLoginSshd(*dir_, port_);
    }
    static void TearDownTestSuite() {
        delete sshd_;
        delete dir_;
        sshd_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(sshd_, nullptr) << "sshd did not start";
    }
    std::string logText() { return codectest::logText(log_); }
    // Logs in to sshd at port and opens a direct-tcpip channel to 127.0.0.1:target.
    void connect(SshTransportImpl &t, int port, int target, int &channel) {
        ASSERT_TRUE(t.m_hostname.setString("127.0.0.1"));
        t.m_port = port;
        t.setIdleTimeout(20000);
        _svPublicKey key;
        ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log_));
        XString user;
        (void)user.setFromUtf8(sshlogin::currentUser().c_str());
        int code = -1;
        ASSERT_TRUE(t.connectAndSetUp(settings_, sp_, log_)) << logText();
        ASSERT_TRUE(t.sshAuthenticatePk(user, nullptr, key, code, sp_, log_)) << logText() << sshd_->output();
        SshReadParams rp;
        t.initReadParams(rp);
        uint32_t failCode = 0;
        StringBuffer reason;
        bool lost = false;
        ASSERT_TRUE(t.openDirectTcpChannel("127.0.0.1", target, 32768, rp, sp_, log_, channel, failCode, reason, lost))
            << logText() << sshd_->output();
    }

    static testsupport::TempDir *dir_;
    static testsupport::Peer *sshd_;
    static int port_;
    _clsTls settings_;
    SocketParams sp_{nullptr};
    _svLogger log_;
};

testsupport::TempDir *SshdCutSends::dir_ = nullptr;
testsupport::Peer *SshdCutSends::sshd_ = nullptr;
int SshdCutSends::port_ = 0;

// Three sends go through; then the network stalls during a large one, which ends inside a packet by
// its time-out or by the application's abort. A time-out keeps what was not written: once the network
// moves again the next sends take it out first, and the receiver has every counted byte, then theirs.
// An abort closes the connection at once, and no send succeeds after it: none can land on the torn
// packet.
TEST_F(SshdCutSends, APacketCutByATimeOutGoesOnWithTheNextSendAndOneCutByAnAbortClosesTheConnection) {
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "time-out");
        const size_t logStart = logText().size();
        HoldRelay sink(0);
        ASSERT_TRUE(sink.up) << sink.peer.output();
        HoldRelay relay(port_);
        ASSERT_TRUE(relay.up) << relay.peer.output();
        SshTransportImpl t;
        int channel = -1;
        ASSERT_NO_FATAL_FAILURE(connect(t, relay.port(), sink.port(), channel));
        t.setSoSndBuf(8192, log_); // so little backs up on our side too
        SshReadParams rp;
        t.initReadParams(rp);
        uint32_t count = 0;
        std::string delivered;
        for (const std::string piece : {"first send\n", "second send\n", "third send\n"}) {
            ASSERT_TRUE(t.channelSendData2(channel, reinterpret_cast<const uint8_t *>(piece.data()),
                                           static_cast<uint32_t>(piece.size()), 32768, count, rp, sp_, log_))
                << logText();
            EXPECT_EQ(count, piece.size());
            delivered += piece;
        }
        ASSERT_TRUE(sink.recorded(delivered.size())) << sink.record();

        ASSERT_TRUE(relay.hold(true));
        const std::vector<uint8_t> big = pattern(1u << 20);
        bool sent = true;
        if (abort) {
            // The application aborts once the send is stuck: our socket's buffer is filling.
            ProgressEvent event;
            ProgressMonitorPtr pm(&event, 0, 100, 0);
            SocketParams abortable(pm.getPm());
            const int fd = socketOf(t);
            std::thread app([&] {
                for (int i = 0; i < 2000 && unsentBytes(fd) < 4096; ++i)
                    usleep(5000);
                event.setAbortFlag(true);
            });
            sent = t.channelSendData2(channel, big.data(), 1u << 20, 32768, count, rp, abortable, log_);
            app.join();
        } else {
            t.setIdleTimeout(1000); // the send's writes wait it
            sent = t.channelSendData2(channel, big.data(), 1u << 20, 32768, count, rp, sp_, log_);
        }
        EXPECT_FALSE(sent);
        EXPECT_GT(count, 0u);
        EXPECT_LT(count, 1u << 20);
        const std::string sealed(big.begin(), big.begin() + count);
        if (!abort) {
            EXPECT_NE(logText().find("Timed out writing to the SSH connection", logStart), std::string::npos)
                << logText();
            EXPECT_TRUE(t.isConnected(log_));
            ASSERT_TRUE(relay.hold(false));
            std::string expected = delivered + sealed;
            for (const std::string piece : {"fourth send\n", "fifth send\n"}) {
                EXPECT_TRUE(t.channelSendData2(channel, reinterpret_cast<const uint8_t *>(piece.data()),
                                               static_cast<uint32_t>(piece.size()), 32768, count, rp, sp_, log_))
                    << logText();
                expected += piece;
            }
            ASSERT_TRUE(sink.recorded(expected.size())) << sink.record().size() << " of " << expected.size();
            EXPECT_TRUE(sink.record() == expected);
            continue;
        }
        EXPECT_NE(logText().find("Failed to send entire SSH packet.", logStart), std::string::npos) << logText();
        EXPECT_FALSE(t.isConnected(log_));

        ASSERT_TRUE(relay.hold(false));
        for (const std::string piece : {"fourth send\n", "fifth send\n"}) {
            EXPECT_FALSE(t.channelSendData2(channel, reinterpret_cast<const uint8_t *>(piece.data()),
                                            static_cast<uint32_t>(piece.size()), 32768, count, rp, sp_, log_));
            EXPECT_EQ(count, 0u);
        }
        EXPECT_NE(logText().find("nothing more is sent on it.", logStart), std::string::npos) << logText();
        // What arrived: the three sends, then no more of the cut one than it counted, never a later one.
        ASSERT_TRUE(sink.connectionClosed()) << sshd_->output();
        const std::string got = sink.record();
        ASSERT_GE(got.size(), delivered.size());
        EXPECT_EQ(got.substr(0, delivered.size()), delivered);
        const size_t ofBig = got.size() - delivered.size();
        EXPECT_LE(ofBig, count);
        EXPECT_EQ(got.substr(delivered.size()), std::string(big.begin(), big.begin() + static_cast<long>(ofBig)));
    }
}

namespace {

// The application's abort, once the send has waited on a shut window for three heartbeats with
// everything it wrote taken by the server.
class AbortOnShutWindow : public ProgressEvent {
public:
    AbortOnShutWindow(const SshChannel &ch, int fd) : m_ch(ch), m_fd(fd) {}
    void peAbortCheck(bool *abort) override {
        m_beats = m_ch.serverWinSize == 0 && unsentBytes(m_fd) == 0 ? m_beats + 1 : 0;
        *abort = m_beats >= 3;
    }

private:
    const SshChannel &m_ch;
    int m_fd;
    int m_beats = 0;
};

} // namespace

// The receiver behind the channel reads nothing, so sshd's window shuts and the send waits on it;
// the application aborts. The send fails with the count of what went into packets, the channel and
// the connection stay, and once the receiver reads, it has exactly those bytes; the rest, sent
// again from there, completes the data once. Before, the count was 0: the caller would have sent
// again what the server already had.
TEST_F(SshdCutSends, AnAbortWhileTheWindowIsShutCountsWhatWentAndKeepsTheChannel) {
    HoldRelay sink(0);
    ASSERT_TRUE(sink.up) << sink.peer.output();
    ASSERT_TRUE(sink.hold(true));
    RcRef<Socket2> s{Socket2::createNewObject()};
    settings_.m_connectTimeoutMs = 10000;
    s->setIdleTimeoutMs(20000);
    XString host("127.0.0.1"), user;
    (void)user.setFromUtf8(sshlogin::currentUser().c_str());
    _svPublicKey key;
    ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log_));
    ASSERT_TRUE(s->sshTunnel(host, port_, settings_, log_, sp_)) << logText();
    ASSERT_TRUE(s->sshAuthenticatePk(user, nullptr, key, log_, sp_)) << logText();
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), sink.port(), false, settings_, 5000, sp_, log_))
        << logText();
    auto *t = dynamic_cast<SshTransportImpl *>(s->getSshTransport());
    ASSERT_NE(t, nullptr);
    const int channel = s->getSshChannelNum();
    SshChannel *ch = t->m_channels.checkoutChannel(channel);
    ASSERT_NE(ch, nullptr);
    t->m_channels.returnChannel(ch);

    const uint32_t kTotal = 16u << 20;
    const std::vector<uint8_t> data = pattern(kTotal);
    AbortOnShutWindow event(*ch, socketOf(*t));
    ProgressMonitorPtr pm(&event, 50, 100, 0);
    SocketParams abortable(pm.getPm());
    uint32_t sent = 0;
    EXPECT_FALSE(s->sendBytes(data.data(), kTotal, 0, false, 20000, &sent, log_, abortable));
    EXPECT_NE(logText().find("aborted by user application."), std::string::npos) << logText();
    ASSERT_GT(sent, 0u) << "what the window took went out";
    ASSERT_LT(sent, kTotal);
    EXPECT_TRUE(s->isConnected(true, log_));
    EXPECT_TRUE(t->isChannelOpen(channel));

    ASSERT_TRUE(sink.hold(false));
    ASSERT_TRUE(sink.recorded(sent));
    uint32_t rest = 0;
    ASSERT_TRUE(s->sendBytes(data.data() + sent, kTotal - sent, 0, false, 20000, &rest, log_, sp_)) << logText();
    EXPECT_EQ(rest, kTotal - sent);
    ASSERT_TRUE(sink.recorded(kTotal));
    const std::string got = sink.record();
    EXPECT_EQ(got.size(), kTotal);
    EXPECT_TRUE(got == std::string(data.begin(), data.end())) << "the receiver's bytes differ from the data";
    EXPECT_TRUE(s->sshCloseTunnel(sp_, log_));
}

// A tunnel whose idle time-out is 0 (no limit): a send through the stalled network ends by its own
// time-out with bytes queued on the connection; the tunnel's close then waits a few seconds of its
// own for them and its DISCONNECT, and drops them with the connection. Before, the DISCONNECT
// waited for the socket with the transport's write wait, six hours for an idle time-out of 0.
TEST_F(SshdCutSends, ATunnelWithoutIdleTimeOutClosesWithBytesQueued) {
    HoldRelay sink(0);
    ASSERT_TRUE(sink.up) << sink.peer.output();
    HoldRelay relay(port_);
    ASSERT_TRUE(relay.up) << relay.peer.output();
    RcRef<Socket2> s{Socket2::createNewObject()};
    settings_.m_connectTimeoutMs = 10000;
    s->setIdleTimeoutMs(0);
    XString host("127.0.0.1"), user;
    (void)user.setFromUtf8(sshlogin::currentUser().c_str());
    _svPublicKey key;
    ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log_));
    ASSERT_TRUE(s->sshTunnel(host, relay.port(), settings_, log_, sp_)) << logText();
    ASSERT_TRUE(s->sshAuthenticatePk(user, nullptr, key, log_, sp_)) << logText();
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), sink.port(), false, settings_, 5000, sp_, log_))
        << logText();
    auto *t = dynamic_cast<SshTransportImpl *>(s->getSshTransport());
    ASSERT_NE(t, nullptr);
    t->setSoSndBuf(8192, log_); // so little backs up on our side

    ASSERT_TRUE(relay.hold(true));
    const std::vector<uint8_t> data = pattern(1u << 20);
    uint32_t sent = 0;
    EXPECT_FALSE(s->sendBytes(data.data(), 1u << 20, 0, false, 1000, &sent, log_, sp_));
    EXPECT_TRUE(sp_.isTimeoutOnly()) << logText();
    const int fd = socketOf(*t);
    EXPECT_GT(unsentBytes(fd), 0) << "the socket takes nothing more";

    std::future<bool> closing = std::async(std::launch::async, [&] { return s->sshCloseTunnel(sp_, log_); });
    // A generous bound: the close's own wait is seconds, the one it replaced hours.
    const bool returned = closing.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(relay.hold(false)); // the relay sees the end once it reads (and the old wait ends)
    EXPECT_TRUE(returned) << "the close waited for the stalled socket";
    EXPECT_TRUE(closing.get());
    EXPECT_TRUE(relay.connectionClosed());
}

// A tunnel's close while another thread's send without time-out waits on the stalled network: that
// send holds the tunnel for its length, yet the close ends the connection and with it the send,
// which fails, what it queued dropped. Before, the close saw a second holder, sent no DISCONNECT and
// closed nothing: the send went on waiting, and what it queued would still go once the network moved.
TEST_F(SshdCutSends, ATunnelClosedBesideASendEndsTheSend) {
    HoldRelay sink(0);
    ASSERT_TRUE(sink.up) << sink.peer.output();
    HoldRelay relay(port_);
    ASSERT_TRUE(relay.up) << relay.peer.output();
    RcRef<Socket2> s{Socket2::createNewObject()};
    settings_.m_connectTimeoutMs = 10000;
    s->setIdleTimeoutMs(0);
    XString host("127.0.0.1"), user;
    (void)user.setFromUtf8(sshlogin::currentUser().c_str());
    _svPublicKey key;
    ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log_));
    ASSERT_TRUE(s->sshTunnel(host, relay.port(), settings_, log_, sp_)) << logText();
    ASSERT_TRUE(s->sshAuthenticatePk(user, nullptr, key, log_, sp_)) << logText();
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), sink.port(), false, settings_, 5000, sp_, log_))
        << logText();
    auto *t = dynamic_cast<SshTransportImpl *>(s->getSshTransport());
    ASSERT_NE(t, nullptr);
    t->setSoSndBuf(8192, log_);
    const int fd = socketOf(*t);

    ASSERT_TRUE(relay.hold(true));
    const std::vector<uint8_t> data = pattern(1u << 20);
    _svLogger sendLog;
    std::future<bool> sending = std::async(std::launch::async, [&] {
        SocketParams sp(nullptr);
        uint32_t sent = 0;
        return s->sendBytes(data.data(), 1u << 20, 0, false, 0, &sent, sendLog, sp);
    });
    // The send waits on the full socket.
    ASSERT_TRUE(testsupport::waitFor([&] { return unsentBytes(fd) > 0; }, 20000));
    EXPECT_TRUE(s->sshCloseTunnel(sp_, log_));
    // Generous bounds: the send's own wait is hours.
    const bool ended = sending.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(relay.hold(false)); // the old code's send ends once the relay reads again
    EXPECT_TRUE(ended) << "the close left the send waiting";
    EXPECT_FALSE(sending.get()) << codectest::logText(sendLog);
    EXPECT_TRUE(relay.connectionClosed());
    EXPECT_TRUE(s->sshCloseTunnel(sp_, log_)); // a second close finds nothing to do
}

namespace {

// The explicit nonces (the sequence numbers) of the TLS 1.2 application data records in a client's
// byte stream, found wherever a record header with a plausible length and number stands: a record
// cut short and one sent after it are both seen.
std::vector<uint64_t> explicitNonces(const std::string &stream) {
    std::vector<uint64_t> found;
    const auto *b = reinterpret_cast<const uint8_t *>(stream.data());
    for (size_t at = 0; at + 13 <= stream.size(); ++at) {
        const size_t length = static_cast<size_t>(b[at + 3]) << 8 | b[at + 4];
        if (b[at] != 23 || b[at + 1] != 3 || b[at + 2] != 3 || length < 24 || length > 16384 + 24) continue;
        uint64_t nonce = 0;
        for (int i = 5; i < 13; ++i)
            nonce = nonce << 8 | b[at + i];
        if (nonce < (1u << 20)) found.push_back(nonce);
    }
    return found;
}

} // namespace

// TLS through the tunnel to a receiver that stops reading: the send waits on the shut window and
// the application aborts, with a record part-way into the channel. The TLS connection then sends
// nothing more (its reads could go on), since any record it sealed now would take the cut one's
// sequence number under the same key: with AES-GCM, the SSH server would learn the XOR of two
// plaintexts. Before, the later send went out under the repeated number.
TEST_F(SshdCutSends, TlsThroughTheTunnelSealsNothingMoreAfterARecordLeftCut) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    for (const int protocol : {33, 34}) {
        SCOPED_TRACE(protocol == 33 ? "TLS 1.2" : "TLS 1.3");
        _svLogger log;
        auto text = [&] { return codectest::logText(log); };
        // s_server reads its stdin from a pipe that never ends: an end would end the connection.
        testsupport::TempDir dir;
        ASSERT_EQ(mkfifo(dir.file("stdin").c_str(), 0600), 0);
        const int tlsPort = testsupport::freeTcpPort();
        testsupport::Peer server;
        ASSERT_TRUE(server.start("openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(tlsPort) + " -cert " +
                                     pki->file("srv.crt") + " -key " + pki->file("srv.key") +
                                     (protocol == 33 ? " -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256" : " -tls1_3") +
                                     " 3<>" + dir.file("stdin") + " <&3",
                                 tlsPort))
            << server.output();
        HoldRelay relay(tlsPort);
        ASSERT_TRUE(relay.up) << relay.peer.output();
        RcRef<Socket2> s{Socket2::createNewObject()};
        settings_.m_connectTimeoutMs = 10000;
        settings_.m_tlsProtocol = protocol;
        s->setIdleTimeoutMs(20000);
        XString host("127.0.0.1"), user;
        (void)user.setFromUtf8(sshlogin::currentUser().c_str());
        _svPublicKey key;
        ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log_)) << logText();
        ASSERT_TRUE(s->sshTunnel(host, port_, settings_, log, sp_)) << text();
        ASSERT_TRUE(s->sshAuthenticatePk(user, nullptr, key, log, sp_)) << text();
        ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), relay.port(), true, settings_, 10000, sp_, log))
            << text() << server.output();
        const std::string before = "before the stall\n";
        ASSERT_TRUE(s->sendAllBytes(reinterpret_cast<const uint8_t *>(before.data()),
                                    static_cast<uint32_t>(before.size()), 10000, log, sp_))
            << text();

        ASSERT_TRUE(relay.hold(true));
        auto *t = dynamic_cast<SshTransportImpl *>(s->getSshTransport());
        ASSERT_NE(t, nullptr);
        SshChannel *ch = t->m_channels.checkoutChannel(s->getSshChannelNum());
        ASSERT_NE(ch, nullptr);
        t->m_channels.returnChannel(ch);
        const std::vector<uint8_t> data = pattern(16u << 20);
        AbortOnShutWindow event(*ch, socketOf(*t));
        ProgressMonitorPtr pm(&event, 50, 100, 0);
        SocketParams abortable(pm.getPm());
        uint32_t sent = 0;
        EXPECT_FALSE(
            s->sendBytes(data.data(), static_cast<uint32_t>(data.size()), 0, false, 20000, &sent, log, abortable));
        EXPECT_NE(text().find("aborted by user application."), std::string::npos)
            << text() << server.output() << relay.peer.output();
        EXPECT_NE(text().find("A TLS record left only in part"), std::string::npos) << text();
        EXPECT_GT(sent, 0u);
        EXPECT_LT(sent, data.size());

        // Once the receiver reads again, two more sends, more than a record each: refused, and
        // nothing of them is sealed.
        ASSERT_TRUE(relay.hold(false));
        uint32_t later = 0;
        EXPECT_FALSE(s->sendBytes(data.data(), 40000, 0, false, 5000, &later, log, sp_));
        EXPECT_FALSE(s->sendBytes(data.data(), 40000, 0, false, 5000, &later, log, sp_));
        EXPECT_EQ(later, 0u);
        EXPECT_NE(text().find("This TLS connection can send nothing more"), std::string::npos) << text();
        s->sshCloseTunnel(sp_, log);
        EXPECT_TRUE(relay.connectionClosed()); // with everything the client sent recorded
        if (protocol == 33) {
            std::vector<uint64_t> nonces = explicitNonces(relay.record());
            ASSERT_GT(nonces.size(), 2u) << "the application data records are in the stream";
            std::sort(nonces.begin(), nonces.end());
            EXPECT_TRUE(std::adjacent_find(nonces.begin(), nonces.end()) == nonces.end())
                << "a sequence number served twice under one key";
        }
    }
}
