// SMTP sending beside Python's smtplib, both against the same aiosmtpd on loopback (plain TCP, and
// implicit TLS as the dispatcher sends, with AUTH LOGIN): a 270 KB text+HTML+PDF mail in one session
// and with a new connection and login per mail, 500 tiny mails in one session (items/s = mails/s),
// and the peak memory growth while a mail with a 40 MB attachment is sent. POP3 beside Python's
// poplib against the same Dovecot, plain and POP3S: RETR of a 20 MB message (each side's RETRs in one
// session), 300 small messages in one session (each side's sessions in one process), and the peak
// memory growth while the 20 MB message is fetched. A 40 MB mail over
// implicit TLS through an SSH tunnel to sshd (an Ed25519 key login, a new channel each mail) beside
// smtplib through an OpenSSH `ssh -L` forward of the same sshd to the same aiosmtpd.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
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
#include "benchssh.h"
#include "sdk/core/log.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"

using namespace sarvik;
using benchnet::accepts;
using benchnet::freePort;
using benchnet::spawnPeer;
using benchnet::stopPeer;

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
        m_pid = spawnPeer(argv, m_port);
    }
    ~Server() {
        stopPeer(m_pid);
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

// Writes the bytes our client renders for the ticket mail with a PDF of pdfSize bytes to m.eml of
// the server's folder, the file smtplib sends.
void renderMailFile(const Server &server, size_t pdfSize) {
    ClsEmail *mail = newMail(server.file("t.pdf"), pdfSize);
    ClsMailMan *mm = newSession(server.port());
    StringBuffer mime;
    LogNull log;
    mm->renderToMime(mail, mime, log);
    std::ofstream(server.file("m.eml"), std::ios::binary).write(mime.getString(), mime.getSize());
    mm->decRefCount();
    mail->decRefCount();
}

// bench/smtplib_send.py with "PORT m.eml COUNT MODE [tls]" each iteration, timed by itself.
void timeSmtplib(benchmark::State &state, const Server &server, int port, const std::string &rest) {
    const std::string cmd = "/usr/bin/python3 " + kSource + "/bench/smtplib_send.py " + std::to_string(port) + " " +
                            server.file("m.eml") + " " + rest;
    for (auto _ : state) {
        std::FILE *p = popen(cmd.c_str(), "r");
        double seconds = 0;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1) state.SkipWithError("smtplib run failed");
        if (p) pclose(p);
        state.SetIterationTime(seconds);
    }
}

