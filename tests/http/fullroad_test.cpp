// Requests with bodies against scripted servers that check the exact bytes the client sent: the
// heads of the public methods, "100 Continue" and the answers that come instead, a response while
// the body is still going out, the proxy authentication retry, the redirect verb rules, the
// redirect limit, and the retry after a pooled connection was dropped.
#include <memory>

#include "common/codectest.h"
#include "common/filesafety.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::ok200;
using httptest::Response;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;

namespace {

// Returns null when the call fails, so callers test the result before using it; an HTTP error
// status alone is no failure, and a 413 still comes back as a response. The body goes in with its
// explicit size, so zero bytes in it would count too.
Response post(Client &http, const std::string &url, const std::string &body, const char *verb = "POST",
              const char *type = "text/plain") {
    XString v(verb), u(url.c_str()), ct(type);
    DataBuffer bytes;
    EXPECT_TRUE(bytes.append(body.data(), body.size()));
    return Response(http->PBinary(v, u, bytes, ct, false, false, nullptr));
}

void setHeader(Client &http, const char *name, const char *value) {
    XString n(name), v(value);
    http->SetRequestHeader(n, v);
}

// The check is an EXPECT because a fatal ASSERT can only be used in a function that returns void.
// If BodyStr fails, the test is marked failed and goes on with whatever the string holds.
std::string bodyOf(ClsHttpResponse &resp) {
    XString s;
    EXPECT_TRUE(resp.BodyStr(s));
    return utf8(s);
}

// Without a CRLF, find gives npos and substr returns the whole text, so a request that never
// arrived compares as an empty line instead of throwing.
std::string firstLine(const std::string &text) {
    return text.substr(0, text.find("\r\n"));
}

} // namespace

TEST(FullRoad, HeadsOfThePublicMethods) {
    // Sized up front because the server's handler assigns by index. It stores request k before it
    // sends answer k, so the test may read got[k] as soon as the matching call has returned.
    std::vector<std::string> got(5);
    ScriptedServer server({[&](ServerConn &c) {
        // One handler serves all five requests in a loop on a single connection. The calls below
        // must therefore come in exactly this order, and adding one means enlarging got.
        for (size_t k = 0; k < got.size(); ++k) {
            got[k] = c.readRequest();
            const std::string answer = "r" + std::to_string(k);
            // The last answer announces two bytes and sends none, since it replies to the HEAD
            // request. A client that waited for a body there would hang or fail; for k from 0 to 3
            // the body is "r0" to "r3", which fits the fixed length of 2.
            c.send(response("HTTP/1.1 200 OK", {"Content-Type: text/plain; charset=utf-8", "Content-Length: 2"},
                            k + 1 < got.size() ? answer : ""));
        }
    }});
    Client http;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";

    Response r1 = post(http, server.url("/up?x=1"), "abc", "POST", "application/octet-stream");
    ASSERT_TRUE(r1) << http.lastError();
    EXPECT_EQ(r1->get_StatusCode(), 200);
    EXPECT_EQ(bodyOf(*r1), "r0");
    // The whole request is compared, not parts of it, so the order of the fields is pinned and an
    // extra field fails the test just as a missing one does.
    EXPECT_EQ(got[0], "POST /up?x=1 HTTP/1.1\r\n" + host +
                          "Accept: */*\r\nAccept-Encoding: gzip\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Length: 3\r\n\r\nabc");

    XString url(server.url("/j").c_str()), json("{\"a\":1}");
    Response r2(http->PostJson(url, json, nullptr));
    ASSERT_TRUE(r2) << http.lastError();
    EXPECT_EQ(got[1], "POST /j HTTP/1.1\r\n" + host +
                          "Accept: application/json\r\nAccept-Encoding: gzip\r\nContent-Type: application/json\r\n"
                          "Content-Length: 7\r\n\r\n{\"a\":1}");

    // The form is reference counted and serves two calls, first as an encoded POST and then as a
    // GET, so it is released only after the second response has been checked.
    ClsHttpRequest *form = ClsHttpRequest::createNewObject();
    LogNull log;
    ASSERT_TRUE(form->addParam("name", "Zo\xC3\xA9 B", log) && form->addParam("n", "1&2", log));
    XString formUrl(server.url("/f?k=v").c_str());
    Response r3(http->PostUrlEncoded(formUrl, *form, nullptr));
    ASSERT_TRUE(r3) << http.lastError();
    // Parameters in the default charset, windows-1252.
    const std::string form1252 = "name=Zo%E9%20B&n=1%262";
    // In windows-1252 the accented letter is the single byte E9, hence %E9 and not the UTF-8 pair
    // %C3%A9. The space becomes %20, not a plus, and the & inside the value becomes %26 so that it
    // cannot split the parameter. That makes 22 bytes, while k=v stays in the request line.
    EXPECT_EQ(got[2], "POST /f?k=v HTTP/1.1\r\n" + host +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form1252.size()) + "\r\n\r\n" + form1252);

    // With the verb changed to GET the same parameters move into the query string, and the request
    // carries neither a body nor Content-Type or Content-Length.
    form->request().setVerb("GET");
    form->request().setPath("/s");
    // A domain written with a slash loses it.
    XString bare("127.0.0.1/");
    Response r4(http->SynchronousRequest(bare, server.port(), false, *form, nullptr));
    ASSERT_TRUE(r4) << http.lastError();
    EXPECT_EQ(got[3], "GET /s?name=Zo%E9%20B&n=1%262 HTTP/1.1\r\n" + host + "\r\n");
    XString hd;
    r4->get_Domain(hd);
    EXPECT_EQ(utf8(hd), "127.0.0.1");
    form->decRefCount();

    XString headUrl(server.url("/h").c_str());
    Response r5(http->GetHead(headUrl, nullptr));
    ASSERT_TRUE(r5) << http.lastError();
    EXPECT_EQ(got[4], "HEAD /h HTTP/1.1\r\n" + host + "\r\n");
    XString header;
    ASSERT_TRUE(r5->Header(header));
    // The header text starts after the status line and ends with the last field's CRLF, without
    // the empty line that closes the head.
    EXPECT_EQ(utf8(header), "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n");
    EXPECT_EQ(server.accepted(), 1) << "one keep-alive connection for all five";
}

