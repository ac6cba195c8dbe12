#include "dispatcher/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dispatcher/text.h"
#include "sdk/core/bytereader.h"

namespace quorvel {

namespace {

// Far more than the records of any pass, and read in well under a second: a larger file, or one of
// more lines, is not read (the message says what to do).
constexpr off_t kMaxJournalBytes = off_t(256) << 20;
constexpr size_t kMaxJournalLines = 100000;
// The bytes of a line kept as it is read: a record is shorter, so a longer line is damaged whatever
// its other bytes hold, and the console shows fewer of them.
constexpr size_t kLineHead = 512;
constexpr size_t kBlock = 65536;
// Two database pages and more: what a rollback journal of one mark needs at least.
constexpr size_t kTrialBytes = 16384;
// A SHA-256 digest in hex.
constexpr size_t kDigestDigits = 64;

std::string systemError(const std::string &what, const std::string &path) {
    return what + " '" + path + "': " + std::strerror(errno);
}

std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

class OpenFile {
public:
    OpenFile() = default;
    ~OpenFile() {
        if (m_fd >= 0) close(m_fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    void reset(int fd) {
        if (m_fd >= 0) close(m_fd);
        m_fd = fd;
    }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// A new or removed name is durable only once its folder is.
bool syncFolder(const std::string &path) {
    OpenFile folder;
    folder.reset(open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.fd() >= 0 && fsync(folder.fd()) == 0;
}

enum class Opened { Yes, Missing, Failed };

// Opens the journal with the flags, never waiting on it: a pipe, a device or a folder at its name is
// refused (opening or reading a pipe would wait for a writer for ever), as is a link. `failure`
// begins the message of an open that fails.
Opened openJournal(const std::string &path, int flags, const std::string &failure, OpenFile &file, std::string &error) {
    struct stat st;
    const bool other = lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode);
    if (!other) file.reset(open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!other && file.fd() < 0) {
        if (errno == ENOENT) return Opened::Missing;
        error = systemError(failure, path);
        return Opened::Failed;
    }
    if (other || fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "Nothing is mailed while the journal '" + path +
                "' is not a file (a pipe, a device or a folder at its name): stop the program, move it away and "
                "start the program again.";
        return Opened::Failed;
    }
    return Opened::Yes;
}

SentJournal::WriteFunction writeFunction = &write;

bool writeAll(int fd, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = writeFunction(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const std::string &data) {
    return writeAll(fd, data.data(), data.size());
}

// One line of the journal as read: where it lies, its length without its line end, its first
// kLineHead bytes, and whether its line end follows (the last line may lack it).
struct Line {
    off_t offset = 0;
    size_t length = 0;
    std::string head;
    bool ended = true;

    bool whole() const { return head.size() == length; }
};

std::string tooLarge(const std::string &path) {
    return format("Nothing is mailed while the journal '%s' holds more than %u MiB or %zu lines: stop the program, "
                  "mark by hand each reservation it names whose mail the mail server's log shows, move the file away "
                  "and start the program again.",
                  path.c_str(), static_cast<unsigned>(kMaxJournalBytes >> 20), kMaxJournalLines);
}

// The journal's lines, a last one without its end included, empty ones left out, read a block at a
// time: the memory a line takes is bounded whatever its length. A missing file holds none and leaves
// `file` closed.
bool readLines(const std::string &path, OpenFile &file, std::vector<Line> &out, std::string &error) {
    out.clear();
    const Opened opened = openJournal(path, O_RDONLY, "Cannot read the journal", file, error);
    if (opened != Opened::Yes) return opened == Opened::Missing;
    struct stat st;
    if (fstat(file.fd(), &st) != 0 || st.st_size > kMaxJournalBytes) {
        error = tooLarge(path);
        return false;
    }
    std::string block(kBlock, '\0');
    Line line;
    off_t at = 0;
    for (;;) {
        const ssize_t n = read(file.fd(), &block[0], block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = systemError("Cannot read the journal", path);
            return false;
        }
        // A last line without a line end counts towards the limit too.
        if (n == 0 && line.length > 0) {
            line.ended = false;
            out.push_back(line);
        }
        for (size_t from = 0; from < static_cast<size_t>(n);) {
            const size_t end = std::min(block.find('\n', from), static_cast<size_t>(n));
            line.head.append(block, from, std::min(end - from, kLineHead - line.head.size()));
            line.length += end - from;
            at += static_cast<off_t>(end - from);
            from = end;
            if (from == static_cast<size_t>(n)) break;
            ++from;
            ++at;
            if (line.length > 0) out.push_back(line);
            line = Line{at, 0, std::string()};
        }
        if (at > kMaxJournalBytes || out.size() > kMaxJournalLines) {
            error = tooLarge(path);
            return false;
        }
        if (n == 0) return true;
    }
}

// Writes the line's bytes and its line end, if it had one, the short ones gathered in `pending`.
bool copyLine(int from, const Line &line, int to, std::string &pending) {
    const char *end = line.ended ? "\n" : "";
    if (line.whole()) {
        pending += line.head + end;
        if (pending.size() < kBlock) return true;
        const bool ok = writeAll(to, pending);
        pending.clear();
        return ok;
    }
    if (!writeAll(to, pending)) return false;
    pending = end;
    std::string block(kBlock, '\0');
    for (size_t done = 0; done < line.length;) {
        const ssize_t n =
            pread(from, &block[0], std::min(kBlock, line.length - done), line.offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !writeAll(to, block.data(), static_cast<size_t>(n))) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// The number and tab a line begins with: the reservation it names. A number from 2^31 to 2^32 - 1 is
// a negative one as an earlier version wrote it, unsigned.
bool readNumber(sarvik::ByteReader &r, int32_t &id) {
    uint8_t c = 0;
    const bool negative = r.peekU8(c) && c == '-' && r.getU8(c);
    uint64_t value = 0;
    int digits = 0;
    while (r.peekU8(c) && isDigit(c)) {
        if (!r.getU8(c) || ++digits > 10) return false;
        value = value * 10 + (c - '0');
    }
    const uint64_t limit = negative ? uint64_t(INT32_MAX) + 1 : UINT32_MAX;
    if (digits == 0 || value > limit || !r.getU8(c) || c != '\t') return false;
    id = negative ? static_cast<int32_t>(-static_cast<int64_t>(value))
                  : static_cast<int32_t>(static_cast<uint32_t>(value));
    return true;
}

// A field of n bytes, each fitting its place; false when one does not or the line ends first.
template <typename Fits> bool readField(sarvik::ByteReader &r, size_t n, Fits fits, std::string &out) {
    std::string field;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = 0;
        if (!r.getU8(c) || !fits(i, c)) return false;
        field += static_cast<char>(c);
    }
    out = field;
    return true;
}

// Whether the file of that size is empty or its last line is whole.
bool endsWithLineEnd(int fd, off_t size) {
    char last = 0;
    return size == 0 || (pread(fd, &last, 1, size - 1) == 1 && last == '\n');
}

// Ends a line a crash cut short before the next record: a space and a bracket fit no field of a
// record, so the line stays damaged whatever it held, and its number, when whole, still names it.
constexpr char kCutNote[] = " [cut short]\n";

} // namespace

std::string SentJournal::formatRecord(const Record &record) {
    return format("%d\t", record.id) + record.date + (record.mailed.empty() ? "" : "\t" + record.mailed) +
           (record.show.empty() ? "" : "\t" + record.show) + "\n";
}

bool SentJournal::parseRecord(const std::string &line, Record &out) {
    // "<id>\tdd/mm/yyyy hh:mm:ss\t<digest>\t<digest>"; a record written before the journal kept the
    // show's digest ends with the first digest, one written before it kept any with the date.
    static const char kDateShape[] = "00/00/0000 00:00:00";
    const auto dateFits = [](size_t i, uint8_t c) {
        return kDateShape[i] == '0' ? isDigit(c) : c == static_cast<uint8_t>(kDateShape[i]);
    };
    const auto hexFits = [](size_t, uint8_t d) { return isDigit(d) || (d >= 'a' && d <= 'f'); };
    sarvik::ByteReader r(line.data(), line.size());
    Record record{};
    if (!readNumber(r, record.id) || !readField(r, sizeof kDateShape - 1, dateFits, record.date)) return false;
    for (std::string *digest : {&record.mailed, &record.show}) {
        uint8_t c = 0;
        if (!r.getU8(c)) break;
        if (c != '\t' || !readField(r, kDigestDigits, hexFits, *digest)) return false;
    }
    if (r.remaining() != 0) return false;
    out = record;
    return true;
}

bool SentJournal::load(std::vector<Record> &out, std::vector<Damaged> &damaged, std::string &error) const {
    out.clear();
    damaged.clear();
    OpenFile file;
    std::vector<Line> lines;
    if (!readLines(m_path, file, lines, error)) return false;
    for (const Line &line : lines) {
        Record record;
        if (line.whole() && line.ended && parseRecord(line.head, record)) {
            out.push_back(record);
            continue;
        }
        Damaged bad;
        bad.line = line.head;
        sarvik::ByteReader r(line.head.data(), line.head.size());
        bad.named = readNumber(r, bad.id);
        damaged.push_back(bad);
    }
    return true;
}

bool SentJournal::append(const Record &record, std::string &error) {
    const bool existed = access(m_path.c_str(), F_OK) == 0;
    OpenFile file;
    if (openJournal(m_path, O_RDWR | O_CREAT | O_APPEND, "Cannot write the journal", file, error) != Opened::Yes)
        return false;
    struct stat st;
    if (fstat(file.fd(), &st) != 0) {
        error = systemError("Cannot write the journal", m_path);
        return false;
    }
    const std::string line = (endsWithLineEnd(file.fd(), st.st_size) ? "" : kCutNote) + formatRecord(record);
    if (!writeAll(file.fd(), line) || fsync(file.fd()) != 0) {
        error = systemError("Cannot write the journal", m_path);
        // The bytes that did reach the file (a disk that filled inside the record) go: a record cut
        // short cannot say what was mailed, and the caller still holds the mail.
        if (ftruncate(file.fd(), st.st_size) == 0) fsync(file.fd());
        return false;
    }
    if (!existed && !syncFolder(m_path)) {
        error = systemError("Cannot make the journal durable", m_path);
        return false;
    }
    return true;
}

bool SentJournal::forget(const std::set<int32_t> &ids, std::string &error) {
    if (ids.empty()) return true;
    OpenFile file;
    std::vector<Line> lines;
    if (!readLines(m_path, file, lines, error)) return false;
    const auto goes = [&ids](const Line &line) {
        Record record;
        return line.whole() && line.ended && parseRecord(line.head, record) && ids.count(record.id) != 0;
    };
    if (std::none_of(lines.begin(), lines.end(), goes)) return true;
    if (std::all_of(lines.begin(), lines.end(), goes)) {
        if (unlink(m_path.c_str()) != 0 && errno != ENOENT) {
            error = systemError("Cannot remove the journal", m_path);
            return false;
        }
        syncFolder(m_path);
        return true;
    }
    const std::string temp = m_path + ".new";
    // A file left by a rewrite that was cut short goes first; the new one is this call's own, never
    // one someone else planted there.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) {
        error = systemError("Cannot rewrite the journal", temp);
        return false;
    }
    OpenFile out;
    out.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd() < 0) {
        error = systemError("Cannot rewrite the journal", temp);
        return false;
    }
    std::string pending;
    bool ok = true;
    for (const Line &line : lines)
        ok = ok && (goes(line) || copyLine(file.fd(), line, out.fd(), pending));
    ok = ok && writeAll(out.fd(), pending) && fsync(out.fd()) == 0;
    out.reset(-1);
    ok = ok && rename(temp.c_str(), m_path.c_str()) == 0 && syncFolder(m_path);
    if (!ok) {
        error = systemError("Cannot rewrite the journal", m_path);
        unlink(temp.c_str());
    }
    return ok;
}

SentJournal::WriteFunction SentJournal::setWriteFunction(WriteFunction fn) {
    const WriteFunction previous = writeFunction;
    writeFunction = fn ? fn : &write;
    return previous;
}

bool SentJournal::checkWritable(std::string &error) const {
    const std::string trial = m_path + ".trial";
    // The trial file is this call's own: one left by a cut pass goes first, and a name someone
    // planted (a link to another file) is never opened and truncated.
    if (unlink(trial.c_str()) != 0 && errno != ENOENT) {
        error = systemError("Nothing is mailed while the database's folder refuses new files: cannot remove", trial);
        return false;
    }
    const int fd = open(trial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        error = systemError("Nothing is mailed while the database's folder refuses new files: cannot create", trial);
        return false;
    }
    const bool ok = writeAll(fd, std::string(kTrialBytes, '\0')) && fsync(fd) == 0;
    if (!ok)
        error =
            systemError("Nothing is mailed while the database's folder cannot take the journal: cannot write", trial);
    close(fd);
    unlink(trial.c_str());
    if (!ok) return false;
    OpenFile journal;
    return openJournal(m_path, O_WRONLY | O_APPEND, "Nothing is mailed while the journal refuses writes: cannot open",
                       journal, error) != Opened::Failed;
}

} // namespace quorvel
