/*
 * Sets up the loopback peers, runs the built program against them and turns what it leaves behind
 * into values a test can compare. Data goes one way: fixtures fill a database, the program reads
 * it, fetches from nginx and sends to the mail server, and the console, the spool and the marks in
 * the database are read back. The peers must be started before a Program is constructed, because
 * its constructor writes their port numbers into the environment it will run with. Most helpers go
 * through shell commands, so paths and arguments must stay free of characters the shell would
 * interpret.
 */
#include "dispatcher/tickettest.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "dispatcher/ticketcodes.h"

namespace tickettest {

namespace {

// Each search restarts at the beginning of the text, so a value must not contain its own key, nor
// may the key be empty, or the loop would not end. An empty value deletes the key wherever it
// occurs.
void replaceAll(std::string &text, const std::string &key, const std::string &value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
}

// The ticket links of a console text as (start, length). A link is printed without a line end:
// what the program writes next ends it.
std::vector<std::pair<size_t, size_t>> findLinks(const std::string &raw) {
    // The followers that begin with a letter are needed because letters are also legal in a link:
    // without "eTickets envoy" the word "eTickets" would be taken as the end of the link before
    // it. The last one is the first byte of the block character that the QR drawings are made of.
    static const char kPath[] = "/zp/xyz/etickets.php?r=";
    static const char *const kFollowers[] = {"eTickets envoy", "Erreur -", "SarvikLog", "\xE2"};
    std::vector<std::pair<size_t, size_t>> links;
    for (size_t at = raw.find(kPath); at != std::string::npos; at = raw.find(kPath, at + 1)) {
        // The path is found first and the scheme is searched backwards from it, so http and https
        // both match, whatever host and port stand between.
        const size_t begin = raw.rfind("http", at);
        size_t end = raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%._~=-",
                                           at + sizeof kPath - 1);
        if (end == std::string::npos) end = raw.size();
        // A follower that does not occur gives npos, the largest size_t, which std::min then
        // passes over.
        for (const char *f : kFollowers)
            end = std::min(end, raw.find(f, at));
        links.emplace_back(begin, end - begin);
        // The loop goes on at at + 1, which is now the first character after this link.
        at = end - 1;
    }
    return links;
}

} // namespace

// Fills the placeholders of the configuration template and starts nginx with eight listeners, a
// plain and a TLS one for each variant. The folder, the PDF and the read permissions have to be in
// place before nginx runs. A non-empty reason left by the peer check ends the start early.
bool TicketService::start(int rate, std::string *why, const std::string &cert) {
    *why = testsupport::missingPeer("nginx");
    if (!why->empty()) return false;
    const testsupport::TestPki *pki = testsupport::testPki(why);
    if (!pki) return false;
    testsupport::runCommand("mkdir -p " + work_.file("html"));
    testsupport::runCommand("/usr/bin/python3 " + testsupport::peerScript("ticket_fixtures.py") + " pdf " + pdfFile());
    testsupport::runCommand("chmod -R a+rX " + work_.path()); // the workers run as an unprivileged user
    std::string conf = testsupport::readFile(testsupport::peerScript("tickets_nginx.conf.in"));
    // The order must match the enum Variant, since port() computes its index from the enum's
    // value: Page over TLS is 2 * 2 + 1 = 5, the slot filled here with v = 2 and tls = 1.
    const char *names[] = {"PDF", "MISSING", "PAGE", "EMPTY"};
    for (int v = 0; v < 4; ++v) {
        for (int tls = 0; tls < 2; ++tls) {
            ports_[v * 2 + tls] = testsupport::freeTcpPort();
            replaceAll(conf, std::string("@") + names[v] + (tls ? "_HTTPS@" : "_HTTP@"),
                       std::to_string(ports_[v * 2 + tls]));
        }
    }
    replaceAll(conf, "@WORK@", work_.path());
    replaceAll(conf, "@PKI@", pki->dir);
    replaceAll(conf, "@CERT@", cert);
    replaceAll(conf, "@RATE@", std::to_string(rate));
    std::ofstream(work_.file("nginx.conf")) << conf;
    // The port passed along is the last one of the table, index 7. With -e stderr nginx reports
    // errors on its error stream even before it has read its configuration.
    if (!nginx_.start("nginx -p " + work_.path() + " -c " + work_.file("nginx.conf") + " -e stderr",
                      port(Variant::Empty, true))) {
        *why = "nginx did not start: " + nginx_.output();
        return false;
    }
    return true;
}

