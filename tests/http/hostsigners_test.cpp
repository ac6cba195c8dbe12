// The service signers chosen by host: Amazon Pay's RSASSA-PSS signature checked by a server with
// python3-cryptography, Duo's HMAC-SHA1 recomputed by a server with Python's hmac; their edge cases
// on the head builders; the order in which both roads ask the credential sources; nothing signed
// once a redirect reached another host; the content type of the Mastercard API.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "http/httptest.h"
#include "http/signingpeer.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/clshttprequest.h"
#include "sdk/http/clshttpresponse.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httprequest.h"
#include "sdk/http/requestheader.h"
#include "sdk/net/connsettings.h"
#include "sdk/pubkey/clsprivatekey.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// Given to the Python peer as skey and to the client as its password, so both sides compute the
// HMAC with one key. It is also the text looked for in the log and in the stored password, so it
// should not occur in ordinary log lines.
const char *const kDuoSecret = "duo-s3cret-key";

// Holds the one reference that createNewObject hands out and gives it back at the end of the test,
// also when an ASSERT leaves early. Pass it by reference: an implicit copy would share the pointer
// and release it twice.
struct KeyObject {
    ClsPrivateKey *key = ClsPrivateKey::createNewObject();
    ~KeyObject() { key->decRefCount(); }
};

// The test PKI's RSA key of localhost, and its public key in PEM.
bool loadServerKey(ClsPrivateKey &key, std::string *publicPem) {
    // The reason a missing PKI gives stays in this variable, so a caller's ASSERT_TRUE shows just
    // that the load failed.
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    if (!pki) return false;
    const std::string der = testsupport::runCommand("openssl pkey -in " + pki->file("srv.key") + " -outform DER");
    // A null publicPem saves the second openssl run; the head tests need just the private key.
    if (publicPem) *publicPem = testsupport::runCommand("openssl pkey -in " + pki->file("srv.key") + " -pubout");
    DataBuffer db;
    LogNull quiet;
    // DER is binary and may hold zero bytes, so the length comes from size() and not from a
    // terminator.
    return db.append(der.data(), der.size()) && key.loadAnyDer(db, quiet);
}

// The Amazon Pay key as SetAuthPrivateKey stores it, copied into a bare control.
bool putAmazonPayKey(ClsPrivateKey &key, HttpControl &control) {
    // Going through SetAuthPrivateKey gives the control the same stored form that a client would
    // hold. The key id stays behind in the holder, so a test that checks PublicKeyId sets
    // m_authPublicKeyId itself. The bytes are appended, so the control should not hold a key yet.
    httptest::Client holder;
    XString keyId("kid");
    return holder->SetAuthPrivateKey(keyId, key) &&
           control.m_hostAuth.m_authPrivateKeyDer.appendDb(holder->m_control.m_hostAuth.m_authPrivateKeyDer);
}

// What one call of a head builder leaves behind. The log stays with the head because the tests
// read the signed text from it and print it when a check fails; ok is false until a builder has
// succeeded.
struct SignerHead {
    bool ok = false;
    std::string head;
    RecordingLog log;
};

// The full head of a request object to the host.
void signerFullHead(HttpControl &control, _svHttpRequest &req, const char *host, SignerHead &out, bool tls = true) {
    _clsHttpProxyClient direct;
    StringBuffer line, target, header;
    int kind = 0;
    // Set before the head is built, so the builder runs with verbose logging; the tests read
    // canonicalRequest and hmacData back from this log.
    out.log.setVerbose(true);
    out.ok = generateRequestHeader(req, false, host, 443, tls, nullptr, control, direct, line, target, header, &kind,
                                   out.log);
    // The builder returns the request line and the fields apart. They are joined because
    // signedHeadField looks for a CRLF in front of a name, and the first field has that CRLF from
    // the end of the request line.
    out.head = codectest::text(line) + codectest::text(header);
}

