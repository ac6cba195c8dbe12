// The answers to authentication challenges without a network: the published Digest examples,
// challenge lists as servers send them, the scheme a 401 leads to, and the masking of credentials
// in logged heads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/httpauth.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpdigest.h"
#include "sdk/http/httpresult.h"
#include "sdk/net/connsettings.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

std::vector<AuthChallenge> challengesOf(const std::string &value) {
    std::vector<AuthChallenge> out;
    EXPECT_TRUE(parseChallengeList(value.data(), value.size(), out));
    return out;
}

std::string paramOf(const AuthChallenge &ch, const char *name) {
    StringBuffer v;
    ch.param(name, v);
    return v.getString();
}

std::string digestFor(const std::string &challenge, const char *user, const char *password, const char *verb,
                      const char *uri, const char *cnonce) {
    std::vector<AuthChallenge> chs = challengesOf(challenge);
    EXPECT_EQ(chs.size(), 1u);
    StringBuffer out;
    RecordingLog log;
    EXPECT_TRUE(digestAnswer(chs.at(0), user, password, verb, uri, cnonce, out, log)) << log.all();
    return out.getString();
}

} // namespace

TEST(DigestAnswer, PublishedExamplesComeOutExactly) {
    // RFC 2617 section 3.5.
    EXPECT_EQ(digestFor("Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
                        "Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
              "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
              "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    // RFC 7616 section 3.9.1, MD5 and SHA-256.
    const std::string rfc7616 = "realm=\"http-auth@example.org\", qop=\"auth, auth-int\", "
                                "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", "
                                "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"";
    const char *cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    const std::string md5 =
        digestFor("Digest algorithm=MD5, " + rfc7616, "Mufasa", "Circle of Life", "GET", "/dir/index.html", cnonce);
    EXPECT_NE(md5.find("response=\"8ca523f5e9506fed4657c9700eebdbec\""), std::string::npos) << md5;
    EXPECT_NE(md5.find(", algorithm=MD5, qop=auth, nc=00000001"), std::string::npos) << md5;
    const std::string sha =
        digestFor("Digest algorithm=SHA-256, " + rfc7616, "Mufasa", "Circle of Life", "GET", "/dir/index.html", cnonce);
    EXPECT_NE(sha.find("response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""),
              std::string::npos)
        << sha;
}

TEST(DigestAnswer, ChallengeFormsServersSend) {
    // RFC 2069: no qop, so no qop, nc or cnonce, and the response over HA1:nonce:HA2 (RFC 2069's own
    // example values: user Mufasa, realm testrealm@host.com).
    const std::string rfc2069 = digestFor("Digest realm=\"testrealm@host.com\", "
                                          "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
                                          "Mufasa", "CircleOfLife", "GET", "/dir/index.html", "ignored");
    EXPECT_EQ(rfc2069.find("qop"), std::string::npos) << rfc2069;
    EXPECT_EQ(rfc2069.find("cnonce"), std::string::npos) << rfc2069;
    EXPECT_NE(rfc2069.find("response=\"1949323746fe6a43ef61f9606e7febea\""), std::string::npos) << rfc2069;

    struct Case {
        const char *challenge;
        const char *expected; // a piece of the answer
    } cases[] = {
        // A realm holding a comma and an escaped quote is echoed as sent.
        {"Digest realm=\"a, \\\"b\\\"\", nonce=\"n\", qop=\"auth\"", "realm=\"a, \\\"b\\\"\""},
        // The qop list offers auth-int first: auth is chosen.
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int,auth\"", "qop=auth, nc=00000001"},
        // The -sess algorithm is echoed in its own spelling.
        {"Digest realm=\"r\", nonce=\"n\", algorithm=md5-SESS, qop=auth", "algorithm=md5-SESS"},
    };
    for (const Case &c : cases) {
        const std::string answer = digestFor(c.challenge, "u", "p", "GET", "/", "0a4f113b");
        EXPECT_NE(answer.find(c.expected), std::string::npos) << c.challenge << "\n" << answer;
    }
}

TEST(DigestAnswer, AUserNameStaysInsideItsQuotes) {
    // A quote or a line break in the login must neither end the parameter nor start a header line.
    const std::string answer =
        digestFor("Digest realm=\"r\", nonce=\"n\", qop=auth", "a\"b\\c\r\nX-Injected: 1", "p", "GET", "/", "c");
    EXPECT_EQ(answer.rfind("Digest username=\"a\\\"b\\\\c  X-Injected: 1\", realm=\"r\"", 0), 0u) << answer;
    EXPECT_EQ(answer.find_first_of("\r\n"), std::string::npos) << answer;
}

TEST(DigestAnswer, RefusesWhatItCannotCompute) {
    struct Case {
        const char *challenge;
        const char *error;
    } refused[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", "Unsupported qop for HTTP digest authentication."},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256",
         "Unsupported algorithm for HTTP digest authentication."},
    };
    for (const Case &c : refused) {
        std::vector<AuthChallenge> chs = challengesOf(c.challenge);
        StringBuffer out;
        RecordingLog log;
        EXPECT_FALSE(digestAnswer(chs.at(0), "u", "p", "GET", "/", "c", out, log)) << c.challenge;
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_TRUE(out.isEmpty()) << out.getString();
    }
}

TEST(DigestAnswer, SessionAndPlainHa1Differ) {
    StringBuffer plain, sess;
    ASSERT_TRUE(
        digestCalcHa1({DigestHash::Md5, false}, "Mufasa", "testrealm@host.com", "Circle Of Life", "n", "c", plain));
    ASSERT_TRUE(
        digestCalcHa1({DigestHash::Md5, true}, "Mufasa", "testrealm@host.com", "Circle Of Life", "n", "c", sess));
    // MD5("Mufasa:testrealm@host.com:Circle Of Life") from RFC 2617.
    EXPECT_STREQ(plain.getString(), "939e7578ed9e3c518a452acee763bce9");
    EXPECT_STRNE(sess.getString(), plain.getString());
    EXPECT_EQ(sess.getSize(), 32u);
}

TEST(AuthChallenges, ListsAsServersSendThem) {
    struct Case {
        const char *value;
        std::vector<std::string> schemes;
    } cases[] = {
        {"Negotiate, NTLM", {"Negotiate", "NTLM"}},
        {"Digest realm=\"a,b\", nonce=\"x\", Basic realm=\"c\"", {"Digest", "Basic"}},
        {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
         {"Newauth", "Basic"}},
        {"NTLM TlRMTVNTUAACAAAAAAAAACgAAAA=", {"NTLM"}},
        {"  ,, Basic  realm=x ,", {"Basic"}},
        {"Digest realm=\"unterminated", {"Digest"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        std::vector<AuthChallenge> chs = challengesOf(c.value);
        std::vector<std::string> schemes;
        for (const AuthChallenge &ch : chs)
            schemes.push_back(ch.scheme);
        EXPECT_EQ(schemes, c.schemes) << c.value;
    }
    std::vector<AuthChallenge> chs = challengesOf("Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\"");
    EXPECT_EQ(paramOf(chs.at(0), "TITLE"), "Login to \"apps\"");
    EXPECT_EQ(paramOf(chs.at(0), "type"), "1");
    chs = challengesOf("NTLM TlRMTVNTUAACAAAAAAAAACgAAAA=");
    EXPECT_EQ(chs.at(0).token68, "TlRMTVNTUAACAAAAAAAAACgAAAA=");
}

TEST(AuthChallenges, ANulByteIsNoTokenCharacter) {
    using namespace std::string_literals;
    for (const std::string &value : {"NTLM abc\0def"s, "Ba\0sic realm=x"s, "Basic re\0alm=x"s}) {
        for (const AuthChallenge &ch : challengesOf(value)) {
            EXPECT_EQ(ch.scheme.find('\0'), std::string::npos);
            EXPECT_EQ(ch.token68.find('\0'), std::string::npos);
            for (const auto &param : ch.params)
                EXPECT_EQ(param.first.find('\0'), std::string::npos);
        }
    }
}

TEST(AuthChallenges, EveryFieldOfTheNameInOrder) {
    StringBuffer head("Content-Type: text/html\r\nwww-authenticate: Negotiate\r\n"
                      "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\nX-WWW-Authenticate: Basic\r\n");
    std::vector<AuthChallenge> chs;
    ASSERT_TRUE(parseAuthChallenges(head, "WWW-Authenticate", chs));
    ASSERT_EQ(chs.size(), 2u);
    EXPECT_EQ(chs[0].scheme, "Negotiate");
    EXPECT_EQ(paramOf(chs[1], "nonce"), "n");
}

namespace {

// The answer computeAuthorization gives to a 401 with these WWW-Authenticate values.
struct Answer {
    bool ok;
    std::string value;
    RecordingLog log;
};

void answer401(const std::vector<std::string> &offers, const char *authMethod, const char *login, Answer &a,
               bool withSspi = true, int status = 401) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    for (const std::string &o : offers)
        text += "WWW-Authenticate: " + o + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    HttpResult result;
    ASSERT_TRUE(result.responseHeader().parseResponseHeader(text.c_str(), a.log));
    ASSERT_TRUE(result.setRequestHeaderText(StringBuffer("GET /x?y=1 HTTP/1.1\r\nHost: h")));
    HttpControl control;
    ASSERT_TRUE(control.m_authMethod.setString(authMethod));
    control.m_login.setFromUtf8(login);
    ASSERT_TRUE(control.setPassword("secret", a.log));
    SarvikSSPI sspi;
    bool complete = false;
    StringBuffer value;
    a.ok = computeAuthorization("/x?y=1", "GET", result, control, "h", false, withSspi ? &sspi : nullptr, complete,
                                value, nullptr, a.log);
    a.value = value.getString();
}

std::string schemeOf(const std::string &value) {
    return value.substr(0, value.find(' '));
}

} // namespace

TEST(ComputeAuthorization, TheSchemeChosen) {
    struct Case {
        std::vector<std::string> offers;
        const char *authMethod;
        const char *login;
        const char *scheme; // of the answer; "" when none is given
    } cases[] = {
        // Digest first, from any field, in any letter case.
        {{"Basic realm=x", "digest realm=\"r\", nonce=\"n\""}, "", "alice", "Digest"},
        // An unknown Digest algorithm is passed over for the next Digest challenge.
        {{"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256, Digest realm=\"r\", nonce=\"n\", algorithm=MD5"},
         "",
         "alice",
         "Digest"},
        // NTLM through the SDK's own messages when a login is set, unless "negotiate" is asked for.
        {{"Negotiate", "NTLM"}, "", "alice", "NTLM"},
        {{"Negotiate", "NTLM"}, "Negotiate", "alice", "NTLM"},
        {{"Basic realm=x"}, "", "alice", "Basic"},
        {{"Bearer realm=x"}, "", "alice", ""},
    };
    for (const Case &c : cases) {
        Answer a;
        answer401(c.offers, c.authMethod, c.login, a);
        EXPECT_EQ(schemeOf(a.value), c.scheme) << c.offers.at(0) << " / " << c.authMethod << "\n" << a.log.all();
        EXPECT_EQ(a.ok, *c.scheme != 0);
    }
}

TEST(ComputeAuthorization, DigestAnswersItsOwnChallenge) {
    Answer a;
    answer401({"Negotiate", "Digest realm=\"second\", nonce=\"n2\", qop=\"auth\", opaque=\"o\""}, "", "alice", a);
    ASSERT_TRUE(a.ok) << a.log.all();
    EXPECT_NE(a.value.find("realm=\"second\", nonce=\"n2\", uri=\"/x?y=1\""), std::string::npos) << a.value;
    EXPECT_NE(a.value.find("opaque=\"o\""), std::string::npos) << a.value;
    // A fresh cnonce each time.
    Answer b;
    answer401({"Digest realm=\"second\", nonce=\"n2\", qop=\"auth\", opaque=\"o\""}, "", "alice", b);
    EXPECT_NE(a.value.substr(a.value.find("cnonce")), b.value.substr(b.value.find("cnonce")));
}

TEST(ComputeAuthorization, FailuresAndTheirLines) {
    Answer notUnauthorized;
    answer401({"Basic realm=x"}, "", "alice", notUnauthorized, true, 403);
    EXPECT_FALSE(notUnauthorized.ok);
    EXPECT_TRUE(notUnauthorized.log.hasError("Expected a response status of 401..."));

    Answer none;
    answer401({}, "", "alice", none);
    EXPECT_FALSE(none.ok);
    EXPECT_TRUE(none.log.hasError("No useful WWW-Authenticate response header was found."));

    // The system's packages need the loop's holder.
    Answer noHolder;
    answer401({"Kerberos"}, "", "alice", noHolder, false);
    EXPECT_FALSE(noHolder.ok);
    EXPECT_TRUE(noHolder.log.has("D:notSupported=Kerberos")) << noHolder.log.all();

    // "default" asks the system for a logon, which Linux does not have.
    Answer logon;
    answer401({"NTLM"}, "", "default", logon);
    EXPECT_FALSE(logon.ok);
}

TEST(BasicAuthHeader, WhenItGoesOut) {
    struct Case {
        const char *authMethod;
        bool tls;
        const char *login;
        bool sent;
    } cases[] = {
        {"", true, "alice", true},       {"", false, "alice", false},      {"basic", false, "alice", true},
        {"Basic", true, "alice", false}, {"digest", true, "alice", false}, {"basic", true, "", false},
    };
    for (const Case &c : cases) {
        HttpControl control;
        RecordingLog log;
        ASSERT_TRUE(control.m_authMethod.setString(c.authMethod));
        control.m_login.setFromUtf8(c.login);
        ASSERT_TRUE(control.setPassword("p\xc3\xa9", log));
        StringBuffer header;
        ASSERT_TRUE(addBasicAuthHeader(control, c.tls, header, log, nullptr));
        // "alice:pé" in UTF-8.
        EXPECT_EQ(std::string(header.getString()), c.sent ? "Authorization: Basic YWxpY2U6cMOp\r\n" : "")
            << c.authMethod << " tls=" << c.tls;
        control.m_withholdCredentials = true;
        header.clear();
        ASSERT_TRUE(addBasicAuthHeader(control, c.tls, header, log, nullptr));
        EXPECT_TRUE(header.isEmpty());
    }
}

TEST(CredentialMasking, EveryAuthorizationValueOfAnyScheme) {
    StringBuffer head("GET / HTTP/1.1\r\nHost: h\r\nAuthorization: NTLM TlRMTVNTUAAB\r\n"
                      "proxy-authorization: Basic YWxpY2U6cMOp\r\nAuthorization:Digest username=\"a\"\r\n"
                      "X-Authorization: keep\r\n");
    StringBuffer shown;
    ASSERT_TRUE(maskCredentialFields(head, shown));
    EXPECT_STREQ(shown.getString(), "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: NTLM ***\r\n"
                                    "proxy-authorization: Basic ***\r\nAuthorization: Digest ***\r\n"
                                    "X-Authorization: keep\r\n");

    // A value without a scheme in front of its credentials shows none, and a masked head masks to itself.
    for (const char *value : {"@x", "\x01 Digest username=\"a\"", "Negotiate", "***", "Basic ***"}) {
        StringBuffer one("Authorization: "), masked, again;
        ASSERT_TRUE(one.append(value) && one.append("\r\n"));
        ASSERT_TRUE(maskCredentialFields(one, masked) && maskCredentialFields(masked, again));
        EXPECT_STREQ(masked.getString(),
                     std::strcmp(value, "Basic ***") == 0 ? "Authorization: Basic ***\r\n" : "Authorization: ***\r\n")
            << value;
        EXPECT_STREQ(again.getString(), masked.getString()) << value;
    }
}

TEST(ProxyBasicHeader, OnlyForPlainRequestsThroughABasicProxy) {
    struct Case {
        const char *method;
        bool tls;
        bool tunnel;
        bool sent;
    } cases[] = {
        {"basic", false, false, true}, {"Basic", false, false, true}, {"basic", true, false, false},
        {"basic", false, true, false}, {"ntlm", false, false, false}, {"", false, false, false},
    };
    for (const Case &c : cases) {
        _clsHttpProxyClient proxy;
        proxy.setHttpProxyHostAndPort("127.0.0.1:3128");
        XString user("proxyuser"), password("proxy-pass"), method(c.method);
        proxy.put_HttpProxyUsername(user);
        proxy.put_HttpProxyPassword(password);
        proxy.put_HttpProxyAuthMethod(method);
        HttpControl control;
        control.m_usingConnectTunnel = c.tunnel;
        RecordingLog log;
        StringBuffer header;
        ASSERT_TRUE(addProxyBasicAuthHeader(&proxy, control, c.tls, header, log, nullptr));
        EXPECT_EQ(std::string(header.getString()),
                  c.sent ? "Proxy-Authorization: Basic cHJveHl1c2VyOnByb3h5LXBhc3M=\r\n" : "")
            << c.method << " tls=" << c.tls << " tunnel=" << c.tunnel;
    }
    StringBuffer header;
    HttpControl control;
    RecordingLog log;
    ASSERT_TRUE(addProxyBasicAuthHeader(nullptr, control, false, header, log, nullptr));
    EXPECT_TRUE(header.isEmpty());
}
