// A connection's SSH tunnel against OpenSSH sshd on loopback, logging in as the current user with a
// key: the tunnel and its logins through Socket2 (a refused password keeps the connection for a
// key), the pinned host key, the DISCONNECT that only the transport's last holder sends, and the
// mail session's tunnel for its SMTP connections.

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "sdk/core/xstring.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mail/smtpconn.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/schannel.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/sshseam.h"
#include "sdk/pubkey/clsprivatekey.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"
#include "ssh/sshtest.h"

#include <unistd.h>

#include <string>

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// aiosmtpd with the test PKI's server certificate on an implicit-TLS port, its spool in a folder of
// its own, and the PKI's root trusted for the scope.
struct TlsSmtpd {
    explicit TlsSmtpd(const testsupport::TestPki &pki) : root(pki.file("ca.crt")) {
        up =
            root.ok && peer.start("/usr/bin/python3 " + testsupport::peerScript("smtpd_test.py") + " " +
                                      pki.file("srv.chain.crt") + " " + pki.file("srv.key") + " " + work.file("spool") +
                                      " " + std::to_string(port) + " " + std::to_string(testsupport::freeTcpPort()),
                                  0);
    }
    testsupport::TempDir work;
    const int port = testsupport::freeTcpPort();
    testsupport::Peer peer;
    testsupport::TrustedTestRoot root;
    bool up = false;
};

std::string connectionType(Socket2 &s) {
    RecordingLog log;
    s.logConnectionType(log);
    return log.lines.empty() ? "" : log.lines.back();
}

// Sends a line and gives the reply up to the line that ends with `last` (a CRLF by default).
std::string exchange(Socket2 &s, const std::string &line, const char *last, SocketParams &sp, LogBase &log) {
    if (!line.empty() && !s.sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()),
                                         static_cast<uint32_t>(line.size()), 5000, log, sp))
        return "(send failed)";
    StringBuffer match(last), reply, crlf("\r\n"), rest;
    if (!s.receiveUntilMatchSb(match, reply, 5000, sp, log)) return "(no reply)";
    if (std::string(last) != "\r\n" && s.receiveUntilMatchSb(crlf, rest, 5000, sp, log)) (void)reply.appendSb(rest);
    return reply.getString();
}

} // namespace

// Passwords are on, so that a refused one shows; the current user's password is not known here, so
// none is accepted.
class SshdTunnel : public sshlogin::ServerSuite<SshdTunnel> {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = sshlogin::freshFolder("sshd-tunnel");
        if (dir_.empty() || !sshlogin::makeUserKeys()) return;
        peer_ = sshlogin::startServer("sshd_peer.sh", dir_, port_,
                                      "-o PasswordAuthentication=yes -o StrictModes=no -o AuthorizedKeysFile=" +
                                          sshlogin::userKeyDir() + "/authorized_keys");
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(peer_, nullptr) << "sshd did not start";
        settings.m_connectTimeoutMs = 10000;
        s->setIdleTimeoutMs(20000);
    }

    bool openTunnel() {
        XString host("127.0.0.1");
        return s->sshTunnel(host, port_, settings, log, sp);
    }
    bool keyLogin() {
        XString user(kUser.c_str());
        _svPublicKey key;
        return sshlogin::loadUserKey("ed25519", key, log) && s->sshAuthenticatePk(user, nullptr, key, log, sp);
    }

    // sshd logs a login after answering it: wait (bounded) for the count of a line to reach n.
    static bool serverSaid(const std::string &line, size_t n = 1) {
        for (int i = 0; i < 400; ++i) {
            if (occurrences(peer_->output(), line) >= n) return true;
            usleep(25000);
        }
        return false;
    }
    static size_t occurrences(const std::string &text, const std::string &line) {
        size_t n = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    }

    inline static const std::string kUser = sshlogin::currentUser();
    RcRef<Socket2> s{Socket2::createNewObject()};
    _clsTls settings;
    SocketParams sp{nullptr};
    RecordingLog log;
};

