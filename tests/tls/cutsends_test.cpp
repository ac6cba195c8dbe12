// TLS sends that meet a network that stalls: openssl s_server behind tests/peers/hold_relay.py, which
// stops reading from our client while told to, directly and through an SSH tunnel (sshd), in TLS 1.2
// and 1.3. A send whose time-out ends inside a record keeps the record's rest for the next send on
// the connection, which writes it first: the connection goes on, the send counts exactly what the
// server will get, and a caller that resumes at that count gets every byte to the server once, in
// order. A receive after such a time-out writes the rest while it waits for the server's answer,
// which may come only once the server has it. A close after such a time-out finishes the cut record
// before its close_notify. Before, the cut ended the write side for good ("This TLS connection can
// send nothing more"), and the send counted the cut record, of which the server never got a byte.

#include "tls/tlstest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "net/holdrelay.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "tls/sshdtunnel.h"

using namespace sarvik;
using namespace tlstest;

namespace {

struct Row {
    const char *name;
    int protocol; // the connection's protocol-version code
    bool tunnel;
};

void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

const Row kRows[] = {
    {"TLS 1.2", 33, false},
    {"TLS 1.3", 34, false},
    {"TLS 1.2 through an SSH tunnel", 33, true},
    {"TLS 1.3 through an SSH tunnel", 34, true},
};

// Lines of text (s_server prints what it reads as it comes), numbered so that a byte lost, doubled
// or moved shows.
std::string numberedLines(size_t size) {
    std::string text;
    text.reserve(size + 32);
    for (size_t line = 0; text.size() < size; ++line)
        text += "line " + std::to_string(line) + " of the data sent while the network stalls\n";
    text.resize(size);
    return text;
}

// openssl s_server -quiet (it prints exactly what it reads) behind the relay, and our connection
// to the relay, directly or through a tunnel to sshd.
class StalledLink {
public:
    explicit StalledLink(const Row &row) : sock(Socket2::createNewObject()) {
        const testsupport::TestPki *pki = testsupport::testPki(&why);
        if (pki == nullptr || sock == nullptr) return;
        TunnelSshd *sshd = row.tunnel ? tunnelSshd() : nullptr;
        if (row.tunnel && sshd == nullptr) {
            why = "sshd did not start";
            return;
        }
        // s_server reads its stdin from a pipe that never ends: an end would end the connection.
        if (mkfifo(dir_.file("stdin").c_str(), 0600) != 0) return;
        const int tlsPort = testsupport::freeTcpPort();
        if (!server_.start("openssl s_server -quiet -num_tickets 0 -accept 127.0.0.1:" + std::to_string(tlsPort) +
                               " -cert " + pki->file("srv.crt") + " -key " + pki->file("srv.key") +
                               (row.protocol == 33 ? " -tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256" : " -tls1_3") +
                               " 3<>" + dir_.file("stdin") + " <&3",
                           tlsPort)) {
            why = "openssl s_server did not start: " + server_.output();
            return;
        }
        relay_.reset(new nettest::HoldRelay(tlsPort));
        if (!relay_->up) {
            why = "hold_relay.py did not start: " + relay_->peer.output();
            return;
        }
        _clsTls settings;
        settings.m_tlsProtocol = row.protocol;
        SocketParams sp(nullptr);
        const bool connected =
            sshd ? tlsThroughTunnel(*sshd, *sock, relay_->port(), settings, sp, log)
                 : sock->socket2Connect(StringBuffer("127.0.0.1"), relay_->port(), true, settings, 10000, sp, log);
        if (!connected) {
            why = "no TLS connection: " + log.all() + server_.output();
            return;
        }
        // Little backs up on our side: a stall soon shows as a send that waits.
        if (!sshd) sock->setSoSndBuf(8192, log);
        ready = true;
    }
    ~StalledLink() {
        if (sock) sock->decRefCount();
    }

