// The wrappers as the dispatcher uses them: a wrapper whose implementation object could not be made,
// the ten text results a wrapper keeps, wrapper arguments that are not live, ANSI text reaching the
// implementation, the settings that reach the mail session and the HTTP client, downloads of error
// pages and of long URLs from a scripted server, the byte copies, URL encoding, and every
// allocation failing in turn.
#include <gtest/gtest.h>

#include <string>

#include "common/allocfailure.h"
#include "common/netpeers.h"
#include "common/testsupport.h"
#include "sdk/api/svhttp.h"
#include "sdk/api/svmail.h"
#include "sdk/api/svstring.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/clsbindata.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/http/clshttp.h"
#include "sdk/mail/clsmailman.h"
#include "sdk/mime/clsemail.h"

using namespace sarvik;

namespace {

// The wrappers keep their implementation to themselves; these views let the tests see it.
struct EmailProbe : SvEmail {
    // The cast holds only while m_impl really is of this class, and the result must not be used
    // when the implementation could not be made.
    ClsEmail *cls() const { return static_cast<ClsEmail *>(m_impl); }
};
struct MailManProbe : SvMailMan {
    ClsMailMan *cls() const { return static_cast<ClsMailMan *>(m_impl); }
};
struct HttpProbe : SvHttp {
    ClsHttp *cls() const { return static_cast<ClsHttp *>(m_impl); }
};

// The text is copied with its size rather than up to the first zero byte, so an embedded one would
// show in a comparison.
std::string subjectOf(EmailProbe &e) {
    StringBuffer sb;
    e.cls()->getSubjectUtf8(sb);
    return std::string(sb.getString(), sb.getSize());
}

std::string bytesOf(SvByteData &b) {
    return std::string(reinterpret_cast<const char *>(b.getData()), b.getSize());
}

// A one-connection HTTP server that answers with the given bytes (tests/peers/linescript.py).
class ScriptedHttp {
public:
    // 0d0a0d0a is the blank line that ends a request's headers, so the answer goes out only after
    // the whole header has arrived. The response travels as hex, which lets it hold line breaks
    // and any byte. The script serves one request and then closes.
    bool start(const std::string &response) {
        return peer_.start(
            {"!recv-until 0d0a0d0a",
             "!send " + testsupport::toHex(reinterpret_cast<const uint8_t *>(response.data()), response.size()),
             "!close"});
    }
    // Valid only after start(), which gives the port; the path must begin with a slash.
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(peer_.port()) + path; }
    std::string received() const { return peer_.received(1); }

private:
    testsupport::LineScript peer_;
};

} // namespace

TEST(Wrappers, WithoutAnImplementationObjectEveryCallFailsQuietly) {
    failAllocationAfterForTests(0); // the factory's allocation
    SvEmail email;
    // Failures are switched off again right after the constructor, so that only the implementation
    // object is missing and the calls below can allocate normally.
    setAllocFailureForTests(0);
    email.put_Subject("ignored");
    EXPECT_FALSE(email.AddTo(nullptr, "b@y.test"));
    EXPECT_FALSE(email.AddHtmlAlternativeBody("<p>x</p>"));
    // Even without an implementation the wrapper has an error text to give, not null.
    EXPECT_STREQ(email.lastErrorText(), "m_base is NULL.");

    failAllocationAfterForTests(0);
    SvMailMan mailman;
    setAllocFailureForTests(0);
    mailman.put_SmtpPort(2525);
    mailman.put_SmtpHost("127.0.0.1");
    // This email is complete, so the refusal below can only come from the mailman.
    SvEmail good;
    EXPECT_FALSE(mailman.SendEmail(good));
    EXPECT_FALSE(mailman.CloseSmtpConnection());

    failAllocationAfterForTests(0);
    SvStringBuilderW sb;
    setAllocFailureForTests(0);
    EXPECT_FALSE(sb.Append(u"a"));
    // Text results are null in this state, so callers must test the pointer before using it.
    EXPECT_EQ(sb.getAsString(), nullptr);
}

TEST(Wrappers, AnEmailWithoutImplementationIsRefusedBeforeTheNetwork) {
    MailManProbe mailman;
    mailman.put_SmtpHost("127.0.0.1");
    // Trying to connect would most likely fail as well, so the false result alone proves little;
    // the log check below tells the two cases apart.
    mailman.put_SmtpPort(1);
    failAllocationAfterForTests(0);
    SvEmail broken;
    setAllocFailureForTests(0);
    EXPECT_FALSE(mailman.SendEmail(broken));
    EXPECT_FALSE(mailman.cls()->get_LastCallSucceeded());
    // The session never ran: its log holds no record of a send.
    EXPECT_EQ(std::string(mailman.lastErrorText()).find("SendEmail"), std::string::npos);
}

