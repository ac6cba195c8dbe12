// The mail transaction against the scripted server: pipelined and sequential envelopes, DSN only
// when offered, "xn--" labels as Python's punycode codec writes them, dot-stuffing of streamed and
// in-memory messages, the replies that refuse a message, the one retry after 421, a silent server,
// the long wait for the reply to the end of the data, and envelope texts holding control bytes.
#include <algorithm>
#include <functional>

#include "common/filesafety.h"
#include "mail/mailtest.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/mime/clsemailbundle.h"
#include "sdk/net/socketparams.h"

using namespace mailtest;
using namespace sarvik;

namespace {

// Plays mail transactions against a scripted server and checks what the client sent, which status
// it reports and, with an injected clock, how long it waited. The envelope table goes through
// runSendCases, which sends one message to two recipients per row and compares connection 1, the
// status and the refused addresses. The other tests set up their own server, since they need a
// second connection, a silent peer, a streamed e-mail object or an abort halfway. Where a
// transcript must end in QUIT, the session is destroyed before the server is waited for, because
// the destructor sends it.
const std::string kData = "DATA\r\nSubject: t\r\n\r\nhello\r\n\r\n.\r\n";
const std::string kEnvelope2 = "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nRCPT TO:<c@z.test>\r\n";

struct SendCase {
    const char *name;
    std::vector<std::string> steps;
    std::function<void(MailMan &)> setup;
    bool ok;
    // The bytes of connection 1, the only one these rows expect.
    std::string received;
    const char *status;
    // The recipients the server refused, in envelope order; this can be filled although the send
    // succeeded.
    std::vector<std::string> bad;
};

// Gives the steps a vector type, because a bare braced list cannot be an operand of the + that
// joins script parts.
std::vector<std::string> replies(std::initializer_list<const char *> lines) {
    std::vector<std::string> s;
    for (const char *l : lines)
        s.push_back(l);
    return s;
}

void runSendCases(const std::vector<SendCase> &cases) {
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        ASSERT_TRUE(srv.start(c.steps));
        std::string status;
        std::vector<std::string> bad;
        {
            // Status and refused addresses are read while the session exists; its end then sends
            // the QUIT that every row expects, including those whose script has no step for it.
            MailMan mm(srv.port());
            if (c.setup) c.setup(mm);
            EXPECT_EQ(mm.sendMime("a@x.test", "b@y.test, c@z.test", kMime), c.ok) << mm.lastError();
            status = mm.status();
            bad = mm.badAddresses();
        }
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        EXPECT_EQ(srv.received(1), c.received);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(bad, c.bad);
    }
}

void allOrNone(MailMan &mm) {
    mm->put_AllOrNone(true);
}

} // namespace