    // The whole text, within 20 seconds.
    bool sendAll(const std::string &text) {
        SocketParams sp(nullptr);
        return sock->sendAllBytes(reinterpret_cast<const uint8_t *>(text.data()), static_cast<uint32_t>(text.size()),
                                  20000, log, sp);
    }
    // What the server printed from the first text the test sent (before it, the line of the
    // connection that checked that it listens), once that is at least n bytes (within 20 seconds).
    std::string printed(const std::string &first, size_t n) {
        if (from_ == std::string::npos &&
            !waitFor([&] { return (from_ = server_.output().find(first)) != std::string::npos; }))
            return std::string();
        std::string out;
        (void)waitFor([&] { return (out = server_.output(from_)).size() >= n; });
        return out;
    }
    bool hold(bool on) { return relay_->hold(on); }
    // Whether the server has printed at least n bytes from the first text printed() found.
    bool hasPrinted(size_t n) { return from_ != std::string::npos && server_.output(from_).size() >= n; }
    // A line the server sends our client (s_server sends what it reads on its input).
    bool type(const std::string &line) {
        const int fd = open(dir_.file("stdin").c_str(), O_WRONLY);
        if (fd < 0) return false;
        const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        close(fd);
        return written;
    }
    // Every byte our client sent the relay, once the connection has ended there.
    std::string recorded() const { return relay_->connectionClosed() ? relay_->record() : std::string(); }

    Socket2 *sock;
    RecordingLog log;
    bool ready = false;
    std::string why;

private:
    testsupport::TempDir dir_;
    testsupport::Peer server_;
    std::unique_ptr<nettest::HoldRelay> relay_;
    size_t from_ = std::string::npos;
};

class CutSends : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PEER("openssl");
        SKIP_WITHOUT_PEER("/usr/bin/python3");
        if (GetParam().tunnel) SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        link_.reset(new StalledLink(GetParam()));
        ASSERT_TRUE(link_->ready) << link_->why;
        ASSERT_TRUE(link_->sendAll(before_)) << link_->log.all();
        ASSERT_EQ(link_->printed(before_, before_.size()), before_) << link_->log.all();
    }

    // With the relay holding, a send of data larger than what the stalled path holds (through the
    // tunnel, sshd's window and buffers: some 4 MiB) ends by its time-out inside a record.
    void sendIntoTheStall() {
        ASSERT_TRUE(link_->hold(true));
        SocketParams sp(nullptr);
        EXPECT_FALSE(link_->sock->sendBytes(reinterpret_cast<const uint8_t *>(data_.data()),
                                            static_cast<uint32_t>(data_.size()), 0, false, 1000, &sent_, link_->log,
                                            sp));
        EXPECT_TRUE(sp.isTimeoutOnly()) << link_->log.all();
        ASSERT_GT(sent_, 0u) << link_->log.all();
        ASSERT_LT(sent_, data_.size());
        EXPECT_FALSE(link_->log.has("E:A TLS record left only in part: this connection sends nothing more."))
            << link_->log.all();
        // Another send while the rest still waits: its records go after it (when the path takes
        // nothing, none of them leaves, and each gives its sequence number back), and the count
        // goes on from where it is.
        uint32_t more = 0;
        SocketParams again(nullptr);
        EXPECT_FALSE(link_->sock->sendBytes(reinterpret_cast<const uint8_t *>(data_.data()) + sent_, 40000, 0, false,
                                            300, &more, link_->log, again));
        EXPECT_TRUE(again.isTimeoutOnly()) << link_->log.all();
        sent_ += more;
    }

    const std::string before_ = "before the stall\n";
    const std::string data_ = numberedLines(GetParam().tunnel ? 10u << 20 : 1u << 20);
    uint32_t sent_ = 0;
    std::unique_ptr<StalledLink> link_;
};

