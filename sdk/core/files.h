// Open files: the open rules (read needs an existing file, read/write creates without
// truncating, write creates or truncates) with their share modes and retries, the file handle
// SarvikHandle with its reads, writes, seeks, truncation and sizes, whole-file saves (FileReplacement:
// a file replaced whole or not at all) and appends, and the positioned reader FileAccess. Paths are
// UTF-8.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class WalkedPath;
class XString;

// errorKind of the open functions.
enum : int { kFileErrNone = 0, kFileErrAccessDenied = 1, kFileErrNotFound = 2, kFileErrOther = 3 };
int errorKindFromWindowsError(uint32_t windowsError);

// Access, share and creation values in the system's numbering.
enum : uint32_t {
    kGenericRead = 0x80000000u,
    kGenericWrite = 0x40000000u,
    kFileShareRead = 1,
    kFileShareWrite = 2,
    kCreateAlways = 2,
    kOpenExisting = 3,
    kOpenAlways = 4,
    kFileAttributeHidden = 2,
    kFileAttributeNormal = 0x80,
};

class SarvikHandle {
public:
    SarvikHandle() : m_stream(nullptr), m_fd(-1) {}
    virtual ~SarvikHandle() { close(); }
    SarvikHandle(const SarvikHandle &) = delete;
    SarvikHandle &operator=(const SarvikHandle &) = delete;

    static SarvikHandle *create();

    bool isOpen() const { return m_fd >= 0 || m_stream != nullptr; }
    void close();
    void takeOver(SarvikHandle &other);
    void adoptDescriptor(int fd);
    void adoptStream(FILE *stream);

    bool readBytes(void *buf, uint32_t count, uint32_t *got, bool *eof, LogBase *log);
    bool readFull(void *buf, uint32_t count, uint32_t *got, bool *eof, LogBase *log);
    // A pipe whose reader left fails the write ("Broken pipe"); SIGPIPE never ends the process.
    bool writeBytes(const void *data, uint64_t count, uint64_t *written, LogBase *log);
    bool seekToEnd(LogBase *log);
    bool seekAbsolute(uint64_t position, LogBase *log);
    bool seekRelative(int64_t offset, bool fromEnd, LogBase *log);
    int64_t getPosition(LogBase *log);
    bool truncate(uint64_t length, LogBase *log);
    // Every later write goes at the end of the file, wherever another process left it (O_APPEND).
    bool appendOnly(LogBase *log);
    int32_t fileSize32(LogBase *log);
    int64_t fileSize64(LogBase *log);

private:
    FILE *m_stream;
    int m_fd;
    bool m_raisesSigpipe = false; // a pipe or a socket: what it is never changes while it is open
};

SarvikHandle *createFileWin32(const char *path, uint32_t access, uint32_t share, uint32_t creation, uint32_t flags,
                              int *windowsError, LogBase *log);
SarvikHandle *openFileWin32(const char *path, bool read, bool write, bool exclusive, bool hidden, bool seekToEnd,
                            bool sanitize, int *errorKind, LogBase &log);
SarvikHandle *openForReadWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
SarvikHandle *openForWriteWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
SarvikHandle *openForReadWriteWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
SarvikHandle *openForAppendWin32(const char *path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
bool openHandleForRead(SarvikHandle &into, const char *path, bool exclusive, int *errorKind, LogBase *log);
bool openHandleForReadWrite(SarvikHandle &into, const char *path, bool exclusive, int *errorKind, LogBase *log);
// Opened shared for writing at its end (O_APPEND), created when missing as the umask allows; the
// path put right for the system's file names (writtenPathFor) and found as FileReplacement finds
// a file to append to (links by the rule of WalkedPath, never another user's file in a sticky
// folder anyone may write to). Anything but a regular file is opened write-only.
bool openHandleForAppend(SarvikHandle &into, const char *path, int *errorKind, LogBase *log);

FILE *fopenUtf8(const char *path, const char *mode);
FILE *openFileStream(const char *path, const char *mode, LogBase *log);
void closeFileStream(FILE *stream);

uint32_t fileSize32(const char *path, LogBase *log, bool *ok);
uint64_t fileSize64(const char *path, LogBase *log, bool *ok);
// Whether the path (links followed) names a regular file; nothing is opened, so a FIFO never waits.
bool isRegularFile(const char *path);
// Which file the name itself holds (a link is not followed), to tell later whether it still holds it.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
};
[[nodiscard]] bool identifyFile(const char *path, FileIdentity &id);
// Removes the file at the name while it is still the one identified and still empty: a file made
// for a download that wrote nothing, never one another process put at the name meanwhile.
void removeIfStillEmpty(const char *path, const FileIdentity &id, LogBase *log);

