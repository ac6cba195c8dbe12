// The channel pool's edge cases on records the test makes, and the process-wide channel numbers
// of transports opening channels in several threads.

#include "common/codectest.h"
#include "common/testsupport.h"
#include "sdk/core/logger.h"
#include "sdk/ssh/sshchannel.h"
#include "sdk/ssh/sshchannelpool.h"
#include "sdk/ssh/sshwire.h"
#include "ssh/sshtest.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

using namespace sarvik;

namespace {

SshChannel *poolRecord(uint32_t num, bool closed = false, bool sentClose = false) {
    SshChannel *ch = SshChannel::newSshChannel();
    ch->clientChannel = num;
    ch->closed = closed;
    ch->sentClose = sentClose;
    return ch;
}

// Opens n direct-tcpip channels on a transport of its own, a thread playing the server that confirms
// each; the client numbers, or fewer when an open failed.
std::vector<int> openOnOwnTransport(int n) {
    sshtest::Loopback lb;
    std::thread server([&] {
        DataBuffer open;
        for (int i = 0; i < n && lb.takePlain(open); ++i) {
            uint32_t off = 17, num = 0; // after byte 90 and the string "direct-tcpip"
            DataBuffer reply;
            if (sshParseUint32(open, off, num) && reply.appendByte(91) && sshPackUint32(num, reply) &&
                sshPackUint32(7, reply) && sshPackUint32(65536, reply) && sshPackUint32(32768, reply))
                lb.sendPlain(reply);
        }
    });
    std::vector<int> nums;
    for (int i = 0; i < n; ++i) {
        SshReadParams rp;
        rp.idleTimeoutMs = 10000;
        int num = -1;
        uint32_t code = 0;
        StringBuffer reason;
        bool lost = false;
        if (!lb.transport.openDirectTcpChannel("h", 1, 32768, rp, lb.sp, lb.log, num, code, reason, lost)) break;
        nums.push_back(num);
    }
    lb.closePeer();
    server.join();
    return nums;
}

} // namespace

TEST(ChannelPool, CheckoutFindsOpenRecordsFirstAndNeverMinusOne) {
    ChannelPool pool;
    _svLogger log;
    SshChannel *closedOne = poolRecord(7, true);
    pool.addOpenChannel(closedOne);
    pool.moveClosedChannels(log); // closed, CLOSE not answered: kept in the closed list
    SshChannel *openOne = poolRecord(7);
    pool.addOpenChannel(openOne);
    EXPECT_EQ(pool.checkoutChannel(-1), nullptr);
    {
        SshChannelReturn held(pool, pool.checkoutChannel(7));
        EXPECT_EQ(held.channel(), openOne);
        EXPECT_EQ(openOne->checkoutCount, 1);
    }
    EXPECT_EQ(openOne->checkoutCount, 0);
    pool.returnChannel(openOne); // already 0: stays 0
    EXPECT_EQ(openOne->checkoutCount, 0);
    EXPECT_EQ(pool.checkoutOpenChannel(8), nullptr);
    EXPECT_TRUE(pool.isOpen(7));
}

TEST(ChannelPool, ReleaseAndTidyDeleteOnlyUnusedRecords) {
    struct Case {
        const char *what;
        bool closed, sentClose, marked, checkedOut;
        bool heldAfterTidy;
    };
    const Case cases[] = {
        {"closed both ways, unused: deleted at once", true, true, false, false, false},
        {"server's CLOSE not answered: kept", true, false, false, false, true},
        {"given up and closed by the server: deleted", true, false, true, false, false},
        {"closed both ways but checked out: kept", true, true, false, true, true},
        {"still open: kept", false, false, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ChannelPool pool;
        _svLogger log;
        SshChannel *ch = poolRecord(5, c.closed, c.sentClose);
        ch->markedForRelease = c.marked;
        pool.addOpenChannel(ch);
        SshChannel *out = c.checkedOut ? pool.checkoutChannel(5) : nullptr;
        pool.moveClosedChannels(log);
        EXPECT_EQ(pool.holds(5), c.heldAfterTidy);
        if (out) {
            EXPECT_TRUE(out->releasePending || !c.closed);
            pool.returnChannel(out);
        }
    }
}

TEST(ChannelPool, MarkForReleaseDefersRecordsInUse) {
    ChannelPool pool;
    _svLogger log;
    // Only in the open list: flagged, nothing deleted.
    pool.addOpenChannel(poolRecord(1));
    EXPECT_TRUE(pool.markForRelease(1));
    EXPECT_TRUE(pool.holds(1));
    EXPECT_FALSE(pool.markForRelease(-1));
    EXPECT_FALSE(pool.markForRelease(99));

    // In the closed list and checked out: pending, then deleted by a release of another number once
    // the checkout is back.
    pool.addOpenChannel(poolRecord(2, true));
    pool.moveClosedChannels(log);
    SshChannel *inUse = pool.checkoutChannel(2);
    ASSERT_NE(inUse, nullptr);
    EXPECT_TRUE(pool.markForRelease(2));
    EXPECT_TRUE(inUse->releasePending);
    EXPECT_TRUE(pool.holds(2));
    pool.returnChannel(inUse);
    EXPECT_FALSE(pool.markForRelease(3));
    EXPECT_FALSE(pool.holds(2));
}

// Transports in different threads draw from one sequence.
TEST(SshChannelNumbers, TransportsInTwoThreadsNeverShareANumber) {
    const int kPerThread = 40;
    std::vector<int> a, b;
    std::thread t1([&] { a = openOnOwnTransport(kPerThread); });
    std::thread t2([&] { b = openOnOwnTransport(kPerThread); });
    t1.join();
    t2.join();
    ASSERT_EQ(a.size(), static_cast<size_t>(kPerThread));
    ASSERT_EQ(b.size(), static_cast<size_t>(kPerThread));
    std::set<int> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    EXPECT_EQ(all.size(), 2u * kPerThread);
    EXPECT_GE(*all.begin(), 100);
}
