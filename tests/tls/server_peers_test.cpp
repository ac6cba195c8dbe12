// The server side against real clients on loopback: openssl s_client across versions, suites,
// groups, reconnections, client certificates and renegotiation; gnutls-cli with its own suites and
// rehandshakes; curl and Python's ssl fetching the page. Each row ends with data both ways and
// close_notify; the refusals (fallback signal, a version outside the window, a client certificate
// from another CA) are read from the client's own report of the alert.

#include "tls/sdkserver.h"
#include "tls/tlstest.h"

#include "sdk/tls/tlsserveridentity.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// Fills in %PORT% and %PKI% wherever they stand in a client command. Every search starts again at
// the front of the string, so the text put in must not contain the placeholder it replaces, or the
// loop would not end.
std::string withPort(std::string s, int port, const std::string &pki) {
    // With port 4433, "-p %PORT%" becomes "-p 4433". The 6 here and the 5 below are the lengths of
    // the two placeholders and must change with them.
    for (size_t at; (at = s.find("%PORT%")) != std::string::npos;)
        s.replace(at, 6, std::to_string(port));
    for (size_t at; (at = s.find("%PKI%")) != std::string::npos;)
        s.replace(at, 5, pki);
    return s;
}

// A server of ours serving the test PKI's RSA identity, and the client command run against it.
struct Exchange {
    // Starts the server, runs the client to its end and only then collects what the server
    // recorded. False means that the server did not start, and the tests then print why. A client
    // that fails still gives true, because the refusal tests need exactly that and judge by output
    // and served.
    bool run(const std::string &client, const ServerOptions &options = {}) {
        const testsupport::TestPki *pki = startWithPkiIdentity(server, options, why);
        if (pki == nullptr) return false;
        // The client command is wrapped in single quotes for sh -c, so it must not contain a
        // single quote itself; the commands below use escaped double quotes instead. The
        // redirections stand outside the quotes and cover the whole command: stderr, where clients
        // report alerts, lands in output, and a client with no pipe in front of it reads end of
        // input at once. The 30-second limit ends a client that hangs.
        output = testsupport::runCommand("timeout 30 sh -c '" + withPort(client, server.port(), pki->dir) +
                                         "' 2>&1 </dev/null");
        served = server.wait();
        return true;
    }
    bool has(const std::string &text) const { return output.find(text) != std::string::npos; }
    // Uses at(), so it throws when no connection was recorded; the tests assert the size of served
    // before they call it.
    const ServedConnection &first() const { return served.at(0); }
    std::string why;
    SdkServer server;
    std::string output;
    std::vector<ServedConnection> served;
};

