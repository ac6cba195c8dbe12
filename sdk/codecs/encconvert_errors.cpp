// What the converter does with input it cannot convert (the error actions), and the pass-through
// markers that carry the bytes an error action writes in the first half of a pivot conversion
// through to the final output untouched.
#include <algorithm>
#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

// The conversion loops hand the bytes they cannot convert to the handlers here, which choose a
// replacement by m_errorAction and append it to the output; a loop must flush its own buffered
// output first, or the order breaks. While m_writeMarkers is set, writeMarked wraps the
// replacement in markers, and a later step that reads markers copies the load out instead of
// converting it. Actions that need another conversion re-enter the converter on the same object,
// so they save its shared fields first and restore them afterwards.
constexpr uint8_t kMarker0 = 0xFD;
constexpr uint8_t kMarker1 = 0xEF;
// A marker carries at most this many bytes; longer texts are split over several markers.
constexpr uint32_t kMaxMarkerLoad = 5;

// Source code pages whose unconvertible double-byte characters are consumed two bytes at a time.
bool isTwoByteErrorPage(int codePage) {
    switch (codePage) {
    case 932:
    case 936:
    case 949:
    case 950:
    case 51932:
    case 51936:
    case 51949:
        return true;
    default:
        return false;
    }
}

} // namespace

void EncodingConvert::setSubstitution(const uint8_t *bytes, uint32_t n) {
    // Null bytes or a zero n leave an empty substitution, and kSubstitute then writes nothing. A
    // longer text is cut to kMaxSubstLen.
    m_substLen = bytes ? std::min(n, kMaxSubstLen) : 0;
    if (m_substLen) std::memcpy(m_subst, bytes, m_substLen);
}

EncodingConvert::State EncodingConvert::saveState() const {
    // The values are positional, so their order must match the fields of State; two swapped flags
    // would still compile.
    return {m_errorAction, m_fromCodePage, m_toCodePage, m_writeMarkers, m_readMarkers, m_markersWritten, m_hadErrors};
}

void EncodingConvert::restoreState(const State &s) {
    m_errorAction = s.errorAction;
    m_fromCodePage = s.fromCodePage;
    m_toCodePage = s.toCodePage;
    m_writeMarkers = s.writeMarkers;
    m_readMarkers = s.readMarkers;
    m_markersWritten = s.markersWritten;
    // Errors met inside a nested conversion are forgotten here, while the one that led to it was
    // recorded before the save and stays.
    m_hadErrors = s.hadErrors;
}

uint32_t EncodingConvert::markerAt(const uint8_t *p, uint32_t left) {
    if (left < 4 || p[0] != kMarker0 || p[1] != kMarker1) return 0;
    const uint32_t carried = p[2];
    // A bad count or a marker cut off by the end gives 0, and the bytes are then read as text: FD
    // EF 02 41 42 gives 2 with five bytes left, but 0 with four.
    return carried >= 1 && carried <= kMaxMarkerLoad && 3 + carried <= left ? carried : 0;
}

// Reads the count unchecked, so call it only after markerAt returned non-zero. The result is the
// input length to skip, 4 to 8; 0 means the append failed.
uint32_t EncodingConvert::passMarker(const uint8_t *p, DataBuffer &out) {
    return out.append(p + 3, p[2]) ? 3u + p[2] : 0;
}

bool EncodingConvert::writeMarked(const uint8_t *bytes, uint32_t n, DataBuffer &out) {
    if (!m_writeMarkers) return out.append(bytes, n);
    while (n) {
        // Twelve bytes become loads of 5, 5 and 2, each behind its own three-byte header: 21 bytes
        // in all.
        const uint32_t k = std::min(n, kMaxMarkerLoad);
        const uint8_t header[3] = {kMarker0, kMarker1, static_cast<uint8_t>(k)};
        if (!out.append(header, 3) || !out.append(bytes, k)) return false;
        bytes += k;
        n -= k;
        m_markersWritten = true;
    }
    return true;
}

// Puts all n bytes into one reference in input order, so 0x81 0x40 gives "&#x8140;".
bool EncodingConvert::writeHexForm(const uint8_t *bytes, uint32_t n, DataBuffer &out) {
    DataBuffer text;
    text.setSecure(m_secure);
    bool ok = text.appendStr("&#x");
    for (uint32_t i = 0; ok && i < n; ++i)
        ok = text.appendTwoBytes(static_cast<uint8_t>(kHexUpper[bytes[i] >> 4]),
                                 static_cast<uint8_t>(kHexUpper[bytes[i] & 0xF]));
    return ok && text.appendByte(';') && writeMarked(text.getData(), text.getSize(), out);
}

