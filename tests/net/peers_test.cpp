// The loopback peers that the TLS, mail and HTTP tests build on: the test PKI as openssl sees it,
// openssl and GnuTLS servers answering their own clients with it, nginx and aiosmtpd answering
// our plain connections, the recording relay and its injection, and the scripted line peer.
#include <cerrno>
#include <fstream>

#include "net/nettest.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/loggedsocket2.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using testsupport::Peer;
using testsupport::runCommand;

namespace {

// Doesn't skip anything itself: it returns null and leaves the reason in *why. The skip is made in
// REQUIRE_PKI.
const testsupport::TestPki *pkiOrSkip(std::string *why) {
    const testsupport::TestPki *pki = testsupport::testPki(why);
    return pki;
}

// A macro, so that the pointer is declared in the test's own scope and the skip statement stands
// in the test body. The name why_pki is fixed, so a second use in the same scope won't compile.
#define REQUIRE_PKI(pki)                                                                                               \
    std::string why_pki;                                                                                               \
    const testsupport::TestPki *pki = pkiOrSkip(&why_pki);                                                             \
    if (!pki) {                                                                                                        \
        SKIP_OR_FAIL() << why_pki;                                                                                     \
    }

} // namespace

TEST(TestPeers, PkiAsOpensslSeesIt) {
    SKIP_WITHOUT_PEER("openssl");
    REQUIRE_PKI(pki);
    // Each row verifies one leaf against ca.crt, with inter.crt supplied as an untrusted
    // intermediate. The extra options add a purpose, a host name or a further intermediate, and a
    // failing row also names the message it must fail with.
    struct Case {
        const char *leaf;
        const char *extra; // verify options
        bool ok;
        const char *error;
    } cases[] = {
        {"srv.crt", "", true, ""},
        {"srv-p256.crt", "", true, ""},
        {"srv-p384.crt", "", true, ""},
        {"srv-pss.crt", "", true, ""},
        {"client.crt", "-purpose sslclient", true, ""},
        {"srv.crt", "-verify_hostname localhost", true, ""},
        {"wronghost.crt", "-verify_hostname localhost", false, "hostname mismatch"},
        {"expired.crt", "", false, "certificate has expired"},
        {"future.crt", "", false, "certificate is not yet valid"},
        {"unknownroot.crt", "", false, "unable to get local issuer certificate"},
        {"cafalse-leaf.crt", "-untrusted " /* notca appended below */, false, "invalid CA certificate"},
    };
    for (const auto &c : cases) {
        std::string extra = c.extra;
        // The path of notca.crt is known only at run time, so the bare option in the table acts as
        // a marker. The comparison is exact and includes the trailing space.
        if (extra == "-untrusted ") extra += pki->file("notca.crt");
        int rc = 0;
        const std::string out = runCommand("openssl verify -CAfile " + pki->file("ca.crt") + " -untrusted " +
                                               pki->file("inter.crt") + " " + extra + " " + pki->file(c.leaf) + " 2>&1",
                                           &rc);
        EXPECT_EQ(rc == 0, c.ok) << c.leaf << ": " << out;
        // A non-zero exit could also come from a missing file or a bad option. Looking for the
        // message shows that the leaf was refused for the intended reason.
        if (!c.ok) {
            EXPECT_NE(out.find(c.error), std::string::npos) << c.leaf << ": " << out;
        }
    }
}

