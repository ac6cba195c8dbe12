// Passes over reservations databases, run in this process against aiosmtpd and nginx in plain text
// (the installation's TLS and scheme values pointed at them): which rows are mailed and how, the
// console, the mails as Python's email package and zbarimg read them, the marks, the service's
// failure answers, a mark the database refuses (the journal keeps the mail from going twice),
// logins the server refuses (aiosmtpd, and the scripted server for a temporary refusal), due
// reservations among pages of served ones, a VACUUM by another program in mid-pass, reservations
// the booking software cancels while the pass works on their page or while their tickets download,
// or books anew, or changes a column the pass reads, while their mail goes, a show moved while its
// tickets download or before its mark, journal records of the older forms, cut short by a crash or
// damaged, a trigger that writes the rows ahead on each mark, a collation only the booking
// software knows, negative reservation and show numbers, and rows holding values the pass cannot
// take. The end-to-end test runs the program itself over TLS.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "dispatcher/installation.h"
#include "dispatcher/journal.h"
#include "dispatcher/reservations.h"
#include "dispatcher/startup.h"
#include "dispatcher/ticketcodes.h"
#include "dispatcher/ticketmail.h"
#include "dispatcher/tickettest.h"
#include "platform/os/console.h"
#include "platform/os/wallclock.h"
#include "sdk/api/svhttp.h"

using namespace quorvel;
using namespace tickettest;

namespace {

// A console that runs an action the moment it has shown a text for the nth time.
class WatchedConsole {
public:
    WatchedConsole(std::string text, int n, std::function<void()> action)
        : text_(std::move(text)), left_(n), action_(std::move(action)) {
        file_ = fopencookie(this, "w", cookie_io_functions_t{nullptr, &WatchedConsole::write, nullptr, nullptr});
        if (file_) setvbuf(file_, nullptr, _IONBF, 0);
    }
    ~WatchedConsole() {
        if (file_) fclose(file_);
    }
    WatchedConsole(const WatchedConsole &) = delete;
    WatchedConsole &operator=(const WatchedConsole &) = delete;
    FILE *file() const { return file_; }
    const std::string &seen() const { return seen_; }

private:
    static ssize_t write(void *cookie, const char *data, size_t size) {
        auto *self = static_cast<WatchedConsole *>(cookie);
        const size_t from = self->seen_.size() < self->text_.size() ? 0 : self->seen_.size() - self->text_.size() + 1;
        self->seen_.append(data, size);
        for (size_t at = self->seen_.find(self->text_, from); at != std::string::npos && self->left_ > 0;
             at = self->seen_.find(self->text_, at + 1))
            if (--self->left_ == 0) self->action_();
        return static_cast<ssize_t>(size);
    }

    std::string text_;
    int left_;
    std::function<void()> action_;
    std::string seen_;
    FILE *file_ = nullptr;
};

// Runs an action once, as the first statement that begins a transaction after it is armed starts, on
// any SQLite connection this process opens meanwhile: the moment a pass begins to write a mark.
class AtTransactionStart {
public:
    explicit AtTransactionStart(std::function<void()> action) : action_(std::move(action)) {
        self_ = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&AtTransactionStart::attach));
    }
    ~AtTransactionStart() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&AtTransactionStart::attach));
        self_ = nullptr;
    }
    AtTransactionStart(const AtTransactionStart &) = delete;
    AtTransactionStart &operator=(const AtTransactionStart &) = delete;
    void arm() { armed_ = true; }
    bool done() const { return done_; }

private:
    static int attach(sqlite3 *db, char **, const void *) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &AtTransactionStart::started, nullptr);
        return SQLITE_OK;
    }
    static int started(unsigned, void *, void *, void *sql) {
        AtTransactionStart *self = self_;
        if (self && self->armed_ && std::strncmp(static_cast<const char *>(sql), "BEGIN", 5) == 0) {
            self->armed_ = false;
            self->done_ = true;
            self->action_();
        }
        return 0;
    }

    static AtTransactionStart *self_;
    std::function<void()> action_;
    bool armed_ = false;
    bool done_ = false;
};

AtTransactionStart *AtTransactionStart::self_ = nullptr;

GetCurCode builtQrLibrary() {
    void *lib = dlopen(QUORVEL_QRDLL, RTLD_NOW | RTLD_LOCAL);
    return lib ? reinterpret_cast<GetCurCode>(dlsym(lib, "getcurcode")) : nullptr;
}

class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("nginx");
        SKIP_WITHOUT_PEER("/usr/bin/python3");
        SKIP_WITHOUT_PEER("sqlite3");
        SKIP_WITHOUT_PEER("zbarimg");
        std::string why;
        if (!service_.start(0, &why) || !mail_.start(false, &why)) FAIL() << why;
        qr_ = builtQrLibrary();
        ASSERT_NE(qr_, nullptr) << dlerror();
        inst_.smtpHost = "127.0.0.1";
        inst_.smtpPort = mail_.port();
        inst_.smtpUser = kUser;
        inst_.smtpPassword = kPassword;
        inst_.smtpImplicitTls = false;
        inst_.linkScheme = "http://";
        ticketsFrom(tickettest::Variant::Pdf);
        inst_.street = "1 rue du Port";
        inst_.town = "44000 Nantes";
        inst_.phone1 = "02 40 00 00 01";
        inst_.phone2 = "06 00 00 00 02";
        configureTicketClient(http_, inst_);
    }

    void ticketsFrom(tickettest::Variant v) {
        inst_.ticketHost = "127.0.0.1:" + std::to_string(service_.port(v, false));
    }

    // One pass with its console in the file.
    void passTo(const std::string &db, FILE *out) {
        platform::ScopedConsoleOutput scope(out, stderr);
        ScanContext ctx{db, inst_, http_, qr_, {}};
        processReservations(ctx);
    }

    // One pass; the console's text as written.
    std::string pass(const std::string &db) {
        FILE *out = testsupport::tempFile();
        passTo(db, out);
        std::string text;
        rewind(out);
        for (int c; (c = fgetc(out)) != EOF;)
            text += static_cast<char>(c);
        fclose(out);
        return text;
    }

    std::vector<Mail> mails() { return readMails(mail_.spool(), service_.pdfFile()); }

    // How many mails the server accepted for each recipient.
    std::map<std::string, int> mailsPerRecipient() const {
        std::map<std::string, int> counts;
        std::istringstream in(testsupport::runCommand("grep -h '^TO ' " + mail_.spool() + "/*.env 2>/dev/null"));
        for (std::string line; std::getline(in, line);)
            ++counts[line.substr(3)];
        return counts;
    }

    TicketService service_;
    MailServer mail_;
    Installation inst_;
    sarvik::SvHttp http_;
    GetCurCode qr_ = nullptr;
    testsupport::TempDir dir_;
};

TEST_F(Scan, EveryKindOfRow) {
    const std::string db = makeDatabase(dir_, "e2e");
    const int64_t start = platform::wallClockUnixMs() / 1000;
    const std::string console = pass(db);
    expectEveryKindOfRow(console, mails(), db, start, platform::wallClockUnixMs() / 1000);
    // The service saw the downloads, never the link beyond 8,000 bytes.
    EXPECT_EQ(service_.requests().size(), 3u);
    EXPECT_EQ(testsupport::runCommand("ls " + dir_.path()), "e2e.db\n"); // no journal left behind

    // The next pass mails nothing again.
    const std::string again = consoleText(pass(db));
    EXPECT_EQ(mail_.mailCount(), 4);
    EXPECT_EQ(again.find("eTickets envoy"), std::string::npos) << again;
}

