/*
 * Converts points in time between calendar fields, Unix seconds, FILETIME ticks and OLE automation
 * dates. UTC conversions are plain arithmetic on day numbers counted from 1970-01-01, while
 * everything local goes through the platform's time zone calls. The local flag of a SarvikSysTime
 * decides how toUnixTime reads its fields, and its DST indicator is -1 until computeDst works it
 * out. Shifting by seconds passes through Unix time and gives a UTC value; shifting by days moves
 * the local calendar date and gives a local one. Several methods convert their object or argument
 * in place, so a caller's value can change.
 */
#include "sdk/core/systime.h"

#include <cmath>

#include "platform/os/timezone.h"
#include "platform/os/wallclock.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/numutil.h"

namespace sarvik {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kSecondsPerDay = 86400;
// FILETIME counts from 1601-01-01, which is 134,774 days before 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = kFileTimeEpochOffsetSeconds / kSecondsPerDay;
// Values with the top bit set are refused, so every accepted tick count also fits a signed 64-bit
// integer.
constexpr uint64_t kMaxFileTime = 0x7FFFFFFFFFFFFFFFull;
// Half a second as a part of a day: 0.5 / 86,400.
constexpr double kHalfSecond = 1.0 / 172800.0;
constexpr int kOleDayZero = 693959;             // day number of 1899-12-30
constexpr int64_t kOleDayZeroUnixDays = -25569; // 1899-12-30 counted from 1970-01-01

// Days before each month of a common year.
constexpr int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Rounds down where C++ division rounds towards zero. -1 / 1000 is 0 in C++, but the remainder is
// not zero and the signs differ, so the result is -1. Times before 1970 thus keep a remainder of 0
// to 999 milliseconds.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// What the platform's SYSTEMTIME-to-FILETIME conversion accepts.
bool fieldsAreValid(const SarvikSysTime &t) {
    return t.m_year >= 1601 && t.m_year <= 30827 && t.m_month >= 1 && t.m_month <= 12 && t.m_day >= 1 &&
           t.m_day <= daysInMonth(t.m_year, t.m_month) && t.m_hour < 24 && t.m_minute < 60 && t.m_second < 60 &&
           t.m_milliseconds < 1000;
}

// Reads the fields as UTC whatever the local flag says, and leaves milliseconds out.
// getUtcOffsetSeconds relies on that for local values.
int64_t utcFieldsToUnixSeconds(const SarvikSysTime &t) {
    return daysFromCivil(t.m_year, t.m_month, t.m_day) * kSecondsPerDay + t.m_hour * 3600 + t.m_minute * 60 +
           t.m_second;
}

struct tm fieldsToTm(const SarvikSysTime &t) {
    struct tm f {};
    f.tm_year = t.m_year - 1900;
    f.tm_mon = t.m_month - 1;
    f.tm_mday = t.m_day;
    f.tm_hour = t.m_hour;
    f.tm_min = t.m_minute;
    f.tm_sec = t.m_second;
    f.tm_wday = t.m_dayOfWeek;
    // -1 asks the platform to find out for itself whether daylight saving time applies to these
    // fields.
    f.tm_isdst = -1;
    return f;
}

void setFromTm(SarvikSysTime &t, const struct tm &f, uint16_t milliseconds, bool isLocal) {
    t.m_year = static_cast<uint16_t>(f.tm_year + 1900);
    t.m_month = static_cast<uint16_t>(f.tm_mon + 1);
    t.m_dayOfWeek = static_cast<uint16_t>(f.tm_wday);
    t.m_day = static_cast<uint16_t>(f.tm_mday);
    t.m_hour = static_cast<uint16_t>(f.tm_hour);
    t.m_minute = static_cast<uint16_t>(f.tm_min);
    t.m_second = static_cast<uint16_t>(f.tm_sec);
    t.m_milliseconds = milliseconds;
    t.m_isLocal = isLocal;
    // Whether daylight saving time applies is left open here; computeDst fills it in on demand.
    t.m_dstIndicator = -1;
}

bool localFieldsToUnixSeconds(const SarvikSysTime &t, int64_t *seconds) {
    struct tm f = fieldsToTm(t);
    return platform::mkLocalTime(&f, seconds);
}

// Sets the value to the local time of an instant; false (value unchanged) when the platform
// cannot represent it.
bool setLocalFromUnixSeconds(SarvikSysTime &t, int64_t seconds, uint16_t milliseconds) {
    struct tm f {};
    // The year has to fit the 16-bit field, so it is checked before setFromTm narrows it.
    if (!platform::localTimeAt(seconds, &f) || f.tm_year + 1900 < 1 || f.tm_year + 1900 > 0xFFFF) return false;
    setFromTm(t, f, milliseconds, true);
    return true;
}

bool utcFromUnixSeconds(int64_t seconds, SarvikSysTime &out) {
    // The bounds are tested before the sum is cast and multiplied, so it can neither be negative
    // nor overflow. A refused value leaves out cleared, not stale.
    if (seconds < -kFileTimeEpochOffsetSeconds ||
        seconds > static_cast<int64_t>(kMaxFileTime) / kTicksPerSecond - kFileTimeEpochOffsetSeconds) {
        out.clear();
        return false;
    }
    return fileTimeToSysTime(static_cast<uint64_t>(seconds + kFileTimeEpochOffsetSeconds) * kTicksPerSecond, out);
}

// OLE dates cover the whole of the days 0100-01-01 (-657,434) to 9999-12-31 (2,958,465), the time of
// day included. The date is first moved half a second away from zero, so the nearest second counts.
bool nudgeInOleRange(double date, double *nudged) {
    *nudged = date > 0 ? date + kHalfSecond : date - kHalfSecond;
    // The day is later found by cutting the fraction off towards zero, so -657,434.9 still belongs
    // to the first day and the limits lie one day further out. NaN fails both comparisons and is
    // refused.
    return *nudged > -657435.0 && *nudged < 2958466.0;
}

// Compares from year down to second; the first field that differs decides. Milliseconds are
// ignored, and equal values are not later.
bool fieldsLater(const SarvikSysTime &a, const SarvikSysTime &b) {
    const uint16_t ka[] = {a.m_year, a.m_month, a.m_day, a.m_hour, a.m_minute, a.m_second};
    const uint16_t kb[] = {b.m_year, b.m_month, b.m_day, b.m_hour, b.m_minute, b.m_second};
    for (int i = 0; i < 6; ++i)
        if (ka[i] != kb[i]) return ka[i] > kb[i];
    return false;
}

// A local value becomes the same instant in UTC; nothing when its fields are not a real date.
void toUtcInPlace(SarvikSysTime &t) {
    if (!t.m_isLocal) return;
    UnixTime64 u;
    SarvikSysTime utc;
    if (t.toUnixTime(u) && u.toSysTime(utc)) t.copyFrom(utc);
}

} // namespace

