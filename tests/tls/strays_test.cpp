// Handshake messages that come where the state has no use for them (RFC 5246 §7.4, RFC 8446 §4 and
// §4.6.3): each is answered with a fatal alert that ends the connection, 10 unexpected_message, 50
// decode_error for an empty body, 47 illegal_parameter for a value the message may not hold. Our
// client against tests/peers/tls_hostile.py, which prints what the client answered ("client alert
// 2 10"); our server against tests/peers/tls_scripted_client.py, which prints how the server
// answered ("result: alert 2 10"). The same peers drew those answers from OpenSSL, except where a
// case says otherwise.

#include "tls/sdkserver.h"
#include "tls/tlstest.h"

#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/tls/tlschannel.h"
#include "sdk/tls/tlsserveridentity.h"

using namespace sarvik;
using namespace tlstest;

namespace {

struct StrayClientRun {
    bool connected = false;
    bool receiveFailed = false;
    std::string page;
    std::string server;       // what the hostile server printed
    bool stateKept = false;   // the handshake's state outlived the connect
    bool pendingKept = false; // protection derived for a ChangeCipherSpec outlived it
    RecordingLog log;
};

// A monitor's event that sends once on the connection from the thread that renegotiates, while it
// does (what an application's callback may do).
class SendingWhileRenegotiating : public ProgressEvent {
public:
    void peAbortCheck(bool *) override {
        TlsChannel *channel = sock ? static_cast<TlsChannel *>(sock->getTlsChannel()) : nullptr;
        if (sent || channel == nullptr || !channel->engine().isRenegotiating()) return;
        sent = true;
        SocketParams sp(nullptr);
        ok = sock->sendAllBytes(reinterpret_cast<const uint8_t *>("late\n"), 5, 2000, log, sp);
    }
    Socket2 *sock = nullptr;
    bool sent = false, ok = true;
    RecordingLog log;
};

// Our client against the hostile server in the mode: connects, asks for a page and reads until
// close_notify or a failed receive (with the event's monitor, when one is given).
void runHostile(const std::string &mode, StrayClientRun &r, SendingWhileRenegotiating *event = nullptr) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::Peer server;
    ASSERT_TRUE(server.start(pki->hostileServer(mode), 0));
    Socket2 *sock = Socket2::createNewObject();
    ASSERT_NE(sock, nullptr);
    _clsTls settings;
    if (event) event->sock = sock;
    ProgressMonitor monitor(event, 1, 100, 0);
    SocketParams sp(event ? &monitor : nullptr);
    r.log.setDiag(LogDiag::TlsHandshake, true); // the alerts the client sends are logged
    r.connected = sock->socket2Connect(StringBuffer("127.0.0.1"), server.readyPort(), true, settings, 5000, sp, r.log);
    if (r.connected) {
        const char *get = "GET / HTTP/1.0\r\n\r\n";
        DataBuffer page;
        r.receiveFailed = !sock->sendAllBytes(reinterpret_cast<const uint8_t *>(get), 18, 5000, r.log, sp);
        while (!r.receiveFailed && !sp.m_closeNotifyReceived)
            r.receiveFailed = !sock->receiveToBuffer(page, 65536, 5000, sp, r.log);
        r.page.assign(reinterpret_cast<const char *>(page.getData()), page.getSize());
    }
    const TlsProtocol &engine = static_cast<TlsChannel *>(sock->getTlsChannel())->engine();
    r.stateKept = engine.handshakeState() != nullptr;
    r.pendingKept = engine.hasPendingProtection();
    sock->decRefCount();
    EXPECT_TRUE(server.waitExit(10000)) << server.output();
    r.server = server.output();
}

// The alert's line in our log when we send it.
const char *alertLine(int description) {
    switch (description) {
    case 10:
        return "D:descrip=unexpected message";
    case 47:
        return "D:descrip=illegal parameter";
    case 50:
        return "D:descrip=decode error";
    }
    return "D:descrip=?";
}

struct ClientCase {
    const char *mode;
    int alert;
};

// A refusal during the handshake: no connection, the server heard the fatal alert, we logged it.
void expectHandshakeRefused(const ClientCase &c, const StrayClientRun &r) {
    EXPECT_FALSE(r.connected) << r.log.all();
    EXPECT_NE(r.server.find("client alert 2 " + std::to_string(c.alert) + "\n"), std::string::npos)
        << r.server << r.log.all();
    EXPECT_TRUE(r.log.has(alertLine(c.alert))) << r.log.all();
}

