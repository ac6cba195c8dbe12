// Monotonic time and sleeping for the whole SDK. Every wait and time-out reads this clock,
// so tests can replace it and never sleep for real.
#pragma once

#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t nowMs() = 0; // monotonic milliseconds
    virtual void sleepMs(uint32_t ms) = 0;
};

// Milliseconds since an arbitrary start, truncated to 32 bits: it wraps after about 49.7 days
// exactly as the tick counter the SDK's time-outs were written against.
uint32_t getTickCount();
uint64_t monotonicMs();
void sleepMs(uint32_t ms);

// High-resolution counter (nanoseconds) and its frequency, for rate measurements.
uint64_t performanceCounter();
uint64_t performanceFrequency();

// Replaces the process clock; null restores the system clock. Returns the previous one.
Clock *setClock(Clock *clock);

// A clock for tests: time moves only when told to, and sleeping advances it.
class ManualClock : public Clock {
public:
    explicit ManualClock(uint64_t startMs = 1000) : m_now(startMs) {}
    uint64_t nowMs() override;
    void sleepMs(uint32_t ms) override;
    void advance(uint64_t ms);

private:
    uint64_t m_now;
};

// Installs a clock for the length of a scope.
class ScopedClock {
public:
    explicit ScopedClock(Clock *clock) : m_previous(setClock(clock)) {}
    ~ScopedClock() { setClock(m_previous); }
    ScopedClock(const ScopedClock &) = delete;
    ScopedClock &operator=(const ScopedClock &) = delete;

private:
    Clock *m_previous;
};

} // namespace platform
