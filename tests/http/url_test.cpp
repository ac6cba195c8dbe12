// The URL model: loading URLs into their parts, against Python's urllib.parse.urlsplit; joining
// redirect locations on the RFC 3986 §5.4 examples, against urllib.parse.urljoin; base domains;
// dot segments; the URL texts built back from a host and a path. Where this model deliberately
// reads a URL otherwise than urllib, the case says how and the test checks both sides.
#include <nlohmann/json.hpp>

#include <fstream>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/log.h"
#include "sdk/http/urlobject.h"

using namespace sarvik;
using httptest::RecordingLog;

namespace {

// The brace lists in load() and in the tables fill these members by position. Five strings stand
// in a row, so moving one would shift the wanted values without a word from the compiler.
struct Parts {
    std::string host;
    int port;
    std::string path, query, fragment, login, password;
};

// A gtest ASSERT cannot stand in a function that returns a value, so a refused URL is recorded as
// a failure and the parts are handed back all the same.
Parts load(const std::string &url) {
    UrlObject u;
    LogNull log;
    EXPECT_TRUE(u.urlObject_loadUrl(url.c_str(), log)) << url;
    return {codectest::text(u.m_host),     u.m_port,
            codectest::text(u.m_path),     codectest::text(u.m_query),
            codectest::text(u.m_fragment), codectest::text(u.m_login),
            codectest::text(u.m_password)};
}

// The outcome is judged by the text in out alone: a redirect that leads nowhere shows as an empty
// string.
std::string join(const std::string &base, const std::string &ref) {
    StringBuffer out;
    LogNull log;
    SarvikUrl::newLocation(base.c_str(), ref.c_str(), out, log);
    return codectest::text(out);
}

// Asks Python for the expected answers: the cases go into a JSON file, the script gets its path,
// and what runCommand returns is parsed as JSON. One call carries a whole table, so Python starts
// once per test and not once per row.
nlohmann::json oracle(const nlohmann::json &cases) {
    testsupport::TempDir dir;
    // The stream is a temporary, destroyed at the end of this statement, so the file is written
    // out and closed before Python opens it.
    std::ofstream(dir.file("cases.json")) << cases.dump();
    int status = -1;
    const std::string out = testsupport::runCommand("/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) +
                                                        "/tests/http/url_oracle.py " + dir.file("cases.json"),
                                                    &status);
    EXPECT_EQ(status, 0) << out;
    // The last argument turns exceptions off: text that is no JSON gives a discarded value, for
    // which is_object() is false. Callers assert on that before they index into the result.
    return nlohmann::json::parse(out, nullptr, false);
}

} // namespace

TEST(UrlModel, LoadsTheParts) {
    struct Case {
        const char *url;
        Parts want;
        // Not simply the parts put together again: the host part comes out in lower case as
        // ex.ample.com, while this text keeps Ex.AMPLE.com.
        const char *urlText;
        bool https, ipv6;
    };
    const Case cases[] = {
        {"https://Ex.AMPLE.com:8443/a/b?x=1#top",
         {"ex.ample.com", 8443, "/a/b", "x=1", "top", "", ""},
         "https://Ex.AMPLE.com:8443/a/b?x=1#top",
         true,
         false},
        // Credentials leave the URL text.
        {"http://user:pw@host.test/p",
         {"host.test", 80, "/p", "", "", "user", "pw"},
         "http://host.test/p",
         false,
         false},
        // User information counts only with a '/' after the '@'.
        {"http://user:pw@host.test", {"user", 80, "/", "", "", "", ""}, "http://user:pw@host.test", false, false},
        {"http://[::1]:8080/x", {"::1", 8080, "/x", "", "", "", ""}, "http://[::1]:8080/x", false, true},
        // A '#' before the last '&' belongs to the query; one after it starts the fragment.
        {"http://h/p?a=1#b&c=2", {"h", 80, "/p", "a=1#b&c=2", "", "", ""}, "http://h/p?a=1#b&c=2", false, false},
        {"http://h/p?a=1&b=2#frag",
         {"h", 80, "/p", "a=1&b=2", "frag", "", ""},
         "http://h/p?a=1&b=2#frag",
         false,
         false},
        // wss gets the TLS port but is no https URL.
        {"wss://h/x", {"h", 443, "/x", "", "", "", ""}, "wss://h/x", false, false},
        {"http://example.com#top", {"example.com", 80, "/", "", "top", "", ""}, "http://example.com#top", false, false},
        {"http://h:0/", {"h", 80, "/", "", "", "", ""}, "http://h:0/", false, false},
        {"http://h:99999/", {"h", 80, "/", "", "", "", ""}, "http://h:99999/", false, false},
        {"example.com/x", {"example.com", 80, "/x", "", "", "", ""}, "example.com/x", false, false},
        {"  http://h/a b  ", {"h", 80, "/a%20b", "", "", "", ""}, "http://h/a%20b", false, false},
        {"http://h?q=1", {"h", 80, "/", "q=1", "", "", ""}, "http://h?q=1", false, false},
        {"http://h:81?q=1", {"h", 81, "/", "q=1", "", "", ""}, "http://h:81?q=1", false, false},
    };
    for (const Case &c : cases) {
        UrlObject u;
        RecordingLog log;
        ASSERT_TRUE(u.urlObject_loadUrl(c.url, log)) << c.url << "\n" << log.all();
        EXPECT_EQ(codectest::text(u.m_host), c.want.host) << c.url;
        EXPECT_EQ(u.m_port, c.want.port) << c.url;
        EXPECT_EQ(codectest::text(u.m_path), c.want.path) << c.url;
        EXPECT_EQ(codectest::text(u.m_query), c.want.query) << c.url;
        EXPECT_EQ(codectest::text(u.m_fragment), c.want.fragment) << c.url;
        EXPECT_EQ(codectest::text(u.m_login), c.want.login) << c.url;
        EXPECT_EQ(codectest::text(u.m_password), c.want.password) << c.url;
        EXPECT_EQ(codectest::text(u.m_urlText), c.urlText) << c.url;
        EXPECT_EQ(u.m_isHttps, c.https) << c.url;
        EXPECT_EQ(u.m_isIpv6, c.ipv6) << c.url;
    }
}

