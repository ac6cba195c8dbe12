// The dispatch from encoding ids and names to the transfer-encoding codecs.
#include "sdk/codecs/encodedispatch.h"

#include "sdk/codecs/base64.h"
#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/decimaltext.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/codecs/mimewords.h"
#include "sdk/codecs/radixcodecs.h"
#include "sdk/codecs/urlcoding.h"
#include "sdk/codecs/uu.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"

namespace sarvik {

namespace {

// Names of encodeBytesByName that no id stands for.
constexpr int kNameBase64CrEntity = -1;
// Both values are negative because encodeBytesByName takes ids above 0 as real ones and 0 as an
// unknown name.
constexpr int kNameBase64Cr13Entity = -2;

// One accepted spelling and its id; several rows may share an id. No row may use 0, since findRule
// returns that for no match.
struct NameRule {
    const char *name;
    int id;
};

// Whole names, compared ignoring case, in the order they are tried.
constexpr NameRule kNameRules[] = {
    {"base64", kEncBase64},
    {"base-64", kEncBase64},
    {"base64_mime", kEncBase64Mime},
    {"base58", kEncBase58},
    {"modBase64", kEncModBase64},
    {"base64url", kEncBase64Url},
    {"Base32", kEncBase32},
    {"qp", kEncQp},
    {"quoted-printable", kEncQp},
    {"hex", kEncHex},
    {"hexidecimal", kEncHex},
    {"hexlower", kEncHexLower},
    {"hex_lower", kEncHexLower},
    {"hex-lower", kEncHexLower},
    {"base64_crEntity", kNameBase64CrEntity},
    {"base64_cr13Entity", kNameBase64Cr13Entity},
};
// Tried only after the "finger" and "thumb" prefixes. "url_rfc3986" and "url_oauth" can map to
// kEncUrl because encodeBytesById treats the three ids alike.
constexpr NameRule kLaterNameRules[] = {
    {"declist", kEncDecList},
    {"asc", kEncAnsi},
    {"ascii", kEncAnsi},
    {"ansi", kEncAnsi},
    {"url", kEncUrl},
    {"url_rfc3986", kEncUrl},
    {"url_oauth", kEncUrl},
    {"url_rfc1738", kEncUrlRfc1738},
    {"url_rfc2396", kEncUrlRfc2396},
    {"uu", kEncUu},
    {"B", kEncB},
    {"Q", kEncQ},
    {"eda", kEncEda},
    {"decimal", kEncDecimal},
    {"json", kEncJson},
    {"ascii85", kEncAscii85},
};

int findRule(const NameRule *rules, size_t n, const StringBuffer &name) {
    for (size_t i = 0; i < n; ++i)
        if (name.equalsIgnoreCase(rules[i].name)) return rules[i].id;
    return 0;
}

// The id of an encodeBytesByName name (0: unknown); "qp-N" also sets the line length.
int encodeNameToId(const StringBuffer &name, EncodeSettings &settings) {
    if (name.beginsWithNoCase("qp-")) {
        // The number starts after the three characters of "qp-", so "qp-60" sets 60. A parsed 0
        // keeps the length already in settings.
        const int n = parseSignedDec(name.getString() + 3, nullptr);
        if (n != 0) settings.qpLineLength = n;
        return kEncQp;
    }
    // Any non-zero id ends the search, so the two negative ones get through as well.
    if (int id = findRule(kNameRules, sizeof(kNameRules) / sizeof(kNameRules[0]), name)) return id;
    if (name.beginsWith("finger") || name.beginsWith("thumb")) return kEncFingerprint;
    return findRule(kLaterNameRules, sizeof(kLaterNameRules) / sizeof(kLaterNameRules[0]), name);
}

// Writes the bytes as decimal numbers with commas between them: 01 00 FF gives "1,0,255". Empty
// input writes nothing and succeeds.
bool appendDecimalBytes(const uint8_t *p, uint32_t n, StringBuffer &out) {
    for (uint32_t i = 0; i < n; ++i)
        if ((i && !out.appendChar(',')) || !out.appendUint(p[i])) return false;
    return true;
}

bool appendJsonEscaped(const void *bytes, uint32_t n, StringBuffer &out) {
    StringBuffer tmp;
    // The escaping works on the whole buffer it is called on, so it runs on a temporary; text
    // already in out would otherwise be escaped too.
    return tmp.appendN(bytes, n) && tmp.jsonEscape() && out.appendSb(tmp);
}

// decodeBase64 replaces its output, so bytes for a buffer that holds some go through a second one.
bool decodeBase64Appending(const StringBuffer &text, DataBuffer &out) {
    if (out.isEmpty()) return decodeBase64(text.getString(), text.getSize(), out);
    DataBuffer tmp;
    // If the decoding fails, the bytes already in out stay as they were.
    return decodeBase64(text.getString(), text.getSize(), tmp) && out.appendDb(tmp);
}

// URL-safe Base64: the two letters of its alphabet back to the standard ones, '=' restored for id 20.
bool decodeUrlSafeBase64(int id, const StringBuffer &text, DataBuffer &out) {
    StringBuffer copy;
    if (!copy.appendSb(text) && !text.isEmpty()) return false;
    // Trimming has to come before the length tests below, because stray whitespace would change
    // the remainder and so the padding.
    copy.trimWhitespace();
    copy.replaceChar('-', '+');
    copy.replaceChar('_', '/');
    if (id == kEncBase64Url) {
        // Four letters stand for three bytes, so a remainder of 2 lacks two '=' and a remainder of
        // 3 lacks one: "QQ" becomes "QQ==" and "QUI" becomes "QUI=". Once padded the size is a
        // multiple of 4, so the second test cannot add more.
        if (copy.getSize() % 4 == 2 && !copy.append("==")) return false;
        if (copy.getSize() % 4 == 3 && !copy.append("=")) return false;
    }
    return decodeBase64Appending(copy, out);
}

} // namespace

// Picks the encoder for an id and passes on its result. An unknown id returns false and leaves out
// untouched, unlike an unknown name in encodeBytesByName, which empties it.
bool encodeBytesById(int id, const void *bytes, uint32_t length, const EncodeSettings &settings, StringBuffer &out,
                     LogBase &log) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // A null pointer counts as empty input, whatever length says.
    if (!p) length = 0;
    switch (id) {
    case kEncBase64:
        return encodeBase64(p, length, out);
    case kEncQp: {
        ContentCoding cc;
        cc.setLineLength(settings.qpLineLength);
        return cc.encodeQuotedPrintable(p, length, out);
    }
    case kEncHex:
        return DataBuffer::appendHexWith(p, length, false, 0, out);
    case kEncUrl:
    case kEncUrlRfc3986:
    case kEncUrlOauth:
        return urlEncode(p, length, out);
    case kEncAnsi:
        return out.appendN(p, length);
    case kEncBase32:
        return encodeBase32(p, length, out);
    case kEncUu: {
        DataBuffer db;
        db.borrowData(p, length);
        Uu uu;
        return uu.encode(db, settings.uuMode, settings.uuFileName, out);
    }
    case kEncModBase64:
        return encodeModBase64(p, length, out);
    case kEncUrlRfc1738:
        return urlEncodeRfc1738(p, length, out);
    case kEncUrlRfc2396:
        return urlEncodeRfc2396(p, length, out);
    case kEncQ:
    case kEncB: {
        ContentCoding cc;
        cc.setQEncodeComma(true);
        return id == kEncQ ? cc.encodeQWord(p, length, settings.wordCharset, out)
                           : cc.encodeBWord(p, length, settings.wordCharset, out);
    }
    case kEncBase58:
        return encodeBase58(p, length, out, log);
    case kEncFingerprint:
        // The colons put between the bytes here are taken out again by decodeByEncodingId before
        // it reads the hex digits.
        return DataBuffer::appendHexWith(p, length, true, ':', out);
    case kEncDecimal:
        return encodeDecimalInteger(p, length, out, log);
    case kEncBase64Url: {
        // Marks where this call's text begins, so that only its own padding is cut: the byte 0x41
        // gives "QQ==" and then "QQ", while an '=' that was already in out stays.
        const uint32_t mark = out.getSize();
        if (!encodeModBase64(p, length, out)) return false;
        while (out.getSize() > mark && out.lastChar() == '=')
            out.shorten(1);
        return true;
    }
    case kEncEda:
        return encodeEda(p, length, out);
    case kEncJson:
        return appendJsonEscaped(p, length, out);
    case kEncDecList:
        return appendDecimalBytes(p, length, out);
    case kEncBase64Mime: {
        ContentCoding cc;
        return cc.encodeBase64Lines(p, length, out);
    }
    case kEncHexLower:
        return DataBuffer::appendHexWith(p, length, true, 0, out);
    case kEncAscii85:
        return encodeAscii85(p, length, out);
    default:
        return false;
    }
}

