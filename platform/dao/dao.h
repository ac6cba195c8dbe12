// The database classes the dispatcher was written against (a database, its dynaset recordsets and
// the exception every failure raises), over SQLite. A database is an existing SQLite file opened
// read-write and shared, with a busy time-out; it is never created, and a Jet (.mdb) file is refused
// with a pointer to its conversion. A recordset runs one SELECT in the Jet dialect (double-quoted text
// literals), finds columns by name ignoring case, and gives exactly the rows SQLite gives for it, in
// its order; a statement that writes or has parameters is refused before it runs. A database and its
// recordsets serve one thread at a time, as the DAO objects do: SQLite takes no lock around each of
// their calls. A connection set to PRAGMA reverse_unordered_selects is not supported: a walk's order
// is then not SQLite's.
//
// What a walk promises. A query whose rows are one rowid table's rows (one table in its FROM, quoted
// or in parentheses as may be, no DISTINCT, GROUP BY, aggregate, window function or compound,
// whatever else its WHERE reads and whatever its ORDER BY or LIMIT) is a dynaset, and stays
// updatable:
// - A query that reads that table and nothing else, without a LIMIT, ordered as SQLite orders the
//   table's rowids (its INTEGER PRIMARY KEY) ascending or unordered and planned by SQLite as it plans
//   it ordered so (not answered from an index in the index's order), and whose page SQLite plans as
//   one search of the table, is read a page of rowids at a time, each page afresh after the last rowid
//   the one before gave, with the query's condition: between two pages it holds no lock. Each row
//   handed to the caller reflects what the database held at most kFreshMs before: the page's copy
//   serves a row only while nothing was written through this database since the page was read and,
//   once kFreshMs has passed since the snapshot the copy came from (taken as its read began), while
//   SQLite reports no commit by another program; otherwise the walk reads again from that row.
//   Asking SQLite at every row takes a read of the file per row, which more than doubles the time of
//   a walk over many rows (the README gives the figures), so a commit less than kFreshMs old may not
//   be seen yet: a caller about to act on a row outside the database reads it again with
//   RefreshCurrent.
// - Any other such query is walked over a keyset: the query runs once as it opens, and the rowids it
//   gives, in its order, are the walk's rows: one draw of whatever its condition and order hold,
//   random() included. The rows are then read by those rowids a page at a time, each page in one
//   read, and the page's copy serves them as a page's does. Once this database or another program
//   has written since, the query's condition is tested again, in one statement over the table, for
//   the rows the walk has yet to reach, and a row it no longer selects is passed over; beside a
//   program that writes all the time, the test is made again only once the last one is as old as
//   it took (and kFreshMs). A page read after a write that test has not seen has each of its rows
//   read again with the condition (one lookup) before it is handed, and passed over when the
//   condition no longer selects it: a row handed was selected by the condition tested with the
//   values it holds, as a page walk's rows are. A condition
//   that calls a scalar function drawing anew at each call (as random() does) is not tested again:
//   its rows are the draw the query made. Aggregates and max(a, b) give one answer for one database
//   and are tested as any other condition.
// Either way a row deleted is passed over; the effects of our own updates (triggers included) are
// read; a row an update of this walk moved ahead of it (its INTEGER PRIMARY KEY raised) is not met
// again, so a walk that raises every row's key ends, while a row another program moves ahead of a
// page walk (a new INTEGER PRIMARY KEY) is met again at its new rowid, as a new row would be; and a
// walk over a table without an INTEGER PRIMARY KEY, whose rowids a VACUUM renumbers, ends
// with a clear error once another program has changed the database's schema (a VACUUM does), rather
// than skip or repeat rows. An edited field is written back, in one transaction, only while the row
// that rowid names holds every value of the table's columns that was last read of it and, when this
// database or another program has written since the row's selection was read or tested, the query's
// condition still selects it: a row changed, renumbered or no longer selected since is refused,
// never overwritten; after an update the record holds what the database then holds for it. Inside a
// Transaction an update is a savepoint of it: one refused is undone alone, and the transaction's
// commit or rollback settles the others. Any other query is read-only: it steps one statement through its rows (holding
// its read lock until the walk ends), and an Edit says why.
//
// What a walk costs. A page walk costs what SQLite's statement for the query costs, one search of the
// table a page, and holds one page in memory (kPageRows rows, their text and bytes about kPageBytes
// at most). A keyset walk costs the query's statement once (its rows found, their other columns
// computed too unless SQLite plans the rowids alone as it plans the query, an index it searches then
// read alone counting as planned alike, their rowids kept: eight bytes a row, and up to sixteen
// while the keys are drawn, as their list grows by doubling, beside a page) and a read of each
// page's rows by their rowids (kPageRows lookups, or one search and the steps over a range of rowids
// where the page's lie close together); a test of the condition after a write costs a pass over the
// table with the condition, its subqueries and views computed once (never once a row), and holds
// eight bytes a row it selects while it runs. An Update costs a lookup of its row and, after a
// write, one computation of the condition for it (its subqueries once): only that, inside the
// update's transaction, tells whether the write took the row out of the query. A page walk holds
// about fifty bytes (a set's node) for each row its own updates moved ahead, until it passes it. Beside a busy writer,
// a keyset walk's pages are read after writes their last test has not seen: each row then costs one
// lookup with the condition too (its subqueries computed again for each row), beside the re-reads
// of pages and the tests, so that it may take several times its time alone, where a page walk, whose
// page's read tests its rows, takes little more.
// RefreshCurrent computes the condition for its row once.
//
// What a walk waits for. A walk reads in steps (the keyset's draw, a page, a batch of keys, a test
// of the condition), each in a read of its own, and holds no lock between two: a writer may commit
// meanwhile. Each step waits at most kBusyTimeoutMs for another program's lock, and fails with
// "database is locked" once a lock is held longer, where SQLite's own statement, which keeps its
// read from its first row to its last, would have kept the writer waiting instead.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/dao/variant.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform {
namespace dao {

class DaoException : public std::exception {
public:
    explicit DaoException(std::string message, bool rowRefused = false)
        : m_message(std::move(message)), m_rowRefused(rowRefused) {}
    const char *what() const noexcept override { return m_message.c_str(); }
    // The message as UTF-16 into a caller's buffer of n units, cut to fit and always terminated.
    void GetErrorMessage(char16_t *buffer, size_t n) const;
    // An Update refused for its own row: a constraint or a trigger's RAISE refused the write, or the
    // row is no longer the one that was read. Other rows may still take theirs.
    bool rowRefused() const { return m_rowRefused; }

private:
    std::string m_message;
    bool m_rowRefused;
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
    // Whether a Transaction of this database stands open for its caller while the database has
    // ended it (a trigger's RAISE(ROLLBACK)): no update may then be written outside it.
    bool transactionLost() const;

private:
    friend class Transaction;
    sqlite3 *m_db = nullptr;
    bool m_inTransaction = false;
};

// A write transaction on a database, as DAO's BeginTrans, CommitTrans and Rollback: taken at once,
// so that no other program writes until it ends (each waits up to kBusyTimeoutMs), and rolled back
// unless committed. What the database's recordsets read meanwhile is what it holds, and each of
// their updates joins it, undone alone when refused. One transaction at a time. Once the database
// has rolled it back itself (a trigger's RAISE(ROLLBACK)), every update is refused until it ends.
class Transaction {
public:
    explicit Transaction(Database &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void Commit();

private:
    Database &m_database;
    sqlite3 *m_db;
    bool m_open = false;
};

// The error of opening a file that is a Jet database, or an empty text when it is not one.
std::string jetFileRefusal(const std::string &path);

// A query of the Jet dialect in SQLite's: "…" text literals become '…' (a doubled quote inside is
// one quote), so the empty literal "" reads as ''. Single-quoted literals, names quoted with [] or ``
// and comments pass unchanged.
std::string translateJetSql(const std::string &sql);

// What the text of a query shows of its own SELECT (sqltext.h).
struct SelectShape;

class Recordset {
public:
    // A page ends after this many rows, or after the row that takes its text and bytes past
    // kPageBytes; a keyset's page, read by rowid in another order than its own, holds half as many
    // keys as long as its rows take more than kPageBytes, down to one.
    static constexpr size_t kPageRows = 256;
    static constexpr size_t kPageBytes = 1 << 20;
    // How old the snapshot of a page's copy may be before the walk asks SQLite whether another
    // program committed (a question that takes a read of the file, so it is not asked at every row).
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
    // Reads the current record again as the database now holds it (one read by its rowid, with the
    // query's condition unless it draws anew at each call); false when the query no longer selects
    // it, the record then keeping what was last read. An edit in progress is dropped. Only an updatable recordset can.
    bool RefreshCurrent();

