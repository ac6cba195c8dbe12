// The JSON document model, the tolerant scanner, the emitter and the path walkers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "doctest.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"

using namespace sarvik;
using doctest::emitJson;
using doctest::parseJson;

namespace {

// Points into the document, so the result is good only while the member stays in place. Null when
// the name is absent.
const JsonSlot *valueAt(_svJsonObject *obj, const char *name) {
    int i = obj->indexOfName(name);
    return i >= 0 ? &obj->memberAt(i)->value : nullptr;
}

// Gives the text as a reader gets it, with escapes resolved, unlike the raw form that the emitter
// writes.
std::string textOf(const _svJsonDoc *doc, const JsonSlot *v) {
    StringBuffer sb;
    v->toText(doc, sb);
    return sb.getString();
}

// A member with a bare or quoted text value, inserted at index.
bool insertText(_svJsonObject *obj, int index, const char *name, const char *text, bool quoted = false) {
    LogNull log;
    // The length comes from strlen, so a name holding a NUL byte is cut there. Tests that need
    // such a name set it again with its full length.
    JsonMember *m = obj->insertMember(index, name, static_cast<uint32_t>(std::strlen(name)), log);
    return m && m->value.setCopy(text, static_cast<uint32_t>(std::strlen(text)), quoted);
}

} // namespace

TEST(JsonModel, NamesAreComparedInTheirEscapedForm) {
    auto doc = parseJson(R"({"a\"b":1,"x":2,"x":3})");
    _svJsonObject *top = doc->top();
    // The lookup key is the text between the quotes as it stands in the document, backslash
    // included. nameAt below returns the unescaped name instead.
    EXPECT_EQ(top->indexOfName("a\\\"b"), 0);
    EXPECT_EQ(top->indexOfName("a\"b"), -1);
    StringBuffer name;
    ASSERT_TRUE(top->nameAt(0, name));
    EXPECT_STREQ(name.getString(), "a\"b");
    // Duplicates are both kept; lookups find the first.
    EXPECT_EQ(top->numMembers(), 3);
    EXPECT_EQ(top->indexOfName("x"), 1);
}

TEST(JsonModel, ShortTextsInlineLongTextsOwned) {
    auto doc = parseJson("{}");
    _svJsonObject *top = doc->top();
    // Embedded NUL bytes are text like any other: lengths are kept, not found by searching.
    const std::string names[] = {"7octets", "8 octets", std::string("n\0l", 3), std::string("long nul\0inside", 15)};
    for (const std::string &name : names) {
        // For the names with a NUL, c_str() delivers only the part before it, such as "n" for
        // "n\0l". The setCopy below then stores the whole name with its true length.
        ASSERT_TRUE(insertText(top, -1, name.c_str(), "v"));
        JsonMember *m = top->memberAt(top->numMembers() - 1);
        ASSERT_TRUE(m->name.setCopy(name.data(), static_cast<uint32_t>(name.size()), true));
        EXPECT_EQ(m->name.storage(), name.size() <= JsonSlot::kInlineMax ? JsonSlot::kInline : JsonSlot::kOwned)
            << name;
        // Finding the member by name and length shows that the bytes after a NUL take part in the
        // comparison.
        EXPECT_EQ(top->indexOfNameN(name.data(), static_cast<uint32_t>(name.size())), top->numMembers() - 1);
        StringBuffer out;
        ASSERT_TRUE(m->name.appendRaw(doc.get(), out));
        EXPECT_EQ(name, std::string(out.getString(), out.getSize()));
    }
}

TEST(JsonModel, TypeCodes) {
    // Code 1 is quoted text, 3 an object, 4 an array, 5 a lowercase true or false and 6 null. Any
    // other bare text is 2, so TRUE and x share the code of the number 1.5e3.
    auto doc = parseJson(R"({"a":TRUE,"b":"true","c":true,"d":false,"e":null,"f":1.5e3,"g":{},"h":[],"i":x})");
    struct {
        const char *name;
        int type;
    } cases[] = {{"a", 2}, {"b", 1}, {"c", 5}, {"d", 5}, {"e", 6}, {"f", 2}, {"g", 3}, {"h", 4}, {"i", 2}};
    for (const auto &c : cases)
        EXPECT_EQ(doc->top()->typeAt(doc->top()->indexOfName(c.name)), c.type) << c.name;
    EXPECT_EQ(doc->top()->typeAt(99), -1);
}

