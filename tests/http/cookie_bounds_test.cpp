// Cookie jars under pressure: what one jar keeps per domain and in all (least recently set out
// first, expired ones before them), the size of one cookie and of the Cookie line, a server that
// floods its client with cookies, and the cookies of IP addresses, which stay with their address.
#include <dirent.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "platform/os/wallclock.h"
#include "sdk/core/log.h"
#include "sdk/http/httpconnection.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/httpresult.h"

using namespace sarvik;

namespace {

// 2026-12-13 12:00:00 UTC.
constexpr int64_t kPinnedNowMs = 1797163200000LL;

// A client's cookie steps with a cookie directory: the responses it got, the Cookie lines it sends.
struct HostCookies {
    testsupport::TempDir dir;
    HttpControl control;
    LogNull log;
    HostCookies() {
        XString d;
        d.appendUtf8(dir.path().c_str());
        control.m_cookieDir.copyFromX(d);
    }
    // One response of host with these Set-Cookie values.
    void received(const std::string &host, const std::vector<std::string> &setCookies) {
        // Builds a full response head so that the cookies go through the real header parser before
        // they are saved.
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (const auto &s : setCookies)
            head += "Set-Cookie: " + s + "\r\n";
        HttpResult result;
        // An ASSERT in a helper returns from the helper alone; the test that called it goes on
        // with the failure recorded.
        ASSERT_TRUE(result.responseHeader().parseResponseHeader((head + "\r\n").c_str(), log));
        (void)checkSaveCookies(result, control, host.c_str(), nullptr, log);
    }
    // The whole "Cookie: ..." line of a request, "" when none.
    std::string line(const std::string &host, const char *path = "/") {
        // The result starts with the 8 characters of "Cookie: " and ends with a line break.
        // Callers that want the pairs cut the front off with substr(8).
        StringBuffer out;
        EXPECT_TRUE(addCookies(control, host.c_str(), false, path, out, log, nullptr));
        return out.getString();
    }
    // Names with a leading dot are skipped, which removes the directory's own two entries. A
    // directory that cannot be opened gives an empty set.
    std::set<std::string> files() const {
        std::set<std::string> names;
        if (DIR *d = opendir(dir.path().c_str())) {
            while (const dirent *e = readdir(d))
                if (e->d_name[0] != '.') names.insert(e->d_name);
            closedir(d);
        }
        return names;
    }
    // Cookies per domain in the jar file of the host, read from its "key" attributes.
    std::map<std::string, int> perDomain(const std::string &host) const {
        // CookieMgr turns the host into the file name, and subdomains share the jar of their
        // parent domain. Asking for example.com thus also counts the cookies of its subdomains,
        // each under its own key.
        StringBuffer name;
        EXPECT_TRUE(CookieMgr::getCookieFileName(host.c_str(), name));
        return domainCounts(testsupport::readFile(dir.file(name.getString())));
    }
    static std::map<std::string, int> domainCounts(const std::string &xml) {
        std::map<std::string, int> counts;
        static const std::regex key("<cookie key=\"([^,\"]*),");
        for (std::sregex_iterator it(xml.begin(), xml.end(), key), end; it != end; ++it)
            ++counts[(*it)[1].str()];
        return counts;
    }
};

int cookieCount(const std::map<std::string, int> &counts) {
    int n = 0;
    for (const auto &c : counts)
        n += c.second;
    return n;
}

// The text in rest follows the number, so it carries the value and any attributes: prefix "s",
// from 0, count 2 and "=1; Max-Age=60" give "s0=1; Max-Age=60" and "s1=1; Max-Age=60".
std::vector<std::string> numberedCookies(const std::string &prefix, int from, int count,
                                         const std::string &rest = "=1") {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i)
        out.push_back(prefix + std::to_string(i) + rest);
    return out;
}

