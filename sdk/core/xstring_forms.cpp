// XString: producing the missing forms through the converter, and reading the value.
#include <atomic>
#include <string>

#include "platform/os/codepage.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/unicode.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

std::atomic<bool> g_keepUtf8FourByte{false};

// Stands in for the wide form of a value whose buffer has no memory.
const char16_t kEmptyUtf16[1] = {0};

} // namespace

void XString::setKeepUtf8FourByte(bool keep) {
    g_keepUtf8FourByte.store(keep, std::memory_order_relaxed);
}

bool XString::keepsUtf8FourByte() {
    return g_keepUtf8FourByte.load(std::memory_order_relaxed);
}

// Conversion problems never surface here: the caller decides what the verdict means for the form.
bool XString::convertForm(int fromCodePage, const uint8_t *data, uint32_t n, int toCodePage, DataBuffer &out) const {
    EncodingConvert conv;
    conv.setSecure(m_secure);
    LogNull log;
    const bool ok = conv.EncConvert(fromCodePage, toCodePage, data, n, out, log);
    return ok && !conv.hadErrors();
}

// A wide form of just a terminator (or less) holds no text and is not worth converting.
bool XString::wideHoldsText() const {
    return m_wide.getSize() >= 2 * wideTerminatorSize();
}

void XString::produceUtf8() {
    if (m_utf8Valid) return;
    DataBuffer utf8;
    utf8.setSecure(m_secure);
    const bool fromWide = !m_ansiValid && m_wideValid;
    if (m_ansiValid) {
        const uint32_t n = m_ansi.getSize();
        (void)utf8.ensureCapacity(static_cast<uint64_t>(n) + n / 16 + 4); // a hint: the converter checks its appends
        convertForm(platform::getAnsiCodePage(), reinterpret_cast<const uint8_t *>(m_ansi.getString()), n,
                    kCodePageUtf8, utf8);
    } else if (fromWide) {
        if (wideHoldsText())
            convertForm(m_wideIsUtf16 ? kUtf16Host : kUtf32Host, m_wide.getData(),
                        m_wide.getSize() - wideTerminatorSize(), kCodePageUtf8, utf8);
    } else {
        clearKeepMemory();
        return;
    }
    if (!m_utf8.takeDataBuffer(utf8)) { // out of memory: the form stays invalid
        emptyNarrow(m_utf8);
        return;
    }
    m_utf8Valid = true;
    if (fromWide) m_utf8.shrinkToFit();
}

// A lossy or failed conversion leaves what the converter produced, marked invalid, so the next
// request converts again.
void XString::produceAnsi() {
    if (m_ansiValid) return;
    DataBuffer ansi;
    ansi.setSecure(m_secure);
    bool ok = true;
    if (m_utf8Valid) {
        ok = convertForm(kCodePageUtf8, reinterpret_cast<const uint8_t *>(m_utf8.getString()), m_utf8.getSize(),
                         platform::getAnsiCodePage(), ansi);
    } else if (m_wideValid) {
        if (wideHoldsText())
            ok = convertForm(m_wideIsUtf16 ? kUtf16Host : kUtf32Host, m_wide.getData(),
                             m_wide.getSize() - wideTerminatorSize(), platform::getAnsiCodePage(), ansi);
    } else {
        return;
    }
    if (!m_ansi.takeDataBuffer(ansi)) { // out of memory: the form stays invalid
        emptyNarrow(m_ansi);
        return;
    }
    m_ansiValid = ok;
}

// UTF-16 and UTF-32 replace each other in the wide slot.
void XString::produceWide(bool utf16) {
    if (m_wideValid && m_wideIsUtf16 == utf16) return;
    const int target = utf16 ? kUtf16Host : kUtf32Host;
    DataBuffer wide;
    wide.setSecure(m_secure);
    if (m_wideValid) {
        if (wideHoldsText())
            convertForm(utf16 ? kUtf32Host : kUtf16Host, m_wide.getData(), m_wide.getSize() - wideTerminatorSize(),
                        target, wide);
    } else if (m_utf8Valid) {
        convertForm(kCodePageUtf8, reinterpret_cast<const uint8_t *>(m_utf8.getString()), m_utf8.getSize(), target,
                    wide);
    } else if (m_ansiValid) {
        convertForm(platform::getAnsiCodePage(), reinterpret_cast<const uint8_t *>(m_ansi.getString()),
                    m_ansi.getSize(), target, wide);
    }
    // The converter passes some texts through as bytes (PDF data), which can end inside a unit: the
    // last unit is completed with zeros so the terminator falls on a unit boundary.
    const uint32_t unit = utf16 ? 2 : 4, partial = wide.getSize() % unit;
    if (!wide.appendByteN(0, (partial ? unit - partial : 0) + unit)) { // out of memory: the wide form stays
        return;
    }
    m_wide.takeFrom(wide);
    m_wideValid = true;
    m_wideIsUtf16 = utf16;
}

const char *XString::getUtf8() {
    produceUtf8();
    return m_utf8.getString();
}