// The quick head of a GET of the path and query.
void signerQuickHead(HttpControl &control, const char *host, const char *path, const char *query, SignerHead &out,
                     const char *verb = "GET") {
    _clsHttpProxyClient direct;
    HttpResult result;
    StringBuffer head;
    // As in signerFullHead, verbose logging has to be on before the builder runs, since hmacData
    // is read from this log too.
    out.log.setVerbose(true);
    out.ok =
        buildQuickRequest(host, false, true, 443, verb, path, query, control, direct, nullptr, result, head, out.log);
    out.head = codectest::text(head);
}

// Returns the value of the first field with this name, matching case exactly. "<absent>" keeps a
// missing field apart from an empty one, so tests can compare against it directly.
std::string signedHeadField(const std::string &head, const std::string &name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<absent>";
    // The 4 covers the CRLF before the name and the colon and blank after it. In "GET /
    // HTTP/1.1\r\nDate: x\r\n" the match is at 14, so the value of Date starts at 14 + 4 + 4 = 22.
    // Without a closing CRLF, substr runs to the end of the text.
    const size_t start = at + name.size() + 4;
    return head.substr(start, head.find("\r\n", start) - start);
}

// Counts case-sensitive matches and moves on by one character after a match, so overlapping ones
// count too: "aa" occurs twice in "aaa".
int occurrencesIn(const std::string &text, const std::string &piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

} // namespace

// The peer gets the public key alone, so a signature it accepts must come from the matching
// private key, over a canonical request that Python built independently from what arrived.
TEST(AmazonPayLive, APythonServerVerifiesThePssSignature) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    SKIP_WITHOUT_PEER("openssl");
    KeyObject key;
    std::string publicPem;
    ASSERT_TRUE(loadServerKey(*key.key, &publicPem));
    httptest::SigningPeer peer;
    ASSERT_TRUE(peer.start("amazonpay", {{"key_id", "AKPUB-TICKETS"}, {"public_key_pem", publicPem}})) << peer.output();
    httptest::Client http;
    // The prefix makes the client treat the local server's address as an Amazon Pay host; without
    // it the signer would not take part in these requests.
    XString keyId("AKPUB-TICKETS"), prefix("127.0.0."), name("Accept"), value("application/json");
    ASSERT_TRUE(http->SetAuthPrivateKey(keyId, *key.key)) << http.lastError();
    http->put_AmazonPayHostPrefix(prefix);
    http->SetRequestHeader(name, value);

    // The query is out of order on purpose: the signer sorts it to a=1&b=2 before signing, while
    // the URL keeps b first, so the peer has to arrive at the same sorted form.
    XString post(peer.url("/v2/checkoutSessions?b=2&a=1").c_str()), json("{\"chargeAmount\":{\"amount\":\"12\"}}");
    httptest::Response resp(http->PostJson(post, json, nullptr));
    ASSERT_TRUE(resp) << http.lastError();
    XString body;
    ASSERT_TRUE(resp->BodyStr(body));
    // The peer answers with the list of signed headers and the region. A POST signs content-type
    // and an idempotency key, which the GET further down lacks. The local address names no region
    // and is expected to sign as US.
    EXPECT_EQ(httptest::utf8(body),
              "amazonpay accept;content-type;x-amz-pay-date;x-amz-pay-host;x-amz-pay-idempotency-key;x-amz-pay-region "
              "US\n");

    // A quick GET; an idempotency key the application set goes out as it is on a POST.
    RecordingLog log;
    HttpResult result;
    DataBuffer got;
    // The parameter flag has no value, so both sides must also agree on how a name without an
    // equals sign enters the canonical query.
    XString get(peer.url("/v2/charges/S01-000?expand=true&flag").c_str());
    ASSERT_TRUE(http->quickRequestDb("GET", get, result, got, nullptr, log)) << log.all();
    EXPECT_EQ(httptest::dbText(got), "amazonpay accept;x-amz-pay-date;x-amz-pay-host;x-amz-pay-region US\n");
    XString idName("x-amz-pay-idempotency-key"), idValue("0123456789abcdef0123456789abcdef");
    // The field stays set on the client, so the next PostJson carries it and the signer has to
    // sign this value and not one it makes up.
    http->SetRequestHeader(idName, idValue);
    httptest::Response again(http->PostJson(post, json, nullptr));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->get_StatusCode(), 200);
    // Looked at once at the end, so a rejected signature of an earlier request shows here as well.
    EXPECT_EQ(peer.verdicts().find("bad"), std::string::npos) << peer.verdicts();
}

