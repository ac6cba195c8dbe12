// The certificate a TLS server presents, as the HTTP object hands it out: against openssl s_server
// and gnutls-serv serving a leaf and its intermediate from the test PKI (whose root nothing here
// trusts), with certificate verification asked for, which this call alone sets aside.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/netpeers.h"
#include "common/recordinglog.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/http/clshttp.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clscert.h"
#include "sdk/pki/cert/systemcerts.h"

using namespace sarvik;

namespace {

// One row of the parameter table. The program is looked for first and the test is skipped without
// it; leaf names the file in the PKI directory whose bytes the presented certificate must equal,
// so it has to match the certificate that command serves.
struct ServerCertPeer {
    const char *name;
    const char *program;
    const char *command; // %PORT% and %PKI% are filled in
    const char *leaf;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; without it the
// struct would be dumped as raw bytes.
void PrintTo(const ServerCertPeer &peer, std::ostream *os) {
    *os << peer.name;
}

std::string serverCertCommand(std::string command, int port, const std::string &pkiDir) {
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"%PORT%", std::to_string(port)},
                                     std::pair<std::string, std::string>{"%PKI%", pkiDir}})
        for (size_t at = command.find(key); at != std::string::npos; at = command.find(key))
            command.replace(at, key.size(), value);
    return command;
}

// A null certificate or a failed export gives an empty string, so comparing it with a real
// certificate's bytes fails the test instead of crashing it.
std::string derOfCert(Certificate *cert) {
    LogNull quiet;
    DataBuffer der;
    if (!cert || !cert->getDer(der, quiet)) return std::string();
    return std::string(reinterpret_cast<const char *>(der.getData()), der.getSize());
}

// The reference bytes come from openssl and not from the code under test. Its error output is
// dropped, which leaves the exit code and the path to explain a failure.
std::string opensslCertDer(const std::string &path) {
    int rc = -1;
    const std::string der = testsupport::runCommand("openssl x509 -in " + path + " -outform DER 2>/dev/null", &rc);
    EXPECT_EQ(rc, 0) << path;
    return der;
}

std::string serverCertError(ClsHttp &http) {
    XString text;
    http.get_LastErrorText(text);
    return text.getUtf8();
}

class ServerSslCert : public ::testing::TestWithParam<ServerCertPeer> {};

TEST_P(ServerSslCert, IsTheServedLeafWithItsChainInTheSharedCollection) {
    const ServerCertPeer &peer = GetParam();
    // Needed in the GnuTLS row too, because the expected DER is made with the openssl command.
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER(peer.program);
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    // The port is chosen before the server runs because the command text must already contain it.
    const int port = testsupport::freeTcpPort();
    testsupport::Peer server;
    ASSERT_TRUE(server.start(serverCertCommand(peer.command, port, pki->dir), port)) << server.output();

    ClsHttp *http = ClsHttp::createNewObject();
    ASSERT_NE(http, nullptr);
    // With verification on and an untrusted root, an ordinary handshake would be refused, so
    // getting a certificate below shows that the call does not apply the setting.
    http->m_requireSslCertVerify = true;
    XString host("127.0.0.1");
    ClsCert *first = http->GetServerSslCert(host, port, nullptr);
    ASSERT_NE(first, nullptr) << serverCertError(*http);
    EXPECT_TRUE(http->m_requireSslCertVerify) << "the setting comes back after the call";
    EXPECT_TRUE(derOfCert(first->getCertificate()) == opensslCertDer(pki->file(peer.leaf)));
    ClsCert *second = http->GetServerSslCert(host, port, nullptr);
    ASSERT_NE(second, nullptr) << serverCertError(*http);
    // These compare pointers: both certificates must refer to the HTTP object's own collection,
    // not to copies with equal contents.
    EXPECT_EQ(first->getSystemCerts(), http->getSystemCerts());
    EXPECT_EQ(second->getSystemCerts(), http->getSystemCerts());
    EXPECT_TRUE(derOfCert(second->getCertificate()) == derOfCert(first->getCertificate()));

    // The objects keep the collection alive after the HTTP object has gone; the intermediate the
    // server sent is in it, and found as the leaf's issuer.
    http->decRefCount();
    testsupport::RecordingLog log;
    Certificate *issuer = first->getSystemCerts()->sysCertsFindIssuer(first->getCertificate(), true, log);
    ASSERT_NE(issuer, nullptr) << log.all();
    EXPECT_TRUE(derOfCert(issuer) == opensslCertDer(pki->file("inter.crt")));
    second->decRefCount();
    first->decRefCount();
}

// Both servers send leaf and intermediate: openssl takes them as two files, gnutls-serv as one
// chain file. The last argument turns the row's name into the test's suffix, such as
// "/OpensslRsa".
INSTANTIATE_TEST_SUITE_P(
    Peers, ServerSslCert,
    ::testing::Values(ServerCertPeer{"OpensslRsa", "openssl",
                                     "openssl s_server -accept 127.0.0.1:%PORT% -cert %PKI%/srv.crt -cert_chain "
                                     "%PKI%/inter.crt -key %PKI%/srv.key -www -quiet",
                                     "srv.crt"},
                      ServerCertPeer{"GnutlsP256", "gnutls-serv",
                                     "gnutls-serv --http --port %PORT% --x509certfile %PKI%/srv-p256.chain.crt "
                                     "--x509keyfile %PKI%/srv-p256.key",
                                     "srv-p256.crt"}),
    [](const ::testing::TestParamInfo<ServerCertPeer> &info) { return std::string(info.param.name); });

// A port nobody listens on: no object, the reason kept, and the setting as it was.
TEST(ServerSslCertRefused, GivesNothingAndRestoresVerification) {
    // Both settings are tried, since code that put back a fixed value would pass with one of them.
    for (const bool verify : {true, false}) {
        SCOPED_TRACE(verify);
        ClsHttp *http = ClsHttp::createNewObject();
        ASSERT_NE(http, nullptr);
        http->m_requireSslCertVerify = verify;
        XString host("127.0.0.1");
        // No server is started on the free port, so the connection itself is rejected before any
        // TLS.
        EXPECT_EQ(http->GetServerSslCert(host, testsupport::freeTcpPort(), nullptr), nullptr);
        EXPECT_EQ(http->m_requireSslCertVerify, verify);
        EXPECT_EQ(http->m_connectFailReason, kCfrConnectRejected) << serverCertError(*http);
        http->decRefCount();
    }
}

} // namespace
