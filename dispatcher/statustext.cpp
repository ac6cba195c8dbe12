/*
 * Interprets the status text of a reservation and builds the mark that records a sent mail. The
 * functions keep no state between calls: each works from its arguments alone. What sentMark builds
 * contains the same marker isMarked searches for, so a status with that text appended is
 * recognised from then on.
 */
#include "dispatcher/statustext.h"

#include <climits>
#include <cstring>

#include "dispatcher/text.h"

namespace quorvel {

bool isMarked(const std::string &status) {
    return status.find(kSentMarker) != std::string::npos;
}

bool needsPayment(const std::string &status) {
    return !status.empty() && status[0] == '[';
}

// An absent row, empty marks or a single '0' anywhere mean unpaid: "11" passes, "101" does not.
bool isPaid(bool present, const std::string &marks) {
    return present && !marks.empty() && marks.find('0') == std::string::npos;
}

// Takes the text between the first '[' and the next ']'. On failure out is left untouched; "[]"
// succeeds with an empty string, which isOneAddress then refuses.
bool findRecipient(const std::string &status, std::string &out) {
    const size_t open = status.find('[');
    if (open == std::string::npos) return false;
    const size_t close = status.find(']', open + 1);
    if (close == std::string::npos) return false;
    out = status.substr(open + 1, close - open - 1);
    return true;
}

bool isOneAddress(const std::string &text) {
    static const char kRefused[] = "<>()[],;:\\\"";
    const size_t at = text.find('@');
    if (at == 0 || at == std::string::npos || text.find('@', at + 1) != std::string::npos) return false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // strchr also matches the terminating NUL, but the control-character test has already
        // refused that byte. Bytes above 0x7f pass.
        if (u <= ' ' || u == 0x7f || std::strchr(kRefused, c)) return false;
    }
    const std::string domain = text.substr(at + 1);
    return !domain.empty() && domain.front() != '.' && domain.back() != '.' && domain.find("..") == std::string::npos;
}

// Parses a leading integer and ignores what follows: " 42[x" gives 42, and a status without
// leading digits gives 0.
int32_t orderNumber(const std::string &status) {
    size_t i = 0;
    // The wide white-space class of the C runtime, as far as ASCII goes.
    while (i < status.size() && (status[i] == ' ' || (status[i] >= '\t' && status[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < status.size() && (status[i] == '+' || status[i] == '-')) negative = status[i++] == '-';
    int64_t n = 0;
    for (; i < status.size() && status[i] >= '0' && status[i] <= '9'; ++i) {
        n = n * 10 + (status[i] - '0');
        // Capping at 2147483648 on each digit keeps the 64-bit product from overflowing, yet still
        // lets "-2147483648" come out exactly after the negation.
        if (n > static_cast<int64_t>(INT32_MAX) + 1) n = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(n);
}

std::string markDate(const struct tm &local) {
    // tm counts months from 0 and years from 1900: tm_mon 2 and tm_year 124 print as 03 and 2024.
    return format("%2.2u/%2.2u/%4.4u %2.2u:%2.2u:%2.2u", static_cast<unsigned>(local.tm_mday),
                  static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_year + 1900),
                  static_cast<unsigned>(local.tm_hour), static_cast<unsigned>(local.tm_min),
                  static_cast<unsigned>(local.tm_sec));
}

std::string sentMark(const std::string &date) {
    return std::string(" ") + kSentMarker + date + "]";
}

} // namespace quorvel
