// Threads on one SSH connection, against OpenSSH sshd on loopback: a read blocked on the connection
// stops no send (TLS through the tunnel, with one thread waiting in a receive and another sending a
// line), a close from another thread wakes a TLS reader inside the tunnel, a send blocked on one
// channel's window stops no read of another channel, a send that finds another channel's write
// blocked in the socket (tests/peers/hold_relay.py in front of sshd) waits for it no longer than its
// own time-out, with nothing of it sent, and a close beside a receive of numbered bytes
// (tests/peers/count_source.py) leaves no hole in what the receive returns.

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
#include "sdk/ssh/sshtransport.h"
#include "sdk/tls/tlschannel.h"
#include "ssh/sshloginpeers.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace sarvik;
using nettest::HoldRelay;
using testsupport::waitFor;

namespace {

long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// A peer that writes a line every 200 ms for 8 s.
bool startTicker(testsupport::LineScript &ticker) {
    std::vector<std::string> steps;
    for (int i = 0; i < 40; ++i) {
        steps.push_back(">tick " + std::to_string(100 + i));
        steps.push_back("!sleep 200");
    }
    return ticker.start(steps);
}

// The ticks a connection receives in ms of reading, and how long the reading took.
size_t readTicks(Socket2 &s, long long ms, long long &tookMs) {
    std::string got;
    const auto start = std::chrono::steady_clock::now();
    DataBuffer in;
    while (msSince(start) < ms) {
        SocketParams sp(nullptr);
        LogNull log;
        in.clear();
        if (!s.receiveToBuffer(in, 4096, 1000, sp, log) && !sp.isTimeoutOnly()) break;
        got.append(reinterpret_cast<const char *>(in.getData()), in.getSize());
    }
    tookMs = msSince(start);
    size_t lines = 0;
    for (size_t at = got.find("tick "); at != std::string::npos; at = got.find("tick ", at + 1))
        ++lines;
    return lines;
}

// The application's abort, once the test asks for it.
class AbortWhenAsked : public ProgressEvent {
public:
    void peAbortCheck(bool *abort) override { *abort = asked; }
    std::atomic<bool> asked{false};
};

} // namespace

class SshdThreads : public ::testing::Test {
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
        settings_.m_connectTimeoutMs = 10000;
    }
    std::string logText() { return codectest::logText(log_); }
    // A tunnel through sshd at port (the suite's, or a relay in front of it), logged in.
    void tunnel(Socket2 &s, int port) {
        XString host("127.0.0.1"), user;
        _svPublicKey key;
        ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log_));
        (void)user.setFromUtf8(sshlogin::currentUser().c_str());
        s.setIdleTimeoutMs(20000);
        ASSERT_TRUE(s.sshTunnel(host, port, settings_, log_, sp_)) << logText();
        ASSERT_TRUE(s.sshAuthenticatePk(user, nullptr, key, log_, sp_)) << logText() << sshd_->output();
    }
    // A second connection over the same tunnel, as a mail session's POP3 side shares its SMTP side's.
    void share(Socket2 &from, Socket2 &to) {
        SshTransport *t = from.getSshTransport();
        ASSERT_NE(t, nullptr);
        t->incRefCount();
        to.attachSshChannel(t, -1);
    }

    static testsupport::TempDir *dir_;
    static testsupport::Peer *sshd_;
    static int port_;
    _clsTls settings_;
    SocketParams sp_{nullptr};
    _svLogger log_;
};

testsupport::TempDir *SshdThreads::dir_ = nullptr;
testsupport::Peer *SshdThreads::sshd_ = nullptr;
int SshdThreads::port_ = 0;