TEST_F(Scan, TheServicesFailuresGiveTheLinkOnlyMailOrAnError) {
    const std::string db = makeDatabase(dir_, "demo");
    ticketsFrom(tickettest::Variant::Missing);
    std::string console = pass(db);
    std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), 2u) << consoleText(console);
    for (const Mail &mail : m) {
        EXPECT_TRUE(mail.all("attachment").empty());
        for (const std::string &code : mail.all("code"))
            EXPECT_EQ(code.size(), 32u) << code; // three-digit check values
    }
    EXPECT_EQ(m[0].all("code").size(), 3u);
    EXPECT_EQ(consoleText(console).find("Erreur"), std::string::npos);

    // A page served with a good status is no PDF either.
    const std::string db2 = makeDatabase(dir_, "demo");
    ticketsFrom(tickettest::Variant::Page);
    console = pass(db2);
    m = mails();
    ASSERT_EQ(m.size(), 4u) << consoleText(console);
    EXPECT_TRUE(m[2].all("attachment").empty());
    EXPECT_EQ(m[2].all("code").at(0).size(), 32u);

    // An empty answer: -3 and no mail, every pass.
    ticketsFrom(tickettest::Variant::Empty);
    const std::string db3 = makeDatabase(dir_, "demo");
    console = consoleText(pass(db3));
    EXPECT_NE(console.find("Erreur -3\n"), std::string::npos) << console;
    EXPECT_EQ(mail_.mailCount(), 4);
    EXPECT_EQ(query(db3, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "1\n");
}

// The PDF goes from memory into the mail: a temporary folder that cannot be made stops nothing.
TEST_F(Scan, WithoutATemporaryFolderThePdfMailsGoOut) {
    const std::string db = makeDatabase(dir_, "demo");
    const char *saved = getenv("TMPDIR");
    const std::string previous = saved ? saved : "";
    setenv("TMPDIR", dir_.file("missing/folder").c_str(), 1);
    const std::string console = consoleText(pass(db));
    if (saved) {
        setenv("TMPDIR", previous.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_EQ(console.find("Erreur"), std::string::npos) << console;
    const std::vector<Mail> m = mails();
    ASSERT_EQ(m.size(), 2u) << console;
    for (const Mail &mail : m)
        EXPECT_EQ(mail.all("attachment"), std::vector<std::string>{"eticket.pdf application/pdf same"});
}

const char kRefusedLoginLines[] =
    "Erreur -3\nAuthentification refusée par le serveur SMTP : plus aucun envoi avant le prochain passage\n";

TEST_F(Scan, ARefusedLoginIsReportedAndEndsThePassWithoutAMark) {
    const std::string db = makeDatabase(dir_, "demo");
    inst_.smtpPassword = "wrong";
    const std::string console = consoleText(pass(db));
    EXPECT_NE(console.find(kRefusedLoginLines), std::string::npos) << console;
    EXPECT_EQ(console.find("carl@example.test"), std::string::npos) << "the pass went on after the refusal";
    EXPECT_EQ(console.find("eTickets envoy"), std::string::npos);
    EXPECT_EQ(console.find("wrong"), std::string::npos) << "the password reached the console";
    EXPECT_EQ(mail_.mailCount(), 0);
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "1\n");
}

// A temporary refusal ends the pass as well: the next reservations would only log in again.
TEST_F(Scan, ATemporaryLoginFailureEndsThePassToo) {
    testsupport::LineScript smtp;
    testsupport::LineScriptOptions options;
    options.quitReply = "221 bye";
    ASSERT_TRUE(smtp.start({">220 mx.test ESMTP", "<", ">250-mx.test", ">250 AUTH PLAIN", "<",
                            ">454 4.7.0 Temporary authentication failure"},
                           options));
    inst_.smtpPort = smtp.port();
    const std::string db = makeDatabase(dir_, "due", 3);
    const std::string console = consoleText(pass(db));
    ASSERT_TRUE(smtp.waitExit()) << smtp.events();
    EXPECT_EQ(smtp.events(), "");
    EXPECT_NE(console.find(kRefusedLoginLines), std::string::npos) << console;
    EXPECT_EQ(console.find("p1@example.test"), std::string::npos) << "the pass went on after the refusal";
    // After the EHLO line: one login, then the session ends as every session does.
    const std::string sent = smtp.received(1);
    EXPECT_EQ(sent.substr(sent.find('\n') + 1),
              "AUTH PLAIN dGlja2V0QGV4YW1wbGUudGVzdAB0aWNrZXRAZXhhbXBsZS50ZXN0AHMzY3JldC1QQHNz\r\nQUIT\r\n");
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "0\n");
}

// The venue's database refuses the marks of one show's reservations (a trigger's RAISE(ABORT)): each
// of them is mailed once, named with its refused mark, and keeps its journal record; the others are
// mailed and marked in the same pass. Once the trigger goes, the next pass writes the recorded marks
// without a second mail.
TEST_F(Scan, ATriggerRefusingOneShowsMarksEndsOnlyTheirHandling) {
    const std::string db = makeDatabase(dir_, "due", 6);
    query(db, "UPDATE reserve SET showid = 8 WHERE id IN (10001, 10003); CREATE TRIGGER closed BEFORE UPDATE OF "
              "extranalcreated ON reserve WHEN old.showid = 8 BEGIN SELECT RAISE(ABORT, 'show closed'); END;");
    for (int i = 0; i < 2; ++i) {
        const std::string console = consoleText(pass(db));
        for (const char *id : {"10001", "10003"})
            EXPECT_NE(console.find(std::string("The mark of reservation ") + id +
                                   " was refused by the database (Cannot update the record: show closed): its "
                                   "journal record stays, and the next pass settles it.\n"),
                      std::string::npos)
                << console;
        EXPECT_EQ(console.find("SYSTEM ERROR"), std::string::npos) << console;
        EXPECT_EQ(mail_.mailCount(), 6) << console;
        EXPECT_EQ(query(db, "SELECT group_concat(id) FROM reserve WHERE extranalcreated NOT LIKE '% [EMAILSENT:%]'"),
                  "10001,10003\n");
    }
    const std::string journal = testsupport::readFile(db + ".quorvel-sent");
    ASSERT_EQ(journal.substr(0, 6), "10001\t") << journal;

    query(db, "DROP TRIGGER closed");
    const std::string console = consoleText(pass(db));
    EXPECT_EQ(console.find("Envoi"), std::string::npos) << console;
    EXPECT_EQ(mail_.mailCount(), 6);
    EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test] [EMAILSENT:" + journal.substr(6, 19) + "]\n");
    struct stat st;
    EXPECT_NE(stat((db + ".quorvel-sent").c_str(), &st), 0);
}

// A trigger leaves reservation 10001's row without its mark while the update reports no error: it
// ignores the write (RAISE(IGNORE)), or undoes it. The mark counts as refused: the journal keeps the
// record, so no later pass mails 10001 again, in the scan or when settling.
struct UndoneMark {
    const char *name;
    const char *trigger;
};

void PrintTo(const UndoneMark &c, std::ostream *out) {
    *out << c.name;
}

