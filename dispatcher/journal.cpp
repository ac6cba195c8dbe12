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

// Far more than the pending records of any pass; a larger file is not a journal.
constexpr off_t kMaxJournalSize = 1 << 20;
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

// A new or removed name is durable only once its folder is.
bool syncFolder(const std::string &path) {
    const int fd = open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

bool writeAll(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool isDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// The number and tab a line begins with: the reservation it names.
bool readNumber(sarvik::ByteReader &r, uint32_t &id) {
    uint64_t value = 0;
    uint8_t c = 0;
    int digits = 0;
    while (r.peekU8(c) && isDigit(c)) {
        if (!r.getU8(c) || ++digits > 10) return false;
        value = value * 10 + (c - '0');
    }
    if (digits == 0 || value > UINT32_MAX || !r.getU8(c) || c != '\t') return false;
    id = static_cast<uint32_t>(value);
    return true;
}

enum class Field { Whole, Cut, Damaged };

// A field of n bytes, each fitting its place; Cut when the line ends inside it.
template <typename Fits> Field readField(sarvik::ByteReader &r, size_t n, Fits fits, std::string &out) {
    std::string field;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = 0;
        if (!r.getU8(c)) return Field::Cut;
        if (!fits(i, c)) return Field::Damaged;
        field += static_cast<char>(c);
    }
    out = field;
    return Field::Whole;
}

// Whether the file is empty or its last line is whole.
bool endsWithLineEnd(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    char last = 0;
    return st.st_size == 0 || (pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n');
}

} // namespace

std::string SentJournal::formatRecord(const Record &record) {
    return format("%u\t", record.id) + record.date + (record.mailed.empty() ? "" : "\t" + record.mailed) +
           (record.show.empty() ? "" : "\t" + record.show) + "\n";
}

bool SentJournal::parseRecord(const std::string &line, Record &out) {
    // "<id>\tdd/mm/yyyy hh:mm:ss\t<digest>\t<digest>"; a record written before the journal kept the
    // show's digest ends with the first digest, one written before it kept any with the date.
    static const char kDateShape[] = "00/00/0000 00:00:00";
    sarvik::ByteReader r(line.data(), line.size());
    Record record{};
    if (!readNumber(r, record.id)) return false;
    Field field = readField(
        r, sizeof kDateShape - 1,
        [](size_t i, uint8_t c) {
            return kDateShape[i] == '0' ? isDigit(c) : c == static_cast<uint8_t>(kDateShape[i]);
        },
        record.date);
    for (std::string *digest : {&record.mailed, &record.show}) {
        uint8_t c = 0;
        if (field != Field::Whole || !r.getU8(c)) break;
        if (c != '\t') return false;
        field = readField(
            r, kDigestDigits, [](size_t, uint8_t d) { return isDigit(d) || (d >= 'a' && d <= 'f'); }, *digest);
    }
    if (field == Field::Damaged || (field == Field::Whole && r.remaining() != 0)) return false;
    out = record;
    return true;
}

bool SentJournal::readLines(std::vector<std::string> &out, std::string &error) const {
    out.clear();
    const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = systemError("Cannot read the journal", m_path);
        return false;
    }
    struct stat st;
    std::string data;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxJournalSize;
    if (ok) {
        data.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (ok && got < data.size()) {
            const ssize_t n = read(fd, &data[got], data.size() - got);
            ok = n > 0;
            if (ok) got += static_cast<size_t>(n);
        }
    }
    close(fd);
    if (!ok) {
        error = "The journal '" + m_path + "' cannot be read or is not a journal.";
        return false;
    }
    for (size_t start = 0; start < data.size();) {
        const size_t end = std::min(data.find('\n', start), data.size());
        if (end > start) out.push_back(data.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

bool SentJournal::load(std::vector<Record> &out, std::vector<Damaged> &damaged, std::string &error) const {
    out.clear();
    damaged.clear();
    std::vector<std::string> lines;
    if (!readLines(lines, error)) return false;
    for (const std::string &line : lines) {
        Record record;
        if (parseRecord(line, record)) {
            out.push_back(record);
            continue;
        }
        Damaged bad;
        bad.line = line;
        sarvik::ByteReader r(line.data(), line.size());
        bad.named = readNumber(r, bad.id);
        damaged.push_back(bad);
    }
    return true;
}

bool SentJournal::append(const Record &record, std::string &error) {
    const bool existed = access(m_path.c_str(), F_OK) == 0;
    const int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = systemError("Cannot write the journal", m_path);
        return false;
    }
    // A line cut short by a crash is ended first, in the same write, so that this record starts a
    // line of its own.
    const std::string line = (endsWithLineEnd(fd) ? "" : "\n") + formatRecord(record);
    bool ok = writeAll(fd, line) && fsync(fd) == 0;
    if (!ok) error = systemError("Cannot write the journal", m_path);
    close(fd);
    if (ok && !existed && !syncFolder(m_path)) {
        error = systemError("Cannot make the journal durable", m_path);
        ok = false;
    }
    return ok;
}

bool SentJournal::forget(uint32_t id, std::string &error) {
    std::vector<std::string> lines;
    if (!readLines(lines, error)) return false;
    std::string rest;
    for (const std::string &line : lines) {
        Record record;
        if (!parseRecord(line, record) || record.id != id) rest += line + "\n";
    }
    if (rest.empty()) {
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
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = systemError("Cannot rewrite the journal", temp);
        return false;
    }
    bool ok = writeAll(fd, rest) && fsync(fd) == 0;
    close(fd);
    ok = ok && rename(temp.c_str(), m_path.c_str()) == 0 && syncFolder(m_path);
    if (!ok) {
        error = systemError("Cannot rewrite the journal", m_path);
        unlink(temp.c_str());
    }
    return ok;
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
    const int journal = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (journal < 0 && errno != ENOENT) {
        error = systemError("Nothing is mailed while the journal refuses writes: cannot open", m_path);
        return false;
    }
    if (journal >= 0) close(journal);
    return true;
}

} // namespace quorvel