// TLS 1.3 inside the tunnel: one thread waits in a receive without a time-out, and another sends a
// line with a time-out of 3,000 ms; the line reaches the server within it. Before, the send waited
// for the tunnel's reader as long as the reader waited.
TEST_F(SshdThreads, TlsThroughTheTunnelSendsWhileAnotherThreadWaitsInAReceive) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    // s_server reads its stdin from a pipe the test writes to: what it types goes to the client.
    testsupport::TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("stdin").c_str(), 0600), 0);
    const int tlsPort = testsupport::freeTcpPort();
    testsupport::Peer server;
    ASSERT_TRUE(server.start("openssl s_server -quiet -tls1_3 -accept 127.0.0.1:" + std::to_string(tlsPort) +
                                 " -cert " + pki->file("srv.crt") + " -key " + pki->file("srv.key") + " 3<>" +
                                 dir.file("stdin") + " <&3",
                             tlsPort))
        << server.output();
    RcRef<Socket2> s{Socket2::createNewObject()};
    ASSERT_NO_FATAL_FAILURE(tunnel(*s, port_));
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), tlsPort, true, settings_, 10000, sp_, log_))
        << logText() << server.output();

    std::string received;
    std::atomic<bool> readerDone{false};
    std::thread reader([&] {
        SocketParams sp(nullptr);
        LogNull log;
        DataBuffer in;
        while (received.find("typed by the server") == std::string::npos && s->receiveToBuffer(in, 4096, 0, sp, log)) {
            received.append(reinterpret_cast<const char *>(in.getData()), in.getSize());
            in.clear();
        }
        readerDone = true;
    });
    // The reader is in its receive, waiting on the tunnel, before the line goes.
    usleep(300000);
    const std::string line = "a line sent beside the reader\n";
    std::atomic<bool> sent{false};
    bool sendOk = false;
    long long sendMs = 0;
    std::string sendLog;
    std::thread sender([&] {
        SocketParams sp(nullptr);
        _svLogger log;
        const auto start = std::chrono::steady_clock::now();
        sendOk = s->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()), static_cast<uint32_t>(line.size()),
                                 3000, log, sp);
        sendMs = msSince(start);
        sendLog = codectest::logText(log);
        sent = true;
    });
    // (Bounded: before, the send returned only once the reader had something.)
    const bool sentBesideTheReader = waitFor([&] { return sent.load(); }, 10000) && !readerDone;
    const bool arrived = waitFor([&] { return server.output().find(line) != std::string::npos; }, 10000);
    std::ofstream(dir.file("stdin")) << "typed by the server\n";
    sender.join();
    reader.join();

    EXPECT_TRUE(sentBesideTheReader) << "the send waited for the reader";
    EXPECT_TRUE(sendOk) << sendLog;
    EXPECT_LT(sendMs, 3000);
    EXPECT_TRUE(arrived) << server.output();
    EXPECT_NE(received.find("typed by the server"), std::string::npos) << received;
    (void)s->closeConnection(false, true, 1000, log_, nullptr, false);
    EXPECT_TRUE(s->sshCloseTunnel(sp_, log_));
}

