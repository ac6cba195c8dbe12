#include "net/nettest.h"

#include <poll.h>

#include <fstream>
#include <sstream>

namespace nettest {

namespace {

platform::ManualClock *g_manual = nullptr;

int manualPoll(pollfd *fds, nfds_t n, int timeoutMs) {
    const int r = ::poll(fds, n, 0);
    if (r == 0 && timeoutMs > 0 && g_manual) g_manual->advance(static_cast<uint64_t>(timeoutMs));
    return r;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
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
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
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

std::string readAll(int fd, size_t maxBytes) {
    std::string out;
    char buf[65536];
    while (out.size() < maxBytes) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool RawPeer::start(const std::string &jsonScript, bool ipv6) {
    {
        std::ofstream f(dir_.file("script.json"));
        f << jsonScript;
    }
    const std::string cmd = "/usr/bin/python3 " + testsupport::peerScript("rawpeer.py") + " " +
                            dir_.file("script.json") + " " + dir_.file("transcript") + (ipv6 ? " --ipv6" : "");
    return peer_.start(cmd, 0) && port() > 0;
}

std::string RawPeer::transcript() const {
    return slurp(dir_.file("transcript"));
}

std::string RawPeer::events() const {
    return slurp(dir_.file("transcript.events"));
}

std::string hex(const std::string &bytes) {
    return testsupport::toHex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string str(const sarvik::StringBuffer &sb) {
    return std::string(sb.getString(), sb.getSize());
}

} // namespace nettest
