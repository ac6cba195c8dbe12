// The POP3 session against the scripted server in POP3 mode: greetings, replies and RETR bodies,
// STLS, the retry over STLS, and the logins with their exact transcripts and masked log lines.
#include <functional>

#include "mail/pop3test.h"

using namespace mailtest;
using namespace pop3test;
using namespace sarvik;

namespace {

// One scripted exchange: op sends a single command, serverSteps play the reply, and the last three
// fields hold what the caller must see.
struct ReplyCase {
    const char *name;
    std::vector<std::string> serverSteps; // after the greeting and the client's command line
    // Returns the command's result and puts the reply in the string, so one-line, multi-line and
    // RETR commands can share one table.
    std::function<bool(Session &, std::string &)> op;
    bool ok;
    // Compared on failure too, so an op has to hand over whatever was received even when it
    // returns false.
    std::string out;
    const char *error; // expected error line, or null
};

bool oneLine(Session &s, std::string &out) {
    StringBuffer reply;
    const bool ok = s.pop.cmdOneLine(StringBuffer("NOOP\r\n"), s.log, s.sp, reply);
    out = str(reply);
    return ok;
}

bool multiLine(Session &s, std::string &out) {
    StringBuffer reply;
    // The terminator begins with a CRLF, which the status line's own ending can supply:
    // "+OK\r\n.\r\n" is a complete empty reply.
    const bool ok = s.pop.cmdMultiLine(StringBuffer("UIDL\r\n"), s.log, s.sp, reply, true, "\r\n.\r\n");
    out = str(reply);
    return ok;
}

// Joins status and body with "|" so a case shows where the split falls. In "+OK\r\n|ab\r\n.\r\n"
// the status keeps its CRLF and the body keeps the final dot line.
bool retr(Session &s, std::string &out) {
    StringBuffer status;
    DataBuffer body;
    const bool ok = s.pop.cmdRetr(StringBuffer("RETR 1\r\n"), s.log, s.sp, status, body);
    // The size is passed explicitly, so the body needs no closing NUL and zero bytes in it would
    // survive.
    out = str(status) + "|" + std::string(reinterpret_cast<const char *>(body.getData()), body.getSize());
    return ok;
}

// Each case gets its own server and session, so a stalled or refused exchange cannot leak into the
// next. A failed ASSERT returns from this helper and skips the remaining cases.
void runReplyCases(const std::vector<ReplyCase> &cases) {
    for (const ReplyCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        // The bare "<" takes the client's command whatever its text, since the ops send NOOP, UIDL
        // or RETR 1.
        std::vector<std::string> steps = greet() + std::vector<std::string>{"<"} + c.serverSteps;
        ASSERT_TRUE(startPop3(srv, steps));
        // Declared between server and session: it needs the server's marker, is in place before
        // open() and is destroyed only after the session.
        InjectedTime t(srv.silentMarker());
        Session s(srv.port());
        ASSERT_TRUE(s.open()) << s.log.all();
        std::string out;
        EXPECT_EQ(c.op(s, out), c.ok) << s.log.all();
        EXPECT_EQ(out, c.out);
        // A null error only skips this check; it does not assert that the log is free of errors.
        if (c.error) {
            EXPECT_TRUE(s.log.hasError(c.error)) << s.log.all();
        }
        // The client side is closed before waiting, so the server is not left with an open
        // connection while the test waits for it to exit.
        s.pop.closeQuiet(s.sp, s.log);
        EXPECT_TRUE(srv.waitExit()) << srv.events();
    }
}

} // namespace

TEST(Pop3Session, Greetings) {
    SKIP_WITHOUT_PYTHON();
    const struct {
        const char *greeting;
        bool ok;
        const char *error;
    } cases[] = {
        {"+ok hello", true, nullptr},
        {"+OK POP3 ready", true, nullptr},
        {"* OK IMAP4rev1 ready", false, "This seems to be an IMAP server, and not a POP3 server..."},
        {"-ERR busy", false, "POP3 response indicates failure."},
    };
    // The status word matches in any letter case, yet the stored greeting keeps the server's
    // spelling: "+ok hello" is accepted and comes back unchanged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.greeting);
        ScriptServer srv;
        ASSERT_TRUE(startPop3(srv, greet(c.greeting)));
        Session s(srv.port());
        EXPECT_EQ(s.open(), c.ok) << s.log.all();
        if (c.error) {
            EXPECT_TRUE(s.log.hasError(c.error)) << s.log.all();
        }
        if (c.ok) {
            EXPECT_EQ(str(s.pop.getGreeting()), c.greeting);
        }
        s.pop.closeQuiet(s.sp, s.log);
        EXPECT_TRUE(srv.waitExit()) << srv.events();
    }
}

