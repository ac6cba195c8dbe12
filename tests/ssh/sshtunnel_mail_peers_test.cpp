// The mail session's SSH tunnel carrying POP3 and SMTP, against real servers on loopback: OpenSSH
// sshd (its debug log names the target of each direct-tcpip channel), Dovecot behind it for POP3S
// and STLS, aiosmtpd for SMTP over implicit TLS, sshd with PermitOpen refusing a target, and
// dropbear as a second SSH server. Also the key logins with ssh-keygen's keys and the pinned host
// key of the session's settings, and a scripted SMTP server (tests/peers/linescript.py) behind
// sshd reached over a link that stalls (tests/peers/hold_relay.py) or is slow
// (tests/peers/slow_link.py). Every login is the current user's, with a key.

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "net/holdrelay.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"
#include "ssh/sshtest.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace sarvik;
using testsupport::RecordingLog;

// A member of the suites' fixtures, so outside the anonymous namespace: one reference of a mail session, given back at
// the end of the scope.
class MailSessionRef {
public:
    MailSessionRef() : m_mm(ClsMailMan::createNewObject()) {}
    ~MailSessionRef() {
        if (m_mm) m_mm->decRefCount();
    }
    MailSessionRef(const MailSessionRef &) = delete;
    MailSessionRef &operator=(const MailSessionRef &) = delete;
    ClsMailMan *operator->() const { return m_mm; }
    bool ok() const { return m_mm != nullptr; }
    std::string lastLog() const {
        XString text;
        m_mm->get_LastErrorText(text);
        return text.getUtf8();
    }

private:
    ClsMailMan *m_mm;
};

namespace {

const char *const kPopPassword = "s3cret-P@ss"; // the test account of dovecot_pop3.sh and smtpd_test.py

// Dovecot (tests/peers/dovecot_pop3.sh) with its one message "Subject: first".
struct TunnelDovecot {
    bool start(const testsupport::TestPki &pki) {
        if (::chmod(dir.path().c_str(), 0755) != 0) return false; // dovecot's own users read below it
        const std::string cmd = "/bin/sh " + testsupport::peerScript("dovecot_pop3.sh") + " " + dir.file("dc") + " " +
                                pki.dir + " " + std::to_string(port) + " " + std::to_string(pop3s) +
                                " MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
        return peer.start(cmd, pop3s) && peer.running();
    }
    testsupport::TempDir dir;
    const int port = testsupport::freeTcpPort();
    const int pop3s = testsupport::freeTcpPort();
    testsupport::Peer peer;
};

// aiosmtpd with the test PKI's server certificate on an implicit-TLS port, its spool of its own.
struct TunnelSmtpd {
    bool start(const testsupport::TestPki &pki) {
        return peer.start("/usr/bin/python3 " + testsupport::peerScript("smtpd_test.py") + " " +
                              pki.file("srv.chain.crt") + " " + pki.file("srv.key") + " " + work.file("spool") + " " +
                              std::to_string(port) + " " + std::to_string(testsupport::freeTcpPort()),
                          0);
    }
    std::string spooled(int n) const {
        char name[16];
        std::snprintf(name, sizeof name, "spool/%04d.eml", n);
        return testsupport::readFile(work.file(name));
    }
    testsupport::TempDir work;
    const int port = testsupport::freeTcpPort();
    testsupport::Peer peer;
};

// The socket inodes of this process's open descriptors, with the descriptor of each.
std::map<std::string, int> ownSocketInodes() {
    std::map<std::string, int> inodes;
    DIR *d = opendir("/proc/self/fd");
    if (!d) return inodes;
    while (dirent *e = readdir(d)) {
        char target[64];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, static_cast<size_t>(n));
        if (t.rfind("socket:[", 0) == 0) inodes[t.substr(8, t.size() - 9)] = std::atoi(e->d_name);
    }
    closedir(d);
    return inodes;
}

// Established TCP connections to a loopback port (the kernel's table, as ss reads it): how many in
// all, and the descriptors of those that belong to this process.
struct LoopbackConnections {
    int all = 0;
    std::vector<int> ours;
};
LoopbackConnections connectionsTo(int port) {
    LoopbackConnections found;
    const std::map<std::string, int> own = ownSocketInodes();
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "01" || remote.size() < 5 || remote.substr(remote.size() - 5) != wanted) continue;
        ++found.all;
        const auto fd = own.find(inode);
        if (fd != own.end()) found.ours.push_back(fd->second);
    }
    return found;
}

