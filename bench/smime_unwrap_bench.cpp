// S/MIME mail with a 20 MB attachment loaded and unwrapped beside libcrypto's CMS API on the same MIME
// text: a multipart/signed message (`openssl smime -sign`) read, verified and reduced to its signed
// part, and an enveloped one (`openssl smime -encrypt -aes256`) read and decrypted. Ours loads the
// whole e-mail (parse, unwrap, e-mail tree); libcrypto reads the S/MIME text with SMIME_read_CMS and
// verifies (signer certificates not chain-checked on either side) or decrypts into memory. Both sides
// must unwrap the message before anything is timed.
#include "benchcheck.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/email2.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#endif

using namespace sarvik;

namespace {

struct SmimeBenchMail {
    std::string signedMime, encryptedMime, certPem, keyPem;
};

std::string smimeBenchRead(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The openssl command makes the key, its certificate and both messages around one MIME entity: a
// text part and a 20 MB attachment in Base64.
const SmimeBenchMail &smimeBenchMail() {
    static SmimeBenchMail *mail = [] {
        char tmpl[] = "/tmp/sarvik-smime-bench-XXXXXX";
        benchcheck::require(mkdtemp(tmpl) != nullptr, "mkdtemp");
        const std::string dir = tmpl;
        const std::string cmds =
            "cd " + dir +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -subj /CN=SmimeBench"
            " -addext subjectAltName=email:bench@example.com"
            " && { printf 'Content-Type: multipart/mixed; boundary=\"b1\"\\r\\n\\r\\n--b1\\r\\n"
            "Content-Type: text/plain\\r\\n\\r\\nTickets attached.\\r\\n--b1\\r\\n"
            "Content-Type: application/octet-stream\\r\\nContent-Transfer-Encoding: base64\\r\\n"
            "Content-Disposition: attachment; filename=\"tickets.bin\"\\r\\n\\r\\n';"
            " head -c 20971520 /dev/urandom | base64 -w 76 | sed 's/$/\\r/'; printf -- '--b1--\\r\\n'; } > entity"
            " && openssl smime -sign -binary -signer c.pem -inkey k.pem -in entity -out signed.eml"
            " && openssl smime -encrypt -binary -aes256 -in entity -out encrypted.eml c.pem";
        benchcheck::require(std::system(("(" + cmds + ") >/dev/null 2>&1").c_str()) == 0, "openssl smime");
        auto *m = new SmimeBenchMail;
        m->signedMime = smimeBenchRead(dir + "/signed.eml");
        m->encryptedMime = smimeBenchRead(dir + "/encrypted.eml");
        m->certPem = smimeBenchRead(dir + "/c.pem");
        m->keyPem = smimeBenchRead(dir + "/k.pem");
        std::system(("rm -rf " + dir).c_str());
        benchcheck::require(!m->signedMime.empty() && !m->encryptedMime.empty(), "messages");
        return m;
    }();
    return *mail;
}

// The collection holding the certificate with its key (the PKCS#8 PEM's Base64 body as DER).
SystemCerts *smimeBenchKeys(const SmimeBenchMail &m) {
    LogNull log;
    SystemCerts *certs = SystemCerts::createNewObject();
    Certificate *cert = createFromText(m.certPem.data(), static_cast<uint32_t>(m.certPem.size()), nullptr, log);
    benchcheck::require(certs && cert, "certificate");
    const size_t begin = m.keyPem.find("-----\n"), end = m.keyPem.find("-----END");
    DataBuffer der;
    benchcheck::require(begin != std::string::npos && end != std::string::npos &&
                            decodeBase64(m.keyPem.data() + begin + 6, static_cast<uint32_t>(end - begin - 6), der) &&
                            cert->setPrivateKeyDer(der, log) && certs->addCertificate_2(cert, log),
                        "private key");
    cert->decRefCount();
    return certs;
}

// Loads the mail with unwrapping; true when every layer was verified or decrypted.
bool oursUnwrap(const std::string &mime, SystemCerts *certs, bool encrypted) {
    LogNull log;
    StringBuffer sb;
    if (!sb.appendN(mime.data(), mime.size())) return false;
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    common->incRefCount();
    Email2 *e = Email2::createFromMimeText(common, sb, true, true, certs, log, false);
    const bool ok = e && common->m_unwrapped && (encrypted ? common->m_decrypted : common->m_signaturesValid) &&
                    e->getNumSubParts() == 2;
    delete e;
    common->decRefCount();
    return ok;
}

void Ours_SmimeUnwrap20MB(benchmark::State &state) {
    const SmimeBenchMail &m = smimeBenchMail();
    const bool encrypted = state.range(0) == 1;
    const std::string &mime = encrypted ? m.encryptedMime : m.signedMime;
    SystemCerts *certs = smimeBenchKeys(m);
    benchcheck::require(oursUnwrap(mime, certs, encrypted), "our unwrapping");
    for (auto _ : state)
        benchmark::DoNotOptimize(oursUnwrap(mime, certs, encrypted));
    certs->decRefCount();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mime.size()));
}

#ifdef SARVIK_BENCH_OPENSSL
bool libcryptoUnwrap(const std::string &mime, X509 *cert, EVP_PKEY *key, bool encrypted) {
    BIO *in = BIO_new_mem_buf(mime.data(), static_cast<int>(mime.size()));
    BIO *content = nullptr;
    CMS_ContentInfo *cms = in ? SMIME_read_CMS(in, &content) : nullptr;
    BIO *out = BIO_new(BIO_s_mem());
    bool ok = false;
    if (cms && out) {
        ok = encrypted ? CMS_decrypt(cms, key, cert, nullptr, out, 0) == 1
                       : CMS_verify(cms, nullptr, nullptr, content, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    }
    BIO_free(out);
    BIO_free(content);
    CMS_ContentInfo_free(cms);
    BIO_free(in);
    return ok;
}

void OpenSSL_SmimeUnwrap20MB(benchmark::State &state) {
    const SmimeBenchMail &m = smimeBenchMail();
    const bool encrypted = state.range(0) == 1;
    const std::string &mime = encrypted ? m.encryptedMime : m.signedMime;
    BIO *certBio = BIO_new_mem_buf(m.certPem.data(), static_cast<int>(m.certPem.size()));
    BIO *keyBio = BIO_new_mem_buf(m.keyPem.data(), static_cast<int>(m.keyPem.size()));
    X509 *cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY *key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    benchcheck::require(cert && key && libcryptoUnwrap(mime, cert, key, encrypted), "libcrypto unwrapping");
    for (auto _ : state)
        benchmark::DoNotOptimize(libcryptoUnwrap(mime, cert, key, encrypted));
    EVP_PKEY_free(key);
    X509_free(cert);
    BIO_free(keyBio);
    BIO_free(certBio);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mime.size()));
}
#endif

} // namespace

// Arg: 0 the signed message (load, verify, unwrap), 1 the encrypted one (decrypt).
BENCHMARK(Ours_SmimeUnwrap20MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#ifdef SARVIK_BENCH_OPENSSL
BENCHMARK(OpenSSL_SmimeUnwrap20MB)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif
