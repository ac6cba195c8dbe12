// The client against aiosmtpd on loopback: LOGIN, PLAIN, CRAM-MD5, XOAUTH2 and NTLM checked by the
// server's own code (its authenticator, and handler methods using Python's hmac and base64 and
// python3-ntlm-auth), the
// spooled message equal to what the e-mail object renders and read back by Python's email package,
// and a line too long for the server; implicit TLS and STARTTLS, with verification on and off.

#include <sys/stat.h>

#include "mail/mailtest.h"
#include "sdk/core/log.h"
#include "sdk/core/oshelpers.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// Runs the Python server as a child process and reads back what it spooled. Message n, counted
// from 1, leaves two files: its bytes in .eml and its envelope in .env, the latter as the lines
// FROM, TO and AUTH. A test therefore has to know how many messages were accepted before the one
// it looks at.
class AioSmtpd {
public:
    // The port is picked before the command line is built, because the script is told where to
    // listen; MailMan later gets the same number through port().
    bool start() {
        port_ = testsupport::freeTcpPort();
        // Python reaches NTLM's MD4 only through the legacy provider.
        return peer_.start("env OPENSSL_CONF=" + testsupport::peerScript("openssl-legacy.cnf") + " /usr/bin/python3 " +
                               testsupport::peerScript("smtpd_auth.py") + " " + dir_.file("spool") + " " +
                               std::to_string(port_),
                           0);
    }
    int port() const { return port_; }
    std::string eml(int n) const { return testsupport::readFile(file(n, ".eml")); }
    std::string env(int n) const { return testsupport::readFile(file(n, ".env")); }
    // For spool files outside the numbering, such as ntlm.log.
    std::string spoolFile(const std::string &name) const { return dir_.file("spool/" + name); }
    // Pads the number to four digits: file(1, ".eml") is spool/0001.eml. The buffer has room for
    // that with plenty left, and snprintf cuts a longer name short instead of writing past the
    // end.
    std::string file(int n, const char *ext) const {
        char name[16];
        snprintf(name, sizeof name, "%04d%s", n, ext);
        return dir_.file("spool/" + std::string(name));
    }

private:
    // Members are destroyed in reverse order, so with dir_ declared first the server object goes
    // before the directory that it spools into.
    testsupport::TempDir dir_;
    testsupport::Peer peer_;
    int port_ = 0;
};

// A macro because ASSERT_TRUE returns from the function it stands in: inside a helper it would
// leave the helper and let the test run on without a server. It also declares srv in the test's
// own scope, so it needs a full block around it and fits there once for a given name.
#define START_AIOSMTPD(srv)                                                                                            \
    SKIP_WITHOUT_PYTHON();                                                                                             \
    AioSmtpd srv;                                                                                                      \
    ASSERT_TRUE(srv.start())

// The addresses match those that the tests pass to sendMime. The CRLF at the end matters: it is
// why the expected spool texts and transcripts carry one more "\r\n" after the message.
const char *kAddressedMime = "From: a@x.test\r\nTo: b@y.test\r\nSubject: t\r\n\r\nhello\r\n";

} // namespace

// With no method named the client settles on LOGIN; the second block asks for PLAIN. The last part
// sends no mail: it fails a login, corrects the password on the same object and opens again, and
// the record of the session shows whether both attempts went over one connection.
TEST(Aiosmtpd, LoginAndPlainAndAWrongPasswordThatKeepsTheConnection) {
    START_AIOSMTPD(srv);
    {
        MailMan mm(srv.port());
        mm.login("ticket@example.test", "s3cret-P@ss");
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime)) << mm.lastError();
        // lastError() holds the log of the last call after a success too, so the method that was
        // used can be read from it.
        EXPECT_NE(mm.lastError().find("login_method: LOGIN"), std::string::npos);
    }
    EXPECT_EQ(srv.env(1), "FROM a@x.test\nTO b@y.test\nAUTH True\n");
    // A message that ends in CRLF reaches the server with one empty line more before the terminator.
    EXPECT_EQ(srv.eml(1), std::string(kAddressedMime) + "\r\n");
    {
        MailMan mm(srv.port());
        mm.login("ticket@example.test", "s3cret-P@ss");
        mm.authMethod("PLAIN");
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime)) << mm.lastError();
        EXPECT_NE(mm.lastError().find("login_method: PLAIN"), std::string::npos);
    }
    EXPECT_EQ(srv.env(2), "FROM a@x.test\nTO b@y.test\nAUTH True\n");
    MailMan mm(srv.port());
    mm.login("ticket@example.test", "wrong");
    EXPECT_FALSE(mm->OpenSmtpConnection(nullptr));
    EXPECT_EQ(mm.status(), "AuthFailure");
    // Same object on purpose: a new MailMan would open its own connection, and the 535 and the 235
    // would no longer stand in one session log.
    mm.login("ticket@example.test", "s3cret-P@ss");
    ASSERT_TRUE(mm->OpenSmtpConnection(nullptr)) << mm.lastError();
    // One connection: its record holds both attempts.
    const std::string session = mm.sessionLog();
    EXPECT_NE(session.find("535 5.7.8 Authentication credentials invalid"), std::string::npos) << session;
    EXPECT_NE(session.find("235 2.7.0 Authentication successful"), std::string::npos) << session;
}

