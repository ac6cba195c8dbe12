/*
 * Classifies, decodes, encodes and case-maps Unicode text one sequence or code unit at a time,
 * with no state beyond constant tables. isLegalPrefix holds the byte rules for legal UTF-8, and
 * utf8ToUtf32, isStrictUtf8 and utf8SequenceLength reach their verdicts through it. decodeUtf8Char
 * and isValidUtf8 look only at the bit patterns of lead and continuation bytes, so overlong forms
 * pass them. The UTF-32 converters build each character in space reserved from a ChunkWriter,
 * commit the bytes used and flush at the end. The case functions try arithmetic range rules first
 * and fall back to the exception tables.
 */
#include "sdk/codecs/unicode.h"

#include "sdk/codecs/unicase_data.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

// ASCII and stray continuation bytes both give 0, so a zero says nothing about legality, and the
// 4s and 5s for F8-FF announce lengths that isLegalPrefix refuses. Code that indexes this table
// still has to test the bytes themselves.
const uint8_t utf8TrailingBytes[256] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 00
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 20
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 40
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 60
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 80
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // A0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, // C0
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, // E0
};

// Each entry is the sum that the marker bits of the lead and continuation bytes leave behind,
// modulo 2^32, so one subtraction strips them all. For one trailing byte it is (0xC0 << 6) + 0x80
// = 0x3080.
const uint32_t utf8Offsets[6] = {0x00000000, 0x00003080, 0x000E2080, 0x03C82080, 0xFA082080, 0x82082080};

// Lengths 0 and 1 have no mark, which lets encodeUtf8Char OR the entry in for ASCII as well.
const uint8_t utf8FirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

namespace {

constexpr uint32_t kReplacementChar = 0xFFFD;

inline bool isContinuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

} // namespace

namespace {

// Whether the first n bytes can begin a legal sequence of `length` bytes (n <= length): the lead is
// one that starts sequences, the second byte lies in the range its lead allows, and the others
// are continuation bytes. Every second byte must be 80-BF: after F4 too (ConvertUTF-style tests
// that only check F4's upper bound accept F4 followed by ASCII and swallow it).
bool isLegalPrefix(const uint8_t *bytes, int n, int length) {
    if (!bytes || length < 1 || length > 4 || n < 1 || n > length) return false;
    const uint8_t lead = bytes[0];
    // 80-BF are continuation bytes, C0 and C1 could only start overlong forms of ASCII, and leads
    // above F4 would pass U+10FFFF.
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4) return false;
    if (n >= 2) {
        const uint8_t b = bytes[1];
        if (!isContinuation(b)) return false;
        // After E0 a second byte below A0 would encode a value under U+0800, and after F0 one
        // below 90 a value under U+10000, both overlong. After F4, 90 and up would pass U+10FFFF.
        // ED has no rule here, which is why surrogate forms get through.
        if ((lead == 0xE0 && b < 0xA0) || (lead == 0xF0 && b < 0x90) || (lead == 0xF4 && b > 0x8F)) return false;
    }
    for (int k = 2; k < n; ++k) {
        if (!isContinuation(bytes[k])) return false;
    }
    return true;
}

} // namespace

bool isLegalUtf8Sequence(const uint8_t *bytes, int length) {
    // The lead must announce exactly this length: E2 82 is no legal 2-byte sequence.
    return bytes && length >= 1 && utf8TrailingBytes[bytes[0]] + 1 == length && isLegalPrefix(bytes, length, length);
}

// For a positive count the result is at least 1, so a loop that steps by it makes progress on bad
// input too. With two bytes available, E2 82 gives 2 because a third byte could complete it, while
// E2 41 gives 1.
int utf8SequenceLength(const uint8_t *bytes, int available) {
    if (!bytes || available <= 0) return 0;
    const int length = utf8TrailingBytes[bytes[0]] + 1;
    if (length > available) {
        // A cut sequence counts whole only while it can still become a legal one.
        return isLegalPrefix(bytes, available, length) ? available : 1;
    }
    return isLegalUtf8Sequence(bytes, length) ? length : 1;
}