// Takes the text between the first two double quotes of each log line and skips lines without such
// a pair. A log that cannot be opened gives an empty list.
std::vector<std::string> TicketService::requests() const {
    std::vector<std::string> out;
    std::ifstream log(work_.file("access.log"));
    for (std::string line; std::getline(log, line);) {
        // Without an opening quote, open + 1 wraps to 0 and the second search finds nothing
        // either, so the test below rejects the line.
        const size_t open = line.find('"'), close = line.find('"', open + 1);
        if (open != std::string::npos && close != std::string::npos)
            out.push_back(line.substr(open + 1, close - open - 1));
    }
    return out;
}

// Picks the script by mode: the TLS one gets the certificate chain, the key and the options, while
// the plain one ignores the options. The port is chosen before the command is built, as the script
// receives it as an argument.
bool MailServer::start(bool tls, std::string *why, const std::string &options) {
    *why = testsupport::missingPeer("/usr/bin/python3");
    if (!why->empty()) return false;
    port_ = testsupport::freeTcpPort();
    std::string cmd = "/usr/bin/python3 ";
    if (tls) {
        const testsupport::TestPki *pki = testsupport::testPki(why);
        if (!pki) return false;
        // The script takes two ports. The first is what port() returns; the second is not kept, so
        // tests cannot ask for it.
        cmd += testsupport::peerScript("smtpd_test.py") + " " + pki->file("srv.chain.crt") + " " +
               pki->file("srv.key") + " " + spool() + " " + std::to_string(port_) + " " +
               std::to_string(testsupport::freeTcpPort()) + " " + options;
    } else {
        cmd += testsupport::peerScript("smtpd_auth.py") + " " + spool() + " " + std::to_string(port_);
    }
    if (!peer_.start(cmd, 0)) {
        *why = "aiosmtpd did not start: " + peer_.output();
        return false;
    }
    return true;
}

int MailServer::mailCount() const {
    int rc = 0;
    // For an empty or absent spool grep -c still prints 0 but exits with 1, so the status is
    // collected and not judged.
    const std::string n = testsupport::runCommand("ls " + spool() + " 2>/dev/null | grep -c '\\.eml$'", &rc);
    return n.empty() ? 0 : std::stoi(n);
}

// A missing key and a key without values both read as an empty string, so a comparison in a test
// fails with a message instead of dereferencing end().
std::string Mail::one(const std::string &key) const {
    const auto it = fields.find(key);
    return it == fields.end() || it->second.empty() ? std::string() : it->second.front();
}

const std::vector<std::string> &Mail::all(const std::string &key) const {
    // Static, because the function returns a reference that must outlive the call.
    static const std::vector<std::string> none;
    const auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
}

// Parses lines of the form "key value", split at the first space: "svx-fields 0" stores "0" under
// "svx-fields". A line without a space becomes a key with an empty value, and a repeated key
// collects its values in order.
std::vector<Mail> readMails(const std::string &spool, const std::string &servedPdf) {
    std::istringstream out(testsupport::runCommand("/usr/bin/python3 " +
                                                   testsupport::peerScript("read_ticket_mail.py") + " " + spool + " " +
                                                   servedPdf + " 2>&1"));
    std::vector<Mail> mails;
    for (std::string line; std::getline(out, line);) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
        // A "mail" line opens a new entry and is then stored in it like the others, which lets
        // tests look up the mail's name in the spool.
        if (key == "mail") mails.emplace_back();
        if (mails.empty()) {
            // Error output is merged into the stream, so a script that breaks down before its
            // first mail shows up here as a test failure rather than as an empty list.
            ADD_FAILURE() << "read_ticket_mail.py: " << line;
            continue;
        }
        mails.back().fields[key].push_back(value);
    }
    return mails;
}

std::string makeDatabase(const testsupport::TempDir &dir, const std::string &scenario, int n) {
    const std::string path = dir.file(scenario + ".db");
    int rc = -1;
    const std::string out =
        testsupport::runCommand("/usr/bin/python3 " + testsupport::peerScript("ticket_fixtures.py") + " db " + path +
                                    " " + scenario + " " + std::to_string(n) + " 2>&1",
                                &rc);
    // EXPECT and not ASSERT: the fatal form returns without a value and does not compile in a
    // function that returns a string.
    EXPECT_EQ(rc, 0) << out;
    return path;
}

// The statement is placed between double quotes for the shell, so it must use single quotes for
// its strings and hold no double quote, dollar sign or backquote.
std::string query(const std::string &db, const std::string &sql) {
    return testsupport::runCommand("sqlite3 " + db + " \"" + sql + "\"");
}

