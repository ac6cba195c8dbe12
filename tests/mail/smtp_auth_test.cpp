// SMTP authentication against the scripted server: the mechanism each combination of EHLO list,
// configured method and credentials chooses, the exact AUTH lines (RFC 4954, RFC 4616, the RFC 2195
// example), the retry after a server asks for STARTTLS, and secrets kept out of the logs.
#include <functional>

#include "common/streamtest.h"
#include "mail/mailtest.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/net/socketparams.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// Expected wire text for the login that credentials() sets. The AUTH LOGIN rows compare these two
// values with what the server received, so they change together with that login.
const std::string kUser64 = "dGlja2V0QGV4YW1wbGUudGVzdA==";
const std::string kPass64 = "czNjcmV0LVBAc3M=";
// The three lines of a complete AUTH LOGIN: command, name, password. It is built from the two
// constants above, which must stay defined before it, because namespace-scope objects of one
// source file are initialised in order of definition.
const std::string kLoginLines = "AUTH LOGIN\r\n" + kUser64 + "\r\n" + kPass64 + "\r\n";
// PLAIN sends its credentials on the command line itself, so a whole login is one line and one
// reply, where LOGIN takes three of each.
const std::string kPlainLine = "AUTH PLAIN dGlja2V0QGV4YW1wbGUudGVzdAB0aWNrZXRAZXhhbXBsZS50ZXN0AHYvC4KsmN7TNADk\r\n";
// Server side of a successful LOGIN, appended to the greeting and EHLO steps. Each "<" takes one
// client line and the ">" after it is the reply, so the three pairs match the three lines of
// kLoginLines.
const std::vector<std::string> kLoginDialogue = {
    "<", ">334 VXNlcm5hbWU6", "<", ">334 UGFzc3dvcmQ6", "<", ">235 2.7.0 Authentication successful"};

// One row of a test table: what the server is scripted to say, how the client is configured, and
// what must be seen afterwards.
struct AuthCase {
    const char *name;
    std::vector<std::string> steps;
    // May be empty (a row passes nullptr); the session then runs without a login, method or token.
    std::function<void(MailMan &)> setup;
    // Expected result of OpenSmtpConnection. It is true as well where the client goes on without
    // authenticating, so the received text is what shows whether a login took place.
    bool ok;
    // The complete text the client sent, from EHLO to QUIT. It is compared for equality, so one
    // additional or missing line fails the row.
    std::string received;
    const char *status;
    // Texts that must each occur somewhere in the error log, in no particular order. An empty list
    // checks nothing.
    std::vector<std::string> logLines;
};

// The login shared by most rows. Changing it means changing kUser64, kPass64, kPlainLine and the
// secrets searched for in runAuthCases, which are all written out by hand.
void credentials(MailMan &mm) {
    mm.login("ticket@example.test", "s3cret-P@ss");
}

// Plays each row against a server of its own: start the script, configure a fresh client, open the
// connection, then compare the result, the bytes received, the status and the logs. A server that
// doesn't start ends the loop, while a failed expectation lets the remaining rows run, with the
// row's name in the trace.
void runAuthCases(const std::vector<AuthCase> &cases) {
    for (const AuthCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        ASSERT_TRUE(srv.start(c.steps));
        std::string log, status, session;
        {
            // The client lives in its own block because its destruction is what sends QUIT. That
            // has to happen before the server's exit is awaited and its received text compared,
            // since the expected text of most rows ends in QUIT.
            MailMan mm(srv.port());
            if (c.setup) c.setup(mm);
            EXPECT_EQ(mm->OpenSmtpConnection(nullptr), c.ok) << mm.lastError();
            // Copied out here because the client is gone by the time the checks below run.
            log = mm.lastError();
            status = mm.status();
            session = mm.sessionLog();
        }
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        EXPECT_EQ(srv.received(1), c.received);
        EXPECT_EQ(status, c.status);
        for (const auto &line : c.logLines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        // The password never reaches a log, in clear or encoded.
        for (const char *secret : {"s3cret-P@ss", "czNjcmV0LVBAc3M", "AHYvC4KsmN7TNADk"}) {
            // Base64 output depends on where the password falls in the encoded bytes, so LOGIN and
            // PLAIN give different texts and each needs its own search string. One is kPass64
            // without its padding, the other is the end of kPlainLine.
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
            EXPECT_EQ(session.find(secret), std::string::npos) << secret;
        }
    }
}

} // namespace

