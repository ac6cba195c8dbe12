// The quick road against a scripted server that checks the exact bytes the client sends: the head
// the dispatcher's fetch sends, keep-alive reuse, the absolute form through a plain proxy, the
// retry after a pooled connection was dropped, redirects and the public methods' status rules.
#include <atomic>
#include <functional>

#include "common/codectest.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::ok200;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;

namespace {

// Holds one reference to a ClsBinData and drops it in the destructor, so a failed ASSERT that
// leaves the test early still releases it. Do not copy it: both copies would release the same
// reference.
struct BinData {
    ClsBinData *bd = ClsBinData::createNewObject();
    ~BinData() { bd->decRefCount(); }
    std::string bytes() { return codectest::bytesOf(bd->bytes()); }
};

// Writes down each callback as a string in the order it arrives, so a test can compare a whole
// sequence at once. A failed send or receive gets a different string and therefore cannot pass for
// a good one.
class Events : public ProgressEvent {
public:
    std::vector<std::string> seen;
    bool refuseRedirect = false;
    void peHttpBeginSend() override { seen.push_back("BeginSend"); }
    void peHttpEndSend(bool ok) override { seen.push_back(ok ? "EndSend" : "EndSend(false)"); }
    void peHttpBeginReceive() override { seen.push_back("BeginReceive"); }
    void peHttpEndReceive(bool ok) override { seen.push_back(ok ? "EndReceive" : "EndReceive(false)"); }
    void peHttpRedirect(const char *, const char *to, bool *abort) override {
        // The target is recorded before the answer is given, so refused redirects appear in the
        // list too.
        seen.push_back(std::string("Redirect ") + to);
        *abort = refuseRedirect;
    }
};

} // namespace

TEST(QuickRequest, TheDispatchersFetchSendsThisHead) {
    // The length is given because the literal contains a NUL: 9 bytes up to the line feed plus 3
    // binary ones make 12. Without it the string would end at the NUL, and the test would not show
    // that binary bodies arrive whole.
    const std::string pdf = std::string("%PDF-1.4\n\0\x01\x02", 12);
    std::string head;
    // Each function in the list scripts one accepted connection, in order. The head is stored
    // before the answer is sent, so it is complete once the client's call has returned.
    ScriptedServer server({[&](ServerConn &c) {
        head = c.readHead();
        c.send(ok200(pdf, "application/pdf"));
    }});
    Client http;
    BinData bd;
    XString url(server.url("/zp/xyz/etickets.php?r=A%2FB").c_str());
    ASSERT_TRUE(http->QuickGetBd(url, *bd.bd, nullptr)) << http.lastError();
    // Comparing the whole head fixes the order of the fields and also shows what is absent, such
    // as User-Agent and Connection. The %2F in the query must arrive as it was given.
    EXPECT_EQ(head, "GET /zp/xyz/etickets.php?r=A%2FB HTTP/1.1\r\n"
                    "Host: 127.0.0.1:" +
                        std::to_string(server.port()) +
                        "\r\n"
                        "Accept: */*\r\n"
                        "Accept-Encoding: gzip\r\n"
                        "\r\n");
    EXPECT_EQ(bd.bytes(), pdf);
    EXPECT_EQ(http->get_LastStatus(), 200);
    XString text;
    http->get_LastResponseText(text);
    EXPECT_TRUE(text.isEmpty()) << "a PDF is no response text";
}

