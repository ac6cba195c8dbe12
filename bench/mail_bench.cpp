// SMTP sending beside Python's smtplib, both against the same aiosmtpd on loopback (plain TCP, and
// implicit TLS as the dispatcher sends, with AUTH LOGIN): a 270 KB text+HTML+PDF mail in one session
// and with a new connection and login per mail, 500 tiny mails in one session (items/s = mails/s),
// and the peak memory growth while a mail with a 40 MB attachment is sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "benchnet.h"
#include "sdk/core/log.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"

extern char **environ;

using namespace sarvik;
using benchnet::accepts;
using benchnet::freePort;

namespace {

const std::string kSource = SARVIK_SOURCE_DIR;

// aiosmtpd in a folder of its own, stopped by its process id: tests/peers/smtpd_auth.py, or with
// implicit TLS tests/peers/smtpd_test.py and a self-signed certificate.
class Server {
public:
    explicit Server(bool tls = false)
        : m_dir(std::filesystem::temp_directory_path() / ("quorvel-mailbench-" + std::to_string(getpid()))) {
        m_port = freePort();
        const std::string spool = (m_dir / "spool").string(), port = std::to_string(m_port);
        const std::string cert = file("c.pem"), key = file("k.pem"), other = std::to_string(freePort());
        if (tls) {
            std::filesystem::create_directories(m_dir);
            const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                                     key + " -out " + cert + " >/dev/null 2>&1";
            if (std::system(make.c_str()) != 0) return;
        }
        const std::string script = kSource + (tls ? "/tests/peers/smtpd_test.py" : "/tests/peers/smtpd_auth.py");
        const char *plain[] = {"/usr/bin/python3", script.c_str(), spool.c_str(), port.c_str(), nullptr};
        const char *secure[] = {"/usr/bin/python3", script.c_str(), cert.c_str(),  key.c_str(),
                                spool.c_str(),      port.c_str(),   other.c_str(), nullptr};
        const char *const *argv = tls ? secure : plain;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, const_cast<char **>(argv), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && m_pid > 0 && !accepts(m_port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Server() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    bool ok() const { return m_pid > 0 && accepts(m_port); }
    int port() const { return m_port; }
    std::string file(const char *name) const { return (m_dir / name).string(); }

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

void writeFile(const std::string &path, size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(rng());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

ClsMailMan *newSession(int port) {
    ClsMailMan *mm = ClsMailMan::createNewObject();
    XString host("127.0.0.1"), user("ticket@example.test"), password("s3cret-P@ss"), helo("client.test");
    mm->put_SmtpHost(host);
    mm->put_SmtpPort(port);
    mm->put_SmtpUsername(user);
    mm->put_SmtpPassword(password);
    mm->put_HeloHostname(helo);
    return mm;
}

// The ticket mail's shape: text, HTML alternative, a PDF of pdfSize bytes.
ClsEmail *newMail(const std::string &pdfPath, size_t pdfSize) {
    writeFile(pdfPath, pdfSize, 1);
    ClsEmail *e = ClsEmail::createNewObject();
    XString from("Billetterie <a@x.test>"), name, to("b@y.test"), subject("Vos e-billets"), type;
    std::string text, html = "<html><body>";
    for (int i = 0; i < 40; ++i) {
        text += "Bonjour, voici vos billets pour le spectacle, rang " + std::to_string(i) + ".\r\n";
        html += "<p>Bonjour, voici vos billets pour le spectacle, <b>rang " + std::to_string(i) + "</b>.</p>\n";
    }
    html += "</body></html>";
    XString body(text.c_str()), alt(html.c_str()), path(pdfPath.c_str());
    e->put_From(from);
    e->AddTo(name, to);
    e->put_Subject(subject);
    e->Body(body);
    e->AddHtmlAlternativeBody(alt);
    e->AddFileAttachment(path, type);
    return e;
}

// Our client: each iteration sends `count` mails, in one session or on a new connection each.
void ours(benchmark::State &state, size_t pdfSize, int count, bool fresh, bool tls = false) {
    Server server(tls);
    if (!server.ok()) {
        state.SkipWithError("aiosmtpd did not start");
        return;
    }
    ClsEmail *mail = newMail(server.file("t.pdf"), pdfSize);
    ClsMailMan *mm = newSession(server.port());
    mm->put_SmtpSsl(tls);
    for (auto _ : state) {
        for (int i = 0; i < count; ++i) {
            if (!mm->sendEmailOrQueue(mail, nullptr)) state.SkipWithError("send failed");
            if (fresh) mm->closeSmtpConnectionEntry(nullptr);
        }
        mm->closeSmtpConnectionEntry(nullptr);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    mm->decRefCount();
    mail->decRefCount();
}

// smtplib sending the bytes our client renders for the same mail.
void smtplib(benchmark::State &state, size_t pdfSize, int count, bool fresh, bool tls = false) {
    Server server(tls);
    if (!server.ok()) {
        state.SkipWithError("aiosmtpd did not start");
        return;
    }
    ClsEmail *mail = newMail(server.file("t.pdf"), pdfSize);
    ClsMailMan *mm = newSession(server.port());
    StringBuffer mime;
    LogNull log;
    mm->renderToMime(mail, mime, log);
    std::ofstream(server.file("m.eml"), std::ios::binary).write(mime.getString(), mime.getSize());
    mm->decRefCount();
    mail->decRefCount();
    const std::string cmd = "/usr/bin/python3 " + kSource + "/bench/smtplib_send.py " + std::to_string(server.port()) +
                            " " + server.file("m.eml") + " " + std::to_string(count) + (fresh ? " fresh" : " session") +
                            (tls ? " tls" : "");
    for (auto _ : state) {
        std::FILE *p = popen(cmd.c_str(), "r");
        double seconds = 0;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("smtplib run failed");
        if (p) pclose(p);
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
}

constexpr size_t kTicketPdf = 256 * 1024; // with the text and HTML about 270 KB

void Mail_Ticket270K_OneSession(benchmark::State &s) {
    ours(s, kTicketPdf, 20, false);
}
void Smtplib_Ticket270K_OneSession(benchmark::State &s) {
    smtplib(s, kTicketPdf, 20, false);
}
void Mail_Ticket270K_ConnectionPerMail(benchmark::State &s) {
    ours(s, kTicketPdf, 10, true);
}
void Smtplib_Ticket270K_ConnectionPerMail(benchmark::State &s) {
    smtplib(s, kTicketPdf, 10, true);
}
void Mail_Ticket270K_OneSession_Tls(benchmark::State &s) {
    ours(s, kTicketPdf, 20, false, true);
}
void Smtplib_Ticket270K_OneSession_Tls(benchmark::State &s) {
    smtplib(s, kTicketPdf, 20, false, true);
}
void Mail_Ticket270K_ConnectionPerMail_Tls(benchmark::State &s) {
    ours(s, kTicketPdf, 10, true, true);
}
void Smtplib_Ticket270K_ConnectionPerMail_Tls(benchmark::State &s) {
    smtplib(s, kTicketPdf, 10, true, true);
}
void Mail_Tiny500_OneSession(benchmark::State &s) {
    ours(s, 16, 500, false);
}
void Smtplib_Tiny500_OneSession(benchmark::State &s) {
    smtplib(s, 16, 500, false);
}

long statusKb(const char *field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return 0;
}

// Peak resident memory while a mail with a 40 MB PDF attachment is composed and sent, above what the
// process held before (the sending copy borrows PDF and image bodies instead of copying them).
void Mail_Attachment40MB_PeakRss(benchmark::State &state) {
    constexpr size_t kSize = 40u << 20;
    Server server;
    if (!server.ok()) {
        state.SkipWithError("aiosmtpd did not start");
        return;
    }
    writeFile(server.file("big.pdf"), kSize, 2);
    long growthKb = 0, composeKb = 0, sendKb = 0;
    for (auto _ : state) {
        std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from the current size
        const long before = statusKb("VmRSS:");
        ClsEmail *mail = newMail(server.file("small.pdf"), 1024);
        XString path(server.file("big.pdf").c_str()), type;
        mail->AddFileAttachment(path, type);
        ClsMailMan *mm = newSession(server.port());
        composeKb = statusKb("VmHWM:") - before;
        std::ofstream("/proc/self/clear_refs") << "5";
        const long composed = statusKb("VmRSS:");
        if (!mm->sendEmailOrQueue(mail, nullptr)) state.SkipWithError("send failed");
        mm->closeSmtpConnectionEntry(nullptr);
        sendKb = statusKb("VmHWM:") - composed;
        growthKb = statusKb("VmHWM:") - before;
        mm->decRefCount();
        mail->decRefCount();
    }
    state.counters["attachmentMB"] = double(kSize) / (1 << 20);
    state.counters["peakGrowthMB"] = double(growthKb) / 1024;
    state.counters["composePeakMB"] = double(composeKb) / 1024;
    state.counters["sendPeakMB"] = double(sendKb) / 1024;
}

} // namespace

BENCHMARK(Mail_Ticket270K_OneSession)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Smtplib_Ticket270K_OneSession)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Mail_Ticket270K_ConnectionPerMail)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Smtplib_Ticket270K_ConnectionPerMail)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Mail_Ticket270K_OneSession_Tls)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Smtplib_Ticket270K_OneSession_Tls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Mail_Ticket270K_ConnectionPerMail_Tls)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Smtplib_Ticket270K_ConnectionPerMail_Tls)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(Mail_Tiny500_OneSession)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Smtplib_Tiny500_OneSession)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Mail_Attachment40MB_PeakRss)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
