// RFC 3161 time stamps against a loopback TSA (tests/peers/tsa_http.py running `openssl ts -reply`):
// our TimeStampReq read back by `openssl ts -query -text` beside openssl's own query, the tokens
// checked by `openssl ts -verify`, refusals and crafted statuses, tokens that answer another
// request or come from a signer without the timeStamping usage (tests/pki/cms/tsa_forge.py), and the
// credentials of one request on an application's HTTP object.
#include <memory>
#include <regex>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "common/testsupport.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/http/clshttp.h"
#include "sdk/http/httppkiclient.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cms_timestamp.h"

using namespace sarvik;
using testsupport::RecordingLog;

namespace {

std::string tsRun(const std::string &cmd) {
    int code = -1;
    const std::string out = testsupport::runCommand(cmd + " 2>&1", &code);
    EXPECT_EQ(code, 0) << cmd << "\n" << out;
    return out;
}

// The bytes of a file of the set-up folder.
void tsLoad(const std::string &name, DataBuffer &out);

std::string tsText(const DataBuffer &db) {
    return std::string(reinterpret_cast<const char *>(db.getData()), db.getSize());
}

// A TSA signer with the critical timeStamping usage, one without it, and the bytes to stamp: they
// stand for a signature value.
struct TsaSetup {
    testsupport::TempDir dir;
    std::string d = dir.path();
    TsaSetup() {
        tsRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/tsa.key -out " +
              d + "/tsa.crt -days 30 -subj /CN=TSA -addext extendedKeyUsage=critical,timeStamping");
        tsRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + d + "/plain.key -out " +
              d + "/plain.crt -days 30 -subj /CN=NotATsa");
        tsRun("openssl x509 -in " + d + "/tsa.crt -outform DER -out " + d + "/tsa.der");
        testsupport::writeFile(d + "/tsaserial", "01\n");
        testsupport::writeFile(d + "/tsa.cnf", "[ tsa ]\ndefault_tsa = tsa_config1\n[ tsa_config1 ]\nserial = " + d +
                                                   "/tsaserial\nsigner_cert = " + d + "/tsa.crt\nsigner_key = " + d +
                                                   "/tsa.key\ncerts = " + d +
                                                   "/tsa.crt\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                                   "other_policies = 1.2.3.4.5\ndigests = sha256, sha384, sha512\n"
                                                   "ess_cert_id_alg = sha256\n");
        static const char kSignature[] = "\x30\x45\x02\x21\x00\x9a signature value of a ticket\x00\xff";
        testsupport::writeFile(d + "/sig.bin", std::string(kSignature, sizeof kSignature - 1));
        testsupport::writeFile(d + "/other.bin", "another signature value");
    }
    std::string file(const std::string &name) const { return d + "/" + name; }
};

const TsaSetup &tsaSetup() {
    static const TsaSetup setup;
    return setup;
}

void tsLoad(const std::string &name, DataBuffer &out) {
    const std::string bytes = testsupport::readFile(tsaSetup().file(name));
    out.clear();
    EXPECT_TRUE(out.append(bytes.data(), bytes.size()));
}

// A token without the TSA's certificate verifies only where the certificate is known.
void tsKnowTsa(SystemCertsHolder &holder) {
    DataBuffer der;
    tsLoad("tsa.der", der);
    testsupport::RecordingLog log;
    EXPECT_TRUE(holder.getSystemCerts()->addCertDer(der.getData(), der.getSize(), log)) << log.all();
}

// An application's HTTP object that knows the TSA, wrapped for the options (the wrapper holds the
// only reference left).
PkiHttpClient *tsKnowingClient() {
    ClsHttp *http = ClsHttp::createNewObject();
    if (!http) return nullptr;
    tsKnowTsa(*http);
    PkiHttpClient *client = HttpPkiClient::wrap(*http);
    http->decRefCount();
    return client;
}

