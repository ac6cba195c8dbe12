// Application data over a finished TLS 1.2 connection whose keys the test shares: one record per
// receive, close_notify reported once, a server's HelloRequest without secure renegotiation
// refused with a warning while the data goes on, unexpected handshake messages, the record sizes
// of a long send, the record buffers an idle connection lets go of, and the send stopped by the
// peer's close_notify, and the reset that forgets data of the previous connection.

#include "tls/tlstest.h"

#include "net/nettest.h"

#include "common/scaling.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "platform/net/sockets.h"
#include "platform/os/clock.h"
#include "sdk/core/progress.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tlsversions.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// A TLS 1.2 AES-128-GCM connection: the engine's current params and the peer's, with the same
// keys crosswise.
struct Connected : public ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(wire.connected());
        const TlsCipherSuite &s = suite(0xc02f);
        EXPECT_TRUE(e.agreeVersion(3, kTls12));
        const uint8_t id[2] = {0xc0, 0x2f};
        ASSERT_TRUE(e.selectCipherSuite(id, log));
        ASSERT_TRUE(installFixedProtection(e, s, true, hex("00112233445566778899aabbccddeeff")));
        ASSERT_TRUE(installFixedProtection(e, s, false));
        ASSERT_TRUE(installFixedKeys(peerWrite, s, true));
        ASSERT_TRUE(installFixedKeys(peerRead, s, false, hex("00112233445566778899aabbccddeeff")));
        ASSERT_TRUE(completeTls12Handshake(e, false, wire.sp, log, secureRenegotiation));
        log.setDiag(LogDiag::TlsHandshake, true);
    }
    // RFC 5746 agreed by the handshake, so that a HelloRequest starts a renegotiation.
    bool secureRenegotiation = false;
    // What the peer sends: one protected record.
    void peerSends(int type, const Bytes &content) {
        DataBuffer record;
        ASSERT_TRUE(
            peerWrite.buildRecord(content.data(), static_cast<uint32_t>(content.size()), type, 3, kTls12, record, log));
        peerWrite.advanceSequenceNumber();
        wire.feed(bytesOf(record));
    }
    // The records the engine sent, opened: (type, plaintext) each.
    std::vector<std::pair<int, Bytes>> engineSent() { return opened(wire.take()); }
    std::vector<std::pair<int, Bytes>> opened(const Bytes &all) {
        std::vector<std::pair<int, Bytes>> out;
        for (size_t at = 0; at + 5 <= all.size();) {
            const size_t len = static_cast<size_t>(all[at + 3] << 8 | all[at + 4]);
            EXPECT_LE(at + 5 + len, all.size()) << "a record cut short";
            if (at + 5 + len > all.size()) break;
            TlsRawRecord rec;
            rec.contentType = all[at];
            rec.major = all[at + 1];
            rec.minor = all[at + 2];
            EXPECT_TRUE(rec.content.append(all.data() + at + 5, static_cast<uint32_t>(len)));
            int reason = 0;
            EXPECT_EQ(peerRead.removeProtection(rec, false, reason, log), 0);
            peerRead.advanceSequenceNumber();
            out.emplace_back(rec.contentType, bytesOf(rec.content));
            at += 5 + len;
        }
        return out;
    }
    bool receive(DataBuffer &dest, bool &renegotiated) {
        return e.receiveApplicationData(wire.ep, dest, 3000, false, renegotiated, wire.sp, log);
    }

    Wire wire;
    TlsProtocol e;
    TlsSecurityParams peerWrite, peerRead;
    RecordingLog log;
    uint32_t handedOn = 0;
};

const Bytes kCloseNotify = {1, 0};

