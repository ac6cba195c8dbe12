// The response model: status lines, Content-Length rules, cached heads, the proxy scheme of a 407,
// redirect targets from Location, the redirect event and the body as UTF-8 text.
#include "common/codectest.h"
#include "http/httptest.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"
#include "sdk/http/httpresult.h"

using namespace sarvik;
using httptest::RecordingLog;

namespace {

// Parses into the header object inside the result, so a test can read the outcome from the
// HttpResult as well as from its responseHeader(). The parser's error lines end up in log.
bool parse(HttpResult &r, const std::string &text, RecordingLog &log) {
    return r.responseHeader().parseResponseHeader(text.c_str(), log);
}

// The head is parsed first because the conversion takes the result as an argument and picks the
// charset from its Content-Type. The checks are EXPECT and not ASSERT, since a gtest ASSERT
// returns without a value and so does not compile in a function that returns a string.
std::string bodyText(const std::string &head, const std::string &body) {
    HttpResult r;
    RecordingLog log;
    EXPECT_TRUE(parse(r, head, log));
    // The body goes in with its size, so a NUL byte inside it, as in "a\0b", does not cut it
    // short.
    DataBuffer db;
    EXPECT_TRUE(db.append(body.data(), body.size()));
    XString out;
    EXPECT_TRUE(convertResponseBodyToUtf8(db, r, out, log));
    return httptest::utf8(out);
}

// Plays the application: it records the two URLs of the redirect event and answers through the
// abort flag.
class RedirectAnswer : public ProgressEvent {
public:
    bool refuse = false;
    std::string from, to;
    // The URLs are copied into strings because the pointers may not outlive the call, and the test
    // reads them after the event has returned.
    void peHttpRedirect(const char *requestedUrl, const char *redirectUrl, bool *abort) override {
        from = requestedUrl;
        to = redirectUrl;
        *abort = refuse;
    }
};

} // namespace

TEST(ResponseHead, StatusLines) {
    struct Case {
        std::string text;
        bool ok;
        // Checked for refused heads too. "HTTP/1.1 200" fails for want of a line end, yet its
        // status 200 is already stored; a code that cannot be read, such as "abc" or "2000",
        // leaves 0.
        int status;
        const char *reason; // or the error line
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", true, 200, "OK"},
        {"HTTP/1.1 204 \r\n\r\n", true, 204, ""},
        {"HTTP/1.0 404 Not  Found \r\n\r\n", true, 404, "Not  Found"},
        {"HTTP/1.1 200 OK\nA: b\n\n", true, 200, "OK"},
        // No space before the line end: an empty reason, the fields still read.
        {"HTTP/1.1 200\r\nContent-Length: 3\r\n\r\n", true, 200, ""},
        {"HTTP/1.1 200", false, 200, "E:HTTP response header invalid (1)"},
        {"HTTP/1.1 200 OK", false, 200, "E:HTTP response header invalid (2)"},
        {"ICY 200 OK\r\n\r\n", false, 0, "E:Expected HTTP response start line to begin with \"HTTP\""},
        {"HTTP/1.1 abc\r\n\r\n", false, 0, "E:No valid integer status code found in HTTP response."},
        {"HTTP/1.1 -200 X\r\n\r\n", false, 0, "E:No valid integer status code found in HTTP response."},
        {"HTTP/1.1 2000 X\r\n\r\n", false, 0, "E:No valid integer status code found in HTTP response."},
    };
    for (const Case &c : cases) {
        // A new result for each case, so an expected status of 0 cannot be confused with a value
        // left by the case before.
        HttpResult r;
        RecordingLog log;
        EXPECT_EQ(parse(r, c.text, log), c.ok) << c.text;
        EXPECT_EQ(r.getStatusCode(), c.status) << c.text;
        if (c.ok) {
            StringBuffer reason;
            EXPECT_TRUE(r.responseHeader().getReasonText(reason));
            EXPECT_EQ(codectest::text(reason), c.reason) << c.text;
        } else {
            EXPECT_TRUE(log.has(c.reason)) << c.text << "\n" << log.all();
        }
    }
    // The table checks just the status and the reason, so this shows that the fields after a
    // status line without a trailing space are really read. The lookup by "x-a" also shows that
    // field names ignore case.
    HttpResult r;
    RecordingLog log;
    ASSERT_TRUE(parse(r, "HTTP/1.1 200\r\nContent-Length: 3\r\nX-A: 1\r\n\r\n", log));
    EXPECT_TRUE(r.responseHeader().hasField("x-a"));
}

