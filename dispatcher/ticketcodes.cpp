/*
 * Turns a reservation into its ticket link. buildTicketLink checks the show date and the ticket
 * total first, then takes each ticket through body, check value, QR matrix, hex text and text
 * block, and adds the encoded block to the URL. The second console drawing is made from the same
 * hex text that goes into the block, so it shows what the link carries. A failure midway leaves
 * the output partly filled; it is a complete link only when the result is 0.
 */
#include "dispatcher/ticketcodes.h"

#include <cstdio>
#include <cstring>

#include "dispatcher/text.h"
#include "platform/dao/variant.h"
#include "platform/os/console.h"
#include "sdk/api/svhttp.h"

namespace quorvel {

namespace {

constexpr char kDarkModule = '\xDB'; // the full block of the console's OEM code page

std::string datePart(const platform::dao::DateParts &d) {
    return format("%4.4u%2.2u%2.2u%2.2u%2.2u00", static_cast<unsigned>(d.year), static_cast<unsigned>(d.month),
                  static_cast<unsigned>(d.day), static_cast<unsigned>(d.hour), static_cast<unsigned>(d.minute));
}

std::string ticketBlock(const Reservation &r, const platform::dao::DateParts &d, int n, const std::string &hex,
                        int category, const std::string &sequence) {
    // With 21 modules, 5 March and 20:05 the block reads "21*21*HEX$title$5 Mars$20:05$category id
    // 001$status": day and hour go unpadded, minutes take two digits.
    return format("%u*%u*", static_cast<unsigned>(n), static_cast<unsigned>(n)) + hex + "$" + r.title + "$" +
           format("%u ", static_cast<unsigned>(d.day)) + frenchMonth(d.month) + "$" +
           format("%u:%2.2u", static_cast<unsigned>(d.hour), static_cast<unsigned>(d.minute)) + "$" +
           r.categories[category] + " " + format("%u", r.id) + " " + sequence + "$" + r.status;
}

} // namespace

// The format sets a minimum of two digits, not a limit. A sum of 0x5F3 XORed with 0xAA is 0x559,
// written "559" for Link; the Pdf mask leaves 0x59, written "59".
std::string checkValue(const std::string &code29, CheckWidth width) {
    uint32_t sum = 0;
    for (unsigned char c : code29)
        sum += c;
    sum ^= 0xAA;
    if (width == CheckWidth::Pdf) sum &= 0xFF;
    return format("%2.2X", sum);
}

std::string ticketCodeBody(const std::string &category, const std::string &datePart, uint32_t id, unsigned ticket) {
    // The match is case-sensitive, and a name without "RS" counts as "SP". The numbers are
    // zero-padded: reservation 1234, ticket 2 ends in "00001234002".
    const char *cls = category.find("RS") != std::string::npos ? "RS" : "SP";
    return std::string("PP") + cls + datePart + format("%8.8u%3.3u", id, ticket);
}

// The lowest bit is the leftmost column: dark modules at columns 0 and 2 alone make "05". With n =
// 21 a row takes 3 bytes, the last holding columns 16 to 20 and three zero bits.
std::string packedHex(const unsigned char *matrix, int n) {
    std::string hex;
    const int rowBytes = (n + 7) / 8;
    for (int row = 0; row < n; ++row) {
        for (int b = 0; b < rowBytes; ++b) {
            unsigned byte = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int col = b * 8 + bit;
                if (col < n && (matrix[row * n + col] & 1)) byte |= 1u << bit;
            }
            hex += format("%2.2X", byte);
        }
    }
    return hex;
}

std::string drawModules(const unsigned char *matrix, int n) {
    std::string out;
    for (int i = 0; i < n * n; ++i) {
        out += (matrix[i] & 1) ? kDarkModule : ' ';
        if ((i + 1) % n == 0) out += '\n';
    }
    return out;
}

std::string drawHex(const std::string &hex, int n) {
    std::string out;
    const int rowBytes = (n + 7) / 8;
    size_t pos = 0;
    for (int row = 0; row < n; ++row) {
        for (int b = 0; b < rowBytes; ++b, pos += 2) {
            unsigned byte = 0;
            // Hex text that ends early leaves the byte at 0, so the modules it lacks are drawn
            // blank.
            if (pos + 2 <= hex.size()) sscanf(hex.substr(pos, 2).c_str(), "%x", &byte);
            for (int bit = 0; bit < 8; ++bit)
                if (b * 8 + bit < n) out += (byte >> bit) & 1 ? kDarkModule : ' ';
        }
        out += '\n';
    }
    return out + "\n";
}

const char *frenchMonth(int month) {
    static const char *const kMonths[12] = {"Janvier", "Février", "Mars",      "Avril",   "Mai",      "Juin",
                                            "Juille",  "Août",    "Septembre", "Octobre", "Novembre", "Décembre"};
    return month >= 1 && month <= 12 ? kMonths[month - 1] : "";
}

bool urlEncode(const std::string &utf8, std::string &out) {
    sarvik::SvStringBuilderW sb;
    const std::u16string wide = toWide(utf8);
    return sb.Append(wide.c_str()) && sb.Encode(u"url", u"utf-8") && asciiFromWide(sb.getAsString(), out);
}

int buildTicketLink(const Reservation &r, CheckWidth width, GetCurCode qr, const std::string &prefix, TicketLink &out) {
    out.url = prefix;
    out.tickets = 0;
    platform::dao::DateParts date;
    if (!r.showDateValid || !platform::dao::oleDateToParts(r.showDate, date)) return kBadShowDate;
    // The sum is 64-bit because fourteen 32-bit counts can overflow 32 bits. Negative counts add
    // nothing here, and the loop below skips them too.
    int64_t total = 0;
    for (int32_t count : r.counts)
        total += count > 0 ? count : 0;
    if (total > kMaxTickets) return kTooManyTickets;
    const std::string when = datePart(date);
    for (int i = 0; i < kCategories; ++i) {
        for (int32_t j = 0; j < r.counts[i]; ++j) {
            // Ticket numbers run on across categories: counts of 2 and 1 give tickets 1 and 2,
            // then 3.
            const unsigned t = static_cast<unsigned>(++out.tickets);
            const std::string body = ticketCodeBody(r.categories[i], when, r.id, t);
            const std::string code = body + checkValue(body, width);
            unsigned char matrix[kQrBufferSize];
            std::memset(matrix, 0, sizeof matrix);
            const int n = qr(code.c_str(), matrix);
            // From here on n * n bytes of the matrix are read, so n is bounded first: 90 * 90 =
            // 8100 stays within the 8192-byte buffer.
            if (n < 1 || n > kMaxQrSide) return kBadQrSize;
            platform::consoleWriteOem(drawModules(matrix, n).c_str());
            const std::string hex = packedHex(matrix, n);
            printAnsi("\n\n");
            platform::consoleWriteOem(drawHex(hex, n).c_str());
            std::string encoded;
            if (!urlEncode(ticketBlock(r, date, n, hex, i, format("%3.3u", t)), encoded)) return kEncodingFailed;
            if (t > 1) out.url += "=";
            out.url += encoded;
        }
    }
    return out.tickets == 0 ? kNoTicket : 0;
}

} // namespace quorvel
