// Inflate throughput on a 50 MB mixed corpus (text, structured binary records, noise and long
// repeats, as mailed documents and HTTP bodies mix them), compressed once by zlib at level 6:
// our inflater beside zlib's. Both decode the whole stream into one reused 64 KB output block,
// so neither pays for growing a result buffer. Throughput is counted in uncompressed bytes.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sdk/codecs/inflate.h"

namespace {

constexpr size_t kCorpusSize = 50 * 1000 * 1000;

const std::vector<uint8_t> &corpus() {
    static const std::vector<uint8_t> data = [] {
        static const char *const words[] = {"ticket", "venue", "reservation", "seat",  "show", "price",
                                            "the",    "of",    "and",         "paid",  "mail", "billet",
                                            "salle",  "date",  "customer",    "order", "row",  "spectacle"};
        std::mt19937 rng(2116);
        std::vector<uint8_t> d;
        d.reserve(kCorpusSize + 70000);
        while (d.size() < kCorpusSize) {
            switch (rng() % 4) {
            case 0: // text
                for (int i = 0; i < 2000; ++i) {
                    const char *w = words[rng() % 18];
                    d.insert(d.end(), w, w + std::strlen(w));
                    d.push_back(rng() % 12 ? ' ' : '\n');
                }
                break;
            case 1: { // records of slowly changing little-endian numbers
                uint32_t v = rng();
                for (int i = 0; i < 1500; ++i) {
                    v += rng() % 64;
                    for (int k = 0; k < 4; ++k)
                        d.push_back(static_cast<uint8_t>(v >> (8 * k)));
                    d.push_back(static_cast<uint8_t>(i));
                    d.push_back(0);
                }
                break;
            }
            case 2: // noise, as in embedded images
                for (int i = 0; i < 3000; ++i)
                    d.push_back(static_cast<uint8_t>(rng()));
                break;
            default: // a repeat from up to 32 KB back
                if (d.size() > 40000) {
                    const size_t from = d.size() - 1000 - rng() % 31000;
                    const size_t len = 50 + rng() % 4000;
                    for (size_t i = 0; i < len; ++i)
                        d.push_back(d[from + i]);
                }
            }
        }
        d.resize(kCorpusSize);
        return d;
    }();
    return data;
}

const std::vector<uint8_t> &compressed() {
    static const std::vector<uint8_t> z = [] {
        const auto &in = corpus();
        uLongf n = compressBound(static_cast<uLong>(in.size()));
        std::vector<uint8_t> out(n);
        compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
        out.resize(n);
        return out;
    }();
    return z;
}

void BM_InflateSarvik(benchmark::State &state) {
    const auto &z = compressed();
    std::vector<uint8_t> out(65536);
    for (auto _ : state) {
        sarvik::InflateState st;
        st.setZlibFormat(true);
        const uint8_t *in = z.data();
        size_t total = 0;
        for (;;) {
            const auto r = st.decodeSome(in, z.data() + z.size());
            uint32_t n = 0;
            const uint8_t *p = st.pendingOutput(&n);
            std::memcpy(out.data(), p, n);
            st.outputTaken();
            total += n;
            if (r != sarvik::InflateState::kWindowFull) break;
        }
        if (total != kCorpusSize) state.SkipWithError("wrong size");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCorpusSize);
    state.counters["compressedShare"] = static_cast<double>(z.size()) / kCorpusSize;
}
BENCHMARK(BM_InflateSarvik)->Unit(benchmark::kMillisecond);

void BM_InflateZlib(benchmark::State &state) {
    const auto &z = compressed();
    std::vector<uint8_t> out(65536);
    for (auto _ : state) {
        z_stream zs{};
        inflateInit(&zs);
        zs.next_in = const_cast<Bytef *>(z.data());
        zs.avail_in = static_cast<uInt>(z.size());
        size_t total = 0;
        int rc;
        do {
            zs.next_out = out.data();
            zs.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            total += out.size() - zs.avail_out;
        } while (rc == Z_OK);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END || total != kCorpusSize) state.SkipWithError("zlib failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCorpusSize);
}
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

} // namespace
