// Two threads sending on one connection whose peer stopped reading (tests/peers/hold_relay.py in
// front of a scripted server, over plain TCP and over TLS): the second send waits for the blocked
// first one no longer than its own time-out and says it timed out waiting for another thread's
// send; the first goes on and, once the peer reads again, delivers every byte.

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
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

} // namespace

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
