// ctstat [--measurements N] [--batch N] [--seed N] [--dump DIR] [target...]: times the named targets
// (all by default) and prints, for each, the measurements counted and the largest |t| of its tests;
// --dump writes each counted measurement (class, then ticks) to DIR/<target>.txt. Exits 0
// when every |t| stays below 4.5, 1 when one does not, 2 when a target cannot run here (the RSA ones
// and P-256's lanes without AVX-512 IFMA, P-256's MULX/ADX ones without BMI2 and ADX, or any of them
// with the crypto features masked) or computed a wrong result.
//
// Run it pinned to one core of a quiet machine, from the optimised build:
//   taskset -c 3 build/release/bench/ctstat
#include "ctstat.h"

#include <sched.h>
#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sdk/core/cpufeatures.h"

namespace ctstat {

namespace {

uint64_t rotl(uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
}

bool lessThan(const uint64_t *a, const uint64_t *b, int n) {
    for (int j = n - 1; j >= 0; --j)
        if (a[j] != b[j]) return a[j] < b[j];
    return false;
}

} // namespace

FastRandom::FastRandom(uint64_t seed) {
    // splitmix64 spreads the seed over the whole state.
    for (uint64_t &s : m_s) {
        seed += 0x9e3779b97f4a7c15ull;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        s = z ^ (z >> 31);
    }
}

uint64_t FastRandom::next() {
    const uint64_t result = rotl(m_s[1] * 5, 7) * 9;
    const uint64_t t = m_s[1] << 17;
    m_s[2] ^= m_s[0];
    m_s[3] ^= m_s[1];
    m_s[1] ^= m_s[2];
    m_s[0] ^= m_s[3];
    m_s[2] ^= t;
    m_s[3] = rotl(m_s[3], 45);
    return result;
}

void FastRandom::fill(uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
        const uint64_t v = next();
        std::memcpy(out + i, &v, std::min<size_t>(8, n - i));
    }
}

void FastRandom::below(const uint64_t *bound, int n, uint64_t *out) {
    const int top = 63 - __builtin_clzll(bound[n - 1]);
    const uint64_t mask = top == 63 ? ~uint64_t(0) : (uint64_t(2) << top) - 1;
    do {
        for (int j = 0; j < n; ++j)
            out[j] = next();
        out[n - 1] &= mask;
    } while (!lessThan(out, bound, n));
}

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CTSTAT_INSTRUMENTED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(NDEBUG)
#define CTSTAT_INSTRUMENTED 1
#endif

// Above this, the two classes' times differ beyond what chance gives (the usual bound of such tests).
const double kLeakBound = 4.5;
// Cropped tests, each keeping the times below one percentile of the run: 1 - 0.5^(10 (i + 1) /
// kCrops), from the 6.7th to the 99.9th. A leak that the tail of slow calls (interrupts, other
// processes) hides in the whole set shows in the cropped ones.
const int kCrops = 100;
// The first calls of a batch find the caches that the preparation of its inputs left.
const size_t kDiscard = 10;
// A test counts once each class has this many times.
const double kEnoughPerClass = 10000;
const size_t kProgressEvery = 100000;

// The time-stamp counter, with every earlier instruction done before it is read and no later one
// started (the fences); fences rather than rdtscp, which virtual machines do not always expose.
inline uint64_t stamp() {
    _mm_mfence();
    _mm_lfence();
    const uint64_t t = __rdtsc();
    _mm_lfence();
    return t;
}

