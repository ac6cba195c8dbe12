// HTTP signatures: a server that rebuilds the string to sign from the request it received and the
// configured list, and checks it with Python's hmac, for quick and full requests; the edge cases of
// the configuration; the Date added for a signature that covers one.
#include <gtest/gtest.h>

#include <string>

#include "common/codectest.h"
#include "common/recordinglog.h"
#include "http/httptest.h"
#include "http/signingpeer.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttpresponse.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpoauth1.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/requestheader.h"
#include "sdk/net/connsettings.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// Shared by the client's configuration and the peer. The tests also search logs and error texts
// for it, so it must stay a string that nothing else would contain.
const char *const kSignatureKey = "sig-k3y-secret";

// headers is the inside of a JSON array, with the names already quoted and separated by commas.
std::string signatureConfig(const std::string &algorithm, const std::string &headers,
                            const std::string &keyId = "ticket-key") {
    // Nothing is escaped here, and the edge cases depend on it: a keyId passed as "k\\r\\nX-Evil:
    // 1" enters the JSON as escape sequences and turns into a real line break when the JSON is
    // read.
    return "{\"keyId\":\"" + keyId + "\",\"hmacKey\":\"" + kSignatureKey + "\",\"algorithm\":\"" + algorithm +
           "\",\"headers\":[" + headers + "]}";
}

// Filled through a reference because signedPost uses ASSERT, which needs a function returning
// void.
struct SignedHead {
    // Stays false when an ASSERT leaves signedPost early, so a broken setup does not look like a
    // signed head.
    bool ok = false;
    std::string head;
    RecordingLog log;
};

// The full head of a POST of the body with the configuration.
void signedPost(const std::string &config, const char *body, SignedHead &out) {
    HttpControl control;
    ASSERT_TRUE(control.m_httpSignatureConfig.setString(config.c_str()));
    _svHttpRequest req;
    req.setVerb("POST");
    req.setPath("/orders?x=1");
    ASSERT_TRUE(req.m_data.m_bodyBytes.append(body, std::strlen(body)));
    ASSERT_TRUE(req.m_contentType.setString("text/plain"));
    // Left in its default state: the request goes to the host without a proxy.
    _clsHttpProxyClient direct;
    StringBuffer line, target, header;
    int kind = 0;
    out.ok = generateRequestHeader(req, false, "h.test", 8080, false, nullptr, control, direct, line, target, header,
                                   &kind, out.log);
    // The request line and the fields are produced separately; joined, they can be searched as one
    // text.
    out.head = codectest::text(line) + codectest::text(header);
}

} // namespace

