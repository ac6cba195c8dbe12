// Variant: one field value as the database classes hand it over (empty, NULL, a 32-bit integer, a
// double, a date, text or bytes), with the type changes the program asks for. Dates are OLE
// automation dates: days since 1899-12-30 with the time of day as the fraction; before that day the
// whole part counts back while the fraction still counts forward (-1.25 is 1899-12-29 06:00).
#pragma once

#include <cstdint>
#include <string>

namespace platform {
namespace dao {

enum VarType : uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_BLOB = 0x2011, // an array of bytes
};

class Variant {
public:
    Variant() = default;
    static Variant null();
    static Variant fromLong(int32_t v);
    static Variant fromDouble(double v);
    static Variant fromDate(double oleDate);
    static Variant fromText(std::string utf8);
    static Variant fromBytes(std::string bytes);

    VarType type() const { return m_type; }
    bool isNull() const { return m_type == VT_NULL; }
    int32_t longValue() const { return m_long; }
    double doubleValue() const { return m_double; }    // VT_R8 and VT_DATE
    const std::string &text() const { return m_text; } // VT_BSTR (UTF-8) and VT_BLOB

    // Converts in place; false (value unchanged) when the value has no form of that type. To a
    // date: a date, a double inside the date range, or ISO 8601 text. To a 32-bit integer: an
    // integer, a number rounded half to even inside the range, decimal text, or empty as 0. To text:
    // anything but bytes (NULL fails).
    [[nodiscard]] bool changeType(VarType to);

private:
    VarType m_type = VT_EMPTY;
    int32_t m_long = 0;
    double m_double = 0;
    std::string m_text;
};

struct DateParts {
    int year, month, day, hour, minute, second;
};

// The range of OLE dates: 100-01-01 to 9999-12-31 23:59:59.
constexpr double kMinOleDate = -657434.0;
constexpr double kMaxOleDate = 2958466.0; // exclusive

// Whole seconds, rounded to the nearest; false outside the range or for NaN.
[[nodiscard]] bool oleDateToParts(double oleDate, DateParts &out);
// False for a field out of its range (month 1-12, the month's days, 0-23, 0-59, 0-59, years 100-9999).
[[nodiscard]] bool oleDateFromParts(const DateParts &parts, double &out);
// "YYYY-MM-DD", optionally followed by 'T' or a space and "HH:MM", ":SS" and a fraction of a second
// (dropped); nothing else may follow.
[[nodiscard]] bool oleDateFromIsoText(const std::string &text, double &out);

} // namespace dao
} // namespace platform
