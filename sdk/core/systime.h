// Date and time. Dates travel as SarvikSysTime (calendar fields, UTC or local); arithmetic and
// comparison go through UnixTime64 (signed 64-bit seconds since 1970) and OLE automation dates
// (days since 1899-12-30, the fraction being the time of day). The FILETIME form counts 100 ns
// ticks since 1601-01-01 UTC. Text forms are in datetext.h.
#pragma once

#include <cstdint>
#include <ctime>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class UnixTime64;

class SarvikSysTime : public SarvikObject {
public:
    SarvikSysTime() { clear(); }

    void clear();
    void copyFrom(const SarvikSysTime &other);
    void setToCurrentUtc();
    void setToCurrentLocal();

    // Unix seconds of the value (milliseconds dropped). A local value goes through the zone's
    // mktime. Fields that do not form a real date and time (31 February, hour 24, a year outside
    // 1601-30827) fail: the result is then -1 and false.
    bool toUnixTime(UnixTime64 &out) const;
    int64_t toUnixSeconds() const;

    // A UTC value becomes the same instant in local time (milliseconds 0); a local value is left
    // as it is. False, value unchanged, when the fields are not a real date.
    bool toLocalTime();
    // Fields of a local value taken as local time: records whether daylight saving applies.
    void computeDst();
    // Offset of local time from UTC at this value's instant, east positive (0 for an invalid date).
    int getUtcOffsetSeconds() const;
    // The machine's current offset from UTC, east positive.
    static int getLocalZoneOffsetSeconds();

    // Both values are converted to UTC in place when local; compares to the second.
    bool isAfter(SarvikSysTime &other);
    // Moves the value by n seconds and leaves it in UTC. Subtracting stops at the epoch (a value at
    // or after 1970 never goes before it). False, value unchanged, for an invalid date or a result
    // outside 1601-30827.
    bool addSeconds(int64_t n);
    // Moves the value by n days of local time and leaves it local. False, value unchanged, when
    // the value or the result lies outside the OLE range (years 100-9999).
    bool addDays(int n);
    // Whole local days from this value to now; -9999 when either lies outside the OLE range.
    // Leaves the value in local time.
    int getAgeInDays();
    // Each out-of-range field takes the current UTC time's; a day beyond its month becomes 1.
    void fixInvalidFields();

    // OLE date to an absolute day number (OLE day 0 is day 693,959); -1 outside the OLE range.
    static int oleDateToDayNumber(double date);

    // Text forms (datetext.cpp).
    bool getRfc822String(StringBuffer &out);
    bool appendTimestampUtc(StringBuffer &out) const; // 20240105T030405Z
    // X.509 digit times: YYMMDDhhmmss or, with fourDigitYear, YYYYMMDDhhmmss (extra characters
    // such as 'Z' are ignored). False, value unchanged, when the text is shorter than that.
    bool setFromUtcTimeDigits(const char *text, bool fourDigitYear, LogBase &log);

    uint16_t m_year;
    uint16_t m_month;     // 1-12
    uint16_t m_dayOfWeek; // 0 = Sunday ... 6 = Saturday
    uint16_t m_day;       // 1-31
    uint16_t m_hour;
    uint16_t m_minute;
    uint16_t m_second;
    uint16_t m_milliseconds;
    bool m_isLocal;         // false: the fields are UTC
    int32_t m_dstIndicator; // -1 undetermined, else the daylight flag mktime reported
};

class UnixTime64 {
public:
    void clear() { m_seconds = 0; }
    void setToNow();
    // The instant in UTC fields (milliseconds 0). False, out cleared, before 1601 or after 30827.
    bool toSysTime(SarvikSysTime &out) const;
    static int compare(const UnixTime64 &a, const UnixTime64 &b); // -1, 0, 1
    void setFromUint32(uint32_t seconds, uint32_t nanoseconds);
    uint32_t getLow32() const { return static_cast<uint32_t>(static_cast<uint64_t>(m_seconds)); }
    uint32_t fileTimeLow32() const;
    uint32_t fileTimeHigh32() const;

    int64_t m_seconds = 0;
};

// FILETIME (100 ns ticks since 1601) to and from fields, as the platform converts them: valid for
// the years 1601 to 30827 (and every tick count below 2^63); anything else fails.
constexpr int64_t kFileTimeEpochOffsetSeconds = 11644473600LL;
bool sysTimeToFileTime(const SarvikSysTime &t, uint64_t *fileTime);
bool fileTimeToSysTime(uint64_t fileTime, SarvikSysTime &out);

// Calendar helpers (proleptic Gregorian).
bool isLeapYear(int year);
int daysInMonth(int year, int month);                    // 0 for a month outside 1-12
int dayOfWeekFor(int year, int month, int day);          // 0 = Sunday
int64_t daysFromCivil(int64_t year, int month, int day); // days since 1970-01-01
void civilFromDays(int64_t days, int64_t *year, int *month, int *day);

// OLE automation dates. fieldsToOleDate fails (date 2.0) for a year above 9999, a month outside
// 1-12 or a day beyond the month; seconds, minutes or hours out of range count as 0.
bool fieldsToOleDate(int year, int month, int day, int hour, int minute, int second, double *date);
// Fills tm_year (year - 1900), tm_mon (0-11), tm_mday, the time, tm_wday (0 = Sunday) and tm_yday
// (0-365); false with every field 0 outside the days 0100-01-01 (-657,434) to 9999-12-31 (2,958,465)
// (the time of day counts: 2,958,465.75 is 9999-12-31 18:00).
bool oleDateToFields(double date, struct tm *fields);
// The value in local time (converted in place) as an OLE date.
double sysTimeToVariant(SarvikSysTime &t);
// Local fields of an OLE date; a date outside the OLE range gives the current UTC time.
void variantToSysTime(double date, SarvikSysTime &t);

// The platform's local time of Unix seconds and its inverse (-1 on failure).
void localTimeFromSeconds(int64_t seconds, struct tm *out);
int64_t mktimeLocal(struct tm *fields);

int currentUtcOffsetSeconds();
// Replaces the buffer's content by the current time as a FILETIME in whole seconds, low then high
// 32 bits, each little-endian.
[[nodiscard]] bool appendCurrentFileTime(DataBuffer &out);

} // namespace sarvik
