// The bandwidth throttle on the manual clock, and the address texts beside glibc's.
#include <arpa/inet.h>

#include <cstring>

#include "net/nettest.h"
#include "sdk/core/progress.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/throttle.h"

using namespace sarvik;

namespace {

class AbortAfter : public ProgressEvent {
public:
    explicit AbortAfter(int n) : left_(n) {}
    void peAbortCheck(bool *abort) override {
        ++checks;
        *abort = --left_ <= 0;
    }
    int checks = 0;

private:
    int left_;
};

} // namespace

TEST(BandwidthThrottle, WaitsForTheBytesAboveTheLimit) {
    platform::ManualClock clock(100000);
    platform::ScopedClock scoped(&clock);
    LogNull log;
    BandwidthThrottle t;
    t.setMaxBytesPerSec(10000);
    // A fresh throttle counts from tick 0, so the first bytes go at once.
    EXPECT_FALSE(t.waitForBytes(20000, nullptr, log));
    EXPECT_EQ(clock.nowMs(), 100000u);
    EXPECT_FALSE(t.waitForBytes(20000, nullptr, log));
    EXPECT_EQ(clock.nowMs(), 104000u);

    // More than ten seconds of debt sleeps ten seconds.
    EXPECT_FALSE(t.waitForBytes(200000, nullptr, log));
    EXPECT_EQ(clock.nowMs(), 114000u);

    // After six seconds of silence nothing counts any more.
    clock.advance(6000);
    const uint64_t before = clock.nowMs();
    EXPECT_FALSE(t.waitForBytes(5000, nullptr, log));
    EXPECT_EQ(clock.nowMs(), before);
}

TEST(BandwidthThrottle, SleepsInHeartbeatStepsAndStopsOnAbort) {
    platform::ManualClock clock(100000);
    platform::ScopedClock scoped(&clock);
    LogNull log;
    AbortAfter ev(3);
    ProgressMonitor pm(&ev, 500, 100, 0);
    BandwidthThrottle t;
    t.setMaxBytesPerSec(10000);
    EXPECT_FALSE(t.waitForBytes(20000, &pm, log));
    EXPECT_TRUE(t.waitForBytes(20000, &pm, log)); // 4,000 ms in 500 ms steps; aborted at the third check
    EXPECT_EQ(clock.nowMs(), 101500u);
}

TEST(BandwidthThrottle, AdjustmentsCorrectTheLastBucket) {
    platform::ManualClock clock(100000);
    platform::ScopedClock scoped(&clock);
    LogNull log;
    BandwidthThrottle t;
    t.setMaxBytesPerSec(1000000);
    t.adjustCurrent(-10); // nothing charged yet: no bucket to correct
    EXPECT_EQ(t.chargedBytes(), 0);
    t.waitForBytes(4096, nullptr, log);
    t.adjustCurrent(100 - 4096); // a receive of 100 bytes
    EXPECT_EQ(t.chargedBytes(), 100);
    t.adjustCurrent(-5000);
    EXPECT_EQ(t.chargedBytes(), 0);
}

TEST(AddressText, Ipv4ParsingBesideInetPton) {
    // Where the two differ, leading zeros: glibc refuses them, we read them as decimal.
    struct Case {
        const char *text;
        bool ours;
    } cases[] = {
        {"1.2.3.4", true},   {"255.255.255.255", true}, {"010.1.1.1", true}, {"1.2.3", false},
        {"1.2.3.4.", false}, {"256.1.1.1", false},      {"1..2.3", false},   {"1.2.3.4.5", false},
        {"", false},         {"a.b.c.d", false},        {" 1.2.3.4", false}, {"0.0.0.0", true},
    };
    for (const auto &c : cases) {
        uint8_t ours[4] = {}, theirs[4] = {};
        EXPECT_EQ(parseIpv4Text(c.text, ours), c.ours) << c.text;
        const bool glibc = inet_pton(AF_INET, c.text, theirs) == 1;
        if (std::strcmp(c.text, "010.1.1.1") == 0) {
            EXPECT_FALSE(glibc);
            EXPECT_EQ(ours[0], 10);
            continue;
        }
        EXPECT_EQ(glibc, c.ours) << c.text;
        if (glibc) {
            EXPECT_EQ(std::memcmp(ours, theirs, 4), 0) << c.text;
        }
    }
}

