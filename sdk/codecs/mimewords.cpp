// MIME header words: RFC 2047 encoded words (Q and B), their folding in long header values and
// their decoding, and RFC 2231 extended parameter values.
#include "sdk/codecs/mimewords.h"

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

constexpr uint32_t kFoldAbove = 60;          // bytes a value may have and still be one word
constexpr uint32_t kPlainHeaderMax = 900;    // ASCII values up to this size stay unencoded
constexpr uint32_t kQPieceBytes = 100;       // UTF-16LE bytes per folded Q word
constexpr uint32_t kBPieceBytes = 288;       // UTF-32LE bytes per folded B word
constexpr const char kFoldBreak[] = "\r\n "; // between the words of a folded value

// Bytes a Q text carries as they are (RFC 2047 section 4.2 and 5(3)).
inline bool isQLiteral(uint8_t c) {
    return c >= 33 && c <= 126 && c != '=' && c != '?' && c != '_';
}

// A charset name that can stand inside an encoded word: no controls, spaces or '?', which would
// end the word early or let line breaks into the header.
bool isWordCharset(const char *cs) {
    if (!cs || !*cs) return false;
    for (const uint8_t *p = reinterpret_cast<const uint8_t *>(cs); *p; ++p)
        if (*p <= 0x20 || *p == 0x7F || *p == '?') return false;
    return true;
}

char *encodeQ(const void *bytes, uint32_t count, bool comma, uint32_t *outLen) {
    if (outLen) *outLen = 0;
    const uint64_t size = static_cast<uint64_t>(count) * 3 + 1;
    if (!bytes || count == 0 || size > 0xFFFFFFFFu) return nullptr; // the length must fit *outLen
    char *block = reinterpret_cast<char *>(newByteArray(static_cast<size_t>(size)));
    if (!block) return nullptr;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t c = p[i];
        if (c == ' ') {
            block[n++] = '_';
        } else if (isQLiteral(c) && !(comma && c == ',')) {
            block[n++] = static_cast<char>(c);
        } else {
            block[n++] = '=';
            block[n++] = kHexUpper[c >> 4];
            block[n++] = kHexUpper[c & 15];
        }
    }
    block[n] = '\0';
    if (outLen) *outLen = n;
    return block;
}

bool isBlankRun(const char *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
    return true;
}

template <class Test> bool allBytes(const uint8_t *p, uint32_t n, Test test) {
    for (uint32_t i = 0; i < n; ++i)
        if (!test(p[i])) return false;
    return true;
}

bool isPrintableAsciiOrBlank(uint8_t c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t';
}
// ISO-2022-JP text is 7-bit; without ESC (and the '$' and '[' of its escapes) it is plain ASCII.
bool isPlainJisByte(uint8_t c) {
    return isPrintableAsciiOrBlank(c) && c != '$' && c != '[';
}

bool appendSkippingNuls(StringBuffer &out, const uint8_t *p, uint32_t n) {
    uint32_t start = 0;
    for (uint32_t i = 0; i <= n; ++i) {
        if (i < n && p[i] != 0) continue;
        if (i > start && !out.appendN(p + start, i - start)) return false;
        start = i + 1;
    }
    return true;
}

// The code page of a charset name, 0 unless it names a real code page (not an encoding id).
int codePageOfCharset(const char *name, uint32_t n) {
    StringBuffer sb;
    if (!sb.appendN(name, n)) return 0;
    const int cp = charsetNameToCodePage(sb);
    return (cp >= 100 || cp == 37) ? cp : 0;
}

