// Host names: normalisation, the worker-thread resolution with its time-out and abort on the
// manual clock, the cleaned-name and "www." retries, and names from a hosts file (libnss-wrapper).
#include <atomic>
#include <mutex>
#include <thread>

#include "net/nettest.h"
#include "sdk/core/progress.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/resolve.h"
#include "sdk/net/sarviksocket.h"
#include "sdk/net/socketparams.h"

using namespace sarvik;
using nettest::AbortingEvent;
using nettest::RecordingLog;

namespace {

// A resolver that answers only after it is released, and records the names it was asked.
std::atomic<bool> g_release{false};
std::atomic<int> g_inside{0};
// Counts calls begun and does not fall when they end, unlike g_inside, so a worker that has
// arrived can be told from one that has not come yet.
std::atomic<int> g_entered{0};
std::mutex g_namesLock;
std::vector<std::string> g_names;
std::string g_answerFor; // the one name answered with 127.0.0.1
std::thread::id g_callerThread;

// Spins until g_release is set, then ignores the name and resolves a numeric address, so a worker
// released late still finishes without asking any name server.
int blockingResolver(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
    ++g_entered;
    ++g_inside;
    while (!g_release)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --g_inside;
    (void)host;
    return ::getaddrinfo("127.0.0.1", service, hints, result);
}

// Notes each name and the asking thread under the lock, then answers the single name equal to
// g_answerFor, compared case-sensitively; the rest get EAI_NONAME, which drives the caller on to
// its next retry.
int recordingResolver(const char *host, const char *service, const addrinfo *hints, addrinfo **result) {
    {
        std::lock_guard<std::mutex> hold(g_namesLock);
        g_names.push_back(host);
        g_callerThread = std::this_thread::get_id();
    }
    if (g_answerFor == host) return ::getaddrinfo("127.0.0.1", service, hints, result);
    return EAI_NONAME;
}

// Installs a resolver for one test's scope and resets the shared state the resolvers use. Declare
// it first in a test: it is then destroyed last, after the socket and the manual clock.
class ResolverSwap {
public:
    explicit ResolverSwap(platform::ResolverFunction fn)
        : previous_(platform::setResolverFunction(fn)), blocking_(fn == blockingResolver) {
        g_release = false;
        g_entered = 0;
        g_names.clear();
        g_answerFor.clear();
    }
    // Only blockingResolver counts its entries, so without the blocking_ check this wait would
    // never end for recordingResolver.
    ~ResolverSwap() {
        // An abandoned worker may not have reached the resolver yet; it must finish before the next test.
        while (blocking_ && g_entered.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Must come before the wait on g_inside: a blocked worker leaves its loop only once this
        // is true, so the other order would hang.
        g_release = true;
        while (g_inside.load() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        platform::setResolverFunction(previous_);
    }

private:
    platform::ResolverFunction previous_;
    bool blocking_;
};

} // namespace

TEST(Hostnames, Normalisation) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"localhost", "127.0.0.1"}, {"LOCALHOST", "127.0.0.1"}, {"https://mail.example.test/", "mail.example.test"},
        {"  ftp://a/b/c ", "abc"},  {"[::1]", "::1"},           {"[fe80::1]", "fe80::1"},
        {"[host]", "[host]"},       {"[1.2.3.4]", "[1.2.3.4]"}, {"http://https://x", "x"},
    };
    for (const auto &c : cases) {
        SarvikSocket s;
        SocketParams sp(nullptr);
        LogNull log;
        StringBuffer h(c.in);
        EXPECT_TRUE(s.normalizeHostname(h, sp, log)) << c.in;
        EXPECT_EQ(nettest::str(h), c.out) << c.in;
    }
}

