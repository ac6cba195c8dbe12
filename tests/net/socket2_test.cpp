// The connection object, its endpoint and the logged connection: the connect road and its TLS
// retry against a scripted channel (and none after a handshake's time-out), the read-until-match
// surplus, reads of a trickling line that end by their time-out, receive-while-sending, the
// renegotiation wait, SSH channel reads through a scripted transport, the transcript markers, the
// pushback of exact-length reads, and the TLS-version retries.
#include <chrono>
#include <thread>

#include "net/fakes.h"
#include "net/nettest.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/loggedsocket2.h"
#include "sdk/net/socket2.h"

using namespace sarvik;
using nettest::FakeTls;
using nettest::RecordingLog;

namespace nettest {

// Shared by the tests and the channels they cause to be made: a test sets the handshake results
// and the renegotiation flag here, then reads back how many results were used. As it is one
// global, two tests that use it must not run at the same time in one process.
ChannelScript g_channelScript;

// Resets the whole script before installing the factory, so a channel made from here on starts at
// the first result and nothing recorded by an earlier test is counted.
FakeTls::FakeTls(std::vector<int> reasons) {
    g_channelScript.reasons = std::move(reasons);
    g_channelScript.tls13AtCall.clear();
    g_channelScript.next = 0;
    g_channelScript.renegotiating = false;
    previous_ = SChannelSarvik::setFactory([]() -> SChannelSarvik * { return new FakeChannel(); });
}

// Puts back the factory found at construction, so nested scopes unwind in order. The script itself
// is left as it stands; the next FakeTls resets it.
FakeTls::~FakeTls() {
    SChannelSarvik::setFactory(previous_);
}

} // namespace nettest

namespace {

// Built from pointer and size, so a zero byte in the data does not cut the string short.
std::string text(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

// Appends whatever a send hands over, however it is split into pieces, and leaves the abort flag
// false so that the send runs to its end.
class Collector : public SocketDataReceiver {
public:
    bool dataReceived(const uint8_t *data, uint32_t n, bool *abort, SocketParams &, LogBase &) override {
        got.append(reinterpret_cast<const char *>(data), n);
        *abort = false;
        return true;
    }
    std::string got;
};

} // namespace

// Each case scripts one result per expected handshake, 0 being success. With {103, 0} the first
// handshake fails, the second goes without TLS 1.3 and succeeds, so two results are used. With
// {109} the connect gives up after one.
TEST(Socket2, ImplicitTlsRetriesOnceWithoutTls13) {
    struct Case {
        std::vector<int> reasons;
        bool ok;
        size_t calls;
        bool retryLine;
        const char *dataLine; // the early "connectFailReason" line, or null
    } cases[] = {
        {{103, 0}, true, 2, true, nullptr},    {{127, 0}, true, 2, true, nullptr},
        {{103, 103}, false, 2, true, nullptr}, {{109}, false, 1, false, "D:connectFailReason=109"},
        {{0}, true, 1, false, nullptr},
    };
    for (const auto &c : cases) {
        FakeTls tls(c.reasons);
        nettest::Listener l;
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        // No thread accepts here: the system completes the TCP connection in the listener's queue,
        // so the connect can return before acceptOne is called.
        EXPECT_EQ(s->socket2Connect(StringBuffer("127.0.0.1"), l.port(), true, settings, 5000, sp, log), c.ok);
        EXPECT_EQ(nettest::g_channelScript.next, c.calls);
        EXPECT_EQ(log.has("E:Failed to read the TLS server hello.  Retry without TLS 1.3"), c.retryLine);
        if (c.calls == 2) {
            // One entry per handshake: TLS 1.3 is offered first and left out of the retry.
            EXPECT_EQ(nettest::g_channelScript.tls13AtCall, (std::vector<bool>{true, false}));
        }
        if (c.dataLine) {
            EXPECT_TRUE(log.has(c.dataLine)) << log.all();
        }
        // The line with the small c belongs to a failure that is not retried. Even {103, 103},
        // which fails in the end, reports its reason only in the line with the capital C, checked
        // below.
        EXPECT_FALSE(log.has("D:connectFailReason=103"));
        EXPECT_EQ(s->isTls(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(log.hasPrefix("D:ConnectFailReason=" + std::to_string(c.reasons.back()))) << log.all();
            // A failed connect leaves nothing to send on, so the checks of the open connection are
            // skipped.
            continue;
        }
        const int peer = l.acceptOne();
        EXPECT_TRUE(s->sendAllBytes(reinterpret_cast<const uint8_t *>("EHLO"), 4, 5000, log, sp));
        char buf[4];
        // MSG_WAITALL keeps recv waiting until the four bytes are there, should they arrive in
        // pieces.
        EXPECT_EQ(::recv(peer, buf, 4, MSG_WAITALL), 4);
        s->logConnectionType(log);
        EXPECT_TRUE(log.has("D:ConnectionType=SSL/TLS"));
        ::close(peer);
    }
}

// The peer is accepted before the conversion and sends after it. That its line still arrives shows
// that the TLS layer took over the same TCP connection and did not open a new one.
TEST(Socket2, ConvertToTlsTakesThePlainConnectionOver) {
    FakeTls tls({0});
    nettest::Listener l;
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("localhost"), l.port(), false, settings, 5000, sp, log));
    const int peer = l.acceptOne();
    s->logConnectionType(log);
    EXPECT_TRUE(log.has("D:ConnectionType=Unencrypted TCP/IP"));
    ASSERT_TRUE(s->convertToTls(StringBuffer("localhost"), settings, 5000, sp, log));
    EXPECT_TRUE(s->isTls());
    // The TCP socket must stay reachable through the TLS layer, for callers that set options on it
    // or poll it.
    EXPECT_TRUE(s->getUnderlyingSocket() != nullptr && !s->getUnderlyingSocket()->isInvalid());
    ::send(peer, "250 OK\r\n", 8, 0);
    StringBuffer match("\r\n"), line;
    EXPECT_TRUE(s->receiveUntilMatchSb(match, line, 5000, sp, log));
    EXPECT_EQ(nettest::str(line), "250 OK\r\n");
    ::close(peer);
}