// TLS 1.3 inside the tunnel, to tests/peers/tls_hostile.py, which answers the request with nothing
// and tells the alerts it gets without answering them: one thread waits in a receive with a
// time-out of 20 s, and another closes the connection. A third thread waits in a receive on another
// channel of the connection, so the reader seat changes hands between the two readers. The close
// sends close_notify (the server reads it) and wakes the TLS reader, which returns at once, the
// connection closed by another thread; the SSH connection goes on, and the other channel's reader
// gets the answer to a request sent after the close. Before, the TLS reader was not woken: the
// close gave up on it after 10 s, and it waited out its time-out.
TEST_F(SshdThreads, ACloseFromAnotherThreadWakesATlsReaderInsideTheTunnel) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::Peer quiet;
    ASSERT_TRUE(quiet.start(pki->hostileServer("tls13-quiet"), 0)) << quiet.output();
    testsupport::LineScript echo;
    ASSERT_TRUE(echo.start({"<=ping", ">pong"}));
    RcRef<Socket2> s{Socket2::createNewObject()}, other{Socket2::createNewObject()};
    ASSERT_NO_FATAL_FAILURE(tunnel(*s, port_));
    ASSERT_NO_FATAL_FAILURE(share(*s, *other));
    ASSERT_TRUE(other->socket2Connect(StringBuffer("127.0.0.1"), echo.port(), false, settings_, 10000, sp_, log_))
        << logText();
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), quiet.readyPort(), true, settings_, 10000, sp_, log_) &&
                s->sendAllBytes(reinterpret_cast<const uint8_t *>(get.data()), static_cast<uint32_t>(get.size()), 5000,
                                log_, sp_))
        << logText() << quiet.output();

    std::string otherGot;
    std::thread otherReader([&] {
        SocketParams sp(nullptr);
        LogNull log;
        DataBuffer in;
        (void)other->receiveAtLeast(in, 6, 4096, 20000, sp, log);
        otherGot.assign(reinterpret_cast<const char *>(in.getData()), in.getSize());
    });
    bool readOk = true, closedElsewhere = false, timedOut = true;
    long long readMs = 0;
    std::string readLog;
    std::thread reader([&] {
        SocketParams sp(nullptr);
        _svLogger log;
        DataBuffer in;
        const auto start = std::chrono::steady_clock::now();
        readOk = s->receiveToBuffer(in, 4096, 20000, sp, log);
        readMs = msSince(start);
        closedElsewhere = sp.m_connectionClosed;
        timedOut = sp.m_timedOut;
        readLog = codectest::logText(log);
    });
    TlsProtocol &engine = static_cast<TlsChannel *>(s->getTlsChannel())->engine();
    EXPECT_TRUE(waitFor([&] { return engine.readByAnotherThread(); }, 10000));
    usleep(300000); // the reader waits on the tunnel by now
    const auto start = std::chrono::steady_clock::now();
    _svLogger closeLog;
    (void)s->closeConnection(false, true, 1000, closeLog, nullptr, false);
    const long long closeMs = msSince(start);
    reader.join();

    EXPECT_FALSE(readOk);
    EXPECT_NE(readLog.find("This TLS connection was closed by another thread."), std::string::npos) << readLog;
    EXPECT_TRUE(closedElsewhere);
    EXPECT_FALSE(timedOut);
    // Generous bounds, far below the 10 s the close gave up after.
    EXPECT_LT(readMs, 8000) << readLog;
    EXPECT_LT(closeMs, 8000) << codectest::logText(closeLog);
    EXPECT_TRUE(waitFor([&] { return quiet.output().find("client alert 1 0\n") != std::string::npos; }, 5000))
        << quiet.output();
    // The other channel goes on.
    EXPECT_TRUE(other->sendAllBytes(reinterpret_cast<const uint8_t *>("ping\r\n"), 6, 5000, log_, sp_)) << logText();
    otherReader.join();
    EXPECT_EQ(otherGot, "pong\r\n");
    EXPECT_TRUE(s->sshCloseTunnel(sp_, log_));
}

// Two connections over one tunnel: the first sends to a receiver that reads nothing, so sshd's
// window for its channel shuts and the send waits; meanwhile the second reads a peer that writes a
// line every 200 ms and gets them as they come. Before, the blocked send held the connection and
// the reader got a line or two in 3 s.
TEST_F(SshdThreads, ReadsOfOneChannelGoOnBesideAnotherChannelsBlockedWrite) {
    HoldRelay stalled(0);
    ASSERT_TRUE(stalled.up) << stalled.peer.output();
    ASSERT_TRUE(stalled.hold(true));
    testsupport::LineScript ticker;
    ASSERT_TRUE(startTicker(ticker));

    RcRef<Socket2> writer{Socket2::createNewObject()}, reader{Socket2::createNewObject()};
    ASSERT_NO_FATAL_FAILURE(tunnel(*writer, port_));
    ASSERT_TRUE(writer->socket2Connect(StringBuffer("127.0.0.1"), stalled.port(), false, settings_, 10000, sp_, log_))
        << logText();
    ASSERT_NO_FATAL_FAILURE(share(*writer, *reader));
    ASSERT_TRUE(reader->socket2Connect(StringBuffer("127.0.0.1"), ticker.port(), false, settings_, 10000, sp_, log_))
        << logText();

    // More than the window and every buffer on the way hold: the send ends by the test's abort.
    const std::vector<uint8_t> big(16u << 20, 'w');
    AbortWhenAsked abort;
    bool sendOk = true;
    std::string sendLog;
    std::thread sending([&] {
        ProgressMonitorPtr pm(&abort, 50, 100, 0);
        SocketParams sp(pm.getPm());
        _svLogger log;
        uint32_t count = 0;
        sendOk = writer->sendBytes(big.data(), static_cast<uint32_t>(big.size()), 0, false, 20000, &count, log, sp);
        sendLog = codectest::logText(log);
    });
    usleep(500000); // the send is stuck on the window by now

    long long readMs = 0;
    const size_t lines = readTicks(*reader, 3000, readMs);
    abort.asked = true;
    sending.join();

    // About fifteen lines came, each as it was written: no receive waited for the send.
    EXPECT_GE(lines, 8u);
    EXPECT_LT(readMs, 4500);
    EXPECT_FALSE(sendOk);
    EXPECT_NE(sendLog.find("aborted by user application."), std::string::npos) << sendLog;
    EXPECT_TRUE(writer->sshCloseTunnel(sp_, log_));
}

