/*
 * Exercises file opening, handles, reads at an offset and whole-file writes against real files in
 * a temporary folder made for each test. Opens report through a returned handle, an error kind and
 * a log, and the tests check these together, since one kind can stand for several Windows error
 * codes. A manual clock replaces the real one where opens are refused, so the retry waits can be
 * added up exactly. Two tests fork: one needs a lock held by another process, the other a user
 * whom permission bits really stop.
 */
#include "sdk/core/files.h"

#include <cstdio>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/codectest.h"
#include "common/testsupport.h"
#include "platform/os/clock.h"
#include "platform/os/files.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/logger.h"

using namespace sarvik;
using codectest::logText;
using testsupport::writeFile;

namespace {

// Another process that holds an exclusive flock on a file until it is killed with its group.
class FlockHolder {
public:
    // Returns once the lock is held or the child has failed. The child's output goes into a pipe,
    // and the shell echoes "locked" only after flock has the lock, so the blocking read doubles as
    // the wait.
    explicit FlockHolder(const std::string &path) {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            setpgid(0, 0); // its own group, so the shell and sleep beneath it go with it
            dup2(fds[1], 1);
            close(fds[0]);
            execlp("flock", "flock", "-x", path.c_str(), "-c", "echo locked; exec sleep 60",
                   static_cast<char *>(nullptr));
            // Reached only if flock could not be started; _exit keeps the child from running the
            // test program's exit handlers or flushing its copied buffers.
            _exit(127);
        }
        // The parent's copy of the write end must go first, or a child that dies without output
        // would never give end of file and the read would block for good.
        close(fds[1]);
        char c = 0;
        m_ready = read(fds[0], &c, 1) == 1 && c == 'l';
        close(fds[0]);
    }
    ~FlockHolder() {
        // If the pipe or the fork failed, m_pid is still -1, and kill(-m_pid) would signal process
        // 1.
        if (m_pid > 0) {
            // A negative pid addresses the whole group; waitpid then reaps the direct child so
            // that no zombie stays.
            kill(-m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool ready() const { return m_ready; }

private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

} // namespace

TEST(OpenRules, ReadNeedsFileReadWriteCreatesWriteTruncates) {
    testsupport::TempDir dir;
    std::string path = dir.file("a.txt");
    int kind = -1;
    _svLogger log;
    EXPECT_EQ(openForReadWin32(path.c_str(), false, true, &kind, &log), nullptr);
    EXPECT_EQ(kind, kFileErrNotFound);
    EXPECT_NE(logText(log).find("windowsError: 2"), std::string::npos);
    // A missing folder gives the same kind as a missing file.
    EXPECT_EQ(openForReadWin32(dir.file("missing/x").c_str(), false, true, &kind, nullptr), nullptr);
    EXPECT_EQ(kind, kFileErrNotFound);

    SarvikHandle *h = openForReadWriteWin32(path.c_str(), false, true, &kind, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kind, kFileErrNone);
    EXPECT_TRUE(h->writeBytes("hello", 5, nullptr, nullptr));
    delete h;

    h = openForReadWriteWin32(path.c_str(), false, true, &kind, nullptr); // no truncation
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fileSize64(nullptr), 5);
    delete h;

    h = openForAppendWin32(path.c_str(), false, true, &kind, nullptr);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->getPosition(nullptr), 5);
    // Every write goes at the end, wherever the position was left (another writer may have grown it).
    EXPECT_TRUE(h->seekAbsolute(1, nullptr));
    // The result "hello!" proves the append: a write at position 1 would have left "h!llo".
    EXPECT_TRUE(h->writeBytes("!", 1, nullptr, nullptr));
    delete h;
    EXPECT_EQ(testsupport::readFile(path), "hello!");

    h = openForWriteWin32(path.c_str(), false, true, &kind, nullptr); // truncates
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->fileSize64(nullptr), 0);
    delete h;

    // The folder exists, so the kind is access denied, not "not found".
    EXPECT_EQ(openForReadWin32(dir.path().c_str(), false, true, &kind, nullptr), nullptr); // a folder
    EXPECT_EQ(kind, kFileErrAccessDenied);
    _svLogger empty;
    EXPECT_EQ(openFileWin32("", true, false, false, false, false, true, &kind, empty), nullptr);
    EXPECT_NE(logText(empty).find("openFileWin32: file path is empty."), std::string::npos);
}