std::string markOf(const std::string &db, int id) {
    return query(db, "SELECT extranalcreated FROM reserve WHERE id = " + std::to_string(id));
}

// A trigger is stored in the database itself, so it also binds the program's own connection. It
// aborts any update of that row, whichever column is changed, and leaves other rows alone.
std::string freezeMarkOf(int id) {
    return "CREATE TRIGGER frozen BEFORE UPDATE ON reserve WHEN old.id = " + std::to_string(id) +
           " BEGIN SELECT RAISE(ABORT, 'marks are frozen'); END;";
}

std::string consoleText(const std::string &raw) {
    std::string text = raw;
    const auto links = findLinks(raw);
    // Replaced from last to first, because each replacement changes the length of the text and
    // would shift the positions of the links after it.
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        text.replace(it->first, it->second, "<link>");
    replaceAll(text, "\xE2\x96\x88", ""); // the drawings' dark modules
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const size_t last = line.find_last_not_of(' ');
        if (last == std::string::npos) continue; // a drawing's row, or a blank line
        // Spaces alone are trimmed, so a carriage return before the line end survives; the
        // expected texts contain "sent!\r\n" for that reason.
        out += line.substr(0, last + 1) + "\n";
    }
    return out;
}

std::vector<std::string> consoleLinks(const std::string &raw) {
    std::vector<std::string> links;
    for (const auto &l : findLinks(raw))
        links.push_back(raw.substr(l.first, l.second));
    return links;
}

// A code is a body of 29 characters followed by its check value. In the body, 14 characters from
// position 18 - 14 = 4 hold the show's date and time, and the last 11 hold the id in eight digits
// and the ticket's number in three: the first ticket of 1001 ends in "00001001001".
void expectCodes(const Mail &m, size_t tickets, bool pdfMail, uint32_t id) {
    const quorvel::CheckWidth width = pdfMail ? quorvel::CheckWidth::Pdf : quorvel::CheckWidth::Link;
    const auto &codes = m.all("code");
    ASSERT_EQ(codes.size(), tickets) << m.one("subject");
    for (size_t t = 0; t < codes.size(); ++t) {
        // Guards the calls below: substr(29) throws on a shorter string. A fatal failure here
        // leaves this helper, not the test that called it.
        ASSERT_GE(codes[t].size(), 29u) << codes[t];
        const std::string body = codes[t].substr(0, 29);
        EXPECT_EQ(codes[t].substr(29), quorvel::checkValue(body, width)) << codes[t];
        char tail[16];
        snprintf(tail, sizeof tail, "%08u%03u", id, static_cast<unsigned>(t + 1));
        EXPECT_EQ(body.substr(18), tail);
        EXPECT_EQ(body.substr(4, 14), "20240314203000");
    }
}

