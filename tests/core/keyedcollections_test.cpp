/*
 * Exercises the djb2 hash and the containers for name/value pairs, hashed objects, string lists,
 * seen strings and queued pointers. Ownership differs: the hash map deletes an object when it is
 * replaced or removed, while the queue only borrows its pointers. Output buffers differ too: the
 * parameter getter appends to them, the map's string lookup replaces their text, and a failed
 * table read leaves them alone. The string table also serves as comparer for sortElements, which
 * orders an array of indexes while the strings stay where they are.
 */
#include "sdk/core/keyedcollections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/qsorter.h"

using namespace sarvik;

namespace {

// A value that records its own deletion.
struct CountedObject : SarvikObject {
    // The counter belongs to the test and must outlive the object, because the destructor writes
    // through this pointer.
    explicit CountedObject(int *deaths) : deaths(deaths) {}
    ~CountedObject() override { ++*deaths; }
    int *deaths;
};

std::vector<std::string> tableStrings(_svStringTable &t) {
    std::vector<std::string> out;
    for (int i = 0; i < t.getCount(); ++i) {
        // A new buffer for each index keeps the entries apart whatever getStringAt does with
        // existing text.
        StringBuffer sb;
        EXPECT_TRUE(t.getStringAt(i, sb));
        out.emplace_back(sb.getString(), sb.getSize());
    }
    return out;
}

} // namespace

TEST(Djb2, SignedBytes) {
    // No bytes leave the seed 5381 unchanged. Each byte then multiplies by 33 and adds, so "a"
    // gives 177573 + 97 = 177670.
    EXPECT_EQ(djb2Hash("", 0), 5381u);
    EXPECT_EQ(djb2Hash("a", 1), 5381u * 33 + 'a');
    // 0xE9 counts as -23, not +233.
    EXPECT_EQ(djb2Hash("\xE9", 1), 5381u * 33 - 23);
}

TEST(StringPair, SidesAndFactories) {
    StringPair *p = StringPair::createNewObject("k", "");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->getKey(), "k");
    EXPECT_STREQ(p->getValue(), "");
    // This is the pair's live buffer, not a copy: text appended here shows up in getValue(). It
    // goes away with the pair, so it must not be used after the delete.
    StringBuffer *v = p->getValueBuf();
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->append("now"));
    EXPECT_STREQ(p->getValue(), "now");
    delete p;
}

TEST(ParamSet, AddRemoveAndDuplicates) {
    _svParamSet ps;
    EXPECT_FALSE(ps.addParam(nullptr, "1", true));
    // With false as last argument an existing name gets the new value, so two calls leave one
    // entry holding "2". With true a second entry of the same name is added.
    EXPECT_TRUE(ps.addParam("x", "1", false));
    EXPECT_TRUE(ps.addParam("x", "2", false));
    ASSERT_EQ(ps.getNumParams(), 1);
    StringBuffer n, v;
    EXPECT_TRUE(ps.getParamByIndex(0, n, v));
    EXPECT_STREQ(v.getString(), "2");

    EXPECT_TRUE(ps.addParam("x", "3", true));
    EXPECT_TRUE(ps.addParam("y", "", true));
    EXPECT_EQ(ps.getNumParams(), 3);
    EXPECT_EQ(ps.indexOf("y"), 2);
    EXPECT_EQ(ps.indexOf("X"), -1); // exact match only
    EXPECT_FALSE(ps.getParamByIndex(3, n, v));

    _svParamSet copy;
    copy.addParam("old", "gone", false);
    // Copying replaces the former contents, so "old" is gone and the count is 3, not 4.
    EXPECT_TRUE(copy.copyFrom(ps));
    EXPECT_EQ(copy.getNumParams(), 3);
    EXPECT_EQ(copy.indexOf("old"), -1);

    // False removes a single match, leaving one x and y. After x is added again, true removes both
    // x entries and only y remains. Removing an absent name counts as success; a null name does
    // not.
    EXPECT_TRUE(ps.removeParam("x", false));
    EXPECT_EQ(ps.getNumParams(), 2);
    EXPECT_TRUE(ps.addParam("x", "4", true));
    EXPECT_TRUE(ps.removeParam("x", true));
    EXPECT_EQ(ps.getNumParams(), 1);
    EXPECT_TRUE(ps.removeParam("absent", true));
    EXPECT_FALSE(ps.removeParam(nullptr, true));
}

TEST(ParamSet, LoadUrlEncoded) {
    _svParamSet ps;
    LogNull log;
    ps.addParam("kept", "1", false);
    // Loading adds to what is there, so "kept" stays first. "b" without '=' gets an empty value,
    // "=x" has no name and is dropped, as is the empty piece in "&&", and "%41+B" decodes to "A
    // B". Both c entries survive.
    EXPECT_TRUE(ps.loadUrlEncoded("a=1&b&=x&c=%41+B&&c=2", false, log));
    StringBuffer names, values;
    for (int i = 0; i < ps.getNumParams(); ++i) {
        ps.getParamByIndex(i, names, values);
        // The getter appends, so a bar after each entry marks its end and makes empty values
        // visible.
        EXPECT_TRUE(names.appendChar('|'));
        EXPECT_TRUE(values.appendChar('|'));
    }
    EXPECT_STREQ(names.getString(), "kept|a|b|c|c|");
    EXPECT_STREQ(values.getString(), "1|1||A B|2|");
    _svParamSet lower;
    // The flag lowers the case of names only; the value keeps its capital.
    EXPECT_TRUE(lower.loadUrlEncoded("Name=Value", true, log));
    names.clear();
    values.clear();
    lower.getParamByIndex(0, names, values);
    EXPECT_STREQ(names.getString(), "name");
    EXPECT_STREQ(values.getString(), "Value");
}

