// Logging in to real servers on loopback: lighttpd's Digest (SHA-256 and MD5), NTLM and Negotiate
// /Kerberos HTTP servers that check the answers with python3-ntlm-auth and GSSAPI, side by side
// with curl; and no credential in any log line or progress report.
#include <gtest/gtest.h>

#include <string>

#include "common/kerberospeer.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/progress.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::utf8;

namespace {

const char *const kUser = "ticket";
const char *const kPassword = "s3cret-P@ss";

void login(Client &http, const char *user, const char *password) {
    XString u(user), p(password);
    http->setLogin(u);
    http->setPassword(p);
}

// Every progress report, to look for credentials in them.
class ProgressRecorder : public ProgressEvent {
public:
    std::string text;
    void peProgressInfo(const char *name, const char *value) override {
        text += std::string(name) + "=" + value + "\n";
    }
};

// The HTTP/1.1 GET of the URL with the client's progress; false when no status came back.
bool get(Client &http, const std::string &url, std::string &body, ProgressRecorder *progress = nullptr) {
    XString u(url.c_str()), out;
    const bool ok = http->QuickGetStr(u, out, progress);
    body = utf8(out);
    return ok || http->get_LastStatus() != 0;
}

// The credentials never show in the client's log or the progress reports.
void expectNoCredentials(Client &http, const std::string &progress, const std::string &secret) {
    EXPECT_EQ(http.lastError().find(secret), std::string::npos) << http.lastError();
    EXPECT_EQ(progress.find(secret), std::string::npos) << progress;
}

} // namespace

class LighttpdDigest : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("lighttpd");
        port_ = testsupport::freeTcpPort();
        testsupport::writeFile(dir_.file("plainpw"), std::string(kUser) + ":" + kPassword + "\n");
        std::string docs = dir_.file("docs");
        testsupport::runCommand("mkdir -p " + docs + "/secret " + docs + "/md5 && printf 'digest ok' > " + docs +
                                "/secret/a.txt && printf 'md5 ok' > " + docs + "/md5/a.txt");
        testsupport::writeFile(
            dir_.file("lighttpd.conf"),
            "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port_) + "\nserver.document-root = \"" +
                docs + "\"\nserver.errorlog = \"" + dir_.file("error.log") +
                "\"\nserver.modules += (\"mod_auth\", \"mod_authn_file\")\n"
                "auth.backend = \"plain\"\nauth.backend.plain.userfile = \"" +
                dir_.file("plainpw") +
                "\"\nauth.require = (\"/secret/\" => (\"method\" => \"digest\", \"realm\" => \"Digest Test\", "
                "\"require\" => \"valid-user\", \"algorithm\" => \"SHA-256|MD5\"),\n"
                "  \"/md5/\" => (\"method\" => \"digest\", \"realm\" => \"Digest Test\", \"require\" => "
                "\"valid-user\", \"algorithm\" => \"MD5\"))\n");
        ASSERT_TRUE(peer_.start("lighttpd -D -f " + dir_.file("lighttpd.conf"), port_)) << peer_.output();
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    testsupport::TempDir dir_;
    testsupport::Peer peer_;
    int port_ = 0;
};

TEST_F(LighttpdDigest, GetPostAndDownloadLogIn) {
    Client http;
    login(http, kUser, kPassword);
    ProgressRecorder progress;
    std::string body;
    ASSERT_TRUE(get(http, url("/secret/a.txt"), body, &progress)) << http.lastError();
    EXPECT_EQ(http->get_LastStatus(), 200) << http.lastError();
    EXPECT_EQ(body, "digest ok");
    expectNoCredentials(http, progress.text, kPassword);
    EXPECT_NE(progress.text.find("Authorization: Digest ***"), std::string::npos) << progress.text;

    XString u(url("/md5/a.txt").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(u, out, nullptr)) << http.lastError();
    EXPECT_EQ(utf8(out), "md5 ok");

    // lighttpd answers a POST to a static file with 405 once it authenticated: the status shows
    // the answer was accepted, and the body went out with it.
    XString post(url("/secret/a.txt").c_str()), json("{\"a\":1}");
    httptest::Response resp(http->PostJson(post, json, nullptr));
    ASSERT_TRUE(resp) << http.lastError();
    EXPECT_NE(resp->get_StatusCode(), 401) << http.lastError();

    XString dl(url("/secret/a.txt").c_str()), path(dir_.file("got.txt").c_str());
    ASSERT_TRUE(http->Download(dl, path, nullptr)) << http.lastError();
    EXPECT_EQ(testsupport::readFile(dir_.file("got.txt")), "digest ok");
}

TEST_F(LighttpdDigest, AWrongPasswordLeavesThe401) {
    Client http;
    login(http, kUser, "wrong");
    std::string body;
    ASSERT_TRUE(get(http, url("/secret/a.txt"), body));
    EXPECT_EQ(http->get_LastStatus(), 401);
    EXPECT_TRUE(http.logHas("computeAuthorization")) << http.lastError();
}

