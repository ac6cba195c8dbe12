// Content-Type values: the placeholder cutting of quoted parameters, reading a value into its
// fields and writing it back in the fixed parameter order.
#include "sdk/mime/contenttype.h"

#include <gtest/gtest.h>

#include "mimetest.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/core/log.h"

using namespace sarvik;
using mimetest::NoFormatFlowedGuard;
using mimetest::str;

namespace {

struct Loaded {
    _svContentType ct;
    _svCharset charset;
};

void loadContentType(Loaded &l, const char *value) {
    LogNull log;
    l.ct.loadFromHeaderValue(value, l.charset, log);
}

std::string write(_svContentType &ct, const char *charset, bool usAsciiDefault = true) {
    _svCharset cs;
    if (charset) cs.setByName(charset);
    StringBuffer out;
    LogNull log;
    ct.writeHeaderValue(out, cs, usAsciiDefault, true, log);
    return str(out);
}

} // namespace

TEST(ParamString, QuotedPartsBecomePlaceholders) {
    ParamString ps;
    ps.parse("attachment; filename=\"a b;c.txt\"; x=\"q\\\"uote\"", true);
    EXPECT_STREQ(ps.getText(), "attachment; filename=<[[0]]>; x=<[[1]]>");
    EXPECT_STREQ(ps.getQuotedPart(0), "a b;c.txt");
    EXPECT_STREQ(ps.getQuotedPart(1), "q\"uote");
    EXPECT_EQ(ps.getQuotedPart(2), nullptr);

    // Without escapes the backslash is content and the quote after it ends the part.
    ps.parse("x=\"a\\\"b\"", false);
    EXPECT_STREQ(ps.getText(), "x=<[[0]]>b<[[1]]>");
    EXPECT_STREQ(ps.getQuotedPart(0), "a\\");

    // A line feed ends a quoted part; an unterminated part and a trailing backslash still close.
    ps.parse("name=\"abc\ndef", true);
    EXPECT_STREQ(ps.getText(), "name=<[[0]]>def");
    ps.parse("name=\"abc\\", true);
    EXPECT_STREQ(ps.getText(), "name=<[[0]]>");
    EXPECT_STREQ(ps.getQuotedPart(0), "abc");

    ps.parse(nullptr, true);
    EXPECT_STREQ(ps.getText(), "");
    EXPECT_EQ(ps.getNumQuotedParts(), 0);
}

