/*
 * Wraps POSIX file calls so that callers see Windows error numbers and share-mode behaviour. A
 * path becomes a descriptor in openFile, which also takes the lock; reads, writes, seeks and
 * truncation then work on that descriptor until closeFile ends both. Failing calls leave a number
 * in one thread-local variable, mostly by translating errno, and callers fetch it with
 * fileLastError on the same thread. Only openFile resets that number to 0 on success, so elsewhere
 * it means something only after a call has reported failure.
 */
#include "platform/os/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {
thread_local uint32_t t_fileLastError = 0;

// Has to run straight after the failed call: a close or another system call in between could
// replace errno.
uint32_t failWithErrno() {
    t_fileLastError = fileErrorFromErrno(errno);
    return t_fileLastError;
}
} // namespace

uint32_t fileErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return 0;
    case ENOENT:
        return kErrFileNotFound;
    case ENOTDIR:
        return kErrPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return kErrAccessDenied;
    // On Linux this equals EAGAIN, which a non-blocking flock gives when another holder's lock
    // conflicts, so a refused lock surfaces as 32.
    case EWOULDBLOCK:
        return kErrSharingViolation;
    case EEXIST:
    case ENOTEMPTY:
        return kErrAlreadyExists;
    case ENOSPC:
    case EFBIG:
        return kErrDiskFull;
    case ENAMETOOLONG:
        return 206;
    case EINVAL:
        return 87;
    case EBADF:
        return 6;
    case EMFILE:
    case ENFILE:
        return 4;
    case ENOMEM:
        return 8;
    default:
        return kErrGenFailure;
    }
}

uint32_t fileLastError() {
    return t_fileLastError;
}
void setFileLastError(uint32_t code) {
    t_fileLastError = code;
}

// Opens, rejects folders, locks, and only then truncates. With neither read nor write set the file
// is opened read-only. CreateAlways needs write access, because ftruncate refuses a read-only
// descriptor.
int openFile(const char *path, bool read, bool write, Creation creation, bool exclusive) {
    if (!path || !*path) {
        t_fileLastError = kErrPathNotFound;
        return -1;
    }
    int flags = O_CLOEXEC | (read && write ? O_RDWR : (write ? O_WRONLY : O_RDONLY));
    if (creation != Creation::OpenExisting) flags |= O_CREAT;
    int fd;
    do {
        fd = ::open(path, flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        failWithErrno();
        return -1;
    }
    struct stat st {};
    // open(2) accepts a folder for reading, so the type is checked here; opening one for writing
    // already fails with EISDIR, which maps to the same number.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        t_fileLastError = kErrAccessDenied; // a folder is not a file to open
        return -1;
    }
    int rc;
    do {
        // The lock belongs to this open file, so a second openFile of the same path conflicts even
        // within one process. Shared locks coexist, an exclusive one tolerates no other. LOCK_NB
        // makes a conflict fail at once instead of waiting.
        rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // The error is recorded before close, which may change errno.
        failWithErrno();
        ::close(fd);
        return -1;
    }
    if (creation == Creation::CreateAlways && ::ftruncate(fd, 0) != 0) {
        failWithErrno();
        ::close(fd);
        return -1;
    }
    t_fileLastError = 0;
    return fd;
}

void closeFile(int fd) {
    if (fd >= 0) ::close(fd);
}

