/*
 * Translates between encoding ids and their names. Going from id to name is a scan of one table;
 * going from name to id normalises the text first, then runs an ordered chain of equality, prefix
 * and substring tests, handing the base, URL and Unicode-escape names to small family functions.
 * The table plays no part in parsing, so a new encoding needs both an entry there and a test in
 * the chain.
 */
#include "sdk/codecs/encodingids.h"

#include "sdk/core/stringbuffer.h"

namespace sarvik {

namespace {

struct IdName {
    int id;
    const char *name;
};

constexpr IdName kNames[] = {
    {kEncBase64, "base64"},
    {kEncQp, "qp"},
    {kEncHex, "hex"},
    {kEncUrl, "url"},
    {kEncAnsi, "ansi"},
    {kEncBase32, "base32"},
    {kEncUu, "uu"},
    {kEncModBase64, "modBase64"},
    {kEncUrlRfc1738, "url_rfc1738"},
    {kEncUrlRfc2396, "url_rfc2396"},
    {kEncUrlRfc3986, "url_rfc3986"},
    {kEncUrlOauth, "url_oauth"},
    {kEncQ, "q"},
    {kEncB, "b"},
    {kEncBase58, "base58"},
    {kEncFingerprint, "fingerprint"},
    {kEncDecimal, "decimal"},
    {kEncBase64Url, "base64url"},
    {kEncEda, "eda"},
    {kEncJson, "json"},
    {kEncDecList, "declist"},
    {kEncBase64Mime, "base64_mime"},
    {kEncHexLower, "hexlower"},
    {kEncAscii85, "ascii85"},
};

// Any name starting with "base" ends up here, so the fallback makes "base64" and also an unlisted
// form such as "base99" plain Base64.
int baseFamily(const StringBuffer &n) {
    if (n.contains("32")) return kEncBase32;
    if (n.contains("58")) return kEncBase58;
    if (n.contains("url")) return kEncBase64Url;
    if (n.contains("mime")) return kEncBase64Mime;
    return kEncBase64;
}

int urlFamily(const StringBuffer &n) {
    if (n.equals("url_rfc1738")) return kEncUrlRfc1738;
    if (n.equals("url_rfc2396")) return kEncUrlRfc2396;
    if (n.equals("url_rfc3986")) return kEncUrlRfc3986;
    if (n.equals("url_oauth")) return kEncUrlOauth;
    return kEncUrl;
}

// Without a style word *style keeps the backslash form the caller has already stored.
// "UnicodeEscapeAll-curly-upper" arrives as "unicodeescapeallcurlyupper" and gives style 1, upper
// true and id 27.
int unicodeEscapeFamily(const StringBuffer &n, int *style, bool *upper) {
    *upper = n.contains("upper");
    if (n.contains("curly"))
        *style = kEscCurly;
    else if (n.contains("plus"))
        *style = kEscPlus;
    else if (n.contains("htmlhex"))
        *style = kEscHtmlHex;
    else if (n.contains("htmldec"))
        *style = kEscHtmlDec;
    else if (n.contains("angle"))
        *style = kEscAngle;
    return n.beginsWith("unicodeescapeall") ? kEncUnicodeEscapeAll : kEncUnicodeEscape;
}

} // namespace

const char *encodingIdToName(int id) {
    for (const IdName &e : kNames)
        if (e.id == id) return e.name;
    return "base64";
}

int parseEncodingName(const char *name, int *style, bool *upper) {
    int styleScratch;
    bool upperScratch;
    // Null outputs are pointed at locals, so the code below can store through both without testing
    // them.
    style = style ? style : &styleScratch;
    upper = upper ? upper : &upperScratch;
    *style = kEscBackslashU;
    *upper = false;
    if (!name) return kEncBase64;

    StringBuffer n(name);
    // Hyphens and spaces go but underscores stay, which is why the tests below spell out names
    // such as "url_rfc1738".
    n.removeCharOccurrences('-');
    n.removeCharOccurrences(' ');
    n.trimWhitespace();
    n.toLowerCase();

    // The order of the tests matters: exact or longer names come before the prefixes that would
    // swallow them, "hexlower" before "hex" and "declist" before "dec".
    if (n.beginsWith("base")) return baseFamily(n);
    if (n.equals("q")) return kEncQ;
    if (n.equals("b")) return kEncB;
    if (n.equals("qp") || n.beginsWith("quoted")) return kEncQp;
    if (n.equals("hexlower") || n.equals("hex_lower")) return kEncHexLower;
    if (n.beginsWith("hex")) return kEncHex;
    if (n.beginsWith("url")) return urlFamily(n);
    if (n.beginsWith("ansi")) return kEncAnsi;
    if (n.beginsWith("asc")) return n.equals("ascii85") ? kEncAscii85 : kEncAnsi;
    if (n.beginsWith("usasc")) return kEncAnsi;
    if (n.beginsWith("modbase")) return kEncModBase64;
    if (n.beginsWith("finger") || n.beginsWith("thumb")) return kEncFingerprint;
    if (n.contains("json")) return kEncJson;
    if (n.contains("declist")) return kEncDecList;
    if (n.contains("uu")) return kEncUu;
    if (n.beginsWith("dec")) return kEncDecimal;
    if (n.beginsWith("eda")) return kEncEda;
    if (n.beginsWith("unicodeescape")) return unicodeEscapeFamily(n, style, upper);
    return 0;
}

int encodingNameToId(const char *name) {
    return parseEncodingName(name, nullptr, nullptr);
}

} // namespace sarvik