uint32_t decodeUtf8Char(const char *text, uint32_t *pos) {
    if (!text || !pos) return 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text) + *pos;
    // At the terminator this reads 0, returns 0 and still moves *pos past it, so a caller has to
    // stop on 0 before reading on.
    const uint8_t lead = p[0];
    *pos += 1;
    if (lead < 0x80) return lead;
    int trailing;
    uint32_t value;
    // 80-BF and F8-FF cannot start a sequence. The tests below then need only bits 0x20 and 0x10
    // to tell leads of two, three and four bytes apart.
    if (lead < 0xC0 || lead >= 0xF8) return kReplacementChar;
    if (!(lead & 0x20)) {
        trailing = 1;
        value = lead & 0x1F;
    } else if (!(lead & 0x10)) {
        trailing = 2;
        value = lead & 0x0F;
    } else {
        trailing = 3;
        value = lead & 0x07;
    }
    // Checking each byte before using it also stops at the terminating NUL.
    for (int i = 1; i <= trailing; ++i) {
        if (!isContinuation(p[i])) return kReplacementChar;
        value = (value << 6) | (p[i] & 0x3F);
    }
    *pos += static_cast<uint32_t>(trailing);
    if (trailing < 3) return value;
    // 0xD7C0 is 0xD800 - (0x10000 >> 10), so the 0x10000 that surrogates leave out is subtracted
    // in the same step. U+1F600 gives high 0xD7C0 + 0x7D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00,
    // returned as 0xDE00D83D.
    const uint32_t high = (0xD7C0 + (value >> 10)) & 0xFFFF;
    const uint32_t low = 0xDC00 + (value & 0x3FF);
    return high | low << 16;
}

bool encodeUtf8Char(uint32_t cp, uint8_t *out, uint32_t *len) {
    if (len) *len = 0;
    if (!out || !len) return false;
    if (cp > 0x10FFFF) cp = kReplacementChar;
    const uint32_t n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    // Filled from the last byte back, because each step takes the lowest six bits. U+20AC has n =
    // 3: AC is stored, then 82, and the remaining 2 is ORed with E0 to give E2.
    for (uint32_t i = n - 1; i > 0; --i) {
        out[i] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<uint8_t>(cp | utf8FirstByteMark[n]);
    *len = n;
    return true;
}

bool utf8ToUtf32(bool bigEndian, const uint8_t *text, uint32_t n, DataBuffer &out) {
    if (!text || n == 0) return true;
    bool allConverted = true;
    ChunkWriter<DataBuffer, 512> writer(out);
    uint32_t i = 0;
    while (i < n) {
        const uint32_t length = utf8TrailingBytes[text[i]] + 1u;
        // The remaining size is tested first, so the legality check does not read past the end of
        // the input.
        if (length > n - i || length > 4 || !isLegalUtf8Sequence(text + i, static_cast<int>(length))) {
            // Only the offending byte goes: whatever follows is examined as a new sequence.
            allConverted = false;
            ++i;
            continue;
        }
        uint32_t value = 0;
        // The bytes are summed with their marker bits still on, and the offset removes them
        // afterwards. E2 82 AC sums to 0xE412C, and less 0xE2080 that is 0x20AC.
        for (uint32_t k = 0; k < length; ++k)
            value = (value << 6) + text[i + k];
        value -= utf8Offsets[length - 1];
        i += length;
        uint8_t *p = writer.reserve(4);
        for (int k = 0; k < 4; ++k)
            p[bigEndian ? 3 - k : k] = static_cast<uint8_t>(value >> (8 * k));
        writer.commit(4);
    }
    // The flush stands first so that a skipped byte cannot short-circuit it: the characters that
    // did convert are still delivered when the result is false.
    return writer.flush() && allConverted;
}

bool utf32LeToUtf8(const uint8_t *units, uint32_t count, DataBuffer &out) {
    if (!units) return true;
    ChunkWriter<DataBuffer, 256> writer(out);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0;
        // Four bytes are reserved since that is the longest form encodeUtf8Char writes, and only
        // len of them are committed. The index is widened before use, as 4 * i would wrap in 32
        // bits from i = 2^30.
        encodeUtf8Char(byteorder::load32le(units + 4 * static_cast<size_t>(i)), writer.reserve(4), &len);
        writer.commit(len);
    }
    return writer.flush();
}

