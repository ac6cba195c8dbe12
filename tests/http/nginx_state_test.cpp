// Cookies and the response cache against nginx: the Cookie line nginx receives after its own
// Set-Cookie answers, and the requests nginx's access log shows behind cached quick GETs.
#include "common/testsupport.h"
#include "http/httptest.h"
#include "http/nginxpeer.h"
#include "platform/os/wallclock.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::NginxPeer;

namespace {

std::string quickGet(Client &http, const std::string &url) {
    XString u(url.c_str()), out;
    EXPECT_TRUE(http->QuickGetStr(u, out, nullptr)) << http.lastError();
    return httptest::utf8(out);
}

// The statuses nginx logged for a path, in order.
std::vector<int> statusesOf(const NginxPeer &nginx, const std::string &path, size_t expectedEntries) {
    std::vector<int> out;
    for (const auto &e : nginx.accessLog(expectedEntries))
        if (e.request == "GET " + path + " HTTP/1.1") out.push_back(e.status);
    return out;
}

} // namespace

TEST(NginxCookies, TheNextRequestCarriesWhatTheServerSet) {
    START_NGINX(nginx, {});
    platform::FixedWallClock clock(platform::wallClockUnixMs());
    platform::ScopedWallClock scoped(&clock);
    for (const char *dir : {"", "memory"}) {
        testsupport::TempDir jars;
        Client http;
        XString d;
        d.appendUtf8(*dir ? dir : jars.path().c_str());
        http->setCookieDir(d);
        EXPECT_EQ(quickGet(http, nginx.url("/cookie/set")), "set\n");
        // Not sent: the Secure one in clear, the expired and deleted ones, the foreign domain's.
        EXPECT_EQ(quickGet(http, nginx.url("/cookie/echo")), "sid=abc; short=1; host=1") << dir;
        EXPECT_EQ(quickGet(http, nginx.url("/cookie/a/echo")), "sid=abc; short=1; deep=1; host=1") << dir;
        clock.set(clock.nowUnixMs() + 61 * 1000);
        EXPECT_EQ(quickGet(http, nginx.url("/cookie/echo")), "sid=abc; host=1") << dir;
        EXPECT_EQ(quickGet(http, nginx.url("/cookie/logout")), "bye\n");
        EXPECT_EQ(quickGet(http, nginx.url("/cookie/echo")), "host=1") << dir;

        // A second client on the same directory shares the jar; memory jars stay with their client.
        Client other;
        other->setCookieDir(d);
        EXPECT_EQ(quickGet(other, nginx.url("/cookie/echo")), *dir ? "" : "host=1") << dir;
    }
}

TEST(NginxCache, FreshEntriesSpareRequestsAndStaleOnesAreRevalidated) {
    START_NGINX(nginx, {});
    platform::FixedWallClock clock(platform::wallClockUnixMs());
    platform::ScopedWallClock scoped(&clock);
    testsupport::TempDir root;
    Client http;
    XString r;
    r.appendUtf8(root.path().c_str());
    http->AddCacheRoot(r);
    http->setCacheLookup(true);
    http->setCacheStore(true);
    struct Case {
        const char *path;
        size_t requests; // for two GETs
    } cases[] = {{"/cache/maxage", 1},  {"/cache/public", 1},    {"/cache/expires", 1},     {"/cache/nostore", 2},
                 {"/cache/private", 2}, {"/cache/etag.html", 1}, {"/cache/lastmod.html", 1}};
    size_t entries = 0;
    for (const Case &k : cases) {
        const std::string first = quickGet(http, nginx.url(k.path));
        EXPECT_EQ(quickGet(http, nginx.url(k.path)), first) << k.path;
        entries += k.requests;
        EXPECT_EQ(statusesOf(nginx, k.path, entries).size(), k.requests) << k.path;
    }
    clock.set(clock.nowUnixMs() + 61 * 1000);
    for (const char *path : {"/cache/etag.html", "/cache/lastmod.html"}) {
        EXPECT_EQ(quickGet(http, nginx.url(path)), "<html><body>tickets</body></html>") << path;
        EXPECT_EQ(http->get_LastStatus(), 200);
        EXPECT_EQ(statusesOf(nginx, path, ++entries), (std::vector<int>{200, 304})) << path;
    }
}
