// Channels over a transport whose server the test plays with plain packets: the channel parsers,
// opening, the send chunks and windows, the dispatch of data, requests and closes, and the receive
// window with its pickups.

#include "common/codectest.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"
#include "ssh/sshtest.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace sarvik;

namespace {

// A channel message from a type byte and fields in order.
struct ChanMsg {
    explicit ChanMsg(uint8_t type) : bytes(1, static_cast<char>(type)) {}
    ChanMsg &str(const std::string &s) {
        u32(static_cast<uint32_t>(s.size()));
        bytes += s;
        return *this;
    }
    ChanMsg &u32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            bytes += static_cast<char>((v >> shift) & 0xff);
        return *this;
    }
    ChanMsg &flag(bool b) {
        bytes += static_cast<char>(b ? 1 : 0);
        return *this;
    }
    const DataBuffer &db() {
        built.clear();
        (void)built.append(bytes.data(), bytes.size());
        return built;
    }
    std::string bytes;
    DataBuffer built;
};

// The bytes as a buffer for the length of an expression.
struct WireBytes {
    explicit WireBytes(const std::string &s) { (void)db.append(s.data(), s.size()); }
    DataBuffer db;
};

uint32_t u32At(const DataBuffer &msg, uint32_t off) {
    uint32_t v = 0;
    (void)sshParseUint32(msg, off, v);
    return v;
}

const uint32_t kServerChannel = 7;

// A transport with a direct-tcpip channel the test's server confirmed.
struct ChannelBench {
    explicit ChannelBench(int peerRcvBuf = 0) : lb(peerRcvBuf) {}
    // Opens a channel; the server answers the CHANNEL_OPEN with answer(client number).
    template <class Answer> bool open(Answer answer, uint32_t maxPacket = 32768) {
        std::thread server([&] {
            if (!lb.takePlain(openMsg)) return;
            // byte 90, string "direct-tcpip", then our number
            lb.sendPlain(WireBytes(answer(u32At(openMsg, 17))).db);
        });
        SshReadParams rp;
        rp.idleTimeoutMs = 10000;
        bool lost = false;
        const bool ok = lb.transport.openDirectTcpChannel("db.example", 5432, maxPacket, rp, lb.sp, lb.log, channel,
                                                          failCode, failReason, lost);
        server.join();
        return ok;
    }
    bool openWith(uint32_t window, uint32_t serverMax, uint32_t ourMax = 32768) {
        return open(
            [&](uint32_t num) { return ChanMsg(91).u32(num).u32(kServerChannel).u32(window).u32(serverMax).bytes; },
            ourMax);
    }
    // A second channel on the same transport (the server's number 8); its number, -1 when refused.
    int openSecond() {
        std::thread server([&] {
            DataBuffer msg;
            if (lb.takePlain(msg)) lb.sendPlain(ChanMsg(91).u32(u32At(msg, 17)).u32(8).u32(65536).u32(32768).db());
        });
        SshReadParams rp;
        rp.idleTimeoutMs = 10000;
        uint32_t code = 0;
        StringBuffer reason;
        bool lost = false;
        int second = -1;
        if (!lb.transport.openDirectTcpChannel("h", 1, 32768, rp, lb.sp, lb.log, second, code, reason, lost))
            second = -1;
        server.join();
        return second;
    }
    SshChannel &record() {
        SshChannel *ch = lb.transport.m_channels.checkoutChannel(channel);
        lb.transport.m_channels.returnChannel(ch);
        return *ch;
    }
    std::string log() { return codectest::logText(lb.log); }
    // The types of every packet the client sent so far.
    std::vector<int> sentTypes() {
        std::vector<int> types;
        DataBuffer p;
        while (lb.clientSentMore() && lb.takePlain(p))
            types.push_back(p.getSize() ? p.getData()[0] : -1);
        return types;
    }

    sshtest::Loopback lb;
    int channel = -1;
    uint32_t failCode = 0;
    StringBuffer failReason;
    DataBuffer openMsg;
};

// Time moves a second whenever it is read.
class SteppingClock : public platform::ManualClock {
public:
    uint64_t nowMs() override {
        advance(1000);
        return ManualClock::nowMs();
    }
};

} // namespace

