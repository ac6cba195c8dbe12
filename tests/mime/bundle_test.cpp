// E-mail bundles: the XML form (newest first, gaps for e-mails that fail), references by index,
// MIME text parsed only when asked for (equal to a direct parse, Bcc pairs added), and the eight
// sort modes against Python's sorted() over the same headers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "mimetest.h"
#include "sdk/core/keyedcollections.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/clsemailbundle.h"

using namespace sarvik;
using namespace mimetest;

namespace bundletest {

// The caller receives the single reference made by createNewObject and must release it or hand it
// to a bundle. The checks are EXPECT, not ASSERT, because a function that returns a value can't
// use ASSERT; after a failed parse the e-mail is still returned.
ClsEmail *emailFrom(const std::string &mime) {
    ClsEmail *e = ClsEmail::createNewObject();
    StringBuffer sb;
    LogNull log;
    EXPECT_TRUE(sb.appendN(mime.data(), mime.size()));
    EXPECT_TRUE(e->setFromMimeText(sb, false, nullptr, false, log));
    return e;
}

std::string xmlOf(ClsEmail *e) {
    StringBuffer out;
    LogNull log;
    EXPECT_TRUE(e->getEmailAsXml(false, out, log));
    return str(out);
}

// The lookup's result is not checked, so callers see only the text left in the buffer. The
// empty-message case further down counts on a header that is absent reading as "".
std::string headerOf(ClsEmail *e, const char *name) {
    StringBuffer v;
    e->getHeaderFieldQuiet(name, v);
    return str(v);
}

// Holds the one reference to a bundle for the length of a test and releases it on scope exit, also
// when an ASSERT leaves the test early. Don't copy it: a copy would hold the same pointer and
// release it a second time.
struct Bundle {
    ClsEmailBundle *b = ClsEmailBundle::createNewObject();
    _svLogger log;
    ~Bundle() { b->decRefCount(); }
    ClsEmailBundle *operator->() const { return b; }
    std::string xml() {
        StringBuffer out;
        EXPECT_TRUE(b->getBundleXml(out, log));
        return str(out);
    }
    // Stores raw text without Bcc pairs. ASSERT inside a helper returns from the helper only, so
    // the calling test goes on after a failure here.
    void appendText(const std::string &mime) {
        StringBuffer sb;
        ASSERT_TRUE(sb.appendN(mime.data(), mime.size()));
        ASSERT_TRUE(b->appendMimeText(sb, nullptr, log));
    }
    std::string logText() {
        StringBuffer t;
        log.getLogText(t);
        return str(t);
    }
};

const char kA[] = "From: a@x.test\r\nTo: b@y.test\r\nSubject: first\r\n\r\nA\r\n";
const char kB[] = "From: c@x.test\r\nTo: d@y.test\r\nSubject: second\r\n\r\nB\r\n";

TEST(EmailBundle, XmlFormIsNewestFirst) {
    Bundle empty;
    EXPECT_EQ(empty.xml(), "<email_bundle>\n</email_bundle>\n");
    XString s;
    EXPECT_TRUE(empty->getAsString(s));
    EXPECT_STREQ(s.getUtf8(), "<email_bundle>\n</email_bundle>\n");

    Bundle two;
    ClsEmail *a = emailFrom(kA), *b = emailFrom(kB);
    // The expected XML is taken from the e-mails on their own, before the bundle holds them, so
    // the bundle's output is compared with an independent rendering.
    const std::string xa = xmlOf(a), xb = xmlOf(b);
    ASSERT_TRUE(two->appendEmail(a, two.log));
    ASSERT_TRUE(two->appendEmail(b, two.log));
    // a was appended first and b second, so b's XML has to come out ahead of a's, with nothing
    // between the two.
    EXPECT_EQ(two.xml(), "<email_bundle>\n" + xb + xa + "</email_bundle>\n");
    EXPECT_NE(two.logText().find("numEmails: 2"), std::string::npos) << two.logText();
    // A null e-mail is refused and leaves no empty slot behind, which is why the count stays at 2.
    EXPECT_FALSE(two->appendEmail(nullptr, two.log));
    EXPECT_EQ(two->get_MessageCount(), 2);
    two->clear();
    EXPECT_EQ(two.xml(), "<email_bundle>\n</email_bundle>\n");
}

TEST(EmailBundle, ReferencesByIndex) {
    Bundle bundle;
    ClsEmail *a = emailFrom(kA);
    ASSERT_TRUE(bundle->appendEmail(a, bundle.log));
    // With one e-mail in the bundle the only valid index is 0, so these are the nearest values on
    // either side of the range.
    for (int bad : {-1, 1}) {
        EXPECT_EQ(bundle->getEmailReference(bad, bundle.log), nullptr);
        EXPECT_NE(bundle.logText().find("No email container at index."), std::string::npos);
    }
    // A new reference each time; the bundle keeps its own.
    ClsEmail *r1 = bundle->getEmailReference(0, bundle.log);
    ASSERT_EQ(r1, a);
    // One reference from creation, now held by the bundle, plus r1. That the count is 2 and not 3
    // shows that appendEmail takes over the caller's reference instead of adding its own.
    EXPECT_EQ(a->getRefCount(), 2);
    ClsEmail *r2 = bundle->getEmailReference(0, bundle.log);
    EXPECT_EQ(a->getRefCount(), 3);
    r1->decRefCount();
    r2->decRefCount();
    EXPECT_EQ(a->getRefCount(), 1);
    EXPECT_EQ(headerOf(bundle->getEmailReference(0, bundle.log), "Subject"), "first");
    // Balances the reference taken inside the headerOf call just above, whose pointer was not
    // kept. The bundle's own reference must survive this, since dispose still has to let go of it.
    a->decRefCount();
    bundle->dispose();
    EXPECT_EQ(bundle->get_MessageCount(), 0);
}

std::string corpusDir() {
    // An environment variable that is set but empty counts as unset and gives the default
    // directory.
    const char *dir = std::getenv("SARVIK_EMAIL_CORPUS");
    return dir && *dir ? dir : "/usr/lib/python3.11/test/test_email/data";
}

// A loaded e-mail whose parts are regrouped gets fresh random boundaries; they are masked.
std::string withoutNewBoundaries(const std::string &xml) {
    // Matches exactly twelve hyphens followed by 24 digits, so boundaries of any other shape stay
    // in the comparison. Static, so the pattern is compiled once.
    static const std::regex generated("boundary=\"-{12}[0-9]{24}\"");
    return std::regex_replace(xml, generated, "boundary=\"new\"");
}

TEST(EmailBundle, DeferredParseEqualsDirectParse) {
    const std::vector<std::string> names = {"msg_01", "msg_02", "msg_07", "msg_10", "msg_15", "msg_21", "msg_35"};
    // Only the first message is probed; if it can't be opened, the corpus is taken to be absent.
    if (!std::ifstream(corpusDir() + "/msg_01.txt")) SKIP_OR_FAIL() << "no e-mail corpus at " << corpusDir();
    Bundle bundle;
    std::vector<std::string> direct;
    for (const std::string &n : names) {
        const std::string mime = testsupport::readFile(corpusDir() + "/" + n + ".txt");
        ClsEmail *e = emailFrom(mime);
        direct.push_back(withoutNewBoundaries(xmlOf(e)));
        e->decRefCount();
        bundle.appendText(mime);
    }
    // Sorting first parses headers only; the full parse afterwards is still the direct one.
    bundle->sortBundle(ClsEmailBundle::kSubjectAscending);
    bundle->sortBundle(ClsEmailBundle::kDateAscending);
    // Sorting has changed the order, so the e-mails are matched by content instead of by index.
    // Each name must be hit exactly once: a missing or altered message reads as 0, a duplicate as
    // 2.
    std::map<std::string, int> seen;
    for (int i = 0; i < bundle->get_MessageCount(); ++i) {
        ClsEmail *e = bundle->getEmailReference(i, bundle.log);
        ASSERT_NE(e, nullptr);
        const std::string xml = withoutNewBoundaries(xmlOf(e));
        e->decRefCount();
        for (size_t k = 0; k < direct.size(); ++k)
            if (direct[k] == xml) ++seen[names[k]];
    }
    for (const std::string &n : names)
        EXPECT_EQ(seen[n], 1) << n;
}

TEST(EmailBundle, TextWithBccPairsAndHeaderEndings) {
    // The header e-mail is cut at the first separator in order of preference; LF-only text works.
    struct TextCase {
        const char *mime;
        const char *subject;
    } cases[] = {
        {"Subject: crlf\r\n\r\nbody\r\n", "crlf"},
        {"Subject: lf\n\nbody\n", "lf"},
        {"Subject: no body at all\r\n", "no body at all"},
        {"", ""},
    };
    for (const TextCase &c : cases) {
        Bundle bundle;
        ExtPtrArray bcc;
        // The array owns its pairs, so any that were still in it at the end of the case would be
        // freed with it.
        bcc.setOwnsObjects(true);
        ASSERT_TRUE(bcc.appendObject(StringPair::createNewObject("Hidden", "hidden@z.test")));
        StringBuffer sb;
        ASSERT_TRUE(sb.append(c.mime));
        ASSERT_TRUE(bundle->appendMimeText(sb, &bcc, bundle.log));
        // The pairs have moved out of the caller's array into the bundle.
        EXPECT_EQ(bcc.getSize(), 0);
        // A second e-mail gives the sort something to compare. "zz" sorts after every subject in
        // the table, the empty one included, so the e-mail under test ends up at index 0. The new
        // e-mail's reference goes straight to the bundle and needs no release here.
        ASSERT_TRUE(bundle->appendEmail(emailFrom("Subject: zz\r\n\r\n"), bundle.log));
        bundle->sortBundle(ClsEmailBundle::kSubjectAscending);
        ClsEmail *e = bundle->getEmailReference(0, bundle.log);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(headerOf(e, "Subject"), c.subject) << c.mime;
        ExtPtrArraySb recipients;
        recipients.setOwnsObjects(true);
        LogNull log;
        EXPECT_TRUE(e->getAllRecipientAddresses(recipients, log));
        // None of the texts names a recipient, so the one address found can only come from the Bcc
        // pair.
        ASSERT_EQ(recipients.getSize(), 1) << c.mime;
        EXPECT_EQ(str(*recipients.sbAt(0)), "hidden@z.test");
        e->decRefCount();
    }
}

// A batch whose keys are all distinct (the sort need not be stable) and whose orders differ from
// key to key: letter case, non-ASCII subjects in encoded words, time zones that reorder the dates.
std::vector<std::pair<std::string, std::string>> sortBatch() {
    const char *subjects[] = {"apple",  "Banana", "=?UTF-8?B?w4l0w6k=?=",         "cherry", "Apple pie",
                              "banana", "zebra",  "=?ISO-8859-1?Q?=C0_la_carte?="};
    // The offsets matter: 09:00 -0200 is 11:00 UTC, so m1 falls after m5 at 10:30 +0000, although
    // its local time is earlier than that of m0 and m5. Likewise, m3 is dated 3 January but is
    // 15:00 UTC on the 2nd.
    const char *dates[] = {"Mon, 02 Jan 2023 10:00:00 +0000", "Mon, 02 Jan 2023 09:00:00 -0200",
                           "Sun, 01 Jan 2023 23:30:00 +0000", "Tue, 03 Jan 2023 00:00:00 +0900",
                           "Fri, 30 Dec 2022 12:00:00 +0100", "Mon, 02 Jan 2023 10:30:00 +0000",
                           "Wed, 04 Jan 2023 08:15:00 +0000", "Sat, 31 Dec 2022 18:45:00 -0800"};
    const char *froms[] = {"Zoe <zoe@a.test>",   "adam <adam@b.test>", "Bob <bob@c.test>",   "yves@d.test",
                           "Carl <carl@e.test>", "Xena <xena@f.test>", "Dora <dora@g.test>", "Mia <mia@h.test>"};
    const char *tos[] = {"Lea <lea@a.test>",
                         "Kim <kim@b.test>",
                         "jan@c.test",
                         "Ivo <ivo@d.test>",
                         "Hal <hal@e.test>, Zed <zed@e.test>",
                         "Guy <guy@f.test>",
                         "Fay <fay@g.test>",
                         "Eve <eve@h.test>"};
    std::vector<std::pair<std::string, std::string>> batch;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "m" + std::to_string(i);
        // X-Name carries the e-mail's identity through the sort, so that the resulting order can
        // be read back whatever key was used.
        batch.push_back({name, std::string("X-Name: ") + name + "\r\nSubject: " + subjects[i] +
                                   "\r\nDate: " + dates[i] + "\r\nFrom: " + froms[i] + "\r\nTo: " + tos[i] +
                                   "\r\nMIME-Version: 1.0\r\n\r\nbody " + name + "\r\n"});
    }
    return batch;
}

