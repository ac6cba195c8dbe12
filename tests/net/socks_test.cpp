// Connects through SOCKS proxies: microsocks (SOCKS5 with a login) and dante (SOCKS4 and SOCKS5)
// carrying TLS to nginx and openssl s_server, with the recording relay showing the exact requests;
// and a scripted proxy for every reply address type, refusals, replies cut short or of another
// version, a silent proxy, texts too long for their length byte, the connect-fail reason of each
// failure, and the connection object's TLS on top (its retry without TLS 1.3 runs the proxy exchange
// again).
#include <fstream>

#include "net/fakes.h"
#include "net/nettest.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socks.h"

using namespace sarvik;
using nettest::hex;
using nettest::RecordingLog;
using testsupport::Peer;

namespace {

// The login is passed to microsocks on its command line and repeated by the client, so both sides
// agree. Both texts have nine characters, which makes each length byte in loginHex() 09.
const char kUser[] = "socksuser";
const char kPassword[] = "sockspass"; // a test-only value

// Points the settings at a proxy on loopback. Tests that record traffic pass the port of the relay
// or of the scripted peer here, not the port of the final target. An empty user and password make
// a SOCKS5 client offer "no authentication" alone.
void useSocks(_clsTls &settings, int version, int port, const std::string &user = "",
              const std::string &password = "") {
    settings.put_SocksVersion(version);
    settings.put_SocksHostname("127.0.0.1");
    settings.put_SocksPort(port);
    settings.put_SocksUsername(user.c_str());
    XString pw;
    // ASSERT_TRUE returns from this helper alone, which is why the helper is void. If the
    // conversion failed, the calling test would be marked as failed but would run on with no
    // password in its settings.
    ASSERT_TRUE(pw.setFromUtf8(password.c_str()));
    settings.put_SocksPassword(pw);
}

// Gives a port as the four hex digits of its two bytes in network order, ready to be joined into
// an expected request: 443 becomes "01bb" and 993 becomes "03e1". Values must lie in 0 to 65535,
// since a larger one would give more than four digits.
std::string hexPort(int port) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", port);
    return buf;
}

// Drops the first two of hexPort()'s four digits, so 13 gives "000d" and then "0d". It holds for 0
// to 255; from 256 on the result would no longer be the value's two digits.
std::string hexByte(int b) {
    return hexPort(b).substr(2);
}

// The greeting that offers a login, and the login (RFC 1929).
std::string loginHex(const std::string &user, const std::string &password) {
    // The first four bytes are the greeting: version 5, two methods, 00 (none) and 02 (login). The
    // login follows with its own version byte 01 and a length before each text. For "u" and "p"
    // this gives 05020002 and then 0101750170, hence the "!recv 4" and "!recv 5" steps in the
    // scripts.
    return "0502000201" + hexByte(int(user.size())) + hex(user) + hexByte(int(password.size())) + hex(password);
}

// What the client sends to reach 127.0.0.1:port once the method is settled.
std::string socks5ToLoopback(int port) {
    // Version 5, command 1 (connect), a reserved zero, address type 1 (IPv4), the four address
    // bytes and the port make ten bytes, which is what "!recv 10" waits for in the scripts.
    return "050100017f000001" + hexPort(port);
}

// The status line of the answer to a GET through the connection.
std::string statusLine(Socket2 &s, SocketParams &sp, LogBase &log) {
    const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // The two failures return marker texts that no server would send, so a mismatch in the
    // caller's EXPECT_EQ shows whether the sending or the answer went wrong. The caller's log
    // holds the details.
    if (!s.sendAllBytes(reinterpret_cast<const uint8_t *>(get.data()), uint32_t(get.size()), 5000, log, sp))
        return "<send failed>";
    // The returned line still has its CRLF, so expected status lines must end in "\r\n".
    StringBuffer crlf("\r\n"), line;
    if (!s.receiveUntilMatchSb(crlf, line, 5000, sp, log)) return "<no answer>";
    return nettest::str(line);
}

// Starts a relay in front of the proxy on the given port. Callers connect to relay.readyPort() and
// later read what the client sent from the file named by the prefix with ".c2s" added.
bool startRelay(Peer &relay, int port, const std::string &prefix) {
    return relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " +
                           std::to_string(port) + " " + prefix,
                       0);
}