TEST(SshChannelMessages, ParsersReadFieldsInOrder) {
    _svLogger log;
    SshChannel ch;
    ASSERT_TRUE(parseChannelOpenConfirmation(ChanMsg(91).u32(100).u32(9).u32(5000).u32(35000).db(), ch, log));
    EXPECT_EQ(ch.serverChannel, 9u);
    EXPECT_EQ(ch.serverWinSize, 5000u);
    EXPECT_EQ(ch.serverMaxPacketSize, 35000u);

    struct Truncated {
        std::string msg;
        const char *error;
    };
    const Truncated cut[] = {
        {ChanMsg(92).u32(100).bytes, "Error parsing channel open response (1)"},
        {ChanMsg(91).bytes, "Error parsing channel open response (2)"},
        {ChanMsg(91).u32(100).u32(9).bytes, "Error parsing channel open response (4)"},
        {ChanMsg(91).u32(100).u32(9).u32(5000).bytes, "Error parsing channel open response (5)"},
    };
    for (const Truncated &c : cut) {
        SshChannel fresh;
        _svLogger l;
        EXPECT_FALSE(parseChannelOpenConfirmation(WireBytes(c.msg).db, fresh, l));
        EXPECT_NE(codectest::logText(l).find(c.error), std::string::npos) << codectest::logText(l);
        EXPECT_EQ(fresh.serverMaxPacketSize, 0u);
    }

    uint32_t code = 9, num = 0, len = 0, type = 0, status = 0;
    StringBuffer text;
    ASSERT_TRUE(
        parseChannelOpenFailure(ChanMsg(92).u32(100).u32(2).str("connect failed").str("en").db(), code, text, log));
    EXPECT_EQ(code, 2u);
    EXPECT_STREQ(text.getString(), "connect failed");
    EXPECT_FALSE(parseChannelOpenFailure(ChanMsg(92).u32(100).u32(1).db(), code, text, log));

    DataBuffer data;
    ASSERT_TRUE(parseChannelData(ChanMsg(94).u32(101).str("abc").db(), num, data, len, log));
    EXPECT_EQ(num, 101u);
    EXPECT_EQ(len, 3u);
    EXPECT_FALSE(parseChannelData(ChanMsg(94).u32(101).u32(10).db(), num, data, len, log)); // shorter than it says
    EXPECT_EQ(data.getSize(), 3u);
    ASSERT_TRUE(parseChannelDataLength(ChanMsg(94).u32(102).u32(70000).db(), num, len, log));
    EXPECT_EQ(len, 70000u);
    _svLogger wrongType;
    EXPECT_FALSE(parseChannelDataLength(ChanMsg(95).u32(1).u32(1).db(), num, len, wrongType));
    EXPECT_NE(codectest::logText(wrongType).find("Parsing MSG_CHANNEL_DATA length failed."), std::string::npos);
    ASSERT_TRUE(parseChannelExtendedData(ChanMsg(95).u32(103).u32(1).str("err").db(), num, type, data, len, log));
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(data.getSize(), 6u);

    bool reply = false;
    ASSERT_TRUE(
        parseExitStatus(ChanMsg(98).u32(104).str("exit-status").flag(false).u32(3).db(), num, text, reply, status));
    EXPECT_EQ(status, 3u);
    EXPECT_FALSE(parseChannelRequest(ChanMsg(98).u32(104).str("env").db(), num, text, reply));
    ASSERT_TRUE(parseExitSignal(
        ChanMsg(98).u32(104).str("exit-signal").flag(false).str("KILL").flag(true).str("gone").db(), ch, log));
    EXPECT_STREQ(ch.signalName.getString(), "KILL");
    EXPECT_TRUE(ch.coreDumped && ch.exitSignalReceived);

    struct NumCase {
        std::string msg;
        int num;
    };
    const NumCase nums[] = {{std::string("\x5e\x00\x00", 3), -1},
                            {ChanMsg(90).u32(5).bytes, -1},
                            {ChanMsg(94).u32(5).bytes, 5},
                            {ChanMsg(100).u32(6).bytes, 6}};
    for (const NumCase &c : nums)
        EXPECT_EQ(channelNumOfMessage(WireBytes(c.msg).db), c.num);
}

TEST(SshChannelOpen, DirectTcpCarriesTheOriginatorAndNumbersFollowOn) {
    ChannelBench b;
    ASSERT_TRUE(b.lb.connected());
    ASSERT_TRUE(b.openWith(5000, 35000)) << b.log();
    uint32_t off = 0, num = 0, window = 0, maxPacket = 0, port = 0, originPort = 0;
    uint8_t type = 0;
    StringBuffer chType, host, origin;
    ASSERT_TRUE(sshParseByte(b.openMsg, off, type) && sshParseString(b.openMsg, off, chType) &&
                sshParseUint32(b.openMsg, off, num) && sshParseUint32(b.openMsg, off, window) &&
                sshParseUint32(b.openMsg, off, maxPacket) && sshParseString(b.openMsg, off, host) &&
                sshParseUint32(b.openMsg, off, port) && sshParseString(b.openMsg, off, origin) &&
                sshParseUint32(b.openMsg, off, originPort));
    EXPECT_EQ(off, b.openMsg.getSize());
    EXPECT_EQ(type, 90);
    EXPECT_STREQ(chType.getString(), "direct-tcpip");
    EXPECT_EQ(static_cast<int>(num), b.channel);
    EXPECT_GE(num, 100u);
    EXPECT_EQ(window, 2097152u);
    EXPECT_EQ(maxPacket, 32768u);
    EXPECT_STREQ(host.getString(), "db.example");
    EXPECT_EQ(port, 5432u);
    EXPECT_STREQ(origin.getString(), "127.0.0.1");
    EXPECT_NE(originPort, 0u);
    EXPECT_TRUE(b.lb.transport.isChannelOpen(b.channel));
    EXPECT_EQ(b.record().serverWinSize, 5000u);

    ChannelBench next;
    ASSERT_TRUE(next.openWith(5000, 35000));
    EXPECT_GT(next.channel, b.channel); // process-wide and never reused
}

