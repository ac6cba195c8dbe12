// What the program reads from a reservation's status text, and the mark it appends once the
// tickets went out. The status holds the order number at its start and the customer's address
// between the first "[" and the next "]"; a mailed reservation carries " [EMAILSENT:dd/mm/yyyy
// hh:mm:ss]" (local time).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace quorvel {

constexpr char kSentMarker[] = "[EMAILSENT:";

bool isMarked(const std::string &status);
// Statuses that begin with "[" are mailed only once paid.
bool needsPayment(const std::string &status);
// Paid: payment marks present, not empty and without a "0".
bool isPaid(bool present, const std::string &marks);

// The text between the first "[" and the first "]" after it (possibly empty); false without both.
bool findRecipient(const std::string &status, std::string &out);

// One mailbox as the envelope takes it, "local@domain": no white space, control character, nor any
// of < > ( ) [ ] , ; : \ " (lists, names, routes), one "@" with text on each side, and a domain of
// dot-separated non-empty labels. Anything else (two addresses, a display name) is refused before the envelope.
bool isOneAddress(const std::string &text);

// The number at the start as the C runtime's wide atoi reads it: leading white space, a sign, then
// digits; 0 without digits; clamped to the 32-bit range.
int32_t orderNumber(const std::string &status);

// "dd/mm/yyyy hh:mm:ss" of a local time, and the mark " [EMAILSENT:<date>]".
std::string markDate(const struct tm &local);
std::string sentMark(const std::string &date);

} // namespace quorvel