// The first two connects are expected to fail; what proves the road taken is the log section that
// the CONNECT step opens. The later ones succeed against local peers.
TEST(Socket2, RoadsThroughProxies) {
    _clsTls connectProxy;
    connectProxy.setHttpProxyHostAndPort("127.0.0.1:3128");
    RcRef<Socket2> s(Socket2::createNewObject());
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(s->socket2Connect(StringBuffer("mail.test"), 465, true, connectProxy, 5000, sp, log));
    EXPECT_TRUE(log.has("{httpProxyConnect")) << "TLS through a proxy always takes a CONNECT tunnel";
    // With this off, even an unencrypted connection has to ask the proxy for a tunnel.
    connectProxy.m_allowHttpProxyWithoutConnect = false;
    // The first attempt has already logged the same section name, so without clearing, the next
    // check would pass whatever road was taken.
    log.lines.clear();
    EXPECT_FALSE(s->socket2Connect(StringBuffer("mail.test"), 25, false, connectProxy, 5000, sp, log));
    EXPECT_TRUE(log.has("{httpProxyConnect"));

    // A plain connection may go straight to the proxy.
    nettest::Listener proxy;
    _clsTls direct;
    direct.setHttpProxyHostAndPort(("127.0.0.1:" + std::to_string(proxy.port())).c_str());
    // The listener never answers, so a CONNECT request would get no reply. Success means the TCP
    // connection to the proxy was enough.
    EXPECT_TRUE(s->socket2Connect(StringBuffer("www.example.test"), 80, false, direct, 5000, sp, log)) << log.all();

    // With a SOCKS proxy as well, only the SOCKS proxy is used; it is given the name.
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    nettest::RawPeer socks;
    // The SOCKS 5 exchange: a 3-byte greeting, a 2-byte reply choosing no authentication, a
    // 16-byte request and a 10-byte reply. The server's greeting follows that reply at once, so
    // the client must not lose bytes that come in behind the 10.
    ASSERT_TRUE(socks.start({"!recv 3", "!send 0500", "!recv 16", "!send 05000001000000000000",
                             "!send " + nettest::hex("220 mail.test\r\n")}));
    direct.put_SocksVersion(5);
    direct.put_SocksHostname("127.0.0.1");
    direct.put_SocksPort(socks.port());
    ASSERT_TRUE(s->socket2Connect(StringBuffer("mail.test"), 25, false, direct, 5000, sp, log)) << log.all();
    StringBuffer crlf("\r\n"), greeting;
    ASSERT_TRUE(s->receiveUntilMatchSb(crlf, greeting, 5000, sp, log));
    EXPECT_EQ(nettest::str(greeting), "220 mail.test\r\n");
    // The peer has to finish before its transcript is compared, or the record could still be
    // incomplete.
    ASSERT_TRUE(socks.waitExit());
    // Version 5, command 1 (connect), a reserved 0, address type 3 (a name), length 9, the nine
    // letters of the name, then port 25 as 0019: 4 + 1 + 9 + 2 = 16 bytes. Type 3 shows that the
    // name was left for the proxy to resolve.
    const std::string request = "0501000309" + nettest::hex("mail.test") + "0019";
    EXPECT_EQ(nettest::hex(socks.transcript()), "050100" + request);
}

