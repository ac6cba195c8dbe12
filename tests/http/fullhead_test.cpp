// The head of a request object: exact heads for the usual bodies, where parameters go, the
// Content-Length rules, the multipart boundary, the absolute form through a plain proxy, and the
// refusal of anything that would break out of its line.
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "common/codectest.h"
#include "http/httptest.h"
#include "sdk/core/log.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/requestheader.h"
#include "sdk/net/connsettings.h"

using namespace sarvik;

namespace {

// Builds request objects in memory and checks the head that generateRequestHeader makes of them,
// with no network involved. A test fills a request through the request helper, passes it to
// generate and compares the returned text, body kind and log. Generating also writes to the
// request, and the multipart test reads the body size and the boundary back from it afterwards.
// The last test turns this round and expects a refusal together with its reason.
struct Head {
    bool ok = false;
    std::string text; // request line and header
    int kind = -1;
    std::string log;
};

// The defaults describe a plain request to port 8080 without a proxy, so a test names just what it
// changes. The text and the log are copied on failure too, and the refusal test prints both.
Head generate(_svHttpRequest &req, int port = 8080, bool tls = false, const char *options = "",
              _clsHttpProxyClient *proxy = nullptr, bool tunnel = false, const char *host = "h.test") {
    HttpControl control;
    control.m_usingConnectTunnel = tunnel;
    // The generator takes the proxy by reference, so an unconfigured one stands in when the caller
    // passes none.
    _clsHttpProxyClient direct;
    _svLogger log;
    (void)log.uncommonOptions().setString(options);
    StringBuffer line, target, header;
    Head h;
    h.ok = generateRequestHeader(req, false, host, port, tls, nullptr, control, proxy ? *proxy : direct, line, target,
                                 header, &h.kind, log);
    h.text = codectest::text(line) + codectest::text(header);
    h.log = codectest::logText(log);
    return h;
}

// The caller owns the returned object, and the tests put it straight into a unique_ptr. A null
// body or type leaves that part unset, which is not the same as passing an empty string.
_svHttpRequest *request(const char *verb, const char *path, const char *body = nullptr, const char *type = nullptr) {
    auto *req = new _svHttpRequest();
    req->setVerb(verb);
    req->setPath(path);
    if (body) {
        EXPECT_TRUE(req->m_data.m_bodyBytes.appendStr(body));
    }
    if (type) {
        EXPECT_TRUE(req->m_contentType.setString(type));
    }
    return req;
}

} // namespace

TEST(FullRequestHead, ExactHeads) {
    // The rows pin down what depends on port and verb. Ports 443 with TLS and 80 without are left
    // out of Host, and 8080 is written. An empty body gives Content-Length: 0 for DELETE and PUT
    // but no such line for GET. A space becomes %20 in the path and + in the query, and the two
    // UTF-8 bytes of the last value become %C3%BC. Host names are put in lower case.
    struct Case {
        const char *verb, *path, *body, *type;
        int port;
        bool tls;
        const char *host;
        std::string head;
        int kind;
    } cases[] = {
        {"POST", "/p", "abc", "text/plain", 443, true, "h.test",
         "POST /p HTTP/1.1\r\nHost: h.test\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\n", kBodyBytes},
        {"GET", "/g", nullptr, nullptr, 80, false, "h.test", "GET /g HTTP/1.1\r\nHost: h.test\r\n\r\n", kBodyNone},
        {"DELETE", "/d", nullptr, nullptr, 8080, false, "H.Test",
         "DELETE /d HTTP/1.1\r\nHost: h.test:8080\r\nContent-Length: 0\r\n\r\n", kBodyNone},
        {"PUT", "/a b/c?x=1 2&y=\xC3\xBC", "", nullptr, 80, false, "h.test",
         "PUT /a%20b/c?x=1+2&y=%C3%BC HTTP/1.1\r\nHost: h.test\r\nContent-Length: 0\r\n\r\n", kBodyNone},
        // An IPv6 address is bracketed, so that its port stays apart from it.
        {"GET", "/6", nullptr, nullptr, 8080, false, "::1", "GET /6 HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", kBodyNone},
        {"GET", "/6", nullptr, nullptr, 80, false, "[FE80::1]", "GET /6 HTTP/1.1\r\nHost: [fe80::1]\r\n\r\n",
         kBodyNone},
    };
    for (const Case &c : cases) {
        std::unique_ptr<_svHttpRequest> req(request(c.verb, c.path, c.body, c.type));
        const Head h = generate(*req, c.port, c.tls, "", nullptr, false, c.host);
        ASSERT_TRUE(h.ok) << h.log;
        // The complete text is compared, so an extra field, a missing one or a changed order
        // fails.
        EXPECT_EQ(h.text, c.head);
        EXPECT_EQ(h.kind, c.kind) << c.head;
    }
}

