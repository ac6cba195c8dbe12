// Opening and reusing SMTP connections against the scripted server: the exact bytes the client sent
// for greetings, EHLO and HELO, STARTTLS offered, refused or required, reuse and reconnects.
#include <functional>
#include <memory>

#include "mail/mailtest.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// Drives a mail session through scripted conversations and compares the exact bytes the server
// received on each connection. The first three tests are tables: runConnectCases starts a server
// with a row's steps, applies the row's setup, sends one message, destroys the session and only
// then compares transcripts, status and log text. The later tests do this by hand, because they
// need several sends on one session, a moved clock or two servers. In a script "=" goes on to the
// next connection, so a row with two transcripts expects the client to have connected twice.
const std::string kMessage =
    "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\nSubject: t\r\n\r\nhello\r\n\r\n.\r\n";

struct ConnectCase {
    const char *name;
    std::vector<std::string> steps;
    // Null leaves the session as MailMan makes it. Otherwise it runs before the send, while the
    // settings can still affect how the connection is opened.
    std::function<void(MailMan &)> setup;
    bool ok;
    // Element 0 belongs to connection 1. An empty string means that the client connected but sent
    // nothing.
    std::vector<std::string> received; // per connection
    const char *status;
    std::vector<std::string> logLines; // each must occur in the last-error text
};