TEST(AddressText, Ipv6ParsingBesideInetPton) {
    // One difference: a "::" that stands for no group at all (eight groups given) is accepted here.
    struct Case {
        const char *text;
        bool ours;
    } cases[] = {
        {"::", true},
        {"::1", true},
        {"1::", true},
        {"::ffff:10.0.0.1", true},
        {"fe80::1:2", true},
        {"1:2:3:4:5:6:7:8", true},
        {"FE80::ABCD", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {":1::", false},
        {":::", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {"12345::", false},
        {"1:2", false},
        {"1:", false},
        {"g::1", false},
        {"::1.2.3", false},
        {"[::1]", false},
        {"1:2:3:4:5:6:7::8", true},
    };
    for (const auto &c : cases) {
        uint8_t ours[16] = {}, theirs[16] = {};
        EXPECT_EQ(parseIpv6Text(c.text, ours), c.ours) << c.text;
        const bool glibc = inet_pton(AF_INET6, c.text, theirs) == 1;
        if (std::strcmp(c.text, "1:2:3:4:5:6:7::8") == 0) {
            EXPECT_FALSE(glibc);
            continue;
        }
        EXPECT_EQ(glibc, c.ours) << c.text;
        if (glibc) {
            EXPECT_EQ(std::memcmp(ours, theirs, 16), 0) << c.text;
        }
    }
}

TEST(AddressText, Ipv6PrintingBesideInetNtop) {
    // Differences kept on purpose: a single zero group is compressed too, and every address with
    // twelve zero bytes (but :: and ::1) prints its last four bytes in dotted form.
    struct Case {
        const char *in, *ours;
        bool sameAsGlibc;
    } cases[] = {
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
        {"2001:db8:1:0:1:1:1:1", "2001:db8:1::1:1:1:1", false},
        {"::", "::", true},
        {"::1", "::1", true},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
        {"::10.0.0.1", "::10.0.0.1", true},
        {"::2", "::0.0.0.2", false},
        {"fe80::1:2", "fe80::1:2", true},
        {"1:0:0:2:0:0:0:3", "1:0:0:2::3", true},
        {"1:0:0:2:3:0:0:4", "1::2:3:0:0:4", true},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true},
    };
    for (const auto &c : cases) {
        uint8_t a[16] = {};
        ASSERT_EQ(inet_pton(AF_INET6, c.in, a), 1) << c.in;
        StringBuffer sb;
        ASSERT_TRUE(ipv6ToText(a, sb)) << c.in;
        EXPECT_EQ(nettest::str(sb), c.ours) << c.in;
        char glibc[INET6_ADDRSTRLEN] = {};
        inet_ntop(AF_INET6, a, glibc, sizeof glibc);
        EXPECT_EQ(std::string(glibc) == c.ours, c.sameAsGlibc) << c.in << " glibc " << glibc;
    }
}

TEST(AddressText, FamiliesAndNumericTest) {
    const uint8_t v4[4] = {192, 0, 2, 1};
    StringBuffer sb;
    EXPECT_TRUE(addressToText(AF_INET, v4, sb));
    EXPECT_EQ(nettest::str(sb), "192.0.2.1");
    EXPECT_FALSE(addressToText(AF_UNIX, v4, sb));
    EXPECT_TRUE(isNumericIpv4("127.1")); // inet_addr's short forms count
    EXPECT_FALSE(isNumericIpv4("255.255.255.255"));
    EXPECT_FALSE(isNumericIpv4("mail.example.test"));
}
