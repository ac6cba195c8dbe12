// What the dispatcher reads from a status text and writes into it, the journal's records on disk (the
// round trip of each form, signed numbers, records cut short by a crash, damaged lines, an append
// after a cut line, records that go while other lines stay, lines of megabytes, a file too large, a
// pipe or a folder at the journal's name, a folder that cannot take them), the lock of one program
// per database, and the installation's optional values.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>

#include "common/testsupport.h"
#include "dispatcher/installation.h"
#include "dispatcher/instancelock.h"
#include "dispatcher/journal.h"
#include "dispatcher/statustext.h"

using namespace quorvel;

TEST(StatusText, RecipientBetweenTheFirstBrackets) {
    const struct {
        const char *status;
        bool found;
        const char *recipient;
    } cases[] = {
        {"1234 [anne@example.test]", true, "anne@example.test"},
        {"[anne@example.test] paid", true, "anne@example.test"},
        {"12 [a@x.test] [b@y.test]", true, "a@x.test"},
        {"12 ] [a@x.test", false, ""},
        {"12 [a [b] c]", true, "a [b"},
        {"12 []", true, ""},
        {"no brackets", false, ""},
        {"12 [a@x.test", false, ""},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        std::string r = "untouched";
        ASSERT_EQ(findRecipient(c.status, r), c.found) << c.status;
        if (c.found) {
            EXPECT_EQ(r, c.recipient) << c.status;
        }
    }
}

TEST(StatusText, OneAddressForTheEnvelope) {
    for (const char *good :
         {"anne@example.test", "a.b+tag@x.test", "o'brien@x-y.test", "\xC3\xA9lise@caf\xC3\xA9.test"})
        EXPECT_TRUE(isOneAddress(good)) << good;
    for (const char *bad : {"a@x, evil@y", "a@x,evil@y", "a@x evil@y", "Anne <a@x.test>", "a@b@c", "@x.test", "a@", "a",
                            "", "a@x.test\r\nRCPT TO:<e@y>", "a@.x", "a@x.", "a@x..test", "a@x;b@y", "\"a\"@x",
                            "a(c)@x", "a@[127.0.0.1]", "a\t@x"})
        EXPECT_FALSE(isOneAddress(bad)) << bad;
}

