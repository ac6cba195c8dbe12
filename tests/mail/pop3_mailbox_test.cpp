// The POP3 mailbox commands against the scripted server: STAT, LIST and UIDL with the caches they
// fill and the bounds on message numbers, TOP and RETR with their trims, header-only and full
// e-mails, the e-mail-received event, DELE, RSET and raw commands.
#include <climits>

#include "mail/pop3test.h"
#include "sdk/core/progress.h"

using namespace mailtest;
using namespace pop3test;
using namespace sarvik;

namespace {

using Steps = std::vector<std::string>;

// The steps read as a dialogue: "<=" is a command the server waits for and ">" is what it sends
// back, written without the last line break. Mailbox::afterLogin() cuts off these two login
// commands by their exact text, so a change to the user or password here must be made there too.
Steps loggedIn() {
    return greet() + Steps{"<=USER u", ">+OK", "<=PASS s3cret-P@ss", ">+OK in"};
}

// The length comes from getSize(), so the data needs no terminating zero and a zero byte inside it
// would still be compared.
std::string bytes(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

std::string header(ClsEmail *e, const char *name) {
    StringBuffer v;
    LogNull quiet;
    return e->getHeaderField(name, v, quiet) ? str(v) : std::string("<none>");
}

// A logged-in session on the scripted server; quits and checks the transcript at the end.
struct Mailbox {
    // A constructor cannot use ASSERT_ macros, so a failure ends up in ok and OPEN_MAILBOX asserts
    // on it. The server is started first because the session needs its port, and the TLS flag is
    // set before ensure() connects.
    explicit Mailbox(const Steps &steps, bool tls = false) {
        ok = startPop3(srv, (tls ? Steps{"!tls"} : Steps{}) + loggedIn() + steps, tls);
        if (!ok) return;
        s.reset(new Session(srv.port()));
        s->pop.m_popSsl = tls;
        ok = s->ensure();
    }
    // The commands the server received after the login.
    std::string afterLogin() {
        (void)s->quit();
        // The transcript is read after the server has ended, so that it is complete. The call
        // needs a session, so it may be used only when ok is true.
        EXPECT_TRUE(srv.waitExit()) << srv.events();
        const std::string all = srv.received(1);
        const std::string login = "USER u\r\nPASS s3cret-P@ss\r\n";
        // When the login is not at the front, the whole transcript is returned, and the failed
        // comparison then shows what was really sent.
        return all.rfind(login, 0) == 0 ? all.substr(login.size()) : all;
    }
    // Declared before the session so that it is destroyed after it: the client lets go of the
    // connection while the server object still exists.
    ScriptServer srv;
    // A pointer, because the port is known only once the server runs. It stays null when the
    // server did not start, which is why OPEN_MAILBOX tests it before it reads the log.
    std::unique_ptr<Session> s;
    bool ok = false;
};

// A macro and not a function, since a failed ASSERT_ returns from the function it stands in and
// must leave the test itself. The variable arguments let a braced step list with its commas
// through. It declares m in the caller's scope, so it fits once in a scope.
#define OPEN_MAILBOX(m, ...)                                                                                           \
    SKIP_WITHOUT_PYTHON();                                                                                             \
    Mailbox m(__VA_ARGS__);                                                                                            \
    ASSERT_TRUE(m.ok) << (m.s ? m.s->log.all() : std::string("server did not start"))

// Records the e-mail-received events and the percentages.
class Recorder : public ProgressEvent {
public:
    // One event becomes one string, its fields parted by "|", so that a test compares the content,
    // the number and the order of the events in a single check.
    void peEmailReceived(const char *subject, const char *fromAddr, const char *fromName, const char *returnPath,
                         const char *date, const char *uidl, int size) override {
        received.push_back(std::string(subject) + "|" + fromAddr + "|" + fromName + "|" + returnPath + "|" + date +
                           "|" + uidl + "|" + std::to_string(size));
    }
    void pePercentDone(unsigned percent, bool *abort) override {
        percents.push_back(percent);
        *abort = false;
    }
    std::vector<std::string> received;
    std::vector<unsigned> percents;
};

} // namespace

TEST(Pop3Mailbox, StatReplies) {
    // Seven replies for seven calls, in the order of the checks below: a good one, five that fail
    // in the order of the failures table, and a good one with an oversized total. 2147483648 is
    // one more than an int can hold, and 5000000 fits an int but is still refused as a count.
    OPEN_MAILBOX(m, {"<=STAT", ">+OK 2 320", "<=STAT", ">+OK " + std::string(300, '1'), "<=STAT", ">+OK two 320",
                     "<=STAT", ">+OK 2147483648 1", "<=STAT", ">+OK 5000000 1", "<=STAT", ">-ERR busy", "<=STAT",
                     ">+OK 3 4294967296"});
    Pop3 &p = m.s->pop;
    int count = 0;
    uint32_t size = 0;
    EXPECT_TRUE(p.getMailboxStat(m.s->sp, m.s->log, count, size));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 320u);
    const struct {
        const char *error;
    } failures[] = {{"STAT response too long"},
                    {"Failed to parse STAT response"},
                    {"Failed to parse STAT response"},
                    {"Failed to parse STAT response"}, // more than a mailbox can number
                    {"Failed to get STAT response"}};
    for (const auto &f : failures) {
        SCOPED_TRACE(f.error);
        // Three rows expect the same text, so a line left by an earlier row would let a later one
        // pass.
        m.s->log.lines.clear();
        EXPECT_FALSE(p.getMailboxStat(m.s->sp, m.s->log, count, size));
        // A failed STAT overwrites the 2 left by the first call with -1, so a caller cannot go on
        // with a stale count.
        EXPECT_EQ(count, -1);
        EXPECT_TRUE(m.s->log.hasError(f.error)) << m.s->log.all();
    }
    // A mailbox over 4 GiB reports the largest size the count can carry.
    EXPECT_TRUE(p.getMailboxStat(m.s->sp, m.s->log, count, size));
    // The reply says 4294967296, which is 2^32. Cut to 32 bits it would become 0, an empty
    // mailbox; it is held at 2^32 - 1 instead.
    EXPECT_EQ(size, 4294967295u);
    EXPECT_EQ(p.getMessageCount(m.s->sp, m.s->log), 3); // cached: nothing sent
    // Seven STATs for seven getMailboxStat() calls: that method asks the server again even when a
    // count is cached, while getMessageCount() is content with the cached one.
    EXPECT_EQ(m.afterLogin(), "STAT\r\nSTAT\r\nSTAT\r\nSTAT\r\nSTAT\r\nSTAT\r\nSTAT\r\nQUIT\r\n");
}

