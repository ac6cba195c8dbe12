// CMS messages made beside libcrypto's CMS_sign and CMS_encrypt: an opaque SignedData of 1 KiB and
// 1 MiB with the default signed attributes (content type, signing time, message digest) by an
// RSA-2048 (arg 0) or P-256 (arg 1) signer, and an EnvelopedData of 1 MiB under AES-256-CBC for one
// RSA-2048 recipient (PKCS#1 v1.5 key transport), each DER-encoded into memory. Before timing,
// libcrypto verifies our signatures and decrypts our envelopes. libcrypto is left out of its own
// S/MIME capabilities attribute, which ours does not add by default.
#include "bench/benchcheck.h"
#include "bench/benchpki.h"

#include <benchmark/benchmark.h>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"

using namespace sarvik;

namespace {

// The signer for libcrypto and, in a certificate list, for our code.
struct CmsBenchSigner : benchpki::SelfSigned {
    ExtPtrArray holders; // one CertificateHolder
    // Nothing is added to this collection here; it is passed along because createPkcs7Signature
    // takes one beside the holders.
    SystemCerts *certs = nullptr;

    // The base is constructed first, so its key and certificate exist when the holder is made from
    // ours. An arg of 0 makes an RSA-2048 key, any other value a P-256 key.
    explicit CmsBenchSigner(int64_t arg)
        : SelfSigned(arg == 0 ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), "Bench Signer", 4711) {
        // Ownership is switched on before the holder is added, so the array is responsible for
        // deleting it.
        holders.setOwnsObjects(true);
        LogNull log;
        benchcheck::require(holders.appendObject(CertificateHolder::createFromCert(ours, log)), "certificate list");
        certs = SystemCerts::createNewObject();
    }
    // Runs before the base is destroyed, so the holder goes while the certificate it was made from
    // still exists. The collection is reference counted and is released, not deleted.
    ~CmsBenchSigner() {
        holders.removeAllObjects();
        certs->decRefCount();
    }
};

// Both signers are built on the first call, whichever is asked for, and kept until the program
// exits. Callers fetch theirs before the timed loop, so key generation is never timed.
CmsBenchSigner &cmsBenchSigner(int64_t arg) {
    static CmsBenchSigner rsa(0), p256(1);
    return arg == 0 ? rsa : p256;
}

// Repeats the alphabet: index 0 gives A, 25 gives Z and 26 gives A again.
std::string cmsBenchContent(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('A' + i % 26);
    return s;
}

// The source, cades and log objects are new in each call, so their setup is part of the timing,
// while the signer's holders and collection are reused. The content must outlive the call, since
// the source is given a pointer into it.
bool oursSign(CmsBenchSigner &signer, const std::string &content, DataBuffer &out) {
    _svMemoryDataSource source;
    source.takeData(reinterpret_cast<const uint8_t *>(content.data()), uint32_t(content.size()));
    _clsCades cades;
    LogNull log;
    return Pkcs7::createPkcs7Signature(source, false, false, kHashSha256, true, false, cades, signer.holders,
                                       *signer.certs, out, log);
}

// The DER is left where i2d_CMS_ContentInfo wrote it (freed here), as ours is left in its output:
// neither side copies it again.
bool opensslSign(CmsBenchSigner &signer, const std::string &content) {
    // The flags leave out CMS_DETACHED, so the content is embedded in the message, and CMS_BINARY
    // keeps it from being converted as text. The null argument stands for extra certificates, of
    // which there are none.
    BIO *in = BIO_new_mem_buf(content.data(), int(content.size()));
    CMS_ContentInfo *cms = CMS_sign(signer.cert, signer.key, nullptr, in, CMS_BINARY | CMS_NOSMIMECAP);
    unsigned char *der = nullptr;
    // A null der makes i2d_CMS_ContentInfo allocate the buffer, which is why it is freed below. If
    // signing failed, n is -1 and der stays null, which the free calls accept.
    const int n = cms ? i2d_CMS_ContentInfo(cms, &der) : -1;
    benchmark::DoNotOptimize(der);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return n > 0;
}

// libcrypto's verdict on our signature (the signer's certificate is taken as it is) and the content.
void checkOurSignature(CmsBenchSigner &signer, const std::string &content) {
    // Our signature is checked by verification, not byte for byte: the signing time and the random
    // part of an ECDSA signature differ between runs.
    DataBuffer der;
    benchcheck::require(oursSign(signer, content, der), "our signature");
    // d2i_CMS_ContentInfo moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char *p = der.getData();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.getSize()));
    BIO *out = BIO_new(BIO_s_mem());
    // The separate content argument is null because the message carries its own; CMS_verify writes
    // that content to out, where it can be compared.
    const bool ok = cms && CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    char *bytes = nullptr;
    // bytes points into the BIO's own memory, so the comparison has to come before BIO_free.
    const long n = BIO_get_mem_data(out, &bytes);
    benchcheck::require(ok && n == long(content.size()) && std::string(bytes, size_t(n)) == content,
                        "libcrypto verifies our signature");
    BIO_free(out);
    CMS_ContentInfo_free(cms);
}

