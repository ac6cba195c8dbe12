// The OAuth 2 JWT bearer grant: an HTTPS token endpoint that checks the assertion with
// python3-jwcrypto (RS256 under the certificate's public key, every claim, a scope holding a
// quote) and answers with an escaped token; the answers without one; the claim set as JSON; no
// assertion, key or token in the log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "http/httptest.h"
#include "http/signingpeer.h"
#include "sdk/core/clshashtable.h"
#include "sdk/core/log.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/httpoauth2.h"
#include "sdk/pki/cert/clscert.h"
#include "sdk/pubkey/clspem.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

// The test PKI's localhost certificate with its private key, as the application holds it.
class ServiceCert {
public:
    // Fills pki_ and cert_, which cert(), pem(), caFile() and keyPiece() dereference unchecked, so
    // a test must see this return true before it uses them. It returns false when the PKI is
    // unavailable, the PEM does not load or no certificate comes out.
    bool load() {
        std::string why;
        pki_ = testsupport::testPki(&why);
        if (!pki_ || !pem_) return false;
        // Certificate and key are joined into one PEM text, so a single load sees both and the
        // certificate taken from it can sign.
        XString text(
            (testsupport::readFile(pki_->file("srv.crt")) + testsupport::readFile(pki_->file("srv.key"))).c_str()),
            password;
        LogNull quiet;
        if (!pem_->clsLoadPem(text, password, nullptr, quiet)) return false;
        // The reference getCert hands over stays in cert_ until the destructor gives it back.
        cert_ = dynamic_cast<ClsCert *>(pem_->getCert(0, quiet));
        return cert_ != nullptr;
    }
    // Either pointer can still be null here, for instance cert_ after a load that failed early.
    ~ServiceCert() {
        if (cert_) cert_->decRefCount();
        if (pem_) pem_->decRefCount();
    }
    ClsCert &cert() { return *cert_; }
    std::string pem() const { return testsupport::readFile(pki_->file("srv.crt")); }
    std::string caFile() const { return pki_->file("ca.crt"); }
    // A piece of the private key's DER in Base64, past the header every key shares.
    std::string keyPiece() const {
        // With -w0 the Base64 is one unbroken line, so the piece cut from it holds no newline.
        const std::string b64 =
            testsupport::runCommand("openssl pkey -in " + pki_->file("srv.key") + " -outform DER | base64 -w0");
        // Skipping 120 characters passes 90 bytes of DER, and the 60 kept stand for 45 bytes.
        // Output of 200 characters or fewer comes back whole, which the caller's length check is
        // there to notice.
        return b64.size() > 200 ? b64.substr(120, 60) : b64;
    }

private:
    const testsupport::TestPki *pki_ = nullptr;
    ClsPem *pem_ = ClsPem::createNewObject();
    ClsCert *cert_ = nullptr;
};

struct JwtClaimTable {
    ClsHashtable *table = ClsHashtable::createNewObject();
    ~JwtClaimTable() { table->decRefCount(); }
    // ASSERT_TRUE needs a void function and leaves only set() on failure; the calling test runs
    // on, marked as failed.
    void set(const char *name, const char *value) { ASSERT_TRUE(table->addStr(name, value)); }
};

} // namespace

TEST(OAuth2Token, AJwcryptoEndpointChecksTheAssertion) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    ServiceCert cert;
    ASSERT_TRUE(cert.load());
    testsupport::TrustedTestRoot root(cert.caFile());
    ASSERT_TRUE(root.ok);
    struct Case {
        const char *name;
        const char *sub;
        bool audInClaims;
        const char *answer;
        bool ok;
        const char *token;
    };
    // The JSON escape \/ must come back as a plain slash, and the blanks around "padded" must be
    // gone. A number, or a token nested inside "error", does not count as a token.
    const Case cases[] = {
        {"a subject, an escaped token", "ticket-office@example.test", true,
         "{\"token_type\":\"Bearer\",\"access_token\" : \"ya29.tok\\/en\",\"expires_in\":3600}", true, "ya29.tok/en"},
        {"no subject, the default endpoint", "", false, "{\"access_token\":\" padded \"}", true, "padded"},
        {"an answer without a token", "", true, "{}", false, ""},
        {"a token that is no text", "", true, "{\"access_token\":12}", false, ""},
        {"a token only deeper down", "", true, "{\"error\":{\"access_token\":\"x\"}}", false, ""},
    };
    const char *scope = "tickets.read \"quoted\" \\ back";
    const std::string keyPiece = cert.keyPiece();
    // An empty piece would be found in any log, so a key that could not be read has to stop the
    // test here.
    ASSERT_EQ(keyPiece.size(), 60u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        httptest::SigningPeer peer;
        nlohmann::json config = {{"cert_pem", cert.pem()},
                                 {"iss", "svc@example.test"},
                                 {"scope", scope},
                                 {"lifetime", 1800},
                                 {"answer", c.answer}};
        if (*c.sub) config["sub"] = c.sub;
        ASSERT_TRUE(peer.start("token", config, true)) << peer.output();
        const std::string endpoint = peer.url("/oauth2/token", "localhost", true);
        httptest::Client http;
        // With verification required, the handshake depends on the test CA that root set up before
        // the loop.
        http->m_requireSslCertVerify = true;
        JwtClaimTable claims;
        claims.set("iss", "svc@example.test");
        claims.set("scope", scope);
        // An empty sub still goes into the table, while the peer's config leaves it out: an empty
        // subject has to be treated like none.
        claims.set("sub", c.sub);
        XString defaultEndpoint(endpoint.c_str());
        // The endpoint reaches the call by one way only, either as the aud claim or as the
        // client's default.
        if (c.audInClaims)
            claims.set("aud", endpoint.c_str());
        else
            http->put_OAuth2TokenEndpoint(defaultEndpoint);
        RecordingLog log;
        log.setVerbose(true);
        // Starts non-empty, so the failing cases also show that the call clears its output.
        XString token("left over");
        EXPECT_EQ(http->svcOauthAccessToken(*claims.table, 1800, cert.cert(), token, nullptr, log), c.ok) << log.all();
        EXPECT_EQ(httptest::utf8(token), c.token);
        // The peer accepts the assertion in the failing cases too, which pins their failure on the
        // answer. The exact match also allows just one verdict line.
        EXPECT_EQ(peer.verdicts(), "ok /oauth2/token token\n") << log.all();
        if (!c.ok) {
            EXPECT_TRUE(log.hasError("access_token not found.")) << log.all();
        }
        // The claim set is logged; the signed assertion and the token are not.
        EXPECT_NE(log.data("jwtClaimSet").find("\"scope\":\"tickets.read \\\"quoted\\\" \\\\ back\""),
                  std::string::npos)
            << log.data("jwtClaimSet");
        // A compact JWT is header.claims.signature, so the logged header followed by a dot would
        // mean the assertion itself was written out.
        EXPECT_EQ(log.all().find(log.data("jwtHeader64") + "."), std::string::npos);
        // This prefix ends before the slash, so it matches the token both escaped and decoded.
        EXPECT_EQ(log.all().find("ya29"), std::string::npos);
        EXPECT_EQ(log.all().find("padded"), std::string::npos);
        EXPECT_EQ(log.all().find("PRIVATE KEY"), std::string::npos);
        EXPECT_EQ(log.all().find(keyPiece), std::string::npos);
    }
}

