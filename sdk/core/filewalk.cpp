#include "sdk/core/filewalk.h"

#include <cerrno>
#include <climits>
#include <unistd.h>
#include <vector>

namespace sarvik {

namespace {

// Links followed to find the file a path names, as many as the kernel follows.
constexpr int kMaxLinkHops = 40;

} // namespace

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

} // namespace sarvik