TEST(Pop3Session, RepliesAndBodies) {
    SKIP_WITHOUT_PYTHON();
    // A sent step gets a CRLF unless it ends in "\c": ">a\c" then ">b\r\n.\r\n\c" arrive as
    // "ab\r\n.\r\n". RETR bodies come back raw, with doubled dots and the terminator left in. The
    // "sig>" case pins a terminator directly after ">": "sig>.\r\n" ends the message and is
    // returned as "sig>\r\n.\r\n". The stalled case fails but still returns the partial text.
    runReplyCases({
        {"continuation alone", {">+ "}, oneLine, true, "+ \r\n", nullptr},
        {"continuation with text", {">+ more"}, oneLine, false, "+ more\r\n", "POP3 response indicates failure."},
        {"error reply", {">-ERR no"}, oneLine, false, "-ERR no\r\n", "POP3 response indicates failure."},
        {"multi-line", {">+OK\r\n1 a\r\n2 b\r\n."}, multiLine, true, "+OK\r\n1 a\r\n2 b\r\n.\r\n", nullptr},
        {"multi-line empty", {">+OK\r\n."}, multiLine, true, "+OK\r\n.\r\n", nullptr},
        {"multi-line refused", {">-ERR no"}, multiLine, false, "-ERR no\r\n", "Non-success POP3 response status line."},
        {"dot-stuffed lines kept", {">+OK\r\n..a\r\n.\r\n\\c"}, retr, true, "+OK\r\n|..a\r\n.\r\n", nullptr},
        // A lone terminator is an empty message, not a wait for more.
        {"empty message", {">+OK\r\n.\r\n\\c"}, retr, true, "+OK\r\n|.\r\n", nullptr},
        {"body after status in pieces",
         {">+OK", ">a\\c", ">b\r\n.\r\n\\c"},
         retr,
         true,
         "+OK\r\n|ab\r\n.\r\n",
         nullptr},
        {"last line ends in >", {">+OK\r\nsig>.\r\n\\c", "!silent"}, retr, true, "+OK\r\n|sig>\r\n.\r\n", nullptr},
        {"stalled body",
         {">+OK\r\npart", "!silent"},
         retr,
         false,
         "+OK\r\n|part\r\n",
         "Receive until matching . failed"},
        {"refused RETR",
         {">-ERR no such message"},
         retr,
         false,
         "-ERR no such message\r\n|",
         "Non-success POP3 response status line"},
    });
}

TEST(Pop3Session, LineOverTheCapClosesTheConnection) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The oversized line is the greeting itself: 4 bytes of "+OK " plus 65536 make 65540, past the
    // 65536 limit, so open() has to fail.
    ASSERT_TRUE(startPop3(srv, {">+OK " + std::string(65536, 'x')}));
    Session s(srv.port());
    EXPECT_FALSE(s.open());
    EXPECT_TRUE(
        s.log.hasError("POP3 reply too large (limits: 65536 bytes a line, 268435456 bytes a reply); the connection is "
                       "closed."))
        << s.log.all();
    // The session must have dropped the connection by itself; the test makes no close call.
    EXPECT_FALSE(s.pop.isConnected(s.log));
    EXPECT_TRUE(srv.waitExit()) << srv.events();
}

