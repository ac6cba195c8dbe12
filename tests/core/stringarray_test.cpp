// The string array's flags, de-duplication and loading, and the hash table and secure string.
#include "sdk/core/clsstringarray.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "sdk/core/clshashtable.h"
#include "sdk/core/clssecurestring.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;

namespace {

// Releases the array at the end of a test.
struct Array {
    Array() : a(ClsStringArray::createNewObject()) {}
    ~Array() { a->releaseIfValid(); }
    ClsStringArray *operator->() const { return a; }
    ClsStringArray *a;
};

std::string joined(ClsStringArray *a) {
    XString out("stale");
    EXPECT_TRUE(a->getAsString(out));
    return out.getUtf8();
}

std::vector<std::string> stored(ClsStringArray *a) {
    std::vector<std::string> out;
    for (int i = 0; i < a->get_Count(); ++i)
        out.push_back(a->getStringAt(i));
    return out;
}

bool loadLines(ClsStringArray *a, const std::string &text) {
    LogNull log;
    StringBuffer sb;
    EXPECT_TRUE(sb.appendN(text.data(), text.size()));
    return a->loadFromText(sb, log);
}

void append(ClsStringArray *a, const std::string &s) {
    EXPECT_TRUE(a->appendBytes(s.data(), static_cast<uint32_t>(s.size())));
}

} // namespace

