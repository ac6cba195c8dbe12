/*
 * Opens files under a few fixed rules, moves bytes through SarvikHandle, and builds whole-file
 * saves, appends and positioned reads on top. A path given to an open function goes through
 * openFileWin32 to createFileWin32 and comes back as a heap handle the caller owns, or is moved
 * into a handle the caller already has. Saves run a FileReplacement through begin, write and
 * commit, while appends of a byte run go to appendPiecesToFile. Failures come back as false, null
 * or -1, with details in a log that is often optional. The platform layer's last error and errno
 * are shared state, so they are read before another call can replace them.
 */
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
#include "sdk/core/files_internal.h"
#include "sdk/core/fileshield.h"
#include "sdk/core/filewalk.h"
#include "sdk/core/log.h"
#include "sdk/core/paths.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// The most handed to one write call, which also keeps each piece within the uint32_t that
// platform::writeFile takes. A count of 25,000,000 goes out as 10,000,000, 10,000,000 and
// 5,000,000.
constexpr uint64_t kWritePiece = 10000000;
constexpr uint32_t kReadPiece = 65536;

// Reads the platform layer's stored error at the moment of the call, so call it before anything
// else that may set that error.
void logLastError(LogBase *log) {
    if (log) logWindowsError(*log, platform::fileLastError());
}

void logError(LogBase *log, const char *text) {
    if (log) log->logError(text);
}

void logPosition(LogBase *log, int64_t position) {
    if (log) log->logDataInt64("position", position);
}

// Any value other than the two named falls back to OpenExisting, so an unknown number neither
// creates nor empties a file.
platform::Creation creationFrom(uint32_t creation) {
    if (creation == kCreateAlways) return platform::Creation::CreateAlways;
    if (creation == kOpenAlways) return platform::Creation::OpenAlways;
    return platform::Creation::OpenExisting;
}

} // namespace

// The system's words for an errno value (strerror is not thread-safe).
const char *systemReason(int err, char *buf, size_t size) {
    // This is the GNU form of strerror_r: the text may lie in buf or elsewhere, so use the
    // returned pointer and not buf itself. Keep buf alive as long as the result is used.
    return strerror_r(err, buf, size);
}

// The error is taken by value, so the log calls made here cannot change the number being reported.
void logSystemFailure(LogBase *log, const char *what, const char *path, int err) {
    if (!log) return;
    char buf[256];
    log->logError(what);
    log->logDataStr("path", path);
    log->logDataStr("reason", systemReason(err, buf, sizeof buf));
}

// Folds the codes into the kinds that callers branch on. 5, 32 and 33 all become access denied,
// the one kind that openForReadWriteWin32 tries again.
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
    // Null when memory runs out, since nothing is thrown; the caller checks for it and owns the
    // handle.
    return new (std::nothrow) SarvikHandle();
}

// The adopt methods close first, so a handle holds a descriptor or a stream and not both.
// Resetting the fields means that a second call, such as the destructor's, finds nothing left to
// close.
void SarvikHandle::close() {
    if (m_fd >= 0) platform::closeFile(m_fd);
    if (m_stream) std::fclose(m_stream);
    m_fd = -1;
    m_stream = nullptr;
    m_raisesSigpipe = false;
}

// Moves the open file here without reopening it. Without the self check, close() would shut the
// very file being moved; without clearing the other handle, its destructor would close a
// descriptor that now belongs to this one.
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

// The handle owns the descriptor from here on and closes it; a negative one just leaves the handle
// closed. Whether it can raise SIGPIPE is asked once, here, and then used by every writeBytes.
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