TEST(Socket2, ReadUntilMatchKeepsTheSurplus) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    nettest::RawPeer peer;
    // The third line is cut after its "3", which comes with the drip, while the rest is sent
    // separately. It comes out whole only if bytes kept after one match are joined with those of a
    // later read.
    ASSERT_TRUE(peer.start({"!drip 2 " + nettest::hex("220 ready\r\n250 next\r\n3"),
                            "!send " + nettest::hex("54 last\r\n"), "!sleep 1000"}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), peer.port(), false, settings, 5000, sp, log));
    StringBuffer match("\r\n"), line;
    for (const char *want : {"220 ready\r\n", "250 next\r\n", "354 last\r\n"}) {
        // The same line object is passed each time and must hold just the newest line, so a result
        // replaces the earlier content.
        ASSERT_TRUE(s->receiveUntilMatchSb(match, line, 5000, sp, log)) << log.all();
        EXPECT_EQ(nettest::str(line), want);
    }
    // Nothing waiting: a zero time-out fails at once, silently and without a time-out flag.
    DataBuffer out;
    // A separate log, because the one above already holds lines from the connect and the reads and
    // could not show that this call is silent.
    RecordingLog quiet;
    EXPECT_FALSE(s->receiveBytes(out, 100, 0, nullptr, sp, quiet));
    EXPECT_TRUE(quiet.lines.empty());
    EXPECT_FALSE(sp.m_timedOut);
}

// Lines that come a byte every 10 ms: a read until a match and a read of at least a line's length,
// each with 150 ms, end by then with a time-out (the read until a match says so), and what they
// read is kept: the same call with a long time-out then has the line whole. Before, each lasted
// until the line was whole (as long as the peer kept sending), and a read until a match that timed
// out said nothing.
TEST(Socket2, ReadsOfATricklingLineEndByTheirTimeOutAndLoseNothing) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // 59 bytes at 10 ms apart take about 590 ms, and the second line's 56 bytes about 560 ms. A
    // 150 ms read therefore ends in the middle of either.
    const std::string first = "220 a greeting that comes one byte at a time, 10 ms apart\r\n";
    const std::string second = "250 and a second line that comes at the same slow pace\r\n";
    nettest::RawPeer peer;
    ASSERT_TRUE(peer.start({"!drip 10 " + nettest::hex(first), "!drip 10 " + nettest::hex(second), "!sleep 1000"}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), peer.port(), false, settings, 5000, sp, log));

    StringBuffer match("\r\n"), line;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->receiveUntilMatchSb(match, line, 150, sp, log));
    // The bound is loose to allow for a loaded machine. It is the false result above that shows
    // the read ended before the line was whole.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(sp.isTimeoutOnly());
    EXPECT_TRUE(log.hasError("Timed out waiting for the string to read until.")) << log.all();
    // The part read by the timed-out call has stayed with the connection, so this call must return
    // the line from its first byte.
    ASSERT_TRUE(s->receiveUntilMatchSb(match, line, 10000, sp, log)) << log.all();
    EXPECT_EQ(nettest::str(line), first);

    DataBuffer out;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->receiveAtLeast(out, static_cast<uint32_t>(second.size()), 4096, 150, sp, log));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    EXPECT_TRUE(sp.isTimeoutOnly());
    EXPECT_LT(out.getSize(), second.size());
    // The same buffer and the same minimum of 56 are passed again, and the peer has just 56 bytes
    // to give. So what the timed-out call read must count towards the minimum, and the comparison
    // shows that nothing is lost or doubled.
    ASSERT_TRUE(s->receiveAtLeast(out, static_cast<uint32_t>(second.size()), 4096, 10000, sp, log)) << log.all();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.getData()), out.getSize()), second);
}

