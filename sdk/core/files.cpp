#include "sdk/core/files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/entropy.h"
#include "platform/os/files.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/paths.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

constexpr uint64_t kWritePiece = 10000000;
constexpr uint32_t kReadPiece = 65536;

void logLastError(LogBase *log) {
    if (log) logWindowsError(*log, platform::fileLastError());
}

void logError(LogBase *log, const char *text) {
    if (log) log->logError(text);
}

void logPosition(LogBase *log, int64_t position) {
    if (log) log->logDataInt64("position", position);
}

platform::Creation creationFrom(uint32_t creation) {
    if (creation == kCreateAlways) return platform::Creation::CreateAlways;
    if (creation == kOpenAlways) return platform::Creation::OpenAlways;
    return platform::Creation::OpenExisting;
}

// The system's words for an errno value (strerror is not thread-safe).
const char *systemReason(int err, char *buf, size_t size) {
    return strerror_r(err, buf, size);
}

void logSystemFailure(LogBase *log, const char *what, const char *path, int err) {
    if (!log) return;
    char buf[256];
    log->logError(what);
    log->logDataStr("path", path);
    log->logDataStr("reason", systemReason(err, buf, sizeof buf));
}

// A pipe, a FIFO or a socket: what raises SIGPIPE when written after its reader left.
bool raisesSigpipe(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Keeps a write to a pipe whose reader left from ending the process: SIGPIPE is blocked in this
// thread while the write lasts, and the one that write raised is taken before the thread's mask is
// put back, so the write fails with EPIPE and the caller's disposition, mask and pending signals
// are as they were; other threads are never touched.
class SigpipeShield {
public:
    explicit SigpipeShield(bool needed) : m_active(needed) {
        if (!m_active) return;
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        m_wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        m_active = pthread_sigmask(SIG_BLOCK, &m_pipe, &m_saved) == 0;
    }
    ~SigpipeShield() {
        if (!m_active) return;
        const int err = errno;
        if (m_brokePipe && !m_wasPending) {
            const struct timespec now {};
            while (sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {}
        }
        pthread_sigmask(SIG_SETMASK, &m_saved, nullptr);
        errno = err;
    }
    SigpipeShield(const SigpipeShield &) = delete;
    SigpipeShield &operator=(const SigpipeShield &) = delete;

    // After a write failed with err: EPIPE raised a SIGPIPE, to be taken.
    void noteFailure(int err) { m_brokePipe = m_brokePipe || err == EPIPE; }

private:
    bool m_active;
    bool m_wasPending = false;
    bool m_brokePipe = false;
    sigset_t m_pipe{};
    sigset_t m_saved{};
};

// Writes everything, through interruptions and short writes; false with errno set otherwise.
bool writeAll(int fd, const void *data, size_t length, bool mayRaiseSigpipe) {
    SigpipeShield shield(mayRaiseSigpipe);
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            shield.noteFailure(errno);
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int errorKindFromWindowsError(uint32_t windowsError) {
    switch (windowsError) {
    case 0:
        return kFileErrNone;
    case 5:
    case 32:
    case 33:
        return kFileErrAccessDenied;
    case 2:
    case 3:
        return kFileErrNotFound;
    default:
        return kFileErrOther;
    }
}

// ---- SarvikHandle ----

SarvikHandle *SarvikHandle::create() {
    return new (std::nothrow) SarvikHandle();
}

void SarvikHandle::close() {
    if (m_fd >= 0) platform::closeFile(m_fd);
    if (m_stream) std::fclose(m_stream);
    m_fd = -1;
    m_stream = nullptr;
    m_raisesSigpipe = false;
}

void SarvikHandle::takeOver(SarvikHandle &other) {
    if (&other == this) return;
    close();
    m_fd = other.m_fd;
    m_stream = other.m_stream;
    m_raisesSigpipe = other.m_raisesSigpipe;
    other.m_fd = -1;
    other.m_stream = nullptr;
    other.m_raisesSigpipe = false;
}

void SarvikHandle::adoptDescriptor(int fd) {
    close();
    m_fd = fd;
    m_raisesSigpipe = fd >= 0 && raisesSigpipe(fd);
}

void SarvikHandle::adoptStream(FILE *stream) {
    close();
    m_stream = stream;
    m_raisesSigpipe = stream && raisesSigpipe(fileno(stream));
}

bool SarvikHandle::readBytes(void *buf, uint32_t count, uint32_t *got, bool *eof, LogBase *log) {
    *eof = false;
    *got = 0;
    if (!buf || count == 0) {
        logError(log, "NULL buf or bufSize");
        return false;
    }
    if (m_fd >= 0) {
        if (!platform::readFile(m_fd, buf, count, got)) {
            logLastError(log);
            return false;
        }
        *eof = (*got == 0);
        return true;
    }
    if (m_stream) {
        *got = static_cast<uint32_t>(std::fread(buf, 1, count, m_stream));
        if (*got == count) return true;
        if (std::ferror(m_stream)) {
            platform::setFileLastError(platform::fileErrorFromErrno(errno));
            logLastError(log);
            return false;
        }
        *eof = true;
        return true;
    }
    logError(log, "No file is open.");
    return false;
}

bool SarvikHandle::readFull(void *buf, uint32_t count, uint32_t *got, bool *eof, LogBase *log) {
    *eof = false;
    *got = 0;
    if (!buf) {
        logError(log, "NULL buf pointer.");
        return false;
    }
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (*got < count) {
        uint32_t want = count - *got < kReadPiece ? count - *got : kReadPiece;
        uint32_t n = 0;
        if (!readBytes(p + *got, want, &n, eof, log)) return false;
        *got += n;
        if (*eof) break;
    }
    return true;
}

bool SarvikHandle::writeBytes(const void *data, uint64_t count, uint64_t *written, LogBase *log) {
    if (!isOpen()) {
        logError(log, "Failed to write because file is not open.");
        return false;
    }
    if (written) *written = 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    SigpipeShield shield(m_raisesSigpipe);
    for (uint64_t done = 0; done < count;) {
        uint64_t piece = count - done < kWritePiece ? count - done : kWritePiece;
        if (m_fd >= 0) {
            if (!platform::writeFile(m_fd, p + done, static_cast<uint32_t>(piece))) {
                const int err = errno;
                shield.noteFailure(err);
                if (log) {
                    LogContextExitor ctx(log, "WriteFileError");
                    logLastError(log);
                    char buf[256];
                    log->logDataStr("reason", systemReason(err, buf, sizeof buf));
                }
                return false;
            }
        } else if (std::fwrite(p + done, static_cast<size_t>(piece), 1, m_stream) != 1) {
            shield.noteFailure(errno);
            logError(log, "fwrite failed.");
            return false;
        }
        done += piece;
        if (written) *written = done;
    }
    return true;
}

bool SarvikHandle::seekToEnd(LogBase *log) {
    if (m_fd >= 0) {
        if (platform::seekFile(m_fd, 0, SEEK_END, nullptr)) return true;
        logError(log, "Failed to SetFilePointer to end of file.");
        logLastError(log);
        return false;
    }
    if (m_stream) {
        if (fseeko(m_stream, 0, SEEK_END) == 0) return true;
        logError(log, "Failed to fseek to end of file");
        return false;
    }
    return false;
}

bool SarvikHandle::seekAbsolute(uint64_t position, LogBase *log) {
    if (!isOpen()) return false;
    bool ok = position <= static_cast<uint64_t>(INT64_MAX);
    if (m_fd >= 0) {
        if (ok && platform::seekFile(m_fd, static_cast<int64_t>(position), SEEK_SET, nullptr)) return true;
        logLastError(log);
        logError(log, "Failed to SetFilePointer to absolute file position");
    } else {
        if (ok && fseeko(m_stream, static_cast<off_t>(position), SEEK_SET) == 0) return true;
        logError(log, "Failed to fseek to absolute file position");
    }
    logPosition(log, static_cast<int64_t>(position));
    return false;
}

// The offset is used in full 64 bits from either origin.
bool SarvikHandle::seekRelative(int64_t offset, bool fromEnd, LogBase *log) {
    int whence = fromEnd ? SEEK_END : SEEK_CUR;
    if (m_fd >= 0) {
        if (platform::seekFile(m_fd, offset, whence, nullptr)) return true;
        logError(log, "Failed to SetFilePointer to relative file position");
        logLastError(log);
    } else if (m_stream) {
        if (fseeko(m_stream, static_cast<off_t>(offset), whence) == 0) return true;
        logError(log, "Failed to fseek to relative file position");
    } else {
        return false;
    }
    logPosition(log, offset);
    return false;
}

int64_t SarvikHandle::getPosition(LogBase *log) {
    if (m_fd >= 0) {
        int64_t pos = -1;
        if (platform::seekFile(m_fd, 0, SEEK_CUR, &pos)) return pos;
        logError(log, "Failed to get file position (2)");
        logLastError(log);
        return -1;
    }
    return m_stream ? static_cast<int64_t>(ftello(m_stream)) : -1;
}

bool SarvikHandle::truncate(uint64_t length, LogBase *log) {
    if (m_fd >= 0) {
        if (length > static_cast<uint64_t>(INT64_MAX) ||
            !platform::seekFile(m_fd, static_cast<int64_t>(length), SEEK_SET, nullptr)) {
            logError(log, "Failed to SetFilePointer to absolute file position");
            logLastError(log);
            logPosition(log, static_cast<int64_t>(length));
            return false;
        }
        if (!platform::truncateFile(m_fd, length)) {
            logError(log, "Failed to SetEndOfFile");
            logLastError(log);
            logPosition(log, static_cast<int64_t>(length));
            return false;
        }
        return true;
    }
    if (m_stream) {
        std::fflush(m_stream);
        if (length <= static_cast<uint64_t>(INT64_MAX) &&
            ::ftruncate(fileno(m_stream), static_cast<off_t>(length)) == 0)
            return true;
        logError(log, "Failed to truncate file");
        logPosition(log, static_cast<int64_t>(length));
    }
    return false;
}

bool SarvikHandle::appendOnly(LogBase *log) {
    const int fd = m_fd >= 0 ? m_fd : (m_stream ? fileno(m_stream) : -1);
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) == 0) return true;
    logError(log, "Failed to open the file for appending.");
    return false;
}

// A size that does not fit the 32-bit result is a failure, never a truncated number.
// The size as the low 32 bits, read as unsigned by the callers: only -1 is a failure, so files of
// 2 to 4 GiB have a size; a larger one fails rather than give a truncated number.
int32_t SarvikHandle::fileSize32(LogBase *log) {
    int64_t size = fileSize64(nullptr);
    if (size >= 0 && size < 0xFFFFFFFFll) return static_cast<int32_t>(static_cast<uint32_t>(size));
    if (isOpen() && log) {
        logLastError(log);
        log->logError("Failed to get file size (32)");
    }
    return -1;
}

int64_t SarvikHandle::fileSize64(LogBase *log) {
    if (m_fd >= 0) {
        int64_t size = platform::fileSizeOf(m_fd);
        if (size < 0) {
            logLastError(log);
            logError(log, "Failed to get file size (64)");
        }
        return size;
    }
    if (m_stream) {
        std::fflush(m_stream);
        struct stat st {};
        return ::fstat(fileno(m_stream), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    return -1;
}

// ---- opening ----

SarvikHandle *createFileWin32(const char *path, uint32_t access, uint32_t share, uint32_t creation, uint32_t,
                              int *windowsError, LogBase *log) {
    std::unique_ptr<SarvikHandle> h(SarvikHandle::create());
    if (!h) return nullptr;
    bool read = (access & kGenericRead) != 0;
    bool write = (access & kGenericWrite) != 0;
    // A share mode of 0 takes the file exclusively; any sharing takes it shared.
    bool exclusive = share == 0;
    int fd = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        fd = platform::openFile(path, read, write, creationFrom(creation), exclusive);
        if (fd >= 0 || platform::fileLastError() != platform::kErrSharingViolation || attempt == 3) break;
        platform::sleepMs(50);
    }
    if (fd >= 0) {
        h->adoptDescriptor(fd);
        return h.release();
    }
    uint32_t err = platform::fileLastError();
    if (windowsError) *windowsError = static_cast<int>(err);
    if (log) {
        log->logError("Failed to open file (3)");
        log->logDataStr("filePath", path);
        StringBuffer info;
        appendOsErrorInfo(info, err);
        log->logDataSb("osErrorInfo", info);
    }
    h.reset();
    platform::setFileLastError(err);
    return nullptr;
}

SarvikHandle *openFileWin32(const char *path, bool read, bool write, bool exclusive, bool hidden, bool seekToEnd,
                            bool sanitize, int *errorKind, LogBase &log) {
    *errorKind = kFileErrNone;
    StringBuffer local(path ? path : "");
    if (sanitize) sanitizeFilename(local, write, nullptr);
    if (local.isEmpty()) {
        log.logError("openFileWin32: file path is empty.");
        *errorKind = kFileErrOther;
        return nullptr;
    }
    uint32_t access = (read ? uint32_t{kGenericRead} : 0u) | (write ? uint32_t{kGenericWrite} : 0u);
    uint32_t creation = !write ? kOpenExisting : (read ? kOpenAlways : kCreateAlways);
    uint32_t share = exclusive ? 0u : uint32_t{kFileShareRead | kFileShareWrite};
    uint32_t flags = hidden ? kFileAttributeHidden : kFileAttributeNormal;
    StringBuffer full;
    toExtendedLengthPath(local.getString(), full, nullptr);

    int winErr = 0;
    SarvikHandle *h = createFileWin32(full.getString(), access, share, creation, flags, &winErr, &log);
    if (!h) {
        // A read-only file is made writable and opened once more.
        int attrs = 0, attrErr = 0;
        if (GetAttributes(full.getString(), &attrs, &attrErr, &log) && (attrs & platform::kAttrReadOnly) &&
            setFileAttributesX(full.getString(), attrs & ~static_cast<int>(platform::kAttrReadOnly)))
            h = createFileWin32(full.getString(), access, share, creation, flags, &winErr, &log);
    }
    if (h) {
        if (seekToEnd) h->seekToEnd(&log);
        return h;
    }
    log.logDataLong("windowsError", winErr);
    *errorKind = errorKindFromWindowsError(static_cast<uint32_t>(winErr));
    log.logDataSb("localWindowsFilePath", local);
    return nullptr;
}

namespace {
SarvikHandle *openWithOptionalLog(const char *path, bool read, bool write, bool exclusive, bool seekToEnd,
                                  bool sanitize, int *errorKind, LogBase *log) {
    LogNull quiet;
    return openFileWin32(path, read, write, exclusive, false, seekToEnd, sanitize, errorKind, log ? *log : quiet);
}
} // namespace

SarvikHandle *openForReadWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openWithOptionalLog(path, true, false, exclusive, false, sanitize, errorKind, log);
}

SarvikHandle *openForWriteWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openWithOptionalLog(path, false, true, exclusive, false, sanitize, errorKind, log);
}