TEST_F(SshdTunnel, AKeyAfterARefusedPassword) {
    ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
    EXPECT_EQ(s->getConnectionKind(), Socket2::kSshChannel);
    EXPECT_TRUE(s->isConnected(false, log));
    EXPECT_FALSE(s->isConnected(true, log)) << "no channel yet";

    XString user(kUser.c_str()), wrong("not-the-password");
    EXPECT_FALSE(s->sshAuthenticatePw(user, wrong, log, sp));
    EXPECT_TRUE(log.hasError("SSH password authentication failed."));
    ASSERT_NE(s->getSshTransport(), nullptr) << "a refused password keeps the connection";

    EXPECT_TRUE(keyLogin()) << log.all() << peer_->output();
    EXPECT_TRUE(serverSaid("Failed password for " + kUser)) << peer_->output();
    EXPECT_TRUE(serverSaid("Accepted publickey for " + kUser)) << peer_->output();
    EXPECT_EQ(log.all().find("not-the-password"), std::string::npos);
}

// Two connections on one transport (the mail session's SMTP and POP3): the first close lets go,
// the last one says goodbye, as sshd's log shows.
TEST_F(SshdTunnel, OnlyTheLastHolderDisconnects) {
    const size_t goodbyesBefore = occurrences(peer_->output(), "disconnect by application");
    ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
    ASSERT_TRUE(keyLogin()) << log.all() << peer_->output();
    EXPECT_TRUE(serverSaid("Accepted publickey for " + kUser));

    SshTransport *shared = s->getSshTransport();
    RcRef<Socket2> pop(Socket2::createNewObject());
    shared->incRefCount();
    pop->attachSshChannel(shared, -1);
    EXPECT_TRUE(s->sshCloseTunnel(sp, log));
    EXPECT_EQ(s->getSshTransport(), nullptr);
    EXPECT_TRUE(pop->isConnected(false, log)) << "the first close leaves the shared connection up";
    EXPECT_EQ(occurrences(peer_->output(), "disconnect by application"), goodbyesBefore);
    EXPECT_TRUE(pop->sshCloseTunnel(sp, log));
    EXPECT_TRUE(serverSaid("disconnect by application", goodbyesBefore + 1)) << peer_->output();
}

// The tunnel's keep-alive, on the test's clock: an empty IGNORE once more than 20 s passed without a
// send, and none before. The server takes it and still answers the goodbye.
TEST_F(SshdTunnel, AnIdleTunnelSendsAnIgnoreAfterTwentySeconds) {
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
    ASSERT_TRUE(keyLogin()) << log.all() << peer_->output();
    auto *t = dynamic_cast<SshTransportImpl *>(s->getSshTransport());
    ASSERT_NE(t, nullptr);
    t->m_sessionLogEnabled = true;
    const auto ignoresSent = [t] { return occurrences(t->m_sessionLog.getString(), "TRAN> IGNORE"); };

    clock.advance(20000);
    (void)s->pollDataAvailable(sp, log);
    EXPECT_EQ(ignoresSent(), 0u) << "20 s exactly is not yet idle";
    clock.advance(1);
    (void)s->pollDataAvailable(sp, log);
    EXPECT_EQ(ignoresSent(), 1u);
    (void)s->pollDataAvailable(sp, log);
    EXPECT_EQ(ignoresSent(), 1u) << "the IGNORE was a send: the next one is 20 s away";
    EXPECT_TRUE(s->isConnected(false, log));
    EXPECT_TRUE(s->sshCloseTunnel(sp, log));
    EXPECT_TRUE(serverSaid("disconnect by application")) << peer_->output();
}

