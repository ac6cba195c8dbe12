// Room on disk for what a writer is about to put into a file in place, known before its first
// byte, so that a full disk refuses the write with the file as it was.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace sarvik {

// Makes sure the file's file system holds room for `length` bytes of it from `offset`: they are
// reserved where the file system reserves room ahead (fallocate, the file's size kept); where it
// cannot, and on a copy-on-write file system (where a rewrite takes new blocks whatever was
// reserved), its free room is checked against what the write needs. False with errno set (ENOSPC,
// EDQUOT, or EFBIG past the process's file-size limit) when the room is not there; what a refused reservation took is
// given back at once. A quota is known only where the file system reserves.
[[nodiscard]] bool reserveRoom(int fd, uint64_t offset, uint64_t length);
// Gives back the room reserved past the file's end: a reservation left unused by a write that
// failed or never came.
void giveBackRoom(int fd);

// Test hooks: the file system's answer to a reservation (nullptr: fallocate's own), and whether it
// copies on write (-1: as the file system says; 0: no; 1: yes).
using ReserveRoomFn = int (*)(int fd, int mode, off_t offset, off_t length);
void setReserveRoomForTests(ReserveRoomFn fn);
void setCopyOnWriteForTests(int answer);

} // namespace sarvik
