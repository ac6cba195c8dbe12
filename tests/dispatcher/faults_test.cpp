// The program as built under faults, with real peers on loopback: a disk that fills between the
// server's answer and the journal, a folder that refuses the journal, a second program on the same
// database, ticket services that never stop talking, trickle or redirect to plain HTTP, a mail
// server whose greeting never ends, that answers the final dot after 35 s or that refuses the
// login, and a recipient text that holds two addresses. Each counts the mails the server accepted
// per reservation: exactly one, or none with a clear line; the hostile peers also report the
// program's peak memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "dispatcher/tickettest.h"

using namespace tickettest;

namespace {

// Beyond the sanitizers' own few hundred MiB; a body or head kept whole takes gigabytes.
constexpr long kPeakMemoryBoundKb = 768 * 1024;

class Faults : public ProgramTest {
protected:
    std::string journalOf(const std::string &db) const { return db + ".quorvel-sent"; }
    int markedCount(const std::string &db) const {
        return std::stoi(query(db, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%EMAILSENT%'"));
    }
    // A hostile peer (endless_peer.py) serving the test PKI's leaf.
    bool startHostile(testsupport::Peer &peer, const std::string &mode, const std::string &target = "") {
        return peer.start("/usr/bin/python3 " + testsupport::peerScript("endless_peer.py") + " " + mode + " " +
                              pki_->file("srv.chain.crt") + " " + pki_->file("srv.key") + " " + target,
                          0);
    }
};

TEST_F(Faults, AJournalThatFailsAfterTheServersAnswerStopsThePassAndNoMailGoesTwice) {
    // At the first mail the server sets the program's file-size limit to nothing, as a disk that
    // fills just then: the journal write fails after the answer, and so does the database's mark.
    const std::string pidFile = dir_.file("quorvel.pid");
    startPeers(0, "srv",
               "--on-data 'for i in $(seq 100); do [ -s " + pidFile +
                   " ] && break; sleep 0.1; done; prlimit --pid $(cat " + pidFile + ") --fsize=0:unlimited'");
    const std::string db = makeDatabase(dir_, "due", 3);
    Program quorvel = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(quorvel.start("Processing...")) << quorvel.console();
    testsupport::runCommand("echo " + std::to_string(quorvel.pid()) + " > " + pidFile + ".new && mv " + pidFile +
                            ".new " + pidFile);
    ASSERT_TRUE(quorvel.waitForCount("Done, waiting...", 1, 120000)) << quorvel.console();
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 1}})) << quorvel.console();
    EXPECT_NE(quorvel.console().find("\nCannot write the journal '" + journalOf(db) + "': File too large\n"),
              std::string::npos)
        << quorvel.console();
    EXPECT_EQ(markedCount(db), 0);

    // The disk has room again: the next pass records the first mail without sending it again,
    // then mails the others.
    testsupport::runCommand("prlimit --pid " + std::to_string(quorvel.pid()) + " --fsize=unlimited:unlimited");
    ASSERT_TRUE(quorvel.waitForCount("Done, waiting...", 2, 150000)) << quorvel.console();
    quorvel.stop();
    EXPECT_EQ(mailsPerRecipient(),
              (std::map<std::string, int>{{"p0@example.test", 1}, {"p1@example.test", 1}, {"p2@example.test", 1}}))
        << quorvel.console();
    EXPECT_EQ(markedCount(db), 3);
    EXPECT_NE(access(journalOf(db).c_str(), F_OK), 0) << "every record is settled";
}

