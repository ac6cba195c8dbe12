// ASN.1 speed per certificate of the OS trust bundle: the node tree's decode and encode beside
// libcrypto's d2i_X509 and i2d_X509, and the handshake's way of reading a certificate (der_to_xml,
// then the XML loaded into a ClsXml) beside d2i_X509 alone.
#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnxml.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/x509.h>
#endif

using namespace sarvik;

namespace {

// The static is filled on the first call and shared by all rows afterwards. SSL_CERT_FILE, when
// set, replaces the default path; a file that can't be opened yields no certificates, which
// haveBundle turns into a skipped row.
const std::vector<std::vector<uint8_t>> &bundle() {
    static const std::vector<std::vector<uint8_t>> certs = [] {
        std::vector<std::vector<uint8_t>> out;
        const char *file = std::getenv("SSL_CERT_FILE");
        std::ifstream in(file ? file : "/etc/ssl/certs/ca-certificates.crt");
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str(), begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
        for (size_t at = all.find(begin); at != std::string::npos; at = all.find(begin, at + 1)) {
            const size_t stop = all.find(end, at);
            // A last certificate cut off before its end marker is dropped, and those already found
            // are kept.
            if (stop == std::string::npos) break;
            DataBuffer der;
            const std::string b64 = all.substr(at + begin.size(), stop - at - begin.size());
            decodeBase64(b64.data(), static_cast<uint32_t>(b64.size()), der);
            out.emplace_back(der.getData(), der.getData() + der.getSize());
        }
        return out;
    }();
    return certs;
}

// Called before each timed loop, so reading and decoding the bundle file is not part of any
// figure.
bool haveBundle(benchmark::State &state) {
    if (!bundle().empty()) return true;
    state.SkipWithError("no OS certificate bundle");
    return false;
}

void Ours_DecodeToAsnEncodeDer(benchmark::State &state) {
    if (!haveBundle(state)) return;
    LogNull log;
    DataBuffer out;
    for (auto _ : state) {
        for (const auto &cert : bundle()) {
            Asn1 *tree = DecodeToAsn(cert.data(), static_cast<uint32_t>(cert.size()), nullptr, log);
            // The buffer is reused for every certificate, so it is emptied before each encode.
            out.clear();
            if (!tree || !tree->encodeDer(out, false, log)) state.SkipWithError("round trip failed");
            // Reached when the encoding failed as well, so the tree's reference is released either
            // way.
            if (tree) tree->decRefCount();
            benchmark::DoNotOptimize(out.getData());
        }
    }
    // One iteration covers the whole bundle, so 10 iterations over 140 certificates count as 1400
    // items: the item rate is per certificate, the time per pass.
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bundle().size()));
}

void Ours_DerToXmlAndLoad(benchmark::State &state) {
    if (!haveBundle(state)) return;
    LogNull log;
    // der_to_xml reads a DataBuffer, so the certificates are copied into such buffers ahead of the
    // loop, which keeps the copying out of the figure.
    std::vector<DataBuffer> ders(bundle().size());
    for (size_t i = 0; i < ders.size(); ++i)
        if (!ders[i].append(bundle()[i].data(), bundle()[i].size()))
            std::abort(); // a benchmark on a short buffer would measure nothing
    StringBuffer xml;
    for (auto _ : state) {
        for (const auto &der : ders) {
            ClsXml *doc = ClsXml::createNewObject();
            // The tests stop at the first failure: the document is loaded only once the XML was
            // made and the object exists.
            if (!der_to_xml(der, false, true, xml, nullptr, log) || !doc || !doc->loadXml(xml, false, log))
                state.SkipWithError("conversion failed");
            if (doc) doc->decRefCount();
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bundle().size()));
}

BENCHMARK(Ours_DecodeToAsnEncodeDer)->Unit(benchmark::kMicrosecond);
BENCHMARK(Ours_DerToXmlAndLoad)->Unit(benchmark::kMicrosecond);

#ifdef SARVIK_BENCH_OPENSSL
void OpenSSL_D2iI2dX509(benchmark::State &state) {
    if (!haveBundle(state)) return;
    for (auto _ : state) {
        for (const auto &cert : bundle()) {
            // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy for
            // each certificate.
            const unsigned char *p = cert.data();
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
            // Starting at null makes i2d_X509 allocate the output, which OPENSSL_free below
            // releases; both free calls accept null, so a failed decode needs no separate path.
            unsigned char *der = nullptr;
            if (!x || i2d_X509(x, &der) != static_cast<int>(cert.size())) state.SkipWithError("round trip failed");
            OPENSSL_free(der);
            X509_free(x);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bundle().size()));
}

void OpenSSL_D2iX509(benchmark::State &state) {
    if (!haveBundle(state)) return;
    for (auto _ : state) {
        for (const auto &cert : bundle()) {
            const unsigned char *p = cert.data();
            X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
            if (!x) state.SkipWithError("decode failed");
            X509_free(x);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(bundle().size()));
}

BENCHMARK(OpenSSL_D2iI2dX509)->Unit(benchmark::kMicrosecond);
BENCHMARK(OpenSSL_D2iX509)->Unit(benchmark::kMicrosecond);
#endif

} // namespace
