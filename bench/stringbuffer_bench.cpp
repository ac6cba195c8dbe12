// StringBuffer appends and searches beside std::string on the same work, each result checked
// against std::string's once before timing.
#include <benchmark/benchmark.h>

#include <string>

#include "benchcheck.h"

#include "sdk/core/stringbuffer.h"

using sarvik::StringBuffer;

// Times building text line by line and replacing a marker throughout a large text. The append rows
// start from an empty string on each pass, so the cost of growing the buffer is included, and they
// report lines per second. The replacement row reports bytes of input text.
static void BM_StringBufferAppendLines(benchmark::State &state) {
    const char *line = "Received: from mail.example.test by mx.example.test; Sat, 12 Dec 2026 10:00:00 +0100\r\n";
    {
        StringBuffer once;
        std::string want;
        for (int i = 0; i < state.range(0); ++i) {
            benchcheck::require(once.append(line), "out of memory");
            want += line;
        }
        benchcheck::requireSame(once.getString(), once.getSize(), want.data(), want.size(), "appended text");
    }
    for (auto _ : state) {
        StringBuffer sb;
        for (int i = 0; i < state.range(0); ++i)
            if (!sb.append(line)) state.SkipWithError("out of memory");
        benchmark::DoNotOptimize(sb.getString());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The line is 86 bytes, so the results are 1376, 88064 and 5636096 bytes long.
BENCHMARK(BM_StringBufferAppendLines)->Arg(16)->Arg(1024)->Arg(65536);

static void BM_StdStringAppendLines(benchmark::State &state) {
    // Must stay identical to the line in BM_StringBufferAppendLines, or the two rows stop being
    // comparable.
    const char *line = "Received: from mail.example.test by mx.example.test; Sat, 12 Dec 2026 10:00:00 +0100\r\n";
    for (auto _ : state) {
        std::string s;
        for (int i = 0; i < state.range(0); ++i)
            s += line;
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StdStringAppendLines)->Arg(16)->Arg(1024)->Arg(65536);

static void BM_StringBufferReplaceAll(benchmark::State &state) {
    std::string text;
    for (int i = 0; i < 10000; ++i)
        text += "line with a marker %NAME% in it\r\n";
    {
        StringBuffer once(text.c_str());
        std::string want;
        for (int i = 0; i < 10000; ++i)
            want += "line with a marker Jean-Baptiste in it\r\n";
        // One marker per line gives 10000 replacements. Each line grows from 33 to 40 bytes, so
        // the text goes from 330000 to 400000.
        benchcheck::require(once.replaceAllOccurrences("%NAME%", "Jean-Baptiste") == 10000, "replacements");
        benchcheck::requireSame(once.getString(), once.getSize(), want.data(), want.size(), "replaced text");
    }
    for (auto _ : state) {
        // Replacing uses up the markers, so each pass needs a fresh copy, and making it is part of
        // the measured time.
        StringBuffer sb(text.c_str());
        benchmark::DoNotOptimize(sb.replaceAllOccurrences("%NAME%", "Jean-Baptiste"));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StringBufferReplaceAll);