// Watches, at each step of a send's progress, whether every connection of this process to the SSH
// server has TCP_NODELAY on.
class NoDelayWatch : public ProgressEvent {
public:
    explicit NoDelayWatch(int sshPort) : m_port(sshPort) {}
    void pePercentDone(unsigned, bool *) override {
        for (int fd : connectionsTo(m_port).ours) {
            int on = 0;
            socklen_t len = sizeof on;
            if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && !on) ++delayed;
        }
        ++steps;
    }
    int steps = 0;
    int delayed = 0;

private:
    const int m_port;
};

size_t countOf(const std::string &text, const std::string &line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++n;
    return n;
}

// A server logs after it answers: waits (bounded) for the count of a line to reach n.
bool serverLogged(const testsupport::Peer &peer, const std::string &line, size_t n = 1) {
    for (int i = 0; i < 400; ++i) {
        if (countOf(peer.output(), line) >= n) return true;
        usleep(25000);
    }
    return false;
}

// sshd's debug line for a direct-tcpip channel names its target so (sshd -e ends lines with CRLF).
std::string directTcpTarget(const char *host, int port) {
    return std::string(", target ") + host + " port " + std::to_string(port) + "\r\n";
}

// A mail session's tunnel to the SSH server, logged in as the current user with the Ed25519 user key.
bool openTunnel(MailSessionRef &mm, int sshPort) {
    RecordingLog log;
    ClsPrivateKey *key = sshlogin::userKeyObject("ed25519", log);
    if (!key) return false;
    XString host("127.0.0.1"), user(sshlogin::currentUser().c_str());
    const bool ok = mm->SshOpenTunnel(host, sshPort, nullptr) && mm->SshAuthenticatePk(user, *key, nullptr);
    key->decRefCount();
    return ok;
}

void pointPopAt(MailSessionRef &mm, int port, bool pop3s) {
    XString host("localhost"), user("ticket"), password(kPopPassword);
    mm->put_MailHost(host);
    mm->put_MailPort(port);
    mm->put_PopSsl(pop3s);
    mm->put_Pop3Stls(!pop3s);
    mm->put_PopUsername(user);
    mm->put_PopPassword(password);
    // Dovecot serves its leaf without the intermediate, so its certificate is not verified.
    mm->m_requireSslCertVerify = false;
}

void pointSmtpAt(MailSessionRef &mm, int port) {
    XString host("localhost"), user("ticket@example.test"), password(kPopPassword); // smtpd_test.py's account
    mm->put_SmtpUsername(user);
    mm->put_SmtpPassword(password);
    mm->put_SmtpHost(host);
    mm->put_SmtpPort(port);
    mm->put_SmtpSsl(true);
    mm->m_requireSslCertVerify = true;
}

bool sendOne(MailSessionRef &mm, const std::string &subject) {
    XString from("a@x.test"), to("b@y.test");
    XString mime(("From: a@x.test\r\nTo: b@y.test\r\nSubject: " + subject + "\r\n\r\nhello\r\n").c_str());
    return mm->SendMime(from, to, mime, nullptr);
}

// A POP3 session begun and the mailbox's first message fetched whole; the session stays open.
std::string fetchFirst(MailSessionRef &mm) {
    DataBuffer mime;
    if (!mm->Pop3BeginSession(nullptr)) return "(no session)";
    if (!mm->FetchMimeByMsgnum(1, mime, nullptr)) return "(fetch failed)";
    return std::string(reinterpret_cast<const char *>(mime.getData()), mime.getSize());
}

// The servers the tests need, or why they cannot run; the test PKI's root trusted for the scope.
struct MailPeers {
    MailPeers() : pki(testsupport::testPki(&why)), root(pki ? pki->file("ca.crt") : std::string()) {
        if (!pki) return;
        if (!root.ok)
            why = "the test root could not be trusted";
        else if (!dovecot.start(*pki))
            why = "dovecot did not start: " + dovecot.peer.output();
        else if (!smtpd.start(*pki))
            why = "aiosmtpd did not start: " + smtpd.peer.output();
    }
    std::string why;
    const testsupport::TestPki *pki;
    testsupport::TrustedTestRoot root;
    TunnelDovecot dovecot;
    TunnelSmtpd smtpd;
};

