// Recordset walks over a table of 1,000,000 rows beside the sqlite3 shell running the same query
// (its rows printed to /dev/null): the keyset walks of a view in the condition, an IN (SELECT …)
// and ORDER BY id DESC, and ORDER BY id, the page walk's own order (id is the INTEGER PRIMARY KEY).
// The walk reads every column of every row, as the shell prints them. Each side reports its CPU
// time beside its wall time (the cpu_ms counter), since the shell's output costs it wall time.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dao/dao.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWalkRows = 1000000;

const char *const kWalkQueries[] = {
    "SELECT id, a, g, note FROM t WHERE id IN third",
    "SELECT id, a, g, note FROM t WHERE id IN (SELECT id FROM t WHERE a % 3 = 0)",
    "SELECT id, a, g, note FROM t ORDER BY id DESC",
    "SELECT id, a, g, note FROM t ORDER BY id",
};

// The table, made once by the sqlite3 shell, removed when the benchmarks end.
struct WalkTable {
    WalkTable()
        : dir((std::filesystem::temp_directory_path() / ("quorvel-daobench-" + std::to_string(getpid()))).string()),
          path(dir + "/walk.db") {
        std::filesystem::create_directories(dir);
        const std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, g TEXT, note TEXT);"
                                "CREATE VIEW third AS SELECT id FROM t WHERE a % 3 = 0;"
                                "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                                std::to_string(kWalkRows) +
                                ") INSERT INTO t SELECT i, (i * 7919) % 1000003, char(65 + i % 26), "
                                "'reservation ' || i FROM k;";
        made = std::system(("/usr/bin/sqlite3 " + path + " \"" + sql + "\"").c_str()) == 0;
    }
    ~WalkTable() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    std::string path;
    bool made = false;
};

const WalkTable &walkTable() {
    static const WalkTable table;
    return table;
}

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double childrenCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    auto ms = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) * 1e3 + tv.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void BM_RecordsetWalk(benchmark::State &state) {
    const WalkTable &table = walkTable();
    if (!table.made) {
        state.SkipWithError("the sqlite3 shell did not make the table");
        return;
    }
    const char *query = kWalkQueries[state.range(0)];
    static const char *const columns[] = {"id", "a", "g", "note"};
    platform::dao::Database db;
    db.Open(table.path, "");
    double cpu = 0;
    size_t rows = 0;
    for (auto _ : state) {
        const double cpuStart = processCpuMs();
        const auto start = Clock::now();
        platform::dao::Recordset rs(&db);
        rs.Open(query);
        rows = 0;
        for (; !rs.IsEOF(); rs.MoveNext(), ++rows) {
            for (const char *column : columns) {
                platform::dao::Variant v;
                rs.GetFieldValue(column, v);
                benchmark::DoNotOptimize(v);
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        cpu += processCpuMs() - cpuStart;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["rows"] = static_cast<double>(rows);
    state.SetLabel(query);
}
BENCHMARK(BM_RecordsetWalk)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RecordsetWalkSqlite3Shell(benchmark::State &state) {
    const WalkTable &table = walkTable();
    if (!table.made) {
        state.SkipWithError("the sqlite3 shell did not make the table");
        return;
    }
    const char *query = kWalkQueries[state.range(0)];
    const std::string command = "exec /usr/bin/sqlite3 " + table.path + " \"" + query + "\" >/dev/null";
    double cpu = 0;
    for (auto _ : state) {
        const double cpuStart = childrenCpuMs();
        const auto start = Clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the sqlite3 shell failed");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        cpu += childrenCpuMs() - cpuStart;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.SetLabel(query);
}
BENCHMARK(BM_RecordsetWalkSqlite3Shell)
    ->DenseRange(0, 3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
