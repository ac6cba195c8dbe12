// The dispatcher's passes. A database of 1,000,000 reservations with nothing due (nine in ten already
// served, one in ten unpaid): the program itself from its start to the first "Done, waiting...",
// with its peak memory (VmHWM), beside the sqlite3 shell reading the same rows (printed to
// /dev/null) and Python's sqlite3 running the same query, reading the same columns and printing the
// same lines (bench/sqlite_scan.py), with its peak; and three passes in this process, each with the
// peak it adds to the memory the process held before it, since a pass's memory must not grow with
// the table nor from one pass to the next. And 1,000 due reservations mailed against aiosmtpd and
// nginx on loopback: mails a minute, and the memory after 100 mails and after 1,000. The mailing
// runs the pass in this process over plain TCP until the TLS engine lets the program itself reach
// the TLS peers. And a pass that first settles a journal of 10,000 and of 100,000 records.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchnet.h"
#include "dispatcher/installation.h"
#include "dispatcher/journal.h"
#include "dispatcher/reservations.h"
#include "dispatcher/startup.h"
#include "dispatcher/ticketmail.h"
#include "platform/dao/dao.h"
#include "platform/os/console.h"
#include "sdk/api/svhttp.h"

extern char **environ;

namespace {

const std::string kSource = SARVIK_SOURCE_DIR;
using benchnet::accepts;
using benchnet::freePort;
using Clock = std::chrono::steady_clock;

constexpr int kIdleRows = 1000000;

// The run's folder, removed when the benchmarks end.
struct WorkDir {
    WorkDir()
        : path((std::filesystem::temp_directory_path() / ("quorvel-dispatchbench-" + std::to_string(getpid())))
                   .string()) {
        std::filesystem::create_directories(path);
    }
    ~WorkDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

std::string workDir() {
    static const WorkDir dir;
    return dir.path;
}

int run(const std::string &cmd) {
    return std::system(cmd.c_str());
}

std::string database(const std::string &scenario, int n) {
    const std::string path = workDir() + "/" + scenario + std::to_string(n) + ".db";
    run("/usr/bin/python3 " + kSource + "/tests/peers/ticket_fixtures.py db " + path + " " + scenario + " " +
        std::to_string(n));
    return path;
}

// A child process with its standard output in a pipe.
class Child {
public:
    explicit Child(const std::vector<std::string> &args, bool quietErr = true) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (quietErr) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        m_out = fds[0];
    }
    ~Child() {
        stop();
        if (m_out >= 0) close(m_out);
    }
    // Reads until the text has come (true) or the output ends (false). Only the output's tail is
    // searched and kept: the idle pass writes megabytes in short lines.
    bool readUntil(const std::string &text) {
        char buf[65536];
        for (ssize_t n; (n = read(m_out, buf, sizeof buf)) > 0;) {
            m_tail.append(buf, static_cast<size_t>(n));
            if (m_tail.find(text) != std::string::npos) return true;
            if (m_tail.size() > text.size()) m_tail.erase(0, m_tail.size() - text.size());
        }
        return false;
    }
    // The peak resident memory, in MB.
    double peakMb() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }
    int wait() {
        int status = 0;
        if (m_pid > 0 && waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
        return status;
    }
    // Waits for the end; the peak resident memory it had, in MB.
    double waitPeakMb() {
        int status = 0;
        struct rusage usage = {};
        if (m_pid <= 0 || wait4(m_pid, &status, 0, &usage) != m_pid) return 0;
        m_pid = -1;
        return static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
    // SIGTERM first: nginx takes its workers down with it.
    void stop() {
        if (m_pid <= 0) return;
        kill(m_pid, SIGTERM);
        for (int i = 0; i < 300 && m_pid > 0; ++i) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_pid = -1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (m_pid > 0) kill(m_pid, SIGKILL);
        wait();
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    std::string m_tail;
};

std::vector<std::string> installationEnv() {
    return {"QUORVEL_SMTP_HOST=127.0.0.1",
            "QUORVEL_SMTP_USER=ticket@example.test",
            "QUORVEL_SMTP_PASSWORD=unused",
            "QUORVEL_TICKET_HOST=127.0.0.1:1",
            "QUORVEL_VENUE_STREET=1 rue du Port",
            "QUORVEL_VENUE_TOWN=44000 Nantes",
            "QUORVEL_VENUE_PHONE1=1",
            "QUORVEL_VENUE_PHONE2=2"};
}

void BM_IdleScanProgram(benchmark::State &state) {
    const std::string db = database("idle", kIdleRows);
    double peak = 0;
    for (auto _ : state) {
        std::vector<std::string> args = {"/usr/bin/env"};
        for (const std::string &v : installationEnv())
            args.push_back(v);
        args.push_back(QUORVEL_PROGRAM);
        args.push_back(db);
        const auto start = Clock::now();
        Child quorvel(args);
        if (!quorvel.readUntil("Done, waiting...")) {
            state.SkipWithError("the program did not finish its pass");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        peak = quorvel.peakMb();
    }
    state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_IdleScanProgram)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_IdleScanSqlite3Shell(benchmark::State &state) {
    const std::string db = database("idle", kIdleRows);
    const std::string query = platform::dao::translateJetSql(quorvel::kReservationsSql);
    for (auto _ : state) {
        const auto start = Clock::now();
        Child shell({"/bin/sh", "-c", "exec /usr/bin/sqlite3 \"$0\" \"$1\" >/dev/null", db, query});
        shell.readUntil("\x01"); // to its end
        shell.wait();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_IdleScanSqlite3Shell)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_IdleScanPythonSqlite3(benchmark::State &state) {
    const std::string db = database("idle", kIdleRows);
    double peak = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Child python({"/usr/bin/python3", kSource + "/bench/sqlite_scan.py", db});
        python.readUntil("\x01"); // to the end of its output
        peak = python.waitPeakMb();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_IdleScanPythonSqlite3)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

double statusMb(const char *field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return 0;
}

double rssMb() {
    return statusMb("VmRSS:");
}

// Starts the count of the process's peak resident memory again from what it holds now.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    return static_cast<bool>(clear << "5" << std::flush);
}

void BM_IdleScanPasses(benchmark::State &state) {
    const std::string db = database("idle", kIdleRows);
    quorvel::Installation inst;
    sarvik::SvHttp http;
    FILE *sink = fopen("/dev/null", "w");
    std::vector<double> added;
    {
        platform::ScopedConsoleOutput quiet(sink, sink);
        for (auto _ : state) {
            const double before = rssMb();
            if (!resetPeak()) {
                state.SkipWithError("the peak resident memory cannot be reset here");
                break;
            }
            const auto start = Clock::now();
            quorvel::ScanContext ctx{db, inst, http, nullptr, {}};
            quorvel::processReservations(ctx);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            added.push_back(statusMb("VmHWM:") - before);
        }
    }
    fclose(sink);
    for (size_t i = 0; i < added.size(); ++i)
        state.counters["pass" + std::to_string(i + 1) + "_peak_added_MB"] = added[i];
}
BENCHMARK(BM_IdleScanPasses)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A pass that first settles a journal of n records whose reservations are marked already, as kills
// between a mark and the removal of its record leave them: its time before any mail, the idle walk
// over the n reservations included.
void BM_JournalSettle(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    const std::string db = database("due", n);
    run("sqlite3 " + db +
        " \"UPDATE reserve SET extranalcreated = extranalcreated || ' [EMAILSENT:01/03/2024 18:02:11]'\"");
    const std::string journal = quorvel::SentJournal::pathFor(db);
    quorvel::Installation inst;
    sarvik::SvHttp http;
    FILE *sink = fopen("/dev/null", "w");
    {
        platform::ScopedConsoleOutput quiet(sink, sink);
        for (auto _ : state) {
            {
                std::ofstream records(journal);
                for (int i = 0; i < n; ++i)
                    records << 10000 + i << "\t01/03/2024 18:02:11\n";
            }
            const auto start = Clock::now();
            quorvel::ScanContext ctx{db, inst, http, nullptr, {}};
            quorvel::processReservations(ctx);
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
            if (std::filesystem::exists(journal)) state.SkipWithError("records were left in the journal");
        }
    }
    fclose(sink);
}
BENCHMARK(BM_JournalSettle)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DueMailing(benchmark::State &state) {
    const std::string work = workDir() + "/peers";
    run("mkdir -p " + work + "/html && sh " + kSource + "/tests/peers/make_pki.sh " + work + "/pki >/dev/null && " +
        "/usr/bin/python3 " + kSource + "/tests/peers/ticket_fixtures.py pdf " + work +
        "/html/eticket.pdf && chmod -R "
        "a+rX " +
        work);
    std::ifstream in(kSource + "/tests/peers/tickets_nginx.conf.in");
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int pdfPort = freePort();
    auto put = [&conf](const std::string &key, const std::string &value) {
        for (size_t at; (at = conf.find(key)) != std::string::npos;)
            conf.replace(at, key.size(), value);
    };
    put("@PDF_HTTP@", std::to_string(pdfPort));
    for (const char *key : {"@PDF_HTTPS@", "@MISSING_HTTP@", "@MISSING_HTTPS@", "@PAGE_HTTP@", "@PAGE_HTTPS@",
                            "@EMPTY_HTTP@", "@EMPTY_HTTPS@"})
        put(key, std::to_string(freePort()));
    put("@WORK@", work);
    put("@PKI@", work + "/pki");
    put("@CERT@", "srv");
    put("@RATE@", "0");
    std::ofstream(work + "/nginx.conf") << conf;
    Child nginx({"/usr/sbin/nginx", "-p", work, "-c", work + "/nginx.conf", "-e", "stderr"});
    const int smtpPort = freePort();
    Child smtpd(
        {"/usr/bin/python3", kSource + "/tests/peers/smtpd_auth.py", work + "/spool", std::to_string(smtpPort)});
    for (int i = 0; i < 500 && !(accepts(pdfPort) && accepts(smtpPort)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    void *lib = dlopen(QUORVEL_QRDLL, RTLD_NOW | RTLD_LOCAL);
    const auto qr = lib ? reinterpret_cast<quorvel::GetCurCode>(dlsym(lib, "getcurcode")) : nullptr;
    quorvel::Installation inst;
    inst.smtpHost = "127.0.0.1";
    inst.smtpPort = smtpPort;
    inst.smtpUser = "ticket@example.test";
    inst.smtpPassword = "s3cret-P@ss";
    inst.smtpImplicitTls = false;
    inst.linkScheme = "http://";
    inst.ticketHost = "127.0.0.1:" + std::to_string(pdfPort);
    inst.street = inst.town = inst.phone1 = inst.phone2 = "x";
    sarvik::SvHttp http;
    quorvel::configureTicketClient(http, inst);
    FILE *sink = fopen("/dev/null", "w");
    platform::ScopedConsoleOutput quiet(sink, sink);
    const std::string first = database("due", 100), rest = database("due", 900);
    double after100 = 0, after1000 = 0, seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        quorvel::ScanContext a{first, inst, http, qr, {}};
        quorvel::processReservations(a);
        after100 = rssMb();
        quorvel::ScanContext b{rest, inst, http, qr, {}};
        quorvel::processReservations(b);
        after1000 = rssMb();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
    }
    fclose(sink);
    const int sent = run("test $(ls " + work + "/spool | grep -c eml) -eq 1000");
    if (sent != 0) state.SkipWithError("not every reservation was mailed");
    state.counters["mails_per_minute"] = 1000 * 60 / seconds;
    state.counters["rss_after_100_MB"] = after100;
    state.counters["rss_after_1000_MB"] = after1000;
}
BENCHMARK(BM_DueMailing)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