// The servers of the test PKI, microsocks with a login and dante without one, on loopback.
class ProxyWorld {
public:
    bool start(std::string *why) {
        // Missing programs are looked for before anything starts, so the caller gets the name of
        // the first absent one as its reason and no server has been launched in vain.
        for (const char *program : {"microsocks", "danted", "openssl", "/usr/bin/python3"}) {
            *why = testsupport::missingPeer(program);
            if (!why->empty()) return false;
        }
        if (!nginx.start(why)) return false;
        m_pki = testsupport::testPki(why);
        // Nothing may call pki() after a start() that returned false, because m_pki can still be
        // null then and pki() dereferences it unchecked.
        if (!m_pki) return false;
        sServer = testsupport::freeTcpPort();
        microsocks = testsupport::freeTcpPort();
        dante = testsupport::freeTcpPort();
        // danted reads its configuration when it starts, so the file must be written first, with
        // the port chosen just above.
        testsupport::writeFile(m_work.file("danted.conf"), testsupport::danteConfig(dante, m_work.file("danted.log")));
        // The && chain stops at the first peer that fails, and the later ones are not started. The
        // message below joins the output of all three, since the chain does not tell which one it
        // was.
        const bool started =
            m_sServer.start("openssl s_server -accept 127.0.0.1:" + std::to_string(sServer) + " -cert " +
                                m_pki->file("srv.crt") + " -cert_chain " + m_pki->file("inter.crt") + " -key " +
                                m_pki->file("srv.key") + " -www -quiet",
                            sServer) &&
            m_microsocks.start("microsocks -i 127.0.0.1 -p " + std::to_string(microsocks) + " -u " + kUser + " -P " +
                                   kPassword,
                               microsocks) &&
            m_dante.start("danted -f " + m_work.file("danted.conf") + " -p " + m_work.file("danted.pid"), dante);
        if (!started) {
            *why = "a peer did not start: " + m_sServer.output() + m_microsocks.output() + m_dante.output();
        }
        return started;
    }
    const testsupport::TestPki &pki() const { return *m_pki; }

    // The servers are reached through these public members, and the ports are meaningful once
    // start() has returned true.
    nettest::Nginx nginx;
    int sServer = 0, microsocks = 0, dante = 0;

private:
    const testsupport::TestPki *m_pki = nullptr;
    // Members are destroyed in reverse order, so the peers declared below go before this
    // directory, which holds the configuration, log and pid file that dante was given.
    testsupport::TempDir m_work;
    Peer m_sServer, m_microsocks, m_dante;
};

// A macro and not a function, so that the skip or failure acts in the test body itself. The world
// is declared outside the do block and therefore lives until the end of the test, keeping the
// servers up; the block keeps why_ out of the test's scope.
#define START_PROXY_WORLD(world)                                                                                       \
    ProxyWorld world;                                                                                                  \
    do {                                                                                                               \
        std::string why_;                                                                                              \
        if (!world.start(&why_)) {                                                                                     \
            SKIP_OR_FAIL() << why_;                                                                                    \
        }                                                                                                              \
    } while (0)

} // namespace