// Positioned at the end, and kept there for every write: two processes appending to one file lose
// nothing of each other's.
SarvikHandle *openForAppendWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    std::unique_ptr<SarvikHandle> h(openWithOptionalLog(path, true, true, exclusive, true, sanitize, errorKind, log));
    if (h && !h->appendOnly(log)) {
        *errorKind = kFileErrOther;
        return nullptr;
    }
    return h.release();
}

SarvikHandle *openForReadWriteWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    LogNull quiet;
    LogBase &l = log ? *log : quiet;
    LogContextExitor ctx(l, "openForReadWriteWin32");
    SarvikHandle *h = openFileWin32(path, true, true, exclusive, false, false, sanitize, errorKind, l);
    if (!h && *errorKind == kFileErrAccessDenied) {
        platform::sleepMs(25);
        l.logInfo("Retry after access was denied...");
        h = openFileWin32(path, true, true, exclusive, false, false, sanitize, errorKind, l);
    }
    return h;
}

namespace {
bool intoHandle(SarvikHandle &into, std::unique_ptr<SarvikHandle> opened) {
    if (!opened) return false;
    into.takeOver(*opened);
    return true;
}
} // namespace

bool openHandleForRead(SarvikHandle &into, const char *path, bool exclusive, int *errorKind, LogBase *log) {
    return intoHandle(into, std::unique_ptr<SarvikHandle>(openForReadWin32(path, exclusive, true, errorKind, log)));
}