// Covers the choice of mechanism and the result of refusals. Refused logins give AuthFailure
// whether the code is 5xx or the temporary 454, whereas a server offering just GSSAPI gives
// Failed, as no AUTH line was sent. Three rows succeed without authenticating: no credentials,
// method NONE, and no mechanism listed.
TEST(SmtpAuth, MechanismChoiceAndTheLinesSent) {
    SKIP_WITHOUT_PYTHON();
    runAuthCases({
        {"LOGIN preferred over PLAIN",
         greetAndEhlo({"AUTH PLAIN LOGIN"}) + kLoginDialogue,
         credentials,
         true,
         kEhlo + kLoginLines + "QUIT\r\n",
         "Success",
         {"login_method: LOGIN"}},
        {"PLAIN when configured, in any case",
         greetAndEhlo({"AUTH LOGIN PLAIN"}) + std::vector<std::string>{"<", ">235 ok"},
         [](MailMan &mm) {
             credentials(mm);
             // The server lists LOGIN first and the first row shows LOGIN being preferred, so a
             // PLAIN line here can come only from this setting. The mixed case shows that the
             // method name is matched without regard to case.
             mm.authMethod("pLaIn");
         },
         true,
         kEhlo + kPlainLine + "QUIT\r\n",
         "Success",
         {"login_method: PLAIN"}},
        {"PLAIN when it is the only one",
         greetAndEhlo({"AUTH PLAIN"}) + std::vector<std::string>{"<", ">235 ok"},
         credentials,
         true,
         kEhlo + kPlainLine + "QUIT\r\n",
         "Success",
         {}},
        {"the old form AUTH=LOGIN",
         greetAndEhlo({"AUTH=LOGIN"}) + kLoginDialogue,
         credentials,
         true,
         kEhlo + kLoginLines + "QUIT\r\n",
         "Success",
         {}},
        {"wrong password: AuthFailure, the connection stays",
         greetAndEhlo({"AUTH LOGIN"}) +
             std::vector<std::string>{"<", ">334 VXNlcm5hbWU6", "<", ">334 UGFzc3dvcmQ6", "<", ">535 5.7.8 no"},
         credentials,
         false,
         kEhlo + kLoginLines + "QUIT\r\n",
         "AuthFailure",
         {"SMTP authentication failed after sending password."}},
        // Every refusal, at any step and temporary or not, is a refused login: the caller must not
        // try again at once.
        {"AUTH LOGIN refused at once",
         greetAndEhlo({"AUTH LOGIN"}) + std::vector<std::string>{"<", ">538 5.7.11 Encryption required"},
         credentials,
         false,
         kEhlo + "AUTH LOGIN\r\nQUIT\r\n",
         "AuthFailure",
         {"AUTH LOGIN failed"}},
        {"a temporary failure after PLAIN",
         greetAndEhlo({"AUTH PLAIN"}) + std::vector<std::string>{"<", ">454 4.7.0 Temporary authentication failure"},
         credentials,
         false,
         kEhlo + kPlainLine + "QUIT\r\n",
         "AuthFailure",
         {"Failed to login using PLAIN method"}},
        {"login name refused",
         greetAndEhlo({"AUTH LOGIN"}) + std::vector<std::string>{"<", ">334 VXNlcm5hbWU6", "<", ">535 unknown user"},
         credentials,
         false,
         kEhlo + "AUTH LOGIN\r\n" + kUser64 + "\r\nQUIT\r\n",
         "AuthFailure",
         {"SMTP authentication failed after sending username."}},
        {"no credentials: nothing sent",
         greetAndEhlo({"AUTH LOGIN"}),
         nullptr,
         true,
         kEhlo + "QUIT\r\n",
         "Success",
         {"Skipping SMTP authentication because no login/password provided."}},
        {"SmtpAuthMethod NONE",
         greetAndEhlo({"AUTH LOGIN"}),
         [](MailMan &mm) {
             // The login is set so that NONE is the reason for skipping AUTH, and not missing
             // credentials as in the row before.
             credentials(mm);
             mm.authMethod("NONE");
         },
         true,
         kEhlo + "QUIT\r\n",
         "Success",
         {"Not authenticating because SmtpAuthMethod is NONE"}},
        {"no mechanism listed",
         greetAndEhlo({"8BITMIME"}),
         credentials,
         true,
         kEhlo + "QUIT\r\n",
         "Success",
         {"This SMTP server did not list authentication methods.", "Defaulting to no explicit authentication..."}},
        {"no mechanism listed, LOGIN forced",
         greetAndEhlo({"8BITMIME"}) + kLoginDialogue,
         [](MailMan &mm) {
             credentials(mm);
             // The server's EHLO list and the login equal those of the row before, so this option
             // alone turns no authentication into LOGIN.
             mm.options("SmtpForceLoginMethod");
         },
         true,
         kEhlo + kLoginLines + "QUIT\r\n",
         "Success",
         {"Defaulting to LOGIN authentication method."}},
        {"GSSAPI only",
         greetAndEhlo({"AUTH GSSAPI"}),
         credentials,
         false,
         kEhlo + "QUIT\r\n",
         "Failed",
         {"GSSAPI login method not supported"}},
        {"default/default falls back from NTLM to LOGIN",
         greetAndEhlo({"AUTH NTLM LOGIN"}) + kLoginDialogue,
         [](MailMan &mm) { mm.login("default", "default"); },
         true,
         kEhlo + "AUTH LOGIN\r\nZGVmYXVsdA==\r\nZGVmYXVsdA==\r\nQUIT\r\n",
         "Success",
         {"Username/password is default/default, therefore using NTLM.",
          "The security package NTLM is not available on this system.", "alt_login_method: LOGIN"}},
        {"ShowPasswordInLastErrorText writes no password",
         greetAndEhlo({"AUTH LOGIN"}) + kLoginDialogue,
         [](MailMan &mm) {
             credentials(mm);
             // The option asks for the password in the log; the secret search in runAuthCases then
             // proves that it stays out.
             mm.options("ShowPasswordInLastErrorText");
         },
         true,
         kEhlo + kLoginLines + "QUIT\r\n",
         "Success",
         {"ShowPasswordInLastErrorText is ignored: passwords are never written to the log."}},
    });
}

