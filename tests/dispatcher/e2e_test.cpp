// The real program (the sanitized build) end to end on loopback: aiosmtpd with implicit TLS and AUTH,
// nginx over HTTPS, both with certificates of the test CA that SSL_CERT_FILE names. Every kind of
// row in one pass; the service's 404; servers whose certificates do not check out (no password, no
// request reaches them); and kills, while the program waits after a refused mark and during a
// download, after which a restart sends no mail twice.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "dispatcher/tickettest.h"
#include "platform/os/wallclock.h"

using namespace tickettest;

namespace {

// Runs the program against a local mail server and ticket service, then compares what it printed
// with what the servers received and what the database holds. Each test starts the peers first,
// because the program is given their ports, and then builds a fresh database. The tests count on
// start() without an argument returning once the first pass is over, so the console, spool and
// marks can be read after stop() or kill().
class EndToEnd : public ProgramTest {};

TEST_F(EndToEnd, EveryKindOfRowInOnePass) {
    startPeers();
    const std::string db = makeDatabase(dir_, "e2e");
    // Taken before and after the pass, these bracket it. Both are cut to whole seconds, so 1999 ms
    // counts as 1, and a time cut the same way during the pass cannot fall outside them.
    const int64_t start = platform::wallClockUnixMs() / 1000;
    Program quorvel = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    const int64_t end = platform::wallClockUnixMs() / 1000;
    quorvel.stop();
    EXPECT_EQ(quorvel.console().rfind("Quorvel 1.003\nProcessing...", 0), 0u);
    expectEveryKindOfRow(quorvel.firstPass(), readMails(mail_.spool(), service_.pdfFile()), db, start, end);
    EXPECT_EQ(service_.requests().size(), 3u);
    // The log is compared whole, so an extra login fails the test just as a missing one does.
    EXPECT_EQ(authLog(), "LOGIN ticket@example.test\nLOGIN ticket@example.test\nLOGIN ticket@example.test\nLOGIN "
                         "ticket@example.test\n");
}

TEST_F(EndToEnd, TheServicesNotFoundGivesLinkOnlyMails) {
    startPeers();
    const std::string db = makeDatabase(dir_, "demo");
    Program quorvel = program(db, tickettest::Variant::Missing);
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    const std::vector<Mail> mails = readMails(mail_.spool(), service_.pdfFile());
    // This must stop the test, because the lines below index both mails.
    ASSERT_EQ(mails.size(), 2u) << consoleText(quorvel.console());
    expectCodes(mails[0], 3, false, 2001);
    expectCodes(mails[1], 1, false, 2002);
    for (const Mail &m : mails)
        EXPECT_TRUE(m.all("attachment").empty());
}

TEST_F(EndToEnd, AnUntrustedMailServerGetsNoPassword) {
    startPeers();
    const std::string db = makeDatabase(dir_, "demo");
    // A trust store without the test CA: neither server checks out.
    Program quorvel(mail_.port(), service_.port(tickettest::Variant::Pdf, true), db, pki_->file("unknown-ca.crt"));
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    const std::string console = consoleText(quorvel.console());
    EXPECT_NE(console.find("Erreur -3\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("Succès"), std::string::npos) << console;
    EXPECT_EQ(console.find(kPassword), std::string::npos);
    EXPECT_EQ(mail_.mailCount(), 0);
    EXPECT_EQ(authLog(), "") << "AUTH reached a server whose certificate did not check out";
    EXPECT_TRUE(service_.requests().empty());
    // No mail was accepted, so the one marked row came with the demo data and the pass added none.
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "1\n");
}

TEST_F(EndToEnd, AnUntrustedTicketServiceGetsNoRequestAndTheLinkGoesOut) {
    // Only the ticket service gets the unknown certificate. The mail server must still check out,
    // or the two link mails could not arrive.
    startPeers(0, "unknownroot");
    const std::string db = makeDatabase(dir_, "demo");
    Program quorvel = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    EXPECT_TRUE(service_.requests().empty());
    const std::vector<Mail> mails = readMails(mail_.spool(), service_.pdfFile());
    ASSERT_EQ(mails.size(), 2u) << consoleText(quorvel.console());
    for (const Mail &m : mails)
        EXPECT_TRUE(m.all("attachment").empty());
    expectCodes(mails[0], 3, false, 2001);
}

TEST_F(EndToEnd, ARefusedMarkThenAKillThenARestartSendsOneMail) {
    startPeers();
    const std::string db = makeDatabase(dir_, "demo");
    // The trigger has to be in place before the program starts, so that the mail goes out but its
    // mark is refused.
    query(db, freezeMarkOf(2002));
    {
        Program quorvel = program(db, tickettest::Variant::Pdf);
        ASSERT_TRUE(quorvel.start()) << quorvel.console();
        quorvel.kill(); // while it waits for the next pass
        EXPECT_NE(quorvel.console().find("The mark of reservation 2002 was refused by the database (Cannot update the "
                                         "record: marks are frozen)"),
                  std::string::npos)
            << quorvel.console();
    }
    EXPECT_EQ(markOf(db, 2002), "2002 [carl@example.test]\n");
    // Read before the restart, because the journal is removed once its records are settled.
    const std::string journal = testsupport::readFile(db + ".quorvel-sent");
    query(db, "DROP TRIGGER frozen");
    Program again = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(again.start()) << again.console();
    again.stop();
    // The 19 characters from offset 5 of the journal must reappear in the mark, so the restart
    // records the first sending and not a new one.
    EXPECT_EQ(markOf(db, 2002), "2002 [carl@example.test] [EMAILSENT:" + journal.substr(5, 19) + "]\n");
    int forCarl = 0;
    for (const Mail &m : readMails(mail_.spool(), service_.pdfFile()))
        forCarl += m.one("envelope-to") == "carl@example.test";
    EXPECT_EQ(forCarl, 1);
    EXPECT_EQ(mail_.mailCount(), 2);
}

TEST_F(EndToEnd, AKillDuringTheThirdDownloadSendsNothingTwice) {
    startPeers(200); // about three seconds for each PDF
    const std::string db = makeDatabase(dir_, "due", 5);
    {
        Program quorvel = program(db, tickettest::Variant::Pdf);
        // Waits only for the start of the pass, since the kill has to land inside it.
        ASSERT_TRUE(quorvel.start("Processing...")) << quorvel.console();
        // The third link on the console means the first two reservations are done and the third
        // download is beginning.
        ASSERT_TRUE(quorvel.waitFor([](const std::string &out) { return consoleLinks(out).size() >= 3; }, 120000))
            << quorvel.console();
        // Half a second into a download of about three seconds puts the kill well inside it.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        quorvel.kill();
        EXPECT_EQ(consoleLinks(quorvel.console()).size(), 3u);
    }
    EXPECT_EQ(mail_.mailCount(), 2);
    Program again = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(again.start()) << again.console();
    again.stop();
    // A multiset keeps duplicates, so a second mail to p0 would show, where a set would hide it.
    std::multiset<std::string> recipients;
    for (const Mail &m : readMails(mail_.spool(), service_.pdfFile()))
        recipients.insert(m.one("envelope-to"));
    EXPECT_EQ(recipients, (std::multiset<std::string>{"p0@example.test", "p1@example.test", "p2@example.test",
                                                      "p3@example.test", "p4@example.test"}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "5\n");
}

} // namespace
