/*
 * Converts bytes to Base64 text and back. The encoders share encodeGroups, which reserves an upper
 * bound of space, writes straight into it and then commits the length really used; the line
 * encoders add a closing CR LF. The decoders share decodeInto, which passes over characters
 * outside the alphabet and stops at '=' or NUL, so malformed text yields fewer bytes, not an
 * error. A decoding failure therefore means that memory could not be had.
 */
#include "sdk/codecs/base64.h"

#include <cstring>

#include "sdk/codecs/contentcoding.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

const char base64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char modBase64Alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Indexed by character code minus '+', up to 'z'; 127 marks characters outside the alphabet. 'A'
// is 65 and '+' is 43, so 'A' is entry 22, which holds 0.
const uint8_t base64DecodeTable[80] = {
    62,  127, 127, 127, 63,                                    // + , - . /
    52,  53,  54,  55,  56,  57,  58,  59, 60, 61,             // 0-9
    127, 127, 127, 127, 127, 127, 127,                         // : ; < = > ? @
    0,   1,   2,   3,   4,   5,   6,   7,  8,  9,  10, 11, 12, // A-M
    13,  14,  15,  16,  17,  18,  19,  20, 21, 22, 23, 24, 25, // N-Z
    127, 127, 127, 127, 127, 127,                              // [ \ ] ^ _ `
    26,  27,  28,  29,  30,  31,  32,  33, 34, 35, 36, 37, 38, // a-m
    39,  40,  41,  42,  43,  44,  45,  46, 47, 48, 49, 50, 51, // n-z
};

namespace {

constexpr uint32_t kNoWrap = 0;

// Room for everything count characters can decode to, and the terminating NUL.
inline uint32_t decodedBlockSize(uint32_t count) {
    // The product is formed in 64 bits because count * 3 can pass 32 bits. Five characters give 15
    // / 4 + 4 = 7 bytes, enough for one whole group and the NUL.
    return static_cast<uint32_t>(static_cast<uint64_t>(count) * 3 / 4 + 4);
}
constexpr const char kCrlf[] = "\r\n";
constexpr const char kCrEntityBreak[] = "&#xD;\r\n";

// `groups` whole 3-byte groups as 4 characters each.
void encodeWholeGroups(const uint8_t *p, uint64_t groups, const char *alphabet, char *out) {
#if defined(__x86_64__) || defined(__i386__)
    // The vector routine takes 16 groups at a time, 48 bytes in and 64 characters out. The loop
    // below encodes the remaining groups, or all of them without that CPU feature.
    if (groups >= 16 && cpuHas(CPU_VBMI)) {
        const uint64_t blocks = groups / 16;
        base64simd::encodeVbmi(p, blocks, alphabet, out);
        p += 48 * blocks;
        out += 64 * blocks;
        groups -= 16 * blocks;
    }
#endif
    for (; groups; --groups, p += 3, out += 4) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes. "Man" is
        // 0x4D616E, giving 19, 22, 5 and 46, which is "TWFu" in the standard alphabet.
        const uint32_t v = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = alphabet[v & 63];
    }
}

// Writes the Base64 of the bytes, with `lineBreak` after every group that brings the column to
// lineLength or more (kNoWrap: one line), straight into out's storage. The final partial group is
// padded with '='.
bool encodeGroups(const uint8_t *p, uint32_t count, const char *alphabet, uint32_t lineLength, const char *lineBreak,
                  StringBuffer &out) {
    const uint32_t breakLen = lineBreak ? static_cast<uint32_t>(std::strlen(lineBreak)) : 0;
    // An upper bound on the characters, padding included: 1 byte gives 12 / 3 = 4, which is exact,
    // and 3 bytes give 20 / 3 = 6 where 4 are needed.
    const uint64_t chars = (4 * static_cast<uint64_t>(count) + 8) / 3;
    const uint64_t room = chars + (lineLength != kNoWrap ? (chars / lineLength + 1) * breakLen : 0) + 3;
    // Checked in 64 bits before anything is reserved, so a result too long for 32-bit sizes fails
    // with out unchanged.
    if (room > 0xFFFFFFF0u) return false;
    char *const start = out.appendSpace(static_cast<size_t>(room));
    if (!start) return false;
    char *w = start;
    const uint64_t whole = count / 3;
    // Every group on a line brings the column up by 4.
    const uint64_t perLine = lineLength != kNoWrap ? (static_cast<uint64_t>(lineLength) + 3) / 4 : whole;
    for (uint64_t done = 0; done < whole;) {
        // Takes a full line or what is left. Without wrapping, perLine equals whole and a single
        // pass does everything.
        const uint64_t take = whole - done < perLine ? whole - done : perLine;
        encodeWholeGroups(p + 3 * done, take, alphabet, w);
        w += 4 * take;
        done += take;
        // A line gets its break only when full, so a short last line has none, while a full last
        // line ends in one that encodeLines removes.
        if (lineLength != kNoWrap && take == perLine) {
            std::memcpy(w, lineBreak, breakLen);
            w += breakLen;
        }
    }
    const uint32_t i = static_cast<uint32_t>(3 * whole);
    if (i < count) {
        const uint32_t rest = count - i;
        // The second byte is read only if it exists. A lone "M" (0x4D) gives indexes 19 and 16,
        // then two pads: "TQ==".
        const uint32_t v = static_cast<uint32_t>(p[i]) << 16 | (rest == 2 ? static_cast<uint32_t>(p[i + 1]) << 8 : 0);
        w[0] = alphabet[v >> 18];
        w[1] = alphabet[(v >> 12) & 63];
        w[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        w[3] = '=';
        w += 4;
    }
    // Only now does the text count as part of out, with the length written rather than the larger
    // room reserved.
    out.appendWritten(static_cast<size_t>(w - start));
    return true;
}

// The line encoders end with one plain CR LF: a break written after a full last line is replaced.
bool encodeLines(const uint8_t *p, uint32_t count, uint32_t lineLength, const char *lineBreak, StringBuffer &out) {
    // Empty input succeeds and adds nothing, not even the closing CR LF.
    if (!p || count == 0) return true;
    if (!encodeGroups(p, count, base64Alphabet, lineLength, lineBreak, out)) return false;
    // With a line length of 76, 57 bytes fill one line exactly and a break follows it; without
    // this step the text would end in two breaks. With 58 bytes the last group stands on a second
    // line and nothing is removed.
    if (out.endsWith(lineBreak)) out.shorten(static_cast<uint32_t>(std::strlen(lineBreak)));
    return out.append(kCrlf);
}

} // namespace

