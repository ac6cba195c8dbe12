/*
 * Joins the valid entries in array order, carrying on after a failed append and reporting it at
 * the end.
 */
#include "sdk/core/extptrarray.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

bool ExtPtrArraySb::joinStrings(const char *separator, XString &out) const {
    out.clear();
    bool ok = true;
    bool first = true;
    for (int i = 0; i < m_count; ++i) {
        const StringBuffer *sb = sbAt(i);
        if (!sb) continue;
        // Tied to entries written, not the index, so skipped ones leave no stray separator.
        if (!first) ok = out.appendAnsi(separator) && ok;
        ok = out.appendUtf8(sb->getString()) && ok;
        first = false;
    }
    return ok;
}

} // namespace sarvik
