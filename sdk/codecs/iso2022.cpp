// ISO-2022-KR (RFC 1557) and ISO-2022-JP (RFC 1468) through their code pages 949 and 932.
#include "sdk/codecs/iso2022.h"

#include <array>

#include "sdk/core/chunkwriter.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kSo = 0x0E;
constexpr uint8_t kSi = 0x0F;
// The converters write their output through a buffer of this many bytes.
constexpr uint32_t kIso2022Chunk = 200;

// ---- Korean ----

bool isKsX1001Byte(uint8_t b) {
    return b >= 0xA1 && b <= 0xFE;
}

// ---- Japanese ----

enum class JisMode { Ascii, Jis0208, HalfWidth };

// The standard JIS X 0208 <-> Shift_JIS arithmetic.
void jisToShiftJis(uint8_t j1, uint8_t j2, uint8_t &s1, uint8_t &s2) {
    s1 = static_cast<uint8_t>((j1 + 1) / 2 + (j1 < 0x5F ? 0x70 : 0xB0));
    if (j1 & 1)
        s2 = static_cast<uint8_t>(j2 + (j2 < 0x60 ? 0x1F : 0x20));
    else
        s2 = static_cast<uint8_t>(j2 + 0x7E);
}

void shiftJisToJis(uint8_t s1, uint8_t s2, uint8_t &j1, uint8_t &j2) {
    int row = 2 * (s1 - (s1 >= 0xE0 ? 0xB0 : 0x70)) - 1;
    if (s2 >= 0x9F) ++row;
    j1 = static_cast<uint8_t>(row);
    j2 = static_cast<uint8_t>(s2 <= 0x7F ? s2 - 0x1F : (s2 <= 0x9E ? s2 - 0x20 : s2 - 0x7E));
}

// JIS rows 0x79-0x7C (the NEC-selected IBM extensions) as the IBM extension codes of code page 932.
constexpr uint32_t kIbmRows = 4 * 94;
constexpr std::array<uint16_t, kIbmRows> makeIbmExtensionTable() {
    std::array<uint16_t, kIbmRows> t{};
    // 0x7921-0x7C6E hold FA5C onward in Shift_JIS order (trail bytes 0x40-0x7E and 0x80-0xFC).
    uint16_t code = 0xFA5C;
    const uint32_t run = 3 * 94 + (0x6E - 0x21 + 1);
    for (uint32_t i = 0; i < run; ++i) {
        t[i] = code;
        uint8_t lead = static_cast<uint8_t>(code >> 8), trail = static_cast<uint8_t>(code);
        if (trail == 0xFC) {
            ++lead;
            trail = 0x40;
        } else {
            trail = static_cast<uint8_t>(trail == 0x7E ? 0x80 : trail + 1);
        }
        code = static_cast<uint16_t>(lead << 8 | trail);
    }
    const uint32_t row7c = 3 * 94;
    t[row7c + 0x6F - 0x21] = 0x8145; // two positions without a character
    t[row7c + 0x70 - 0x21] = 0x8145;
    for (uint32_t k = 0; k < 10; ++k)
        t[row7c + 0x71 - 0x21 + k] = static_cast<uint16_t>(0xFA40 + k);
    t[row7c + 0x7B - 0x21] = 0x81CA;
    for (uint32_t k = 0; k < 3; ++k)
        t[row7c + 0x7C - 0x21 + k] = static_cast<uint16_t>(0xFA55 + k);
    return t;
}

constexpr std::array<uint16_t, kIbmRows> kIbmExtension = makeIbmExtensionTable();

// The IBM extension codes FA4A-FA54 and FA58-FA5B have no row 0x79-0x7C position: they are the
// same characters as these code page 932 codes, whose JIS form is written instead.
uint16_t ibmDuplicate(uint16_t code) {
    if (code >= 0xFA4A && code <= 0xFA53) return static_cast<uint16_t>(0x8754 + (code - 0xFA4A));
    switch (code) {
    case 0xFA54:
        return 0x81CA;
    case 0xFA58:
        return 0x878A;
    case 0xFA59:
        return 0x8782;
    case 0xFA5A:
        return 0x8784;
    case 0xFA5B:
        return 0x81E6;
    default:
        return 0;
    }
}

// The JIS position of an IBM extension code (lead 0xFA-0xFC) in rows 0x79-0x7C; false when it has none.
bool ibmExtensionToJis(uint16_t code, uint8_t &j1, uint8_t &j2) {
    for (uint32_t i = 0; i < kIbmRows; ++i) {
        if (kIbmExtension[i] == code) {
            j1 = static_cast<uint8_t>(0x79 + i / 94);
            j2 = static_cast<uint8_t>(0x21 + i % 94);
            return true;
        }
    }
    return false;
}