TEST(HttpSignatureLive, APythonServerVerifiesQuickAndFullRequests) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    struct Case {
        const char *name;
        const char *algorithm;
        // Order matters: the string to sign follows this list, so the same names in another order
        // give another signature.
        std::vector<std::string> headers;
        bool full;
    };
    const Case cases[] = {
        {"a quick GET", "hmac-sha256", {"(request-target)", "host", "date"}, false},
        {"a quick GET with a field of the application's", "hmac-sha384", {"x-ticket", "(request-target)"}, false},
        {"a full POST and its body",
         "HMAC-SHA512",
         {"(request-target)", "host", "date", "content-type", "content-length", "(body)"},
         true},
        {"a full POST, the body first", "hmac-sha256", {"(body)", "(request-target)", "x-ticket"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The peer gets the list as a JSON array and the client gets it as text built below, both
        // from c.headers, so the two sides cannot drift apart.
        nlohmann::json headers = c.headers;
        httptest::SigningPeer peer;
        ASSERT_TRUE(peer.start("httpsig", {{"key_id", "ticket-key"}, {"key", kSignatureKey}, {"headers", headers}}))
            << peer.output();
        std::string list;
        // Quotes each name and puts a comma before all but the first: (body) and x-ticket become
        // "(body)","x-ticket".
        for (const std::string &h : c.headers)
            list += (list.empty() ? "\"" : ",\"") + h + "\"";
        httptest::Client http;
        // The value starts with two spaces on purpose. Space before a field value is not part of
        // it in HTTP, so where x-ticket is signed, client and server must agree on "seat 12".
        XString config(signatureConfig(c.algorithm, list).c_str()), name("X-Ticket"), value("  seat 12");
        http->put_HttpSignatureConfig(config);
        http->SetRequestHeader(name, value);
        RecordingLog log;
        // Verbose, so that the search for the key below also covers the detailed log lines.
        log.setVerbose(true);
        // The two branches take different paths through the client: PostJson sends a full request
        // with a body, quickRequestDb a request built from the verb and URL. Both must be signed.
        if (c.full) {
            XString url(peer.url("/orders?seat=12&row=b").c_str()), json("{\"seat\":12}\n");
            httptest::Response resp(http->PostJson(url, json, nullptr));
            ASSERT_TRUE(resp) << http.lastError();
            XString body;
            ASSERT_TRUE(resp->BodyStr(body));
            EXPECT_EQ(resp->get_StatusCode(), 200) << httptest::utf8(body);
        } else {
            HttpResult result;
            DataBuffer body;
            XString url(peer.url("/tickets?id=7").c_str());
            ASSERT_TRUE(http->quickRequestDb("GET", url, result, body, nullptr, log)) << log.all();
            EXPECT_EQ(result.getStatusCode(), 200) << httptest::dbText(body);
        }
        // The peer's own record is read as well as the status, so a signature it found wrong shows
        // up here with its reasons.
        EXPECT_EQ(peer.verdicts().find("bad"), std::string::npos) << peer.verdicts();
        // The quick branch writes to this log, while PostJson reports through the client's last
        // error, so the key is searched for in both.
        EXPECT_EQ(log.all().find(kSignatureKey), std::string::npos);
        EXPECT_EQ(http.lastError().find(kSignatureKey), std::string::npos);
    }
}

TEST(HttpSignatureHeader, TheEdgesOfTheConfiguration) {
    struct Case {
        const char *name;
        std::string config;
        bool ok;
        // Read according to ok: searched in the head on success, compared with the logged errors
        // on failure.
        const char *inHead; // a text the Authorization line holds, or the error
    };
    // With only "(body)" configured the headers list comes out empty, because the body is signed
    // but never named there. Names are normalized: "HMAC-SHA512" is sent in lower case, and
    // "Request-Target" gains its parentheses. A configured field that the request lacks fails the
    // whole request instead of being skipped. A keyId with a line break or a quote is refused,
    // since it would end the header line or the quoted value early.
    const Case cases[] = {
        {"only the body", signatureConfig("hmac-sha256", "\"(body)\""), true, "headers=\"\",signature=\""},
        {"an algorithm in capitals", signatureConfig("HMAC-SHA512", "\"host\""), true,
         "Authorization: Signature keyId=\"ticket-key\",algorithm=\"hmac-sha512\",headers=\"host\",signature=\""},
        {"a request-target spelled otherwise", signatureConfig("hmac-sha256", "\"Request-Target\",\"Content-Length\""),
         true, "headers=\"(request-target) content-length\""},
        {"a field the request lacks", signatureConfig("hmac-sha256", "\"host\",\"digest\""), false,
         "Header needed for HTTP Signature not present."},
        {"an algorithm of another kind", signatureConfig("rsa-sha256", "\"host\""), false,
         "HTTP Signature algorithm not yet supported."},
        {"no keyId", "{\"hmacKey\":\"k\",\"algorithm\":\"hmac-sha256\",\"headers\":[]}", false, "Missing keyId"},
        {"no algorithm", "{\"keyId\":\"k\",\"hmacKey\":\"k\",\"headers\":[]}", false, "Missing algorithm"},
        {"JSON too deep to load", "{\"keyId\":" + std::string(1000, '['), false,
         "The HTTP signature configuration is not valid JSON."},
        {"a keyId that breaks its line", signatureConfig("hmac-sha256", "\"host\"", "k\\r\\nX-Evil: 1"), false,
         "The HTTP signature configuration holds a value that cannot be sent in a header."},
        {"a keyId with a quote", signatureConfig("hmac-sha256", "\"host\"", "k\\\"x"), false,
         "The HTTP signature configuration holds a value that cannot be sent in a header."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SignedHead h;
        signedPost(c.config, "one line", h);
        EXPECT_EQ(h.ok, c.ok) << h.log.all();
        if (c.ok)
            EXPECT_NE(h.head.find(c.inHead), std::string::npos) << h.head;
        else
            EXPECT_TRUE(h.log.hasError(c.inHead)) << h.log.all();
        // Holds for refused configurations too: no error path may write the key to the log.
        EXPECT_EQ(h.log.all().find(kSignatureKey), std::string::npos);
    }
}

// The string to sign as logged: request target, lower-cased verb, the body with one line feed
// added, fields as configured.
TEST(HttpSignatureHeader, TheStringToSign) {
    SignedHead h;
    signedPost(signatureConfig("hmac-sha256", "\"(request-target)\",\"(body)\",\"content-type\",\"content-length\""),
               "a\nb", h);
    ASSERT_TRUE(h.ok) << h.log.all();
    // The body has no name in front of it and keeps its own line feed. The length is 3 for "a\nb",
    // so the line feed added for signing is not counted. The last field has no line feed after it.
    EXPECT_EQ(h.log.data("stringToSign"),
              "(request-target): post /orders?x=1\na\nb\ncontent-type: text/plain\ncontent-length: 3");
    // "(body)" stood second in the configuration but is left out of the list sent to the server,
    // which must know from its own configuration where the body belongs.
    EXPECT_NE(h.head.find("headers=\"(request-target) content-type content-length\""), std::string::npos) << h.head;
}

// A large body is signed whole but not logged whole: the line keeps the start of the string.
TEST(HttpSignatureHeader, TheStringToSignIsLoggedCut) {
    const std::string body(100000, 'z');
    SignedHead h;
    signedPost(signatureConfig("hmac-sha256", "\"(request-target)\",\"(body)\""), body.c_str(), h);
    // The log is cut in the failure message, so a regression does not print the whole body.
    ASSERT_TRUE(h.ok) << h.log.all().substr(0, 2000);
    const std::string logged = h.log.data("stringToSign");
    // rfind with position 0 can match at the start alone, which makes this a test for the prefix.
    EXPECT_EQ(logged.rfind("(request-target): post /orders?x=1\nzzz", 0), 0u) << logged.substr(0, 100);
    EXPECT_LE(logged.size(), 1003u);
    // Searches the whole log, so the body may not slip in through some other entry either.
    EXPECT_EQ(h.log.all().find(std::string(2000, 'z')), std::string::npos);
}

TEST(HttpSignatureHeader, ADateIsAddedWhenTheSignatureCoversOne) {
    for (const bool hasDate : {false, true}) {
        SCOPED_TRACE(hasDate ? "the application's Date" : "no Date");
        HttpControl control;
        ASSERT_TRUE(control.m_httpSignatureConfig.setString(signatureConfig("hmac-sha256", "\"date\"").c_str()));
        LogNull quiet;
        if (hasDate) {
            // Stands for a Date set by the application, which must be signed and sent unchanged.
            ASSERT_TRUE(control.m_requestHeader.addMimeField("Date", "Mon, 01 Jan 2024 00:00:00 GMT", false, quiet));
        }
        _clsHttpProxyClient direct;
        HttpResult result;
        StringBuffer head;
        RecordingLog log;
        ASSERT_TRUE(
            buildQuickRequest("h.test", false, false, 80, "GET", "/", "", control, direct, nullptr, result, head, log))
            << log.all();
        const std::string text = codectest::text(head);
        // The line is expected exactly when the application gave no Date; a second Date must not
        // be added to an existing one.
        EXPECT_EQ(log.has("I:Auto-adding Date header for HTTP Signature.."), !hasDate);
        // The leading line break ties the match to the start of a field. The text searched for is
        // 8 characters long, so the value begins at at + 8. A date in this form has 29 characters,
        // and the "GMT" checked for a generated one starts 26 into it.
        const size_t at = text.find("\r\nDate: ");
        ASSERT_NE(at, std::string::npos) << text;
        if (hasDate)
            EXPECT_EQ(text.compare(at + 8, 29, "Mon, 01 Jan 2024 00:00:00 GMT"), 0) << text;
        else
            EXPECT_EQ(text.compare(at + 8 + 26, 3, "GMT"), 0) << text;
        EXPECT_NE(text.find("Authorization: Signature keyId="), std::string::npos) << text;
    }
}