Bytes text(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

TEST_F(Connected, EachReceiveReturnsOneRecordThenCloseNotifyOnceThenFailure) {
    peerSends(kTlsApplicationData, text("first"));
    peerSends(kTlsApplicationData, text("second"));
    peerSends(kTlsAlert, kCloseNotify);
    DataBuffer a, b, c, d;
    bool reneg = false;
    ASSERT_TRUE(receive(a, reneg)) << log.all();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.getData()), a.getSize()), "first");
    ASSERT_TRUE(receive(b, reneg)) << log.all();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.getData()), b.getSize()), "second");
    // The close_notify arrives with no data: success, nothing added.
    EXPECT_TRUE(receive(c, reneg));
    EXPECT_TRUE(c.isEmpty());
    EXPECT_TRUE(wire.sp.m_closeNotifyReceived);
    EXPECT_FALSE(receive(d, reneg));
    EXPECT_TRUE(log.has("E:Already received close-notify."));
    EXPECT_TRUE(wire.sp.m_connectionClosed);
    EXPECT_FALSE(wire.ep.isConnected(log));
}

// Records sent together are read with what follows them: each still comes out whole and in order,
// shorter or longer than one read.
TEST_F(Connected, RecordsArrivingTogetherComeOutWholeAndInOrder) {
    const std::vector<std::string> sent = {"a", std::string(5000, 'b'), "c", std::string(16384, 'd'), "e"};
    for (const std::string &s : sent)
        peerSends(kTlsApplicationData, text(s));
    bool reneg = false;
    for (const std::string &want : sent) {
        DataBuffer got;
        ASSERT_TRUE(receive(got, reneg)) << log.all();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.getData()), got.getSize()), want);
    }
}

TEST_F(Connected, HelloRequestWithoutSecureRenegotiationGetsAWarningAndTheDataGoesOn) {
    peerSends(kTlsHandshake, hex("00000000"));
    peerSends(kTlsApplicationData, text("after"));
    DataBuffer dest;
    bool reneg = true;
    ASSERT_TRUE(receive(dest, reneg)) << log.all();
    EXPECT_FALSE(reneg);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(dest.getData()), dest.getSize()), "after");
    const auto sent = engineSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, kTlsAlert);
    EXPECT_EQ(toHex(sent[0].second), "0164"); // warning, no_renegotiation
}

TEST_F(Connected, HandshakeMessageAmidApplicationDataIsFatal) {
    peerSends(kTlsHandshake, hex("1400000c000102030405060708090a0b"));
    DataBuffer dest;
    bool reneg = false;
    EXPECT_FALSE(receive(dest, reneg));
    EXPECT_TRUE(log.has("E:Received unexpected handshake message when expecting application data.."));
    EXPECT_FALSE(e.hasQueuedMessages());
    const auto sent = engineSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(toHex(sent[0].second), "020a");
}

TEST_F(Connected, LongSendsAreCutIntoFullRecords) {
    const Bytes data(40000, 0x61);
    ASSERT_TRUE(e.sendApplicationData(data.data(), 40000, wire.ep, 3000, wire.sp, handedOn, log)) << log.all();
    const auto sent = engineSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].second.size(), 16384u);
    EXPECT_EQ(sent[1].second.size(), 16384u);
    EXPECT_EQ(sent[2].second.size(), 7232u);
    EXPECT_FALSE(e.sendApplicationData(data.data(), 0, wire.ep, 3000, wire.sp, handedOn, log));
}

// An idle connection holds no record buffers: a receive lets go of the blocks its record went
// through when it ends, and a send of the block it sealed its records in, one for all of them.
TEST_F(Connected, RecordBuffersGoWhenAReceiveOrASendEnds) {
    peerSends(kTlsApplicationData, Bytes(16384, 0x61));
    DataBuffer dest;
    ASSERT_TRUE(dest.appendByte('>'));
    bool reneg = false, received = false;
    const size_t releasedByReceive = testsupport::bytesReleasedDuring([&] { received = receive(dest, reneg); });
    ASSERT_TRUE(received) << log.all();
    ASSERT_EQ(dest.getSize(), 16385u);
    EXPECT_EQ(dest.byteAt(16384), 0x61);
    EXPECT_GE(releasedByReceive, 16384u);

    const Bytes data(3 * 16384, 0x62);
    bool sent = false;
    const size_t releasedBySend = testsupport::bytesReleasedDuring([&] {
        sent = e.sendApplicationData(data.data(), static_cast<uint32_t>(data.size()), wire.ep, 3000, wire.sp, handedOn,
                                     log);
    });
    ASSERT_TRUE(sent) << log.all();
    EXPECT_GE(releasedBySend, 16384u);
    EXPECT_LT(releasedBySend, 2 * 16384u);
    const auto records = engineSent();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].second, Bytes(16384, 0x62));

    // Made again, they carry the next record as before.
    peerSends(kTlsApplicationData, Bytes(16384, 0x63));
    DataBuffer next;
    ASSERT_TRUE(receive(next, reneg)) << log.all();
    EXPECT_EQ(bytesOf(next), Bytes(16384, 0x63));
}

