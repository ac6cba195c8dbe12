#include "platform/dao/dao.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numeric>

#include "platform/dao/sqltext.h"
#include "platform/os/clock.h"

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

// A batch of keys whose rowids span less than twice their count is read as one range.
constexpr uint64_t kRangeSpan = 2;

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

// The statement's own text, without a closing ";"; an exception when anything but spaces, comments
// and ";" follows it (SQLite prepares what follows and finds no statement there: nothing is run).
std::string firstStatement(sqlite3 *db, const std::string &sql, const char *tail) {
    const size_t end = tail ? static_cast<size_t>(tail - sql.c_str()) : sql.size();
    for (size_t at = end; at < sql.size();) {
        sqlite3_stmt *next = nullptr;
        const char *rest = nullptr;
        const int rc = sqlite3_prepare_v2(db, sql.c_str() + at, static_cast<int>(sql.size() - at), &next, &rest);
        sqlite3_finalize(next);
        const size_t used = rest ? static_cast<size_t>(rest - (sql.c_str() + at)) : 0;
        if (rc != SQLITE_OK || next || used == 0)
            throw DaoException("Cannot run the query: characters found after the end of its statement.");
        at += used;
    }
    std::string body = sql.substr(0, end);
    const std::vector<SqlToken> own = sqlTokens(body);
    if (!own.empty() && isSymbol(body, own.back(), ';')) body.erase(own.back().at);
    return body;
}

// ---- what SQLite says of a query ----

std::string textColumn(sqlite3_stmt *stmt, int i) {
    const unsigned char *text = sqlite3_column_text(stmt, i);
    return text ? reinterpret_cast<const char *>(text) : "";
}

// What an authorizer saw while SQLite prepared a statement: whether the statement is a SELECT, its
// SELECTs (its own and those inside it: subqueries, compounds, common table expressions, views and
// window functions), the tables and views it names itself (a view's own tables are not its) and the
// functions it calls, views' included, once a call.
struct Reads {
    bool seen = false;
    bool select = false;
    int selects = 0;
    std::vector<std::pair<std::string, std::string>> tables; // schema (may be empty) and name
    std::vector<std::string> functions;
};

int noteRead(void *arg, int action, const char *table, const char *detail, const char *schema, const char *inner) {
    Reads &r = *static_cast<Reads *>(arg);
    if (!r.seen) r.select = action == SQLITE_SELECT;
    r.seen = true;
    if (action == SQLITE_SELECT) ++r.selects;
    if (action == SQLITE_FUNCTION && detail) r.functions.emplace_back(detail);
    if (action != SQLITE_READ || !table || inner) return SQLITE_OK;
    for (const auto &t : r.tables)
        if (sameNameIgnoringCase(t.second.c_str(), table) &&
            (!schema || t.first.empty() || sameNameIgnoringCase(t.first.c_str(), schema)))
            return SQLITE_OK;
    r.tables.emplace_back(schema ? schema : "", table);
    return SQLITE_OK;
}

// Prepares the text's first statement while noting what SQLite reports of it.
bool prepareNoting(sqlite3 *db, Statement &stmt, const std::string &sql, Reads &reads, const char **tail = nullptr) {
    sqlite3_set_authorizer(db, noteRead, &reads);
    const bool ok = stmt.prepare(db, sql, tail);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    return ok;
}

// A table as the database describes it: its schema, its name and its type, or false when it has none.
struct TableFacts {
    std::string schema;
    std::string name;
    std::string type;
    bool withoutRowid = false;
};

