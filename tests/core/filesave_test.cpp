// Files saved whole or not at all, and appends that never overwrite each other: savers killed at
// random instants and what they left, two processes appending at once, a full and then read-only
// file system of the test's own, one without /proc, links at the target (written through, unless
// planted by another user in a sticky folder) or at the temporary names, FIFOs, devices and links
// to pipes written in place, a pipe whose reader leaves, a folder that takes no new file (on a full
// disk too), a path near PATH_MAX, and the permissions, access list, extended attributes and owner
// of what a save leaves and of its temporary file while it is written; a failed append's commit
// (full disk, file-size limit, a FIFO put at the name) and what it takes back.
#include "sdk/core/files.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/codectest.h"
#include "common/filesafety.h"
#include "common/testsupport.h"
#include "sdk/core/fileroom.h"
#include "sdk/core/logger.h"
#include "sdk/core/output.h"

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

bool isLink(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What a reader opened before the save (without waiting for a writer) finds once it is done.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// The first of the temporary names a save of `name` tries.
std::string firstTempName(const std::string &name) {
    return ".0.part-" + name;
}

// The names in a folder that begin with a dot (a save's temporary files), space-separated.
std::string dotNamesIn(const std::string &folder) {
    std::istringstream names(namesIn(folder));
    std::string out;
    for (std::string name; names >> name;)
        if (name[0] == '.') out += (out.empty() ? "" : " ") + name;
    return out;
}

// An extended attribute's value, "<none>" when the file has none of that name.
std::string attributeOf(const std::string &path, const char *name) {
    char value[4096];
    const ssize_t n = getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

// An access list as the kernel keeps it in system.posix_acl_access (or _default): version 2, then
// one entry per tag (the file's owner, a named user, its group, the mask, others) with its
// permission bits and its id.
struct AclEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
};
constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclMask = 0x10, kAclOther = 0x20;
constexpr uint32_t kAclNoId = 0xffffffffu;
constexpr char kAccessAcl[] = "system.posix_acl_access";

std::string accessList(std::initializer_list<AclEntry> entries) {
    std::string out;
    const auto put = [&out](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const AclEntry &e : entries) {
        put(e.tag, 2);
        put(e.permissions, 2);
        put(e.id, 4);
    }
    return out;
}

constexpr uid_t kNobody = 65534;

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
    // A save killed between naming its file and its rename leaves a copy: the next save removes it.
    ASSERT_TRUE(save(path, a));
    EXPECT_EQ(namesIn(dir.path()), "doc.xml");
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

// A link is written through: the file it finally names is replaced whole in its own folder and
// keeps its mode, and the links stay. A link to a folder, or to nothing, is refused and left as it
// was; an append goes through a link too.
TEST(SaveWhole, ALinkIsWrittenThrough) {
    filesafety::ScopedUmask mask(022);
    testsupport::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
    const std::string file = dir.file("real/cookies.txt"), link = dir.file("cookies.txt"), chain = dir.file("chain");
    writeFile(file, "old");
    chmod(file.c_str(), 0600);
    ASSERT_EQ(symlink("real/cookies.txt", link.c_str()), 0);
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);
    for (const std::string &through : {link, chain}) {
        SCOPED_TRACE(through);
        ASSERT_TRUE(save(through, "saved through " + through));
        EXPECT_TRUE(isLink(link) && isLink(chain));
        EXPECT_EQ(readFile(file), "saved through " + through);
        EXPECT_EQ(modeOf(file), 0600) << "the file keeps its mode";
    }
    EXPECT_TRUE(appendToFile(chain.c_str(), "+more", 5, nullptr));
    EXPECT_EQ(readFile(file), "saved through " + chain + "+more");
    EXPECT_EQ(namesIn(dir.path()), "chain cookies.txt real");
    EXPECT_EQ(namesIn(dir.file("real")), "cookies.txt") << "no temporary file is left";

    const std::string toFolder = dir.file("to-folder"), dangling = dir.file("dangling");
    ASSERT_EQ(symlink("real", toFolder.c_str()), 0);
    ASSERT_EQ(symlink("real/none", dangling.c_str()), 0);
    _svLogger folderLog, danglingLog;
    EXPECT_FALSE(save(toFolder, "x", &folderLog));
    EXPECT_NE(logText(folderLog).find("The link names a folder, which is not replaced by a file."), std::string::npos)
        << logText(folderLog);
    EXPECT_FALSE(save(dangling, "x", &danglingLog));
    EXPECT_NE(logText(danglingLog).find("No such file or directory"), std::string::npos) << logText(danglingLog);
    EXPECT_TRUE(isLink(toFolder) && isLink(dangling));
    EXPECT_EQ(namesIn(dir.file("real")), "cookies.txt");
}

// A FIFO, or a link to a pipe (what /dev/stdout is), is written where it is and stays what it was:
// its reader gets the bytes.
TEST(SaveInPlace, FifosAndLinksToPipesAreWrittenWhereTheyAre) {
    testsupport::TempDir dir;
    const std::string fifo = dir.file("fifo"), out = dir.file("stdout");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(save(fifo, "into the fifo"));
    EXPECT_EQ(drain(reader), "into the fifo");
    close(reader);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(pipeFds[1])).c_str(), out.c_str()), 0);
    EXPECT_TRUE(save(out, "to standard output"));
    close(pipeFds[1]);
    EXPECT_EQ(drain(pipeFds[0]), "to standard output");
    close(pipeFds[0]);
    EXPECT_TRUE(isLink(out));
    EXPECT_EQ(namesIn(dir.path()), "fifo stdout");
}