// A descriptor reports the end by a read of zero bytes, so a short read with bytes in it is not
// the end. A stream reports it by a short fread, so bytes and *eof can come together there.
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
        // A file that ends exactly at count does not set *eof yet: with 100 bytes left and count
        // 100, this call returns 100 and the next returns 0 with *eof set.
        if (*got == count) return true;
        if (std::ferror(m_stream)) {
            // fread leaves its reason in errno alone, so it is carried into the platform's last
            // error, where logLastError looks.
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

// Repeats readBytes until count bytes are in or the end comes. A file that is too short is still a
// success, so callers must compare *got with count. A count of 0 succeeds here, though readBytes
// refuses it. With full reads, 150,000 bytes arrive as 65,536, 65,536 and 18,928.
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
        // On failure *got still tells how many bytes of the earlier pieces are in buf.
        if (!readBytes(p + *got, want, &n, eof, log)) return false;
        *got += n;
        if (*eof) break;
    }
    return true;
}

// *written grows only after a whole piece has gone out, so after a failure it counts the finished
// pieces, and part of the failed one may have reached the file too. A count of 0 on an open handle
// succeeds without a write.
bool SarvikHandle::writeBytes(const void *data, uint64_t count, uint64_t *written, LogBase *log) {
    if (!isOpen()) {
        logError(log, "Failed to write because file is not open.");
        return false;
    }
    if (written) *written = 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // One shield spans the whole loop and is told the errno of a failed write, so that a reader
    // leaving a pipe ends in a false result.
    WriteShield shield(m_raisesSigpipe);
    for (uint64_t done = 0; done < count;) {
        uint64_t piece = count - done < kWritePiece ? count - done : kWritePiece;
        if (m_fd >= 0) {
            if (!platform::writeFile(m_fd, p + done, static_cast<uint32_t>(piece))) {
                // Saved first, because noteFailure and the logging below may change errno before
                // the reason is written out.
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
            // The piece was asked for as a single item, so a partly written one counts as failed.
            // A success only means that stdio took the bytes: buffered ones can still fail at a
            // later flush.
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
    // Above INT64_MAX the cast to a signed offset would turn negative, so such a position is
    // refused before any seek is tried.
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
    // The sign of the offset is kept: from the end of a 100-byte file, -10 leads to position 90.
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

// -1 stands both for a handle with nothing open and for a failed query, such as on a pipe, which
// has no position.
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

// On a descriptor the position is moved to length first and the file is then cut there, so a later
// write continues at the new end; if the cut fails, the position has moved all the same. On a
// stream only the length changes and the position stays.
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
        // Bytes still in the stream's buffer must land before the cut; written after it, they
        // could make the file grow again.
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
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and
    // O_APPEND is added to them. A closed handle gives -1 here and fails below.
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_APPEND) == 0) return true;
    logError(log, "Failed to open the file for appending.");
    return false;
}

// A size that does not fit the 32-bit result is a failure, never a truncated number.
// The size as the low 32 bits, read as unsigned by the callers: only -1 is a failure, so files of
// 2 to 4 GiB have a size; a larger one fails rather than give a truncated number.
int32_t SarvikHandle::fileSize32(LogBase *log) {
    // Asked without a log, so that a failure is reported once, by this method.
    int64_t size = fileSize64(nullptr);
    // 0xFFFFFFFF itself is left out because it would read as -1. A file of 3,000,000,000 bytes
    // returns as -1294967296, which the caller's cast to uint32_t turns back into 3,000,000,000.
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
        // fstat sees only what has reached the file, so buffered bytes are flushed first to be
        // counted.
        std::fflush(m_stream);
        struct stat st {};
        return ::fstat(fileno(m_stream), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    return -1;
}

// ---- opening ----

SarvikHandle *createFileWin32(const char *path, uint32_t access, uint32_t share, uint32_t creation, uint32_t,
                              int *windowsError, LogBase *log) {
    // The handle is made before the file is opened, so running out of memory can neither leave a
    // descriptor without an owner nor create or empty a file for nothing.
    std::unique_ptr<SarvikHandle> h(SarvikHandle::create());
    if (!h) return nullptr;
    bool read = (access & kGenericRead) != 0;
    bool write = (access & kGenericWrite) != 0;
    // A share mode of 0 takes the file exclusively; any sharing takes it shared.
    bool exclusive = share == 0;
    int fd = -1;
    // Only a sharing violation is tried again, as the other holder may soon let go; other errors
    // end the loop at once. Four tries with 50 ms between them wait 150 ms at most, and the last
    // try is not followed by a sleep.
    for (int attempt = 0; attempt < 4; ++attempt) {
        fd = platform::openFile(path, read, write, creationFrom(creation), exclusive);
        if (fd >= 0 || platform::fileLastError() != platform::kErrSharingViolation || attempt == 3) break;
        platform::sleepMs(50);
    }
    if (fd >= 0) {
        h->adoptDescriptor(fd);
        return h.release();
    }
    // Taken before the logging and the release of the handle, either of which may replace the
    // stored error.
    uint32_t err = platform::fileLastError();
    if (windowsError) *windowsError = static_cast<int>(err);
    if (log) {
        log->logError("Failed to open file (3)");
        log->logDataStr("filePath", path);
        StringBuffer info;
        appendOsErrorInfo(info, err);
        log->logDataSb("osErrorInfo", info);
    }
    // The handle goes first and the error is put back after it, so the caller finds the error of
    // the failed open in fileLastError().
    h.reset();
    platform::setFileLastError(err);
    return nullptr;
}

SarvikHandle *openFileWin32(const char *path, bool read, bool write, bool exclusive, bool hidden, bool seekToEnd,
                            bool sanitize, int *errorKind, LogBase &log) {
    *errorKind = kFileErrNone;
    // Works on a copy, since sanitizing edits the name in place and the caller's string must stay
    // as it is.
    StringBuffer local(path ? path : "");
    if (sanitize) sanitizeFilename(local, write, nullptr);
    if (local.isEmpty()) {
        log.logError("openFileWin32: file path is empty.");
        *errorKind = kFileErrOther;
        return nullptr;
    }
    uint32_t access = (read ? uint32_t{kGenericRead} : 0u) | (write ? uint32_t{kGenericWrite} : 0u);
    // Adding read to write is what keeps existing content: write alone empties the file. Appending
    // therefore asks for both.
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
        // The order of the conditions is the order of the steps: read the attributes, see the
        // read-only bit, clear it, open again. If a step fails, winErr keeps the first open's
        // error; otherwise it holds the second's. The bit stays cleared afterwards.
        if (GetAttributes(full.getString(), &attrs, &attrErr, &log) && (attrs & platform::kAttrReadOnly) &&
            setFileAttributesX(full.getString(), attrs & ~static_cast<int>(platform::kAttrReadOnly)))
            h = createFileWin32(full.getString(), access, share, creation, flags, &winErr, &log);
    }
    if (h) {
        // A failed seek is logged, and the handle is returned all the same.
        if (seekToEnd) h->seekToEnd(&log);
        return h;
    }
    log.logDataLong("windowsError", winErr);
    *errorKind = errorKindFromWindowsError(static_cast<uint32_t>(winErr));
    log.logDataSb("localWindowsFilePath", local);
    return nullptr;
}

namespace {
// openFileWin32 needs a log by reference, so a null one is replaced by a LogNull that lives for
// the length of the call.
SarvikHandle *openWithOptionalLog(const char *path, bool read, bool write, bool exclusive, bool seekToEnd,
                                  bool sanitize, int *errorKind, LogBase *log) {
    LogNull quiet;
    return openFileWin32(path, read, write, exclusive, false, seekToEnd, sanitize, errorKind, log ? *log : quiet);
}
} // namespace

// errorKind must point to an int in all these open functions: it is written on success as well as
// on failure.
SarvikHandle *openForReadWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openWithOptionalLog(path, true, false, exclusive, false, sanitize, errorKind, log);
}

