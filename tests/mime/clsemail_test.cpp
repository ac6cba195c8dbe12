// The public e-mail object: the tree shapes its composition methods build, their checks and
// messages, the refusal of control bytes in addresses at every entry, the text form, options and
// the local date.
#include "sdk/mime/clsemail.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/testsupport.h"
#include "dispatchermail.h"
#include "mimetest.h"
#include "sdk/core/log.h"

using namespace sarvik;
using mimetest::NoFormatFlowedGuard;
using mimetest::shape;
using mimetest::str;

namespace {

// One e-mail object released at the end of the scope.
struct EmailObject {
    ClsEmail *o = ClsEmail::createNewObject();
    ~EmailObject() { o->decRefCount(); }
    ClsEmail *operator->() { return o; }
    Email2 &email() { return *o->getInternalEmail(); }
    std::string lastError() {
        StringBuffer sb;
        o->get_LastErrorTextSb(sb);
        return str(sb);
    }
    void body(const std::string &text) {
        XString x(text.c_str());
        o->Body(x);
    }
    bool html(const std::string &text) {
        XString x(text.c_str());
        return o->AddHtmlAlternativeBody(x);
    }
    bool attach(const std::string &path) {
        XString p(path.c_str()), type;
        return o->AddFileAttachment(p, type);
    }
    bool to(const std::string &name, const std::string &addr) {
        XString n(name.c_str()), a(addr.c_str());
        return o->AddTo(n, a);
    }
    std::string field(const char *name) {
        StringBuffer v;
        LogNull log;
        o->getHeaderField(name, v, log);
        return str(v);
    }
};

} // namespace

