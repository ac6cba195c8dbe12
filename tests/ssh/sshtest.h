// Shared by the SSH tests: the Python peers' modules, the last JSON object a log gathered, a packet
// reader over bytes in memory, a transport connected to a socket the test drives, and a clock that
// socket waits move.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "platform/net/sockets.h"
#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshpacket.h"
#include "sdk/ssh/sshtransport.h"

namespace sshtest {

// Whether Debian's Python (the peers' interpreter) can import the module.
inline bool pythonHas(const std::string &module) {
    return std::system(("/usr/bin/python3 -c 'import " + module + "' 2>/dev/null").c_str()) == 0;
}

#define SKIP_WITHOUT_MODULE(module)                                                                                    \
    do {                                                                                                               \
        if (!sshtest::pythonHas(module)) {                                                                             \
            SKIP_OR_FAIL() << "python3-" << module << " is not installed (scripts/setup installs it)";                 \
        }                                                                                                              \
    } while (0)

inline std::string lastJson(sarvik::LogBase &log) {
    sarvik::XString text;
    static_cast<sarvik::ClsJsonObject *>(log.getLastJsonData())->getAsString(text);
    return text.getUtf8();
}

// The process clock for the length of a scope, moved by the sockets' waits: a poll that finds
// nothing ready takes its whole time-out at once. What a call waits on its sockets adds up on the
// clock, and no test sleeps for it.
class PollClock {
public:
    PollClock() : scoped_(&clock), previous_(platform::setPollFunction(poll)) { s_clock = &clock; }
    ~PollClock() {
        platform::setPollFunction(previous_);
        s_clock = nullptr;
    }
    PollClock(const PollClock &) = delete;
    PollClock &operator=(const PollClock &) = delete;
    uint64_t now() { return clock.nowMs(); }

    platform::ManualClock clock;

private:
    static int poll(pollfd *fds, nfds_t n, int timeoutMs) {
        const int r = ::poll(fds, n, 0);
        if (r == 0 && timeoutMs > 0 && s_clock) s_clock->advance(static_cast<uint64_t>(timeoutMs));
        return r;
    }
    inline static platform::ManualClock *s_clock = nullptr;
    platform::ScopedClock scoped_;
    platform::PollFunction previous_;
};

// A packet reader over a copy of the given bytes; with a limit, only that many are there to read
// until the limit is raised (the rest of the bytes "arrive").
class MemorySource : public sarvik::SshPacketSource {
public:
    explicit MemorySource(const sarvik::DataBuffer &wire)
        : m_data(wire.getData(), wire.getData() + wire.getSize()), m_limit(m_data.size()) {}
    bool readBytes(uint32_t n, sarvik::DataBuffer &out, sarvik::LogBase &) override {
        const size_t take = std::min<size_t>(n, m_limit - m_pos);
        if (take && !out.append(m_data.data() + m_pos, static_cast<uint32_t>(take))) return false;
        m_pos += take;
        return take == n;
    }
    void limitTo(size_t n) { m_limit = std::min(n, m_data.size()); }
    bool atEnd() const { return m_pos == m_data.size(); }

private:
    std::vector<uint8_t> m_data;
    size_t m_limit;
    size_t m_pos = 0;
};

// A transport whose endpoint is connected to a socket the test holds; a receive buffer size for that
// socket (set before it is accepted, so it holds) keeps what backs up in it small.
class Loopback {
public:
    explicit Loopback(int peerRcvBuf = 0) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (peerRcvBuf > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &peerRcvBuf, sizeof peerRcvBuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(listener_, 1) != 0) return;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        sarvik::_clsTls settings;
        sarvik::SarvikSocket *s = transport.endpoint().acquireSocket();
        const bool ok = s && s->connectSocket(sarvik::StringBuffer("127.0.0.1"), ntohs(a.sin_port), settings, sp, log);
        transport.endpoint().releaseUse();
        if (ok) peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Loopback() {
        closePeer();
        if (listener_ >= 0) ::close(listener_);
    }
    bool connected() const { return peer_ >= 0; }
    void feed(const sarvik::DataBuffer &bytes) {
        for (uint32_t done = 0; done < bytes.getSize();) {
            const ssize_t n = ::send(peer_, bytes.getData() + done, bytes.getSize() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<uint32_t>(n);
        }
    }
    // Exactly n bytes the transport sent (bounded wait).
    bool take(uint32_t n, sarvik::DataBuffer &out) {
        uint8_t buf[4096];
        while (out.getSize() < n) {
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return false;
            const uint32_t want = n - out.getSize() < sizeof buf ? n - out.getSize() : sizeof buf;
            const ssize_t got = ::recv(peer_, buf, want, 0);
            if (got <= 0 || !out.append(buf, static_cast<size_t>(got))) return false;
        }
        return true;
    }
    void closePeer() {
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }

    sarvik::SshTransportImpl transport;
    sarvik::SocketParams sp{nullptr};
    sarvik::_svLogger log;

    // Plain packets (before any keys): one from the server, and the payload of the next one the
    // client sent (bounded wait).
    void sendPlain(const sarvik::DataBuffer &payload) {
        sarvik::DataBuffer wire;
        plainPacket(payload, wire);
        feed(wire);
    }
    static void plainPacket(const sarvik::DataBuffer &payload, sarvik::DataBuffer &wire) {
        const uint32_t pad = 4 + (8 - (payload.getSize() + 9) % 8) % 8;
        (void)(wire.appendUInt32BE(payload.getSize() + pad + 1) && wire.appendByte(static_cast<uint8_t>(pad)) &&
               wire.appendDb(payload) && wire.appendByteN(0, pad));
    }
    bool takePlain(sarvik::DataBuffer &payload) {
        sarvik::DataBuffer head, rest;
        if (!take(5, head)) return false;
        const uint8_t *h = head.getData();
        const uint32_t len = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        if (len < 1u + h[4] || len > 300000 || !take(len - 1, rest)) return false;
        payload.clear();
        return payload.append(rest.getData(), len - 1 - h[4]);
    }
    // Whether the client has sent anything not yet taken.
    bool clientSentMore() {
        pollfd p{peer_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int listener_ = -1;
    int peer_ = -1;
};

} // namespace sshtest
