#include "sdk/crypto/random/randomgen.h"

#include "platform/os/entropy.h"
#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/random/prng.h"

#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sarvik {

namespace {

// Draws between two fresh entropy events; Fortuna reseeds on every tenth request, so each
// reseed finds a new event in the pools.
const uint32_t kDrawsPerEvent = 10;

// Tells a new process from the one whose generator this is, however it was made (fork(), _Fork(),
// clone()), with no fork handler: a byte on a page the kernel zeroes in every child
// (MADV_WIPEONFORK), or, where the kernel refuses that, the process id, at a system call per draw.
class ProcessMark {
public:
    ProcessMark() {
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        void *page = pageSize > 0 ? ::mmap(nullptr, static_cast<size_t>(pageSize), PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                  : MAP_FAILED;
        if (page == MAP_FAILED) return;
        if (::madvise(page, static_cast<size_t>(pageSize), MADV_WIPEONFORK) != 0) {
            ::munmap(page, static_cast<size_t>(pageSize));
            return;
        }
        m_page = static_cast<volatile uint8_t *>(page);
    }
    ProcessMark(const ProcessMark &) = delete;
    ProcessMark &operator=(const ProcessMark &) = delete;

    // True in a process made since the last claim.
    bool isNewProcess() const { return m_page != nullptr ? *m_page == 0 : ::getpid() != m_pid; }
    void claim() {
        if (m_page != nullptr)
            *m_page = 1;
        else
            m_pid = ::getpid();
    }
    // Called in a fork()'s child: a process id can repeat (a reused pid, a new pid namespace's
    // first process), so the child is told outright. A store alone: safe in a fork's child.
    void markNew() {
        if (m_page != nullptr)
            *m_page = 0;
        else
            m_pid = 0;
    }

private:
    volatile uint8_t *m_page = nullptr;
    pid_t m_pid = 0;
};

class ProcessGenerator {
public:
    static ProcessGenerator &instance();

    bool draw(uint8_t *out, unsigned n, LogBase &log) {
        const std::unique_lock<std::mutex> lock = lockUnlessForking();
        if (!ensureSeeded(log)) return false;
        // Counted only once its event is in: without entropy, every draw from then on fails.
        if ((m_draws + 1) % kDrawsPerEvent == 0 && !addPlatformEvent(log)) return false;
        ++m_draws;
        return m_fortuna.generate(out, n, log);
    }

    // The caller's bytes join the pools; fresh platform entropy goes straight into the key, since
    // a pool's event waits for that pool's turn at a reseed.
    bool mix(const DataBuffer &entropy, LogBase &log) {
        const std::unique_lock<std::mutex> lock = lockUnlessForking();
        if (!ensureSeeded(log)) return false;
        for (uint32_t i = 0; i < entropy.getSize(); i += 32) {
            const uint32_t n = entropy.getSize() - i < 32 ? entropy.getSize() - i : 32;
            if (!m_fortuna.addEntropy(entropy.getData() + i, n, log)) return false;
        }
        return m_fortuna.reseed(log) && rekeyFromPlatform(log);
    }

    bool stateDigest(uint8_t out[32], LogBase &log) {
        const std::unique_lock<std::mutex> lock = lockUnlessForking();
        if (!ensureSeeded(log)) return false;
        m_fortuna.stateDigest(out);
        return true;
    }

private:
    // The lock is held across fork(), so a child's copy of the generator is whole and its lock free
    // whichever thread was drawing. Without these handlers that cannot be promised: the generator
    // then draws nothing.
    ProcessGenerator() {
        m_forkHandlers = ::pthread_atfork(&lockForFork, &unlockInParent, &unlockInChild) == 0;
        m_mark.claim();
    }

    // Counted, so that a fork made inside a fork handler that runs while this thread holds the
    // lock (one registered before the generator's) neither waits on it nor lets it go early.
    static void lockForFork() {
        if (t_forkDepth++ == 0) instance().m_lock.lock();
    }
    static void unlockInParent() {
        if (--t_forkDepth == 0) instance().m_lock.unlock();
    }
    static void unlockInChild() {
        instance().m_mark.markNew();
        unlockInParent();
    }

    // Fork handlers registered before the generator's (an application's static initialisers, which
    // run before the SDK's) run while the forking thread holds the lock: their draws, on that thread,
    // already have the generator to themselves.
    std::unique_lock<std::mutex> lockUnlessForking() {
        return t_forkDepth > 0 ? std::unique_lock<std::mutex>(m_lock, std::defer_lock)
                               : std::unique_lock<std::mutex>(m_lock);
    }

    bool ensureSeeded(LogBase &log) {
        if (!m_forkHandlers) {
            log.logError("The random generator's fork handlers could not be registered.");
            return false;
        }
        if (!m_seeded) {
            m_fortuna.resetPrng(log);
            m_seeded = addPlatformEvent(log) && m_fortuna.reseed(log); // pool 0 takes part in every reseed
            if (m_seeded) m_mark.claim();
            return m_seeded;
        }
        // A child starts with a copy of its parent's generator: left alone, it would draw the very
        // bytes the parent and every sibling draw next. No draw until its key is its own.
        if (m_mark.isNewProcess()) {
            if (!rekeyFromPlatform(log)) return false;
            m_mark.claim();
        }
        return true;
    }

    bool addPlatformEvent(LogBase &log) {
        uint8_t event[32];
        const bool ok = getEntropy(sizeof(event), event, log) && m_fortuna.addEntropy(event, sizeof(event), log);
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

    // Above zero in the thread that holds m_lock from a fork's prepare half to its parent or child
    // half: the forks under way on that thread.
    static thread_local unsigned t_forkDepth;

    // Every field below is read and written under m_lock; the fork handlers hold it too.
    std::mutex m_lock;
    _svPrngFortuna m_fortuna;
    ProcessMark m_mark;
    bool m_forkHandlers = false;
    bool m_seeded = false;
    uint32_t m_draws = 0;
};

thread_local unsigned ProcessGenerator::t_forkDepth = 0;

// Built once, in storage that no destructor ever wipes: a draw from an atexit function, or from a
// thread still running when main returns, finds the generator whole.
ProcessGenerator &ProcessGenerator::instance() {
    alignas(ProcessGenerator) static unsigned char storage[sizeof(ProcessGenerator)];
    static ProcessGenerator *const generator = new (storage) ProcessGenerator;
    return *generator;
}

// Built during static initialisation, before main and any thread of the application: no fork can
// catch the building half done, and its fork handlers come before any the application registers
// later, whose prepare halves then run before the generator's lock is taken and whose parent and
// child halves after it is released (so they may draw).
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
