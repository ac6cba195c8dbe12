// The e-mail part tree: the default header of a new e-mail, setters that keep parsed copies in
// step, recipients and From, searches, clones and replacements, the charset choice, HTML META
// agreement, attachments and the attachment tests, and the loading fixes.
#include "sdk/mime/email2.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "common/testsupport.h"
#include "mimetest.h"
#include "sdk/core/keyedcollections.h"
#include "sdk/core/log.h"
#include "sdk/core/logger.h"

using namespace sarvik;
using mimetest::shape;
using mimetest::str;

namespace {

// A new e-mail with its own common record, deleted at the end of the scope.
struct EditedMail : mimetest::NewEmail {
    // Returns the names in stored order and as spelled in the header, so tests can check where a
    // field was put and not only that it exists.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (int i = 0; i < e->header().getNumFields(); ++i)
            out.push_back(str(e->header().getMimeFieldAt(i)->m_mfName));
        return out;
    }
    // A missing field gives "", the same as an empty one.
    std::string field(const char *name) {
        StringBuffer v;
        e->getHeaderFieldUtf8(name, v, log);
        return str(v);
    }
    // Goes through setBody, which also settles the charset of the mail, so the order of body and
    // alternative calls in a test matters. A failed ASSERT leaves only this helper; the test goes
    // on after it.
    void body(const std::string &text, const char *type = "text/plain") {
        DataBuffer b;
        ASSERT_TRUE(b.append(text.data(), text.size()));
        StringBuffer t(type);
        ASSERT_TRUE(e->setBody(b, true, t, nullptr, log));
    }
    // Adds the text beside an existing body instead of replacing one, and is otherwise built like
    // body.
    void alternative(const std::string &text, const char *type = "text/html") {
        DataBuffer b;
        ASSERT_TRUE(b.append(text.data(), text.size()));
        StringBuffer t(type);
        ASSERT_TRUE(e->addAlternativeBody(b, true, t, nullptr, log));
    }
};

std::string writeFileIn(const testsupport::TempDir &dir, const std::string &name, const std::string &content) {
    const std::string path = dir.file(name);
    // The stream is a temporary, closed at the end of the statement, so the content is on disk
    // before the path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// UTF-8 text with a single character outside ASCII, one that Latin-1 also has. It is therefore
// enough to move a mail from us-ascii to iso-8859-1, but not to UTF-8.
const std::string kLatin1Text = "Suite \xC3\xA0 votre achat, veuillez trouver ci-joint vos eTickets.";

} // namespace

TEST(Email2, NewEmailHasTheSixDefaultFieldsInOrder) {
    EditedMail m;
    EXPECT_EQ(m.names(), (std::vector<std::string>{"MIME-Version", "Date", "Message-ID", "Content-Type",
                                                   "Content-Transfer-Encoding", "X-Priority"}));
    EXPECT_EQ(m.field("MIME-Version"), "1.0");
    EXPECT_EQ(m.field("Content-Type"), "text/plain; charset=us-ascii; format=flowed");
    EXPECT_EQ(m.field("Content-Transfer-Encoding"), "7bit");
    EXPECT_EQ(m.field("X-Priority"), "3 (Normal)");
    EXPECT_TRUE(m->body().isEmpty());
    EXPECT_EQ(m->getNumSubParts(), 0);

    m->setHeaderField("Subject", "s", m.log);
    m->setHeaderField("Content-Type", "text/html", m.log);
    // Setting an existing field changes it in place, so Content-Type stays at index 3, while the
    // new Subject goes to the end.
    EXPECT_EQ(m.names()[3], "Content-Type");
    EXPECT_EQ(m.names().back(), "Subject");
    // The parsed media type has to follow the raw field; a setter that wrote only the header would
    // still return text/plain here.
    EXPECT_EQ(str(m->getContentType()), "text/html");
    // An empty value is stored for other fields, and removes Content-Type.
    m->setHeaderField("X-Empty", "", m.log);
    EXPECT_TRUE(m->hasHeaderField("x-empty", m.log));
    // A colon or a line break in a name would change how the header is split into fields, so both
    // setters refuse such names.
    EXPECT_FALSE(m->setHeaderField("Bad:Name", "v", m.log));
    EXPECT_FALSE(m->addHeaderField("Bad\r\nName", "v", false, m.log));
}

