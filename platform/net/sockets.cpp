/*
 * Wraps the Linux socket calls so that a failure leaves a Winsock number in a thread-local
 * variable, which wsaGetLastError reads back on the same thread. Results of the calls pass through
 * unchanged, and a success leaves the previous error standing, so the number means something just
 * after a failure. Polling and name resolution first look for a replacement function in an atomic
 * pointer and otherwise use the system's.
 */
#include "platform/net/sockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/os/errortext.h"

namespace platform {

namespace {

thread_local int t_wsaLastError = 0;
std::atomic<PollFunction> g_poll{nullptr};
std::atomic<ResolverFunction> g_resolver{nullptr};

// Must directly follow the system call, because another call in between could overwrite errno.
int failWithErrno(int result) {
    if (result < 0) t_wsaLastError = winsockErrorFromErrno(errno);
    return result;
}

} // namespace

// These cases override the file mapping, which would give 5, 87 and 4 for the same errno values.
int winsockErrorFromErrno(int err) {
    switch (err) {
    case EPERM:
    case EACCES:
        return WSAEACCES;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    default:
        return static_cast<int>(windowsErrorFromErrno(err));
    }
}

int wsaGetLastError() {
    return t_wsaLastError;
}

void wsaSetLastError(int code) {
    t_wsaLastError = code;
}

bool wsaStartup() {
    return true;
}

SOCKET sockSocket(int family, int type, int protocol) {
    return failWithErrno(::socket(family, type | SOCK_CLOEXEC, protocol));
}

int sockClose(SOCKET s) {
    // An interrupted close is not repeated: Linux has already released the descriptor, and its
    // number may by then belong to another thread's file.
    return failWithErrno(::close(s));
}

bool sockSetNonBlocking(SOCKET s, bool on) {
    // The current flags are read first so that the change touches O_NONBLOCK and keeps the rest.
    const int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) return failWithErrno(flags) >= 0;
    return failWithErrno(::fcntl(s, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK))) >= 0;
}

int sockConnect(SOCKET s, const sockaddr *addr, socklen_t len) {
    int r;
    do {
        r = ::connect(s, addr, len);
    } while (r < 0 && errno == EINTR);
    // On a non-blocking socket a connect still under way returns -1 with 10035.
    return failWithErrno(r);
}

int sockBind(SOCKET s, const sockaddr *addr, socklen_t len) {
    return failWithErrno(::bind(s, addr, len));
}

// May take fewer than n bytes; the return value is the count the kernel accepted.
long sockSend(SOCKET s, const void *data, size_t n) {
    ssize_t r;
    do {
        r = ::send(s, data, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) t_wsaLastError = winsockErrorFromErrno(errno);
    return static_cast<long>(r);
}

long sockRecv(SOCKET s, void *data, size_t n, int flags) {
    ssize_t r;
    do {
        r = ::recv(s, data, n, flags);
    } while (r < 0 && errno == EINTR);
    if (r < 0) t_wsaLastError = winsockErrorFromErrno(errno);
    return static_cast<long>(r);
}

int sockShutdown(SOCKET s, int how) {
    return failWithErrno(::shutdown(s, how));
}

int sockSetOpt(SOCKET s, int level, int name, const void *value, socklen_t len) {
    return failWithErrno(::setsockopt(s, level, name, value, len));
}

int sockGetOpt(SOCKET s, int level, int name, void *value, socklen_t *len) {
    return failWithErrno(::getsockopt(s, level, name, value, len));
}

int sockGetSockName(SOCKET s, sockaddr *addr, socklen_t *len) {
    return failWithErrno(::getsockname(s, addr, len));
}

bool sockSetKeepAlive(SOCKET s, bool on, uint32_t timeMs, uint32_t intervalMs) {
    const int enable = on ? 1 : 0;
    if (on) {
        // Whole seconds, at least one: the kernel counts keep-alive timings in seconds.
        const int idle = timeMs >= 2000 ? static_cast<int>(timeMs / 1000) : 1;
        // Both timings round down: 2500 ms gives 2 s, while 1999 and 0 give 1.
        const int interval = intervalMs >= 2000 ? static_cast<int>(intervalMs / 1000) : 1;
        sockSetOpt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        sockSetOpt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    }
    return sockSetOpt(s, SOL_SOCKET, SO_KEEPALIVE, &enable, sizeof enable) == 0;
}

// 0 is a time-out. An interrupted wait is not restarted and returns -1 with 10004; a replacement
// must set errno when it fails.
int sockPoll(pollfd *fds, nfds_t n, int timeoutMs) {
    PollFunction fn = g_poll.load(std::memory_order_acquire);
    if (fn) {
        const int r = fn(fds, n, timeoutMs);
        if (r < 0) t_wsaLastError = winsockErrorFromErrno(errno);
        return r;
    }
    return failWithErrno(::poll(fds, n, timeoutMs));
}

int sockGetAddrInfo(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
    ResolverFunction fn = g_resolver.load(std::memory_order_acquire);
    const int r = fn ? fn(host, service, hints, result) : ::getaddrinfo(host, service, hints, result);
    // The caller gets the getaddrinfo code itself. The conversion comes at once because EAI_SYSTEM
    // is translated from errno.
    if (r != 0) t_wsaLastError = static_cast<int>(winsockErrorFromGai(r));
    return r;
}

void sockFreeAddrInfo(addrinfo *list) {
    if (list) ::freeaddrinfo(list);
}

PollFunction setPollFunction(PollFunction fn) {
    return g_poll.exchange(fn, std::memory_order_acq_rel);
}

ResolverFunction setResolverFunction(ResolverFunction fn) {
    return g_resolver.exchange(fn, std::memory_order_acq_rel);
}

} // namespace platform
