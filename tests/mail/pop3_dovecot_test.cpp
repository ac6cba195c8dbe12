// The POP3 session against Dovecot on loopback (tests/peers/dovecot_pop3.sh): POP3S and STLS,
// USER/PASS, APOP, XOAUTH2 with HS256 tokens in both forms, refusals, a certificate that does not
// verify; a mailbox of 302 messages read beside Python's poplib; deletion only at QUIT, also of what
// a transfer fetched before the network failed (tests/peers/cut_relay.py) and it reconnected, also
// when another client renumbered the mailbox in between, with and without UIDL.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "mail/pop3test.h"
#include "sdk/crypto/sha2.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/pki/cert/systemcerts.h"

using namespace mailtest;
using namespace pop3test;
using namespace sarvik;

namespace {

const char *const kHmacKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="; // Base64 of 32 bytes

class Dovecot {
public:
    // False (with the reason in why) when the server does not start.
    bool start(const std::string &greeting, std::string *why, const std::string &seed = "") {
        const testsupport::TestPki *pki = testsupport::testPki(why);
        if (!pki) return false;
        // Dovecot's own users read the files below it.
        if (::chmod(dir_.path().c_str(), 0755) != 0) return false;
        port = testsupport::freeTcpPort();
        pop3s = testsupport::freeTcpPort();
        const std::string cmd = "/bin/sh " + testsupport::peerScript("dovecot_pop3.sh") + " " + dir_.file("dc") + " " +
                                pki->dir + " " + std::to_string(port) + " " + std::to_string(pop3s) + " " + kHmacKey +
                                " '" + greeting + "' " + seed;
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

#define START_DOVECOT(d, greeting, ...)                                                                                \
    SKIP_WITHOUT_PEER("/usr/sbin/dovecot");                                                                            \
    SKIP_WITHOUT_PYTHON();                                                                                             \
    Dovecot d;                                                                                                         \
    {                                                                                                                  \
        std::string why_;                                                                                              \
        ASSERT_TRUE(d.start(greeting, &why_, ##__VA_ARGS__)) << why_;                                                  \
    }

// Messages whose bodies begin with a line that begins with a dot: "small-1.msg" ... and, with big,
// one of 20 MB with a dot line every 1000 lines. Written once per test program.
std::string seedMaildir(int small, bool big) {
    static std::map<std::pair<int, bool>, std::unique_ptr<testsupport::TempDir>> made;
    std::unique_ptr<testsupport::TempDir> &dir = made[{small, big}];
    if (dir) return dir->path();
    dir.reset(new testsupport::TempDir);
    for (int i = 1; i <= small; ++i) {
        std::ofstream f(dir->file("small-" + std::to_string(i) + ".msg"), std::ios::binary);
        f << "Subject: small " << i << "\r\n\r\n.dot first\r\n..two dots\r\nline " << i << "\r\n";
    }
    if (big) {
        std::ofstream f(dir->file("big.msg"), std::ios::binary);
        f << "Subject: big\r\n\r\n";
        const std::string line = std::string(74, 'x') + "\r\n";
        for (int i = 0; i < 20 * 1024 * 1024 / 76; ++i)
            f << (i % 1000 == 0 ? "." + line : line);
    }
    return dir->path();
}

// What poplib read: "stat", "list", "uidl", "top" and "retr" lines by their first word.
struct PoplibView {
    std::string stat, top;
    std::map<int, std::string> list, uidl, retr;
};

PoplibView poplib(int port, bool ssl, int topLines) {
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + testsupport::peerScript("pop3_poplib.py") +
                                                    " " + std::to_string(port) + (ssl ? " ssl" : " plain") +
                                                    " ticket s3cret-P@ss 1 " + std::to_string(topLines));
    PoplibView v;
    std::istringstream in(out);
    std::string word, rest;
    while (in >> word && std::getline(in >> std::ws, rest)) {
        std::istringstream r(rest);
        int n = 0;
        std::string value;
        if (word == "stat") v.stat = rest;
        if (word == "top") v.top = rest;
        if (word == "list" || word == "uidl" || word == "retr") {
            r >> n >> value;
            (word == "list" ? v.list : word == "uidl" ? v.uidl : v.retr)[n] = value;
        }
    }
    return v;
}

std::string sha256(const DataBuffer &db) {
    uint8_t digest[32];
    EXPECT_TRUE(_svSha2::calcSha256Db(db, digest));
    return testsupport::toHex(digest, sizeof digest);
}

int mailboxCount(int port) {
    Session s(port);
    user(s);
    if (!s.ensure()) return -1;
    const int n = s.pop.getMessageCount(s.sp, s.log);
    (void)s.quit();
    return n;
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

TEST(Pop3Dovecot, MailboxAgreesWithPoplib) {
    START_DOVECOT(dc, "Dovecot ready.", seedMaildir(300, true));
    for (const bool pop3s : {false, true}) {
        SCOPED_TRACE(pop3s ? "POP3S" : "plain");
        const PoplibView want = poplib(pop3s ? dc.pop3s : dc.port, pop3s, 2);
        ASSERT_EQ(want.retr.size(), 302u) << want.stat;
        Session s(pop3s ? dc.pop3s : dc.port);
        user(s);
        s.pop.m_popSsl = pop3s;
        XString xml;
        ASSERT_TRUE(s.mm->GetMailboxInfoXml(xml, nullptr)) << s.mm.lastError();
        std::string wantXml = "<mailbox count=\"302\" size=\"" + want.stat.substr(want.stat.find(' ') + 1) + "\">\r\n";
        for (const auto &entry : want.list)
            wantXml += "<email uidl=\"" + want.uidl.at(entry.first) + "\" size=\"" + entry.second + "\" />\r\n";
        EXPECT_EQ(std::string(xml.getUtf8()), wantXml + "</mailbox>");
        int count = 0;
        uint32_t size = 0;
        ASSERT_TRUE(s.pop.getMailboxStat(s.sp, s.log, count, size));
        EXPECT_EQ(std::to_string(count) + " " + std::to_string(size), want.stat);
        DataBuffer body;
        ASSERT_TRUE(s.pop.retrOrTop(1, true, 2, s.sp, s.log, body)) << s.log.all();
        EXPECT_EQ(testsupport::toHex(body.getData(), body.getSize()), want.top);
        for (int n = 1; n <= count; ++n) {
            ASSERT_TRUE(s.pop.fetchMime(n, body, s.sp, s.log)) << n << s.log.all();
            EXPECT_EQ(sha256(body), want.retr.at(n)) << n;
        }
        EXPECT_TRUE(s.quit());
    }
}

TEST(Pop3Dovecot, TransferMailDeletesOnlyAtQuit) {
    START_DOVECOT(dc, "Dovecot ready.", seedMaildir(3, false));
    ASSERT_EQ(mailboxCount(dc.port), 4);
    for (const bool quit : {false, true}) {
        SCOPED_TRACE(quit ? "QUIT" : "no QUIT");
        Session s(dc.port);
        user(s);
        ClsEmailBundle *b = s.mm->TransferMail(nullptr);
        ASSERT_NE(b, nullptr) << s.mm.lastError();
        EXPECT_EQ(b->get_MessageCount(), 4);
        b->releaseIfValid();
        // Marked, not removed: another session still sees them.
        EXPECT_EQ(mailboxCount(dc.port), 4);
        EXPECT_TRUE(quit ? s.mm->Pop3EndSession(nullptr) : s.mm->Pop3EndSessionNoQuit(nullptr));
        EXPECT_EQ(mailboxCount(dc.port), quit ? 0 : 4);
    }
}

TEST(Pop3Dovecot, TransferMailAcrossAReconnectLeavesNothingFetched) {
    START_DOVECOT(dc, "Dovecot ready.", seedMaildir(3, false));
    ASSERT_EQ(mailboxCount(dc.port), 4);
    // The network fails as message 2 is asked for: the server never sees that RETR, the first
    // connection ends without QUIT, and the transfer goes on over a second one.
    testsupport::Peer relay;
    ASSERT_TRUE(relay.start(
        "/usr/bin/python3 " + testsupport::peerScript("cut_relay.py") + " " + std::to_string(dc.port) + " 'RETR 2'", 0))
        << relay.output();
    Session s(relay.readyPort());
    user(s);
    ClsEmailBundle *b = s.mm->TransferMail(nullptr);
    ASSERT_NE(b, nullptr) << s.mm.lastError();
    EXPECT_EQ(b->get_MessageCount(), 4);
    b->releaseIfValid();
    EXPECT_TRUE(s.mm->Pop3EndSession(nullptr)) << s.mm.lastError();
    EXPECT_EQ(mailboxCount(dc.port), 0);
}

namespace {

// The subjects of the messages in the mailbox, sorted.
std::vector<std::string> mailboxSubjects(int port) {
    Session s(port);
    user(s);
    ClsEmailBundle *b = s.mm->CopyMail(nullptr);
    std::vector<std::string> out = pop3test::subjects(b);
    std::sort(out.begin(), out.end());
    if (b) b->releaseIfValid();
    EXPECT_TRUE(s.mm->Pop3EndSession(nullptr));
    return out;
}

} // namespace

TEST(Pop3Dovecot, TransferMailAcrossAReconnectInARenumberedMailboxLosesNothing) {
    // The network fails as message 3 is asked for, after messages 1 and 2 were fetched and marked.
    // Before the transfer reconnects, another client deletes message 1 (Dovecot does not lock the
    // mailbox for a POP3 session): the others are one number lower on the second connection, and
    // marks made again on the old numbers would delete a message never fetched.
    const struct {
        const char *name;
        const char *unknown; // the command the relay hides from Dovecot
        const char *logLine;
    } cases[] = {
        {"with UIDL", "", "A message marked on the earlier connection is no longer listed; its mark is skipped."},
        {"without UIDL", "--unknown UIDL ",
         "The mailbox changed since the earlier connection (STAT or LIST differ): its marks made by message number "
         "are skipped"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        START_DOVECOT(dc, "Dovecot ready.", seedMaildir(3, false));
        const std::vector<std::string> all = mailboxSubjects(dc.port);
        ASSERT_EQ(all.size(), 4u);
        testsupport::Peer relay;
        ASSERT_TRUE(relay.start("/usr/bin/python3 " + testsupport::peerScript("cut_relay.py") + " " +
                                    std::to_string(dc.port) + " 'RETR 3' " + c.unknown +
                                    "--between 'USER ticket' 'PASS " + kPassword + "' 'DELE 1' QUIT",
                                0))
            << relay.output();
        Session s(relay.readyPort());
        user(s);
        ClsEmailBundle *b = s.mm->TransferMail(nullptr);
        ASSERT_NE(b, nullptr) << s.mm.lastError();
        std::vector<std::string> fetched = pop3test::subjects(b);
        std::sort(fetched.begin(), fetched.end());
        b->releaseIfValid();
        EXPECT_NE(s.mm.lastError().find(c.logLine), std::string::npos) << s.mm.lastError();
        EXPECT_TRUE(s.mm->Pop3EndSession(nullptr)) << s.mm.lastError();
        relay.stop();
        // Every message is either returned or still in the mailbox (message 1, which the other
        // client deleted, was returned before the cut).
        const std::vector<std::string> left = mailboxSubjects(dc.port);
        std::vector<std::string> seen;
        std::set_union(fetched.begin(), fetched.end(), left.begin(), left.end(), std::back_inserter(seen));
        EXPECT_EQ(seen, all);
        // With UIDL each message is found again: all of it returned, and deleted at QUIT.
        if (std::string(c.name) == "with UIDL") {
            EXPECT_EQ(fetched, all);
            EXPECT_TRUE(left.empty());
        }
    }
}

namespace {

// The e-mail's S/MIME outcome: unwrapped, signed and encrypted layers, validity, decryption.
std::string smimeOutcome(ClsEmail *email) {
    Email2 *e = email ? email->getInternalEmail() : nullptr;
    _svEmailCommon *c = e ? e->getCommon() : nullptr;
    if (!c) return "none";
    return std::to_string(c->m_unwrapped) + " signed=" + std::to_string(c->m_numSignatures) +
           " encrypted=" + std::to_string(c->m_numDecryptions) + " valid=" + std::to_string(c->m_signaturesValid) +
           " decrypted=" + std::to_string(c->m_decrypted);
}

} // namespace

TEST(Pop3Dovecot, SmimeMailIsUnwrappedAsWhenLoadedFromText) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) SKIP_OR_FAIL() << why;
    // An openssl-signed and an openssl-encrypted message (tests/mime/smime_messages.py).
    testsupport::TempDir made, seed;
    int rc = -1;
    const std::string out =
        testsupport::runCommand("/usr/bin/python3 '" + std::string(SARVIK_SOURCE_DIR) +
                                    "/tests/mime/smime_messages.py' '" + pki->dir + "' '" + made.path() + "' 2>&1",
                                &rc);
    ASSERT_EQ(rc, 0) << out;
    const char *const names[] = {"smime_sign_detached", "smime_encrypt_aes256"};
    std::vector<std::string> fromText;
    for (const char *name : names) {
        const std::string mime = testsupport::readFile(made.file(std::string(name) + ".eml"));
        testsupport::writeFile(seed.file(std::string(name) + ".msg"), mime);
        ClsEmail *email = ClsEmail::createNewObject();
        ASSERT_NE(email, nullptr);
        ASSERT_TRUE(testsupport::addTestPkiKey(*email->getSystemCerts(), pki->dir, "srv"));
        StringBuffer sb;
        ASSERT_TRUE(sb.appendN(mime.data(), mime.size()));
        LogNull log;
        ASSERT_TRUE(email->setFromMimeTextOwnCerts(sb, false, false, log));
        fromText.push_back(smimeOutcome(email));
        email->releaseIfValid();
    }
    EXPECT_EQ(fromText[0], "1 signed=1 encrypted=0 valid=1 decrypted=1");
    EXPECT_EQ(fromText[1], "1 signed=0 encrypted=1 valid=1 decrypted=1");
    START_DOVECOT(dc, "Dovecot ready.", seed.path());
    const PoplibView view = poplib(dc.port, false, 0);
    // The mailbox's own first message comes with the two.
    ASSERT_EQ(view.uidl.size(), 3u);
    for (const bool unwrap : {true, false}) {
        SCOPED_TRACE(unwrap ? "AutoUnwrapSecurity on" : "off");
        Session s(dc.port);
        user(s);
        s.mm->put_AutoUnwrapSecurity(unwrap);
        ASSERT_TRUE(testsupport::addTestPkiKey(*s.mm->getSystemCerts(), pki->dir, "srv"));
        // The two are told apart by their subjects.
        std::vector<std::string> fetched(2), copied(2);
        auto place = [&](ClsEmail *email, std::vector<std::string> &into) {
            ASSERT_NE(email, nullptr) << s.mm.lastError();
            StringBuffer subject;
            email->getSubjectUtf8(subject);
            for (int at = 0; at < 2; ++at) {
                if (std::string(subject.getString()) == names[at]) into[at] = smimeOutcome(email);
            }
        };
        for (const auto &entry : view.uidl) {
            XString uidl(entry.second.c_str());
            ClsEmail *email = s.mm->FetchEmail(uidl, nullptr);
            place(email, fetched);
            if (email) email->releaseIfValid();
        }
        ClsEmailBundle *b = s.mm->CopyMail(nullptr);
        ASSERT_NE(b, nullptr) << s.mm.lastError();
        ASSERT_EQ(b->get_MessageCount(), 3);
        for (int i = 0; i < 3; ++i) {
            LogNull log;
            ClsEmail *email = b->getEmailReference(i, log);
            place(email, copied);
            if (email) email->releaseIfValid();
        }
        b->releaseIfValid();
        for (int i = 0; i < 2; ++i) {
            const std::string want = unwrap ? fromText[i] : "0 signed=0 encrypted=0 valid=0 decrypted=0";
            EXPECT_EQ(fetched[i], want) << names[i];
            EXPECT_EQ(copied[i], want) << names[i];
        }
        EXPECT_TRUE(s.quit());
    }
}
