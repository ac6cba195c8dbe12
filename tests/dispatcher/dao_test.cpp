// The database layer over SQLite: OLE dates against Python's datetime and the examples of the
// OLE date documentation, ISO 8601 text, the type changes the dispatcher makes, the Jet literals
// (beside comments and quoted names), the files it refuses (and never creates), and recordsets:
// columns by name ignoring case, NULLs, dates, rows marked while the walk goes on from page to page
// or over a keyset (a view in the condition, a LIMIT, an ORDER BY), another program writing between
// two pages, within one and during a slow page's read, an update a trigger refuses, statements
// refused before they run, read-only queries, the rows of every kind of query against the sqlite3
// program's, the walk's own updates read back (duplicate names, generated columns, triggers),
// updates of rows changed, renumbered (VACUUM) or taken out of the query by another program (its
// condition calling aggregates or max(a, b) as well), rows SQLite gives from an index in its order, a
// VACUUM in mid-walk, a record read again, a column the table changes under the walk, a real column
// named rowid, a collation only another program knows, and a lock another program holds for a while.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/netpeers.h"
#include "common/testsupport.h"
#include "platform/dao/dao.h"
#include "platform/os/clock.h"

using namespace platform::dao;

namespace {

// A database made by the sqlite3 program from the given SQL.
std::string makeDb(const testsupport::TempDir &dir, const std::string &sql, const char *name = "r.db") {
    const std::string path = dir.file(name);
    std::ofstream(dir.file("init.sql")) << sql;
    int rc = -1;
    testsupport::runCommand("sqlite3 " + path + " < " + dir.file("init.sql") + " 2>&1", &rc);
    EXPECT_EQ(rc, 0);
    return path;
}

std::string sqliteQuery(const std::string &db, const std::string &sql) {
    return testsupport::runCommand("sqlite3 " + db + " \"" + sql + "\"");
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string openError(const std::string &path) {
    try {
        Database db;
        db.Open(path, ";pwd=12345;");
    } catch (const DaoException &e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(OleDates, DocumentedExamplesAndRange) {
    const struct {
        double ole;
        DateParts parts;
    } cases[] = {{0.0, {1899, 12, 30, 0, 0, 0}},      {2.0, {1900, 1, 1, 0, 0, 0}},
                 {2.25, {1900, 1, 1, 6, 0, 0}},       {-1.25, {1899, 12, 29, 6, 0, 0}},
                 {60.0, {1900, 2, 28, 0, 0, 0}},      {35065.0, {1996, 1, 1, 0, 0, 0}},
                 {kMinOleDate, {100, 1, 1, 0, 0, 0}}, {2958465.0, {9999, 12, 31, 0, 0, 0}}};
    for (const auto &c : cases) {
        DateParts p{};
        ASSERT_TRUE(oleDateToParts(c.ole, p)) << c.ole;
        EXPECT_EQ(
            std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second}),
            std::vector<int>({c.parts.year, c.parts.month, c.parts.day, c.parts.hour, c.parts.minute, c.parts.second}))
            << c.ole;
        double back = 0;
        ASSERT_TRUE(oleDateFromParts(c.parts, back));
        EXPECT_DOUBLE_EQ(back, c.ole);
    }
    // Before 1899-12-30 the fraction still counts forward, so the day itself has two values.
    DateParts p{};
    ASSERT_TRUE(oleDateToParts(-0.5, p));
    EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour}), std::vector<int>({1899, 12, 30, 12}));
    EXPECT_FALSE(oleDateToParts(kMinOleDate - 1, p));
    EXPECT_FALSE(oleDateToParts(2958466.0, p));
    EXPECT_FALSE(oleDateToParts(2958465.999999999, p)); // rounds into the year 10000
    EXPECT_FALSE(oleDateToParts(NAN, p));
    double d = 0;
    for (const DateParts bad :
         {DateParts{2023, 2, 29, 0, 0, 0}, DateParts{2024, 13, 1, 0, 0, 0}, DateParts{99, 12, 31, 0, 0, 0},
          DateParts{2024, 1, 1, 24, 0, 0}, DateParts{2024, 1, 1, 0, 60, 0}, DateParts{2024, 4, 31, 0, 0, 0}})
        EXPECT_FALSE(oleDateFromParts(bad, d)) << bad.year << "-" << bad.month << "-" << bad.day;
}

TEST(OleDates, AgreeWithPythonDatetime) {
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    std::vector<DateParts> dates;
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    std::ostringstream py;
    py << "from datetime import datetime\ne = datetime(1899, 12, 30)\n";
    for (int i = 0; i < 300; ++i) {
        DateParts p{static_cast<int>(1900 + next(8100)), static_cast<int>(1 + next(12)), static_cast<int>(1 + next(28)),
                    static_cast<int>(next(24)),          static_cast<int>(next(60)),     static_cast<int>(next(60))};
        dates.push_back(p);
        py << "print(repr((datetime(" << p.year << "," << p.month << "," << p.day << "," << p.hour << "," << p.minute
           << "," << p.second << ") - e).total_seconds() / 86400))\n";
    }
    testsupport::TempDir dir;
    std::ofstream(dir.file("ole.py")) << py.str();
    std::istringstream out(testsupport::runCommand("/usr/bin/python3 " + dir.file("ole.py")));
    for (const DateParts &p : dates) {
        double expected = 0, ours = 0;
        ASSERT_TRUE(out >> expected);
        ASSERT_TRUE(oleDateFromParts(p, ours));
        EXPECT_NEAR(ours, expected, 1e-9);
        DateParts back{};
        ASSERT_TRUE(oleDateToParts(expected, back));
        EXPECT_EQ(std::vector<int>({back.year, back.month, back.day, back.hour, back.minute, back.second}),
                  std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second}));
    }
}

TEST(OleDates, IsoText) {
    const struct {
        const char *text;
        bool ok;
        DateParts parts;
    } cases[] = {
        {"2024-03-14 20:30", true, {2024, 3, 14, 20, 30, 0}},
        {"2024-03-14T20:30:15", true, {2024, 3, 14, 20, 30, 15}},
        {"2024-03-14 20:30:15.999", true, {2024, 3, 14, 20, 30, 15}},
        {"2024-02-29", true, {2024, 2, 29, 0, 0, 0}},
        {"2023-02-29", false, {}},
        {"2024-03-14 20:30Z", false, {}},
        {"2024-03-14 20:30+01:00", false, {}},
        {"2024-3-14", false, {}},
        {"14/03/2024", false, {}},
        {"2024-03-14 ", false, {}},
        {"2024-03-14 20", false, {}},
        {"2024-03-14 20:30:15.", false, {}},
        {"", false, {}},
    };
    for (const auto &c : cases) {
        double d = 0;
        ASSERT_EQ(oleDateFromIsoText(c.text, d), c.ok) << c.text;
        if (!c.ok) continue;
        DateParts p{};
        ASSERT_TRUE(oleDateToParts(d, p));
        EXPECT_EQ(
            std::vector<int>({p.year, p.month, p.day, p.hour, p.minute, p.second}),
            std::vector<int>({c.parts.year, c.parts.month, c.parts.day, c.parts.hour, c.parts.minute, c.parts.second}))
            << c.text;
    }
}

TEST(Variants, TypeChanges) {
    struct Case {
        Variant in;
        VarType to;
        bool ok;
        std::string expect; // the result as text, or the number
    };
    const Case cases[] = {
        {Variant::fromDouble(45365.5), VT_DATE, true, "45365.5"},
        {Variant::fromText("2024-03-14 12:00"), VT_DATE, true, "45365.5"},
        {Variant::fromText("not a date"), VT_DATE, false, ""},
        {Variant::fromLong(45365), VT_DATE, false, ""}, // an integer column holds no date here
        {Variant::null(), VT_DATE, false, ""},
        {Variant::fromDouble(-1e9), VT_DATE, false, ""},
        {Variant::fromDouble(2.5), VT_I4, true, "2"},
        {Variant::fromDouble(3.5), VT_I4, true, "4"},
        {Variant::fromDouble(-2.5), VT_I4, true, "-2"},
        {Variant::fromDouble(3e9), VT_I4, false, ""},
        {Variant::fromText(" -17 "), VT_I4, true, "-17"},
        {Variant::fromText("17 tickets"), VT_I4, false, ""},
        {Variant::fromText("99999999999"), VT_I4, false, ""},
        {Variant(), VT_I4, true, "0"},
        {Variant::null(), VT_I4, false, ""},
        {Variant::fromLong(-5), VT_BSTR, true, "-5"},
        {Variant::fromDouble(0.1), VT_BSTR, true, "0.1"},
        {Variant::fromDate(45365.5), VT_BSTR, true, "2024-03-14 12:00:00"},
        {Variant::fromBytes("\x01"), VT_BSTR, false, ""},
        {Variant::null(), VT_BSTR, false, ""},
    };
    for (const Case &c : cases) {
        Variant v = c.in;
        const VarType before = v.type();
        ASSERT_EQ(v.changeType(c.to), c.ok) << c.expect << " from type " << before;
        if (!c.ok) {
            EXPECT_EQ(v.type(), before);
            continue;
        }
        EXPECT_EQ(v.type(), c.to);
        if (c.to == VT_BSTR) {
            EXPECT_EQ(v.text(), c.expect);
        }
        if (c.to == VT_I4) {
            EXPECT_EQ(std::to_string(v.longValue()), c.expect);
        }
        if (c.to == VT_DATE) {
            EXPECT_DOUBLE_EQ(v.doubleValue(), std::stod(c.expect));
        }
    }
}

