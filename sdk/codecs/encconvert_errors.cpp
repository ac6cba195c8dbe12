// What the converter does with input it cannot convert (the error actions), and the pass-through
// markers that carry the bytes an error action writes in the first half of a pivot conversion
// through to the final output untouched.
#include <algorithm>
#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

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
    m_substLen = bytes ? std::min(n, kMaxSubstLen) : 0;
    if (m_substLen) std::memcpy(m_subst, bytes, m_substLen);
}

EncodingConvert::State EncodingConvert::saveState() const {
    return {m_errorAction, m_fromCodePage, m_toCodePage, m_writeMarkers, m_readMarkers, m_markersWritten, m_hadErrors};
}

void EncodingConvert::restoreState(const State &s) {
    m_errorAction = s.errorAction;
    m_fromCodePage = s.fromCodePage;
    m_toCodePage = s.toCodePage;
    m_writeMarkers = s.writeMarkers;
    m_readMarkers = s.readMarkers;
    m_markersWritten = s.markersWritten;
    m_hadErrors = s.hadErrors;
}

uint32_t EncodingConvert::markerAt(const uint8_t *p, uint32_t left) {
    if (left < 4 || p[0] != kMarker0 || p[1] != kMarker1) return 0;
    const uint32_t carried = p[2];
    return carried >= 1 && carried <= kMaxMarkerLoad && 3 + carried <= left ? carried : 0;
}

uint32_t EncodingConvert::passMarker(const uint8_t *p, DataBuffer &out) {
    out.append(p + 3, p[2]);
    return 3u + p[2];
}

void EncodingConvert::writeMarked(const uint8_t *bytes, uint32_t n, DataBuffer &out) {
    if (!m_writeMarkers) {
        out.append(bytes, n);
        return;
    }
    while (n) {
        const uint32_t k = std::min(n, kMaxMarkerLoad);
        const uint8_t header[3] = {kMarker0, kMarker1, static_cast<uint8_t>(k)};
        out.append(header, 3);
        out.append(bytes, k);
        bytes += k;
        n -= k;
        m_markersWritten = true;
    }
}

void EncodingConvert::writeHexForm(const uint8_t *bytes, uint32_t n, DataBuffer &out) {
    static const char kHex[] = "0123456789ABCDEF";
    DataBuffer text;
    text.setSecure(m_secure);
    text.appendStr("&#x");
    for (uint32_t i = 0; i < n; ++i)
        text.appendTwoBytes(static_cast<uint8_t>(kHex[bytes[i] >> 4]), static_cast<uint8_t>(kHex[bytes[i] & 0xF]));
    text.appendByte(';');
    writeMarked(text.getData(), text.getSize(), out);
}

void EncodingConvert::applyErrorAction(const uint8_t *bytes, uint32_t n, int fallbackFrom, DataBuffer &out,
                                       LogBase &log) {
    switch (m_errorAction) {
    case kSubstitute:
        writeMarked(m_subst, m_substLen, out);
        break;
    case kHexEscape:
        writeHexForm(bytes, n, out);
        break;
    case kPassThrough:
        writeMarked(bytes, n, out);
        break;
    case kFallback:
        if (fallbackFrom != 0) {
            const State saved = saveState();
            const int target = m_fallbackCodePage ? m_fallbackCodePage : m_toCodePage;
            m_errorAction = kDrop;
            EncConvert(fallbackFrom, target, bytes, n, out, log);
            restoreState(saved);
        }
        break;
    default:
        break;
    }
}

void EncodingConvert::onBadUtf16Unit(const uint8_t *unit, DataBuffer &out, LogBase &log) {
    m_hadErrors = true;
    if (m_errorAction != kLatin1Unit) applyErrorAction(unit, 2, kCodePageUtf16LE, out, log);
}

void EncodingConvert::onBadByte(uint8_t b, DataBuffer &out, LogBase &log) {
    m_hadErrors = true;
    if (m_errorAction == kLatin1Unit)
        out.appendTwoBytes(b, 0);
    else
        applyErrorAction(&b, 1, m_readMarkers ? 0 : m_fromCodePage, out, log);
}

uint32_t EncodingConvert::onBadUtf8Sequence(const uint8_t *seq, uint32_t available, DataBuffer &out, LogBase &log) {
    m_hadErrors = true;
    const int len = utf8SequenceLength(seq, static_cast<int>(std::min<uint32_t>(available, 8)));
    if (len <= 0) return available ? 1 : 0;
    if (m_errorAction != kLatin1Unit)
        applyErrorAction(seq, static_cast<uint32_t>(len), m_readMarkers ? 0 : kCodePageUtf8, out, log);
    return static_cast<uint32_t>(len);
}

uint32_t EncodingConvert::onBadMultiByte(const uint8_t *bytes, DataBuffer &out, LogBase &log) {
    if (!isTwoByteErrorPage(m_fromCodePage)) {
        onBadByte(bytes[0], out, log);
        return 1;
    }
    m_hadErrors = true;
    if (m_errorAction != kLatin1Unit) applyErrorAction(bytes, 2, m_readMarkers ? 0 : m_fromCodePage, out, log);
    return 2;
}

void EncodingConvert::convertUnitBack(const uint8_t *unit, DataBuffer &out, LogBase &log) {
    const State saved = saveState();
    m_errorAction = kDrop;
    convert_a(kCodePageUtf16LE, m_fromCodePage, unit, 2, out, log);
    restoreState(saved);
}

// In the second half of a pivot the unit stands for input that was valid in the source code page,
// so actions 7 and 2 work on the source's own bytes for it.
void EncodingConvert::onUnconvertibleUnit(const uint8_t *unit, DataBuffer &out, LogBase &log) {
    if (!m_readMarkers) {
        onBadUtf16Unit(unit, out, log);
        return;
    }
    switch (m_errorAction) {
    case kSubstitute:
        out.append(m_subst, m_substLen);
        break;
    case kPassThrough:
        convertUnitBack(unit, out, log);
        break;
    case kHexEscape: {
        DataBuffer original;
        original.setSecure(m_secure);
        convertUnitBack(unit, original, log);
        if (!original.isEmpty()) {
            const State saved = saveState();
            m_writeMarkers = false;
            writeHexForm(original.getData(), original.getSize(), out);
            restoreState(saved);
        }
        break;
    }
    default:
        onBadUtf16Unit(unit, out, log);
        break;
    }
}

} // namespace sarvik
