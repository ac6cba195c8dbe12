// The POP3 session against Dovecot on loopback (tests/peers/dovecot_pop3.sh): POP3S and STLS,
// USER/PASS, APOP, XOAUTH2 with HS256 tokens in both forms, refusals, and a certificate that does
// not verify.
#include <sys/stat.h>

#include "mail/pop3test.h"

using namespace mailtest;
using namespace pop3test;
using namespace sarvik;

namespace {

const char *const kHmacKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="; // Base64 of 32 bytes

class Dovecot {
public:
    // False (with the reason in why) when the server does not start.
    bool start(const std::string &greeting, std::string *why) {
        const testsupport::TestPki *pki = testsupport::testPki(why);
        if (!pki) return false;
        // Dovecot's own users read the files below it.
        if (::chmod(dir_.path().c_str(), 0755) != 0) return false;
        port = testsupport::freeTcpPort();
        pop3s = testsupport::freeTcpPort();
        const std::string cmd = "/bin/sh " + testsupport::peerScript("dovecot_pop3.sh") + " " + dir_.file("dc") + " " +
                                pki->dir + " " + std::to_string(port) + " " + std::to_string(pop3s) + " " + kHmacKey +
                                " '" + greeting + "'";
        if (peer_.start(cmd, pop3s) && peer_.running()) return true;
        *why = "dovecot did not start: " + peer_.output();
        return false;
    }
    int port = 0;
    int pop3s = 0;

private:
    testsupport::TempDir dir_;
    testsupport::Peer peer_;
};

// An HS256 token for the user "ticket", valid for an hour, signed with the server's key.
std::string accessToken() {
    std::string t = py("import base64,jwt,time; k=base64.b64decode('" + std::string(kHmacKey) +
                       "'); n=int(time.time()); print(jwt.encode({'sub':'ticket','iat':n,'exp':n+3600},k,"
                       "algorithm='HS256'),end='')");
    return t;
}

void user(Session &s, const std::string &token = "") {
    (void)s.pop.m_username.setString("ticket");
    XString x(token.c_str());
    s.pop.m_oauth2AccessToken.copyFromX(x);
}

#define START_DOVECOT(d, greeting)                                                                                     \
    SKIP_WITHOUT_PEER("/usr/sbin/dovecot");                                                                            \
    SKIP_WITHOUT_PYTHON();                                                                                             \
    Dovecot d;                                                                                                         \
    {                                                                                                                  \
        std::string why_;                                                                                              \
        ASSERT_TRUE(d.start(greeting, &why_)) << why_;                                                                 \
    }

} // namespace

TEST(Pop3Dovecot, LoginsOverPop3sAndStls) {
    START_DOVECOT(dc, "Dovecot ready.");
    const std::string token = accessToken();
    ASSERT_FALSE(token.empty());
    const struct {
        const char *name;
        bool pop3s;
        bool apop;
        bool xoauth2;
        const char *logLine;
    } cases[] = {
        {"POP3S, USER/PASS", true, false, false, "D:PopCmdSent=PASS ****"},
        {"STLS, USER/PASS", false, false, false, "D:PopCmdSent=PASS ****"},
        {"STLS, APOP", false, true, false, "I:Using APOP authentication."},
        {"POP3S, XOAUTH2", true, false, true, "D:PopCmdSent=AUTH XOAUTH2 <base64 string in XOAUTH2 format>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.pop3s ? dc.pop3s : dc.port);
        user(s, c.xoauth2 ? token : "");
        s.pop.m_popSsl = c.pop3s;
        s.pop.m_pop3Stls = !c.pop3s;
        s.pop.m_useApop = c.apop;
        ASSERT_TRUE(s.ensure()) << s.log.all();
        EXPECT_TRUE(s.log.has(c.logLine)) << s.log.all();
        EXPECT_TRUE(s.log.has("D:ConnectionType=Unencrypted TCP/IP") != c.pop3s);
        StringBuffer status;
        DataBuffer body;
        ASSERT_TRUE(s.pop.cmdRetr(StringBuffer("RETR 1\r\n"), s.log, s.sp, status, body)) << s.log.all();
        const std::string text(reinterpret_cast<const char *>(body.getData()), body.getSize());
        EXPECT_NE(text.find("\r\n..leading dot line\r\n.\r\n"), std::string::npos) << text;
        EXPECT_TRUE(s.quit()) << s.log.all();
        s.expectNoSecret(kPassword);
        s.expectNoSecret(token);
    }
}

TEST(Pop3Dovecot, TwoStepXoauth2AfterAnExchangeGreeting) {
    START_DOVECOT(dc, "Microsoft Exchange POP3 server ready.");
    const std::string token = accessToken();
    Session s(dc.pop3s);
    user(s, token);
    s.pop.m_popSsl = true;
    ASSERT_TRUE(s.ensure()) << s.log.all();
    EXPECT_TRUE(s.log.has("D:PopCmdSent=<base64 string in XOAUTH2 format>")) << s.log.all();
    EXPECT_TRUE(s.quit());
    s.expectNoSecret(token);
}

TEST(Pop3Dovecot, RefusalsLeaveTheSessionUsable) {
    START_DOVECOT(dc, "Dovecot ready.");
    Session s(dc.pop3s);
    user(s, "not-a-valid-token");
    s.pop.m_popSsl = true;
    ASSERT_TRUE(s.open()) << s.log.all();
    StringBuffer reply;
    // The bad token: Dovecot answers with an error challenge, then "-ERR".
    EXPECT_FALSE(s.pop.pop3Authenticate(reply, s.sp, s.log));
    EXPECT_TRUE(str(reply).rfind("-ERR", 0) == 0) << str(reply);
    // A wrong password on the same connection.
    s.pop.m_oauth2AccessToken.clear();
    s.setPassword("wrong");
    EXPECT_FALSE(s.pop.pop3Authenticate(reply, s.sp, s.log));
    EXPECT_TRUE(s.log.hasError("POP3 authentication failed"));
    // And the right one.
    s.setPassword(kPassword);
    EXPECT_TRUE(s.pop.pop3Authenticate(reply, s.sp, s.log)) << s.log.all();
    EXPECT_TRUE(s.quit());
    s.expectNoSecret("wrong");
}

TEST(Pop3Dovecot, UnverifiedCertificateGetsNoLogin) {
    START_DOVECOT(dc, "Dovecot ready.");
    for (const bool pop3s : {true, false}) {
        SCOPED_TRACE(pop3s ? "POP3S" : "STLS");
        Session s(pop3s ? dc.pop3s : dc.port);
        user(s);
        s.mm->m_requireSslCertVerify = true; // the test PKI's root is not trusted here
        s.pop.m_popSsl = pop3s;
        s.pop.m_pop3Stls = !pop3s;
        EXPECT_FALSE(s.ensure());
        EXPECT_FALSE(s.pop.isConnected(s.log));
        EXPECT_FALSE(s.log.hasPrefix("D:PopCmdSent=USER")) << s.log.all();
        EXPECT_TRUE(s.log.hasError("Failed to connect to POP3 server.")) << s.log.all();
    }
}
