// The machine's time zone: local time from Unix seconds and back, and the offset from UTC.
// The zone comes from the TZ environment variable or the system's zone file, loaded once on
// first use; tests switch zones with ScopedTimeZone.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Broken-down local time of an instant; false when the platform cannot represent it.
bool localTimeAt(int64_t unixSeconds, struct tm *out);

// The instant of a broken-down local time (tm_isdst -1 lets the zone decide); the fields are
// normalised in place and tm_isdst reports daylight saving. False when it cannot be represented.
bool mkLocalTime(struct tm *fields, int64_t *unixSeconds);

// Offset of local time from UTC at an instant, in seconds, east positive.
int32_t utcOffsetAt(int64_t unixSeconds);

// Test support: makes `tz` (a TZ value such as "Europe/Paris"; null for the system zone) the
// process's zone and reloads it. Not thread-safe: tests call it while nothing else runs.
void setTimeZone(const char *tz);

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    bool m_hadTz;
    char m_previous[128];
};

} // namespace platform
