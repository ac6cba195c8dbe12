// The main of the benchmarks: the SDK's start-up, then Google Benchmark.
#include <benchmark/benchmark.h>

#include "sdk/api/svstartup.h"

int main(int argc, char **argv) {
    sarvik::svStartup();
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