class AMarkATriggerUndoes : public Scan, public ::testing::WithParamInterface<UndoneMark> {};

TEST_P(AMarkATriggerUndoes, KeepsTheRecordAndMailsNoMoreThanOnce) {
    const std::string db = makeDatabase(dir_, "due", 3);
    query(db, GetParam().trigger);
    for (int i = 0; i < 2; ++i) {
        const std::string console = consoleText(pass(db));
        EXPECT_NE(console.find("The mark of reservation 10001 was refused by the database"), std::string::npos)
            << console;
        EXPECT_EQ(console.find("SYSTEM ERROR"), std::string::npos) << console;
    }
    EXPECT_EQ(mailsPerRecipient(),
              (std::map<std::string, int>{{"p0@example.test", 1}, {"p1@example.test", 1}, {"p2@example.test", 1}}));
    EXPECT_EQ(testsupport::readFile(db + ".quorvel-sent").substr(0, 6), "10001\t");
    EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test]\n");
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, AMarkATriggerUndoes,
    ::testing::Values(UndoneMark{"Ignored", "CREATE TRIGGER undo BEFORE UPDATE OF extranalcreated ON reserve WHEN "
                                            "old.id = 10001 BEGIN SELECT RAISE(IGNORE); END;"},
                      UndoneMark{"Reverted", "CREATE TRIGGER undo AFTER UPDATE OF extranalcreated ON reserve WHEN "
                                             "old.id = 10001 BEGIN UPDATE reserve SET extranalcreated = "
                                             "old.extranalcreated WHERE id = old.id; END;"}),
    [](const ::testing::TestParamInfo<UndoneMark> &info) { return std::string(info.param.name); });

// The recordset reads the reservations a page at a time while the pass marks them: the due rows on
// either side of a page's end are each mailed and marked once.
TEST_F(Scan, DueRowsAmongPagesOfServedOnesAreEachMailedOnce) {
    const std::string db = makeDatabase(dir_, "idle", 600);
    const std::vector<int> due = {1, 255, 256, 257, 511, 512, 599};
    std::string ids;
    for (int i : due)
        ids += (ids.empty() ? "" : ",") + std::to_string(10000 + i);
    query(db, "UPDATE reserve SET extranalcreated=replace(extranalcreated,' [EMAILSENT:01/03/2024 18:02:11]','') "
              "WHERE id IN (" +
                  ids + ")");
    const std::string console = consoleText(pass(db));
    EXPECT_EQ(mail_.mailCount(), static_cast<int>(due.size())) << console;
    for (int i : due) {
        const std::string sent = "eTickets envoyé à p" + std::to_string(i) + "@example.test\n";
        const size_t at = console.find(sent);
        EXPECT_NE(at, std::string::npos) << sent << console;
        EXPECT_EQ(console.find(sent, at + 1), std::string::npos) << sent;
    }
    EXPECT_EQ(query(db, "SELECT group_concat(id) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%' AND "
                        "extranalcreated NOT LIKE '%18:02:11]'"),
              ids + "\n");
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%EMAILSENT%'"), "0\n");
    pass(db);
    EXPECT_EQ(mail_.mailCount(), static_cast<int>(due.size()));
}

// A converted database whose reservations are a view: nothing can take the marks, so nothing is
// mailed, and every pass says why.
TEST_F(Scan, ReservationsInAViewAreNotMailedAndThePassSaysWhy) {
    const std::string db = makeDatabase(dir_, "demo");
    query(db, "ALTER TABLE reserve RENAME TO booking; CREATE VIEW reserve AS SELECT * FROM booking;");
    for (int i = 0; i < 2; ++i) {
        const std::string console = consoleText(pass(db));
        EXPECT_NE(console.find("SYSTEM ERROR[Nothing is mailed while the reservations cannot take their marks: its "
                               "query reads the view reserve, whose rows are not one table's rows.]\n"),
                  std::string::npos)
            << console;
    }
    EXPECT_EQ(mail_.mailCount(), 0);
}

// The booking software VACUUMs the database in the middle of a pass: the reservation number is a
// plain column there, so the rowids the pass read before now name other reservations. Every
// reservation is mailed once and keeps its own status.
TEST_F(Scan, AVacuumInMidPassMailsEachReservationOnceAndOverwritesNoStatus) {
    const std::string db = makeDatabase(dir_, "due", 100);
    query(db, "CREATE TABLE plain AS SELECT * FROM reserve; DROP TABLE reserve; ALTER TABLE plain RENAME TO reserve; "
              "DELETE FROM reserve WHERE rowid <= 40;");
    // Between the 15th mail the server accepted and its mark.
    WatchedConsole console("eTickets envoyé à ", 15, [&db] { query(db, "VACUUM"); });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    // The rowid read for the 15th reservation (54) now names the 94th.
    ASSERT_EQ(query(db, "SELECT id FROM reserve WHERE rowid = 55"), "10094\n") << "the VACUUM renumbered nothing";
    EXPECT_NE(console.seen().find("no longer the row that was read"), std::string::npos) << consoleText(console.seen());
    for (int i = 0; i < 2; ++i)
        pass(db);
    const std::string envelopes = mail_.spool() + "/*.env";
    EXPECT_EQ(testsupport::runCommand("grep -h '^TO ' " + envelopes + " | sort | uniq -d"), "");
    EXPECT_EQ(testsupport::runCommand("grep -h '^TO ' " + envelopes + " | sort -u | wc -l"), "60\n");
    // Each status is its own reservation's, with one mark.
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE (id - 10000) || ' [p' || (id - 10000) "
                        "|| '@example.test] [EMAILSENT:%]' AND extranalcreated NOT LIKE '%EMAILSENT%EMAILSENT%'"),
              "60\n");
}

// The booking software cancels reservation 10014 (deleted, its status emptied or set to NULL) while the
// pass mails the earlier ones of its page, or while its own mail goes out: it keeps the change and
// gets no mark, and is mailed only if its mail had already gone; the other 19 are mailed once each.
struct BookingChange {
    const char *name;
    const char *sql; // applied to reservation 10014
    int atMail;      // when the server has accepted this many mails
    const char *left;
};

void PrintTo(const BookingChange &c, std::ostream *out) {
    *out << c.name;
}

class ABookingChangeDuringAPass : public Scan, public ::testing::WithParamInterface<BookingChange> {};

