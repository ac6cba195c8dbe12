/*
 * Sorts the UTF-16 units of a text into script counters and turns the counts into a charset
 * suggestion. countScripts must run first, on the same text that SuggestCharset later receives as
 * UTF-8, because the counters are the only link between the two calls. chooseCodePage makes a
 * guess from the counts alone, and fitsCodePage then tests it by a trial conversion. A guess that
 * fails the test becomes UTF-8.
 */
#include "sdk/codecs/unicodeinfo.h"

#include <algorithm>

#include "sdk/codecs/charsetnames.h"
#include "sdk/codecs/encconvert.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

// The Windows-1252 characters outside U+0080-U+00FF, counted as Latin-1.
constexpr uint16_t kLatin1Extra[] = {0x0152, 0x0153, 0x0160, 0x0161, 0x0178, 0x0192, 0x02C6, 0x02DC};
// The units of U+2000-U+206F that count as Latin-1; the rest of that block goes to unknown.
constexpr uint16_t kLatin1Punctuation[] = {0x2013, 0x2014, 0x2018, 0x2019, 0x201A, 0x201C, 0x201D, 0x201E,
                                           0x2020, 0x2021, 0x2022, 0x2026, 0x2030, 0x2039, 0x203A};
// Tested before the central European fallback, so letters shared with Polish, such as U+0141,
// count as Baltic. No code page is tied to this counter, and one such letter is enough to rule out
// 28592 in chooseCodePage.
constexpr uint16_t kBaltic[] = {0x0100, 0x0101, 0x0104, 0x0105, 0x010C, 0x010D, 0x0112, 0x0113, 0x0116, 0x0117,
                                0x0122, 0x0123, 0x012A, 0x012B, 0x012E, 0x012F, 0x0136, 0x0137, 0x013B, 0x013C,
                                0x0141, 0x0142, 0x0143, 0x0144, 0x014C, 0x014D, 0x015A, 0x015B, 0x016A, 0x016B,
                                0x0172, 0x0173, 0x0179, 0x017A, 0x017B, 0x017C, 0x017D, 0x017E};
constexpr uint16_t kVietnameseMarks[] = {0x0300, 0x0301, 0x0303, 0x0309, 0x0323};

template <size_t N> bool listed(const uint16_t (&list)[N], uint16_t unit) {
    return std::find(list, list + N, unit) != list + N;
}

bool within(uint16_t unit, uint16_t first, uint16_t last) {
    return unit >= first && unit <= last;
}

// The text converts to the code page without losing anything.
bool fitsCodePage(int codePage, const DataBuffer &utf8Text) {
    // The converted bytes are thrown away and messages go to a LogNull, since a failed trial is an
    // ordinary answer here. Both the return value and hadErrors have to agree.
    DataBuffer scratch;
    EncodingConvert conv;
    LogNull log;
    return conv.EncConvert(kCodePageUtf8, codePage, utf8Text.getData(), utf8Text.getSize(), scratch, log) &&
           !conv.hadErrors();
}

} // namespace

// The first matching test wins, so the narrow lists must stay ahead of the ranges around them. A
// null result leaves the unit out of every counter although total includes it; one ignored unit
// therefore makes the sums compared with total fall short.
int32_t *UnicodeInfo::counterFor(uint16_t u) {
    if (u <= 0x7F) return &ascii;
    if (u <= 0xFF) return &latin1;
    if (u <= 0x2FF) {
        if (listed(kLatin1Extra, u)) return &latin1;
        if (listed(kBaltic, u)) return &baltic;
        if (u == 0x011E || u == 0x011F) return &turkish;
        return &centralEuropean;
    }
    if (u == 0x2122) return &latin1;
    if (within(u, 0x2000, 0x206F)) return listed(kLatin1Punctuation, u) ? &latin1 : &unknown;
    if (within(u, 0x0300, 0x0323)) return listed(kVietnameseMarks, u) ? &vietnamese : nullptr;
    if (within(u, 0x0370, 0x03FF)) return &greek;
    if (within(u, 0x0400, 0x04FF)) return &cyrillic;
    if (within(u, 0x0590, 0x05FF)) return &hebrew;
    if (within(u, 0x0600, 0x06FF)) return &arabic;
    if (within(u, 0x0E00, 0x0E7F)) return &thai;
    if (within(u, 0xAC00, 0xD7AF)) return &korean;
    // Han characters count as Chinese in Japanese and Korean texts too. Kana and Hangul are what
    // tell those apart, and chooseCodePage relies on that.
    if (within(u, 0x4E00, 0x9FAF)) return &chinese;
    if (within(u, 0x3040, 0x30FF) || within(u, 0x2F00, 0x2FDF)) return &japanese;
    if (within(u, 0x3200, 0x32FF) || within(u, 0x25A0, 0x26FF) || within(u, 0xFE20, 0xFE6F) ||
        within(u, 0xFF00, 0xFFEF) || within(u, 0x3000, 0x303F))
        return nullptr;
    if (within(u, 0x3400, 0x4DBF)) return &chinese;
    if (within(u, 0x1100, 0x11FF)) return &korean;
    if (within(u, 0x1E00, 0x1EFF)) return &vietnamese;
    // The 128-unit blocks from U+0900 to U+0EFF, Thai (U+0E00) already taken.
    int32_t *const indic[] = {&devanagari, &bengali, &gurmukhi,  &gujarati, &oriya,  &tamil,
                              &telugu,     &kannada, &malayalam, &sinhala,  nullptr, &lao};
    // Each block is 0x80 units wide, so the shift gives its index: U+0B80 is (0x0B80 - 0x0900) >>
    // 7 = 5, Tamil. The null at index 10 only holds the place of the Thai block.
    if (within(u, 0x0900, 0x0EFF)) return indic[(u - 0x0900) >> 7];
    if (within(u, 0x0F00, 0x0FFF)) return &tibetan;
    if (within(u, 0x1000, 0x109F)) return &myanmar;
    if (within(u, 0x10A0, 0x10FF)) return &georgian;
    return &unknown;
}

