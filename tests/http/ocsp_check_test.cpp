// ClsHttp::OcspCheck end to end on loopback: `openssl s_server` presents leaves issued per run (from the
// test PKI's keys) by the P-256 and the RSA intermediate, whose AIA names an `openssl ocsp` responder
// for that intermediate; good, revoked and unknown leaves give 0, 1 and 2, and a stopped responder -1.
// The nonce echo of each responder: python3-cryptography's (tests/peers/ocsp_responder.py) wraps
// the request's nonce in an OCTET STRING as RFC 8954 defines it, openssl's sends it back as it came.
#include <gtest/gtest.h>

#include <string>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;

namespace {

std::string ocspRun(const std::string &cmd) {
    int rc = -1;
    const std::string out = testsupport::runCommand(cmd + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << cmd << "\n" << out;
    return out;
}

// A leaf for localhost under the intermediate, its serial chosen, its AIA naming the responder.
void ocspIssueLeaf(const testsupport::TestPki &pki, const std::string &inter, const std::string &key,
                   const std::string &serial, int responderPort, const testsupport::TempDir &dir,
                   const std::string &name) {
    testsupport::writeFile(dir.file(name + ".ext"),
                           "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                           "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" +
                               std::to_string(responderPort) + "/\n");
    ocspRun("openssl req -new -key " + pki.file(key) + " -subj /CN=localhost -out " + dir.file(name + ".csr"));
    ocspRun("openssl x509 -req -in " + dir.file(name + ".csr") + " -CA " + pki.file(inter + ".crt") + " -CAkey " +
            pki.file(inter + ".key") + " -set_serial 0x" + serial + " -days 30 -extfile " + dir.file(name + ".ext") +
            " -out " + dir.file(name + ".crt"));
}

struct OcspCheckResult {
    int status = -2;
    std::string log;
};

OcspCheckResult ocspCheckAt(const std::string &domain, int port) {
    ClsHttp *http = ClsHttp::createNewObject();
    OcspCheckResult r;
    if (!http) return r;
    XString d(domain.c_str());
    r.status = http->OcspCheck(d, port, nullptr);
    StringBuffer text;
    (void)http->getLog().getLogText(text);
    r.log = text.getString();
    http->decRefCount();
    return r;
}

TEST(OcspCheck, GoodRevokedAndUnknownUnderEachIntermediate) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    struct Leaf {
        const char *name, *serial;
        int status;
    };
    const Leaf leaves[] = {{"good", "0A01", 0}, {"revoked", "0A02", 1}, {"unknown", "0A03", 2}};
    for (const auto &[inter, key] : {std::pair<std::string, std::string>{"inter", "srv-p256.key"},
                                     std::pair<std::string, std::string>{"inter-rsa", "srv.key"}}) {
        SCOPED_TRACE(inter);
        testsupport::TempDir dir;
        // The unknown leaf is not in the index; the revoked one says when and why.
        testsupport::writeFile(dir.file("index.txt"), "V\t301231235959Z\t\t0A01\tunknown\t/CN=localhost\n"
                                                      "R\t301231235959Z\t240101000000Z,keyCompromise\t0A02\tunknown\t"
                                                      "/CN=localhost\n");
        const int responderPort = testsupport::freeTcpPort();
        testsupport::Peer responder;
        ASSERT_TRUE(responder.start("openssl ocsp -index " + dir.file("index.txt") + " -port " +
                                        std::to_string(responderPort) + " -rsigner " + pki->file(inter + ".crt") +
                                        " -rkey " + pki->file(inter + ".key") + " -CA " + pki->file(inter + ".crt"),
                                    0, 15000, "waiting for OCSP client connections"))
            << responder.output();
        for (const Leaf &leaf : leaves) {
            SCOPED_TRACE(leaf.name);
            ocspIssueLeaf(*pki, inter, key, leaf.serial, responderPort, dir, leaf.name);
            const int port = testsupport::freeTcpPort();
            testsupport::Peer server;
            ASSERT_TRUE(server.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                                         dir.file(std::string(leaf.name) + ".crt") + " -key " + pki->file(key) +
                                         " -cert_chain " + pki->file(inter + ".crt") + " -www -quiet",
                                     port))
                << server.output();
            const OcspCheckResult r = ocspCheckAt("127.0.0.1", port);
            EXPECT_EQ(r.status, leaf.status) << r.log << responder.output();
            EXPECT_NE(r.log.find("verifiedCertStatus"), std::string::npos) << r.log;
        }
        // A URL given as the domain still works, after the complaint.
        ocspIssueLeaf(*pki, inter, key, "0A01", responderPort, dir, "again");
        const int port = testsupport::freeTcpPort();
        testsupport::Peer server;
        ASSERT_TRUE(server.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                                     dir.file("again.crt") + " -key " + pki->file(key) + " -cert_chain " +
                                     pki->file(inter + ".crt") + " -www -quiet",
                                 port))
            << server.output();
        const OcspCheckResult byUrl = ocspCheckAt("https://127.0.0.1:" + std::to_string(port) + "/", port);
        EXPECT_EQ(byUrl.status, 0) << byUrl.log;
        EXPECT_NE(byUrl.log.find("The 1st arg SHOULD be a domain.  It should NOT be a URL."), std::string::npos)
            << byUrl.log;

        // With the responder gone there is no status.
        responder.stop();
        const OcspCheckResult gone = ocspCheckAt("127.0.0.1", port);
        EXPECT_EQ(gone.status, -1);
        EXPECT_NE(gone.log.find("POST to OCSP URL failed."), std::string::npos) << gone.log;
    }
}

