// The loopback peers that the TLS, mail and HTTP tests build on: the test PKI as openssl sees it,
// openssl and GnuTLS servers answering their own clients with it, nginx and aiosmtpd answering
// our plain connections, and the recording relay.
#include <fstream>

#include "net/nettest.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/loggedsocket2.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using testsupport::Peer;
using testsupport::runCommand;

namespace {

const testsupport::TestPki *pkiOrSkip(std::string *why) {
    const testsupport::TestPki *pki = testsupport::testPki(why);
    return pki;
}

#define REQUIRE_PKI(pki)                                                                                               \
    std::string why_pki;                                                                                               \
    const testsupport::TestPki *pki = pkiOrSkip(&why_pki);                                                             \
    if (!pki) {                                                                                                        \
        SKIP_OR_FAIL() << why_pki;                                                                                     \
    }

} // namespace

TEST(TestPeers, PkiAsOpensslSeesIt) {
    SKIP_WITHOUT_PEER("openssl");
    REQUIRE_PKI(pki);
    struct Case {
        const char *leaf;
        const char *extra; // verify options
        bool ok;
        const char *error;
    } cases[] = {
        {"srv.crt", "", true, ""},
        {"srv-p256.crt", "", true, ""},
        {"srv-p384.crt", "", true, ""},
        {"srv-pss.crt", "", true, ""},
        {"client.crt", "-purpose sslclient", true, ""},
        {"srv.crt", "-verify_hostname localhost", true, ""},
        {"wronghost.crt", "-verify_hostname localhost", false, "hostname mismatch"},
        {"expired.crt", "", false, "certificate has expired"},
        {"future.crt", "", false, "certificate is not yet valid"},
        {"unknownroot.crt", "", false, "unable to get local issuer certificate"},
        {"cafalse-leaf.crt", "-untrusted " /* notca appended below */, false, "invalid CA certificate"},
    };
    for (const auto &c : cases) {
        std::string extra = c.extra;
        if (extra == "-untrusted ") extra += pki->file("notca.crt");
        int rc = 0;
        const std::string out = runCommand("openssl verify -CAfile " + pki->file("ca.crt") + " -untrusted " +
                                               pki->file("inter.crt") + " " + extra + " " + pki->file(c.leaf) + " 2>&1",
                                           &rc);
        EXPECT_EQ(rc == 0, c.ok) << c.leaf << ": " << out;
        if (!c.ok) {
            EXPECT_NE(out.find(c.error), std::string::npos) << c.leaf << ": " << out;
        }
    }
}

TEST(TestPeers, OpensslAndGnutlsServersAnswerTheirClients) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("gnutls-serv");
    REQUIRE_PKI(pki);
    const int p1 = testsupport::freeTcpPort();
    Peer sServer;
    ASSERT_TRUE(sServer.start("openssl s_server -accept 127.0.0.1:" + std::to_string(p1) + " -cert " +
                                  pki->file("srv.crt") + " -cert_chain " + pki->file("inter.crt") + " -key " +
                                  pki->file("srv.key") + " -www -quiet",
                              p1))
        << sServer.output();
    int rc = 0;
    std::string out = runCommand("echo | openssl s_client -connect 127.0.0.1:" + std::to_string(p1) + " -CAfile " +
                                     pki->file("ca.crt") + " -verify_return_error -servername localhost 2>&1",
                                 &rc);
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;

    const int p2 = testsupport::freeTcpPort();
    Peer gnutls;
    ASSERT_TRUE(gnutls.start("gnutls-serv --http --port " + std::to_string(p2) + " --x509certfile " +
                                 pki->file("srv-p256.chain.crt") + " --x509keyfile " + pki->file("srv-p256.key"),
                             p2))
        << gnutls.output();
    out = runCommand(
        "echo | gnutls-cli --x509cafile " + pki->file("ca.crt") + " -p " + std::to_string(p2) + " localhost 2>&1", &rc);
    EXPECT_NE(out.find("Handshake was completed"), std::string::npos) << out;
}

