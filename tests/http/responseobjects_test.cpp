// The response object and the methods around it: body text by the response charset (the bytes
// kept), the header with CRLF line ends, parameters from a JSON object appended to a URL, the
// progress basis of byte bodies, the response text of the boolean byte methods, and no object from
// any method whose call failed, even when a whole response came.
#include <functional>
#include <memory>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/clsstringbuilder.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/doc/clsjsonobject.h"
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

// Answers every request on one connection with the next canned response, keeping the requests
// (complete once the server is gone).
struct Server {
    std::vector<std::string> answers;
    std::vector<std::string> &requests;
    ScriptedServer server{{[this](ServerConn &c) {
        for (const std::string &a : answers) {
            requests.push_back(c.readRequest());
            c.send(a);
        }
    }}};
    Server(std::vector<std::string> canned, std::vector<std::string> &seen)
        : answers(std::move(canned)), requests(seen) {}
};

} // namespace

TEST(ResponseObject, BodyTextHeaderAndFields) {
    std::vector<std::string> seen;
    auto s = std::make_unique<Server>(
        std::vector<std::string>{
            "HTTP/1.1 200 OK\nContent-Type: text/plain; charset=iso-8859-1\nContent-Length: 4\n\ncaf\xE9"},
        seen);
    Client http;
    XString url(s->server.url("/latin1").c_str());
    Response r(http->QuickGetObj(url, nullptr));
    ASSERT_TRUE(r) << http.lastError();
    XString text, header;
    ASSERT_TRUE(r->BodyStr(text));
    EXPECT_EQ(utf8(text), "caf\xC3\xA9");
    DataBuffer bytes;
    ASSERT_TRUE(r->copyBodyTo(bytes));
    EXPECT_EQ(codectest::bytesOf(bytes), "caf\xE9");
    ASSERT_TRUE(r->Header(header));
    EXPECT_EQ(utf8(header), "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Length: 4\r\n");
    StringBuffer missing;
    r->getHeaderField("X-Missing", missing);
    EXPECT_TRUE(missing.isEmpty());
    XString domain;
    r->get_Domain(domain);
    EXPECT_EQ(utf8(domain), "127.0.0.1");
}

TEST(ResponseObject, QuickRequestParamsAppendsTheMembers) {
    struct Case {
        const char *path, *json, *line;
    } cases[] = {
        {"/p", "{\"a\":\"x y\",\"b\":2}", "GET /p?a=x%20y&b=2 HTTP/1.1"},
        {"/p?", "{\"a\":\"1\"}", "GET /p?a=1 HTTP/1.1"},
        {"/p?k=v", "{\"a\":\"1\"}", "GET /p?k=v&a=1 HTTP/1.1"},
        {"/p", "{\"first name\":\"\",\"o\":{},\"n\":null,\"t\":true}", "GET /p?first+name&t=true HTTP/1.1"},
    };
    std::vector<std::string> answers(std::size(cases), ok200("ok")), seen;
    auto s = std::make_unique<Server>(answers, seen);
    Client http;
    for (const Case &c : cases) {
        ClsJsonObject *json = ClsJsonObject::createNewObject();
        XString text(c.json), verb("GET"), url(s->server.url(c.path).c_str());
        ASSERT_TRUE(json->Load(text));
        Response r(http->QuickRequestParams(verb, url, *json, nullptr));
        json->decRefCount();
        ASSERT_TRUE(r) << http.lastError();
    }
    s.reset();
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].substr(0, seen[i].find("\r\n")), cases[i].line);
}

TEST(ResponseObject, ByteBodiesProgressBasisAndResponseText) {
    const std::string big(70000, 'z');
    std::vector<std::string> answers = {
        ok200("a"), ok200("b"), ok200("c"),
        response("HTTP/1.1 200 OK", {"Content-Type: text/plain", "Content-Length: 4"}, "caf\xE9"), ok200(big)};
    std::vector<std::string> seen;
    Server s(answers, seen);
    Client http;
    XString url(s.server.url("/b").c_str()), ct("application/octet-stream");
    struct Case {
        const char *verb;
        size_t size;
        bool percentByResponse;
    } cases[] = {{"POST", 9000, false}, {"POST", 100, true}, {"PUT", 100, false}};
    for (const Case &c : cases) {
        DataBuffer bytes;
        ASSERT_TRUE(bytes.appendByteN('x', c.size));
        XString verb(c.verb);
        Response r(http->PBinary(verb, url, bytes, ct, false, false, nullptr));
        ASSERT_TRUE(r) << http.lastError();
        EXPECT_EQ(http->m_control.m_percentByResponse, c.percentByResponse) << c.verb << " " << c.size;
    }
    // Without a charset the answer is ANSI text; a long one is not kept as the last response text.
    DataBuffer small;
    ASSERT_TRUE(small.appendStr("q"));
    XString out, last;
    ASSERT_TRUE(http->PostBinary(url, small, ct, false, false, out, nullptr)) << http.lastError();
    EXPECT_EQ(utf8(out), "caf\xC3\xA9");
    ASSERT_TRUE(http->PutBinary(url, small, ct, true, false, out, nullptr)) << http.lastError();
    EXPECT_EQ(out.getSizeUtf8(), big.size());
    http->get_LastResponseText(last);
    EXPECT_TRUE(last.isEmpty());
}