void expectEveryKindOfRow(const std::string &console, const std::vector<Mail> &m, const std::string &db, int64_t start,
                          int64_t end) {
    // Reservation 1004 has no line here: it carries its mark from the start. The link of 1009
    // appears twice, first on a line of its own and then before the message of the link-only mail.
    EXPECT_EQ(consoleText(console), "Envoi etickets pour [[anne@example.test] 1001 paid]...\n"
                                    "<link>eTickets envoyé à anne@example.test\n"
                                    "Mail with attachments sent!\r\n"
                                    "Succès\n"
                                    "eTicket non payé [[bob@example.test] 1002 unpaid]...\n"
                                    "Envoi etickets pour [1003 [carl@example.test] no payment check]...\n"
                                    "<link>eTickets envoyé à carl@example.test\n"
                                    "Mail with attachments sent!\r\n"
                                    "Succès\n"
                                    "Envoi etickets pour [1005 [eve@example.test] no tickets]...\n"
                                    "Erreur -100\n"
                                    "Envoi etickets pour [1006 walk-in without an address]...\n"
                                    "Erreur -12345\n"
                                    "Envoi etickets pour [1008 [gus@example.test] a group of seven]...\n"
                                    "<link>eTickets envoyé à gus@example.test\n"
                                    "Mail with attachments sent!\r\n"
                                    "Succès\n"
                                    "Envoi etickets pour [1009 [hal@example.test] a group too large for the PDF]...\n"
                                    "<link>\n"
                                    "<link>eTickets envoyé à hal@example.test\n"
                                    "Mail with the ticket link sent!\r\n"
                                    "Succès\n")
        << console.substr(0, 4000);

    ASSERT_EQ(m.size(), 4u);
    // The order number belongs to the subject and the id to the ticket codes; they differ for the
    // first row, where the subject shows 0 and the codes 1001.
    const struct {
        const char *to;
        uint32_t order, id;
        size_t tickets;
        bool pdf;
    } expected[] = {{"anne@example.test", 0, 1001, 2, true},
                    {"carl@example.test", 1003, 1003, 2, true},
                    {"gus@example.test", 1008, 1008, 7, true},
                    {"hal@example.test", 1009, 1009, 26, false}};
    const std::vector<std::string> links = consoleLinks(console);
    ASSERT_EQ(links.size(), 5u);
    for (size_t i = 0; i < 4; ++i) {
        const Mail &mail = m[i];
        EXPECT_EQ(mail.one("envelope-from"), kUser);
        EXPECT_EQ(mail.one("envelope-to"), expected[i].to);
        EXPECT_EQ(mail.one("to"), expected[i].to);
        EXPECT_EQ(mail.one("from"), std::string("Réservations Vantoria <") + kUser + ">");
        EXPECT_EQ(mail.one("subject"),
                  "Vos eTickets pour le spectacle au Vantoria - Ref commande " + std::to_string(expected[i].order));
        EXPECT_EQ(mail.one("svx-fields"), "0");
        EXPECT_EQ(mail.one("alternatives"), "text/plain text/html");
        // Five links stand for four mails: 0 to 2 belong to the PDF mails, 3 and 4 to the last
        // reservation, whose mail is compared with the second of its two.
        const std::string &link = links[i < 3 ? i : 4];
        EXPECT_EQ(mail.one("text-link"), link);
        EXPECT_EQ(mail.one("html-link"), link);
        if (expected[i].pdf) {
            EXPECT_EQ(mail.one("attachment"), "eticket.pdf application/pdf same");
        } else {
            EXPECT_TRUE(mail.all("attachment").empty());
        }
        expectCodes(mail, expected[i].tickets, expected[i].pdf, expected[i].id);
    }
    EXPECT_GT(links[2].size(), 2000u); // seven tickets: beyond the client's default limit, yet fetched
    EXPECT_GT(links[3].size(), 8000u);

    // Five rows are expected: the four mails of this pass and 1004, whose old mark must come
    // through unchanged.
    const std::string marks = query(db, "SELECT id, extranalcreated FROM reserve WHERE extranalcreated LIKE "
                                        "'%EMAILSENT%' ORDER BY id");
    std::vector<std::string> lines;
    std::istringstream in(marks);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 5u) << marks;
    for (const std::string &line : lines) {
        if (line.rfind("1004|", 0) == 0) {
            EXPECT_EQ(line, "1004|1004 [dan@example.test] [EMAILSENT:01/01/2024 10:00:00]");
            continue;
        }
        const size_t at = line.find(" [EMAILSENT:");
        ASSERT_NE(at, std::string::npos);
        // 12 characters for " [EMAILSENT:", 19 for the date and time and 1 for the closing bracket
        // make 32, so nothing may follow the mark.
        EXPECT_EQ(line.size() - at, 32u) << line; // " [EMAILSENT:dd/mm/yyyy hh:mm:ss]"
        struct tm t = {};
        ASSERT_NE(strptime(line.c_str() + at + 12, "%d/%m/%Y %H:%M:%S]", &t), nullptr) << line;
        // The mark is local time without a zone; -1 lets mktime work out whether summer time
        // applied. The second of slack on both sides below allows for rounding to whole seconds.
        t.tm_isdst = -1;
        const int64_t when = mktime(&t);
        EXPECT_GE(when, start - 1);
        EXPECT_LE(when, end + 1);
    }
}

Program::Program(int smtpPort, int ticketPort, const std::string &db, const std::string &trustedCa,
                 const std::string &extraEnv)
    : db_(db) {
    // The result is a command prefix for the shell, hence the single quotes around values with
    // spaces. extraEnv comes last, so a name repeated there overrides the one set here.
    env_ = "env QUORVEL_SMTP_HOST=localhost QUORVEL_SMTP_PORT=" + std::to_string(smtpPort) +
           " QUORVEL_SMTP_USER=" + kUser + " QUORVEL_SMTP_PASSWORD=" + kPassword +
           " QUORVEL_TICKET_HOST=localhost:" + std::to_string(ticketPort) +
           " 'QUORVEL_VENUE_STREET=1 rue du Port' 'QUORVEL_VENUE_TOWN=44000 Nantes'"
           " 'QUORVEL_VENUE_PHONE1=02 40 00 00 01' 'QUORVEL_VENUE_PHONE2=06 00 00 00 02' SSL_CERT_FILE=" +
           trustedCa + " " + extraEnv;
}

