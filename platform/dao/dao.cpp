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
    // tail: where the text after the first statement starts.
    bool prepare(sqlite3 *db, const std::string &sql, const char **tail = nullptr) {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &m_stmt, tail) == SQLITE_OK;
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

// ---- the shape of a query ----

// A token of a query: a bare word (keyword or name), a quoted name, a literal or one symbol, with
// the number of parentheses around it. Comments and spaces are no tokens.
struct SqlToken {
    enum Kind : uint8_t { Word, Name, Literal, Symbol };
    Kind kind;
    size_t at;
    size_t size;
    int depth;
};

// The end of a quoted text that starts at `at`; a doubled closing quote inside is part of it.
size_t quotedEnd(const std::string &sql, size_t at) {
    const char close = sql[at] == '[' ? ']' : sql[at];
    for (size_t i = at + 1; i < sql.size(); ++i) {
        if (sql[i] != close) continue;
        if (close == ']' || i + 1 == sql.size() || sql[i + 1] != close) return i + 1;
        ++i;
    }
    return sql.size(); // unclosed: SQLite refuses it
}

std::vector<SqlToken> sqlTokens(const std::string &sql) {
    std::vector<SqlToken> tokens;
    int depth = 0;
    for (size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
        size_t end = i + 1;
        SqlToken::Kind kind = SqlToken::Symbol;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
            ++i;
            continue;
        }
        if (c == '-' && next == '-') {
            end = sql.find('\n', i);
            i = end == std::string::npos ? sql.size() : end + 1;
            continue;
        }
        if (c == '/' && next == '*') {
            end = sql.find("*/", i + 2);
            i = end == std::string::npos ? sql.size() : end + 2;
            continue;
        }
        if (c == '\'') {
            kind = SqlToken::Literal;
            end = quotedEnd(sql, i);
        } else if (c == '"' || c == '`' || c == '[') {
            kind = SqlToken::Name;
            end = quotedEnd(sql, i);
        } else if (isNameChar(c)) {
            kind = c >= '0' && c <= '9' ? SqlToken::Literal : SqlToken::Word;
            while (end < sql.size() && isNameChar(sql[end]))
                ++end;
        }
        if (c == ')') --depth;
        tokens.push_back({kind, i, end - i, depth});
        if (c == '(') ++depth;
        i = end;
    }
    return tokens;
}

bool isWord(const std::string &sql, const SqlToken &t, const char *word) {
    return t.kind == SqlToken::Word && std::strlen(word) == t.size &&
           sqlite3_strnicmp(sql.c_str() + t.at, word, static_cast<int>(t.size)) == 0;
}

bool isSymbol(const std::string &sql, const SqlToken &t, char c) {
    return t.kind == SqlToken::Symbol && sql[t.at] == c;
}

// A name as the query writes it, without its quotes.
std::string unquotedName(const std::string &sql, const SqlToken &t) {
    if (t.kind != SqlToken::Name) return sql.substr(t.at, t.size);
    const char close = sql[t.at] == '[' ? ']' : sql[t.at];
    std::string name;
    for (size_t i = t.at + 1; i + 1 < t.at + t.size; ++i) {
        name += sql[i];
        if (sql[i] == close && close != ']') ++i; // a doubled quote
    }
    return name;
}

// How a query's rows can be walked: for an updatable one, the table (its schema and name) and the
// name that reaches its rowid, where its result columns start and where its FROM clause lies; for a
// read-only one, why.
struct QueryShape {
    bool updatable = false;
    bool whole = false; // a LIMIT, or a query inside its WHERE, selects its rows too
    std::string schema;
    std::string table;
    std::string rowidName;
    size_t columnsAt = 0;
    size_t fromAt = 0;  // the FROM keyword
    size_t fromEnd = 0; // the end of the table reference
    std::string why;
};

std::string textColumn(sqlite3_stmt *stmt, int i) {
    const unsigned char *text = sqlite3_column_text(stmt, i);
    return text ? reinterpret_cast<const char *>(text) : "";
}

QueryShape readOnly(const std::string &why) {
    QueryShape shape;
    shape.why = why;
    return shape;
}

// The words that end the table reference of a SELECT's FROM clause.
bool endsTableReference(const std::string &sql, const SqlToken &t) {
    for (const char *word : {"WHERE", "GROUP", "HAVING", "WINDOW", "ORDER", "LIMIT", "UNION", "INTERSECT", "EXCEPT"})
        if (isWord(sql, t, word)) return true;
    return false;
}

