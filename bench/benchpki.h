// The self-signed signer or recipient of the CMS and S/MIME benchmarks: one key, known to libcrypto
// and to our code alike.
#pragma once

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace sarvik {
class Certificate;
}

namespace benchpki {

// A certificate of key (taken over) for the name CN=cn, valid for a day and signed with SHA-256, and
// the same certificate with the private key as our Certificate (one reference, this object's).
struct SelfSigned {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    sarvik::Certificate *ours = nullptr;

    SelfSigned(EVP_PKEY *generated, const char *cn, long serial);
    ~SelfSigned();
    SelfSigned(const SelfSigned &) = delete;
    SelfSigned &operator=(const SelfSigned &) = delete;
};

} // namespace benchpki
#endif