bool EncodingConvert::applyErrorAction(const uint8_t *bytes, uint32_t n, int fallbackFrom, DataBuffer &out,
                                       LogBase &log) {
    switch (m_errorAction) {
    case kSubstitute:
        return writeMarked(m_subst, m_substLen, out);
    case kHexEscape:
        return writeHexForm(bytes, n, out);
    case kPassThrough:
        return writeMarked(bytes, n, out);
    case kFallback:
        if (fallbackFrom != 0) {
            const State saved = saveState();
            const int target = m_fallbackCodePage ? m_fallbackCodePage : m_toCodePage;
            // With kDrop the nested conversion cannot start the fallback again for the same bytes
            // and recurse.
            m_errorAction = kDrop;
            (void)EncConvert(fallbackFrom, target, bytes, n, out, log); // lossy by design
            restoreState(saved);
        }
        return true;
    default:
        return true;
    }
}

bool EncodingConvert::onBadUtf16Unit(const uint8_t *unit, DataBuffer &out, LogBase &log) {
    m_hadErrors = true;
    return m_errorAction == kLatin1Unit || applyErrorAction(unit, 2, kCodePageUtf16LE, out, log);
}

bool EncodingConvert::onBadByte(uint8_t b, DataBuffer &out, LogBase &log) {
    m_hadErrors = true;
    // The byte becomes the UTF-16LE unit of the same value: 0xE9 is written as E9 00, U+00E9.
    if (m_errorAction == kLatin1Unit) return out.appendTwoBytes(b, 0);
    return applyErrorAction(&b, 1, m_readMarkers ? 0 : m_fromCodePage, out, log);
}

bool EncodingConvert::onBadUtf8Sequence(const uint8_t *seq, uint32_t available, uint32_t *consumed, DataBuffer &out,
                                        LogBase &log) {
    m_hadErrors = true;
    const int len = utf8SequenceLength(seq, static_cast<int>(std::min<uint32_t>(available, 8)));
    // Nothing is written, but one byte counts as consumed so that the caller's loop moves on.
    if (len <= 0) {
        *consumed = available ? 1 : 0;
        return true;
    }
    *consumed = static_cast<uint32_t>(len);
    return m_errorAction == kLatin1Unit ||
           applyErrorAction(seq, static_cast<uint32_t>(len), m_readMarkers ? 0 : kCodePageUtf8, out, log);
}

// For the listed pages two bytes are read without a length check, so the caller must have both at
// hand.
bool EncodingConvert::onBadMultiByte(const uint8_t *bytes, uint32_t *consumed, DataBuffer &out, LogBase &log) {
    if (!isTwoByteErrorPage(m_fromCodePage)) {
        *consumed = 1;
        return onBadByte(bytes[0], out, log);
    }
    m_hadErrors = true;
    *consumed = 2;
    return m_errorAction == kLatin1Unit || applyErrorAction(bytes, 2, m_readMarkers ? 0 : m_fromCodePage, out, log);
}

void EncodingConvert::convertUnitBack(const uint8_t *unit, DataBuffer &out, LogBase &log) {
    const State saved = saveState();
    m_errorAction = kDrop;
    (void)convert_a(kCodePageUtf16LE, m_fromCodePage, unit, 2, out, log); // lossy by design
    restoreState(saved);
}

// In the second half of a pivot the unit stands for input that was valid in the source code page,
// so actions 7 and 2 work on the source's own bytes for it.
bool EncodingConvert::onUnconvertibleUnit(const uint8_t *unit, DataBuffer &out, LogBase &log) {
    if (!m_readMarkers) return onBadUtf16Unit(unit, out, log);
    switch (m_errorAction) {
    case kSubstitute:
        return out.append(m_subst, m_substLen);
    case kPassThrough:
        convertUnitBack(unit, out, log);
        return true;
    case kHexEscape: {
        DataBuffer original;
        original.setSecure(m_secure);
        convertUnitBack(unit, original, log);
        // The unit has no form in the source code page, so nothing is written.
        if (original.isEmpty()) return true;
        const State saved = saveState();
        // This is the final output, so the text must go out without markers. With source page
        // 1252, U+20AC goes back to 0x80 and comes out as "&#x80;".
        m_writeMarkers = false;
        const bool ok = writeHexForm(original.getData(), original.getSize(), out);
        restoreState(saved);
        return ok;
    }
    default:
        return onBadUtf16Unit(unit, out, log);
    }
}

} // namespace sarvik
