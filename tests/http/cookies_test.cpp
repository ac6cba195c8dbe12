// Cookies: Set-Cookie parsing, the domain and path rules, expiry under a pinned wall clock, the
// jar documents in memory and in files, and the Cookie line on both request roads.
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "common/filesafety.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "platform/os/wallclock.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/http/httpcontrol.h"
#include "sdk/http/httpcookies.h"
#include "sdk/http/httpresult.h"

using namespace sarvik;
using httptest::Client;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;

namespace {

// 2026-12-13 12:00:00 UTC.
constexpr int64_t kNowMs = 1797163200000LL;

// The cookies a response head sets, as received from host.
std::vector<_svCookie *> setCookies(const std::string &fields, const char *host, ExtPtrArray &owner) {
    // Runs the real parser over a made-up head, so the cookies carry the defaults a client would
    // give them. The pointers returned are the same objects that owner holds, so owner has to stay
    // in scope as long as they are used. The checks are EXPECT because gtest's ASSERT macros
    // return no value and cannot stand in a function that returns one.
    HttpResponseHeader h;
    LogNull log;
    // Each field passed in brings its own line end; the one added here is the empty line that
    // closes the head. "Set-Cookie: a=1\r\n" thus ends as "a=1\r\n\r\n".
    const std::string head = "HTTP/1.1 200 OK\r\n" + fields + "\r\n";
    EXPECT_TRUE(h.parseResponseHeader(head.c_str(), log));
    EXPECT_TRUE(h.getSetCookies(owner, host, log));
    std::vector<_svCookie *> out;
    // Everything in owner is collected, not just what this call added, so callers pass a fresh
    // array.
    for (int i = 0; i < owner.getSize(); ++i)
        out.push_back(static_cast<_svCookie *>(owner.elementAt(i)));
    return out;
}

// The Cookie line for example.com's root from a jar file holding the given cookie elements, as
// written on disk by some version; "" when no jar loads.
std::string lineOfJarFile(const std::string &cookieElements) {
    testsupport::TempDir dir;
    {
        // The inner block ends the stream's life, which flushes and closes the file before
        // loadCookieJar reads it. The name has to be the one the loader works out for the host
        // example.com.
        std::ofstream f(dir.file("example_com.xml"));
        f << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<cookies>" << cookieElements << "</cookies>";
    }
    _svHashMap map;
    LogNull log;
    _svCookieJar *jar = CookieMgr::loadCookieJar(dir.path().c_str(), map, "example.com", "/", log);
    if (!jar) return "";
    StringBuffer v;
    EXPECT_TRUE(jar->getCookieHeaderValue("example.com", false, "/", v, log));
    delete jar;
    return v.getString();
}

// A memory-mode cookie store: what a client keeps under the directory "memory".
struct MemoryJars {
    // The jar documents as text, keyed by the file name of the host. It is the only state between
    // a save and a later line, so a test sees what went through the document and not a live
    // object.
    _svHashMap map;
    LogNull log;
    bool save(const std::string &setCookie, const char *host) {
        ExtPtrArray owner;
        auto cookies = setCookies("Set-Cookie: " + setCookie + "\r\n", host, owner);
        // A header that yields no cookie counts as a failed save. In the loop the call stands
        // before "&& ok", so the remaining cookies are still saved after one has failed.
        bool ok = !cookies.empty();
        for (auto *c : cookies)
            ok = CookieMgr::saveCookie("memory", map, host, *c, log, nullptr) && ok;
        return ok;
    }
    // The value of the Cookie line for a request, "" when none.
    std::string line(const char *host, const char *path, bool tls = false) {
        // The jar is read from the map anew for each call and belongs to the caller, hence the
        // delete. Host and path are used twice: to find the jar, then to choose among its cookies.
        _svCookieJar *jar = CookieMgr::loadCookieJar("memory", map, host, path, log);
        if (!jar) return "";
        StringBuffer v;
        EXPECT_TRUE(jar->getCookieHeaderValue(host, tls, path, v, log));
        delete jar;
        return v.getString();
    }
    // The stored document for a host. The lookup's result is dropped on purpose: with no entry,
    // text stays empty, and "" is how a test sees that no jar was written.
    std::string xml(const char *host) {
        StringBuffer name, text;
        EXPECT_TRUE(CookieMgr::getCookieFileName(host, name));
        (void)map.hashLookupString(name.getString(), text);
        return text.getString();
    }
};

struct Url {
    std::string host, path;
    bool tls;
};
Url splitUrl(const std::string &url) {
    const size_t hostAt = url.find("://") + 3, pathAt = url.find('/', hostAt);
    return {url.substr(hostAt, pathAt - hostAt), url.substr(pathAt), url.rfind("https", 0) == 0};
}

// The name=value pairs of a Cookie value, sorted.
std::string sortedPairs(std::string value) {
    // Sorting keeps a comparison from depending on the order in which a jar lists its cookies.
    // "b=2; a=1" is cut at 3, the next pair starts at 5, and the result is "a=1; b=2". An empty
    // value skips the loop and comes back empty.
    std::vector<std::string> pairs;
    for (size_t at = 0; !value.empty();) {
        const size_t end = value.find("; ", at);
        // For the last pair end is npos, which substr takes as "to the end of the string"; the
        // subtraction would be wrong there.
        pairs.push_back(value.substr(at, end == std::string::npos ? end : end - at));
        if (end == std::string::npos) break;
        at = end + 2;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto &p : pairs)
        out += (out.empty() ? "" : "; ") + p;
    return out;
}

// A client's cookie steps in memory mode: the Set-Cookie values of responses, then Cookie lines.
struct ClientCookies {
    // The only state that received and sent share besides the log, so the memory jars live in it.
    // One object stands for one client with its own cookies.
    HttpControl control;
    LogNull log;
    ClientCookies() {
        XString dir;
        dir.appendUtf8("memory");
        control.m_cookieDir.copyFromX(dir);
    }
    void received(const std::string &url, const std::string &setCookie) {
        HttpResult result;
        const std::string head = "HTTP/1.1 200 OK\r\nSet-Cookie: " + setCookie + "\r\n\r\n";
        // On a failed parse the ASSERT leaves only this function, not the calling test. The result
        // of the save below is ignored because some replayed cookies are meant to be refused.
        ASSERT_TRUE(result.responseHeader().parseResponseHeader(head.c_str(), log));
        (void)checkSaveCookies(result, control, splitUrl(url).host.c_str(), nullptr, log);
    }
    std::string sent(const std::string &url) {
        const Url u = splitUrl(url);
        StringBuffer line;
        // addCookies writes a whole header line, so the value is cut out of it: 8 characters of
        // "Cookie: " in front and 2 of line end behind, 10 in all. "Cookie: m=1\r\n" has 13
        // characters and leaves 3, "m=1". An empty line is returned first, since size() - 10 would
        // wrap around and substr(8) would throw.
        EXPECT_TRUE(addCookies(control, u.host.c_str(), u.tls, u.path.c_str(), line, log, nullptr));
        std::string v = line.getString();
        return v.empty() ? v : sortedPairs(v.substr(8, v.size() - 10));
    }
};

} // namespace