TEST(ContentType, ReadsMediaTypeParametersAndCharset) {
    struct Case {
        const char *value, *media, *charset, *name, *boundary, *micalg, *protocol;
    } cases[] = {
        {"text/plain; charset=\"utf-8\"; name=\"a b.txt\"", "text/plain", "utf-8", "a b.txt", "", "", ""},
        {"TEXT/HTML ; CHARSET = ISO-8859-1", "text/html", "iso-8859-1", "", "", "", ""},
        {"multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=SHA-256; boundary=\"Ab=C\"",
         "multipart/signed", "", "", "Ab=C", "sha-256", "application/pkcs7-signature"},
        {"application/octet-stream; name*0*=utf-8''%E2%82%AC; name*1*=.txt", "application/octet-stream", "",
         "\xE2\x82\xAC.txt", "", "", ""},
        {"text/plain; name=\"ab\ncd\"", "text/plain", "", "ab", "", "", ""},
        {"text/plain garbage", "text/plain", "", "", "", "", ""},
        // A parameter without a value does not swallow the next one.
        {"text/plain; flowed; charset=us-ascii", "text/plain", "us-ascii", "", "", "", ""},
        {"text/plain; name=\"say \\\"hi\\\" \\\\ bye\"", "text/plain", "", "say \"hi\" \\ bye", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Loaded l;
        loadContentType(l, c.value);
        EXPECT_EQ(str(l.ct.m_mediaType), c.media);
        EXPECT_STREQ(l.charset.getName(), c.charset);
        EXPECT_EQ(str(l.ct.m_name), c.name);
        EXPECT_EQ(str(l.ct.m_boundary), c.boundary);
        EXPECT_EQ(str(l.ct.m_micalg), c.micalg);
        EXPECT_EQ(str(l.ct.m_protocol), c.protocol);
    }
}

TEST(ContentType, WritesKnownParametersInFixedOrder) {
    Loaded l;
    loadContentType(l, "multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=SHA-256; boundary=\"Ab=C\"");
    EXPECT_EQ(write(l.ct, nullptr),
              "multipart/signed; boundary=\"Ab=C\"; protocol=\"application/pkcs7-signature\"; micalg=sha-256");

    // A new text part, a multipart part, and others kept in order and quoted.
    Loaded text;
    loadContentType(text, "text/plain");
    EXPECT_EQ(write(text.ct, nullptr), "text/plain; charset=us-ascii; format=flowed");
    EXPECT_EQ(write(text.ct, nullptr, false), "text/plain; format=flowed");
    Loaded mixed;
    loadContentType(mixed, "multipart/mixed; boundary=xyz; charset=utf-8");
    EXPECT_EQ(write(mixed.ct, "utf-8"), "multipart/mixed; boundary=\"xyz\"");
    Loaded other;
    loadContentType(other, "application/x-thing; b=2; a=\"1\"; a=3; format=fixed");
    EXPECT_EQ(write(other.ct, "iso-8859-1"), "application/x-thing; b=\"2\"; a=\"1\"; a=\"3\"; format=\"fixed\"");
    Loaded fixed;
    loadContentType(fixed, "text/plain; format=fixed");
    EXPECT_EQ(write(fixed.ct, "utf-8"), "text/plain; charset=utf-8; format=\"fixed\"");

    // report-type only on multipart/report; quotes and backslashes escaped inside quoted values.
    Loaded report;
    loadContentType(report, "multipart/report; report-type=Delivery-Status; boundary=\"b\"");
    EXPECT_EQ(str(report.ct.m_reportType), "delivery-status");
    EXPECT_EQ(write(report.ct, "us-ascii"), "multipart/report; report-type=\"delivery-status\"; boundary=\"b\"");
    Loaded notReport;
    loadContentType(notReport, "multipart/mixed; report-type=x; boundary=\"b\"");
    EXPECT_EQ(write(notReport.ct, nullptr), "multipart/mixed; boundary=\"b\"");
    Loaded quoted;
    loadContentType(quoted, "application/pdf; name=\"say \\\"hi\\\" \\\\ bye\"");
    const std::string written = write(quoted.ct, nullptr);
    EXPECT_EQ(written, "application/pdf; name=\"say \\\"hi\\\" \\\\ bye\"");
    Loaded back;
    loadContentType(back, written.c_str());
    EXPECT_EQ(str(back.ct.m_name), "say \"hi\" \\ bye");
}

// An RFC 2231 name may decode to line breaks; written back they would end the header field and start
// one of the sender's choosing, so they go out as spaces and the value reads back the same.
TEST(ContentType, DecodedLineBreaksCannotStartAHeaderField) {
    Loaded l;
    loadContentType(l, "application/pdf; name*=utf-8''a%0D%0ABcc:%20x@example.test");
    const std::string written = write(l.ct, nullptr);
    EXPECT_EQ(written, "application/pdf; name=\"a  Bcc: x@example.test\"");
    Loaded back;
    loadContentType(back, written.c_str());
    EXPECT_EQ(write(back.ct, nullptr), written);
}

TEST(ContentType, NoFormatFlowedSwitchTurnsTheFlagOffForGood) {
    NoFormatFlowedGuard guard;
    Loaded l;
    loadContentType(l, "text/plain");
    setNoFormatFlowed(true);
    EXPECT_EQ(write(l.ct, "utf-8"), "text/plain; charset=utf-8");
    setNoFormatFlowed(false);
    EXPECT_EQ(write(l.ct, "utf-8"), "text/plain; charset=utf-8");
    Loaded fresh;
    loadContentType(fresh, "text/plain; format=flowed");
    EXPECT_EQ(write(fresh.ct, "utf-8"), "text/plain; charset=utf-8; format=flowed");
}
