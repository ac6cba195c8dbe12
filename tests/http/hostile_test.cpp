// Responses that never end, against the quick road the dispatcher's download takes: head lines
// without an end, chunks without a last one, a length of 4 GiB and a body without a length that
// keep coming. Each must stop at its bound with a clear log line, having buffered no more than the
// bound: what the client still holds and every block it released on the way are counted. And
// responses that trickle in, a byte at a time well within the idle time-out: the application's
// abort check must keep coming at every heartbeat, in clear and over TLS, so that it can end them.
// And a redirect from https to plain http, which the client can be told to refuse.
#include <chrono>
#include <cstring>
#include <thread>

#include "common/netpeers.h"
#include "common/scaling.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/progress.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::ok200;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;

namespace {

// More than any bound below can let through: a client that stops nowhere reads all of it.
constexpr size_t kEndless = 48u << 20;
constexpr int64_t kMaxBody = 1 << 20;

// The script step that sends the bytes.
std::string sendStep(const std::string &bytes) {
    return "!send " + testsupport::toHex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

struct Endless {
    bool ok = false;
    std::string log;
    size_t held = 0;     // the body's bytes and capacity the client kept
    size_t released = 0; // every block the SDK released during the call
    size_t sent = 0;     // what the server got out before the client stopped taking it
};

// One QuickGetBd from a server that answers with the head and then the piece, over and over.
Endless fetchEndless(const std::string &head, const std::string &piece, int64_t maxResponseSize) {
    Endless e;
    ScriptedServer server({[&](ServerConn &c) {
        c.readHead();
        if (c.send(head)) e.sent = head.size() + c.sendRepeatedly(piece, kEndless);
        c.reset();
    }});
    Client http;
    http->m_control.m_maxResponseSize = maxResponseSize;
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(server.url("/ticket.pdf").c_str());
    e.released = testsupport::bytesReleasedDuring([&] { e.ok = http->QuickGetBd(url, *bd, nullptr); });
    e.held = bd->bytes().getCapacity();
    e.log = http.lastError();
    bd->decRefCount();
    return e;
}

} // namespace

TEST(HostileResponses, EndlessStreamsStopAtTheirBound) {
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    struct Case {
        const char *name;
        std::string head, piece;
        int64_t maxResponseSize;
        const char *error;
    };
    const Case cases[] = {
        {"head lines", "HTTP/1.1 200 OK\r\n", "X-Filler: 0123456789abcdef\r\n", 0,
         "The response header is larger than 64 KB."},
        {"interim heads", "", "HTTP/1.1 100 Continue\r\nX-Filler: 0123456789abcdef\r\n\r\n", 0,
         "Unexpected 1xx response."},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, kMaxBody,
         "Chunked response is too large."},
        {"4 GiB announced", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", std::string(0x10000, 'b'), 0,
         "Response is too large for memory."},
        {"4 GiB announced, with a limit", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n",
         std::string(0x10000, 'b'), kMaxBody, "Response body larger than MaxResponseSize"},
        {"a length just within memory", "HTTP/1.1 200 OK\r\nContent-Length: 4294967000\r\n\r\n",
         std::string(0x10000, 'b'), kMaxBody, "Response body larger than MaxResponseSize"},
        {"until the close", "HTTP/1.1 200 OK\r\nContent-Type: application/pdf\r\n\r\n", std::string(0x10000, 'u'),
         kMaxBody, "Response body larger than MaxResponseSize"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Endless e = fetchEndless(c.head, c.piece, c.maxResponseSize);
        EXPECT_FALSE(e.ok);
        EXPECT_NE(e.log.find(c.error), std::string::npos) << e.log;
        EXPECT_LT(e.sent, kEndless) << "the client read the whole stream";
        EXPECT_LE(e.held, static_cast<size_t>(2 * kMaxBody));
        EXPECT_LT(e.released, static_cast<size_t>(8 * kMaxBody));
    }
}

TEST(HostileResponses, HeadLinesAreBoundedByTheirNumber) {
    // The status line, the fields and the empty line count.
    for (const int fields : {998, 999}) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (int i = 1; i < fields; ++i)
            head += "a:\r\n";
        head += "Content-Length: 2\r\n\r\nok";
        ScriptedServer server({[&](ServerConn &c) {
            c.readHead();
            c.send(head);
        }});
        Client http;
        ClsBinData *bd = ClsBinData::createNewObject();
        XString url(server.url("/t").c_str());
        const bool ok = http->QuickGetBd(url, *bd, nullptr);
        bd->decRefCount();
        EXPECT_EQ(ok, fields == 998) << fields << "\n" << http.lastError();
        EXPECT_EQ(http.logHas("The response header has more than 1000 lines."), !ok) << http.lastError();
    }
}

namespace {

// Counts the abort checks and asks to stop at the given one.
class Aborter : public ProgressEvent {
public:
    explicit Aborter(int stopAt) : m_stopAt(stopAt) {}
    void peAbortCheck(bool *abort) override { *abort = ++checks >= m_stopAt; }
    int checks = 0;

private:
    int m_stopAt;
};

// An Aborter that counts only the checks made once the body has begun: before it, a TLS handshake
// with a peer on a loaded machine may take several heartbeats, and an abort there cuts no body.
class BodyAborter : public Aborter {
public:
    using Aborter::Aborter;
    void peProgressInfo(const char *name, const char *value) override {
        if (std::strcmp(name, "HttpInfo") == 0 && std::strcmp(value, "Begin reading response body...") == 0)
            inBody = true;
    }
    void peAbortCheck(bool *abort) override {
        if (inBody) Aborter::peAbortCheck(abort);
    }
    bool inBody = false;
};

constexpr int kStopAtCheck = 4;
constexpr uint32_t kHeartbeatMs = 50;

// The answer begins, then the rest comes a byte every 10 ms until the client hangs up.
void trickle(ServerConn &c, const std::string &start, char filler) {
    c.readHead();
    bool more = c.send(start);
    for (int i = 0; more && i < 100000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        more = c.send(std::string(1, filler));
    }
}

} // namespace