TEST(SmtpSend, EnvelopesAndTheRepliesThatDecideThem) {
    SKIP_WITHOUT_PYTHON();
    // Reads one command and accepts it. The rows use it for MAIL, for RCPT and also for the RSET
    // that follows a refusal.
    const auto ok250 = replies({"<", ">250 ok"});
    const auto rcpt550 = replies({"<", ">550 5.1.1 no such user"});
    const auto dataAccepted = replies({"<", ">354 go", "<data", ">250 queued"});
    // What follows a refusal depends on how far the server got. Before DATA the client sends RSET,
    // which clears the envelope. A pipelining client has already sent DATA when it learns that
    // both recipients failed: a 554 to DATA again leads to RSET, but after a 354 the server is
    // waiting for a message, so a lone "." must end it first. After the message itself a refusal
    // brings no RSET, only QUIT. One refused recipient of two stops the send only with AllOrNone
    // on.
    runSendCases({
        {"sequential",
         greetAndEhlo({}) + acceptMessage(2),
         nullptr,
         true,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "Success",
         {}},
        {"pipelined: every command before the first reply",
         greetAndEhlo({"PIPELINING"}) +
             replies({"<4", ">250 ok", ">250 ok", ">250 ok", ">354 go", "<data", ">250 queued"}),
         nullptr,
         true,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "Success",
         {}},
        {"pipelining offered but switched off",
         greetAndEhlo({"PIPELINING"}) + acceptMessage(2),
         [](MailMan &mm) { mm->put_SmtpPipelining(false); },
         true,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "Success",
         {}},
        {"DSN parameters when offered",
         greetAndEhlo({"DSN"}) + acceptMessage(2),
         [](MailMan &mm) { mm.dsn("SUCCESS,FAILURE", "env-1", "HDRS"); },
         true,
         kEhlo +
             "MAIL FROM:<a@x.test> RET=HDRS ENVID=env-1\r\nRCPT TO:<b@y.test> NOTIFY=SUCCESS,FAILURE\r\n"
             "RCPT TO:<c@z.test> NOTIFY=SUCCESS,FAILURE\r\n" +
             kData + "QUIT\r\n",
         "Success",
         {}},
        {"no DSN parameters when not offered",
         greetAndEhlo({"8BITMIME"}) + acceptMessage(2),
         [](MailMan &mm) { mm.dsn("SUCCESS", "env-1", "HDRS"); },
         true,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "Success",
         {}},
        {"one of two refused, AllOrNone off",
         greetAndEhlo({}) + ok250 + ok250 + rcpt550 + dataAccepted,
         nullptr,
         true,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "Success",
         {"c@z.test"}},
        {"one of two refused, AllOrNone on",
         greetAndEhlo({}) + ok250 + ok250 + rcpt550 + ok250,
         allOrNone,
         false,
         kEhlo + kEnvelope2 + "RSET\r\nQUIT\r\n",
         "SomeBadRecipients",
         {"c@z.test"}},
        {"both refused",
         greetAndEhlo({}) + ok250 + rcpt550 + rcpt550 + ok250,
         nullptr,
         false,
         kEhlo + kEnvelope2 + "RSET\r\nQUIT\r\n",
         "NoValidRecipients",
         {"b@y.test", "c@z.test"}},
        {"both refused, pipelined",
         greetAndEhlo({"PIPELINING"}) +
             replies({"<4", ">250 ok", ">550 no", ">550 no", ">554 no valid recipients", "<", ">250 reset"}),
         nullptr,
         false,
         kEhlo + kEnvelope2 + "DATA\r\nRSET\r\nQUIT\r\n",
         "NoValidRecipients",
         {"b@y.test", "c@z.test"}},
        {"both refused, pipelined, DATA still opened",
         greetAndEhlo({"PIPELINING"}) + replies({"<4", ">250 ok", ">550 no", ">550 no", ">354 go", "<", ">554 empty"}),
         nullptr,
         false,
         kEhlo + kEnvelope2 + "DATA\r\n.\r\nQUIT\r\n",
         "NoValidRecipients",
         {"b@y.test", "c@z.test"}},
        {"MAIL FROM refused with 550: no retry",
         greetAndEhlo({}) + replies({"<", ">550 sender refused", "<", ">250 ok"}),
         nullptr,
         false,
         kEhlo + "MAIL FROM:<a@x.test>\r\nRSET\r\nQUIT\r\n",
         "FromFailure",
         {}},
        {"DATA refused",
         greetAndEhlo({}) + ok250 + ok250 + ok250 + replies({"<", ">554 no", "<", ">250 ok"}),
         nullptr,
         false,
         kEhlo + kEnvelope2 + "DATA\r\nRSET\r\nQUIT\r\n",
         "DataFailure",
         {}},
        // A refusal after the data ends the session as every session ends: QUIT, then close.
        {"552 after the data: DataFailure, QUIT",
         greetAndEhlo({}) + ok250 + ok250 + ok250 +
             replies({"<", ">354 go", "<data", ">552 5.3.4 Error: message file too big"}),
         nullptr,
         false,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "DataFailure",
         {}},
        {"452 after the data: DataFailure, QUIT",
         greetAndEhlo({}) + ok250 + ok250 + ok250 + replies({"<", ">354 go", "<data", ">452 4.3.1 out of space"}),
         nullptr,
         false,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "DataFailure",
         {}},
        {"a 3xx after the data is no acceptance",
         greetAndEhlo({}) + ok250 + ok250 + ok250 + replies({"<", ">354 go", "<data", ">354 again?"}),
         nullptr,
         false,
         kEhlo + kEnvelope2 + kData + "QUIT\r\n",
         "DataFailure",
         {}},
    });
}

