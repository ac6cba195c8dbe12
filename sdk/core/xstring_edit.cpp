// XString: editing in place. Each edit works on one form and leaves that form the valid one.
#include "platform/os/codepage.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// The pages whose bytes 0xC0-0xFF pair capitals with small letters 0x20 apart.
bool isLatinPairedPage(int codePage) {
    return codePage == 1250 || codePage == 1252 || codePage == 28591 || codePage == 28592;
}

// The UTF-16 units of one or two characters of the ANSI code page.
bool ansiCharsToUnits(const char *chars, char16_t *units, uint32_t count) {
    XString t;
    t.appendAnsi(chars);
    if (t.getSizeUtf16() != 2 * count) return false;
    const char16_t *u = t.getUtf16();
    for (uint32_t i = 0; i < count; ++i)
        units[i] = u[i];
    return true;
}

} // namespace

bool XString::replaceFirstUtf8(const char *pattern, const char *replacement, bool ignoreCase) {
    produceUtf8();
    if (!m_utf8Valid || !m_utf8.replaceFirstOccurrence(pattern, replacement, ignoreCase)) return false;
    utf8BecomesOnly(true);
    return true;
}

bool XString::replaceLastUtf8(const char *pattern, const char *replacement) {
    produceUtf8();
    if (!m_utf8Valid || !m_utf8.replaceLastOccurrence(pattern, replacement)) return false;
    utf8BecomesOnly(true);
    return true;
}

uint32_t XString::replaceAllUtf8(const char *pattern, const char *replacement, bool ignoreCase) {
    produceUtf8();
    if (!m_utf8Valid) return 0;
    uint32_t count = 0;
    if (!ignoreCase) {
        count = m_utf8.replaceAllOccurrences(pattern, replacement);
    } else if (isSevenBit(pattern) && isSevenBit(replacement)) {
        count = m_utf8.replaceAllOccurrencesNoCase(pattern, replacement);
    } else {
        // Other letters fold only in UTF-16.
        XString p(pattern), r(replacement);
        produceWide(true);
        if (!wideReady(true)) return 0;
        count = m_wide.replaceAllUtf16(p, r);
        if (count) {
            m_utf8Valid = false;
            m_ansiValid = false;
            produceUtf8();
            if (!m_utf8Valid) { // out of memory: the edited wide form is the text
                wideBecomesOnly();
                return count;
            }
        }
    }
    if (count) utf8BecomesOnly(true);
    return count;
}

bool XString::replaceVariables(const _svHashMap &map, int kind) {
    if (m_validity != kValidity) return false;
    produceUtf8();
    if (!m_utf8Valid) return false;
    utf8BecomesOnly(true);
    return m_utf8.replaceVariables(map, kind);
}

bool XString::truncateAtUtf8(const char *pattern, bool keepPattern) {
    produceUtf8();
    if (!m_utf8Valid || !m_utf8.chopAtSubstr(pattern, keepPattern)) return false;
    utf8BecomesOnly(true);
    return true;
}

void XString::shortenBy(uint32_t n) {
    if (n == 0) return;
    produceWide(true);
    if (!wideReady(true)) return;
    const uint32_t units = m_wide.getSize() >= 2 ? m_wide.getSize() / 2 - 1 : 0;
    if (n >= units) {
        clearKeepMemory();
        return;
    }
    m_wide.shorten(2 * n);
    uint8_t *term = m_wide.getData() + m_wide.getSize() - 2;
    term[0] = term[1] = 0;
    // A narrow form of one byte per character loses its last n bytes; any other is rebuilt later.
    for (StringBuffer *form : {&m_ansi, &m_utf8}) {
        bool &valid = form == &m_ansi ? m_ansiValid : m_utf8Valid;
        if (valid && form->getSize() == units) {
            form->shorten(n);
        } else {
            valid = false;
            emptyNarrow(*form);
        }
    }
}

void XString::toLowerCase() {
    // The byte fold of the Latin pages is right only for ASCII (it would turn 0xDF into 0xFF and
    // misses letters such as 0x8A): other text is cased in UTF-16.
    if (m_ansiValid && isLatinPairedPage(platform::getAnsiCodePage()) && m_ansi.is7bit(m_ansi.getSize())) {
        m_ansi.toLowerCase();
        ansiBecomesOnly();
        return;
    }
    produceWide(true);
    if (!wideReady(true)) return;
    m_wide.toLowerUtf16();
    wideBecomesOnly();
}

void XString::toUpperCase() {
    if (m_ansiValid && isLatinPairedPage(platform::getAnsiCodePage()) && m_ansi.is7bit(m_ansi.getSize())) {
        m_ansi.toUpperCase();
        ansiBecomesOnly();
        return;
    }
    produceWide(true);
    if (!wideReady(true)) return;
    m_wide.toUpperUtf16();
    wideBecomesOnly();
}

// A character edit on the ANSI form while it is valid (ansiEdit tells whether it changed
// anything), else on the UTF-16 form with the characters as units.
template <class AnsiEdit, class WideEdit>
void XString::editChars(const char *chars, uint32_t count, AnsiEdit ansiEdit, WideEdit wideEdit) {
    if (m_ansiValid) {
        if (ansiEdit(m_ansi)) ansiBecomesOnly();
        return;
    }
    char16_t units[2];
    if (!ansiCharsToUnits(chars, units, count)) return;
    produceWide(true);
    if (!wideReady(true)) return;
    wideEdit(m_wide, units);
    wideBecomesOnly();
}

void XString::removeChar(char c) {
    if (c == 0) return;
    const char chars[2] = {c, 0};
    editChars(
        chars, 1, [c](StringBuffer &sb) { return sb.removeCharOccurrences(c) != 0; },
        [](DataBuffer &w, const char16_t *u) { w.removeUtf16Unit(u[0]); });
}

void XString::replaceChar(char from, char to) {
    if (from == 0 || to == 0) return;
    const char chars[3] = {from, to, 0};
    editChars(
        chars, 2, [from, to](StringBuffer &sb) { return sb.replaceChar(from, to) != 0; },
        [](DataBuffer &w, const char16_t *u) { w.replaceUtf16Unit(u[0], u[1]); });
}

void XString::truncateAtChar(char c) {
    if (c == 0) return;
    const char chars[2] = {c, 0};
    editChars(
        chars, 1, [c](StringBuffer &sb) { return sb.chopAtFirstChar(c); },
        [](DataBuffer &w, const char16_t *u) { w.truncateAtUtf16Unit(u[0]); });
}

bool XString::prependZeroIfOdd() {
    const uint32_t n = m_ansiValid ? m_ansi.getSize() : getSizeUtf8();
    return n % 2 == 0 || prependUtf8("0");
}

void XString::wideBecomesOnly() {
    emptyNarrow(m_utf8);
    emptyNarrow(m_ansi);
    m_utf8Valid = false;
    m_ansiValid = false;
}

void XString::ansiBecomesOnly() {
    emptyNarrow(m_utf8);
    releaseWide();
    m_utf8Valid = false;
    m_wideValid = false;
}

} // namespace sarvik
