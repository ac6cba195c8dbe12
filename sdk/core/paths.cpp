/*
 * Normalises and checks paths and runs file-system operations through the platform layer, with
 * failures reported as a false result. Existence tests rise from GetAttributes through fileExistsX
 * to checkFileExists, and folder creation builds on them: ensureFile cuts off the file name,
 * ensureDir walks the folders and ensureOneDir makes one. platform::fileLastError is shared with
 * the platform layer and has to be read before another platform call replaces it. A null LogBase
 * pointer turns logging off. The const char forms do the work, and the XString forms convert and
 * delegate to them.
 */
#include "sdk/core/paths.h"

#include <cstring>
#include <string>

#include "platform/os/files.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// Cuts the tail before the head, because n is an index into the untouched text. For "  a/b \n"
// start is 2 and n is 5, which leaves "a/b". In an all-blank text start reaches n and the result
// is empty.
void trimBlanks(StringBuffer &sb) {
    const char *s = sb.getString();
    uint32_t n = sb.getSize();
    uint32_t start = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (start < n && blank(s[start]))
        ++start;
    while (n > start && blank(s[n - 1]))
        --n;
    sb.truncateToLength(n);
    sb.removeChunk(0, start);
}

void logFilenameChange(LogBase *log, const char *message, const StringBuffer &before) {
    if (!log) return;
    log->logInfo(message);
    log->logDataStr("filename", before.getString());
}

// Replaces every occurrence of c by '_' with its message; true when there was one.
bool replaceForbidden(StringBuffer &path, char c, const char *message, LogBase *log) {
    if (!path.containsChar(c)) return false;
    StringBuffer before;
    (void)before.appendSb(path); // for the log only
    path.replaceChar(c, '_');
    logFilenameChange(log, message, before);
    return true;
}

// Keeps the first colon when its index is 1 to 7, which covers "C:" at 1 and "\\?\C:" at 5. It
// hides behind a placeholder while the others are replaced: "C:/a:b" goes through "C_COLON_/a:b"
// and "C_COLON_/a_b" to "C:/a_b".
void sanitizeColons(StringBuffer &path, LogBase *log) {
    const char *colon = std::strchr(path.getString(), ':');
    if (!colon) return;
    uint32_t i = static_cast<uint32_t>(colon - path.getString());
    if (i == 0) return;
    static const char kMsg[] = "The : character is not allowed in Windows filenames.";
    StringBuffer before;
    (void)before.appendSb(path); // for the log only
    if (i > 7) {
        path.replaceChar(':', '_');
        logFilenameChange(log, kMsg, before);
    } else {
        // A drive letter (also behind an extended-length prefix) keeps its colon.
        path.replaceFirstOccurrence(":", "_COLON_", false);
        if (path.containsChar(':')) {
            logFilenameChange(log, "The : character is not allowed in Windows filenames..", before);
            path.replaceChar(':', '_');
        }
        path.replaceFirstOccurrence("_COLON_", ":", false);
        if (before.equalsSb(path)) return;
    }
    if (log) log->logDataStr("modifiedFilename", path.getString());
}

void sanitizeQuestionMarks(StringBuffer &path, LogBase *log) {
    if (!path.containsChar('?')) return;
    static const char kMsg[] = "The ? character is not allowed in Windows filenames.";
    // Hides the question mark of an extended-length prefix in the same way, so "\\?\C:\a?b"
    // becomes "\\?\C:\a_b" with its prefix intact.
    if (path.replaceFirstOccurrence("\\\\?", "\\\\_QM_", false)) {
        replaceForbidden(path, '?', kMsg, log);
        path.replaceFirstOccurrence("\\\\_QM_", "\\\\?", false);
    } else {
        replaceForbidden(path, '?', kMsg, log);
    }
}

// The device name a file-name part starts with ("con." ...), lower case; empty when none.
std::string deviceNamePrefix(const char *part) {
    // The dot is part of the match, so "con.txt" is found while "con" and "console.txt" are not.
    static const char *const kFixed[] = {"aux.", "con.", "clock$.", "nul.", "prn."};
    for (const char *name : kFixed)
        if (strncasecmp(part, name, std::strlen(name)) == 0) return name;
    for (const char *stem : {"com", "lpt"}) {
        if (strncasecmp(part, stem, 3) == 0 && part[3] >= '0' && part[3] <= '9' && part[4] == '.')
            return std::string(stem) + part[3] + ".";
    }
    return std::string();
}