// One row of a client matrix, shared by the OpenSSL and the GnuTLS tests. The client's options are
// appended to a fixed command, while version and suite are compared with the server's record and
// also with the page that the client printed.
struct ClientRow {
    const char *name;
    const char *client;
    const char *version;
    const char *suite;
    const char *clientSays; // also in the client's output
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in test
// listings and failures; without it a row would be shown as raw bytes.
void PrintTo(const ClientRow &row, std::ostream *os) {
    *os << row.name;
}

class OpensslClient : public ::testing::TestWithParam<ClientRow> {};

// Each fact is checked from both ends: the request as the server read it, and the "served" line of
// the page as the client printed it, which proves that data also came back.
TEST_P(OpensslClient, HandshakesAndCarriesDataBothWaysToCloseNotify) {
    SKIP_WITHOUT_PEER("openssl");
    const ClientRow &row = GetParam();
    Exchange x;
    // -verify_return_error makes s_client give up when the chain does not verify, where it would
    // otherwise carry on. -ign_eof keeps it connected after printf's input has ended, so that the
    // page can still arrive. The doubled backslash leaves \n for the shell's printf, which turns
    // it into the newline expected in c.request.
    ASSERT_TRUE(x.run(std::string("printf \"GET / s_client\\n\" | openssl s_client -connect 127.0.0.1:%PORT% "
                                  "-CAfile %PKI%/ca.crt -verify_return_error -ign_eof ") +
                      row.client))
        << x.why;
    ASSERT_EQ(x.served.size(), 1u) << x.output;
    const ServedConnection &c = x.first();
    // Fatal, because the version, suite and request below mean nothing after a failed handshake.
    ASSERT_TRUE(c.handshake) << c.log << x.output;
    EXPECT_EQ(c.version, row.version);
    EXPECT_EQ(c.suite, row.suite);
    EXPECT_EQ(c.request, "GET / s_client\n");
    EXPECT_FALSE(c.pendingProtectionKept) << "the key change hands the pending pair over";
    EXPECT_FALSE(c.handshakeStateKept);
    EXPECT_TRUE(x.has(std::string("served ") + row.version + " " + row.suite)) << x.output;
    // The client's own account of the connection, for example "Server Temp Key: DH, 2048 bits" for
    // the DHE row, which shows the group size that the suite name does not tell.
    EXPECT_TRUE(x.has(row.clientSays)) << x.output;
    EXPECT_TRUE(c.clientCloseNotify) << c.log << x.output;
}

// Security level 0 is needed for TLS 1.0 and 1.1, as OpenSSL 3 rejects their SHA-1 based
// signatures at higher levels. The trailing space lets further options follow when the literals
// are joined.
#define LEGACY "-cipher DEFAULT:@SECLEVEL=0 "

// The first three rows fix only the version and so record which suite the negotiation ends in; the
// next seven pin one cipher each, and the last three pin the ECDHE group. The TLS 1.0 row looks
// for "TLSv1" with its newline, since "TLSv1" alone would also match "TLSv1.1" and "TLSv1.2".
INSTANTIATE_TEST_SUITE_P(
    Matrix, OpensslClient,
    ::testing::Values(
        ClientRow{"Tls10", "-tls1 " LEGACY, "TLS 1.0", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "Protocol  : TLSv1\n"},
        ClientRow{"Tls11", "-tls1_1 " LEGACY, "TLS 1.1", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLSv1.1"},
        ClientRow{"Tls12", "-tls1_2", "TLS 1.2", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "TLSv1.2"},
        ClientRow{"EcdheAes128Gcm", "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "TLS 1.2",
                  "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        ClientRow{"EcdheAes256Gcm", "-tls1_2 -cipher ECDHE-RSA-AES256-GCM-SHA384", "TLS 1.2",
                  "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        ClientRow{"EcdheChaCha", "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "TLS 1.2",
                  "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
        ClientRow{"EcdheCbc", "-tls1_2 -cipher ECDHE-RSA-AES128-SHA", "TLS 1.2", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
                  "ECDHE-RSA-AES128-SHA"},
        ClientRow{"DheAes256Gcm", "-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384", "TLS 1.2",
                  "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", "Server Temp Key: DH, 2048 bits"},
        ClientRow{"RsaAes128Gcm", "-tls1_2 -cipher AES128-GCM-SHA256", "TLS 1.2", "TLS_RSA_WITH_AES_128_GCM_SHA256",
                  "AES128-GCM-SHA256"},
        ClientRow{"RsaAes256Cbc", "-tls1_2 -cipher AES256-SHA", "TLS 1.2", "TLS_RSA_WITH_AES_256_CBC_SHA",
                  "AES256-SHA"},
        ClientRow{"GroupP256", "-tls1_2 -groups P-256", "TLS 1.2", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                  "Server Temp Key: ECDH, prime256v1, 256 bits"},
        ClientRow{"GroupP384", "-tls1_2 -groups P-384", "TLS 1.2", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                  "Server Temp Key: ECDH, secp384r1, 384 bits"},
        ClientRow{"GroupP521", "-tls1_2 -groups P-521", "TLS 1.2", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                  "Server Temp Key: ECDH, secp521r1, 521 bits"}));

} // namespace

namespace {

// A macro and not a constant, so that the compiler can join it with the literals around it. Its
// placeholders are filled in later, by Exchange::run.
#define S_CLIENT "openssl s_client -connect 127.0.0.1:%PORT% -CAfile %PKI%/ca.crt "

// The client tries to resume its session on every reconnection, and the server must answer each
// time with a full handshake.
TEST(OpensslClientServed, ReconnectsMakeFullHandshakesNeverResumed) {
    SKIP_WITHOUT_PEER("openssl");
    Exchange x;
    ServerOptions options;
    // One first connection and the five more that s_client's -reconnect makes.
    options.connections = 6;
    ASSERT_TRUE(x.run("printf \"GET / again\\n\" | " S_CLIENT "-tls1_2 -reconnect -ign_eof", options)) << x.why;
    ASSERT_EQ(x.served.size(), 6u) << x.output;
    for (const ServedConnection &c : x.served)
        EXPECT_TRUE(c.handshake) << c.log;
    size_t fresh = 0;
    // s_client prints "New, " or "Reused, " for each connection. Stepping at by one moves the
    // search past the match just counted.
    for (size_t at = 0; (at = x.output.find("New, TLSv1.2", at)) != std::string::npos; ++at)
        ++fresh;
    EXPECT_EQ(fresh, 6u) << x.output;
    EXPECT_FALSE(x.has("Reused,")) << x.output;
}

TEST(OpensslClientServed, RefusesAFallbackAndAVersionOutsideTheWindow) {
    SKIP_WITHOUT_PEER("openssl");
    {
        // The client claims to have fallen back to TLS 1.1, yet the server could have served TLS
        // 1.2, so it answers with alert 86, inappropriate_fallback (RFC 7507). The server records
        // the same reason, 117, for this and for the version refusal below; only the alert tells
        // them apart.
        SCOPED_TRACE("TLS 1.1 with TLS_FALLBACK_SCSV while TLS 1.2 is allowed");
        Exchange x;
        ASSERT_TRUE(x.run(S_CLIENT "-tls1_1 " LEGACY "-fallback_scsv")) << x.why;
        ASSERT_EQ(x.served.size(), 1u) << x.output;
        EXPECT_FALSE(x.first().handshake);
        EXPECT_EQ(x.first().reason, 117) << summary(x.first());
        EXPECT_TRUE(x.has("SSL alert number 86")) << x.output;
    }
    {
        SCOPED_TRACE("TLS 1.0 against TLS 1.2 exact");
        Exchange x;
        ServerOptions options;
        // 33 allows TLS 1.2 and nothing else, so a hello that goes no higher than TLS 1.0 cannot
        // be served. The client sees alert 40, handshake_failure.
        options.protocol = 33;
        ASSERT_TRUE(x.run(S_CLIENT "-tls1 " LEGACY, options)) << x.why;
        ASSERT_EQ(x.served.size(), 1u) << x.output;
        EXPECT_FALSE(x.first().handshake);
        EXPECT_EQ(x.first().reason, 117) << summary(x.first());
        EXPECT_TRUE(x.has("SSL alert number 40")) << x.output;
        EXPECT_NE(x.first().log.find("E:Server requires higher TLS version than what client can accept."),
                  std::string::npos);
    }
}

// This server signs and decrypts with RSA keys only: an identity with another key is refused where
// it is made, with a line that names the key, not at its first client; and a client that offers no
// suite the RSA identity serves gets handshake_failure.
TEST(OpensslClientServed, AnIdentityItCannotServeIsRefusedAndNoSuiteInCommonIsAHandshakeFailure) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    const std::string cert = testsupport::readFile(pki->file("srv-p256.crt"));
    const std::string key = testsupport::readFile(pki->file("srv-p256.key"));
    const std::string inter = testsupport::readFile(pki->file("inter.crt"));
    // Holds a pointer into inter, which therefore has to stay alive and unchanged through the call
    // below.
    const char *const issuers[] = {inter.c_str()};
    RecordingLog log;
    TlsServerIdentity *ecdsa = TlsServerIdentity::createFromPem(cert.c_str(), key.c_str(), issuers, 1, log);
    EXPECT_EQ(ecdsa, nullptr);
    // The expectation above does not stop the test, so an identity that was created against
    // expectation still has its reference released here.
    if (ecdsa) ecdsa->decRefCount();
    EXPECT_TRUE(log.hasError(
        "The server certificate has an ECDSA key: this TLS server serves certificates with RSA keys only."))
        << log.all();

    Exchange x;
    // The client offers a single suite, which needs an ECDSA key, while the server holds the RSA
    // identity. The alert is 40, as for a version that is too low, but the reason is 118 and not
    // 117, so the server's record separates the two refusals.
    ASSERT_TRUE(x.run(S_CLIENT "-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256")) << x.why;
    ASSERT_EQ(x.served.size(), 1u) << x.output;
    EXPECT_FALSE(x.first().handshake);
    EXPECT_EQ(x.first().reason, 118) << summary(x.first());
    EXPECT_TRUE(x.has("SSL alert number 40")) << x.output;
    EXPECT_NE(x.first().log.find("E:Unable to select suitable cipher suite."), std::string::npos) << x.first().log;
}

TEST(OpensslClientServed, RenegotiatesWhenTheClientAsks) {
    SKIP_WITHOUT_PEER("openssl");
    // The command below leaves out -ign_eof, because that option also turns off s_client's "R"
    // command. It fixes TLS 1.2, as TLS 1.3 has no renegotiation, and its last sleep holds the
    // input open until the page has come back.
    Exchange x;
    // "R" asks s_client to renegotiate; the line after it is the request (the pause keeps the two
    // apart, as s_client reads its input a buffer at a time).
    ASSERT_TRUE(x.run("(printf \"R\\n\"; sleep 1; printf \"GET / renegotiated\\n\"; sleep 3) | " S_CLIENT "-tls1_2"))
        << x.why;
    ASSERT_EQ(x.served.size(), 1u) << x.output;
    const ServedConnection &c = x.first();
    ASSERT_TRUE(c.handshake) << c.log;
    EXPECT_TRUE(x.has("RENEGOTIATING")) << x.output;
    EXPECT_TRUE(c.renegotiated) << c.log;
    // The second handshake has to release its pending protection and its state just as a first one
    // does.
    EXPECT_FALSE(c.pendingProtectionKept);
    EXPECT_FALSE(c.handshakeStateKept);
    // The request alone, without the "R" line: s_client took that as a command and did not send
    // it. It was read under the renegotiated keys.
    EXPECT_EQ(c.request, "GET / renegotiated\n") << c.log;
    EXPECT_TRUE(x.has("served TLS 1.2")) << x.output;
}

// With acceptable CAs named, the server asks for a certificate and takes only a chain that
// validates up to one of them.
struct ClientCertCase {
    const char *name;
    const char *options; // s_client's
    bool accepted;
};

TEST(OpensslClientServed, ClientCertificatesAgainstTheAcceptableCaNames) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    // Declared outside the loop so that the test root is in place for every case.
    testsupport::TrustedTestRoot root(pki->file("ca.crt"));
    ASSERT_TRUE(root.ok);
    // Both accepted rows send the intermediate along with the client certificate. They cover two
    // forms of CertificateVerify: TLS 1.2 names its signature algorithm, while TLS 1.1 signs a
    // joined MD5 and SHA-1 hash with an RSA key.
    const ClientCertCase cases[] = {
        {"RSA key from the test CA, TLS 1.2",
         "-tls1_2 -cert %PKI%/client-rsa.crt -key %PKI%/client-rsa.key "
         "-cert_chain %PKI%/inter.crt",
         true},
        {"RSA key from the test CA, TLS 1.1",
         "-tls1_1 " LEGACY "-cert %PKI%/client-rsa.crt "
         "-key %PKI%/client-rsa.key -cert_chain %PKI%/inter.crt",
         true},
        {"another CA",
         "-tls1_2 -cert %PKI%/unknownroot.crt -key %PKI%/unknownroot.key -cert_chain %PKI%/unknown-ca.crt", false},
        {"no certificate", "-tls1_2", false},
    };
    for (const ClientCertCase &c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x;
        ServerOptions options;
        // Naming a CA is what makes the server ask for a client certificate; the other tests in
        // this file leave the list alone.
        options.caNames = {"CN=Quorvel Test Root"};
        ASSERT_TRUE(x.run(std::string("printf \"GET / cert\\n\" | " S_CLIENT "-ign_eof ") + c.options, options));
        ASSERT_EQ(x.served.size(), 1u) << x.output;
        const ServedConnection &s = x.first();
        EXPECT_EQ(s.handshake, c.accepted) << s.log << x.output;
        if (c.accepted) {
            // Only the start of the version is matched, since the accepted cases run over both TLS
            // 1.1 and TLS 1.2.
            EXPECT_TRUE(x.has("served TLS 1.")) << x.output;
            EXPECT_NE(s.log.find("I:CertificateVerify signature is valid."), std::string::npos) << s.log;
        } else {
            // A chain from another CA and a missing certificate end alike: reason 121 for the
            // server and alert 43, unsupported_certificate, for the client.
            EXPECT_EQ(s.reason, 121) << summary(s);
            EXPECT_TRUE(x.has("SSL alert number 43")) << x.output;
        }
    }
}

} // namespace