// A scripted SMTP server's steps for one connection that takes one mail, without AUTH.
std::vector<std::string> smtpTakingOneMail() {
    return {">220 smtp.test ESMTP", "<",       ">250 smtp.test", "<~MAIL FROM:.*", ">250 ok",
            "<~RCPT TO:.*",         ">250 ok", "<=DATA",         ">354 go ahead",  "<data",
            ">250 queued"};
}

// The mail session's SMTP settings for a scripted server in clear, without a login.
void pointSmtpAtScript(MailSessionRef &mm, int port) {
    XString host("127.0.0.1");
    mm->put_SmtpHost(host);
    mm->put_SmtpPort(port);
    mm->put_SmtpSsl(false);
}

// The whole messages (DATA blocks with their end) among the bytes a server received.
size_t mailsIn(const std::string &received) {
    return countOf(received, "\r\n.\r\n");
}

// Holds the link in front of the SSH server from the SMTP server's go-ahead for the data on, for
// the given time: the connection's socket takes nothing from the first byte of the body.
class StallAtBody : public ProgressEvent {
public:
    StallAtBody(nettest::HoldRelay &relay, int ms) : m_relay(relay), m_ms(ms) {}
    ~StallAtBody() override {
        if (m_releaser.joinable()) m_releaser.join();
    }
    void peProgressInfo(const char *name, const char *value) override {
        if (started || std::string(name) != "SmtpCmdResp" || std::string(value).rfind("354", 0) != 0) return;
        started = m_relay.hold(true);
        m_releaser = std::thread([this] {
            usleep(static_cast<useconds_t>(m_ms) * 1000);
            (void)m_relay.hold(false);
        });
    }
    bool started = false;

private:
    nettest::HoldRelay &m_relay;
    int m_ms;
    std::thread m_releaser;
};

#define SKIP_WITHOUT_MAIL_PEERS()                                                                                      \
    SKIP_WITHOUT_PEER("/usr/sbin/dovecot");                                                                            \
    SKIP_WITHOUT_MODULE("aiosmtpd")

} // namespace

// One sshd for the suite: the key files of ssh-keygen (all but the "unlisted" key) authorized for
// the current user.
class MailTunnelSshd : public sshlogin::ServerSuite<MailTunnelSshd> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = sshlogin::freshFolder("sshd-mailtunnel");
        if (dir_.empty() || !sshlogin::makeUserKeys()) return;
        peer_ = sshlogin::startServer("sshd_peer.sh", dir_, port_,
                                      "-o StrictModes=no -o AllowTcpForwarding=yes -o AuthorizedKeysFile=" +
                                          sshlogin::userKeyDir() + "/authorized_keys");
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
        ASSERT_TRUE(mm.ok());
    }

    MailSessionRef mm;
};

// Keys that ssh-keygen wrote, carried into a key object: the listed ones log in, the unlisted one
// is refused with the tunnel kept. The key does not reach the log.
TEST_F(MailTunnelSshd, PublicKeyLoginsWithKeyFiles) {
    struct Row {
        const char *file;
        bool accepted;
    };
    const Row rows[] = {{"ed25519", true}, {"rsa2048", true}, {"rsa4096", true}, {"unlisted", false}};
    const std::string accepted = "Accepted publickey for " + sshlogin::currentUser();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        RecordingLog log;
        ClsPrivateKey *key = sshlogin::userKeyObject(row.file, log);
        ASSERT_NE(key, nullptr) << log.all();

        const size_t before = countOf(peer_->output(), accepted);
        XString host("127.0.0.1"), user(sshlogin::currentUser().c_str());
        ASSERT_TRUE(mm->SshOpenTunnel(host, port_, nullptr)) << mm.lastLog();
        EXPECT_EQ(mm->SshAuthenticatePk(user, *key, nullptr), row.accepted) << mm.lastLog() << peer_->output();
        const std::string methodLog = mm.lastLog();
        key->decRefCount();
        if (row.accepted) {
            EXPECT_TRUE(serverLogged(*peer_, accepted, before + 1)) << peer_->output();
        } else {
            EXPECT_NE(methodLog.find("SSH publickey authentication failed."), std::string::npos) << methodLog;
            EXPECT_TRUE(mm->smtpConnection().isSshTunnel()) << "a refused key keeps the connection";
        }
        // No piece of the private key file's body shows in the log.
        const std::string pem = testsupport::readFile(sshlogin::userKeyDir() + "/" + row.file);
        const size_t body = pem.find('\n') + 1;
        EXPECT_EQ(methodLog.find(pem.substr(body, 40)), std::string::npos);
        EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
    }
}