TEST_P(ABookingChangeDuringAPass, KeepsTheChangeAndMailsTheOthersOnce) {
    const BookingChange &change = GetParam();
    const std::string db = makeDatabase(dir_, "due", 20);
    WatchedConsole console("eTickets envoyé à ", change.atMail,
                           [&] { query(db, std::string(change.sql) + " WHERE id = 10014"); });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    const bool itsOwnMail = change.atMail == 15;
    if (!itsOwnMail) {
        EXPECT_EQ(console.seen().find("SYSTEM ERROR"), std::string::npos) << consoleText(console.seen());
        EXPECT_EQ(mail_.mailCount(), 19);
    }
    const std::string second = consoleText(pass(db));
    if (itsOwnMail) {
        EXPECT_NE(second.find("The mail of reservation 10014 went out, but the reservation was since deleted or its "
                              "status emptied: it keeps that change and gets no mark.\n"),
                  std::string::npos)
            << second;
    }
    const std::string envelopes = mail_.spool() + "/*.env";
    EXPECT_EQ(testsupport::runCommand("grep -h '^TO ' " + envelopes + " | sort | uniq -d"), "");
    EXPECT_EQ(testsupport::runCommand("grep -h '^TO ' " + envelopes + " | sort -u | wc -l"),
              itsOwnMail ? "20\n" : "19\n");
    EXPECT_EQ(testsupport::runCommand("grep -h '^TO p14@' " + envelopes + " | wc -l"), itsOwnMail ? "1\n" : "0\n");
    EXPECT_EQ(query(db, "SELECT id, extranalcreated FROM reserve WHERE id = 10014"), change.left);
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE id <> 10014 AND extranalcreated LIKE '% [EMAILSENT:%]' "
                        "AND extranalcreated NOT LIKE '%EMAILSENT%EMAILSENT%'"),
              "19\n");
    struct stat st;
    EXPECT_NE(stat((db + ".quorvel-sent").c_str(), &st), 0) << "a record is left in the journal";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ABookingChangeDuringAPass,
    ::testing::Values(BookingChange{"Deleted", "DELETE FROM reserve", 5, ""},
                      BookingChange{"Emptied", "UPDATE reserve SET extranalcreated = ''", 5, "10014|\n"},
                      BookingChange{"Nulled", "UPDATE reserve SET extranalcreated = NULL", 5, "10014|\n"},
                      BookingChange{"EmptiedAsItsOwnMailWent", "UPDATE reserve SET extranalcreated = ''", 15,
                                    "10014|\n"}),
    [](const ::testing::TestParamInfo<BookingChange> &info) { return std::string(info.param.name); });

// The booking software replaces reservation 10005's booking while its mail goes out (after the
// server accepted it, before its mark): a new customer, or more tickets; or it cancels the booking
// then and books it again before the next pass. The mark of the mail that went is refused, the next
// pass writes no mark certifying it to the new booking and mails that booking instead; every mail
// goes once and every reservation ends marked for what it was mailed.
struct Rebooking {
    const char *name;
    const char *during;  // SET clause for reservation 10005 as its mail goes
    const char *between; // and before the next pass, or null
    const char *mailedAgain;
    const char *left;
};

void PrintTo(const Rebooking &c, std::ostream *out) {
    *out << c.name;
}

class ARebookingDuringAMail : public Scan, public ::testing::WithParamInterface<Rebooking> {};

TEST_P(ARebookingDuringAMail, MailsTheNewBookingAndMarksNoMailThatWasNotSent) {
    const Rebooking &change = GetParam();
    const std::string db = makeDatabase(dir_, "due", 10);
    WatchedConsole console("eTickets envoyé à p5@", 1, [&] {
        query(db, "UPDATE reserve SET " + std::string(change.during) + " WHERE id = 10005");
    });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    EXPECT_NE(console.seen().find("no longer the row that was read"), std::string::npos) << consoleText(console.seen());
    if (change.between) query(db, "UPDATE reserve SET " + std::string(change.between) + " WHERE id = 10005");
    const std::string second = consoleText(pass(db));
    EXPECT_NE(second.find("The mail of reservation 10005 went out, but the reservation has changed since: what it "
                          "now holds was not mailed and gets no mark.\n"),
              std::string::npos)
        << second;
    const std::string third = consoleText(pass(db));
    EXPECT_EQ(third.find("Envoi"), std::string::npos) << third;

    std::map<std::string, int> expected;
    for (int i = 0; i < 10; ++i)
        expected["p" + std::to_string(i) + "@example.test"] = 1;
    ++expected[change.mailedAgain];
    EXPECT_EQ(mailsPerRecipient(), expected);
    EXPECT_EQ(query(db, "SELECT extranalcreated || '|' || numberprice1 FROM reserve WHERE id = 10005")
                  .substr(0, std::strlen(change.left)),
              change.left);
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '% [EMAILSENT:%]' AND extranalcreated "
                        "NOT LIKE '%EMAILSENT%EMAILSENT%'"),
              "10\n");
    struct stat st;
    EXPECT_NE(stat((db + ".quorvel-sent").c_str(), &st), 0) << "a record is left in the journal";
}

INSTANTIATE_TEST_SUITE_P(Changes, ARebookingDuringAMail,
                         ::testing::Values(Rebooking{"Rebooked", "extranalcreated = '5 [p5v1@example.test]'", nullptr,
                                                     "p5v1@example.test", "5 [p5v1@example.test] [EMAILSENT:"},
                                           Rebooking{"CancelledAndRebooked", "extranalcreated = ''",
                                                     "extranalcreated = '5 [p5v1@example.test]'", "p5v1@example.test",
                                                     "5 [p5v1@example.test] [EMAILSENT:"},
                                           Rebooking{"MoreTickets", "numberprice1 = 3", nullptr, "p5@example.test",
                                                     "5 [p5@example.test] [EMAILSENT:"}),
                         [](const ::testing::TestParamInfo<Rebooking> &info) { return std::string(info.param.name); });

// Records the journal wrote before it kept what was mailed, and before it kept what the mail took from
// the show, are still read and settled as they were: the reservation is marked without a second
// mail. The earlier digest is Python's SHA-256 of the reservation's status (its length first), show
// and ticket counts, each number in four big-endian bytes.
TEST_F(Scan, OlderJournalRecordsAreStillSettled) {
    const std::string digest = testsupport::runCommand(
        "/usr/bin/python3 -c \"import hashlib, struct; s = b'1 [p1@example.test]'; "
        "print(hashlib.sha256(struct.pack('>I', len(s)) + s + struct.pack('>15I', 7, 1, *[0] * 13)).hexdigest())\"");
    ASSERT_EQ(digest.size(), 65u) << digest;
    for (const std::string &mailed : {std::string(), "\t" + digest.substr(0, 64)}) {
        const std::string db = makeDatabase(dir_, "due", 2);
        std::ofstream(db + ".quorvel-sent") << "10001\t14/03/2024 20:30:00" << mailed << "\n";
        const std::string console = consoleText(pass(db));
        EXPECT_EQ(console.find("p1@example.test"), std::string::npos) << console;
        EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test] [EMAILSENT:14/03/2024 20:30:00]\n") << mailed;
        struct stat st;
        EXPECT_NE(stat((db + ".quorvel-sent").c_str(), &st), 0);
    }
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 2}}));
}

// The booking software cancels reservation 10001 while its tickets download (slowly: about a
// second each): the reservation is read again before the mail goes, and nothing is sent to it.
TEST_F(Scan, ACancellationDuringTheTicketDownloadSendsNoMail) {
    TicketService slow;
    std::string why;
    ASSERT_TRUE(slow.start(400, &why)) << why;
    inst_.ticketHost = "127.0.0.1:" + std::to_string(slow.port(tickettest::Variant::Pdf, false));
    const std::string db = makeDatabase(dir_, "due", 3);
    std::thread cancel;
    WatchedConsole console("Envoi etickets pour [1 [p1@", 1, [&] {
        cancel = std::thread([&db] { query(db, "UPDATE reserve SET extranalcreated = '' WHERE id = 10001"); });
    });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    cancel.join();
    const std::string text = consoleText(console.seen());
    EXPECT_NE(text.find("Reservation 10001 changed or was cancelled while its mail was being prepared: nothing is "
                        "sent.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(slow.requests().size(), 3u) << "the tickets of reservation 10001 were not fetched";
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 1}, {"p2@example.test", 1}}))
        << text;
    EXPECT_EQ(query(db, "SELECT id, extranalcreated FROM reserve WHERE id = 10001"), "10001|\n");
}

