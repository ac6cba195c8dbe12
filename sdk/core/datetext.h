// Date texts: RFC 822 dates (written with "GMT" or a numeric zone, read in many lenient variants),
// ISO 8601 date-times, and a strftime-like formatter. The compact and X.509 digit forms are members
// of SarvikSysTime (systime.h).
#pragma once

#include <ctime>

#include "sdk/core/systime.h"

namespace sarvik {

class LogBase;
class StringBuffer;

// Replaces out's text by the RFC 822 form of t ("Tue, 05 Mar 2024 14:03:09 GMT"). A local value is
// written with its numeric offset ("+0100"), or "GMT" when the offset is 0. The day name is that of
// the date; a month outside 1-12 is first set to 1 in t.
[[nodiscard]] bool sysTimeToRfc822(SarvikSysTime &t, StringBuffer &out);
// The current time in that form, in UTC / in local time with the machine's offset.
[[nodiscard]] bool generateCurrentGmtDateRFC822(StringBuffer &out, LogBase &log);
[[nodiscard]] bool generateCurrentLocalDateRFC822(StringBuffer &out);
// Appends "+hhmm" or "-hhmm" for an offset in minutes east of UTC.
[[nodiscard]] bool appendZoneOffset(int minutes, StringBuffer &out);

// strftime-like: writes between out and end (no terminator) and returns the position after the
// last character written. Numbers go through the SDK's format engine, so "%e" of 5 is "5". %z is
// the machine's current offset, %Z is "?", %s the instant of the fields read as local time.
char *formatTime(const char *format, const struct tm *t, char *out, char *end);

// "YYYY-MM-DDThh:mm:ss" or the compact "YYYYMMDDThhmmss", an optional fraction (ignored) and an
// optional "Z" or zone ("+05:30", "-0100", "+05"); the result is UTC. errorCode (may be null):
// 0 success, 1 no date, 2 no 'T' (the date is stored all the same), 3 no time, 4 bad zone.
bool parseIso8601Date(const char *text, SarvikSysTime &t, int *errorCode);

// Lenient RFC 822 reader: optional day name, day and month in either order ("15 Jan", "Jan 15",
// "15-Jan-24"), two-digit years, "%d:%d[:%d]" times with am/pm, numeric or named zones, and ISO
// 8601 texts. The result is UTC. On failure the value becomes the current local time and the log
// says why, except for a blank text or one with nothing after a day name: false, value unchanged.
bool parseRfc822Date(const char *text, SarvikSysTime &t, LogBase &log);

} // namespace sarvik
