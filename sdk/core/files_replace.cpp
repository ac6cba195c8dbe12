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

namespace {

// A temporary file's name: "." and a hex digit (one of the target's few fixed names) or 16 of them
// (an unpredictable one), this marker, then the end of the target's name (so that its extension
// still tells what it holds), cut to fit NAME_MAX.
constexpr int kFixedTempNames = 8;
constexpr int kRandomTempNames = 8;
constexpr char kTempMarker[] = ".part-";
constexpr size_t kRandomHexDigits = 16;
constexpr size_t kTempNameTail = 200;
// The kernel's limit on an extended attribute's value and on the list of names.
constexpr size_t kMaxAttributeBytes = 65536;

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

// Unnamed files are given their name through /proc; without it (a chroot, a minimal container)
// the temporary file is named from the start.
bool canNameUnnamedFiles() {
    return ::access("/proc/self/fd", X_OK) == 0;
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

} // namespace

// An unnamed file in a folder, or -1 with errno set.
int openUnnamed(int folderFd, const char *folder, mode_t mode) {
    int fd;
    do {
        fd = folder ? ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, mode)
                    : ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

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

bool FileReplacement::failWalk(int err, bool refused, LogBase *log) {
    if (refused)
        return fail("A link that another user made in a folder anyone may write to is not followed.", err, log);
    if (err == EISDIR) return fail("Cannot save a file under a folder's name.", err, log);
    return fail("Failed to look at the file to save.", err, log);
}

bool FileReplacement::begin(const char *path, const ReplaceOptions &how, LogBase *log) {
    abandon();
    m_how = how;
    m_target = path ? path : "";
    if (m_target.empty()) return fail("No file name was given.", ENOENT, log);
    // Links are written through: what they name is saved, and they stay.
    WalkedPath target;
    int err = 0;
    bool refused = false;
    if (!target.walk(path, true, &err, &refused)) return failWalk(err, refused, log);
    if (target.standsForDescriptor()) return openDirect(target, log);
    const struct stat &st = target.status();
    if (!target.exists()) {
        if (target.throughLink()) return fail("The link names no file that can be saved.", ENOENT, log);
        return beginReplacing(target, false, log);
    }
    if (S_ISDIR(st.st_mode))
        return fail(target.throughLink() ? "The link names a folder, which is not replaced by a file."
                                         : "Cannot save a file under a folder's name.",
                    EISDIR, log);
    if (target.othersFileInStickyFolder()) return fail(kOthersFile, EACCES, log);
    if (!S_ISREG(st.st_mode)) return openDirect(target, log);
    m_oldMode = st.st_mode;
    m_oldOwner = st.st_uid;
    m_oldGroup = st.st_gid;
    m_oldDevice = st.st_dev;
    m_oldInode = st.st_ino;
    return beginReplacing(target, true, log);
}

bool FileReplacement::beginReplacing(const WalkedPath &target, bool hadFile, LogBase *log) {
    m_hadFile = hadFile;
    m_folder = target.folderPath();
    m_name = target.name();
    // Names are taken relative to the folder, so a path near PATH_MAX still has room for them.
    do {
        m_folderFd = ::openat(target.folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (m_folderFd < 0 && errno == EINTR);
    if (m_folderFd < 0 && errno == EACCES) m_folderFd = ::fcntl(target.folder(), F_DUPFD_CLOEXEC, 0);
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

// Anything but a regular file is opened as it is (a FIFO waits for its reader, as any writer
// does), and takes the bytes as they come. So does a name that stands for an open descriptor
// (/dev/stdout, /proc/self/fd/N): it is written through where that descriptor writes, never
// replaced; one of this process's own is shared, so that its position and O_APPEND hold.
bool FileReplacement::openDirect(const WalkedPath &target, LogBase *log) {
    m_fd = target.shareDescriptor();
    // Any other name for a descriptor is opened anew, as a shell's > opens it: a regular file it
    // leads to is emptied first, so that no tail of the old content stays behind the new.
    if (m_fd < 0) m_fd = target.open(O_WRONLY | O_NOCTTY | (target.standsForDescriptor() ? O_TRUNC : 0));
    if (m_fd < 0) return fail("Failed to open the file to write it in place.", errno, log);
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) return fail("Failed to open the file to write it in place.", errno, log);
    if (S_ISREG(st.st_mode) && !target.standsForDescriptor())
        return fail("The file changed while it was being saved.", EAGAIN, log);
    m_road = Road::Direct;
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
    if (m_road != Road::Held && m_road != Road::Appended) return fail("Failed to write the file.", errno, log);
    // The temporary folder is full, not the target's disk: the log names the folder.
    logSystemFailure(log, "Failed to hold the new content in the temporary folder until the commit.",
                     m_holdFolder.c_str(), errno);
    return fail("The file is left as it was.", errno, log);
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
    const bool opened = m_road == Road::Held || m_road == Road::Appended
                            ? (m_fd = openHoldFile(&err, m_holdFolder)) >= 0
                            : openTemp(&err);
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
// a group the user is in; never for a secret, whose file is the saver's), its extended attributes, then its
// permissions: owner-only, or those of the old file (writable by its owner, as a read-only file is made writable when
// it is written), or the umask's for a new one. The mode comes last: with an access list its group bits are the list's
// mask.
bool FileReplacement::keepAttributes(LogBase *log) {
    struct stat now {};
    // A secret's file is the saver's, whoever owned the file it replaces.
    if (m_hadFile && m_how.readers == FileReaders::AsUmaskAllows && ::fstat(m_fd, &now) == 0 &&
        (now.st_uid != m_oldOwner || now.st_gid != m_oldGroup) && ::fchown(m_fd, m_oldOwner, m_oldGroup) != 0 &&
        ::fchown(m_fd, static_cast<uid_t>(-1), m_oldGroup) != 0 && log)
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

// Renames the temporary file over the target. In a sticky folder anyone may write to, another
// user's file put at the name since the begin is theirs (root could rename over it): a free name
// is taken only while it stays free, and a file found there only when it is one no other user
// can replace (this user's, or the folder owner's). False with errno set, and *theirs when the
// name holds another user's file.
bool FileReplacement::renameIntoPlace(bool *theirs) {
    *theirs = false;
    struct stat folder {};
    if (::fstat(m_folderFd, &folder) != 0 || (folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
        return ::renameat(m_folderFd, m_tempName.c_str(), m_folderFd, m_name.c_str()) == 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct stat named {};
        if (::fstatat(m_folderFd, m_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0) {
            if (named.st_uid != ::geteuid() && named.st_uid != folder.st_uid) {
                *theirs = true;
                errno = EACCES;
                return false;
            }
            return ::renameat(m_folderFd, m_tempName.c_str(), m_folderFd, m_name.c_str()) == 0;
        }
        if (errno != ENOENT) return false;
        if (::renameat2(m_folderFd, m_tempName.c_str(), m_folderFd, m_name.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EINVAL) // the file system cannot keep a name free
            return ::renameat(m_folderFd, m_tempName.c_str(), m_folderFd, m_name.c_str()) == 0;
        if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
}

bool FileReplacement::finishBeside(LogBase *log) {
    if (!keepAttributes(log)) return false;
    if (::fsync(m_fd) != 0) return fail("Failed to flush the file to disk.", errno, log);
    int err = 0;
    if (m_tempName.empty() && !nameTemp(&err))
        return fail("Failed to name the saved file beside its target.", err, log);
    bool theirs = false;
    if (!renameIntoPlace(&theirs)) {
        if (errno == EBUSY && m_hadFile) return finishOverMount(log);
        return fail(theirs ? kOthersFile : "Failed to move the saved file into place.", errno, log);
    }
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

// A file mounted over the target (a bind mount) cannot be renamed over: it is written in place,
// as a file in a folder that takes no new file is, from the new content made whole beside it.
bool FileReplacement::finishOverMount(LogBase *log) {
    if (log) log->logInfo("A file is mounted at the name: it is written in place.");
    ::unlinkat(m_folderFd, m_tempName.c_str(), 0); // still ours: we hold its lock
    m_tempName.clear();
    do {
        m_targetFd = ::openat(m_folderFd, m_name.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    } while (m_targetFd < 0 && errno == EINTR);
    if (m_targetFd < 0) return fail("Failed to open the file to write it in place.", errno, log);
    m_road = Road::Held;
    return finishHeld(log);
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

} // namespace sarvik
