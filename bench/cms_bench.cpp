// CMS decryption speed beside libcrypto: 1 MiB of AES-256-CBC EnvelopedData made by CMS_encrypt to
// one RSA-2048 recipient, opened from its DER by each side: our loadPkcs7Der and unEnvelopeEncrypted
// with the key in the certificate collection, libcrypto's d2i_CMS_ContentInfo and CMS_decrypt with
// the key and certificate into a memory BIO. Both must return the original bytes before timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bench/benchcheck.h"
#include "bench/benchpki.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/pkcs7.h"
#endif

namespace {

#ifdef SARVIK_BENCH_OPENSSL
using namespace sarvik;

const size_t kContentBytes = 1 << 20;

// The recipient (a self-signed RSA-2048 certificate and its key), the content and the message.
struct Envelope : benchpki::SelfSigned {
    Envelope() : SelfSigned(EVP_RSA_gen(2048), "Bench Recipient", 0x5eed) {}
    std::vector<unsigned char> content, der;
};

const Envelope &envelope() {
    static Envelope *e = [] {
        auto *made = new Envelope;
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
    SystemCerts *certs = SystemCerts::createNewObject();
    benchcheck::require(certs != nullptr, "collection");
    benchcheck::require(certs->addCertificate_2(e.ours, log), "our key");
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
    DataBuffer der;
    benchcheck::require(der.append(e.der.data(), e.der.size()), "message");
    {
        DataBuffer out;
        benchcheck::require(oursDecrypt(der, *certs, out), "our CMS decryption");
        benchcheck::requireSame(out.getData(), out.getSize(), e.content.data(), e.content.size(), "our plaintext");
    }
    for (auto _ : state) {
        DataBuffer out; // a new output for each message, as libcrypto's is a new BIO
        if (!oursDecrypt(der, *certs, out)) state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kContentBytes));
    certs->decRefCount();
}

// CMS_decrypt into a new memory BIO, where the plaintext stays: the caller reads it there, as ours
// is read from its new output buffer, with no further copy on either side.
BIO *libcryptoDecrypt(const Envelope &e) {
    const unsigned char *p = e.der.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(e.der.size()));
    BIO *sink = BIO_new(BIO_s_mem());
    const bool ok = cms && sink && CMS_decrypt(cms, e.key, e.cert, nullptr, sink, CMS_BINARY) == 1;
    CMS_ContentInfo_free(cms);
    if (ok) return sink;
    BIO_free(sink);
    return nullptr;
}

void Libcrypto_CmsDecryptAes256Cbc(benchmark::State &state) {
    const Envelope &e = envelope();
    {
        BIO *sink = libcryptoDecrypt(e);
        char *data = nullptr;
        const long len = sink ? BIO_get_mem_data(sink, &data) : 0;
        benchcheck::require(sink != nullptr, "CMS_decrypt");
        benchcheck::requireSame(data, static_cast<size_t>(len), e.content.data(), e.content.size(),
                                "libcrypto plaintext");
        BIO_free(sink);
    }
    for (auto _ : state) {
        BIO *sink = libcryptoDecrypt(e);
        if (!sink) state.SkipWithError("decryption failed");
        char *data = nullptr;
        benchmark::DoNotOptimize(sink ? BIO_get_mem_data(sink, &data) : 0);
        benchmark::DoNotOptimize(data);
        BIO_free(sink);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kContentBytes));
}

BENCHMARK(Ours_CmsDecryptAes256Cbc)->Unit(benchmark::kMicrosecond);
BENCHMARK(Libcrypto_CmsDecryptAes256Cbc)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