// Starts the server of a leaf under the P-256 intermediate on a free port (0 when it did not start).
int ocspLeafServer(const testsupport::TestPki &pki, const testsupport::TempDir &dir, const std::string &name,
                   testsupport::Peer &server) {
    const int port = testsupport::freeTcpPort();
    const bool started = server.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                                          dir.file(name + ".crt") + " -key " + pki.file("srv-p256.key") +
                                          " -cert_chain " + pki.file("inter.crt") + " -www -quiet",
                                      port);
    EXPECT_TRUE(started) << server.output();
    return started ? port : 0;
}

// Whatever form a responder echoes the request's nonce in, the request's own octets or the RFC 8954
// OCTET STRING around them, a good reply is believed, as is one without a nonce; another nonce is not.
TEST(OcspCheck, TheNonceEchoOfEachResponder) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    struct Case {
        const char *name;
        const char *pythonMode; // the echo of ocsp_responder.py; null: `openssl ocsp`
        int status;
        const char *echoed; // what the python responder says it sent
        const char *error;
    };
    const Case cases[] = {
        {"python3-cryptography, RFC 8954 echo", "rfc8954", 0, "echoed 0410", nullptr},
        {"openssl ocsp, the octets as they came", nullptr, 0, nullptr, nullptr},
        {"python3-cryptography, no nonce", "none", 0, "echoed -", nullptr},
        {"python3-cryptography, another nonce", "other", -1, "echoed 0410",
         "The OCSP reply's nonce is not the request's."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        const int responderPort = testsupport::freeTcpPort();
        ocspIssueLeaf(*pki, "inter", "srv-p256.key", "0C01", responderPort, dir, "leaf");
        testsupport::writeFile(dir.file("index.txt"), "V\t301231235959Z\t\t0C01\tunknown\t/CN=localhost\n");
        const std::string responderCommand =
            c.pythonMode ? "/usr/bin/python3 " + testsupport::peerScript("ocsp_responder.py") + " " +
                               std::to_string(responderPort) + " " + pki->file("inter.crt") + " " +
                               pki->file("inter.key") + " " + dir.file("leaf.crt") + " " + c.pythonMode
                         : "openssl ocsp -index " + dir.file("index.txt") + " -port " + std::to_string(responderPort) +
                               " -rsigner " + pki->file("inter.crt") + " -rkey " + pki->file("inter.key") + " -CA " +
                               pki->file("inter.crt");
        testsupport::Peer responder, server;
        ASSERT_TRUE(
            responder.start(responderCommand, 0, 15000, c.pythonMode ? "ready" : "waiting for OCSP client connections"))
            << responder.output();
        const int port = ocspLeafServer(*pki, dir, "leaf", server);
        ASSERT_NE(port, 0);
        const OcspCheckResult r = ocspCheckAt("127.0.0.1", port);
        EXPECT_EQ(r.status, c.status) << r.log << responder.output();
        if (c.echoed) {
            EXPECT_NE(responder.output().find(c.echoed), std::string::npos) << responder.output();
        }
        if (c.error) {
            EXPECT_NE(r.log.find(c.error), std::string::npos) << r.log;
        } else {
            EXPECT_NE(r.log.find("verifiedCertStatus"), std::string::npos) << r.log;
        }
    }
}

// A server that sends, beside its leaf, an impostor of the intermediate (same name, same key id,
// another key) whose responder vouches for the leaf: the impostor did not sign the leaf, so its
// replies count for nothing.
TEST(OcspCheck, AnImpostorOfTheIssuerGetsNoSay) {
    SKIP_WITHOUT_PEER("openssl");
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    testsupport::TempDir dir;
    std::string keyId = ocspRun("openssl x509 -in " + pki->file("inter.crt") + " -noout -ext subjectKeyIdentifier");
    keyId = keyId.substr(keyId.find_last_of(' ') + 1);
    keyId = keyId.substr(0, keyId.find_first_of("\r\n"));
    ocspRun("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir.file("fake.key") +
            " -out " + dir.file("fake.crt") + " -days 30 -subj '/CN=Quorvel Test Intermediate' -addext " +
            "basicConstraints=critical,CA:TRUE -addext subjectKeyIdentifier=" + keyId);
    testsupport::writeFile(dir.file("index.txt"), "V\t301231235959Z\t\t0B01\tunknown\t/CN=localhost\n");
    const int responderPort = testsupport::freeTcpPort();
    testsupport::Peer responder;
    ASSERT_TRUE(responder.start("openssl ocsp -index " + dir.file("index.txt") + " -port " +
                                    std::to_string(responderPort) + " -rsigner " + dir.file("fake.crt") + " -rkey " +
                                    dir.file("fake.key") + " -CA " + dir.file("fake.crt"),
                                0, 15000, "waiting for OCSP client connections"))
        << responder.output();
    ocspIssueLeaf(*pki, "inter", "srv-p256.key", "0B01", responderPort, dir, "leaf");
    const int port = testsupport::freeTcpPort();
    testsupport::Peer server;
    ASSERT_TRUE(server.start("openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                                 dir.file("leaf.crt") + " -key " + pki->file("srv-p256.key") + " -cert_chain " +
                                 dir.file("fake.crt") + " -www -quiet",
                             port))
        << server.output();
    const OcspCheckResult r = ocspCheckAt("127.0.0.1", port);
    EXPECT_EQ(r.status, -1) << r.log;
    EXPECT_NE(r.log.find("The issuer's signature on the server's certificate does not verify."), std::string::npos)
        << r.log;
}

} // namespace
