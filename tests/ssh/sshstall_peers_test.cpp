// Channels through OpenSSH sshd that rekeys every 16 KiB and every second, over a link that now
// and then takes nothing: tests/peers/slow_link.py in front of sshd stopping for spells of 20 to
// 200 ms, with several channels of one tunnel to an echo (tests/peers/tcp_echo.py), each driven by a
// thread that sends and reads back, every call with a time-out drawn from 1 ms to 5 s, each send
// resumed where the one before stopped; and tests/peers/hold_relay.py stopped by the test while a
// receive meets the server's key exchange. Every run ends whole: no key exchange is given up
// because a write waited longer than some call, and no byte is lost or doubled.

#include "common/codectest.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "net/holdrelay.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socket2.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/ssh/sshtransport.h"
#include "ssh/sshloginpeers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace sarvik;

namespace {

// Byte i of channel c's stream: each channel's differs, so bytes of one channel in another show.
uint8_t streamByte(int c, uint64_t i) {
    return static_cast<uint8_t>((i * 131 + i / 4093 + static_cast<uint64_t>(c) * 17) & 0xff);
}

// The time-outs of the calls: from a poll's moment to the connection's five seconds.
const uint32_t kTimeouts[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 5000};
// What a channel sends ahead of what came back: its thread reads between its sends.
const uint64_t kInFlight = 64u << 10;
// A run in which no byte moves on any channel for this long is taken to be wedged.
const auto kWedged = std::chrono::seconds(20);

// One run's channels, each driven by a thread of its own that sends a piece of its stream and reads
// the echo back, every call with a time-out drawn anew; any channel's failure ends the run.
class Transfer {
public:
    explicit Transfer(uint64_t total)
        : m_total(total), m_progress(std::chrono::steady_clock::now().time_since_epoch()) {}

    void drive(Socket2 &s, int c, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> chunk;
        DataBuffer in;
        uint64_t sent = 0, checked = 0;
        while (checked < m_total && going()) {
            _svLogger log;
            SocketParams sp(nullptr);
            const uint32_t timeoutMs = kTimeouts[rng() % std::size(kTimeouts)];
            if (sent < m_total && sent - checked < kInFlight) {
                // The next piece, or what a call before left of it: a send resumes where it stopped.
                chunk.resize(static_cast<size_t>(std::min<uint64_t>(m_total - sent, 1 + rng() % 65536)));
                for (size_t i = 0; i < chunk.size(); ++i)
                    chunk[i] = streamByte(c, sent + i);
                uint32_t n = 0;
                const bool ok =
                    s.sendBytes(chunk.data(), static_cast<uint32_t>(chunk.size()), 0, false, timeoutMs, &n, log, sp);
                sent += n;
                if (n) moved();
                if (!ok && !sp.isTimeoutOnly()) return fail("send", c, log);
                continue;
            }
            in.clear();
            if (!s.receiveToBuffer(in, 65536, timeoutMs, sp, log) && !sp.isTimeoutOnly())
                return fail("receive", c, log);
            if (checked + in.getSize() > sent) return fail("receive (more came back than was sent)", c, log);
            for (uint32_t i = 0; i < in.getSize(); ++i)
                if (in.getData()[i] != streamByte(c, checked + i))
                    return fail(("receive (a wrong byte at " + std::to_string(checked + i) + ")").c_str(), c, log);
            checked += in.getSize();
            if (in.getSize()) moved();
        }
    }

    bool failed() const { return m_failed; }
    const std::string &why() const { return m_why; }

private:
    bool going() {
        if (m_failed) return false;
        const auto idle = std::chrono::steady_clock::now().time_since_epoch() - m_progress.load();
        if (idle < kWedged) return true;
        std::lock_guard<std::mutex> lock(m_lock);
        m_why = "wedged: nothing moved on any channel for 20 s";
        m_failed = true;
        return false;
    }
    void moved() { m_progress = std::chrono::steady_clock::now().time_since_epoch(); }
    void fail(const char *what, int c, _svLogger &log) {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_failed) return;
        m_why = std::string(what) + " of channel " + std::to_string(c) + " failed:\n" + codectest::logText(log);
        m_failed = true;
    }

    const uint64_t m_total;
    std::atomic<std::chrono::steady_clock::duration> m_progress;
    std::atomic<bool> m_failed{false};
    std::mutex m_lock;
    std::string m_why;
};

} // namespace

class SshdStalledLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::missingPeer("/usr/sbin/sshd").empty()) return;
        dir_ = new testsupport::TempDir;
        echo_ = new testsupport::Peer;
        if (!echo_->start("/usr/bin/python3 " + testsupport::peerScript("tcp_echo.py"), 0)) return;
        // Rekeys every 16 KiB, and every second besides, data or not.
        sshd_ = sshlogin::startKeyLoginSshd(*dir_, port_, " -o 'RekeyLimit=16K 1s'");
    }
    static void TearDownTestSuite() {
        delete sshd_;
        delete echo_;
        delete dir_;
        sshd_ = echo_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override {
        SKIP_WITHOUT_PEER("/usr/sbin/sshd");
        ASSERT_NE(sshd_, nullptr) << "sshd or the echo did not start";
    }

    // The key exchanges sshd began so far (its debug log names each KEXINIT it sends).
    static size_t kexInitsSent() {
        const std::string out = sshd_->output();
        size_t n = 0;
        for (size_t at = out.find("SSH2_MSG_KEXINIT sent"); at != std::string::npos;
             at = out.find("SSH2_MSG_KEXINIT sent", at + 1))
            ++n;
        return n;
    }

    static testsupport::TempDir *dir_;
    static testsupport::Peer *sshd_, *echo_;
    static int port_;
};

testsupport::TempDir *SshdStalledLink::dir_ = nullptr;
testsupport::Peer *SshdStalledLink::sshd_ = nullptr;
testsupport::Peer *SshdStalledLink::echo_ = nullptr;
int SshdStalledLink::port_ = 0;

// Ten runs of three channels, 256 KiB each way on each, under server rekeys all along.
// Before, a reader whose slice or time-out ran out while the socket took nothing dropped the key
// exchange the server had begun: the connection wedged, every call on every channel timing out.
TEST_F(SshdStalledLink, ChannelsUnderRekeysAndStallsEndWholeWhateverTheirCallsTimeOuts) {
    const int kChannels = 3;
    const uint64_t kTotal = 256u << 10;
    _svPublicKey key;
    _svLogger setupLog;
    ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, setupLog));
    XString host("127.0.0.1"), user;
    (void)user.setFromUtf8(sshlogin::currentUser().c_str());
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(run);
        testsupport::Peer link;
        ASSERT_TRUE(link.start("/usr/bin/python3 " + testsupport::peerScript("slow_link.py") + " " +
                                   std::to_string(port_) + " --stalls 20-200 --rcvbuf 4096 --seed " +
                                   std::to_string(run + 1),
                               0))
            << link.output();
        _clsTls settings;
        settings.m_connectTimeoutMs = 10000;
        SocketParams sp(nullptr);
        RcRef<Socket2> conns[kChannels];
        for (RcRef<Socket2> &conn : conns)
            conn.reset(Socket2::createNewObject());
        Socket2 &first = *conns[0];
        first.setIdleTimeoutMs(5000);
        ASSERT_TRUE(first.sshTunnel(host, link.readyPort(), settings, setupLog, sp)) << codectest::logText(setupLog);
        ASSERT_TRUE(first.sshAuthenticatePk(user, nullptr, key, setupLog, sp)) << codectest::logText(setupLog);
        first.setSoSndBuf(8192, setupLog); // the tunnel's socket holds little
        for (int c = 0; c < kChannels; ++c) {
            if (c) {
                SshTransport *t = first.getSshTransport();
                t->incRefCount();
                conns[c]->attachSshChannel(t, -1);
            }
            ASSERT_TRUE(conns[c]->socket2Connect(StringBuffer("127.0.0.1"), echo_->readyPort(), false, settings, 10000,
                                                 sp, setupLog))
                << codectest::logText(setupLog);
        }
        const size_t rekeysBefore = kexInitsSent();
        Transfer r(kTotal);
        std::vector<std::thread> threads;
        for (int c = 0; c < kChannels; ++c) {
            const uint32_t seed = static_cast<uint32_t>(run * 100 + c);
            threads.emplace_back([&r, &conns, c, seed] { r.drive(*conns[c], c, seed); });
        }
        for (std::thread &t : threads)
            t.join();
        ASSERT_FALSE(r.failed()) << r.why();
        EXPECT_GE(kexInitsSent() - rekeysBefore, 5u) << "the server rekeyed during the run";
        for (int c = 1; c < kChannels; ++c)
            EXPECT_TRUE(conns[c]->closeConnection(false, true, 5000, setupLog, nullptr, false));
        EXPECT_TRUE(first.sshCloseTunnel(sp, setupLog));
    }
}

