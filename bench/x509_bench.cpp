// Certificate speed beside libcrypto: parsing every certificate of the OS trust bundle (our loader,
// then the name, key identifier and public-key reads a TLS handshake makes, beside d2i_X509), and
// verifying a three-certificate chain (RSA root, P-256 intermediate and leaf) to a trusted root
// beside X509_verify_cert.
#include <benchmark/benchmark.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/certstore/certstore.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/x509/x509.h"

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#endif

using namespace sarvik;

namespace {

// The three certificates form one chain and can only be replaced together. Both verification
// benchmarks check them against the current time, so they must be valid whenever the benchmark
// runs.
const char kRoot[] = "-----BEGIN CERTIFICATE-----\n"
                     "MIIC+TCCAeGgAwIBAgITUpMPaw4r7uZ9zhuILuk1BnwgXzANBgkqhkiG9w0BAQsF\n"
                     "ADAVMRMwEQYDVQQDDApCZW5jaCBSb290MB4XDTI2MTIxMjE1NDUxNVoXDTQ2MTIw\n"
                     "NzE1NDUxNVowFTETMBEGA1UEAwwKQmVuY2ggUm9vdDCCASIwDQYJKoZIhvcNAQEB\n"
                     "BQADggEPADCCAQoCggEBAJO+cbVjQJs7msHmXvJyfb4z/j6h26WMKgh4SrhA4U8E\n"
                     "y6vI2pgkRN1KNq8SEJlA8qcsw0CSv+qr/3PSgBC/7XWaQf16sE/mW2VlOc+dGGlz\n"
                     "yzzXKtxhfWXJQYulGrq/kkCLZQTUrse4FqwN+LIOHffCCNZheBPYxl2IYb3cI3Jp\n"
                     "a8HuDnYncs6tSEupDpQ4OIRbhyyZA+9l3r70qitTNJwGWmJQmybagTJkTmKC2ogH\n"
                     "bPQbWqi8ut41xiFvJQOY0psGGSXyc5BEMBLUY56ct16qh+ouQ83MIIfbSiZBAFTz\n"
                     "9ZGIAjXS7xfaCF3fnwEmXPpnis8SKgyKyv1WMbgF5qECAwEAAaNCMEAwDwYDVR0T\n"
                     "AQH/BAUwAwEB/zAOBgNVHQ8BAf8EBAMCAgQwHQYDVR0OBBYEFLMuKFrlASjYZ7PA\n"
                     "faymJ76Na2olMA0GCSqGSIb3DQEBCwUAA4IBAQBVdKS6R+6/nPlHD16R5UlXg2jm\n"
                     "MbSvQoI4qlu3SLS3y60pxElSEoCxdC7lpVxpt3Xxb3JNO1fUvtmA+FeAvAoWgCzy\n"
                     "VZkaO+VlpkQZAJY9MZmB38DWaD1TSBfPyd0/1PoZFRB3256aMfDprpJasBMY7HtY\n"
                     "QNjL1nIT7WS5SzZajVG/vTg7zztBRf2CBx7vJxsCQqSUOVW791B/cFs6fLni+WOL\n"
                     "BLLgVyq1ftrEBnm0hZLMd5J3dtu/rjvsLGnhLSmBX26MGQlzYg9v3CxRn1ByXsG1\n"
                     "9qEOTzKnm7KHyR0+cPimmklRp8WJYktijU+Oirz0trNAY0qK7Hu9/mcxYVUp\n"
                     "-----END CERTIFICATE-----\n";
// Handed to both verifiers as an untrusted helper: it counts only because its signature leads to
// kRoot.
const char kInter[] = "-----BEGIN CERTIFICATE-----\n"
                      "MIICPjCCASagAwIBAgIBAjANBgkqhkiG9w0BAQsFADAVMRMwEQYDVQQDDApCZW5j\n"
                      "aCBSb290MB4XDTI2MTIxMjE1NDUxNVoXDTQ2MDIxMDE1NDUxNVowFjEUMBIGA1UE\n"
                      "AwwLQmVuY2ggSW50ZXIwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAAS8JJm+dvIh\n"
                      "YNoWehW4+ijJm9dtknZ8MtK+Ofkme92gDSgmdGPjR0DJHo+HIGcdKI3RaL2eI+fe\n"
                      "kFTNA+pT3saSo2MwYTAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB/wQEAwICBDAd\n"
                      "BgNVHQ4EFgQU7hK9WvQA6iCOCfxOZFkxE/bXpHAwHwYDVR0jBBgwFoAUsy4oWuUB\n"
                      "KNhns8B9rKYnvo1raiUwDQYJKoZIhvcNAQELBQADggEBAH7tOI7eMBpKrupphtim\n"
                      "08z82/4dti0c7kdGemHHZzLqgEsxzNZIti6AeHNMXHMlLMnzj6bLW/vD21xneXOE\n"
                      "OIaKRjFSBDWl/NUpO1MFV5jfa7q45p+gqDH9uJP++2RlR6h4cA8vyVK+86000RTY\n"
                      "kPE+e1owC3WkFYji9+Z15Nu+3TpnNslVQGS3BoKtt6x6q9ykgTZ+L7ezMf12PvdZ\n"
                      "GArjB8pE7rXfdHs1kRhyMO7Ccm6l8nxmP4dfGwKTlz35tytSP0Uvs6XSrXtE5r7/\n"
                      "UtlF8AVwRQmIsBkED4bbDnzN7Ae+TYcfxBDNg3aNUh+mE99KIPGt12MO436O6mJ4\n"
                      "Y8k=\n"
                      "-----END CERTIFICATE-----\n";
// The certificate under test. Its issuer is kInter, so verification needs two signature checks to
// reach the root's key: one with the P-256 key and one with the RSA key.
const char kLeaf[] = "-----BEGIN CERTIFICATE-----\n"
                     "MIIBkTCCATegAwIBAgIBAzAKBggqhkjOPQQDAjAWMRQwEgYDVQQDDAtCZW5jaCBJ\n"
                     "bnRlcjAeFw0yNjEyMTIxNTQ1MTZaFw00NTExMDIxNTQ1MTZaMBgxFjAUBgNVBAMM\n"
                     "DWJlbmNoLmV4YW1wbGUwWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAATEbXOz6p/f\n"
                     "vwy6oM3lEgV0m8s2Pk+s/HIsTisdr4BCHtTql6FQGYdRM3VcrLcXNoA5ie0f+2U4\n"
                     "8/4isKXu3r/xo3QwcjAJBgNVHRMEAjAAMAsGA1UdDwQEAwIHgDAdBgNVHQ4EFgQU\n"
                     "vMr4g7V1mactGW9RcmFOaRKpV9cwHwYDVR0jBBgwFoAU7hK9WvQA6iCOCfxOZFkx\n"
                     "E/bXpHAwGAYDVR0RBBEwD4INYmVuY2guZXhhbXBsZTAKBggqhkjOPQQDAgNIADBF\n"
                     "AiAw5M1H1IJ2XuAntJKlXteEakmJ+6cMJ5/f++P6/Fsx0AIhAOxuaRZSojje4/S5\n"
                     "cSQAQ98Yf4Cme3nuRkITtsIcp0Bj\n"
                     "-----END CERTIFICATE-----\n";

// Reads and splits the file on the first call only and keeps the result for the life of the
// program, so file access happens before a benchmark's loop and all parse benchmarks see the same
// list.
const std::vector<std::vector<uint8_t>> &bundle() {
    static const std::vector<std::vector<uint8_t>> certs = [] {
        std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        std::stringstream all;
        // If the file cannot be opened, nothing is copied and s stays empty; no error is raised
        // here.
        all << in.rdbuf();
        const std::string s = all.str();
        std::vector<std::vector<uint8_t>> out;
        platform::certStoreParseFile(std::vector<uint8_t>(s.begin(), s.end()), out);
        return out;
    }();
    return certs;
}

// Turns a PEM text into DER bytes. Only the first certificate found is returned, and a text
// without one gives an empty vector.
std::vector<uint8_t> derOf(const char *pem) {
    std::vector<std::vector<uint8_t>> out;
    const std::string s = pem;
    platform::certStoreParseFile(std::vector<uint8_t>(s.begin(), s.end()), out);
    return out.empty() ? std::vector<uint8_t>() : out[0];
}

void BM_X509Parse_Sarvik(benchmark::State &state) {
    const auto &certs = bundle();
    // Skipping before the loop makes the library run no iterations, so control can simply fall
    // through.
    if (certs.empty()) state.SkipWithError("no trust bundle");
    LogNull log;
    for (auto _ : state) {
        for (const auto &der : certs) {
            // A new object per certificate, as when a peer's certificate arrives. Creating and
            // releasing it are part of the measured time.
            SarvikX509 *x = SarvikX509::createNewObject();
            if (!x->loadX509DerAlt(der.data(), static_cast<uint32_t>(der.size()), nullptr, log))
                state.SkipWithError("a certificate did not load");
            // Keeps the compiler from treating the parsed object as unused.
            benchmark::DoNotOptimize(x);
            x->decRefCount();
        }
    }
    // One iteration goes through the whole bundle, so the rate is given per certificate: 10
    // iterations over 140 certificates count as 1400 items.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(certs.size()));
}
BENCHMARK(BM_X509Parse_Sarvik);

// The same loading as BM_X509Parse_Sarvik with three reads added, so the difference between the
// two results is the cost of the reads. Return values are ignored because only the time matters
// here.
void BM_X509ParseAndRead_Sarvik(benchmark::State &state) {
    const auto &certs = bundle();
    LogNull log;
    for (auto _ : state) {
        for (const auto &der : certs) {
            SarvikX509 *x = SarvikX509::createNewObject();
            (void)x->loadX509DerAlt(der.data(), static_cast<uint32_t>(der.size()), nullptr, log);
            // Declared inside the loop, so every certificate starts with empty outputs and nothing
            // is appended to the previous one's.
            XString dn;
            StringBuffer ski;
            DataBuffer key;
            (void)x->dn_getDN(true, true, dn, log);
            (void)x->getSubjectKeyIdentifier(ski, log);
            (void)x->x509_getPublicKey(key, log);
            x->decRefCount();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(certs.size()));
}
BENCHMARK(BM_X509ParseAndRead_Sarvik);

// The root is trusted once before the loop. Each iteration then parses the intermediate and the
// leaf from DER and verifies the chain, so parsing is included in the time.
void BM_ChainVerify_Sarvik(benchmark::State &state) {
    LogNull log;
    const std::vector<uint8_t> root = derOf(kRoot), inter = derOf(kInter), leaf = derOf(kLeaf);
    DataBuffer rootDb;
    // The trusted roots are shared state outside this function, which is why they are emptied
    // again after the loop.
    if (!rootDb.append(root.data(), root.size()) || !trustedRootsAdd(rootDb, log)) state.SkipWithError("root");
    // Taken once, so all iterations judge the validity periods at the same instant.
    const int64_t now = time(nullptr);
    for (auto _ : state) {
        // A new store for each pass, so certificates do not pile up in it from one iteration to
        // the next.
        SystemCerts *certs = SystemCerts::createNewObject();
        (void)certs->addCertDer(inter.data(), static_cast<uint32_t>(inter.size()), log);
        Certificate *c = certCreateFromDer(leaf.data(), static_cast<uint32_t>(leaf.size()), nullptr, log);
        if (!verifyCertChain(*c, *certs, now, log)) state.SkipWithError("the chain did not verify");
        // Both objects were passed to the verification by reference, so they are released only
        // after it has returned.
        c->decRefCount();
        certs->decRefCount();
    }
    // Removes every trusted root, not just the one added above. A benchmark that relies on trusted
    // roots has to add them itself.
    trustedRootsRemoveAll();
}
BENCHMARK(BM_ChainVerify_Sarvik);

#ifdef SARVIK_BENCH_OPENSSL
void BM_X509Parse_OpenSSL(benchmark::State &state) {
    const auto &certs = bundle();
    for (auto _ : state) {
        for (const auto &der : certs) {
            // d2i_X509 moves the pointer it is given past the certificate, so it gets a copy and
            // der stays usable for the next iteration.
            const unsigned char *p = der.data();
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
            if (!x) state.SkipWithError("d2i_X509 failed");
            benchmark::DoNotOptimize(x);
            X509_free(x);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(certs.size()));
}
BENCHMARK(BM_X509Parse_OpenSSL);

// The length -1 makes libcrypto use strlen, so pem must be zero-terminated. The BIO reads the text
// in place and is freed before returning. The caller owns the result, which is null if no
// certificate could be read.
X509 *pemCert(const char *pem) {
    BIO *bio = BIO_new_mem_buf(pem, -1);
    X509 *x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return x;
}

void BM_ChainVerify_OpenSSL(benchmark::State &state) {
    // Parsed once, outside the loop, and kept until the end; only the peer's two certificates are
    // parsed in every pass.
    X509 *root = pemCert(kRoot);
    const std::vector<uint8_t> inter = derOf(kInter), leaf = derOf(kLeaf);
    for (auto _ : state) {
        // Parsing the peer's certificates is part of the work, as it is for ours.
        const unsigned char *pi = inter.data(), *pl = leaf.data();
        // pi and pl are declared inside the loop because the calls advance them; each pass has to
        // start at the first byte again.
        X509 *i = d2i_X509(nullptr, &pi, static_cast<long>(inter.size()));
        X509 *l = d2i_X509(nullptr, &pl, static_cast<long>(leaf.size()));
        X509_STORE *store = X509_STORE_new();
        // The store takes its own reference to the root, so freeing the store leaves root valid
        // for the next pass.
        X509_STORE_add_cert(store, root);
        STACK_OF(X509) *untrusted = sk_X509_new_null();
        // Pushing takes no reference: the stack now holds the only pointer used to free the
        // intermediate, which happens when the stack is freed together with its elements.
        sk_X509_push(untrusted, i);
        X509_STORE_CTX *ctx = X509_STORE_CTX_new();
        // The context only borrows the store, the leaf and the stack, so it is freed first and
        // they follow.
        X509_STORE_CTX_init(ctx, store, l, untrusted);
        // Only 1 means a verified chain; 0 and negative values are both failures.
        if (X509_verify_cert(ctx) != 1) state.SkipWithError("X509_verify_cert failed");
        X509_STORE_CTX_free(ctx);
        sk_X509_pop_free(untrusted, X509_free);
        X509_free(l);
        X509_STORE_free(store);
    }
    X509_free(root);
}
BENCHMARK(BM_ChainVerify_OpenSSL);
#endif

} // namespace
