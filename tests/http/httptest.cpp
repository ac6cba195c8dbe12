/*
 * Plays the server side of a test on a real loopback socket: one background thread accepts
 * connections in order and runs a handler on each. That thread publishes through a shared atomic
 * state whether it is busy, waiting or paused. While a ManualTime exists, settlingPoll reads that
 * state on the polling side and moves the manual clock only when no more bytes are expected. The
 * file-wide pointers hold one server and one clock, so ManualTime objects must not overlap, and
 * each must be destroyed before its server.
 */
#include "http/httptest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>

namespace httptest {

namespace {

enum State { kBusy = 0, kAccepting = 1, kReading = 2, kDone = 3, kPaused = 4 };

ScriptedServer *g_server = nullptr;
platform::ManualClock *g_clock = nullptr;
// The clock reading a paused handler waits for.
std::atomic<uint64_t> g_pausedUntil{0};

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or an error counts as readable too, since either one wakes the waiting thread.
    return ::poll(&p, 1, 0) > 0;
}

// Blocks until fd has input, showing "waiting" in state only while nothing is there: the state
// turns busy before the input is taken, so an observer never sees a waiting state with the
// input already consumed.
void awaitInput(int fd, std::atomic<int> &state, int waitingState) {
    state = waitingState;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
    state = kBusy;
}

// With nothing ready, gives the server up to 5000 rounds of 1 ms to become quiet, then moves the
// clock by the whole time-out and reports 0. For example, a 1000 ms wait at 5000000 returns with
// the clock at 5001000. If the server never settles, the clock moves anyway.
int settlingPoll(pollfd *fds, nfds_t n, int timeoutMs) {
    int r = ::poll(fds, n, 0);
    if (r != 0 || timeoutMs <= 0 || !g_clock) return r;
    for (int i = 0; i < 5000 && g_server && !g_server->quiet(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Polls again because the server may have sent its bytes while it settled; without this the
    // clock would skip past an answer that had already arrived.
    r = ::poll(fds, n, 0);
    if (r == 0) g_clock->advance(static_cast<uint64_t>(timeoutMs));
    return r;
}

} // namespace

// ---- ServerConn ----

ServerConn::ServerConn(int &fdSlot, std::string &record, std::atomic<int> &state)
    : m_fd(fdSlot), m_record(record), m_state(state) {}

ssize_t ServerConn::receive(char *buf, size_t size) {
    awaitInput(m_fd, m_state, kReading);
    return ::recv(m_fd, buf, size, 0);
}

// One recv may bring more than the head. The rest stays in m_pending for the next read, so
// "...\r\n\r\nabc" leaves "abc" for readBody.
std::string ServerConn::readHead() {
    for (;;) {
        const size_t end = m_pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string head = m_pending.substr(0, end + 4);
            m_pending.erase(0, end + 4);
            return head;
        }
        char buf[4096];
        const ssize_t got = receive(buf, sizeof buf);
        if (got <= 0) return std::string();
        // Recorded when taken from the socket, not when handed out, so the record includes bytes
        // still pending.
        m_record.append(buf, static_cast<size_t>(got));
        m_pending.append(buf, static_cast<size_t>(got));
    }
}

std::string ServerConn::readBody(size_t n) {
    while (m_pending.size() < n) {
        char buf[65536];
        const ssize_t got = receive(buf, sizeof buf);
        if (got <= 0) break;
        m_record.append(buf, static_cast<size_t>(got));
        m_pending.append(buf, static_cast<size_t>(got));
    }
    std::string body = m_pending.substr(0, n);
    m_pending.erase(0, body.size());
    return body;
}

std::string ServerConn::readRequest() {
    std::string head = readHead();
    const size_t at = head.find("\r\nContent-Length: ");
    if (at == std::string::npos) return head;
    // 18 is the length of "\r\nContent-Length: " (2 + 14 + 2); stoul stops at the CR after the
    // digits.
    return head + readBody(std::stoul(head.substr(at + 18)));
}

bool ServerConn::send(const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would
        // end the whole test process.
        const ssize_t n = ::send(m_fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// The limit is checked before each piece, so the total can pass it: pieces of 1000 with a limit of
// 2500 send 3000. A piece that fails partway is not counted. The piece must not be empty, or the
// loop would not end.
size_t ServerConn::sendRepeatedly(const std::string &piece, size_t limit) {
    size_t sent = 0;
    while (sent < limit && send(piece))
        sent += piece.size();
    return sent;
}

void ServerConn::shutdownWrite() {
    ::shutdown(m_fd, SHUT_WR);
}

void ServerConn::reset() {
    // Lingering for zero seconds makes close send RST instead of FIN.
    linger l{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(m_fd);
    // Writes through to the server's slot, so its destructor does not close a descriptor number
    // that may be in use again.
    m_fd = -1;
}

bool ServerConn::clientClosed() {
    char buf[4096];
    const ssize_t got = receive(buf, sizeof buf);
    if (got > 0) m_record.append(buf, static_cast<size_t>(got));
    return got <= 0;
}

void ServerConn::pauseOnClock(uint64_t ms) {
    if (!g_clock) return;
    // Set before the state turns kPaused, so quiet() cannot pair the new state with an old
    // deadline.
    g_pausedUntil = g_clock->nowMs() + ms;
    m_state = kPaused;
    while (g_clock->nowMs() < g_pausedUntil)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_state = kBusy;
}

// ---- ScriptedServer ----

ScriptedServer::ScriptedServer(std::vector<Handler> handlers) : m_handlers(std::move(handlers)) {
    // Both vectors get their final size before the thread starts, because each ServerConn keeps a
    // reference into m_fds.
    m_records.resize(m_handlers.size());
    m_fds.assign(m_handlers.size(), -1);
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel pick a free one, which getsockname reads back; m_port stays 0 if a
    // step fails.
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(m_listen, 16) == 0 &&
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    ::shutdown(m_listen, SHUT_RDWR);
    // The shutdown wakes a thread waiting for a connection. A handler still waiting for input is
    // not woken by it, so the client must close first or the join blocks.
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_fds)
        if (fd >= 0) ::close(fd);
    ::close(m_listen);
}

void ScriptedServer::run() {
    for (size_t i = 0; i < m_handlers.size(); ++i) {
        awaitInput(m_listen, m_state, kAccepting);
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        m_fd = fd;
        m_fds[i] = fd;
        ++m_accepted;
        std::string record;
        ServerConn conn(m_fds[i], record, m_state);
        m_handlers[i](conn);
        std::lock_guard<std::mutex> lock(m_mutex);
        // The handler fills a local string without the lock, so received(i) stays empty until
        // handler i has returned.
        m_records[i] = record;
    }
    m_fd = -1;
    m_state = kDone;
}

std::string ScriptedServer::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string ScriptedServer::received(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_records.size() ? m_records[i] : std::string();
}

bool ScriptedServer::paused() const {
    return m_state.load() == kPaused;
}

bool ScriptedServer::quiet() {
    switch (m_state.load()) {
    case kDone:
        return true;
    case kAccepting:
        return !readable(m_listen);
    case kReading: {
        const int fd = m_fd.load();
        return fd >= 0 && !readable(fd);
    }
    case kPaused:
        // Once its time has come the handler is about to send.
        return g_clock && g_clock->nowMs() < g_pausedUntil;
    default:
        return false;
    }
}

// ---- ManualTime ----

ManualTime::ManualTime(ScriptedServer &server, uint64_t startMs) : clock(startMs), m_scoped(&clock) {
    // The pointers are set before settlingPoll is installed, and the destructor restores the old
    // function before clearing them.
    g_server = &server;
    g_clock = &clock;
    m_previousPoll = platform::setPollFunction(settlingPoll);
}

ManualTime::~ManualTime() {
    // A handler still paused on this clock (its client gave up first) goes on without it.
    g_pausedUntil = 0;
    for (int i = 0; i < 5000 && g_server->paused(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    platform::setPollFunction(m_previousPoll);
    g_clock = nullptr;
    g_server = nullptr;
}

// ---- helpers ----

std::string response(const std::string &statusLine, const std::vector<std::string> &fields, const std::string &body) {
    std::string r = statusLine + "\r\n";
    for (const std::string &f : fields)
        r += f + "\r\n";
    return r + "\r\n" + body;
}

std::string ok200(const std::string &body, const std::string &contentType) {
    return response("HTTP/1.1 200 OK",
                    {"Content-Type: " + contentType, "Content-Length: " + std::to_string(body.size())}, body);
}

std::string gzipped(const std::string &text) {
    // compressBound allows for the zlib wrapper; the extra 32 bytes cover the larger gzip one, so
    // a single deflate call can finish.
    uLongf n = compressBound(static_cast<uLong>(text.size())) + 32;
    std::string out(n, '\0');
    z_stream z{};
    // 31 is the largest window, 15, plus 16 to select the gzip format.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef *>(&out[0]);
    z.avail_out = static_cast<uInt>(n);
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string gunzipped(const std::string &packed) {
    std::string out;
    z_stream z{};
    if (inflateInit2(&z, 31) != Z_OK) return out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    char buf[4096];
    int rc = Z_OK;
    // Cut-off input ends the loop with an error code once inflate can make no progress, which
    // gives "<not gzip>" below.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string("<not gzip>");
}

std::string utf8(sarvik::XString &x) {
    return std::string(x.getUtf8(), x.getSizeUtf8());
}

} // namespace httptest