// Writes the value as words of `pieceBytes` bytes of a wide form: the value is converted to the
// wide code page, cut (never inside a UTF-16 surrogate pair) and each piece converted back. False,
// with out as it was, when a conversion fails.
template <class WordWriter>
bool writeFoldedPieces(const uint8_t *p, uint32_t count, int codePage, int wideCodePage, uint32_t pieceBytes,
                       StringBuffer &out, LogBase &log, WordWriter writeWord) {
    EncodingConvert conv;
    DataBuffer wide;
    if (!conv.EncConvert(codePage, wideCodePage, p, count, wide, log)) return false;
    const uint32_t mark = out.getSize();
    const uint8_t *w = wide.getData();
    const uint32_t total = wide.getSize();
    for (uint32_t off = 0; off < total;) {
        uint32_t take = total - off < pieceBytes ? total - off : pieceBytes;
        if (wideCodePage == kCodePageUtf16LE && off + take < total && take >= 2) {
            const uint16_t last = static_cast<uint16_t>(w[off + take - 2] | w[off + take - 1] << 8);
            if (last >= 0xD800 && last <= 0xDBFF) take -= 2;
        }
        DataBuffer piece;
        EncodingConvert back;
        if (!back.EncConvert(wideCodePage, codePage, w + off, take, piece, log) ||
            (off > 0 && !out.append(kFoldBreak)) || !writeWord(piece.getData(), piece.getSize())) {
            out.truncateToLength(mark);
            return false;
        }
        off += take;
    }
    return true;
}

} // namespace

char *encodeQText(const void *bytes, uint32_t count, uint32_t *outLen) {
    return encodeQ(bytes, count, false, outLen);
}

char *encodeQTextWithComma(const void *bytes, uint32_t count, uint32_t *outLen) {
    return encodeQ(bytes, count, true, outLen);
}

char *decodeQText(const char *text, uint32_t count, uint32_t *outLen) {
    if (outLen) *outLen = 0;
    if (!text) return nullptr;
    if (count == 0) count = static_cast<uint32_t>(std::strlen(text));
    if (count == 0) return nullptr;
    char *block = reinterpret_cast<char *>(newByteArray(static_cast<uint64_t>(count) + 1));
    if (!block) return nullptr;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t c = p[i];
        if (c == '_' || c == ' ') {
            block[n++] = ' ';
        } else if (c == '=') {
            if (i + 2 < count && isHexDigitByte(p[i + 1]) && isHexDigitByte(p[i + 2])) {
                block[n++] = static_cast<char>(hexValueOrZero(p[i + 1]) << 4 | hexValueOrZero(p[i + 2]));
                i += 2;
            } else {
                block[n++] = '=';
            }
        } else if ((c >= 33 && c <= 126 && c != '?') || c >= 160) {
            block[n++] = static_cast<char>(c);
        }
    }
    block[n] = '\0';
    if (outLen) *outLen = n;
    return block;
}

char *encodeBText(const void *bytes, uint32_t count, uint32_t *outLen) {
    if (outLen) *outLen = 0;
    StringBuffer sb;
    if (!bytes || count == 0 || !encodeBase64(bytes, count, sb)) return nullptr;
    return sb.detachString(outLen);
}

// ---- ContentCoding: encoded words ----

bool ContentCoding::encodeQWord(const void *bytes, uint32_t count, const char *charset, StringBuffer &out) const {
    if (!charset || !*charset) charset = "utf-8";
    if (!isWordCharset(charset)) return false;
    uint32_t n = 0;
    char *q = m_qEncodeComma ? encodeQTextWithComma(bytes, count, &n) : encodeQText(bytes, count, &n);
    if (!q && bytes && count) return false;
    const bool ok = out.append3("=?", charset, "?Q?") && out.appendN(q ? q : "", n) && out.append("?=");
    deleteArray(q);
    return ok;
}

bool ContentCoding::encodeBWord(const void *bytes, uint32_t count, const char *charset, StringBuffer &out) const {
    if (!charset) return true;
    if (!isWordCharset(charset)) return false;
    return out.append3("=?", charset, "?B?") && encodeBase64(bytes, count, out) && out.append("?=");
}

