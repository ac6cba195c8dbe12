// What the file writers (the rename, in-place and append roads of FileReplacement, and the appends)
// share; private to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace sarvik {

class LogBase;

// The system's words for an errno value (strerror is not thread-safe).
const char *systemReason(int err, char *buf, size_t size);
void logSystemFailure(LogBase *log, const char *what, const char *path, int err);

// An unnamed file in a folder, or -1 with errno set.
int openUnnamed(int folderFd, const char *folder, mode_t mode);

// The folders a file written in place is held in until it is whole.
int openHoldFile(int *err);

// The first length bytes of from into to, at the same offsets, or each piece at the end of to
// where it is open for appending; *copied counts the bytes written, on failure too.
bool copyFromStart(int from, int to, uint64_t length, bool append = false, uint64_t *copied = nullptr);

} // namespace sarvik
