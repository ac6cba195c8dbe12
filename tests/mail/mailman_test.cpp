// The mail session's settings, AutoFix and its public entries: sending an e-mail object (the sending
// copy), MIME texts, quick mails, distribution lists, and the connection control and verification
// entries, against the scripted server.
#include <fstream>

#include "mail/mailtest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// Makes a vector of the literal lines so that script pieces can be joined with +. In these scripts
// a line starting with ">" is a server reply, "<" stands for one command read from the client, and
// "=" ends one connection so that the next lines serve a new one.
std::vector<std::string> steps(std::initializer_list<const char *> lines) {
    return std::vector<std::string>(lines.begin(), lines.end());
}

// The DATA of each message in a connection's transcript.
std::vector<std::string> messages(const std::string &received) {
    // A message counts only once its closing dot line has arrived; a DATA still open at the end of
    // the transcript is left out.
    std::vector<std::string> out;
    for (size_t at = 0; (at = received.find("DATA\r\n", at)) != std::string::npos;) {
        const size_t end = received.find("\r\n.\r\n", at);
        if (end == std::string::npos) break;
        // The 6 skips "DATA\r\n", and end + 2 keeps the line break of the last text line while
        // dropping the dot. For "DATA\r\nhi\r\n.\r\n", at is 0 and end is 8, so 4 characters are
        // taken: "hi\r\n".
        out.push_back(received.substr(at + 6, end + 2 - at - 6));
        // Searching on from the end of the message keeps a line "DATA" inside its text from being
        // taken for another command.
        at = end;
    }
    return out;
}

// Counts matches that do not overlap, as each search starts behind the last match. The searched
// text must not be empty, or the position would never move.
int countOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// Gives the value on the field's first line, or "" when the field is not found. The leading line
// break in the search ties the name to the start of a line, so "To" does not match inside
// "Reply-To"; it also means that a field on the very first line is not found.
std::string header(const std::string &mime, const std::string &name) {
    const size_t at = mime.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // The 4 covers the line break before the name and the ": " after it: for "Subject" the value
    // starts 11 characters after the match.
    const size_t start = at + name.size() + 4;
    return mime.substr(start, mime.find("\r\n", start) - start);
}

} // namespace

// Checks settings only, with no server. A host loses its scheme, outer blanks and trailing slash
// and has its ASCII letters lowered; the table then runs AutoFix on combinations of port and TLS
// flags.
TEST(MailMan, HostCleaningPortZeroAndAutoFix) {
    MailMan mm;
    for (const auto &c : std::vector<std::pair<const char *, const char *>>{
             {"HTTPS://SMTP.Example.COM/", "smtp.example.com"},
             {"  http://mail.x.test/  ", "mail.x.test"},
             {"Smtp.B\xc3\x9c"
              "cher.test",
              "smtp.b\xc3\x9c"
              "cher.test"}, // UTF-8 stays as it is
         }) {
        mm.host(c.first);
        XString h;
        mm->get_SmtpHost(h);
        EXPECT_STREQ(h.getUtf8(), c.second);
    }
    mm->put_SmtpPort(587);
    // Zero is ignored rather than stored, so the 587 set just before must still be there.
    mm->put_SmtpPort(0);
    EXPECT_EQ(mm->get_SmtpPort(), 587);

    // One row holds the settings before AutoFix, those expected after it, and part of the expected
    // log line. Fixes can follow one another: port 110 with SmtpSsl on first becomes port 25, and
    // the rule for port 25 then clears SmtpSsl, which is the line that row looks for.
    struct Fix {
        int port;
        bool ssl, startTls, autoFix;
        int portAfter;
        bool sslAfter, startTlsAfter;
        const char *line; // "" for none
    } fixes[] = {
        {110, false, false, true, 25, false, false, "AutoFix: Port 110 is for POP3.  Using port 25 for SMTP."},
        {143, false, false, true, 25, false, false, "AutoFix: Port 143 is for IMAP.  Using port 25 for SMTP."},
        {110, false, false, false, 110, false, false, ""},
        {110, true, false, true, 25, false, false, "AutoFix: SMTP port 25 is typically for unencrypted or explicit"},
        {465, false, true, true, 465, true, false, "AutoFix: SMTP port 465 is typically for implicit SSL/TLS."},
        {465, true, false, true, 465, true, false, ""},
        {25, true, false, true, 25, false, false, "AutoFix: SMTP port 25 is typically for unencrypted or explicit"},
        {587, true, false, true, 587, true, false, ""},
    };
    for (const Fix &f : fixes) {
        SCOPED_TRACE(f.port);
        // A new session for each row keeps the settings and the log of one row out of the next.
        MailMan m;
        m->put_SmtpPort(f.port);
        m->put_SmtpSsl(f.ssl);
        m->put_StartTLS(f.startTls);
        m->put_AutoFix(f.autoFix);
        StringBuffer text;
        {
            // The AutoFix lines go into the object's own log through a public entry.
            m->autoFix(m->getLog());
            m->get_LastErrorTextSb(text);
        }
        EXPECT_EQ(m->get_SmtpPort(), f.portAfter);
        EXPECT_EQ(m->get_SmtpSsl(), f.sslAfter);
        EXPECT_EQ(m->get_StartTLS(), f.startTlsAfter);
        const std::string log = str(text);
        // A row with an empty line expects silence: AutoFix must not be mentioned in the log at
        // all, either because nothing needed changing or because it is switched off.
        if (*f.line) {
            EXPECT_NE(log.find(f.line), std::string::npos) << log;
            EXPECT_NE(log.find("To prevent auto-fix, set the AutoFix property = False/0"), std::string::npos);
        } else {
            EXPECT_EQ(log.find("AutoFix"), std::string::npos) << log;
        }
    }
}