// A refusal after the handshake: the message stands where the answer belongs, so the read fails with
// nothing delivered; the server heard the fatal alert, we logged it.
void expectRefusedAfterHandshake(const ClientCase &c, const StrayClientRun &r) {
    ASSERT_TRUE(r.connected) << r.log.all() << r.server;
    EXPECT_TRUE(r.receiveFailed) << r.log.all();
    EXPECT_EQ(r.page, "");
    EXPECT_NE(r.server.find("client alert 2 " + std::to_string(c.alert) + "\n"), std::string::npos)
        << r.server << r.log.all();
    EXPECT_TRUE(r.log.has(alertLine(c.alert))) << r.log.all();
}

TEST(StrayHandshakeMessage, OurClientRefusesEachAfterTheHandshake) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const ClientCase cases[] = {
        {"stray-client-hello", 10},
        {"stray-99", 10},
        {"stray-server-hello", 10},
        {"stray-ske", 10},
        // An empty body is a decode error; OpenSSL answers 10 here, refusing by the type alone.
        {"stray-empty", 50},
        {"tls13-stray-client-hello", 10},
        {"tls13-stray-99", 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        StrayClientRun r;
        runHostile(c.mode, r);
        expectRefusedAfterHandshake(c, r);
    }
}

// A KeyUpdate among the server's handshake messages, one after the handshake whose request_update
// is neither 0 nor 1 (RFC 8446 §4.6.3), and one that does not end its record.
TEST(StrayKeyUpdate, RefusedInTheServersFlightAndWithAnUnknownValue) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    {
        SCOPED_TRACE("tls13-keyupdate-early");
        StrayClientRun r;
        runHostile("tls13-keyupdate-early", r);
        expectHandshakeRefused({"tls13-keyupdate-early", 10}, r);
    }
    {
        SCOPED_TRACE("tls13-keyupdate-bad-value");
        StrayClientRun r;
        runHostile("tls13-keyupdate-bad-value", r);
        expectRefusedAfterHandshake({"tls13-keyupdate-bad-value", 47}, r);
    }
    {
        // What follows a KeyUpdate in its record was protected with the old keys (RFC 8446 §5.1).
        SCOPED_TRACE("tls13-keyupdate-not-last");
        StrayClientRun r;
        runHostile("tls13-keyupdate-not-last", r);
        expectRefusedAfterHandshake({"tls13-keyupdate-not-last", 10}, r);
        EXPECT_TRUE(r.log.has("E:Handshake bytes read under the old keys are left at a key change.")) << r.log.all();
    }
}

// The suite decides the key exchange: an ECDHE suite without its ServerKeyExchange, and an RSA
// key-transport suite with one, are refused before any ClientKeyExchange goes out.
TEST(StrayKeyExchange, TheSuiteDecidesWhetherAServerKeyExchangeComes) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const ClientCase &c : {ClientCase{"ecdhe-no-ske", 10}, ClientCase{"rsa-with-ske", 10}}) {
        SCOPED_TRACE(c.mode);
        StrayClientRun r;
        runHostile(c.mode, r);
        expectHandshakeRefused(c, r);
        EXPECT_EQ(r.server.find("client sent ClientKeyExchange"), std::string::npos) << r.server;
    }
}

// HelloRetryRequests that change nothing (RFC 8446 §4.1.4) or name a group whose share was sent
// (§4.2.8), and a ServerHello after a retry for secp384r1 that answers the first hello's x25519
// share; a sound retry for secp384r1 completes.
TEST(StrayHelloRetry, UselessOrBrokenRetriesAreRefusedAndASoundOneCompletes) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const ClientCase &c : {ClientCase{"hrr-no-change", 47}, ClientCase{"hrr-offered-group", 47},
                                ClientCase{"hrr-p384-then-x25519", 47}}) {
        SCOPED_TRACE(c.mode);
        StrayClientRun r;
        runHostile(c.mode, r);
        expectHandshakeRefused(c, r);
    }
    SCOPED_TRACE("hrr-p384-good");
    StrayClientRun r;
    runHostile("hrr-p384-good", r);
    EXPECT_TRUE(r.connected) << r.log.all() << r.server;
    EXPECT_NE(r.page.find("hostile server"), std::string::npos) << r.log.all();
    // The server checked the second hello (one P-384 share) and heard no complaint.
    EXPECT_EQ(r.server.find("ended:"), std::string::npos) << r.server;
    EXPECT_EQ(r.server.find("client alert 2 "), std::string::npos) << r.server;
}