// smtplib sending the bytes our client renders for the same mail.
void smtplib(benchmark::State &state, size_t pdfSize, int count, bool fresh, bool tls = false) {
    Server server(tls);
    if (!server.ok()) {
        state.SkipWithError("aiosmtpd did not start");
        return;
    }
    renderMailFile(server, pdfSize);
    timeSmtplib(state, server, server.port(),
                std::to_string(count) + (fresh ? " fresh" : " session") + (tls ? " tls" : ""));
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

// ---- a 40 MB mail through an SSH tunnel, beside smtplib through `ssh -L` ----

// A PDF this large makes a mail of about 40 MB once Base64-encoded.
constexpr size_t kTunnelPdf = 30u * 1000 * 1000;

// sshd with one Ed25519 user key of the running user, forwarding allowed.
benchssh::Sshd &tunnelSshd() {
    static benchssh::Sshd server("quorvel-mailtunnel", {"-t ed25519 -f user_ed25519"}, {"AllowTcpForwarding=yes"});
    return server;
}

// The user key of the sshd, as the application hands it over: a key object.
ClsPrivateKey *tunnelKey() {
    StringBuffer pem;
    XString text, noPassword;
    _svPublicKey key;
    DataBuffer der;
    LogNull log;
    if (!pem.loadFromFileUtf8(tunnelSshd().file("user_ed25519").c_str(), nullptr) ||
        !text.setFromUtf8(pem.getString()) || !key.loadPem2(true, noPassword, text, log) ||
        !key.toPrivKeyDer(false, der, log))
        return nullptr;
    ClsPrivateKey *k = ClsPrivateKey::createNewObject();
    if (k && !k->loadAnyDer(der, log)) {
        k->decRefCount();
        return nullptr;
    }
    return k;
}

// Ours: the tunnel is opened and logged in once; each iteration sends the mail over implicit TLS
// on a new channel (connect, TLS, AUTH LOGIN, the mail, QUIT).
void Mail_Tunnel40MB_Tls(benchmark::State &state) {
    Server server(true);
    if (!server.ok() || !tunnelSshd().ok()) {
        state.SkipWithError("aiosmtpd or sshd did not start");
        return;
    }
    ClsEmail *mail = newMail(server.file("t.pdf"), kTunnelPdf);
    ClsMailMan *mm = newSession(server.port());
    ClsPrivateKey *key = tunnelKey();
    mm->put_SmtpSsl(true);
    XString sshHost("127.0.0.1"), user(benchssh::userName().c_str());
    if (!key || !mm->SshOpenTunnel(sshHost, tunnelSshd().port(), nullptr) ||
        !mm->SshAuthenticatePk(user, *key, nullptr))
        state.SkipWithError("no SSH tunnel");
    for (auto _ : state) {
        if (!mm->sendEmailOrQueue(mail, nullptr)) state.SkipWithError("send failed");
        mm->closeSmtpConnectionEntry(nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTunnelPdf));
    (void)mm->SshCloseTunnel(nullptr);
    if (key) key->decRefCount();
    mm->decRefCount();
    mail->decRefCount();
}

// smtplib sending the bytes our client renders for the same mail, over implicit TLS to a local
// port that `ssh -L` forwards through the same sshd to aiosmtpd; the forward is up before timing.
void Smtplib_Tunnel40MB_Tls(benchmark::State &state) {
    Server server(true);
    if (!server.ok() || !tunnelSshd().ok()) {
        state.SkipWithError("aiosmtpd or sshd did not start");
        return;
    }
    renderMailFile(server, kTunnelPdf);
    const int local = freePort();
    const std::string forward = "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(server.port());
    const std::string port = std::to_string(tunnelSshd().port()), key = tunnelSshd().file("user_ed25519");
    const std::string login = benchssh::userName() + "@127.0.0.1";
    const char *argv[] = {"/usr/bin/ssh", "-N",
                          "-F",           "/dev/null",
                          "-o",           "BatchMode=yes",
                          "-o",           "StrictHostKeyChecking=no",
                          "-o",           "UserKnownHostsFile=/dev/null",
                          "-o",           "IdentitiesOnly=yes",
                          "-o",           "ExitOnForwardFailure=yes",
                          "-i",           key.c_str(),
                          "-p",           port.c_str(),
                          "-L",           forward.c_str(),
                          login.c_str(),  nullptr};
    const pid_t ssh = spawnPeer(argv, local);
    if (ssh <= 0 || !accepts(local)) {
        state.SkipWithError("ssh -L did not start");
        stopPeer(ssh);
        return;
    }
    timeSmtplib(state, server, local, "1 session tls");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTunnelPdf));
    stopPeer(ssh);
}

// ---- POP3 beside poplib, both against the same Dovecot (tests/peers/dovecot_pop3.sh) ----