TEST(Email2, FromKeepsTheFirstBounceAddress) {
    EditedMail m;
    EXPECT_TRUE(m->setHeaderField("From", "First <first@x.com>", m.log));
    // Setting From also stores the bare address, without the display name, in SVX-Bounce-Address.
    // The second From below replaces the sender but not this field, since it is already there.
    EXPECT_EQ(m.field("SVX-Bounce-Address"), "first@x.com");
    EXPECT_TRUE(m->setHeaderField("From", "second@x.com", m.log));
    EXPECT_EQ(m.field("From"), "second@x.com");
    EXPECT_EQ(m.field("SVX-Bounce-Address"), "first@x.com");
    // Text without an at sign is a display name; the field takes the text unchanged.
    EditedMail n;
    n->setHeaderField("From", "Just A Name", n.log);
    EXPECT_EQ(n.field("From"), "Just A Name");
    StringBuffer name;
    ASSERT_TRUE(n->getFromName(name));
    EXPECT_EQ(str(name), "Just A Name");
    // An address holding a control byte is refused and changes nothing.
    EXPECT_FALSE(m->setFromAddress("evil@x.com\x01"
                                   "x",
                                   m.log));
    EXPECT_EQ(m.field("From"), "second@x.com");
}

TEST(Email2, RecipientsAndTheirFields) {
    EditedMail m;
    EXPECT_TRUE(m->addRecipient(kRecipientTo, " Ann ", " ann@x.com ", m.log));
    // An address that is blank after trimming is refused, and so is one with a line break, which
    // would otherwise start a new line in the header. Neither leaves a trace in the To field
    // checked below.
    EXPECT_FALSE(m->addRecipient(kRecipientTo, "Nobody", "  ", m.log));
    EXPECT_FALSE(m->addRecipient(kRecipientTo, "Evil", "e@x.com\r\nRCPT TO:<v@x.com>", m.log));
    EXPECT_TRUE(m->addRecipient(kRecipientBcc, "", "hidden@x.com", m.log));
    EXPECT_EQ(m.field("To"), "Ann <ann@x.com>");
    // A Bcc recipient is kept in the list only; the header gets no Bcc field unless the log
    // carries the usebccheader option.
    EXPECT_FALSE(m->hasHeaderField("Bcc", m.log));
    LogNull withBcc;
    ASSERT_TRUE(withBcc.uncommonOptions().setString("usebccheader"));
    EXPECT_TRUE(m->addRecipient(kRecipientBcc, "", "seen@x.com", withBcc));
    // The field is written from the whole list, so the recipient added earlier without the option
    // now shows up in it as well.
    EXPECT_EQ(m.field("Bcc"), "hidden@x.com, seen@x.com");
    // The middle address holds a control byte and is skipped, and the rest of the list is still
    // added: the result counts the accepted entries, 2 of 3.
    EXPECT_EQ(m->addRecipientList(kRecipientCc, "c1@x.com, Bad <b@x.com\x07>, c2@x.com", m.log), 2);
    EXPECT_EQ(m.names().back(), "CC");
    EXPECT_EQ(m.field("cc"), "c1@x.com, c2@x.com");

    m->removeHeaderField("bcc");
    // Removing the Bcc field keeps its recipients, as they exist without a field anyway. Removing
    // the To field below empties the To list.
    EXPECT_EQ(m->getNumRecipients(kRecipientBcc), 2);
    m->removeHeaderField("to");
    EXPECT_EQ(m->getNumRecipients(kRecipientTo), 0);
    StringBuffer list;
    ASSERT_TRUE(m->getRecipientListForQueue(list));
    // The queue list has bare addresses joined by commas without blanks, Cc before Bcc. The To
    // recipient is missing because its field was removed, while the Bcc ones are still there.
    EXPECT_EQ(str(list), "c1@x.com,c2@x.com,hidden@x.com,seen@x.com");
    m->clearRecipients(kRecipientCc);
    EXPECT_FALSE(m->hasHeaderField("cc", m.log));
}

TEST(Email2, CodePageRules) {
    for (int cp : {65001, 28591, 1252, 0, 20127})
        EXPECT_TRUE(Email2::prefersQEncoding(cp)) << cp;
    // Includes pages close to accepted ones, 64999 near 65001 and 28596 near 28591, so a test for
    // a range of numbers would not pass.
    for (int cp : {1200, 50220, 64999, 932, 28596})
        EXPECT_FALSE(Email2::prefersQEncoding(cp)) << cp;
    struct Case {
        int cp;
        const char *cte;
    } cases[] = {
        {20127, "7bit"}, {936, "base64"}, {54936, "base64"}, {951, "quoted-printable"}, {28591, "quoted-printable"}};
    for (const Case &c : cases) {
        EditedMail m;
        ASSERT_TRUE(m->setTransferEncodingForCodePage(c.cp, m.log));
        EXPECT_EQ(str(m->getTransferEncoding()), c.cte) << c.cp;
    }
}

