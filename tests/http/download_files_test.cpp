// The files a download writes, against a scripted server: the new file flushed to disk before it
// replaces the target, nothing left by a killed download and nothing open to others while its body
// came, a file in a folder that takes no new file left whole by a failed download, a FIFO written
// where it is, appends that keep what another writer appended meanwhile (a failed one too), and gzip
// undone in place under no predictable name, beside a saver of the same file too.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "common/filesafety.h"
#include "common/testsupport.h"
#include "http/httptest.h"
#include "sdk/core/files.h"
#include "sdk/http/clshttp.h"

using namespace sarvik;
using httptest::Client;
using httptest::ok200;
using httptest::response;
using httptest::ScriptedServer;
using httptest::ServerConn;
using testsupport::readFile;
using testsupport::waitFor;
using testsupport::writeFile;

namespace {

// The files (device and inode) this program flushed to disk.
struct FlushedFiles {
    std::mutex lock;
    std::set<std::pair<dev_t, ino_t>> files;
};

FlushedFiles &flushedFiles() {
    static FlushedFiles flushed;
    return flushed;
}

bool wasFlushed(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    FlushedFiles &flushed = flushedFiles();
    const std::lock_guard<std::mutex> hold(flushed.lock);
    return flushed.files.count({st.st_dev, st.st_ino}) != 0;
}

// What a reader opened before the download (without waiting for a writer) finds once it is done.
std::string drainFifo(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

uint64_t sizeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Whether the process holds a regular file of that size open.
bool holdsFileOfSize(pid_t pid, uint64_t size) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    bool held = false;
    while (const dirent *e = d ? readdir(d) : nullptr) {
        struct stat st {};
        held = held || (stat((fds + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<uint64_t>(st.st_size) == size);
    }
    if (d) closedir(d);
    return held;
}

// The names in the folder, but `except`, that others than the owner may open.
std::string namesOpenToOthers(const std::string &folder, const std::string &except) {
    std::string out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename();
        if (name != except && (filesafety::modeOf(entry.path()) & 077) != 0) out += name + " ";
    }
    return out;
}

} // namespace

// Every fsync of this test program is noted (the file it flushed) and then done, so that a test
// tells a file flushed to disk from one that was not.
extern "C" int fsync(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        FlushedFiles &flushed = flushedFiles();
        const std::lock_guard<std::mutex> hold(flushed.lock);
        flushed.files.insert({st.st_dev, st.st_ino});
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

TEST(DownloadFiles, TheNewFileIsOnDiskBeforeItReplacesTheTarget) {
    testsupport::TempDir dir;
    const std::string path = dir.file("tickets.pdf");
    writeFile(path, "old content");
    ScriptedServer server({[](ServerConn &c) {
        c.readHead();
        c.send(ok200("%PDF new", "application/pdf"));
    }});
    Client http;
    XString url(server.url("/t").c_str()), local(path.c_str());
    ASSERT_TRUE(http->Download(url, local, nullptr)) << http.lastError();
    EXPECT_EQ(readFile(path), "%PDF new");
    EXPECT_TRUE(wasFlushed(path));
}

// A download killed in the middle of its body leaves the old file as it was and nothing beside it,
// and while the body came nothing in the folder was open to others; the next download replaces the
// file.
TEST(DownloadFiles, AKilledDownloadLeavesNothingOnceTheNextIsDone) {
    filesafety::ScopedUmask mask(022);
    testsupport::TempDir dir;
    const std::string path = dir.file("tickets.pdf");
    writeFile(path, "old content");
    std::atomic<bool> killed{false};
    ScriptedServer server({[&](ServerConn &c) {
                               c.readHead();
                               c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'p'));
                               (void)waitFor([&] { return killed.load(); }, 10000);
                           },
                           [](ServerConn &c) {
                               c.readHead();
                               c.send(ok200("%PDF new", "application/pdf"));
                           }});
    const std::string url = server.url("/t");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Client http;
        XString u(url.c_str()), local(path.c_str());
        (void)http->Download(u, local, nullptr);
        _exit(0);
    }
    const bool started = waitFor([&] { return holdsFileOfSize(child, 100); }, 10000);
    const std::string openToOthers = namesOpenToOthers(dir.path(), "tickets.pdf");
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    killed = true;
    ASSERT_TRUE(started) << "the download never wrote its part: " << filesafety::namesIn(dir.path());
    EXPECT_EQ(openToOthers, "");
    EXPECT_EQ(readFile(path), "old content");
    EXPECT_EQ(filesafety::namesIn(dir.path()), "tickets.pdf");
    Client http;
    XString u(url.c_str()), local(path.c_str());
    ASSERT_TRUE(http->Download(u, local, nullptr)) << http.lastError();
    EXPECT_EQ(readFile(path), "%PDF new");
    EXPECT_EQ(filesafety::namesIn(dir.path()), "tickets.pdf");
}