TEST(SocksProxies, CarryTlsAndPlainConnectionsToRealServers) {
    START_PROXY_WORLD(world);
    testsupport::TrustedTestRoot root(world.pki().file("ca.crt"));
    ASSERT_TRUE(root.ok);
    // Each proxy is tried with each target, nine connections in all. The user name "ticket"
    // belongs to SOCKS4, whose request has a user field but no password.
    const struct {
        const char *name;
        int version;
        int port;
        const char *user, *password;
        std::string greeting; // SOCKS5: the method exchange before the request
    } proxies[] = {
        {"microsocks", 5, world.microsocks, kUser, kPassword, loginHex(kUser, kPassword)},
        {"dante, SOCKS5", 5, world.dante, "", "", "050100"},
        {"dante, SOCKS4", 4, world.dante, "ticket", "", ""},
    };
    // The two servers answer with different status lines, so the expected text also shows that the
    // proxy reached the intended target and not the other server.
    const struct {
        const char *name;
        int port;
        bool tls;
        const char *status;
    } targets[] = {
        {"nginx over TLS", world.nginx.httpsPort(), true, "HTTP/1.1 200 OK\r\n"},
        {"openssl s_server", world.sServer, true, "HTTP/1.0 200 ok\r\n"},
        {"nginx in clear", world.nginx.httpPort(), false, "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto &p : proxies) {
        for (const auto &t : targets) {
            SCOPED_TRACE(std::string(p.name) + " to " + t.name);
            testsupport::TempDir dir;
            Peer relay;
            // A new relay and directory for each pair keep the recording free of bytes from
            // earlier connections, so the request can be looked for at its very start.
            ASSERT_TRUE(startRelay(relay, p.port, dir.file("rec")));
            _clsTls settings;
            useSocks(settings, p.version, relay.readyPort(), p.user, p.password);
            // The server is checked against the target's name, not the proxy's.
            settings.m_requireSslCertVerify = true;
            RcRef<Socket2> s(Socket2::createNewObject());
            SocketParams sp(nullptr);
            RecordingLog log;
            // Verbose logging brings out the most detail, which gives the search for the password
            // at the end of the loop its value.
            log.setVerbose(true);
            ASSERT_TRUE(s->socket2Connect(StringBuffer("localhost"), t.port, t.tls, settings, 5000, sp, log))
                << log.all();
            EXPECT_EQ(s->isTls(), t.tls);
            EXPECT_EQ(statusLine(*s.get(), sp, log), t.status);
            // "localhost" has no dot: SOCKS5 resolves it here as well and sends the address.
            const std::string request = p.version == 4 ? "0401" + hexPort(t.port) + "7f000001" + hex(p.user) + "00"
                                                       : p.greeting + socks5ToLoopback(t.port);
            // Two hex digits stand for one byte, hence the division by two. The comparison covers
            // a prefix because TLS or HTTP bytes follow in the same recording. With the login the
            // prefix is 25 + 10 = 35 bytes; for dante it is 3 + 10 = 13 with SOCKS5 and 8 + 6 + 1
            // = 15 with SOCKS4 and "ticket".
            EXPECT_EQ(hex(testsupport::readFile(dir.file("rec.c2s")).substr(0, request.size() / 2)), request);
            EXPECT_EQ(log.all().find(kPassword), std::string::npos);
        }
    }
}

TEST(SocksProxies, MicrosocksTurnsAwayAWrongOrMissingPassword) {
    START_PROXY_WORLD(world);
    // The two cases fail at different stages, the first at the login reply and the second at the
    // choice of a method, yet both must give the same connect-fail reason. The 255 in the log is
    // the byte ff by which a proxy says that no offered method suits it.
    const struct {
        const char *name;
        const char *password;
        const char *error, *data;
        std::string sent;
    } cases[] = {
        {"a wrong password", "nope", "E:SOCKS5 server rejected username/password", "D:username=socksuser",
         loginHex(kUser, "nope")},
        // Without a password only "no authentication" is offered, which this proxy refuses.
        {"no password", "", "E:No acceptable SOCKS5 methods", "D:method=255", "050100"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        Peer relay;
        ASSERT_TRUE(startRelay(relay, world.microsocks, dir.file("rec")));
        _clsTls settings;
        useSocks(settings, 5, relay.readyPort(), kUser, c.password);
        RcRef<Socket2> s(Socket2::createNewObject());
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(
            s->socket2Connect(StringBuffer("localhost"), world.nginx.httpsPort(), true, settings, 5000, sp, log));
        EXPECT_TRUE(log.has(c.error)) << log.all();
        EXPECT_TRUE(log.has(c.data)) << log.all();
        EXPECT_EQ(sp.m_connectFailReason, kCfrProxyAuth);
        // The reason must reach the log as a number as well as the caller's SocketParams.
        EXPECT_TRUE(log.has("D:ConnectFailReason=50")) << log.all();
        EXPECT_TRUE(s->getUnderlyingSocket()->isInvalid()) << "closed after the refusal";
        // The whole recording is compared here, not a prefix: after a refusal neither the connect
        // request nor any TLS byte may follow.
        EXPECT_EQ(hex(testsupport::readFile(dir.file("rec.c2s"))), c.sent);
    }
}

// Runs in a child whose resolver, and its proxies', knows tickets.quorvel.test (see
// HostNamesGoToTheProxy); CTest never runs it alone.
TEST(SocksProxiesProbe, ResolveTheTargetName) {
    // The body needs the hosts entry of the wrapped child, so an ordinary run of the whole program
    // skips it.
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that HostNamesGoToTheProxy starts";
    // dante resolves as its unprivileged user, who must be able to read the hosts file.
    const char *hosts = std::getenv("NSS_WRAPPER_HOSTS");
    ASSERT_NE(hosts, nullptr);
    // The permission is opened on the directory, because a file cannot be reached by a user who
    // may not search the directory it is in. It is done before the proxies start.
    testsupport::runCommand("chmod a+rx \"$(dirname '" + std::string(hosts) + "')\"");
    START_PROXY_WORLD(world);
    const std::string name = "tickets.quorvel.test";
    // Address type 3 carries the name itself. The 20 characters of the name give the length byte
    // 14, and the request is 5 + 20 + 2 = 27 bytes. Unlike "localhost" in the test above, this
    // name has dots and goes to the proxy unresolved.
    const std::string request = "05010003" + hexByte(int(name.size())) + hex(name) + hexPort(world.nginx.httpsPort());
    const struct {
        const char *name;
        int port;
        const char *user, *password;
        std::string greeting;
    } proxies[] = {
        {"microsocks", world.microsocks, kUser, kPassword, loginHex(kUser, kPassword)},
        {"dante", world.dante, "", "", "050100"},
    };
    for (const auto &p : proxies) {
        SCOPED_TRACE(p.name);
        testsupport::TempDir dir;
        Peer relay;
        ASSERT_TRUE(startRelay(relay, p.port, dir.file("rec")));
        _clsTls settings;
        useSocks(settings, 5, relay.readyPort(), p.user, p.password);
        RcRef<Socket2> s(Socket2::createNewObject());
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(
            s->socket2Connect(StringBuffer(name.c_str()), world.nginx.httpsPort(), true, settings, 5000, sp, log))
            << log.all();
        EXPECT_EQ(statusLine(*s.get(), sp, log), "HTTP/1.1 200 OK\r\n");
        const std::string sent = hex(testsupport::readFile(dir.file("rec.c2s")));
        // Both sides are already hexadecimal text, so the sizes count digits and are not halved as
        // they are where raw file bytes are cut.
        EXPECT_EQ(sent.substr(0, p.greeting.size() + request.size()), p.greeting + request);
    }
}

TEST(SocksProxies, HostNamesGoToTheProxy) {
    std::string why;
    const int rc = testsupport::runSelfWithHosts("SocksProxiesProbe.ResolveTheTargetName",
                                                 {"127.0.0.1 tickets.quorvel.test"}, &why);
    // A result of -1 with a reason means that the child could not be run, which is a matter for
    // skipping. A -1 without a reason, or another non-zero code, falls through to the expectation
    // and fails the test.
    if (rc == -1 && !why.empty()) {
        SKIP_OR_FAIL() << why;
    }
    EXPECT_EQ(rc, 0);
}

namespace {

// One SOCKS exchange on a bare socket against a scripted proxy.
struct SocksRun {
    SarvikSocket socket;
    _clsTls settings;
    SocketParams sp{nullptr};
    RecordingLog log;
    StringBuffer address;
    // Starts at -1, a value no port has, so a test that finds 0 after a failure knows that
    // socks5Connect() wrote it. The SOCKS4 call has no such output and leaves it alone.
    int boundPort = -1;

    bool run(int version, int proxyPort, const std::string &host, int port, const std::string &user = "",
             const std::string &password = "", uint32_t timeoutMs = 5000) {
        useSocks(settings, version, proxyPort, user, password);
        log.setVerbose(true);
        const StringBuffer target(host.c_str());
        // Anything but 4 takes the SOCKS5 road. The two functions share their other arguments, and
        // SOCKS5 additionally reports the bound port.
        return version == 4 ? socks4Connect(socket, target, port, timeoutMs, settings, address, sp, log)
                            : socks5Connect(socket, target, port, timeoutMs, settings, address, &boundPort, sp, log);
    }
};

} // namespace

TEST(Socks5Exchange, RepliesGiveTheBoundAddressOfEachType) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // A reply is version, status, a reserved zero and the address type, then the address and a
    // two-byte port. In the domain case 0d is the length of "proxy.example", 13, and 0050 is port
    // 80. The IPv6 case has 16 address bytes, whose run of zeros is shortened to "::" in the text.
    const struct {
        const char *name;
        std::string reply;
        const char *address;
        int port;
    } cases[] = {
        {"IPv4", "050000010a0102031234", "10.1.2.3", 0x1234},
        {"domain", "050000030d" + hex("proxy.example") + "0050", "proxy.example", 80},
        {"IPv6", "0500000420010db800000000000000000000000101bb", "2001:db8::1", 443},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nettest::RawPeer peer;
        ASSERT_TRUE(peer.start({"!recv 3", "!send 0500", "!recv 10", "!send " + c.reply}));
        SocksRun r;
        ASSERT_TRUE(r.run(5, peer.port(), "127.0.0.1", 993)) << r.log.all();
        EXPECT_EQ(nettest::str(r.address), c.address);
        EXPECT_EQ(r.boundPort, c.port);
        EXPECT_FALSE(r.socket.isInvalid());
        // The peer has to finish before its transcript is read, or bytes might still be missing
        // from it.
        ASSERT_TRUE(peer.waitExit());
        EXPECT_EQ(hex(peer.transcript()), "050100" + socks5ToLoopback(993));
        EXPECT_EQ(peer.events(), "");
    }
}

TEST(Socks5Exchange, RefusalsAndBrokenRepliesFailAndClose) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // The defaults at the end let most cases leave out the login and the reason; those that end in
    // kCfrProxyAuth must spell out all fields before it.
    struct Case {
        std::string name;
        std::vector<std::string> steps;
        std::vector<std::string> lines; // each must be in the log
        std::string user = "", password = "";
        int reason = kCfrSocksFailed;
    };
    // Builds the script of a proxy that accepts "no authentication", reads the ten-byte request
    // and sends the given reply. The script ends there, so a short reply is followed by the end of
    // the connection and not by a wait.
    auto withReply = [](const std::string &reply) {
        return std::vector<std::string>{"!recv 3", "!send 0500", "!recv 10", "!send " + reply};
    };
    // In the login reply the first byte is the version, 1, and the second the status, where
    // anything but 0 is a refusal. The other script sends the version alone, and that counts as a
    // broken exchange, not as a wrong password.
    const std::vector<std::string> loginRefused = {"!recv 4", "!send 0502", "!recv 5", "!send 0101"};
    const std::vector<std::string> loginCutShort = {"!recv 4", "!send 0502", "!recv 5", "!send 01"};
    // The reason depends on what the proxy meant: ff, a demand for a login there is no user name
    // for, and a refused login give kCfrProxyAuth, while a method nobody offered gives
    // kCfrSocksFailed despite the same error text. The later cases stop inside each field in turn,
    // for example three of the ten bytes announced for a domain, or one of the port's two.
    std::vector<Case> cases = {
        {"no acceptable method",
         {"!recv 3", "!send 05ff"},
         {"E:No acceptable SOCKS5 methods", "D:method=255"},
         "",
         "",
         kCfrProxyAuth},
        {"a method not offered", {"!recv 3", "!send 0501"}, {"E:No acceptable SOCKS5 methods", "D:method=1"}},
        {"a login not offered", {"!recv 3", "!send 0502"}, {"E:SOCKS5 username is empty."}, "", "", kCfrProxyAuth},
        {"login refused",
         loginRefused,
         {"E:SOCKS5 server rejected username/password", "D:username=u"},
         "u",
         "p",
         kCfrProxyAuth},
        {"method reply cut short",
         {"!recv 3", "!send 05"},
         {"E:Failed to receive method-select reply from SOCKS5 server."}},
        {"login reply cut short",
         loginCutShort,
         {"E:Failed to receive username/password reply from SOCKS5 server."},
         "u",
         "p"},
        {"reply cut short", withReply("0500"), {"E:Failed to receive response from SOCKS5 server.."}},
        {"unknown address type", withReply("050000057f000001"), {"E:Invalid response from SOCKS5 server"}},
        {"IPv4 address cut short", withReply("050000017f00"), {"E:Failed to receive IPv4 address from SOCKS5 server."}},
        {"no domain length", withReply("05000003"), {"E:Failed to receive domain name length from SOCKS5 server."}},
        {"domain cut short", withReply("050000030a616263"), {"E:Failed to receive domain name from SOCKS5 server."}},
        {"IPv6 address cut short",
         withReply("0500000420010db8"),
         {"E:Failed to receive IPv6 address from SOCKS5 server."}},
        {"port cut short", withReply("050000017f00000101"), {"E:Failed to receive port reply from SOCKS5 server."}},
    };
    // The order is that of the reply codes, starting at 1, so the text for a code stands at code -
    // 1: code 5 is "connection refused".
    const char *const replyTexts[] = {
        "general SOCKS server failure", "connection not allowed by ruleset",
        "network unreachable",          "host unreachable",
        "connection refused",           "TTL expired",
        "command not supported",        "address type not supported",
    };
    // Goes one past the last code that has a text. Code 9 must still be refused and logged with
    // its status, but no reason line is expected. The reply is a full ten bytes, so the failure
    // comes from the code and not from a missing field.
    for (int code = 1; code <= 9; ++code) {
        Case c{"reply code " + std::to_string(code),
               withReply("05" + hexByte(code) + "000100000000" + "0000"),
               {"E:SOCKS5 server rejected connection request", "D:status=" + std::to_string(code)}};
        if (code <= 8) c.lines.push_back(std::string("D:reason=") + replyTexts[code - 1]);
        cases.push_back(c);
    }
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nettest::RawPeer peer;
        ASSERT_TRUE(peer.start(c.steps));
        SocksRun r;
        EXPECT_FALSE(r.run(5, peer.port(), "127.0.0.1", 993, c.user, c.password));
        for (const auto &line : c.lines) {
            EXPECT_TRUE(r.log.has(line)) << line << "\n" << r.log.all();
        }
        EXPECT_TRUE(r.socket.isInvalid()) << "every failure after the proxy connect closes";
        // The field began at -1, so this also shows that a failed call clears the port.
        EXPECT_EQ(r.boundPort, 0);
        EXPECT_EQ(r.sp.m_connectFailReason, c.reason);
        EXPECT_TRUE(peer.waitExit());
    }
}

