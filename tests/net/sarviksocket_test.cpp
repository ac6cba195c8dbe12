// The TCP socket on loopback: connects by every kind of local name, sends and receives, the
// reasons of refused, timed-out and aborted connects, the waits on the manual clock, the closes as
// a real peer sees them, and the one-sender guard.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "net/nettest.h"
#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using nettest::AbortingEvent;
using nettest::Listener;
using nettest::ManualTime;
using nettest::RecordingLog;

namespace {

// A thread of this process is blocked in poll(2): the system call /proc shows it in (a running
// thread shows none).
bool threadWaitsInPoll(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

bool connectTo(SarvikSocket &s, const char *host, int port, _clsTls &settings, SocketParams &sp, LogBase &log) {
    const StringBuffer h(host);
    return s.connectSocket(h, port, settings, sp, log);
}

std::string receiveSome(SarvikSocket &s, SocketParams &sp, LogBase &log) {
    uint8_t buf[256];
    uint32_t n = sizeof buf;
    if (!s.receiveBytes(buf, &n, false, 5000, sp, log)) return "<failed>";
    return std::string(reinterpret_cast<char *>(buf), n);
}

// Fills a backlog-0 listener's accept queue, so a further connect stays pending.
struct FullQueue {
    Listener listener{false, 0};
    std::vector<int> fillers;
    FullQueue() {
        for (int i = 0; i < 4; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(listener.port()));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            pollfd p{s, POLLOUT, 0};
            ::poll(&p, 1, 200);
            fillers.push_back(s);
        }
    }
    ~FullQueue() {
        for (int s : fillers)
            ::close(s);
    }
};

} // namespace

TEST(SarvikSocket, ConnectsSendsAndReceivesByEveryLocalName) {
    struct Case {
        const char *host;
        bool ipv6;
        const char *ipText;
    } cases[] = {
        {"127.0.0.1", false, "127.0.0.1"},
        {"localhost", false, "127.0.0.1"},
        {"LocalHost", false, "127.0.0.1"},
        {"::1", true, "::1"},
        {"[::1]", true, "::1"},
        {" https://127.0.0.1/ ", false, "127.0.0.1"},
    };
    for (const auto &c : cases) {
        Listener l(c.ipv6);
        SarvikSocket s;
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(connectTo(s, c.host, l.port(), settings, sp, log)) << c.host << "\n" << log.all();
        EXPECT_EQ(nettest::str(s.getIpAddressText()), c.ipText) << c.host;
        EXPECT_EQ(s.getAddressFamily(), c.ipv6 ? AF_INET6 : AF_INET) << c.host;
        const int peer = l.acceptOne();
        uint32_t sent = 0;
        ASSERT_TRUE(s.sendBytes(reinterpret_cast<const uint8_t *>("hello"), 5, 0, true, false, 5000, &sent, log, sp));
        EXPECT_EQ(sent, 5u);
        char buf[5];
        ASSERT_EQ(::recv(peer, buf, 5, MSG_WAITALL), 5);
        ::send(peer, "world", 5, 0);
        EXPECT_EQ(receiveSome(s, sp, log), "world") << c.host;
        EXPECT_TRUE(s.isConnected_recv_peek(log));
        ::close(peer);
        EXPECT_EQ(receiveSome(s, sp, log), "<failed>");
        EXPECT_TRUE(sp.m_connectionClosed);
        EXPECT_TRUE(s.isInvalid()); // closed passively after the peer's close
    }
}

