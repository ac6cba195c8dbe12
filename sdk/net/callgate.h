// CallGate: one thread at a time through one side of a connection (its sends, or its receives), so
// that two calls' bytes never interleave, with the wait for another thread's call bounded by the
// caller's own time-out. The thread inside may pass again (a read-until-match reads through the same
// side), and a wait that ends unserved says which side it waited for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sarvik {

class LogBase;
class SocketParams;

class CallGate {
public:
    // what names the side in the log: "send" or "receive".
    explicit CallGate(const char *what) : m_what(what) {}
    CallGate(const CallGate &) = delete;
    CallGate &operator=(const CallGate &) = delete;

    // Enters within waitMs (0: only when free). A time-out sets the call's timed-out flag and an
    // application's abort its aborted flag, each with its own log line.
    [[nodiscard]] bool enter(uint32_t waitMs, SocketParams &sp, LogBase &log);
    void leave();

private:
    const char *m_what;
    std::mutex m_mutex;
    std::condition_variable m_left;
    std::thread::id m_owner;
    uint32_t m_depth = 0;
};

// Inside a gate for the length of a block, when the entry succeeded.
class CallGatePass {
public:
    CallGatePass(CallGate &gate, uint32_t waitMs, SocketParams &sp, LogBase &log)
        : m_gate(gate), m_entered(gate.enter(waitMs, sp, log)) {}
    ~CallGatePass() {
        if (m_entered) m_gate.leave();
    }
    CallGatePass(const CallGatePass &) = delete;
    CallGatePass &operator=(const CallGatePass &) = delete;
    bool entered() const { return m_entered; }

private:
    CallGate &m_gate;
    const bool m_entered;
};

// The wait a call's time-out gives: none for noWait or the no-wait marker, six hours for 0.
uint32_t callWaitMs(uint32_t timeoutMs, bool noWait);

} // namespace sarvik