// A reply whose version byte is not the one of its protocol is refused, even when the rest of it
// and all that follows would have made a connection, and nothing more goes to that proxy.
TEST(SocksExchange, RepliesOfAnotherVersionAreRefused) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const std::string toTarget = "050100" + socks5ToLoopback(993);
    const std::string granted5 = "05000001000000000000";
    const std::string request4 = "040103e17f000001" + hex("t") + "00";
    const struct {
        const char *name;
        int version;
        std::vector<std::string> steps;
        const char *error;
        // These are the version bytes as logged in decimal: the one that came and the one the
        // protocol demands. The latter is 5 for the method choice and the connect reply, 1 for the
        // login status and 0 for a SOCKS4 reply.
        int got, expected;
        std::string sent; // all the client sent, in hexadecimal
        std::string user = "", password = "";
    } cases[] = {
        {"SOCKS5 method choice of version 4",
         5,
         {"!recv 3", "!send 0400", "!recv 10", "!send " + granted5},
         "E:The SOCKS5 method-select reply does not have version 5.",
         4,
         5,
         "050100"},
        {"SOCKS5 method choice of version 0",
         5,
         {"!recv 3", "!send 0000", "!recv 10", "!send " + granted5},
         "E:The SOCKS5 method-select reply does not have version 5.",
         0,
         5,
         "050100"},
        {"login status of version 5",
         5,
         {"!recv 4", "!send 0502", "!recv 5", "!send 0500", "!recv 10", "!send " + granted5},
         "E:The SOCKS5 username/password reply does not have version 1.",
         5,
         1,
         loginHex("u", "p"),
         "u",
         "p"},
        {"connect reply of version 4",
         5,
         {"!recv 3", "!send 0500", "!recv 10", "!send 04000001000000000000", "!recv-all"},
         "E:The SOCKS5 connect reply does not have version 5.",
         4,
         5,
         toTarget},
        {"connect reply in SOCKS4's form",
         5,
         {"!recv 3", "!send 0500", "!recv 10", "!send 005a000000000000", "!recv-all"},
         "E:The SOCKS5 connect reply does not have version 5.",
         0,
         5,
         toTarget},
        {"SOCKS4 reply of version 4",
         4,
         {"!recv 9", "!send 045a000000000000", "!recv-all"},
         "E:The SOCKS4 reply does not have version 0.",
         4,
         0,
         request4,
         "t"},
        {"SOCKS4 answered in SOCKS5's form",
         4,
         {"!recv 9", "!send 05000001000000000000", "!recv-all"},
         "E:The SOCKS4 reply does not have version 0.",
         5,
         0,
         request4,
         "t"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nettest::RawPeer peer;
        ASSERT_TRUE(peer.start(c.steps));
        SocksRun r;
        EXPECT_FALSE(r.run(c.version, peer.port(), "127.0.0.1", 993, c.user, c.password)) << r.log.all();
        EXPECT_TRUE(r.log.has(c.error)) << r.log.all();
        EXPECT_TRUE(r.log.has("D:version=" + std::to_string(c.got))) << r.log.all();
        EXPECT_TRUE(r.log.has("D:expectedVersion=" + std::to_string(c.expected))) << r.log.all();
        EXPECT_EQ(r.sp.m_connectFailReason, kCfrSocksFailed);
        // SOCKS4 leaves the socket open after a failure, and "!recv-all" runs until the client
        // closes. Without this line the peer would not finish and the wait below would not
        // succeed.
        r.socket.closeSocketNow();
        ASSERT_TRUE(peer.waitExit());
        // The full transcript is compared, so a request sent after a bad method choice or a bad
        // login status would show up here.
        EXPECT_EQ(hex(peer.transcript()), c.sent);
    }
}

