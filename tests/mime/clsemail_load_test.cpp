// The public e-mail object read from MIME text: replacing the e-mail (and keeping it when the text
// is refused), the assume-UTF-8 switch, the repairs of related parts nested the wrong way round,
// and the shape of the XML form.
#include <gtest/gtest.h>

#include <string>

#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/mimemessage2.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// Keeps one ClsEmail across several loads, so a test can load a second text and see what remains
// of the first. Pass it by reference: the destructor gives back the single reference from
// createNewObject, and a copy would give it back twice.
struct EmailFromMime {
    ClsEmail *e = ClsEmail::createNewObject();
    ~EmailFromMime() { e->decRefCount(); }
    bool load(const std::string &mime, bool assumeUtf8 = false) {
        StringBuffer sb;
        if (!sb.appendN(mime.data(), mime.size())) return false;
        _svLogger logger;
        const bool ok = e->setFromMimeText(sb, false, nullptr, assumeUtf8, logger);
        // The log is copied on success and on failure alike. The logger lives for one call, so log
        // holds the messages of the latest load only.
        StringBuffer text;
        logger.getLogText(text);
        log = str(text);
        return ok;
    }
    Email2 *email() { return e->getInternalEmail(); }
    std::string log;
};

// Ends without a blank line, so the Content-Type line that part or multipart puts next still
// belongs to the same header block.
const std::string kHead = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\n";

// The CRLF after the body counts as content when the part is the whole message, which is why the
// first test finds a line end after its body text. Inside a multipart it puts the next delimiter
// at the start of a line.
std::string part(const std::string &type, const std::string &body) {
    return "Content-Type: " + type + "\r\n\r\n" + body + "\r\n";
}

// With boundary M and one part p the body comes out as --M, p, --M--. This relies on p ending in
// CRLF; the result ends so too, and can therefore be a part of another multipart.
std::string multipart(const std::string &type, const std::string &boundary, const std::vector<std::string> &parts) {
    std::string s = "Content-Type: " + type + "; boundary=\"" + boundary + "\"\r\n\r\n";
    for (const std::string &p : parts)
        s += "--" + boundary + "\r\n" + p;
    return s + "--" + boundary + "--\r\n";
}

} // namespace

TEST(ClsEmailLoad, ReplacesTheEmailOrKeepsItWhenTheTextIsRefused) {
    EmailFromMime o;
    // Byte E9 is é in iso-8859-1. The body is held as UTF-8 and reads back as C3 A9, while the
    // charset name stays that of the source.
    ASSERT_TRUE(o.load(kHead + part("text/plain; charset=iso-8859-1", "caf\xE9")));
    EXPECT_EQ(str(o.email()->body()), "caf\xC3\xA9\r\n");
    StringBuffer charset;
    EXPECT_TRUE(o.e->getCharsetName(charset));
    EXPECT_EQ(str(charset), "iso-8859-1");

    Email2 *before = o.email();
    // The nine bytes of "Subject: " plus kMaxHeaderOnly letters pass the limit, and no blank line
    // ends the header.
    std::string huge = "Subject: ";
    huge.append(MimeMessage2::kMaxHeaderOnly, 'x');
    EXPECT_FALSE(o.load(huge));
    EXPECT_NE(o.log.find("Failed to create email object from MIME text"), std::string::npos);
    EXPECT_EQ(o.email(), before);
    charset.clear();
    EXPECT_TRUE(o.e->getCharsetName(charset));
    EXPECT_EQ(str(charset), "iso-8859-1");
}

TEST(ClsEmailLoad, AssumeUtf8AppliesOnlyToTextThatIsNot7Bit) {
    // A raw 8-bit header byte: taken as UTF-8 when asked (and left as it is), else read in the
    // ANSI code page.
    auto note = [](EmailFromMime &o, int part) {
        StringBuffer v;
        LogNull log;
        Email2 *e = part < 0 ? o.email() : o.email()->getSubPart(part);
        e->getHeaderFieldUtf8("X-Note", v, log);
        return str(v);
    };
    const std::string early = "X-Note: caf\xE9\r\n" + kHead + part("text/plain", "x");
    EmailFromMime asked, notAsked;
    ASSERT_TRUE(asked.load(early, true));
    ASSERT_TRUE(notAsked.load(early, false));
    EXPECT_EQ(note(asked, -1), "caf\xE9");
    EXPECT_EQ(note(notAsked, -1), "caf\xC3\xA9");
    // When the first 50,000 bytes are 7-bit the switch is off, also for an 8-bit header later on.
    const std::string late = kHead + multipart("multipart/mixed", "M",
                                               {part("text/plain", std::string(60000, 'a')),
                                                "X-Note: caf\xE9\r\n" + part("text/plain", "x")});
    // The 60,000 letters of the first part put byte E9 of the second beyond that range, so the
    // note comes out as C3 A9 although UTF-8 was asked for.
    EmailFromMime lateAsked;
    ASSERT_TRUE(lateAsked.load(late, true));
    EXPECT_EQ(note(lateAsked, 1), "caf\xC3\xA9");
}