TEST(JsonModel, InsertMemberPositions) {
    auto doc = parseJson(R"({"a":1,"b":2})");
    _svJsonObject *top = doc->top();
    // An index past the end appends, as -1 does, and 0 puts the member in front of the others.
    ASSERT_TRUE(insertText(top, 5, "c", "3"));
    ASSERT_TRUE(insertText(top, 0, "z", "0"));
    ASSERT_TRUE(insertText(top, -1, "d", "4"));
    EXPECT_EQ(emitJson(top, true), R"({"z":0,"a":1,"b":2,"c":3,"d":4})");
}

TEST(JsonParse, CompactRoundTripIsExact) {
    const std::string text = R"({"a":1,"b":[1,{"c":"x"}],"d":{},"e":"\u00e9\n","f":1.5e3,"g":TRUE})";
    auto doc = parseJson(text);
    EXPECT_EQ(emitJson(doc->top(), true), text);
    // Text is kept escaped and unescaped only when read.
    EXPECT_EQ(textOf(doc.get(), valueAt(doc->top(), "e")), "\xC3\xA9\n");
}

// A document large enough that the output grows many times, written after text already in the
// buffer and indented (each member's line end is taken back before its comma): the prefix stays
// and the compact form gives the text back exactly.
TEST(JsonParse, LongDocumentsRoundTripThroughEveryGrowth) {
    std::string text = "{\"list\":[";
    for (int i = 0; i < 20000; ++i)
        text += (i ? "," : "") + std::string("{\"n\":") + std::to_string(i) + ",\"s\":\"v" + std::to_string(i) + "\"}";
    text += "],\"end\":true}";
    auto doc = parseJson(text);
    StringBuffer out;
    // Text already in the buffer must survive when the output outgrows its storage, and emit must
    // append after it.
    ASSERT_TRUE(out.append("prefix:"));
    JsonEmitOptions compact;
    ASSERT_TRUE(doc->top()->emit(out, compact));
    EXPECT_EQ(std::string(out.getString(), out.getSize()), "prefix:" + text);
    const std::string indented = emitJson(doc->top(), false, false);
    // The last 16 characters hold the final member and both closing line ends. No comma may follow
    // the last member.
    EXPECT_EQ(indented.substr(indented.size() - 16), "  \"end\": true\n}\n");
    EXPECT_NE(indented.find("  \"list\": [\n    {\n      \"n\": 0,\n      \"s\": \"v0\"\n    },\n"), std::string::npos);
}

// Nodes removed while the document lives are reused, so editing a document over and over does not
// make it grow.
TEST(JsonModel, RemovedNodesAreReused) {
    auto doc = parseJson(R"({"a":1})");
    LogNull log;
    // Measured after parsing, so only blocks added by the edits below count.
    const int64_t before = liveBlocksForTests();
    for (int i = 0; i < 20000; ++i) {
        JsonMember *m = doc->top()->insertMember(-1, "long name for an owned copy", 27, log);
        ASSERT_TRUE(m && m->value.makeArray(doc.get()));
        JsonSlot *x = m->value.array()->insertElement(-1);
        ASSERT_TRUE(x && x->setCopy("x", 1, true));
        // Member 0 is "a", so the member just appended is at index 1. Removing it gives back its
        // name, its array and the element inside.
        ASSERT_TRUE(doc->top()->removeMemberAt(1));
    }
    // Keeping even one block per round would give 20000 here, so a difference of at most 2 means
    // the removed nodes are reused.
    EXPECT_LE(liveBlocksForTests() - before, 2);
    EXPECT_EQ(emitJson(doc->top(), true), R"({"a":1})");
}