void escapeDeviceName(StringBuffer &path) {
    StringBuffer part;
    if (!getFileNamePart(path.getString(), part)) return;
    std::string device = deviceNamePrefix(part.getString());
    if (device.empty()) return;
    // Looks for the lower-case form only: a name written in capitals is detected but left alone.
    std::string find = path.containsChar('/') ? "/" + device : (path.containsChar('\\') ? "\\" + device : device);
    // The separator in the pattern ties the match to the start of a name: in "a/con.falcon.txt"
    // the last "con." sits inside "falcon.", but "/con." finds the device name and gives
    // "a/_con.falcon.txt".
    std::string replacement = find[0] == '/' || find[0] == '\\' ? find.substr(0, 1) + "_" + device : "_" + device;
    path.replaceLastOccurrence(find.c_str(), replacement.c_str());
}

// Clears *ok on failure and leaves it alone otherwise, so the caller sets it to true first. The
// new string is deleted here unless appendObject has accepted it.
void recordCreated(ExtPtrArray *created, const char *dir, bool *ok) {
    if (!created) return;
    StringBuffer *sb = StringBuffer::createNewObjectFromStr(dir);
    if (!sb || !sb->appendChar('D')) {
        delete sb;
        *ok = false;
        return;
    }
    sb->shrinkToFit();
    if (!created->appendObject(sb)) {
        delete sb;
        *ok = false;
    }
}

bool ensureOneRecorded(const char *dir, ExtPtrArray *created, LogBase *log) {
    bool made = false;
    if (!ensureOneDir(dir, &made, log)) return false;
    bool ok = true;
    if (made) recordCreated(created, dir, &ok);
    return ok;
}

} // namespace

void appendOsErrorInfo(StringBuffer &out, uint32_t code) {
    (void)out.appendWindowsErrorText(code); // log text
}

void logWindowsError(LogBase &log, uint32_t code) {
    StringBuffer text;
    appendOsErrorInfo(text, code);
    log.logError(text.getString());
}

// On failure out still receives the path as given, or an empty string for null, which
// toExtendedLengthPath relies on when it drops the result.
bool getFullPath(const char *path, StringBuffer &out, LogBase *log) {
    std::string full;
    if (!platform::fullPath(path, full)) {
        (void)out.setString(path ? path : ""); // the result is false either way
        if (log) logWindowsError(*log, platform::fileLastError());
        return false;
    }
    return out.setString(full.c_str());
}

// Takes what follows the later of the two kinds of separator, so "a/b\c.txt" gives "c.txt". out is
// cleared before path is read, so path must not point into out.
bool getFileNamePart(const char *path, StringBuffer &out) {
    out.clear();
    if (!path) return true;
    const char *slash = std::strrchr(path, '/');
    const char *back = std::strrchr(path, '\\');
    const char *last = slash > back ? slash : back;
    return out.append(last ? last + 1 : path);
}

bool getCurrentDirectory(StringBuffer &out) {
    std::string dir;
    out.clear();
    return platform::currentDirectory(dir) && out.append(dir.c_str());
}

// The exact, upper-case name "NUL" is passed through unresolved. For other paths a failed
// resolution leaves the input path in out.
void toExtendedLengthPath(const char *path, StringBuffer &out, LogBase *log) {
    if (path && std::strcmp(path, "NUL") == 0) {
        (void)out.setString(path); // three bytes: the inline buffer holds them
        return;
    }
    getFullPath(path, out, log);
}

// Works on the whole path, so folder names change as well. The device check comes last because
// removing line breaks can itself form a device name: "co\rn.txt" turns into "con.txt" and then
// "_con.txt".
void sanitizeFilename(StringBuffer &path, bool checkDeviceNames, LogBase *log) {
    sanitizeColons(path, log);
    replaceForbidden(path, '|', "The | character is not allowed in Windows filenames.", log);
    sanitizeQuestionMarks(path, log);
    replaceForbidden(path, '*', "The asterisk character is not allowed in Windows filenames.", log);
    replaceForbidden(path, '<', "The open-angle-bracket character is not allowed in Windows filenames.", log);
    replaceForbidden(path, '>', "The close-angle-bracket character is not allowed in Windows filenames.", log);
    replaceForbidden(path, '"', "The double-quote character is not allowed in Windows filenames.", log);
    path.removeCharOccurrences('\r');
    path.removeCharOccurrences('\n');
    if (checkDeviceNames) escapeDeviceName(path);
}

// Failure leaves -1 in *attributes. With an empty or null path *windowsError stays 0, since the
// platform was not asked.
bool GetAttributes(const char *path, int *attributes, int *windowsError, LogBase *log) {
    *windowsError = 0;
    *attributes = -1;
    if (!path || !*path) {
        if (log) log->logError("GetAttributes: filename is empty");
        return false;
    }
    int64_t attrs = platform::getAttributes(path);
    if (attrs < 0) {
        *windowsError = static_cast<int>(platform::fileLastError());
        return false;
    }
    *attributes = static_cast<int>(attrs);
    return true;
}

