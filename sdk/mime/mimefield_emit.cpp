// Header fields as they are written (RFC 5322 section 2.2.3 folding, RFC 2047 encoded words, RFC
// 2045 parameter quoting): the charset and Q or B choice per code page, parameter lists token by
// token, address lists address by address.
#include <cstring>

#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/iso2022.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/mime/contenttype.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/mime/mimecharset.h"
#include "sdk/mime/mimefield.h"

namespace sarvik {

namespace {

// Columns count the bytes already on the line. A blank becomes a fold only past kFoldAfter, a ';'
// or ',' followed by a blank already past kFoldPointsFrom. The stage is flushed once it holds
// kStageFlush bytes, so at most 389 are waiting when up to 3 more arrive, which fits kStageSize.
constexpr uint32_t kFoldAfter = 68;
constexpr uint32_t kFoldPointsFrom = 32;
constexpr uint32_t kUnfoldedMax = 78;
constexpr uint32_t kLongLine = 900;
constexpr uint32_t kStageSize = 400;
constexpr uint32_t kStageFlush = 390;
constexpr uint32_t kMaxAttributeData = 999000000;

// A control byte that may not stand raw in an e-mail header: anything below 0x20 but TAB, and DEL.
// (Values are UTF-8: an ESC in them is no ISO-2022 shift, just a control.)
bool hasRawControl(const uint8_t *d, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = d[i];
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

bool hasEncodedWordMarker(const uint8_t *d, uint32_t n) {
    // strchr() also finds the terminating zero of its string, so the separate test of d[i + 1]
    // keeps a zero byte from passing as an encoding letter.
    for (uint32_t i = 0; i + 2 < n; ++i)
        if (d[i] == '?' && std::strchr("BQbq", d[i + 1]) && d[i + 1] && d[i + 2] == '?') return true;
    return false;
}

bool hasIso2022Escape(const uint8_t *d, uint32_t n) {
    for (uint32_t i = 0; i + 1 < n; ++i)
        if ((d[i] == '(' && d[i + 1] == 'B') || (d[i] == '$' && d[i + 1] == ')')) return true;
    return false;
}

// For these code pages emitMfEncodedValue() asks for B words instead of Q words. The range is open
// at both ends, which leaves UTF-7 (65000) and UTF-8 (65001) out.
bool isMultibyteOrSpecial(int cp) {
    switch (cp) {
    case 932:
    case 936:
    case 949:
    case 950:
    case 52936:
    case 874:
    case 1361:
    case 1200:
    case 1201:
    case 28596:
    case 1256:
    case 20866:
    case 21866:
        return true;
    default:
        return cp > 50000 && cp < 65000;
    }
}

bool fromUtf8(const StringBuffer &v, int codePage, DataBuffer &out) {
    return convertUtf8Exactly(reinterpret_cast<const uint8_t *>(v.getString()), v.getSize(), codePage, out);
}

const uint8_t *bytesOf(const StringBuffer &sb) {
    return reinterpret_cast<const uint8_t *>(sb.getString());
}

// The characters that make a parameter value need quotes (RFC 2045 tspecials, blanks, and the
// characters this writer has always quoted).
bool paramNeedsQuotes(const StringBuffer &attrName, const StringBuffer &encoded, bool wasQuoted,
                      const MimeControl &ctrl) {
    if (attrName.equalsIgnoreCase("charset")) return false;
    if (ctrl.m_httpHeader && !wasQuoted) return false;
    // The test looks at the written form, so a value that became an encoded word begins with "=?"
    // and gets quotes.
    const char first = encoded.charAt(0);
    if (first == '=' || first == '-' || first == '.') return true;
    return encoded.containsAnyChar(" \t'()-./;=<>@,:\\\"[]?");
}

// The value after "name=": up to the first ';' outside double quotes (for 50220, outside shifted
// ISO-2022-JP text too), trimmed, its quotes removed and their \" and \\ escapes undone. Null
// when memory runs out.
const uint8_t *parseParamValue(const uint8_t *p, const uint8_t *end, int codePage, StringBuffer &value, bool &wasQuoted,
                               LogBase &log) {
    const uint8_t *stop = end;
    if (codePage == 50220) {
        const uint8_t *d = findIso2022Delimiter(';', '=', p, static_cast<uint32_t>(end - p), log);
        if (d) stop = d;
    } else {
        bool inQuotes = false;
        for (const uint8_t *q = p; q < end; ++q) {
            // An escaped character is stepped over, so the \" in "a\";b" does not close the quotes
            // and the ';' after it stays part of the value.
            if (inQuotes && *q == '\\' && q + 1 < end) {
                ++q;
                continue;
            }
            if (*q == '"') inQuotes = !inQuotes;
            if (*q == ';' && !inQuotes) {
                stop = q;
                break;
            }
        }
    }
    StringBuffer raw;
    if (!raw.appendN(p, static_cast<size_t>(stop - p))) return nullptr;
    raw.trimWhitespace();
    wasQuoted = false;
    if (raw.beginsWith("\"")) {
        raw.removeChunk(0, 1);
        wasQuoted = true;
    }
    if (raw.lastChar() == '"') {
        raw.shorten(1);
        wasQuoted = true;
    }
    value.clear();
    for (uint32_t i = 0; i < raw.getSize(); ++i) {
        const char next = raw.charAt(i + 1);
        // Skips the backslash and lets the next line append the character it protects: "a\"b" in
        // quotes gives a"b. Other backslashes, and those in unquoted values, are kept.
        if (wasQuoted && raw.charAt(i) == '\\' && (next == '"' || next == '\\')) ++i;
        if (!value.appendChar(raw.charAt(i))) return nullptr;
    }
    // Points at the ';' itself or at the end; the caller writes and steps over the separator.
    return stop;
}

} // namespace

// The name and ": " are put into out before the value, because folding takes the size of out as
// its starting column and so counts them.
bool MimeField::emitMfEncoded(StringBuffer &out, int codePage, const MimeControl &ctrl, LogBase &log) {
    out.clear();
    if (!isValid()) return false;
    LogContextExitor ctx(log, "emitMfEncoded", log.isVerbose());
    if (out.appendSb(m_mfName) && out.append(": ") && emitMfEncodedValue(out, codePage, ctrl, log)) return true;
    log.logError("Out of memory writing a header field.");
    return false;
}

// Chooses the charset and the word encoding, then hands the bytes on in that charset. When the
// value does not convert exactly to the requested page, it is written as UTF-8 rather than with
// replaced characters.
bool MimeField::emitMfEncodedValue(StringBuffer &out, int codePage, const MimeControl &ctrl, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "emitMfEncodedValue", log.isVerbose());
    if (codePage == 0 || codePage == kCodePageUtf7) codePage = kCodePageUtf8;
    StringBuffer stripped;
    const StringBuffer *value = &m_value;
    // A field that is never encoded loses its stray control bytes rather than carry them raw.
    if (!ctrl.m_httpHeader && !m_allowEncoding && hasRawControl(bytesOf(m_value), m_value.getSize())) {
        for (uint32_t i = 0; i < m_value.getSize(); ++i) {
            const uint8_t c = static_cast<uint8_t>(m_value.charAt(i));
            if ((c >= 0x20 || c == '\t') && c != 0x7F && !stripped.appendChar(static_cast<char>(c))) return false;
        }
        value = &stripped;
    }
    const uint8_t *v = bytesOf(*value);
    const uint32_t n = value->getSize();
    const bool sevenBit = isSevenBit(v, n);
    DataBuffer conv;
    if (isMultibyteOrSpecial(codePage)) {
        // Text of plain 7-bit bytes reads the same in these pages, so it goes out as it is,
        // neither folded nor encoded.
        if (codePage >= 50220 && codePage <= 50225 && sevenBit && !hasRawControl(v, n)) {
            if (log.isVerbose()) log.logInfo("Appending iso2022 7bit value.");
            return out.appendN(v, n);
        }
        // UTF-16 would put zero bytes into the header for ordinary letters, so UTF-8 takes its
        // place.
        if (codePage == kCodePageUtf16LE || codePage == kCodePageUtf16BE)
            return emitMfData(out, false, v, n, kCodePageUtf8, ctrl, log);
        if (fromUtf8(*value, codePage, conv))
            return emitMfData(out, false, conv.getData(), conv.getSize(), codePage, ctrl, log);
        return emitMfData(out, false, v, n, kCodePageUtf8, ctrl, log);
    }
    if (codePage == kCodePageUsAscii) {
        // Plain ASCII skips emitMfData(), so parameter and address lists are only folded here and
        // keep their own spelling and quotes.
        if (sevenBit && !hasRawControl(v, n)) {
            if (log.isVerbose()) log.logInfo("Appending 7bit value. (us-ascii)");
            return appendWithFolding(out, v, n, codePage, log);
        }
        if (log.isVerbose()) log.logInfo("Appending 8bit utf-8 value. (us-ascii email)");
        return emitMfData(out, false, v, n, kCodePageUtf8, ctrl, log);
    }
    // The flag asks for Q words when all bytes are 7-bit, where only a few control bytes need
    // escaping, and for B words otherwise.
    if (codePage == kCodePageUtf8) return emitMfData(out, sevenBit, v, n, kCodePageUtf8, ctrl, log);
    if (fromUtf8(*value, codePage, conv))
        return emitMfData(out, true, conv.getData(), conv.getSize(), codePage, ctrl, log);
    // A Western page that cannot hold the text gets one more try with iso-8859-2 before UTF-8: the
    // Polish letter "ł" is missing from 28591 and 1252 but exists in 28592.
    if (codePage == 28591 || codePage == 1252) {
        conv.clear();
        if (fromUtf8(*value, 28592, conv))
            return emitMfData(out, true, conv.getData(), conv.getSize(), 28592, ctrl, log);
    }
    return emitMfData(out, true, v, n, kCodePageUtf8, ctrl, log);
}

bool MimeField::emitMfData(StringBuffer &out, bool q, const uint8_t *data, uint32_t n, int codePage,
                           const MimeControl &ctrl, LogBase &log) {
    LogContextExitor ctx(log, "emitMfData", log.isVerbose());
    const bool verbose = log.isVerbose();
    if (m_valueKind == kAttributes) {
        if (verbose) log.logInfo("Attribute List");
        return emitMfAttributes(out, q, data, n, codePage, ctrl, log);
    }
    if (m_valueKind == kAddresses) {
        if (verbose) log.logInfo("Address List");
        // Only an e-mail header with an '@' in its value is taken apart into addresses. From
        // fields and "undisclosed-recipients" values, which may name no address at all, are
        // written as text.
        if (ctrl.m_emailHeader && !m_value.containsNoCase("undisclosed-recipients") &&
            !m_mfName.equalsIgnoreCase("From") && m_value.containsChar('@')) {
            if (verbose) log.logInfo("Emitting MF Address List...");
            return emitMfAddressList(out, q, codePage, log);
        }
        if (verbose) log.logInfo("Emitting MF Text...");
    } else if (verbose) {
        log.logInfo("Unstructured Text");
    }
    return emitMfText(out, q, data, n, codePage, log);
}

// Decides for one piece of text, already in the target code page. With encoding allowed, a raw
// control byte forces it; this covers ISO-2022 data, whose ESC bytes are controls though each byte
// is below 0x80. Otherwise bytes from 0x80 up need encoding, unless a marker such as "?Q?" shows
// that the text already holds encoded words, which must not be encoded twice.
bool MimeField::mfNeedsEncoding(const uint8_t *data, uint32_t n, int codePage, LogBase &log) const {
    if (!m_allowEncoding) return false;
    const bool verbose = log.isVerbose();
    const bool marker = hasEncodedWordMarker(data, n);
    // A raw control byte never goes out, whatever else the text holds.
    if (hasRawControl(data, n)) return true;
    if (codePage >= 50220 && codePage <= 50230 && hasIso2022Escape(data, n)) {
        if (marker && verbose) log.logInfo("Not encoding because the data is already Q/B encoded.");
        return !marker;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t c = data[i];
        if (c < 0x80 && c != '\r' && c != '\n') continue;
        if (marker && verbose)
            log.logInfo(c >= 0x80 ? "Not encoding because the data is already Q/B encoded.."
                                  : "Not encoding because the data is already Q/B encoded...");
        return !marker;
    }
    if (verbose) log.logInfo("Not encoding because the data is 7bit.");
    return false;
}

// The common end of the text and parameter paths: it appends to out either encoded words or the
// bytes themselves, folded if the field allows it. emitMfAttributes() calls it once per piece, so
// the decision to encode is made separately for each name and value.
bool MimeField::emitMfText(StringBuffer &out, bool q, const uint8_t *data, uint32_t n, int codePage, LogBase &log) {
    LogContextExitor ctx(log, "emitMfText", log.isVerbose());
    if (codePage == kCodePageUtf7) codePage = kCodePageUtf8;
    if (mfNeedsEncoding(data, n, codePage, log)) {
        StringBuffer charset;
        if (!codePageToCharsetName(codePage, charset)) {
            codePage = kCodePageUtf8;
            if (!charset.setString("utf-8")) return false;
        }
        // Only unstructured text may be split over several lines; a word inside a parameter value
        // or an address field stays in one piece.
        const bool split = m_allowFolding && m_valueKind == kText;
        ContentCoding cc;
        if (q) {
            // In an address field a bare comma separates addresses, so one inside a word has to be
            // encoded.
            cc.setQEncodeComma(m_valueKind == kAddresses);
            cc.encodeQWordFolded(data, n, split, codePage, charset.getString(), out);
        } else {
            cc.encodeBWordFolded(data, n, split, codePage, charset.getString(), out, log);
        }
        return true;
    }
    if (log.isVerbose()) {
        log.logInfo("Does not need encoding...");
        log.logDataBool("m_allowFolding", m_allowFolding);
    }
    return m_allowFolding ? appendWithFolding(out, data, n, codePage, log) : out.appendN(data, n);
}

// Runs in two modes with the same folding rules: without out it only measures, with out it also
// writes through the stage buffer. The column passed in is the number of bytes already on the
// line, and maxColumn starts from it.
bool MimeField::foldPass(const uint8_t *data, uint32_t n, uint32_t column, StringBuffer *out,
                         uint32_t &maxColumn) const {
    char stage[kStageSize];
    uint32_t staged = 0;
    maxColumn = column;
    bool ok = true;
    auto put = [&](const char *s, uint32_t k) {
        if (!out) return;
        std::memcpy(stage + staged, s, k);
        staged += k;
        if (staged >= kStageFlush) {
            ok = ok && out->appendN(stage, staged);
            staged = 0;
        }
    };
    bool inQuotes = false;
    for (uint32_t i = 0; ok && i < n; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '"') inQuotes = !inQuotes;
        // Nothing is folded inside double quotes, where a break would change the quoted text. The
        // last byte is no fold point, since the new line would hold nothing but a blank, and no
        // line may start with '>'.
        if (!inQuotes && column > kFoldPointsFrom && i + 1 < n && data[i + 1] != '>') {
            if (c == ' ' && column > kFoldAfter) {
                // The blank being read is dropped, and the one that starts the new line stands for
                // it. With 69 bytes on the line, "a b" splits at its blank, and removing the CR
                // and LF gives "a b" back.
                put("\r\n ", 3);
                column = 0;
                continue;
            }
            // Lists may break after a separator, which stays on the old line. The blank after it
            // is skipped by the extra ++i because the fold supplies its own; plain text breaks at
            // blanks only.
            if (m_valueKind != kText && (c == ';' || c == ',') && data[i + 1] == ' ') {
                put(&c, 1);
                put("\r\n ", 3);
                ++i;
                column = 0;
                continue;
            }
        }
        put(&c, 1);
        if (++column > maxColumn) maxColumn = column;
        if (c == '\n' && out) column = 0;
    }
    // Writes what is left in the stage; without this the last bytes, fewer than kStageFlush, would
    // be lost.
    return ok && (!out || staged == 0 || out->appendN(stage, staged));
}

