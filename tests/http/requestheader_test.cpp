// The request head of the quick road: the request line with the four percent-encoding sets, the
// absolute form through a plain proxy, the Host field, and the exact head with its field order.
#include "common/codectest.h"
#include "http/httptest.h"
#include "sdk/core/log.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpresult.h"
#include "sdk/http/requestheader.h"
#include "sdk/net/connsettings.h"

using namespace sarvik;

namespace {

// Generates request lines and whole request heads without a connection and compares them with
// exact texts. An HttpControl carries the options and the application's own fields, an
// _clsHttpProxyClient decides between the path and the absolute form, and the result lands in a
// StringBuffer. Two helpers wrap the generators: one returns the request target alone, the other
// the full head, and each also checks something that holds for all its callers, the closing line
// break or the copy kept in the HttpResult. Host lines are tested on their own as well.
std::string startLine(const char *path, const char *extra, bool strict, _clsHttpProxyClient &proxy, bool tunnel = false,
                      int port = 80, bool tls = false) {
    HttpControl control;
    control.m_strictUriEncoding = strict;
    control.m_usingConnectTunnel = tunnel;
    StringBuffer line, target;
    LogNull log;
    EXPECT_TRUE(genStartLine("GET", "1.1", "h.test", port, tls, path, extra, control, proxy, line, target, log));
    EXPECT_TRUE(line.endsWith("\r\n"));
    return codectest::text(target);
}

// Returns the whole head for a direct connection. The control is passed by reference so that a
// test can set fields and options on it first; the defaults describe a GET of /a on port 8080,
// which is why most expected heads name the port.
std::string quickHead(HttpControl &control, const char *verb = "GET", const char *path = "/a", const char *query = "",
                      int port = 8080, bool ipv6 = false, const char *host = "h.test") {
    _clsHttpProxyClient proxy;
    HttpResult result;
    StringBuffer head;
    LogNull log;
    EXPECT_TRUE(
        buildQuickRequest(host, ipv6, false, port, verb, path, query, control, proxy, nullptr, result, head, log));
    StringBuffer kept;
    EXPECT_TRUE(result.getRequestHeaderText(kept));
    // The copy kept in the result ends after the last field and lacks the blank line that closes
    // the head, so one line break is added before comparing.
    EXPECT_EQ(codectest::text(kept) + "\r\n", codectest::text(head));
    return codectest::text(head);
}

} // namespace