// The name=value pairs of a Cookie line's value.
std::vector<std::string> cookiePairs(const std::string &value) {
    std::vector<std::string> pairs;
    // For "a=1; b=2" the position goes 0, 5, 10: the last pair ends at 8, the step of 2 passes the
    // end, and the loop stops. An empty value gives no pairs. A line break left at the end stays
    // on the last pair.
    for (size_t at = 0; at < value.size();) {
        size_t end = value.find("; ", at);
        if (end == std::string::npos) end = value.size();
        pairs.push_back(value.substr(at, end - at));
        at = end + 2;
    }
    return pairs;
}

// Counts whole writes of the files of one directory: a file closed after writing, or renamed onto
// its name.
class DirectoryWrites {
public:
    // Non-blocking, so take() can read until the queue is empty without waiting for more. Only
    // writes made after the watch is in place are seen, so the object has to exist before the
    // first one.
    explicit DirectoryWrites(const std::string &dir) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // A file written in place reports a close, one written aside and renamed reports a move
        // onto its final name. In the second case the close carries the temporary name, which
        // take() ignores, so either way of saving counts once.
        ok = m_fd >= 0 && inotify_add_watch(m_fd, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
    }
    ~DirectoryWrites() {
        if (m_fd >= 0) close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    DirectoryWrites(const DirectoryWrites &) = delete;
    DirectoryWrites &operator=(const DirectoryWrites &) = delete;
    // The writes of the file since the last call; -1 when events were lost.
    int take(const std::string &name) {
        // The events are read in place through a cast pointer, so the buffer needs their
        // alignment.
        alignas(inotify_event) char buf[1 << 16];
        int n = 0;
        // Ends when read gives -1 because nothing is queued. Events for other names are consumed
        // as well, so two files cannot be counted one after the other from the same queue.
        for (ssize_t len; (len = read(m_fd, buf, sizeof buf)) > 0;) {
            for (const char *p = buf; p < buf + len;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(p);
                // After an overflow the count would be too low without notice; -1 cannot be
                // mistaken for a number of writes.
                if (ev->mask & IN_Q_OVERFLOW) return -1;
                if (ev->len && name == ev->name) ++n;
                // An event is followed by its name, padded with zeros, and len covers the padding;
                // a step by the name's own length would land inside it.
                p += sizeof(inotify_event) + ev->len;
            }
        }
        return n;
    }
    bool ok = false;

private:
    int m_fd;
};

// Processor time of this process, so waiting for the peer is left out. The flood test prints it
// and sets no limit on it.
double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

} // namespace

TEST(CookieBounds, ADomainKeepsItsMostRecentlySetCookies) {
    platform::FixedWallClock clock(kPinnedNowMs);
    platform::ScopedWallClock scoped(&clock);
    HostCookies c;
    c.received("www.example.com", {"old=1", "refreshed=1"});
    clock.set(kPinnedNowMs + 1000);
    c.received("www.example.com", {"refreshed=2"});
    // With the two names already stored this makes one cookie too many. "refreshed" was set again
    // a second after "old", so "old" is the one to go; going by the first time a name was set
    // would not tell them apart.
    clock.set(kPinnedNowMs + 2000);
    c.received("www.example.com", numberedCookies("n", 0, CookieMgr::kMaxCookiesPerDomain - 1));
    EXPECT_EQ(c.perDomain("www.example.com")["www.example.com"], CookieMgr::kMaxCookiesPerDomain);
    const std::string line = c.line("www.example.com");
    EXPECT_EQ(line.find("old=1"), std::string::npos) << line;
    EXPECT_NE(line.find("refreshed=2"), std::string::npos) << line;

    // Within one response the cookies set last win.
    c.received("www.example.com", numberedCookies("m", 0, 3 * CookieMgr::kMaxCookiesPerDomain));
    const auto pairs = cookiePairs(c.line("www.example.com").substr(8));
    ASSERT_EQ(pairs.size(), static_cast<size_t>(CookieMgr::kMaxCookiesPerDomain));
    // Of the numbers 0 to 3M-1, where M is the limit per domain, the last M start at 2M. Were M
    // 50, the first pair would be "m100=1". This also holds the order: the line lists the cookies
    // as they were set.
    EXPECT_EQ(pairs.front(), "m" + std::to_string(2 * CookieMgr::kMaxCookiesPerDomain) + "=1");
}