TEST(SarvikSocket, RefusedPortGivesReasonSevenAndANumericHostIsTriedTwice) {
    const int port = testsupport::freeTcpPort();
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(connectTo(s, "127.0.0.2", port, settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kCfrConnectRejected);
    EXPECT_EQ(log.count("{connect_ipv6_or_ipv4"), 2);
    EXPECT_TRUE(log.has("I:Connection attempt failed.")) << log.all();
    EXPECT_TRUE(s.isInvalid());

    // The connection object logs the reason with its hint lines.
    RcRef<Socket2> s2(Socket2::createNewObject());
    RecordingLog log2;
    EXPECT_FALSE(s2->connect2(StringBuffer("localhost"), port, false, settings, sp, log2));
    EXPECT_TRUE(log2.has("D:ConnectFailReason=Connection rejected"));
    EXPECT_TRUE(log2.has("E:A few possible causes for a connection being rejected are:"));
}

TEST(SarvikSocket, EmptyHostFailsWithReasonOne) {
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(connectTo(s, " http:/// ", 80, settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kCfrEmptyHostname);
    EXPECT_TRUE(log.has("E:Cannot connect, hostname is zero length"));
}

TEST(SarvikSocket, PendingConnectTimesOutOnTheManualClock) {
    FullQueue q;
    ManualTime t;
    SarvikSocket s;
    _clsTls settings;
    settings.m_connectTimeoutMs = 5000;
    SocketParams sp(nullptr);
    RecordingLog log;
    const uint64_t start = t.clock.nowMs();
    EXPECT_FALSE(connectTo(s, "127.0.0.1", q.listener.port(), settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kCfrConnectTimeout) << log.all();
    EXPECT_TRUE(log.has("E:timeout waiting for connect to complete;"));
    EXPECT_TRUE(log.has("D:failedWaitToConnect=Socket operation timeout."));
    EXPECT_EQ(t.clock.nowMs() - start, 5000u);
    EXPECT_TRUE(s.isInvalid());
}

TEST(SarvikSocket, AbortDuringTheConnectWaitGivesReasonFour) {
    FullQueue q;
    ManualTime t;
    AbortingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 0);
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(&pm);
    RecordingLog log;
    EXPECT_FALSE(connectTo(s, "127.0.0.1", q.listener.port(), settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kCfrAborted);
    EXPECT_TRUE(log.has("D:failedWaitToConnect=Socket operation aborted by application."));
}

TEST(SarvikSocket, ReceiveWaitsPassOnTheManualClock) {
    Listener l;
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, "127.0.0.1", l.port(), settings, sp, log));
    const int peer = l.acceptOne();
    ManualTime t;
    uint8_t buf[16];
    uint32_t n = sizeof buf;
    const uint64_t start = t.clock.nowMs();
    EXPECT_FALSE(s.receiveBytes(buf, &n, false, 2000, sp, log));
    EXPECT_TRUE(sp.isTimeoutOnly());
    EXPECT_GE(t.clock.nowMs() - start, 1999u);
    EXPECT_LE(t.clock.nowMs() - start, 2000u);

    // The no-wait value polls once, without a line.
    RecordingLog quiet;
    n = sizeof buf;
    EXPECT_FALSE(s.receiveBytes(buf, &n, false, kNoWaitTimeout, sp, quiet));
    EXPECT_TRUE(sp.m_timedOut);
    EXPECT_TRUE(quiet.lines.empty()) << quiet.all();
    ::close(peer);
}

// A receive after a send waits for the reply before it reads: the reply already there is read at
// once, a reply that never comes times out on the clock, an abort ends the wait (and a send) with its
// line and says so in the results, and
// the peer's close is seen as one.
TEST(SarvikSocket, ReceiveAfterASendWaitsForTheReply) {
    Listener l;
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, "127.0.0.1", l.port(), settings, sp, log));
    const int peer = l.acceptOne();
    const auto send = [&](const char *text) {
        uint32_t sent = 0;
        return s.sendBytes(reinterpret_cast<const uint8_t *>(text), uint32_t(std::strlen(text)), 0, false, false, 2000,
                           &sent, log, sp);
    };
    char echo[8] = {};
    ASSERT_TRUE(send("PING\r\n"));
    ASSERT_EQ(::recv(peer, echo, 6, MSG_WAITALL), 6);
    ASSERT_EQ(::send(peer, "+OK\r\n", 5, 0), 5);
    EXPECT_EQ(receiveSome(s, sp, log), "+OK\r\n");
    {
        ManualTime t;
        ASSERT_TRUE(send("NOOP\r\n"));
        uint8_t buf[16];
        uint32_t n = sizeof buf;
        const uint64_t start = t.clock.nowMs();
        EXPECT_FALSE(s.receiveBytes(buf, &n, false, 2000, sp, log));
        EXPECT_TRUE(sp.isTimeoutOnly());
        EXPECT_EQ(n, 0u);
        EXPECT_GE(t.clock.nowMs() - start, 1999u);
    }
    AbortingEvent ev;
    ProgressMonitor pm(&ev, 0, 100, 0);
    SocketParams aborting(&pm);
    RecordingLog abortLog;
    ASSERT_TRUE(send("NOOP\r\n"));
    uint8_t buf[16];
    uint32_t n = sizeof buf;
    EXPECT_FALSE(s.receiveBytes(buf, &n, false, 2000, aborting, abortLog));
    EXPECT_TRUE(aborting.m_aborted);
    EXPECT_TRUE(abortLog.hasError("Socket recv aborted by application")) << abortLog.all();
    // A send the application aborts says so in its results too, as the receive's do.
    SocketParams abortingSend(&pm);
    uint32_t sent = 0;
    EXPECT_FALSE(s.sendBytes(reinterpret_cast<const uint8_t *>("NOOP\r\n"), 6, 0, false, false, 2000, &sent, abortLog,
                             abortingSend));
    EXPECT_TRUE(abortingSend.m_aborted) << abortLog.all();
    EXPECT_EQ(sent, 0u);

    ASSERT_TRUE(send("QUIT\r\n"));
    char rest[18];
    ASSERT_EQ(::recv(peer, rest, sizeof rest, MSG_WAITALL), 18); // read, so the close is a FIN
    ::close(peer);
    n = sizeof buf;
    EXPECT_FALSE(s.receiveBytes(buf, &n, false, 2000, sp, log));
    EXPECT_TRUE(sp.m_connectionClosed);
}