TEST(ClsEmailLoad, RelatedPartsWrappedTheWrongWayRoundAreRepaired) {
    const std::string plain = part("text/plain", "plain");
    const std::string html = part("text/html", "<img src=\"cid:logo\">");
    const std::string gif = "Content-Type: image/gif\r\nContent-ID: <logo>\r\n\r\nGIF89a\r\n";
    const std::string pdf =
        "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\n%PDF\r\n";
    struct Case {
        const char *name;
        std::string mime;
        const char *shape;
    };
    // The first case nests R[A[plain,html],gif]. The repair turns it into A[plain,R[html,gif]], so
    // the image sits beside the page that names it by cid:logo and the plain text stands outside.
    // In the second and third the PDF stays in the mixed part. The last is already right and must
    // come through unchanged.
    const Case cases[] = {
        {"related at the root holding an alternative",
         multipart("multipart/related", "R", {multipart("multipart/alternative", "A", {plain, html}), gif}),
         "multipart/alternative[text/plain,multipart/related[text/html,image/gif]]"},
        {"related under mixed holding an alternative",
         multipart(
             "multipart/mixed", "M",
             {multipart("multipart/related", "R", {multipart("multipart/alternative", "A", {plain, html}), gif}), pdf}),
         "multipart/mixed[multipart/alternative[text/plain,multipart/related[text/html,image/gif]],application/pdf]"},
        {"related at the root holding a mixed",
         multipart("multipart/related", "R", {multipart("multipart/mixed", "M", {html, pdf}), gif}),
         "multipart/mixed[multipart/related[text/html,image/gif],application/pdf]"},
        {"already the right way round",
         multipart("multipart/alternative", "A", {plain, multipart("multipart/related", "R", {html, gif})}),
         "multipart/alternative[text/plain,multipart/related[text/html,image/gif]]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EmailFromMime o;
        ASSERT_TRUE(o.load(kHead + c.mime));
        EXPECT_EQ(shape(o.email()), c.shape);
        // The repaired tree renders and reads back the same.
        LoadedEmail again(renderMemory(*o.email()));
        ASSERT_NE(again.email, nullptr);
        EXPECT_EQ(shape(again.email), c.shape);
    }
}

TEST(ClsEmailLoad, TheXmlFormHasTheMimeMessageShape) {
    EmailFromMime o;
    // These values do not fit XML as they are: an address list without an address, a field name
    // with an exclamation mark, one that starts with a digit, and a body whose ]]> would close a
    // CDATA section early.
    ASSERT_TRUE(
        o.load("From: \"Doe, Jane\" <jane@example.com>\r\nTo: ,\r\n"
               "X-Odd!Name: v\r\n1st: digit\r\nSubject: =?utf-8?Q?caf=C3=A9?=\r\n" +
               multipart("multipart/mixed", "M",
                         {part("text/plain; charset=utf-8", "a < b & c ]]> d"),
                          "Content-Type: application/octet-stream; name=\"x.bin\"\r\nContent-Disposition: "
                          "attachment; filename=\"x.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAEC\r\n"})));
    StringBuffer sb;
    LogNull log;
    ASSERT_TRUE(o.e->getEmailAsXml(false, sb, log));
    const std::string xml = str(sb);
    // With false no XML declaration is written, so the root element comes first; the call with
    // true at the end of the test starts with the declaration.
    EXPECT_EQ(xml.rfind("<mime_message>", 0), 0u) << xml.substr(0, 60);
    // The exclamation mark becomes an underscore, and 1st gets one in front. The ]]> of the body
    // is split: ]] ends one CDATA section and the bracket after it starts the next. The searches
    // prove presence, not order or nesting.
    for (const char *expected : {
             "<from>",
             "<address>",
             "<addr>jane@example.com</addr>",
             "<name>Doe, Jane</name>",
             "<to>",
             "<description>,</description>",
             "<x-odd_name>v</x-odd_name>",
             "<_1st>digit</_1st>",
             "<content-type boundary=\"M\">multipart/mixed</content-type>",
             "<content-disposition filename=\"x.bin\">attachment</content-disposition>",
             "<subpart>",
             "<![CDATA[a < b & c ]]]]><![CDATA[> d]]>",
             "AAEC",
         })
        EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
    // The subject is written as the header writes it.
    EXPECT_NE(xml.find("<subject>=?utf-8?"), std::string::npos) << xml;

    // The Bcc list follows the fields of the root's header.
    XString bcc("Hidden <hidden@example.com>");
    ASSERT_TRUE(o.e->AddMultipleBcc(bcc));
    sb.clear();
    ASSERT_TRUE(o.e->getEmailAsXml(false, sb, log));
    const std::string withBcc = str(sb);
    const size_t list = withBcc.find("<bcc>");
    ASSERT_NE(list, std::string::npos) << withBcc;
    EXPECT_LT(list, withBcc.find("</header>"));
    EXPECT_NE(withBcc.find("<addr>hidden@example.com</addr>", list), std::string::npos);
    EXPECT_NE(withBcc.find("<name>Hidden</name>", list), std::string::npos);

    // A null e-mail is accepted: the object still has an inner e-mail and can write its XML.
    ClsEmail *empty = ClsEmail::createFromEmail2(nullptr);
    Email2 *inner = empty->getInternalEmail();
    ASSERT_NE(inner, nullptr);
    sb.clear();
    EXPECT_TRUE(empty->getEmailAsXml(true, sb, log));
    EXPECT_TRUE(sb.beginsWith("<?xml"));
    empty->decRefCount();
}