// A ChangeCipherSpec that comes while the first bytes of a handshake message are still waiting
// for the rest: no record of another type may come between its fragments, and no key change
// before it is whole (RFC 5246 §7.1, RFC 8446 §5.1).
TEST(StrayKeyChange, AChangeCipherSpecAmidAHandshakeMessageIsRefused) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    StrayClientRun r;
    runHostile("ccs-half-message", r);
    expectHandshakeRefused({"ccs-half-message", 10}, r);
    EXPECT_TRUE(r.log.has("E:A record of another type came between the fragments of a handshake message."))
        << r.log.all();
}

// HelloRequests that come while our client negotiates are ignored (RFC 5246 §7.4.1.1): two before
// the first ServerHello, and in a renegotiation one beside the request that starts it, two between
// the new hello and the ServerHello, one inside the server's flight and one behind its Finished. The
// renegotiation completes, the answer comes under its keys, and a HelloRequest after it starts a
// second one (the server checked each Finished of ours). Before, the second queued request failed the
// renegotiation ("Has waiting HELLO_REQUEST") and the server's next messages then broke the connection.
TEST(StrayHelloRequest, IgnoredWhileOurClientNegotiatesAndHonouredAfter) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    StrayClientRun r;
    runHostile("reneg-hello-requests", r);
    ASSERT_TRUE(r.connected) << r.log.all() << r.server;
    EXPECT_EQ(r.page, "HTTP/1.0 200 ok\r\n\r\nhostile server\nagain, after the second renegotiation\n")
        << r.log.all() << r.server;
    EXPECT_NE(r.server.find("\nrenegotiated\nrenegotiated\n"), std::string::npos) << r.server << r.log.all();
    EXPECT_EQ(r.server.find("AssertionError"), std::string::npos) << r.server;
    EXPECT_EQ(r.log.count("I:Ignoring a HelloRequest: this client is negotiating."), 7) << r.log.all();
    EXPECT_FALSE(r.stateKept);

    // A send from a callback of the receive that renegotiates can never see the renegotiation end:
    // it fails at once, saying why, and the renegotiations complete. Before, the connection's
    // transport made it wait its whole time-out for the renegotiation its own thread held up.
    SendingWhileRenegotiating event;
    StrayClientRun sending;
    runHostile("reneg-hello-requests", sending, &event);
    EXPECT_EQ(sending.page, r.page) << sending.log.all() << sending.server;
    ASSERT_TRUE(event.sent);
    EXPECT_FALSE(event.ok);
    EXPECT_TRUE(event.log.has("E:A send from within the TLS renegotiation cannot wait for it to finish."))
        << event.log.all();
    EXPECT_FALSE(event.log.has("E:Timeout waiting for another thread to finish renegotiation.")) << event.log.all();

    // A negotiating client ignores as many as it takes records that carry nothing in a row (32); one
    // more ends the handshake, so that a server cannot keep it waiting for ever.
    StrayClientRun flood;
    runHostile("hello-request-flood", flood);
    expectHandshakeRefused({"hello-request-flood", 10}, flood);
    EXPECT_EQ(flood.log.count("I:Ignoring a HelloRequest: this client is negotiating."), 33) << flood.log.all();
    EXPECT_TRUE(flood.log.has("D:recordKind=HelloRequests during a handshake")) << flood.log.all();
}

