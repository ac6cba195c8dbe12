// StringBuffer: Base64 and named byte encodings, placeholders from a string map, and the
// de-scrambling of literals kept in a permuted Base64 form.
#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/encodedispatch.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/md5.h"

namespace sarvik {

namespace {

// The de-scrambled bytes of a scrambled literal.
bool unscrambleToBytes(const char *scrambled, DataBuffer &out) {
    // The permutation was applied to the Base64 text, so it has to be undone before decoding, or
    // the decoder would see the characters in the wrong order.
    StringBuffer text(scrambled);
    text.unscramble();
    return decodeBase64(text.getString(), text.getSize(), out);
}

} // namespace

bool StringBuffer::appendBase64(const void *bytes, uint32_t n) {
    return encodeBase64(bytes, n, *this);
}

bool StringBuffer::decodeBinary(const char *encoding, DataBuffer &out, LogBase &log) const {
    const int id = encodingNameToId(encoding);
    if (id == 0) {
        log.logError("Unrecognized binary encoding");
        log.logDataStr("binaryEncodingName", encoding);
        return false;
    }
    // The decoder gets a copy, and isEmpty() lets an empty text go on to it even if appending
    // nothing reports false.
    StringBuffer copy;
    return (copy.appendSb(*this) || isEmpty()) && decodeByEncodingId(id, copy, out, true, log);
}

// Copies the plain stretches and puts map values in place of the placeholders. The new text is
// built aside and adopted only at the end, so a false return leaves the old text whole. The scan
// runs over the source, so placeholders inside inserted values are not expanded.
bool StringBuffer::replaceVariables(const _svHashMap &map, int kind) {
    StringBuffer result;
    const char *s = m_str;
    const uint32_t n = m_length;
    uint32_t plain = 0; // start of the text not yet copied
    for (;;) {
        const char *open = plain < n ? findStrInBytes(s + plain, n - plain, "{$") : nullptr;
        const char *close = open ? static_cast<const char *>(std::memchr(open + 2, '}', n - (open + 2 - s))) : nullptr;
        // A "{$" with no "}" after it ends the loop, and the final append copies it as it stands.
        if (!close) break;
        if (!result.appendN(s + plain, static_cast<size_t>(open - (s + plain)))) return false;
        StringBuffer key;
        if (!key.appendN(open + 2, static_cast<size_t>(close - (open + 2)))) return false;
        if (key.getSize() >= 2 && key.charAt(1) == '.') key.removeChunk(0, 2); // {$x.key} looks up key
        StringBuffer value;
        // A key the map lacks adds nothing, so its placeholder vanishes: "a{$k}b" becomes "ab".
        if (map.hashLookupString(key.getString(), value)) {
            if (kind == kEncJson && !value.jsonEscape()) return false;
            if (kind == kEncUrl) urlEncodeSbInPlace(value);
            if (!result.appendSb(value) && !value.isEmpty()) return false;
        }
        plain = static_cast<uint32_t>(close + 1 - s);
    }
    if (!result.appendN(s + plain, n - plain)) return false;
    takeSb(result);
    return true;
}

// The permutation depends only on the length and the byte sum, which it does not change, so the
// literals were made by the same swaps in the opposite order.
void StringBuffer::unscramble() {
    const uint32_t n = m_length;
    if (n < 2) return;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < n; ++i)
        sum += static_cast<uint8_t>(m_str[i]);
    // For "AB" the sum is 65 + 66 = 131 and v is 262, so vBytes starts with 6, 1 and the rest are
    // zeros. Taking the lowest byte first gives the same digest on any byte order.
    const uint64_t v = sum * n;
    uint8_t vBytes[8];
    for (int i = 0; i < 8; ++i)
        vBytes[i] = static_cast<uint8_t>(v >> (8 * i));
    uint8_t digest[16];
    _svMd5 md5;
    md5.digestBytes(vBytes, sizeof(vBytes), digest);
    uint32_t *perm = newUint32Array(n);
    if (!perm) return;
    for (uint32_t i = 0; i < n; ++i)
        perm[i] = i;
    uint64_t c = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The modulo keeps c a valid index into perm, and the 16 digest bytes are reused in turn
        // for longer texts.
        c = (c + digest[i % 16] + perm[i]) % n;
        const uint32_t t = perm[i];
        perm[i] = perm[c];
        perm[c] = t;
    }
    // Each swap undoes one step of the scrambling, so they must run from the last position down to
    // the first; the other direction would give a different text.
    for (uint32_t j = n; j-- > 0;) {
        const char t = m_str[j];
        m_str[j] = m_str[perm[j]];
        m_str[perm[j]] = t;
    }
    deleteArray(perm);
}

bool StringBuffer::appendUnscrambled(const char *scrambled) {
    DataBuffer bytes;
    return unscrambleToBytes(scrambled, bytes) && appendN(bytes.getData(), bytes.getSize());
}

bool StringBuffer::containsUnscrambled(const char *scrambled) const {
    if (!scrambled) return false;
    DataBuffer bytes;
    // The added zero byte ends the string that contains() reads from the decoded bytes.
    if (!unscrambleToBytes(scrambled, bytes) || !bytes.appendByte(0)) return false;
    return contains(reinterpret_cast<const char *>(bytes.getData()));
}

bool StringBuffer::qbDecodeIfEncoded() {
    if (!containsChar('?')) return true;
    if (contains("?B?") || contains("?b?") || contains("?Q?") || contains("?q?")) {
        LogNull log;
        QB_DecodeToUtf8(*this, log);
    }
    return true;
}

void StringBuffer::replaceCharUtf8(char from, char to) {
    if (m_length == 0 || from == 0) return;
    if (is7bit(0)) {
        replaceChar(from, to);
        return;
    }
    // Here the text has multi-byte sequences, and replacing single bytes could break one, so the
    // replacement works on characters and the result is turned back into UTF-8.
    XString x;
    x.setFromUtf8N(m_str, m_length);
    x.replaceChar(from, to);
    const StringBuffer &utf8 = x.getUtf8Sb();
    StringBuffer copy; // the text stays as it was when memory runs out
    if (!utf8.equalsSb(*this) && copy.appendSb(utf8)) takeSb(copy);
}

} // namespace sarvik