TEST(ResponseHead, ContentLengthMustBeDigitsAndAgree) {
    struct Case {
        const char *fields;
        bool ok;
        int64_t length;
        // Tells a missing field from a length of zero: "X: y" gives length 0 with has false.
        bool has;
    };
    // Repeated fields pass when they agree (5 and 5) and fail when they differ (5 and 6), while a
    // list in one field, "5, 5", fails even though its values agree. 10000000000 is beyond 32 bits
    // and must come back whole. The 19 digits of 1234567890123456789 would fit an int64_t but are
    // refused all the same, so the limit is tighter than the type's range.
    const Case cases[] = {
        {"Content-Length: 42\r\n", true, 42, true},
        {"content-length:7\r\n", true, 7, true},
        {"Content-Length: 5\r\nContent-Length: 5\r\n", true, 5, true},
        {"Content-Length: 10000000000\r\n", true, 10000000000ll, true},
        {"X: y\r\n", true, 0, false},
        {"Content-Length: 5\r\nContent-Length: 6\r\n", false, 0, false},
        {"Content-Length: -1\r\n", false, 0, false},
        {"Content-Length: 5, 5\r\n", false, 0, false},
        {"Content-Length: 0x10\r\n", false, 0, false},
        {"Content-Length: \r\n", false, 0, false},
        {"Content-Length: 1234567890123456789\r\n", false, 0, false},
    };
    for (const Case &c : cases) {
        HttpResult r;
        RecordingLog log;
        // Each fields text ends its own line, so the "\r\n" added here is the blank line that
        // closes the head.
        EXPECT_EQ(parse(r, std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\n", log), c.ok) << c.fields;
        // After a refusal the length is not examined; the 0 and false in those rows are fillers.
        if (!c.ok) continue;
        EXPECT_EQ(r.responseHeader().hasContentLength(), c.has) << c.fields;
        EXPECT_EQ(r.responseHeader().getContentLength(), c.length) << c.fields;
    }
    // LF-only heads find it too.
    HttpResult r;
    RecordingLog log;
    ASSERT_TRUE(parse(r, "HTTP/1.1 200 OK\nServer: x\nContent-Length: 12\n\n", log));
    EXPECT_EQ(r.responseHeader().getContentLength(), 12);
}

TEST(ResponseHead, CachedHeadHasStatus200) {
    HttpResponseHeader h;
    RecordingLog log;
    // The cached text starts directly with the fields and has no blank line at its end. With no
    // status line to read, the 200 comes from the loader itself.
    ASSERT_TRUE(h.loadCachedHeader("Content-Type: text/plain\r\nContent-Length: 9\r\n", log));
    EXPECT_EQ(h.getStatusCode(), 200);
    EXPECT_EQ(h.getContentLength(), 9);
    EXPECT_FALSE(h.loadCachedHeader(nullptr, log));
}

TEST(ResponseHead, ProxyAuthenticationMethod) {
    struct Case {
        const char *fields;
        const char *want; // null: none named
    };
    // The order of the fields does not decide: NTLM wins although Negotiate comes first, and
    // Kerberos is passed over for Basic. Negotiate is still returned when it is the sole offer. A
    // Digest challenge comes back with its parameters, so a caller gets more than the bare scheme
    // name there.
    const Case cases[] = {
        {"Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n", "NTLM"},
        {"Proxy-Authenticate: Kerberos\r\nProxy-Authenticate: Basic realm=x\r\nProxy-Authenticate: Basic\r\n", "Basic"},
        {"Proxy-Authenticate: Negotiate\r\n", "Negotiate"},
        {"Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\r\n", "Digest realm=\"p\", nonce=\"n\""},
        {"X: y\r\n", nullptr},
    };
    for (const Case &c : cases) {
        HttpResult r;
        RecordingLog log;
        ASSERT_TRUE(parse(r, std::string("HTTP/1.1 407 Proxy\r\n") + c.fields + "\r\n", log));
        StringBuffer method;
        EXPECT_EQ(r.responseHeader().getProxyAuthMethod(method), c.want != nullptr);
        if (c.want) {
            EXPECT_EQ(codectest::text(method), c.want);
        }
    }
}

TEST(ResponseHead, RedirectTargets) {
    struct Case {
        const char *location; // null: no field
        bool ok;
        const char *want; // new URL, or the error line
    };
    const Case cases[] = {
        {"/x y", true, "http://h:81/x%20y"},
        {" rel ", true, "http://h:81/a/rel"},
        {"https://other/z", true, "https://other/z"},
        {"/PageNotFound.html", false, "E:Redirect is a page-not-found error."},
        {"   ", false, "E:Location response header is empty."},
        {nullptr, false, "E:No Location response header field for redirect."},
    };
    for (const Case &c : cases) {
        HttpResult r;
        RecordingLog log;
        std::string head = "HTTP/1.1 302 Found\r\n";
        // Null leaves the field out, while "   " sends a field with a blank value; the two must
        // give different error lines.
        if (c.location) head += std::string("Location: ") + c.location + "\r\n";
        ASSERT_TRUE(parse(r, head + "\r\n", log));
        StringBuffer loc, url;
        EXPECT_EQ(r.getRedirectUrl("http://h:81/a/b", loc, url, log), c.ok) << c.want;
        if (c.ok) {
            EXPECT_EQ(codectest::text(url), c.want);
        } else {
            EXPECT_TRUE(log.has(c.want)) << log.all();
        }
    }
}

TEST(ResponseHead, ResetKeepsTheRedirectMarks) {
    HttpResult r;
    RecordingLog log;
    ASSERT_TRUE(parse(r, "HTTP/1.1 200 OK\r\n\r\n", log));
    r.m_wasRedirected = true;
    r.m_abandoned = true;
    ASSERT_TRUE(r.setFinalRedirectUrl(StringBuffer("http://x/")));
    // Clears what belongs to one response, the status and m_abandoned, but must leave
    // m_wasRedirected and the final URL, which describe the redirects followed so far.
    r.resetForRequest();
    StringBuffer url;
    ASSERT_TRUE(r.getFinalRedirectUrl(url));
    EXPECT_EQ(r.getStatusCode(), 0);
    EXPECT_TRUE(r.m_wasRedirected);
    EXPECT_FALSE(r.m_abandoned);
    EXPECT_EQ(codectest::text(url), "http://x/");
    // Unlike resetForRequest, clear() drops the redirect marks too.
    r.clear();
    url.clear();
    ASSERT_TRUE(r.getFinalRedirectUrl(url));
    EXPECT_FALSE(r.m_wasRedirected);
    EXPECT_TRUE(url.isEmpty());
}

TEST(ResponseHead, CopiesAndFieldQueries) {
    HttpResult a;
    RecordingLog log;
    ASSERT_TRUE(parse(a, "HTTP/1.1 301 Moved\r\nLocation: /x\r\nX-Id: abc-123\r\nContent-Length: 0\r\n\r\n", log));
    ASSERT_TRUE(a.setRequestHeaderText(StringBuffer("GET / HTTP/1.1\r\n")));
    a.m_wasRedirected = true;
    HttpResult b;
    ASSERT_TRUE(b.copyFrom(a));
    EXPECT_EQ(b.getStatusCode(), 301);
    EXPECT_TRUE(b.m_wasRedirected);
    // The field name ignores case but the pattern does not: "abc-*" matches abc-123 and "ABC-*"
    // does not. hasFieldWithValue below differs, as it ignores case in the value too.
    EXPECT_TRUE(b.responseHeader().hasFieldMatching("x-id", "abc-*"));
    EXPECT_FALSE(b.responseHeader().hasFieldMatching("x-id", "ABC-*"));
    EXPECT_TRUE(b.responseHeader().hasFieldWithValue("LOCATION", "/X"));
    StringBuffer text;
    ASSERT_TRUE(b.getRequestHeaderText(text));
    EXPECT_EQ(codectest::text(text), "GET / HTTP/1.1\r\n");
    text.clear();
    ASSERT_TRUE(b.responseHeader().getHeaderText(text, 0, log));
    // The header text has no status line, keeps the fields in their received order and puts CRLF
    // between them but not after the last.
    EXPECT_EQ(codectest::text(text), "Location: /x\r\nX-Id: abc-123\r\nContent-Length: 0");
}

TEST(RedirectEvent, TheApplicationMayRefuse) {
    // Without a monitor there is nobody to refuse, so the redirect goes ahead.
    EXPECT_TRUE(fireRedirectEvent(nullptr, "a", "b", "c"));
    for (const bool refuse : {false, true}) {
        // Declared before the monitor that is given its address, so it is destroyed after it.
        RedirectAnswer ev;
        ev.refuse = refuse;
        ProgressMonitor pm(&ev, 0, 100, 0);
        EXPECT_EQ(fireRedirectEvent(&pm, "http://a/", "/b", "http://a/b"), !refuse);
        EXPECT_EQ(ev.from, "http://a/");
        EXPECT_EQ(ev.to, "http://a/b");
    }
}

TEST(ResponseBody, ConvertedToUtf8) {
    struct Case {
        const char *contentType; // null: no field
        // Strings and not char pointers, because the UTF-16 and "a\0b" bodies hold NUL bytes and
        // are built with an explicit length.
        std::string body, want;
    };
    // Expected bytes by source of the charset: E9 in windows-1252 is U+00E9, so C3 A9; B1 in the
    // iso-8859-2 of the header is U+0105, so C4 85; C1 in the koi8-r of the meta tag is U+0430, so
    // D0 B0. The meta tag and the XML declaration keep their old charset names in the output. A
    // byte order mark chooses UTF-8 or UTF-16 and is dropped, and a NUL in text becomes a space.
    const Case cases[] = {
        // No charset: windows-1252, which leaves ASCII as it is.
        {"text/html", "<p>plain</p>", "<p>plain</p>"},
        {"text/plain", "caf\xE9", "caf\xC3\xA9"},
        {"text/plain; charset=iso-8859-2", "\xB1", "\xC4\x85"},
        {"text/html", "<meta charset=\"koi8-r\"><p>\xC1</p>", "<meta charset=\"koi8-r\"><p>\xD0\xB0</p>"},
        {"application/json", "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC3\xA9\"}"},
        {"text/plain", "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"text/plain",
         std::string("\xFF\xFE"
                     "h\0i\0",
                     6),
         "hi"},
        {"text/plain", std::string("a\0b", 3), "a b"},
        {nullptr, "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xE9</a>",
         "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><a>\xC3\xA9</a>"},
    };
    for (const Case &c : cases) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        if (c.contentType) head += std::string("Content-Type: ") + c.contentType + "\r\n";
        EXPECT_EQ(bodyText(head + "\r\n", c.body), c.want) << (c.contentType ? c.contentType : "(none)");
    }
}

TEST(ResponseBody, BinaryBecomesTextWithAnError) {
    HttpResult r;
    RecordingLog log;
    ASSERT_TRUE(parse(r, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", log));
    DataBuffer db;
    // The length is explicit because the bytes after "PNG" are NULs, where a C string would end.
    ASSERT_TRUE(db.append("\x89PNG\0\0x", 7));
    XString out;
    // Binary content is not a failure: the call returns true and the error line alone reports it.
    ASSERT_TRUE(convertResponseBodyToUtf8(db, r, out, log));
    EXPECT_TRUE(log.has("E:HTTP response body was binary (not text)"));
    // Seven bytes in and seven out: the two NULs turn into spaces, and 0x89 does not grow into a
    // two-byte UTF-8 sequence.
    EXPECT_EQ(httptest::utf8(out).size(), 7u);
    EXPECT_EQ(httptest::utf8(out).substr(4), "  x");
    // The conversion empties the source buffer, so a caller that still needs the raw bytes must
    // copy them first.
    EXPECT_TRUE(db.isEmpty());
}

TEST(ResponseBody, TextContentTypes) {
    for (const char *t :
         {"text/plain", "TEXT/html; charset=x", "application/json", "application/XML", "application/x-javascript"})
        EXPECT_TRUE(isTextContentType(t)) << t;
    // Parameters are accepted after a text/ type, but "application/json; charset=utf-8" is not
    // matched, so the application types must stand alone. A bare "xml" without a main type is no
    // match either.
    for (const char *t : {"application/json; charset=utf-8", "application/pdf", "image/png", "", "xml"})
        EXPECT_FALSE(isTextContentType(t)) << t;
}