TEST(StatusText, OrderNumberAsTheRuntimeReadsIt) {
    const struct {
        const char *status;
        int32_t number;
    } cases[] = {
        {"1234 [a@x.test]", 1234},
        {"  \t\n42abc", 42},
        {"+7 [a@x.test]", 7},
        {"-7 [a@x.test]", -7},
        {"[a@x.test] 1234", 0},
        {"- 5", 0},
        {"", 0},
        {"2147483647", INT32_MAX},
        {"99999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"-99999999999999", INT32_MIN},
        {"007", 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orderNumber(c.status), c.number) << c.status;
}

TEST(StatusText, DueAndPaidRules) {
    EXPECT_TRUE(isMarked("12 [a@x.test] [EMAILSENT:14/03/2024 20:30:00]"));
    EXPECT_TRUE(isMarked("[EMAILSENT:"));
    EXPECT_FALSE(isMarked("12 [a@x.test] [EMAILSENT 14/03/2024]"));
    EXPECT_TRUE(needsPayment("[a@x.test] 12"));
    EXPECT_FALSE(needsPayment(" [a@x.test] 12"));
    EXPECT_FALSE(needsPayment(""));
    const struct {
        bool present;
        const char *marks;
        bool paid;
    } pay[] = {{true, "111", true}, {true, "1101", false}, {true, "", false},
               {false, "", false},  {true, "0", false},    {true, "1 1", true}};
    for (const auto &p : pay)
        EXPECT_EQ(isPaid(p.present, p.marks), p.paid) << p.marks;
}

TEST(StatusText, TheSentMark) {
    struct tm t = {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    EXPECT_EQ(markDate(t), "04/03/2024 07:05:09");
    EXPECT_EQ(sentMark(markDate(t)), " [EMAILSENT:04/03/2024 07:05:09]");
}

TEST(Journal, RecordsSurviveAndGo) {
    testsupport::TempDir dir;
    SentJournal journal(SentJournal::pathFor(dir.file("resa.db")));
    EXPECT_EQ(journal.path(), dir.file("resa.db.quorvel-sent"));
    std::vector<SentJournal::Record> records;
    std::vector<SentJournal::Damaged> damaged;
    std::string error;
    ASSERT_TRUE(journal.load(records, damaged, error)) << error; // no file: no record
    EXPECT_TRUE(records.empty());
    // A record as the journal writes it now, with what was mailed of the reservation and of its
    // show (of a negative number, which SQLite's ids may be), and one in each earlier form.
    const std::string mailed(64, 'e'), show(64, '7');
    ASSERT_TRUE(journal.append({1234, "14/03/2024 20:30:00", "", ""}, error)) << error;
    ASSERT_TRUE(journal.append({INT32_MIN, "01/01/2025 00:00:59", mailed, show}, error)) << error;
    ASSERT_TRUE(journal.append({77, "02/01/2025 00:00:59", mailed, ""}, error)) << error;
    ASSERT_TRUE(journal.load(records, damaged, error)) << error;
    EXPECT_TRUE(damaged.empty());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].mailed, "");
    EXPECT_EQ(records[1].id, INT32_MIN);
    EXPECT_EQ(records[1].date, "01/01/2025 00:00:59");
    EXPECT_EQ(records[1].mailed, mailed);
    EXPECT_EQ(records[1].show, show);
    EXPECT_EQ(records[2].mailed, mailed);
    EXPECT_EQ(records[2].show, "");
    struct stat st;
    ASSERT_EQ(stat(journal.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(journal.forget({1234, 77}, error)) << error;
    ASSERT_TRUE(journal.load(records, damaged, error));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, INT32_MIN);
    EXPECT_EQ(records[0].show, show);
    EXPECT_EQ(testsupport::readFile(journal.path()),
              "-2147483648\t01/01/2025 00:00:59\t" + mailed + "\t" + show + "\n");
    ASSERT_TRUE(journal.forget({INT32_MIN}, error)) << error;
    EXPECT_NE(stat(journal.path().c_str(), &st), 0) << "an empty journal is removed";
    EXPECT_TRUE(journal.forget({1}, error)); // nothing to forget
}

// A whole line of a record's form, this version's or an earlier one's, is a record. A line cut short
// by a crash (a field it began is cut, or the file's last line lacks its line end) cannot say what was
// mailed: it is damaged, as is anything else, and names the reservation its number begins, if any. A
// number is signed; one from 2^31 to 2^32 - 1 is a negative one as an earlier version wrote it.
TEST(Journal, RecordsAreReadAndCutOrDamagedLinesSetApart) {
    const std::string date = "14/03/2024 20:30:00", digest(64, '0'), other(64, 'f');
    const struct {
        std::string line;
        bool record; // when its line end follows it
        int32_t id;
        std::string date, mailed, show;
    } cases[] = {
        {"12\t" + date + "\t" + digest + "\t" + other, true, 12, date, digest, other},
        {"2147483648\t" + date, true, INT32_MIN, date, "", ""},
        {"-5\t" + date + "\t" + digest, true, -5, date, digest, ""},
        {"12\t" + date + "\t" + digest + "\t" + other.substr(1), false, 12, "", "", ""},
        {"12\t" + date + "\t" + digest + "\t", false, 12, "", "", ""},
        {"12\t" + date + "\t" + digest.substr(1), false, 12, "", "", ""},
        {"12\t" + date + "\t", false, 12, "", "", ""},
        {"12\t14/03/20", false, 12, "", "", ""},
        {"12\t14/03/20 [cut short]", false, 12, "", "", ""},
        {"12\t" + date + " [cut short]", false, 12, "", "", ""},
        {"4294967295\t", false, -1, "", "", ""},
        {"-2147483648\t", false, INT32_MIN, "", "", ""},
        {"-2147483649\t" + date, false, 0, "", "", ""},
        {"-\t" + date, false, 0, "", "", ""},
        {"--5\t" + date, false, 0, "", "", ""},
        {"12", false, 0, "", "", ""}, // 12, or the start of 123?
        {"12 [cut short]", false, 0, "", "", ""},
        {"12 " + date, false, 0, "", "", ""},
        {"x\t" + date, false, 0, "", "", ""},
        {"4294967296\t" + date, false, 0, "", "", ""},
        {std::string("\0\0\0\0", 4), false, 0, "", "", ""},
        {"12\t14/03/2024 20:30:0x", false, 12, "", "", ""},
        {"12\t" + date + " ", false, 12, "", "", ""},
        {"12\t" + date + "\t" + digest.substr(1) + "A", false, 12, "", "", ""},
        {"12\t" + date + " " + digest, false, 12, "", "", ""},
        {"12\t" + date + "\t" + digest + "0", false, 12, "", "", ""},
        {"12\t" + date + "\t" + digest + "\t" + other + "\t", false, 12, "", "", ""},
        // Two records glued by an append after a cut line, as an earlier version wrote them.
        {"13\t14/03/2024 20:310001\t" + date + "\t" + digest, false, 13, "", "", ""},
    };
    testsupport::TempDir dir;
    SentJournal journal(dir.file("j"));
    std::vector<SentJournal::Record> records;
    std::vector<SentJournal::Damaged> damaged;
    std::string error;
    for (const auto &c : cases) {
        for (const bool last : {true, false}) { // the file's last line without its end, or one in its middle
            std::ofstream(dir.file("j"), std::ios::trunc | std::ios::binary)
                << (last ? c.line : c.line + "\n99\t" + date + "\n");
            ASSERT_TRUE(journal.load(records, damaged, error)) << error;
            const size_t others = last ? 0 : 1;
            ASSERT_EQ(records.size() + damaged.size(), 1 + others) << c.line;
            if (c.record && !last) {
                ASSERT_EQ(records.size(), 2u) << c.line;
                EXPECT_EQ(records[0].id, c.id) << c.line;
                EXPECT_EQ(records[0].date, c.date) << c.line;
                EXPECT_EQ(records[0].mailed, c.mailed) << c.line;
                EXPECT_EQ(records[0].show, c.show) << c.line;
            } else {
                ASSERT_EQ(damaged.size(), 1u) << c.line;
                EXPECT_EQ(damaged[0].line, c.line);
                EXPECT_EQ(damaged[0].named, c.id != 0) << c.line;
                EXPECT_EQ(damaged[0].id, c.id) << c.line;
            }
        }
    }
    // Empty lines hold nothing.
    std::ofstream(dir.file("j"), std::ios::trunc) << "\n\n12\t" << date << "\n\n";
    ASSERT_TRUE(journal.load(records, damaged, error)) << error;
    EXPECT_EQ(records.size(), 1u);
    EXPECT_TRUE(damaged.empty());
}

// After a crash cut the last record short, the next append ends that line with a note that keeps it
// damaged (an append of the line end alone would leave "12\t<date>", an earlier version's record that
// marks whatever the reservation holds), and a rewrite leaves the cut, noted and damaged lines as
// they are.
TEST(Journal, AnAppendAfterACutLineKeepsItDamaged) {
    testsupport::TempDir dir;
    SentJournal journal(dir.file("j"));
    const std::string thirteen = "13\t14/03/2024 20:31:00\t" + std::string(64, 'a') + "\t" + std::string(64, 'b');
    std::string error;
    std::vector<SentJournal::Record> records;
    std::vector<SentJournal::Damaged> damaged;
    for (const std::string cut : {"12\t14/03/20", "12\t14/03/2024 20:30:00", "1"}) {
        std::ofstream(dir.file("j"), std::ios::trunc) << "7\tgarbage\n\x01\n" << cut;
        ASSERT_TRUE(journal.append({13, "14/03/2024 20:31:00", std::string(64, 'a'), std::string(64, 'b')}, error))
            << error;
        EXPECT_EQ(testsupport::readFile(dir.file("j")),
                  "7\tgarbage\n\x01\n" + cut + " [cut short]\n" + thirteen + "\n");
        ASSERT_TRUE(journal.load(records, damaged, error)) << error;
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].id, 13);
        ASSERT_EQ(damaged.size(), 3u);
        EXPECT_EQ(damaged[2].named, cut != "1") << cut;
    }

    ASSERT_TRUE(journal.forget({13, 7, 12}, error)) << error; // a damaged line is no record of its reservation
    EXPECT_EQ(testsupport::readFile(dir.file("j")), "7\tgarbage\n\x01\n1 [cut short]\n");
    std::ofstream(dir.file("j"), std::ios::app) << thirteen << "\n12\t14/03/20";
    ASSERT_TRUE(journal.forget({13}, error)) << error;
    EXPECT_EQ(testsupport::readFile(dir.file("j")), "7\tgarbage\n\x01\n1 [cut short]\n12\t14/03/20");
}