TEST(SmtpSend, InternationalDomainsBecomeXnLabelsAsPythonWritesThem) {
    SKIP_WITHOUT_PYTHON();
    // Python's codec yields only the encoded label, so the prefix is added here; "bücher" gives
    // "xn--bcher-kva". The label is pasted into a single-quoted Python string and must hold no
    // quote or backslash.
    auto ace = [](const std::string &label) {
        std::string out = py("import sys\nsys.stdout.write('xn--' + '" + label + "'.encode('punycode').decode())");
        return out;
    };
    // Only domain labels outside ASCII change: "josé" before the @ stays as it is, and so do "mx"
    // and "example". The last two rows lose their angle brackets and trailing semicolon, which
    // would otherwise end up inside the brackets of the RCPT line.
    struct Addr {
        std::string given, sent;
    } addrs[] = {
        {"b@bücher.example", "b@" + ace("bücher") + ".example"},
        {"josé@mx.ünï.çödé.example", "josé@mx." + ace("ünï") + "." + ace("çödé") + ".example"},
        {"<b@y.test>", "b@y.test"},
        {"b@y.test;", "b@y.test"},
    };
    for (const Addr &a : addrs) {
        SCOPED_TRACE(a.given);
        ScriptServer srv;
        ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1)));
        {
            MailMan mm(srv.port());
            // The recipient goes into the job as given, past the list parser.
            SmtpSend job;
            ASSERT_TRUE(job.m_reversePath.setString("a@x.test"));
            job.m_recipients.appendString(a.given.c_str());
            ASSERT_TRUE(job.m_mimeData.appendStr(kMime));
            SocketParams sp(nullptr);
            LogNull log;
            // Calling sendSmtpEmail directly skips the steps sendMime takes first, so the
            // connection has to be opened here.
            ASSERT_TRUE(mm->ensureSmtpSession(sp, log));
            EXPECT_TRUE(mm->smtpConnection().sendSmtpEmail(job, sp, log)) << mm.lastError();
        }
        ASSERT_TRUE(srv.waitExit());
        EXPECT_EQ(srv.received(1), kEhlo + "MAIL FROM:<a@x.test>\r\nRCPT TO:<" + a.sent + ">\r\n" + kData + "QUIT\r\n");
    }
}

