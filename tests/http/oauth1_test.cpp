// OAuth 1.0a: the examples of RFC 5849 §1.2 with their nonces and timestamps, python3-oauthlib's
// base strings and signatures (HMAC-SHA1/256, RSA-SHA1/256) over a table of requests, the rules
// that make the Authorization value differ from a plain RFC client, and a live server that checks
// what the client sends with oauthlib.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "http/signingpeer.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpoauth1.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// One request to sign, from which both sides are fed: fillOAuth hands it to the client,
// signedParams to oauthlib. An empty string means the parameter is not set. The pointers are not
// owned, so what they point to must outlive the request.
struct OAuthRequest {
    OAuthRequest(const char *v, std::string u) : verb(v), url(std::move(u)) {}
    const char *verb;
    std::string url;
    const char *method = "HMAC-SHA1";
    const char *consumerKey = "";
    const char *consumerSecret = "";
    const char *token = "";
    const char *tokenSecret = "";
    const char *callback = "";
    const char *verifier = "";
    const char *version = "";
    const char *realm = "";
    std::vector<std::pair<std::string, std::string>> extra;
    bool bodyHash = false;
    // Fixed values make the signatures repeatable. The first RFC example relies on these two
    // defaults; the others there set their own.
    const char *timestamp = "137131200";
    const char *nonce = "wIjqoS";
};

// Sets neither the RSA key nor the token host word, which the tests add themselves afterwards. A
// failed ASSERT leaves only this function: the test is marked failed and the caller carries on.
void fillOAuth(OAuth1Params &p, const OAuthRequest &r) {
    ASSERT_TRUE(p.m_httpMethod.setString(r.verb) && p.m_url.setString(r.url.c_str()) &&
                p.m_signatureMethod.setString(r.method) && p.m_consumerKey.setString(r.consumerKey) &&
                p.m_consumerSecret.setString(r.consumerSecret) && p.m_token.setString(r.token) &&
                p.m_tokenSecret.setString(r.tokenSecret) && p.m_callback.setString(r.callback) &&
                p.m_verifier.setString(r.verifier) && p.m_oauthVersion.setString(r.version) &&
                p.m_realm.setString(r.realm) && p.m_timestamp.setString(r.timestamp) && p.m_nonce.setString(r.nonce));
    p.m_extraParams = r.extra;
    p.m_includeBodyHash = r.bodyHash;
    p.m_bodyHash.clear();
    if (r.bodyHash) {
        // These bytes are AQID in base64, the oauth_body_hash that signedParams gives to oauthlib;
        // the two must change together.
        ASSERT_TRUE(p.m_bodyHash.append("\x01\x02\x03", 3));
    }
}

std::string oauthText(const StringBuffer &sb) {
    return codectest::text(sb);
}

// The names of a URL's query lower-cased: the client signs them so.
std::string lowerQueryNames(const std::string &url) {
    std::string out = url;
    const size_t q = out.find('?');
    bool inName = true;
    // Without a '?' the loop starts at the end and changes nothing. Otherwise '&' opens a name and
    // '=' closes it, so values keep their case: ?Q=A&Flag becomes ?q=A&flag. A further '=' inside
    // a value, as in x=a=b=c, has no effect.
    for (size_t i = q == std::string::npos ? out.size() : q + 1; i < out.size(); ++i) {
        if (out[i] == '&')
            inName = true;
        else if (out[i] == '=')
            inName = false;
        else if (inName)
            out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
    }
    return out;
}

// The protocol and extra parameters a client signs besides the query's, as the oracle takes them.
nlohmann::json signedParams(const OAuthRequest &r) {
    // The order here is free, because the base string sorts the parameters. The two secrets belong
    // to the signing key and the request's realm is not signed, so none of them is listed.
    nlohmann::json params = nlohmann::json::array();
    for (const auto &e : r.extra)
        params.push_back({e.first, e.second});
    // An unset parameter is left out altogether, not signed with an empty value. The extras above
    // are not filtered, so one with an empty name stays in.
    auto add = [&](const char *name, const char *value) {
        if (*value) params.push_back({name, value});
    };
    add("oauth_consumer_key", r.consumerKey);
    add("oauth_nonce", r.nonce);
    if (r.bodyHash) params.push_back({"oauth_body_hash", "AQID"});
    add("oauth_timestamp", r.timestamp);
    add("oauth_signature_method", r.method);
    add("oauth_verifier", r.verifier);
    add("oauth_token", r.token);
    if (!*r.verifier) add("oauth_callback", r.callback); // the client sends a callback only without a verifier
    add("oauth_version", r.version);
    return params;
}