TEST(StringArray, LoadAndJoinFollowTheLineEndFlag) {
    Array a;
    EXPECT_TRUE(loadLines(a.a, "a\r\nb\r\n"));
    EXPECT_EQ(stored(a.a), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(joined(a.a), "a\r\nb"); // no final line end

    // Line ends inside a string follow the flag when it is added and again when it is read.
    append(a.a, "c\nd\r\n");
    EXPECT_EQ(stored(a.a)[2], "c\r\nd\r\n");
    a->put_Crlf(false);
    EXPECT_EQ(joined(a.a), "a\nb\nc\nd");
    EXPECT_EQ(stored(a.a)[2], "c\nd"); // normalised in place by the read

    XString one("stale");
    EXPECT_TRUE(a->GetString(1, one));
    EXPECT_STREQ(one.getUtf8(), "b");
    EXPECT_FALSE(a->GetString(3, one));
    EXPECT_TRUE(one.isEmpty());
    EXPECT_EQ(a->getStringAt(-1), nullptr);
    EXPECT_EQ(a->sbAt(3), nullptr);

    // Empty lines in the middle stay; the whole joined text is trimmed.
    Array b;
    EXPECT_TRUE(loadLines(b.a, "\n x\n\ny \n"));
    EXPECT_EQ(stored(b.a), (std::vector<std::string>{"", " x", "", "y "}));
    EXPECT_EQ(joined(b.a), "x\r\n\r\ny");
    EXPECT_TRUE(b->Clear());
    EXPECT_EQ(b->get_Count(), 0);
    EXPECT_EQ(joined(b.a), "");
}

TEST(StringArray, UniqueStringsAndLargeLoads) {
    Array a;
    a->put_Unique(true);
    EXPECT_TRUE(loadLines(a.a, "x\nx\ny"));
    EXPECT_EQ(stored(a.a), (std::vector<std::string>{"x", "y"}));
    append(a.a, "x"); // already there: true, nothing added
    EXPECT_EQ(a->get_Count(), 2);

    // Texts added while the flag was off still count as seen once it is on.
    Array b;
    append(b.a, "p");
    append(b.a, "p");
    b->put_Unique(true);
    append(b.a, "p");
    EXPECT_EQ(b->get_Count(), 2);

    // A first load of more than 521 lines sizes the seen set for them; duplicates still go.
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "line" + std::to_string(i % 550) + "\n";
    Array big;
    big->put_Unique(true);
    EXPECT_TRUE(loadLines(big.a, text));
    EXPECT_EQ(big->get_Count(), 550);
    EXPECT_STREQ(big->getStringAt(549), "line549");
    Array plain;
    EXPECT_TRUE(loadLines(plain.a, text));
    EXPECT_EQ(plain->get_Count(), 600);
}

TEST(StringArray, TrimFlagRenormalises) {
    Array a;
    append(a.a, "  text ");
    a->put_Trim(false); // the current value: nothing happens
    EXPECT_STREQ(a->getStringAt(0), "  text ");
    a->put_Trim(true);
    EXPECT_STREQ(a->getStringAt(0), "text");
    append(a.a, "\t\r\nnext\r\n");
    EXPECT_STREQ(a->getStringAt(1), "next");
}

TEST(StringArray, RawModeKeepsStringsAsGiven) {
    Array a;
    a->put_Unique(true);
    a->put_Trim(true);
    append(a.a, " a ");
    StringBuffer raw(" raw\n");
    EXPECT_TRUE(a->appendRaw(raw));
    EXPECT_FALSE(a->get_Unique());
    append(a.a, " b\n");
    append(a.a, " b\n");
    EXPECT_EQ(stored(a.a), (std::vector<std::string>{"a", " raw\n", " b\n", " b\n"}));
    a->put_Trim(false);
    a->put_Trim(true); // reading and re-normalising leave raw strings alone
    EXPECT_EQ(joined(a.a), "a\r\n raw\r\n b\r\n b");
    a->put_Unique(true);
    append(a.a, " b\n"); // seen in raw mode: the seen set kept recording
    append(a.a, "c");
    append(a.a, "c");
    EXPECT_EQ(a->get_Count(), 5);
}

// ANSI files are converted to UTF-8; a file with a byte-order mark is taken in its Unicode form.
TEST(StringArray, LoadFromFile) {
    testsupport::TempDir dir;
    struct Row {
        const char *name;
        std::string bytes;
    };
    const Row rows[] = {
        {"ansi.txt", "caf\xE9\r\n\x80 sign\r\n"},
        {"utf8bom.txt", "\xEF\xBB\xBF"
                        "caf\xC3\xA9\n\xE2\x82\xAC sign\n"},
        {"utf16.txt", std::string("\xFF\xFE"
                                  "c\0a\0f\0\xE9\0\n\0\xAC\x20 \0s\0i\0g\0n\0",
                                  24)},
    };
    for (const Row &r : rows) {
        std::ofstream(dir.file(r.name), std::ios::binary) << r.bytes;
        Array a;
        LogNull log;
        EXPECT_TRUE(a->loadFromFile(dir.file(r.name).c_str(), log)) << r.name;
        EXPECT_EQ(stored(a.a), (std::vector<std::string>{"caf\xC3\xA9", "\xE2\x82\xAC sign"})) << r.name;
    }
    Array missing;
    LogNull log;
    EXPECT_FALSE(missing->loadFromFile(dir.file("none.txt").c_str(), log));
    EXPECT_EQ(missing->get_Count(), 0);
}

TEST(Hashtable, AddReplaceLookup) {
    ClsHashtable *h = ClsHashtable::createNewObject();
    StringBuffer out("stale");
    EXPECT_FALSE(h->lookupStr("k", out)); // no map yet
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(h->addStr("k", "v1"));
    EXPECT_TRUE(h->addStr("K", "other"));
    EXPECT_TRUE(h->addStr("k", "v2"));
    EXPECT_TRUE(h->lookupStr("k", out));
    EXPECT_TRUE(out.equals("v2"));
    EXPECT_TRUE(h->lookupStr("K", out));
    EXPECT_TRUE(out.equals("other"));
    EXPECT_FALSE(h->lookupStr("absent", out));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(h->releaseIfValid(), 0);
}

TEST(SecureString, KeepsTheTextEncrypted) {
    ClsSecureString *s = ClsSecureString::createNewObject();
    LogNull log;
    XString out("stale");
    EXPECT_TRUE(s->getStringValue(out, log)); // nothing stored: empty and true
    EXPECT_TRUE(out.isEmpty());
    EXPECT_TRUE(s->setStringValue("p\xC3\xA4ss word", log));
    EXPECT_TRUE(s->getStringValue(out, log));
    EXPECT_STREQ(out.getUtf8(), "p\xC3\xA4ss word");
    EXPECT_TRUE(out.isSecure());
    EXPECT_TRUE(s->setStringValue(nullptr, log));
    EXPECT_TRUE(s->getStringValue(out, log));
    EXPECT_TRUE(out.isEmpty());
    EXPECT_EQ(s->releaseIfValid(), 0);
}
