// The CONNECT tunnel through an HTTP proxy: the parsing of the proxy's answers, a scripted proxy's
// odd replies (bodies framed by length or chunks, old versions, refusals, hostile sizes), targets
// that could split the request, the TLS 1.3 retry on the tunnel, tinyproxy with Basic
// authentication carrying TLS to nginx, NTLM (a proxy that checks the handshake with
// python3-ntlm-auth, and the two proxies whose tunnel for TLS must be asked for again), and
// Negotiate with Kerberos tickets from a KDC on loopback, accepted by a proxy with python3-gssapi.
#include <poll.h>

#include <fstream>
#include <regex>

#include "common/kerberospeer.h"
#include "net/fakes.h"
#include "net/nettest.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/httpproxyconnect.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using nettest::RecordingLog;

namespace {

// Drives Socket2::socket2Connect through proxies with known behaviour and compares the bytes the
// proxy received, the result with its failure reason, and the log. Scripted proxies replay fixed
// steps; tinyproxy and Python proxies lead to real targets, and those tests skip or fail when a
// peer is missing. useProxy() fills the settings and request() builds the exact CONNECT text to
// expect. Each connect gets its own socket, settings and log, so no state passes from one to the
// next except what a proxy or the ticket cache keeps. A script's record is read only after
// waitExit().
const char *const kUser = "ticket";
const char *const kPassword = "s3cretPass";
const char *const kBasicCredentials = "dGsdt0C2HeNrP9SseUYsr5N="; // ticket:s3cretPass

// An empty method leaves the choice to the proxy's 407, so the first CONNECT goes out without
// credentials even when a user and password are set. A named method sends its header with the
// first request.
void useProxy(_clsTls &settings, int proxyPort, const char *method, const char *user, const char *password,
              const std::string &proxyHost = "127.0.0.1") {
    settings.setHttpProxyHostAndPort((proxyHost + ":" + std::to_string(proxyPort)).c_str());
    XString m(method), u(user), p(password);
    settings.put_HttpProxyAuthMethod(m);
    settings.put_HttpProxyUsername(u);
    settings.put_HttpProxyPassword(p);
    // Plain connections take the tunnel too, as the mail session's do.
    settings.m_allowHttpProxyWithoutConnect = false;
}

// The line is returned with its CRLF, which is why expectations end in \r\n. On failure the text
// "(nothing)" matches no expected line, so the assertion shows what happened.
std::string readLine(Socket2 &s, SocketParams &sp, LogBase &log) {
    StringBuffer crlf("\r\n"), line;
    if (!s.receiveUntilMatchSb(crlf, line, 5000, sp, log)) return "(nothing)";
    return nettest::str(line);
}

// The CONNECT requests a scripted proxy received, one per connection.
int connectRequests(const testsupport::LineScript &proxy) {
    int n = 0;
    // received() numbers connections from 1. With two connections, received(1) and received(2)
    // start with CONNECT and received(3) does not, so n stops at 2. Further requests on the same
    // connection are not counted.
    while (proxy.received(n + 1).rfind("CONNECT ", 0) == 0)
        ++n;
    return n;
}

// Tests compare this text as a whole, so a changed field order or an extra field fails them too.
// The authority goes into the request line and the Host field unchanged; an IPv6 address must
// therefore arrive already bracketed.
std::string request(const std::string &authority, const std::string &credentials) {
    return "CONNECT " + authority + " HTTP/1.1\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n" +
           (credentials.empty() ? "" : "Proxy-Authorization: Basic " + credentials + "\r\n") + "Host: " + authority +
           "\r\n\r\n";
}

// The hex digits are CR LF CR LF, the blank line that ends a request head, so the script answers
// only once the whole head has come. It must stay defined above kGranted, which copies it during
// static initialization.
const std::string kReadHead = "!recv-until 0d0a0d0a";

// Chains step lists into one script. A "=" step between them marks the point where the next
// connection begins.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A connection whose CONNECT is granted, then a line from the target.
const std::vector<std::string> kGranted = {"=", kReadHead, ">HTTP/1.1 200 Connection established\\r\\n",
                                           ">from the target"};

// A 407 offering Basic, with the rest of its head and its body.
std::vector<std::string> demand(const std::string &rest) {
    // A ">" step ends with a CRLF of its own unless its text ends in \c. So with an empty rest,
    // the written CRLF plus the added one form the blank line that closes the head, while a sized
    // body needs \c to keep its exact length.
    return {kReadHead,
            ">HTTP/1.1 407 Proxy Authentication Required\\r\\nProxy-Authenticate: Basic realm=\"t\"\\r\\n" + rest};
}

} // namespace

// Tests the two parsers on their own, without a socket.
TEST(HttpProxyReplies, StatusLineAndChallengeFields) {
    // The code has to be three digits and not 000, behind a version HTTP/1.x in capitals at the
    // very start of the line. Digits in the reason phrase do not count: "403 Forbidden 200 OK"
    // stays 403.
    const struct {
        const char *head;
        bool ok;
        int code;
    } lines[] = {
        {"HTTP/1.1 200 Connection established\r\n", true, 200},
        {"HTTP/1.0 200\r\n", true, 200},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", true, 407},
        {"HTTP/1.1 403 Forbidden 200 OK\r\n", true, 403},
        {"HTTP/1.1 2000 OK\r\n", false, 0},
        {"HTTP/1.1 20 OK\r\n", false, 0},
        {"HTTP/1.1 000 OK\r\n", false, 0},
        {"HTTP/2 200\r\n", false, 0},
        {"http/1.1 200 OK\r\n", false, 0},
        {" HTTP/1.1 200 OK\r\n", false, 0},
        {"", false, 0},
    };
    for (const auto &c : lines) {
        int code = 0;
        EXPECT_EQ(parseProxyStatusCode(StringBuffer(c.head), code), c.ok) << c.head;
        // A rejected line must leave the code at 0, so a caller that looks only at the code cannot
        // take it for a success.
        EXPECT_EQ(code, c.code) << c.head;
    }
    // Field name and scheme match in any letter case, but only as whole words: NTLMv2 is not NTLM,
    // and X-Proxy-Authenticate is a different field. A scheme without a parameter is found with an
    // empty one; that is how a proxy offers NTLM before it sends a challenge.
    const struct {
        const char *field;
        bool found;
        const char *param;
    } fields[] = {
        {"Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA", true, "TlRMTVNTUAACAAAA"},
        {"proxy-authenticate:ntlm   TlRMTVNT  ", true, "TlRMTVNT"},
        {"Proxy-Authenticate: NTLM", true, ""},
        {"Proxy-Authenticate: NTLMv2 abc", false, ""},
        {"X-Proxy-Authenticate: NTLM abc", false, ""},
        {"Proxy-Authenticate: Basic realm=\"NTLM x\"", false, ""},
    };
    for (const auto &c : fields) {
        // The field stands behind the status line and another field, so the search has to go past
        // the start of the head.
        const StringBuffer head((std::string("HTTP/1.1 407 x\r\nServer: t\r\n") + c.field + "\r\n\r\n").c_str());
        StringBuffer param;
        EXPECT_EQ(getProxyAuthParam(head, "Proxy-Authenticate", "NTLM", param), c.found) << c.field;
        EXPECT_EQ(nettest::str(param), c.param) << c.field;
    }
}

