// MIME rendering: the dispatcher's ticket mail field for field, streamed and in memory; the shape
// of entities and delimiters, dot-stuffing, line ends per transfer encoding, charset fallbacks,
// Message-ID and size estimates, and a failing output.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/testsupport.h"
#include "dispatchermail.h"
#include "mimetest.h"
#include "sdk/codecs/base64.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// Adds a short way to give the new e-mail a text body. The ASSERT in body() leaves only that
// method, so a failure there is recorded but the calling test goes on.
struct RenderedMail : mimetest::NewEmail {
    void body(const std::string &text, const char *type = "text/plain") {
        DataBuffer b;
        ASSERT_TRUE(b.append(text.data(), text.size()));
        StringBuffer t(type);
        e->setBody(b, true, t, nullptr, log);
    }
};

// Goes on behind the inserted text, so a replacement that contains the searched text is not
// replaced again.
void replaceAll(std::string &s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
        s.replace(p, from.size(), to);
}

// The text between begin and the next end (after begin) replaced by a name; the cut text returned.
std::string cut(std::string &s, const std::string &begin, const std::string &end, const std::string &name) {
    const size_t b = s.find(begin);
    EXPECT_NE(b, std::string::npos) << begin;
    if (b == std::string::npos) return "";
    // The text is changed in place, so later calls see the names put in by earlier ones. If end is
    // missing, the count reaches past the text and both calls below stop at its end, so the rest
    // is cut.
    const size_t from = b + begin.size();
    const size_t e = s.find(end, from);
    EXPECT_NE(e, std::string::npos) << end;
    const std::string body = s.substr(from, e - from);
    s.replace(from, e - from, name);
    return body;
}

// Converts from code page 65001 (UTF-8) to 28591 (ISO-8859-1), the charset the dispatcher's bodies
// are written in, so that expected texts can be compared byte for byte.
std::string latin1(const std::string &utf8) {
    DataBuffer out;
    EncodingConvert conv;
    LogNull log;
    EXPECT_TRUE(conv.EncConvert(65001, 28591, reinterpret_cast<const uint8_t *>(utf8.data()),
                                static_cast<uint32_t>(utf8.size()), out, log));
    return str(out);
}

std::string qpDecode(const std::string &qp) {
    ContentCoding cc;
    DataBuffer out;
    EXPECT_TRUE(cc.decodeQuotedPrintable(qp.c_str(), static_cast<uint32_t>(qp.size()), out));
    return str(out);
}

// Compared as a whole, so the order of the fields counts as well as their values. The text part
// ends its header with the transfer encoding and the HTML part with the content type; the cuts in
// the test rely on this to tell the two bodies apart. The empty line after "--{B2}--" comes from
// that line's own CR LF followed by the one that opens the next delimiter.
const char kDispatcherTemplate[] = "MIME-Version: 1.0\r\n"
                                   "Date: {DATE}\r\n"
                                   "Message-ID: {MSGID}\r\n"
                                   "Content-Type: multipart/mixed; boundary=\"{B1}\"\r\n"
                                   "X-Priority: 3 (Normal)\r\n"
                                   "Subject: Vos eTickets pour le spectacle au Vantoria - Ref commande 4711\r\n"
                                   "From: =?iso-8859-1?Q?R=E9servations_Vantoria?= <billetterie@example.org>\r\n"
                                   "To: client.test@example.com\r\n"
                                   "\r\n"
                                   "--{B1}\r\n"
                                   "Content-Type: multipart/alternative; boundary=\"{B2}\"\r\n"
                                   "\r\n"
                                   "--{B2}\r\n"
                                   "Content-Type: text/plain; charset=iso-8859-1; format=flowed\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n"
                                   "\r\n"
                                   "{PLAIN}\r\n"
                                   "--{B2}\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n"
                                   "Content-Type: text/html; charset=iso-8859-1\r\n"
                                   "\r\n"
                                   "{HTML}\r\n"
                                   "--{B2}--\r\n"
                                   "\r\n"
                                   "--{B1}\r\n"
                                   "Content-Type: application/pdf; name=\"eticket.pdf\"\r\n"
                                   "Content-Transfer-Encoding: base64\r\n"
                                   "Content-Disposition: attachment; filename=\"eticket.pdf\"\r\n"
                                   "\r\n"
                                   "{PDF}\r\n"
                                   "--{B1}--\r\n";

} // namespace