TEST(Socks5Exchange, TheLongestTextsFitTheirLengthBytes) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // All three texts are exactly 255 bytes, the most a length byte can express; the host is 250 +
    // 5. The next test takes each one byte further.
    const std::string user(255, 'u'), password(255, 'p'), host = std::string(250, 'h') + ".test";
    const std::string login = loginHex(user, password); // greeting (4 bytes) and login
    const std::string request = "05010003ff" + hex(host) + hexPort(443);
    nettest::RawPeer peer;
    // The lengths come from the expected hex: the login is 517 bytes with its greeting, which
    // leaves 513 for the second read, and the request is 5 + 255 + 2 = 262 bytes.
    ASSERT_TRUE(peer.start({"!recv 4", "!send 0502", "!recv " + std::to_string(login.size() / 2 - 4), "!send 0100",
                            "!recv " + std::to_string(request.size() / 2), "!send 05000001000000000000"}));
    SocksRun r;
    ASSERT_TRUE(r.run(5, peer.port(), host, 443, user, password)) << r.log.all();
    ASSERT_TRUE(peer.waitExit());
    EXPECT_EQ(hex(peer.transcript()), login + request);
    EXPECT_EQ(r.log.all().find(password), std::string::npos);
}

TEST(SocksExchange, BadTargetsAndOverlongTextsAreRefusedBeforeAnythingIsSent) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const std::string user256(256, 'u'), password256(256, 'p');
    const struct {
        const char *name;
        int version;
        std::string host;
        int port;
        std::string user, password;
        const char *error, *data;
    } cases[] = {
        {"user name", 5, "127.0.0.1", 443, user256, "p", "The SOCKS5 username is longer than 255 bytes.", nullptr},
        {"password", 5, "127.0.0.1", 443, "u", password256, "The SOCKS5 password is longer than 255 bytes.", nullptr},
        {"host name", 5, std::string(251, 'h') + ".test", 443, "", "",
         "The SOCKS5 target hostname is longer than 255 bytes.", nullptr},
        {"three numbers", 5, "1.2.3", 443, "", "", "Invalid SOCKS5 destination IP address", "D:ipAddress3=1.2.3"},
        {"a number past 255", 5, "300.1.2.3", 443, "", "", "Invalid SOCKS5 destination IP address", nullptr},
        {"no host", 5, " \t", 443, "", "", "No target hostname for SOCKS5 connection.", nullptr},
        {"SOCKS5 port", 5, "127.0.0.1", 70000, "", "", "Invalid target port for a SOCKS proxy connection.",
         "D:port=70000"},
        {"SOCKS4 port", 4, "127.0.0.1", 0, "", "", "Invalid target port for a SOCKS proxy connection.", nullptr},
        {"SOCKS4, three numbers", 4, "1.2.3", 443, "", "", "Invalid SOCKS4 destination IP address", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nettest::RawPeer peer;
        // The peer would record whatever arrives, so the empty transcript below is evidence that
        // nothing was sent.
        ASSERT_TRUE(peer.start({"!recv-all"}));
        SocksRun r;
        EXPECT_FALSE(r.run(c.version, peer.port(), c.host, c.port, c.user, c.password));
        EXPECT_TRUE(r.log.hasError(c.error)) << r.log.all();
        if (c.data) {
            EXPECT_TRUE(r.log.has(c.data)) << r.log.all();
        }
        EXPECT_TRUE(r.socket.isInvalid()) << "never connected";
        EXPECT_EQ(r.sp.m_connectFailReason, kCfrSocksFailed);
        // There is no wait for the peer's exit here: with no connection, its script has nothing to
        // end it.
        EXPECT_EQ(peer.transcript(), "");
        // Checked for each case, though it matters for the overlong password, which must not
        // appear in the message about its length.
        EXPECT_EQ(r.log.all().find(password256), std::string::npos);
    }
}

