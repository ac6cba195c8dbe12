// A server that accepts the upgrade to TLS and then goes on in its plain-text protocol (a scripted
// POP3 server answering STLS with "+OK" and its ClientHello with another "+OK" line): the client
// refuses the first bytes that start no record with an unexpected_message alert, which the server
// receives, instead of reading them as a record's length and waiting for the rest. And a connection
// made for TLS from its first byte to a port that greets in plain text (an SMTP submission port that
// expects STARTTLS) says so, and is not retried without TLS 1.3, which cannot help.

#include "tls/tlstest.h"

#include "common/netpeers.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"

using namespace sarvik;
using namespace tlstest;

namespace {

std::string lineFrom(Socket2 &s, SocketParams &sp, LogBase &log) {
    StringBuffer crlf("\r\n"), line;
    if (!s.receiveUntilMatchSb(crlf, line, 5000, sp, log)) return "(nothing)";
    return std::string(line.getString(), line.getSize());
}

} // namespace

TEST(PlainTextAfterStls, TheHandshakeEndsAtTheFirstBytesWithUnexpectedMessage) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript pop3;
    // Five bytes of the ClientHello are taken before the plain-text line; the rest, and whatever the
    // client sends after it, are recorded until the client closes.
    ASSERT_TRUE(pop3.start(
        {">+OK POP3 ready", "<=STLS", ">+OK Begin TLS negotiation", "!recv 5", ">+OK Dovecot ready.", "!recv-all"}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    log.setDiag(LogDiag::TlsHandshake, true); // the alerts the client sends are logged
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), pop3.port(), false, settings, 5000, sp, log)) << log.all();
    EXPECT_EQ(lineFrom(*s.get(), sp, log), "+OK POP3 ready\r\n");
    ASSERT_TRUE(s->sendAllBytes(reinterpret_cast<const uint8_t *>("STLS\r\n"), 6, 5000, log, sp));
    EXPECT_EQ(lineFrom(*s.get(), sp, log), "+OK Begin TLS negotiation\r\n");
    EXPECT_FALSE(s->convertToTls(StringBuffer("127.0.0.1"), settings, 5000, sp, log));
    EXPECT_TRUE(log.hasError("Invalid TLS record type.")) << log.all();
    EXPECT_EQ(log.data("contentType"), "43") << "'+'";
    EXPECT_TRUE(log.has("D:descrip=unexpected message")) << log.all();
    s->closeConnectionQuietly(true, false, 100, nullptr);
    ASSERT_TRUE(pop3.waitExit());
    EXPECT_EQ(pop3.events(), "conn1 eof\n");
    // STLS, the ClientHello (one record), then the fatal alert in clear, in a record of version 3.1
    // as every record before the server has chosen one.
    const std::string sent = pop3.received(1);
    ASSERT_GT(sent.size(), 6u + 5u + 7u);
    EXPECT_EQ(sent.substr(0, 6), "STLS\r\n");
    const Bytes hello(sent.begin() + 6, sent.end() - 7);
    ASSERT_GE(hello.size(), 5u);
    EXPECT_EQ(hello[0], kTlsHandshake);
    EXPECT_EQ(size_t(hello[3]) << 8 | hello[4], hello.size() - 5) << "one record";
    EXPECT_EQ(toHex(Bytes(sent.end() - 7, sent.end())), "1503010002020a");
}

TEST(PlainTextOnAnImplicitTlsPort, TheGreetingIsNamedAndNotRetried) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript smtp;
    ASSERT_TRUE(smtp.start({">220 mail.quorvel.test ESMTP ready", "!recv-all"}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    log.setDiag(LogDiag::TlsHandshake, true);
    EXPECT_FALSE(s->socket2Connect(StringBuffer("127.0.0.1"), smtp.port(), true, settings, 5000, sp, log));
    EXPECT_TRUE(log.hasError("The server answered in plain text, not TLS: this port may expect STARTTLS."))
        << log.all();
    EXPECT_FALSE(log.hasError("Invalid TLS record type.")) << log.all();
    EXPECT_FALSE(log.hasError("Failed to read the TLS server hello.  Retry without TLS 1.3")) << log.all();
    EXPECT_EQ(sp.m_connectFailReason, 105);
    ASSERT_TRUE(smtp.waitExit());
    EXPECT_EQ(smtp.events(), "conn1 eof\n");
    // The ClientHello, then the alert in clear, in a record of version 3.1.
    const std::string sent = smtp.received(1);
    ASSERT_GT(sent.size(), 7u);
    EXPECT_EQ(sent[0], kTlsHandshake);
    EXPECT_EQ(toHex(Bytes(sent.end() - 7, sent.end())), "1503010002020a");
}