// HMAC-MD5 works on 64-byte blocks. A key of up to 64 bytes is padded with zeros, a longer one is
// hashed first, so 64 and 65 bytes test both sides of that limit.
TEST(Aiosmtpd, CramMd5WithSixtyFourAndSixtyFiveBytePasswords) {
    START_AIOSMTPD(srv);
    int n = 0;
    for (const char *user : {"cram64@example.test", "cram65@example.test"}) {
        SCOPED_TRACE(user);
        const std::string password(user[4] == '6' && user[5] == '4' ? 64 : 65, 'k');
        MailMan mm(srv.port());
        mm.login(user, password.c_str());
        mm.authMethod("CRAM-MD5");
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime)) << mm.lastError();
        EXPECT_EQ(srv.env(++n), "FROM a@x.test\nTO b@y.test\nAUTH True\n");
    }
    MailMan mm(srv.port());
    // One 'k' too many for the cram64 account. If the client cut the key at 64 bytes, this login
    // would succeed.
    mm.login("cram64@example.test", std::string(65, 'k').c_str());
    mm.authMethod("CRAM-MD5");
    EXPECT_FALSE(mm->OpenSmtpConnection(nullptr));
    EXPECT_EQ(mm.status(), "AuthFailure");
}

TEST(Aiosmtpd, Xoauth2) {
    START_AIOSMTPD(srv);
    // The token is taken bare or with "Bearer " in front. The password stays empty and no method
    // is named, so the token alone leads to XOAUTH2. The third token shows that the server does
    // check it.
    for (const char *token : {"ya29.test-token", "Bearer ya29.test-token", "ya29.wrong"}) {
        SCOPED_TRACE(token);
        MailMan mm(srv.port());
        mm.login("ticket@example.test", "");
        mm.token(token);
        const bool good = std::string(token).find("wrong") == std::string::npos;
        EXPECT_EQ(mm->OpenSmtpConnection(nullptr), good) << mm.lastError();
        EXPECT_EQ(mm.status(), good ? "Success" : "AuthFailure");
    }
}