TEST(JetSql, TextLiteralsBecomeSqliteLiterals) {
    const struct {
        const char *jet, *sqlite;
    } cases[] = {
        {"WHERE extranalcreated<>\"\"", "WHERE extranalcreated<>''"},
        {"WHERE a=\"it's\"", "WHERE a='it''s'"},
        {"WHERE a=\"say \"\"hi\"\"\"", "WHERE a='say \"hi\"'"},
        {"WHERE a='x\"\"y' AND b=\"\"", "WHERE a='x\"\"y' AND b=''"},
        {"WHERE a='it''s \"' OR b=\"\"", "WHERE a='it''s \"' OR b=''"},
        {"SELECT [a \"b\"] FROM t", "SELECT [a \"b\"] FROM t"},
        {"WHERE a=\"open", "WHERE a=\"open"},
        {"WHERE a='open", "WHERE a='open"},
        // Comments and quoted names are no literals, whatever quotes they hold.
        {"SELECT a FROM t -- don't\nWHERE g <> \"a\"", "SELECT a FROM t -- don't\nWHERE g <> 'a'"},
        {"SELECT a /* it's \"x\" */ FROM t WHERE g = \"a\"", "SELECT a /* it's \"x\" */ FROM t WHERE g = 'a'"},
        {"SELECT `it's` FROM t WHERE g = \"a\" -- \"b\"", "SELECT `it's` FROM t WHERE g = 'a' -- \"b\""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(translateJetSql(c.jet), c.sqlite) << c.jet;
}

TEST(Databases, FilesThatAreRefused) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string missing = dir.file("missing.db");
    EXPECT_NE(openError(missing).find("no such file"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat(missing.c_str(), &st), 0) << "a missing database must not be created";

    std::string jet(2048, '\0');
    jet.replace(0, 19, std::string("\x00\x01\x00\x00Standard Jet DB", 19));
    std::ofstream(dir.file("resa.mdb"), std::ios::binary) << jet;
    const std::string why = openError(dir.file("resa.mdb"));
    EXPECT_NE(why.find("Jet"), std::string::npos) << why;
    EXPECT_NE(why.find("mdb-export"), std::string::npos) << why;
    EXPECT_EQ(jetFileRefusal(dir.file("missing.db")), "");

    std::ofstream(dir.file("text.db")) << "reservations, one per line\n";
    EXPECT_NE(openError(dir.file("text.db")).find("not a database"), std::string::npos);
    EXPECT_NE(openError(dir.path()).find("no such file"), std::string::npos);

    const std::string ro = makeDb(dir, "CREATE TABLE t(a);", "ro.db");
    chmod(ro.c_str(), 0444);
    if (access(ro.c_str(), W_OK) != 0) { // root writes anyway
        EXPECT_NE(openError(ro).find("read-only"), std::string::npos);
    }
    EXPECT_EQ(openError(makeDb(dir, "CREATE TABLE t(a);", "ok.db")), "");
}

TEST(Recordsets, ColumnsNullsAndDates) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, "CREATE TABLE show(ShowId INTEGER, Title TEXT, date, n INTEGER, big INTEGER);"
                                         "INSERT INTO show VALUES(7, 'Tartuffe', 45365.854166666664, NULL, 5000000000);"
                                         "INSERT INTO show VALUES(8, NULL, '2024-03-14 20:30', 3, 1);");
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open("SELECT showid,title,DATE,n,big FROM show WHERE title<>\"\" OR title IS NULL ORDER BY showid");
    Variant v;
    rs.GetFieldValue("SHOWID", v);
    EXPECT_EQ(v.type(), VT_I4);
    EXPECT_EQ(v.longValue(), 7);
    rs.GetFieldValue("title", v);
    EXPECT_EQ(v.text(), "Tartuffe");
    rs.GetFieldValue("date", v);
    ASSERT_TRUE(v.changeType(VT_DATE));
    DateParts p{};
    ASSERT_TRUE(oleDateToParts(v.doubleValue(), p));
    EXPECT_EQ(std::vector<int>({p.year, p.month, p.day, p.hour, p.minute}), std::vector<int>({2024, 3, 14, 20, 30}));
    rs.GetFieldValue("n", v);
    EXPECT_TRUE(v.isNull());
    rs.GetFieldValue("big", v);
    EXPECT_EQ(v.type(), VT_R8); // beyond 32 bits
    EXPECT_THROW(rs.GetFieldValue("pname1", v), DaoException);
    rs.MoveNext();
    rs.GetFieldValue("Title", v);
    EXPECT_TRUE(v.isNull());
    rs.GetFieldValue("date", v);
    ASSERT_TRUE(v.changeType(VT_DATE));
    ASSERT_TRUE(oleDateToParts(v.doubleValue(), p));
    EXPECT_EQ(p.minute, 30);
    rs.MoveNext();
    EXPECT_TRUE(rs.IsEOF());
    EXPECT_THROW(rs.MoveNext(), DaoException);
    EXPECT_THROW(rs.GetFieldValue("title", v), DaoException);
}

TEST(Recordsets, RowsMarkedDuringTheWalkAreVisitedOnceAcrossPages) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    // Due rows on both sides of page ends, one row larger than a page's bytes, and an index on the
    // written column, in whose order SQLite gives the rows: a statement stepping over that index
    // would meet each marked row again.
    const int page = static_cast<int>(Recordset::kPageRows);
    const int rows = 3 * page + 7, big = 2 * page + 88;
    const std::vector<int> due = {1, page, page + 1, page + 44, 2 * page, 2 * page + 1, big, big + 1, rows};
    std::string sql = "CREATE TABLE reserve(id INTEGER PRIMARY KEY, extranalcreated TEXT, paydlist TEXT);"
                      "CREATE INDEX st ON reserve(extranalcreated); BEGIN;";
    for (int i = 1; i <= rows; ++i) {
        const bool isDue = std::find(due.begin(), due.end(), i) != due.end();
        sql += "INSERT INTO reserve VALUES(" + std::to_string(i) + ", '" + std::to_string(i) +
               (isDue ? "'" : " [EMAILSENT:y]'") + (i == big ? ", printf('%.*c', 1200000, '1'));" : ", '1');");
    }
    const std::string path = makeDb(dir, sql + "COMMIT;");
    // SQLite answers the query from the index, in its order.
    std::vector<int> order, dueInOrder;
    for (const std::string &id : lines(sqliteQuery(path, "SELECT id FROM reserve WHERE extranalcreated>''"))) {
        order.push_back(std::stoi(id));
        if (std::find(due.begin(), due.end(), order.back()) != due.end()) dueInOrder.push_back(order.back());
    }
    ASSERT_FALSE(std::is_sorted(order.begin(), order.end()));
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open("SELECT extranalcreated,id,paydlist FROM reserve WHERE extranalcreated>\"\"");
    std::vector<int> visited, marked;
    for (; !rs.IsEOF(); rs.MoveNext()) {
        Variant status, id, paid;
        rs.GetFieldValue("extranalcreated", status);
        rs.GetFieldValue("id", id);
        rs.GetFieldValue("paydlist", paid);
        visited.push_back(id.longValue());
        EXPECT_EQ(paid.text().size(), id.longValue() == big ? 1200000u : 1u);
        if (status.text().find("[EMAILSENT:") != std::string::npos) continue;
        rs.Edit();
        rs.SetFieldValue("extranalcreated", Variant::fromText(status.text() + " [EMAILSENT:x]"));
        rs.Update();
        rs.GetFieldValue("extranalcreated", status);
        EXPECT_EQ(status.text(), std::to_string(id.longValue()) + " [EMAILSENT:x]"); // what was written
        marked.push_back(id.longValue());
    }
    EXPECT_EQ(visited, order);
    EXPECT_EQ(marked, dueInOrder);
    EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM reserve WHERE extranalcreated LIKE '%[EMAILSENT:x]'"),
              std::to_string(due.size()) + "\n");

    // An ordered query keeps its order over every page of its keyset, the pages about the row larger
    // than a page's bytes among them.
    Recordset ordered(&db);
    ordered.Open("SELECT id, paydlist FROM reserve ORDER BY id DESC");
    std::vector<int> back;
    for (; !ordered.IsEOF(); ordered.MoveNext()) {
        Variant id, paid;
        ordered.GetFieldValue("id", id);
        ordered.GetFieldValue("paydlist", paid);
        back.push_back(id.longValue());
        EXPECT_EQ(paid.text().size(), id.longValue() == big ? 1200000u : 1u);
    }
    std::vector<int> every(rows);
    std::iota(every.begin(), every.end(), 1);
    EXPECT_EQ(back, std::vector<int>(every.rbegin(), every.rend()));
}

TEST(Recordsets, AnotherProgramWritesBetweenTwoPages) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const int rows = static_cast<int>(Recordset::kPageRows) + 2;
    std::string sql = "CREATE TABLE reserve(id INTEGER PRIMARY KEY, extranalcreated TEXT); BEGIN;";
    for (int i = 1; i <= rows; ++i)
        sql += "INSERT INTO reserve VALUES(" + std::to_string(i) + ", 'S');";
    const std::string path = makeDb(dir, sql + "COMMIT;");
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open("SELECT extranalcreated,id FROM reserve");
    ASSERT_FALSE(rs.IsEOF());
    // While the program works on its first row, the booking software writes at once (the sqlite3
    // program waits for no lock): a row of the next page changes and a new one comes.
    int rc = -1;
    testsupport::runCommand("sqlite3 " + path +
                                " \"UPDATE reserve SET extranalcreated='T' WHERE id=" + std::to_string(rows) +
                                "; INSERT INTO reserve VALUES(" + std::to_string(rows + 1) + ", 'N');\" 2>&1",
                            &rc);
    EXPECT_EQ(rc, 0) << "the walk kept the database locked";
    std::string statuses;
    for (; !rs.IsEOF(); rs.MoveNext()) {
        Variant status;
        rs.GetFieldValue("extranalcreated", status);
        statuses += status.text();
    }
    EXPECT_EQ(statuses, std::string(rows - 1, 'S') + "TN");
}