TEST(FullRoad, ContinueAndTheAnswersThatComeInstead) {
    // The size lets one comparison tell whether the body was sent: a head alone stays far below
    // 200000 bytes, and a head with the body is above it.
    const std::string body(200000, 'b');
    std::string seen;
    // Builds a handler that reads only the head, answers, and then waits for the client to hang
    // up. The answer is captured by copy because the parameter is gone once refuse has returned,
    // while seen is shared by reference with the test.
    auto refuse = [&](const std::string &answer) {
        return [&, answer](ServerConn &c) {
            seen = c.readHead();
            c.send(answer);
            // The marker records that the client kept the connection instead of closing it. After
            // a refusal the announced body was never sent, so a further request on that connection
            // could be taken for the missing body.
            if (!c.clientClosed()) seen += "<more>";
        };
    };
    struct Case {
        const char *what;
        ScriptedServer::Handler server;
        int status;
        bool bodySent;
    } cases[] = {
        {"100, then the body",
         [&](ServerConn &c) {
             // Only the head is read here. Waiting for the whole request would deadlock, because
             // the client holds the body back until the 100 arrives or its wait runs out.
             seen = c.readHead();
             c.send("HTTP/1.1 100 Continue\r\n\r\n");
             seen += c.readBody(body.size());
             c.send(ok200("got it"));
         },
         200, true},
        {"417 instead", refuse(response("HTTP/1.1 417 Expectation Failed", {"Content-Length: 3"}, "no!")), 417, false},
        {"413 instead", refuse(response("HTTP/1.1 413 Too Large", {"Content-Length: 0"}, "")), 413, false},
    };
    for (const Case &c : cases) {
        int status = 0;
        {
            // The handler can still append to seen after the call has returned. So only the status
            // is copied out, and the block ends, destroying the response, the client and then the
            // server, before seen is examined.
            ScriptedServer server({c.server});
            Client http;
            setHeader(http, "Expect", "100-continue");
            Response r = post(http, server.url("/c"), body);
            ASSERT_TRUE(r) << c.what << http.lastError();
            status = r->get_StatusCode();
        }
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_NE(seen.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << c.what;
        EXPECT_EQ(seen.size() > body.size(), c.bodySent) << c.what;
        EXPECT_EQ(seen.find("<more>"), std::string::npos) << c.what << ": the connection must close";
    }
}

TEST(FullRoad, NoContinueAtAllWaitsTheReadTimeout) {
    const std::string body = "late body";
    ScriptedServer server({[&](ServerConn &c) {
        c.readHead();
        // The server never sends a 100 and simply waits for the body. Echoing it back proves that
        // the body did go out after the wait.
        c.send(ok200(c.readBody(body.size())));
    }});
    // The wait is measured on this object's clock and not on real time, so start and end must both
    // be read from t.clock.
    httptest::ManualTime t(server);
    Client http;
    http->m_control.m_readTimeoutMs = 20000;
    setHeader(http, "Expect", "100-continue");
    const uint64_t start = t.clock.nowMs();
    Response r = post(http, server.url("/c"), body);
    ASSERT_TRUE(r) << http.lastError();
    EXPECT_EQ(bodyOf(*r), body);
    // A lower bound only: the client must have waited the full read time-out of 20000 ms before it
    // sent the body unasked.
    EXPECT_GE(t.clock.nowMs() - start, 20000u);
    EXPECT_TRUE(http.logHas("Failed to receive the 100-continue response, continuing anyway..."));
}

TEST(FullRoad, ResponsesThatComeEarlyOrUnasked) {
    // The server refuses while the upload is under way and reads the rest away.
    const std::string big(4 * 1024 * 1024, 'u');
    {
        ScriptedServer server({[&](ServerConn &c) {
            c.readHead();
            c.send(response("HTTP/1.1 413 Payload Too Large", {"Connection: close", "Content-Length: 4"}, "big!"));
            // The rest of the upload is read before the handler ends. Closing a socket with unread
            // data makes TCP send a reset, which could destroy the 413 before the client has read
            // it.
            c.readBody(big.size());
        }});
        Client http;
        Response r = post(http, server.url("/u"), big, "PUT");
        ASSERT_TRUE(r) << http.lastError();
        EXPECT_EQ(r->get_StatusCode(), 413);
        EXPECT_EQ(bodyOf(*r), "big!");
    }
    // A 100 nobody asked for comes before the real answer.
    {
        ScriptedServer server({[](ServerConn &c) {
            c.readRequest();
            // Both heads go out in one send and can reach the client in a single read, so the
            // bytes after the interim answer must be kept and parsed as the real response.
            c.send("HTTP/1.1 100 Continue\r\n\r\n" + ok200("final"));
        }});
        Client http;
        Response r = post(http, server.url("/u"), "x");
        ASSERT_TRUE(r) << http.lastError();
        EXPECT_EQ(r->get_StatusCode(), 200);
        EXPECT_EQ(bodyOf(*r), "final");
    }
}

TEST(FullRoad, ProxyAuthenticationIsRetriedOnce) {
    const std::string challenge = response("HTTP/1.1 407 Proxy Authentication Required",
                                           {"Proxy-Authenticate: Basic realm=\"p\"", "Content-Length: 0"}, "");
    // With 1 the second request gets a 200; with 2 it is challenged again, and the caller receives
    // that second 407 as an ordinary response.
    for (int answered : {1, 2}) {
        std::string second;
        // Each handler takes one connection. The third is there only to accept a further retry if
        // one were made, so that it would show up as a count of 3 below.
        ScriptedServer proxy({[&](ServerConn &c) {
                                  c.readRequest();
                                  c.send(challenge);
                              },
                              [&](ServerConn &c) {
                                  second = c.readRequest();
                                  c.send(answered == 1 ? ok200("through") : challenge);
                              },
                              [](ServerConn &c) { c.readRequest(); }});
        Client http;
        http->setHttpProxyHostAndPort(("127.0.0.1:" + std::to_string(proxy.port())).c_str());
        Response r = post(http, "http://tickets.test/p", "abc");
        ASSERT_TRUE(r) << http.lastError();
        EXPECT_EQ(r->get_StatusCode(), answered == 1 ? 200 : 407);
        EXPECT_EQ(proxy.accepted(), 2) << "one retry, never a second";
        // Through a proxy the request line holds the absolute URL, while Host names the target
        // without a port because 80 is the default. No proxy login was set, so the repeated
        // request carries no Proxy-Authorization field, and its body goes out in full again.
        EXPECT_EQ(second, "POST http://tickets.test/p HTTP/1.1\r\nHost: tickets.test\r\nAccept: */*\r\n"
                          "Accept-Encoding: gzip\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc");
        EXPECT_TRUE(http.logHas("Retrying the HTTP request with the indicated proxy authentication method.."));
    }
}

TEST(FullRoad, RedirectVerbsForAPost) {
    // Of these statuses only 302 and 303 turn the POST into a GET; 301, 307 and 308 repeat the
    // verb and the body. The reason phrase is the same for each, so nothing but the number can
    // make the difference.
    struct Case {
        int status;
        const char *line;
        bool body;
    } cases[] = {
        {301, "POST /next HTTP/1.1", true}, {302, "GET /next HTTP/1.1", false}, {303, "GET /next HTTP/1.1", false},
        {307, "POST /next HTTP/1.1", true}, {308, "POST /next HTTP/1.1", true},
    };
    for (const Case &c : cases) {
        std::string second;
        ScriptedServer server({[&](ServerConn &conn) {
                                   conn.readRequest();
                                   conn.send(response("HTTP/1.1 " + std::to_string(c.status) + " Moved",
                                                      {"Location: /next", "Content-Length: 0"}, ""));
                               },
                               [&](ServerConn &conn) {
                                   second = conn.readRequest();
                                   conn.send(ok200("there"));
                               }});
        Client http;
        Response r = post(http, server.url("/first"), "abc");
        ASSERT_TRUE(r) << c.status << http.lastError();
        EXPECT_EQ(bodyOf(*r), "there");
        EXPECT_EQ(firstLine(second), c.line) << c.status;
        // Comparing the search result with the flag checks both directions: the body and its
        // length must be there when the verb is kept, and must be gone when it became a GET. The
        // next line does the same for Content-Type.
        EXPECT_EQ(second.find("Content-Length: 3\r\n\r\nabc") != std::string::npos, c.body) << second;
        EXPECT_EQ(second.find("Content-Type") != std::string::npos, c.body) << second;
    }
}

TEST(FullRoad, AnotherHostGetsNoAuthorization) {
    std::string firstHead, otherHead;
    ScriptedServer other({[&](ServerConn &c) {
        otherHead = c.readRequest();
        c.send(ok200("other"));
    }});
    const std::string target = "http://localhost:" + std::to_string(other.port()) + "/t";
    ScriptedServer first({[&](ServerConn &c) {
        firstHead = c.readRequest();
        c.send(response("HTTP/1.1 307 Temporary", {"Location: " + target, "Content-Length: 0"}, ""));
    }});
    Client http;
    setHeader(http, "Authorization", "Basic c2VjcmV0");
    Response r = post(http, first.url("/"), "abc");
    ASSERT_TRUE(r) << http.lastError();
    EXPECT_EQ(bodyOf(*r), "other");
    EXPECT_NE(firstHead.find("Authorization: Basic c2VjcmV0\r\n"), std::string::npos);
    // The search is for the field name alone, so the field may not appear at the second host with
    // any value.
    EXPECT_EQ(otherHead.find("Authorization"), std::string::npos) << otherHead;
    EXPECT_NE(otherHead.find("\r\n\r\nabc"), std::string::npos) << "a 307 keeps the body";
}

TEST(FullRoad, TheTenthRedirectFails) {
    std::vector<ScriptedServer::Handler> hops;
    // Hop i answers /r0, /r1 and so on with a redirect to the next number. Nine redirects are
    // followed, from /r0 up to /r9; the tenth answer points to /r10, which is never requested.
    for (int i = 0; i < 10; ++i)
        hops.push_back([i](ServerConn &c) {
            c.readRequest();
            c.send(response("HTTP/1.1 302 Found", {"Location: /r" + std::to_string(i + 1), "Content-Length: 0"}, ""));
        });
    // An eleventh handler stands ready so that following the tenth redirect would succeed in
    // connecting and raise the accepted count to 11.
    hops.push_back([](ServerConn &c) { c.readRequest(); });
    ScriptedServer server(hops);
    Client http;
    Response r = post(http, server.url("/r0"), "abc");
    EXPECT_FALSE(r) << "a failed call hands out no response";
    // Although no response is handed out, the status of the last answer received stays readable on
    // the client.
    EXPECT_EQ(http->get_LastStatus(), 302);
    EXPECT_TRUE(http.logHas("Failed."));
    EXPECT_EQ(server.accepted(), 10);
    EXPECT_TRUE(http.logHas("Too many redirects.")) << http.lastError();
}

// (A PUT may go again; a POST whose bytes reached the connection may not: tests/http/lostconnection_test.cpp.)
TEST(FullRoad, RetryAfterTheServerDroppedThePooledConnection) {
    for (bool retry : {true, false}) {
        std::string second;
        // The first connection answers one request and so gets reused. It then reads the head of
        // the next request and resets without answering, so the loss shows only after the client
        // has written to it. The retry arrives at the second handler.
        ScriptedServer server({[](ServerConn &c) {
                                   c.readRequest();
                                   c.send(ok200("first"));
                                   c.readHead();
                                   c.reset();
                               },
                               [&](ServerConn &c) {
                                   second = c.readRequest();
                                   c.send(ok200("second"));
                               }});
        Client http;
        if (!retry) http->put_UncommonOptionsUtf8("NoHttpRetryAfterLostConnection");
        // This call only puts a connection into the pool; without it the PUT would open a fresh
        // one and there would be no reuse to lose.
        ASSERT_TRUE(post(http, server.url("/a"), "1"));
        Response r = post(http, server.url("/b"), "2", "PUT");
        // With the option set the lost connection makes the call fail, so r is null and second
        // stays empty; both are looked at only in the retry case.
        ASSERT_EQ(static_cast<bool>(r), retry) << http.lastError();
        if (retry) {
            EXPECT_EQ(bodyOf(*r), "second");
            EXPECT_TRUE(http.logHas("retryAfterLostConnectionDiscovered2"));
            EXPECT_EQ(firstLine(second), "PUT /b HTTP/1.1");
        }
    }
}

TEST(FullRoad, BinaryRequestFailsOnAnErrorStatusAndKeepsTheBody) {
    std::string seen;
    ScriptedServer server({[&](ServerConn &c) {
        seen = c.readRequest();
        c.send(response("HTTP/1.1 500 Internal", {"Content-Type: application/timestamp-reply", "Content-Length: 5"},
                        "oops!"));
    }});
    Client http;
    XString url(server.url("/tsa").c_str());
    DataBuffer query, reply;
    ASSERT_TRUE(query.append("\x30\x03\x02\x01\x01", 5));
    HttpResult result;
    _svLogger log;
    // Unlike the calls made through post, this one returns false for a 500 even though a complete
    // answer came. The status and the body are still filled in, so a caller can read what the
    // server said.
    EXPECT_FALSE(http->binaryRequest("POST", url, nullptr, query, "application/timestamp-query", false, false, result,
                                     reply, nullptr, log));
    EXPECT_EQ(result.getStatusCode(), 500);
    EXPECT_EQ(codectest::bytesOf(reply), "oops!");
    EXPECT_NE(seen.find("Content-Type: application/timestamp-query\r\nContent-Length: 5\r\n\r\n"), std::string::npos);
}

TEST(FullRoad, FilesAndTheSessionLog) {
    // Under this mask a file created with the usual mode 0666 would end up as 0644. Finding 0600
    // at the end therefore shows that the restriction comes from the client and not from the
    // environment.
    filesafety::ScopedUmask mask(022);
    testsupport::TempDir dir;
    const std::string upload = dir.file("up.bin"), sessionLog = dir.file("session.log");
    std::string content;
    for (int i = 0; i < 10007; ++i)
        content += static_cast<char>('a' + i % 26);
    testsupport::writeFile(upload, content);
    std::string got;
    ScriptedServer server({[&](ServerConn &c) {
        got = c.readRequest();
        c.send(ok200("stored"));
    }});
    Client http;
    XString logPath(sessionLog.c_str()), verb("PUT"), ct("application/octet-stream"), path(upload.c_str()),
        missing(dir.file("none").c_str()), url(server.url("/f.bin").c_str());
    http->put_SessionLogFilename(logPath);
    // This call must fail before anything is sent: the handler reads a single request, and that
    // one has to be the upload below.
    EXPECT_FALSE(Response(http->PFile(verb, url, missing, ct, false, true, nullptr)));
    EXPECT_TRUE(http.logHas("Local file does not exist."));

    // The file goes out as it is, in pieces, whatever the gzip flag says.
    Response r(http->PFile(verb, url, path, ct, false, true, nullptr));
    ASSERT_TRUE(r) << http.lastError();
    EXPECT_EQ(bodyOf(*r), "stored");
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), content);
    EXPECT_NE(got.find("Content-Length: 10007\r\n"), std::string::npos);
    EXPECT_EQ(got.find("Content-Encoding"), std::string::npos);
    EXPECT_EQ(server.accepted(), 1);
    // The log is read while the client still exists, so the traffic must already be in the file
    // when the call returns.
    const std::string traffic = testsupport::readFile(sessionLog);
    EXPECT_NE(traffic.find("PUT /f.bin HTTP/1.1"), std::string::npos);
    EXPECT_NE(traffic.find("stored"), std::string::npos);
    EXPECT_EQ(filesafety::modeOf(sessionLog), 0600) << "the traffic is its owner's alone";
}

