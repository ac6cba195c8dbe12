// A TLS 1.x client on loopback whose certificate's key is held outside memory (a key provider, a
// PKCS#11 token, a smart card), against an openssl s_server that asks for a client certificate; and
// our TLS server with such a key, against openssl s_client.
#pragma once

#include <string>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"

namespace sarvik {
class Certificate;
class Socket2;
} // namespace sarvik

namespace clientcert {

// openssl s_server with the test PKI's server identity, "-Verify 1" and the CA file as the only
// trust for client certificates, plus the extra options; port receives its port.
bool startServer(testsupport::Peer &server, int &port, const std::string &caFile, const std::string &options,
                 std::string &why);

// A client whose chain is the certificate, with its key wherever it is held.
class Client {
public:
    Client();
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    // False, with the chain's log lines in the log, when the certificate's key is nowhere.
    bool useCertificate(sarvik::Certificate &cert);
    bool connect(int port);
    // The server's page for "GET /" (it names the client certificate it accepted).
    std::string page();

    sarvik::_clsTls settings;
    sarvik::SocketParams sp{nullptr};
    testsupport::RecordingLog log;

private:
    sarvik::Socket2 *m_sock;
};

// One TLS 1.2 handshake of openssl s_client with our server on 127.0.0.1, whose identity is the
// certificate with its key wherever it is held. An ECDHE suite has the key sign the ServerKeyExchange;
// a suite of RSA key transport has it decrypt the pre-master secret.
struct ServedHandshake {
    bool server = false;           // our side finished the handshake
    bool client = false;           // s_client did
    std::string clientOutput;      // s_client's
    testsupport::RecordingLog log; // our server's
};
void serveOneHandshake(sarvik::Certificate &cert, const std::string &cipher, ServedHandshake &out);

} // namespace clientcert
