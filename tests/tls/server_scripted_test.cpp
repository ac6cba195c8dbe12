// The server against a scripted TLS 1.2 client (tests/peers/tls_scripted_client.py): RSA key
// transport without an oracle (RFC 5246 §7.4.7.1), the renegotiation signals of RFC 5746,
// ClientHellos that must be refused, and a client certificate without its CertificateVerify.

#include "tls/sdkserver.h"
#include "tls/tlstest.h"

#include <set>

#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tlsserveridentity.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// The server's messages with the random tag values of a failed record left out, and the lines of
// the TCP close after the alert, which tell only whether the client had closed first.
std::vector<std::string> comparable(const ServedConnection &c) {
    static const std::set<std::string> teardown = {"I:Closing connection after sending fatal TLS alert.",
                                                   "I:Passive socket closing complete.",
                                                   "I:Passive socket closing finished.",
                                                   "I:TCP connection cleanly closed by peer.",
                                                   "I:Cleanly terminated TCP connection.",
                                                   "I:Terminated TCP connection.",
                                                   "E:error on socket shutdown.",
                                                   "E:error on socket shutdown(SD_SEND).",
                                                   "E:error on closesocket.",
                                                   "E:Already sent FIN."};
    std::vector<std::string> out;
    for (const std::string &m : c.messages)
        if (m.rfind("D:decryptTag=", 0) != 0 && m.rfind("D:expectedTag=", 0) != 0 && teardown.count(m) == 0)
            out.push_back(m);
    return out;
}

// The messages up to the line that ends the ClientKeyExchange's processing.
std::vector<std::string> throughKeyExchange(const ServedConnection &c) {
    std::vector<std::string> all = comparable(c), out;
    for (const std::string &m : all) {
        out.push_back(m);
        if (m == "I:Installed new incoming security params.") break;
    }
    return out;
}

TEST(ScriptedClient, RsaKeyTransportHasNoOracle) {
    Scripted valid;
    ASSERT_TRUE(valid.run("valid")) << valid.why << valid.output;
    ASSERT_TRUE(valid.connection().handshake) << valid.connection().log;
    EXPECT_NE(valid.result.find("page HTTP/1.0 200 OK"), std::string::npos) << valid.output;

    // Every faulty block gives other keys on each side: the client's Finished fails its record
    // protection, with the same lines, alert and reason, and nothing said before it.
    std::vector<std::string> first;
    for (const char *mode : {"block-type-1", "no-separator", "message-0", "message-1", "message-47", "message-49",
                             "wrong-version", "ciphertext-n"}) {
        SCOPED_TRACE(mode);
        Scripted s;
        ASSERT_TRUE(s.run(mode)) << s.why << s.output;
        const ServedConnection &c = s.connection();
        EXPECT_EQ(s.result, "alert 2 20") << s.output;
        EXPECT_EQ(c.reason, 109) << c.log;
        EXPECT_EQ(throughKeyExchange(c), throughKeyExchange(valid.connection())) << c.log;
        if (first.empty()) first = comparable(c);
        EXPECT_EQ(comparable(c), first) << c.log;
    }
    ASSERT_FALSE(first.empty());

    // A length prefix that disagrees with the body is a framing fault, refused at once.
    Scripted prefix;
    ASSERT_TRUE(prefix.run("wrong-prefix")) << prefix.why << prefix.output;
    EXPECT_EQ(prefix.result, "alert 2 50");
    EXPECT_EQ(prefix.connection().reason, 123) << prefix.connection().log;
    EXPECT_EQ(prefix.connection().log.find("ChangeCipherSpec has been received"), std::string::npos);

    // A good exchange and a Finished with one wrong byte: the Finished check's own refusal.
    Scripted finished;
    ASSERT_TRUE(finished.run("bad-finished")) << finished.why << finished.output;
    EXPECT_EQ(finished.result, "alert 2 40");
    EXPECT_EQ(finished.connection().reason, 116);
    EXPECT_NE(finished.connection().log.find("E:Verify data in client FINISHED message is invalid."), std::string::npos)
        << finished.connection().log;
}