bool ContentCoding::encodeQWordFolded(const void *bytes, uint32_t count, bool fold, int codePage, const char *charset,
                                      StringBuffer &out) const {
    if (!codePage || !charset || !*charset) {
        codePage = kCodePageUtf8;
        charset = "utf-8";
    }
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (!p || count == 0 || allBytes(p, count, isBlank)) return !p || out.appendN(p, count);
    if (!isWordCharset(charset)) return false;
    if (fold && count > kFoldAbove) {
        LogNull quiet;
        auto word = [&](const uint8_t *w, uint32_t n) { return encodeQWord(w, n, charset, out); };
        if (writeFoldedPieces(p, count, codePage, kCodePageUtf16LE, kQPieceBytes, out, quiet, word)) return true;
    }
    return encodeQWord(p, count, charset, out);
}

bool ContentCoding::encodeBWordFolded(const void *bytes, uint32_t count, bool fold, int codePage, const char *charset,
                                      StringBuffer &out, LogBase &log) const {
    if (!codePage || !charset || !*charset) {
        codePage = kCodePageUtf8;
        charset = "utf-8";
    }
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    if (!p || count == 0 || allBytes(p, count, isBlank)) return !p || out.appendN(p, count);
    const bool plain = (codePage >= 50220 && codePage <= 50225)
                           ? allBytes(p, count, isPlainJisByte)
                           : count <= kPlainHeaderMax && allBytes(p, count, isPrintableAsciiOrBlank);
    if (plain) return out.appendN(p, count);
    if (!isWordCharset(charset)) return false;
    if (fold && count > kFoldAbove) {
        auto word = [&](const uint8_t *w, uint32_t n) { return encodeBWord(w, n, charset, out); };
        if (writeFoldedPieces(p, count, codePage, kCodePageUtf32LE, kBPieceBytes, out, log, word)) return true;
    }
    return encodeBWord(p, count, charset, out);
}

// ---- decoding ----

namespace {

// One well-formed word found at text[at]: "=?" charset "?" letter "?" encoded "?=".
struct EncodedWord {
    uint32_t charsetStart, charsetLen, textStart, textLen, end; // end: just past "?="
    bool isB;
};

bool parseEncodedWord(const char *s, uint32_t n, uint32_t at, EncodedWord &w) {
    const uint32_t cs = at + 2;
    uint32_t q = cs;
    while (q < n && s[q] != '?') {
        if (static_cast<uint8_t>(s[q]) <= 0x20) return false; // a charset is one token
        ++q;
    }
    if (q == cs || q + 2 >= n || s[q + 2] != '?') return false;
    const char letter = s[q + 1];
    const uint32_t ts = q + 3;
    const char *close = findStrInBytes(s + ts, n - ts, "?=");
    if (!close) return false;
    w.charsetStart = cs;
    w.charsetLen = q - cs;
    w.isB = letter == 'B' || letter == 'b';
    w.textStart = ts;
    w.textLen = static_cast<uint32_t>(close - (s + ts));
    w.end = w.textLen + ts + 2;
    return true;
}

// False when out cannot grow (a word whose text does not decode is no failure: it adds nothing).
bool appendDecodedWord(const char *s, const EncodedWord &w, StringBuffer &out, LogBase &log) {
    uint32_t n = 0;
    ByteArrayOwner owner(w.isB ? decodeBase64Raw(s + w.textStart, w.textLen, &n)
                               : reinterpret_cast<uint8_t *>(decodeQText(s + w.textStart, w.textLen, &n)));
    const uint8_t *bytes = owner.m_array;
    if (!bytes) return true;
    StringBuffer charset;
    if (!charset.appendN(s + w.charsetStart, w.charsetLen)) return false;
    charset.chopAtFirstChar('*'); // an RFC 2231 language suffix
    const int cp = charset.equalsIgnoreCase("utf-8") || charset.equalsIgnoreCase("8bit")
                       ? kCodePageUtf8
                       : codePageOfCharset(charset.getString(), charset.getSize());
    if (cp == kCodePageUtf8) return appendSkippingNuls(out, bytes, n);
    if (cp == 0) {
        if (log.isVerbose()) log.logDataSb(w.isB ? "invalidBCharset" : "invalidQCharset", charset);
        return appendSkippingNuls(out, bytes, n);
    }
    DataBuffer utf8;
    EncodingConvert conv;
    if (conv.EncConvert(cp, kCodePageUtf8, bytes, n, utf8, log))
        return appendSkippingNuls(out, utf8.getData(), utf8.getSize());
    // The text is kept as it came rather than lost with the conversion.
    log.logError("Errors in decoding from the specified charset.");
    log.logDataSb("charset", charset);
    return appendSkippingNuls(out, bytes, n);
}

} // namespace

