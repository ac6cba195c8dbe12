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

namespace {

constexpr size_t kCopyPiece = 65536;

} // namespace

// The folders a file written in place is held in until it is whole.
int openHoldFile(int *err, std::string &folderUsed) {
    const char *tmpdir = std::getenv("TMPDIR");
    const char *folders[2] = {tmpdir && *tmpdir == '/' ? tmpdir : "/tmp", "/tmp"};
    for (const char *folder : folders) {
        const int fd = openUnnamed(-1, folder, 0600);
        folderUsed = folder;
        if (fd >= 0) return fd;
        *err = errno;
    }
    return -1;
}

// The first length bytes of from into to, at the same offsets, or each piece at the end of to
// where it is open for appending; *copied counts the bytes written, on failure too.
bool copyFromStart(int from, int to, uint64_t length, bool append, uint64_t *copied) {
    WriteShield shield(false);
    std::vector<char> piece(kCopyPiece);
    uint64_t ignored = 0;
    uint64_t &done = copied ? *copied : ignored;
    for (done = 0; done < length;) {
        const ssize_t n =
            ::pread(from, piece.data(), std::min<uint64_t>(piece.size(), length - done), static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO; // the held file shrank under us
            return false;
        }
        for (ssize_t put = 0; put < n;) {
            const size_t left = static_cast<size_t>(n - put);
            const ssize_t m = append ? ::write(to, piece.data() + put, left)
                                     : ::pwrite(to, piece.data() + put, left, static_cast<off_t>(done));
            if (m < 0 && errno == EINTR) continue;
            if (m <= 0) {
                if (m == 0) errno = ENOSPC;
                shield.noteFailure(errno);
                return false;
            }
            put += m;
            done += static_cast<uint64_t>(m);
        }
    }
    return true;
}

// A file the process may write in a folder it may not: the new content is held elsewhere, and the
// file is written only at the commit, once the content is whole.
bool FileReplacement::openHeld(LogBase *log) {
    do {
        m_targetFd = ::openat(m_folderFd, m_name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (m_targetFd < 0 && errno == EINTR);
    if (m_targetFd < 0) return fail("Failed to open the file to write it in place.", errno, log);
    struct stat st {};
    if (::fstat(m_targetFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m_oldDevice || st.st_ino != m_oldInode)
        return fail("The file changed while it was being saved.", EAGAIN, log);
    int err = 0;
    m_fd = openHoldFile(&err, m_holdFolder);
    if (m_fd < 0)
        return fail("No temporary file can be made beside the file to save, nor in the temporary folder.", err, log);
    if (log)
        log->logInfo("No temporary file can be made beside the file, so it is written in place once whole; a kill "
                     "while it is written there can leave it cut.");
    m_road = Road::Held;
    return true;
}

// A secret written in place is made the saver's alone before its first byte goes in: owned by the
// saver, mode 0600, no access list. False with errno set when the file cannot be made so.
bool FileReplacement::makeOwnersAlone() {
    struct stat st {};
    if (::fstat(m_targetFd, &st) != 0) return false;
    if (st.st_uid != ::geteuid() && ::fchown(m_targetFd, ::geteuid(), static_cast<gid_t>(-1)) != 0) return false;
    if (::fchmod(m_targetFd, 0600) != 0) return false;
    return ::fremovexattr(m_targetFd, kAccessAcl) == 0 || errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP;
}

// One commit at a time writes the file (an exclusive lock on it, held to the end), and only into
// the file the name still holds: one another process renamed over it since the begin is its, and
// the save fails without a byte written. The room for the new length is known before the first
// byte goes in (reserveRoom), so that a full disk refuses the save with the old file whole; a
// reservation the save does not use is given back.
bool FileReplacement::finishHeld(LogBase *log) {
    struct stat held {};
    if (::fstat(m_fd, &held) != 0) return fail("Failed to read the saved file again.", errno, log);
    const uint64_t length = static_cast<uint64_t>(held.st_size);
    while (::flock(m_targetFd, LOCK_EX) != 0 && errno == EINTR) {}
    struct stat opened {};
    struct stat named {};
    if (::fstat(m_targetFd, &opened) != 0 || ::fstatat(m_folderFd, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(opened, named))
        return fail("Another file was put at the name since the save began: the save is not written.", ESTALE, log);
    if (!reserveRoom(m_targetFd, 0, length))
        return fail("There is no room for the new content of the file, which is left as it was.", errno, log);
    if (m_how.readers == FileReaders::OwnerOnly && !makeOwnersAlone()) {
        const int err = errno;
        giveBackRoom(m_targetFd);
        return fail("The file cannot be made readable by its owner alone, so the secret is not written.", err, log);
    }
    if (!copyFromStart(m_fd, m_targetFd, length) || ::ftruncate(m_targetFd, static_cast<off_t>(length)) != 0)
        return fail("Failed to write the file in place: it may be cut.", errno, log);
    if (::fsync(m_targetFd) != 0) return fail("Failed to flush the file to disk.", errno, log);
    abandon();
    return true;
}

} // namespace sarvik