// The rows with two requests begin with a bare CONNECT, get a 407 offering Basic, and repeat the
// request with credentials on a new connection. The other rows are decided by the first answer.
TEST(HttpProxyConnect, OddRepliesOfAScriptedProxy) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // Larger than the head the connect is willing to read, so that row must fail although its
    // status line says 200.
    const std::string pad(70000, 'x');
    // 1 MiB is 1048576, and the row for the cap sends 1048577, the first value above it. Signs,
    // letters and an empty value are refused as well, not read as far as the digits go.
    const char *badLength = "E:The proxy's Content-Length is not a number of at most 1 MiB.";
    // Chunk sizes are hexadecimal: 100001 is 1048577, one above 1 MiB, and a 1 followed by sixteen
    // zeros is 2^64, the first value that 64 bits cannot hold. In the rows that succeed, 1a is 26,
    // the length of the alphabet sent as the chunk.
    const char *badChunk = "E:Failed to get chunked HTTP proxy response (1)";
    const char *refused = "E:Non-success CONNECT response.";
    struct Case {
        const char *what;
        std::vector<std::string> steps;
        bool ok;
        const char *line; // a log line the outcome carries
        int requests;     // CONNECT requests the proxy saw
    } cases[] = {
        {"chunked 407",
         join({demand("Transfer-Encoding: chunked\\r\\n\\r\\n1a\\r\\nabcdefghijklmnopqrstuvwxyz\\r\\n0\\r\\n"),
               kGranted}),
         true, "I:Re-sending with Basic Authorization header...", 2},
        {"chunk extension and trailer",
         join({demand("Transfer-Encoding: Chunked\\r\\n\\r\\n1A;x=y\\r\\nabcdefghijklmnopqrstuvwxyz\\r\\n0\\r\\n"
                      "X-Note: t\\r\\n"),
               kGranted}),
         true, "I:Reading chunked HTTP proxy response...", 2},
        {"sized 407", join({demand("Content-Length: 12\\r\\n\\r\\nnot allowed!\\c"), kGranted}), true,
         "I:The server supports the Basic proxy authentication method.", 2},
        {"HTTP/1.0 407 and 200",
         {kReadHead, ">HTTP/1.0 407 Denied\\r\\nProxy-Authenticate: Basic realm=t\\r\\n", "=", kReadHead,
          ">HTTP/1.0 200 OK\\r\\n", ">from the target"},
         true,
         "D:firstLine=HTTP/1.0 200 OK",
         2},
        {"a body on a 200 is the target's",
         {kReadHead, ">HTTP/1.1 200 OK\\r\\nContent-Length: 17\\r\\n", ">from the target"},
         true,
         "",
         1},
        {"301", {kReadHead, ">HTTP/1.1 301 Moved\\r\\nLocation: /x\\r\\nContent-Length: 0\\r\\n"}, false, refused, 1},
        {"403 with 200 in its reason",
         {kReadHead, ">HTTP/1.1 403 Forbidden 200 \\r\\nContent-Length: 0\\r\\n"},
         false,
         refused,
         1},
        {"no status line", {kReadHead, ">HTTP/2 200\\r\\n", ">from the target"}, false, refused, 1},
        {"second 407", join({demand(""), {"="}, demand("")}), false,
         "D:firstLine=HTTP/1.1 407 Proxy Authentication Required", 2},
        {"oversized head",
         {kReadHead, ">HTTP/1.1 200 OK\\r\\nX-Pad: " + pad},
         false,
         "E:Failed to read CONNECT response.",
         1},
        {"chunk size over 64 bits", demand("Transfer-Encoding: chunked\\r\\n\\r\\n10000000000000000"), false, badChunk,
         1},
        {"chunk size over the cap", demand("Transfer-Encoding: chunked\\r\\n\\r\\n100001"), false, badChunk, 1},
        {"chunk size without digits", demand("Transfer-Encoding: chunked\\r\\n\\r\\nzz"), false, badChunk, 1},
        {"chunk without its CRLF", demand("Transfer-Encoding: chunked\\r\\n\\r\\n2\\r\\nabcd"), false,
         "E:Failed to get chunked HTTP proxy response (3)", 1},
        {"length with a letter", demand("Content-Length: 12abc\\r\\n"), false, badLength, 1},
        {"negative length", demand("Content-Length: -1\\r\\n"), false, badLength, 1},
        {"signed length", demand("Content-Length: +5\\r\\n"), false, badLength, 1},
        {"empty length", demand("Content-Length:\\r\\n"), false, badLength, 1},
        {"length over the cap", demand("Content-Length: 1048577\\r\\n"), false, badLength, 1},
        {"length over 64 bits", demand("Content-Length: 99999999999999999999999\\r\\n"), false, badLength, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::LineScript proxy;
        ASSERT_TRUE(proxy.start(c.steps));
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        // No method is named, so credentials may go out only after a 407 has offered Basic.
        useProxy(settings, proxy.port(), "", kUser, kPassword);
        SocketParams sp(nullptr);
        RecordingLog log;
        // TLS is off here, so what follows the granted CONNECT can be read as plain text.
        const bool ok = s->socket2Connect(StringBuffer("tickets.example"), 443, false, settings, 5000, sp, log);
        EXPECT_EQ(ok, c.ok) << log.all();
        // The demand for credentials stays the call's reason, whatever the retry gave.
        if (c.requests == 2) {
            EXPECT_EQ(sp.m_connectFailReason, kCfrProxyAuth);
        }
        if (ok) {
            // Shows that the connect consumed nothing beyond the proxy's head. In the row whose
            // 200 carries Content-Length: 17, the target's line is 15 characters plus CRLF,
            // exactly 17 bytes; taking them for a body would leave nothing to read here.
            EXPECT_EQ(readLine(*s.get(), sp, log), "from the target\r\n");
        }
        // An empty string means the row has no log line to look for.
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
        s->closeConnectionQuietly(true, false, 100, nullptr);
        // Wait for the script to end before reading its record, so that the counts below cover all
        // it received.
        EXPECT_TRUE(proxy.waitExit());
        EXPECT_EQ(connectRequests(proxy), c.requests);
        // Holds for every row: the first request carries no credentials although they are
        // configured.
        EXPECT_EQ(proxy.received(1), request("tickets.example:443", ""));
        if (c.requests == 2) {
            EXPECT_EQ(proxy.received(2), request("tickets.example:443", kBasicCredentials));
        }
        // Searches for the Base64 form, since that is what an unmasked header would put into the
        // log. It can be turned back into the password by anyone.
        EXPECT_EQ(log.all().find(kBasicCredentials), std::string::npos);
    }
}