TEST(Render, DispatcherMailFieldForFieldStreamedAndInMemory) {
    testsupport::TempDir dir;
    std::string pdf = "%PDF-1.4\n";
    // 131 is odd, so the low byte runs through all 256 values before it repeats. The attachment
    // thus holds zero bytes, CR and LF, which a text conversion would damage.
    for (int i = 0; i < 5000; ++i)
        pdf.push_back(static_cast<char>(i * 131 + 7));
    const std::string pdfPath = dir.file("eticket.pdf");
    std::ofstream(pdfPath, std::ios::binary) << pdf;
    const DispatcherTexts t = dispatcherTexts("https://tickets.example/zp/xyz/etickets.php?r=AB%2FCD");
    ClsEmail *obj = composeDispatcherMail(t, pdfPath);
    Email2 &e = *obj->getInternalEmail();

    const std::string memory = renderMemory(e);
    // Dot-stuffing changes nothing here, since the bodies are quoted-printable or Base64 and so
    // give no line that starts with a dot.
    EXPECT_EQ(renderStreamed(e, true), memory);

    // The values that change from run to run are replaced first. The boundaries have to be named
    // before the bodies are cut, because the end markers of the cuts contain {B1} and {B2}.
    std::string masked = memory;
    StringBuffer date, id;
    LogNull log;
    e.getHeaderFieldUtf8("Date", date, log);
    e.getHeaderFieldUtf8("Message-ID", id, log);
    replaceAll(masked, "Date: " + str(date) + "\r\n", "Date: {DATE}\r\n");
    replaceAll(masked, "Message-ID: " + str(id) + "\r\n", "Message-ID: {MSGID}\r\n");
    replaceAll(masked, str(e.contentType().m_boundary), "{B1}");
    replaceAll(masked, str(e.getSubPart(0)->contentType().m_boundary), "{B2}");
    const std::string plain = cut(masked, "quoted-printable\r\n\r\n", "\r\n--{B2}\r\n", "{PLAIN}");
    const std::string html = cut(masked, "charset=iso-8859-1\r\n\r\n", "\r\n--{B2}--", "{HTML}");
    const std::string base64 = cut(masked, "filename=\"eticket.pdf\"\r\n\r\n", "\r\n--{B1}--", "{PDF}");
    EXPECT_EQ(masked, kDispatcherTemplate);

    // The bodies: Latin-1 quoted-printable (the texts' LF line ends as =0A), Base64 in 76 columns.
    EXPECT_EQ(qpDecode(plain), latin1(t.plain));
    const std::string htmlBytes = qpDecode(html);
    EXPECT_EQ(htmlBytes.rfind("<html><head><META http-equiv=\"Content-Type\" content=\"text/html;charset=iso-8859-1\">"
                              "</head><body><p>Bonjour,</p>",
                              0),
              0u)
        << htmlBytes;
    EXPECT_NE(htmlBytes.find(latin1("L'\xC3\xA9quipe du Vantoria")), std::string::npos);
    // Both bodies are joined so that one loop checks the 76 column limit of quoted-printable in
    // each.
    for (const std::string &line : crlfLines(plain + "\r\n" + html))
        EXPECT_LE(line.size(), 76u);
    const auto lines = crlfLines(base64);
    // The last line may be shorter and is left out. Writing i + 1 < size rather than size - 1
    // keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        EXPECT_EQ(lines[i].size(), 76u);
    DataBuffer decoded;
    decodeBase64(base64.c_str(), static_cast<uint32_t>(base64.size()), decoded);
    EXPECT_EQ(str(decoded), pdf);
    // Date and Message-ID have their forms.
    EXPECT_EQ(str(date).size(), std::string("Sat, 12 Dec 2026 08:08:32 +0000").size()) << str(date);
    EXPECT_EQ(str(id).rfind("<", 0), 0u);
    // The search starts behind the '<' at 0, and the first character that is no upper-case hex
    // digit stands at 41, so exactly 40 digits come between.
    EXPECT_EQ(str(id).find_first_not_of("0123456789ABCDEF", 1), 41u) << str(id);
    obj->decRefCount();
}