// The query's clauses at its own level (not inside parentheses): what makes its rows other than one
// table's rows, where its FROM is, and whether a LIMIT or a query inside its WHERE selects them.
QueryShape readClauses(const std::string &sql, const std::vector<SqlToken> &t, size_t first, size_t &from) {
    QueryShape shape;
    from = 0;
    for (size_t k = first; k < t.size(); ++k) {
        if (isWord(sql, t[k], "OVER") && k + 1 < t.size() && isSymbol(sql, t[k + 1], '('))
            return readOnly("its query uses a window function");
        if (t[k].depth > 0) {
            shape.whole = shape.whole || (from && isWord(sql, t[k], "SELECT"));
            continue;
        }
        if (isWord(sql, t[k], "UNION") || isWord(sql, t[k], "INTERSECT") || isWord(sql, t[k], "EXCEPT"))
            return readOnly("its query combines several SELECTs");
        if (isWord(sql, t[k], "GROUP") || isWord(sql, t[k], "HAVING"))
            return readOnly("its query groups rows (GROUP BY)");
        if (isWord(sql, t[k], "WINDOW")) return readOnly("its query uses a window function");
        if (isWord(sql, t[k], "ORDER")) return readOnly("its query orders the rows (ORDER BY)");
        if (isWord(sql, t[k], "LIMIT")) shape.whole = true;
        if (!from && isWord(sql, t[k], "FROM")) from = k;
    }
    if (!from) return readOnly("its query reads no table");
    shape.updatable = true;
    return shape;
}

// The one table a FROM clause (the token `from`) names, with its optional alias and index hint.
void readTableReference(const std::string &sql, const std::vector<SqlToken> &t, size_t from, QueryShape &shape) {
    size_t end = from + 1;
    while (end < t.size() && !(t[end].depth == 0 && endsTableReference(sql, t[end])))
        ++end;
    shape.fromAt = t[from].at;
    shape.fromEnd = end < t.size() ? t[end].at : sql.size();
    for (size_t k = from + 1; k < end; ++k) {
        if (t[k].depth == 0 && (isSymbol(sql, t[k], ',') || isWord(sql, t[k], "JOIN"))) {
            shape = readOnly("its query reads several tables (a join)");
            return;
        }
    }
    size_t k = from + 1;
    auto isName = [&](size_t i) { return i < end && (t[i].kind == SqlToken::Word || t[i].kind == SqlToken::Name); };
    if (!isName(k)) {
        shape = readOnly("its query reads from a subquery");
        return;
    }
    if (isName(k + 2) && isSymbol(sql, t[k + 1], '.')) {
        shape.schema = unquotedName(sql, t[k]);
        k += 2;
    }
    shape.table = unquotedName(sql, t[k]);
    // What may follow: [AS] alias, INDEXED BY index or NOT INDEXED, all names.
    for (++k; k < end; ++k) {
        if (!isName(k)) {
            shape = readOnly(isSymbol(sql, t[k], '(') ? "its query reads a table-valued function"
                                                      : "its query is not a SELECT of one table");
            return;
        }
    }
}

