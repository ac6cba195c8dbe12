#include "sdk/core/fileroom.h"

#include "sdk/core/fileshield.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace sarvik {

namespace {

std::atomic<ReserveRoomFn> g_reserve{nullptr};
std::atomic<int> g_copyOnWrite{-1};

// The file systems that write every rewritten block anew: btrfs, bcachefs, ZFS.
constexpr long kCopyOnWriteMagics[] = {0x9123683e, static_cast<long>(0xca451a4e), 0x2fc12fc1};

bool copiesOnWrite(int fd) {
    const int forced = g_copyOnWrite.load();
    if (forced >= 0) return forced == 1;
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return false;
    for (const long magic : kCopyOnWriteMagics)
        if (static_cast<long>(fs.f_type) == magic) return true;
    return false;
}

int reserve(int fd, off_t offset, off_t length) {
    const ReserveRoomFn hook = g_reserve.load();
    int rc;
    do {
        rc =
            hook ? hook(fd, FALLOC_FL_KEEP_SIZE, offset, length) : ::fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Whether the file system's free room takes what the write needs: all of it where every block
// written is new, else what it adds to the blocks the file holds.
bool freeRoomTakes(int fd, uint64_t offset, uint64_t length, bool everyBlockNew) {
    struct stat st {};
    struct statvfs fs {};
    if (::fstat(fd, &st) != 0 || ::fstatvfs(fd, &fs) != 0) return false;
    const uint64_t block = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
    const uint64_t held = static_cast<uint64_t>(st.st_blocks) * 512;
    const uint64_t end = offset + length;
    const uint64_t wanted = (everyBlockNew ? length : end) + block; // a block more where the write starts mid-block
    const uint64_t needed = everyBlockNew ? wanted : (wanted > held ? wanted - held : 0);
    // What an unprivileged writer may take; root may take the reserve too, but is held to it here.
    if (static_cast<uint64_t>(fs.f_bavail) * block >= needed) return true;
    errno = ENOSPC;
    return false;
}

} // namespace

bool reserveRoom(int fd, uint64_t offset, uint64_t length) {
    if (length == 0) return true;
    // Past the file-size limit, a reservation would raise SIGXFSZ as a write does.
    if (!withinFileSizeLimit(offset + length)) return false;
    const bool cow = copiesOnWrite(fd);
    if (reserve(fd, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0)
        return !cow || freeRoomTakes(fd, offset, length, true);
    const int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) {
        giveBackRoom(fd);
        errno = err;
        return false;
    }
    return freeRoomTakes(fd, offset, length, cow);
}

void giveBackRoom(int fd) {
    // Cutting a file at its own length frees the blocks reserved past its end. The length is read
    // just before: another process's append in between would be cut.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    while (::ftruncate(fd, st.st_size) != 0 && errno == EINTR) {}
}

void setReserveRoomForTests(ReserveRoomFn fn) {
    g_reserve.store(fn);
}

void setCopyOnWriteForTests(int answer) {
    g_copyOnWrite.store(answer);
}

} // namespace sarvik