// Once the relay reads again, the caller sends the rest from the count, and more: every send
// succeeds, and the server prints every byte once, in order.
TEST_P(CutSends, ATimedOutSendKeepsItsCutRecordForTheNextSend) {
    ASSERT_NO_FATAL_FAILURE(sendIntoTheStall());
    ASSERT_TRUE(link_->hold(false));
    SocketParams sp(nullptr);
    uint32_t rest = 0;
    EXPECT_TRUE(link_->sock->sendBytes(reinterpret_cast<const uint8_t *>(data_.data()) + sent_,
                                       static_cast<uint32_t>(data_.size()) - sent_, 0, false, 20000, &rest, link_->log,
                                       sp))
        << link_->log.all();
    EXPECT_EQ(rest, data_.size() - sent_);
    const std::string after = "after the stall\n";
    EXPECT_TRUE(link_->sendAll(after)) << link_->log.all();
    const std::string expected = before_ + data_ + after;
    const std::string got = link_->printed(before_, expected.size());
    EXPECT_EQ(got.size(), expected.size()) << link_->log.all();
    EXPECT_TRUE(got == expected) << "the server's bytes differ from what was sent, first at "
                                 << (std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin());
}

// Sets the relay reading again once the receive has waited a while (past what it writes before
// it waits), and has the server answer once it printed every byte the send counted: a server that
// answers only the whole request, as an SMTP server the end of a mail's data.
class ReleaseThenAnswer : public ProgressEvent {
public:
    ReleaseThenAnswer(StalledLink &link, size_t whole, const std::string &answer)
        : m_link(link), m_whole(whole), m_answer(answer), m_start(std::chrono::steady_clock::now()) {}
    void peAbortCheck(bool *) override {
        if (!released && std::chrono::steady_clock::now() - m_start >= std::chrono::milliseconds(300))
            released = m_link.hold(false);
        if (released && !answered && m_link.hasPrinted(m_whole)) answered = m_link.type(m_answer);
    }
    bool released = false, answered = false;

private:
    StalledLink &m_link;
    size_t m_whole;
    std::string m_answer;
    std::chrono::steady_clock::time_point m_start;
};

// A receive after a send that timed out inside a record writes the record's rest while it waits
// for the answer, as the network takes it: the server gets the whole request and answers within
// the receive's time-out. Before, the rest waited for the next send, and the receive timed out.
TEST_P(CutSends, AReceiveWritesTheCutRecordsRestWhileItWaitsForTheAnswer) {
    ASSERT_NO_FATAL_FAILURE(sendIntoTheStall());
    const std::string answer = "the whole request came\n";
    ReleaseThenAnswer event(*link_, before_.size() + sent_, answer);
    ProgressMonitorPtr pm(&event, 50, 100, 0);
    SocketParams sp(pm.getPm());
    DataBuffer in;
    bool ok = true;
    while (ok && in.getSize() < answer.size())
        ok = link_->sock->receiveToBuffer(in, 4096, 10000, sp, link_->log);
    EXPECT_TRUE(event.answered) << "the server never had the whole request";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(in.getData()), in.getSize()), answer) << link_->log.all();
    EXPECT_EQ(link_->printed(before_, before_.size() + sent_), before_ + data_.substr(0, sent_));
}

// The records in a client's bytes from its first: the content types of the whole ones, and
// whether the bytes end inside one.
struct Records {
    std::vector<int> types;
    bool cutAtTheEnd = false;
};
Records recordsOf(const std::string &stream) {
    Records r;
    const auto *b = reinterpret_cast<const uint8_t *>(stream.data());
    size_t at = 0;
    while (at + 5 <= stream.size()) {
        const size_t length = static_cast<size_t>(b[at + 3]) << 8 | b[at + 4];
        if (at + 5 + length > stream.size()) break;
        r.types.push_back(b[at]);
        at += 5 + length;
    }
    r.cutAtTheEnd = at != stream.size();
    return r;
}

