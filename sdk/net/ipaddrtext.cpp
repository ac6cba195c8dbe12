/*
 * Converts addresses between text and network-order bytes without touching a socket. The IPv6
 * parser hands a dotted tail to the IPv4 parser, and the IPv6 writer hands its dotted endings to
 * the IPv4 writer, so the dotted form is handled in one place. No state is kept between calls, and
 * failure is reported through the result alone.
 */
#include "sdk/net/ipaddrtext.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

// inet_addr is laxer than parseIpv4Text: it also takes short forms such as "127.1", so true here
// does not mean that parseIpv4Text accepts the text.
bool isNumericIpv4(const char *text) {
    return text && inet_addr(text) != INADDR_NONE;
}

bool parseIpv4Text(const char *text, uint8_t out[4]) {
    if (!text) return false;
    int part = 0;
    uint32_t value = 0;
    int digits = 0;
    for (const char *p = text;; ++p) {
        if (isAsciiDigit(*p)) {
            // Leading zeros are allowed, so only the value is bounded.
            value = value * 10 + static_cast<uint32_t>(*p - '0');
            // Checked after each digit, so value cannot overflow however long the text is.
            if (value > 255) return false;
            ++digits;
            continue;
        }
        if (*p != '.' && *p != '\0') return false;
        // Rejects an empty part, as in "1..2", and a fifth part, as in "1.2.3.4.5", before
        // out[part] is written. Parts stored earlier stay in out after a failure.
        if (digits == 0 || part > 3) return false;
        out[part++] = static_cast<uint8_t>(value);
        if (*p == '\0') return part == 4;
        value = 0;
        digits = 0;
    }
}

bool parseIpv6Text(const char *text, uint8_t out[16]) {
    if (!text) return false;
    for (const char *p = text; *p; ++p) {
        if (hexValue(*p) < 0 && *p != ':' && *p != '.') return false;
    }
    // A leading colon must be half of "::"; the skip of two characters below relies on this.
    if (text[0] == ':' && text[1] != ':') return false;

    uint8_t bytes[16] = {};
    int len = 0;
    int compressAt = -1;
    const char *p = text;
    if (p[0] == ':') {
        compressAt = 0;
        p += 2;
    }
    while (*p) {
        const char *groupStart = p;
        uint32_t value = 0;
        int digits = 0;
        for (; hexValue(*p) >= 0; ++p, ++digits) {
            value = (value << 4) | static_cast<uint32_t>(hexValue(*p));
            if (value > 0xffff) return false;
        }
        // The digits were read as hexadecimal ("192" as 0x192), so the tail is parsed again from
        // groupStart. parseIpv4Text reads up to the terminator, so nothing can follow the tail.
        if (*p == '.') {
            if (len + 4 > 16 || !parseIpv4Text(groupStart, bytes + len)) return false;
            len += 4;
            break;
        }
        if (digits == 0 || len + 2 > 16) return false;
        bytes[len++] = static_cast<uint8_t>(value >> 8);
        bytes[len++] = static_cast<uint8_t>(value);
        if (*p == '\0') break;
        ++p; // the ':' after the group
        if (*p == ':') {
            if (compressAt >= 0) return false;
            compressAt = len;
            ++p;
        } else if (*p == '\0') {
            return false;
        }
    }
    if (compressAt < 0) {
        if (len != 16) return false;
        std::memcpy(out, bytes, 16);
        return true;
    }
    // For "fe80::1", bytes holds fe 80 00 01 and compressAt is 2, so tail is 2: fe 80 goes to the
    // front, 00 01 to the last two bytes, and zeros stay between.
    const int tail = len - compressAt;
    std::memset(out, 0, 16);
    std::memcpy(out, bytes, static_cast<size_t>(compressAt));
    std::memcpy(out + 16 - tail, bytes + compressAt, static_cast<size_t>(tail));
    return true;
}

bool ipv4ToText(const uint8_t addr[4], StringBuffer &out) {
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i)
        ok = (i == 0 || out.appendChar('.')) && out.appendUint(addr[i]);
    return ok;
}

bool isIpv4Compatible(const uint8_t addr[16]) {
    for (int i = 0; i < 12; ++i) {
        if (addr[i]) return false;
    }
    const bool any = addr[12] || addr[13] || addr[14];
    return any || addr[15] > 1;
}

bool ipv6ToText(const uint8_t addr[16], StringBuffer &out) {
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(addr, kMappedPrefix, 12) == 0) return out.append("::ffff:") && ipv4ToText(addr + 12, out);
    if (isIpv4Compatible(addr)) return out.append("::") && ipv4ToText(addr + 12, out);
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i)
        groups[i] = static_cast<uint16_t>(addr[2 * i] << 8 | addr[2 * i + 1]);
    int bestStart = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0)
            ++j;
        if (j - i > bestLen) bestStart = i, bestLen = j - i;
        i = j;
    }
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) {
        if (i == bestStart) {
            ok = out.append("::");
            i += bestLen - 1;
            continue;
        }
        // No colon follows the "::" that was just written: 2001:db8:0:0:1:0:0:1 has bestStart 2
        // and bestLen 2 and gives "2001:db8::1:0:0:1".
        ok = (i == 0 || i == bestStart + bestLen || out.appendChar(':')) && out.appendHex(groups[i], true, 0);
    }
    return ok;
}

bool addressToText(int family, const void *addr, StringBuffer &out) {
    if (family == AF_INET6) return ipv6ToText(static_cast<const uint8_t *>(addr), out);
    if (family == AF_INET) return ipv4ToText(static_cast<const uint8_t *>(addr), out);
    return false;
}

} // namespace sarvik