TEST(HttpProxyConnect, ATargetThatCouldSplitTheRequestIsRefusedBeforeAnythingIsSent) {
    // Never accepts. It only has to be there for a connection attempt to become visible.
    nettest::Listener proxy;
    // The host with the NUL inside needs its length spelled out: 15 characters, the NUL and "evil"
    // make 20. Built from the literal alone, the string would end at the NUL and be a valid name.
    for (const std::string &host : {std::string("tickets.example\r\nX-Evil: 1"), std::string("tickets.example\n"),
                                    std::string("tickets example"), std::string("tickets.example\0evil", 20),
                                    std::string("tickets\texample"), std::string("tickets\x7f"), std::string()}) {
        SCOPED_TRACE(nettest::hex(host));
        StringBuffer target;
        // The empty host is excused from the check on appendN. For the others a failed append
        // would test a different target than the trace names.
        ASSERT_TRUE(target.appendN(host.data(), host.size()) || host.empty());
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        // With "basic" named, credentials would already go out with the first request, so a late
        // refusal would expose them too.
        useProxy(settings, proxy.port(), "basic", kUser, kPassword);
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_FALSE(s->socket2Connect(target, 443, false, settings, 5000, sp, log));
        EXPECT_TRUE(log.hasPrefix("E:The CONNECT target is empty or holds a space or control character")) << log.all();
        // The kernel completes TCP connections to a listening socket without accept(), so an
        // attempt would make the listener readable. The zero time-out asks about the present state
        // and does not wait.
        pollfd pending{proxy.fd(), POLLIN, 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the proxy was contacted";
    }
}

// A proxy that never answers is waited for the connection's idle time-out, or a bounded default
// when the connection has none; on the manual clock, so no test time passes.
TEST(HttpProxyConnect, ASilentProxyIsWaitedForBoundedly) {
    // 0 stands for a connection without an idle time-out, where the default wait has to take over.
    for (const uint32_t idleMs : {5000u, 0u}) {
        SCOPED_TRACE(idleMs);
        nettest::Listener proxy; // accepts nothing, answers nothing
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        useProxy(settings, proxy.port(), "", "", "");
        SocketParams sp(nullptr);
        RecordingLog log;
        // Created before the start time is read, so both readings come from the same manual clock.
        nettest::ManualTime t;
        const uint64_t start = t.clock.nowMs();
        EXPECT_FALSE(s->socket2Connect(StringBuffer("tickets.example"), 443, false, settings, idleMs, sp, log));
        EXPECT_TRUE(log.hasError("Failed to read CONNECT response.")) << log.all();
        // The first bound shows that the full wait was granted. The second, shared by both rows,
        // shows that it ends, so an idle time-out of 0 must not turn into an endless wait.
        EXPECT_GE(t.clock.nowMs() - start, idleMs ? idleMs : kProxyDefaultWaitMs);
        EXPECT_LT(t.clock.nowMs() - start, 2 * kProxyDefaultWaitMs);
    }
}

// Without brackets the port could not be told from the address's own colons: 2001:db8::1 with port
// 8443 has to become [2001:db8::1]:8443, in the request line and in Host.
TEST(HttpProxyConnect, AnIpv6TargetIsBracketed) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript proxy;
    ASSERT_TRUE(proxy.start({kReadHead, ">HTTP/1.1 200 OK\\r\\n"}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    useProxy(settings, proxy.port(), "", "", "");
    SocketParams sp(nullptr);
    LogNull log;
    EXPECT_TRUE(s->socket2Connect(StringBuffer("2001:db8::1"), 8443, false, settings, 5000, sp, log));
    EXPECT_TRUE(proxy.waitExit());
    EXPECT_EQ(proxy.received(1), request("[2001:db8::1]:8443", ""));
}

// The request line names the port whatever it is, 80 too; so does the Host field, except in the
// NTLM requests, whose Host keeps the bare name.
TEST(HttpProxyConnect, TheTargetAlwaysCarriesItsPort) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // For NTLM, sent is only the beginning of the request and stops where the token starts. The
    // other rows hold the complete text.
    const struct {
        const char *host;
        int port;
        const char *method;
        std::string sent;
    } cases[] = {
        {"tickets.example", 80, "", request("tickets.example:80", "")},
        {"2001:db8::1", 80, "", request("[2001:db8::1]:80", "")},
        {"tickets.example", 80, "basic", request("tickets.example:80", kBasicCredentials)},
        {"tickets.example", 8080, "", request("tickets.example:8080", "")},
        {"tickets.example", 80, "ntlm",
         "CONNECT tickets.example:80 HTTP/1.1\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
         "Host: tickets.example\r\nProxy-Authorization: NTLM "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.method);
        testsupport::LineScript proxy;
        ASSERT_TRUE(proxy.start({kReadHead, ">HTTP/1.1 200 Connection established\\r\\n"}));
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        useProxy(settings, proxy.port(), c.method, kUser, kPassword);
        SocketParams sp(nullptr);
        RecordingLog log;
        // (The NTLM exchange then fails: this proxy sends no challenge.)
        EXPECT_EQ(s->socket2Connect(StringBuffer(c.host), c.port, false, settings, 5000, sp, log),
                  std::string(c.method) != "ntlm")
            << log.all();
        s->closeConnectionQuietly(true, false, 100, nullptr);
        EXPECT_TRUE(proxy.waitExit());
        // The shared beginning is compared first, then the lengths. Equal lengths turn the
        // comparison into an exact match, while the NTLM request has to be longer because its
        // token follows.
        EXPECT_EQ(proxy.received(1).substr(0, c.sent.size()), c.sent);
        EXPECT_EQ(proxy.received(1).size() == c.sent.size(), std::string(c.method) != "ntlm");
    }
}

// The proxy grants every CONNECT, and the scripted handshakes decide the rest. A retry needs a new
// connection and a new CONNECT, so the number of requests shows whether one took place.
TEST(HttpProxyConnect, TlsOnTheTunnelIsRetriedOnceWithoutTls13) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const std::vector<std::string> granted = {kReadHead, ">HTTP/1.1 200 Connection established\\r\\n",
                                              ">from the target"};
    // Of these reasons, 103 and 127 bring a retry and 109 does not. {127, 103} fails both times
    // and still ends at two requests, which shows that there is no third attempt.
    struct Case {
        std::vector<int> reasons; // of the handshakes, in order
        bool ok;
        int requests;
        bool retryLine;
    } cases[] = {
        {{103, 0}, true, 2, true},
        {{127, 103}, false, 2, true},
        {{109}, false, 1, false},
        {{0}, true, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reasons.front());
        // Has to exist before the connect, which creates its TLS channel through the installed
        // factory.
        nettest::FakeTls tls(c.reasons);
        testsupport::LineScript proxy;
        ASSERT_TRUE(proxy.start(c.requests == 2 ? join({granted, {"="}, granted}) : granted));
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        useProxy(settings, proxy.port(), "", "", "");
        SocketParams sp(nullptr);
        RecordingLog log;
        EXPECT_EQ(s->socket2Connect(StringBuffer("tickets.example"), 443, true, settings, 5000, sp, log), c.ok)
            << log.all();
        // Both lines belong to the first handshake. The second one is therefore expected in the
        // {103, 0} row as well, although its retry succeeds.
        EXPECT_EQ(log.has("E:Failed to read the TLS server hello.  Retry without TLS 1.3"), c.retryLine);
        EXPECT_EQ(log.has("E:Failed to establish SSL/TLS channel after HTTP proxy connection."),
                  c.reasons.front() != 0);
        if (c.ok) {
            // The connection counts as TLS, but the fake channel passes bytes in clear, so the
            // script's plain line can still be read.
            EXPECT_TRUE(s->isTls());
            EXPECT_EQ(readLine(*s.get(), sp, log), "from the target\r\n");
        }
        if (c.requests == 2) {
            // The first handshake had TLS 1.3 enabled and the second did not, so the retry really
            // changed the settings and did not just repeat the attempt.
            EXPECT_EQ(nettest::g_channelScript.tls13AtCall, (std::vector<bool>{true, false}));
        }
        s->closeConnectionQuietly(true, false, 100, nullptr);
        EXPECT_TRUE(proxy.waitExit());
        EXPECT_EQ(connectRequests(proxy), c.requests);
    }
}

