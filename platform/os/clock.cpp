/*
 * Serves time and sleeping from an installed Clock, or from CLOCK_MONOTONIC when the pointer is
 * null. The functions load that atomic pointer afresh, so a replacement takes effect from the next
 * call.
 */
#include "platform/os/clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace platform {

namespace {

uint64_t systemMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Not owned: an installed clock must outlive its use here.
std::atomic<Clock *> g_clock{nullptr};

} // namespace

uint64_t monotonicMs() {
    Clock *c = g_clock.load(std::memory_order_acquire);
    return c ? c->nowMs() : systemMs();
}

uint32_t getTickCount() {
    // Unsigned subtraction survives the wrap: 5 - 4294967290 gives 11 elapsed milliseconds.
    return static_cast<uint32_t>(monotonicMs());
}

void sleepMs(uint32_t ms) {
    Clock *c = g_clock.load(std::memory_order_acquire);
    if (c) {
        c->sleepMs(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t performanceCounter() {
    Clock *c = g_clock.load(std::memory_order_acquire);
    // Scaled to nanoseconds so that performanceFrequency holds for both sources: 1500 ms gives
    // 1500000000.
    if (c) return c->nowMs() * 1000000u;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t performanceFrequency() {
    return 1000000000u;
}

Clock *setClock(Clock *clock) {
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

uint64_t ManualClock::nowMs() {
    return __atomic_load_n(&m_now, __ATOMIC_ACQUIRE);
}

void ManualClock::sleepMs(uint32_t ms) {
    advance(ms);
}

void ManualClock::advance(uint64_t ms) {
    __atomic_add_fetch(&m_now, ms, __ATOMIC_ACQ_REL);
}

} // namespace platform
