// Helpers for the tests of files written whole: savers killed at random instants, several processes
// writing at once, a small file system of the test's own that it fills or makes read-only, and the
// permission bits of what a save left.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace filesafety {

// Runs saveOnce(0), saveOnce(1) ... in a child process and kills it with SIGKILL at a random instant
// once its first save is done, `rounds` times; after each kill check() says what is wrong with what
// the saves left ("" when nothing). The first complaint, with its round, or "".
std::string killDuringSaves(int rounds, const std::function<void(unsigned)> &saveOnce,
                            const std::function<std::string()> &check);

// Runs work(0) ... work(children - 1) in that many child processes at once (each returns whether it
// did all it should) and waits for them; false when any failed or died.
bool runChildrenAtOnce(int children, const std::function<bool(int)> &work);

// Runs body(mountPoint) in a child process with a tmpfs of `kib` KiB of its own mounted at a fresh
// folder, in a mount namespace of its own (as root) or a user and mount namespace (anyone, where
// the kernel allows it). body returns "" or what went wrong. *why gets the reason when no such file
// system can be had here (then the result is empty too); otherwise the result is body's, or what
// stopped the child.
std::string withPrivateTmpfs(int kib, const std::function<std::string(const std::string &)> &body, std::string *why);
// Makes the tmpfs withPrivateTmpfs mounted read-only; false when it cannot.
bool remountReadOnly(const std::string &mountPoint);

// Runs body() in a child process: what it returns ("" or what went wrong), or what stopped the
// child (a signal that killed it, among others).
std::string inChild(const std::function<std::string()> &body);
// Drops every capability of the calling thread, so that root (or root in a user namespace) meets
// the permissions of files and folders as any user does; false when it cannot.
bool dropCapabilities();

// The permission bits of a file (not following a link), -1 when it is missing.
int modeOf(const std::string &path);
// The names in a folder, "." and ".." left out, sorted.
std::string namesIn(const std::string &folder);

// Sets the umask for the length of a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask &) = delete;
    ScopedUmask &operator=(const ScopedUmask &) = delete;

private:
    mode_t m_previous;
};

} // namespace filesafety
