#include "platform/dao/dao.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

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

// ---- the text of a query ----

// A token of a query: a bare word (keyword or name), a quoted name, a literal or one symbol, with
// the number of parentheses around it. Comments and spaces are no tokens. It only finds where the
// page's bound goes: SQLite judges the page that results.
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
// window functions), and the tables and views it names itself (a view's own tables are not its).
struct Reads {
    bool seen = false;
    bool select = false;
    int selects = 0;
    std::vector<std::pair<std::string, std::string>> tables; // schema (may be empty) and name
};

int noteRead(void *arg, int action, const char *table, const char *, const char *schema, const char *inner) {
    Reads &r = *static_cast<Reads *>(arg);
    if (!r.seen) r.select = action == SQLITE_SELECT;
    r.seen = true;
    if (action == SQLITE_SELECT) ++r.selects;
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

// The name that reaches a table's rowid (its columns may take rowid, oid and _rowid_ for themselves),
// or an empty text when none does.
std::string rowidNameOf(sqlite3 *db, const TableFacts &table) {
    Statement columns;
    if (!columns.prepare(db, "SELECT 1 FROM pragma_table_xinfo(?1, ?2) WHERE name=?3 COLLATE NOCASE")) return "";
    for (const char *rowid : {"rowid", "oid", "_rowid_"}) {
        sqlite3_reset(columns.get());
        sqlite3_bind_text(columns.get(), 1, table.name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(columns.get(), 2, table.schema.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(columns.get(), 3, rowid, -1, SQLITE_STATIC);
        if (sqlite3_step(columns.get()) == SQLITE_DONE) return rowid;
    }
    return "";
}

// Why a query whose reads SQLite reported cannot be read in pages of one table's rows, or an empty
// text and that table with the name that reaches its rowid.
std::string tableRefusal(sqlite3 *db, const Reads &reads, TableFacts &table, std::string &rowidName) {
    std::vector<TableFacts> named;
    for (const auto &t : reads.tables) {
        TableFacts facts;
        if (!describeTable(db, t.first, t.second, facts)) facts = {t.first, t.second, "", false};
        if (facts.type == "view")
            return "its query reads the view " + facts.name + ", whose rows are not one table's rows";
        named.push_back(facts);
    }
    if (named.size() > 1) {
        std::string list;
        for (const TableFacts &t : named)
            list += (list.empty() ? "" : ", ") + t.name;
        return "its query reads several tables (" + list + ")";
    }
    if (reads.selects > 1)
        return "its query holds more than one SELECT (a subquery, a compound or WITH query, or a window function)";
    if (named.empty()) return "its query reads no table";
    table = named.front();
    if (table.type == "virtual") return "its query reads " + table.name + ", a virtual table";
    if (table.type != "table") return "its query reads " + table.name + ", which is not a table";
    if (table.withoutRowid) return "its query reads " + table.name + ", a table WITHOUT ROWID";
    rowidName = rowidNameOf(db, table);
    if (rowidName.empty()) return "the columns of " + table.name + " hide its rowid";
    return "";
}

// The texts of a page and of one row by its rowid: the query with the rowid as a first column,
// bounded (its own condition kept whole in parentheses) and ordered by it. Empty when the query's
// text does not begin with SELECT.
struct PageTexts {
    std::string page;
    std::string row;
};

PageTexts pageTexts(std::string query, const std::string &rowid) {
    // A comment the query leaves open would swallow the bound.
    if (!sqlite3_complete((query + "\n;").c_str())) query += "*/";
    const std::vector<SqlToken> t = sqlTokens(query);
    if (t.empty() || !isWord(query, t[0], "SELECT")) return {};
    const size_t columns = t.size() > 1 && isWord(query, t[1], "ALL") ? 1 : 0;
    const size_t columnsAt = t[columns].at + t[columns].size;
    size_t where = 0;
    while (where < t.size() && !(t[where].depth == 0 && isWord(query, t[where], "WHERE")))
        ++where;
    const std::string bound = rowid + ">=?1";
    const std::string order = "\n) ORDER BY 1 LIMIT " + std::to_string(Recordset::kPageRows);
    std::string head = query.substr(0, columnsAt) + " " + rowid + "," + query.substr(columnsAt);
    if (where == t.size()) {
        head += "\n";
        return {head + "WHERE (" + bound + order, head + "WHERE " + rowid + "=?1"};
    }
    const size_t whereAt = t[where].at + rowid.size() + 2, condAt = whereAt + t[where].size;
    return {head.substr(0, condAt) + " " + bound + " AND (" + head.substr(condAt) + order,
            head.substr(0, whereAt) + "WHERE " + rowid + "=?1"};
}

// Why SQLite's plan for a page is not one search of the table without a sort (a page planned
// otherwise reads or sorts every remaining row again), or an empty text.
std::string planRefusal(sqlite3 *db, const std::string &page) {
    Statement plan;
    if (!plan.prepare(db, "EXPLAIN QUERY PLAN " + page))
        return std::string("its pages cannot be planned: ") + sqlite3_errmsg(db);
    std::vector<std::string> steps;
    while (sqlite3_step(plan.get()) == SQLITE_ROW)
        steps.push_back(textColumn(plan.get(), 3));
    if (steps.size() == 1 && steps[0].rfind("SEARCH ", 0) == 0) return "";
    std::string list;
    for (const std::string &s : steps)
        list += (list.empty() ? "" : "; ") + s;
    return "its rows cannot be read a page at a time in rowid order (SQLite's plan for a page: " + list + ")";
}

// Which columns of a statement's rows SQLite fills with a rowid: those its program writes last with
// a Rowid or IdxRowid instruction before it gives the row.
std::vector<bool> rowidColumns(sqlite3 *db, const std::string &sql, size_t columns) {
    std::vector<bool> out(columns, false);
    Statement program;
    if (!program.prepare(db, "EXPLAIN " + sql)) return out;
    std::vector<std::pair<int, bool>> written; // register, last written with a rowid
    auto mark = [&written](int reg, bool rowid) {
        for (auto &w : written)
            if (w.first == reg) {
                w.second = rowid;
                return;
            }
        written.emplace_back(reg, rowid);
    };
    while (sqlite3_step(program.get()) == SQLITE_ROW) {
        const std::string op = textColumn(program.get(), 1);
        const int p1 = sqlite3_column_int(program.get(), 2), p2 = sqlite3_column_int(program.get(), 3);
        if (op == "Rowid" || op == "IdxRowid") mark(p2, true);
        if (op == "Column") mark(sqlite3_column_int(program.get(), 4), false);
        if (op != "ResultRow") continue;
        for (size_t k = 0; k < columns && static_cast<int>(k) < p2; ++k)
            for (const auto &w : written)
                if (w.first == p1 + static_cast<int>(k)) out[k] = w.second;
        break;
    }
    return out;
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
        m_columns.push_back({name ? name : "", table ? table : "", origin ? origin : "", false});
    }
    TableFacts table;
    std::string rowidName;
    m_readOnlyWhy =
        sqlite3_stmt_isexplain(stmt.get()) ? "its query is an EXPLAIN" : tableRefusal(db, reads, table, rowidName);
    if (m_readOnlyWhy.empty()) m_readOnlyWhy = planPages(query, table.schema, table.name, rowidName);
    if (m_readOnlyWhy.empty()) {
        m_walk = Walk::Pages;
    } else {
        m_stmt.reset(stmt.release());
    }
    m_nextRowid = INT64_MIN; // a rowid may be negative
    m_open = true;
    readPage();
}

// A query that reads one rowid table is read in pages when SQLite takes the page for what the query
// asks (the same columns from the same table, one SELECT), plans each page as one search without a
// sort, and gives no row for none (no aggregate); the first column of a page is the rowid. Returns
// why not, or an empty text with the page's statements prepared.
std::string Recordset::planPages(const std::string &query, const std::string &schema, const std::string &table,
                                 const std::string &rowidName) {
    sqlite3 *db = m_db->handle();
    const PageTexts texts = pageTexts(query, rowidName);
    if (texts.page.empty()) return "its query does not begin with SELECT";
    Statement page;
    Reads reads;
    if (!prepareNoting(db, page, texts.page, reads))
        return std::string("its query cannot take a rowid bound for its pages (SQLite: ") + sqlite3_errmsg(db) +
               "; DISTINCT, GROUP BY, ORDER BY, LIMIT and WINDOW take none)";
    if (reads.selects != 1 || reads.tables.size() != 1 || sqlite3_bind_parameter_count(page.get()) != 1 ||
        static_cast<size_t>(sqlite3_column_count(page.get())) != m_columns.size() + 1)
        return "its query cannot be read a page at a time in rowid order";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        const char *name = sqlite3_column_name(page.get(), static_cast<int>(i + 1));
        if (!name || m_columns[i].name != name) return "its query cannot be read a page at a time in rowid order";
    }
    const std::string plan = planRefusal(db, texts.page);
    if (!plan.empty()) return plan;
    // An aggregate gives one row even from no rows; a rowid is never at or above a blob.
    sqlite3_bind_zeroblob(page.get(), 1, 0);
    const int probe = sqlite3_step(page.get());
    sqlite3_reset(page.get());
    if (probe == SQLITE_ROW) return "its query computes aggregates, not a table's rows";
    const std::vector<bool> rowids = rowidColumns(db, texts.page, m_columns.size() + 1);
    if (!rowids[0]) return "its query cannot be read a page at a time in rowid order";
    for (size_t i = 0; i < m_columns.size(); ++i)
        m_columns[i].rowid = rowids[i + 1];
    Statement row, version;
    if (!row.prepare(db, texts.row) || sqlite3_column_count(row.get()) != sqlite3_column_count(page.get()))
        return std::string("its rows cannot be read again one by one (SQLite: ") + sqlite3_errmsg(db) + ")";
    if (!version.prepare(db, "PRAGMA " + quoteName(schema) + ".data_version")) fail("Cannot run the query", db);
    m_stmt.reset(page.release());
    m_readBack.reset(row.release());
    m_version.reset(version.release());
    m_target = quoteName(schema) + "." + quoteName(table);
    m_table = table;
    m_rowidName = rowidName;
    return "";
}

// Every page's statement must still give the columns the walk began with: another program may have
// changed the table's columns between two pages, and SQLite then prepares the page again.
void Recordset::checkColumns(sqlite3_stmt *stmt, int first) {
    bool same = sqlite3_column_count(stmt) == static_cast<int>(m_columns.size()) + first;
    for (size_t i = 0; same && i < m_columns.size(); ++i) {
        const char *name = sqlite3_column_name(stmt, static_cast<int>(i) + first);
        same = name && m_columns[i].name == name;
    }
    if (same) return;
    Close();
    throw DaoException("Cannot read the query's rows: its columns changed during the walk (another program altered "
                       "the table).");
}

// Appends the statement's row, from its column `first` on, to the page's cells.
void Recordset::appendRow(sqlite3_stmt *stmt, int first) {
    const int end = first + static_cast<int>(m_columns.size());
    for (int i = first; i < end; ++i) {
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
}

void Recordset::readPage() {
    m_cells.clear();
    m_rowids.clear();
    m_arena.clear();
    m_rowCount = m_row = 0;
    if (m_lastPage) return;
    sqlite3 *db = m_db->handle();
    sqlite3_stmt *stmt = m_stmt.get();
    const bool pages = m_walk == Walk::Pages;
    const int first = pages ? 1 : 0;
    if (pages) {
        sqlite3_bind_int64(stmt, 1, m_nextRowid);
        m_pageChanges = sqlite3_total_changes64(db);
    }
    int rc = SQLITE_ROW;
    while (m_rowCount < kPageRows && m_arena.size() < kPageBytes && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (m_rowCount == 0) {
            checkColumns(stmt, first);
            // Asked inside the page's read: the count of commits this copy reflects.
            if (pages) m_pageVersion = dataVersion();
        }
        if (pages) m_rowids.push_back(sqlite3_column_int64(stmt, 0));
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
    // The read ends with the page: another program may write until the next one.
    sqlite3_reset(stmt);
    m_checkedMs = platform::monotonicMs();
    if (m_rowCount == 0 || m_rowids.back() == INT64_MAX)
        m_lastPage = true;
    else
        m_nextRowid = m_rowids.back() + 1;
}

// SQLite's count of the commits other programs made to the table's database; -1 when it cannot be
// had, which no copy matches.
int64_t Recordset::dataVersion() {
    sqlite3_stmt *stmt = m_version.get();
    const int64_t version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_reset(stmt);
    return version;
}

// Whether the page's copy of the rows ahead may differ from the database: this database wrote since
// it was read (an update, a trigger, another recordset), or, once the copy is kFreshMs old, another
// program committed.
bool Recordset::pageOutdated() {
    if (sqlite3_total_changes64(m_db->handle()) != m_pageChanges) return true;
    const uint64_t now = platform::monotonicMs();
    if (now - m_checkedMs < kFreshMs) return false;
    if (dataVersion() != m_pageVersion) return true;
    m_checkedMs = now;
    return false;
}

void Recordset::Close() {
    m_stmt.reset();
    m_readBack.reset();
    m_version.reset();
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

// A dynaset's row is read as the walk reaches it: when the page's copy may be outdated, the page is
// read again from this row on, which passes over it when it is gone or no longer selected.
void Recordset::MoveNext() {
    if (IsEOF()) throw DaoException("No current record.");
    m_editing = false;
    m_edits.clear();
    if (++m_row == m_rowCount) {
        readPage();
    } else if (m_walk == Walk::Pages && pageOutdated()) {
        m_nextRowid = m_rowids[m_row];
        m_lastPage = false;
        readPage();
    }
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
    if (m_walk != Walk::Pages) throw DaoException("The recordset cannot be updated: " + m_readOnlyWhy + ".");
    m_editing = true;
    m_edits.clear();
}

bool Recordset::ofTable(const Column &c) const {
    return !c.origin.empty() && sameNameIgnoringCase(c.table.c_str(), m_table.c_str());
}

// The name an UPDATE gives the column: the real rowid through the name that reaches it (a column of
// the table may be called rowid), any other by its own.
std::string Recordset::fieldName(const Column &c) const {
    return c.rowid ? m_rowidName : quoteName(c.origin);
}

void Recordset::SetFieldValue(const char *name, const Variant &value) {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    const size_t column = columnIndex(name);
    if (!ofTable(m_columns[column])) throw DaoException(std::string("The field cannot be updated: ") + name);
    m_edits.emplace_back(column, value);
}

// The row is written only while it still holds every value of the table's columns that was last
// read of it: its rowid alone may by now name another row (a VACUUM renumbers a table without an
// INTEGER PRIMARY KEY), or the row may have changed since.
void Recordset::Update() {
    if (!m_editing) throw DaoException("Update or CancelUpdate without AddNew or Edit.");
    if (!m_edits.empty()) {
        std::string sql = "UPDATE " + m_target + " SET ";
        for (size_t i = 0; i < m_edits.size(); ++i)
            sql += (i ? "," : "") + fieldName(m_columns[m_edits[i].first]) + "=?";
        sql += " WHERE " + m_rowidName + "=?";
        for (const Column &c : m_columns)
            if (ofTable(c) && !c.rowid) sql += " AND " + fieldName(c) + " IS ? COLLATE BINARY";
        sql += " RETURNING " + m_rowidName;
        Statement stmt;
        sqlite3 *db = m_db->handle();
        if (!stmt.prepare(db, sql)) fail("Cannot update the record", db);
        int index = 0;
        for (const auto &edit : m_edits)
            bindValue(stmt.get(), ++index, edit.second);
        sqlite3_bind_int64(stmt.get(), ++index, m_rowids[m_row]);
        for (size_t i = 0; i < m_columns.size(); ++i)
            if (ofTable(m_columns[i]) && !m_columns[i].rowid) bindCell(stmt.get(), ++index, cell(m_row, i));
        int rc = sqlite3_step(stmt.get());
        const bool written = rc == SQLITE_ROW;
        const int64_t rowid = written ? sqlite3_column_int64(stmt.get(), 0) : 0;
        if (written) rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_DONE) fail("Cannot update the record", db);
        if (!written)
            throw DaoException("Cannot update the record: it is no longer the row that was read (it changed, moved or "
                               "went away since).");
        readBack(rowid);
    }
    m_editing = false;
    m_edits.clear();
}

// The current record shows what the database holds for it after an update: what was written, what
// triggers and generated columns made of it, under every name the query gives it.
void Recordset::readBack(int64_t rowid) {
    sqlite3_stmt *stmt = m_readBack.get();
    sqlite3_bind_int64(stmt, 1, rowid);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
        checkColumns(stmt, 1);
        const size_t end = m_cells.size();
        appendRow(stmt, 1);
        std::copy(m_cells.begin() + static_cast<std::ptrdiff_t>(end), m_cells.end(),
                  m_cells.begin() + static_cast<std::ptrdiff_t>(m_row * m_columns.size()));
        m_cells.resize(end);
        m_rowids[m_row] = rowid;
    }
    const std::string why = sqlite3_errmsg(m_db->handle());
    sqlite3_reset(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        throw DaoException("The record was updated, but cannot be read again: " + why);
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

} // namespace dao
} // namespace platform
