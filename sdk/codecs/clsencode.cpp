// _clsEncode: the encoding settings of a public object and its encode and decode operations.
#include "sdk/codecs/encodedispatch.h"

#include "sdk/codecs/encodingids.h"
#include "sdk/codecs/uu.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"

namespace sarvik {

// The defaults make the object usable before setEncodingByName is called: Base64, and mode 644
// with file.dat for uuencoding.
_clsEncode::_clsEncode()
    : m_encodingId(kEncBase64), m_escapeStyle(kEscBackslashU), m_escapeUpper(false), m_uuMode("644"),
      m_uuFileName("file.dat"), m_charsetLabel("utf-8") {}

_clsEncode::~_clsEncode() = default;

void _clsEncode::setEncodingByName(XString &name) {
    int style = 0;
    bool upper = false;
    const int id = parseEncodingName(name.getUtf8(), &style, &upper);
    // An unknown name changes nothing; the locals ensure that encoding, style and letter case
    // change together.
    if (id == 0) return;
    m_encodingId = id;
    m_escapeStyle = static_cast<uint8_t>(style);
    m_escapeUpper = upper;
}

bool _clsEncode::encodeBinary(const DataBuffer &bytes, XString &out, bool append, LogBase &log) {
    if (!append) out.clear();
    EncodeSettings settings;
    // The settings borrow pointers into the members, so those strings must not change until the
    // call below returns.
    settings.uuMode = m_uuMode.getString();
    settings.uuFileName = m_uuFileName.getUtf8();
    settings.wordCharset = m_charsetLabel.getUtf8();
    return encodeBytesById(m_encodingId, bytes.getData(), bytes.getSize(), settings, out.getUtf8SbForWrite(), log);
}

bool _clsEncode::decodeBinary(XString &text, DataBuffer &out, bool append, LogBase &log) {
    // Uuencoded text brings its own file name. On success it replaces the stored one, so a later
    // encodeBinary uses it.
    if (m_encodingId == kEncUu) {
        if (!append) out.clear();
        Uu uu;
        StringBuffer name;
        const bool ok = uu.decodeFile(text.getUtf8(), out, m_uuMode, name, log);
        if (ok) m_uuFileName.setFromAnsi(name.getString());
        return ok;
    }
    StringBuffer copy;
    // Working on a copy keeps the removals below out of the caller's text.
    if (!copy.appendSb(m_encodingId == kEncAnsi ? text.getAnsiSb() : text.getNarrowSb())) return false;
    // The references must go before decoding: the decoder skips '&', '#' and ';', but the x and d
    // of "&#xd;" have Base64 values and would be taken as data. Each further spelling is tried
    // only if the one before was not found.
    if ((m_encodingId == kEncBase64 || m_encodingId == kEncBase64Mime) && copy.contains("&#")) {
        // Base64 kept in XML may carry its line breaks as character references.
        if (copy.replaceAllOccurrences("&#xd;", "") == 0 && copy.replaceAllOccurrences("&#13;", "") == 0)
            copy.replaceAllOccurrences("&#xD;", "");
    }
    return decodeByEncodingId(m_encodingId, copy, out, append, log);
}

bool _clsEncode::encodeString(XString &text, XString &charset, bool append, XString &out, LogBase &log) {
    // The escape ids work on UTF-16 units, so the charset plays no part.
    if (m_encodingId == kEncUnicodeEscapeAll || m_encodingId == kEncUnicodeEscape)
        return escapeUnicode(text, append, out);
    DataBuffer bytes;
    // An empty text goes on even if the conversion reports failure. A real failure returns before
    // out is touched.
    if (!text.getConvertedByName(charset.getUtf8(), false, bytes) && !text.isEmpty()) {
        log.logError("Failed to convert the text to the charset.");
        log.logDataStr("charset", charset.getUtf8());
        return false;
    }
    return encodeBinary(bytes, out, append, log);
}

// Each UTF-16 unit (a character beyond the BMP gives two) in the escape style; id 28 keeps
// printable ASCII and TAB, LF and CR.
bool _clsEncode::escapeUnicode(XString &text, bool append, XString &out) {
    DataBuffer units;
    text.getUtf16LEDb(false, units);
    if (!append) out.clear();
    StringBuffer &sb = out.getUtf8SbForWrite();
    const uint8_t *p = units.getData();
    for (uint32_t i = 0; i + 1 < units.getSize(); i += 2) {
        const uint32_t u = byteorder::load16le(p + i);
        if (m_encodingId == kEncUnicodeEscape && ((u >= 0x20 && u <= 0x7F) || u == 9 || u == 10 || u == 13)) {
            if (!sb.appendChar(static_cast<char>(u))) return false;
            continue;
        }
        // Holds four hex digits or five decimal digits (65535) and the NUL.
        char hex[12];
        if (m_escapeUpper)
            hex4Upper(u, hex);
        else
            hex4Lower(u, hex);
        bool ok = false;
        switch (m_escapeStyle) {
        case kEscCurly:
            ok = sb.append3("\\u{", hex, "}");
            break;
        case kEscPlus:
            ok = sb.append2("u+", hex);
            break;
        // The HTML forms overwrite the four-digit text: U+00E9 becomes &#xe9; or &#233;.
        case kEscHtmlHex:
            if (m_escapeUpper)
                hexMinUpper(u, hex);
            else
                hexMinLower(u, hex);
            ok = sb.append3("&#x", hex, ";");
            break;
        case kEscHtmlDec:
            uintToDecimalStr(u, hex);
            ok = sb.append3("&#", hex, ";");
            break;
        case kEscAngle:
            ok = sb.append3("<", hex, ">");
            break;
        default:
            ok = sb.append2("\\u", hex);
            break;
        }
        if (!ok) return false;
    }
    return true;
}

} // namespace sarvik