// Implicit TLS and StartTLS exclude each other, and the port decides which flag survives a send.
// The flags are read back after the send because the loser is cleared in the session itself.
TEST(MailMan, ImplicitTlsAndStartTlsBothSetKeepOne) {
    SKIP_WITHOUT_PYTHON();
    // On any port but 465 StartTLS stays and SmtpSsl goes.
    ScriptServer srv;
    // The EHLO reply does not list STARTTLS, yet the client must ask for it, and the 454 then
    // refuses it.
    ASSERT_TRUE(srv.start(steps({">220 mx.test", "<", ">250 mx.test", "<", ">454 no TLS"})));
    MailMan mm(srv.port());
    mm->put_SmtpSsl(true);
    mm->put_StartTLS(true);
    EXPECT_FALSE(mm.sendMime("a@x.test", "b@y.test", kMime));
    EXPECT_FALSE(mm->get_SmtpSsl());
    EXPECT_TRUE(mm->get_StartTLS());
    ASSERT_TRUE(srv.waitExit());
    // Nothing may follow the refused STARTTLS: a MAIL FROM here would mean that the mail went on
    // without encryption.
    EXPECT_EQ(srv.received(1), kEhlo + "STARTTLS\r\n");
    // On 465 SmtpSsl stays and StartTLS goes (whatever the connect then gives).
    MailMan tls(465);
    tls->put_SmtpSsl(true);
    tls->put_StartTLS(true);
    // AutoFix would also clear StartTLS on port 465, as the table in the test above shows. With it
    // off, the result can come only from the rule for both flags being set.
    tls->put_AutoFix(false);
    EXPECT_FALSE(tls.sendMime("a@x.test", "b@y.test", kMime));
    EXPECT_TRUE(tls->get_SmtpSsl());
    EXPECT_FALSE(tls->get_StartTLS());
}