// On each mark the venue's database counts the show's printed tickets in every reservation of the
// show, a column the pass reads: the pass's own marks change the rows ahead of it, which it reads as
// it reaches them, so no mark is refused.
TEST_F(Scan, ATriggerThatWritesTheRowsAheadOnEachMarkRefusesNoMark) {
    const std::string db = makeDatabase(dir_, "due", 10);
    query(db, "CREATE TRIGGER counted AFTER UPDATE OF extranalcreated ON reserve BEGIN UPDATE reserve SET printed = "
              "coalesce(printed, 0) + 1 WHERE showid = NEW.showid; END;");
    const std::string first = consoleText(pass(db));
    EXPECT_EQ(first.find("SYSTEM ERROR"), std::string::npos) << first;
    pass(db);
    EXPECT_EQ(mail_.mailCount(), 10);
    EXPECT_EQ(testsupport::runCommand("grep -h '^TO ' " + mail_.spool() + "/*.env | sort | uniq -d"), "");
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '% [EMAILSENT:%]' AND printed = 10"),
              "10\n");
}

// The booking software declares a column with a collation that only it registers; the pass's query
// never compares that column, and neither do its pages nor its marks.
TEST_F(Scan, ACollationOnlyTheBookingSoftwareKnowsStopsNoMail) {
    const std::string db = makeDatabase(dir_, "due", 3);
    query(db, "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'lastname TEXT', 'lastname "
              "TEXT COLLATE FRENCH') WHERE name = 'reserve';");
    const std::string console = consoleText(pass(db));
    EXPECT_EQ(console.find("SYSTEM ERROR"), std::string::npos) << console;
    EXPECT_EQ(mail_.mailCount(), 3);
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '% [EMAILSENT:%]'"), "3\n");
}

// A crash cut the journal's record of reservation 10000 short (its mail had gone): the line cannot say
// what was mailed, so it is held for the operator as a damaged line is. 10000 gets neither mail nor
// mark while the line stays, whatever its row holds (here a booking made anew since); the next mail's
// record starts a line of its own, and the cut line stays, noted as such.
TEST_F(Scan, ACutJournalRecordIsHeldForTheOperator) {
    const std::string db = makeDatabase(dir_, "due", 2);
    const std::string cut = "10000\t14/03/2024 20:30:00\t0123456789abcdef";
    std::ofstream(db + ".quorvel-sent") << cut;
    query(db, "UPDATE reserve SET extranalcreated = '0 [p0v1@example.test]' WHERE id = 10000; " + freezeMarkOf(10001));
    for (const std::string &shown : {cut, cut + " [cut short]"}) {
        const std::string console = consoleText(pass(db));
        EXPECT_NE(console.find("holds a damaged line, passed over: " + shown +
                               "\nReservation 10000 gets no mail and no mark while the line stays"),
                  std::string::npos)
            << console;
    }
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p1@example.test", 1}}));
    EXPECT_EQ(markOf(db, 10000), "0 [p0v1@example.test]\n");
    const std::string journal = testsupport::readFile(db + ".quorvel-sent");
    EXPECT_EQ(journal.substr(0, cut.size() + 19), cut + " [cut short]\n10001\t") << journal;
}

// The disk fills inside the record of reservation 10000's mail (the journal's write takes part of it,
// then fails with ENOSPC) and the booking software books 10000 anew, while its mail goes out or once
// it is marked. The journal is left as it was and the pass ends naming the mail; the next pass, in the
// same process (which still holds the mail) or after a restart, mails the new booking and marks it,
// never marking it for a mail it did not get.
struct FullDisk {
    const char *name;
    bool rebookWhileTheMailGoes;
    bool restart;
};

void PrintTo(const FullDisk &c, std::ostream *out) {
    *out << c.name;
}

class AJournalWriteCutByAFullDisk : public Scan, public ::testing::WithParamInterface<FullDisk> {
protected:
    // The record of 10000's mail: the disk takes the first half of it, then is full; it has room
    // again after that.
    static ssize_t fillsOnce(int fd, const void *data, size_t size) {
        if (calls_ == 0 && size > 6 && std::memcmp(data, "10000\t", 6) == 0) {
            ++calls_;
            return ::write(fd, data, size / 2);
        }
        if (calls_ == 1) {
            ++calls_;
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    }
    static int calls_;
};

int AJournalWriteCutByAFullDisk::calls_ = 0;

TEST_P(AJournalWriteCutByAFullDisk, LeavesNoRecordThatMarksTheNewBooking) {
    const FullDisk &c = GetParam();
    const std::string db = makeDatabase(dir_, "due", 2);
    const char rebook[] = "UPDATE reserve SET extranalcreated = '0 [p0v1@example.test]' WHERE id = 10000";
    WatchedConsole console("eTickets envoyé à p0@", 1, [&] {
        if (c.rebookWhileTheMailGoes) query(db, rebook);
    });
    ASSERT_NE(console.file(), nullptr);
    ScanContext ctx{db, inst_, http_, qr_, {}};
    calls_ = 0;
    const SentJournal::WriteFunction previous = SentJournal::setWriteFunction(&fillsOnce);
    {
        platform::ScopedConsoleOutput scope(console.file(), stderr);
        processReservations(ctx);
    }
    SentJournal::setWriteFunction(previous);
    const std::string first = consoleText(console.seen());
    EXPECT_NE(first.find("Cannot write the journal '" + db + ".quorvel-sent': No space left on device\n"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("SYSTEM ERROR[The mail of reservation 10000 is not in the journal: no other mail goes out "
                         "this pass.]"),
              std::string::npos)
        << first;
    EXPECT_EQ(testsupport::readFile(db + ".quorvel-sent"), "");
    if (!c.rebookWhileTheMailGoes) query(db, rebook);

    if (c.restart) {
        pass(db);
    } else {
        FILE *out = testsupport::tempFile();
        platform::ScopedConsoleOutput scope(out, stderr);
        processReservations(ctx);
        fclose(out);
    }
    EXPECT_EQ(mailsPerRecipient(),
              (std::map<std::string, int>{{"p0@example.test", 1}, {"p0v1@example.test", 1}, {"p1@example.test", 1}}));
    EXPECT_EQ(markOf(db, 10000).substr(0, 33), "0 [p0v1@example.test] [EMAILSENT:");
    struct stat st;
    EXPECT_NE(stat((db + ".quorvel-sent").c_str(), &st), 0) << "a record is left in the journal";
}

INSTANTIATE_TEST_SUITE_P(Cases, AJournalWriteCutByAFullDisk,
                         ::testing::Values(FullDisk{"RebookedWhileTheMailGoesSameProcess", true, false},
                                           FullDisk{"RebookedWhileTheMailGoesAfterARestart", true, true},
                                           FullDisk{"RebookedAfterItsMarkSameProcess", false, false}),
                         [](const ::testing::TestParamInfo<FullDisk> &info) { return std::string(info.param.name); });

// A damaged line in the journal (one an earlier version glued after a cut record, one of bytes a
// crash left) holds back the one reservation it names, says what to do, and stays as it is; every
// other reservation is mailed.
TEST_F(Scan, ADamagedJournalLineHoldsBackOnlyTheReservationItNames) {
    const std::string db = makeDatabase(dir_, "due", 3);
    const std::string glued = "10001\t14/03/2024 20:3110002\t14/03/2024 20:32:00";
    const std::string lines = glued + "\n" + std::string("\0\0\0", 3) + "\n";
    std::ofstream(db + ".quorvel-sent", std::ios::binary) << lines;
    for (int i = 0; i < 2; ++i) {
        const std::string console = consoleText(pass(db));
        EXPECT_NE(console.find("The journal '" + db + ".quorvel-sent' holds a damaged line, passed over: " + glued +
                               "\nReservation 10001 gets no mail and no mark while the line stays: mark it by hand if "
                               "the mail server's log shows its mail, then remove the line from the journal.\n"),
                  std::string::npos)
            << console;
        EXPECT_NE(console.find("holds a damaged line, passed over: \\x00\\x00\\x00\nIt names no reservation: look for "
                               "the mail it stands for in the mail server's log, then remove the line from the "
                               "journal.\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(console.find("SYSTEM ERROR"), std::string::npos) << console;
    }
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 1}, {"p2@example.test", 1}}));
    EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test]\n");
    EXPECT_EQ(testsupport::readFile(db + ".quorvel-sent"), lines);

    // The way out: the operator removes the lines, and the reservation is mailed.
    unlink((db + ".quorvel-sent").c_str());
    pass(db);
    EXPECT_EQ(mailsPerRecipient(),
              (std::map<std::string, int>{{"p0@example.test", 1}, {"p1@example.test", 1}, {"p2@example.test", 1}}));
}

