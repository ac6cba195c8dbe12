#include "pki/cert/clientcerttest.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/socket2.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/tls/tlschannel.h"
#include "sdk/tls/tlsserveridentity.h"

namespace clientcert {

namespace {

// A listening socket on 127.0.0.1 and its port; -1 when it cannot listen.
int listenOnLoopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind takes a free one from the kernel and getsockname reads it back
    // into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// The server's side of one connection, accepted within a bounded wait.
void serveHandshake(int listener, sarvik::TlsServerIdentity &identity, ServedHandshake &out) {
    pollfd p{listener, POLLIN, 0};
    // Without this wait a client that never arrives would leave accept blocked and the caller's
    // join hanging.
    if (poll(&p, 1, 30000) != 1) return;
    const int fd = accept(listener, nullptr, nullptr);
    sarvik::Socket2 *sock = fd >= 0 ? sarvik::Socket2::createNewObject() : nullptr;
    if (!sock) {
        // Only here is the raw descriptor closed directly; once adopted, it is closed through the
        // socket object.
        if (fd >= 0) close(fd);
        return;
    }
    sock->adoptAcceptedSocket(fd);
    static_cast<sarvik::TlsChannel *>(sock->getTlsChannel())->setServerIdentity(&identity);
    sarvik::_clsTls settings;
    sarvik::SocketParams sp(nullptr);
    out.server = sock->convertToTls(sarvik::StringBuffer(""), settings, 10000, sp, out.log);
    // s_client closes once its input ends; closing first would race it into "unexpected eof".
    sarvik::LogNull quiet;
    sarvik::DataBuffer drained;
    // Ends on a failed handshake, the peer's close_notify, 64 KiB of data or a failed read, whose
    // messages go to quiet and not to out.log.
    while (out.server && !sp.m_closeNotifyReceived && drained.getSize() < 65536 &&
           sock->receiveToBuffer(drained, 4096, 10000, sp, quiet)) {}
    sock->closeConnection(true, false, 300, out.log, nullptr, false);
    sock->decRefCount();
}

} // namespace

void serveOneHandshake(sarvik::Certificate &cert, const std::string &cipher, ServedHandshake &out) {
    out.log.setVerbose(true);
    sarvik::SharedCertChain *chain = sarvik::SharedCertChain::createFromCertWithKey(cert, nullptr, nullptr, out.log);
    sarvik::TlsServerIdentity *identity = sarvik::TlsServerIdentity::createFromChain(chain, out.log);
    if (chain) chain->decRefCount();
    int port = 0;
    const int listener = identity ? listenOnLoopback(port) : -1;
    if (listener >= 0) {
        // The thread borrows listener, identity and out by reference, so the join has to come
        // before any of them is closed or released.
        std::thread server([&] { serveHandshake(listener, *identity, out); });
        int rc = 0;
        // The empty input makes s_client finish right after the handshake, and the timeout bounds
        // it if the server never answers.
        out.clientOutput =
            testsupport::runCommand("timeout 30 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                        " -tls1_2 -cipher " + cipher + " -brief </dev/null 2>&1",
                                    &rc);
        out.client = rc == 0 && out.clientOutput.find("CONNECTION ESTABLISHED") != std::string::npos;
        server.join();
        close(listener);
    }
    if (identity) identity->decRefCount();
}

bool startServer(testsupport::Peer &server, int &port, const std::string &caFile, const std::string &options,
                 std::string &why) {
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) return false;
    port = testsupport::freeTcpPort();
    // With -www the server answers a GET with a status page, which Client::page reads.
    if (server.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -www -quiet -cert " +
                         pki->file("srv.crt") + " -key " + pki->file("srv.key") + " -Verify 1 -CAfile " + caFile + " " +
                         options,
                     port))
        return true;
    why = server.output();
    return false;
}

Client::Client() : m_sock(sarvik::Socket2::createNewObject()) {
    log.setVerbose(true);
}

Client::~Client() {
    if (m_sock) m_sock->decRefCount();
}

bool Client::useCertificate(sarvik::Certificate &cert) {
    sarvik::SharedCertChain *chain = sarvik::SharedCertChain::createFromCertWithKey(cert, nullptr, nullptr, log);
    if (!chain) return false;
    // Takes effect only for a connect made afterwards.
    settings.setClientCertChain(chain);
    chain->decRefCount();
    return true;
}

bool Client::connect(int port) {
    return m_sock->socket2Connect(sarvik::StringBuffer("127.0.0.1"), port, true, settings, 10000, sp, log);
}

std::string Client::page() {
    const std::string get = "GET / HTTP/1.0\r\n\r\n";
    sarvik::DataBuffer all;
    if (!m_sock->sendAllBytes(reinterpret_cast<const uint8_t *>(get.data()), uint32_t(get.size()), 10000, log, sp))
        return "";
    // HTTP/1.0 has the server close after its reply, which ends the loop; a failed read ends it
    // too and returns what came so far.
    while (!sp.m_closeNotifyReceived && m_sock->receiveToBuffer(all, 65536, 10000, sp, log)) {}
    return std::string(reinterpret_cast<const char *>(all.getData()), all.getSize());
}

} // namespace clientcert