struct Tsa {
    testsupport::Peer peer;
    std::string url;
    bool start(const std::string &options = "") {
        const TsaSetup &s = tsaSetup();
        if (!peer.start("/usr/bin/python3 " + testsupport::peerScript("tsa_http.py") + " " + s.file("tsa.cnf") + " " +
                            s.d + " " + options,
                        0))
            return false;
        url = "http://127.0.0.1:" + std::to_string(peer.readyPort()) + "/tsa";
        return true;
    }
};

#define NEED_TSA_PEERS()                                                                                               \
    do {                                                                                                               \
        SKIP_WITHOUT_PEER("openssl");                                                                                  \
        SKIP_WITHOUT_PEER("/usr/bin/python3");                                                                         \
    } while (0)

struct Stamp {
    bool ok = false;
    DataBuffer token;
    RecordingLog log;
};

// getTimestampToken over the bytes of sig.bin with the JSON members of "timestampToken" after the
// URL; supplied, when given, goes into the options (which delete it). The options are the caller's
// when given, else made for the call.
void stamp(Stamp &out, const std::string &url, const std::string &members, PkiHttpClient *supplied = nullptr,
           _clsCades *options = nullptr) {
    ClsJsonObject *json = ClsJsonObject::createNewObject();
    ASSERT_NE(json, nullptr);
    _clsOwner owner;
    owner.m_obj = json;
    XString text(("{\"timestampToken\": {\"enabled\": true" + (url.empty() ? "" : ", \"tsaUrl\": \"" + url + "\"") +
                  members + "}}")
                     .c_str());
    ASSERT_TRUE(json->Load(text));
    _clsCades local;
    _clsCades &cades = options ? *options : local;
    if (supplied) cades.m_tsaHttp = supplied;
    DataBuffer toStamp;
    tsLoad("sig.bin", toStamp);
    out.ok = getTimestampToken(*json, toStamp, cades, out.token, out.log);
}

std::string tsHexDigest(const std::string &hash, const std::string &file) {
    const std::string out = tsRun("openssl dgst -" + hash + " -r " + file);
    return out.substr(0, out.find(' '));
}

// The request as `openssl ts -query -text` prints it, a nonce's value left out.
std::string tsQueryText(const std::string &file) {
    const std::string text = tsRun("openssl ts -query -text -in " + file);
    return std::regex_replace(text, std::regex("Nonce: 0x[0-9A-Fa-f]+"), "Nonce: (a value)");
}

} // namespace

// Each request reads back as openssl's own for the same options, field by field, is granted, and
// the token passes `openssl ts -verify` over the digest of the stamped bytes.
TEST(CmsTimestamp, RequestsMatchOpensslAndTokensVerify) {
    NEED_TSA_PEERS();
    const TsaSetup &s = tsaSetup();
    Tsa tsa;
    ASSERT_TRUE(tsa.start()) << tsa.peer.output();
    struct Case {
        const char *members;
        const char *opensslOptions;
        const char *hash;
        bool certReq; // the token carries the TSA's certificate: a client of the start-up's own
    };
    const Case cases[] = {
        {"", "-sha256 -no_nonce", "sha256", false},
        {", \"hashAlg\": \"sha512\", \"addNonce\": true", "-sha512", "sha512", false},
        {", \"hashAlg\": \"SHA-384\", \"requestTsaCert\": true, \"policyOid\": \" 1.2.3.4.5 \"",
         "-sha384 -no_nonce -cert -tspolicy 1.2.3.4.5", "sha384", true},
        {", \"addNonce\": true, \"requestTsaCert\": true, \"policyOid\": \"1.2.3.4.1\"",
         "-sha256 -cert -tspolicy 1.2.3.4.1", "sha256", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.members);
        Stamp st;
        stamp(st, tsa.url, c.members, c.certReq ? nullptr : tsKnowingClient());
        ASSERT_TRUE(st.ok) << st.log.all();
        EXPECT_EQ(st.log.data("PKI_status"), "0");
        tsRun("openssl ts -query -data " + s.file("sig.bin") + " " + c.opensslOptions + " -out " + s.file("ref.tsq"));
        EXPECT_EQ(tsQueryText(s.file("query.tsq")), tsQueryText(s.file("ref.tsq")));
        // certReq is written out also when FALSE, where openssl leaves the default out.
        const std::string query = testsupport::readFile(s.file("query.tsq"));
        EXPECT_EQ(query.substr(query.size() - 3), std::string(c.certReq ? "\x01\x01\xff" : "\x01\x01\x00", 3));

        testsupport::writeFile(s.file("token.der"), tsText(st.token));
        const std::string check = tsRun("openssl ts -verify -token_in -in " + s.file("token.der") + " -digest " +
                                        tsHexDigest(c.hash, s.file("sig.bin")) + " -CAfile " + s.file("tsa.crt") +
                                        " -untrusted " + s.file("tsa.crt"));
        EXPECT_NE(check.find("Verification: OK"), std::string::npos) << check;
        // The nonce and the certificate request too, as openssl checks a reply against its query.
        const std::string byQuery =
            tsRun("openssl ts -verify -queryfile " + s.file("query.tsq") + " -in " + s.file("reply.tsr") + " -CAfile " +
                  s.file("tsa.crt") + " -untrusted " + s.file("tsa.crt"));
        EXPECT_NE(byQuery.find("Verification: OK"), std::string::npos) << byQuery;
    }
}