TEST(SarvikSocket, HalfCloseIsSeenBySocat) {
    SKIP_WITHOUT_PEER("socat");
    testsupport::TempDir dir;
    const int port = testsupport::freeTcpPort();
    testsupport::Peer socat;
    ASSERT_TRUE(socat.start("socat -d -d -u TCP-LISTEN:" + std::to_string(port) +
                                ",bind=127.0.0.1,reuseaddr CREATE:" + dir.file("got"),
                            0, 15000, "listening on"))
        << socat.output();
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, "127.0.0.1", port, settings, sp, log)) << log.all();
    uint32_t sent = 0;
    ASSERT_TRUE(
        s.sendBytes(reinterpret_cast<const uint8_t *>("until FIN\n"), 10, 0, true, false, 5000, &sent, log, sp));
    EXPECT_TRUE(s.sendFinOnly(log));
    EXPECT_TRUE(socat.waitExit(10000)) << "socat did not see the end of the stream";
    EXPECT_EQ(testsupport::readFile(dir.file("got")), "until FIN\n");
    RecordingLog again;
    EXPECT_TRUE(s.sendFinOnly(again));
    EXPECT_TRUE(again.has("E:Already sent FIN."));
}

TEST(SarvikSocket, AbortiveCloseResetsTheConnection) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const bool abortive : {true, false}) {
        nettest::RawPeer peer;
        ASSERT_TRUE(peer.start({"!recv 4", "!recv-all"}));
        SarvikSocket s;
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        if (abortive) {
            ASSERT_TRUE(log.uncommonOptions().setString("AbortiveClose"));
        }
        ASSERT_TRUE(connectTo(s, "127.0.0.1", peer.port(), settings, sp, log));
        uint32_t sent = 0;
        ASSERT_TRUE(s.sendBytes(reinterpret_cast<const uint8_t *>("ping"), 4, 0, true, false, 5000, &sent, log, sp));
        if (abortive) {
            // Wait until the peer holds the bytes, so the reset is not taken for lost data.
            for (int i = 0; i < 500 && peer.transcript().size() < 4; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        s.terminateConnection(abortive, 2000, nullptr, log);
        ASSERT_TRUE(peer.waitExit());
        EXPECT_EQ(peer.transcript(), "ping");
        EXPECT_EQ(peer.events(), abortive ? "conn1 reset\n" : "conn1 eof\n");
    }
}

// A second thread's send while the first is blocked on a peer that does not read is refused at once.
// It is tried only once the peer holds the first send's bytes, so the first thread already owns the
// send side: trying earlier would race the first send's own start and could refuse it instead.
TEST(SarvikSocket, OnlyOneSenderAtATime) {
    Listener l;
    SarvikSocket s;
    _clsTls settings;
    settings.put_SoSndBuf(0); // the system's small default, so the sender blocks soon
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, "127.0.0.1", l.port(), settings, sp, log));
    const int peer = l.acceptOne();
    ASSERT_GE(peer, 0);
    const timeval wait{10, 0};
    ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    // The peer reads nothing before the check, so its receive buffer keeps its first size (the kernel
    // grows it only as the application reads): with the largest send buffer, far less than this.
    const std::string big(32 << 20, 'x');
    std::atomic<bool> firstDone{false};
    std::atomic<bool> firstOk{false};
    std::thread sender([&] {
        SocketParams sp1(nullptr);
        LogNull log1;
        uint32_t sent = 0;
        firstOk = s.sendBytes(reinterpret_cast<const uint8_t *>(big.data()), static_cast<uint32_t>(big.size()), 0, true,
                              false, 30000, &sent, log1, sp1);
        firstDone = true;
    });
    const bool peerHoldsBytes = testsupport::waitFor(
        [&] {
            int queued = 0;
            return ::ioctl(peer, FIONREAD, &queued) == 0 && queued > 0;
        },
        10000);
    EXPECT_TRUE(peerHoldsBytes);
    EXPECT_FALSE(firstDone.load());
    SocketParams sp2(nullptr);
    RecordingLog second;
    uint32_t sent = 0;
    EXPECT_FALSE(s.sendBytes(reinterpret_cast<const uint8_t *>(""), 0, 0, true, false, 1000, &sent, second, sp2));
    EXPECT_TRUE(second.has("E:Another thread is already sending on this socket."));
    EXPECT_EQ(nettest::readAll(peer, big.size()).size(), big.size());
    sender.join();
    EXPECT_TRUE(firstOk);
    ::close(peer);
}

