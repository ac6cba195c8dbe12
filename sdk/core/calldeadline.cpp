/*
 * Turns one time-out into the time left for each wait, measured from construction.
 */
#include "sdk/core/calldeadline.h"

#include "platform/os/clock.h"

namespace sarvik {

CallDeadline::CallDeadline(uint32_t timeoutMs)
    : m_timeoutMs(timeoutMs), m_start(bounded() ? platform::getTickCount() : 0) {}

uint32_t CallDeadline::spentMs() const {
    // Unsigned subtraction survives a wrap of the tick count: from 0xFFFFFFF0 to 0x10 is 32 ms.
    return platform::getTickCount() - m_start;
}

uint32_t CallDeadline::leftMs() const {
    if (!bounded()) return m_timeoutMs;
    const uint32_t spent = spentMs();
    return spent < m_timeoutMs ? m_timeoutMs - spent : 1;
}

bool CallDeadline::over() const {
    if (m_timeoutMs == kNoWaitTimeout) return true;
    return bounded() && spentMs() >= m_timeoutMs;
}

} // namespace sarvik
