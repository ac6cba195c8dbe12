/*
 * Fills a parameter list from URL-encoded text by cutting it at '&' and '=', decoding each side
 * and appending the result through addParam. Pairs added before a failure stay in the list.
 */
#include "sdk/codecs/urlcoding.h"
#include "sdk/core/keyedcollections.h"

namespace sarvik {

bool _svParamSet::loadUrlEncoded(const char *text, bool lowerCaseNames, LogBase &) {
    StringBuffer all(text ? text : "");
    ExtPtrArraySb pieces;
    pieces.setOwnsObjects(true);
    all.split(pieces, '&', true, true);
    for (int i = 0; i < pieces.getSize(); ++i) {
        StringBuffer *piece = pieces.sbAt(i);
        if (!piece || piece->isEmpty()) continue;
        StringBuffer name, value;
        const char *eq = piece->findChar('=');
        if (eq == piece->getString()) continue; // no name
        const bool copied =
            eq ? name.appendN(piece->getString(), static_cast<size_t>(eq - piece->getString())) && value.append(eq + 1)
               : name.appendSb(*piece);
        if (!copied) return false;
        // Decoding comes after the cuts, so an encoded separator stays data: a=1%262 gives the
        // value 1&2.
        urlDecodeSb(name);
        urlDecodeSb(value);
        if (lowerCaseNames) name.toLowerCase();
        if (!addParam(name.getString(), value.getString(), true)) return false;
    }
    return true;
}

} // namespace sarvik