// Records that carry nothing the application sees, after the handshake: one more of a kind than a
// client takes in a row (OpenSSL's and BoringSSL's figures), and those no state takes (an empty
// handshake record, a ChangeCipherSpec between handshakes, TLS 1.3 padding alone) end the
// connection with alert 10 (RFC 8446 §5, §5.1, §5.4).
TEST(IdleRecords, OurClientEndsAPeerThatSendsNothingWithoutEnd) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const char *mode : {"idle-empty", "idle-warning", "idle-hello-request", "empty-handshake", "ccs-between",
                             "tls13-idle-empty", "tls13-idle-warning", "tls13-idle-keyupdate", "tls13-empty-handshake",
                             "tls13-ccs-between", "tls13-padding-only"}) {
        SCOPED_TRACE(mode);
        StrayClientRun r;
        runHostile(mode, r);
        expectRefusedAfterHandshake({mode, 10}, r);
        // The HelloRequests the client takes are each refused with a warning first.
        const size_t warnings = std::string(mode) == "idle-hello-request" ? 5 : 0;
        size_t seen = 0;
        for (size_t at = 0; (at = r.server.find("client alert 1 100\n", at)) != std::string::npos; ++at)
            ++seen;
        EXPECT_EQ(seen, warnings) << r.server;
    }
}

// As many of each kind as a client takes in a row, a warning user_canceled and NewSessionTickets
// among them, leave the connection whole.
TEST(IdleRecords, AsManyAsAClientTakesInARowLeaveTheConnectionWhole) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const char *mode : {"idle-legal", "tls13-idle-legal"}) {
        SCOPED_TRACE(mode);
        StrayClientRun r;
        runHostile(mode, r);
        ASSERT_TRUE(r.connected) << r.log.all() << r.server;
        EXPECT_FALSE(r.receiveFailed) << r.log.all();
        EXPECT_EQ(r.page, "HTTP/1.0 200 ok\r\n\r\nhostile server\n") << r.log.all();
        EXPECT_EQ(r.server.find("client alert 2 "), std::string::npos) << r.server;
    }
}

// A handshake message that comes a byte a record between handshakes (RFC 8446 §5.1, §4.6.3): a
// header announcing a length its type cannot have is refused as it arrives (47, as OpenSSL does),
// one that may be that long ends the connection once one more record than a client takes of the
// other kinds in a row completed nothing (10); application data between two fragments of one
// message is refused (10). The answer behind them is never delivered.
TEST(HandshakeFragments, OurClientEndsDribblesAndRefusesDataBetweenFragments) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const char *between = "E:A record of another type came between the fragments of a handshake message.";
    const struct {
        const char *mode;
        int alert;
        const char *why, *count;
    } cases[] = {
        // Refused with its header, before any of the 100 bytes behind it.
        {"tls13-dribble-keyupdate", 47, "E:The handshake message is longer than its type allows.",
         "D:handshakeMessageLen=262143"},
        // The header's record and 32 of the bytes behind it.
        {"tls13-dribble-ticket", 10, "D:recordKind=handshake records that complete no message", "D:inARow=33"},
        {"data-between-fragments", 10, between, "D:contentType=23"},
        {"tls13-data-between-fragments", 10, between, "D:contentType=23"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        StrayClientRun r;
        runHostile(c.mode, r);
        expectRefusedAfterHandshake({c.mode, c.alert}, r);
        EXPECT_TRUE(r.log.has(c.why)) << r.log.all();
        EXPECT_TRUE(r.log.has(c.count)) << r.log.all();
    }
}

// The peer's TLS 1.3 close_notify closes its direction only (RFC 8446 §6.1): the receive after it
// fails, and this side still sends, whole, until it closes.
TEST(CloseNotify, AfterThePeersTls13CloseNotifyOurClientStillSends) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::Peer server;
    ASSERT_TRUE(server.start(pki->hostileServer("tls13-close-first"), 0));
    Socket2 *sock = Socket2::createNewObject();
    ASSERT_NE(sock, nullptr);
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(sock->socket2Connect(StringBuffer("127.0.0.1"), server.readyPort(), true, settings, 5000, sp, log))
        << log.all();
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(sock->sendAllBytes(reinterpret_cast<const uint8_t *>(get.data()), 18, 5000, log, sp));
    DataBuffer page;
    while (!sp.m_closeNotifyReceived && sock->receiveToBuffer(page, 65536, 5000, sp, log)) {}
    ASSERT_TRUE(sp.m_closeNotifyReceived) << log.all();
    EXPECT_FALSE(sock->receiveToBuffer(page, 65536, 5000, sp, log));
    EXPECT_TRUE(log.has("E:Already received close-notify.")) << log.all();
    const std::string after = "sent after the server's close_notify\n";
    EXPECT_TRUE(sock->sendAllBytes(reinterpret_cast<const uint8_t *>(after.data()), static_cast<uint32_t>(after.size()),
                                   5000, log, sp))
        << log.all();
    EXPECT_TRUE(server.waitExit(10000)) << server.output();
    EXPECT_NE(server.output().find("client record 23\n"), std::string::npos) << server.output();
    sock->decRefCount();
}