TEST(Aiosmtpd, NtlmV2CheckedByTheServer) {
    START_AIOSMTPD(srv);
    {
        MailMan mm(srv.port());
        mm.login("ticket@example.test", "s3cret-P@ss");
        mm.authMethod("NTLM");
        // The domain is set apart from the login name, and the server's log below has to show the
        // two as separate words.
        XString domain("EXAMPLE");
        mm->put_SmtpLoginDomain(domain);
        ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime)) << mm.lastError();
        const std::string log = mm.lastError();
        EXPECT_NE(log.find("NTLM authentication succeeded."), std::string::npos) << log;
        EXPECT_NE(log.find("nbComputer: MX"), std::string::npos) << log;
        // The log describes the NTLM exchange in detail, and the password must not be part of it.
        EXPECT_EQ(log.find("s3cret-P@ss"), std::string::npos);
    }
    EXPECT_EQ(srv.env(1), "FROM a@x.test\nTO b@y.test\nAUTH True\n");
    // The names the server read from the TYPE3: the workstation is this computer.
    StringBuffer computer;
    // The name is asked for at run time, so the expectation holds on whatever machine runs the
    // test.
    ASSERT_TRUE(getComputerName(computer));
    // The file is compared as a whole, one line for one login, so this check stands before the
    // second login of this test.
    EXPECT_EQ(testsupport::readFile(srv.spoolFile("ntlm.log")),
              std::string("ticket@example.test EXAMPLE ") + computer.getString() + "\n");

    MailMan mm(srv.port());
    mm.login("ticket@example.test", "wrong");
    mm.authMethod("NTLM");
    EXPECT_FALSE(mm->OpenSmtpConnection(nullptr));
    EXPECT_EQ(mm.status(), "AuthFailure");
    const std::string log = mm.lastError();
    for (const char *line : {"Logon denied.  Check username, password, and domain", "NTLM authentication failed",
                             "535 5.7.8 Authentication credentials invalid"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Compares the spooled bytes with the client's own rendering first, then has Python parse them.
// The first check shows that the transport changes nothing, the second that the structure means
// the same to another reader.
TEST(Aiosmtpd, SpooledMessageIsWhatTheEmailRendersWithBccOnlyInTheEnvelope) {
    START_AIOSMTPD(srv);
    testsupport::TempDir dir;
    {
        // The header line has 9 bytes and 3000 follow, which gives the 3009 expected at the end.
        // As 7 and 256 share no factor, i * 7 % 256 runs through all 256 byte values, NUL, CR and
        // LF among them, so an attachment treated as text would come back changed.
        std::string pdf = "%PDF-1.4\n";
        for (int i = 0; i < 3000; ++i)
            pdf += static_cast<char>(i * 7 % 256);
        std::FILE *f = std::fopen(dir.file("tickets.pdf").c_str(), "wb");
        std::fwrite(pdf.data(), 1, pdf.size(), f);
        std::fclose(f);
    }
    Email email;
    email.from("Billetterie <ticket@example.test>");
    email.to("client@y.test");
    XString html("<html><body><p>Vos billets, \xc3\xa9t\xc3\xa9 2024</p></body></html>");
    LogNull log;
    ASSERT_TRUE(email->addBccRecipient("", "hidden@w.test", log));
    email.subject("Vos e-billets \xe2\x80\x94 \xc3\xa9t\xc3\xa9");
    // The line with a lone "." would end the DATA phase if it went out as it stands. The client
    // has to double the dot and the server takes the extra one away, so the spooled text equals
    // the rendered one.
    email.body("Bonjour,\r\n.\r\nVoici vos billets \xc3\xa9t\xc3\xa9.\r\n");
    ASSERT_TRUE(email->AddHtmlAlternativeBody(html));
    XString path(dir.file("tickets.pdf").c_str()), type;
    ASSERT_TRUE(email->AddFileAttachment(path, type));
    // Must be missing from the header names that Python lists below, where a name starting with
    // SVX would show up.
    email.header("SVX-Private", "never on the wire");
    std::string rendered;
    {
        MailMan mm(srv.port());
        mm.login("ticket@example.test", "s3cret-P@ss");
        // The message is rendered once for the comparison and then sent. A Message-ID generated
        // for the sending could not be in the text rendered before, so it is switched off to make
        // the two comparable byte by byte.
        mm->put_AutoGenMessageId(false);
        rendered = email.rendered(mm.get());
        ASSERT_TRUE(mm->sendEmailOrQueue(email.get(), nullptr)) << mm.lastError();
    }
    EXPECT_EQ(srv.eml(1), rendered + "\r\n");
    // The hidden recipient stands in the envelope after the To address, while the parsed header
    // names hold no Bcc. The display name "Billetterie" is gone from FROM, which takes the bare
    // address.
    EXPECT_EQ(srv.env(1), "FROM ticket@example.test\nTO client@y.test,hidden@w.test\nAUTH True\n");
    const std::string parsed = py(
        "import email, email.policy\n"
        "m = email.message_from_bytes(open('" +
        srv.file(1, ".eml") +
        "', 'rb').read(), policy=email.policy.default)\n"
        "print(sorted(k for k in m.keys() if k.lower() in ('bcc', 'to', 'subject') or k.upper().startswith('SVX')))\n"
        "print(m['subject'])\n"
        "print([p.get_content_type() for p in m.walk()])\n"
        "print(len(m.get_body(('related', 'html')).get_content()) > 0, "
        "[len(p.get_content()) for p in m.iter_attachments()])");
    EXPECT_EQ(parsed, "['Subject', 'To']\nVos e-billets \xe2\x80\x94 \xc3\xa9t\xc3\xa9\n"
                      "['multipart/mixed', 'multipart/alternative', 'text/plain', 'text/html', 'application/pdf']\n"
                      "True [3009]\n");
}

// Sends three messages, the middle one appended as MIME text and the others as parsed emails, so
// both ways of holding a message pass through one SendBundle call.
TEST(Aiosmtpd, BundleIsSentInOrderOverOneAuthenticatedConnection) {
    START_AIOSMTPD(srv);
    ClsEmailBundle *bundle = ClsEmailBundle::createNewObject();
    LogNull log;
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        StringBuffer mime;
        ASSERT_TRUE(mime.append(
            ("From: a@x.test\r\nTo: r" + n + "@y.test\r\nSubject: mail " + n + "\r\n\r\nbody " + n + "\r\n").c_str()));
        // Two parsed, one kept as text until it is sent.
        if (i == 2) {
            ASSERT_TRUE(bundle->appendMimeText(mime, nullptr, log));
            continue;
        }
        ClsEmail *e = ClsEmail::createNewObject();
        ASSERT_TRUE(e->setFromMimeText(mime, true, nullptr, false, log));
        ASSERT_TRUE(bundle->appendEmail(e, log));
    }
    // Declared outside the block because the MailMan they are read from ends with it.
    std::string session, errors;
    {
        MailMan mm(srv.port());
        mm.login("ticket@example.test", "s3cret-P@ss");
        EXPECT_TRUE(mm->SendBundle(bundle, nullptr)) << mm.lastError();
        session = mm.sessionLog();
        errors = mm.lastError();
    }
    bundle->decRefCount();
    // The spool numbers follow arrival, so r1, r2 and r3 in files 1 to 3 prove that the bundle's
    // order was kept.
    for (int i = 1; i <= 3; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(srv.env(i), "FROM a@x.test\nTO r" + n + "@y.test\nAUTH True\n");
        EXPECT_NE(srv.eml(i).find("Subject: mail " + n + "\r\n"), std::string::npos) << srv.eml(i);
    }
    EXPECT_NE(errors.find("MessageCount: 3"), std::string::npos) << errors;
    // One connection, one login.
    size_t logins = 0;
    // Each search starts one character after the last hit, so the loop moves on and counts every
    // "AUTH LOGIN". A login per message would give 3.
    for (size_t at = session.find("AUTH LOGIN"); at != std::string::npos; at = session.find("AUTH LOGIN", at + 1))
        ++logins;
    EXPECT_EQ(logins, 1u) << session;
}

// Two steps: with SendQ set the email is written to a queue file instead of being sent, then the
// file's bytes go to a second MailMan that has no server, port or login of its own.
TEST(Aiosmtpd, AQueuedEmailSentBackFromItsQueueFile) {
    START_AIOSMTPD(srv);
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("queue").c_str(), 0700), 0);
    testsupport::writeFile(dir.file("registry.ini"), "[HKEY_LOCAL_MACHINE\\Software\\Sarvik Software, Inc.\\Tarnix]\n"
                                                     "QueueDir = SZ:" +
                                                         dir.file("queue") + "/\n");
    // Has to live until the message is queued, as the queue directory is found through this
    // registry file. As a local it puts the variable back when the test ends.
    ScopedEnv registry("SARVIK_REGISTRY", dir.file("registry.ini"));
    {
        MailMan mm(srv.port());
        mm.options("SendQ");
        mm.login("ticket@example.test", "s3cret-P@ss");
        Email email;
        email.from("Ticket Office <a@x.test>");
        email.to("b@y.test");
        email.header("SVX-Bcc", "c@z.test");
        email.header("SVX-Bounce-Address", "bounce@x.test");
        email.subject("Your tickets");
        // Lines that begin with dots must pass through the queue file and the sending with their
        // dots unchanged: doubled once for the wire and not a second time for the file.
        email.body("Row F, seats 11 to 14.\r\n.\r\n..leading dots stay\r\n");
        ASSERT_TRUE(mm->sendEmailOrQueue(email.get(), nullptr)) << mm.lastError();
    }
    const std::string log = testsupport::runCommand("ls " + dir.file("queue"));
    // The queue directory was made empty for this test, so the first line of the listing is the
    // name of the one queued file.
    const std::string name = log.substr(0, log.find('\n'));
    const std::string file = testsupport::readFile(dir.file("queue/" + name));
    const size_t version = file.find("x-Tarnix-Version");
    ASSERT_NE(version, std::string::npos);
    // The lines that steer the sending end with the version line. The message starts right after
    // that line's newline, and this rest is what the server has to receive.
    const std::string message = file.substr(file.find('\n', version) + 1);

    // A session that knows nothing of the server takes everything from the file.
    MailMan mm;
    // Sender and recipients are both passed empty, so they have to come from the file.
    XString none;
    DataBuffer bytes;
    ASSERT_TRUE(bytes.append(file.data(), static_cast<uint32_t>(file.size())));
    ASSERT_TRUE(mm->SendMimeBytes(none, none, bytes, nullptr)) << mm.lastError();
    // Message number 1, so nothing reached the server while the email was being queued. "AUTH
    // True" shows that the login was taken from the file as well.
    EXPECT_EQ(srv.env(1), "FROM bounce@x.test\nTO b@y.test,c@z.test\nAUTH True\n");
    EXPECT_EQ(srv.eml(1), message + "\r\n");
    EXPECT_EQ(mm.lastError().find("s3cret-P@ss"), std::string::npos);
}

