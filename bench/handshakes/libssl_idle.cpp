// The libssl client process beside sarvik_idle.cpp: the same verified connections, held open and
// idle, then closed, with the same heap report.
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

int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <port> <root.pem> <count> <tls13|tls12> [cipher list]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[3]);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (std::string(argv[4]) == "tls12") {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        if (argc > 5) SSL_CTX_set_cipher_list(ctx, argv[5]);
    }
    if (SSL_CTX_load_verify_locations(ctx, argv[2], nullptr) != 1) {
        std::fprintf(stderr, "cannot trust %s\n", argv[2]);
        return 1;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    std::vector<std::pair<SSL *, int>> open;
    open.reserve(static_cast<size_t>(count > 0 ? count : 0));
    uint64_t peakPerHandshake = 0;
    int64_t held = 0;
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
        // The first connection also pays the process's one-time set-up: the others are counted.
        if (i == 0 && count > 1) continue;
        if (alloccount::peakAboveReset() > peakPerHandshake) peakPerHandshake = alloccount::peakAboveReset();
        held += alloccount::liveAboveReset();
    }
    const long counted = count > 1 ? count - 1 : count;
    if (rc == 0 && alloccount::available() && counted > 0)
        std::printf("heap_per_idle_connection %lld\npeak_heap_per_handshake %llu\n",
                    static_cast<long long>(held / counted), static_cast<unsigned long long>(peakPerHandshake));
    for (auto &c : open) {
        SSL_shutdown(c.first);
        SSL_free(c.first);
        close(c.second);
    }
    SSL_CTX_free(ctx);
    return rc;
}