TEST(Recordsets, RefusedAndImpossibleUpdates) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path =
        makeDb(dir, "CREATE TABLE reserve(id INTEGER, extranalcreated TEXT); INSERT INTO reserve VALUES(1, 'a');"
                    "CREATE TABLE show(showid INTEGER); INSERT INTO show VALUES(1);"
                    "CREATE TRIGGER no BEFORE UPDATE ON reserve BEGIN SELECT RAISE(ABORT, 'marks are frozen'); END;");
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open("SELECT extranalcreated,id FROM reserve");
    EXPECT_THROW(rs.SetFieldValue("extranalcreated", Variant::fromText("b")), DaoException);
    EXPECT_THROW(rs.Update(), DaoException);
    rs.Edit();
    rs.SetFieldValue("extranalcreated", Variant::fromText("b"));
    try {
        rs.Update();
        ADD_FAILURE() << "the trigger let the update through";
    } catch (const DaoException &e) {
        EXPECT_NE(std::string(e.what()).find("marks are frozen"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sqliteQuery(path, "SELECT extranalcreated FROM reserve"), "a\n");

    const struct {
        const char *sql;
        bool updatable;
    } queries[] = {
        {"SELECT extranalcreated,showid FROM reserve JOIN show ON reserve.id=show.showid", false},
        {"SELECT extranalcreated,id FROM reserve ORDER BY id", true},
        {"SELECT extranalcreated,id FROM reserve WHERE extranalcreated<>\"order by\" -- order by id", true},
        {"SELECT extranalcreated,id FROM reserve WHERE id IN (SELECT id FROM reserve ORDER BY id) /* ORDER */", true},
    };
    for (const auto &q : queries) {
        Recordset one(&db);
        one.Open(q.sql);
        ASSERT_FALSE(one.IsEOF()) << q.sql;
        if (q.updatable) {
            EXPECT_NO_THROW(one.Edit()) << q.sql;
        } else {
            EXPECT_THROW(one.Edit(), DaoException) << q.sql;
        }
    }
    Recordset expr(&db);
    expr.Open("SELECT id+1 AS next FROM reserve");
    expr.Edit();
    EXPECT_THROW(expr.SetFieldValue("next", Variant::fromLong(3)), DaoException);
    // A subquery's column of the same table is not the row's own.
    Recordset sub(&db);
    sub.Open(
        "SELECT id, (SELECT o.extranalcreated FROM reserve AS o WHERE o.id = 1) AS first FROM reserve ORDER BY id");
    sub.Edit();
    EXPECT_THROW(sub.SetFieldValue("first", Variant::fromText("b")), DaoException);
    Recordset bad(&db);
    EXPECT_THROW(bad.Open("SELECT nothing FROM nowhere"), DaoException);
}

namespace {

// The current record as the sqlite3 program lists a row: columns joined by "|", NULL as nothing.
std::string rowText(const Recordset &rs, const std::vector<const char *> &columns) {
    std::string out;
    for (size_t i = 0; i < columns.size(); ++i) {
        Variant v;
        rs.GetFieldValue(columns[i], v);
        if (!v.isNull() && !v.changeType(VT_BSTR)) ADD_FAILURE() << columns[i] << " is not text";
        out += (i ? "|" : "") + (v.isNull() ? std::string() : v.text());
    }
    return out + "\n";
}

// A recordset's rows from the current one on, as the sqlite3 program lists them.
std::string listed(Recordset &rs, const std::vector<const char *> &columns) {
    std::string out;
    for (; !rs.IsEOF(); rs.MoveNext())
        out += rowText(rs, columns);
    return out;
}

// Why an Edit of the first row is refused, or "" when it is not.
std::string editRefusal(Recordset &rs) {
    try {
        rs.Edit();
    } catch (const DaoException &e) {
        return e.what();
    }
    return "";
}

// 600 rows over three pages, views of them, an empty table, one without a rowid, and a copy of the
// rows with an index.
const char kQueryShapes[] =
    "CREATE TABLE t(a INTEGER, flag INTEGER, g TEXT); CREATE TABLE e(id INTEGER PRIMARY KEY);"
    "CREATE TABLE w(k TEXT PRIMARY KEY, n INTEGER) WITHOUT ROWID;"
    "CREATE TABLE s(id INTEGER PRIMARY KEY, a INTEGER); CREATE VIEW v AS SELECT a, flag FROM t;"
    "CREATE VIEW first300 AS SELECT a FROM t LIMIT 300;"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
    "INSERT INTO t SELECT i, i % 2, char(90 - i % 7) FROM n;"
    "INSERT INTO w VALUES('b', 2), ('a', 1); INSERT INTO s(a) VALUES(3), (1), (600);"
    "CREATE TABLE x(a INTEGER, g TEXT); CREATE INDEX xg ON x(g); INSERT INTO x SELECT a, g FROM t;"
    "CREATE TABLE one(a INTEGER); INSERT INTO one VALUES(3), (600);"
    "CREATE TABLE k(window INTEGER, over TEXT); INSERT INTO k SELECT a, g FROM t;";

} // namespace

// Each query gives the rows the sqlite3 program gives for it, in its order, over every page; a query
// whose rows are one table's rows stays updatable, and any other says why in an Edit.
TEST(Recordsets, EveryQueryGivesTheRowsSqliteGives) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, kQueryShapes);
    Database db;
    db.Open(path, "");
    const struct {
        const char *sql;
        std::vector<const char *> columns;
        const char *refusal; // a word of an Edit's refusal, or null when it is updatable
    } queries[] = {
        {"SELECT a, flag FROM v", {"a", "flag"}, "view v"},
        {"SELECT count(*) AS a FROM e", {"a"}, "aggregates"},
        {"SELECT max(a) AS a FROM t WHERE a < 0", {"a"}, "aggregates"},
        {"SELECT g, count(*) AS n FROM t GROUP BY g", {"g", "n"}, "GROUP BY"},
        {"SELECT g FROM t GROUP BY g HAVING count(*) > 85", {"g"}, "GROUP BY"},
        {"SELECT DISTINCT g FROM t", {"g"}, "DISTINCT"},
        {"SELECT a FROM t WHERE a < 3 UNION ALL SELECT a FROM t WHERE a > 597", {"a"}, "compound"},
        {"SELECT t.a, s.id FROM t JOIN s ON s.a = t.a", {"a", "id"}, "several tables"},
        {"SELECT t.a, s.id FROM t, s WHERE s.a = t.a", {"a", "id"}, "several tables"},
        {"SELECT p.a FROM t AS p JOIN t AS q ON q.a = p.a + 1 WHERE p.a > 595", {"a"}, "several tables"},
        {"SELECT k, n FROM w", {"k", "n"}, "WITHOUT ROWID"},
        {"SELECT a FROM (SELECT a FROM t WHERE a > 590)", {"a"}, "subquery"},
        {"WITH x AS (SELECT a FROM t WHERE a < 4) SELECT a FROM x", {"a"}, "WITH"},
        {"SELECT a, sum(a) OVER (ORDER BY a DESC) AS r FROM t WHERE a > 595", {"a", "r"}, "window"},
        {"SELECT a, (sum(a) OVER ()) AS r FROM t WHERE a < 3", {"a", "r"}, "window"},
        {"SELECT a, sum(a) OVER win AS r FROM t WHERE a < 5 WINDOW win AS (ORDER BY a)", {"a", "r"}, "window"},
        {"SELECT window, sum(window) OVER over AS r FROM k WHERE window < 5 WINDOW over AS (ORDER BY window)",
         {"window", "r"},
         "window"},
        // A window's name quoted as text (double quotes are Jet's text, which SQLite reads there as a name).
        {"SELECT window, sum(window) OVER \"w\" AS r FROM k WHERE window < 5 WINDOW \"w\" AS (ORDER BY window)",
         {"window", "r"},
         "window"},
        {"SELECT a, sum(a) OVER 'w' AS r FROM t WHERE a < 5 WINDOW 'w' AS (ORDER BY a)", {"a", "r"}, "window"},
        // Columns named window and over are no window functions.
        {"SELECT window, over FROM k WHERE window < 4 OR over = 'Z'", {"window", "over"}, nullptr},
        {"SELECT over, window FROM k WHERE over > 'X' ORDER BY window DESC", {"over", "window"}, nullptr},
        {"SELECT (window) over, k.over AS window FROM k WHERE window > 597", {"over", "window"}, nullptr},
        {"SELECT name FROM pragma_table_info('t')", {"name"}, "table-valued"},
        {"SELECT 7 AS a", {"a"}, "no table"},
        // Rows of one table, whatever else the condition reads and whatever the order or limit: a
        // keyset of rowids, read once.
        {"SELECT a, flag FROM t WHERE a IN first300", {"a", "flag"}, nullptr},
        {"SELECT a FROM t WHERE a IN one", {"a"}, nullptr},
        {"SELECT a FROM t WHERE a IN (SELECT a FROM t WHERE flag = 0 LIMIT 3)", {"a"}, nullptr},
        {"SELECT a FROM t WHERE a IN (SELECT a FROM s)", {"a"}, nullptr},
        {"SELECT a FROM t WHERE a IN (SELECT value FROM json_each('[1, 2, 600]'))", {"a"}, nullptr},
        {"SELECT a FROM t ORDER BY a DESC", {"a"}, nullptr},
        {"SELECT a, g FROM t WHERE a < 9 ORDER BY 2, 1 DESC", {"a", "g"}, nullptr},
        {"SELECT a, flag FROM t WHERE flag = 0 LIMIT 300", {"a", "flag"}, nullptr},
        {"SELECT a FROM t LIMIT 3 OFFSET 296", {"a"}, nullptr},
        {"SELECT a FROM t WHERE a > 590 ORDER BY g, a LIMIT 5 OFFSET 2", {"a"}, nullptr},
        {"SELECT ALL a, g FROM main.t AS x WHERE g <> 'order by' ORDER /* ) */ BY a DESC", {"a", "g"}, nullptr},
        {"SELECT a, (SELECT count(*) FROM s) AS n FROM t WHERE a > 598 ; -- done", {"a", "n"}, nullptr},
        {"SELECT a, g FROM x INDEXED BY xg WHERE g > 'A'", {"a", "g"}, nullptr},
        {"SELECT a FROM t WHERE a < 20 LIMIT (SELECT count(*) FROM s)", {"a"}, nullptr},
        {"SELECT a FROM t WHERE a < 10 LIMIT 3, 2", {"a"}, nullptr},
        {"SELECT t.* FROM t WHERE a < 3 ORDER BY a DESC", {"a", "flag", "g"}, nullptr},
        {"SELECT [a], [flag] FROM [t] WHERE [a] < 5 ORDER BY 2", {"a", "flag"}, nullptr},
        {"SELECT a, (SELECT max(o.a) FROM t AS o WHERE o.a < t.a) AS prev FROM t WHERE a < 5 ORDER BY 1",
         {"a", "prev"},
         nullptr},
        {"SELECT a FROM t WHERE EXISTS (SELECT 1 FROM s WHERE s.a = t.a) ORDER BY a", {"a"}, nullptr},
        {"SELECT a FROM t WHERE a IN (WITH c AS (SELECT 3 AS v) SELECT v FROM c) OR a IN (VALUES (1), (2))",
         {"a"},
         nullptr},
        {"SELECT a FROM t WHERE g = 'x' -- it's\n OR a < 3 ORDER BY a", {"a"}, nullptr},
        {"SELECT a FROM t WHERE rowid IN (SELECT rowid FROM t ORDER BY g LIMIT 3)", {"a"}, nullptr},
        {"SELECT a FROM t NATURAL JOIN s", {"a"}, "several tables"},
        {"SELECT a FROM t WHERE a < 3 UNION SELECT a FROM s", {"a"}, "compound"},
        // Read a page at a time.
        {"SELECT ALL a, g FROM main.t AS x WHERE g <> 'order by' -- ORDER BY", {"a", "g"}, nullptr},
        {"SELECT a, flag FROM t;", {"a", "flag"}, nullptr},
        // The page keeps the query's own condition whole: an OR over more than a page.
        {"SELECT a, g FROM t WHERE a > 300 OR a < 3", {"a", "g"}, nullptr},
        // A comment left open at the end closes before the page's bound.
        {"SELECT a, flag FROM t WHERE flag = 1 /* open", {"a", "flag"}, nullptr},
        {"SELECT a FROM t /* open", {"a"}, nullptr},
        // A column named like the rowid, and the page still ordered by the real one.
        {"SELECT a AS rowid, flag FROM t WHERE a > 200", {"rowid", "flag"}, nullptr},
        {"SELECT a, g FROM x NOT INDEXED WHERE g = 'Z'", {"a", "g"}, nullptr},
        // Unordered, answered from an index in its order: a covering index, a range of it, and the
        // rows of two searches; the rows of one key of it come in rowid order.
        {"SELECT g FROM x", {"g"}, nullptr},
        {"SELECT g, a FROM x WHERE g > 'W'", {"g", "a"}, nullptr},
        {"SELECT a, g FROM x WHERE g = 'Z' OR rowid < 5", {"a", "g"}, nullptr},
        {"SELECT a, g FROM x WHERE g = 'Z'", {"a", "g"}, nullptr},
        // Read from the table in rowid order, where its rowids alone would come from the index in its
        // own order.
        {"SELECT a, g FROM x LIMIT 500", {"a", "g"}, nullptr},
    };
    for (const auto &q : queries) {
        SCOPED_TRACE(q.sql);
        Recordset rs(&db);
        rs.Open(q.sql);
        const std::string refusal = editRefusal(rs);
        if (q.refusal) {
            EXPECT_NE(refusal.find(q.refusal), std::string::npos) << q.sql << ": " << refusal;
        } else {
            EXPECT_EQ(refusal, "") << q.sql;
        }
        Recordset fresh(&db);
        fresh.Open(q.sql);
        EXPECT_EQ(listed(fresh, q.columns), sqliteQuery(path, q.sql)) << q.sql;
    }
    // One statement only.
    Recordset two(&db);
    EXPECT_THROW(two.Open("SELECT a FROM t; DELETE FROM t"), DaoException);
    EXPECT_THROW(two.Open("  -- nothing"), DaoException);
    EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM t"), "600\n");
}

