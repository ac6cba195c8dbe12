/*
 * Checks the conversion between SarvikSysTime values and date texts: the RFC 822 and ISO 8601
 * readers, the writers, the compact digit forms and formatTime. Broad sweeps compare the results
 * with answers from Python, and fixed tables cover the odd inputs, errors and repairs. Most
 * results are turned into text with describe, so one comparison covers date, time, milliseconds,
 * weekday and the local flag. Tests whose results depend on the time zone or on the current time
 * set these first through scoped objects, which must stay alive until the last check that needs
 * them.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/recordinglog.h"
#include "date_oracle.h"
#include "platform/os/timezone.h"
#include "platform/os/wallclock.h"
#include "sdk/core/datetext.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

using namespace sarvik;
using dateoracle::describe;
using dateoracle::Fields;
using dateoracle::makeTime;
using dateoracle::unixAt;
using dateoracle::utcTime;

namespace {

using testsupport::RecordingLog;

// Takes the time by value because the writer may repair fields in the object it is given. The
// buffer starts with old text, so a writer that appended instead of replacing would fail every
// comparison.
std::string rfc822(SarvikSysTime t) {
    StringBuffer sb("stale text");
    EXPECT_TRUE(sysTimeToRfc822(t, sb));
    return sb.getString();
}

// Builds the C structure with its own counting: years from 1900, months and days of the year from
// 0. 1 February 2024 becomes tm_year 124, tm_mon 1 and tm_yday 31, which %j prints as 032. Weekday
// and day of the year are filled in here because formatTime is handed the structure as it is.
struct tm tmOf(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_wday = dayOfWeekFor(y, mo, d);
    t.tm_yday = static_cast<int>(daysFromCivil(y, mo, d) - daysFromCivil(y, 1, 1));
    // A negative value means that it is not known whether summer time applies, so a conversion has
    // to find out from the zone.
    t.tm_isdst = -1;
    return t;
}

// formatTime adds no terminator, so the returned end pointer is what gives the length. One byte
// more than room is allocated and filled with '#', but the end passed on leaves it out.
std::string formatted(const char *fmt, const struct tm &t, size_t room = 200) {
    std::vector<char> buf(room + 1, '#');
    char *end = formatTime(fmt, &t, buf.data(), buf.data() + room);
    return std::string(buf.data(), end);
}

// Builds an RFC 822 text of an instant in one of the many shapes mail software writes.
std::string rfcVariant(int64_t seconds, std::mt19937_64 &rng) {
    // Sunday comes first, since dayOfWeekFor numbers the days from 0 for Sunday.
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Minutes east of UTC for each spelling. The entries have to be right, because a wrong one
    // would shift the clock time written next to the zone.
    static const struct {
        const char *text;
        int minutes;
    } kZones[] = {{"+0000", 0},    {"+0100", 60}, {"-0500", -300}, {"+0530", 330}, {"-0330", -210}, {"+1400", 840},
                  {"-1200", -720}, {"GMT", 0},    {"UT", 0},       {"EST", -300},  {"EDT", -240},   {"CST", -360},
                  {"CDT", -300},   {"MST", -420}, {"MDT", -360},   {"PST", -480},  {"PDT", -420},   {"Z", 0}};
    // Gives a number from 0 to n - 1. The slight unevenness of the remainder does not matter for
    // choosing a shape.
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    const auto &zone = kZones[pick(sizeof kZones / sizeof kZones[0])];
    int64_t year;
    int month, day;
    // The text shows the clock of the chosen zone, so its offset is added here and the reader has
    // to take it away again. 12:00 UTC with "-0330" is written as 08:30.
    const int64_t local = seconds + zone.minutes * 60;
    // Rounds down for times before 1970, where plain division would round towards zero. For local
    // = -1 this gives day -1 and second 86,399 of that day, not day 0 and second -1.
    const int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
    civilFromDays(days, &year, &month, &day);
    const int64_t secOfDay = local - days * 86400;
    char buf[128];
    std::string text;
    // The weekday is optional, and its comma may stand without a space.
    if (pick(2)) text += std::string(kDays[dayOfWeekFor(static_cast<int>(year), month, day)]) + (pick(2) ? ", " : ",");
    std::string monthName = kMonths[month - 1];
    // Month names are written in capitals about one time in three, which the reader must accept as
    // well.
    if (pick(3) == 0)
        for (char &c : monthName)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Python reads 50-68 as 2050-2068; both agree from 69 on.
    const bool twoDigitYear = year >= 1970 && year <= 2049 && pick(3) == 0;
    snprintf(buf, sizeof buf, pick(2) ? "%d %s %lld" : "%02d %s %lld", day, monthName.c_str(),
             static_cast<long long>(twoDigitYear ? year % 100 : year));
    text += buf;
    // The year is printed without padding, so 2005 first appears as "5". It is the last thing in
    // the text at this point, so inserting before the final character makes it "05".
    if (twoDigitYear && year % 100 < 10) text.insert(text.size() - 1, "0");
    snprintf(buf, sizeof buf, " %02lld:%02lld:%02lld %s", static_cast<long long>(secOfDay / 3600),
             static_cast<long long>(secOfDay / 60 % 60), static_cast<long long>(secOfDay % 60), zone.text);
    text += buf;
    return text;
}

} // namespace

// The writer and the reader against Python's email.utils, and formatTime against strftime, over
// instants from 1601 to 9999 in three zones.
class DateTextAgainstPython : public ::testing::TestWithParam<const char *> {};

// Each instant goes through four checks: UTC to text and back, local time to text and back,
// formatTime against Python's strftime, and the ISO week on its own.
TEST_P(DateTextAgainstPython, WriteReadAndFormat) {
    std::string why = dateoracle::whyUnavailable();
    if (!why.empty()) SKIP_OR_FAIL() << why;
    // The writer and the reader of local times use the current zone, which has to be the one
    // Python is asked about below.
    platform::ScopedTimeZone zone(GetParam());
    LogNull log;
    for (const dateoracle::Row &r : dateoracle::run(GetParam(), dateoracle::sampleInstants())) {
        const std::string what = std::string(GetParam()) + " @" + std::to_string(r.seconds);
        SarvikSysTime utc = makeTime(r.utc, false);
        EXPECT_EQ(rfc822(utc), r.rfcUtc) << what;
        SarvikSysTime back;
        EXPECT_TRUE(parseRfc822Date(r.rfcUtc.c_str(), back, log)) << what;
        EXPECT_EQ(describe(back), describe(r.utc, false)) << what;

        // Python writes offsets with seconds (local mean time) in full; ours are whole minutes.
        if (r.offset % 60 == 0) {
            // A local time at offset 0 is written as GMT, as a UTC one is.
            std::string expect = r.rfcLocal;
            // The numeric offset takes up the last five characters of Python's text, so "+0000" is
            // cut off and replaced.
            if (r.offset == 0) expect.replace(expect.size() - 5, 5, "GMT");
            // When clocks go back, one local time stands for two instants and the fields alone
            // don't say which offset to write. Reading needs no such exception, because the text
            // names its offset.
            if (!r.ambiguous) {
                EXPECT_EQ(rfc822(makeTime(r.local, true)), expect) << what;
            }
            EXPECT_TRUE(parseRfc822Date(r.rfcLocal.c_str(), back, log)) << what;
            EXPECT_EQ(describe(back), describe(r.utc, false)) << what << " from " << r.rfcLocal;
        }

        struct tm local = tmOf(r.local.year, r.local.month, r.local.day, r.local.hour, r.local.minute, r.local.second);
        EXPECT_EQ(formatted(dateoracle::kStrftimeFormat, local), r.strftime) << what;
        char iso[32];
        // The ISO year can differ from the calendar year around New Year, so it is taken from its
        // own field in the row.
        snprintf(iso, sizeof iso, "%04d %02d %d", r.isoYear, r.isoWeek, r.isoWeekday);
        EXPECT_EQ(formatted("%G %V %u", local), iso) << what; // against isocalendar()
    }
}

// Runs the test once for each zone. The names go through zoneTestName because a test name may not
// contain the slash of "Europe/Paris".
INSTANTIATE_TEST_SUITE_P(Zones, DateTextAgainstPython, ::testing::ValuesIn(dateoracle::kZones),
                         dateoracle::zoneTestName);

// Writes every sample instant in a randomly chosen shape and expects the reader to find the same
// second as Python does. The fixed seed makes the generator's choices repeatable.
TEST(Rfc822Reader, VariantsAgainstPython) {
    std::string why = dateoracle::whyUnavailable();
    if (!why.empty()) SKIP_OR_FAIL() << why;
    std::mt19937_64 rng(822);
    std::vector<std::string> texts;
    for (int64_t s : dateoracle::sampleInstants())
        texts.push_back(rfcVariant(s, rng));
    // All texts go to Python in one run, and its answers come back one per line in the same order,
    // so equal indexes belong together.
    const std::vector<std::string> expected = dateoracle::parseWithPython(texts);
    LogNull log;
    // Bounded by both lists, since a differing number of answers is reported without ending the
    // test.
    for (size_t i = 0; i < texts.size() && i < expected.size(); ++i) {
        // A text that Python can't read gives nothing to compare with, so this stops the test
        // instead of blaming the reader.
        ASSERT_NE(expected[i], "none") << texts[i];
        SarvikSysTime t;
        EXPECT_TRUE(parseRfc822Date(texts[i].c_str(), t, log)) << texts[i];
        EXPECT_EQ(std::to_string(t.toUnixSeconds()), expected[i]) << texts[i];
    }
}

// A failed read has two main outcomes. Most errors are logged and replace the time with the
// current one, while an empty or blank text, or a lone weekday, leaves it alone and logs nothing.
// A null pointer belongs to the first group, not with the empty text.
TEST(Rfc822Reader, SampleTexts) {
    // The clock counts milliseconds, hence the factor of 1000. With the time fixed, the fallback
    // to the current time can be compared exactly.
    platform::FixedWallClock clock(unixAt(2030, 6, 7, 8, 9, 10) * 1000);
    platform::ScopedWallClock pin(&clock);
    platform::ScopedTimeZone zone("UTC");
    // The fallback is a local time. The zone is set to UTC, so its digits equal those of the
    // clock.
    const char *const now = "2030-06-07 08:09:10.000 wday 5 local";
    // The value each case starts with, expected back where the reader must not touch it.
    const char *const keep = "1999-01-01 00:00:00.000 wday 5 UTC";
    // Some rows worked out: 10:00 PM EST is 22:00 plus five hours, so 03:00 the next day. Years 99
    // and 100 have 1900 added and give 1999 and 2000, 24 gives 2024, but the four digits 0049 are
    // taken as the year 49 and refused. The unlisted zone name CET counts as offset 0, and
    // fractions of a second are dropped.
    struct {
        const char *text;
        bool ok;
        const char *expect;
        const char *log;
    } cases[] = {
        {"Mon, 15 Jan 2024 10:00:00 +0100", true, "2024-01-15 09:00:00.000 wday 1 UTC", ""},
        {"15-Jan-24 10:00", true, "2024-01-15 10:00:00.000 wday 1 UTC", ""},
        {"Jan 15 2024 10:00 PM EST", true, "2024-01-16 03:00:00.000 wday 2 UTC", ""},
        {"Jan 15 2024 12:30 AM GMT", true, "2024-01-15 00:30:00.000 wday 1 UTC", ""},
        {"Jan 15 2024 12:30 PM", true, "2024-01-15 12:30:00.000 wday 1 UTC", ""},
        {"1 fev 2024 10:00:00 -0300", true, "2024-02-01 13:00:00.000 wday 4 UTC", ""},
        {"\"Thu, 1 Feb 2024 10:00:00 -03:00\"", true, "2024-02-01 13:00:00.000 wday 4 UTC", ""},
        {"  tue,16 jan 2024 10:00:00.250 +0530 (IST)", true, "2024-01-16 04:30:00.000 wday 2 UTC", ""},
        {"Tue, 16 Jan 2024 10:00:00 -5", true, "2024-01-16 15:00:00.000 wday 2 UTC", ""},
        {"Tue, 16 Jan 2024 10:00:00 Eastern Daylight Time", true, "2024-01-16 14:00:00.000 wday 2 UTC", ""},
        {"Tue, 16 Jan 2024 10:00:00 PM Pacific Standard Time", true, "2024-01-17 06:00:00.000 wday 3 UTC", ""},
        {"Tue, 16 Jan 2024 10:00:00 CET", true, "2024-01-16 10:00:00.000 wday 2 UTC", ""},
        {"Sat, 31 Dec 2105 23:59:59 -1200", true, "2106-01-01 11:59:59.000 wday 5 UTC", ""},
        {"31 Dec 9999 23:59:59 GMT", true, "9999-12-31 23:59:59.000 wday 5 UTC", ""},
        {"29 Feb 2024 00:00:00 GMT", true, "2024-02-29 00:00:00.000 wday 4 UTC", ""},
        {"1 Jan 99 00:00:00", true, "1999-01-01 00:00:00.000 wday 5 UTC", ""},
        {"1 Jan 100 00:00:00", true, "2000-01-01 00:00:00.000 wday 6 UTC", ""},
        {"1 Jan 1899 00:00:00", true, "1899-01-01 00:00:00.000 wday 0 UTC", ""},
        {"1 Jan 0049 00:00:00", false, now,
         "E:parseRfc822Date: date/time out of range\nE:Returning current date/time\n"},
        {"2024-01-15T10:00:00Z", true, "2024-01-15 10:00:00.000 wday 1 UTC", ""},
        {"2024-02-30T10:00:00Z", false, "1999-01-01 00:00:00.000 wday 0 UTC", ""}, // ISO failures log nothing
        {"Tue, 16 January 2024 10:00:00 GMT", false, now,
         "E:parseRfc822Date: month string is too long\nE:Returning current date/time\n"},
        {"15 Foo 2024 10:00:00", false, now,
         "E:parseRfc822Date: invalid month abbreviation\nD:monthAbbrev=foo\nE:Returning current date/time\n"},
        {"32 Jan 2024 10:00:00", false, now,
         "E:parseRfc822Date: day out of range (1-31)\nE:Returning current date/time\n"},
        {"31 Feb 2024 10:00:00", false, now,
         "E:parseRfc822Date: day out of range (1-31)\nE:Returning current date/time\n"},
        {"Feb 30 2024 10:00:00", false, now,
         "E:parseRfc822Date: day out of range (1-31)\nE:Returning current date/time\n"},
        {"2024-01-15", false, now,
         "E:parseRfc822Date: day part contains non-numeric chars\nE:Returning current date/time\n"},
        {"15 Jan 2024123 10:00", false, now,
         "E:parseRfc822Date: year string is too long\nE:Returning current date/time\n"},
        {"15 Jan 2024", false, now, "E:parseRfc822Date: HH:MM:SS not found\nE:Returning current date/time\n"},
        {"15 Jan 2024 10:00 -xy", false, now, "E:parseRfc822Date: invalid timezone\nE:Returning current date/time\n"},
        {"15 Jan 2024 25:00", false, now, "E:parseRfc822Date: date/time out of range\nE:Returning current date/time\n"},
        {"15 Jan 65535 10:00", false, now,
         "E:parseRfc822Date: date/time out of range\nE:Returning current date/time\n"},
        {"Mon", false, keep, ""},
        {"Mon, ", false, keep, ""},
        {"   ", false, keep, ""},
        {"", false, keep, ""},
        {nullptr, false, now, "E:parseRfc822Date: empty string\nE:Returning current date/time\n"},
    };
    for (const auto &c : cases) {
        // A new log for each case, because its whole text is compared and not just searched for a
        // message.
        RecordingLog log;
        SarvikSysTime t = utcTime(1999, 1, 1);
        EXPECT_EQ(parseRfc822Date(c.text, t, log), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(describe(t), c.expect) << (c.text ? c.text : "(null)");
        EXPECT_EQ(log.messageText(), c.log) << (c.text ? c.text : "(null)");
    }

    // A text beyond 199 bytes is read from its start; verbose logs show the text and the zone.
    RecordingLog log;
    log.setVerbose(true);
    SarvikSysTime t;
    // The date fills the first 31 bytes and "tail" starts at byte 331, well past the part that is
    // read. The log still shows the text in full, and the zone without its sign.
    std::string longText = "Mon, 15 Jan 2024 10:00:00 +0100" + std::string(300, ' ') + "tail";
    EXPECT_TRUE(parseRfc822Date(longText.c_str(), t, log));
    EXPECT_EQ(describe(t), "2024-01-15 09:00:00.000 wday 1 UTC");
    EXPECT_EQ(log.messageText(), "D:parseRfc822Date=" + longText + "\nD:zoneStr=0100\n");
}

// The error number tells how far the reader got: 1 for the date, 2 for a missing time part, 3 for
// the time, 4 for the zone, and 0 for success.
TEST(Iso8601Reader, FormsZonesAndErrors) {
    // Failures leave a half-changed time. With error 1 the old date stays but the weekday becomes
    // 0, and from error 2 on the new date is in place beside the old 07:07:07. The local flag
    // changes to UTC on success alone. A zone can also push a date past what the text itself may
    // say: 9999-12-31 23:00 at -01:30 becomes year 10000, although a written year 10000 is
    // refused.
    struct {
        const char *text;
        bool ok;
        int error;
        const char *expect;
    } cases[] = {
        {"2024-01-15T23:30:00-01:00", true, 0, "2024-01-16 00:30:00.000 wday 2 UTC"},
        {"20240115T103000Z", true, 0, "2024-01-15 10:30:00.000 wday 1 UTC"},
        {"2024-01-15T10:00:00.250+05:30", true, 0, "2024-01-15 04:30:00.000 wday 1 UTC"},
        {"2024-01-01T01:00:00+05", true, 0, "2023-12-31 20:00:00.000 wday 0 UTC"},
        {"2024-02-28T23:00:00-0200", true, 0, "2024-02-29 01:00:00.000 wday 4 UTC"},
        {"2023-12-31T23:59:59-00:01", true, 0, "2024-01-01 00:00:59.000 wday 1 UTC"},
        {"2024-01-15T10:00:00", true, 0, "2024-01-15 10:00:00.000 wday 1 UTC"},
        {"9999-12-31T23:00:00-01:30", true, 0, "10000-01-01 00:30:00.000 wday 6 UTC"},
        {"2024-01-15T10:00:00+24:00", false, 4, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T10:00:00+01:60", false, 4, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T24:00:00", false, 3, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T2:331:00", false, 3, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T66666666663:32:10", false, 3, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T10:00:00+66666666663", false, 4, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T23:59:60Z", false, 3, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2023-02-29T10:00:00Z", false, 1, "2000-02-03 07:07:07.000 wday 0 local"},
        {"2024-13-01T10:00:00Z", false, 1, "2000-02-03 07:07:07.000 wday 0 local"},
        {"10000-01-01T10:00:00Z", false, 1, "2000-02-03 07:07:07.000 wday 0 local"},
        {"2024-01-15", false, 2, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T10:00", false, 3, "2024-01-15 07:07:07.000 wday 1 local"},
        {"2024-01-15T10:00:00+xx", false, 4, "2024-01-15 07:07:07.000 wday 1 local"},
        {"yesterday", false, 1, "2000-02-03 07:07:07.000 wday 0 local"},
        {nullptr, false, 1, "2000-02-03 07:07:07.000 wday 0 local"},
    };
    for (const auto &c : cases) {
        SarvikSysTime t = makeTime(Fields{2000, 2, 3, 7, 7, 7, 4}, true);
        // The starting value has milliseconds while the expected results have none, so the reader
        // has to clear them even when it fails.
        t.m_milliseconds = 500;
        // Starts at a value the reader doesn't use, so a success that forgot to store 0 would be
        // noticed.
        int error = -1;
        EXPECT_EQ(parseIso8601Date(c.text, t, &error), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(error, c.error) << (c.text ? c.text : "(null)");
        EXPECT_EQ(describe(t), c.expect) << (c.text ? c.text : "(null)");
    }
    SarvikSysTime t;
    // The error pointer may be null when the caller doesn't need the reason.
    EXPECT_TRUE(parseIso8601Date("2024-01-15T10:00:00Z", t, nullptr));
}

// The weekday is worked out from the date and an unusable month is put right, so a carelessly
// filled time still gives a valid text.
TEST(Rfc822Writer, ZonesAndRepairs) {
    EXPECT_EQ(rfc822(utcTime(2024, 3, 5, 14, 3, 9)), "Tue, 05 Mar 2024 14:03:09 GMT");
    SarvikSysTime wrongDay = utcTime(2024, 3, 5, 14, 3, 9);
    wrongDay.m_dayOfWeek = 9;
    EXPECT_EQ(rfc822(wrongDay), "Tue, 05 Mar 2024 14:03:09 GMT");
    SarvikSysTime noMonth = utcTime(2024, 1, 5);
    noMonth.m_month = 0;
    StringBuffer sb;
    // Called directly and not through rfc822, which would pass a copy. The repair of month 0 to 1
    // has to be visible in the caller's own object.
    EXPECT_TRUE(sysTimeToRfc822(noMonth, sb));
    EXPECT_STREQ(sb.getString(), "Fri, 05 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(noMonth.m_month, 1);

    // The same clock time in three zones, where only the ending changes. In early March none of
    // them has moved to summer time yet, so Paris is at +0100 and St John's at -0330.
    struct {
        const char *zone;
        const char *expect;
    } zones[] = {{"Europe/Paris", "Tue, 05 Mar 2024 14:03:09 +0100"},
                 {"America/St_Johns", "Tue, 05 Mar 2024 14:03:09 -0330"},
                 {"UTC", "Tue, 05 Mar 2024 14:03:09 GMT"}};
    for (const auto &z : zones) {
        platform::ScopedTimeZone tz(z.zone);
        SarvikSysTime local = makeTime(Fields{2024, 3, 5, 14, 3, 9, 2}, true);
        StringBuffer out;
        EXPECT_TRUE(local.getRfc822String(out));
        EXPECT_STREQ(out.getString(), z.expect) << z.zone;
        EXPECT_EQ(local.m_dstIndicator, 0) << z.zone;
    }

    // Offsets are given in minutes and the sign is written separately: -90 is one hour and 30
    // minutes west, so -0130. Zero is written as +0000 here and not as GMT, and 345 = 5 * 60 + 45
    // gives +0545.
    StringBuffer offsets("x");
    EXPECT_TRUE(appendZoneOffset(-90, offsets));
    EXPECT_TRUE(appendZoneOffset(0, offsets));
    EXPECT_TRUE(appendZoneOffset(345, offsets));
    EXPECT_STREQ(offsets.getString(), "x-0130+0000+0545");
}

// Both calls replace what the buffer held. In July St John's is two and a half hours behind UTC,
// so 01:02:03 on Thursday is 22:32:03 on Wednesday.
TEST(Rfc822Writer, CurrentTime) {
    platform::ScopedTimeZone zone("America/St_Johns");
    // The extra 999 milliseconds must be cut off. Rounding would turn second 3 into second 4.
    platform::FixedWallClock clock(unixAt(2024, 7, 4, 1, 2, 3) * 1000 + 999);
    platform::ScopedWallClock pin(&clock);
    StringBuffer out("old");
    LogNull log;
    EXPECT_TRUE(generateCurrentGmtDateRFC822(out, log));
    EXPECT_STREQ(out.getString(), "Thu, 04 Jul 2024 01:02:03 GMT");
    EXPECT_TRUE(generateCurrentLocalDateRFC822(out));
    EXPECT_STREQ(out.getString(), "Wed, 03 Jul 2024 22:32:03 -0230");
}

// The timestamp is appended, so the text already in the buffer stays in front of it.
TEST(CompactForms, TimestampAndX509Digits) {
    StringBuffer out("at ");
    EXPECT_TRUE(utcTime(2024, 1, 5, 3, 4, 5).appendTimestampUtc(out));
    EXPECT_STREQ(out.getString(), "at 20240105T030405Z");
    {
        // The zone applies to this block alone. Paris is an hour ahead in January, so 03:04:05 is
        // written as 02:04:05Z.
        platform::ScopedTimeZone zone("Europe/Paris");
        SarvikSysTime local = makeTime(Fields{2024, 1, 5, 3, 4, 5, 5}, true);
        out.clear();
        EXPECT_TRUE(local.appendTimestampUtc(out));
        EXPECT_STREQ(out.getString(), "20240105T020405Z");
        // The conversion to UTC works on something other than the object itself, which keeps its
        // local fields and flag.
        EXPECT_TRUE(local.m_isLocal);
        // 30 February can't be converted to an instant, so the call reports failure.
        SarvikSysTime bad = makeTime(Fields{2024, 2, 30, 0, 0, 0, 0}, true);
        EXPECT_FALSE(bad.appendTimestampUtc(out));
    }

    LogNull log;
    // The flag in four selects four-digit years. With two digits, 49 means 2049 and 50 means 1950,
    // the rule for UTCTime in X.509. The final Z may be absent but the seconds may not: 12 or 14
    // digits are needed, and the failing rows have 10 and 13.
    struct {
        const char *text;
        bool four;
        bool ok;
        const char *expect;
    } cases[] = {
        {"491231235959Z", false, true, "2049-12-31 23:59:59.250 wday 5 local"},
        {"500101000000Z", false, true, "1950-01-01 00:00:00.250 wday 0 local"},
        {"99991231235959Z", true, true, "9999-12-31 23:59:59.250 wday 5 local"},
        {"20240229120000", true, true, "2024-02-29 12:00:00.250 wday 4 local"},
        {"2402291200", false, false, "2001-02-03 04:05:06.250 wday 6 local"},
        {"2024022912000", true, false, "2001-02-03 04:05:06.250 wday 6 local"},
        {nullptr, true, false, "2001-02-03 04:05:06.250 wday 6 local"},
    };
    for (const auto &c : cases) {
        SarvikSysTime t = makeTime(Fields{2001, 2, 3, 4, 5, 6, 6}, true);
        // Success replaces the date, time and weekday but keeps these milliseconds and the local
        // flag, so a caller has to set both itself. On failure nothing changes at all.
        t.m_milliseconds = 250;
        EXPECT_EQ(t.setFromUtcTimeDigits(c.text, c.four, log), c.ok) << (c.text ? c.text : "(null)");
        EXPECT_EQ(describe(t), c.expect) << (c.text ? c.text : "(null)");
    }
}

TEST(FormatTime, Conversions) {
    // A Sunday on New Year's Day separates the ways of counting weeks: by ISO it belongs to week
    // 52 of 2022, with weeks starting on Sunday it is in week 1, and with weeks starting on Monday
    // still in week 0.
    const struct tm sunday = tmOf(2023, 1, 1, 0, 5, 9);
    const struct tm feb = tmOf(2024, 2, 1, 13, 7, 0);
    const struct tm fifth = tmOf(2024, 3, 5, 9, 0, 0);
    // The reference member may be bound to a tmOf result made inside the table, because brace
    // initialisation keeps such temporaries alive as long as the array. Among the rows, %e is
    // written without padding, an unknown conversion gives its own letter, and a percent sign at
    // the very end stays as it is.
    struct {
        const char *fmt;
        const struct tm &t;
        const char *expect;
    } cases[] = {
        {"%G-W%V-%u", sunday, "2022-W52-7"},
        {"%g %U %W %w %j", sunday, "22 01 00 0 001"},
        {"%e|%k|%l|%I|%p", fifth, "5|9|9|09|am"},
        {"%I %l %p", sunday, "12 12 am"},
        {"%I %p", feb, "01 pm"},
        {"%j", feb, "032"},
        {"%c", feb, "Thu Feb 1 13:07:00 2024"},
        {"%D|%x|%F|%R|%T|%X|%r", feb, "02/01/24|02/01/24|2024-02-01|13:07|13:07:00|13:07:00|01:07:00 pm"},
        {"%v|%h|%B|%A|%C|%y", feb, "1-Feb-2024|Feb|February|Thursday|20|24"},
        {"a%nb%tc", feb, "a\nb\tc"},
        {"%Z", feb, "?"},
        {"100%%", feb, "100%"},
        {"50%", feb, "50%"},
        {"%q%5", feb, "q5"},
        {"%G-W%V", tmOf(2020, 12, 31), "2020-W53"},
        {"%G-W%V", tmOf(2021, 1, 3), "2020-W53"},
        {"%G-W%V", tmOf(2024, 12, 30), "2025-W01"},
        {"%Y", tmOf(12345, 1, 1), "12345"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatted(c.fmt, c.t), c.expect) << c.fmt;

    // Both values are one past the last valid index. They must give "?" instead of reading beyond
    // the name tables.
    struct tm odd = feb;
    odd.tm_wday = 7;
    odd.tm_mon = 12;
    EXPECT_EQ(formatted("%a %A %b %B", odd), "? ? ? ?");

    // Output stops at the end given; nothing is written past it and no terminator is added.
    std::vector<char> buf(12, '#');
    // "Thursday, " takes up exactly the ten bytes allowed, so the day and month are dropped and
    // the two '#' behind them stay untouched.
    char *end = formatTime("%A, %d %B", &feb, buf.data(), buf.data() + 10);
    EXPECT_EQ(end, buf.data() + 10);
    EXPECT_EQ(std::string(buf.data(), 12), "Thursday, ##");
    // A null format writes nothing and returns the start of the buffer, so the result has length
    // zero.
    EXPECT_EQ(formatTime(nullptr, &feb, buf.data(), buf.data() + 10), buf.data());

    platform::ScopedTimeZone zone("America/St_Johns");
    // The clock is set to a winter day as well, so the standard offset of -3:30 applies both to
    // the current time and to the time being formatted.
    platform::FixedWallClock clock(unixAt(2024, 1, 1) * 1000);
    platform::ScopedWallClock pin(&clock);
    EXPECT_EQ(formatted("%z", feb), "-0330");
    EXPECT_EQ(formatted("%+", feb), "Thu, 01 Feb 2024 13:07:00 -0330");
    // The fields are taken as local time: 13:07 plus three and a half hours is 16:37 UTC.
    EXPECT_EQ(formatted("%s", feb), std::to_string(unixAt(2024, 2, 1, 16, 37)));
    // The year 2200 lies beyond the range of unsigned 32-bit seconds, so a narrower intermediate
    // value would give a wrong number here.
    EXPECT_EQ(formatted("%s", tmOf(2200, 1, 1)), std::to_string(unixAt(2200, 1, 1, 3, 30)));
}