bool QB_DecodeToUtf8(StringBuffer &text, LogBase &log) {
    if (log.isVerbose()) log.logDataSb("QB_DecodeToUtf8_input", text);
    const char *s = text.getString();
    const uint32_t n = text.getSize();
    StringBuffer result;
    uint32_t plainStart = 0; // start of the text not yet written
    uint32_t scan = 0;
    for (;;) {
        const char *open = scan < n ? findStrInBytes(s + scan, n - scan, "=?") : nullptr;
        if (!open) {
            if (!isBlankRun(s + plainStart, n - plainStart) && !result.appendN(s + plainStart, n - plainStart))
                return false;
            break;
        }
        const uint32_t at = static_cast<uint32_t>(open - s);
        EncodedWord w;
        if (!parseEncodedWord(s, n, at, w)) { // not a word: its text stays as it is
            scan = at + 2;
            continue;
        }
        if (!isBlankRun(s + plainStart, at - plainStart) && !result.appendN(s + plainStart, at - plainStart))
            return false;
        if (w.textLen && !appendDecodedWord(s, w, result, log)) return false;
        plainStart = scan = w.end;
    }
    text.takeSb(result);
    if (log.isVerbose()) log.logDataSb("QB_DecodeToUtf8_output", text);
    return true;
}

namespace {

// RFC 2231: charset'language'text, where the language tag (letters, digits and '-') may be empty.
// The text after the second apostrophe, or null when the value has no such prefix.
const char *rfc2231TextStart(const char *v) {
    const char *first = std::strchr(v, '\'');
    if (!first) return nullptr;
    for (const char *p = v; p < first; ++p)
        if (*p == '%' || *p == ' ' || *p == '"') return nullptr;
    const char *p = first + 1;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-')
        ++p;
    return *p == '\'' ? p + 1 : nullptr;
}

} // namespace

bool decodeStarEncoded(const StringBuffer &value, const char *defaultCharset, StringBuffer &utf8Out,
                       StringBuffer &charsetOut, LogBase &log) {
    LogContextExitor ctx(log, "decodeStarEncoded");
    charsetOut.clear();
    if (!defaultCharset) defaultCharset = "utf-8";
    StringBuffer text;
    int codePage = 0;
    const char *v = value.getString();
    const char *afterLanguage = rfc2231TextStart(v);
    if (afterLanguage) {
        if (!charsetOut.appendN(v, static_cast<uint32_t>(std::strchr(v, '\'') - v))) return false;
        charsetOut.toLowerCase();
        codePage = codePageOfCharset(charsetOut.getString(), charsetOut.getSize());
        if (!codePage) codePage = kCodePageUtf8;
        if (!text.append(afterLanguage)) return false;
    } else {
        if (!text.appendSb(value)) return false;
        codePage = codePageOfCharset(defaultCharset, static_cast<uint32_t>(std::strlen(defaultCharset)));
    }
    if (text.containsChar('%')) urlDecodeSb(text);
    if (codePage && codePage != kCodePageUtf8) text.convertEncoding(codePage, kCodePageUtf8, log);
    return utf8Out.appendSb(text);
}

} // namespace sarvik
