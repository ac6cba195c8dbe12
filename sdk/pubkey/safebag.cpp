/*
 * Converts between the text block headed "Bag Attributes" that precedes a PEM body and a set of
 * attributes held in memory. Reading goes from setBagAttributes, which cuts the block into lines,
 * to setBagAttribute, which picks a field by name or hands the attribute to addOtherAttribute.
 * Friendly name, local key id and CSP name have fields of their own; the rest are kept in m_others
 * as small XML strings of an OID and a value set. Export writes the key id, the friendly name and
 * then those strings, parsing each one again to print it.
 */
#include "sdk/pubkey/safebag.h"

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/doc/xmltree.h"

namespace sarvik {

namespace {

const char kCspNameOid[] = "1.3.6.1.4.1.311.17.1";
// The export prints this OID under a readable name, and setBagAttribute maps that name back to the
// OID, so the attribute survives a round trip.
const char kLocalKeySetOid[] = "1.3.6.1.4.1.311.17.2";

// Where the attribute lines end: the first of the markers found before the next PEM boundary, else
// that boundary. Null when there is no boundary.
const char *bagAttributesEnd(const char *body) {
    const char *dashes = std::strstr(body, "---");
    if (!dashes) return nullptr;
    // The order of this list decides, not the position in the text: a "Key Attributes" found
    // before the dashes wins even if a "subject=" stands earlier.
    for (const char *name : {"Key Attributes", "subject=/", "issuer=/", "subject=", "issuer="}) {
        const char *marker = strStrNoCase(body, name);
        if (marker && marker < dashes) return marker;
    }
    return dashes;
}

// Each byte as a space and two upper-case hex digits.
bool appendUpperHexPairs(const DataBuffer &bytes, StringBuffer &out) {
    // Callers write their label up to the colon without a space, so the leading space comes from
    // here; an empty buffer adds nothing.
    return bytes.isEmpty() ||
           (out.appendChar(' ') && DataBuffer::appendHexWith(bytes.getData(), bytes.getSize(), false, ' ', out));
}

// UTF-16 big-endian bytes (a BMPString) as UTF-8.
bool appendUtf16BeAsUtf8(const DataBuffer &bytes, StringBuffer &out) {
    // Halving drops an odd last byte, so the loop never reads past the end: 5 bytes give 2 units.
    const uint32_t units = bytes.getSize() / 2;
    DataBuffer host;
    if (!host.ensureCapacity(size_t(units) * 2 + 2)) return false;
    for (uint32_t i = 0; i < units; ++i) {
        // Built by shifting, so the unit has the host's byte order whatever that is: bytes 00 41
        // become 0x0041, the letter A.
        const char16_t u = char16_t(bytes.byteAt(2 * i) << 8 | bytes.byteAt(2 * i + 1));
        if (!host.append(&u, sizeof(u))) return false;
    }
    XString text;
    return text.setFromUtf16N(reinterpret_cast<const char16_t *>(host.getData()), units) && out.append(text.getUtf8());
}

// One stored attribute written as an indented line. False only when its text is not XML at all.
bool exportOtherAttribute(const StringBuffer &stored, StringBuffer &out, LogBase &log) {
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return false;
    // Declared before both locks, so that C++ destroys it after them and the locks are released
    // first.
    _clsOwner owner;
    owner.m_obj = xml;
    if (!xml->loadXml(stored, true, log)) return false;
    CritSecExitor objectLock(xml);
    TreeNode *root = xml->currentNode();
    if (!root || !root->isValid()) return false;
    CritSecExitor docLock(root->getDocument());
    TreeNode *oid = root->getChild(0);
    TreeNode *set = root->getChild(1);
    // The children are taken by position: the OID first, the value set second. Another shape is
    // logged but returns true, so that exportPemBagAttributes goes on with the next attribute.
    if (!root->tagEquals("sequence") || !oid || !oid->tagEquals("oid") || !set || !set->tagEquals("set")) {
        log.logError("Invalid bag attribute XML.");
        log.logDataSb("bagAttrXml", stored);
        return true;
    }
    StringBuffer oidText;
    if (!oidText.append(oid->getContentStr())) return false;
    oidText.trimWhitespace();
    if (oidText.isEmpty()) return true;
    const char *display = oidText.getString();
    if (oidText.equals(kLocalKeySetOid)) display = "Microsoft Local Key set";
    if (oidText.equals(kCspNameOid)) display = "Microsoft CSP Name";
    DataBuffer value;
    // Only the first value of the set is printed. An empty set leaves the buffer empty and so
    // leads to the "No Values" text below.
    TreeNode *first = set->getChild(0);
    if (first) {
        const char *b64 = first->getContentStr();
        if (!decodeBase64(b64, uint32_t(std::strlen(b64)), value)) return false;
    }
    bool ok = out.append3("    ", display, ":");
    if (value.isEmpty())
        ok = ok && out.append(" <No Values>");
    else if (oidText.equals(kCspNameOid))
        ok = ok && out.appendChar(' ') && appendUtf16BeAsUtf8(value, out);
    else
        ok = ok && appendUpperHexPairs(value, out);
    return ok && out.append("\r\n");
}

} // namespace

SafeBagAttributes::SafeBagAttributes() {
    m_others.setOwnsObjects(true);
}

SafeBagAttributes::~SafeBagAttributes() {}

void SafeBagAttributes::clear() {
    m_friendlyName.clear();
    m_localKeyId.clear();
    m_cspName.clear();
    m_others.removeAllObjects();
}

bool SafeBagAttributes::copyFrom(const SafeBagAttributes &other) {
    // Without this test clear() would wipe the source before it is copied. A failure further down
    // leaves this object partly filled.
    if (&other == this) return true;
    clear();
    if (!m_friendlyName.appendSb(other.m_friendlyName) || !m_localKeyId.appendDb(other.m_localKeyId) ||
        !m_cspName.appendSb(other.m_cspName))
        return false;
    for (int i = 0; i < other.m_others.getSize(); ++i) {
        StringBuffer *text = other.m_others.sbAt(i);
        if (text && !m_others.appendString(text->getString())) return false;
    }
    return true;
}

// Counts the CSP name too, which exportPemBagAttributes does not: with nothing but that field set
// this is true, yet the export writes nothing.
bool SafeBagAttributes::hasAny() const {
    return m_others.getSize() > 0 || !m_friendlyName.isEmpty() || !m_localKeyId.isEmpty() || !m_cspName.isEmpty();
}

bool SafeBagAttributes::setFriendlyName(const char *utf8) {
    m_friendlyName.clear();
    return m_friendlyName.append(utf8);
}

// The old id is cleared before the copy, so id must not be this object's own buffer.
bool SafeBagAttributes::setLocalKeyId(const DataBuffer &id) {
    m_localKeyId.clear();
    return m_localKeyId.appendDb(id);
}

bool SafeBagAttributes::setCspName(const char *utf8) {
    m_cspName.clear();
    return m_cspName.append(utf8);
}

// Null text succeeds and changes nothing. Existing attributes are not cleared first: a named field
// is replaced, while entries of m_others add up, so reading the same block twice stores those
// twice. Without a "---" after the heading the result is false and nothing is stored.
bool SafeBagAttributes::setBagAttributes(const char *text, LogBase &log) {
    if (!text) return true;
    const char *lineEnd = text + std::strcspn(text, "\r\n");
    StringBuffer first;
    if (!first.appendN(text, size_t(lineEnd - text))) return false;
    first.trimWhitespace();
    first.toLowerCase();
    if (!first.equals("bag attributes")) return false;
    const char *body = lineEnd + std::strspn(lineEnd, "\r\n");
    const char *end = bagAttributesEnd(body);
    if (!end) return false;

    StringBuffer block;
    if (!block.appendN(body, size_t(end - body))) return false;
    if (log.isVerbose()) log.logDataSb("bagAttributeLines", block);
    const char *p = block.getString();
    while (*p) {
        const char *lf = std::strchr(p, '\n');
        const size_t len = lf ? size_t(lf - p) : std::strlen(p);
        StringBuffer line, name, value;
        if (!line.appendN(p, len)) return false;
        line.trimWhitespace();
        // Lines without a colon are skipped. The split is at the first colon, so a value may
        // contain more of them.
        if (line.containsChar(':')) {
            if (log.isVerbose()) log.logDataSb("bagAttrLine", line);
            if (!line.splitAtFirstChar(':', name, value)) return false;
            // An attribute that is not understood does not stop the others.
            (void)setBagAttribute(name.getString(), value.getString(), log);
        }
        // Steps over the line feed only if there was one; after an unterminated last line p rests
        // on the terminating zero and the loop ends.
        p += len + (lf ? 1 : 0);
    }
    return true;
}

bool SafeBagAttributes::setBagAttribute(const char *nameText, const char *valueText, LogBase &log) {
    StringBuffer name, value;
    if (!name.append(nameText) || !value.append(valueText)) return false;
    name.trimWhitespace();
    value.trimWhitespace();
    if (name.equalsIgnoreCase("localKeyID")) {
        // The hex digits come in spaced pairs, so "01 AB" is joined to "01AB" before conversion.
        // The old id is cleared first and is lost even if the conversion fails.
        value.removeCharOccurrences(' ');
        m_localKeyId.clear();
        return value.hexToDataBuffer(m_localKeyId);
    }
    if (name.equalsIgnoreCase("friendlyName")) return setFriendlyName(value.getString());
    if (name.equalsIgnoreCase("Microsoft CSP Name")) return setCspName(value.getString());
    if (name.equalsIgnoreCase("Microsoft Local Key set"))
        return addOtherAttribute(kLocalKeySetOid, value.getString(), log);
    // Any other name with a dot is taken as an OID in dotted form, without further checks.
    if (name.containsChar('.')) return addOtherAttribute(name.getString(), value.getString(), log);
    log.logError("Unrecognized bag attribute.");
    log.logDataSb("bagAttrName", name);
    return false;
}

bool SafeBagAttributes::addOtherAttribute(const char *oid, const char *valueText, LogBase &log) {
    StringBuffer value, xml;
    if (!value.append(valueText)) return false;
    value.trimWhitespace();
    if (!xml.append("<sequence><oid>") || !xml.appendXmlEscaped(oid, 0)) return false;
    // The export prints the same "No Values" text for an empty set, so such an attribute reads
    // back as an empty set.
    if (value.isEmpty() || value.equalsIgnoreCase("<No Values>")) {
        if (!xml.append("</oid><set /></sequence>")) return false;
    } else {
        value.removeCharOccurrences(' ');
        DataBuffer bytes;
        // The value is stored as base64, which exportOtherAttribute decodes again: "01 02" becomes
        // AQI=.
        if (!value.hexToDataBuffer(bytes) || !xml.append("</oid><set><octets>") ||
            !encodeBase64(bytes.getData(), bytes.getSize(), xml) || !xml.append("</octets></set></sequence>"))
            return false;
    }
    if (log.isVerbose()) log.logDataSb("bagAttrXmlSnippet", xml);
    return m_others.appendString(xml.getString());
}

// Appends to out, and writes no heading when there is nothing to list. After a false return out
// may hold part of the block.
bool SafeBagAttributes::exportPemBagAttributes(StringBuffer &out, LogBase &log) const {
    // A CSP name held only in its own field is not written: the block would not read back the same.
    if (m_localKeyId.isEmpty() && m_friendlyName.isEmpty() && m_others.getSize() == 0) return true;
    if (!out.append("Bag Attributes\r\n")) return false;
    if (!m_localKeyId.isEmpty() &&
        !(out.append("    localKeyID:") && appendUpperHexPairs(m_localKeyId, out) && out.append("\r\n")))
        return false;
    if (!m_friendlyName.isEmpty()) {
        StringBuffer name;
        if (!name.appendSb(m_friendlyName)) return false;
        name.trimWhitespace();
        if (!out.append3("    friendlyName: ", name.getString(), "\r\n")) return false;
    }
    for (int i = 0; i < m_others.getSize(); ++i) {
        StringBuffer *text = m_others.sbAt(i);
        if (text && !exportOtherAttribute(*text, out, log)) return false;
    }
    return true;
}

} // namespace sarvik
