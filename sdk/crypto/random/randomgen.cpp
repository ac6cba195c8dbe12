#include "sdk/crypto/random/randomgen.h"

#include "platform/os/entropy.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/prng.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace sarvik {

namespace {

// Draws between two fresh entropy events; Fortuna reseeds on every tenth request, so each
// reseed finds a new event in the pools.
const uint32_t kDrawsPerEvent = 10;

// Tells a new process from the one whose generator this is, however it was made (fork(), _Fork(),
// clone()), and lets one thread of a new process rebuild the generator while any other waits: a
// state byte on a page the kernel zeroes in every child (MADV_WIPEONFORK), or, where the kernel
// refuses that, the process id, at a system call per draw.
class ProcessMark {
public:
    ProcessMark() {
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        void *page = pageSize > 0 ? ::mmap(nullptr, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : MAP_FAILED;
        if (page != MAP_FAILED && ::madvise(page, static_cast<size_t>(pageSize), MADV_WIPEONFORK) != 0) {
            ::munmap(page, static_cast<size_t>(pageSize));
            page = MAP_FAILED;
        }
        if (page != MAP_FAILED) m_state = new (page) std::atomic<uint8_t>(kNew);
        if (beginRebuild()) endRebuild();
    }
    ProcessMark(const ProcessMark &) = delete;
    ProcessMark &operator=(const ProcessMark &) = delete;

    bool isReady() const {
        return m_state != nullptr ? m_state->load(std::memory_order_acquire) == kReady
                                  : m_readyPid.load(std::memory_order_acquire) == ::getpid();
    }
    // True for the one thread of a new process that is to rebuild the generator.
    bool beginRebuild() {
        if (m_state != nullptr) {
            uint8_t expected = kNew;
            return m_state->compare_exchange_strong(expected, kRebuilding, std::memory_order_acq_rel);
        }
        const pid_t self = ::getpid();
        pid_t seen = m_rebuildingPid.load(std::memory_order_acquire);
        return seen != self && m_rebuildingPid.compare_exchange_strong(seen, self, std::memory_order_acq_rel);
    }
    void endRebuild() {
        if (m_state != nullptr) {
            m_state->store(kReady, std::memory_order_release);
            return;
        }
        m_rebuilds.fetch_add(1, std::memory_order_relaxed);
        m_readyPid.store(::getpid(), std::memory_order_release);
    }
    // Called as a fork() begins, holding nothing: the rebuilds the child's copy starts from.
    void noteFork() { m_rebuildsAtFork.store(m_rebuilds.load(std::memory_order_relaxed), std::memory_order_relaxed); }
    // Called in a fork()'s child: a process id can repeat (a reused pid, a new pid namespace's
    // first process), so the child is told outright. Stores alone: safe in a fork's child. A child
    // handler registered before the generator's may have rebuilt it already and started a thread
    // that draws now, whose lock a second rebuild would replace under it: the wiped page, or a
    // rebuild since the fork, leaves the mark alone.
    void markNew() {
        if (m_state != nullptr ||
            m_rebuilds.load(std::memory_order_relaxed) != m_rebuildsAtFork.load(std::memory_order_relaxed))
            return;
        m_readyPid.store(0, std::memory_order_relaxed);
        m_rebuildingPid.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr uint8_t kNew = 0, kRebuilding = 1, kReady = 2; // kNew is the wiped page's

    std::atomic<uint8_t> *m_state = nullptr;
    std::atomic<pid_t> m_readyPid{0}, m_rebuildingPid{0};
    std::atomic<uint64_t> m_rebuilds{0}, m_rebuildsAtFork{0};
};

class ProcessGenerator {
public:
    static ProcessGenerator &instance();

    bool draw(uint8_t *out, unsigned n, LogBase &log) {
        enterOwnProcess();
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!ensureSeeded(log)) return false;
        // Counted only once its event is in: without entropy, every draw from then on fails.
        if ((m_draws + 1) % kDrawsPerEvent == 0 && !addPlatformEvent(log)) return false;
        ++m_draws;
        return m_fortuna.generate(out, n, log);
    }

    // The caller's bytes join the pools; fresh platform entropy goes straight into the key, since
    // a pool's event waits for that pool's turn at a reseed.
    bool mix(const DataBuffer &entropy, LogBase &log) {
        enterOwnProcess();
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!ensureSeeded(log)) return false;
        for (uint32_t i = 0; i < entropy.getSize(); i += 32) {
            const uint32_t n = entropy.getSize() - i < 32 ? entropy.getSize() - i : 32;
            m_fortuna.addEntropy(entropy.getData() + i, n);
        }
        m_fortuna.reseed();
        return rekeyFromPlatform(log);
    }