TEST(CookieBounds, AJarKeepsItsTotalAndLetsExpiredCookiesGoFirst) {
    platform::FixedWallClock clock(kPinnedNowMs);
    platform::ScopedWallClock scoped(&clock);
    HostCookies c;
    // As many hosts as fill the jar when each has its full share. The assertion after the loop
    // fails if the two limits do not divide evenly, since the later counts rely on a jar that is
    // exactly full.
    const int hosts = CookieMgr::kMaxCookiesPerJar / CookieMgr::kMaxCookiesPerDomain;
    for (int h = 0; h < hosts; ++h) {
        // One second between the hosts makes h0 the least recently set, and so the one to lose
        // cookies.
        clock.set(kPinnedNowMs + h * 1000);
        c.received("h" + std::to_string(h) + ".example.com", numberedCookies("c", 0, CookieMgr::kMaxCookiesPerDomain));
    }
    ASSERT_EQ(cookieCount(c.perDomain("example.com")), CookieMgr::kMaxCookiesPerJar);
    // Ten more: the ten least recently set go.
    clock.set(kPinnedNowMs + hosts * 1000);
    c.received("short.example.com", numberedCookies("s", 0, 10, "=1; Max-Age=60"));
    auto counts = c.perDomain("example.com");
    EXPECT_EQ(cookieCount(counts), CookieMgr::kMaxCookiesPerJar);
    EXPECT_EQ(counts["h0.example.com"], CookieMgr::kMaxCookiesPerDomain - 10);
    EXPECT_EQ(counts["short.example.com"], 10);
    // Once those have expired, they go before any live cookie.
    clock.set(kPinnedNowMs + (hosts + 120) * 1000);
    c.received("late.example.com", numberedCookies("l", 0, 10));
    counts = c.perDomain("example.com");
    EXPECT_EQ(cookieCount(counts), CookieMgr::kMaxCookiesPerJar);
    EXPECT_EQ(counts["h0.example.com"], CookieMgr::kMaxCookiesPerDomain - 10);
    // Asked with count() because operator[] would insert the missing domain with a zero.
    EXPECT_EQ(counts.count("short.example.com"), 0u);
    EXPECT_EQ(counts["late.example.com"], 10);
}

TEST(CookieBounds, OneCookieAndTheCookieLineHaveTheirSize) {
    HostCookies c;
    const std::string name = "big";
    // The limit covers name and value together, without the equals sign. The full names have 4
    // characters, one more than "big", so the first cookie comes to 4 + most - 1, exactly the
    // limit, and is kept; the second is one byte over and is dropped.
    const size_t most = CookieMgr::kMaxCookieBytes - name.size();
    c.received("example.org", {name + "1=" + std::string(most - 1, 'x'), name + "2=" + std::string(most, 'y')});
    EXPECT_EQ(c.perDomain("example.org")["example.org"], 1);

    // Three domains match the host, each with its most cookies of 3,000 bytes: far more than a
    // request head may carry.
    const std::string value(3000, 'v');
    for (const char *from : {"a.b.example.com", "b.example.com"})
        c.received(from, numberedCookies(std::string("k") + from[0], 0, CookieMgr::kMaxCookiesPerDomain, "=" + value));
    // The Domain attribute makes these cookies valid for all of example.com, which is how they
    // reach the host asked for below as its third matching domain.
    c.received("b.example.com",
               numberedCookies("d", 0, CookieMgr::kMaxCookiesPerDomain, "=" + value + "; Domain=example.com"));
    const std::string line = c.line("a.b.example.com");
    EXPECT_LE(line.size(), HttpConnectionRc::kMaxResponseHead);
    // The lower bound shows that the line is filled up to the limit: it may lack less than two
    // values, 6,000 bytes. A line that stopped early, or was left out altogether, would fail here.
    EXPECT_GT(line.size(), HttpConnectionRc::kMaxResponseHead - 2 * value.size());
    ASSERT_EQ(line.substr(0, 8), "Cookie: ");
    ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
    // The 10 is the 8 characters in front plus the line break behind. Each pair must match with
    // its full value, so a cookie cut off at the limit would be found.
    for (const auto &p : cookiePairs(line.substr(8, line.size() - 10)))
        EXPECT_TRUE(std::regex_match(p, std::regex("[kd][a-z0-9]+=" + value))) << p.substr(0, 20);
}