// A receive blocked on the socket while another thread stops its receiving (the close of a
// connection above it) returns at once, and so does one while another thread closes the socket:
// the closer wakes it and lets it leave before the handle closes, so that it never reads a handle
// the system may already have given to another socket. Either way it says the connection closed.
TEST(SarvikSocket, AReceiveBlockedWhileAnotherThreadClosesTheSocketReturns) {
    const struct {
        const char *name;
        void (*close)(SarvikSocket &);
    } cases[] = {
        {"receiving stopped", [](SarvikSocket &s) { s.interruptReceive(); }},
        {"closed",
         [](SarvikSocket &s) {
             LogNull quiet;
             (void)s.terminateConnection(true, 10, nullptr, quiet);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Listener l;
        SarvikSocket s;
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(connectTo(s, "127.0.0.1", l.port(), settings, sp, log));
        const int peer = l.acceptOne();
        std::atomic<bool> done{false};
        std::atomic<long> tid{0};
        bool ok = true;
        SocketParams readerSp(nullptr);
        RecordingLog readerLog;
        std::thread reader([&] {
            tid = static_cast<long>(syscall(SYS_gettid));
            uint8_t b = 0;
            uint32_t n = 1;
            ok = s.receiveBytes(&b, &n, false, 30000, readerSp, readerLog);
            done = true;
        });
        // The close comes once the receive waits on the socket: one that came before the receive
        // began would be seen by it as a socket not connected.
        const bool waiting = testsupport::waitFor([&] { return tid != 0 && threadWaitsInPoll(tid); }, 10000);
        c.close(s);
        for (int i = 0; i < 10000 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(done.load()) << "still blocked after 10 s of a 30 s wait";
        reader.join();
        EXPECT_TRUE(waiting) << "the receive never waited on the socket";
        EXPECT_FALSE(ok);
        EXPECT_TRUE(readerSp.m_connectionClosed);
        EXPECT_FALSE(readerSp.m_timedOut);
        EXPECT_TRUE(readerLog.has("E:Another thread closed this socket or stopped its receiving.")) << readerLog.all();
        ::close(peer);
    }
}

TEST(SarvikSocket, BufferSizeRules) {
    struct Case {
        uint32_t size, stored;
    } cases[] = {{0, 262144}, {4095, 262144}, {10000000, 8388608}, {10000, 8192}, {8192, 8192}};
    for (const auto &c : cases) {
        SarvikSocket s;
        LogNull log;
        s.setSoSndBuf(c.size, log);
        EXPECT_EQ(s.getSndBufSize(), c.stored) << c.size;
    }
}

TEST(SarvikSocket, SendEdgeCases) {
    Listener l;
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    DataBuffer empty;
    uint32_t sent = 1;
    EXPECT_FALSE(s.sendDb(empty, 0, true, false, 1000, &sent, log, sp));
    EXPECT_FALSE(s.sendBytes(reinterpret_cast<const uint8_t *>("x"), 1, 0, true, false, 1000, &sent, log, sp));
    EXPECT_TRUE(log.has("E:No socket exists for sending."));
    ASSERT_TRUE(connectTo(s, "127.0.0.1", l.port(), settings, sp, log));
    EXPECT_TRUE(s.sendBytes(nullptr, 0, 0, true, false, 1000, &sent, log, sp));
    EXPECT_EQ(sent, 0u);

    // No-wait into a full buffer stops with "would block" and the count that went out.
    const int peer = l.acceptOne();
    const std::string big(32 << 20, 'y');
    EXPECT_FALSE(s.sendBytes(reinterpret_cast<const uint8_t *>(big.data()), static_cast<uint32_t>(big.size()), 0, false,
                             true, 0, &sent, log, sp));
    EXPECT_TRUE(sp.m_sendWouldBlock);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, big.size());
    ::close(peer);
}

// A kept-alive connection is fit for the next request while the peer is still reading the last
// body (the send buffer full); not once the peer has sent bytes that belong to no request.
TEST(SarvikSocket, IdleTestIgnoresAFullSendBufferButNotStrayInput) {
    Listener l;
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(connectTo(s, "127.0.0.1", l.port(), settings, sp, log));
    const int peer = l.acceptOne();
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(s.isIdleAndWriteable());

    const std::string big(32 << 20, 'z');
    uint32_t sent = 0;
    EXPECT_FALSE(s.sendBytes(reinterpret_cast<const uint8_t *>(big.data()), static_cast<uint32_t>(big.size()), 0, false,
                             true, 0, &sent, log, sp));
    ASSERT_TRUE(sp.m_sendWouldBlock);
    pollfd p{s.getSocketHandle(), POLLOUT, 0};
    ASSERT_EQ(::poll(&p, 1, 0), 0); // the buffer is full: the peer reads nothing
    EXPECT_TRUE(s.isIdleAndWriteable());

    ASSERT_EQ(::send(peer, "!", 1, MSG_NOSIGNAL), 1);
    pollfd in{s.getSocketHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&in, 1, 5000), 1);
    EXPECT_FALSE(s.isIdleAndWriteable());
    ::close(peer);
}

TEST(SarvikSocket, ReceiveUntilBlankLine) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    struct Case {
        std::string sent, headers, rest;
        bool ok;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\nBODY", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "BODY", true},
        {"\nafter", "\n", "after", true},
        {"HTTP/1.0 200 OK\n\r\nX", "HTTP/1.0 200 OK\n\r\n", "X", true},
        {std::string(70000, 'a'), "", "", false},
    };
    for (const auto &c : cases) {
        nettest::RawPeer peer;
        ASSERT_TRUE(peer.start({"!send " + nettest::hex(c.sent), "!sleep 2000"}));
        SarvikSocket s;
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(connectTo(s, "127.0.0.1", peer.port(), settings, sp, log));
        DataBuffer out;
        EXPECT_EQ(s.receiveUntilBlankLine(out, platform::getTickCount(), 5000, sp, log), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.getSize(), SarvikSocket::kMaxHeaderBlock);
            EXPECT_TRUE(log.has("E:No blank line within the first 64 KiB; giving up."));
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.getData()), out.getSize()), c.headers);
        EXPECT_EQ(receiveSome(s, sp, log), c.rest);
    }
}

// Each byte comes well within the time-out, the whole head does not: the time-out holds for the head.
TEST(SarvikSocket, ReceiveUntilBlankLineIsBoundedAsAWhole) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::vector<std::string> steps;
    for (char c : std::string("HTTP/1.1 200 OK\r\n\r\n")) {
        steps.push_back("!send " + nettest::hex(std::string(1, c)));
        steps.push_back("!sleep 150");
    }
    nettest::RawPeer peer;
    ASSERT_TRUE(peer.start(steps));
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(connectTo(s, "127.0.0.1", peer.port(), settings, sp, log));
    DataBuffer out;
    EXPECT_FALSE(s.receiveUntilBlankLine(out, platform::getTickCount(), 1000, sp, log));
    EXPECT_TRUE(sp.m_timedOut);
    EXPECT_LT(out.getSize(), 19u);
}