TEST(Socks5Exchange, ASilentProxyTimesOut) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    nettest::RawPeer peer;
    ASSERT_TRUE(peer.start({"!recv 3", "!silent"}));
    SocksRun r;
    // The manual clock moves on by each wait's time-out, so nothing waits for real.
    nettest::ManualTime t;
    EXPECT_FALSE(r.run(5, peer.port(), "127.0.0.1", 993, "", "", 4000));
    EXPECT_TRUE(r.log.hasError("Failed to receive method-select reply from SOCKS5 server.")) << r.log.all();
    // A proxy that closes early gives the same error text, so this flag is what tells a time-out
    // from a reply cut short.
    EXPECT_TRUE(r.sp.m_timedOut);
    EXPECT_TRUE(r.socket.isInvalid());
}

TEST(Socks4Exchange, GrantedDeniedAndCutShort) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // Port 993, 127.0.0.1, and the user name in the ANSI code page (1252): "é" is one byte.
    const std::string request = "040103e17f000001" + hex("guichet-") + "e9" + "00";
    // A SOCKS4 reply is eight bytes, a zero and the result code first: 5a is 90 and means granted,
    // 5b is 91 and 5c is 92, the numbers seen in the log. The last case sends four of the eight.
    const struct {
        const char *name;
        const char *reply;
        bool ok;
        std::vector<std::string> lines;
        bool peerCloses;
    } cases[] = {
        {"granted", "005a000000000000", true, {}, false},
        {"denied", "005b000000000000", false, {"E:SOCKS4 connect request denied.", "D:resultCode=91"}, false},
        {"no identd",
         "005c000000000000",
         false,
         {"D:resultCode=92", "D:reason=request rejected: the proxy cannot reach the client's identd"},
         false},
        {"cut short", "005a0000", false, {"E:Failed to receive reply to SOCKS4 connect request."}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> steps = {"!recv " + std::to_string(request.size() / 2),
                                          std::string("!send ") + c.reply};
        // With this step the proxy holds the connection open, so a closed socket could only be the
        // client's doing. Without it the script ends after the reply and the peer closes, which
        // the cut-short case needs.
        if (!c.peerCloses) steps.push_back("!recv-all");
        nettest::RawPeer peer;
        ASSERT_TRUE(peer.start(steps));
        SocksRun r;
        EXPECT_EQ(r.run(4, peer.port(), "localhost", 993, "guichet-\u00e9"), c.ok) << r.log.all();
        // SOCKS4 sends an IPv4 address and not a name, so "localhost" is resolved before the
        // request. The address is therefore filled in even when the proxy then refuses.
        EXPECT_EQ(nettest::str(r.address), "127.0.0.1") << "resolved here";
        for (const auto &line : c.lines) {
            EXPECT_TRUE(r.log.has(line)) << line << "\n" << r.log.all();
        }
        if (!c.peerCloses) {
            EXPECT_FALSE(r.socket.isInvalid()) << "SOCKS4 leaves closing to the caller";
        }
        EXPECT_EQ(r.sp.m_connectFailReason, c.ok ? kCfrNone : kCfrSocksFailed);
        // Ends the peer's "!recv-all", which otherwise would keep waiting because the exchange
        // left the socket open.
        r.socket.closeSocketNow();
        ASSERT_TRUE(peer.waitExit());
        EXPECT_EQ(hex(peer.transcript()), request);
    }
}

