// Records that come a byte at a time, as over a slow link: from tests/peers/tls_hostile.py in its
// byte-by-byte modes (TLS 1.2 and 1.3) and from openssl s_server behind tests/peers/dribble_relay.py,
// directly and through an SSH tunnel (sshd). A receive whose time-out ends inside a record keeps
// what it read, and the next receive goes on from there; a receive, a read until a match and a read
// of at least some bytes each end by their own time-out, however the bytes trickle in. Before, such
// a receive dropped what it had read of the record (the next one read from inside it: "Invalid TLS
// record type." or a failed GCM tag, and the connection was lost), and every socket read within a
// record had the whole time-out: a receive of 150 ms lasted as long as the record took to come.

#include "tls/tlstest.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <string>

#include "common/netpeers.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "tls/sshdtunnel.h"

using namespace sarvik;
using namespace tlstest;

namespace {

// The peers' pace: an answer's record, of 30 to 60 bytes, takes a third of a second or more.
const char *const kGapMs = "10";
// Far below that, so that it ends inside a record.
const uint32_t kShortMs = 150;

struct Row {
    const char *name;
    const char *hostileMode; // tls_hostile.py in this mode; null: openssl s_server -rev behind the relay
    bool tunnel;
};

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

long long msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The row's server, our client connected to it over TLS, and what each request is answered with.
class SlowLink {
public:
    explicit SlowLink(const Row &row) : sock(Socket2::createNewObject()), row_(row) {
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        if (pki == nullptr || sock == nullptr || !startServer(*pki)) return;
        TunnelSshd *sshd = row.tunnel ? tunnelSshd() : nullptr;
        if (row.tunnel && sshd == nullptr) {
            why = "sshd did not start";
            return;
        }
        SocketParams sp(nullptr);
        const bool connected =
            sshd ? tlsThroughTunnel(*sshd, *sock, port_, settings, sp, log)
                 : sock->socket2Connect(StringBuffer("127.0.0.1"), port_, true, settings, 10000, sp, log);
        if (!connected) {
            why = "no TLS connection: " + log.all() + server_.output();
            return;
        }
        if (!row.hostileMode) {
            std::ofstream(dir_.file("dribble")).put('\n');
            if (!testsupport::waitFor([&] { return relay_.output().find("dribbling") != std::string::npos; }, 5000)) {
                why = "the relay does not dribble: " + relay_.output();
                return;
            }
        }
        ready = true;
    }
    ~SlowLink() {
        if (sock) sock->decRefCount();
    }

    bool sendRequest() {
        SocketParams sp(nullptr);
        return sock->sendAllBytes(reinterpret_cast<const uint8_t *>(request.data()),
                                  static_cast<uint32_t>(request.size()), 5000, log, sp);
    }

    Socket2 *sock;
    _clsTls settings;
    RecordingLog log;
    bool ready = false;
    std::string why;
    std::string request, answer;

private:
    bool startServer(const testsupport::TestPki &pki) {
        if (row_.hostileMode) {
            request = "GET / HTTP/1.0\r\n\r\n";
            answer = "HTTP/1.0 200 ok\r\n\r\nhostile server\n";
            if (!server_.start(pki.hostileServer(row_.hostileMode), 0)) return failed("tls_hostile.py");
            port_ = server_.readyPort();
            return true;
        }
        request = "slow link\n";
        answer = "knil wols\n";
        const int tlsPort = testsupport::freeTcpPort();
        if (!server_.start("openssl s_server -quiet -rev -num_tickets 0 -accept 127.0.0.1:" + std::to_string(tlsPort) +
                               " -cert " + pki.file("srv.crt") + " -key " + pki.file("srv.key"),
                           tlsPort))
            return failed("openssl s_server");
        if (!relay_.start("/usr/bin/python3 " + testsupport::peerScript("dribble_relay.py") + " " +
                              std::to_string(tlsPort) + " " + dir_.file("dribble") + " " + kGapMs,
                          0))
            return failed("dribble_relay.py");
        port_ = relay_.readyPort();
        return true;
    }
    bool failed(const char *what) {
        why = std::string(what) + " did not start: " + server_.output() + relay_.output();
        return false;
    }