TEST(Email2, FindsMultipartsFourLevelsDown) {
    EditedMail m;
    Email2 *level = m.e;
    // Builds a single chain under the root, which counts as depth 0: five nested parts, all mixed
    // except the alternative at depth 4. After the loop, level points to the part at depth 5.
    for (int depth = 1; depth <= 5; ++depth) {
        Email2 *child = Email2::createNewObject(m.common);
        ASSERT_TRUE(child->setContentType(depth == 4 ? "multipart/alternative" : "multipart/mixed", m.log));
        level->insertSubPart(child, -1);
        level = child;
    }
    ASSERT_TRUE(m->setContentType("multipart/mixed", m.log));
    Email2 *found = m->findMultipartOfKind(kMultipartAlternative, 0);
    ASSERT_NE(found, nullptr);
    // Relabelling the part at depth 4 and making the one at depth 5 the only alternative moves the
    // match one level down. The search has to miss it now, which pins the limit at four levels.
    ASSERT_TRUE(found->setContentType("multipart/related", m.log));
    ASSERT_TRUE(level->setContentType("multipart/alternative", m.log)); // level 5
    EXPECT_EQ(m->findMultipartOfKind(kMultipartAlternative, 0), nullptr);
    _svParentEmailPtr where;
    EXPECT_EQ(m->findMultipartOfKindWithParent(kMultipartRelated, 0, where), found);
    EXPECT_EQ(where.m_depth, 4);
    // The parent and index reported in where must lead back to the part found, since a caller uses
    // them to replace or remove it.
    EXPECT_EQ(where.m_parent->getSubPart(where.m_index), found);
}

// Sender and recipient lists exist only once set: a bare part has none, and clones and header
// copies carry them from a part that has them.
TEST(Email2, SenderAndRecipientsFollowClonesAndHeaderCopies) {
    EditedMail m;
    ASSERT_TRUE(m->setFromAddress("Box Office <tickets@venue.example>", m.log));
    ASSERT_TRUE(m->addRecipient(kRecipientTo, "Ann", "ann@x.com", m.log));
    ASSERT_TRUE(m->addRecipient(kRecipientCc, "", "cc@x.com", m.log));
    ASSERT_TRUE(m->addRecipient(kRecipientBcc, "", "bcc@x.com", m.log));
    // Joins the sender and the first To, Cc and Bcc address with bars. What a part does not have
    // leaves its place empty, so "|||" means that nothing is set; getFromAddress returns true even
    // then.
    auto people = [](Email2 &e) {
        StringBuffer from, to, cc, bcc;
        EXPECT_TRUE(e.getFromAddress(from));
        e.getRecipientAddress(kRecipientTo, 0, to);
        e.getRecipientAddress(kRecipientCc, 0, cc);
        e.getRecipientAddress(kRecipientBcc, 0, bcc);
        return str(from) + "|" + str(to) + "|" + str(cc) + "|" + str(bcc);
    };
    const std::string all = "tickets@venue.example|ann@x.com|cc@x.com|bcc@x.com";
    EXPECT_EQ(people(*m.e), all);

    Email2 *bare = Email2::createNewObject(m.common);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(people(*bare), "|||");
    StringBuffer name;
    EXPECT_TRUE(bare->getFromName(name));
    EXPECT_EQ(str(name), "");
    // Clearing a list that was never created must do no harm, and must not keep the header copy
    // that follows from filling it.
    bare->clearRecipients(kRecipientTo);
    ASSERT_TRUE(bare->copyHeaderFrom(*m.e, m.log));
    EXPECT_EQ(people(*bare), all);
    Email2 *clone = m->clone_v3(false, m.log);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(people(*clone), all);
    ASSERT_TRUE(clone->getFromName(name));
    EXPECT_EQ(str(name), "Box Office");

    // A header copy from a part without them leaves none behind.
    Email2 *empty = Email2::createNewObject(m.common);
    ASSERT_NE(empty, nullptr);
    // A header copy replaces and does not merge: with an empty source, the sender and all three
    // lists of the clone disappear.
    ASSERT_TRUE(clone->copyHeaderFrom(*empty, m.log));
    EXPECT_EQ(people(*clone), "|||");
    bare->removeHeaderField("From");
    bare->removeHeaderField("To");
    // Removing From and To takes their parsed forms along and leaves Cc and Bcc untouched.
    EXPECT_EQ(people(*bare), "||cc@x.com|bcc@x.com");
    // These parts were never inserted into a tree, so the test owns them. They use the common
    // record of m and are deleted while m still exists.
    delete empty;
    delete clone;
    delete bare;
}

