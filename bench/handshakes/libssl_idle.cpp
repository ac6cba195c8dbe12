// The libssl client process beside sarvik_idle.cpp: the same verified connections, held open and
// idle (their buffers released, SSL_MODE_RELEASE_BUFFERS), then closed, with the same heap report.
//   libssl_idle <port> <root.pem> <count> <tls13|tls12> [cipher list]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "../alloccount.h"
#include "../benchnet.h"
#include "libsslclient.h"

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <port> <root.pem> <count> <tls13|tls12> [cipher list]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[3]);
    SSL_CTX *ctx = libsslclient::newClientContext(argc, argv);
    if (!ctx) return 1;
    // libssl's documented way for a connection to free its record buffers while it is idle.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    std::vector<std::pair<SSL *, int>> open;
    open.reserve(static_cast<size_t>(count > 0 ? count : 0));
    alloccount::IdleTally tally;
    int rc = 0;
    for (long i = 0; i < count; ++i) {
        alloccount::resetPeak();
        const int fd = benchnet::connectLoopback(port);
        SSL *ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
        if (ssl) {
            SSL_set_fd(ssl, fd);
            SSL_set_tlsext_host_name(ssl, "localhost");
            SSL_set1_host(ssl, "localhost");
        }
        if (!ssl || SSL_connect(ssl) != 1) {
            std::fprintf(stderr, "connection %ld failed\n", i + 1);
            if (ssl) SSL_free(ssl);
            if (fd >= 0) close(fd);
            rc = 1;
            break;
        }
        open.emplace_back(ssl, fd);
        tally.add(i, count);
    }
    if (rc == 0) tally.print(count);
    for (auto &c : open) {
        SSL_shutdown(c.first);
        SSL_free(c.first);
        close(c.second);
    }
    SSL_CTX_free(ctx);
    return rc;
}
