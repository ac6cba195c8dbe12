// Shared by the HTTP tests: a scripted HTTP server on loopback that runs one handler per accepted
// connection (in order) and keeps what each connection received; a manual clock whose waits move
// only once that server has nothing more to send; a recording client log; and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/nettest.h"
#include "platform/net/sockets.h"
#include "platform/os/clock.h"
#include "sdk/core/xstring.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"

namespace httptest {

using nettest::RecordingLog;

// One accepted connection, as a handler sees it. Reads block; everything read is recorded.
class ServerConn {
public:
    // The slot holds the socket until the server closes it; a reset closes it at once.
    ServerConn(int &fdSlot, std::string &record, std::atomic<int> &state);
    // Up to and including the first empty line; empty when the client closed first.
    std::string readHead();
    // The next n bytes (fewer when the client closed first).
    std::string readBody(size_t n);
    // A request head and the body its Content-Length announces.
    std::string readRequest();
    // False once the client is gone.
    bool send(const std::string &bytes);
    // Sends the piece again and again until the client stops taking it or limit bytes went out;
    // the number of bytes sent.
    size_t sendRepeatedly(const std::string &piece, size_t limit);
    // Half close (FIN), keeping the socket for the end of the test.
    void shutdownWrite();
    // Reset (RST) at once.
    void reset();
    // True when the client closed (or reset) the connection before sending more.
    bool clientClosed();
    // Under a ManualTime: waits, as quiet as a server waiting for input, until the clock has moved
    // ms on, as a server whose next bytes come late.
    void pauseOnClock(uint64_t ms);

private:
    // One recv, waiting for input first.
    ssize_t receive(char *buf, size_t size);

    int &m_fd;
    std::string &m_record;
    std::atomic<int> &m_state;
    std::string m_pending;
};

class ScriptedServer {
public:
    using Handler = std::function<void(ServerConn &)>;

    // One handler per connection, in the order the client opens them. A connection stays open after
    // its handler returns (until the server is destroyed) unless the handler closed it.
    explicit ScriptedServer(std::vector<Handler> handlers);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path) const;
    // What connection i received so far.
    std::string received(size_t i);
    int accepted() const { return m_accepted.load(); }
    // The server will send nothing more unless the client sends first.
    bool quiet();
    // A handler waits in ServerConn::pauseOnClock.
    bool paused() const;

private:
    void run();

    std::vector<Handler> m_handlers;
    int m_listen = -1;
    int m_port = 0;
    std::thread m_thread;
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_state{0}; // 0 busy, 1 waiting in accept, 2 waiting for input on m_fd, 3 done
    std::atomic<int> m_fd{-1};
    std::mutex m_mutex;
    std::vector<std::string> m_records;
    std::vector<int> m_fds; // one slot per connection, -1 once closed
};

// A manual clock for one scripted server: a wait that finds nothing ready first lets the server
// settle (real time, bounded), then moves the clock by the wait's time-out instead of sleeping.
class ManualTime {
public:
    explicit ManualTime(ScriptedServer &server, uint64_t startMs = 5000000);
    ~ManualTime();
    platform::ManualClock clock;

private:
    platform::ScopedClock m_scoped;
    platform::PollFunction m_previousPoll;
};

// A canned response: status line, fields (each "Name: value"), the empty line and the body.
std::string response(const std::string &statusLine, const std::vector<std::string> &fields, const std::string &body);
// A 200 with Content-Length.
std::string ok200(const std::string &body, const std::string &contentType = "text/plain");

std::string utf8(sarvik::XString &x);

// A ClsHttp for one test, released with it, and the error text of its last call.
struct Client {
    sarvik::ClsHttp *http = sarvik::ClsHttp::createNewObject();
    ~Client() { http->decRefCount(); }
    sarvik::ClsHttp *operator->() const { return http; }
    std::string lastError() {
        sarvik::XString x;
        http->get_LastErrorText(x);
        return utf8(x);
    }
    bool logHas(const std::string &text) { return lastError().find(text) != std::string::npos; }
};

// A response object a client method returned, released with it.
struct Released {
    void operator()(sarvik::ClsBase *obj) const {
        if (obj) obj->decRefCount();
    }
};
using Response = std::unique_ptr<sarvik::ClsHttpResponse, Released>;

// The text gzip-compressed (level 6), as a server sends a Content-Encoding: gzip body.
std::string gzipped(const std::string &text);
// The gzip data decompressed by zlib; "<not gzip>" when it is not whole gzip data.
std::string gunzipped(const std::string &packed);
} // namespace httptest
