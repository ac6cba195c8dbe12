// Runs date_oracle.py (Python's datetime, zoneinfo and email.utils) over a set of instants and
// parses its answers, for the differential tests of the date code.
#pragma once

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/testsupport.h"
#include "sdk/core/systime.h"

namespace dateoracle {

struct Fields {
    int year, month, day, hour, minute, second, weekday;
};

struct Row {
    int64_t seconds;
    Fields utc, local;
    int offset, dst, ambiguous;
    int isoYear, isoWeek, isoWeekday;
    int64_t ordinal;
    uint64_t fileTime;
    std::string rfcUtc, rfcLocal;
    std::string strftime; // of the local time, with kStrftimeFormat
};

inline const char kStrftimeFormat[] = "%a %A %b %B %C %d %D %F %G %g %H %I %j %m %M %R %S %T %u %U %V %w %W %y %Y";

inline const char *kZones[] = {"UTC", "Europe/Paris", "America/St_Johns"};

// Test names for tests run once per zone ("Europe_Paris").
inline std::string zoneTestName(const ::testing::TestParamInfo<const char *> &info) {
    std::string name = info.param;
    for (char &c : name)
        if (c == '/') c = '_';
    return name;
}

inline std::string oracleScript() {
    return std::string(SARVIK_SOURCE_DIR) + "/tests/core/date_oracle.py";
}

// Empty when Python or its zone database is missing (the caller skips).
inline std::string whyUnavailable() {
    if (!testsupport::haveProgram("/usr/bin/python3")) return "/usr/bin/python3 not found";
    int rc = 0;
    testsupport::runCommand(
        "/usr/bin/python3 -c \"import zoneinfo; zoneinfo.ZoneInfo('America/St_Johns')\" 2>/dev/null", &rc);
    return rc == 0 ? "" : "Python's zoneinfo has no time-zone data (install tzdata)";
}

// Instants from 1601 to 9999 at random, dense over 1900-2100, and every quarter hour around the
// daylight-saving changes of 2024 in both zones (where local times repeat or are skipped).
inline std::vector<int64_t> sampleInstants() {
    std::vector<int64_t> out;
    std::mt19937_64 rng(20240315);
    const int64_t lo = sarvik::daysFromCivil(1601, 1, 2) * 86400, hi = sarvik::daysFromCivil(9999, 12, 30) * 86400;
    const int64_t lo2 = sarvik::daysFromCivil(1900, 1, 1) * 86400, hi2 = sarvik::daysFromCivil(2100, 1, 1) * 86400;
    for (int i = 0; i < 600; ++i) {
        out.push_back(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
        out.push_back(std::uniform_int_distribution<int64_t>(lo2, hi2)(rng));
    }
    const int64_t changes[] = {
        sarvik::daysFromCivil(2024, 3, 31) * 86400 + 3600,            // Paris, 01:00 UTC
        sarvik::daysFromCivil(2024, 10, 27) * 86400 + 3600,           // Paris
        sarvik::daysFromCivil(2024, 3, 10) * 86400 + 5 * 3600 + 1800, // St John's, 02:00 local
        sarvik::daysFromCivil(2024, 11, 3) * 86400 + 4 * 3600 + 1800,
    };
    for (int64_t c : changes)
        for (int64_t d = -3 * 3600; d <= 3 * 3600; d += 900)
            for (int64_t nudge : {-1, 0})
                out.push_back(c + d + nudge);
    out.push_back(0);
    out.push_back(-1);
    out.push_back(4294967295LL); // the last second of unsigned 32-bit time
    out.push_back(4294967296LL);
    out.push_back(253402257600LL); // 9999-12-31 12:00:00
    return out;
}

inline Fields readFields(std::istringstream &in) {
    Fields f{};
    in >> f.year >> f.month >> f.day >> f.hour >> f.minute >> f.second >> f.weekday;
    return f;
}

// Runs the oracle in a mode over input lines and returns its output.
inline std::string runScript(const std::string &mode, const std::vector<std::string> &lines) {
    testsupport::TempDir dir;
    std::string input;
    for (const std::string &l : lines)
        input += l + "\n";
    FILE *f = fopen(dir.file("in.txt").c_str(), "w");
    if (!f) {
        ADD_FAILURE() << "cannot write " << dir.file("in.txt");
        return "";
    }
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
    int rc = 0;
    std::string text = testsupport::runCommand(
        "/usr/bin/python3 '" + oracleScript() + "' '" + mode + "' < '" + dir.file("in.txt") + "'", &rc);
    EXPECT_EQ(rc, 0) << "date_oracle.py failed for " << mode;
    return text;
}

// What Python's parsedate_to_datetime makes of each text: Unix seconds, or none.
inline std::vector<std::string> parseWithPython(const std::vector<std::string> &texts) {
    std::istringstream lines(runScript("parse", texts));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(lines, line))
        out.push_back(line);
    EXPECT_EQ(out.size(), texts.size());
    return out;
}

inline std::vector<Row> run(const std::string &zone, const std::vector<int64_t> &instants) {
    std::vector<std::string> input;
    for (int64_t s : instants)
        input.push_back(std::to_string(s));
    std::string text = runScript(zone, input);
    std::vector<Row> rows;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> parts;
        std::string part;
        std::istringstream split(line);
        while (std::getline(split, part, '|'))
            parts.push_back(part);
        if (parts.size() != 9) {
            ADD_FAILURE() << "bad oracle line: " << line;
            continue;
        }
        Row r{};
        r.seconds = std::stoll(parts[0]);
        std::istringstream u(parts[1]), l(parts[2]), iso(parts[3]);
        r.utc = readFields(u);
        r.local = readFields(l);
        l >> r.offset >> r.dst >> r.ambiguous;
        iso >> r.isoYear >> r.isoWeek >> r.isoWeekday;
        r.ordinal = std::stoll(parts[4]);
        r.fileTime = std::stoull(parts[5]);
        r.rfcUtc = parts[6];
        r.rfcLocal = parts[7];
        r.strftime = parts[8];
        rows.push_back(r);
    }
    EXPECT_EQ(rows.size(), instants.size());
    return rows;
}

inline sarvik::SarvikSysTime makeTime(const Fields &f, bool local) {
    sarvik::SarvikSysTime t;
    t.m_year = static_cast<uint16_t>(f.year);
    t.m_month = static_cast<uint16_t>(f.month);
    t.m_day = static_cast<uint16_t>(f.day);
    t.m_hour = static_cast<uint16_t>(f.hour);
    t.m_minute = static_cast<uint16_t>(f.minute);
    t.m_second = static_cast<uint16_t>(f.second);
    t.m_dayOfWeek = static_cast<uint16_t>(f.weekday);
    t.m_isLocal = local;
    return t;
}

// A UTC time from its fields, and the Unix seconds of the same instant.
inline sarvik::SarvikSysTime utcTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return makeTime(Fields{y, mo, d, h, mi, s, sarvik::dayOfWeekFor(y, mo, d)}, false);
}
inline int64_t unixAt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return sarvik::daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

inline std::string describe(const sarvik::SarvikSysTime &t) {
    char buf[96];
    snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u wday %u %s", t.m_year, t.m_month, t.m_day, t.m_hour,
             t.m_minute, t.m_second, t.m_milliseconds, t.m_dayOfWeek, t.m_isLocal ? "local" : "UTC");
    return buf;
}

inline std::string describe(const Fields &f, bool local) {
    return describe(makeTime(f, local));
}

} // namespace dateoracle