namespace {

// The NEGOTIATE message of a login without a domain, from this computer (its name in ASCII): the
// workstation flag 0x2000 set and its buffer at offset 32.
std::string ntlmType1Line() {
    // Uses EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    StringBuffer computer;
    EXPECT_TRUE(getComputerName(computer));
    const std::string name = str(computer);
    // 24 bytes: 8 of signature, 4 of message type, 4 of flags and 8 of empty domain buffer.
    // Numbers are little-endian, so the flag 0x2000 is the 0x20 bit in the second flag byte, a2.
    std::vector<uint8_t> msg = testsupport::fromHex("4e544c4d53535000 01000000 07a20800 0000000000000000");
    // The length is written as one byte followed by a zero, which holds for names of up to 255
    // bytes.
    const uint8_t n = static_cast<uint8_t>(name.size());
    // The workstation buffer: length and maximum length in 16 bits each, then a 32-bit offset.
    // These 8 bytes follow the first 24, so the name starts at 32. A name of 5 bytes gives 05 00
    // 05 00 20 00 00 00 and a message of 37 bytes.
    msg.insert(msg.end(), {n, 0, n, 0, 32, 0, 0, 0});
    msg.insert(msg.end(), name.begin(), name.end());
    StringBuffer line;
    EXPECT_TRUE(encodeBase64(msg.data(), static_cast<uint32_t>(msg.size()), line));
    return str(line) + "\r\n";
}

} // namespace

// Breaks the NTLM exchange at three successive points: the AUTH command, the NEGOTIATE message and
// the server's challenge. The QUIT that ends each expected text shows that the client still treats
// the connection as open for commands.
TEST(SmtpAuth, NtlmFailuresLeaveTheConnectionUsable) {
    SKIP_WITHOUT_PYTHON();
    auto ntlm = [](MailMan &mm) {
        credentials(mm);
        mm.authMethod("NTLM");
    };
    // Computed at run time because it contains this computer's name. It already ends in CRLF, so
    // the rows append the next command directly.
    const std::string type1 = ntlmType1Line();
    runAuthCases({
        {"AUTH NTLM refused",
         greetAndEhlo({"AUTH NTLM"}) + std::vector<std::string>{"<", ">504 5.5.4 not here"},
         ntlm,
         false,
         kEhlo + "AUTH NTLM\r\nQUIT\r\n",
         "AuthFailure",
         {"AUTH NTLM failed"}},
        {"NEGOTIATE refused",
         greetAndEhlo({"AUTH NTLM"}) + std::vector<std::string>{"<", ">334 ", "<", ">535 5.7.8 no"},
         ntlm,
         false,
         kEhlo + "AUTH NTLM\r\n" + type1 + "QUIT\r\n",
         "AuthFailure",
         {"Failed to get NTLM successful TYPE1 response from SMTP server.", "NTLM authentication failed"}},
        // A challenge the client cannot answer ends the exchange with "*", so QUIT is a command again.
        {"a challenge that is not NTLM",
         greetAndEhlo({"AUTH NTLM"}) +
             std::vector<std::string>{"<", ">334 ", "<", ">334 bm90IE5UTE0=", "<", ">501 5.7.0 Auth aborted"},
         ntlm,
         false,
         kEhlo + "AUTH NTLM\r\n" + type1 + "*\r\nQUIT\r\n",
         "AuthFailure",
         {"Expected TYPE2 message to begin with NTLMSSP.", "Failed to decode TYPE2 input message.",
          "NTLM authentication failed"}},
    });
}

