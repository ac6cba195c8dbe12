/*
 * Keeps a gate that one thread at a time may hold, counting the nested entries of that thread, so
 * each successful enter() needs its own leave(). A waiter sleeps in short slices until leave()
 * signals, its time runs out or the application aborts. The mutex guards owner and depth together,
 * and callWaitMs turns a call's time-out setting into the wait.
 */
#include "sdk/net/callgate.h"

#include <algorithm>
#include <chrono>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// The waiter looks at its clock and the application's abort at least this often.
constexpr uint32_t kWaitSliceMs = 100;

void logWaitEnd(const char *how, const char *what, LogBase &log) {
    StringBuffer line(how);
    (void)(line.append(" waiting for another thread's ") && line.append(what) && line.append(" on this connection."));
    log.logError(line.getString());
}

} // namespace

uint32_t callWaitMs(uint32_t timeoutMs, bool noWait) {
    if (noWait || timeoutMs == kNoWaitTimeout) return 0;
    return timeoutMs == 0 ? kSixHoursMs : timeoutMs;
}

bool CallGate::enter(uint32_t waitMs, SocketParams &sp, LogBase &log) {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_depth > 0 && m_owner == self) {
        ++m_depth;
        return true;
    }
    const uint32_t start = platform::getTickCount();
    while (m_depth > 0) {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        const uint32_t spent = platform::getTickCount() - start;
        if (spent >= waitMs) {
            logWaitEnd("Timed out", m_what, log);
            log.logDataUint("timeoutMs", waitMs);
            sp.m_timedOut = true;
            return false;
        }
        // The abort check runs without the mutex, so the holder can leave meanwhile. Its signal
        // then finds nobody waiting, which is why m_depth is tested again before sleeping.
        lock.unlock();
        const bool abort = sp.abortRequested(log);
        lock.lock();
        if (abort) {
            logWaitEnd("Application aborted", m_what, log);
            sp.m_aborted = true;
            return false;
        }
        if (m_depth == 0) break;
        m_left.wait_for(lock, std::chrono::milliseconds(std::min(waitMs - spent, kWaitSliceMs)));
    }
    m_owner = self;
    m_depth = 1;
    return true;
}

void CallGate::leave() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_depth == 0 || m_owner != std::this_thread::get_id() || --m_depth > 0) return;
        m_owner = std::thread::id();
    }
    m_left.notify_one();
}

} // namespace sarvik