// range(0) picks the signer and range(1) the content size. The check runs once per call, ahead of
// the loop, so it adds nothing to the measured time.
void Ours_CmsSign(benchmark::State &state) {
    CmsBenchSigner &signer = cmsBenchSigner(state.range(0));
    const std::string content = cmsBenchContent(size_t(state.range(1)));
    checkOurSignature(signer, content);
    for (auto _ : state) {
        DataBuffer der;
        if (!oursSign(signer, content, der)) state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(der.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

void OpenSSL_CmsSign(benchmark::State &state) {
    CmsBenchSigner &signer = cmsBenchSigner(state.range(0));
    const std::string content = cmsBenchContent(size_t(state.range(1)));
    for (auto _ : state)
        if (!opensslSign(signer, content)) state.SkipWithError("signing failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
}

// AES with 256 bits matches the EVP_aes_256_cbc of the libcrypto side. The content length is
// passed twice, in the source and as an argument, and the two must agree.
bool oursEnvelope(CmsBenchSigner &recipient, const std::string &content, DataBuffer &out) {
    _svMemoryDataSource source;
    source.takeData(reinterpret_cast<const uint8_t *>(content.data()), uint32_t(content.size()));
    LogNull log;
    return Pkcs7::createPkcs7Enveloped(source, uint32_t(content.size()), 0, false, CRYPT_AES, 256, recipient.holders,
                                       kHashSha1, kHashSha1, true, out, log);
}

// Envelopes of the same content differ from one to the next, as PKCS#1 v1.5 key transport pads
// with random bytes, so ours is judged by decrypting it with the recipient's private key.
void checkOurEnvelope(CmsBenchSigner &recipient, const std::string &content) {
    DataBuffer der;
    benchcheck::require(oursEnvelope(recipient, content, der), "our envelope");
    const unsigned char *p = der.getData();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(der.getSize()));
    BIO *out = BIO_new(BIO_s_mem());
    const bool ok = cms && CMS_decrypt(cms, recipient.key, recipient.cert, nullptr, out, CMS_BINARY) == 1;
    char *bytes = nullptr;
    const long n = BIO_get_mem_data(out, &bytes);
    benchcheck::require(ok && n == long(content.size()) && std::string(bytes, size_t(n)) == content,
                        "libcrypto decrypts our envelope");
    BIO_free(out);
    CMS_ContentInfo_free(cms);
}

void Ours_CmsEncrypt(benchmark::State &state) {
    // Signer 0 serves as the recipient because key transport needs an RSA key.
    CmsBenchSigner &recipient = cmsBenchSigner(0);
    const std::string content = cmsBenchContent(size_t(state.range(0)));
    checkOurEnvelope(recipient, content);
    for (auto _ : state) {
        DataBuffer der;
        if (!oursEnvelope(recipient, content, der)) state.SkipWithError("enveloping failed");
        benchmark::DoNotOptimize(der.getData());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void OpenSSL_CmsEncrypt(benchmark::State &state) {
    CmsBenchSigner &recipient = cmsBenchSigner(0);
    const std::string content = cmsBenchContent(size_t(state.range(0)));
    STACK_OF(X509) *recipients = sk_X509_new_null();
    // The push takes no reference, so the certificate still belongs to the recipient, and
    // sk_X509_free below frees the stack alone. One stack serves all iterations.
    sk_X509_push(recipients, recipient.cert);
    for (auto _ : state) {
        BIO *in = BIO_new_mem_buf(content.data(), int(content.size()));
        CMS_ContentInfo *cms = CMS_encrypt(recipients, in, EVP_aes_256_cbc(), CMS_BINARY);
        unsigned char *der = nullptr;
        // The || skips the encoding when CMS_encrypt gave null; der then stays null and can still
        // be passed to OPENSSL_free.
        if (!cms || i2d_CMS_ContentInfo(cms, &der) <= 0) state.SkipWithError("enveloping failed");
        benchmark::DoNotOptimize(der);
        OPENSSL_free(der);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    sk_X509_free(recipients);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

// The product makes four runs: each of the two signers with 1024 bytes and with 1 MiB.
BENCHMARK(Ours_CmsSign)->ArgsProduct({{0, 1}, {1024, 1 << 20}});
BENCHMARK(OpenSSL_CmsSign)->ArgsProduct({{0, 1}, {1024, 1 << 20}});
// There is a single argument here, so range(0) is the content size, not the signer as in the
// signing benchmarks.
BENCHMARK(Ours_CmsEncrypt)->Arg(1 << 20);
BENCHMARK(OpenSSL_CmsEncrypt)->Arg(1 << 20);

#endif