// Full-width Shift_JIS codes of the half-width katakana 0xA1-0xDF (NFKC of each, the voicing marks
// as the spacing U+309B and U+309C).
constexpr uint16_t kFullWidthKana[63] = {
    0x8142, 0x8175, 0x8176, 0x8141, 0x8145, 0x8392, 0x8340, 0x8342, 0x8344, 0x8346, 0x8348, 0x8383, 0x8385,
    0x8387, 0x8362, 0x815B, 0x8341, 0x8343, 0x8345, 0x8347, 0x8349, 0x834A, 0x834C, 0x834E, 0x8350, 0x8352,
    0x8354, 0x8356, 0x8358, 0x835A, 0x835C, 0x835E, 0x8360, 0x8363, 0x8365, 0x8367, 0x8369, 0x836A, 0x836B,
    0x836C, 0x836D, 0x836E, 0x8371, 0x8374, 0x8377, 0x837A, 0x837D, 0x837E, 0x8380, 0x8381, 0x8382, 0x8384,
    0x8386, 0x8388, 0x8389, 0x838A, 0x838B, 0x838C, 0x838D, 0x838F, 0x8393, 0x814A, 0x814B,
};

// Reads the escape sequence at data[i] (an ESC) and updates the mode. Returns the index behind
// what it consumed, or n when the sequence is cut short by the end of the data.
uint32_t readEscape(const uint8_t *data, uint32_t n, uint32_t i, JisMode &mode) {
    while (i < n && data[i] == kEsc)
        ++i; // repeated ESCs collapse into one
    if (i >= n) return n;
    const uint8_t intro = data[i];
    if (intro != '$' && intro != '(') return i + 1; // ESC and that byte dropped
    if (i + 1 >= n) return n;
    const uint8_t final = data[i + 1];
    if (intro == '$' && (final == '@' || final == 'B')) mode = JisMode::Jis0208;
    if (intro == '(' && (final == 'B' || final == 'J')) mode = JisMode::Ascii;
    if (intro == '(' && final == 'I') mode = JisMode::HalfWidth;
    return i + 2;
}

// The control bytes every mode obeys; true when b was one of them (CR and LF are then still to be
// written).
bool applyControl(uint8_t b, JisMode &mode) {
    if (b == '\r' || b == '\n' || b == kSi) {
        mode = JisMode::Ascii;
        return b == kSi;
    }
    if (b == kSo) {
        mode = JisMode::HalfWidth;
        return true;
    }
    return false;
}

// ISO-2022-JP output: the designations are written only when the mode changes.
template <class Writer> class JisWriter {
public:
    explicit JisWriter(Writer &w) : m_w(w) {}
    void toJis0208() {
        if (m_jis) return;
        put3(kEsc, '$', 'B');
        m_jis = true;
    }
    void toAscii() {
        if (!m_jis) return;
        put3(kEsc, '(', 'B');
        m_jis = false;
    }
    bool inJis() const { return m_jis; }
    void pair(uint8_t a, uint8_t b) {
        m_w.put(a);
        m_w.put(b);
    }
    void put(uint8_t b) { m_w.put(b); }

private:
    void put3(uint8_t a, uint8_t b, uint8_t c) {
        m_w.put(a);
        m_w.put(b);
        m_w.put(c);
    }
    Writer &m_w;
    bool m_jis = false;
};

} // namespace

// ---- Korean ----

void Korean::iso2022ToKsc(const uint8_t *data, uint32_t n, DataBuffer &out) {
    if (!data) return;
    ChunkWriter<DataBuffer, kIso2022Chunk> w(out);
    bool shifted = false;
    uint32_t i = 0;
    while (i < n) {
        const uint8_t b = data[i];
        if (b == kEsc) {
            if (n - i >= 4 && data[i + 1] == '$' && data[i + 2] == ')' && data[i + 3] == 'C') {
                shifted = false;
                i += 4;
            } else {
                ++i;
            }
        } else if (b == kSo || b == kSi) {
            shifted = b == kSo;
            ++i;
        } else if (shifted) {
            if (n - i < 2) break;
            w.put(static_cast<uint8_t>(b + 0x80));
            w.put(static_cast<uint8_t>(data[i + 1] + 0x80));
            i += 2;
        } else {
            w.put(b);
            ++i;
        }
    }
}

bool Korean::kscToIso2022(const uint8_t *data, uint32_t n, DataBuffer &out) {
    if (!data || n == 0) return true;
    ChunkWriter<DataBuffer, kIso2022Chunk> w(out);
    for (uint8_t b : {kEsc, uint8_t('$'), uint8_t(')'), uint8_t('C')})
        w.put(b);
    bool shifted = false;
    bool complete = true;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (b < 0x80) {
            if (shifted) w.put(kSi);
            shifted = false;
            w.put(b);
            continue;
        }
        if (i + 1 >= n) break;
        const uint8_t trail = data[++i];
        // Only KS X 1001 has a 7-bit form; the other characters of 949 cannot be written.
        if (!isKsX1001Byte(b) || !isKsX1001Byte(trail)) {
            complete = false;
            continue;
        }
        if (!shifted) w.put(kSo);
        shifted = true;
        w.put(static_cast<uint8_t>(b - 0x80));
        w.put(static_cast<uint8_t>(trail - 0x80));
    }
    if (shifted) w.put(kSi);
    return complete;
}

// ---- Japanese ----