    bool stateDigest(uint8_t out[32], LogBase &log) {
        enterOwnProcess();
        const std::lock_guard<std::mutex> lock(m_lock);
        if (!ensureSeeded(log)) return false;
        m_fortuna.stateDigest(out);
        return true;
    }

private:
    // No lock taken by a fork handler: the generator holds nothing while the application's fork
    // handlers run, so no lock order of theirs can deadlock with it. The child handler tells a
    // fork()'s child it is new even where its process id repeats; without it the generator draws
    // nothing.
    ProcessGenerator() { m_forkHandler = ::pthread_atfork(&noteFork, nullptr, &markNewInChild) == 0; }

    static void noteFork() { instance().m_mark.noteFork(); }
    static void markNewInChild() { instance().m_mark.markNew(); }

    // A new process has a copy of its parent's generator as the fork found it: its lock may be held
    // by a thread the process does not have, and its state halfway through a change (the core keeps
    // every index in bounds, whatever it holds). One thread rebuilds the lock before any takes it, and
    // the first draw takes fresh entropy into the key; any other thread waits for the lock's rebuild.
    void enterOwnProcess() {
        while (!m_mark.isReady()) {
            if (m_mark.beginRebuild()) {
                new (&m_lock) std::mutex;
                m_rekeyPending = true;
                m_mark.endRebuild();
                return;
            }
            std::this_thread::yield();
        }
    }

    bool ensureSeeded(LogBase &log) {
        if (!m_forkHandler) {
            log.logError("The random generator's fork handler could not be registered.");
            return false;
        }
        if (!m_seeded) {
            m_fortuna.reset();
            if (!addPlatformEvent(log)) return false;
            m_fortuna.reseed(); // pool 0 takes part in every reseed
            m_seeded = true;
            m_rekeyPending = false;
            return true;
        }
        // A child starts with a copy of its parent's generator: left alone, it would draw the very
        // bytes the parent and every sibling draw next. No draw until its key is its own.
        if (m_rekeyPending) {
            if (!rekeyFromPlatform(log)) return false;
            m_rekeyPending = false;
        }
        return true;
    }

    bool addPlatformEvent(LogBase &log) {
        uint8_t event[32];
        const bool ok = getEntropy(sizeof(event), event, log);
        if (ok) m_fortuna.addEntropy(event, sizeof(event));
        secureWipe(event, sizeof(event));
        return ok;
    }

    bool rekeyFromPlatform(LogBase &log) {
        uint8_t fresh[32];
        const bool ok = getEntropy(sizeof(fresh), fresh, log);
        if (ok) m_fortuna.mixIntoKey(fresh, sizeof(fresh));
        secureWipe(fresh, sizeof(fresh));
        return ok;
    }

    ProcessMark m_mark;
    // Every field below is read and written under m_lock, but for the rebuild of a new process.
    std::mutex m_lock;
    _svFortunaCore m_fortuna;
    bool m_forkHandler = false;
    bool m_seeded = false;
    bool m_rekeyPending = false;
    uint32_t m_draws = 0;
};

// Built once, in storage that no destructor ever wipes: a draw from an atexit function, or from a
// thread still running when main returns, finds the generator whole.
ProcessGenerator &ProcessGenerator::instance() {
    alignas(ProcessGenerator) static unsigned char storage[sizeof(ProcessGenerator)];
    static ProcessGenerator *const generator = new (storage) ProcessGenerator;
    return *generator;
}

// Built during static initialisation, before main and any thread of the application: no fork can
// catch the building half done.
ProcessGenerator &g_generatorBuiltBeforeMain = ProcessGenerator::instance();

bool drawWord(uint32_t &w) {
    uint8_t b[4];
    if (!genRandomBytes(4, b)) return false;
    w = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    return true;
}

} // namespace

