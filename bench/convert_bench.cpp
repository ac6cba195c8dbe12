// Charset conversion throughput, UTF-8 to Windows-1252 and back, beside glibc's iconv(3) on the
// same 50 MB of French text; our output is checked against iconv's before timing.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include "benchcheck.h"

#include <string>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace {

constexpr size_t kTextSize = 50u << 20;

// French prose in 1252: mostly ASCII with accented letters, the euro sign and typographic quotes.
const std::string &ansiText() {
    static const std::string text = [] {
        const std::string para = "L'\xE9t\xE9 dernier, \xE0 la f\xEAte du th\xE9\xE2tre, No\xEBl a pay\xE9 "
                                 "12,50 \x80 pour \x93"
                                 "deux places\x94 \x96 \xE7"
                                 "a co\xFB"
                                 "te cher ! ";
        std::string s;
        s.reserve(kTextSize + para.size());
        while (s.size() < kTextSize)
            s += para;
        s.resize(kTextSize);
        return s;
    }();
    return text;
}

const std::string &utf8Text() {
    static const std::string text = [] {
        sarvik::EncodingConvert conv;
        sarvik::LogNull log;
        sarvik::DataBuffer out;
        const std::string &ansi = ansiText();
        conv.EncConvert(1252, 65001, reinterpret_cast<const uint8_t *>(ansi.data()), static_cast<uint32_t>(ansi.size()),
                        out, log);
        return std::string(reinterpret_cast<const char *>(out.getData()), out.getSize());
    }();
    return text;
}

// Both sides write into an output buffer that is kept from one iteration to the next, so that the
// figures compare conversion and not the first touch of fresh memory.
void convertOnce(int from, int to, const std::string &in, sarvik::DataBuffer &out) {
    sarvik::EncodingConvert conv;
    sarvik::LogNull log;
    out.clear();
    conv.EncConvert(from, to, reinterpret_cast<const uint8_t *>(in.data()), static_cast<uint32_t>(in.size()), out, log);
}

// iconv's conversion of the whole text; empty when it has no such converter or fails.
std::string iconvText(const char *from, const char *to, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string();
    std::string out(in.size() * 2 + 16, '\0');
    char *src = const_cast<char *>(in.data());
    size_t srcLeft = in.size();
    char *dst = out.data();
    size_t dstLeft = out.size();
    const bool ok = iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<size_t>(-1);
    iconv_close(cd);
    out.resize(ok ? out.size() - dstLeft : 0);
    return out;
}

void runOurs(benchmark::State &state, int from, int to, const std::string &in, const char *iconvFrom,
             const char *iconvTo) {
    sarvik::DataBuffer out;
    convertOnce(from, to, in, out); // touches the output's memory once, as iconv's is below
    const std::string want = iconvText(iconvFrom, iconvTo, in);
    benchcheck::require(!want.empty(), "iconv conversion");
    benchcheck::requireSame(out.getData(), out.getSize(), want.data(), want.size(), "conversion differs from iconv's");
    for (auto _ : state) {
        convertOnce(from, to, in, out);
        benchmark::DoNotOptimize(out.getData());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

void runIconv(benchmark::State &state, const char *from, const char *to, const std::string &in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv has no such converter");
        return;
    }
    std::string out(in.size() * 2 + 16, '\0');
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *src = const_cast<char *>(in.data());
        size_t srcLeft = in.size();
        char *dst = out.data();
        size_t dstLeft = out.size();
        iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        benchmark::DoNotOptimize(dst);
    }
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}

} // namespace

static void BM_EncConvertUtf8To1252(benchmark::State &state) {
    runOurs(state, 65001, 1252, utf8Text(), "UTF-8", "CP1252");
}
static void BM_IconvUtf8To1252(benchmark::State &state) {
    runIconv(state, "UTF-8", "CP1252", utf8Text());
}
static void BM_EncConvert1252ToUtf8(benchmark::State &state) {
    runOurs(state, 1252, 65001, ansiText(), "CP1252", "UTF-8");
}
static void BM_Iconv1252ToUtf8(benchmark::State &state) {
    runIconv(state, "CP1252", "UTF-8", ansiText());
}
BENCHMARK(BM_EncConvertUtf8To1252)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IconvUtf8To1252)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncConvert1252ToUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Iconv1252ToUtf8)->Unit(benchmark::kMillisecond);
