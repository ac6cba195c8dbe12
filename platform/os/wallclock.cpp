/*
 * Supplies the current time in milliseconds, from an installed clock if there is one and otherwise
 * from the system. The installed pointer is swapped atomically.
 */
#include "platform/os/wallclock.h"

#include <atomic>
#include <ctime>

namespace platform {

namespace {

// Not owned: an installed clock must outlive its installation.
std::atomic<WallClock *> g_wallClock{nullptr};

int64_t systemUnixMs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 5 s and 1999999 ns give 5001; the fraction is cut off.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int64_t wallClockUnixMs() {
    WallClock *c = g_wallClock.load(std::memory_order_acquire);
    return c ? c->nowUnixMs() : systemUnixMs();
}

WallClock *setWallClock(WallClock *clock) {
    return g_wallClock.exchange(clock, std::memory_order_acq_rel);
}

int64_t FixedWallClock::nowUnixMs() {
    return __atomic_load_n(&m_ms, __ATOMIC_ACQUIRE);
}

void FixedWallClock::set(int64_t unixMs) {
    __atomic_store_n(&m_ms, unixMs, __ATOMIC_RELEASE);
}

} // namespace platform
