// The two UTF steps of the converter: UTF-16LE to UTF-8 and UTF-8 to UTF-16LE.
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

bool isLeadSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isTrailSurrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

// Text is mostly ASCII: runs of it are copied a run at a time.
uint32_t asciiBytes(const uint8_t *p, uint32_t left, uint32_t max) {
    uint32_t k = 0;
    while (k < left && k < max && p[k] < 0x80)
        ++k;
    return k;
}

uint32_t asciiUnits(const uint8_t *p, uint32_t left, uint32_t max) {
    uint32_t k = 0;
    while (2 * k + 1 < left && k < max && p[2 * k + 1] == 0 && p[2 * k] < 0x80 && p[2 * k] != 0)
        ++k;
    return k;
}

} // namespace

// Units are read one after another, so a whole unit behind a pass-through marker at an odd offset
// is still read; a lone last byte makes the result false.
bool EncodingConvert::convertFromUnicode(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log) {
    if (!data || n == 0) return true;
    if (n == 1) return false;
    LogContextExitor ctx(log, "convertFromUnicode", log.isVerbose());
    const bool markers = readingMarkers();
    ChunkWriter<DataBuffer, kOutputChunk> w(out);
    bool unpaired = false;
    uint32_t i = 0;
    while (n - i >= 2) {
        const uint8_t *p = data + i;
        if (markers && markerAt(p, n - i)) {
            const uint32_t taken = w.flush() ? passMarker(p, out) : 0;
            if (!taken) return false;
            i += taken;
            continue;
        }
        const uint32_t run = asciiUnits(p, n - i, kOutputChunk);
        if (run) {
            uint8_t *dst = w.reserve(run);
            for (uint32_t k = 0; k < run; ++k)
                dst[k] = p[2 * k];
            w.commit(run);
            i += 2 * run;
            continue;
        }
        uint32_t cp = p[0] | p[1] << 8;
        i += 2;
        if (cp == 0) continue;
        if (cp < 0x800) {
            uint8_t *dst = w.reserve(2);
            dst[0] = static_cast<uint8_t>(0xC0 | cp >> 6);
            dst[1] = static_cast<uint8_t>(0x80 | (cp & 0x3F));
            w.commit(2);
            continue;
        }
        if (isLeadSurrogate(cp) && m_combineSurrogates && n - i >= 2) {
            const uint32_t next = data[i] | data[i + 1] << 8;
            if (isTrailSurrogate(next)) {
                cp = 0x10000 + ((cp & 0x3FF) << 10 | (next & 0x3FF));
                i += 2;
            }
        }
        // A surrogate left unpaired is not a character: its bytes stay, as they always have, but
        // the text did not convert cleanly.
        if (m_combineSurrogates && (isLeadSurrogate(cp) || isTrailSurrogate(cp))) {
            m_hadErrors = true;
            unpaired = true;
        }
        uint32_t len = 0;
        encodeUtf8Char(cp, w.reserve(4), &len);
        w.commit(len);
    }
    return w.flush() && i == n && !unpaired;
}

bool EncodingConvert::cv_utf8_to_utf16(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log) {
    if (!data || n == 0) return true;
    const bool verbose = log.isVerbose();
    LogContextExitor ctx(log, "cv_utf8_to_utf16", verbose);
    bool logged = false;
    ChunkWriter<DataBuffer, kOutputChunk> w(out);
    uint32_t i = 0;
    while (i < n) {
        const uint8_t b = data[i];
        if (b < 0x80) {
            const uint32_t run = asciiBytes(data + i, n - i, kOutputChunk / 2);
            uint8_t *p = w.reserve(2 * run);
            for (uint32_t k = 0; k < run; ++k) {
                p[2 * k] = data[i + k];
                p[2 * k + 1] = 0;
            }
            w.commit(2 * run);
            i += run;
            continue;
        }
        // Only a legal sequence is decoded; anything else is bad input of one byte (or the cut
        // sequence at the very end), so the bytes after a bad lead are read on their own.
        const int len = utf8SequenceLength(data + i, static_cast<int>(n - i < 8 ? n - i : 8));
        if (len >= 2 && len == utf8TrailingBytes[b] + 1) {
            uint32_t pos = 0;
            const uint32_t units = decodeUtf8Char(reinterpret_cast<const char *>(data + i), &pos);
            uint8_t *p = w.reserve(4);
            p[0] = static_cast<uint8_t>(units);
            p[1] = static_cast<uint8_t>(units >> 8);
            p[2] = static_cast<uint8_t>(units >> 16);
            p[3] = static_cast<uint8_t>(units >> 24);
            w.commit(len == 4 ? 4 : 2);
            i += static_cast<uint32_t>(len);
            continue;
        }
        m_hadErrors = true;
        if (verbose && !logged) {
            log.logError("Found invalid utf-8 when trying to convert to utf-16.");
            log.logDataLong("m_errorAction", m_errorAction);
            logged = true;
        }
        if (m_errorAction == kDrop) {
            i += static_cast<uint32_t>(len);
            continue;
        }
        uint32_t consumed = 0;
        if (!w.flush() || !onBadUtf8Sequence(data + i, n - i, &consumed, out, log)) return false;
        i += consumed;
    }
    return w.flush();
}

} // namespace sarvik