// The walk writes a row only while it holds what was read: a row another program changed, or that
// a VACUUM renumbered so that its rowid now names another row, is refused and left as it is.
TEST(Recordsets, AnUpdateWritesOnlyTheRowThatWasRead) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    // No INTEGER PRIMARY KEY: the rowid is the table's own, which a VACUUM renumbers.
    const std::string path =
        makeDb(dir, "CREATE TABLE r(id INTEGER, status TEXT, note TEXT, paid REAL);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
                    "INSERT INTO r SELECT i, 'S' || i, CASE WHEN i % 2 THEN NULL ELSE 'n' END, i / 4.0 FROM n;"
                    "DELETE FROM r WHERE id <= 3;");
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open("SELECT status, id, note, paid FROM r");
    auto mark = [&rs] {
        Variant status;
        rs.GetFieldValue("status", status);
        rs.Edit();
        rs.SetFieldValue("status", Variant::fromText(status.text() + " [EMAILSENT:x]"));
        rs.Update();
    };
    // Columns that hold NULL or a REAL compare as read.
    mark();
    rs.MoveNext();
    EXPECT_NO_THROW(mark());
    rs.MoveNext(); // id 6: its note changes under the reader
    sqliteQuery(path, "UPDATE r SET note = 'changed' WHERE id = 6");
    EXPECT_THROW(mark(), DaoException);
    rs.MoveNext(); // id 7, at rowid 7 when read and at 4, id 4's place, after the VACUUM
    sqliteQuery(path, "VACUUM");
    ASSERT_EQ(sqliteQuery(path, "SELECT rowid FROM r WHERE id = 7"), "4\n") << "the VACUUM renumbered nothing";
    try {
        mark();
        ADD_FAILURE() << "the mark went to the row that now has the rowid read";
    } catch (const DaoException &e) {
        EXPECT_NE(std::string(e.what()).find("no longer the row that was read"), std::string::npos) << e.what();
        // Nothing tells who changed it.
        EXPECT_EQ(std::string(e.what()).find("another program"), std::string::npos) << e.what();
    }
    EXPECT_EQ(sqliteQuery(path, "SELECT group_concat(status || '/' || ifnull(note, '-'), ' ') FROM r"),
              "S4 [EMAILSENT:x]/n S5 [EMAILSENT:x]/- S6/changed S7/- S8/n S9/- S10/n S11/- S12/n\n");
}

// An update lands only on a row the query still selects: another program takes row 11 out of the
// query's condition, through a column the query does not read, before its update; reading the row
// again says so. Aggregates and the two-argument max() and min() give one answer for one database
// as any other condition does.
TEST(Recordsets, AnUpdateLandsOnlyOnARowTheQueryStillSelects) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const char *queries[] = {
        "SELECT id, note FROM w WHERE cancelled = 0", // pages
        "SELECT id, note FROM w WHERE cancelled = 0 ORDER BY id DESC",
        "SELECT id, note FROM w WHERE max(cancelled, -1) = 0",
        "SELECT id, note FROM w WHERE min(cancelled, 1) = 0 ORDER BY id DESC",
        "SELECT id, note FROM w WHERE cancelled = 0 AND id >= (SELECT min(id) FROM w) ORDER BY id DESC",
        "SELECT id, note FROM w WHERE cancelled < (SELECT count(*) FROM w) - 19",
        "SELECT id, note FROM w WHERE cancelled = 0 AND id IN (SELECT max(id) - 9 FROM w) ORDER BY note, id",
    };
    int made = 0;
    for (const char *query : queries) {
        SCOPED_TRACE(query);
        const std::string path = makeDb(dir,
                                        "CREATE TABLE w(id INTEGER PRIMARY KEY, cancelled INTEGER, note TEXT);"
                                        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20) "
                                        "INSERT INTO w SELECT i, 0, NULL FROM k;",
                                        ("w" + std::to_string(++made) + ".db").c_str());
        Database db;
        db.Open(path, "");
        Recordset rs(&db);
        rs.Open(query);
        while (rowText(rs, {"id"}) != "11\n")
            rs.MoveNext();
        sqliteQuery(path, "UPDATE w SET cancelled = 1 WHERE id = 11");
        EXPECT_FALSE(rs.RefreshCurrent());
        rs.Edit();
        rs.SetFieldValue("note", Variant::fromText("mailed"));
        try {
            rs.Update();
            ADD_FAILURE() << "the update landed on a row the query no longer selects";
        } catch (const DaoException &e) {
            EXPECT_NE(std::string(e.what()).find("no longer the row that was read"), std::string::npos) << e.what();
        }
        EXPECT_EQ(sqliteQuery(path, "SELECT id, cancelled, note FROM w WHERE id = 11"), "11|1|\n");
    }
}

