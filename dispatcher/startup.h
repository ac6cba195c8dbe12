// The program: it checks its one argument (the reservations database), announces itself, reads
// the installation's values, loads the QR-code library and its export "getcurcode", and then scans
// the database for ever, pausing 60 seconds after each pass. It has no orderly stop.
#pragma once

#include <string>

#include "dispatcher/ticketcodes.h"

namespace sarvik {
class SvHttp;
}

namespace quorvel {

constexpr unsigned kPauseMs = 60000;

// The export of libqrdll.so, looked for beside the program first, then on the library path; null
// with the message to show when the library or its export is missing.
GetCurCode loadQrLibrary(std::string &message);

struct Installation;

// The settings of the process's HTTP client: certificates verified (the link carries the
// customer's data), strong cipher suites only, room for the links of large groups, the ticket's
// size and time bounded, and no redirect from HTTPS to plain HTTP.
void configureTicketClient(sarvik::SvHttp &http, const Installation &inst);

// The whole program: -1 after the usage text, 1 when the installation's values or the database
// cannot serve or another program already serves the database, 0 without the QR-code library; otherwise it never
// returns.
int runQuorvel(int argc, char **argv);

} // namespace quorvel
