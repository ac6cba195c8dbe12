// HTTP through a real proxy (tinyproxy) to nginx, the proxy named by the environment when the client
// is told to use the user's proxy: plain requests in absolute form (http_proxy before HTTP_PROXY) with
// the same bytes as a direct fetch, and HTTPS in a CONNECT tunnel (https_proxy) whose TLS is the
// target's, verified against its name.
#include <cstdlib>
#include <fstream>

#include "http/httptest.h"
#include "http/nginxpeer.h"
#include "sdk/core/clsbindata.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::utf8;

namespace {

// Sets an environment variable for the length of a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::string &value) : m_name(name) {
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once setenv changes the variable. The environment belongs to the whole process, so the
        // change is visible outside this scope's code as well.
        if (const char *old = std::getenv(name)) {
            m_had = true;
            m_old = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    // Scopes that overlap are undone in reverse order of declaration, so two of them on the same
    // name would still end with the first value.
    ~ScopedEnv() {
        if (m_had)
            ::setenv(m_name, m_old.c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char *m_name;
    // Tells a variable that was unset from one that was set to an empty string, since the
    // destructor treats the two differently.
    bool m_had = false;
    std::string m_old;
};

// tinyproxy on a free loopback port, allowing CONNECT to the given port.
bool startTinyproxy(testsupport::TempDir &dir, testsupport::Peer &proxy, int connectPort, int *port) {
    *port = testsupport::freeTcpPort();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // tinyproxy reads the file. ConnectPort limits CONNECT to the one port given, which is needed
    // because nginx's HTTPS port is known only at run time.
    std::ofstream(dir.file("tinyproxy.conf"))
        << "Port " << *port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 10\n"
        << "ConnectPort " << connectPort << "\n";
    // With -d tinyproxy stays in the foreground and writes its log to its output, which the tests
    // search later.
    return proxy.start("tinyproxy -d -c " + dir.file("tinyproxy.conf"), *port);
}

} // namespace

TEST(ThroughTinyproxy, TheUsersProxyCarriesPlainRequests) {
    SKIP_WITHOUT_PEER("tinyproxy");
    httptest::NginxPeer nginx;
    std::string why;
    if (!nginx.start({3}, &why)) {
        SKIP_OR_FAIL() << why;
    }
    testsupport::TempDir dir;
    const int port = testsupport::freeTcpPort();
    // No ConnectPort here, since plain requests reach the proxy in absolute form and need no
    // tunnel.
    std::ofstream(dir.file("tinyproxy.conf")) << "Port " << port
                                              << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\n"
                                                 "MaxClients 10\n";
    testsupport::Peer proxy;
    ASSERT_TRUE(proxy.start("tinyproxy -d -c " + dir.file("tinyproxy.conf"), port)) << proxy.output();

    ScopedEnv lower("http_proxy", "http://127.0.0.1:" + std::to_string(port) + "/");
    // The test starts nothing on port 1, so a client that preferred the upper-case name would fail
    // to connect.
    ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:1/"); // the lower-case name wins
    ClsHttp *http = ClsHttp::createNewObject();
    http->m_useBrowserProxy = true;
    // The second path is a redirect chain that ends at /chain3/3, so each hop has to go through
    // the proxy as well. Its final text is no file on disk, which is why the expected bytes are
    // chosen by path below.
    for (const char *path : {"/ticket.pdf", "/chain3/0", "/text.txt"}) {
        ClsBinData *bd = ClsBinData::createNewObject();
        XString url(nginx.url(path).c_str());
        const bool ok = http->QuickGetBd(url, *bd, nullptr);
        XString log;
        http->get_LastErrorText(log);
        ASSERT_TRUE(ok) << path << "\n" << utf8(log);
        // A direct fetch would bring back the same bytes, so the log line is what shows that the
        // proxy was used.
        EXPECT_NE(utf8(log).find("Opening connection through an HTTP proxy."), std::string::npos) << utf8(log);
        const std::string want =
            std::string(path) == "/chain3/0" ? "end of chain 3\n" : testsupport::readFile(nginx.file(path + 1));
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not a whole PDF. The
        // string is built with an explicit size because the body may contain NUL bytes.
        EXPECT_TRUE(std::string(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize()) == want)
            << path;
        bd->decRefCount();
    }
    http->decRefCount();
    // The proxy saw absolute-form requests; nginx got them from the proxy.
    EXPECT_NE(proxy.output().find("Request (file descriptor"), std::string::npos);
    // nginx.url gives the full URL, so this matches only a request line with scheme, host and port
    // in it. A request line with just the path would not be found.
    EXPECT_NE(proxy.output().find("GET " + nginx.url("/ticket.pdf") + " HTTP/1.1"), std::string::npos)
        << proxy.output();
    bool sawChainEnd = false;
    // nginx logs the path alone, because the proxy turns the absolute URL into origin form before
    // passing the request on.
    for (const auto &e : nginx.accessLog(5))
        sawChainEnd = sawChainEnd || e.request == "GET /chain3/3 HTTP/1.1";
    EXPECT_TRUE(sawChainEnd);
}

TEST(ThroughTinyproxy, HttpsTakesATunnelThroughTheUsersProxy) {
    SKIP_WITHOUT_PEER("tinyproxy");
    httptest::NginxPeer nginx;
    std::string why;
    if (!nginx.start({1}, &why)) {
        SKIP_OR_FAIL() << why;
    }
    const std::string origin = nginx.httpsUrl("");
    const int httpsPort = std::atoi(origin.c_str() + origin.rfind(':') + 1);
    testsupport::TempDir dir;
    testsupport::Peer proxy;
    int port = 0;
    ASSERT_TRUE(startTinyproxy(dir, proxy, httpsPort, &port)) << proxy.output();
    // Must stay in scope during the fetch: the client is told below to verify the certificate, and
    // the server's chain leads to this test CA.
    testsupport::TrustedTestRoot root(nginx.caFile());
    ASSERT_TRUE(root.ok);

    ScopedEnv https("https_proxy", "http://127.0.0.1:" + std::to_string(port) + "/");
    // Using this variable for an https URL would lead to port 1, where the test runs no proxy, and
    // the fetch would fail.
    ScopedEnv plain("http_proxy", "http://127.0.0.1:1/"); // not the one for https
    ClsHttp *http = ClsHttp::createNewObject();
    http->m_useBrowserProxy = true;
    http->m_requireSslCertVerify = true;
    ClsBinData *bd = ClsBinData::createNewObject();
    XString url(nginx.httpsUrl("/ticket.pdf").c_str());
    const bool ok = http->QuickGetBd(url, *bd, nullptr);
    XString log;
    http->get_LastErrorText(log);
    // EXPECT and not ASSERT, so that the objects are still released and the proxy's output is
    // still checked after a failed fetch.
    EXPECT_TRUE(ok) << utf8(log);
    EXPECT_NE(utf8(log).find("Opening connection through an HTTP proxy."), std::string::npos) << utf8(log);
    EXPECT_TRUE(std::string(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize()) ==
                testsupport::readFile(nginx.file("ticket.pdf")));
    bd->decRefCount();
    http->decRefCount();
    // CONNECT names only host and port. The path travels inside TLS, so the proxy does not see
    // /ticket.pdf.
    EXPECT_NE(proxy.output().find("CONNECT localhost:" + std::to_string(httpsPort) + " HTTP/1.1"), std::string::npos)
        << proxy.output();
    const auto entries = nginx.accessLog(1);
    // An ASSERT, because the next lines index the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].request, "GET /ticket.pdf HTTP/1.1");
    // Shows that the request arrived on the TLS listener and not on nginx's plain port.
    EXPECT_EQ(entries[0].port, httpsPort);
}
