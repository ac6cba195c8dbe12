// Address lists: the tokenizer and list state machine with RFC 5322 comments (checked against
// Python's email package), the single-address reader's protections, and the header writer's
// quoting, encoding and folding.
#include "sdk/mime/emailaddress.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/scaling.h"
#include "common/testsupport.h"
#include "mimetest.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/core/log.h"

using namespace sarvik;
using mimetest::str;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>; // (name, address)

Pairs parseList(const std::string &text, bool *ok = nullptr, int depth = 0) {
    ExtPtrArray list;
    list.setOwnsObjects(true);
    LogNull log;
    const bool r = _svEmailAddress::parseEmailAddressList(text.c_str(), list, depth, log);
    if (ok) *ok = r;
    Pairs out;
    for (int i = 0; i < list.getSize(); ++i) {
        auto *a = static_cast<_svEmailAddress *>(list.elementAt(i));
        out.emplace_back(a->m_name.getUtf8(), a->m_addr.getUtf8());
    }
    return out;
}

std::string emit(const Pairs &entries, int codePage, bool qEncode) {
    ExtPtrArray list;
    list.setOwnsObjects(true);
    for (const auto &e : entries) {
        auto *a = _svEmailAddress::createNewObject();
        a->m_name.setFromUtf8(e.first.c_str());
        a->m_addr.setFromUtf8(e.second.c_str());
        list.appendObject(a);
    }
    StringBuffer out;
    LogNull log;
    _svEmailAddress::emitAsMimeField(list, codePage, true, true, qEncode, out, log);
    return str(out);
}

} // namespace