TEST(Hostnames, ResolutionTimesOutOnTheManualClock) {
    ResolverSwap swap(blockingResolver);
    nettest::ManualTime t;
    SarvikSocket s;
    _clsTls settings;
    settings.m_connectTimeoutMs = 3000;
    SocketParams sp(nullptr);
    RecordingLog log;
    // Without a progress monitor the caller would resolve the name itself and hang in
    // blockingResolver, which is released only when swap is destroyed.
    ASSERT_TRUE(log.uncommonOptions().setString("ForceDnsBgThread"));
    const uint64_t start = t.clock.nowMs();
    EXPECT_FALSE(s.connectSocket(StringBuffer("slow.quorvel.test"), 25, settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kCfrDnsTimeout);
    EXPECT_TRUE(sp.m_nameResolutionFailed);
    EXPECT_TRUE(log.has("E:Timeout in resolving domain name."));
    // The elapsed time is manual-clock time and must lie strictly between the 3000 ms limit and
    // 3100 ms, so the wait may overshoot by a small step but not end early.
    EXPECT_GT(t.clock.nowMs() - start, 3000u);
    EXPECT_LT(t.clock.nowMs() - start, 3100u);
}

TEST(Hostnames, ResolutionAbortedByTheApplication) {
    ResolverSwap swap(blockingResolver);
    nettest::ManualTime t;
    AbortingEvent ev;
    ProgressMonitor pm(&ev, 100, 100, 0); // a heartbeat: the worker thread is used
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(&pm);
    RecordingLog log;
    // The resolver stays blocked throughout, so the fail reason shows that the callback, not an
    // answer or the time-out, ended the wait.
    EXPECT_FALSE(s.connectSocket(StringBuffer("slow.quorvel.test"), 25, settings, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, kCfrAborted);
    EXPECT_TRUE(log.has("E:DNS lookup aborted by application callback"));
}

TEST(Hostnames, WithoutHeartbeatTheCallerResolvesItself) {
    ResolverSwap swap(recordingResolver);
    nettest::Listener l;
    g_answerFor = "direct.quorvel.test";
    SarvikSocket s;
    _clsTls settings;
    SocketParams sp(nullptr);
    RecordingLog log;
    EXPECT_TRUE(s.connectSocket(StringBuffer("direct.quorvel.test"), l.port(), settings, sp, log)) << log.all();
    EXPECT_EQ(g_callerThread, std::this_thread::get_id());
}

TEST(Hostnames, Ipv4LookupRetriesCleanedNameThenWww) {
    ResolverSwap swap(recordingResolver);
    LogNull log;
    StringBuffer ip;
    uint32_t address = 0;
    bool aborted = false, timedOut = false;
    EXPECT_FALSE(domainLookup_ipv4("Mail.Example?", 0, log, nullptr, ip, &address, &aborted, &timedOut));
    EXPECT_EQ(g_names, (std::vector<std::string>{"Mail.Example?", "mail.example", "www.mail.example"}));

    g_names.clear();
    g_answerFor = "mail.example";
    EXPECT_TRUE(domainLookup_ipv4("Mail.Example?", 0, log, nullptr, ip, &address, &aborted, &timedOut));
    EXPECT_EQ(nettest::str(ip), "127.0.0.1");
    EXPECT_EQ(g_names.size(), 2u);

    // Numeric texts never reach the resolver.
    g_names.clear();
    SocketParams sp(nullptr);
    EXPECT_TRUE(dnsLookup(StringBuffer(" 10.1.2.3 "), 1000, sp, log, ip));
    EXPECT_EQ(nettest::str(ip), "10.1.2.3");
    // Not numeric, yet it too is answered without the resolver, whatever its letter case.
    EXPECT_TRUE(dnsLookup(StringBuffer("LocalHost"), 1000, sp, log, ip));
    EXPECT_EQ(nettest::str(ip), "127.0.0.1");
    EXPECT_TRUE(g_names.empty());
}

TEST(Hostnames, CacheIsOffByDefaultAndRotates) {
    StringBuffer ip;
    dnsCacheInsert("cached.test", "10.0.0.1");
    EXPECT_FALSE(dnsCacheLookup("cached.test", ip));
    setDnsCacheEnabled(true, 0);
    // Inserted again after enabling, so the check does not depend on what became of the insert
    // made while the cache was off.
    dnsCacheInsert("cached.test", "10.0.0.1");
    EXPECT_TRUE(dnsCacheLookup("cached.test", ip));
    EXPECT_EQ(nettest::str(ip), "10.0.0.1");
    // 1700 distinct names, h0 to h1699, push the older entry out, while the newest must still be
    // found.
    for (int i = 0; i < 1700; ++i)
        dnsCacheInsert(("h" + std::to_string(i)).c_str(), "10.0.0.2");
    EXPECT_FALSE(dnsCacheLookup("cached.test", ip)); // two generations later it is gone
    EXPECT_TRUE(dnsCacheLookup("h1699", ip));
    // The cache outlives this test, so it is switched off again to give later tests in the process
    // the default they expect.
    setDnsCacheEnabled(false, 0);
}

// Runs in a child whose resolver reads a hosts file (see WrapperNamesResolve); CTest never runs it alone.
TEST(HostnamesProbe, ConnectsByWrapperNames) {
    if (!testsupport::underNssWrapper()) GTEST_SKIP() << "runs in a child that WrapperNamesResolve starts";
    for (const auto &[name, ipv6] : {std::pair<const char *, bool>{"peer4.quorvel.test", false},
                                     std::pair<const char *, bool>{"peer6.quorvel.test", true}}) {
        nettest::Listener l(ipv6);
        SarvikSocket s;
        _clsTls settings;
        SocketParams sp(nullptr);
        RecordingLog log;
        // Sends the lookup through the worker thread although there is no heartbeat; no
        // ResolverSwap is in place, so the names come from the child's hosts file.
        ASSERT_TRUE(log.uncommonOptions().setString("ForceDnsBgThread"));
        EXPECT_TRUE(s.connectSocket(StringBuffer(name), l.port(), settings, sp, log)) << log.all();
        EXPECT_EQ(nettest::str(s.getIpAddressText()), ipv6 ? "::1" : "127.0.0.1");
    }
}

TEST(Hostnames, WrapperNamesResolve) {
    std::string why;
    const int rc = testsupport::runSelfWithHosts("HostnamesProbe.ConnectsByWrapperNames",
                                                 {"127.0.0.1 peer4.quorvel.test", "::1 peer6.quorvel.test"}, &why);
    // A result of -1 with a reason means the child could not be run, and is reported through the
    // skip macro; -1 without one falls through and fails the check below.
    if (rc == -1 && !why.empty()) {
        SKIP_OR_FAIL() << why;
    }
    EXPECT_EQ(rc, 0);
}
