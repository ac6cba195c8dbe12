// DataBuffer: the content as text: XML of any encoding to UTF-8, UTF-16 to UTF-8, charset and
// encoding names, hexadecimal and decimal text.
#include <cstring>

#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/encodedispatch.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/chunkwriter.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

constexpr uint32_t kZeroScan = 200; // leading bytes looked at for the zeros of a wide encoding

// Converts the whole content into out; the converter's verdict.
bool convertContent(const DataBuffer &db, int from, int to, DataBuffer &out, LogBase &log) {
    EncodingConvert conv;
    return conv.EncConvert(from, to, db.getData(), db.getSize(), out, log);
}

// The XML declaration's encoding value, lower-cased with spaces removed; empty when there is none.
void declaredXmlEncoding(DataBuffer &db, StringBuffer &value) {
    value.clear();
    if (!db.appendByte(0)) return; // the search runs on a terminated text
    const char *decl = strStrNoCase(reinterpret_cast<const char *>(db.getData()), "<?xml");
    const char *close = decl ? std::strchr(decl, '>') : nullptr;
    StringBuffer d;
    const bool copied = !close || d.appendN(decl, static_cast<size_t>(close - decl));
    // The terminator comes off before any further return, so the caller's content has its old size
    // again.
    db.shorten(1);
    if (!copied) return;
    // With the spaces gone, a declaration written with blanks around the equals sign still matches
    // the two patterns below.
    d.removeCharOccurrences(' ');
    d.toLowerCase();
    const char *v = d.findSubstr("encoding=\"");
    if (!v) v = d.findSubstr("encoding='");
    if (!v) return;
    // Both patterns are ten characters long, so one step leads to the value whichever quote was
    // found.
    v += 10;
    const char *end = std::strpbrk(v, "\"'");
    if (end) (void)value.appendN(v, static_cast<size_t>(end - v)); // on failure: no declared encoding
}

} // namespace

// The evidence is tried from strongest to weakest: a byte order mark, then zeros among the leading
// bytes, then the declared name. Content with no declaration, or with an unknown name, stays as it
// is and counts as success. False is left for empty content and for failed steps such as a refused
// conversion.
bool DataBuffer::convertXmlToUtf8(LogBase &log) {
    LogContextExitor ctx(log, "convertXmlToUtf8");
    if (m_size == 0) return false;
    const uint8_t *p = m_data;
    if (m_size >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        DataBuffer out;
        if (!convertContent(*this, p[0] == 0xFF ? kCodePageUtf16LE : kCodePageUtf16BE, kCodePageUtf8, out, log))
            return false;
        takeFrom(out);
        return true;
    }
    if (m_size >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        removeFirst(3);
        return true;
    }
    bool zeroSeen = false;
    // The size test also guarantees that the four bytes examined below exist.
    if (m_size > 4 && std::memchr(p, 0, m_size < kZeroScan ? m_size : kZeroScan)) {
        zeroSeen = true;
        // UTF-32 first: its zero pattern also fits UTF-16 and would convert into NULs.
        const int candidates[] = {
            (p[1] == 0 && p[2] == 0 && p[3] == 0) ? kCodePageUtf32LE : 0,
            (p[0] == 0 && p[1] == 0 && p[2] == 0) ? kCodePageUtf32BE : 0,
            (p[1] == 0 && p[3] == 0) ? kCodePageUtf16LE : 0,
            (p[0] == 0 && p[2] == 0) ? kCodePageUtf16BE : 0,
        };
        // Leading bytes 3C 00 00 00 give UTF-32LE first and UTF-16LE as the fallback; 3C 00 3F 00
        // gives UTF-16LE alone. Each attempt writes to its own buffer, so a refused candidate
        // leaves the content intact for the next one.
        for (int from : candidates) {
            if (!from) continue;
            DataBuffer out;
            LogNull quiet;
            if (convertContent(*this, from, kCodePageUtf8, out, quiet)) {
                takeFrom(out);
                return true;
            }
        }
    }
    StringBuffer value;
    declaredXmlEncoding(*this, value);
    if (value.isEmpty()) return true;
    StringBuffer name;
    if (!name.appendSb(value)) return false;
    // A text that calls itself utf-16 but has no zero among the bytes looked at could be read as
    // single bytes to find that very name. The declaration is then not believed and the content is
    // kept.
    if (!isKnownCharsetName(name) || value.equalsIgnoreCase("utf-8") || (value.equals("utf-16") && !zeroSeen))
        return true;
    if (log.isVerbose()) log.logDataSb("convertFromCharset", value);
    DataBuffer out;
    EncodingConvert conv;
    if (!conv.convertFromCharset(value, kCodePageUtf8, m_data, m_size, out, log)) return false;
    takeFrom(out);
    return true;
}