namespace {

// Where one call goes: the origin of its URLs, and its parts for SynchronousRequest.
struct CallTarget {
    std::string origin; // scheme://host:port
    std::string host;
    int port = 0;
    bool tls = false;
};

// A peer whose answer the call must refuse: a whole redirect response it may not follow, or a
// response over the size limit.
struct RefusingPeer {
    CallTarget target;
    std::unique_ptr<ScriptedServer> scripted;
    std::unique_ptr<testsupport::LineScript> tls;
};

std::string redirectAnswer(const std::string &location) {
    return response("HTTP/1.1 302 Found", {"Location: " + location, "Content-Length: 5"}, "moved");
}

// Answers each of its connections with the answer (a redirect opens a new one), then closes it.
RefusingPeer answeringEach(const std::string &answer, int connections) {
    RefusingPeer p;
    p.scripted = std::make_unique<ScriptedServer>(
        std::vector<ScriptedServer::Handler>(static_cast<size_t>(connections), [answer](ServerConn &c) {
            c.readRequest();
            c.send(answer);
            c.shutdownWrite();
        }));
    p.target = {p.scripted->url(""), "127.0.0.1", p.scripted->port(), false};
    return p;
}

// Over TLS, a redirect to plain http; the peer then waits until the client closes.
RefusingPeer tlsToPlainRedirect() {
    RefusingPeer p;
    p.tls = std::make_unique<testsupport::LineScript>();
    const std::string answer = redirectAnswer("http://127.0.0.1:9/ticket.pdf");
    if (!p.tls->start({"!tls", "!recv-until 0d0a0d0a",
                       "!send " + testsupport::toHex(reinterpret_cast<const uint8_t *>(answer.data()), answer.size()),
                       "!recv-all"},
                      {true, false, ""}))
        return p;
    p.target = {"https://localhost:" + std::to_string(p.tls->port()), "localhost", p.tls->port(), true};
    return p;
}

class RedirectVeto : public ProgressEvent {
public:
    bool veto = false;
    void peHttpRedirect(const char *, const char *, bool *abort) override { *abort = veto; }
};

template <class T> using Owned = std::unique_ptr<T, httptest::Released>;

using ObjectCall =
    std::function<ClsHttpResponse *(Client &, const CallTarget &, ProgressEvent *, const testsupport::TempDir &)>;

struct ObjectMethod {
    const char *name;
    ObjectCall call;
};

// Every method of the client that returns a response object but S3_DeleteMultipleObjects (its
// bucket host needs a resolver of its own: the S3 probes hold its case) and GetHead (a HEAD follows
// no redirect, so a redirect is its answer).
const ObjectMethod kObjectMethods[] = {
    {"QuickRequest",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString verb("GET"), url((t.origin + "/t").c_str());
         return h->QuickRequest(verb, url, e);
     }},
    {"QuickGetObj",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString url((t.origin + "/t").c_str());
         return h->QuickGetObj(url, e);
     }},
    {"QuickRequestParams",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString verb("GET"), url((t.origin + "/t").c_str()), text("{\"seat\":12}");
         Owned<ClsJsonObject> params(ClsJsonObject::createNewObject());
         EXPECT_TRUE(params->Load(text));
         return h->QuickRequestParams(verb, url, *params, e);
     }},
    {"PText",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString verb("POST"), url((t.origin + "/t").c_str()), text("seat 12"), cs("utf-8"), type("text/plain");
         return h->PText(verb, url, text, cs, type, false, false, e);
     }},
    {"PTextSb",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString verb("POST"), url((t.origin + "/t").c_str()), cs("utf-8"), type("text/plain");
         Owned<ClsStringBuilder> sb(ClsStringBuilder::createNewObject());
         sb->content().appendUtf8("seat 12");
         return h->PTextSb(verb, url, *sb, cs, type, false, false, e);
     }},
    {"PBinary",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString verb("POST"), url((t.origin + "/t").c_str()), type("application/octet-stream");
         DataBuffer bytes;
         EXPECT_TRUE(bytes.appendStr("seat 12"));
         return h->PBinary(verb, url, bytes, type, false, false, e);
     }},
    {"PBinaryBd",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString verb("PUT"), url((t.origin + "/t").c_str()), type("application/octet-stream");
         Owned<ClsBinData> bd(ClsBinData::createNewObject());
         EXPECT_TRUE(bd->bytes().appendStr("seat 12"));
         return h->PBinaryBd(verb, url, *bd, type, true, true, e);
     }},
    {"PFile",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &dir) {
         testsupport::writeFile(dir.file("seat.txt"), "seat 12");
         XString verb("PUT"), url((t.origin + "/t").c_str()), path(dir.file("seat.txt").c_str()), type("text/plain");
         return h->PFile(verb, url, path, type, false, false, e);
     }},
    {"PostJson",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString url((t.origin + "/t").c_str()), json("{\"seat\":12}");
         return h->PostJson(url, json, e);
     }},
    {"PostJson2",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString url((t.origin + "/t").c_str()), type("application/vnd.seat+json"), json("{\"seat\":12}");
         return h->PostJson2(url, type, json, e);
     }},
    {"PostJson3",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString url((t.origin + "/t").c_str()), type("application/json"), text("{\"seat\":12}");
         Owned<ClsJsonObject> json(ClsJsonObject::createNewObject());
         EXPECT_TRUE(json->Load(text));
         return h->PostJson3(url, type, *json, e);
     }},
    {"PostXml",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString url((t.origin + "/t").c_str()), xml("<seat>12</seat>"), cs("utf-8");
         return h->PostXml(url, xml, cs, e);
     }},
    {"PostUrlEncoded",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString url((t.origin + "/t").c_str());
         Owned<ClsHttpRequest> form(ClsHttpRequest::createNewObject());
         LogNull quiet;
         EXPECT_TRUE(form->addParam("seat", "12", quiet));
         return h->PostUrlEncoded(url, *form, e);
     }},
    {"SynchronousRequest",
     [](Client &h, const CallTarget &t, ProgressEvent *e, const testsupport::TempDir &) {
         XString domain(t.host.c_str());
         Owned<ClsHttpRequest> get(ClsHttpRequest::createNewObject());
         return h->SynchronousRequest(domain, t.port, t.tls, *get, e);
     }},
};

} // namespace

