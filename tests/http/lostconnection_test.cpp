// The one retry of a request on a fresh connection after a pooled one was lost, against a server
// that counts the requests it received whole (tests/peers/http_count.py), in clear and over TLS:
// the request goes again only when the reused connection proved closed before any byte of the
// answer (never after a read time-out: the server may still be acting on it), and a request whose
// method is not idempotent only when none of its bytes reached the connection. A POST that a
// stalled link (tests/peers/hold_relay.py) cuts is not sent twice either.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "net/holdrelay.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/progress.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::Response;
using httptest::utf8;

namespace lostconn {

// tests/peers/http_count.py, in clear or over TLS with the test PKI's server certificate.
struct CountingServer {
    explicit CountingServer(bool tls) : tls(tls) {
        std::string cmd = "/usr/bin/python3 " + testsupport::peerScript("http_count.py");
        if (tls) {
            std::string why;
            const testsupport::TestPki *pki = testsupport::testPki(&why);
            if (!pki) return;
            cmd += " " + pki->file("srv.chain.crt") + " " + pki->file("srv.key");
        }
        up = peer.start(cmd, 0);
    }
    std::string url(const std::string &path, int port = 0) const {
        return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port ? port : peer.readyPort()) +
               path;
    }
    // How many times the server executed the request of that id, asked by a client of its own.
    std::string executed(const std::string &id) {
        Client http;
        XString u(url("/count/" + id).c_str()), out;
        if (!http->QuickGetStr(u, out, nullptr)) return "no answer: " + http.lastError();
        return utf8(out);
    }

    bool tls;
    testsupport::Peer peer;
    bool up = false;
};

struct Outcome {
    bool ok;
    std::string body;
};

// A request with a body on the full road (PBinary); no body for an empty one.
Outcome request(Client &http, const char *verb, const std::string &url, const std::string &body,
                ProgressEvent *event = nullptr) {
    XString v(verb), u(url.c_str()), ct("application/octet-stream"), text;
    DataBuffer bytes;
    EXPECT_TRUE(bytes.append(body.data(), body.size()));
    Response r(http->PBinary(v, u, bytes, ct, false, false, event));
    if (r && !r->BodyStr(text)) ADD_FAILURE() << "no body text";
    return {static_cast<bool>(r), utf8(text)};
}

Outcome quickGet(Client &http, const std::string &url) {
    XString u(url.c_str()), out;
    const bool ok = http->QuickGetStr(u, out, nullptr);
    return {ok, utf8(out)};
}

// Lets the link move again once the call has failed its send or its read.
class ReleaseOnFailure : public ProgressEvent {
public:
    explicit ReleaseOnFailure(nettest::HoldRelay &relay) : m_relay(relay) {}
    void peHttpEndSend(bool success) override { release(success); }
    void peHttpEndReceive(bool success) override { release(success); }
    bool released = false;

private:
    void release(bool success) {
        if (success || released) return;
        released = true;
        EXPECT_TRUE(m_relay.hold(false));
    }
    nettest::HoldRelay &m_relay;
};

} // namespace lostconn

using lostconn::CountingServer;

// A POST of 20 KB that the socket takes whole on a kept-alive connection, answered after the
// client's 1 s read time-out: the call fails (no answer came) and the server executed it once. A
// quick GET answered late is not sent again either: a time-out proves no connection lost. Before,
// the read time-out counted as a lost connection and the request went again on a new one.
TEST(LostConnection, ARequestAnsweredAfterTheReadTimeOutIsExecutedOnce) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "clear");
        CountingServer server(tls);
        ASSERT_TRUE(server.up) << server.peer.output();
        for (const bool quick : {false, true}) {
            SCOPED_TRACE(quick ? "quick GET" : "POST");
            const std::string id = quick ? "slow-get" : "slow-post";
            Client http;
            http->m_control.m_readTimeoutMs = 1000;
            ASSERT_TRUE(lostconn::request(http, "POST", server.url("/warm"), "x").ok) << http.lastError();
            const std::string url = server.url("/" + id + "?delay=2500");
            const lostconn::Outcome slow =
                quick ? lostconn::quickGet(http, url) : lostconn::request(http, "POST", url, std::string(20000, 'p'));
            EXPECT_FALSE(slow.ok) << "no answer came within the read time-out";
            EXPECT_TRUE(http.logHas("The server did not respond in 1000 milliseconds.")) << http.lastError();
            EXPECT_FALSE(http.logHas("retryAfterLostConnectionDiscovered"));
            EXPECT_EQ(server.executed(id), "1") << server.peer.output();
        }
    }
}