bool openHandleForReadWrite(SarvikHandle &into, const char *path, bool exclusive, int *errorKind, LogBase *log) {
    return intoHandle(into,
                      std::unique_ptr<SarvikHandle>(openForReadWriteWin32(path, exclusive, true, errorKind, log)));
}

bool openHandleForAppend(SarvikHandle &into, const char *path, int *errorKind, LogBase *log) {
    return intoHandle(into, std::unique_ptr<SarvikHandle>(openForAppendWin32(path, false, true, errorKind, log)));
}

// Paths are UTF-8 bytes here, so there is no code-page form of the name to try; a path that
// ends in a stray CR (a line read from a file) is tried without it.
FILE *fopenUtf8(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    FILE *f = std::fopen(path, mode);
    if (f || errno != ENOENT) return f;
    const char *cr = std::strchr(path, '\r');
    if (!cr) return nullptr;
    StringBuffer cut;
    return cut.appendN(path, static_cast<size_t>(cr - path)) ? std::fopen(cut.getString(), mode) : nullptr;
}

FILE *openFileStream(const char *path, const char *mode, LogBase *log) {
    if (!path || !*path || !mode || !*mode) return nullptr;
    FILE *f = fopenUtf8(path, mode);
    if (!f && log) {
        log->logError("Failed to open file. (1)");
        log->logDataStr("filename", path);
    }
    return f;
}

