// The conversion steps that go through a code page's mapping table: code-page bytes to UTF-16LE
// and UTF-16LE to code-page bytes, for the single-byte pages (a byte array one way, a hashed
// table the other) and the double-byte pages (hashed tables both ways).
#include "sdk/codecs/codepagetables.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/hashconvert.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

constexpr uint32_t kDoubleByteChunk = 200;

} // namespace

// 52936 (HZ) is read with the 936 tables; its escape sequences are not interpreted.
bool isDoubleByteCodePage(int codePage) {
    switch (codePage) {
    case 932:
    case 936:
    case 949:
    case 950:
    case 1361:
    case 10001:
    case 51932:
    case 51936:
    case 51949:
    case 52936:
        return true;
    default:
        return false;
    }
}

namespace {

int tablePageOf(int codePage) {
    return codePage == 52936 ? 936 : codePage;
}

// Arabic-Indic (U+0660-U+0669) and extended Arabic-Indic (U+06F0-U+06F9) digits are written as
// ASCII digits in 1256 and 28596.
uint16_t asciiDigitFor(uint16_t unit) {
    if (unit >= 0x0660 && unit <= 0x0669) return static_cast<uint16_t>(unit - 0x0660 + '0');
    if (unit >= 0x06F0 && unit <= 0x06F9) return static_cast<uint16_t>(unit - 0x06F0 + '0');
    return unit;
}

// Code page 1258 writes a Vietnamese letter with a tone as its base letter followed by the tone
// mark. Tone marks in 1258: grave, acute, tilde, hook above, dot below.
constexpr uint8_t kTone1258[5] = {0xCC, 0xEC, 0xDE, 0xD2, 0xF2};

struct Vietnamese1258Row {
    uint8_t base; // the base letter's byte in 1258
    uint16_t withTone[5];
};

const Vietnamese1258Row kVietnamese1258[] = {
    {0x41, {0x00C0, 0x00C1, 0x00C3, 0x1EA2, 0x1EA0}}, // A
    {0xC3, {0x1EB0, 0x1EAE, 0x1EB4, 0x1EB2, 0x1EB6}}, // A with breve
    {0xC2, {0x1EA6, 0x1EA4, 0x1EAA, 0x1EA8, 0x1EAC}}, // A with circumflex
    {0x45, {0x00C8, 0x00C9, 0x1EBC, 0x1EBA, 0x1EB8}}, // E
    {0xCA, {0x1EC0, 0x1EBE, 0x1EC4, 0x1EC2, 0x1EC6}}, // E with circumflex
    {0x49, {0x00CC, 0x00CD, 0x0128, 0x1EC8, 0x1ECA}}, // I
    {0x4F, {0x00D2, 0x00D3, 0x00D5, 0x1ECE, 0x1ECC}}, // O
    {0xD4, {0x1ED2, 0x1ED0, 0x1ED6, 0x1ED4, 0x1ED8}}, // O with circumflex
    {0xD5, {0x1EDC, 0x1EDA, 0x1EE0, 0x1EDE, 0x1EE2}}, // O with horn
    {0x55, {0x00D9, 0x00DA, 0x0168, 0x1EE6, 0x1EE4}}, // U
    {0xDD, {0x1EEA, 0x1EE8, 0x1EEE, 0x1EEC, 0x1EF0}}, // U with horn
    {0x59, {0x1EF2, 0x00DD, 0x1EF8, 0x1EF6, 0x1EF4}}, // Y
    {0x61, {0x00E0, 0x00E1, 0x00E3, 0x1EA3, 0x1EA1}}, // a
    {0xE3, {0x1EB1, 0x1EAF, 0x1EB5, 0x1EB3, 0x1EB7}}, // a with breve
    {0xE2, {0x1EA7, 0x1EA5, 0x1EAB, 0x1EA9, 0x1EAD}}, // a with circumflex
    {0x65, {0x00E8, 0x00E9, 0x1EBD, 0x1EBB, 0x1EB9}}, // e
    {0xEA, {0x1EC1, 0x1EBF, 0x1EC5, 0x1EC3, 0x1EC7}}, // e with circumflex
    {0x69, {0x00EC, 0x00ED, 0x0129, 0x1EC9, 0x1ECB}}, // i
    {0x6F, {0x00F2, 0x00F3, 0x00F5, 0x1ECF, 0x1ECD}}, // o
    {0xF4, {0x1ED3, 0x1ED1, 0x1ED7, 0x1ED5, 0x1ED9}}, // o with circumflex
    {0xF5, {0x1EDD, 0x1EDB, 0x1EE1, 0x1EDF, 0x1EE3}}, // o with horn
    {0x75, {0x00F9, 0x00FA, 0x0169, 0x1EE7, 0x1EE5}}, // u
    {0xFD, {0x1EEB, 0x1EE9, 0x1EEF, 0x1EED, 0x1EF1}}, // u with horn
    {0x79, {0x1EF3, 0x00FD, 0x1EF9, 0x1EF7, 0x1EF5}}, // y
};

bool decompose1258(uint16_t unit, uint8_t out[2]) {
    if (unit < 0x00C0) return false;
    for (const Vietnamese1258Row &row : kVietnamese1258) {
        for (int tone = 0; tone < 5; ++tone) {
            if (row.withTone[tone] == unit) {
                out[0] = row.base;
                out[1] = kTone1258[tone];
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool EncodingConvert::convertToUnicodeHC(int codePage, const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log) {
    if (!data || n == 0) return true;
    const bool verbose = log.isVerbose();
    LogContextExitor ctx(log, "convertToUnicodeHC", verbose);
    if (verbose) {
        log.logDataLong("fromCodePage", codePage);
        log.logDataUint("inDataLen", n);
    }
    const int page = tablePageOf(codePage);
    if (!ensureToUnicodeTable(page, log)) {
        if (verbose) log.logError("ensureHashToUnicode failed.");
        return false;
    }
    if (isDoubleByteCodePage(codePage)) return convertToUnicodeHCVar(toUnicodeHashTable(page), data, n, out, log);
    const UnicodeLookup *lookup = toUnicodeLookup(page);
    return lookup && convertToUnicodeByLookup(*lookup, data, n, out, log);
}

bool EncodingConvert::convertFromUnicodeHC(int codePage, const uint8_t *data, uint32_t n, DataBuffer &out,
                                           LogBase &log) {
    if (!data || n == 0) return true;
    const bool verbose = log.isVerbose();
    LogContextExitor ctx(log, "convertFromUnicodeHC", verbose);
    if (verbose) {
        log.logDataLong("toCodePage", codePage);
        log.logDataUint("inDataLen", n);
        log.logDataLong("isLittleEndian", 1);
    }
    const int page = tablePageOf(codePage);
    ensureFromUnicodeTable(page, log);
    return fromUnicodeByTable(fromUnicodeTable(page), codePage == 1256 || codePage == 28596, data, n, out, log);
}

bool EncodingConvert::convertToUnicodeByLookup(const UnicodeLookup &table, const uint8_t *data, uint32_t n,
                                               DataBuffer &out, LogBase &log) {
    if (!data || n == 0) return true;
    LogContextExitor ctx(log, "convertToUnicodeByLookup", log.isVerbose());
    ChunkWriter<DataBuffer, kOutputChunk> w(out);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = data[i];
        const char16_t unit = table.m_units[b];
        if (unit != 0 || b == 0) {
            w.putUtf16Le(unit);
            continue;
        }
        m_hadErrors = true;
        if (m_errorAction == kDrop) continue;
        if (!w.flush() || !onBadByte(b, out, log)) return false;
    }
    return w.flush();
}

bool EncodingConvert::convertToUnicodeHCVar(const HashConvert *table, const uint8_t *data, uint32_t n, DataBuffer &out,
                                            LogBase &log) {
    if (!table) {
        log.logError("convertToUnicodeHCVar: missing hc");
        return false;
    }
    if (!data || n == 0) return true;
    const bool ascii = table->hasAsciiIdentity();
    bool imperfect = false;
    ChunkWriter<DataBuffer, kDoubleByteChunk> w(out);
    uint32_t i = 0;
    while (i < n) {
        const uint8_t b = data[i];
        if (ascii && b < 0x80) {
            w.putUtf16Le(b);
            ++i;
            continue;
        }
        // The pair is tried first: the tables list pairs only under lead bytes.
        uint8_t value[2] = {0, 0};
        if (i + 1 < n && table->lookup(static_cast<uint16_t>(b | data[i + 1] << 8), value) > 0) {
            w.putUtf16Le(value[0] | value[1] << 8);
            i += 2;
            continue;
        }
        const char16_t unit = table->byteToUnicode(b);
        if (unit != 0 || b == 0) {
            w.putUtf16Le(unit);
            ++i;
            continue;
        }
        m_hadErrors = true;
        imperfect = true;
        if (m_errorAction == kDrop) {
            ++i;
            continue;
        }
        if (!w.flush()) return false;
        uint32_t consumed = 1;
        if (!(i + 1 < n ? onBadMultiByte(data + i, &consumed, out, log) : onBadByte(b, out, log))) return false;
        i += consumed;
    }
    if (imperfect && log.isVerbose()) log.logError("imperfect conversion in convertToUnicodeHCVar");
    return w.flush();
}

bool EncodingConvert::fromUnicodeByHash(const HashConvert *table, const uint8_t *data, uint32_t n, DataBuffer &out,
                                        LogBase &log) {
    return fromUnicodeByTable(table, false, data, n, out, log);
}

// Reads units one after another rather than rounding the length down: pass-through markers in a
// pivot may leave whole units at odd offsets. A last lone byte is ignored.
bool EncodingConvert::fromUnicodeByTable(const HashConvert *table, bool asciiDigits, const uint8_t *data, uint32_t n,
                                         DataBuffer &out, LogBase &log) {
    if (!table) return false;
    if (!data || n == 0) return true;
    if (n == 1) return false;
    const bool ascii = table->hasAsciiIdentity();
    const bool markers = readingMarkers();
    bool allConverted = true;
    ChunkWriter<DataBuffer, kOutputChunk> w(out);
    uint32_t i = 0;
    while (n - i >= 2) {
        const uint8_t *p = data + i;
        if (markers && markerAt(p, n - i)) {
            const uint32_t taken = w.flush() ? passMarker(p, out) : 0;
            if (!taken) return false;
            i += taken;
            continue;
        }
        if (ascii && p[1] == 0 && p[0] < 0x80) {
            // A run of ASCII (U+0000 included: it is written as a zero byte) goes at once.
            uint32_t run = 1;
            while (run < kOutputChunk && 2 * run + 1 < n - i && p[2 * run + 1] == 0 && p[2 * run] < 0x80)
                ++run;
            uint8_t *dst = w.reserve(run);
            for (uint32_t k = 0; k < run; ++k)
                dst[k] = p[2 * k];
            w.commit(run);
            i += 2 * run;
            continue;
        }
        uint16_t unit = byteorder::load16le(p);
        i += 2;
        if (asciiDigits) unit = asciiDigitFor(unit);
        if (ascii && unit < 0x80) {
            w.put(static_cast<uint8_t>(unit));
            continue;
        }
        uint8_t value[2];
        const int len = table->lookup(unit, value);
        if (len > 0) {
            uint8_t *dst = w.reserve(2);
            dst[0] = value[0];
            dst[1] = value[1];
            w.commit(static_cast<uint32_t>(len));
            continue;
        }
        if (unit == 0) {
            w.put(0);
            continue;
        }
        if (m_toCodePage == 1258 && decompose1258(unit, value)) {
            uint8_t *dst = w.reserve(2);
            dst[0] = value[0];
            dst[1] = value[1];
            w.commit(2);
            continue;
        }
        allConverted = false;
        m_hadErrors = true;
        if (m_errorAction == kDrop) continue;
        if (!w.flush() || !onUnconvertibleUnit(p, out, log)) return false;
    }
    return w.flush() && allConverted;
}

} // namespace sarvik