// The booking software writes a column the pass reads of reservation 10003 while its mail goes out
// (after the server accepted it, before its mark): itself, or through a trigger that counts the
// show's printed tickets on another reservation's change. That mark is refused; the pass goes on
// with the other due reservations, and the next pass settles 10003 without a second mail.
struct RefusedMark {
    const char *name;
    const char *sql;
};

void PrintTo(const RefusedMark &c, std::ostream *out) {
    *out << c.name;
}

class ARefusedMark : public Scan, public ::testing::WithParamInterface<RefusedMark> {};

TEST_P(ARefusedMark, EndsOnlyItsReservationsHandling) {
    const std::string db = makeDatabase(dir_, "due", 10);
    query(db, "CREATE TRIGGER counted AFTER UPDATE OF lastname ON reserve BEGIN UPDATE reserve SET printed = "
              "coalesce(printed, 0) + 1 WHERE showid = NEW.showid; END;");
    WatchedConsole console("eTickets envoyé à p3@", 1, [&] { query(db, GetParam().sql); });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    const std::string first = consoleText(console.seen());
    EXPECT_NE(first.find("The mark of reservation 10003 was refused, the reservation having changed while its mail "
                         "went out (Cannot update the record: "),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("SYSTEM ERROR"), std::string::npos) << first;
    EXPECT_EQ(mail_.mailCount(), 10) << first;
    EXPECT_EQ(query(db, "SELECT group_concat(id) FROM reserve WHERE extranalcreated NOT LIKE '% [EMAILSENT:%]'"),
              "10003\n");
    EXPECT_EQ(testsupport::readFile(db + ".quorvel-sent").substr(0, 6), "10003\t");

    const std::string second = consoleText(pass(db));
    EXPECT_EQ(second.find("Envoi"), std::string::npos) << second;
    EXPECT_EQ(mail_.mailCount(), 10);
    EXPECT_EQ(testsupport::runCommand("grep -h '^TO ' " + mail_.spool() + "/*.env | sort | uniq -d"), "");
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '% [EMAILSENT:%]' AND extranalcreated "
                        "NOT LIKE '%EMAILSENT%EMAILSENT%'"),
              "10\n");
    struct stat st;
    EXPECT_NE(stat((db + ".quorvel-sent").c_str(), &st), 0) << "a record is left in the journal";
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ARefusedMark,
    ::testing::Values(RefusedMark{"Firstname", "UPDATE reserve SET firstname = 'Renamed' WHERE id = 10003"},
                      RefusedMark{"PrintedByAShowTrigger", "UPDATE reserve SET lastname = 'Other' WHERE id = 10007"}),
    [](const ::testing::TestParamInfo<RefusedMark> &info) { return std::string(info.param.name); });

// Two records of reservation 10257 lie more than a settling batch apart: the first stands for a mail
// of a booking since replaced, the second for the mail of the booking it holds. The mark of another
// reservation, between them, fails for a reason that is not its row's (a trigger's integer overflow):
// the pass ends, and the record that says 10257's mail went stays, so the next pass marks it rather
// than mailing it again.
TEST_F(Scan, ARecordOfAReservationJournaledTwiceOutlivesAFailedSettle) {
    const std::string db = makeDatabase(dir_, "due", 258);
    const std::string date = "\t14/03/2024 20:30:00";
    std::ofstream journal(db + ".quorvel-sent");
    journal << "10257" << date << "\t" << std::string(64, '0') << "\n";
    for (int id = 10000; id < 10255; ++id)
        journal << id << date << "\n";
    journal << "10256" << date << "\n10257" << date << "\n";
    journal.close();
    query(db, "CREATE TRIGGER broken BEFORE UPDATE ON reserve WHEN old.id = 10256 BEGIN SELECT "
              "abs(-9223372036854775807 - 1); END;");
    const std::string first = consoleText(pass(db));
    EXPECT_NE(first.find("SYSTEM ERROR[Cannot settle the journal's record of reservation 10256"), std::string::npos)
        << first;
    query(db, "DROP TRIGGER broken");
    pass(db);
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p255@example.test", 1}}));
    EXPECT_EQ(markOf(db, 10257), "257 [p257@example.test] [EMAILSENT:14/03/2024 20:30:00]\n");
}

// The date the ticket codes of each recipient's mails carry ("yyyymmddhhmmss"), in the order sent.
std::map<std::string, std::vector<std::string>> codeDates(const std::vector<Mail> &mails) {
    std::map<std::string, std::vector<std::string>> dates;
    for (const Mail &m : mails) {
        const auto &codes = m.all("code");
        dates[m.one("envelope-to")].push_back(codes.empty() ? "" : codes.front().substr(4, 14));
    }
    return dates;
}

constexpr char kMoveTheShow[] = "UPDATE show SET date = date + 1 WHERE showid = 7";

