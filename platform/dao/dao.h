// The database classes the dispatcher was written against (a database, its dynaset recordsets and
// the exception every failure raises), over SQLite. A database is an existing SQLite file opened
// read-write and shared, with a busy time-out; it is never created, and a Jet (.mdb) file is refused
// with a pointer to its conversion. A recordset runs one SELECT in the Jet dialect (double-quoted text
// literals), finds columns by name ignoring case, and gives exactly the rows SQLite gives for it; a
// statement that writes or has parameters is refused before it runs.
//
// What SQLite reports while it prepares the query decides how it is walked. A query that reads one
// rowid table and nothing else (one SELECT, no view), whose rows SQLite can give a page at a time in
// rowid order (the query itself with a rowid bound, searched without a sort, and no aggregate) is a
// dynaset: it is read one page at a time, each page afresh after the last rowid the one before gave,
// so its memory does not grow with the table and between two pages it holds no lock that would keep
// another program from writing. Each row's values are current when the walk reaches it: the page's
// copy serves a row only while nothing was written through this database since the page was read
// and, once the copy is kFreshMs old, while SQLite reports no commit by another program; otherwise
// the walk reads again from that row, so a row deleted or no longer selected since its page was read
// is passed over, and the effects of our own updates (triggers included) are read. An edited field is
// written back with an UPDATE of the row's rowid that also requires the row to hold what was last
// read of it, so a row changed or renumbered (a VACUUM) since then is refused, never overwritten; after
// an update the record holds what the database then holds for it. Any other query is read-only and
// steps one statement through its rows (holding its read lock until the walk ends), and an Edit says
// why.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/dao/variant.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {
namespace dao {

class DaoException : public std::exception {
public:
    explicit DaoException(std::string message) : m_message(std::move(message)) {}
    const char *what() const noexcept override { return m_message.c_str(); }
    // The message as UTF-16 into a caller's buffer of n units, cut to fit and always terminated.
    void GetErrorMessage(char16_t *buffer, size_t n) const;

private:
    std::string m_message;
};

class Database {
public:
    // How long a query waits for another program's lock before it fails.
    static constexpr int kBusyTimeoutMs = 5000;

    Database() = default;
    ~Database() { Close(); }
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // connect: the Jet connect string (";pwd=...;"); SQLite files carry no password, so it is
    // accepted and ignored.
    void Open(const std::string &path, const std::string &connect);
    void Close();
    bool IsOpen() const { return m_db != nullptr; }
    sqlite3 *handle() const { return m_db; }

private:
    sqlite3 *m_db = nullptr;
};

// The error of opening a file that is a Jet database, or an empty text when it is not one.
std::string jetFileRefusal(const std::string &path);

// A query of the Jet dialect in SQLite's: "…" text literals become '…' (a doubled quote inside is
// one quote), so the empty literal "" reads as ''. Single-quoted literals and [bracketed] names pass
// unchanged.
std::string translateJetSql(const std::string &sql);

class Recordset {
public:
    // A page ends after this many rows, or after the row that takes its text and bytes past
    // kPageBytes.
    static constexpr size_t kPageRows = 256;
    static constexpr size_t kPageBytes = 1 << 20;
    // How old a page's copy may be before the walk asks SQLite whether another program committed
    // (a question that takes a read of the file, so it is not asked at every row).
    static constexpr uint64_t kFreshMs = 1;

    explicit Recordset(Database *db) : m_db(db) {}
    ~Recordset() = default;
    Recordset(const Recordset &) = delete;
    Recordset &operator=(const Recordset &) = delete;

    void Open(const std::string &sql);
    void Close();
    bool IsOpen() const { return m_open; }
    bool IsEOF() const { return !m_open || m_row >= m_rowCount; }
    void MoveNext();

    void GetFieldValue(const char *name, Variant &out) const;
    // Whether an Edit can be made, and when not, why (in words that end a sentence).
    bool CanUpdate() const { return m_open && m_walk == Walk::Pages; }
    const std::string &readOnlyReason() const { return m_readOnlyWhy; }
    void Edit();
    void SetFieldValue(const char *name, const Variant &value);
    void Update();

private:
    struct Cell {
        uint64_t payload; // integer or double bits, or the text's offset in the arena
        uint32_t length;  // of text or bytes
        uint8_t type;     // SQLite's storage class
    };
    struct Column {
        std::string name;
        // The column's table and its name there; both empty for an expression.
        std::string table;
        std::string origin;
        // SQLite reads it as the row's rowid (a column named rowid may be another one).
        bool rowid = false;
    };
    struct Finalizer {
        void operator()(sqlite3_stmt *stmt) const;
    };

    // Pages: each page runs the page statement again from m_nextRowid on; Steps: read-only, one
    // statement stepped from page to page.
    enum class Walk : uint8_t { Pages, Steps };
    using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalizer>;

    size_t columnIndex(const char *name) const;
    const Cell &cell(size_t row, size_t column) const { return m_cells[row * m_columns.size() + column]; }
    Variant cellValue(const Cell &c) const;
    void appendRow(sqlite3_stmt *stmt, int first);
    void bindCell(sqlite3_stmt *stmt, int index, const Cell &c) const;
    bool ofTable(const Column &c) const;
    std::string fieldName(const Column &c) const;
    std::string planPages(const std::string &query, const std::string &schema, const std::string &table,
                          const std::string &rowidName);
    void checkColumns(sqlite3_stmt *stmt, int first);
    void readPage();
    bool pageOutdated();
    int64_t dataVersion();
    void readBack(int64_t rowid);

    Database *m_db;
    // The walk's statement: the page, or the query itself for a read-only walk.
    StatementPtr m_stmt;
    // Pages: one row by its rowid, whatever the query selects (the record after an update), and the
    // count of commits by other programs.
    StatementPtr m_readBack;
    StatementPtr m_version;
    bool m_open = false;
    Walk m_walk = Walk::Steps;
    // Updatable: the table, as the UPDATE names it and as its columns report it, and the name that
    // reaches its rowid; read-only: why.
    std::string m_target;
    std::string m_table;
    std::string m_rowidName;
    std::string m_readOnlyWhy;
    int64_t m_nextRowid = 0;
    bool m_lastPage = false;
    // What the page's copy was read against: this database's count of changes, SQLite's count of
    // other programs' commits, and when that count was last asked.
    int64_t m_pageChanges = 0;
    int64_t m_pageVersion = 0;
    uint64_t m_checkedMs = 0;
    std::vector<Column> m_columns;
    // The page: its cells row after row, their text and bytes, and the rowids of an updatable one.
    std::vector<Cell> m_cells;
    std::vector<int64_t> m_rowids;
    std::string m_arena;
    size_t m_rowCount = 0;
    size_t m_row = 0;
    bool m_editing = false;
    std::vector<std::pair<size_t, Variant>> m_edits;
};

} // namespace dao
} // namespace platform
