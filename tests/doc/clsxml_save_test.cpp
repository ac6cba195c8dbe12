// A document saved to a file replaces it whole or not at all: a save killed at any instant leaves
// the old document or the new one, a link at the path is written through (the file it names is
// replaced, the link stays), a new file is readable as the umask allows, and a save that cannot be
// made says why.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/filesafety.h"
#include "common/testsupport.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"

using namespace sarvik;

namespace {

// A document of one element holding n copies of a letter, and the file SaveXml makes of it.
struct Document {
    ClsXml *xml = ClsXml::createNewObject();
    std::string saved;
    Document(char letter, size_t n) {
        EXPECT_TRUE(xml->setTag("doc"));
        EXPECT_TRUE(xml->appendNewChild2("v", std::string(n, letter).c_str()));
    }
    ~Document() { xml->decRefCount(); }
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;
    bool save(const std::string &path) {
        XString p(path.c_str());
        return xml->SaveXml(p);
    }
};

std::string lastError(ClsXml *xml) {
    XString text;
    xml->get_LastErrorText(text);
    return text.getUtf8();
}

} // namespace

TEST(ClsXmlSave, AKilledSaveLeavesTheOldDocumentOrTheNewOne) {
    testsupport::TempDir dir;
    const std::string path = dir.file("doc.xml");
    Document a('a', 300000), b('b', 200000);
    ASSERT_TRUE(a.save(path));
    const std::string first = testsupport::readFile(path);
    ASSERT_TRUE(b.save(path));
    const std::string second = testsupport::readFile(path);
    const std::string complaint = filesafety::killDuringSaves(
        15, [&](unsigned i) { (void)(i % 2 ? a : b).save(path); },
        [&]() -> std::string {
            const std::string now = testsupport::readFile(path);
            return now == first || now == second ? "" : "a document of " + std::to_string(now.size()) + " bytes";
        });
    EXPECT_EQ(complaint, "");
}

TEST(ClsXmlSave, ALinkIsWrittenThroughAndAFailureSaysWhy) {
    filesafety::ScopedUmask mask(022);
    testsupport::TempDir dir;
    const std::string named = dir.file("named.xml"), path = dir.file("doc.xml");
    testsupport::writeFile(named, "old");
    ASSERT_EQ(symlink(named.c_str(), path.c_str()), 0);
    Document doc('d', 10);
    ASSERT_TRUE(doc.save(path)) << lastError(doc.xml);
    EXPECT_NE(testsupport::readFile(named).find("dddddddddd"), std::string::npos);
    EXPECT_EQ(filesafety::modeOf(named), 0644);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(filesafety::namesIn(dir.path()), "doc.xml named.xml");
    EXPECT_FALSE(doc.save(dir.file("no/such/folder/doc.xml")));
    EXPECT_NE(lastError(doc.xml).find("No such file or directory"), std::string::npos) << lastError(doc.xml);
}
