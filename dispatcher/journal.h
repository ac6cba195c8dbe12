// The journal of sent mails, beside the database (<database>.quorvel-sent). Once the SMTP server has
// accepted a reservation's mail, its number, the date of its mark and digests of what the mail was
// built from (the reservation's row and its show's row) are appended here and made durable before
// the mark is written into the database; the record goes once the mark is stored. Every pass first
// writes the marks the journal still holds, with their recorded date and without mailing, to
// reservations that still hold what was mailed, and leaves the reservations of records it cannot
// settle alone: once its record is on disk, a crash or a refused update never sends a mail twice,
// and a booking that replaced the mailed one is never marked as mailed. A kill between the server's
// answer to the mail and the record reaching the disk (one write and its fsync) leaves no record,
// and the mail goes again after the restart: a mail goes at least once, never lost, and twice only
// through that window, which every mail client has between the server's answer and its own record.
//
// A record is written in one write and its fsync; one that fails (a disk that fills inside it) is cut
// back off the file, which is left as it was before. A line a crash cut short (it lacks its line end,
// or a field it began) cannot say what was mailed: it is damaged, and the next append ends it with a
// note that keeps it so. A damaged line (neither a record nor one whose form an earlier version
// wrote) is passed over and reported by the caller, who holds back the reservation whose number
// begins it, if any: the line may stand for a mail that went out. A line cut inside its number, or
// right after it before the tab, names no reservation (its number may be cut too): that mail may go
// again, within the same at-least-once window.
//
// The file is read a block at a time, a line's first bytes kept; one that is not a regular file (a
// pipe, a device) is refused, never waited on, and so is one too large to be a journal, with a
// message that says what to do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace quorvel {

class SentJournal {
public:
    struct Record {
        int32_t id;       // written signed; an earlier version wrote negative ones unsigned
        std::string date; // "dd/mm/yyyy hh:mm:ss", as in the mark
        // What the mail was built from, each as 64 lower-case hex digits: of the reservation's row
        // (empty in a record written before the journal kept it), and of its show's row (empty in a
        // record written before the journal kept that too). Empty also when cut short.
        std::string mailed;
        std::string show;
    };
    // A line that is no record.
    struct Damaged {
        std::string line;   // its first bytes
        bool named = false; // it begins with a reservation's number and a tab
        int32_t id = 0;
    };

    explicit SentJournal(std::string path) : m_path(std::move(path)) {}
    static std::string pathFor(const std::string &database) { return database + ".quorvel-sent"; }
    const std::string &path() const { return m_path; }

    // The records and the damaged lines, cut ones among them; a missing file holds none, and empty
    // lines are none. False with the reason when the file cannot be read, is not a file, or is too
    // large.
    [[nodiscard]] bool load(std::vector<Record> &out, std::vector<Damaged> &damaged, std::string &error) const;
    // Appends a record, after ending a line cut short as a damaged one, and waits until it is on
    // disk; when that fails, the file is cut back to its length before the call.
    [[nodiscard]] bool append(const Record &record, std::string &error);
    // Rewrites the journal once, atomically, without the records of these reservations; every other
    // line stays as it is (the file goes when empty, and stays untouched when none goes).
    [[nodiscard]] bool forget(const std::set<int32_t> &ids, std::string &error);
    // Whether the journal, and the database's own rollback journal beside it, can be made and
    // written now: a trial file is written, flushed and removed, and an existing journal must open
    // for appending. False with the reason (a full disk, a folder or journal that refuses writes).
    [[nodiscard]] bool checkWritable(std::string &error) const;

    // One record as a line, and back: true for a record of this version's form or of an earlier
    // one, false for a damaged line (one cut short among them).
    static std::string formatRecord(const Record &record);
    [[nodiscard]] static bool parseRecord(const std::string &line, Record &out);

    // Test seam: the write(2) the journal's writes go through; null restores the system's. Returns
    // the previous one.
    using WriteFunction = ssize_t (*)(int fd, const void *data, size_t size);
    static WriteFunction setWriteFunction(WriteFunction fn);

private:
    std::string m_path;
};

} // namespace quorvel