// A hash the TSA does not take (an unknown name means SHA-1), a policy it does not serve, crafted
// replies with the statuses 3 to 5, and a reply too long: no token, and the status said.
TEST(CmsTimestamp, RefusalsAndOtherStatusesFail) {
    NEED_TSA_PEERS();
    const TsaSetup &s = tsaSetup();
    {
        Tsa tsa;
        ASSERT_TRUE(tsa.start()) << tsa.peer.output();
        const struct {
            const char *members;
            const char *asked; // in the request openssl reads
        } refused[] = {{", \"hashAlg\": \"no-such-hash\"", "Hash Algorithm: sha1"},
                       {", \"policyOid\": \"1.2.3.9\"", "Policy OID: 1.2.3.9"}};
        for (const auto &c : refused) {
            SCOPED_TRACE(c.members);
            Stamp st;
            stamp(st, tsa.url, c.members);
            EXPECT_FALSE(st.ok);
            EXPECT_TRUE(st.token.isEmpty());
            EXPECT_EQ(st.log.data("PKI_status"), "2") << st.log.all();
            EXPECT_TRUE(st.log.hasError("Timestamp server reply does not indicate success."));
            EXPECT_NE(tsQueryText(s.file("query.tsq")).find(c.asked), std::string::npos);
        }
    }
    for (int status = 3; status <= 5; ++status) {
        SCOPED_TRACE(status);
        // TimeStampResp { PKIStatusInfo { status } } with no token.
        testsupport::writeFile(s.file("crafted.tsr"), std::string("\x30\x05\x30\x03\x02\x01", 6) + char(status));
        Tsa tsa;
        ASSERT_TRUE(tsa.start("--canned " + s.file("crafted.tsr"))) << tsa.peer.output();
        Stamp st;
        stamp(st, tsa.url, ", \"addNonce\": true");
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(st.log.data("PKI_status"), std::to_string(status));
        EXPECT_TRUE(st.log.hasError("Timestamp server reply does not indicate success."));

        SystemCertsHolder certs;
        DataBuffer crafted, token;
        RecordingLog log;
        tsLoad("crafted.tsr", crafted);
        EXPECT_EQ(verifyTimestampReply(crafted, certs, nullptr, token, log), status);
    }
    {
        // A reply past the client's bound fails however it would have read.
        testsupport::writeFile(s.file("huge.tsr"), std::string(PkiHttpClient::kMaxReplySize + 1, '\x30'));
        Tsa tsa;
        ASSERT_TRUE(tsa.start("--canned " + s.file("huge.tsr"))) << tsa.peer.output();
        Stamp st;
        stamp(st, tsa.url, "");
        EXPECT_FALSE(st.ok);
        EXPECT_EQ(st.log.data("szReply"), "") << "never handed to the reply check";
    }
    Stamp missing;
    stamp(missing, "", "");
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.log.hasError("timestampToken.tsaUrl is missing.  (The SigningAttributes property must include "
                                     "a timestampToken.tsaUrl member.)"));
}