// The pinned key from the connection settings decides: another key fails the tunnel, the server's
// own passes.
TEST_F(SshdTunnel, PinnedHostKey) {
    ASSERT_TRUE(
        settings.m_expectedSshHostKeyFingerprint.setString("SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"));
    EXPECT_FALSE(openTunnel());
    EXPECT_TRUE(log.hasError("The server's host key is not the expected one.")) << log.all();
    EXPECT_EQ(s->getConnectionKind(), Socket2::kPlainTcp);
    EXPECT_EQ(s->getSshTransport(), nullptr);

    const std::string serverKey = log.data("receivedFingerprint");
    ASSERT_EQ(serverKey.rfind("SHA256:", 0), 0u) << log.all();
    ASSERT_TRUE(settings.m_expectedSshHostKeyFingerprint.setString(serverKey.c_str()));
    log.clear();
    EXPECT_TRUE(openTunnel()) << log.all();
}

// Channels through the tunnel: an echo in clear, then implicit TLS with verification to aiosmtpd.
// Closing a channel keeps the tunnel, and the next channel's number is one higher.
TEST_F(SshdTunnel, ChannelsToAnEchoAndToSmtpOverTls) {
    SKIP_WITHOUT_PEER("/usr/bin/socat");
    SKIP_WITHOUT_MODULE("aiosmtpd");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) SKIP_OR_FAIL() << why;
    ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
    ASSERT_TRUE(keyLogin()) << log.all() << peer_->output();

    const int echoPort = testsupport::freeTcpPort();
    testsupport::Peer echo;
    ASSERT_TRUE(echo.start("socat TCP-LISTEN:" + std::to_string(echoPort) + ",bind=127.0.0.1,reuseaddr,fork EXEC:cat",
                           echoPort))
        << echo.output();
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), echoPort, false, settings, 5000, sp, log))
        << log.all() << peer_->output();
    const int first = s->getSshChannelNum();
    EXPECT_GE(first, 100);
    EXPECT_EQ(connectionType(*s.get()), "D:ConnectionType=TCP inside SSH Tunnel");
    log.clear();
    EXPECT_EQ(exchange(*s.get(), "ping through the tunnel\r\n", "\r\n", sp, log), "ping through the tunnel\r\n")
        << log.all();
    EXPECT_TRUE(s->closeConnection(false, true, 1000, log, nullptr, false));
    EXPECT_EQ(s->getSshChannelNum(), -1);
    EXPECT_TRUE(s->isConnected(false, log)) << "closing the channel keeps the tunnel";

    TlsSmtpd smtpd(*pki);
    ASSERT_TRUE(smtpd.up) << smtpd.peer.output();
    settings.m_requireSslCertVerify = true;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("localhost"), smtpd.port, true, settings, 5000, sp, log)) << log.all();
    EXPECT_EQ(s->getSshChannelNum(), first + 1);
    EXPECT_EQ(s->getTlsChannel()->getTunnelChannelNumber(), first + 1);
    EXPECT_EQ(connectionType(*s.get()), "D:ConnectionType=TLS inside SSH Tunnel");
    EXPECT_EQ(exchange(*s.get(), "", "\r\n", sp, log).rfind("220 ", 0), 0u);
    EXPECT_EQ(exchange(*s.get(), "EHLO client.quorvel.test\r\n", "250 ", sp, log).rfind("250-", 0), 0u);
    EXPECT_EQ(exchange(*s.get(), "QUIT\r\n", "\r\n", sp, log).rfind("221", 0), 0u);
    EXPECT_TRUE(s->sshCloseTunnel(sp, log));
    EXPECT_TRUE(serverSaid("disconnect by application")) << peer_->output();
}

