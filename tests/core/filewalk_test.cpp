// The one path every file writer takes to its target: a link another user planted in a sticky
// folder anyone may write to refused wherever it stands in the path and whichever writer meets it,
// a link swapped in for the name while a writer runs never followed, another user's file in such
// a folder never written, and the names that stand for an open descriptor (/dev/stdout,
// /proc/self/fd/N) written through where that descriptor writes.
#include "sdk/core/filewalk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>

#include "common/codectest.h"
#include "common/filesafety.h"
#include "common/testsupport.h"
#include "sdk/core/files.h"
#include "sdk/core/logger.h"

using namespace sarvik;
using codectest::logText;
using filesafety::namesIn;
using testsupport::readFile;
using testsupport::writeFile;

namespace {

constexpr uid_t kOtherUser = 65534;

// The writers that take a path, each writing `text` there.
struct Writer {
    const char *name;
    std::function<bool(const std::string &, const std::string &, LogBase *)> write;
};

const Writer kWriters[] = {
    {"saveFileWhole",
     [](const std::string &path, const std::string &text, LogBase *log) {
         const FilePiece piece{text.data(), static_cast<uint32_t>(text.size())};
         return saveFileWhole(path.c_str(), &piece, 1, FileReaders::OwnerOnly, log);
     }},
    {"appendPiecesToFile",
     [](const std::string &path, const std::string &text, LogBase *log) {
         const FilePiece piece{text.data(), static_cast<uint32_t>(text.size())};
         return appendPiecesToFile(path.c_str(), &piece, 1, log);
     }},
    {"FileReplacement::beginAppending",
     [](const std::string &path, const std::string &text, LogBase *log) {
         FileReplacement file;
         return file.beginAppending(path.c_str(), log) && file.write(text.data(), text.size(), log) && file.commit(log);
     }},
    {"openHandleForAppend",
     [](const std::string &path, const std::string &text, LogBase *log) {
         SarvikHandle h;
         int kind = 0;
         return openHandleForAppend(h, path.c_str(), &kind, log) &&
                h.writeBytes(text.data(), text.size(), nullptr, log);
     }},
};

// A sticky folder anyone may write to, as /tmp is, and a folder of root's beside it.
struct StickyFixture {
    testsupport::TempDir dir;
    std::string sticky = dir.file("sticky"), victim = dir.file("victim");
    StickyFixture() {
        EXPECT_EQ(chmod(dir.path().c_str(), 0711), 0); // other users reach the sticky folder
        EXPECT_EQ(mkdir(sticky.c_str(), 0700), 0);
        EXPECT_EQ(chmod(sticky.c_str(), 01777), 0);
        EXPECT_EQ(mkdir(victim.c_str(), 0700), 0);
    }
    // A link made by `owner` in the sticky folder.
    void plant(const std::string &name, const std::string &to, uid_t owner) const {
        const std::string link = sticky + "/" + name;
        EXPECT_EQ(symlink(to.c_str(), link.c_str()), 0);
        EXPECT_EQ(lchown(link.c_str(), owner, owner), 0);
    }
};

} // namespace

// A link in the middle of the path counts as one at its end: another user's link to a folder in
// a sticky folder leads no writer into that folder; the saver's own link does.
TEST(WalkedPath, ALinkInAMiddleComponentFollowsTheStickyRule) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root makes a link another user owns";
    StickyFixture f;
    f.plant("evil", f.victim, kOtherUser);
    f.plant("mine", f.victim, 0);
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        _svLogger refused, followed;
        EXPECT_FALSE(w.write(f.sticky + "/evil/secret", "root's secret", &refused));
        EXPECT_NE(
            logText(refused).find("A link that another user made in a folder anyone may write to is not followed."),
            std::string::npos)
            << logText(refused);
        EXPECT_EQ(namesIn(f.victim), "");
        EXPECT_TRUE(w.write(f.sticky + "/mine/secret", "root's secret", &followed)) << logText(followed);
        EXPECT_EQ(readFile(f.victim + "/secret"), "root's secret");
        ASSERT_EQ(unlink((f.victim + "/secret").c_str()), 0);
    }
    EXPECT_EQ(namesIn(f.sticky), "evil mine");
}