void closeFileStream(FILE *stream) {
    if (stream) std::fclose(stream);
}

// ---- sizes by path ----

uint64_t fileSize64(const char *path, LogBase *log, bool *ok) {
    *ok = false;
    int kind = 0;
    std::unique_ptr<SarvikHandle> h(openForReadWin32(path, false, true, &kind, log));
    if (!h) return 0;
    int64_t size = h->fileSize64(log);
    if (size < 0) return 0;
    *ok = true;
    return static_cast<uint64_t>(size);
}

uint32_t fileSize32(const char *path, LogBase *log, bool *ok) {
    *ok = false;
    int kind = 0;
    std::unique_ptr<SarvikHandle> h(openForReadWin32(path, false, true, &kind, log));
    if (!h) return 0;
    int32_t size = h->fileSize32(log);
    if (size == -1) return 0;
    *ok = true;
    return static_cast<uint32_t>(size);
}

bool isRegularFile(const char *path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool identifyFile(const char *path, FileIdentity &id) {
    struct stat st {};
    if (!path || ::lstat(path, &st) != 0) return false;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return true;
}

void removeIfStillEmpty(const char *path, const FileIdentity &id, LogBase *log) {
    struct stat st {};
    if (!path || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || st.st_dev != id.device ||
        st.st_ino != id.inode)
        return;
    if (::unlink(path) != 0)
        logSystemFailure(log, "Failed to remove the empty file made for the download.", path, errno);
}

// ---- whole-file saves and appends ----

namespace {

// A temporary file's name: "." and a hex digit (one of the target's few fixed names) or 16 of them
// (an unpredictable one), this marker, then the end of the target's name (so that its extension
// still tells what it holds), cut to fit NAME_MAX.
constexpr int kFixedTempNames = 8;
constexpr int kRandomTempNames = 8;
constexpr char kTempMarker[] = ".part-";
constexpr size_t kRandomHexDigits = 16;
constexpr size_t kTempNameTail = 200;
// Links followed to find the file a path names, as many as the kernel follows.
constexpr int kMaxLinkHops = 40;
constexpr size_t kCopyPiece = 65536;
// The access list of a file, one of its extended attributes; the kernel's limit on an attribute's
// value and on the list of names.
constexpr char kAccessAcl[] = "system.posix_acl_access";
constexpr size_t kMaxAttributeBytes = 65536;

// The folder and the last component of a path ("." for a bare name).
void splitPath(const std::string &path, std::string &folder, std::string &name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    folder = path.substr(0, slash == 0 ? 1 : slash);
    name = path.substr(slash + 1);
}

std::string tempNameTail(const std::string &name) {
    return name.size() > kTempNameTail ? name.substr(name.size() - kTempNameTail) : name;
}

// The names a temporary file of the target may take, in the order they are tried: the fixed ones,
// which the next save looks up, then unpredictable ones, for when others hold all of those.
bool tempNameCandidate(const std::string &name, int attempt, std::string &temp) {
    static const char digits[] = "0123456789abcdef";
    if (attempt < kFixedTempNames) {
        temp = std::string(".") + digits[attempt] + kTempMarker + tempNameTail(name);
        return true;
    }
    uint8_t random[kRandomHexDigits / 2];
    if (!platform::getEntropyBytes(random, sizeof random)) return false;
    temp = ".";
    for (uint8_t byte : random) {
        temp += digits[byte >> 4];
        temp += digits[byte & 15];
    }
    temp += kTempMarker + tempNameTail(name);
    return true;
}

constexpr int kTempNameAttempts = kFixedTempNames + kRandomTempNames;

// What the kernel's rule for links in sticky folders that anyone may write to (/tmp and its like:
// fs.protected_symlinks) lets this process follow, whether the machine applies it or not: a link
// of this user's, or of the folder's owner, or one in any other folder.
bool mayFollowLink(const std::string &link, const struct stat &linkStat) {
    if (linkStat.st_uid == ::geteuid()) return true;
    std::string folder, name;
    splitPath(link, folder, name);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    constexpr mode_t kStickyAndOpen = S_ISVTX | S_IWOTH;
    return (st.st_mode & kStickyAndOpen) != kStickyAndOpen || st.st_uid == linkStat.st_uid;
}

// The file a chain of links ends at: each link's text read and, when relative, joined to the
// folder of the link that holds it. *refused tells a link that mayFollowLink does not follow.
bool followLinks(const std::string &path, std::string &file, int *err, bool *refused) {
    file = path;
    *refused = false;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) {
            *err = errno;
            return false;
        }
        if (!S_ISLNK(st.st_mode)) return true;
        if (!mayFollowLink(file, st)) {
            *refused = true;
            *err = EACCES;
            return false;
        }
        std::vector<char> text(PATH_MAX);
        const ssize_t n = ::readlink(file.c_str(), text.data(), text.size());
        if (n <= 0 || static_cast<size_t>(n) >= text.size()) {
            *err = n < 0 ? errno : ENAMETOOLONG;
            return false;
        }
        const std::string target(text.data(), static_cast<size_t>(n));
        if (target[0] == '/') {
            file = target;
        } else {
            std::string folder, name;
            splitPath(file, folder, name);
            file = folder + "/" + target;
        }
    }
    *err = ELOOP;
    return false;
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Unnamed files are given their name through /proc; without it (a chroot, a minimal container)
// the temporary file is named from the start.
bool canNameUnnamedFiles() {
    return ::access("/proc/self/fd", X_OK) == 0;
}

// An unnamed file in a folder, or -1 with errno set.
int openUnnamed(int folderFd, const char *folder, mode_t mode) {
    int fd;
    do {
        fd = folder ? ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode)
                    : ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Kernels and file systems without unnamed files answer one of these.
bool lacksUnnamedFiles(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// A live temporary file holds a shared lock for as long as its save runs, so that another save of
// the same target tells it from one that a killed save left. Where the file system has no locks,
// no save removes another's file either.
void lockTemp(int fd) {
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {}
}

// False when a named temporary file was removed as a leftover before its lock was taken.
bool stillNamed(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// The extended attributes of the file a save replaces, read through a descriptor of it, or by its
// path where it may not be read (or is no longer a regular file, which is never opened).
class AttributeSource {
public:
    AttributeSource(int folderFd, const std::string &folder, const std::string &name) : m_path(folder + "/" + name) {
        struct stat st {};
        if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
        do {
            m_fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        } while (m_fd < 0 && errno == EINTR);
    }
    ~AttributeSource() {
        if (m_fd >= 0) ::close(m_fd);
    }
    AttributeSource(const AttributeSource &) = delete;
    AttributeSource &operator=(const AttributeSource &) = delete;

    // The names, each ended by a NUL; false with errno set.
    bool names(std::vector<char> &out) { return read(nullptr, out); }
    bool value(const char *name, std::vector<char> &out) { return read(name, out); }

private:
    ssize_t get(const char *name, char *buf, size_t size) {
        if (m_fd >= 0) return name ? ::fgetxattr(m_fd, name, buf, size) : ::flistxattr(m_fd, buf, size);
        return name ? ::lgetxattr(m_path.c_str(), name, buf, size) : ::llistxattr(m_path.c_str(), buf, size);
    }
    // Sized first, then read; a value that grew in between is read again.
    bool read(const char *name, std::vector<char> &out) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            const ssize_t size = get(name, nullptr, 0);
            if (size <= 0) {
                out.clear();
                return size == 0;
            }
            out.assign(std::min(static_cast<size_t>(size), kMaxAttributeBytes) + 1, '\0');
            const ssize_t n = get(name, out.data(), out.size() - 1);
            if (n >= 0) {
                out.resize(static_cast<size_t>(n));
                return true;
            }
            if (errno != ERANGE) return false;
        }
        errno = ERANGE;
        return false;
    }

    std::string m_path;
    int m_fd = -1;
};

bool attributeUnsupported(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP;
}

// The folders a file written in place is held in until it is whole.
int openHoldFile(int *err) {
    const char *tmpdir = std::getenv("TMPDIR");
    const char *folders[2] = {tmpdir && *tmpdir == '/' ? tmpdir : "/tmp", "/tmp"};
    for (const char *folder : folders) {
        const int fd = openUnnamed(-1, folder, 0600);
        if (fd >= 0) return fd;
        *err = errno;
    }
    return -1;
}

// The first length bytes of from into to, at the same offsets, or each piece at the end of to
// where it is open for appending; *copied counts the bytes written, on failure too.
bool copyFromStart(int from, int to, uint64_t length, bool append = false, uint64_t *copied = nullptr) {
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
                return false;
            }
            put += m;
            done += static_cast<uint64_t>(m);
        }
    }
    return true;
}

} // namespace