TEST(JsonParse, IndentedForm) {
    auto doc = parseJson(R"({"a":1,"b":[1,{"c":"x"}],"d":{}})");
    // Two blanks per level, a line end after the closing brace, and an object that was parsed
    // empty stays on one line as {}.
    const std::string want = "{\r\n"
                             "  \"a\": 1,\r\n"
                             "  \"b\": [\r\n"
                             "    1,\r\n"
                             "    {\r\n"
                             "      \"c\": \"x\"\r\n"
                             "    }\r\n"
                             "  ],\r\n"
                             "  \"d\": {}\r\n"
                             "}\r\n";
    EXPECT_EQ(emitJson(doc->top(), false), want);
    std::string lf = want;
    // Removes each carriage return, so both line-end styles are checked against one expected text.
    for (size_t p; (p = lf.find('\r')) != std::string::npos;)
        lf.erase(p, 1);
    EXPECT_EQ(emitJson(doc->top(), false, false), lf);
}

TEST(JsonParse, TolerantInputs) {
    struct {
        const char *in;
        const char *compact;
    } cases[] = {
        {R"({"a":1,,"b":2,})", R"({"a":1,"b":2})"}, // doubled and trailing commas
        {R"({"a":})", R"({"a":})"},                 // empty bare value kept
        {"\xEF\xBB\xBF"
         R"(cb({"a":1}))",
         R"({"a":1})"},                                          // BOM and JSONP prefix skipped
        {R"([{"a":1},{"b":2}])", R"({"a":1})"},                  // first object of an array
        {R"({"a":1,"b":{"c":2,"d":)", R"({"a":1,"b":{"c":2}})"}, // text ends inside a nested object
        {R"({"a" :  [ 1 | 2 , "x" ] })", R"({"a":[1,2,"x"]})"},  // '|' separates elements too
        {"no object here", "{}"},
        {"", "{}"},
    };
    // Damaged input still yields a document. A member whose value is cut off by the end of the
    // text is dropped, like "d" in the nested object, but "a" followed directly by '}' is kept
    // with an empty value. Text without any object, or no text at all, gives an empty one.
    for (const auto &c : cases) {
        auto doc = parseJson(c.in);
        ASSERT_NE(doc, nullptr) << c.in;
        EXPECT_EQ(emitJson(doc->top(), true), c.compact) << c.in;
    }
}

TEST(JsonParse, MemberWithoutValueLeavesNoDanglingComma) {
    auto doc = parseJson(R"({"a":1,"b":)");
    // The comma after "a" was part of the input, so the writer must place commas by the members it
    // really has.
    EXPECT_EQ(emitJson(doc->top(), false), "{\r\n  \"a\": 1\r\n}\r\n");
    EXPECT_EQ(emitJson(doc->top(), true), R"({"a":1})");
}

TEST(JsonParse, ObjectWithAllMembersRemoved) {
    auto doc = parseJson(R"({"a":1})");
    doc->top()->removeMemberAt(0);
    // Differs from an object parsed as {}, which is written on one line: here the braces stay on
    // separate lines. The compact form is the same for both.
    EXPECT_EQ(emitJson(doc->top(), false), "{\r\n}\r\n");
    EXPECT_EQ(emitJson(doc->top(), true), "{}");
}

TEST(JsonParse, PostmanVariables) {
    LogNull log;
    // The parser takes this option from the log it is given, so the log has to be passed to
    // parseJson for it to apply.
    EXPECT_TRUE(log.uncommonOptions().append("postmanvariables"));
    auto doc = parseJson(R"j({"userId":{{uid}},"name":{{name}},"q":(a b) })j", &log);
    // {{uid}} is replaced by the bare number 123, any other variable becomes quoted text with its
    // braces kept, and the bare (a b) is quoted without its trailing blank.
    EXPECT_EQ(emitJson(doc->top(), true), R"j({"userId":123,"name":"{{name}}","q":"(a b)"})j");
    // Without the option the braces open an object.
    auto plain = parseJson(R"({"userId":{{uid}}})");
    EXPECT_EQ(emitJson(plain->top(), true), R"({"userId":{}})");
}