TEST(Email2, ClonesBorrowLargeBinaryBodiesAndDropAttachmentCharsets) {
    EditedMail m;
    m.body("text body");
    testsupport::TempDir dir;
    StringBuffer type;
    // The first attachment turns the mail into a multipart: the text body becomes part 0, the PDF
    // part 1 and the text file part 2, the indexes used below.
    ASSERT_TRUE(m->addFileAttachmentX(writeFileIn(dir, "a.pdf", "%PDF-1.4 xx").c_str(), nullptr, type, m.log));
    ASSERT_TRUE(m->addFileAttachmentX(writeFileIn(dir, "n.txt", "notes").c_str(), nullptr, type, m.log));
    Email2 *txt = m->getSubPart(2);
    txt->setAttachmentCodePage(28592);
    ASSERT_TRUE(txt->rebuildContentTypeField(m.log));
    StringBuffer ct;
    txt->getHeaderFieldUtf8("Content-Type", ct, m.log);
    // The raw field follows a changed attachment charset only after a rebuild; code page 28592 is
    // written as iso-8859-2.
    EXPECT_EQ(str(ct), "text/plain; charset=iso-8859-2; name=\"n.txt\"");

    Email2 *clone = m->clone_v3(true, m.log);
    ASSERT_NE(clone, nullptr);
    // Passing true gives the clone a common record of its own, so its charset and other shared
    // settings no longer depend on the original.
    EXPECT_NE(clone->getCommon(), m.common);
    EXPECT_EQ(shape(clone), shape(m.e));
    // Equal pointers show that the PDF body is shared and not copied; the text body has to be a
    // copy, because an edit to the clone would otherwise change the original.
    EXPECT_EQ(clone->getSubPart(1)->body().getData(), m->getSubPart(1)->body().getData());
    EXPECT_NE(clone->getSubPart(0)->body().getData(), m->getSubPart(0)->body().getData());
    ASSERT_TRUE(clone->getSubPart(2)->rebuildContentTypeField(m.log));
    ct.clear();
    clone->getSubPart(2)->getHeaderFieldUtf8("Content-Type", ct, m.log);
    EXPECT_EQ(str(ct), "text/plain; name=\"n.txt\"");
    // The clone points into memory of the original, so it has to go first. The check after it
    // shows that deleting the borrower does not free the shared bytes.
    delete clone;
    EXPECT_EQ(str(m->getSubPart(1)->body()), "%PDF-1.4 xx");
}

TEST(Email2, ReplacesPlaceholdersInTextHeadersAndAddresses) {
    EditedMail m;
    m.body("Dear {NAME},");
    m->setHeaderField("Subject", "For {NAME}", m.log);
    ASSERT_TRUE(m->addRecipient(kRecipientTo, "{NAME}", "{NAME}@x.com", m.log));
    // The bytes of the image are exactly the placeholder, so a replacement that did not look at
    // the media type would change them.
    Email2 *image = Email2::createEmailAttachmentFromBytes(m.common, "p.png", nullptr,
                                                           reinterpret_cast<const uint8_t *>("{NAME}"), 6, m.log);
    StringBuffer type;
    m->addSubPartAsMixed(image, type, m.log);
    ExtPtrArray patterns;
    // The array owns the pair appended below and frees it at the end of the scope.
    patterns.setOwnsObjects(true);
    patterns.appendObject(StringPair::createNewObject("{NAME}", "ann"));
    Email2 *copy = m->cloneAndReplace(true, &patterns, m.log);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(str(copy->getSubPart(0)->body()), "Dear ann,");
    StringBuffer v;
    copy->getSubjectUtf8(v, m.log);
    EXPECT_EQ(str(v), "For ann");
    v.clear();
    copy->getRecipientAddress(kRecipientTo, 0, v);
    EXPECT_EQ(str(v), "ann@x.com");
    v.clear();
    copy->getHeaderFieldUtf8("To", v, m.log);
    // The placeholder stands in both the display name and the address, and the To field has to
    // show both replaced, in step with the parsed recipient.
    EXPECT_EQ(str(v), "ann <ann@x.com>");
    EXPECT_EQ(str(copy->getSubPart(1)->body()), "{NAME}");
    // Replacement works on the clone only, so one template can serve for many recipients.
    EXPECT_EQ(str(m->getSubPart(0)->body()), "Dear {NAME},");
    delete copy;
}

