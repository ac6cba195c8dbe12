#include "platform/os/entropy.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace platform {

namespace {

std::atomic<EntropySource *> g_source{nullptr};

// getrandom(2) without flags blocks only until the kernel pool is first initialised; large
// requests may come back short and signals may interrupt it, so it is called until done.
bool kernelRandom(void *out, size_t n) {
    auto *p = static_cast<uint8_t *>(out);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

} // namespace

bool getEntropyBytes(void *out, size_t n) {
    if (n == 0) return true;
    if (out == nullptr) return false;
    EntropySource *s = g_source.load(std::memory_order_acquire);
    return s ? s->fill(out, n) : kernelRandom(out, n);
}

EntropySource *setEntropySource(EntropySource *source) {
    return g_source.exchange(source, std::memory_order_acq_rel);
}

} // namespace platform
