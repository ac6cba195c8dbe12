// The installation's values: the SMTP server and account, the ticketing web service and the
// venue's footer lines, read from QUORVEL_* environment variables at start-up so that a service
// manager supplies them. The passwords are wiped when the values go and are never printed.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel {

struct Installation {
    Installation() = default;
    ~Installation();
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    std::string smtpHost;
    std::string smtpUser; // the venue's mailbox, also the sender
    std::string smtpPassword;
    int smtpPort = 465;
    std::string ticketHost; // host[:port] of the ticketing web service
    std::string street, town, phone1, phone2;
    double dbPassword = 0; // passed through the database's connect string
    // The ticket download: at most this many bytes and seconds, whatever the service sends; past
    // either the customer gets the link-only mail.
    int64_t ticketMaxBytes = 8 << 20;
    int ticketDeadlineSecs = 120;

    // What the program always uses; tests of the mailing road reach plain-text peers through them
    // until the peers speak TLS.
    bool smtpImplicitTls = true;
    std::string linkScheme = "https://";
};

// Reads every value; false with the reason (naming the variable) when a required one is missing
// or empty, or an optional one does not hold a number of its kind.
[[nodiscard]] bool readInstallation(Installation &out, std::string &error);

// The database's connect string: the password number with no decimals, ";pwd=%.0f;".
std::string connectString(const Installation &inst);

} // namespace quorvel
