// Two threads sending on one connection whose peer stopped reading (tests/peers/hold_relay.py in
// front of a scripted server, over plain TCP and over TLS): the second send waits for the blocked
// first one no longer than its own time-out and says it timed out waiting for another thread's
// send; the first goes on and, once the peer reads again, delivers every byte. A send that waited
// for another has only the rest of its time-out left, on a clock the socket waits move.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "net/holdrelay.h"
#include "net/nettest.h"
#include "sdk/core/objectbase.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using nettest::HoldRelay;
using nettest::RecordingLog;
using testsupport::waitFor;

namespace {

// Bytes written to the connection's socket and not yet taken by the other end.
int unsentBytes(Socket2 &s) {
    SarvikSocket *sock = s.getUnderlyingSocket();
    int n = 0;
    return sock && ::ioctl(static_cast<int>(sock->getSocketHandle()), SIOCOUTQ, &n) == 0 ? n : -1;
}

// The clock of the test below: socket waits move it (a poll that finds nothing ready takes its whole
// time-out at once), and while the test holds them they first wait, for real, until it lets go.
platform::ManualClock *g_waitClock = nullptr;
std::atomic<bool> g_holdWaits{false};
std::atomic<bool> g_waitHeld{false};

int heldPoll(pollfd *fds, nfds_t n, int timeoutMs) {
    const int r = ::poll(fds, n, 0);
    if (r != 0 || timeoutMs <= 0) return r;
    for (int i = 0; i < 20000 && g_holdWaits; ++i) {
        g_waitHeld = true;
        usleep(1000);
    }
    g_waitClock->advance(static_cast<uint64_t>(timeoutMs));
    return 0;
}

// A thread of this process sleeps (its state in /proc is 'S').
bool threadSleeps(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(')');
    return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

} // namespace

// The first send holds the connection's send side, blocked on a full socket; a second thread's send
// waits for it, then has only what is left of its own time-out: on the clock the socket waits move,
// it ends by its time-out. Before, the second got its whole time-out again once the first had gone.
TEST(Socket2Threads, ASendThatWaitedForAnotherHasOnlyTheRestOfItsTimeOut) {
    nettest::Listener listener;
    RcRef<Socket2> s{Socket2::createNewObject()};
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), listener.port(), false, settings, 10000, sp, log))
        << log.all();
    const int peer = listener.acceptOne(); // reads nothing
    ASSERT_GE(peer, 0);
    s->setSoSndBuf(8192, log);
    platform::ManualClock clock(1000000);
    platform::ScopedClock scoped(&clock);
    g_waitClock = &clock;
    g_holdWaits = true;
    const platform::PollFunction previous = platform::setPollFunction(heldPoll);

    const std::string big(4u << 20, 'b');
    std::thread first([&] {
        SocketParams sp1(nullptr);
        LogNull log1;
        uint32_t n = 0;
        (void)s->sendBytes(reinterpret_cast<const uint8_t *>(big.data()), static_cast<uint32_t>(big.size()), 0, false,
                           1000, &n, log1, sp1);
    });
    ASSERT_TRUE(waitFor([] { return g_waitHeld.load(); }, 10000)) << "the first send never met a full socket";
    const uint32_t kTimeoutMs = 3000;
    std::atomic<long> tid{0};
    bool secondOk = true, secondTimedOut = false;
    uint64_t secondMs = 0;
    // More than the stalled path takes: on a loaded machine the loopback may still pass on some of
    // the first send's bytes after that send met the full socket, and a short send could then go
    // through. This one meets the full socket itself.
    const std::string more(1u << 20, 's');
    std::thread second([&] {
        SocketParams sp2(nullptr);
        LogNull log2;
        uint32_t n = 0;
        const uint64_t start = clock.nowMs();
        tid = static_cast<long>(syscall(SYS_gettid));
        secondOk = s->sendBytes(reinterpret_cast<const uint8_t *>(more.data()), static_cast<uint32_t>(more.size()), 0,
                                false, kTimeoutMs, &n, log2, sp2);
        secondMs = clock.nowMs() - start;
        secondTimedOut = sp2.m_timedOut;
    });
    // The second thread sleeps only where it waits for the first's send.
    const bool waiting = waitFor([&] { return tid != 0 && threadSleeps(tid); }, 10000);
    g_holdWaits = false;
    first.join();
    second.join();
    platform::setPollFunction(previous);
    ::close(peer);
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(secondOk);
    EXPECT_TRUE(secondTimedOut);
    EXPECT_LE(secondMs, kTimeoutMs + 5) << "the second send outlived its time-out";
}

TEST(Socket2Threads, ASecondSendWaitsForABlockedOneWithinItsOwnTimeOut) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "TCP");
        testsupport::LineScript server;
        testsupport::LineScriptOptions options;
        options.tls = tls;
        ASSERT_TRUE(server.start(
            tls ? std::vector<std::string>{"!tls", "!recv-all"} : std::vector<std::string>{"!recv-all"}, options));
        HoldRelay relay(server.port());
        ASSERT_TRUE(relay.up) << relay.peer.output();
        RcRef<Socket2> s{Socket2::createNewObject()};
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), relay.port(), tls, settings, 10000, sp, log))
            << log.all();
        s->setSoSndBuf(8192, log); // so little backs up on our side
        ASSERT_TRUE(relay.hold(true));

        // The first send, with no time-out, blocks once the network holds what it can.
        const std::string big(512u << 10, 'b');
        std::atomic<bool> firstDone{false};
        bool firstOk = false;
        std::thread first([&] {
            SocketParams sp1(nullptr);
            LogNull log1;
            firstOk = s->sendAllBytes(reinterpret_cast<const uint8_t *>(big.data()), static_cast<uint32_t>(big.size()),
                                      0, log1, sp1);
            firstDone = true;
        });
        ASSERT_TRUE(waitFor([&] { return unsentBytes(*s) >= 4096; }, 10000));

        // The second: 1,000 ms, which sending everything raises to 3,000.
        const std::string line = "a line of the second thread\n";
        std::atomic<bool> secondDone{false};
        bool secondOk = true, secondTimedOut = false;
        long long secondMs = 0;
        RecordingLog log2;
        std::thread second([&] {
            SocketParams sp2(nullptr);
            const auto start = std::chrono::steady_clock::now();
            secondOk = s->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()),
                                       static_cast<uint32_t>(line.size()), 1000, log2, sp2);
            secondMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            secondTimedOut = sp2.m_timedOut;
            secondDone = true;
        });
        // (Bounded: before, the second send waited for the first, which waited for the relay.)
        const bool secondReturned = waitFor([&] { return secondDone.load(); }, 15000);
        const bool firstWasBlocked = !firstDone;
        ASSERT_TRUE(relay.hold(false));
        second.join();
        first.join();

        EXPECT_TRUE(secondReturned && firstWasBlocked) << "the second send returned only once the first ended";
        EXPECT_FALSE(secondOk);
        EXPECT_TRUE(secondTimedOut);
        EXPECT_GE(secondMs, 2500);
        EXPECT_LT(secondMs, 9000);
        EXPECT_TRUE(log2.has("E:Timed out waiting for another thread's send on this connection.")) << log2.all();
        // The first send was left whole: every byte arrives, and nothing of the second.
        EXPECT_TRUE(firstOk);
        EXPECT_TRUE(waitFor([&] { return server.received(1).size() >= big.size(); }, 20000));
        EXPECT_TRUE(server.received(1) == big) << "the server's bytes differ from the first send";
    }
}
