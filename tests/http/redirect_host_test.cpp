// A request with a body redirected to another authority names that authority in its Host field,
// so that the right site answers and the cookies it sets are kept for it. nginx serves two sites on
// one port, told apart by the Host field alone, under two names that a wrapped resolver points at
// 127.0.0.1 (the test runs again in a child for that). A Host the application set names the first
// authority only: it goes out again when the redirect stays there, and not when it leaves.
#include <fstream>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"

using namespace sarvik;
using httptest::Client;
using httptest::Response;
using httptest::utf8;

namespace {

// tests/peers/nginx_vhosts.conf.in on a free port.
class VirtualHosts {
public:
    bool start(std::string *why) {
        *why = testsupport::missingPeer("nginx");
        if (!why->empty()) return false;
        m_port = testsupport::freeTcpPort();
        std::string conf = testsupport::readFile(testsupport::peerScript("nginx_vhosts.conf.in"));
        for (const auto &[key, value] : {std::pair<std::string, std::string>{"@WORK@", m_work.path()},
                                         std::pair<std::string, std::string>{"@PORT@", std::to_string(m_port)}})
            for (size_t at; (at = conf.find(key)) != std::string::npos;)
                conf.replace(at, key.size(), value);
        std::ofstream(m_work.file("nginx.conf")) << conf;
        if (m_nginx.start("nginx -p " + m_work.path() + " -c " + m_work.file("nginx.conf") + " -e stderr", m_port))
            return true;
        *why = "nginx did not start: " + m_nginx.output();
        return false;
    }
    // "quorvel-first.test:PORT" and the like.
    std::string authority(const std::string &host) const { return host + ":" + std::to_string(m_port); }
    std::string url(const std::string &host, const std::string &path) const {
        return "http://" + authority(host) + path;
    }

private:
    testsupport::TempDir m_work;
    testsupport::Peer m_nginx;
    int m_port = 0;
};

std::string quickText(Client &http, const std::string &url) {
    XString u(url.c_str()), out;
    EXPECT_TRUE(http->QuickGetStr(u, out, nullptr)) << url << "\n" << http.lastError();
    return utf8(out);
}

} // namespace

// Runs in a child whose resolver knows both names (see HostAndCookiesFollowTheAuthority); CTest
// never runs it alone.
TEST(RedirectHostProbe, HostAndCookiesFollowTheAuthority) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that HostAndCookiesFollowTheAuthority starts";
    VirtualHosts sites;
    std::string why;
    if (!sites.start(&why)) {
        SKIP_OR_FAIL() << why;
    }
    const std::string first = sites.authority("quorvel-first.test"), second = sites.authority("quorvel-second.test"),
                      alias = sites.authority("alias.quorvel-first.test");
    struct Case {
        const char *name;
        const char *path;                         // on the first site
        std::string host;                         // the Host the application sets, "" for none
        std::string body;                         // the final answer: who answered, the Host it saw, and for what
        const char *firstCookies, *secondCookies; // what each site gets back afterwards
    };
    const Case cases[] = {
        {"to the second site", "/start", "", "second saw " + second + " for /landing?from=" + first, "entry=first",
         "site=second"},
        {"to the second site, the first one's Host set", "/start", alias,
         "second saw " + second + " for /landing?from=" + alias, "entry=first", "site=second"},
        {"within the first site, its Host set", "/again", alias, "first saw " + alias + " for /landing?from=" + alias,
         "site=first", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client http;
        XString memory("memory");
        http->setCookieDir(memory);
        if (!c.host.empty()) {
            XString name("Host"), value(c.host.c_str());
            http->SetRequestHeader(name, value);
        }
        XString url(sites.url("quorvel-first.test", c.path).c_str()), json("{\"seat\":12}");
        Response r(http->PostJson(url, json, nullptr));
        ASSERT_TRUE(r) << http.lastError();
        XString body;
        EXPECT_TRUE(r->BodyStr(body));
        EXPECT_EQ(utf8(body), c.body);
        EXPECT_EQ(r->get_StatusCode(), 200);
        http->removeRequestHeader("Host");
        EXPECT_EQ(quickText(http, sites.url("quorvel-first.test", "/cookies")), c.firstCookies);
        EXPECT_EQ(quickText(http, sites.url("quorvel-second.test", "/cookies")), c.secondCookies);
    }
}

TEST(RedirectHost, HostAndCookiesFollowTheAuthority) {
    SKIP_WITHOUT_PEER("nginx");
    std::string why;
    const int rc =
        testsupport::runSelfWithHosts("RedirectHostProbe.HostAndCookiesFollowTheAuthority",
                                      {"127.0.0.1 quorvel-first.test", "127.0.0.1 quorvel-second.test"}, &why);
    if (rc == -1 && !why.empty()) {
        SKIP_OR_FAIL() << why;
    }
    EXPECT_EQ(rc, 0);
}