struct Collector : public SocketDataReceiver {
    bool dataReceived(const uint8_t *data, uint32_t n, bool *, SocketParams &, LogBase &) override {
        got.append(reinterpret_cast<const char *>(data), n);
        return true;
    }
    std::string got;
};

TEST_F(Connected, PeerDataDuringASendGoesToTheReceiverAndItsCloseNotifyStopsTheSend) {
    Collector collector;
    wire.sp.m_dataReceiver = &collector;
    peerSends(kTlsApplicationData, text("early reply"));
    const Bytes data(40000, 0x62);
    ASSERT_TRUE(e.sendApplicationData(data.data(), 40000, wire.ep, 3000, wire.sp, handedOn, log)) << log.all();
    EXPECT_EQ(collector.got, "early reply");
    peerSends(kTlsAlert, kCloseNotify);
    EXPECT_FALSE(e.sendApplicationData(data.data(), 40000, wire.ep, 3000, wire.sp, handedOn, log));
    EXPECT_TRUE(log.has("E:Aborting the TLS send because the peer sent the TLS close-notify alert."));
}

TEST_F(Connected, APeerThatKeepsSendingInsteadOfCloseNotifyIsNotParkedWithoutEnd) {
    const Bytes record(16384, 0x63);
    for (int i = 0; i < 80; ++i) // 1.25 MiB, and never a close_notify
        peerSends(kTlsApplicationData, record);
    EXPECT_FALSE(e.readCloseNotify(wire.ep, 3000, wire.sp, log));
    EXPECT_TRUE(log.has("E:The peer did not send its TLS close-notify within the wait.")) << log.all();
    EXPECT_LE(e.pendingAppData().getSize(), (1u << 20) + 16384);
}