// Has to be called before start() or runToEnd(), which put the prefix in front of their command.
// Root would pass permission checks that a test wants to see fail.
void Program::runUnprivileged() {
    if (geteuid() == 0) prefix_ = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
}

// The shell writes its own process number and then replaces itself through exec; setpriv and env
// do the same in turn, so the recorded number ends up being the program's.
bool Program::start(const std::string &until, int waitMs) {
    // The console reaches the output file through a pipe, so that limits put on the program's own
    // files (a file-size limit) leave it alone; the script records the program's process number.
    std::ofstream(files_.file("run")) << "echo $$ > " << files_.file("pid") << "\nexec " << prefix_ << env_ << " "
                                      << QUORVEL_PROGRAM << " " << db_ << " </dev/null 2>&1\n";
    return peer_.start("/bin/sh " + files_.file("run") + " | cat", 0, waitMs, until);
}

pid_t Program::pid() const {
    const std::string text = testsupport::readFile(files_.file("pid"));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

// The shell appends a space and the exit status to the output, and the last space separates them
// again: "Done\n 0\n" gives "Done\n" and 0. A run cut off by timeout reports 124. No process
// number is recorded on this path.
std::string Program::runToEnd(int *status) const {
    const std::string out = testsupport::runCommand(prefix_ + env_ + " timeout 20 " + QUORVEL_PROGRAM + " " + db_ +
                                                    " </dev/null 2>&1; echo \" $?\"");
    const size_t space = out.rfind(' ');
    *status = std::stoi(out.substr(space + 1));
    return out.substr(0, space);
}

// Polls every 20 ms and hands the predicate the whole output since the start, so text that is
// already there counts. Only the sleeps are added up, so a slow predicate lengthens the wait.
bool Program::waitFor(const std::function<bool(const std::string &)> &seen, int ms) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (seen(peer_.output())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The count covers earlier passes too: to wait for the end of a second pass, ask for "Done,
// waiting..." twice.
bool Program::waitForCount(const std::string &text, size_t n, int ms) {
    return waitFor(
        [&](const std::string &out) {
            size_t count = 0;
            for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                ++count;
            return count >= n;
        },
        ms);
}

// The negative number addresses the process group, so that the shell and cat go down together with
// the program. SIGKILL cannot be caught, which leaves the program no chance to tidy up.
void Program::kill() {
    ::kill(-peer_.pid(), SIGKILL);
    peer_.waitExit(10000);
}

// The label "VmHWM:" is six characters long; stol skips the blanks after it and stops at the unit.
long Program::peakMemoryKb() const {
    std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// 13 is the length of "Processing...". When either marker is missing the whole console is
// returned, so a failed comparison shows what was really written.
std::string Program::firstPass() const {
    const std::string out = console();
    const size_t begin = out.find("Processing...");
    const size_t end = out.find("Done, waiting...");
    if (begin == std::string::npos || end == std::string::npos) return out;
    return out.substr(begin + 13, end - begin - 13);
}

void ProgramTest::SetUp() {
    for (const char *peer : {"nginx", "/usr/bin/python3", "sqlite3", "zbarimg"})
        SKIP_WITHOUT_PEER(peer);
    std::string why;
    pki_ = testsupport::testPki(&why);
    // A fatal failure in SetUp keeps the test body from running, so ca() can dereference pki_
    // without a check.
    ASSERT_NE(pki_, nullptr) << why;
}

// Call this before program(), which copies the ports; they are 0 until then. A failed assertion
// returns from this helper alone, and the test body carries on.
void ProgramTest::startPeers(int rate, const std::string &httpsCert, const std::string &mailOptions) {
    std::string why;
    ASSERT_TRUE(service_.start(rate, &why, httpsCert)) << why;
    ASSERT_TRUE(mail_.start(true, &why, mailOptions)) << why;
}

std::string ProgramTest::authLog() const {
    const std::string path = mail_.spool() + "/auth.log";
    return std::filesystem::exists(path) ? testsupport::readFile(path) : "";
}

// A recipient without a mail has no entry, so comparing the whole map also reveals mails to
// unexpected addresses.
std::map<std::string, int> ProgramTest::mailsPerRecipient() const {
    std::map<std::string, int> counts;
    for (const Mail &m : readMails(mail_.spool(), service_.pdfFile()))
        ++counts[m.one("envelope-to")];
    return counts;
}

} // namespace tickettest