// The logged message tells the two reasons for a refusal apart: no host, or a control byte. The
// rows put such bytes into host, path and query; a CR LF let through could start a new header line
// in a request. A space is not refused but escaped, as the table above shows.
TEST(UrlModel, RefusesUrlsWithoutHostOrWithControlBytes) {
    struct Case {
        std::string url;
        const char *error;
    };
    const Case cases[] = {
        {"", "E:No domain in URL"},
        {"/just/a/path", "E:No domain in URL"},
        {"file:///C:/x", "E:No domain in URL"},
        {"http://h/a\r\nX-Injected: 1", "E:The URL contains a control character."},
        {"http://h/a\tb", "E:The URL contains a control character."},
        {"http://h/a?q=\x7f", "E:The URL contains a control character."},
        {"http://h\x01.test/", "E:The URL contains a control character."},
    };
    for (const Case &c : cases) {
        UrlObject u;
        RecordingLog log;
        EXPECT_FALSE(u.urlObject_loadUrl(c.url.c_str(), log)) << c.url;
        EXPECT_TRUE(log.has(c.error)) << c.url << "\n" << log.all();
    }
}

TEST(UrlModel, SplitsLikeUrllibSaveTheListedDifferences) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    struct Case {
        const char *url;
        const char *difference; // null: urllib agrees on every part
    };
    // Rows with a text are checked too: if the model and urllib come to agree on one, the test
    // fails and the row has to be set to nullptr. The text itself serves the failure message.
    const Case cases[] = {
        {"http://example.com/", nullptr},
        {"https://Ex.AMPLE.com:8443/a/b?x=1#top", nullptr},
        {"http://user:pw@host.test/p?q", nullptr},
        {"http://[::1]:8080/x", nullptr},
        {"https://h/p?a=1&b=2#frag", nullptr},
        {"http://h", nullptr},
        {"http://h?q=1", nullptr},
        {"http://h:81/a/b;p?q", nullptr},
        {"wss://h/x", nullptr},
        {"http://h/p?a=1#b&c=2", "a '#' before the query's last '&' stays in the query"},
        {"http://user@h/p", "user information without ':' gives no login"},
        {"http://user:pw@host.test", "user information needs a '/' after the '@'"},
        {"http://h:99999/", "an impossible port is the scheme's port, not an error"},
        {"http://h/p#a#b", "the last '#' starts the fragment"},
    };
    nlohmann::json in;
    for (const Case &c : cases)
        in["split"].push_back(c.url);
    const nlohmann::json out = oracle(in);
    ASSERT_TRUE(out.is_object());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Parts ours = load(cases[i].url);
        const nlohmann::json &py = out["split"][i];
        // A JSON null equals neither a string nor a number, so for the rows marked nullptr the
        // script has to give "" for an absent part and the scheme's port where the URL names none.
        const bool same = ours.host == py["host"] && ours.port == py["port"] && ours.path == py["path"] &&
                          ours.query == py["query"] && ours.fragment == py["fragment"] &&
                          ours.login == py["username"] && ours.password == py["password"];
        if (cases[i].difference) {
            EXPECT_FALSE(same) << cases[i].url << ": listed as different (" << cases[i].difference << ")";
        } else {
            EXPECT_TRUE(same) << cases[i].url << ": python " << py.dump() << " ours host=" << ours.host
                              << " port=" << ours.port << " path=" << ours.path << " query=" << ours.query
                              << " fragment=" << ours.fragment;
        }
    }
}