// Takes the first "encoding" in the text whatever its case, then the next equals sign, and returns
// the value up to the next quote in its original case. For encoding = 'ISO-8859-1' that is
// ISO-8859-1. A missing part or an empty value gives false.
bool DataBuffer::getXmlEncoding(const char *xml, StringBuffer &out) {
    out.clearKeepMemory();
    const char *p = strStrNoCase(xml, "encoding");
    if (!p) return false;
    p = std::strchr(p, '=');
    if (!p) return false;
    ++p;
    while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ')
        ++p;
    if (!*p) return false;
    // The opening quote may be absent, but the value needs a quote of either kind to end it.
    if (*p == '"') ++p;
    if (*p == '\'') ++p;
    const char *end = std::strpbrk(p, "\"'");
    if (!end) return false;
    return out.appendN(p, static_cast<size_t>(end - p)) && !out.isEmpty();
}

bool DataBuffer::utf16ToUtf8Db(DataBuffer &out) const {
    out.clear();
    LogNull quiet;
    return convertContent(*this, kCodePageUtf16LE, kCodePageUtf8, out, quiet);
}

// Whatever the conversion produced is appended even when it reports failure; the result is true
// only if both steps succeeded.
bool DataBuffer::utf16ToUtf8Sb(StringBuffer &out) const {
    out.clearKeepMemory();
    DataBuffer utf8;
    const bool ok = utf16ToUtf8Db(utf8);
    return out.appendN(utf8.getData(), utf8.getSize()) && ok;
}

// The text passes through UTF-16 in the byte order of the host, because setFromUtf16N takes it as
// char16_t units.
bool DataBuffer::decodeCharsetToX(const char *charset, XString &out) const {
    out.clearKeepMemory();
    StringBuffer name(charset);
    EncodingConvert conv;
    DataBuffer utf16;
    LogNull quiet;
    const bool ok = conv.convertFromCharset(name, kHostLittleEndian ? kCodePageUtf16LE : kCodePageUtf16BE, m_data,
                                            m_size, utf16, quiet);
    // Halving the byte count drops an odd last byte. Converted text reaches out even if ok is
    // false, so callers have to look at the result.
    if (utf16.getSize() >= 2)
        out.setFromUtf16N(reinterpret_cast<const char16_t *>(utf16.getData()), utf16.getSize() / 2);
    return ok;
}

// Two signs are needed: a C2 or C3 followed by a byte of at least 0x80, such as C3 A9, and a
// refusal by the converter to read the content as codePage. Content that is valid in the code page
// therefore gives false, even if it is valid UTF-8 as well.
bool DataBuffer::looksLikeUtf8NotCodePage(int codePage) const {
    if (m_size < 2) return false;
    bool leads = false;
    for (uint32_t i = 0; i + 1 < m_size && !leads; ++i)
        leads = (m_data[i] == 0xC2 || m_data[i] == 0xC3) && m_data[i + 1] >= 0x80;
    if (!leads) return false;
    DataBuffer scratch;
    LogNull quiet;
    return !convertContent(*this, codePage, kCodePageUtf8, scratch, quiet);
}

// The name is looked up as an encoding first and as a charset only if that gives 0. Text that is
// null or empty succeeds with nothing appended, but a null name fails even for empty text.
bool DataBuffer::appendEncodedByName(const char *text, const char *name) {
    if (!text) return true;
    if (!name) return false;
    if (!*text) return true;
    const int id = encodingNameToId(name);
    if (id) return appendEncoded(text, id);
    StringBuffer charset(name);
    charset.toLowerCase();
    charset.trimWhitespace();
    return appendEncoded(text, charsetNameToCodePage(charset));
}

