/*
 * Resolves a path one component at a time while holding a descriptor of the folder reached, so
 * that later calls work in the very folder that was checked. walk keeps the components still to
 * visit in a queue and puts a link's text at its front, while restart and enter move the held
 * folder with its status and its path. The last name is left unopened: open, shareDescriptor and
 * the ownership checks use what a successful walk recorded.
 */
#include "sdk/core/filewalk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace sarvik {

namespace {

// Links followed to find the file a path names, as many as the kernel follows.
constexpr int kMaxLinkHops = 40;
constexpr mode_t kStickyAndOpen = S_ISVTX | S_IWOTH;
constexpr long kProcMagic = 0x9fa0;

// The components of a path put before those still to walk, in order; empty ones and "." left out.
void putFirst(const std::string &text, std::deque<std::string> &rest) {
    // With "c" still to walk, "a//./b" makes the queue a, b, c. A ".." is kept, because it must be
    // resolved from the folder really reached.
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
        size_t slash = text.find('/', at);
        if (slash == std::string::npos) slash = text.size();
        const std::string part = text.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    rest.insert(rest.begin(), parts.begin(), parts.end());
}

// A path that ends in "/" or "/." names a folder, whatever its last name holds.
bool namesFolder(const std::string &text) {
    // The text must not be empty, as back() needs a character; walk and readLink both turn empty
    // text away first.
    return text.back() == '/' || text == "." || (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0);
}

int openFolder(int at, const char *name) {
    int fd;
    do {
        // O_PATH needs no read permission on the folder, and O_NOFOLLOW makes the open fail if the
        // component became a link after it was looked at.
        fd = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool onProc(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && static_cast<long>(fs.f_type) == kProcMagic;
}

// The text a link holds; false with errno set.
bool readLink(int folder, const std::string &name, std::string &text) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlinkat(folder, name.c_str(), buf.data(), buf.size());
    // readlinkat cuts a long text without saying so, so a buffer filled to the end counts as too
    // long.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
        if (n >= 0) errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return false;
    }
    text.assign(buf.data(), static_cast<size_t>(n));
    return true;
}

// Whether a /proc folder of descriptors is this process's (or one of its threads'): known by what
// it is, not by the number in its path, which in a PID namespace of its own under the machine's
// /proc is not getpid()'s.
bool isOwnFdFolder(int folder) {
    struct stat walked {};
    struct stat own {};
    if (::fstat(folder, &walked) != 0) return false;
    for (const char *mine : {"/proc/self/fd", "/proc/thread-self/fd"})
        if (::stat(mine, &own) == 0 && walked.st_dev == own.st_dev && walked.st_ino == own.st_ino) return true;
    return false;
}

} // namespace

// In a folder of mode 1777 owned by root, user 1001 may follow links made by 1001 or by root, but
// not one made by 1000. Without both bits set on the folder, the link's owner does not matter.
bool mayFollowLink(const struct stat &folder, const struct stat &link) {
    return link.st_uid == ::geteuid() || (folder.st_mode & kStickyAndOpen) != kStickyAndOpen ||
           folder.st_uid == link.st_uid;
}

// Inode numbers are unique only within one file system, hence the device too.
bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

WalkedPath::~WalkedPath() {
    if (m_folder >= 0) ::close(m_folder);
}

// Goes back to the root, for a path or a link that starts there.
bool WalkedPath::restart(int *err) {
    const int fd = openFolder(AT_FDCWD, "/");
    if (fd < 0 || ::fstat(fd, &m_folderStatus) != 0) {
        *err = errno;
        if (fd >= 0) ::close(fd);
        return false;
    }
    // The old folder is closed only once the new one is open; there is none yet when walk starts
    // with an absolute path.
    if (m_folder >= 0) ::close(m_folder);
    m_folder = fd;
    m_folderPath = "/";
    return true;
}