// A server that takes the hello and never answers: the handshake fails with its time-out, and is
// not tried again without TLS 1.3 (a time-out says nothing of the server's versions). Before, it
// was, which doubled the wait.
TEST(Socket2, AHandshakeThatTimedOutIsNotRetried) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    nettest::RawPeer peer;
    // No FakeTls is installed here, so the real channel sends its hello. The peer reads and stays
    // silent, which leaves the 300 ms time-out as the way for the handshake to end.
    ASSERT_TRUE(peer.start({"!recv-all"}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(s->socket2Connect(StringBuffer("127.0.0.1"), peer.port(), true, settings, 300, sp, log));
    // The flag in the socket parameters is how a caller tells this failure from a refused
    // handshake.
    EXPECT_TRUE(sp.m_timedOut) << log.all();
    EXPECT_FALSE(log.hasError("Failed to read the TLS server hello.  Retry without TLS 1.3")) << log.all();
}

// The peer answers before it reads the body. The send has to pass that answer to the receiver and
// still deliver all 400,000 bytes.
TEST(Socket2, ReceivesWhileSending) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const std::string body(400000, 'b');
    nettest::RawPeer peer;
    ASSERT_TRUE(peer.start(
        {"!send " + nettest::hex("HTTP/1.1 413 Too Large\r\n\r\n"), "!recv " + std::to_string(body.size())}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), peer.port(), false, settings, 5000, sp, log));
    // Waits until the answer has arrived, so that it is certainly there to be picked up during the
    // send.
    while (!s->pollDataAvailable(sp, log))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Collector collector;
    // A plain pointer: the collector must stay alive for as long as calls are made with these
    // parameters.
    sp.m_dataReceiver = &collector;
    uint32_t sent = 0;
    EXPECT_TRUE(s->sendBytes(reinterpret_cast<const uint8_t *>(body.data()), static_cast<uint32_t>(body.size()), 16800,
                             false, 5000, &sent, log, sp));
    EXPECT_EQ(collector.got, "HTTP/1.1 413 Too Large\r\n\r\n");
    ASSERT_TRUE(peer.waitExit());
    // Receiving in the middle of the send must neither drop nor repeat a part of the body.
    EXPECT_EQ(peer.transcript(), body);
}

TEST(Socket2, RenegotiationWaitAndEdgeCases) {
    FakeTls tls({0});
    nettest::Listener l;
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_TRUE(s->sendAllBytes(nullptr, 0, 0, log, sp)); // nothing to send, no transport needed
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), l.port(), true, settings, 5000, sp, log));
    const int peer = l.acceptOne();
    // No other thread is there to end the renegotiation, so the flag stays up until the test
    // lowers it and the sends below must run out of time.
    nettest::g_channelScript.renegotiating = true;
    uint32_t sent = 0;
    // With no waiting allowed, the send fails at the first look at the flag, on the real clock and
    // without a pause.
    EXPECT_FALSE(s->sendBytes(reinterpret_cast<const uint8_t *>("x"), 1, 0, false, kNoWaitTimeout, &sent, log, sp));
    EXPECT_TRUE(log.has("E:Timeout waiting for another thread to finish renegotiation."));
    {
        nettest::ManualTime t;
        EXPECT_FALSE(s->sendBytes(reinterpret_cast<const uint8_t *>("x"), 1, 0, false, 95, &sent, log, sp));
        // The clock starts at 1,000,000. Nine slices of 10 ms and a last one of 5 make 95, so the
        // wait is cut to what is left and not rounded up to 100.
        EXPECT_EQ(t.clock.nowMs(), 1000095u); // 10 ms slices
    }
    nettest::g_channelScript.renegotiating = false;
    // The same call as the one that failed above, now with the flag down: it shows that the failed
    // waits left the connection usable.
    EXPECT_TRUE(s->sendBytes(reinterpret_cast<const uint8_t *>("x"), 1, 0, false, kNoWaitTimeout, &sent, log, sp));
    ::close(peer);
}

