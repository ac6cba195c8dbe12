// UnicodeInfo: counts the characters of a text by script and suggests a charset in which the text
// can be written (the e-mail layer asks it when it must choose a charset for a body).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class _svCharset;

class UnicodeInfo {
public:
    virtual ~UnicodeInfo() = default;

    // Counts count UTF-16 units (host order). Every counter is zeroed first; total is count.
    void countScripts(const char16_t *units, int32_t count);

    // Sets out to a charset for the UTF-8 text the counters describe (countScripts ran on its
    // UTF-16 form), or clears it for ASCII or empty text. A preferred charset (may be null) wins
    // when the text converts to it. A single-script page is suggested only when the text converts
    // to it without loss; otherwise UTF-8.
    void SuggestCharset(_svCharset &out, const char *preferred, const DataBuffer &utf8Text, LogBase &log);

    int32_t total = 0;
    int32_t latin1 = 0;
    int32_t greek = 0;
    int32_t hebrew = 0;
    int32_t arabic = 0;
    int32_t japanese = 0;
    int32_t korean = 0;
    int32_t chinese = 0;
    int32_t thai = 0;
    int32_t cyrillic = 0;
    int32_t centralEuropean = 0;
    int32_t ascii = 0;
    int32_t vietnamese = 0;
    int32_t devanagari = 0;
    int32_t bengali = 0;
    int32_t gurmukhi = 0;
    int32_t gujarati = 0;
    int32_t oriya = 0;
    int32_t tamil = 0;
    int32_t telugu = 0;
    int32_t kannada = 0;
    int32_t malayalam = 0;
    int32_t sinhala = 0;
    int32_t lao = 0;
    int32_t tibetan = 0;
    int32_t myanmar = 0;
    int32_t georgian = 0;
    int32_t turkish = 0;
    int32_t baltic = 0;
    int32_t unknown = 0;

private:
    // The counter a unit adds to, or null for the ignored ranges.
    int32_t *counterFor(uint16_t unit);
    int chooseCodePage() const;
    void logCounts(LogBase &log) const;
};

} // namespace sarvik
