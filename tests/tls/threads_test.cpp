// Two threads and more on one TLS connection of our client, against tests/peers/tls_hostile.py and
// openssl s_server, directly and through an SSH tunnel (sshd). What a call
// writes for the connection, the KeyUpdate the peer asked for (RFC 8446 §4.6.3, which fails no
// call) or the fatal alert of a record that does not open, waits no longer than that call's
// time-out, whichever thread holds the sending turn, and a call that fails is named for what
// happened. A close from another thread sends
// close_notify and wakes the thread blocked in a receive, which returns at once; nothing reads beside
// it. The peer's close seen by a receive cuts no record another thread is sending. The peer that
// stalls reads nothing after the request; the test fills our socket's send buffer behind the TLS
// records (the peer never reads those bytes), so that every write blocks. A thread's interrupt wakes
// a TLS reader as it does a TCP one; a close beside a sender and a receiver lets no new receive in
// before its teardown, and a receive after it reports the close.

#include "tls/tlstest.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "common/netpeers.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socket2.h"
#include "sdk/tls/tlschannel.h"
#include "tls/sshdtunnel.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// Our client connected to the hostile server in the mode, its request sent.
struct Hostile {
    explicit Hostile(const std::string &mode) : sock(Socket2::createNewObject()) {
        std::string why;
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        if (pki == nullptr || sock == nullptr) return;
        log.setDiag(LogDiag::TlsHandshake, true);
        if (!server.start(pki->hostileServer(mode), 0)) return;
        _clsTls settings;
        SocketParams sp(nullptr);
        const std::string get = "GET / HTTP/1.0\r\n\r\n";
        connected =
            sock->socket2Connect(StringBuffer("127.0.0.1"), server.readyPort(), true, settings, 5000, sp, log) &&
            sock->sendAllBytes(reinterpret_cast<const uint8_t *>(get.data()), 18, 5000, log, sp);
    }
    ~Hostile() {
        server.stop();
        if (sock) sock->decRefCount();
    }
    TlsChannel &channel() { return *static_cast<TlsChannel *>(sock->getTlsChannel()); }
    // Fills our socket's send buffer behind the records sent so far: a peer that reads nothing
    // more never takes these bytes, and every later write blocks. (What the peer's window still
    // took frees room a while after a fill: it is full once a pause frees none.)
    bool fillSendBuffer() {
        SarvikSocket *s = channel().getEndpoint().acquireSocket();
        const int fd = s ? s->getSocketHandle() : -1;
        static const char junk[65536] = {};
        bool full = false;
        for (int round = 0; fd >= 0 && !full && round < 200; ++round) {
            size_t taken = 0;
            for (ssize_t n; (n = ::send(fd, junk, sizeof junk, MSG_DONTWAIT | MSG_NOSIGNAL)) > 0;)
                taken += static_cast<size_t>(n);
            full = round > 0 && taken == 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (s) channel().getEndpoint().releaseUse();
        return full;
    }

    testsupport::Peer server;
    Socket2 *sock;
    bool connected = false;
    RecordingLog log;
};

// One call on the connection from its own thread: its result, results, lines and length.
struct Call {
    template <class Body> void start(Body body) {
        thread = std::thread([this, body] {
            const auto begin = std::chrono::steady_clock::now();
            ok = body(sp, log);
            ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
        });
    }
    void join() { thread.join(); }

    std::thread thread;
    bool ok = false;
    long long ms = 0;
    SocketParams sp{nullptr};
    RecordingLog log;
};

// Stalled after a KeyUpdate that asks for ours: one thread sends, another receives, each with a
// time-out of one second. Whichever holds the sending turn when the KeyUpdate is read seals the
// answer, which then waits for the socket: it fails neither call, each ends by its own time-out as a
// time-out (10 seconds before, then a failure named for the answer), the send counts nothing it did
// not hand on, and nothing was cut.
TEST(TlsThreads, TheOwedKeyUpdateWaitsNoLongerThanTheCallThatWritesIt) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    Hostile h("tls13-keyupdate-stalled");
    ASSERT_TRUE(h.connected) << h.log.all() << h.server.output();
    ASSERT_TRUE(waitFor([&] { return h.server.output().find("stalled") != std::string::npos; }));
    ASSERT_TRUE(h.fillSendBuffer());
    Call sender, reader;
    uint32_t sent = 0;
    sender.start([&](SocketParams &sp, RecordingLog &log) {
        return h.sock->sendBytes(reinterpret_cast<const uint8_t *>("more"), 4, 0, false, 1000, &sent, log, sp);
    });
    reader.start([&](SocketParams &sp, RecordingLog &log) {
        DataBuffer in;
        return h.sock->receiveToBuffer(in, 65536, 1000, sp, log);
    });
    sender.join();
    reader.join();
    EXPECT_FALSE(sender.ok);
    EXPECT_FALSE(reader.ok);
    EXPECT_EQ(sent, 0u);
    for (Call *c : {&sender, &reader}) {
        EXPECT_TRUE(c->sp.isTimeoutOnly()) << c->log.all();
        // Each call's waits are its own (the turn, then the write): a generous bound, far below 10 s.
        EXPECT_LT(c->ms, 6000) << c->log.all();
        EXPECT_FALSE(c->log.has("E:A TLS record left only in part: this connection sends nothing more."))
            << c->log.all();
    }
}

