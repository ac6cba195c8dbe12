// One call's time-out as a deadline: every wait the call makes, at whatever depth, gets what is left
// of it, so the call as a whole ends in its time however the bytes trickle in.
#pragma once

#include <cstdint>

namespace sarvik {

// The time-out value that polls once and never waits (every layer of a connection takes it).
constexpr uint32_t kNoWaitTimeout = 0xabcd0123u;

class CallDeadline {
public:
    // From now: 0 has no limit, kNoWaitTimeout polls.
    explicit CallDeadline(uint32_t timeoutMs);

    // The time-out of the call's next wait: what is left, at least 1 ms (a wait once the time is up
    // takes what has arrived and waits for nothing more); 0 and kNoWaitTimeout as given.
    uint32_t leftMs() const;
    // No time for another wait: the time is up, or the call polls.
    bool over() const;

private:
    bool bounded() const { return m_timeoutMs != 0 && m_timeoutMs != kNoWaitTimeout; }
    uint32_t spentMs() const;

    uint32_t m_timeoutMs;
    uint32_t m_start;
};

} // namespace sarvik