// The link stops taking anything while a send fills the socket (it returns by its time-out, the rest
// of its bytes queued); then a receive on another channel, waiting in short calls, meets the
// server's KEXINIT with the socket full and no other call writing. Once the link moves again the
// key exchange goes on: a line sent on the second channel comes back from the echo, and the rest of
// the first send goes. Before, the client's KEXINIT timed out within the receive's slice and the
// exchange was dropped: the server waited for the client's key exchange message for good, and
// nothing moved on the connection again.
TEST_F(SshdStalledLink, AKeyExchangeMetWhileTheSocketTakesNothingGoesOnOnceItMoves) {
    nettest::HoldRelay link(port_);
    ASSERT_TRUE(link.up) << link.peer.output();
    _svLogger log;
    _svPublicKey key;
    ASSERT_TRUE(sshlogin::loadLoginKey(*dir_, key, log));
    XString host("127.0.0.1"), user;
    (void)user.setFromUtf8(sshlogin::currentUser().c_str());
    _clsTls settings;
    settings.m_connectTimeoutMs = 10000;
    SocketParams sp(nullptr);
    RcRef<Socket2> sending{Socket2::createNewObject()}, receiving{Socket2::createNewObject()};
    sending->setIdleTimeoutMs(5000);
    ASSERT_TRUE(sending->sshTunnel(host, link.port(), settings, log, sp)) << codectest::logText(log);
    ASSERT_TRUE(sending->sshAuthenticatePk(user, nullptr, key, log, sp)) << codectest::logText(log);
    sending->setSoSndBuf(8192, log); // the tunnel's socket holds little
    SshTransport *t = sending->getSshTransport();
    t->incRefCount();
    receiving->attachSshChannel(t, -1);
    for (Socket2 *s : {sending.get(), receiving.get()})
        ASSERT_TRUE(s->socket2Connect(StringBuffer("127.0.0.1"), echo_->readyPort(), false, settings, 10000, sp, log))
            << codectest::logText(log);

    ASSERT_TRUE(link.hold(true));
    const std::vector<uint8_t> upload(256u << 10, 'u');
    uint32_t uploaded = 0;
    (void)sending->sendBytes(upload.data(), static_cast<uint32_t>(upload.size()), 0, false, 500, &uploaded, log, sp);
    ASSERT_GT(uploaded, 0u);
    ASSERT_LT(uploaded, upload.size()) << "the socket took it all";
    DataBuffer in;
    auto receive = [&](uint32_t timeoutMs) {
        SocketParams rsp(nullptr);
        return receiving->receiveToBuffer(in, 65536, timeoutMs, rsp, log) || rsp.isTimeoutOnly();
    };
    const size_t rekeysBefore = kexInitsSent();
    for (int i = 0; i < 50 && kexInitsSent() == rekeysBefore; ++i)
        ASSERT_TRUE(receive(100)) << codectest::logText(log);
    ASSERT_GT(kexInitsSent(), rekeysBefore) << sshd_->output();
    for (int i = 0; i < 5; ++i) // the KEXINIT is read meanwhile
        ASSERT_TRUE(receive(100)) << codectest::logText(log);
    EXPECT_NE(codectest::logText(log).find("Received KEXINIT from server..."), std::string::npos);
    EXPECT_EQ(codectest::logText(log).find("rekeyStart failed."), std::string::npos) << codectest::logText(log);
    EXPECT_TRUE(in.isEmpty());

    ASSERT_TRUE(link.hold(false));
    const std::string line = "through after the stall\n";
    ASSERT_TRUE(receiving->sendAllBytes(reinterpret_cast<const uint8_t *>(line.data()),
                                        static_cast<uint32_t>(line.size()), 10000, log, sp))
        << codectest::logText(log);
    for (int i = 0; i < 20 && in.getSize() < line.size(); ++i)
        ASSERT_TRUE(receive(500)) << codectest::logText(log);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(in.getData()), in.getSize()), line)
        << "the key exchange was dropped: nothing moves on the connection";
    uint32_t more = 0;
    EXPECT_TRUE(sending->sendBytes(upload.data() + uploaded, static_cast<uint32_t>(upload.size()) - uploaded, 0, false,
                                   10000, &more, log, sp))
        << codectest::logText(log);
    EXPECT_TRUE(receiving->closeConnection(false, true, 5000, log, nullptr, false));
    EXPECT_TRUE(sending->sshCloseTunnel(sp, log));
}