// The server closes the channel together with the last data. The data must still be delivered, and
// afterwards the socket lets go of the transport.
TEST(Socket2, SshChannelReadsAndClose) {
    auto *ssh = new nettest::FakeSsh();
    // A new object counts no references. One of these two is handed to the socket, which takes it
    // over without adding its own; the final count of 1 depends on that.
    ssh->incRefCount();
    ssh->incRefCount(); // the test keeps one
    ssh->chunks = {"abc", "def"};
    ssh->closeAfterChunks = true;
    RcRef<Socket2> s(Socket2::createNewObject());
    s->attachSshChannel(ssh, 101);
    EXPECT_EQ(s->getConnectionKind(), Socket2::kSshChannel);
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_TRUE(s->isConnected(true, log));
    uint32_t sent = 0;
    EXPECT_TRUE(s->sendBytes(reinterpret_cast<const uint8_t *>("HELO"), 4, 0, false, 1000, &sent, log, sp));
    EXPECT_EQ(ssh->sent, "HELO");
    DataBuffer out;
    EXPECT_TRUE(s->receiveToBuffer(out, 4096, 1000, sp, log));
    // This read gets "def" and the close together. It still returns true, because bytes were
    // delivered, and appends them to the "abc" already in the buffer.
    EXPECT_TRUE(s->receiveToBuffer(out, 4096, 1000, sp, log));
    EXPECT_EQ(text(out), "abcdef");
    EXPECT_TRUE(log.has("I:Received Close on SSH channel."));
    // With the channel closed by the server, the socket is back to its unattached state and has
    // dropped its reference, which leaves the test's.
    EXPECT_EQ(s->getConnectionKind(), Socket2::kPlainTcp);
    EXPECT_EQ(s->getSshTransport(), nullptr);
    EXPECT_EQ(ssh->getRefCount(), 1);
    ssh->decRefCount();
}

// Uses a fresh log for each call, so the line returned comes from this call and not from an
// earlier state; empty if nothing was logged.
std::string connectionType(Socket2 &s) {
    RecordingLog log;
    s.logConnectionType(log);
    return log.lines.empty() ? "" : log.lines.back();
}

