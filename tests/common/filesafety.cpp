/*
 * Runs test work in forked children and turns what they report, and how they end, into a verdict
 * for the parent. Text travels over a pipe: the child writes it, and the parent closes its own
 * write end, reads to end of file and then reaps the child. The tmpfs helper also moves its child
 * into a private mount namespace before it mounts anything, so the mount disappears with that
 * child. An empty string means no complaint throughout, and the remaining helpers inspect or set
 * permissions, names and capabilities.
 */
#include "filesafety.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace filesafety {

namespace {

// The longest pause before a kill: a save of a few hundred KiB with its flushes takes about this.
constexpr int kMaxKillDelayUs = 4000;

std::string describeStatus(int status) {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// A single write without a loop, so a short count is a failure. The kernel also wants an id map
// under /proc written in one call.
bool writeText(int fd, const std::string &text) {
    return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// End of file comes only when every copy of the write end is closed, so callers close theirs
// first. An interrupted read gives -1 with EINTR, appends nothing and is tried again.
std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

bool writeProcFile(const char *path, const std::string &text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = writeText(fd, text);
    close(fd);
    return ok;
}

// A mount namespace of this process's own: as root directly, otherwise (or where root may not)
// inside a user namespace in which this user is root. "" or why not.
std::string enterPrivateMountNamespace() {
    if (geteuid() == 0 && unshare(CLONE_NEWNS) == 0) return "";
    // Both ids are read before unshare: in a new user namespace without a map they would read as
    // the overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return std::string("the kernel allows neither a mount namespace nor a user namespace here: ") +
               std::strerror(errno);
    // setgroups has to be denied first, or the kernel refuses the gid map of an unprivileged
    // process. For uid 1000 the map is "0 1000 1": one id, root inside and 1000 outside.
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("the user namespace cannot map this user: ") + std::strerror(errno);
    return "";
}

} // namespace

std::string killDuringSaves(int rounds, const std::function<void(unsigned)> &saveOnce,
                            const std::function<std::string()> &check) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, kMaxKillDelayUs);
    for (int round = 0; round < rounds; ++round) {
        int ready[2];
        if (pipe(ready) != 0) return "no pipe";
        const pid_t pid = fork();
        if (pid < 0) return "no fork";
        if (pid == 0) {
            close(ready[0]);
            for (unsigned i = 0;; ++i) {
                saveOnce(i);
                // Reported once, after save 0, so the parent never kills before one save is
                // complete. The close ends the parent's readAll; with the pipe open it would wait
                // as long as the saves go on.
                if (i == 0) {
                    (void)writeText(ready[1], "1");
                    close(ready[1]);
                }
            }
        }
        close(ready[1]);
        const bool started = readAll(ready[0]) == "1";
        close(ready[0]);
        if (started) std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        // A child that ended by itself is still unreaped, so its pid cannot belong to another
        // process, and waitpid reports its original end.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!started) return "the saver stopped before its first save: " + describeStatus(status);
        const std::string complaint = check();
        if (!complaint.empty()) return "after kill " + std::to_string(round + 1) + ": " + complaint;
    }
    return "";
}

bool runChildrenAtOnce(int children, const std::function<bool(int)> &work) {
    int gate[2];
    if (pipe(gate) != 0) return false;
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            // Each child drops its own write end; a copy kept here would stop its read from ever
            // seeing end of file.
            close(gate[1]);
            char c;
            (void)read(gate[0], &c, 1); // the parent's close opens the gate for all at once
            // _exit skips the atexit handlers and the stdio buffers inherited from the parent,
            // which would otherwise run or be flushed once per child.
            _exit(work(i) ? 0 : 1);
        }
        if (pid > 0) pids.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    // A failed fork makes the result false, but the children that did start are still released and
    // waited for.
    bool ok = static_cast<int>(pids.size()) == children;
    for (pid_t pid : pids) {
        int status = 0;
        // waitpid stands before `&& ok`, so the remaining children are reaped even after one has
        // failed.
        ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

std::string withPrivateTmpfs(int kib, const std::function<std::string(const std::string &)> &body, std::string *why) {
    why->clear();
    const std::string mountPoint = testsupport::makeTempFolder("tmpfs");
    if (mountPoint.empty()) return "no folder for the mount";
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        std::string refused = enterPrivateMountNamespace();
        // Nothing mounted here may reach the machine's own namespace.
        if (refused.empty() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            refused = std::string("the mounts cannot be made private: ") + std::strerror(errno);
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
        if (refused.empty() && mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0)
            refused = std::string("a tmpfs cannot be mounted here: ") + std::strerror(errno);
        if (!refused.empty()) {
            (void)writeText(report[1], refused);
            // Status 3 tells the parent that the text is the reason no tmpfs can be had; with
            // status 0 the text is body's own result.
            _exit(3);
        }
        (void)writeText(report[1], body(mountPoint));
        _exit(0);
    }
    close(report[1]);
    // Read before waiting: a child blocked on a full pipe would never exit.
    std::string said = pid > 0 ? readAll(report[0]) : "no fork";
    close(report[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    // The mount existed only in the child's namespace, so here the folder is an ordinary empty
    // one.
    testsupport::removeTempFolder(mountPoint);
    if (pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        *why = said;
        return "";
    }
    // The status is appended so that a crash before any report still gives a non-empty result,
    // such as " (killed by signal 11)".
    if (pid > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return said + " (" + describeStatus(status) + ")";
    return said;
}

bool remountReadOnly(const std::string &mountPoint) {
    // MS_BIND together with MS_REMOUNT changes the flags of this mount point alone, not those of
    // the file system behind it.
    return mount(nullptr, mountPoint.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

std::string inChild(const std::function<std::string()> &body) {
    int report[2];
    if (pipe(report) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        (void)writeText(report[1], body());
        _exit(0);
    }
    close(report[1]);
    const std::string said = pid > 0 ? readAll(report[0]) : "no fork";
    close(report[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (pid > 0 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return said + " (" + describeStatus(status) + ")";
    return said;
}

bool dropCapabilities() {
    // Pid 0 means the calling thread. Version 3 spreads each capability set over two 32-bit words,
    // hence the array; all zeros empties the effective, permitted and inheritable sets.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, none) == 0;
}

int modeOf(const std::string &path) {
    struct stat st {};
    // The mask keeps setuid, setgid and sticky beside the rwx bits and drops the file type:
    // 0100644 gives 0644.
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

std::string namesIn(const std::string &folder) {
    std::vector<std::string> names;
    // A folder that cannot be opened gives "", the same as an empty one.
    if (DIR *d = opendir(folder.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : " ") + n;
    return out;
}

// umask returns the mask it replaces, which the destructor puts back; the mask belongs to the
// whole process, so other threads see it too.
ScopedUmask::ScopedUmask(mode_t mask) : m_previous(umask(mask)) {}

ScopedUmask::~ScopedUmask() {
    umask(m_previous);
}

} // namespace filesafety
