// S/MIME mail made beside libcrypto's CMS API on the same MIME text: a ticket mail with a 20 MB
// attachment signed as multipart/signed (RSA-2048, SHA-256) and rendered, and encrypted for one
// RSA-2048 recipient (AES-256-CBC, PKCS#1 v1.5) and rendered. libcrypto signs and encrypts the text
// our code protects and writes it with SMIME_write_CMS. Before timing, libcrypto verifies our
// signature over the signed part as rendered and decrypts our envelope back to the MIME text.
#include "bench/benchcheck.h"
#include "bench/benchpki.h"

#include <benchmark/benchmark.h>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/mime/email2.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"

using namespace sarvik;

namespace {

// Builds one key and one mail on first use, as function-local statics, and lets four benchmark
// loops share them. On our side each loop turns the shared mail into a new protected Email2 and
// renders that; on libcrypto's side the loops start from contentText, assembled once before the
// loop. Each of our benchmarks first runs its check, outside the timed loop, so a message
// libcrypto can't open is never measured. Throughput is counted on the attachment's 20 * 1048576 =
// 20971520 bytes in all four loops, whatever size the encoded message has, which keeps the rates
// comparable.
constexpr uint32_t kSmimeBenchAttachment = 20u << 20;

// A self-signed RSA-2048 certificate with its key, for libcrypto and as our Certificate.
struct SmimeBenchKey : benchpki::SelfSigned {
    SystemCerts *certs = nullptr;

    // The base makes the certificate and key; the body only adds a collection, which the signing
    // and encrypting calls take as an argument. Nothing is put into it here: the certificates
    // travel in the mail's common object.
    SmimeBenchKey() : SelfSigned(EVP_RSA_gen(2048), "Bench Ticket Office", 815) {
        certs = SystemCerts::createNewObject();
    }
    ~SmimeBenchKey() { certs->decRefCount(); }
};

// SmimeBenchMail's constructor calls this, so the key is complete before the mail is. Statics are
// destroyed in reverse order, hence the key also outlives the mail that points to its certificate.
SmimeBenchKey &smimeBenchKey() {
    static SmimeBenchKey k;
    return k;
}

// The ticket mail: a text body and the attachment, with the key as signing and recipient certificate.
struct SmimeBenchMail {
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    std::unique_ptr<Email2> mail;