// HTTPS to nginx through the tunnel, the certificate verified: a GET written by hand gets the page.
TEST_F(SshdTunnel, HttpsToNginxThroughTheTunnel) {
    std::string why;
    testsupport::Nginx nginx;
    if (!nginx.start(&why)) SKIP_OR_FAIL() << why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
    ASSERT_TRUE(keyLogin()) << log.all() << peer_->output();

    testsupport::TrustedTestRoot root(pki->file("ca.crt"));
    ASSERT_TRUE(root.ok);
    settings.m_requireSslCertVerify = true;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("localhost"), nginx.httpsPort(), true, settings, 5000, sp, log))
        << log.all();
    EXPECT_EQ(connectionType(*s.get()), "D:ConnectionType=TLS inside SSH Tunnel");
    const std::string get = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(s->sendAllBytes(reinterpret_cast<const uint8_t *>(get.data()), static_cast<uint32_t>(get.size()), 5000,
                                log, sp));
    StringBuffer headEnd("\r\n\r\n"), headers;
    ASSERT_TRUE(s->receiveUntilMatchSb(headEnd, headers, 5000, sp, log)) << log.all();
    const std::string head = headers.getString();
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head << log.all();
    EXPECT_NE(head.find("Content-Length: 15\r\n"), std::string::npos) << head;
    StringBuffer end("</p>\n"), body;
    ASSERT_TRUE(s->receiveUntilMatchSb(end, body, 5000, sp, log)) << log.all();
    EXPECT_STREQ(body.getString(), "<p>tickets</p>\n");
    EXPECT_TRUE(s->sshCloseTunnel(sp, log));
}

// The mail session's tunnel: two mails over implicit TLS (verified) to aiosmtpd, each on its own
// channel of one SSH connection that outlives each SMTP close; the DISCONNECT goes out when the
// tunnel is closed, and a second close finds none.
TEST_F(SshdTunnel, MailSessionSendsEachMailOnANewChannelOfOneTunnel) {
    SKIP_WITHOUT_MODULE("aiosmtpd");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) SKIP_OR_FAIL() << why;
    TlsSmtpd smtpd(*pki);
    ASSERT_TRUE(smtpd.up) << smtpd.peer.output();
    // The server's log is the suite's: the logins of this test are those after this point.
    const std::string accepted = "Accepted publickey for " + kUser;
    const size_t acceptedBefore = occurrences(peer_->output(), accepted);

    RcRef<ClsMailMan> mm{ClsMailMan::createNewObject()};
    ASSERT_TRUE(mm.get());
    RcRef<ClsPrivateKey> key{sshlogin::userKeyObject("ed25519", log)};
    ASSERT_TRUE(key.get()) << log.all();
    XString host("127.0.0.1"), user(kUser.c_str()), error;
    EXPECT_FALSE(mm->SshAuthenticatePk(user, *key.get(), nullptr)) << "no tunnel yet";
    ASSERT_TRUE(mm->SshOpenTunnel(host, port_, nullptr)) << (mm->get_LastErrorText(error), error.getUtf8());
    ASSERT_TRUE(mm->SshAuthenticatePk(user, *key.get(), nullptr)) << (mm->get_LastErrorText(error), error.getUtf8());

    XString smtpHost("localhost"), from("a@x.test"), to("b@y.test");
    mm->put_SmtpHost(smtpHost);
    mm->put_SmtpPort(smtpd.port);
    mm->put_SmtpSsl(true);
    mm->m_requireSslCertVerify = true;
    XString smtpUser("ticket@example.test"), smtpPassword("s3cret-P@ss");
    mm->put_SmtpUsername(smtpUser);
    mm->put_SmtpPassword(smtpPassword);
    int channels[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        XString mime(
            ("From: a@x.test\r\nTo: b@y.test\r\nSubject: tunnelled " + std::to_string(i + 1) + "\r\n\r\nhello\r\n")
                .c_str());
        ASSERT_TRUE(mm->SendMime(from, to, mime, nullptr)) << (mm->get_LastErrorText(error), error.getUtf8());
        Socket2 *smtp = mm->smtpConnection().m_socket;
        ASSERT_NE(smtp, nullptr);
        channels[i] = smtp->getSshChannelNum();
        EXPECT_EQ(connectionType(*smtp), "D:ConnectionType=TLS inside SSH Tunnel");
        ASSERT_TRUE(mm->CloseSmtpConnection(nullptr, log)) << log.all();
        EXPECT_TRUE(mm->smtpConnection().isSshTunnel()) << "the tunnel outlives the SMTP connection";
    }
    EXPECT_GE(channels[0], 100);
    EXPECT_EQ(channels[1], channels[0] + 1);
    EXPECT_NE(testsupport::readFile(smtpd.work.file("spool/0002.eml")).find("Subject: tunnelled 2"), std::string::npos);
    EXPECT_TRUE(serverSaid(accepted, acceptedBefore + 1));
    EXPECT_EQ(occurrences(peer_->output(), accepted), acceptedBefore + 1);

    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
    EXPECT_TRUE(serverSaid("disconnect by application")) << peer_->output();
    EXPECT_FALSE(mm->smtpConnection().isSshTunnel());
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
}

