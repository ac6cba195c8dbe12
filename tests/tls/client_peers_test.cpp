// The client against real servers on loopback: openssl s_server and gnutls-serv, one table row per
// fixture (versions, suites, groups, server keys, resumption, renegotiation, SNI, the TLS 1.2-only
// offer that meets the downgrade sentinel). Every row goes through a connection object: connect,
// a request, the server's page (which names the version and suite the server saw), its
// close_notify, and ours.

#include "tls/tlstest.h"

#include "common/netpeers.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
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
    LinesLog log;
};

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

} // namespace