// The server reads the request on a pooled connection and closes it without acting, as one that
// closed an idle connection just as the request came. An idempotent request goes again on a new
// connection (the quick GET as the full road's GET, PUT and DELETE) and succeeds; a POST or a PATCH
// whose bytes reached the connection is not sent again: the call fails, the server never executed
// it. "NoHttpRetryAfterLostConnection" turns the full road's retry off.
TEST(LostConnection, OnlyARequestThatMayGoAgainIsResentAfterThePooledConnectionClosed) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    struct Case {
        const char *verb;
        bool quick;
        bool retryOff;
        bool resent;
    };
    const Case cases[] = {
        {"GET", true, false, true},     {"GET", false, false, true},   {"PUT", false, false, true},
        {"DELETE", false, false, true}, {"POST", false, false, false}, {"PATCH", false, false, false},
        {"PUT", false, true, false},
    };
    for (const bool tls : {false, true}) {
        CountingServer server(tls);
        ASSERT_TRUE(server.up) << server.peer.output();
        for (const Case &c : cases) {
            const std::string id = std::string(c.verb) + (c.quick ? "-quick" : "") + (c.retryOff ? "-off" : "");
            SCOPED_TRACE(id + (tls ? " TLS" : " clear"));
            Client http;
            if (c.retryOff) http->put_UncommonOptionsUtf8("NoHttpRetryAfterLostConnection");
            const std::string verb = c.verb;
            const std::string body = verb == "GET" || verb == "DELETE" ? "" : verb + " body";
            const std::string url = server.url("/" + id + "?drop");
            ASSERT_TRUE(lostconn::request(http, "POST", server.url("/warm"), "x").ok) << http.lastError();
            const lostconn::Outcome o =
                c.quick ? lostconn::quickGet(http, url) : lostconn::request(http, c.verb, url, body);
            EXPECT_EQ(o.ok, c.resent) << http.lastError();
            EXPECT_EQ(
                http.logHas(c.quick ? "retryAfterLostConnectionDiscovered3" : "retryAfterLostConnectionDiscovered2"),
                c.resent);
            EXPECT_EQ(server.executed(id), c.resent ? "1" : "0") << server.peer.output();
            EXPECT_EQ(o.body, c.resent ? "1" : "");
        }
    }
}

// An HTTPS POST of about 30 KB on a kept-alive connection whose link stalls as the request goes
// out (the client's socket buffer kept small), read time-out 1 s; the link moves again once the call
// has failed its send or read. The client tells the truth (no answer: failure) and does not send the
// POST again: the server executes it at most once. Before, the failure counted as a lost
// connection; the retry on a new connection got its 200 while the server executed the POST twice.
TEST(LostConnection, AnHttpsPostCutByAStalledLinkIsNotSentAgain) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    CountingServer server(true);
    ASSERT_TRUE(server.up) << server.peer.output();
    nettest::HoldRelay relay(server.peer.readyPort());
    ASSERT_TRUE(relay.up) << relay.peer.output();
    Client http;
    http->m_control.m_readTimeoutMs = 1000;
    http->m_soSndBuf = 8192;
    ASSERT_TRUE(lostconn::request(http, "POST", server.url("/warm", relay.port()), "x").ok) << http.lastError();
    ASSERT_TRUE(relay.hold(true));
    lostconn::ReleaseOnFailure event(relay);
    const lostconn::Outcome o =
        lostconn::request(http, "POST", server.url("/stalled", relay.port()), std::string(30000, 's'), &event);
    EXPECT_TRUE(event.released);
    EXPECT_FALSE(o.ok) << "no answer came";
    EXPECT_FALSE(http.logHas("retryAfterLostConnectionDiscovered")) << http.lastError();
    const std::string executed = server.executed("stalled");
    EXPECT_TRUE(executed == "0" || executed == "1") << executed << "\n" << server.peer.output();
}