TEST(OpenRules, ExclusiveOpensExcludeEachOther) {
    platform::ManualClock clock;
    platform::ScopedClock use(&clock);
    testsupport::TempDir dir;
    std::string path = dir.file("x");
    writeFile(path, "data");
    int kind = 0;
    SarvikHandle *shared = openForReadWin32(path.c_str(), false, true, &kind, nullptr);
    ASSERT_NE(shared, nullptr);
    SarvikHandle *second = openForReadWin32(path.c_str(), false, true, &kind, nullptr);
    EXPECT_NE(second, nullptr); // shared opens coexist
    delete second;
    // The lock conflict counts even between two handles of one process. Both shared handles must
    // be closed before the exclusive open further down can succeed.
    EXPECT_EQ(openForReadWin32(path.c_str(), true, true, &kind, nullptr), nullptr);
    EXPECT_EQ(kind, kFileErrAccessDenied);
    delete shared;
    SarvikHandle *excl = openForReadWin32(path.c_str(), true, true, &kind, nullptr);
    EXPECT_NE(excl, nullptr);
    delete excl;
}

TEST(OpenRules, SharingViolationFromAnotherProcessIsRetriedThenReported) {
    if (!testsupport::haveProgram("flock")) SKIP_OR_FAIL() << "flock (util-linux) not installed";
    testsupport::TempDir dir;
    std::string path = dir.file("held.txt");
    writeFile(path, "content the holder keeps");
    FlockHolder holder(path);
    // Without the lock in place the open below would succeed, and the test would prove nothing
    // about retries.
    ASSERT_TRUE(holder.ready());

    platform::ManualClock clock(1000);
    platform::ScopedClock use(&clock);
    _svLogger log;
    int kind = 0;
    EXPECT_EQ(openFileWin32(path.c_str(), false, true, false, false, false, true, &kind, log), nullptr);
    EXPECT_EQ(kind, kFileErrAccessDenied);
    // Four attempts have three waits between them: 1000 + 3 * 50 = 1150.
    EXPECT_EQ(clock.nowMs(), 1150u); // four attempts, 50 ms apart
    std::string t = logText(log);
    EXPECT_NE(t.find("Failed to open file (3)"), std::string::npos);
    // The log carries the sharing violation, 32, while the kind only says access denied.
    EXPECT_NE(t.find("windowsError: 32"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(path), "content the holder keeps"); // the refused write truncated nothing

    // The read/write open retries once more after 25 ms.
    _svLogger log2;
    EXPECT_EQ(openForReadWriteWin32(path.c_str(), false, true, &kind, &log2), nullptr);
    // One full round of waits (150), the pause (25) and a second full round (150) end at 1475.
    EXPECT_EQ(clock.nowMs(), 1150u + 150 + 25 + 150);
    EXPECT_NE(logText(log2).find("Retry after access was denied..."), std::string::npos);
}

// Tests run as root, where permission bits stop nothing; a child that drops to an ordinary user
// meets the read-only file as any user would.
TEST(OpenRules, ReadOnlyFileIsMadeWritableAndReopened) {
    testsupport::TempDir dir;
    // Open to everyone, so that the child can create its file here after giving up root.
    chmod(dir.path().c_str(), 0777);
    std::string path = dir.file("ro.txt");
    // Dropping root cannot be undone, so it happens in a child. Each failing step there has its
    // own exit code, which the parent turns into a skip (10) or a failure.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is dropped, the process may no longer change its
        // group.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
        // Mode 0444 governs later opens, not this one, so creating the file with write access
        // still works.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0444);
        if (fd < 0) _exit(11);
        close(fd);
        if (access(path.c_str(), W_OK) == 0) _exit(12); // still writable: nothing to test
        int kind = 0;
        LogNull quiet;
        SarvikHandle *h = openForWriteWin32(path.c_str(), false, true, &kind, &quiet);
        if (!h) _exit(13);
        bool ok = h->writeBytes("ok", 2, nullptr, nullptr);
        delete h;
        _exit(ok ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10) SKIP_OR_FAIL() << "cannot switch to an unprivileged user here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testsupport::readFile(path), "ok");
}

// A 32-bit size is unsigned: files of 2 to 4 GiB have one.
TEST(Handle, Size32OfFilesBetween2And4GiB) {
    testsupport::TempDir dir;
    const std::string path = dir.file("sparse.bin");
    // As a signed 32-bit number these sizes are negative: 2 GiB + 1 reads as -2147483647 and
    // 0xFFFFFFFE as -2. The last stays clear of -1, the handle's failure value, and casting back
    // to unsigned restores the size.
    for (uint64_t size : {(2ull << 30) + 1, 3ull << 30, 0xFFFFFFFEull}) {
        int kind = 0;
        SarvikHandle *h = openForReadWriteWin32(path.c_str(), false, true, &kind, nullptr);
        ASSERT_NE(h, nullptr);
        // Here truncate lengthens the file without writing data, so gigabytes cost almost no disk
        // space.
        ASSERT_TRUE(h->truncate(size, nullptr));
        EXPECT_EQ(static_cast<uint32_t>(h->fileSize32(nullptr)), size);
        delete h;
        bool ok = false;
        // The path form reports failure through ok, so its result needs no reserved value.
        EXPECT_EQ(fileSize32(path.c_str(), nullptr, &ok), size);
        EXPECT_TRUE(ok) << size;
    }
}

TEST(Handle, PositionsAndSizesPast4GiBOnASparseFile) {
    testsupport::TempDir dir;
    std::string path = dir.file("sparse.bin");
    const uint64_t big = 5ull << 30;
    const uint64_t pos = (4ull << 30) + 10;
    int kind = 0;
    SarvikHandle *h = openForReadWriteWin32(path.c_str(), false, true, &kind, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(h->truncate(big, nullptr));
    EXPECT_EQ(h->getPosition(nullptr), static_cast<int64_t>(big)); // truncation leaves the position at the end
    EXPECT_EQ(h->fileSize64(nullptr), static_cast<int64_t>(big));
    _svLogger log;
    EXPECT_EQ(h->fileSize32(&log), -1); // does not fit: a failure, not a truncated number
    EXPECT_NE(logText(log).find("Failed to get file size (32)"), std::string::npos);
    ASSERT_TRUE(h->seekAbsolute(pos, nullptr));
    ASSERT_TRUE(h->writeBytes("abc", 3, nullptr, nullptr));
    EXPECT_EQ(h->getPosition(nullptr), static_cast<int64_t>(pos + 3));
    // big - pos is 1 GiB - 10 = 1073741814; counted back from 5368709120 it lands on 4294967306,
    // which is pos.
    ASSERT_TRUE(h->seekRelative(-static_cast<int64_t>(big - pos), true, nullptr)); // from the end, beyond 32 bits
    EXPECT_EQ(h->getPosition(nullptr), static_cast<int64_t>(pos));
    // One byte on from "a" is "b"; the read below confirms that the relative move started from the
    // current position.
    ASSERT_TRUE(h->seekRelative(1, false, nullptr));
    char c = 0;
    uint32_t got = 0;
    bool eof = false;
    ASSERT_TRUE(h->readBytes(&c, 1, &got, &eof, nullptr));
    EXPECT_EQ(c, 'b');
    // Cuts off the "c", leaving "ab" as the last two bytes for the reads by offset below.
    ASSERT_TRUE(h->truncate(pos + 2, nullptr));
    delete h;

    bool ok = false;
    EXPECT_EQ(fileSize64(path.c_str(), nullptr, &ok), pos + 2);
    EXPECT_TRUE(ok);
    // The size is 4 GiB + 12. A plain cut to 32 bits would return 12 as if valid; instead the
    // result is 0 and ok is false.
    EXPECT_EQ(fileSize32(path.c_str(), nullptr, &ok), 0u);
    EXPECT_FALSE(ok);

    FileAccess fa;
    ASSERT_TRUE(fa.open(path.c_str(), false, nullptr));
    DataBuffer out;
    LogNull quiet;
    ASSERT_TRUE(fa.readAt(pos, 2, out, quiet));
    EXPECT_TRUE(out.equalsBytes("ab", 2));
    // Goes back to the start after a read near the end; the hole there, never written, reads as
    // zeros.
    ASSERT_TRUE(fa.readAt(0, 4, out, quiet));
    EXPECT_TRUE(out.equalsBytes("\0\0\0\0", 4));
    _svLogger log2;
    // Only two bytes follow pos, and a partial result counts as failure here, unlike with readFull
    // on a handle.
    EXPECT_FALSE(fa.readAt(pos, 3, out, log2));
    EXPECT_NE(logText(log2).find("File access error: did not read full requested amount of data."), std::string::npos);
}

TEST(FileAccessTest, ShortReadLeavesThePositionWhereTheFileReallyIs) {
    testsupport::TempDir dir;
    std::string path = dir.file("grow.bin");
    ASSERT_TRUE(writeFileX(path.c_str(), "0123456789", 10, nullptr));
    FileAccess fa;
    ASSERT_TRUE(fa.open(path.c_str(), false, nullptr));
    DataBuffer out;
    LogNull quiet;
    // Two of the ten bytes arrive, so the file really stands at 10, not at 8 + 10 = 18.
    EXPECT_FALSE(fa.readAt(8, 10, out, quiet)); // only "89" is there
    FILE *f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("ABCDEFGHIJ", f);
    std::fclose(f);
    // The file now has 20 bytes. A reader that believed it already stood at 18 would skip the seek
    // and return "AB" from offset 10.
    ASSERT_TRUE(fa.readAt(18, 2, out, quiet));
    EXPECT_TRUE(out.equalsBytes("IJ", 2));
}

TEST(Handle, ReadsWritesAndClosedHandles) {
    testsupport::TempDir dir;
    std::string path = dir.file("70k.bin");
    std::string data(70000, 'q');
    ASSERT_TRUE(writeFileX(path.c_str(), data.data(), static_cast<uint32_t>(data.size()), nullptr));
    SarvikHandle h;
    int kind = 0;
    ASSERT_TRUE(openHandleForRead(h, path.c_str(), false, &kind, nullptr));
    std::string buf(200000, '\0');
    uint32_t got = 0;
    bool eof = false;
    // Reaching the end early is not an error for readFull: it returns true with the 70000 bytes it
    // got and sets eof.
    EXPECT_TRUE(h.readFull(&buf[0], 200000, &got, &eof, nullptr));
    EXPECT_EQ(got, 70000u);
    EXPECT_TRUE(eof);
    EXPECT_EQ(h.fileSize32(nullptr), 70000);

    SarvikHandle other;
    // The open file moves to the other handle and h is left closed, which the failing calls below
    // rely on.
    other.takeOver(h);
    EXPECT_FALSE(h.isOpen());
    EXPECT_TRUE(other.isOpen());
    other.close();

    _svLogger log;
    EXPECT_FALSE(h.readBytes(&buf[0], 1, &got, &eof, &log));
    // The null buffer is reported as such even though the handle is closed too.
    EXPECT_FALSE(h.readBytes(nullptr, 1, &got, &eof, &log));
    EXPECT_FALSE(h.writeBytes("x", 1, nullptr, &log));
    EXPECT_EQ(h.getPosition(nullptr), -1);
    EXPECT_EQ(h.fileSize64(nullptr), -1);
    EXPECT_FALSE(h.seekAbsolute(0, nullptr));
    std::string t = logText(log);
    for (const char *msg : {"No file is open.", "NULL buf or bufSize", "Failed to write because file is not open."})
        EXPECT_NE(t.find(msg), std::string::npos) << msg;

    // The stream form of the handle.
    FILE *f = openFileStream(path.c_str(), "rb", nullptr);
    ASSERT_NE(f, nullptr);
    SarvikHandle s;
    s.adoptStream(f);
    EXPECT_EQ(s.fileSize64(nullptr), 70000);
    // 70000 - 10 = 69990, so the next read asks for 100 bytes and finds 10 before the end.
    EXPECT_TRUE(s.seekRelative(-10, true, nullptr));
    EXPECT_EQ(s.getPosition(nullptr), 69990);
    EXPECT_TRUE(s.readFull(&buf[0], 100, &got, &eof, nullptr));
    EXPECT_EQ(got, 10u);
    EXPECT_TRUE(eof);
    _svLogger slog;
    EXPECT_EQ(openFileStream(dir.file("none").c_str(), "rb", &slog), nullptr);
    EXPECT_NE(logText(slog).find("Failed to open file. (1)"), std::string::npos);
}

TEST(WholeFile, WriteAppendAndHeader) {
    testsupport::TempDir dir;
    std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
    // The length decides, not the text: zero bytes still create an empty file here, while a
    // zero-byte append creates nothing.
    EXPECT_TRUE(writeFileX(a.c_str(), "x", 0, nullptr));
    struct stat st {};
    EXPECT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_TRUE(appendToFile(b.c_str(), "x", 0, nullptr));
    EXPECT_NE(stat(b.c_str(), &st), 0); // not created
    EXPECT_TRUE(appendToFile(b.c_str(), "one", 3, nullptr));
    EXPECT_TRUE(appendToFile(b.c_str(), "two", 3, nullptr));
    EXPECT_EQ(testsupport::readFile(b), "onetwo");
    EXPECT_TRUE(writeFileWithHeader(c.c_str(), "HDR", 3, "body", 4, nullptr));
    EXPECT_EQ(testsupport::readFile(c), "HDRbody");
    // Replaces the longer "HDRbody" completely; no tail of it may follow "new".
    EXPECT_TRUE(writeFileUtf8(c.c_str(), "new", 3, nullptr));
    EXPECT_EQ(testsupport::readFile(c), "new");
    _svLogger log;
    // Missing folders on the way are not created, so the write fails.
    EXPECT_FALSE(writeFileX(dir.file("no/such/dir/f").c_str(), "x", 1, &log));
    EXPECT_NE(logText(log).find("Failed to write complete file (7)"), std::string::npos);
    EXPECT_FALSE(writeFileX("", "x", 1, nullptr));
}