TEST(CookieJarFiles, CookiesOfAnIpAddressStayWithThatAddress) {
    const std::vector<std::string> hosts = {"127.0.0.1", "10.0.0.1",        "127.0.0.2",       "::1",
                                            "::2",       "0:0:0:0:0:0:0:1", "www.example.com", "example.com"};
    // An empty set of receivers with a null file name means that the cookie is refused and leaves
    // no jar. For an IPv4 host a Domain that is merely the tail of its address is accepted but
    // binds the cookie to the exact address; for the IPv6 host such a tail is refused. Two
    // spellings of one IPv6 address share a jar and receive each other's cookies.
    struct Case {
        const char *from, *setCookie;
        std::set<std::string> receivers;
        const char *jarFile;
    } cases[] = {
        {"127.0.0.1", "a=1", {"127.0.0.1"}, "127_0_0_1.xml"},
        {"127.0.0.1", "a=1; Domain=0.0.1", {"127.0.0.1"}, "127_0_0_1.xml"},
        {"127.0.0.1", "a=1; Domain=.0.0.1", {"127.0.0.1"}, "127_0_0_1.xml"},
        {"127.0.0.1", "a=1; Domain=1", {"127.0.0.1"}, "127_0_0_1.xml"},
        {"127.0.0.1", "a=1; Domain=127.0.0.1", {"127.0.0.1"}, "127_0_0_1.xml"},
        {"127.0.0.1", "a=1; Domain=10.0.0.1", {}, nullptr},
        {"127.0.0.1", "a=1; Domain=example.com", {}, nullptr},
        {"10.0.0.1", "a=1; Domain=0.0.1", {"10.0.0.1"}, "10_0_0_1.xml"},
        {"::1", "a=1; Domain=::1", {"::1", "0:0:0:0:0:0:0:1"}, "[--1].xml"},
        {"0:0:0:0:0:0:0:1", "a=1", {"::1", "0:0:0:0:0:0:0:1"}, "[--1].xml"},
        {"::2", "a=1; Domain=0:0::2", {"::2"}, "[--2].xml"},
        {"::2", "a=1; Domain=2", {}, nullptr},
        {"www.example.com", "a=1; Domain=example.com", {"www.example.com", "example.com"}, "example_com.xml"},
        {"www.example.com", "a=1; Domain=127.0.0.1", {}, nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.from) + " " + k.setCookie);
        HostCookies c;
        c.received(k.from, {k.setCookie});
        // Both sides are compared as truth values, so a host that receives a cookie it should not
        // fails just like one that misses its own.
        for (const auto &h : hosts)
            EXPECT_EQ(c.line(h) == "Cookie: a=1\r\n", k.receivers.count(h) == 1) << h;
        EXPECT_EQ(c.files(), k.jarFile ? std::set<std::string>{k.jarFile} : std::set<std::string>{});
    }
}

TEST(CookieJarFiles, AJarWrittenBeforeKeepsBeingReadAndExtended) {
    HostCookies c;
    // The entries carry no time at which they were set, and the jar must still be readable without
    // it. The expiry lies far ahead because this test runs on the real clock.
    testsupport::writeFile(
        c.dir.file("example_com.xml"),
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<cookies>\r\n"
        "    <cookie key=\"www.example.com,/,sid\" v=\"0\">\r\n        <sid>abc</sid>\r\n"
        "    </cookie>\r\n"
        "    <cookie key=\".example.com,/,pref\" v=\"0\" expire=\"Fri, 01 Jan 2100 00:00:00 GMT\">\r\n"
        "        <pref>fr</pref>\r\n    </cookie>\r\n</cookies>\r\n");
    EXPECT_EQ(c.line("www.example.com"), "Cookie: sid=abc; pref=fr\r\n");
    c.received("www.example.com", {"new=1"});
    // The new cookie joins the two old ones in the same file, behind them, which shows that the
    // save keeps what it had read.
    EXPECT_EQ(c.line("www.example.com"), "Cookie: sid=abc; pref=fr; new=1\r\n");
    EXPECT_EQ(c.files(), std::set<std::string>{"example_com.xml"});
}