TEST(QuickRequest, PathIsPercentEncodedAndTheQueryGoesAsItIs) {
    std::string head;
    ScriptedServer server({[&](ServerConn &c) {
        head = c.readHead();
        c.send(ok200("ok"));
    }});
    Client http;
    XString url(server.url("/a b/(x):y/\xC3\xBC/%41\"{}|?q=\xC3\xBC&r=(1)").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    // In the path the space becomes %20, the two UTF-8 bytes of the umlaut become %C3%BC, and
    // quote, braces and bar are encoded, while parentheses and colon stay. %41 is neither decoded
    // nor encoded a second time. After the question mark the same umlaut goes out as raw bytes.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /a%20b/(x):y/%C3%BC/%41%22%7B%7D%7C?q=\xC3\xBC&r=(1) HTTP/1.1");
}

TEST(QuickRequest, KeepAliveReusesTheConnection) {
    // All three answers come from the script of a single connection; there is none for a second,
    // so a client that reconnected would not get its answer.
    ScriptedServer server({[&](ServerConn &c) {
        for (const char *body : {"one", "two", "three"}) {
            c.readHead();
            c.send(ok200(body));
        }
    }});
    Client http;
    for (const char *want : {"one", "two", "three"}) {
        XString url(server.url("/k").c_str()), out;
        ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
        EXPECT_EQ(utf8(out), want);
    }
    EXPECT_TRUE(http.logHas("Using existing connection."));
    EXPECT_EQ(server.accepted(), 1);
    EXPECT_EQ(http->m_pool.getNumConnections(), 1);
}

// A kept-alive connection is reused only while it is quiet: bytes no request asked for, or the
// server's close or reset, send the next request over a new connection. (A close can still race
// the client's look at the connection; the retry on a fresh connection then answers.)
TEST(QuickRequest, AnIdleConnectionThatIsNotQuietIsReplaced) {
    struct Leaving {
        const char *name;
        std::function<void(ServerConn &)> act;
        // True where the client is expected to notice the trouble before it sends again. For close
        // and reset it may lose that race, so those cases check only the answers and the number of
        // connections.
        bool seenBeforeReuse;
    };
    const std::vector<Leaving> leavings = {
        {"stray bytes", [](ServerConn &c) { c.send(ok200("one") + "HTTP/1.1 200 OK\r\n"); }, true},
        {"close",
         [](ServerConn &c) {
             c.send(ok200("one"));
             // Ends only the server's sending direction, so the client sees the end of the stream
             // right after a complete answer.
             c.shutdownWrite();
         },
         false},
        {"reset",
         [](ServerConn &c) {
             c.send(ok200("one"));
             c.reset();
         },
         false},
    };
    for (const Leaving &l : leavings) {
        SCOPED_TRACE(l.name);
        // Atomic because the server's script sets it while the test body is running the client.
        std::atomic<bool> dropped{false};
        ScriptedServer server({[&](ServerConn &c) {
                                   c.readHead();
                                   l.act(c);
                                   // Runs only for the stray bytes, where the server leaves the
                                   // connection open and the client has to be the one that closes
                                   // it.
                                   if (l.seenBeforeReuse) dropped = c.clientClosed();
                               },
                               [&](ServerConn &c) {
                                   c.readHead();
                                   c.send(ok200("two"));
                               }});
        Client http;
        for (const char *want : {"one", "two"}) {
            XString url(server.url("/k").c_str()), out;
            ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
            EXPECT_EQ(utf8(out), want);
        }
        // Two connections in each case, whether the client saw the trouble in time or sent, failed
        // and tried again.
        EXPECT_EQ(server.accepted(), 2);
        if (l.seenBeforeReuse) {
            EXPECT_TRUE(dropped) << "the client closed the connection without sending on it";
            EXPECT_FALSE(http.logHas("Using existing connection."));
        }
    }
}

TEST(QuickRequest, PutDeleteAndTheStringBuilder) {
    std::vector<std::string> heads;
    // The first script serves three requests on one connection. The second is reached only after
    // CloseAllConnections, because until then the client keeps using the first.
    ScriptedServer server({[&](ServerConn &c) {
                               for (const char *body : {"put", "deleted", "got"}) {
                                   heads.push_back(c.readHead());
                                   c.send(ok200(body));
                               }
                           },
                           [&](ServerConn &c) {
                               heads.push_back(c.readHead());
                               c.send(ok200("again"));
                           }});
    Client http;
    XString url(server.url("/res").c_str()), out;
    ASSERT_TRUE(http->QuickPutStr(url, out, nullptr)) << http.lastError();
    EXPECT_EQ(utf8(out), "put");
    ASSERT_TRUE(http->QuickDeleteStr(url, out, nullptr));
    EXPECT_EQ(utf8(out), "deleted");
    ClsStringBuilder *sb = ClsStringBuilder::createNewObject();
    // The builder starts with text in it, so the result "<got" shows that the body is appended and
    // does not replace the content.
    XString start("<");
    ASSERT_TRUE(sb->Append(start));
    ASSERT_TRUE(http->QuickGetSb(url, *sb, nullptr));
    EXPECT_EQ(utf8(sb->content()), "<got");
    sb->decRefCount();
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_EQ(heads[0].substr(0, 19), "PUT /res HTTP/1.1\r\n");
    // A PUT without a body still states a length of zero, so the server does not wait for one.
    // DELETE sends no length at all.
    EXPECT_NE(heads[0].find("\r\nContent-Length: 0\r\n"), std::string::npos);
    EXPECT_EQ(heads[1].substr(0, 22), "DELETE /res HTTP/1.1\r\n");
    EXPECT_EQ(heads[1].find("Content-Length"), std::string::npos);

    // Closing every connection makes the next request open a new one.
    EXPECT_TRUE(http->CloseAllConnections(nullptr));
    EXPECT_EQ(http->m_pool.getNumConnections(), 0);
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr));
    EXPECT_EQ(utf8(out), "again");
    EXPECT_EQ(server.accepted(), 2);
}