TEST(SetCookie, FieldsAreParsedWithTheRequestHostAsDefaultDomain) {
    ExtPtrArray owner;
    // Five fields give three cookies: the nameless one is dropped, and Set-CookieX shows that the
    // field name is matched whole and not by its beginning. Set-Cookie2 is read along with
    // Set-Cookie.
    auto c = setCookies("Set-Cookie: sid=abc; Path=/; HttpOnly\r\n"
                        "Set-Cookie: a=\"x;y\"; Domain=.Example.COM:8080; secure; Priority=High\r\n"
                        "Set-Cookie2: v1=z; Version=\"1\"; Max-Age=60; Discard\r\n"
                        "Set-Cookie: =nameless\r\n"
                        "Set-CookieX: skipped=1\r\n",
                        "WWW.Example.com", owner);
    ASSERT_EQ(c.size(), 3u); // a cookie without a name is no cookie
    EXPECT_STREQ(c[0]->m_name.getString(), "sid");
    EXPECT_STREQ(c[0]->m_value.getString(), "abc");
    // Without a Domain attribute the request host is taken, in lower case, and the flag below
    // records that the server did not name it.
    EXPECT_STREQ(c[0]->m_domain.getString(), "www.example.com");
    EXPECT_STREQ(c[0]->m_path.getString(), "/");
    EXPECT_TRUE(c[0]->m_httpOnly);
    EXPECT_FALSE(c[0]->m_domainFromAttribute);
    EXPECT_STREQ(c[1]->m_value.getString(), "\"x;y\""); // a quoted ';' does not cut
    // From ".Example.COM:8080" the port is dropped and the case lowered, while the leading dot
    // stays.
    EXPECT_STREQ(c[1]->m_domain.getString(), ".example.com");
    EXPECT_TRUE(c[1]->m_secure);
    EXPECT_STREQ(c[1]->m_priority.getString(), "High");
    // The value came in as "1" with quotes; they have to be gone before it can be read as a
    // number.
    EXPECT_EQ(c[2]->m_version, 1);
    EXPECT_EQ(c[2]->m_maxAge, 60);
    EXPECT_TRUE(c[2]->m_discard);
}

