// StringBuffer::loadFromFile over files that Python wrote in each byte-order-mark form, its
// failures with their messages, and the XString forms of the file and path operations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "sdk/core/files.h"
#include "sdk/core/logger.h"
#include "sdk/core/paths.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

using namespace sarvik;
using codectest::logText;

namespace {

// Text with Latin-1, BMP and astral characters, and a CR LF.
const char kText[] = "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82\xAC \xF0\x9D\x84\x9E\r\nfin";

// Python writes the file with one of its codecs; the text goes in as hex so no shell quoting matters.
bool pythonWrites(const std::string &path, const char *codec, const std::string &utf8) {
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys; open(sys.argv[1], 'wb').write(bytes.fromhex(sys.argv[2])"
        ".decode('utf-8').encode(sys.argv[3]))\" '" +
        path + "' " + testsupport::toHex(reinterpret_cast<const uint8_t *>(utf8.data()), utf8.size()) + " " + codec;
    int rc = -1;
    testsupport::runCommand(cmd, &rc);
    return rc == 0;
}

} // namespace

TEST(LoadFromFile, EveryByteOrderMarkFormBecomesUtf8) {
    if (!testsupport::haveProgram("python3")) SKIP_OR_FAIL() << "python3 is not installed";
    testsupport::TempDir dir;
    // utf-16 writes FF FE then little-endian units on this host.
    for (const char *codec : {"utf-8", "utf-8-sig", "utf-16", "utf-16-le", "utf-16-be"}) {
        SCOPED_TRACE(codec);
        std::string path = dir.file(std::string("t-") + codec);
        ASSERT_TRUE(pythonWrites(path, codec, kText));
        if (std::string(codec) == "utf-16-le" || std::string(codec) == "utf-16-be") {
            // Without a mark the file cannot be told from 8-bit text: it is loaded as it is.
            const std::string raw = testsupport::readFile(path);
            StringBuffer sb;
            ASSERT_TRUE(sb.loadFromFileUtf8(path.c_str(), nullptr));
            EXPECT_EQ(std::string(sb.getString(), sb.getSize()), raw);
            continue;
        }
        StringBuffer sb;
        ASSERT_TRUE(sb.loadFromFileUtf8(path.c_str(), nullptr));
        EXPECT_EQ(std::string(sb.getString(), sb.getSize()), kText);
    }
    // utf-16-be with its mark, written by hand: FE FF and big-endian units.
    const std::string be = dir.file("be-bom");
    ASSERT_TRUE(pythonWrites(be, "utf-16-be", "\xEF\xBB\xBF" + std::string(kText)));
    StringBuffer sb;
    ASSERT_TRUE(sb.loadFromFileUtf8(be.c_str(), nullptr));
    EXPECT_EQ(std::string(sb.getString(), sb.getSize()), kText);
}

TEST(LoadFromFile, AppendsAndLooksAtTheStartOfTheWholeText) {
    testsupport::TempDir dir;
    const std::string path = dir.file("a.txt");
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "\xEF\xBB\xBFxyz", 6), 6);
    ::close(fd);

    StringBuffer sb("abc");
    ASSERT_TRUE(sb.loadFromFileUtf8(path.c_str(), nullptr));
    EXPECT_EQ(std::string(sb.getString()), "abc\xEF\xBB\xBFxyz"); // the mark is not at the start

    // A mark alone is kept: only a mark followed by text is dropped.
    fd = ::open(path.c_str(), O_TRUNC | O_WRONLY);
    ASSERT_EQ(::write(fd, "\xEF\xBB\xBF", 3), 3);
    ::close(fd);
    StringBuffer mark;
    ASSERT_TRUE(mark.loadFromFileUtf8(path.c_str(), nullptr));
    EXPECT_EQ(mark.getSize(), 3u);

    // An empty file appends nothing and succeeds.
    fd = ::open(path.c_str(), O_TRUNC | O_WRONLY);
    ::close(fd);
    StringBuffer kept("kept");
    ASSERT_TRUE(kept.loadFromFileUtf8(path.c_str(), nullptr));
    EXPECT_EQ(std::string(kept.getString()), "kept");
}

TEST(LoadFromFile, FailuresLeaveTheTextAndSayWhy) {
    testsupport::TempDir dir;
    _svLogger log;
    log.enterContext("t", false);
    StringBuffer sb("kept");
    EXPECT_FALSE(sb.loadFromFileUtf8(dir.file("missing").c_str(), &log));
    EXPECT_FALSE(sb.loadFromFileUtf8(dir.file("missing").c_str(), nullptr));
    EXPECT_NE(logText(log).find("Failed to open file (3)"), std::string::npos);
    EXPECT_EQ(std::string(sb.getString()), "kept");

    // A sparse file past the 32-bit limit of a text: refused before anything is allocated or read.
    const std::string big = dir.file("big");
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, (5ll << 30)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "the file system makes no sparse files";
    }
    ::close(fd);
    _svLogger bigLog;
    EXPECT_FALSE(sb.loadFromFileUtf8(big.c_str(), &bigLog));
    const std::string text = logText(bigLog);
    EXPECT_NE(text.find("Out of memory reading file into string m_buffer"), std::string::npos);
    EXPECT_NE(text.find("fileSize: 5368709120"), std::string::npos);
    EXPECT_EQ(std::string(sb.getString()), "kept");
}

// The XString forms pass the UTF-8 form of a path that was set as UTF-16.
TEST(XStringPaths, ReachTheSameFilesAsTheUtf8Forms) {
    testsupport::TempDir dir;
    const std::u16string name = u"/caf\u00E9-\u20AC.txt";
    XString path;
    path.appendUtf8(dir.path().c_str());
    path.appendUtf16N(name.data(), static_cast<uint32_t>(name.size()));
    const std::string utf8Path = dir.path() + "/caf\xC3\xA9-\xE2\x82\xAC.txt";

    _svLogger log;
    ASSERT_TRUE(writeFileX(path, "abc", 3, &log));
    ASSERT_TRUE(appendToFile(path, "de", 2, &log));
    EXPECT_EQ(testsupport::readFile(utf8Path), "abcde");
    bool ok = false;
    EXPECT_EQ(fileSize64(path, &log, &ok), 5u);
    EXPECT_TRUE(ok);
    bool unable = true;
    EXPECT_TRUE(fileExistsX(path, &unable, &log));
    StringBuffer loaded;
    EXPECT_TRUE(loaded.loadFromFile(path, &log));
    EXPECT_EQ(std::string(loaded.getString()), "abcde");

    XString part;
    EXPECT_TRUE(getFileNamePart(path, part));
    EXPECT_STREQ(part.getUtf8(), "caf\xC3\xA9-\xE2\x82\xAC.txt");

    XString moved;
    moved.setFromUtf8((dir.path() + "/moved").c_str());
    EXPECT_TRUE(moveFileX(path, moved, &log));
    EXPECT_FALSE(fileExistsX(path, &unable, &log));
    EXPECT_TRUE(deleteFileX(moved, &log));

    XString bad;
    bad.setFromUtf16(u"a|b?c");
    sanitizeFilename(bad, false, nullptr);
    EXPECT_STREQ(bad.getUtf8(), "a_b_c");
}
