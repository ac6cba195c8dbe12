// Inflate throughput on a 50 MB mixed corpus (text, structured binary records, noise and long
// repeats, as mailed documents and HTTP bodies mix them), compressed once by zlib at level 6:
// our inflater beside zlib's. Both decode the whole stream into one reused 64 KB output block,
// so neither pays for growing a result buffer; each first checks it gives the corpus back byte for
// byte. Then gzip both ways on part of it. Throughput is counted in uncompressed bytes.
#include <benchmark/benchmark.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "benchcheck.h"
#include "sdk/codecs/gzip.h"
#include "sdk/codecs/inflate.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace {

// Small enough for zlib's 32-bit uInt counts, so inflateZlib can hand over the whole stream as one
// input.
constexpr size_t kCorpusSize = 50 * 1000 * 1000;

// Built on the first call and kept for the process. The fixed seed and the raw mt19937 draws, with
// no library distribution between, give the same bytes on every run.
const std::vector<uint8_t> &corpus() {
    static const std::vector<uint8_t> data = [] {
        static const char *const words[] = {"ticket", "venue", "reservation", "seat",  "show", "price",
                                            "the",    "of",    "and",         "paid",  "mail", "billet",
                                            "salle",  "date",  "customer",    "order", "row",  "spectacle"};
        std::mt19937 rng(2116);
        std::vector<uint8_t> d;
        // The loop may overshoot by one piece. The largest is text, at most 2000 words of 11
        // letters plus a separator, 24000 bytes, so the slack spares a reallocation.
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
                    // Steps of 0 to 63 leave the upper bytes mostly unchanged from one record to
                    // the next; the sum may wrap at 32 bits without harm.
                    v += rng() % 64;
                    for (int k = 0; k < 4; ++k)
                        d.push_back(static_cast<uint8_t>(v >> (8 * k)));
                    // Only the low byte of i is kept, so record 256 stores 0 again. With the zero
                    // after it, a record is six bytes.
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
                // The guard keeps the subtraction below from going under zero. While the corpus is
                // still this short, nothing is added and the loop draws another kind.
                if (d.size() > 40000) {
                    // The distance back is 1000 to 31999 bytes, which stays inside deflate's
                    // 32768-byte window, so the repeat can be coded as matches.
                    const size_t from = d.size() - 1000 - rng() % 31000;
                    const size_t len = 50 + rng() % 4000;
                    // Byte by byte, because len can reach 4049 and exceed the distance. With a
                    // distance of 1000 and a len of 2500, the later bytes come from those just
                    // appended and the same 1000 appear two and a half times.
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
        // n goes in as the room available, the worst case for this input, and comes back as the
        // length written, to which out is then cut.
        uLongf n = compressBound(static_cast<uLong>(in.size()));
        std::vector<uint8_t> out(n);
        compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
        out.resize(n);
        return out;
    }();
    return z;
}

// Our inflater over the stream, each piece of output handed to sink(bytes, length, offset).
template <class Sink> bool inflateOurs(const std::vector<uint8_t> &z, bool zlibFormat, Sink sink) {
    sarvik::InflateState st;
    if (zlibFormat) st.setZlibFormat(true);
    const uint8_t *in = z.data();
    size_t total = 0;
    for (;;) {
        // A full window is the one result that continues the loop. Any other ends it, and only
        // kFinished counts as success.
        const auto r = st.decodeSome(in, z.data() + z.size());
        uint32_t n = 0;
        // Output is drained after every call, the last included, since the stream's tail rarely
        // fills a window. The sink must be done with p before outputTaken() releases it.
        const uint8_t *p = st.pendingOutput(&n);
        sink(p, n, total);
        st.outputTaken();
        total += n;
        if (r != sarvik::InflateState::kWindowFull) return r == sarvik::InflateState::kFinished;
    }
}

// zlib's inflater over the stream (windowBits as inflateInit2 takes them), sink as above.
template <class Sink> bool inflateZlib(const std::vector<uint8_t> &z, int windowBits, Sink sink) {
    std::vector<uint8_t> out(65536);
    // Zeroed so that inflateInit2 finds null allocator fields and uses zlib's own allocator.
    z_stream zs{};
    if (inflateInit2(&zs, windowBits) != Z_OK) return false;
    zs.next_in = const_cast<Bytef *>(z.data());
    zs.avail_in = static_cast<uInt>(z.size());
    size_t total = 0;
    int rc;
    do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        // All the input is there from the start, so Z_OK means that the output block needs
        // emptying. A truncated stream ends in Z_BUF_ERROR once no progress is possible, which
        // leaves the loop and returns false.
        rc = inflate(&zs, Z_NO_FLUSH);
        const size_t n = out.size() - zs.avail_out;
        sink(out.data(), n, total);
        total += n;
    } while (rc == Z_OK);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

// Checks, once before timing, that an inflater gives back the original bytes.
template <class Inflate> void requireCorpus(const std::vector<uint8_t> &original, Inflate inflater, const char *what) {
    size_t total = 0;
    bool same = true;
    const bool done = inflater([&](const uint8_t *p, size_t n, size_t offset) {
        // The range is tested before memcmp, so surplus output cannot read past the original.
        // After one mismatch the rest is no longer compared.
        same = same && offset + n <= original.size() && std::memcmp(p, original.data() + offset, n) == 0;
        total = offset + n;
    });
    // The total is needed as well: a stream that stopped early would match in every piece it gave.
    benchcheck::require(done && same && total == original.size(), what);
}

void BM_InflateSarvik(benchmark::State &state) {
    const auto &z = compressed();
    // This also builds the corpus and its compressed form before the clock starts.
    requireCorpus(
        corpus(), [&](auto sink) { return inflateOurs(z, true, sink); }, "our inflate");
    std::vector<uint8_t> out(65536);
    for (auto _ : state) {
        // Each piece overwrites the one before, so out must hold the largest piece pendingOutput()
        // gives.
        inflateOurs(z, true, [&](const uint8_t *p, size_t n, size_t) { std::memcpy(out.data(), p, n); });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCorpusSize);
    // Compressed size over original size: 0.4 would mean that the stream takes 40% of the corpus.
    state.counters["compressedShare"] = static_cast<double>(z.size()) / kCorpusSize;
}
BENCHMARK(BM_InflateSarvik)->Unit(benchmark::kMillisecond);

void BM_InflateZlib(benchmark::State &state) {
    const auto &z = compressed();
    // windowBits 15 expects the zlib wrapper that compress2 writes; the gzip members further down
    // need 31.
    requireCorpus(
        corpus(), [&](auto sink) { return inflateZlib(z, 15, sink); }, "zlib inflate");
    for (auto _ : state) {
        size_t total = 0;
        inflateZlib(z, 15, [&](const uint8_t *, size_t n, size_t) { total += n; });
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCorpusSize);
}
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

// ---- gzip both ways, on the first 8 MB of the corpus at level 6, each into fresh memory ----

constexpr size_t kGzipSize = 8 * 1000 * 1000;

const sarvik::DataBuffer &gzipInput() {
    // Held by a pointer that is never deleted, so the buffer lasts until the process ends and no
    // destructor runs at exit.
    static sarvik::DataBuffer *in = [] {
        auto *db = new sarvik::DataBuffer;
        benchcheck::require(db->append(corpus().data(), kGzipSize), "out of memory");
        return db;
    }();
    return *in;
}

// zlib's gzip member of the input, as a program using zlib writes it.
std::vector<uint8_t> zlibGzip(const uint8_t *p, size_t n) {
    z_stream zs{};
    std::vector<uint8_t> out;
    // 31 is the 15-bit window plus 16, which asks deflate for a gzip header and trailer in place
    // of zlib's.
    if (deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return out;
    // deflateBound needs the initialised stream, as its answer depends on the settings. With that
    // much room a single Z_FINISH call can complete the member.
    out.resize(deflateBound(&zs, static_cast<uLong>(n)) + 32);
    zs.next_in = const_cast<Bytef *>(p);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    // Anything but a finished member becomes an empty vector, which callers can test as failure.
    out.resize(rc == Z_STREAM_END ? zs.total_out : 0);
    deflateEnd(&zs);
    return out;
}

// One member made by zlib feeds both gunzip benchmarks, so they decode identical input.
const std::vector<uint8_t> &gzipped() {
    static const std::vector<uint8_t> z = zlibGzip(corpus().data(), kGzipSize);
    return z;
}

std::vector<uint8_t> gzipOriginal() {
    return std::vector<uint8_t>(corpus().begin(), corpus().begin() + kGzipSize);
}

void BM_GzipSarvik(benchmark::State &state) {
    sarvik::LogNull log;
    {
        sarvik::DataBuffer once;
        benchcheck::require(sarvik::gzipData(gzipInput(), 6, once, log, nullptr), "our gzip");
        const std::vector<uint8_t> member(once.getData(), once.getData() + once.getSize());
        // Our member is decoded by zlib rather than by our own inflater, so a mistake shared by
        // our two directions cannot pass. The enclosing block frees both copies before timing.
        requireCorpus(
            gzipOriginal(), [&](auto sink) { return inflateZlib(member, 31, sink); }, "our gzip member");
    }
    for (auto _ : state) {
        // Constructed inside the loop so that each iteration pays for allocating its output, as
        // zlibGzip does with its vector.
        sarvik::DataBuffer out;
        if (!sarvik::gzipData(gzipInput(), 6, out, log, nullptr)) state.SkipWithError("gzip failed");
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGzipSize);
}
BENCHMARK(BM_GzipSarvik)->Unit(benchmark::kMillisecond);

void BM_GzipZlib(benchmark::State &state) {
    benchcheck::require(!gzipped().empty(), "zlib gzip");
    for (auto _ : state) {
        // Calls zlibGzip directly, since gzipped() would only return the member it has kept.
        std::vector<uint8_t> out = zlibGzip(corpus().data(), kGzipSize);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGzipSize);
}
BENCHMARK(BM_GzipZlib)->Unit(benchmark::kMillisecond);

void BM_GunzipSarvik(benchmark::State &state) {
    sarvik::LogNull log;
    sarvik::DataBuffer in;
    // The copy into a DataBuffer is made once, outside the timed loop.
    benchcheck::require(in.append(gzipped().data(), gzipped().size()), "out of memory");
    {
        sarvik::DataBuffer once;
        benchcheck::require(sarvik::unGzipData(in, once, log, nullptr), "our gunzip");
        const std::vector<uint8_t> want = gzipOriginal();
        benchcheck::requireSame(once.getData(), once.getSize(), want.data(), want.size(), "our gunzip output");
    }
    for (auto _ : state) {
        sarvik::DataBuffer out;
        if (!sarvik::unGzipData(in, out, log, nullptr)) state.SkipWithError("gunzip failed");
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGzipSize);
}
BENCHMARK(BM_GunzipSarvik)->Unit(benchmark::kMillisecond);

// zlib into one growing block, as our gunzip fills its output.
void BM_GunzipZlib(benchmark::State &state) {
    const auto &z = gzipped();
    requireCorpus(
        gzipOriginal(), [&](auto sink) { return inflateZlib(z, 31, sink); }, "zlib gunzip");
    for (auto _ : state) {
        std::vector<uint8_t> out;
        // The vector starts empty and reserves nothing, so its regrowth and the copy out of each
        // 64 KB block are part of the time.
        inflateZlib(z, 31, [&](const uint8_t *p, size_t n, size_t) { out.insert(out.end(), p, p + n); });
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kGzipSize);
}
BENCHMARK(BM_GunzipZlib)->Unit(benchmark::kMillisecond);

} // namespace