TEST(Email2, ContentTypeSetterKeepsTheMediaTypeWhenNoneIsGiven) {
    EditedMail m;
    // The media type is given in capitals and with a trailing blank, and is expected back trimmed
    // and in lower case.
    ASSERT_TRUE(m->setContentTypeFull("TEXT/HTML ", "n.html", nullptr, nullptr, 0, nullptr, nullptr, nullptr, m.log));
    // Null for the media type keeps the old one, while null for the name drops it: n.html is gone
    // from the field, and the us-ascii charset of the mail stays.
    ASSERT_TRUE(m->setContentTypeFull(nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, m.log));
    EXPECT_EQ(str(m->getContentType()), "text/html");
    EXPECT_EQ(m.field("Content-Type"), "text/html; charset=us-ascii");
}

TEST(Email2, ChoosesAndSwitchesTheCharset) {
    // The first body picks the smallest charset that holds it. If a later text does not fit, the
    // whole mail moves to UTF-8, even where Latin-1 would do: "hello" gives 20127, and adding
    // caf\xC3\xA9 gives 65001, not 28591. A preferred charset is used instead, except that a
    // preferred utf-8 leaves the code page at 20127.
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> texts; // (media type, text)
        const char *preferred;
        int codePage;
    } cases[] = {
        {"7-bit body", {{"text/plain", "hello"}}, nullptr, 20127},
        {"Latin-1 body", {{"text/plain", kLatin1Text}}, nullptr, 28591},
        {"7-bit body, then Latin-1 HTML",
         {{"text/plain", "hello"}, {"text/html", "<p>caf\xC3\xA9</p>"}},
         nullptr,
         65001},
        {"preferred windows-1252",
         {{"text/plain", "hello"}, {"text/html", "<p>caf\xC3\xA9</p>"}},
         "windows-1252",
         1252},
        {"preferred utf-8 stays us-ascii",
         {{"text/plain", "hello"}, {"text/html", "<p>caf\xC3\xA9</p>"}},
         "utf-8",
         20127},
        {"Latin-1, then the euro sign",
         {{"text/plain", kLatin1Text}, {"text/html", "<p>10 \xE2\x82\xAC</p>"}},
         nullptr,
         65001},
        {"Japanese", {{"text/plain", "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"}}, nullptr, 932},
        {"emoji", {{"text/plain", "tickets \xF0\x9F\x8E\xAB"}}, nullptr, 65001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EditedMail m;
        // Has to be set before the first body, because the charset is chosen while a text is being
        // added.
        if (c.preferred) m.common->m_preferredCharset.setFromUtf8(c.preferred);
        for (size_t i = 0; i < c.texts.size(); ++i) {
            // Only the first text goes through setBody; the others are added beside it, so each
            // case runs through the choice and then the switch.
            if (i == 0)
                m.body(c.texts[i].second, c.texts[i].first.c_str());
            else
                m.alternative(c.texts[i].second, c.texts[i].first.c_str());
        }
        EXPECT_EQ(m->getEmailCodePage(), c.codePage);
    }
}

TEST(Email2, HtmlMetaAgreesWithTheCharset) {
    EditedMail latin1;
    latin1.body(kLatin1Text);
    latin1.alternative("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"></head>"
                       "<body>caf\xC3\xA9</body></html>");
    Email2 *html = latin1->findHtmlBodyPart();
    ASSERT_NE(html, nullptr);
    const std::string replaced = str(html->body());
    // The HTML fits into the Latin-1 already chosen for the plain body, so the mail keeps that
    // charset and the META is rewritten to match it. Left at utf-8, it would contradict the
    // Content-Type of the part.
    EXPECT_NE(replaced.find("charset=iso-8859-1"), std::string::npos) << replaced;
    EXPECT_EQ(replaced.find("charset=utf-8"), std::string::npos);

    EditedMail sevenBit;
    sevenBit.body(kLatin1Text);
    sevenBit.alternative("<p>plain</p>");
    // HTML without a META is left as it is: none is inserted, even though the mail is in Latin-1.
    EXPECT_EQ(str(sevenBit->findHtmlBodyPart()->body()), "<p>plain</p>");
}