TEST(SetCookie, NamesAndValuesThatCouldBreakAHeadAreDropped) {
    // The header reader keeps the raw bytes of a field; none of these may reach a Cookie line.
    ExtPtrArray owner;
    _svCookie c;
    LogNull log;
    // A control byte in the value, DEL in the name, a space and a slash in the name, a tab in the
    // value. Each one parses and takes a domain without complaint, so a successful parse alone
    // does not mean that a cookie may be stored; isSafeToKeep is the step that decides.
    for (const char *field : {"a=b\x01", "a\x7f=b", "a b=c", "a/b=c", "a=b\tc"}) {
        ASSERT_TRUE(c.loadCookieFromMimeField(field, 0, log));
        ASSERT_TRUE(c.setDomain("example.com"));
        EXPECT_FALSE(c.isSafeToKeep()) << field;
    }
    // The counterpart: punctuation in a value is no reason to drop a cookie, so the check must not
    // be tightened to letters and digits.
    ASSERT_TRUE(c.loadCookieFromMimeField("ok=fine!#$&'+^`~value", 0, log));
    ASSERT_TRUE(c.setDomain("example.com"));
    EXPECT_TRUE(c.isSafeToKeep());
}

TEST(CookieJar, WhichCookieGoesToWhichRequest) {
    MemoryJars jars;
    ASSERT_TRUE(jars.save("sid=abc; Path=/; HttpOnly", "example.com"));
    ASSERT_TRUE(jars.save("sec=1; Secure", "example.com"));
    ASSERT_TRUE(jars.save("dom=2; Domain=.example.com", "www.example.com"));
    ASSERT_TRUE(jars.save("pa=3; Path=/a", "example.com"));
    // sid has no Domain and is still expected at a.b.example.com, so a host's own cookie reaches
    // its subdomains in this jar. The second row differs from the first only in tls, which adds
    // sec. The last row shows that case and port of the request host do not matter.
    struct Case {
        const char *host, *path;
        bool tls;
        const char *line;
    } cases[] = {
        {"example.com", "/", false, "sid=abc; dom=2"},
        {"example.com", "/", true, "sid=abc; sec=1; dom=2"},
        {"a.b.example.com", "/x", false, "sid=abc; dom=2"}, // RFC 6265 §5.1.3 suffix after a dot
        {"badexample.com", "/", false, ""},                 // a suffix without the dot is another site
        {"example.com", "/a/b", false, "sid=abc; dom=2; pa=3"},
        {"example.com", "/ab", false, "sid=abc; dom=2; pa=3"}, // the path is a plain prefix
        {"example.com", "/b", false, "sid=abc; dom=2"},
        {"EXAMPLE.com:8080", "/", false, "sid=abc; dom=2"},
    };
    for (const Case &k : cases)
        EXPECT_EQ(jars.line(k.host, k.path, k.tls), k.line) << k.host << k.path << k.tls;
}