// Another program VACUUMs the database while 2,000 of 9,000 rows are walked. Without an INTEGER
// PRIMARY KEY the rowids are renumbered: the walk ends with a clear error or visits every row; with
// one it visits every row.
TEST(Recordsets, AVacuumInMidWalkEndsItClearlyOrVisitsEveryRow) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const struct {
        const char *name, *table, *query;
        bool keyed;
    } cases[] = {
        {"pages", "CREATE TABLE w(id INTEGER, v TEXT)", "SELECT id, v FROM w", false},
        {"keyset", "CREATE TABLE w(id INTEGER, v TEXT)", "SELECT id, v FROM w ORDER BY v, id", false},
        {"keyed", "CREATE TABLE w(id INTEGER PRIMARY KEY, v TEXT)", "SELECT id, v FROM w", true},
        {"keyed-keyset", "CREATE TABLE w(id INTEGER PRIMARY KEY, v TEXT)", "SELECT id, v FROM w ORDER BY v, id", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            makeDb(dir,
                   std::string(c.table) + ";WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < "
                                          "10000) INSERT INTO w SELECT i, 'v' FROM k; DELETE FROM w WHERE id <= 1000;",
                   (std::string(c.name) + ".db").c_str());
        Database db;
        db.Open(path, "");
        Recordset rs(&db);
        rs.Open(c.query);
        std::vector<int> visited;
        std::string error;
        try {
            for (; !rs.IsEOF(); rs.MoveNext()) {
                Variant id;
                rs.GetFieldValue("id", id);
                visited.push_back(id.longValue());
                if (visited.size() == 2000) sqliteQuery(path, "VACUUM");
            }
        } catch (const DaoException &e) {
            error = e.what();
        }
        ASSERT_EQ(sqliteQuery(path, "SELECT min(rowid) FROM w"), c.keyed ? "1001\n" : "1\n");
        if (error.empty()) {
            std::vector<int> every(9000);
            std::iota(every.begin(), every.end(), 1001);
            EXPECT_EQ(visited, every);
        } else {
            EXPECT_FALSE(c.keyed) << error;
            EXPECT_NE(error.find("may have been renumbered"), std::string::npos) << error;
        }
    }
}

// Queries whose rows are one table's rows but that cannot be read in pages of rowids (a view in the
// condition, a LIMIT, an ORDER BY) are walked over a keyset while each row is marked: SQLite's rows,
// in its order, each marked once.
TEST(Recordsets, KeysetQueriesAreWalkedAndMarkedAsSqliteGivesThem) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const char *queries[] = {
        "SELECT a, flag FROM t WHERE a IN first300",
        "SELECT a, flag FROM t WHERE flag = 0 LIMIT 300",
        "SELECT a, flag FROM t WHERE a > 100 ORDER BY g DESC, a LIMIT 300",
    };
    for (size_t q = 0; q < 3; ++q) {
        const char *query = queries[q];
        SCOPED_TRACE(query);
        const std::string path = makeDb(dir, kQueryShapes, ("k" + std::to_string(q) + ".db").c_str());
        const std::string expected = sqliteQuery(path, query);
        Database db;
        db.Open(path, "");
        // Hundreds of commits: none waits for the disk.
        ASSERT_EQ(sqlite3_exec(db.handle(), "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
        Recordset rs(&db);
        rs.Open(query);
        std::string visited;
        int marked = 0;
        for (; !rs.IsEOF(); rs.MoveNext()) {
            visited += rowText(rs, {"a", "flag"});
            rs.Edit();
            rs.SetFieldValue("flag", Variant::fromLong(2));
            rs.Update();
            ++marked;
        }
        EXPECT_EQ(visited, expected);
        EXPECT_EQ(marked, 300);
        EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM t WHERE flag = 2"), "300\n");
    }
}

// A keyset's rows are read as the walk reaches them: rows another program deleted or took out of
// the condition are passed over, and changed ones give their new values, as SQLite gives them now.
TEST(Recordsets, AKeysetsRowsAreReadAsTheWalkReachesThem) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, kQueryShapes);
    const std::string query = "SELECT a, flag, g FROM t WHERE flag = 0 ORDER BY g, rowid DESC";
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open(query);
    ASSERT_EQ(rowText(rs, {"a"}), "594\n");
    sqliteQuery(path, "DELETE FROM t WHERE a = 580; UPDATE t SET flag = 1 WHERE a = 566; UPDATE t SET a = a + 1000 "
                      "WHERE a = 552");
    ASSERT_EQ(sqliteQuery(path, "SELECT group_concat(a) FROM t WHERE a IN (580, 1552)"), "1552\n")
        << "the walk kept the lock";
    const std::string now = sqliteQuery(path, query);
    rs.MoveNext();
    EXPECT_EQ(listed(rs, {"a", "flag", "g"}), now.substr(now.find('\n') + 1));
}

namespace {

// 600 rows over three pages, keyed by an INTEGER PRIMARY KEY; the views and the table that the
// conditions of keyset walks read; a table whose name takes quotes.
const char kKeyedRows[] = "CREATE TABLE r(id INTEGER PRIMARY KEY, a INTEGER, g TEXT);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                          "INSERT INTO r SELECT i, (i * 37) % 601, char(65 + i % 26) FROM n;"
                          "CREATE VIEW third AS SELECT id FROM r WHERE a % 3 = 0;"
                          "CREATE VIEW top30 AS SELECT id FROM r ORDER BY a LIMIT 30;"
                          "CREATE TABLE picked(a INTEGER); INSERT INTO picked VALUES(5), (77), (300), (599);"
                          "CREATE TABLE \"where t\"(id INTEGER PRIMARY KEY, a INTEGER);"
                          "INSERT INTO \"where t\" VALUES(1, 510), (2, 520);";

} // namespace

// Keyset walks give SQLite's rows in its order whatever their condition reads (a view, one with a
// LIMIT, a subquery, an aggregate, a table) and whatever their order and limit. A condition or an
// order drawn at random gives one draw: SQLite's count of rows, each a row of the table, each
// marked once.
TEST(Recordsets, KeysetWalksGiveSqlitesRowsWhateverTheirConditionReads) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, kKeyedRows);
    const std::vector<const char *> columns = {"id", "a", "g"};
    Database db;
    db.Open(path, "");
    const char *queries[] = {
        "SELECT id, a, g FROM r WHERE id IN third",
        "SELECT id, a, g FROM r WHERE id IN top30 ORDER BY g, id",
        "SELECT id, a, g FROM r WHERE id IN (SELECT id FROM r WHERE g > 'T')",
        "SELECT id, a, g FROM r WHERE a > (SELECT avg(a) FROM r) ORDER BY a",
        "SELECT id, a, g FROM r WHERE a IN picked",
        "SELECT id, a, g FROM r ORDER BY id DESC",
        "SELECT id, a, g FROM r WHERE a % 2 = 0 ORDER BY g DESC, id LIMIT 50 OFFSET 120",
        "SELECT id, a, g FROM r LIMIT 40 OFFSET 500",
    };
    for (const char *query : queries) {
        SCOPED_TRACE(query);
        Recordset rs(&db);
        rs.Open(query);
        EXPECT_TRUE(rs.CanUpdate()) << rs.readOnlyReason();
        EXPECT_EQ(listed(rs, columns), sqliteQuery(path, query));
    }
    const struct {
        const char *sql;
        size_t rows;
        bool descending;
    } drawn[] = {
        {"SELECT id, a, g FROM r WHERE id IN (SELECT id FROM r ORDER BY random() LIMIT 10)", 10, false},
        {"SELECT id, a, g FROM r WHERE id IN (SELECT id FROM r ORDER BY random() LIMIT 10) ORDER BY id DESC", 10, true},
        {"SELECT id, a, g FROM r ORDER BY random() LIMIT (SELECT count(*) FROM picked)", 4, false},
    };
    const std::vector<std::string> table = lines(sqliteQuery(path, "SELECT id, a, g FROM r"));
    for (const auto &d : drawn) {
        SCOPED_TRACE(d.sql);
        Recordset rs(&db);
        rs.Open(d.sql);
        std::vector<int> ids;
        for (; !rs.IsEOF(); rs.MoveNext()) {
            const std::string row = rowText(rs, columns);
            EXPECT_NE(std::find(table.begin(), table.end(), row.substr(0, row.size() - 1)), table.end()) << row;
            Variant id;
            rs.GetFieldValue("id", id);
            ids.push_back(id.longValue());
            rs.Edit();
            rs.SetFieldValue("g", Variant::fromText("drawn"));
            ASSERT_NO_THROW(rs.Update()) << row;
        }
        EXPECT_EQ(ids.size(), d.rows);
        std::vector<int> sorted = ids;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a row came twice";
        if (d.descending) {
            EXPECT_EQ(ids, std::vector<int>(sorted.rbegin(), sorted.rend()));
        }
        EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM r WHERE g = 'drawn'"), std::to_string(d.rows) + "\n");
        sqliteQuery(path, "UPDATE r SET g = char(65 + id % 26)");
    }
}

