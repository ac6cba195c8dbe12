#include "sdk/core/fileshield.h"

#include <sys/stat.h>
#include <unistd.h>

namespace sarvik {

// A pipe, a FIFO or a socket: what raises SIGPIPE when written after its reader left.
bool raisesSigpipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Writes everything, through interruptions and short writes; false with errno set otherwise.
bool writeAll(int fd, const void *data, size_t length, bool mayRaiseSigpipe) {
    SigpipeShield shield(mayRaiseSigpipe);
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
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