TEST(Aiosmtpd, ALineTooLongIsRefusedAfterTheDataAndTheConnectionCloses) {
    START_AIOSMTPD(srv);
    MailMan mm(srv.port());
    mm.login("ticket@example.test", "s3cret-P@ss");
    // The line of 1200 letters is above the 1000 octets, CRLF included, that SMTP allows for a
    // line of text.
    const std::string mime =
        "Subject: long\r\nContent-Transfer-Encoding: 7bit\r\n\r\n" + std::string(1200, 'a') + "\r\n";
    EXPECT_FALSE(mm.sendMime("a@x.test", "b@y.test", mime));
    // Login and envelope went through, so the status has to name the data phase.
    EXPECT_EQ(mm.status(), "DataFailure");
    EXPECT_NE(mm.sessionLog().find("500 Line too long"), std::string::npos) << mm.sessionLog();
    EXPECT_EQ(mm->smtpConnection().m_socket, nullptr);
}

// ---- TLS: implicit on the submissions port, STARTTLS on the submission port, and the scripted
// server through Python's ssl ----

TEST(AiosmtpdTls, ImplicitTlsAndStartTlsWithLoginAndPlain) {
    SKIP_WITHOUT_PYTHON();
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TempDir dir;
    // The server listens on two ports: TLS from the first byte on smtps, plain text with STARTTLS
    // on submission. The script takes them in that order, after certificate, key and spool
    // directory, so a swap would let both kinds of client fail.
    const int smtps = testsupport::freeTcpPort(), submission = testsupport::freeTcpPort();
    testsupport::Peer peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3 " + testsupport::peerScript("smtpd_test.py") + " " + pki->file("srv.crt") +
                               " " + pki->file("srv.key") + " " + dir.file("spool") + " " + std::to_string(smtps) +
                               " " + std::to_string(submission),
                           0));
    for (const char *method : {"LOGIN", "PLAIN"}) {
        SCOPED_TRACE(method);
        MailMan implicit(smtps);
        implicit->put_SmtpSsl(true);
        implicit.login("ticket@example.test", "s3cret-P@ss");
        implicit.authMethod(method);
        EXPECT_TRUE(implicit.sendMime("a@x.test", "b@y.test", kAddressedMime)) << implicit.lastError();
        MailMan explicitTls(submission);
        explicitTls->put_StartTLS(true);
        explicitTls.login("ticket@example.test", "s3cret-P@ss");
        explicitTls.authMethod(method);
        EXPECT_TRUE(explicitTls.sendMime("a@x.test", "b@y.test", kAddressedMime)) << explicitTls.lastError();
    }
    // The handshake succeeds here, so the failure has to be reported as one of the login and not
    // of TLS.
    MailMan wrong(smtps);
    wrong->put_SmtpSsl(true);
    wrong.login("ticket@example.test", "wrong");
    EXPECT_FALSE(wrong->OpenSmtpConnection(nullptr));
    EXPECT_EQ(wrong.status(), "AuthFailure");
}