TEST(CookieFlood, ABoundedJarWrittenOncePerResponse) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    constexpr int kResponses = 16, kCookies = 900;
    // The peer's record goes to a directory of its own, so its writes raise no events in the
    // watched jar directory.
    testsupport::TempDir work, jars;
    testsupport::Peer peer;
    const std::string sent = work.file("cookies-sent");
    ASSERT_TRUE(peer.start("/usr/bin/python3 " + testsupport::peerScript("cookie_flood.py") + " " + sent +
                               " --responses " + std::to_string(kResponses) + " --cookies " + std::to_string(kCookies),
                           0))
        << peer.output();
    httptest::Client http;
    XString dir, out;
    dir.appendUtf8(jars.path().c_str());
    http->setCookieDir(dir);
    DirectoryWrites writes(jars.path());
    ASSERT_TRUE(writes.ok);
    StringBuffer jarName;
    ASSERT_TRUE(CookieMgr::getCookieFileName("127.0.0.1", jarName));
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.readyPort()) + "/page";
    std::ostringstream cpu;
    for (int r = 1; r <= kResponses; ++r) {
        SCOPED_TRACE("response " + std::to_string(r));
        XString u(url.c_str());
        const double before = processCpuMs();
        ASSERT_TRUE(http->QuickGetStr(u, out, nullptr)) << http.lastError();
        cpu << " " << static_cast<int>(processCpuMs() - before);
        // The 900 cookies of a response must lead to one write: 0 would mean nothing was saved,
        // more would mean the jar is rewritten along the way, and -1 for lost events fails too.
        EXPECT_EQ(writes.take(jarName.getString()), 1);
        const auto counts = HostCookies::domainCounts(testsupport::readFile(jars.file(jarName.getString())));
        // Compares the whole map, so a second domain in the jar fails as well as a wrong number.
        EXPECT_EQ(counts, (std::map<std::string, int>{{"127.0.0.1", CookieMgr::kMaxCookiesPerDomain}}));
    }
    std::cout << "client CPU ms per request:" << cpu.str() << std::endl;

    // What the requests carried: the last cookies the response before set, within the head bound.
    std::istringstream lines(testsupport::readFile(sent));
    std::string value;
    int r = 1;
    // The record has one line per request with the value of its Cookie header. The first is empty
    // because the jar was empty then; line r shows what response r - 1 left behind.
    for (; std::getline(lines, value); ++r) {
        SCOPED_TRACE("request " + std::to_string(r));
        EXPECT_LE(value.size(), HttpConnectionRc::kMaxResponseHead);
        const auto pairs = cookiePairs(value);
        if (r == 1) {
            EXPECT_TRUE(pairs.empty());
            continue;
        }
        ASSERT_EQ(pairs.size(), static_cast<size_t>(CookieMgr::kMaxCookiesPerDomain));
        // The server numbers its cookies from 0, so the survivors start at 900 minus the limit.
        // Were the limit 50, the second request would begin with "r1c850=v850".
        const int first = kCookies - CookieMgr::kMaxCookiesPerDomain;
        EXPECT_EQ(pairs.front(),
                  "r" + std::to_string(r - 1) + "c" + std::to_string(first) + "=v" + std::to_string(first));
    }
    // The counter ends one past the number of lines, 17 for 16 responses. Without this check a
    // record that is too short would pass with fewer comparisons.
    EXPECT_EQ(r, kResponses + 1);
}