bool WalkedPath::enter(const std::string &component, int *err) {
    const int fd = openFolder(m_folder, component.c_str());
    if (fd < 0 || ::fstat(fd, &m_folderStatus) != 0) {
        *err = errno;
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(m_folder);
    m_folder = fd;
    // Components entered are never links, so cutting the last name off the text gives the real
    // parent: "/a/b" becomes "/a", and "/a" becomes "/". Where no name is left to cut, ".." is
    // added: "." becomes "./..".
    if (component == "..") {
        const size_t slash = m_folderPath.rfind('/');
        const std::string up = slash == std::string::npos ? "" : m_folderPath.substr(slash + 1);
        if (up.empty() || up == "." || up == "..")
            m_folderPath += "/..";
        else
            m_folderPath.erase(slash == 0 ? 1 : slash);
    } else {
        m_folderPath += (m_folderPath == "/" ? "" : "/") + component;
    }
    return true;
}

bool WalkedPath::walk(const char *path, bool followLast, int *err, bool *refused) {
    *err = 0;
    *refused = false;
    // The object may be walked again, so what an earlier walk found is dropped first.
    if (m_folder >= 0) ::close(m_folder);
    m_folder = -1;
    m_folderPath.clear();
    m_name.clear();
    m_exists = m_throughLink = m_descriptor = false;
    const std::string text = path ? path : "";
    if (text.empty()) {
        *err = ENOENT;
        return false;
    }
    if (namesFolder(text)) {
        *err = EISDIR;
        return false;
    }
    if (text[0] == '/') {
        if (!restart(err)) return false;
    } else {
        m_folder = openFolder(AT_FDCWD, ".");
        if (m_folder < 0 || ::fstat(m_folder, &m_folderStatus) != 0) {
            *err = errno;
            return false;
        }
        m_folderPath = ".";
    }
    std::deque<std::string> rest;
    putFirst(text, rest);
    // Hops are counted over the whole walk, not per component, so links that lead to each other
    // end with ELOOP.
    for (int hops = 0; !rest.empty();) {
        const std::string component = rest.front();
        rest.pop_front();
        const bool last = rest.empty();
        struct stat st {};
        if (::fstatat(m_folder, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            *err = errno;
            // Only a missing last name is a success, since the caller may create it. m_status is
            // not set then, so m_exists must be checked before it is used.
            if (!last || errno != ENOENT) return false;
            m_name = component;
            return true;
        }
        if (S_ISLNK(st.st_mode) && (!last || followLast)) {
            // A link of /proc names no path to follow (a pipe, a removed file): it is opened itself.
            if (last && onProc(m_folder)) {
                m_name = component;
                m_exists = m_throughLink = m_descriptor = true;
                m_status = st;
                return true;
            }
            std::string target;
            if (!mayFollowLink(m_folderStatus, st)) {
                *refused = true;
                *err = EACCES;
                return false;
            }
            if (++hops > kMaxLinkHops) {
                *err = ELOOP;
                return false;
            }
            if (!readLink(m_folder, component, target)) {
                *err = errno;
                return false;
            }
            // A relative target starts from the folder that holds the link, which is still the one
            // held. For "l/f" with l naming "b/c", the queue becomes b, c, f.
            if (target[0] == '/' && !restart(err)) return false;
            if (last && namesFolder(target)) {
                *err = EISDIR;
                return false;
            }
            putFirst(target, rest);
            // Only a link in last place counts; one that stands for a folder along the way does
            // not set this.
            m_throughLink = m_throughLink || last;
            continue;
        }
        if (last) {
            m_name = component;
            m_exists = true;
            m_status = st;
            return true;
        }
        // A component that is not a folder fails here, through O_DIRECTORY.
        if (!enter(component, err)) return false;
    }
    *err = EISDIR; // a path of folders alone
    return false;
}

bool othersFileIn(const struct stat &folder, const struct stat &file) {
    return (S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode)) && (folder.st_mode & kStickyAndOpen) == kStickyAndOpen &&
           file.st_uid != ::geteuid() && file.st_uid != folder.st_uid;
}

// For a link of /proc, m_status describes the link and not what it leads to, so ownership is not
// judged by it.
bool WalkedPath::othersFileInStickyFolder() const {
    return m_exists && !m_descriptor && othersFileIn(m_folderStatus, m_status);
}

// Judges the file actually opened, which may not be the one walk saw at the name.
bool WalkedPath::mayWriteOpened(int fd) const {
    struct stat st {};
    if (m_descriptor || ::fstat(fd, &st) != 0 || !othersFileIn(m_folderStatus, st)) return true;
    errno = EACCES;
    return false;
}

int WalkedPath::open(int flags, mode_t mode) const {
    // A descriptor's link has to be followed to reach what it stands for. Any other name was
    // resolved by walk, so a link found there now makes the open fail.
    if (!m_descriptor) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::openat(m_folder, m_name.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int WalkedPath::shareDescriptor() const {
    // Nine digits at most keep the number within an int for atoi: 999999999 fits, while ten digits
    // might not.
    if (!m_descriptor || !isOwnFdFolder(m_folder) || m_name.find_first_not_of("0123456789") != std::string::npos ||
        m_name.size() > 9)
        return -1;
    const int fd = std::atoi(m_name.c_str());
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return -1;
    // The duplicate shares position and status flags with the original, yet closing it leaves the
    // original open.
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

} // namespace sarvik
