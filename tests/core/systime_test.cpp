/*
 * Checks SarvikSysTime, UnixTime64 and the FILETIME and OLE date conversions, first in bulk
 * against rows computed by Python for several zones, then at hand-picked limits. Most results are
 * compared as describe() text, which holds the date, time, weekday and the UTC or local mark.
 * Local conversions depend on the zone and "now" on the clock, so tests that need them set up
 * ScopedTimeZone and ScopedWallClock before the call under test. Several methods convert their
 * object, or even their argument, in place, and the tests check this as well as the returned
 * value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "date_oracle.h"
#include "platform/os/timezone.h"
#include "platform/os/wallclock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/systime.h"

using namespace sarvik;
using dateoracle::describe;
using dateoracle::Fields;
using dateoracle::makeTime;
using dateoracle::unixAt;
using dateoracle::utcTime;

namespace {

// Builds a value marked as local, with the weekday computed from the date. The fields are
// wall-clock time in whatever zone is set when the value is converted.
SarvikSysTime localTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return makeTime(Fields{y, mo, d, h, mi, s, dayOfWeekFor(y, mo, d)}, true);
}

// Compares whole descriptions, so a failure prints all the fields at once. The text has no DST
// indicator, which is why tests that care about it check it separately.
void expectFields(const SarvikSysTime &t, const Fields &f, bool local, const std::string &what) {
    EXPECT_EQ(describe(t), describe(f, local)) << what;
}

} // namespace

// Every conversion between Unix seconds, UTC fields, FILETIME, local time and OLE dates, checked
// against Python's datetime and zoneinfo over instants from 1601 to 9999.
class DatesAgainstPython : public ::testing::TestWithParam<const char *> {};

TEST_P(DatesAgainstPython, Conversions) {
    std::string why = dateoracle::whyUnavailable();
    if (!why.empty()) SKIP_OR_FAIL() << why;
    // Has to be in force before the first conversion, because Python's rows are computed for this
    // same zone.
    platform::ScopedTimeZone zone(GetParam());
    for (const dateoracle::Row &r : dateoracle::run(GetParam(), dateoracle::sampleInstants())) {
        const std::string what = std::string(GetParam()) + " @" + std::to_string(r.seconds);
        UnixTime64 u;
        u.m_seconds = r.seconds;
        SarvikSysTime utc;
        ASSERT_TRUE(u.toSysTime(utc)) << what;
        expectFields(utc, r.utc, false, what);
        EXPECT_EQ(utc.toUnixSeconds(), r.seconds) << what;
        uint64_t ft = 0;
        EXPECT_TRUE(sysTimeToFileTime(utc, &ft)) << what;
        EXPECT_EQ(ft, r.fileTime) << what;
        // For a UTC value this is the zone's offset at that instant, not 0; the same number is
        // expected from the local value below.
        EXPECT_EQ(utc.getUtcOffsetSeconds(), r.offset) << what;

        SarvikSysTime local;
        // toLocalTime changes its object, so it works on a copy and utc stays as it was.
        local.copyFrom(utc);
        ASSERT_TRUE(local.toLocalTime()) << what;
        expectFields(local, r.local, true, what);
        // West of UTC the first hours of 1601 fall into 1600 in local time, and FILETIME, which
        // starts in 1601, cannot hold that.
        if (!r.ambiguous && r.local.year >= 1601) {
            // A wall-clock time that occurs twice cannot name its instant; every other one must.
            EXPECT_EQ(local.toUnixSeconds(), r.seconds) << what;
            EXPECT_EQ(local.getUtcOffsetSeconds(), r.offset) << what;
            local.computeDst();
            EXPECT_EQ(local.m_dstIndicator, r.dst) << what;
        }

        // An OLE date carries no zone, so the local fields go in and the value read back is marked
        // local.
        double date = 0;
        ASSERT_TRUE(fieldsToOleDate(r.local.year, r.local.month, r.local.day, r.local.hour, r.local.minute,
                                    r.local.second, &date))
            << what;
        // Python's ordinal of 1899-12-30, the OLE day zero, is 693594. Truncation is needed
        // because the time of day moves negative dates away from zero: -1.25 belongs to day -1,
        // where floor would give -2.
        EXPECT_EQ(static_cast<int64_t>(std::trunc(date)), r.ordinal - 693594) << what;
        // Day numbers run 365 ahead of Python's ordinals: 693594 + 365 = 693959 for OLE date 0.
        EXPECT_EQ(SarvikSysTime::oleDateToDayNumber(date), r.ordinal + 365) << what;
        SarvikSysTime back;
        variantToSysTime(date, back);
        expectFields(back, r.local, true, what + " via OLE " + std::to_string(date));
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, DatesAgainstPython, ::testing::ValuesIn(dateoracle::kZones), dateoracle::zoneTestName);

TEST(Calendar, LeapYearsAndWeekdays) {
    // Covers each branch of the Gregorian rule: 2000 and 1600 divide by 400, 1900 and 2100 only by
    // 100, 2024 only by 4.
    struct {
        int year;
        bool leap;
    } leaps[] = {{2000, true}, {2024, true}, {1900, false}, {2023, false}, {1600, true}, {2100, false}};
    for (auto c : leaps)
        EXPECT_EQ(isLeapYear(c.year), c.leap) << c.year;
    EXPECT_EQ(daysInMonth(2024, 2), 29);
    EXPECT_EQ(daysInMonth(2023, 2), 28);
    // A month out of range yields 0 days, so no day number can be valid in it.
    EXPECT_EQ(daysInMonth(2023, 13), 0);
    // Sunday is 0, so 4 stands for Thursday.
    EXPECT_EQ(dayOfWeekFor(1970, 1, 1), 4);
    EXPECT_EQ(dayOfWeekFor(1899, 12, 30), 6);
    EXPECT_EQ(dayOfWeekFor(1601, 1, 1), 1);
    EXPECT_EQ(dayOfWeekFor(2024, 2, 29), 4);
}

TEST(OleDate, FieldsToDateAndBack) {
    // When ok is false the function still stores 2.0, the OLE date of 1900-01-01. Before day zero
    // the time is subtracted from the day: 29 December at 06:00 is -1 - 0.25 = -1.25.
    struct {
        int y, mo, d, h, mi, s;
        bool ok;
        double date;
    } cases[] = {
        {1899, 12, 30, 0, 0, 0, true, 0.0},
        {2000, 1, 1, 12, 0, 0, true, 36526.5},
        {1899, 12, 29, 6, 0, 0, true, -1.25},
        {2023, 2, 29, 0, 0, 0, false, 2.0},
        {10000, 1, 1, 0, 0, 0, false, 2.0},
        {2024, 13, 1, 0, 0, 0, false, 2.0},
        {2024, 2, 0, 0, 0, 0, false, 2.0},
        {100, 1, 1, 0, 0, 0, true, -657434.0},
        {9999, 12, 31, 0, 0, 0, true, 2958465.0},
        // Out-of-range time fields count as 0 rather than failing.
        {2000, 1, 1, 24, 60, 60, true, 36526.0},
    };
    for (const auto &c : cases) {
        // Preset to a value that no row expects, so the 2.0 of a failed conversion must have been
        // written by the call.
        double date = -7;
        EXPECT_EQ(fieldsToOleDate(c.y, c.mo, c.d, c.h, c.mi, c.s, &date), c.ok) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_DOUBLE_EQ(date, c.date) << c.y << "-" << c.mo << "-" << c.d;
    }

    struct tm f;
    ASSERT_TRUE(oleDateToFields(0.0, &f));
    EXPECT_EQ(f.tm_year + 1900, 1899);
    EXPECT_EQ(f.tm_mon, 11);
    EXPECT_EQ(f.tm_mday, 30);
    EXPECT_EQ(f.tm_wday, 6);
    // tm_yday counts from 0, so 31 December 1899 would be 364 and the 30th is 363.
    EXPECT_EQ(f.tm_yday, 363);
    ASSERT_TRUE(oleDateToFields(-1.25, &f));
    EXPECT_EQ(f.tm_mday, 29);
    EXPECT_EQ(f.tm_hour, 6);
    ASSERT_TRUE(oleDateToFields(60.0, &f)); // 1900 is no leap year: day 60 is 28 February
    EXPECT_EQ(f.tm_mon, 1);
    EXPECT_EQ(f.tm_mday, 28);
    ASSERT_TRUE(oleDateToFields(1.0 - 1.0 / 345600, &f)); // a quarter second before midnight rounds up
    // Rounding carries into the date: 30 December 23:59:59.75 becomes midnight of the 31st.
    EXPECT_EQ(f.tm_mday, 31);
    EXPECT_EQ(f.tm_hour, 0);
    // The last second that can be represented. The fraction is not exact in a double, so seconds
    // that were cut off instead of rounded could come out as 86398.
    ASSERT_TRUE(oleDateToFields(2958465.0 + 86399.0 / 86400, &f));
    EXPECT_EQ(f.tm_year + 1900, 9999);
    EXPECT_EQ(f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec, 86399);
    // Noon of the first valid day. The number lies below -657434, yet its whole part is still in
    // range, so the limit applies to the day and not to the raw value.
    ASSERT_TRUE(oleDateToFields(-657434.0 - 0.5, &f));
    EXPECT_EQ(f.tm_year + 1900, 100);
    EXPECT_EQ(f.tm_hour, 12);
    EXPECT_FALSE(oleDateToFields(2958466.0, &f));
    // A failed conversion leaves day 0, which no real date has.
    EXPECT_EQ(f.tm_mday, 0);
    EXPECT_FALSE(oleDateToFields(-657435.0, &f));

    EXPECT_EQ(SarvikSysTime::oleDateToDayNumber(0.0), 693959);
    // One day past 9999-12-31 is out of range, and -1 reports that.
    EXPECT_EQ(SarvikSysTime::oleDateToDayNumber(2958466.0), -1);
    EXPECT_EQ(SarvikSysTime::oleDateToDayNumber(-1.25), 693958);

    SarvikSysTime t;
    variantToSysTime(0.0, t);
    EXPECT_EQ(describe(t), "1899-12-30 00:00:00.000 wday 6 local");
}

TEST(OleDate, OutOfRangeVariantGivesNow) {
    // The clock takes milliseconds since 1970, hence the factor 1000. It is declared before the
    // pin, which holds its address, so it is destroyed after it.
    platform::FixedWallClock clock(unixAt(2024, 5, 6, 7, 8, 9) * 1000 + 250);
    platform::ScopedWallClock pin(&clock);
    SarvikSysTime t = utcTime(2000, 1, 1);
    // 3e6 lies beyond the last OLE date, 2958465. The old value is replaced by the pinned time, in
    // UTC, whereas a valid date gives a local value.
    variantToSysTime(3e6, t);
    EXPECT_EQ(describe(t), "2024-05-06 07:08:09.250 wday 1 UTC");
}

TEST(FileTime, LimitsAndHalves) {
    SarvikSysTime t;
    ASSERT_TRUE(fileTimeToSysTime(0, t));
    EXPECT_EQ(describe(t), "1601-01-01 00:00:00.000 wday 1 UTC");
    // The largest value with the top bit clear; one tick more sets that bit and is refused below.
    ASSERT_TRUE(fileTimeToSysTime(0x7FFFFFFFFFFFFFFFull, t));
    EXPECT_EQ(describe(t), "30828-09-14 02:48:05.477 wday 4 UTC");
    EXPECT_FALSE(fileTimeToSysTime(0x8000000000000000ull, t));

    uint64_t ft = 0;
    // The two directions have different limits: reading a FILETIME reaches into the year 30828,
    // while writing one stops at the end of 30827.
    EXPECT_TRUE(sysTimeToFileTime(utcTime(30827, 12, 31, 23, 59, 59), &ft));
    EXPECT_FALSE(sysTimeToFileTime(utcTime(30828, 1, 1), &ft));
    EXPECT_FALSE(sysTimeToFileTime(utcTime(1600, 12, 31, 23, 59, 59), &ft));
    SarvikSysTime ms = utcTime(1601, 1, 1);
    // FILETIME counts 100 ns ticks, so 999 ms are 999 * 10000 = 9990000. A value of 1000 ms is
    // refused, not carried into the seconds.
    ms.m_milliseconds = 999;
    EXPECT_TRUE(sysTimeToFileTime(ms, &ft));
    EXPECT_EQ(ft, 9990000u);
    ms.m_milliseconds = 1000;
    EXPECT_FALSE(sysTimeToFileTime(ms, &ft));

    UnixTime64 u;
    // A new UnixTime64 is at 1970, whose FILETIME is 0x019DB1DED53E8000; the two calls return its
    // halves.
    EXPECT_EQ(u.fileTimeLow32(), 0xD53E8000u);
    EXPECT_EQ(u.fileTimeHigh32(), 0x019DB1DEu);
    ASSERT_TRUE(u.toSysTime(t));
    EXPECT_EQ(describe(t), "1970-01-01 00:00:00.000 wday 4 UTC");
    // One second before 1601. The failed conversion also clears the target, so the year reads 0.
    u.m_seconds = -kFileTimeEpochOffsetSeconds - 1;
    EXPECT_FALSE(u.toSysTime(t));
    EXPECT_EQ(t.m_year, 0);
    u.m_seconds = INT64_MAX;
    EXPECT_FALSE(u.toSysTime(t));

    u.setFromUint32(0xFFFFFFFFu, 2500000000u);
    EXPECT_EQ(u.m_seconds, 4294967297LL);
    // 4294967297 is 2^32 + 1, so the value needs more than 32 bits and its low half is 1.
    EXPECT_EQ(u.getLow32(), 1u);
    UnixTime64 a, b;
    a.m_seconds = -5;
    b.m_seconds = 3;
    EXPECT_EQ(UnixTime64::compare(a, b), -1);
    EXPECT_EQ(UnixTime64::compare(b, a), 1);
    EXPECT_EQ(UnixTime64::compare(a, a), 0);
}

// Fields that name no real moment must be refused, not carried over: 31 February does not become 2
// March. UTC and local values follow the same rule.
TEST(SysTime, InvalidFieldsFailToConvert) {
    const SarvikSysTime bad[] = {utcTime(2024, 2, 31),    utcTime(2023, 2, 29),       utcTime(2024, 4, 31),
                                 utcTime(2024, 1, 1, 24), utcTime(2024, 1, 1, 0, 60), utcTime(2024, 13, 1),
                                 utcTime(2024, 1, 0)};
    for (const SarvikSysTime &t : bad) {
        UnixTime64 u;
        // Any value other than -1 will do; it shows that the failed call stores -1.
        u.m_seconds = 77;
        EXPECT_FALSE(t.toUnixTime(u)) << describe(t);
        EXPECT_EQ(u.m_seconds, -1) << describe(t);
        SarvikSysTime local;
        local.copyFrom(t);
        local.m_isLocal = true;
        EXPECT_EQ(local.toUnixSeconds(), -1) << describe(t);
        SarvikSysTime moved;
        moved.copyFrom(t);
        // A failed addition leaves the value as it was.
        EXPECT_FALSE(moved.addSeconds(60)) << describe(t);
        EXPECT_EQ(describe(moved), describe(t));
    }
    // The counterpart to the rejected 29 February 2023: the same day in a leap year converts.
    EXPECT_EQ(utcTime(2024, 2, 29).toUnixSeconds(), unixAt(2024, 2, 29));
}

TEST(SysTime, AddSecondsIn64Bits) {
    SarvikSysTime t = utcTime(1970, 1, 1, 0, 0, 50);
    // 50 - 100 would be 50 seconds before 1970, but a time that starts at or after the epoch stops
    // there.
    EXPECT_TRUE(t.addSeconds(-100));
    EXPECT_EQ(describe(t), "1970-01-01 00:00:00.000 wday 4 UTC");

    t = utcTime(2106, 2, 7, 6, 28, 15); // the last second of unsigned 32-bit time
    EXPECT_TRUE(t.addSeconds(1));
    EXPECT_EQ(describe(t), "2106-02-07 06:28:16.000 wday 0 UTC");

    t = utcTime(2024, 1, 1);
    // The step is 251698233599 seconds, far more than 32 bits can hold.
    EXPECT_TRUE(t.addSeconds(unixAt(9999, 12, 31, 23, 59, 59) - unixAt(2024, 1, 1)));
    EXPECT_EQ(describe(t), "9999-12-31 23:59:59.000 wday 5 UTC");
    // Goes back to one second after the epoch, so the result is a true sum and not the floor.
    EXPECT_TRUE(t.addSeconds(-(unixAt(9999, 12, 31, 23, 59, 59) - unixAt(1970, 1, 1, 0, 0, 1))));
    EXPECT_EQ(describe(t), "1970-01-01 00:00:01.000 wday 4 UTC");

    // Before the epoch there is no floor to hit; beyond FILETIME there is no result.
    t = utcTime(1969, 12, 31, 23, 0, 0);
    EXPECT_TRUE(t.addSeconds(-3600));
    EXPECT_EQ(describe(t), "1969-12-31 22:00:00.000 wday 3 UTC");
    // The start is 7200 seconds before 1970, so the 64-bit sum does not overflow; it is the
    // FILETIME range that refuses it, and the value stays unchanged.
    EXPECT_FALSE(t.addSeconds(INT64_MAX));
    EXPECT_EQ(describe(t), "1969-12-31 22:00:00.000 wday 3 UTC");

    platform::ScopedTimeZone zone("Europe/Paris");
    t = localTime(2024, 7, 1, 12, 0, 0);
    // Adding seconds turns a local value into UTC: noon in Paris in July is 10:00 UTC, plus 30
    // seconds.
    EXPECT_TRUE(t.addSeconds(30));
    EXPECT_EQ(describe(t), "2024-07-01 10:00:30.000 wday 1 UTC");
    EXPECT_TRUE(t.addSeconds(0));
    EXPECT_FALSE(t.m_isLocal);
}

// Days are added to the local calendar date and the time of day stays, so a day with a clock
// change is not counted as 24 hours: noon on 30 March leads to noon on the 31st, not 13:00. The
// 1899 rows cross OLE day zero, where plain addition goes wrong: 0.25 - 1 = -0.75 would mean 18:00
// on the 30th, while 06:00 on the 29th is -1.25.
TEST(SysTime, AddDaysKeepsLocalTimeOfDay) {
    platform::ScopedTimeZone zone("Europe/Paris");
    struct {
        SarvikSysTime from;
        int days;
        const char *expect;
    } cases[] = {
        {localTime(2024, 2, 28, 10, 30), 1, "2024-02-29 10:30:00.000 wday 4 local"},
        {localTime(2023, 12, 31, 23, 59), 1, "2024-01-01 23:59:00.000 wday 1 local"},
        {localTime(2024, 3, 30, 12, 0), 1, "2024-03-31 12:00:00.000 wday 0 local"}, // across the DST change
        {localTime(1899, 12, 30, 6, 0), -1, "1899-12-29 06:00:00.000 wday 5 local"},
        {localTime(1899, 12, 29, 18, 0), 2, "1899-12-31 18:00:00.000 wday 0 local"},
        {utcTime(2024, 7, 1, 23, 30), 1, "2024-07-03 01:30:00.000 wday 3 local"}, // converted to local first
    };
    for (auto &c : cases) {
        EXPECT_TRUE(c.from.addDays(c.days));
        EXPECT_EQ(describe(c.from), c.expect);
        // -1 means undetermined; the new day may lie on the other side of a clock change, so an
        // old indicator could not be kept.
        EXPECT_EQ(c.from.m_dstIndicator, -1);
    }
    SarvikSysTime last = localTime(9999, 12, 31, 1, 0);
    EXPECT_FALSE(last.addDays(1));
    EXPECT_EQ(describe(last), "9999-12-31 01:00:00.000 wday 5 local");
}

// Newfoundland's winter offset of -3:30, or -12600 seconds, changes minutes as well as hours and
// moves 02:00 UTC into the previous day.
TEST(SysTime, NowFromThePinnedClock) {
    platform::ScopedTimeZone zone("America/St_Johns");
    platform::FixedWallClock clock(unixAt(2024, 1, 15, 2, 0, 0) * 1000 + 7);
    platform::ScopedWallClock pin(&clock);

    SarvikSysTime t;
    t.setToCurrentUtc();
    EXPECT_EQ(describe(t), "2024-01-15 02:00:00.007 wday 1 UTC");
    t.setToCurrentLocal();
    EXPECT_EQ(describe(t), "2024-01-14 22:30:00.007 wday 0 local");
    EXPECT_EQ(SarvikSysTime::getLocalZoneOffsetSeconds(), -12600);
    EXPECT_EQ(currentUtcOffsetSeconds(), -12600);

    UnixTime64 u;
    u.setToNow();
    EXPECT_EQ(u.m_seconds, unixAt(2024, 1, 15, 2));
    DataBuffer db;
    EXPECT_TRUE(db.appendStr("old"));
    // The "old" put in before does not survive; the eight bytes are expected from the start of the
    // buffer.
    EXPECT_TRUE(appendCurrentFileTime(db));
    // Whole seconds times 10000000 ticks, stored lowest byte first. The clock's 7 ms are not part
    // of it.
    const uint64_t ticks = static_cast<uint64_t>(unixAt(2024, 1, 15, 2) + kFileTimeEpochOffsetSeconds) * 10000000u;
    uint8_t expect[8];
    for (int i = 0; i < 8; ++i)
        expect[i] = static_cast<uint8_t>(ticks >> (8 * i));
    EXPECT_TRUE(db.equalsBytes(expect, 8));

    // Local days: 2024-01-14 now; a value of 2024-01-10 23:00 UTC is the 10th at 19:30 there.
    SarvikSysTime then = utcTime(2024, 1, 10, 23, 0);
    // Counts local calendar days, 10 to 14. By UTC dates, 10 to 15, it would be 5. The call also
    // leaves the value in local time.
    EXPECT_EQ(then.getAgeInDays(), 4);
    EXPECT_TRUE(then.m_isLocal);
    // Year 50 is before the first OLE year, 100, so no age can be computed and -9999 is returned.
    SarvikSysTime tooOld = utcTime(50, 1, 1);
    tooOld.m_isLocal = true;
    EXPECT_EQ(tooOld.getAgeInDays(), -9999);
}

TEST(SysTime, FixInvalidFieldsTakesNow) {
    platform::FixedWallClock clock(unixAt(2024, 5, 6, 7, 8, 9) * 1000 + 123);
    platform::ScopedWallClock pin(&clock);
    // Month 13 is replaced by the clock's month, 5, and the valid fields stay.
    SarvikSysTime t = makeTime(Fields{2023, 13, 5, 10, 0, 0, 5}, false);
    t.fixInvalidFields();
    EXPECT_EQ(describe(t), "2023-05-05 10:00:00.000 wday 5 UTC");
    // The day is checked against the length of its month, and a bad one becomes 1, not the clock's
    // day.
    t = utcTime(2023, 2, 29);
    t.fixInvalidFields();
    EXPECT_EQ(t.m_day, 1);
    // Every field is out of range here, the year 1959 included. All of them take the clock's value
    // except the day, which becomes 1.
    t = makeTime(Fields{1959, 0, 40, 24, 60, 60, 7}, false);
    t.m_milliseconds = 1000;
    t.fixInvalidFields();
    EXPECT_EQ(describe(t), "2024-05-01 07:08:09.123 wday 1 UTC");
    t = utcTime(2024, 2, 29, 23, 59, 59);
    t.fixInvalidFields();
    EXPECT_EQ(describe(t), "2024-02-29 23:59:59.000 wday 4 UTC");
}

TEST(SysTime, IsAfterComparesInstants) {
    platform::ScopedTimeZone zone("Europe/Paris");
    SarvikSysTime utc = utcTime(2024, 7, 1, 10, 0, 0);
    SarvikSysTime local = localTime(2024, 7, 1, 11, 30, 0); // 09:30 UTC
    // Wall-clock fields alone would put 10:00 before 11:30. The comparison first converts its
    // argument to UTC in place, which the next checks rely on.
    EXPECT_TRUE(utc.isAfter(local));
    EXPECT_FALSE(local.m_isLocal);
    EXPECT_EQ(describe(local), "2024-07-01 09:30:00.000 wday 1 UTC");
    EXPECT_FALSE(local.isAfter(utc));
    EXPECT_FALSE(utc.isAfter(utc));
    // Beyond the OLE range but within FILETIME, so years past 9999 can still be compared.
    SarvikSysTime far = utcTime(20000, 1, 1);
    EXPECT_TRUE(far.isAfter(utc));
}

TEST(SysTime, ClearCopyAndLocalTimeOfLocalValue) {
    SarvikSysTime t = localTime(2024, 1, 2, 3, 4, 5);
    t.m_milliseconds = 6;
    t.m_dstIndicator = 0;
    SarvikSysTime c;
    c.copyFrom(t);
    EXPECT_EQ(describe(c), describe(t));
    EXPECT_EQ(c.m_dstIndicator, 0);
    // A value that is already local is left alone and the call still succeeds.
    EXPECT_TRUE(c.toLocalTime());
    EXPECT_EQ(describe(c), describe(t));
    // Clearing zeroes the fields, marks the value as UTC and sets the DST indicator to -1, not 0,
    // because 0 is a known state.
    c.clear();
    EXPECT_EQ(describe(c), "0000-00-00 00:00:00.000 wday 0 UTC");
    EXPECT_EQ(c.m_dstIndicator, -1);
}
