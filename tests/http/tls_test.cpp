// HTTPS on the quick road: against nginx with curl as the reference, the saved TLS session offered
// to a new connection (visible in nginx's $ssl_session_reused on a TLS 1.2 listener, and never a
// TLS 1.3 session, nor one the server renegotiated), certificate refusal when verification is on,
// a body without length that needs the server's close_notify, and a redirect that needs no body.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "http/httptest.h"
#include "http/nginxpeer.h"
#include "sdk/core/clsbindata.h"
#include "sdk/http/clshttp.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"

using namespace sarvik;
using httptest::utf8;

namespace {

struct Fetched {
    bool ok;
    int status;
    std::string body, log;
};

Fetched quickGet(ClsHttp &http, const std::string &url) {
    ClsBinData *bd = ClsBinData::createNewObject();
    XString u(url.c_str()), log;
    Fetched f;
    f.ok = http.QuickGetBd(u, *bd, nullptr);
    f.status = http.get_LastStatus();
    f.body.assign(reinterpret_cast<const char *>(bd->bytes().getData()), bd->bytes().getSize());
    http.get_LastErrorText(log);
    f.log = utf8(log);
    bd->decRefCount();
    return f;
}

} // namespace

TEST(Https, AgreesWithCurl) {
    SKIP_WITHOUT_PEER("curl");
    START_NGINX(nginx, {2});
    ClsHttp *http = ClsHttp::createNewObject();
    for (const char *path : {"/ticket.pdf", "/text.txt", "/chain2/0", "/missing.html"}) {
        const httptest::CurlResult curl = httptest::curlGet(nginx.httpsUrl(path), 16, nginx.caFile());
        const Fetched f = quickGet(*http, nginx.httpsUrl(path));
        EXPECT_EQ(f.status, curl.status) << path << "\n" << f.log;
        EXPECT_EQ(f.ok, curl.status < 400) << path;
        EXPECT_TRUE(f.body == curl.body) << path;
    }
    http->decRefCount();
}

TEST(Https, SavedSessionIsResumedOnTls12) {
    START_NGINX(nginx, {2});
    ClsHttp *http = ClsHttp::createNewObject();
    for (int i = 0; i < 2; ++i) {
        const Fetched f = quickGet(*http, nginx.tls12Url("/small.html"));
        ASSERT_TRUE(f.ok) << f.log;
        ASSERT_TRUE(http->CloseAllConnections(nullptr)); // the session is kept for the next connection
    }
    // The main listener negotiates TLS 1.3, whose sessions the client does not resume.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(quickGet(*http, nginx.httpsUrl("/small.html")).ok);
        ASSERT_TRUE(http->CloseAllConnections(nullptr));
    }
    http->decRefCount();
    const auto log = nginx.accessLog(4);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].reused, ".");
    EXPECT_EQ(log[1].reused, "r");
    EXPECT_NE(log[0].connection, log[1].connection);
    EXPECT_EQ(log[3].reused, ".");
}

TEST(Https, UnknownCaIsRefusedWhenVerifying) {
    START_NGINX(nginx, {2});
    ClsHttp *http = ClsHttp::createNewObject();
    http->m_requireSslCertVerify = true;
    const Fetched f = quickGet(*http, nginx.httpsUrl("/small.html"));
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.status, 0) << "no request reaches the server";
    http->m_requireSslCertVerify = false;
    EXPECT_TRUE(quickGet(*http, nginx.httpsUrl("/small.html")).ok) << "verification is off by default";
    http->decRefCount();
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);
}

TEST(Https, TrustedServerPassesVerification) {
    START_NGINX(nginx, {2});
    // The test PKI's root is one this application trusts; the server's chain and its name
    // (localhost, a dNSName of its certificate) check out.
    const std::string ca = testsupport::readFile(nginx.caFile());
    LogNull quiet;
    Certificate *root = createFromText(ca.c_str(), static_cast<uint32_t>(ca.size()), nullptr, quiet);
    ASSERT_NE(root, nullptr);
    DataBuffer der;
    const bool added = root->getDer(der, quiet) && trustedRootsAdd(der, quiet);
    root->decRefCount();
    ASSERT_TRUE(added);
    ClsHttp *http = ClsHttp::createNewObject();
    http->m_requireSslCertVerify = true;
    const Fetched f = quickGet(*http, nginx.httpsUrl("/small.html"));
    http->decRefCount();
    trustedRootsRemoveAll();
    EXPECT_TRUE(f.ok) << f.log;
    EXPECT_EQ(f.body, "<html><body>tickets</body></html>");
}