// Each failure here must come before a connection is tried, which the empty session log proves.
TEST(MailMan, QueueAndQueueFilesFailWithoutTheNetworkWhenTheyCannotGo) {
    testsupport::TempDir dir;
    // The registry path names a file that was never created, so no queue installation can be found
    // and "SendQ" has nowhere to put the mail.
    ScopedEnv registry("SARVIK_REGISTRY", dir.file("absent.ini"));
    MailMan mm(1);
    mm.options("SendQ");
    Email email;
    email.from("a@x.test");
    email.to("b@y.test");
    EXPECT_FALSE(mm->sendEmailOrQueue(email.get(), nullptr));
    EXPECT_NE(mm.lastError().find("Sarvik Tarnix may not be installed"), std::string::npos) << mm.lastError();
    EXPECT_EQ(mm.sessionLog(), "");

    // A queue file whose recipients line is not among its queue fields has no recipients.
    MailMan raw(1);
    XString none;
    DataBuffer queueFile, plain;
    ASSERT_TRUE(queueFile.appendStr("x-Tarnix-Version: 1\r\nx-recipients: b@y.test\r\n\r\nSubject: t\r\n\r\nhi\r\n"));
    EXPECT_FALSE(raw->SendMimeBytes(none, none, queueFile, nullptr));
    EXPECT_NE(raw.lastError().find("Found Tarnix headers..."), std::string::npos);
    EXPECT_NE(raw.lastError().find("No valid SMTP recipients"), std::string::npos);
    EXPECT_EQ(raw.status(), "NoRecipients");
    ASSERT_TRUE(plain.appendStr("Subject: t\nX-A: b\n\nbody\n"));
    EXPECT_FALSE(raw->SendMimeBytes(none, none, plain, nullptr));
    EXPECT_EQ(raw.status(), "NoRecipients");
    // The text was given with bare line feeds but is logged with CRLF, so the line ends are
    // converted before the header is logged.
    EXPECT_NE(raw.lastError().find("MIME_header: Subject: t\r\nX-A: b"), std::string::npos) << raw.lastError();
    EXPECT_EQ(raw.sessionLog(), "");
}

TEST(MailMan, SendMimeTakesTheSenderAddressAndRefusesEmptyRecipientLists) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The script has room for two messages only. The two calls with unusable recipient lists must
    // therefore fail without using up any of it.
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1) + acceptMessage(1)));
    {
        // The session lives in an inner scope because its destruction sends the final QUIT, which
        // the script server must see before waitExit.
        MailMan mm(srv.port());
        EXPECT_FALSE(mm.sendMime("a@x.test", "", kMime));
        EXPECT_NE(mm.lastError().find("No email recipients"), std::string::npos);
        // Commas alone are a list that is present but holds no address, so the error differs from
        // the one for an empty text.
        EXPECT_FALSE(mm.sendMime("a@x.test", ",,", kMime));
        EXPECT_NE(mm.lastError().find("No valid email recipients"), std::string::npos) << mm.lastError();
        EXPECT_EQ(mm.status(), "NoRecipients");
        EXPECT_TRUE(mm.sendMime("\"Ticket Office\" <a@x.test>", "Bob <b@y.test>", kMime)) << mm.lastError();
        // A comment after the address is no second recipient.
        EXPECT_TRUE(mm.sendMime("a@x.test", "b@y.test (Barney P. Erson)", kMime)) << mm.lastError();
    }
    ASSERT_TRUE(srv.waitExit());
    const std::string message =
        std::string("MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n") + kMime + "\r\n.\r\n";
    // One EHLO and one QUIT around both messages show that the connection is kept between sends.
    EXPECT_EQ(srv.received(1), kEhlo + message + message + "QUIT\r\n");
}