// Another process swaps the name between a file of its own and a link to root's file, as fast as
// it can, while root appends to the name again and again: root's file is never written, whatever
// instant the swap falls on.
TEST(WalkedPath, ANameSwappedForALinkIsNeverFollowed) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root makes a link another user owns";
    StickyFixture f;
    const std::string secret = f.victim + "/root.log", name = f.sticky + "/shared.log";
    writeFile(secret, "root's own");
    // The name is the other user's from the start: a file root made there would end the race.
    writeFile(name, "");
    ASSERT_EQ(chown(name.c_str(), kOtherUser, kOtherUser), 0);
    const std::string link = f.sticky + "/.link", file = f.sticky + "/.file";
    const pid_t swapper = fork();
    if (swapper == 0) {
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(2);
        for (;;) {
            (void)symlink(secret.c_str(), link.c_str());
            (void)rename(link.c_str(), name.c_str());
            const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd >= 0) close(fd);
            (void)rename(file.c_str(), name.c_str());
        }
    }
    ASSERT_GT(swapper, 0);
    for (int round = 0; round < 600 && readFile(secret) == "root's own"; ++round) {
        // The appenders: a save would replace the other's file with root's, which the other may
        // not rename over, and end the race.
        const Writer &w = kWriters[1 + round % 3];
        _svLogger log;
        (void)w.write(name, "+line", &log);
    }
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    EXPECT_EQ(readFile(secret), "root's own");
}

// In a sticky folder anyone may write to, a file another user made is theirs: no writer of root's
// writes into it or replaces it with root's content (which would give them root's secret, or a
// file of root's content they may rewrite). The folder owner's file, and root's own, are written.
TEST(WalkedPath, AnotherUsersFileInAStickyFolderIsNotWritten) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root saves over a file another user made";
    StickyFixture f;
    const std::string theirs = f.sticky + "/cookies.txt";
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        writeFile(theirs, "theirs");
        ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
        _svLogger log;
        EXPECT_FALSE(w.write(theirs, "root's secret", &log));
        EXPECT_NE(logText(log).find("another user's in a folder anyone may write to"), std::string::npos)
            << logText(log);
        EXPECT_EQ(readFile(theirs), "theirs");
        struct stat st {};
        ASSERT_EQ(stat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOtherUser);
        ASSERT_EQ(chown(theirs.c_str(), 0, 0), 0);
        EXPECT_TRUE(w.write(theirs, "+root", &log)) << logText(log);
        ASSERT_EQ(unlink(theirs.c_str()), 0);
    }
}

// A name for a descriptor that is not this process's to write (one opened read-only, or another
// process's) leads to its file anew: a save there leaves the new content alone, as a shell's >
// would, never its start over the old file's tail.
TEST(WalkedPath, ANameForADescriptorNotSharedIsWrittenWhole) {
    testsupport::TempDir dir;
    const std::string file = dir.file("held.txt");
    writeFile(file, "the old content, longer than the new");
    const int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const std::string &name : {"/dev/fd/" + std::to_string(fd), "/proc/self/fd/" + std::to_string(fd)}) {
        SCOPED_TRACE(name);
        _svLogger log;
        EXPECT_TRUE(kWriters[0].write(name, "new", &log)) << logText(log);
        EXPECT_EQ(readFile(file), "new");
        writeFile(file, "the old content, longer than the new");
    }
    close(fd);
}

// A save or an append to /dev/stdout (and to /proc/self/fd/1 and /dev/fd/1) of a program whose
// output goes to a file writes where that output stands: what came before stays, and what the program writes
// after follows the save. With >> the same, at the end.
TEST(WalkedPath, ANameForAnOpenDescriptorIsWrittenThrough) {
    testsupport::TempDir dir;
    const std::string out = dir.file("out.txt");
    for (const char *name : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
        for (const bool appending : {false, true}) {
            for (const Writer &w : {kWriters[0], kWriters[2]}) {
                SCOPED_TRACE(std::string(name) + (appending ? " >> " : " > ") + w.name);
                writeFile(out, appending ? "held\n" : "");
                const std::string outcome = filesafety::inChild([&]() -> std::string {
                    const int fd = open(out.c_str(), O_WRONLY | (appending ? O_APPEND : 0));
                    if (fd < 0 || dup2(fd, 1) != 1) return "cannot redirect";
                    if (write(1, "before\n", 7) != 7) return "cannot write before";
                    _svLogger log;
                    if (!w.write(name, "0123456789", &log)) return logText(log);
                    if (write(1, "after\n", 6) != 6) return "cannot write after";
                    return "";
                });
                EXPECT_EQ(outcome, "");
                EXPECT_EQ(readFile(out), std::string(appending ? "held\n" : "") + "before\n0123456789after\n");
            }
        }
    }
}