// A run of bytes a save or an append writes.
struct FilePiece {
    const void *data;
    uint32_t length;
};

// Who may read a file a save creates.
enum class FileReaders {
    AsUmaskAllows, // a new file as the umask allows; a replaced one keeps its permissions, writable by its owner
    OwnerOnly      // mode 0600 whatever the umask or the replaced file said, and no access list: secrets and traffic
};

// How a FileReplacement goes about its work.
struct ReplaceOptions {
    FileReaders readers = FileReaders::AsUmaskAllows;
};

// A file replaced whole, or left as it was. The path is walked once, a folder at a time through
// descriptors (WalkedPath): a link anywhere in it is followed only as the kernel's
// fs.protected_symlinks would follow it (not another user's link in a sticky folder that anyone may
// write to, such as /tmp, that the folder's owner did not make either), whether the machine applies
// that rule or not, and the file found is the one written, never the name looked up again. Another
// user's file in such a folder, which its owner did not make either, is neither written nor
// replaced (fs.protected_regular, applied likewise), nor is one put at a name that was free at the
// begin. What the path finally names decides the road.
// - A regular file, or one that a chain of links names (replaced in its own folder, the links kept),
//   or a new name: the new content is written into a temporary file beside it, readable by its owner
//   alone while it is written: one without a name where the system has them and /proc to name it
//   (nothing is left when the save is killed), otherwise one under one of a few fixed names of the
//   target's (".0.part-NAME" ... ".7.part-NAME"), created exclusively (never through a link, never a
//   file someone else made), or, when others hold all of them, an unpredictable one (which a killed
//   save leaves for good). At the commit it is flushed to disk, given the owner and group of the file
//   it replaces where the process may (never for OwnerOnly: a secret's file is the saver's), its
//   extended attributes and access list (never more open than it was) and its mode (writable by its
//   owner), or the mode the umask gives a new file; it is renamed over the target and the folder is
//   flushed. Each save first removes what killed saves of the same target left under the fixed names
//   (a regular file of this user that no live save holds), looking up those names alone, so that its
//   cost does not grow with the folder; nothing else is ever removed. A file mounted at the name
//   (a bind mount, which refuses the rename) takes the in-place road at the commit.
// - A regular file that the process may write in a folder that takes no new file: the new content is
//   held in an unnamed file in the temporary folder ($TMPDIR, else /tmp; it needs the content's size
//   free there, and a full one is reported as that folder's) and written in place at the commit.
//   Commits of one file take turns (an exclusive flock on it), and a commit writes only into the file
//   the name still holds: another file renamed over it since the begin fails the save, nothing
//   written. Before the first byte the room is known: reserved (fallocate) where the file system
//   reserves, and else, and on a copy-on-write file system (btrfs, bcachefs, ZFS, where a rewrite
//   takes new blocks), checked against its free room; a full disk, a quota the reservation meets, or
//   the file-size limit refuses the save with the old file whole, and a refused reservation is given
//   back. An OwnerOnly save makes the file the saver's, mode 0600, no access list, before the first
//   byte, or is refused. What can still cut the file on this road: a kill or an I/O error while it is
//   written, and, where nothing is reserved, a free room that another writer takes meanwhile or a
//   quota the free room does not show (the log says the road is taken).
// - Anything else (a FIFO, a device, a socket, a link to one) is written as the bytes come and never
//   replaced; a reader that leaves a pipe fails the save ("Broken pipe"). So is a name that stands
//   for an open descriptor (/dev/stdout, /dev/fd/N, /proc/PID/fd/N), whatever it leads to: one of
//   this process's is shared, so that the bytes land where its own writes would (at its position,
//   or at the end where it appends), never in a file put in the place of what it names; any other
//   is opened anew, as a shell's > opens it (a regular file it leads to emptied first).
// A folder, or a link to a folder or to nothing, is refused. On any failure the target is untouched
// (unless written as the bytes come), the temporary file is removed and the log gives the system's
// reason; an uncommitted replacement is abandoned when it is destroyed. No write ends the process:
// the SIGPIPE of a pipe whose reader left and the SIGXFSZ of the file-size limit are kept from it.
// Begun for appending (beginAppending), a regular file or a new name is not replaced: the path is
// walked at the begin (a missing folder fails it there), the content is held in an unnamed file in
// the temporary folder, and the commit opens the name in the folder found (never a link put there
// meanwhile) and appends the content at the end of the file (O_APPEND, after whatever other writers
// put there meanwhile), once the room for it is known as above, creating a missing file as the umask
// allows; until then nothing is written at the path, and nothing is created there. The commit never
// waits on what was put at the name meanwhile: anything but a regular file is refused. A failed
// commit cuts the file back to its size at the commit's start when nobody appended meanwhile (else
// the log says what was left), and removes a file it created while still empty. The content goes
// in 64 KiB writes: beside another appender a body may land in several runs, as a shell's >> does;
// a kill during the commit can leave the append cut. Anything else takes the bytes as they come,
// and so does a name for one of this process's own descriptors (written through it, as above).
class FileReplacement {
public:
    FileReplacement() = default;
    ~FileReplacement();
    FileReplacement(const FileReplacement &) = delete;
    FileReplacement &operator=(const FileReplacement &) = delete;

