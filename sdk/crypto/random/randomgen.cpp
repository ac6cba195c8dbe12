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
#include <pthread.h>

namespace sarvik {

namespace {

// Draws between two fresh entropy events; Fortuna reseeds on every tenth request, so each
// reseed finds a new event in the pools.
const uint32_t kDrawsPerEvent = 10;

class ProcessGenerator {
public:
    // The function-local static makes the construction happen exactly once, whichever thread
    // comes first; seeding happens under the generator's lock on the first draw.
    static ProcessGenerator &instance() {
        static ProcessGenerator g;
        return g;
    }

    bool draw(uint8_t *out, unsigned n, LogBase &log) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!ensureSeeded(log)) return false;
        if (++m_draws % kDrawsPerEvent == 0 && !addPlatformEvent(log)) return false;
        return m_fortuna.generate(out, n, log);
    }

    // The caller's bytes join the pools; fresh platform entropy goes straight into the key, since
    // a pool's event waits for that pool's turn at a reseed.
    bool mix(const DataBuffer &entropy, LogBase &log) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!ensureSeeded(log)) return false;
        for (uint32_t i = 0; i < entropy.getSize(); i += 32) {
            const uint32_t n = entropy.getSize() - i < 32 ? entropy.getSize() - i : 32;
            if (!m_fortuna.addEntropy(entropy.getData() + i, n, log)) return false;
        }
        return m_fortuna.reseed(log) && rekeyFromPlatform(log);
    }

    bool stateDigest(uint8_t out[32], LogBase &log) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!ensureSeeded(log)) return false;
        m_fortuna.stateDigest(out);
        return true;
    }

private:
    // A forked child starts with a copy of the parent's generator: left alone, it would draw the
    // very bytes the parent and every sibling draw next (the same keys, nonces and temporary names).
    // The lock is held across fork(), so the child's copy is whole and its lock free whichever
    // thread was drawing, and the child's first draw takes fresh entropy into its key.
    ProcessGenerator() { (void)::pthread_atfork(&lockForFork, &unlockInParent, &unlockInChild); }

    static void lockForFork() { instance().m_lock.lock(); }
    static void unlockInParent() { instance().m_lock.unlock(); }
    static void unlockInChild() {
        ProcessGenerator &g = instance();
        g.m_forked = true;
        g.m_lock.unlock();
    }

    bool ensureSeeded(LogBase &log) {
        if (!m_seeded) {
            m_fortuna.resetPrng(log);
            m_seeded = addPlatformEvent(log) && m_fortuna.reseed(log); // pool 0 takes part in every reseed
            if (m_seeded) m_forked = false;
            return m_seeded;
        }
        // No draw until the child's key is its own.
        if (m_forked && !rekeyFromPlatform(log)) return false;
        m_forked = false;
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

    // Every field below is read and written under m_lock; the fork handlers hold it too.
    std::mutex m_lock;
    _svPrngFortuna m_fortuna;
    bool m_seeded = false;
    bool m_forked = false;
    uint32_t m_draws = 0;
};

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
