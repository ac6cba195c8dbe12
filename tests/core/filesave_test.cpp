// Files saved whole or not at all, and appends that never overwrite each other: savers killed at
// random instants, two processes appending at once, a full and then read-only file system of the
// test's own, a link planted at the target or at the temporary name, and the permissions of what
// a save leaves.
#include "sdk/core/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>

#include "common/codectest.h"
#include "common/filesafety.h"
#include "common/testsupport.h"
#include "platform/os/entropy.h"
#include "sdk/core/logger.h"

using namespace sarvik;
using codectest::logText;
using filesafety::modeOf;
using filesafety::namesIn;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

bool save(const std::string &path, const std::string &content, LogBase *log = nullptr) {
    return writeFileX(path.c_str(), content.data(), static_cast<uint32_t>(content.size()), log);
}

// Random bytes that count up from zero, so that the temporary names a save tries are known.
class CountingEntropy : public platform::EntropySource {
public:
    bool fill(void *out, size_t n) override {
        std::memset(out, 0, n);
        static_cast<uint8_t *>(out)[0] = m_next++;
        return true;
    }

private:
    uint8_t m_next = 0;
};

// Fills a file system: a filler file grows until the system refuses more.
void fillUp(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {}
    // The last partial page too.
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {}
    if (fd >= 0) close(fd);
}

} // namespace

TEST(SaveWhole, KilledSavesLeaveTheOldFileOrTheNewOneWhole) {
    testsupport::TempDir dir;
    const std::string path = dir.file("doc.xml");
    const std::string a(300000, 'a'), b(200000, 'b');
    ASSERT_TRUE(save(path, a));
    const std::string complaint = filesafety::killDuringSaves(
        25, [&](unsigned i) { (void)save(path, i % 2 ? a : b); },
        [&]() -> std::string {
            const std::string now = readFile(path);
            return now == a || now == b ? "" : "a file of " + std::to_string(now.size()) + " bytes";
        });
    EXPECT_EQ(complaint, "");
}

TEST(SaveWhole, PermissionsOfNewAndReplacedFiles) {
    filesafety::ScopedUmask mask(022);
    testsupport::TempDir dir;
    const std::string fresh = dir.file("fresh"), shared = dir.file("shared"), locked = dir.file("locked"),
                      secret = dir.file("secret");
    ASSERT_TRUE(save(fresh, "1"));
    EXPECT_EQ(modeOf(fresh), 0644);
    writeFile(shared, "old");
    chmod(shared.c_str(), 0640);
    ASSERT_TRUE(save(shared, "new"));
    EXPECT_EQ(modeOf(shared), 0640) << "a replaced file keeps its permissions";
    writeFile(locked, "old");
    chmod(locked.c_str(), 0444);
    ASSERT_TRUE(save(locked, "new"));
    EXPECT_EQ(modeOf(locked), 0644) << "a read-only file is made writable";
    EXPECT_EQ(readFile(locked), "new");
    // Secrets are the owner's alone, whatever the file they replace allowed.
    writeFile(secret, "old");
    chmod(secret.c_str(), 0644);
    const FilePiece piece{"cookie=1", 8};
    ASSERT_TRUE(saveFileWhole(secret.c_str(), &piece, 1, FileReaders::OwnerOnly, nullptr));
    EXPECT_EQ(modeOf(secret), 0600);
    ASSERT_TRUE(saveFileWhole(dir.file("new-secret").c_str(), &piece, 1, FileReaders::OwnerOnly, nullptr));
    EXPECT_EQ(modeOf(dir.file("new-secret")), 0600);
    EXPECT_EQ(namesIn(dir.path()), "fresh locked new-secret secret shared") << "no temporary file is left";
}