TEST(SmtpSend, LeadingDotsAreDoubledStreamedAndFromMemory) {
    SKIP_WITHOUT_PYTHON();
    // Covers a lone dot, two dots, a dot before text, a dot that is not first and a last line
    // without a line end.
    const std::string body = ".\r\n..\r\n.x\r\nend .\r\n.";
    // Every line that starts with a dot gains one, so "." becomes ".." and ".." becomes "...";
    // "end ." stays as it is.
    const std::string stuffed = "..\r\n...\r\n..x\r\nend .\r\n..";
    // From memory: bare LF and bare CR become CRLF first, so no line can end the data early.
    {
        ScriptServer srv;
        ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1) + acceptMessage(1)));
        {
            MailMan mm(srv.port());
            ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", "Subject: t\r\n\r\n" + body)) << mm.lastError();
            // Traced: both LFs after the subject become CRLF, "." is sent as "..", the bare CR
            // after ".." ends that line and it goes out as "...", then comes "x". Of "\r\r\n" the
            // first CR is a line end of its own, which gives an empty line, and the last "."
            // becomes "..".
            ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", "Subject: t\n\n.\n..\rx\r\r\n.")) << mm.lastError();
        }
        ASSERT_TRUE(srv.waitExit());
        const std::string env = "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\n";
        EXPECT_EQ(srv.received(1), kEhlo + env + "Subject: t\r\n\r\n" + stuffed + "\r\n.\r\n" + env +
                                       "Subject: t\r\n\r\n..\r\n...\r\nx\r\n\r\n..\r\n.\r\nQUIT\r\n");
    }
    // Streamed from an e-mail object: 7bit and quoted-printable bodies.
    for (const char *cte : {"7bit", "quoted-printable"}) {
        SCOPED_TRACE(cte);
        ScriptServer srv;
        ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1)));
        std::string rendered;
        {
            MailMan mm(srv.port());
            // Keeps a generated Message-ID out of the mail, so that the text rendered before the
            // send can match the bytes sent.
            mm->put_AutoGenMessageId(false);
            Email email;
            email.from("a@x.test");
            email.to("b@y.test");
            email.subject("dots");
            email.body(body);
            email.header("Content-Transfer-Encoding", cte);
            rendered = email.rendered(mm.get());
            ASSERT_TRUE(mm->sendEmailOrQueue(email.get(), nullptr)) << mm.lastError();
        }
        ASSERT_TRUE(srv.waitExit());
        const std::string got = srv.received(1);
        // The 6 skips "DATA\r\n" itself. The last CRLF-dot-CRLF is the terminator, since stuffing
        // leaves no line with a single dot inside the message and only QUIT comes after it.
        const size_t start = got.find("DATA\r\n") + 6, end = got.rfind("\r\n.\r\n");
        ASSERT_NE(end, std::string::npos);
        const std::string data = got.substr(start, end - start);
        if (std::string(cte) == "7bit") {
            EXPECT_NE(data.find("\r\n\r\n" + stuffed), std::string::npos) << data;
        } else {
            // Quoted-printable writes a leading dot as =2E, so no line starts with a dot and there
            // is nothing left to double: ".." becomes "=2E.".
            EXPECT_NE(data.find("\r\n=2E\r\n=2E.\r\n=2Ex\r\n"), std::string::npos) << data;
            EXPECT_EQ(data.find("\r\n."), std::string::npos) << data;
        }
        // Undoing the stuffing gives back what the e-mail renders.
        std::string unstuffed = data;
        // After one dot is erased the search moves on by 3, past the CRLF and the dot that stays.
        // From "\r\n..." this leaves "\r\n.."; searching again from the same place would match
        // that and take a second dot.
        for (size_t at = 0; (at = unstuffed.find("\r\n..", at)) != std::string::npos; at += 3)
            unstuffed.erase(at + 2, 1);
        EXPECT_EQ(unstuffed, rendered);
    }
}

TEST(SmtpSend, A421ToMailFromReconnectsOnceAfterHalfASecond) {
    SKIP_WITHOUT_PYTHON();
    // Both entry points must retry alike, as each of them receives the message in a different
    // form.
    for (bool bytesEntry : {false, true}) {
        SCOPED_TRACE(bytesEntry ? "SendMimeBytes" : "SendMime");
        ScriptServer srv;
        // The server answers MAIL FROM with 421 and closes; "=" then waits for the client to come
        // back.
        ASSERT_TRUE(srv.start(greetAndEhlo({}) + replies({"<", ">421 4.3.2 shutting down", "!close", "="}) +
                              greetAndEhlo({}) + acceptMessage(1)));
        // The half-second pause is measured on this clock, not in real time.
        InjectedTime t;
        const uint64_t before = t.clock.nowMs();
        {
            MailMan mm(srv.port());
            XString from("a@x.test"), to("b@y.test");
            DataBuffer bytes;
            ASSERT_TRUE(bytes.appendStr(kMime));
            const bool ok =
                bytesEntry ? mm->SendMimeBytes(from, to, bytes, nullptr) : mm.sendMime("a@x.test", "b@y.test", kMime);
            EXPECT_TRUE(ok) << mm.lastError();
            EXPECT_NE(mm.lastError().find("Reconnecting to the SMTP server and retrying..."), std::string::npos);
        }
        // The pause, and no more than the few milliseconds closing a socket waits.
        EXPECT_GE(t.clock.nowMs() - before, 500u);
        EXPECT_LT(t.clock.nowMs() - before, 600u);
        ASSERT_TRUE(srv.waitExit());
        // The first connection ends with the refused command: no RSET or QUIT goes to a server
        // that has said it is shutting down. The second one starts again from EHLO, as nothing of
        // the old session holds there.
        EXPECT_EQ(srv.received(1), kEhlo + "MAIL FROM:<a@x.test>\r\n");
        EXPECT_EQ(srv.received(2), kEhlo + "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\n" + kData + "QUIT\r\n");
    }
}