// A FIFO is written in place, and stays a FIFO: its reader gets the body.
TEST(DownloadFiles, AFifoIsWrittenWhereItIs) {
    testsupport::TempDir dir;
    const std::string fifo = dir.file("ticket.pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ScriptedServer server({[](ServerConn &c) {
        c.readHead();
        c.send(ok200("%PDF through a pipe", "application/pdf"));
    }});
    Client http;
    XString url(server.url("/t").c_str()), local(fifo.c_str());
    EXPECT_TRUE(http->Download(url, local, nullptr)) << http.lastError();
    EXPECT_EQ(drainFifo(reader), "%PDF through a pipe");
    close(reader);
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(filesafety::namesIn(dir.path()), "ticket.pipe");
}

// While DownloadAppend or ResumeDownload receives its body, another writer appends to the same file:
// both keep all their bytes. A resume writes the body as it comes, so the other's record falls
// between its two halves; an append holds the body aside until it is whole, so it follows the other's
// record in one piece.
TEST(DownloadFiles, AppendsKeepWhatAnotherWriterAppended) {
    testsupport::TempDir dir;
    const std::string path = dir.file("data.log");
    const std::string held = "held;", first(3000, 'a'), second(3000, 'b'), other = "OTHER;";
    for (const bool resume : {false, true}) {
        SCOPED_TRACE(resume ? "ResumeDownload" : "DownloadAppend");
        writeFile(path, held);
        const std::string head =
            resume ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-6004/6005\r\nContent-Length: 6000\r\n\r\n"
                   : "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n";
        ScriptedServer server({[&](ServerConn &c) {
            c.readHead();
            c.send(head + first);
            if (resume) (void)waitFor([&] { return sizeOf(path) >= held.size() + first.size(); }, 10000);
            (void)appendToFile(path.c_str(), other.data(), static_cast<uint32_t>(other.size()), nullptr);
            c.send(second);
        }});
        Client http;
        XString url(server.url("/d").c_str()), local(path.c_str());
        const bool ok = resume ? http->ResumeDownload(url, local, nullptr) : http->DownloadAppend(url, local, nullptr);
        ASSERT_TRUE(ok) << http.lastError();
        const std::string expected = resume ? held + first + other + second : held + other + first + second;
        EXPECT_TRUE(readFile(path) == expected) << readFile(path).size() << " bytes";
    }
}