TEST(ParamSet, SortsByName) {
    _svParamSet ps;
    for (const char *name : {"b", "c", "a"})
        ps.addParam(name, "v", true);
    // Names are read back without clearing in between, so the appended letters spell the order.
    ps.sortByName(true);
    StringBuffer names, values;
    for (int i = 0; i < 3; ++i)
        ps.getParamByIndex(i, names, values);
    EXPECT_STREQ(names.getString(), "abc");
    ps.sortByName(false);
    names.clear();
    for (int i = 0; i < 3; ++i)
        ps.getParamByIndex(i, names, values);
    EXPECT_STREQ(names.getString(), "cba");
}

TEST(HashMap, BucketCounts) {
    struct {
        // Zero selects the default of 521, the small requests up to 100 are raised to 101, and 400
        // is used as asked. A request of 2^30 yields null instead of a smaller map.
        uint32_t asked, got;
    } cases[] = {{0, 521}, {1, 101}, {50, 101}, {100, 101}, {101, 101}, {400, 400}};
    for (auto c : cases) {
        _svHashMap *m = _svHashMap::createNewObject(c.asked);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getBucketCount(), c.got) << c.asked;
        delete m;
    }
    EXPECT_EQ(_svHashMap::createNewObject(1u << 30), nullptr);
}

TEST(HashMap, InsertReplaceLookupDelete) {
    int deaths = 0;
    _svHashMap *m = _svHashMap::createNewObject(101);
    ASSERT_NE(m, nullptr);
    CountedObject *first = new CountedObject(&deaths);
    EXPECT_TRUE(m->hashInsert("k", first));
    // Reinserting the stored pointer must not run the replacement delete, or the map would keep a
    // dangling pointer.
    EXPECT_TRUE(m->hashInsert("k", first)); // the same object is kept, not deleted
    EXPECT_EQ(deaths, 0);
    EXPECT_TRUE(m->hashInsert("k", new CountedObject(&deaths)));
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(m->getEntryCount(), 1);

    EXPECT_TRUE(m->hashInsertString("name", "value"));
    // A hit replaces the stale text, and a miss empties the buffer, so an old value cannot pass
    // for a result.
    StringBuffer out("stale");
    EXPECT_TRUE(m->hashLookupString("name", out));
    EXPECT_STREQ(out.getString(), "value");
    EXPECT_FALSE(m->hashLookupString("nope", out));
    EXPECT_TRUE(out.isEmpty());

    EXPECT_TRUE(m->hashAddKey("set-member"));
    EXPECT_TRUE(m->hashContains("set-member"));
    // A key added alone has no object, so hashLookup returns null just as for an absent key; only
    // hashContains tells the two apart.
    EXPECT_EQ(m->hashLookup("set-member"), nullptr);
    EXPECT_FALSE(m->hashInsert(nullptr, nullptr));
    EXPECT_EQ(m->hashLookup(nullptr), nullptr);

    // Many keys in few buckets: chains with head, middle and tail removals.
    for (int i = 0; i < 1000; ++i)
        m->hashInsertString(("key" + std::to_string(i)).c_str(), std::to_string(i).c_str());
    // The thousand new keys join "k", "name" and "set-member". With 101 buckets that is about ten
    // entries per chain.
    EXPECT_EQ(m->getEntryCount(), 1003);
    for (int i = 0; i < 1000; i += 3)
        EXPECT_TRUE(m->hashDelete(("key" + std::to_string(i)).c_str()));
    for (int i = 0; i < 1000; ++i) {
        bool present = m->hashLookupString(("key" + std::to_string(i)).c_str(), out);
        // The keys 0, 3, 6 up to 999 were deleted, so the others must still be reachable with
        // their own values after the chains were relinked.
        EXPECT_EQ(present, i % 3 != 0) << i;
        if (present) {
            EXPECT_EQ(std::string(out.getString()), std::to_string(i));
        }
    }
    EXPECT_FALSE(m->hashDelete("key0"));
    EXPECT_TRUE(m->hashDelete("k"));
    // Removing "k" deletes the replacement object, the second death after the one at its
    // insertion.
    EXPECT_EQ(deaths, 2);
    delete m;
}

