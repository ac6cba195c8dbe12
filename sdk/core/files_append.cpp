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
#include "sdk/core/fileroom.h"
#include "sdk/core/files_internal.h"
#include "sdk/core/fileshield.h"
#include "sdk/core/filewalk.h"
#include "sdk/core/log.h"

namespace sarvik {

// The file appended to is found once, here: links followed as a shell's >> follows them (but not
// by the rule of WalkedPath), and its folder kept, so that the commit opens that name in that
// folder and nothing a link or a rename put on the way meanwhile.
bool FileReplacement::beginAppending(const char *path, LogBase *log) {
    abandon();
    m_target = path ? path : "";
    if (m_target.empty()) return fail("No file name was given.", ENOENT, log);
    WalkedPath target;
    int err = 0;
    bool refused = false;
    if (!target.walk(path, true, &err, &refused)) {
        if (refused) return failWalk(err, refused, log);
        return fail(err == EISDIR ? "Cannot append to a folder." : "Failed to look at the file to append to.", err,
                    log);
    }
    if (target.exists() && !target.standsForDescriptor()) {
        const struct stat &st = target.status();
        if (S_ISDIR(st.st_mode)) return fail("Cannot append to a folder.", EISDIR, log);
        if (target.othersFileInStickyFolder()) return fail(kOthersFile, EACCES, log);
        if (!S_ISREG(st.st_mode)) return openDirect(target, log);
    } else if (target.standsForDescriptor()) {
        struct stat st {};
        const int fd = target.open(O_PATH);
        const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (fd >= 0) ::close(fd);
        // One of this process's own is written through it, where its other writes go: appended
        // through a new descriptor, the body would be overwritten by what the process writes next
        // where its output is not opened for appending (>).
        const int own = target.shareDescriptor();
        if (own >= 0) ::close(own);
        if (!regular || own >= 0) return openDirect(target, log);
    }
    // A new name, or a link to one, is created only at the commit.
    m_folderFd = ::fcntl(target.folder(), F_DUPFD_CLOEXEC, 0);
    if (m_folderFd < 0) return fail("Failed to look at the file to append to.", errno, log);
    m_folder = target.folderPath();
    m_name = target.name();
    m_throughDescriptor = target.standsForDescriptor();
    m_fd = openHoldFile(&err, m_holdFolder);
    if (m_fd < 0) return fail("No temporary file can be made to hold what is appended to the file.", err, log);
    m_road = Road::Appended;
    return true;
}

// The file appended to, in the folder beginAppending found, created when missing (*created says
// so). Never a link, a FIFO or a device put at the name since the begin: the open does not follow
// a link nor wait for a reader, and anything but a regular file is refused.
bool FileReplacement::openAppendTarget(bool *created, LogBase *log) {
    *created = false;
    const int flags = O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (m_throughDescriptor ? 0 : O_NOFOLLOW);
    // A missing file is created exclusively, so that a file another process made at the name
    // meanwhile is never taken for ours when the append is taken back.
    for (int attempt = 0; attempt < 4 && m_targetFd < 0; ++attempt) {
        m_targetFd = ::openat(m_folderFd, m_name.c_str(), flags);
        if (m_targetFd < 0 && errno == ENOENT && !m_throughDescriptor) {
            m_targetFd = ::openat(m_folderFd, m_name.c_str(), flags | O_CREAT | O_EXCL, 0666);
            *created = m_targetFd >= 0;
        }
        if (m_targetFd < 0 && errno != EINTR && errno != EEXIST && errno != ENOENT) break;
    }
    static const char kNotRegular[] = "The file to append to was replaced by something that is not a regular file.";
    // ELOOP: a link; ENXIO: a FIFO without a reader.
    if (m_targetFd < 0 && (errno == ENXIO || errno == ELOOP)) return fail(kNotRegular, errno, log);
    if (m_targetFd < 0) return fail("Failed to open the file to append to it.", errno, log);
    struct stat st {};
    if (::fstat(m_targetFd, &st) != 0) return fail("Failed to open the file to append to it.", errno, log);
    if (!S_ISREG(st.st_mode)) return fail(kNotRegular, EINVAL, log);
    // Another user's file put at a name that was free at the begin is theirs.
    struct stat folder {};
    if (!m_throughDescriptor && ::fstat(m_folderFd, &folder) == 0 && othersFileIn(folder, st)) {
        ::close(m_targetFd);
        m_targetFd = -1;
        return fail(kOthersFile, EACCES, log);
    }
    return true;
}

// A failed append is taken back where the file is still as it left it: cut back to its size at the
// commit's start while it holds just that and what was written (nobody appended meanwhile), and a
// file the commit created removed while it is still empty and still at its name.
void FileReplacement::undoAppend(bool created, uint64_t start, uint64_t written, LogBase *log) {
    struct stat now {};
    if (::fstat(m_targetFd, &now) != 0) return;
    if (static_cast<uint64_t>(now.st_size) == start + written) {
        if (written > 0 && ::ftruncate(m_targetFd, static_cast<off_t>(start)) != 0 && log)
            log->logInfo("The part appended could not be cut off the file again.");
    } else if (log) {
        log->logInfo("Another writer appended to the file meanwhile: what part was appended stays in it.");
    }
    struct stat named {};
    if (created && ::fstat(m_targetFd, &now) == 0 && now.st_size == 0 &&
        ::fstatat(m_folderFd, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, named) &&
        ::unlinkat(m_folderFd, m_name.c_str(), 0) != 0)
        logSystemFailure(log, "Failed to remove the empty file made for the append.", m_target.c_str(), errno);
}

// The room for the content is known first (reserveRoom), so that a full disk refuses the append
// with the file as it was; each piece is then written at the end, wherever
// another writer left it. A failure takes back what it can (undoAppend).
bool FileReplacement::finishAppended(LogBase *log) {
    struct stat held {};
    if (::fstat(m_fd, &held) != 0) return fail("Failed to read the content to append again.", errno, log);
    const uint64_t length = static_cast<uint64_t>(held.st_size);
    bool created = false;
    if (!openAppendTarget(&created, log)) return false;
    struct stat st {};
    if (::fstat(m_targetFd, &st) != 0) return fail("Failed to open the file to append to it.", errno, log);
    const uint64_t start = static_cast<uint64_t>(st.st_size);
    const char *failure = nullptr;
    uint64_t written = 0;
    if (!reserveRoom(m_targetFd, start, length))
        failure = "There is no room to append to the file, which is left as it was.";
    else if (!copyFromStart(m_fd, m_targetFd, length, true, &written))
        failure = "Failed to append to the file.";
    if (failure) {
        const int err = errno;
        undoAppend(created, start, written, log);
        giveBackRoom(m_targetFd);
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
    // The file is found once, by the walk's rules for links, and opened in the folder found.
    WalkedPath target;
    int err = 0;
    bool refused = false;
    if (!target.walk(path, true, &err, &refused)) {
        logSystemFailure(log,
                         refused ? "A link that another user made in a folder anyone may write to is not followed."
                                 : "Failed to open the file to append to it.",
                         path, err);
        return false;
    }
    if (target.othersFileInStickyFolder()) {
        logSystemFailure(log, kOthersFile, path, EACCES);
        return false;
    }
    // A descriptor of this process that the name stands for (/dev/stdout) is shared: its reader
    // gone, the write fails rather than the open wait for another.
    int fd = target.shareDescriptor();
    if (fd < 0) fd = target.open(O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0600);
    if (fd < 0 || !target.mayWriteOpened(fd)) {
        const int why = errno;
        logSystemFailure(log, fd < 0 ? "Failed to open the file to append to it." : kOthersFile, path, why);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // One call writes the whole record at the end; only a full disk or a signal cuts it short, and
    // the rest then follows at once. A file-size limit refuses it before its first byte.
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const uint64_t start = regular ? static_cast<uint64_t>(st.st_size) : 0;
    if (regular && !withinFileSizeLimit(start + total)) {
        logSystemFailure(log, "Failed to append to the file.", path, errno);
        ::close(fd);
        return false;
    }
    size_t first = 0;
    uint64_t written = 0;
    bool ok = true;
    {
        WriteShield shield(!regular && raisesSigpipe(fd));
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
            written += static_cast<uint64_t>(n);
            for (size_t done = static_cast<size_t>(n); done > 0 && first < parts.size();) {
                const size_t take = std::min(done, parts[first].iov_len);
                parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + take;
                parts[first].iov_len -= take;
                done -= take;
                if (parts[first].iov_len == 0) ++first;
            }
        }
    }
    err = errno;
    // A record cut short is cut off again while the file still ends with it, so that the next
    // record does not follow half of this one.
    if (!ok && regular && written > 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == start + written)
        (void)::ftruncate(fd, static_cast<off_t>(start));
    ::close(fd);
    if (!ok) logSystemFailure(log, "Failed to append to the file.", path, err);
    return ok;
}

} // namespace sarvik