TEST(RequestLine, PercentEncodingSets) {
    _clsHttpProxyClient direct;
    struct Case {
        const char *path;
        bool strict;
        const char *want;
    };
    // Strict leaves only - . / _ ~ of the punctuation in a path, while the lenient path set also
    // keeps characters such as ( ) : and @. The lenient query set differs again: it encodes * ,
    // and ; but keeps the colon. Bytes above 7F are escaped one by one, so the three bytes of a
    // euro sign give %E2%82%AC. In a query / = & and ? stay as they are even when strict.
    const Case cases[] = {
        // A path with a query: the path by the strict set, the query by the lenient set ('+' for space).
        {"/a b/c?x=1 2&y=\xC3\xBC", false, "/a%20b/c?x=1+2&y=%C3%BC"},
        {"/a b/c?x=1 2&y=\xC3\xBC", true, "/a%20b/c?x=1%202&y=%C3%BC"},
        {"/(a):b", false, "/(a):b"},
        {"/(a):b", true, "/%28a%29%3Ab"},
        {"/!$'()*+,-./:<=>@_~", false, "/!$'()*+,-./:<=>@_~"},
        {"/!$'()*+,-./:<=>@_~", true, "/%21%24%27%28%29%2A%2B%2C-./%3A%3C%3D%3E%40_~"},
        {"/#[]\"{}|^`\\", false, "/%23%5B%5D%22%7B%7D%7C%5E%60%5C"},
        {"/\xE2\x82\xAC", false, "/%E2%82%AC"},
        // Existing escapes pass unchanged.
        {"/a%20b", true, "/a%20b"},
        {"/p?a=%2F&b=!$'()*,:;<>@", false, "/p?a=%2F&b=!$'()%2A%2C:%3B<>@"},
        {"/p?a=%2F&b=!$'()*,:;<>@", true, "/p?a=%2F&b=%21%24%27%28%29%2A%2C%3A%3B%3C%3E%40"},
        {"/p?q/=&?", true, "/p?q/=&?"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(startLine(c.path, nullptr, c.strict, direct), c.want) << c.path << (c.strict ? " strict" : "");
}

TEST(RequestLine, ExtraParametersAndTheAbsoluteFormThroughAProxy) {
    _clsHttpProxyClient direct;
    // The quick road's query goes out as it is.
    EXPECT_EQ(startLine("/a", "x=1%202&y=\xC3\xBC", false, direct), "/a?x=1%202&y=\xC3\xBC");
    // The path already has a '?', so the extra parameters are joined with '&'.
    EXPECT_EQ(startLine("/a?b=1", "x=2", false, direct), "/a?b=1&x=2");
    // A null path still has to give a valid target, the root.
    EXPECT_EQ(startLine(nullptr, nullptr, false, direct), "/");

    _clsHttpProxyClient proxy;
    proxy.setHttpProxyHostAndPort("127.0.0.1:3128");
    EXPECT_EQ(startLine("/a", nullptr, false, proxy), "http://h.test/a");
    EXPECT_EQ(startLine("a", nullptr, false, proxy, false, 8080), "http://h.test:8080/a");
    EXPECT_EQ(startLine("/a", nullptr, false, proxy, false, 443, true), "https://h.test/a");
    // Through a CONNECT tunnel the target is the path alone.
    EXPECT_EQ(startLine("/a", nullptr, false, proxy, true), "/a");
}

// The host is written in lower case. The function is not told the scheme, so it leaves out both 80
// and 443.
TEST(RequestLine, HostLine) {
    struct Case {
        const char *host;
        int port;
        const char *want;
    };
    const Case cases[] = {
        {"H.Test", 80, "Host: h.test\r\n"},
        {"h.test", 443, "Host: h.test\r\n"},
        {"h.test", 8080, "Host: h.test:8080\r\n"},
    };
    for (const Case &c : cases) {
        StringBuffer header, value;
        ASSERT_TRUE(genHostHeaderLine(c.host, c.port, header, value));
        EXPECT_EQ(codectest::text(header), c.want);
    }
}

TEST(QuickRequestHead, DefaultHeadIsExact) {
    HttpControl control;
    EXPECT_EQ(quickHead(control, "GET", "/tickets/x.pdf", "r=1%202"), "GET /tickets/x.pdf?r=1%202 HTTP/1.1\r\n"
                                                                      "Host: h.test:8080\r\n"
                                                                      "Accept: */*\r\n"
                                                                      "Accept-Encoding: gzip\r\n"
                                                                      "\r\n");
    // An IPv6 address goes in brackets, which keep its colons apart from the one before a port;
    // port 80 is left out as for a name.
    EXPECT_EQ(quickHead(control, "GET", "/", "", 80, true, "::1"),
              "GET / HTTP/1.1\r\nHost: [::1]\r\nAccept: */*\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(QuickRequestHead, FieldOrderAndVerbRules) {
    HttpControl control;
    LogNull log;
    MimeHeader &t = control.m_requestHeader;
    // The fields are added in a jumbled order on purpose: the known ones must come out in the
    // fixed order below, with X-Custom after them.
    for (const char *f : {"X-Custom", "DNT", "Connection", "Referer", "Content-Length", "Transfer-Encoding", "Expect",
                          "Content-Type", "Accept-Language", "User-Agent"})
        ASSERT_TRUE(t.addMimeField(f, "v", false, log));
    control.m_allowGzip = false;
    // Four of the ten fields do not go out as given. Transfer-Encoding, Expect and Content-Type
    // are missing, and the "v" of Content-Length is replaced by 0, the true length of a PUT
    // without a body. With gzip off, Accept-Encoding becomes "*".
    EXPECT_EQ(quickHead(control, "PUT"), "PUT /a HTTP/1.1\r\n"
                                         "Host: h.test:8080\r\n"
                                         "User-Agent: v\r\n"
                                         "Accept: */*\r\n"
                                         "Accept-Language: v\r\n"
                                         "Accept-Encoding: *\r\n"
                                         "Referer: v\r\n"
                                         "Connection: v\r\n"
                                         "DNT: v\r\n"
                                         "X-Custom: v\r\n"
                                         "Content-Length: 0\r\n"
                                         "\r\n");

    // The opposite settings: with m_contentTypeSet the Content-Type is sent, and without
    // m_addHostHeader there is no Host line. A resume point of 1000 asks for the bytes from 1000
    // to the end. Unlike the PUT, the DELETE gets no Content-Length.
    HttpControl plain;
    plain.m_contentTypeSet = true;
    ASSERT_TRUE(plain.m_requestHeader.addMimeField("Content-Type", "text/plain", false, log));
    plain.m_addHostHeader = false;
    plain.m_resumePoint = 1000;
    ASSERT_TRUE(plain.m_bearerToken.setString("tok"));
    EXPECT_EQ(quickHead(plain, "DELETE"), "DELETE /a HTTP/1.1\r\n"
                                          "Accept: */*\r\n"
                                          "Accept-Encoding: gzip\r\n"
                                          "Content-Type: text/plain\r\n"
                                          "Range: bytes=1000-\r\n"
                                          "Authorization: Bearer tok\r\n"
                                          "\r\n");
}

TEST(QuickRequestHead, EmptyAcceptEncodingOption) {
    HttpControl control;
    control.m_allowGzip = false;
    _clsHttpProxyClient proxy;
    HttpResult result;
    StringBuffer head;
    LogNull log;
    // The option is read from the log object, so this test calls buildQuickRequest itself;
    // quickHead makes a log of its own and could not pass the option on.
    ASSERT_TRUE(log.uncommonOptions().setString("EmptyAcceptEncoding"));
    ASSERT_TRUE(buildQuickRequest("h", false, false, 80, "GET", "/", "", control, proxy, nullptr, result, head, log));
    // The line breaks on both sides are part of the search, so a value of "*" or "gzip" would not
    // match.
    EXPECT_TRUE(head.contains("\r\nAccept-Encoding: \r\n")) << codectest::text(head);
}