TEST_F(LighttpdDigest, SideBySideWithCurl) {
    if (!testsupport::haveProgram("curl")) SKIP_OR_FAIL() << "curl is not installed";
    int rc = -1;
    const std::string curlBody = testsupport::runCommand(
        "curl -s --digest -u " + std::string(kUser) + ":" + kPassword + " " + url("/secret/a.txt"), &rc);
    ASSERT_EQ(rc, 0);
    Client http;
    login(http, kUser, kPassword);
    std::string body;
    ASSERT_TRUE(get(http, url("/secret/a.txt"), body));
    EXPECT_EQ(http->get_LastStatus(), 200);
    EXPECT_EQ(body, curlBody);
}

namespace {

// The Python server of the NTLM, Negotiate and Kerberos schemes.
class AuthPeer {
public:
    bool start(const std::string &mode, const std::string &offers = "") {
        port_ = testsupport::freeTcpPort();
        return peer_.start("env OPENSSL_CONF=" + testsupport::peerScript("openssl-legacy.cnf") + " /usr/bin/python3 " +
                               testsupport::peerScript("http_auth_peer.py") + " " + mode + " " + std::to_string(port_) +
                               " " + dir_.path() + " " + offers,
                           port_);
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // The name of the service principal HTTP/localhost.
    std::string localhostUrl(const std::string &path) const {
        return "http://localhost:" + std::to_string(port_) + path;
    }
    std::string requests() const { return testsupport::readFile(dir_.file("requests.log")); }
    std::string output() { return peer_.output(); }

private:
    testsupport::TempDir dir_;
    testsupport::Peer peer_;
    int port_ = 0;
};

} // namespace

TEST(HttpNtlm, ThreeLegsOnOneConnectionTheBodyOnTheLast) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    AuthPeer peer;
    ASSERT_TRUE(peer.start("ntlm")) << peer.output();
    Client http;
    login(http, kUser, kPassword);
    ProgressRecorder progress;
    XString u(peer.url("/post").c_str()), json("{\"n\":1}");
    httptest::Response resp(http->PostJson(u, json, &progress));
    ASSERT_TRUE(resp) << http.lastError();
    EXPECT_EQ(resp->get_StatusCode(), 200) << http.lastError() << peer.requests();
    XString body;
    ASSERT_TRUE(resp->BodyStr(body));
    EXPECT_EQ(utf8(body), "hello ticket {\"n\":1}");
    // The plain request, the NEGOTIATE without its body, the AUTHENTICATE with it, on one connection
    // (the peer's first connection was the readiness probe).
    EXPECT_EQ(peer.requests(), "2 POST /post - 7\n2 POST /post NTLM 0\n2 POST /post NTLM 7\n");
    expectNoCredentials(http, progress.text, kPassword);

    Client quick;
    login(quick, kUser, kPassword);
    std::string got;
    ASSERT_TRUE(get(quick, peer.url("/get"), got));
    EXPECT_EQ(got, "hello ticket ");
}

TEST(HttpNtlm, AWrongPasswordIsRefused) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    AuthPeer peer;
    ASSERT_TRUE(peer.start("ntlm")) << peer.output();
    Client http;
    login(http, kUser, "wrong");
    std::string body;
    ASSERT_TRUE(get(http, peer.url("/get"), body));
    EXPECT_EQ(http->get_LastStatus(), 403);
}

TEST(HttpNegotiate, KerberosTicketsOfTheRealm) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    START_KERBEROS_REALM(realm);
    ASSERT_TRUE(realm.kinit("alice", "userpw"));
    struct Case {
        const char *mode;
        const char *offers;
        const char *authMethod;
        const char *login;
        const char *password;
    } cases[] = {
        {"negotiate", "", "", "", ""},            // kinit's cache
        {"negotiate", "", "", "alice", "userpw"}, // an explicit login
        {"kerberos", "", "", "", ""},
        {"negotiate", "NTLM", "negotiate", "alice", "userpw"}, // Negotiate picked over NTLM
    };
    for (const Case &c : cases) {
        AuthPeer peer;
        ASSERT_TRUE(peer.start(c.mode, c.offers)) << peer.output();
        Client http;
        login(http, c.login, c.password);
        ASSERT_TRUE(http->m_control.m_authMethod.setString(c.authMethod));
        ProgressRecorder progress;
        std::string body;
        ASSERT_TRUE(get(http, peer.localhostUrl("/k"), body, &progress));
        EXPECT_EQ(body, "hello alice@TEST.LOCAL ") << c.mode << " " << c.login << "\n"
                                                   << http.lastError() << peer.requests() << peer.output();
        if (*c.password) expectNoCredentials(http, progress.text, c.password);
        if (std::string(c.mode) == "negotiate" && !*c.offers && !*c.login && testsupport::haveProgram("curl")) {
            int rc = -1;
            const std::string curlBody =
                testsupport::runCommand("curl -s --negotiate -u : " + peer.localhostUrl("/k"), &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(curlBody, body);
        }
    }
}