// Sends the same e-mail twice and checks the envelope, the transmitted text and the untouched
// original separately, since each treats Bcc and the private SVX- fields differently.
TEST(MailMan, SendEmailSendsAFreshCopyAndBccOnlyInTheEnvelope) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(3) + acceptMessage(3)));
    Email email;
    email.from("Office <a@x.test>");
    email.to("b@y.test");
    email.to("c@z.test");
    LogNull log;
    ASSERT_TRUE(email->addBccRecipient("", "hidden@w.test", log));
    email.subject("tickets");
    email.body("hello");
    email.header("SVX-ReturnReceipt", "YES");
    email.header("SVX-Private", "not for the wire");
    {
        MailMan mm(srv.port());
        ASSERT_TRUE(mm->sendEmailOrQueue(email.get(), nullptr)) << mm.lastError();
        ASSERT_TRUE(mm->sendEmailOrQueue(email.get(), nullptr)) << mm.lastError();
    }
    ASSERT_TRUE(srv.waitExit());
    const std::string got = srv.received(1);
    EXPECT_EQ(countOf(got, "RCPT TO:<hidden@w.test>\r\n"), 2);
    // Two To addresses and one Bcc make 3 recipients, and two sends make 6 RCPT commands.
    EXPECT_EQ(countOf(got, "RCPT TO:<"), 6);
    const auto sent = messages(got);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto &m : sent) {
        EXPECT_EQ(m.find("hidden@w.test"), std::string::npos) << m;
        EXPECT_EQ(m.find("SVX-"), std::string::npos) << m;
        // The SVX-ReturnReceipt field is turned into a real receipt request in the sent copy,
        // using the sender's address without the display name.
        EXPECT_EQ(header(m, "Disposition-Notification-To"), "<a@x.test>");
    }
    EXPECT_NE(header(sent[0], "Message-ID"), "");
    // Different Message-IDs show that each send builds its own copy instead of reusing the first.
    EXPECT_NE(header(sent[0], "Message-ID"), header(sent[1], "Message-ID"));
    // The application's e-mail keeps its private fields and gets no receipt field of its own.
    StringBuffer value;
    EXPECT_TRUE(email->getHeaderFieldQuiet("SVX-ReturnReceipt", value));
    EXPECT_FALSE(email->getHeaderFieldQuiet("Disposition-Notification-To", value));
}

TEST(MailMan, QuickSendUsesTheGivenHostOnceAndKeepsTheConfiguredOne) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1)));
    {
        MailMan mm(srv.port());
        // Names under .invalid are reserved and never resolve, so the send can succeed only by
        // using the host passed to QuickSend.
        mm.host("configured.invalid");
        XString from("a@x.test"), to("b@y.test"), subject("quick"), body("just text"), host("127.0.0.1");
        EXPECT_TRUE(mm->QuickSend(from, to, subject, body, host, nullptr)) << mm.lastError();
        XString after;
        mm->get_SmtpHost(after);
        EXPECT_STREQ(after.getUtf8(), "configured.invalid");
    }
    ASSERT_TRUE(srv.waitExit());
    const auto sent = messages(srv.received(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(header(sent[0], "Subject"), "quick");
    EXPECT_NE(sent[0].find("just text"), std::string::npos);
}

TEST(MailMan, DistributionListOneMessagePerAddressPassesOverARefusal) {
    SKIP_WITHOUT_PYTHON();
    // MAIL FROM is accepted, the only RCPT is refused, and RSET then clears the transaction so
    // that the next address can use the same connection.
    const auto refused = steps({"<", ">250 ok", "<", ">550 no such user", "<", ">250 reset"});
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1) + refused + acceptMessage(1)));
    Email email;
    email.from("a@x.test");
    email.to("original@y.test");
    email.subject("news");
    email.body("hello");
    ClsStringArray *list = ClsStringArray::createNewObject();
    for (const char *a : {"one@y.test", "two@y.test", "three@y.test"})
        list->appendBytes(a, static_cast<uint32_t>(strlen(a)));
    std::vector<std::string> bad;
    {
        MailMan mm(srv.port());
        // With AllOrNone in force, a refused recipient would stop a send. The list send must still
        // return true and report the refused address, so the setting is suspended while it runs
        // and restored afterwards.
        mm->put_AllOrNone(true);
        EXPECT_TRUE(mm->SendToDistributionList(email.get(), list, nullptr)) << mm.lastError();
        bad = mm.badAddresses();
        EXPECT_TRUE(mm->smtpConnection().m_allOrNone) << "AllOrNone is put back";
    }
    ASSERT_TRUE(srv.waitExit());
    const std::string got = srv.received(1);
    const auto sent = messages(got);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(header(sent[0], "To"), "one@y.test");
    EXPECT_EQ(header(sent[1], "To"), "three@y.test");
    EXPECT_EQ(bad, std::vector<std::string>{"two@y.test"});
    // The list address replaces the e-mail's own recipient, which must show up neither in the
    // envelope nor in a header.
    EXPECT_EQ(got.find("original@y.test"), std::string::npos);
    // The creator holds a reference and has to release it once the calls are done.
    list->decRefCount();

    MailMan empty(1);
    ClsStringArray *none = ClsStringArray::createNewObject();
    EXPECT_FALSE(empty->SendToDistributionList(email.get(), none, nullptr));
    EXPECT_NE(empty.lastError().find("Distribution list is empty."), std::string::npos);
    none->decRefCount();
}