// The dispatcher's road: implicit TLS on the submission port with verification on. The server's
// chain must lead to a trusted root, and nothing is sent to a server that fails the check.
TEST(AiosmtpdTls, ImplicitTlsGreetingWithVerificationOn) {
    SKIP_WITHOUT_PYTHON();
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TempDir dir;
    const int smtps = testsupport::freeTcpPort(), submission = testsupport::freeTcpPort();
    testsupport::Peer peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3 " + testsupport::peerScript("smtpd_test.py") + " " +
                               pki->file("srv.chain.crt") + " " + pki->file("srv.key") + " " + dir.file("spool") + " " +
                               std::to_string(smtps) + " " + std::to_string(submission),
                           0));
    {
        // This client has to come before the root is added below: the list of roots is shared by
        // the whole process, and afterwards the same connection would be accepted.
        MailMan untrusted(smtps);
        untrusted->put_SmtpSsl(true);
        untrusted->m_requireSslCertVerify = true;
        untrusted.login("ticket@example.test", "s3cret-P@ss");
        EXPECT_FALSE(untrusted->OpenSmtpConnection(nullptr));
        EXPECT_NE(untrusted.lastError().find("SSL server certificate verification failed."), std::string::npos)
            << untrusted.lastError();
    }
    const std::string ca = testsupport::readFile(pki->file("ca.crt"));
    LogNull quiet;
    Certificate *root = createFromText(ca.c_str(), static_cast<uint32_t>(ca.size()), nullptr, quiet);
    ASSERT_NE(root, nullptr);
    DataBuffer der;
    // The list takes DER while the CA file is read as text, so the certificate is parsed and
    // converted first. The result is kept in a variable so that root is released before the
    // ASSERT, which could leave the test.
    const bool added = root->getDer(der, quiet) && trustedRootsAdd(der, quiet);
    root->decRefCount();
    ASSERT_TRUE(added);
    MailMan trusted(smtps);
    trusted->put_SmtpSsl(true);
    trusted->m_requireSslCertVerify = true;
    trusted.login("ticket@example.test", "s3cret-P@ss");
    EXPECT_TRUE(trusted->OpenSmtpConnection(nullptr)) << trusted.lastError();
    EXPECT_TRUE(trusted.sendMime("a@x.test", "b@y.test", kAddressedMime)) << trusted.lastError();
    // Empties the shared list again, as the test further down relies on this issuer being unknown.
    // The checks since the root was added are EXPECTs, so this line is reached even if they fail.
    trustedRootsRemoveAll();
}