// A DownloadAppend that fails (an error answer with a body that comes slowly, a body cut short)
// leaves the file as if it had never run: what another writer appended meanwhile stays, and a file
// that was missing is not created for it (nor removed when the other writer made it).
TEST(DownloadFiles, AFailedAppendLeavesTheFileAsOtherWritersLeftIt) {
    testsupport::TempDir dir;
    const std::string path = dir.file("data.log"), other = "OTHER;", half(3000, 'x');
    struct Case {
        const char *name;
        const char *head;
        bool existed;
        bool otherWriter;
    };
    const Case cases[] = {
        {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 6000\r\n\r\n", true, true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n", true, true},
        {"404, no file before", "HTTP/1.1 404 Not Found\r\nContent-Length: 6000\r\n\r\n", false, true},
        {"cut short, no file before", "HTTP/1.1 200 OK\r\nContent-Length: 6000\r\n\r\n", false, true},
        {"404, no file and no other writer", "HTTP/1.1 404 Not Found\r\nContent-Length: 6000\r\n\r\n", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(path.c_str());
        if (c.existed) writeFile(path, "held;");
        const bool error = std::string(c.head).find(" 404 ") != std::string::npos;
        ScriptedServer server({[&](ServerConn &conn) {
            conn.readHead();
            conn.send(std::string(c.head) + half);
            if (c.otherWriter) {
                ASSERT_TRUE(appendToFile(path.c_str(), other.data(), static_cast<uint32_t>(other.size()), nullptr));
            }
            if (error)
                conn.send(half);
            else
                conn.shutdownWrite();
        }});
        Client http;
        XString url(server.url("/d").c_str()), local(path.c_str());
        EXPECT_FALSE(http->DownloadAppend(url, local, nullptr));
        if (!c.existed && !c.otherWriter) {
            EXPECT_NE(access(path.c_str(), F_OK), 0) << "a file was created";
            continue;
        }
        EXPECT_EQ(readFile(path), std::string(c.existed ? "held;" : "") + other);
    }
}

// The gzip body appended to a file is undone before it is appended, under no name beside it: a file
// at "<target>.tmp" is nobody's business.
TEST(DownloadFiles, GzipUndoneInPlaceTakesNoPredictableName) {
    testsupport::TempDir dir;
    const std::string path = dir.file("page.txt"), planted = path + ".tmp", text(3000, 'z');
    writeFile(path, "held;");
    writeFile(planted, "theirs");
    const std::string gz = httptest::gzipped(text);
    ScriptedServer server({[&](ServerConn &c) {
        c.readHead();
        c.send(response("HTTP/1.1 200 OK", {"Content-Encoding: gzip", "Content-Length: " + std::to_string(gz.size())},
                        gz));
    }});
    Client http;
    XString url(server.url("/g").c_str()), local(path.c_str());
    ASSERT_TRUE(http->DownloadAppend(url, local, nullptr)) << http.lastError();
    EXPECT_TRUE(readFile(path) == "held;" + text);
    EXPECT_EQ(readFile(planted), "theirs");
    EXPECT_EQ(filesafety::namesIn(dir.path()), "page.txt page.txt.tmp");
}

// A file the user may write in a folder that takes no new file: a download that fails (an error
// answer, a body cut short) leaves it whole, and one that succeeds writes it where it is, once its
// body is whole.
TEST(DownloadFiles, AFailedDownloadInAFolderThatTakesNoNewFileLeavesTheFileWhole) {
    testsupport::TempDir dir;
    const std::string folder = dir.file("locked"), path = folder + "/tickets.pdf";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    writeFile(path, "old tickets");
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ScriptedServer server(
        {[](ServerConn &c) {
             c.readHead();
             c.send(response("HTTP/1.1 404 Not Found", {"Content-Length: 9", "Connection: close"}, "not here!"));
             c.shutdownWrite();
         },
         [](ServerConn &c) {
             c.readHead();
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(100, 'p'));
             c.shutdownWrite();
         },
         [](ServerConn &c) {
             c.readHead();
             c.send(ok200("%PDF new", "application/pdf"));
         }});
    const std::string url = server.url("/t");
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string outcome = filesafety::inChild([&]() -> std::string {
        if (!filesafety::dropCapabilities()) return "cannot drop capabilities";
        std::string complaints;
        for (const char *answer : {"a 404", "a body cut short", "a good answer"}) {
            const bool good = std::string(answer) == "a good answer";
            Client http;
            XString u(url.c_str()), local(path.c_str());
            if (http->Download(u, local, nullptr) != good)
                complaints += std::string(answer) + ": the download's outcome is wrong:\n" + http.lastError() + "\n";
            if (readFile(path) != (good ? "%PDF new" : "old tickets"))
                complaints += std::string(answer) + ": the file holds " + std::to_string(sizeOf(path)) + " bytes\n";
        }
        return complaints;
    });
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(outcome, "");
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same file, written in place";
    EXPECT_EQ(filesafety::namesIn(folder), "tickets.pdf");
}

// Gzip downloads of a file that another process saves again and again: each undoes its body in the
// replacement it wrote it into, which no save of the same file takes for a killed save's leftover.
TEST(DownloadFiles, GzipDownloadsBesideASaverOfTheSameFile) {
    testsupport::TempDir dir;
    const std::string path = dir.file("page.txt"), text(3000, 'z'), gz = httptest::gzipped(text);
    constexpr int kDownloads = 200;
    ScriptedServer server({[&](ServerConn &c) {
        for (int i = 0; i < kDownloads && !c.readHead().empty(); ++i)
            c.send(response("HTTP/1.1 200 OK",
                            {"Content-Encoding: gzip", "Content-Length: " + std::to_string(gz.size())}, gz));
    }});
    writeFile(path, "saved");
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    const pid_t saver = fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        close(stop[1]);
        for (struct pollfd p{stop[0], POLLIN, 0}; poll(&p, 1, 0) == 0;)
            (void)writeFileX(path.c_str(), "saved", 5, nullptr);
        _exit(0);
    }
    close(stop[0]);
    Client http;
    XString url(server.url("/g").c_str()), local(path.c_str());
    int failed = 0;
    std::string firstError;
    for (int i = 0; i < kDownloads; ++i) {
        if (http->Download(url, local, nullptr)) continue;
        if (failed++ == 0) firstError = http.lastError();
    }
    close(stop[1]);
    waitpid(saver, nullptr, 0);
    EXPECT_EQ(failed, 0) << firstError;
    const std::string now = readFile(path);
    EXPECT_TRUE(now == text || now == "saved") << now.size() << " bytes";
    EXPECT_EQ(filesafety::namesIn(dir.path()), "page.txt");
}