// Sends 250 addresses through two entries, once from a list object as Bcc batches and once from a
// text file. Both must give three messages with 100, 100 and 50 recipients.
TEST(MailMan, DistributionListsInBatchesOfAHundred) {
    SKIP_WITHOUT_PYTHON();
    testsupport::TempDir dir;
    ClsStringArray *list = ClsStringArray::createNewObject();
    {
        std::ofstream f(dir.file("list.txt"));
        for (int i = 0; i < 250; ++i) {
            const std::string a = "r" + std::to_string(i) + "@y.test";
            list->appendBytes(a.data(), static_cast<uint32_t>(a.size()));
            // The blanks and the CRLF must be trimmed from each line, or the exact RCPT match for
            // r7 further down would fail.
            f << "  " << a << "  \r\n";
            // Only the file gets the duplicate, making 251 lines for 250 addresses. Were it not
            // dropped, r7 would be counted twice and the last batch would have 51 recipients.
            if (i == 7) f << a << "\n"; // a duplicate
        }
    }
    for (bool mimeToList : {false, true}) {
        SCOPED_TRACE(mimeToList ? "SendMimeToList" : "Bcc batches");
        ScriptServer srv;
        ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(100) + acceptMessage(100) + acceptMessage(50)));
        {
            MailMan mm(srv.port());
            if (mimeToList) {
                XString from("a@x.test"), path(dir.file("list.txt").c_str()), mime(kMime);
                EXPECT_TRUE(mm->SendMimeToList(from, path, mime, nullptr)) << mm.lastError();
            } else {
                // Without this the list would go out as one message per address, as in the test
                // above.
                mm->put_SendIndividual(false);
                Email email;
                email.from("a@x.test");
                email.subject("news");
                email.body("hello");
                EXPECT_TRUE(mm->SendToDistributionList(email.get(), list, nullptr)) << mm.lastError();
            }
        }
        ASSERT_TRUE(srv.waitExit());
        const std::string got = srv.received(1);
        EXPECT_EQ(countOf(got, "MAIL FROM:"), 3);
        EXPECT_EQ(countOf(got, "RCPT TO:<r7@y.test>\r\n"), 1);
        const auto sent = messages(got);
        ASSERT_EQ(sent.size(), 3u);
        // Marks where the current batch begins. Each turn counts the RCPT commands between there
        // and the next DATA, then moves to the end of that message, so message text is never
        // counted.
        size_t from = 0;
        for (int batch : {100, 100, 50}) {
            const size_t data = got.find("DATA\r\n", from);
            EXPECT_EQ(countOf(got.substr(from, data - from), "RCPT TO:"), batch);
            from = got.find("\r\n.\r\n", data);
        }
        for (const auto &m : sent)
            EXPECT_EQ(m.find("r1@y.test"), std::string::npos) << "no recipient in the header of a batch";
    }
    list->decRefCount();
}