TEST(Email2, ConvertsLeavesIntoMultiparts) {
    EditedMail empty;
    ASSERT_TRUE(empty->convertToMultipartX("multipart/mixed", empty.log));
    // A leaf without a body gets no child when converted, and its transfer encoding, which
    // describes a leaf's body, is removed.
    EXPECT_EQ(shape(empty.e), "multipart/mixed[]");
    EXPECT_FALSE(empty->hasHeaderField("Content-Transfer-Encoding", empty.log));

    EditedMail full;
    full.body(kLatin1Text);
    ASSERT_TRUE(full->convertToMultipartX("multipart/mixed", full.log));
    ASSERT_EQ(shape(full.e), "multipart/mixed[text/plain]");
    Email2 *child = full->getSubPart(0);
    // The body moves into a new child together with its encoding, and the container is left empty.
    // In memory the text stays decoded UTF-8; quoted-printable applies when it is written.
    EXPECT_EQ(str(child->getTransferEncoding()), "quoted-printable");
    EXPECT_EQ(str(child->body()), kLatin1Text);
    EXPECT_TRUE(full->body().isEmpty());
    StringBuffer first;
    child->header().getMimeFieldNameByIndex(0, first, full.log);
    EXPECT_EQ(str(first), "Content-Type");
}

TEST(Email2, MovesALeadingPlainPartIntoAnAlternative) {
    testsupport::TempDir dir;
    const std::string pdf = writeFileIn(dir, "t.pdf", "%PDF");
    EditedMail m;
    m.body("plain");
    StringBuffer type;
    ASSERT_TRUE(m->addFileAttachmentX(pdf.c_str(), nullptr, type, m.log));
    m->moveMtMixedPlainTextToAlt(m.log);
    EXPECT_EQ(shape(m.e), "multipart/mixed[multipart/alternative[text/plain],application/pdf]");
    // Once the plain part sits in an alternative, there is no leading plain part left to move, so
    // a second call must not nest it again.
    m->moveMtMixedPlainTextToAlt(m.log);
    EXPECT_EQ(shape(m.e), "multipart/mixed[multipart/alternative[text/plain],application/pdf]");

    // Setting a body twice replaces the same part; an empty plain part becomes the HTML part.
    m.body("second");
    m.alternative("<p>1</p>");
    Email2 *html = m->findHtmlBodyPart();
    m.body("<p>2</p>", "text/html");
    // The same pointer shows that setBody refilled the HTML part that was there, in place, instead
    // of adding a second one next to it.
    EXPECT_EQ(m->findHtmlBodyPart(), html);
    EXPECT_EQ(shape(m.e), "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]");
    EXPECT_EQ(str(m->getSubPart(0)->getSubPart(0)->body()), "second");

    EditedMail e;
    ASSERT_TRUE(e->convertToMultipartX("multipart/mixed", e.log));
    Email2 *plain = Email2::createNewObject(e.common);
    ASSERT_TRUE(plain->setContentType("text/plain", e.log));
    e->insertSubPart(plain, -1);
    e.body("<p>x</p>", "text/html");
    EXPECT_EQ(shape(e.e), "multipart/mixed[text/html]");
    // The part is retyped and reused, so a pointer to the old plain part stays valid and the mail
    // does not keep an empty text body beside the HTML.
    EXPECT_EQ(e->getSubPart(0), plain);
}

