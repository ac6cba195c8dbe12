// Files on Linux with the behaviour the SDK's file code was written against: Windows share modes
// emulated by a non-blocking flock (shared or exclusive) so another holder gives a real sharing
// violation, and a thread-local "last error" holding the Windows numbers that code branches on.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Windows error numbers the file code tests.
enum : uint32_t {
    kErrFileNotFound = 2,
    kErrPathNotFound = 3,
    kErrAccessDenied = 5,
    kErrSharingViolation = 32,
    kErrDiskFull = 112,
    kErrAlreadyExists = 183,
    kErrGenFailure = 31,
};

// File attributes in their Windows bit layout.
enum : uint32_t { kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrDirectory = 0x10, kAttrNormal = 0x80 };

enum class Creation { OpenExisting, OpenAlways, CreateAlways };

uint32_t fileErrorFromErrno(int err);
uint32_t fileLastError();
void setFileLastError(uint32_t code);

// Opens a file; -1 with the last error set on failure. Write-only creation truncates only after
// the lock was granted, so a refused open never destroys another holder's content.
int openFile(const char *path, bool read, bool write, Creation creation, bool exclusive);
void closeFile(int fd);

bool readFile(int fd, void *buf, uint32_t count, uint32_t *got);
bool writeFile(int fd, const void *data, uint32_t count);
bool seekFile(int fd, int64_t offset, int whence, int64_t *newPosition);
bool truncateFile(int fd, uint64_t length);
int64_t fileSizeOf(int fd);

// Attributes (-1 on failure, last error set), their change, directory creation, deletion, moves.
int64_t getAttributes(const char *path);
bool setAttributes(const char *path, uint32_t attributes);
bool createDirectory(const char *path);
bool deleteFile(const char *path);
bool moveFile(const char *from, const char *to);
// rename(2): replaces the target in one step, so a reader sees the old file or the new one.
bool replaceFile(const char *from, const char *to);

// The absolute, lexically normalised path ("." and ".." resolved, repeated '/' merged).
bool fullPath(const char *path, std::string &out);
bool currentDirectory(std::string &out);

} // namespace platform