// Welch's t of two classes, their means and variances kept online (Welford).
class Welch {
public:
    void push(double x, int c) {
        m_n[c] += 1;
        const double delta = x - m_mean[c];
        m_mean[c] += delta / m_n[c];
        m_m2[c] += delta * (x - m_mean[c]);
    }
    double count(int c) const { return m_n[c]; }
    double mean(int c) const { return m_mean[c]; }
    // The standard error of the difference of the means; 0 until each class has two values.
    double standardError() const {
        if (m_n[0] < 2 || m_n[1] < 2) return 0;
        return std::sqrt(m_m2[0] / (m_n[0] - 1) / m_n[0] + m_m2[1] / (m_n[1] - 1) / m_n[1]);
    }
    double t() const {
        const double error = standardError();
        return error > 0 ? (m_mean[0] - m_mean[1]) / error : 0;
    }

private:
    double m_n[2] = {0, 0}, m_mean[2] = {0, 0}, m_m2[2] = {0, 0};
};

double cropFraction(int crop) {
    return 1 - std::pow(0.5, 10.0 * (crop + 1) / kCrops);
}

// The tests over every measurement so far: all times (test 0), the cropped sets (1 to kCrops) and
// the second order (the squared distance to the class's mean, for a leak in the spread rather than
// the mean). The crop bounds are percentiles of the whole run rather than of its first batch: the
// load of a shared machine drifts, and bounds taken at one moment cut the times of another at other
// percentiles, or not at all.
class Tests {
public:
    static const int kSecondOrder = kCrops + 1;

    Tests(const std::vector<uint8_t> &classes, const std::vector<uint64_t> &times) {
        const size_t n = times.size();
        std::vector<std::pair<uint64_t, uint8_t>> sorted(n);
        for (size_t k = 0; k < n; ++k) {
            sorted[k] = {times[k], classes[k]};
            m_tests[0].push(static_cast<double>(times[k]), classes[k]);
        }
        std::sort(sorted.begin(), sorted.end());
        // Each cropped set holds the one before it: one sweep up the sorted times fills them all.
        Welch below;
        size_t next = 0;
        for (int i = 0; i < kCrops; ++i) {
            const uint64_t bound = sorted[std::min(n - 1, static_cast<size_t>(cropFraction(i) * n))].first;
            for (; next < n && sorted[next].first < bound; ++next)
                below.push(static_cast<double>(sorted[next].first), sorted[next].second);
            m_tests[i + 1] = below;
        }
        for (size_t k = 0; k < n; ++k) {
            const double centred = static_cast<double>(times[k]) - m_tests[0].mean(classes[k]);
            m_tests[kSecondOrder].push(centred * centred, classes[k]);
        }
    }
    const Welch &test(int i) const { return m_tests[i]; }
    bool enough(int i) const {
        return m_tests[i].count(0) >= kEnoughPerClass && m_tests[i].count(1) >= kEnoughPerClass;
    }
    // The smallest standard error of a test of the times themselves (the tightest crop, as a rule).
    double finestError() const {
        double finest = m_tests[0].standardError();
        for (int i = 1; i <= kCrops; ++i)
            if (enough(i) && m_tests[i].standardError() < finest) finest = m_tests[i].standardError();
        return finest;
    }
    // The test with the largest |t| among those with enough times in each class.
    int worst() const {
        int worst = 0;
        for (int i = 1; i <= kSecondOrder; ++i)
            if (enough(i) && std::fabs(m_tests[i].t()) > std::fabs(m_tests[worst].t())) worst = i;
        return worst;
    }
    std::string label(int i) const {
        if (i == 0) return "all times";
        if (i == kSecondOrder) return "second order";
        char text[64];
        std::snprintf(text, sizeof(text), "times below the %.1fth percentile", 100 * cropFraction(i - 1));
        return text;
    }

private:
    Welch m_tests[kCrops + 2];
};

struct Options {
    size_t measurements = 1000000;
    // Calls per batch: few, so that the RSA key's workspaces are dealt out afresh often.
    size_t batch = 2000;
    uint64_t seed = 0;
    std::string dump;
    std::vector<std::string> targets;
};

struct NamedTarget {
    const char *name;
    std::unique_ptr<Target> (*make)(Secret);
    Secret secret;
};