TEST(Render, EntitiesAndDelimiters) {
    // A new e-mail renders as six header lines and the blank line. The first CR LF CR LF is also
    // the last four bytes, so no body follows.
    RenderedMail fresh;
    const std::string text = renderMemory(*fresh.e, nullptr);
    EXPECT_EQ(crlfLines(headerBlock(text)).size(), 6u);
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    EXPECT_EQ(text.find("\r\n\r\n"), text.size() - 4);

    // A multipart without parts writes no delimiters at all. With one part in it, the CR LF after
    // "x" belongs to the closing delimiter and not to the body, which stays one byte long.
    RenderedMail empty;
    ASSERT_TRUE(
        empty->setContentTypeFull("multipart/mixed", nullptr, nullptr, nullptr, 0, "BB", nullptr, nullptr, empty.log));
    EXPECT_EQ(bodyAfterHeader(renderMemory(*empty.e)), "");
    Email2 *one = Email2::createNewObject(empty.common);
    ASSERT_TRUE(one->setContentType("text/plain", empty.log));
    ASSERT_TRUE(one->body().append("x", 1));
    empty->insertSubPart(one, -1);
    EXPECT_EQ(bodyAfterHeader(renderMemory(*empty.e)),
              "--BB\r\nContent-Type: text/plain; charset=us-ascii; format=flowed\r\n\r\nx\r\n--BB--\r\n");

    // Private fields stay out by their prefix, whatever its case.
    RenderedMail priv;
    priv->setHeaderField("SVX-Bounce-Address", "b@x.com", priv.log);
    priv->setHeaderField("svx-bcc", "c@x.com", priv.log);
    EXPECT_EQ(renderMemory(*priv.e, "SVX-").find("vx-"), std::string::npos);
    // A null prefix leaves nothing out, so both private fields appear with their names as they
    // were set.
    const std::string all = renderMemory(*priv.e, nullptr);
    EXPECT_NE(all.find("SVX-Bounce-Address: b@x.com\r\n"), std::string::npos);
    EXPECT_NE(all.find("svx-bcc: c@x.com\r\n"), std::string::npos);
}