TEST(SmtpSend, ASilentServerTimesOutOnTheInjectedClock) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // MAIL FROM is read and never answered.
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + replies({"<", "!silent"})));
    InjectedTime t(srv.silentMarker());
    const uint64_t before = t.clock.nowMs();
    MailMan mm(srv.port());
    EXPECT_FALSE(mm.sendMime("a@x.test", "b@y.test", kMime));
    EXPECT_EQ(mm.status(), "Timeout");
    // No read time-out is set in this test, so 30000 ms is what the session uses by itself.
    EXPECT_NE(mm.lastError().find("idleTimeoutMs: 30000"), std::string::npos) << mm.lastError();
    EXPECT_GE(t.clock.nowMs() - before, 30000u);
    EXPECT_LE(t.clock.nowMs() - before, 31000u);
}

// A server may scan the message before it answers the end of the data, and once it answers it has
// the message: that one reply is awaited ten minutes, or the read time-out when it is longer.
TEST(SmtpSend, TheEndOfTheDataIsAwaitedTenMinutesAndOtherRepliesTheReadTimeout) {
    SKIP_WITHOUT_PYTHON();
    // Leads up to the point where the server holds the whole message and owes only the final
    // reply.
    const std::vector<std::string> toDataEnd =
        greetAndEhlo({}) + replies({"<", ">250 ok", "<", ">250 ok", "<", ">354 go", "<data"});
    struct Case {
        const char *name;
        // Given to put_ReadTimeoutMs as it stands; the row with 0 stands for the default.
        int readTimeoutMs;
        std::vector<std::string> steps;
        // The expected wait, checked twice: as the time-out named in the log and as time passed on
        // the clock. For the final reply it is the larger of 600000 and the read time-out, so 1000
        // gives 600000 and 900000 stays 900000. For MAIL FROM and for the DATA command it is the
        // read time-out alone.
        uint64_t waitedMs;
    } cases[] = {
        {"the end of the data under a 1 s read time-out", 1000, toDataEnd + replies({"!silent"}), 600000},
        {"the end of the data under the default read time-out", 0, toDataEnd + replies({"!silent"}), 600000},
        {"a longer read time-out holds", 900000, toDataEnd + replies({"!silent"}), 900000},
        {"MAIL FROM", 1000, greetAndEhlo({}) + replies({"<", "!silent"}), 1000},
        {"DATA", 1000, greetAndEhlo({}) + replies({"<", ">250 ok", "<", ">250 ok", "<", "!silent"}), 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer srv;
        ASSERT_TRUE(srv.start(c.steps));
        InjectedTime t(srv.silentMarker());
        const uint64_t before = t.clock.nowMs();
        {
            MailMan mm(srv.port());
            mm->put_ReadTimeoutMs(c.readTimeoutMs);
            EXPECT_FALSE(mm.sendMime("a@x.test", "b@y.test", kMime));
            EXPECT_EQ(mm.status(), "Timeout");
            EXPECT_NE(mm.lastError().find("idleTimeoutMs: " + std::to_string(c.waitedMs)), std::string::npos)
                << mm.lastError();
        }
        EXPECT_GE(t.clock.nowMs() - before, c.waitedMs);
        // Under a second more is allowed, so a second wait added to the first, or a retry that
        // waited again, would fail here.
        EXPECT_LT(t.clock.nowMs() - before, c.waitedMs + 1000);
        ASSERT_TRUE(srv.waitExit());
    }
}

TEST(SmtpSend, AnEndOfDataReplyLaterThanTheReadTimeoutStillSendsTheMessage) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The reply comes after 3000 ms, three times the read time-out set below, so the send succeeds
    // only if this one reply has the longer limit.
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + replies({"<", ">250 ok", "<", ">250 ok", "<", ">354 go", "<data",
                                                      "!sleep 3000", ">250 queued"})));
    {
        MailMan mm(srv.port());
        mm->put_ReadTimeoutMs(1000);
        EXPECT_TRUE(mm.sendMime("a@x.test", "b@y.test", kMime)) << mm.lastError();
        EXPECT_EQ(mm.status(), "Success");
    }
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1), kEhlo + "MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\n" + kData + "QUIT\r\n");
}

