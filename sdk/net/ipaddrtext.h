// The text forms of IPv4 and IPv6 addresses as the connect code reads and logs them.
#pragma once

#include <cstdint>

namespace sarvik {

class StringBuffer;

// inet_addr accepts it (so "255.255.255.255" counts as a host name).
bool isNumericIpv4(const char *text);
// Exactly four decimal parts of at most 255 each, leading zeros allowed.
bool parseIpv4Text(const char *text, uint8_t out[4]);
// Hexadecimal groups of at most 0xffff, one "::" at most, an optional dotted IPv4 tail; without
// "::" exactly 16 bytes must be given.
bool parseIpv6Text(const char *text, uint8_t out[16]);
// The to-text functions are false when the text could not be appended.
[[nodiscard]] bool ipv4ToText(const uint8_t addr[4], StringBuffer &out);
// Lower-case groups without leading zeros; the longest run of zero groups (even a single one, the
// first of equal runs) becomes "::"; IPv4-mapped and IPv4-compatible addresses end in dotted form.
[[nodiscard]] bool ipv6ToText(const uint8_t addr[16], StringBuffer &out);
// Twelve zero bytes and neither :: nor ::1.
bool isIpv4Compatible(const uint8_t addr[16]);
// AF_INET6 and AF_INET; false for any other family.
[[nodiscard]] bool addressToText(int family, const void *addr, StringBuffer &out);

} // namespace sarvik