TEST(Render, DotStuffsOnlyUnencodedBodiesSentToAnOutput) {
    RenderedMail m;
    // Covers a dot on the first line, a line holding just a dot, a line that already starts with
    // two dots, and a last line without a line end. The middle line ends in CR LF and must not get
    // a second CR.
    m.body(".first\n.\nmiddle\r\n..two\nFrom here\n.");
    ASSERT_EQ(str(m->getTransferEncoding()), "7bit");
    const std::string memory = renderMemory(*m.e);
    EXPECT_EQ(bodyAfterHeader(memory), ".first\r\n.\r\nmiddle\r\n..two\r\nFrom here\r\n.");
    const std::string streamed = renderStreamed(*m.e, true);
    // Each line that starts with a dot gains exactly one, including the first and the unfinished
    // last one. "From here" goes out unchanged in 7bit.
    EXPECT_EQ(bodyAfterHeader(streamed), "..first\r\n..\r\nmiddle\r\n...two\r\nFrom here\r\n..");
    EXPECT_EQ(unstuff(streamed), memory);
    EXPECT_EQ(renderStreamed(*m.e, false), memory);

    // Quoted-printable needs no stuffing: a leading '.' and "From " are encoded, a bare LF is =0A.
    ASSERT_TRUE(m->setTransferEncoding("quoted-printable", m.log));
    const std::string qp = bodyAfterHeader(renderStreamed(*m.e, true));
    // Only a real CR LF starts a new output line. The dots after =0A therefore stand inside a line
    // and stay plain, while those at the start of the body and after "middle\r\n" become =2E.
    EXPECT_EQ(qp, "=2Efirst=0A.=0Amiddle\r\n=2E.two=0AFrom here=0A.");
    m.body(".x\nFrom y");
    ASSERT_TRUE(m->setTransferEncoding("quoted-printable", m.log));
    EXPECT_EQ(bodyAfterHeader(renderMemory(*m.e)), "=2Ex=0AFrom y");
    // "From " follows =0A within the same output line, so it is left alone. In the last case below
    // it follows a real CR LF, and its 'F' is written as =46.
    m.body("a\nFrom y");
    ASSERT_TRUE(m->setTransferEncoding("quoted-printable", m.log));
    EXPECT_EQ(bodyAfterHeader(renderMemory(*m.e)), "a=0AFrom y");
    m.body("line\r\nFrom y");
    ASSERT_TRUE(m->setTransferEncoding("quoted-printable", m.log));
    EXPECT_EQ(bodyAfterHeader(renderMemory(*m.e)), "line\r\n=46rom y");
}

TEST(Render, Base64LinesAndTextFallbacks) {
    RenderedMail b;
    ASSERT_TRUE(b->setContentType("application/octet-stream", b.log));
    ASSERT_TRUE(b->setTransferEncoding("base64", b.log));
    // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters, exactly one full line. With
    // its CR LF that makes 78, so a full last line is closed too.
    ASSERT_TRUE(b->body().append(std::string(57, 'x').data(), 57));
    const std::string body = bodyAfterHeader(renderMemory(*b.e));
    EXPECT_EQ(body.size(), 78u);
    EXPECT_EQ(body.substr(76), "\r\n");

    // A us-ascii e-mail whose text needs more is written in UTF-8 and says so.
    RenderedMail ascii;
    ascii.body("hello");
    // The text is swapped directly in the body, behind the back of setBody, so the charset chosen
    // for "hello" still stands until rendering finds bytes that are not ASCII.
    ascii->body().clear();
    ASSERT_TRUE(ascii->body().append("\xE6\x97\xA5", 3));
    const std::string text = renderMemory(*ascii.e);
    EXPECT_NE(headerBlock(text).find("Content-Type: text/plain; charset=utf-8; format=flowed"), std::string::npos);
    EXPECT_EQ(bodyAfterHeader(text), "\xE6\x97\xA5");

    // An HTML leaf gets a META naming the charset it is written in; UTF-8 HTML goes as stored.
    for (const char *first : {"caf\xC3\xA9", "\xF0\x9F\x8E\xAB"}) {
        RenderedMail m;
        m.body(first);
        Email2 *html = Email2::createNewObject(m.common);
        ASSERT_TRUE(html->setContentType("text/html", m.log));
        ASSERT_TRUE(html->setTransferEncoding("8bit", m.log));
        ASSERT_TRUE(html->body().append("<p>x</p>", 8));
        StringBuffer type;
        m->addSubPartAsMixed(html, type, m.log);
        const std::string text = renderMemory(*m.e);
        if (m->getEmailCodePage() == 28591) {
            EXPECT_NE(
                text.find("<html><head><META http-equiv=\"Content-Type\" content=\"text/html;charset=iso-8859-1\">"
                          "</head><body><p>x</p></body></html>"),
                std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find("charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n<p>x</p>\r\n"),
                      std::string::npos)
                << text;
        }
    }
}

