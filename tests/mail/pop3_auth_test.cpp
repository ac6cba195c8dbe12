// POP3 logins against the scripted server: the exact lines each login sends, what the log shows in
// their place, the refusals, and credentials that would smuggle in a command.
#include <functional>

#include "mail/pop3test.h"

using namespace mailtest;
using namespace pop3test;
using namespace sarvik;

namespace {

// RFC 1939 section 7: the example timestamp, password and digest.
const char *const kApopGreeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>";
// The digest is the MD5 of the greeting's timestamp, angle brackets included, followed by the
// password set in apopUser; a change to either needs a new digest here.
const char *const kApopLine = "APOP mrose c4c9334bac560ecc979e58001b3e22fb";
// "user=u" 0x01 "auth=Bearer tok" 0x01 0x01 in Base64.
const char *const kXoauth2 = "dXNlcj11AWF1dGg9QmVhcmVyIHRvawEB";

void apopUser(Session &s) {
    (void)s.pop.m_username.setString("mrose");
    s.setPassword("tanstaaf");
    s.pop.m_useApop = true;
}

void token(Session &s, const char *t) {
    XString x(t);
    s.pop.m_oauth2AccessToken.copyFromX(x);
}

// The transcript is checked by the script's own steps.
const std::string kAnyBytes = "?";

// One row of a login table: how the session is set up, what the server says and expects, and what
// must be true afterwards of the result, the bytes sent and the log.
struct LoginCase {
    const char *name;
    const char *greeting;
    // Runs after the Session is built and before it connects, so it can override the default
    // credentials; null keeps them.
    std::function<void(Session &)> setup;
    std::vector<std::string> steps; // after the greeting
    bool ok;
    // The exact bytes of the whole login, line ends included; an empty string demands that nothing
    // was sent, and kAnyBytes skips the comparison.
    std::string received;
    std::vector<std::string> logLines; // each must be in the log
    std::vector<std::string> secrets;  // none may be in the log
};

// Plays each row against a fresh server and a fresh session, so no login state passes from one row
// to the next. A failed ASSERT leaves this function and with it the remaining rows, while a failed
// EXPECT lets the row go on.
void runLoginCases(const std::vector<LoginCase> &cases) {
    for (const LoginCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        ASSERT_TRUE(startPop3(srv, greet(c.greeting) + c.steps));
        Session s(srv.port());
        if (c.setup) c.setup(s);
        // Connects without logging in, so that the login under test is the direct call below and
        // its reply and result can be checked by themselves.
        ASSERT_TRUE(s.open()) << s.log.all();
        StringBuffer reply;
        EXPECT_EQ(s.pop.pop3Authenticate(reply, s.sp, s.log), c.ok) << s.log.all();
        // A refused login must not leave the session believing that it may send mailbox commands.
        EXPECT_EQ(s.pop.isInTransaction(), c.ok);
        for (const std::string &line : c.logLines)
            EXPECT_TRUE(s.log.has(line)) << line << "\n" << s.log.all();
        for (const std::string &secret : c.secrets)
            s.expectNoSecret(secret);
        s.pop.closeQuiet(s.sp, s.log);
        // The server has exited before its transcript is read, so bytes sent late would still show
        // up in the comparison.
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        if (c.received != kAnyBytes) {
            EXPECT_EQ(srv.received(1), c.received);
        }
    }
}

} // namespace