TEST(CookieJar, OnlyTheFirstOfTwoMatchingCookiesOfOneNameIsSent) {
    MemoryJars jars;
    // The paths differ, so the second save adds a cookie instead of replacing the first. For
    // "/a/x" both "/a" and "/" are prefixes and the earlier entry wins; for "/b" only "/" fits, so
    // the second is sent.
    ASSERT_TRUE(jars.save("sid=first; Path=/a", "example.com"));
    ASSERT_TRUE(jars.save("sid=second; Path=/", "example.com"));
    EXPECT_EQ(jars.line("example.com", "/a/x"), "sid=first");
    EXPECT_EQ(jars.line("example.com", "/b"), "sid=second");
}

TEST(CookieJar, ADomainThatDoesNotCoverTheHostOrIsAPublicSuffixIsRefused) {
    // Accepted are the host's parent domain and the host itself behind a dot. Refused are a
    // foreign domain, two public suffixes, and a name below the host, which the host may not speak
    // for.
    struct Case {
        const char *setCookie;
        bool kept;
    } cases[] = {
        {"a=1; Domain=example.com", true}, {"a=1; Domain=.www.example.com", true},
        {"a=1; Domain=other.org", false},  {"a=1; Domain=com", false},
        {"a=1; Domain=.co.uk", false},     {"a=1; Domain=sub.www.example.com", false},
    };
    for (const Case &k : cases) {
        const char *host =
            std::string(k.setCookie).find("co.uk") != std::string::npos ? "shop.example.co.uk" : "www.example.com";
        HttpResult result;
        // A new control for each case, so no jar carries over. checkSaveCookies is the step a
        // client takes after a response, and its result tells whether the cookie was kept.
        HttpControl control;
        LogNull log;
        XString dir;
        dir.appendUtf8("memory");
        control.m_cookieDir.copyFromX(dir);
        const std::string head = std::string("HTTP/1.1 200 OK\r\nSet-Cookie: ") + k.setCookie + "\r\n\r\n";
        ASSERT_TRUE(result.responseHeader().parseResponseHeader(head.c_str(), log));
        EXPECT_EQ(checkSaveCookies(result, control, host, nullptr, log), k.kept) << k.setCookie;
    }
}

TEST(CookieJar, ExpiryFollowsThePinnedWallClock) {
    // The clock is declared before the scope that installs it, so it is destroyed after it and the
    // installed pointer stays valid to the end. It has to be in place before the first save,
    // because Max-Age counts from that moment.
    platform::FixedWallClock clock(kNowMs);
    platform::ScopedWallClock scoped(&clock);
    MemoryJars jars;
    ASSERT_TRUE(jars.save("short=1; Max-Age=60", "example.com"));
    // One hour after the pinned noon, that is 3600 seconds; the last step below goes one second
    // past it.
    ASSERT_TRUE(jars.save("dated=2; Expires=Sun, 13 Dec 2026 13:00:00 GMT", "example.com"));
    ASSERT_TRUE(jars.save("both=3; Expires=Sun, 13 Dec 2026 13:00:00 GMT; Max-Age=10", "example.com"));
    EXPECT_EQ(jars.line("example.com", "/"), "short=1; dated=2; both=3");
    // 30 seconds lies past the Max-Age of 10 and before that of 60. The cookie named both is gone
    // although its Expires is still an hour off.
    clock.set(kNowMs + 30 * 1000);
    EXPECT_EQ(jars.line("example.com", "/"), "short=1; dated=2"); // Max-Age wins over Expires
    clock.set(kNowMs + 61 * 1000);
    EXPECT_EQ(jars.line("example.com", "/"), "dated=2");
    clock.set(kNowMs + 3601 * 1000);
    EXPECT_EQ(jars.line("example.com", "/"), "");
}

TEST(CookieJar, ALogoutOrAPastExpiresDeletesTheStoredCookie) {
    platform::FixedWallClock clock(kNowMs);
    platform::ScopedWallClock scoped(&clock);
    // Three ways to end a cookie: a Max-Age of zero, a negative one, and a date long past. The
    // logout takes the same path as the stored cookie, since the path is part of a cookie's
    // identity; keep shows that the rest of the jar survives.
    for (const char *logout : {"sid=; Max-Age=0", "sid=x; Max-Age=-5", "sid=; Expires=Thu, 01 Jan 1970 00:00:01 GMT"}) {
        MemoryJars jars;
        ASSERT_TRUE(jars.save("sid=abc; Path=/", "example.com"));
        ASSERT_TRUE(jars.save("keep=1; Path=/", "example.com"));
        ASSERT_TRUE(jars.save(std::string(logout) + "; Path=/", "example.com"));
        EXPECT_EQ(jars.line("example.com", "/"), "keep=1") << logout;
    }
    // Deleting from a jar that does not exist succeeds and must not create one.
    MemoryJars empty;
    ASSERT_TRUE(empty.save("sid=; Max-Age=0", "example.com"));
    EXPECT_EQ(empty.xml("example.com"), ""); // nothing was written
}