bool describeTable(sqlite3 *db, const std::string &schema, const std::string &name, TableFacts &out) {
    Statement list;
    // An unqualified name means the temporary table first, then the main database's.
    if (!list.prepare(db, "SELECT schema, name, type, wr FROM pragma_table_list WHERE name=?1 COLLATE NOCASE AND "
                          "(?2 IS NULL OR schema=?2 COLLATE NOCASE) ORDER BY schema<>'temp', schema<>'main'"))
        return false;
    sqlite3_bind_text(list.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (!schema.empty()) sqlite3_bind_text(list.get(), 2, schema.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(list.get()) != SQLITE_ROW) return false;
    out = {textColumn(list.get(), 0), textColumn(list.get(), 1), textColumn(list.get(), 2),
           sqlite3_column_int(list.get(), 3) != 0};
    return true;
}

// A table's columns by name, hidden and generated ones included.
std::vector<std::string> tableColumns(sqlite3 *db, const TableFacts &table) {
    std::vector<std::string> names;
    Statement columns;
    if (!columns.prepare(db, "SELECT name FROM pragma_table_xinfo(?1, ?2)")) return names;
    sqlite3_bind_text(columns.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(columns.get(), 2, table.schema.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(columns.get()) == SQLITE_ROW)
        names.push_back(textColumn(columns.get(), 0));
    return names;
}

bool hasColumn(const std::vector<std::string> &columns, const std::string &name) {
    for (const std::string &c : columns)
        if (sameNameIgnoringCase(c.c_str(), name.c_str())) return true;
    return false;
}

bool isRowidName(const std::string &name) {
    for (const char *rowid : {"rowid", "oid", "_rowid_"})
        if (sameNameIgnoringCase(name.c_str(), rowid)) return true;
    return false;
}

// The name that reaches a table's rowid (its columns may take rowid, oid and _rowid_ for themselves),
// or an empty text when none does.
std::string rowidNameOf(const std::vector<std::string> &columns) {
    for (const char *rowid : {"rowid", "oid", "_rowid_"})
        if (!hasColumn(columns, rowid)) return rowid;
    return "";
}

// Whether the table's rowid is its INTEGER PRIMARY KEY, which a VACUUM keeps: SQLite then reports
// the rowid as that column.
bool keepsRowids(sqlite3 *db, const TableFacts &table, const std::string &rowid) {
    Statement key;
    if (!key.prepare(db, "SELECT " + rowid + " FROM " + quoteName(table.schema) + "." + quoteName(table.name)))
        return false;
    const char *origin = sqlite3_column_origin_name(key.get(), 0);
    if (!origin) return false;
    Statement column;
    if (!column.prepare(db, "SELECT count(*) = 1 AND sum(name = ?3 COLLATE NOCASE AND type = 'INTEGER' COLLATE NOCASE) "
                            "FROM pragma_table_xinfo(?1, ?2) WHERE pk > 0"))
        return false;
    sqlite3_bind_text(column.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(column.get(), 2, table.schema.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(column.get(), 3, origin, -1, SQLITE_TRANSIENT);
    return sqlite3_step(column.get()) == SQLITE_ROW && sqlite3_column_int(column.get(), 0) == 1;
}

// Why the rows of a table are not a rowid table's rows, or an empty text.
std::string tableRefusal(const TableFacts &table) {
    if (table.type == "view") return "its query reads the view " + table.name + ", whose rows are not one table's rows";
    if (table.type == "virtual") return "its query reads " + table.name + ", a virtual table";
    if (table.type != "table") return "its query reads " + table.name + ", which is not a table";
    if (table.withoutRowid) return "its query reads " + table.name + ", a table WITHOUT ROWID";
    return "";
}

// The statements of an updatable walk, written from the query's parts with the rowid as a first
// column (the keyset's: as a last one, after the columns its ORDER BY may number): a page (bounded,
// ordered by rowid), one row by its rowid with the query's condition and without it, the query's
// rowids in its order (beside its columns, and alone), the rows of up to kPageRows of those rowids,
// the rows of a range of rowids, and the rows its condition selects. The condition stays whole in parentheses, ended by
// a line end in case a comment closes it.
struct WalkTexts {
    std::string page;
    std::string row;
    std::string rowAny;
    std::string keys;
    std::string rowids;
    std::string keyRows;
    std::string keyRange;
    std::string selected;
};

WalkTexts walkTexts(const std::string &sql, const SelectShape &s, const std::string &table, const std::string &rowid) {
    const std::string head =
        sql.substr(0, s.columnsAt) + " " + rowid + "," + sql.substr(s.columnsAt, s.fromAt - s.columnsAt) + "FROM ";
    const std::string cond = s.where ? "(" + sql.substr(s.condAt, s.condEnd - s.condAt) + "\n)" : "";
    const std::string also = s.where ? " AND " + cond : "";
    WalkTexts w;
    w.page = head + sql.substr(s.itemAt, s.itemEnd - s.itemAt) + " WHERE " + rowid + ">=?1" + also +
             " ORDER BY 1 LIMIT " + std::to_string(Recordset::kPageRows);
    w.rowAny = head + table + " WHERE " + rowid + "=?1";
    w.row = w.rowAny + also;
    // The rowid's column is named as nothing in the query, so that none of its terms can mean it.
    std::string folded = sql, key = "walk_key";
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    while (folded.find(key) != std::string::npos)
        key += '_';
    w.keys = sql.substr(0, s.fromAt) + ", " + rowid + " AS " + key + " " + sql.substr(s.fromAt);
    w.rowids = "SELECT " + key + " FROM (" + w.keys + "\n)";
    w.keyRows = head + table + " WHERE " + rowid + " IN (";
    for (size_t i = 1; i <= Recordset::kPageRows; ++i)
        w.keyRows += (i > 1 ? ",?" : "?") + std::to_string(i);
    w.keyRows += ")";
    w.keyRange = head + table + " WHERE " + rowid + " BETWEEN ?1 AND ?2";
    w.selected = head + table + " WHERE " + cond;
    return w;
}

// Whether the functions a condition calls (those the statement with it calls beyond those the
// statement without it calls) give one answer for one database: none of them is known to SQLite as
// a scalar function that draws anew at each call, as random() does. Aggregates and window functions
// are listed without the mark, yet compute over rows (max(a) too, beside the scalar max(a, b)).
bool answersOnce(sqlite3 *db, std::vector<std::string> withCondition, std::vector<std::string> without) {
    std::sort(withCondition.begin(), withCondition.end());
    std::sort(without.begin(), without.end());
    std::vector<std::string> called;
    std::set_difference(withCondition.begin(), withCondition.end(), without.begin(), without.end(),
                        std::back_inserter(called));
    Statement drawn;
    if (called.empty() || !drawn.prepare(db, "SELECT 1 FROM pragma_function_list WHERE name = ?1 COLLATE NOCASE AND "
                                             "type = 's' AND flags & ?2 = 0"))
        return true;
    sqlite3_bind_int(drawn.get(), 2, SQLITE_DETERMINISTIC);
    for (const std::string &name : called) {
        sqlite3_bind_text(drawn.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
        const bool found = sqlite3_step(drawn.get()) == SQLITE_ROW;
        sqlite3_reset(drawn.get());
        if (found) return false;
    }
    return true;
}

// Steps the two statements side by side: true when they give as many rows and every pair is alike.
template <class RowsAlike> bool stepAlike(sqlite3 *db, const std::string &a, const std::string &b, RowsAlike alike) {
    Statement x, y;
    if (!x.prepare(db, a) || !y.prepare(db, b)) return false;
    for (;;) {
        const int rx = sqlite3_step(x.get()), ry = sqlite3_step(y.get());
        if (rx != ry) return false;
        if (rx != SQLITE_ROW) return rx == SQLITE_DONE;
        if (!alike(x.get(), y.get())) return false;
    }
}

// Whether two queries compile to the same program (the query as it orders its rows, and ordered by
// its table's rowid): SQLite then reads the same rows in the same order for both.
bool sameProgram(sqlite3 *db, const std::string &a, const std::string &b) {
    return stepAlike(db, "EXPLAIN " + a, "EXPLAIN " + b, [](sqlite3_stmt *x, sqlite3_stmt *y) {
        // The opcode and its operands; not the address, nor the comment.
        for (int i = 1; i <= 6; ++i)
            if (textColumn(x, i) != textColumn(y, i)) return false;
        return true;
    });
}

// A loop of a plan as read for its order: an index searched or scanned gives its rows in one order
// whether or not it also holds every column the statement reads.
std::string loopOrder(std::string loop) {
    static const std::string covering = " USING COVERING INDEX ", index = " USING INDEX ";
    for (size_t at = loop.find(covering); at != std::string::npos; at = loop.find(covering, at + index.size() - 1))
        loop.replace(at, covering.size(), index);
    return loop;
}

// Whether two queries are planned alike, loop for loop, each by the same index or none and without
// a sort of its own: SQLite then reads their rows in the same order. `coveringAlike` counts a loop
// that reads an index alone as the loop that reads the same index and the table's rows.
bool samePlan(sqlite3 *db, const std::string &a, const std::string &b, bool coveringAlike = false) {
    return stepAlike(db, "EXPLAIN QUERY PLAN " + a, "EXPLAIN QUERY PLAN " + b,
                     [coveringAlike](sqlite3_stmt *x, sqlite3_stmt *y) {
                         const std::string lx = textColumn(x, 3), ly = textColumn(y, 3);
                         return coveringAlike ? loopOrder(lx) == loopOrder(ly) : lx == ly;
                     });
}

// Whether SQLite plans a page as one search of the table without a sort (a page planned otherwise
// reads or sorts every remaining row again).
bool oneSearch(sqlite3 *db, const std::string &page) {
    Statement plan;
    if (!plan.prepare(db, "EXPLAIN QUERY PLAN " + page)) return false;
    int steps = 0;
    bool search = false;
    while (sqlite3_step(plan.get()) == SQLITE_ROW)
        search = ++steps == 1 && textColumn(plan.get(), 3).rfind("SEARCH ", 0) == 0;
    return steps == 1 && search;
}

bool run(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// An update's write transaction: taken at once, or, inside a caller's Transaction, a savepoint of
// it; rolled back unless it commits (a savepoint only while the caller's transaction stands: an
// error may have rolled that back whole).
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3 *db)
        : m_db(db), m_nested(sqlite3_get_autocommit(db) == 0),
          m_open(run(db, m_nested ? "SAVEPOINT dao_update" : "BEGIN IMMEDIATE")) {}
    ~WriteTransaction() {
        if (!m_open) return;
        if (!m_nested)
            run(m_db, "ROLLBACK");
        else if (sqlite3_get_autocommit(m_db) == 0 && run(m_db, "ROLLBACK TO dao_update"))
            run(m_db, "RELEASE dao_update");
    }
    WriteTransaction(const WriteTransaction &) = delete;
    WriteTransaction &operator=(const WriteTransaction &) = delete;
    bool begun() const { return m_open; }
    bool commit() {
        m_open = !run(m_db, m_nested ? "RELEASE dao_update" : "COMMIT");
        return !m_open;
    }

private:
    sqlite3 *m_db;
    bool m_nested;
    bool m_open;
};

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
    // A database and its recordsets serve one thread at a time, as the DAO objects do: SQLite's
    // lock around every call, a tenth of a walk's time, is left out.
    if (sqlite3_open_v2(absolute.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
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

bool Database::transactionLost() const {
    return m_inTransaction && m_db != nullptr && sqlite3_get_autocommit(m_db) != 0;
}

Transaction::Transaction(Database &db) : m_database(db), m_db(db.handle()) {
    if (!m_db) throw DaoException("The database is not open.");
    if (sqlite3_get_autocommit(m_db) == 0 || db.m_inTransaction)
        throw DaoException("Cannot begin a transaction: one is open already.");
    if (!run(m_db, "BEGIN IMMEDIATE")) fail("Cannot begin a transaction", m_db);
    m_open = m_database.m_inTransaction = true;
}

Transaction::~Transaction() {
    if (!m_open) return;
    m_database.m_inTransaction = false;
    if (sqlite3_get_autocommit(m_db) == 0) run(m_db, "ROLLBACK");
}

void Transaction::Commit() {
    if (!m_open || sqlite3_get_autocommit(m_db) != 0)
        throw DaoException("Cannot commit the transaction: it was rolled back or has ended.");
    if (!run(m_db, "COMMIT")) fail("Cannot commit the transaction", m_db);
    m_open = m_database.m_inTransaction = false;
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
    Reads reads;
    const char *tail = nullptr;
    if (!prepareNoting(db, stmt, text, reads, &tail)) fail("Cannot run the query", db);
    if (!stmt.get()) throw DaoException("Cannot run the query: it is empty.");
    const std::string query = firstStatement(db, text, tail);
    // Nothing has run yet: a statement that would write, or that gives no rows, goes no further.
    if (!reads.select || !sqlite3_stmt_readonly(stmt.get()) || sqlite3_column_count(stmt.get()) == 0)
        throw DaoException("Cannot run the query: it is not a SELECT.");
    if (sqlite3_bind_parameter_count(stmt.get()) > 0)
        throw DaoException("Cannot run the query: it has parameters, and a recordset binds none.");
    // The columns as SQLite names them for the query itself.
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
        const char *name = sqlite3_column_name(stmt.get(), i);
        const char *table = sqlite3_column_table_name(stmt.get(), i);
        const char *origin = sqlite3_column_origin_name(stmt.get(), i);
        m_columns.push_back({name ? name : "", table ? table : "", origin ? origin : "", false, false});
    }
    m_readOnlyWhy = sqlite3_stmt_isexplain(stmt.get())
                        ? "its query is an EXPLAIN"
                        : planWalk(query, reads.selects == 1 && reads.tables.size() == 1);
    if (!m_readOnlyWhy.empty()) {
        m_walk = Walk::Steps;
        m_stmt.reset(stmt.release());
    }
    m_open = true;
    // The rowids are taken for the table's rows only while the schema's cookie is the one read
    // before them.
    if (!m_stableRowids) m_cookieValue = pragmaValue(m_cookie.get());
    if (m_walk == Walk::Keyset) {
        readKeys();
        readKeyPage(0);
    } else {
        m_nextRowid = INT64_MIN; // a rowid may be negative
        readPage();
    }
    refreshIfOutdated();
}

// Chooses the walk of a query that SQLite prepared: pages when its rows are one rowid table's rows,
// it reads that table and nothing else, asks for no order but its rowid's and no LIMIT, and SQLite
// plans each page as one search; a keyset when its rows are one rowid table's rows; else read-only.
// Returns why it is read-only, or an empty text with the walk's statements prepared.
std::string Recordset::planWalk(std::string query, bool readsOneTable) {
    sqlite3 *db = m_db->handle();
    // A comment the query leaves open would swallow the walk's own clauses.
    if (!sqlite3_complete((query + "\n;").c_str())) query += "*/";
    const SelectShape shape = selectShape(query);
    if (!shape.why.empty()) return shape.why;
    TableFacts table;
    if (!describeTable(db, shape.schema, shape.table, table))
        return "its query reads " + shape.table + ", which is not a table";
    std::string why = tableRefusal(table);
    if (!why.empty()) return why;
    const std::vector<std::string> columns = tableColumns(db, table);
    const std::string rowid = rowidNameOf(columns);
    if (rowid.empty()) return "the columns of " + table.name + " hide its rowid";
    const std::string target = quoteName(table.schema) + "." + quoteName(table.name);
    const WalkTexts texts =
        walkTexts(query, shape, target + (shape.alias.empty() ? "" : " AS " + quoteName(shape.alias)), rowid);

    Statement row, rowAny, walk, keyRows, keyRange, selected;
    Reads rowReads, anyReads;
    if (!prepareNoting(db, row, texts.row, rowReads) || !prepareNoting(db, rowAny, texts.rowAny, anyReads))
        return std::string("its rows cannot be read again one by one (SQLite: ") + sqlite3_errmsg(db) + ")";
    if (!sameColumns(row.get(), 1) || !sameColumns(rowAny.get(), 1)) return "its rows cannot be read again one by one";
    // An aggregate gives a row even from no rows, and no rowid is NULL.
    const int probe = sqlite3_step(row.get());
    sqlite3_reset(row.get());
    if (probe == SQLITE_ROW) return "its query computes aggregates, not a table's rows";
    const bool checkCondition = shape.where && answersOnce(db, rowReads.functions, anyReads.functions);

    // An ORDER BY that SQLite reads as the rowid's own, ascending, is the pages' order. A query
    // without one comes in the order of SQLite's plan for it, the rowid's only where it plans the
    // query ordered by rowid alike (an index may give the rows in its own order).
    const std::string named = shape.alias.empty()
                                  ? (shape.schema.empty() ? "" : quoteName(shape.schema) + ".") + quoteName(shape.table)
                                  : quoteName(shape.alias);
    const std::string byRowid =
        (shape.order ? query.substr(0, shape.orderAt) : query + "\n") + " ORDER BY " + named + "." + rowid;
    Reads pageReads;
    const bool pages = readsOneTable && !shape.limit &&
                       (shape.order ? sameProgram(db, query, byRowid) : samePlan(db, query, byRowid)) &&
                       prepareNoting(db, walk, texts.page, pageReads) && pageReads.selects == 1 &&
                       pageReads.tables.size() == 1 && sqlite3_bind_parameter_count(walk.get()) == 1 &&
                       sameColumns(walk.get(), 1) && oneSearch(db, texts.page);
    if (!pages) {
        if (!walk.prepare(db, texts.keys))
            return std::string("its rowids cannot be listed (SQLite: ") + sqlite3_errmsg(db) + ")";
        // The rowid SQLite gives last must be the table's.
        const int last = static_cast<int>(m_columns.size());
        const char *from = sqlite3_column_table_name(walk.get(), last);
        const char *schema = sqlite3_column_database_name(walk.get(), last);
        if (!sameColumns(walk.get(), 0, 1) || !from || !schema || !sameNameIgnoringCase(from, table.name.c_str()) ||
            !sameNameIgnoringCase(schema, table.schema.c_str()))
            return "its rowids cannot be listed";
        // The rowids are drawn alone, their query flattened into the query's own, where SQLite plans
        // that as the query itself: the same rows in the same order, without the other columns (an
        // index the query searches then holds all the draw reads).
        const bool alone = samePlan(db, texts.keys, texts.rowids, true);
        if (alone && !walk.prepare(db, texts.rowids))
            return std::string("its rowids cannot be listed (SQLite: ") + sqlite3_errmsg(db) + ")";
        m_keyColumn = alone ? 0 : last;
        if (!keyRows.prepare(db, texts.keyRows) || !keyRange.prepare(db, texts.keyRange) ||
            (checkCondition && !selected.prepare(db, texts.selected)))
            return std::string("its rows cannot be read by their rowids (SQLite: ") + sqlite3_errmsg(db) + ")";
        if (!sameColumns(keyRows.get(), 1) || !sameColumns(keyRange.get(), 1) ||
            (checkCondition && !sameColumns(selected.get(), 1)))
            return "its rows cannot be read by their rowids";
    }
    const std::string prefix = "PRAGMA " + quoteName(table.schema) + ".";
    Statement version, cookie;
    if (!version.prepare(db, prefix + "data_version") || !cookie.prepare(db, prefix + "schema_version"))
        fail("Cannot run the query", db);
    m_walk = pages ? Walk::Pages : Walk::Keyset;
    m_stmt.reset(walk.release());
    m_rowRead.reset(row.release());
    m_readBack.reset(rowAny.release());
    m_keyRows.reset(keyRows.release());
    m_keyRange.reset(keyRange.release());
    m_selected.reset(selected.release());
    m_version.reset(version.release());
    m_checkCondition = checkCondition;
    m_stableRowids = keepsRowids(db, table, rowid);
    if (!m_stableRowids) m_cookie.reset(cookie.release());
    m_target = target;
    m_table = table.name;
    m_rowidName = rowid;
    markOwnColumns(shape, columns);
    return "";
}

// The result columns that are the table's own, as the query names them (directly, or through `*`)
// and as SQLite reports their origin; its rowid among them, under a name no column of the table
// takes.
void Recordset::markOwnColumns(const SelectShape &shape, const std::vector<std::string> &tableColumns) {
    size_t stars = 0;
    for (const SelectItem &item : shape.items)
        stars += item.kind == SelectItem::Star ? 1 : 0;
    const size_t named = shape.items.size() - stars, n = m_columns.size();
    // Each star stands for the same columns of the one table.
    if (n < named || (stars == 0 ? n != named : (n - named) % stars != 0)) return;
    const size_t width = stars == 0 ? 0 : (n - named) / stars;
    size_t i = 0;
    for (const SelectItem &item : shape.items) {
        for (size_t k = 0; k < (item.kind == SelectItem::Star ? width : 1); ++k, ++i) {
            Column &c = m_columns[i];
            const bool ofTable = !c.origin.empty() && sameNameIgnoringCase(c.table.c_str(), m_table.c_str());
            if (item.kind == SelectItem::Star) {
                c.own = ofTable;
            } else if (item.kind == SelectItem::Column) {
                c.rowid = isRowidName(item.name) && !hasColumn(tableColumns, item.name);
                c.own = c.rowid || (ofTable && sameNameIgnoringCase(c.origin.c_str(), item.name.c_str()));
            }
        }
    }
}

// Whether a statement gives the query's columns from its column `first` on, and `extra` more.
bool Recordset::sameColumns(sqlite3_stmt *stmt, int first, int extra) const {
    if (sqlite3_column_count(stmt) != static_cast<int>(m_columns.size()) + first + extra) return false;
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const char *name = sqlite3_column_name(stmt, static_cast<int>(i) + first);
        if (!name || m_columns[i].name != name) return false;
    }
    return true;
}

// Every statement of the walk must still give the columns it began with: another program may have
// changed the table's columns meanwhile, and SQLite then prepares the statement again.
void Recordset::checkColumns(sqlite3_stmt *stmt, int first, int extra) {
    if (sameColumns(stmt, first, extra)) return;
    Close();
    throw DaoException("Cannot read the query's rows: its columns changed during the walk (another program altered "
                       "the table).");
}

// Appends the statement's row, from its column `first` on, to the page's cells. Each cell is taken
// through its value, one call to the statement a cell: the connection serves one thread, so the
// value needs no lock of its own.
void Recordset::appendRow(sqlite3_stmt *stmt, int first) {
    const int end = first + static_cast<int>(m_columns.size());
    for (int i = first; i < end; ++i) {
        sqlite3_value *value = sqlite3_column_value(stmt, i);
        Cell c{0, 0, static_cast<uint8_t>(sqlite3_value_type(value))};
        if (c.type == SQLITE_INTEGER) {
            const int64_t v = sqlite3_value_int64(value);
            std::memcpy(&c.payload, &v, sizeof v);
        } else if (c.type == SQLITE_FLOAT) {
            const double d = sqlite3_value_double(value);
            std::memcpy(&c.payload, &d, sizeof d);
        } else if (c.type == SQLITE_TEXT || c.type == SQLITE_BLOB) {
            const void *p = c.type == SQLITE_TEXT ? static_cast<const void *>(sqlite3_value_text(value))
                                                  : sqlite3_value_blob(value);
            c.length = static_cast<uint32_t>(sqlite3_value_bytes(value));
            c.payload = m_arena.size();
            if (p) m_arena.append(static_cast<const char *>(p), c.length);
        }
        m_cells.push_back(c);
    }
}

void Recordset::clearPage() {
    m_cells.clear();
    m_rowids.clear();
    m_rowKeys.clear();
    m_arena.clear();
    m_rowCount = m_row = 0;
}

void Recordset::readPage() {
    clearPage();
    // A page walk's read whose rows were all passed over (rows its own updates moved ahead) is
    // followed by the next.
    do
        readRows();
    while (m_walk == Walk::Pages && m_rowCount == 0 && !m_lastPage);
}

// The rows of one read of a page (for a page walk, the kPageRows rows SQLite gives from m_nextRowid
// on, less those passed over), or the next page of a read-only walk's steps.
void Recordset::readRows() {
    if (m_lastPage) return;
    sqlite3 *db = m_db->handle();
    sqlite3_stmt *stmt = m_stmt.get();
    const bool pages = m_walk == Walk::Pages;
    const int first = pages ? 1 : 0;
    if (pages) {
        // The walk's page never begins again before this rowid.
        m_movedAhead.erase(m_movedAhead.begin(), m_movedAhead.lower_bound(m_nextRowid));
        sqlite3_bind_int64(stmt, 1, m_nextRowid);
        m_pageChanges = sqlite3_total_changes64(db);
        // The snapshot the page's rows come from is taken at its first step, not before this.
        m_checkedMs = platform::monotonicMs();
    }
    int rc = SQLITE_ROW;
    size_t stepped = 0;
    int64_t last = 0;
    while (m_rowCount < kPageRows && m_arena.size() < kPageBytes && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (stepped++ == 0) {
            checkColumns(stmt, first);
            // Asked inside the page's read: the count of commits this copy reflects.
            if (pages) m_pageVersion = pragmaValue(m_version.get());
        }
        if (pages) {
            const int64_t rowid = last = sqlite3_column_int64(stmt, 0);
            if (m_movedAhead.count(rowid) != 0) continue;
            m_rowids.push_back(rowid);
        }
        appendRow(stmt, first);
        ++m_rowCount;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        const std::string why = sqlite3_errmsg(db);
        Close();
        throw DaoException("Cannot read the query's rows: " + why);
    }
    m_lastPage = rc == SQLITE_DONE;
    if (!pages) return;
    // The read ends with the page: another program may write until the next one. Its rows are
    // selected as the page was read.
    sqlite3_reset(stmt);
    m_selectionChanges = m_pageChanges;
    m_selectionVersion = m_pageVersion;
    checkRenumbering();
    // Rows passed over count in the page's LIMIT: the table ends only before it is reached.
    m_lastPage = (m_lastPage && stepped < kPageRows) || stepped == 0 || last == INT64_MAX;
    if (!m_lastPage) m_nextRowid = last + 1;
}

// The keyset: the query's rowids in its order, read once, after which its statement goes. Its
// rows are the query's one draw of them.
void Recordset::readKeys() {
    sqlite3_stmt *stmt = m_stmt.get();
    m_selectionChanges = sqlite3_total_changes64(m_db->handle());
    m_selectionMs = platform::monotonicMs();
    m_selectionCostMs = 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (m_keys.empty()) {
            // Drawn alone, the rowids have no columns to compare; each page compares its own.
            if (m_keyColumn > 0) checkColumns(stmt, 0, 1);
            // Asked inside the keyset's read: the count of commits its selection reflects.
            m_selectionVersion = pragmaValue(m_version.get());
        }
        m_keys.push_back(sqlite3_column_int64(stmt, m_keyColumn));
    }
    if (rc != SQLITE_DONE) {
        const std::string why = sqlite3_errmsg(m_db->handle());
        Close();
        throw DaoException("Cannot read the query's rows: " + why);
    }
    m_stmt.reset();
    m_pageVersion = m_selectionVersion;
}

// The page of the keyset's rows from its key `from` on: batches of keys are read until one gives a
// row or the keys end.
void Recordset::readKeyPage(size_t from) {
    clearPage();
    for (m_keyEnd = from; m_rowCount == 0 && m_keyEnd < m_keys.size();)
        readKeyBatch(m_keyEnd);
    checkRenumbering();
}

// The rows of the kPageRows keys from `from` on (fewer when their text and bytes pass kPageBytes), in
// one read by their rowids, in the keyset's order; the keys' selection tested again first when that
// is due.
void Recordset::readKeyBatch(size_t from) {
    bool tested = selectionDue();
    if (tested) testSelection(from);
    size_t count = std::min(kPageRows, m_keys.size() - from);
    for (KeyRead read; (read = readKeysOnce(from, count, !tested)) != KeyRead::Done;) {
        if (read == KeyRead::Fewer) {
            count /= 2;
            continue;
        }
        testSelection(from);
        tested = true;
        count = std::min(kPageRows, m_keys.size() - from);
    }
    m_keyEnd = from + count;
    putInKeyOrder(from);
}

// One read of the rows of `count` keys from `from` on, as SQLite finds them; whether the keys must
// be read again, once their selection is tested (a commit by another program found inside the read
// made it due, where it may be) or fewer of them.
Recordset::KeyRead Recordset::readKeysOnce(size_t from, size_t count, bool mayTest) {
    sqlite3 *db = m_db->handle();
    clearPage();
    const auto first = m_keys.begin() + static_cast<std::ptrdiff_t>(from);
    m_batch.assign(first, first + static_cast<std::ptrdiff_t>(count));
    std::sort(m_batch.begin(), m_batch.end());
    // Keys whose rowids lie close together are read as one range, a search and steps over the rows
    // between them, rather than looked up one by one (after SQLite sorted them into a list of its own).
    const uint64_t span = static_cast<uint64_t>(m_batch.back()) - static_cast<uint64_t>(m_batch.front());
    const bool range = span / kRangeSpan < count;
    sqlite3_stmt *stmt = (range ? m_keyRange : m_keyRows).get();
    if (range) {
        sqlite3_bind_int64(stmt, 1, m_batch.front());
        sqlite3_bind_int64(stmt, 2, m_batch.back());
    } else {
        sqlite3_clear_bindings(stmt);
        for (size_t i = 0; i < count; ++i)
            sqlite3_bind_int64(stmt, static_cast<int>(i) + 1, m_batch[i]);
    }
    m_pageChanges = sqlite3_total_changes64(db);
    m_checkedMs = platform::monotonicMs();
    KeyRead read = KeyRead::Done;
    int rc = SQLITE_DONE;
    for (bool firstRow = true; read == KeyRead::Done && (rc = sqlite3_step(stmt)) == SQLITE_ROW; firstRow = false) {
        if (firstRow) {
            checkColumns(stmt, 1);
            m_pageVersion = pragmaValue(m_version.get());
            if (mayTest && selectionDue()) {
                read = KeyRead::Tested;
                break;
            }
        }
        const int64_t rowid = sqlite3_column_int64(stmt, 0);
        if (range && !std::binary_search(m_batch.begin(), m_batch.end(), rowid)) continue;
        m_rowids.push_back(rowid);
        appendRow(stmt, 1);
        if (++m_rowCount < count && m_arena.size() > kPageBytes) read = KeyRead::Fewer;
    }
    const std::string why = sqlite3_errmsg(db);
    sqlite3_reset(stmt);
    if (read == KeyRead::Done && rc != SQLITE_DONE) {
        Close();
        throw DaoException("Cannot read the query's rows: " + why);
    }
    return read;
}

// Whether the keys' selection is to be tested again: the query's condition gives one answer for
// one database, this database or another program (as far as the last read saw) wrote since it was
// last tested, and that test is kFreshMs old and at least as old as it took, so that beside a
// program that writes all the time, testing takes at most about half of the walk.
bool Recordset::selectionDue() const {
    if (!m_checkCondition ||
        (sqlite3_total_changes64(m_db->handle()) == m_selectionChanges && m_pageVersion == m_selectionVersion))
        return false;
    return platform::monotonicMs() - m_selectionMs >= std::max(kFreshMs, m_selectionCostMs);
}

// Tests the query's condition again for the keys from `from` on, in one statement over the table
// (its subqueries and views computed once): a key whose row it no longer selects, or that is gone,
// leaves the keyset.
void Recordset::testSelection(size_t from) {
    sqlite3 *db = m_db->handle();
    sqlite3_stmt *stmt = m_selected.get();
    const uint64_t start = platform::monotonicMs();
    m_selectionChanges = sqlite3_total_changes64(db);
    std::vector<int64_t> selected;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Asked inside the test's read: the count of commits the selection reflects.
        if (selected.empty()) m_selectionVersion = pragmaValue(m_version.get());
        selected.push_back(sqlite3_column_int64(stmt, 0));
    }
    const std::string why = sqlite3_errmsg(db);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) {
        Close();
        throw DaoException("Cannot read the query's rows: " + why);
    }
    if (selected.empty()) m_selectionVersion = pragmaValue(m_version.get());
    std::sort(selected.begin(), selected.end());
    const auto gone =
        std::remove_if(m_keys.begin() + static_cast<std::ptrdiff_t>(from), m_keys.end(),
                       [&selected](int64_t key) { return !std::binary_search(selected.begin(), selected.end(), key); });
    m_keys.erase(gone, m_keys.end());
    m_pageVersion = m_selectionVersion;
    m_selectionMs = platform::monotonicMs();
    m_selectionCostMs = m_selectionMs - start;
}

// The rows read, in the keyset's order from key `from` to m_keyEnd, each with its key; a key without
// a row is passed over.
void Recordset::putInKeyOrder(size_t from) {
    std::vector<size_t> byRowid(m_rowCount);
    std::iota(byRowid.begin(), byRowid.end(), size_t{0});
    std::sort(byRowid.begin(), byRowid.end(), [this](size_t a, size_t b) { return m_rowids[a] < m_rowids[b]; });
    const size_t width = m_columns.size();
    std::vector<Cell> cells;
    std::vector<int64_t> rowids;
    cells.reserve(m_cells.size());
    rowids.reserve(m_rowCount);
    for (size_t k = from; k < m_keyEnd; ++k) {
        const auto at = std::lower_bound(byRowid.begin(), byRowid.end(), m_keys[k],
                                         [this](size_t row, int64_t key) { return m_rowids[row] < key; });
        if (at == byRowid.end() || m_rowids[*at] != m_keys[k]) continue;
        const auto first = m_cells.begin() + static_cast<std::ptrdiff_t>(*at * width);
        cells.insert(cells.end(), first, first + static_cast<std::ptrdiff_t>(width));
        rowids.push_back(m_keys[k]);
        m_rowKeys.push_back(k);
    }
    m_cells.swap(cells);
    m_rowids.swap(rowids);
    m_rowCount = m_rowids.size();
}

// Reads one row by its rowid into the current record, or as the page's only one when it has none;
// false when the statement gives no row.
bool Recordset::readRow(sqlite3_stmt *stmt, int64_t rowid, const char *failure) {
    sqlite3_bind_int64(stmt, 1, rowid);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        checkColumns(stmt, 1);
        const size_t end = m_cells.size();
        appendRow(stmt, 1);
        if (m_row < m_rowCount) {
            std::copy(m_cells.begin() + static_cast<std::ptrdiff_t>(end), m_cells.end(),
                      m_cells.begin() + static_cast<std::ptrdiff_t>(m_row * m_columns.size()));
            m_cells.resize(end);
            m_rowids[m_row] = rowid;
        } else {
            m_rowids.push_back(rowid);
            ++m_rowCount;
        }
    }
    const std::string why = sqlite3_errmsg(m_db->handle());
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        Close();
        throw DaoException(failure + why);
    }
    return rc == SQLITE_ROW;
}