TEST(Pop3Mailbox, ListingBoundsMessageNumbers) {
    // Of the nine lines in the first listing three are usable: 1, 2 and 4999999, the highest
    // number taken. Left out are 5000000, two numbers too big for an int, 0, -1, and message 3,
    // whose size "12x" is not a number. A bad line does not fail the listing.
    OPEN_MAILBOX(m, {"<=LIST",
                     ">+OK 7 messages\r\n1 100\r\n2 200\r\n4999999 5\r\n5000000 7\r\n2147483648 9\r\n"
                     "4294967297 11\r\n0 3\r\n-1 4\r\n3 12x\r\n.",
                     "<=STAT", ">+OK 2 300", "<=LIST", ">+OK\r\n1 100\r\n2 200\r\n3 300\r\n."});
    Pop3 &p = m.s->pop;
    ASSERT_TRUE(p.listAll(m.s->sp, m.s->log)) << m.s->log.all();
    EXPECT_TRUE(!p.needsSizes());
    // 2^32 + 1 must not wrap to message 1; only the numbers named take room.
    EXPECT_EQ(p.msgSize(1), 100);
    EXPECT_EQ(p.msgSize(2), 200);
    EXPECT_EQ(p.msgSize(4999999), 5);
    EXPECT_EQ(p.msgSize(5000000), -1);
    // The size "12x" is dropped as a whole; it is not read as 12.
    EXPECT_EQ(p.msgSize(3), -1);
    EXPECT_EQ(p.m_msgSizes.size(), 3u);
    // With STAT known, nothing above its count is taken.
    int count = 0;
    uint32_t size = 0;
    ASSERT_TRUE(p.getMailboxStat(m.s->sp, m.s->log, count, size));
    ASSERT_TRUE(p.listAll(m.s->sp, m.s->log));
    EXPECT_EQ(p.msgSize(3), -1);
    // The entry from the first listing is gone as well, so sizes of an older listing do not mix
    // with those of the new one.
    EXPECT_EQ(p.msgSize(4999999), -1);
    // The third argument is a size limit, with 0 for none, and each message counted adds 300 to
    // its size. Without a limit that is 100 + 200 + 2 * 300 = 900. With a limit of 150 message 2
    // drops out, which leaves 100 + 300 = 400.
    EXPECT_EQ(p.sumOfSizes(1, 2, 0), 100 + 200 + 600);
    EXPECT_EQ(p.sumOfSizes(1, 2, 150), 400);
    EXPECT_EQ(m.afterLogin(), "LIST\r\nSTAT\r\nLIST\r\nQUIT\r\n");
}