// A name free when the writer began, at which another user puts a file of theirs before the
// commit: root neither replaces that file nor appends to it. A file of root's own put there is
// written.
TEST(WalkedPath, AFilePutAtAFreeNameByAnotherUserIsNotWritten) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root makes a file another user's";
    StickyFixture f;
    const std::string name = f.sticky + "/session.log";
    for (const bool append : {false, true}) {
        for (const uid_t owner : {kOtherUser, uid_t{0}}) {
            SCOPED_TRACE(std::string(append ? "append" : "save") + (owner ? ", another user's" : ", root's own"));
            _svLogger log;
            FileReplacement file;
            ASSERT_TRUE(append ? file.beginAppending(name.c_str(), &log)
                               : file.begin(name.c_str(), ReplaceOptions{FileReaders::OwnerOnly}, &log))
                << logText(log);
            ASSERT_TRUE(file.write("root's secret", 13, &log));
            writeFile(name, "put there");
            ASSERT_EQ(chown(name.c_str(), owner, owner), 0);
            EXPECT_EQ(file.commit(&log), owner == 0) << logText(log);
            const std::string written = append ? "put thereroot's secret" : "root's secret";
            EXPECT_EQ(readFile(name), owner == 0 ? written : "put there");
            if (owner != 0) {
                EXPECT_NE(logText(log).find("another user's"), std::string::npos) << logText(log);
            }
            ASSERT_EQ(unlink(name.c_str()), 0);
        }
    }
    EXPECT_EQ(namesIn(f.sticky), "");
}

// ".." after a link is the folder above where the link leads, as the system takes it, for the
// writers that put the path right for the system's file names first too.
TEST(WalkedPath, DotsAfterALinkAreTakenAsTheSystemTakesThem) {
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("a/b").c_str(), 0700), 0);
    ASSERT_EQ(symlink("a/b", dir.file("link").c_str()), 0);
    const std::string path = dir.file("link/../ticket.txt"); // a/ticket.txt, as a shell's > writes
    using Write = bool (*)(const char *, const void *, uint32_t, LogBase *);
    for (const Write write : {Write{writeFileX}, Write{appendToFile}}) {
        _svLogger log;
        EXPECT_TRUE(write(path.c_str(), "x", 1, &log)) << logText(log);
        EXPECT_EQ(readFile(dir.file("a/ticket.txt")), "x");
        EXPECT_EQ(unlink(dir.file("a/ticket.txt").c_str()), 0);
    }
    EXPECT_EQ(namesIn(dir.path()), "a link");
}

// A path that ends in a folder's form ("/", "/.", "/..") names a folder, as the system reads it,
// even where its last name is a file (or a link that ends so): no writer writes the file.
TEST(WalkedPath, APathInAFoldersFormIsNoFile) {
    testsupport::TempDir dir;
    const std::string file = dir.file("ticket.pdf");
    ASSERT_EQ(symlink("ticket.pdf/.", dir.file("dotted").c_str()), 0);
    for (const std::string &path : {file + "/", file + "/.", file + "/..", dir.file("dotted"), dir.path() + "/."}) {
        for (const Writer &w : kWriters) {
            SCOPED_TRACE(path + " " + w.name);
            writeFile(file, "kept");
            _svLogger log;
            EXPECT_FALSE(w.write(path, "written", &log));
            EXPECT_EQ(readFile(file), "kept");
        }
    }
    EXPECT_EQ(namesIn(dir.path()), "dotted ticket.pdf");
}

// In a PID namespace of its own under the machine's /proc (where /proc/self is not getpid()'s
// number), /dev/stdout is still known as the process's own output: earlier output stays.
TEST(WalkedPath, OwnDescriptorsAreKnownInAPidNamespace) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root makes a PID namespace";
    testsupport::TempDir dir;
    const std::string out = dir.file("out.txt");
    writeFile(out, "");
    const std::string outcome = filesafety::inChild([&]() -> std::string {
        if (unshare(CLONE_NEWPID) != 0) return std::string("skip: ") + std::strerror(errno);
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(out.c_str(), O_WRONLY);
            if (fd < 0 || dup2(fd, 1) != 1 || write(1, "before\n", 7) != 7) _exit(2);
            _svLogger log;
            _exit(kWriters[0].write("/dev/stdout", "0123456789", &log) && write(1, "after\n", 6) == 6 ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child) return "cannot run the child";
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the save failed";
    });
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(readFile(out), "before\n0123456789after\n");
}