TEST(HostileResponses, TrickleGetsAnAbortCheckEveryHeartbeat) {
    struct Case {
        const char *name;
        std::string start;
        char filler;
    };
    const Case cases[] = {
        {"head", "HTTP/1.1 200 OK\r\nX-Slow: ", 'h'},
        {"body with a length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 'b'},
        {"chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\n", 'c'},
        {"body until the close", "HTTP/1.1 200 OK\r\n\r\n", 'u'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server({[&](ServerConn &conn) { trickle(conn, c.start, c.filler); }});
        Client http;
        http->m_heartbeatMs = kHeartbeatMs;
        Aborter events(kStopAtCheck);
        ClsBinData *bd = ClsBinData::createNewObject();
        XString url(server.url("/slow").c_str());
        EXPECT_FALSE(http->QuickGetBd(url, *bd, &events));
        bd->decRefCount();
        EXPECT_EQ(events.checks, kStopAtCheck);
        EXPECT_TRUE(http.logHas("aborted by application")) << http.lastError();
    }
}

TEST(HostileResponses, TrickleOverTlsGetsAnAbortCheckEveryHeartbeat) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript peer;
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
    ASSERT_TRUE(peer.start({"!tls", "!recv-until 0d0a0d0a", sendStep(start), "!drip 10 " + std::string(2 * 3000, '6')},
                           {true, false, ""}));
    Client http;
    http->m_heartbeatMs = kHeartbeatMs;
    BodyAborter events(kStopAtCheck);
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(("https://127.0.0.1:" + std::to_string(peer.port()) + "/slow").c_str());
    EXPECT_FALSE(http->QuickGetBd(url, *bd, &events));
    EXPECT_TRUE(http.logHas("Failed to read response body.")) << "the body had begun\n" << http.lastError();
    EXPECT_EQ(bd->bytes().getSize(), 0u) << "no part of a body is handed out";
    bd->decRefCount();
    EXPECT_EQ(events.checks, kStopAtCheck);
    EXPECT_TRUE(http.logHas("aborted by application")) << http.lastError();
}

TEST(HostileResponses, AnAbortOnAReusedConnectionIsNotRetried) {
    ScriptedServer server({[&](ServerConn &c) {
                               c.readHead();
                               c.send(ok200("first"));
                               trickle(c, "HTTP/1.1 200 OK\r\nX-Slow: ", 'h');
                           },
                           [&](ServerConn &c) { c.readHead(); }});
    Client http;
    http->m_heartbeatMs = kHeartbeatMs;
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(server.url("/slow").c_str());
    ASSERT_TRUE(http->QuickGetBd(url, *bd, nullptr)) << http.lastError();
    Aborter events(kStopAtCheck);
    EXPECT_FALSE(http->QuickGetBd(url, *bd, &events));
    bd->decRefCount();
    EXPECT_TRUE(http.logHas("aborted by application")) << http.lastError();
    EXPECT_FALSE(http.logHas("retryAfterLostConnectionDiscovered")) << http.lastError();
    EXPECT_EQ(server.accepted(), 1);
}

namespace {

// A TLS peer whose first connection redirects to the location and whose second one answers.
bool startRedirectingPeer(testsupport::LineScript &peer, const std::string &location) {
    return peer.start(
        {"!tls", "!recv-until 0d0a0d0a",
         sendStep(response("HTTP/1.1 302 Found", {"Location: " + location, "Content-Length: 5"}, "moved")), "!close",
         "=", "!tls", "!recv-until 0d0a0d0a", sendStep(ok200("secure")), "!close"},
        {true, false, ""});
}

} // namespace

TEST(HostileResponses, RedirectFromHttpsToPlainHttpIsRefusedWhenAsked) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    struct Case {
        bool refuse, toPlain;
        bool ok;
        const char *body;
    };
    const Case cases[] = {
        {false, true, true, "in clear"}, // followed, as by default
        {true, true, false, "moved"},
        {true, false, true, "secure"}, // https to https stays allowed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.refuse ? "refusing, " : "following, ") + (c.toPlain ? "to http" : "to https"));
        ScriptedServer plain({[&](ServerConn &conn) {
            conn.readHead();
            conn.send(ok200("in clear"));
        }});
        testsupport::LineScript peer;
        ASSERT_TRUE(startRedirectingPeer(peer, c.toPlain ? plain.url("/ticket.pdf") : "/ticket.pdf"));
        Client http;
        http->m_control.m_refuseHttpsToHttpRedirect = c.refuse;
        ClsBinData *bd = ClsBinData::createNewObject();
        XString url(("https://localhost:" + std::to_string(peer.port()) + "/t").c_str());
        EXPECT_EQ(http->QuickGetBd(url, *bd, nullptr), c.ok) << http.lastError();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize()), c.body);
        bd->decRefCount();
        EXPECT_EQ(plain.accepted(), c.toPlain && !c.refuse ? 1 : 0);
        EXPECT_EQ(http.logHas("Refusing a redirect from HTTPS to plain HTTP."), c.toPlain && c.refuse)
            << http.lastError();
    }
}