// Stalled after a record whose tag is wrong, while another thread's send holds the turn: the
// reader's alert 20 waits no longer than its receive, and the receive fails as a fatal error with
// the record's fault, not as a time-out.
TEST(TlsThreads, TheReadersFatalAlertWaitsNoLongerThanItsReceiveAndTheFaultIsNamed) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    Hostile h("tls13-bad-mac-stalled");
    ASSERT_TRUE(h.connected) << h.log.all() << h.server.output();
    ASSERT_TRUE(waitFor([&] { return h.server.output().find("stalled") != std::string::npos; }));
    ASSERT_TRUE(h.fillSendBuffer());
    Call sender, reader;
    sender.start([&](SocketParams &sp, RecordingLog &log) {
        uint32_t sent = 0;
        return h.sock->sendBytes(reinterpret_cast<const uint8_t *>("more"), 4, 0, false, 4000, &sent, log, sp);
    });
    reader.start([&](SocketParams &sp, RecordingLog &log) {
        log.setDiag(LogDiag::TlsHandshake, true);
        DataBuffer in;
        return h.sock->receiveToBuffer(in, 65536, 1000, sp, log);
    });
    reader.join();
    sender.join();
    EXPECT_FALSE(reader.ok);
    EXPECT_TRUE(reader.sp.m_fatalError) << reader.log.all();
    EXPECT_FALSE(reader.sp.m_timedOut) << reader.log.all();
    EXPECT_TRUE(reader.log.has("D:descrip=bad record mac")) << reader.log.all();
    EXPECT_LT(reader.ms, 6000) << reader.log.all();
}

// A thread blocked in a receive with a time-out of 20 seconds; another closes the connection (with
// close_notify, and no half-close the peer could answer first). The close sends close_notify
// through the sending turn (the peer reads it, whole), reads nothing beside the reader, and wakes
// it: it returns at once, the connection closed by another thread.
TEST(TlsThreads, ACloseFromAnotherThreadWakesTheBlockedReceive) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const char *mode : {"quiet", "tls13-quiet"}) {
        SCOPED_TRACE(mode);
        Hostile h(mode);
        ASSERT_TRUE(h.connected) << h.log.all() << h.server.output();
        Call reader;
        reader.start([&](SocketParams &sp, RecordingLog &log) {
            DataBuffer in;
            return h.sock->receiveToBuffer(in, 65536, 20000, sp, log);
        });
        EXPECT_TRUE(waitFor([&] { return h.channel().engine().readByAnotherThread(); }));
        RecordingLog closing;
        (void)h.sock->closeConnection(false, true, 1000, closing, nullptr, false);
        reader.join();
        EXPECT_FALSE(reader.ok);
        EXPECT_TRUE(reader.log.has("E:This TLS connection was closed by another thread.")) << reader.log.all();
        EXPECT_TRUE(reader.sp.m_connectionClosed);
        EXPECT_FALSE(reader.sp.m_timedOut);
        EXPECT_LT(reader.ms, 10000) << reader.log.all();
        EXPECT_TRUE(waitFor([&] { return h.server.output().find("client closed") != std::string::npos; }))
            << h.server.output();
        EXPECT_NE(h.server.output().find("client alert 1 0\n"), std::string::npos) << h.server.output();
    }
}