// The disk fills inside a record (the write takes part of it, then fails with ENOSPC): the journal is
// cut back to what it held before, so no part of the record stays to be read as one.
TEST(Journal, AFailedAppendLeavesTheJournalAsItWas) {
    testsupport::TempDir dir;
    SentJournal journal(dir.file("j"));
    const std::string before = "12\t14/03/2024 20:30:00\n";
    std::ofstream(dir.file("j")) << before;
    struct Seam {
        static ssize_t fillsTheDisk(int fd, const void *data, size_t size) {
            if (size <= 20) {
                errno = ENOSPC;
                return -1;
            }
            return ::write(fd, data, 20);
        }
    };
    const SentJournal::WriteFunction previous = SentJournal::setWriteFunction(&Seam::fillsTheDisk);
    std::string error;
    const bool appended =
        journal.append({13, "14/03/2024 20:31:00", std::string(64, 'a'), std::string(64, 'b')}, error);
    SentJournal::setWriteFunction(previous);
    EXPECT_FALSE(appended);
    EXPECT_EQ(error, "Cannot write the journal '" + dir.file("j") + "': No space left on device");
    EXPECT_EQ(testsupport::readFile(dir.file("j")), before);
}

// A long-lived journal keeps working: a damaged line of megabytes (an edit gone wrong, a disk fault's
// NULs) is read as its first bytes, names its reservation, and stays byte for byte when a record
// goes; only a file far larger than any journal, or of more lines, is refused, with the way out.
TEST(Journal, LongLinesAreReadAndKeptWholeAndOnlyAHugeFileIsRefused) {
    testsupport::TempDir dir;
    SentJournal journal(dir.file("j"));
    const std::string longLine = "10\t" + std::string(3 << 20, 'x');
    const std::string nuls(2 << 20, '\0');
    std::ofstream(dir.file("j"), std::ios::binary) << longLine << "\n11\t14/03/2024 20:30:00\n" << nuls;
    std::vector<SentJournal::Record> records;
    std::vector<SentJournal::Damaged> damaged;
    std::string error;
    ASSERT_TRUE(journal.load(records, damaged, error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 11);
    ASSERT_EQ(damaged.size(), 2u);
    EXPECT_TRUE(damaged[0].named);
    EXPECT_EQ(damaged[0].id, 10);
    EXPECT_EQ(damaged[0].line, longLine.substr(0, damaged[0].line.size()));
    EXPECT_FALSE(damaged[1].named);
    ASSERT_TRUE(journal.forget({11}, error)) << error;
    EXPECT_TRUE(testsupport::readFile(dir.file("j")) == longLine + "\n" + nuls) << "the lines that stay changed";

    struct Huge {
        const char *what;
        int lines; // none: a sparse file of 256 MiB and a byte
        bool lastLineEnded;
    };
    for (const Huge &huge : {Huge{"256 MiB and a byte", 0, true}, Huge{"100001 lines", 100001, true},
                             Huge{"100001 lines, the last without a line end", 100001, false}}) {
        {
            std::ofstream out(dir.file("j"), std::ios::trunc | std::ios::binary);
            for (int i = 0; i < huge.lines; ++i)
                out << (i + 1 < huge.lines || huge.lastLineEnded ? "\x01\n" : "\x01");
        }
        if (huge.lines == 0) {
            ASSERT_EQ(truncate(dir.file("j").c_str(), (off_t(256) << 20) + 1), 0);
        }
        EXPECT_FALSE(journal.load(records, damaged, error)) << huge.what;
        EXPECT_NE(error.find("Nothing is mailed while the journal '" + dir.file("j") +
                             "' holds more than 256 MiB or 100000 lines: stop the program, mark by hand each "
                             "reservation it names whose mail the mail server's log shows, move the file away"),
                  std::string::npos)
            << error;
    }
}

// A pipe at the journal's name, with a reader on it (so that opening it to write succeeds at once),
// or a folder, is refused by every use of the journal with one message, and never waited on: no
// record goes into a pipe, and no pass waits for a writer that never comes.
TEST(Journal, APipeOrAFolderAtItsNameIsRefusedNeverWaitedOn) {
    for (const bool pipe : {true, false}) {
        testsupport::TempDir dir;
        SentJournal journal(dir.file("j"));
        ASSERT_EQ(pipe ? mkfifo(journal.path().c_str(), 0600) : mkdir(journal.path().c_str(), 0700), 0);
        const int reader = pipe ? open(journal.path().c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const pid_t child = fork();
        if (child == 0) {
            alarm(30); // what waiting for ever looks like
            const std::string refused = "Nothing is mailed while the journal '" + journal.path() +
                                        "' is not a file (a pipe, a device or a folder at its name): stop the "
                                        "program, move it away and start the program again.";
            std::vector<SentJournal::Record> records;
            std::vector<SentJournal::Damaged> damaged;
            std::string checked, loaded, appended, forgotten;
            const bool ok = !journal.load(records, damaged, loaded) && !journal.checkWritable(checked) &&
                            !journal.append({1, "14/03/2024 20:30:00", "", ""}, appended) &&
                            !journal.forget({1}, forgotten);
            _exit(ok && checked == refused && loaded == refused && appended == refused && forgotten == refused ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        if (reader >= 0) close(reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (pipe ? "pipe: " : "folder: ") << (WIFSIGNALED(status) ? "waited on it" : "not refused so");
    }
}

// The rewrite's new file and the check's trial file are their own: a hard link someone left at
// their names is neither written through nor taken over.
TEST(Journal, TheRewriteAndTheCheckNeverWriteThroughAFileLeftAtTheirNames) {
    testsupport::TempDir dir;
    SentJournal journal(dir.file("resa.db.quorvel-sent"));
    std::string error;
    ASSERT_TRUE(journal.append({1, "14/03/2024 20:30:00", "", ""}, error)) << error;
    ASSERT_TRUE(journal.append({2, "14/03/2024 20:31:00", "", ""}, error)) << error;
    std::ofstream(dir.file("precious")) << "keep";
    ASSERT_EQ(link(dir.file("precious").c_str(), (journal.path() + ".new").c_str()), 0);
    ASSERT_TRUE(journal.forget({1}, error)) << error;
    std::ifstream in(dir.file("precious"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    std::vector<SentJournal::Record> records;
    std::vector<SentJournal::Damaged> damaged;
    ASSERT_TRUE(journal.load(records, damaged, error)) << error;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 2u);
    ASSERT_EQ(link(dir.file("precious").c_str(), (journal.path() + ".trial").c_str()), 0);
    ASSERT_TRUE(journal.checkWritable(error)) << error;
    std::ifstream again(dir.file("precious"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "keep");
}

// Whether checkWritable passes in a child whose files may grow to `limit` bytes at most.
bool writableUnderLimit(const SentJournal &journal, rlim_t limit) {
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit lim = {limit, limit};
        std::string error;
        _exit(setrlimit(RLIMIT_FSIZE, &lim) == 0 && journal.checkWritable(error) ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Journal, AFolderThatCannotTakeItIsFoundBeforeAnyMail) {
    testsupport::TempDir dir;
    SentJournal journal(dir.file("resa.db.quorvel-sent"));
    std::string error;
    ASSERT_TRUE(journal.checkWritable(error)) << error;
    EXPECT_EQ(testsupport::runCommand("ls -A " + dir.path()), "") << "the trial file stays";
    // Room for a journal record but not for the database's rollback journal, as on a nearly full disk.
    EXPECT_TRUE(writableUnderLimit(journal, RLIM_INFINITY));
    EXPECT_FALSE(writableUnderLimit(journal, 4096));
    // A journal that is a link, or that refuses writes, is refused.
    ASSERT_EQ(symlink("/etc/passwd", journal.path().c_str()), 0);
    EXPECT_FALSE(journal.checkWritable(error));
    EXPECT_NE(error.find(journal.path()), std::string::npos) << error;
    unlink(journal.path().c_str());
    std::ofstream(journal.path()) << "";
    chmod(journal.path().c_str(), 0400);
    if (access(journal.path().c_str(), W_OK) != 0) { // root writes anyway
        EXPECT_FALSE(journal.checkWritable(error));
        EXPECT_NE(error.find("refuses writes"), std::string::npos) << error;
    }
}

TEST(InstanceLock, OneProgramPerDatabase) {
    testsupport::TempDir dir;
    const std::string db = dir.file("resa.db");
    std::string error;
    {
        InstanceLock first;
        ASSERT_TRUE(first.acquire(db, error)) << error;
        struct stat st;
        ASSERT_EQ(stat(InstanceLock::pathFor(db).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(testsupport::readFile(InstanceLock::pathFor(db)), std::to_string(getpid()) + "\n");
        InstanceLock second; // another open of the file: as good as another process
        EXPECT_FALSE(second.acquire(db, error));
        EXPECT_EQ(error, "Another quorvel (process " + std::to_string(getpid()) + ") already serves the database '" +
                             db + "'.");
    }
    InstanceLock again; // the lock went with its holder; the file stays
    EXPECT_TRUE(again.acquire(db, error)) << error;

    const std::string linked = dir.file("linked.db");
    ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), InstanceLock::pathFor(linked).c_str()), 0);
    InstanceLock throughLink;
    EXPECT_FALSE(throughLink.acquire(linked, error));
    EXPECT_NE(error.find("Cannot open the lock file"), std::string::npos) << error;
    EXPECT_NE(access(dir.file("elsewhere").c_str(), F_OK), 0) << "the link was followed";
}

TEST(Installation, OptionalValuesAndTheConnectString) {
    const char *names[] = {"QUORVEL_SMTP_HOST",    "QUORVEL_SMTP_USER",    "QUORVEL_SMTP_PASSWORD",
                           "QUORVEL_TICKET_HOST",  "QUORVEL_VENUE_STREET", "QUORVEL_VENUE_TOWN",
                           "QUORVEL_VENUE_PHONE1", "QUORVEL_VENUE_PHONE2"};
    for (const char *n : names)
        setenv(n, "x", 1);
    unsetenv("QUORVEL_SMTP_PORT");
    unsetenv("QUORVEL_DB_PASSWORD");
    std::string error;
    {
        Installation inst;
        ASSERT_TRUE(readInstallation(inst, error)) << error;
        EXPECT_EQ(inst.smtpPort, 465);
        EXPECT_EQ(inst.ticketMaxBytes, 8 << 20);
        EXPECT_EQ(inst.ticketDeadlineSecs, 120);
        EXPECT_TRUE(inst.smtpImplicitTls);
        EXPECT_EQ(inst.linkScheme, "https://");
        EXPECT_EQ(connectString(inst), ";pwd=0;");
    }
    setenv("QUORVEL_SMTP_PORT", "2465", 1);
    setenv("QUORVEL_DB_PASSWORD", "81234567.5", 1);
    setenv("QUORVEL_TICKET_MAX_BYTES", "1048576", 1);
    setenv("QUORVEL_TICKET_DEADLINE", "30", 1);
    Installation inst;
    ASSERT_TRUE(readInstallation(inst, error)) << error;
    EXPECT_EQ(inst.smtpPort, 2465);
    EXPECT_EQ(inst.ticketMaxBytes, 1048576);
    EXPECT_EQ(inst.ticketDeadlineSecs, 30);
    EXPECT_EQ(connectString(inst), ";pwd=81234568;");
    for (const char *n : names)
        unsetenv(n);
    for (const char *n :
         {"QUORVEL_SMTP_PORT", "QUORVEL_DB_PASSWORD", "QUORVEL_TICKET_MAX_BYTES", "QUORVEL_TICKET_DEADLINE"})
        unsetenv(n);
}
