// Writes that neither a pipe whose reader left nor a file-size limit can end the process: the
// signal such a write raises is kept from the process and the write fails with the system's
// reason; and the file-size limit checked before a write starts.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace sarvik {

// A pipe, a FIFO or a socket: what raises SIGPIPE when written after its reader left.
bool raisesSigpipe(int fd);

// Keeps a write from ending the process: to a pipe whose reader left (SIGPIPE), or to a file past
// the process's file-size limit (SIGXFSZ). That signal is blocked in this thread while the write
// lasts, and the one the write raised is taken before the thread's mask is put back, so that the
// write fails with EPIPE or EFBIG and the caller's disposition, mask and pending signals are as
// they were; other threads are never touched.
class WriteShield {
public:
    // toPipe: the write goes to a pipe, a FIFO or a socket (raisesSigpipe); else to a file.
    explicit WriteShield(bool toPipe);
    ~WriteShield();
    WriteShield(const WriteShield &) = delete;
    WriteShield &operator=(const WriteShield &) = delete;

    // After a write failed with err: EPIPE or EFBIG raised the signal, to be taken.
    void noteFailure(int err) { m_raised = m_raised || err == m_raisedBy; }

private:
    int m_raisedBy;
    bool m_active = false;
    bool m_wasPending = false;
    bool m_raised = false;
    sigset_t m_signal{};
    sigset_t m_saved{};
};

// Writes everything, through interruptions and short writes; false with errno set otherwise.
bool writeAll(int fd, const void *data, size_t length, bool mayRaiseSigpipe);

// Whether a file may grow to `end` bytes under the process's file-size limit (RLIMIT_FSIZE); false
// with errno EFBIG when not, so that a write past it is refused before its first byte.
bool withinFileSizeLimit(uint64_t end);

} // namespace sarvik