bool getEntropy(int n, void *out, LogBase &log) {
    if (n < 0 || out == nullptr) return false;
    LogContextExitor logCtx(log, "getEntropy");
    if (!platform::getEntropyBytes(out, static_cast<size_t>(n))) {
        log.logError("The operating system's random source failed.");
        return false;
    }
    return true;
}

bool genRandomBytes(unsigned n, void *out) {
    if (n == 0) return true;
    if (out == nullptr) return false;
    LogNull log;
    return ProcessGenerator::instance().draw(static_cast<uint8_t *>(out), n, log);
}

bool genRandomBytesDbLog(unsigned n, DataBuffer &out, LogBase &log) {
    if (n == 0) return true;
    uint8_t *dst = out.getAppendPtr(n);
    if (dst == nullptr || !ProcessGenerator::instance().draw(dst, n, log)) {
        log.logError("Failed to generate random bytes.");
        return false;
    }
    out.addToSize(n);
    return true;
}

bool genRandomBytesDb(unsigned n, DataBuffer &out) {
    LogNull log;
    return genRandomBytesDbLog(n, out, log);
}

bool genRandomNonZeroBytes(unsigned n, DataBuffer &out, LogBase &log) {
    if (n == 0) return true;
    const uint32_t start = out.getSize();
    uint8_t batch[64];
    unsigned emptyBatches = 0;
    while (out.getSize() - start < n) {
        if (!genRandomBytes(sizeof(batch), batch)) {
            log.logError("Failed to generate random bytes.");
            out.shorten(out.getSize() - start);
            return false;
        }
        bool any = false;
        for (unsigned i = 0; i < sizeof(batch) && out.getSize() - start < n; ++i) {
            if (batch[i] == 0) continue;
            any = true;
            if (!out.appendByte(batch[i])) {
                out.shorten(out.getSize() - start);
                return false;
            }
        }
        if (!any && ++emptyBatches > 1000) {
            log.logError("Generated zeros instead of random bytes.");
            out.shorten(out.getSize() - start);
            return false;
        }
    }
    secureWipe(batch, sizeof(batch));
    return true;
}

uint32_t randWord() {
    uint32_t w = 0;
    return drawWord(w) ? w : 0;
}

unsigned randIntInRange(unsigned low, unsigned high) {
    if (high <= low) return low;
    const uint64_t count = static_cast<uint64_t>(high) - low + 1;
    // Rejection sampling: words at or above the last whole multiple of count are drawn again.
    const uint64_t limit = (1ull << 32) - (1ull << 32) % count;
    for (;;) {
        uint32_t w;
        if (!drawWord(w)) return low;
        if (w < limit) return low + static_cast<unsigned>(w % count);
    }
}

bool r250Reseed(const DataBuffer &entropy) {
    LogNull log;
    return ProcessGenerator::instance().mix(entropy, log);
}

bool genRandomEncoded(unsigned n, const char *encoding, StringBuffer &out) {
    DataBuffer bytes;
    bytes.setSecure(true);
    return genRandomBytesDb(n, bytes) && bytes.encodeToSb(encoding, out);
}

bool r250ImportEntropy(const char *base64, LogBase &log) {
    DataBuffer entropy;
    entropy.setSecure(true);
    const uint32_t n = base64 ? static_cast<uint32_t>(std::strlen(base64)) : 0;
    if (!decodeBase64(base64, n, entropy) || entropy.isEmpty()) {
        log.logError("Failed to import base64 entropy for R250");
        return false;
    }
    return r250Reseed(entropy);
}

bool r250ExportEntropy(StringBuffer &out) {
    out.clear();
    uint8_t digest[32];
    LogNull log;
    if (!ProcessGenerator::instance().stateDigest(digest, log)) return false;
    const bool ok = encodeBase64(digest, sizeof(digest), out);
    secureWipe(digest, sizeof(digest));
    if (!ok) out.clear();
    return ok;
}

} // namespace sarvik
