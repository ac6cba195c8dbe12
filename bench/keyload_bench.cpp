// Loading a peer's SubjectPublicKeyInfo, which every TLS handshake does for the server certificate:
// the key container's loadAnyDer (RSA-2048 and P-256, the point checked against its curve) beside
// libcrypto's d2i_PUBKEY.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/publickey.h"

#ifdef SARVIK_BENCH_OPENSSL
#include <openssl/evp.h>
#include <openssl/x509.h>
#endif

namespace {

// Times the parsing of a DER public key, with each key kept as hex and turned into bytes by spki()
// before the loop starts. Argument 0 picks the RSA key and 1 the P-256 key in both benchmarks, so
// rows with the same argument parse the same bytes. Each iteration creates and destroys its own
// key object, and both costs are part of the measured time.
const char kRsa2048Spki[] =
    "30820122300d06092a864886f70d01010105000382010f003082010a0282010100cb453c9590d12787232b674560ca5a"
    "5ceb637f8f2f4d2f9de20054be0c38d6ed7fbace17b74cef2131f304877ade2259480b771383fe81a63ec20ed6fbdac0"
    "92e012ec312cd6f57ce3e0bae3a644f297aea89f46f272ed954cdfe2c8a4e6343c56478612fc3534c0e4ee132b602b0f"
    "89f2821d3ccca1b3b9d1035c24b75860430209134f2867f9f97603f0b9dec4fe1af99c32590616e249a97cb4b58b2f86"
    "a5ab19269a9f3eafcdf85e234cb63a3a102550d02788a181d0be56260988b0af767fdebaf1a3d200f64d9014110441af"
    "1292306951ed4d4fbbf01fedfb6227a103984c8e11bb5500429a248515a8fc958734de8c083241fd7378cad3be1a3445"
    "490203010001";
const char kP256Spki[] =
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004c2daa5ff3924cf109358a15d0f7d13a3e49ce29191"
    "9428e45ee0844cd11a4db59686d74e204742262fee8ab61082396e7e8fce1a7e46878a78d57e08ef76442d";

std::vector<uint8_t> spki(int which) {
    const std::string hex = which == 0 ? kRsa2048Spki : kP256Spki;
    std::vector<uint8_t> out;
    // Two hex digits make one byte, so "3059" becomes 0x30, 0x59. The i + 1 bound keeps substr on
    // whole pairs, and an odd last digit would be dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

void Ours_LoadAnyDer(benchmark::State &state) {
    const std::vector<uint8_t> bytes = spki(static_cast<int>(state.range(0)));
    sarvik::DataBuffer der;
    // bytes is declared before der and so is destroyed after it, which keeps the pointer passed
    // here valid for der's whole life.
    der.borrowData(bytes.data(), static_cast<uint32_t>(bytes.size()));
    sarvik::LogNull log;
    for (auto _ : state) {
        sarvik::_svPublicKey key;
        if (!key.loadAnyDer(der, log)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(key);
    }
    der.forgetData();
}
BENCHMARK(Ours_LoadAnyDer)->Arg(0)->Arg(1)->ArgName("rsa2048_p256")->Unit(benchmark::kMicrosecond);

#ifdef SARVIK_BENCH_OPENSSL
void Libcrypto_d2i_PUBKEY(benchmark::State &state) {
    const std::vector<uint8_t> bytes = spki(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // d2i_PUBKEY moves p past the key it has parsed, so p must be set back each time;
        // otherwise the second iteration would start at the end of the buffer.
        const unsigned char *p = bytes.data();
        EVP_PKEY *key = d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes.size()));
        if (!key) state.SkipWithError("d2i_PUBKEY failed");
        // Freeing null does nothing, so a failed parse can fall through to here.
        EVP_PKEY_free(key);
    }
}
BENCHMARK(Libcrypto_d2i_PUBKEY)->Arg(0)->Arg(1)->ArgName("rsa2048_p256")->Unit(benchmark::kMicrosecond);
#endif

} // namespace
