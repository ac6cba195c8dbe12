// One polling pass over the reservations database: settle the journal's pending marks, walk every
// reservation with a status, pick those due for their e-tickets (not marked yet, and paid when the
// status begins with "["), gather each one's show and tickets, read the reservation and its show
// again just before its mail goes (one changed or cancelled meanwhile gets no mail this pass), mail
// them, and append the sent mark to the status of each mailed one, unless its show changed while the
// mail went out (the show is compared and the mark written in one transaction). A mark refused because the booking
// software changed that reservation while its mail went out, or refused for that row alone (a constraint, a trigger's
// RAISE, a trigger that leaves it without the mark), ends that reservation's handling only, with a line that names it:
// the journal keeps its record for the next pass. Any other database or runtime error ends the pass with one
// highlighted "SYSTEM ERROR" line, a login the mail server refuses with one line that says so; the next pass starts a
// minute later.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "dispatcher/ticketcodes.h"

namespace sarvik {
class SvHttp;
}

namespace quorvel {

struct Installation;

// Exactly the program's two queries; the show's key is formatted in with %d, so that a negative one
// is found too.
extern const char kReservationsSql[];
extern const char kShowSql[];

// A mail the server accepted whose mark is not stored yet; journaled once its record is on disk.
struct AcceptedMail {
    std::string date;
    std::string mailed; // the digests of what the mail was built from: the reservation's row
    std::string show;   // and its show's row
    bool journaled = false;
};

struct ScanContext {
    std::string database;
    const Installation &inst;
    sarvik::SvHttp &http;
    GetCurCode qr;
    // Kept for the life of the process, by reservation: none of these is mailed again, whatever
    // the journal or the database refused, and each pass first writes what they still lack.
    std::map<int32_t, AcceptedMail> accepted;
};

void processReservations(ScanContext &ctx);

} // namespace quorvel
