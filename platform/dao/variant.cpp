/*
 * Builds tagged values and converts them in place between whole numbers, text and OLE dates, which
 * count days from 1899-12-30 with the time of day as a fraction. The factories set the tag and one
 * payload; doubles and dates share one field, text and bytes another, so the tag decides how a
 * payload is read. Conversions that involve dates go through calendar parts, and those through a
 * day count relative to 1970-01-01. Failure is reported by returning false, and a failed
 * conversion leaves the value as it was.
 */
#include "platform/dao/variant.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace platform {
namespace dao {

namespace {

constexpr int64_t kOleEpochUnixDays = -25569; // 1899-12-30

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March, so a
// leap day falls at the end and shifts no later month. For 1970-01-01 the year becomes 1969, era
// 4, year of era 369, day of year 306: 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    // Division truncates toward zero, so a negative year is shifted by 399 first to round down;
    // yoe then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and 400-year eras of 146097 days.
void civilFromDays(int64_t z, int &year, int &month, int &day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. Day 1460 of an era gives 1459 /
    // 365 = 3, so it stays the 29 February that ends year 3 instead of opening year 4.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// The month must already be within 1 to 12, as it indexes the table.
int daysInMonth(int year, int month) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// n digits at text[pos], advancing pos; false when any is not a digit.
bool readDigits(const std::string &text, size_t &pos, int n, int &out) {
    out = 0;
    for (int i = 0; i < n; ++i, ++pos) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
        out = out * 10 + (text[pos] - '0');
    }
    return true;
}

bool expect(const std::string &text, size_t &pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Decimal text with optional surrounding spaces and a sign, inside 32 bits.
bool parseLong(const std::string &text, int32_t &out) {
    const char *s = text.c_str();
    char *end = nullptr;
    errno = 0;
    // Parsed in 64 bits so that a number beyond 32 bits is seen and refused, not cut.
    const long long v = std::strtoll(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    while (*end == ' ' || *end == '\t')
        ++end;
    if (*end) return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

Variant Variant::null() {
    Variant v;
    v.m_type = VT_NULL;
    return v;
}

Variant Variant::fromLong(int32_t value) {
    Variant v;
    v.m_type = VT_I4;
    v.m_long = value;
    return v;
}

Variant Variant::fromDouble(double value) {
    Variant v;
    v.m_type = VT_R8;
    v.m_double = value;
    return v;
}

Variant Variant::fromDate(double oleDate) {
    Variant v;
    v.m_type = VT_DATE;
    v.m_double = oleDate;
    return v;
}

Variant Variant::fromText(std::string utf8) {
    Variant v;
    v.m_type = VT_BSTR;
    v.m_text = std::move(utf8);
    return v;
}

Variant Variant::fromBytes(std::string bytes) {
    Variant v;
    v.m_type = VT_BLOB;
    v.m_text = std::move(bytes);
    return v;
}

// The result is built apart and moved in only at the end, so every refusal leaves this value
// untouched. Null and bytes convert to nothing but their own type.
bool Variant::changeType(VarType to) {
    if (m_type == to) return true;
    Variant result;
    switch (to) {
    case VT_DATE: {
        double d = 0;
        if (m_type == VT_R8) {
            DateParts check;
            if (!oleDateToParts(m_double, check)) return false;
            d = m_double;
        } else if (m_type != VT_BSTR || !oleDateFromIsoText(m_text, d)) {
            return false;
        }
        result = fromDate(d);
        break;
    }
    case VT_I4: {
        int32_t n = 0;
        if (m_type == VT_R8 || m_type == VT_DATE) {
            // 2.5 becomes 2 and 3.5 becomes 4. A date goes the same way, so its time of day can
            // round it to the next day number.
            const double r = std::nearbyint(m_double); // the default rounding mode: half to even
            // Written as a negated range so that NaN, which fails every comparison, is refused
            // before the cast.
            if (!(r >= INT32_MIN && r <= INT32_MAX)) return false;
            n = static_cast<int32_t>(r);
        } else if (m_type == VT_BSTR) {
            if (!parseLong(m_text, n)) return false;
        } else if (m_type != VT_EMPTY) {
            return false;
        }
        result = fromLong(n);
        break;
    }
    case VT_BSTR: {
        char buf[64];
        if (m_type == VT_I4) {
            snprintf(buf, sizeof buf, "%d", m_long);
        } else if (m_type == VT_R8) {
            // Fifteen significant digits hide binary noise: 0.1 + 0.2 reads 0.3.
            snprintf(buf, sizeof buf, "%.15g", m_double);
        } else if (m_type == VT_DATE) {
            DateParts p;
            if (!oleDateToParts(m_double, p)) return false;
            snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                     p.second);
        } else if (m_type == VT_EMPTY) {
            buf[0] = 0;
        } else {
            return false;
        }
        result = fromText(buf);
        break;
    }
    default:
        return false;
    }
    *this = std::move(result);
    return true;
}

// The fraction counts forward from midnight even when the day is negative: -1.25 is day -1 at
// 06:00, 1899-12-29 06:00. On false, the parts may already be partly written.
bool oleDateToParts(double oleDate, DateParts &out) {
    if (!(oleDate >= kMinOleDate && oleDate < kMaxOleDate)) return false;
    int64_t days = static_cast<int64_t>(oleDate); // toward zero: the day
    const double fraction = std::fabs(oleDate - static_cast<double>(days));
    int64_t seconds = std::llround(fraction * 86400.0);
    // Rounding to whole seconds can reach midnight: a fraction of 0.999999 gives 86400, which is
    // 00:00:00 of the next day.
    if (seconds >= 86400) {
        seconds -= 86400;
        ++days;
    }
    civilFromDays(days + kOleEpochUnixDays, out.year, out.month, out.day);
    // The carry above can push the last moment of 9999 into year 10000.
    if (out.year > 9999) return false;
    out.hour = static_cast<int>(seconds / 3600);
    out.minute = static_cast<int>(seconds / 60 % 60);
    out.second = static_cast<int>(seconds % 60);
    return true;
}

bool oleDateFromParts(const DateParts &p, double &out) {
    // The month is tested before daysInMonth uses it.
    if (p.year < 100 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
        p.day > daysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 ||
        p.second < 0 || p.second > 59)
        return false;
    const int64_t days = daysFromCivil(p.year, p.month, p.day) - kOleEpochUnixDays;
    const double fraction = (p.hour * 3600 + p.minute * 60 + p.second) / 86400.0;
    // Before the epoch the time is subtracted, matching oleDateToParts: 1899-12-29 06:00 is -1 -
    // 0.25 = -1.25.
    out = days >= 0 ? static_cast<double>(days) + fraction : static_cast<double>(days) - fraction;
    return true;
}

// Takes YYYY-MM-DD, optionally followed by T or a space and HH:MM, then seconds and their
// decimals; anything left over, such as a zone, is refused. "2000-01-01 12:00" gives 36526.5.
bool oleDateFromIsoText(const std::string &text, double &out) {
    DateParts p{0, 0, 0, 0, 0, 0};
    size_t pos = 0;
    if (!readDigits(text, pos, 4, p.year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, p.month) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, p.day))
        return false;
    if (pos < text.size()) {
        if (text[pos] != 'T' && text[pos] != ' ') return false;
        ++pos;
        if (!readDigits(text, pos, 2, p.hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, p.minute))
            return false;
        if (pos < text.size()) {
            if (!expect(text, pos, ':') || !readDigits(text, pos, 2, p.second)) return false;
            if (pos < text.size()) {
                // Decimals need at least one digit; they are checked and then dropped, so 59.999
                // stays second 59.
                if (!expect(text, pos, '.') || pos == text.size()) return false;
                for (; pos < text.size(); ++pos)
                    if (text[pos] < '0' || text[pos] > '9') return false;
            }
        }
    }
    return oleDateFromParts(p, out);
}

} // namespace dao
} // namespace platform