TEST(UrlModel, JoinsTheRfc3986ExamplesLikeUrljoinSaveTheListedDifferences) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    const std::string base = "http://a/b/c/d;p?q";
    struct Case {
        const char *ref;
        const char *ours; // null: the same as urljoin's
    };
    // RFC 3986 §5.4.1 and §5.4.2. The differences are the model's own: a relative reference is
    // joined to the base path without its query and fragment, a bare "." or ".." segment at the end
    // stays, dot segments after a '?' or '#' are removed too, an absolute path is not cleaned, and a
    // reference with a scheme other than http or https leads nowhere.
    const Case cases[] = {
        {"g:h", ""},
        {"g", nullptr},
        {"./g", nullptr},
        {"g/", nullptr},
        {"/g", nullptr},
        {"//g", nullptr},
        {"?y", "http://a/b/c/?y"},
        {"g?y", nullptr},
        {"#s", "http://a/b/c/#s"},
        {"g#s", nullptr},
        {"g?y#s", nullptr},
        {";x", nullptr},
        {"g;x", nullptr},
        {"g;x?y#s", nullptr},
        {"", nullptr},
        {".", "http://a/b/c/."},
        {"./", nullptr},
        {"..", "http://a/b/c/.."},
        {"../", nullptr},
        {"../g", nullptr},
        {"../..", "http://a/b/.."},
        {"../../", nullptr},
        {"../../g", nullptr},
        {"../../../g", nullptr},
        {"../../../../g", nullptr},
        {"/./g", "http://a/./g"},
        {"/../g", "http://a/../g"},
        {"g.", nullptr},
        {".g", nullptr},
        {"g..", nullptr},
        {"..g", nullptr},
        {"./../g", nullptr},
        {"./g/.", "http://a/b/c/g/."},
        {"g/./h", nullptr},
        {"g/../h", nullptr},
        {"g;x=1/./y", nullptr},
        {"g;x=1/../y", nullptr},
        {"g?y/./x", "http://a/b/c/g?y/x"},
        {"g?y/../x", "http://a/b/c/x"},
        {"g#s/./x", "http://a/b/c/g#s/x"},
        {"g#s/../x", "http://a/b/c/x"},
        {"http:g", "http:g"},
    };
    nlohmann::json in;
    for (const Case &c : cases)
        in["join"].push_back({base, c.ref});
    const nlohmann::json out = oracle(in);
    ASSERT_TRUE(out.is_object());
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string py = out["join"][i];
        const std::string ours = join(base, cases[i].ref);
        if (cases[i].ours) {
            EXPECT_EQ(ours, cases[i].ours) << "ref " << cases[i].ref;
            EXPECT_NE(ours, py) << "ref " << cases[i].ref << " is listed as different but urljoin agrees";
        } else {
            EXPECT_EQ(ours, py) << "ref " << cases[i].ref;
        }
    }
}