TEST(CookieJar, TheDocumentKeepsEscapedNamesAndSetCookie2Attributes) {
    MemoryJars jars;
    ASSERT_TRUE(jars.save("a*b[1]=x&y<z>; Path=/p", "www.example.com"));
    ExtPtrArray owner;
    // Goes through setCookies directly because MemoryJars::save writes only the Set-Cookie field.
    auto c = setCookies("Set-Cookie2: v1=z; Version=1; Max-Age=3600; Discard\r\n", "www.example.com", owner);
    ASSERT_EQ(c.size(), 1u);
    ASSERT_TRUE(CookieMgr::saveCookie("memory", jars.map, "www.example.com", *c[0], jars.log, nullptr));
    const std::string xml = jars.xml("www.example.com");
    // The key holds domain, path and name as they are, joined by commas. The element's tag spells
    // '*', '[' and ']' as words, since an XML name cannot contain them, and the value gets the
    // usual XML escapes.
    EXPECT_NE(xml.find("key=\"www.example.com,/p,a*b[1]\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<a__ASTERISK__b__LBRACK__1__RBRACK__>x&amp;y&lt;z&gt;<"), std::string::npos) << xml;
    EXPECT_NE(xml.find("maxAge=\"3600\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("discard=\"yes\""), std::string::npos) << xml;
    // Reading undoes both kinds of escape. v1 was set without a Path and so fits "/p" as well.
    EXPECT_EQ(jars.line("www.example.com", "/p"), "a*b[1]=x&y<z>; v1=z");
}

// Every token character may stand in a cookie's name (RFC 6265 §4.1.1); the jar's tag must give
// the same name back, also for those an XML tag cannot hold or begin with.
TEST(CookieJar, EveryTokenNameReadsBackAsItself) {
    for (const char *name : {"~x", "!x", "a!b", "#$&'+^`~", "x|y%z*", "9lives", "-._"}) {
        SCOPED_TRACE(name);
        MemoryJars jars;
        ASSERT_TRUE(jars.save(std::string(name) + "=v1; Path=/", "www.example.com"));
        EXPECT_EQ(jars.line("www.example.com", "/"), std::string(name) + "=v1");
        // The second save has to find the first one's entry through the escaped name and replace
        // it. If it were added beside it, the line would still show v1, because only the first
        // cookie of a name is sent.
        ASSERT_TRUE(jars.save(std::string(name) + "=v2; Path=/", "www.example.com"));
        EXPECT_EQ(jars.line("www.example.com", "/"), std::string(name) + "=v2");
    }
}

// The tag's escapes are not one to one: names that hold the escape words themselves, beside the
// names those words stand for, each come back as they were stored.
TEST(CookieJar, NamesHoldingTheTagEscapesReadBackAsThemselves) {
    // The names come in pairs that would share a tag if only the escapes counted: "x~" is written
    // with the tag x__TILDE__, which is also a name of its own. All eight go into one jar, so a
    // mix-up within a pair shows.
    const char *const names[] = {"x~", "x__TILDE__", "!x", "__EXCL__x", "a#", "a__HASH__", "a!b", "a__EXCL__b"};
    MemoryJars jars;
    std::string expected;
    for (const char *name : names) {
        // The length of expected so far serves as a value that differs for each cookie: "x~" gets
        // 0, "x__TILDE__" gets 4, "!x" gets 18. The next statement works out its right side before
        // appending, so both lines use the same number.
        ASSERT_TRUE(jars.save(std::string(name) + "=" + std::to_string(expected.size()) + "; Path=/", "example.com"));
        expected += (expected.empty() ? "" : "; ") + std::string(name) + "=" + std::to_string(expected.size());
    }
    EXPECT_EQ(jars.line("example.com", "/"), expected);
}

