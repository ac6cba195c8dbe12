/*
 * Converts bytes to and from four text forms: Base32, Base58, Ascii85 and a base-43 form called
 * eda. Base32, Ascii85 and eda work on small fixed groups, while Base58 treats the whole input as
 * one big number and so needs working blocks sized in advance. Encoders send their characters
 * through a ChunkWriter, whose final flush delivers what is still buffered and gives the result.
 * The Base32, Base58 and Ascii85 decoders build the bytes aside and append them to the caller's
 * buffer only when the whole text has proved valid.
 */
#include "sdk/codecs/radixcodecs.h"

#include <cstring>
#include <memory>

#include "sdk/core/bytearray.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

using ByteBlock = std::unique_ptr<uint8_t, void (*)(void *)>;

// Gives an empty block when n passes 32 bits or memory runs out, so callers test the block before
// use. The deleter is deleteArray because the bytes come from newByteArray.
ByteBlock newZeroedByteBlock(uint64_t n) {
    uint8_t *p = n <= 0xFFFFFFFFu ? newByteArray(static_cast<size_t>(n)) : nullptr;
    if (p) std::memset(p, 0, static_cast<size_t>(n));
    return ByteBlock(p, deleteArray);
}

// The big-endian value of a group of `size` bytes of which the first n are present, zero-padded.
uint64_t paddedGroup(const uint8_t *p, uint32_t n, uint32_t size) {
    // The missing bytes count as zeros at the low end, so the encoders can take digits from the
    // top as in a full group: the single byte 66 in a group of five gives 6600000000 in hex.
    uint64_t group = 0;
    for (uint32_t k = 0; k < size; ++k)
        group = group << 8 | (k < n ? p[k] : 0);
    return group;
}

// ---- Base32 ----

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// The digits are 0 to 31, so both markers lie outside them and cannot be mistaken for data.
constexpr uint8_t kBase32Pad = 32;
constexpr uint8_t kNotBase32 = 255;

uint8_t base32Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return static_cast<uint8_t>(c - 'A');
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 'a');
    if (c >= '2' && c <= '7') return static_cast<uint8_t>(c - '2' + 26);
    return c == '=' ? kBase32Pad : kNotBase32;
}

// Bytes carried by a group of eight whose first `data` characters are not padding.
int base32GroupBytes(int data) {
    // Each character carries five bits and only whole bytes count: 7 characters hold 35 bits,
    // hence 4 bytes. Encoding never leaves 1, 3 or 6 characters, and a group of nothing but
    // padding is refused with them.
    switch (data) {
    case 8:
        return 5;
    case 7:
        return 4;
    case 5:
        return 3;
    case 4:
        return 2;
    case 2:
        return 1;
    default:
        return -1;
    }
}

// ---- Base58 ----

constexpr char kBase58Alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Base58 is a base conversion, quadratic in its length; real uses are keys and addresses, so
// longer input is refused rather than left to cost minutes.
constexpr size_t kBase58MaxInput = 64 * 1024;

int base58Value(uint8_t c) {
    // strchr also finds the terminating NUL, so a zero byte has to be turned away first.
    const char *p = c ? std::strchr(kBase58Alphabet, c) : nullptr;
    return p ? static_cast<int>(p - kBase58Alphabet) : -1;
}

// ---- Ascii85 ----

constexpr uint32_t kAscii85FourDigitLimit = 50529027; // times 85 is exactly 2^32 - 1

bool isAscii85Char(uint8_t c) {
    return (c >= '!' && c <= 'u') || c == 'z' || isWhite(c);
}

// The value of five base-85 digits; false with the message for the group kind when it passes 32 bits.
bool ascii85GroupValue(const uint8_t *digits, bool finalGroup, uint32_t *value, LogBase &log) {
    // The digits are values 0 to 84, not characters. Four of them reach at most 85^4 - 1 =
    // 52,200,624, so this loop cannot wrap; only the multiplication and addition for the fifth
    // digit can.
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v = v * 85 + digits[k];
    if (v > kAscii85FourDigitLimit) {
        log.logError(finalGroup ? "Invalid ascii85 input in final chunk: integer overflow."
                                : "Invalid ascii85 input: integer overflow.");
        return false;
    }
    v *= 85;
    // Compares with the room left before adding, as the sum itself could wrap. When the first four
    // digits stand exactly at the limit, only a last digit of 0 passes.
    if (digits[4] > 0xFFFFFFFFu - v) {
        log.logError(finalGroup ? "Invalid ascii85 input in final chunk: integer overflow.."
                                : "Invalid ascii85 input: integer overflow..");
        return false;
    }
    *value = v + digits[4];
    return true;
}