TEST(FullRequestHead, FieldsAndContentTypeLines) {
    std::unique_ptr<_svHttpRequest> req(request("POST", "/j", "{}", "application/json"));
    LogNull log;
    req->setHeaderField("X-Trace", "7", false, log);
    req->setHeaderField("Accept", "application/json", false, log);
    req->setHeaderField("Content-Length", "999", false, log); // the body decides
    req->m_sendCharset = true;
    (void)req->m_charset.setString("utf-8");
    const Head h = generate(*req, 80);
    ASSERT_TRUE(h.ok) << h.log;
    // The order is the generator's own: X-Trace was set before Accept but comes out last.
    // Content-Length is 2, the size of the body {}, and not the 999 set by hand.
    EXPECT_EQ(h.text, "POST /j HTTP/1.1\r\nHost: h.test\r\nAccept: application/json\r\n"
                      "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\nX-Trace: 7\r\n\r\n");
}

TEST(FullRequestHead, ParametersGoInTheLineUnlessTheyAreTheBody) {
    struct Case {
        const char *verb, *type, *options;
        std::string line, contentLength;
        // The first two rows encode the parameters alike, but in different places: a=1&b=x%20y
        // goes in the line for GET and is the 11-byte body for POST. With SendQueryParamsInPath
        // the line takes them and the length drops to 0, although the kind stays kBodyParams. With
        // text/plain the length of 1 fits the value of a alone.
        int kind;
    } cases[] = {
        {"GET", nullptr, "", "GET /f?a=1&b=x%20y HTTP/1.1", "", kBodyNone},
        {"POST", nullptr, "", "POST /f HTTP/1.1", "Content-Length: 11", kBodyParams},
        {"POST", "application/x-www-form-urlencoded", "SendQueryParamsInPath", "POST /f?a=1&b=x%20y HTTP/1.1",
         "Content-Length: 0", kBodyParams},
        {"POST", "text/plain", "", "POST /f HTTP/1.1", "Content-Length: 1", kBodyBytes},
    };
    for (const Case &c : cases) {
        std::unique_ptr<_svHttpRequest> req(request(c.verb, "/f", nullptr, c.type));
        ASSERT_TRUE(req->addParam("a", "1") && req->addParam("b", "x y"));
        const Head h = generate(*req, 80, false, c.options);
        ASSERT_TRUE(h.ok) << h.log;
        EXPECT_EQ(h.text.substr(0, h.text.find("\r\n")), c.line);
        // The GET row leaves the length empty, which skips this check. It does not assert that the
        // field is absent.
        if (!c.contentLength.empty()) {
            EXPECT_NE(h.text.find(c.contentLength + "\r\n"), std::string::npos) << h.text;
        }
        EXPECT_EQ(h.kind, c.kind) << c.line;
    }
}

TEST(FullRequestHead, MultipartBoundaries) {
    // Matches 12 hyphens followed by 12 pairs of a zero and a digit, 36 characters in all. The
    // first group captures an optional quote and \1 demands the same at the end, so a boundary
    // quoted on one side does not match.
    const std::regex fresh("Content-Type: multipart/form-data; boundary=(\"?)-{12}(0[0-9]){12}\\1\r\n");
    for (const char *options : {"", "BoundaryQuotes"}) {
        std::unique_ptr<_svHttpRequest> req(request("POST", "/m", nullptr, "multipart/form-data"));
        ASSERT_TRUE(req->addParam("n", "v"));
        const Head h = generate(*req, 80, false, options);
        ASSERT_TRUE(h.ok) << h.log;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(h.text, m, fresh)) << h.text;
        // The captured quote has to be empty exactly when no option was given, which ties the
        // quotes to BoundaryQuotes.
        EXPECT_EQ(m[1].str().empty(), std::string(options).empty());
        EXPECT_EQ(h.kind, kBodyMultipartForm);
        EXPECT_NE(h.text.find("Content-Length: " + std::to_string(req->m_data.m_bodySize)), std::string::npos);
    }
    // A boundary named in the content type delimits the body too.
    std::unique_ptr<_svHttpRequest> req(request("POST", "/m", nullptr, "multipart/form-data; boundary=\"XyZ\""));
    ASSERT_TRUE(req->addParam("n", "v"));
    const Head h = generate(*req);
    ASSERT_TRUE(h.ok) << h.log;
    EXPECT_NE(h.text.find("Content-Type: multipart/form-data; boundary=\"XyZ\"\r\n"), std::string::npos);
    // The quotes belong to the header syntax. The header keeps them, but the stored boundary must
    // not contain them.
    EXPECT_EQ(codectest::text(req->m_data.m_boundary), "XyZ");
}