TEST(Wrappers, TextResultsStayValidForTenCalls) {
    SvStringBuilderW sb;
    const char16_t *results[10];
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(sb.Append(u"x"));
        // Taken after i + 1 appends, so result 0 is "x" and result 9 is ten of them. Every text
        // differs, and a reused slot would show the wrong length.
        results[i] = sb.getAsString();
        ASSERT_NE(results[i], nullptr);
    }
    // Each of the ten still holds its own text (the sanitizer sees any slot reused too early); the
    // eleventh call takes the first slot again.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(std::u16string(results[i]), std::u16string(i + 1, u'x'));
}

TEST(Wrappers, EightBitTextIsAnsi) {
    // The bytes are read as Windows-1252, where 80 is the euro sign and 9F is a Y with diaeresis.
    // In the third row C3 and A9 become two characters, not the one they form in UTF-8.
    const struct {
        const char *in, *utf8;
    } cases[] = {
        {"Caf\xE9", "Café"},
        {"\x80 \x9F", "€ Ÿ"},
        {"\xC3\xA9", "Ã©"}, // UTF-8 bytes read as ANSI
        {"", ""},
    };
    for (const auto &c : cases) {
        EmailProbe e;
        e.put_Subject(c.in);
        EXPECT_EQ(subjectOf(e), c.utf8) << c.in;
    }
    EmailProbe e;
    e.put_Subject(nullptr);
    EXPECT_EQ(subjectOf(e), "");
}

TEST(Wrappers, MailSessionSettings) {
    MailManProbe mm;
    mm.put_SmtpPort(2525);
    // Zero is not taken as a port: the earlier 2525 stays.
    mm.put_SmtpPort(0);
    EXPECT_EQ(mm.cls()->get_SmtpPort(), 2525);
    mm.put_SmtpSsl(true);
    EXPECT_TRUE(mm.cls()->get_SmtpSsl());
    // The certificate check is a setting of its own, which put_SmtpSsl leaves at its default.
    EXPECT_FALSE(mm.cls()->m_requireSslCertVerify);
    mm.put_RequireSslCertVerify(true);
    mm.put_SslAllowedCiphers("best-practices");
    EXPECT_TRUE(mm.cls()->m_requireSslCertVerify);
    EXPECT_STREQ(mm.cls()->m_allowedCiphers.getUtf8(), "best-practices");

    HttpProbe http;
    EXPECT_EQ(http.cls()->m_control.m_maxUrlLen, 2000);
    http.put_MaxUrlLen(8000);
    http.put_RequireSslCertVerify(true);
    http.put_SslAllowedCiphers("best-practices");
    EXPECT_EQ(http.cls()->m_control.m_maxUrlLen, 8000);
    EXPECT_TRUE(http.cls()->m_requireSslCertVerify);
    EXPECT_STREQ(http.cls()->m_allowedCiphers.getUtf8(), "best-practices");

    EXPECT_EQ(http.cls()->m_control.m_maxResponseSize, 0);
    // Needs more than 32 bits: cut down to them, 5000000000 would become 705032704.
    http.put_MaxResponseSize(5000000000ll);
    EXPECT_EQ(http.cls()->m_control.m_maxResponseSize, 5000000000ll);
    // A negative size is stored as 0, the default.
    http.put_MaxResponseSize(-1);
    EXPECT_EQ(http.cls()->m_control.m_maxResponseSize, 0);
    http.put_HeartbeatMs(250);
    EXPECT_EQ(http.cls()->m_heartbeatMs, 250u);
    // Stored as 0; a plain conversion to the unsigned field would give 4294967291 ms.
    http.put_HeartbeatMs(-5);
    EXPECT_EQ(http.cls()->m_heartbeatMs, 0u);
    EXPECT_FALSE(http.cls()->m_control.m_refuseHttpsToHttpRedirect);
    http.put_RefuseHttpsToHttpRedirect(true);
    EXPECT_TRUE(http.cls()->m_control.m_refuseHttpsToHttpRedirect);
}

TEST(Wrappers, AddToWithoutDisplayNameAddsTheAddressAlone) {
    EmailProbe e;
    ASSERT_TRUE(e.AddTo(nullptr, "b@y.test"));
    StringBuffer to;
    ASSERT_TRUE(e.cls()->getHeaderFieldQuiet("To", to));
    EXPECT_STREQ(to.getString(), "b@y.test");
    EXPECT_TRUE(e.cls()->get_LastCallSucceeded());
    // The line break would start a header line of its own, so the address is refused and the flag,
    // true until now, turns false.
    EXPECT_FALSE(e.AddTo("Name", "not an address\r\nBcc: x@y.test"));
    EXPECT_FALSE(e.cls()->get_LastCallSucceeded());
}