TEST(Pop3Mailbox, ListOfOneMessage) {
    // Three shapes of reply to a LIST with a number: the plain line, a whole listing ended by a
    // dot, and a line that lacks the size. The STAT at the end sets the count of 4 that the loop
    // below relies on.
    OPEN_MAILBOX(m, {"<=LIST 1", ">+OK 1 120", "<=LIST 2", ">+OK 2 messages (320 octets)\r\n1 120\r\n2 200\r\n.",
                     "<=LIST 4", ">+OK 4", "<=STAT", ">+OK 4 500"});
    Pop3 &p = m.s->pop;
    EXPECT_TRUE(p.listOneMessage(1, m.s->sp, m.s->log));
    EXPECT_EQ(p.msgSize(1), 120);
    // A listing in place of one line is parsed whole.
    EXPECT_TRUE(p.listOneMessage(2, m.s->sp, m.s->log));
    // The first reply line also starts with "+OK 2", but what follows is text. The size 200 comes
    // from the line "2 200" of the listing.
    EXPECT_EQ(p.msgSize(2), 200);
    EXPECT_FALSE(p.listOneMessage(4, m.s->sp, m.s->log));
    EXPECT_TRUE(m.s->log.hasError("Failed to parse POP3 LIST response"));
    int count = 0;
    uint32_t size = 0;
    ASSERT_TRUE(p.getMailboxStat(m.s->sp, m.s->log, count, size));
    // Numbers no mailbox holds are refused before anything is sent; so is one above STAT's count.
    for (int n : {0, 5000000, INT_MIN, -1, 5}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(p.listOneMessage(n, m.s->sp, m.s->log));
        EXPECT_FALSE(p.uidlOneMessage(n, m.s->sp, m.s->log));
        DataBuffer body;
        EXPECT_FALSE(p.retrOrTop(n, false, 0, m.s->sp, m.s->log, body));
        EXPECT_FALSE(p.markForDelete(n, m.s->sp, m.s->log));
    }
    // Five numbers times four methods make 20 refusals. INT_MIN is among them because it has no
    // positive counterpart in an int, and 5 because it is one above the count of 4 from STAT.
    EXPECT_EQ(m.s->log.countError("Invalid POP3 message number; nothing was sent."), 20);
    EXPECT_EQ(m.afterLogin(), "LIST 1\r\nLIST 2\r\nLIST 4\r\nSTAT\r\nQUIT\r\n");
}

TEST(Pop3Mailbox, UidlListingAndOneMessage) {
    // Two of the four lines are unusable: 7000000 is above the highest message number, and the
    // UIDL of message 3 holds a control character. Message 3 therefore has no UIDL until it is
    // asked for by itself.
    OPEN_MAILBOX(m, {"<=UIDL", ">+OK\r\n1 abc\r\n2 def\r\n7000000 big\r\n3 bad\x01id\r\n.", "<=UIDL 3", ">+OK 3 xyz "});
    Pop3 &p = m.s->pop;
    // Starts as true so that the check below proves the call wrote false.
    bool notSupported = true;
    StringBuffer list;
    ASSERT_TRUE(p.pop3_getAllUidls(m.s->sp, m.s->log, notSupported, &list)) << m.s->log.all();
    EXPECT_FALSE(notSupported);
    EXPECT_EQ(str(list), "abc\r\ndef\r\n");
    EXPECT_EQ(p.msgNumFromMap(StringBuffer("def")), 2);
    EXPECT_EQ(p.msgNumFromMap(StringBuffer("big")), -1);
    StringBuffer uidl;
    ASSERT_TRUE(p.getUidlAt(1, uidl));
    EXPECT_EQ(str(uidl), "abc");
    // The listing counts as done although message 3 was left out of it, so the skipped line does
    // not cause another UIDL for the whole mailbox.
    EXPECT_FALSE(p.needsUidls());
    ASSERT_TRUE(p.uidlOneMessage(3, m.s->sp, m.s->log));
    ASSERT_TRUE(p.getUidlAt(3, uidl));
    EXPECT_EQ(str(uidl), "xyz"); // no line end
    bool listed = true;
    // The UIDL stored by uidlOneMessage() is found in the map. The transcript shows that no second
    // listing was sent for it, and listed comes back false.
    EXPECT_EQ(p.lookupMsgNumByUidl(StringBuffer("xyz"), listed, m.s->sp, m.s->log), 3);
    EXPECT_FALSE(listed);
    EXPECT_EQ(m.afterLogin(), "UIDL\r\nUIDL 3\r\nQUIT\r\n");
}

