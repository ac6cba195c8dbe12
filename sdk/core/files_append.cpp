#include "sdk/core/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/os/entropy.h"
#include "sdk/core/files_internal.h"
#include "sdk/core/fileshield.h"
#include "sdk/core/filewalk.h"
#include "sdk/core/log.h"

namespace sarvik {

bool FileReplacement::beginAppending(const char *path, LogBase *log) {
    abandon();
    m_target = path ? path : "";
    if (m_target.empty()) return fail("No file name was given.", ENOENT, log);
    // Another user's link in a sticky folder is refused here as at the commit, as begin refuses it.
    std::string file;
    int err = 0;
    bool refused = false;
    if (!followLinks(m_target, file, &err, &refused) && refused)
        return fail("A link that another user made in a folder anyone may write to is not followed.", err, log);
    struct stat st {};
    if (::stat(path, &st) != 0) {
        // A new name, or a link to one: created only at the commit.
        if (errno != ENOENT) return fail("Failed to look at the file to append to.", errno, log);
    } else if (S_ISDIR(st.st_mode)) {
        return fail("Cannot append to a folder.", EISDIR, log);
    } else if (!S_ISREG(st.st_mode)) {
        return openDirect(m_target, log);
    }
    m_fd = openHoldFile(&err);
    if (m_fd < 0) return fail("No temporary file can be made to hold what is appended to the file.", err, log);
    m_road = Road::Appended;
    return true;
}

// The file appended to, links followed by the rule begin applies, created when missing (*created
// says so). Never a FIFO or a device put at the name since the begin: the open does not wait for a
// reader, and anything but a regular file is refused.
bool FileReplacement::openAppendTarget(std::string &file, bool *created, LogBase *log) {
    *created = false;
    int err = 0;
    bool refused = false;
    if (!followLinks(m_target, file, &err, &refused) && err != ENOENT) {
        if (refused)
            return fail("A link that another user made in a folder anyone may write to is not followed.", err, log);
        return fail("Failed to follow the link to the file to append to.", err, log);
    }
    constexpr int kFlags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // A file that is there is opened by the name given, through links as the kernel follows them:
    // some (a /proc fd link to a deleted file or a memfd) name no path to follow by hand. A missing
    // one is created exclusively where the links lead, so that a file another process made at the
    // name meanwhile is never taken for ours when the append is taken back.
    for (int attempt = 0; attempt < 4 && m_targetFd < 0; ++attempt) {
        m_targetFd = ::open(m_target.c_str(), kFlags);
        if (m_targetFd < 0 && errno == ENOENT) {
            m_targetFd = ::open(file.c_str(), kFlags | O_NOFOLLOW | O_CREAT | O_EXCL, 0666);
            *created = m_targetFd >= 0;
        }
        if (m_targetFd < 0 && errno != EINTR && errno != EEXIST && errno != ENOENT) break;
    }
    static const char kNotRegular[] = "The file to append to was replaced by something that is not a regular file.";
    if (m_targetFd < 0 && errno == ENXIO) return fail(kNotRegular, errno, log); // a FIFO without a reader
    if (m_targetFd < 0) return fail("Failed to open the file to append to it.", errno, log);
    struct stat st {};
    if (::fstat(m_targetFd, &st) != 0) return fail("Failed to open the file to append to it.", errno, log);
    if (!S_ISREG(st.st_mode)) return fail(kNotRegular, EINVAL, log);
    return true;
}

// A failed append is taken back where the file is still as it left it: cut back to its size at the
// commit's start while it holds just that and what was written (nobody appended meanwhile), and a
// file the commit created removed while it is still empty and still at its name.
void FileReplacement::undoAppend(const std::string &file, bool created, uint64_t start, uint64_t written,
                                 LogBase *log) {
    struct stat now {};
    if (::fstat(m_targetFd, &now) != 0) return;
    if (static_cast<uint64_t>(now.st_size) == start + written) {
        if (written > 0 && ::ftruncate(m_targetFd, static_cast<off_t>(start)) != 0 && log)
            log->logInfo("The part appended could not be cut off the file again.");
    } else if (log) {
        log->logInfo("Another writer appended to the file meanwhile: what part was appended stays in it.");
    }
    if (created) {
        FileIdentity made;
        made.device = static_cast<uint64_t>(now.st_dev);
        made.inode = static_cast<uint64_t>(now.st_ino);
        removeIfStillEmpty(file.c_str(), made, log);
    }
}

// Room for the content is reserved at the end of the file first, so that a full disk or a quota
// refuses the append with the file as it was; each piece is then written at the end, wherever
// another writer left it. A failure takes back what it can (undoAppend).
bool FileReplacement::finishAppended(LogBase *log) {
    struct stat held {};
    if (::fstat(m_fd, &held) != 0) return fail("Failed to read the content to append again.", errno, log);
    const uint64_t length = static_cast<uint64_t>(held.st_size);
    std::string file;
    bool created = false;
    if (!openAppendTarget(file, &created, log)) return false;
    struct stat st {};
    if (::fstat(m_targetFd, &st) != 0) return fail("Failed to open the file to append to it.", errno, log);
    const uint64_t start = static_cast<uint64_t>(st.st_size);
    const char *failure = nullptr;
    uint64_t written = 0;
    if (length > 0 && ::fallocate(m_targetFd, FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        failure = "There is no room to append to the file, which is left as it was.";
    else if (!copyFromStart(m_fd, m_targetFd, length, true, &written))
        failure = "Failed to append to the file.";
    if (failure) {
        const int err = errno;
        undoAppend(file, created, start, written, log);
        return fail(failure, err, log);
    }
    const int fd = m_targetFd;
    m_targetFd = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail("Failed to append to the file.", errno, log);
    abandon();
    return true;
}

bool appendPiecesToFile(const char *path, const FilePiece *pieces, size_t count, LogBase *log) {
    if (!path || !*path) {
        logSystemFailure(log, "Failed to open the file to append to it.", "", ENOENT);
        return false;
    }
    std::vector<struct iovec> parts;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (!pieces[i].data || !pieces[i].length) continue;
        parts.push_back({const_cast<void *>(pieces[i].data), pieces[i].length});
        total += pieces[i].length;
    }
    if (total == 0) return true;
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        logSystemFailure(log, "Failed to open the file to append to it.", path, errno);
        return false;
    }
    // One call writes the whole record at the end; only a full disk or a signal cuts it short, and
    // the rest then follows at once.
    size_t first = 0;
    bool ok = true;
    SigpipeShield shield(raisesSigpipe(fd));
    while (ok && first < parts.size()) {
        const ssize_t n =
            ::writev(fd, parts.data() + first, static_cast<int>(std::min<size_t>(parts.size() - first, IOV_MAX)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            shield.noteFailure(errno);
            ok = false;
            break;
        }
        for (size_t done = static_cast<size_t>(n); done > 0 && first < parts.size();) {
            const size_t take = std::min(done, parts[first].iov_len);
            parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + take;
            parts[first].iov_len -= take;
            done -= take;
            if (parts[first].iov_len == 0) ++first;
        }
    }
    const int err = errno;
    ::close(fd);
    if (!ok) logSystemFailure(log, "Failed to append to the file.", path, err);
    return ok;
}

} // namespace sarvik