TEST(Email2, AttachesFilesWithTheirNamesAndTypes) {
    testsupport::TempDir dir;
    // An unknown extension and a missing one both fall back to application/octet-stream, and
    // SCAN.PDF shows that the extension is compared without regard to case while the name keeps
    // its capitals. Only the text file is written as quoted-printable.
    struct Case {
        std::string file, type, cte;
    } cases[] = {{"eticket.pdf", "application/pdf", "base64"},
                 {"SCAN.PDF", "application/pdf", "base64"},
                 {"data.xyz", "application/octet-stream", "base64"},
                 {"noext", "application/octet-stream", "base64"},
                 {"notes.txt", "text/plain", "quoted-printable"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        EditedMail m;
        m.body(kLatin1Text);
        StringBuffer type;
        ASSERT_TRUE(m->addFileAttachmentX(writeFileIn(dir, c.file, "content").c_str(), nullptr, type, m.log));
        // The empty type is filled in by the call with the media type it chose from the file name.
        EXPECT_EQ(str(type), c.type);
        ASSERT_EQ(shape(m.e), "multipart/mixed[text/plain," + c.type + "]");
        Email2 *a = m->getSubPart(1);
        ASSERT_TRUE(a->rebuildContentTypeField(m.log)); // as the writer does: a text attachment keeps no e-mail charset
        std::vector<std::pair<std::string, std::string>> fields;
        for (int i = 0; i < a->header().getNumFields(); ++i) {
            MimeField *f = a->header().getMimeFieldAt(i);
            fields.emplace_back(str(f->m_mfName), str(f->m_value));
        }
        // Compares the complete header of the part, so an extra field or another order fails as
        // well.
        EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", c.type + "; name=\"" + c.file + "\""},
                              {"Content-Transfer-Encoding", c.cte},
                              {"Content-Disposition", "attachment; filename=\"" + c.file + "\""}}));
        EXPECT_EQ(str(a->body()), "content");
    }
    // The file name follows the last '/' even when a '\' follows it.
    EditedMail m;
    _svLogger log;
    StringBuffer type;
    // The name holds a single backslash, which is an ordinary character in a Linux file name.
    const std::string odd = writeFileIn(dir, "w\\x.pdf", "x");
    ASSERT_TRUE(m->addFileAttachmentX(odd.c_str(), nullptr, type, log));
    // The mail has no body, so no text part is created and the attachment has index 0.
    EXPECT_EQ(str(m->getSubPart(0)->getDispositionFilename()), "w\\x.pdf");
    // A missing file leaves the e-mail as it was.
    const std::string before = shape(m.e);
    // The file is read before the tree is touched, which is why the shape taken above still holds.
    EXPECT_FALSE(m->addFileAttachmentX(dir.file("missing.pdf").c_str(), nullptr, type, log));
    EXPECT_EQ(shape(m.e), before);
    StringBuffer text;
    log.getLogText(text);
    EXPECT_NE(str(text).find("file does not exist"), std::string::npos);
    EXPECT_NE(str(text).find("Failed to create attachment from file."), std::string::npos);

    const uint8_t raw[] = {0, 1};
    Email2 *bytes = Email2::createEmailAttachmentFromBytes(m.common, nullptr, nullptr, raw, 2, m.log);
    // Without a name and a type, the part gets the defaults attach.dat and
    // application/octet-stream. The size check shows that the leading zero byte does not end the
    // data.
    EXPECT_EQ(str(bytes->getDispositionFilename()), "attach.dat");
    EXPECT_EQ(str(bytes->getContentType()), "application/octet-stream");
    EXPECT_EQ(bytes->body().getSize(), 2u);
    delete bytes;
}

TEST(Email2, DecidesWhichPartsAreAttachments) {
    EditedMail host;
    // The place matters for a bare inline image: image/png counts under multipart/mixed but not
    // elsewhere, unless it has a file name, as image/gif does here. A text part needs a name that
    // is no plain text file, an attachment disposition or base64. A multipart never counts in
    // these cases, and a message/rfc822 part only with the .MHT name.
    struct Case {
        const char *contentType, *disposition, *cte;
        bool underMixed, expected;
    } cases[] = {
        {"image/png", "inline", "", true, true},
        {"image/png", "inline", "", false, false},
        {"application/pdf", "", "", false, true},
        {"text/plain; name=\"key.pem\"", "", "", false, true},
        {"text/plain", "attachment", "", false, true},
        {"text/plain", "", "", false, false},
        {"text/plain; name=\"a.txt\"", "", "base64", false, true},
        {"multipart/mixed", "attachment", "", false, false},
        {"message/rfc822", "attachment; filename=\"page.MHT\"", "", false, true},
        {"message/rfc822", "attachment", "", false, false},
        {"application/pkcs7-signature", "", "", false, false},
        {"image/x-tiff", "inline", "", false, true},
        {"image/gif", "inline; filename=\"a.gif\"", "", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.contentType) + " / " + c.disposition);
        Email2 *p = Email2::createNewObject(host.common);
        p->setHeaderField("Content-Type", c.contentType, host.log);
        if (*c.disposition) {
            StringBuffer d(c.disposition), type, file;
            d.splitAtFirstChar(';', type, file);
            // Without a semicolon there is nothing to split off, so the whole value is the
            // disposition type and the file name stays empty.
            if (!d.containsChar(';')) {
                ASSERT_TRUE(type.setSb(d));
            }
            // Cuts the parameter down to the bare name, as setContentDisposition takes type and
            // name separately: what follows the semicolon in the GIF case becomes a.gif.
            file.replaceFirstOccurrence(" filename=\"", "", false);
            file.removeCharOccurrences('"');
            ASSERT_TRUE(p->setContentDisposition(type.getString(), file.getString(), host.log));
        }
        ASSERT_TRUE(p->setTransferEncoding(c.cte, host.log));
        EXPECT_EQ(p->isEmailAttachment(c.underMixed, host.log), c.expected);
        delete p;
    }
    Email2 *odd = Email2::createNewObject(host.common);
    odd->setHeaderField("Content-Type", "application/octet-stream; name=\"get?a=1&b=2\"", host.log);
    // A name with "?", "=" and "&" looks like the query of a web address and not like a file, so
    // the strict test turns it down even for application/octet-stream.
    EXPECT_FALSE(odd->isStrictAttachment(&host.log));
    delete odd;
}

