#include "platform/dao/dao.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace platform {
namespace dao {

namespace {

[[noreturn]] void fail(const std::string &what, sqlite3 *db) {
    throw DaoException(what + (db ? std::string(": ") + sqlite3_errmsg(db) : std::string()));
}

bool sameNameIgnoringCase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return *a == *b;
}

std::string quoteName(const std::string &name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Finalises a statement on every path.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    bool prepare(sqlite3 *db, const std::string &sql) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, nullptr) == SQLITE_OK;
    }
    sqlite3_stmt *get() const { return m_stmt; }
    sqlite3_stmt *release() {
        sqlite3_stmt *stmt = m_stmt;
        m_stmt = nullptr;
        return stmt;
    }

private:
    sqlite3_stmt *m_stmt = nullptr;
};

bool isNameChar(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b >= 0x80 || b == '_' || b == '$' || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
}

// Whether a query names an order of its own: an ORDER outside literals, quoted names, comments and
// parentheses. A doubled quote inside a literal reads as two literals in a row, which is the same
// here.
bool ordersRows(const std::string &sql) {
    int depth = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            i = sql.find(c == '[' ? ']' : c, i + 1);
        } else if (c == '-' && next == '-') {
            i = sql.find('\n', i);
        } else if (c == '/' && next == '*') {
            i = sql.find("*/", i + 2);
            if (i != std::string::npos) ++i;
        } else if (c == '(' || c == ')') {
            depth += c == '(' ? 1 : -1;
        } else if (depth == 0 && sqlite3_strnicmp(sql.c_str() + i, "ORDER", 5) == 0 &&
                   (i == 0 || !isNameChar(sql[i - 1])) && !isNameChar(sql[i + 5])) {
            return true;
        }
        if (i == std::string::npos) return false; // unclosed: SQLite refuses it
    }
    return false;
}

void bindValue(sqlite3_stmt *stmt, int index, const Variant &v) {
    switch (v.type()) {
    case VT_I4:
        sqlite3_bind_int(stmt, index, v.longValue());
        break;
    case VT_R8:
    case VT_DATE:
        sqlite3_bind_double(stmt, index, v.doubleValue());
        break;
    case VT_BSTR:
        sqlite3_bind_text(stmt, index, v.text().data(), static_cast<int>(v.text().size()), SQLITE_TRANSIENT);
        break;
    case VT_BLOB:
        sqlite3_bind_blob(stmt, index, v.text().data(), static_cast<int>(v.text().size()), SQLITE_TRANSIENT);
        break;
    default:
        sqlite3_bind_null(stmt, index);
        break;
    }
}

// UTF-8 to UTF-16; a malformed byte becomes U+FFFD.
std::u16string toUtf16(const std::string &s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        bool ok = extra >= 0 && i + extra < s.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            ok = (c & 0xC0) == 0x80;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += extra + 1;
    }
    return out;
}

} // namespace

void DaoException::GetErrorMessage(char16_t *buffer, size_t n) const {
    if (!buffer || n == 0) return;
    const std::u16string text = toUtf16(m_message);
    const size_t count = text.size() < n ? text.size() : n - 1;
    std::memcpy(buffer, text.data(), count * sizeof(char16_t));
    buffer[count] = 0;
}

std::string jetFileRefusal(const std::string &path) {
    char head[20] = {};
    std::ifstream f(path, std::ios::binary);
    if (!f.read(head, sizeof head)) return std::string();
    if (std::memcmp(head + 4, "Standard Jet DB", 15) != 0 && std::memcmp(head + 4, "Standard ACE DB", 15) != 0)
        return std::string();
    return "'" + path +
           "' is a Jet (.mdb) database; Quorvel reads SQLite files. Convert it with mdbtools (mdb-schema, "
           "mdb-export) as the README explains.";
}