// An existing file is emptied by the open itself, before a byte is written. Use saveFileWhole or
// writeFileX where the old content must survive a failed save.
SarvikHandle *openForWriteWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    return openWithOptionalLog(path, false, true, exclusive, false, sanitize, errorKind, log);
}

// Positioned at the end, and kept there for every write: two processes appending to one file lose
// nothing of each other's.
SarvikHandle *openForAppendWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log) {
    std::unique_ptr<SarvikHandle> h(openWithOptionalLog(path, true, true, exclusive, true, sanitize, errorKind, log));
    // The unique_ptr closes the file when O_APPEND cannot be set, so no caller gets a handle whose
    // writes could land over another process's.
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
    // Comes on top of the tries inside createFileWin32, and only for access denied. The second
    // open overwrites *errorKind, so the caller sees the outcome of the last one.
    if (!h && *errorKind == kFileErrAccessDenied) {
        platform::sleepMs(25);
        l.logInfo("Retry after access was denied...");
        h = openFileWin32(path, true, true, exclusive, false, false, sanitize, errorKind, l);
    }
    return h;
}

namespace {
// Only a successful open touches the target handle: takeOver then closes its old file and leaves
// the temporary handle empty, to be freed on return. After a failure the old file is still open.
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

namespace {

// A path that runs through something that is not a folder (ENOTDIR) counts as not found, just as a
// missing name does.
int errorKindFromErrno(int err) {
    if (err == ENOENT || err == ENOTDIR) return kFileErrNotFound;
    return err == EACCES || err == EPERM ? kFileErrAccessDenied : kFileErrOther;
}

} // namespace

// Found by the checked walk and opened in the folder it found. A regular file (or a new one) is
// opened for reading too, as the other opens here are; anything else write-only, so that a FIFO
// waits for its reader, never for a writer, and a pipe keeps no read end of its own open.
bool openHandleForAppend(SarvikHandle &into, const char *path, int *errorKind, LogBase *log) {
    *errorKind = kFileErrOther;
    StringBuffer full;
    WalkedPath target;
    int err = 0;
    bool refused = false;
    const char *failure = "Failed to open the file to append to it.";
    if (!writtenPathFor(path, full)) {
        // No usable path came out, so nothing was looked up; ENOENT makes the caller see it as not
        // found.
        err = ENOENT;
    } else if (!target.walk(full.getString(), true, &err, &refused)) {
        if (refused) failure = "A link that another user made in a folder anyone may write to is not followed.";
    } else if (target.othersFileInStickyFolder()) {
        failure = kOthersFile;
        err = EACCES;
    } else {
        struct stat st = target.status();
        // For a name that stands for a descriptor, stat follows it to what is really open. If that
        // fails, mode 0 makes it count as not regular, which leads to the write-only open.
        if (target.standsForDescriptor() && ::stat(full.getString(), &st) != 0) st.st_mode = 0;
        const bool regular = !target.exists() || S_ISREG(st.st_mode);
        // A descriptor of this process that the name stands for (/dev/stdout) is shared, so that a
        // pipe whose reader left fails the write rather than wait for a reader.
        int fd = target.shareDescriptor();
        // Reached only when there was no descriptor to share. O_CREAT goes with a regular or new
        // file alone, and the umask trims 0666. O_NOCTTY keeps a terminal opened this way from
        // becoming the process's controlling terminal.
        if (fd < 0) fd = target.open((regular ? O_RDWR | O_CREAT : O_WRONLY) | O_APPEND | O_NOCTTY, 0666);
        // Asked of the opened file itself, since another may have come to the name after the walk.
        // errno is set after the close, which could change it, because it is read again below.
        if (fd >= 0 && !target.mayWriteOpened(fd)) {
            ::close(fd);
            fd = -1;
            errno = EACCES;
            failure = kOthersFile;
        }
        if (fd >= 0) {
            (void)::lseek(fd, 0, SEEK_END); // where the next write goes; a pipe has no position
            // The old file of the handle is closed only at this point, so every failure above
            // leaves it open.
            into.adoptDescriptor(fd);
            *errorKind = kFileErrNone;
            return true;
        }
        err = errno;
    }
    *errorKind = errorKindFromErrno(err);
    logSystemFailure(log, failure, full.isEmpty() ? (path ? path : "") : full.getString(), err);
    return false;
}

// Paths are UTF-8 bytes here, so there is no code-page form of the name to try; a path that
// ends in a stray CR (a line read from a file) is tried without it.
FILE *fopenUtf8(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    FILE *f = std::fopen(path, mode);
    // Only a missing name is worth a second try; another failure, such as denied permission, is
    // returned with its errno.
    if (f || errno != ENOENT) return f;
    const char *cr = std::strchr(path, '\r');
    if (!cr) return nullptr;
    StringBuffer cut;
    // Everything from the first CR on is dropped: "log.txt\r" is tried as "log.txt".
    return cut.appendN(path, static_cast<size_t>(cr - path)) ? std::fopen(cut.getString(), mode) : nullptr;
}

// Missing or empty arguments give null without a log entry. The caller owns the stream and ends it
// with closeFileStream.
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
    // The file is really opened for reading, so one that exists but cannot be read has no size
    // here. Look at *ok: 0 is returned for a failure and for an empty file alike.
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
    // Compared with -1 and not with "below zero", because sizes from 2 GiB up arrive as negative
    // numbers and are turned back by the cast.
    if (size == -1) return 0;
    *ok = true;
    return static_cast<uint32_t>(size);
}

