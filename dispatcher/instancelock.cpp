#include "dispatcher/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dispatcher/text.h"

namespace quorvel {

namespace {

// The holder's number as it wrote it; empty when it has not yet or the text is no number.
std::string holderOf(int fd) {
    char buf[24] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return std::string();
    std::string text(buf, static_cast<size_t>(n));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::string();
    return text;
}

} // namespace

InstanceLock::~InstanceLock() {
    if (m_fd >= 0) close(m_fd);
}

bool InstanceLock::acquire(const std::string &database, std::string &error) {
    const std::string path = pathFor(database);
    // O_NONBLOCK: a FIFO put in its place must not hang the start.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = "Cannot open the lock file '" + path + "': " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "The lock file '" + path + "' is not a regular file.";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int why = errno;
        const std::string holder = holderOf(fd);
        close(fd);
        if (why != EWOULDBLOCK) {
            error = "Cannot lock '" + path + "': " + std::strerror(why);
            return false;
        }
        error = "Another quorvel" + (holder.empty() ? std::string() : " (process " + holder + ")") +
                " already serves the database '" + database + "'.";
        return false;
    }
    const std::string pid = format("%ld\n", static_cast<long>(getpid()));
    // Without the number the lock holds all the same; a second program just cannot name this one.
    const bool named = ftruncate(fd, 0) == 0 && pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
    (void)named;
    m_fd = fd;
    return true;
}

} // namespace quorvel
