// The real program (the sanitized build) end to end on loopback: aiosmtpd with implicit TLS and AUTH,
// nginx over HTTPS, both with certificates of the test CA that SSL_CERT_FILE names. Every kind of
// row in one pass; the service's 404; servers whose certificates do not check out (no password, no
// request reaches them); and kills, while the program waits after a refused mark and during a
// download, after which a restart sends no mail twice.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "dispatcher/tickettest.h"
#include "platform/os/wallclock.h"

using namespace tickettest;

namespace {

// The program on a database, with the installation's values pointed at the test's servers.
class Program {
public:
    Program(const TicketService &service, const MailServer &mail, const std::string &db, tickettest::Variant tickets,
            const std::string &trustedCa)
        : db_(db) {
        env_ = "env QUORVEL_SMTP_HOST=localhost QUORVEL_SMTP_PORT=" + std::to_string(mail.port()) +
               " QUORVEL_SMTP_USER=" + kUser + " QUORVEL_SMTP_PASSWORD=" + kPassword +
               " QUORVEL_TICKET_HOST=localhost:" + std::to_string(service.port(tickets, true)) +
               " 'QUORVEL_VENUE_STREET=1 rue du Port' 'QUORVEL_VENUE_TOWN=44000 Nantes'"
               " 'QUORVEL_VENUE_PHONE1=02 40 00 00 01' 'QUORVEL_VENUE_PHONE2=06 00 00 00 02' SSL_CERT_FILE=" +
               trustedCa;
    }
    // Starts it and waits for the console to show the text (the end of the first pass by default).
    bool start(const std::string &until = "Done, waiting...") {
        return peer_.start(env_ + " " + QUORVEL_PROGRAM + " " + db_ + " </dev/null", 0, 600000, until);
    }
    bool waitFor(const std::function<bool(const std::string &)> &seen, int ms) {
        for (int waited = 0; waited < ms; waited += 20) {
            if (seen(peer_.output())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void kill() {
        ::kill(-peer_.pid(), SIGKILL);
        peer_.waitExit(10000);
    }
    void stop() { peer_.stop(); }
    std::string console() const { return peer_.output(); }
    // What one pass wrote, between "Processing..." and "Done, waiting...".
    std::string firstPass() const {
        const std::string out = console();
        const size_t begin = out.find("Processing...");
        const size_t end = out.find("Done, waiting...");
        if (begin == std::string::npos || end == std::string::npos) return out;
        return out.substr(begin + 13, end - begin - 13);
    }

private:
    std::string db_;
    std::string env_;
    testsupport::Peer peer_;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *peer : {"nginx", "/usr/bin/python3", "sqlite3", "zbarimg"})
            SKIP_WITHOUT_PEER(peer);
        std::string why;
        pki_ = testsupport::testPki(&why);
        ASSERT_NE(pki_, nullptr) << why;
    }
    void startPeers(int rate = 0, const std::string &httpsCert = "srv") {
        std::string why;
        ASSERT_TRUE(service_.start(rate, &why, httpsCert)) << why;
        ASSERT_TRUE(mail_.start(true, &why)) << why;
    }
    std::string ca() const { return pki_->file("ca.crt"); }
    std::string markOf(const std::string &db, int id) {
        return query(db, "SELECT extranalcreated FROM reserve WHERE id = " + std::to_string(id));
    }
    // The server writes its AUTH log at the first AUTH: no file means no login reached it.
    std::string authLog() const {
        const std::string path = mail_.spool() + "/auth.log";
        return std::filesystem::exists(path) ? testsupport::readFile(path) : "";
    }

    const testsupport::TestPki *pki_ = nullptr;
    TicketService service_;
    MailServer mail_;
    testsupport::TempDir dir_;
};

TEST_F(EndToEnd, EveryKindOfRowInOnePass) {
    startPeers();
    const std::string db = makeDatabase(dir_, "e2e");
    const int64_t start = platform::wallClockUnixMs() / 1000;
    Program quorvel(service_, mail_, db, tickettest::Variant::Pdf, ca());
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    const int64_t end = platform::wallClockUnixMs() / 1000;
    quorvel.stop();
    EXPECT_EQ(quorvel.console().rfind("Quorvel 1.003\nProcessing...", 0), 0u);
    expectEveryKindOfRow(quorvel.firstPass(), readMails(mail_.spool(), service_.pdfFile()), db, start, end);
    EXPECT_EQ(service_.requests().size(), 3u);
    EXPECT_EQ(authLog(), "LOGIN ticket@example.test\nLOGIN ticket@example.test\nLOGIN ticket@example.test\nLOGIN "
                         "ticket@example.test\n");
}

TEST_F(EndToEnd, TheServicesNotFoundGivesLinkOnlyMails) {
    startPeers();
    const std::string db = makeDatabase(dir_, "demo");
    Program quorvel(service_, mail_, db, tickettest::Variant::Missing, ca());
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    const std::vector<Mail> mails = readMails(mail_.spool(), service_.pdfFile());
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
    Program quorvel(service_, mail_, db, tickettest::Variant::Pdf, pki_->file("unknown-ca.crt"));
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    const std::string console = consoleText(quorvel.console());
    EXPECT_NE(console.find("Erreur -3\n"), std::string::npos) << console;
    EXPECT_EQ(console.find("Succès"), std::string::npos) << console;
    EXPECT_EQ(console.find(kPassword), std::string::npos);
    EXPECT_EQ(mail_.mailCount(), 0);
    EXPECT_EQ(authLog(), "") << "AUTH reached a server whose certificate did not check out";
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "1\n");
}

TEST_F(EndToEnd, AnUntrustedTicketServiceGetsNoRequestAndTheLinkGoesOut) {
    startPeers(0, "unknownroot");
    const std::string db = makeDatabase(dir_, "demo");
    Program quorvel(service_, mail_, db, tickettest::Variant::Pdf, ca());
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
    query(db, "CREATE TRIGGER frozen BEFORE UPDATE ON reserve WHEN old.id = 2002 BEGIN SELECT RAISE(ABORT, 'marks "
              "are frozen'); END;");
    {
        Program quorvel(service_, mail_, db, tickettest::Variant::Pdf, ca());
        ASSERT_TRUE(quorvel.start()) << quorvel.console();
        quorvel.kill(); // while it waits for the next pass
        EXPECT_NE(quorvel.console().find("SYSTEM ERROR[Cannot update the record: marks are frozen]"),
                  std::string::npos);
    }
    EXPECT_EQ(markOf(db, 2002), "2002 [carl@example.test]\n");
    const std::string journal = testsupport::readFile(db + ".quorvel-sent");
    query(db, "DROP TRIGGER frozen");
    Program again(service_, mail_, db, tickettest::Variant::Pdf, ca());
    ASSERT_TRUE(again.start()) << again.console();
    again.stop();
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
        Program quorvel(service_, mail_, db, tickettest::Variant::Pdf, ca());
        ASSERT_TRUE(quorvel.start("Processing...")) << quorvel.console();
        ASSERT_TRUE(quorvel.waitFor([](const std::string &out) { return consoleLinks(out).size() >= 3; }, 120000))
            << quorvel.console();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        quorvel.kill();
        EXPECT_EQ(consoleLinks(quorvel.console()).size(), 3u);
    }
    EXPECT_EQ(mail_.mailCount(), 2);
    Program again(service_, mail_, db, tickettest::Variant::Pdf, ca());
    ASSERT_TRUE(again.start()) << again.console();
    again.stop();
    std::multiset<std::string> recipients;
    for (const Mail &m : readMails(mail_.spool(), service_.pdfFile()))
        recipients.insert(m.one("envelope-to"));
    EXPECT_EQ(recipients, (std::multiset<std::string>{"p0@example.test", "p1@example.test", "p2@example.test",
                                                      "p3@example.test", "p4@example.test"}));
    EXPECT_EQ(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"), "5\n");
}

} // namespace