TEST(AiosmtpdTls, ScriptedServerUpgradesWithStartTls) {
    SKIP_WITHOUT_PYTHON();
    const std::string ehlo = "EHLO client.test\r\n";
    const std::string message =
        "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n" + std::string(kAddressedMime) + "\r\n.\r\n";
    // Automatic STARTTLS, and a 530 asking for it before AUTH: STARTTLS, EHLO, AUTH once more.
    ScriptServer srv;
    // In the script "<" reads a command, ">" sends a reply, "!tls" starts the handshake and "="
    // waits for the next connection. On the first one AUTH LOGIN is offered before TLS and AUTH
    // PLAIN after it; the client must answer with PLAIN, so it has to drop the first EHLO's list
    // and use the new one.
    ASSERT_TRUE(srv.start(greetAndEhlo({"STARTTLS", "AUTH LOGIN"}) +
                              std::vector<std::string>{"<", ">220 go ahead", "!tls", "<", ">250-mx.test",
                                                       ">250 AUTH PLAIN", "<", ">235 ok"} +
                              acceptMessage(1) +
                              std::vector<std::string>{"=", ">220 mx.test", "<", ">250-mx.test", ">250 AUTH PLAIN", "<",
                                                       ">530 5.7.0 Must issue a STARTTLS command first", "<",
                                                       ">250 mx.test", "<", ">220 go ahead", "!tls", "<",
                                                       ">250-mx.test", ">250 AUTH PLAIN", "<", ">235 ok"} +
                              acceptMessage(1),
                          true));
    {
        MailMan mm(srv.port());
        mm.login("u", "p");
        EXPECT_TRUE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime)) << mm.lastError();
        // With the automatic upgrade off, the client logs in without TLS on the second connection
        // and meets the 530. The new user name makes the two transcripts easy to tell apart.
        mm->put_StartTLSifPossible(false);
        mm.login("u2", "p");
        EXPECT_TRUE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime)) << mm.lastError();
    }
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1), ehlo + "STARTTLS\r\n" + ehlo + "AUTH PLAIN dQB1AHA=\r\n" + message);
    // After the 530 the client greets again, upgrades, greets once more under TLS and repeats the
    // same AUTH line. QUIT stands here and not in the first transcript, as it comes when the
    // MailMan goes out of scope.
    EXPECT_EQ(srv.received(2), ehlo + "AUTH PLAIN dTIAdTIAcA==\r\n" + ehlo + "STARTTLS\r\n" + ehlo +
                                   "AUTH PLAIN dTIAdTIAcA==\r\n" + message + "QUIT\r\n");
}

