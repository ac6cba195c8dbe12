// UTF-7 (RFC 2152).
#include "sdk/codecs/utf7.h"

#include <array>
#include <cstdint>

#include "sdk/core/byteorder.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Utf7Tables {
    std::array<int8_t, 128> decode;   // Base64 value, -1 for other characters
    std::array<bool, 128> mustEncode; // false for Set D, space, TAB, CR and LF
};

// Built at compile time, so no thread ever sees a half-built table.
constexpr Utf7Tables makeTables() {
    Utf7Tables t{};
    for (int c = 0; c < 128; ++c) {
        t.decode[c] = -1;
        t.mustEncode[c] = true;
    }
    for (int i = 0; i < 64; ++i)
        t.decode[static_cast<uint8_t>(kBase64[i])] = static_cast<int8_t>(i);
    const char direct[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'(),-./:? \t\r\n";
    for (const char *p = direct; *p; ++p)
        t.mustEncode[static_cast<uint8_t>(*p)] = false;
    return t;
}

constexpr Utf7Tables kTables = makeTables();

bool isDirect(uint16_t unit) {
    return unit < 0x80 && !kTables.mustEncode[unit];
}

int base64Value(uint8_t c) {
    return c < 0x80 ? kTables.decode[c] : -1;
}

// The open Base64 run of the encoder: bits wait until they make a 6-bit group.
class RunEncoder {
public:
    template <class Writer> void add(Writer &w, uint16_t unit) {
        m_bits = (m_bits << 16) | unit;
        m_count += 16;
        while (m_count >= 6) {
            m_count -= 6;
            w.put(static_cast<uint8_t>(kBase64[(m_bits >> m_count) & 63]));
        }
    }
    // Pads what is left with zero bits and ends the run with '-', whatever follows.
    template <class Writer> void close(Writer &w) {
        if (m_count > 0) w.put(static_cast<uint8_t>(kBase64[(m_bits << (6 - m_count)) & 63]));
        w.put('-');
        m_bits = 0;
        m_count = 0;
    }

private:
    uint32_t m_bits = 0;
    int m_count = 0;
};

// The open Base64 run of the decoder.
class RunDecoder {
public:
    void open() {
        m_bits = 0;
        m_count = 0;
        m_units = 0;
        m_chars = 0;
    }
    template <class Writer> void add(Writer &w, int value) {
        m_bits = (m_bits << 6) | static_cast<uint32_t>(value);
        m_count += 6;
        ++m_chars;
        if (m_count >= 16) {
            m_count -= 16;
            w.putUtf16Le((m_bits >> m_count) & 0xFFFF);
            ++m_units;
        }
    }
    // Ends the run at a character that is not Base64 (dash: the '-' that closes it explicitly).
    // "+-" is the plus sign; false for a run that carried nothing or left bits that are not zero.
    template <class Writer> bool close(Writer &w, bool dash) {
        if (m_chars == 0 && dash) {
            w.putUtf16Le('+');
            return true;
        }
        const bool padded = (m_bits & ((1u << m_count) - 1)) == 0;
        return m_units > 0 && padded;
    }

private:
    uint32_t m_bits = 0;
    int m_count = 0;
    uint32_t m_units = 0;
    uint32_t m_chars = 0;
};

} // namespace

bool utf16ToUtf7(const uint8_t *p, uint32_t n, DataBuffer &out) {
    if (!p) return true;
    const uint32_t units = n / 2;
    ChunkWriter<DataBuffer, 256> w(out);
    RunEncoder run;
    bool inRun = false;
    for (uint32_t i = 0; i < units; ++i) {
        const uint16_t unit = byteorder::load16le(p + 2 * i);
        if (i == 0 && unit == 0xFEFF) continue;
        if (isDirect(unit)) {
            if (inRun) run.close(w);
            inRun = false;
            w.put(static_cast<uint8_t>(unit));
        } else if (inRun) {
            run.add(w, unit);
        } else if (unit == '+') {
            w.put('+');
            w.put('-');
        } else {
            w.put('+');
            inRun = true;
            run.add(w, unit);
        }
    }
    if (inRun) run.close(w);
    return w.flush();
}

bool utf7ToUtf16(const uint8_t *p, uint32_t n, DataBuffer &out, bool *stored) {
    if (stored) *stored = true;
    if (!p) return true;
    ChunkWriter<DataBuffer, 256> w(out);
    RunDecoder run;
    bool inRun = false;
    bool ok = true;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = p[i];
        if (inRun) {
            const int value = base64Value(c);
            if (value >= 0) {
                run.add(w, value);
                continue;
            }
            inRun = false;
            if (!run.close(w, c == '-')) ok = false;
            if (c == '-') continue; // consumed; any other character is read as an ordinary one
        }
        if (c == '+') {
            inRun = true;
            run.open();
        } else if (c != 0) {
            if (c >= 0x80) ok = false;
            w.putUtf16Le(c);
        }
    }
    if (inRun && !run.close(w, false)) ok = false;
    const bool flushed = w.flush();
    if (stored) *stored = flushed;
    return ok && flushed;
}

} // namespace sarvik