// The RFC fixes name, secret and challenge, so the digest is constant and the answer can be
// compared as literal text. The answer line is the base64 form of the name, a space and the hex
// digest.
TEST(SmtpAuth, CramMd5AnswersTheRfc2195Example) {
    SKIP_WITHOUT_PYTHON();
    runAuthCases({
        {"RFC 2195",
         greetAndEhlo({"AUTH CRAM-MD5"}) +
             std::vector<std::string>{"<", ">334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", "<",
                                      ">235 ok"},
         [](MailMan &mm) { mm.login("tim", "tanstaaftanstaaf"); },
         true,
         kEhlo + "AUTH CRAM-MD5\r\ndGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\nQUIT\r\n",
         "Success",
         {}},
    });
}

// HMAC-MD5 works on blocks of 64 bytes: a key up to that length is padded with zeros, a longer one
// is hashed first. Lengths 64 and 65 take one path each. The response function is called directly,
// without a server, and Python's hmac computes the expected value.
TEST(SmtpAuth, CramMd5KeysOfSixtyFourAndSixtyFiveBytesMatchPythonsHmac) {
    SKIP_WITHOUT_PYTHON();
    for (int n : {64, 65}) {
        DataBuffer key, challenge;
        // Repeats the alphabet, as Python's slice of three alphabets (78 letters) does below. The
        // 64th byte is 'l' (63 % 26 = 11) and the 65th is 'm'.
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(key.appendByte(static_cast<uint8_t>('a' + i % 26)));
        ASSERT_TRUE(challenge.appendStr("<12345.67890@mx.test>"));
        StringBuffer answer;
        LogNull log;
        // Takes the challenge already decoded and gives the answer before base64, which is why it
        // can be compared with plain Python output.
        ASSERT_TRUE(SmtpConnImpl::cramMd5Response("user", key, challenge, answer, log));
        const std::string expected =
            py("import hmac,hashlib,string\nk=(string.ascii_lowercase*3)[:" + std::to_string(n) +
               "].encode()\nprint('user', hmac.new(k, b'<12345.67890@mx.test>', hashlib.md5).hexdigest())");
        // Python's print ends its output with a newline, so one is added to the answer.
        EXPECT_EQ(str(answer) + "\n", expected) << n;
    }
}

// Checks that a token selects XOAUTH2 even where the server lists just LOGIN and LOGIN is
// configured, and that a 334 reply is answered with an empty line, after which the server sends
// its final refusal.
TEST(SmtpAuth, Xoauth2Lines) {
    SKIP_WITHOUT_PYTHON();
    // The same line is expected for the tokens "tok" and "Bearer tok", so the Bearer prefix must
    // be added when absent and not doubled when present.
    const std::string line = "AUTH XOAUTH2 dXNlcj11QHgudGVzdAFhdXRoPUJlYXJlciB0b2sBAQ==\r\n";
    auto withToken = [](const char *token, const char *method) {
        // Captures by copy, since the returned function runs after withToken has returned. The
        // copies are pointers, which stay valid because the arguments are string literals.
        return [=](MailMan &mm) {
            mm.login("u@x.test", "");
            mm.token(token);
            mm.authMethod(method);
        };
    };
    runAuthCases({
        {"a token wins over LOGIN, even configured",
         greetAndEhlo({"AUTH LOGIN"}) + std::vector<std::string>{"<", ">235 ok"},
         withToken("tok", "LOGIN"),
         true,
         kEhlo + line + "QUIT\r\n",
         "Success",
         {"login_method: XOAUTH2"}},
        {"a token that already says Bearer",
         greetAndEhlo({"AUTH XOAUTH2"}) + std::vector<std::string>{"<", ">235 ok"},
         withToken("Bearer tok", ""),
         true,
         kEhlo + line + "QUIT\r\n",
         "Success",
         {}},
        {"a 334 challenge gets an empty answer and counts as failure",
         greetAndEhlo({"AUTH XOAUTH2"}) +
             std::vector<std::string>{"<", ">334 eyJzdGF0dXMiOiI0MDEifQ==", "<", ">535 5.7.8 bad token"},
         withToken("tok", ""),
         false,
         kEhlo + line + "\r\nQUIT\r\n",
         "AuthFailure",
         {}},
    });
}