// A pragma's value (the count of other programs' commits, the schema's cookie); -1 when it cannot be
// had, which no value read before matches.
int64_t Recordset::pragmaValue(sqlite3_stmt *stmt) {
    const int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_reset(stmt);
    return value;
}

// A table without an INTEGER PRIMARY KEY keeps its rowids only while the schema stays: a VACUUM,
// which renumbers its rows, moves the schema's cookie. Rows read after that may be other rows, so
// the walk ends rather than skip or repeat them.
void Recordset::checkRenumbering() {
    if (m_stableRowids || pragmaValue(m_cookie.get()) == m_cookieValue) return;
    const std::string table = m_table;
    Close();
    throw DaoException("Cannot read the query's rows: the rows of " + table +
                       " may have been renumbered during the walk (the database's schema changed, as a VACUUM "
                       "changes it, and the table has no INTEGER PRIMARY KEY to keep its rowids).");
}

// Whether the page's copy of the rows ahead may differ from the database: this database wrote since
// it was read (an update, a trigger, another recordset), or, once its snapshot is kFreshMs old,
// another program committed.
bool Recordset::pageOutdated() {
    if (sqlite3_total_changes64(m_db->handle()) != m_pageChanges) return true;
    const uint64_t now = platform::monotonicMs();
    if (now - m_checkedMs < kFreshMs) return false;
    if (pragmaValue(m_version.get()) != m_pageVersion) return true;
    m_checkedMs = now;
    return false;
}