// Jars written before read their names from each element's key, which always held the name as it
// is: a tag the first version cut ('#' dropped) or the last one escaped ambiguously gives no name.
TEST(CookieJar, JarsWrittenBeforeGiveEveryNameAsStored) {
    // The first two elements have the same tag and differ only in their keys; the fourth has the
    // tag "a" for the name "a#". Reading a name from the tag would give the wrong one in both
    // cases.
    EXPECT_EQ(lineOfJarFile("<cookie key=\"example.com,/,x~\" v=\"0\"><x__TILDE__>1</x__TILDE__></cookie>"
                            "<cookie key=\"example.com,/,x__TILDE__\" v=\"0\"><x__TILDE__>2</x__TILDE__></cookie>"
                            "<cookie key=\"example.com,/,__EXCL__x\" v=\"0\"><__EXCL__x>3</__EXCL__x></cookie>"
                            "<cookie key=\"example.com,/,a#\" v=\"0\"><a>4</a></cookie>"
                            "<cookie key=\"example.com,/,a*b[1]\" v=\"0\"><a__ASTERISK__b__LBRACK__1__RBRACK__>5"
                            "</a__ASTERISK__b__LBRACK__1__RBRACK__></cookie>"),
              "x~=1; x__TILDE__=2; __EXCL__x=3; a#=4; a*b[1]=5");
}

TEST(CookieJar, AJarFileWithAControlByteInAValueLosesOnlyThatCookie) {
    // The first value holds a line break, which in a Cookie line would start a header of its own.
    // The second element's key has no path and no name, and it is left out as well. The third
    // still loads, so one bad entry does not cost the whole jar.
    EXPECT_EQ(lineOfJarFile("<cookie key=\"example.com,/,bad\" v=\"0\"><bad>a\r\nX-Injected: 1</bad></cookie>"
                            "<cookie key=\"example.com\" v=\"0\"><short>1</short></cookie>"
                            "<cookie key=\"example.com,/,good\" v=\"0\"><good>1</good></cookie>"),
              "good=1");
}