// sshd behind a relay that stops reading: one channel's send blocks in the socket; a second
// channel's send with a time-out of 1,000 ms (3,000 once raised) returns within it, timed out
// waiting for the other send, with nothing of it sealed, and a third channel reads a line every
// 200 ms meanwhile (what sshd sends still comes). Once the network moves again the first send
// completes and the second, sent again, arrives whole. Before, the second waited for the first and
// the reads for both.
TEST_F(SshdThreads, AChannelSendWaitsForAnotherChannelsBlockedWriteWithinItsTimeOut) {
    HoldRelay network(port_);
    ASSERT_TRUE(network.up) << network.peer.output();
    HoldRelay firstSink(0), secondSink(0);
    ASSERT_TRUE(firstSink.up && secondSink.up);
    testsupport::LineScript ticker;
    ASSERT_TRUE(startTicker(ticker));
    RcRef<Socket2> first{Socket2::createNewObject()}, second{Socket2::createNewObject()},
        reader{Socket2::createNewObject()};
    ASSERT_NO_FATAL_FAILURE(tunnel(*first, network.port()));
    ASSERT_TRUE(first->socket2Connect(StringBuffer("127.0.0.1"), firstSink.port(), false, settings_, 10000, sp_, log_))
        << logText();
    ASSERT_NO_FATAL_FAILURE(share(*first, *second));
    ASSERT_TRUE(
        second->socket2Connect(StringBuffer("127.0.0.1"), secondSink.port(), false, settings_, 10000, sp_, log_))
        << logText();
    ASSERT_NO_FATAL_FAILURE(share(*first, *reader));
    ASSERT_TRUE(reader->socket2Connect(StringBuffer("127.0.0.1"), ticker.port(), false, settings_, 10000, sp_, log_))
        << logText();
    first->setSoSndBuf(8192, log_); // the tunnel's socket: so little backs up on our side
    ASSERT_TRUE(network.hold(true));

    // Within the channel's window: the send waits on the socket alone.
    const std::vector<uint8_t> big(1u << 20, 'f');
    std::atomic<bool> firstDone{false};
    bool firstOk = false;
    std::thread firstSend([&] {
        SocketParams sp(nullptr);
        LogNull log;
        firstOk = first->sendAllBytes(big.data(), static_cast<uint32_t>(big.size()), 20000, log, sp);
        firstDone = true;
    });
    auto *t = dynamic_cast<SshTransportImpl *>(first->getSshTransport());
    ASSERT_NE(t, nullptr);
    SarvikSocket *sock = t->endpoint().acquireSocket();
    ASSERT_NE(sock, nullptr);
    const int fd = static_cast<int>(sock->getSocketHandle());
    t->endpoint().releaseUse();
    ASSERT_TRUE(waitFor(
        [&] {
            int n = 0;
            return ::ioctl(fd, SIOCOUTQ, &n) == 0 && n >= 4096;
        },
        10000));

    const std::string line = "a line of the second channel\n";
    std::atomic<bool> secondDone{false};
    bool secondOk = true, secondTimedOut = false;
    long long secondMs = 0;
    std::string secondLog;
    std::thread secondSend([&] {
        SocketParams sp(nullptr);
        _svLogger log;
        const auto start = std::chrono::steady_clock::now();
        secondOk = second->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()),
                                        static_cast<uint32_t>(line.size()), 1000, log, sp);
        secondMs = msSince(start);
        secondTimedOut = sp.m_timedOut;
        secondLog = codectest::logText(log);
        secondDone = true;
    });
    long long readMs = 0;
    const size_t lines = readTicks(*reader, 2500, readMs);
    // (Bounded: before, the second send waited for the first, which waited for the relay.)
    const bool secondReturned = waitFor([&] { return secondDone.load(); }, 15000);
    const bool firstWasBlocked = !firstDone;
    ASSERT_TRUE(network.hold(false));
    secondSend.join();
    firstSend.join();

    EXPECT_GE(lines, 6u);
    EXPECT_LT(readMs, 4000);
    EXPECT_TRUE(secondReturned && firstWasBlocked) << "the second send returned only once the first ended";
    EXPECT_FALSE(secondOk);
    EXPECT_TRUE(secondTimedOut);
    EXPECT_GE(secondMs, 2500);
    EXPECT_LT(secondMs, 9000);
    EXPECT_NE(secondLog.find("Timed out waiting for another thread's send on this SSH connection."), std::string::npos)
        << secondLog;
    EXPECT_TRUE(firstOk);
    // Each send waited its own time-outs: neither became the connection's, for the other's reads.
    EXPECT_EQ(t->getIdleTimeoutMs(), 20000u);
    EXPECT_TRUE(firstSink.recorded(big.size()));
    EXPECT_EQ(firstSink.record(), std::string(big.begin(), big.end()));
    // Nothing of the timed-out send went: sent again, it arrives once.
    EXPECT_TRUE(second->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()), static_cast<uint32_t>(line.size()),
                                     5000, log_, sp_))
        << logText();
    EXPECT_TRUE(secondSink.recorded(line.size()));
    EXPECT_EQ(secondSink.record(), line);
    EXPECT_TRUE(first->sshCloseTunnel(sp_, log_));
}

