// Paths and file-system operations apart from open files: normalisation, file-name checks,
// attributes and existence tests, directory creation, deletion and moves. Paths are UTF-8 and
// keep '/'; the extended-length form is simply the full path. Attributes use the Windows bits
// (read-only 0x01, directory 0x10) and failures the Windows error numbers (platform/os/files.h).
#pragma once

#include <cstdint>

namespace sarvik {

class ExtPtrArray;
class LogBase;
class StringBuffer;
class XString;

bool getFullPath(const char *path, StringBuffer &out, LogBase *log);
[[nodiscard]] bool getFileNamePart(const char *path, StringBuffer &out);
[[nodiscard]] bool getCurrentDirectory(StringBuffer &out);
void toExtendedLengthPath(const char *path, StringBuffer &out, LogBase *log);
// Replaces the characters Windows forbids in file names by '_' and, with checkDeviceNames,
// escapes a file name that starts like a device name ("con.", "lpt1." ...).
void sanitizeFilename(StringBuffer &path, bool checkDeviceNames, LogBase *log);

bool GetAttributes(const char *path, int *attributes, int *windowsError, LogBase *log);
int getFileAttributesUtf8(const char *path);
bool setFileAttributesUtf8(const char *path, int attributes);
bool setFileAttributesX(const char *path, int attributes);
bool isDirectoryX(const char *path, bool *failed, LogBase *log);
bool fileExistsX(const char *path, bool *unableToCheck, LogBase *log);
bool checkFileExists(const char *path, LogBase *log, bool *unableToCheck);

bool createDirWin32(const char *dir, LogBase *log);
bool ensureOneDir(const char *dir, bool *created, LogBase *log);
// Creates every missing folder of the path; each created one is recorded in created (its path
// followed by "D") when a list is given.
bool ensureDir(const char *dir, ExtPtrArray *created, LogBase &log);
bool ensureFile(const char *filePath, StringBuffer &dirOut, ExtPtrArray *created, LogBase &log);
bool ensureFile(const char *filePath, StringBuffer &dirOut, LogBase &log);

bool deleteFileWin32(const char *path, LogBase *log); // a missing file counts as deleted
bool deleteFileX(const char *path, LogBase *log);
bool deleteFileUtf8(const char *path, LogBase *log);
bool moveFileX(const char *from, const char *to, LogBase *log);

// The same operations with XString paths (their UTF-8 form) and outputs.
bool getFullPath(XString &path, XString &out, LogBase *log);
[[nodiscard]] bool getFileNamePart(XString &path, XString &out);
[[nodiscard]] bool getCurrentDirectory(XString &out);
void toExtendedLengthPath(XString &path, XString &out, LogBase *log);
void sanitizeFilename(XString &path, bool checkDeviceNames, LogBase *log);
bool GetAttributes(XString &path, int *attributes, int *windowsError, LogBase *log);
bool setFileAttributesX(XString &path, int attributes);
bool isDirectoryX(XString &path, bool *failed, LogBase *log);
bool fileExistsX(XString &path, bool *unableToCheck, LogBase *log);
bool createDirWin32(XString &dir, LogBase *log);
bool deleteFileWin32(XString &path, LogBase *log);
bool deleteFileX(XString &path, LogBase *log);
bool moveFileX(XString &from, XString &to, LogBase *log);

// Logs a Windows error number with its message text; appends that text.
void logWindowsError(LogBase &log, uint32_t code);
void appendOsErrorInfo(StringBuffer &out, uint32_t code);

} // namespace sarvik