// Our server against the scripted client in the mode, after a full handshake: it answers as the
// result says, and never takes the request behind what the client sent as data.
void expectServerAnswer(const char *mode, const std::string &result) {
    Scripted s;
    ASSERT_TRUE(s.run(mode)) << s.why << s.output;
    const ServedConnection &served = s.connection();
    ASSERT_TRUE(served.handshake) << served.log;
    EXPECT_EQ(s.result, result) << s.output << summary(served);
    EXPECT_EQ(served.request, "") << served.log;
}

TEST(StrayHandshakeMessage, OurServerRefusesEachAfterTheHandshake) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const struct {
        const char *mode;
        const char *result;
    } cases[] = {
        {"stray-hello-request", "alert 2 10"},
        {"stray-server-hello", "alert 2 10"},
        {"stray-new-session-ticket", "alert 2 10"},
        {"stray-99", "alert 2 10"},
        // OpenSSL answers this one so when it takes renegotiations from clients; by default it
        // declines them with a warning before reading the body.
        {"stray-empty-client-hello", "alert 2 50"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        expectServerAnswer(c.mode, c.result);
    }
}

// Our server takes no more than our client does: one more of a kind than it takes in a row (a
// refused renegotiation among them, each answered with a warning first), and the records no state
// takes, end the connection with alert 10 before the request behind them is read.
TEST(IdleRecords, OurServerEndsAPeerThatSendsNothingWithoutEnd) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string refusals;
    for (int i = 0; i < 5; ++i)
        refusals += "alert 1 100 then ";
    const struct {
        const char *mode;
        std::string result;
    } cases[] = {
        {"idle-empty", "alert 2 10"},
        {"idle-warning", "alert 2 10"},
        {"idle-client-hello", refusals + "alert 2 10"},
        {"empty-handshake", "alert 2 10"},
        {"ccs-between", "alert 2 10"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        expectServerAnswer(c.mode, c.result);
    }
}

// Our server takes a client's hello between handshakes as our client takes the server's messages:
// a header announcing more than a hello may hold is refused as it arrives, one that fits ends the
// connection once 33 records in a row completed nothing, and the request sent between two
// fragments is refused, not served.
TEST(HandshakeFragments, OurServerEndsDribblesAndRefusesDataBetweenFragments) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const struct {
        const char *mode;
        const char *result;
        const char *line;
    } cases[] = {
        {"dribble-client-hello", "alert 2 47", "D:handshakeMessageLen=262143"},
        {"dribble-client-hello-fitting", "alert 2 10", "D:inARow=33"},
        {"data-between-fragments", "alert 2 10",
         "E:A record of another type came between the fragments of a handshake message."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Scripted s;
        ASSERT_TRUE(s.run(c.mode)) << s.why << s.output;
        const ServedConnection &served = s.connection();
        ASSERT_TRUE(served.handshake) << served.log;
        EXPECT_EQ(s.result, c.result) << s.output << summary(served);
        EXPECT_EQ(served.request, "") << served.log;
        EXPECT_NE(served.log.find(c.line), std::string::npos) << served.log;
    }
}

// A handshake that ends between the ChangeCipherSpec and the Finished frees its state, and the
// protection derived for the direction whose ChangeCipherSpec never came: our client when the
// server hangs up before its ChangeCipherSpec, our server when the client hangs up after its own.
TEST(StrayDrop, AFailedHandshakeKeepsNoStateNorPendingProtection) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    StrayClientRun r;
    runHostile("drop-before-ccs", r);
    EXPECT_FALSE(r.connected);
    EXPECT_FALSE(r.stateKept);
    EXPECT_FALSE(r.pendingKept) << r.log.all();

    Scripted s;
    ASSERT_TRUE(s.run("drop-after-ccs")) << s.why << s.output;
    const ServedConnection &served = s.connection();
    EXPECT_FALSE(served.handshake);
    EXPECT_EQ(s.result, "closed") << s.output;
    EXPECT_FALSE(served.handshakeStateKept);
    EXPECT_FALSE(served.pendingProtectionKept) << served.log;
}

} // namespace