TEST(JsonParse, NestingDepthIsBounded) {
    // Alternates '[' and {"b": so that arrays and objects both count toward the depth. Nothing is
    // closed, which the tolerant parser accepts as long as the depth is within the bound.
    auto nest = [](int n) {
        std::string s = "{\"a\":";
        for (int i = 0; i < n; ++i)
            s += (i % 2) ? "{\"b\":" : "[";
        return s;
    };
    doctest::RecordingLog log;
    EXPECT_EQ(parseJson(nest(100000), &log), nullptr);
    EXPECT_TRUE(log.has("E:JSON nesting is too deep.")) << log.allErrors();
    auto ok = parseJson(nest(200));
    ASSERT_NE(ok, nullptr);
    // What the parser lets through, the emitter must be able to write as well.
    EXPECT_NE(emitJson(ok->top(), false), "<emit failed>");
}

TEST(JsonParse, CopyModeAppendsOwnedCopies) {
    LogNull log;
    auto doc = parseJson(R"({"keep":1})");
    DataBuffer text;
    ASSERT_TRUE(text.append(R"({"s":"a long string value here","n":2})", 38));
    // The false selects copying, and the members are added to the given object after "keep"
    // instead of replacing it.
    ASSERT_TRUE(parseJsonDoc(doc.get(), text, false, doc->top(), log));
    text.clear(); // the copies must not depend on the text
    EXPECT_EQ(emitJson(doc->top(), true), R"({"keep":1,"s":"a long string value here","n":2})");
    // The 24 characters of "s" are too long for the slot and get their own block, while the single
    // digit of "n" fits inside it.
    EXPECT_EQ(valueAt(doc->top(), "s")->storage(), JsonSlot::kOwned);
    EXPECT_EQ(valueAt(doc->top(), "n")->storage(), JsonSlot::kInline);
    // The text was cleared above, so this parses nothing, and parsing nothing into an existing
    // object empties it, "keep" included.
    ASSERT_TRUE(parseJsonDoc(doc.get(), text, false, doc->top(), log));
    EXPECT_EQ(emitJson(doc->top(), true), "{}");
}

// ---- paths ----