// The same key as rsaKeyDer, in the encoding oauthlib is given. Both return an empty string
// without a test PKI, which the caller has to check.
std::string rsaKeyPem() {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    return pki ? testsupport::readFile(pki->file("srv.key")) : std::string();
}

std::string rsaKeyDer() {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) return std::string();
    return testsupport::runCommand("openssl pkey -in " + pki->file("srv.key") + " -outform DER");
}

// Sends all cases to the Python script in one run and reads its answers from stdout. ASSERT cannot
// be used in a function that returns a value, hence the EXPECT.
nlohmann::json oauthlibSignatures(const nlohmann::json &cases) {
    testsupport::TempDir dir;
    std::ofstream(dir.file("cases.json")) << cases.dump();
    int status = -1;
    const std::string out = testsupport::runCommand(
        "/usr/bin/python3 " + testsupport::peerScript("oauth1_oracle.py") + " " + dir.file("cases.json"), &status);
    EXPECT_EQ(status, 0) << out;
    // With exceptions off, output that is not JSON gives a discarded value, which the caller's
    // is_array() check catches.
    return nlohmann::json::parse(out, nullptr, false);
}

// The value of one parameter in an OAuth Authorization value; "<absent>" when it is not there.
std::string authParam(const std::string &value, const std::string &name) {
    // Works on a whole header value and on m_authParams, which has no scheme in front. The added
    // separator lets the first parameter match like the others and keeps a name from matching the
    // tail of a longer one.
    const std::string params = ", " + value.substr(value.rfind("OAuth ", 0) == 0 ? 6 : 0);
    const std::string key = ", " + name + "=\"";
    const size_t at = params.find(key);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + key.size();
    // The value is returned as sent, without percent-decoding, up to the next quote; the client
    // refuses a value with a quote inside.
    return params.substr(start, params.find('"', start) - start);
}

} // namespace

TEST(OAuth1Rfc5849, TheExamplesOfSection12) {
    struct Case {
        OAuthRequest r;
        const char *signature;
    };
    OAuthRequest initiate{"POST", "https://photos.example.net/initiate"};
    initiate.consumerKey = "dpf43f3p2l4k3l03";
    initiate.consumerSecret = "kd24iq12o263ja94";
    initiate.callback = "http://printer.example.com/ready";
    // Set, yet it must not change the signature: the RFC leaves the realm out of the signed
    // parameters.
    initiate.realm = "Photos";
    OAuthRequest token{"POST", "https://photos.example.net/token"};
    token.consumerKey = "dpf43f3p2l4k3l03";
    token.consumerSecret = "kd24iq12o263ja94";
    token.token = "hh5s93j4hdidpola";
    token.tokenSecret = "hdro6908p8h5va26";
    token.verifier = "hfdp7dh39dks9884";
    token.timestamp = "137131201";
    token.nonce = "walatlh";
    OAuthRequest photos{"GET", "http://photos.example.net/photos?file=vacation.jpg&size=original"};
    photos.consumerKey = "dpf43f3p2l4k3l03";
    photos.consumerSecret = "kd24iq12o263ja94";
    photos.token = "nnch734d00sl2jdk";
    photos.tokenSecret = "pfsferu6ol9j7j98";
    photos.timestamp = "137131202";
    photos.nonce = "chapoH";
    for (const Case &c : {Case{initiate, "74KNZJeDHnMBp0EMJ9ZHt/XKycU="}, Case{token, "gKgrFCywp7rO0OXSjdot/IHF7IU="},
                          Case{photos, "MdpQcU8iPSUjWoN/UDMsK2sui9I="}}) {
        SCOPED_TRACE(c.r.url);
        OAuth1Params p;
        fillOAuth(p, c.r);
        RecordingLog log;
        ASSERT_TRUE(p.oauth1_generate(log)) << log.all();
        EXPECT_EQ(oauthText(p.m_signature), c.signature) << oauthText(p.m_baseString);
    }
    // The third example's base string, as the RFC prints it (§3.4.1.1 shows the same form).
    OAuth1Params p;
    fillOAuth(p, photos);
    LogNull quiet;
    ASSERT_TRUE(p.oauth1_generate(quiet));
    // Method, URL and sorted parameters joined by '&'. The parameter part is encoded as a whole,
    // so its own '=' and '&' show as %3D and %26; file sorts before the oauth_ names and size
    // after them.
    EXPECT_EQ(oauthText(p.m_baseString),
              "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_key%3Ddpf43f3p2l4k3l03"
              "%26oauth_nonce%3DchapoH%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D137131202"
              "%26oauth_token%3Dnnch734d00sl2jdk%26size%3Doriginal");
    // The token is missing here though it is signed above: it is sent only on request. The
    // signature is percent-encoded, '/' as %2F and '=' as %3D.
    EXPECT_EQ(oauthText(p.m_authParams),
              "oauth_consumer_key=\"dpf43f3p2l4k3l03\", oauth_nonce=\"chapoH\", oauth_timestamp=\"137131202\", "
              "oauth_signature_method=\"HMAC-SHA1\", oauth_signature=\"MdpQcU8iPSUjWoN%2FUDMsK2sui9I%3D\"");
    // Here the token is present and the signature is not, and the query keeps its given order.
    EXPECT_EQ(oauthText(p.m_urlWithParams),
              "http://photos.example.net/photos?file=vacation.jpg&size=original&oauth_consumer_key=dpf43f3p2l4k3l03&"
              "oauth_nonce=chapoH&oauth_timestamp=137131202&oauth_signature_method=HMAC-SHA1&oauth_token="
              "nnch734d00sl2jdk");
}

