#include "sdk/codecs/gsm7.h"

#include "sdk/codecs/unicode.h"
#include "sdk/core/chunkwriter.h"

namespace sarvik {

namespace {

constexpr uint8_t kEscape = 0x1B;
constexpr char16_t kNone = 0xFFFF;

// The default alphabet; the escape code has no character of its own.
constexpr char16_t kGsmBasic[128] = {
    0x0040, 0x00A3, 0x0024, 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC, // 00
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5, // 08
    0x0394, 0x005F, 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8, // 10
    0x03A3, 0x0398, 0x039E, kNone,  0x00C6, 0x00E6, 0x00DF, 0x00C9, // 18
    0x0020, 0x0021, 0x0022, 0x0023, 0x00A4, 0x0025, 0x0026, 0x0027, // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, // 28
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, // 38
    0x00A1, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, // 48
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, // 50
    0x0058, 0x0059, 0x005A, 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7, // 58
    0x00BF, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, // 68
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077, // 70
    0x0078, 0x0079, 0x007A, 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0, // 78
};

struct Pair {
    uint8_t code;
    char16_t ch;
};

// The single-shift extension table: the code after 0x1B and its character.
constexpr Pair kGsmExtension[] = {
    {0x0A, 0x000C}, {0x14, 0x005E}, {0x28, 0x007B}, {0x29, 0x007D}, {0x2F, 0x005C},
    {0x3C, 0x005B}, {0x3D, 0x007E}, {0x3E, 0x005D}, {0x40, 0x007C}, {0x65, 0x20AC},
};

// Latin-1 letters outside the alphabet and the letter they are written as.
constexpr Pair kLatin1Nearest[] = {
    {0x41, 0xC0}, {0x41, 0xC1}, {0x41, 0xC2}, {0x41, 0xC3}, {0x45, 0xC8}, {0x45, 0xCA}, {0x45, 0xCB}, {0x49, 0xCC},
    {0x49, 0xCD}, {0x49, 0xCE}, {0x49, 0xCF}, {0x44, 0xD0}, {0x4F, 0xD2}, {0x4F, 0xD3}, {0x4F, 0xD4}, {0x4F, 0xD5},
    {0x59, 0xD7}, {0x55, 0xD9}, {0x55, 0xDA}, {0x55, 0xDB}, {0x59, 0xDD}, {0x63, 0xDE}, {0x61, 0xE1}, {0x61, 0xE2},
    {0x61, 0xE3}, {0x63, 0xE7}, {0x65, 0xEA}, {0x65, 0xEB}, {0x69, 0xED}, {0x69, 0xEE}, {0x69, 0xEF}, {0x6F, 0xF0},
    {0x6F, 0xF3}, {0x6F, 0xF4}, {0x6F, 0xF5}, {0x75, 0xFA}, {0x75, 0xFB}, {0x79, 0xFD}, {0x79, 0xFF},
};

// Reverse map of U+0000-U+00FF: a basic code, 0x1Bxx for an extension code, or kNone.
struct Latin1ToGsm {
    char16_t code[256];
    constexpr Latin1ToGsm() : code() {
        for (auto &c : code)
            c = kNone;
        for (const Pair &p : kLatin1Nearest)
            code[p.ch] = p.code;
        for (const Pair &p : kGsmExtension) {
            if (p.ch < 0x100) code[p.ch] = static_cast<char16_t>(kEscape << 8 | p.code);
        }
        for (int g = 0; g < 128; ++g) {
            if (kGsmBasic[g] < 0x100) code[kGsmBasic[g]] = static_cast<char16_t>(g);
        }
    }
};
constexpr Latin1ToGsm kLatin1ToGsm;

// The GSM code (or 0x1Bxx) of a character, kNone when the alphabet cannot write it.
char16_t gsmCodeOf(char16_t ch) {
    if (ch < 0x100) return kLatin1ToGsm.code[ch];
    for (int g = 0; g < 128; ++g) {
        if (kGsmBasic[g] == ch) return static_cast<char16_t>(g);
    }
    return ch == 0x20AC ? static_cast<char16_t>(kEscape << 8 | 0x65) : kNone;
}

// The character one sequence at text[i] stands for, where it is one this alphabet knows of (the
// two-byte Latin-1 and Greek forms and the euro sign); 0 and no length otherwise.
char16_t candidateChar(const uint8_t *text, uint32_t n, uint32_t i, uint32_t *length) {
    const uint8_t lead = text[i];
    if ((lead == 0xC2 || lead == 0xC3 || lead == 0xCE) && i + 1 < n && (text[i + 1] & 0xC0) == 0x80) {
        *length = 2;
        return static_cast<char16_t>((lead & 0x1F) << 6 | (text[i + 1] & 0x3F));
    }
    if (lead == 0xE2 && i + 2 < n && text[i + 1] == 0x82 && text[i + 2] == 0xAC) {
        *length = 3;
        return 0x20AC;
    }
    *length = 0;
    return 0;
}

} // namespace

bool gsm7ToUtf8(const uint8_t *bytes, uint32_t n, DataBuffer &out, LogBase &) {
    if (!bytes) return true;
    ChunkWriter<DataBuffer, 200> writer(out);
    for (uint32_t i = 0; i < n; ++i) {
        char16_t ch = kNone;
        if (bytes[i] == kEscape) {
            if (++i == n) break;
            for (const Pair &p : kGsmExtension) {
                if (p.code == bytes[i]) ch = p.ch;
            }
        } else if (bytes[i] < 0x80) {
            ch = kGsmBasic[bytes[i]];
        }
        if (ch == kNone) continue;
        uint32_t len = 0;
        encodeUtf8Char(ch, writer.reserve(4), &len);
        writer.commit(len);
    }
    return writer.flush();
}

bool utf8ToGsm7(const uint8_t *text, uint32_t n, DataBuffer &out) {
    if (!text) return true;
    ChunkWriter<DataBuffer, 200> writer(out);
    uint32_t i = 0;
    while (i < n) {
        uint32_t length = 1;
        char16_t ch = text[i];
        if (ch >= 0x80) {
            ch = candidateChar(text, n, i, &length);
            if (length == 0) {
                // Not a character of the alphabet: only the lead byte goes, the rest is read anew.
                ++i;
                continue;
            }
        }
        const char16_t code = gsmCodeOf(ch);
        if (code == kNone) {
            // A character the alphabet cannot write is dropped one byte at a time.
            ++i;
            continue;
        }
        if (code > 0xFF) writer.put(kEscape);
        writer.put(static_cast<uint8_t>(code));
        i += length;
    }
    return writer.flush();
}

} // namespace sarvik