    void GetFieldValue(const char *name, Variant &out) const;
    // Whether an Edit can be made, and when not, why (in words that end a sentence).
    bool CanUpdate() const { return m_open && m_walk != Walk::Steps; }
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
        // One of the walked table's own columns, as the query names it (not an expression, nor a
        // subquery's column); its rowid among them.
        bool own = false;
        bool rowid = false;
    };
    struct Finalizer {
        void operator()(sqlite3_stmt *stmt) const;
    };

    // Pages: each page runs the page statement again from m_nextRowid on; Keyset: each page read by
    // the next rowids of m_keys; Steps: read-only, one statement stepped from page to page.
    enum class Walk : uint8_t { Pages, Keyset, Steps };
    using StatementPtr = std::unique_ptr<sqlite3_stmt, Finalizer>;

    size_t columnIndex(const char *name) const;
    const Cell &cell(size_t row, size_t column) const { return m_cells[row * m_columns.size() + column]; }
    Variant cellValue(const Cell &c) const;
    bool sameCell(sqlite3_stmt *stmt, int index, const Cell &c) const;
    void appendRow(sqlite3_stmt *stmt, int first);
    std::string fieldName(const Column &c) const;
    std::string planWalk(std::string query, bool readsOneTable);
    void markOwnColumns(const SelectShape &shape, const std::vector<std::string> &tableColumns);
    bool sameColumns(sqlite3_stmt *stmt, int first, int extra = 0) const;
    void checkColumns(sqlite3_stmt *stmt, int first, int extra = 0);
    void clearPage();
    void readPage();
    void readRows();
    // Why the rows of a batch of keys must be read again, if they must.
    enum class KeyRead : uint8_t { Done, Tested, Fewer };
    void readKeys();
    void readKeyPage(size_t from);
    void readKeyBatch(size_t from);
    KeyRead readKeysOnce(size_t from, size_t count, bool mayTest);
    bool selectionDue() const;
    void testSelection(size_t from);
    void putInKeyOrder(size_t from);
    bool readRow(sqlite3_stmt *stmt, int64_t rowid, const char *failure);
    void refreshIfOutdated();
    void passUnselectedRows();
    bool pageOutdated();
    int64_t pragmaValue(sqlite3_stmt *stmt);
    void checkRenumbering();
    bool stillAsRead();
    bool selectionMayDiffer();
    bool stillSelected(int64_t rowid);
    void storeEdits();