// TLS inside an SSH channel: the TLS channel runs over the channel, the socket options reach the SSH
// transport, and closing ends only the channel, handing the tunnel back for the next one.
TEST(Socket2, TlsInsideSshChannel) {
    FakeTls tls({0});
    auto *ssh = new nettest::FakeSsh();
    ssh->incRefCount(); // the test keeps one
    {
        RcRef<Socket2> s(Socket2::createNewObject());
        EXPECT_EQ(connectionType(*s.get()), "D:ConnectionType=Unencrypted TCP/IP");
        EXPECT_EQ(s->getSshChannelNum(), 0);
        // A second reference, for the socket to take over. The one from above keeps the object
        // readable after the socket is gone.
        ssh->incRefCount();
        s->attachSshChannel(ssh, 100);
        EXPECT_EQ(connectionType(*s.get()), "D:ConnectionType=TCP inside SSH Tunnel");

        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(s->convertToTls(StringBuffer("mail.example"), settings, 5000, sp, log)) << log.all();
        EXPECT_TRUE(log.has("I:Setting up SSL/TLS to run through an SSH tunnel..."));
        // The kind now names the outer layer, TLS, while the transport and the channel number are
        // still found through it. Code that looks for a tunnel must therefore not go by the kind
        // alone.
        EXPECT_EQ(s->getConnectionKind(), Socket2::kTls);
        EXPECT_EQ(connectionType(*s.get()), "D:ConnectionType=TLS inside SSH Tunnel");
        EXPECT_EQ(s->getSshTransport(), ssh);
        EXPECT_EQ(s->getSshChannelNum(), 100);
        EXPECT_TRUE(s->isSshTunnel());

        uint32_t sent = 0;
        EXPECT_TRUE(s->sendBytes(reinterpret_cast<const uint8_t *>("EHLO"), 4, 0, false, 1000, &sent, log, sp));
        // The fake channel passes bytes on unencrypted, so what reaches the SSH transport can be
        // compared directly.
        EXPECT_EQ(ssh->sent, "EHLO");
        s->setTcpNoDelay(true, log);
        s->setIdleTimeoutMs(1234);
        EXPECT_TRUE(ssh->noDelay);
        EXPECT_EQ(ssh->getIdleTimeoutMs(), 1234u);
        EXPECT_TRUE(s->isConnected(true, log));
        // The connection is only as alive as its transport, even with TLS on top. The flag is
        // raised again below so that the close runs over a live tunnel.
        ssh->connected = false;
        EXPECT_FALSE(s->isConnected(false, log));
        ssh->connected = true;

        EXPECT_TRUE(s->closeConnection(false, true, 100, log, nullptr, false));
        EXPECT_EQ(ssh->closedChannels, std::vector<int>{100});
        EXPECT_EQ(s->getConnectionKind(), Socket2::kPlainTcp);
        // Although the kind is back to plain TCP, the transport is still held, so the connection
        // is still reported as inside the tunnel.
        EXPECT_EQ(connectionType(*s.get()), "D:ConnectionType=TCP inside SSH Tunnel");
        EXPECT_EQ(s->getSshTransport(), ssh);
        // After a close the number is -1, unlike the 0 of a socket that never had a channel.
        EXPECT_EQ(s->getSshChannelNum(), -1);
        EXPECT_TRUE(s->isConnected(false, log));
        // The tunnel alone satisfies the call with false, while the call with true fails now that
        // the channel is gone.
        EXPECT_FALSE(s->isConnected(true, log));
    }
    // The end of the block destroyed the socket, which must have released the one reference it was
    // given.
    EXPECT_EQ(ssh->getRefCount(), 1);
    ssh->decRefCount();
}

// Closing a plain channel keeps the tunnel unless the server disconnected with it.
TEST(Socket2, SshChannelCloseKeepsOrDropsTheTunnel) {
    struct Case {
        bool disconnect;
        int kindAfter;
        bool tunnelKept;
    };
    for (const Case &c : {Case{false, Socket2::kSshChannel, true}, Case{true, Socket2::kPlainTcp, false}}) {
        auto *ssh = new nettest::FakeSsh();
        ssh->incRefCount();
        ssh->disconnectOnClose = c.disconnect;
        RcRef<Socket2> s(Socket2::createNewObject());
        ssh->incRefCount();
        s->attachSshChannel(ssh, 107);
        RecordingLog log;
        EXPECT_TRUE(s->closeConnection(false, true, 100, log, nullptr, false));
        EXPECT_EQ(ssh->closedChannels, std::vector<int>{107});
        EXPECT_EQ(log.has("E:SSH server disconnected."), c.disconnect);
        EXPECT_EQ(s->getConnectionKind(), c.kindAfter);
        EXPECT_EQ(s->getSshTransport() == ssh, c.tunnelKept);
        // Two while the tunnel is kept, the test's and the socket's; one after the socket has
        // dropped it.
        EXPECT_EQ(ssh->getRefCount(), c.tunnelKept ? 2 : 1);
        // A second close has no channel left to close.
        EXPECT_TRUE(s->closeConnection(false, true, 100, log, nullptr, false));
        EXPECT_EQ(ssh->closedChannels.size(), 1u);
        // Gives back the test's reference. Where the tunnel was kept, the socket's own goes when
        // it is destroyed at the end of the pass.
        ssh->decRefCount();
    }
}

