// A small server process of ours: it listens on 127.0.0.1, prints "ready PORT", then accepts count
// connections one after the other, runs the full server handshake on each with the given chain and
// key and closes it, and reports the heap bytes each handshake allocated. scripts/bench-ratios
// (--server-handshakes) drives it with libssl_handshakes beside libssl_server.cpp and s_server.
//   sarvik_server <leaf.pem> <leaf.key> <issuer.pem> <count>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../alloccount.h"
#include "sdk/api/svstartup.h"
#include "sdk/core/log.h"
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

namespace {

// Reads in blocks until fread returns 0, so a 5,000-byte file arrives as 4,096 and then 904 bytes.
// A file that cannot be opened gives an empty string, just as an empty file does; the caller gets
// no separate signal.
std::string readAll(const char *path) {
    std::string out;
    if (FILE *f = std::fopen(path, "rb")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
            out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// The issuer goes in as an array of one, and the 1 after it must match that array's length. The
// caller tests the result for null and drops its reference with decRefCount.
TlsServerIdentity *loadIdentity(const char *leafPath, const char *keyPath, const char *issuerPath, LogBase &log) {
    const std::string leaf = readAll(leafPath), key = readAll(keyPath), issuer = readAll(issuerPath);
    const char *const issuers[] = {issuer.c_str()};
    return TlsServerIdentity::createFromPem(leaf.c_str(), key.c_str(), issuers, 1, log);
}

// Binds to port 0 so the kernel picks a free port, which getsockname reads back; returns -1 if a
// step fails. The ready line comes after listen, so a client that connects on seeing it waits in
// the backlog even before the first accept.
int listenLoopback() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    std::printf("ready %d\n", ntohs(a.sin_port));
    // A piped stdout is normally buffered in full, so without the flush a parent could wait for
    // the port while this process waits in accept.
    std::fflush(stdout);
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <leaf.pem> <leaf.key> <issuer.pem> <count>\n", argv[0]);
        return 2;
    }
    svStartup();
    LogNull log;
    TlsServerIdentity *id = loadIdentity(argv[1], argv[2], argv[3], log);
    const long count = std::atol(argv[4]);
    // Without an identity the listener is never opened and no ready line appears, so one test
    // below covers both failures.
    const int listener = id ? listenLoopback() : -1;
    if (listener < 0) {
        std::fprintf(stderr, "cannot serve\n");
        return 1;
    }
    _clsTls settings;
    // Taken once the identity and the listener exist, so their allocations stay out of the
    // per-handshake figure.
    const alloccount::Snapshot before = alloccount::now();
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return 1;
        Socket2 *s = Socket2::createNewObject();
        if (s == nullptr) return 1;
        s->adoptAcceptedSocket(fd);
        // The identity has to be on the channel before convertToTls runs the handshake below. The
        // cast is unchecked and relies on the channel really being a TlsChannel.
        static_cast<TlsChannel *>(s->getTlsChannel())->setServerIdentity(id);
        SocketParams sp(nullptr);
        // A failed handshake is only counted, so the socket is still closed and released and the
        // loop goes on to the next client.
        if (!s->convertToTls(StringBuffer(""), settings, 10000, sp, log)) ++failed;
        s->closeConnection(true, false, 1000, log, nullptr, true);
        s->decRefCount();
    }
    const alloccount::Snapshot after = alloccount::now();
    // The count test also guards the division, which drops the remainder: 1,000 bytes over 3
    // handshakes prints 333.
    if (alloccount::available() && count > 0)
        std::printf("allocated_bytes_per_handshake %llu\n",
                    static_cast<unsigned long long>((after.allocatedBytes - before.allocatedBytes) / count));
    close(listener);
    // One identity serves all the connections, so this reference is held until the loop is over.
    id->decRefCount();
    if (failed) std::fprintf(stderr, "%ld handshakes failed\n", failed);
    return failed ? 1 : 0;
}