bool utf8DbToUtf32(bool bigEndian, const DataBuffer &in, DataBuffer &out) {
    return utf8ToUtf32(bigEndian, in.getData(), in.getSize(), out);
}

bool utf32LeDbToUtf8(const DataBuffer &in, DataBuffer &out) {
    if (in.isEmpty()) return true;
    if (in.getSize() < 4) return false;
    return utf32LeToUtf8(in.getData(), in.getSize() / 4, out);
}

bool isValidUtf8(const uint8_t *text, uint32_t n, uint32_t maxBytes) {
    if (!text || n == 0) return true;
    if (n >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) {
        text += 3;
        n -= 3;
    }
    const uint32_t limit = maxBytes ? maxBytes : 131072;
    uint32_t i = 0;
    // The limit counts from after the BOM and is tested only where a sequence starts, so one that
    // begins below it is checked to its end. With a limit of 4, a three-byte character at index 3
    // is read through index 5.
    while (i < n && i < limit) {
        const uint8_t lead = text[i];
        uint32_t trailing;
        if (lead < 0x80)
            trailing = 0;
        else if ((lead & 0xE0) == 0xC0)
            trailing = 1;
        else if ((lead & 0xF0) == 0xE0)
            trailing = 2;
        else if ((lead & 0xF8) == 0xF0)
            trailing = 3;
        else
            return false;
        // n - i includes the lead itself, so trailing must be smaller: E2 82 at the end of the
        // text has trailing 2 and n - i = 2, and fails.
        if (trailing >= n - i) return false;
        for (uint32_t k = 1; k <= trailing; ++k) {
            if (!isContinuation(text[i + k])) return false;
        }
        i += trailing + 1;
    }
    return true;
}

bool isStrictUtf8(const uint8_t *text, uint32_t n) {
    if (!text) return n == 0;
    for (uint32_t i = 0; i < n;) {
        const uint32_t length = utf8TrailingBytes[text[i]] + 1u;
        if (length > n - i || !isLegalUtf8Sequence(text + i, static_cast<int>(length))) return false;
        // ED A0 80 to ED BF BF are the forms of the surrogates.
        if (text[i] == 0xED && text[i + 1] > 0x9F) return false;
        i += length;
    }
    return true;
}