TEST(TlsEndpoint, TunnelReadsKeepTheSurplus) {
    auto *ssh = new nettest::FakeSsh();
    // The sole reference, and the tunnel socket takes it over. The pointer stays usable below
    // because the endpoint keeps that socket alive.
    ssh->incRefCount();
    ssh->chunks = {std::string(25, 'z')};
    Socket2 *tunnel = Socket2::createNewObject();
    tunnel->attachSshChannel(ssh, 100);
    TlsEndpoint ep;
    ep.setTunnelSocket(tunnel);
    tunnel->decRefCount(); // the endpoint holds its own
    SocketParams sp(nullptr);
    RecordingLog log;
    uint8_t buf[32];
    uint32_t n = 0;
    // The count is the wanted size on the way in and the received size on the way out. Asking for
    // 0 bytes succeeds even without a buffer; asking for 1 without a buffer is refused.
    EXPECT_TRUE(ep.receiveBytes(nullptr, &n, false, 1000, sp, log));
    n = 1;
    EXPECT_FALSE(ep.receiveBytes(nullptr, &n, false, 1000, sp, log));
    n = 10;
    ASSERT_TRUE(ep.receiveBytes(buf, &n, false, 1000, sp, log));
    EXPECT_EQ(n, 10u);
    // The transport delivered 25 bytes for a request of 10, and the other 15 are kept for later
    // reads.
    EXPECT_EQ(ep.pendingInputSize(), 15u);
    // Kept bytes count as available, so a caller that polls first does not wait for data it
    // already has.
    EXPECT_TRUE(ep.pollDataAvailable(sp, log));
    n = 15;
    ASSERT_TRUE(ep.receiveBytes(buf, &n, false, 1000, sp, log));
    EXPECT_EQ(n, 15u);
    // One read of the transport served both requests, 10 + 15 = 25, and the two calls without a
    // buffer never reached it.
    EXPECT_EQ(ssh->reads, 1);

    // A line longer than 64 KiB is refused.
    ssh->chunks = {std::string(70000, 'l')};
    DataBuffer line;
    EXPECT_FALSE(ep.receiveLine(line, 1000, sp, log));
    EXPECT_TRUE(log.has("E:No line end within the first 64 KiB; giving up."));

    // With neither tunnel nor socket, closing and ending the send side have nothing to do and
    // count as success.
    TlsEndpoint bare;
    RecordingLog log2;
    EXPECT_TRUE(bare.sshTlsEndpointCloseTunnel(sp, log2));
    EXPECT_TRUE(log2.has("I:No SSH tunnel connection exists."));
    EXPECT_TRUE(bare.sendFinOnly(log2));
    EXPECT_FALSE(bare.isInvalidSocket());
}

TEST(TlsEndpoint, ReleaseWaitsForItsUser) {
    nettest::Listener l;
    auto *ep = new TlsEndpoint();
    SarvikSocket *sock = ep->acquireSocket();
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(sock->connectSocket(StringBuffer("127.0.0.1"), l.port(), settings, sp, log));
    // Ends the use begun by acquireSocket. Left open, it would count as a user that the delete
    // below has to wait for.
    ep->releaseUse();
    std::atomic<bool> reading{false}, readerDone{false};
    std::thread reader([&] {
        // The use is taken before the flag is raised, so the main thread cannot delete the
        // endpoint before this reader is counted.
        EndpointUse use(*ep);
        reading = true;
        SocketParams sp2(nullptr);
        LogNull log2;
        uint8_t b[8];
        uint32_t n = sizeof b;
        // Blocks until the release shuts the socket down.
        (void)sock->receiveBytes(b, &n, false, 0, sp2, log2);
        // Set while the use is still held, as that ends with the lambda. So once the delete has
        // returned, the flag must be true.
        readerDone = true;
    });
    while (!reading)
        std::this_thread::yield();
    delete ep; // shuts the socket down, then waits for the reader before freeing it
    EXPECT_TRUE(readerDone);
    reader.join();
}

