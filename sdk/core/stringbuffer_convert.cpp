// StringBuffer: converting the text in place from one code page to another.
#include "platform/os/codepage.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

// 8-bit text labelled us-ascii is taken as it is by the ANSI and ISO-8859 pages.
bool takesUsAsciiAsIs(int toCodePage) {
    return toCodePage == kCodePageUtf8 || (toCodePage >= 1250 && toCodePage <= 1258) ||
           (toCodePage >= 28591 && toCodePage <= 28605);
}

bool isImprobableInAnsi(uint8_t b) {
    return b == 0x81 || b == 0x83 || (b >= 0x85 && b <= 0x8C) || (b >= 0xA4 && b <= 0xA8) || (b >= 0xAA && b <= 0xAD) ||
           b == 0xAF || (b >= 0xB0 && b <= 0xBF);
}

// Converts the text into out with a converter that wipes its temporaries when the text is secret.
bool convertText(const StringBuffer &text, int fromCodePage, int toCodePage, DataBuffer &out, LogBase &log) {
    out.setSecure(text.isSecure());
    EncodingConvert conv;
    conv.setSecure(text.isSecure());
    return conv.EncConvert(fromCodePage, toCodePage, reinterpret_cast<const uint8_t *>(text.getString()),
                           text.getSize(), out, log);
}

bool replaceByConversion(StringBuffer &text, int fromCodePage, int toCodePage, LogBase &log) {
    DataBuffer out;
    const bool ok = convertText(text, fromCodePage, toCodePage, out, log);
    StringBuffer converted;
    if (!converted.appendN(out.getData(), out.getSize())) return false; // the text stays as it was
    text.takeSb(converted);
    return ok;
}

} // namespace

bool StringBuffer::convertEncoding(int fromCodePage, int toCodePage, LogBase &log) {
    if (m_length == 0 || fromCodePage == 0 || toCodePage == 0 || fromCodePage == toCodePage) return true;
    if (fromCodePage == kCodePageUsAscii && takesUsAsciiAsIs(toCodePage)) return true;
    if (fromCodePage == 437 && (toCodePage == kCodePageUtf8 || toCodePage == 1252 || toCodePage == 28591) && is7bit(0))
        return true;
    return replaceByConversion(*this, fromCodePage, toCodePage, log);
}

bool StringBuffer::utf8ToAnsi() {
    LogNull log;
    return replaceByConversion(*this, kCodePageUtf8, platform::getAnsiCodePage(), log);
}

bool StringBuffer::convertToAnsi(int fromCodePage) {
    LogNull log;
    return replaceByConversion(*this, fromCodePage, platform::getAnsiCodePage(), log);
}

bool StringBuffer::ansiToCodePage(int toCodePage) {
    LogNull log;
    return replaceByConversion(*this, platform::getAnsiCodePage(), toCodePage, log);
}

// The converted text is adopted without a copy.
bool StringBuffer::ansiToUtf8() {
    DataBuffer out;
    (void)out.ensureCapacity(static_cast<uint64_t>(m_length) + 32); // a hint: the converter checks its appends
    LogNull log;
    const bool ok = convertText(*this, platform::getAnsiCodePage(), kCodePageUtf8, out, log);
    return takeDataBuffer(out) && ok;
}

void StringBuffer::countImprobableAnsi(uint32_t &highBytes, uint32_t &improbable) const {
    highBytes = 0;
    improbable = 0;
    for (uint32_t i = 0; i < m_length; ++i) {
        const uint8_t b = static_cast<uint8_t>(m_str[i]);
        if (b < 0x80) continue;
        ++highBytes;
        if (isImprobableInAnsi(b)) ++improbable;
    }
}

} // namespace sarvik
