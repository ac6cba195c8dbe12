/*
 * Walks DER one value at a time: readAny checks a header and cuts out the content as a reader of
 * its own, which callers descend into with the same functions. read and readOptional put a tag
 * check in front of it through peekTag. OIDs are compared by encoding the dotted text, not by
 * decoding the content.
 */
#include "sdk/pki/x509/derreader.h"

#include <cstring>

#include "sdk/codecs/oid.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {
namespace der {

bool readAny(ByteReader &in, Value &out) {
    // Works on a copy that is assigned back only at the end, so a failed read leaves the caller's
    // position alone.
    ByteReader r = in;
    const uint8_t *start = r.data();
    uint8_t tag = 0, first = 0;
    if (!r.getU8(tag) || (tag & 0x1f) == 0x1f || !r.getU8(first)) return false;
    uint64_t length = first;
    if (first & 0x80) {
        const unsigned n = first & 0x7f;
        // Indefinite lengths and lengths of more than four octets have no place in DER.
        if (n == 0 || n > 4) return false;
        length = 0;
        for (unsigned i = 0; i < n; ++i) {
            uint8_t b = 0;
            if (!r.getU8(b)) return false;
            if (i == 0 && b == 0) return false; // not the shortest form
            length = (length << 8) | b;
        }
        // Lengths under 128 must use the one-octet form: 81 80 gives 128 and passes, 81 7f is
        // refused.
        if (length < 0x80) return false;
    }
    ByteReader content;
    if (!r.getBytes(length, content)) return false;
    out.tag = tag;
    out.content = content;
    out.start = start;
    out.encodedLength = static_cast<size_t>(r.data() - start);
    in = r;
    return true;
}

bool read(ByteReader &in, uint8_t tag, Value &out) {
    if (!peekTag(in, tag)) return false;
    return readAny(in, out);
}

bool readOptional(ByteReader &in, uint8_t tag, Value &out, bool &present) {
    present = peekTag(in, tag);
    // An absent value is a success too and leaves out as it was, so callers must look at present.
    return !present || readAny(in, out);
}

bool peekTag(const ByteReader &in, uint8_t tag) {
    uint8_t b = 0;
    return in.peekU8(b) && b == tag;
}

namespace {

// The content octets of a dotted OID (X.690 section 8.19) into out; 0 when it is not one or is longer.
size_t encodeOid(const char *dotted, uint8_t *out, size_t room) {
    uint64_t arcs[32];
    size_t count = 0;
    for (const char *p = dotted; count < 32;) {
        if (*p < '0' || *p > '9') return 0;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p++ - '0');
            if (v > 0xffffffffu) return 0;
        }
        arcs[count++] = v;
        if (*p == 0) break;
        if (*p++ != '.') return 0;
    }
    if (count < 2 || arcs[0] > 2) return 0;
    size_t n = 0;
    for (size_t i = 1; i < count; ++i) {
        uint64_t v = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
        uint8_t groups[10];
        size_t g = 0;
        do {
            groups[g++] = static_cast<uint8_t>(v & 0x7f);
            v >>= 7;
        } while (v);
        if (n + g > room) return 0;
        while (g) {
            --g;
            // The groups were collected lowest first, so they are written backwards, with the high
            // bit on all but the last: 840 becomes 86 48.
            out[n++] = static_cast<uint8_t>(groups[g] | (g ? 0x80 : 0));
        }
    }
    return n;
}

} // namespace

bool oidText(const ByteReader &content, StringBuffer &out) {
    out.clear();
    if (content.empty()) return false;
    return oidContentToText(content.data(), static_cast<uint32_t>(content.remaining()), out);
}

bool oidEquals(const ByteReader &content, const char *dotted) {
    uint8_t encoded[64];
    // A null or malformed dotted text gives n = 0, which never matches, not even empty content.
    const size_t n = dotted ? encodeOid(dotted, encoded, sizeof encoded) : 0;
    return n != 0 && content.remaining() == n && memcmp(content.data(), encoded, n) == 0;
}

} // namespace der
} // namespace sarvik