TEST(Wrappers, AnErrorPageFailsTheDownloadAndStaysInTheData) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    ScriptedHttp srv;
    ASSERT_TRUE(srv.start("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot there"));
    SvHttp http;
    SvBinData bd;
    // The status decides the result, while the body is kept: a caller that gets false may still
    // find bytes in bd, here the nine of the error page.
    EXPECT_FALSE(http.QuickGetBd(srv.url("/zp/xyz/etickets.php?r=1").c_str(), bd));
    SvByteData bytes;
    ASSERT_TRUE(bd.GetBinary(bytes));
    EXPECT_EQ(bytesOf(bytes), "not there");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // path and query reach the server unchanged.
    EXPECT_EQ(srv.received().rfind("GET /zp/xyz/etickets.php?r=1 HTTP/1.1\r\n", 0), 0u);
}

TEST(Wrappers, LinksOfLargeGroupsFitTheRaisedUrlLimit) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    // With the rest of the URL this makes a little over 5000 characters, between the default limit
    // of 2000 and the 8000 set below.
    const std::string query(5000, 'a'); // the link of about fifteen tickets
    {
        SvHttp http; // the default limit refuses it before connecting
        SvBinData bd;
        EXPECT_FALSE(http.QuickGetBd(("http://127.0.0.1:1/t?r=" + query).c_str(), bd));
        // The message must name the limit, since a failed connection to port 1 would return false
        // too.
        EXPECT_NE(std::string(http.lastErrorText()).find("maxUrlLen"), std::string::npos);
    }
    ScriptedHttp srv;
    ASSERT_TRUE(srv.start("HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n%PDF-1.4"));
    SvHttp http;
    http.put_MaxUrlLen(8000);
    SvBinData bd;
    EXPECT_TRUE(http.QuickGetBd(srv.url("/t?r=" + query).c_str(), bd)) << http.lastErrorText();
    SvByteData first, second;
    // Old content put in first, so that a GetBinary that appended would give "old%PDF-1.4".
    ASSERT_TRUE(first.getDataBuffer()->append("old", 3));
    ASSERT_TRUE(bd.GetBinary(first));
    ASSERT_TRUE(bd.GetBinary(second));
    EXPECT_EQ(bytesOf(first), "%PDF-1.4");  // emptied first, then a copy
    EXPECT_EQ(bytesOf(second), "%PDF-1.4"); // the source keeps its bytes
}

TEST(Wrappers, AnEmptyByteDataStillGivesAPointer) {
    SvByteData b;
    EXPECT_EQ(b.getSize(), 0u);
    const unsigned char *p = b.getData();
    ASSERT_NE(p, nullptr);
    // One zero byte can be read although the size is 0, so code that treats the data as a C string
    // sees an empty one.
    EXPECT_EQ(p[0], 0);
}

TEST(Wrappers, UrlEncodingOfTicketTexts) {
    // Letters, digits and the four marks - . _ ~ stay as they are, and a space becomes %20, not a
    // plus sign. Other characters are encoded byte by byte from their UTF-8 form: U+00FB gives C3
    // BB, and the surrogate pair of U+1F3AD must be joined first to give the four bytes F0 9F 8E
    // AD.
    const struct {
        const char16_t *in;
        const char16_t *out;
    } cases[] = {
        {u"a b$", u"a%20b%24"},
        {u"25*25*0F$T=x$14 Ao\u00fbt$20:30", u"25%2A25%2A0F%24T%3Dx%2414%20Ao%C3%BBt%2420%3A30"},
        {u"Az09-._~", u"Az09-._~"},
        {u"[a@b.test]", u"%5Ba%40b.test%5D"},
        {u"\u20ac\U0001F3AD", u"%E2%82%AC%F0%9F%8E%AD"},
        {u"", u""},
    };
    for (const auto &c : cases) {
        SvStringBuilderW sb;
        ASSERT_TRUE(sb.Append(c.in));
        ASSERT_TRUE(sb.Encode(u"url", u"utf-8"));
        const char16_t *got = sb.getAsString();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::u16string(got), std::u16string(c.out));
    }
    SvStringBuilderW sb;
    ASSERT_TRUE(sb.Append(u"keep"));
    EXPECT_FALSE(sb.Encode(u"no-such-encoding", u"utf-8"));
    // A refused encoding leaves the text as it was.
    EXPECT_EQ(std::u16string(sb.getAsString()), u"keep");
}

// The body runs repeatedly with allocations failing, so each step that can fail must report it by
// returning false.
TEST(Wrappers, AllocationFailuresFailCleanly) {
    const int runs = testsupport::expectCleanAllocationFailures([](std::string &out) {
        SvEmail email;
        SvByteData bytes;
        SvString text;
        if (!text.setStringUtf8("Vos eTickets \xE2\x82\xAC")) return false;
        const char *ansi = text.getAnsi();
        if (!ansi || !bytes.getData() || !email.AddTo(nullptr, "b@y.test")) return false;
        // Copied into the string because the pointer belongs to text, which is destroyed on
        // return.
        out = ansi;
        return true;
    });
    // A body that hardly allocated would pass without testing anything, so several runs are
    // demanded.
    EXPECT_GT(runs, 3);
}