// A keyset walk reads its rows a page at a time, one statement a page (so beside a writer it takes
// and drops the file's lock once a page, not once a row), and computes its condition's subquery
// once as it opens; once more as it meets another program's write, never once a row; and beside a
// program that commits at every row, at most once a row (a test of the keys, at most as often as
// one takes, or a lookup of the row read after a commit the test has not seen). The clock stands
// still but where the test moves it, so the walk asks for other programs' commits only then.
TEST(Recordsets, AKeysetWalkReadsAPageAtATimeAndComputesItsConditionOnce) {
    SKIP_WITHOUT_PEER("sqlite3");
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, kKeyedRows);
    Database db;
    db.Open(path, "");
    struct Counts {
        int calls = 0;
        int statements = 0;
        platform::ManualClock *slowed = nullptr; // moved on by each call
    } counts;
    ASSERT_EQ(sqlite3_create_function(
                  db.handle(), "counted", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &counts,
                  [](sqlite3_context *context, int, sqlite3_value **args) {
                      auto *c = static_cast<Counts *>(sqlite3_user_data(context));
                      ++c->calls;
                      if (c->slowed) c->slowed->advance(1);
                      sqlite3_result_value(context, args[0]);
                  },
                  nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_trace_v2(
                  db.handle(), SQLITE_TRACE_STMT,
                  [](unsigned, void *arg, void *, void *) {
                      ++static_cast<Counts *>(arg)->statements;
                      return 0;
                  },
                  &counts),
              SQLITE_OK);
    // 300 of the 600 rows: the subquery calls counted() 300 times each time it is computed.
    const std::string shell = "SELECT id, a, g FROM r WHERE id IN (SELECT id FROM r WHERE a % 2 = 0) ORDER BY id DESC";
    const std::string query =
        "SELECT id, a, g FROM r WHERE id IN (SELECT counted(id) FROM r WHERE a % 2 = 0) ORDER BY id DESC";
    const std::vector<std::string> rows = lines(sqliteQuery(path, shell));
    ASSERT_EQ(rows.size(), 300u);
    Recordset rs(&db);
    rs.Open(query);
    EXPECT_EQ(counts.calls, 300);
    counts = Counts();
    std::string walked = listed(rs, {"id", "a", "g"});
    EXPECT_EQ(walked, sqliteQuery(path, shell));
    EXPECT_EQ(counts.calls, 0);
    EXPECT_LE(counts.statements, 6) << "two pages, each one read and the count of commits asked inside it";

    rs.Open(query);
    ASSERT_EQ(rowText(rs, {"id"}), rows[0].substr(0, rows[0].find('|')) + "\n");
    const std::string second = rows[1].substr(0, rows[1].find('|')), third = rows[2].substr(0, rows[2].find('|'));
    sqliteQuery(path, "DELETE FROM r WHERE id = " + second + "; UPDATE r SET a = a + 1 WHERE id = " + third);
    clock.advance(Recordset::kFreshMs);
    counts = Counts();
    rs.MoveNext();
    walked = listed(rs, {"id", "a", "g"});
    const std::string now = sqliteQuery(path, shell);
    EXPECT_EQ(walked, now.substr(now.find('\n') + 1));
    EXPECT_GT(counts.calls, 0) << "the rows' selection was not tested again";
    EXPECT_LE(counts.calls, 300) << "the condition computed more than once after the write";

    // A computation now takes 298 ms of the clock, the walk of a row 1 ms beside a commit (that
    // waits for no disk).
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
    rs.Open(query);
    counts = Counts();
    counts.slowed = &clock;
    size_t reached = 0;
    for (; !rs.IsEOF(); rs.MoveNext(), ++reached) {
        ASSERT_EQ(sqlite3_exec(other, "UPDATE picked SET a = a + 1", nullptr, nullptr, nullptr), SQLITE_OK);
        clock.advance(1);
    }
    sqlite3_close(other);
    EXPECT_EQ(reached, 298u);
    EXPECT_LE(counts.calls, 300 * (298 + 1)) << "the condition computed more than once a row beside the writer";
}

// An ORDER BY that SQLite reads as the order of the table's rowid, ascending, is walked in pages,
// as the query without it: a row added past the walk's place is reached. Any other order is walked
// over the keyset read as the query opened.
TEST(Recordsets, AnOrderByTheRowidIsWalkedInPages) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    // The row added comes in a gap among the keys, where a keyset's batch reads a range of rowids.
    const std::string path = makeDb(dir, std::string(kKeyedRows) + "DELETE FROM r WHERE id = 450;");
    Database db;
    db.Open(path, "");
    const struct {
        const char *sql;
        bool pages;
    } queries[] = {
        {"SELECT id, a FROM r ORDER BY id", true},
        {"SELECT id, a FROM r WHERE a > 100 ORDER BY rowid ASC", true},
        {"SELECT id, a FROM r ORDER BY 1", true},
        {"SELECT id, a FROM r AS x ORDER BY x.id", true},
        {"SELECT id, a FROM r", true},
        {"SELECT id, a FROM r ORDER BY id DESC", false},
        {"SELECT a AS id, g AS a FROM r ORDER BY id", false},
        {"SELECT id, a FROM r ORDER BY a", false},
        {"SELECT id, a FROM r ORDER BY id LIMIT 700", false},
    };
    for (const auto &q : queries) {
        SCOPED_TRACE(q.sql);
        Recordset rs(&db);
        rs.Open(q.sql);
        sqliteQuery(path, "INSERT INTO r VALUES(450, 1000, 'Z')");
        std::vector<std::string> expected = lines(sqliteQuery(path, q.sql));
        if (!q.pages) {
            const auto added = std::find_if(expected.begin(), expected.end(), [](const std::string &row) {
                return row == "450|1000" || row == "1000|Z";
            });
            ASSERT_NE(added, expected.end());
            expected.erase(added);
        }
        EXPECT_EQ(lines(listed(rs, {"id", "a"})), expected);
        sqliteQuery(path, "DELETE FROM r WHERE id = 450");
    }
}

// Every FROM clause that SQLite reads as one table stays editable: a name double-quoted in the Jet
// dialect (which the translation makes a text literal, a name to SQLite there), single-quoted,
// after its schema, holding a space or a keyword, an alias quoted either way, with or without AS,
// and the table in parentheses. Several tables or a subquery in parentheses stay read-only.
TEST(Recordsets, OneTableIsEditableWhateverItsNameQuotesOrParentheses) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, kKeyedRows);
    Database db;
    db.Open(path, "");
    const struct {
        const char *sql;
        const char *table;
    } queries[] = {
        {"SELECT id, a FROM \"r\" WHERE a > 500", "r"},
        {"SELECT id, a FROM 'r' WHERE a > 500", "r"},
        {"SELECT id, a FROM main.\"r\" WHERE a > 500", "r"},
        {"SELECT id, a FROM \"where t\" WHERE a > 500", "'where t'"},
        {"SELECT x.id, x.a FROM r AS \"x\" WHERE x.a > 500", "r"},
        {"SELECT id, a FROM r \"x\" WHERE x.a > 500", "r"},
        {"SELECT id, a FROM r AS 'x' WHERE x.a > 500 ORDER BY x.id DESC", "r"},
        {"SELECT id, a FROM (r) WHERE a > 500", "r"},
        {"SELECT id, a FROM (r) AS x WHERE x.a > 500", "r"},
        {"SELECT id, a FROM ((main.r y)) WHERE y.a > 500", "r"},
    };
    for (const auto &q : queries) {
        SCOPED_TRACE(q.sql);
        const std::string sqlite = translateJetSql(q.sql);
        const std::string expected = sqliteQuery(path, sqlite);
        Recordset rs(&db);
        rs.Open(q.sql);
        ASSERT_EQ(editRefusal(rs), "");
        const std::string first = rowText(rs, {"id"});
        rs.Edit();
        rs.SetFieldValue("a", Variant::fromLong(-1));
        ASSERT_NO_THROW(rs.Update());
        EXPECT_EQ(sqliteQuery(path, std::string("SELECT a FROM ") + q.table + " WHERE id = " + first), "-1\n");
        rs.MoveNext();
        EXPECT_EQ(listed(rs, {"id", "a"}), expected.substr(expected.find('\n') + 1));
    }
    const struct {
        const char *sql;
        const char *refusal;
    } readOnly[] = {
        {"SELECT id FROM (r, picked)", "several tables"},
        {"SELECT id FROM (r) JOIN picked ON picked.a = r.a", "several tables"},
        {"SELECT id FROM ((SELECT id FROM r))", "subquery"},
    };
    for (const auto &q : readOnly) {
        Recordset rs(&db);
        rs.Open(q.sql);
        EXPECT_NE(editRefusal(rs).find(q.refusal), std::string::npos) << q.sql << ": " << editRefusal(rs);
    }
}

// The freshness of a page's copy counts from the snapshot it was read in: another program commits
// while a slow page is read (a function of the query's condition does it, as the page reaches row
// 3, while the clock passes kFreshMs), and the rows it changed are handed over as they now are, the
// page's first row among them.
TEST(Recordsets, APagesCopyIsAsOldAsItsSnapshot) {
    SKIP_WITHOUT_PEER("sqlite3");
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, "PRAGMA journal_mode = WAL; CREATE TABLE r(id INTEGER PRIMARY KEY, status "
                                         "TEXT); WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE "
                                         "i < 20) INSERT INTO r SELECT i, 'S' || i FROM k;");
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    struct Hook {
        sqlite3 *other;
        platform::ManualClock &clock;
        bool done;
    } hook{other, clock, false};
    Database db;
    db.Open(path, "");
    sqlite3_create_function(
        db.handle(), "slow", 1, SQLITE_UTF8, &hook,
        [](sqlite3_context *context, int, sqlite3_value **args) {
            auto *h = static_cast<Hook *>(sqlite3_user_data(context));
            if (!h->done && sqlite3_value_int(args[0]) == 3) {
                h->done = true;
                sqlite3_exec(h->other,
                             "UPDATE r SET status = '' WHERE id IN (1, 5); UPDATE r SET status = 'T' WHERE id = 6",
                             nullptr, nullptr, nullptr);
                h->clock.advance(Recordset::kFreshMs);
            }
            sqlite3_result_int(context, 1);
        },
        nullptr, nullptr);
    Recordset rs(&db);
    rs.Open("SELECT id, status FROM r WHERE status <> '' AND slow(id)");
    EXPECT_TRUE(hook.done);
    EXPECT_EQ(listed(rs, {"id", "status"}), sqliteQuery(path, "SELECT id, status FROM r WHERE status <> ''"));
    sqlite3_close(other);
}