TEST(FullRoad, TextBodiesInTheirCharsets) {
    std::vector<std::string> got(3);
    ScriptedServer server({[&](ServerConn &c) {
        for (std::string &g : got) {
            g = c.readRequest();
            c.send(response("HTTP/1.1 200 OK", {"Content-Type: text/plain; charset=iso-8859-1", "Content-Length: 2"},
                            "\xE9\xE8"));
        }
    }});
    Client http;
    // The final letter e is written as \x65 because a hex escape takes in every hex digit that
    // follows: \xA9e would be read as one oversized value.
    XString verb("POST"), url(server.url("/t").c_str()), text("caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65"),
        latin1("iso-8859-1"), plain("text/plain");
    // The two true flags ask for Content-MD5 and for gzip. The digest is taken over the iso-8859-1
    // text before compression, so it matches the unpacked body and not the bytes on the wire.
    Response r(http->PText(verb, url, text, latin1, plain, true, true, nullptr));
    ASSERT_TRUE(r) << http.lastError();
    const std::string head = got[0].substr(0, got[0].find("\r\n\r\n") + 4);
    const std::string packed = got[0].substr(head.size());
    // hashlib.md5("café crème brûlée".encode("latin-1")), in Base64.
    EXPECT_NE(head.find("\r\nContent-MD5: M71x7Ov+MzGlCDT/CPRtYg==\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head;
    EXPECT_EQ(httptest::gunzipped(packed), "caf\xE9 cr\xE8me br\xFBl\xE9\x65");

    XString xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><m>\xC3\xA9</m>"), out;
    ASSERT_TRUE(http->XmlRpcPost(url, xml, out, nullptr)) << http.lastError();
    // The answer is the two bytes E9 E8 in iso-8859-1, which come out as four bytes of UTF-8.
    EXPECT_EQ(utf8(out), "\xC3\xA9\xC3\xA8");
    EXPECT_NE(got[1].find("Content-Type: text/xml\r\n"), std::string::npos) << got[1];
    // The string is held as UTF-8, but it is sent in the encoding its XML declaration names, so
    // the letter is one byte and the tail of the request is exactly five.
    EXPECT_EQ(got[1].substr(got[1].size() - 5), "\xE9</m>");

    XString put(server.url("/t").c_str()), utf8cs("utf-8");
    ASSERT_TRUE(http->PutText(put, text, utf8cs, plain, false, false, out, nullptr)) << http.lastError();
    EXPECT_EQ(firstLine(got[2]), "PUT /t HTTP/1.1");
    EXPECT_FALSE(http->m_control.m_percentByResponse) << "a PUT counts its progress by what it sends";
}

TEST(FullRoad, MultipartFilesAndFileRangesOnTheWire) {
    testsupport::TempDir dir;
    std::string content;
    // Since 13 is odd, the values run through all 256 bytes, among them zero, CR and LF.
    // Neighbouring bytes always differ by 13 modulo 256, so two dashes never meet and the boundary
    // cannot occur inside the file.
    for (int i = 0; i < 150001; ++i)
        content += static_cast<char>((i * 13) & 0xff);
    const std::string blob = dir.file("scan.pdf"), digits = dir.file("digits.txt");
    testsupport::writeFile(blob, content);
    testsupport::writeFile(digits, "0123456789");
    std::vector<std::string> got(2);
    ScriptedServer server({[&](ServerConn &c) {
        for (std::string &g : got) {
            g = c.readRequest();
            c.send(ok200("ok"));
        }
    }});
    Client http;
    LogNull log;
    ClsHttpRequest *form = ClsHttpRequest::createNewObject();
    // The empty type leaves the choice to the client, which sends application/pdf for this .pdf
    // file. Only the file's own name goes into the part, not its directory.
    ASSERT_TRUE(form->addParam("a", "1", log) && form->addFileItem("doc", blob.c_str(), "", log) &&
                form->addItemHeader("doc", "X-Checksum", "c1", log));
    _svHttpRequest &req = form->request();
    req.setVerb("POST");
    req.setPath("/form");
    (void)req.m_contentType.setString("multipart/form-data");
    (void)req.m_charset.setString("utf-8");
    (void)req.m_boundary.setString("BND");
    XString domain("127.0.0.1");
    Response r1(http->SynchronousRequest(domain, server.port(), false, *form, nullptr));
    ASSERT_TRUE(r1) << http.lastError();
    const std::string body = "--BND\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
                             "--BND\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"scan.pdf\"\r\n"
                             "Content-Type: application/pdf\r\nX-Checksum: c1\r\n\r\n" +
                             content + "\r\n--BND--\r\n";
    const size_t headEnd = got[0].find("\r\n\r\n") + 4;
    EXPECT_EQ(got[0].substr(headEnd), body);
    // The announced length covers the complete multipart body: part heads, the file's 150001 bytes
    // and the closing boundary.
    EXPECT_NE(got[0].find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << got[0].substr(0, headEnd);

    // A refused part field stops the request before anything is sent.
    EXPECT_FALSE(form->addItemHeader("doc", "X-Bad", "v\r\nX-Evil: 1", log));
    // The refusal of a value with a line break sticks to the form, so the form can no longer be
    // sent even though the bad field was not added. Had a request gone out, it would have landed
    // in got[1], where the range request is expected.
    EXPECT_FALSE(Response(http->SynchronousRequest(domain, server.port(), false, *form, nullptr)));
    form->decRefCount();

    ClsHttpRequest *range = ClsHttpRequest::createNewObject();
    // Offset 3 and length 4 in "0123456789" select "3456".
    ASSERT_TRUE(range->setBodyFileRange(digits.c_str(), 3, 4, log));
    range->request().setVerb("PUT");
    range->request().setPath("/part");
    Response r2(http->SynchronousRequest(domain, server.port(), false, *range, nullptr));
    range->decRefCount();
    ASSERT_TRUE(r2) << http.lastError();
    EXPECT_EQ(got[1].substr(got[1].find("\r\n\r\n") + 4), "3456");
    EXPECT_NE(got[1].find("PUT /part HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(got[1].find("\r\nContent-Length: 4\r\n"), std::string::npos) << got[1];

    // A range past the file's end would announce bytes that never come: nothing is sent.
    ClsHttpRequest *past = ClsHttpRequest::createNewObject();
    // Offset 8 and length 3 would need 11 bytes from a file of 10. Setting the range still
    // succeeds; the request fails only when it is to be sent.
    ASSERT_TRUE(past->setBodyFileRange(digits.c_str(), 8, 3, log));
    past->request().setVerb("PUT");
    EXPECT_FALSE(Response(http->SynchronousRequest(domain, server.port(), false, *past, nullptr)));
    past->decRefCount();
    EXPECT_EQ(server.accepted(), 1);
}