void UnicodeInfo::countScripts(const char16_t *units, int32_t count) {
    *this = UnicodeInfo();
    // Set before the early return, so total reports count even when units is null. A character
    // above U+FFFF is two surrogate units and adds 2 to unknown.
    total = count;
    if (!units || count <= 0) return;
    for (int32_t i = 0; i < count; ++i)
        if (int32_t *counter = counterFor(static_cast<uint16_t>(units[i]))) ++*counter;
}

void UnicodeInfo::logCounts(LogBase &log) const {
    LogContextExitor ctx(log, "SuggestCharset");
    const std::pair<const char *, int32_t> counts[] = {
        {"NumChinese", chinese}, {"NumJapanese", japanese}, {"NumLatin1", latin1},
        {"NumGreek", greek},     {"NumHebrew", hebrew},     {"NumArabic", arabic},
        {"NumThai", thai},       {"NumCyrillic", cyrillic}, {"NumCentralEuropean", centralEuropean},
        {"NumAscii", ascii},     {"NumUnknown", unknown}};
    for (const auto &c : counts)
        if (c.second != 0) log.logDataLong(c.first, c.second);
}

// The page the counts point to; 65001 when several of the single-script pages are needed or none.
int UnicodeInfo::chooseCodePage() const {
    // latin1 also holds Windows-1252 extras such as curly quotes, so this is only a candidate
    // until SuggestCharset has tried the conversion.
    if (ascii + latin1 == total) return 28591;
    if (ascii + latin1 + centralEuropean == total) return 28592;
    // Chinese is left out because Han characters appear beside kana or Hangul in ordinary text and
    // must not count as a second script.
    const int32_t scripts[] = {korean, cyrillic, thai, arabic, hebrew, greek, japanese};
    if (std::count_if(scripts, scripts + 7, [](int32_t n) { return n != 0; }) > 1) return kCodePageUtf8;
    // Order matters: Japanese and Korean come before Chinese. With 20 kana and 30 Han characters
    // the first nonzero entry is Japanese, giving 932 and not 936.
    const std::pair<int32_t, int> pages[] = {{japanese, 932}, {korean, 949},     {chinese, 936}, {hebrew, 28598},
                                             {arabic, 28596}, {cyrillic, 28595}, {greek, 28597}, {thai, 874}};
    for (const auto &p : pages) {
        if (p.first == 0) continue;
        // Accented Latin letters beside another script lead to UTF-8, while ASCII does not count
        // against a page. Units in unknown or in counters without a page are not looked at here;
        // the trial conversion has to catch them.
        return latin1 > 0 || centralEuropean > 0 ? kCodePageUtf8 : p.second;
    }
    return kCodePageUtf8;
}

void UnicodeInfo::SuggestCharset(_svCharset &out, const char *preferred, const DataBuffer &utf8Text, LogBase &log) {
    const bool verbose = log.isVerbose();
    if (preferred) {
        if (verbose) log.logDataStr("preferredCharset", preferred);
        _svCharset wanted;
        wanted.setByName(preferred);
        const int codePage = wanted.getCodePage();
        if (verbose) log.logDataLong("preferredCodePage", codePage);
        // The preference is tried ahead of the ASCII shortcut, so plain ASCII text gets the
        // preferred charset when it converts, and out is cleared only without a usable preference.
        if (codePage != 0 && fitsCodePage(codePage, utf8Text)) {
            out.setByCodePage(codePage);
            return;
        }
    }
    if (total == 0 || ascii == total) {
        out.clear();
        return;
    }
    const bool pagesOnly = ascii + latin1 == total || ascii + latin1 + centralEuropean == total;
    if (verbose && !pagesOnly) logCounts(log);
    int codePage = chooseCodePage();
    // A page that would lose characters the counts do not see (or that has no table) is no choice.
    if (codePage != kCodePageUtf8 && !fitsCodePage(codePage, utf8Text)) codePage = kCodePageUtf8;
    out.setByCodePage(codePage);
}

} // namespace sarvik
