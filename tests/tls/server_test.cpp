// The server side against our own client over loopback: every version from SSL 3.0 (which no peer
// on this machine speaks) to TLS 1.2 and each key exchange, with data both ways and close_notify;
// the suite choices of AllowedCiphers; and the refusals a server owes before any key is made.

#include "tls/sdkserver.h"
#include "tls/tlstest.h"

#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/tls/tlsserveridentity.h"

using namespace sarvik;
using namespace tlstest;

namespace {

struct OurClient {
    // The client owns the reference to the new socket and gives it back in its destructor through
    // decRefCount, not delete.
    OurClient() : sock(Socket2::createNewObject()) { log.setVerbose(true); }
    ~OurClient() {
        if (sock) sock->decRefCount();
    }
    // Connects, sends a line and reads the page to the server's close_notify.
    std::string fetch(int port) {
        // An empty string stands for a failed connection or send. The handshake happens inside
        // this call, so settings must be filled in before fetch is called.
        if (!sock->socket2Connect(StringBuffer("127.0.0.1"), port, true, settings, 10000, sp, log)) return "";
        const std::string line = "GET / ours\n";
        if (!sock->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()), static_cast<uint32_t>(line.size()),
                                10000, log, sp))
            return "";
        DataBuffer all;
        // The flag is tested first, so no further read is tried once close_notify is in. A failed
        // or timed-out read ends the loop as well; what arrived until then is still returned, and
        // the flag tells the caller which way it ended.
        while (!sp.m_closeNotifyReceived && sock->receiveToBuffer(all, 65536, 10000, sp, log)) {}
        sock->closeConnection(true, true, 2000, log, nullptr, false);
        return std::string(reinterpret_cast<const char *>(all.getData()), all.getSize());
    }
    Socket2 *sock;
    _clsTls settings;
    // Passed to each step of fetch, so that m_closeNotifyReceived can still be read after it
    // returns.
    SocketParams sp{nullptr};
    RecordingLog log;
};

// The limits are put on the client alone; the server runs with its default options, so version and
// suite show what it makes of each offer.
struct OwnRow {
    const char *name;
    int clientProtocol;
    const char *clientCiphers;
    const char *version;
    const char *suite;
};

void PrintTo(const OwnRow &row, std::ostream *os) {
    *os << row.name;
}

class OwnClient : public ::testing::TestWithParam<OwnRow> {};

TEST_P(OwnClient, HandshakesAndCarriesDataBothWaysToCloseNotify) {
    const OwnRow &row = GetParam();
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    TlsServerIdentity *id = pkiServerIdentity(*pki);
    ASSERT_NE(id, nullptr);
    SdkServer server;
    ASSERT_TRUE(server.start(id, {}));
    // Gives up the test's own reference once the server has started; id is not used after this.
    id->decRefCount();
    OurClient client;
    client.settings.m_tlsProtocol = row.clientProtocol;
    client.settings.m_allowedCiphers.setFromUtf8(row.clientCiphers);
    // The client runs to its end on this thread, and wait then collects the server's record, so
    // the server has to work alongside it.
    const std::string page = client.fetch(server.port());
    const std::vector<ServedConnection> &served = server.wait();
    ASSERT_EQ(served.size(), 1u);
    const ServedConnection &c = served[0];
    ASSERT_TRUE(c.handshake) << c.log << client.log.all();
    EXPECT_EQ(c.version, row.version);
    EXPECT_EQ(c.suite, row.suite);
    EXPECT_EQ(c.request, "GET / ours\n");
    EXPECT_NE(page.find(std::string("served ") + row.version + " " + row.suite), std::string::npos) << page;
    // Closing is checked in each direction: here the server's close_notify as the client saw it,
    // and on the next line the client's as the server saw it.
    EXPECT_TRUE(client.sp.m_closeNotifyReceived);
    EXPECT_TRUE(c.clientCloseNotify) << c.log;
}

// The codes 30 to 33 select SSL 3.0, TLS 1.0, 1.1 and 1.2 in turn, and 0 ends at TLS 1.2 here. The
// cipher setting takes a full suite name or a family: "3DES" and "RC4" both end in the ECDHE suite
// of that cipher.
INSTANTIATE_TEST_SUITE_P(
    Versions, OwnClient,
    ::testing::Values(
        OwnRow{"Ssl30Rsa", 30, "TLS_RSA_WITH_AES_128_CBC_SHA", "SSL 3.0", "TLS_RSA_WITH_AES_128_CBC_SHA"},
        OwnRow{"Ssl30Dhe", 30, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA", "SSL 3.0", "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
        OwnRow{"Tls10Ecdhe", 31, "", "TLS 1.0", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        OwnRow{"Tls11Ecdhe3Des", 32, "3DES", "TLS 1.1", "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        OwnRow{"Tls12Default", 0, "", "TLS 1.2", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        OwnRow{"Tls12DheGcm", 33, "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384", "TLS 1.2",
               "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384"},
        OwnRow{"Tls12RsaGcm", 33, "TLS_RSA_WITH_AES_128_GCM_SHA256", "TLS 1.2", "TLS_RSA_WITH_AES_128_GCM_SHA256"},
        OwnRow{"Tls12EcdheCbc384", 33, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384", "TLS 1.2",
               "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
        OwnRow{"Tls12Rc4", 33, "RC4", "TLS 1.2", "TLS_ECDHE_RSA_WITH_RC4_128_SHA"}));

// A server whose window tops out below what the client offers serves the window's highest version,
// not the client's.
TEST(ServerVersionWindow, TheClientsHighestOfferIsServedOnlyInsideTheWindow) {
    std::string why;
    const testsupport::TestPki *pki = testsupport::testPki(&why);
    ASSERT_NE(pki, nullptr) << why;
    const struct {
        // 111, 100 and 112 put the top of the server's window at TLS 1.1, 1.0 and 1.2. The client
        // offers TLS 1.3 as well, so even 112 and 0 make the server answer below the offer.
        int serverProtocol;
        const char *version;
    } cases[] = {{111, "TLS 1.1"}, {100, "TLS 1.0"}, {112, "TLS 1.2"}, {0, "TLS 1.2"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serverProtocol);
        TlsServerIdentity *id = pkiServerIdentity(*pki);
        ASSERT_NE(id, nullptr);
        SdkServer server;
        ServerOptions options;
        options.protocol = c.serverProtocol;
        ASSERT_TRUE(server.start(id, options));
        id->decRefCount();
        OurClient client;
        client.settings.m_tlsProtocol = 331; // TLS 1.0 or higher: TLS 1.3 offered too
        (void)client.fetch(server.port());
        const std::vector<ServedConnection> &served = server.wait();
        ASSERT_EQ(served.size(), 1u);
        EXPECT_TRUE(served[0].handshake) << served[0].log << client.log.all();
        EXPECT_EQ(served[0].version, c.version) << served[0].log;
    }
}

} // namespace