TEST(SshChannelOpen, RefusedOpens) {
    struct Case {
        const char *what;
        int answer; // 0 short confirmation, 1 confirmation with the maximum below, 2 open failure, 3 data for a
                    // channel never opened, then the confirmation
        uint32_t serverMax;
        bool ok;
        const char *line;
    };
    const Case cases[] = {
        {"confirmation ending after the window", 0, 0, false, "Error parsing channel open response (5)"},
        {"maximum packet of 64", 1, 64, false, "leaves no room for data"},
        {"maximum packet of 65", 1, 65, true, nullptr},
        {"connect failed", 2, 0, false, "Server says the connect failed"},
        {"data for another channel first", 3, 35000, true, "Ignored a message for a channel that is not open."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChannelBench b;
        const bool ok = b.open([&](uint32_t num) {
            switch (c.answer) {
            case 0:
                return ChanMsg(91).u32(num).u32(kServerChannel).u32(5000).bytes;
            case 1:
                return ChanMsg(91).u32(num).u32(kServerChannel).u32(5000).u32(c.serverMax).bytes;
            case 2:
                return ChanMsg(92).u32(num).u32(2).str("no route").str("").bytes;
            default:
                b.lb.sendPlain(WireBytes(ChanMsg(94).u32(num + 1000).str("x").bytes).db);
                return ChanMsg(91).u32(num).u32(kServerChannel).u32(5000).u32(c.serverMax).bytes;
            }
        });
        EXPECT_EQ(ok, c.ok) << b.log();
        EXPECT_EQ(b.channel >= 100, c.ok);
        if (c.line) {
            EXPECT_NE(b.log().find(c.line), std::string::npos) << b.log();
        }
        if (c.answer == 2) {
            EXPECT_EQ(b.failCode, 2u);
            EXPECT_STREQ(b.failReason.getString(), "no route");
        }
        if (c.answer == 1 && !c.ok) {
            // The server's end is closed, not left dangling.
            EXPECT_EQ(b.sentTypes(), std::vector<int>{97});
        }
    }
}

// Packets are as large as the smaller of the two ends' maximum packet sizes allows, whatever pieces
// the caller writes in (a socket's send-everything writes 2,048 bytes at a time).
TEST(SshChannelSend, ChunksFollowTheSmallerMaximum) {
    struct Case {
        uint32_t ourMax, callerChunk, serverMax, total;
        std::vector<uint32_t> sizes;
    };
    const Case cases[] = {
        {32768, 2048, 35000, 100000, {32704, 32704, 32704, 1888}},
        {32768, 0, 35000, 40000, {32704, 7296}},
        {65536, 1024, 35000, 40000, {34936, 5064}},
        {500, 32768, 35000, 2000, {960, 960, 80}}, // ours is taken as at least 1 KiB
        {65536, 0, 4096, 8000, {4032, 3968}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.total);
        ChannelBench b;
        ASSERT_TRUE(b.openWith(2097152, c.serverMax, c.ourMax));
        std::vector<uint8_t> data(c.total, 0x5a);
        SshReadParams rp;
        uint32_t sent = 0;
        ASSERT_TRUE(b.lb.transport.channelSendData2(b.channel, data.data(), c.total, c.callerChunk, sent, rp, b.lb.sp,
                                                    b.lb.log));
        EXPECT_EQ(sent, c.total);
        std::vector<uint32_t> sizes;
        DataBuffer p;
        for (uint32_t got = 0; got < c.total && b.lb.takePlain(p); got += sizes.back()) {
            ASSERT_EQ(p.getData()[0], 94);
            EXPECT_EQ(u32At(p, 1), kServerChannel);
            sizes.push_back(u32At(p, 5));
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(b.record().serverWinSize, 2097152u - c.total);
    }
}

// A window smaller than a packet splits the data, and a peer that grants window in small steps
// still gets every byte, in order, never more than it granted.
TEST(SshChannelSend, SmallWindowStepsCarryEveryByteInOrder) {
    const uint32_t kTotal = 120000, kFirstWindow = 3000, kStep = 1500, kBigGrant = 100000;
    ChannelBench b;
    ASSERT_TRUE(b.openWith(kFirstWindow, 35000));
    std::vector<uint8_t> data(kTotal);
    for (uint32_t i = 0; i < kTotal; ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::string got;
    std::vector<uint32_t> sizes;
    bool overran = false;
    std::thread server([&] {
        const uint32_t channel = static_cast<uint32_t>(b.channel);
        uint64_t window = kFirstWindow;
        bool bigGranted = false;
        DataBuffer p;
        while (got.size() < kTotal && b.lb.takePlain(p)) {
            if (p.getSize() < 9 || p.getData()[0] != 94) continue;
            const uint32_t n = u32At(p, 5);
            overran = overran || n > window || p.getSize() != 9 + n;
            window -= std::min<uint64_t>(n, window);
            sizes.push_back(n);
            got.append(reinterpret_cast<const char *>(p.getData()) + 9, n);
            // What was taken comes back in small adjusts; once, a grant larger than a packet.
            for (uint32_t back = n; back > 0; back -= std::min(back, kStep)) {
                b.lb.sendPlain(ChanMsg(93).u32(channel).u32(std::min(back, kStep)).db());
                window += std::min(back, kStep);
            }
            if (!bigGranted && got.size() >= 20000) {
                bigGranted = true;
                b.lb.sendPlain(ChanMsg(93).u32(channel).u32(kBigGrant).db());
                window += kBigGrant;
            }
        }
    });
    SshReadParams rp;
    rp.idleTimeoutMs = 10000;
    uint32_t count = 0;
    const bool sent =
        b.lb.transport.channelSendData2(b.channel, data.data(), kTotal, 2048, count, rp, b.lb.sp, b.lb.log);
    server.join();
    ASSERT_TRUE(sent) << b.log();
    EXPECT_EQ(count, kTotal);
    EXPECT_FALSE(overran) << "a packet went past the granted window";
    ASSERT_EQ(got.size(), kTotal);
    EXPECT_EQ(got, std::string(data.begin(), data.end()));
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.front(), kFirstWindow);
    EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 32704u) << "full packets once the window allows";
}

TEST(SshChannelSend, WindowAdjustsSaturateAndAStuckWindowEndsOnlyTheSend) {
    ChannelBench b;
    ASSERT_TRUE(b.openWith(5000, 35000));
    std::vector<uint8_t> data(20000, 1);
    // An adjust that would pass 2^32-1 stops there.
    b.lb.sendPlain(ChanMsg(93).u32(static_cast<uint32_t>(b.channel)).u32(0xFFFFFFFF).db());
    SshReadParams poll;
    poll.channelNum = b.channel;
    EXPECT_FALSE(b.lb.transport.readChannelData(b.channel, poll, b.lb.sp, b.lb.log)); // nothing but the adjust
    EXPECT_EQ(b.record().serverWinSize, 0xFFFFFFFFu);
    b.record().serverWinSize = 5000;

    {
        SteppingClock clock;
        platform::ScopedClock scoped(&clock);
        SshReadParams rp; // poll reads: the wait is the window rule's, on the test's clock
        uint32_t sent = 0;
        EXPECT_FALSE(
            b.lb.transport.channelSendData2(b.channel, data.data(), 20000, 32768, sent, rp, b.lb.sp, b.lb.log));
        EXPECT_NE(b.log().find("No WINDOW_ADJUST seems to be coming..."), std::string::npos) << b.log();
        EXPECT_EQ(sent, 5000u) << "what the window took went out";
    }
    DataBuffer p;
    ASSERT_TRUE(b.lb.takePlain(p));
    EXPECT_EQ(u32At(p, 5), 5000u);
    // The stall is the channel's: the connection and the channel's reads go on.
    EXPECT_TRUE(b.lb.transport.isConnected(b.lb.log));
    b.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str("still here").db());
    DataBuffer dest;
    SshReadParams rp;
    rp.idleTimeoutMs = 10000;
    rp.output = &dest;
    ASSERT_TRUE(b.lb.transport.readChannelData(b.channel, rp, b.lb.sp, b.lb.log)) << b.log();
    EXPECT_TRUE(dest.equalsBytes("still here", 10));
}

