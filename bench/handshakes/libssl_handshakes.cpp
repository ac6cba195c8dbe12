// The libssl client process beside sarvik_handshakes.cpp: the same handshakes, verification and
// report, for scripts/bench-ratios to time as whole commands.
//   libssl_handshakes <port> <root.pem> <count> <tls13|tls12> [cipher list [groups]]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <openssl/ssl.h>

#include "../alloccount.h"
#include "../benchnet.h"
#include "libsslclient.h"

// One context, built once from the arguments, serves a loop that connects, handshakes and tears
// down each connection before starting the next, so no two are open together. The heap counters
// are read just before and just after that loop, which keeps the context's own setup out of the
// figure. The first failed handshake ends the run with status 1 and no report.
int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <port> <root.pem> <count> <tls13|tls12> [cipher list [groups]]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[3]);
    SSL_CTX *ctx = libsslclient::newClientContext(argc, argv);
    if (!ctx) return 1;
    const alloccount::Snapshot before = alloccount::now();
    for (long i = 0; i < count; ++i) {
        const int fd = benchnet::connectLoopback(port);
        SSL *ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
        bool ok = false;
        if (ssl) {
            SSL_set_fd(ssl, fd);
            // This only sends the wanted name to the server (SNI); the SSL_set1_host call after it
            // is what makes verification compare the certificate with that name.
            SSL_set_tlsext_host_name(ssl, "localhost");
            SSL_set1_host(ssl, "localhost");
            ok = SSL_connect(ssl) == 1;
            SSL_free(ssl);
        }
        // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
        if (fd >= 0) close(fd);
        if (!ok) {
            std::fprintf(stderr, "handshake %ld failed\n", i + 1);
            return 1;
        }
    }
    const alloccount::Snapshot after = alloccount::now();
    if (alloccount::available() && count > 0)
        std::printf("allocated_bytes_per_handshake %llu\n",
                    static_cast<unsigned long long>((after.allocatedBytes - before.allocatedBytes) / count));
    SSL_CTX_free(ctx);
    return 0;
}