// The same requests signed by the client and by oauthlib: the base strings and the signatures are
// equal once the query's names are lower-cased, as the client signs them.
TEST(OAuth1Oracle, SideBySideWithOauthlib) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    SKIP_WITHOUT_PEER("openssl");
    const std::string pem = rsaKeyPem(), der = rsaKeyDer();
    ASSERT_FALSE(pem.empty() || der.empty());
    std::vector<OAuthRequest> cases;
    auto add = [&](OAuthRequest r) { cases.push_back(std::move(r)); };
    // A repeated name is ordered by value, giving a=0, a=1, b=2.
    OAuthRequest r{"GET", "http://api.example.test/v1/items?b=2&a=1&a=0"};
    r.consumerKey = "ck";
    r.consumerSecret = "c0nsumer-s3cret";
    r.token = "tok";
    r.tokenSecret = "t0ken-s3cret";
    add(r);
    // The secrets are percent-encoded before they are joined into the HMAC key: s%26e%3Dc%20ret,
    // then '&', then t%2Fok%25en. Unencoded, the '&' in the first could not be told from the
    // separator.
    r = OAuthRequest{"POST", "https://api.example.test/upload"};
    r.method = "HMAC-SHA256";
    r.consumerKey = "key with space";
    r.consumerSecret = "s&e=c ret";
    r.tokenSecret = "t/ok%en";
    r.callback = "http://cb.example.test/ready?x=1&y=2";
    r.extra = {{"x y", "\xC3\xA4 \xC3\xB6"}, {"plain", "v"}};
    add(r);
    r = OAuthRequest{"POST", "https://api.example.test/token"};
    r.consumerKey = "ck";
    r.consumerSecret = "c0nsumer-s3cret";
    r.token = "request-token";
    r.tokenSecret = "request-t0ken-s3cret";
    r.callback = "oob";
    r.verifier = "v3r1f13r";
    add(r);
    // Upper-case names, '+' in a value, a name without '=' and a value with further '=' signs.
    r = OAuthRequest{"GET", "http://api.example.test/a%20b/c?Q=%20sp+ace&Name=%C3%A9t%C3%A9&flag&x=a=b=c"};
    r.method = "RSA-SHA1";
    r.consumerKey = "rsa-consumer";
    add(r);
    // A port other than the scheme's default has to stay in the base string.
    r = OAuthRequest{"PUT", "https://api.example.test:8443/things/7?z=last&a=first"};
    r.method = "RSA-SHA256";
    r.consumerKey = "rsa-consumer";
    r.token = "access";
    r.version = "1.0";
    r.bodyHash = true;
    add(r);
    r = OAuthRequest{"DELETE", "http://api.example.test/empty?&&a=&=skipped"};
    add(r);
    // Values are ordered as text, not as numbers, and the extra a joins those of the query: a=1,
    // a=10, a=2, a=3. Of the escaped characters, '~' is signed plain while '!' and '*' are encoded
    // again.
    r = OAuthRequest{"GET", "http://api.example.test/dup?a=2&a=10&a=1&b=%7E%21%2A"};
    r.method = "HMAC-SHA256";
    r.consumerSecret = "only-consumer";
    r.extra = {{"a", "3"}, {"", "dropped"}};
    add(r);

    nlohmann::json input = nlohmann::json::array();
    for (const OAuthRequest &c : cases) {
        // An item beginning with '=' is dropped by the client, and oauthlib would keep it.
        std::string url = lowerQueryNames(c.url);
        const size_t eq = url.find("&=skipped");
        if (eq != std::string::npos) url.erase(eq, 9);
        nlohmann::json params = signedParams(c);
        // Drops the extra with the empty name from oauthlib's input, since the client does not
        // sign it either.
        nlohmann::json cleaned = nlohmann::json::array();
        for (const auto &p : params)
            if (!p[0].get<std::string>().empty()) cleaned.push_back(p);
        input.push_back({{"method", c.verb},
                         {"url", url},
                         {"params", cleaned},
                         {"method_name", c.method},
                         {"consumer_secret", c.consumerSecret},
                         {"token_secret", c.tokenSecret},
                         {"rsa_key_pem", pem}});
    }
    const nlohmann::json want = oauthlibSignatures(input);
    // The answers are matched to the cases by position, so the count must agree before want[i] is
    // read.
    ASSERT_TRUE(want.is_array() && want.size() == cases.size()) << want.dump();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].url + " " + cases[i].method);
        OAuth1Params p;
        fillOAuth(p, cases[i]);
        ASSERT_TRUE(p.m_rsaKeyDer.append(der.data(), der.size()));
        RecordingLog log;
        ASSERT_TRUE(p.oauth1_generate(log)) << log.all();
        // A difference here points to the URL or the parameters; one in the signature alone points
        // to the key or the digest. RSA signatures can be compared too, because PKCS #1 v1.5 has
        // no random part.
        EXPECT_EQ(oauthText(p.m_baseString), want[i]["base"].get<std::string>());
        EXPECT_EQ(oauthText(p.m_signature), want[i]["signature"].get<std::string>());
        // The secrets and the key never reach the log.
        for (const char *secret : {cases[i].consumerSecret, cases[i].tokenSecret})
            if (std::strlen(secret) > 6) {
                // Shorter secrets are passed over: an empty one would be found at position 0 of
                // any log.
                EXPECT_EQ(log.all().find(secret), std::string::npos) << secret;
            }
        EXPECT_EQ(log.all().find("PRIVATE KEY"), std::string::npos);
    }
}