TEST_F(Faults, AFolderThatRefusesTheJournalGetsNoMail) {
    // The database and the lock file are the program's, their folder is not: the journal and the
    // database's rollback journal cannot be made there.
    startPeers();
    chmod(dir_.path().c_str(), 0755);
    testsupport::TempDir made;
    const std::string folder = dir_.file("venue");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string db = makeDatabase(made, "due", 2);
    testsupport::runCommand("cp " + db + " " + folder + "/resa.db && touch " + folder + "/resa.db.quorvel-lock");
    const std::string resa = folder + "/resa.db";
    Program quorvel = program(resa, tickettest::Variant::Pdf);
    quorvel.runUnprivileged();
    if (geteuid() == 0)
        testsupport::runCommand("chown 65534:65534 " + resa + " " + resa + ".quorvel-lock");
    else
        chmod(folder.c_str(), 0555);
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    chmod(folder.c_str(), 0755);
    EXPECT_NE(quorvel.firstPass().find("SYSTEM ERROR[Nothing is mailed while the database's folder refuses new files: "
                                       "cannot create '" +
                                       resa + ".quorvel-sent.trial': Permission denied]"),
              std::string::npos)
        << quorvel.console();
    EXPECT_EQ(mail_.mailCount(), 0);
    EXPECT_EQ(markedCount(resa), 0);
}

TEST_F(Faults, ASecondProgramOnTheDatabaseStopsBeforeReadingIt) {
    startPeers(200); // seconds for each PDF: the first program is busy when the second starts
    const std::string db = makeDatabase(dir_, "due", 3);
    Program first = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(first.start("Processing...")) << first.console();
    int status = -1;
    EXPECT_EQ(program(db, tickettest::Variant::Pdf).runToEnd(&status),
              "Quorvel 1.003\nQuorvel: Another quorvel (process " + std::to_string(first.pid()) +
                  ") already serves the database '" + db + "'.\n");
    EXPECT_EQ(status, 1);
    ASSERT_TRUE(first.waitForCount("Done, waiting...", 1, 120000)) << first.console();
    first.stop();
    EXPECT_EQ(mailsPerRecipient(),
              (std::map<std::string, int>{{"p0@example.test", 1}, {"p1@example.test", 1}, {"p2@example.test", 1}}));
    EXPECT_EQ(service_.requests().size(), 3u);
}

TEST_F(Faults, AnEndlessSmtpGreetingSendsNothingAndStaysSmall) {
    startPeers();
    testsupport::Peer smtp;
    ASSERT_TRUE(startHostile(smtp, "smtp")) << smtp.output();
    const std::string db = makeDatabase(dir_, "due", 1);
    Program quorvel(smtp.readyPort(), service_.port(tickettest::Variant::Pdf, true), db, ca());
    ASSERT_TRUE(quorvel.start("Done, waiting...", 120000)) << quorvel.console();
    const long peak = quorvel.peakMemoryKb();
    quorvel.stop();
    std::printf("peak memory with an endless SMTP greeting: %ld KiB\n", peak);
    EXPECT_LT(peak, kPeakMemoryBoundKb);
    const std::string console = consoleText(quorvel.console());
    EXPECT_NE(console.find("Erreur -3\n"), std::string::npos) << console;
    EXPECT_NE(console.find("reply"), std::string::npos) << console;
    EXPECT_EQ(markedCount(db), 0);
}

TEST_F(Faults, AFinalReplyAfter35SecondsIsOneMail) {
    // A server that scans the content has committed the mail when it answers the final dot late.
    startPeers(0, "srv", "--data-delay 35");
    const std::string db = makeDatabase(dir_, "due", 1);
    Program quorvel = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(quorvel.start("Done, waiting...", 180000)) << quorvel.console();
    quorvel.stop();
    EXPECT_EQ(consoleText(quorvel.console()).find("Erreur"), std::string::npos) << quorvel.console();
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 1}}));
    EXPECT_EQ(markedCount(db), 1);
}