// Checks the Amazon Pay field without a server: the host decides whether the request is signed and
// for which region, the verb decides about the idempotency key, and a missing key leaves the
// request unsigned but still built.
TEST(AmazonPayHead, RegionHeadersAndRefusals) {
    SKIP_WITHOUT_PEER("openssl");
    KeyObject key;
    ASSERT_TRUE(loadServerKey(*key.key, nullptr));
    struct Case {
        const char *name;
        const char *host;
        const char *verb;
        bool withKey;
        const char *signedList; // "" when the request goes unsigned
        const char *region;
    };
    // The European host is partly in upper case: it must be recognised all the same, and
    // x-amz-pay-host must carry it in lower case.
    const Case cases[] = {
        {"a GET to the US", "pay-api.amazon.com", "GET", true, "x-amz-pay-date;x-amz-pay-host;x-amz-pay-region", "US"},
        {"a GET to Japan", "pay-api.amazon.jp", "GET", true, "x-amz-pay-date;x-amz-pay-host;x-amz-pay-region", "JP"},
        {"a POST to Europe", "PAY-API.amazon.eu", "POST", true,
         "x-amz-pay-date;x-amz-pay-host;x-amz-pay-idempotency-key;x-amz-pay-region", "EU"},
        {"no key", "pay-api.amazon.com", "GET", false, "", ""},
        {"another host", "api.example.test", "GET", true, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpControl control;
        if (c.withKey) {
            ASSERT_TRUE(putAmazonPayKey(*key.key, control));
        }
        // The key id is set in the case without a key too, so the missing private key is the one
        // thing that can stop the signing there.
        ASSERT_TRUE(control.m_hostAuth.m_authPublicKeyId.setString("kid"));
        // Fields the control already has could join the signed list, which is compared in full
        // below. After this it can hold just the signer's own names.
        control.m_requestHeader.clear();
        LogNull quiet;
        // What the signer writes itself does not come from the application's fields.
        for (const char *f : {"x-amz-pay-date", "x-amz-pay-region", "Accept-Encoding"})
            ASSERT_TRUE(control.m_requestHeader.addMimeField(f, "stale", false, quiet));
        SignerHead b;
        signerQuickHead(control, c.host, "/v2/x", "", b, c.verb);
        ASSERT_TRUE(b.ok) << b.log.all();
        // Both unsigned cases must still give a usable head. The error is expected just for the
        // Amazon Pay host without a key, because for another host the signer has nothing to
        // complain about.
        if (!*c.signedList) {
            EXPECT_EQ(b.head.find("AMZN-PAY"), std::string::npos) << b.head;
            if (!c.withKey) {
                EXPECT_TRUE(b.log.hasError(
                    "No private key set via SetAuthPrivateKey for the Amazon Pay authorization signature."))
                    << b.log.all();
            }
            continue;
        }
        // The text runs from PublicKeyId to Signature=, so an extra, missing or misplaced name in
        // the signed list breaks the match.
        EXPECT_NE(b.head.find("Authorization: AMZN-PAY-RSASSA-PSS PublicKeyId=kid, SignedHeaders=" +
                              std::string(c.signedList) + ", Signature="),
                  std::string::npos)
            << b.head;
        EXPECT_EQ(signedHeadField(b.head, "x-amz-pay-region"), c.region);
        // Covers the three fields added above: the signer's values must replace the application's,
        // not stand next to them.
        EXPECT_EQ(occurrencesIn(b.head, "stale"), 0) << b.head;
        EXPECT_EQ(signedHeadField(b.head, "x-amz-pay-host"), StringBuffer(c.host).equals("PAY-API.amazon.eu")
                                                                 ? std::string("pay-api.amazon.eu")
                                                                 : std::string(c.host));
        // The id is new for a POST, so its form is checked and not its value: 32 lower-case hex
        // digits.
        const std::string id = signedHeadField(b.head, "x-amz-pay-idempotency-key");
        if (std::string(c.verb) == "POST")
            EXPECT_TRUE(id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos) << id;
        else
            EXPECT_EQ(id, "<absent>");
        // The value follows the clock, so just its length is compared. A time such as
        // 20240101T000000Z has 8 + 1 + 6 + 1 = 16 characters.
        EXPECT_EQ(signedHeadField(b.head, "x-amz-pay-date").size(), 16u);
    }
}

TEST(AmazonPayHead, SignedValuesHaveTheirBlanksCollapsed) {
    SKIP_WITHOUT_PEER("openssl");
    KeyObject key;
    ASSERT_TRUE(loadServerKey(*key.key, nullptr));
    httptest::Client http;
    XString keyId("kid");
    ASSERT_TRUE(http->SetAuthPrivateKey(keyId, *key.key));
    _svHttpRequest req;
    req.setVerb("PUT");
    // The canonical query is expected as a=1&b=%20two: sorted by name, with the existing %20 kept
    // and not encoded again to %2520.
    req.setPath("/v2/y?b=%20two&a=1");
    LogNull quiet;
    // Blanks at both ends go, and the tab with the two blanks after it becomes one blank, so the
    // signed value is "text/a b".
    req.setHeaderField("Accept", " text/a\t  b  ", false, quiet);
    ASSERT_TRUE(req.m_data.m_bodyBytes.append("{}", 2));
    ASSERT_TRUE(req.m_contentType.setString("application/json"));
    SignerHead b;
    signerFullHead(http->m_control, req, "pay-api.amazon.com", b);
    ASSERT_TRUE(b.ok) << b.log.all();
    const std::string canonical = b.log.data("canonicalRequest");
    // rfind with position 0 tests whether the text starts with this prefix. The rest can't be
    // compared as a whole because it holds the date and the idempotency key or other fields that
    // change.
    EXPECT_EQ(canonical.rfind("PUT\n/v2/y\na=1&b=%20two\naccept:text/a b\ncontent-type:application/json\n", 0), 0u)
        << canonical;
    // The body's SHA-256 ends it.
    EXPECT_EQ(canonical.substr(canonical.size() - 64),
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
}

// A file body is hashed over its range only, as it is read.
TEST(AmazonPayHead, AFileBodyIsHashedOverItsRange) {
    SKIP_WITHOUT_PEER("openssl");
    KeyObject key;
    ASSERT_TRUE(loadServerKey(*key.key, nullptr));
    httptest::Client http;
    XString keyId("kid");
    ASSERT_TRUE(http->SetAuthPrivateKey(keyId, *key.key));
    testsupport::TempDir dir;
    const std::string path = dir.file("body.bin");
    testsupport::writeFile(path, "0123456789");
    _svHttpRequest req;
    req.setVerb("PUT");
    req.setPath("/v2/z");
    LogNull quiet;
    // Offset 3 and length 4 pick "3456" out of "0123456789". Hashing the whole file or starting at
    // 0 would give another digest.
    ASSERT_TRUE(req.setBodyFileRange(path.c_str(), 3, 4, quiet));
    SignerHead b;
    signerFullHead(http->m_control, req, "pay-api.amazon.com", b);
    ASSERT_TRUE(b.ok) << b.log.all();
    const std::string canonical = b.log.data("canonicalRequest");
    // The SHA-256 of "3456".
    ASSERT_GE(canonical.size(), 64u) << canonical;
    // The canonical request ends with the body hash, 32 bytes written as 64 hex digits, so its
    // last 64 characters can be compared alone.
    EXPECT_EQ(canonical.substr(canonical.size() - 64),
              "ceaa28bba4caba687dc31b1bbe79eca3c70c33f871f1ce8f528cf9ab5cfd76dd");
}

// The login serves as the integration key and the password as the HMAC key. The peer knows the
// same pair, recomputes the HMAC from the request it received and answers with the method once
// they agree.
TEST(DuoLive, APythonServerRecomputesTheHmac) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    httptest::SigningPeer peer;
    ASSERT_TRUE(peer.start("duo", {{"ikey", "DIXXXXXXXXXXXXXXXXXX"}, {"skey", kDuoSecret}})) << peer.output();
    httptest::Client http;
    XString login("DIXXXXXXXXXXXXXXXXXX"), password(kDuoSecret), domain("127.0.0.1"), basic("basic");
    http->setLogin(login);
    http->setPassword(password);
    // Makes the local server count as a Duo host, as the prefix does in the Amazon Pay test.
    http->put_DuoHostDomain(domain);
    http->put_AuthMethod(basic);
    RecordingLog log;
    log.setVerbose(true);
    HttpResult result;
    DataBuffer got;
    // Duo signs the parameters in sorted order, so limit must come before username in the signed
    // text although the URL has them the other way round.
    XString get(peer.url("/admin/v1/users?username=ticket&limit=10").c_str());
    ASSERT_TRUE(http->quickRequestDb("GET", get, result, got, nullptr, log)) << log.all();
    EXPECT_EQ(httptest::dbText(got), "duo GET\n");

    ClsHttpRequest *form = ClsHttpRequest::createNewObject();
    // A blank and an ampersand inside the values make the test depend on encoding: the HMACs agree
    // only if both sides encode them alike in the signed parameters.
    ASSERT_TRUE(form->addParam("username", "ticket office", log) && form->addParam("realname", "Box & Co", log));
    XString post(peer.url("/admin/v1/users").c_str());
    httptest::Response resp(http->postUrlEncodedUtf8(post, *form, nullptr, log));
    // Released before the check of the response, so a failed ASSERT there does not leak the form.
    form->decRefCount();
    ASSERT_TRUE(resp) << log.all();
    XString body;
    ASSERT_TRUE(resp->BodyStr(body));
    EXPECT_EQ(httptest::utf8(body), "duo POST\n");
    EXPECT_EQ(peer.verdicts().find("bad"), std::string::npos) << peer.verdicts();

    // The stored password is the secret key still, and neither it nor the signature is logged.
    XString stored;
    ASSERT_TRUE(http->m_control.getPassword(stored, log));
    EXPECT_EQ(httptest::utf8(stored), kDuoSecret);
    EXPECT_EQ(log.all().find(kDuoSecret), std::string::npos);
    // Shows that the signing was logged at all; otherwise the missing secret above could just mean
    // an empty log.
    EXPECT_FALSE(log.data("hmacData").empty());
}

// Follows three roads through the Duo signer with one control: the ping, which goes unsigned, a
// signed check, and a check without a login. The password has to outlast them.
TEST(DuoHead, PingDateAndTheCanonicalText) {
    HttpControl control;
    LogNull quiet;
    ASSERT_TRUE(control.setPassword(kDuoSecret, quiet));
    control.m_login.setFromUtf8("DIKEY");
    // An application's own Date must not reach the wire: the ping sends no Date, and the signed
    // request sends just the one the signer wrote.
    ASSERT_TRUE(control.m_requestHeader.addMimeField("Date", "Mon, 01 Jan 2024 00:00:00 GMT", false, quiet));

    SignerHead ping;
    signerQuickHead(control, "api-1.duosecurity.com", "/auth/v2/ping", "", ping);
    ASSERT_TRUE(ping.ok) << ping.log.all();
    EXPECT_EQ(signedHeadField(ping.head, "Date"), "<absent>") << ping.head;
    EXPECT_EQ(ping.head.find("Authorization"), std::string::npos) << ping.head;

    SignerHead get;
    signerQuickHead(control, "API-1.duosecurity.com", "/auth/v2/check", "", get);
    ASSERT_TRUE(get.ok) << get.log.all();
    const std::string date = signedHeadField(get.head, "Date");
    EXPECT_EQ(occurrencesIn(get.head, "\r\nDate: "), 1) << get.head;
    // The signed text is five lines: the date, the verb, the host in lower case, the path and the
    // parameters. Without a query the last line is empty, hence the trailing line break. The date
    // is taken from the head because the server computes the HMAC from the Date it receives.
    EXPECT_EQ(get.log.data("hmacData"), date + "\nGET\napi-1.duosecurity.com\n/auth/v2/check\n");
    EXPECT_EQ(signedHeadField(get.head, "Authorization").rfind("Basic ", 0), 0u) << get.head;

    // The password is the same after every road through the signer.
    XString stored;
    ASSERT_TRUE(control.getPassword(stored, quiet));
    EXPECT_EQ(httptest::utf8(stored), kDuoSecret);
    // With no login there is no integration key to send, so the request goes unsigned; the
    // password must still be there afterwards.
    control.m_login.clear();
    SignerHead noLogin;
    signerQuickHead(control, "api-1.duosecurity.com", "/auth/v2/check", "", noLogin);
    EXPECT_EQ(noLogin.head.find("Authorization"), std::string::npos) << noLogin.head;
    ASSERT_TRUE(control.getPassword(stored, quiet));
    EXPECT_EQ(httptest::utf8(stored), kDuoSecret);
}

// Each road asks the sources in its own order; a service host's signer comes first on both.
TEST(CredentialSources, TheOrderOfEachRoad) {
    struct Case {
        const char *name;
        bool bearer, oauth1, signature;
        const char *host;
        const char *full, *quick; // the scheme word of the Authorization value
    };
    // Taken together, the first three rows give the order. The full road prefers OAuth, then the
    // HTTP signature, then the bearer token; the quick road asks in the reverse order. The last
    // row puts Duo ahead of the bearer token and the signature on both.
    const Case cases[] = {
        {"bearer and OAuth", true, true, false, "h.test", "OAuth", "Bearer"},
        {"bearer and a signature", true, false, true, "h.test", "Signature", "Bearer"},
        {"OAuth and a signature", false, true, true, "h.test", "OAuth", "Signature"},
        {"Duo before all", true, false, true, "api.duosecurity.com", "Basic", "Basic"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpControl control;
        LogNull quiet;
        // Duo needs the login and password. In the other rows they could give Basic
        // authentication, so those rows also show that a login does not displace the configured
        // source.
        control.m_login.setFromUtf8("user");
        ASSERT_TRUE(control.setPassword("pw", quiet));
        if (c.bearer) {
            ASSERT_TRUE(control.m_bearerToken.setString("tok"));
        }
        if (c.oauth1) {
            ASSERT_TRUE(control.m_authMethod.setString("oauth1"));
        }
        if (c.signature) {
            ASSERT_TRUE(control.m_httpSignatureConfig.setString(
                "{\"keyId\":\"k\",\"hmacKey\":\"x\",\"algorithm\":\"hmac-sha256\",\"headers\":[\"host\"]}"));
        }
        _svHttpRequest req;
        SignerHead full, quick;
        signerFullHead(control, req, c.host, full);
        signerQuickHead(control, c.host, "/", "", quick);
        ASSERT_TRUE(full.ok && quick.ok) << full.log.all() << quick.log.all();
        // Compares just the first word of the value, cut to the length of the expected scheme; a
        // missing field gives "<absent>" and fails.
        EXPECT_EQ(signedHeadField(full.head, "Authorization").substr(0, std::strlen(c.full)), c.full) << full.head;
        EXPECT_EQ(signedHeadField(quick.head, "Authorization").substr(0, std::strlen(c.quick)), c.quick) << quick.head;
        // Several sources are set at once, so a second one adding its own field would show up
        // here.
        EXPECT_EQ(occurrencesIn(full.head, "Authorization:"), 1);
        EXPECT_EQ(occurrencesIn(quick.head, "Authorization:"), 1);
    }
}

// Once a redirect has left the host the credentials were given for, no signer signs.
TEST(CredentialSources, NothingSignedAfterARedirectToAnotherHost) {
    SKIP_WITHOUT_PEER("openssl");
    KeyObject key;
    ASSERT_TRUE(loadServerKey(*key.key, nullptr));
    struct Case {
        const char *name;
        const char *host;
        // Configures a single source on a fresh control. The results are dropped inside the
        // lambdas; a set-up that failed shows in the run without withholding, which expects one
        // Authorization field.
        std::function<void(HttpControl &)> set;
    };
    // The Amazon Pay entry captures the key by reference, so the key must be declared before this
    // table and outlive it.
    const Case cases[] = {
        {"OAuth 1.0a", "h.test", [](HttpControl &c) { (void)c.m_authMethod.setString("oauth1"); }},
        {"an HTTP signature", "h.test",
         [](HttpControl &c) {
             (void)c.m_httpSignatureConfig.setString(
                 "{\"keyId\":\"k\",\"hmacKey\":\"x\",\"algorithm\":\"hmac-sha256\",\"headers\":[]}");
         }},
        {"Amazon Pay", "pay-api.amazon.com", [&](HttpControl &c) { (void)putAmazonPayKey(*key.key, c); }},
        {"Duo", "api.duosecurity.com",
         [](HttpControl &c) {
             LogNull quiet;
             c.m_login.setFromUtf8("ikey");
             (void)c.setPassword("skey", quiet);
         }},
        {"a bearer token", "h.test", [](HttpControl &c) { (void)c.m_bearerToken.setString("tok"); }},
    };
    for (const Case &c : cases) {
        // The run with false proves that the source does sign with this set-up. Without it, the
        // zero fields of the second run could come from a broken configuration.
        for (const bool withheld : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withheld ? ", withheld" : ""));
            HttpControl control;
            c.set(control);
            // Stands for the state after a redirect to another host, so no redirect has to be
            // played through. The request itself must still build; it just carries no credentials.
            control.m_withholdCredentials = withheld;
            _svHttpRequest req;
            SignerHead full, quick;
            signerFullHead(control, req, c.host, full);
            signerQuickHead(control, c.host, "/", "", quick);
            ASSERT_TRUE(full.ok && quick.ok) << full.log.all() << quick.log.all();
            EXPECT_EQ(occurrencesIn(full.head, "Authorization:"), withheld ? 0 : 1) << full.head;
            EXPECT_EQ(occurrencesIn(quick.head, "Authorization:"), withheld ? 0 : 1) << quick.head;
        }
    }
}