// Tells apart two choices of the client: which parameters are signed, read from
// m_normalizedParams, and which are sent, read from m_authParams.
TEST(OAuth1Header, TheRulesOfTheAuthorizationValue) {
    struct Case {
        const char *name;
        OAuthRequest r;
        const char *options;
        // Goes to m_tokenInHeaderHostWord. When the word matches the request's URL, without regard
        // to case, the token is sent; an empty word counts as not set.
        const char *tokenHostWord;
        std::vector<std::pair<const char *, const char *>> sent; // parameter, value or "<absent>"
        const char *normalizedPrefix;
    };
    // The query's own oauth_ names and realm go into the header with their names in lower case,
    // while plain stays out of it.
    OAuthRequest bare{"GET", "http://h.test/r?Oauth_Extra=1&oauth_x=y&Realm=r1&plain=p"};
    bare.token = "tok";
    bare.callback = "http://cb.test/a b?c=d";
    const Case cases[] = {
        {"the token is signed, not sent",
         bare,
         "",
         "",
         {{"oauth_token", "<absent>"},
          {"oauth_extra", "1"},
          {"oauth_x", "y"},
          {"realm", "r1"},
          {"plain", "<absent>"},
          {"oauth_callback", "http://cb.test/a b?c=d"}},
         "oauth_callback=http%3A%2F%2Fcb.test%2Fa%20b%3Fc%3Dd&oauth_extra=1&oauth_nonce="},
        {"the option sends the token", bare, "INCLUDE_OAUTH_TOKEN", "", {{"oauth_token", "tok"}}, "oauth_callback="},
        {"a marketplace URL sends the token", bare, "", "H.TEST", {{"oauth_token", "tok"}}, "oauth_callback="},
        {"an empty marketplace word matches nothing", bare, "", "", {{"oauth_token", "<absent>"}}, "oauth_callback="},
        {"a realm is signed with the option", bare, "INCLUDE_REALM", "", {{"realm", "r1"}}, "oauth_callback="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OAuth1Params p;
        fillOAuth(p, c.r);
        ASSERT_TRUE(p.m_tokenInHeaderHostWord.setString(c.tokenHostWord));
        RecordingLog log;
        // Options reach the signing code through the log object, so they must be set before
        // oauth1_generate.
        ASSERT_TRUE(log.uncommonOptions().setString(c.options));
        ASSERT_TRUE(p.oauth1_generate(log)) << log.all();
        const std::string params = oauthText(p.m_authParams);
        for (const auto &s : c.sent)
            EXPECT_EQ(authParam(params, s.first), s.second) << s.first << " in " << params;
        // The first case's prefix shows more than the order: oauth_consumer_key would sort between
        // oauth_callback and oauth_extra, so the unset key must have been left out.
        EXPECT_EQ(oauthText(p.m_normalizedParams).rfind(c.normalizedPrefix, 0), 0u) << oauthText(p.m_normalizedParams);
        const std::string normalized = oauthText(p.m_normalizedParams);
        EXPECT_TRUE(normalized.find("&&") == std::string::npos && normalized.back() != '&') << normalized;
        const bool realmSigned = normalized.find("realm=r1") != std::string::npos;
        // Sending and signing the realm are separate: the header has r1 in both the first and the
        // last case, but only the option adds it to the signature.
        EXPECT_EQ(realmSigned, std::string(c.options) == "INCLUDE_REALM");
        EXPECT_NE(oauthText(p.m_normalizedParams).find("oauth_token=tok"), std::string::npos) << "always signed";
    }
}

// Goes through addOAuth1Header, which makes the nonce and timestamp itself. With both secrets
// empty, the HMAC key is just the separator between them.
TEST(OAuth1Header, UnsetCredentialsStillSignWithTheKeyAmpersand) {
    HttpControl control;
    StringBuffer value;
    DataBuffer none;
    RecordingLog log;
    ASSERT_TRUE(addOAuth1Header(control, "http://h.test/x", "GET", value, none, log)) << log.all();
    const std::string v = oauthText(value);
    ASSERT_EQ(v.rfind("OAuth ", 0), 0u) << v;
    EXPECT_EQ(authParam(v, "oauth_signature_method"), "HMAC-SHA1");
    EXPECT_EQ(authParam(v, "oauth_nonce").size(), 40u);
    EXPECT_EQ(authParam(v, "oauth_nonce").find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(authParam(v, "oauth_timestamp"), "<absent>");
    EXPECT_EQ(authParam(v, "oauth_consumer_key"), "<absent>");
    // HMAC-SHA1 with the key "&" over the base string, by openssl.
    const OAuth1Params &p = control.m_oauth1;
    testsupport::TempDir dir;
    // Written to a file so that the shell does not touch its '&' characters.
    testsupport::writeFile(dir.file("base"), oauthText(p.m_baseString));
    if (!testsupport::haveProgram("openssl")) {
        SKIP_OR_FAIL() << "openssl is not installed";
    }
    // The quotes keep '&' from the shell, and base64 -A writes one line without a line end, so the
    // output compares directly.
    const std::string mac =
        testsupport::runCommand("openssl dgst -sha1 -hmac '&' -binary " + dir.file("base") + " | openssl base64 -A");
    EXPECT_EQ(oauthText(p.m_signature), mac);
    // The nonces of two requests differ.
    StringBuffer again;
    // Must stay after the comparison above: p refers to control.m_oauth1, which this call fills
    // anew.
    ASSERT_TRUE(addOAuth1Header(control, "http://h.test/x", "GET", again, none, log));
    EXPECT_NE(authParam(oauthText(again), "oauth_nonce"), authParam(v, "oauth_nonce"));
}

// Each refusal has to log its own reason and then the general error of addOAuth1Header, and leave
// value empty, so that no half-made header can be sent.
TEST(OAuth1Header, RefusedMethodsKeysAndValues) {
    struct Case {
        const char *name;
        const char *method;
        const char *url;
        const char *key; // DER bytes, "" none
        const char *error;
    };
    // Method names match exactly, case included. The last three rows concern oauth_ parameters of
    // the query, which would go into the header decoded: %0D%0A would end the header line and %22
    // the quoted value, and a space cannot stand in a name.
    const Case cases[] = {
        {"PLAINTEXT", "PLAINTEXT", "http://h.test/", "", "Unrecognized OAUTH PLAINTEXT method not yet implemented"},
        {"an unknown method", "HMAC-MD5", "http://h.test/", "", "Unrecognized OAUTH signature method"},
        {"a method in lower case", "hmac-sha1", "http://h.test/", "", "Unrecognized OAUTH signature method"},
        {"RSA without a key", "RSA-SHA256", "http://h.test/", "", "No RSA key has been provided for OAUTH RSA-SHA*."},
        {"RSA with a key that is none", "RSA-SHA1", "http://h.test/", "0\x03\x02\x01\x01",
         "Failed to parse RSA key for OAUTH RSA-SHA*."},
        {"a line break in a sent value", "HMAC-SHA1", "http://h.test/?oauth_x=a%0D%0AX-Evil:%201", "",
         "An OAuth parameter cannot be sent in the Authorization header."},
        {"a quote in a sent value", "HMAC-SHA1", "http://h.test/?oauth_x=a%22b", "",
         "An OAuth parameter cannot be sent in the Authorization header."},
        {"a space in a sent name", "HMAC-SHA1", "http://h.test/?oauth_a%20b=1", "",
         "An OAuth parameter cannot be sent in the Authorization header."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpControl control;
        ASSERT_TRUE(control.m_oauth1.m_signatureMethod.setString(c.method));
        // strlen sets the length, so a key row cannot hold a zero byte, and an empty one appends
        // nothing: the case without a key.
        ASSERT_TRUE(control.m_oauth1.m_rsaKeyDer.append(c.key, std::strlen(c.key)));
        StringBuffer value;
        DataBuffer none;
        RecordingLog log;
        EXPECT_FALSE(addOAuth1Header(control, c.url, "GET", value, none, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_TRUE(log.hasError("Failed to generate OAuth1 Authorization header.")) << log.all();
        EXPECT_TRUE(value.isEmpty());
    }
}

// The client signs its quick and full requests so that oauthlib, rebuilding the base string from
// what arrived, finds the same signature; the body digest of a JSON body is its SHA-256.
TEST(OAuth1Live, OauthlibVerifiesWhatTheClientSends) {
    // One peer serves both HMAC methods, with a new client for each. The GET goes through
    // quickRequestDb and the POST through PostJson, so both ways of sending are checked, each with
    // a query that has to be signed.
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    httptest::SigningPeer peer;
    // The client is asked for the body digest: the peer refuses a request without one.
    ASSERT_TRUE(peer.start(
        "oauth1",
        {{"consumer_secret", "c-secret"}, {"token_secret", "t-secret"}, {"token", "tok"}, {"body_hash", true}}))
        << peer.output();
    for (const char *method : {"HMAC-SHA1", "HMAC-SHA256"}) {
        SCOPED_TRACE(method);
        httptest::Client http;
        XString authMethod("oauth1"), key("consumer"), secret("c-secret"), token("tok"), tokenSecret("t-secret"),
            sig(method);
        http->put_AuthMethod(authMethod);
        http->put_OAuthConsumerKey(key);
        http->put_OAuthConsumerSecret(secret);
        http->put_OAuthToken(token);
        http->put_OAuthTokenSecret(tokenSecret);
        http->put_OAuthSigMethod(sig);
        http->put_OAuthBodyHash(true);
        RecordingLog log;
        // Verbose, so that a secret the client logs would show up in the search below.
        log.setVerbose(true);
        HttpResult result;
        DataBuffer body;
        XString url(peer.url("/photos?file=vacation.jpg&size=original").c_str());
        ASSERT_TRUE(http->quickRequestDb("GET", url, result, body, nullptr, log)) << log.all();
        EXPECT_EQ(result.getStatusCode(), 200) << httptest::dbText(body) << peer.verdicts();

        // PostJson is not handed this log, so the search for secrets covers the GET.
        XString post(peer.url("/upload?kind=json").c_str()), json("{\"seat\":12}");
        httptest::Response resp(http->PostJson(post, json, nullptr));
        ASSERT_TRUE(resp) << http.lastError();
        XString answer;
        ASSERT_TRUE(resp->BodyStr(answer));
        EXPECT_EQ(resp->get_StatusCode(), 200) << httptest::utf8(answer);
        for (const char *s : {"c-secret", "t-secret"})
            EXPECT_EQ(log.all().find(s), std::string::npos) << s;
    }
    EXPECT_EQ(peer.verdicts().find("bad"), std::string::npos) << peer.verdicts();
}