// Needs no Python, so it also runs where the join test above is skipped. "c" and "../c" keep
// scheme, host and port; "//other/x" keeps the scheme alone, so port 8443 is gone; a full URL is
// taken over as it stands. A current URL without an authority gives an empty text.
TEST(UrlModel, NewLocationKeepsSchemeHostAndPort) {
    struct Case {
        const char *current, *location, *want;
    };
    const Case cases[] = {
        {"https://h:8443/a/b", "c", "https://h:8443/a/c"},
        {"https://h:8443/a/b", "/c", "https://h:8443/c"},
        {"https://h:8443/a/b", "//other/x", "https://other/x"},
        {"http://h/a/b/d", "../c", "http://h/a/c"},
        {"http://h", "/x", "http://h/x"},
        {"no-authority", "/x", ""},
        {"http://[::1]:8080/a/b", "c", "http://[::1]:8080/a/c"},
        {"http://h/a", "https://elsewhere/", "https://elsewhere/"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(join(c.current, c.location), c.want) << c.current << " + " << c.location;
}

TEST(UrlModel, RemoveDotSegments) {
    std::string hundredOne = "http://h";
    for (int i = 0; i < 101; ++i)
        hundredOne += "/x";
    for (int i = 0; i < 101; ++i)
        hundredOne += "/..";
    // Gives the last ".." a '/' behind it. A bare ".." at the end is left alone, as the join table
    // shows, and the search for "/../" would not find it.
    hundredOne += "/end";
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"http://h/a/./b/./c", "http://h/a/b/c"},
        {"http://h/././a", "http://h/a"},
        {"http://h/a/b/../c", "http://h/a/c"},
        // Nothing reaches back into the authority: what is left becomes "/".
        {"http://h/../a", "http://h/a"},
        {"http://h/a/../../b", "http://h/b"},
        {"/../a", "/../a"},
    };
    for (const Case &c : cases) {
        StringBuffer sb(c.in.c_str());
        SarvikUrl::removeDotSegments(sb);
        EXPECT_EQ(codectest::text(sb), c.want) << c.in;
    }
    // After 100 removals the rest of the "/../" become "/": no ".." survives, the host stays.
    StringBuffer sb(hundredOne.c_str());
    SarvikUrl::removeDotSegments(sb);
    EXPECT_FALSE(sb.contains("/../"));
    EXPECT_TRUE(sb.beginsWith("http://h/")) << codectest::text(sb);
    EXPECT_TRUE(sb.endsWith("/end"));
}

TEST(UrlModel, BaseDomains) {
    struct Case {
        const char *host, *want;
    };
    // Two labels are the usual answer, three the exception for suffixes such as co.uk, gov.uk,
    // bj.cn and ny.us. Neighbouring rows mark the limits: gov.com and zz.cn count as plain
    // domains. myblog.blogspot.com stays whole, but one more label in front brings the answer down
    // to blogspot.com.
    const Case cases[] = {
        {"www.shop.co.uk", "shop.co.uk"},
        {"a.b.shop.com", "shop.com"},
        {"www.ci.ny.us", "ci.ny.us"},
        {"www.town.fed.us", "town.fed.us"},
        {"a.b.city.us", "city.us"},
        {"x.bj.cn", "x.bj.cn"},
        {"y.x.zz.cn", "zz.cn"},
        {"shop.de", "shop.de"},
        {"a.shop.de", "shop.de"},
        {"a.gov.uk", "a.gov.uk"},
        {"a.gov.com", "gov.com"},
        {"localhost", "localhost"},
        {"myblog.blogspot.com", "myblog.blogspot.com"},
        {"x.myblog.blogspot.com", "blogspot.com"},
        {" host.example.org?x=1", "example.org"},
    };
    for (const Case &c : cases) {
        StringBuffer out;
        SarvikUrl::getBaseDomain(c.host, out);
        EXPECT_EQ(codectest::text(out), c.want) << c.host;
    }
}

// The two builders part ways on TLS with port 443: the URL text keeps ":443", the signing URL
// leaves it out. Port 80 without TLS is left out by both. A path without a leading '/' gets one, a
// null path becomes "/", and an IPv6 host is put in brackets.
TEST(UrlModel, UrlTextsBuiltFromHostAndPath) {
    struct Case {
        const char *host;
        int port;
        bool tls;
        const char *path;
        const char *urlText, *signingUrl;
    };
    const Case cases[] = {
        {"h", 80, false, "/a", "http://h/a", "http://h/a"},
        {"h", 443, true, "a", "https://h:443/a", "https://h/a"},
        {"h", 8080, false, nullptr, "http://h:8080/", "http://h:8080/"},
        {"::1", 8443, true, "/x", "https://[::1]:8443/x", "https://[::1]:8443/x"},
    };
    for (const Case &c : cases) {
        StringBuffer a, b;
        ASSERT_TRUE(SarvikUrl::buildUrlText(c.host, c.port, c.tls, c.path, a));
        // Mind the order: this call takes tls before port, the one above port before tls. int and
        // bool convert to each other, so swapped arguments would still compile.
        ASSERT_TRUE(SarvikUrl::buildSigningUrl(c.host, c.tls, c.port, c.path, b));
        EXPECT_EQ(codectest::text(a), c.urlText);
        EXPECT_EQ(codectest::text(b), c.signingUrl);
    }
}