TEST(QuickRequest, ProgressEventsOfOneExchange) {
    ScriptedServer server({[&](ServerConn &c) {
        c.readHead();
        c.send(ok200("x"));
    }});
    Client http;
    BinData bd;
    Events ev;
    XString url(server.url("/e").c_str());
    ASSERT_TRUE(http->QuickGetBd(url, *bd.bd, &ev));
    // Comparing the full list also rules out repeated events and a stray Redirect.
    EXPECT_EQ(ev.seen, (std::vector<std::string>{"BeginSend", "EndSend", "BeginReceive", "EndReceive"}));
}

TEST(QuickRequest, AbsoluteFormThroughAPlainProxy) {
    std::string head;
    ScriptedServer proxy({[&](ServerConn &c) {
        head = c.readHead();
        c.send(ok200("via proxy"));
    }});
    Client http;
    http->setHttpProxyHostAndPort(("127.0.0.1:" + std::to_string(proxy.port())).c_str());
    // The name tickets.test need not resolve, because the client connects only to the proxy. The
    // request line and Host carry the target's port 8081, not the proxy's.
    XString url("http://tickets.test:8081/a/b?c=d"), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    EXPECT_EQ(utf8(out), "via proxy");
    EXPECT_EQ(head, "GET http://tickets.test:8081/a/b?c=d HTTP/1.1\r\nHost: tickets.test:8081\r\nAccept: */*\r\n"
                    "Accept-Encoding: gzip\r\n\r\n");
    EXPECT_TRUE(http.logHas("Connecting to the HTTP proxy without using a CONNECT tunnel."));
}

TEST(QuickRequest, RetriesOnceWhenAPooledConnectionWasDropped) {
    ScriptedServer server({[&](ServerConn &c) {
                               c.readHead();
                               c.send(ok200("first"));
                               // The next request finds the connection gone.
                               c.readHead();
                               // The second request has been read by now, so the client has
                               // already sent it in full when the connection breaks. It has to
                               // send it again on a new connection, which the second script
                               // answers.
                               c.reset();
                           },
                           [&](ServerConn &c) {
                               c.readHead();
                               c.send(ok200("second"));
                           }});
    Client http;
    XString url(server.url("/r").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr));
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    EXPECT_EQ(utf8(out), "second");
    EXPECT_TRUE(http.logHas("retryAfterLostConnectionDiscovered3")) << http.lastError();
    EXPECT_EQ(server.accepted(), 2);
}

