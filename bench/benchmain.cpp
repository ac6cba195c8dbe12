// The main of the benchmarks: the heap kept, the SDK's start-up, then Google Benchmark.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <climits>

#include "sdk/api/svstartup.h"

namespace {

// Every row runs in the same heap state whatever ran before it, ours and the libraries beside it
// alike: nothing is handed back to the system (no trimming of the heap's top, no block of its own
// mapping), so memory freed by one run is reused by the next instead of being mapped again and
// paying its page faults afresh.
bool keepHeap() {
    return mallopt(M_MMAP_MAX, 0) == 1 && mallopt(M_TRIM_THRESHOLD, INT_MAX) == 1;
}

} // namespace

int main(int argc, char **argv) {
    if (!keepHeap()) return 1;
    sarvik::svStartup();
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
