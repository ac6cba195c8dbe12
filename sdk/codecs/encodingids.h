// The binary-to-text transfer encodings by number and name. Ids 1 to 99 share their number space
// with code pages (100 and above, and 37), so a code-page argument may also name an encoding.
#pragma once

namespace sarvik {

enum EncodingId : int {
    kEncBase64 = 1,
    kEncQp = 2,
    kEncHex = 3,
    kEncUrl = 4,
    kEncAnsi = 6,
    kEncBase32 = 7,
    kEncUu = 8,
    kEncModBase64 = 10,
    kEncUrlRfc1738 = 11,
    kEncUrlRfc2396 = 12,
    kEncUrlRfc3986 = 13,
    kEncUrlOauth = 14,
    kEncQ = 15,
    kEncB = 16,
    kEncBase58 = 17,
    kEncFingerprint = 18,
    kEncDecimal = 19,
    kEncBase64Url = 20,
    kEncEda = 21,
    kEncJson = 22,
    kEncDecList = 23,
    kEncBase64Mime = 24,
    kEncHexLower = 25,
    kEncAscii85 = 26,
    kEncUnicodeEscapeAll = 27, // text only: every UTF-16 unit escaped
    kEncUnicodeEscape = 28,    // text only: non-printable and non-ASCII units escaped
};

// Styles of the Unicode-escape encodings.
enum UnicodeEscapeStyle : int {
    kEscBackslashU = 0, // \u00e9
    kEscCurly = 1,      // \u{00e9}
    kEscPlus = 2,       // u+00e9
    kEscHtmlHex = 3,    // &#xe9;
    kEscHtmlDec = 4,    // &#233;
    kEscAngle = 5,      // <00e9>
};

// The name of an id (a static text); ids without a name, 27 and 28 included, give "base64".
const char *encodingIdToName(int id);

// The id of an encoding name in any of its usual spellings ("Base-64", "quoted-printable",
// "hex_lower", "thumbprint"...); 0 when unknown, 1 for null. style and upper (either may be null)
// describe the Unicode-escape forms and are reset first.
int parseEncodingName(const char *name, int *style, bool *upper);
int encodingNameToId(const char *name);

} // namespace sarvik
