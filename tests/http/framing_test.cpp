// Response framing against a scripted server that misbehaves on demand: bodies without a length (read
// within the read time-out), malformed and overflowing chunk sizes, trailers, duplicate
// Content-Length fields, transfer-coding lists, interim 1xx answers, HTTP/1.0, LF-only heads,
// oversized heads, size limits, gzip, the rules that decide whether a connection may carry the next
// request, and redirects followed without waiting for their bodies. Waits run on the manual clock.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::gzipped;
using httptest::ok200;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;

namespace {

// Sends requests through the client to servers whose handlers write raw response bytes, then
// checks the result, the body, the error log and how many connections were accepted. The table
// tests with a single request go through fetch, which builds the server, runs the request and
// copies the outcome out before both are gone. Tests that need two connections script one handler
// for each, in the order the connections arrive. Tests about waiting create the manual clock after
// the server and before the client, and measure elapsed time on that clock.
enum After { kStayOpen, kClose, kReset };

// Holds copies, so it can be read after the server and the binary object inside fetch are gone.
struct Outcome {
    bool ok;
    std::string body;
    std::string log;
    int accepted;
};

// Runs one QuickGetBd against a server that answers every connection with the bytes.
Outcome fetch(const std::string &answer, After after, ClsHttp &http, int connections = 1) {
    // The vector repeats one handler, which captures the answer and the ending by reference. Both
    // live until fetch returns, and the server is declared later, so it is destroyed before them.
    std::vector<ScriptedServer::Handler> handlers(static_cast<size_t>(connections), [&](ServerConn &c) {
        // The request is read before anything is sent, so the answer cannot run ahead of the
        // request it belongs to.
        c.readHead();
        c.send(answer);
        // With kStayOpen neither line runs, so the client has to find the end of the body from the
        // framing alone. kClose ends the sending side in order, while kReset breaks the connection
        // off, which must not count as a proper end.
        if (after == kClose) c.shutdownWrite();
        if (after == kReset) c.reset();
    });
    ScriptedServer server(handlers);
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(server.url("/f").c_str());
    Outcome o;
    o.ok = http.QuickGetBd(url, *bd, nullptr);
    // Pointer and size are used instead of a C string, so a body with zero bytes in it keeps its
    // full length. The copy is made on failure too, but the tests compare the body only when the
    // call succeeded.
    o.body.assign(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
    XString log;
    http.get_LastErrorText(log);
    o.log = utf8(log);
    o.accepted = server.accepted();
    // The bytes belong to the binary object, so this release has to follow the copy into the
    // outcome.
    bd->decRefCount();
    return o;
}

} // namespace

TEST(Framing, BodiesAndTheirErrors) {
    // 70000 bytes exceed 64 KB, which is 65536, so a single field made of them takes the head over
    // the limit.
    const std::string big(70000, 'a');
    const std::string text = "A text long enough to be worth compressing. A text long enough to be worth compressing.";
    // Each row fills either the body or the error, as its ok flag says, and error is null in the
    // rows that succeed.
    struct Case {
        const char *name;
        std::string answer;
        After after;
        bool ok;
        std::string body;  // when ok
        const char *error; // when not ok
    };
    // Some rows sit right on a boundary. The chunk size 10000000000000000 is 2^64, one more than
    // 64 bits hold, so it is invalid, while 7fffffffffffffff is 2^63-1, which parses and then
    // fails as too large for memory. The gzip rows differ by two bytes: 12 bytes are unpacked and
    // fail, 10 bytes are passed on as they are. Their literal is split after \x8b because the
    // digits that follow would otherwise be read as part of the hex escape. In the LF-only row
    // with six body bytes, the head must end at the first empty line, not at the later CRLF CRLF.
    const Case cases[] = {
        {"no length, ended by the close", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", kClose,
         true, "until the end", nullptr},
        {"no length, ended by a reset", "HTTP/1.1 200 OK\r\n\r\ncut sh", kReset, false, "",
         "did not end with the server closing"},
        {"chunk extension ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", kStayOpen, true, "hello",
         nullptr},
        {"upper-case hex sizes",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n3\r\nabc\r\n0\r\n\r\n", kStayOpen,
         true, "0123456789abc", nullptr},
        {"malformed chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n", kStayOpen,
         false, "", "Invalid chunk size."},
        {"chunk size beyond 64 bits", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
         kStayOpen, false, "", "Invalid chunk size."},
        {"chunk larger than memory", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n",
         kStayOpen, false, "", "Response is too large for memory."},
        {"endless chunk size line",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(5000, 'x') + "\r\n", kStayOpen, false,
         "", "Chunk size line too long."},
        {"trailer after the last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", kStayOpen, false, "",
         "chunk response error 4"},
        {"chunk without its CRLF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
         kStayOpen, false, "", "chunk response error 2"},
        {"conflicting Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         kStayOpen, false, "", "Conflicting Content-Length fields"},
        {"repeated equal Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
         kStayOpen, true, "abc", nullptr},
        {"signed Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: +3\r\n\r\nabc", kStayOpen, false, "",
         "Invalid Content-Length"},
        {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", kClose, false, "",
         "Failed to read response body"},
        {"unasked 100 Continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         kStayOpen, true, "ok", nullptr},
        {"unasked 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", kStayOpen, false, "",
         "Unexpected 1xx response."},
        {"LF-only head", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", kStayOpen, true, "abc", nullptr},
        {"LF-only head, CRLF CRLF in the body", "HTTP/1.1 200 OK\nContent-Length: 6\n\nab\r\n\r\n", kStayOpen, true,
         "ab\r\n\r\n", nullptr},
        {"HTTP/1.0 without length", "HTTP/1.0 200 OK\r\n\r\nold style", kClose, true, "old style", nullptr},
        {"head over 64 KB", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\n\r\n", kStayOpen, false, "",
         "The response header is larger than 64 KB."},
        {"chunks win over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kStayOpen, true, "hello", nullptr},
        // A transfer-coding list is read as a list (RFC 9112 §6.1), on one line or several; only a
        // final chunked frames the body, and a length beside any of it does not count.
        {"chunked, then an empty list element",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked ,\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kStayOpen, true, "hello", nullptr},
        {"chunked with a parameter",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: , CHUNKED;x=1\r\n\r\n5\r\nhello\r\n0\r\n\r\n", kStayOpen, true, "hello",
         nullptr},
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kStayOpen, false, "", "transfer coding other than chunked"},
        {"gzip and chunked on two lines",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello",
         kStayOpen, false, "", "transfer coding other than chunked"},
        {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kStayOpen, false, "", "transfer coding other than chunked"},
        {"chunked, not last", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         kStayOpen, false, "", "transfer coding other than chunked"},
        {"an empty coding list ends at the close",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: ,\r\n\r\nhello", kClose, true, "hello", nullptr},
        {"gzip content coding",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped(text).size()) +
             "\r\n\r\n" + gzipped(text),
         kStayOpen, true, text, nullptr},
        {"broken gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\n\r\n\x1f\x8b\x08garbage!!",
         kStayOpen, false, "", "Failed to ungzip response data."},
        {"ten gzip bytes are left alone",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\n\x1f\x8b"
         "12345678",
         kStayOpen, true,
         "\x1f\x8b"
         "12345678",
         nullptr},
        {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 100\r\n\r\n", kStayOpen, true, "", nullptr},
        {"3xx without length ends at the close", "HTTP/1.1 300 Choices\r\n\r\nsee /a or /b", kClose, true,
         "see /a or /b", nullptr},
    };
    for (const Case &c : cases) {
        // A new client for each row keeps an open connection or a setting from reaching the next
        // row.
        Client client;
        // The 300 and 304 rows are about the body of the response itself, so no redirect handling
        // may step in.
        client.http->m_control.m_followRedirects = false;
        const Outcome o = fetch(c.answer, c.after, *client.http);
        EXPECT_EQ(o.ok, c.ok) << c.name << "\n" << o.log;
        // The branch also guards the null error of the successful rows, which must not be passed
        // to find. A failing row has to fail for the expected reason, so its log text is checked
        // and not just the false result.
        if (c.ok) {
            EXPECT_EQ(o.body, c.body) << c.name;
        } else {
            EXPECT_NE(o.log.find(c.error), std::string::npos) << c.name << "\n" << o.log;
        }
    }
}

// The limit has to hold for each way a body can be framed: by a length, by chunks and by the
// close. The rows with a length and with a close carry 11 bytes against a limit of 10. The chunked
// row sends 6 and 6, so each chunk fits by itself and the sum of 12 does not, which shows that the
// total is what counts.
TEST(Framing, SizeLimits) {
    struct Case {
        const char *name;
        std::string answer;
        After after;
        const char *error;
    };
    const Case cases[] = {
        {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789X", kStayOpen,
         "Response body larger than MaxResponseSize property set by application."},
        {"chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n6789XY\r\n0\r\n\r\n",
         kStayOpen, "Chunked response is too large."},
        {"until the close", "HTTP/1.1 200 OK\r\n\r\n0123456789X", kClose,
         "Response body larger than MaxResponseSize property set by application."},
    };
    for (const Case &c : cases) {
        Client client;
        client.http->m_control.m_maxResponseSize = 10;
        const Outcome o = fetch(c.answer, c.after, *client.http);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_NE(o.log.find(c.error), std::string::npos) << c.name << "\n" << o.log;
    }
    // The limit is inclusive: exactly 10 bytes with a limit of 10 are accepted. Without this
    // check, a client that refused every body would pass the loop above.
    Client client;
    client.http->m_control.m_maxResponseSize = 10;
    EXPECT_TRUE(fetch("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", kStayOpen, *client.http).ok);
}

TEST(Framing, RequiredContentType) {
    struct Case {
        const char *required, *received;
        bool ok;
    };
    // The rows show that the subtype decides: text/json satisfies application/json and text/xml
    // satisfies application/xml, whereas atom+xml does not count as xml. Letter case and a charset
    // parameter make no difference.
    const Case cases[] = {
        {"application/json", "text/json; charset=utf-8", true},
        {"text/xml", "application/atom+xml", false},
        {"application/xml", "text/xml", true},
        {"application/pdf", "APPLICATION/PDF", true},
        {"application/json", "text/html", false},
    };
    for (const Case &c : cases) {
        Client client;
        // An assertion, because a row whose requirement was not stored would say nothing about the
        // comparison.
        ASSERT_TRUE(client.http->m_control.m_requiredContentType.setString(c.required));
        // The body is the same for all rows, so the received Content-Type is the one thing that
        // can change the result.
        const Outcome o = fetch(ok200("{}", c.received), kStayOpen, *client.http);
        EXPECT_EQ(o.ok, c.ok) << c.required << " / " << c.received;
        if (!c.ok) {
            EXPECT_NE(o.log.find("Content-Type does not match the required content type"), std::string::npos);
        }
    }
}

// Asks the same server twice and tells from the number of accepted connections whether the second
// request reused the first one.
TEST(Framing, WhatLeavesTheConnectionUsable) {
    struct Case {
        const char *name;
        std::string first;
        bool reused;
    };
    // Connection options are compared as whole list elements: closed and unclose keep the
    // connection, and close counts wherever it stands, on a second line or between tabs and
    // spaces. HTTP/1.0 needs an explicit keep-alive. A length beside chunks still gives a readable
    // body, but the connection is given up afterwards. In the last row the surplus bytes form a
    // complete response that must not be taken for the answer to the next request.
    const Case cases[] = {
        {"keep-alive", ok200("1"), true},
        {"Connection: close", response("HTTP/1.1 200 OK", {"Connection: close", "Content-Length: 1"}, "1"), false},
        {"Connection: Keep-Alive, Close",
         response("HTTP/1.1 200 OK", {"Connection: Keep-Alive, Close", "Content-Length: 1"}, "1"), false},
        {"Connection lines keep-alive, then close",
         response("HTTP/1.1 200 OK", {"Connection: keep-alive", "Content-Length: 1", "Connection: close"}, "1"), false},
        {"close among other options",
         response("HTTP/1.1 200 OK", {"Connection: TE,\tclose , upgrade", "Content-Length: 1"}, "1"), false},
        {"options that only contain close",
         response("HTTP/1.1 200 OK", {"Connection: closed, unclose", "Content-Length: 1"}, "1"), true},
        {"HTTP/1.0", response("HTTP/1.0 200 OK", {"Content-Length: 1"}, "1"), false},
        {"HTTP/1.0 keep-alive", response("HTTP/1.0 200 OK", {"Connection: keep-alive", "Content-Length: 1"}, "1"),
         true},
        {"chunks and a length",
         response("HTTP/1.1 200 OK", {"Content-Length: 1", "Transfer-Encoding: chunked"}, "1\r\n1\r\n0\r\n\r\n"),
         false},
        {"bytes beyond the body", ok200("1") + "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale", false},
    };
    for (const Case &c : cases) {
        // The first handler waits for a second request on its own connection and answers it if one
        // comes. An empty head means that none came, and then the second handler serves the
        // request on a new connection. Both send the same body, so the second request succeeds
        // either way and a wrong choice shows in the count.
        ScriptedServer server({[&](ServerConn &conn) {
                                   conn.readHead();
                                   conn.send(c.first);
                                   if (!conn.readHead().empty()) conn.send(ok200("2"));
                               },
                               [&](ServerConn &conn) {
                                   conn.readHead();
                                   conn.send(ok200("2"));
                               }});
        Client client;
        XString url(server.url("/u").c_str()), out;
        ASSERT_TRUE(client.http->QuickGetStr(url, out, nullptr)) << c.name;
        ASSERT_TRUE(client.http->QuickGetStr(url, out, nullptr)) << c.name;
        // In the row with surplus bytes, a client that read on in the old connection would get
        // "stale" here instead.
        EXPECT_EQ(utf8(out), "2") << c.name;
        EXPECT_EQ(server.accepted(), c.reused ? 1 : 2) << c.name;
    }
}

// A response with neither a length nor chunks ends at the close whatever its status or its
// Connection options: what follows its head is its own body, even when it comes late and looks like
// a response, and the next request goes out on a new connection and gets the answer sent to it.
TEST(Framing, ABodyWithoutLengthEndsAtTheCloseWhateverTheStatus) {
    // The text is a well-formed response with a matching length of 6, so a client that took it for
    // the next answer would accept it without an error. The cookie and the body text make such a
    // mix-up visible.
    const std::string forged = "HTTP/1.1 200 OK\r\nSet-Cookie: injected=1\r\nContent-Length: 6\r\n\r\nforged";
    struct Case {
        const char *head;
        int status;
    };
    // The rows cover statuses whose bodies a client may be tempted to skip, among them a redirect
    // and a 401. The last one adds Connection: close beside another option.
    const Case cases[] = {
        {"HTTP/1.1 404 Not Found\r\n\r\n", 404},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", 401},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", 500},
        {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n\r\n", 302},
        {"HTTP/1.1 404 Not Found\r\nConnection: close, TE\r\n\r\n", 404},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        ScriptedServer server({[&](ServerConn &conn) {
                                   conn.readHead();
                                   conn.send(c.head);
                                   // The body comes once the client has taken the head.
                                   std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                   conn.send(forged);
                                   conn.shutdownWrite();
                               },
                               [](ServerConn &conn) {
                                   conn.readHead();
                                   conn.send(ok200("the real answer"));
                               }});
        Client client;
        XString memory("memory"), verb("GET"), url(server.url("/u").c_str()), out;
        client.http->setCookieDir(memory);
        // The 302 row has to come back as it is, with its body, instead of leading to /elsewhere.
        client.http->m_control.m_followRedirects = false;
        httptest::Response first(client.http->QuickRequest(verb, url, nullptr));
        ASSERT_TRUE(first) << client.lastError();
        EXPECT_EQ(first->get_StatusCode(), c.status);
        XString body;
        EXPECT_TRUE(first->BodyStr(body));
        // The whole text, its status line and header included, has to arrive as the body of the
        // first response.
        EXPECT_EQ(utf8(body), forged);
        EXPECT_TRUE(client.http->QuickGetStr(url, out, nullptr)) << client.lastError();
        EXPECT_EQ(utf8(out), "the real answer");
        // Two connections are expected even though the rows are mostly HTTP/1.1 without
        // Connection: close, because a body that ends at the close uses its connection up.
        EXPECT_EQ(server.accepted(), 2);
        // Index 1 is what the second connection received. The injected cookie in it would mean
        // that the body had been read as a response header.
        EXPECT_EQ(server.received(1).find("injected"), std::string::npos) << server.received(1);
    }
}

TEST(Framing, ServerSilenceEndsOnTheManualClock) {
    // No answer at all: the read time-out.
    {
        // The handler reads the request and then waits for the client to close, so the client
        // meets silence on an open connection and not a close.
        ScriptedServer server({[](ServerConn &c) {
            c.readHead();
            c.clientClosed();
        }});
        // The order of these objects matters: the clock needs the server, and it has to be in
        // place before the client starts to wait. They are destroyed in reverse, the client first.
        httptest::ManualTime t(server);
        Client client;
        client.http->m_control.m_readTimeoutMs = 30000;
        ClsBinData *bd = ClsBinData::createNewObject();
        XString url(server.url("/s").c_str());
        const uint64_t start = t.clock.nowMs();
        EXPECT_FALSE(client.http->QuickGetBd(url, *bd, nullptr));
        // The clock has to have moved by at least the configured time-out, which shows that the
        // client waited it out and did not fail early for another reason.
        EXPECT_GE(t.clock.nowMs() - start, 30000u);
        XString log;
        client.http->get_LastErrorText(log);
        EXPECT_NE(utf8(log).find("The server did not respond in 30000 milliseconds."), std::string::npos) << utf8(log);
        bd->decRefCount();
    }
    // A body without length that pauses: after the read time-out of silence it is a failure, not a
    // short body.
    {
        ScriptedServer server({[](ServerConn &c) {
            c.readHead();
            // Some bytes arrive before the silence, so the client has something it could wrongly
            // return as a complete body.
            c.send("HTTP/1.1 200 OK\r\n\r\npartial");
            c.clientClosed();
        }});
        httptest::ManualTime t(server);
        Client client;
        client.http->m_control.m_readTimeoutMs = 20000;
        ClsBinData *bd = ClsBinData::createNewObject();
        XString url(server.url("/p").c_str());
        const uint64_t start = t.clock.nowMs();
        EXPECT_FALSE(client.http->QuickGetBd(url, *bd, nullptr));
        EXPECT_GE(t.clock.nowMs() - start, 20000u);
        // The upper bound shows that the silence is waited for once: a second wait of 20000 ms
        // would bring the total to 40000.
        EXPECT_LT(t.clock.nowMs() - start, 25000u);
        XString log;
        client.http->get_LastErrorText(log);
        EXPECT_NE(utf8(log).find("did not end with the server closing"), std::string::npos) << utf8(log);
        bd->decRefCount();
    }
}

// A body without length whose bytes come later than 5 s after its head, well within the read
// time-out, arrives whole.
TEST(Framing, ABodyWithoutLengthIsReadWithinTheReadTimeOut) {
    // The server splits head and body with a pause of 6000 ms on the manual clock, then closes to
    // mark the end. The client's read time-out is left at its default, which has to be longer than
    // that pause.
    ScriptedServer server({[](ServerConn &c) {
        c.readHead();
        c.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        c.pauseOnClock(6000);
        c.send("the late body");
        c.shutdownWrite();
    }});
    httptest::ManualTime t(server);
    Client client;
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(server.url("/late").c_str());
    const uint64_t start = t.clock.nowMs();
    EXPECT_TRUE(client.http->QuickGetBd(url, *bd, nullptr)) << client.lastError();
    // Confirms that the pause really passed on the clock before the body came in. Otherwise the
    // test would not cover a late body.
    EXPECT_GE(t.clock.nowMs() - start, 6000u);
    // The length of 13 is that of the expected text, so a cut or lengthened body fails as well.
    EXPECT_TRUE(bd->bytes().equalsBytes("the late body", 13));
    bd->decRefCount();
}

// A redirect the client follows is followed as soon as its head is in: its body, here one that
// ends only with a close that never comes or chunks without their last one, is not waited for, on
// the quick road, the download road and the full road. The connection it came on is closed.
TEST(Framing, AFollowedRedirectDoesNotWaitForItsBody) {
    testsupport::TempDir dir;
    // One way to make a request, reduced to a common form: it takes the client and the URL, stores
    // the final body and returns whether the request succeeded.
    struct Road {
        const char *name;
        std::function<bool(Client &, const std::string &, std::string *)> call;
    };
    const Road roads[] = {
        {"QuickGetBd",
         [](Client &http, const std::string &url, std::string *body) {
             ClsBinData *bd = ClsBinData::createNewObject();
             XString u(url.c_str());
             const bool ok = http->QuickGetBd(u, *bd, nullptr);
             body->assign(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
             bd->decRefCount();
             return ok;
         }},
        {"Download",
         [&dir](Client &http, const std::string &url, std::string *body) {
             // This road delivers the body in a file, so the result is read back from disk to be
             // compared like the others.
             XString u(url.c_str()), local(dir.file("ticket.pdf").c_str());
             const bool ok = http->Download(u, local, nullptr);
             *body = testsupport::readFile(dir.file("ticket.pdf"));
             return ok;
         }},
        {"PText",
         [](Client &http, const std::string &url, std::string *body) {
             XString verb("POST"), u(url.c_str()), text("seat 12"), charset("utf-8"), type("text/plain");
             httptest::Response r(http->PText(verb, u, text, charset, type, false, false, nullptr));
             XString b;
             // The response may be null after a failure. The body then stays empty and the return
             // below is false, without a call through the null pointer.
             if (r) (void)r->BodyStr(b);
             *body = utf8(b);
             return r && r->get_StatusCode() == 200;
         }},
    };
    struct Answer {
        std::string bytes;
        bool keepsVerb; // a 307 repeats a POST
    };
    // Neither answer is complete. The 302 has no length and would end at a close, and the 307
    // sends one whole chunk of 5 bytes but not the closing chunk of size 0. A client that insisted
    // on reading to the end would be left waiting in both cases.
    const Answer answers[] = {
        {"HTTP/1.1 302 Found\r\nLocation: /landed\r\n\r\nmoved, until the close", false},
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /landed\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nmoved\r\n",
         true},
    };
    for (const Answer &answer : answers) {
        for (const Road &road : roads) {
            // The first 12 characters are the version and the status, as in "HTTP/1.1 302", enough
            // to tell the answers apart in a failure message.
            SCOPED_TRACE(std::string(road.name) + " / " + answer.bytes.substr(0, 12));
            // Written by the server's handler and read by the test, hence atomic. It is declared
            // before the server so that it outlives the handler that refers to it.
            std::atomic<bool> closedByClient{false};
            ScriptedServer server({[&](ServerConn &c) {
                                       // Reads the whole request and not just the head, since the
                                       // PText road sends a body along.
                                       c.readRequest();
                                       c.send(answer.bytes);
                                       // The server does not close by itself, so the flag becomes
                                       // true through the client giving the connection up.
                                       closedByClient = c.clientClosed();
                                   },
                                   [](ServerConn &c) {
                                       c.readRequest();
                                       c.send(ok200("landed"));
                                   }});
            httptest::ManualTime t(server);
            Client client;
            const uint64_t start = t.clock.nowMs();
            std::string body;
            EXPECT_TRUE(road.call(client, server.url("/first"), &body)) << client.lastError();
            EXPECT_EQ(body, "landed");
            // Waiting for the rest of the body would have to use up time on this clock, so a small
            // difference means that the redirect was followed at once.
            EXPECT_LT(t.clock.nowMs() - start, 1000u);
            // Two conditions have to meet for a POST to be repeated: the road sent one, and the
            // answer was the 307. PText after a 302 arrives as GET, and the other roads use GET
            // throughout.
            const std::string verb = answer.keepsVerb && std::string(road.name) == "PText" ? "POST" : "GET";
            // Searching backwards from position 0 can match at the very start or not at all, so
            // this compares the beginning of the request without scanning the rest.
            EXPECT_EQ(server.received(1).rfind(verb + " /landed HTTP/1.1\r\n", 0), 0u) << server.received(1);
            EXPECT_TRUE(closedByClient);
        }
    }
}