// A monitor's event that counts the abort checks of the call it watches and, while `hold` is set,
// keeps the first one waiting: a send kept so inside its socket write holds the sending turn.
class CheckpointEvent : public ProgressEvent {
public:
    void peAbortCheck(bool *) override {
        ++checks;
        while (hold.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<int> checks{0};
    std::atomic<bool> hold{false};
};

// A send kept by the monitor in its socket write holds the turn; a second thread's send waits for
// it; meanwhile a receive reads the peer's HelloRequest and starts a renegotiation (RFC 5746 agreed),
// whose ClientHello waits for the turn too. When the first send lets go, the ClientHello goes, and
// the second send waits for the renegotiation (which the peer never answers) until its application
// aborts it: nothing of it is sealed under the renegotiation. Before, a send that had looked for a
// renegotiation before it waited for the turn sealed its record once it had the turn.
struct SecurelyConnected : public Connected {
    SecurelyConnected() { secureRenegotiation = true; }
};

TEST_F(SecurelyConnected, ASendThatWaitedForTheTurnWaitsForARenegotiationBegunMeanwhile) {
    const auto send = [&](const char *text, ProgressEvent &event, bool &ok, uint32_t &handed) {
        ProgressMonitor pm(&event, 1, 100, 0);
        SocketParams sp(&pm);
        RecordingLog own;
        ok = e.sendApplicationData(reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(strlen(text)),
                                   wire.ep, 20000, sp, handed, own);
    };
    CheckpointEvent holder, waiter;
    holder.hold = true;
    bool firstOk = false, secondOk = true, received = true;
    uint32_t firstHanded = 0, secondHanded = 0;
    std::thread first([&] { send("first", holder, firstOk, firstHanded); });
    ASSERT_TRUE(waitFor([&] { return holder.checks > 0; }));
    std::thread second([&] { send("second", waiter, secondOk, secondHanded); });
    // The second send looks at its monitor only while it waits for the turn.
    ASSERT_TRUE(waitFor([&] { return waiter.checks > 0; }));
    peerSends(kTlsHandshake, hex("00000000"));
    std::thread receiver([&] {
        SocketParams sp(nullptr);
        RecordingLog own;
        DataBuffer in;
        bool renegotiated = false;
        received = e.receiveApplicationData(wire.ep, in, 20000, false, renegotiated, sp, own);
    });
    ASSERT_TRUE(waitFor([&] { return e.isRenegotiating(); }));
    holder.hold = false;
    first.join();
    EXPECT_TRUE(firstOk);
    // The first send's record and the ClientHello arrive; the second send then waits, looking at
    // its monitor again and again, until it is aborted.
    Bytes wireBytes;
    const auto wholeRecords = [&] {
        size_t n = 0, at = 0;
        for (; at + 5 <= wireBytes.size(); ++n)
            at += 5 + static_cast<size_t>(wireBytes[at + 3] << 8 | wireBytes[at + 4]);
        return at <= wireBytes.size() ? n : n - 1;
    };
    ASSERT_TRUE(waitFor([&] {
        const Bytes more = wire.take();
        wireBytes.insert(wireBytes.end(), more.begin(), more.end());
        return wholeRecords() >= 2;
    }));
    const int checksThen = waiter.checks;
    ASSERT_TRUE(waitFor([&] { return waiter.checks >= checksThen + 3; }));
    waiter.setAbortFlag(true);
    second.join();
    const Bytes rest = wire.take();
    wireBytes.insert(wireBytes.end(), rest.begin(), rest.end());
    wire.closePeer();
    receiver.join();
    EXPECT_FALSE(secondOk);
    EXPECT_EQ(secondHanded, 0u);
    EXPECT_FALSE(received);
    const auto sent = opened(wireBytes);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].first, kTlsApplicationData);
    EXPECT_EQ(toHex(sent[0].second), toHex(text("first")));
    EXPECT_EQ(sent[1].second.at(0), 1); // client_hello
}

// A renegotiation paused waiting for the ServerHello (its receive ran out of time) ignores the
// HelloRequests the server sends meanwhile (the client is negotiating), and data the server sends
// before its ServerHello is the next receive's result, with the renegotiation still paused. Before,
// the receive that went on with it took a queued HelloRequest out in place of the ServerHello and
// read on outside the pause: its time-out failed the renegotiation.
TEST_F(SecurelyConnected, HelloRequestsDuringAPausedRenegotiationAreIgnored) {
    const auto receiveBriefly = [&](DataBuffer &in) {
        bool renegotiated = false;
        return e.receiveApplicationData(wire.ep, in, 100, false, renegotiated, wire.sp, log);
    };
    peerSends(kTlsHandshake, hex("00000000"));
    DataBuffer in;
    EXPECT_FALSE(receiveBriefly(in));
    ASSERT_TRUE(e.renegotiationPaused()) << log.all();
    peerSends(kTlsHandshake, hex("0000000000000000"));
    peerSends(kTlsHandshake, hex("00000000"));
    EXPECT_FALSE(receiveBriefly(in));
    EXPECT_TRUE(wire.sp.isTimeoutOnly()) << log.all();
    EXPECT_TRUE(e.renegotiationPaused()) << log.all();
    EXPECT_EQ(log.count("I:Ignoring a HelloRequest: this client is negotiating."), 3) << log.all();
    peerSends(kTlsApplicationData, text("meanwhile"));
    ASSERT_TRUE(receiveBriefly(in)) << log.all();
    EXPECT_EQ(toHex(bytesOf(in)), toHex(text("meanwhile")));
    EXPECT_TRUE(e.renegotiationPaused());
    // The ClientHello went once, and nothing answered the HelloRequests.
    const auto sent = engineSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, kTlsHandshake);
    EXPECT_EQ(sent[0].second.at(0), 1); // client_hello
}