namespace {

// Reads until the client's packets of the given types, in order, have come (bounded waits); their
// channel-data bytes are counted.
bool takeTypes(sshtest::Loopback &lb, const std::vector<int> &types, uint32_t &dataBytes) {
    DataBuffer p;
    for (int want : types) {
        do {
            p.clear();
            if (!lb.takePlain(p)) return false;
            if (p.getData()[0] == 94) dataBytes += u32At(p, 5);
        } while (p.getData()[0] == 94 && want != 94);
        if (p.getData()[0] != want) return false;
    }
    return true;
}

uint32_t msSince(uint32_t start) {
    return platform::getTickCount() - start;
}

} // namespace

// Packets under a batch's worth are held until the send waits for the window, and written then. A
// write that times out there ends the send at once, its count what went into packets; the wait does
// not go on. The stream stays whole: the next write, once the server reads again, takes the rest
// out first.
TEST(SshChannelSend, AWriteTimedOutAsTheWindowWaitBeginsEndsTheSendAndTheNextWriteFinishesIt) {
    ChannelBench b(4096); // the peer reads nothing and little backs up in its socket
    ASSERT_TRUE(b.openWith(60000, 35000));
    b.lb.transport.setSoSndBuf(8192, b.lb.log);
    b.lb.transport.setIdleTimeout(200);
    std::vector<uint8_t> data(100000, 7);
    {
        SteppingClock clock; // the send's own time-out passes at once
        platform::ScopedClock scoped(&clock);
        SshReadParams rp;
        rp.idleTimeoutMs = rp.sendWaitMs = 5000;
        uint32_t sent = 1;
        EXPECT_FALSE(
            b.lb.transport.channelSendData2(b.channel, data.data(), 100000, 32768, sent, rp, b.lb.sp, b.lb.log));
        EXPECT_EQ(sent, 60000u) << "the whole window went into packets";
    }
    EXPECT_NE(b.log().find("Timed out writing to the SSH connection"), std::string::npos) << b.log();
    EXPECT_EQ(b.log().find("No WINDOW_ADJUST seems to be coming..."), std::string::npos);
    EXPECT_TRUE(b.lb.transport.isConnected(b.lb.log));
    uint32_t dataBytes = 0;
    bool whole = false;
    std::thread server([&] { whole = takeTypes(b.lb, {94, 2}, dataBytes); });
    EXPECT_TRUE(b.lb.transport.sendIgnore(DataBuffer(), b.lb.sp, b.lb.log)) << b.log();
    server.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(dataBytes, 60000u);
}

TEST(SshChannelDispatch, DataLandsWhereTheReadSaysAndChargesItsChannel) {
    ChannelBench a;
    ASSERT_TRUE(a.openWith(65536, 32768));
    const int second = a.openSecond();
    ASSERT_GT(second, a.channel);
    SshTransportImpl &t = a.lb.transport;
    SshChannel *other = t.m_channels.checkoutChannel(second);
    t.m_channels.returnChannel(other);

    // Reading the first channel into a destination: the second's data goes to its pickup.
    a.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(second)).str("for-second").db());
    a.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(a.channel)).str("for-first").db());
    DataBuffer dest;
    SshReadParams rp;
    rp.idleTimeoutMs = 10000;
    rp.channelNum = a.channel;
    rp.output = &dest;
    ASSERT_TRUE(t.readChannelData(a.channel, rp, a.lb.sp, a.lb.log)) << a.log();
    EXPECT_TRUE(dest.equalsBytes("for-first", 9));
    EXPECT_TRUE(other->m_dataPickup.equalsBytes("for-second", 10));
    EXPECT_EQ(other->clientWindow, 2097152u - 10);

    // With no expected channel, a destination does not take anyone's data.
    a.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(a.channel)).str("parked").db());
    SshReadParams any;
    any.idleTimeoutMs = 10000;
    any.output = &dest;
    ASSERT_TRUE(t.sshReadMessage(any, a.lb.sp, a.lb.log));
    EXPECT_TRUE(a.record().m_dataPickup.equalsBytes("parked", 6));
    // A later read hands the pickup over without touching the network.
    dest.clear();
    ASSERT_TRUE(t.readChannelData(a.channel, rp, a.lb.sp, a.lb.log));
    EXPECT_TRUE(dest.equalsBytes("parked", 6));
    EXPECT_TRUE(a.sentTypes().empty());

    // Data parked while no read named the channel (a send's drain) goes before data that arrives
    // straight for a read with a destination: the stream keeps its order.
    a.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(a.channel)).str("first,").db());
    ASSERT_TRUE(t.sshReadMessage(any, a.lb.sp, a.lb.log));
    a.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(a.channel)).str("second").db());
    dest.clear();
    ASSERT_TRUE(t.sshReadMessage(rp, a.lb.sp, a.lb.log));
    EXPECT_TRUE(dest.equalsBytes("first,second", 12))
        << std::string(reinterpret_cast<const char *>(dest.getData()), dest.getSize());
    EXPECT_TRUE(a.record().m_dataPickup.isEmpty());
}

TEST(SshChannelDispatch, ReceiveWindowRefillsOnlyForDataTaken) {
    struct Case {
        const char *what;
        uint32_t windowBefore, bytes;
        bool toDestination;
        uint32_t adjust; // 0: none sent
    };
    const Case cases[] = {
        {"falls to 107,232", 140000, 32768, true, 1989920},
        {"stays at 167,232", 200000, 32768, true, 0},
        {"parked: only what readers took before", 140000, 32768, false, 1957152},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChannelBench b;
        ASSERT_TRUE(b.openWith(65536, 32768));
        b.record().clientWindow = c.windowBefore;
        b.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str(std::string(c.bytes, 'd')).db());
        DataBuffer dest;
        SshReadParams rp;
        rp.idleTimeoutMs = 10000;
        rp.channelNum = b.channel;
        rp.output = c.toDestination ? &dest : nullptr;
        ASSERT_TRUE(b.lb.transport.readChannelData(b.channel, rp, b.lb.sp, b.lb.log)) << b.log();
        DataBuffer p;
        if (c.adjust == 0) {
            EXPECT_FALSE(b.lb.clientSentMore());
            continue;
        }
        ASSERT_TRUE(b.lb.takePlain(p));
        EXPECT_EQ(p.getData()[0], 93);
        EXPECT_EQ(u32At(p, 5), c.adjust);
    }
}

