// Writes that a pipe whose reader left cannot end the process: the SIGPIPE such a write raises is
// kept from the process and the write fails with the system's reason.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>

namespace sarvik {

// A pipe, a FIFO or a socket: what raises SIGPIPE when written after its reader left.
bool raisesSigpipe(int fd);

// Keeps a write to a pipe whose reader left from ending the process: SIGPIPE is blocked in this
// thread while the write lasts, and the one that write raised is taken before the thread's mask is
// put back, so the write fails with EPIPE and the caller's disposition, mask and pending signals
// are as they were; other threads are never touched.
class SigpipeShield {
public:
    explicit SigpipeShield(bool needed) : m_active(needed) {
        if (!m_active) return;
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_active = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved) == 0;
    }
    ~SigpipeShield() {
        if (!m_active) return;
        const int err = errno;
        if (m_brokePipe && !m_wasPending) {
            const struct timespec now {};
            while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
        errno = err;
    }
    SigpipeShield(const SigpipeShield &) = delete;
    SigpipeShield &operator=(const SigpipeShield &) = delete;

    // After a write failed with err: EPIPE raised a SIGPIPE, to be taken.
    void noteFailure(int err) { m_brokePipe = m_brokePipe || err == EPIPE; }

private:
    bool m_active;
    bool m_wasPending = false;
    bool m_brokePipe = false;
    sigset_t m_pipe{};
    sigset_t m_saved{};
};

// Writes everything, through interruptions and short writes; false with errno set otherwise.
bool writeAll(int fd, const void *data, size_t length, bool mayRaiseSigpipe);

} // namespace sarvik