// The separator stands between bytes and never at the ends: 0A FF with a colon gives 0A:FF, and a
// separator of 0 means none. The flush at the end gives the verdict for the whole output.
bool DataBuffer::appendHexWith(const void *bytes, uint32_t n, bool lower, char separator, StringBuffer &out) {
    if (!bytes || n == 0) return true;
    const char *digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    ChunkWriter<StringBuffer, 500> w(out);
    for (uint32_t i = 0; i < n; ++i) {
        if (separator && i) w.put(static_cast<uint8_t>(separator));
        uint8_t *d = w.reserve(2);
        // The high half of the byte comes first, so 0x3F takes digits 3 and 15 and becomes 3F.
        d[0] = static_cast<uint8_t>(digits[p[i] >> 4]);
        d[1] = static_cast<uint8_t>(digits[p[i] & 15]);
        w.commit(2);
    }
    return w.flush();
}

bool DataBuffer::appendHexTo(const void *bytes, uint32_t n, bool colons, StringBuffer &out) {
    return appendHexWith(bytes, n, false, colons ? ':' : 0, out);
}

bool DataBuffer::appendHexToSb(StringBuffer &out) const {
    return appendHexTo(m_data, m_size, false, out);
}

// Reads numbers from 0 to 255 and appends each as one byte: "12, 7 255" adds 0C 07 FF. Foreign
// characters are skipped and end a number, so "1x2" adds 01 and 02. A larger number gives false,
// with the bytes before it already appended.
bool DataBuffer::appendDecimalList(const char *text) {
    if (!text) return true;
    const char *p = text;
    while (*p) {
        const char *passStart = p;
        while (*p == ' ' || *p == '\t')
            ++p;
        uint32_t value = 0;
        const char *digits = p;
        // The value stops growing once it has passed 255, so a long run of digits cannot overflow:
        // 99999 stays at 999 while the remaining digits are still consumed.
        for (; *p >= '0' && *p <= '9'; ++p)
            if (value <= 255) value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (p > digits) {
            if (value > 255) return false;
            if (!appendByte(static_cast<uint8_t>(value))) return false;
        }
        while (*p == '\t' || *p == '\n' || *p == '\r' || *p == ' ' || *p == ',')
            ++p;
        // A pass that consumed nothing stands on a foreign character; without this step the loop
        // would never end.
        if (p == passStart) ++p;
    }
    return true;
}

// Encoded forms through the codecs' encoding dispatch.

bool DataBuffer::encodeToSb(const char *name, StringBuffer &out) const {
    return encodeBytesByName(name, m_data, m_size, out);
}

// The number selects one of three ways: text taken over unchanged, text decoded into the bytes it
// stands for, or UTF-8 text converted to a code page. Null or empty text succeeds before the
// number is looked at.
bool DataBuffer::appendEncoded(const char *text, int idOrCodePage) {
    if (!text || !*text) return true;
    switch (idOrCodePage) {
    case 0:
    case kEncAnsi:
    case kCodePageUtf8:
        return appendStr(text);
    case kEncBase64:
    case kEncBase64Mime:
    case kEncQp:
    case kEncUrl:
    case kEncEda:
    case kEncDecList:
    case kEncDecimal:
    case kEncHex:
    case kEncHexLower:
    case kEncFingerprint:
    case kEncBase32:
    case kEncBase58:
    case kEncAscii85:
    case kEncBase64Url:
    case kEncModBase64:
    case kEncJson: {
        StringBuffer copy;
        LogNull quiet;
        return copy.append(text) && decodeByEncodingId(idOrCodePage, copy, *this, true, quiet);
    }
    default: {
        // Any other number is a code page; the converter refuses the encoding ids left over.
        EncodingConvert conv;
        LogNull quiet;
        const uint32_t n = static_cast<uint32_t>(strLenNullSafe(text));
        return conv.EncConvert(kCodePageUtf8, idOrCodePage, reinterpret_cast<const uint8_t *>(text), n, *this, quiet);
    }
    }
}

} // namespace sarvik
