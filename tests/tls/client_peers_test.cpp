// The client against real servers on loopback: openssl s_server and gnutls-serv, one table row per
// fixture (versions, suites, groups, server keys, SNI, the TLS 1.2-only offer that meets the
// downgrade sentinel). Every row goes through a connection object: connect, a request, the server's
// page (which names the version and suite the server saw), its close_notify, and ours. Then the
// server's certificate checked with verification on (a good chain, and each kind of bad one), pins,
// client certificates, resumption, renegotiation, the fallback signal, a weak DH group, and TLS run
// through an SSH channel.

#include "tls/tlstest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/netpeers.h"
#include "net/holdrelay.h"
#include "platform/os/clock.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/sshseam.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlschannel.h"
#include "sdk/tls/tlssessioninfo.h"

using namespace sarvik;
using namespace tlstest;

namespace {

struct PeerRow {
    const char *name;
    const char *server; // command; %PORT% and %PKI% are filled in
    int protocol;       // the connection's protocol-version code
    const char *options;
    const char *version;  // what the engine negotiated
    const char *suite;    // the suite's name
    const char *pageText; // the server's page says this
    const char *host = "127.0.0.1";
};

// By name: gtest would otherwise print the row's bytes, padding included, which memcheck reports when
// the constant-time probe runs this binary under valgrind.
void PrintTo(const PeerRow &row, std::ostream *os) {
    *os << row.name;
}

std::string fill(std::string s, int port, const std::string &pki) {
    for (size_t at; (at = s.find("%PORT%")) != std::string::npos;)
        s.replace(at, 6, std::to_string(port));
    for (size_t at; (at = s.find("%PKI%")) != std::string::npos;)
        s.replace(at, 5, pki);
    return s;
}

// One connection to a running server.
struct Client {
    Client() : sock(Socket2::createNewObject()) { log.setVerbose(true); }
    ~Client() {
        if (sock) sock->decRefCount();
    }
    bool connect(const std::string &host, int port) {
        return sock->socket2Connect(StringBuffer(host.c_str()), port, true, settings, 10000, sp, log);
    }
    bool send(const std::string &text) {
        return sock->sendAllBytes(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()),
                                  10000, log, sp);
    }
    // Everything until the server's close_notify.
    std::string receiveAll() {
        DataBuffer all;
        while (!sp.m_closeNotifyReceived && sock->receiveToBuffer(all, 65536, 10000, sp, log)) {}
        return std::string(reinterpret_cast<const char *>(all.getData()), all.getSize());
    }
    TlsChannel &channel() { return *static_cast<TlsChannel *>(sock->getTlsChannel()); }

    Socket2 *sock;
    _clsTls settings;
    SocketParams sp{nullptr};
    RecordingLog log;
};

// A connection past a key change keeps only its current protection: the pending pair a TLS 1.2
// key change fills is handed over and not remade, and TLS 1.3 never makes one. Nor does the state of
// the handshake outlive it.
void expectNoPendingProtection(Client &c) {
    const TlsProtocol &e = c.channel().engine();
    EXPECT_EQ(e.handshakeState(), nullptr);
    EXPECT_FALSE(e.hasPendingProtection());
    EXPECT_NE(e.currentProtection(false), nullptr);
    EXPECT_NE(e.currentProtection(true), nullptr);
}

class ServerPeers : public ::testing::TestWithParam<PeerRow> {};

TEST_P(ServerPeers, ConnectsAndCarriesDataBothWaysToCloseNotify) {
    const PeerRow &row = GetParam();
    SKIP_WITHOUT_PEER(std::string(row.server).substr(0, std::string(row.server).find(' ')));
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    const int port = testsupport::freeTcpPort();
    testsupport::Peer server;
    ASSERT_TRUE(server.start(fill(row.server, port, pki->dir), port)) << server.output();

    Client c;
    c.settings.m_tlsProtocol = row.protocol;
    (void)c.log.uncommonOptions().append(row.options);
    ASSERT_TRUE(c.connect(row.host, port)) << c.log.all() << server.output();
    EXPECT_STREQ(c.settings.m_negotiatedVersion.getString(), row.version);
    EXPECT_STREQ(c.settings.m_negotiatedCipherSuite.getString(), row.suite);
    expectNoPendingProtection(c);
    EXPECT_EQ(c.sock->getTlsChannel()->getTunnelChannelNumber(), 0) << "no tunnel";
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n")) << c.log.all();
    const std::string page = c.receiveAll();
    EXPECT_NE(page.find(row.pageText), std::string::npos) << page << c.log.all();
    EXPECT_TRUE(c.sp.m_closeNotifyReceived) << c.log.all();
    c.sock->closeConnection(true, true, 2000, c.log, nullptr, false);
}

#define OSSL "openssl s_server -accept 127.0.0.1:%PORT% -www -quiet "
#define RSA_KEY "-cert %PKI%/srv.crt -key %PKI%/srv.key "
#define P256_KEY "-cert %PKI%/srv-p256.crt -key %PKI%/srv-p256.key "
#define LEGACY "-cipher DEFAULT:@SECLEVEL=0 "
#define GNUTLS "gnutls-serv --http --port %PORT% --x509certfile %PKI%/srv.crt --x509keyfile %PKI%/srv.key --priority "

