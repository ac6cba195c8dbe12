/*
 * Runs a loopback TLS server on a thread of its own and records what happened on each accepted
 * connection, so that a test can check it afterwards. start() opens the listener and launches the
 * thread; serve() accepts in sequence, serveOne() does the handshake and servePage() the exchange,
 * both filling one ServedConnection. The records and the listener are shared with the thread
 * without a lock, so results are to be read only through wait(), which joins it first. Scripted
 * ties this to a Python client process for a single connection.
 */
#include "tls/sdkserver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/recordinglog.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlschannel.h"
#include "sdk/tls/tlsserveridentity.h"

using namespace sarvik;

namespace tlstest {

namespace {

// A connection that does not come within this wait ends the serving.
const int kAcceptWaitMs = 20000;
const uint32_t kIoWaitMs = 10000;

// The request, the page and both close_notify alerts. A client that closes without asking for
// anything (openssl's -reconnect) gets no page.
void servePage(Socket2 &sock, _clsTls &settings, SocketParams &sp, testsupport::RecordingLog &log,
               ServedConnection &out) {
    out.version = settings.m_negotiatedVersion.getString();
    out.suite = settings.m_negotiatedCipherSuite.getString();
    DataBuffer request;
    // Reading ends at a line feed, at 65536 bytes or at the first failed receive; what arrived
    // before a failure is kept as the request.
    while (!request.containsByte('\n') && request.getSize() < 65536 &&
           sock.receiveToBuffer(request, 65536, kIoWaitMs, sp, log)) {}
    out.request.assign(reinterpret_cast<const char *>(request.getData()), request.getSize());
    // Copied after the reads, so that a change they made to sp is seen.
    out.renegotiated = sp.m_sessionRenegotiated;
    // Leaving here also skips the close below, so clientCloseNotify stays false for such a client.
    if (out.request.empty()) return;
    const std::string body = "<p>served " + out.version + " " + out.suite + "</p>\n";
    const std::string page =
        "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    EXPECT_TRUE(sock.sendAllBytes(reinterpret_cast<const uint8_t *>(page.data()), static_cast<uint32_t>(page.size()),
                                  kIoWaitMs, log, sp))
        << log.all();
    out.clientCloseNotify = sock.closeConnection(false, true, 5000, log, nullptr, false);
}

// Hands the renegotiation's events of a served connection to the options' callback.
class RenegotiationEvent : public ProgressEvent {
public:
    // Keeps references only: the options and the socket must outlive the event.
    RenegotiationEvent(const ServerOptions &options, Socket2 &sock) : m_options(options), m_sock(sock) {}
    void peProgressInfo(const char *name, const char *value) override {
        if (m_options.onRenegotiate && std::string(name) == "TlsRenegotiate") m_options.onRenegotiate(m_sock, value);
    }

private:
    const ServerOptions &m_options;
    Socket2 &m_sock;
};

} // namespace

// The leaf's certificate and key and the one intermediate are read as PEM text. The caller owns
// the reference returned and must release it.
TlsServerIdentity *pkiServerIdentity(const testsupport::TestPki &pki, const std::string &leaf) {
    LogNull quiet;
    const std::string cert = testsupport::readFile(pki.file(leaf + ".crt"));
    const std::string key = testsupport::readFile(pki.file(leaf + ".key"));
    const std::string inter = testsupport::readFile(pki.file("inter.crt"));
    const char *const issuers[] = {inter.c_str()};
    return TlsServerIdentity::createFromPem(cert.c_str(), key.c_str(), issuers, 1, quiet);
}

// The thread uses identity_ while it serves, so it is joined before the reference is dropped.
SdkServer::~SdkServer() {
    wait();
    if (identity_) identity_->decRefCount();
}

bool SdkServer::start(TlsServerIdentity *identity, const ServerOptions &options) {
    if (identity == nullptr) return false;
    identity->incRefCount();
    identity_ = identity;
    options_ = options;
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and getsockname reads it back into the
    // same structure.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return false;
    port_ = ntohs(a.sin_port);
    // Launched last: the thread reads the identity, options and listener set above without a lock.
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Can be called again: a joined thread and a closed listener are skipped, and the same records are
// returned.
const std::vector<ServedConnection> &SdkServer::wait() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    return served_;
}

