// The text of a query as the recordsets read it: its tokens, and where the parts of its own SELECT
// lie (its result columns, the one table of its FROM, its condition), enough to write the walk's
// statements from it. Nothing here judges a query: SQLite prepares every text made from these parts,
// and the recordset compares what it reports with what the query asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace dao {

// A token of a query: a bare word (keyword or name), a quoted name, a literal or one symbol, with
// the number of parentheses around it. Comments and spaces are no tokens.
struct SqlToken {
    enum Kind : uint8_t { Word, Name, Literal, Symbol };
    Kind kind;
    size_t at;
    size_t size;
    int depth;
};

std::vector<SqlToken> sqlTokens(const std::string &sql);
bool isWord(const std::string &sql, const SqlToken &t, const char *word);
bool isSymbol(const std::string &sql, const SqlToken &t, char c);

// A result column as the query writes it: `*` or `x.*`, a column named alone or qualified (with or
// without an alias), or any other expression.
struct SelectItem {
    enum Kind : uint8_t { Star, Column, Expression };
    Kind kind;
    std::string name; // a Column's, without its quotes
};

// The query's own SELECT: why its rows are not one table's rows (empty when they may be), its result
// columns (their text lies between columnsAt and fromAt), the one table of its FROM (its text between
// itemAt and itemEnd, parentheses and index clause included; its name and alias as SQLite reads them),
// its WHERE condition (between condAt and condEnd), where its ORDER BY begins and whether a LIMIT
// follows.
struct SelectShape {
    std::string why;
    size_t columnsAt = 0;
    size_t fromAt = 0;
    std::vector<SelectItem> items;
    std::string schema;
    std::string table;
    std::string alias;
    size_t itemAt = 0;
    size_t itemEnd = 0;
    bool where = false;
    size_t condAt = 0;
    size_t condEnd = 0;
    bool order = false;
    size_t orderAt = 0;
    bool limit = false;
};

// The shape of a query whose text SQLite prepared as one SELECT (without a closing ";").
SelectShape selectShape(const std::string &sql);

} // namespace dao
} // namespace platform
