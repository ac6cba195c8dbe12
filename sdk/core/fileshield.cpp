/*
 * Turns a write that would raise a signal into one that fails with errno. writeAll sets up a
 * WriteShield before its loop and tells it of a failure; the shield's destructor then takes the
 * raised signal and restores the thread's mask. withinFileSizeLimit works apart from both and
 * compares a planned size with the limit.
 */
#include "sdk/core/fileshield.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sarvik {

// A pipe, a FIFO or a socket: what raises SIGPIPE when written after its reader left.
bool raisesSigpipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

WriteShield::WriteShield(bool toPipe) : m_raisedBy(toPipe ? EPIPE : EFBIG) {
    const int signal = toPipe ? SIGPIPE : SIGXFSZ;
    sigemptyset(&m_signal);
    sigaddset(&m_signal, signal);
    sigset_t pending;
    // A signal already pending belongs to the caller, so the destructor must leave it.
    m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, signal) == 1;
    m_active = pthread_sigmask(SIG_BLOCK, &m_signal, &m_saved) == 0;
}

WriteShield::~WriteShield() {
    if (!m_active) return;
    // This runs after writeAll has set errno and before its caller reads it.
    const int err = errno;
    if (m_raised && !m_wasPending) {
        // The zero timeout makes sigtimedwait return at once when no signal is pending.
        const struct timespec now {};
        while (sigtimedwait(&m_signal, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
    errno = err;
}

bool withinFileSizeLimit(uint64_t end) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || end <= limit.rlim_cur) return true;
    errno = EFBIG;
    return false;
}

// Writes everything, through interruptions and short writes; false with errno set otherwise.
bool writeAll(int fd, const void *data, size_t length, bool mayRaiseSigpipe) {
    WriteShield shield(mayRaiseSigpipe);
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // With no errno from the system, taking nothing counts as a full disk; looping on
            // could spin forever.
            if (n == 0) errno = ENOSPC;
            shield.noteFailure(errno);
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace sarvik