TEST(MastercardHost, XmlGoesOutAsTextXml) {
    struct Case {
        const char *host;
        const char *type;
        const char *sent;
    };
    // The rows show a match on part of the host name, regardless of case, and that XML alone is
    // renamed: JSON keeps its type on a Mastercard host, and XML keeps its type elsewhere. The row
    // with an empty type expects text/xml for the XML body.
    const Case cases[] = {
        {"sandbox.api.mastercard.com", "application/xml", "text/xml"},
        {"API.MASTERCARD.COM", "", "text/xml"},
        {"api.mastercard.com", "application/json", "application/json"},
        {"api.example.test", "application/xml", "application/xml"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.type);
        HttpControl control;
        _svHttpRequest req;
        req.setVerb("POST");
        req.m_contentTypeAlways = true;
        ASSERT_TRUE(req.m_contentType.setString(c.type));
        ASSERT_TRUE(req.m_data.m_bodyBytes.append("<a/>", 4));
        SignerHead b;
        signerFullHead(control, req, c.host, b);
        ASSERT_TRUE(b.ok) << b.log.all();
        EXPECT_EQ(signedHeadField(b.head, "Content-Type"), c.sent) << b.head;
    }
    // An empty fragment matches no host.
    HttpControl control;
    // An empty string is found in any text, so a bare substring search would take anything.test
    // for a Mastercard host and send text/xml.
    control.m_hostAuth.m_mastercardHost.clear();
    _svHttpRequest req;
    req.setVerb("POST");
    ASSERT_TRUE(req.m_contentType.setString("application/xml"));
    ASSERT_TRUE(req.m_data.m_bodyBytes.append("<a/>", 4));
    SignerHead b;
    signerFullHead(control, req, "anything.test", b);
    EXPECT_EQ(signedHeadField(b.head, "Content-Type"), "application/xml");
}

