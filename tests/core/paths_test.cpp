/*
 * Checks the path helpers in two groups: pure text work such as cleaning names and resolving dots,
 * and real file system work inside a temporary directory. The text functions take Windows and
 * POSIX separators alike, and results come back through a string buffer. The file functions report
 * a plain answer plus, for some, a separate flag or error code that tells "no" from "could not
 * find out". Several of those checks build on the files left by the step before, so their order
 * matters.
 */
#include "sdk/core/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testsupport.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/logger.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;

namespace {
// Asks the system directly, so the directory helpers are not checked with their own code.
bool isDir(const std::string &p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

// Forbidden characters become underscores, while carriage returns and line feeds are dropped. A
// colon survives as part of a drive, also behind the extended-length prefix, or at the very start.
// With the device flag on, a lower-case device name followed by an extension gets an underscore in
// front; upper case, a missing extension or a longer word such as "console" is left alone.
TEST(Paths, SanitizeFilename) {
    struct Case {
        const char *in;
        bool devices;
        const char *out;
    } cases[] = {
        {"C:\\x\\y.txt", false, "C:\\x\\y.txt"},
        {"C:\\a:b", false, "C:\\a_b"},
        {"abcdefgh:x", false, "abcdefgh_x"},
        {":lead", false, ":lead"},
        {"\\\\?\\C:\\a", false, "\\\\?\\C:\\a"},
        {"\\\\?\\C:\\a?b", false, "\\\\?\\C:\\a_b"},
        {"a|b*c<d>e\"f?g", false, "a_b_c_d_e_f_g"},
        {"line\r\nend", false, "lineend"},
        {"dir\\con.txt", true, "dir\\_con.txt"},
        {"/tmp/out/com3.log", true, "/tmp/out/_com3.log"},
        {"lpt1.log", true, "_lpt1.log"},
        {"dir\\CON.txt", true, "dir\\CON.txt"},
        {"dir\\con", true, "dir\\con"},
        {"dir\\con.txt", false, "dir\\con.txt"},
        {"/srv/console.txt", true, "/srv/console.txt"},
    };
    for (const auto &c : cases) {
        StringBuffer sb(c.in);
        sanitizeFilename(sb, c.devices, nullptr);
        EXPECT_STREQ(sb.getString(), c.out) << c.in;
    }
    // A change is logged with both the old and the new name, so a log shows why a file has an
    // unexpected name.
    _svLogger log;
    StringBuffer sb("C:\\a:b");
    sanitizeFilename(sb, false, &log);
    StringBuffer t;
    log.getLogText(t);
    EXPECT_NE(std::string(t.getString()).find("modifiedFilename: C:\\a_b"), std::string::npos);
    EXPECT_NE(std::string(t.getString()).find("filename: C:\\a:b"), std::string::npos);
}

TEST(Paths, FullPathAndNames) {
    StringBuffer out;
    toExtendedLengthPath("NUL", out, nullptr);
    EXPECT_STREQ(out.getString(), "NUL");
    // Dots and doubled slashes are resolved in the text: "c/.." cancels out and leaves /a/b/d.
    // Going above the root stays at the root.
    EXPECT_TRUE(getFullPath("/a/./b//c/../d", out, nullptr));
    EXPECT_STREQ(out.getString(), "/a/b/d");
    EXPECT_TRUE(getFullPath("/..", out, nullptr));
    EXPECT_STREQ(out.getString(), "/");
    StringBuffer cwd;
    EXPECT_TRUE(getCurrentDirectory(cwd));
    EXPECT_TRUE(getFullPath("rel/x", out, nullptr));
    EXPECT_EQ(std::string(out.getString()), std::string(cwd.getString()) + "/rel/x");
    EXPECT_TRUE(getFileNamePart("/a/b/name.txt", out));
    EXPECT_STREQ(out.getString(), "name.txt");
    EXPECT_TRUE(getFileNamePart("c:\\dir\\f.txt", out));
    EXPECT_STREQ(out.getString(), "f.txt");
    EXPECT_TRUE(getFileNamePart("plain", out));
    EXPECT_STREQ(out.getString(), "plain");
}

TEST(Paths, EnsureDirCreatesEachLevelInOrder) {
    testsupport::TempDir dir;
    std::string target = dir.path() + "/a/b/c";
    ExtPtrArraySb created;
    // The array deletes the strings that ensureDir adds to it.
    created.setOwnsObjects(true);
    LogNull log;
    ASSERT_TRUE(ensureDir(target.c_str(), &created, log));
    EXPECT_TRUE(isDir(target));
    ASSERT_EQ(created.getSize(), 3);
    // Each created level is listed from the outermost in, as its path with a "D" appended.
    EXPECT_EQ(std::string(created.sbAt(0)->getString()), dir.path() + "/aD");
    EXPECT_EQ(std::string(created.sbAt(1)->getString()), dir.path() + "/a/bD");
    EXPECT_EQ(std::string(created.sbAt(2)->getString()), target + "D");
    ASSERT_TRUE(ensureDir(target.c_str(), &created, log)); // already there: nothing new
    EXPECT_EQ(created.getSize(), 3);
    // A path of nothing but blanks counts as success, and the list may be null.
    EXPECT_TRUE(ensureDir(" \t ", nullptr, log));

    StringBuffer dirOut;
    // Without a directory part there is nothing to create, and the output receives the bare name
    // itself, so it is not always a directory.
    EXPECT_TRUE(ensureFile("bare.txt", dirOut, log));
    EXPECT_STREQ(dirOut.getString(), "bare.txt");
    std::string file = dir.path() + "/x/y/file.txt";
    EXPECT_TRUE(ensureFile(file.c_str(), dirOut, log));
    EXPECT_EQ(std::string(dirOut.getString()), dir.path() + "/x/y");
    EXPECT_TRUE(isDir(dir.path() + "/x/y"));

    // The temporary stream closes at the end of the statement. A regular file now stands where the
    // next call needs a directory, so creation has to fail.
    std::ofstream(dir.file("plainfile")) << "x";
    _svLogger errLog;
    EXPECT_FALSE(ensureDir((dir.file("plainfile") + "/sub").c_str(), nullptr, errLog));
    StringBuffer t;
    errLog.getLogText(t);
    EXPECT_NE(std::string(t.getString()).find("Cannot ensure directory existence"), std::string::npos);
}

TEST(Paths, ExistenceDeleteAndMove) {
    testsupport::TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b");
    // The flags start as true so that the calls must clear them: a missing file is a definite
    // answer, not a failed query.
    bool unable = true;
    EXPECT_FALSE(fileExistsX(a.c_str(), &unable, nullptr));
    EXPECT_FALSE(unable);
    EXPECT_FALSE(fileExistsX("", &unable, nullptr));
    EXPECT_TRUE(deleteFileX(a.c_str(), nullptr)); // missing counts as deleted
    std::ofstream(a) << "content";
    EXPECT_TRUE(checkFileExists(a.c_str(), nullptr, &unable));
    bool failed = true;
    // A regular file gives false without failure, but the missing path below gives false with the
    // failure flag set.
    EXPECT_FALSE(isDirectoryX(a.c_str(), &failed, nullptr));
    EXPECT_FALSE(failed);
    EXPECT_TRUE(isDirectoryX(dir.path().c_str(), &failed, nullptr));
    EXPECT_FALSE(isDirectoryX(b.c_str(), &failed, nullptr));
    EXPECT_TRUE(failed);

    EXPECT_TRUE(moveFileX(a.c_str(), b.c_str(), nullptr));
    EXPECT_EQ(testsupport::readFile(b), "content");
    std::ofstream(a) << "other";
    EXPECT_FALSE(moveFileX(a.c_str(), b.c_str(), nullptr)); // an existing target is not replaced
    EXPECT_EQ(testsupport::readFile(b), "content");
    // Removing the target here is also what makes it the missing file for the attribute query at
    // the end.
    EXPECT_TRUE(deleteFileUtf8(b.c_str(), nullptr));
    EXPECT_FALSE(checkFileExists(b.c_str(), nullptr, nullptr));

    int attrs = 0, err = 0;
    // Bit 1 is set, and setting 0x80 afterwards replaces the attributes instead of adding to them,
    // so the bit is gone again.
    EXPECT_TRUE(setFileAttributesX(a.c_str(), 1));
    ASSERT_TRUE(GetAttributes(a.c_str(), &attrs, &err, nullptr));
    EXPECT_EQ(attrs & 1, 1);
    EXPECT_TRUE(setFileAttributesUtf8(a.c_str(), 0x80));
    EXPECT_EQ(getFileAttributesUtf8(a.c_str()) & 1, 0);
    // On failure both outputs are overwritten, the attributes with -1, so the value from the
    // earlier query does not linger.
    EXPECT_FALSE(GetAttributes(b.c_str(), &attrs, &err, nullptr));
    EXPECT_EQ(err, 2);
    EXPECT_EQ(attrs, -1);
}
