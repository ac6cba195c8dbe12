// Loading e-mails from MIME text and POP3 replies: the POP3 framing, the normalisation of a parsed
// tree (repeated recipients, the lone attachment, text bodies grouped as alternatives), dates,
// uuencoded and attachment-only bodies, charset detection, S/MIME unwrapping only where it may
// apply, and a hostile nesting depth through every walk of the loaded tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mimetest.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/email2.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// The result of the lookup is dropped, so a missing field and an empty one both come back as "".
// Tests that must tell them apart need hasHeaderField.
std::string field(Email2 *e, const char *name) {
    StringBuffer v;
    LogNull log;
    e->getHeaderFieldUtf8(name, v, log);
    return str(v);
}

// Ends after the last field without the blank line, so a test can add more fields. A test that
// wants the body at once has to add "\r\n" itself.
const char kMimeHead[] = "From: a@example.com\r\nTo: b@example.com\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

} // namespace

TEST(LoadEmail, Pop3FramingIsUndone) {
    // The reply mixes stuffed lines with the real end: "..dot line" loses one dot, "..." becomes
    // "..", ".." becomes ".", and only the lone "." at the end is taken as the terminator and
    // removed.
    const std::string reply = std::string(kMimeHead) + "Content-Type: text/plain\r\n\r\nline\r\n..dot line\r\n...\r\n"
                                                       "..\r\nend\r\n.\r\n";
    DataBuffer db;
    ASSERT_TRUE(db.append(reply.data(), reply.size()));
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    // The test holds its own reference to the common record, so the record is still there while
    // the e-mail is deleted; the decRefCount after the delete gives it back.
    common->incRefCount();
    LogNull log;
    Email2 *e = Email2::createFromPop3(common, db, true, nullptr, log);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(str(e->body()), "line\r\n.dot line\r\n..\r\n.\r\nend\r\n");
    delete e;
    common->decRefCount();

    // Directory parts of file names are dropped on this path.
    LoadedEmail named(std::string(kMimeHead) +
                          "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                          "Content-Type: application/pdf; name=\"a\\\\b\\\\c.pdf\"\r\n"
                          "Content-Disposition: attachment; filename=\"/tmp/x/c.pdf\"\r\n\r\n%PDF\r\n--B--\r\n",
                      true);
    ASSERT_NE(named.email, nullptr);
    ASSERT_EQ(named->getNumSubParts(), 1);
    EXPECT_EQ(str(named->getSubPart(0)->getDispositionFilename()), "c.pdf");
    // The name parameter reaches the parser as a\\b\\c.pdf, its backslashes doubled as a quoted
    // string requires, and the file name uses slashes. Both kinds of separator have to be cut for
    // the two values to agree.
    EXPECT_EQ(str(named->getSubPart(0)->contentType().m_name), "c.pdf");
}

TEST(LoadEmail, Pop3UnstuffingCoversTheFirstLineAndAnEmptyMessage) {
    // The cases cover a stuffed dot with no line break before it, a reply that is only the
    // terminator, a stuffed line that turns into "." and must not be read as the end, and a reply
    // cut off before its terminator, which is unstuffed all the same.
    const struct {
        const char *reply;
        const char *message;
    } cases[] = {
        {"..first\r\nsecond\r\n.\r\n", ".first\r\nsecond\r\n"},
        {".\r\n", ""},
        {"a\r\n..\r\n.\r\n", "a\r\n.\r\n"},
        {"no terminator\r\n..x", "no terminator\r\n.x"},
    };
    for (const auto &c : cases) {
        DataBuffer db;
        ASSERT_TRUE(db.append(c.reply, std::strlen(c.reply)));
        // Works on the buffer in place, and the size shrinks with the removed dots and terminator,
        // so the result is compared by getSize and not as a zero-terminated string.
        undoPop3Stuffing(db);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(db.getData()), db.getSize()), c.message) << c.reply;
    }
}

TEST(LoadEmail, TheTextOfALoadIsReleasedWhenAsked) {
    for (bool release : {true, false}) {
        StringBuffer mime(kMimeHead);
        ASSERT_TRUE(mime.append("\r\nbody"));
        _svEmailCommon *common = _svEmailCommon::createNewObject();
        common->incRefCount();
        LogNull log;
        Email2 *e = Email2::createFromMimeText(common, mime, release, true, nullptr, log, false);
        ASSERT_NE(e, nullptr);
        // With release set, the load leaves the caller's buffer empty; without it the text is
        // still there afterwards. A caller that needs the source text again must therefore pass
        // false.
        EXPECT_EQ(mime.isEmpty(), release);
        delete e;
        common->decRefCount();
    }
}