// ---- eda ----

constexpr char kEdaAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ(),-./=";

// Never reports an error: a character outside the range '(' to 'Z' counts as 36, the place of '(',
// and one inside it but not in the alphabet, such as ':', counts as 0.
uint32_t edaValue(uint8_t c) {
    if (c < '(' || c > 'Z') return 36;
    const char *p = std::strchr(kEdaAlphabet, c);
    return p ? static_cast<uint32_t>(p - kEdaAlphabet) : 0;
}

} // namespace

bool encodeBase32(const void *bytes, uint32_t count, StringBuffer &out) {
    if (!bytes || count == 0) return true;
    // Indexed by the bytes in the group: one byte needs 2 characters, since 8 bits do not fit in
    // 5, and the other places are filled with '='. The byte 66 (hex) splits into 01100 and 11000,
    // giving "MY======".
    static constexpr int kCharsFor[6] = {0, 2, 4, 5, 7, 8};
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    ChunkWriter<StringBuffer, 400> writer(out);
    for (uint32_t i = 0; i < count; i += 5) {
        const uint32_t n = count - i < 5 ? count - i : 5;
        const uint64_t group = paddedGroup(p + i, n, 5);
        uint8_t *w = writer.reserve(8);
        for (int k = 0; k < 8; ++k)
            w[k] = static_cast<uint8_t>(k < kCharsFor[n] ? kBase32Alphabet[(group >> (35 - 5 * k)) & 31] : '=');
        writer.commit(8);
    }
    return writer.flush();
}

bool decodeBase32(const char *text, DataBuffer &out) {
    if (!text || !*text) return true;
    // The characters without blanks, padded to whole groups of eight.
    StringBuffer clean;
    for (const char *c = text; *c; ++c) {
        if (!isWhite(static_cast<uint8_t>(*c)) && !clean.appendChar(*c)) return false;
    }
    // Text written without its padding is accepted this way. A length that no encoding produces is
    // completed too, but base32GroupBytes then refuses it.
    while (clean.getSize() % 8 != 0) {
        if (!clean.appendChar('=')) return false;
    }
    const uint8_t *s = reinterpret_cast<const uint8_t *>(clean.getString());
    DataBuffer decoded;
    for (uint32_t g = 0; g < clean.getSize(); g += 8) {
        uint8_t v[8];
        int data = 0;
        for (int k = 0; k < 8; ++k) {
            v[k] = base32Value(s[g + k]);
            // data equals k only while no padding has been seen in the group, so a data character
            // after '=' fails here.
            if (v[k] == kNotBase32 || (v[k] != kBase32Pad && data != k))
                return false; // not Base32, or data after padding
            if (v[k] != kBase32Pad) ++data;
        }
        const int keep = base32GroupBytes(data);
        if (keep < 0) return false;
        // The pad marker 32 has a bit above the five of a digit and would spill into the
        // neighbouring bytes.
        for (int k = data; k < 8; ++k)
            v[k] = 0;
        // Packs eight five-bit digits into five bytes. "MY" has the digits 12 and 24, so the first
        // byte is 12 << 3 | 24 >> 2 = 66 in hex, and keep is 1.
        const uint8_t group[5] = {
            static_cast<uint8_t>(v[0] << 3 | v[1] >> 2), static_cast<uint8_t>(v[1] << 6 | v[2] << 1 | v[3] >> 4),
            static_cast<uint8_t>(v[3] << 4 | v[4] >> 1), static_cast<uint8_t>(v[4] << 7 | v[5] << 2 | v[6] >> 3),
            static_cast<uint8_t>(v[6] << 5 | v[7]),
        };
        if (!decoded.append(group, static_cast<size_t>(keep))) return false;
    }
    return out.appendDb(decoded);
}