// One thread sends 1 MiB (records of 16 KiB) to a peer that reads nothing for a while, another
// waits in a receive. The peer half-closes (no close_notify) while a record is under way, then reads
// to the end. The receive fails, the connection closed by the peer; the record under way leaves whole
// and the socket closes after it, so nothing follows it: the peer finds every record whole, and the
// send counts whole records only. Before, the receiver's close cut the record.
TEST(TlsThreads, APeersCloseSeenByAReceiveCutsNoRecordAnotherThreadSends) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    Hostile h("tls13-half-close-mid-record");
    ASSERT_TRUE(h.connected) << h.log.all() << h.server.output();
    h.sock->setSoSndBuf(8192, h.log); // little backs up on our side
    Call reader, sender;
    reader.start([&](SocketParams &sp, RecordingLog &log) {
        DataBuffer in;
        return h.sock->receiveToBuffer(in, 65536, 20000, sp, log);
    });
    const std::vector<uint8_t> big(1u << 20, 'r');
    uint32_t sent = 0;
    sender.start([&](SocketParams &sp, RecordingLog &log) {
        return h.sock->sendBytes(big.data(), static_cast<uint32_t>(big.size()), 0, false, 20000, &sent, log, sp);
    });
    reader.join();
    sender.join();
    EXPECT_FALSE(reader.ok);
    EXPECT_TRUE(reader.sp.m_connectionClosed) << reader.log.all();
    // The server's verdict is one line: it is read once it has ended.
    EXPECT_TRUE(waitFor([&] {
        const std::string out = h.server.output();
        const size_t at = out.find("client ");
        return at != std::string::npos && out.find('\n', at) != std::string::npos;
    })) << h.server.output();
    EXPECT_NE(h.server.output().find(" records, all whole\n"), std::string::npos) << h.server.output();
    EXPECT_FALSE(sender.log.has("E:A TLS record left only in part: this connection sends nothing more."))
        << sender.log.all();
    EXPECT_FALSE(sender.ok);
    EXPECT_LT(sent, big.size());
    EXPECT_EQ(sent % kTlsMaxPlaintext, 0u) << sent;
}

// openssl s_server -rev (each line comes back reversed) and our client's TLS connections to it,
// directly or through a tunnel of sshd of their own.
class RevServer {
public:
    explicit RevServer(bool throughTunnel) : sshd_(throughTunnel ? tunnelSshd() : nullptr) {
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        if (pki == nullptr) return;
        if (throughTunnel && sshd_ == nullptr) {
            why = "sshd did not start";
            return;
        }
        port_ = testsupport::freeTcpPort();
        up = peer_.start("openssl s_server -quiet -rev -num_tickets 0 -accept 127.0.0.1:" + std::to_string(port_) +
                             " -cert " + pki->file("srv.crt") + " -key " + pki->file("srv.key"),
                         port_);
        if (!up) why = "openssl s_server did not start: " + peer_.output();
    }
    // A new connection (the one before is released); null, with the reason logged, when it fails.
    Socket2 *connect(RecordingLog &log) {
        conn_.reset(Socket2::createNewObject());
        _clsTls settings;
        SocketParams sp(nullptr);
        const bool ok =
            conn_ && (sshd_ ? tlsThroughTunnel(*sshd_, *conn_, port_, settings, sp, log)
                            : conn_->socket2Connect(StringBuffer("127.0.0.1"), port_, true, settings, 10000, sp, log));
        return ok ? conn_.get() : nullptr;
    }

    bool up = false;
    std::string why;

private:
    TunnelSshd *sshd_;
    testsupport::Peer peer_;
    int port_ = 0;
    RcRef<Socket2> conn_;
};

TlsProtocol &engineOf(Socket2 &s) {
    return static_cast<TlsChannel *>(s.getTlsChannel())->engine();
}

