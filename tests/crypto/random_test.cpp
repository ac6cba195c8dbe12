// Fortuna generators against an independent Python model, and the process-wide generator:
// its once-only seeding under concurrent first use, its refusal to run without entropy, forked
// processes that each draw their own bytes whenever and however they were forked, draws at exit,
// and the distribution of its output.

#include "ciphertest.h"
#include "common/forkedchild.h"
#include "common/testsupport.h"
#include "platform/os/entropy.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/crypto/random/randomgen.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using namespace ciphertest;

// The sanitizers call these stand-ins while they start, before instrumented code may run.
#if defined(__has_attribute)
#if __has_attribute(disable_sanitizer_instrumentation)
#define SARVIK_UNINSTRUMENTED __attribute__((disable_sanitizer_instrumentation))
#endif
#endif
#ifndef SARVIK_UNINSTRUMENTED
#define SARVIK_UNINSTRUMENTED
#endif

// The test program's pthread_atfork: glibc's own (which a program links from libc_nonshared), except
// in a process started with SARVIK_TEST_ATFORK_ENOMEM set, where every registration fails as when
// the handler list cannot grow.
extern "C" int __register_atfork(void (*)(), void (*)(), void (*)(), void *);
extern "C" void *__dso_handle;
extern "C" SARVIK_UNINSTRUMENTED int pthread_atfork(void (*prepare)(), void (*parent)(), void (*child)()) noexcept {
    if (std::getenv("SARVIK_TEST_ATFORK_ENOMEM") != nullptr) return ENOMEM;
    return __register_atfork(prepare, parent, child, __dso_handle);
}

// The test program's madvise: the system call, except in a process started with
// SARVIK_TEST_NO_WIPEONFORK set, where MADV_WIPEONFORK is refused as by a kernel older than 4.14.
extern "C" SARVIK_UNINSTRUMENTED int madvise(void *address, size_t length, int advice) noexcept {
    if (advice == MADV_WIPEONFORK && std::getenv("SARVIK_TEST_NO_WIPEONFORK") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_madvise, address, length, advice));
}

// The test program's getpid: in a process started with SARVIK_TEST_REUSED_PID set, every process
// it forks reports the first one's id, as a child given a reused id, or the first process of a new
// pid namespace, would.
extern "C" SARVIK_UNINSTRUMENTED pid_t getpid() noexcept {
    static const pid_t first = static_cast<pid_t>(::syscall(SYS_getpid));
    if (std::getenv("SARVIK_TEST_REUSED_PID") != nullptr) return first;
    return static_cast<pid_t>(::syscall(SYS_getpid));
}

namespace {

// Runs the same operations on a Fortuna object and on the model; every "gen" must agree. The
// script covers events longer than 32 bytes, all 32 pools, explicit reseeds past the 32nd (so
// that pools 0..5 take their turns), the reseed on every tenth request and on 64 bytes in pool
// 0, requests of 0, 1, 16 and 20 bytes (20 uses two output blocks and two key blocks), and a
// request before the first reseed.
TEST(Fortuna, MatchesIndependentModel) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    std::mt19937 rng(2024);
    std::ostringstream script;
    std::vector<std::string> got;
    sarvik::_svPrngFortuna f;
    RecordingLog log;
    auto gen = [&](unsigned n) {
        script << "gen " << n << "\n";
        sarvik::DataBuffer out;
        got.push_back(f.genRandom(n, out, log) ? hex(toBytes(out)) : "FAIL");
    };
    auto add = [&](size_t len) {
        Bytes e(len);
        for (auto &b : e)
            b = static_cast<uint8_t>(rng());
        script << "add " << hex(e) << "\n";
        ASSERT_TRUE(f.addEntropy(e.data(), static_cast<unsigned>(e.size()), log));
    };
    script << "reset\n";
    ASSERT_TRUE(f.resetPrng(log));
    gen(16);
    EXPECT_TRUE(log.hasError("Generator not seeded."));
    add(40);
    for (int i = 0; i < 70; ++i)
        add(1 + rng() % 48);
    for (int round = 0; round < 70; ++round) {
        script << "reseed\n";
        ASSERT_TRUE(f.reseed(log));
        add(1 + rng() % 40);
        for (unsigned n : {0u, 1u, 16u, 20u, 33u})
            gen(n);
    }
    for (int i = 0; i < 25; ++i) {
        if (i % 3 == 0) add(32);
        gen(1 + rng() % 300);
    }
    testsupport::TempDir dir;
    { std::ofstream(dir.file("ops.txt")) << script.str(); }
    int status = 0;
    const std::string model = std::string(SARVIK_SOURCE_DIR) + "/tests/crypto/fortuna_model.py";
    const std::string output =
        testsupport::runCommand("/usr/bin/python3 " + model + " < " + dir.file("ops.txt"), &status);
    if (status == 77) SKIP_OR_FAIL() << "python3-cryptography is not installed (scripts/setup installs it)";
    ASSERT_EQ(status, 0) << output;
    std::istringstream lines(output);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, got.size());
        EXPECT_EQ(got[i], line) << "request " << i;
        ++i;
    }
    EXPECT_EQ(i, got.size());
    EXPECT_GE(f.reseedCount(), 64u);
}

