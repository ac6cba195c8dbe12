// HTTPS on the quick road: against nginx with curl as the reference, the saved TLS session offered
// to a new connection (visible in nginx's $ssl_session_reused on a TLS 1.2 listener, and never a
// TLS 1.3 session), certificate refusal when verification is on, and a body without length that
// needs the server's close_notify.
#include "http/httptest.h"
#include "http/nginxpeer.h"
#include "sdk/core/clsbindata.h"
#include "sdk/http/clshttp.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/certverify.h"

using namespace sarvik;
using httptest::utf8;

namespace {

#define START_NGINX(nginx)                                                                                             \
    httptest::NginxPeer nginx;                                                                                         \
    do {                                                                                                               \
        SKIP_WITHOUT_PEER("nginx");                                                                                    \
        std::string why_;                                                                                              \
        if (!nginx.start({2}, &why_)) {                                                                                \
            SKIP_OR_FAIL() << why_;                                                                                    \
        }                                                                                                              \
    } while (0)

struct Fetch {
    bool ok;
    int status;
    std::string body, log;
};

Fetch fetch(ClsHttp &http, const std::string &url) {
    ClsBinData *bd = ClsBinData::createNewObject();
    XString u(url.c_str()), log;
    Fetch f;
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
    START_NGINX(nginx);
    ClsHttp *http = ClsHttp::createNewObject();
    for (const char *path : {"/ticket.pdf", "/text.txt", "/chain2/0", "/missing.html"}) {
        const httptest::CurlResult curl = httptest::curlGet(nginx.httpsUrl(path), 16, nginx.caFile());
        const Fetch f = fetch(*http, nginx.httpsUrl(path));
        EXPECT_EQ(f.status, curl.status) << path << "\n" << f.log;
        EXPECT_EQ(f.ok, curl.status < 400) << path;
        EXPECT_TRUE(f.body == curl.body) << path;
    }
    http->decRefCount();
}

TEST(Https, SavedSessionIsResumedOnTls12) {
    START_NGINX(nginx);
    ClsHttp *http = ClsHttp::createNewObject();
    for (int i = 0; i < 2; ++i) {
        const Fetch f = fetch(*http, nginx.tls12Url("/small.html"));
        ASSERT_TRUE(f.ok) << f.log;
        ASSERT_TRUE(http->CloseAllConnections(nullptr)); // the session is kept for the next connection
    }
    // The main listener negotiates TLS 1.3, whose sessions the client does not resume.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(fetch(*http, nginx.httpsUrl("/small.html")).ok);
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
    START_NGINX(nginx);
    ClsHttp *http = ClsHttp::createNewObject();
    http->m_requireSslCertVerify = true;
    const Fetch f = fetch(*http, nginx.httpsUrl("/small.html"));
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.status, 0) << "no request reaches the server";
    http->m_requireSslCertVerify = false;
    EXPECT_TRUE(fetch(*http, nginx.httpsUrl("/small.html")).ok) << "verification is off by default";
    http->decRefCount();
    EXPECT_EQ(nginx.accessLog(1).size(), 1u);
}

TEST(Https, TrustedServerPassesVerification) {
    START_NGINX(nginx);
    // The test PKI's root is one this application trusts; the server's chain and its name
    // (localhost, a dNSName of its certificate) check out.
    const std::string ca = testsupport::readFile(nginx.caFile());
    LogNull quiet;
    Certificate *root = createFromText(ca.c_str(), static_cast<uint32_t>(ca.size()), nullptr, quiet);
    ASSERT_NE(root, nullptr);
    root->incRefCount();
    DataBuffer der;
    const bool added = root->getDer(der, quiet) && trustedRootsAdd(der, quiet);
    root->decRefCount();
    ASSERT_TRUE(added);
    ClsHttp *http = ClsHttp::createNewObject();
    http->m_requireSslCertVerify = true;
    const Fetch f = fetch(*http, nginx.httpsUrl("/small.html"));
    http->decRefCount();
    trustedRootsRemoveAll();
    EXPECT_TRUE(f.ok) << f.log;
    EXPECT_EQ(f.body, "<html><body>tickets</body></html>");
}

TEST(Https, BodyEndedByTheCloseNeedsCloseNotify) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    for (const char *mode : {"notify", "abrupt"}) {
        testsupport::Peer peer;
        ASSERT_TRUE(peer.start("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) + "/tests/http/tls_close_peer.py " +
                                   pki->file("srv.chain.crt") + " " + pki->file("srv.key") + " " + mode,
                               0));
        ClsHttp *http = ClsHttp::createNewObject();
        const Fetch f = fetch(*http, "https://localhost:" + std::to_string(peer.readyPort()) + "/");
        http->decRefCount();
        if (std::string(mode) == "notify") {
            EXPECT_TRUE(f.ok) << f.log;
            EXPECT_EQ(f.body, "the body ends with the connection");
        } else {
            EXPECT_FALSE(f.ok) << "a truncation must not pass for the whole body";
            EXPECT_NE(f.log.find("without close_notify"), std::string::npos) << f.log;
        }
    }
}