// Measures first and writes second, so out is untouched while the choice between folding and B
// words is still open. The starting column is the whole size of out, including the field name.
bool MimeField::appendWithFolding(StringBuffer &out, const uint8_t *data, uint32_t n, int codePage, LogBase &log) {
    LogContextExitor ctx(log, "appendWithFolding", log.isVerbose());
    // The sum is taken in 64 bits because two 32-bit sizes could wrap round to a small number and
    // pass as a short line.
    if (!m_allowFolding || static_cast<uint64_t>(out.getSize()) + n <= kUnfoldedMax) return out.appendN(data, n);
    uint32_t widest = 0;
    if (!foldPass(data, n, out.getSize(), nullptr, widest)) return false;
    // A line that folding cannot bring under 900 bytes may be written as B words instead.
    if (widest >= kLongLine && log.hasUncommonOption("B_ENCODE_FOLD_LONG_HEADERS") &&
        !(m_mfName.equalsIgnoreCase("Authorization") || m_mfName.equalsIgnoreCase("idToken") ||
          m_mfName.equalsIgnoreCase("Cookie"))) {
        StringBuffer charset;
        if (codePage == 0 || !codePageToCharsetName(codePage, charset)) {
            codePage = kCodePageUtf8;
            if (!charset.setString("utf-8")) return false;
        }
        ContentCoding cc;
        cc.encodeBWordFolded(data, n, true, codePage, charset.getString(), out, log);
        return true;
    }
    return foldPass(data, n, out.getSize(), &out, widest);
}