INSTANTIATE_TEST_SUITE_P(
    Matrix, ServerPeers,
    ::testing::Values(
        PeerRow{"Tls13", OSSL RSA_KEY, 0, "", "TLS 1.3", "TLS_AES_128_GCM_SHA256", "TLSv1.3"},
        PeerRow{"Tls13Aes256", OSSL RSA_KEY "-ciphersuites TLS_AES_256_GCM_SHA384", 0, "", "TLS 1.3",
                "TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
        PeerRow{"Tls13ChaCha", OSSL RSA_KEY "-ciphersuites TLS_CHACHA20_POLY1305_SHA256", 0, "", "TLS 1.3",
                "TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
        PeerRow{"Tls13Ecdsa", OSSL P256_KEY, 0, "", "TLS 1.3", "TLS_AES_128_GCM_SHA256", "TLSv1.3"},
        PeerRow{"Tls13Pss", OSSL RSA_KEY "-sigalgs rsa_pss_rsae_sha384", 0, "", "TLS 1.3", "TLS_AES_128_GCM_SHA256",
                "TLSv1.3"},
        PeerRow{"Tls13P256Share", OSSL RSA_KEY "-groups P-256", 0, "Tls13KeyShareSecp256r1", "TLS 1.3",
                "TLS_AES_128_GCM_SHA256", "TLSv1.3"},
        PeerRow{"Tls13P384ThroughRetry", OSSL RSA_KEY "-groups P-384", 0, "", "TLS 1.3", "TLS_AES_128_GCM_SHA256",
                "TLSv1.3"},
        PeerRow{"Tls12EcdheRsaGcm", OSSL RSA_KEY "-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", 0, "", "TLS 1.2",
                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        PeerRow{"Tls12EcdheRsaChaCha", OSSL RSA_KEY "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", 0, "", "TLS 1.2",
                "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
        PeerRow{"Tls12EcdheRsaCbc", OSSL RSA_KEY "-tls1_2 -cipher ECDHE-RSA-AES256-SHA384", 0, "", "TLS 1.2",
                "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", "ECDHE-RSA-AES256-SHA384"},
        PeerRow{"Tls12EcdheRsaP384", OSSL RSA_KEY "-tls1_2 -groups P-384 -cipher ECDHE-RSA-AES128-SHA", 0, "",
                "TLS 1.2", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
        PeerRow{"Tls12EcdheEcdsaGcm", OSSL P256_KEY "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", 0, "", "TLS 1.2",
                "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
        PeerRow{"Tls12EcdheEcdsaChaCha", OSSL P256_KEY "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", 0, "",
                "TLS 1.2", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
        PeerRow{"Tls12EcdheEcdsaCbc", OSSL P256_KEY "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", 0, "", "TLS 1.2",
                "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256"},
        PeerRow{"Tls12DheRsa2048", OSSL RSA_KEY "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256", 0, "", "TLS 1.2",
                "TLS_DHE_RSA_WITH_AES_128_GCM_SHA256", "DHE-RSA-AES128-GCM-SHA256"},
        PeerRow{"Tls12RsaKeyTransport", OSSL RSA_KEY "-tls1_2 -cipher AES256-SHA256", 0, "", "TLS 1.2",
                "TLS_RSA_WITH_AES_256_CBC_SHA256", "AES256-SHA256"},
        PeerRow{"Tls12Pss", OSSL RSA_KEY "-tls1_2 -sigalgs rsa_pss_rsae_sha256 -cipher ECDHE-RSA-AES128-GCM-SHA256", 0,
                "", "TLS 1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
        PeerRow{"Tls11", OSSL RSA_KEY "-tls1_1 " LEGACY, 0, "", "TLS 1.1", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
                "TLSv1.1"},
        PeerRow{"Tls10", OSSL RSA_KEY "-tls1 " LEGACY, 0, "", "TLS 1.0", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "TLSv1"},
        PeerRow{"Tls12OnlyOfferMeetsDowngradeSentinel", OSSL RSA_KEY, 33, "", "TLS 1.2",
                "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "TLSv1.2"},
        PeerRow{"Sni", OSSL RSA_KEY "-servername localhost -servername_fatal -cert2 %PKI%/srv.crt -key2 %PKI%/srv.key",
                0, "TlsAllowSniLocalhost", "TLS 1.3", "TLS_AES_128_GCM_SHA256", "TLSv1.3", "localhost"},
        PeerRow{"GnutlsTls13", GNUTLS "NORMAL", 0, "", "TLS 1.3", "TLS_AES_128_GCM_SHA256", "TLS1.3"},
        PeerRow{"GnutlsTls12Gcm", GNUTLS "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM", 0, "", "TLS 1.2",
                "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS1.2"},
        PeerRow{"GnutlsTripleDes", GNUTLS "'NORMAL:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA:-VERS-ALL:+VERS-TLS1.2'", 0, "",
                "TLS 1.2", "TLS_RSA_WITH_3DES_EDE_CBC_SHA", "3DES"},
        PeerRow{"GnutlsRc4", GNUTLS "'NORMAL:-CIPHER-ALL:+ARCFOUR-128:-KX-ALL:+RSA:-VERS-ALL:+VERS-TLS1.2'", 0, "",
                "TLS 1.2", "TLS_RSA_WITH_RC4_128_SHA", "ARCFOUR"}),
    [](const ::testing::TestParamInfo<PeerRow> &i) { return std::string(i.param.name); });

// A server started for one test, with the test PKI's files at hand.
struct Server {
    bool start(const std::string &command) {
        pki = testsupport::testPki(&why);
        if (!pki) return false;
        port = testsupport::freeTcpPort();
        return peer.start(fill(command, port, pki->dir), port);
    }
    const testsupport::TestPki *pki = nullptr;
    std::string why;
    int port = 0;
    testsupport::Peer peer;
};

#define START_SERVER(srv, command)                                                                                     \
    SKIP_WITHOUT_PEER("openssl");                                                                                      \
    Server srv;                                                                                                        \
    ASSERT_TRUE(srv.start(command)) << srv.why << srv.peer.output()

// A certificate from a PEM file, with one reference for the caller.
Certificate *loadCert(const std::string &path) {
    LogNull quiet;
    const std::string pem = testsupport::readFile(path);
    Certificate *c = createFromText(pem.c_str(), static_cast<uint32_t>(pem.size()), nullptr, quiet);
    return c;
}

// The test PKI's root is a root this application trusts, for the length of a scope.
class TrustTestRoot {
public:
    explicit TrustTestRoot(const testsupport::TestPki &pki) {
        Certificate *ca = loadCert(pki.file("ca.crt"));
        DataBuffer der;
        LogNull quiet;
        EXPECT_TRUE(ca && ca->getDer(der, quiet) && trustedRootsAdd(der, quiet));
        if (ca) ca->decRefCount();
    }
    ~TrustTestRoot() { trustedRootsRemoveAll(); }
};

std::string pageOf(Client &c) {
    if (!c.send("GET / HTTP/1.0\r\n\r\n")) return "";
    return c.receiveAll();
}

// A refused chain is answered with the alert its fault calls for (RFC 8446 §6.2), which the server
// reports having received: unknown_ca (48) when no trusted issuer is found, certificate_expired (45)
// for dates, bad_certificate (42) for another host, certificate_unknown (46) otherwise.
TEST(ServerCertificate, VerifiedChainsAndEachRefusalWithItsOwnLine) {
    const struct {
        const char *name, *cert, *chain, *host;
        const char *line;               // null: the chain verifies
        bool interInCollection = false; // the application's collection holds the intermediate
        const char *alert = nullptr;    // the alert the server receives for a refusal
    } cases[] = {
        {"leaf and intermediate under the trusted root", "srv", "inter", "127.0.0.1", nullptr},
        {"the leaf alone, the intermediate from the application's collection", "srv", nullptr, "127.0.0.1", nullptr,
         true},
        {"the root sent ahead of the intermediate", "srv", "cas.rootfirst", "127.0.0.1", nullptr},
        // An expired issuer the server sends is dropped, so a current one from the collection takes
        // its place.
        {"an expired intermediate sent, a current one in the collection", "srv", "inter-expired", "127.0.0.1", nullptr,
         true},
        {"an expired intermediate sent and no other", "srv", "inter-expired", "127.0.0.1",
         "E:Unable to build certificate chain to root..", false, "unknown_ca"},
        {"an unknown root", "unknownroot", "unknown-ca", "127.0.0.1",
         "E:The server's certificate chain does not end at a trusted root.", false, "unknown_ca"},
        {"a self-signed leaf", "selfsigned", nullptr, "127.0.0.1",
         "E:The server's certificate chain does not end at a trusted root.", false, "unknown_ca"},
        {"an issuer that is not a CA", "cafalse-leaf", "notca-inter", "127.0.0.1",
         "E:An issuer in the server's certificate chain is not a certificate authority.", false, "certificate_unknown"},
        {"an expired leaf", "expired", "inter", "127.0.0.1",
         "E:A certificate in the server's chain is expired or not yet valid.", false, "certificate_expired"},
        {"a leaf not yet valid", "future", "inter", "127.0.0.1",
         "E:A certificate in the server's chain is expired or not yet valid.", false, "certificate_expired"},
        {"a leaf for another host", "wronghost", "inter", "127.0.0.1",
         "E:The server certificate is not for the host name.", false, "bad_certificate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // (-msg: the server reports every message it receives, the alert among them.)
        std::string cmd = std::string("stdbuf -oL openssl s_server -msg -accept 127.0.0.1:%PORT% -www -cert %PKI%/") +
                          c.cert + ".crt -key %PKI%/" + c.cert + ".key ";
        if (c.chain) cmd += std::string("-cert_chain %PKI%/") + c.chain + ".crt";
        START_SERVER(srv, cmd);
        TrustTestRoot trust(*srv.pki);
        for (bool verify : {true, false}) {
            Client client;
            client.settings.m_requireSslCertVerify = verify;
            if (c.interInCollection) {
                LogNull quiet;
                Certificate *i = loadCert(srv.pki->file("inter.crt"));
                ASSERT_NE(i, nullptr);
                EXPECT_TRUE(client.settings.getSystemCerts()->addCertificate_2(i, quiet));
                i->decRefCount();
            }
            const bool ok = client.connect(c.host, srv.port);
            if (!verify || !c.line) {
                // Without verification every one of these servers connects.
                ASSERT_TRUE(ok) << client.log.all();
                EXPECT_EQ(client.channel().serverCertVerified(), verify);
                EXPECT_NE(pageOf(client).find("HTTP/1.0 200"), std::string::npos);
                continue;
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(client.sp.m_connectFailReason, 106);
            EXPECT_TRUE(client.log.has(c.line)) << client.log.all();
            EXPECT_TRUE(client.log.has("E:SSL server certificate verification failed."));
            const std::string heard = std::string("<<< TLS 1.3, Alert [length 0002], fatal ") + c.alert + "\n";
            for (int i = 0; i < 300 && srv.peer.output().find(heard) == std::string::npos; ++i)
                usleep(10000);
            EXPECT_NE(srv.peer.output().find(heard), std::string::npos) << srv.peer.output();
        }
    }
}

// The application's requirement on the server certificate, checked after the handshake whether or
// not the chain is verified: the leaf's subject CN is "localhost", its issuer CN "Quorvel Test
// Intermediate", its SAN holds DNS:localhost and IP:127.0.0.1.
TEST(ServerCertificate, TheApplicationsRequirement) {
    START_SERVER(srv, OSSL RSA_KEY);
    const struct {
        const char *name, *value;
        bool connects;
    } cases[] = {
        {"SubjectCN", "localhost", true},
        {"SubjectCN", "*.localhost", true},
        {"SubjectCN", "LOCALHOST", false},
        {"IssuerCN", "Quorvel Test *", true},
        {"IssuerCN", "Quorvel Test Root", false},
        {"SubjectDN", "*CN=localhost*", true},
        {"SAN", "localhost", true},
        {"SAN", "mail.quorvel.test", false},
        {"NotAName", "anything", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.value);
        Client client;
        ASSERT_TRUE(client.settings.m_requiredCertPropName.setString(c.name));
        ASSERT_TRUE(client.settings.m_requiredCertPropValue.setString(c.value));
        EXPECT_EQ(client.connect("127.0.0.1", srv.port), c.connects) << client.log.all();
        if (!c.connects) {
            EXPECT_EQ(client.sp.m_connectFailReason, 108);
            EXPECT_TRUE(client.log.has("E:SSL server requirement does not match.")) << client.log.all();
        }
    }
}

TEST(ServerCertificate, PinSetsOnBothVersions) {
    START_SERVER(srv, OSSL RSA_KEY);
    int rc = 0;
    const std::string pin = testsupport::runCommand("openssl x509 -in " + srv.pki->file("srv.crt") +
                                                        " -pubkey -noout | openssl pkey -pubin -outform der | "
                                                        "openssl dgst -sha256 -binary | base64",
                                                    &rc);
    ASSERT_EQ(rc, 0);
    const std::string good = "sha256, base64, " + pin.substr(0, pin.find('\n'));
    const std::string wrong = "sha256, base64, AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    for (int protocol : {0, 33}) {
        SCOPED_TRACE(protocol);
        {
            Client matching;
            matching.settings.m_tlsProtocol = protocol;
            matching.settings.m_tlsPinSet.setFromUtf8(good.c_str());
            EXPECT_TRUE(matching.connect("127.0.0.1", srv.port)) << matching.log.all();
        }
        Client other;
        other.settings.m_tlsProtocol = protocol;
        other.settings.m_tlsPinSet.setFromUtf8(wrong.c_str());
        other.log.setDiag(LogDiag::TlsHandshake, true); // the alerts the client sends are logged
        EXPECT_FALSE(other.connect("127.0.0.1", srv.port));
        EXPECT_EQ(other.sp.m_connectFailReason, 126);
        EXPECT_TRUE(other.log.has("D:descrip=handshake failure")) << other.log.all();
        EXPECT_TRUE(other.log.has("E:Server certificate does not match any SPKI fingerprints in the TlsPinSet"))
            << other.log.all();
    }
}

// The minimum RSA size holds whatever the version and key exchange: a server whose certificate has
// a 1024-bit key is refused under a minimum of 2048, with an insufficient_security alert that the
// server reports having received, and accepted under one of 1024.
TEST(ServerCertificate, RsaKeyBelowTheMinimumIsRefusedOnEveryVersion) {
    SKIP_WITHOUT_PEER("openssl");
    testsupport::TempDir dir;
    int rc = 0;
    testsupport::runCommand("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=localhost -days 2 -keyout " +
                                dir.file("rsa1024.key") + " -out " + dir.file("rsa1024.crt") + " 2>&1",
                            &rc);
    ASSERT_EQ(rc, 0);
    // (Not quiet: s_server then reports the alert it receives.)
    const std::string served = "openssl s_server -accept 127.0.0.1:%PORT% -www -cert " + dir.file("rsa1024.crt") +
                               " -key " + dir.file("rsa1024.key") + " ";
    const struct {
        const char *options, *version, *suite;
    } cases[] = {
        // (SECLEVEL 0: openssl itself would not serve so small a key.)
        {"-tls1_3 -cipher DEFAULT:@SECLEVEL=0", "TLS 1.3", "TLS_AES_128_GCM_SHA256"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0", "TLS 1.2", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"-tls1_2 -cipher AES128-GCM-SHA256:@SECLEVEL=0", "TLS 1.2", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.suite);
        START_SERVER(srv, served + c.options);
        for (const int minimum : {2048, 1024}) {
            SCOPED_TRACE(minimum);
            Client client;
            client.settings.m_minAcceptableRsaSize = minimum;
            client.log.setDiag(LogDiag::TlsHandshake, true); // the alerts the client sends are logged
            const bool ok = client.connect("127.0.0.1", srv.port);
            EXPECT_STREQ(client.settings.m_negotiatedVersion.getString(), c.version);
            EXPECT_STREQ(client.settings.m_negotiatedCipherSuite.getString(), c.suite);
            if (minimum == 1024) {
                ASSERT_TRUE(ok) << client.log.all();
                EXPECT_NE(pageOf(client).find("HTTP/1.0 200"), std::string::npos);
                continue;
            }
            EXPECT_FALSE(ok);
            EXPECT_EQ(client.sp.m_connectFailReason, 100);
            EXPECT_TRUE(client.log.has("E:RSA key size is too small.")) << client.log.all();
            EXPECT_TRUE(client.log.has("D:minAcceptableRsaSize=2048")) << client.log.all();
            EXPECT_TRUE(client.log.has("D:tooSmallKeySize=1024")) << client.log.all();
            EXPECT_TRUE(client.log.has("D:descrip=insufficient security")) << client.log.all();
            // s_server writes the alert's line once it has read it: a bounded wait for it.
            const std::string received = "tlsv1 alert insufficient security";
            for (int i = 0; i < 100 && srv.peer.output().find(received) == std::string::npos; ++i)
                usleep(50000);
            EXPECT_NE(srv.peer.output().find(received + ":"), std::string::npos) << srv.peer.output();
            EXPECT_NE(srv.peer.output().find("SSL alert number 71"), std::string::npos) << srv.peer.output();
        }
    }
}

// The client's chain (leaf and intermediate) with the leaf's key.
SharedCertChain *clientChain(const testsupport::TestPki &pki, const char *name) {
    LogNull quiet;
    Certificate *leaf = loadCert(pki.file(std::string(name) + ".crt"));
    Certificate *inter = loadCert(pki.file("inter.crt"));
    SystemCerts *certs = SystemCerts::createNewObject();
    _svPublicKey key;
    XString pem;
    pem.setFromUtf8(testsupport::readFile(pki.file(std::string(name) + ".key")).c_str());
    SharedCertChain *chain = nullptr;
    if (leaf && inter && certs && certs->addCertificate_2(inter, quiet) && key.loadPem(true, pem, quiet))
        chain = SharedCertChain::createFromCertWithKey(*leaf, &key, certs, quiet);
    for (RefCountedObject *o : std::initializer_list<RefCountedObject *>{leaf, inter, certs})
        if (o) o->decRefCount();
    return chain;
}

TEST(ClientCertificate, SentAndCheckedByTheServerOrAnEmptyOneWhenNoneIsSet) {
    const struct {
        const char *name, *server, *key;
        const char *page;
    } cases[] = {
        {"RSA key", "-Verify 1 -CAfile %PKI%/ca.crt", "client-rsa", "Client certificate"},
        {"ECDSA key", "-Verify 1 -CAfile %PKI%/ca.crt", "client", "Client certificate"},
        {"asked for, none set (TLS 1.2)", "-verify 1 -tls1_2 -CAfile %PKI%/ca.crt", nullptr,
         "no client certificate available"},
        {"asked for, none set (TLS 1.3)", "-verify 1 -tls1_3 -CAfile %PKI%/ca.crt", nullptr,
         "no client certificate available"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        START_SERVER(srv, std::string(OSSL RSA_KEY) + c.server);
        Client client;
        if (c.key) {
            SharedCertChain *chain = clientChain(*srv.pki, c.key);
            ASSERT_NE(chain, nullptr);
            EXPECT_EQ(chain->getNumCerts(), 2);
            client.settings.setClientCertChain(chain);
            chain->decRefCount();
        }
        ASSERT_TRUE(client.connect("127.0.0.1", srv.port)) << client.log.all() << srv.peer.output();
        // A handshake with a client certificate stays at TLS 1.2, where the certificate signs; the
        // TLS 1.3 switch is back on for the next one.
        if (c.key) {
            EXPECT_STREQ(client.settings.m_negotiatedVersion.getString(), "TLS 1.2");
        }
        EXPECT_TRUE(client.channel().isTls13Enabled());
        const std::string page = pageOf(client);
        EXPECT_NE(page.find(c.page), std::string::npos) << page;
        EXPECT_TRUE(client.sp.m_closeNotifyReceived);
    }
}

TEST(Session, ResumedByTheNextConnection) {
    START_SERVER(srv, OSSL RSA_KEY "-no_ticket -tls1_2");
    TlsSessionInfo session;
    {
        Client first;
        ASSERT_TRUE(first.connect("127.0.0.1", srv.port)) << first.log.all();
        EXPECT_FALSE(first.channel().engine().wasSessionReused());
        ASSERT_TRUE(first.sock->getTlsSessionInfo(session));
        EXPECT_NE(pageOf(first).find("New, TLSv1.2"), std::string::npos);
    }
    Client next;
    next.sp.m_reuseSession = true;
    next.sp.m_sessionToReuse = &session;
    ASSERT_TRUE(next.connect("127.0.0.1", srv.port)) << next.log.all();
    EXPECT_TRUE(next.channel().engine().wasSessionReused());
    EXPECT_EQ(next.channel().engine().numServerCerts(), 1) << "the chain comes from the session";
    expectNoPendingProtection(next);
    const std::string page = pageOf(next);
    EXPECT_NE(page.find("Reused, TLSv1.2"), std::string::npos) << page;
}

// A resumed session brings the chain of the handshake that made it, and with verification on that
// chain is checked again: resumption is no way around an untrusted server.
TEST(Session, ResumedSessionsChainIsCheckedAgain) {
    START_SERVER(srv, OSSL RSA_KEY "-cert_chain %PKI%/inter.crt -no_ticket -tls1_2");
    TlsSessionInfo session;
    {
        Client first;
        ASSERT_TRUE(first.connect("127.0.0.1", srv.port)) << first.log.all();
        ASSERT_TRUE(first.sock->getTlsSessionInfo(session));
        EXPECT_NE(pageOf(first).find("New, TLSv1.2"), std::string::npos);
    }
    // (The trusted case first: the refused connection ends without an alert, and openssl then
    // forgets the session.)
    for (const bool trusted : {true, false}) {
        SCOPED_TRACE(trusted ? "trusted root" : "unknown root");
        std::unique_ptr<TrustTestRoot> root(trusted ? new TrustTestRoot(*srv.pki) : nullptr);
        Client next;
        next.settings.m_requireSslCertVerify = true;
        next.sp.m_reuseSession = true;
        next.sp.m_sessionToReuse = &session;
        EXPECT_EQ(next.connect("127.0.0.1", srv.port), trusted) << next.log.all();
        EXPECT_TRUE(next.channel().engine().wasSessionReused()) << next.log.all();
        if (trusted) {
            EXPECT_TRUE(next.channel().serverCertVerified());
            EXPECT_NE(pageOf(next).find("Reused, TLSv1.2"), std::string::npos);
        } else {
            EXPECT_EQ(next.sp.m_connectFailReason, 106);
        }
    }
}

// openssl s_server reading the commands and lines the test types into a pipe; each line typed goes
// to the client, each command ("R", "k", "K") starts a handshake step, after which it says
// "SSL_do_handshake -> ".
struct TypedServer {
    bool start(const std::string &versionFlag) {
        if (mkfifo(fifo.c_str(), 0600) != 0 ||
            !srv.start("stdbuf -oL openssl s_server -accept 127.0.0.1:%PORT% " RSA_KEY + versionFlag + " 3<>" + fifo +
                       " <&3"))
            return false;
        typing = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return typing >= 0;
    }
    ~TypedServer() {
        if (typing >= 0) close(typing);
    }
    // Within 20 seconds: a server stuck on its own send reads nothing more.
    bool type(const std::string &text) const {
        for (size_t done = 0; done < text.size();) {
            pollfd p{typing, POLLOUT, 0};
            if (poll(&p, 1, 20000) != 1) return false;
            const ssize_t n = write(typing, text.data() + done, text.size() - done);
            if (n < 0 && errno != EAGAIN) return false;
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        return true;
    }
    // The server's output holds the text n times, within five seconds.
    bool said(const std::string &text, size_t n = 1) {
        auto count = [&] {
            const std::string out = srv.peer.output();
            size_t found = 0;
            for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; at += text.size())
                ++found;
            return found;
        };
        for (int i = 0; i < 500 && count() < n; ++i)
            usleep(10000);
        return count() >= n;
    }

    testsupport::TempDir dir;
    const std::string fifo = dir.file("stdin");
    Server srv;
    int typing = -1;
};

// Receives, each receive within the time-out, until the text has arrived.
::testing::AssertionResult receiveUntil(Client &c, const std::string &text, uint32_t timeoutMs = 10000) {
    DataBuffer got;
    while (std::string(reinterpret_cast<const char *>(got.getData()), got.getSize()).find(text) == std::string::npos)
        if (!c.sock->receiveToBuffer(got, 65536, timeoutMs, c.sp, c.log))
            return ::testing::AssertionFailure() << "no \"" << text << "\"\n" << c.log.all();
    return ::testing::AssertionSuccess();
}

// s_server's "R" command renegotiates (asking for a client certificate, which the client answers
// with an empty one); what the server types afterwards arrives under the new keys. The
// renegotiation, which comes while the connection is idle, offers what the first handshake did
// (its only suite, not the default list).
TEST(Renegotiation, AskedByTheServerMidStream) {
    SKIP_WITHOUT_PEER("openssl");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_2")) << typed.srv.why << typed.srv.peer.output();
    Client c;
    const char *const onlySuite = "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    c.settings.m_allowedCiphers.setFromUtf8(onlySuite);
    ASSERT_TRUE(c.connect("127.0.0.1", typed.srv.port)) << c.log.all();
    ASSERT_TRUE(typed.type("R\n"));
    ASSERT_TRUE(typed.said("SSL_do_handshake -> ")) << typed.srv.peer.output();
    ASSERT_TRUE(typed.type("typed by the server\n"));
    ASSERT_TRUE(receiveUntil(c, "typed"));
    EXPECT_TRUE(c.sp.m_sessionRenegotiated) << c.log.all();
    EXPECT_STREQ(c.channel().engine().suite().name, onlySuite);
    expectNoPendingProtection(c);
    EXPECT_TRUE(c.log.has("I:Not re-using the session for re-negotiation..."));
    EXPECT_TRUE(c.log.has("I:Sending 0-length certificate (this is normal)."));
    // After a renegotiation TLS 1.3 stays off for the connection.
    EXPECT_FALSE(c.channel().isTls13Enabled());
    ASSERT_TRUE(c.send("typed by the client\n"));
    EXPECT_TRUE(typed.said("typed by the client")) << typed.srv.peer.output();
}

// The server renegotiates three times through a link that delays each byte 25 ms, while one thread
// receives with short time-outs (each shorter than the round trip the renegotiation waits for) and
// another sends lines with short time-outs, resuming each at its count (rows: 20 and 50 ms; 1 and 5
// ms, where a send often goes on with the renegotiation while the receiver is between calls). A receive whose time
// runs out inside the renegotiation leaves it under way, and the next receive goes on with it: every
// renegotiation ends (in a receive, or in a send that goes on with it between two receives), every
// call that fails fails by a time-out (a send that waits for the renegotiation included), the server
// prints each line once, in order, and the connection goes on.
// Before, the renegotiation was given up when the first receive's time ran out, and the next receive
// met the ServerHello as a stray message, with a fatal alert.
class ShortCalls : public ::testing::TestWithParam<std::pair<uint32_t, uint32_t>> {};

TEST_P(ShortCalls, AServersRenegotiationGoesOnBesideShortReceivesAndASender) {
    const uint32_t receiveMs = GetParam().first, sendMs = GetParam().second;
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_2")) << typed.srv.why << typed.srv.peer.output();
    testsupport::Peer link;
    ASSERT_TRUE(link.start("/usr/bin/python3 " + testsupport::peerScript("slow_link.py") + " " +
                               std::to_string(typed.srv.port) + " --delay 25",
                           0))
        << link.output();
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", link.readyPort())) << c.log.all();
    const auto ptr = [](const std::string &text) { return reinterpret_cast<const uint8_t *>(text.data()); };
    const std::string end = "the server is done\n";
    std::atomic<int> renegotiations{0};
    std::atomic<bool> senderDone{false};
    std::string receiveFailure, sendFailure;
    std::thread receiver([&] {
        std::string got;
        const auto start = std::chrono::steady_clock::now();
        while (got.find(end) == std::string::npos && receiveFailure.empty()) {
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) receiveFailure = "no end";
            SocketParams sp(nullptr);
            RecordingLog log;
            DataBuffer in;
            const bool ok = c.sock->receiveToBuffer(in, 65536, receiveMs, sp, log);
            got.append(reinterpret_cast<const char *>(in.getData()), in.getSize());
            if (sp.m_sessionRenegotiated) ++renegotiations;
            if (!ok && !sp.isTimeoutOnly()) receiveFailure = log.all();
        }
    });
    std::vector<std::string> lines;
    std::thread sender([&] {
        while (!senderDone && sendFailure.empty()) {
            const std::string line = "line " + std::to_string(lines.size()) + " from the client\n";
            for (uint32_t at = 0; at < line.size() && sendFailure.empty();) {
                SocketParams sp(nullptr);
                RecordingLog log;
                uint32_t sent = 0;
                const bool ok = c.sock->sendBytes(ptr(line) + at, static_cast<uint32_t>(line.size()) - at, 0, false,
                                                  sendMs, &sent, log, sp);
                at += sent;
                if (sp.m_sessionRenegotiated) ++renegotiations;
                if (!ok && !sp.isTimeoutOnly()) sendFailure = log.all();
            }
            lines.push_back(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(typed.type("R\n"));
        EXPECT_TRUE(
            waitFor([&] { return renegotiations >= round || !receiveFailure.empty() || !sendFailure.empty(); }));
    }
    senderDone = true;
    sender.join();
    EXPECT_TRUE(typed.type(end));
    receiver.join();
    EXPECT_EQ(receiveFailure, "");
    EXPECT_EQ(sendFailure, "");
    EXPECT_GE(renegotiations, 3);
    // Each line once, in order, then one more: the connection goes on.
    ASSERT_TRUE(c.send("after the renegotiations\n")) << c.log.all();
    ASSERT_TRUE(typed.said("after the renegotiations")) << typed.srv.peer.output();
    const std::string out = typed.srv.peer.output();
    size_t from = 0;
    for (const std::string &line : lines) {
        const size_t at = out.find(line, from);
        ASSERT_NE(at, std::string::npos) << line << out;
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << line << "twice";
        from = at + line.size();
    }
}

INSTANTIATE_TEST_SUITE_P(TlsThreads, ShortCalls, ::testing::Values(std::make_pair(20u, 50u), std::make_pair(1u, 5u)));

// Receives in 50 ms slices, what arrives dropped, until done() holds (waitFor's bound).
template <class Done> bool receiveInSlicesUntil(Client &c, const Done &done) {
    return waitFor([&] {
        DataBuffer in;
        SocketParams sp(nullptr);
        (void)c.sock->receiveToBuffer(in, 4096, 50, sp, c.log);
        return done();
    });
}

// One thread alone: its receive reads the server's HelloRequest and runs out of time waiting for
// the ServerHello (the relay in front of the server holds the ClientHello), so the renegotiation
// stays under way; its next call is a send, once the relay reads again. No other thread will read:
// the send goes on with the renegotiation itself and its line goes. Before, it waited its whole
// time-out for a renegotiation only a read could end, and failed.
TEST(Renegotiation, PausedByAReceiveIsCarriedOnByTheNextSend) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_2")) << typed.srv.why << typed.srv.peer.output();
    nettest::HoldRelay relay(typed.srv.port);
    ASSERT_TRUE(relay.up) << relay.peer.output();
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", relay.port())) << c.log.all();
    ASSERT_TRUE(c.send("before the renegotiation\n")) << c.log.all();
    ASSERT_TRUE(typed.said("before the renegotiation")) << typed.srv.peer.output();
    ASSERT_TRUE(relay.hold(true));
    ASSERT_TRUE(typed.type("R\n"));
    ASSERT_TRUE(receiveInSlicesUntil(c, [&] { return c.channel().engine().isRenegotiating(); })) << c.log.all();
    ASSERT_TRUE(relay.hold(false));
    const std::string line = "sent after the paused renegotiation\n";
    SocketParams sp(nullptr);
    EXPECT_TRUE(c.sock->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()), static_cast<uint32_t>(line.size()),
                                     5000, c.log, sp))
        << c.log.all();
    EXPECT_FALSE(c.channel().engine().isRenegotiating());
    EXPECT_TRUE(typed.said(line, 1)) << typed.srv.peer.output();
}

// The server types a line after its HelloRequest, while the relay in front of it holds the
// ClientHello: the receive that begins the renegotiation gets the line and runs out of time waiting
// for the ServerHello. It succeeds with the line (the renegotiation stays under way), and the next
// receive, once the relay reads again, ends the renegotiation. Before, the receive failed by its
// time-out with the line in its buffer.
TEST(Renegotiation, AReceivePausedWithDataFromTheServerSucceeds) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_2")) << typed.srv.why << typed.srv.peer.output();
    nettest::HoldRelay relay(typed.srv.port);
    ASSERT_TRUE(relay.up) << relay.peer.output();
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", relay.port())) << c.log.all();
    ASSERT_TRUE(c.send("before the renegotiation\n")) << c.log.all();
    ASSERT_TRUE(typed.said("before the renegotiation")) << typed.srv.peer.output();
    ASSERT_TRUE(relay.hold(true));
    ASSERT_TRUE(typed.type("R\n"));
    ASSERT_TRUE(typed.said("SSL_do_handshake -> ")) << typed.srv.peer.output();
    const std::string line = "typed between the HelloRequest and the ServerHello";
    ASSERT_TRUE(typed.type(line + "\n"));
    DataBuffer in;
    SocketParams sp(nullptr);
    EXPECT_TRUE(c.sock->receiveToBuffer(in, 4096, 1000, sp, c.log)) << c.log.all();
    EXPECT_FALSE(sp.m_timedOut);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(in.getData()), in.getSize()), line + "\n");
    EXPECT_TRUE(c.channel().engine().isRenegotiating());
    ASSERT_TRUE(relay.hold(false));
    ASSERT_TRUE(typed.type("after\n"));
    EXPECT_TRUE(receiveUntil(c, "after", 5000)) << c.log.all();
    EXPECT_FALSE(c.channel().engine().isRenegotiating());
}

// The time as the thread that starts counting sees it: a millisecond passes at each look (for every
// other thread the time stands still), so a wait that looks at its deadline twice in a row sees it
// pass between the two looks.
class TickAtEachLook : public platform::Clock {
public:
    explicit TickAtEachLook(uint64_t startMs) : m_now(startMs) {}
    void startCounting() { m_counting = std::this_thread::get_id(); }
    uint64_t nowMs() override { return std::this_thread::get_id() == m_counting.load() ? ++m_now : m_now.load(); }
    void sleepMs(uint32_t ms) override {
        if (std::this_thread::get_id() == m_counting.load()) m_now += ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<uint64_t> m_now;
    std::atomic<std::thread::id> m_counting{};
};

// A renegotiation a receive paused (the relay holds the ClientHello); a send goes on with it and
// reads, and a receive given params a call before left closed waits for that send with a time-out
// of 2 ms, running out between the wait's two looks at the deadline. The time-out is the receive's
// only result, as when it runs out at the first look.
TEST(Renegotiation, AReceiveThatTimesOutWaitingForASendsReadReportsOnlyTheTimeOut) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_2")) << typed.srv.why << typed.srv.peer.output();
    nettest::HoldRelay relay(typed.srv.port);
    ASSERT_TRUE(relay.up) << relay.peer.output();
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", relay.port())) << c.log.all();
    ASSERT_TRUE(relay.hold(true));
    ASSERT_TRUE(typed.type("R\n"));
    ASSERT_TRUE(receiveInSlicesUntil(c, [&] { return c.channel().engine().renegotiationPaused(); })) << c.log.all();
    TickAtEachLook clock(platform::monotonicMs());
    platform::ScopedClock useIt(&clock);
    bool sendOk = false;
    std::thread sender([&] {
        SocketParams sp(nullptr);
        RecordingLog log;
        uint32_t sent = 0;
        sendOk = c.channel().sendBytes(reinterpret_cast<const uint8_t *>("x\n"), 2, 60000, &sent, log, sp);
    });
    ASSERT_TRUE(waitFor([&] { return c.channel().engine().readByAnotherThread(); }));
    SocketParams sp(nullptr);
    sp.m_connectionClosed = true;
    RecordingLog log;
    DataBuffer in;
    bool renegotiated = false;
    clock.startCounting();
    EXPECT_FALSE(c.channel().scReceiveBytes(in, 2, false, &renegotiated, sp, log, nullptr));
    EXPECT_TRUE(log.has("E:Timed out waiting for a send to go on with the renegotiation.")) << log.all();
    EXPECT_TRUE(sp.isTimeoutOnly()) << log.all();
    EXPECT_TRUE(relay.hold(false));
    sender.join();
    EXPECT_TRUE(sendOk);
}

// s_server's "k" updates its keys (RFC 8446 §4.6.3) and "K" updates them and asks the client to
// update its own: after each, what the server types arrives under its new keys, and what the client
// sends after answering "K" is read under the client's new keys.
TEST(KeyUpdate, AskedByTheServerMidStreamDataKeepsFlowingBothWays) {
    SKIP_WITHOUT_PEER("openssl");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_3")) << typed.srv.why << typed.srv.peer.output();
    Client c;
    c.log.setDiag(LogDiag::TlsHandshake, true);
    ASSERT_TRUE(c.connect("127.0.0.1", typed.srv.port)) << c.log.all();
    size_t updates = 0;
    for (const std::string command : {"k", "K"}) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(typed.type(command + "\n"));
        ASSERT_TRUE(typed.said("SSL_do_handshake -> 1", ++updates)) << typed.srv.peer.output();
        const std::string fromServer = "typed by the server after " + command;
        ASSERT_TRUE(typed.type(fromServer + "\n"));
        ASSERT_TRUE(receiveUntil(c, fromServer));
        const std::string fromClient = "typed by the client after " + command;
        ASSERT_TRUE(c.send(fromClient + "\n"));
        EXPECT_TRUE(typed.said(fromClient)) << typed.srv.peer.output();
    }
    EXPECT_EQ(c.log.count("I:The peer updated its traffic keys."), 2) << c.log.all();
}

// What a peer wrote, read in steps: the occurrences of a text so far.
class OutputWatch {
public:
    explicit OutputWatch(const testsupport::Peer &peer) : peer_(peer) {}
    size_t count(const std::string &text) {
        tail_ += peer_.output(read_);
        read_ += tail_.size() - kept_;
        for (size_t at; (at = tail_.find(text)) != std::string::npos; tail_.erase(0, at + text.size()))
            ++found_;
        // A text cut by the end of what was read is found next time.
        kept_ = std::min(tail_.size(), text.size());
        tail_.erase(0, tail_.size() - kept_);
        return found_;
    }

private:
    const testsupport::Peer &peer_;
    size_t read_ = 0, kept_ = 0, found_ = 0;
    std::string tail_;
};

// The text without any of the lines.
std::string withoutLines(const std::string &text, std::initializer_list<std::string> lines) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto found = std::find_if(lines.begin(), lines.end(),
                                        [&](const std::string &l) { return text.compare(at, l.size(), l) == 0; });
        if (found != lines.end()) {
            at += found->size();
            continue;
        }
        const size_t next = text.find_first_of("SR", at + 1);
        out.append(text, at, (next == std::string::npos ? text.size() : next) - at);
        at = next == std::string::npos ? text.size() : next;
    }
    return out;
}

// Two threads on one TLS 1.3 connection, one reading and one sending, while s_server asks for a
// KeyUpdate (update_requested) after every 64 KB it sends (RFC 8446 §4.6.3). The answer goes with
// whichever thread seals the next record and the keys change in the same step, so the server reads
// every record under the keys it was sealed with: each byte arrives exact, both ways. The sender
// starts once the first bytes have come and sends until the server has typed its last block, so
// that every KeyUpdate meets a send under way. Once it is kLead ahead of what s_server has printed it
// lets s_server catch up: a server that always finds more of it to read does not read what it is to
// type (seen on a busy machine, where blocks then took seconds each to come).
TEST(KeyUpdateThreads, AnsweredWhileAnotherThreadSendsEveryByteArrivesBothWays) {
    SKIP_WITHOUT_PEER("openssl");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_3")) << typed.srv.why << typed.srv.peer.output();
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", typed.srv.port)) << c.log.all();
    c.log.setVerbose(false);
    // What the server types: lines of digits and a few letters, none of s_server's commands.
    constexpr size_t kBlock = 64 * 1024, kBlocks = 32;
    std::string fromServer;
    for (size_t i = 0; fromServer.size() < kBlock * kBlocks; ++i)
        fromServer += "0123456789abdef"[i % 15];
    for (size_t at = 63; at < fromServer.size(); at += 64)
        fromServer[at] = '\n';

    std::string got, readerLog;
    std::atomic<size_t> received{0};
    std::atomic<bool> readerEnded{false};
    std::thread reader([&] {
        RecordingLog log;
        SocketParams sp(nullptr);
        DataBuffer in;
        while (got.size() < fromServer.size()) {
            in.clear();
            if (!c.sock->receiveToBuffer(in, 65536, 20000, sp, log)) {
                readerLog = log.all();
                break;
            }
            got.append(reinterpret_cast<const char *>(in.getData()), in.getSize());
            received = got.size();
        }
        readerEnded = true;
    });
    std::atomic<bool> typing{true};
    std::string fromClient = "<<from the client>>\n", senderLog;
    ASSERT_TRUE(c.send(fromClient));
    std::thread sender([&] {
        RecordingLog log;
        SocketParams sp(nullptr);
        (void)waitFor([&] { return received > 0 || readerEnded; });
        constexpr size_t kLead = 256 << 10, kChunk = 65536;
        size_t printed = 0; // what s_server has printed, read in steps
        const auto printedNow = [&] { return printed += typed.srv.peer.output(printed).size(); };
        std::string chunk;
        // (Bounded, should the typing hang.)
        for (size_t line = 0; typing && fromClient.size() < (256u << 20); chunk.clear()) {
            while (chunk.size() < kChunk)
                chunk += "client line " + std::to_string(line++) + " of the sending thread\n";
            if (!c.sock->sendAllBytes(reinterpret_cast<const uint8_t *>(chunk.data()),
                                      static_cast<uint32_t>(chunk.size()), 20000, log, sp)) {
                senderLog = log.all();
                return;
            }
            fromClient += chunk;
            if (printedNow() + kLead >= fromClient.size()) continue;
            while (typing && printedNow() + kChunk < fromClient.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    OutputWatch updates(typed.srv.peer);
    for (size_t b = 0; b < kBlocks; ++b) {
        const size_t due = (b + 1) * kBlock;
        if (!typed.type(fromServer.substr(b * kBlock, kBlock)) ||
            !waitFor([&] { return received >= due || readerEnded; }) || received < due)
            break;
        // (Alone in s_server's read, or it is not taken as a command.)
        if (!typed.type("K\n") || !waitFor([&] { return updates.count("SSL_do_handshake -> 1\n") == b + 1; })) break;
    }
    typing = false;
    sender.join();
    reader.join();
    EXPECT_EQ(updates.count("SSL_do_handshake -> 1\n"), kBlocks);
    EXPECT_EQ(got.size(), fromServer.size()) << readerLog;
    EXPECT_TRUE(got == fromServer) << "the bytes from the server differ";
    EXPECT_EQ(senderLog, "");
    // s_server prints what it reads: all of it, once its own lines are taken out.
    std::string printed;
    (void)waitFor([&] {
        printed = typed.srv.peer.output();
        return printed.size() >= fromClient.size();
    });
    printed = withoutLines(printed.substr(std::min(printed.find("<<from the client>>"), printed.size())),
                           {"SSL_do_handshake -> 1\n", "Read BLOCK\n"});
    const auto diff = std::mismatch(fromClient.begin(), fromClient.end(), printed.begin(), printed.end());
    EXPECT_TRUE(diff.first == fromClient.end())
        << "the bytes from the client differ at " << (diff.first - fromClient.begin()) << " of " << fromClient.size();
    EXPECT_EQ(typed.srv.peer.output().find("bad record mac"), std::string::npos);
}

// s_server's "K" asks our client for a KeyUpdate while the network in front of the server takes
// nothing from it (tests/peers/hold_relay.py stops reading, and the client's sends have filled what
// the path holds). The receive that reads the KeyUpdate returns the line the server typed after it,
// and so does the next receive: the answer waits for the socket and holds neither. Once the relay
// reads again the answer goes first with the next send, and the server reads every byte the client
// sent, before and after it, under the right keys. Before, the answer's write waited the
// receive's whole time-out after its read and the receive failed, and so did every later one.
TEST(KeyUpdate, AnswerOwedWhileTheSocketTakesNothingHoldsNoReceive) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    TypedServer typed;
    ASSERT_TRUE(typed.start("-tls1_3")) << typed.srv.why << typed.srv.peer.output();
    nettest::HoldRelay relay(typed.srv.port);
    ASSERT_TRUE(relay.up) << relay.peer.output();
    Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", relay.port())) << c.log.all();
    c.sock->setSoSndBuf(8192, c.log); // little backs up on our side
    c.log.setVerbose(false);
    // The server has our Finished before the relay holds: otherwise it waits in its handshake and
    // never sends the KeyUpdate.
    ASSERT_TRUE(c.send("first, before the hold\n")) << c.log.all();
    ASSERT_TRUE(typed.said("first, before the hold\n")) << typed.srv.peer.output();
    ASSERT_TRUE(relay.hold(true));
    // Lines, each in a record of its own, until one finds no room within its time-out.
    std::string fromClient;
    for (int line = 0; line < 100000; ++line) {
        const std::string text = "line " + std::to_string(line) + " sent while the relay holds\n";
        uint32_t sent = 0;
        SocketParams sp(nullptr);
        const bool ok = c.sock->sendBytes(reinterpret_cast<const uint8_t *>(text.data()),
                                          static_cast<uint32_t>(text.size()), 0, false, 100, &sent, c.log, sp);
        fromClient += text.substr(0, sent);
        if (!ok) {
            ASSERT_TRUE(sp.isTimeoutOnly()) << c.log.all();
            break;
        }
    }
    ASSERT_TRUE(typed.type("K\n"));
    ASSERT_TRUE(typed.said("SSL_do_handshake -> 1")) << typed.srv.peer.output();
    for (const std::string text : {"typed by the server after K", "and typed once more"}) {
        ASSERT_TRUE(typed.type(text + "\n"));
        EXPECT_TRUE(receiveUntil(c, text, 3000));
    }
    ASSERT_TRUE(relay.hold(false));
    const std::string after = "sent once the relay reads again\n";
    ASSERT_TRUE(c.send(after)) << c.log.all();
    fromClient += after;
    EXPECT_TRUE(typed.said(after)) << typed.srv.peer.output();
    std::string printed = typed.srv.peer.output();
    printed = withoutLines(printed.substr(std::min(printed.find("line 0 "), printed.size())),
                           {"SSL_do_handshake -> 1\n", "Read BLOCK\n"});
    EXPECT_EQ(printed, fromClient);
    EXPECT_EQ(typed.srv.peer.output().find("bad record mac"), std::string::npos);
}

TEST(Fallback, ServerThatSpeaksTls13RefusesTheSignalledRetry) {
    START_SERVER(srv, OSSL RSA_KEY);
    Client c;
    c.channel().setTls13Enabled(false);
    c.channel().setFallbackRetry(true);
    EXPECT_FALSE(c.connect("127.0.0.1", srv.port));
    EXPECT_TRUE(c.log.has("D:descrip=inappropriate fallback")) << c.log.all();
}

TEST(KeyExchange, DiffieHellmanGroupBelow2048BitsIsRefused) {
    // (SECLEVEL 0: openssl itself would not use so small a group.)
    START_SERVER(srv, OSSL RSA_KEY "-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256:@SECLEVEL=0 -dhparam %PKI%/dh1024.pem");
    Client c;
    c.log.setDiag(LogDiag::TlsHandshake, true); // the alerts the client sends are logged
    EXPECT_FALSE(c.connect("127.0.0.1", srv.port));
    EXPECT_TRUE(c.log.has("E:Diffie-Hellman group is smaller than 2048 bits.")) << c.log.all();
    EXPECT_TRUE(c.log.has("D:descrip=insufficient security")) << c.log.all();
    EXPECT_EQ(c.sp.m_connectFailReason, 109);
}

// An SSH channel whose bytes go to a TCP connection: what a direct-tcpip channel to the server
// carries, without the SSH layer around it.
class RelayChannel : public SshTransport {
public:
    explicit RelayChannel(int port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RelayChannel() override {
        if (m_fd >= 0) close(m_fd);
    }
    bool readChannelData(int, SshReadParams &rp, SocketParams &sp, LogBase &) override {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(rp.timeoutMs ? rp.timeoutMs : 10000)) <= 0) {
            sp.m_timedOut = true;
            return false;
        }
        uint8_t buf[16384];
        const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        rp.channelClosed = n <= 0;
        return n <= 0 || rp.output->append(buf, static_cast<uint32_t>(n));
    }
    bool channelSendData2(int, const uint8_t *data, uint32_t length, uint32_t, uint32_t &sentCount, SshReadParams &,
                          SocketParams &, LogBase &) override {
        sent += length;
        const ssize_t n = send(m_fd, data, length, MSG_NOSIGNAL);
        sentCount = n > 0 ? static_cast<uint32_t>(n) : 0;
        return n == static_cast<ssize_t>(length);
    }
    bool isConnected(LogBase &) override { return m_connected; }
    bool isInvalidSocket() override { return !m_connected; }

    uint64_t sent = 0;

private:
    int m_fd;
    bool m_connected;
};

TEST(SshChannel, TlsRunsThroughTheChannelWithTheServersChainChecked) {
    START_SERVER(srv, OSSL RSA_KEY "-cert_chain %PKI%/inter.crt");
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted root" : "unknown root");
        auto *relay = new RelayChannel(srv.port);
        relay->incRefCount();
        relay->incRefCount(); // the test keeps one
        Client c;
        c.sock->attachSshChannel(relay, 3);
        c.settings.m_requireSslCertVerify = true;
        std::unique_ptr<TrustTestRoot> root(trusted ? new TrustTestRoot(*srv.pki) : nullptr);
        const bool secured = c.sock->convertToTls(StringBuffer("127.0.0.1"), c.settings, 10000, c.sp, c.log);
        EXPECT_EQ(secured, trusted) << c.log.all();
        if (trusted) {
            EXPECT_TRUE(c.log.has("I:Secure Channel through SSH Established.")) << c.log.all();
            const std::string page = pageOf(c);
            EXPECT_NE(page.find("TLSv1.3"), std::string::npos) << page << c.log.all();
            EXPECT_TRUE(c.sp.m_closeNotifyReceived);
        } else {
            EXPECT_EQ(c.sp.m_connectFailReason, 106);
        }
        EXPECT_GT(relay->sent, 0u) << "the hello went out through the channel";
        relay->decRefCount();
    }
}

} // namespace
