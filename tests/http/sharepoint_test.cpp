// SharePoint Online login against scripted servers: the site (plain HTTP) and the login host (HTTPS
// with the test PKI) whose token service checks the WS-Trust envelope with ElementTree. Afterwards
// the identity cookie sits in the client's jar and goes out with the next request, and the login's
// two fields are gone; the login clients verify the certificate as the caller asked; the failures
// named by the steps; the pieces that read what servers answer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "http/httptest.h"
#include "http/signingpeer.h"
#include "sdk/core/clssecurestring.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/sharepointlogin.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// The characters < & > are markup in XML, so the password reaches the login envelope intact only
// if it is escaped there.
const char *const kSpPassword = "s3cret-P@ss<&>";
const char *const kSpToken = "t=ABCsecret&p=";

// Holds one reference to the secure string for the length of a scope. The object is created by the
// member initializer, before the constructor's body fills it, and must not be used after the
// holder is gone.
struct SecretText {
    ClsSecureString *obj = ClsSecureString::createNewObject();
    explicit SecretText(const char *text) {
        LogNull quiet;
        EXPECT_TRUE(obj->setStringValue(text, quiet));
    }
    ~SecretText() { obj->decRefCount(); }
};

// The site on plain HTTP and the login host over TLS, both scripted.
class SharePointPeers {
public:
    // The defaults describe a login that succeeds: a managed realm, a probe answered with 401 and
    // a cookie service on the site. A test overrides just the answer it wants to go wrong.
    bool start(const std::string &realm = "{\"NameSpaceType\":\"Managed\"}", int probeStatus = 401,
               const std::string &endpoint = "/_vti_bin/idcrl.svc/", const std::string &sitePath = "/sites/tickets/") {
        // Stored first because siteUrl() below builds on it.
        sitePath_ = sitePath;
        nlohmann::json config = {{"user", "ticket@example.test"},
                                 {"password", kSpPassword},
                                 {"token", kSpToken},
                                 {"cookie", "c00kie"},
                                 {"realm", realm},
                                 {"endpoint", endpoint},
                                 {"probe_status", probeStatus}};
        // The site has to run before the login host: its URL contains a port known only once it is
        // up, and the login host's configuration needs that URL.
        if (!site_.start("sharepoint", config)) return false;
        config["site_url"] = siteUrl();
        return login_.start("sharepoint", config, true);
    }
    std::string siteUrl() const { return site_.url(sitePath_); }
    std::string loginHost() const { return "localhost:" + std::to_string(login_.port()); }
    // The site's lines come first whatever the real order of requests, and both headings appear
    // even with nothing below them. The text therefore shows the order within one server, not
    // between the two.
    std::string verdicts() const { return "site:\n" + site_.verdicts() + "login:\n" + login_.verdicts(); }
    httptest::SigningPeer &site() { return site_; }

private:
    httptest::SigningPeer site_, login_;
    std::string sitePath_;
};

// Points the client at the scripted login host before logging in, so the realm and token requests
// go there. The password holder lives until the call has returned.
bool sharePointLogin(httptest::Client &http, SharePointPeers &peers, RecordingLog &log,
                     const char *user = "ticket@example.test") {
    XString host(peers.loginHost().c_str()), site(peers.siteUrl().c_str()), name(user);
    http->put_SharePointLoginHost(host);
    SecretText password(kSpPassword);
    return http->sharePointOnlineAuth(site, name, *password.obj, nullptr, log);
}

// The log line that holds the text, for a failure message.
std::string lineHolding(const RecordingLog &log, const std::string &text) {
    for (const std::string &line : log.lines)
        if (line.find(text) != std::string::npos) return line;
    return std::string();
}

// Gives null when the PKI is not available; the tests assert on that before they use its files.
const testsupport::TestPki *sharePointPki() {
    std::string why;
    return testsupport::testPki(&why);
}

} // namespace

