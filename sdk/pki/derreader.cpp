/*
 * Splits DER input into elements, one per call, each with its tag, its content and its whole
 * encoded extent. read and readOptional peek at the tag before handing over to readAny, which
 * parses on a copy of the reader, so a failed read moves neither the caller's position nor its
 * output value.
 */
#include "sdk/pki/derreader.h"

#include <cstring>

#include "sdk/codecs/oid.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {
namespace der {

bool readAny(ByteReader &in, Value &out) {
    ByteReader r = in;
    const uint8_t *start = r.data();
    uint8_t tag = 0, first = 0;
    // Low tag bits all set announce a tag number in further octets; refusing those keeps each tag
    // in one byte.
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
        // A length below 128 must use the short form: 81 7F is refused, 81 80 gives 128.
        if (length < 0x80) return false;
    }
    ByteReader content;
    if (!r.getBytes(length, content)) return false;
    out.tag = tag;
    out.content = content;
    out.start = start;
    // Header included: 04 02 AA BB gives 4, while content holds 2 bytes.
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
    // An absent element counts as success; one with the right tag but a bad encoding fails with
    // present still true.
    return !present || readAny(in, out);
}

bool peekTag(const ByteReader &in, uint8_t tag) {
    uint8_t b = 0;
    return in.peekU8(b) && b == tag;
}

bool oidText(const ByteReader &content, StringBuffer &out) {
    out.clear();
    if (content.empty()) return false;
    return oidContentToText(content.data(), static_cast<uint32_t>(content.remaining()), out);
}

bool oidEquals(const ByteReader &content, const char *dotted) {
    StringBuffer text;
    return oidText(content, text) && text.equals(dotted);
}

} // namespace der
} // namespace sarvik
