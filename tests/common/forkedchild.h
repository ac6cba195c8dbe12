// A child process that runs a piece of test code and hands back what it produced: for the tests of
// what a fork leaves a process (the random generator's state, a lock held by another thread).
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace testsupport {

class ForkedChild {
public:
    // Forks (with makeChild: fork() by default; _Fork() or a raw clone() make a child without
    // running the fork handlers); the child runs body, writes the bytes body returns to this process
    // and exits. A child that hangs (a lock no thread will ever release) dies by SIGALRM after
    // kDeadlineSeconds, so the test fails instead of stalling.
    static constexpr unsigned kDeadlineSeconds = 20;
    explicit ForkedChild(const std::function<std::string()> &body, pid_t (*makeChild)() = &::fork);
    ~ForkedChild();
    ForkedChild(const ForkedChild &) = delete;
    ForkedChild &operator=(const ForkedChild &) = delete;

    // In the child: writes bytes to the parent now, for a body that ends its process itself (with
    // exit(), whose atexit functions then report too). False outside a child or when the write fails.
    static bool writeToParent(const std::string &bytes);

    // Waits for the child's end: what it wrote, and in *how "" when it exited normally, else how
    // it ended ("killed by signal 14", "no fork").
    std::string finish(std::string *how);

private:
    pid_t m_pid = -1;
    int m_readFd = -1;
};

} // namespace testsupport
