// Checksum throughput: the CRC-32 and Adler-32 of the data streams beside zlib's crc32 and
// adler32 on 64 B, 4 KiB and 1 MiB buffers, each of ours checked against zlib's first.
#include "sdk/core/crc.h"

#include "benchcheck.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <vector>

using namespace sarvik;

namespace {

std::vector<uint8_t> buffer(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i * 131 + 17);
    return b;
}

// zlib's answer is the reference: ours must give it on the benchmark's own buffer.
template <class Fn, class Ref> void run(benchmark::State &state, Fn fn, Ref ref) {
    const std::vector<uint8_t> data = buffer(size_t(state.range(0)));
    benchcheck::require(fn(data.data(), uint32_t(data.size())) == ref(data.data(), uint32_t(data.size())),
                        "checksum differs from zlib's");
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(data.data(), uint32_t(data.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

uint32_t zlibCrc(const uint8_t *p, uint32_t n) {
    return static_cast<uint32_t>(crc32(0, p, n));
}
uint32_t zlibAdler(const uint8_t *p, uint32_t n) {
    return static_cast<uint32_t>(adler32(1, p, n));
}

void Ours_Crc32(benchmark::State &s) {
    run(
        s,
        [](const uint8_t *p, uint32_t n) {
            ZipCRC crc;
            crc.addBytes(p, n);
            return crc.getCrc();
        },
        zlibCrc);
}
void Zlib_Crc32(benchmark::State &s) {
    run(s, zlibCrc, zlibCrc);
}
void Ours_Adler32(benchmark::State &s) {
    run(
        s, [](const uint8_t *p, uint32_t n) { return adler32Update(1, p, n); }, zlibAdler);
}
void Zlib_Adler32(benchmark::State &s) {
    run(s, zlibAdler, zlibAdler);
}

} // namespace

BENCHMARK(Ours_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Zlib_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Ours_Adler32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Zlib_Adler32)->Arg(64)->Arg(4096)->Arg(1 << 20);