TEST(Pop3Mailbox, UidlRefused) {
    SKIP_WITHOUT_PYTHON();
    // A refusal comes in two forms: a proper "-ERR", and a line that starts with neither "+OK" nor
    // "-ERR" but says that UIDL is not supported. Both must set notSupported, since a caller has
    // to tell this from a broken connection.
    const struct {
        const char *name;
        Steps reply;
    } cases[] = {
        {"-ERR", {">-ERR unknown command"}},
        {"not supported", {">* UIDL not supported"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Mailbox m(Steps{"<=UIDL"} + c.reply);
        ASSERT_TRUE(m.ok);
        Pop3 &p = m.s->pop;
        bool notSupported = false;
        EXPECT_FALSE(p.pop3_getAllUidls(m.s->sp, m.s->log, notSupported, nullptr));
        EXPECT_TRUE(notSupported);
        // Later lookups give up without a word to the server.
        bool listed = true;
        EXPECT_EQ(p.lookupMsgNumByUidl(StringBuffer("abc"), listed, m.s->sp, m.s->log), -1);
        EXPECT_FALSE(listed);
        // After a refusal the UIDLs no longer count as needed. Otherwise each later method would
        // send UIDL again and fail again.
        EXPECT_FALSE(p.needsUidls());
        EXPECT_EQ(m.afterLogin(), "UIDL\r\nQUIT\r\n");
    }
}

TEST(Pop3Mailbox, TopRetrAndMimeText) {
    OPEN_MAILBOX(m, {"<=TOP 1 1", ">+OK\r\nSubject: a\r\n\r\nline\r\n\r\n\r\n.", "<=RETR 1",
                     ">+OK\r\n..first\r\nSubject: a\r\n\r\n..dot\r\n...two\r\n\r\n.", "<=RETR 2", ">+OK\r\n.", "<=LIST",
                     ">+OK\r\n1 10\r\n2 0\r\n3 300000000\r\n."});
    Pop3 &p = m.s->pop;
    DataBuffer body;
    // No TOP with 0 lines is sent; the blank lines before the terminator go.
    ASSERT_TRUE(p.retrOrTop(1, true, 0, m.s->sp, m.s->log, body));
    // The call asks for 0 lines and "TOP 1 1" goes out. retrOrTop() leaves the closing dot line in
    // the body; taking it off is left to fetchMime(), as the next check shows.
    EXPECT_EQ(bytes(body), "Subject: a\r\n\r\nline\r\n.\r\n");
    // The stuffed dots are undone on every line, the first one's too; no terminator.
    ASSERT_TRUE(p.fetchMime(1, body, m.s->sp, m.s->log)) << m.s->log.all();
    // One dot goes from each line that starts with one: "..first" becomes ".first" and "...two"
    // becomes "..two". The blank line before the terminator is dropped as well.
    EXPECT_EQ(bytes(body), ".first\r\nSubject: a\r\n\r\n.dot\r\n..two\r\n");
    // A message without content is a success with an empty body, and the text of message 1 must
    // not remain in the reused buffer.
    ASSERT_TRUE(p.fetchMime(2, body, m.s->sp, m.s->log));
    EXPECT_EQ(bytes(body), "");
    // A message listed larger than the largest reply is not asked for.
    ASSERT_TRUE(p.listAll(m.s->sp, m.s->log));
    // The size of 300000000 is known from the LIST just before. That is why the refusal needs no
    // RETR, and the transcript has none for message 3.
    EXPECT_FALSE(p.fetchMime(3, body, m.s->sp, m.s->log));
    EXPECT_TRUE(m.s->log.hasError("The message is larger than the largest reply taken; it is not fetched."));
    EXPECT_EQ(m.s->log.data("FailedMsgNum"), "3");
    EXPECT_EQ(m.afterLogin(), "TOP 1 1\r\nRETR 1\r\nRETR 2\r\nLIST\r\nQUIT\r\n");
}

TEST(Pop3Mailbox, HeaderOnlyAndFullEmails) {
    // The message brings its own X-UIDL and SVZ-HeaderOnly fields, as if it had been saved by a
    // client and sent again. The fetches must not trust them: the UIDL has to come from the
    // server, and a full e-mail must not pass for a header.
    const std::string msg =
        "X-UIDL: stale\r\nSVZ-HeaderOnly: true\r\nSubject: Hi\r\nFrom: Ann <ann@example.com>\r\n"
        "Return-Path: <bounce@example.com>\r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n\r\nbody\r\n.";
    OPEN_MAILBOX(m, {"<=LIST 1", ">+OK 1 4321", "<=UIDL 1", ">+OK 1 srv-1", "<=TOP 1 2", ">+OK\r\n" + msg, "<=RETR 1",
                     ">+OK\r\n" + msg});
    Recorder events;
    // The events reach the Recorder through the monitor inside the SocketParams, so this test uses
    // its own sp and not the one of the session.
    ProgressMonitorPtr pmp(&events, 0, 100, 0);
    SocketParams sp(pmp.getPm());
    Pop3 &p = m.s->pop;
    // These two calls fill the caches. The fetches below take the size 4321 and the UIDL srv-1
    // from there and send no LIST or UIDL of their own.
    ASSERT_TRUE(p.listOneMessage(1, sp, m.s->log));
    ASSERT_TRUE(p.uidlOneMessage(1, sp, m.s->log));
    // The first argument is the number of body lines and the second the message number, so (2, 1)
    // is sent as "TOP 1 2".
    ClsEmail *h = p.fetchSingleHeader(2, 1, sp, m.s->log);
    ASSERT_NE(h, nullptr) << m.s->log.all();
    EXPECT_EQ(header(h, "SVZ-HeaderOnly"), "true");
    EXPECT_EQ(header(h, "SVZ-Size"), "4321");
    EXPECT_EQ(header(h, "X-UIDL"), "srv-1");
    h->releaseIfValid();
    ClsEmail *full = p.fetchSingleFull(1, false, nullptr, sp, m.s->log);
    ASSERT_NE(full, nullptr) << m.s->log.all();
    EXPECT_EQ(header(full, "SVZ-HeaderOnly"), "<none>");
    EXPECT_EQ(header(full, "SVZ-Size"), "<none>");
    EXPECT_EQ(header(full, "X-UIDL"), "srv-1");
    // Read before the release, since the e-mail must not be used after it. The event of a full
    // fetch reports this size of the parsed e-mail, and that of a header fetch the size from LIST.
    const std::string fullSize = std::to_string(full->getTotalSize());
    full->releaseIfValid();
    const std::string common = "Hi|ann@example.com|Ann|<bounce@example.com>|Sun, 13 Dec 2026 10:00:00 +0000|srv-1|";
    EXPECT_EQ(events.received, (std::vector<std::string>{common + "4321", common + fullSize}));
    EXPECT_EQ(m.afterLogin(), "LIST 1\r\nUIDL 1\r\nTOP 1 2\r\nRETR 1\r\nQUIT\r\n");
}

TEST(Pop3Mailbox, DeleteResetNoopAndRawCommands) {
    OPEN_MAILBOX(m, {"<=DELE 1", ">+OK", "<=DELE 2", ">-ERR no such message", "<=RSET", ">+OK", "<=DELE 1", ">+OK",
                     "<=NOOP", ">+OK", "<=capa", ">+OK\r\nUSER\r\nUIDL\r\n.", "<=STAT", ">+OK 1 10"});
    Pop3 &p = m.s->pop;
    Session &s = *m.s;
    EXPECT_TRUE(p.markForDelete(1, s.sp, s.log));
    EXPECT_TRUE(s.log.has("I:message successfully marked for delete"));
    // Marked already: refused before anything is sent; a marked message is not fetched either.
    EXPECT_FALSE(p.markForDelete(1, s.sp, s.log));
    EXPECT_TRUE(s.log.hasError("Message already marked for delete"));
    DataBuffer body;
    EXPECT_FALSE(p.retrOrTop(1, false, 0, s.sp, s.log, body));
    EXPECT_TRUE(s.log.hasError("Message already marked for delete."));
    // A refused DELE is information only.
    EXPECT_FALSE(p.markForDelete(2, s.sp, s.log));
    EXPECT_TRUE(s.log.has("I:message may not have been successfully marked for delete"));
    EXPECT_TRUE(p.hasPendingDeletes());
    // RSET takes back the marks on the server, so the client must forget its own too. The second
    // DELE of message 1 below goes through only because of that.
    EXPECT_TRUE(p.sendRset(s.sp, s.log));
    EXPECT_FALSE(p.hasPendingDeletes());
    EXPECT_TRUE(p.markForDelete(1, s.sp, s.log));
    EXPECT_TRUE(p.sendNoop(s.sp, s.log));
    XString out;
    XString capa("capa"), stat("STAT");
    // The lower-case "capa" is sent as it is and still known to have a reply of several lines. The
    // STAT after it proves that the reply was read up to its dot: a line left over would be taken
    // for the answer to STAT.
    EXPECT_TRUE(p.sendRawCommand(capa, "", out, s.sp, s.log));
    EXPECT_STREQ(out.getUtf8(), "+OK\r\nUSER\r\nUIDL\r\n.\r\n");
    EXPECT_TRUE(p.sendRawCommand(stat, "utf-8", out, s.sp, s.log));
    EXPECT_STREQ(out.getUtf8(), "+OK 1 10\r\n");
    EXPECT_EQ(m.afterLogin(), "DELE 1\r\nDELE 2\r\nRSET\r\nDELE 1\r\nNOOP\r\ncapa\r\nSTAT\r\nQUIT\r\n");
}

TEST(Pop3Mailbox, ListingOverTheCapOverTls) {
    // The listing ends in a line over the line cap: the connection goes, the caches with it.
    OPEN_MAILBOX(m, Steps{"<=LIST", ">+OK\r\n1 10\r\n" + std::string(70000, '2') + " 5\r\n."}, true);
    Pop3 &p = m.s->pop;
    EXPECT_FALSE(p.listAll(m.s->sp, m.s->log));
    EXPECT_TRUE(m.s->log.hasPrefix("E:POP3 reply too large")) << m.s->log.all();
    // The rest of the long reply is still unread, so the next answer could not be told from it.
    // The connection is given up, and without it no QUIT can be sent, which is why this test does
    // not call afterLogin().
    EXPECT_FALSE(p.isInTransaction());
    EXPECT_TRUE(p.needsSizes());
    m.s->pop.closeQuiet(m.s->sp, m.s->log);
    EXPECT_TRUE(m.srv.waitExit()) << m.srv.events();
}

TEST(Pop3Mailbox, CachesLastOneConnection) {
    SKIP_WITHOUT_PYTHON();
    // Set up by hand because Mailbox plays one connection, while this script has two, parted by
    // "=".
    ScriptServer srv;
    // The first message is deleted between the connections: number 1 is another message then.
    ASSERT_TRUE(startPop3(srv, loggedIn() + Steps{"<=UIDL", ">+OK\r\n1 a\r\n2 b\r\n.", "<=LIST", ">+OK\r\n1 10\r\n."} +
                                   Steps{"="} + loggedIn() +
                                   Steps{"<=UIDL 1", ">+OK 1 b", "<=TOP 1 1", ">+OK\r\nSubject: b\r\n\r\n."}));
    Session s(srv.port());
    ASSERT_TRUE(s.ensure());
    bool notSupported = false;
    ASSERT_TRUE(s.pop.pop3_getAllUidls(s.sp, s.log, notSupported, nullptr));
    ASSERT_TRUE(s.pop.listAll(s.sp, s.log));
    s.pop.closeQuiet(s.sp, s.log);
    StringBuffer uidl;
    // The lookups by number and by UIDL and the size are checked while there is no connection, so
    // it is the closing that empties the caches and not the next login.
    EXPECT_FALSE(s.pop.getUidlAt(1, uidl));
    EXPECT_EQ(s.pop.msgSize(1), -1);
    EXPECT_EQ(s.pop.msgNumFromMap(StringBuffer("a")), -1);
    ASSERT_TRUE(s.ensure());
    ASSERT_TRUE(s.pop.uidlOneMessage(1, s.sp, s.log));
    ClsEmail *e = s.pop.fetchSingleHeader(0, 1, s.sp, s.log);
    ASSERT_NE(e, nullptr) << s.log.all();
    // With a map kept from the first connection this would be "a", and a later delete by that UIDL
    // would hit the wrong message.
    EXPECT_EQ(header(e, "X-UIDL"), "b");
    e->releaseIfValid();
    EXPECT_TRUE(s.quit());
    EXPECT_TRUE(srv.waitExit()) << srv.events();
}
