// Header blocks: order and duplicate rules, the MIME and HTTP writers, and the reader of raw
// header text with its line-end tolerances and charset detection.
#include "sdk/mime/mimeheader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mimetest.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/mime/contenttype.h"

using namespace sarvik;
using mimetest::str;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads the stored fields by index, not the written block, so a test sees order and duplicates
// without folding or encoding. A vector of pairs keeps both; a map would lose them.
Fields fieldsOf(const MimeHeader &h) {
    Fields out;
    LogNull log;
    for (int i = 0; i < h.getNumFields(); ++i) {
        StringBuffer n, v;
        h.getMimeFieldNameByIndex(i, n, log);
        h.getMimeFieldValueByIndex(i, v, log);
        out.emplace_back(str(n), str(v));
    }
    return out;
}

// Appends in the given order and keeps duplicates. A failed ASSERT leaves only this function, not
// the test that called it, but the test is still marked as failed.
void add(MimeHeader &h, const Fields &fields) {
    LogNull log;
    for (const auto &f : fields)
        ASSERT_TRUE(h.addMimeField(f.first.c_str(), f.second.c_str(), false, log));
}

// Returns the fields a load left behind; the load's own result is not looked at. The code page is
// read from the header afterwards, since detection happens during the load.
Fields loadHeader(MimeHeader &h, const std::string &text, int *codePage = nullptr) {
    LogNull log;
    h.loadMimeHeaderText(text.c_str(), nullptr, 0, StringBuffer(), log);
    if (codePage) *codePage = h.m_codePage;
    return fieldsOf(h);
}

} // namespace