std::string translateJetSql(const std::string &sql) {
    std::string out;
    out.reserve(sql.size());
    size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '[') {
            const char close = c == '[' ? ']' : '\'';
            size_t end = sql.find(close, i + 1);
            // A doubled quote inside a single-quoted literal is part of it.
            while (close == '\'' && end != std::string::npos && end + 1 < sql.size() && sql[end + 1] == '\'')
                end = sql.find(close, end + 2);
            end = end == std::string::npos ? sql.size() : end + 1;
            out.append(sql, i, end - i);
            i = end;
        } else if (c == '"') {
            std::string text;
            size_t j = i + 1;
            bool closed = false;
            while (j < sql.size()) {
                if (sql[j] == '"') {
                    if (j + 1 < sql.size() && sql[j + 1] == '"') {
                        text += '"';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                text += sql[j++];
            }
            if (!closed) { // left for SQLite to refuse
                out.append(sql, i, std::string::npos);
                break;
            }
            out += '\'';
            for (char t : text) {
                if (t == '\'') out += '\'';
                out += t;
            }
            out += '\'';
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

void Database::Open(const std::string &path, const std::string &connect) {
    (void)connect;
    Close();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw DaoException("Cannot open database '" + path + "': no such file");
    const std::string jet = jetFileRefusal(path);
    if (!jet.empty()) throw DaoException(jet);
    // An absolute path never reads as a "file:" URI.
    char *real = realpath(path.c_str(), nullptr);
    const std::string absolute = real ? real : path;
    free(real);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(absolute.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        throw DaoException("Cannot open database '" + path + "': " + why);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    std::string why;
    {
        // The header is read only by a first query: a file that is not a database fails here.
        Statement check;
        if (!check.prepare(db, "SELECT count(*) FROM sqlite_master") || sqlite3_step(check.get()) != SQLITE_ROW)
            why = sqlite3_errmsg(db);
        else if (sqlite3_db_readonly(db, "main") == 1)
            why = "the file is read-only, and every mailed reservation is marked in it";
    }
    if (!why.empty()) {
        sqlite3_close(db);
        throw DaoException("Cannot open database '" + path + "': " + why);
    }
    m_db = db;
}

void Database::Close() {
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
}

void Recordset::Finalizer::operator()(sqlite3_stmt *stmt) const {
    sqlite3_finalize(stmt);
}

void Recordset::Open(const std::string &sql) {
    Close();
    if (!m_db || !m_db->IsOpen()) throw DaoException("The database is not open.");
    sqlite3 *db = m_db->handle();
    const std::string text = translateJetSql(sql);
    Statement stmt;
    // A query over one table that names no order is walked in rowid order, each page after the
    // rowid the last one ended with. A query over several tables (or a view) has no rowid, and one
    // with an ORDER BY keeps its order: both are read-only, and one statement steps through them.
    // The line break ends a comment that the query may close with.
    static const char kSelect[] = "SELECT ";
    static const std::string kRowid = "dao_rowid_";
    m_updatable = text.size() > 7 && sqlite3_strnicmp(text.c_str(), kSelect, 7) == 0 && !ordersRows(text) &&
                  stmt.prepare(db, "SELECT * FROM (SELECT _rowid_ AS " + kRowid + "," + text.substr(7) + "\n) WHERE " +
                                       kRowid + ">=?1 ORDER BY " + kRowid + " LIMIT " + std::to_string(kPageRows));
    if (!m_updatable && !stmt.prepare(db, text)) fail("Cannot run the query", db);
    m_stmt.reset(stmt.release());
    for (int i = m_updatable ? 1 : 0; i < sqlite3_column_count(m_stmt.get()); ++i) {
        const char *name = sqlite3_column_name(m_stmt.get(), i);
        const char *table = sqlite3_column_table_name(m_stmt.get(), i);
        const char *origin = sqlite3_column_origin_name(m_stmt.get(), i);
        m_columns.push_back({name ? name : "", table ? table : "", origin ? origin : ""});
    }
    m_nextRowid = INT64_MIN; // a rowid may be negative
    m_open = true;
    readPage();
}

void Recordset::readPage() {
    m_cells.clear();
    m_rowids.clear();
    m_arena.clear();
    m_rowCount = m_row = 0;
    if (m_lastPage) return;
    sqlite3_stmt *stmt = m_stmt.get();
    const int first = m_updatable ? 1 : 0;
    const int count = sqlite3_column_count(stmt);
    if (m_updatable) sqlite3_bind_int64(stmt, 1, m_nextRowid);
    int rc = SQLITE_ROW;
    while (m_rowCount < kPageRows && m_arena.size() < kPageBytes && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (m_updatable) m_rowids.push_back(sqlite3_column_int64(stmt, 0));
        for (int i = first; i < count; ++i) {
            Cell c{0, 0, static_cast<uint8_t>(sqlite3_column_type(stmt, i))};
            if (c.type == SQLITE_INTEGER) {
                const int64_t v = sqlite3_column_int64(stmt, i);
                std::memcpy(&c.payload, &v, sizeof v);
            } else if (c.type == SQLITE_FLOAT) {
                const double d = sqlite3_column_double(stmt, i);
                std::memcpy(&c.payload, &d, sizeof d);
            } else if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB) {
                const void *p = c.type == SQLITE_TEXT ? static_cast<const void *>(sqlite3_column_text(stmt, i))
                                                      : sqlite3_column_blob(stmt, i);
                c.length = static_cast<uint32_t>(sqlite3_column_bytes(stmt, i));
                c.payload = m_arena.size();
                if (p) m_arena.append(static_cast<const char *>(p), c.length);
            }
            m_cells.push_back(c);
        }
        ++m_rowCount;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        const std::string why = sqlite3_errmsg(m_db->handle());
        Close();
        throw DaoException("Cannot read the query's rows: " + why);
    }
    m_lastPage = rc == SQLITE_DONE;
    if (!m_updatable) return;
    // The read ends with the page: another program may write until the next one.
    sqlite3_reset(stmt);
    if (m_rowCount == 0 || m_rowids.back() == INT64_MAX)
        m_lastPage = true;
    else
        m_nextRowid = m_rowids.back() + 1;
}

void Recordset::Close() {
    m_stmt.reset();
    m_open = m_updatable = m_editing = m_lastPage = false;
    m_columns.clear();
    m_cells.clear();
    m_rowids.clear();
    m_arena.clear();
    m_edits.clear();
    m_rowCount = m_row = 0;
}

void Recordset::MoveNext() {
    if (IsEOF()) throw DaoException("No current record.");
    m_editing = false;
    m_edits.clear();
    if (++m_row == m_rowCount) readPage();
}

size_t Recordset::columnIndex(const char *name) const {
    for (size_t i = 0; name && i < m_columns.size(); ++i)
        if (sameNameIgnoringCase(m_columns[i].name.c_str(), name)) return i;
    throw DaoException(std::string("Item not found in this collection: ") + (name ? name : "(null)"));
}

Variant Recordset::cellValue(const Cell &c) const {
    switch (c.type) {
    case SQLITE_INTEGER: {
        int64_t v;
        std::memcpy(&v, &c.payload, sizeof v);
        return v >= INT32_MIN && v <= INT32_MAX ? Variant::fromLong(static_cast<int32_t>(v))
                                                : Variant::fromDouble(static_cast<double>(v));
    }
    case SQLITE_FLOAT: {
        double d;
        std::memcpy(&d, &c.payload, sizeof d);
        return Variant::fromDouble(d);
    }
    case SQLITE_TEXT:
        return Variant::fromText(m_arena.substr(c.payload, c.length));
    case SQLITE_BLOB:
        return Variant::fromBytes(m_arena.substr(c.payload, c.length));
    default:
        return Variant::null();
    }
}

void Recordset::GetFieldValue(const char *name, Variant &out) const {
    if (IsEOF()) throw DaoException("No current record.");
    out = cellValue(cell(m_row, columnIndex(name)));
}

void Recordset::Edit() {
    if (IsEOF()) throw DaoException("No current record.");
    if (!m_updatable)
        throw DaoException("The recordset cannot be updated: only a query over one table without ORDER BY can be.");
    m_editing = true;
    m_edits.clear();
}

void Recordset::SetFieldValue(const char *name, const Variant &value) {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    const size_t column = columnIndex(name);
    if (m_columns[column].origin.empty()) throw DaoException(std::string("The field cannot be updated: ") + name);
    m_edits.emplace_back(column, value);
}

void Recordset::Update() {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    if (!m_edits.empty()) {
        std::string sql = "UPDATE " + quoteName(m_columns[m_edits.front().first].table) + " SET ";
        for (size_t i = 0; i < m_edits.size(); ++i)
            sql += (i ? "," : "") + quoteName(m_columns[m_edits[i].first].origin) + "=?";
        sql += " WHERE _rowid_=?";
        Statement stmt;
        sqlite3 *db = m_db->handle();
        if (!stmt.prepare(db, sql)) fail("Cannot update the record", db);
        for (size_t i = 0; i < m_edits.size(); ++i)
            bindValue(stmt.get(), static_cast<int>(i + 1), m_edits[i].second);
        sqlite3_bind_int64(stmt.get(), static_cast<int>(m_edits.size() + 1), m_rowids[m_row]);
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) fail("Cannot update the record", db);
        if (sqlite3_changes(db) != 1) throw DaoException("Cannot update the record: it no longer exists.");
        storeEdits();
    }
    m_editing = false;
    m_edits.clear();
}

// The current row shows what was written.
void Recordset::storeEdits() {
    for (const auto &edit : m_edits) {
        Cell &c = m_cells[m_row * m_columns.size() + edit.first];
        const Variant &v = edit.second;
        c = Cell{0, 0, SQLITE_NULL};
        if (v.type() == VT_I4) {
            const int64_t n = v.longValue();
            std::memcpy(&c.payload, &n, sizeof n);
            c.type = SQLITE_INTEGER;
        } else if (v.type() == VT_R8 || v.type() == VT_DATE) {
            const double d = v.doubleValue();
            std::memcpy(&c.payload, &d, sizeof d);
            c.type = SQLITE_FLOAT;
        } else if (v.type() == VT_BSTR || v.type() == VT_BLOB) {
            c.payload = m_arena.size();
            c.length = static_cast<uint32_t>(v.text().size());
            c.type = v.type() == VT_BSTR ? SQLITE_TEXT : SQLITE_BLOB;
            m_arena += v.text();
        }
    }
}

} // namespace dao
} // namespace platform
