// The ticket mail of one reservation: the tickets' PDF, fetched from the ticket link, attached to a
// French text and HTML mail that also carries the link; when the PDF cannot be had, a mail with the
// link alone. The reservation is asked once more, just before the mail goes, whether it is still due.
// The result is 0 once the SMTP server accepted the mail, else a negative code.
#pragma once

#include <functional>
#include <string>

#include "dispatcher/ticketcodes.h"

namespace sarvik {
class SvHttp;
}

namespace quorvel {

struct Installation;

constexpr int kNoBytesCopied = -2;   // the download could not be copied out, or into the mail
constexpr int kEmptyOrNotSent = -3;  // an empty PDF, or the server did not accept the mail
constexpr int kBadRecipient = -6;    // the text between "[" and "]" is not one address
constexpr int kNoRecipient = -12345; // the status has no "[…]"
constexpr int kNoLongerDue = -10;    // the reservation changed or went before its mail could go

struct MailContext {
    const Installation &inst;
    sarvik::SvHttp &http; // the process's client, kept between mailings
    GetCurCode qr;
    // Called as soon as the server accepted the mail, before anything else can fail.
    std::function<void()> onAccepted;
    // Asked after the ticket download, just before the SMTP session: whether the reservation still
    // holds what the mail is built from. When it does not, nothing is sent (kNoLongerDue).
    std::function<bool()> stillDue;
    // Set when the server refused the account's login (the mailing returns kEmptyOrNotSent).
    bool loginRefused = false;
};

// "https://" + the ticket host + "/zp/xyz/etickets.php?r=".
std::string linkPrefix(const Installation &inst);

int sendTicketsWithPdf(const Reservation &r, MailContext &ctx);
int sendTicketsByLink(const Reservation &r, MailContext &ctx);

} // namespace quorvel
