// XString: the value converted to a code page or decoded by an encoding id, and the de-scrambling
// setter.
#include "sdk/codecs/base64.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/encodedispatch.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// Numbers below 100 are encoding ids, except 37, the one code page down there.
bool isEncodingId(int n) {
    return n >= 1 && n <= 99 && n != 37;
}

} // namespace

// The wide form is preferred when valid, so UTF-8 is produced only when there is no wide form to
// read. Output is appended to out, and the converter's temporaries are wiped when the value is
// secret.
bool XString::convertValue(int codePage, bool withBom, DataBuffer &out) {
    EncodingConvert conv;
    conv.setSecure(m_secure);
    LogNull log;
    int from = kCodePageUtf8;
    const uint8_t *data = nullptr;
    uint32_t n = 0;
    if (m_wideValid) {
        // An empty wide value succeeds with nothing appended, not even a BOM when one was asked
        // for.
        if (!wideHoldsText()) return true;
        from = m_wideIsUtf16 ? kUtf16Host : kUtf32Host;
        data = m_wide.getData();
        // The terminator is storage, not text: "AB" in UTF-16 occupies 6 bytes and 4 are
        // converted.
        n = m_wide.getSize() - wideTerminatorSize();
    } else {
        produceUtf8();
        data = reinterpret_cast<const uint8_t *>(m_utf8.getString());
        n = m_utf8.getSize();
    }
    return withBom ? conv.convertWithPreamble(from, codePage, data, n, out, log)
                   : conv.EncConvert(from, codePage, data, n, out, log);
}

bool XString::getConverted(int codePage, DataBuffer &out) {
    if (codePage == kCodePageUtf8 && m_utf8Valid) return out.appendSb(m_utf8);
    // The form already held is in the requested layout, so its bytes are copied without the
    // converter, leaving off the terminator.
    if (m_wideValid && ((codePage == kUtf16Host && m_wideIsUtf16) || (codePage == kUtf32Host && !m_wideIsUtf16)))
        return !wideHoldsText() || out.append(m_wide.getData(), m_wide.getSize() - wideTerminatorSize());
    // Page 37 fails this test and is converted as a code page, while 36 or 38 would be decoded as
    // an encoding id.
    if (isEncodingId(codePage)) {
        _clsEncode enc;
        enc.setEncodingId(codePage);
        LogNull log;
        return enc.decodeBinary(*this, out, true, log);
    }
    return convertValue(codePage, false, out);
}

bool XString::getConvertedWithBom(int codePage, DataBuffer &out) {
    // Decoded bytes are not text in a code page, so no BOM applies and the plain path serves.
    if (isEncodingId(codePage)) return getConverted(codePage, out);
    return convertValue(codePage, true, out);
}

bool XString::getConvertedByName(const char *charset, bool withBom, DataBuffer &out) {
    _svCharset cs;
    cs.setByName(charset);
    return withBom ? getConvertedWithBom(cs.getCodePage(), out) : getConverted(cs.getCodePage(), out);
}

bool XString::getConvertedCharset(const _svCharset &charset, DataBuffer &out) {
    return getConverted(charset.getCodePage(), out);
}

bool XString::getConvertedCharsetWithBom(const _svCharset &charset, DataBuffer &out) {
    return getConvertedWithBom(charset.getCodePage(), out);
}

bool XString::unscramble() {
    produceUtf8();
    if (m_utf8.isEmpty()) return true;
    StringBuffer text;
    text.setSecure(m_secure);
    // The work is done on a copy, so a failed copy or a failed Base64 decode returns false with
    // the text unchanged; only the last step replaces it. Both temporaries carry the secure flag
    // because they hold the secret in other forms.
    if (!text.appendSb(m_utf8)) return false;
    text.unscramble();
    DataBuffer bytes;
    bytes.setSecure(m_secure);
    if (!decodeBase64(text.getString(), text.getSize(), bytes)) return false;
    return setFromUtf8N(reinterpret_cast<const char *>(bytes.getData()), bytes.getSize());
}

} // namespace sarvik
