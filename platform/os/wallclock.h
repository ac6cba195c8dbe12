// Calendar time ("now") for the whole SDK. Every reading of the current date goes through here,
// so tests can pin the date exactly as they pin the monotonic clock.
#pragma once

#include <cstdint>

namespace platform {

class WallClock {
public:
    virtual ~WallClock() = default;
    virtual int64_t nowUnixMs() = 0; // milliseconds since 1970-01-01 00:00:00 UTC
};

// The current time (CLOCK_REALTIME unless a test clock is installed).
int64_t wallClockUnixMs();

// Replaces the wall clock; null restores the system clock. Returns the previous one.
WallClock *setWallClock(WallClock *clock);

// A wall clock for tests: it shows the time it was given until told otherwise.
class FixedWallClock : public WallClock {
public:
    explicit FixedWallClock(int64_t unixMs) : m_ms(unixMs) {}
    int64_t nowUnixMs() override;
    void set(int64_t unixMs);

private:
    int64_t m_ms;
};

// Installs a wall clock for the length of a scope.
class ScopedWallClock {
public:
    explicit ScopedWallClock(WallClock *clock) : m_previous(setWallClock(clock)) {}
    ~ScopedWallClock() { setWallClock(m_previous); }
    ScopedWallClock(const ScopedWallClock &) = delete;
    ScopedWallClock &operator=(const ScopedWallClock &) = delete;

private:
    WallClock *m_previous;
};

} // namespace platform