bool encodeBase58(const void *bytes, uint32_t count, StringBuffer &out, LogBase &log) {
    if (!bytes || count == 0) return true;
    if (count > kBase58MaxInput) {
        log.logError("base58 encode: input too long");
        log.logDataUint("numBytes", count);
        return false;
    }
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // Leading zero bytes add nothing to the number and would be lost, so they are counted here and
    // written as one '1' each.
    uint32_t zeros = 0;
    while (zeros < count && p[zeros] == 0)
        ++zeros;
    // A byte needs log(256) / log(58), about 1.366, digits; 1.38 and the extra one leave room for
    // rounding. Input of zeros alone gives a size of 1, whose single zero digit is skipped later.
    const uint64_t size = static_cast<uint64_t>(count - zeros) * 138 / 100 + 1;
    ByteBlock digits = newZeroedByteBlock(size);
    if (!digits) {
        log.logError("base58 encode: out of memory");
        return false;
    }
    uint8_t *d = digits.get();
    // Repeated multiply-and-add: each byte scales the digits by 256 and adds itself.
    uint64_t high = size - 1;
    for (uint32_t i = zeros; i < count; ++i) {
        uint32_t carry = p[i];
        uint64_t j = size - 1;
        for (;; --j) {
            // Digits up to high are still zero, so the pass may stop there once nothing is
            // carried. Without the test on j, a zero byte would stop at once and leave the number
            // unscaled. For the bytes 01 00 the digits go from 1 to 4, 24, which is "5R".
            if (j <= high && carry == 0) break;
            carry += 256u * d[j];
            d[j] = static_cast<uint8_t>(carry % 58);
            carry /= 58;
            if (j == 0) break;
        }
        high = j;
    }
    uint64_t first = 0;
    while (first < size && d[first] == 0)
        ++first;
    // The estimate may leave zero digits in front. They are skipped, as written out they would
    // read as extra leading zero bytes.
    if (!out.appendCharN('1', zeros) || !out.ensureRoom(static_cast<size_t>(size - first))) return false;
    ChunkWriter<StringBuffer, 256> writer(out);
    for (uint64_t k = first; k < size; ++k)
        writer.put(static_cast<uint8_t>(kBase58Alphabet[d[k]]));
    return writer.flush();
}

// On entry *size is the capacity of buffer, on success the length of the result, which lies at the
// end of the buffer and not at its start. *size is left alone on failure.
bool decodeBase58ToBuffer(const char *text, uint8_t *buffer, uint32_t *size, LogBase &log) {
    if (!text || !buffer || !size) return false;
    const uint32_t capacity = *size;
    const uint32_t words = (capacity + 3) / 4;
    const uint32_t bytesInTopWord = capacity % 4;
    // When the capacity is not a multiple of four, the top word may use only its low bytes: a
    // capacity of 5 takes two words and a mask of FFFFFF00 for the first.
    const uint32_t topMask = bytesInTopWord ? 0xFFFFFFFFu << (bytesInTopWord * 8) : 0;
    ByteBlock block = newZeroedByteBlock(static_cast<uint64_t>(words) * 4);
    // A capacity of 0 needs no words, so an empty block is an error only when some were asked for.
    if (!block && words) {
        log.logError("base58 decode: out of memory");
        return false;
    }
    uint32_t *value = reinterpret_cast<uint32_t *>(block.get());

    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    uint32_t ones = 0;
    while (s[ones] == '1')
        ++ones;
    for (const uint8_t *c = s + ones; *c; ++c) {
        if (*c & 0x80) {
            log.logError("base58 decode error 1");
            return false;
        }
        const int digit = base58Value(*c);
        if (digit < 0) {
            log.logError("base58 decode error 2");
            return false;
        }
        uint64_t carry = static_cast<uint64_t>(digit);
        // Multiplies the number by 58 and adds the digit, from the lowest word, which is the last,
        // up to value[0]. A carry left after the loop means the number has outgrown the words.
        for (uint32_t j = words; j-- > 0;) {
            const uint64_t t = static_cast<uint64_t>(value[j]) * 58 + carry;
            carry = t >> 32;
            value[j] = static_cast<uint32_t>(t);
        }
        if (carry) {
            log.logError("base58 decode error 3");
            return false;
        }
        if (words && (value[0] & topMask)) {
            log.logError("base58 decode error 4");
            return false;
        }
    }
    // The words big-endian, the top word cut to the bytes that fit the buffer.
    uint8_t *w = buffer;
    for (uint32_t j = 0; j < words; ++j) {
        for (int k = (j == 0 && bytesInTopWord) ? static_cast<int>(bytesInTopWord) : 4; k > 0; --k)
            *w++ = static_cast<uint8_t>(value[j] >> (8 * (k - 1)));
    }
    uint32_t leadingZeros = 0;
    while (leadingZeros < capacity && buffer[leadingZeros] == 0)
        ++leadingZeros;
    // The value's own bytes plus one zero byte per leading '1'. Those zeros are already in the
    // buffer just before the value, provided the capacity has room for them.
    const uint64_t length = static_cast<uint64_t>(capacity - leadingZeros) + ones;
    if (length > capacity) {
        log.logError("base58 decode error 4");
        return false;
    }
    *size = static_cast<uint32_t>(length);
    return true;
}