// A client certificate from an acceptable CA is taken only with a CertificateVerify that its key
// signed over the handshake: a client that shows the chain but does not hold the key, or signs
// something else, is refused.
TEST(ScriptedClient, ClientCertificateNeedsItsCertificateVerify) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TrustedTestRoot root(pki->file("ca.crt"));
    ASSERT_TRUE(root.ok);
    const struct {
        const char *mode;
        const char *result;
        int reason;
        const char *line;
    } cases[] = {
        {"cert-with-verify", "page HTTP/1.0 200 OK", 0, "I:CertificateVerify signature is valid."},
        {"cert-bad-verify", "alert 2 42", 124, "E:CertificateVerify signature is invalid."},
        {"cert-without-verify", "alert 2 10", 124, "E:Client certificate was not followed by a CertificateVerify."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ServerOptions options;
        options.caNames = {"CN=Quorvel Test Root"};
        Scripted s;
        ASSERT_TRUE(s.run(c.mode, options)) << s.why << s.output;
        const ServedConnection &served = s.connection();
        EXPECT_EQ(s.result.rfind(c.result, 0), 0u) << s.output;
        EXPECT_EQ(served.handshake, c.reason == 0) << served.log;
        EXPECT_EQ(served.reason, c.reason) << served.log;
        // The chain itself was acceptable: only the proof decides.
        EXPECT_NE(served.log.find("I:Checking this CA cert against the list of acceptable CA DNs.."), std::string::npos)
            << served.log;
        EXPECT_EQ(served.log.find("E:Client certificate not verified."), std::string::npos) << served.log;
        EXPECT_NE(served.log.find(c.line), std::string::npos) << served.log;
    }
}

TEST(ScriptedClient, HellosAndRenegotiationSignals) {
    const struct {
        const char *mode;
        const char *result;
        int reason;
        const char *line; // in the server's log, when set
    } cases[] = {
        {"reneg-info-initial", "alert 2 40", 102, "E:The initial ClientHello's renegotiation_info is not empty."},
        {"hello-34", "alert 2 47", 119, "E:ClientHello too short (2)."},
        {"extension-past-block", "alert 2 47", 119, "E:Specific ClientHello extension length too long."},
        {"sslv2", "alert 2 71", 125, "E:Cannot accept SSL 2.0 connections."},
        {"reneg-wrong-data", "alert 2 40", 116, "E:Client renegotiation verify data does not match."},
        {"reneg-malformed", "alert 2 40", 116, "E:Error in renegotiate extension data."},
        {"reneg-missing", "alert 2 40", 116, "E:Client does not support the secure renegotiation_info extension."},
        {"reneg-scsv", "alert 2 40", 116, "E:Client sent TLS_EMPTY_RENEGOTIATION_INFO_SCSV in a renegotiation."},
        // Without RFC 5746 a renegotiation gets a warning and the connection goes on under its keys.
        {"reneg-unsafe", "alert 1 100 then page HTTP/1.0 200 OK", 0,
         "I:Refusing to renegotiate: the client does not support secure renegotiation."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        Scripted s;
        ASSERT_TRUE(s.run(c.mode)) << s.why << s.output;
        EXPECT_EQ(s.result.rfind(c.result, 0), 0u) << s.output;
        EXPECT_EQ(s.connection().reason, c.reason) << s.connection().log;
        EXPECT_NE(s.connection().log.find(c.line), std::string::npos) << s.connection().log;
    }
}

// A send from the server's renegotiation events, on the thread that renegotiates (the client's new
// hello has come): at the start it fails at once, saying why, and at the end it no longer waits for
// the renegotiation. Before, both waited their whole time-out (for ever with none) for the
// renegotiation that the callback itself held up.
TEST(ScriptedClient, ASendFromTheRenegotiationsEventsDoesNotWaitForIt) {
    std::vector<std::pair<std::string, std::string>> sends; // the event's value, the send's log
    ServerOptions options;
    options.onRenegotiate = [&](Socket2 &sock, const char *value) {
        testsupport::RecordingLog log;
        SocketParams sp(nullptr);
        const std::string line = "from the event\n";
        (void)sock.sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()), static_cast<uint32_t>(line.size()), 300,
                                log, sp);
        sends.emplace_back(value, log.all());
    };
    Scripted s;
    ASSERT_TRUE(s.run("reneg-wrong-data", options)) << s.why << s.output;
    EXPECT_EQ(s.result, "alert 2 40") << s.output;
    ASSERT_EQ(sends.size(), 2u) << s.connection().log;
    EXPECT_EQ(sends[0].first, "starting");
    EXPECT_NE(sends[0].second.find("A send from within the TLS renegotiation cannot wait for it to finish."),
              std::string::npos)
        << sends[0].second;
    EXPECT_EQ(sends[1].first, "finished");
    for (const auto &send : sends)
        EXPECT_EQ(send.second.find("Timed out waiting for the renegotiation to finish."), std::string::npos)
            << send.second;
}

} // namespace

#include "pubkey/ctgrindrun.h"

namespace {

// The decrypted block is written k bytes wide from the private operation's words, and whether it is
// good and which bytes the pre-master secret takes are decided, without a branch or an address
// that depends on the block.
TEST(RsaPremaster, NoBranchOrAddressOnTheDecryptedBlock) {
#ifndef SARVIK_PREMASTER_CTGRIND
    SKIP_OR_FAIL() << "the valgrind tool was not built";
#else
    ctgrindrun::expectClean(SARVIK_PREMASTER_CTGRIND, "", "cases matching 10 of 10");
#endif
}

} // namespace
