// XString: the comparisons and the trim that most callers need.
#include <cstring>

#include "sdk/core/xstring.h"

namespace sarvik {

bool XString::equalsUtf8(const char *s) {
    if (!s || !*s) return isEmpty();
    // Skipped after the empty check, so an argument holding only the mark goes on to be compared
    // as empty text.
    if (std::strncmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
    produceUtf8();
    return m_utf8.equals(s);
}

bool XString::equalsX(XString &other) {
    if (&other == this) return true;
    // The form is chosen by what the other string already holds, so only this side may need
    // converting; when the other has just ANSI, both sides go through UTF-8.
    if (other.m_utf8Valid) {
        produceUtf8();
        return m_utf8.equalsSb(other.m_utf8);
    }
    if (other.m_wideValid) {
        produceWide(other.m_wideIsUtf16);
        return m_wide.equals(other.m_wide);
    }
    produceUtf8();
    other.produceUtf8();
    return m_utf8.equalsSb(other.m_utf8);
}

uint32_t XString::trim() {
    if (m_ansiValid && !m_utf8Valid) {
        const uint32_t removed = m_ansi.trimWhitespace();
        if (removed) m_wideValid = false;
        return removed;
    }
    produceUtf8();
    const uint32_t removed = m_utf8.trimWhitespace();
    // The other forms go stale only if bytes went: " ab" loses one and drops them, "ab" keeps
    // them.
    if (removed) {
        m_ansiValid = false;
        m_wideValid = false;
    }
    return removed;
}

} // namespace sarvik
