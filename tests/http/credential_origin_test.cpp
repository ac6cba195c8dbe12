// Credentials go only to the origin (scheme, host and port) they were given for: a redirect to
// another port of the same host carries none of them, and a redirect through another host leaves
// what the application set in place for its later calls to the first origin. Each credential
// (an Authorization field the application set, a Basic login, a bearer token) on both roads.

#include <mutex>

#include "http/httptest.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"

using namespace sarvik;
using httptest::Client;
using httptest::ok200;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;

namespace {

enum class Credential { ApplicationField, BasicLogin, BearerToken };
enum class Road { Quick, Full };

struct Given {
    const char *name;
    Credential credential;
    // The line ends before and after are included, so a search for it finds only a complete field
    // with exactly this value.
    const char *line; // the field as it goes out
};

const Given kGiven[] = {
    {"the application's Authorization field", Credential::ApplicationField, "\r\nAuthorization: Token app-secret\r\n"},
    {"a Basic login", Credential::BasicLogin, "\r\nAuthorization: Basic YWxpY2U6cHc=\r\n"},
    {"a bearer token", Credential::BearerToken, "\r\nAuthorization: Bearer tok-123\r\n"},
};

// The values set here and the lines in kGiven belong together; change one and the other has to
// follow. A failed ASSERT returns from this function only, and the calling test goes on.
void give(Client &http, Credential credential) {
    switch (credential) {
    case Credential::ApplicationField: {
        XString name("Authorization"), value("Token app-secret");
        http->SetRequestHeader(name, value);
        break;
    }
    case Credential::BasicLogin: {
        XString login("alice"), password("pw");
        // The Basic line takes three settings: the name and password it encodes, and the method
        // that selects it.
        http->setLogin(login);
        http->setPassword(password);
        ASSERT_TRUE(http->m_control.m_authMethod.setString("basic"));
        break;
    }
    case Credential::BearerToken:
        ASSERT_TRUE(http->m_control.m_bearerToken.setString("tok-123"));
        break;
    }
}

// One call on either road; the body of its final answer.
std::string call(Client &http, Road road, const std::string &url) {
    // Both roads give back the body, which tells a test which server answered last after any
    // redirect. A full response may be null after a failure, so it is checked before its body is
    // read.
    XString u(url.c_str());
    if (road == Road::Quick) {
        XString out;
        EXPECT_TRUE(http->QuickGetStr(u, out, nullptr)) << http.lastError();
        return utf8(out);
    }
    XString json("{}"), body;
    httptest::Response r(http->PostJson(u, json, nullptr));
    EXPECT_TRUE(r) << http.lastError();
    if (r) {
        EXPECT_TRUE(r->BodyStr(body));
    }
    return utf8(body);
}

// A keep-alive server that answers the n-th request it gets (on any of its connections) with
// answer(n) and keeps every request.
struct Recorder {
    // The order of these members matters. The server comes last, so the lock, the list and the
    // answer function exist before a connection can call serve, and it is destroyed first, before
    // anything serve uses.
    std::mutex mutex;
    std::vector<std::string> requests;
    std::function<std::string(size_t)> answer;
    // One handler for each connection, three in all; they are the same because a client may reuse
    // a connection or open another.
    ScriptedServer server{{[this](ServerConn &c) { serve(c); }, [this](ServerConn &c) { serve(c); },
                           [this](ServerConn &c) { serve(c); }}};

    explicit Recorder(std::function<std::string(size_t)> a) : answer(std::move(a)) {}
    void serve(ServerConn &c) {
        for (;;) {
            const std::string request = c.readRequest();
            // An empty request means that nothing more comes on this connection, which ends the
            // loop.
            if (request.empty()) return;
            size_t n;
            {
                // The lock covers the list and the choice of n, so two connections cannot get the
                // same number. The answer is made and sent outside it.
                std::lock_guard<std::mutex> lock(mutex);
                requests.push_back(request);
                n = requests.size() - 1;
            }
            c.send(answer(n));
        }
    }
    // Returns a copy made under the lock. A request that never came reads as "", which holds no
    // Authorization either, so the tests also check the body to show that the second server was
    // really reached.
    std::string request(size_t n) {
        std::lock_guard<std::mutex> lock(mutex);
        return n < requests.size() ? requests[n] : std::string();
    }
};

std::string redirectTo(const std::string &location) {
    // The zero length tells a keep-alive client that no body follows, so it can go on at once.
    return response("HTTP/1.1 302 Found", {"Location: " + location, "Content-Length: 0"}, "");
}

} // namespace

