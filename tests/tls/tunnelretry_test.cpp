// TLS through an SSH tunnel (sshd) after a handshake that failed inside its channel: the server at
// the channel's end answered with no TLS (tests/peers/tcp_echo.py sends the ClientHello back). The
// connection's next connect through the same tunnel opens a channel of its own and its TLS to
// openssl s_server works. Before, the failed channel kept the tunnel, and every later connect
// through it failed until the application opened the tunnel again (a mail session's retry after a
// handshake that timed out failed as well).

#include "tls/tlstest.h"

#include <string>

#include "common/netpeers.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "tls/sshdtunnel.h"

using namespace sarvik;
using namespace tlstest;

TEST(TlsTunnelRetry, AConnectAfterAHandshakeFailedInsideTheTunnelOpensAChannelOfItsOwn) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    SKIP_WITHOUT_PEER("/usr/sbin/sshd");
    TunnelSshd *sshd = tunnelSshd();
    ASSERT_NE(sshd, nullptr) << "sshd did not start";
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::Peer echo, server;
    ASSERT_TRUE(echo.start("/usr/bin/python3 " + testsupport::peerScript("tcp_echo.py"), 0)) << echo.output();
    const int port = testsupport::freeTcpPort();
    ASSERT_TRUE(server.start("openssl s_server -quiet -rev -num_tickets 0 -accept 127.0.0.1:" + std::to_string(port) +
                                 " -cert " + pki->file("srv.crt") + " -key " + pki->file("srv.key"),
                             port))
        << server.output();

    RcRef<Socket2> s{Socket2::createNewObject()};
    ASSERT_TRUE(s);
    _clsTls settings;
    RecordingLog failed;
    SocketParams sp(nullptr);
    ASSERT_FALSE(tlsThroughTunnel(*sshd, *s, echo.readyPort(), settings, sp, failed));
    ASSERT_TRUE(s->isSshTunnel()) << failed.all(); // the tunnel came up, the TLS in its channel failed

    RecordingLog log;
    SocketParams again(nullptr);
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), port, true, settings, 10000, again, log)) << log.all();
    const std::string line = "through a channel of its own\n";
    ASSERT_TRUE(s->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()), static_cast<uint32_t>(line.size()),
                                10000, log, again))
        << log.all();
    DataBuffer in;
    bool ok = true;
    while (ok && in.getSize() < line.size())
        ok = s->receiveToBuffer(in, 4096, 10000, again, log);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(in.getData()), in.getSize()),
              std::string(line.rbegin() + 1, line.rend()) + "\n")
        << log.all();
    (void)s->sshCloseTunnel(again, log);
}