// Every row gets its own server and session, so no connection or setting reaches the next row. A
// failed ASSERT_TRUE returns from this helper and skips the remaining rows, while a failed EXPECT
// lets them run.
void runConnectCases(const std::vector<ConnectCase> &cases) {
    for (const ConnectCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        ASSERT_TRUE(srv.start(c.steps));
        std::string log, status;
        {
            // The session must end inside this block: destroying it sends the QUIT that the
            // successful transcripts close with, and waitExit below waits for the server to
            // finish. That is why the log and the status are copied out first.
            MailMan mm(srv.port());
            if (c.setup) c.setup(mm);
            EXPECT_EQ(mm.sendMime("a@x.test", "b@y.test", kMime), c.ok) << mm.lastError();
            log = mm.lastError();
            status = mm.status();
        }
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        // The server counts connections from 1, the vector from 0.
        for (size_t i = 0; i < c.received.size(); ++i)
            EXPECT_EQ(srv.received(static_cast<int>(i + 1)), c.received[i]) << "connection " << i + 1;
        EXPECT_EQ(status, c.status);
        for (const auto &line : c.logLines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

} // namespace

TEST(SmtpConnect, GreetingEhloAndHeloTranscripts) {
    SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> accept = acceptMessage(1);
    // The client speaks only after a good greeting, so a drop or a 554 before that leaves an empty
    // transcript, and it earns one new connection: "dropped twice" ends after two. Once EHLO is
    // out there is no second connection. A 500 to EHLO leads to HELO on the same connection, but a
    // line without a reply code, or a close, ends the connect without trying HELO. In the last row
    // the greeting is read and the bad name stops the client before its first byte.
    runConnectCases({
        {"plain session",
         greetAndEhlo({"8BITMIME", "SIZE 1000000"}) + accept,
         nullptr,
         true,
         {kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {}},
        {"two-line greeting is one reply",
         std::vector<std::string>{">220-mx.test first", ">220 second", "<", ">250 mx.test"} + accept,
         nullptr,
         true,
         {kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {}},
        {"a final line of three digits and CRLF",
         std::vector<std::string>{">220 mx.test", "<", ">250"} + accept,
         nullptr,
         true,
         {kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {}},
        {"dropped at once, retried on a new connection",
         std::vector<std::string>{"!close", "="} + greetAndEhlo({}) + accept,
         nullptr,
         true,
         {"", kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {"Failed to get initial SMTP response..", "Will re-try one time..."}},
        {"greeting 554, retried",
         std::vector<std::string>{">554 go away", "="} + greetAndEhlo({}) + accept,
         nullptr,
         true,
         {"", kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {"Failed SMTP greeting response code."}},
        {"dropped twice",
         {"!close", "=", "!close"},
         nullptr,
         false,
         {"", ""},
         "ConnectionLost",
         {"Failed to get initial SMTP response again."}},
        {"EHLO 500, then HELO",
         std::vector<std::string>{">220 mx.test", "<", ">500 what?", "<", ">250 hello"} + accept,
         nullptr,
         true,
         {kEhlo + "HELO client.test\r\n" + kMessage + "QUIT\r\n"},
         "Success",
         {"Non-success EHLO response."}},
        {"EHLO and HELO refused",
         {">220 mx.test", "<", ">500 what?", "<", ">502 no"},
         nullptr,
         false,
         {kEhlo + "HELO client.test\r\n"},
         "GreetingError",
         {}},
        {"EHLO answered without a reply code ends the connect",
         {">220 mx.test", "<", ">abc hello"},
         nullptr,
         false,
         {kEhlo},
         "GreetingError",
         {}},
        {"EHLO answered by a closed connection",
         {">220 mx.test", "<", "!close"},
         nullptr,
         false,
         {kEhlo},
         "ConnectionLost",
         {}},
        {"an EHLO name with a line break is never sent",
         {">220 mx.test"},
         [](MailMan &mm) { mm.helo("client.test\r\nRSET"); },
         false,
         {""},
         "GreetingError",
         {"The EHLO name holds a space or a control character."}},
    });
}

TEST(SmtpConnect, StartTlsOfferedRefusedOrFailedSendsNothingInClear) {
    SKIP_WITHOUT_PYTHON();
    // Demands STARTTLS whatever the server offers: the rows using it answer EHLO with a bare 250,
    // and the client still sends the command.
    auto explicitTls = [](MailMan &mm) { mm->put_StartTLS(true); };
    // In every failing row the transcript stops at STARTTLS, with neither MAIL FROM nor QUIT after
    // it, so no address or message text leaves unencrypted. The status tells the two ways in
    // apart: "Failed" when the application demanded TLS, "StartTlsFailed" when the client took up
    // the server's offer. Only 220 starts the upgrade, so even a 250 counts as a failure. The last
    // two rows do send in clear, because there was no offer or because the application switched
    // the upgrade off.
    runConnectCases({
        {"explicit STARTTLS answered 454",
         {">220 mx.test", "<", ">250 mx.test", "<", ">454 TLS not available"},
         explicitTls,
         false,
         {kEhlo + "STARTTLS\r\n"},
         "Failed",
         {"Non-success STARTTLS response."}},
        {"explicit STARTTLS answered 503",
         {">220 mx.test", "<", ">250 mx.test", "<", ">503 bad sequence"},
         explicitTls,
         false,
         {kEhlo + "STARTTLS\r\n"},
         "Failed",
         {"A 503 \"Bad sequence of commands\" indicates the mail server has not enabled STARTTLS."}},
        {"offered, then refused",
         greetAndEhlo({"STARTTLS"}) + std::vector<std::string>{"<", ">454 not now"},
         nullptr,
         false,
         {kEhlo + "STARTTLS\r\n"},
         "StartTlsFailed",
         {"The server offered STARTTLS but the upgrade did not happen; closing the connection."}},
        {"offered, then 250 instead of 220",
         greetAndEhlo({"STARTTLS"}) + std::vector<std::string>{"<", ">250 fine"},
         nullptr,
         false,
         {kEhlo + "STARTTLS\r\n"},
         "StartTlsFailed",
         {}},
        {"offered, accepted, the upgrade fails",
         greetAndEhlo({"STARTTLS"}) + std::vector<std::string>{"<", ">220 go", "!close"},
         nullptr,
         false,
         {kEhlo + "STARTTLS\r\n"},
         "StartTlsFailed",
         {"Failed to establish TLS connection."}},
        {"never offered: the clear path",
         greetAndEhlo({"8BITMIME"}) + acceptMessage(1),
         nullptr,
         true,
         {kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {}},
        {"offered, but not wanted",
         greetAndEhlo({"STARTTLS"}) + acceptMessage(1),
         [](MailMan &mm) { mm->put_StartTLSifPossible(false); },
         true,
         {kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {}},
    });
}

TEST(SmtpConnect, ReplyLinesOfHostileShapeCloseTheConnection) {
    SKIP_WITHOUT_PYTHON();
    // A malformed or oversized reply to EHLO leaves only the EHLO in the transcript: no HELO is
    // tried and no QUIT is sent. Each size row trips one limit. A line of 70000 bytes is over
    // 65536. Nine lines of 65000 stay under that limit one by one, but while eight make 520000,
    // the ninth passes 524288 in all. "!manylines 1000" is one line too many and "!manylines 999"
    // just fits, since a final line comes on top of the number given.
    runConnectCases({
        {"three-byte line",
         {">220 mx.test", "<", ">2"},
         nullptr,
         false,
         {kEhlo},
         "GreetingError",
         {"Unrecognized response from SMTP server"}},
        {"bad fourth byte",
         {">220 mx.test", "<", ">250x ok"},
         nullptr,
         false,
         {kEhlo},
         "GreetingError",
         {"Unrecognized response from SMTP server"}},
        {"a line over 64 KiB",
         {">220 mx.test", "<", "!longline 70000"},
         nullptr,
         false,
         {kEhlo},
         "GreetingError",
         {"SMTP reply too large"}},
        {"a reply over 1,000 lines",
         {">220 mx.test", "<", "!manylines 1000"},
         nullptr,
         false,
         {kEhlo},
         "GreetingError",
         {"SMTP reply too large"}},
        {"a reply over 512 KiB in all",
         std::vector<std::string>{">220 mx.test", "<"} + std::vector<std::string>(9, "!longline 65000"),
         nullptr,
         false,
         {kEhlo},
         "GreetingError",
         {"SMTP reply too large (limits: 1000 lines, 65536 bytes a line, 524288 bytes in all); the connection is "
          "closed."}},
        {"a reply of exactly 1,000 lines",
         std::vector<std::string>{">220 mx.test", "<", "!manylines 999"} + acceptMessage(1),
         nullptr,
         true,
         {kEhlo + kMessage + "QUIT\r\n"},
         "Success",
         {}},
    });
}

TEST(SmtpConnect, ReuseWithinSixtySecondsAndReconnectAfterIdle) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // Two messages are scripted on each connection, so a reconnect at the wrong send would show in
    // both transcripts.
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1) + acceptMessage(1) + std::vector<std::string>{"="} +
                          greetAndEhlo({}) + acceptMessage(1) + acceptMessage(1)));
    InjectedTime t;
    {
        MailMan mm(srv.port());
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        // Just under the limit of 60000 ms, so the open connection is used again.
        t.clock.advance(59000);
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        EXPECT_NE(mm.lastError().find("Using existing/open SMTP connection to send email."), std::string::npos);
        // Idle time counts from the last send: 60000 ms after it is already too long, although
        // 59000 was not.
        t.clock.advance(60000);
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        EXPECT_NE(mm.lastError().find("Reconnecting because the connection has been idle for too long."),
                  std::string::npos);
        // The new connection serves the next send in its turn.
        t.clock.advance(1000);
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        EXPECT_NE(mm.lastError().find("Using existing/open SMTP connection to send email."), std::string::npos);
    }
    ASSERT_TRUE(srv.waitExit());
    // The idle connection is dropped without a QUIT. The second one gets its QUIT when the session
    // is destroyed at the end of the block.
    EXPECT_EQ(srv.received(1), kEhlo + kMessage + kMessage);
    EXPECT_EQ(srv.received(2), kEhlo + kMessage + kMessage + "QUIT\r\n");
}

TEST(SmtpConnect, ChangedPortOrLoginOpensANewConnectionAndNoCapabilityCarriesOver) {
    SKIP_WITHOUT_PYTHON();
    // The first server offers pipelining, DSN and AUTH; the second offers nothing.
    ScriptServer first, second;
    // "<3" takes MAIL, RCPT and DATA before the first reply is sent, so a client that waited after
    // MAIL would get no further. After "=" the same server offers only AUTH PLAIN.
    ASSERT_TRUE(first.start(greetAndEhlo({"PIPELINING", "DSN", "AUTH PLAIN"}) +
                            std::vector<std::string>{"<", ">235 ok", "<3", ">250 ok", ">250 ok", ">354 go", "<data",
                                                     ">250 queued", "=", ">220 mx.test", "<", ">250-mx.test",
                                                     ">250 AUTH PLAIN", "<", ">235 ok"} +
                            acceptMessage(1)));
    ASSERT_TRUE(second.start(greetAndEhlo({}) + acceptMessage(1)));
    {
        MailMan mm(first.port());
        mm.login("u", "p");
        // Stays set for all three sends, so whether RET and NOTIFY appear depends only on what the
        // current server offers.
        mm.dsn("SUCCESS", "", "HDRS");
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        // The host and port stay the same; the new user name alone forces a new connection,
        // because the open one is logged in as "u".
        mm.login("other", "p");
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        EXPECT_NE(mm.lastError().find("SMTP username changed."), std::string::npos) << mm.lastError();
        // With an empty login the third connection goes from EHLO straight to MAIL FROM.
        mm.login("", "");
        mm->put_SmtpPort(second.port());
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        EXPECT_NE(mm.lastError().find("SMTP port changed."), std::string::npos);
    }
    ASSERT_TRUE(first.waitExit());
    ASSERT_TRUE(second.waitExit());
    const std::string pipelined = "MAIL FROM:<a@x.test> RET=HDRS\r\nRCPT TO:<b@y.test> NOTIFY=SUCCESS\r\nDATA\r\n"
                                  "Subject: t\r\n\r\nhello\r\n\r\n.\r\n";
    EXPECT_EQ(first.received(1), kEhlo + "AUTH PLAIN dQB1AHA=\r\n" + pipelined);
    // Plain MAIL and RCPT lines, though the DSN settings are still there: the capabilities learned
    // on connection 1 must not outlive it. Neither connection to this server ends with QUIT, as a
    // changed login or port just drops it.
    EXPECT_EQ(first.received(2), kEhlo + "AUTH PLAIN b3RoZXIAb3RoZXIAcA==\r\n" + kMessage);
    EXPECT_EQ(second.received(1), kEhlo + kMessage + "QUIT\r\n");
}

TEST(SmtpConnect, CloseSmtpConnectionSendsQuitOnlyWhenConnected) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1)));
    MailMan mm(srv.port());
    // With nothing connected the call succeeds and does nothing; the last call of the test repeats
    // this after a close.
    EXPECT_TRUE(mm->closeSmtpConnectionEntry(nullptr));
    ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
    EXPECT_TRUE(mm->closeSmtpConnectionEntry(nullptr));
    // The session is still alive here, so the QUIT comes from the explicit close and not from the
    // destructor.
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1), kEhlo + kMessage + "QUIT\r\n");
    EXPECT_TRUE(mm->closeSmtpConnectionEntry(nullptr));
}

TEST(SmtpConnect, DestroyingTheSessionWaitsAtMostFiveSecondsForTheGoodbye) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The server reads the QUIT and then never answers it.
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1) + std::vector<std::string>{"<", "!silent"}));
    InjectedTime t(srv.silentMarker());
    // Held by pointer so that the destruction can be set off, and timed, at a chosen point.
    auto mm = std::make_unique<MailMan>(srv.port());
    ASSERT_TRUE(mm->sendMime("a@x.test", "b@y.test", kMime)) << mm->lastError();
    const uint64_t before = t.clock.nowMs();
    mm.reset();
    // Both bounds matter: the session does wait for the reply to QUIT, and it gives up after five
    // seconds rather than after the read time-out.
    EXPECT_GE(t.clock.nowMs() - before, 5000u);
    EXPECT_LT(t.clock.nowMs() - before, 6000u);
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1), kEhlo + kMessage + "QUIT\r\n");
}