TEST(SocksExchange, AnAbsentProxyGivesTheConnectReason) {
    for (const int version : {4, 5}) {
        SCOPED_TRACE(version);
        SocksRun r;
        // Nothing listens on a port just found free, so the connect itself is refused. The reason
        // is then kCfrConnectRejected and not kCfrSocksFailed, which is kept for trouble in the
        // exchange or its arguments.
        EXPECT_FALSE(r.run(version, testsupport::freeTcpPort(), "127.0.0.1", 993));
        EXPECT_TRUE(r.log.hasError(version == 4 ? "Failed to connect to SOCKS4 server."
                                                : "Failed to connect to SOCKS5 server."))
            << r.log.all();
        EXPECT_EQ(r.sp.m_connectFailReason, kCfrConnectRejected);
    }
}

// ---- the connection object's SOCKS roads, with a scripted secure channel ----

TEST(Socket2Socks, TlsIsRetriedWithoutTls13OverANewProxyConnection) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // The handshakes take their results from this list in turn: the first ends with 103, which
    // leads to a retry, and the second with 0, which succeeds.
    nettest::FakeTls tls({103, 0});
    const std::vector<std::string> exchange = {"!recv 3", "!send 0500", "!recv 10", "!send 05000001000000000000"};
    std::vector<std::string> steps = exchange;
    steps.push_back("!recv-all");
    // Separates the scripts of two connections. The second repeats the proxy exchange in full,
    // because a new TCP connection to the proxy knows nothing of the first.
    steps.push_back("=");
    steps.insert(steps.end(), exchange.begin(), exchange.end());
    steps.push_back("!send " + hex("220 ready\r\n"));
    nettest::RawPeer peer;
    ASSERT_TRUE(peer.start(steps));

    auto *ssh = new nettest::FakeSsh();
    // This reference is the one the connection holds after attachSshChannel(). The connect below
    // gives up the tunnel, so the pointer is not used after it.
    ssh->incRefCount();
    RcRef<Socket2> s(Socket2::createNewObject());
    s->attachSshChannel(ssh, 3);
    _clsTls settings;
    useSocks(settings, 5, peer.port());
    SocketParams sp(nullptr);
    RecordingLog log;
    ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), 465, true, settings, 5000, sp, log)) << log.all();
    EXPECT_TRUE(log.hasError("Found existing SSH Tunnel when trying to connect via SOCKS5 proxy."));
    EXPECT_TRUE(log.hasError("discarding the SSH tunnel..."));
    EXPECT_EQ(s->getSshTransport(), nullptr);
    EXPECT_TRUE(log.hasError("Failed to read the TLS server hello.  Retry without TLS 1.3"));
    // One entry for each handshake: TLS 1.3 was on in the first and off in the second.
    EXPECT_EQ(nettest::g_channelScript.tls13AtCall, (std::vector<bool>{true, false}));
    EXPECT_TRUE(s->isTls());
    StringBuffer crlf("\r\n"), line;
    ASSERT_TRUE(s->receiveUntilMatchSb(crlf, line, 5000, sp, log));
    EXPECT_EQ(nettest::str(line), "220 ready\r\n") << "the second connection carries the session";
    ASSERT_TRUE(peer.waitExit());
    // Both connections carry the same 13 bytes, greeting and request, which shows that the retry
    // did not skip a step of the exchange.
    EXPECT_EQ(hex(peer.received(1)), "050100" + socks5ToLoopback(465));
    EXPECT_EQ(hex(peer.received(2)), "050100" + socks5ToLoopback(465));
    EXPECT_EQ(peer.events(), "conn1 eof\n") << "the first connection was closed before the retry";
}