TEST(LoggedSocket2, TranscriptMarkers) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    nettest::RawPeer peer;
    ASSERT_TRUE(peer.start({"!recv 4", "!send " + nettest::hex("+OK a\r\n+OK b\r\n"), "!recv 4", "!close"}));
    LoggedSocket2 ls;
    // Set before the first send, so that the transcript starts with it.
    ls.m_keepSessionLog = true;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(ls.connectSocket(StringBuffer("127.0.0.1"), peer.port(), false, settings, 5000, sp, log));
    ASSERT_TRUE(ls.sendAllBytes(reinterpret_cast<const uint8_t *>("USER"), 4, 5000, log, sp));
    StringBuffer match("\r\n"), line;
    ASSERT_TRUE(ls.receiveUntilMatchSb(match, line, 5000, sp, log));
    ASSERT_TRUE(ls.receiveUntilMatchSb(match, line, 5000, sp, log));
    ASSERT_TRUE(ls.sendAllBytes(reinterpret_cast<const uint8_t *>("PA"), 2, 5000, log, sp));
    ASSERT_TRUE(ls.sendAllBytes(reinterpret_cast<const uint8_t *>("SS"), 2, 5000, log, sp));
    // The peer has closed after its four bytes, so this read finds no line. It still opens a
    // Received section, which stays empty, followed by the Not Connected marker.
    EXPECT_FALSE(ls.receiveUntilMatchSb(match, line, 5000, sp, log));
    // A marker is written when the direction changes, not per call: the two lines read share one
    // Received heading, and "PA" and "SS" appear under one Sending heading as "PASS".
    EXPECT_EQ(text(ls.m_sessionLog), "\r\n---- Sending ----\r\nUSER"
                                     "\r\n---- Received ----\r\n+OK a\r\n+OK b\r\n"
                                     "\r\n---- Sending ----\r\nPASS"
                                     "\r\n---- Received ----\r\n"
                                     "\r\n---- Not Connected ----\r\n");
    EXPECT_EQ(peer.transcript(), "USERPASS");
}

TEST(LoggedSocket2, ExactReadsPushTheSurplusBack) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    nettest::RawPeer peer;
    ASSERT_TRUE(peer.start({"!send " + nettest::hex("0123456789abcdefghijklmnopqrst"), "!sleep 1000"}));
    LoggedSocket2 ls;
    ls.m_keepSessionLog = true;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(ls.connectSocket(StringBuffer("127.0.0.1"), peer.port(), false, settings, 5000, sp, log));
    while (!ls.getSocket2()->pollDataAvailable(sp, log))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // all 30 bytes in one read
    DataBuffer out;
    ASSERT_TRUE(ls.readNBytes(10, out, 5000, sp, log));
    EXPECT_EQ(text(out), "0123456789");
    // 30 bytes arrived and 10 were asked for; the other 20 go back to the buffered input, where
    // the next read finds them.
    EXPECT_EQ(ls.getBufferedInput()->getUnconsumedSize(), 20u);
    DataBuffer out2;
    ASSERT_TRUE(ls.readNBytes(15, out2, 5000, sp, log));
    EXPECT_EQ(text(out2), "abcdefghijklmno");
    // The second read takes its 15 from the 20 that were kept, leaving 5.
    EXPECT_EQ(ls.getBufferedInput()->getUnconsumedSize(), 5u);
}

// Reasons 128 and 129 lead to a second attempt with another protocol setting. For {103, 103} both
// handshakes belong to the retry without TLS 1.3 inside the connection object, and no further
// attempt follows.
TEST(LoggedSocket2, TlsVersionRetries) {
    struct Case {
        std::vector<int> reasons;
        bool ok;
        int protocolAfter;
    } cases[] = {
        {{128, 0}, true, 32},   {{128, 128}, false, 32}, {{129, 0}, true, 0},
        {{129, 129}, false, 0}, {{103, 103}, false, 0},
    };
    for (const auto &c : cases) {
        FakeTls tls(c.reasons);
        nettest::Listener l;
        LoggedSocket2 ls;
        // Made anew for each case, because connecting may change the protocol setting and one case
        // would otherwise carry it into the next.
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_EQ(ls.connectSocket(StringBuffer("127.0.0.1"), l.port(), true, settings, 5000, sp, log), c.ok);
        // The change is made in the caller's own settings and stays even when the second attempt
        // fails, as {128, 128} shows with 32.
        EXPECT_EQ(settings.m_tlsProtocol, c.protocolAfter);
        // A failed connect must not leave a half-open socket behind.
        EXPECT_EQ(ls.hasNoSocket(), !c.ok);
    }
}