void Japanese::iso2022ToShiftJis(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &) {
    if (!data) return;
    ChunkWriter<DataBuffer, kIso2022Chunk> w(out);
    JisMode mode = JisMode::Ascii;
    uint32_t i = 0;
    while (i < n) {
        const uint8_t b = data[i];
        if (b == kEsc) {
            i = readEscape(data, n, i, mode);
            continue;
        }
        if (applyControl(b, mode)) {
            ++i;
            continue;
        }
        if (mode == JisMode::Ascii) { // CR and LF have just ended the other modes
            w.put(b);
            ++i;
        } else if (mode == JisMode::HalfWidth) {
            w.put(static_cast<uint8_t>(b + 0x80));
            ++i;
        } else {
            if (n - i < 2) break;
            const uint8_t j2 = data[i + 1];
            uint8_t s1, s2;
            if (b >= 0x79 && b <= 0x7C && j2 >= 0x21 && j2 <= 0x7E) {
                const uint16_t code = kIbmExtension[(b - 0x79) * 94 + (j2 - 0x21)];
                s1 = static_cast<uint8_t>(code >> 8);
                s2 = static_cast<uint8_t>(code);
            } else {
                jisToShiftJis(b, j2, s1, s2);
            }
            w.put(s1);
            w.put(s2);
            i += 2;
        }
    }
}

bool Japanese::shiftJisToIso2022(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &) {
    if (!data || n == 0) return false;
    ChunkWriter<DataBuffer, kIso2022Chunk> chunk(out);
    JisWriter<ChunkWriter<DataBuffer, kIso2022Chunk>> w(chunk);
    bool complete = true;
    auto writeJis = [&](uint8_t s1, uint8_t s2) {
        uint8_t j1, j2;
        shiftJisToJis(s1, s2, j1, j2);
        w.toJis0208();
        w.pair(j1, j2);
    };
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        if (b == '\r' || b == '\n') {
            w.toAscii();
            w.put(b);
        } else if ((b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEF)) {
            if (i + 1 >= n) break;
            const uint8_t trail = data[++i];
            if (trail >= 0x40 && trail <= 0xFC) {
                writeJis(b, trail);
            } else {
                w.put(b);
                w.put(trail);
            }
        } else if (b >= 0xFA && b <= 0xFC) {
            if (i + 1 >= n) break;
            const uint16_t code = static_cast<uint16_t>(b << 8 | data[++i]);
            uint8_t j1, j2;
            if (ibmExtensionToJis(code, j1, j2)) {
                w.toJis0208();
                w.pair(j1, j2);
            } else if (const uint16_t same = ibmDuplicate(code)) {
                writeJis(static_cast<uint8_t>(same >> 8), static_cast<uint8_t>(same));
            } else {
                complete = false;
            }
        } else if (b >= 0xA1 && b <= 0xDF) {
            uint8_t lead = b, trail = 0;
            i += static_cast<uint32_t>(halfWidthKanaToFullWidth(data + i + 1, n - i - 1, lead, trail));
            writeJis(lead, trail);
        } else if (w.inJis() && b > 0x80) {
            if (i + 1 >= n) break;
            writeJis(b, data[++i]);
        } else {
            if (b <= 0x80) w.toAscii();
            w.put(b);
        }
    }
    w.toAscii();
    return complete;
}

int halfWidthKanaToFullWidth(const uint8_t *next, uint32_t left, uint8_t &lead, uint8_t &trail) {
    const uint8_t b = lead;
    const uint16_t code = b >= 0xA1 && b <= 0xDF ? kFullWidthKana[b - 0xA1] : 0;
    lead = static_cast<uint8_t>(code >> 8);
    trail = static_cast<uint8_t>(code);
    if (left == 0 || !next) return 0;
    const bool voicedBase = (b >= 0xB6 && b <= 0xC4) || (b >= 0xCA && b <= 0xCE) || b == 0xB3;
    if (next[0] == 0xDE && voicedBase) {
        if (code == 0x8345)
            trail = 0x94; // U -> VU
        else if ((trail >= 0x4A && trail <= 0x67) || (trail >= 0x6E && trail <= 0x7A))
            ++trail;
        return 1;
    }
    if (next[0] == 0xDF && b >= 0xCA && b <= 0xCE) {
        if (trail >= 0x6E && trail <= 0x7A) trail = static_cast<uint8_t>(trail + 2);
        return 1;
    }
    return 0;
}

const uint8_t *findIso2022Delimiter(uint8_t a, uint8_t b, const uint8_t *text, uint32_t n, LogBase &) {
    if (!text) return nullptr;
    JisMode mode = JisMode::Ascii;
    bool quoted = false;
    uint32_t i = 0;
    while (i < n) {
        const uint8_t c = text[i];
        if (c == kEsc) {
            i = readEscape(text, n, i, mode);
            continue;
        }
        if (applyControl(c, mode) || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (mode == JisMode::Jis0208) {
            i += 2;
            continue;
        }
        if (mode == JisMode::Ascii) {
            if (c == '"')
                quoted = !quoted;
            else if (!quoted && (c == a || c == b))
                return text + i;
        }
        ++i;
    }
    return nullptr;
}

} // namespace sarvik