// A link planted at the target is replaced by the saved file, and an append refuses it: the file it
// points to is never written.
TEST(SaveWhole, ALinkAtTheTargetIsNeverFollowed) {
    testsupport::TempDir dir;
    const std::string victim = dir.file("victim"), link = dir.file("doc.xml");
    writeFile(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    _svLogger log;
    EXPECT_FALSE(appendToFile(link.c_str(), "more", 4, &log));
    EXPECT_NE(logText(log).find("Too many levels of symbolic links"), std::string::npos) << logText(log);
    ASSERT_TRUE(save(link, "saved"));
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(link), "saved");
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Whatever someone put at the temporary name a save picks (a link to another file, a hard link, a
// file of their own) is neither written through nor taken over: the save takes another name.
TEST(SaveWhole, APlantedTemporaryNameIsNeitherFollowedNorReused) {
    testsupport::TempDir dir;
    const std::string victim = dir.file("victim"), target = dir.file("jar.xml");
    const std::string firstTemp = dir.file(".jar.xml.0000000000000000.tmp");
    for (int planting = 0; planting < 3; ++planting) {
        SCOPED_TRACE(planting);
        writeFile(victim, "precious");
        unlink(firstTemp.c_str());
        if (planting == 0) {
            ASSERT_EQ(symlink(victim.c_str(), firstTemp.c_str()), 0);
        } else if (planting == 1) {
            ASSERT_EQ(link(victim.c_str(), firstTemp.c_str()), 0);
        } else {
            writeFile(firstTemp, "theirs");
        }
        CountingEntropy counting;
        platform::ScopedEntropySource scoped(&counting);
        const FilePiece piece{"sid=secret", 10};
        ASSERT_TRUE(saveFileWhole(target.c_str(), &piece, 1, FileReaders::OwnerOnly, nullptr));
        EXPECT_EQ(readFile(target), "sid=secret");
        EXPECT_EQ(readFile(victim), "precious");
        EXPECT_EQ(readFile(firstTemp), planting == 2 ? "theirs" : "precious");
    }
}

// Two processes appending at once: every line arrives whole, none overwritten or split, whether it
// goes in as one piece or as several.
TEST(Append, TwoProcessesKeepEveryLine) {
    filesafety::ScopedUmask mask(022);
    testsupport::TempDir dir;
    const std::string path = dir.file("session.log");
    constexpr int kLines = 3000;
    const std::string filler(60, '.');
    ASSERT_TRUE(filesafety::runChildrenAtOnce(2, [&](int child) {
        for (int i = 0; i < kLines; ++i) {
            const std::string line = "<" + std::to_string(child) + ":" + std::to_string(i) + filler + ">\n";
            if (i % 2) {
                if (!appendToFile(path.c_str(), line.data(), static_cast<uint32_t>(line.size()), nullptr)) return false;
            } else {
                const FilePiece pieces[3] = {
                    {line.data(), 3}, {line.data() + 3, static_cast<uint32_t>(line.size() - 5)}, {">\n", 2}};
                if (!appendPiecesToFile(path.c_str(), pieces, 3, nullptr)) return false;
            }
        }
        return true;
    }));
    std::istringstream lines(readFile(path));
    int next[2] = {0, 0}, whole = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t colon = line.find(':');
        if (line.size() < 4 || line[0] != '<' || line.back() != '>' || colon != 2) continue;
        const int child = line[1] - '0';
        if ((child != 0 && child != 1) ||
            line != "<" + std::to_string(child) + ":" + std::to_string(next[child]) + filler + ">")
            continue;
        ++next[child];
        ++whole;
    }
    EXPECT_EQ(whole, 2 * kLines);
    EXPECT_EQ(modeOf(path), 0600) << "a transcript is its owner's alone";
}

// On a full file system and then a read-only one, a save fails with the system's reason, the old
// file stays as it was and no temporary file is left. An append fails with the reason too (what
// fitted of it stays: appends from other processes may follow it).
TEST(SaveWhole, AFullOrReadOnlyFileSystemLeavesTheOldFile) {
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        256,
        [](const std::string &mount) -> std::string {
            const std::string path = mount + "/doc.xml", big(64 * 1024, 'n');
            if (!save(path, "old content")) return "the first save failed";
            fillUp(mount + "/filler");
            std::string complaints;
            const auto expectFailure = [&](const char *when, bool ok, _svLogger &log, const char *reason) {
                if (ok) complaints += std::string(when) + ": the call succeeded\n";
                if (logText(log).find(reason) == std::string::npos)
                    complaints += std::string(when) + ": no reason in the log:\n" + logText(log) + "\n";
                if (namesIn(mount) != "doc.xml filler") complaints += std::string(when) + ": " + namesIn(mount) + "\n";
            };
            _svLogger full, fullAppend, readOnly;
            expectFailure("full", save(path, big, &full), full, "No space left on device");
            if (readFile(path) != "old content") complaints += "full: the old file changed\n";
            expectFailure("full append", appendToFile(path.c_str(), big.data(), 65536, &fullAppend), fullAppend,
                          "No space left on device");
            const std::string before = readFile(path);
            if (!filesafety::remountReadOnly(mount)) return std::string("cannot remount: ") + std::strerror(errno);
            expectFailure("read-only", save(path, "new", &readOnly), readOnly, "Read-only file system");
            if (readFile(path) != before) complaints += "read-only: the old file changed\n";
            return complaints;
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(outcome, "");
}