void SdkServer::serve() {
    for (int i = 0; i < options_.connections; ++i) {
        pollfd p{listener_, POLLIN, 0};
        // A timeout gives 0 and an error -1, and both end the serving. With connections = 3 and
        // two clients, served_ holds two records.
        if (poll(&p, 1, kAcceptWaitMs) != 1) return;
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        // The record is added before the handshake, so a failed one is reported too. The reference
        // stays good because nothing is added until serveOne returns.
        served_.emplace_back();
        serveOne(fd, served_.back());
    }
}

void SdkServer::serveOne(int fd, ServedConnection &out) {
    Socket2 *sock = Socket2::createNewObject();
    if (sock == nullptr) {
        close(fd);
        return;
    }
    sock->adoptAcceptedSocket(fd);
    TlsChannel &channel = *static_cast<TlsChannel *>(sock->getTlsChannel());
    channel.setServerIdentity(identity_);
    for (const std::string &name : options_.caNames)
        EXPECT_TRUE(channel.addAcceptableClientCaDn(name.c_str()));
    _clsTls settings;
    settings.m_tlsProtocol = options_.protocol;
    settings.m_allowedCiphers.setFromUtf8(options_.allowedCiphers.c_str());
    testsupport::RecordingLog log;
    log.setVerbose(options_.verbose);
    (void)log.uncommonOptions().append(options_.uncommonOptions.c_str());
    RenegotiationEvent event(options_, *sock);
    ProgressMonitor monitor(&event, 1, 100, 0);
    // The monitor is passed only when a callback is set; otherwise the handshake and page run
    // without one.
    SocketParams sp(options_.onRenegotiate ? &monitor : nullptr);
    out.handshake = sock->convertToTls(StringBuffer(""), settings, kIoWaitMs, sp, log);
    out.reason = sp.m_connectFailReason;
    if (out.handshake) {
        servePage(*sock, settings, sp, log, out);
        out.reason = sp.m_connectFailReason; // a failed renegotiation's
    }
    // The engine belongs to the socket's channel, so it is queried before the socket is released.
    out.pendingProtectionKept = channel.engine().hasPendingProtection();
    out.handshakeStateKept = channel.engine().handshakeState() != nullptr;
    sock->closeConnection(true, false, 300, log, nullptr, false);
    sock->decRefCount();
    // Taken after the close, so that lines logged while closing are included.
    out.log = log.all();
    out.messages = log.messages();
}

std::string summary(const ServedConnection &c) {
    std::string out = "reason " + std::to_string(c.reason) + "\n";
    for (const std::string &m : c.messages)
        if (m.rfind("E:", 0) == 0 || m.rfind("D:descrip", 0) == 0 || m.rfind("D:alert", 0) == 0) out += m + "\n";
    return out;
}

const testsupport::TestPki *startWithPkiIdentity(SdkServer &server, const ServerOptions &options, std::string &why) {
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (pki == nullptr) return nullptr;
    TlsServerIdentity *id = pkiServerIdentity(*pki);
    const bool started = server.start(id, options);
    // start() took its own reference, so this one is released whether or not it succeeded.
    if (id) id->decRefCount();
    if (started) return pki;
    why = "our server did not start";
    return nullptr;
}

bool Scripted::run(const std::string &mode, const ServerOptions &options) {
    const testsupport::TestPki *pki = startWithPkiIdentity(server, options, why);
    if (pki == nullptr) return false;
    const std::string command = "timeout 30 /usr/bin/python3 " + testsupport::peerScript("tls_scripted_client.py") +
                                " " + std::to_string(server.port()) + " " + mode + " " + pki->dir + " 2>&1";
    output += testsupport::runCommand(command);
    const size_t at = output.find("result: ");
    // Skips the 8 characters of the marker and stops before the line feed: in "result: closed"
    // plus a line feed, at is 0 and the line feed is at 14, so 14 - 0 - 8 = 6 characters remain.
    // Without a line feed the rest of the output is taken.
    result = at == std::string::npos ? "" : output.substr(at + 8, output.find('\n', at) - at - 8);
    served = server.wait();
    return served.size() == 1;
}

} // namespace tlstest