// No SSH server at the port: the open fails and the SMTP side is left without a tunnel; a key
// object without a key fails before any traffic.
TEST_F(SshdTunnel, MailSessionTunnelFailures) {
    RcRef<ClsMailMan> mm{ClsMailMan::createNewObject()};
    ASSERT_TRUE(mm.get());
    XString host("127.0.0.1"), user(kUser.c_str()), error;
    EXPECT_FALSE(mm->SshOpenTunnel(host, testsupport::freeTcpPort(), nullptr));
    EXPECT_FALSE(mm->smtpConnection().isSshTunnel());
    mm->get_LastErrorText(error);
    EXPECT_NE(std::string(error.getUtf8()).find("Failed."), std::string::npos) << error.getUtf8();

    RcRef<ClsPrivateKey> noKey{ClsPrivateKey::createNewObject()};
    ASSERT_TRUE(noKey.get());
    ASSERT_TRUE(mm->SshOpenTunnel(host, port_, nullptr));
    EXPECT_FALSE(mm->SshAuthenticatePk(user, *noKey.get(), nullptr));
    mm->get_LastErrorText(error);
    EXPECT_NE(std::string(error.getUtf8()).find("Not a recognized key type..."), std::string::npos) << error.getUtf8();
    EXPECT_TRUE(mm->SshCloseTunnel(nullptr));
}

// The TLS peer half-closes after its answer (a FIN without close_notify): a receive reports the
// connection closed at once, directly and through the tunnel alike, and the next fails at once too.
// Before, through the tunnel the channel's EOF was never reported: every receive waited out its
// time-out.
TEST_F(SshdTunnel, APeersHalfCloseEndsTlsReceivesThroughTheTunnelAsDirectly) {
    for (const bool tunnel : {false, true}) {
        SCOPED_TRACE(tunnel ? "through the tunnel" : "direct");
        testsupport::LineScript peer;
        testsupport::LineScriptOptions options;
        options.tls = true;
        ASSERT_TRUE(peer.start({"!tls", "<", ">hello", "!shutdown", "!recv-all"}, options));
        RcRef<Socket2> direct{Socket2::createNewObject()};
        Socket2 *conn = tunnel ? s.get() : direct.get();
        if (tunnel) {
            ASSERT_TRUE(openTunnel()) << log.all() << peer_->output();
            ASSERT_TRUE(keyLogin()) << log.all() << peer_->output();
        }
        ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), peer.port(), true, settings, 5000, sp, log))
            << log.all();
        EXPECT_EQ(exchange(*conn, "hi\r\n", "\r\n", sp, log), "hello\r\n") << log.all();
        for (const bool first : {true, false}) {
            DataBuffer more;
            SocketParams rsp(nullptr);
            EXPECT_FALSE(conn->receiveToBuffer(more, 4096, 5000, rsp, log));
            EXPECT_TRUE(rsp.m_connectionClosed || !first) << log.all();
            EXPECT_FALSE(rsp.m_timedOut) << log.all();
            EXPECT_EQ(more.getSize(), 0u);
        }
        (void)conn->closeConnection(false, true, 1000, log, nullptr, false);
    }
}