TEST(TestPeers, OpensslAndGnutlsServersAnswerTheirClients) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("gnutls-serv");
    REQUIRE_PKI(pki);
    const int p1 = testsupport::freeTcpPort();
    Peer sServer;
    // The client below is given only ca.crt, so the server has to send inter.crt along with its
    // leaf for the client to build the path.
    ASSERT_TRUE(sServer.start("openssl s_server -accept 127.0.0.1:" + std::to_string(p1) + " -cert " +
                                  pki->file("srv.crt") + " -cert_chain " + pki->file("inter.crt") + " -key " +
                                  pki->file("srv.key") + " -www -quiet",
                              p1))
        << sServer.output();
    int rc = 0;
    // The echo supplies one line and then the end of the input, so s_client doesn't sit waiting
    // for more. The exit code is collected but not compared; the verification line in the output
    // decides.
    std::string out = runCommand("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(p1) + " -CAfile " +
                                     pki->file("ca.crt") + " -verify_return_error -servername localhost 2>&1",
                                 &rc);
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;

    const int p2 = testsupport::freeTcpPort();
    Peer gnutls;
    ASSERT_TRUE(gnutls.start("gnutls-serv --http --port " + std::to_string(p2) + " --x509certfile " +
                                 pki->file("srv-p256.chain.crt") + " --x509keyfile " + pki->file("srv-p256.key"),
                             p2))
        << gnutls.output();
    // The client connects by the name localhost, which it also checks against the certificate.
    // Here too the output text decides, not rc.
    out = runCommand(
        "echo | gnutls-cli --x509cafile " + pki->file("ca.crt") + " -p " + std::to_string(p2) + " localhost 2>&1", &rc);
    EXPECT_NE(out.find("Handshake was completed"), std::string::npos) << out;
}

TEST(TestPeers, NginxServesAPlainConnection) {
    nettest::Nginx nginx;
    std::string why;
    if (!nginx.start(&why)) {
        SKIP_OR_FAIL() << why;
    }
    const int http = nginx.httpPort();
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("localhost"), http, false, settings, 5000, sp, log));
    // The empty line ends the request. "Connection: close" asks the server not to keep the
    // connection open after its response.
    const std::string req = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(s->sendAllBytes(reinterpret_cast<const uint8_t *>(req.data()), uint32_t(req.size()), 5000, log, sp));
    StringBuffer match("\r\n\r\n"), headers;
    // Reads as far as the empty line that ends the headers; the test doesn't look at the body.
    ASSERT_TRUE(s->receiveUntilMatchSb(match, headers, 5000, sp, log));
    // rfind with position 0 can match only at the very start, so this is a starts-with check. The
    // peer tests use it the same way for the SMTP greeting.
    EXPECT_EQ(nettest::str(headers).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << nettest::str(headers);
}

TEST(TestPeers, AiosmtpdGreetsThroughTheRecordingRelay) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    REQUIRE_PKI(pki);
    // A failed import makes Python print an exception name such as ModuleNotFoundError, which
    // contains "Error". A successful import prints nothing.
    if (runCommand("/usr/bin/python3 -c 'import aiosmtpd' 2>&1").find("Error") != std::string::npos) {
        SKIP_OR_FAIL() << "python3-aiosmtpd is not installed";
    }
    testsupport::TempDir work;
    const int smtps = testsupport::freeTcpPort(), submission = testsupport::freeTcpPort();
    Peer smtpd;
    ASSERT_TRUE(smtpd.start("/usr/bin/python3 " + testsupport::peerScript("smtpd_test.py") + " " +
                                pki->file("srv.chain.crt") + " " + pki->file("srv.key") + " " + work.file("spool") +
                                " " + std::to_string(smtps) + " " + std::to_string(submission),
                            0))
        << smtpd.output();
    Peer relay;
    // The client talks to the relay, which passes the bytes on to smtpd's submission port and
    // records them under the "rec" prefix. smtpd is therefore started first, and the client takes
    // its port from relay.readyPort().
    ASSERT_TRUE(relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " +
                                std::to_string(submission) + " " + work.file("rec"),
                            0))
        << relay.output();

    LoggedSocket2 ls;
    ls.m_keepSessionLog = true;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(ls.connectSocket(StringBuffer("127.0.0.1"), relay.readyPort(), false, settings, 5000, sp, log));
    StringBuffer crlf("\r\n"), line;
    ASSERT_TRUE(ls.receiveUntilMatchSb(crlf, line, 5000, sp, log));
    EXPECT_EQ(nettest::str(line).rfind("220 ", 0), 0u) << nettest::str(line);
    const std::string ehlo = "EHLO client.quorvel.test\r\n";
    ASSERT_TRUE(ls.sendAllBytes(reinterpret_cast<const uint8_t *>(ehlo.data()), uint32_t(ehlo.size()), 5000, log, sp));
    // Lines of a multi-line SMTP reply begin with "250-", and only the last has a space after the
    // code. Matching "250 " therefore runs through the whole list of extensions, and the next read
    // takes the rest of that last line.
    StringBuffer last("250 "), reply;
    ASSERT_TRUE(ls.receiveUntilMatchSb(last, reply, 5000, sp, log));
    ASSERT_TRUE(ls.receiveUntilMatchSb(crlf, line, 5000, sp, log));
    EXPECT_NE(nettest::str(reply).find("STARTTLS"), std::string::npos) << nettest::str(reply);
    ls.closeSocket(false, false, 100, log, nullptr, false);
    // The client-to-server record must equal the EHLO line byte for byte, so neither the socket
    // nor the relay may add anything.
    EXPECT_EQ(testsupport::readFile(work.file("rec.c2s")), ehlo);
}