const NamedTarget kTargets[] = {
    {"rsa-message", newRsaTarget, Secret::Input},
    {"rsa-key", newRsaTarget, Secret::Key},
    {"p256-nonce", [](Secret s) { return newP256Target(s, P256Path::Lanes); }, Secret::Input},
    {"p256-key", [](Secret s) { return newP256Target(s, P256Path::Lanes); }, Secret::Key},
    {"p256-keypair", newP256KeyPairTarget, Secret::Key},
    {"p256-mulx-nonce", [](Secret s) { return newP256Target(s, P256Path::Windows); }, Secret::Input},
    {"p256-ecdh", newP256EcdhTarget, Secret::Key},
    {"p521-nonce", newP521Target, Secret::Input},
    {"p521-key", newP521Target, Secret::Key},
};

int usage(const char *program) {
    std::fprintf(stderr,
                 "usage: %s [--measurements N] [--batch N] [--seed N] [--dump DIR] [target...]\ntargets:", program);
    for (const NamedTarget &t : kTargets)
        std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, " (all by default)\n");
    return 2;
}

bool knownTarget(const std::string &name) {
    for (const NamedTarget &t : kTargets)
        if (name == t.name) return true;
    return false;
}

bool parse(int argc, char **argv, Options &o) {
    std::random_device device;
    o.seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = arg == "--measurements" || arg == "--batch" || arg == "--seed";
        if (arg == "--dump" && i + 1 < argc) {
            o.dump = argv[++i];
        } else if (valued) {
            if (i + 1 >= argc) return false;
            char *end = nullptr;
            const unsigned long long v = std::strtoull(argv[++i], &end, 10);
            if (*end != '\0') return false;
            if (arg == "--measurements") o.measurements = v;
            if (arg == "--batch") o.batch = v;
            if (arg == "--seed") o.seed = v;
        } else if (knownTarget(arg)) {
            o.targets.push_back(arg);
        } else {
            return false;
        }
    }
    return o.batch > 2 * kDiscard && o.measurements > 0;
}

std::string affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return "unknown";
    std::string cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(c);
    return CPU_COUNT(&set) == 1 ? cpus : cpus + " (not pinned: run it under taskset -c N)";
}

std::string loadAverage() {
    char text[128] = {0};
    FILE *f = std::fopen("/proc/loadavg", "r");
    if (!f) return "unknown";
    const bool read = std::fgets(text, sizeof(text), f) != nullptr;
    std::fclose(f);
    if (!read) return "unknown";
    // The three averages, without the run queue and the last process id that follow.
    std::string averages(text);
    size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = averages.find(' ', end + (field > 0));
    return averages.substr(0, end);
}

// One batch: the classes drawn, the inputs prepared, each call timed, the results checked. False
// (why said) when the inputs could not be made or a result was wrong.
bool timeBatch(Target &target, FastRandom &rng, std::vector<uint8_t> &classes, std::vector<uint64_t> &times) {
    for (uint8_t &c : classes)
        c = static_cast<uint8_t>(rng.next() >> 63);
    if (!target.prepare(classes.data(), classes.size(), rng)) {
        std::printf("  the inputs could not be prepared\n");
        return false;
    }
    for (size_t i = 0; i < times.size(); ++i) {
        const uint64_t start = stamp();
        target.run(i);
        times[i] = stamp() - start;
    }
    if (!target.check(classes.size())) {
        std::printf("  WRONG RESULT: the operation under test computed a wrong value\n");
        return false;
    }
    return true;
}

bool writeDump(const std::string &path, const std::vector<uint8_t> &classes, const std::vector<uint64_t> &times) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    for (size_t k = 0; k < times.size(); ++k)
        std::fprintf(f, "%d %llu\n", classes[k], static_cast<unsigned long long>(times[k]));
    return std::fclose(f) == 0;
}