TEST(Pop3Session, StlsAndQuit) {
    SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> capa = {"<=CAPA", ">+OK\r\nSTLS\r\nUSER\r\n."};
    const struct {
        const char *name;
        std::vector<std::string> steps;
        bool ok;
        const char *received;
        const char *error;
    } cases[] = {
        {"upgrade, login, quit",
         greet() + capa +
             std::vector<std::string>{"<=STLS", ">+OK begin TLS", "!tls", "<=USER u", ">+OK", "<=PASS s3cret-P@ss",
                                      ">+OK in"},
         true, "CAPA\r\nSTLS\r\nUSER u\r\nPASS s3cret-P@ss\r\nQUIT\r\n", nullptr},
        {"refused", greet() + capa + std::vector<std::string>{"<=STLS", ">-ERR not now"}, false, "CAPA\r\nSTLS\r\n",
         "Failed to get STLS response"},
        {"bytes injected before TLS",
         greet() + capa + std::vector<std::string>{"<=STLS", ">+OK begin TLS\r\n+OK fake", "!recv-all"}, false,
         "CAPA\r\nSTLS\r\n", "The server sent data after its STLS reply and before TLS; the connection is closed."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        ASSERT_TRUE(startPop3(srv, c.steps, true));
        Session s(srv.port());
        // Has to be set before ensure(), which then asks for CAPA and STLS ahead of any login.
        s.pop.m_pop3Stls = true;
        const bool ok = s.ensure();
        EXPECT_EQ(ok, c.ok) << s.log.all();
        if (ok) {
            EXPECT_TRUE(s.quit()) << s.log.all();
        }
        EXPECT_FALSE(s.pop.isConnected(s.log));
        if (c.error) {
            EXPECT_TRUE(s.log.hasError(c.error)) << s.log.all();
        }
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        // Read after the server has exited, so the transcript is complete. The exact match also
        // proves that a failed STLS is followed by neither USER nor PASS, so the password never
        // goes out in clear.
        EXPECT_EQ(srv.received(1), c.received);
        // The password does appear in the successful transcript, so the log is checked for it
        // separately.
        s.expectNoSecret(kPassword);
    }
}

TEST(Pop3Session, RequiresSslRetriesOnceOverStls) {
    SKIP_WITHOUT_PYTHON();
    // The two refusals differ in case, "REQUIRES SSL" here and "requires ssl" below, and both must
    // be recognised.
    const std::vector<std::string> refused =
        greet() +
        std::vector<std::string>{"<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">-ERR [AUTH] Plaintext login REQUIRES SSL"};
    // Stops before PASS so that each block can append its own answer to the login. The "=" step
    // placed before it separates the two connections.
    const std::vector<std::string> overStls =
        greet() + std::vector<std::string>{"<=CAPA", ">+OK\r\nSTLS\r\n.", "<=STLS", ">+OK", "!tls", "<=USER u", ">+OK"};
    {
        SCOPED_TRACE("retry succeeds");
        ScriptServer srv;
        ASSERT_TRUE(startPop3(srv,
                              refused + std::vector<std::string>{"="} + overStls +
                                  std::vector<std::string>{"<=PASS s3cret-P@ss", ">+OK in"},
                              true));
        Session s(srv.port());
        EXPECT_TRUE(s.ensure()) << s.log.all();
        EXPECT_TRUE(s.log.has("I:Will retry with POP3 STLS..."));
        // The flag was off at the start; a successful retry leaves it on, while a second refusal
        // puts it back to off.
        EXPECT_TRUE(s.pop.m_pop3Stls);
        // Logged in: nothing more is sent.
        EXPECT_TRUE(s.ensure());
        EXPECT_TRUE(s.quit());
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        // The second connection starts again at CAPA, so the retry reconnects instead of upgrading
        // the refused connection. A single USER and PASS confirms that the repeated ensure() sent
        // nothing.
        EXPECT_EQ(srv.received(2), "CAPA\r\nSTLS\r\nUSER u\r\nPASS s3cret-P@ss\r\nQUIT\r\n");
    }
    {
        SCOPED_TRACE("second refusal");
        ScriptServer srv;
        ASSERT_TRUE(startPop3(srv,
                              refused + std::vector<std::string>{"="} + overStls +
                                  std::vector<std::string>{"<=PASS s3cret-P@ss", ">-ERR requires ssl"},
                              true));
        Session s(srv.port());
        EXPECT_FALSE(s.ensure());
        // Exactly one retry message: a refusal over STLS must end the attempt, not start another
        // round.
        EXPECT_EQ(s.log.count("I:Will retry with POP3 STLS..."), 1);
        EXPECT_TRUE(s.log.hasError("POP3 authentication requires SSL/TLS"));
        EXPECT_FALSE(s.pop.m_pop3Stls);
        s.pop.closeQuiet(s.sp, s.log);
        EXPECT_TRUE(srv.waitExit()) << srv.events();
    }
}

TEST(Pop3Session, CommandWithControlBytesIsNotSent) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    ASSERT_TRUE(startPop3(srv, greet() + std::vector<std::string>{"<=NOOP", ">+OK"}));
    Session s(srv.port());
    ASSERT_TRUE(s.open());
    StringBuffer reply;
    // Three ways to break the rule: a second command after the first CRLF, a NUL inside the line,
    // and no CRLF at all. The length 8 counts NOOP, the NUL, x and CRLF; without it the string
    // would stop at the NUL.
    for (const std::string &cmd :
         {std::string("NOOP\r\nDELE 1\r\n"), std::string("NOOP\0x\r\n", 8), std::string("NOOP")}) {
        StringBuffer line;
        ASSERT_TRUE(line.appendN(cmd.data(), cmd.size()));
        EXPECT_FALSE(s.pop.cmdOneLine(line, s.log, s.sp, reply));
    }
    EXPECT_EQ(
        s.log.countError("The POP3 command is not one CRLF-ended line without control characters; nothing was sent."),
        3);
    // A rejected command must leave the session usable, so a valid NOOP still goes through on the
    // same connection.
    EXPECT_TRUE(s.pop.cmdOneLine(StringBuffer("NOOP\r\n"), s.log, s.sp, reply)) << s.log.all();
    EXPECT_TRUE(s.quit());
    EXPECT_TRUE(srv.waitExit()) << srv.events();
    // One NOOP and the QUIT are all the server saw, which proves that no part of the three
    // rejected lines was sent.
    EXPECT_EQ(srv.received(1), "NOOP\r\nQUIT\r\n");
}

// Nothing is opened here, so no script server or Python is needed and the port number is never
// used. Closing without a connection counts as success, even with a null first argument, while
// reading a reply fails with an error.
TEST(Pop3Session, ClosingWithoutConnection) {
    Session s(1);
    EXPECT_TRUE(s.pop.closePopConnection(nullptr, s.log));
    EXPECT_TRUE(s.log.has("I:No POP3 socket connection exists."));
    StringBuffer out;
    EXPECT_FALSE(s.pop.getOneLineResponse(out, s.log, s.sp, true));
    EXPECT_TRUE(s.log.hasError("no connection."));
    EXPECT_FALSE(s.pop.useSshTunnel(nullptr, s.log));
}