TEST(SharePointLogin, TheCookieLandsInTheJarAndGoesOutNext) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const testsupport::TestPki *pki = sharePointPki();
    ASSERT_NE(pki, nullptr);
    // Verification is switched on below, so the login host's chain must end in a root that is
    // trusted here.
    testsupport::TrustedTestRoot root(pki->file("ca.crt"));
    ASSERT_TRUE(root.ok);
    SharePointPeers peers;
    ASSERT_TRUE(peers.start());
    httptest::Client http;
    http->m_requireSslCertVerify = true;
    RecordingLog log;
    // Verbose logging gives the search for leaked secrets at the end the more detailed log to look
    // through.
    log.setVerbose(true);
    ASSERT_TRUE(sharePointLogin(http, peers, log)) << log.all() << peers.verdicts();
    EXPECT_EQ(peers.verdicts(), "site:\nok /sites/tickets/ probe\nok /sites/tickets/_vti_bin/idcrl.svc/ cookie\n"
                                "login:\nok /GetUserRealm.srf realm\nok /extSTS.srf sts\n");
    XString dir;
    http->getCookieDir(dir);
    // The caller set no cookie directory, so the login itself must have chosen the in-memory jar.
    EXPECT_EQ(httptest::utf8(dir), "memory");
    LogNull quiet;
    EXPECT_FALSE(http->m_control.m_requestHeader.hasField("Authorization", quiet));
    EXPECT_FALSE(http->m_control.m_requestHeader.hasField("X-IDCRL_ACCEPTED", quiet));

    // An ordinary request on the same client, with no login helper involved; what it carries from
    // the login has to come from the client's own state.
    XString page(peers.site().url("/sites/tickets/page").c_str()), body;
    EXPECT_TRUE(http->QuickGetStr(page, body, nullptr)) << http.lastError() << peers.verdicts();
    EXPECT_EQ(httptest::utf8(body), "welcome");
    // The first text stops before the '<', so it would be found whether the password was logged
    // raw or escaped; the last one looks for the escaped form.
    for (const char *secret : {"s3cret-P@ss", "ABCsecret", "P@ss&lt;"})
        EXPECT_EQ(log.all().find(secret), std::string::npos) << lineHolding(log, secret);
    EXPECT_EQ(log.data("SoapXmlBinarySecToken"), "***");
}

TEST(SharePointLogin, ACookieDirectoryOfTheCallerStays) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const testsupport::TestPki *pki = sharePointPki();
    ASSERT_NE(pki, nullptr);
    testsupport::TrustedTestRoot root(pki->file("ca.crt"));
    SharePointPeers peers;
    ASSERT_TRUE(peers.start());
    testsupport::TempDir jar;
    httptest::Client http;
    XString dir(jar.path().c_str());
    // Set before the login, which must then keep this directory instead of switching to "memory"
    // as in the test above.
    http->setCookieDir(dir);
    RecordingLog log;
    ASSERT_TRUE(sharePointLogin(http, peers, log)) << log.all() << peers.verdicts();
    XString after;
    http->getCookieDir(after);
    EXPECT_EQ(httptest::utf8(after), jar.path());
    // Reads the files on disk, so the cookie must have been written there and not just held by the
    // client.
    EXPECT_NE(testsupport::runCommand("cat " + jar.path() + "/*.xml").find("c00kie"), std::string::npos);
}

// The login's clients verify the login host's certificate because the caller asks for it: without
// the test root trusted, the realm lookup is refused and no password goes out.
TEST(SharePointLogin, TheLoginClientsVerifyAsTheCallerAsks) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    SharePointPeers peers;
    ASSERT_TRUE(peers.start());
    httptest::Client http;
    http->m_requireSslCertVerify = true;
    RecordingLog log;
    EXPECT_FALSE(sharePointLogin(http, peers, log));
    // The probe passes because the site is plain HTTP. The empty login list shows that the TLS
    // refusal came before any request reached the script.
    EXPECT_EQ(peers.verdicts(), "site:\nok /sites/tickets/ probe\nlogin:\n") << log.all();
}

TEST(SharePointLogin, EachStepNamesWhatItExpected) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const testsupport::TestPki *pki = sharePointPki();
    ASSERT_NE(pki, nullptr);
    testsupport::TrustedTestRoot root(pki->file("ca.crt"));
    // One failing login: what the servers answer, the user who logs in, the error to be logged and
    // the requests each server should have seen by then.
    struct Case {
        const char *name;
        std::string realm;
        int probeStatus;
        std::string endpoint;
        const char *sitePath;
        const char *user;
        const char *error;
        const char *siteVerdicts, *loginVerdicts;
    };
    const Case cases[] = {
        {"a site that answers the probe with 200", "{\"NameSpaceType\":\"Managed\"}", 200, "/_vti_bin/idcrl.svc/",
         "/sites/tickets/", "ticket@example.test", "Expected 401 response status code.", "ok /sites/tickets/ probe\n",
         ""},
        {"a realm lookup refused", "{\"NameSpaceType\":\"Managed\"}", 401, "/_vti_bin/idcrl.svc/", "/sites/tickets/",
         "someone@else.test", "Expected 200 response status code.", "ok /sites/tickets/ probe\n",
         "bad /GetUserRealm.srf: realm form"},
        {"a cookie service on another host", "{\"NameSpaceType\":\"Managed\"}", 401, "@evil.test/x", "",
         "ticket@example.test", "The identity-cookie service is not on the site's host.", "ok / probe\n",
         "ok /GetUserRealm.srf realm\nok /extSTS.srf sts\n"},
        {"a federated realm is tried", "{\"NameSpaceType\":\"Federated\",\"AuthURL\":\"https://127.0.0.1:1/adfs/ls/\"}",
         401, "/_vti_bin/idcrl.svc/", "/sites/tickets/", "ticket@example.test",
         "Unfortunately, Sarvik does not support Federated SharePoint...", "ok /sites/tickets/ probe\n",
         "ok /GetUserRealm.srf realm\n"},
    };
    // Each case gets new servers, since their configuration is fixed at start and their verdicts
    // add up.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SharePointPeers peers;
        ASSERT_TRUE(peers.start(c.realm, c.probeStatus, c.endpoint, c.sitePath));
        httptest::Client http;
        RecordingLog log;
        EXPECT_FALSE(sharePointLogin(http, peers, log, c.user)) << log.all();
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        const std::string verdicts = peers.verdicts();
        // A substring is searched for because the refused realm lookup lists just the beginning of
        // its verdict line.
        EXPECT_NE(verdicts.find("site:\n" + std::string(c.siteVerdicts) + "login:\n" + c.loginVerdicts),
                  std::string::npos)
            << verdicts;
        LogNull quiet;
        // The login's temporary header fields must be gone after a failure as well, wherever the
        // login stopped.
        EXPECT_FALSE(http->m_control.m_requestHeader.hasField("Authorization", quiet));
        EXPECT_EQ(log.all().find("ABCsecret"), std::string::npos);
        EXPECT_EQ(log.all().find("s3cret-P@ss"), std::string::npos);
    }
}