// 0 no leak found, 1 a |t| at the bound or above.
int report(const Tests &tests) {
    const Welch &all = tests.test(0);
    const int worst = tests.worst();
    const double maxT = std::fabs(tests.test(worst).t());
    std::printf("  measurements %.0f (fixed %.0f, random %.0f); mean ticks fixed %.0f, random %.0f\n",
                all.count(0) + all.count(1), all.count(0), all.count(1), all.mean(0), all.mean(1));
    std::printf("  |t| all times %.2f, second order %.2f; max |t| %.2f (%s)\n", std::fabs(all.t()),
                std::fabs(tests.test(Tests::kSecondOrder).t()), maxT, tests.label(worst).c_str());
    // What the run could see: the difference of the mean times that would have given |t| = 4.5.
    std::printf("  resolution: |t| %.1f at a difference of %.1f ticks in the means of all times, %.1f in the finest "
                "crop\n",
                kLeakBound, kLeakBound * all.standardError(), kLeakBound * tests.finestError());
    std::printf("  %s (load average now %s)\n", maxT < kLeakBound ? "no leak found" : "LEAK SUSPECTED: |t| >= 4.5",
                loadAverage().c_str());
    return maxT < kLeakBound ? 0 : 1;
}

// Times the target until the measurements wanted are counted (a first batch warms up and is not);
// 0 no leak found, 1 a |t| at the bound or above, 2 a wrong result or a failed preparation.
int measure(const char *name, Target &target, FastRandom &rng, const Options &o) {
    std::vector<uint8_t> classes(o.batch), allClasses;
    std::vector<uint64_t> times(o.batch), allTimes;
    if (!timeBatch(target, rng, classes, times)) return 2;
    size_t nextReport = kProgressEvery;
    while (allTimes.size() < o.measurements) {
        if (!timeBatch(target, rng, classes, times)) return 2;
        allClasses.insert(allClasses.end(), classes.begin() + kDiscard, classes.end());
        allTimes.insert(allTimes.end(), times.begin() + kDiscard, times.end());
        if (allTimes.size() >= nextReport && allTimes.size() < o.measurements) {
            const Tests tests(allClasses, allTimes);
            std::printf("  %zu measurements: max |t| %.2f\n", allTimes.size(),
                        std::fabs(tests.test(tests.worst()).t()));
            std::fflush(stdout);
            nextReport += kProgressEvery;
        }
    }
    if (!o.dump.empty() && !writeDump(o.dump + "/" + name + ".txt", allClasses, allTimes)) {
        std::printf("  cannot write to %s\n", o.dump.c_str());
        return 2;
    }
    return report(Tests(allClasses, allTimes));
}

} // namespace

} // namespace ctstat

int main(int argc, char **argv) {
    using namespace ctstat;
    Options o;
    if (!parse(argc, argv, o)) return usage(argv[0]);
    std::printf("ctstat: features %x, CPUs %s, load average %s, seed %llu\n", sarvik::cpuFeatures(), affinity().c_str(),
                loadAverage().c_str(), static_cast<unsigned long long>(o.seed));
#ifdef CTSTAT_INSTRUMENTED
    std::printf("(an instrumented or unoptimised build: its times are not the release code's)\n");
#endif
    FastRandom rng(o.seed);
    int status = 0;
    for (const NamedTarget &named : kTargets) {
        if (!o.targets.empty() && std::find(o.targets.begin(), o.targets.end(), named.name) == o.targets.end())
            continue;
        std::unique_ptr<Target> target = named.make(named.secret);
        std::string note;
        std::printf("%s: %s\n", named.name, target->secret());
        std::fflush(stdout);
        if (!target->setUp(rng, note)) {
            std::printf("  refused: %s\n", note.c_str());
            return 2;
        }
        std::printf("  %s\n", note.c_str());
        std::fflush(stdout);
        const int rc = measure(named.name, *target, rng, o);
        if (rc == 2) return 2;
        status = std::max(status, rc);
    }
    return status;
}