// A token must answer the request it was asked for, by a signer allowed to stamp: a token over
// other bytes, one with another nonce, and one signed without the timeStamping usage give -2 and
// fail the request; the same kinds of token that do answer pass (the forged one signed by the TSA),
// granted or granted with modifications.
TEST(CmsTimestamp, TokensForAnotherRequestOrSignerGiveMinusTwo) {
    NEED_TSA_PEERS();
    const TsaSetup &s = tsaSetup();
    const std::string reply = "openssl ts -reply -config " + s.file("tsa.cnf") + " -queryfile ";
    tsRun("openssl ts -query -data " + s.file("other.bin") + " -sha256 -no_nonce -out " + s.file("q-other.tsq"));
    tsRun(reply + s.file("q-other.tsq") + " -out " + s.file("r-other.tsr"));
    tsRun("openssl ts -query -data " + s.file("sig.bin") + " -sha256 -out " + s.file("q-nonce.tsq"));
    tsRun(reply + s.file("q-nonce.tsq") + " -out " + s.file("r-nonce.tsr"));
    const std::string forge = std::string("/usr/bin/python3 ") + SARVIK_SOURCE_DIR + "/tests/pki/cms/tsa_forge.py ";
    tsRun(forge + s.file("plain.key") + " " + s.file("plain.crt") + " " + s.file("sig.bin") + " " +
          s.file("r-noeku.tsr"));
    tsRun(forge + s.file("tsa.key") + " " + s.file("tsa.crt") + " " + s.file("sig.bin") + " " + s.file("r-forged.tsr"));
    // grantedWithMods: the status sits outside the signed token, so the token still verifies.
    std::string withMods = testsupport::readFile(s.file("r-forged.tsr"));
    const size_t granted = withMods.find(std::string("\x30\x03\x02\x01\x00", 5));
    ASSERT_NE(granted, std::string::npos);
    withMods[granted + 4] = 1;
    testsupport::writeFile(s.file("r-mods.tsr"), withMods);

    struct Case {
        const char *reply;
        const char *members; // the request's options through HTTP
        bool nonce;
        int32_t expected;
        const char *error;
    };
    const Case cases[] = {
        {"r-other.tsr", "", false, -2, "The timestamp token's messageImprint does not match the request."},
        {"r-nonce.tsr", ", \"addNonce\": true", true, -2, "The timestamp token's nonce does not match the request."},
        {"r-noeku.tsr", "", false, -2, "The timestamp token's signer lacks the timeStamping extended key usage."},
        {"r-forged.tsr", "", false, 0, nullptr},
        {"r-mods.tsr", "", false, 1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        DataBuffer replyDer;
        tsLoad(c.reply, replyDer);
        // Directly, with the imprint (and a nonce of our own) of a request over sig.bin.
        TimestampQuery sent;
        RecordingLog qlog;
        DataBuffer digest, request;
        ASSERT_TRUE(digest.appendEncodedByName(tsHexDigest("sha256", s.file("sig.bin")).c_str(), "hex"));
        StringBuffer digest64;
        ASSERT_TRUE(digest.encodeToSb("base64", digest64));
        ASSERT_TRUE(createTimestampRequest("sha256", digest64.getString(), "", c.nonce, false, request, &sent, qlog));
        SystemCertsHolder certs;
        tsKnowTsa(certs);
        DataBuffer token;
        RecordingLog log;
        EXPECT_EQ(verifyTimestampReply(replyDer, certs, &sent, token, log), c.expected) << log.all();
        if (c.error) {
            EXPECT_TRUE(log.hasError(c.error)) << log.allErrors();
        }
        EXPECT_FALSE(token.isEmpty()) << "the token stays for examination";

        // Through the TSA: getTimestampToken hands the verifier what it sent.
        Tsa tsa;
        ASSERT_TRUE(tsa.start("--canned " + s.file(c.reply))) << tsa.peer.output();
        Stamp st;
        stamp(st, tsa.url, c.members, tsKnowingClient());
        EXPECT_EQ(st.ok, c.expected >= 0) << st.log.all();
        EXPECT_EQ(st.token.isEmpty(), c.expected < 0);
        if (c.error) {
            EXPECT_TRUE(st.log.hasError(c.error)) << st.log.allErrors();
        }
    }
}

// A reply that is the token alone: its TSTInfo's version stands for the status, and the token is
// delivered when it answers the request; otherwise -2 and nothing.
TEST(CmsTimestamp, BareTokenReply) {
    NEED_TSA_PEERS();
    const TsaSetup &s = tsaSetup();
    tsRun("openssl ts -query -data " + s.file("sig.bin") + " -sha256 -no_nonce -out " + s.file("q-bare.tsq"));
    tsRun("openssl ts -reply -config " + s.file("tsa.cnf") + " -queryfile " + s.file("q-bare.tsq") +
          " -token_out -out " + s.file("bare.der"));
    DataBuffer bare;
    tsLoad("bare.der", bare);
    DataBuffer digest;
    ASSERT_TRUE(digest.appendEncodedByName(tsHexDigest("sha256", s.file("sig.bin")).c_str(), "hex"));
    StringBuffer digest64;
    ASSERT_TRUE(digest.encodeToSb("base64", digest64));
    for (bool matching : {true, false}) {
        SCOPED_TRACE(matching);
        TimestampQuery sent;
        DataBuffer request, token;
        RecordingLog log;
        ASSERT_TRUE(createTimestampRequest(matching ? "sha256" : "sha512", digest64.getString(), "", false, false,
                                           request, &sent, log));
        SystemCertsHolder certs;
        tsKnowTsa(certs);
        const int32_t status = verifyTimestampReply(bare, certs, &sent, token, log);
        EXPECT_EQ(status, matching ? 1 : -2) << log.all();
        EXPECT_EQ(tsText(token), matching ? tsText(bare) : "");
    }
}

// The login of the JSON is sent on the application's own HTTP object and emptied after the call;
// without it the TSA's 401 fails the request, and credentials the application set itself stay
// after the options that wrapped its object are gone; the object stays the application's.
TEST(CmsTimestamp, LoginForOneRequestOnTheApplicationsHttpObject) {
    NEED_TSA_PEERS();
    Tsa tsa;
    ASSERT_TRUE(tsa.start("--basic tsa-user:test-only-secret")) << tsa.peer.output();
    ClsHttp *http = ClsHttp::createNewObject();
    ASSERT_NE(http, nullptr);
    _clsOwner owner;
    owner.m_obj = http;
    tsKnowTsa(*http);
    // Basic over plain HTTP only when asked for: the application's choice for its loopback TSA.
    ASSERT_TRUE(http->m_control.m_authMethod.setString("basic"));

    {
        // Emptied after the call, while the options still hold the object.
        _clsCades options;
        Stamp granted;
        stamp(granted, tsa.url, ", \"tsaUsername\": \"tsa-user\", \"tsaPassword\": \"test-only-secret\"",
              HttpPkiClient::wrap(*http), &options);
        EXPECT_TRUE(granted.ok) << granted.log.all();
        EXPECT_EQ(granted.log.all().find("test-only-secret"), std::string::npos) << "the password stays out of the log";
        EXPECT_TRUE(http->m_control.m_login.isEmpty());
        XString password;
        RecordingLog plog;
        EXPECT_TRUE(http->m_control.getPassword(password, plog));
        EXPECT_TRUE(password.isEmpty());
        EXPECT_EQ(http->getRefCount(), 2);
    }
    EXPECT_EQ(http->getRefCount(), 1);

    XString mine("app-user");
    http->setLogin(mine);
    Stamp refused;
    stamp(refused, tsa.url, "", HttpPkiClient::wrap(*http));
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.token.isEmpty());
    EXPECT_STREQ(http->m_control.m_login.getUtf8(), "app-user");
    EXPECT_EQ(http->getRefCount(), 1);
}