namespace {

// tinyproxy on loopback allowing CONNECT to the given ports, with Basic authentication when a
// password is given; the recording relay in front of it.
class Tinyproxy {
public:
    // Starts tinyproxy first, because the relay needs its port, and then the relay that clients
    // connect to. On failure it returns false and puts the reason into *why, including the output
    // of the peer that did not start.
    bool start(const std::vector<int> &connectPorts, const std::string &password, std::string *why) {
        *why = testsupport::missingPeer("tinyproxy");
        if (!why->empty()) return false;
        // Chosen in advance because the port has to stand in the configuration file before
        // tinyproxy starts.
        const int port = testsupport::freeTcpPort();
        std::ofstream conf(m_dir.file("tinyproxy.conf"));
        conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 10\n";
        for (int p : connectPorts)
            conf << "ConnectPort " << p << "\n";
        if (!password.empty()) conf << "BasicAuth " << kUser << " " << password << "\n";
        // Flushes the buffered text to disk; tinyproxy reads the file as soon as it starts.
        conf.close();
        if (!m_proxy.start("tinyproxy -d -c " + m_dir.file("tinyproxy.conf"), port)) {
            *why = "tinyproxy did not start: " + m_proxy.output();
            return false;
        }
        // tinyproxy was started with its known port. The relay gets 0 instead, and its port is
        // asked for later with readyPort().
        if (!m_relay.start("/usr/bin/python3 " + testsupport::peerScript("relay.py") + " 127.0.0.1 " +
                               std::to_string(port) + " " + m_dir.file("rec"),
                           0)) {
            *why = "relay.py did not start: " + m_relay.output();
            return false;
        }
        return true;
    }
    int port() const { return m_relay.readyPort(); }
    // What the client sent the proxy so far, every connection in turn.
    std::string sent() const { return testsupport::readFile(m_dir.file("rec.c2s")); }

private:
    // Members are destroyed in reverse order: the relay goes first, then tinyproxy, and only then
    // the folder with the configuration and the record.
    testsupport::TempDir m_dir;
    testsupport::Peer m_proxy;
    testsupport::Peer m_relay;
};

// The proxy is declared outside the do block, so it lives as long as the enclosing scope, and as a
// macro the skip acts in the test's own body. A port list with a comma must be wrapped in
// parentheses, as in std::vector<int>({80, 443}), or the preprocessor splits it into two
// arguments.
#define START_TINYPROXY(proxy, ports, password)                                                                        \
    Tinyproxy proxy;                                                                                                   \
    do {                                                                                                               \
        std::string why_;                                                                                              \
        if (!proxy.start(ports, password, &why_)) {                                                                    \
            SKIP_OR_FAIL() << why_;                                                                                    \
        }                                                                                                              \
    } while (0)

// GET / over the connection; the status line of the answer.
std::string getIndex(Socket2 &s, SocketParams &sp, LogBase &log) {
    const std::string get = "GET /index.html HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    // Like readLine, reports failure as a text that no status line equals, so it shows up in the
    // assertion.
    if (!s.sendAllBytes(reinterpret_cast<const uint8_t *>(get.data()), uint32_t(get.size()), 5000, log, sp))
        return "(not sent)";
    return readLine(s, sp, log);
}

} // namespace