TEST(SmtpSend, EnvelopeTextsWithControlBytesSendNothing) {
    SKIP_WITHOUT_PYTHON();
    struct Refusal {
        const char *from, *to, *status;
    } refusals[] = {
        {"a@x.test\r\nRCPT TO:<evil@x.test>", "b@y.test", "NoFrom"},
        {"a@x.test", "b@y.test\r\nRCPT TO:<evil@x.test>", "NoValidRecipients"},
        {"a@x.test", "b@y.test, c@z.test\n", "NoValidRecipients"},
        {"a@x.test\x7f", "b@y.test", "NoFrom"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.to);
        MailMan mm(1); // a connection attempt would show as ConnectFailed
        XString from(r.from), to(r.to);
        DataBuffer bytes;
        ASSERT_TRUE(bytes.appendStr(kMime));
        EXPECT_FALSE(mm.sendMime(r.from, r.to, kMime));
        EXPECT_EQ(mm.status(), r.status);
        // The status is checked again after this call because each entry point has to refuse the
        // envelope itself.
        EXPECT_FALSE(mm->SendMimeBytes(from, to, bytes, nullptr));
        EXPECT_EQ(mm.status(), r.status);
        EXPECT_EQ(mm.sessionLog(), "") << "nothing was even connected";
    }
    // A DSN value that would end the MAIL or RCPT line is refused before connecting.
    for (bool bytesEntry : {false, true}) {
        // The addresses are good here, so the DSN value alone causes the refusal, and the status
        // is "Failed" rather than one that blames an address.
        MailMan dsn(1);
        dsn.dsn("SUCCESS\r\nRSET", "", "");
        XString from("a@x.test"), to("b@y.test");
        DataBuffer bytes;
        ASSERT_TRUE(bytes.appendStr(kMime));
        EXPECT_FALSE(bytesEntry ? dsn->SendMimeBytes(from, to, bytes, nullptr)
                                : dsn.sendMime("a@x.test", "b@y.test", kMime));
        EXPECT_EQ(dsn.status(), "Failed") << dsn.lastError();
        EXPECT_NE(dsn.lastError().find("A DSN parameter holds a control character"), std::string::npos);
    }
    // The e-mail object refuses such addresses where they come in, and a NUL that reaches a send job
    // directly is refused there.
    LogNull log;
    Email email;
    email.from("a@x.test");
    XString none, evil("b@y.test\r\nRCPT TO:<evil@x.test>");
    // A refused address is not added, which leaves the e-mail with a sender and no recipient. The
    // send below therefore reports NoValidRecipients, and because the bounce address was refused
    // as well, the sender is still the good one.
    EXPECT_FALSE(email->AddTo(none, evil));
    EXPECT_FALSE(email->addBccRecipient("", "b@y.test\r\nRCPT TO:<evil@x.test>", log));
    EXPECT_FALSE(email->addHeaderField("SVX-Bounce-Address", "a@x.test\r\nRCPT TO:<evil@x.test>", log));
    MailMan mm(1);
    EXPECT_FALSE(mm->sendEmailOrQueue(email.get(), nullptr));
    EXPECT_EQ(mm.status(), "NoValidRecipients");
    EXPECT_EQ(mm.sessionLog(), "");
    SmtpSend job;
    ASSERT_TRUE(job.m_reversePath.appendN("a@x.test\0\r\nRCPT TO:<evil@x.test>", 31));
    job.m_recipients.appendString("b@y.test");
    // Checks the job without any connection, so the refusal cannot come from a server.
    EXPECT_FALSE(mm->smtpConnection().checkEnvelope(job, log));
    EXPECT_EQ(mm.status(), "NoFrom");
}