TEST(OAuth2Token, ClaimsAndEndpointThatAreMissing) {
    ServiceCert cert;
    SKIP_WITHOUT_PEER("openssl");
    ASSERT_TRUE(cert.load());
    struct Case {
        const char *name;
        const char *iss, *scope, *aud;
        const char *error;
    };
    // Null leaves a claim out of the table and "" stores it empty; both must be reported as
    // missing.
    const Case cases[] = {
        {"no issuer", nullptr, "s", "https://localhost:1/t", "Missing iss param"},
        {"an empty scope", "i", "", "https://localhost:1/t", "Missing scope param"},
        {"no audience and no default endpoint", "i", "s", nullptr,
         "No token endpoint: the claims have no aud and no default token endpoint is set."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        JwtClaimTable claims;
        if (c.iss) claims.set("iss", c.iss);
        if (c.scope) claims.set("scope", c.scope);
        if (c.aud) claims.set("aud", c.aud);
        httptest::Client http;
        RecordingLog log;
        XString token;
        EXPECT_FALSE(http->svcOauthAccessToken(*claims.table, 60, cert.cert(), token, nullptr, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_TRUE(token.isEmpty());
    }
    // A certificate without a private key sends nothing.
    ClsCert *bare = ClsCert::createNewObject();
    // All claims are present, so the checks exercised above pass and the missing key is what
    // remains.
    JwtClaimTable claims;
    claims.set("iss", "i");
    claims.set("scope", "s");
    claims.set("aud", "https://localhost:1/t");
    httptest::Client http;
    RecordingLog log;
    XString token;
    EXPECT_FALSE(http->svcOauthAccessToken(*claims.table, 60, *bare, token, nullptr, log));
    // A refused connection would fail the call as well; the absent request entry shows that it
    // stopped earlier.
    EXPECT_FALSE(log.has("{fullRequest")) << log.all();
    bare->decRefCount();
}

TEST(OAuth2Token, TheClaimSetIsJson) {
    struct Case {
        JwtClaims claims;
        const char *json;
    };
    // The initializers run iss, scope, sub, aud, iat, exp, whereas the JSON puts aud before sub
    // and exp before iat. In the first case the empty sub is dropped, and 100 and 3700 are an hour
    // apart.
    const Case cases[] = {
        {{"i", "a \"b\" \\ c", "", "https://t.test/token", 100, 3700},
         "{\"iss\":\"i\",\"scope\":\"a \\\"b\\\" \\\\ c\",\"aud\":\"https://t.test/token\",\"exp\":3700,\"iat\":100}"},
        {{"i", "s", "user\n", "a", 1, 2},
         "{\"iss\":\"i\",\"scope\":\"s\",\"aud\":\"a\",\"sub\":\"user\\n\",\"exp\":2,\"iat\":1}"},
    };
    for (const Case &c : cases) {
        StringBuffer out;
        ASSERT_TRUE(jwtClaimSetJson(c.claims, out));
        const std::string text = codectest::text(out);
        EXPECT_TRUE(nlohmann::json::accept(text)) << text;
        // Parsing the scope back shows that the escapes decode to the original text; the
        // comparison after it also fixes member order and spacing.
        EXPECT_EQ(nlohmann::json::parse(text)["scope"], c.claims.scope);
        EXPECT_EQ(text, c.json);
    }
}