TEST(ThroughTinyproxy, A407GetsOneBasicRetryThenTlsReachesNginx) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    nettest::Nginx nginx;
    std::string why;
    if (!nginx.start(&why)) {
        SKIP_OR_FAIL() << why;
    }
    // Only nginx's port is allowed, so the CONNECT has to name exactly that one.
    START_TINYPROXY(proxy, {nginx.httpsPort()}, kPassword);
    const std::string authority = "localhost:" + std::to_string(nginx.httpsPort());
    for (const char *password : {kPassword, "nOtThePa55"}) {
        SCOPED_TRACE(password);
        // The relay's record grows over both passwords. Its size before the connect marks where
        // this row's bytes begin.
        const size_t before = proxy.sent().size();
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        useProxy(settings, proxy.port(), "", kUser, password);
        SocketParams sp(nullptr);
        RecordingLog log;
        const bool right = std::string(password) == kPassword;
        const bool ok = s->socket2Connect(StringBuffer("localhost"), nginx.httpsPort(), true, settings, 5000, sp, log);
        EXPECT_EQ(ok, right) << log.all();
        if (ok) {
            EXPECT_TRUE(s->isTls());
            EXPECT_EQ(getIndex(*s.get(), sp, log), "HTTP/1.1 200 OK\r\n");
        } else {
            // A second 407 ends the attempt, and the reason tells the caller that the credentials
            // were the problem, not the network.
            EXPECT_EQ(sp.m_connectFailReason, kCfrProxyAuth);
        }
        s->closeConnectionQuietly(true, false, 100, nullptr);
        // The bytes 16 03 begin a TLS handshake record, and the comparison below stops there. With
        // the wrong password no TLS follows: find() returns npos, substr() keeps everything, and a
        // third CONNECT would be noticed.
        const std::string sent = proxy.sent().substr(before);
        const std::string credentials = right ? kBasicCredentials : "dGzjk1B7Ms6UaZXsCPHgEFA=";
        // The first CONNECT, then exactly one with Basic credentials (and the TLS after it).
        EXPECT_EQ(sent.substr(0, sent.find("\x16\x03")), request(authority, "") + request(authority, credentials));
        EXPECT_TRUE(log.has("I:Re-sending with Basic Authorization header..."));
        // The header itself does appear in the log, with its value masked. Neither the Base64 form
        // nor the plain password may appear.
        EXPECT_NE(log.all().find("Proxy-Authorization: ****\r\n"), std::string::npos) << log.all();
        EXPECT_EQ(log.all().find(credentials), std::string::npos);
        EXPECT_EQ(log.all().find(password), std::string::npos);
    }
}

TEST(ThroughTinyproxy, TheRequestCarriesThePortEvenWhenItIs80) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    START_TINYPROXY(proxy, std::vector<int>({80, 443}), "");
    // 80 and 443 are the default ports of HTTP and HTTPS, which clients often leave out of a URL.
    // A CONNECT has to spell them out.
    for (const auto &[port, authority] :
         std::vector<std::pair<int, std::string>>{{80, "127.0.0.9:80"}, {443, "127.0.0.9:443"}}) {
        const size_t before = proxy.sent().size();
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        useProxy(settings, proxy.port(), "basic", kUser, kPassword);
        SocketParams sp(nullptr);
        RecordingLog log;
        // Nothing listens there: tinyproxy answers 500 after the request.
        EXPECT_FALSE(s->socket2Connect(StringBuffer("127.0.0.9"), port, false, settings, 5000, sp, log));
        EXPECT_TRUE(log.has("E:Non-success CONNECT response.")) << log.all();
        // This is the entire record of the row. Because the method is named, there is one request
        // with credentials and no bare CONNECT before it.
        EXPECT_EQ(proxy.sent().substr(before), request(authority, kBasicCredentials));
    }
}