TEST(ClsEmail, TreeShapesOfTheCompositionMethods) {
    testsupport::TempDir dir;
    const std::string pdf = dir.file("eticket.pdf");
    // The unnamed stream closes at the end of the statement, so the file is complete before attach
    // reads it.
    std::ofstream(pdf, std::ios::binary) << "%PDF-1.4";
    const std::string plain = "Bonjour", html = "<html><body><p>Bonjour</p>";
    struct Case {
        const char *ops; // B plain body, H HTML alternative, A attachment, h HTML through Body
        // BHA and BAH give the same tree, because the HTML joins the text in an alternative inside
        // the mixed part, and AB still puts the text first. HTML set through Body after an
        // attachment (Ah) is added behind it instead. H alone makes an alternative with one child.
        const char *shape;
    } cases[] = {
        {"B", "text/plain"},
        {"BH", "multipart/alternative[text/plain,text/html]"},
        {"BHA", "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]"},
        {"BA", "multipart/mixed[text/plain,application/pdf]"},
        {"BAH", "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]"},
        {"A", "multipart/mixed[application/pdf]"},
        {"AB", "multipart/mixed[text/plain,application/pdf]"},
        {"Ah", "multipart/mixed[application/pdf,text/html]"},
        {"H", "multipart/alternative[text/html]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ops);
        EmailObject e;
        for (const char *op = c.ops; *op; ++op) {
            if (*op == 'B') e.body(plain);
            if (*op == 'h') e.body(html);
            if (*op == 'H') {
                EXPECT_TRUE(e.html(html));
            }
            if (*op == 'A') {
                EXPECT_TRUE(e.attach(pdf));
            }
        }
        EXPECT_EQ(shape(&e.email()), c.shape);
    }
}

TEST(ClsEmail, ChecksAndMessagesOfTheComposition) {
    EmailObject e;
    // A name equal to the address is dropped, so the field holds the bare address.
    EXPECT_TRUE(e.to("same@x.com", "same@x.com"));
    EXPECT_EQ(e.field("To"), "same@x.com");
    EXPECT_FALSE(e.to("Name", "  "));
    EXPECT_NE(e.lastError().find("No Email Address was provided"), std::string::npos);

    // Body looks at its text: a body tag, here in capitals, is enough to make the part text/html.
    e.body("<BODY>hello</BODY>");
    EXPECT_EQ(str(e.email().getContentType()), "text/html");

    EmailObject signedMail;
    LogNull log;
    // The signed type is set first, to show that Body leaves its micalg in place.
    signedMail->addHeaderField("Content-Type",
                               "multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256", log);
    signedMail.body("text");
    EXPECT_EQ(str(signedMail.email().getMicalg()), "sha-256");

    EmailObject from;
    // A comma normally separates addresses. Here it is kept as part of the name: the field is
    // written with quotes, and getFromName returns the name without them.
    XString f("Smith, John <js@x.com>");
    from->put_From(f);
    EXPECT_EQ(from.field("From"), "\"Smith, John\" <js@x.com>");
    StringBuffer name;
    ASSERT_TRUE(from->getFromName(name));
    EXPECT_EQ(str(name), "Smith, John");

    EmailObject multi;
    // Semicolons separate as commas do. Words without an @ are taken as addresses too, so index 1
    // of the Bcc list, counted from 0, is beta. Blanks alone are refused.
    XString semis("a@x.com;b@x.com; c@x.com"), words("alpha, beta"), none("   ");
    EXPECT_TRUE(multi->AddMultipleTo(semis));
    EXPECT_EQ(multi.email().getNumRecipients(kRecipientTo), 3);
    EXPECT_TRUE(multi->AddMultipleBcc(words));
    StringBuffer addr;
    multi.email().getRecipientAddress(kRecipientBcc, 1, addr);
    EXPECT_EQ(str(addr), "beta");
    EXPECT_FALSE(multi->AddMultipleTo(none));
    EXPECT_NE(multi.lastError().find("No email addresses."), std::string::npos);

    StringBuffer v;
    // getLog hands over the object's own log, which lastError reads; with a LogNull the two
    // messages could not be told apart here.
    EXPECT_FALSE(e->getHeaderField("   ", v, e->getLog()));
    EXPECT_NE(e.lastError().find("Field name is missing"), std::string::npos);
    EXPECT_FALSE(e->getHeaderField("X-None", v, e->getLog()));
    EXPECT_NE(e.lastError().find("Header field does not exist"), std::string::npos);
}

TEST(ClsEmail, RefusesControlBytesInAddressesAtEveryEntry) {
    // An address, a line break and text shaped like an SMTP command. Sent unsplit in the envelope,
    // the second line would be read as a command of its own.
    const std::string evil = "victim@x.com\r\nRCPT TO:<other@x.com>";
    LogNull log;
    {
        EmailObject e;
        EXPECT_FALSE(e.to("", "a@x.com\x01"));
        EXPECT_NE(e.lastError().find("invalid email address"), std::string::npos);
        EXPECT_FALSE(e->addBccRecipient("", "b@x.com\x7f", log));
        XString list(("ok@x.com, bad@x.com\x1b"
                      "x, " +
                      evil)
                         .c_str());
        // The entry with the control byte is dropped and the others are kept, so the call
        // succeeds. The Bcc list below has nothing but a bad entry and fails.
        EXPECT_TRUE(e->AddMultipleTo(list));
        XString bcc("c@x.com\x02");
        EXPECT_FALSE(e->AddMultipleBcc(bcc));
        ExtPtrArraySb rcpt;
        rcpt.setOwnsObjects(true);
        EXPECT_TRUE(e->getAllRecipientAddresses(rcpt, log));
        for (int i = 0; i < rcpt.getSize(); ++i)
            EXPECT_FALSE(hasControlByte(rcpt.sbAt(i)->getString())) << rcpt.sbAt(i)->getString();
        // ok@x.com, victim@x.com and other@x.com: the line break separates, it never joins.
        EXPECT_EQ(rcpt.getSize(), 3);
    }
    {
        EmailObject e;
        XString from(("Mallory <" + evil + ">").c_str());
        // put_From gives no result to test, so the refusal shows in the error text and in the
        // missing From field.
        e->put_From(from);
        EXPECT_NE(e.lastError().find("invalid email address"), std::string::npos);
        EXPECT_FALSE(e->hasHeaderField("From", log));
        EXPECT_FALSE(e->addHeaderField("SVX-Bounce-Address", evil.c_str(), log));
        EXPECT_FALSE(e->addHeaderField("X-Evil\r\nBcc", "x", log));
        StringBuffer path;
        // Without a sender the call still succeeds and gives an empty path; the next block shows
        // it returning false when the path itself is refused.
        EXPECT_TRUE(e->getSmtpReversePath(path, log));
        EXPECT_TRUE(path.isEmpty());
    }
    {
        // What replacement patterns bring into the envelope is checked after they are applied.
        EmailObject e;
        XString from("s@x.com");
        e->put_From(from);
        EXPECT_TRUE(e.to("", "{WHO}@x.com"));
        // Both addresses were accepted because they hold no control byte yet. The patterns bring
        // in the line breaks afterwards, so the envelope calls have to look at the replaced text,
        // and they fail.
        ASSERT_TRUE(e->setReplacePattern("{WHO}", "a>\r\nRCPT TO:<b"));
        ASSERT_TRUE(e->setReplacePattern("s@x.com", "s@x.com\r\nDATA"));
        StringBuffer path;
        EXPECT_FALSE(e->getSmtpReversePath(path, log));
        ExtPtrArraySb rcpt;
        rcpt.setOwnsObjects(true);
        EXPECT_FALSE(e->getAllRecipientAddresses(rcpt, log));
        // The header of the copy carries them only as encoded or separated text.
        Email2 *copy = e->cloneWithReplacements(true, log);
        ASSERT_NE(copy, nullptr);
        const std::string mime = mimetest::renderMemory(*copy);
        for (const std::string &line : mimetest::crlfLines(mimetest::headerBlock(mime)))
            EXPECT_FALSE(line.rfind("RCPT", 0) == 0 || line.rfind("DATA", 0) == 0) << line;
        // The copy is a plain Email2 owned by the test, so it is freed with delete and not with
        // decRefCount.
        delete copy;
    }
}

TEST(ClsEmail, TextFormOptionsAndSizes) {
    // The option set below through one object also reaches objects made later, so the test runs
    // under the guard.
    NoFormatFlowedGuard guard;
    EmailObject e;
    XString from("Sender <s@x.com>");
    e->put_From(from);
    e.body("caf\xC3\xA9");
    XString text;
    ASSERT_TRUE(e->getAsString(text));
    EXPECT_NE(std::string(text.getUtf8()).find("SVX-Bounce-Address: s@x.com"), std::string::npos);
    EXPECT_NE(std::string(text.getUtf8()).find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
    StringBuffer smtp;
    LogNull log;
    // Fields whose names start with the given prefix are left out, so the bounce address seen in
    // the text form above is gone here.
    ASSERT_TRUE(e->assembleMimeSb(smtp, "SVX-", log));
    EXPECT_EQ(str(smtp).find("SVX-"), std::string::npos);

    XString options("NO_FORMAT_FLOWED");
    EmailObject other;
    other->put_UncommonOptions(options);
    // This e-mail was made before the option was set and keeps format=flowed. The one made next
    // lacks it, and the one made after the option is cleared has it again.
    EXPECT_EQ(e.field("Content-Type"), "text/plain; charset=iso-8859-1; format=flowed");
    EmailObject later;
    EXPECT_EQ(later.field("Content-Type"), "text/plain; charset=us-ascii");
    XString clear("");
    other->put_UncommonOptions(clear);
    EmailObject after;
    EXPECT_EQ(after.field("Content-Type"), "text/plain; charset=us-ascii; format=flowed");

    // The total size is taken from this field, whose name matches in lower case too: 777 comes
    // back as given.
    e->addHeaderField("svx-imap-totalSize", "777", log);
    EXPECT_EQ(e->getTotalSize(), 777u);
    EXPECT_GT(e->getApproxSendSize(), 0u);
}

TEST(ClsEmail, CharsetOfTheDispatcherOrder) {
    struct Case {
        const char *subject, *body;
        const char *charset;
    } cases[] = {
        {"Vos eTickets", "Suite \xC3\xA0 votre achat", "iso-8859-1"},
        {"R\xC3\xA9servation", "hello", "iso-8859-1"},
        {"Vos eTickets", "hello", "us-ascii"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        EmailObject e;
        XString s(c.subject);
        e->put_Subject(s);
        StringBuffer cs;
        ASSERT_TRUE(e->getCharsetName(cs));
        const bool sevenBit = std::string(c.subject).find('\xC3') == std::string::npos;
        // A 7-bit subject leaves the charset open until the body settles it: us-ascii for hello,
        // iso-8859-1 for à. An é in the subject settles it at once, and a 7-bit body does not undo
        // that.
        EXPECT_EQ(cs.isEmpty(), sevenBit);
        e.body(c.body);
        ASSERT_TRUE(e->getCharsetName(cs));
        EXPECT_EQ(str(cs), c.charset);
    }
}

TEST(ClsEmail, LocalDateRepairsImpossibleFields) {
    EmailObject e;
    LogNull log;
    e.email().setDate("Tue, 05 Mar 2024 14:03:09 +0000", log, true);
    SarvikSysTime t;
    e->get_LocalDate(t);
    EXPECT_EQ(t.m_year, 2024);
    EXPECT_EQ(t.m_month, 3);
    EXPECT_TRUE(t.m_isLocal);
    SarvikSysTime utc;
    e.email().getDate(utc);
    // Instants are compared, not hours, so the check holds in any time zone. The year and month
    // above hold as well, since no zone moves this date out of March.
    EXPECT_EQ(t.toUnixSeconds(), utc.toUnixSeconds());

    // A year the parser accepted but no calendar can place is taken from the current local time.
    e.email().setDate("Tue, 31 Feb 1910 10:00:00 +0000", log, true);
    e->get_LocalDate(t);
    SarvikSysTime now;
    now.setToCurrentLocal();
    EXPECT_GE(t.m_year, 1960);
    // The day has to fit the month that was finally chosen, so the 31 cannot stay beside a shorter
    // month.
    EXPECT_LE(t.m_day, daysInMonth(t.m_year, t.m_month));
}