TEST_F(Faults, ARefusedLoginEndsThePassAfterOneTry) {
    // A login for each due reservation is what a server's guard against guessed passwords watches for.
    startPeers();
    const std::string db = makeDatabase(dir_, "due", 3);
    Program quorvel = program(db, tickettest::Variant::Pdf, "QUORVEL_SMTP_PASSWORD=not-the-password");
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    EXPECT_EQ(authLog(), std::string("LOGIN ") + kUser + "\n") << quorvel.console();
    const std::string pass = consoleText(quorvel.firstPass());
    EXPECT_NE(pass.find("Erreur -3\nAuthentification refusée par le serveur SMTP : plus aucun envoi avant le "
                        "prochain passage\n"),
              std::string::npos)
        << pass;
    EXPECT_EQ(pass.find("Envoi etickets pour"), pass.rfind("Envoi etickets pour")) << pass;
    EXPECT_EQ(mail_.mailCount(), 0);
    EXPECT_EQ(markedCount(db), 0);
}

TEST_F(Faults, ARecipientTextOfTwoAddressesGetsNoMail) {
    startPeers();
    const std::string db = makeDatabase(dir_, "due", 2);
    query(db, "UPDATE reserve SET extranalcreated = '1 [p1@example.test, evil@example.test]' WHERE id = 10001");
    Program quorvel = program(db, tickettest::Variant::Pdf);
    ASSERT_TRUE(quorvel.start()) << quorvel.console();
    quorvel.stop();
    EXPECT_NE(quorvel.firstPass().find("Adresse e-mail invalide [p1@example.test, evil@example.test] : rien n'est "
                                       "envoyé\nErreur -6\n"),
              std::string::npos)
        << quorvel.console();
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"p0@example.test", 1}}));
    EXPECT_EQ(markedCount(db), 1);
}

// A ticket service that misbehaves: every due reservation gets exactly one mail, with the link
// alone, and the program stays small.
struct HostileService {
    const char *mode;
    const char *extraEnv;
};

void PrintTo(const HostileService &s, std::ostream *out) {
    *out << s.mode;
}

class HostileTicketService : public Faults, public ::testing::WithParamInterface<HostileService> {};

TEST_P(HostileTicketService, GivesOneLinkOnlyMailEach) {
    startPeers();
    const std::string mode = GetParam().mode;
    testsupport::Peer hostile;
    const std::string plainPdf = "http://127.0.0.1:" + std::to_string(service_.port(tickettest::Variant::Pdf, false)) +
                                 "/zp/xyz/etickets.php?r=1";
    ASSERT_TRUE(startHostile(hostile, mode, plainPdf)) << hostile.output();
    const std::string db = makeDatabase(dir_, "demo");
    Program quorvel(mail_.port(), hostile.readyPort(), db, ca(), GetParam().extraEnv);
    ASSERT_TRUE(quorvel.start("Done, waiting...", 300000)) << quorvel.console();
    const long peak = quorvel.peakMemoryKb();
    quorvel.stop();
    std::printf("peak memory with the '%s' service: %ld KiB\n", mode.c_str(), peak);
    EXPECT_LT(peak, kPeakMemoryBoundKb);
    const std::vector<Mail> mails = readMails(mail_.spool(), service_.pdfFile());
    ASSERT_EQ(mails.size(), 2u) << consoleText(quorvel.console());
    for (const Mail &m : mails)
        EXPECT_TRUE(m.all("attachment").empty());
    EXPECT_EQ(mailsPerRecipient(), (std::map<std::string, int>{{"anne@example.test", 1}, {"carl@example.test", 1}}));
    const std::string console = consoleText(quorvel.console());
    EXPECT_NE(console.find("Mail with the ticket link sent!"), std::string::npos) << console;
    EXPECT_EQ(console.find("Mail with attachments sent!"), std::string::npos) << console;
    EXPECT_TRUE(service_.requests().empty()) << "a request reached the plain-HTTP host";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostileTicketService,
    ::testing::Values(HostileService{"chunked", ""}, HostileService{"head", ""}, HostileService{"length", ""},
                      HostileService{"trickle", "QUORVEL_TICKET_DEADLINE=3"}, HostileService{"redirect", ""}),
    [](const ::testing::TestParamInfo<HostileService> &info) { return std::string(info.param.mode); });

} // namespace