TEST(Render, StopsAtTheFirstFailedWrite) {
    RenderedMail m;
    m.body(std::string(3000, 'a'));
    ASSERT_TRUE(m->setTransferEncoding("base64", m.log));
    const std::string full = renderMemory(*m.e);
    // The limits refuse the very first write, one near the start, and one within the last ten
    // bytes.
    for (int64_t limit : {int64_t(0), int64_t(50), int64_t(full.size() - 10)}) {
        CaptureOutput out(limit);
        StringBuffer scratch;
        LogNull log;
        _svIoParams io(nullptr);
        EXPECT_FALSE(m->assembleMimeBody(scratch, &out, true, "SVX-", io, log, 0, false)) << limit;
        // What was kept must be a beginning of the full text. The capturing output would still
        // accept a smaller write after a refused one, so a renderer that went on could leave a
        // gap, which this comparison shows.
        EXPECT_EQ(out.data, full.substr(0, out.data.size()));
    }
}

TEST(Render, EstimatesSizesAndFixesTransferEncodings) {
    testsupport::TempDir dir;
    const std::string pdfPath = dir.file("eticket.pdf");
    // Large enough for the attachment to outweigh everything else: 100000 bytes become about
    // 133000 in Base64, plus the line ends. An estimate that left out this growth would miss the
    // five percent range by far.
    std::ofstream(pdfPath, std::ios::binary) << std::string(100000, 'P');
    ClsEmail *obj = composeDispatcherMail(dispatcherTexts("https://x/"), pdfPath);
    Email2 &e = *obj->getInternalEmail();
    LogNull log;
    // The null prefix keeps the private fields in the text that the estimate is measured against.
    const double actual = static_cast<double>(renderMemory(e, nullptr).size());
    const double estimate = static_cast<double>(e.getMimeSizeEstimate(log));
    EXPECT_GT(estimate, actual * 0.95);
    EXPECT_LT(estimate, actual * 1.05);
    obj->decRefCount();

    // Once the e-mail is marked as header only, the estimate is the number held in SVZ-Size and
    // not one worked out from the few bytes that are present.
    RenderedMail headerOnly;
    headerOnly->setHeaderField("SVZ-HeaderOnly", "true", headerOnly.log);
    headerOnly->setHeaderField("SVZ-Size", "12345", headerOnly.log);
    EXPECT_EQ(headerOnly->getMimeSizeEstimate(headerOnly.log), 12345u);

    // The result depends on type, given encoding, body and code page together. ASCII HTML in 7bit
    // stays so with code page 20127 but turns to quoted-printable with 0. Plain text in 7bit
    // changes only when its body has bytes above 127, as "caf\xC3\xA9" does and "cafe" does not.
    // With 936 an encoding not yet set becomes Base64. For the image, binary is replaced and 8bit
    // is kept.
    struct Case {
        const char *type, *cte;
        std::string body;
        int codePage;
        const char *expected;
    } cases[] = {{"text/html", "7bit", "<p>x</p>", 0, "quoted-printable"},
                 {"text/html", "7bit", "<p>x</p>", 20127, "7bit"},
                 {"text/html", "", "<p>x</p>", 936, "base64"},
                 {"text/plain", "8bit", "x", 28591, "quoted-printable"},
                 {"text/plain", "7bit", "caf\xC3\xA9", 0, "quoted-printable"},
                 {"text/plain", "7bit", "cafe", 0, "7bit"},
                 {"image/png", "binary", "x", 0, "base64"},
                 {"image/png", "8bit", "x", 0, "8bit"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.cte);
        RenderedMail m;
        ASSERT_TRUE(m->setContentType(c.type, m.log));
        ASSERT_TRUE(m->setTransferEncoding(c.cte, m.log));
        // Appending straight to the body avoids setBody, so the type and encoding of the case are
        // what fixTransferEncodings gets to see.
        ASSERT_TRUE(m->body().append(c.body.data(), c.body.size()));
        m->setEmailCodePage(c.codePage);
        ASSERT_TRUE(m->fixTransferEncodings(m.log));
        EXPECT_EQ(str(m->getTransferEncoding()), c.expected);
    }
}