// A body that only the close ends needs close_notify; one framed by its length or by chunks is
// whole without it.
TEST(Https, BodyEndedByTheCloseNeedsCloseNotify) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    const struct {
        const char *mode;
        bool whole;
    } cases[] = {{"notify", true}, {"abrupt", false}, {"length", true}, {"chunked", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        testsupport::Peer peer;
        ASSERT_TRUE(peer.start("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) + "/tests/http/tls_close_peer.py " +
                                   pki->file("srv.chain.crt") + " " + pki->file("srv.key") + " " + c.mode,
                               0));
        ClsHttp *http = ClsHttp::createNewObject();
        const Fetched f = quickGet(*http, "https://localhost:" + std::to_string(peer.readyPort()) + "/");
        http->decRefCount();
        EXPECT_EQ(f.ok, c.whole) << f.log;
        if (c.whole) {
            EXPECT_EQ(f.body, "the body ends with the connection");
        } else {
            EXPECT_NE(f.log.find("without close_notify"), std::string::npos) << f.log;
        }
    }
}

// A redirect is followed on its head: a 302 without a length whose server then closes without
// close_notify (the body the redirect never needed is what that close would cut) leads to the page.
TEST(Https, ARedirectIsFollowedWithoutItsBody) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::Peer peer;
    ASSERT_TRUE(peer.start("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) + "/tests/http/tls_close_peer.py " +
                               pki->file("srv.chain.crt") + " " + pki->file("srv.key") + " redirect",
                           0));
    ClsHttp *http = ClsHttp::createNewObject();
    const Fetched f = quickGet(*http, "https://localhost:" + std::to_string(peer.readyPort()) + "/ticket");
    http->decRefCount();
    EXPECT_TRUE(f.ok) << f.log;
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "/landed");
}

// openssl s_server answers by hand (what is typed on its input goes to the client): "r" makes it
// renegotiate in the middle of an answer. A session that was renegotiated is not offered to the
// next connection; an untouched one is. s_server says "Reused session-id" for each resumption.
TEST(Https, RenegotiatedSessionIsNotOfferedAgain) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TempDir dir;
    const std::string fifo = dir.file("stdin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int port = testsupport::freeTcpPort();
    testsupport::Peer server;
    ASSERT_TRUE(server.start("stdbuf -oL openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                                 pki->file("srv.crt") + " -key " + pki->file("srv.key") + " -tls1_2 -no_ticket 3<>" +
                                 fifo + " <&3",
                             port))
        << server.output();
    const int typing = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(typing, 0);
    auto type = [&](const std::string &text) {
        return write(typing, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    auto count = [&](const std::string &text) {
        const std::string out = server.output();
        int n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    };
    auto waitFor = [&](const std::string &text, int n) {
        for (int i = 0; i < 500 && count(text) < n; ++i)
            usleep(10000);
        return count(text) >= n;
    };
    ClsHttp *http = ClsHttp::createNewObject();
    const struct {
        bool renegotiate;
        int reusedSoFar;
    } rounds[] = {{false, 0}, {false, 1}, {true, 2}, {false, 2}};
    int n = 0;
    for (const auto &r : rounds) {
        SCOPED_TRACE(++n);
        auto answer = std::async(std::launch::async,
                                 [&] { return quickGet(*http, "https://127.0.0.1:" + std::to_string(port) + "/"); });
        ASSERT_TRUE(waitFor("GET / HTTP/1.1", n)) << server.output();
        if (r.renegotiate) {
            ASSERT_TRUE(type("r\n"));
            ASSERT_TRUE(waitFor("SSL_do_handshake -> ", 1)) << server.output();
        }
        ASSERT_TRUE(type("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
        const Fetched f = answer.get();
        EXPECT_TRUE(f.ok) << f.log;
        EXPECT_EQ(f.body, "ok");
        ASSERT_TRUE(http->CloseAllConnections(nullptr));
        EXPECT_EQ(count("Reused session-id"), r.reusedSoFar) << server.output();
    }
    http->decRefCount();
    close(typing);
}