// A record read again gives what the database holds for it now, or false once the query no longer
// selects it; in a walk of pages and over a keyset.
TEST(Recordsets, ARecordReadAgainIsAsTheDatabaseHoldsIt) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const char *queries[] = {"SELECT a, flag, g FROM t WHERE flag = 0", // pages
                             "SELECT a, flag, g FROM t WHERE flag = 0 ORDER BY a DESC"};
    for (const char *query : queries) {
        SCOPED_TRACE(query);
        const std::string path = makeDb(dir, kQueryShapes, query == queries[0] ? "pages.db" : "keyset.db");
        Database db;
        db.Open(path, "");
        Recordset rs(&db);
        rs.Open(query);
        Variant a;
        rs.GetFieldValue("a", a);
        const std::string one = "SELECT a, flag, g FROM t WHERE a = " + std::to_string(a.longValue());
        sqliteQuery(path, "UPDATE t SET g = 'changed' WHERE a = " + std::to_string(a.longValue()));
        ASSERT_TRUE(rs.RefreshCurrent());
        EXPECT_EQ(rowText(rs, {"a", "flag", "g"}), sqliteQuery(path, one));
        sqliteQuery(path, "UPDATE t SET flag = 1 WHERE a = " + std::to_string(a.longValue()));
        EXPECT_FALSE(rs.RefreshCurrent());
        rs.Edit();
        rs.SetFieldValue("g", Variant::fromText("mailed"));
        EXPECT_THROW(rs.Update(), DaoException);
        EXPECT_EQ(sqliteQuery(path, one), std::to_string(a.longValue()) + "|1|changed\n");
    }
    Database db;
    db.Open(makeDb(dir, kQueryShapes, "steps.db"), "");
    Recordset steps(&db);
    steps.Open("SELECT DISTINCT g FROM t");
    EXPECT_THROW(steps.RefreshCurrent(), DaoException);
}

// As the walk reaches a row of the page it holds, it reads the row as the database now holds it:
// rows another program deleted, or took out of the query (an empty or NULL status), are passed over.
TEST(Recordsets, RowsAreCurrentWhenTheWalkReachesThem) {
    SKIP_WITHOUT_PEER("sqlite3");
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, "CREATE TABLE r(id INTEGER PRIMARY KEY, status TEXT, note TEXT);"
                                         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 20) "
                                         "INSERT INTO r SELECT i, 'S' || i, NULL FROM k;");
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open("SELECT id, status, note FROM r WHERE status <> \"\"");
    sqliteQuery(path, "DELETE FROM r WHERE id = 5; UPDATE r SET status = '' WHERE id = 6; UPDATE r SET status = "
                      "NULL WHERE id = 7; UPDATE r SET note = 'changed' WHERE id = 8;");
    clock.advance(Recordset::kFreshMs);
    EXPECT_EQ(listed(rs, {"id", "status", "note"}),
              sqliteQuery(path, "SELECT id, status, note FROM r WHERE status <> ''"));
}

// The walk's own updates are read back, never taken for another program's change: the same column
// under two names, a generated column over it, and a trigger that writes a column the query reads,
// of the row and of rows further on, over two pages. Each record is compared with what SQLite gives
// for it as the walk reaches it and after each update.
TEST(Recordsets, TheWalksOwnUpdatesAreReadBackNotRefused) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const int page = static_cast<int>(Recordset::kPageRows), rows = page + 20;
    const std::string path = makeDb(
        dir, "CREATE TABLE t(id INTEGER PRIMARY KEY, flag INTEGER, twice AS (flag * 2), n INTEGER, showid INTEGER);"
             "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                 std::to_string(rows) +
                 ") INSERT INTO t(id, flag, showid) SELECT i, 0, i % 3 FROM k;"
                 "CREATE TRIGGER counted AFTER UPDATE OF flag ON t BEGIN "
                 "UPDATE t SET n = coalesce(n, 0) + 1 WHERE showid = NEW.showid; END;");
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    const std::string query = "SELECT *, flag AS f2 FROM t";
    const std::vector<const char *> columns = {"id", "flag", "twice", "n", "showid", "f2"};
    const std::vector<int> compared = {1, 2, page - 1, page, page + 1, rows};
    rs.Open(query);
    int walked = 0;
    for (; !rs.IsEOF(); rs.MoveNext()) {
        Variant id;
        rs.GetFieldValue("id", id);
        ASSERT_EQ(id.longValue(), ++walked);
        const bool compare = std::find(compared.begin(), compared.end(), walked) != compared.end();
        const std::string one = query + " WHERE id = " + std::to_string(walked);
        if (compare) {
            EXPECT_EQ(rowText(rs, columns), sqliteQuery(path, one)) << "reached";
        }
        for (int flag : {1, 2}) {
            rs.Edit();
            rs.SetFieldValue("flag", Variant::fromLong(flag));
            ASSERT_NO_THROW(rs.Update()) << walked << ": flag := " << flag;
            if (compare) {
                EXPECT_EQ(rowText(rs, columns), sqliteQuery(path, one)) << "after flag := " << flag;
            }
        }
    }
    EXPECT_EQ(walked, rows);
    EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM t WHERE flag = 2 AND twice = 4 AND n = 2 * (SELECT count(*) "
                                "FROM t AS o WHERE o.showid = t.showid)"),
              std::to_string(rows) + "\n");
}

// A caller that raises each row's INTEGER PRIMARY KEY as it walks (to just past the row, or past every
// row) moves it ahead of the walk: the walk never meets it again, and ends once over every row, the
// last one beyond pages of rows moved.
TEST(Recordsets, RowsTheWalksOwnUpdatesMoveAheadAreNotMetAgain) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const int rows = static_cast<int>(Recordset::kPageRows) + 44;
    for (const int raise : {500, 10000000}) {
        SCOPED_TRACE(raise);
        const std::string path = makeDb(dir,
                                        "CREATE TABLE r(id INTEGER PRIMARY KEY, v TEXT);"
                                        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                                            std::to_string(rows) +
                                            ") INSERT INTO r SELECT i * 1000, 'x' || i FROM k;"
                                            "INSERT INTO r VALUES (2000000000, 'x" +
                                            std::to_string(rows + 1) + "');",
                                        raise == 500 ? "near.db" : "far.db");
        Database db;
        db.Open(path, "");
        Recordset rs(&db);
        rs.Open("SELECT id, v FROM r WHERE v <> ''");
        std::vector<std::string> walked;
        for (; !rs.IsEOF() && walked.size() <= 2u * rows; rs.MoveNext()) {
            Variant id, v;
            rs.GetFieldValue("id", id);
            rs.GetFieldValue("v", v);
            walked.push_back(v.text());
            rs.Edit();
            rs.SetFieldValue("id", Variant::fromLong(id.longValue() + raise));
            rs.Update();
        }
        std::vector<std::string> every;
        for (int i = 1; i <= rows + 1; ++i)
            every.push_back("x" + std::to_string(i));
        EXPECT_EQ(walked, every);
        EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM r WHERE id % 1000 <> 0 OR id > 10000000"),
                  std::to_string(rows + 1) + "\n");
    }
}

// A transaction holds off another program's writes until it ends; the walk's updates join it, a
// refused one undone alone; what it wrote goes with its rollback, or stays with its commit.
TEST(Recordsets, UpdatesInsideATransactionGoWithIt) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, "CREATE TABLE r(id INTEGER PRIMARY KEY, v TEXT);"
                                         "INSERT INTO r VALUES (1, 'a'), (2, 'b'), (3, 'c');"
                                         "CREATE TRIGGER refused BEFORE UPDATE ON r WHEN old.id = 2 BEGIN "
                                         "SELECT RAISE(ABORT, 'refused'); END;");
    Database db;
    db.Open(path, "");
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        Transaction transaction(db);
        EXPECT_THROW(Transaction{db}, DaoException);
        int rc = 0;
        testsupport::runCommand("sqlite3 " + path + " \"UPDATE r SET v = 'other' WHERE id = 3\" 2>&1", &rc);
        EXPECT_NE(rc, 0) << "another program wrote during the transaction";
        Recordset rs(&db);
        rs.Open("SELECT id, v FROM r");
        for (; !rs.IsEOF(); rs.MoveNext()) {
            Variant v;
            rs.GetFieldValue("v", v);
            rs.Edit();
            rs.SetFieldValue("v", Variant::fromText(v.text() + "!"));
            if (v.text() == "b") {
                EXPECT_THROW(rs.Update(), DaoException);
            } else {
                rs.Update();
            }
        }
        if (commit) transaction.Commit();
    }
    EXPECT_EQ(sqliteQuery(path, "SELECT group_concat(v, ' ') FROM r"), "a! b c!\n");
}

// A trigger's RAISE(ROLLBACK) ends the caller's transaction: a later update is refused rather than
// committed on its own.
TEST(Recordsets, AnUpdateAfterATriggerEndedTheTransactionIsNotCommittedAlone) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, "CREATE TABLE r(id INTEGER PRIMARY KEY, v TEXT);"
                                         "INSERT INTO r VALUES (1, 'a'), (2, 'b');"
                                         "CREATE TRIGGER ends BEFORE UPDATE ON r WHEN old.id = 1 BEGIN "
                                         "SELECT RAISE(ROLLBACK, 'ended'); END;");
    Database db;
    db.Open(path, "");
    {
        Transaction transaction(db);
        Recordset rs(&db);
        rs.Open("SELECT id, v FROM r");
        rs.Edit();
        rs.SetFieldValue("v", Variant::fromText("a!"));
        EXPECT_THROW(rs.Update(), DaoException);
        EXPECT_TRUE(db.transactionLost());
        rs.MoveNext();
        rs.Edit();
        rs.SetFieldValue("v", Variant::fromText("b!"));
        EXPECT_THROW(rs.Update(), DaoException);
    }
    EXPECT_FALSE(db.transactionLost());
    EXPECT_EQ(sqliteQuery(path, "SELECT group_concat(v, ' ') FROM r"), "a b\n");
    Transaction again(db);
    again.Commit();
}