// A monitor's event whose abort checks, while the engine renegotiates, send on the same connection
// (once per renegotiating call): what the application's callback of the renegotiating thread does.
class SendingEvent : public ProgressEvent {
public:
    SendingEvent(TlsProtocol &engine, TlsEndpoint &ep) : m_engine(engine), m_ep(ep) {}
    void peAbortCheck(bool *) override {
        if (sent || !m_engine.isRenegotiating()) return;
        sent = true;
        SocketParams sp(nullptr);
        uint32_t handed = 0;
        const char *line = "from the callback";
        ok = m_engine.sendApplicationData(reinterpret_cast<const uint8_t *>(line), 17, m_ep, 2000, sp, handed, log);
    }
    bool sent = false, ok = true;
    RecordingLog log;

private:
    TlsProtocol &m_engine;
    TlsEndpoint &m_ep;
};

// A send from the renegotiating thread's own callback (its receive's monitor) can never see the
// renegotiation end, which waits for the callback to return: it fails at once with that said, and
// seals nothing, both in the receive that starts the renegotiation and in the one that goes on with
// it after a pause. Before, it waited its whole time-out (for ever with none) and, in the second,
// went on with the paused renegotiation inside the one running.
TEST_F(SecurelyConnected, ASendFromTheRenegotiatingThreadsCallbackFailsAtOnce) {
    peerSends(kTlsHandshake, hex("00000000"));
    for (int call = 0; call < 2; ++call) {
        SCOPED_TRACE(call);
        SendingEvent event(e, wire.ep);
        ProgressMonitor pm(&event, 1, 100, 0);
        SocketParams sp(&pm);
        DataBuffer in;
        bool renegotiated = false;
        EXPECT_FALSE(e.receiveApplicationData(wire.ep, in, 100, false, renegotiated, sp, log));
        ASSERT_TRUE(event.sent) << log.all();
        EXPECT_FALSE(event.ok);
        EXPECT_TRUE(event.log.hasError("A send from within the TLS renegotiation cannot wait for it to finish."))
            << event.log.all();
        EXPECT_FALSE(event.log.hasError("Timed out waiting for the renegotiation to finish.")) << event.log.all();
        EXPECT_TRUE(e.renegotiationPaused()) << log.all();
    }
    // Only the ClientHello went.
    const auto sent = engineSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.at(0), 1);
}

// A monitor's event whose abort checks, while a renegotiation paused by an earlier receive goes on,
// receive on the same connection once: what the application's callback of the renegotiating thread
// does.
class ReceivingEvent : public ProgressEvent {
public:
    ReceivingEvent(TlsProtocol &engine, TlsEndpoint &ep) : m_engine(engine), m_ep(ep) {}
    void peAbortCheck(bool *) override {
        if (received || !m_engine.renegotiationPaused()) return;
        received = true;
        SocketParams sp(nullptr);
        DataBuffer in;
        bool renegotiated = false;
        ok = m_engine.receiveApplicationData(m_ep, in, 2000, false, renegotiated, sp, log);
    }
    bool received = false, ok = true;
    RecordingLog log;

private:
    TlsProtocol &m_engine;
    TlsEndpoint &m_ep;
};

