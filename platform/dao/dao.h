// The database classes the dispatcher was written against (a database, its dynaset recordsets and
// the exception every failure raises), over SQLite. A database is an existing SQLite file opened
// read-write and shared, with a busy time-out; it is never created, and a Jet (.mdb) file is refused
// with a pointer to its conversion. A recordset runs a query in the Jet dialect (double-quoted text
// literals), holds its rows from the moment it opens, finds columns by name ignoring case, and
// writes an edited field back with an UPDATE of the current row's rowid, so updates made while
// walking never move or repeat rows.
#pragma once

#include <cstdint>
#include <exception>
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
    };

    size_t columnIndex(const char *name) const;
    const Cell &cell(size_t row, size_t column) const { return m_cells[row * m_columns.size() + column]; }
    Variant cellValue(const Cell &c) const;
    void readRows(sqlite3_stmt *stmt, bool withRowid);
    void storeEdits();

    Database *m_db;
    bool m_open = false;
    bool m_updatable = false;
    std::vector<Column> m_columns;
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