namespace {

#define GNUTLS_CLI "gnutls-cli --x509cafile %PKI%/ca.crt -p %PORT% 127.0.0.1 "

class GnutlsClient : public ::testing::TestWithParam<ClientRow> {};

TEST_P(GnutlsClient, HandshakesAndCarriesDataBothWaysToCloseNotify) {
    SKIP_WITHOUT_PEER("gnutls-cli");
    const ClientRow &row = GetParam();
    Exchange x;
    // The sleep keeps the client's input open after the request, as the end of input would make
    // gnutls-cli close before it had printed the page.
    ASSERT_TRUE(x.run(std::string("(printf \"GET / gnutls\\n\"; sleep 2) | " GNUTLS_CLI) + row.client)) << x.why;
    ASSERT_EQ(x.served.size(), 1u) << x.output;
    const ServedConnection &c = x.first();
    ASSERT_TRUE(c.handshake) << c.log << x.output;
    EXPECT_EQ(c.version, row.version);
    EXPECT_EQ(c.suite, row.suite);
    EXPECT_EQ(c.request, "GET / gnutls\n");
    EXPECT_TRUE(x.has(std::string("served ") + row.version + " " + row.suite)) << x.output;
    EXPECT_TRUE(x.has(row.clientSays)) << x.output;
}

// Clears GnuTLS's versions and ciphers and adds back one of each; key exchange and MAC stay as in
// NORMAL. With "TLS1.0" and "3DES-CBC" it gives
// "NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+3DES-CBC". Both arguments must be string literals,
// because they are joined at compile time.
#define NORMAL_ONLY(v, c) "--priority NORMAL:-VERS-ALL:+VERS-" v ":-CIPHER-ALL:+" c
// Apart from the first row, these run 3DES and RC4 over TLS 1.0, 1.1 and 1.2, ciphers that the
// OpenSSL matrix does not touch.
INSTANTIATE_TEST_SUITE_P(Matrix, GnutlsClient,
                         ::testing::Values(ClientRow{"Normal", "--priority NORMAL", "TLS 1.2",
                                                     "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "(TLS1.2-X.509)"},
                                           ClientRow{"Tls10TripleDes", NORMAL_ONLY("TLS1.0", "3DES-CBC"), "TLS 1.0",
                                                     "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "(TLS1.0-X.509)"},
                                           ClientRow{"Tls11TripleDes", NORMAL_ONLY("TLS1.1", "3DES-CBC"), "TLS 1.1",
                                                     "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "(TLS1.1-X.509)"},
                                           ClientRow{"Tls12TripleDes", NORMAL_ONLY("TLS1.2", "3DES-CBC"), "TLS 1.2",
                                                     "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "(TLS1.2-X.509)"},
                                           ClientRow{"Tls10Arcfour", NORMAL_ONLY("TLS1.0", "ARCFOUR-128"), "TLS 1.0",
                                                     "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "(TLS1.0-X.509)"},
                                           ClientRow{"Tls11Arcfour", NORMAL_ONLY("TLS1.1", "ARCFOUR-128"), "TLS 1.1",
                                                     "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "(TLS1.1-X.509)"},
                                           ClientRow{"Tls12Arcfour", NORMAL_ONLY("TLS1.2", "ARCFOUR-128"), "TLS 1.2",
                                                     "TLS_ECDHE_RSA_WITH_RC4_128_SHA", "(TLS1.2-X.509)"}));

} // namespace

namespace {

TEST(GnutlsClientServed, RehandshakesOnlyAfterSafeRenegotiationWasSignalled) {
    SKIP_WITHOUT_PEER("gnutls-cli");
    {
        SCOPED_TRACE("safe renegotiation");
        Exchange x;
        ASSERT_TRUE(x.run("(printf \"GET / again\\n\"; sleep 2) | " GNUTLS_CLI "--rehandshake")) << x.why;
        ASSERT_EQ(x.served.size(), 1u) << x.output;
        const ServedConnection &c = x.first();
        ASSERT_TRUE(c.handshake) << c.log;
        EXPECT_TRUE(c.renegotiated) << c.log << x.output;
        EXPECT_TRUE(x.has("ReHandshake was completed")) << x.output;
        EXPECT_TRUE(x.has("served TLS 1.2")) << x.output;
    }
    {
        SCOPED_TRACE("no RFC 5746");
        // The percent sign of %DISABLE_SAFE_RENEGOTIATION in the command is GnuTLS syntax;
        // withPort leaves it alone, as it replaces only its own two placeholders.
        Exchange x;
        ASSERT_TRUE(x.run("(printf \"GET / again\\n\"; sleep 2) | " GNUTLS_CLI
                          "--rehandshake --priority NORMAL:%DISABLE_SAFE_RENEGOTIATION"))
            << x.why;
        ASSERT_EQ(x.served.size(), 1u) << x.output;
        const ServedConnection &c = x.first();
        ASSERT_TRUE(c.handshake) << c.log;
        // The refusal is only a warning, no_renegotiation, so the first handshake still counts as
        // done while the second did not take place.
        EXPECT_FALSE(c.renegotiated) << c.log;
        EXPECT_NE(c.log.find("I:Refusing to renegotiate: the client does not support secure renegotiation."),
                  std::string::npos)
            << c.log;
        EXPECT_TRUE(x.has("Received alert [100]: No renegotiation is allowed")) << x.output;
    }
}

} // namespace

namespace {

// One HTTPS client fetches the page over TLS 1.2 with ECDHE and RSA.
void expectPageFetchedBy(const char *command) {
    // A fatal assertion in here ends only this function and not the calling test, so nothing that
    // depends on it should follow the call.
    Exchange x;
    ASSERT_TRUE(x.run(command)) << x.why;
    ASSERT_EQ(x.served.size(), 1u) << x.output;
    const ServedConnection &c = x.first();
    ASSERT_TRUE(c.handshake) << c.log << x.output;
    // rfind with position 0 can match only at the very start, so this checks the request line and
    // leaves the headers to each client.
    EXPECT_EQ(c.request.rfind("GET / HTTP/1.1\r\n", 0), 0u) << c.request;
    // Stops before the cipher, which may differ from client to client.
    EXPECT_TRUE(x.has("<p>served TLS 1.2 TLS_ECDHE_RSA_")) << x.output;
}

// Each client has its own test, so that one missing does not hide the other.
TEST(HttpsClientsServed, CurlFetchesThePage) {
    SKIP_WITHOUT_PEER("curl");
    expectPageFetchedBy("curl -sS --tls-max 1.2 --cacert %PKI%/ca.crt https://localhost:%PORT%/");
}

TEST(HttpsClientsServed, PythonFetchesThePage) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // The quotes are escaped twice: the compiler leaves \" and the shell, inside its own double
    // quotes, turns that into a plain quote for Python. The default context checks the host name
    // as well as the chain, so the URL says localhost.
    expectPageFetchedBy(
        "/usr/bin/python3 -c \"import ssl, urllib.request; "
        "ctx = ssl.create_default_context(cafile=\\\"%PKI%/ca.crt\\\"); "
        "print(urllib.request.urlopen(\\\"https://localhost:%PORT%/\\\", context=ctx).read().decode())\"");
}

} // namespace
