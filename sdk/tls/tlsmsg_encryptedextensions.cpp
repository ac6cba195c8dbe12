// The TLS 1.3 messages a client checks for form and then drops: EncryptedExtensions (RFC 8446
// §4.3.1), whose extensions it does not use, and NewSessionTicket (RFC 8446 §4.6.1), as it does
// not resume TLS 1.3 sessions.

#include "sdk/core/log.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

namespace {

bool checkLengthPrefixedBody(const uint8_t *body, uint32_t len, const char *invalid, const char *incomplete,
                             LogBase &log) {
    if (body == nullptr || len < 2) {
        log.logError(invalid);
        return false;
    }
    const uint32_t inner = static_cast<uint32_t>(body[0] << 8 | body[1]);
    if (inner > len - 2) {
        log.logError(incomplete);
        return false;
    }
    return true;
}

} // namespace

bool checkEncryptedExtensions(const uint8_t *body, uint32_t len, LogBase &log) {
    return checkLengthPrefixedBody(body, len, "Invalid EncrytpedExtensions handshake message.",
                                   "Incomplete EncrytpedExtensions handshake message.", log);
}

bool checkNewSessionTicket(const uint8_t *body, uint32_t len, LogBase &log) {
    return checkLengthPrefixedBody(body, len, "Invalid NewSessionTicket handshake message.",
                                   "Incomplete NewSessionTicket handshake message.", log);
}

} // namespace sarvik