// A receive from the renegotiating thread's own callback would read inside the renegotiation's own
// read and go on with it there: it fails at once, saying why, and the renegotiation stays as it was,
// paused with its state. Before, the inner receive went on with the paused renegotiation itself; its
// read, refused beside the outer one's, failed the renegotiation and freed its state under the outer
// one, which then paused again with no state left (a renegotiation "paused" that no longer ran, and
// the next receive would go on from the ServerHello with no ClientHello behind it).
TEST_F(SecurelyConnected, AReceiveFromTheRenegotiatingThreadsCallbackFailsAtOnce) {
    peerSends(kTlsHandshake, hex("00000000"));
    DataBuffer in;
    bool renegotiated = false;
    EXPECT_FALSE(e.receiveApplicationData(wire.ep, in, 100, false, renegotiated, wire.sp, log));
    ASSERT_TRUE(e.renegotiationPaused()) << log.all();
    ReceivingEvent event(e, wire.ep);
    ProgressMonitor pm(&event, 1, 100, 0);
    SocketParams sp(&pm);
    EXPECT_FALSE(e.receiveApplicationData(wire.ep, in, 100, false, renegotiated, sp, log));
    ASSERT_TRUE(event.received) << log.all();
    EXPECT_FALSE(event.ok);
    EXPECT_TRUE(event.log.hasError("A receive from within the TLS renegotiation cannot read beside it."))
        << event.log.all();
    EXPECT_TRUE(sp.isTimeoutOnly()) << log.all();
    EXPECT_TRUE(e.renegotiationPaused()) << log.all();
    EXPECT_TRUE(e.isRenegotiating()) << log.all();
    EXPECT_NE(e.handshakeState(), nullptr);
    // Only the ClientHello went.
    const auto sent = engineSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.at(0), 1);
}

// A monitor's event that has the peer send a HelloRequest each time the connection has waited a
// while, a number of times.
class RepeatingHelloRequests : public ProgressEvent {
public:
    RepeatingHelloRequests(platform::ManualClock &clock, std::function<void()> send)
        : m_clock(clock), m_send(std::move(send)), m_last(clock.nowMs()) {}
    void peAbortCheck(bool *) override {
        if (sent == times || m_clock.nowMs() - m_last < 800) return;
        m_last = m_clock.nowMs();
        ++sent;
        m_send();
    }
    int sent = 0, times = 6;

private:
    platform::ManualClock &m_clock;
    std::function<void()> m_send;
    uint64_t m_last;
};

// A server that repeats its HelloRequest, each a little before the client's receive would give up
// waiting for its answer: the client ignores them (it negotiates), and the receive ends within its
// time-out, the renegotiation paused. Before, each ignored request began the wait again, so the
// receive lasted as long as the server kept sending them.
TEST_F(SecurelyConnected, RepeatedHelloRequestsDoNotHoldAReceivePastItsTimeOut) {
    // Time passes only as the connection waits.
    nettest::ManualTime time;
    platform::ManualClock &clock = time.clock;
    peerSends(kTlsHandshake, hex("00000000"));
    RepeatingHelloRequests event(clock, [&] { peerSends(kTlsHandshake, hex("00000000")); });
    ProgressMonitor pm(&event, 1, 100, 0);
    SocketParams sp(&pm);
    DataBuffer in;
    bool renegotiated = false;
    const uint64_t start = clock.nowMs();
    EXPECT_FALSE(e.receiveApplicationData(wire.ep, in, 1000, false, renegotiated, sp, log));
    const uint64_t spent = clock.nowMs() - start;
    EXPECT_TRUE(sp.isTimeoutOnly()) << log.all();
    EXPECT_TRUE(e.renegotiationPaused()) << log.all();
    EXPECT_GE(event.sent, 1) << log.all();
    EXPECT_LE(spent, 1000u) << log.all();
}

// The same for the renegotiation's steps: its ServerHello comes a little before the receive would
// give up, and then nothing. The step that reads the server's next message has only what is left of
// the receive's time-out, and the renegotiation pauses there. Before, each step that read waited the
// whole time-out again.
TEST_F(SecurelyConnected, ARenegotiationsStepsShareTheReceivesTimeOut) {
    // Time passes only as the connection waits.
    nettest::ManualTime time;
    platform::ManualClock &clock = time.clock;
    peerSends(kTlsHandshake, hex("00000000"));
    // TLS 1.2, a random, no session id, ECDHE-RSA-AES128-GCM-SHA256, and the renegotiation_info of
    // the handshake before (both verify data).
    const std::string serverHello = "02000045"
                                    "0303" +
                                    std::string(64, '1') +
                                    "00"
                                    "c02f"
                                    "00"
                                    "001d"
                                    "ff010019"
                                    "18" +
                                    std::string(24, '4') + std::string(24, '5');
    RepeatingHelloRequests event(clock, [&] { peerSends(kTlsHandshake, hex(serverHello)); });
    event.times = 1;
    ProgressMonitor pm(&event, 1, 100, 0);
    SocketParams sp(&pm);
    DataBuffer in;
    bool renegotiated = false;
    const uint64_t start = clock.nowMs();
    EXPECT_FALSE(e.receiveApplicationData(wire.ep, in, 1000, false, renegotiated, sp, log));
    const uint64_t spent = clock.nowMs() - start;
    EXPECT_TRUE(sp.isTimeoutOnly()) << log.all();
    EXPECT_TRUE(e.renegotiationPaused()) << log.all();
    EXPECT_TRUE(log.has("I:Dequeued ServerHello message.")) << log.all();
    EXPECT_LE(spent, 1000u) << log.all();
}

