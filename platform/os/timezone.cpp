/*
 * Converts between Unix seconds and local time through the C library's process-wide zone state.
 * Each conversion first makes sure the zone was loaded once; setTimeZone changes TZ and reloads
 * explicitly, and ScopedTimeZone does so for a scope and then puts the old value back.
 */
#include "platform/os/timezone.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

std::once_flag g_tzLoaded;

void loadZoneOnce() {
    // localtime_r, unlike localtime, is not required to load the zone itself.
    std::call_once(g_tzLoaded, [] { tzset(); });
}

} // namespace

bool localTimeAt(int64_t unixSeconds, struct tm *out) {
    if (!out) return false;
    loadZoneOnce();
    time_t t = static_cast<time_t>(unixSeconds);
    return localtime_r(&t, out) != nullptr;
}

bool mkLocalTime(struct tm *fields, int64_t *unixSeconds) {
    if (!fields || !unixSeconds) return false;
    loadZoneOnce();
    // -1 is also a real instant (one second before the epoch): only errno tells a failure.
    errno = 0;
    time_t t = mktime(fields);
    *unixSeconds = static_cast<int64_t>(t);
    return !(t == static_cast<time_t>(-1) && errno != 0);
}

int32_t utcOffsetAt(int64_t unixSeconds) {
    struct tm lt {};
    // A failed conversion also gives 0, the same as UTC.
    return localTimeAt(unixSeconds, &lt) ? static_cast<int32_t>(lt.tm_gmtoff) : 0;
}

void setTimeZone(const char *tz) {
    loadZoneOnce();
    if (tz)
        setenv("TZ", tz, 1);
    else
        unsetenv("TZ");
    // The once flag is already spent, so the new TZ needs its own tzset.
    tzset();
}

ScopedTimeZone::ScopedTimeZone(const char *tz) : m_hadTz(false), m_previous{} {
    const char *old = getenv("TZ");
    if (old && std::strlen(old) < sizeof(m_previous)) {
        m_hadTz = true;
        // Copied, because the setenv that follows may invalidate the pointer from getenv.
        std::strcpy(m_previous, old);
    }
    setTimeZone(tz);
}

ScopedTimeZone::~ScopedTimeZone() {
    setTimeZone(m_hadTz ? m_previous : nullptr);
}

} // namespace platform