// What the database says of the table: what it is, and the name that reaches its rowid (columns
// may take _rowid_, rowid and oid for themselves).
void checkTable(sqlite3 *db, QueryShape &shape) {
    Statement list;
    // An unqualified name means the temporary table first, then the main database's.
    if (!list.prepare(db, "SELECT schema, name, type, wr FROM pragma_table_list WHERE name=?1 COLLATE NOCASE AND "
                          "(?2 IS NULL OR schema=?2 COLLATE NOCASE) ORDER BY schema<>'temp', schema<>'main'")) {
        shape = readOnly("its table cannot be examined");
        return;
    }
    sqlite3_bind_text(list.get(), 1, shape.table.c_str(), -1, SQLITE_TRANSIENT);
    if (!shape.schema.empty()) sqlite3_bind_text(list.get(), 2, shape.schema.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(list.get()) != SQLITE_ROW) {
        shape = readOnly("its query is not a SELECT of one table");
        return;
    }
    const std::string type = textColumn(list.get(), 2);
    const std::string name = textColumn(list.get(), 1);
    if (type == "view") {
        shape = readOnly("its query reads the view " + name + ", whose rows are not one table's rows");
        return;
    }
    if (type == "virtual") {
        shape = readOnly("its query reads " + name + ", a virtual table");
        return;
    }
    if (sqlite3_column_int(list.get(), 3) != 0) {
        shape = readOnly("its query reads " + name + ", a table WITHOUT ROWID");
        return;
    }
    shape.schema = textColumn(list.get(), 0);
    shape.table = name;
    Statement columns;
    if (!columns.prepare(db, "SELECT 1 FROM pragma_table_xinfo(?1, ?2) WHERE name=?3 COLLATE NOCASE")) {
        shape = readOnly("its table cannot be examined");
        return;
    }
    for (const char *rowid : {"_rowid_", "rowid", "oid"}) {
        sqlite3_reset(columns.get());
        sqlite3_bind_text(columns.get(), 1, shape.table.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(columns.get(), 2, shape.schema.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(columns.get(), 3, rowid, -1, SQLITE_STATIC);
        if (sqlite3_step(columns.get()) == SQLITE_DONE) {
            shape.rowidName = rowid;
            return;
        }
    }
    shape = readOnly("the columns of " + name + " hide its rowid");
}

// An aggregate without GROUP BY gives one row even from no rows: its result columns over none.
void checkAggregate(sqlite3 *db, const std::string &sql, QueryShape &shape) {
    Statement none;
    if (!none.prepare(db, "SELECT " + sql.substr(shape.columnsAt, shape.fromAt - shape.columnsAt) +
                              sql.substr(shape.fromAt, shape.fromEnd - shape.fromAt) + "\nWHERE 0")) {
        shape = readOnly("its query is not a SELECT of one table");
        return;
    }
    if (sqlite3_step(none.get()) == SQLITE_ROW) shape = readOnly("its query computes aggregates, not a table's rows");
}

// Whether a query (one statement, without its closing ";") gives one rowid table's rows, one for
// one, and how they can be walked.
QueryShape shapeOf(sqlite3 *db, const std::string &sql) {
    const std::vector<SqlToken> t = sqlTokens(sql);
    if (!t.empty() && isWord(sql, t[0], "WITH")) return readOnly("its query starts with WITH");
    if (t.empty() || !isWord(sql, t[0], "SELECT")) return readOnly("its query is not a SELECT");
    if (t.size() > 1 && isWord(sql, t[1], "DISTINCT")) return readOnly("its query selects DISTINCT rows");
    const size_t first = t.size() > 1 && isWord(sql, t[1], "ALL") ? 2 : 1;
    size_t from = 0;
    QueryShape shape = readClauses(sql, t, first, from);
    if (!shape.updatable) return shape;
    shape.columnsAt = t[first - 1].at + t[first - 1].size;
    readTableReference(sql, t, from, shape);
    if (shape.updatable) checkTable(db, shape);
    if (shape.updatable) checkAggregate(db, sql, shape);
    return shape;
}

// The statement's own text (without a closing ";"), or an exception when text other than spaces and
// comments follows it.
std::string firstStatement(const std::string &sql, const char *tail) {
    const size_t end = tail ? static_cast<size_t>(tail - sql.c_str()) : sql.size();
    const std::string rest = sql.substr(end);
    for (const SqlToken &t : sqlTokens(rest))
        if (!isSymbol(rest, t, ';'))
            throw DaoException("Cannot run the query: characters found after the end of its statement.");
    std::string body = sql.substr(0, end);
    const std::vector<SqlToken> own = sqlTokens(body);
    if (!own.empty() && isSymbol(body, own.back(), ';')) body.erase(own.back().at);
    return body;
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
    const char *tail = nullptr;
    if (!stmt.prepare(db, text, &tail)) fail("Cannot run the query", db);
    if (!stmt.get()) throw DaoException("Cannot run the query: it is empty.");
    const std::string query = firstStatement(text, tail);
    // The columns as SQLite names them for the query itself.
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
        const char *name = sqlite3_column_name(stmt.get(), i);
        const char *table = sqlite3_column_table_name(stmt.get(), i);
        const char *origin = sqlite3_column_origin_name(stmt.get(), i);
        m_columns.push_back({name ? name : "", table ? table : "", origin ? origin : ""});
    }
    m_stmt.reset(stmt.release());
    prepareWalk(query);
    m_nextRowid = INT64_MIN; // a rowid may be negative
    m_open = true;
    readPage();
}

// An updatable query reads each row's rowid in front of its columns: page by page after the last
// rowid read, or whole at once. The line break ends a comment that the query may close with.
void Recordset::prepareWalk(const std::string &query) {
    sqlite3 *db = m_db->handle();
    const QueryShape shape = shapeOf(db, query);
    m_walk = Walk::Steps;
    m_readOnlyWhy = shape.why;
    if (!shape.updatable) return;
    static const std::string kRowid = "dao_rowid_";
    const std::string withRowid = query.substr(0, shape.columnsAt) + " " + shape.rowidName + " AS " + kRowid + "," +
                                  query.substr(shape.columnsAt) + "\n";
    Statement stmt;
    const bool prepared = shape.whole
                              ? stmt.prepare(db, withRowid)
                              : stmt.prepare(db, "SELECT * FROM (" + withRowid + ") WHERE " + kRowid +
                                                     ">=?1 ORDER BY " + kRowid + " LIMIT " + std::to_string(kPageRows));
    if (!prepared) fail("Cannot run the query", db);
    m_stmt.reset(stmt.release());
    m_walk = shape.whole ? Walk::Whole : Walk::Pages;
    m_target = quoteName(shape.schema) + "." + quoteName(shape.table);
    m_table = shape.table;
    m_rowidName = shape.rowidName;
}

void Recordset::readPage() {
    m_cells.clear();
    m_rowids.clear();
    m_arena.clear();
    m_rowCount = m_row = 0;
    if (m_lastPage) return;
    sqlite3_stmt *stmt = m_stmt.get();
    const int first = m_walk == Walk::Steps ? 0 : 1;
    const int count = sqlite3_column_count(stmt);
    const size_t rows = m_walk == Walk::Whole ? SIZE_MAX : kPageRows;
    const size_t bytes = m_walk == Walk::Whole ? SIZE_MAX : kPageBytes;
    if (m_walk == Walk::Pages) sqlite3_bind_int64(stmt, 1, m_nextRowid);
    int rc = SQLITE_ROW;
    while (m_rowCount < rows && m_arena.size() < bytes && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (first) m_rowids.push_back(sqlite3_column_int64(stmt, 0));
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
    if (m_walk == Walk::Steps) return;
    // The read ends with the page: another program may write until the next one.
    sqlite3_reset(stmt);
    if (m_walk == Walk::Whole || m_rowCount == 0 || m_rowids.back() == INT64_MAX)
        m_lastPage = true;
    else
        m_nextRowid = m_rowids.back() + 1;
}

void Recordset::Close() {
    m_stmt.reset();
    m_open = m_editing = m_lastPage = false;
    m_walk = Walk::Steps;
    m_target.clear();
    m_table.clear();
    m_rowidName.clear();
    m_readOnlyWhy.clear();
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
    if (m_walk == Walk::Steps) throw DaoException("The recordset cannot be updated: " + m_readOnlyWhy + ".");
    m_editing = true;
    m_edits.clear();
}

bool Recordset::ofTable(const Column &c) const {
    return !c.origin.empty() && sameNameIgnoringCase(c.table.c_str(), m_table.c_str());
}

void Recordset::SetFieldValue(const char *name, const Variant &value) {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    const size_t column = columnIndex(name);
    if (!ofTable(m_columns[column])) throw DaoException(std::string("The field cannot be updated: ") + name);
    m_edits.emplace_back(column, value);
}

// The row is written only while it still holds every value of the table's columns that was read:
// its rowid alone may by now name another row (a VACUUM renumbers a table without an INTEGER
// PRIMARY KEY), or the row may have changed under the reader.
void Recordset::Update() {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    if (!m_edits.empty()) {
        std::string sql = "UPDATE " + m_target + " SET ";
        for (size_t i = 0; i < m_edits.size(); ++i)
            sql += (i ? "," : "") + quoteName(m_columns[m_edits[i].first].origin) + "=?";
        sql += " WHERE " + m_rowidName + "=?";
        for (const Column &c : m_columns)
            if (ofTable(c)) sql += " AND " + quoteName(c.origin) + " IS ? COLLATE BINARY";
        Statement stmt;
        sqlite3 *db = m_db->handle();
        if (!stmt.prepare(db, sql)) fail("Cannot update the record", db);
        int index = 0;
        for (const auto &edit : m_edits)
            bindValue(stmt.get(), ++index, edit.second);
        sqlite3_bind_int64(stmt.get(), ++index, m_rowids[m_row]);
        for (size_t i = 0; i < m_columns.size(); ++i)
            if (ofTable(m_columns[i])) bindCell(stmt.get(), ++index, cell(m_row, i));
        if (sqlite3_step(stmt.get()) != SQLITE_DONE) fail("Cannot update the record", db);
        if (sqlite3_changes(db) != 1)
            throw DaoException("Cannot update the record: it is no longer the row that was read (another program "
                               "changed, moved or deleted it).");
        storeEdits();
    }
    m_editing = false;
    m_edits.clear();
}

void Recordset::bindCell(sqlite3_stmt *stmt, int index, const Cell &c) const {
    switch (c.type) {
    case SQLITE_INTEGER: {
        int64_t v;
        std::memcpy(&v, &c.payload, sizeof v);
        sqlite3_bind_int64(stmt, index, v);
        break;
    }
    case SQLITE_FLOAT: {
        double d;
        std::memcpy(&d, &c.payload, sizeof d);
        sqlite3_bind_double(stmt, index, d);
        break;
    }
    case SQLITE_TEXT:
        sqlite3_bind_text(stmt, index, m_arena.data() + c.payload, static_cast<int>(c.length), SQLITE_STATIC);
        break;
    case SQLITE_BLOB:
        sqlite3_bind_blob(stmt, index, m_arena.data() + c.payload, static_cast<int>(c.length), SQLITE_STATIC);
        break;
    default:
        sqlite3_bind_null(stmt, index);
        break;
    }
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