// A monitor's event that aborts the call once the engine renegotiates, from its second look (the
// first is the ClientHello's write): the application gives up on a receive that waits for the
// server's answer.
class AbortingWhileRenegotiating : public ProgressEvent {
public:
    explicit AbortingWhileRenegotiating(TlsProtocol &engine) : m_engine(engine) {}
    void peAbortCheck(bool *abort) override { *abort = m_engine.isRenegotiating() && ++m_checks > 1; }

private:
    TlsProtocol &m_engine;
    int m_checks = 0;
};

// A receive the application aborts while the renegotiation waits for the server's answer fails as
// aborted, and the renegotiation pauses, as it does when the receive's time runs out: the next
// receive goes on with it, and data the server sends meanwhile is its result. Before, the abort
// failed the renegotiation and dropped its state while the server went on with it, so the server's
// next handshake message ended the connection.
TEST_F(SecurelyConnected, AnAbortedReceivePausesTheRenegotiation) {
    peerSends(kTlsHandshake, hex("00000000"));
    AbortingWhileRenegotiating event(e);
    ProgressMonitor pm(&event, 1, 100, 0);
    SocketParams sp(&pm);
    DataBuffer in;
    bool renegotiated = false;
    EXPECT_FALSE(e.receiveApplicationData(wire.ep, in, 2000, false, renegotiated, sp, log));
    EXPECT_TRUE(sp.m_aborted) << log.all();
    EXPECT_TRUE(e.renegotiationPaused()) << log.all();
    EXPECT_NE(e.handshakeState(), nullptr);
    peerSends(kTlsApplicationData, text("meanwhile"));
    ASSERT_TRUE(e.receiveApplicationData(wire.ep, in, 100, false, renegotiated, wire.sp, log)) << log.all();
    EXPECT_EQ(toHex(bytesOf(in)), toHex(text("meanwhile")));
    EXPECT_TRUE(e.renegotiationPaused());
    // The ClientHello went once.
    const auto sent = engineSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.at(0), 1);
}

// A send blocked writing to a peer that reads nothing holds the turn until its time-out; a second
// send with twice that time-out, begun meanwhile, waits for the turn, then writes into the same full
// socket. The wait for the turn and the write share the second send's time-out: the write is given
// only what the wait left of it (the socket's time-out line says how much), not a whole one more.
TEST_F(Connected, ASendThatWaitedForTheTurnWritesOnlyInWhatIsLeftOfItsTimeOut) {
    const uint32_t timeoutMs = 1000;
    // A send buffer of fixed size: what fills it stays, the peer reading nothing.
    SarvikSocket *s = wire.ep.acquireSocket();
    ASSERT_NE(s, nullptr);
    s->setSoSndBuf(16384, log);
    wire.ep.releaseUse();
    const Bytes big(4u << 20, 0x61);
    CheckpointEvent writing;
    bool firstOk = true;
    uint32_t firstHanded = 0;
    std::thread first([&] {
        ProgressMonitor pm(&writing, 1, 100, 0);
        SocketParams sp(&pm);
        RecordingLog own;
        firstOk = e.sendApplicationData(big.data(), static_cast<uint32_t>(big.size()), wire.ep, timeoutMs / 2, sp,
                                        firstHanded, own);
    });
    ASSERT_TRUE(waitFor([&] { return writing.checks > 0; }));
    SocketParams sp(nullptr);
    RecordingLog own;
    uint32_t handed = 0;
    const Bytes record(kTlsMaxPlaintext, 0x62);
    const bool ok = e.sendApplicationData(record.data(), kTlsMaxPlaintext, wire.ep, timeoutMs, sp, handed, own);
    first.join();
    EXPECT_FALSE(firstOk);
    // Its record left in part (its rest goes with the next write), or not at all.
    EXPECT_EQ(handed, ok ? kTlsMaxPlaintext : 0u) << own.all();
    EXPECT_TRUE(ok || sp.isTimeoutOnly()) << own.all();
    const std::string prefix = "D:idleTimeoutMs_wf=";
    const auto line = std::find_if(own.lines.begin(), own.lines.end(),
                                   [&](const std::string &l) { return l.compare(0, prefix.size(), prefix) == 0; });
    ASSERT_NE(line, own.lines.end()) << own.all();
    EXPECT_LE(std::stoul(line->substr(prefix.size())), timeoutMs - timeoutMs / 4) << own.all();
}