bool encodeBase64WithAlphabet(const void *bytes, uint32_t count, const char *alphabet, StringBuffer &out) {
    if (!bytes || count == 0) return true;
    // The encoder indexes the alphabet with values up to 63, so a shorter one would be read past
    // its end.
    if (!alphabet || std::strlen(alphabet) < 64) return false;
    return encodeGroups(static_cast<const uint8_t *>(bytes), count, alphabet, kNoWrap, nullptr, out);
}

bool encodeBase64(const void *bytes, uint32_t count, StringBuffer &out) {
    return encodeBase64WithAlphabet(bytes, count, base64Alphabet, out);
}

bool encodeModBase64(const void *bytes, uint32_t count, StringBuffer &out) {
    return encodeBase64WithAlphabet(bytes, count, modBase64Alphabet, out);
}

bool ContentCoding::encodeBase64Lines(const void *bytes, uint32_t count, StringBuffer &out) const {
    return encodeLines(static_cast<const uint8_t *>(bytes), count, static_cast<uint32_t>(m_lineLength), kCrlf, out);
}

bool ContentCoding::encodeBase64CrEntityLines(const void *bytes, uint32_t count, StringBuffer &out) const {
    return encodeLines(static_cast<const uint8_t *>(bytes), count, static_cast<uint32_t>(m_lineLength), kCrEntityBreak,
                       out);
}

uint64_t estimateBase64Size(uint64_t n, uint32_t lineLength) {
    // Breaks are counted as two characters, the length of CR LF; the entity break has seven. For
    // 57 bytes and a line length of 76 this gives 78 + 2 + 3 = 83.
    const uint64_t a = (4 * n + 8) / 3;
    return lineLength ? a + 2 * a / lineLength + 3 : a + 3;
}