TEST(QuickRequest, ErrorStatusFailsButKeepsTheBody) {
    ScriptedServer server({[&](ServerConn &c) {
        c.readHead();
        c.send(response("HTTP/1.1 404 Not Found", {"Content-Type: text/html", "Content-Length: 9"}, "not here!"));
    }});
    Client http;
    BinData bd;
    XString url(server.url("/missing").c_str());
    // An error status makes the call return false, yet the body is still delivered, so a caller
    // must not take a filled buffer for success.
    EXPECT_FALSE(http->QuickGetBd(url, *bd.bd, nullptr));
    EXPECT_EQ(bd.bytes(), "not here!");
    EXPECT_EQ(http->get_LastStatus(), 404);
    EXPECT_TRUE(http.logHas("responseStatus: 404")) << http.lastError();
    XString text;
    // HTML is kept as response text, unlike the PDF in the first test of this group.
    http->get_LastResponseText(text);
    EXPECT_EQ(utf8(text), "not here!");
}

TEST(QuickRequest, InternalGetFailsOnErrorStatus) {
    ScriptedServer server({[&](ServerConn &c) {
        c.readHead();
        c.send(response("HTTP/1.1 503 Unavailable", {"Content-Length: 4"}, "busy"));
    }});
    Client http;
    XString url(server.url("/ocsp").c_str());
    DataBuffer body;
    httptest::RecordingLog log;
    // This call takes the log directly, so the status is looked for there and not in the client's
    // last error text. The body is filled on failure here as well.
    EXPECT_FALSE(http->quickGet(url, body, nullptr, log));
    EXPECT_TRUE(log.has("D:responseStatus=503"));
    EXPECT_TRUE(body.equalsBytes("busy", 4));
}

TEST(QuickRequest, BotBlockAnswerIsRetriedOnceWithBrowserFields) {
    std::string second;
    ScriptedServer server(
        {[&](ServerConn &c) {
             c.readHead();
             // A 400 from a server that names itself openresty is what sets off the retry. Both
             // scripts answer with it, so the count of two connections shows that the client stops
             // after one more try.
             c.send(response("HTTP/1.1 400 Bad Request", {"Server: openresty", "Content-Length: 3"}, "bad"));
         },
         [&](ServerConn &c) {
             second = c.readHead();
             c.send(response("HTTP/1.1 400 Bad Request", {"Server: openresty", "Content-Length: 4"}, "bad2"));
         }});
    Client http;
    XString url(server.url("/b").c_str()), out;
    EXPECT_FALSE(http->QuickGetStr(url, out, nullptr));
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_NE(second.find("User-Agent: Mozilla/5.0"), std::string::npos) << second;
    EXPECT_NE(second.find("Accept-Language: en-US,en;q=0.5"), std::string::npos);
    // The two bodies differ so that this check can tell which answer reached the caller: the
    // second one.
    EXPECT_EQ(utf8(out), "bad2");
    // The setting stays on the client after the call, so it is not limited to the repeated
    // request.
    EXPECT_TRUE(http->m_browserLike);
}

