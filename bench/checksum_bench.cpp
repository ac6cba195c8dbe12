// Checksum throughput: the CRC-32 and Adler-32 of the data streams beside zlib's crc32 and
// adler32 on 64 B, 4 KiB and 1 MiB buffers.
#include "sdk/core/crc.h"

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

template <class Fn> void run(benchmark::State &state, Fn fn) {
    const std::vector<uint8_t> data = buffer(size_t(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(fn(data.data(), uint32_t(data.size())));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void Ours_Crc32(benchmark::State &s) {
    run(s, [](const uint8_t *p, uint32_t n) {
        ZipCRC crc;
        crc.addBytes(p, n);
        return crc.getCrc();
    });
}
void Zlib_Crc32(benchmark::State &s) {
    run(s, [](const uint8_t *p, uint32_t n) { return crc32(0, p, n); });
}
void Ours_Adler32(benchmark::State &s) {
    run(s, [](const uint8_t *p, uint32_t n) { return adler32Update(1, p, n); });
}
void Zlib_Adler32(benchmark::State &s) {
    run(s, [](const uint8_t *p, uint32_t n) { return adler32(1, p, n); });
}

} // namespace

BENCHMARK(Ours_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Zlib_Crc32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Ours_Adler32)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(Zlib_Adler32)->Arg(64)->Arg(4096)->Arg(1 << 20);