// ResumeDownload to a name the system's file names do not allow measures, asks for and writes the
// one file that name is written as: the part held is gone on from, never followed by the whole.
TEST(DownloadFiles, AResumeOfARewrittenNameGoesOnFromThePartWritten) {
    testsupport::TempDir dir;
    const std::string given = dir.file("report-12:30.csv"), written = dir.file("report-12_30.csv");
    writeFile(written, "held;");
    ScriptedServer server({[](ServerConn &c) {
        const std::string head = c.readHead();
        if (head.find("Range: bytes=5-") == std::string::npos)
            c.send(ok200("held;rest"));
        else
            c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-8/9\r\nContent-Length: 4\r\n\r\nrest");
    }});
    Client http;
    XString url(server.url("/r").c_str()), local(given.c_str());
    EXPECT_TRUE(http->ResumeDownload(url, local, nullptr)) << http.lastError();
    EXPECT_EQ(readFile(written), "held;rest");
    EXPECT_EQ(filesafety::namesIn(dir.path()), "report-12_30.csv");
}

// A resume into a FIFO opens it to write, as Download does: its reader gets the body, and no
// open for reading waits for a writer that never comes. Into /dev/stdout piped to a reader that
// left, it fails ("Broken pipe") instead of holding the pipe's read end itself. Each runs in a
// child process that an alarm ends, so that a hang fails the test.
TEST(DownloadFiles, AResumeIntoAPipeWritesOrFailsButNeverWaits) {
    testsupport::TempDir dir;
    const std::string fifo = dir.file("ticket.pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto resumeInto = [](const std::string &path, std::string *error) {
        ScriptedServer server({[](ServerConn &c) {
            c.readHead();
            c.send(ok200("%PDF through a pipe", "application/pdf"));
        }});
        Client http;
        XString url(server.url("/t").c_str()), local(path.c_str());
        const bool ok = http->ResumeDownload(url, local, nullptr);
        *error = http.lastError();
        return ok;
    };
    EXPECT_EQ(filesafety::inChild([&]() -> std::string {
                  alarm(60);
                  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                  std::string error;
                  if (reader < 0) return "no reader";
                  if (!resumeInto(fifo, &error)) return "the resume failed: " + error;
                  const std::string got = drainFifo(reader);
                  return got == "%PDF through a pipe" ? "" : "the reader got: " + got;
              }),
              "");
    EXPECT_EQ(filesafety::inChild([&]() -> std::string {
                  alarm(60);
                  int p[2];
                  if (pipe(p) != 0 || dup2(p[1], 1) != 1) return "no pipe";
                  close(p[0]);
                  close(p[1]);
                  std::string error;
                  if (resumeInto("/dev/stdout", &error)) return "the resume into a pipe without reader succeeded";
                  return error.find("Broken pipe") != std::string::npos ? "" : "no reason: " + error;
              }),
              "");
}

// DownloadAppend into a folder that is not there fails before it asks for anything: no body is
// downloaded for nothing.
TEST(DownloadFiles, AnAppendIntoAMissingFolderFailsBeforeTheTransfer) {
    testsupport::TempDir dir;
    ScriptedServer server({[](ServerConn &c) {
        c.readHead();
        c.send(ok200("a body with nowhere to go"));
    }});
    Client http;
    XString url(server.url("/d").c_str()), local(dir.file("missing/data.log").c_str());
    EXPECT_FALSE(http->DownloadAppend(url, local, nullptr));
    EXPECT_TRUE(http.logHas("No such file or directory")) << http.lastError();
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(filesafety::namesIn(dir.path()), "");
}