TEST(LoadEmail, ALoneAttachmentIsWrapped) {
    struct Case {
        const char *contentType;
        const char *disposition;
        bool wrapped;
    };
    // Only the first case is wrapped. An attachment disposition alone is not enough: S/MIME and
    // EDIFACT bodies stay the message itself, as do an inline part and one that is already a
    // multipart.
    const Case cases[] = {
        {"application/pdf; name=\"t.pdf\"", "attachment; filename=\"t.pdf\"", true},
        {"application/pkcs7-mime; smime-type=enveloped-data", "attachment; filename=\"smime.p7m\"", false},
        {"application/EDIFACT", "attachment; filename=\"order.edi\"", false},
        {"application/pdf", "Attachment; filename=\"t.pdf\"", false}, // the test is case-sensitive
        {"application/pdf", "inline; filename=\"t.pdf\"", false},
        {"multipart/mixed; boundary=\"B\"", "attachment; filename=\"t.pdf\"", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " / " + c.disposition);
        LoadedEmail e(std::string(kMimeHead) + "Content-Type: " + c.contentType + "\r\nContent-Disposition: " +
                      c.disposition + "\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n");
        ASSERT_NE(e.email, nullptr);
        if (!c.wrapped) {
            // Wrapping would give two children, so a count of zero shows that the part was left
            // alone. The multipart case also has none, since its body contains no delimiter line.
            EXPECT_EQ(e->getNumSubParts(), 0);
            continue;
        }
        // The former top part becomes the second child, behind a new empty text part, and its
        // fields move with it: the disposition and transfer encoding are gone from the container
        // and found on the PDF.
        EXPECT_EQ(shape(e.email), "multipart/mixed[text/plain,application/pdf]");
        EXPECT_EQ(field(e.email, "Content-Disposition"), "");
        EXPECT_EQ(field(e.email, "Content-Transfer-Encoding"), "");
        EXPECT_TRUE(e->getSubPart(0)->body().isEmpty());
        Email2 *pdf = e->getSubPart(1);
        EXPECT_EQ(str(pdf->getDispositionFilename()), "t.pdf");
        EXPECT_EQ(str(pdf->contentType().m_name), "t.pdf");
        EXPECT_EQ(str(pdf->getTransferEncoding()), "base64");
        // Bodies are held decoded: JVBERi0xLjQ= is the base64 form of %PDF-1.4. The transfer
        // encoding checked above only says how the part is written, so it stays base64.
        EXPECT_EQ(str(pdf->body()), "%PDF-1.4");
        // The header of the message itself stays with the container.
        EXPECT_EQ(field(e.email, "Subject"), "s");
    }
}