TEST(CookieClient, TheCookieLineGoesOutOnBothRoadsAndFilesArePrivate) {
    testsupport::TempDir dir;
    // Declared before the server, whose handler writes to it by reference, so it outlives the
    // handler. Each entry is filled before the answer goes out, and so before the client call that
    // waits for that answer returns.
    std::string heads[3];
    ScriptedServer server({[&](ServerConn &c) {
        heads[0] = c.readHead();
        // sec is stored although it came over plain HTTP but is not sent there; gone is deleted on
        // arrival. Only sid is therefore expected on the wire.
        c.send(response("HTTP/1.1 200 OK",
                        {"Set-Cookie: sid=abc; Path=/; HttpOnly", "Set-Cookie: sec=1; Secure",
                         "Set-Cookie: gone=1; Max-Age=0", "Content-Length: 2"},
                        "ok"));
        heads[1] = c.readHead();
        c.send(httptest::ok200("ok"));
        // readRequest, not readHead: this one is a POST, and its body has to be taken off the
        // connection too.
        heads[2] = c.readRequest();
        c.send(httptest::ok200("ok"));
    }});
    Client http;
    XString d;
    d.appendUtf8(dir.path().c_str());
    http->setCookieDir(d);
    XString url(server.url("/login").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    XString json;
    json.appendUtf8("{}");
    httptest::Response r(http->PostJson(url, json, nullptr));
    ASSERT_TRUE(r) << http.lastError();
    EXPECT_EQ(heads[0].find("Cookie:"), std::string::npos);
    // The line ends are part of the search, so this proves the whole field: no second cookie
    // stands beside sid.
    EXPECT_NE(heads[1].find("\r\nCookie: sid=abc\r\n"), std::string::npos) << heads[1];
    EXPECT_NE(heads[2].find("\r\nCookie: sid=abc\r\n"), std::string::npos) << heads[2];

    // Another client sharing the directory sees the jar; it is readable by its owner only.
    StringBuffer name;
    ASSERT_TRUE(CookieMgr::getCookieFileName("127.0.0.1", name));
    struct stat st {};
    ASSERT_EQ(stat(dir.file(name.getString()).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    _svHashMap unused;
    LogNull log;
    _svCookieJar *jar = CookieMgr::loadCookieJar(dir.path().c_str(), unused, "127.0.0.1", "/", log);
    ASSERT_NE(jar, nullptr);
    StringBuffer v;
    // Asked as a TLS request, so that the secure cookie shows: it was in the jar all along and was
    // only held back from the plain requests. gone is missing here too.
    ASSERT_TRUE(jar->getCookieHeaderValue("127.0.0.1", true, "/", v, log));
    delete jar;
    EXPECT_STREQ(v.getString(), "sid=abc; sec=1") << testsupport::readFile(dir.file(name.getString()));
}

// A jar that cannot be saved says why, and leaves no file behind that holds the cookies' values.
TEST(CookieClient, AJarThatCannotBeSavedSaysWhyAndLeavesNothingBehind) {
    testsupport::TempDir dir;
    StringBuffer name;
    ASSERT_TRUE(CookieMgr::getCookieFileName("127.0.0.1", name));
    // A directory under the jar's own name makes the save fail while the parent stays writable, so
    // a temporary file could still be created, and left over, beside it.
    ASSERT_EQ(mkdir(dir.file(name.getString()).c_str(), 0700), 0); // a folder where the jar would go
    ScriptedServer server({[&](ServerConn &c) {
        c.readHead();
        c.send(response("HTTP/1.1 200 OK", {"Set-Cookie: sid=secret-value; Path=/", "Content-Length: 2"}, "ok"));
    }});
    Client http;
    XString d, url(server.url("/login").c_str()), out;
    d.appendUtf8(dir.path().c_str());
    http->setCookieDir(d);
    // The request itself succeeds: a jar that cannot be written is reported in the log and does
    // not fail the call.
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    EXPECT_TRUE(http.logHas("Failed to save cookie jar XML")) << http.lastError();
    EXPECT_TRUE(http.logHas("reason: Is a directory")) << http.lastError();
    // The folder made above is the only name left in the directory, and the next check shows that
    // nothing was put inside it.
    EXPECT_EQ(filesafety::namesIn(dir.path()), name.getString());
    EXPECT_EQ(filesafety::namesIn(dir.file(name.getString())), "");
}

TEST(CookieClient, MemoryJarsLiveWithTheClientAndTheSwitchesHold) {
    std::string heads[3];
    ScriptedServer server({[&](ServerConn &c) {
        heads[0] = c.readHead();
        c.send(response("HTTP/1.1 200 OK", {"Set-Cookie: m=1", "Content-Length: 2"}, "ok"));
        for (int i = 1; i < 3; ++i) {
            heads[i] = c.readHead();
            c.send(httptest::ok200("ok"));
        }
    }});
    Client http;
    XString mem;
    mem.appendUtf8("memory");
    http->setCookieDir(mem);
    XString url(server.url("/").c_str()), out;
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    // Switched off only after the second request has carried the cookie, so the missing line in
    // the third comes from the switch and not from an empty jar.
    http->put_SendCookies(false);
    ASSERT_TRUE(http->QuickGetStr(url, out, nullptr)) << http.lastError();
    EXPECT_NE(heads[1].find("\r\nCookie: m=1\r\n"), std::string::npos) << heads[1];
    EXPECT_EQ(heads[2].find("Cookie:"), std::string::npos) << heads[2];
}

// RFC 6265 cases replayed through Python's http.cookiejar. Where the two differ, the expected line
// is ours and the comment names the rule of this client's jar that makes the difference.
TEST(CookieOracle, TheSameCookiesGoToTheSameUrlsAsInPythonsCookieJar) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    struct Get {
        std::string url;
        const char *ours; // null: the same as http.cookiejar
    };
    // set holds pairs of a response URL and the Set-Cookie value it brings, replayed in order; get
    // holds the URLs asked for afterwards.
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        std::vector<Get> get;
    };
    const std::string w = "http://www.example.com";
    const std::vector<Case> cases = {
        {{{w + "/", "sid=abc; Path=/; HttpOnly"}},
         {{w + "/", nullptr},
          {w + "/x/y", nullptr},
          {"https://www.example.com/", nullptr},
          {"http://other.org/", nullptr},
          {"http://example.com/", nullptr},
          // Both send a host's cookie to its subdomains (http.cookiejar's default is not RFC 6265's).
          {"http://a.www.example.com/", nullptr}}},
        {{{w + "/", "d=1; Domain=example.com; Path=/"}, {w + "/", "e=2; Domain=.example.com; Path=/"}},
         {{"http://example.com/", nullptr}, {"http://a.b.example.com/", nullptr}, {"http://badexample.com/", nullptr}}},
        {{{"https://www.example.com/", "s=1; Secure; Path=/"}},
         {{"https://www.example.com/", nullptr}, {w + "/", nullptr}}},
        {{{w + "/a/", "p=1; Path=/a"}},
         {{w + "/a", nullptr},
          {w + "/a/b", nullptr},
          {w + "/b", nullptr},
          // The path rule is a plain prefix.
          {w + "/ab", "p=1"}}},
        // Without a Path the jar keeps no default path (the request's directory): all paths match.
        {{{w + "/dir/page", "x=1"}}, {{w + "/dir/other", nullptr}, {w + "/elsewhere", "x=1"}}},
        {{{w + "/", "m=1; Path=/"},
          {w + "/", "m=; Path=/; Max-Age=0"},
          {w + "/", "n=1; Path=/"},
          {w + "/", "n=1; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"},
          {w + "/", "k=1; Path=/; Max-Age=60"}},
         {{w + "/", nullptr}}},
        {{{w + "/", "a=1; Domain=com; Path=/"},
          {w + "/", "b=1; Domain=other.org; Path=/"},
          {w + "/", "c=1; Domain=sub.www.example.com; Path=/"}},
         {{w + "/", nullptr}, {"http://other.org/", nullptr}, {"http://sub.www.example.com/", nullptr}}},
        // Of two cookies of one name only the first in the jar is sent.
        {{{w + "/", "sid=first; Path=/a"}, {w + "/", "sid=second; Path=/"}},
         {{w + "/a/x", "sid=first"}, {w + "/b", nullptr}}},
    };
    nlohmann::json in = nlohmann::json::array();
    for (const Case &c : cases) {
        // Both start as arrays, so an empty list would be written as [] and not as null. Each
        // cookie becomes a two-element array of URL and value.
        nlohmann::json set = nlohmann::json::array(), get = nlohmann::json::array();
        for (const auto &s : c.set)
            set.push_back({s.first, s.second});
        for (const auto &g : c.get)
            get.push_back(g.url);
        in.push_back({{"set", set}, {"get", get}});
    }
    testsupport::TempDir dir;
    // The unnamed stream is destroyed at the end of this statement, so the file is complete before
    // the script starts.
    std::ofstream(dir.file("cases.json")) << in.dump();
    int status = -1;
    const std::string text = testsupport::runCommand("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) +
                                                         "/tests/http/cookie_oracle.py " + dir.file("cases.json"),
                                                     &status);
    ASSERT_EQ(status, 0) << text;
    // With exceptions off, text that is no JSON gives a discarded value, and the size check below
    // then fails and prints the text. oracle[i][j] is Python's line for the j-th URL of case i.
    const nlohmann::json oracle = nlohmann::json::parse(text, nullptr, false);
    ASSERT_EQ(oracle.size(), cases.size()) << text;
    for (size_t i = 0; i < cases.size(); ++i) {
        // A new client for each case, and its cookies are all received before the first line is
        // asked for.
        ClientCookies client;
        for (const auto &s : cases[i].set)
            client.received(s.first, s.second);
        for (size_t j = 0; j < cases[i].get.size(); ++j) {
            const Get &g = cases[i].get[j];
            const std::string python = oracle[i][j].get<std::string>();
            if (g.ours) {
                EXPECT_EQ(client.sent(g.url), g.ours) << "case " << i << " " << g.url;
                // A noted difference has to stay one: if Python's line comes to equal ours, this
                // fails, so the table cannot keep an outdated exception.
                EXPECT_NE(python, g.ours) << "case " << i << " " << g.url << ": no longer a difference";
            } else {
                EXPECT_EQ(client.sent(g.url), python) << "case " << i << " " << g.url;
            }
        }
    }
}