TEST(SshChannelDispatch, UnreadDataHoldsTheWindowAndOverflowClosesTheChannel) {
    ChannelBench b;
    ASSERT_TRUE(b.openWith(65536, 32768));
    SshTransportImpl &t = b.lb.transport;
    // The whole window arrives with no reader: nothing is granted again.
    for (int i = 0; i < 64; ++i)
        b.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str(std::string(32768, 'w')).db());
    SshReadParams any;
    any.idleTimeoutMs = 10000;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(t.sshReadMessage(any, b.lb.sp, b.lb.log)) << b.log();
    EXPECT_EQ(b.record().clientWindow, 0u);
    EXPECT_EQ(b.record().m_dataPickup.getSize(), 2097152u);
    EXPECT_TRUE(b.sentTypes().empty());

    // One byte more than the window: dropped, and the channel is closed; its reader has what came
    // within the window, then the error.
    b.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str("!").db());
    EXPECT_TRUE(t.sshReadMessage(any, b.lb.sp, b.lb.log));
    EXPECT_EQ(b.sentTypes(), std::vector<int>{97});
    EXPECT_TRUE(b.record().sentClose);
    DataBuffer dest;
    SshReadParams rp;
    rp.idleTimeoutMs = 10000;
    rp.output = &dest;
    EXPECT_TRUE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log));
    EXPECT_EQ(dest.getSize(), 2097152u);
    EXPECT_FALSE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log));
    EXPECT_NE(b.log().find("Received more channel data than the receive window allows."), std::string::npos);
}

// A peer's fault on one channel, or a message for a channel number never opened, is never an error
// on another channel's read (RFC 4254 section 5.2 lets the receiver drop data past the window).
TEST(SshChannelDispatch, AnotherChannelsFaultNeverFailsThisChannelsRead) {
    struct Case {
        const char *what;
        bool overrun; // the second channel is overrun, else data comes for a channel never opened
    };
    for (const Case c : {Case{"data for channel 4242", false}, Case{"the second channel overrun", true}}) {
        SCOPED_TRACE(c.what);
        ChannelBench a;
        ASSERT_TRUE(a.openWith(65536, 32768));
        const int second = a.openSecond();
        ASSERT_GE(second, 0);
        SshTransportImpl &t = a.lb.transport;
        const uint32_t target = c.overrun ? static_cast<uint32_t>(second) : 4242;
        if (c.overrun) {
            SshChannel *other = t.m_channels.checkoutChannel(second);
            other->clientWindow = 4;
            t.m_channels.returnChannel(other);
        }
        // Two packets for the faulty number: each used to fail a read.
        for (int i = 0; i < 2; ++i)
            a.lb.sendPlain(ChanMsg(94).u32(target).str("too much").db());
        a.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(a.channel)).str("healthy").db());
        DataBuffer dest;
        SshReadParams rp;
        rp.idleTimeoutMs = 10000;
        rp.output = &dest;
        ASSERT_TRUE(t.readChannelData(a.channel, rp, a.lb.sp, a.lb.log)) << a.log();
        EXPECT_TRUE(dest.equalsBytes("healthy", 7));
        if (!c.overrun) continue;
        EXPECT_EQ(a.sentTypes(), std::vector<int>{97}) << "the overrun channel is closed, once";
        SshReadParams secondRp;
        secondRp.idleTimeoutMs = 10000;
        secondRp.output = &dest;
        EXPECT_FALSE(t.readChannelData(second, secondRp, a.lb.sp, a.lb.log));
        EXPECT_NE(a.log().find("Received more channel data than the receive window allows."), std::string::npos);
    }
}

TEST(SshChannelDispatch, ReaderTakingParkedDataGrantsItAgain) {
    ChannelBench b;
    ASSERT_TRUE(b.openWith(65536, 32768));
    for (int i = 0; i < 63; ++i)
        b.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str(std::string(32768, 'w')).db());
    SshReadParams any;
    any.idleTimeoutMs = 10000;
    for (int i = 0; i < 63; ++i)
        ASSERT_TRUE(b.lb.transport.sshReadMessage(any, b.lb.sp, b.lb.log));
    EXPECT_TRUE(b.sentTypes().empty());
    DataBuffer dest;
    SshReadParams rp;
    rp.output = &dest;
    ASSERT_TRUE(b.lb.transport.readChannelData(b.channel, rp, b.lb.sp, b.lb.log));
    EXPECT_EQ(dest.getSize(), 63u * 32768);
    DataBuffer p;
    ASSERT_TRUE(b.lb.takePlain(p));
    EXPECT_EQ(p.getData()[0], 93);
    EXPECT_EQ(u32At(p, 5), 63u * 32768);
    EXPECT_EQ(b.record().clientWindow, 2097152u);
}