TEST(AddressList, SplitsListsAsMailersWriteThem) {
    struct Case {
        const char *text;
        Pairs expected;
    } cases[] = {
        // A ';' inside a word does not split it; at the start of a token it does.
        {"a@x.com, b@y.com;c@z.com", {{"", "a@x.com"}, {"", "b@y.com;c@z.com"}}},
        {"a@x.com; b@y.com", {{"", "a@x.com;"}, {"", "b@y.com"}}},
        {"John  Smith <js@x.com>", {{"John Smith", "js@x.com"}}},
        {"\"Smith, John\" <js@x.com>, other@y.com", {{"Smith, John", "js@x.com"}, {"", "other@y.com"}}},
        {"bareword, c@d.org", {{"", "bareword"}, {"", "c@d.org"}}},
        {"=?utf-8?B?w4lsw6huZQ==?= <e@x.com>", {{"=?utf-8?B?w4lsw6huZQ==?=", "e@x.com"}}},
        // Group syntax has no rule of its own.
        {"Group: a@x.com, b@y.com;", {{"Group:", "a@x.com"}, {"", "b@y.com;"}}},
        {"undisclosed-recipients:;", {{"", "undisclosed-recipients:;"}}},
        {"<undisclosed recipients>", {{"", "undisclosed recipients"}}},
        // A list sent as one encoded word; an encoded word without an address read again.
        {"=?utf-8?Q?a=40x.com,_b=40y.com?=", {{"", "a@x.com"}, {"", "b@y.com"}}},
        {"=?utf-8?Q?c=40d.com?=, e@f.com", {{"", "c@d.com"}, {"", "e@f.com"}}},
        {"\"/PN=John Smith/O=Org/ADMD=x/C=us/\"@gw.example",
         {{"", "\"/PN=John Smith/O=Org/ADMD=x/C=us/\"@gw.example"}}},
        // Folding white space separates words; a broken encoded word is passed over.
        {"Jean\r\n Dupont\r\n <jd@x.fr>", {{"Jean Dupont", "jd@x.fr"}}},
        {"=?bad <a@b.c>", {{"", "a@b.c"}}},
        {"", {}},
        // A comment in a display name stays in the name, commas and all; an address never holds
        // one; a '(' that closes nowhere is an ordinary byte, so nothing after it is lost.
        {"Smith (Sales, EMEA) <s@x.com>", {{"Smith (Sales, EMEA)", "s@x.com"}}},
        {"Jean\r\n (Billetterie\r\n  Vantoria) <j@x.fr>", {{"Jean (Billetterie Vantoria)", "j@x.fr"}}},
        {"bperson (Barney P. Erson), c@d.org", {{"", "bperson"}, {"", "c@d.org"}}},
        {"a@b.c (unclosed, d@e.f (x)", {{"", "a@b.c"}, {"", "(unclosed"}, {"", "d@e.f"}, {"", "(x)"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        bool ok = false;
        EXPECT_EQ(parseList(c.text, &ok), c.expected);
        EXPECT_TRUE(ok);
    }
}

// RFC 5322 comments around and between mailboxes, read as Python's email package reads the same To
// fields: none is ever an address of its own, and none becomes a display name.
TEST(AddressList, CommentsAreNoAddressesAsPythonReadsThem) {
    if (!testsupport::haveProgram("/usr/bin/python3")) SKIP_OR_FAIL() << "/usr/bin/python3 is not installed";
    const std::vector<std::string> fields = {
        "bperson@dom.ain (Barney P. Erson)",
        "a@b.c (x (nested) y), d@e.f (q\\) p)",
        "a@b.c(note), d@e.f",
        "<a@b.c> (home)",
        "Barney <b@x.com> (home), c@d.e",
        "<a@b.c (inside)>",
        "a@b.c (A), (B) d@e.f",
        "(lead) a@b.c",
        "a@b.c (one, two <x@y.z>; three)",
        "a@b.c (folded\r\n comment), d@e.f",
        "a@b.c (x)(y) (z)",
        "\"Smith, John\" <js@x.com> (work), other@y.com",
        "a@b.c (say \"hi)",
        "a@b.c (=?utf-8?Q?caf=C3=A9?=)",
        "a@b.c ((()))",
    };
    testsupport::TempDir dir;
    {
        std::ofstream in(dir.file("fields"));
        for (const std::string &f : fields)
            in << mimetest::hex(f) << "\n";
    }
    int status = 0;
    const std::string script = std::string(SARVIK_SOURCE_DIR) + "/tests/mime/address_oracle.py";
    std::istringstream out(testsupport::runCommand("/usr/bin/python3 " + script + " " + dir.file("fields"), &status));
    ASSERT_EQ(status, 0);
    for (const std::string &f : fields) {
        SCOPED_TRACE(f);
        std::string ours;
        for (const auto &a : parseList(f))
            ours += (ours.empty() ? "" : "\x02") + a.first + "\x01" + a.second;
        std::string theirs;
        ASSERT_TRUE(std::getline(out, theirs));
        EXPECT_EQ(mimetest::hex(ours), theirs) << "ours: " << ours;
    }
}

// Comments are looked for at every '(' only while each one found closes: a text of unclosed ones is
// still read in one pass.
TEST(AddressList, UnclosedCommentsAreReadInLinearTime) {
    for (const char *unit : {"( ", "a@b.c(", "(x) ( "}) {
        const double ratio = testsupport::timeRatioAtDoubleSize(
            [&](size_t n) {
                std::string text;
                for (size_t i = 0; i < n; ++i)
                    text += unit;
                parseList(text);
            },
            20000);
        EXPECT_LT(ratio, testsupport::kLinearBelow) << unit;
    }
}

TEST(AddressList, RefusesNestingDeeperThan32) {
    bool ok = true;
    EXPECT_EQ(parseList("a@b.c", &ok, 32).size(), 1u);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(parseList("a@b.c", &ok, 33).empty());
    EXPECT_FALSE(ok);
    // Encoded words that decode to further encoded words end at the depth limit.
    std::string nested = "x";
    for (int i = 0; i < 40; ++i)
        nested = "=?utf-8?Q?" + std::string(nested) + "?=,";
    parseList(nested, &ok);
}

TEST(AddressList, LoadsOneAddressWithAwkwardNames) {
    struct Case {
        const char *text, *name, *addr;
    } cases[] = {
        {"\"Smith, John\" <js@x.com>", "Smith, John", "js@x.com"},
        {"Smith, John <js@x.com>", "Smith, John", "js@x.com"},
        {"\"Hugo <h@old> x\" <h@new.com>", "Hugo <h@old> x", "h@new.com"},
        {"john@home <john@work.com>", "john@home", "john@work.com"},
        {"\"john.smith\"@example.com", "", "\"john.smith\"@example.com"},
        {"a@b.c (Comment)", "", "a@b.c"},
        {"a@b.c (Barney P. Erson)", "", "a@b.c"},
        {"a@b.c (x (nested) \\) y)", "", "a@b.c"},
        {"Barney <b@x.com> (home)", "Barney", "b@x.com"},
        {"=?utf-8?B?w4lsw6huZQ==?= <e@x.com>", "=?utf-8?B?w4lsw6huZQ==?=", "e@x.com"},
        {"\"/PN=X/O=Y/ADMD=Z/\"@gw.example", "", "\"/PN=X/O=Y/ADMD=Z/\"@gw.example"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        _svEmailAddress a;
        LogNull log;
        ASSERT_TRUE(a.loadSingleEmailAddr(c.text, 0, log));
        EXPECT_STREQ(a.m_name.getUtf8(), c.name);
        EXPECT_STREQ(a.m_addr.getUtf8(), c.addr);
    }
    _svEmailAddress a;
    LogNull log;
    EXPECT_FALSE(a.loadSingleEmailAddr("", 0, log));
    EXPECT_FALSE(a.loadSingleEmailAddr(" , ; ", 0, log));
}

TEST(AddressList, WritesNamesQuotedOrAsOneEncodedWord) {
    struct Case {
        Pairs entries;
        int codePage;
        bool q;
        const char *expected;
    } cases[] = {
        {{{"Bob", "b@x.com"}}, 65001, true, "Bob <b@x.com>"},
        {{{"Bob Smith", "b@x.com"}}, 65001, true, "\"Bob Smith\" <b@x.com>"},
        {{{"J. Smith", "j@x.com"}}, 65001, true, "\"J. Smith\" <j@x.com>"},
        {{{"Bob Smith", ""}}, 65001, true, "Bob Smith"},
        {{{"", "b@x.com"}}, 0, true, "b@x.com"},
        {{{"\xC3\x89lise", "e@x.com"}}, 65001, false, "=?utf-8?B?w4lsaXNl?= <e@x.com>"},
        {{{"M\xC3\xBCller, Hans", "h@x.com"}}, 65001, true, "=?utf-8?Q?M=C3=BCller=2C_Hans?= <h@x.com>"},
        {{{"H\xC3\xA9l\xC3\xA8ne", "h@x.com"}}, 28591, true, "=?iso-8859-1?Q?H=E9l=E8ne?= <h@x.com>"},
        // A name the code page cannot hold goes out in UTF-8.
        {{{"\xE5\xB1\xB1\xE7\x94\xB0", "y@x.jp"}}, 28591, true, "=?utf-8?Q?=E5=B1=B1=E7=94=B0?= <y@x.jp>"},
        // Quotes and backslashes inside a quoted name are escaped; control bytes never go out raw.
        {{{"Say \"hi\" \\o/", "s@x.com"}}, 65001, true, "\"Say \\\"hi\\\" \\\\o/\" <s@x.com>"},
        {{{"Bell\x07", "b@x.com\r\n"}}, 65001, true, "=?utf-8?Q?Bell=07?= <b@x.com>"},
        // A name kept as an encoded word is written afresh in the code page in use.
        {{{"=?iso-8859-1?Q?H=E9l=E8ne?=", "h@x.com"}}, 65001, false, "=?utf-8?B?SMOpbMOobmU=?= <h@x.com>"},
        {{{"", "a@x.com"}, {"", "b@x.com"}}, 65001, true, "a@x.com, b@x.com"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(emit(c.entries, c.codePage, c.q), c.expected);
    }
}

TEST(AddressList, FoldsBetweenEntriesPast68Characters) {
    Pairs five;
    for (char c = 'a'; c < 'f'; ++c)
        five.emplace_back("", std::string(9, c) + "@xample.com"); // 20 characters
    const std::string a = five[0].second, b = five[1].second, c = five[2].second, d = five[3].second,
                      e = five[4].second;
    EXPECT_EQ(emit(five, 65001, true), a + ", " + b + ", " + c + ",\r\n " + d + ", " + e);
    // Entries are never split, even when longer than a line.
    Pairs longName = {{"", "x@y.z"}, {std::string(80, 'n'), "n@y.z"}};
    EXPECT_EQ(emit(longName, 65001, true), "x@y.z,\r\n " + std::string(80, 'n') + " <n@y.z>");
}

TEST(AddressList, ParsesWhatItWrites) {
    const Pairs entries = {{"Smith, John", "js@x.com"},
                           {"Zo\xC3\xAB \xF0\x9F\x98\x80", "z@x.com"},
                           {"Say \"hi\"", "s@x.com"},
                           {"", "plain@x.com"}};
    const std::string text = emit(entries, 65001, true);
    Pairs back = parseList(text);
    ASSERT_EQ(back.size(), entries.size());
    for (size_t i = 0; i < back.size(); ++i) {
        StringBuffer name(back[i].first.c_str());
        LogNull log;
        QB_DecodeToUtf8(name, log);
        EXPECT_EQ(str(name), entries[i].first);
        EXPECT_EQ(back[i].second, entries[i].second);
    }
}