const char *XString::getAnsi() {
    produceAnsi();
    return m_ansi.getString();
}

const char16_t *XString::getUtf16() {
    produceWide(true);
    const uint8_t *p = m_wide.getData();
    return p ? reinterpret_cast<const char16_t *>(p) : kEmptyUtf16;
}

const char32_t *XString::getUtf32() {
    static const char32_t kEmptyUtf32[1] = {0};
    produceWide(false);
    const uint8_t *p = m_wide.getData();
    return p ? reinterpret_cast<const char32_t *>(p) : kEmptyUtf32;
}

const char *XString::getUtf8Cesu() {
    const char *utf8 = getUtf8();
    if (keepsUtf8FourByte()) return utf8;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(utf8);
    const uint32_t n = m_utf8.getSize();
    uint32_t i = 0;
    while (i < n && p[i] < 0xF0)
        ++i;
    if (i == n) return utf8;
    if (!m_cesu) {
        m_cesu = StringBuffer::createNewObject();
        if (!m_cesu) return utf8;
        m_cesu->setSecure(m_secure);
    }
    if (m_secure)
        m_cesu->secureClear();
    else
        m_cesu->clearKeepMemory();
    if (!m_cesu->appendN(p, i)) return utf8;
    while (i < n) {
        if (utf8SequenceLength(p + i, static_cast<int>(n - i)) != 4) {
            if (!m_cesu->appendChar(static_cast<char>(p[i++]))) return utf8;
            continue;
        }
        uint32_t pos = 0;
        const uint32_t pair = decodeUtf8Char(reinterpret_cast<const char *>(p + i), &pos);
        i += 4;
        uint8_t bytes[8];
        uint32_t high = 0, low = 0;
        encodeUtf8Char(pair & 0xFFFF, bytes, &high);
        encodeUtf8Char(pair >> 16, bytes + high, &low);
        if (!m_cesu->appendN(bytes, high + low)) return utf8;
    }
    return m_cesu->getString();
}

const StringBuffer &XString::getUtf8Sb() {
    produceUtf8();
    return m_utf8;
}

const StringBuffer &XString::getAnsiSb() {
    produceAnsi();
    return m_ansi;
}

const DataBuffer &XString::getUtf16Db() {
    produceWide(true);
    return m_wide;
}

StringBuffer &XString::getUtf8SbForWrite() {
    produceUtf8();
    releaseAnsi();
    releaseWide();
    m_ansiValid = false;
    m_wideValid = false;
    return m_utf8;
}

const StringBuffer &XString::getNarrowSb() {
    if (m_ansiValid) return m_ansi;
    produceUtf8();
    return m_utf8;
}

uint32_t XString::getSizeUtf8() {
    produceUtf8();
    return m_utf8.getSize();
}

uint32_t XString::getSizeAnsi() {
    produceAnsi();
    return m_ansi.getSize();
}

uint32_t XString::getSizeUtf16() {
    produceWide(true);
    return m_wide.getSize() >= 2 ? m_wide.getSize() - 2 : 0;
}

uint32_t XString::getNumChars() {
    if (m_ansiValid) return m_ansi.getSize();
    if (!m_wideValid) produceWide(true);
    const uint32_t term = wideTerminatorSize();
    return m_wide.getSize() >= term ? (m_wide.getSize() - term) / term : 0;
}

bool XString::isEmpty() const {
    if (m_utf8Valid) return m_utf8.isEmpty();
    if (m_ansiValid) return m_ansi.isEmpty();
    return !m_wideValid || !wideHoldsText();
}

bool XString::getUtf16Db(bool bigEndian, bool withTerminator, DataBuffer &out) {
    out.clear();
    produceWide(true);
    const uint32_t n = m_wide.getSize() >= 2 ? m_wide.getSize() - (withTerminator ? 0 : 2) : 0;
    if (!out.append(m_wide.getData(), n)) return false;
    if (bigEndian == kHostLittleEndian) out.byteSwap16();
    return true;
}

bool XString::getUtf16LEDb(bool withTerminator, DataBuffer &out) {
    return getUtf16Db(false, withTerminator, out);
}

bool XString::getUtf16BEDb(bool withTerminator, DataBuffer &out) {
    return getUtf16Db(true, withTerminator, out);
}

bool XString::ansiToUtf8N(const char *s, uint32_t n, DataBuffer &out) {
    out.clear();
    if (!s || n == 0 || s[0] == 0) return true;
    (void)out.ensureCapacity(static_cast<uint64_t>(n) + n / 16 + 4); // a hint: the converter checks its appends
    EncodingConvert conv;
    conv.setSecure(out.isSecure());
    LogNull log;
    return conv.EncConvert(platform::getAnsiCodePage(), kCodePageUtf8, reinterpret_cast<const uint8_t *>(s), n, out,
                           log);
}

bool XString::ansiToUtf8(const char *s, DataBuffer &out) {
    return ansiToUtf8N(s, s ? static_cast<uint32_t>(std::char_traits<char>::length(s)) : 0, out);
}

} // namespace sarvik