TEST(FullRequestHead, AbsoluteFormThroughAPlainProxy) {
    _clsHttpProxyClient proxy;
    proxy.setHttpProxyHostAndPort("127.0.0.1:3128");
    std::unique_ptr<_svHttpRequest> req(request("POST", "/p?q=1", "abc", "text/plain"));
    const Head plain = generate(*req, 80, false, "", &proxy);
    EXPECT_EQ(plain.text.substr(0, plain.text.find("\r\n")), "POST http://h.test/p?q=1 HTTP/1.1");
    // Inside a tunnel the proxy does not read the request, so the target returns to the plain
    // path. The same request object is used again, which also shows that the absolute form was not
    // written back into its path.
    const Head tunnelled = generate(*req, 443, true, "", &proxy, true);
    EXPECT_EQ(tunnelled.text.substr(0, tunnelled.text.find("\r\n")), "POST /p?q=1 HTTP/1.1");
}

// tchar (RFC 9110 section 5.6.2): visible ASCII but the delimiters, for every byte value.
TEST(FullRequestHead, TokenCharactersAreExactlyTchar) {
    const std::string delimiters = "\"(),/:;<=>?@[\\]{}";
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int c = 0; c < 256; ++c) {
        // The bounds exclude space (0x20), DEL (0x7f) and everything from 0x80 up. Of the 94
        // characters between them, 17 are delimiters, which leaves 77.
        const bool tchar = c > 0x20 && c < 0x7f && delimiters.find(static_cast<char>(c)) == std::string::npos;
        EXPECT_EQ(isHttpTokenChar(static_cast<uint8_t>(c)), tchar) << c;
    }
    EXPECT_TRUE(isHttpToken("X-Custom_Field.1~"));
    EXPECT_FALSE(isHttpToken(""));
    EXPECT_FALSE(isHttpToken("Bad\x80Name"));
}

TEST(FullRequestHead, NothingBreaksOutOfItsLine) {
    LogNull quiet;
    const char *const refusedField = "A refused header field keeps the request from being sent.";
    const char *const unsafeType = "The Content-Type, charset, boundary or Host contains a control character.";
    // The spoil function damages one part of an otherwise good request. The parameter row also
    // changes the verb and the type, since a parameter has to reach the request line to break it.
    struct Case {
        const char *what;
        std::function<void(_svHttpRequest &)> spoil;
        // The Host row expects the reason for a refused field, because the bad value is already
        // turned down when it is set. That refusal is remembered and makes the later generation
        // fail.
        const char *reason; // the error line that names the refusal
    } cases[] = {
        {"verb", [](_svHttpRequest &r) { r.setVerb("POST /x HTTP/1.1\r\nX:"); }, "The HTTP verb is not a valid token."},
        {"field value", [&](_svHttpRequest &r) { r.setHeaderField("X-A", "1\r\nX-B: 2", false, quiet); }, refusedField},
        {"field name", [&](_svHttpRequest &r) { r.setHeaderField("X A", "1", false, quiet); }, refusedField},
        {"content type", [](_svHttpRequest &r) { (void)r.m_contentType.setString("text/plain\nX-B: 2"); }, unsafeType},
        {"charset",
         [](_svHttpRequest &r) {
             r.m_sendCharset = true;
             (void)r.m_charset.setString("utf-8\r\nX-B: 2");
         },
         unsafeType},
        {"host", [&](_svHttpRequest &r) { r.setHeaderField("Host", "h\r\nX-B: 2", false, quiet); }, refusedField},
        {"name-value parameter in the line",
         [](_svHttpRequest &r) {
             r.setVerb("GET");
             (void)r.m_contentType.setString("text/namevalue");
             (void)r.addParam("a", "1 HTTP/1.1\r\nX-B: 2");
         },
         "The request target contains a space or a control character."},
    };
    // Unspoiled, the same request goes out: each refusal below is the spoiled part's.
    std::unique_ptr<_svHttpRequest> clean(request("POST", "/p", "abc", "text/plain"));
    EXPECT_TRUE(generate(*clean).ok);
    for (const Case &c : cases) {
        std::unique_ptr<_svHttpRequest> req(request("POST", "/p", "abc", "text/plain"));
        c.spoil(*req);
        const Head h = generate(*req);
        EXPECT_FALSE(h.ok) << c.what << "\n" << h.text;
        // The reason is checked as well, so that a request refused for some other cause does not
        // pass for the right one.
        EXPECT_NE(h.log.find(c.reason), std::string::npos) << c.what << "\n" << h.log;
    }
}
