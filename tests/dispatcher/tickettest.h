// The loopback world of the dispatcher's tests: nginx as the ticketing web service
// (tests/peers/tickets_nginx.conf.in), aiosmtpd as the venue's mail server (tests/peers/smtpd_*.py),
// reservations databases and the ticket PDF (tests/peers/ticket_fixtures.py), the mails read back
// with Python's email package and zbarimg (tests/peers/read_ticket_mail.py), and the console with its
// QR drawings left out.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"

namespace tickettest {

enum class Variant { Pdf, Missing, Page, Empty };

class TicketService {
public:
    // rate: bytes a second for the PDF, 0 for no limit; cert: the test PKI's leaf the HTTPS listeners
    // present. False with the reason when it cannot start.
    bool start(int rate, std::string *why, const std::string &cert = "srv");
    int port(Variant v, bool tls) const { return ports_[static_cast<int>(v) * 2 + (tls ? 1 : 0)]; }
    std::string pdfFile() const { return work_.file("html/eticket.pdf"); }
    // The request lines of the access log (nginx writes each once its answer is out).
    std::vector<std::string> requests() const;

private:
    testsupport::TempDir work_;
    testsupport::Peer nginx_;
    int ports_[8] = {};
};

class MailServer {
public:
    // tls: implicit TLS with AUTH (smtpd_test.py, which takes the options) on port(); else plain
    // text with AUTH (smtpd_auth.py).
    bool start(bool tls, std::string *why, const std::string &options = "");
    void stop() { peer_.stop(); }
    int port() const { return port_; }
    std::string spool() const { return dir_.file("spool"); }
    int mailCount() const;

private:
    testsupport::TempDir dir_;
    testsupport::Peer peer_;
    int port_ = 0;
};

// One mail as read_ticket_mail.py saw it: the values of each key, in order.
struct Mail {
    std::map<std::string, std::vector<std::string>> fields;
    std::string one(const std::string &key) const;
    const std::vector<std::string> &all(const std::string &key) const;
};
std::vector<Mail> readMails(const std::string &spool, const std::string &servedPdf);

// A reservations database of a scenario of ticket_fixtures.py, in the folder.
std::string makeDatabase(const testsupport::TempDir &dir, const std::string &scenario, int n = 0);
std::string query(const std::string &db, const std::string &sql);
// The status of a reservation, with its line end.
std::string markOf(const std::string &db, int id);
// The statement that makes every later mark of a reservation fail ("marks are frozen") until
// "DROP TRIGGER frozen".
std::string freezeMarkOf(int id);

// The console's text without the QR drawings (and the spaces that end lines), each ticket link
// written as <link>.
std::string consoleText(const std::string &raw);
// The ticket links the console shows, in order.
std::vector<std::string> consoleLinks(const std::string &raw);

// The ticket codes a mail's QR matrices carry: their number, the reservation's id, the show's date,
// and check values of the width of the mail (two digits with the PDF, three in the link-only mail).
void expectCodes(const Mail &m, size_t tickets, bool pdfMail, uint32_t id);

// One pass over the "e2e" database of ticket_fixtures.py with the PDF service, from the console of the
// pass (without "Processing..."), the mails it sent and the marks it wrote between start and end (Unix
// seconds).
void expectEveryKindOfRow(const std::string &console, const std::vector<Mail> &mails, const std::string &db,
                          int64_t start, int64_t end);

// The program as built, on a database, with the installation's values pointed at the test's
// servers over TLS, trusting trustedCa; extraEnv adds NAME=value words to its environment.
class Program {
public:
    Program(int smtpPort, int ticketPort, const std::string &db, const std::string &trustedCa,
            const std::string &extraEnv = "");
    // The same, run as an unprivileged user (nobody) when the tests run as root, so that file
    // permissions hold for it.
    void runUnprivileged();
    // Starts it and waits for the console to show the text (the end of the first pass by default).
    bool start(const std::string &until = "Done, waiting...", int waitMs = 600000);
    // Runs it to its end (within 20 s): its console, and its exit status.
    std::string runToEnd(int *status) const;
    bool waitFor(const std::function<bool(const std::string &)> &seen, int ms);
    // Waits until the console shows the text n times.
    bool waitForCount(const std::string &text, size_t n, int ms);
    bool waitExit(int ms) { return peer_.waitExit(ms); }
    void kill();
    void stop() { peer_.stop(); }
    // The program's process number, once it started.
    pid_t pid() const;
    // The most memory the process has held so far (VmHWM), in KiB; 0 once it is gone.
    long peakMemoryKb() const;
    std::string console() const { return peer_.output(); }
    // What one pass wrote, between "Processing..." and "Done, waiting...".
    std::string firstPass() const;

private:
    std::string db_;
    std::string env_;
    std::string prefix_;
    testsupport::TempDir files_;
    testsupport::Peer peer_;
};

// The loopback world of one test: the test PKI, the ticket service and the mail server, a folder.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override;
    void startPeers(int rate = 0, const std::string &httpsCert = "srv", const std::string &mailOptions = "");
    std::string ca() const { return pki_->file("ca.crt"); }
    Program program(const std::string &db, Variant tickets, const std::string &extraEnv = "") const {
        return Program(mail_.port(), service_.port(tickets, true), db, ca(), extraEnv);
    }
    // The server writes its AUTH log at the first AUTH: no file means no login reached it.
    std::string authLog() const;
    // How many mails the server accepted for each recipient.
    std::map<std::string, int> mailsPerRecipient() const;

    const testsupport::TestPki *pki_ = nullptr;
    TicketService service_;
    MailServer mail_;
    testsupport::TempDir dir_;
};

// The test account of the mail servers.
constexpr char kUser[] = "ticket@example.test";
constexpr char kPassword[] = "s3cret-P@ss";

} // namespace tickettest
