#include "platform/dao/sqltext.h"

#include <sqlite3.h>

#include <cstring>
#include <initializer_list>

#include "platform/dao/dao.h"

namespace platform {
namespace dao {

namespace {

bool isNameChar(char c) {
    const unsigned char b = static_cast<unsigned char>(c);
    return b >= 0x80 || b == '_' || b == '$' || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
}

// The end of a quoted text that starts at `at` (a doubled closing quote inside is part of it), or
// npos when it is not closed.
size_t quotedEnd(const std::string &sql, size_t at) {
    const char close = sql[at] == '[' ? ']' : sql[at];
    for (size_t i = at + 1; i < sql.size(); ++i) {
        if (sql[i] != close) continue;
        if (close == ']' || i + 1 == sql.size() || sql[i + 1] != close) return i + 1;
        ++i;
    }
    return std::string::npos;
}

bool isAnyWord(const std::string &sql, const SqlToken &t, std::initializer_list<const char *> words) {
    for (const char *w : words)
        if (isWord(sql, t, w)) return true;
    return false;
}

bool isNameToken(const SqlToken &t) {
    return t.kind == SqlToken::Word || t.kind == SqlToken::Name;
}

// A name of a table or an alias in a FROM clause, or of a window: bare, quoted, or a text literal,
// which SQLite reads there as a name (the Jet translation turns a double-quoted name into one).
bool isTableName(const std::string &sql, const SqlToken &t) {
    return isNameToken(t) || (t.kind == SqlToken::Literal && sql[t.at] == '\'');
}

// A name as SQLite reads it: without its quotes, a doubled quote inside being one.
std::string unquoted(const std::string &sql, const SqlToken &t) {
    if (t.kind == SqlToken::Word || (t.kind == SqlToken::Literal && sql[t.at] != '\'')) return sql.substr(t.at, t.size);
    const char close = sql[t.at] == '[' ? ']' : sql[t.at];
    std::string out;
    for (size_t i = t.at + 1; i + 1 < t.at + t.size; ++i) {
        out += sql[i];
        if (sql[i] == close) ++i;
    }
    return out;
}

// A WINDOW clause at k: `WINDOW name AS (...)`. A column may be named window, so the word alone is
// not one.
bool isWindowClause(const std::string &sql, const std::vector<SqlToken> &t, size_t k) {
    return t[k].depth == 0 && isWord(sql, t[k], "WINDOW") && k + 2 < t.size() && isTableName(sql, t[k + 1]) &&
           isWord(sql, t[k + 2], "AS");
}

// The words that end a SELECT's FROM clause or condition.
bool isClause(const std::string &sql, const std::vector<SqlToken> &t, size_t k) {
    return (t[k].depth == 0 &&
            (isSymbol(sql, t[k], ';') ||
             isAnyWord(sql, t[k], {"WHERE", "GROUP", "HAVING", "ORDER", "LIMIT", "UNION", "EXCEPT", "INTERSECT"}))) ||
           isWindowClause(sql, t, k);
}

SelectItem selectItem(const std::string &sql, const std::vector<SqlToken> &t, size_t from, size_t to) {
    auto symbol = [&](size_t k, char c) { return k < to && isSymbol(sql, t[k], c); };
    const size_t n = to - from;
    if ((n == 1 && symbol(from, '*')) ||
        (n == 3 && isNameToken(t[from]) && symbol(from + 1, '.') && symbol(from + 2, '*')))
        return {SelectItem::Star, ""};
    size_t k = from;
    if (k == to || !isNameToken(t[k])) return {SelectItem::Expression, ""};
    std::string name = unquoted(sql, t[k++]);
    for (int dots = 0; dots < 2 && symbol(k, '.') && k + 1 < to && isNameToken(t[k + 1]); ++dots, k += 2)
        name = unquoted(sql, t[k + 1]);
    if (k < to && isWord(sql, t[k], "AS")) ++k;
    // An alias may be a name or a text literal.
    if (k < to && (isNameToken(t[k]) || (t[k].kind == SqlToken::Literal && sql[t[k].at] == '\''))) ++k;
    if (k != to) return {SelectItem::Expression, ""};
    return {SelectItem::Column, name};
}

// An OVER that makes the call before it a window function: after its closing parenthesis, and
// before a window's definition or name. A column named over, or an alias, is none.
bool overs(const std::string &sql, const std::vector<SqlToken> &t, size_t k, size_t to) {
    return isWord(sql, t[k], "OVER") && k > 0 && isSymbol(sql, t[k - 1], ')') && k + 1 < to &&
           (isSymbol(sql, t[k + 1], '(') || (isTableName(sql, t[k + 1]) && !isWord(sql, t[k + 1], "FROM")));
}

// Whether the result columns compute a window function over the query's rows (one inside a
// subquery works on that subquery's rows).
bool windowed(const std::string &sql, const std::vector<SqlToken> &t, size_t from, size_t to) {
    std::vector<bool> subquery; // by open parenthesis
    for (size_t k = from; k < to; ++k) {
        if (isSymbol(sql, t[k], '(')) {
            const bool opens = k + 1 < to && isAnyWord(sql, t[k + 1], {"SELECT", "WITH", "VALUES"});
            subquery.push_back(opens || (!subquery.empty() && subquery.back()));
        } else if (isSymbol(sql, t[k], ')')) {
            if (!subquery.empty()) subquery.pop_back();
        } else if (overs(sql, t, k, to) && (subquery.empty() || !subquery.back())) {
            return true;
        }
    }
    return false;
}

// An alias at k, with or without AS, as the table's name in the query; where the tokens after it
// begin.
size_t aliasEnd(const std::string &sql, const std::vector<SqlToken> &t, size_t k, size_t to, SelectShape &s) {
    if (k < to && isWord(sql, t[k], "AS")) ++k;
    if (k < to && isTableName(sql, t[k]) && !isAnyWord(sql, t[k], {"INDEXED", "NOT"})) s.alias = unquoted(sql, t[k++]);
    return k;
}

// The tokens of one table, `[schema.]table [[AS] alias] [INDEXED BY index | NOT INDEXED]`, or of one
// table within parentheses, `(table) [[AS] alias]`, which SQLite reads as that table (the alias
// outside naming it); why they are not.
std::string tableItem(const std::string &sql, const std::vector<SqlToken> &t, size_t from, size_t to, SelectShape &s) {
    if (from == to) return "its FROM clause is not one table";
    for (size_t k = from; k < to; ++k)
        if (t[k].depth == t[from].depth && (isSymbol(sql, t[k], ',') || isWord(sql, t[k], "JOIN")))
            return "its query joins several tables";
    size_t k = from;
    if (isSymbol(sql, t[k], '(')) {
        if (k + 1 < to && isAnyWord(sql, t[k + 1], {"SELECT", "WITH", "VALUES"}))
            return "its query reads the rows of a subquery, not of a table";
        size_t close = k + 1;
        while (close < to && !(t[close].depth == t[from].depth && isSymbol(sql, t[close], ')')))
            ++close;
        const std::string why = close < to ? tableItem(sql, t, k + 1, close, s) : "its FROM clause is not one table";
        if (!why.empty()) return why;
        return aliasEnd(sql, t, close + 1, to, s) == to ? "" : "its FROM clause is not one table";
    }
    if (!isTableName(sql, t[k])) return "its FROM clause is not one table";
    s.table = unquoted(sql, t[k++]);
    if (k + 1 < to && isSymbol(sql, t[k], '.') && isTableName(sql, t[k + 1])) {
        s.schema = s.table;
        s.table = unquoted(sql, t[k + 1]);
        k += 2;
    }
    if (k < to && isSymbol(sql, t[k], '(')) return "its query reads " + s.table + ", a table-valued function";
    k = aliasEnd(sql, t, k, to, s);
    if (k + 2 < to && isWord(sql, t[k], "INDEXED") && isWord(sql, t[k + 1], "BY")) {
        k += 3;
    } else if (k + 1 < to && isWord(sql, t[k], "NOT") && isWord(sql, t[k + 1], "INDEXED")) {
        k += 2;
    }
    return k == to ? "" : "its FROM clause is not one table";
}

// The FROM clause's tokens as one table; why they are not.
std::string fromTable(const std::string &sql, const std::vector<SqlToken> &t, size_t from, size_t to, SelectShape &s) {
    if (from == to) return "its query reads no table";
    const std::string why = tableItem(sql, t, from, to, s);
    if (!why.empty()) return why;
    s.itemAt = t[from].at;
    s.itemEnd = t[to - 1].at + t[to - 1].size;
    return "";
}

// Why the clauses after FROM make rows that are not one table's; the condition's place.
std::string clauses(const std::string &sql, const std::vector<SqlToken> &t, size_t k, SelectShape &s) {
    while (k < t.size()) {
        const SqlToken &c = t[k++];
        if (isAnyWord(sql, c, {"UNION", "EXCEPT", "INTERSECT"})) return "its query is a compound of several SELECTs";
        if (isAnyWord(sql, c, {"GROUP", "HAVING"})) return "its query groups its rows (GROUP BY or HAVING)";
        if (isWindowClause(sql, t, k - 1)) return "its query computes window functions over its rows";
        if (isWord(sql, c, "ORDER")) {
            s.order = true;
            s.orderAt = c.at;
        }
        if (isWord(sql, c, "LIMIT")) s.limit = true;
        if (!isWord(sql, c, "WHERE")) {
            while (k < t.size() && !isClause(sql, t, k))
                ++k;
            continue;
        }
        s.where = true;
        s.condAt = c.at + c.size;
        while (k < t.size() && !isClause(sql, t, k))
            ++k;
        s.condEnd = k < t.size() ? t[k].at : sql.size();
    }
    return "";
}

} // namespace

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
        if (c == '\'' || c == '"' || c == '`' || c == '[') {
            kind = c == '\'' ? SqlToken::Literal : SqlToken::Name;
            end = quotedEnd(sql, i);
            if (end == std::string::npos) end = sql.size(); // unclosed: SQLite refuses it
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

SelectShape selectShape(const std::string &sql) {
    SelectShape s;
    const std::vector<SqlToken> t = sqlTokens(sql);
    if (t.empty() || !isWord(sql, t[0], "SELECT")) {
        s.why = !t.empty() && isWord(sql, t[0], "WITH") ? "its query begins with WITH, so its rows are not a table's"
                                                        : "its query does not begin with SELECT";
        return s;
    }
    size_t k = 1;
    if (k < t.size() && isWord(sql, t[k], "DISTINCT")) {
        s.why = "its query asks for DISTINCT rows, not a table's rows";
        return s;
    }
    if (k < t.size() && isWord(sql, t[k], "ALL")) ++k;
    s.columnsAt = t[k - 1].at + t[k - 1].size;
    const size_t list = k;
    size_t item = k;
    for (; k < t.size() && !isClause(sql, t, k) && !(t[k].depth == 0 && isWord(sql, t[k], "FROM")); ++k) {
        if (t[k].depth != 0 || !isSymbol(sql, t[k], ',')) continue;
        s.items.push_back(selectItem(sql, t, item, k));
        item = k + 1;
    }
    s.items.push_back(selectItem(sql, t, item, k));
    if (windowed(sql, t, list, k)) {
        s.why = "its query computes window functions over its rows";
        return s;
    }
    if (k == t.size() || !isWord(sql, t[k], "FROM")) {
        s.why = clauses(sql, t, k, s);
        if (s.why.empty()) s.why = "its query reads no table";
        return s;
    }
    s.fromAt = t[k].at;
    const size_t first = ++k;
    while (k < t.size() && !isClause(sql, t, k))
        ++k;
    s.why = fromTable(sql, t, first, k, s);
    if (s.why.empty()) s.why = clauses(sql, t, k, s);
    return s;
}

std::string translateJetSql(const std::string &sql) {
    std::string out;
    out.reserve(sql.size());
    size_t copied = 0;
    for (const SqlToken &t : sqlTokens(sql)) {
        // A double-quoted text left open is left for SQLite to refuse.
        if (t.kind != SqlToken::Name || sql[t.at] != '"' || quotedEnd(sql, t.at) == std::string::npos) continue;
        out.append(sql, copied, t.at - copied);
        out += '\'';
        for (size_t i = t.at + 1; i + 1 < t.at + t.size; ++i) {
            if (sql[i] == '"') ++i; // a doubled quote is one
            if (sql[i] == '\'') out += '\'';
            out += sql[i];
        }
        out += '\'';
        copied = t.at + t.size;
    }
    out.append(sql, copied, std::string::npos);
    return out;
}

} // namespace dao
} // namespace platform