bool decodeBase58(const char *text, DataBuffer &out, LogBase &log) {
    if (!text || !*text) return true;
    const size_t textLen = std::strlen(text);
    if (textLen > kBase58MaxInput) {
        log.logError("base58 decode: input too long");
        log.logDataInt64("numChars", static_cast<int64_t>(textLen));
        return false;
    }
    size_t ones = 0;
    while (text[ones] == '1')
        ++ones;
    // log(58) / log(256) < 0.733: room for the value, plus one zero byte per leading '1'.
    const uint64_t capacity = static_cast<uint64_t>(textLen - ones) * 733 / 1000 + 1 + ones;
    ByteBlock buffer = newZeroedByteBlock(capacity);
    if (!buffer) {
        log.logError("base58 decode: out of memory");
        return false;
    }
    uint32_t size = static_cast<uint32_t>(capacity);
    if (!decodeBase58ToBuffer(text, buffer.get(), &size, log)) return false;
    // Takes the tail of the buffer, where the value and its zero bytes lie. For "5R" the capacity
    // is 2 * 733 / 1000 + 1 = 2 and both bytes, 01 00, are used.
    return out.append(buffer.get() + (capacity - size), size);
}

bool encodeAscii85(const void *bytes, uint32_t count, StringBuffer &out) {
    if (!bytes || count == 0) return true;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    ChunkWriter<StringBuffer, 256> writer(out);
    for (uint32_t i = 0; i < count; i += 4) {
        const uint32_t n = count - i < 4 ? count - i : 4;
        uint32_t v = static_cast<uint32_t>(paddedGroup(p + i, n, 4));
        // Only a full group may shrink to 'z', because 'z' decodes to four bytes and a shorter
        // zero group would grow.
        if (n == 4 && v == 0) {
            writer.put('z');
            continue;
        }
        uint8_t digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = static_cast<uint8_t>('!' + v % 85);
            v /= 85;
        }
        // A short group of n bytes keeps its first n + 1 digits, which is enough to restore it:
        // the byte 41 (hex) alone becomes "5l".
        std::memcpy(writer.reserve(5), digits, n + 1);
        writer.commit(n + 1);
    }
    return writer.flush();
}