FileReplacement::~FileReplacement() {
    abandon();
}

bool FileReplacement::fail(const char *what, int err, LogBase *log) {
    logSystemFailure(log, what, m_target.c_str(), err);
    abandon();
    return false;
}

void FileReplacement::abandon() {
    if (m_fd >= 0) ::close(m_fd);
    if (m_targetFd >= 0) ::close(m_targetFd);
    if (!m_tempName.empty()) ::unlinkat(m_folderFd, m_tempName.c_str(), 0);
    if (m_folderFd >= 0) ::close(m_folderFd);
    m_fd = m_targetFd = m_folderFd = -1;
    m_tempName.clear();
    m_road = Road::None;
}

bool FileReplacement::begin(const char *path, const ReplaceOptions &how, LogBase *log) {
    abandon();
    m_how = how;
    m_target = path ? path : "";
    if (m_target.empty()) return fail("No file name was given.", ENOENT, log);
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT) return fail("Failed to look at the file to save.", errno, log);
        return beginReplacing(m_target, false, log);
    }
    std::string file = m_target;
    if (S_ISLNK(st.st_mode)) {
        // Written through: what the link names is saved, and the link stays.
        int err = 0;
        bool refused = false;
        const bool followed = followLinks(m_target, file, &err, &refused);
        if (refused)
            return fail("A link that another user made in a folder anyone may write to is not followed.", err, log);
        struct stat named {};
        if (::stat(path, &named) != 0) return fail("The link names no file that can be saved.", errno, log);
        if (S_ISDIR(named.st_mode))
            return fail("The link names a folder, which is not replaced by a file.", EISDIR, log);
        // A link to a pipe (as /dev/stdout may be) ends at no path.
        if (!S_ISREG(named.st_mode)) return openDirect(m_target, log);
        if (!followed) return fail("Failed to follow the link to the file it names.", err, log);
        if (::lstat(file.c_str(), &st) != 0 || !sameFile(st, named))
            return fail("The file the link names changed while it was being saved.", EAGAIN, log);
    }
    if (S_ISDIR(st.st_mode)) return fail("Cannot save a file under a folder's name.", EISDIR, log);
    if (!S_ISREG(st.st_mode)) return openDirect(m_target, log);
    m_oldMode = st.st_mode;
    m_oldOwner = st.st_uid;
    m_oldGroup = st.st_gid;
    m_oldDevice = st.st_dev;
    m_oldInode = st.st_ino;
    return beginReplacing(file, true, log);
}