// Makes one successful read, so *got may be below count; true with *got == 0 for a nonzero count
// means end of file.
bool readFile(int fd, void *buf, uint32_t count, uint32_t *got) {
    *got = 0;
    ssize_t n;
    do {
        n = ::read(fd, buf, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        failWithErrno();
        return false;
    }
    *got = static_cast<uint32_t>(n);
    return true;
}

bool writeFile(int fd, const void *data, uint32_t count) {
    const char *p = static_cast<const char *>(data);
    // write may accept only part of the data: of 10000 bytes, 4096 taken leaves 5904 for the next
    // round. After a failure the earlier parts stay in the file.
    while (count > 0) {
        ssize_t n = ::write(fd, p, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that makes no progress sets no errno, so one is supplied; it becomes
            // kErrDiskFull and the loop cannot spin.
            if (n == 0) errno = ENOSPC;
            failWithErrno();
            return false;
        }
        p += n;
        count -= static_cast<uint32_t>(n);
    }
    return true;
}

bool seekFile(int fd, int64_t offset, int whence, int64_t *newPosition) {
    off_t pos = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (pos < 0) {
        failWithErrno();
        return false;
    }
    if (newPosition) *newPosition = static_cast<int64_t>(pos);
    return true;
}

bool truncateFile(int fd, uint64_t length) {
    if (length > static_cast<uint64_t>(INT64_MAX) || ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

int64_t fileSizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        failWithErrno();
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int64_t getAttributes(const char *path) {
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) {
        failWithErrno();
        return -1;
    }
    uint32_t attrs = 0;
    if (S_ISDIR(st.st_mode)) attrs |= kAttrDirectory;
    if (!(st.st_mode & S_IWUSR)) attrs |= kAttrReadOnly;
    // kAttrNormal is returned only when no other bit applies; a folder without owner write
    // permission gives 0x10 | 0x01 = 0x11.
    return attrs ? attrs : kAttrNormal;
}

bool setAttributes(const char *path, uint32_t attributes) {
    struct stat st {};
    if (!path || ::stat(path, &st) != 0) {
        failWithErrno();
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    // Setting read-only drops all three write bits, clearing it restores only the owner's: 0664
    // becomes 0444, then 0644. Other attribute bits are ignored.
    mode = (attributes & kAttrReadOnly) ? (mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    if (::chmod(path, mode) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

bool createDirectory(const char *path) {
    if (!path || ::mkdir(path, 0777) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

bool deleteFile(const char *path) {
    if (!path || ::unlink(path) != 0) {
        failWithErrno();
        return false;
    }
    return true;
}

bool replaceFile(const char *from, const char *to) {
    if (!from || !to) {
        t_fileLastError = 87;
        return false;
    }
    if (::rename(from, to) == 0) return true;
    failWithErrno();
    return false;
}

bool moveFile(const char *from, const char *to) {
    // The target must not exist, as for the system's plain move.
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as an existing target. Null
    // arguments fall through to replaceFile, which reports them.
    if (from && to && ::lstat(to, &st) == 0) {
        t_fileLastError = kErrAlreadyExists;
        return false;
    }
    return replaceFile(from, to);
}

bool currentDirectory(std::string &out) {
    std::vector<char> buf(PATH_MAX + 1);
    if (!::getcwd(buf.data(), buf.size())) {
        failWithErrno();
        return false;
    }
    out = buf.data();
    return true;
}

// Works on the text alone: nothing has to exist and links are not followed. "/a/./b//../c/" gives
// the parts a and c, hence "/a/c/".
bool fullPath(const char *path, std::string &out) {
    if (!path || !*path) {
        t_fileLastError = 87;
        return false;
    }
    std::string joined;
    if (path[0] != '/') {
        if (!currentDirectory(joined)) return false;
        joined += '/';
    }
    joined += path;
    std::vector<std::string> parts;
    size_t i = 0;
    // i may equal the size once, which yields a last empty segment that is skipped; i = j + 1 then
    // ends the loop.
    while (i <= joined.size()) {
        size_t j = joined.find('/', i);
        if (j == std::string::npos) j = joined.size();
        std::string seg = joined.substr(i, j - i);
        if (seg == "..") {
            // A ".." at the root is dropped, so "/../a" becomes "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    out.clear();
    for (const auto &p : parts)
        out += "/" + p;
    // No parts left means the root itself; otherwise a trailing slash in the input is kept.
    if (out.empty() || joined.back() == '/') out += '/';
    return true;
}

} // namespace platform