// The relay reads again and the application closes with close_notify: the close writes the rest of
// the cut record, then its close_notify. The server prints exactly what the send counted, and the
// client's bytes (which sshd forwards as they are) are whole records, the close_notify (an alert, in
// TLS 1.2) last.
TEST_P(CutSends, ACloseAfterATimedOutSendFinishesTheCutRecordBeforeItsCloseNotify) {
    ASSERT_NO_FATAL_FAILURE(sendIntoTheStall());
    ASSERT_TRUE(link_->hold(false));
    RecordingLog closing;
    (void)link_->sock->closeConnection(true, true, 5000, closing, nullptr, false);
    const std::string expected = before_ + data_.substr(0, sent_);
    const std::string got = link_->printed(before_, expected.size());
    EXPECT_EQ(got.size(), expected.size()) << closing.all();
    EXPECT_TRUE(got == expected) << "the server's bytes differ from what the send counted";
    const Records records = recordsOf(link_->recorded());
    EXPECT_FALSE(records.cutAtTheEnd);
    ASSERT_FALSE(records.types.empty());
    if (GetParam().protocol == 33) {
        EXPECT_EQ(records.types.back(), 21) << "the close_notify is not last";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CutSends, ::testing::ValuesIn(kRows));

// TLS 1.2, where a record's type shows on the wire (the relay is past sshd on the tunnel's road).
class CutSendsAbandoned : public CutSends {};

// The application closes with close_notify, asking 50 ms, while the network still stalls: the
// close_notify finds no room behind the cut record and is not sent, and the connection closes with
// the record cut, within the close's wait (a generous bound: before, the close_notify alone waited
// 3 seconds for the cut record's rest). Once the relay reads again, the client's bytes are whole
// records and the cut one's first part, nothing after it (no alert spliced into it).
TEST_P(CutSendsAbandoned, ACloseWhileTheNetworkStillStallsSendsNoCloseNotifyIntoTheCutRecord) {
    ASSERT_NO_FATAL_FAILURE(sendIntoTheStall());
    RecordingLog closing;
    const auto start = std::chrono::steady_clock::now();
    (void)link_->sock->closeConnection(true, true, 50, closing, nullptr, false);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 1500) << closing.all();
    ASSERT_TRUE(link_->hold(false));
    const Records records = recordsOf(link_->recorded());
    EXPECT_TRUE(records.cutAtTheEnd);
    ASSERT_FALSE(records.types.empty());
    EXPECT_EQ(records.types.back(), 23) << "a record other than data follows the data";
}

INSTANTIATE_TEST_SUITE_P(Tls12, CutSendsAbandoned, ::testing::Values(kRows[0], kRows[2]));

// What the caller does after a send whose last record the stall cut.
enum class Next { SendMore, SendWhileStalledThenAgain, Close };

struct LastRecordRow {
    const char *name;
    Row link;
    Next next;
};

void PrintTo(const LastRecordRow &row, std::ostream *os) {
    *os << row.name;
}

const LastRecordRow kLastRecordRows[] = {
    {"TLS 1.2, then a send", kRows[0], Next::SendMore},
    {"TLS 1.3, then a send", kRows[1], Next::SendMore},
    {"TLS 1.2, then a send that times out and is sent again", kRows[0], Next::SendWhileStalledThenAgain},
    {"TLS 1.3, then a send that times out and is sent again", kRows[1], Next::SendWhileStalledThenAgain},
    {"TLS 1.2, then a close", kRows[0], Next::Close},
    {"TLS 1.3, then a close", kRows[1], Next::Close},
};

class CutLastRecord : public ::testing::TestWithParam<LastRecordRow> {};