namespace {

// Byte i of tests/peers/count_source.py's stream: 32-bit big-endian counters from 0.
uint8_t countByte(uint64_t i) {
    return static_cast<uint8_t>((i / 4) >> (8 * (3 - i % 4)));
}

// A receiving thread's account of a numbered stream: how much came, and whether every receive that
// succeeded went on from where the one before stopped.
struct NumberedReader {
    uint64_t got = 0;
    bool inOrder = true;
    bool stalled = false;

    void run(Socket2 &s, uint64_t total) {
        DataBuffer in;
        SocketParams sp(nullptr);
        LogNull log;
        while (got < total && inOrder) {
            in.clear();
            if (!s.receiveToBuffer(in, 65536, 10000, sp, log)) {
                stalled = sp.isTimeoutOnly();
                return; // closed
            }
            for (uint32_t i = 0; i < in.getSize() && inOrder; ++i)
                inOrder = in.getData()[i] == countByte(got + i);
            got += in.getSize();
        }
    }
};

} // namespace

// Two channels of one tunnel each receive 4 MiB of numbered bytes in a thread of their own, and a
// third thread closes the first channel's connection at a random moment of the transfer, ten rounds.
// What the first channel's receives returned is the stream in order up to where the close took
// over, and the second channel's stream arrives whole. Before, the close read the channel into a
// buffer it threw away while the receive went on reading after it: the receive returned success
// with bytes missing.
TEST_F(SshdThreads, ACloseBesideAReceiveLeavesNoHoleInWhatTheReceiveReturns) {
    const uint64_t kTotal = 4u << 20;
    testsupport::Peer source;
    ASSERT_TRUE(source.start(
        "/usr/bin/python3 " + testsupport::peerScript("count_source.py") + " " + std::to_string(kTotal), 0))
        << source.output();
    std::mt19937 moments(100);
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        RcRef<Socket2> closing{Socket2::createNewObject()}, other{Socket2::createNewObject()};
        ASSERT_NO_FATAL_FAILURE(tunnel(*closing, port_));
        ASSERT_NO_FATAL_FAILURE(share(*closing, *other));
        for (Socket2 *s : {closing.get(), other.get()})
            ASSERT_TRUE(
                s->socket2Connect(StringBuffer("127.0.0.1"), source.readyPort(), false, settings_, 10000, sp_, log_))
                << logText();
        NumberedReader closed, whole;
        std::thread readClosed([&] { closed.run(*closing, kTotal); });
        std::thread readWhole([&] { whole.run(*other, kTotal); });
        const useconds_t momentUs = 1000 * (moments() % 200);
        std::thread closer([&] {
            usleep(momentUs);
            LogNull log;
            (void)closing->closeConnection(false, true, 5000, log, nullptr, false);
        });
        closer.join();
        readClosed.join();
        readWhole.join();
        EXPECT_TRUE(closed.inOrder) << "a hole before byte " << closed.got << ", the close after " << momentUs << " us";
        EXPECT_FALSE(closed.stalled);
        EXPECT_TRUE(whole.inOrder) << "at byte " << whole.got;
        EXPECT_EQ(whole.got, kTotal);
        EXPECT_TRUE(other->sshCloseTunnel(sp_, log_));
    }
}
