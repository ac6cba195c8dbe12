// What the file writers (the rename, in-place and append roads of FileReplacement, and the appends)
// share; private to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace sarvik {

class LogBase;

// Why a writer refuses a file of WalkedPath::othersFileInStickyFolder.
constexpr char kOthersFile[] =
    "The file is another user's in a folder anyone may write to: it is neither written nor replaced.";

// The access list of a file, one of its extended attributes.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// The system's words for an errno value (strerror is not thread-safe).
const char *systemReason(int err, char *buf, size_t size);
void logSystemFailure(LogBase *log, const char *what, const char *path, int err);

// An unnamed file in a folder, or -1 with errno set.
int openUnnamed(int folderFd, const char *folder, mode_t mode);

// An unnamed file in the temporary folder ($TMPDIR, else /tmp) that holds what is written in place
// or appended until the commit; folderUsed names the folder tried last.
int openHoldFile(int *err, std::string &folderUsed);

// The first length bytes of from into to, at the same offsets, or each piece at the end of to
// where it is open for appending; *copied counts the bytes written, on failure too.
bool copyFromStart(int from, int to, uint64_t length, bool append = false, uint64_t *copied = nullptr);

} // namespace sarvik