bool isBase64TextByte(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Tests characters only, not structure: '=' may stand anywhere, and a count of 0 passes.
bool isBase64Text(const char *text, uint32_t count) {
    if (!text) return false;
    for (uint32_t i = 0; i < count; ++i) {
        if (!isBase64TextByte(static_cast<uint8_t>(text[i]))) return false;
    }
    return true;
}

bool isBase64Utf16Text(const uint8_t *text, uint32_t count) {
    if (!text || count < 3) return false;
    // Starts at the second two-byte unit, leaving the first untested. The low byte comes first and
    // the high byte must be 0.
    for (uint32_t i = 2; i + 1 < count; i += 2) {
        if (!isBase64TextByte(text[i]) || text[i + 1] != 0) return false;
    }
    return true;
}

namespace {

// Decodes into block (room for decodedBlockSize(count)) and terminates it; returns the length.
uint32_t decodeInto(const char *text, uint32_t count, const uint8_t *table, uint8_t *block) {
    // The table spread over all 256 bytes, so each character costs one look-up.
    constexpr uint8_t kSkip = 0x80, kStop = 0xFF;
    uint8_t value[256];
    // Everything starts as skipped, then the alphabet and the two stop characters are filled in.
    // Both marks are above 63, which the group test below relies on.
    std::memset(value, kSkip, sizeof value);
    for (uint32_t k = 0; k < 80; ++k) {
        if (table[k] < 127) value['+' + k] = table[k];
    }
    value[0] = value[static_cast<uint8_t>('=')] = kStop;

    const uint8_t *in = reinterpret_cast<const uint8_t *>(text);
    uint32_t n = 0;
    uint32_t bits = 0;
    uint32_t pending = 0; // characters gathered in bits
    uint32_t i = 0;
    for (;;) {
        // Whole groups of four alphabet characters, the bulk of any text, go at once.
        while (pending == 0 && count - i >= 4) {
            const uint32_t a = value[in[i]], b = value[in[i + 1]], c = value[in[i + 2]], d = value[in[i + 3]];
            // Alphabet values stay below 64, so a single comparison of the combined bits finds a
            // skip or stop mark among the four. The code below then goes one character at a time
            // until a group is complete.
            if ((a | b | c | d) >= 64) break;
            const uint32_t v = a << 18 | b << 12 | c << 6 | d;
            block[n] = static_cast<uint8_t>(v >> 16);
            block[n + 1] = static_cast<uint8_t>(v >> 8);
            block[n + 2] = static_cast<uint8_t>(v);
            n += 3;
            i += 4;
        }
        if (i >= count) break;
        const uint8_t v = value[in[i++]];
        if (v == kStop) break;
        // Line breaks, spaces and other foreign characters are dropped without disturbing the
        // group being gathered.
        if (v >= 127) continue;
        bits = bits << 6 | v;
        if (++pending == 4) {
            block[n] = static_cast<uint8_t>(bits >> 16);
            block[n + 1] = static_cast<uint8_t>(bits >> 8);
            block[n + 2] = static_cast<uint8_t>(bits);
            n += 3;
            bits = 0;
            pending = 0;
        }
    }
    // Two leftover characters hold 12 bits and give one byte; three hold 18 and give two. "TWE="
    // leaves 79236: shifted by 10 it is 77 ('M'), and by 2 its low byte is 97 ('a'). A single
    // leftover character has too few bits and is dropped.
    if (pending >= 2) block[n++] = static_cast<uint8_t>(bits >> (pending == 2 ? 4 : 10));
    if (pending == 3) block[n++] = static_cast<uint8_t>(bits >> 2);
    block[n] = 0;
    return n;
}

} // namespace

// Null with ok true means there was nothing to decode or no place for the length; ok turns false
// only when the allocation fails. The caller owns the returned block.
uint8_t *decodeBase64Block(const char *text, uint32_t count, const uint8_t *table, uint32_t *outLen, bool *ok) {
    if (outLen) *outLen = 0;
    if (ok) *ok = true;
    if (!text || count == 0 || !table || !outLen) return nullptr;
    uint8_t *block = newByteArray(decodedBlockSize(count));
    if (!block) {
        if (ok) *ok = false;
        return nullptr;
    }
    *outLen = decodeInto(text, count, table, block);
    return block;
}

uint8_t *decodeBase64Raw(const char *text, uint32_t count, uint32_t *outLen) {
    bool ok = true;
    return decodeBase64Block(text, count, base64DecodeTable, outLen, &ok);
}

bool decodeBase64(const char *text, uint32_t count, DataBuffer &out) {
    // A buffer with room already (one decoded into before) is written in place, unless the text
    // lies in it.
    const uintptr_t t = reinterpret_cast<uintptr_t>(text), held = reinterpret_cast<uintptr_t>(out.getData());
    // Text lying inside the buffer goes to a separate block instead, so that the output does not
    // overwrite characters still to be read.
    const bool inside = t >= held && t - held < out.getCapacity();
    if (text && count && !inside && !out.isBorrowed() && out.getCapacity() >= decodedBlockSize(count)) {
        const uint32_t old = out.getSize();
        const uint32_t n = decodeInto(text, count, base64DecodeTable, out.getData());
        // A shorter result would leave old secret bytes behind its end: with 100 bytes before and
        // 60 now, the last 40 are wiped.
        if (out.isSecure() && old > n) secureWipe(out.getData() + n, old - n);
        out.setSize(n);
        return true;
    }
    uint32_t n = 0;
    bool ok = true;
    uint8_t *block = decodeBase64Block(text, count, base64DecodeTable, &n, &ok);
    // An allocation failure returns before out is touched, whereas null or empty text counts as
    // success and clears it.
    if (!ok) return false;
    if (!block)
        out.clear();
    else
        out.takeDataWithCapacity(block, n, decodedBlockSize(count));
    return true;
}

bool appendDecodedBase64(StringBuffer &out, const char *text) {
    if (!text) return true;
    uint32_t n = 0;
    bool ok = true;
    uint8_t *block = decodeBase64Block(text, static_cast<uint32_t>(std::strlen(text)), base64DecodeTable, &n, &ok);
    // Empty text arrives here as a null block with length 0. The block is released below whether
    // or not the append worked.
    const bool appended = ok && out.appendN(block, n);
    deleteArray(block);
    return appended;
}

} // namespace sarvik