TEST(CredentialOrigin, AnotherPortOfTheSameHostGetsNone) {
    for (Road road : {Road::Quick, Road::Full}) {
        for (const Given &g : kGiven) {
            SCOPED_TRACE(std::string(g.name) + (road == Road::Quick ? ", quick road" : ", full road"));
            // This server is started first because the redirect needs its port. Both run under the
            // same host name, so only the port tells the two origins apart.
            Recorder other([](size_t) { return ok200("other port"); });
            const std::string target = other.server.url("/landing");
            Recorder origin([&](size_t) { return redirectTo(target); });
            Client http;
            give(http, g.credential);
            EXPECT_EQ(call(http, road, origin.server.url("/start")), "other port");
            // Shows that the credential was in use at all; without this check a client that never
            // sent it would pass the next one.
            EXPECT_NE(origin.request(0).find(g.line), std::string::npos) << origin.request(0);
            EXPECT_EQ(other.request(0).find("Authorization"), std::string::npos) << other.request(0);
        }
    }
}

TEST(CredentialOrigin, ALaterCallToTheFirstOriginStillCarriesThem) {
    for (Road road : {Road::Quick, Road::Full}) {
        for (const Given &g : kGiven) {
            SCOPED_TRACE(std::string(g.name) + (road == Road::Quick ? ", quick road" : ", full road"));
            Recorder other([](size_t) { return ok200("other host"); });
            const std::string target = "http://localhost:" + std::to_string(other.server.port()) + "/landing";
            // Only the first request is redirected. The call to /again is request 1, is answered
            // here, and has to carry the credential again without the application setting it anew.
            Recorder origin([&](size_t n) { return n == 0 ? redirectTo(target) : ok200("first host"); });
            Client http;
            give(http, g.credential);
            EXPECT_EQ(call(http, road, origin.server.url("/start")), "other host");
            EXPECT_EQ(other.request(0).find("Authorization"), std::string::npos) << other.request(0);
            EXPECT_EQ(call(http, road, origin.server.url("/again")), "first host");
            EXPECT_NE(origin.request(1).find(g.line), std::string::npos) << origin.request(1);
        }
    }
}

// A request object's own Authorization field stays in it for its next call.
TEST(CredentialOrigin, ARequestObjectKeepsItsField) {
    Recorder other([](size_t) { return ok200("other host"); });
    const std::string target = "http://localhost:" + std::to_string(other.server.port()) + "/landing";
    Recorder origin([&](size_t n) { return n == 0 ? redirectTo(target) : ok200("first host"); });
    Client http;
    // A counted object: the reference from createNewObject is given back by decRefCount at the
    // end, after both calls have used it.
    ClsHttpRequest *req = ClsHttpRequest::createNewObject();
    ASSERT_NE(req, nullptr);
    LogNull quiet;
    req->request().setHeaderField("Authorization", "Token request-secret", false, quiet);
    XString domain("127.0.0.1");
    // Two calls with the same request object: the first is redirected and ends at the other host,
    // the second is answered by the origin. The field left out on the redirect must still be in
    // the object for that second call.
    for (const char *answer : {"other host", "first host"}) {
        httptest::Response r(http->SynchronousRequest(domain, origin.server.port(), false, *req, nullptr));
        ASSERT_TRUE(r) << http.lastError();
        XString body;
        EXPECT_TRUE(r->BodyStr(body));
        EXPECT_EQ(utf8(body), answer);
    }
    EXPECT_EQ(other.request(0).find("Authorization"), std::string::npos) << other.request(0);
    EXPECT_NE(origin.request(1).find("\r\nAuthorization: Token request-secret\r\n"), std::string::npos)
        << origin.request(1);
    req->decRefCount();
}