TEST(LoadEmail, TextBodiesOfAMixedPartAreGroupedAsAlternatives) {
    const std::string plain = "Content-Type: text/plain\r\n\r\nplain\r\n";
    const std::string html = "Content-Type: text/html\r\n\r\n<b>html</b>\r\n";
    const std::string pdf =
        "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=a.pdf\r\n\r\n%PDF\r\n";
    const std::string namedPlain =
        "Content-Type: text/plain\r\nContent-Disposition: inline; filename=a.txt\r\n\r\nfile\r\n";
    struct Case {
        const char *name;
        std::vector<std::string> parts;
        const char *shape;
    };
    // The new alternative takes the place of the first text part and keeps the order in which the
    // bodies came, so HTML, PDF, plain gives the group first, with HTML before plain. When nothing
    // but the two bodies is left, the mixed part itself becomes the alternative instead of holding
    // a single child.
    const Case cases[] = {
        {"text, html and a PDF",
         {plain, html, pdf},
         "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]"},
        {"exactly text and html", {plain, html}, "multipart/alternative[text/plain,text/html]"},
        {"html first",
         {html, pdf, plain},
         "multipart/mixed[multipart/alternative[text/html,text/plain],application/pdf]"},
        {"a text part with a file name is no body",
         {namedPlain, html, pdf},
         "multipart/mixed[text/plain,text/html,application/pdf]"},
        {"text only", {plain, pdf}, "multipart/mixed[text/plain,application/pdf]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string mime = std::string(kMimeHead) + "Content-Type: multipart/mixed; boundary=B\r\n\r\n";
        // Each part text ends with a line break, so the next delimiter begins on a line of its
        // own.
        for (const std::string &p : c.parts)
            mime += "--B\r\n" + p;
        LoadedEmail e(mime + "--B--\r\n");
        ASSERT_NE(e.email, nullptr);
        EXPECT_EQ(shape(e.email), c.shape);
        // The POP3 path leaves the tree as it came.
        LoadedEmail pop3(mime + "--B--\r\n", true);
        // For text, HTML and a PDF, grouping would leave two children where three parts came in,
        // so the count shows that no grouping took place.
        EXPECT_EQ(pop3->getNumSubParts(), static_cast<int>(c.parts.size()));
    }
}

TEST(LoadEmail, RepeatedRecipientFieldsAreJoined) {
    LoadedEmail e("From: a@example.com\r\nTo: one@example.com\r\nCc: c@example.com\r\nTo: Two <two@example.com>\r\n"
                  "Subject: s\r\n\r\nx");
    ASSERT_NE(e.email, nullptr);
    // The second To is joined to the first with a bare comma although a Cc field stands between
    // them. The parsed recipient list has to follow the joined field, hence the counts below.
    EXPECT_EQ(field(e.email, "To"), "one@example.com,Two <two@example.com>");
    EXPECT_EQ(e->getNumRecipients(kRecipientTo), 2);
    EXPECT_EQ(e->getNumRecipients(kRecipientCc), 1);
}

TEST(LoadEmail, TheDateComesFromDateDeliveryDateOrReceived) {
    struct Case {
        const char *fields;
        const char *dateField; // the Date field the e-mail holds afterwards
        int day;
    };
    // The fields are tried in the order Date, Delivery-Date, Received. With the first two both
    // present the day is 4, not 5; with two Received fields the upper one counts, so the day is 6,
    // not 7.
    const Case cases[] = {
        {"Date: Tue, 04 Mar 2025 10:00:00 +0000\r\nDelivery-Date: Wed, 05 Mar 2025 10:00:00 +0000\r\n",
         "Tue, 04 Mar 2025 10:00:00 +0000", 4},
        {"Delivery-Date: Wed, 05 Mar 2025 10:00:00 +0000\r\n", "Wed, 05 Mar 2025 10:00:00 +0000", 5},
        // A date taken from Received writes no Date field.
        {"Received: from x by y; Thu, 06 Mar 2025 10:00:00 +0000\r\nReceived: from z; Fri, 07 Mar 2025 10:00:00 "
         "+0000\r\n",
         "", 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        LoadedEmail e(std::string("From: a@example.com\r\n") + c.fields + "\r\nx");
        ASSERT_NE(e.email, nullptr);
        // A date found in Delivery-Date is also written to the Date field, so the second case
        // expects a Date the message never had.
        EXPECT_EQ(field(e.email, "Date"), c.dateField);
        SarvikSysTime t;
        e->getDate(t);
        EXPECT_EQ(t.m_year, 2025);
        EXPECT_EQ(t.m_month, 3);
        EXPECT_EQ(t.m_day, c.day);
    }
}

TEST(LoadEmail, UuencodedAndAttachmentOnlyBodies) {
    // The data line decodes to three bytes: "#" is the length 3, and 86)C stands for the values
    // 24, 22, 9 and 35, which are the bits of "abc". The line with the backquote has length 0 and
    // closes the data.
    const std::string uu = "begin 644 a.txt\r\n#86)C\r\n`\r\nend\r\n";
    // Without a Content-Type, an X-MS-Has-Attach message needs "<<" beside "begin 6"...
    LoadedEmail msHas(std::string(kMimeHead) + "X-MS-Has-Attach: yes\r\n\r\nsee <<a.txt>>\r\n" + uu);
    ASSERT_NE(msHas.email, nullptr);
    EXPECT_EQ(shape(msHas.email), "multipart/mixed[text/plain,text/plain]");
    // The uuencoded block is cut out of the text, and what stood before it becomes the first part,
    // line break included.
    EXPECT_EQ(str(msHas->getSubPart(0)->body()), "see <<a.txt>>\r\n");
    EXPECT_EQ(str(msHas->getSubPart(1)->body()), "abc");
    EXPECT_EQ(str(msHas->getSubPart(1)->getDispositionFilename()), "a.txt");
    LoadedEmail msNo(std::string(kMimeHead) + "X-MS-Has-Attach: yes\r\n\r\nsee a.txt\r\n" + uu);
    // Same message without "<<": the begin line alone does not make it a container, and the
    // uuencoded lines stay in the body.
    EXPECT_EQ(msNo->getNumSubParts(), 0);
    // ...and only a begin line with one of the usual modes counts.
    LoadedEmail odd(std::string(kMimeHead) +
                    "Content-Type: text/plain\r\n\r\nbegin 600 a.txt\r\n#86)C\r\n`\r\nend\r\n");
    EXPECT_EQ(odd->getNumSubParts(), 2);
    LoadedEmail mode(std::string(kMimeHead) +
                     "Content-Type: text/plain\r\n\r\nbegin 6 hours ago\r\nbegin 755 a.sh\r\n");
    // Prose that merely starts with "begin 6" and a begin line with mode 755 both stay text.
    EXPECT_EQ(mode->getNumSubParts(), 0);
    // A zero byte ends the text the files are looked for in.
    LoadedEmail zero(std::string(kMimeHead) + "Content-Type: application/octet-stream\r\n\r\n" +
                     std::string("x\0y\r\n", 5) + uu);
    // The explicit length 5 keeps the zero byte, where a plain literal would end after x. The
    // begin line lies behind that byte, so no file is found and the message stays a single part.
    EXPECT_EQ(shape(zero.email), "application/octet-stream");

    // An X-MS-Has-Attach message that is nothing but an attachment becomes text plus the file.
    LoadedEmail only(std::string(kMimeHead) + "X-MS-Has-Attach: yes\r\nContent-Type: application/octet-stream\r\n"
                                              "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                                              "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n",
                     true);
    ASSERT_NE(only.email, nullptr);
    // The container holds one child, the file. Its type is application/pdf although the header
    // declared application/octet-stream; the file name ends in .pdf.
    EXPECT_EQ(shape(only.email), "multipart/mixed[application/pdf]");
    EXPECT_EQ(str(only->getSubPart(0)->body()), "%PDF-1.4");
    EXPECT_NE(only.log.find("This email has no body and is simply an attachment..."), std::string::npos);
}

TEST(LoadEmail, UndeclaredCharsetsAreDetected) {
    // Base64 keeps the bytes; the loader then finds their charset.
    LoadedEmail latin(std::string(kMimeHead) + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                               "Q2Fm6SBjcuhtZQ==\r\n");
    ASSERT_NE(latin.email, nullptr);
    // The base64 text decodes to Caf\xE9 cr\xE8me, which is not valid UTF-8, so it is read as
    // Latin-1. The body is then held as UTF-8, while the code page remembers the charset that was
    // found.
    EXPECT_EQ(str(latin->body()), "Caf\xC3\xA9 cr\xC3\xA8me");
    EXPECT_EQ(latin->getEmailCodePage(), 28591);
    LoadedEmail utf8(std::string(kMimeHead) + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                                              "Q2Fmw6k=\r\n");
    EXPECT_EQ(str(utf8->body()), "Caf\xC3\xA9");
    // These bytes already are valid UTF-8 (C3 A9 for the accented letter), so they are kept and
    // the code page says UTF-8.
    EXPECT_EQ(utf8->getEmailCodePage(), 65001);
    // A charset that names no charset leaves the e-mail without one.
    LoadedEmail userDefined(std::string(kMimeHead) + "Content-Type: text/plain; charset=X-User-Defined\r\n\r\nabc\r\n");
    ASSERT_NE(userDefined.email, nullptr);
    EXPECT_EQ(userDefined->getEmailCodePage(), 0);
    EXPECT_STREQ(userDefined->getEmailCharsetName(), "");
}

TEST(LoadEmail, SecurityIsUnwrappedOnlyOutsideMultipartMixed) {
    // The same part serves both rounds: once directly under the message header, once as the second
    // part of a multipart/mixed. The place is thus the only difference between the two loads.
    const std::string p7m =
        "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=smime.p7m\r\n"
        "Content-Disposition: attachment; filename=smime.p7m\r\nContent-Transfer-Encoding: base64\r\n"
        "\r\nMIAGCSqGSIb3DQEHA6CAMIACAQA=\r\n";
    const std::string inMixed = std::string(kMimeHead) +
                                "Content-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n"
                                "Content-Type: text/plain\r\n\r\nx\r\n--B\r\n" +
                                p7m + "--B--\r\n";
    for (bool mixed : {false, true}) {
        const std::string mime = mixed ? inMixed : std::string(kMimeHead) + p7m;
        _svEmailCommon *common = _svEmailCommon::createNewObject();
        common->incRefCount();
        _svLogger log;
        // The checks below search the log text, so this test needs a real logger with verbose
        // messages on where the others use LogNull.
        log.setVerbose(true);
        StringBuffer sb;
        ASSERT_TRUE(sb.appendN(mime.data(), mime.size()));
        Email2 *e = Email2::createFromMimeText(common, sb, false, true, nullptr, log, false);
        ASSERT_NE(e, nullptr);
        StringBuffer text;
        log.getLogText(text);
        // The unwrapping step logs the sender it looks at.
        EXPECT_EQ(str(text).find("FromHeader") != std::string::npos, !mixed) << str(text);
        // The truncated enveloped part is met and left wrapped outside multipart/mixed; inside it,
        // it is never opened.
        EXPECT_EQ(common->m_unwrapped, !mixed);
        if (!mixed) {
            // Met but not opened: the part counts as unwrapped although nothing could be decrypted
            // from the cut-off data.
            EXPECT_FALSE(common->m_decrypted);
        }
        // Compares two bools for being different, so the message has to be present exactly when
        // the part is not inside multipart/mixed.
        EXPECT_NE(str(text).find("Not PKCS7 DER") != std::string::npos, mixed) << str(text);
        delete e;
        common->decRefCount();
    }
}

TEST(LoadEmail, AHostileNestingDepthStaysWithinEveryWalk) {
    constexpr int kLevels = 100000;
    std::string mime = "From: a@example.com\r\nSubject: deep\r\n";
    // Each level opens a multipart whose only part is the next level. A level with a five-digit
    // number takes 78 bytes with its closing line, so the whole message comes to nearly 8 MB.
    for (int i = 0; i < kLevels; ++i) {
        const std::string b = "b" + std::to_string(i);
        mime += "Content-Type: multipart/related; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
    }
    mime += "Content-Type: text/html\r\n\r\n<p>deep</p>";
    // The closing delimiters run from the innermost level outwards, because the boundary opened
    // last has to be closed first.
    for (int i = kLevels - 1; i >= 0; --i)
        mime += "\r\n--b" + std::to_string(i) + "--\r\n";
    StringBuffer sb;
    ASSERT_TRUE(sb.appendN(mime.data(), mime.size()));
    ClsEmail *obj = ClsEmail::createNewObject();
    LogNull log;
    ASSERT_TRUE(obj->setFromMimeText(sb, true, nullptr, false, log));
    Email2 *e = obj->getInternalEmail();
    int levels = 1;
    // Following the first child is enough, as no level has a second one. The count starts at 1 for
    // the message itself.
    for (Email2 *p = e; p->getNumSubParts() > 0; p = p->getSubPart(0))
        ++levels;
    // The parser stops building parts at 50 levels, which keeps recursive walks of the tree
    // shallow however deep the text goes.
    EXPECT_EQ(levels, 50);
    // Cloning, the searches, rendering and the XML form all walk the whole tree.
    Email2 *copy = e->clone_v3(false, log);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getNumAttachments(log), e->getNumAttachments(log));
    delete copy;
    const std::string rendered = renderMemory(*e);
    // The innermost HTML lies far below the limit, so finding it in the output shows that the
    // levels not parsed are kept as body text and not dropped. The size check on the XML form
    // tests the same.
    EXPECT_NE(rendered.find("<p>deep</p>"), std::string::npos);
    StringBuffer xml;
    EXPECT_TRUE(obj->getEmailAsXml(true, xml, log));
    EXPECT_GT(xml.getSize(), mime.size() / 2);
    // The tree belongs to obj, so e is not deleted here; the clone was a separate tree and had to
    // be.
    obj->decRefCount();
}