namespace {

// Settings whose NTLM domain a test can set.
class NtlmSettings : public _clsTls {
public:
    // The domain travels inside the NTLM message and comes back in the proxy's verdict: "CORP" has
    // to give "ok alice CORP ".
    void setDomain(const char *domain) { m_httpProxyDomain.setFromUtf8(domain); }
};

// tests/peers/connect_proxy.py: its port, the request heads it received and its verdicts.
class AuthProxy {
public:
    // Both files are created empty first, so requests() and verdicts() have something to read even
    // if the proxy never writes. Checks that nothing was sent compare with that empty text.
    bool start(const std::string &arguments, std::string *why, const std::string &script = "connect_proxy.py") {
        testsupport::writeFile(m_dir.file("requests"), "");
        testsupport::writeFile(m_dir.file("verdicts"), "");
        // env sets the variable for the proxy's process alone, so the OpenSSL used by the tests
        // keeps its own configuration. NTLM depends on MD4, which OpenSSL 3 moved to its legacy
        // provider.
        if (m_peer.start("env OPENSSL_CONF=" + testsupport::peerScript("openssl-legacy.cnf") + " /usr/bin/python3 " +
                             testsupport::peerScript(script) + " " + arguments + " " + m_dir.path(),
                         0))
            return true;
        *why = script + " did not start: " + m_peer.output();
        return false;
    }
    int port() const { return m_peer.readyPort(); }
    std::string requests() const { return testsupport::readFile(m_dir.file("requests")); }
    std::string verdicts() const { return testsupport::readFile(m_dir.file("verdicts")); }

private:
    // Declared before the peer, so that the folder is removed only after the peer has gone.
    testsupport::TempDir m_dir;
    testsupport::Peer m_peer;
};

// Tries the import in a separate Python process and goes by its exit status; an empty result means
// the module is there. The name is pasted into a shell command inside quotes, so it has to be a
// plain module name.
std::string missingPythonModule(const char *module) {
    int rc = 0;
    testsupport::runCommand(std::string("/usr/bin/python3 -c 'import ") + module + "' 2>/dev/null", &rc);
    return rc == 0 ? "" : std::string("the Python module ") + module + " is not installed (scripts/setup installs it)";
}

// Python itself is checked first, since a missing interpreter would otherwise be reported as a
// missing module.
#define SKIP_WITHOUT_PYTHON_MODULE(module)                                                                             \
    do {                                                                                                               \
        SKIP_WITHOUT_PEER("/usr/bin/python3");                                                                         \
        const std::string why_ = missingPythonModule(module);                                                          \
        if (!why_.empty()) {                                                                                           \
            SKIP_OR_FAIL() << why_;                                                                                    \
        }                                                                                                              \
    } while (0)

// A CHALLENGE message with the server challenge 0123456789abcdef and a little target information.
const char *const kType2 =
    "TlRMTVNTUAACAAAADgAOADAAAAAFgokAASNFZ4mrze8AAAAAAAAAAGAAYAA+AAAAVABFAFMAVABEAE8ATQACAA4AVABF"
    "AFMAVABEAE8ATQABAAoAUABSAE8AWABZAAQAFAB0AGUAcwB0AC4AbABvAGMAYQBsAAMAIABwAHIAbwB4AHkALgB0AGU"
    "AcwB0AC4AbABvAGMAYQBsAAAAAAA=";

} // namespace

TEST(ThroughAnNtlmProxy, TheCheckedHandshakeOpensATunnelForTls) {
    SKIP_WITHOUT_PYTHON_MODULE("ntlm_auth");
    nettest::Nginx nginx;
    std::string why;
    if (!nginx.start(&why)) {
        SKIP_OR_FAIL() << why;
    }
    const std::string authority = "localhost:" + std::to_string(nginx.httpsPort());
    // Tokens are not fixed text, so the request is matched by a pattern that pins everything else:
    // the order of the fields, the bare host name in Host, and nothing after the blank line.
    const std::regex ntlmRequest("CONNECT " + authority +
                                 " HTTP/1\\.1\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
                                 "Host: localhost\r\nProxy-Authorization: NTLM TlRMTVNTUA[A-Za-z0-9+/=]+\r\n\r\n");
    // refusal is the status with which the proxy turns down a wrong password; a 407 and a 403 must
    // both end in a failed connect. The row with "NTLM" also shows that the method may be written
    // in capitals.
    const struct {
        const char *method;
        const char *password;
        const char *refusal;
        bool ok;
        const char *verdict;
    } cases[] = {
        {"ntlm", "userpw", "407", true, "ok alice CORP "},
        // No method: the first CONNECT goes without credentials and the proxy's 407 offers NTLM only.
        {"", "userpw", "407", true, "ok alice CORP "},
        {"ntlm", "n0tTheP4ss", "407", false, "refused wrong_NTProofStr"},
        {"NTLM", "n0tTheP4ss", "403", false, "refused wrong_NTProofStr"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.password + " " + c.refusal);
        AuthProxy proxy;
        ASSERT_TRUE(proxy.start(std::string("ntlm --user alice:userpw --refuse ") + c.refusal, &why)) << why;
        RcRef<Socket2> s(Socket2::createNewObject());
        NtlmSettings settings;
        useProxy(settings, proxy.port(), c.method, "alice", c.password);
        settings.setDomain("CORP");
        SocketParams sp(nullptr);
        RecordingLog log;
        const bool ok = s->socket2Connect(StringBuffer("localhost"), nginx.httpsPort(), true, settings, 5000, sp, log);
        EXPECT_EQ(ok, c.ok) << log.all();
        if (ok) {
            EXPECT_EQ(getIndex(*s.get(), sp, log), "HTTP/1.1 200 OK\r\n");
        }
        s->closeConnectionQuietly(true, false, 100, nullptr);
        // rfind with position 0 tests for a beginning. The rows give only the stable start of the
        // verdict, and whatever the proxy writes behind it is ignored.
        EXPECT_EQ(proxy.verdicts().rfind(c.verdict, 0), 0u) << proxy.verdicts();
        const std::string heads = proxy.requests();
        // With a named method the record starts with the NTLM request. Without one it starts with
        // the bare CONNECT, and the NTLM part begins 4 bytes after the find position, past CR LF
        // CR LF.
        const size_t ntlmStart = *c.method ? 0 : heads.find("\r\n\r\n") + 4;
        EXPECT_EQ(heads.substr(0, ntlmStart), *c.method ? "" : request(authority, ""));
        // Adding 4 keeps the closing blank line, which the pattern demands. Subtracting ntlmStart
        // turns the end position into the length that substr expects.
        const std::string type1 = heads.substr(ntlmStart, heads.find("\r\n\r\n", ntlmStart) + 4 - ntlmStart);
        EXPECT_TRUE(std::regex_match(type1, ntlmRequest)) << type1;
        EXPECT_EQ(log.all().find(c.password), std::string::npos);
        EXPECT_EQ(log.all().find("Proxy-Authorization: NTLM"), std::string::npos) << "tokens are masked";
    }
}