TEST(SmtpSend, SessionLogAndSentMimeLog) {
    SKIP_WITHOUT_PYTHON();
    // Under this mask a file created with the usual 0666 would get mode 0644, so the 0600 expected
    // below must be asked for by the code that writes the log.
    filesafety::ScopedUmask mask(022);
    testsupport::TempDir dir;
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({"AUTH PLAIN"}) + replies({"<", ">235 ok"}) + acceptMessage(1)));
    MailMan mm(srv.port());
    mm.login("u", "secret");
    XString path(dir.file("sent.log").c_str());
    mm->put_SentMimeLogPath(path);
    ASSERT_TRUE(mm.sendMime("a@x.test", "b@y.test", "Subject: t\r\n\r\n.dot\r\n")) << mm.lastError();
    // Client lines show their line end as the text <CRLF>, while server lines keep the real bytes.
    // The AUTH command is replaced by a placeholder, so the password never reaches the log. The
    // message is logged only by size, counted after stuffing: 14 bytes up to the blank line and 6
    // for ".dot" with its CRLF make 20, and the doubled dot makes 21.
    EXPECT_EQ(mm.sessionLog(), "220 mx.test ESMTP\r\nEHLO client.test<CRLF>\n250-mx.test\r\n250 AUTH PLAIN\r\n"
                               "{PasswordOrCredentials}\n235 ok\r\nMAIL FROM:<a@x.test><CRLF>\n250 sender ok\r\n"
                               "RCPT TO:<b@y.test><CRLF>\n250 recipient ok\r\nDATA<CRLF>\n354 go ahead\r\n"
                               "{21 bytes}\n<CRLF>.<CRLF>\n250 queued\r\n");
    // This log holds the message in its stuffed form, hence the two dots.
    EXPECT_EQ(testsupport::readFile(dir.file("sent.log")),
              "--BEGIN SENT SARVIK EMAIL--\nSubject: t\r\n\r\n..dot\r\n\n--END SENT SARVIK EMAIL--\n");
    EXPECT_EQ(filesafety::modeOf(dir.file("sent.log")), 0600) << "the mail as sent is its owner's alone";
}

TEST(SmtpSend, AnEmptyReversePathStillSendsMailWithEmptyBrackets) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + acceptMessage(1)));
    {
        MailMan mm(srv.port());
        // An empty sender is allowed, unlike one with control bytes: "<>" is the null reverse-path
        // SMTP uses for bounces. The log carries only a warning.
        EXPECT_TRUE(mm.sendMime("", "b@y.test", kMime)) << mm.lastError();
        EXPECT_NE(mm.lastError().find("Warning: No From Address"), std::string::npos);
    }
    ASSERT_TRUE(srv.waitExit());
    EXPECT_EQ(srv.received(1), kEhlo + "MAIL FROM:<>\r\nRCPT TO:<b@y.test>\r\n" + kData + "QUIT\r\n");
}

namespace {

// Stops the work once the reported progress reaches half.
class HalfwayAbort : public ProgressEvent {
public:
    // Sets the flag on every call, so it stays false below 50 and asks for the stop from 50 on.
    // Each value is recorded first, so the one that caused the abort is in the list.
    void pePercentDone(unsigned percent, bool *abort) override {
        percents.push_back(percent);
        *abort = percent >= 50;
    }
    // Joins name and value with "=", so that a test can look for one whole entry such as
    // "SmtpCmdSent=DATA<CRLF>".
    void peProgressInfo(const char *name, const char *value) override {
        infos.push_back(std::string(name) + "=" + value);
    }
    std::vector<unsigned> percents;
    std::vector<std::string> infos;
};

} // namespace