// After a 530 the client sends EHLO again and then STARTTLS. A refused STARTTLS ends in
// AuthFailure, a handshake that fails after 220 in StartTlsFailed, and neither expected text has a
// QUIT. LOGIN is stopped before the name is sent; PLAIN carries its login on the AUTH line, so
// that row expects kPlainLine ahead of the upgrade.
TEST(SmtpAuth, ServerAskingForStartTlsGetsItBeforeAnyCredentials) {
    SKIP_WITHOUT_PYTHON();
    // Without a TLS engine the upgrade cannot complete: the connection ends, nothing else is sent.
    runAuthCases({
        {"530 to AUTH LOGIN, then STARTTLS refused",
         greetAndEhlo({"AUTH LOGIN"}) + std::vector<std::string>{"<", ">530 5.7.0 Must issue a STARTTLS command first",
                                                                 "<", ">250 mx.test", "<", ">454 not now"},
         credentials,
         false,
         kEhlo + "AUTH LOGIN\r\n" + kEhlo + "STARTTLS\r\n",
         "AuthFailure",
         {"Non-success STARTTLS response.", "Failed to login using LOGIN method"}},
        {"530 to AUTH PLAIN, then the upgrade fails",
         greetAndEhlo({"AUTH PLAIN"}) + std::vector<std::string>{"<", ">530 5.7.0 Must issue a STARTTLS command first",
                                                                 "<", ">250 mx.test", "<", ">220 go ahead", "!close"},
         credentials,
         false,
         kEhlo + kPlainLine + kEhlo + "STARTTLS\r\n",
         "StartTlsFailed",
         {"Failed to establish TLS connection."}},
    });
}

// Drives the two token helpers directly on an open connection. The script supplies one reply for
// each of the three calls: a 334 with a token, an acceptance and a denial.
TEST(SmtpAuth, SecurityPackageTokensGoOutInBase64LinesAndComeBackDecoded) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({}) +
                          std::vector<std::string>{"<", ">334 c2VydmVyIHRva2Vu", "<", ">235 ok", "<", ">535 denied"}));
    {
        MailMan mm(srv.port());
        // Connects without logging in, so the server's next scripted step is still waiting for the
        // first token.
        ASSERT_TRUE(mm->SmtpConnect(nullptr)) << mm.lastError();
        SmtpConnImpl &conn = mm->smtpConnection();
        DataBuffer first, next, last;
        ASSERT_TRUE(first.appendStr("client token"));
        ASSERT_TRUE(last.appendStr("final"));
        SocketParams sp(nullptr);
        streamtest::RecordingLog log;
        ASSERT_TRUE(conn.exchangePackage(first, next, sp, log));
        // Built from pointer and size, as the decoded token is binary data that need not end in a
        // zero byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(next.getData()), next.getSize()), "server token");
        EXPECT_TRUE(conn.sendFinal(last, sp, log));
        // The same call as the line before; just the server's reply changes, from 235 to 535, and
        // it must turn the result into false and log the denial.
        EXPECT_FALSE(conn.sendFinal(last, sp, log));
        EXPECT_TRUE(log.hasError("Logon denied.  Check username, password, and domain"));
    }
    ASSERT_TRUE(srv.waitExit());
    // The tokens stand alone on their lines without an AUTH command, because these helpers send
    // just the token. QUIT comes from the client's destruction at the end of the block.
    EXPECT_EQ(srv.received(1), kEhlo + "Y2xpZW50IHRva2Vu\r\nZmluYWw=\r\nZmluYWw=\r\nQUIT\r\n");
}