// A copy is the source's fields whatever the target held before: fewer, as many or more fields.
TEST(MimeHeader, CopyReplacesWhateverTheTargetHeld) {
    LogNull log;
    MimeHeader from;
    add(from, {{"Server", "nginx"}, {"Content-Type", "text/plain"}, {"Received", "by x"}});
    from.getMimeFieldAt(2)->m_allowFolding = false;
    for (const Fields &before : {Fields{}, Fields{{"A", "1"}}, Fields{{"A", "1"}, {"B", "2"}, {"C", "3"}},
                                 Fields{{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}}) {
        SCOPED_TRACE(before.size());
        MimeHeader to;
        add(to, before);
        ASSERT_TRUE(to.copyFrom(from, log));
        EXPECT_EQ(fieldsOf(to), fieldsOf(from));
        for (int i = 0; i < from.getNumFields(); ++i) {
            // fieldsOf compares only names and values, so the kind and the two permissions, which
            // steer how a field is written, are compared one by one.
            const MimeField &a = *from.getMimeFieldAt(i), &b = *to.getMimeFieldAt(i);
            EXPECT_EQ(b.m_allowFolding, a.m_allowFolding);
            EXPECT_EQ(b.m_allowEncoding, a.m_allowEncoding);
            EXPECT_EQ(b.m_valueKind, a.m_valueKind);
        }
    }
}

TEST(MimeHeader, ReplaceAndCollapseKeepTheFieldOrder) {
    LogNull log;
    MimeHeader h;
    add(h, {{"To", "a"}, {"To", "b"}, {"X", "c"}});
    // The name is matched in any case. The values are joined with a bare comma where the first
    // field stood, under its spelling, and the later field goes.
    ASSERT_TRUE(h.collapseMultiple("to", log));
    EXPECT_EQ(fieldsOf(h), (Fields{{"To", "a,b"}, {"X", "c"}}));

    MimeHeader s;
    add(s, {{"A", "1"}, {"B", "2"}, {"Subject", "x"}, {"C", "3"}, {"subject", "dup"}});
    // The new value takes the place of the first match, and the name takes the caller's spelling.
    // The later duplicate is removed, so no stale "dup" remains.
    EXPECT_TRUE(s.replaceMimeFieldUtf8("subject", "y", log));
    EXPECT_EQ(fieldsOf(s), (Fields{{"A", "1"}, {"B", "2"}, {"subject", "y"}, {"C", "3"}}));
    // A value of blanks alone removes the field instead of storing an empty one.
    EXPECT_TRUE(s.replaceMimeFieldUtf8("SUBJECT", "   ", log));
    EXPECT_FALSE(s.hasField("Subject", log));
    // A name the header does not hold is appended at the end.
    EXPECT_TRUE(s.replaceMimeFieldUtf8("New", "v", log));
    EXPECT_EQ(fieldsOf(s).back(), (std::pair<std::string, std::string>("New", "v")));

    MimeHeader ct;
    // The last flag decides what an empty value means: with true the field exists and is empty,
    // with false, as in the next call, it is removed.
    EXPECT_TRUE(ct.replaceMimeFieldEx("Content-Type", "", false, true, log));
    EXPECT_TRUE(ct.hasField("content-type", log));
    EXPECT_TRUE(ct.replaceMimeFieldEx("Content-Type", "", false, false, log));
    EXPECT_FALSE(ct.hasField("content-type", log));
    // The third argument puts a new field first, so of two added this way the later one, Y, leads.
    EXPECT_TRUE(ct.replaceMimeFieldEx("Z", "front", true, false, log));
    EXPECT_TRUE(ct.replaceMimeFieldEx("Y", "front", true, false, log));
    EXPECT_EQ(fieldsOf(ct), (Fields{{"Y", "front"}, {"Z", "front"}}));
}

TEST(MimeHeader, RefusesFieldNamesThatCouldBreakTheBlock) {
    LogNull log;
    MimeHeader h;
    // A line break in a name would start a line of its own in the written block, and a colon would
    // end the name early. Other control bytes, an empty name and one of blanks alone are refused
    // as well.
    for (const char *bad : {"X-Evil\r\nBcc", "Bad:Name", "Nul\x01", "", "   ", "Del\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(h.addMimeField(bad, "v", false, log));
        EXPECT_FALSE(h.replaceMimeFieldUtf8(bad, "v", log));
    }
    // Both ways of adding were tried with each name, and neither may leave a half-made field
    // behind.
    EXPECT_EQ(h.getNumFields(), 0);
    // Values lose their line breaks when set.
    EXPECT_TRUE(h.addMimeField("Subject", "a\r\nBcc: evil@x.com", false, log));
    StringBuffer out;
    // The text after the removed line break stays inside Subject, so it cannot become a Bcc field.
    // The block is written without a line end after its last field.
    h.getMimeHeader(out, nullptr, 65001, false, log);
    EXPECT_EQ(str(out), "Subject: aBcc: evil@x.com");
}

TEST(MimeHeader, LooksUpFieldsAndParameters) {
    LogNull log;
    MimeHeader h;
    add(h, {{"Content-Class", "urn:content-classes:message"},
            {"Content-Disposition", "attachment; filename=\"a;b.pdf\"; size=12"}});
    // The third argument makes the pattern match in any case. The stored value is in lower case,
    // so the same pattern fails when it is false.
    EXPECT_TRUE(h.hasFieldMatching("content-class", "*CONTENT-CLASSES:MESSAGE*", true, log));
    EXPECT_FALSE(h.hasFieldMatching("content-class", "*CONTENT-CLASSES:MESSAGE*", false, log));
    EXPECT_TRUE(h.hasFieldWithValue("CONTENT-CLASS", "URN:Content-Classes:Message"));
    StringBuffer v;
    // The ';' inside the quotes does not end the parameter, and the quotes are not part of the
    // result.
    EXPECT_TRUE(h.getFieldAttribute("content-disposition", "filename", v, log));
    EXPECT_EQ(str(v), "a;b.pdf");
    // The same buffer is passed again and holds only "12" afterwards: a result replaces what was
    // there.
    EXPECT_TRUE(h.getFieldAttribute("content-disposition", "SIZE", v, log));
    EXPECT_EQ(str(v), "12");
    // Parameter names are compared whole; "name" does not match the end of "filename".
    EXPECT_FALSE(h.getFieldAttribute("content-disposition", "name", v, log));
    const std::string cc = "urn:content-classes:message", cd = "attachment; filename=\"a;b.pdf\"; size=12";
    // Each field counts its name, its value and 4 bytes for the colon, blank and line end: 44 + 62
    // = 106 here. The quick figure below is larger.
    EXPECT_EQ(h.getHeaderSizeEstimate(), (13 + cc.size() + 4) + (19 + cd.size() + 4));
    EXPECT_EQ(h.getHeaderSizeQuick(), 120u);
}

TEST(MimeHeader, WritesTheMimeBlockWithoutPrivateFields) {
    LogNull log;
    MimeHeader h;
    add(h, {{"A", "1"},
            {"SVX-Bounce-Address", "b@x.com"},
            {"svx-bcc", "c@x.com"},
            {"B", "2"},
            {"Content-Type", "text/plain"}});
    StringBuffer out;
    // The prefix is matched in any case, so "svx-bcc" is left out as well. With a null prefix, as
    // in the next call, all five fields are written.
    h.getMimeHeader(out, "SVX-", 0, false, log);
    EXPECT_EQ(str(out), "A: 1\r\nB: 2\r\nContent-Type: text/plain");
    out.clear();
    h.getMimeHeader(out, nullptr, 0, false, log);
    EXPECT_EQ(mimetest::crlfLines(str(out)).size(), 5u);
    out.clear();
    // The fourth argument narrows the block to its Content-Type; the other four fields are left
    // out.
    h.getMimeHeader(out, nullptr, 0, true, log);
    EXPECT_EQ(str(out), "Content-Type: text/plain");
}

TEST(MimeHeader, WritesHttpRequestHeadersInFixedOrder) {
    LogNull log;
    MimeHeader h;
    // Raised before the fields are added, because setting a field already depends on it.
    h.m_control.m_httpHeader = true;
    add(h, {{"X-Custom", "1"},
            {"Content-Length", "99"},
            {"Connection", "keep-alive"},
            {"Content-Type", "text/plain"},
            {"Referer", "https://r/"},
            {"Accept", "*/*"},
            {"User-Agent", "ua"},
            {"Expect", "100-continue"},
            {"Transfer-Encoding", "chunked"}});
    StringBuffer out;
    // For GET the stored Content-Length, Content-Type, Expect and Transfer-Encoding are left out,
    // and a missing Accept-Encoding is written as "*". The cookie line is inserted as given and
    // has to bring its own line end.
    h.getMimeHeaderHttp1(out, "GET", 0, false, false, "Cookie: c=1\r\n", log);
    EXPECT_EQ(str(out), "User-Agent: ua\r\nAccept: */*\r\nAccept-Encoding: *\r\nReferer: https://r/\r\nCookie: c=1\r\n"
                        "Connection: keep-alive\r\nX-Custom: 1\r\n");
    out.clear();
    h.getMimeHeaderHttp1(out, "POST", 0, true, true, nullptr, log);
    EXPECT_NE(str(out).find("Accept-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_NE(str(out).find("Content-Type: text/plain\r\n"), std::string::npos);
    // The 19 bytes are "Content-Length: 0" with its line end. The stored 99 is not what closes the
    // block.
    EXPECT_EQ(str(out).substr(out.getSize() - 19), "Content-Length: 0\r\n");
    out.clear();
    h.getMimeHeaderHttp1(out, "post", 0, false, false, nullptr, log);
    // With both flags off and the method in lower case there is no Content-Length at all.
    EXPECT_EQ(str(out).find("Content-Length"), std::string::npos);
    LogNull empty;
    // The option travels in the log, so only the call that gets this log writes an empty
    // Accept-Encoding instead of "*".
    ASSERT_TRUE(empty.uncommonOptions().setString("EmptyAcceptEncoding"));
    out.clear();
    h.getMimeHeaderHttp1(out, "GET", 0, false, false, nullptr, empty);
    EXPECT_NE(str(out).find("Accept-Encoding: \r\n"), std::string::npos);

    out.clear();
    // The caller's type and length lines take the place of the stored text/plain and 99. Unlike
    // the GET block above, this one keeps Expect and adds no Accept-Encoding; the stored
    // Transfer-Encoding is dropped here too.
    ASSERT_TRUE(h.getMimeHeaderHttp3(out, 0, "Cookie: a=b\r\n", "Content-Type: application/json\r\n",
                                     "Content-Length: 5\r\n", true, log));
    EXPECT_EQ(str(out), "User-Agent: ua\r\nAccept: */*\r\nReferer: https://r/\r\nContent-Type: application/json\r\n"
                        "Content-Length: 5\r\nCookie: a=b\r\nConnection: keep-alive\r\nExpect: 100-continue\r\n"
                        "X-Custom: 1\r\n");

    MimeHeader part;
    part.m_control.m_httpHeader = true;
    add(part, {{"Content-Disposition", "form-data; name=\"f\""},
               {"Content-Type", "text/plain"},
               {"Content-Transfer-Encoding", "binary"},
               {"Accept", "x"}});
    // Only the excluded Content-Type is missing from the result. Accept comes first although it
    // was added last, so this writer does not simply follow the stored order.
    HttpPartExclusions excluded;
    excluded.contentType = true;
    out.clear();
    ASSERT_TRUE(part.getMimeHeaderHttp2(out, 0, excluded, log));
    EXPECT_EQ(str(out),
              "Accept: x\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Transfer-Encoding: binary\r\n");
}

TEST(MimeHeader, MasksCredentialsInTheVerboseLogOfFullRequests) {
    struct Case {
        // The expected log text keeps the first word of the value, its scheme, and masks the rest.
        // A value without a blank has no scheme to keep and is masked whole.
        const char *name, *value, *shown;
    };
    const Case cases[] = {
        {"Authorization", "Basic dXNlcjpwYXNz", "Authorization: Basic ***"},
        {"Authorization", "BPOSIDCRL t=dXNlcjpwYXNz&p=", "Authorization: BPOSIDCRL ***"},
        {"authorization", "Digest username=\"u\", response=\"dXNlcjpwYXNz\"", "authorization: Digest ***"},
        {"Authorization", "dXNlcjpwYXNz", "Authorization: ***"},
        {"Proxy-Authorization", "Basic dXNlcjpwYXNz", "Proxy-Authorization: Basic ***"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        MimeHeader h;
        h.m_control.m_httpHeader = true;
        // The field is added under a separate log, so the text searched below comes from the
        // writer alone.
        LogNull quiet;
        h.addMimeField(c.name, c.value, false, quiet);
        for (const bool quick : {false, true}) {
            SCOPED_TRACE(quick ? "the quick road's writer" : "the full road's writer");
            // A new logger for each writer, so that a masked line from one cannot satisfy the
            // check on the other.
            _svLogger log;
            log.setVerbose(true);
            StringBuffer out, text;
            ASSERT_TRUE(quick ? h.getMimeHeaderHttp1(out, "GET", 0, true, false, nullptr, log)
                              : h.getMimeHeaderHttp3(out, 0, nullptr, nullptr, nullptr, false, log));
            // Masking concerns the log only: the request itself must carry the complete value.
            EXPECT_NE(str(out).find(std::string(c.name) + ": " + c.value + "\r\n"), std::string::npos);
            log.getLogText(text);
            EXPECT_NE(str(text).find(c.shown), std::string::npos) << str(text);
            EXPECT_EQ(str(text).find("dXNlcjpwYXNz"), std::string::npos) << str(text);
        }
    }
}

TEST(MimeHeader, LoadsHeaderTextDespiteDamagedLineEnds) {
    const Fields expected = {{"Subject", "a b"}, {"To", "x@y.z"}, {"X-Last", "1"}};
    // The variants end lines with CRLF, LF, bare CR or a mixture. The last starts with a mailbox
    // "From " line, which is no field, and has no blank line at its end. "body: no" looks like a
    // field, so missing the end of the header would show as a fourth entry.
    for (const char *text :
         {"Subject: a\r\n b\r\nTo: x@y.z\r\nX-Last: 1\r\n\r\nbody: no",
          "Subject: a\n b\nTo: x@y.z\nX-Last: 1\n\nbody: no", "Subject: a\n b\nTo: x@y.z\nX-Last: 1\n\r\nbody: no",
          "Subject: a\r\n b\r\nTo: x@y.z\r\nX-Last: 1\r\n\rbody: no",
          "Subject: a\r b\rTo: x@y.z\rX-Last: 1\r\rbody: no", "Subject: a\r\n b\rTo: x@y.z\nX-Last: 1\r\n\r\nbody: no",
          "From sender@x Mon Jan  1 00:00:00 2024\r\nSubject: a\r\n b\r\nTo: x@y.z\r\nX-Last: 1"}) {
        SCOPED_TRACE(text);
        MimeHeader h;
        EXPECT_EQ(loadHeader(h, text), expected);
    }
    MimeHeader empty;
    // A blank line at the very start ends the header at once, so the Subject after it belongs to
    // the body.
    EXPECT_TRUE(loadHeader(empty, "\r\n\r\nSubject: body").empty());
    // Only the last Content-Type remains, where the first stood; a name with a control byte is no field.
    MimeHeader ct;
    _svCharset charset;
    _svContentType type;
    // The control holds only pointers to these two objects, so they must live through the load,
    // which fills them from the Content-Type that remains.
    ct.m_control.m_charset = &charset;
    ct.m_control.m_contentType = &type;
    EXPECT_EQ(
        loadHeader(ct,
                   "Content-Type: text/plain\r\nX: 1\r\nBad\x01: 2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"),
        (Fields{{"Content-Type", "text/html; charset=utf-8"}, {"X", "1"}}));
    EXPECT_EQ(str(type.m_mediaType), "text/html");
    EXPECT_STREQ(charset.getName(), "utf-8");
}

TEST(MimeHeader, DetectsTheCodePageOf8BitHeaders) {
    struct Case {
        std::string text;
        // A charset named by a Content-Type or an encoded word wins: the bytes E8 B9 read
        // differently as 28592 and as 1250. Valid UTF-8 and text with ISO-2022-JP escapes give
        // 65001, and pure ASCII leaves 0.
        int codePage;
        std::string subject; // UTF-8
    } cases[] = {
        {"Subject: caf\xC3\xA9\r\n\r\n", 65001, "caf\xC3\xA9"},
        // Named in the body text, not the header.
        {"Subject: \xE8\xB9\r\n\r\nContent-Type: text/plain; charset=iso-8859-2", 28592, "\xC4\x8D\xC5\xA1"},
        {"Subject: \xE8\xB9\r\nContent-Type: text/plain; charset=windows-1250\r\n\r\n", 1250, "\xC4\x8D\xC4\x85"},
        // ANSI 1252 unless its improbable bytes say otherwise.
        {"Subject: caf\xE9 cr\xE8me br\xFBl\xE9\r\n\r\n", 1252, "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"},
        {"Subject: a\xB0\xE9\xE8\r\n\r\n", 65001, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"Subject: \xE9\xE8\xE0\xE7\xF9\xEA\xEB\xEE\xB0\xB1\xB2\r\n\r\n", 1252,
         "\xC3\xA9\xC3\xA8\xC3\xA0\xC3\xA7\xC3\xB9\xC3\xAA\xC3\xAB\xC3\xAE\xC2\xB0\xC2\xB1\xC2\xB2"},
        {"Subject: =?iso-8859-1?Q?caf=E9?=\r\n\r\n", 28591, "caf\xC3\xA9"},
        {"Subject: \x1b$B$3$s\x1b(B\r\n\r\n", 65001, "\xE3\x81\x93\xE3\x82\x93"},
        {"Subject: plain\r\n\r\n", 0, "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        MimeHeader h;
        // Starts at -1, a value no row expects, so that the 0 for plain text must come from the
        // load.
        int cp = -1;
        Fields f = loadHeader(h, c.text, &cp);
        EXPECT_EQ(cp, c.codePage);
        ASSERT_FALSE(f.empty());
        // Where the expected subject holds U+FFFD only the code page is checked; the other rows
        // compare the converted text too.
        if (c.subject.find("\xEF\xBF\xBD") == std::string::npos) {
            EXPECT_EQ(f[0].second, c.subject);
        }
    }
}
