// Basic credentials against nginx's auth_basic (pre-emptive over TLS, refused over plain HTTP
// unless asked for), proxy Basic through tinyproxy, and credentials that stay with their host
// across a redirect.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "http/nginxpeer.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using httptest::utf8;

namespace {

const char *const kBasicUser = "ticket";
const char *const kBasicPassword = "s3cret-P@ss";
const char *const kBasicCredentials = "dGlja2V0OnMzY3JldC1QQHNz"; // base64("ticket:s3cret-P@ss")

void useLogin(Client &http, const char *user, const char *password) {
    XString u(user), p(password);
    http->setLogin(u);
    http->setPassword(p);
}

// The status of a quick GET, its body in body.
int quickGet(Client &http, const std::string &url, std::string &body) {
    XString u(url.c_str()), out;
    (void)http->QuickGetStr(u, out, nullptr); // a 4xx is a failure of the method; its status tells
    body = utf8(out);
    return http->get_LastStatus();
}

std::string accessStatuses(const httptest::NginxPeer &nginx, size_t expected) {
    std::string out;
    for (const auto &e : nginx.accessLog(expected))
        out += std::to_string(e.status) + " ";
    return out;
}

} // namespace

class NginxBasic : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("nginx");
        std::string why;
        if (!nginx_.start({}, &why, false, true)) {
            SKIP_OR_FAIL() << why;
        }
        small_ = testsupport::readFile(nginx_.file("small.html"));
    }
    httptest::NginxPeer nginx_;
    std::string small_;
};

TEST_F(NginxBasic, PreemptiveOverTlsWithoutA401) {
    Client http;
    useLogin(http, kBasicUser, kBasicPassword);
    std::string body;
    EXPECT_EQ(quickGet(http, nginx_.httpsUrl("/basic/small.html"), body), 200) << http.lastError();
    EXPECT_EQ(body, small_);
    EXPECT_EQ(accessStatuses(nginx_, 1), "200 ");
    EXPECT_EQ(http.lastError().find(kBasicCredentials), std::string::npos);
}

TEST_F(NginxBasic, PlainHttpOnlyWhenAskedFor) {
    Client http;
    useLogin(http, kBasicUser, kBasicPassword);
    std::string body;
    EXPECT_EQ(quickGet(http, nginx_.url("/basic/small.html"), body), 401);
    EXPECT_TRUE(
        http.logHas("Cannot automatically choose non-secure Basic authentication for non-SSL/TLS connections.."))
        << http.lastError();
    EXPECT_TRUE(http.logHas("Set the BasicAuth property to explicitly request Basic authentication"));
    EXPECT_EQ(accessStatuses(nginx_, 1), "401 ");

    ASSERT_TRUE(http->m_control.m_authMethod.setString("basic"));
    EXPECT_EQ(quickGet(http, nginx_.url("/basic/small.html"), body), 200) << http.lastError();
    EXPECT_EQ(body, small_);
    EXPECT_EQ(accessStatuses(nginx_, 2), "401 200 ");

    // The full road sends the same.
    XString url(nginx_.url("/basic/small.html").c_str()), json("{}");
    httptest::Response resp(http->PostJson(url, json, nullptr));
    ASSERT_TRUE(resp) << http.lastError();
    EXPECT_NE(resp->get_StatusCode(), 401);
}

TEST_F(NginxBasic, SideBySideWithCurl) {
    if (!testsupport::haveProgram("curl")) SKIP_OR_FAIL() << "curl is not installed";
    int rc = -1;
    const std::string curlBody =
        testsupport::runCommand("curl -s -k --basic -u " + std::string(kBasicUser) + ":" + kBasicPassword + " " +
                                    nginx_.httpsUrl("/basic/small.html"),
                                &rc);
    ASSERT_EQ(rc, 0);
    Client http;
    useLogin(http, kBasicUser, kBasicPassword);
    std::string body;
    EXPECT_EQ(quickGet(http, nginx_.httpsUrl("/basic/small.html"), body), 200);
    EXPECT_EQ(body, curlBody);
    EXPECT_EQ(accessStatuses(nginx_, 2), "200 200 ");
}

TEST(ProxyBasic, TinyproxyAsksAndTheRetryCarriesTheCredentials) {
    SKIP_WITHOUT_PEER("tinyproxy");
    httptest::NginxPeer nginx;
    std::string why;
    if (!nginx.start({}, &why)) {
        SKIP_OR_FAIL() << why;
    }
    testsupport::TempDir dir;
    const int port = testsupport::freeTcpPort();
    std::ofstream(dir.file("tinyproxy.conf"))
        << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 10\n"
        << "BasicAuth proxyuser proxy-pass\n";
    testsupport::Peer proxy;
    ASSERT_TRUE(proxy.start("tinyproxy -d -c " + dir.file("tinyproxy.conf"), port)) << proxy.output();
    const std::string proxyUrl = "127.0.0.1:" + std::to_string(port);

    Client http;
    http->setHttpProxyHostAndPort(proxyUrl.c_str());
    XString user("proxyuser"), password("proxy-pass");
    http->put_HttpProxyUsername(user);
    http->put_HttpProxyPassword(password);
    std::string body;
    EXPECT_EQ(quickGet(http, nginx.url("/small.html"), body), 200) << http.lastError();
    EXPECT_EQ(body, testsupport::readFile(nginx.file("small.html")));
    EXPECT_TRUE(http.logHas("Retrying the HTTP request with the indicated proxy authentication method."));
    EXPECT_TRUE(http.logHas("Adding Basic Proxy Authentication Header")) << http.lastError();
    EXPECT_EQ(http.lastError().find("cHJveHl1c2VyOnByb3h5LXBhc3M"), std::string::npos);

    if (!testsupport::haveProgram("curl")) return;
    int rc = -1;
    const std::string curlBody = testsupport::runCommand(
        "curl -s -x http://proxyuser:proxy-pass@" + proxyUrl + " " + nginx.url("/small.html"), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(curlBody, body);
}

TEST(CredentialsStayWithTheirHost, ARedirectToAnotherHostCarriesNone) {
    // The second server is reached under another name of the same machine.
    std::string second;
    ScriptedServer other({[&](ServerConn &c) {
        second = c.readHead();
        c.send(response("HTTP/1.1 401 Unauthorized",
                        {"WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "Content-Length: 0"}, ""));
    }});
    std::string first;
    const std::string target = "http://localhost:" + std::to_string(other.port()) + "/elsewhere";
    ScriptedServer origin({[&](ServerConn &c) {
        first = c.readHead();
        c.send(response("HTTP/1.1 302 Found", {"Location: " + target, "Content-Length: 0"}, ""));
    }});
    Client http;
    useLogin(http, kBasicUser, kBasicPassword);
    ASSERT_TRUE(http->m_control.m_authMethod.setString("basic"));
    std::string body;
    EXPECT_EQ(quickGet(http, origin.url("/start"), body), 401) << http.lastError();
    EXPECT_NE(first.find("Authorization: Basic "), std::string::npos) << first;
    EXPECT_EQ(second.find("Authorization"), std::string::npos) << second;
    EXPECT_EQ(other.accepted(), 1);
    EXPECT_TRUE(http.logHas("Not answering the 401")) << http.lastError();
}