int getFileAttributesUtf8(const char *path) {
    return static_cast<int>(platform::getAttributes(path));
}

bool setFileAttributesUtf8(const char *path, int attributes) {
    return platform::setAttributes(path, static_cast<uint32_t>(attributes));
}

bool setFileAttributesX(const char *path, int attributes) {
    StringBuffer copy(path ? path : "");
    sanitizeFilename(copy, true, nullptr);
    return setFileAttributesUtf8(copy.getString(), attributes);
}

bool isDirectoryX(const char *path, bool *failed, LogBase *log) {
    *failed = false;
    int attrs = 0, err = 0;
    if (!GetAttributes(path, &attrs, &err, log)) {
        *failed = true;
        return false;
    }
    return (attrs & platform::kAttrDirectory) != 0;
}

// Has three outcomes: present, absent, and presumed present with *unableToCheck set.
bool fileExistsX(const char *path, bool *unableToCheck, LogBase *log) {
    *unableToCheck = false;
    if (!path || !*path) return false;
    int attrs = 0, err = 0;
    if (GetAttributes(path, &attrs, &err, nullptr)) return true;
    if (log) logWindowsError(*log, static_cast<uint32_t>(err));
    // These error numbers count as a definite absence. Another one, such as access denied, does
    // not settle the question, so the file is presumed to exist.
    if (err == 2 || err == 3 || err == 21 || err == 53) return false;
    *unableToCheck = true; // presumed to exist
    return true;
}

bool checkFileExists(const char *path, LogBase *log, bool *unableToCheck) {
    bool unable = false;
    bool exists = fileExistsX(path, &unable, log);
    if (log && unable) {
        log->logDataStr("checkFileExists", path);
        log->logDataStr("unableToCheck", "True");
    }
    if (unableToCheck) *unableToCheck = unable;
    return exists;
}

bool createDirWin32(const char *dir, LogBase *log) {
    if (platform::createDirectory(dir) || platform::fileLastError() == platform::kErrAlreadyExists) return true;
    if (log) {
        LogContextExitor ctx(log, "createDirWin32");
        logWindowsError(*log, platform::fileLastError());
    }
    return false;
}

// An empty name and "." count as present. A folder that is merely presumed to exist is not
// accepted: creation is tried and decides. The check gets no log, since fileExistsX would report a
// folder still to be created as an error.
bool ensureOneDir(const char *dir, bool *created, LogBase *log) {
    *created = false;
    if (!dir || !*dir || std::strcmp(dir, ".") == 0) return true;
    bool unable = false;
    if (checkFileExists(dir, nullptr, &unable) && !unable) return true;
    if (!createDirWin32(dir, log)) return false;
    *created = true;
    return true;
}

// Folders made before a failure stay on disk, and those already recorded stay in the list. An
// empty path succeeds.
bool ensureDir(const char *dir, ExtPtrArray *created, LogBase &log) {
    LogContextExitor ctx(log, "ensureDir");
    StringBuffer path(dir ? dir : "");
    trimBlanks(path);
    if (path.isEmpty()) return true;
    {
        // The whole path is tried first, which is enough when just the last folder is missing. A
        // missing parent makes this attempt fail, so its errors are muted.
        LogNull quiet(log);
        if (ensureOneRecorded(path.getString(), created, &quiet)) return true;
    }
    char *p = const_cast<char *>(path.getString());
    size_t start = 0;
    // Leading slashes are skipped so that the first prefix is not empty: "/a/b/c" is handled as
    // "/a", "/a/b" and, after the loop, "/a/b/c".
    while (p[start] == '/')
        ++start;
    char *sep = std::strchr(p + start, '/');
    if (!sep) {
        log.logError("Cannot ensure directory existence (1)");
        log.logDataStr("path", path.getString());
        return false;
    }
    // Each separator becomes a NUL for a moment, so p reads as the path up to that folder. This
    // edits path's own buffer, which must not change during the walk.
    for (; sep; sep = std::strchr(sep + 1, '/')) {
        *sep = 0;
        bool ok = ensureOneRecorded(p, created, &log);
        // Logged before the separator is put back, so that p shows the folder that failed.
        if (!ok) {
            log.logError("Cannot ensure directory existence (2)");
            log.logDataStr("path", p);
        }
        *sep = '/';
        if (!ok) return false;
    }
    if (!ensureOneRecorded(p, created, &log)) {
        log.logError("Cannot ensure directory existence (3)");
        log.logDataStr("path", p);
        return false;
    }
    return true;
}