TEST(Recordsets, AKeysetWalkHandsNoRowWhoseValuesItsConditionNoLongerSelects) {
    SKIP_WITHOUT_PEER("sqlite3");
    platform::ManualClock clock;
    platform::ScopedClock scoped(&clock);
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, kKeyedRows);
    Database db;
    db.Open(path, "");
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    Recordset rs(&db);
    rs.Open("SELECT id, a FROM r WHERE a % 2 = 0 ORDER BY id DESC");
    ASSERT_FALSE(rs.IsEOF());
    ASSERT_EQ(sqlite3_exec(other, "UPDATE r SET a = a + 1 WHERE a % 2 = 0", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    size_t handed = 0;
    for (; !rs.IsEOF(); rs.MoveNext(), ++handed) {
        Variant a;
        rs.GetFieldValue("a", a);
        ASSERT_EQ(a.longValue() % 2, 0) << "row " << handed << " handed with a value its condition refuses";
    }
    EXPECT_EQ(handed, Recordset::kPageRows) << "the first page's copy, as old as its snapshot";
}

// What SQLite would run as other than a SELECT, or with parameters that a recordset cannot bind, is
// refused before it runs.
TEST(Recordsets, StatementsThatWriteOrTakeParametersAreRefusedBeforeTheyRun) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, kQueryShapes);
    Database db;
    db.Open(path, "");
    const std::string other = dir.file("other.db");
    const struct {
        std::string sql;
        const char *refusal;
    } statements[] = {
        {"DELETE FROM t", "not a SELECT"},
        {"DELETE FROM t RETURNING a", "not a SELECT"},
        {"UPDATE t SET flag = 5", "not a SELECT"},
        {"INSERT INTO s(a) VALUES(1)", "not a SELECT"},
        {"CREATE TABLE z(a)", "not a SELECT"},
        {"DROP TABLE s", "not a SELECT"},
        {"PRAGMA user_version = 5", "not a SELECT"},
        {"PRAGMA table_info(t)", "not a SELECT"},
        {"BEGIN EXCLUSIVE", "not a SELECT"},
        {"ATTACH '" + other + "' AS o", "not a SELECT"},
        {"SELECT a FROM t WHERE a > ?", "parameters"},
        {"SELECT a FROM t WHERE a > :low", "parameters"},
        {"SELECT a FROM t WHERE a > ?1 LIMIT 3", "parameters"},
    };
    for (const auto &st : statements) {
        Recordset rs(&db);
        try {
            rs.Open(st.sql);
            ADD_FAILURE() << st.sql << " was opened";
        } catch (const DaoException &e) {
            EXPECT_NE(std::string(e.what()).find(st.refusal), std::string::npos) << st.sql << ": " << e.what();
        }
    }
    EXPECT_EQ(sqliteQuery(path, "SELECT count(*), sum(flag) FROM t; SELECT count(*) FROM s; PRAGMA user_version; "
                                "SELECT count(*) FROM sqlite_master WHERE name = 'z'"),
              "600|300\n3\n0\n0\n");
    struct stat st;
    EXPECT_NE(stat(other.c_str(), &st), 0);
    // The database is left free for the next reader and writer.
    Recordset after(&db);
    after.Open("SELECT a FROM s");
    after.Edit();
    after.SetFieldValue("a", Variant::fromLong(4));
    EXPECT_NO_THROW(after.Update());
}

// Another program adds or drops a column between two pages of a SELECT *: the walk ends with a
// clear error, never reads values under other names or past a row's cells.
TEST(Recordsets, AColumnChangeBetweenPagesEndsTheWalk) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const char *changes[] = {"ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 7", "ALTER TABLE t DROP COLUMN g"};
    for (const char *change : changes) {
        SCOPED_TRACE(change);
        const std::string path = makeDb(dir, kQueryShapes, change == changes[0] ? "add.db" : "drop.db");
        Database db;
        db.Open(path, "");
        Recordset rs(&db);
        rs.Open("SELECT * FROM t");
        for (size_t i = 1; i < Recordset::kPageRows; ++i)
            rs.MoveNext();
        sqliteQuery(path, change);
        try {
            std::string rest;
            for (rs.MoveNext(); !rs.IsEOF(); rs.MoveNext())
                rest += rowText(rs, {"a", "flag", "g"});
            ADD_FAILURE() << "the walk went on: " << rest.substr(0, 200);
        } catch (const DaoException &e) {
            EXPECT_NE(std::string(e.what()).find("its columns changed during the walk"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(rs.IsEOF());
    }
}

// A table with a real column named rowid: the rowid the query reads as oid is set and compared as
// the rowid, the column named rowid as that column.
TEST(Recordsets, AColumnNamedRowidIsNotTheRowid) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const std::string path =
        makeDb(dir, "CREATE TABLE r(rowid TEXT, a INTEGER); INSERT INTO r(rowid, a) VALUES('x', 1), ('y', 2);");
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    // SQLite names the rowid "rowid" whatever name reads it.
    rs.Open("SELECT oid AS n, rowid, a FROM r");
    EXPECT_EQ(rowText(rs, {"n", "rowid", "a"}), "1|x|1\n");
    rs.Edit();
    rs.SetFieldValue("a", Variant::fromLong(10));
    ASSERT_NO_THROW(rs.Update());
    rs.MoveNext();
    rs.Edit();
    rs.SetFieldValue("n", Variant::fromLong(50));
    ASSERT_NO_THROW(rs.Update());
    EXPECT_EQ(rowText(rs, {"n", "rowid", "a"}), "50|y|2\n");
    rs.Edit();
    rs.SetFieldValue("rowid", Variant::fromText("z"));
    ASSERT_NO_THROW(rs.Update());
    EXPECT_EQ(sqliteQuery(path, "SELECT oid, rowid, a FROM r ORDER BY oid"), "1|x|10\n50|z|2\n");
}

// A column declared with a collation only the booking software registers: SQLite runs the query
// without it, and so do the pages and the updates.
TEST(Recordsets, ACollationOnlyAnotherProgramKnowsIsNoObstacle) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    const int rows = static_cast<int>(Recordset::kPageRows) + 4;
    const std::string path =
        makeDb(dir, "CREATE TABLE r(id INTEGER PRIMARY KEY, lastname TEXT, status TEXT);"
                    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                        std::to_string(rows) +
                        ") INSERT INTO r SELECT i, 'N' || i, CASE WHEN i % 5 THEN 'S' || i ELSE '' END FROM k;"
                        "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'lastname TEXT', "
                        "'lastname TEXT COLLATE FRENCH') WHERE name = 'r';");
    const std::string query = "SELECT id, lastname, status FROM r WHERE status <> ''";
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open(query);
    EXPECT_EQ(listed(rs, {"id", "lastname", "status"}), sqliteQuery(path, query));
    rs.Open(query);
    for (; !rs.IsEOF(); rs.MoveNext()) {
        Variant status;
        rs.GetFieldValue("status", status);
        rs.Edit();
        rs.SetFieldValue("status", Variant::fromText(status.text() + "!"));
        rs.Update();
    }
    EXPECT_EQ(sqliteQuery(path, "SELECT count(*) FROM r WHERE status LIKE 'S%!'"), std::to_string(rows * 4 / 5) + "\n");
}

// As many columns as SQLite allows: the page cannot add the rowid, so the rows are stepped as SQLite
// gives them; a query of fewer columns of the table is read in pages.
TEST(Recordsets, ATableOfTheMostColumnsSqliteAllows) {
    SKIP_WITHOUT_PEER("sqlite3");
    testsupport::TempDir dir;
    std::string create = "CREATE TABLE wide(c1";
    for (int i = 2; i <= 2000; ++i)
        create += ", c" + std::to_string(i);
    const std::string path =
        makeDb(dir, create + "); INSERT INTO wide(c1, c2000) VALUES(1, 'a'), (2, 'b'), (3, NULL);");
    Database db;
    db.Open(path, "");
    Recordset all(&db);
    all.Open("SELECT * FROM wide");
    EXPECT_NE(editRefusal(all).find("too many columns"), std::string::npos) << editRefusal(all);
    EXPECT_EQ(listed(all, {"c1", "c2000"}), sqliteQuery(path, "SELECT c1, c2000 FROM wide"));
    Recordset two(&db);
    two.Open("SELECT c1, c2000 FROM wide");
    EXPECT_EQ(editRefusal(two), "");
}

TEST(Databases, ALockHeldByAnotherProgramIsWaitedFor) {
    SKIP_WITHOUT_PEER("sqlite3");
    SKIP_WITHOUT_PEER("/usr/bin/python3");
    testsupport::TempDir dir;
    const std::string path = makeDb(dir, "CREATE TABLE reserve(id INTEGER); INSERT INTO reserve VALUES(42);");
    // The booking software writes: an exclusive lock for a second, then its commit.
    std::ofstream(dir.file("hold.py")) << "import sqlite3, sys, time\n"
                                          "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                          "db.execute('BEGIN EXCLUSIVE')\n"
                                          "db.execute('UPDATE reserve SET id = 43')\n"
                                          "print('locked', flush=True)\n"
                                          "time.sleep(1)\n"
                                          "db.execute('COMMIT')\n";
    testsupport::Peer holder;
    ASSERT_TRUE(holder.start("/usr/bin/python3 " + dir.file("hold.py") + " " + path, 0, 10000, "locked"));
    Database db;
    db.Open(path, "");
    Recordset rs(&db);
    rs.Open("SELECT id FROM reserve");
    Variant v;
    rs.GetFieldValue("id", v);
    EXPECT_EQ(v.longValue(), 43); // read once the other program committed
}

TEST(Recordsets, ErrorMessagesFitTheCallersBuffer) {
    DaoException e("Cannot open database '/tmp/caf\xC3\xA9.db': no such file");
    char16_t small[8];
    e.GetErrorMessage(small, 8);
    EXPECT_EQ(std::u16string(small), u"Cannot ");
    char16_t big[64];
    e.GetErrorMessage(big, 64);
    EXPECT_EQ(std::u16string(big), u"Cannot open database '/tmp/caf\u00e9.db': no such file");
}