// A thread blocked in a receive with a time-out of 20 seconds, on a connection to openssl s_server
// that sends nothing, directly and through an SSH tunnel; another thread interrupts the receiving.
// The receive returns at once, saying so, and so does the next. Before, the interrupt did nothing
// to a TLS connection: the receive waited out its time-out.
TEST(TlsThreads, AnInterruptWakesATlsReader) {
    SKIP_WITHOUT_PEER("openssl");
    for (const bool throughTunnel : {false, true}) {
        SCOPED_TRACE(throughTunnel ? "through an SSH tunnel" : "direct");
        if (throughTunnel) SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        RevServer server(throughTunnel);
        ASSERT_TRUE(server.up) << server.why;
        RecordingLog log;
        Socket2 *s = server.connect(log);
        ASSERT_NE(s, nullptr) << log.all();
        Call reader;
        reader.start([&](SocketParams &sp, RecordingLog &log) {
            DataBuffer in;
            return s->receiveToBuffer(in, 65536, 20000, sp, log);
        });
        EXPECT_TRUE(waitFor([&] { return engineOf(*s).readByAnotherThread(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the reader waits on its carrier by now
        s->interruptReceive();
        reader.join();
        EXPECT_FALSE(reader.ok);
        EXPECT_TRUE(reader.log.has("E:Another thread stopped the receiving of this TLS connection."))
            << reader.log.all();
        EXPECT_TRUE(reader.sp.m_connectionClosed);
        EXPECT_FALSE(reader.sp.m_timedOut);
        EXPECT_LT(reader.ms, 10000) << reader.log.all();
        Call next;
        next.start([&](SocketParams &sp, RecordingLog &log) {
            DataBuffer in;
            return s->receiveToBuffer(in, 65536, 20000, sp, log);
        });
        next.join();
        EXPECT_FALSE(next.ok);
        EXPECT_TRUE(next.sp.m_connectionClosed) << next.log.all();
        EXPECT_LT(next.ms, 10000) << next.log.all();
        RecordingLog closing;
        (void)s->closeConnection(true, false, 300, closing, nullptr, false);
    }
}

// Rounds of a sender and a receiver on one TLS connection to openssl s_server -rev, directly and
// through an SSH tunnel, while a third thread closes it, forced and without close_notify (as the
// clean-up after a failed call does). A call that fails says why; the receive the close ended, and
// one after the close, report the close, never a record read from its middle (a failed GCM tag,
// "Invalid TLS record type."). Under ThreadSanitizer, no receive reads the endpoint while the close
// tears it down. Before, a receive that entered after the close had looked for readers raced the
// teardown, and a receive after the close read the closed socket as a fatal error.
TEST(TlsThreads, ACloseBesideASenderAndAReceiverIsReportedAsTheClose) {
    SKIP_WITHOUT_PEER("openssl");
    const std::string line = std::string(300, 'x') + " a line the server sends back reversed\n";
    for (const bool throughTunnel : {false, true}) {
        SCOPED_TRACE(throughTunnel ? "through an SSH tunnel" : "direct");
        if (throughTunnel) SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        RevServer server(throughTunnel);
        ASSERT_TRUE(server.up) << server.why;
        for (int round = 0; round < (throughTunnel ? 15 : 40); ++round) {
            SCOPED_TRACE(round);
            RecordingLog log;
            Socket2 *s = server.connect(log);
            ASSERT_NE(s, nullptr) << log.all();
            std::atomic<bool> closed{false};
            std::atomic<uint32_t> received{0};
            Call sender, receiver;
            sender.start([&](SocketParams &sp, RecordingLog &log) {
                while (!closed) {
                    if (!s->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()),
                                         static_cast<uint32_t>(line.size()), 5000, log, sp))
                        return false;
                }
                return true;
            });
            receiver.start([&](SocketParams &sp, RecordingLog &log) {
                for (DataBuffer in; s->receiveToBuffer(in, 65536, 5000, sp, log); in.clear()) {
                    received += in.getSize();
                    log.clear();
                }
                return false;
            });
            EXPECT_TRUE(waitFor([&] { return received.load() > 2 * line.size(); }));
            RecordingLog closing;
            (void)s->closeConnection(true, false, 300, closing, nullptr, false);
            closed = true;
            sender.join();
            receiver.join();
            Call after;
            after.start([&](SocketParams &sp, RecordingLog &log) {
                DataBuffer in;
                return s->receiveToBuffer(in, 65536, 1000, sp, log);
            });
            after.join();
            for (Call *c : {&receiver, &after}) {
                EXPECT_TRUE(c->sp.m_connectionClosed) << c->log.all();
                EXPECT_FALSE(c->sp.m_timedOut) << c->log.all();
                const std::string all = c->log.all();
                EXPECT_EQ(all.find("GCM"), std::string::npos) << all;
                EXPECT_EQ(all.find("Invalid TLS record type."), std::string::npos) << all;
            }
            EXPECT_FALSE(after.ok);
            if (!sender.ok) {
                EXPECT_FALSE(sender.log.errors().empty());
            }
            if (::testing::Test::HasFailure()) break;
        }
    }
}

} // namespace