// A device node stays the device: the save goes to it (here the null device, made as /dev/null is).
TEST(SaveInPlace, ADeviceNodeStaysADevice) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root makes a device node";
    testsupport::TempDir dir;
    const std::string node = dir.file("null");
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
    const int probe = open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0)
        GTEST_SKIP() << "the temporary folder's file system does not open device nodes: " << std::strerror(errno);
    close(probe);
    _svLogger log;
    EXPECT_TRUE(save(node, "discarded", &log)) << logText(log);
    struct stat st {};
    ASSERT_EQ(lstat(node.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
    EXPECT_EQ(namesIn(dir.path()), "null");
}

// Whatever someone put at the temporary name a save picks (a link to another file, a hard link, a
// file of another user's) is neither written through nor taken over.
TEST(SaveWhole, APlantedTemporaryNameIsNeitherFollowedNorReused) {
    testsupport::TempDir dir;
    const std::string victim = dir.file("victim"), target = dir.file("jar.xml"),
                      firstTemp = dir.file(firstTempName("jar.xml"));
    for (int planting = 0; planting < 3; ++planting) {
        SCOPED_TRACE(planting);
        writeFile(victim, "precious");
        unlink(firstTemp.c_str());
        if (planting == 0) {
            ASSERT_EQ(symlink(victim.c_str(), firstTemp.c_str()), 0);
        } else if (planting == 1) {
            ASSERT_EQ(link(victim.c_str(), firstTemp.c_str()), 0);
        } else {
            if (geteuid() != 0) continue; // only root makes a file another user's
            writeFile(firstTemp, "theirs");
            ASSERT_EQ(chown(firstTemp.c_str(), kNobody, kNobody), 0);
        }
        const FilePiece piece{"sid=secret", 10};
        ASSERT_TRUE(saveFileWhole(target.c_str(), &piece, 1, FileReaders::OwnerOnly, nullptr));
        EXPECT_EQ(readFile(target), "sid=secret");
        EXPECT_EQ(readFile(victim), "precious");
        if (planting == 0) {
            EXPECT_TRUE(isLink(firstTemp));
        } else if (planting == 2) {
            EXPECT_EQ(readFile(firstTemp), "theirs");
        }
    }
}

// A file under one of the target's temporary names that no live save holds is what a killed save
// left: the next save removes it. One that a save in progress holds (by its lock), one of another
// target's, one of another user's, and names that merely look like the writer's (upper-case hex,
// which it never makes) are left alone.
TEST(SaveWhole, LeftoversOfKilledSavesAreRemoved) {
    testsupport::TempDir dir;
    const std::string target = dir.file("doc.xml");
    const std::string left = dir.file(".3.part-doc.xml"), lastLeft = dir.file(".7.part-doc.xml"),
                      live = dir.file(".0.part-doc.xml"), other = dir.file(".3.part-other.xml"),
                      upper = dir.file(".0123456789ABCDEF.part-doc.xml"), upperFixed = dir.file(".A.part-doc.xml");
    for (const std::string &name : {left, lastLeft, live, other, upper, upperFixed})
        writeFile(name, "copy");
    const int holder = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_SH), 0);
    std::string theirs;
    if (geteuid() == 0) {
        theirs = ".5.part-doc.xml ";
        writeFile(dir.file(".5.part-doc.xml"), "copy");
        ASSERT_EQ(chown(dir.file(".5.part-doc.xml").c_str(), kNobody, kNobody), 0);
    }
    ASSERT_TRUE(save(target, "new"));
    close(holder);
    EXPECT_EQ(namesIn(dir.path()),
              ".0.part-doc.xml .0123456789ABCDEF.part-doc.xml .3.part-other.xml " + theirs + ".A.part-doc.xml doc.xml");
    EXPECT_EQ(readFile(target), "new");
}

// As root a save keeps the owner and group of the file it replaces, through a link too; a secret's
// save (OwnerOnly) gives root's own file, never one the old owner may read.
TEST(SaveWhole, OwnerAndGroupAreKept) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root saves a file another user owns";
    testsupport::TempDir dir;
    const std::string file = dir.file("settings.xml"), link = dir.file("link.xml");
    writeFile(file, "old");
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_TRUE(save(link, "new"));
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const FilePiece piece{"secret", 6};
    ASSERT_TRUE(saveFileWhole(link.c_str(), &piece, 1, FileReaders::OwnerOnly, nullptr));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(file), "secret");
}