// A request without a body still sends a hash, the SHA-256 of empty input, so the GET row expects
// a value and not a missing parameter.
TEST(OAuth1BodyHash, TheDigestOfTheBodyOrOfNothing) {
    struct Case {
        const char *verb;
        const char *body;
        const char *hash; // Base64 of the SHA-256
    };
    const Case cases[] = {
        {"POST", "{\"a\":1}", "AVq9f1zFei3ZS3WQ8ErYCEJzkF7jPsXOvq5iJ2qX+GI="},
        {"GET", "", "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verb);
        HttpControl control;
        ASSERT_TRUE(control.m_authMethod.setString("oauth1"));
        control.m_oauth1.m_includeBodyHash = true;
        _svHttpRequest req;
        req.setVerb(c.verb);
        ASSERT_TRUE(req.m_data.m_bodyBytes.append(c.body, std::strlen(c.body)));
        SignerHead b;
        signerFullHead(control, req, "h.test", b);
        ASSERT_TRUE(b.ok) << b.log.all();
        // The hash is expected as plain Base64 inside the quotes, with +, / and = not
        // percent-encoded.
        EXPECT_NE(b.head.find("oauth_body_hash=\"" + std::string(c.hash) + "\""), std::string::npos) << b.head;
    }
}

TEST(SignerKeys, OnlyRsaKeysAreTaken) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    // The P-256 key is a valid key that loads like the RSA one, so a false from the setters comes
    // from their own check of the key type.
    for (const char *name : {"srv.key", "srv-p256.key"}) {
        SCOPED_TRACE(name);
        const bool rsa = std::string(name) == "srv.key";
        const std::string der = testsupport::runCommand("openssl pkey -in " + pki->file(name) + " -outform DER");
        KeyObject key;
        DataBuffer db;
        LogNull quiet;
        ASSERT_TRUE(db.append(der.data(), der.size()) && key.key->loadAnyDer(db, quiet));
        httptest::Client http;
        XString keyId("kid");
        EXPECT_EQ(http->SetAuthPrivateKey(keyId, *key.key), rsa) << http.lastError();
        EXPECT_EQ(http->SetOAuthRsaKey(*key.key), rsa) << http.lastError();
        // A refused key must leave nothing behind: both stores stay empty for the P-256 key and
        // are filled for the RSA key.
        EXPECT_EQ(http->m_control.m_hostAuth.m_authPrivateKeyDer.isEmpty(), !rsa);
        EXPECT_EQ(http->m_control.m_oauth1.m_rsaKeyDer.isEmpty(), !rsa);
        // PRIVATE is a word of the PEM header lines, so finding it would mean that key text got
        // into the error.
        EXPECT_EQ(http.lastError().find("PRIVATE"), std::string::npos);
    }
}

