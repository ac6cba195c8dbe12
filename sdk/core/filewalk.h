// The file a path names, found once by walking the path a component at a time through descriptors
// of its folders, so that what is written is the file that was checked, never the name again.
#pragma once

#include <string>
#include <sys/stat.h>

namespace sarvik {

// Where a path leads. Each folder is opened from the one before it, never through a link; a link
// is read and followed by hand only where the kernel's rule for links in sticky folders that anyone
// may write to (fs.protected_symlinks) would follow it, whatever the machine sets: a link of this
// user's, or of its folder's owner, or one in any other folder. The last component is looked at
// (not opened) in the folder the walk ends in; the writers open it there with O_NOFOLLOW, so that a
// link put at the name after the walk is never followed.
class WalkedPath {
public:
    WalkedPath() = default;
    ~WalkedPath();
    WalkedPath(const WalkedPath &) = delete;
    WalkedPath &operator=(const WalkedPath &) = delete;

    // False with *err set; *refused tells a link the rule above does not follow. followLast: a
    // link at the last component is followed too (else it is the target itself).
    [[nodiscard]] bool walk(const char *path, bool followLast, int *err, bool *refused);

    int folder() const { return m_folder; }
    const std::string &folderPath() const { return m_folderPath; }
    const std::string &name() const { return m_name; }
    bool exists() const { return m_exists; }
    // The target as the folder holds it (a link not followed), when it exists.
    const struct stat &status() const { return m_status; }
    // The last component was reached through a link.
    bool throughLink() const { return m_throughLink; }
    // The target is a link of /proc (/proc/self/fd/1, what /dev/stdout and /dev/fd/N lead to): it
    // stands for an open descriptor, and is opened through that link alone.
    bool standsForDescriptor() const { return m_descriptor; }
    // Another user's file in a sticky folder that anyone may write to, which the folder's owner
    // did not make either: the kernel's fs.protected_regular keeps writers out of it, and so does
    // every writer here, whatever the machine sets.
    bool othersFileInStickyFolder() const;
    // The same of the file a writer opened at the target: one another user put at a name that was
    // free at the walk (false with errno EACCES then, else true).
    [[nodiscard]] bool mayWriteOpened(int fd) const;

    // Opens the target in its folder (never through a link put at its name since the walk, a
    // link of /proc excepted); -1 with errno set.
    int open(int flags, mode_t mode = 0) const;
    // A duplicate of the descriptor of this process that the target stands for (it shares that
    // descriptor's position and O_APPEND, so what is written lands where the process's own writes
    // would), or -1 when it stands for none of this process's that may be written.
    int shareDescriptor() const;

private:
    bool enter(const std::string &component, int *err);
    bool restart(int *err);

    int m_folder = -1;
    struct stat m_folderStatus {};
    std::string m_folderPath;
    std::string m_name;
    bool m_exists = false;
    struct stat m_status {};
    bool m_throughLink = false;
    bool m_descriptor = false;
};

// A link the rule of WalkedPath follows: its owner is the process's user or its folder's, or the
// folder is not both sticky and open to all.
bool mayFollowLink(const struct stat &folder, const struct stat &link);

bool sameFile(const struct stat &a, const struct stat &b);

// What the kernel's fs.protected_regular and fs.protected_fifos keep writers out of: another
// user's file or FIFO in a sticky folder that anyone may write to, which the folder's owner did
// not make either.
bool othersFileIn(const struct stat &folder, const struct stat &file);

} // namespace sarvik