bool FileReplacement::beginReplacing(const std::string &file, bool hadFile, LogBase *log) {
    m_hadFile = hadFile;
    splitPath(file, m_folder, m_name);
    if (m_name.empty()) return fail("Cannot save a file under a folder's name.", EISDIR, log);
    // Names are taken relative to the folder, so a path near PATH_MAX still has room for them.
    do {
        m_folderFd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (m_folderFd < 0 && errno == EINTR);
    if (m_folderFd < 0 && errno == EACCES) m_folderFd = ::open(m_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (m_folderFd < 0) return fail("Failed to open the folder of the file to save.", errno, log);
    removeLeftovers();
    int err = 0;
    if (openTemp(&err)) {
        m_road = Road::Beside;
        return true;
    }
    if ((err == EACCES || err == EPERM) && hadFile && ::faccessat(m_folderFd, m_name.c_str(), W_OK, AT_EACCESS) == 0)
        return openHeld(log);
    return fail("Failed to create a temporary file beside the file to save.", err, log);
}

// Anything but a regular file is opened as it is, links followed (a FIFO waits for its reader, as
// any writer does), and takes the bytes as they come.
bool FileReplacement::openDirect(const std::string &path, LogBase *log) {
    do {
        m_fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) return fail("Failed to open the file to write it in place.", errno, log);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return fail("Failed to open the file to write it in place.", errno, log);
    if (S_ISREG(st.st_mode)) return fail("The file changed while it was being saved.", EAGAIN, log);
    m_road = Road::Direct;
    return true;
}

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
    m_fd = openHoldFile(&err);
    if (m_fd < 0)
        return fail("No temporary file can be made beside the file to save, nor in the temporary folder.", err, log);
    if (log)
        log->logInfo("No temporary file can be made beside the file, so it is written in place once whole; a kill "
                     "while it is written there can leave it cut.");
    m_road = Road::Held;
    return true;
}

// Readable by its owner alone while it is written: an unnamed file may take the umask's mode at
// once (no one can open it), a named one is given its final mode at the commit.
bool FileReplacement::openTemp(int *err) {
    if (canNameUnnamedFiles()) {
        m_fd = openUnnamed(m_folderFd, nullptr, m_how.readers == FileReaders::OwnerOnly ? 0600 : 0666);
        if (m_fd >= 0) {
            lockTemp(m_fd);
            return true;
        }
        if (!lacksUnnamedFiles(errno)) {
            *err = errno;
            return false;
        }
    }
    m_fd = createNamed(0600, m_tempName, err);
    return m_fd >= 0;
}

// A file created exclusively under one of the target's temporary names (never through a link,
// never one someone else made), locked as live; -1 with *err set.
int FileReplacement::createNamed(uint32_t mode, std::string &name, int *err) {
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        if (!tempNameCandidate(m_name, attempt, name)) break;
        int fd;
        do {
            fd = ::openat(m_folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) {
            *err = errno;
            name.clear();
            return -1;
        }
        if (fd < 0) continue;
        lockTemp(fd);
        if (stillNamed(fd)) return fd;
        ::close(fd); // removed as a leftover between its creation and its lock
    }
    *err = EEXIST;
    name.clear();
    return -1;
}

// What a killed save of this target left under its fixed names: a regular file of this process's
// user that no live save holds (its lock is free). Each name is looked up, so the cost does not
// grow with the folder, and nothing but those names is ever removed.
void FileReplacement::removeLeftovers() {
    std::string name;
    for (int k = 0; k < kFixedTempNames; ++k) {
        (void)tempNameCandidate(m_name, k, name);
        const int fd = ::openat(m_folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(m_folderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named))
            ::unlinkat(m_folderFd, name.c_str(), 0);
        ::close(fd);
    }
}

bool FileReplacement::write(const void *data, size_t length, LogBase *log) {
    if (m_fd < 0) return fail("No file is being saved.", EBADF, log);
    if (!length || writeAll(m_fd, data, length, m_road == Road::Direct)) return true;
    return fail("Failed to write the file.", errno, log);
}

bool FileReplacement::takeContent(int *reader, LogBase *log) {
    *reader = -1;
    if (m_fd < 0 || m_road == Road::Direct)
        return fail("Only a file made whole before it is moved into place can be started again.", EINVAL, log);
    if (::lseek(m_fd, 0, SEEK_SET) != 0) return fail("Failed to read the saved file again.", errno, log);
    *reader = m_fd;
    m_fd = -1;
    if (!m_tempName.empty()) ::unlinkat(m_folderFd, m_tempName.c_str(), 0); // still ours: we hold its lock
    m_tempName.clear();
    int err = 0;
    const bool opened =
        m_road == Road::Held || m_road == Road::Appended ? (m_fd = openHoldFile(&err)) >= 0 : openTemp(&err);
    if (opened) return true;
    ::close(*reader);
    *reader = -1;
    return fail("Failed to create a temporary file beside the file to save.", err, log);
}

// The extended attributes of the file replaced, its access list among them, go to the new one
// (never those the system keeps for itself: security labels and capabilities belong to the old
// content); a secret's file keeps no access list. A new file never keeps an access list that the
// folder's default gave it where the file it replaces had none: it would open it wider.
bool FileReplacement::copyExtendedAttributes(LogBase *log) {
    AttributeSource old(m_folderFd, m_folder, m_name);
    std::vector<char> names, value;
    if (!old.names(names) && !attributeUnsupported(errno) && errno != ENOENT)
        return fail("Failed to read the extended attributes of the file to save.", errno, log);
    bool keptAcl = false;
    for (size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char *name = names.data() + at;
        const bool acl = std::strcmp(name, kAccessAcl) == 0;
        if (std::strncmp(name, "security.", 9) == 0 || (acl && m_how.readers == FileReaders::OwnerOnly)) continue;
        if (!old.value(name, value)) {
            if (errno == ENODATA) continue; // removed meanwhile
            return fail("Failed to read the extended attributes of the file to save.", errno, log);
        }
        if (::fsetxattr(m_fd, name, value.data(), value.size(), 0) == 0) {
            keptAcl = keptAcl || acl;
            continue;
        }
        // Without its access list the file would let its group do what the list's mask allows.
        if (acl) return fail("The saved file could not keep the access list of the file it replaced.", errno, log);
        if (log) {
            log->logInfo("The saved file could not keep an extended attribute of the file it replaced.");
            log->logDataStr("attribute", name);
        }
    }
    if (!keptAcl && ::fremovexattr(m_fd, kAccessAcl) != 0 && errno != ENODATA && !attributeUnsupported(errno))
        return fail("Failed to set the permissions of the file.", errno, log);
    return true;
}

// The mode a new file takes here, as the umask (or the folder's default access list) gives it:
// that of an empty file made for the purpose under one of the temporary names and removed at once.
bool FileReplacement::newFileMode(uint32_t *mode, LogBase *log) {
    std::string name;
    int err = 0;
    const int fd = createNamed(0666, name, &err);
    if (fd < 0) return fail("Failed to learn the permissions of a new file.", err, log);
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    err = errno;
    ::unlinkat(m_folderFd, name.c_str(), 0); // still ours: we hold its lock
    ::close(fd);
    if (!ok) return fail("Failed to learn the permissions of a new file.", err, log);
    *mode = st.st_mode & 0777;
    return true;
}

// The new file keeps the owner and group of the file it replaces where the process may (root, or
// a group the user is in), its extended attributes, then its permissions: owner-only, or those of
// the old file (writable by its owner, as a read-only file is made writable when it is written),
// or the umask's for a new one. The mode comes last: with an access list its group bits are the
// list's mask.
bool FileReplacement::keepAttributes(LogBase *log) {
    struct stat now {};
    if (m_hadFile && ::fstat(m_fd, &now) == 0 && (now.st_uid != m_oldOwner || now.st_gid != m_oldGroup) &&
        ::fchown(m_fd, m_oldOwner, m_oldGroup) != 0 && ::fchown(m_fd, static_cast<uid_t>(-1), m_oldGroup) != 0 && log)
        log->logInfo("The saved file could not keep the owner and group of the file it replaced.");
    if ((m_hadFile || m_how.readers == FileReaders::OwnerOnly) && !copyExtendedAttributes(log)) return false;
    uint32_t mode = 0600;
    if (m_how.readers == FileReaders::AsUmaskAllows) {
        if (m_hadFile)
            mode = (m_oldMode & 0777) | S_IWUSR;
        else if (m_tempName.empty())
            return true; // an unnamed file (named only after this) was made with the umask's mode
        else if (!newFileMode(&mode, log))
            return false;
    }
    if (::fchmod(m_fd, mode) == 0) return true;
    return fail("Failed to set the permissions of the file.", errno, log);
}

// Gives an unnamed temporary file its name, just before it is renamed over the target.
bool FileReplacement::nameTemp(int *err) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", m_fd);
    std::string name;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        if (!tempNameCandidate(m_name, attempt, name)) break;
        if (::linkat(AT_FDCWD, self, m_folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            m_tempName = name;
            return true;
        }
        if (errno != EEXIST) {
            *err = errno;
            return false;
        }
    }
    *err = EEXIST;
    return false;
}

