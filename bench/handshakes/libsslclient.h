// The libssl client context the comparison programs share: the arguments <port> <root.pem> <count>
// <tls13|tls12> [cipher list [groups]], no session tickets, the root as the only trust, the peer
// verified. Null, with the reason on stderr, when the root cannot be read.
#pragma once

#include <cstdio>
#include <string>

#include <openssl/ssl.h>

namespace libsslclient {

inline SSL_CTX *newClientContext(int argc, char **argv) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (std::string(argv[4]) == "tls12") {
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        if (argc > 5) SSL_CTX_set_cipher_list(ctx, argv[5]);
    }
    if (argc > 6) SSL_CTX_set1_groups_list(ctx, argv[6]);
    if (SSL_CTX_load_verify_locations(ctx, argv[2], nullptr) != 1) {
        std::fprintf(stderr, "cannot trust %s\n", argv[2]);
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

} // namespace libsslclient