TEST(SshChannelDispatch, RequestsAndTheCloseHandshake) {
    ChannelBench b;
    ASSERT_TRUE(b.openWith(65536, 32768));
    SshTransportImpl &t = b.lb.transport;
    const auto num = static_cast<uint32_t>(b.channel);
    b.lb.sendPlain(ChanMsg(98).u32(num).str("keepalive@openssh.com").flag(true).db());
    b.lb.sendPlain(ChanMsg(98).u32(num).str("env").flag(true).str("A").str("b").db());
    b.lb.sendPlain(ChanMsg(98).u32(num).str("exit-status").flag(false).u32(3).db());
    SshReadParams rp;
    rp.idleTimeoutMs = 10000;
    rp.channelNum = b.channel;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log)) << b.log();
    EXPECT_TRUE(rp.exitStatusReceived);
    EXPECT_EQ(rp.exitStatus, 3);
    // IGNORE then a refusal for the keep-alive; a refusal for "env"; nothing for exit-status.
    std::vector<int> sent;
    DataBuffer p;
    for (int i = 0; i < 3 && b.lb.takePlain(p); ++i) {
        sent.push_back(p.getData()[0]);
        if (p.getData()[0] == 100) {
            EXPECT_EQ(u32At(p, 1), kServerChannel);
        }
    }
    EXPECT_EQ(sent, (std::vector<int>{2, 100, 100}));

    // The server closes first: answered at once, and our close sends nothing more.
    b.lb.sendPlain(ChanMsg(97).u32(num).db());
    ASSERT_TRUE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log));
    EXPECT_TRUE(rp.channelClosed);
    EXPECT_TRUE(b.record().closed && b.record().sentClose);
    EXPECT_EQ(b.sentTypes(), std::vector<int>{97});
    bool lost = true;
    EXPECT_TRUE(t.closeChannel(b.channel, &lost, rp, b.lb.sp, b.lb.log));
    EXPECT_FALSE(lost);
    EXPECT_TRUE(b.sentTypes().empty());
    t.tidyChannels(b.lb.log);
    EXPECT_FALSE(t.m_channels.holds(b.channel)); // closed both ways: gone
    SshReadParams after;
    EXPECT_TRUE(t.readChannelData(b.channel, after, b.lb.sp, b.lb.log));
    EXPECT_TRUE(after.channelGone);
}

TEST(SshChannelDispatch, OurCloseWaitsForTheServersAndDiscardsLateData) {
    ChannelBench b;
    ASSERT_TRUE(b.openWith(65536, 32768));
    const auto num = static_cast<uint32_t>(b.channel);
    b.lb.sendPlain(ChanMsg(94).u32(num).str("late").db());
    b.lb.sendPlain(ChanMsg(96).u32(num).db());
    b.lb.sendPlain(ChanMsg(97).u32(num).db());
    DataBuffer dest;
    SshReadParams rp;
    rp.idleTimeoutMs = 10000;
    rp.output = &dest;
    bool lost = true;
    EXPECT_TRUE(b.lb.transport.closeChannel(b.channel, &lost, rp, b.lb.sp, b.lb.log)) << b.log();
    EXPECT_FALSE(lost);
    EXPECT_TRUE(dest.isEmpty());
    EXPECT_EQ(rp.output, &dest);
    EXPECT_EQ(b.sentTypes(), std::vector<int>{97});
    // The close itself held the record; its owner's release deletes it.
    b.lb.transport.markChannelForRelease(b.channel);
    EXPECT_FALSE(b.lb.transport.m_channels.holds(b.channel));
}

TEST(SshReadLoop, WindowAdjustIsSkippedAndTinyLimitsAreRaised) {
    sshtest::Loopback lb;
    lb.sendPlain(ChanMsg(93).u32(12345).u32(10).db()); // no such channel: passed over
    lb.sendPlain(ChanMsg(52).db());
    SshReadParams rp;
    rp.idleTimeoutMs = 10000;
    ASSERT_TRUE(lb.transport.readExpectedMessage(rp, true, lb.sp, lb.log));
    EXPECT_EQ(rp.lastMsgType, 52);
    EXPECT_NE(codectest::logText(lb.log).find("Ignored a message for a channel that is not open."), std::string::npos);

    ChannelBench b;
    ASSERT_TRUE(b.openWith(65536, 32768));
    b.lb.sendPlain(ChanMsg(93).u32(static_cast<uint32_t>(b.channel)).u32(10).db());
    b.lb.sendPlain(ChanMsg(52).db());
    SshReadParams exp;
    exp.idleTimeoutMs = 10000;
    exp.m_totalTimeoutMs_wf = 5;
    ASSERT_TRUE(b.lb.transport.readExpectedMessage(exp, true, b.lb.sp, b.lb.log));
    EXPECT_EQ(exp.lastMsgType, 52);
    EXPECT_EQ(exp.m_totalTimeoutMs_wf, 30000);
    EXPECT_EQ(b.record().serverWinSize, 65546u);
}

// A close from another thread takes the channel's send side: a send waiting for the window ends, and
// the window the server opens after our CLOSE carries no data (RFC 4254 section 5.3).
TEST(SshChannelSend, ACloseFromAnotherThreadEndsTheSendAndNothingFollowsTheClose) {
    ChannelBench b;
    ASSERT_TRUE(b.openWith(5000, 35000));
    SshTransportImpl &t = b.lb.transport;
    std::vector<uint8_t> data(100000, 3);
    uint32_t sent = 0;
    bool sendOk = true;
    SocketParams sendSp(nullptr);
    std::thread sender([&] {
        SshReadParams rp;
        rp.idleTimeoutMs = rp.sendWaitMs = 10000;
        sendOk = t.channelSendData2(b.channel, data.data(), 100000, 32768, sent, rp, sendSp, b.lb.log);
    });
    uint32_t dataBytes = 0;
    ASSERT_TRUE(takeTypes(b.lb, {94}, dataBytes)); // the window's worth: the sender now waits
    bool closed = false;
    std::thread closer([&] {
        SshReadParams rp;
        rp.idleTimeoutMs = 10000;
        SocketParams sp(nullptr);
        bool lost = false;
        closed = t.closeChannel(b.channel, &lost, rp, sp, b.lb.log);
    });
    ASSERT_TRUE(takeTypes(b.lb, {97}, dataBytes));
    // The server opens the window, and closes a moment later.
    b.lb.sendPlain(ChanMsg(93).u32(static_cast<uint32_t>(b.channel)).u32(1u << 20).db());
    usleep(200000);
    b.lb.sendPlain(ChanMsg(97).u32(static_cast<uint32_t>(b.channel)).db());
    sender.join();
    closer.join();
    EXPECT_FALSE(sendOk);
    EXPECT_EQ(sent, 5000u);
    EXPECT_TRUE(closed) << b.log();
    EXPECT_EQ(dataBytes, 5000u);
    EXPECT_TRUE(b.sentTypes().empty()) << "nothing after our CLOSE";
    EXPECT_NE(b.log().find("The channel was closed while sending."), std::string::npos) << b.log();
}

