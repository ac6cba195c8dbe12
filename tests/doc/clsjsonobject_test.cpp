// ClsJsonObject: loading, index and path access, updates with a prefix, and the log's
// last-JSON-data object that goes through it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/testsupport.h"
#include "doctest.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsjsonobject.h"

using namespace sarvik;

namespace {

// Holds the reference that createNewObject hands out and gives it back on destruction, so one
// wrapper must stay the sole owner: use it in place rather than by copy.
struct JsonObj {
    ClsJsonObject *p = ClsJsonObject::createNewObject();
    ~JsonObj() { p->decRefCount(); }
    ClsJsonObject *operator->() const { return p; }
    // Sets EmitCompact on the object before writing, and the setting stays on the object
    // afterwards.
    std::string text(bool compact = true) {
        p->put_EmitCompact(compact);
        XString out;
        p->getAsString(out);
        return out.getUtf8();
    }
    bool load(const std::string &s) {
        XString x(s.c_str());
        return p->Load(x);
    }
    std::string at(const char *path) {
        StringBuffer out;
        LogNull log;
        return p->stringAtPath(path, out, log) ? out.getString() : "<none>";
    }
};

} // namespace

TEST(ClsJsonObject, UpdatesCreateWhatIsMissing) {
    JsonObj j;
    LogNull log;
    ASSERT_TRUE(j->updateStringAtPath("smtp.lastResponse", "250 2.0.0 \"queued\"\nok", log));
    ASSERT_TRUE(j->updateIntAtPath("smtp.lastStatus", 250, log));
    ASSERT_TRUE(j->updateBoolAtPath("smtp.tls", true, log));
    // The first update creates smtp and the other two add to it. The line feed and the quotes
    // given raw come out escaped here, and stringAtPath below gives them back unescaped.
    EXPECT_EQ(j.text(), R"({"smtp":{"lastResponse":"250 2.0.0 \"queued\"\nok","lastStatus":250,"tls":true}})");
    EXPECT_EQ(j.at("smtp.lastResponse"), "250 2.0.0 \"queued\"\nok");
    EXPECT_EQ(j->intAtPath("smtp.lastStatus", log), 250);

    JsonObj r;
    r->setPathPrefix("  request[i]. ");
    // The full path is the prefix joined to "status", so request[i].status with i = 1. The array
    // does not exist yet, and an index past the end appends a single element, which lands at index
    // 0.
    r->put_I(1);
    ASSERT_TRUE(r->updateIntAtPath("status", 7, log));
    EXPECT_EQ(r.text(), R"({"request":[{"status":7}]})");
    // Reads ignore the prefix.
    EXPECT_FALSE(r->pathExists("status", log));
    r->put_I(0);
    EXPECT_TRUE(r->pathExists("request[i].status", log));
    XString prefix;
    r->getPathPrefix(prefix);
    EXPECT_STREQ(prefix.getUtf8(), "request[i].");
}

TEST(ClsJsonObject, ReadingByIndexAndPath) {
    JsonObj j;
    // 0 means there is no document at all, while -1 means a loaded document has no member at that
    // index, as with "{}" at the end of the test.
    EXPECT_EQ(j->TypeAt(0), 0); // nothing loaded
    ASSERT_TRUE(j.load(R"({"n":"x\u00e9","b1":TRUE,"b2":True,"b3":"true","b4":1,"list":[1,2],"o":{}})"));
    EXPECT_EQ(j->get_Size(), 7);
    XString name, value;
    ASSERT_TRUE(j->NameAt(0, name));
    ASSERT_TRUE(j->StringAt(0, value));
    EXPECT_STREQ(name.getUtf8(), "n");
    EXPECT_STREQ(value.getUtf8(), "x\xC3\xA9");
    EXPECT_EQ(j->TypeAt(5), 4);
    EXPECT_EQ(j->TypeAt(9), -1);
    EXPECT_FALSE(j->NameAt(9, name));
    // Any letter case of true counts, bare or quoted, but the number 1 does not.
    for (const char *t : {"b1", "b2", "b3"})
        EXPECT_TRUE(j->boolAtPath(t)) << t;
    EXPECT_FALSE(j->boolAtPath("b4"));

    doctest::RecordingLog log;
    EXPECT_EQ(j->arraySizeAtPath("list", log), 2);
    // A path that ends at a plain value gives -1 without a log line. One that ends at an object,
    // like "o" below, gives -1 with an error.
    EXPECT_EQ(j->arraySizeAtPath("n", log), -1);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(j->arraySizeAtPath("o", log), -1);
    EXPECT_TRUE(log.has("E:Path did not end at a JSON array."));
    StringBuffer out;
    EXPECT_FALSE(j->stringAtPath("o", out, log));
    // The number in parentheses differs by call: 3 from stringAtPath here, 1 from setValueAtPath
    // below.
    EXPECT_TRUE(log.has("E:Path did not end at a JSON value (3)"));
    EXPECT_FALSE(j->setValueAtPath("o", "x", false, true, log));
    EXPECT_TRUE(log.has("E:Path did not end at a JSON value (1)"));

    JsonObj empty;
    ASSERT_TRUE(empty.load("{}"));
    EXPECT_EQ(empty->TypeAt(0), -1);
}