// The venue moves the show of reservation 10001 by a day while its tickets download: nothing is sent
// to it in that pass, and the next one mails it with the new date, as the later reservation was.
TEST_F(Scan, AShowMovedDuringTheDownloadIsMailedWithItsNewDate) {
    const std::string db = makeDatabase(dir_, "due", 3);
    WatchedConsole console("/zp/xyz/etickets.php?r=", 2, [&db] { query(db, kMoveTheShow); });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    const std::string first = consoleText(console.seen());
    EXPECT_NE(first.find("The show of reservation 10001 changed while its mail was being prepared: nothing is sent, "
                         "and the next pass takes the reservation up again.\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test]\n");
    pass(db);
    EXPECT_EQ(codeDates(mails()),
              (std::map<std::string, std::vector<std::string>>{{"p0@example.test", {"20240314203000"}},
                                                               {"p1@example.test", {"20240315203000"}},
                                                               {"p2@example.test", {"20240315203000"}}}));
}

// The venue moves the show of reservation 10001 after the pass read it again and before its mark (as
// the server answers the mail): the mail went with the old date, so 10001 gets no mark in that pass,
// and the next one mails it with the new date, as the later reservation was.
TEST_F(Scan, AShowMovedWhileTheMailGoesOutIsMailedWithItsNewDate) {
    const std::string db = makeDatabase(dir_, "due", 3);
    WatchedConsole console("eTickets envoyé à p1@", 1, [&db] { query(db, kMoveTheShow); });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    const std::string first = consoleText(console.seen());
    EXPECT_NE(first.find("The show of reservation 10001 changed while its mail went out: the reservation gets no "
                         "mark, and the next pass mails what it now stands for.\n"),
              std::string::npos)
        << first;
    EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test]\n");
    const std::string second = consoleText(pass(db));
    EXPECT_NE(second.find("The mail of reservation 10001 went out, but its show has changed since"), std::string::npos)
        << second;
    EXPECT_EQ(codeDates(mails()), (std::map<std::string, std::vector<std::string>>{
                                      {"p0@example.test", {"20240314203000"}},
                                      {"p1@example.test", {"20240314203000", "20240315203000"}},
                                      {"p2@example.test", {"20240315203000"}}}));
    EXPECT_NE(markOf(db, 10001).find(" [EMAILSENT:"), std::string::npos);
}

// The venue moves the show of reservation 10001 the moment the pass begins to write its mark, once
// its mail went out with the old date: the show is compared and the mark written in one transaction,
// so the move lands before the comparison, 10001 gets no mark, and the next pass mails it with the
// new date.
TEST_F(Scan, AShowMovedAsTheMarkIsWrittenIsMailedWithItsNewDate) {
    const std::string db = makeDatabase(dir_, "due", 3);
    AtTransactionStart move([&db] { query(db, kMoveTheShow); });
    WatchedConsole console("Succès\n", 2, [&move] { move.arm(); });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    ASSERT_TRUE(move.done());
    const std::string first = consoleText(console.seen());
    EXPECT_NE(first.find("The show of reservation 10001 changed while its mail went out"), std::string::npos) << first;
    EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test]\n");
    pass(db);
    EXPECT_EQ(codeDates(mails()), (std::map<std::string, std::vector<std::string>>{
                                      {"p0@example.test", {"20240314203000"}},
                                      {"p1@example.test", {"20240314203000", "20240315203000"}},
                                      {"p2@example.test", {"20240315203000"}}}));
    EXPECT_NE(markOf(db, 10001).find(" [EMAILSENT:"), std::string::npos);
}

// The same as the next pass begins to write the mark that the journal's record of 10001 holds: the
// record's show is found changed, and 10001 is mailed with the new date.
TEST_F(Scan, AShowMovedAsARecordsMarkIsWrittenIsMailedWithItsNewDate) {
    const std::string db = makeDatabase(dir_, "due", 2);
    query(db, freezeMarkOf(10001));
    pass(db);
    query(db, "DROP TRIGGER frozen");
    AtTransactionStart move([&db] { query(db, kMoveTheShow); });
    move.arm();
    const std::string second = consoleText(pass(db));
    ASSERT_TRUE(move.done());
    EXPECT_NE(second.find("The mail of reservation 10001 went out, but its show has changed since"), std::string::npos)
        << second;
    EXPECT_EQ(codeDates(mails()).at("p1@example.test"), (std::vector<std::string>{"20240314203000", "20240315203000"}));
    EXPECT_NE(markOf(db, 10001).find(" [EMAILSENT:"), std::string::npos);
}

// The venue moves the show of reservation 10001 after its mail went out and before its mark, which
// the database refuses until the next pass. The journal's record says what the mail took from the
// show: the mail went with the old date, so the reservation gets no mark from it and is mailed with
// the new one. A record of the earlier version, which does not say, is settled as it was.
struct ShowMovedBeforeTheMark {
    const char *name;
    bool recordOfTheEarlierVersion;
};

void PrintTo(const ShowMovedBeforeTheMark &c, std::ostream *out) {
    *out << c.name;
}

class AShowMovedBeforeTheMark : public Scan, public ::testing::WithParamInterface<ShowMovedBeforeTheMark> {};

TEST_P(AShowMovedBeforeTheMark, IsSettledByWhatTheRecordSays) {
    const std::string db = makeDatabase(dir_, "due", 2);
    query(db, freezeMarkOf(10001));
    pass(db);
    const std::string journal = db + ".quorvel-sent";
    std::string record = testsupport::readFile(journal);
    ASSERT_EQ(std::count(record.begin(), record.end(), '\t'), 3) << record;
    if (GetParam().recordOfTheEarlierVersion) {
        record = record.substr(0, record.rfind('\t')) + "\n";
        std::ofstream(journal, std::ios::trunc) << record;
    }
    query(db, std::string("DROP TRIGGER frozen; ") + kMoveTheShow);
    const std::string second = consoleText(pass(db));
    struct stat st;
    EXPECT_NE(stat(journal.c_str(), &st), 0) << "a record is left in the journal";
    const auto dates = codeDates(mails());
    EXPECT_EQ(dates.at("p0@example.test"), std::vector<std::string>{"20240314203000"});
    if (GetParam().recordOfTheEarlierVersion) {
        EXPECT_EQ(dates.at("p1@example.test"), std::vector<std::string>{"20240314203000"}) << second;
        EXPECT_EQ(markOf(db, 10001), "1 [p1@example.test] [EMAILSENT:" + record.substr(6, 19) + "]\n");
        return;
    }
    EXPECT_NE(second.find("The mail of reservation 10001 went out, but its show has changed since: what the "
                          "reservation now stands for was not mailed and gets no mark.\n"),
              std::string::npos)
        << second;
    EXPECT_EQ(dates.at("p1@example.test"), (std::vector<std::string>{"20240314203000", "20240315203000"}));
    EXPECT_NE(markOf(db, 10001).find(" [EMAILSENT:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Records, AShowMovedBeforeTheMark,
                         ::testing::Values(ShowMovedBeforeTheMark{"WhatTheMailTookFromTheShow", false},
                                           ShowMovedBeforeTheMark{"RecordOfTheEarlierVersion", true}),
                         [](const ::testing::TestParamInfo<ShowMovedBeforeTheMark> &info) {
                             return std::string(info.param.name);
                         });

// The show's title becomes a value the pass cannot take while the tickets of reservation 10001
// download: nothing is sent to it, the later reservation of that show is named and passed over, and
// once the title is text again the next pass mails both.
TEST_F(Scan, AShowTitleStoredAsBytesDuringTheDownloadStopsOnlyItsReservations) {
    const std::string db = makeDatabase(dir_, "due", 3);
    WatchedConsole console("/zp/xyz/etickets.php?r=", 2,
                           [&db] { query(db, "UPDATE show SET title = CAST(title AS BLOB) WHERE showid = 7"); });
    ASSERT_NE(console.file(), nullptr);
    passTo(db, console.file());
    const std::string first = consoleText(console.seen());
    EXPECT_NE(first.find("The show of reservation 10001 changed while its mail was being prepared"), std::string::npos)
        << first;
    EXPECT_NE(first.find("Reservation 10002 gets no mail and no mark"), std::string::npos) << first;
    EXPECT_EQ(first.find("SYSTEM ERROR"), std::string::npos) << first;
    query(db, "UPDATE show SET title = CAST(title AS TEXT) WHERE showid = 7");
    pass(db);
    EXPECT_EQ(mailsPerRecipient(),
              (std::map<std::string, int>{{"p0@example.test", 1}, {"p1@example.test", 1}, {"p2@example.test", 1}}));
}

// SQLite's ids may be negative (a random autonumber converted from Access gives them): the journal's
// record of reservation -5, whose mark is refused once, names it exactly, so the next pass marks it
// without a second mail; and a reservation of show -7 finds its show and is mailed.
TEST_F(Scan, NegativeNumbersAreJournaledAndLookedUpExactly) {
    const std::string db = makeDatabase(dir_, "due", 2);
    query(db, "UPDATE reserve SET id = -5 WHERE id = 10000; UPDATE show SET showid = -7 WHERE showid = 8; "
              "UPDATE reserve SET showid = -7 WHERE id = 10001; " +
                  freezeMarkOf(-5));
    const std::string first = consoleText(pass(db));
    EXPECT_EQ(testsupport::readFile(db + ".quorvel-sent").substr(0, 3), "-5\t") << first;
    query(db, "DROP TRIGGER frozen");
    const std::string second = consoleText(pass(db));
    EXPECT_EQ(second.find("SYSTEM ERROR"), std::string::npos) << second;
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 1}, {"p1@example.test", 1}}))
        << first << second;
    EXPECT_EQ(markOf(db, -5).find("0 [p0@example.test] [EMAILSENT:"), 0u);
    EXPECT_EQ(markOf(db, 10001).find("1 [p1@example.test] [EMAILSENT:"), 0u);
}

