// CMS decryption speed beside libcrypto: 1 MiB of AES-256-CBC EnvelopedData made by CMS_encrypt to
// one RSA-2048 recipient, opened from its DER by each side: our loadPkcs7Der and unEnvelopeEncrypted
// with the key in the certificate collection, libcrypto's d2i_CMS_ContentInfo and CMS_decrypt with
// the key and certificate. Both must return the original bytes before timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "benchcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/pkcs7.h"
#include "sdk/pki/systemcerts.h"
#endif

namespace {

#ifdef SARVIK_BENCH_OPENSSL
using namespace sarvik;

const size_t kContentBytes = 1 << 20;

// The recipient (a self-signed RSA-2048 certificate and its key), the content and the message.
struct Envelope {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    std::vector<unsigned char> content, der;
};

X509 *selfSigned(EVP_PKEY *key) {
    X509 *cert = X509_new();
    X509_NAME *name = X509_NAME_new();
    bool ok = cert && name && X509_set_version(cert, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(cert), 0x5eed) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char *>("Bench Recipient"), -1, -1, 0) == 1 &&
              X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400) &&
              X509_set_pubkey(cert, key) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
    X509_NAME_free(name);
    benchcheck::require(ok, "libcrypto recipient certificate");
    return cert;
}

const Envelope &envelope() {
    static Envelope *e = [] {
        auto *made = new Envelope;
        made->key = EVP_RSA_gen(2048);
        benchcheck::require(made->key != nullptr, "libcrypto RSA-2048 key");
        made->cert = selfSigned(made->key);
        made->content.resize(kContentBytes);
        for (size_t i = 0; i < made->content.size(); ++i)
            made->content[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
        STACK_OF(X509) *recipients = sk_X509_new_null();
        sk_X509_push(recipients, made->cert);
        BIO *in = BIO_new_mem_buf(made->content.data(), static_cast<int>(made->content.size()));
        CMS_ContentInfo *cms = CMS_encrypt(recipients, in, EVP_aes_256_cbc(), CMS_BINARY);
        benchcheck::require(cms != nullptr, "CMS_encrypt");
        unsigned char *der = nullptr;
        const int len = i2d_CMS_ContentInfo(cms, &der);
        benchcheck::require(len > 0, "i2d_CMS_ContentInfo");
        made->der.assign(der, der + len);
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        sk_X509_free(recipients);
        return made;
    }();
    return *e;
}

// A collection holding the recipient's certificate with its private key.
SystemCerts *recipientCollection(const Envelope &e) {
    LogNull log;
    unsigned char *certDer = nullptr, *keyDer = nullptr;
    const int certLen = i2d_X509(e.cert, &certDer);
    const int keyLen = i2d_PrivateKey(e.key, &keyDer);
    benchcheck::require(certLen > 0 && keyLen > 0, "recipient DER");
    SystemCerts *certs = SystemCerts::createNewObject();
    benchcheck::require(certs != nullptr, "collection");
    certs->incRefCount();
    Certificate *cert = createFromBinary(certDer, static_cast<uint32_t>(certLen), nullptr, log);
    benchcheck::require(cert != nullptr, "our certificate");
    cert->incRefCount();
    DataBuffer key;
    benchcheck::require(key.append(keyDer, static_cast<size_t>(keyLen)), "key DER");
    benchcheck::require(cert->setPrivateKeyDer(key, log) && certs->addCertificate_2(cert, log), "our key");
    cert->decRefCount();
    OPENSSL_free(certDer);
    OPENSSL_clear_free(keyDer, static_cast<size_t>(keyLen));
    return certs;
}

bool oursDecrypt(const DataBuffer &der, SystemCerts &certs, DataBuffer &out) {
    LogNull log;
    Pkcs7 p7;
    bool useMsCryptoApi = false, keyNotExportable = false;
    DataBuffer certDer;
    return p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, nullptr, log) &&
           p7.unEnvelopeEncrypted(certs, out, certDer, keyNotExportable, log);
}

void Ours_CmsDecryptAes256Cbc(benchmark::State &state) {
    const Envelope &e = envelope();
    SystemCerts *certs = recipientCollection(e);
    DataBuffer der, out;
    benchcheck::require(der.append(e.der.data(), e.der.size()), "message");
    benchcheck::require(oursDecrypt(der, *certs, out), "our CMS decryption");
    benchcheck::requireSame(out.getData(), out.getSize(), e.content.data(), e.content.size(), "our plaintext");
    for (auto _ : state) {
        if (!oursDecrypt(der, *certs, out)) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kContentBytes));
    certs->decRefCount();
}

bool libcryptoDecrypt(const Envelope &e, std::vector<unsigned char> &out) {
    const unsigned char *p = e.der.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(e.der.size()));
    BIO *sink = BIO_new(BIO_s_mem());
    const bool ok = cms && sink && CMS_decrypt(cms, e.key, e.cert, nullptr, sink, CMS_BINARY) == 1;
    char *data = nullptr;
    const long len = ok ? BIO_get_mem_data(sink, &data) : 0;
    out.assign(data, data + (len > 0 ? len : 0));
    BIO_free(sink);
    CMS_ContentInfo_free(cms);
    return ok;
}

void Libcrypto_CmsDecryptAes256Cbc(benchmark::State &state) {
    const Envelope &e = envelope();
    std::vector<unsigned char> out;
    benchcheck::require(libcryptoDecrypt(e, out), "CMS_decrypt");
    benchcheck::requireSame(out.data(), out.size(), e.content.data(), e.content.size(), "libcrypto plaintext");
    for (auto _ : state) {
        if (!libcryptoDecrypt(e, out)) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kContentBytes));
}

BENCHMARK(Ours_CmsDecryptAes256Cbc)->Unit(benchmark::kMicrosecond);
BENCHMARK(Libcrypto_CmsDecryptAes256Cbc)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