namespace {

struct PathFixture : ::testing::Test {
    doctest::JsonDocPtr doc;
    // Collects lines across walks, so a test that looks for a message has to clear it first.
    doctest::RecordingLog log;
    void load(const char *text) { doc = parseJson(text); }
    JsonPathEnd walk(const char *path, bool create = false, int i = 0) {
        // The argument i replaces [i] in the path.
        return jsonWalkObject(doc->top(), path, '.', create, i, 0, 0, log);
    }
    std::string text(const char *path, int i = 0) {
        const JsonPathEnd end = walk(path, false, i);
        return end.value ? textOf(doc.get(), end.value) : "<none>";
    }
    std::string json() { return emitJson(doc->top(), true); }
};

TEST_F(PathFixture, AutoCreateBuildsMembersAndElements) {
    load("{}");
    const JsonPathEnd c = walk("a.b.c", true);
    ASSERT_NE(c.value, nullptr);
    // Steps in the middle become objects and the last one becomes an empty text value.
    EXPECT_EQ(json(), R"({"a":{"b":{"c":""}}})");
    // An index past the end appends one element, at the end, whatever the index said.
    ASSERT_TRUE(walk("list[5]", true).found());
    // The ".x" after the index decides what the new element is: an object here, where list[5] made
    // a plain empty value.
    ASSERT_TRUE(walk("objs[7].x", true).found());
    // Two brackets in a row make an array within an array, and both [*] and [] create an element.
    ASSERT_TRUE(walk("nest[*][]", true).found());
    EXPECT_EQ(json(), R"({"a":{"b":{"c":""}},"list":[""],"objs":[{"x":""}],"nest":[[""]]})");
    // On an array that already has an element, [] appends another one instead of returning the
    // first.
    ASSERT_TRUE(walk("list[]", true).found());
    EXPECT_EQ(json(), R"({"a":{"b":{"c":""}},"list":["",""],"objs":[{"x":""}],"nest":[[""]]})");
}

TEST_F(PathFixture, Lookups) {
    load(R"({"list":[{"name":"n0"},{"name":"n1"},{"name":"n2"}],"a.b":{"c":"dotted"},"a b":"spaced",)"
         R"("o":{"p":1},"arr":[[1,2],[3]]})");
    EXPECT_EQ(text("list[i].name", 2), "n2");
    EXPECT_EQ(text("list[x].name"), "n0"); // a non-numeric index reads as 0
    // Quotes keep the dot as part of the name, so this finds the member "a.b" and then c inside
    // it.
    EXPECT_EQ(text(R"("a.b".c)"), "dotted");
    EXPECT_EQ(text(" .a b"), "spaced"); // blanks before, one leading delimiter, space in the name
    EXPECT_EQ(text("arr[0][1]"), "2");
    EXPECT_EQ(text("arr [1] [0]"), "<none>"); // "arr " is a name
    // Blanks after a ']' are skipped, unlike blanks before a '['. arr[1] is [3], and its element 0
    // is 3.
    EXPECT_EQ(text("arr[1] [0]"), "3");
    EXPECT_NE(walk("o").object, nullptr);
    EXPECT_NE(walk("list[1]").object, nullptr);
    EXPECT_EQ(walk("arr[0]").value->array()->size(), 2);
}

TEST_F(PathFixture, Failures) {
    load(R"({"list":["a","b"],"s":"x","o":{}})");
    struct {
        const char *path;
        const char *error;
    } cases[] = {
        {"list[3]", "JSON array index out-of-bounds"},
        {"list[*]", "JSON array index out-of-bounds"},
        {"list[]", "JSON array index out-of-bounds"},
        {"nope", "JSON member not found."},
        {"s.x", "Value expected to be an object."},
        {"s[0]", "Value expected to be an array."},
        {"o\tx", "Expected a '.' or '[' char."},
        {"list[0", "Did not find closing ']' in JSON path."},
        {"list[0].x", "JSON path error: expected an object."},
        {"list[0]x", "Expected a '.' or '[' char."},
        {"list[0][1]", "Not an array value"},
        {"\"s\\", "JSON path syntax error.."},
    };
    for (const auto &c : cases) {
        // Without clearing, a message left by an earlier case could satisfy the check for this
        // one.
        log.lines.clear();
        EXPECT_FALSE(walk(c.path).found()) << c.path;
        EXPECT_TRUE(log.has(std::string("E:") + c.error)) << c.path << ": " << log.allErrors();
    }
    log.lines.clear();
    walk("list[3]");
    // The index that was out of range is logged next to the error, and for a missing member, as
    // below, its name is.
    EXPECT_TRUE(log.has("D:index=3"));
    log.lines.clear();
    walk("o.nope");
    EXPECT_TRUE(log.has("D:memberName=nope"));
}

// A refused auto-creating walk leaves the document as it was: nothing it created stays, whether
// it began in the top object or in an existing array.
TEST_F(PathFixture, PathStepsAreBoundedAndFailedWalksCreateNothing) {
    const std::string original = R"({"x":[1],"o":{}})";
    load(original.c_str());
    // Builds a path of 1001 steps. As the end of longer paths below, it makes them fail at the
    // step limit after a start that could be created.
    std::string deep = "a";
    for (int i = 0; i < 1000; ++i)
        deep += ".a";
    EXPECT_FALSE(walk(deep.c_str(), true).found());
    EXPECT_TRUE(log.has("E:JSON path has too many steps."));

    // The second half of the list fails on syntax instead: a bracket that is not closed, a
    // character after ']' and a tab after a name. "x[..." begins in the array that already exists,
    // where an appended element would have to be removed again while the 1 stays.
    const std::string paths[] = {"x[5]." + deep, "o." + deep, "new.list[0", "o.new[0]x", "x[1][0].s\tt"};
    for (const std::string &path : paths) {
        walk(path.c_str(), true);
        // The document is not reloaded between paths, so a leftover from one walk would fail the
        // later comparisons too.
        EXPECT_EQ(emitJson(doc->top(), true), original) << path;
    }
    ASSERT_TRUE(walk("o.made[0].v", true).found()); // a walk that succeeds keeps what it made
    EXPECT_EQ(emitJson(doc->top(), true), R"({"x":[1],"o":{"made":[{"v":""}]}})");
}

} // namespace