// A credential the application set that would end its line and start another is not sent: a bearer
// token fails the request, a service signer leaves it unsigned.
TEST(CredentialSources, AValueThatBreaksItsLineIsRefused) {
    SKIP_WITHOUT_PEER("openssl");
    KeyObject key;
    ASSERT_TRUE(loadServerKey(*key.key, nullptr));
    struct Case {
        const char *name;
        const char *host;
        const char *bearer, *keyId;
        bool ok;
    };
    // The Amazon Pay key is set in both rows but matters just for the second host. There the
    // bearer token is empty, so nothing else can supply an Authorization field.
    const Case cases[] = {
        {"a bearer token", "h.test", "tok\r\nX-Evil: 1", "kid", false},
        {"a public key id of Amazon Pay", "pay-api.amazon.com", "", "kid\r\nX-Evil: 1", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HttpControl control;
        ASSERT_TRUE(putAmazonPayKey(*key.key, control));
        ASSERT_TRUE(control.m_hostAuth.m_authPublicKeyId.setString(c.keyId));
        ASSERT_TRUE(control.m_bearerToken.setString(c.bearer));
        _svHttpRequest req;
        SignerHead full, quick;
        signerFullHead(control, req, c.host, full);
        signerQuickHead(control, c.host, "/", "", quick);
        // Both roads must behave alike. The head is searched even when the builder failed, so a
        // half-built head may not hold the injected line either.
        for (SignerHead *h : {&full, &quick}) {
            EXPECT_EQ(h->ok, c.ok) << h->head;
            EXPECT_EQ(h->head.find("X-Evil"), std::string::npos) << h->head;
            EXPECT_TRUE(h->log.hasError("A credential field value contains a control character.")) << h->log.all();
        }
    }
}