TEST(Email2, NamesAttachmentsWithoutAFileName) {
    EditedMail m;
    StringBuffer name;
    Email2 *p = Email2::createNewObject(m.common);
    ASSERT_TRUE(p->setContentType("image/jpeg", m.log));
    ASSERT_TRUE(p->getAttachmentFilename(name, m.log));
    // With no name anywhere, one is made from the media type: .jpg for image/jpeg, and .dat for a
    // type without a known extension.
    EXPECT_EQ(str(name), "attachedFile.jpg");
    ASSERT_TRUE(p->setContentType("application/x-unknown", m.log));
    ASSERT_TRUE(p->getAttachmentFilename(name, m.log));
    EXPECT_EQ(str(name), "attachedFile.dat");
    p->setHeaderField("Content-Location", "http://x/page.html", m.log);
    ASSERT_TRUE(p->getAttachmentFilename(name, m.log));
    // Content-Location comes before the made-up name and is returned whole, not cut down to
    // page.html. The disposition set next takes precedence over both.
    EXPECT_EQ(str(name), "http://x/page.html");
    ASSERT_TRUE(p->setContentDisposition("attachment", "=?utf-8?B?w6l0w6kucGRm?=", m.log));
    ASSERT_TRUE(p->getAttachmentFilename(name, m.log));
    // The encoded word is decoded: w6l0w6kucGRm is base64 for the UTF-8 bytes of the name, with C3
    // A9 for each accented letter.
    EXPECT_EQ(str(name), "\xC3\xA9t\xC3\xA9.pdf");
    delete p;
}

TEST(Email2, RepairsLoadedBodies) {
    EditedMail m;
    Email2 *html = Email2::createNewObject(m.common);
    ASSERT_TRUE(html->setContentType("text/html", m.log));
    // UTF-16 in little-endian order without a byte order mark: four characters in 8 bytes. The
    // array is one byte longer for its terminator, which the append leaves out.
    const char utf16[] = "<\0p\0>\0\xE9\0";
    ASSERT_TRUE(html->body().append(utf16, 8));
    ASSERT_TRUE(html->fixUtf16HtmlBody(m.log));
    EXPECT_EQ(str(html->body()), "<p>\xC3\xA9");
    // The html part is not in the tree of m, yet the code page of m changes, because both use the
    // same common record.
    EXPECT_EQ(m->getEmailCodePage(), 65001);

    html->body().clear();
    // The literal is split after \xFE because the letter a is a hex digit and would be read as
    // part of the escape. The 6 bytes are the byte order mark and two characters; the mark is not
    // kept in the result.
    ASSERT_TRUE(html->body().append("\xFF\xFE"
                                    "a\0b\0",
                                    6));
    ASSERT_TRUE(html->normalizeTextBody(m.log));
    EXPECT_EQ(str(html->body()), "ab");
    // A body that only begins like UTF-16 is kept as it came, and the mail still loads.
    html->body().clear();
    ASSERT_TRUE(html->body().append("\xFF\xFE\xFF\xFF\x7F", 5));
    EXPECT_TRUE(html->normalizeTextBody(m.log));
    EXPECT_EQ(str(html->body()), "\xFF\xFE\xFF\xFF\x7F");
    html->body().clear();
    ASSERT_TRUE(html->body().append("a\0b", 3));
    ASSERT_TRUE(html->normalizeTextBody(m.log));
    // With no sign of UTF-16, a lone zero byte becomes a blank, so the text behind it is not lost
    // to code that stops at zero.
    EXPECT_EQ(str(html->body()), "a b");
    delete html;

    EditedMail latin;
    ASSERT_TRUE(latin->body().append("caf\xE9", 4));
    latin->detectAndSetCharset(latin.log);
    // The byte E9 at the end is not valid UTF-8, so the body is taken as Latin-1, converted to
    // UTF-8 in memory, and the code page is set to 28591.
    EXPECT_EQ(str(latin->body()), "caf\xC3\xA9");
    EXPECT_EQ(latin->getEmailCodePage(), 28591);

    Email2 *pdf = Email2::createNewObject(m.common);
    ASSERT_TRUE(pdf->setContentType("text/html", m.log));
    ASSERT_TRUE(pdf->setContentDisposition("attachment", "T.PDF", m.log));
    // The file name wins over the declared type: T.PDF makes the part application/pdf, in capitals
    // too.
    ASSERT_TRUE(pdf->fixPdfContentType(m.log));
    EXPECT_EQ(str(pdf->getContentType()), "application/pdf");
    delete pdf;
}