bool isValidUtf16Be(const uint8_t *units, uint32_t n) {
    if (n % 2 || (!units && n)) return false;
    for (uint32_t i = 0; i < n; i += 2) {
        const uint32_t u = byteorder::load16be(units + i);
        if (u < 0xD800 || u > 0xDFFF) continue;
        // A low surrogate that comes first, or a high one with no unit after it, is unpaired. The
        // extra step below skips the low half of a good pair, which would otherwise be refused
        // here on the next round.
        if (u > 0xDBFF || i + 4 > n) return false;
        const uint32_t low = byteorder::load16be(units + i + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        i += 2;
    }
    return true;
}

bool isValidUcs4Be(const uint8_t *units, uint32_t n) {
    if (n % 4 || (!units && n)) return false;
    for (uint32_t i = 0; i < n; i += 4) {
        const uint32_t c = byteorder::load32be(units + i);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    return true;
}

// The range rules are a fast path for the large regularly paired blocks; every letter they do not
// cover, and the stretches where Unicode's pairing shifts against them (U+0130-U+0149,
// U+0482-U+0489, U+04C0-U+04CF, final sigma), is looked up in the Unicode 5.0 tables.
char16_t utf16ToLower(char16_t u) {
    if (u < 0x80) return (u >= 'A' && u <= 'Z') ? static_cast<char16_t>(u + 0x20) : u;
    const bool even = (u & 1) == 0;
    if (u >= 0x00C0 && u <= 0x00DE && u != 0x00D7) return static_cast<char16_t>(u + 0x20);
    // In these blocks capitals are even and the small letter follows, as in U+0104 to U+0105. From
    // U+0179 to U+017D the parity is reversed, hence the separate odd rule.
    if (even && u >= 0x0100 && u <= 0x0176 && !(u >= 0x0130 && u <= 0x0149)) return static_cast<char16_t>(u + 1);
    if (!even && u >= 0x0179 && u <= 0x017D) return static_cast<char16_t>(u + 1);
    if (u >= 0x0400 && u <= 0x040F) return static_cast<char16_t>(u + 0x50);
    if (u >= 0x0410 && u <= 0x042F) return static_cast<char16_t>(u + 0x20);
    if (even && u >= 0x0460 && u <= 0x04FE && !(u >= 0x0482 && u <= 0x0489) && !(u >= 0x04C0 && u <= 0x04CF))
        return static_cast<char16_t>(u + 1);
    if (u >= 0x0391 && u <= 0x03AA) return static_cast<char16_t>(u + 0x20);
    if (even && u >= 0x0500 && u <= 0x052E) return static_cast<char16_t>(u + 1);
    return lookupCaseException(lowerCaseExceptions, u);
}

char16_t utf16ToUpper(char16_t u) {
    if (u < 0x80) return (u >= 'a' && u <= 'z') ? static_cast<char16_t>(u - 0x20) : u;
    const bool odd = (u & 1) != 0;
    // U+00F7 is the division sign, not a letter. U+00FF lies outside the range because its capital
    // is U+0178, not U+00DF.
    if (u >= 0x00E0 && u <= 0x00FE && u != 0x00F7) return static_cast<char16_t>(u - 0x20);
    if (odd && u >= 0x0101 && u <= 0x0177 && !(u >= 0x0130 && u <= 0x0149)) return static_cast<char16_t>(u - 1);
    if (!odd && u >= 0x017A && u <= 0x017E) return static_cast<char16_t>(u - 1);
    if (u >= 0x0450 && u <= 0x045F) return static_cast<char16_t>(u - 0x50);
    if (u >= 0x0430 && u <= 0x044F) return static_cast<char16_t>(u - 0x20);
    if (odd && u >= 0x0461 && u <= 0x04FF && !(u >= 0x0482 && u <= 0x0489) && !(u >= 0x04C0 && u <= 0x04CF))
        return static_cast<char16_t>(u - 1);
    // Final sigma U+03C2 is held back because subtracting 0x20 would give U+03A2, which is not a
    // letter.
    if (u >= 0x03B1 && u <= 0x03CA && u != 0x03C2) return static_cast<char16_t>(u - 0x20);
    if (odd && u >= 0x0501 && u <= 0x052F) return static_cast<char16_t>(u - 1);
    return lookupCaseException(upperCaseExceptions, u);
}

const char16_t *utf16FindNoCase(const char16_t *haystack, uint32_t haystackCount, const char16_t *needle,
                                uint32_t needleCount) {
    if (!haystack || !needle || haystackCount == 0 || needleCount == 0 || needleCount > haystackCount) return nullptr;
    // Lowered once, so most start positions can be rejected with a single mapping. Since the
    // mapping is one unit to one unit, a match spans exactly needleCount units of the haystack.
    const char16_t first = utf16ToLower(needle[0]);
    for (uint32_t start = 0; start + needleCount <= haystackCount; ++start) {
        if (utf16ToLower(haystack[start]) != first) continue;
        uint32_t k = 1;
        while (k < needleCount && utf16ToLower(haystack[start + k]) == utf16ToLower(needle[k]))
            ++k;
        if (k == needleCount) return haystack + start;
    }
    return nullptr;
}

} // namespace sarvik