TEST(HashMap, KeysWithHighBytesAndEmbeddedPrefixes) {
    _svHashMap m;
    EXPECT_TRUE(m.hashInsertString("caf\xC3\xA9", "1"));
    EXPECT_TRUE(m.hashInsertString("caf", "2"));
    StringBuffer out;
    EXPECT_TRUE(m.hashLookupString("caf\xC3\xA9", out));
    EXPECT_STREQ(out.getString(), "1");
    // Keys match on their full bytes: neither the stored "caf" nor the longer key answers for a
    // string that lies between them.
    EXPECT_FALSE(m.hashContains("caf\xC3"));
}

TEST(StringTable, SplitRules) {
    struct Case {
        const char *text;
        bool quotes, backslash;
        std::vector<std::string> parts;
    } cases[] = {
        {"a,\"b,c\",,d\\,e", true, true, {"a", "\"b,c\"", "", "d\\,e"}},
        {"a,\"b,c\"", false, false, {"a", "\"b", "c\""}},
        {"", true, true, {""}},
        {"x,", true, true, {"x", ""}},
        {"trail\\", true, true, {"trail\\"}},
    };
    for (const auto &c : cases) {
        _svStringTable t;
        EXPECT_TRUE(t.appendSplit(c.text, ',', c.quotes, c.backslash));
        EXPECT_EQ(tableStrings(t), c.parts) << c.text;
    }
    _svStringTable t;
    EXPECT_TRUE(t.appendSplit(nullptr, ',', true, true));
    EXPECT_EQ(t.getCount(), 0);
}

TEST(StringTable, AppendGetClearAndSort) {
    _svStringTable t;
    StringBuffer empty;
    // The first argument says whether an empty string may be stored. The accepted one takes index
    // 0, so beta is 1, Alpha 2 and gamma 3.
    EXPECT_FALSE(t.appendSb(false, empty));
    EXPECT_EQ(t.getCount(), 0);
    EXPECT_TRUE(t.appendSb(true, empty));
    for (const char *s : {"beta", "Alpha", "gamma"}) {
        StringBuffer sb(s);
        EXPECT_TRUE(t.appendSb(false, sb));
    }
    StringBuffer out("keep");
    EXPECT_FALSE(t.getStringAt(t.getCount(), out));
    EXPECT_FALSE(t.getStringAt(-1, out));
    EXPECT_STREQ(out.getString(), "keep");

    int32_t idx[] = {0, 1, 2, 3};
    sortElements(idx, 4, sizeof(int32_t), _svStringTable::kSortAscending, &t);
    EXPECT_EQ(std::vector<int32_t>(idx, idx + 4), (std::vector<int32_t>{0, 2, 1, 3})); // "", Alpha, beta, gamma
    sortElements(idx, 4, sizeof(int32_t), _svStringTable::kSortDescendingNoCase, &t);
    EXPECT_EQ(std::vector<int32_t>(idx, idx + 4), (std::vector<int32_t>{3, 1, 2, 0}));
    int32_t outside[] = {7, 0};
    // Index 7 lies past the four entries; comparing it reports equality and reads no string.
    EXPECT_EQ(t.compare(_svStringTable::kSortAscending, &outside[0], &outside[1]), 0);

    t.clear();
    EXPECT_EQ(t.getCount(), 0);
    EXPECT_FALSE(t.getStringAt(0, out));
}

TEST(StringSeen, AddAndContains) {
    StringSeen *seen = StringSeen::createNewObject(3); // few buckets: entry arrays grow
    ASSERT_NE(seen, nullptr);
    std::vector<std::string> words;
    for (int i = 0; i < 50; ++i)
        words.push_back("word" + std::to_string(i));
    words.push_back(std::string(300, 'x') + "tail"); // reverse hash looks at 256 bytes only
    for (const auto &w : words) {
        StringBuffer sb(w.c_str());
        EXPECT_FALSE(seen->contains(sb));
        EXPECT_TRUE(seen->addString(sb));
        // Adding reports false for a string already present, so one call both tests and records.
        EXPECT_FALSE(seen->addString(sb));
        EXPECT_TRUE(seen->contains(sb));
    }
    for (const auto &w : words) {
        StringBuffer sb(w.c_str());
        EXPECT_TRUE(seen->contains(sb)) << w;
    }
    StringBuffer other("word50");
    EXPECT_FALSE(seen->contains(other));
    delete seen;
    EXPECT_EQ(StringSeen::createNewObject(1u << 28), nullptr);
}

TEST(Queue, FifoWithoutOwning) {
    int a = 1, b = 2, c = 3;
    {
        _svQueue q;
        EXPECT_EQ(q.pop(), nullptr);
        EXPECT_TRUE(q.push(&a));
        EXPECT_TRUE(q.push(&b));
        // Pushing and popping are mixed so that c joins while b still waits; b must come out
        // first. The later push of &a shows that a drained queue can be filled again.
        EXPECT_EQ(q.pop(), &a);
        EXPECT_TRUE(q.push(&c));
        EXPECT_EQ(q.pop(), &b);
        EXPECT_EQ(q.pop(), &c);
        EXPECT_EQ(q.pop(), nullptr);
        EXPECT_TRUE(q.push(&a)); // left behind: the destructor frees the node, not the object
    }
    EXPECT_EQ(a, 1);
}