// A page's row is handed over as the database holds it: when the page's copy may be outdated, the
// page is read again from this row on, which passes over it when it is gone or no longer selected.
void Recordset::refreshIfOutdated() {
    if (m_walk == Walk::Steps || m_row >= m_rowCount) return;
    if (pageOutdated()) {
        if (m_walk == Walk::Keyset) {
            readKeyPage(m_rowKeys[m_row]);
        } else {
            m_nextRowid = m_rowids[m_row];
            m_lastPage = false;
            readPage();
        }
    }
    if (m_walk == Walk::Keyset) passUnselectedRows();
}

// A keyset page read after this database or another program wrote since the keys' selection was
// last tested may hold values that the condition no longer selects: each of its rows is then read
// again with the condition (one lookup, as RefreshCurrent makes) before it is handed, and passed
// over when the condition no longer selects it.
void Recordset::passUnselectedRows() {
    while (m_row < m_rowCount && m_checkCondition &&
           (m_pageChanges != m_selectionChanges || m_pageVersion != m_selectionVersion)) {
        if (readRow(m_rowRead.get(), m_rowids[m_row], "Cannot read the query's rows: ")) return;
        if (++m_row == m_rowCount) readKeyPage(m_keyEnd);
    }
}

void Recordset::Close() {
    m_stmt.reset();
    m_rowRead.reset();
    m_readBack.reset();
    m_keyRows.reset();
    m_keyRange.reset();
    m_selected.reset();
    m_version.reset();
    m_cookie.reset();
    m_open = m_editing = m_lastPage = false;
    m_walk = Walk::Steps;
    m_stableRowids = true;
    m_checkCondition = false;
    m_target.clear();
    m_table.clear();
    m_rowidName.clear();
    m_readOnlyWhy.clear();
    m_columns.clear();
    m_keys.clear();
    m_keyEnd = 0;
    m_movedAhead.clear();
    m_edits.clear();
    clearPage();
}