TEST(Socket2Socks, AFailedHandshakeClosesTheSocks5ConnectionOnly) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const struct {
        int version;
        std::vector<std::string> exchange;
        const char *error;
        // Tells whether the connection is closed after the failed handshake. The SOCKS4 road
        // leaves that to its caller, as the bare exchange does.
        bool closed;
    } cases[] = {
        {5,
         {"!recv 3", "!send 0500", "!recv 10", "!send 05000001000000000000"},
         "Failed to establish SSL/TLS channel after SOCKS5 connection.",
         true},
        {4,
         {"!recv 9", "!send 005a000000000000"},
         "Failed to establish SSL/TLS channel after SOCKS4 connection.",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        // One result is enough, since 109 is not a reason to try again; the count of used results
        // below must therefore stay at 1.
        nettest::FakeTls tls({109});
        std::vector<std::string> steps = c.exchange;
        steps.push_back("!recv-all");
        nettest::RawPeer peer;
        ASSERT_TRUE(peer.start(steps));
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        useSocks(settings, c.version, peer.port());
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(s->socket2Connect(StringBuffer("127.0.0.1"), 993, true, settings, 5000, sp, log));
        EXPECT_TRUE(log.hasError(c.error)) << log.all();
        EXPECT_EQ(nettest::g_channelScript.next, 1u) << "no retry for this reason";
        EXPECT_EQ(s->getTlsChannel()->isInvalidSocket(), c.closed);
        // In the SOCKS4 case the connection is still open and the peer still reads, so waiting for
        // its exit here would not end well. It is let go when the objects of this turn are
        // destroyed.
        if (c.closed) {
            ASSERT_TRUE(peer.waitExit());
            EXPECT_EQ(peer.events(), "conn1 eof\n");
        }
    }
}
