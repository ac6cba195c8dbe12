/*
 * Builds a libcrypto certificate signed with its own key, then passes its DER form and the key's
 * to our code, so both sides hold the same identity. The constructor aborts through benchcheck
 * when a step fails, so a finished object has all three members set. The destructor releases them.
 */
#include "bench/benchpki.h"

#ifdef SARVIK_BENCH_OPENSSL
#include "bench/benchcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/certificate.h"

namespace benchpki {

SelfSigned::SelfSigned(EVP_PKEY *generated, const char *cn, long serial) : key(generated), cert(X509_new()) {
    benchcheck::require(key && cert, "key generation");
    X509_NAME *name = X509_get_subject_name(cert);
    // The steps stop at the first failure; signing comes last because the signature covers the
    // fields set before it. Version 2 means X.509 v3, as versions count from 0, and 86400 seconds
    // is the one day of validity.
    const bool made =
        X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), serial) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400) &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn), -1, -1, 0) ==
            1 &&
        X509_set_issuer_name(cert, name) == 1 && X509_set_pubkey(cert, key) == 1 &&
        X509_sign(cert, key, EVP_sha256()) > 0;
    benchcheck::require(made, "certificate");
    unsigned char *der = nullptr, *keyDer = nullptr;
    const int n = i2d_X509(cert, &der);
    const int keyLen = i2d_PrivateKey(key, &keyDer);
    sarvik::LogNull log;
    ours = n > 0 ? sarvik::certCreateFromDer(der, uint32_t(n), nullptr, log) : nullptr;
    sarvik::DataBuffer keyBuf;
    benchcheck::require(ours && keyLen > 0 && keyBuf.append(keyDer, size_t(keyLen)), "our certificate");
    benchcheck::require(ours->setPrivateKeyDer(keyBuf, log), "our private key");
    OPENSSL_free(der);
    OPENSSL_clear_free(keyDer, size_t(keyLen));
}

SelfSigned::~SelfSigned() {
    if (ours) ours->decRefCount();
    X509_free(cert);
    EVP_PKEY_free(key);
}

} // namespace benchpki
#endif
