/*
 * Translates between charset names and code-page numbers through two constant tables, and keeps
 * the outcome in a small charset object. A name is normalised in place, tried against special
 * cases and prefixes, then against the aliases and last the canonical names. The reverse direction
 * reads the canonical table or, for small transfer-encoding ids, asks encodingIdToName. The object
 * runs both in turn, so it stores the number with its canonical spelling, whatever spelling came
 * in. The tables are scanned from the top and the first match decides, so the order of entries is
 * part of the behaviour.
 */
#include "sdk/codecs/charsetnames.h"

#include "platform/os/codepage.h"
#include "sdk/codecs/encodingids.h"
#include "sdk/core/cstrutil.h"

namespace sarvik {

namespace {

// One row serves both directions. The numbers are unique but the names are not: euc-jp stands at
// 20932 and 51932, iso-2022-jp at 50220 and 50222, utf-32 at 12000 and 65005. From name to number
// the first row wins unless kAliases decides otherwise, so the place of a new row that reuses a
// name matters.
struct CodePageName {
    int codePage;
    // Keeps '_' where the written form has it, as in shift_jis; equalsCanonical allows for that
    // when a normalised name is compared.
    const char *name;
};

// The name written for each code page.
constexpr CodePageName kCanonical[] = {
    {37, "ibm037"},
    {437, "ibm437"},
    {500, "ibm500"},
    {708, "asmo-708"},
    {720, "dos-720"},
    {737, "ibm737"},
    {775, "ibm775"},
    {850, "ibm850"},
    {852, "ibm852"},
    {855, "ibm855"},
    {857, "ibm857"},
    {858, "ibm00858"},
    {860, "ibm860"},
    {861, "ibm861"},
    {862, "dos-862"},
    {863, "ibm863"},
    {864, "ibm864"},
    {865, "ibm865"},
    {866, "cp866"},
    {869, "ibm869"},
    {870, "ibm870"},
    {874, "windows-874"},
    {875, "cp875"},
    {932, "shift_jis"},
    {936, "gb2312"},
    {949, "ks_c_5601-1987"},
    {950, "big5"},
    {1026, "ibm1026"},
    {1047, "ibm01047"},
    {1140, "ibm01140"},
    {1141, "ibm01141"},
    {1142, "ibm01142"},
    {1143, "ibm01143"},
    {1144, "ibm01144"},
    {1145, "ibm01145"},
    {1146, "ibm01146"},
    {1147, "ibm01147"},
    {1148, "ibm01148"},
    {1149, "ibm01149"},
    {1200, "unicode"},
    {1201, "unicodefffe"},
    {1250, "windows-1250"},
    {1251, "windows-1251"},
    {1252, "windows-1252"},
    {1253, "windows-1253"},
    {1254, "windows-1254"},
    {1255, "windows-1255"},
    {1256, "windows-1256"},
    {1257, "windows-1257"},
    {1258, "windows-1258"},
    {1361, "johab"},
    {10000, "macintosh"},
    {10001, "x-mac-japanese"},
    {10002, "x-mac-chinesetrad"},
    {10003, "x-mac-korean"},
    {10004, "x-mac-arabic"},
    {10005, "x-mac-hebrew"},
    {10006, "x-mac-greek"},
    {10007, "x-mac-cyrillic"},
    {10008, "x-mac-chinesesimp"},
    {10010, "x-mac-romanian"},
    {10017, "x-mac-ukrainian"},
    {10021, "x-mac-thai"},
    {10029, "x-mac-ce"},
    {10079, "x-mac-icelandic"},
    {10081, "x-mac-turkish"},
    {10082, "x-mac-croatian"},
    {12000, "utf-32"},
    {12001, "utf-32be"},
    {20000, "x-chinese-cns"},
    {20001, "x-cp20001"},
    {20002, "x-chinese-eten"},
    {20003, "x-cp20003"},
    {20004, "x-cp20004"},
    {20005, "x-cp20005"},
    {20105, "x-ia5"},
    {20106, "x-ia5-german"},
    {20107, "x-ia5-swedish"},
    {20108, "x-ia5-norwegian"},
    {20127, "us-ascii"},
    {20261, "x-cp20261"},
    {20269, "x-cp20269"},
    {20273, "ibm273"},
    {20277, "ibm277"},
    {20278, "ibm278"},
    {20280, "ibm280"},
    {20284, "ibm284"},
    {20285, "ibm285"},
    {20290, "ibm290"},
    {20297, "ibm297"},
    {20420, "ibm420"},
    {20423, "ibm423"},
    {20424, "ibm424"},
    {20833, "x-ebcdic-koreanextended"},
    {20838, "ibm-thai"},
    {20866, "koi8-r"},
    {20871, "ibm871"},
    {20880, "ibm880"},
    {20905, "ibm905"},
    {20924, "ibm00924"},
    {20932, "euc-jp"},
    {20936, "x-cp20936"},
    {20949, "x-cp20949"},
    {21025, "cp1025"},
    {21866, "koi8-u"},
    {28591, "iso-8859-1"},
    {28592, "iso-8859-2"},
    {28593, "iso-8859-3"},
    {28594, "iso-8859-4"},
    {28595, "iso-8859-5"},
    {28596, "iso-8859-6"},
    {28597, "iso-8859-7"},
    {28598, "iso-8859-8"},
    {28599, "iso-8859-9"},
    {28603, "iso-8859-13"},
    {28605, "iso-8859-15"},
    {29001, "x-europa"},
    {38598, "iso-8859-8-i"},
    {50220, "iso-2022-jp"},
    {50221, "csiso2022jp"},
    {50222, "iso-2022-jp"},
    {50225, "iso-2022-kr"},
    {50227, "x-cp50227"},
    {51932, "euc-jp"},
    {51936, "euc-cn"},
    {51949, "euc-kr"},
    {52936, "hz-gb-2312"},
    {54936, "gb18030"},
    {55000, "gsm"},
    {55001, "gsm-spanish"},
    {55002, "gsm-portuguese"},
    {55003, "gsm-turkish"},
    {55004, "gsm-greek"},
    {57002, "x-iscii-de"},
    {57003, "x-iscii-be"},
    {57004, "x-iscii-ta"},
    {57005, "x-iscii-te"},
    {57006, "x-iscii-as"},
    {57007, "x-iscii-or"},
    {57008, "x-iscii-ka"},
    {57009, "x-iscii-ma"},
    {57010, "x-iscii-gu"},
    {57011, "x-iscii-pa"},
    {65000, "utf-7"},
    {65001, "utf-8"},
    {65005, "utf-32"},
    {65006, "utf-32be"},
};

// Names are compared exactly with a normalised name, so an entry with a capital or '_' could never
// match. The number need not have a row in kCanonical: asmo-449 leads to 709, which has no name to
// write back. The way back may also differ: gb18030 leads to 936, whose written name is gb2312,
// while 54936 is written gb18030.
struct NameCodePage {
    const char *name; // normalised: lower case, '-' for '_'
    int codePage;
};

// Further names, looked up before the canonical ones: where a canonical name is shared, the
// entry here says which code page the name leads to.
constexpr NameCodePage kAliases[] = {
    // Transfer encodings ("quoted..." and "hex..." are matched by prefix).
    {"base64", kEncBase64},
    {"url", kEncUrl},
    {"base32", kEncBase32},
    {"modbase64", kEncModBase64},
    {"url-rfc1738", kEncUrlRfc1738},
    {"url-rfc2396", kEncUrlRfc2396},
    {"url-rfc3986", kEncUrlRfc3986},
    {"url-oauth", kEncUrlOauth},
    {"base58", kEncBase58},
    {"fingerprint", kEncFingerprint},
    {"thumbprint", kEncFingerprint},
    {"decimal", kEncDecimal},
    {"base64url", kEncBase64Url},
    {"eda", kEncEda},
    {"json", kEncJson},
    {"declist", kEncDecList},
    {"base64-mime", kEncBase64Mime},
    {"ascii85", kEncAscii85},
    // Code pages.
    {"cp037", 37},
    {"csibm037", 37},
    {"ebcdic", 37},
    {"ebcdic-cp-ca", 37},
    {"ebcdic-cp-nl", 37},
    {"ebcdic-cp-us", 37},
    {"ebcdic-cp-wt", 37},
    {"cp437", 437},
    {"cspc8codepage437", 437},
    {"cp500", 500},
    {"csibm500", 500},
    {"ebcdic-cp-be", 500},
    {"ebcdic-cp-ch", 500},
    {"asmo-449", 709},
    {"asmo-449+", 709},
    {"cp850", 850},
    {"cp852", 852},
    {"cp855", 855},
    {"cp857", 857},
    {"cp00858", 858},
    {"cp858", 858},
    {"ccsid00858", 858},
    {"cp860", 860},
    {"cp861", 861},
    {"ibm862", 862},
    {"cp862", 862},
    {"cp863", 863},
    {"cp864", 864},
    {"cp865", 865},
    {"ibm866", 866},
    {"cp869", 869},
    {"cp870", 870},
    {"csibm870", 870},
    {"ebcdic-cp-roece", 870},
    {"ebcdic-cp-yu", 870},
    {"iso-8859-11", 874},
    {"dos-874", 874},
    {"tis-620", 874},
    {"windows-31j", 932},
    {"x-ms-cp932", 932},
    {"x-sjis", 932},
    {"csshiftjis", 932},
    {"cswindows31j", 932},
    {"japanese", 932},
    {"ms-kanji", 932},
    {"shiftjis", 932},
    {"sjis", 932},
    {"iso-ir-58", 936},
    {"csgb2312", 936},
    {"csgb231280", 936},
    {"csiso58gb231280", 936},
    {"chinese", 936},
    {"cn-gb", 936},
    {"gb18030", 936},
    {"gb18030-2000", 936},
    {"gb2312-80", 936},
    {"gbk", 936},
    {"gb-2312-80", 936},
    {"iso-ir-149", 949},
    {"csksc56011987", 949},
    {"korean", 949},
    {"ks-c-5601", 949},
    {"ks-c5601", 949},
    {"ksc5601", 949},
    {"ksc-5601", 949},
    {"ks-c-5601-1989", 949},
    {"x-x-big5", 950},
    {"big5-hkscs", 950},
    {"csbig5", 950},
    {"cn-big5", 950},
    {"cp1026", 1026},
    {"csibm1026", 1026},
    {"cp01140", 1140},
    {"ccsid01140", 1140},
    {"ebcdic-us-37+euro", 1140},
    {"cp01141", 1141},
    {"ccsid01141", 1141},
    {"ebcdic-de-273+euro", 1141},
    {"cp01142", 1142},
    {"ccsid01142", 1142},
    {"ebcdic-dk-277+euro", 1142},
    {"ebcdic-no-277+euro", 1142},
    {"cp01143", 1143},
    {"ccsid01143", 1143},
    {"ebcdic-fi-278+euro", 1143},
    {"ebcdic-se-278+euro", 1143},
    {"cp01144", 1144},
    {"ccsid01144", 1144},
    {"ebcdic-it-280+euro", 1144},
    {"cp01145", 1145},
    {"ccsid01145", 1145},
    {"ebcdic-es-284+euro", 1145},
    {"cp01146", 1146},
    {"ccsid01146", 1146},
    {"ebcdic-gb-285+euro", 1146},
    {"cp01147", 1147},
    {"ccsid01147", 1147},
    {"ebcdic-fr-297+euro", 1147},
    {"cp01148", 1148},
    {"ccsid01148", 1148},
    {"cp01149", 1149},
    {"ccsid01149", 1149},
    {"ebcdic-is-871+euro", 1149},
    {"iso-10646-ucs-2", 1200},
    {"utf-16", 1200},
    {"utf16", 1200},
    {"ucs-2", 1200},
    {"ucs2", 1200},
    {"utf-16le", 1200},
    {"utf16le", 1200},
    {"utf-16be", 1201},
    {"utf16be", 1201},
    {"x-cp1250", 1250},
    {"cp1250", 1250},
    {"x-cp1251", 1251},
    {"cp1251", 1251},
    {"x-ansi", 1252},
    {"cp1252", 1252},
    {"cp1253", 1253},
    {"cp1254", 1254},
    {"cp1255", 1255},
    {"cp1256", 1256},
    {"cp1257", 1257},
    {"cp1258", 1258},
    {"macroman", 10000},
    {"macjapanese", 10001},
    {"macchinesetrad", 10002},
    {"mackorean", 10003},
    {"macarabic", 10004},
    {"machebrew", 10005},
    {"macgreek", 10006},
    {"maccyrillic", 10007},
    {"macchinesesimp", 10008},
    {"maccentraleurope", 10029},
    {"macicelandic", 10079},
    {"macturkish", 10081},
    {"irv", 20105},
    {"din-66003", 20106},
    {"german", 20106},
    {"sen-850200-b", 20107},
    {"swedish", 20107},
    {"norwegian", 20108},
    {"ns-4551-1", 20108},
    {"iso-ir-6", 20127},
    {"iso646-us", 20127},
    {"iso-646.irv:1991", 20127},
    {"ibm367", 20127},
    {"cp367", 20127},
    {"csascii", 20127},
    {"ansi-x3.4-1968", 20127},
    {"ansi-x3.4-1986", 20127},
    {"ascii", 20127},
    {"cp273", 20273},
    {"csibm273", 20273},
    {"csibm277", 20277},
    {"ebcdic-cp-dk", 20277},
    {"ebcdic-cp-no", 20277},
    {"cp278", 20278},
    {"csibm278", 20278},
    {"ebcdic-cp-fi", 20278},
    {"ebcdic-cp-se", 20278},
    {"cp280", 20280},
    {"csibm280", 20280},
    {"ebcdic-cp-it", 20280},
    {"cp284", 20284},
    {"csibm284", 20284},
    {"ebcdic-cp-es", 20284},
    {"cp285", 20285},
    {"csibm285", 20285},
    {"ebcdic-cp-gb", 20285},
    {"cp290", 20290},
    {"csibm290", 20290},
    {"ebcdic-jp-kana", 20290},
    {"cp297", 20297},
    {"csibm297", 20297},
    {"ebcdic-cp-fr", 20297},
    {"cp420", 20420},
    {"csibm420", 20420},
    {"ebcdic-cp-ar1", 20420},
    {"cp423", 20423},
    {"csibm423", 20423},
    {"ebcdic-cp-gr", 20423},
    {"cp424", 20424},
    {"csibm424", 20424},
    {"ebcdic-cp-he", 20424},
    {"csibmthai", 20838},
    {"cskoi8r", 20866},
    {"koi", 20866},
    {"koi8", 20866},
    {"koi8r", 20866},
    {"cp871", 20871},
    {"csibm871", 20871},
    {"ebcdic-cp-is", 20871},
    {"cp880", 20880},
    {"csibm880", 20880},
    {"ebcdic-cyrillic", 20880},
    {"cp905", 20905},
    {"csibm905", 20905},
    {"ebcdic-cp-tr", 20905},
    {"cp00924", 20924},
    {"ccsid00924", 20924},
    {"ebcdic-latin9--euro", 20924},
    {"x-cp21027", 21027},
    {"koi8-ru", 21866},
    {"iso-ir-100", 28591},
    {"iso-8859-1:1987", 28591},
    {"ibm819", 28591},
    {"cp819", 28591},
    {"csisolatin1", 28591},
    {"latin1", 28591},
    {"latin-1", 28591},
    {"iso-ir-101", 28592},
    {"iso-8859-2:1987", 28592},
    {"csisolatin2", 28592},
    {"latin2", 28592},
    {"latin-2", 28592},
    {"iso-ir-109", 28593},
    {"iso-8859-3:1988", 28593},
    {"csisolatin3", 28593},
    {"latin3", 28593},
    {"latin-3", 28593},
    {"iso-ir-110", 28594},
    {"iso-8859-4:1988", 28594},
    {"csisolatin4", 28594},
    {"latin4", 28594},
    {"latin-4", 28594},
    {"iso-ir-144", 28595},
    {"iso-8859-5:1988", 28595},
    {"csisolatincyrillic", 28595},
    {"cyrillic", 28595},
    {"iso-ir-127", 28596},
    {"iso-8859-6:1987", 28596},
    {"csisolatinarabic", 28596},
    {"ecma-114", 28596},
    {"arabic", 28596},
    {"iso-ir-126", 28597},
    {"iso-8859-7:1987", 28597},
    {"csisolatingreek", 28597},
    {"ecma-118", 28597},
    {"elot-928", 28597},
    {"greek", 28597},
    {"greek8", 28597},
    {"iso-8859-8 visual", 28598},
    {"iso-ir-138", 28598},
    {"iso-8859-8:1988", 28598},
    {"csisolatinhebrew", 28598},
    {"hebrew", 28598},
    {"logical", 28598},
    {"visual", 28598},
    {"iso-ir-148", 28599},
    {"iso-8859-9:1989", 28599},
    {"csisolatin5", 28599},
    {"latin5", 28599},
    {"latin-5", 28599},
    {"csisolatin9", 28605},
    {"latin9", 28605},
    {"latin-9", 28605},
    {"x-user-defined", 50000},
    {"csiso2022jp", 50220},
    {"iso-2022-jp-1", 50221},
    {"iso-2022-jp-2", 50222},
    {"iso-2022-kr-7", 50225},
    {"iso-2022-kr-7bit", 50225},
    {"csiso2022kr", 50225},
    {"cp50227", 50227},
    {"cp930", 50930},
    {"x-ebcdic-japaneseanduscanada", 50931},
    {"cp933", 50933},
    {"cp935", 50935},
    {"cp937", 50937},
    {"cp939", 50939},
    {"euc-jp", 51932},
    {"iso-2022-jpeuc", 51932},
    {"x-euc", 51932},
    {"x-euc-jp", 51932},
    {"cseucpkdfmtjapanese", 51932},
    {"x-euc-cn", 51936},
    {"iso-2022-kr-8", 51949},
    {"iso-2022-kr-8bit", 51949},
    {"cseuckr", 51949},
    {"euc-tw", 51950},
    {"unicode-1-1-utf-7", 65000},
    {"unicode-2-0-utf-7", 65000},
    {"x-unicode-1-1-utf-7", 65000},
    {"x-unicode-2-0-utf-7", 65000},
    {"csunicode11utf7", 65000},
    {"utf8", 65001},
    {"unicode-1-1-utf-8", 65001},
    {"unicode-2-0-utf-8", 65001},
    {"x-unicode-1-1-utf-8", 65001},
    {"x-unicode-2-0-utf-8", 65001},
};

// A normalised name against a canonical one, whose '_' counts as '-'.
bool equalsCanonical(const char *normalised, const char *canonical) {
    // The terminators are compared like other characters, so a shorter name ends in a mismatch and
    // neither string is read past its NUL. Example: ks-c-5601-1987 has no alias and matches
    // ks_c_5601-1987 here, which gives 949.
    for (;; ++normalised, ++canonical) {
        const char c = *canonical == '_' ? '-' : *canonical;
        if (*normalised != c) return false;
        if (!c) return true;
    }
}

// The steps depend on their order. Lower case and '-' come first so that BOM_UTF-8 becomes
// bom-utf-8, which the marker step then cuts to utf-8.
void normaliseCharsetName(StringBuffer &name) {
    name.trimWhitespace();
    name.toLowerCase();
    name.replaceChar('_', '-');
    // The longer marker has to go first: taking bom- out of no-bom-utf-8 would leave no-utf-8,
    // which no table holds.
    name.replaceFirstOccurrence("no-bom-", "", false);
    name.replaceFirstOccurrence("bom-", "", false);
    // A value cut from a header such as charset="utf-8" can still carry its quotes; they are
    // dropped wherever they stand.
    name.removeCharOccurrences('"');
    name.removeCharOccurrences('\'');
}

// Expects a name already treated by normaliseCharsetName; a raw spelling such as Latin1 would find
// nothing.
int lookupNormalised(const StringBuffer &name) {
    // The aliases must be searched first. They give euc-jp 51932, although the first canonical row
    // of that name is 20932, and csiso2022jp 50220, although its canonical row is 50221.
    for (const NameCodePage &e : kAliases)
        if (name.equals(e.name)) return e.codePage;
    for (const CodePageName &e : kCanonical)
        if (equalsCanonical(name.getString(), e.name)) return e.codePage;
    return 0;
}

} // namespace

bool codePageToCharsetName(int codePage, StringBuffer &out) {
    out.clear();
    // Numbers from 1 to 99 are encoding ids, so 37 has to be let through to the table, where it
    // gives ibm037. A kCanonical row for another number in this range would never be reached.
    if (codePage >= 1 && codePage <= 99 && codePage != 37) return out.append(encodingIdToName(codePage));
    for (const CodePageName &e : kCanonical)
        if (e.codePage == codePage) return out.append(e.name);
    return false;
}

int charsetNameToCodePage(StringBuffer &name) {
    // The caller's buffer stays normalised after the call, so a caller that needs the original
    // spelling must keep a copy.
    normaliseCharsetName(name);
    // The length is measured after normalisation: a pair of quotes around nothing, or a lone bom-
    // marker, shrinks to an empty name and gives the ANSI code page instead of 0.
    if (name.getSize() < 3 || name.equals("ansi")) return platform::getAnsiCodePage();
    // These have to be tested before the plain hex prefix, which they also begin with; otherwise
    // hexlower would give kEncHex.
    if (name.beginsWith("hexlower") || name.beginsWith("hex-lower")) return kEncHexLower;
    // A prefix test accepts whatever follows, so hexadecimal gives kEncHex and, below,
    // quoted-printable gives kEncQp. An alias beginning with hex or quoted would never be reached.
    if (name.beginsWith("hex")) return kEncHex;
    if (name.beginsWith("quoted")) return kEncQp;
    return lookupNormalised(name);
}

// Runs the full lookup and so shares its effects: the argument is normalised, an empty or
// two-letter name resolves to the ANSI code page instead of being unknown, and transfer encodings
// such as base64 count as known.
bool isKnownCharsetName(StringBuffer &name) {
    return charsetNameToCodePage(name) != 0;
}

// ---- _svCharset ----

void _svCharset::copyFrom(const _svCharset &other) {
    // The number is copied before the name, so that the clear after a failed name copy resets it
    // too. The BOM preference is copied in either case.
    m_codePage = other.m_codePage;
    if (!m_name.setSb(other.m_name)) clear(); // never a code page without its name
    m_bomPreference = other.m_bomPreference;
}

// The BOM preference has to survive this: setByName stores the marker's choice first and may clear
// afterwards, as it does for bom-default.
void _svCharset::clear() {
    m_codePage = 0;
    m_name.clear();
}

void _svCharset::setByCodePage(int codePage) {
    StringBuffer name;
    // The number is stored only once the member holds the name. A number without a name, such as
    // 709, therefore ends as code page 0, whereas setByName keeps such a number beside an empty
    // name.
    if (codePageToCharsetName(codePage, name) && m_name.setSb(name)) {
        m_codePage = codePage;
    } else {
        clear();
    }
    m_name.shrinkToFit();
}

bool _svCharset::setByName(const char *text) {
    if (!text || !*text) text = "ansi";
    // A marker sets the preference and is stepped over: bom-utf-8 stores kBomWrite and goes on
    // with utf-8. A text without a marker leaves the preference of an earlier call in place, so a
    // reused object carries it along. The colon forms must be handled here, because
    // normaliseCharsetName removes only the '-' forms.
    if (strNCmpNullSafe(text, "bom-", 4) == 0 || strNCmpNullSafe(text, "bom:", 4) == 0) {
        m_bomPreference = kBomWrite;
        text += 4;
    } else if (strNCmpNullSafe(text, "no-bom-", 7) == 0 || strNCmpNullSafe(text, "no-bom:", 7) == 0) {
        m_bomPreference = kBomNever;
        text += 7;
    }
    // These two must be caught before the lookup, where x-user-defined would give 50000 through
    // its alias and default would count as unknown.
    if (strCmpNullSafe(text, "default") == 0 || strCmpNullSafe(text, "x-user-defined") == 0) {
        clear();
        return true;
    }
    // Stores the number and name of the process code page rather than the word itself, so 1252
    // ends as windows-1252.
    if (strICmpNullSafe(text, "ansi") == 0) {
        setByCodePage(platform::getAnsiCodePage());
        return true;
    }
    // This word is known only here; neither table has it, so charsetNameToCodePage would return 0.
    if (strICmpNullSafe(text, "oem") == 0) {
        setByCodePage(platform::getOemCodePage());
        return true;
    }
    // The lookup normalises its argument, so it gets a copy and the caller's text stays as it was.
    // If nothing follows a marker, as in bom- alone, the copy is empty and the ANSI code page
    // results.
    StringBuffer name(text);
    const int codePage = charsetNameToCodePage(name);
    if (codePage == 0) {
        clear();
        return false;
    }
    // The canonical spelling is stored, not the one passed in: latin1 gives 28591 with iso-8859-1,
    // and csiso2022jp gives 50220 with iso-2022-jp.
    StringBuffer canonical;
    // Emptied beforehand so that a number without a name does not end up beside the name of the
    // previous charset.
    m_name.clear();
    // Some code pages have no name here: the name then stays empty.
    if (codePageToCharsetName(codePage, canonical) && !m_name.setSb(canonical)) {
        clear();
        return false;
    }
    // Stored after the name, the last step that can report a failure. Transfer encodings arrive
    // here as well, so the value may be an encoding id, as for base64.
    m_codePage = codePage;
    m_name.shrinkToFit();
    return true;
}

} // namespace sarvik