TEST(MailMan, ControlEntries) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The replies are used in strict order: login, NOOP, RESET, HELP, then MAIL FROM, two RCPTs
    // and the closing RSET of the recipient check. The doubled backslashes pass the line break as
    // an escape, so that one script line gives a two-line reply.
    ASSERT_TRUE(srv.start(greetAndEhlo({"AUTH PLAIN", "DSN"}) +
                          steps({"<", ">235 ok", "<", ">250 noop", "<", ">250 reset", "<", ">214-help\\r\\n214 end",
                                 "<", ">250 ok", "<", ">250 ok", "<", ">550 unknown", "<", ">250 reset"})));
    {
        MailMan mm(srv.port());
        mm.login("u", "p");
        // No connect call comes first: the entry opens the connection and logs in by itself.
        EXPECT_TRUE(mm->SmtpNoop(nullptr)) << mm.lastError();
        EXPECT_TRUE(mm->SmtpReset(nullptr));
        EXPECT_EQ(mm.status(), "Success");
        // The command brings its own line end, and the transcript shows a single one, so no second
        // is added.
        XString cmd("HELP\r\n"), charset("utf-8"), reply;
        EXPECT_TRUE(mm->SmtpSendRawCommand(cmd, charset, false, reply, nullptr));
        EXPECT_STREQ(reply.getUtf8(), "214-help\r\n214 end\r\n");
        // A line break inside the text would make two commands of one. The call must refuse it,
        // and the transcript has no trace of it.
        XString evil("NOOP\r\nRSET");
        EXPECT_FALSE(mm->SmtpSendRawCommand(evil, charset, false, reply, nullptr));

        Email email;
        email.from("a@x.test");
        email.to("b@y.test");
        email.to("c@y.test");
        ClsStringArray *bad = ClsStringArray::createNewObject();
        // The check asks with MAIL FROM and RCPT and ends with RSET instead of DATA, so no mail is
        // sent. A refused address does not make the call fail; it is put into the array.
        EXPECT_TRUE(mm->VerifyRecipients(email.get(), bad, nullptr)) << mm.lastError();
        ASSERT_EQ(bad->get_Count(), 1);
        EXPECT_STREQ(bad->getStringAt(0), "c@y.test");
        bad->decRefCount();
    }
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1), kEhlo + "AUTH PLAIN dQB1AHA=\r\nNOOP\r\nRSET\r\nHELP\r\n"
                                       "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nRCPT TO:<c@y.test>\r\nRSET\r\n"
                                       "QUIT\r\n");
}

TEST(MailMan, VerificationOnAThrowAwayConnection) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // Three connections: one that offers PLAIN and refuses the password, one that only greets, and
    // one that offers both a login and DSN.
    ASSERT_TRUE(srv.start(greetAndEhlo({"AUTH PLAIN"}) + steps({"<", ">535 5.7.8 bad password", "="}) +
                          greetAndEhlo({}) + steps({"="}) + greetAndEhlo({"AUTH LOGIN", "DSN"})));
    MailMan mm(srv.port());
    mm.login("u", "wrong");
    // This send fails before connecting and leaves a known status word, which the login check
    // below must not overwrite.
    EXPECT_FALSE(mm.sendMime("a@x.test", "", kMime));
    EXPECT_FALSE(mm->VerifySmtpLogin(nullptr));
    EXPECT_EQ(mm.status(), "NoRecipients") << "the session's status word is not touched";
    EXPECT_EQ(mm->smtpConnection().m_socket, nullptr) << "nor its connection";
    EXPECT_TRUE(mm->VerifySmtpConnection(nullptr));
    EXPECT_TRUE(mm->IsSmtpDsnCapable(nullptr)) << mm.lastError();
    mm->closeSmtpConnectionEntry(nullptr);
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1), kEhlo + "AUTH PLAIN dQB1AHdyb25n\r\nQUIT\r\n");
    EXPECT_EQ(srv.received(2), kEhlo + "QUIT\r\n");
    // The server offered AUTH LOGIN and the session has a login set, so the missing AUTH command
    // is the client's choice.
    EXPECT_EQ(srv.received(3), kEhlo + "QUIT\r\n") << "the DSN test does not authenticate";
}

TEST(MailMan, SendMimeBdSendsTheBytesOfTheObject) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1)));
    {
        MailMan mm(srv.port());
        ClsBinData *bd = ClsBinData::createNewObject();
        ASSERT_TRUE(bd->bytes().appendStr(kMime));
        XString from("a@x.test"), to("b@y.test");
        // A null data object is refused before anything is sent; the transcript below holds only
        // the second call's message.
        EXPECT_FALSE(mm->SendMimeBd(from, to, nullptr, nullptr));
        EXPECT_EQ(mm.status(), "InternalFailure");
        EXPECT_TRUE(mm->SendMimeBd(from, to, bd, nullptr)) << mm.lastError();
        bd->decRefCount();
    }
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1),
              kEhlo + "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n" + kMime + "\r\n.\r\nQUIT\r\n");
}