    SmimeBenchMail() {
        mail.reset(Email2::createNewEmail(common));
        LogNull log;
        SmimeBenchKey &k = smimeBenchKey();
        // The pointer is stored raw in common, so a reference is taken for it first.
        k.ours->incRefCount();
        common->m_signingCert = k.ours;
        CertificateHolder *holder = CertificateHolder::createFromCert(k.ours, log);
        benchcheck::require(holder && common->m_encryptCerts.appendObject(holder), "recipient");
        DataBuffer body, attachment;
        StringBuffer type("text/plain"), outType;
        std::string bytes(kSmimeBenchAttachment, '\0');
        // The bytes follow a fixed pattern, so every run protects the same data: i = 1 gives 131
        // >> 3 = 16, i = 2 gives 262 >> 3 = 32. The largest product, 20971519 * 131, still fits in
        // 32 bits, and the pattern repeats after 2048 bytes.
        for (uint32_t i = 0; i < kSmimeBenchAttachment; ++i)
            bytes[i] = char((i * 131u) >> 3);
        benchcheck::require(mail && mail->setFromAddress("ticket@example.test", log) &&
                                mail->addRecipient(kRecipientTo, "", "b@y.test", log) &&
                                body.append("Bonjour,\r\nvoici vos billets.\r\n", 31) &&
                                mail->setBody(body, true, type, nullptr, log) && mail->setMicalg("sha256", log) &&
                                mail->addDataAttachmentX("billets.pdf", reinterpret_cast<const uint8_t *>(bytes.data()),
                                                         kSmimeBenchAttachment, outType, log),
                            "the ticket mail");
    }
    // The text the S/MIME operations protect.
    std::string contentText() {
        // This call differs from renderSmime's in its last argument, true here and false there.
        // The result is both libcrypto's input in the timed loops and the expected text in the two
        // checks, so a change here affects both.
        StringBuffer out;
        _svIoParams io(nullptr);
        LogNull log;
        benchcheck::require(mail->assembleMimeBody(out, nullptr, false, "SVX-", io, log, 0, true), "content text");
        return std::string(out.getString(), out.getSize());
    }
};

SmimeBenchMail &smimeBenchMail() {
    static SmimeBenchMail m;
    return m;
}

// The MIME text of a made mail, rendered into memory reserved from its size estimate as the mail
// session's renderer does.
void renderSmime(Email2 &e, StringBuffer &out) {
    _svIoParams io(nullptr);
    LogNull log;
    benchcheck::require(out.ensureRoom(size_t(e.getMimeSizeEstimate(log)) + 2048) &&
                            e.assembleMimeBody(out, nullptr, false, "SVX-", io, log, 0, false),
                        "render");
}

// Copies the rendering into a std::string for the checks. The timed loops use the StringBuffer
// overload, which leaves this copy out of the measurement.
std::string renderSmime(Email2 &e) {
    StringBuffer out;
    renderSmime(e, out);
    return std::string(out.getString(), out.getSize());
}

std::string bioText(BIO *bio) {
    char *bytes = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the caller frees
    // the BIO. An empty BIO gives an empty string.
    const long n = BIO_get_mem_data(bio, &bytes);
    return n > 0 ? std::string(bytes, size_t(n)) : std::string();
}

void checkOurSignedMail() {
    SmimeBenchMail &m = smimeBenchMail();
    _clsCades cades;
    LogNull log;
    std::unique_ptr<Email2> made(
        m.mail->createMultipartSigned(true, false, false, cades, "smime.p7s", *smimeBenchKey().certs, log));
    benchcheck::require(made != nullptr, "our signed mail");
    const std::string mime = renderSmime(*made);
    // The BIO reads mime in place without copying it, so mime must live until the BIO is freed.
    BIO *in = BIO_new_mem_buf(mime.data(), int(mime.size()));
    BIO *content = nullptr;
    // For multipart/signed, the signed part comes back in content, apart from the signature
    // structure. It stays null if parsing fails, which BIO_free accepts.
    CMS_ContentInfo *cms = SMIME_read_CMS(in, &content);
    BIO *out = BIO_new(BIO_s_mem());
    // The signer's certificate is taken from the message itself, and its chain is not checked
    // because it is self-signed. The signature and digest are still verified against content.
    const bool ok = cms && CMS_verify(cms, nullptr, nullptr, content, out, CMS_NO_SIGNER_CERT_VERIFY) == 1;
    benchcheck::require(ok && bioText(out) == m.contentText(), "libcrypto verifies our signed mail");
    BIO_free(out);
    BIO_free(content);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
}

void Ours_SmimeSignAndRender(benchmark::State &state) {
    SmimeBenchMail &m = smimeBenchMail();
    // The framework may call this function several times while it settles the iteration count. The
    // check then runs again, always before timing starts, while the mail is built only once.
    checkOurSignedMail();
    _clsCades cades;
    for (auto _ : state) {
        LogNull log;
        std::unique_ptr<Email2> made(
            m.mail->createMultipartSigned(true, false, false, cades, "smime.p7s", *smimeBenchKey().certs, log));
        if (!made) {
            // SkipWithError only records the failure; the break keeps the null result from
            // reaching renderSmime.
            state.SkipWithError("signing failed");
            break;
        }
        StringBuffer mime;
        renderSmime(*made, mime);
        benchmark::DoNotOptimize(mime.getString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSmimeBenchAttachment);
}

void OpenSSL_SmimeSignAndRender(benchmark::State &state) {
    SmimeBenchKey &k = smimeBenchKey();
    const std::string text = smimeBenchMail().contentText();
    for (auto _ : state) {
        // Writing the message reads this BIO to its end, so each iteration needs a new one over
        // the same text.
        BIO *in = BIO_new_mem_buf(text.data(), int(text.size()));
        // With CMS_STREAM, CMS_sign only prepares the structure. SMIME_write_CMS then reads the
        // text once, hashing it while writing it out and signing at the end, so it needs the same
        // in and the flag again. CMS_BINARY keeps line ends untouched. No digest is passed, so the
        // key's default applies.
        CMS_ContentInfo *cms =
            CMS_sign(k.cert, k.key, nullptr, in, CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP | CMS_STREAM);
        BIO *out = BIO_new(BIO_s_mem());
        if (!cms || SMIME_write_CMS(out, cms, in, CMS_DETACHED | CMS_BINARY | CMS_STREAM) != 1)
            state.SkipWithError("signing failed");
        benchmark::DoNotOptimize(out);
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSmimeBenchAttachment);
}

void checkOurEncryptedMail() {
    SmimeBenchMail &m = smimeBenchMail();
    LogNull log;
    std::unique_ptr<Email2> made(
        m.mail->createPkcs7Mime(CRYPT_AES, 256, kHashSha1, kHashSha1, true, "smime.p7m", *smimeBenchKey().certs, log));
    benchcheck::require(made != nullptr, "our encrypted mail");
    const std::string mime = renderSmime(*made);
    BIO *in = BIO_new_mem_buf(mime.data(), int(mime.size()));
    // An enveloped message has no separate content part, so no BIO is asked for.
    CMS_ContentInfo *cms = SMIME_read_CMS(in, nullptr);
    BIO *out = BIO_new(BIO_s_mem());
    // The certificate selects the matching recipient entry, and the private key unwraps the
    // content key stored there.
    const bool ok = cms && CMS_decrypt(cms, smimeBenchKey().key, smimeBenchKey().cert, nullptr, out, CMS_BINARY) == 1;
    benchcheck::require(ok && bioText(out) == m.contentText(), "libcrypto decrypts our encrypted mail");
    BIO_free(out);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
}

void Ours_SmimeEncryptAndRender(benchmark::State &state) {
    SmimeBenchMail &m = smimeBenchMail();
    checkOurEncryptedMail();
    for (auto _ : state) {
        LogNull log;
        // These arguments match those in checkOurEncryptedMail; change both together, or the check
        // no longer covers what is timed.
        std::unique_ptr<Email2> made(m.mail->createPkcs7Mime(CRYPT_AES, 256, kHashSha1, kHashSha1, true, "smime.p7m",
                                                             *smimeBenchKey().certs, log));
        if (!made) {
            state.SkipWithError("encryption failed");
            break;
        }
        StringBuffer mime;
        renderSmime(*made, mime);
        benchmark::DoNotOptimize(mime.getString());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSmimeBenchAttachment);
}

void OpenSSL_SmimeEncryptAndRender(benchmark::State &state) {
    SmimeBenchKey &k = smimeBenchKey();
    const std::string text = smimeBenchMail().contentText();
    STACK_OF(X509) *recipients = sk_X509_new_null();
    // The stack borrows the certificate without taking a reference. That is why sk_X509_free,
    // which releases the stack alone, ends it: the certificate still belongs to the shared key.
    sk_X509_push(recipients, k.cert);
    for (auto _ : state) {
        BIO *in = BIO_new_mem_buf(text.data(), int(text.size()));
        // Without CMS_STREAM the whole text is encrypted in this call, under a fresh random
        // content key. The structure then holds everything, and SMIME_write_CMS gets null for its
        // data.
        CMS_ContentInfo *cms = CMS_encrypt(recipients, in, EVP_aes_256_cbc(), CMS_BINARY);
        BIO *out = BIO_new(BIO_s_mem());
        if (!cms || SMIME_write_CMS(out, cms, nullptr, CMS_BINARY) != 1) state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(out);
        BIO_free(out);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
    }
    sk_X509_free(recipients);
    state.SetBytesProcessed(int64_t(state.iterations()) * kSmimeBenchAttachment);
}

} // namespace

// Our two benchmarks also depend on the libcrypto build, since their checks call it.
BENCHMARK(Ours_SmimeSignAndRender)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_SmimeSignAndRender)->Unit(benchmark::kMillisecond);
BENCHMARK(Ours_SmimeEncryptAndRender)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenSSL_SmimeEncryptAndRender)->Unit(benchmark::kMillisecond);

#endif