// Creates the parent folders, not the file itself. For "docs/x/a.txt" dirOut ends as "docs/x";
// without a '/' behind the first character there is no folder to create, and dirOut keeps the
// trimmed path.
bool ensureFile(const char *filePath, StringBuffer &dirOut, ExtPtrArray *created, LogBase &log) {
    LogContextExitor ctx(log, "ensureFile");
    if (!filePath) {
        log.logError("No filePath");
        return false;
    }
    if (!dirOut.setString(filePath)) return false;
    trimBlanks(dirOut);
    const char *last = std::strrchr(dirOut.getString(), '/');
    if (!last || last == dirOut.getString()) return true;
    dirOut.truncateToLength(static_cast<uint32_t>(last - dirOut.getString()));
    return ensureDir(dirOut.getString(), created, log);
}

bool ensureFile(const char *filePath, StringBuffer &dirOut, LogBase &log) {
    return ensureFile(filePath, dirOut, nullptr, log);
}

bool deleteFileWin32(const char *path, LogBase *log) {
    if (platform::deleteFile(path) || platform::fileLastError() == platform::kErrFileNotFound) return true;
    if (log) {
        logWindowsError(*log, platform::fileLastError());
        log->logDataStr("failedToDeleteFilepath", path);
    }
    return false;
}

// Retries once when access was denied and the file is read-only, after taking that bit off:
// attributes 0x21 become 0x20.
bool deleteFileX(const char *path, LogBase *log) {
    if (deleteFileWin32(path, log)) return true;
    if (platform::fileLastError() != platform::kErrAccessDenied) return false;
    int attrs = getFileAttributesUtf8(path);
    // -1 is ruled out first, because it has every bit set and would pass as read-only.
    if (attrs == -1 || !(attrs & platform::kAttrReadOnly)) return false;
    if (!setFileAttributesUtf8(path, attrs & ~static_cast<int>(platform::kAttrReadOnly))) return false;
    return deleteFileWin32(path, log);
}

bool deleteFileUtf8(const char *path, LogBase *log) {
    return deleteFileX(path, log);
}

// A name that cannot be resolved goes on as it was given, without a log entry, and the move then
// reports the error.
bool moveFileX(const char *from, const char *to, LogBase *log) {
    StringBuffer a, b;
    if ((from && *from) || (to && *to)) {
        toExtendedLengthPath(from, a, nullptr);
        toExtendedLengthPath(to, b, nullptr);
    }
    if (platform::moveFile(a.getString(), b.getString())) return true;
    if (log) logWindowsError(*log, platform::fileLastError());
    return false;
}

// ---- the XString forms ----

bool getFullPath(XString &path, XString &out, LogBase *log) {
    // The result is built in a separate buffer and stored last, so path and out may be the same
    // object.
    StringBuffer full;
    const bool ok = getFullPath(path.getUtf8(), full, log);
    out.takeSbUtf8(full);
    return ok;
}

bool getFileNamePart(XString &path, XString &out) {
    StringBuffer part;
    const bool ok = getFileNamePart(path.getUtf8(), part);
    out.takeSbUtf8(part);
    return ok;
}

bool getCurrentDirectory(XString &out) {
    StringBuffer dir;
    const bool ok = getCurrentDirectory(dir);
    out.takeSbUtf8(dir);
    return ok;
}

void toExtendedLengthPath(XString &path, XString &out, LogBase *log) {
    StringBuffer full;
    toExtendedLengthPath(path.getUtf8(), full, log);
    out.takeSbUtf8(full);
}

void sanitizeFilename(XString &path, bool checkDeviceNames, LogBase *log) {
    StringBuffer text(path.getUtf8());
    sanitizeFilename(text, checkDeviceNames, log);
    path.takeSbUtf8(text);
}

bool GetAttributes(XString &path, int *attributes, int *windowsError, LogBase *log) {
    return GetAttributes(path.getUtf8(), attributes, windowsError, log);
}

bool setFileAttributesX(XString &path, int attributes) {
    return setFileAttributesX(path.getUtf8(), attributes);
}

bool isDirectoryX(XString &path, bool *failed, LogBase *log) {
    return isDirectoryX(path.getUtf8(), failed, log);
}

bool fileExistsX(XString &path, bool *unableToCheck, LogBase *log) {
    return fileExistsX(path.getUtf8(), unableToCheck, log);
}

bool createDirWin32(XString &dir, LogBase *log) {
    return createDirWin32(dir.getUtf8(), log);
}

bool deleteFileWin32(XString &path, LogBase *log) {
    return deleteFileWin32(path.getUtf8(), log);
}

bool deleteFileX(XString &path, LogBase *log) {
    return deleteFileX(path.getUtf8(), log);
}

bool moveFileX(XString &from, XString &to, LogBase *log) {
    return moveFileX(from.getUtf8(), to.getUtf8(), log);
}

} // namespace sarvik