// With verification on, a server whose certificate does not check out hears nothing after the
// handshake but the fatal alert that says why (its issuer is unknown): no EHLO, no AUTH, no mail,
// whether TLS came by STARTTLS or on connect.
TEST(AiosmtpdTls, ScriptedServerFailingVerificationHearsNoCredentials) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The first connection speaks plain text up to STARTTLS, the second starts with the handshake.
    // The loop below has to run in the same order, false and then true.
    ASSERT_TRUE(srv.start(greetAndEhlo({"STARTTLS", "AUTH LOGIN"}) +
                              std::vector<std::string>{"<", ">220 go ahead", "!tls", "=", "!tls"},
                          true));
    for (const bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "implicit TLS" : "STARTTLS");
        MailMan mm(srv.port());
        mm->m_requireSslCertVerify = true;
        mm->put_SmtpSsl(implicit);
        mm.login("ticket@example.test", "s3cret-P@ss");
        EXPECT_FALSE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime));
        EXPECT_NE(mm.lastError().find("SSL server certificate verification failed."), std::string::npos)
            << mm.lastError();
    }
    ASSERT_TRUE(srv.waitExit()) << srv.events();
    // What was received ends with the command sent in the clear before the handshake. The second
    // connection has no such part, so its transcript is empty.
    EXPECT_EQ(srv.received(1), "EHLO client.test\r\nSTARTTLS\r\n");
    EXPECT_EQ(srv.received(2), "");
    // Python's ssl names the alert it read in place of a command.
    const std::string events = srv.events();
    for (const char *conn : {"conn1 quit: SSLError", "conn2 quit: SSLError"}) {
        // The ASSERT that follows guards the substr call, which throws if at is npos. The text is
        // cut at the end of the line, so that an alert on one connection cannot pass for the
        // other's.
        const size_t at = events.find(conn);
        ASSERT_NE(at, std::string::npos) << events;
        EXPECT_NE(events.substr(at, events.find('\n', at) - at).find("tlsv1 alert unknown ca"), std::string::npos)
            << events;
    }
}

// The dispatcher's road in bytes: implicit TLS from the first byte, EHLO, AUTH LOGIN, one message
// and QUIT, all inside the TLS connection; no STARTTLS goes out on a connection that is already
// secure, though the server offers it.
TEST(AiosmtpdTls, ScriptedServerImplicitTlsTranscript) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // "!tls" comes before the greeting, so a client that waited for plain text first would get
    // stuck here. LOGIN takes three commands, the method, the name and the password, with a 334
    // prompt before each of the last two.
    ASSERT_TRUE(srv.start(std::vector<std::string>{"!tls"} + greetAndEhlo({"STARTTLS", "AUTH LOGIN"}) +
                              std::vector<std::string>{"<", ">334 VXNlcm5hbWU6", "<", ">334 UGFzc3dvcmQ6", "<",
                                                       ">235 2.7.0 Authentication successful"} +
                              acceptMessage(1),
                          true));
    {
        // The block ends the client before waitExit(), and with it goes the QUIT that closes the
        // expected transcript.
        MailMan mm(srv.port());
        mm->put_SmtpSsl(true);
        mm.login("u", "p");
        mm.authMethod("LOGIN");
        EXPECT_TRUE(mm.sendMime("a@x.test", "b@y.test", kAddressedMime)) << mm.lastError();
    }
    ASSERT_TRUE(srv.waitExit()) << srv.events();
    EXPECT_EQ(srv.received(1), "EHLO client.test\r\nAUTH LOGIN\r\ndQ==\r\ncA==\r\nMAIL FROM:<a@x.test>\r\nRCPT "
                               "TO:<b@y.test>\r\nDATA\r\n" +
                                   std::string(kAddressedMime) + "\r\n.\r\nQUIT\r\n");
}