bool decodeAscii85(const StringBuffer &text, DataBuffer &out, LogBase &log) {
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text.getString());
    const uint8_t *end = s + text.getSize();
    while (s < end && isWhite(*s))
        ++s;
    if (end - s >= 2 && s[0] == '<' && s[1] == '~') s += 2;
    // The text ends at the first "~>" and whatever follows is ignored. A '~' anywhere else fails
    // the alphabet check below.
    for (const uint8_t *c = s; c < end; ++c) {
        if (c + 1 < end && c[0] == '~' && c[1] == '>') {
            end = c;
            break;
        }
    }
    // Checking everything first means that, once blanks and 'z' are set aside, subtracting '!'
    // below gives a digit from 0 to 84.
    for (const uint8_t *c = s; c < end; ++c) {
        if (!isAscii85Char(*c)) {
            log.logError("Invalid ascii85 input: char not in ascii85 alphabet.");
            return false;
        }
    }

    DataBuffer decoded;
    ChunkWriter<DataBuffer, 256> writer(decoded);
    uint8_t digits[5];
    int collected = 0;
    for (const uint8_t *c = s; c < end; ++c) {
        if (isWhite(*c)) continue;
        if (*c == 'z') {
            if (collected != 0) {
                log.logError("Invalid ascii85 input: z inside a group.");
                return false;
            }
            std::memset(writer.reserve(4), 0, 4);
            writer.commit(4);
            continue;
        }
        digits[collected++] = static_cast<uint8_t>(*c - '!');
        if (collected < 5) continue;
        uint32_t v = 0;
        if (!ascii85GroupValue(digits, false, &v, log)) return false;
        uint8_t *w = writer.reserve(4);
        for (int k = 0; k < 4; ++k)
            w[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
        writer.commit(4);
        collected = 0;
    }
    if (collected > 0) {
        // The missing digits take the highest value, since the encoder cut the low ones off and
        // filling with zeros could leave the last byte one too small. "5l" becomes 20, 75, 84, 84,
        // 84, whose top byte is 41 in hex.
        for (int k = collected; k < 5; ++k)
            digits[k] = 84;
        uint32_t v = 0;
        if (!ascii85GroupValue(digits, true, &v, log)) return false;
        // n characters give n - 1 bytes, so a single character left over adds none.
        for (int k = 0; k < collected - 1; ++k)
            writer.put(static_cast<uint8_t>(v >> (24 - 8 * k)));
    }
    // The flush has to come first, or the last bytes would still be in the writer when decoded is
    // appended.
    return writer.flush() && out.appendDb(decoded);
}

bool encodeEda(const void *bytes, uint32_t count, StringBuffer &out) {
    if (!bytes || count == 0) return true;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    ChunkWriter<StringBuffer, 256> writer(out);
    uint32_t i = 0;
    for (; i + 2 <= count; i += 2) {
        // Two bytes form one number written as three base-43 digits, 1849 being 43 squared. The
        // bytes 41 42 (hex) are 16706 = 9 * 1849 + 1 * 43 + 22, which gives "91M".
        const uint32_t v = static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
        uint8_t *w = writer.reserve(3);
        w[0] = static_cast<uint8_t>(kEdaAlphabet[v / 1849]);
        w[1] = static_cast<uint8_t>(kEdaAlphabet[(v % 1849) / 43]);
        w[2] = static_cast<uint8_t>(kEdaAlphabet[v % 43]);
        writer.commit(3);
    }
    // An odd last byte takes two characters, as 255 / 43 is only 5. The decoder knows it by the
    // two characters left over.
    if (i < count) {
        writer.put(static_cast<uint8_t>(kEdaAlphabet[p[i] / 43]));
        writer.put(static_cast<uint8_t>(kEdaAlphabet[p[i] % 43]));
    }
    return writer.flush();
}

bool decodeEda(const char *text, uint32_t count, DataBuffer &out) {
    if (!text) return true;
    const uint8_t *s = reinterpret_cast<const uint8_t *>(text);
    ChunkWriter<DataBuffer, 256> writer(out);
    uint32_t i = 0;
    // i never passes count, so the unsigned difference cannot wrap, whereas i + 3 <= count could
    // for a count near the 32-bit limit.
    for (; count - i >= 3; i += 3) {
        const uint32_t v = edaValue(s[i]) * 1849 + edaValue(s[i + 1]) * 43 + edaValue(s[i + 2]);
        writer.put(static_cast<uint8_t>(v >> 8));
        writer.put(static_cast<uint8_t>(v));
    }
    if (count - i == 2) writer.put(static_cast<uint8_t>(edaValue(s[i]) * 43 + edaValue(s[i + 1])));
    writer.flush();
    return true;
}

} // namespace sarvik