// ---- calendar helpers ----

bool isLeapYear(int year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int daysInMonth(int year, int month) {
    // With 0 days for an impossible month, every check of the form day <= daysInMonth fails for
    // it.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && isLeapYear(year)) return 29;
    return kDaysBefore[month] - kDaysBefore[month - 1];
}

int64_t daysFromCivil(int64_t year, int month, int day) {
    // Years are counted from March, which puts the leap day at the very end, so month lengths no
    // longer depend on leap years. January and February belong to the year before.
    year -= month <= 2;
    const int64_t era = floorDiv(year, 400);
    const int64_t yoe = year - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146,097 is the number of days in 400 years, and 719,468 the days from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 the era is 4, yoe is 369 and doy is 306, so doe is 135,080 and
    // 584,388 + 135,080 - 719,468 gives 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, using the same years from March and the same 400-year eras.
void civilFromDays(int64_t days, int64_t *year, int *month, int *day) {
    days += 719468;
    const int64_t era = floorDiv(days, 146097);
    const int64_t doe = days - era * 146097;
    // The corrections take out the leap days before dividing by 365. The last one acts only on day
    // 146,096, the final day of an era, which would otherwise give year 400 in place of 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    // mp counts months from March as 0, so 10 and 11 are January and February. They belong to the
    // next calendar year, which is why the year goes up by one for them.
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *year = yoe + era * 400 + (m <= 2);
    *month = m;
    *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
}

int dayOfWeekFor(int year, int month, int day) {
    const int64_t w = (daysFromCivil(year, month, day) + 4) % 7; // 1970-01-01 was a Thursday
    // Days before 1970 can leave a negative remainder. 1969-12-27 is day -5, which gives -1 and
    // then 6, a Saturday when Sunday is 0.
    return static_cast<int>(w < 0 ? w + 7 : w);
}

// ---- FILETIME ----

bool sysTimeToFileTime(const SarvikSysTime &t, uint64_t *fileTime) {
    if (!fileTime || !fieldsAreValid(t)) return false;
    // The fields are taken as UTC; the local flag is not looked at. fieldsAreValid refuses years
    // before 1601, so the sum cannot be negative when it is cast.
    const int64_t seconds = utcFieldsToUnixSeconds(t) + kFileTimeEpochOffsetSeconds;
    *fileTime = static_cast<uint64_t>(seconds) * kTicksPerSecond + static_cast<uint64_t>(t.m_milliseconds) * 10000u;
    return true;
}

bool fileTimeToSysTime(uint64_t fileTime, SarvikSysTime &out) {
    if (fileTime > kMaxFileTime) return false;
    // Ticks are 100 nanoseconds, 10,000 to the millisecond; anything finer than a millisecond is
    // dropped.
    const int64_t ms = static_cast<int64_t>(fileTime / 10000u);
    const int64_t seconds = ms / 1000;
    const int64_t days = seconds / kSecondsPerDay - kDaysFrom1601To1970;
    const int64_t secOfDay = seconds % kSecondsPerDay;
    int64_t year;
    int month, day;
    civilFromDays(days, &year, &month, &day);
    out.m_year = static_cast<uint16_t>(year);
    out.m_month = static_cast<uint16_t>(month);
    out.m_day = static_cast<uint16_t>(day);
    out.m_dayOfWeek = static_cast<uint16_t>(dayOfWeekFor(static_cast<int>(year), month, day));
    out.m_hour = static_cast<uint16_t>(secOfDay / 3600);
    out.m_minute = static_cast<uint16_t>(secOfDay / 60 % 60);
    out.m_second = static_cast<uint16_t>(secOfDay % 60);
    out.m_milliseconds = static_cast<uint16_t>(ms % 1000);
    out.m_isLocal = false;
    out.m_dstIndicator = -1;
    return true;
}

// ---- SarvikSysTime ----

void SarvikSysTime::clear() {
    // Month and day 0 are no real date, so a cleared value fails fieldsAreValid and cannot be
    // converted by accident.
    m_year = m_month = m_dayOfWeek = m_day = m_hour = m_minute = m_second = m_milliseconds = 0;
    m_isLocal = false;
    m_dstIndicator = -1;
}

void SarvikSysTime::copyFrom(const SarvikSysTime &other) {
    m_year = other.m_year;
    m_month = other.m_month;
    m_dayOfWeek = other.m_dayOfWeek;
    m_day = other.m_day;
    m_hour = other.m_hour;
    m_minute = other.m_minute;
    m_second = other.m_second;
    m_milliseconds = other.m_milliseconds;
    m_isLocal = other.m_isLocal;
    m_dstIndicator = other.m_dstIndicator;
}

void SarvikSysTime::setToCurrentUtc() {
    const int64_t ms = platform::wallClockUnixMs();
    utcFromUnixSeconds(floorDiv(ms, 1000), *this);
    // Must follow the conversion, which works in whole seconds and sets the milliseconds to 0.
    m_milliseconds = static_cast<uint16_t>(ms - floorDiv(ms, 1000) * 1000);
}

void SarvikSysTime::setToCurrentLocal() {
    const int64_t ms = platform::wallClockUnixMs();
    if (!setLocalFromUnixSeconds(*this, floorDiv(ms, 1000), static_cast<uint16_t>(ms - floorDiv(ms, 1000) * 1000)))
        clear();
}

bool SarvikSysTime::toUnixTime(UnixTime64 &out) const {
    // Set before the checks, so that toUnixSeconds, which ignores the result flag, returns -1 for
    // fields that are no real date.
    out.m_seconds = -1;
    if (!fieldsAreValid(*this)) return false;
    if (m_isLocal) return localFieldsToUnixSeconds(*this, &out.m_seconds);
    out.m_seconds = utcFieldsToUnixSeconds(*this);
    return true;
}

int64_t SarvikSysTime::toUnixSeconds() const {
    UnixTime64 u;
    toUnixTime(u);
    return u.m_seconds;
}

bool SarvikSysTime::toLocalTime() {
    if (m_isLocal) return true;
    UnixTime64 u;
    // The value is replaced only when both steps succeed. The milliseconds are lost, as the way
    // leads through whole seconds.
    return toUnixTime(u) && setLocalFromUnixSeconds(*this, u.m_seconds, 0);
}

void SarvikSysTime::computeDst() {
    if (m_dstIndicator != -1) return;
    struct tm f = fieldsToTm(*this);
    int64_t ignored;
    // The platform replaces the -1 in tm_isdst with its answer. If it cannot convert the fields,
    // the indicator stays -1 and a later call tries again.
    if (platform::mkLocalTime(&f, &ignored)) m_dstIndicator = f.tm_isdst > 0 ? 1 : 0;
}

int SarvikSysTime::getUtcOffsetSeconds() const {
    UnixTime64 u;
    if (!toUnixTime(u)) return 0;
    // A UTC value names its instant exactly; a local one is read back as the zone reads it.
    if (!m_isLocal) return platform::utcOffsetAt(u.m_seconds);
    // The local fields read as if they were UTC, minus the true instant, give the offset: 12:00 in
    // a zone two hours ahead is 43,200 - 36,000 = 7,200.
    return static_cast<int>(utcFieldsToUnixSeconds(*this) - u.m_seconds);
}

int SarvikSysTime::getLocalZoneOffsetSeconds() {
    return platform::utcOffsetAt(floorDiv(platform::wallClockUnixMs(), 1000));
}

int currentUtcOffsetSeconds() {
    return SarvikSysTime::getLocalZoneOffsetSeconds();
}

bool SarvikSysTime::isAfter(SarvikSysTime &other) {
    // Both values are brought to UTC before comparing, and they stay that way: the caller's
    // objects change if they were local.
    toUtcInPlace(*this);
    toUtcInPlace(other);
    return fieldsLater(*this, other);
}

bool SarvikSysTime::addSeconds(int64_t n) {
    if (n == 0) return true;
    UnixTime64 u;
    if (!toUnixTime(u)) return false;
    int64_t result;
    if (__builtin_add_overflow(u.m_seconds, n, &result)) return false;
    // Stepping back from 1970 or later stops at 1970-01-01: 100 seconds minus 500 gives 0. A value
    // that is already before 1970 may go further back.
    if (n < 0 && u.m_seconds >= 0 && result < 0) result = 0;
    SarvikSysTime moved;
    u.m_seconds = result;
    if (!u.toSysTime(moved)) return false;
    copyFrom(moved);
    return true;
}

bool SarvikSysTime::addDays(int n) {
    // All work is done on a copy, so a failure leaves this value as it was. On success it is local
    // time, even if it was UTC before.
    SarvikSysTime local;
    local.copyFrom(*this);
    if (!local.toLocalTime()) return false;
    // Whole days move the calendar date and keep the time of day; OLE doubles would not (their
    // time fraction counts backwards before 1899-12-30).
    int64_t year;
    int month, day;
    civilFromDays(daysFromCivil(local.m_year, local.m_month, local.m_day) + n, &year, &month, &day);
    // Checked before the year is narrowed to 16 bits; both the old and the new year must lie in
    // the range of OLE dates.
    if (local.m_year < 100 || local.m_year > 9999 || year < 100 || year > 9999) return false;
    local.m_year = static_cast<uint16_t>(year);
    local.m_month = static_cast<uint16_t>(month);
    local.m_day = static_cast<uint16_t>(day);
    local.m_dayOfWeek = static_cast<uint16_t>(dayOfWeekFor(static_cast<int>(year), month, day));
    local.m_milliseconds = 0;
    // The new date may lie on the other side of a clock change, so the old answer no longer
    // counts.
    local.m_dstIndicator = -1;
    copyFrom(local);
    return true;
}

// Counts calendar days in local time, not spans of 24 hours: from 23:59 yesterday to 00:01 today
// is 1. A future date gives a negative number, and -9999 stands for failure. This value itself is
// turned into local time.
int SarvikSysTime::getAgeInDays() {
    SarvikSysTime now;
    now.setToCurrentUtc();
    now.toLocalTime();
    toLocalTime();
    double nowDate, thisDate;
    if (!fieldsToOleDate(now.m_year, now.m_month, now.m_day, now.m_hour, now.m_minute, now.m_second, &nowDate) ||
        !fieldsToOleDate(m_year, m_month, m_day, m_hour, m_minute, m_second, &thisDate))
        return -9999;
    const int nowDay = oleDateToDayNumber(nowDate);
    const int thisDay = oleDateToDayNumber(thisDate);
    if (nowDay < 0 || thisDay < 0) return -9999;
    return nowDay - thisDay;
}

void SarvikSysTime::fixInvalidFields() {
    SarvikSysTime now;
    now.setToCurrentUtc();
    if (m_year < 1960 || m_year > 5000) m_year = now.m_year;
    if (m_month == 0 || m_month > 12) m_month = now.m_month;
    if (m_dayOfWeek > 6) m_dayOfWeek = now.m_dayOfWeek;
    if (m_hour > 23) m_hour = now.m_hour;
    if (m_minute >= 60) m_minute = now.m_minute;
    if (m_second >= 60) m_second = now.m_second;
    if (m_milliseconds > 999) m_milliseconds = now.m_milliseconds;
    // Comes last because the length of the month depends on the year and month repaired above.
    if (m_day == 0 || m_day > daysInMonth(m_year, m_month)) m_day = 1;
}

int SarvikSysTime::oleDateToDayNumber(double date) {
    double nudged;
    if (!nudgeInOleRange(date, &nudged)) return -1;
    // The cast cuts towards zero, which is right on both sides of day zero, since the fraction of
    // a negative OLE date is also a time of day. -1 is free to mean failure, as valid results are
    // far above it.
    return static_cast<int>(nudged) + kOleDayZero;
}

// ---- UnixTime64 ----

void UnixTime64::setToNow() {
    m_seconds = floorDiv(platform::wallClockUnixMs(), 1000);
}

bool UnixTime64::toSysTime(SarvikSysTime &out) const {
    return utcFromUnixSeconds(m_seconds, out);
}

int UnixTime64::compare(const UnixTime64 &a, const UnixTime64 &b) {
    // Comparing avoids the overflow that subtracting two distant values could cause.
    return a.m_seconds < b.m_seconds ? -1 : (a.m_seconds > b.m_seconds ? 1 : 0);
}

void UnixTime64::setFromUint32(uint32_t seconds, uint32_t nanoseconds) {
    // Only whole seconds are carried over from the nanoseconds: 2,500,000,000 adds 2 and the rest
    // is dropped.
    m_seconds = static_cast<int64_t>(seconds) + nanoseconds / 1000000000u;
}

// Low half of the tick count whose high half fileTimeHigh32 gives; both compute the same 64-bit
// value, so m_seconds must not change between the two calls.
uint32_t UnixTime64::fileTimeLow32() const {
    const uint64_t ft = (static_cast<uint64_t>(m_seconds) + kFileTimeEpochOffsetSeconds) * kTicksPerSecond;
    return static_cast<uint32_t>(ft);
}

uint32_t UnixTime64::fileTimeHigh32() const {
    const uint64_t ft = (static_cast<uint64_t>(m_seconds) + kFileTimeEpochOffsetSeconds) * kTicksPerSecond;
    return static_cast<uint32_t>(ft >> 32);
}

// ---- OLE automation dates ----

bool fieldsToOleDate(int year, int month, int day, int hour, int minute, int second, double *date) {
    *date = 2.0;
    // On failure the caller keeps the 2.0 set above, which is 1900-01-01 as an OLE date.
    if (year > 9999 || month < 1 || month > 12) return false;
    const bool leap = isLeapYear(year);
    // A time part that is too large becomes 0 and does not fail the call; only the date can do
    // that.
    if (second >= 60) second = 0;
    if (minute >= 60) minute = 0;
    if (hour > 23) hour = 0;
    if (day < 1 || day > daysInMonth(year, month)) return false;
    int64_t absDay =
        static_cast<int64_t>(year) * 365 + year / 4 - year / 100 + year / 400 + day + kDaysBefore[month - 1];
    // The division by 4 above already counts the leap day of this year, which has not come yet in
    // January and February. 2000-01-01 gives 730,486, less one is 730,485, and minus 693,959 that
    // is OLE day 36,526.
    if (leap && month <= 2) --absDay;
    const int64_t oleDay = absDay - kOleDayZero;
    // Before day zero the time is subtracted, as OLE dates keep day and time apart: 06:00 on
    // 1899-12-29 is day -1 with 0.25, stored as -1.25.
    const double fraction = (hour * 3600 + minute * 60 + second) / 86400.0;
    *date = oleDay < 0 ? static_cast<double>(oleDay) - fraction : static_cast<double>(oleDay) + fraction;
    return true;
}

bool oleDateToFields(double date, struct tm *fields) {
    *fields = tm{};
    double nudged;
    if (!nudgeInOleRange(date, &nudged)) return false;
    const int64_t unixDays = static_cast<int64_t>(nudged) + kOleDayZeroUnixDays;
    int64_t year;
    int month, day;
    civilFromDays(unixDays, &year, &month, &day);
    const double magnitude = std::fabs(nudged);
    // The time is read from the magnitude, so -1.25 gives 0.25 and thus 06:00. Cutting to whole
    // seconds yields the nearest one, because the date was moved by half a second before.
    const int secOfDay = static_cast<int>((magnitude - std::trunc(magnitude)) * 86400.0);
    fields->tm_year = static_cast<int>(year) - 1900;
    fields->tm_mon = month - 1;
    fields->tm_mday = day;
    fields->tm_hour = secOfDay / 3600;
    fields->tm_min = secOfDay / 60 % 60;
    fields->tm_sec = secOfDay % 60;
    fields->tm_wday = dayOfWeekFor(static_cast<int>(year), month, day);
    fields->tm_yday = static_cast<int>(unixDays - daysFromCivil(year, 1, 1));
    return true;
}

double sysTimeToVariant(SarvikSysTime &t) {
    // Changes the caller's value to local time. If the fields are no real date, the result is the
    // 2.0 that fieldsToOleDate leaves.
    t.toLocalTime();
    double date;
    fieldsToOleDate(t.m_year, t.m_month, t.m_day, t.m_hour, t.m_minute, t.m_second, &date);
    return date;
}

void variantToSysTime(double date, SarvikSysTime &t) {
    struct tm f;
    if (!oleDateToFields(date, &f)) {
        // A date out of range yields the current time in UTC, whereas a converted one is marked as
        // local.
        t.setToCurrentUtc();
        return;
    }
    setFromTm(t, f, 0, true);
}

// ---- platform local time ----

void localTimeFromSeconds(int64_t seconds, struct tm *out) {
    if (out) platform::localTimeAt(seconds, out);
}

int64_t mktimeLocal(struct tm *fields) {
    int64_t seconds = -1;
    // -1 reports a null argument or a failed conversion, but it is also the true value of the last
    // second of 1969.
    if (fields && !platform::mkLocalTime(fields, &seconds)) return -1;
    return seconds;
}

bool appendCurrentFileTime(DataBuffer &out) {
    out.clear();
    UnixTime64 now;
    now.setToNow();
    uint8_t bytes[8];
    // Both halves come from the same now, with the low half in the first four bytes. The time has
    // whole seconds only, as UnixTime64 holds nothing finer.
    packUint32(true, now.fileTimeLow32(), bytes);
    packUint32(true, now.fileTimeHigh32(), bytes + 4);
    return out.append(bytes, sizeof(bytes));
}

} // namespace sarvik
