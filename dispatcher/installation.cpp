/*
 * Reads the mail, ticket, venue and database settings of an installation from environment
 * variables. readInstallation fills the required texts first, then the optional numbers, and stops
 * at the first bad value with a message in error. Values already stored in the Installation stay
 * there after a failure, so it should be used only when the result is true. connectString then
 * turns the numeric database password into a connection string fragment.
 */
#include "dispatcher/installation.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorvel {

namespace {

// explicit_bzero is not optimized away, as a plain memset ahead of clear() could be.
void wipe(std::string &s) {
    if (!s.empty()) explicit_bzero(&s[0], s.size());
    s.clear();
}

bool required(const char *name, std::string &out, std::string &error) {
    const char *v = std::getenv(name);
    if (!v || !*v) {
        error = std::string("The installation value ") + name + " is not set.";
        return false;
    }
    out = v;
    return true;
}

// An optional whole number within [min, max]; set tells whether the variable holds one.
bool optionalInteger(const char *name, long long min, long long max, const char *kind, long long &out, bool &set,
                     std::string &error) {
    set = false;
    const char *v = std::getenv(name);
    // An empty variable counts as absent, which is no error: the caller keeps its default.
    if (!v || !*v) return true;
    char *end = nullptr;
    // strtoll sets errno on overflow but never resets it.
    errno = 0;
    const long long n = std::strtoll(v, &end, 10);
    // *end catches trailing text, so "25x" is refused, as is 70000 for a port.
    if (*end || errno || n < min || n > max) {
        error = std::string(name) + " is not " + kind + " (" + std::to_string(min) + "-" + std::to_string(max) + ").";
        return false;
    }
    out = n;
    set = true;
    return true;
}

} // namespace

Installation::~Installation() {
    wipe(smtpPassword);
    dbPassword = 0;
}

bool readInstallation(Installation &out, std::string &error) {
    if (!required("QUORVEL_SMTP_HOST", out.smtpHost, error) || !required("QUORVEL_SMTP_USER", out.smtpUser, error) ||
        !required("QUORVEL_SMTP_PASSWORD", out.smtpPassword, error) ||
        !required("QUORVEL_TICKET_HOST", out.ticketHost, error) ||
        !required("QUORVEL_VENUE_STREET", out.street, error) || !required("QUORVEL_VENUE_TOWN", out.town, error) ||
        !required("QUORVEL_VENUE_PHONE1", out.phone1, error) || !required("QUORVEL_VENUE_PHONE2", out.phone2, error))
        return false;
    long long n = 0;
    bool set = false;
    if (!optionalInteger("QUORVEL_SMTP_PORT", 1, 65535, "a port number", n, set, error)) return false;
    if (set) out.smtpPort = static_cast<int>(n);
    if (!optionalInteger("QUORVEL_TICKET_MAX_BYTES", 1024, 1LL << 30, "a size in bytes", n, set, error)) return false;
    if (set) out.ticketMaxBytes = n;
    if (!optionalInteger("QUORVEL_TICKET_DEADLINE", 1, 3600, "a number of seconds", n, set, error)) return false;
    if (set) out.ticketDeadlineSecs = static_cast<int>(n);
    if (const char *pwd = std::getenv("QUORVEL_DB_PASSWORD"); pwd && *pwd) {
        char *end = nullptr;
        errno = 0;
        const double d = std::strtod(pwd, &end);
        // strtod also accepts "inf" and "nan", which the last test refuses.
        if (*end || errno || !std::isfinite(d)) {
            error = "QUORVEL_DB_PASSWORD is not a number.";
            return false;
        }
        out.dbPassword = d;
    }
    return true;
}

std::string connectString(const Installation &inst) {
    char buf[400];
    // Prints no decimals: 1234 gives ";pwd=1234;". Even the largest double, 309 digits, fits in
    // buf.
    snprintf(buf, sizeof buf, ";pwd=%.0f;", inst.dbPassword);
    std::string s = buf;
    explicit_bzero(buf, sizeof buf);
    return s;
}

} // namespace quorvel