    Database *m_db;
    // The walk's statement: the page, the keyset until it is read, or the query itself for a
    // read-only walk.
    StatementPtr m_stmt;
    // Updatable: one row by its rowid with the query's condition, and without it (the record as read
    // back or compared); a keyset's rows by the rowids of a batch or a range of them, and the rows its condition
    // selects; the count of commits by other programs and the schema's cookie (a table whose rowids
    // a VACUUM renumbers).
    StatementPtr m_rowRead;
    StatementPtr m_readBack;
    StatementPtr m_keyRows;
    StatementPtr m_keyRange;
    StatementPtr m_selected;
    StatementPtr m_version;
    StatementPtr m_cookie;
    bool m_open = false;
    Walk m_walk = Walk::Steps;
    // Updatable: the table, as the UPDATE names it and as its columns report it, and the name that
    // reaches its rowid; read-only: why.
    std::string m_target;
    std::string m_table;
    std::string m_rowidName;
    std::string m_readOnlyWhy;
    // The table's rowids are its INTEGER PRIMARY KEY; else the schema's cookie as the walk began.
    bool m_stableRowids = true;
    // The query has a condition that gives one answer for one database, so it can be tested again.
    bool m_checkCondition = false;
    int64_t m_cookieValue = 0;
    int64_t m_nextRowid = 0;
    bool m_lastPage = false;
    // The keyset, where the keys after the page begin, and the column of the draw that gives them.
    std::vector<int64_t> m_keys;
    size_t m_keyEnd = 0;
    int m_keyColumn = 0;
    // The keys of the batch being read, in rowid order.
    std::vector<int64_t> m_batch;
    // Pages: the rowids this walk's own updates gave rows it had handed, ahead of where its page
    // began.
    std::set<int64_t> m_movedAhead;
    // What the rows' selection reflects (the page's, or the keyset's as last tested): this
    // database's count of changes and SQLite's count of other programs' commits; for a keyset, when
    // it was last tested and how long that took.
    int64_t m_selectionChanges = 0;
    int64_t m_selectionVersion = 0;
    uint64_t m_selectionMs = 0;
    uint64_t m_selectionCostMs = 0;
    // What the page's copy was read against: this database's count of changes, SQLite's count of
    // other programs' commits, and when the snapshot that count belongs to was taken (or last found
    // current).
    int64_t m_pageChanges = 0;
    int64_t m_pageVersion = 0;
    uint64_t m_checkedMs = 0;
    std::vector<Column> m_columns;
    // The page: its cells row after row, their text and bytes, the rowids of an updatable one and,
    // over a keyset, each row's key.
    std::vector<Cell> m_cells;
    std::vector<int64_t> m_rowids;
    std::vector<size_t> m_rowKeys;
    std::string m_arena;
    size_t m_rowCount = 0;
    size_t m_row = 0;
    bool m_editing = false;
    std::vector<std::pair<size_t, Variant>> m_edits;
};

} // namespace dao
} // namespace platform