bool FileReplacement::finishBeside(LogBase *log) {
    if (!keepAttributes(log)) return false;
    if (::fsync(m_fd) != 0) return fail("Failed to flush the file to disk.", errno, log);
    int err = 0;
    if (m_tempName.empty() && !nameTemp(&err))
        return fail("Failed to name the saved file beside its target.", err, log);
    if (::renameat(m_folderFd, m_tempName.c_str(), m_folderFd, m_name.c_str()) != 0)
        return fail("Failed to move the saved file into place.", errno, log);
    m_tempName.clear(); // it is the target now
    // A new or replaced name is durable only once its folder is; a file system that cannot flush a
    // folder (EINVAL), or a folder this process may not read, keeps names durable by itself.
    const bool durable = ::fsync(m_folderFd) == 0 || errno == EINVAL || errno == EBADF;
    err = errno;
    abandon();
    if (durable) return true;
    logSystemFailure(log, "The file was replaced, but its folder could not be flushed to disk.", m_target.c_str(), err);
    return false;
}

// The room for the new length is reserved before the first byte goes in, so that a full disk or a
// quota refuses the save with the old file whole; a file system that cannot reserve room ahead
// (a few network ones) writes without.
bool FileReplacement::finishHeld(LogBase *log) {
    struct stat held {};
    if (::fstat(m_fd, &held) != 0) return fail("Failed to read the saved file again.", errno, log);
    const uint64_t length = static_cast<uint64_t>(held.st_size);
    if (length > 0 && ::fallocate(m_targetFd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(length)) != 0) {
        if (errno != EOPNOTSUPP && errno != ENOSYS)
            return fail("There is no room for the new content of the file, which is left as it was.", errno, log);
        if (log) log->logInfo("The file system cannot reserve room ahead: the file is written without.");
    }
    if (!copyFromStart(m_fd, m_targetFd, length) || ::ftruncate(m_targetFd, static_cast<off_t>(length)) != 0)
        return fail("Failed to write the file in place: it may be cut.", errno, log);
    if (::fsync(m_targetFd) != 0) return fail("Failed to flush the file to disk.", errno, log);
    abandon();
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

bool FileReplacement::finishDirect(LogBase *log) {
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail("Failed to write the file.", errno, log);
    abandon();
    return true;
}

bool FileReplacement::commit(LogBase *log) {
    if (m_fd < 0) return fail("No file is being saved.", EBADF, log);
    if (m_road == Road::Direct) return finishDirect(log);
    if (m_road == Road::Held) return finishHeld(log);
    if (m_road == Road::Appended) return finishAppended(log);
    return finishBeside(log);
}

namespace {

// The save. *stage tells where a failure came: -1 before the file to write was open, i while piece
// i was written, count after all were.
bool saveWhole(const char *path, const FilePiece *pieces, size_t count, FileReaders readers, int *stage, LogBase *log) {
    *stage = -1;
    FileReplacement file;
    ReplaceOptions how;
    how.readers = readers;
    if (!file.begin(path, how, log)) return false;
    for (size_t i = 0; i < count; ++i) {
        *stage = static_cast<int>(i);
        if (pieces[i].data && !file.write(pieces[i].data, pieces[i].length, log)) return false;
    }
    *stage = static_cast<int>(count);
    return file.commit(log);
}

} // namespace

bool saveFileWhole(const char *path, const FilePiece *pieces, size_t count, FileReaders readers, LogBase *log) {
    int stage = -1;
    return saveWhole(path, pieces, count, readers, &stage, log);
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

namespace {

// The path as the system's file names allow it, as every open of a named file takes it.
bool checkedSavePath(const char *path, StringBuffer &out) {
    StringBuffer local(path);
    sanitizeFilename(local, true, nullptr);
    if (local.isEmpty()) return false;
    toExtendedLengthPath(local.getString(), out, nullptr);
    return !out.isEmpty();
}

} // namespace

bool writeFileX(const char *path, const void *data, uint32_t length, LogBase *log) {
    if (!path || !*path) return false;
    StringBuffer full;
    const FilePiece piece{data, data ? length : 0};
    int stage = -1;
    if (checkedSavePath(path, full) && saveWhole(full.getString(), &piece, 1, FileReaders::AsUmaskAllows, &stage, log))
        return true;
    if (log) {
        log->logDataStr("filename", path);
        log->logError(stage < 0 ? "Failed to write complete file (7)" : "Failed to write complete file (1)");
    }
    return false;
}

bool writeFileUtf8(const char *path, const void *data, uint32_t length, LogBase *log) {
    return writeFileX(path, data, length, log);
}

bool appendToFile(const char *path, const void *data, uint32_t length, LogBase *log) {
    if (!data || length == 0) return true;
    StringBuffer full;
    const FilePiece piece{data, length};
    if (checkedSavePath(path ? path : "", full) && appendPiecesToFile(full.getString(), &piece, 1, log)) return true;
    if (log) {
        log->logDataStr("filename", path);
        log->logError("Failed to write complete file (2)");
    }
    return false;
}

bool writeFileWithHeader(const char *path, const void *header, uint32_t headerLength, const void *data,
                         uint32_t dataLength, LogBase *log) {
    if (!path || !*path) return false;
    StringBuffer full;
    const FilePiece pieces[2] = {{header, header ? headerLength : 0}, {data, data ? dataLength : 0}};
    int stage = -1;
    if (checkedSavePath(path, full) && saveWhole(full.getString(), pieces, 2, FileReaders::AsUmaskAllows, &stage, log))
        return true;
    if (stage == 0) logError(log, "Failed to write header");
    if (stage == 1) logError(log, "Failed to write file data after header.");
    return false;
}

// ---- FileAccess ----

bool FileAccess::open(const char *path, bool exclusive, LogBase *log) {
    if (!path || !*path) return false;
    close();
    int kind = 0;
    return openHandleForRead(m_handle, path, exclusive, &kind, log);
}

void FileAccess::close() {
    m_handle.close();
    m_position = 0;
}

bool FileAccess::readAt(uint64_t position, uint32_t count, DataBuffer &out, LogBase &log) {
    if (!m_handle.isOpen()) return false;
    if (position != m_position) {
        if (!m_handle.seekAbsolute(position, &log)) return false;
        m_position = position;
    }
    out.clear();
    if (!out.ensureCapacity(count)) {
        log.logMemoryAllocFailed(1060, static_cast<int>(count));
        return false;
    }
    if (!out.getData()) {
        log.logError("File access error: no data available.");
        return false;
    }
    uint32_t got = 0;
    bool eof = false;
    if (!m_handle.readFull(out.getData(), count, &got, &eof, &log)) {
        m_position = UINT64_MAX; // unknown after a failed read: seek again next time
        return false;
    }
    m_position += got;
    if (got < count) {
        log.logError("File access error: did not read full requested amount of data.");
        return false;
    }
    out.setSize(count);
    return true;
}

// ---- the XString forms ----

SarvikHandle *openFileWin32(XString &path, bool read, bool write, bool exclusive, bool hidden, bool seekToEnd,
                            bool sanitize, int *errorKind, LogBase &log) {
    return openFileWin32(path.getUtf8(), read, write, exclusive, hidden, seekToEnd, sanitize, errorKind, log);
}

SarvikHandle *openForReadWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openForReadWin32(path.getUtf8(), exclusive, sanitize, errorKind, log);
}

SarvikHandle *openForWriteWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openForWriteWin32(path.getUtf8(), exclusive, sanitize, errorKind, log);
}