    const Row &row_;
    testsupport::TempDir dir_;
    testsupport::Peer server_, relay_;
    int port_ = 0;
};

// One call on the connection: its result, results, lines and length.
struct TimedCall {
    bool ok = false;
    long long ms = 0;
    SocketParams sp{nullptr};
    RecordingLog log;
    DataBuffer in;
    std::string text() const { return std::string(reinterpret_cast<const char *>(in.getData()), in.getSize()); }
};

template <class Body> void timed(TimedCall &call, Body body) {
    const auto start = std::chrono::steady_clock::now();
    call.ok = body(call);
    call.ms = msSince(start);
}

class TlsSlowLink : public ::testing::TestWithParam<Row> {};

// Four requests, each answered in one record that trickles in. A receive, a read until a match and
// a read of at least the answer's length, each with 150 ms, end by then with a time-out and nothing
// read (before, each lasted until the record was whole, and succeeded); the same call with a long
// time-out then gets the answer whole. And receives of 5 ms, each ending inside the record, take the
// answer whole between them, failing by time-outs only.
TEST_P(TlsSlowLink, CallsEndByTheirTimeOutInsideARecordAndLoseNothing) {
    const Row &row = GetParam();
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    if (!row.hostileMode) SKIP_WITHOUT_PEER("openssl");
    if (row.tunnel) SKIP_WITHOUT_PEER("/usr/sbin/sshd");
    SlowLink link(row);
    ASSERT_TRUE(link.ready) << link.why;
    Socket2 &s = *link.sock;
    StringBuffer lastLine(link.answer.substr(link.answer.rfind('\n', link.answer.size() - 2) + 1).c_str());
    const struct {
        const char *name;
        std::function<bool(TimedCall &, uint32_t)> call; // the whole answer, with the time-out
    } calls[] = {
        {"receive", [&](TimedCall &c, uint32_t ms) { return s.receiveToBuffer(c.in, 65536, ms, c.sp, c.log); }},
        {"read until a match",
         [&](TimedCall &c, uint32_t ms) {
             StringBuffer text;
             const bool ok = s.receiveUntilMatchSb(lastLine, text, ms, c.sp, c.log);
             return c.in.append(text.getString(), text.getSize()) && ok;
         }},
        {"read at least",
         [&](TimedCall &c, uint32_t ms) {
             return s.receiveAtLeast(c.in, static_cast<uint32_t>(link.answer.size()), 65536, ms, c.sp, c.log);
         }},
    };
    for (const auto &kind : calls) {
        SCOPED_TRACE(kind.name);
        ASSERT_TRUE(link.sendRequest()) << link.log.all();
        TimedCall cut, rest;
        timed(cut, [&](TimedCall &c) { return kind.call(c, kShortMs); });
        EXPECT_FALSE(cut.ok) << cut.text();
        EXPECT_TRUE(cut.sp.isTimeoutOnly()) << cut.log.all();
        EXPECT_EQ(cut.text(), "");
        EXPECT_LT(cut.ms, 2000) << cut.log.all();
        timed(rest, [&](TimedCall &c) { return kind.call(c, 10000); });
        EXPECT_TRUE(rest.ok) << rest.log.all();
        EXPECT_EQ(rest.text(), link.answer) << rest.log.all();
    }

    ASSERT_TRUE(link.sendRequest()) << link.log.all();
    std::string got, failure;
    int timeouts = 0;
    for (const auto start = std::chrono::steady_clock::now();
         got.size() < link.answer.size() && msSince(start) < 10000;) {
        TimedCall poll;
        poll.ok = s.receiveToBuffer(poll.in, 65536, 5, poll.sp, poll.log);
        got += poll.text();
        if (poll.ok) continue;
        if (!poll.sp.isTimeoutOnly()) {
            failure = poll.log.all();
            break;
        }
        ++timeouts;
    }
    EXPECT_EQ(got, link.answer) << failure;
    EXPECT_GT(timeouts, 5) << "the receives ended inside the record";
}

INSTANTIATE_TEST_SUITE_P(Peers, TlsSlowLink,
                         ::testing::Values(Row{"tls_hostile TLS 1.2", "byte-by-byte", false},
                                           Row{"tls_hostile TLS 1.3", "tls13-byte-by-byte", false},
                                           Row{"openssl s_server", nullptr, false},
                                           Row{"openssl s_server through an SSH tunnel", nullptr, true}),
                         [](const ::testing::TestParamInfo<Row> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p)
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

} // namespace
