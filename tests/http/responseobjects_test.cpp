// The response object and the methods around it: body text by the response charset (the bytes
// kept), the header with CRLF line ends, parameters from a JSON object appended to a URL, the
// progress basis of byte bodies, and the response text of the boolean byte methods.
#include <memory>

#include "common/codectest.h"
#include "http/httptest.h"
#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/clshttp.h"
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
