// The journal of sent mails, beside the database (<database>.quorvel-sent). Once the SMTP server has
// accepted a reservation's mail, its number, the date of its mark and a digest of what the mail was
// built from are appended here and made durable before the mark is written into the database; the
// record goes once the mark is stored. Every pass first writes the marks the journal still holds,
// with their recorded date and without mailing, to reservations that still hold what was mailed,
// and leaves the reservations of records it cannot settle alone: a crash or a refused update never
// sends a mail twice, and a booking that replaced the mailed one is never marked as mailed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

class SentJournal {
public:
    struct Record {
        uint32_t id;
        std::string date; // "dd/mm/yyyy hh:mm:ss", as in the mark
        // What the mail was built from, as 64 lower-case hex digits; empty in a record written
        // before the journal kept it.
        std::string mailed;
    };

    explicit SentJournal(std::string path) : m_path(std::move(path)) {}
    static std::string pathFor(const std::string &database) { return database + ".quorvel-sent"; }
    const std::string &path() const { return m_path; }

    // The records; a missing file holds none. A last line without its line end was cut short by a
    // crash and is not a record. False with the reason when the file cannot be read or is damaged.
    [[nodiscard]] bool load(std::vector<Record> &out, std::string &error) const;
    // Appends a record and waits until it is on disk.
    [[nodiscard]] bool append(const Record &record, std::string &error);
    // Rewrites the journal without the records of this reservation (the file goes when empty).
    [[nodiscard]] bool forget(uint32_t id, std::string &error);
    // Whether the journal, and the database's own rollback journal beside it, can be made and
    // written now: a trial file is written, flushed and removed, and an existing journal must open
    // for appending. False with the reason (a full disk, a folder or journal that refuses writes).
    [[nodiscard]] bool checkWritable(std::string &error) const;

    // One record as a line, and back.
    static std::string formatRecord(const Record &record);
    [[nodiscard]] static bool parseRecord(const std::string &line, Record &out);

private:
    std::string m_path;
};

} // namespace quorvel
