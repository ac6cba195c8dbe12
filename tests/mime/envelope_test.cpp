// The SMTP envelope: the reverse path by precedence, de-duplicated recipients with Bcc kept out of
// the header, and the queue file name.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mimetest.h"
#include "sdk/core/keyedcollections.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"

using namespace sarvik;
using namespace mimetest;

namespace {

// Pairs a fresh mail with calls that check the return value and hand back plain strings. The
// checks are EXPECT_, since gtest's ASSERT_ cannot be used in a function that returns a value.
struct EnvelopeMail : mimetest::NewEmail {
    std::string reversePath() {
        StringBuffer out;
        EXPECT_TRUE(e->getSmtpReversePath(out, log));
        return str(out);
    }
    // `ok` is the result the call should give. The list is copied out whether or not the call
    // succeeds, so a caller can also check that a refusal leaves it empty.
    std::vector<std::string> recipients(const ExtPtrArray *patterns = nullptr, bool ok = true) {
        ExtPtrArraySb list;
        list.setOwnsObjects(true);
        EXPECT_EQ(e->getAllRecipientAddressesA(list, patterns, log), ok);
        std::vector<std::string> out;
        for (int i = 0; i < list.getSize(); ++i)
            out.push_back(list.sbAt(i)->getString());
        return out;
    }
};

} // namespace

// Fields are added from the weakest source to the strongest on one mail, so each new answer shows
// the later field overriding those already there: Reply-To, From, Return-Path, then
// SVX-Bounce-Address.
TEST(Envelope, ReversePathByPrecedence) {
    EnvelopeMail m;
    EXPECT_EQ(m.reversePath(), "");
    m->header().addMimeField("Reply-To", "Name <reply@x.com>", false, m.log);
    // A Reply-To value loses its angle brackets but keeps the name, unlike the From case below,
    // which yields the address alone.
    EXPECT_EQ(m.reversePath(), "Name reply@x.com");
    m->header().addMimeField("From", " <raw@x.com> ", false, m.log);
    EXPECT_EQ(m.reversePath(), "raw@x.com");
    m->setHeaderField("From", "Sender <sender@x.com>", m.log);
    EXPECT_EQ(m.reversePath(), "sender@x.com");
    m->removeHeaderField("SVX-Bounce-Address");
    EXPECT_EQ(m.reversePath(), "sender@x.com");
    m->header().addMimeField("Return-Path", "<return@x.com>", false, m.log);
    EXPECT_EQ(m.reversePath(), "return@x.com");
    m->setHeaderField("SVX-Bounce-Address", "bounce@x.com", m.log);
    EXPECT_EQ(m.reversePath(), "bounce@x.com");
    // A control byte that reached the field by any road is refused at the envelope.
    m->header().replaceMimeFieldUtf8("SVX-Bounce-Address", "b@x.com", m.log);
    // Writes straight into the stored value, past the header's own setters, so only the check in
    // getSmtpReversePath stands between the line break and the result.
    ASSERT_TRUE(
        m->header().getMimeField("SVX-Bounce-Address", m.log)->m_value.setString("b@x.com\r\nRCPT TO:<v@x.com>"));
    // Starts non-empty to prove that a refusal clears the output and leaves no old path behind.
    StringBuffer out("stale");
    EXPECT_FALSE(m->getSmtpReversePath(out, m.log));
    EXPECT_TRUE(out.isEmpty());
}

TEST(Envelope, RecipientsOnceEachWithBccOutOfTheHeader) {
    EnvelopeMail m;
    ASSERT_TRUE(m->addRecipient(kRecipientTo, "", "Ann@x.com", m.log));
    ASSERT_TRUE(m->addRecipient(kRecipientCc, "", "ann@X.com", m.log));
    ASSERT_TRUE(m->addRecipient(kRecipientBcc, "", "hidden@x.com", m.log));
    EXPECT_EQ(m.recipients(), (std::vector<std::string>{"Ann@x.com", "hidden@x.com"}));
    EXPECT_EQ(renderMemory(*m.e).find("hidden"), std::string::npos);

    EnvelopeMail bccOnly;
    ASSERT_TRUE(bccOnly->addRecipient(kRecipientBcc, "", "b@x.com", bccOnly.log));
    EXPECT_EQ(bccOnly.recipients(), (std::vector<std::string>{"b@x.com"}));
    EXPECT_EQ(renderMemory(*bccOnly.e).find("Bcc"), std::string::npos);
    LogNull useBcc;
    ASSERT_TRUE(useBcc.uncommonOptions().setString("UseBccHeader"));
    ASSERT_TRUE(bccOnly->addRecipient(kRecipientBcc, "", "c@x.com", useBcc));
    EXPECT_NE(renderMemory(*bccOnly.e).find("Bcc: b@x.com, c@x.com\r\n"), std::string::npos);

    // Patterns apply to envelope addresses, and what they bring in is checked again.
    ExtPtrArray patterns;
    patterns.setOwnsObjects(true);
    patterns.appendObject(StringPair::createNewObject("{USER}", "ann"));
    EnvelopeMail p;
    ASSERT_TRUE(p->addRecipient(kRecipientTo, "", "{USER}@x.com", p.log));
    EXPECT_EQ(p.recipients(&patterns), (std::vector<std::string>{"ann@x.com"}));
    patterns.appendObject(StringPair::createNewObject("ann", "ann@x.com>\r\nRCPT TO:<evil"));
    EXPECT_TRUE(p.recipients(&patterns, false).empty());
}

TEST(Envelope, QueueFileNames) {
    SarvikSysTime t;
    t.m_year = 2022;
    t.m_month = 6;
    t.m_day = 24;
    t.m_hour = 9;
    t.m_minute = 5;
    t.m_second = 7;
    std::vector<std::string> counters;
    std::set<std::string> names;
    for (int i = 0; i < 1001; ++i) {
        StringBuffer name("dir/");
        ASSERT_TRUE(makeQueueFileName(t, name));
        const std::string n = str(name).substr(4);
        // 39 is the 18-character date prefix, 9 lowercase hex digits, 8 uppercase hex digits and
        // the 4 of ".eml".
        ASSERT_EQ(n.size(), 39u) << n;
        EXPECT_EQ(n.substr(0, 18), "e_20220624_090507_");
        EXPECT_EQ(n.substr(35), ".eml");
        EXPECT_EQ(n.substr(18, 9).find_first_not_of("0123456789abcdef"), std::string::npos) << n;
        EXPECT_EQ(n.substr(27, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos) << n;
        // The counter is the last three of the nine lowercase digits, at offsets 24 to 26.
        counters.push_back(n.substr(24, 3));
        names.insert(n);
    }
    // The counter runs through 000 to 3e7 and starts again.
    bool wrapped = false;
    // The starting value is not assumed. 1001 names give 1000 steps, enough to pass 999 to 0 once
    // from any start.
    for (size_t i = 1; i < counters.size(); ++i) {
        const unsigned prev = std::stoul(counters[i - 1], nullptr, 16), cur = std::stoul(counters[i], nullptr, 16);
        if (prev == 999 && cur == 0) wrapped = true;
        EXPECT_EQ(cur, (prev + 1) % 1000) << i;
    }
    EXPECT_TRUE(wrapped);
    // The first and last names share both time and counter, so the other digits must tell them
    // apart.
    EXPECT_EQ(names.size(), 1001u);
}