TEST(TestPeers, RelayInjectsAfterTheServersFirstLine) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript server;
    // The doubled backslashes hand the script a literal \r\n escape, which it turns into a line
    // break inside a single step. That is how two server lines leave in one piece; the step's
    // closing CRLF is added by the peer.
    ASSERT_TRUE(server.start({">SSH-2.0-scripted\\r\\nsecond", "<=hello", ">bye"}));
    testsupport::TempDir dir;
    Peer relay;
    // The line to inject is passed in hex, so its CRLF gets through the command line intact.
    ASSERT_TRUE(relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " +
                                std::to_string(server.port()) + " " + dir.file("cap") + " " +
                                nettest::hex("forged\r\n") + " 1",
                            0));
    const int fd = nettest::connectLoopback(relay.readyPort());
    ASSERT_GE(fd, 0);
    // Seven bytes are the five letters and CRLF. MSG_NOSIGNAL turns a write to a closed connection
    // into an error return instead of a SIGPIPE that would end the test program.
    ASSERT_EQ(::send(fd, "hello\r\n", 7, MSG_NOSIGNAL), 7);
    // Both server lines come in one piece: the forged line still goes between them.
    EXPECT_EQ(nettest::readAll(fd), "SSH-2.0-scripted\r\nforged\r\nsecond\r\nbye\r\n");
    ::close(fd);
    EXPECT_TRUE(server.waitExit());
    EXPECT_EQ(server.events(), "");
    // The server-to-client record holds what the server sent, without the forged line that the
    // client received.
    EXPECT_EQ(testsupport::readFile(dir.file("cap.s2c")), "SSH-2.0-scripted\r\nsecond\r\nbye\r\n");
}