TEST(ClsJsonObject, LoadingAgainReplacesTheMembers) {
    JsonObj j;
    LogNull log;
    ASSERT_TRUE(j.load(R"({"a":1})"));
    ASSERT_TRUE(j.load(R"(  {"b":"two"} )"));
    EXPECT_EQ(j.text(), R"({"b":"two"})");
    EXPECT_EQ(j.text(false), "{\r\n  \"b\": \"two\"\r\n}\r\n");
    // A text nested beyond the bound fails and leaves no document behind.
    EXPECT_FALSE(j.load("{\"a\":" + std::string(1000, '[')));
    EXPECT_EQ(j->get_Size(), 0);
    // 0 rather than -1 shows that the failed load dropped the document with {"b":"two"} instead of
    // leaving an empty one.
    EXPECT_EQ(j->TypeAt(0), 0);
}

TEST(ClsJsonObject, LoadTakesAFileNameOrText) {
    testsupport::TempDir dir;
    std::string path = dir.file("doc.json");
    std::ofstream(path) << R"({"from":"file"})";
    JsonObj j;
    ASSERT_TRUE(j.load(path));
    EXPECT_EQ(j.at("from"), "file");
    // The same name is text when it holds a '{' or is 512 octets or longer: no object in it.
    JsonObj k;
    EXPECT_TRUE(k.load(path + std::string(600, ' ')));
    // Load returned true although no object was found, so a caller has to look at the member count
    // to tell.
    EXPECT_EQ(k->get_Size(), 0);
    XString missing(dir.file("absent.json").c_str());
    EXPECT_TRUE(k->Load(missing)); // not a file: parsed as text, which holds no object
    // LoadFile takes its argument as a name and does not fall back to parsing it as text.
    EXPECT_FALSE(k->LoadFile(missing));
}

TEST(ClsJsonObject, LogLastJsonData) {
    LogBase log;
    log.updateLastJsonString("smtp.lastResponse", "250 OK");
    log.updateLastJsonInt("smtp.lastStatus", 250);
    // Supplies the i for "rcpt[i]" in the prefix below. The prefix and "address" are joined with a
    // dot, giving rcpt[0].address.
    log.setLastJsonIndex(0);
    StringBuffer prefix("rcpt[i]");
    log.updateLastJsonStringAt(prefix, "address", "a@b.test");
    log.updateLastJsonBool("smtp.pipelining", false);
    RefCountedObject *data = log.getLastJsonData();
    ASSERT_NE(data, nullptr);
    XString text;
    static_cast<ClsJsonObject *>(data)->getAsString(text);
    EXPECT_STREQ(
        text.getUtf8(),
        R"({"smtp":{"lastResponse":"250 OK","lastStatus":250,"pipelining":false},"rcpt":[{"address":"a@b.test"}]})");
    log.clearLastJsonData();
    // A count of 1 shows the getter adds no reference for its caller, which is why data is not
    // released here.
    EXPECT_EQ(log.getLastJsonData()->getRefCount(), 1);
}

TEST(ClsJsonObject, ClearDocumentStartsAfreshOnTheNextUpdate) {
    JsonObj j;
    LogNull log;
    ASSERT_TRUE(j->updateIntAtPath("pkcs7.verify.numSigners", 2, log));
    j->clearDocument();
    EXPECT_FALSE(j->pathExists("pkcs7.verify.numSigners", log));
    // Every missing step is built on the way: the pkcs7 object, the decrypt array, one element and
    // its alg object. Nothing of the cleared verify branch comes back.
    ASSERT_TRUE(j->updateStringAtPath("pkcs7.decrypt[0].alg.name", "aes", log));
    EXPECT_EQ(j.text(), R"({"pkcs7":{"decrypt":[{"alg":{"name":"aes"}}]}})");
}
