// Detached CMS signature verification beside libcrypto's CMS_verify (signer certificates not
// chain-checked on either side, CMS_NO_SIGNER_CERT_VERIFY): a message signed by `openssl cms -sign`
// with an RSA-2048 or a P-256 key over 1 KiB and 1 MiB, parsed and verified once per iteration.
// Both sides must verify the message before anything is timed.
#include "benchcheck.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/pkcs7.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/bio.h>
#include <openssl/cms.h>
#endif

using namespace sarvik;

namespace {

// Arg 0: the key (0 RSA-2048, 1 P-256); arg 1: the content size.
struct CmsBenchMessage {
    std::vector<uint8_t> content, der;
};

std::vector<uint8_t> cmsBenchRead(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The openssl command makes the key, a self-signed certificate and the detached signature.
CmsBenchMessage cmsBenchMake(int key, size_t size) {
    char tmpl[] = "/tmp/sarvik-cms-bench-XXXXXX";
    benchcheck::require(mkdtemp(tmpl) != nullptr, "mkdtemp");
    const std::string dir = tmpl;
    CmsBenchMessage m;
    m.content.resize(size);
    for (size_t i = 0; i < size; ++i)
        m.content[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
    {
        std::ofstream out(dir + "/content.bin", std::ios::binary);
        out.write(reinterpret_cast<const char *>(m.content.data()), static_cast<std::streamsize>(size));
    }
    const std::string newkey = key == 0 ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
    const std::string cmds = "cd " + dir + " && openssl req -x509 -newkey " + newkey +
                             " -nodes -keyout k.pem -out c.pem -days 2 -subj /CN=CmsBench"
                             " && openssl cms -sign -binary -md sha256 -signer c.pem -inkey k.pem"
                             " -in content.bin -outform DER -out sig.der";
    benchcheck::require(std::system(("(" + cmds + ") >/dev/null 2>&1").c_str()) == 0, "openssl cms -sign");
    m.der = cmsBenchRead(dir + "/sig.der");
    std::system(("rm -rf " + dir).c_str());
    benchcheck::require(!m.der.empty(), "signature file");
    return m;
}

const CmsBenchMessage &cmsBenchMessage(int key, size_t size) {
    static CmsBenchMessage cache[2][2];
    static bool made[2][2] = {};
    const int s = size > 1024 ? 1 : 0;
    if (!made[key][s]) {
        cache[key][s] = cmsBenchMake(key, size);
        made[key][s] = true;
    }
    return cache[key][s];
}

bool oursVerifyDetached(const CmsBenchMessage &m, SystemCerts &certs) {
    LogNull log;
    DataBuffer der;
    if (!der.append(m.der.data(), static_cast<uint32_t>(m.der.size()))) return false;
    Pkcs7 p7;
    bool useMsCryptoApi = false;
    if (!p7.loadPkcs7Der(der, nullptr, 0, useMsCryptoApi, &certs, log)) return false;
    _svMemoryDataSource content;
    content.takeData(m.content.data(), static_cast<uint32_t>(m.content.size()));
    _clsCades cades;
    return p7.verifyDetachedSignature(content, cades, certs, log);
}

void Ours_CmsVerifyDetached(benchmark::State &state) {
    const CmsBenchMessage &m = cmsBenchMessage(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    SystemCerts *certs = SystemCerts::createNewObject();
    benchcheck::require(certs != nullptr, "SystemCerts");
    benchcheck::require(oursVerifyDetached(m, *certs), "our verification");
    for (auto _ : state)
        benchmark::DoNotOptimize(oursVerifyDetached(m, *certs));
    certs->decRefCount();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}

#ifdef SARVIK_BENCH_OPENSSL
bool libcryptoVerifyDetached(const CmsBenchMessage &m) {
    const unsigned char *p = m.der.data();
    CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(m.der.size()));
    BIO *content = BIO_new_mem_buf(m.content.data(), static_cast<int>(m.content.size()));
    const bool ok = cms && content &&
                    CMS_verify(cms, nullptr, nullptr, content, nullptr, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY) == 1;
    BIO_free(content);
    CMS_ContentInfo_free(cms);
    return ok;
}

void OpenSSL_CmsVerifyDetached(benchmark::State &state) {
    const CmsBenchMessage &m = cmsBenchMessage(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)));
    benchcheck::require(libcryptoVerifyDetached(m), "CMS_verify");
    for (auto _ : state)
        benchmark::DoNotOptimize(libcryptoVerifyDetached(m));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
#endif

} // namespace

// A quarter of a second per repetition, whatever the run's shortest time: a fraction of a millisecond
// per message leaves shorter repetitions to the machine's passing load.
BENCHMARK(Ours_CmsVerifyDetached)->ArgsProduct({{0, 1}, {1024, 1 << 20}})->MinTime(0.25)->Unit(benchmark::kMicrosecond);
#ifdef SARVIK_BENCH_OPENSSL
BENCHMARK(OpenSSL_CmsVerifyDetached)
    ->ArgsProduct({{0, 1}, {1024, 1 << 20}})
    ->MinTime(0.25)
    ->Unit(benchmark::kMicrosecond);
#endif