// Counts the requests to the entropy source, or fails them.
class TestEntropy : public platform::EntropySource {
public:
    bool fill(void *out, size_t n) override {
        ++calls;
        if (failing) return false;
        std::fill_n(static_cast<uint8_t *>(out), n, static_cast<uint8_t>(calls * 31 + n));
        return true;
    }
    std::atomic<int> calls{0};
    std::atomic<bool> failing{false};
};

// These run in a fresh child process each, where the process-wide generator has not been used.
class ProcessGeneratorDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Eight threads draw at once on first use: the generator is seeded once (one request to the
// entropy source) and every thread gets its own bytes. Serial numbers start at 1.
TEST_F(ProcessGeneratorDeathTest, FirstUseSeedsOnceUnderConcurrency) {
    EXPECT_EXIT(
        {
            TestEntropy entropy;
            platform::ScopedEntropySource scoped(&entropy);
            std::atomic<int> ready{0};
            std::vector<std::string> outputs(8);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    ++ready;
                    while (ready < 8) {}
                    uint8_t b[16];
                    if (sarvik::genRandomBytes(sizeof(b), b)) outputs[t] = testsupport::toHex(b, sizeof(b));
                });
            for (auto &th : threads)
                th.join();
            std::set<std::string> distinct(outputs.begin(), outputs.end());
            const bool ok = entropy.calls == 1 && distinct.size() == 8 && !distinct.count("") &&
                            sarvik::nextUniqueSerial() == 1 && sarvik::nextUniqueSerial() == 2;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Without entropy nothing is produced (no clock or thread-id seed); once the source works again
// the next draw seeds the generator.
TEST_F(ProcessGeneratorDeathTest, NoEntropyNoBytes) {
    EXPECT_EXIT(
        {
            TestEntropy entropy;
            entropy.failing = true;
            platform::ScopedEntropySource scoped(&entropy);
            uint8_t b[8];
            RecordingLog log;
            sarvik::DataBuffer out;
            bool ok = !sarvik::genRandomBytes(sizeof(b), b) && sarvik::randWord() == 0 &&
                      !sarvik::genRandomBytesDbLog(8, out, log) && out.getSize() == 0 &&
                      log.hasError("Failed to generate random bytes.") && sarvik::randIntInRange(3, 9) == 3;
            entropy.failing = false;
            ok = ok && sarvik::genRandomBytes(sizeof(b), b);
            // A source that fails once the generator runs: the draw that asks it for an event fails,
            // and so does every draw after it.
            entropy.failing = true;
            bool failed = false;
            for (int i = 0; i < 20; ++i) {
                const bool drew = sarvik::genRandomBytes(sizeof(b), b);
                ok = ok && !(failed && drew);
                failed = failed || !drew;
            }
            ok = ok && failed;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProcessGenerator, BytesWordsAndRanges) {
    sarvik::DataBuffer out;
    RecordingLog log;
    EXPECT_TRUE(sarvik::genRandomBytesDb(0, out));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(sarvik::genRandomBytesDb(5, out));
    EXPECT_EQ(out.getSize(), 5u);
    EXPECT_FALSE(sarvik::genRandomBytes(4, nullptr));

    sarvik::DataBuffer nonZero;
    ASSERT_TRUE(sarvik::genRandomNonZeroBytes(1000, nonZero, log));
    EXPECT_EQ(nonZero.getSize(), 1000u);
    EXPECT_FALSE(nonZero.containsByte(0));

    EXPECT_EQ(sarvik::randIntInRange(7, 7), 7u);
    std::set<unsigned> seen;
    for (int i = 0; i < 2000; ++i) {
        const unsigned v = sarvik::randIntInRange(0, 9);
        ASSERT_LE(v, 9u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 10u);
    const unsigned big = sarvik::randIntInRange(0, 0xFFFFFFFFu);
    (void)big;

    const int a = sarvik::nextUniqueSerial(), b = sarvik::nextUniqueSerial();
    EXPECT_EQ(b, a + 1);

    // The R250 handle draws from, and mixes entropy into, the process-wide generator.
    sarvik::_svPrngR250 handle;
    const uint8_t extra[40] = {1, 2, 3};
    EXPECT_TRUE(handle.addEntropy(extra, sizeof(extra), log));
    EXPECT_TRUE(handle.reseed(log));
    sarvik::DataBuffer fromHandle;
    EXPECT_TRUE(handle.genRandom(64, fromHandle, log));
    EXPECT_EQ(fromHandle.getSize(), 64u);
}

// ---- forks ----
//
// Every process of a fork test draws kBlocks blocks of 32 bytes, and no block may come twice among
// a parent, its children and theirs: it would be the same key, nonce or temporary name in two
// processes. The children start from every phase of the generator's cycles (the entropy event
// every tenth draw, the reseed every tenth request, the pools' turns), since a fault may show in
// one phase only.

constexpr unsigned kBlockBytes = 32, kBlocks = 8, kRecordBytes = kBlockBytes * kBlocks;

// This process's blocks, or (shorter) what went wrong.
std::string drawBlocks() {
    std::string out(kRecordBytes, '\0');
    for (unsigned i = 0; i < kBlocks; ++i)
        if (!sarvik::genRandomBytes(kBlockBytes, &out[kBlockBytes * i])) return "a draw failed";
    return out;
}

// No interface draws (nor names the generator's state).
bool everyDrawFails() {
    uint8_t b[16];
    sarvik::DataBuffer out;
    sarvik::StringBuffer text;
    RecordingLog log;
    sarvik::_svPrngR250 handle;
    return !sarvik::genRandomBytes(sizeof b, b) && !sarvik::genRandomBytesDbLog(16, out, log) &&
           log.hasError("Failed to generate random bytes.") && !sarvik::genRandomNonZeroBytes(16, out, log) &&
           !handle.genRandom(16, out, log) && out.getSize() == 0 && !sarvik::genRandomEncoded(16, "hex", text) &&
           text.isEmpty() && !sarvik::r250ExportEntropy(text);
}

// Without entropy a forked child draws nothing at all, through any interface.
bool drawsFailWithoutEntropy() {
    TestEntropy none;
    none.failing = true;
    platform::ScopedEntropySource scoped(&none);
    return everyDrawFails();
}

// A child's blocks, after finding that it can draw nothing without entropy when asked to.
std::string childBlocks(bool withoutEntropyFirst) {
    if (withoutEntropyFirst && !drawsFailWithoutEntropy()) return "drew without entropy";
    return drawBlocks();
}

// The blocks of one test's processes, each with the process that drew it.
class DrawnBlocks {
public:
    void add(const std::string &who, const std::string &bytes, size_t expectedBytes) {
        if (bytes.size() != expectedBytes) {
            m_complaints.insert(who + ": " +
                                (bytes.size() < kBlockBytes ? bytes : std::to_string(bytes.size()) + " bytes"));
            return;
        }
        for (size_t i = 0; i + kBlockBytes <= bytes.size(); i += kBlockBytes) {
            const auto seen = m_seen.emplace(bytes.substr(i, kBlockBytes), who);
            if (!seen.second) m_complaints.insert(who + " drew blocks of " + seen.first->second);
        }
    }
    // A child's blocks, followed by those of the processes it forked: one name each.
    void addChild(testsupport::ForkedChild &child, const std::vector<std::string> &names) {
        std::string how;
        const std::string bytes = child.finish(&how);
        if (!how.empty()) m_complaints.insert(names[0] + ": " + how);
        if (bytes.size() != kRecordBytes * names.size())
            add(names[0], bytes, kRecordBytes * names.size());
        else
            for (size_t i = 0; i < names.size(); ++i)
                add(names[i], bytes.substr(kRecordBytes * i, kRecordBytes), kRecordBytes);
    }
    // "" when every process drew its own blocks.
    std::string complaints() const {
        std::string all;
        for (const std::string &c : m_complaints)
            all += c + "; ";
        return all;
    }

private:
    std::map<std::string, std::string> m_seen;
    std::set<std::string> m_complaints;
};

// Two children and a grandchild from each of `phases` states of the process-wide generator: its
// states are nine draws apart, so the ten phases of its cycles come round in turn, with a reseed
// through the handle every seventh. The second child forks its own before either draws.
std::string forkFromEveryPhase(int phases, bool withoutEntropyFirst) {
    DrawnBlocks drawn;
    sarvik::_svPrngR250 handle;
    sarvik::LogNull quiet;
    for (int phase = 0; phase < phases; ++phase) {
        if (phase % 7 == 3 && !handle.reseed(quiet)) return "the reseed failed";
        const std::string tag = "phase " + std::to_string(phase) + " ";
        testsupport::ForkedChild first([&] { return childBlocks(withoutEntropyFirst); });
        testsupport::ForkedChild second([&] {
            testsupport::ForkedChild grandchild([&] { return childBlocks(withoutEntropyFirst); });
            const std::string own = childBlocks(withoutEntropyFirst);
            std::string how;
            const std::string theirs = grandchild.finish(&how);
            return how.empty() ? own + theirs : how;
        });
        drawn.add(tag + "parent", drawBlocks(), kRecordBytes);
        drawn.addChild(first, {tag + "first child"});
        drawn.addChild(second, {tag + "second child", tag + "grandchild"});
        uint8_t step[1];
        if (!sarvik::genRandomBytes(sizeof step, step)) return "the parent's step failed";
    }
    return drawn.complaints();
}

// The scenarios that need a process whose generator has never drawn run in a death-test child,
// which is the test program started again.
class ProcessGeneratorFork : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessGeneratorFork, ChildrenAndGrandchildrenFromEveryPhaseDrawTheirOwnBytes) {
    EXPECT_EQ(forkFromEveryPhase(30, false), "");
}

// fork() from a thread other than the main one.
TEST_F(ProcessGeneratorFork, ForksFromASecondThreadDrawTheirOwnBytes) {
    std::string complaints = "not run";
    std::thread forker([&] { complaints = forkFromEveryPhase(30, false); });
    forker.join();
    EXPECT_EQ(complaints, "");
}

// A child whose operating system gives no entropy draws nothing (no bytes from the parent's state);
// once it has some, its bytes are its own.
TEST_F(ProcessGeneratorFork, AChildWithoutEntropyDrawsNothingThenItsOwnBytes) {
    EXPECT_EQ(forkFromEveryPhase(30, true), "");
}

// A fork while another thread holds the generator's lock: the child's first draw must not wait for a
// thread the child does not have.
TEST_F(ProcessGeneratorFork, AForkWhileAnotherThreadDrawsLeavesTheChildAFreeGenerator) {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> draws{0};
    std::string drawerBytes;
    std::thread drawer([&] {
        uint8_t b[kBlockBytes];
        while (!stop && sarvik::genRandomBytes(sizeof b, b)) {
            drawerBytes.append(reinterpret_cast<const char *>(b), sizeof b);
            ++draws;
        }
    });
    const bool drawing = testsupport::waitFor([&] { return draws > 0; }, 10000);
    std::vector<std::unique_ptr<testsupport::ForkedChild>> children;
    for (int i = 0; i < 30; ++i)
        children.push_back(std::make_unique<testsupport::ForkedChild>(drawBlocks));
    stop = true;
    drawer.join();
    DrawnBlocks drawn;
    drawn.add("the drawing thread", drawerBytes, draws * kBlockBytes);
    for (size_t i = 0; i < children.size(); ++i)
        drawn.addChild(*children[i], {"child " + std::to_string(i)});
    EXPECT_TRUE(drawing);
    EXPECT_EQ(drawn.complaints(), "");
}

// ---- forks at any moment of the generator's life ----

// Runs a scenario in a fresh process (the test program started again: its generator has never
// drawn) under an alarm, so that a hang fails the test. Its complaints, "" when none, come back on
// its standard error.
void expectNoComplaintsInAFreshProcess(std::string (*scenario)()) {
    EXPECT_EXIT(
        {
            ::alarm(3 * testsupport::ForkedChild::kDeadlineSeconds);
            const std::string complaints = scenario();
            std::fprintf(stderr, "%s\n", complaints.c_str());
            std::exit(complaints.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// One process's first draw while a second thread forks children that draw at once.
std::string firstDrawWhileForking() {
    constexpr unsigned kForks = 2;
    std::atomic<bool> go{false};
    std::vector<std::unique_ptr<testsupport::ForkedChild>> children;
    std::thread forker([&] {
        while (!go) {}
        for (unsigned i = 0; i < kForks; ++i)
            children.push_back(std::make_unique<testsupport::ForkedChild>(drawBlocks));
    });
    go = true;
    DrawnBlocks drawn;
    drawn.add("the first drawer", drawBlocks(), kRecordBytes);
    forker.join();
    for (size_t i = 0; i < children.size(); ++i)
        drawn.addChild(*children[i], {"child " + std::to_string(i)});
    return drawn.complaints();
}

// Forks that catch the first draw at any point of it (seeding, setting up) leave each child a
// whole generator, a free lock and bytes of its own. Each trial is a copy of a process that never
// drew; few catch the first draw's first moments, so there are many.
TEST_F(ProcessGeneratorFork, ForksDuringTheFirstDrawLeaveEachChildAWholeGeneratorOfItsOwn) {
    expectNoComplaintsInAFreshProcess([] {
        for (unsigned trial = 0; trial < 60; ++trial) {
            testsupport::ForkedChild process(firstDrawWhileForking);
            std::string how;
            const std::string complaints = process.finish(&how);
            if (!how.empty() || !complaints.empty()) return "trial " + std::to_string(trial) + ": " + how + complaints;
        }
        return std::string();
    });
}

// An application's prepare handler that lets the process's first draw happen during a fork (it
// waits for it, as a handler that takes the application's own locks would).
std::atomic<bool> g_holdForks{false}, g_inPrepare{false}, g_firstDrawDone{false};
void prepareWaitingForTheFirstDraw() {
    if (!g_holdForks) return;
    g_inPrepare = true;
    while (!g_firstDrawDone) {}
}

// The process's first draw runs while another thread's fork runs the application's prepare handler:
// the child still takes fresh entropy before its first draw, so its bytes are not the parent's next.
TEST_F(ProcessGeneratorFork, AFirstDrawDuringAnotherThreadsForkLeavesTheChildItsOwnBytes) {
    expectNoComplaintsInAFreshProcess([] {
        if (::pthread_atfork(&prepareWaitingForTheFirstDraw, nullptr, nullptr) != 0) return std::string("no handler");
        g_holdForks = true;
        std::unique_ptr<testsupport::ForkedChild> child;
        std::thread forker([&] { child = std::make_unique<testsupport::ForkedChild>(drawBlocks); });
        while (!g_inPrepare) {}
        const std::string first = drawBlocks();
        g_firstDrawDone = true;
        forker.join();
        g_holdForks = false;
        DrawnBlocks drawn;
        drawn.add("the parent's first draw", first, kRecordBytes);
        drawn.add("the parent's next draw", drawBlocks(), kRecordBytes);
        drawn.addChild(*child, {"the child"});
        return drawn.complaints();
    });
}

// What an application's fork handlers drew, in this process.
std::string g_prepareHalf, g_parentHalf, g_childHalf;
void drawInPrepare() {
    g_prepareHalf = drawBlocks();
}
void drawInParent() {
    g_parentHalf = drawBlocks();
}
void drawInChild() {
    g_childHalf = drawBlocks();
}

// A fork whose handlers draw: each process draws its own bytes in them and after.
std::string forkWithHandlersThatDraw() {
    DrawnBlocks drawn;
    drawn.add("the parent's first draw", drawBlocks(), kRecordBytes);
    testsupport::ForkedChild child([] { return g_childHalf + drawBlocks(); });
    drawn.add("the prepare half", g_prepareHalf, kRecordBytes);
    drawn.add("the parent half", g_parentHalf, kRecordBytes);
    drawn.add("the parent", drawBlocks(), kRecordBytes);
    drawn.addChild(child, {"the child half", "the child"});
    return drawn.complaints();
}

// An application registers fork handlers that draw at start-up, before the SDK's first draw: they
// run outside the generator's lock.
TEST_F(ProcessGeneratorFork, ApplicationForkHandlersThatDrawDrawTheirOwnBytes) {
    expectNoComplaintsInAFreshProcess([] {
        if (::pthread_atfork(&drawInPrepare, &drawInParent, &drawInChild) != 0) return std::string("no handlers");
        return forkWithHandlersThatDraw();
    });
}

// Fork handlers an application registers in its static initialisers, which run before the SDK's
// (its objects come first in the link): their prepare halves run after the generator's, their
// parent and child halves before. They draw, fork or take the application's lock only in the
// processes of the tests below.
bool g_staticHandlersDraw = false;
bool g_staticHandlersFork = false;
bool g_staticHandlersLock = false;
bool g_staticHandlersStartADrawer = false;
std::mutex g_applicationLock;
std::string g_preparesChild; // what the child forked in the prepare half drew

// Holds the first thread that asks for entropy (inside the generator, holding it) until a second
// asks too, or for half a second: two asking at once are two threads inside the generator.
struct HoldingEntropy : platform::EntropySource {
    std::atomic<int> inside{0};
    std::atomic<bool> holdNext{false}, held{false}, twoInside{false};
    bool fill(void *out, size_t n) override {
        if (++inside > 1) twoInside = true;
        if (holdNext.exchange(false)) {
            held = true;
            testsupport::waitFor([&] { return twoInside.load(); }, 500);
        }
        --inside;
        return ::syscall(SYS_getrandom, out, n, 0) == static_cast<long>(n);
    }
};
HoldingEntropy g_holdingEntropy;
std::thread g_childsDrawer; // started by the child half, inside the generator when it returns
std::string g_childsDrawerBlocks;
void startADrawer() {
    g_holdingEntropy.holdNext = true;
    platform::setEntropySource(&g_holdingEntropy);
    g_childsDrawer = std::thread([] { g_childsDrawerBlocks = drawBlocks(); });
    while (!g_holdingEntropy.held) {}
}
void drawInPrepareIfAsked() {
    if (g_staticHandlersFork) {
        g_staticHandlersFork = false; // the fork below runs this handler again
        testsupport::ForkedChild child(drawBlocks);
        std::string how;
        g_preparesChild = child.finish(&how) + how;
    }
    if (g_staticHandlersDraw) drawInPrepare();
    if (g_staticHandlersLock) g_applicationLock.lock();
}
void drawInParentIfAsked() {
    if (g_staticHandlersLock) g_applicationLock.unlock();
    if (g_staticHandlersDraw) drawInParent();
}
void drawInChildIfAsked() {
    if (g_staticHandlersLock) g_applicationLock.unlock();
    if (g_staticHandlersDraw) drawInChild();
    if (g_staticHandlersStartADrawer) startADrawer();
}
const bool g_staticHandlersRegistered =
    ::pthread_atfork(&drawInPrepareIfAsked, &drawInParentIfAsked, &drawInChildIfAsked) == 0;

TEST_F(ProcessGeneratorFork, ForkHandlersRegisteredBeforeTheGeneratorDrawTheirOwnBytes) {
    expectNoComplaintsInAFreshProcess([] {
        if (!g_staticHandlersRegistered) return std::string("no handlers");
        g_staticHandlersDraw = true;
        return forkWithHandlersThatDraw();
    });
}

// Such a handler may fork too (a process that must start a helper before it forks): the inner fork
// runs in the middle of the outer one, and each child still draws its own bytes.
TEST_F(ProcessGeneratorFork, AForkInsideAForkHandlerRegisteredBeforeTheGeneratorDrawsItsOwnBytes) {
    expectNoComplaintsInAFreshProcess([] {
        if (!g_staticHandlersRegistered) return std::string("no handlers");
        DrawnBlocks drawn;
        drawn.add("the parent's first draw", drawBlocks(), kRecordBytes);
        g_staticHandlersFork = true;
        testsupport::ForkedChild child(drawBlocks);
        drawn.add("the prepare half's child", g_preparesChild, kRecordBytes);
        drawn.add("the parent", drawBlocks(), kRecordBytes);
        drawn.addChild(child, {"the child"});
        return drawn.complaints();
    });
}

// Such a prepare handler that takes the application's lock, which another thread holds around its
// draws: the generator holds nothing of its own while the handler waits, so every fork goes through
// (a hang dies by the alarm), and each process draws its own bytes.
TEST_F(ProcessGeneratorFork, AForkHandlerRegisteredBeforeTheGeneratorMayTakeALockHeldAroundDraws) {
    expectNoComplaintsInAFreshProcess([] {
        if (!g_staticHandlersRegistered) return std::string("no handlers");
        g_staticHandlersLock = true;
        std::atomic<bool> stop{false};
        std::atomic<unsigned> draws{0};
        std::string drawerBytes;
        std::thread drawer([&] {
            uint8_t b[kBlockBytes];
            while (!stop) {
                {
                    const std::lock_guard<std::mutex> hold(g_applicationLock);
                    if (!sarvik::genRandomBytes(sizeof b, b)) return;
                    drawerBytes.append(reinterpret_cast<const char *>(b), sizeof b);
                    ++draws;
                }
                std::this_thread::yield(); // lets a fork waiting for the lock have it
            }
        });
        if (!testsupport::waitFor([&] { return draws > 0; }, 10000)) {
            stop = true;
            drawer.join();
            return std::string("the drawing thread drew nothing");
        }
        DrawnBlocks drawn;
        for (int i = 0; i < 50; ++i) {
            testsupport::ForkedChild child(drawBlocks);
            drawn.addChild(child, {"child " + std::to_string(i)});
        }
        stop = true;
        drawer.join();
        drawn.add("the drawing thread", drawerBytes, draws * kBlockBytes);
        return drawn.complaints();
    });
}

// Such a child half that starts a thread which draws (a library restarting its worker in the
// child): the generator's own child half, which runs after it, must not rebuild the generator under
// that thread, so the child's next draw waits for it instead of drawing alongside it.
std::string aThreadStartedByAChildHalfDrawsAlone() {
    if (!g_staticHandlersRegistered) return "no handlers";
    DrawnBlocks drawn;
    drawn.add("the parent before", drawBlocks(), kRecordBytes);
    g_staticHandlersStartADrawer = true;
    testsupport::ForkedChild child([] {
        const std::string own = drawBlocks();
        g_childsDrawer.join();
        return g_holdingEntropy.twoInside ? std::string("two threads inside at once") : own + g_childsDrawerBlocks;
    });
    g_staticHandlersStartADrawer = false;
    drawn.add("the parent after", drawBlocks(), kRecordBytes);
    drawn.addChild(child, {"the child", "the thread its child half started"});
    return drawn.complaints();
}
TEST_F(ProcessGeneratorFork, AThreadStartedByAChildHandlerRegisteredBeforeTheGeneratorDrawsAlone) {
    expectNoComplaintsInAFreshProcess(aThreadStartedByAChildHalfDrawsAlone);
}

// Registered before the process's first draw, so it runs after the destructors of every static
// object that draw set up.
void drawAtExit() {
    (void)testsupport::ForkedChild::writeToParent(drawBlocks());
}

// A child that draws once and exits, drawing again in an atexit function.
std::string drawnAtExit() {
    if (std::atexit(drawAtExit) != 0) return "no atexit function";
    if (drawBlocks().size() != kRecordBytes) return "the first draw failed";
    std::exit(0);
}

// A draw at exit (from an atexit function, or a thread still drawing while main returns) comes from
// the process's own generator as before, never from a destroyed one (whose wiped key would give
// the same bytes in every process).
TEST_F(ProcessGeneratorFork, DrawsAtExitAreEachProcesssOwn) {
    expectNoComplaintsInAFreshProcess([] {
        DrawnBlocks drawn;
        testsupport::ForkedChild first(drawnAtExit), second(drawnAtExit);
        drawn.addChild(first, {"the first process at exit"});
        drawn.addChild(second, {"the second process at exit"});
        return drawn.complaints();
    });
}

// Sets an environment variable, which the processes this one starts inherit, for a scope.
class ScopedVariable {
public:
    ScopedVariable(const char *name, const char *value) : m_name(name) { ::setenv(name, value, 1); }
    ~ScopedVariable() { ::unsetenv(m_name); }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    const char *m_name;
};

// Without its fork handlers the generator could not keep a child from a half-made state or a lock
// held for ever: it draws nothing, in the process and in its children.
TEST_F(ProcessGeneratorFork, WithoutItsForkHandlersTheGeneratorDrawsNothing) {
    ScopedVariable failing("SARVIK_TEST_ATFORK_ENOMEM", "1");
    expectNoComplaintsInAFreshProcess([] {
        if (!everyDrawFails()) return std::string("the process drew");
        testsupport::ForkedChild child([] { return everyDrawFails() ? std::string() : std::string("drew"); });
        std::string how;
        return child.finish(&how) + how;
    });
}

pid_t forkWithoutHandlers() {
    return ::_Fork();
}
pid_t cloneProcess() {
    return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
}

// Children of _Fork() and of a raw clone(), and the parent's next draws.
std::string childrenMadeWithoutForkHandlers() {
    const struct {
        const char *name;
        pid_t (*makeChild)();
    } makers[] = {{"_Fork()", forkWithoutHandlers}, {"clone()", cloneProcess}};
    DrawnBlocks drawn;
    for (const auto &m : makers) {
        testsupport::ForkedChild child(drawBlocks, m.makeChild);
        drawn.add(std::string("the parent after ") + m.name, drawBlocks(), kRecordBytes);
        drawn.addChild(child, {std::string("the child of ") + m.name});
    }
    return drawn.complaints();
}

// _Fork() and a raw clone() run no fork handlers: the child still finds itself a new process
// before its first draw.
TEST_F(ProcessGeneratorFork, ChildrenMadeWithoutForkHandlersDrawTheirOwnBytes) {
    EXPECT_EQ(childrenMadeWithoutForkHandlers(), "");
}

// Where the kernel keeps no page from children, the process id tells them apart.
TEST_F(ProcessGeneratorFork, WithoutAWipeOnForkPageEveryChildStillDrawsItsOwnBytes) {
    ScopedVariable refused("SARVIK_TEST_NO_WIPEONFORK", "1");
    expectNoComplaintsInAFreshProcess([] { return forkFromEveryPhase(10, true) + childrenMadeWithoutForkHandlers(); });
}

// A process id can repeat (a reused one, a new pid namespace's first process): a fork()'s child
// is told by its fork handler all the same.
TEST_F(ProcessGeneratorFork, WithoutAWipeOnForkPageAChildGivenItsParentsIdStillDrawsItsOwnBytes) {
    ScopedVariable refused("SARVIK_TEST_NO_WIPEONFORK", "1");
    ScopedVariable reused("SARVIK_TEST_REUSED_PID", "1");
    expectNoComplaintsInAFreshProcess([] { return forkFromEveryPhase(10, true); });
}

// The process id tells such a child too that it is new, and no second rebuild follows.
TEST_F(ProcessGeneratorFork, WithoutAWipeOnForkPageAThreadStartedByAChildHandlerStillDrawsAlone) {
    ScopedVariable refused("SARVIK_TEST_NO_WIPEONFORK", "1");
    expectNoComplaintsInAFreshProcess(aThreadStartedByAChildHalfDrawsAlone);
}

// A chi-square test of the byte distribution over 1 MB: with 255 degrees of freedom the
// statistic exceeds 400 with a probability below 1e-10 for a uniform source.
TEST(ProcessGenerator, NoDetectableByteBias) {
    sarvik::DataBuffer out;
    const unsigned n = 1 << 20;
    for (unsigned i = 0; i < n; i += 4096)
        ASSERT_TRUE(sarvik::genRandomBytesDb(4096, out));
    std::vector<double> counts(256, 0);
    for (unsigned i = 0; i < out.getSize(); ++i)
        counts[out.getData()[i]] += 1;
    const double expected = static_cast<double>(out.getSize()) / 256;
    double chi2 = 0;
    for (double c : counts)
        chi2 += (c - expected) * (c - expected) / expected;
    EXPECT_LT(chi2, 400.0);
    EXPECT_GT(chi2, 150.0) << "too uniform to be random";
}

} // namespace
