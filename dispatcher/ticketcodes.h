// A reservation's tickets as the ticketing web service reads them. Each ticket gets a code ("PP",
// "RS" or "SP" by its category's name, the show's date and time, the reservation and ticket
// numbers, and a check value), the code's QR matrix from the QR-code library, and a text block
// (the matrix in hexadecimal, the show, date and time, category, numbers and status). The blocks,
// URL-encoded and joined by "=", are the query of the ticket link the customer receives and the
// program fetches the tickets' PDF from. Both QR matrices are drawn on the console as they go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quorvel {

constexpr int kCategories = 14;
constexpr int kQrBufferSize = 8192;
constexpr int kMaxQrSide = 90; // 90 x 90 modules fill the buffer
// More tickets than any hall holds: a count that large is a damaged row, and mailing it would
// occupy the program for hours.
constexpr int64_t kMaxTickets = 1000;

// The QR-code library's export: the code in, the number of modules per side back, the matrix
// (one byte per module, bit 0 dark) in the buffer.
using GetCurCode = int (*)(const char *code, unsigned char *matrix);

// One reservation as the mailing needs it. Texts are UTF-8.
struct Reservation {
    uint32_t id = 0;
    std::string status;
    std::string title;
    double showDate = 0; // an OLE date
    bool showDateValid = false;
    int32_t counts[kCategories] = {};
    std::string categories[kCategories];
};

// The check value's width: the mail with the PDF masks it to two hex digits, the link-only mail
// writes the whole value (three digits for these codes). The service reads both.
enum class CheckWidth { Pdf, Link };

// Codes a ticket link cannot be built with.
constexpr int kNoTicket = -100;
constexpr int kBadQrSize = -6;
constexpr int kBadShowDate = -7;
constexpr int kEncodingFailed = -8;
constexpr int kTooManyTickets = -9;

std::string checkValue(const std::string &code29, CheckWidth width);
// The 29 characters before the check value; the date part is "yyyymmddhhmm00".
std::string ticketCodeBody(const std::string &category, const std::string &datePart, uint32_t id, unsigned ticket);
// Each row of the n x n matrix as ceil(n/8) bytes, column c in bit c mod 8, in upper-case hex.
std::string packedHex(const unsigned char *matrix, int n);
// The two console drawings of a matrix: from its modules, and from its hex text.
std::string drawModules(const unsigned char *matrix, int n);
std::string drawHex(const std::string &hex, int n);
// "Janvier" … "Décembre" for 1-12 (July written "Juille"); empty otherwise.
const char *frenchMonth(int month);
// URL encoding of a text block through the SDK's string builder (UTF-8, then %XX for anything but
// letters, digits and a few marks).
bool urlEncode(const std::string &utf8, std::string &out);

struct TicketLink {
    std::string url;
    int tickets = 0;
};

// The link of a reservation: 0, or kBadShowDate, kTooManyTickets, kNoTicket, kBadQrSize or
// kEncodingFailed. prefix is the URL up to "?r=" included. The drawings of every ticket go to the
// console on the way.
int buildTicketLink(const Reservation &r, CheckWidth width, GetCurCode qr, const std::string &prefix, TicketLink &out);

} // namespace quorvel
