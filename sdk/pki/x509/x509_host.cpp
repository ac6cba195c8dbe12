// The server identity check of TLS clients (RFC 6125 section 6; RFC 5280 section 4.2.1.6).
#include <arpa/inet.h>

#include <cstring>

#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509/x509.h"

namespace sarvik {

namespace {

// The host as a binary address (4 or 16 bytes); false for a name.
bool parseIpLiteral(const char *host, DataBuffer &out) {
    // Brackets around a literal, as in "[::1]", are taken off before parsing. Both must be
    // present: "[::1" keeps its bracket and so does not parse as an address.
    StringBuffer h(host);
    if (h.beginsWith("[") && h.endsWith("]")) {
        h.shorten(1);
        h.removeChunk(0, 1);
    }
    uint8_t buf[16];
    if (inet_pton(AF_INET, h.getString(), buf) == 1) return out.append(buf, 4);
    if (inet_pton(AF_INET6, h.getString(), buf) == 1) return out.append(buf, 16);
    return false;
}

bool isNameByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Lower-cased, without one trailing dot; false when it holds anything but name characters.
bool normalise(const char *text, uint32_t n, StringBuffer &out) {
    out.clear();
    if (!out.appendN(text, n) || out.getSize() != n) return false; // an embedded NUL never matches
    out.toLowerCase();
    if (out.lastChar() == '.') out.shorten(1);
    if (out.isEmpty()) return false;
    // '*' passes because certificate patterns come through here too, so a caller holding a host
    // name has to refuse it itself. Bytes outside ASCII fail, which means an internationalised
    // name can match only in its "xn--" form.
    for (uint32_t i = 0; i < out.getSize(); ++i)
        if (!isNameByte(out.charAt(i)) && out.charAt(i) != '*') return false;
    return true;
}

// Expects host to be normalised already; only the pattern is brought to that form here.
bool patternMatches(const StringBuffer &patternIn, const StringBuffer &host) {
    StringBuffer pattern;
    if (!normalise(patternIn.getString(), patternIn.getSize(), pattern)) return false;
    if (!pattern.containsChar('*')) return pattern.equalsSb(host);
    // Only "*." followed by at least two labels: "*.example.com".
    if (!pattern.beginsWith("*.") || pattern.countCharOccurrences('*') != 1 || pattern.countCharOccurrences('.') < 2)
        return false;
    const char *hostDot = host.findChar('.');
    if (!hostDot || hostDot == host.getString()) return false;
    return StringBuffer(hostDot).equals(pattern.getString() + 1);
}

} // namespace

bool SarvikX509::matchesHostName(const char *host, LogBase &log) {
    LogContextExitor ctx(log, "matchesHostName");
    if (!host || !*host) return false;
    ExtPtrArraySb dnsNames;
    dnsNames.setOwnsObjects(true);
    ExtPtrArray ips;
    ips.setOwnsObjects(true);
    const bool haveSan = getSubjectAltNames(&dnsNames, &ips, log);
    DataBuffer ip;
    if (parseIpLiteral(host, ip)) {
        // An address is decided by its bytes in this branch alone; the DNS names and the subject
        // CN are not consulted for it.
        for (int i = 0; haveSan && i < ips.getSize(); ++i)
            if (static_cast<DataBuffer *>(ips.elementAt(i))->equals(ip)) return true;
        log.logError("The IP address is not among the certificate's iPAddress names.");
        return false;
    }
    StringBuffer wanted;
    if (!normalise(host, static_cast<uint32_t>(strlen(host)), wanted) || wanted.containsChar('*')) return false;
    // The subject CN is a fallback for a certificate that yields no DNS names. Once there is at
    // least one, a mismatch among them is final.
    if (haveSan && dnsNames.getSize() > 0) {
        for (int i = 0; i < dnsNames.getSize(); ++i)
            if (patternMatches(*dnsNames.sbAt(i), wanted)) return true;
    } else {
        XString cn;
        LogNull quiet(log);
        if (getSubjectCN(cn, quiet) && patternMatches(cn.getUtf8Sb(), wanted)) return true;
    }
    log.logError("The host name does not match the certificate.");
    log.logDataStr("hostname", host);
    return false;
}

} // namespace sarvik