bool isRegularFile(const char *path) {
    struct stat st {};
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// On failure id is left as it was, so use it only after a true result.
bool identifyFile(const char *path, FileIdentity &id) {
    struct stat st {};
    if (!path || ::lstat(path, &st) != 0) return false;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return true;
}

void removeIfStillEmpty(const char *path, const FileIdentity &id, LogBase *log) {
    struct stat st {};
    // lstat looks at the name itself, so a link put there meanwhile fails the regular-file test.
    // Device and inode are compared together because an inode number is unique only within its
    // device.
    if (!path || ::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || st.st_dev != id.device ||
        st.st_ino != id.inode)
        return;
    if (::unlink(path) != 0)
        logSystemFailure(log, "Failed to remove the empty file made for the download.", path, errno);
}

namespace {

// The save. *stage tells where a failure came: -1 before the file to write was open, i while piece
// i was written, count after all were.
bool saveWhole(const char *path, const FilePiece *pieces, size_t count, FileReaders readers, int *stage, LogBase *log) {
    *stage = -1;
    // A return before commit destroys this object uncommitted, which abandons the new content.
    FileReplacement file;
    ReplaceOptions how;
    how.readers = readers;
    if (!file.begin(path, how, log)) return false;
    for (size_t i = 0; i < count; ++i) {
        *stage = static_cast<int>(i);
        // A piece with null data adds nothing, but its index still counts as a stage, so the
        // stages keep matching the caller's array.
        if (pieces[i].data && !file.write(pieces[i].data, pieces[i].length, log)) return false;
    }
    *stage = static_cast<int>(count);
    // A failed commit leaves *stage at count, which tells it apart from a failure in any piece.
    return file.commit(log);
}

} // namespace

// The path is used as given; a caller that wants the name put right first calls writtenPathFor, as
// writeFileX does.
bool saveFileWhole(const char *path, const FilePiece *pieces, size_t count, FileReaders readers, LogBase *log) {
    int stage = -1;
    return saveWhole(path, pieces, count, readers, &stage, log);
}

bool writtenPathFor(const char *path, StringBuffer &out) {
    StringBuffer local(path ? path : "");
    sanitizeFilename(local, true, nullptr);
    if (local.isEmpty()) return false;
    // Made absolute, but "." and ".." are left to the walk, which takes them as the system does
    // (after a link, ".." is the folder above where it leads; "file/." names no file).
    const char *text = local.getString();
    // An absolute path and the name "NUL" get no folder put in front.
    if (text[0] == '/' || std::strcmp(text, "NUL") == 0) return out.setString(text);
    std::string full;
    if (!platform::currentDirectory(full)) return false;
    // A slash is added only where the folder lacks one: "/srv" and "a.txt" give "/srv/a.txt",
    // while "/" gives "/a.txt". In "/srv", "logs/../a.txt" becomes "/srv/logs/../a.txt", its ".."
    // kept.
    full += (full.empty() || full.back() != '/' ? "/" : "") + std::string(text);
    return out.setString(full.c_str());
}

bool writeFileX(const char *path, const void *data, uint32_t length, LogBase *log) {
    if (!path || !*path) return false;
    StringBuffer full;
    // Null data counts as no bytes, so the call still replaces the file, with an empty one.
    const FilePiece piece{data, data ? length : 0};
    int stage = -1;
    if (writtenPathFor(path, full) && saveWhole(full.getString(), &piece, 1, FileReaders::AsUmaskAllows, &stage, log))
        return true;
    if (log) {
        log->logDataStr("filename", path);
        // (7) means that the path could not be made or the replacement did not begin; (1) means
        // that writing or committing failed.
        log->logError(stage < 0 ? "Failed to write complete file (7)" : "Failed to write complete file (1)");
    }
    return false;
}

bool writeFileUtf8(const char *path, const void *data, uint32_t length, LogBase *log) {
    return writeFileX(path, data, length, log);
}

bool appendToFile(const char *path, const void *data, uint32_t length, LogBase *log) {
    // Appending nothing succeeds before the path is even looked at, so no missing file is created,
    // unlike writeFileX with no data.
    if (!data || length == 0) return true;
    StringBuffer full;
    const FilePiece piece{data, length};
    if (writtenPathFor(path, full) && appendPiecesToFile(full.getString(), &piece, 1, log)) return true;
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
    // The order sets both the layout of the file and the stage numbers tested below. Either part
    // may be null and then adds nothing.
    const FilePiece pieces[2] = {{header, header ? headerLength : 0}, {data, data ? dataLength : 0}};
    int stage = -1;
    if (writtenPathFor(path, full) && saveWhole(full.getString(), pieces, 2, FileReaders::AsUmaskAllows, &stage, log))
        return true;
    // Only a failed piece gets a message here: stage -1 (nothing begun) and stage 2 (the commit)
    // match neither test.
    if (stage == 0) logError(log, "Failed to write header");
    if (stage == 1) logError(log, "Failed to write file data after header.");
    return false;
}

// ---- FileAccess ----

bool FileAccess::open(const char *path, bool exclusive, LogBase *log) {
    if (!path || !*path) return false;
    // Also sets m_position to 0, where the newly opened file stands. An empty path is refused
    // before this, so it leaves the current file open.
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
    // m_position mirrors the file's real position, so a read that starts where the last one ended
    // needs no seek: 100 bytes at 0, then 100 at 100, go straight through.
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
    // Advanced even when the read came up short, since the file's position moved too. Asking for
    // 20 bytes at 90 of a 100-byte file gets 10, leaves the position at 100 and returns false.
    m_position += got;
    if (got < count) {
        log.logError("File access error: did not read full requested amount of data.");
        return false;
    }
    // The size is set only once all the bytes are in, so callers must not use out after a false
    // result.
    out.setSize(count);
    return true;
}

// ---- the XString forms ----

SarvikHandle *openFileWin32(XString &path, bool read, bool write, bool exclusive, bool hidden, bool seekToEnd,
                            bool sanitize, int *errorKind, LogBase &log) {
    // The XString forms only pass their UTF-8 text on, so the rules for ownership, errors and
    // retries live in the char forms; change them there and both follow.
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