TEST(TestPeers, LineScriptHoldsTheClientToItsLines) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // A ">" step sends a line, "<=" wants exactly that line and "<~" wants a match for a pattern.
    // The strings after ">data" are sent as a block up to the lone ".", with leading dots doubled,
    // so ".hidden" arrives as "..hidden".
    const std::vector<std::string> pop3 = {
        ">+OK ready",     "<=USER ticket",
        ">+OK",           "<~PASS \\S+",
        ">+OK 1 message", "<=RETR 1",
        ">+OK",           ">data",
        "Subject: x",     "",
        ".hidden",        ".",
    };
    const std::string greeting = "+OK ready\r\n";
    // The answer stops at the first step the client fails, and events then names the connection,
    // the step and what came instead. A bare LF, for example, gets only the greeting, and its
    // event shows b'USER ticket\n'.
    const struct {
        const char *name;
        std::string sent, answer, events;
    } cases[] = {
        {"the expected lines", "USER ticket\r\nPASS s3cret-P@ss\r\nRETR 1\r\nQUIT\r\n",
         greeting + "+OK\r\n+OK 1 message\r\n+OK\r\nSubject: x\r\n\r\n..hidden\r\n.\r\n+OK bye\r\n", ""},
        {"another command", "USER other\r\n", greeting, "conn1 <=USER ticket: got b'USER other\\r\\n'\n"},
        {"a bare LF", "USER ticket\n", greeting, "conn1 <=USER ticket: got b'USER ticket\\n'\n"},
        {"no match for the pattern", "USER ticket\r\nPASS\r\n", greeting + "+OK\r\n",
         "conn1 <~PASS \\S+: got b'PASS\\r\\n'\n"},
        {"the end of the stream", "USER ticket\r\n", greeting + "+OK\r\n", "conn1 <~PASS \\S+: eof\n"},
    };
    testsupport::LineScriptOptions options;
    // QUIT isn't a step of the script. This reply answers it, as the first case shows with its
    // fourth command.
    options.quitReply = "+OK bye";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case starts the script from its first step and makes the client
        // connection number 1, the number used in events and in received(1).
        testsupport::LineScript peer;
        ASSERT_TRUE(peer.start(pop3, options));
        const int fd = nettest::connectLoopback(peer.port());
        ASSERT_GE(fd, 0);
        // All commands go out at once, without waiting for replies, and then the sending side is
        // closed. The last case depends on that: the peer must see the end of the stream where it
        // wants PASS, while the client can still read the answers.
        ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        ::shutdown(fd, SHUT_WR);
        EXPECT_EQ(nettest::readAll(fd), c.answer);
        ::close(fd);
        EXPECT_TRUE(peer.waitExit());
        EXPECT_EQ(peer.events(), c.events);
        EXPECT_EQ(peer.received(1), c.sent);
    }
    testsupport::LineScript typo;
    // The first step is valid, so a refusal here shows that start checks later steps too, before a
    // client has connected.
    EXPECT_FALSE(typo.start({"<=USER ticket", "!sned 00"})) << "a step it does not know";
}

TEST(TestPeers, LineScriptHalfClosesAndResets) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "::1" : "127.0.0.1");
        testsupport::LineScript peer;
        testsupport::LineScriptOptions options;
        options.ipv6 = ipv6;
        // "=" separates the scripts of two connections. The first sends "hi", closes its sending
        // side and still reads two bytes; the second sends "bye" and resets. The bytes are written
        // in hex, 6869 for "hi".
        ASSERT_TRUE(peer.start({"!send 6869", "!shutdown", "!recv 2", "=", "!reset 627965"}, options));
        // Starts at -1 so that the 0 expected after the first read must have been written by
        // readAll.
        int error = -1;
        const int halfClosed = nettest::connectLoopback(peer.port(), ipv6);
        ASSERT_GE(halfClosed, 0);
        EXPECT_EQ(nettest::readAll(halfClosed, 1 << 20, &error), "hi");
        EXPECT_EQ(error, 0) << "the end of the stream, while the peer still reads";
        // The peer has closed only its own direction, so the client can still send the two bytes
        // that "!recv 2" waits for.
        EXPECT_EQ(::send(halfClosed, "ok", 2, MSG_NOSIGNAL), 2);
        ::close(halfClosed);
        const int reset = nettest::connectLoopback(peer.port(), ipv6);
        ASSERT_GE(reset, 0);
        // The data sent before the reset still arrives. What sets this apart from an orderly end
        // is the error: ECONNRESET here, 0 on the first connection.
        EXPECT_EQ(nettest::readAll(reset, 1 << 20, &error), "bye");
        EXPECT_EQ(error, ECONNRESET);
        ::close(reset);
        EXPECT_TRUE(peer.waitExit());
        // Connections are counted from 1, so this is the half-closed one.
        EXPECT_EQ(peer.received(1), "ok");
        EXPECT_EQ(peer.events(), "");
    }
}
