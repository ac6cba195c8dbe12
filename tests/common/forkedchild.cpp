/*
 * Forks a child whose output reaches the parent through a one-way pipe. The child sends what body
 * returns and exits; the parent's finish drains the pipe, reaps the child and describes its end.
 */
#include "forkedchild.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

// The write end of the pipe to the parent, in a child.
int g_toParent = -1;

} // namespace

ForkedChild::ForkedChild(const std::function<std::string()> &body, pid_t (*makeChild)()) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = makeChild();
    if (m_pid == 0) {
        ::close(fds[0]);
        ::alarm(kDeadlineSeconds);
        // Set before body runs, so that body can send bytes itself; those it returns follow them.
        g_toParent = fds[1];
        ::_exit(writeToParent(body()) ? 0 : 2);
    }
    ::close(fds[1]);
    if (m_pid < 0)
        ::close(fds[0]);
    else
        m_readFd = fds[0];
}

ForkedChild::~ForkedChild() {
    std::string how;
    // Collects a child nobody finished, so neither a zombie nor an open descriptor stays behind.
    if (m_pid >= 0) (void)finish(&how);
}

bool ForkedChild::writeToParent(const std::string &bytes) {
    if (g_toParent < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(g_toParent, bytes.data() + done, bytes.size() - done);
        if (n <= 0 && errno != EINTR) return false;
        if (n > 0) done += static_cast<size_t>(n);
    }
    return true;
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
    // Marks the child as collected: a second finish answers "no fork", and the destructor has
    // nothing left to wait for.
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