// Turns the trimmed name into an id and runs encodeBytesById with default settings, apart from a
// line length given by "qp-N". Log messages are discarded, so the result is all the caller learns
// of a failure.
bool encodeBytesByName(const char *name, const void *bytes, uint32_t length, StringBuffer &out) {
    StringBuffer trimmed(name);
    trimmed.trimWhitespace();
    EncodeSettings settings;
    LogNull quiet;
    const int id = name ? encodeNameToId(trimmed, settings) : 0;
    if (id > 0) return encodeBytesById(id, bytes, length, settings, out, quiet);
    if (id == kNameBase64CrEntity || id == kNameBase64Cr13Entity) {
        StringBuffer lines;
        ContentCoding cc;
        if (!cc.encodeBase64CrEntityLines(bytes, length, lines)) return false;
        // The replacement runs on lines before it is appended, so a "&#xD;" that out already held
        // is not changed.
        if (id == kNameBase64Cr13Entity) lines.replaceAllOccurrences("&#xD;", "&#13;");
        return out.appendSb(lines);
    }
    out.clearKeepMemory();
    return false;
}

// Decodes text into out, which is emptied first unless append is set, even when the id turns out
// to be unknown. The caller's text may change: several cases trim it in place and the JSON case
// replaces it, while others work on a copy.
bool decodeByEncodingId(int id, StringBuffer &text, DataBuffer &out, bool append, LogBase &log) {
    if (!append) out.clear();
    switch (id) {
    case kEncBase64:
    case kEncBase64Mime:
        text.trimWhitespace();
        return decodeBase64Appending(text, out);
    case kEncQp: {
        ContentCoding cc;
        // Empty text succeeds without calling the decoder.
        return text.isEmpty() || cc.decodeQuotedPrintable(text.getString(), text.getSize(), out);
    }
    case kEncHex:
    case kEncHexLower:
        text.trimWhitespace();
        return text.hexToDataBuffer(out);
    case kEncFingerprint: {
        // The colons are removed from a copy, so the caller's text keeps them: "ab:01" is read as
        // "ab01".
        StringBuffer copy;
        if (!copy.appendSb(text)) return false;
        copy.removeCharOccurrences(':');
        copy.trimWhitespace();
        return copy.hexToDataBuffer(out);
    }
    case kEncJson: {
        StringBuffer copy;
        if (!copy.appendSb(text)) return false;
        // text becomes the target of the unescaping, which is why the source was copied first.
        // Afterwards the caller's text holds the unescaped form, and after a failure the original
        // is not put back.
        text.clear();
        if (!jsonUnescapeToSb(copy.getString(), copy.getSize(), text)) return false;
        return out.appendStr(text.getString());
    }
    case kEncDecList:
        return out.appendDecimalList(text.getString());
    case kEncUrl:
    case kEncUrlRfc1738:
    case kEncUrlRfc2396:
    case kEncUrlRfc3986:
    case kEncUrlOauth:
        return urlDecodeAppend(text.getString(), out);
    case kEncAnsi:
        return out.appendSb(text);
    case kEncBase32:
        text.trimWhitespace();
        return decodeBase32(text.getString(), out);
    case kEncBase58:
        text.trimWhitespace();
        return decodeBase58(text.getString(), out, log);
    case kEncQ:
    case kEncB: {
        StringBuffer copy;
        if (!copy.appendSb(text)) return false;
        // Mutes the log while the words are decoded. The push and pop must stay paired, so no
        // return may come between them.
        log.pushNullLogging(true);
        QB_DecodeToUtf8(copy, log);
        log.popNullLogging();
        return out.appendSb(copy);
    }
    case kEncModBase64:
    case kEncBase64Url:
        // The id is passed on because padding is added only for kEncBase64Url; kEncModBase64 text
        // is decoded with the padding it came with.
        return decodeUrlSafeBase64(id, text, out);
    case kEncDecimal:
        return decodeDecimalInteger(text.getString(), text.getSize(), out, log);
    case kEncEda:
        return decodeEda(text.getString(), text.getSize(), out);
    case kEncAscii85:
        return decodeAscii85(text, out, log);
    default:
        return false;
    }
}

} // namespace sarvik
