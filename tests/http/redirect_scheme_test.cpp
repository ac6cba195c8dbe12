// A redirect is followed only to an http or https URL: a Location naming another scheme ("file:",
// "ftp:", "javascript:", a drive letter) is refused with a clear error on both roads, never joined to
// the current URL as a relative path, and nothing more is requested. Relative references (also one
// whose first segment begins with "http"), and http URLs written in capitals, are still followed.
#include "common/testsupport.h"
#include "http/httptest.h"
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

constexpr const char *kSchemeRefused = "A redirect to a scheme other than http or https is refused.";

struct RedirectRun {
    bool ok = false;
    std::string body;
    std::string followedTo; // the request line the redirect led to; "" when none came
    std::string log;
};

// One call, on the full road (PostJson) or the quick one (QuickGetStr), to a server whose first
// answer is a 302 to the location ("@" stands for the server's own origin, in capitals) and whose
// second answers "followed".
RedirectRun followLocation(const std::string &location, bool fullRoad) {
    RedirectRun run;
    ScriptedServer server(
        {[&](ServerConn &c) {
             c.readRequest();
             std::string value = location;
             const size_t at = value.find('@');
             if (at != std::string::npos) value.replace(at, 1, "HTTP://127.0.0.1:" + std::to_string(server.port()));
             c.send(response("HTTP/1.1 302 Found", {"Location: " + value, "Content-Length: 5"}, "moved"));
             c.clientClosed();
         },
         [&](ServerConn &c) {
             const std::string request = c.readRequest();
             run.followedTo = request.substr(0, request.find("\r\n"));
             c.send(ok200("followed"));
             c.clientClosed();
         }});
    Client http;
    XString url(server.url("/tickets/start").c_str());
    if (fullRoad) {
        XString json("{\"seat\":12}");
        Response r(http->PostJson(url, json, nullptr));
        run.ok = r != nullptr;
        XString body;
        if (r) (void)r->BodyStr(body);
        run.body = utf8(body);
    } else {
        XString out;
        run.ok = http->QuickGetStr(url, out, nullptr);
        run.body = utf8(out);
    }
    run.log = http.lastError();
    return run;
}

} // namespace

TEST(RedirectSchemes, OnlyHttpAndHttpsAreFollowed) {
    struct Case {
        const char *location;
        const char *followedTo; // the request line, null: refused
    };
    const Case cases[] = {
        {"file:///etc/passwd", nullptr},
        {"FILE:/etc/passwd", nullptr},
        {"ftp://127.0.0.1/tickets/t.pdf", nullptr},
        {"javascript:alert(1)", nullptr},
        {"c:/tickets/t.pdf", nullptr},
        {"x-app+1.0:open", nullptr},
        {"@/tickets/end", "GET /tickets/end HTTP/1.1"},
        {"end?from=ftp://elsewhere", "GET /tickets/end?from=ftp://elsewhere HTTP/1.1"},
        {"httpdocs/end", "GET /tickets/httpdocs/end HTTP/1.1"},
    };
    for (const Case &c : cases) {
        for (const bool fullRoad : {false, true}) {
            SCOPED_TRACE(std::string(c.location) + (fullRoad ? " / PostJson" : " / QuickGetStr"));
            const RedirectRun run = followLocation(c.location, fullRoad);
            if (c.followedTo) {
                EXPECT_TRUE(run.ok) << run.log;
                EXPECT_EQ(run.body, "followed");
                // A 302 answering a POST repeats it as the client's redirect verb, a GET.
                EXPECT_EQ(run.followedTo, c.followedTo);
                EXPECT_EQ(run.log.find(kSchemeRefused), std::string::npos) << run.log;
            } else {
                EXPECT_FALSE(run.ok);
                EXPECT_EQ(run.followedTo, "") << "nothing more is requested";
                EXPECT_NE(run.log.find(kSchemeRefused), std::string::npos) << run.log;
                EXPECT_NE(run.log.find("Failed to get redirect URL."), std::string::npos) << run.log;
            }
        }
    }
}