TEST(SharePointPieces, EndpointRealmAndToken) {
    StringBuffer endpoint;
    EXPECT_TRUE(
        sharePointAuthEndpoint("IDCRL Type=\"BPOSIDCRL\", EndPoint=\"/_vti_bin/idcrl.svc/\", X=\"y\"", endpoint));
    EXPECT_EQ(codectest::text(endpoint), "/_vti_bin/idcrl.svc/");
    // In turn: no EndPoint at all, a value without quotes, a quote that is never closed, and empty
    // input.
    for (const char *bad : {"IDCRL Type=\"BPOSIDCRL\"", "EndPoint=/x", "EndPoint=\"/unterminated", ""})
        EXPECT_FALSE(sharePointAuthEndpoint(bad, endpoint)) << bad;

    struct RealmCase {
        const char *json;
        bool federated;
        const char *endpoint;
    };
    // The first row keeps the scheme and host of AuthURL and drops port 8443, the path and the
    // query before the fixed path is added. The next two show that a federated realm and a
    // non-empty AuthURL are both required; each refusal leaves the output empty.
    const RealmCase realms[] = {
        {"{\"NameSpaceType\":\"Federated\",\"AuthURL\":\"https://sts.example.test:8443/adfs/ls/?x=1\"}", true,
         "https://sts.example.test/adfs/services/trust/13/usernamemixed"},
        {"{\"NameSpaceType\":\"Federated\",\"AuthURL\":\"\"}", false, ""},
        {"{\"NameSpaceType\":\"Managed\",\"AuthURL\":\"https://x.test/\"}", false, ""},
        {"not json", false, ""},
        {"", false, ""},
    };
    for (const RealmCase &r : realms) {
        SCOPED_TRACE(r.json);
        StringBuffer json(r.json), out;
        EXPECT_EQ(federatedStsEndpoint(json, out), r.federated);
        EXPECT_EQ(codectest::text(out), r.endpoint);
    }

    struct TokenCase {
        const char *xml;
        bool found;
        const char *token;
    };
    // The first row has the blanks around the token trimmed and &amp; decoded, so " t=1&amp;p=2 "
    // gives "t=1&p=2". Of two tokens the first wins, and an element without the wsse: prefix does
    // not count.
    const TokenCase tokens[] = {
        {"<S:Envelope><S:Body><a><wsse:BinarySecurityToken Id=\"c\"> t=1&amp;p=2 "
         "</wsse:BinarySecurityToken></a></S:Body></S:Envelope>",
         true, "t=1&p=2"},
        {"<r><wsse:BinarySecurityToken>first</wsse:BinarySecurityToken><wsse:BinarySecurityToken>second"
         "</wsse:BinarySecurityToken></r>",
         true, "first"},
        {"<r><BinarySecurityToken>x</BinarySecurityToken></r>", false, ""},
        {"token.xml", false, ""},
        {"", false, ""},
    };
    for (const TokenCase &t : tokens) {
        SCOPED_TRACE(t.xml);
        StringBuffer xml(t.xml), token;
        RecordingLog log;
        EXPECT_EQ(extractBinarySecurityToken(xml, token, log), t.found);
        EXPECT_EQ(codectest::text(token), t.token);
        // The error must be logged exactly when no token is found, so a success stays free of it.
        EXPECT_EQ(log.hasError("Could not find wsse:BinarySecurityToken in SOAP XML."), !t.found);
    }
    // An answer that reads as the name of an XML file is not taken for one.
    testsupport::TempDir dir;
    // The file exists and holds a well-formed token, so code that opened the path would return
    // "from a file" and fail the checks below.
    testsupport::writeFile(dir.file("t.xml"),
                           "<r><wsse:BinarySecurityToken>from a file</wsse:BinarySecurityToken></r>");
    StringBuffer path(dir.file("t.xml").c_str()), token;
    ASSERT_LT(path.getSize(), 100u);
    RecordingLog log;
    EXPECT_FALSE(extractBinarySecurityToken(path, token, log));
    EXPECT_TRUE(token.isEmpty());
}