    [[nodiscard]] bool begin(const char *path, const ReplaceOptions &how, LogBase *log);
    [[nodiscard]] bool beginAppending(const char *path, LogBase *log);
    [[nodiscard]] bool write(const void *data, size_t length, LogBase *log);
    [[nodiscard]] bool commit(LogBase *log);
    // Hands the content written so far to the caller, open for reading from its start (the caller
    // closes *reader), and starts the new content again empty: a body undone into the same
    // replacement. Not for a file written as the bytes come.
    [[nodiscard]] bool takeContent(int *reader, LogBase *log);

    // The new content goes straight to what the path names (a FIFO, a device).
    bool writesDirectly() const { return m_road == Road::Direct; }
    // What the new content is written to, for a writer of its own (through a duplicate); -1 when
    // nothing is being saved.
    int descriptor() const { return m_fd; }

private:
    enum class Road { None, Beside, Held, Appended, Direct };

    bool failWalk(int err, bool refused, LogBase *log);
    bool beginReplacing(const WalkedPath &target, bool hadFile, LogBase *log);
    bool openDirect(const WalkedPath &target, LogBase *log);
    bool openHeld(LogBase *log);
    bool openTemp(int *err);
    int createNamed(uint32_t mode, std::string &name, int *err);
    void removeLeftovers();
    bool keepAttributes(LogBase *log);
    bool copyExtendedAttributes(LogBase *log);
    bool newFileMode(uint32_t *mode, LogBase *log);
    bool nameTemp(int *err);
    bool renameIntoPlace(bool *theirs);
    bool finishBeside(LogBase *log);
    bool finishOverMount(LogBase *log);
    bool makeOwnersAlone();
    bool finishHeld(LogBase *log);
    bool openAppendTarget(bool *created, LogBase *log);
    void undoAppend(bool created, uint64_t start, uint64_t written, LogBase *log);
    bool finishAppended(LogBase *log);
    bool finishDirect(LogBase *log);
    bool fail(const char *what, int err, LogBase *log);
    void abandon();

