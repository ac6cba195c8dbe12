#include "forkedchild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

ForkedChild::ForkedChild(const std::function<std::string()> &body) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(fds[0]);
        ::alarm(kDeadlineSeconds);
        const std::string out = body();
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0 && errno != EINTR) ::_exit(2);
            if (n > 0) done += static_cast<size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    if (m_pid < 0)
        ::close(fds[0]);
    else
        m_readFd = fds[0];
}

ForkedChild::~ForkedChild() {
    std::string how;
    if (m_pid >= 0) (void)finish(&how);
}

std::string ForkedChild::finish(std::string *how) {
    if (m_pid < 0) {
        *how = "no fork";
        return "";
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(m_readFd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    ::close(m_readFd);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_pid = -1;
    if (WIFSIGNALED(status))
        *how = "killed by signal " + std::to_string(WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
        *how = "exit status " + std::to_string(WEXITSTATUS(status));
    else
        how->clear();
    return out;
}

} // namespace testsupport