// One reservation whose row, or whose show's row, holds what the pass cannot take gets a line that
// names it, and neither mail nor mark; the pass goes on with the others.
struct OddRow {
    const char *name;
    const char *sql;
    const char *row;    // how the line names it
    const char *reason; // and what it could not take
};

void PrintTo(const OddRow &c, std::ostream *out) {
    *out << c.name;
}

class AnOddRow : public Scan, public ::testing::WithParamInterface<OddRow> {};

TEST_P(AnOddRow, IsNamedAndPassedOverAndTheOthersAreMailed) {
    const std::string db = makeDatabase(dir_, "due", 3);
    query(db, GetParam().sql);
    for (int i = 0; i < 2; ++i) {
        const std::string console = consoleText(pass(db));
        EXPECT_NE(console.find(std::string(GetParam().row) +
                               " gets no mail and no mark: a value of its row or of its show's row cannot be taken (" +
                               GetParam().reason + ")."),
                  std::string::npos)
            << console;
        EXPECT_EQ(console.find("SYSTEM ERROR"), std::string::npos) << console;
    }
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p1@example.test", 1}, {"p2@example.test", 1}}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "2\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, AnOddRow,
    ::testing::Values(
        OddRow{"ShowTitleAsBytes",
               "UPDATE reserve SET showid = 8 WHERE id = 10000; UPDATE show SET title = CAST(title AS BLOB) WHERE "
               "showid = 8",
               "Reservation 10000", "The field is not text: title"},
        OddRow{"TicketCountNotANumber", "UPDATE reserve SET numberprice2 = 'deux' WHERE id = 10000",
               "Reservation 10000", "The field is not a number: numberprice2"},
        OddRow{"StatusAsBytes", "UPDATE reserve SET extranalcreated = CAST(extranalcreated AS BLOB) WHERE id = 10000",
               "Reservation 10000", "The status is not text"},
        OddRow{"NumberBeyond32Bits", "UPDATE reserve SET id = 5000000000 WHERE id = 10000",
               "The reservation [0 [p0@example.test]]", "The field is not a number: id"}),
    [](const ::testing::TestParamInfo<OddRow> &info) { return std::string(info.param.name); });

// A value of its row, or of its show's row, that turns odd after the mail of reservation 10000 went
// out (its mark refused): settling its record names it like the scan does, every pass, and keeps the
// record; the pass goes on and nothing is mailed twice.
class AnOddValueWhileSettling : public Scan, public ::testing::WithParamInterface<OddRow> {};

TEST_P(AnOddValueWhileSettling, NamesTheReservationAndKeepsTheRecord) {
    const std::string db = makeDatabase(dir_, "due", 2);
    query(db, freezeMarkOf(10000));
    pass(db);
    const std::string record = testsupport::readFile(db + ".quorvel-sent");
    ASSERT_EQ(record.substr(0, 6), "10000\t");
    query(db, std::string("DROP TRIGGER frozen; ") + GetParam().sql);
    for (int i = 0; i < 2; ++i) {
        const std::string console = consoleText(pass(db));
        EXPECT_NE(console.find(std::string(GetParam().row) +
                               " gets no mail and no mark: a value of its row or of its show's row cannot be taken (" +
                               GetParam().reason +
                               "). Once the booking software has stored it right, the next "
                               "pass settles its mail's record.\n"),
                  std::string::npos)
            << console;
        EXPECT_EQ(console.find("SYSTEM ERROR"), std::string::npos) << console;
    }
    EXPECT_EQ(testsupport::readFile(db + ".quorvel-sent"), record);
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 1}, {"p1@example.test", 1}}));
    EXPECT_EQ(markOf(db, 10000).find("EMAILSENT"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Values, AnOddValueWhileSettling,
    ::testing::Values(OddRow{"TicketCountNotANumber", "UPDATE reserve SET numberprice2 = 'deux' WHERE id = 10000",
                             "Reservation 10000", "The field is not a number: numberprice2"},
                      OddRow{"ShowTitleAsBytes",
                             "UPDATE reserve SET showid = 8 WHERE id = 10001; UPDATE show SET title = CAST(title AS "
                             "BLOB) WHERE showid = 7",
                             "Reservation 10000", "The field is not text: title"}),
    [](const ::testing::TestParamInfo<OddRow> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A trigger ends the mark's whole transaction (RAISE(ROLLBACK)) or stops it (RAISE(FAIL)): 10001 is
// mailed once, gets no mark, keeps its journal record, and the other reservations are marked.
class AMarkATriggerEnds : public Scan, public ::testing::WithParamInterface<const char *> {};

TEST_P(AMarkATriggerEnds, KeepsTheRecordAndMarksTheOthers) {
    const std::string db = makeDatabase(dir_, "due", 3);
    query(db, std::string("CREATE TRIGGER closed BEFORE UPDATE OF extranalcreated ON reserve WHEN old.id = 10001 "
                          "BEGIN SELECT RAISE(") +
                  GetParam() + ", 'closed'); END;");
    for (int i = 0; i < 2; ++i) {
        const std::string console = consoleText(pass(db));
        EXPECT_NE(console.find("The mark of reservation 10001 was refused by the database"), std::string::npos)
            << console;
        EXPECT_EQ(console.find("SYSTEM ERROR"), std::string::npos) << console;
    }
    EXPECT_EQ(mail_.mailCount(), 3);
    EXPECT_EQ(testsupport::readFile(db + ".quorvel-sent").substr(0, 6), "10001\t");
    EXPECT_EQ(query(db, "SELECT group_concat(id) FROM reserve WHERE extranalcreated NOT LIKE '% [EMAILSENT:%]'"),
              "10001\n");
}

INSTANTIATE_TEST_SUITE_P(Triggers, AMarkATriggerEnds, ::testing::Values("ROLLBACK", "FAIL"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