// A call that fails hands out no response object, also when the response came whole: a redirect
// refused (to file: or ftp:, past the redirect limit, vetoed by the application's event, from https
// to plain http when that is refused) or a body over MaxResponseSize. LastStatus keeps the status.
TEST(ResponseObject, AFailedCallHandsOutNoObject) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    struct Case {
        const char *name;
        std::function<RefusingPeer()> peer;
        std::function<void(ClsHttp &, RedirectVeto &)> setUp;
        const char *line; // the cause in the log
        int lastStatus;
    };
    const auto asIs = [](ClsHttp &, RedirectVeto &) {};
    const char *const kScheme = "A redirect to a scheme other than http or https is refused.";
    const Case cases[] = {
        {"302 to file:", [] { return answeringEach(redirectAnswer("file:///etc/passwd"), 1); }, asIs, kScheme, 302},
        {"302 to ftp:", [] { return answeringEach(redirectAnswer("ftp://127.0.0.1/tickets/t.pdf"), 1); }, asIs, kScheme,
         302},
        // The quick road follows 16 redirects, the full one 10.
        {"a redirect loop past the limit", [] { return answeringEach(redirectAnswer("/loop"), 20); }, asIs,
         "Too many redirects.", 302},
        {"a redirect the application's event refuses", [] { return answeringEach(redirectAnswer("/next"), 1); },
         [](ClsHttp &, RedirectVeto &veto) { veto.veto = true; }, "Redirect aborted by application callback.", 302},
        {"https to plain http, refused", tlsToPlainRedirect,
         [](ClsHttp &h, RedirectVeto &) { h.m_control.m_refuseHttpsToHttpRedirect = true; },
         "Refusing a redirect from HTTPS to plain HTTP.", 302},
        {"a body over MaxResponseSize",
         [] { return answeringEach(response("HTTP/1.1 200 OK", {"Content-Length: 5000"}, std::string(5000, 's')), 1); },
         [](ClsHttp &h, RedirectVeto &) { h.m_control.m_maxResponseSize = 1000; },
         "Response body larger than MaxResponseSize property set by application.", 200},
    };
    for (const Case &c : cases) {
        for (const ObjectMethod &m : kObjectMethods) {
            SCOPED_TRACE(std::string(c.name) + " / " + m.name);
            RefusingPeer peer = c.peer();
            ASSERT_NE(peer.target.port, 0) << "the peer did not start";
            testsupport::TempDir dir;
            Client http;
            RedirectVeto veto;
            c.setUp(*http.http, veto);
            Response r(m.call(http, peer.target, &veto, dir));
            EXPECT_FALSE(r) << "status " << r->get_StatusCode();
            EXPECT_EQ(http->get_LastStatus(), c.lastStatus);
            EXPECT_TRUE(http.logHas(c.line)) << http.lastError();
            EXPECT_TRUE(http.logHas("Failed.")) << http.lastError();
        }
    }
}
