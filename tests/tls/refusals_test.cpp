// What the client refuses from a server that misbehaves on purpose (tests/peers/tls_hostile.py, a
// TLS server of its own on python3-cryptography) and from an on-path attacker (the recording relay
// slipping a forged record in front of s_server's answer): each refusal with its alert, its
// connect-fail reason and its line. The hostile server's well-behaved modes show the server
// itself is sound.

#include "tls/tlstest.h"

#include "common/netpeers.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"

using namespace sarvik;
using namespace tlstest;

namespace {

struct Result {
    bool connected = false;
    int reason = 0;
    std::string page;
    RecordingLog log;
};

// Connects to 127.0.0.1:port through a connection object, asks for a page and reads the answer.
void connectAndAsk(int port, Result &r) {
    Socket2 *sock = Socket2::createNewObject();
    ASSERT_NE(sock, nullptr);
    _clsTls settings;
    SocketParams sp(nullptr);
    r.log.setDiag(LogDiag::TlsHandshake, true); // the alerts the client sends are logged
    r.connected = sock->socket2Connect(StringBuffer("127.0.0.1"), port, true, settings, 5000, sp, r.log);
    r.reason = sp.m_connectFailReason;
    if (r.connected) {
        const char *get = "GET / HTTP/1.0\r\n\r\n";
        DataBuffer page;
        if (sock->sendAllBytes(reinterpret_cast<const uint8_t *>(get), 18, 5000, r.log, sp)) {
            while (!sp.m_closeNotifyReceived && sock->receiveToBuffer(page, 65536, 5000, sp, r.log)) {}
        }
        r.page.assign(reinterpret_cast<const char *>(page.getData()), page.getSize());
    }
    sock->decRefCount();
}

TEST(HostileServer, EachMisbehaviourIsRefusedWithItsAlertAndReason) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    const struct {
        const char *mode;
        bool connects, answered;
        int reason;
        const char *line, *alert;
    } cases[] = {
        {"tls12-good", true, true, 0, nullptr, nullptr},
        {"tls13-good", true, true, 0, nullptr, nullptr},
        {"bad-finished", false, false, 116, "E:Verify data in Server FINISHED message is invalid (2).",
         "D:descrip=handshake failure"},
        {"ske-hash-0", false, false, 109, "E:ServerKeyExchange signed with MD5 or without a hash is refused.",
         "D:descrip=illegal parameter"},
        {"tls13-pkcs1-verify", false, false, 0,
         "E:The CertificateVerify signature scheme was not offered or may not sign a TLS 1.3 handshake.",
         "D:descrip=illegal parameter"},
        {"downgrade", false, false, 107, "E:TLS 1.3 was offered, yet the server signals a downgrade.",
         "D:descrip=illegal parameter"},
        {"unoffered-suite", false, false, 105, "E:Server chose a cipher suite that was not offered.",
         "D:descrip=illegal parameter"},
        {"reneg-info", false, false, 105, "E:The server's renegotiation_info is not the one expected.",
         "D:descrip=handshake failure"},
        // The connection stands; the renegotiation fails, and with it the receive.
        {"bad-reneg", true, false, 0, "E:The server's renegotiation_info is not the one expected.",
         "D:descrip=handshake failure"},
        // The server asks to renegotiate without RFC 5746: a warning, and the answer still arrives.
        {"hello-request", true, true, 0, "I:Refusing to renegotiate: the server does not support secure renegotiation.",
         "D:descrip=no renegotiation"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::Peer server;
        ASSERT_TRUE(server.start(pki->hostileServer(c.mode), 0));
        Result r;
        connectAndAsk(server.readyPort(), r);
        EXPECT_EQ(r.connected, c.connects) << r.log.all() << server.output();
        EXPECT_EQ(r.page.find("hostile server") != std::string::npos, c.answered) << r.log.all();
        if (!c.connects) {
            EXPECT_EQ(r.reason, c.reason) << r.log.all();
        }
        if (c.line) {
            EXPECT_TRUE(r.log.has(c.line)) << r.log.all();
        }
        if (c.alert) {
            EXPECT_TRUE(r.log.has(c.alert)) << r.log.all();
        }
        EXPECT_TRUE(server.waitExit(5000)) << server.output();
    }
}

// A server that never answers the client's close_notify: the close gives up after its wait and
// says so, as something common rather than an error, only in verbose logging.
TEST(HostileServer, CloseNotifyNeverAnsweredEndsAfterTheWait) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        testsupport::Peer server;
        ASSERT_TRUE(server.start(pki->hostileServer("silent"), 0));
        Socket2 *sock = Socket2::createNewObject();
        ASSERT_NE(sock, nullptr);
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(sock->socket2Connect(StringBuffer("127.0.0.1"), server.readyPort(), true, settings, 5000, sp, log))
            << log.all();
        const char *get = "GET / HTTP/1.0\r\n\r\n";
        DataBuffer page;
        ASSERT_TRUE(sock->sendAllBytes(reinterpret_cast<const uint8_t *>(get), 18, 5000, log, sp));
        ASSERT_TRUE(sock->receiveToBuffer(page, 65536, 5000, sp, log)) << log.all();
        log.setVerbose(verbose);
        EXPECT_FALSE(sock->closeConnection(true, true, 300, log, nullptr, false));
        EXPECT_EQ(log.has("I:Did not receive SSL/TLS close notify (this is common and not an error)."), verbose)
            << log.all();
        sock->decRefCount();
        EXPECT_TRUE(server.waitExit(5000)) << server.output();
    }
}

TEST(OnPathAttacker, ForgedRecordsAheadOfTheServersAnswer) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    const struct {
        const char *name, *inject;
        const char *line, *alert;
    } cases[] = {
        {"application data in clear before the handshake", "170303000568656c6c6f",
         "E:Received application data before the handshake protected the connection.", "D:descrip=unexpected message"},
        {"a record longer than any TLS 1.2 record", "1603034801", "E:TLS record length is above the maximum.",
         "D:descrip=record overflow"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = testsupport::freeTcpPort();
        testsupport::Peer server, relay;
        testsupport::TempDir dir;
        ASSERT_TRUE(server.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -www -cert " +
                                     pki->file("srv.crt") + " -key " + pki->file("srv.key"),
                                 port));
        ASSERT_TRUE(relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " +
                                    std::to_string(port) + " " + dir.file("cap") + " " + c.inject,
                                0));
        Result r;
        connectAndAsk(relay.readyPort(), r);
        EXPECT_FALSE(r.connected);
        EXPECT_TRUE(r.log.has(c.line)) << r.log.all();
        EXPECT_TRUE(r.log.has(c.alert)) << r.log.all();
        // The server's answer could not be read: the connection retries once without TLS 1.3
        // (and with the fallback signal), and the attacker's record ends that one too.
        EXPECT_TRUE(r.log.has("E:Failed to read the TLS server hello.  Retry without TLS 1.3"));
        EXPECT_EQ(r.reason, 103);
    }
}

} // namespace
