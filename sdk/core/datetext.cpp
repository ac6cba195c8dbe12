/*
 * Turns date and time values into text and reads them back, in strftime-style layouts, RFC 822
 * mail dates, ISO 8601 and compact UTC digit strings. formatTime drives a TimeWriter that fills a
 * bounded buffer without a terminator, while the RFC 822 writer prints a numeric template and then
 * swaps in the day and month names. The RFC 822 reader hands text shaped like ISO 8601 to
 * parseIso8601Date; otherwise it reads date, time and zone in that order, each step continuing
 * where the previous one stopped. Both readers deliver UTC. Most RFC 822 failures leave the
 * current local time in the value, whereas a failed ISO parse can leave it partly written.
 */
#include "sdk/core/datetext.h"

#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/fmt.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// Index 0 is Sunday, matching tm_wday and the result of dayOfWeekFor. The month tables are also
// zero-based, so tm_mon indexes them directly but m_month needs 1 subtracted.
const char *const kDayAbbrev[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kDayFull[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const kMonthAbbrev[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const kMonthFull[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
// The lower-case tables hold exactly three letters per entry because indexIn compares three
// characters, and the text searched must already be in lower case.
const char *const kDayLower[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char *const kMonthLower[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                     "jul", "aug", "sep", "oct", "nov", "dec"};
// Month abbreviations of mailers in other languages (Romanian, Portuguese, Italian, German...).
const char *const kMonthLowerAlt[12] = {"ian", "fev", "mar", "apr", "mai", "jun",
                                        "jul", "aug", "set", "okt", "nov", "dez"};

// DOW and MONTH are placeholders that sysTimeToRfc822 replaces after the numbers are printed. The
// trailing blank separates the time from the zone appended last.
const char kRfc822Template[] = "DOW, %02w MONTH %w %02w:%02w:%02w ";

// The UTC instant of a value: a copy converted when the value is local.
bool utcCopy(const SarvikSysTime &t, SarvikSysTime &out) {
    if (!t.m_isLocal) {
        out.copyFrom(t);
        return true;
    }
    // A local value goes through its Unix time to become UTC. Either conversion can fail, and the
    // caller must then not use out.
    UnixTime64 u;
    return t.toUnixTime(u) && u.toSysTime(out);
}

// ---- formatTime ----

class TimeWriter {
public:
    // Writes stay below end, and text that does not fit is silently cut. No terminator is added,
    // so a caller wanting a C string must keep one byte back and store the zero at position().
    TimeWriter(char *out, char *end) : m_p(out), m_end(end) {}
    char *position() const { return m_p; }

    void put(const char *s) {
        while (*s && m_p < m_end)
            *m_p++ = *s++;
    }
    void putChar(char c) {
        if (m_p < m_end) *m_p++ = c;
    }
    // The print engine takes the address of its argument, hence &value. The number is built in a
    // local buffer first so that put can apply the limit of the output.
    void putNumber(const char *fmt, int value) {
        char buf[40];
        fmtPrint1(buf, sizeof buf, fmt, &value);
        put(buf);
    }
    // Years beyond four digits would be cut by the engine's width.
    void putYear(int year) { putNumber(year >= 0 && year <= 9999 ? "%04d" : "%d", year); }

    void format(const char *fmt, const struct tm &t);

private:
    void conversion(char c, const struct tm &t);
    char *m_p;
    char *m_end;
};

// An ISO year has 53 weeks when 1 January is a Thursday, or a Wednesday in a leap year. 2020 began
// on a Wednesday and was a leap year, so it gives 53.
int weeksInIsoYear(int year) {
    const int jan1 = dayOfWeekFor(year, 1, 1);
    return (jan1 == 4 || (jan1 == 3 && isLeapYear(year))) ? 53 : 52;
}

// ISO 8601 week date: weeks start on Monday and week 1 holds the year's first Thursday.
void isoWeek(const struct tm &t, int *isoYear, int *week) {
    const int year = t.tm_year + 1900;
    // Renumbers the weekday from Sunday = 0 to Monday = 1 through Sunday = 7.
    const int isoWeekday = (t.tm_wday + 6) % 7 + 1;
    // Friday 1 January 2021 gives (1 - 5 + 10) / 7 = 0, so the day belongs to the last week of
    // 2020, week 53. At the other end, Monday 30 December 2024 gives (365 - 1 + 10) / 7 = 53, but
    // 2024 has only 52 weeks, so it becomes week 1 of 2025.
    int w = (t.tm_yday + 1 - isoWeekday + 10) / 7;
    *isoYear = year;
    if (w < 1) {
        *isoYear = year - 1;
        w = weeksInIsoYear(year - 1);
    } else if (w > weeksInIsoYear(year)) {
        *isoYear = year + 1;
        w = 1;
    }
    *week = w;
}

// Hours 0 and 12 both read as 12, and 13 reads as 1.
int hour12(int hour) {
    return hour % 12 == 0 ? 12 : hour % 12;
}

void TimeWriter::format(const char *fmt, const struct tm &t) {
    for (const char *p = fmt; *p && m_p < m_end; ++p) {
        // A lone percent sign at the end of the format is copied as it stands; treating it as a
        // conversion would step past the terminator.
        if (*p != '%' || p[1] == 0) {
            putChar(*p);
            continue;
        }
        // The increment moves onto the conversion letter, and the loop's own increment then moves
        // past it.
        conversion(*++p, t);
    }
}

// Composite conversions such as %c or %T call format again with a fixed layout. Those layouts hold
// only simple conversions, so the recursion goes one level deep; a new layout must not contain
// itself.
void TimeWriter::conversion(char c, const struct tm &t) {
    const int year = t.tm_year + 1900;
    // The names come from arrays, so a weekday or month outside its range prints "?" instead of
    // indexing past the table.
    const bool dayOk = t.tm_wday >= 0 && t.tm_wday <= 6;
    const bool monthOk = t.tm_mon >= 0 && t.tm_mon <= 11;
    int isoYear, week;
    switch (c) {
    case 'a':
        put(dayOk ? kDayAbbrev[t.tm_wday] : "?");
        break;
    case 'A':
        put(dayOk ? kDayFull[t.tm_wday] : "?");
        break;
    case 'b':
    case 'h':
        put(monthOk ? kMonthAbbrev[t.tm_mon] : "?");
        break;
    case 'B':
        put(monthOk ? kMonthFull[t.tm_mon] : "?");
        break;
    case 'C':
        putNumber("%02d", year / 100);
        break;
    case 'c':
        format("%a %b %e %H:%M:%S %Y", t);
        break;
    case 'D':
    case 'x':
        format("%m/%d/%y", t);
        break;
    case 'd':
        putNumber("%02d", t.tm_mday);
        break;
    case 'e':
        putNumber("%2d", t.tm_mday);
        break;
    case 'F':
        format("%Y-%m-%d", t);
        break;
    case 'G':
        // The ISO year can differ from the calendar year around New Year, so %G and %g take it
        // from isoWeek and not from tm_year.
        isoWeek(t, &isoYear, &week);
        putYear(isoYear);
        break;
    case 'g':
        isoWeek(t, &isoYear, &week);
        putNumber("%02d", isoYear % 100);
        break;
    case 'V':
        isoWeek(t, &isoYear, &week);
        putNumber("%02d", week);
        break;
    case 'H':
        putNumber("%02d", t.tm_hour);
        break;
    case 'I':
        putNumber("%02d", hour12(t.tm_hour));
        break;
    case 'j':
        putNumber("%03d", t.tm_yday + 1);
        break;
    case 'k':
        putNumber("%2d", t.tm_hour);
        break;
    case 'l':
        putNumber("%2d", hour12(t.tm_hour));
        break;
    case 'M':
        putNumber("%02d", t.tm_min);
        break;
    case 'm':
        putNumber("%02d", t.tm_mon + 1);
        break;
    case 'n':
        putChar('\n');
        break;
    case 't':
        putChar('\t');
        break;
    case 'p':
        put(t.tm_hour > 11 ? "pm" : "am");
        break;
    case 'R':
        format("%H:%M", t);
        break;
    case 'r':
        format("%I:%M:%S %p", t);
        break;
    case 'S':
        putNumber("%02d", t.tm_sec);
        break;
    case 's': {
        // mktimeLocal takes a writable struct, so it gets a copy and the caller's fields stay as
        // they are. The buffer has room for the 20 characters of the longest signed 64-bit number
        // and a terminator.
        struct tm copy = t;
        char buf[24];
        int64ToDecimalStr(mktimeLocal(&copy), buf);
        put(buf);
        break;
    }
    case 'T':
    case 'X':
        format("%H:%M:%S", t);
        break;
    case 'U':
        // Weeks start on Sunday, and days before the first Sunday are week 0. If 1 January is a
        // Saturday it gives (0 - 6 + 7) / 7 = 0, and the next day gives (1 - 0 + 7) / 7 = 1.
        putNumber("%02d", (t.tm_yday - t.tm_wday + 7) / 7);
        break;
    case 'u':
        putNumber("%d", t.tm_wday == 0 ? 7 : t.tm_wday);
        break;
    case 'v':
        format("%e-%b-%Y", t);
        break;
    case 'W':
        // The same count with weeks starting on Monday, so Sunday is taken as six days into its
        // week.
        putNumber("%02d", (t.tm_yday - (t.tm_wday == 0 ? 6 : t.tm_wday - 1) + 7) / 7);
        break;
    case 'w':
        putNumber("%d", t.tm_wday);
        break;
    case 'Y':
        putYear(year);
        break;
    case 'y':
        putNumber("%02d", year % 100);
        break;
    case 'Z':
        putChar('?');
        break;
    case 'z': {
        const int offset = currentUtcOffsetSeconds();
        // The sign is written separately, so the divisions work on a positive number: -19800
        // seconds prints as "-", "05" and "30".
        const int magnitude = offset < 0 ? -offset : offset;
        putChar(offset < 0 ? '-' : '+');
        putNumber("%02d", magnitude / 3600);
        putNumber("%02d", magnitude / 60 % 60);
        break;
    }
    case '+':
        format("%a, %d %b %Y %H:%M:%S %z", t);
        break;
    default:
        // An unknown letter is printed without its percent sign, which is also how "%%" produces a
        // single one.
        putChar(c);
        break;
    }
}

// ---- reading ----

const char *skipBlanksAndDashes(const char *p) {
    while (isBlank(*p) || *p == '-')
        ++p;
    return p;
}

// Reads at most maxDigits digits; *more tells whether another digit follows them, *count (may be
// null) how many were read.
int readDigits(const char *&p, int maxDigits, bool *more, int *count = nullptr) {
    // p is advanced past the digits read. Without any digit the result is 0 and the count is 0, so
    // a caller that must tell "0" from nothing needs the count. The callers allow at most 6
    // digits, which keeps v far from overflow.
    int v = 0, n = 0;
    for (; n < maxDigits && isAsciiDigit(*p); ++n, ++p)
        v = v * 10 + (*p - '0');
    *more = isAsciiDigit(*p);
    if (count) *count = n;
    return v;
}

// Only the first three characters count, so "sept" finds "sep" and the word may be followed by
// other text. A word shorter than three characters does not match.
int indexIn(const char *const *list, int n, const char *word) {
    for (int i = 0; i < n; ++i)
        if (std::strncmp(word, list[i], 3) == 0) return i;
    return -1;
}

// The RFC 822 zone names (and the military letters) as numeric offsets; anything else is UTC.
const char *zoneNameOffset(const char *word) {
    // Eastern offsets carry no plus sign because the caller looks only for a leading '-' and scans
    // digits after it. The word must be lower case and match a name completely.
    static const struct {
        const char *name, *offset;
    } kZones[] = {{"ut", "0000"},   {"gmt", "0000"},  {"est", "-0500"}, {"edt", "-0400"}, {"cst", "-0600"},
                  {"cdt", "-0500"}, {"mst", "-0700"}, {"mdt", "-0600"}, {"pst", "-0800"}, {"pdt", "-0700"},
                  {"a", "-0100"},   {"m", "-1200"},   {"n", "0100"},    {"y", "1200"},    {"z", "0000"}};
    for (const auto &z : kZones)
        if (std::strcmp(word, z.name) == 0) return z.offset;
    return "0000";
}

// "eastern standard time" and its kin, when they make up the rest of the text.
const char *spelledOutZone(const char *rest) {
    // readZoneWord stops at the first blank and would deliver just "eastern", so the whole
    // remaining text is compared here.
    static const struct {
        const char *phrase, *zone;
    } kPhrases[] = {{"eastern standard time", "est"},  {"central standard time", "cst"},
                    {"mountain standard time", "mst"}, {"pacific standard time", "pst"},
                    {"eastern daylight time", "edt"},  {"central daylight time", "cdt"},
                    {"mountain daylight time", "mdt"}, {"pacific daylight time", "pdt"}};
    for (const auto &ph : kPhrases)
        if (std::strcmp(rest, ph.phrase) == 0) return ph.zone;
    return nullptr;
}

// The next zone word: an optional '+' and blanks, then up to a blank, CR, LF or the end ("gmt"
// when empty). *start receives where the word begins in the text.
const char *readZoneWord(const char *p, StringBuffer &word, const char **start) {
    // The plus sign is dropped, so "+0200" and "0200" give the same word; a minus stays in the
    // word as the mark of a western zone. Null is returned only when the word cannot be stored.
    if (*p == '+') p = skipBlanks(p + 1);
    *start = p;
    while (*p && !isBlank(*p) && *p != '\r' && *p != '\n')
        ++p;
    word.clear();
    if (!word.appendN(*start, static_cast<size_t>(p - *start))) return nullptr;
    if (word.isEmpty() && !word.append("gmt")) return nullptr;
    return p;
}

// "hhmm", "hh:mm" or "h"; false when none fits.
bool scanZoneOffset(const char *p, int *hours, int *minutes) {
    *hours = *minutes = 0;
    // Callers skip a leading minus first. "0530" fits the first pattern and "05:30" the second;
    // each gives 5 hours and 30 minutes.
    if (fmtScan2(p, "%02d%02d", hours, minutes) == 2 || fmtScan2(p, "%02d:%02d", hours, minutes) == 2) return true;
    *minutes = 0;
    // A failed attempt above may already have stored something in minutes, so it is zeroed before
    // a bare hour such as "5" is accepted.
    return fmtScan1(p, "%d", hours) == 1;
}

// Sets the weekday together with the date so that the two agree, and leaves the time fields alone.
// The year is narrowed to 16 bits, so callers must check its range themselves.
void setDate(SarvikSysTime &t, int64_t year, int month, int day) {
    t.m_year = static_cast<uint16_t>(year);
    t.m_month = static_cast<uint16_t>(month);
    t.m_day = static_cast<uint16_t>(day);
    t.m_dayOfWeek = static_cast<uint16_t>(dayOfWeekFor(static_cast<int>(year), month, day));
}

// A named array, because parseRfc822Date recognises this error by comparing the address and then
// logs the month word too.
const char kInvalidMonth[] = "parseRfc822Date: invalid month abbreviation";
const char kDayOutOfRange[] = "parseRfc822Date: day out of range (1-31)";

// Logs why (and the month word for a bad month), then the value becomes the current local time.
bool failRfc822(SarvikSysTime &t, LogBase &log, const char *why, const StringBuffer *monthWord = nullptr) {
    log.logError(why);
    if (monthWord) log.logDataSb("monthAbbrev", *monthWord);
    log.logError("Returning current date/time");
    t.setToCurrentLocal();
    return false;
}

// The parts of an RFC 822 date as read, before the zone is applied.
struct Rfc822Parts {
    // Plain ints keep negative or oversized scanned values visible until they are checked, before
    // they are narrowed to the 16-bit fields.
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};

// Day and month in either order, then the year: null on success, else the error text.
const char *readDayMonthYear(const char *&p, Rfc822Parts &d, StringBuffer &monthWord) {
    // Accepts "16 jan 2024", "16-jan-2024" and "jan 16 2024". On success p stands at the text
    // after the year and its blanks, where the caller looks for the time.
    bool more = false;
    auto readMonthWord = [&monthWord](const char *q) {
        const char *start = q;
        while (*q && !isBlank(*q) && *q != '\n' && *q != '-')
            ++q;
        (void)monthWord.appendN(start, static_cast<size_t>(q - start)); // an empty word is no month
        return q;
    };
    if (isAsciiDigit(*p)) {
        d.day = readDigits(p, 3, &more);
        // A fourth digit means this is no day, as when the text begins with a year.
        if (more) return "parseRfc822Date: day part contains non-numeric chars";
        if (d.day < 1 || d.day > 31) return kDayOutOfRange;
        p = readMonthWord(skipBlanksAndDashes(p));
    } else {
        p = skipBlanksAndDashes(readMonthWord(p));
        // In this order the day is not checked at once; the month-length test at the end rejects a
        // bad one.
        d.day = readDigits(p, 3, &more);
    }
    // Five characters admit "sept" and "march", but a longer name such as "january" is refused.
    if (monthWord.getSize() > 5) return "parseRfc822Date: month string is too long";
    p = skipBlanksAndDashes(p);
    // The number of digits decides about the century, not the value: "24" becomes 2024 and "103"
    // becomes 2003, while "0024" stays the year 24.
    int yearDigits;
    d.year = readDigits(p, 6, &more, &yearDigits);
    if (more) return "parseRfc822Date: year string is too long";
    p = skipBlanks(p);
    int month = indexIn(kMonthLower, 12, monthWord.getString());
    // The other languages are a fallback, tried only when the English list has no match.
    if (month < 0) month = indexIn(kMonthLowerAlt, 12, monthWord.getString());
    if (month < 0) return kInvalidMonth;
    d.month = month + 1;
    // Two- and three-digit years: 00-49 are 2000-2049, the others count from 1900. A year written
    // with four digits is taken as written.
    if (yearDigits < 4) d.year += d.year < 50 ? 2000 : 1900;
    // The real month length: "31 Feb" is no date.
    if (d.day < 1 || d.day > daysInMonth(d.year, d.month)) return kDayOutOfRange;
    return nullptr;
}

} // namespace

// ---- writing ----

bool appendZoneOffset(int minutes, StringBuffer &out) {
    // The sign is taken off first so that hours and minutes are both positive: -330 gives "-0530".
    const int magnitude = minutes < 0 ? -minutes : minutes;
    const int hours = magnitude / 60, mins = magnitude % 60;
    char buf[24];
    fmtPrint2(buf, sizeof buf, "%02d%02d", &hours, &mins);
    return out.appendChar(minutes < 0 ? '-' : '+') && out.append(buf);
}

bool sysTimeToRfc822(SarvikSysTime &t, StringBuffer &out) {
    StringBuffer zone;
    int offsetMinutes = 0;
    if (t.m_isLocal) {
        t.computeDst();
        offsetMinutes = t.getUtcOffsetSeconds() / 60;
    }
    // A zero offset is written as "GMT", also for a local value whose zone is at UTC.
    if (!(offsetMinutes != 0 ? appendZoneOffset(offsetMinutes, zone) : zone.append("GMT"))) return false;

    // Keeps m_month - 1 inside kMonthAbbrev. This correction and the day of week set below stay in
    // the caller's value.
    if (t.m_month == 0 || t.m_month > 12) t.m_month = 1;
    // The day name follows the date, so a value whose day of week was never set still reads right.
    t.m_dayOfWeek = static_cast<uint16_t>(dayOfWeekFor(t.m_year, t.m_month, t.m_day));

    char buf[80];
    // The arguments are addresses in template order: day, year, hour, minute, second. The result
    // is at first "DOW, 16 MONTH 2024 09:05:00 ", and the replacements below make it "Tue, 16 Jan
    // 2024 09:05:00 " before the zone is added.
    fmtPrint5(buf, sizeof buf, kRfc822Template, &t.m_day, &t.m_year, &t.m_hour, &t.m_minute, &t.m_second);
    out.clearKeepMemory();
    return out.append(buf) && out.replaceFirstOccurrence("DOW", kDayAbbrev[t.m_dayOfWeek], false) &&
           out.replaceFirstOccurrence("MONTH", kMonthAbbrev[t.m_month - 1], false) && out.appendSb(zone);
}

bool SarvikSysTime::getRfc822String(StringBuffer &out) {
    return sysTimeToRfc822(*this, out);
}

bool generateCurrentGmtDateRFC822(StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "generateCurrentGmtDateRFC822");
    SarvikSysTime now;
    now.setToCurrentUtc();
    return sysTimeToRfc822(now, out);
}

bool generateCurrentLocalDateRFC822(StringBuffer &out) {
    UnixTime64 now;
    now.setToNow();
    struct tm local {};
    localTimeFromSeconds(now.m_seconds, &local);
    char buf[80];
    // The end passed is one byte short of the buffer, which leaves room for the terminator stored
    // next.
    char *end = formatTime("%a, %d %b %Y %H:%M:%S ", &local, buf, buf + sizeof buf - 1);
    *end = 0;
    out.clearKeepMemory();
    // The zone is numeric here even at offset zero, so a machine on UTC gets "+0000" where
    // sysTimeToRfc822 would write "GMT".
    return out.append(buf) && appendZoneOffset(SarvikSysTime::getLocalZoneOffsetSeconds() / 60, out);
}

bool SarvikSysTime::appendTimestampUtc(StringBuffer &out) const {
    SarvikSysTime utc;
    // The conversion comes before any output, so a failure leaves out unchanged. The text has the
    // form 20240116T090500Z.
    if (!utcCopy(*this, utc)) return false;
    char buf[40];
    fmtPrint6(buf, sizeof buf, "%04w%02w%02wT%02w%02w%02wZ", &utc.m_year, &utc.m_month, &utc.m_day, &utc.m_hour,
              &utc.m_minute, &utc.m_second);
    return out.append(buf);
}

bool SarvikSysTime::setFromUtcTimeDigits(const char *text, bool fourDigitYear, LogBase &) {
    const unsigned yearDigits = fourDigitYear ? 4 : 2;
    // Needs the year plus five two-digit fields, thus 12 or 14 characters; whatever follows them
    // is ignored.
    if (strLenNullSafe(text) < static_cast<int>(yearDigits + 10)) return false;
    unsigned year = parseUnsignedDecN(text, yearDigits, nullptr);
    // Two-digit years pivot at 50: 49 is 2049 and 50 is 1950.
    if (!fourDigitYear) year += year > 49 ? 1900 : 2000;
    const char *p = text + yearDigits;
    uint16_t f[5];
    for (int i = 0; i < 5; ++i)
        f[i] = static_cast<uint16_t>(parseUnsignedDecN(p + 2 * i, 2, nullptr));
    m_year = static_cast<uint16_t>(year);
    m_month = f[0];
    m_day = f[1];
    m_hour = f[2];
    m_minute = f[3];
    m_second = f[4];
    m_dayOfWeek = static_cast<uint16_t>(dayOfWeekFor(m_year, m_month, m_day));
    return true;
}

char *formatTime(const char *format, const struct tm *t, char *out, char *end) {
    // Bad arguments return out itself, the same as writing nothing.
    if (!format || !t || !out || end < out) return out;
    TimeWriter w(out, end);
    w.format(format, *t);
    return w.position();
}

// ---- ISO 8601 ----

bool parseIso8601Date(const char *text, SarvikSysTime &t, int *errorCode) {
    int scratch;
    // The error code is 1 for the date, 2 for a missing 'T', 3 for the time and 4 for the zone; 0
    // means success. The reference lets the code set it whether or not the caller wants it.
    int &err = errorCode ? *errorCode : scratch;
    err = 0;
    t.m_milliseconds = 0;
    t.m_dayOfWeek = 0;

    StringBuffer datePart(text ? text : "");
    datePart.chopAtFirstChar('T');
    datePart.replaceChar('-', ' ');
    int year = 0, month = 0, day = 0;
    int n = fmtScan3(datePart.getString(), "%d%d%d", &year, &month, &day);
    // "2024-01-16" has become three numbers, but "20240116" scans as a single one and is read
    // again by fixed widths.
    if (n == 1) n = fmtScan3(datePart.getString(), "%04d%02d%02d", &year, &month, &day);
    // A date or time that does not exist is no date: callers convert what they are given.
    if (n < 3 || year < 1 || year > 9999 || day < 1 || day > daysInMonth(year, month)) {
        err = 1;
        return false;
    }
    setDate(t, year, month, day);

    const char *afterT = text ? std::strchr(text, 'T') : nullptr;
    if (!afterT) {
        // The date is already stored in t at this point, so a caller that accepts a bare date can
        // use it when the code is 2.
        err = 2;
        return false;
    }
    ++afterT;
    StringBuffer timePart(afterT);
    // The time ends at the sign of the zone, which is picked up separately below. With a 'Z' or no
    // zone at all the time is taken as UTC.
    timePart.chopAtFirstChar('-');
    timePart.chopAtFirstChar('+');
    if (timePart.lastChar() == 'Z') timePart.shorten(1);
    const char *zoneStart = std::strchr(afterT, '+');
    if (!zoneStart) zoneStart = std::strchr(afterT, '-');
    StringBuffer zone(zoneStart ? zoneStart : "");

    timePart.replaceChar(':', ' ');
    int hour = 0, minute = 0, second = 0;
    // "09:30:00" arrives with blanks for colons and fits the first pattern; "093000" needs the
    // fixed widths.
    const bool scanned = fmtScan3(timePart.getString(), "%d%d%d", &hour, &minute, &second) == 3 ||
                         fmtScan3(timePart.getString(), "%02d%02d%02d", &hour, &minute, &second) == 3;
    // The scanner wraps long digit runs, so a time field may come out negative.
    if (!scanned || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        err = 3;
        return false;
    }

    if (!zone.isEmpty()) {
        // "+05:30" is reduced to "0530", while a minus is kept to mark a western zone.
        zone.removeCharOccurrences(':');
        zone.removeCharOccurrences('+');
        const bool west = zone.charAt(0) == '-';
        int zoneHours, zoneMinutes;
        if (!scanZoneOffset(zone.getString() + (west ? 1 : 0), &zoneHours, &zoneMinutes) || zoneHours < 0 ||
            zoneHours > 23 || zoneMinutes < 0 || zoneMinutes > 59) {
            err = 4;
            return false;
        }
        const int zoneTotal = zoneHours * 60 + zoneMinutes;
        // UTC is local time minus the offset, so western zones add. 01:30 at +05:30 gives 90 - 330
        // = -240 minutes; dayShift rounds down to -1, and m becomes 1200, which is 20:00 on the
        // day before.
        int64_t m = hour * 60 + minute + (west ? zoneTotal : -zoneTotal);
        // Whole days carry into the calendar date, in UTC.
        const int64_t dayShift = m >= 0 ? m / 1440 : -((-m + 1439) / 1440);
        m -= dayShift * 1440;
        if (dayShift != 0) {
            int64_t y;
            int mo, d;
            // Going through a day number carries the shift across month and year ends, so 1
            // January can become 31 December of the previous year.
            civilFromDays(daysFromCivil(year, month, day) + dayShift, &y, &mo, &d);
            setDate(t, y, mo, d);
        }
        hour = static_cast<int>(m / 60);
        minute = static_cast<int>(m % 60);
    }
    // The time fields are written only now, after both the time and the zone have been accepted.
    t.m_hour = static_cast<uint16_t>(hour);
    t.m_minute = static_cast<uint16_t>(minute);
    t.m_second = static_cast<uint16_t>(second);
    t.m_isLocal = false;
    t.m_dstIndicator = -1;
    return true;
}

// ---- RFC 822 ----

bool parseRfc822Date(const char *text, SarvikSysTime &t, LogBase &log) {
    if (!text) return failRfc822(t, log, "parseRfc822Date: empty string");
    if (log.isVerbose()) log.logDataStr("parseRfc822Date", text);
    StringBuffer work(text);
    if (text[0] == '"') work.removeCharOccurrences('"');
    work.truncateToLength(199);
    const char *raw = work.getString();
    // The length is tested first so that the indexes stay inside the text. A failure on this path
    // returns false without putting the current time in t.
    if (work.getSize() > 10 && raw[4] == '-' && raw[7] == '-' && raw[10] == 'T')
        return parseIso8601Date(raw, t, nullptr);

    // Lower-casing has to wait until after the ISO 8601 branch, which looks for a capital 'T' and
    // 'Z'. The month, zone and am/pm comparisons below depend on it.
    work.toLowerCase();
    const char *p = skipBlanks(work.getString());
    // Blank text, like a day name with nothing after it, returns false and leaves t untouched,
    // unlike the failures that go through failRfc822.
    if (!*p) return false;

    if (indexIn(kDayLower, 7, p) >= 0) {
        // The day name ends at a blank or its comma ("Tue,16 Jan" is common enough).
        while (*p && !isBlank(*p) && *p != ',')
            ++p;
        p = skipBlanks(p);
        if (*p == ',') p = skipBlanks(p + 1);
        if (!*p) return false;
    }

    Rfc822Parts d;
    StringBuffer monthWord;
    if (const char *why = readDayMonthYear(p, d, monthWord))
        return failRfc822(t, log, why, why == kInvalidMonth ? &monthWord : nullptr);

    if (fmtScan3(p, "%d:%d:%d", &d.hour, &d.minute, &d.second) != 3) {
        // Seconds are optional. The failed scan may have stored part of a value, so they are
        // reset.
        d.second = 0;
        if (fmtScan2(p, "%d:%d", &d.hour, &d.minute) != 2)
            return failRfc822(t, log, "parseRfc822Date: HH:MM:SS not found");
    }
    // Scanning did not move p, so the time is stepped over here to reach the zone or am/pm.
    while (*p && !isBlank(*p))
        ++p;
    p = skipBlanks(p);

    StringBuffer zone;
    const char *zoneStart;
    p = readZoneWord(p, zone, &zoneStart);
    if (!p) return failRfc822(t, log, "parseRfc822Date: out of memory");
    if (log.isVerbose()) log.logDataSb("zoneStr", zone);
    if (zone.equals("pm") || zone.equals("am")) {
        // 12 pm is noon and 12 am midnight.
        if (zone.equals("pm") && d.hour < 12)
            d.hour += 12;
        else if (zone.equals("am") && d.hour == 12)
            d.hour = 0;
        // The word just read was am/pm, so the real zone is the next one. zoneStart moves along
        // with it, which lets a spelled-out zone after "pm" be recognised too.
        if (!readZoneWord(skipBlanks(p), zone, &zoneStart)) return failRfc822(t, log, "parseRfc822Date: out of memory");
    }
    // Zone names and offsets are a few bytes: they fit the inline buffer.
    if (const char *named = spelledOutZone(zoneStart)) (void)zone.setString(named);

    const char c0 = zone.charAt(0);
    // Names become numeric offsets, "est" turning into "-0500", so a single scan below handles
    // both forms.
    if (c0 != '-' && !isAsciiDigit(c0)) (void)zone.setString(zoneNameOffset(zone.getString()));
    const bool west = zone.charAt(0) == '-';
    int zoneHours, zoneMinutes;
    if (!scanZoneOffset(zone.getString() + (west ? 1 : 0), &zoneHours, &zoneMinutes))
        return failRfc822(t, log, "parseRfc822Date: invalid timezone");

    SarvikSysTime fields;
    // The fields are first converted to seconds as they stand, and the zone is applied to those
    // seconds afterwards. "16 Jan 2024 10:00:00 -0500" starts as 10:00 and ends as 15:00 UTC.
    setDate(fields, d.year, d.month, d.day);
    fields.m_hour = static_cast<uint16_t>(d.hour);
    fields.m_minute = static_cast<uint16_t>(d.minute);
    fields.m_second = static_cast<uint16_t>(d.second);
    UnixTime64 u;
    // The year is tested in d because fields holds only 16 bits, where 70000 would already have
    // turned into 4464. Negative times would wrap in the same way.
    if (d.year > 0xFFFF || d.hour < 0 || d.minute < 0 || d.second < 0 || !fields.toUnixTime(u))
        return failRfc822(t, log, "parseRfc822Date: date/time out of range");
    // Computed in 64 bits because a bare hour is scanned without a width limit and may be large. A
    // negative total counts as no offset.
    int64_t offset = static_cast<int64_t>(zoneHours) * 3600 + zoneMinutes * 60;
    if (offset < 0) offset = 0;
    u.m_seconds += west ? offset : -offset;
    SarvikSysTime result;
    if (!u.toSysTime(result)) return failRfc822(t, log, "parseRfc822Date: date/time out of range");
    // t is assigned only after the last conversion that can fail.
    t.copyFrom(result);
    return true;
}

} // namespace sarvik