void Recordset::MoveNext() {
    if (IsEOF()) throw DaoException("No current record.");
    m_editing = false;
    m_edits.clear();
    if (++m_row == m_rowCount) {
        if (m_walk == Walk::Keyset)
            readKeyPage(m_keyEnd);
        else
            readPage();
    }
    refreshIfOutdated();
}

bool Recordset::RefreshCurrent() {
    if (IsEOF()) throw DaoException("No current record.");
    if (m_walk == Walk::Steps) throw DaoException("The record cannot be read again: " + m_readOnlyWhy + ".");
    m_editing = false;
    m_edits.clear();
    const bool selected =
        readRow((m_checkCondition ? m_rowRead : m_readBack).get(), m_rowids[m_row], "Cannot read the record again: ");
    checkRenumbering();
    return selected;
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

// The name an UPDATE gives the column: the real rowid through the name that reaches it (a column of
// the table may be called rowid), any other by its own.
std::string Recordset::fieldName(const Column &c) const {
    return c.rowid ? m_rowidName : quoteName(c.origin);
}

void Recordset::SetFieldValue(const char *name, const Variant &value) {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    const size_t column = columnIndex(name);
    if (!m_columns[column].own) throw DaoException(std::string("The field cannot be updated: ") + name);
    m_edits.emplace_back(column, value);
}

void Recordset::Update() {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    if (!m_edits.empty()) storeEdits();
    m_editing = false;
    m_edits.clear();
}

// Inside the update's transaction: the rowid still names the row that was read (no renumbering),
// it holds every value of the table's columns that was last read of it, and the query's condition
// still selects it. The condition is tested only once this database or another program has written
// since the row's selection was read or last tested, and then once for the row (its subqueries
// once): only testing it inside the transaction tells whether a write took the row out of the query.
bool Recordset::stillAsRead() {
    if (!m_stableRowids && pragmaValue(m_cookie.get()) != m_cookieValue) return false;
    const int64_t rowid = m_rowids[m_row];
    sqlite3_stmt *stmt = m_readBack.get();
    sqlite3_bind_int64(stmt, 1, rowid);
    const int rc = sqlite3_step(stmt);
    bool same = rc == SQLITE_ROW && sameColumns(stmt, 1);
    for (size_t i = 0; same && i < m_columns.size(); ++i)
        if (m_columns[i].own && !m_columns[i].rowid) same = sameCell(stmt, static_cast<int>(i) + 1, cell(m_row, i));
    const std::string why = sqlite3_errmsg(m_db->handle());
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw DaoException("Cannot update the record: " + why);
    return same && (!selectionMayDiffer() || stillSelected(rowid));
}

// Whether the query's condition may select otherwise now than when the rows' selection was last
// made: it gives one answer for one database, and this database or another program wrote since.
bool Recordset::selectionMayDiffer() {
    return m_checkCondition && (sqlite3_total_changes64(m_db->handle()) != m_selectionChanges ||
                                pragmaValue(m_version.get()) != m_selectionVersion);
}

bool Recordset::stillSelected(int64_t rowid) {
    sqlite3_stmt *stmt = m_rowRead.get();
    sqlite3_bind_int64(stmt, 1, rowid);
    const int rc = sqlite3_step(stmt);
    const std::string why = sqlite3_errmsg(m_db->handle());
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw DaoException("Cannot update the record: " + why);
    return rc == SQLITE_ROW;
}

// The edits, as one UPDATE of the row's rowid in a transaction that first finds the row as it was
// read; then the record shows what the database holds for it.
void Recordset::storeEdits() {
    sqlite3 *db = m_db->handle();
    std::string sql = "UPDATE " + m_target + " SET ";
    for (size_t i = 0; i < m_edits.size(); ++i)
        sql += (i ? "," : "") + fieldName(m_columns[m_edits[i].first]) + "=?";
    sql += " WHERE " + m_rowidName + "=? RETURNING " + m_rowidName;
    Statement stmt;
    if (!stmt.prepare(db, sql)) fail("Cannot update the record", db);
    if (m_db->transactionLost())
        throw DaoException("Cannot update the record: the database rolled back the transaction it was to join.");
    WriteTransaction transaction(db);
    if (!transaction.begun()) fail("Cannot update the record", db);
    if (!stillAsRead())
        throw DaoException("Cannot update the record: it is no longer the row that was read (it changed, moved, went "
                           "away or left the query since).",
                           true);
    int index = 0;
    for (const auto &edit : m_edits)
        bindValue(stmt.get(), ++index, edit.second);
    sqlite3_bind_int64(stmt.get(), ++index, m_rowids[m_row]);
    int rc = sqlite3_step(stmt.get());
    const int64_t rowid = rc == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : 0;
    if (rc == SQLITE_ROW) rc = sqlite3_step(stmt.get());
    if ((rc & 0xff) == SQLITE_CONSTRAINT)
        throw DaoException(std::string("Cannot update the record: ") + sqlite3_errmsg(db), true);
    if (rc != SQLITE_DONE || !transaction.commit()) fail("Cannot update the record", db);
    // A row the edit moved ahead of a page walk (its INTEGER PRIMARY KEY raised) is not met again.
    if (m_walk == Walk::Pages && rowid > m_rowids[m_row]) m_movedAhead.insert(rowid);
    readRow(m_readBack.get(), rowid, "The record was updated, but cannot be read again: ");
}

bool Recordset::sameCell(sqlite3_stmt *stmt, int index, const Cell &c) const {
    if (sqlite3_column_type(stmt, index) != c.type) return false;
    switch (c.type) {
    case SQLITE_INTEGER: {
        const int64_t v = sqlite3_column_int64(stmt, index);
        return std::memcmp(&v, &c.payload, sizeof v) == 0;
    }
    case SQLITE_FLOAT: {
        double d;
        std::memcpy(&d, &c.payload, sizeof d);
        return sqlite3_column_double(stmt, index) == d;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        const void *p = c.type == SQLITE_TEXT ? static_cast<const void *>(sqlite3_column_text(stmt, index))
                                              : sqlite3_column_blob(stmt, index);
        return static_cast<uint32_t>(sqlite3_column_bytes(stmt, index)) == c.length &&
               (c.length == 0 || std::memcmp(p, m_arena.data() + c.payload, c.length) == 0);
    }
    default:
        return true;
    }
}

} // namespace dao
} // namespace platform