// A file the user may write in a folder the user may not: written in place, and the log says so.
// A file the user may not write there either fails with the system's reason and stays as it was.
TEST(SaveWhole, AFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("locked"), mine = folder + "/mine.xml", theirs = folder + "/theirs.xml";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(mine, "old content, longer than the new");
    writeFile(theirs, "theirs");
    ASSERT_EQ(chmod(theirs.c_str(), 0444), 0);
    const bool root = geteuid() == 0;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    if (root) {
        // The test drops to another user, as whom the folder is closed.
        ASSERT_EQ(chown(mine.c_str(), kNobody, kNobody), 0);
    } else {
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(mine.c_str(), &before), 0);
    ASSERT_TRUE(filesafety::runChildrenAtOnce(1, [&](int) {
        if (root && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) return false;
        _svLogger inPlace, refused;
        const bool saved = save(mine, "new", &inPlace);
        const bool refusedOk = !save(theirs, "new", &refused);
        return saved && logText(inPlace).find("it is written in place") != std::string::npos && refusedOk &&
               logText(refused).find("Permission denied") != std::string::npos;
    }));
    chmod(folder.c_str(), 0755);
    struct stat after {};
    ASSERT_EQ(stat(mine.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, written in place";
    EXPECT_EQ(readFile(mine), "new");
    EXPECT_EQ(readFile(theirs), "theirs");
    EXPECT_EQ(namesIn(folder), "mine.xml theirs.xml");
}

// A path a few bytes short of PATH_MAX saves and appends: the temporary name is taken within the
// folder, not as a longer path.
TEST(SaveWhole, APathNearPathMax) {
    testsupport::TempDir dir;
    std::string path = dir.path();
    const std::string component(200, 'd');
    while (path.size() + 1 + component.size() + 1 + 20 < PATH_MAX) {
        path += "/" + component;
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path.size();
    }
    path += "/" + std::string(PATH_MAX - 2 - path.size(), 'f');
    ASSERT_EQ(path.size(), static_cast<size_t>(PATH_MAX - 1));
    _svLogger log;
    EXPECT_TRUE(save(path, "deep", &log)) << logText(log);
    EXPECT_TRUE(save(path, "deeper", &log)) << logText(log);
    EXPECT_TRUE(appendToFile(path.c_str(), "!", 1, &log)) << logText(log);
    EXPECT_EQ(readFile(path), "deeper!");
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

// A commit of an append that fails takes back what it can: the file cut back to its size before
// the commit, a file the commit created removed, on a full file system and under a file-size
// limit alike (the limit in the test's own folder, where room reserved past the end of a file
// escapes it and the writes meet it); a FIFO put at the name while the content was held is refused
// at once, never waited on. Each case runs in a child, and a hang ends it by an alarm.
TEST(Append, AFailedCommitLeavesTheFileAsItWas) {
    struct Case {
        const char *name;
        const char *held; // the file's content before the append; null: no file
        bool full;        // the file system (a tmpfs of the test's own) is full at the commit
        bool sizeLimit;   // a file-size limit (SIGXFSZ ignored) stops the commit's writes
        bool fifo;        // a FIFO without a reader is put at the name before the commit
        const char *reason;
    };
    const Case cases[] = {
        {"a new file on a full file system", nullptr, true, false, false, "No space left on device"},
        {"a new file past the size limit", nullptr, false, true, false, "File too large"},
        {"a file past the size limit", "held part;", false, true, false, "File too large"},
        {"a FIFO put at the name", "held part;", false, false, true, "is not a regular file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto attempt = [&c](const std::string &folder) -> std::string {
            alarm(20);
            const std::string path = folder + "/session.log", body(64 * 1024, 'b');
            if (c.held) writeFile(path, c.held);
            _svLogger log;
            FileReplacement file;
            if (!file.beginAppending(path.c_str(), &log) || !file.write(body.data(), body.size(), &log))
                return "the append did not start:\n" + logText(log);
            if (c.full) fillUp(folder + "/filler");
            if (c.fifo && (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0600) != 0)) return "no FIFO";
            if (c.sizeLimit) {
                const struct rlimit limit = {16 * 1024, 16 * 1024};
                if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) return "no size limit";
            }
            std::string complaints;
            if (file.commit(&log)) complaints += "the commit succeeded\n";
            if (logText(log).find(c.reason) == std::string::npos) complaints += "no reason:\n" + logText(log);
            const std::string left = c.full ? "filler" : "";
            if (!c.held && namesIn(folder) != left) complaints += "left behind: " + namesIn(folder) + "\n";
            if (c.held && !c.fifo && readFile(path) != c.held)
                complaints += "the file holds " + std::to_string(readFile(path).size()) + " bytes\n";
            return complaints;
        };
        if (c.full) {
            std::string why;
            const std::string outcome = filesafety::withPrivateTmpfs(256, attempt, &why);
            if (!why.empty()) GTEST_SKIP() << why;
            EXPECT_EQ(outcome, "");
        } else {
            testsupport::TempDir dir;
            EXPECT_EQ(filesafety::inChild([&] { return attempt(dir.path()); }), "");
        }
    }
}

// A /proc fd link names no path the writer could follow by hand (its text reads "… (deleted)" for
// a removed file, "/memfd:… (deleted)" for a memfd): the append reaches the open file itself, as
// a shell's >> does, and makes no file of the link's text.
TEST(Append, AProcFdLinkLeadsToTheOpenFile) {
    testsupport::TempDir dir;
    const std::string removed = dir.file("removed.log");
    const int removedFd = open(removed.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(removedFd, 0);
    ASSERT_EQ(unlink(removed.c_str()), 0);
    const int memFd = memfd_create("appended", MFD_CLOEXEC);
    ASSERT_GE(memFd, 0);
    for (const int fd : {removedFd, memFd}) {
        SCOPED_TRACE(fd == memFd ? "a memfd" : "a removed file");
        ASSERT_EQ(write(fd, "held;", 5), 5);
        const std::string link = "/proc/self/fd/" + std::to_string(fd), body = "appended";
        _svLogger log;
        FileReplacement file;
        ASSERT_TRUE(file.beginAppending(link.c_str(), &log)) << logText(log);
        ASSERT_TRUE(file.write(body.data(), body.size(), &log));
        EXPECT_TRUE(file.commit(&log)) << logText(log);
        std::string content(64, '\0');
        const ssize_t n = pread(fd, &content[0], content.size(), 0);
        EXPECT_EQ(content.substr(0, n > 0 ? static_cast<size_t>(n) : 0), "held;appended");
        close(fd);
    }
    EXPECT_EQ(namesIn(dir.path()), "");
    const char *madeOfTheMemfdsLink = "/memfd:appended (deleted)";
    EXPECT_NE(access(madeOfTheMemfdsLink, F_OK), 0);
    unlink(madeOfTheMemfdsLink);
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

// Without /proc (a chroot, a minimal container) a save names its temporary file from the start,
// exclusively, and still leaves nothing behind.
TEST(SaveWhole, WithoutProc) {
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        256,
        [](const std::string &mount) -> std::string {
            if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0)
                return std::string("skip: /proc cannot be hidden here: ") + std::strerror(errno);
            if (access("/proc/self/fd", F_OK) == 0) return "/proc is still there";
            const std::string path = mount + "/doc.xml";
            _svLogger log;
            if (!save(path, "one", &log) || !save(path, "two", &log)) return "the save failed:\n" + logText(log);
            if (readFile(path) != "two") return "the file holds " + readFile(path);
            return namesIn(mount) == "doc.xml" ? "" : "left behind: " + namesIn(mount);
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
}

// A file the user may write in a folder that takes no new file, on a full file system: the save
// is refused before its first byte goes in, with the system's reason, and the old file stays
// whole. Once there is room, the same file takes the new content, and the log says what a kill
// while it is written could do.
TEST(SaveInPlace, AFullFileSystemRefusesTheSaveWithTheOldFileWhole) {
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        256,
        [](const std::string &mount) -> std::string {
            const std::string folder = mount + "/locked", path = folder + "/doc.xml";
            const std::string old(20011, 'o'), longer(40960, 'n');
            if (mkdir(folder.c_str(), 0755) != 0 || !save(path, old)) return "no file to save over";
            fillUp(mount + "/filler");
            struct stat before {};
            if (chmod(folder.c_str(), 0555) != 0 || stat(path.c_str(), &before) != 0) return "cannot close the folder";
            if (!filesafety::dropCapabilities())
                return std::string("cannot drop capabilities: ") + std::strerror(errno);
            std::string complaints;
            _svLogger full, roomy;
            if (save(path, longer, &full)) complaints += "the save on a full disk succeeded\n";
            if (logText(full).find("No space left on device") == std::string::npos)
                complaints += "no reason in the log:\n" + logText(full) + "\n";
            if (readFile(path) != old)
                complaints += "the old file is not whole: " + std::to_string(readFile(path).size()) + " bytes\n";
            if (unlink((mount + "/filler").c_str()) != 0) return complaints + "cannot make room";
            if (!save(path, longer, &roomy)) complaints += "the save with room failed:\n" + logText(roomy) + "\n";
            struct stat after {};
            if (readFile(path) != longer || stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino)
                complaints += "the file was not written in place\n";
            if (logText(roomy).find("a kill while it is written there can leave it cut") == std::string::npos)
                complaints += "the log does not say what a kill could do:\n" + logText(roomy) + "\n";
            if (namesIn(folder) != "doc.xml") complaints += "left behind: " + namesIn(folder) + "\n";
            return complaints;
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(outcome, "");
}

// In a sticky folder that anyone may write to (/tmp and its like) a link is followed only where
// the kernel's fs.protected_symlinks would follow it, whether the machine applies that rule or not:
// a link of the saver's own or of the folder's owner, for saves and appends alike. Another user's
// link there is refused and nothing is written anywhere; elsewhere links are followed whoever made
// them.
TEST(SaveWhole, ALinkPlantedInAStickyFolderIsNotFollowed) {
    if (geteuid() != 0) SKIP_OR_FAIL() << "only root makes a link another user owns";
    testsupport::TempDir dir;
    const std::string sticky = dir.file("sticky"), open = dir.file("open"), file = dir.file("rootfile");
    ASSERT_EQ(mkdir(sticky.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    constexpr uid_t me = 0;
    struct Case {
        const char *name;
        std::string folder;
        uid_t folderOwner;
        uid_t linkOwner;
        bool followed;
    };
    const Case cases[] = {
        {"the saver's own link", sticky, me, me, true},
        {"another user's link", sticky, me, kNobody, false},
        {"the folder owner's link", sticky, kNobody, kNobody, true},
        {"another user's link in a folder that is not sticky", open, me, kNobody, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(file, "root's own");
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        const std::string link = c.folder + "/planted.xml";
        ASSERT_EQ(chown(c.folder.c_str(), c.folderOwner, static_cast<gid_t>(-1)), 0);
        ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
        // A save replaces what the link names; an append adds to it, as a shell's >> would.
        for (const bool append : {false, true}) {
            SCOPED_TRACE(append ? "append" : "save");
            _svLogger log;
            const std::string before = readFile(file);
            FileReplacement appending;
            const bool done = append ? appending.beginAppending(link.c_str(), &log) &&
                                           appending.write("+more", 5, &log) && appending.commit(&log)
                                     : save(link, "new text", &log);
            EXPECT_EQ(done, c.followed) << logText(log);
            EXPECT_EQ(readFile(file), !c.followed ? before : append ? before + "+more" : "new text");
            EXPECT_TRUE(isLink(link));
            if (!c.followed) {
                EXPECT_NE(
                    logText(log).find("A link that another user made in a folder anyone may write to is not followed."),
                    std::string::npos)
                    << logText(log);
            }
        }
        EXPECT_EQ(namesIn(c.folder), "planted.xml");
        EXPECT_EQ(namesIn(dir.path()), "open rootfile sticky");
        ASSERT_EQ(unlink(link.c_str()), 0);
        ASSERT_EQ(chown(c.folder.c_str(), me, static_cast<gid_t>(-1)), 0);
    }
}

// Where a save names its temporary file from the start (here: no /proc), that file is its owner's
// alone while it is written, whatever the umask and the target allow; at the commit it takes the
// target's mode, or for a new file the umask's.
TEST(SaveWhole, ANamedTemporaryFileIsItsOwnersAloneWhileWritten) {
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        256,
        [](const std::string &mount) -> std::string {
            if (::mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0)
                return std::string("skip: /proc cannot be hidden here: ") + std::strerror(errno);
            filesafety::ScopedUmask mask(022);
            const std::string shared = mount + "/shared.xml", fresh = mount + "/fresh.xml";
            writeFile(shared, "old");
            if (chmod(shared.c_str(), 0640) != 0) return "cannot set the mode";
            std::string complaints;
            for (const std::string &path : {shared, fresh}) {
                FileReplacement file;
                _svLogger log;
                if (!file.begin(path.c_str(), ReplaceOptions(), &log) || !file.write("new text", 8, &log))
                    return "the save failed:\n" + logText(log);
                const std::string temp = dotNamesIn(mount);
                if (temp.empty() || modeOf(mount + "/" + temp) != 0600)
                    complaints += path + ": the temporary file " + temp + " has the mode " +
                                  std::to_string(modeOf(mount + "/" + temp)) + ", not 0600 (384)\n";
                if (!file.commit(&log)) return "the commit failed:\n" + logText(log);
            }
            if (modeOf(shared) != 0640) complaints += "the replaced file lost its mode\n";
            if (modeOf(fresh) != 0644) complaints += "the new file has not the umask's mode\n";
            if (namesIn(mount) != "fresh.xml shared.xml") complaints += "left behind: " + namesIn(mount) + "\n";
            return complaints;
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
}

// A replaced file keeps its access list and its extended attributes, and never ends more open than
// it was: with an access list the group bits of the mode are the list's mask, so the mode alone
// would let the group read. A secret's file keeps no access list (its owner's alone), and a file
// that had none takes none from its folder's default list.
TEST(SaveWhole, AnAccessListAndExtendedAttributesAreKept) {
    testsupport::TempDir dir;
    const std::string file = dir.file("tickets.xml"), secret = dir.file("secret.xml"), folder = dir.file("shared"),
                      plain = dir.file("shared/plain.xml");
    const std::string acl = accessList({{kAclUserObj, 6, kAclNoId},
                                        {kAclUser, 4, kNobody},
                                        {kAclGroupObj, 0, kAclNoId},
                                        {kAclMask, 4, kAclNoId},
                                        {kAclOther, 0, kAclNoId}});
    for (const std::string &path : {file, secret}) {
        writeFile(path, "old");
        ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        if (setxattr(path.c_str(), kAccessAcl, acl.data(), acl.size(), 0) != 0 ||
            setxattr(path.c_str(), "user.origin", "box office", 10, 0) != 0)
            GTEST_SKIP() << "the temporary folder's file system keeps no access list or user attribute: "
                         << std::strerror(errno);
    }
    ASSERT_EQ(modeOf(file), 0640) << "the group bits are the list's mask";
    ASSERT_TRUE(save(file, "new"));
    EXPECT_EQ(readFile(file), "new");
    EXPECT_EQ(attributeOf(file, kAccessAcl), acl);
    EXPECT_EQ(attributeOf(file, "user.origin"), "box office");
    EXPECT_EQ(modeOf(file), 0640);

    const FilePiece piece{"cookie=1", 8};
    ASSERT_TRUE(saveFileWhole(secret.c_str(), &piece, 1, FileReaders::OwnerOnly, nullptr));
    EXPECT_EQ(attributeOf(secret, kAccessAcl), "<none>");
    EXPECT_EQ(modeOf(secret), 0600);
    EXPECT_EQ(attributeOf(secret, "user.origin"), "box office");

    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string opening = accessList({{kAclUserObj, 7, kAclNoId},
                                            {kAclUser, 6, kNobody},
                                            {kAclGroupObj, 5, kAclNoId},
                                            {kAclMask, 7, kAclNoId},
                                            {kAclOther, 5, kAclNoId}});
    ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", opening.data(), opening.size(), 0), 0)
        << std::strerror(errno);
    writeFile(plain, "old");
    ASSERT_EQ(removexattr(plain.c_str(), kAccessAcl), 0);
    ASSERT_EQ(chmod(plain.c_str(), 0640), 0);
    ASSERT_TRUE(save(plain, "new"));
    EXPECT_EQ(attributeOf(plain, kAccessAcl), "<none>") << "nobody may now write what it could not read";
    EXPECT_EQ(modeOf(plain), 0640);
    EXPECT_EQ(namesIn(dir.path()), "secret.xml shared tickets.xml");
}

// A save, an append or a download's writer to a FIFO whose reader leaves fails with "Broken pipe":
// the process and its other threads go on, and the caller's SIGPIPE disposition, signal mask and
// pending signals are as they were, whether it blocked SIGPIPE or not.
TEST(SaveInPlace, AFifoWhoseReaderLeavesFailsTheSave) {
    using Write = std::function<bool(const std::string &path, const std::string &data, LogBase &log)>;
    const std::pair<const char *, Write> writers[] = {
        {"writeFileX",
         [](const std::string &path, const std::string &data, LogBase &log) { return save(path, data, &log); }},
        {"appendToFile",
         [](const std::string &path, const std::string &data, LogBase &log) {
             return appendToFile(path.c_str(), data.data(), static_cast<uint32_t>(data.size()), &log);
         }},
        {"a download's output",
         [](const std::string &path, const std::string &data, LogBase &log) {
             FileReplacement file;
             if (!file.begin(path.c_str(), ReplaceOptions(), &log)) return false;
             std::unique_ptr<OutputFile> out(openReplacementOutput(file, log));
             _svIoParams io(nullptr);
             return out && out->writeBytes(reinterpret_cast<const uint8_t *>(data.data()),
                                           static_cast<uint32_t>(data.size()), io, log);
         }},
    };
    for (const auto &writer : writers) {
        for (const bool blocked : {false, true}) {
            SCOPED_TRACE(std::string(writer.first) + (blocked ? ", SIGPIPE blocked" : ", SIGPIPE open"));
            testsupport::TempDir dir;
            const std::string fifo = dir.file("out.pipe");
            ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
            const std::string outcome = filesafety::inChild([&]() -> std::string {
                signal(SIGPIPE, SIG_DFL);
                sigset_t pipeOnly, before, after, pending;
                sigemptyset(&pipeOnly);
                sigaddset(&pipeOnly, SIGPIPE);
                pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly, &before);
                pthread_sigmask(SIG_SETMASK, nullptr, &before);
                const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                if (reader < 0) return "no reader";
                // The reader leaves once the writer has filled the pipe and waits for room.
                std::thread leaver([reader] {
                    struct pollfd waiting {
                        reader, POLLIN, 0
                    };
                    (void)poll(&waiting, 1, 10000);
                    close(reader);
                });
                _svLogger log;
                const bool written = writer.second(fifo, std::string(1 << 20, 'x'), log);
                leaver.join();
                pthread_sigmask(SIG_SETMASK, nullptr, &after);
                sigpending(&pending);
                struct sigaction now {};
                sigaction(SIGPIPE, nullptr, &now);
                std::string complaints;
                if (written) complaints += "the write succeeded\n";
                if (logText(log).find("Broken pipe") == std::string::npos)
                    complaints += "the log does not say why:\n" + logText(log) + "\n";
                if (sigismember(&after, SIGPIPE) != sigismember(&before, SIGPIPE)) complaints += "the mask changed\n";
                if (sigismember(&pending, SIGPIPE) == 1) complaints += "a SIGPIPE is left pending\n";
                if (now.sa_handler != SIG_DFL) complaints += "the disposition changed\n";
                return complaints;
            });
            EXPECT_EQ(outcome, "");
        }
    }
}

// A secret's file is the saver's alone whatever road the save takes: root's save over another
// user's file (replaced beside it) gives root's file, mode 0600, without the old access list; a
// save in place (a folder that takes no new file) makes the file 0600 before writing it.
TEST(SaveWhole, ASecretIsTheSaversAloneOnEveryRoad) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("locked"), path = folder + "/cookies.txt";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const auto saveSecret = [&](LogBase *log) {
        const FilePiece piece{"secret", 6};
        return saveFileWhole(path.c_str(), &piece, 1, FileReaders::OwnerOnly, log);
    };
    if (geteuid() == 0) {
        SCOPED_TRACE("replaced beside: another user's file");
        writeFile(path, "theirs");
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        const std::string acl = accessList({{kAclUserObj, 6, kAclNoId},
                                            {kAclUser, 6, kNobody},
                                            {kAclGroupObj, 4, kAclNoId},
                                            {kAclMask, 6, kAclNoId},
                                            {kAclOther, 4, kAclNoId}});
        const bool hasAcl = setxattr(path.c_str(), kAccessAcl, acl.data(), acl.size(), 0) == 0;
        _svLogger log;
        EXPECT_TRUE(saveSecret(&log)) << logText(log);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(modeOf(path), 0600);
        if (hasAcl) {
            EXPECT_EQ(attributeOf(path, kAccessAcl), "<none>");
        }
        EXPECT_EQ(readFile(path), "secret");
    }
    SCOPED_TRACE("in place");
    writeFile(path, "an old and longer content");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(filesafety::inChild([&]() -> std::string {
                  if (!filesafety::dropCapabilities()) return "cannot drop capabilities";
                  _svLogger log;
                  if (!saveSecret(&log)) return "the save failed: " + logText(log);
                  return logText(log).find("written in place") != std::string::npos ? "" : "not in place";
              }),
              "");
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(readFile(path), "secret");
}

namespace {

// A file system that takes part of a reservation and then runs out, as ext4 does: what it took
// stays past the file's end unless the writer gives it back.
int reserveHalfThenRunOut(int fd, int mode, off_t offset, off_t length) {
    (void)::fallocate(fd, mode, offset + length / 2, length / 8);
    errno = ENOSPC;
    return -1;
}

int cannotReserve(int, int, off_t, off_t) {
    errno = EOPNOTSUPP;
    return -1;
}

uint64_t freeBlocks(const std::string &path) {
    struct statvfs fs {};
    return statvfs(path.c_str(), &fs) == 0 ? fs.f_bfree : 0;
}

} // namespace

// The in-place road knows its room before the first byte on every file system: one without
// fallocate (a check of its free room), a copy-on-write one (where a same-length rewrite takes new
// blocks that fallocate does not reserve), and one that takes part of a refused reservation (given
// back, so that the refused save leaves the disk as it found it). Each refuses the save on a full
// disk with the old file whole.
TEST(SaveInPlace, TheRoomIsKnownBeforeTheFirstByteOnEveryFileSystem) {
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        256,
        [](const std::string &mount) -> std::string {
            const std::string folder = mount + "/locked", path = folder + "/doc.xml";
            const std::string old(40011, 'o');
            if (mkdir(folder.c_str(), 0755) != 0 || !save(path, old)) return "no file to save over";
            fillUp(mount + "/filler");
            // Some room, less than the longer content needs.
            const int filler = open((mount + "/filler").c_str(), O_WRONLY);
            struct stat st {};
            if (filler < 0 || fstat(filler, &st) != 0 || ftruncate(filler, st.st_size - 16384) != 0)
                return "cannot make a little room";
            close(filler);
            if (chmod(folder.c_str(), 0555) != 0) return "cannot close the folder";
            if (!filesafety::dropCapabilities())
                return std::string("cannot drop capabilities: ") + std::strerror(errno);
            struct Case {
                const char *name;
                ReserveRoomFn reserve;
                int copyOnWrite;
                std::string content;
            };
            const Case cases[] = {
                {"no fallocate, a longer content", cannotReserve, 0, std::string(81920, 'n')},
                {"copy-on-write, the same length", nullptr, 1, std::string(old.size(), 'n')},
                {"a reservation refused part-way", reserveHalfThenRunOut, -1, std::string(81920, 'n')},
            };
            std::string complaints;
            for (const Case &c : cases) {
                setReserveRoomForTests(c.reserve);
                setCopyOnWriteForTests(c.copyOnWrite);
                const uint64_t before = freeBlocks(mount);
                _svLogger log;
                if (save(path, c.content, &log)) complaints += std::string(c.name) + ": the save succeeded\n";
                if (logText(log).find("No space left on device") == std::string::npos)
                    complaints += std::string(c.name) + ": no reason in the log:\n" + logText(log) + "\n";
                if (readFile(path) != old)
                    complaints += std::string(c.name) +
                                  ": the old file is not whole: " + std::to_string(readFile(path).size()) + " bytes\n";
                if (freeBlocks(mount) != before)
                    complaints += std::string(c.name) + ": the refused save kept " +
                                  std::to_string(before - freeBlocks(mount)) + " blocks\n";
            }
            setReserveRoomForTests(nullptr);
            setCopyOnWriteForTests(-1);
            return complaints;
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(outcome, "");
}

// Eight processes save one file on the in-place road and commit at once, round after round: each
// round ends with one saver's content whole, never a mix of two.
TEST(SaveInPlace, ConcurrentSaversLeaveOneContentWhole) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("locked"), path = folder + "/doc.xml";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(path, "old");
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    constexpr int kSavers = 8;
    constexpr size_t kLength = 4 << 20;
    // The savers that are ready to commit, shared with the children.
    void *shared = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    int *ready = static_cast<int *>(shared);
    for (int round = 0; round < 20; ++round) {
        *ready = 0;
        ASSERT_TRUE(filesafety::runChildrenAtOnce(kSavers, [&](int k) {
            const std::string content(kLength, static_cast<char>('a' + k));
            FileReplacement file;
            if (!filesafety::dropCapabilities() || !file.begin(path.c_str(), ReplaceOptions(), nullptr) ||
                !file.write(content.data(), content.size(), nullptr))
                return false;
            __atomic_add_fetch(ready, 1, __ATOMIC_SEQ_CST);
            while (__atomic_load_n(ready, __ATOMIC_SEQ_CST) < kSavers) {}
            return file.commit(nullptr);
        }));
        const std::string content = readFile(path);
        ASSERT_EQ(content.size(), kLength) << "round " << round;
        EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos) << "round " << round << ": a mix";
    }
    munmap(shared, sizeof(int));
    chmod(folder.c_str(), 0755);
}

// Another process renames a new file over the target between the begin and the commit of an
// in-place save: the commit fails and writes nothing, into the other's file or the one it replaced.
TEST(SaveInPlace, ATargetRenamedOverBeforeTheCommitFailsTheSave) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("locked"), path = folder + "/doc.xml", theirs = folder + "/theirs.xml";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(path, "old");
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(filesafety::inChild([&]() -> std::string {
                  if (!filesafety::dropCapabilities()) return "cannot drop capabilities";
                  const int kept = open(path.c_str(), O_RDONLY);
                  _svLogger log;
                  FileReplacement file;
                  if (!file.begin(path.c_str(), ReplaceOptions(), &log) || !file.write("mine", 4, &log))
                      return "cannot begin: " + logText(log);
                  if (chmod(folder.c_str(), 0755) != 0) return "cannot open the folder";
                  writeFile(theirs, "the other's");
                  if (rename(theirs.c_str(), path.c_str()) != 0 || chmod(folder.c_str(), 0555) != 0)
                      return "cannot rename over the target";
                  if (file.commit(&log)) return "the commit succeeded";
                  std::string orphan(16, '\0');
                  orphan.resize(static_cast<size_t>(std::max<ssize_t>(0, pread(kept, &orphan[0], orphan.size(), 0))));
                  close(kept);
                  if (readFile(path) != "the other's") return "the other's file was written: " + readFile(path);
                  return orphan == "old" ? "" : "the file replaced was written: " + orphan;
              }),
              "");
    chmod(folder.c_str(), 0755);
}

// Under a file-size limit (ulimit -f) a write that would pass it fails with "File too large" and
// leaves the file as it was, whether it appends (one record, or a held body at the commit) or
// replaces; the process is never killed by SIGXFSZ.
TEST(Append, AFileSizeLimitFailsTheWriteWithTheFileAsItWas) {
    testsupport::TempDir dir;
    const std::string path = dir.file("data.log"), held(60000, 'h');
    writeFile(path, held);
    EXPECT_EQ(filesafety::inChild([&]() -> std::string {
                  const struct rlimit limit = {65536, RLIM_INFINITY};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "cannot set the limit";
                  const std::string more(8192, 'm');
                  const FilePiece piece{more.data(), static_cast<uint32_t>(more.size())};
                  std::string complaints;
                  _svLogger record, body, whole;
                  if (appendPiecesToFile(path.c_str(), &piece, 1, &record)) complaints += "a record passed the limit\n";
                  FileReplacement file;
                  if (file.beginAppending(path.c_str(), &body) && file.write(more.data(), more.size(), &body) &&
                      file.commit(&body))
                      complaints += "a body passed the limit\n";
                  if (save(path, std::string(70000, 'n'), &whole)) complaints += "a save passed the limit\n";
                  for (_svLogger *log : {&record, &body, &whole})
                      if (logText(*log).find("File too large") == std::string::npos)
                          complaints += "no reason in the log:\n" + logText(*log) + "\n";
                  if (readFile(path) != held) complaints += "the file changed\n";
                  return complaints;
              }),
              "");
    EXPECT_EQ(namesIn(dir.path()), "data.log");
}

// A file bind-mounted over the target cannot be renamed over ("Device or resource busy"): it is
// written in place, and what is mounted there takes the new content.
TEST(SaveWhole, ABindMountedTargetIsWrittenInPlace) {
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        256,
        [](const std::string &mount) -> std::string {
            const std::string path = mount + "/doc.xml", mounted = mount + "/elsewhere.xml";
            writeFile(path, "under the mount");
            writeFile(mounted, "old content");
            if (::mount(mounted.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return std::string("skip: no bind mount here: ") + std::strerror(errno);
            _svLogger log;
            if (!save(path, "new", &log)) return "the save failed:\n" + logText(log);
            if (readFile(path) != "new" || readFile(mounted) != "new") return "not written in place";
            if (umount(path.c_str()) != 0) return "cannot unmount";
            if (readFile(path) != "under the mount") return "the file under the mount changed";
            return namesIn(mount) == "doc.xml elsewhere.xml" ? "" : "left behind: " + namesIn(mount);
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6);
    EXPECT_EQ(outcome, "");
}

// The in-place road and an append hold the content in the temporary folder until the commit: when
// that folder is full, the failure names it, not the target (whose disk has room), and the target
// is left as it was.
TEST(Append, AFullTemporaryFolderIsReportedAsThatFolders) {
    testsupport::TempDir dir;
    const std::string path = dir.file("data.log");
    writeFile(path, "held;");
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        64,
        [&](const std::string &mount) -> std::string {
            fillUp(mount + "/filler");
            if (setenv("TMPDIR", mount.c_str(), 1) != 0) return "cannot set TMPDIR";
            const std::string body(128 * 1024, 'b');
            _svLogger log;
            FileReplacement file;
            if (!file.beginAppending(path.c_str(), &log)) return "cannot begin:\n" + logText(log);
            if (file.write(body.data(), body.size(), &log)) return "the full folder took the body";
            const std::string text = logText(log);
            if (text.find("in the temporary folder") == std::string::npos || text.find(mount) == std::string::npos)
                return "the log does not name the temporary folder:\n" + text;
            return readFile(path) == "held;" ? "" : "the target changed";
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(outcome, "");
}

// A record that a full disk cuts short is cut off the file again, so that the next record does not
// follow half of it.
TEST(Append, ARecordCutShortIsCutOff) {
    std::string why;
    const std::string outcome = filesafety::withPrivateTmpfs(
        256,
        [](const std::string &mount) -> std::string {
            const std::string path = mount + "/session.log", filler = mount + "/filler";
            writeFile(path, "held;");
            fillUp(filler);
            const int fd = open(filler.c_str(), O_WRONLY);
            struct stat st {};
            if (fd < 0 || fstat(fd, &st) != 0 || ftruncate(fd, st.st_size - 16384) != 0) return "cannot make room";
            close(fd);
            const std::string record(64 * 1024, 'r');
            const FilePiece piece{record.data(), static_cast<uint32_t>(record.size())};
            _svLogger log;
            if (appendPiecesToFile(path.c_str(), &piece, 1, &log)) return "the record fitted";
            if (readFile(path) != "held;") return "left: " + std::to_string(readFile(path).size()) + " bytes";
            if (unlink(filler.c_str()) != 0) return "cannot free the disk";
            const FilePiece next{"next;", 5};
            if (!appendPiecesToFile(path.c_str(), &next, 1, &log)) return "the next record failed";
            return readFile(path) == "held;next;" ? "" : "the file holds: " + readFile(path).substr(0, 40);
        },
        &why);
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(outcome, "");
}