    ReplaceOptions m_how;
    Road m_road = Road::None;
    std::string m_target;     // as the caller named it, for the log
    std::string m_folder;     // the folder of the file replaced
    std::string m_name;       // its name there
    std::string m_tempName;   // the temporary file's name there; empty while it has none
    std::string m_holdFolder; // the temporary folder that holds the content (Road::Held, Road::Appended)
    int m_folderFd = -1;
    int m_fd = -1;       // what the new content is written to
    int m_targetFd = -1; // the file written in place (Road::Held) or appended to (Road::Appended) at the commit
    bool m_hadFile = false;
    bool m_throughDescriptor = false; // appended to through a link of /proc that stands for a descriptor
    uint32_t m_oldMode = 0;
    uint32_t m_oldOwner = 0;
    uint32_t m_oldGroup = 0;
    uint64_t m_oldDevice = 0;
    uint64_t m_oldInode = 0;
};

// Replaces the file at the path whole with the pieces, in order, by a FileReplacement.
[[nodiscard]] bool saveFileWhole(const char *path, const FilePiece *pieces, size_t count, FileReaders readers,
                                 LogBase *log);
// Appends the pieces at the end of the file (O_APPEND) in one write, so that writers in several
// processes never overwrite each other or split each other's records. A missing file is created
// readable by its owner only (it holds traffic); the path is walked as FileReplacement walks it
// (links followed as a shell's >> follows them, by the same rule); a name that stands for one of
// this process's descriptors (/dev/stdout) writes through it; a pipe whose reader left fails the
// append ("Broken pipe"), and the file-size limit fails it before its first byte. A record cut
// short (a full disk) is cut off again while the file still ends with it.
[[nodiscard]] bool appendPiecesToFile(const char *path, const FilePiece *pieces, size_t count, LogBase *log);

// The path the saves and appends below, and every open that takes a path to write, write: the path
// put right for the system's file names. A call that looks at a file before it writes it rewrites
// the name once with this, so that what it measured and what it writes are one file.
[[nodiscard]] bool writtenPathFor(const char *path, StringBuffer &out);

// The saves and appends of a single run of bytes, their paths first put right for the system's
// file names.
bool writeFileX(const char *path, const void *data, uint32_t length, LogBase *log);
bool writeFileUtf8(const char *path, const void *data, uint32_t length, LogBase *log);
bool appendToFile(const char *path, const void *data, uint32_t length, LogBase *log);
bool writeFileWithHeader(const char *path, const void *header, uint32_t headerLength, const void *data,
                         uint32_t dataLength, LogBase *log);

// The same operations with the path as an XString (its UTF-8 form).
SarvikHandle *openFileWin32(XString &path, bool read, bool write, bool exclusive, bool hidden, bool seekToEnd,
                            bool sanitize, int *errorKind, LogBase &log);
SarvikHandle *openForReadWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
SarvikHandle *openForWriteWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
SarvikHandle *openForReadWriteWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
SarvikHandle *openForAppendWin32(XString &path, bool exclusive, bool sanitize, int *errorKind, LogBase *log);
bool openHandleForRead(SarvikHandle &into, XString &path, bool exclusive, int *errorKind, LogBase *log);
bool openHandleForReadWrite(SarvikHandle &into, XString &path, bool exclusive, int *errorKind, LogBase *log);
bool openHandleForAppend(SarvikHandle &into, XString &path, int *errorKind, LogBase *log);
uint32_t fileSize32(XString &path, LogBase *log, bool *ok);
uint64_t fileSize64(XString &path, LogBase *log, bool *ok);
bool writeFileX(XString &path, const void *data, uint32_t length, LogBase *log);
bool appendToFile(XString &path, const void *data, uint32_t length, LogBase *log);
bool writeFileWithHeader(XString &path, const void *header, uint32_t headerLength, const void *data,
                         uint32_t dataLength, LogBase *log);

// A read-only file with a remembered position; sequential reads cost no seek.
class FileAccess {
public:
    FileAccess() : m_position(0) {}
    virtual ~FileAccess() = default;

    bool open(const char *path, bool exclusive, LogBase *log);
    void close();
    bool readAt(uint64_t position, uint32_t count, DataBuffer &out, LogBase &log);

private:
    SarvikHandle m_handle;
    uint64_t m_position;
};

} // namespace sarvik
