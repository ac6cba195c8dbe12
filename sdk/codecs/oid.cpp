/*
 * Converts object identifiers between dotted text, content octets and arrays of arcs. Text is
 * parsed arc by arc straight into base 128 in a local buffer, while octets on their way to text
 * pass through an arc array that decodeArcs fills and appendOidArcsText prints. The DER writer
 * takes two passes, first measuring the arcs and then writing into space of that size, so the
 * measuring and writing helpers must agree. The first two arcs share one subidentifier, which
 * firstSubidentifier joins and decodeArcs splits again.
 */
#include "sdk/codecs/oid.h"

#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

#include <new>

namespace sarvik {

namespace {

// Appends one subidentifier in base 128, most significant group first; returns the octets written.
uint32_t putSubidentifier(uint32_t v, uint8_t *out) {
    // Five groups of seven bits cover the 32 bits of v. They come out lowest first and are copied
    // in reverse, with the top bit set on every octet but the last: 300 gives the groups 2C and 02
    // and is written as 82 2C. The do loop makes 0 take one octet.
    uint8_t groups[5];
    uint32_t n = 0;
    do {
        groups[n++] = uint8_t(v & 0x7f);
        v >>= 7;
    } while (v);
    for (uint32_t i = 0; i < n; ++i)
        out[i] = uint8_t(groups[n - 1 - i] | (i + 1 < n ? 0x80 : 0));
    return n;
}

// Must count the same octets as putSubidentifier writes, since writeOidDer reserves its space from
// this count.
uint32_t subidentifierLength(uint32_t v) {
    uint32_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// One decimal arc: blanks, a '+' and leading zeros skipped; false when there is no digit or the value
// passes 32 bits.
bool readArc(const char *&p, const char *end, uint32_t &value) {
    while (p < end && isBlank(*p))
        ++p;
    if (p < end && *p == '+') ++p;
    if (p >= end || *p < '0' || *p > '9') return false;
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        // v fits in 32 bits before each step, so the 64-bit product cannot wrap before the test
        // below sees it.
        v = v * 10 + uint64_t(*p - '0');
        if (v > 0xffffffffull) return false;
    }
    value = uint32_t(v);
    return true;
}

// The first two arcs as one subidentifier; false for arcs X.660 does not allow or a value beyond 32 bits.
bool firstSubidentifier(uint32_t first, uint32_t second, uint32_t &v) {
    if (first > 2 || (first < 2 && second >= 40)) return false;
    // Under a first arc of 2 the second may pass 39, so 2.999 becomes 1079. The 64-bit sum lets a
    // second arc near the top of the 32-bit range be refused instead of wrapping.
    const uint64_t combined = uint64_t(first) * 40 + second;
    if (combined > 0xffffffffull) return false;
    v = uint32_t(combined);
    return true;
}

bool decodeArcs(const uint8_t *content, uint32_t len, bool relative, uint32_t *arcs, uint32_t maxArcs,
                uint32_t *count) {
    if (!content || len == 0 || !arcs || !count) return false;
    uint32_t n = 0;
    uint64_t acc = 0;
    for (uint32_t i = 0; i < len; ++i) {
        acc = (acc << 7) | (content[i] & 0x7f);
        // Tested after every octet, so acc never holds more than 32 bits when it is shifted again.
        if (acc > 0xffffffffull) return false;
        if (content[i] & 0x80) continue;
        const uint32_t v = uint32_t(acc);
        acc = 0;
        if (!relative && n == 0) {
            if (maxArcs < 2) return false;
            // Values below 80 belong to the first arcs 0 and 1, the rest to 2: 42 splits into 1
            // and 2, and 1079 into 2 and 999.
            arcs[0] = v < 80 ? v / 40 : 2;
            arcs[1] = v < 80 ? v % 40 : v - 80;
            n = 2;
            continue;
        }
        if (n >= maxArcs) return false;
        arcs[n++] = v;
    }
    if (n == 0) return false;
    *count = n;
    return true;
}

} // namespace

bool oidTextToContent(const char *text, DataBuffer &content) {
    if (!text) return false;
    const char *p = text;
    const char *end = text;
    while (*end)
        ++end;
    while (p < end && isWhite(*p))
        ++p;
    while (end > p && isWhite(end[-1]))
        --end;

    // The limit is tested only after an arc has been written, so one arc of up to five octets can
    // land beyond kOidMaxContent.
    uint8_t encoded[kOidMaxContent + 5];
    uint32_t n = 0;
    uint32_t first = 0, second = 0, sub = 0;
    if (!readArc(p, end, first) || p >= end || *p != '.') return false;
    ++p;
    if (!readArc(p, end, second) || !firstSubidentifier(first, second, sub)) return false;
    n += putSubidentifier(sub, encoded);
    while (true) {
        while (p < end && isBlank(*p))
            ++p;
        if (p == end) break;
        if (*p != '.') return false;
        ++p;
        uint32_t arc = 0;
        if (!readArc(p, end, arc)) return false;
        n += putSubidentifier(arc, encoded + n);
        if (n > kOidMaxContent) return false;
    }
    // Nothing is appended before the whole text has parsed, which keeps content unchanged by a bad
    // one.
    return content.append(encoded, n);
}

bool decodeOidArcs(const uint8_t *content, uint32_t len, uint32_t *arcs, uint32_t maxArcs, uint32_t *count) {
    return decodeArcs(content, len, false, arcs, maxArcs, count);
}

bool decodeRelativeOidArcs(const uint8_t *content, uint32_t len, uint32_t *arcs, uint32_t maxArcs, uint32_t *count) {
    return decodeArcs(content, len, true, arcs, maxArcs, count);
}

bool appendOidArcsText(const uint32_t *arcs, uint32_t count, StringBuffer &out) {
    for (uint32_t i = 0; i < count; ++i) {
        if ((i && !out.appendChar('.')) || !out.appendUint(arcs[i])) return false;
    }
    return true;
}

bool oidContentToText(const uint8_t *content, uint32_t len, StringBuffer &out) {
    if (!content || len == 0) return false;
    // A content of len octets holds at most len subidentifiers, so at most len + 1 arcs.
    const uint32_t maxArcs = len + 1;
    uint32_t small[64];
    uint32_t *arcs = maxArcs <= 64 ? small : new (std::nothrow) uint32_t[maxArcs];
    if (!arcs) return false;
    uint32_t count = 0;
    const bool ok = decodeOidArcs(content, len, arcs, maxArcs, &count) && appendOidArcsText(arcs, count, out);
    // Only content of 64 octets or more took its array from the heap.
    if (arcs != small) delete[] arcs;
    return ok;
}

// The content octets of the arcs, 0 when they cannot be encoded; first receives the first subidentifier.
static uint64_t contentLength(const uint32_t *arcs, uint32_t count, uint32_t &first) {
    // 0 can stand for failure because arcs that can be encoded take at least one octet.
    if (!arcs || count < 2 || !firstSubidentifier(arcs[0], arcs[1], first)) return 0;
    uint64_t content = subidentifierLength(first);
    for (uint32_t i = 2; i < count; ++i)
        content += subidentifierLength(arcs[i]);
    return content;
}

uint32_t oidDerLength(const uint32_t *arcs, uint32_t count) {
    uint32_t first = 0;
    const uint64_t content = contentLength(arcs, count, first);
    if (content == 0 || content > 65535) return 0;
    // One octet holds a length up to 127; 128 to 255 take 81 and one octet, longer content 82 and
    // two, so 300 is written 82 01 2C.
    const uint32_t lengthOctets = content < 128 ? 1 : content < 256 ? 2 : 3;
    return 1 + lengthOctets + uint32_t(content);
}

bool writeOidDer(const uint32_t *arcs, uint32_t count, DataBuffer &out) {
    const uint32_t total = oidDerLength(arcs, count);
    if (total == 0) return false;
    uint8_t *p = out.getAppendPtr(total);
    if (!p) return false;
    uint32_t first = 0;
    const uint32_t content = uint32_t(contentLength(arcs, count, first));
    uint32_t n = 0;
    p[n++] = 0x06;
    if (content >= 256) {
        p[n++] = 0x82;
        p[n++] = uint8_t(content >> 8);
    } else if (content >= 128) {
        p[n++] = 0x81;
    }
    // The low length octet ends all three forms. The arcs 1.2.840.113549 come out as 06 06 2A 86
    // 48 86 F7 0D.
    p[n++] = uint8_t(content);
    n += putSubidentifier(first, p + n);
    for (uint32_t i = 2; i < count; ++i)
        n += putSubidentifier(arcs[i], p + n);
    out.addToSize(n);
    return true;
}

// Entries of m_arcs from m_numArcs on are never initialized, so readers must stop at that count.
void Oid::setArcs(const uint32_t *arcs, uint32_t count) {
    if (!arcs || count == 0 || count > kMaxArcs) return;
    for (uint32_t i = 0; i < count; ++i)
        m_arcs[i] = arcs[i];
    m_numArcs = count;
}

bool Oid::getDotted(StringBuffer &out) const {
    return appendOidArcsText(m_arcs, m_numArcs, out);
}

} // namespace sarvik