TEST(HttpProxyConnect, NtlmQuirkProxiesAreAskedAgainForTheTlsTunnel) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // A step of its own, so that each proxy can put its own status line and fields in front. The
    // step before it has to end in \c, or the added CRLF would close the head too early.
    const std::string challenge = std::string(">Proxy-Authenticate: NTLM ") + kType2 + "\\r\\nContent-Length: 0\\r\\n";
    // Both requests are answered on one connection, with no "=" between them, because NTLM
    // authenticates the connection and not the single request.
    const std::vector<std::string> handshake = {kReadHead, ">HTTP/1.1 407 Proxy Authentication Required\\r\\n\\c",
                                                challenge, kReadHead, ">HTTP/1.1 200 Connection established\\r\\n"};
    // The leading "=" puts this CONNECT on a new connection.
    const std::vector<std::string> granted = {"=", kReadHead, ">HTTP/1.1 200 Connection established\\r\\n",
                                              ">from the target"};
    // The counts follow the steps. WinGate gets the two handshake requests and one more for the
    // tunnel, 3 in all. ISA over TLS is first asked without credentials, which makes 4. In clear,
    // the tunnel of the handshake is used directly, so the last request is missing and 3 remain.
    struct Case {
        const char *what;
        const char *method;
        bool tls;
        std::vector<std::string> steps;
        int requests;
    } cases[] = {
        {"WinGate over TLS", "ntlm", true,
         join({{kReadHead, ">HTTP/1.1 407 Proxy Authentication Required\\r\\nServer: WinGate Engine\\r\\n\\c",
                challenge, kReadHead, ">HTTP/1.1 200 Connection established\\r\\n"},
               granted}),
         3},
        {"ISA over TLS", "", true,
         join({{kReadHead,
                ">HTTP/1.1 407 Proxy Authentication Required ( The ISA Server requires authorization to fulfill "
                "the request. )\\r\\nProxy-Authenticate: NTLM\\r\\nContent-Length: 0\\r\\n",
                "="},
               handshake,
               granted}),
         4},
        {"ISA in clear", "", false,
         join({{kReadHead,
                ">HTTP/1.1 407 Proxy Authentication Required ( The ISA Server requires authorization to fulfill "
                "the request. )\\r\\nProxy-Authenticate: NTLM\\r\\nContent-Length: 0\\r\\n",
                "="},
               handshake,
               {">from the target"}}),
         3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A reason of 0 lets the handshake succeed. The row in clear never asks for one.
        nettest::FakeTls tls({0});
        testsupport::LineScript proxy;
        ASSERT_TRUE(proxy.start(c.steps));
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        useProxy(settings, proxy.port(), c.method, "alice", "userpw");
        SocketParams sp(nullptr);
        RecordingLog log;
        ASSERT_TRUE(s->socket2Connect(StringBuffer("tickets.example"), 443, c.tls, settings, 5000, sp, log))
            << log.all();
        // In the TLS rows this line is sent only on the last connection, so reading it shows that
        // the socket moved on to the tunnel it asked for again.
        EXPECT_EQ(readLine(*s.get(), sp, log), "from the target\r\n");
        s->closeConnectionQuietly(true, false, 100, nullptr);
        EXPECT_TRUE(proxy.waitExit());
        EXPECT_EQ(proxy.events(), "");
        std::vector<std::string> sent;
        // received(n) holds all requests of connection n in one text, so it is cut after every
        // blank line. connectRequests() would not do here: it counts the two requests of the NTLM
        // handshake as one.
        for (int n = 1; !proxy.received(n).empty(); ++n)
            for (size_t at = 0, end; (end = proxy.received(n).find("\r\n\r\n", at)) != std::string::npos; at = end + 4)
                sent.push_back(proxy.received(n).substr(at, end + 4 - at));
        ASSERT_EQ(static_cast<int>(sent.size()), c.requests);
        // After the handshake the tunnel for TLS is asked for again, without credentials.
        if (c.tls) {
            EXPECT_EQ(sent.back(), request("tickets.example:443", ""));
        }
    }
}

// The 407 offers NTLM without a token. There is no challenge to compute an answer from, so the
// connect has to give up and not send a second message or start over.
TEST(HttpProxyConnect, AnNtlmAnswerWithoutChallengeFails) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::LineScript proxy;
    ASSERT_TRUE(
        proxy.start({kReadHead, ">HTTP/1.1 407 Proxy Authentication Required\\r\\nProxy-Authenticate: NTLM\\r\\n"
                                "Content-Length: 0\\r\\n"}));
    RcRef<Socket2> s(Socket2::createNewObject());
    _clsTls settings;
    useProxy(settings, proxy.port(), "ntlm", "alice", "userpw");
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_FALSE(s->socket2Connect(StringBuffer("tickets.example"), 443, false, settings, 5000, sp, log));
    EXPECT_TRUE(log.hasError("Error response from CONNECT request. (2)")) << log.all();
    // Reported as a credentials failure, as with a refused password, so callers can treat both
    // alike.
    EXPECT_EQ(sp.m_connectFailReason, kCfrProxyAuth);
    EXPECT_TRUE(proxy.waitExit());
}