TEST(SmtpSend, AnAbortDuringTheDataClosesTheConnectionWithoutTheTerminator) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The script ends with the reading of the data and has no reply to it, since the message is
    // never completed.
    ASSERT_TRUE(srv.start(greetAndEhlo({}) + replies({"<", ">250 ok", "<", ">250 ok", "<", ">354 go", "<data"})));
    HalfwayAbort event;
    {
        MailMan mm(srv.port());
        XString from("a@x.test"), to("b@y.test"), mime;
        mime.appendUtf8("Subject: big\r\n\r\n");
        const std::string line(76, 'x');
        // 40000 lines of 78 bytes make about 3.1 MB, so that progress is reported while much of
        // the message is still unsent.
        for (int i = 0; i < 40000; ++i)
            mime.appendUtf8((line + "\r\n").c_str());
        EXPECT_FALSE(mm->SendMime(from, to, mime, &event));
        EXPECT_EQ(mm.status(), "Aborted");
        EXPECT_NE(mm.lastError().find("Aborted by application callback while sending MIME data."), std::string::npos)
            << mm.lastError();
        // The connection cannot be used again: the server is still reading message data and would
        // take the next command as part of it.
        EXPECT_EQ(mm->smtpConnection().m_socket, nullptr);
    }
    ASSERT_TRUE(srv.waitExit());
    // With the terminator the server would accept the cut-off text as a complete message.
    EXPECT_EQ(srv.received(1).find("\r\n.\r\n"), std::string::npos);
    ASSERT_FALSE(event.percents.empty());
    // The last reported value is at least 50, so the callback did ask for the stop.
    EXPECT_GE(event.percents.back(), 50u);
    EXPECT_NE(std::find(event.infos.begin(), event.infos.end(), "SmtpCmdSent=DATA<CRLF>"), event.infos.end());
}

TEST(SmtpSend, BundleStopsAtTheFirstRefusedEmail) {
    SKIP_WITHOUT_PYTHON();
    ScriptServer srv;
    // The second e-mail's recipient is refused; the third is never offered.
    ASSERT_TRUE(srv.start(
        greetAndEhlo({}) + acceptMessage(1) +
        std::vector<std::string>{"<", ">250 sender ok", "<", ">550 no such user", "<=RSET\r\n", ">250 reset"}));
    // The bundle is reference-counted, and the decRefCount below gives up the reference obtained
    // here.
    ClsEmailBundle *bundle = ClsEmailBundle::createNewObject();
    LogNull log;
    for (const char *to : {"one@y.test", "two@y.test", "three@y.test"}) {
        StringBuffer mime;
        ASSERT_TRUE(mime.append("From: a@x.test\r\nTo: "));
        ASSERT_TRUE(mime.append(to));
        ASSERT_TRUE(mime.append("\r\nSubject: t\r\n\r\nhello\r\n"));
        ASSERT_TRUE(bundle->appendMimeText(mime, nullptr, log));
    }
    std::string error;
    {
        MailMan mm(srv.port());
        // False although the first e-mail was delivered: one refused e-mail fails the call, and
        // what was sent before it stays sent.
        EXPECT_FALSE(mm->SendBundle(bundle, nullptr));
        error = mm.lastError();
    }
    bundle->decRefCount();
    EXPECT_TRUE(srv.waitExit()) << srv.events();
    const std::string sent = srv.received(1);
    EXPECT_NE(sent.find("RCPT TO:<two@y.test>"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("three@y.test"), std::string::npos) << sent;
    // Those 12 bytes are the two commands of six each: RSET clears the refused envelope, then the
    // end of the session sends QUIT.
    EXPECT_EQ(sent.substr(sent.size() - 12), "RSET\r\nQUIT\r\n");
    // The index counts from 0, so 1 is the second e-mail.
    EXPECT_NE(error.find("emailIndexInBundle: 1"), std::string::npos) << error;
}
