/*
 * Reads values straight out of raw header text with plain scans. The field lookup finds the line a
 * name starts and hands it to the value copier, which skips the colon and one space; the body
 * reader works on counted bytes instead.
 */
#include "sdk/mime/rawheader.h"

#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

constexpr uint32_t kCopyBlock = 200;

} // namespace

bool copyRawHeaderValue(const char *text, StringBuffer &out) {
    const char *p = text ? std::strchr(text, ':') : nullptr;
    if (!p) return true;
    ++p;
    if (*p == ' ') ++p;
    char block[kCopyBlock];
    uint32_t n = 0;
    for (; *p; ++p) {
        block[n++] = *p;
        if (n == kCopyBlock) {
            if (!out.appendN(block, n)) return false;
            n = 0;
        }
        // A folded value goes on: "A: 1\r\n\t2\r\nB: 3" gives "1\r\n\t2\r\n". At the end of the
        // text p[1] is the terminating null, so the look ahead stays in bounds.
        if (*p == '\n' && p[1] != ' ' && p[1] != '\t') break;
    }
    return out.appendN(block, n);
}

bool getRawHeaderFieldValue(const char *headerText, const char *name, StringBuffer &out) {
    if (!headerText || !name || !*name) return false;
    const size_t nameLen = std::strlen(name);
    const char *line = nullptr;
    if (strNICmpNullSafe(headerText, name, nameLen) == 0 && headerText[nameLen] == ':') {
        line = headerText;
    } else {
        // The leading line feed ties the match to a line start, so a search for "To" passes over
        // "Reply-To:".
        StringBuffer needle("\n");
        if (!needle.append2(name, ":")) return false;
        const char *hit = strStrNoCase(headerText, needle.getString());
        if (hit) line = hit + 1;
    }
    if (!line) return false;
    return copyRawHeaderValue(line, out);
}

bool getRawBodyAfterHeader(const uint8_t *data, uint32_t length, DataBuffer &out) {
    if (!data || length < 5) return false;
    for (uint32_t i = 0; i + 4 <= length; ++i) {
        if (data[i] == 0) return false;
        if (data[i] == '\r' && std::memcmp(data + i, "\r\n\r\n", 4) == 0) {
            if (i + 4 >= length) return false;
            return out.append(data + i + 4, length - i - 4);
        }
    }
    return false;
}

} // namespace sarvik