// Walks the value from delimiter to delimiter, writing names as text and parsing each value before
// it is quoted again. For text/plain; charset="utf-8" the first round writes "text/plain;", the
// next writes " charset=", and parseParamValue() returns utf-8, which goes out without quotes
// because charset is never quoted.
bool MimeField::emitMfAttributes(StringBuffer &out, bool q, const uint8_t *data, uint32_t n, int codePage,
                                 const MimeControl &ctrl, LogBase &log) {
    LogContextExitor ctx(log, "emitMfAttributes", log.isVerbose());
    if (n > kMaxAttributeData) log.logError("invalid dataSize detected.");
    const uint8_t *p = data;
    const uint8_t *end = data + n;
    StringBuffer attrName, value, encoded;
    while (p < end) {
        const uint8_t *delim = nullptr;
        if (codePage == 50220) {
            delim = findIso2022Delimiter(';', '=', p, static_cast<uint32_t>(end - p), log);
        } else {
            for (const uint8_t *d = p; d < end; ++d) {
                if (*d == ';' || *d == '=' || *d == '\0') {
                    delim = d;
                    break;
                }
            }
        }
        // Without a further delimiter the rest is plain text, such as a lone "attachment".
        if (!delim) return emitMfText(out, q, p, static_cast<uint32_t>(end - p), codePage, log);
        // A zero byte ends the list; what follows it is not written.
        if (*delim == '\0') break;
        if (delim > p && !emitMfText(out, q, p, static_cast<uint32_t>(delim - p), codePage, log)) return false;
        if (!out.appendChar(static_cast<char>(*delim))) return false;
        if (*delim == ';') {
            p = delim + 1;
            continue;
        }
        attrName.clear();
        const uint8_t *a = p;
        // Leading blanks were already written with the name. They are left out of attrName so that
        // the comparison with "charset" in paramNeedsQuotes() can match.
        while (a < delim && (*a == ' ' || *a == '\t'))
            ++a;
        if (!attrName.appendN(a, static_cast<size_t>(delim - a))) return false;
        if (log.isVerbose()) log.logDataSb("attrName", attrName);
        bool wasQuoted = false;
        p = parseParamValue(delim + 1, end, codePage, value, wasQuoted, log);
        if (!p) return false;
        bool ok = true;
        if (!value.isEmpty()) {
            // The value is written into its own buffer first, because whether it needs quotes
            // depends on its encoded form.
            encoded.clear();
            ok =
                emitMfText(encoded, q, bytesOf(value), value.getSize(), codePage, log) &&
                (paramNeedsQuotes(attrName, encoded, wasQuoted, ctrl) ? appendQuotedParamValue(encoded.getString(), out)
                                                                      : out.appendSb(encoded));
        } else if (wasQuoted) {
            // An empty value keeps its quotes if it had them; name= without a value stays bare.
            ok = out.append("\"\"");
        }
        if (ok && p < end && *p == ';') {
            ok = out.appendChar(';');
            ++p;
            // Any run of blanks or tabs after the ';' shrinks to one blank, so "a=b;   c=d" comes
            // out as "a=b; c=d"; without blanks none is added.
            bool blanks = false;
            while (p < end && (*p == ' ' || *p == '\t')) {
                ++p;
                blanks = true;
            }
            if (ok && blanks) ok = out.appendChar(' ');
        }
        if (!ok) return false;
    }
    return true;
}

// Parses m_value afresh, which is UTF-8 with its encoded words still in place, and not the bytes
// emitMfData() received; the conversion to the code page is left to the address objects.
bool MimeField::emitMfAddressList(StringBuffer &out, bool q, int codePage, LogBase &log) {
    LogContextExitor ctx(log, "emitMfAddressList", log.isVerbose());
    ExtPtrArray list;
    // The list owns the parsed addresses, so they are freed on return whether or not writing them
    // succeeds.
    list.setOwnsObjects(true);
    _svEmailAddress::parseEmailAddressList(m_value.getString(), list, 0, log);
    if (log.isVerbose()) {
        log.logDataSb("m_mfName", m_mfName);
        log.logDataSb("m_value", m_value);
        log.logDataLong("numAddrs", list.getSize());
    }
    return _svEmailAddress::emitAsMimeField(list, codePage, true, true, q, out, log);
}

} // namespace sarvik
