/*
 * Lets transport tests run through time-outs without waiting and talk over real loopback sockets.
 * While a ManualTime lives, polls go to a non-blocking one that moves its clock, found through a
 * single global pointer, so one such object may live at a time. Listener takes a port chosen by
 * the kernel, connectLoopback connects to it, and readAll drains a connected socket.
 */
#include "net/nettest.h"

#include <poll.h>

#include <cerrno>
#include <fstream>

namespace nettest {

namespace {

platform::ManualClock *g_manual = nullptr;

int manualPoll(pollfd *fds, nfds_t n, int timeoutMs) {
    const int r = ::poll(fds, n, 0);
    // A 250 ms poll that finds nothing returns 0 at once and leaves the clock 250 ms later; a
    // negative time-out leaves the clock alone.
    if (r == 0 && timeoutMs > 0 && g_manual) g_manual->advance(static_cast<uint64_t>(timeoutMs));
    return r;
}

// 127.0.0.1 or ::1 with the port; the address's length.
socklen_t loopback(bool ipv6, int port, sockaddr_storage &ss) {
    ss = sockaddr_storage{};
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof *a;
}

} // namespace

ManualTime::ManualTime(uint64_t startMs) : clock(startMs), scoped_(&clock) {
    g_manual = &clock;
    previousPoll_ = platform::setPollFunction(manualPoll);
}

ManualTime::~ManualTime() {
    platform::setPollFunction(previousPoll_);
    g_manual = nullptr;
}

Listener::Listener(bool ipv6, int backlog) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    // Port 0 has the kernel pick a free port, which getsockname reads back; if bind or listen
    // fails, port_ stays 0.
    socklen_t len = loopback(ipv6, 0, ss);
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(fd_, backlog) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
    port_ =
        ntohs(ipv6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

int Listener::acceptOne() {
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

std::string readAll(int fd, size_t maxBytes, int *error) {
    std::string out;
    char buf[65536];
    ssize_t n = 0;
    // The limit is checked before each recv, so the last piece can carry out past maxBytes.
    while (out.size() < maxBytes && (n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        out.append(buf, static_cast<size_t>(n));
    if (error) *error = n < 0 ? errno : 0;
    return out;
}

int connectLoopback(int port, bool ipv6) {
    sockaddr_storage ss;
    const socklen_t len = loopback(ipv6, port, ss);
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval wait{5, 0};
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::string hex(const std::string &bytes) {
    return testsupport::toHex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string str(const sarvik::StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}

} // namespace nettest