TEST(TestPeers, NginxServesAPlainConnection) {
    SKIP_WITHOUT_PEER("nginx");
    REQUIRE_PKI(pki);
    testsupport::TempDir work;
    runCommand("mkdir -p " + work.file("html"));
    std::ofstream(work.file("html/index.html")) << "<p>tickets</p>\n";
    runCommand("chmod -R a+rX " + work.path()); // nginx workers run as an unprivileged user
    const int https = testsupport::freeTcpPort(), http = testsupport::freeTcpPort();
    std::string conf = testsupport::readFile(testsupport::peerScript("nginx.conf.in"));
    for (const auto &[key, value] :
         std::vector<std::pair<std::string, std::string>>{{"@WORK@", work.path()},
                                                          {"@PKI@", pki->dir},
                                                          {"@HTTPS_PORT@", std::to_string(https)},
                                                          {"@HTTP_PORT@", std::to_string(http)}}) {
        for (size_t at; (at = conf.find(key)) != std::string::npos;)
            conf.replace(at, key.size(), value);
    }
    std::ofstream(work.file("nginx.conf")) << conf;
    Peer nginx;
    ASSERT_TRUE(nginx.start("nginx -p " + work.path() + " -c " + work.file("nginx.conf") + " -e stderr", http))
        << nginx.output();

    Socket2Ref s(Socket2::createNewObject());
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("localhost"), http, false, settings, 5000, sp, log));
    const std::string req = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(s->sendAllBytes(reinterpret_cast<const uint8_t *>(req.data()), uint32_t(req.size()), 5000, log, sp));
    StringBuffer match("\r\n\r\n"), headers;
    ASSERT_TRUE(s->receiveUntilMatchSb(match, headers, 5000, sp, log));
    EXPECT_EQ(nettest::str(headers).rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << nettest::str(headers);
}

TEST(TestPeers, AiosmtpdGreetsThroughTheRecordingRelay) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    REQUIRE_PKI(pki);
    if (runCommand("/usr/bin/python3 -c 'import aiosmtpd' 2>&1").find("Error") != std::string::npos) {
        SKIP_OR_FAIL() << "python3-aiosmtpd is not installed";
    }
    testsupport::TempDir work;
    const int smtps = testsupport::freeTcpPort(), submission = testsupport::freeTcpPort();
    Peer smtpd;
    ASSERT_TRUE(smtpd.start("/usr/bin/python3 " + testsupport::peerScript("smtpd_test.py") + " " +
                                pki->file("srv.chain.crt") + " " + pki->file("srv.key") + " " + work.file("spool") +
                                " " + std::to_string(smtps) + " " + std::to_string(submission),
                            0))
        << smtpd.output();
    Peer relay;
    ASSERT_TRUE(relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " +
                                std::to_string(submission) + " " + work.file("rec"),
                            0))
        << relay.output();

    LoggedSocket2 ls;
    ls.m_keepSessionLog = true;
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull log;
    ASSERT_TRUE(ls.connectSocket(StringBuffer("127.0.0.1"), relay.readyPort(), false, settings, 5000, sp, log));
    StringBuffer crlf("\r\n"), line;
    ASSERT_TRUE(ls.receiveUntilMatchSb(crlf, line, 5000, sp, log));
    EXPECT_EQ(nettest::str(line).rfind("220 ", 0), 0u) << nettest::str(line);
    const std::string ehlo = "EHLO client.quorvel.test\r\n";
    ASSERT_TRUE(ls.sendAllBytes(reinterpret_cast<const uint8_t *>(ehlo.data()), uint32_t(ehlo.size()), 5000, log, sp));
    StringBuffer last("250 "), reply;
    ASSERT_TRUE(ls.receiveUntilMatchSb(last, reply, 5000, sp, log));
    ASSERT_TRUE(ls.receiveUntilMatchSb(crlf, line, 5000, sp, log));
    EXPECT_NE(nettest::str(reply).find("STARTTLS"), std::string::npos) << nettest::str(reply);
    ls.closeSocket(false, false, 100, log, nullptr, false);
    EXPECT_EQ(testsupport::readFile(work.file("rec.c2s")), ehlo);
}