// After this side's close_notify, its fatal alert, or a close that resets the engine for the next
// connection, nothing more is sealed (a send another thread still makes puts nothing on the wire,
// in clear or not), and the refusal is the call's result, not a time-out an earlier call left.
struct WriteSideClosing {
    const char *name;
    void (*close)(TlsProtocol &e, Wire &wire, LogBase &log);
    const char *line;
    bool closed; // else a fatal error
};

void PrintTo(const WriteSideClosing &c, std::ostream *os) {
    *os << c.name;
}

const WriteSideClosing kWriteSideClosings[] = {
    {"our close_notify",
     [](TlsProtocol &e, Wire &wire, LogBase &log) { EXPECT_TRUE(e.sendCloseNotify(wire.ep, 3000, wire.sp, log)); },
     "E:This TLS connection can send nothing more: it sent its close_notify.", true},
    {"our fatal alert",
     [](TlsProtocol &e, Wire &wire, LogBase &log) { e.sendFatalAlert(wire.sp, kAlertHandshakeFailure, wire.ep, log); },
     "E:This TLS connection can send nothing more: it sent a fatal alert.", false},
    {"a reset", [](TlsProtocol &e, Wire &, LogBase &log) { e.resetEngine(true, log); },
     "E:This TLS connection can send nothing more: it was closed.", true},
};

class WriteSide : public Connected, public ::testing::WithParamInterface<WriteSideClosing> {};

TEST_P(WriteSide, NothingIsSealedOnceItClosedAndTheRefusalSaysWhy) {
    const WriteSideClosing &c = GetParam();
    c.close(e, wire, log);
    (void)wire.take();
    wire.sp.m_timedOut = true;
    EXPECT_FALSE(
        e.sendApplicationData(reinterpret_cast<const uint8_t *>("late"), 4, wire.ep, 3000, wire.sp, handedOn, log));
    EXPECT_EQ(handedOn, 0u);
    EXPECT_TRUE(log.has(c.line)) << log.all();
    EXPECT_FALSE(wire.sp.m_timedOut);
    EXPECT_EQ(wire.sp.m_connectionClosed, c.closed);
    EXPECT_EQ(wire.sp.m_fatalError, !c.closed);
    EXPECT_TRUE(wire.take().empty());
}

INSTANTIATE_TEST_SUITE_P(Closings, WriteSide, ::testing::ValuesIn(kWriteSideClosings));

TEST_F(Connected, CloseNotifyReadingParksDataAndAResetForgetsIt) {
    peerSends(kTlsApplicationData, text("late"));
    peerSends(kTlsAlert, kCloseNotify);
    ASSERT_TRUE(e.readCloseNotify(wire.ep, 3000, wire.sp, log)) << log.all();
    EXPECT_EQ(toHex(bytesOf(e.pendingAppData())), toHex(text("late")));
    e.resetEngine(true, log);
    EXPECT_TRUE(e.pendingAppData().isEmpty());
}

} // namespace
