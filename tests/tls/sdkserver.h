// A small TLS server of ours for the tests: a listening socket on 127.0.0.1 and a thread that takes
// connections one after the other, each within a bounded wait, makes each accepted connection a
// server's side with the test PKI's RSA identity, runs the server handshake, and serves it: it reads
// the client's request (up to a line feed, 64 KiB at most), answers with a small page naming the
// version and suite it negotiated, and closes with close_notify, reading the client's.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/netpeers.h"

namespace sarvik {
class Socket2;
class TlsServerIdentity;
} // namespace sarvik

namespace tlstest {

// The test PKI's leaf (srv: RSA-2048) with its key, and its intermediate, as a server identity
// with one reference for the caller; null when a file does not load.
sarvik::TlsServerIdentity *pkiServerIdentity(const testsupport::TestPki &pki, const std::string &leaf = "srv");

struct ServedConnection {
    bool handshake = false;
    int reason = 0; // the connect-fail reason of a failed handshake
    std::string version, suite;
    std::string request;
    bool renegotiated = false;
    bool pendingProtectionKept = false; // a pending protection pair outlived the key changes
    bool handshakeStateKept = false;    // the state of a handshake outlived it
    bool clientCloseNotify = false;
    std::string log; // every line, for failure messages
    std::vector<std::string> messages;
};

struct ServerOptions {
    int protocol = 0;            // the protocol-version code
    std::string allowedCiphers;  // AllowedCiphers
    std::string uncommonOptions; // UncommonOptions
    std::vector<std::string> caNames;
    int connections = 1;
    bool verbose = true;
    // Called on the serving thread with the connection and the event's value ("starting",
    // "finished") when a renegotiation starts and ends: what an application's monitor does.
    std::function<void(sarvik::Socket2 &, const char *)> onRenegotiate;
};

class SdkServer {
public:
    SdkServer() = default;
    ~SdkServer();
    SdkServer(const SdkServer &) = delete;
    SdkServer &operator=(const SdkServer &) = delete;

    // Listens and starts serving; false when the socket cannot listen. identity gets a reference.
    bool start(sarvik::TlsServerIdentity *identity, const ServerOptions &options);
    int port() const { return port_; }
    // Waits for the thread (each connection is bounded in time) and gives what it served.
    const std::vector<ServedConnection> &wait();

private:
    void serve();
    void serveOne(int fd, ServedConnection &out);

    sarvik::TlsServerIdentity *identity_ = nullptr;
    ServerOptions options_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<ServedConnection> served_;
};

// Starts the server with the test PKI's RSA identity; the PKI, or null with the reason in why.
const testsupport::TestPki *startWithPkiIdentity(SdkServer &server, const ServerOptions &options, std::string &why);

// The connection's lines that say why it failed, for expectations on the alert and the reason.
std::string summary(const ServedConnection &c);

// Our server against tests/peers/tls_scripted_client.py for one connection.
struct Scripted {
    // Serves the scripted client in the mode; false when the server or the client cannot run. The
    // client's one-line verdict ("alert 2 10", "page ...", "closed") goes to result.
    bool run(const std::string &mode, const ServerOptions &options = {});
    const ServedConnection &connection() const { return served.at(0); }
    std::string why, output, result;
    SdkServer server;
    std::vector<ServedConnection> served;
};

} // namespace tlstest