TEST(QuickRequest, RequestHeaderFieldsRefuseLineBreaks) {
    std::string head;
    ScriptedServer server({[&](ServerConn &c) {
        head = c.readHead();
        c.send(ok200("ok"));
    }});
    Client http;
    // Sent as it stands, the value would end the X-Test line and start a field of its own. The
    // agent string has a bare LF, and the name below a bare CR, so each character is covered
    // without the other.
    XString name("X-Test"), bad("a\r\nX-Injected: 1"), good("fine"), ua("ua\n1");
    http->SetRequestHeader(name, bad);
    EXPECT_TRUE(http.logHas("may not contain CR, LF, NUL"));
    XString badName("X\rY");
    http->SetRequestHeader(badName, good);
    http->setUserAgent(ua);
    XString url(server.url("/h").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr));
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
    // The whole field is refused, not just cut at the line break, so not even X-Test: a may
    // appear.
    EXPECT_EQ(head.find("X-Test"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;

    // An empty value removes the field unless the options allow empty fields.
    XString empty("");
    http->SetRequestHeader(name, good);
    http->SetRequestHeader(name, empty);
    LogNull log;
    // Looks at the stored header directly, since this part sends no further request.
    EXPECT_FALSE(http->m_control.m_requestHeader.hasField("X-Test", log));
    http->put_UncommonOptionsUtf8("AllowEmptyHeaders");
    http->SetRequestHeader(name, empty);
    EXPECT_TRUE(http->m_control.m_requestHeader.hasField("X-Test", log));
}

TEST(QuickRequest, NoNetworkForAboutBlankOrOverlongUrls) {
    Client http;
    XString blank("about:blank"), out;
    // The call succeeds without a server, and the skipped URL shows up only in the log.
    EXPECT_TRUE(http->QuickGetStr(blank, out, nullptr)) << http.lastError();
    EXPECT_TRUE(http.logHas("Skipping about:blank"));
    http->m_control.m_maxUrlLen = 20;
    // 29 characters against the limit of 20 set above. The length is checked before connecting, so
    // the address does not matter.
    XString longUrl("http://127.0.0.1:1/0123456789");
    EXPECT_FALSE(http->QuickGetStr(longUrl, out, nullptr));
    EXPECT_TRUE(http.logHas("URL is longer than the maximum allowed length.")) << http.lastError();
}

TEST(QuickRequest, BackslashesAfterTheSchemeAreFixed) {
    std::string head;
    ScriptedServer server({[&](ServerConn &c) {
        head = c.readHead();
        c.send(ok200("ok"));
    }});
    Client http;
    // After C++ unescaping the URL starts with http: and two backslashes.
    XString url(("http:\\\\127.0.0.1:" + std::to_string(server.port()) + "/x").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    EXPECT_EQ(head.substr(0, 16), "GET /x HTTP/1.1\r");
}

TEST(QuickRequest, DomainInLoginIsPointedOut) {
    Client http;
    // The login is CORP, one backslash, alice. about:blank keeps the test off the network, and the
    // hints are logged all the same.
    http->m_control.m_login.setFromUtf8("CORP\\alice");
    XString blank("about:blank"), out;
    EXPECT_TRUE(http->QuickGetStr(blank, out, nullptr));
    EXPECT_TRUE(http.logHas("Warning: Your Login seems to contain a domain part."));
    EXPECT_TRUE(http.logHas("Set http.LoginDomain = \"CORP\""));
    EXPECT_TRUE(http.logHas("Set http.Login = \"alice\""));
    // The client only gives advice: the stored login keeps its domain part.
    EXPECT_TRUE(http->m_control.m_login.equalsUtf8("CORP\\alice"));
}

TEST(QuickRedirects, RelativeChainAndTheFinalUrl) {
    // Sized in advance so that each script writes to its own slot.
    std::vector<std::string> heads(3);
    ScriptedServer server({[&](ServerConn &c) {
                               heads[0] = c.readHead();
                               // Resolved against /a/start, b/c?x=1 gives /a/b/c?x=1. From there
                               // ../d drops the query, the last segment and one directory, which
                               // gives /a/d. The zero length lets the client finish reading
                               // without waiting for a close.
                               c.send(response("HTTP/1.1 302 Found", {"Location: b/c?x=1", "Content-Length: 0"}, ""));
                           },
                           [&](ServerConn &c) {
                               heads[1] = c.readHead();
                               c.send(response("HTTP/1.1 301 Moved", {"Location: ../d", "Content-Length: 0"}, ""));
                           },
                           [&](ServerConn &c) {
                               heads[2] = c.readHead();
                               c.send(ok200("end"));
                           }});
    Client http;
    Events ev;
    BinData bd;
    XString url(server.url("/a/start").c_str());
    ASSERT_TRUE(http->QuickGetBd(url, *bd.bd, &ev)) << http.lastError();
    EXPECT_EQ(bd.bytes(), "end");
    EXPECT_EQ(heads[1].substr(0, 25), "GET /a/b/c?x=1 HTTP/1.1\r\n");
    EXPECT_EQ(heads[2].substr(0, 19), "GET /a/d HTTP/1.1\r\n");
    XString final;
    http->getFinalRedirectUrl(final);
    EXPECT_EQ(utf8(final), server.url("/a/d"));
    EXPECT_TRUE(http->m_lastResult.m_wasRedirected);
    // The event carries the resolved absolute URL and not ../d, and it must be reported exactly
    // once.
    EXPECT_EQ(std::count(ev.seen.begin(), ev.seen.end(), "Redirect " + server.url("/a/d")), 1);
}

TEST(QuickRedirects, RefusedOrUnusableLocationsAbandonTheRequest) {
    struct Case {
        const char *location;
        bool refuse;
        const char *error;
    };
    // The first location is valid, and only the callback turns it down. The second contains the
    // control byte 0x01; its literal is split because the b would otherwise be read as another hex
    // digit of the escape. The third is well formed but is refused for its name.
    const Case cases[] = {
        {"/next", true, "Redirect aborted by application callback."},
        {"/a\x01"
         "b",
         false, "Redirect URL is invalid."},
        {"/PageNotFound", false, "Failed to get redirect URL."},
    };
    for (const Case &c : cases) {
        ScriptedServer server({[&](ServerConn &conn) {
            conn.readHead();
            conn.send(
                response("HTTP/1.1 302 Found", {std::string("Location: ") + c.location, "Content-Length: 0"}, ""));
        }});
        Client http;
        Events ev;
        ev.refuseRedirect = c.refuse;
        BinData bd;
        XString url(server.url("/").c_str());
        EXPECT_FALSE(http->QuickGetBd(url, *bd.bd, &ev)) << c.location;
        EXPECT_TRUE(http.logHas(c.error)) << c.location << "\n" << http.lastError();
        EXPECT_TRUE(http->m_lastResult.m_abandoned) << c.location;
        // The status of the redirect answer stays readable after the request is abandoned, and the
        // single accepted connection shows that nothing was sent to the target.
        EXPECT_EQ(http->get_LastStatus(), 302);
        EXPECT_EQ(server.accepted(), 1);
    }
}

TEST(QuickRedirects, AnotherHostGetsNoAuthorizationAndLocationCredentialsAreIgnored) {
    std::string otherHead;
    // Started before the first server because its port has to go into the Location sent there.
    ScriptedServer other({[&](ServerConn &c) {
        otherHead = c.readHead();
        c.send(ok200("other"));
    }});
    const std::string target = "http://evil:pw@localhost:" + std::to_string(other.port()) + "/t";
    ScriptedServer first({[&](ServerConn &c) {
        c.readHead();
        c.send(response("HTTP/1.1 307 Temporary", {"Location: " + target, "Content-Length: 0"}, ""));
    }});
    Client http;
    XString name("Authorization"), value("Basic c2VjcmV0"), url(first.url("/").c_str()), out;
    http->SetRequestHeader(name, value);
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    EXPECT_EQ(utf8(out), "other");
    // The header was set by the caller for the first host, so it must not follow the redirect to
    // another one.
    EXPECT_EQ(otherHead.find("Authorization"), std::string::npos) << otherHead;
    // The user name and password in the Location must not end up in the client's own login either,
    // where later requests would use them.
    EXPECT_TRUE(http->m_control.m_login.isEmpty());
    EXPECT_TRUE(http.logHas("Ignoring the credentials in the redirect URL."));
    EXPECT_TRUE(http.logHas("Redirecting to a different host..."));
}