// Half a packet, then nothing for a while: a read ends by its own time-out (a poll at once) and keeps
// what came; once the rest arrives the next read has the whole packet, and the connection goes on.
TEST(SshChannelDispatch, AHalfReceivedPacketWaitsOnlyTheReadsTimeOutAndIsKept) {
    for (const uint32_t waitMs : {300u, 0u}) {
        SCOPED_TRACE(waitMs);
        ChannelBench b;
        ASSERT_TRUE(b.openWith(65536, 32768));
        SshTransportImpl &t = b.lb.transport;
        t.setIdleTimeout(20000);
        DataBuffer wire, head, rest;
        sshtest::Loopback::plainPacket(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str("whole").db(), wire);
        ASSERT_TRUE(head.append(wire.getData(), 7) && rest.append(wire.getData() + 7, wire.getSize() - 7));
        b.lb.feed(head);
        DataBuffer dest;
        SshReadParams rp;
        rp.idleTimeoutMs = waitMs;
        rp.output = &dest;
        const uint32_t start = platform::getTickCount();
        EXPECT_FALSE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log));
        EXPECT_LT(msSince(start), 5000u) << "not the idle time-out";
        EXPECT_TRUE(b.lb.sp.isTimeoutOnly()) << b.log();
        EXPECT_TRUE(t.isConnected(b.lb.log));
        b.lb.feed(rest);
        rp.idleTimeoutMs = 10000;
        ASSERT_TRUE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log)) << b.log();
        EXPECT_TRUE(dest.equalsBytes("whole", 5));
    }
}

// The server begins a key exchange and never finishes it: a send with a short time-out that meets it
// ends by that time-out, not the connection's idle time-out.
TEST(SshChannelSend, ASendThatMeetsAStalledServerRekeyEndsByItsOwnTimeOut) {
    ChannelBench b;
    ASSERT_TRUE(b.openWith(8000, 35000)); // a low window: the send first reads what is waiting
    SshTransportImpl &t = b.lb.transport;
    t.setIdleTimeout(20000);
    SshClientOffer offer;
    DataBuffer cookie, kexInit;
    ASSERT_TRUE(offer.build(StringBuffer("SSH-2.0-OpenSSH_9.2"), b.lb.log) && cookie.appendByteN(0, 16) &&
                sshBuildKexInit(offer, cookie, kexInit));
    b.lb.sendPlain(kexInit);
    std::vector<uint8_t> data(20000, 5);
    SshReadParams rp;
    rp.idleTimeoutMs = rp.sendWaitMs = 300;
    uint32_t sent = 1;
    const uint32_t start = platform::getTickCount();
    EXPECT_FALSE(t.channelSendData2(b.channel, data.data(), 20000, 32768, sent, rp, b.lb.sp, b.lb.log));
    EXPECT_LT(msSince(start), 5000u) << b.log();
    EXPECT_EQ(sent, 0u);
    EXPECT_NE(b.log().find("Timed out waiting for the server's key exchange to end."), std::string::npos) << b.log();
    EXPECT_TRUE(t.isConnected(b.lb.log));
}

// With the idle time-out off and the server reading nothing, the window adjustment a read owes is
// written within the read's own wait or left for the next write; the stream stays whole.
TEST(SshChannelDispatch, AnOwedWindowAdjustmentNeverHoldsAReadPastItsTimeOut) {
    ChannelBench b(4096); // the peer reads nothing and little backs up in its socket
    ASSERT_TRUE(b.openWith(200000, 35000));
    SshTransportImpl &t = b.lb.transport;
    t.setSoSndBuf(8192, b.lb.log);
    t.setIdleTimeout(0);
    std::vector<uint8_t> data(200000, 9);
    uint32_t sent = 0;
    SshReadParams send;
    send.idleTimeoutMs = send.sendWaitMs = 300;
    EXPECT_FALSE(t.channelSendData2(b.channel, data.data(), 200000, 32768, sent, send, b.lb.sp, b.lb.log));
    ASSERT_TRUE(t.isConnected(b.lb.log)) << b.log();
    b.record().clientWindow = kSshWindowRefillLevel + 10;
    b.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str(std::string(100, 'r')).db());
    DataBuffer dest;
    SshReadParams rp;
    rp.idleTimeoutMs = 300;
    rp.output = &dest;
    const uint32_t start = platform::getTickCount();
    EXPECT_TRUE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log)) << b.log();
    EXPECT_LT(msSince(start), 5000u);
    EXPECT_EQ(dest.getSize(), 100u);
    uint32_t dataBytes = 0;
    bool whole = false;
    std::thread server([&] { whole = takeTypes(b.lb, {94, 93, 2}, dataBytes); });
    EXPECT_TRUE(t.sendIgnore(DataBuffer(), b.lb.sp, b.lb.log)) << b.log();
    server.join();
    EXPECT_TRUE(whole);
    EXPECT_EQ(dataBytes, sent);
}

namespace {

// Fills the client's socket with a send the server never reads: what the send sealed and could not
// write stays queued, and every later write finds the socket full.
void fillClientSocket(ChannelBench &b) {
    SshTransportImpl &t = b.lb.transport;
    t.setSoSndBuf(8192, b.lb.log);
    std::vector<uint8_t> data(200000, 9);
    uint32_t sent = 0;
    SshReadParams send;
    send.idleTimeoutMs = send.sendWaitMs = 300;
    EXPECT_FALSE(t.channelSendData2(b.channel, data.data(), 200000, 32768, sent, send, b.lb.sp, b.lb.log));
    EXPECT_GT(sent, 0u);
}

} // namespace

