// The libssl server process beside sarvik_server.cpp: the same accepts, full handshakes and
// report, for scripts/bench-ratios to compare the heap (and CPU) a server handshake costs.
//   libssl_server <leaf.pem> <leaf.key> <issuer.pem> <count>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "../alloccount.h"

// Loads a certificate chain into one context, listens on a loopback port and serves the requested
// number of connections strictly one after another. The port goes to stdout before the first
// accept, so whoever started the process can read it and then connect. A failed handshake still
// uses up one of the count and shows only in the exit status, whereas a failed accept ends the
// process at once.
int main(int argc, char **argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <leaf.pem> <leaf.key> <issuer.pem> <count>\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[4]);
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    // With neither tickets nor a session cache there is nothing to resume from, so each handshake
    // is a full one.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // DHE suites need parameters on the server side; this lets libssl choose them to suit the
    // certificate's key.
    SSL_CTX_set_dh_auto(ctx, 1);
    FILE *f = std::fopen(argv[3], "r");
    X509 *issuer = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    // The null test on issuer comes before the call that uses it. Once that call succeeds the
    // context owns issuer, so it is not freed separately.
    if (SSL_CTX_use_certificate_file(ctx, argv[1], SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1 || issuer == nullptr ||
        SSL_CTX_add_extra_chain_cert(ctx, issuer) != 1) {
        std::fprintf(stderr, "cannot load the chain\n");
        return 1;
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname writes it
    // back into a for the ready line.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 1;
    std::printf("ready %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    const alloccount::Snapshot before = alloccount::now();
    long failed = 0;
    for (long i = 0; i < count; ++i) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return 1;
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) ++failed;
        SSL_free(ssl);
        close(fd);
    }
    const alloccount::Snapshot after = alloccount::now();
    if (alloccount::available() && count > 0)
        std::printf("allocated_bytes_per_handshake %llu\n",
                    static_cast<unsigned long long>((after.allocatedBytes - before.allocatedBytes) / count));
    close(listener);
    SSL_CTX_free(ctx);
    return failed ? 1 : 0;
}