// A pooled connection that ends once the exchange has gone further than the server dropping an idle
// connection: an interim "100 Continue" or part of the status line came (the server took the
// request), or the call already had an answer to the POST it began with, which a redirect (303)
// turned into a GET; the GET, after a Digest challenge on its own connection, ends unanswered.
// None goes again: sent again from the start, the POST would run twice.
TEST(LostConnection, NoRetryOnceTheServerAnsweredAnyPartOfTheCall) {
    using httptest::ok200;
    using httptest::response;
    using httptest::ScriptedServer;
    using httptest::ServerConn;
    const auto warmThen = [](const char *answer) {
        return [answer](ServerConn &c) {
            c.readRequest();
            c.send(ok200("warm"));
            c.readHead();
            c.send(answer);
            c.shutdownWrite();
        };
    };
    struct Case {
        const char *what;
        ScriptedServer::Handler first, second;
        bool warm;
        bool expectContinue;
        const char *verb;
    };
    const Case cases[] = {
        {"100 Continue, then the end", warmThen("HTTP/1.1 100 Continue\r\n\r\n"), nullptr, true, true, "PUT"},
        {"part of the status line, then the end", warmThen("HTTP/1.1 20"), nullptr, true, false, "PUT"},
        {"a POST redirected, its GET unanswered",
         [](ServerConn &c) {
             c.readRequest();
             c.send(response("HTTP/1.1 303 See Other", {"Location: /b", "Content-Length: 0"}, ""));
         },
         [](ServerConn &c) {
             c.readHead();
             c.send(response("HTTP/1.1 401 Unauthorized",
                             {"WWW-Authenticate: Digest realm=\"venue\", nonce=\"n1\"", "Content-Length: 0"}, ""));
             c.readHead();
             c.shutdownWrite();
         },
         false, false, "POST"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ScriptedServer::Handler> handlers{c.first};
        if (c.second) handlers.push_back(c.second);
        handlers.push_back([](ServerConn &conn) {
            conn.readRequest();
            conn.send(ok200("again"));
        });
        ScriptedServer server(handlers);
        Client http;
        XString user("u"), password("p");
        http->setLogin(user);
        http->setPassword(password);
        if (c.warm) {
            ASSERT_TRUE(lostconn::request(http, "POST", server.url("/w"), "x").ok) << http.lastError();
        }
        XString name("Expect"), value("100-continue");
        if (c.expectContinue) http->SetRequestHeader(name, value);
        const lostconn::Outcome o = lostconn::request(http, c.verb, server.url("/a"), "body");
        EXPECT_FALSE(o.ok) << o.body;
        EXPECT_FALSE(http.logHas("retryAfterLostConnectionDiscovered")) << http.lastError();
    }
}

// A download on a pooled connection goes again on a fresh one when the server ends the connection
// before any byte of its answer, and not once part of the status line came: the file then holds the
// second answer, or is not made at all.
TEST(LostConnection, ADownloadGoesAgainOnlyWhenNoByteOfTheAnswerCame) {
    using httptest::ok200;
    using httptest::ScriptedServer;
    using httptest::ServerConn;
    struct Case {
        const char *what;
        std::string answer;
        bool resent;
    };
    const Case cases[] = {{"the end before any answer", "", true}, {"part of the status line", "HTTP/1.1 20", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server({[&](ServerConn &conn) {
                                   conn.readRequest();
                                   conn.send(ok200("warm"));
                                   conn.readHead();
                                   if (!c.answer.empty()) conn.send(c.answer);
                                   conn.shutdownWrite();
                               },
                               [](ServerConn &conn) {
                                   conn.readRequest();
                                   conn.send(ok200("again"));
                               }});
        testsupport::TempDir dir;
        Client http;
        ASSERT_TRUE(lostconn::quickGet(http, server.url("/warm")).ok) << http.lastError();
        XString url(server.url("/file").c_str()), path(dir.file("got").c_str());
        EXPECT_EQ(http->Download(url, path, nullptr), c.resent) << http.lastError();
        EXPECT_EQ(http.logHas("retryAfterLostConnectionDiscovered1"), c.resent);
        EXPECT_EQ(::access(dir.file("got").c_str(), F_OK) == 0, c.resent);
        if (c.resent) {
            EXPECT_EQ(testsupport::readFile(dir.file("got")), "again");
        }
    }
}