TEST(ThroughANegotiateProxy, AKerberosTicketOpensTheTunnel) {
    SKIP_WITHOUT_PYTHON_MODULE("gssapi");
    START_KERBEROS_REALM(realm);
    nettest::Nginx nginx;
    std::string why;
    if (!nginx.start(&why)) {
        SKIP_OR_FAIL() << why;
    }
    const std::string authority = "localhost:" + std::to_string(nginx.httpsPort());
    // The Negotiate token differs from run to run, so only its alphabet is checked. The rest of
    // the request is fixed.
    const std::regex negotiateRequest("CONNECT " + authority +
                                      " HTTP/1\\.1\r\nConnection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
                                      "Host: localhost\r\nProxy-Authorization: Negotiate [A-Za-z0-9+/=]+\r\n\r\n");
    // "default" as user and password selects the ticket in the cache, while a real name and
    // password work with an empty cache. Both ways must end in the same verdict for alice.
    const struct {
        const char *what;
        bool ticket; // alice has a ticket in the cache
        const char *user;
        const char *password;
        bool ok;
    } cases[] = {
        {"the logon's ticket", true, "default", "default", true},
        {"no ticket", false, "", "default", false},
        {"alice's password", false, "alice", "userpw", true},
        {"a wrong password", false, "alice", "n0tTheP4ss", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The cache outlives a row. Without this, the ticket of the first row would still be there
        // for the row that has to fail for want of one.
        realm.kdestroy();
        if (c.ticket) {
            ASSERT_TRUE(realm.kinit("alice", "userpw"));
        }
        AuthProxy proxy;
        ASSERT_TRUE(proxy.start("negotiate", &why)) << why;
        RcRef<Socket2> s(Socket2::createNewObject());
        _clsTls settings;
        // The service is HTTP@ the proxy's host name.
        useProxy(settings, proxy.port(), "negotiate", c.user, c.password, "localhost");
        SocketParams sp(nullptr);
        RecordingLog log;
        const bool ok = s->socket2Connect(StringBuffer("localhost"), nginx.httpsPort(), true, settings, 5000, sp, log);
        EXPECT_EQ(ok, c.ok) << log.all();
        if (ok) {
            EXPECT_EQ(getIndex(*s.get(), sp, log), "HTTP/1.1 200 OK\r\n");
            EXPECT_EQ(proxy.verdicts(), "ok alice@TEST.LOCAL\n");
            // The pattern has to match the whole record, so there was exactly one request and no
            // bare CONNECT before it.
            EXPECT_TRUE(std::regex_match(proxy.requests(), negotiateRequest)) << proxy.requests();
        } else {
            // Refused at the credentials step, with the library's reason: nothing was sent.
            EXPECT_TRUE(log.hasError("Failed to acquire credentials handle")) << log.all();
            EXPECT_FALSE(log.data("statusText").empty()) << log.all();
            EXPECT_EQ(proxy.requests(), "");
        }
        s->closeConnectionQuietly(true, false, 100, nullptr);
        // "default" is a keyword and not a secret, so the log may contain it. For those rows the
        // search uses a password that they do not configure.
        EXPECT_EQ(log.all().find(c.password == std::string("default") ? "n0tTheP4ss" : c.password), std::string::npos);
    }
}

// The proxy's final token on its 200 must complete the Negotiate context, whose Kerberos reply only
// the holder of the service's key can make (the test above shows the acceptor's own token does):
// a changed token, the one of an earlier connection, a bare "accept-completed", a refusal or bytes
// that are no token fail the connect and close the tunnel. RFC 4559 lets a proxy send none, which
// proves nothing either way and is taken as it is.
TEST(ThroughANegotiateProxy, AFinalTokenThatFailsMutualAuthenticationFailsTheConnect) {
    SKIP_WITHOUT_PYTHON_MODULE("gssapi");
    START_KERBEROS_REALM(realm);
    // One ticket serves all rows; none of them touches the cache.
    ASSERT_TRUE(realm.kinit("alice", "userpw"));
    nettest::Listener target; // the TCP connect of the tunnel is all it needs
    const char *refused = "E:The proxy's final Negotiate token fails mutual authentication.";
    // The rows differ in what the proxy returns with its 200. "replay" needs two connects: the
    // first receives a genuine token and must succeed, the second receives that same token again
    // and must fail. "none" succeeds, but leaves a line in the log saying that no token came.
    const struct {
        const char *mode;
        std::vector<bool> connects; // one connect after another to the same proxy
        const char *line;
    } cases[] = {
        {"flip", {false}, refused},   {"replay", {true, false}, refused},
        {"canned", {false}, refused}, {"reject", {false}, refused},
        {"junk", {false}, refused},   {"none", {true}, "I:The proxy's success carries no final Negotiate token."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        AuthProxy proxy;
        std::string why;
        ASSERT_TRUE(proxy.start(c.mode, &why, "negotiate_proxy_forged.py")) << why;
        // The proxy appends one verdict per connect, so the expected text grows along: after the
        // second connect of "replay" it holds the line twice.
        std::string verdicts;
        for (size_t n = 0; n < c.connects.size(); ++n) {
            const bool ok = c.connects[n];
            RcRef<Socket2> s(Socket2::createNewObject());
            _clsTls settings;
            useProxy(settings, proxy.port(), "negotiate", "default", "default", "localhost");
            SocketParams sp(nullptr);
            RecordingLog log;
            EXPECT_EQ(s->socket2Connect(StringBuffer("127.0.0.1"), target.port(), false, settings, 5000, sp, log), ok)
                << log.all();
            // Added whether or not the connect is to succeed. The proxy accepts the client's
            // ticket in every row, so a failure can only come from the client's check of the
            // proxy's answer.
            verdicts += "ok alice@TEST.LOCAL\n";
            EXPECT_EQ(proxy.verdicts(), verdicts) << "the proxy took the ticket";
            EXPECT_TRUE(log.has(ok ? "I:HTTP proxy connect success" : "I:HTTP proxy connect failed")) << log.all();
            // After a refused token the socket must be unusable, although the TCP connection was
            // up and the proxy had answered 200. Otherwise a caller could go on sending through an
            // unproven proxy.
            EXPECT_EQ(s->getUnderlyingSocket()->isInvalid(), !ok);
            // Only the last connect of a row produces its line; the first connect of "replay"
            // succeeds and has no refusal to log.
            if (n + 1 == c.connects.size()) {
                EXPECT_TRUE(log.has(c.line)) << log.all();
            }
        }
    }
}
