// The POP3 methods of the mail session against the scripted server: the port and TLS fix-up,
// ending a session with and without QUIT, raw commands, counts, the mailbox summary in XML, header
// bundles, CopyMail and TransferMail (which messages are deleted, and when), the reconnect per
// message (after which TransferMail marks again what it marked before, by UIDL, or by number only
// in an unchanged mailbox, and the size limit and X-UIDL still hold), partial results, the delete
// entries and the by-number methods outside a session.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "mail/pop3test.h"
#include "sdk/core/clsstringarray.h"
#include "sdk/core/progress.h"
#include "sdk/mime/clsemailbundle.h"

using namespace mailtest;
using namespace pop3test;
using namespace sarvik;

namespace {

using Steps = std::vector<std::string>;

// The bytes that login() makes the client send. Pop3Server::commands() removes this prefix, so the
// two must change together.
const char *const kLogin = "USER u\r\nPASS s3cret-P@ss\r\n";

Steps login() {
    return greet() + Steps{"<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">+OK in"};
}

// A mailbox of n small messages, message i with subject "m<i>" and UIDL "u<i>"; sizes by
// message number (default 100).
Steps statListUidl(int n, const std::vector<int> &sizes = {}) {
    // Both listings grow in one loop so that they name the same messages. The closing dot is added
    // at the end, without a line break, as for the other replies.
    std::string list = ">+OK\r\n", uidl = ">+OK\r\n";
    int total = 0;
    for (int i = 1; i <= n; ++i) {
        // Messages beyond the end of sizes get 100. For n = 4 and sizes {100, 5000, 100, 100} the
        // total is 5300; for n = 3 without sizes it is 300. STAT therefore agrees with the sum of
        // the LIST lines.
        const int size = i <= static_cast<int>(sizes.size()) ? sizes[i - 1] : 100;
        total += size;
        list += std::to_string(i) + " " + std::to_string(size) + "\r\n";
        uidl += std::to_string(i) + " u" + std::to_string(i) + "\r\n";
    }
    // The script is strict about order: STAT, LIST, UIDL is the sequence in which the bundle
    // methods ask when nothing is cached.
    return {"<=STAT",  ">+OK " + std::to_string(n) + " " + std::to_string(total), "<=LIST", list + ".", "<=UIDL",
            uidl + "."};
}

// A TOP step expects one body line, which is what a request for 0 lines is sent as. The verb is
// turned into a std::string for the comparison, since comparing two char pointers would compare
// addresses.
Steps messageReply(int i, const char *verb = "RETR", const char *subject = nullptr) {
    const std::string s = subject ? subject : "m" + std::to_string(i);
    return {std::string("<=") + verb + " " + std::to_string(i) + (std::string(verb) == "TOP" ? " 1" : ""),
            ">+OK\r\nSubject: " + s + "\r\n\r\nbody\r\n."};
}

// The scripted server and a mail session aimed at it.
struct Pop3Server {
    // With tls the connection starts with implicit TLS.
    explicit Pop3Server(const Steps &steps, bool tls = false)
        : ok(startPop3(srv, (tls ? Steps{"!tls"} : Steps{}) + steps, tls)), s(srv.port()) {
        // Set here, before a test calls a method that connects, because the scripted side already
        // expects TLS from the first byte.
        s.pop.m_popSsl = tls;
    }
    ClsMailMan &mm() { return *s.mm.get(); }
    std::string log() { return s.mm.lastError(); }
    bool logHas(const std::string &text) { return log().find(text) != std::string::npos; }
    // Connection n's commands after its login.
    std::string commands(int n = 1) {
        // This waits for the whole script to finish, not just for connection n. Call it after the
        // last scripted connection has ended, even when asking for the commands of the first.
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        const std::string all = srv.received(n);
        // A connection that did not log in keeps all its commands, so a test can also check that a
        // connection sent nothing at all.
        return all.rfind(kLogin, 0) == 0 ? all.substr(std::strlen(kLogin)) : all;
    }
    // The order of these three members matters. They are initialised as declared: ok starts the
    // server, and s then asks it for its port. Destruction runs the other way, so the session goes
    // before the server.
    ScriptServer srv;
    bool ok;
    Session s;
};

// The checks stand in the test's own body, so that a skip or a failed assertion ends the test and
// not a helper function.
#define POP3_SERVER(x, ...)                                                                                            \
    SKIP_WITHOUT_PYTHON();                                                                                             \
    Pop3Server x(__VA_ARGS__);                                                                                         \
    ASSERT_TRUE(x.ok)

class Percents : public ProgressEvent {
public:
    void pePercentDone(unsigned percent, bool *abort) override {
        seen.push_back(percent);
        *abort = false;
    }
    std::vector<unsigned> seen;
};

// The caller owns the e-mail and must release it. A null argument leaves the field out altogether,
// which is not the same as an empty field: several tests need an e-mail without any X-UIDL.
ClsEmail *emailWithUidl(const char *uidl, const char *messageId) {
    ClsEmail *e = ClsEmail::createNewObject();
    LogNull quiet;
    if (uidl) {
        EXPECT_TRUE(e->addHeaderField("X-UIDL", uidl, quiet));
    }
    if (messageId) {
        EXPECT_TRUE(e->addHeaderField("Message-ID", messageId, quiet));
    }
    return e;
}

// The order of the items is kept, and some tests rely on it. The caller releases the array.
ClsStringArray *strings(const std::vector<const char *> &items) {
    ClsStringArray *a = ClsStringArray::createNewObject();
    for (const char *s : items)
        EXPECT_TRUE(a->appendBytes(s, static_cast<uint32_t>(std::strlen(s))));
    return a;
}

} // namespace

TEST(Pop3MailMan, AutoFixOfPortAndTls) {
    // The IMAP ports and the SMTP port are moved to the POP3 ones: 993 becomes 995 with TLS, 143
    // and 25 become 110 without it. When both kinds of TLS are asked for, 995 keeps implicit TLS,
    // while 110 and the unknown port 1110 keep STLS. Port 110 is settled without the conflict
    // line. With AutoFix off, 993 stays as it was.
    const struct {
        int port;
        bool ssl, stls, autoFix;
        int wantPort;
        bool wantSsl, wantStls;
        bool conflictLines;
    } cases[] = {
        {993, false, false, true, 995, true, false, false}, {993, false, false, false, 993, false, false, false},
        {143, true, false, true, 110, false, false, false}, {25, false, false, true, 110, false, false, false},
        {110, true, true, true, 110, false, true, false},   {995, true, true, true, 995, true, false, true},
        {1110, true, true, true, 1110, false, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        Session s(c.port);
        s.mm->put_AutoFix(c.autoFix);
        s.pop.m_popSsl = c.ssl;
        s.pop.m_pop3Stls = c.stls;
        // The fix-up is called directly and changes settings only, so the test needs no server
        // behind these ports.
        s.mm->autoFixPopSettings(s.log);
        EXPECT_EQ(s.pop.m_port, c.wantPort);
        EXPECT_EQ(s.pop.m_popSsl, c.wantSsl);
        EXPECT_EQ(s.pop.m_pop3Stls, c.wantStls);
        EXPECT_EQ(s.log.has("I:AutoFix: Application is requesting both implicit and explicit SSL/TLS.  Must choose "
                            "one..."),
                  c.conflictLines);
    }
}

TEST(Pop3MailMan, EndingSessions) {
    // The first connection has no QUIT step and the second begins with its own greeting after "=".
    // A client that sent QUIT on the first would show it in the transcript.
    POP3_SERVER(
        x, login() + Steps{"<=DELE 1", ">+OK", "=", ">+OK again", "<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">+OK in"});
    // Ending a session that was never begun is a success, so a caller may end one without checking
    // first. Nothing is sent and no connection is made for it.
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    EXPECT_TRUE(x.logHas("Not in a POP3 session, therefore there is nothing to end. (this is not an error)"));
    ASSERT_TRUE(x.mm().Pop3BeginSession(nullptr)) << x.log();
    ASSERT_TRUE(x.mm().DeleteByMsgnum(1, nullptr)) << x.log();
    // Without QUIT the mark is dropped: the message stays.
    EXPECT_TRUE(x.mm().Pop3EndSessionNoQuit(nullptr));
    EXPECT_FALSE(x.s.pop.isInTransaction());
    ASSERT_TRUE(x.mm().Pop3BeginSession(nullptr)) << x.log();
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    // A POP3 server removes marked messages when it receives QUIT. The transcript ends after DELE,
    // which is what makes the mark void.
    EXPECT_EQ(x.commands(1), "DELE 1\r\n");
    EXPECT_EQ(x.commands(2), "QUIT\r\n");
}

TEST(Pop3MailMan, RawCommands) {
    POP3_SERVER(x, login() + Steps{"<=list", ">+OK 1 messages\r\n1 10\r\n.", "<=STAT", ">+OK 1 10", "<=CAPA",
                                   ">+OK\r\nUIDL\r\n."});
    XString response, charset;
    // A second command smuggled in a line break: refused before any connection.
    XString smuggled("NOOP\r\nDELE 1");
    // Sent as it is, the text would reach the server as two commands, and the second would mark a
    // message. The check for control characters comes before the connection, so the script's first
    // step is still the greeting for the calls below.
    EXPECT_FALSE(x.mm().Pop3SendRawCommand(smuggled, charset, response, nullptr));
    EXPECT_TRUE(x.logHas("The POP3 command holds a control character; nothing was sent."));
    EXPECT_FALSE(x.s.pop.isConnected(x.s.log));
    // The command keeps its letter case, and spaces around it are trimmed: " STAT " arrives as
    // "STAT". A LIST without a number has a reply of several lines even in lower case, so it is
    // read up to the dot; STAT has one line.
    const struct {
        const char *cmd, *reply;
    } cases[] = {
        {"list", "+OK 1 messages\r\n1 10\r\n.\r\n"}, {" STAT ", "+OK 1 10\r\n"}, {"CAPA", "+OK\r\nUIDL\r\n.\r\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        XString cmd(c.cmd);
        // No session was begun before. The first command connects and logs in by itself, and the
        // following ones use the same session.
        EXPECT_TRUE(x.mm().Pop3SendRawCommand(cmd, charset, response, nullptr)) << x.log();
        EXPECT_STREQ(response.getUtf8(), c.reply);
    }
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    EXPECT_EQ(x.commands(), "list\r\nSTAT\r\nCAPA\r\nQUIT\r\n");
}

TEST(Pop3MailMan, CountsAndUidls) {
    // The total of 4000000000 is above the largest int but fits 32 bits without a sign, so a
    // signed step on the way would turn it negative.
    POP3_SERVER(x, login() + Steps{"<=STAT", ">+OK 3 4000000000", "<=UIDL", ">+OK\r\n1 a\r\n2 b\r\n3 a\r\n.",
                                   "<=LIST 2", ">+OK 2 250", "<=UIDL", ">+OK\r\n1 a\r\n2 b\r\n3 a\r\n."});
    // Opens the session and sends the STAT that the two getters below answer from.
    EXPECT_EQ(x.mm().CheckMail(nullptr), 3);
    // Cached: no second STAT.
    EXPECT_EQ(x.mm().GetMailboxCount(nullptr), 3);
    EXPECT_EQ(x.mm().GetMailboxTotalSize(nullptr), 4000000000u);
    ClsStringArray *uidls = x.mm().GetUidls(nullptr);
    ASSERT_NE(uidls, nullptr) << x.log();
    EXPECT_EQ(uidls->get_Count(), 2); // a repeated UIDL is kept once
    uidls->releaseIfValid();
    XString b("b"), gone("gone");
    // The number 2 comes from the UIDL map already filled by GetUidls(), so one LIST for that
    // message is enough.
    EXPECT_EQ(x.mm().GetSizeByUidl(b, nullptr), 250);
    // The failure value is 0, which a caller cannot tell from an empty message without the log.
    // Before giving up the method lists the UIDLs once more, since a message could have arrived
    // after the first listing.
    EXPECT_EQ(x.mm().GetSizeByUidl(gone, nullptr), 0);
    EXPECT_TRUE(x.logHas("Failed to lookup message number."));
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    // A UIDL not in the map is looked for in a fresh listing.
    EXPECT_EQ(x.commands(), "STAT\r\nUIDL\r\nLIST 2\r\nUIDL\r\nQUIT\r\n");
}

TEST(Pop3MailMan, MailboxInfoXml) {
    SKIP_WITHOUT_PYTHON();
    // Message 2 is missing from the UIDL reply and gets no email element, yet count and size keep
    // the figures from STAT. In a UIDL "<" and the quote are escaped for the attribute, while an
    // "&amp;" that is already there stays as it is. A server without UIDL still gives a valid
    // summary, with no elements in it.
    const struct {
        const char *name;
        std::string uidlReply;
        const char *xml;
    } cases[] = {
        {"with UIDLs", ">+OK\r\n1 a<b\r\n3 &amp;x\"y\r\n.",
         "<mailbox count=\"3\" size=\"600\">\r\n<email uidl=\"a&lt;b\" size=\"100\" />\r\n"
         "<email uidl=\"&amp;x&quot;y\" size=\"300\" />\r\n</mailbox>"},
        {"without UIDL", ">-ERR unknown command", "<mailbox count=\"3\" size=\"600\">\r\n</mailbox>"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pop3Server x(login() + Steps{"<=STAT", ">+OK 3 600", "<=LIST", ">+OK\r\n1 100\r\n2 200\r\n3 300\r\n.", "<=UIDL",
                                     c.uidlReply});
        ASSERT_TRUE(x.ok);
        Percents events;
        XString xml;
        ASSERT_TRUE(x.mm().GetMailboxInfoXml(xml, &events)) << x.log();
        // Six steps of a sixth each, cut to whole numbers: 16.6 becomes 16 and 66.6 becomes 66.
        // Counting reply bytes as well would move these values with the length of the listings.
        EXPECT_EQ(std::string(xml.getUtf8()), c.xml);
        // Only the per-command amounts move the percentage: no byte of the replies counts.
        EXPECT_EQ(events.seen, (std::vector<unsigned>{16, 33, 50, 66, 83, 100}));
        // All cached: the second summary asks nothing.
        ASSERT_TRUE(x.mm().GetMailboxInfoXml(xml, nullptr));
        EXPECT_EQ(std::string(xml.getUtf8()), c.xml);
        EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
        EXPECT_EQ(x.commands(), "STAT\r\nLIST\r\nUIDL\r\nQUIT\r\n");
    }
}

TEST(Pop3MailMan, HeaderBundles) {
    SKIP_WITHOUT_PYTHON();
    // MaxCount takes the first headers here, whereas CopyMail takes the last messages. The indexes
    // 5 and 2 on a mailbox of 4 give message 4 alone: they are not swapped, which would have given
    // messages 3 and 4. A MaxCount of 0 sets no limit.
    const struct {
        const char *name;
        int maxCount, first, last; // first < 0: GetAllHeaders
        int messages;
        std::vector<int> fetched;
        const char *filter;
        bool kept; // the fetched messages pass the filter
    } cases[] = {
        {"GetAllHeaders takes the first MaxCount", 2, -1, -1, 3, {1, 2}, "", true},
        {"GetHeaders, indexes 5 and 2 of 4", 0, 5, 2, 4, {4}, "", true},
        {"GetHeaders, 0-based", 0, 0, 1, 4, {1, 2}, "", true},
        {"a filter that matches nothing", 0, -1, -1, 2, {1, 2}, "subject = \"none\"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The script, the expected transcript and the expected subjects are built from the same
        // list of numbers, so they cannot drift apart.
        Steps steps = login() + statListUidl(c.messages);
        std::string want = "STAT\r\nLIST\r\nUIDL\r\n";
        std::vector<std::string> wantSubjects;
        for (int i : c.fetched) {
            steps = steps + messageReply(i, "TOP");
            want += "TOP " + std::to_string(i) + " 1\r\n";
            // A message that fails the filter is still fetched, because the filter needs its
            // header. It is missing from the bundle, not from the transcript.
            if (c.kept) wantSubjects.push_back("m" + std::to_string(i));
        }
        Pop3Server x(steps);
        ASSERT_TRUE(x.ok);
        x.mm().put_MaxCount(c.maxCount);
        XString filter(c.filter);
        x.mm().put_Filter(filter);
        ClsEmailBundle *b =
            c.first < 0 ? x.mm().GetAllHeaders(0, nullptr) : x.mm().GetHeaders(0, c.first, c.last, nullptr);
        // A filter that rejects everything gives an empty bundle; null is kept for failure.
        ASSERT_NE(b, nullptr) << x.log();
        EXPECT_EQ(subjects(b), wantSubjects);
        b->releaseIfValid();
        EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
        EXPECT_EQ(x.commands(), want + "QUIT\r\n");
    }
}

TEST(Pop3MailMan, CopyMailTakesTheLastMaxCount) {
    SKIP_WITHOUT_PYTHON();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "POP3S" : "plain");
        // Five messages with a MaxCount of 2 leave out the first three, so the script has RETR
        // steps for 4 and 5 only. There is no DELE step, as CopyMail must leave the mailbox as it
        // was.
        Pop3Server x(login() + statListUidl(5) + messageReply(4) + messageReply(5), tls);
        ASSERT_TRUE(x.ok);
        x.mm().put_MaxCount(2);
        ClsEmailBundle *b = x.mm().CopyMail(nullptr);
        ASSERT_NE(b, nullptr) << x.log();
        EXPECT_EQ(subjects(b), (std::vector<std::string>{"m4", "m5"}));
        b->releaseIfValid();
        EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
        EXPECT_EQ(x.commands(), "STAT\r\nLIST\r\nUIDL\r\nRETR 4\r\nRETR 5\r\nQUIT\r\n");
    }
}

TEST(Pop3MailMan, TransferMailDeletesOnlyWhatItReturns) {
    SKIP_WITHOUT_PYTHON();
    // Message 2 is over the size limit, message 3 fails the filter: both stay on the server.
    const Steps mailbox = login() + statListUidl(4, {100, 5000, 100, 100}) + messageReply(1, "RETR", "keep 1") +
                          Steps{"<=DELE 1", ">+OK"} + messageReply(3, "RETR", "other") +
                          messageReply(4, "RETR", "keep 4") + Steps{"<=DELE 4", ">+OK"};
    // Each DELE follows the RETR of its own message, before the next one is fetched. Message 2 is
    // ruled out by its LIST size of 5000 and never fetched; message 3 has to be fetched before the
    // filter can reject it, and then gets no DELE.
    const std::string fetched = "STAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nDELE 1\r\nRETR 3\r\nRETR 4\r\nDELE 4\r\n";
    // The DELE commands are the same in all three cases; what differs is the QUIT that makes them
    // final. With ImmediateDelete it is sent by TransferMail itself, so the end without QUIT that
    // follows finds nothing to close and adds nothing to the transcript.
    const struct {
        const char *name;
        bool immediate;
        bool quitAfter; // Pop3EndSession, else Pop3EndSessionNoQuit
        std::string commands;
    } cases[] = {
        {"deleted at QUIT", false, true, fetched + "QUIT\r\n"},
        {"kept without QUIT", false, false, fetched},
        {"ImmediateDelete", true, false, fetched + "QUIT\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pop3Server x(mailbox);
        ASSERT_TRUE(x.ok);
        // The limit is compared with the sizes from LIST: 5000 is over 1000, and the other three
        // messages are listed with 100.
        x.mm().put_SizeLimit(1000);
        XString filter("subject like \"keep*\"");
        x.mm().put_Filter(filter);
        x.mm().put_ImmediateDelete(c.immediate);
        ClsEmailBundle *b = x.mm().TransferMail(nullptr);
        ASSERT_NE(b, nullptr) << x.log();
        EXPECT_EQ(subjects(b), (std::vector<std::string>{"keep 1", "keep 4"}));
        b->releaseIfValid();
        EXPECT_TRUE(x.logHas("aboveSizeLimit")) << x.log();
        // ImmediateDelete ends the session inside TransferMail, since only the end with QUIT
        // deletes. Otherwise the session stays open and the marks can still be dropped.
        EXPECT_EQ(x.s.pop.isInTransaction(), !c.immediate);
        EXPECT_TRUE(c.quitAfter ? x.mm().Pop3EndSession(nullptr) : x.mm().Pop3EndSessionNoQuit(nullptr));
        EXPECT_EQ(x.commands(), c.commands);
    }
}

TEST(Pop3MailMan, OneReconnectPerMessageAndPartialResults) {
    SKIP_WITHOUT_PYTHON();
    // The connection breaks after RETR 2 has been received and before any answer, so message 1 is
    // already in the client's hands and message 2 is not.
    const Steps first = login() + statListUidl(3) + messageReply(1) + Steps{"<=RETR 2", "!close"};
    const struct {
        const char *name;
        Steps second; // the second connection after its login and listings
        std::vector<std::string> subjects;
        std::string commands2;
    } cases[] = {
        {"the retry succeeds", messageReply(2) + messageReply(3), {"m1", "m2", "m3"}, "RETR 2\r\nRETR 3\r\nQUIT\r\n"},
        // The retry fails too: what was fetched is returned, without a third connection.
        {"the retry fails", {"<=RETR 2", ">-ERR gone"}, {"m1"}, "RETR 2\r\nQUIT\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The second connection starts with its own STAT, LIST and UIDL because the caches of the
        // first are gone with it.
        Pop3Server x(first + Steps{"="} + login() + statListUidl(3) + c.second);
        ASSERT_TRUE(x.ok);
        ClsEmailBundle *b = x.mm().CopyMail(nullptr);
        // Even when the retry fails the result is a bundle and not null: message 1 was fetched and
        // must not be lost to the caller.
        ASSERT_NE(b, nullptr) << x.log();
        EXPECT_EQ(subjects(b), c.subjects);
        b->releaseIfValid();
        EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
        EXPECT_EQ(x.commands(1), "STAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nRETR 2\r\n");
        // RETR 1 does not appear again, so the loop resumes at the message that failed and does
        // not start over.
        EXPECT_EQ(x.commands(2), "STAT\r\nLIST\r\nUIDL\r\n" + c.commands2);
    }
}

// A mailbox as a server lists it: message i (from 1) has UIDL uidls[i - 1], subject "m" + the
// UIDL's number and size sizes[i - 1]. STAT, LIST, then UIDL when asked (answered "-ERR" by a
// server without UIDL).
Steps listings(const std::vector<int> &uidls, const std::vector<int> &sizes, bool withUidl, bool askUidl = true) {
    // The message number is the position and the UIDL is given separately, so one message can
    // stand at different numbers on two connections. There must be at least as many sizes as
    // UIDLs.
    std::string list = ">+OK\r\n", uidl = ">+OK\r\n";
    int total = 0;
    for (size_t i = 0; i < uidls.size(); ++i) {
        total += sizes[i];
        list += std::to_string(i + 1) + " " + std::to_string(sizes[i]) + "\r\n";
        uidl += std::to_string(i + 1) + " u" + std::to_string(uidls[i]) + "\r\n";
    }
    Steps steps = {"<=STAT", ">+OK " + std::to_string(uidls.size()) + " " + std::to_string(total), "<=LIST",
                   list + "."};
    // Without askUidl the step is left out, not answered with an error. This is for a reconnect
    // after which the client is expected not to send UIDL at all.
    return askUidl ? steps + Steps{"<=UIDL", withUidl ? uidl + "." : ">-ERR unknown command"} : steps;
}

// The e-mails' X-UIDL headers.
std::vector<std::string> uidlHeaders(ClsEmailBundle *b) {
    // A null bundle gives an empty list. An e-mail without the field adds an empty string, so the
    // result has one entry for each e-mail, in the order of the bundle.
    std::vector<std::string> out;
    LogNull quiet;
    for (int i = 0; b && i < b->get_MessageCount(); ++i) {
        ClsEmail *e = b->getEmailReference(i, quiet);
        StringBuffer u;
        (void)e->getHeaderField("X-UIDL", u, quiet);
        out.push_back(str(u));
        // getEmailReference() hands out a reference of its own, which has to be given back for
        // each e-mail.
        e->releaseIfValid();
    }
    return out;
}

TEST(Pop3MailMan, TransferMailAfterAReconnectNeverDeletesWhatItDidNotReturn) {
    SKIP_WITHOUT_PYTHON();
    // Message 1 is over the size limit. The first connection fetches and marks message 2, then
    // fails at RETR 3; it ends without QUIT, so the server drops the mark. Before the second
    // connection another client may have deleted u1 and delivered u5: then every message from u2 on
    // is one number lower, and a mark made again on number 2 would delete u3, never fetched.
    const std::vector<int> before = {1, 2, 3, 4}, sizesBefore = {5000, 100, 100, 100};
    // u2 moves from number 2 to number 1. The sum is 100 + 100 + 100 + 5000 = 5300, the same as
    // 5000 + 3 * 100 before, and the count is 4 both times. STAT alone therefore cannot show the
    // change, and the sizes in LIST have to be compared line by line.
    const std::vector<int> renumbered = {2, 3, 4, 5}, sizesRenumbered = {100, 100, 100, 5000};
    // The end of the first connection in every case: message 2 is marked, then the connection
    // breaks at RETR 3. The "=" opens the second one.
    const Steps tail = {"<=DELE 2", ">+OK", "<=RETR 3", "!close", "="};
    // What a skip writes to the log: marks by number, a mark by UIDL, a message by UIDL.
    const char *const byNumberSkipped = "The mailbox changed since the earlier connection (STAT or LIST differ)";
    const char *const markGone = "A message marked on the earlier connection is no longer listed";
    const char *const messageGone = "A message of the earlier connection is no longer in the mailbox; skipped.";
    // Each row gives the mailbox as the second connection finds it, and what may be done there.
    // With UIDLs a message is followed to its new number; without them a number may be used for an
    // old mark only if STAT and LIST are both unchanged. In doubt the mark is dropped: a message
    // left on the server can be fetched again, a deleted one cannot.
    const struct {
        const char *name;
        bool withUidl;
        std::vector<int> uidls, sizes;           // the mailbox the second connection sees
        Steps second;                            // its steps after its listings
        std::string commands2;                   // its commands after its login
        std::vector<std::string> fetched, xuidl; // the bundle's subjects and X-UIDL headers
        std::vector<const char *> skips;         // the lines above the log holds
    } cases[] = {
        {"unchanged, without UIDL",
         false,
         before,
         sizesBefore,
         Steps{"<=DELE 2", ">+OK"} + messageReply(3) + Steps{"<=DELE 3", ">+OK"} + messageReply(4) +
             Steps{"<=DELE 4", ">+OK"},
         "DELE 2\r\nRETR 3\r\nDELE 3\r\nRETR 4\r\nDELE 4\r\n",
         {"m2", "m3", "m4"},
         {"", "", ""},
         {}},
        {"unchanged, with UIDL",
         true,
         before,
         sizesBefore,
         Steps{"<=DELE 2", ">+OK"} + messageReply(3) + Steps{"<=DELE 3", ">+OK"} + messageReply(4) +
             Steps{"<=DELE 4", ">+OK"},
         "DELE 2\r\nRETR 3\r\nDELE 3\r\nRETR 4\r\nDELE 4\r\n",
         {"m2", "m3", "m4"},
         {"u2", "u3", "u4"},
         {}},
        // STAT is the same (4 messages, 5300 bytes), LIST is not: the mark is skipped. Number 3 is
        // u4 now, and number 4 is u5, over the size limit.
        {"renumbered, without UIDL",
         false,
         renumbered,
         sizesRenumbered,
         messageReply(3, "RETR", "m4") + Steps{"<=DELE 3", ">+OK"},
         "RETR 3\r\nDELE 3\r\n",
         {"m2", "m4"},
         {"", ""},
         {byNumberSkipped}},
        // The numbers still name the same messages, but only a mailbox whose STAT and LIST are
        // the same is known to: the mark is skipped.
        {"one message more, without UIDL",
         false,
         {1, 2, 3, 4, 5},
         {5000, 100, 100, 100, 100},
         messageReply(3) + Steps{"<=DELE 3", ">+OK"} + messageReply(4) + Steps{"<=DELE 4", ">+OK"},
         "RETR 3\r\nDELE 3\r\nRETR 4\r\nDELE 4\r\n",
         {"m2", "m3", "m4"},
         {"", "", ""},
         {byNumberSkipped}},
        // Each message found by its UIDL: u2 marked again at 1, u3 fetched at 2, u4 at 3.
        // Another client deleted u2 and u3: the mark of u2 and the fetch of u3 are skipped.
        {"two messages gone, with UIDL",
         true,
         {1, 4},
         {5000, 100},
         messageReply(2, "RETR", "m4") + Steps{"<=DELE 2", ">+OK"},
         "RETR 2\r\nDELE 2\r\n",
         {"m2", "m4"},
         {"u2", "u4"},
         {markGone, messageGone}},
        {"renumbered, with UIDL",
         true,
         renumbered,
         sizesRenumbered,
         Steps{"<=DELE 1", ">+OK"} + messageReply(2, "RETR", "m3") + Steps{"<=DELE 2", ">+OK"} +
             messageReply(3, "RETR", "m4") + Steps{"<=DELE 3", ">+OK"},
         "DELE 1\r\nRETR 2\r\nDELE 2\r\nRETR 3\r\nDELE 3\r\n",
         {"m2", "m3", "m4"},
         {"u2", "u3", "u4"},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first connection is the same in each case but for the answer to UIDL, so message 2
        // is in the bundle and marked before the mailbox changes.
        const Steps first = login() + listings(before, sizesBefore, c.withUidl) + messageReply(2) + tail;
        // withUidl is passed twice: a server that refused UIDL on the first connection is not
        // asked again on the second. The refusal outlives the reconnect, unlike the cached
        // listings.
        Pop3Server x(first + login() + listings(c.uidls, c.sizes, c.withUidl, c.withUidl) + c.second);
        ASSERT_TRUE(x.ok);
        x.mm().put_SizeLimit(1000);
        ClsEmailBundle *b = x.mm().TransferMail(nullptr);
        ASSERT_NE(b, nullptr) << x.log();
        // Copied out of the bundle because the checks at the end of the loop need the subjects
        // after its release.
        const std::vector<std::string> fetched = subjects(b);
        EXPECT_EQ(fetched, c.fetched);
        EXPECT_EQ(uidlHeaders(b), c.xuidl);
        b->releaseIfValid();
        // Each line must be in the log if the row names it and must be absent if it does not.
        // std::find compares pointers here, not text; that works because the rows hold these same
        // variables.
        for (const char *line : {byNumberSkipped, markGone, messageGone})
            EXPECT_EQ(x.logHas(line), std::find(c.skips.begin(), c.skips.end(), line) != c.skips.end()) << line;
        EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
        const std::string uidlCommand = "UIDL\r\n";
        // The first connection sends UIDL in every case, since a refusal is known only after
        // asking. Its DELE 2 has no QUIT after it, so it deletes nothing.
        EXPECT_EQ(x.commands(1), "STAT\r\nLIST\r\n" + uidlCommand + "RETR 2\r\nDELE 2\r\nRETR 3\r\n");
        const std::string commands2 = x.commands(2);
        EXPECT_EQ(commands2, "STAT\r\nLIST\r\n" + (c.withUidl ? uidlCommand : "") + c.commands2 + "QUIT\r\n");
        // Nothing lost: every message the QUIT removes is one the bundle holds.
        for (size_t at = commands2.find("DELE "); at != std::string::npos; at = commands2.find("DELE ", at + 1)) {
            // The number after DELE belongs to the second connection's listing, so it is turned
            // into a UIDL through c.uidls. In the renumbered row with UIDLs, "DELE 1" gives
            // uidls[0] = 2 and so "m2", fetched on the first connection. std::stoi stops at the
            // line break, and at() throws for a number that the mailbox does not have.
            const int n = std::stoi(commands2.substr(at + 5));
            const std::string subject = "m" + std::to_string(c.uidls.at(n - 1));
            EXPECT_TRUE(std::find(fetched.begin(), fetched.end(), subject) != fetched.end())
                << subject << " is deleted but was never returned";
        }
    }
}

TEST(Pop3MailMan, CopyMailKeepsSizeLimitAndUidlsAcrossAReconnect) {
    SKIP_WITHOUT_PYTHON();
    // Messages 2 and 4 are over the size limit, before the cut and after it.
    const Steps mailbox = listings({1, 2, 3, 4}, {100, 5000, 100, 5000}, true);
    // The same mailbox is listed on both connections. The script has no RETR for 2 or 4, so a size
    // limit forgotten in the reconnect would show as an unexpected RETR 4.
    POP3_SERVER(x, login() + mailbox + messageReply(1) + Steps{"<=RETR 3", "!close", "="} + login() + mailbox +
                       messageReply(3));
    x.mm().put_SizeLimit(1000);
    ClsEmailBundle *b = x.mm().CopyMail(nullptr);
    ASSERT_NE(b, nullptr) << x.log();
    EXPECT_EQ(subjects(b), (std::vector<std::string>{"m1", "m3"}));
    // The UIDL of message 3 comes from the second listing and that of message 1 from the first, so
    // the header must be set from whichever map was valid at the time of the fetch.
    EXPECT_EQ(uidlHeaders(b), (std::vector<std::string>{"u1", "u3"}));
    b->releaseIfValid();
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    EXPECT_EQ(x.commands(1), "STAT\r\nLIST\r\nUIDL\r\nRETR 1\r\nRETR 3\r\n");
    EXPECT_EQ(x.commands(2), "STAT\r\nLIST\r\nUIDL\r\nRETR 3\r\nQUIT\r\n");
}

TEST(Pop3MailMan, DeleteEntries) {
    SKIP_WITHOUT_PYTHON();
    const Steps uidls = {"<=UIDL", ">+OK\r\n1 a\r\n2 b\r\n."};
    // The rows differ in what a missing UIDL means. For DeleteEmail the message is gone already,
    // which is a success; DeleteByUidl reports a failure; the two bulk methods skip the entry, log
    // it and go on. A single UIDL listing serves the whole call in each row.
    const struct {
        const char *name;
        std::function<bool(ClsMailMan &)> op;
        Steps steps;
        bool ok;
        bool immediate;
        const char *logLine;
        std::string commands;
    } cases[] = {
        {"DeleteEmail, UIDL gone",
         [](ClsMailMan &mm) {
             ClsEmail *e = emailWithUidl("gone", nullptr);
             // The result is kept first so that the e-mail can be released before returning,
             // whatever the outcome.
             const bool ok = mm.DeleteEmail(e, nullptr);
             e->releaseIfValid();
             return ok;
         },
         uidls, true, false, "Nothing to delete, that UIDL is not in the mailbox.", "UIDL\r\nQUIT\r\n"},
        {"DeleteByUidl, UIDL gone",
         [](ClsMailMan &mm) {
             XString u("gone");
             return mm.DeleteByUidl(u, nullptr);
         },
         uidls, false, false, "Failed to get message number by UIDL", "UIDL\r\nQUIT\r\n"},
        {"DeleteByUidl, ImmediateDelete",
         [](ClsMailMan &mm) {
             XString u("b");
             return mm.DeleteByUidl(u, nullptr);
         },
         uidls + Steps{"<=DELE 2", ">+OK"}, true, true, "message successfully marked for delete",
         "UIDL\r\nDELE 2\r\nQUIT\r\n"},
        {"DeleteBundle",
         [](ClsMailMan &mm) {
             ClsEmailBundle *b = ClsEmailBundle::createNewObject();
             LogNull quiet;
             // This e-mail has a Message-ID but no X-UIDL, so it cannot be found on the server. It
             // is passed over with a log line, and the second e-mail is still deleted.
             EXPECT_TRUE(b->appendEmail(emailWithUidl(nullptr, "<m@x>"), quiet));
             EXPECT_TRUE(b->appendEmail(emailWithUidl("b", nullptr), quiet));
             const bool ok = mm.DeleteBundle(b, nullptr);
             b->releaseIfValid();
             return ok;
         },
         uidls + Steps{"<=DELE 2", ">+OK"}, true, false, "noUidlForMsgId", "UIDL\r\nDELE 2\r\nQUIT\r\n"},
        {"DeleteMultiple skips a UIDL not listed",
         [](ClsMailMan &mm) {
             // "zz" stands in the middle, so the DELE for "b" after it proves that the loop goes
             // on past a UIDL that is not listed.
             ClsStringArray *a = strings({"a", "zz", "b"});
             const bool ok = mm.DeleteMultiple(a, nullptr);
             a->releaseIfValid();
             return ok;
         },
         uidls + Steps{"<=DELE 1", ">+OK", "<=DELE 2", ">+OK"}, true, false, "uidlNotOnServer",
         "UIDL\r\nDELE 1\r\nDELE 2\r\nQUIT\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pop3Server x(login() + c.steps);
        ASSERT_TRUE(x.ok);
        x.mm().put_ImmediateDelete(c.immediate);
        EXPECT_EQ(c.op(x.mm()), c.ok) << x.log();
        EXPECT_TRUE(x.logHas(c.logLine)) << x.log();
        // With ImmediateDelete the method itself has sent QUIT by now. In the other rows the
        // session is still open and the call below sends it. That is why the expected commands end
        // in QUIT in both cases.
        EXPECT_EQ(x.s.pop.isInTransaction(), !c.immediate);
        (void)x.mm().Pop3EndSession(nullptr);
        EXPECT_EQ(x.commands(), c.commands);
    }
}

TEST(Pop3MailMan, FetchesByUidl) {
    // The first fetch needs one message, so it asks for that size alone with LIST 2. The multiple
    // fetch then asks for STAT and the full LIST but sends no second UIDL, because the map from
    // the first call is still valid.
    POP3_SERVER(x, login() + Steps{"<=UIDL", ">+OK\r\n1 a\r\n2 b\r\n.", "<=LIST 2", ">+OK 2 40", "<=RETR 2",
                                   ">+OK\r\nSubject: two\r\n\r\n..dot\r\n.", "<=STAT", ">+OK 2 80", "<=LIST",
                                   ">+OK\r\n1 40\r\n2 40\r\n.", "<=RETR 1", ">+OK\r\nSubject: one\r\n\r\nx\r\n.",
                                   "<=DELE 1", ">+OK"});
    XString b("b");
    DataBuffer mime;
    ASSERT_TRUE(x.mm().FetchMime(b, mime, nullptr)) << x.log();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(mime.getData()), mime.getSize()),
              "Subject: two\r\n\r\n.dot\r\n");
    ClsStringArray *want = strings({"a", "zz"});
    // The DELE comes after the RETR of the same message. "zz" is skipped with a log line and
    // leaves no gap in the result, so positions in the result need not match those in the request.
    ClsStringArray *texts = x.mm().TransferMultipleMime(want, nullptr);
    want->releaseIfValid();
    ASSERT_NE(texts, nullptr) << x.log();
    ASSERT_EQ(texts->get_Count(), 1);
    EXPECT_STREQ(texts->getStringAt(0), "Subject: one\r\n\r\nx\r\n");
    texts->releaseIfValid();
    EXPECT_TRUE(x.logHas("UidlNotFound"));
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    EXPECT_EQ(x.commands(), "UIDL\r\nLIST 2\r\nRETR 2\r\nSTAT\r\nLIST\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n");
}

TEST(Pop3MailMan, ByNumberAndByEmailNeedNoConnection) {
    // Nothing listens on the port: any attempt to connect would show in the log.
    Session s(testsupport::freeTcpPort());
    ClsMailMan &mm = *s.mm.get();
    ClsEmail *noUidl = emailWithUidl(nullptr, nullptr);
    DataBuffer out;
    // Each lambda returns true when its method fails, whether by null or by false, so that methods
    // with different results fit one table. By number, a session must already exist, since message
    // numbers mean something only within one. By e-mail, the missing X-UIDL is found before a
    // session is opened.
    const struct {
        const char *name;
        std::function<bool()> fails;
        const char *error;
    } cases[] = {
        {"FetchByMsgnum", [&] { return mm.FetchByMsgnum(1, nullptr) == nullptr; },
         "Must have a POP3 session already established."},
        {"FetchMimeByMsgnum", [&] { return !mm.FetchMimeByMsgnum(1, out, nullptr); },
         "Must have a POP3 session already established."},
        {"DeleteByMsgnum", [&] { return !mm.DeleteByMsgnum(1, nullptr); },
         "Must have a POP3 session already established."},
        {"GetFullEmail", [&] { return mm.GetFullEmail(noUidl, nullptr) == nullptr; }, "No X-UIDL header found"},
        {"DeleteEmail", [&] { return !mm.DeleteEmail(noUidl, nullptr); }, "No X-UIDL header found"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.fails());
        // Copied at once, so both checks read the log of the same call.
        const std::string log = s.mm.lastError();
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_EQ(log.find("Connecting to POP3 server"), std::string::npos) << log;
    }
    noUidl->releaseIfValid();
    // The probe does see an attempt when a method makes one.
    EXPECT_FALSE(mm.Pop3BeginSession(nullptr));
    EXPECT_NE(s.mm.lastError().find("Connecting to POP3 server"), std::string::npos) << s.mm.lastError();
}

TEST(Pop3MailMan, SingleAndMultipleFetches) {
    SKIP_WITHOUT_PYTHON();
    // Takes over the e-mail and releases it. The text is subject/UIDL/size, and a missing field
    // leaves its place empty: a header fetch gives "m2/u2/150", while a full e-mail has no
    // SVZ-Size and ends as "m1/u1/".
    auto one = [](ClsEmail *e) {
        if (!e) return std::string("null");
        StringBuffer s, uidl, size;
        LogNull quiet;
        e->getSubjectUtf8(s);
        (void)e->getHeaderField("X-UIDL", uidl, quiet);
        (void)e->getHeaderField("SVZ-Size", size, quiet);
        e->releaseIfValid();
        return str(s) + "/" + str(uidl) + "/" + str(size);
    };
    // Takes over the bundle and releases it. The last line tests the pointer without following it,
    // which keeps a null result ("null") apart from an empty bundle ("").
    auto many = [](ClsEmailBundle *b) {
        const std::vector<std::string> s = subjects(b);
        if (b) b->releaseIfValid();
        std::string out;
        for (const std::string &x : s)
            out += x + ";";
        return b ? out : std::string("null");
    };
    const Steps full = statListUidl(3);
    // A method for one message asks for what it lacks about that message, such as LIST 2. The
    // methods for several messages start with the full STAT, LIST and UIDL.
    const struct {
        const char *name;
        std::function<std::string(ClsMailMan &)> op;
        Steps steps;
        std::string result, commands;
    } cases[] = {
        {"FetchSingleHeader by number", [&](ClsMailMan &mm) { return one(mm.FetchSingleHeader(2, 2, nullptr)); },
         Steps{"<=LIST 2", ">+OK 2 150", "<=UIDL 2", ">+OK 2 u2", "<=TOP 2 2", ">+OK\r\nSubject: m2\r\n\r\n."},
         "m2/u2/150", "LIST 2\r\nUIDL 2\r\nTOP 2 2\r\n"},
        {"FetchSingleHeader by UIDL",
         [&](ClsMailMan &mm) {
             // The 0 lines asked for go out as "TOP 2 1". The UIDL listing gives the number, and
             // LIST 2 gives the 150 that ends up in SVZ-Size.
             XString u("u2");
             return one(mm.FetchSingleHeaderByUidl(0, u, nullptr));
         },
         Steps{"<=UIDL", ">+OK\r\n1 u1\r\n2 u2\r\n.", "<=LIST 2", ">+OK 2 150"} + messageReply(2, "TOP"), "m2/u2/150",
         "UIDL\r\nLIST 2\r\nTOP 2 1\r\n"},
        {"FetchMultipleHeaders skips a UIDL not listed",
         [&](ClsMailMan &mm) {
             ClsStringArray *a = strings({"u2", "zz"});
             const std::string r = many(mm.FetchMultipleHeaders(a, 0, nullptr));
             a->releaseIfValid();
             return r;
         },
         full + messageReply(2, "TOP"), "m2;", "STAT\r\nLIST\r\nUIDL\r\nTOP 2 1\r\n"},
        {"FetchMultiple in the order asked",
         [&](ClsMailMan &mm) {
             // The request runs against the order of the mailbox, so both the transcript and the
             // bundle must follow the list and not the message numbers.
             ClsStringArray *a = strings({"u3", "u1"});
             const std::string r = many(mm.FetchMultiple(a, nullptr));
             a->releaseIfValid();
             return r;
         },
         full + messageReply(3) + messageReply(1), "m3;m1;", "STAT\r\nLIST\r\nUIDL\r\nRETR 3\r\nRETR 1\r\n"},
        {"FetchEmail",
         [&](ClsMailMan &mm) {
             XString u("u1");
             return one(mm.FetchEmail(u, nullptr));
         },
         Steps{"<=UIDL", ">+OK\r\n1 u1\r\n.", "<=LIST 1", ">+OK 1 40"} + messageReply(1), "m1/u1/",
         "UIDL\r\nLIST 1\r\nRETR 1\r\n"},
        {"GetFullEmail",
         [&](ClsMailMan &mm) {
             // An e-mail with nothing but an X-UIDL is enough: the method looks the message up by
             // that field and returns a new e-mail, so both have to be released.
             ClsEmail *h = emailWithUidl("u1", nullptr);
             const std::string r = one(mm.GetFullEmail(h, nullptr));
             h->releaseIfValid();
             return r;
         },
         Steps{"<=UIDL", ">+OK\r\n1 u1\r\n.", "<=LIST 1", ">+OK 1 40"} + messageReply(1), "m1/u1/",
         "UIDL\r\nLIST 1\r\nRETR 1\r\n"},
        {"FetchMultipleMime",
         [&](ClsMailMan &mm) {
             ClsStringArray *a = strings({"u1"});
             ClsStringArray *texts = mm.FetchMultipleMime(a, nullptr);
             a->releaseIfValid();
             // The text is copied into r before the array that holds it is released.
             const std::string r = texts && texts->get_Count() == 1 ? texts->getStringAt(0) : "null";
             if (texts) texts->releaseIfValid();
             return r;
         },
         full + messageReply(1), "Subject: m1\r\n\r\nbody\r\n", "STAT\r\nLIST\r\nUIDL\r\nRETR 1\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Pop3Server x(login() + c.steps);
        ASSERT_TRUE(x.ok);
        EXPECT_EQ(c.op(x.mm()), c.result) << x.log();
        EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
        EXPECT_EQ(x.commands(), c.commands + "QUIT\r\n");
    }
}

TEST(Pop3MailMan, FetchMultipleVerboseLinesFollowEachUidl) {
    // The script has one RETR although two UIDLs are asked for: "zz" is not listed, so nothing is
    // sent for it.
    POP3_SERVER(x, login() + statListUidl(3) + messageReply(3));
    x.mm().put_VerboseLogging(true);
    Percents percents;
    ClsStringArray *a = strings({"u3", "zz"});
    ClsEmailBundle *b = x.mm().FetchMultiple(a, &percents);
    a->releaseIfValid();
    ASSERT_NE(b, nullptr) << x.log();
    EXPECT_EQ(subjects(b), std::vector<std::string>{"m3"});
    b->releaseIfValid();
    const std::string log = x.log();
    // Each search starts where the last one matched, so the lines must appear in this order.
    // "msgNum: 3" is expected twice, and the second search starts at "FetchingUidl: u3", so it
    // cannot find the first one again.
    size_t at = 0;
    for (const char *line : {"UIDL: u3", "msgNum: 3", "msgSize: ", "UIDL: zz", "MissingUidl: zz", "SumOfMessageSizes",
                             "ProgressAmountRemaining", "FetchingUidl: u3", "msgNum: 3", "ProgressAmountConsumed",
                             "UidlNotFound: zz", "ResidualProgressAmountRemaining"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << " in order in\n" << log;
    }
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
}

TEST(Pop3MailMan, FetchEmailReconnectsOnceForAnUnknownUidl) {
    // Both connections get the same listing. The UIDL is unknown in each, so the second attempt
    // cannot succeed, and a third would find no script.
    const Steps noSuchUidl = login() + Steps{"<=UIDL", ">+OK\r\n1 u1\r\n."};
    POP3_SERVER(x, noSuchUidl + Steps{"="} + noSuchUidl);
    XString u("gone");
    EXPECT_EQ(x.mm().FetchEmail(u, nullptr), nullptr);
    EXPECT_TRUE(x.logHas("Failed to get message number by UIDL"));
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    // The first connection is dropped without QUIT before the reconnect. The session left open at
    // the end is the second one, and the QUIT belongs to it.
    EXPECT_EQ(x.commands(1), "UIDL\r\n");
    EXPECT_EQ(x.commands(2), "UIDL\r\nQUIT\r\n");
}

TEST(Pop3MailMan, ConnectAuthenticateAndVerify) {
    // Three connections: a full login, one with a greeting and nothing else, and a full login
    // again. A check that reused the open connection would not reach the later parts of the
    // script.
    POP3_SERVER(x, greet() + Steps{"<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">+OK in", "=", ">+OK second"} +
                       Steps{"="} + login());
    // Connecting and logging in are separate here: the first call ends after the greeting, and the
    // second sends USER and PASS on the same connection.
    EXPECT_TRUE(x.mm().Pop3Connect(nullptr)) << x.log();
    EXPECT_TRUE(x.mm().Pop3Authenticate(nullptr)) << x.log();
    EXPECT_EQ(x.s.mm.status(), "Success");
    EXPECT_TRUE(x.s.pop.isInTransaction());
    // A fresh connection only: connected, not logged in.
    EXPECT_TRUE(x.mm().VerifyPopConnection(nullptr)) << x.log();
    EXPECT_TRUE(x.s.pop.isConnected(x.s.log));
    EXPECT_FALSE(x.s.pop.isInTransaction());
    // A fresh connection and login; the session stays open.
    EXPECT_TRUE(x.mm().VerifyPopLogin(nullptr)) << x.log();
    EXPECT_TRUE(x.s.pop.isInTransaction());
    EXPECT_TRUE(x.mm().Pop3EndSession(nullptr));
    // Just the login was sent and no QUIT: the open session is dropped when VerifyPopConnection()
    // makes its own connection, so marks set in it would be lost.
    EXPECT_EQ(x.commands(1), "");
    // Nothing was sent on the second connection, not even a login, because commands() would have
    // returned a login that was incomplete.
    EXPECT_EQ(x.commands(2), "");
    EXPECT_EQ(x.commands(3), "QUIT\r\n");
}