TEST(Pop3Auth, UserPassAndApop) {
    SKIP_WITHOUT_PYTHON();
    const std::vector<std::string> userPass = {"<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">+OK logged in"};
    // Shared by the accepted and the refused logins: after a refused PASS the client must send
    // nothing more.
    const std::string userPassSent = "USER u\r\nPASS s3cret-P@ss\r\n";
    const auto apopOff = [](Session &s) { s.pop.m_useApop = false; };
    // The two refusals of PASS differ only in the server's text, and the one that mentions SSL
    // must give the more specific error. APOP needs both the flag and a usable timestamp: with the
    // flag on but no at sign between the brackets, the client goes on with USER and PASS, whereas
    // an APOP that was sent and refused ends the login.
    runLoginCases({
        {"user and pass",
         "+OK ready",
         nullptr,
         userPass,
         true,
         userPassSent,
         {"D:PopCmdSent=PASS ****", "I:POP3 authentication success"},
         {kPassword}},
        {"wrong password",
         "+OK ready",
         nullptr,
         {"<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">-ERR [AUTH] Authentication failed."},
         false,
         userPassSent,
         {"E:POP3 authentication failed", "D:PASS_response=-ERR [AUTH] Authentication failed.\r\n"},
         {kPassword}},
        {"pass refused for want of TLS",
         "+OK ready",
         nullptr,
         {"<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">-ERR Plaintext authentication requires SSL"},
         false,
         userPassSent,
         {"E:POP3 authentication requires SSL/TLS"},
         {kPassword}},
        {"apop",
         kApopGreeting,
         apopUser,
         {std::string("<=") + kApopLine, ">+OK maildrop has 1 message"},
         true,
         std::string(kApopLine) + "\r\n",
         {"I:APOP is supported.", "I:Using APOP authentication.", "D:PopCmdSent=APOP mrose ****"},
         {"tanstaaf", "c4c9334bac560ecc979e58001b3e22fb"}},
        // No fall-back: USER/PASS would send the password in clear after all.
        {"apop refused is final",
         kApopGreeting,
         apopUser,
         {"<", ">-ERR permission denied"},
         false,
         std::string(kApopLine) + "\r\n",
         {"E:POP3 authentication failed"},
         {"tanstaaf"}},
        {"timestamp without at sign",
         "+OK ready <1896.697170952>",
         [](Session &s) { s.pop.m_useApop = true; },
         userPass,
         true,
         userPassSent,
         {},
         {kPassword}},
        {"apop offered but off", kApopGreeting, apopOff, userPass, true, userPassSent, {"I:APOP is supported."}, {}},
        {"no password",
         "+OK ready",
         [](Session &s) { s.setPassword(""); },
         {},
         false,
         "",
         {"E:Cannot login - username and/or password missing"},
         {}},
    });
}

TEST(Pop3Auth, Xoauth2AndNtlmChoices) {
    SKIP_WITHOUT_PYTHON();
    const std::string oneLine = std::string("AUTH XOAUTH2 ") + kXoauth2;
    const auto tok = [](Session &s) { token(s, "tok"); };
    // The greeting picks the form: after one that names Microsoft Exchange, the command and the
    // Base64 string go on separate lines, otherwise on one. A token that already starts with
    // Bearer must give the same bytes as the bare one, so the word is not doubled. In the last row
    // the script matches the NTLM message by pattern, so its exact bytes are not compared.
    runLoginCases({
        {"one line",
         "+OK ready",
         tok,
         {"<=" + oneLine, ">+OK"},
         true,
         oneLine + "\r\n",
         {"D:PopCmdSent=AUTH XOAUTH2 <base64 string in XOAUTH2 format>"},
         {kXoauth2, "tok"}},
        {"token already has Bearer",
         "+OK ready",
         [](Session &s) { token(s, "Bearer tok"); },
         {"<=" + oneLine, ">+OK"},
         true,
         oneLine + "\r\n",
         {},
         {kXoauth2}},
        {"two steps after an Exchange greeting",
         "+OK The Microsoft Exchange POP3 service is ready.",
         tok,
         {"<=AUTH XOAUTH2", ">+ ", std::string("<=") + kXoauth2, ">+OK"},
         true,
         std::string("AUTH XOAUTH2\r\n") + kXoauth2 + "\r\n",
         {"D:PopCmdSent=<base64 string in XOAUTH2 format>", "D:auth_xoauth2_response_2=+OK\r\n"},
         {kXoauth2}},
        // A refusal sent as a challenge (RFC 7628) gets an empty line; the session stays usable.
        {"refusal as a challenge",
         "+OK ready",
         tok,
         {"<=" + oneLine, ">+ eyJzdGF0dXMiOiI0MDEifQ==", "<=", ">-ERR [AUTH] Authentication failed."},
         false,
         oneLine + "\r\n\r\n",
         {"D:AUTH_XOAUTH2_response=-ERR [AUTH] Authentication failed.\r\n"},
         {kXoauth2}},
        {"token without user name",
         "+OK ready",
         [](Session &s) {
             // A token stands in for the password only; without a user name nothing may be sent.
             token(s, "tok");
             s.pop.m_username.clear();
         },
         {},
         false,
         "",
         {"E:Cannot login - username and/or password missing"},
         {}},
        {"NTLM wins over a token",
         "+OK ready",
         [](Session &s) {
             // With both set, AUTH NTLM goes out first, and its refusal must not lead to a second
             // try with the token.
             token(s, "tok");
             s.pop.m_popSpa = true;
         },
         {"<=AUTH NTLM", ">-ERR unsupported"},
         false,
         "AUTH NTLM\r\n",
         {"E:Failed to get AUTH NTLM response"},
         {}},
        {"NTLM challenge without '+ '",
         "+OK ready",
         [](Session &s) { s.pop.m_popSpa = true; },
         {"<=AUTH NTLM", ">+OK", "<~TlRMTVNTUAAB.*", ">+OK"},
         false,
         kAnyBytes,
         {"E:Bad NTLM Type1 response"},
         {}},
    });
}

// Put into a command as it stands, a name of "u\r\nDELE 1" would reach the server as two lines.
// The byte 0x01 separates fields in the XOAUTH2 string, so a token holding it could add a field. A
// tab can do neither but is refused by the same rule.
TEST(Pop3Auth, ControlBytesInCredentialsSendNothing) {
    SKIP_WITHOUT_PYTHON();
    const struct {
        const char *name;
        std::function<void(Session &)> setup;
    } cases[] = {
        {"user name", [](Session &s) { (void)s.pop.m_username.setString("u\r\nDELE 1"); }},
        {"password", [](Session &s) { s.setPassword("pw\r\nDELE 1"); }},
        {"apop name",
         [](Session &s) {
             // Comes first because it sets the user name too and would overwrite the bad one.
             apopUser(s);
             (void)s.pop.m_username.setString("mrose\nx");
         }},
        {"token", [](Session &s) { token(s, "tok\x01x"); }},
        {"tab in the password", [](Session &s) { s.setPassword("pw\tx"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        // The script has no steps after the greeting, since no login line may arrive; the empty
        // transcript at the end confirms it.
        ASSERT_TRUE(startPop3(srv, greet(kApopGreeting)));
        Session s(srv.port());
        c.setup(s);
        ASSERT_TRUE(s.open());
        StringBuffer reply;
        EXPECT_FALSE(s.pop.pop3Authenticate(reply, s.sp, s.log));
        EXPECT_TRUE(s.log.hasError("The user name, password or access token holds a control character; nothing was "
                                   "sent."))
            << s.log.all();
        s.pop.closeQuiet(s.sp, s.log);
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        EXPECT_EQ(srv.received(1), "");
    }
}

// Both NTLM legs checked by a server that computes the NTLMv2 answer itself (python3-ntlm-auth).
TEST(Pop3Auth, NtlmLegsCheckedByTheServer) {
    SKIP_WITHOUT_PYTHON();
    testsupport::TempDir dir;
    testsupport::Peer server;
    // The env prefix gives the OpenSSL configuration to the server process alone, not to the
    // client under test. The server picks its port, which readyPort() returns.
    ASSERT_TRUE(server.start("env OPENSSL_CONF=" + testsupport::peerScript("openssl-legacy.cnf") +
                                 " /usr/bin/python3 " + testsupport::peerScript("pop3_ntlm.py") + " " + dir.path(),
                             0))
        << server.output();
    for (const char *password : {kPassword, "wrong"}) {
        SCOPED_TRACE(password);
        Session s(server.readyPort());
        (void)s.pop.m_username.setString("ticket");
        s.setPassword(password);
        s.pop.m_popSpa = true;
        const bool right = std::string(password) == kPassword;
        // Unlike open(), this connects and logs in, so a wrong password shows as a failure of the
        // whole call.
        EXPECT_EQ(s.ensure(), right) << s.log.all();
        if (right) {
            EXPECT_TRUE(s.log.has("I:NTLM authentication succeeded."));
        }
        s.expectNoSecret(password);
        (void)s.quit();
    }
    // Read after both logins; the comparison looks only at the start of the file.
    const std::string seen = testsupport::readFile(dir.file("ntlm.log"));
    EXPECT_EQ(seen.rfind("ticket  ", 0), 0u) << seen; // the user, an empty domain, the computer name
}

TEST(Pop3Auth, PasswordNeverSetIsMissingNotUnsafe) {
    // No connection is opened: the missing password must be noticed before the socket is used, and
    // reported as missing rather than as a control character.
    Session s(1, false);
    StringBuffer reply;
    EXPECT_FALSE(s.pop.pop3Authenticate(reply, s.sp, s.log));
    EXPECT_TRUE(s.log.hasError("Cannot login - username and/or password missing")) << s.log.all();
}