// The pinned host key of the session's settings: another key ends the open before any login, so
// the password step finds no tunnel; the server's own key opens it.
TEST_F(MailTunnelSshd, PinnedHostKeyOfTheSession) {
    const std::string accepted = "Accepted publickey for " + sshlogin::currentUser();
    const size_t before = countOf(peer_->output(), accepted);
    ASSERT_TRUE(mm->m_expectedSshHostKeyFingerprint.setString("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    XString host("127.0.0.1"), user(sshlogin::currentUser().c_str()), password("any-password");
    EXPECT_FALSE(mm->SshOpenTunnel(host, port_, nullptr));
    const std::string openLog = mm.lastLog();
    EXPECT_NE(openLog.find("The server's host key is not the expected one."), std::string::npos) << openLog;
    EXPECT_FALSE(mm->smtpConnection().isSshTunnel());
    EXPECT_FALSE(mm->SshAuthenticatePw(user, password, nullptr)) << "no tunnel to log in on";

    const size_t at = openLog.find("receivedFingerprint: ");
    ASSERT_NE(at, std::string::npos) << openLog;
    const std::string serverKey = openLog.substr(at + 21, openLog.find_first_of("\r\n", at) - at - 21);
    ASSERT_TRUE(mm->m_expectedSshHostKeyFingerprint.setString(serverKey.c_str()));
    EXPECT_TRUE(openTunnel(mm, port_)) << mm.lastLog();
    EXPECT_TRUE(serverLogged(*peer_, accepted, before + 1)) << peer_->output();
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
    EXPECT_EQ(countOf(peer_->output(), accepted), before + 1) << "only the pinned key's connection logged in";
}

// POP3 through the tunnel: each connect is a direct-tcpip channel to Dovecot (sshd names the
// target), none of this process's sockets reaches Dovecot's port, and closing POP3 keeps the tunnel
// for a fetch over STLS and a mail. Closing the tunnel under a POP3 session says goodbye.
TEST_F(MailTunnelSshd, Pop3FetchesAndAMailThroughOneTunnel) {
    SKIP_WITHOUT_MAIL_PEERS();
    MailPeers peers;
    if (!peers.why.empty()) SKIP_OR_FAIL() << peers.why;
    ASSERT_TRUE(openTunnel(mm, port_)) << mm.lastLog();

    pointPopAt(mm, peers.dovecot.pop3s, true);
    EXPECT_NE(fetchFirst(mm).find("Subject: first"), std::string::npos) << mm.lastLog();
    EXPECT_TRUE(serverLogged(*peer_, directTcpTarget("localhost", peers.dovecot.pop3s))) << peer_->output();
    const LoopbackConnections during = connectionsTo(peers.dovecot.pop3s);
    EXPECT_EQ(during.all, 1) << "sshd's connection to Dovecot";
    EXPECT_TRUE(during.ours.empty()) << "the test process reached Dovecot directly";
    EXPECT_TRUE(mm->Pop3EndSession(nullptr)) << mm.lastLog();
    EXPECT_TRUE(mm->smtpConnection().isSshTunnel()) << "closing POP3 keeps the tunnel";

    pointPopAt(mm, peers.dovecot.port, false);
    EXPECT_NE(fetchFirst(mm).find("Subject: first"), std::string::npos) << mm.lastLog();
    EXPECT_TRUE(serverLogged(*peer_, directTcpTarget("localhost", peers.dovecot.port))) << peer_->output();
    EXPECT_TRUE(connectionsTo(peers.dovecot.port).ours.empty());
    EXPECT_TRUE(mm->Pop3EndSession(nullptr)) << mm.lastLog();

    pointSmtpAt(mm, peers.smtpd.port);
    ASSERT_TRUE(sendOne(mm, "after two fetches")) << mm.lastLog();
    EXPECT_NE(peers.smtpd.spooled(1).find("Subject: after two fetches"), std::string::npos);
    EXPECT_TRUE(serverLogged(*peer_, directTcpTarget("localhost", peers.smtpd.port))) << peer_->output();
    EXPECT_EQ(mm.lastLog().find(kPopPassword), std::string::npos);

    // Closed while a POP3 session runs inside it: the goodbye goes out, and POP3 then fails cleanly.
    pointPopAt(mm, peers.dovecot.pop3s, true);
    EXPECT_NE(fetchFirst(mm).find("Subject: first"), std::string::npos) << mm.lastLog();
    const size_t goodbyes = countOf(peer_->output(), "disconnect by application");
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
    EXPECT_TRUE(serverLogged(*peer_, "disconnect by application", goodbyes + 1)) << peer_->output();
    EXPECT_FALSE(mm->Pop3Noop(nullptr));
    EXPECT_FALSE(mm->smtpConnection().isSshTunnel());
}

// A large mail over TLS inside the tunnel: the SSH connection, shared by every channel and batching
// its own packets, keeps TCP_NODELAY on throughout (Nagle's algorithm there held each packet back
// for the peer's ACK), and each TLS record goes in one CHANNEL_DATA packet (they went in pieces of
// under 1 KB).
TEST_F(MailTunnelSshd, ALargeMailGoesInWholePacketsWithoutDelay) {
    SKIP_WITHOUT_MAIL_PEERS();
    MailPeers peers;
    if (!peers.why.empty()) SKIP_OR_FAIL() << peers.why;
    ASSERT_TRUE(openTunnel(mm, port_)) << mm.lastLog();
    auto *transport = dynamic_cast<SshTransportImpl *>(mm->smtpConnection().getSshTransport());
    ASSERT_NE(transport, nullptr);
    transport->m_sessionLogEnabled = true;
    pointSmtpAt(mm, peers.smtpd.port);
    XString from("a@x.test"), to("b@y.test");
    std::string body;
    for (int i = 0; i < 40000; ++i)
        body += "line " + std::to_string(i) + " of a mail large enough for a bulk send\r\n";
    XString mime(("From: a@x.test\r\nTo: b@y.test\r\nSubject: large\r\n\r\n" + body).c_str());
    NoDelayWatch watch(port_);
    ASSERT_TRUE(mm->SendMime(from, to, mime, &watch)) << mm.lastLog();
    EXPECT_GT(watch.steps, 10);
    EXPECT_EQ(watch.delayed, 0);
    const size_t packets = countOf(transport->m_sessionLog.getString(), "TRAN> CHANNEL_DATA");
    EXPECT_LT(packets, body.size() / 8000) << "TLS records of 16 KB, one packet each";
    EXPECT_NE(peers.smtpd.spooled(1).find("Subject: large"), std::string::npos);
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
}

// Channels the SSH server refuses, each with its own sshd: the refused connect fails with the
// server's reason in the log, and the tunnel still carries a POP3 fetch.
class MailTunnelRefusals : public ::testing::Test {};

TEST_F(MailTunnelRefusals, ARefusedChannelFailsOnlyThatConnect) {
    SKIP_WITHOUT_PEER("/usr/sbin/sshd");
    SKIP_WITHOUT_MAIL_PEERS();
    MailPeers peers;
    if (!peers.why.empty()) SKIP_OR_FAIL() << peers.why;
    ASSERT_TRUE(sshlogin::makeUserKeys());
    const int deadPort = testsupport::freeTcpPort();

    struct Row {
        const char *what;
        bool smtp; // else POP3
        int port;
        const char *serverReason; // the server's own text
        const char *meaning;      // of its reason code
    };
    const Row rows[] = {
        {"SMTP to a target outside PermitOpen", true, peers.smtpd.port, "open failed", "administratively prohibited"},
        {"POP3 to a permitted port where nothing listens", false, deadPort, "Connection refused", "connect failed"},
    };
    testsupport::TempDir dir;
    int sshPort = 0;
    // Only Dovecot's POP3S port and the dead port are open to channels.
    std::unique_ptr<testsupport::Peer> sshd(sshlogin::startServer(
        "sshd_peer.sh", dir.file("sshd"), sshPort,
        "-o StrictModes=no -o AuthorizedKeysFile=" + sshlogin::userKeyDir() +
            "/authorized_keys -o AllowTcpForwarding=yes -o 'PermitOpen=localhost:" +
            std::to_string(peers.dovecot.pop3s) + " localhost:" + std::to_string(deadPort) + "'"));
    ASSERT_NE(sshd, nullptr);
    MailSessionRef mm;
    ASSERT_TRUE(mm.ok());
    ASSERT_TRUE(openTunnel(mm, sshPort)) << mm.lastLog() << sshd->output();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        if (row.smtp) {
            pointSmtpAt(mm, row.port);
            EXPECT_FALSE(sendOne(mm, "refused"));
        } else {
            pointPopAt(mm, row.port, true);
            EXPECT_EQ(fetchFirst(mm), "(no session)");
        }
        const std::string log = mm.lastLog();
        EXPECT_NE(log.find("Failed to open direct-tcpip channel"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("failReason: ") + row.serverReason), std::string::npos) << log;
        EXPECT_NE(log.find(row.meaning), std::string::npos) << log;
        EXPECT_TRUE(mm->smtpConnection().isSshTunnel()) << "the tunnel stays";

        pointPopAt(mm, peers.dovecot.pop3s, true);
        EXPECT_NE(fetchFirst(mm).find("Subject: first"), std::string::npos) << mm.lastLog();
        EXPECT_TRUE(mm->Pop3EndSession(nullptr));
    }
    EXPECT_TRUE(serverLogged(*sshd, "but the request was denied")) << sshd->output();
    EXPECT_TRUE(serverLogged(*sshd, directTcpTarget("localhost", peers.dovecot.pop3s), 2)) << sshd->output();
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
}

// Dropbear as the SSH server (host keys from dropbearkey): one mail and one POP3 fetch through it.
TEST(MailTunnelDropbear, CarriesAMailAndAFetch) {
    SKIP_WITHOUT_PEER("/usr/sbin/dropbear");
    SKIP_WITHOUT_NSS_WRAPPER();
    SKIP_WITHOUT_MAIL_PEERS();
    MailPeers peers;
    if (!peers.why.empty()) SKIP_OR_FAIL() << peers.why;
    ASSERT_TRUE(sshlogin::makeUserKeys());
    testsupport::TempDir dir;
    const std::string env =
        sshlogin::ownHomeForDropbear(dir.file("account"), sshlogin::userKeyDir() + "/authorized_keys");
    ASSERT_FALSE(env.empty());
    int sshPort = 0;
    std::unique_ptr<testsupport::Peer> dropbear(
        sshlogin::startServer("dropbear_peer.sh", dir.file("db"), sshPort, std::string(), env));
    ASSERT_NE(dropbear, nullptr);

    MailSessionRef mm;
    ASSERT_TRUE(mm.ok());
    ASSERT_TRUE(openTunnel(mm, sshPort)) << mm.lastLog() << dropbear->output();
    pointSmtpAt(mm, peers.smtpd.port);
    ASSERT_TRUE(sendOne(mm, "through dropbear")) << mm.lastLog() << dropbear->output();
    EXPECT_NE(peers.smtpd.spooled(1).find("Subject: through dropbear"), std::string::npos);
    EXPECT_NE(mm.lastLog().find("TLS inside SSH Tunnel"), std::string::npos) << mm.lastLog();

    pointPopAt(mm, peers.dovecot.pop3s, true);
    EXPECT_NE(fetchFirst(mm).find("Subject: first"), std::string::npos) << mm.lastLog();
    EXPECT_TRUE(connectionsTo(peers.dovecot.pop3s).ours.empty());
    EXPECT_TRUE(mm->Pop3EndSession(nullptr));
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
}

// The session's socket takes nothing for 3 s from the first byte of a 50 KB message's body, its read
// time-out 2 s: the message and the end of its data go into the tunnel's connection whole, so the
// session reads the server's reply, and the server has the mail once. (Were a mail reported failed,
// the server would not have it, and the retry would give it the one copy.) Before, the send
// reported failure though the message and its end went out later: the server held the mail, and the
// retry sent it a second time.
TEST_F(MailTunnelSshd, AMailStalledAtItsBodyReachesTheServerOnceAndAsReported) {
    nettest::HoldRelay relay(port_);
    ASSERT_TRUE(relay.up) << relay.peer.output();
    testsupport::LineScript smtp;
    testsupport::LineScriptOptions options;
    options.quitReply = "221 bye";
    std::vector<std::string> steps = smtpTakingOneMail();
    steps.push_back("=");
    for (const std::string &step : smtpTakingOneMail())
        steps.push_back(step);
    ASSERT_TRUE(smtp.start(steps, options));
    ASSERT_TRUE(openTunnel(mm, relay.port())) << mm.lastLog();
    pointSmtpAtScript(mm, smtp.port());
    mm->put_ReadTimeoutMs(2000);
    mm->put_SoSndBuf(8192); // the tunnel's socket holds little
    std::string body;
    while (body.size() < 50000)
        body += "a line of the body of a mail held up on its way\r\n";
    XString from("a@x.test"), to("b@y.test");
    XString mime(("From: a@x.test\r\nTo: b@y.test\r\nSubject: stalled\r\n\r\n" + body).c_str());
    bool firstOk = false;
    {
        StallAtBody stall(relay, 3000);
        firstOk = mm->SendMime(from, to, mime, &stall);
        EXPECT_TRUE(stall.started);
    }
    EXPECT_TRUE(firstOk) << mm.lastLog();
    if (!firstOk) {
        // A retry, as the dispatcher's next scan would make. (The script serves its connections one
        // after another: the second begins once the first has ended, whole.)
        EXPECT_TRUE(mm->SendMime(from, to, mime, nullptr)) << mm.lastLog();
        EXPECT_EQ(mailsIn(smtp.received(1)), 0u) << "a mail reported failed reached the server";
    }
    EXPECT_EQ(mailsIn(smtp.received(1)) + mailsIn(smtp.received(2)), 1u) << smtp.events();
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
}

// A round trip of 80 ms in front of the SSH server: the session's close of its SMTP connection waits
// for the channel's CLOSE as it waits for a reply, within its read time-out, and reports the clean
// close as clean. Before, it waited 60 ms and failed with "Failed to readToClose." over any link
// slower than that.
TEST_F(MailTunnelSshd, TheSessionsCloseOverASlowLinkIsClean) {
    testsupport::Peer link;
    ASSERT_TRUE(link.start(
        "/usr/bin/python3 " + testsupport::peerScript("slow_link.py") + " " + std::to_string(port_) + " --delay 40", 0))
        << link.output();
    testsupport::LineScript smtp;
    testsupport::LineScriptOptions options;
    options.quitReply = "221 bye";
    ASSERT_TRUE(smtp.start(smtpTakingOneMail(), options));
    ASSERT_TRUE(openTunnel(mm, link.readyPort())) << mm.lastLog();
    pointSmtpAtScript(mm, smtp.port());
    ASSERT_TRUE(sendOne(mm, "over a slow link")) << mm.lastLog();
    auto *transport = dynamic_cast<SshTransportImpl *>(mm->smtpConnection().getSshTransport());
    ASSERT_NE(transport, nullptr);
    const int channel = mm->smtpConnection().m_socket->getSshChannelNum();
    RecordingLog log;
    SocketParams sp(nullptr);
    EXPECT_TRUE(mm->smtpConnection().closeSmtpSocket(sp, log)) << log.all();
    EXPECT_EQ(log.all().find("Failed to readToClose."), std::string::npos) << log.all();
    EXPECT_FALSE(transport->isChannelOpen(channel)) << "the server's CLOSE came";
    EXPECT_TRUE(mm->smtpConnection().isSshTunnel()) << "the tunnel stays";
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
}