TEST(EmailBundle, SortModesAgreeWithPythonSorted) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::TempDir dir;
    const auto batch = sortBatch();
    for (const auto &[name, mime] : batch)
        testsupport::writeFile(dir.file(name + ".eml"), mime);
    // Starts as a failure value, so a status that was never filled in can't pass for success.
    int status = -1;
    const std::string out = testsupport::runCommand(
        "/usr/bin/python3 " + std::string(SARVIK_SOURCE_DIR) + "/tests/mime/bundle_oracle.py " + dir.path(), &status);
    ASSERT_EQ(status, 0);
    std::istringstream lines(out);
    std::string line;
    int modes = 0;
    while (std::getline(lines, line)) {
        // Each output line is one mode character, a separator and the expected names joined by
        // spaces, such as "m2 m0 m1". The character's code is passed to sortBundle as the mode
        // itself.
        const int mode = static_cast<unsigned char>(line[0]);
        const std::string expected = line.substr(2);
        // Half the e-mails parsed, half kept as text (sorted through their header e-mails).
        Bundle bundle;
        for (size_t i = 0; i < batch.size(); ++i) {
            // The odd ones, m1, m3, m5 and m7, go in as text, so every mode has to compare parsed
            // and unparsed e-mails with each other.
            if (i % 2)
                bundle.appendText(batch[i].second);
            else
                ASSERT_TRUE(bundle->appendEmail(emailFrom(batch[i].second), bundle.log));
        }
        bundle->sortBundle(mode);
        std::string got;
        for (int i = 0; i < bundle->get_MessageCount(); ++i) {
            ClsEmail *e = bundle->getEmailReference(i, bundle.log);
            got += (i ? " " : "") + headerOf(e, "X-Name");
            e->decRefCount();
        }
        EXPECT_EQ(got, expected) << "mode " << static_cast<char>(mode);
        ++modes;
    }
    // Without this count, a script that printed nothing or stopped early would pass, since the
    // loop checks only the lines it receives.
    EXPECT_EQ(modes, 8);
}

} // namespace bundletest