// Dovecot with a mailbox of a 20 MB message and 300 small ones (and the script's own first one),
// plain POP3 and POP3S under a self-signed certificate; made once for all the POP3 rows.
class Dovecot {
public:
    Dovecot() : m_dir(std::filesystem::temp_directory_path() / ("quorvel-pop3bench-" + std::to_string(getpid()))) {
        const std::filesystem::path seed = m_dir / "seed", pki = m_dir / "pki";
        std::filesystem::create_directories(seed);
        std::filesystem::create_directories(pki);
        std::filesystem::permissions(m_dir, std::filesystem::perms(0755));
        for (int i = 1; i <= 300; ++i)
            std::ofstream(seed / ("small-" + std::to_string(i) + ".msg"), std::ios::binary)
                << "Subject: small " << i << "\r\n\r\n"
                << std::string(2000, 's') << "\r\n.dot\r\n";
        {
            std::ofstream big(seed / "big.msg", std::ios::binary);
            big << "Subject: big\r\n\r\n";
            const std::string line = std::string(74, 'b') + "\r\n";
            for (size_t i = 0; i < kBig / line.size(); ++i)
                big << (i % 1000 == 0 ? "." : "") << line;
        }
        const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout " +
                                 (pki / "srv.key").string() + " -out " + (pki / "srv.crt").string() +
                                 " >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) return;
        m_port = freePort();
        m_pop3s = freePort();
        const std::string script = kSource + "/tests/peers/dovecot_pop3.sh", dir = (m_dir / "dc").string();
        const std::string port = std::to_string(m_port), pop3s = std::to_string(m_pop3s), pkiDir = pki.string(),
                          seedDir = seed.string();
        const char *argv[] = {"/bin/sh",
                              script.c_str(),
                              dir.c_str(),
                              pkiDir.c_str(),
                              port.c_str(),
                              pop3s.c_str(),
                              "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=",
                              "Dovecot ready.",
                              seedDir.c_str(),
                              nullptr};
        m_pid = spawnPeer(argv, m_pop3s);
    }
    ~Dovecot() {
        stopPeer(m_pid);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    static Dovecot &get() {
        static Dovecot d;
        return d;
    }
    bool ok() const { return m_pid > 0 && accepts(m_port) && accepts(m_pop3s); }
    int port(bool tls) const { return tls ? m_pop3s : m_port; }
    static constexpr size_t kBig = 20u << 20;

private:
    std::filesystem::path m_dir;
    pid_t m_pid = -1;
    int m_port = 0, m_pop3s = 0;
};

// A mail session logged in to the benchmark mailbox; the sizes listed.
ClsMailMan *popSession(bool tls) {
    ClsMailMan *mm = ClsMailMan::createNewObject();
    XString host("127.0.0.1"), user("ticket"), password("s3cret-P@ss");
    mm->put_MailHost(host);
    mm->put_MailPort(Dovecot::get().port(tls));
    mm->put_PopSsl(tls);
    mm->put_PopUsername(user);
    mm->put_PopPassword(password);
    LogNull log;
    SocketParams sp(nullptr);
    if (!mm->Pop3BeginSession(nullptr) || !mm->pop3Session().listAll(sp, log)) {
        mm->decRefCount();
        return nullptr;
    }
    return mm;
}

int bigMessage(Pop3 &pop) {
    for (const auto &entry : pop.m_msgSizes)
        if (entry.second >= 1 << 20) return entry.first;
    return -1;
}

void popRetrBig(benchmark::State &state, bool tls) {
    if (!Dovecot::get().ok()) {
        state.SkipWithError("dovecot did not start");
        return;
    }
    ClsMailMan *mm = popSession(tls);
    const int big = mm ? bigMessage(mm->pop3Session()) : -1;
    if (big < 0) {
        state.SkipWithError("no POP3 session");
        if (mm) mm->decRefCount();
        return;
    }
    DataBuffer mime;
    for (auto _ : state)
        if (!mm->FetchMimeByMsgnum(big, mime, nullptr)) state.SkipWithError("RETR failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * mime.getSize());
    mm->Pop3EndSession(nullptr);
    mm->decRefCount();
}

constexpr std::chrono::milliseconds kSessionGap{150};

void popSmall300(benchmark::State &state, bool tls) {
    if (!Dovecot::get().ok()) {
        state.SkipWithError("dovecot did not start");
        return;
    }
    int fetched = 0;
    for (auto _ : state) {
        // Each side's sessions are apart by the same quiet gap, untimed, in which Dovecot ends the
        // last session's processes, so that neither side times the other's teardown.
        state.PauseTiming();
        std::this_thread::sleep_for(kSessionGap);
        state.ResumeTiming();
        ClsMailMan *mm = popSession(tls);
        if (!mm) {
            state.SkipWithError("no POP3 session");
            return;
        }
        DataBuffer mime;
        fetched = 0;
        for (const auto &entry : mm->pop3Session().m_msgSizes)
            if (entry.second < 1 << 20 && mm->FetchMimeByMsgnum(entry.first, mime, nullptr)) ++fetched;
        mm->Pop3EndSession(nullptr);
        mm->decRefCount();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * fetched);
}

// One poplib process for the whole run, as ours is one process: it does the run's iterations in
// turn and prints the time of each, which the iterations read one by one.
void poplibRun(benchmark::State &state, bool tls, const std::string &what) {
    if (!Dovecot::get().ok()) {
        state.SkipWithError("dovecot did not start");
        return;
    }
    // Its glibc keeps its heap as the benchmarks' process does (bench/benchmain.cpp).
    const std::string cmd = "GLIBC_TUNABLES=glibc.malloc.trim_threshold=2147483647:glibc.malloc.mmap_max=0 "
                            "/usr/bin/python3 " +
                            kSource + "/bench/poplib_fetch.py " + std::to_string(Dovecot::get().port(tls)) +
                            (tls ? " ssl " : " plain ") + what + " " + std::to_string(state.max_iterations);
    std::FILE *p = popen(cmd.c_str(), "r");
    for (auto _ : state) {
        double seconds = 0;
        if (!p || std::fscanf(p, "%lf", &seconds) != 1) {
            state.SkipWithError("poplib run failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    if (p) pclose(p);
}

// poplib's RETRs of the big message in one session, as ours are.
void poplibRetrBig(benchmark::State &state, bool tls) {
    ClsMailMan *mm = Dovecot::get().ok() ? popSession(tls) : nullptr;
    const int big = mm ? bigMessage(mm->pop3Session()) : -1;
    if (mm) {
        mm->Pop3EndSession(nullptr);
        mm->decRefCount();
    }
    poplibRun(state, tls, "retr " + std::to_string(big));
    state.SetBytesProcessed(int64_t(state.iterations()) * Dovecot::kBig);
}

void Pop3_Retr20MB(benchmark::State &s) {
    popRetrBig(s, false);
}
void Poplib_Retr20MB(benchmark::State &s) {
    poplibRetrBig(s, false);
}
void Pop3_Retr20MB_Tls(benchmark::State &s) {
    popRetrBig(s, true);
}
void Poplib_Retr20MB_Tls(benchmark::State &s) {
    poplibRetrBig(s, true);
}
void Pop3_Small300_OneSession(benchmark::State &s) {
    popSmall300(s, false);
}
void Poplib_Small300_OneSession(benchmark::State &s) {
    poplibRun(s, false, "sessions " + std::to_string(kSessionGap.count()));
}
void Pop3_Small300_OneSession_Tls(benchmark::State &s) {
    popSmall300(s, true);
}
void Poplib_Small300_OneSession_Tls(benchmark::State &s) {
    poplibRun(s, true, "sessions " + std::to_string(kSessionGap.count()));
}

// Peak resident memory while the 20 MB message is fetched as MIME text and as an e-mail object,
// above what the process held before.
void Pop3_Retr20MB_PeakRss(benchmark::State &state) {
    ClsMailMan *mm = Dovecot::get().ok() ? popSession(false) : nullptr;
    const int big = mm ? bigMessage(mm->pop3Session()) : -1;
    if (big < 0) {
        state.SkipWithError("no POP3 session");
        if (mm) mm->decRefCount();
        return;
    }
    long mimeKb = 0, emailKb = 0;
    for (auto _ : state) {
        malloc_trim(0); // what earlier rows freed leaves the resident set, so the growth shows
        std::ofstream("/proc/self/clear_refs") << "5";
        long before = statusKb("VmRSS:");
        {
            DataBuffer mime;
            if (!mm->FetchMimeByMsgnum(big, mime, nullptr)) state.SkipWithError("RETR failed");
            mimeKb = statusKb("VmHWM:") - before;
        }
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";
        before = statusKb("VmRSS:");
        ClsEmail *email = mm->FetchByMsgnum(big, nullptr);
        if (!email) state.SkipWithError("RETR failed");
        emailKb = statusKb("VmHWM:") - before;
        if (email) email->decRefCount();
    }
    state.counters["messageMB"] = double(Dovecot::kBig) / (1 << 20);
    state.counters["mimePeakMB"] = double(mimeKb) / 1024;
    state.counters["emailPeakMB"] = double(emailKb) / 1024;
    mm->Pop3EndSession(nullptr);
    mm->decRefCount();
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
BENCHMARK(Mail_Tunnel40MB_Tls)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Smtplib_Tunnel40MB_Tls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Pop3_Retr20MB)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Poplib_Retr20MB)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Pop3_Retr20MB_Tls)->UseRealTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Poplib_Retr20MB_Tls)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(Pop3_Small300_OneSession)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Poplib_Small300_OneSession)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Pop3_Small300_OneSession_Tls)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Poplib_Small300_OneSession_Tls)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Pop3_Retr20MB_PeakRss)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
