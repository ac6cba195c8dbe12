// One polling pass over the reservations database: settle the journal's pending marks, walk every
// reservation with a status, pick those due for their e-tickets (not marked yet, and paid when the
// status begins with "["), gather each one's show and tickets, mail them, and append the sent mark
// to the status of each mailed one. Any database or runtime error ends the pass with one
// highlighted "SYSTEM ERROR" line; the next pass starts a minute later.
#pragma once

#include <string>

#include "dispatcher/ticketcodes.h"

namespace sarvik {
class SvHttp;
}

namespace quorvel {

struct Installation;
class TempFolder;

// Exactly the program's two queries; the show's key is formatted in with %u.
extern const char kReservationsSql[];
extern const char kShowSql[];

struct ScanContext {
    std::string database;
    const Installation &inst;
    sarvik::SvHttp &http;
    GetCurCode qr;
    TempFolder &temp;
};

void processReservations(ScanContext &ctx);

} // namespace quorvel