// A send whose time-out cuts its last record has sealed every byte, and the record's rest goes first
// with the next write: the send succeeds and counts everything, and whatever the caller does next,
// the server prints every byte once, in order. A first send into the stall finds how much the
// stalled path takes (its count ends with the record it cut); once that has gone through, a send of
// as many bytes into the stall is cut inside its last record. Before, that send failed with the whole
// count, and a caller that sent the bytes again had the server get them twice. (What the path takes
// varies a little with how the loopback passes the bytes on, on a loaded machine: a send the path
// cut earlier fails with its count as any cut send, and the next try sends as many as that count.)
TEST_P(CutLastRecord, TheSendSucceedsAndTheServerGetsEveryByteOnce) {
    SKIP_WITHOUT_PEER("openssl");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    const LastRecordRow &row = GetParam();
    StalledLink link(row.link);
    ASSERT_TRUE(link.ready) << link.why;
    const std::string before = "before the stall\n";
    ASSERT_TRUE(link.sendAll(before)) << link.log.all();
    ASSERT_EQ(link.printed(before, before.size()), before) << link.log.all();
    const std::string data = numberedLines(1u << 20);
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());

    uint32_t upTo = 0, size = static_cast<uint32_t>(data.size());
    for (int attempt = 0;; ++attempt) {
        ASSERT_TRUE(link.hold(true));
        uint32_t sent = 0;
        SocketParams sp(nullptr);
        const bool ok = link.sock->sendBytes(bytes + upTo, size, 0, false, 1000, &sent, link.log, sp);
        if (ok) {
            EXPECT_GT(attempt, 0) << "the first send is more than the path takes";
            EXPECT_EQ(sent, size);
            upTo += sent;
            break;
        }
        ASSERT_TRUE(sp.isTimeoutOnly()) << link.log.all();
        ASSERT_LT(sent, size) << "a send cut inside its last record failed";
        ASSERT_GT(sent, 0u);
        ASSERT_LT(attempt, 5) << "every send into the stall was cut before its last record\n" << link.log.all();
        ASSERT_LE(upTo + 2 * sent, data.size());
        upTo += sent;
        size = sent;
        // A receive writes the cut record's rest as the path takes it again.
        ASSERT_TRUE(link.hold(false));
        DataBuffer none;
        SocketParams quiet(nullptr);
        (void)link.sock->receiveToBuffer(none, 4096, 300, quiet, link.log);
        ASSERT_EQ(link.printed(before, before.size() + upTo).size(), before.size() + upTo) << link.log.all();
    }
    const std::string after = "after the stall\n";
    std::string expected = before + data.substr(0, upTo);
    switch (row.next) {
    case Next::SendMore:
        ASSERT_TRUE(link.hold(false));
        EXPECT_TRUE(link.sendAll(after)) << link.log.all();
        expected += after;
        break;
    case Next::SendWhileStalledThenAgain: {
        // The path takes nothing: the send fails by its time-out and counts nothing; the caller
        // sends the same bytes again once the network moves.
        uint32_t none = 0;
        SocketParams stalled(nullptr);
        EXPECT_FALSE(link.sock->sendBytes(reinterpret_cast<const uint8_t *>(after.data()),
                                          static_cast<uint32_t>(after.size()), 0, false, 300, &none, link.log,
                                          stalled));
        EXPECT_TRUE(stalled.isTimeoutOnly()) << link.log.all();
        ASSERT_TRUE(link.hold(false));
        EXPECT_TRUE(link.sendAll(after.substr(none))) << link.log.all();
        expected += after;
        break;
    }
    case Next::Close: {
        ASSERT_TRUE(link.hold(false));
        RecordingLog closing;
        (void)link.sock->closeConnection(true, true, 5000, closing, nullptr, false);
        break;
    }
    }
    const std::string got = link.printed(before, expected.size());
    EXPECT_EQ(got.size(), expected.size()) << link.log.all();
    EXPECT_TRUE(got == expected) << "the server's bytes differ from what was sent, first at "
                                 << (std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin());
}

INSTANTIATE_TEST_SUITE_P(Rows, CutLastRecord, ::testing::ValuesIn(kLastRecordRows));

} // namespace
