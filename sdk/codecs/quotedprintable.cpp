// Quoted-printable (RFC 2045 section 6.7).
#include <cstring>

#include "sdk/codecs/contentcoding.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/numutil.h"
#include "sdk/core/output.h"

namespace sarvik {

namespace {

constexpr uint32_t kQpChunk = 2000; // output buffered this many bytes at a time

// Printable characters that stand for themselves: all but '='.
inline bool isQpLiteral(uint8_t c) {
    return c >= 33 && c <= 126 && c != '=';
}

inline bool isCrLfAt(const uint8_t *p, uint32_t count, uint32_t i) {
    return i + 1 < count && p[i] == '\r' && p[i + 1] == '\n';
}

// A '.' alone on a line ends an SMTP message and "From " at the start of a line is mangled by
// mbox files, so both are encoded where a line starts.
inline bool mustEncodeAtLineStart(const uint8_t *p, uint32_t count, uint32_t i) {
    return p[i] == '.' || (p[i] == 'F' && count - i > 4 && std::memcmp(p + i + 1, "rom ", 4) == 0);
}

// "=FF" followed by a literal "FFFF" would read as a sign-extended escape: the first 'F' after it
// is encoded too.
inline bool followsFFEscape(const uint8_t *p, uint32_t count, uint32_t i) {
    return i > 0 && p[i - 1] == 0xFF && count - i >= 4 && std::memcmp(p + i, "FFFF", 4) == 0;
}

// Blanks that end a line are transport padding (RFC 2045: they must be deleted when decoding).
inline bool isLineBlank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Writes one decoded line; true when it ends in a soft break.
bool decodeQpLine(const uint8_t *q, uint32_t len, bool entityForm, ChunkWriter<DataBuffer, kQpChunk> &w) {
    for (uint32_t i = 0; i < len; ++i) {
        if (q[i] != '=') {
            w.put(q[i]);
            continue;
        }
        const uint32_t rest = len - i - 1;
        if (rest == 0) return true;
        // A byte of 0x80 or above written sign-extended by some encoders: "=FFFFFF" and its two
        // digits. Only such a byte is taken this way, so that "=FF" before a literal "FFFF" of other
        // text stays rare to misread.
        if (rest >= 8 && std::memcmp(q + i + 1, "FFFFFF", 6) == 0 && isHexDigitByte(q[i + 7]) &&
            isHexDigitByte(q[i + 8]) && hexValueOrZero(q[i + 7]) >= 8) {
            w.put(static_cast<uint8_t>(hexValueOrZero(q[i + 7]) << 4 | hexValueOrZero(q[i + 8])));
            i += 8;
            continue;
        }
        if (entityForm && rest >= 7 && q[i + 1] == '0' && q[i + 2] == '0' && isHexDigitByte(q[i + 3]) &&
            isHexDigitByte(q[i + 4]) && isHexDigitByte(q[i + 5]) && isHexDigitByte(q[i + 6]) && q[i + 7] == ';') {
            const uint32_t v = hexValueOrZero(q[i + 3]) << 12 | hexValueOrZero(q[i + 4]) << 8 |
                               hexValueOrZero(q[i + 5]) << 4 | hexValueOrZero(q[i + 6]);
            char ref[16] = "&#";
            uint32_t n = 2 + uintToDecimalStr(v, ref + 2);
            ref[n++] = ';';
            std::memcpy(w.reserve(n), ref, n);
            w.commit(n);
            i += 7;
            continue;
        }
        if (rest >= 2 && isHexDigitByte(q[i + 1]) && isHexDigitByte(q[i + 2])) {
            w.put(static_cast<uint8_t>(hexValueOrZero(q[i + 1]) << 4 | hexValueOrZero(q[i + 2])));
            i += 2;
            continue;
        }
        w.put('=');
    }
    return false;
}

// Writes the quoted-printable text of the bytes through a chunk writer; lineLength counts the
// soft break's '='. False as soon as a chunk cannot be written.
template <class Sink> bool encodeQp(const uint8_t *p, uint32_t count, int32_t lineLength, Sink &sink) {
    const uint32_t limit = static_cast<uint32_t>(lineLength) - 1; // characters before a soft break's '='
    ChunkWriter<Sink, kQpChunk> w(sink);
    uint32_t column = 0;
    auto softBreak = [&] {
        std::memcpy(w.reserve(3), "=\r\n", 3);
        w.commit(3);
        column = 0;
    };
    for (uint32_t i = 0; i < count && w.ok(); ++i) {
        const uint8_t c = p[i];
        if (isCrLfAt(p, count, i)) {
            std::memcpy(w.reserve(2), "\r\n", 2);
            w.commit(2);
            ++i;
            column = 0;
            continue;
        }
        // A blank stays only with more text after it on its line: trailing blanks are not kept by mail.
        const bool blank = c == ' ' || c == '\t';
        const bool literal = !(column == 0 && mustEncodeAtLineStart(p, count, i)) && !followsFFEscape(p, count, i) &&
                             (isQpLiteral(c) || (blank && i + 1 < count && !isCrLfAt(p, count, i + 1)));
        if (literal) {
            w.put(c);
            ++column;
        } else {
            if (column + 2 >= limit) softBreak();
            uint8_t *e = w.reserve(3);
            e[0] = '=';
            e[1] = static_cast<uint8_t>(kHexUpper[c >> 4]);
            e[2] = static_cast<uint8_t>(kHexUpper[c & 15]);
            w.commit(3);
            column += 3;
        }
        if (column >= limit && !isCrLfAt(p, count, i + 1)) softBreak();
    }
    return w.flush();
}

// The chunks of the streamed form go to an output.
struct OutputSink {
    _svOutput &out;
    _svIoParams &io;
    LogBase &log;
};
inline bool appendChunk(OutputSink &sink, const uint8_t *p, uint32_t n) {
    return sink.out.writeData(p, n, sink.io, sink.log);
}

} // namespace

bool ContentCoding::encodeQuotedPrintable(const void *bytes, uint32_t count, StringBuffer &out) const {
    if (!bytes || count == 0) return true;
    return out.ensureRoom(count) && encodeQp(static_cast<const uint8_t *>(bytes), count, m_lineLength, out);
}

bool ContentCoding::encodeQuotedPrintableToOutput(const void *bytes, uint32_t count, _svOutput &out, _svIoParams &io,
                                                  LogBase &log) const {
    if (!bytes || count == 0) return true;
    OutputSink sink{out, io, log};
    return encodeQp(static_cast<const uint8_t *>(bytes), count, m_lineLength, sink);
}

bool ContentCoding::decodeQuotedPrintable(const char *text, uint32_t count, DataBuffer &out) const {
    if (!text || count == 0 || text[0] == '\0') return false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    const void *nul = std::memchr(p, 0, count);
    const uint32_t n = nul ? static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - p) : count;
    ChunkWriter<DataBuffer, kQpChunk> w(out);
    uint32_t start = 0;
    while (start < n) {
        const void *lf = std::memchr(p + start, '\n', n - start);
        const uint32_t end = lf ? static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - p) : n;
        uint32_t e = end;
        while (e > start && isLineBlank(p[e - 1]))
            --e;
        if (e == start) { // a line of blanks keeps them, without its line-end bytes
            e = end;
            while (e > start && (p[e - 1] == '\r' || p[e - 1] == '\n'))
                --e;
        }
        const bool soft = decodeQpLine(p + start, e - start, m_qpEntityForm, w);
        if (lf && !soft) {
            std::memcpy(w.reserve(2), "\r\n", 2);
            w.commit(2);
        }
        start = lf ? end + 1 : n;
    }
    return w.flush();
}

} // namespace sarvik