SarvikHandle *openForReadWriteWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openForReadWriteWin32(path.getUtf8(), exclusive, sanitize, errorKind, log);
}

SarvikHandle *openForAppendWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openForAppendWin32(path.getUtf8(), exclusive, sanitize, errorKind, log);
}

bool openHandleForRead(SarvikHandle &into, XString &path, bool exclusive, int *errorKind, LogBase *log) {
    return openHandleForRead(into, path.getUtf8(), exclusive, errorKind, log);
}

bool openHandleForReadWrite(SarvikHandle &into, XString &path, bool exclusive, int *errorKind, LogBase *log) {
    return openHandleForReadWrite(into, path.getUtf8(), exclusive, errorKind, log);
}

bool openHandleForAppend(SarvikHandle &into, XString &path, int *errorKind, LogBase *log) {
    return openHandleForAppend(into, path.getUtf8(), errorKind, log);
}

uint32_t fileSize32(XString &path, LogBase *log, bool *ok) {
    return fileSize32(path.getUtf8(), log, ok);
}

uint64_t fileSize64(XString &path, LogBase *log, bool *ok) {
    return fileSize64(path.getUtf8(), log, ok);
}

bool writeFileX(XString &path, const void *data, uint32_t length, LogBase *log) {
    return writeFileX(path.getUtf8(), data, length, log);
}

bool appendToFile(XString &path, const void *data, uint32_t length, LogBase *log) {
    return appendToFile(path.getUtf8(), data, length, log);
}

bool writeFileWithHeader(XString &path, const void *header, uint32_t headerLength, const void *data,
                         uint32_t dataLength, LogBase *log) {
    return writeFileWithHeader(path.getUtf8(), header, headerLength, data, dataLength, log);
}

} // namespace sarvik