// The socket takes nothing: a read whose data owes the server a window adjustment, and a read that
// finds nothing, each end within their own time-out on the clock the socket waits move. The owed
// write takes what is left of the read (a slice of it at most), and what it cannot write goes with
// the next write. Before, it waited the whole time-out again once the read had spent it.
TEST(SshChannelDispatch, AReadThatOwesAWindowAdjustmentEndsWithinItsTimeOut) {
    ChannelBench b(4096); // the peer reads nothing and little backs up in its socket
    ASSERT_TRUE(b.openWith(200000, 35000));
    SshTransportImpl &t = b.lb.transport;
    t.setIdleTimeout(20000);
    ASSERT_NO_FATAL_FAILURE(fillClientSocket(b));
    b.record().clientWindow = kSshWindowRefillLevel + 10;
    b.lb.sendPlain(ChanMsg(94).u32(static_cast<uint32_t>(b.channel)).str(std::string(100, 'r')).db());
    const uint32_t kTimeoutMs = 2000;
    sshtest::PollClock clock;
    for (const bool dataComes : {true, false}) {
        SCOPED_TRACE(dataComes ? "data owing an adjustment" : "nothing");
        DataBuffer dest;
        SshReadParams rp;
        rp.idleTimeoutMs = kTimeoutMs;
        rp.output = &dest;
        const uint64_t start = clock.now();
        EXPECT_EQ(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log), dataComes) << b.log();
        EXPECT_LE(clock.now() - start, kTimeoutMs + 5) << "the read outlived its time-out";
        EXPECT_EQ(dest.getSize(), dataComes ? 100u : 0u);
    }
    EXPECT_TRUE(t.isConnected(b.lb.log));
}

// The server begins a key exchange while the client's socket takes nothing, and the read that meets
// it waits a short time: the client's KEXINIT and its key exchange message are sealed and queued,
// not given up, and go out, in order, as soon as the socket takes bytes again. Before, the KEXINIT's
// write timed out within the read's slice and the exchange was dropped: the server would wait for
// the client's key exchange message for good, and every send with it.
TEST(SshChannelDispatch, AServerKeyExchangeMetWhileTheSocketIsFullGoesOn) {
    ChannelBench b(4096);
    ASSERT_TRUE(b.openWith(200000, 35000));
    SshTransportImpl &t = b.lb.transport;
    t.setIdleTimeout(20000);
    t.m_sessionLogEnabled = true;
    ASSERT_NO_FATAL_FAILURE(fillClientSocket(b));
    SshClientOffer offer;
    DataBuffer cookie, kexInit;
    ASSERT_TRUE(offer.build(StringBuffer("SSH-2.0-OpenSSH_9.2"), b.lb.log) && cookie.appendByteN(0, 16) &&
                sshBuildKexInit(offer, cookie, kexInit));
    b.lb.sendPlain(kexInit);
    DataBuffer dest;
    SshReadParams rp;
    rp.idleTimeoutMs = 300;
    rp.output = &dest;
    EXPECT_FALSE(t.readChannelData(b.channel, rp, b.lb.sp, b.lb.log)); // the exchange, then nothing
    EXPECT_TRUE(b.lb.sp.isTimeoutOnly()) << b.log();
    EXPECT_NE(b.log().find("rekey procedure successfully started..."), std::string::npos) << b.log();
    EXPECT_EQ(b.log().find("rekeyStart failed."), std::string::npos) << b.log();
    uint32_t dataBytes = 0;
    bool inOrder = false;
    std::thread server([&] { inOrder = takeTypes(b.lb, {94, 20, 30, 2}, dataBytes); });
    EXPECT_TRUE(t.sendIgnore(DataBuffer(), b.lb.sp, b.lb.log)) << b.log();
    server.join();
    EXPECT_TRUE(inOrder) << "the client's KEXINIT, then its KEX_ECDH_INIT, then the IGNORE";
}

// The server answers a channel open only once the open has given up: the channel it then opens is
// closed at once, so the server keeps none the client gave up. Before, the answer was dropped as
// one for an unknown channel and the server kept the channel until the connection ended.
TEST(SshChannelOpen, AnOpenGivenUpIsClosedWhenTheServerConfirmsItLate) {
    sshtest::Loopback lb;
    ASSERT_TRUE(lb.connected());
    DataBuffer openMsg;
    std::thread takeOpen([&] { (void)lb.takePlain(openMsg); });
    SshReadParams rp;
    rp.idleTimeoutMs = 300;
    int channel = -1;
    uint32_t code = 0;
    StringBuffer reason;
    bool lost = false;
    EXPECT_FALSE(
        lb.transport.openDirectTcpChannel("db.example", 5432, 32768, rp, lb.sp, lb.log, channel, code, reason, lost));
    takeOpen.join();
    ASSERT_GT(openMsg.getSize(), 20u);
    const uint32_t given = u32At(openMsg, 17);
    EXPECT_TRUE(lb.transport.m_channels.holds(static_cast<int>(given))) << "kept for the server's answer";

    // The late confirmation, then a second open that the server answers at once.
    lb.sendPlain(ChanMsg(91).u32(given).u32(41).u32(65536).u32(32768).db());
    std::vector<int> types;
    uint32_t closedServerChannel = 0;
    std::thread server([&] {
        DataBuffer p;
        while (types.size() < 2 && lb.takePlain(p)) {
            types.push_back(p.getData()[0]);
            if (p.getData()[0] == 97) closedServerChannel = u32At(p, 1);
            if (p.getData()[0] == 90) lb.sendPlain(ChanMsg(91).u32(u32At(p, 17)).u32(42).u32(65536).u32(32768).db());
            p.clear();
        }
    });
    int second = -1;
    rp.idleTimeoutMs = 10000;
    EXPECT_TRUE(
        lb.transport.openDirectTcpChannel("db.example", 5432, 32768, rp, lb.sp, lb.log, second, code, reason, lost))
        << codectest::logText(lb.log);
    server.join();
    EXPECT_NE(std::find(types.begin(), types.end(), 97), types.end()) << "no CLOSE for the late channel";
    EXPECT_EQ(closedServerChannel, 41u);
    // The server's CLOSE ends it on our side too; the pool then lets the record go.
    lb.sendPlain(ChanMsg(97).u32(given).db());
    SshReadParams read;
    read.idleTimeoutMs = 300;
    (void)lb.transport.readChannelData(second, read, lb.sp, lb.log);
    lb.transport.tidyChannels(lb.log);
    EXPECT_FALSE(lb.transport.m_channels.holds(static_cast<int>(given)));
    EXPECT_TRUE(lb.transport.isChannelOpen(second));
}
