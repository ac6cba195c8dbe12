/*
 * Connects over TLS with a client certificate to an openssl s_server on the loopback address and
 * fetches its status page. startServer launches the server and reports the reason on failure. On a
 * Client, useCertificate comes before connect, which passes the settings to the socket, and page
 * then uses that connection.
 */
#include "pki/clientcerttest.h"

#include "common/testsupport.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/socket2.h"
#include "sdk/pki/certchain.h"

namespace clientcert {

bool startServer(testsupport::Peer &server, int &port, const std::string &caFile, const std::string &options,
                 std::string &why) {
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) return false;
    port = testsupport::freeTcpPort();
    // -Verify makes the server demand a client certificate, and -www makes it answer with a status
    // page.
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
    // Reads until the peer's close notification or a failed read, so a timeout returns what has
    // arrived so far.
    while (!sp.m_closeNotifyReceived && m_sock->receiveToBuffer(all, 65536, 10000, sp, log)) {}
    return std::string(reinterpret_cast<const char *>(all.getData()), all.getSize());
}

} // namespace clientcert
