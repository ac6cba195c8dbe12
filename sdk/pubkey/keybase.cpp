/*
 * Keeps a key's attributes as one XML string and moves them between DER, the text block of a PEM
 * file, an Asn1 tree and text again; free functions load key numbers and bytes from XML and JWK.
 * Both setters build their result in a local buffer and clear the stored string only once that has
 * worked, so input that fails to parse leaves the old attributes in place. The two writers parse
 * the stored string anew on each call, and treat an empty one as success with nothing to write.
 */
#include "sdk/pubkey/keybase.h"

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/doc/xmltree.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnxml.h"
#include "sdk/pubkey/keyoids.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

namespace {

// Opens the wrapper that setKeyAttributes closes after the last line. Its children are one
// sequence per attribute, the shape writeKeyAttributesText walks.
const char kAttributesOpen[] = "<contextSpecific tag=\"0\" constructed=\"1\">";

// The result is false in every case, so a caller can log and fail in one return statement.
bool attributesOutOfMemory(LogBase &log) {
    log.logError("Out of memory for the key attributes.");
    return false;
}

// Empty text passes, so the caller tests for emptiness itself.
bool isHexText(const StringBuffer &text) {
    for (uint32_t i = 0; i < text.getSize(); ++i) {
        const char c = text.charAt(i);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Where the attribute lines end: at the first subject=/issuer= line when it comes before the
// next PEM boundary, else at that boundary. Null when there is no boundary.
const char *attributesEnd(const char *text, LogBase &log) {
    const char *marker = nullptr;
    for (const char *name : {"subject=/", "issuer=/", "subject=", "issuer="}) {
        marker = strStrNoCase(text, name);
        if (marker) break;
    }
    // A missing marker is logged but not fatal: the dashes alone can end the block.
    if (!marker) log.logError("No subject=/ or issure=/ found.");
    const char *dashes = std::strstr(text, "---");
    if (!dashes) return nullptr;
    return (marker && marker < dashes) ? marker : dashes;
}

// One "name: value" line of the block, appended to the XML form when it is a key usage. False
// only when the XML could not be appended.
bool appendAttributeLine(StringBuffer &line, StringBuffer &xml, LogBase &log) {
    line.trimWhitespace();
    if (!line.containsChar(':')) return true;
    if (log.isVerbose()) log.logDataSb("keyAttrLine", line);
    StringBuffer name, value;
    line.splitAtFirstChar(':', name, value);
    name.trimWhitespace();
    value.trimWhitespace();
    if (!name.equals("X509v3 Key Usage")) {
        log.logError("Unrecognized PEM key attribute");
        log.logDataSb("keyAttrName", name);
        return true;
    }
    // A skipped line still returns true, because the caller takes false to mean out of memory.
    if (value.getSize() > 2) return true;
    value.removeCharOccurrences(' ');
    // The value goes into the XML unescaped, so the hex test also keeps markup characters out of
    // it.
    if (value.isEmpty() || !isHexText(value)) return true;
    // Four bits per digit, with an odd digit dropped from the count: "80" gives 8, while "8" gives
    // 0 and is raised to 8.
    uint32_t bits = 4 * (value.getSize() & ~1u);
    if (bits < 8) bits = 8;
    return xml.append("<sequence><oid>2.5.29.15</oid><set><bits n=\"") && xml.appendUint(bits) && xml.append("\">") &&
           xml.appendSb(value) && xml.append("</bits></set></sequence>");
}

// The attributes parsed into a new document; null when the text does not parse.
ClsXml *parseAttributes(const StringBuffer &stored, LogBase &log) {
    // On success the reference from createNewObject passes to the caller; on a failed parse it is
    // dropped here.
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return nullptr;
    if (!xml->loadXml(stored, true, log)) {
        xml->decRefCount();
        return nullptr;
    }
    return xml;
}

} // namespace

_svKeyBase::_svKeyBase() {
    m_keyAttributes.setSecure(true);
}

_svKeyBase::~_svKeyBase() {}

void _svKeyBase::clearKeyAttributes() {
    m_keyAttributes.secureClear();
}

bool _svKeyBase::copyKeyAttributes(const _svKeyBase &other) {
    // Without this test a self-copy would wipe its own source before reading it.
    if (&other == this) return true;
    m_keyAttributes.secureClear();
    return m_keyAttributes.appendSb(other.m_keyAttributes);
}

bool _svKeyBase::setKeyAttributesFromDer(const uint8_t *der, uint32_t n, LogBase &log) {
    DataBuffer bytes;
    if (!bytes.append(der, n)) return false;
    StringBuffer xml;
    if (!der_to_xml(bytes, true, true, xml, nullptr, log)) return false;
    m_keyAttributes.secureClear();
    return m_keyAttributes.appendSb(xml);
}

bool _svKeyBase::setKeyAttributes(const char *text, LogBase &log) {
    // Null text counts as having no attributes and succeeds, leaving the stored string as it was.
    if (!text) return true;
    const char *lineEnd = text + std::strcspn(text, "\r\n");
    StringBuffer first;
    if (!first.appendN(text, static_cast<size_t>(lineEnd - text))) return attributesOutOfMemory(log);
    first.trimWhitespace();
    first.toLowerCase();
    // Any other first line returns false without a log entry, before anything stored is touched.
    if (!first.equals("key attributes")) return false;

    // Skips the whole run of line-end characters, so blank lines after the heading are passed over
    // too.
    const char *body = lineEnd + std::strspn(lineEnd, "\r\n");
    if (!*body) return true;
    const char *end = attributesEnd(body, log);
    if (!end) return false;

    StringBuffer block;
    if (!block.appendN(body, static_cast<size_t>(end - body))) return attributesOutOfMemory(log);
    if (log.isVerbose()) log.logDataSb("keyAttributeLines", block);
    StringBuffer xml;
    bool ok = xml.append(kAttributesOpen);
    const char *p = block.getString();
    while (ok && *p) {
        const char *lf = std::strchr(p, '\n');
        const size_t len = lf ? static_cast<size_t>(lf - p) : std::strlen(p);
        StringBuffer line;
        ok = line.appendN(p, len) && appendAttributeLine(line, xml, log);
        // Steps over the line feed only if there was one; after an unterminated last line p rests
        // on the terminating null and the loop ends.
        p += len + (lf ? 1 : 0);
    }
    if (!ok || !xml.append("</contextSpecific>")) return attributesOutOfMemory(log);
    if (log.isVerbose()) log.logDataSb("keyAttributesXml", xml);
    m_keyAttributes.secureClear();
    return m_keyAttributes.appendSb(xml);
}

bool _svKeyBase::appendKeyAttributesToAsn(Asn1 &node, LogBase &log) const {
    if (m_keyAttributes.isEmpty()) return true;
    ClsXml *xml = parseAttributes(m_keyAttributes, log);
    if (!xml) return false;
    // Declared ahead of the locks below, so it is destroyed after them and the document outlives
    // the locks held on it.
    _clsOwner owner;
    owner.m_obj = xml;
    Asn1 *attributes = Asn1::fromXml(*xml, log);
    return attributes && node.appendSubItem(attributes);
}

bool _svKeyBase::writeKeyAttributesText(StringBuffer &out, LogBase &log) const {
    if (m_keyAttributes.isEmpty()) return true;
    ClsXml *xml = parseAttributes(m_keyAttributes, log);
    if (!xml) return false;
    _clsOwner owner;
    owner.m_obj = xml;
    CritSecExitor objectLock(xml);
    TreeNode *root = xml->currentNode();
    if (!root || !root->isValid()) return false;
    CritSecExitor docLock(root->getDocument());
    const int n = root->getNumChildren();
    // The heading appears only when the wrapper has children, and in a form setKeyAttributes
    // accepts, since that lowercases the line before comparing.
    bool ok = n == 0 || out.append("Key Attributes\r\n");
    for (int i = 0; ok && i < n; ++i) {
        TreeNode *attribute = root->getChild(i);
        TreeNode *oid = attribute->findChildWithTag("oid", nullptr);
        TreeNode *set = attribute->findChildWithTag("set", nullptr);
        TreeNode *bits = set ? set->findChildWithTag("bits", nullptr) : nullptr;
        // Attributes other than key usage, or without a bits element, are left out of the text and
        // are not an error.
        if (!oid || !bits || !oid->contentEquals(kKeyUsageOid, true)) continue;
        ok = out.append("    X509v3 Key Usage: ") && out.append(bits->getContentStr()) && out.append("\r\n");
    }
    return ok || attributesOutOfMemory(log);
}

bool loadMpIntFromXmlChild(ClsXml &xml, const char *tag, mp_int &out, LogBase &log) {
    StringBuffer text;
    text.setSecure(true);
    bool found = false;
    {
        // The inner block copies the text out under both locks, object first and then document,
        // and releases them before the decoding.
        CritSecExitor objectLock(&xml);
        TreeNode *node = xml.currentNode();
        if (node && node->isValid()) {
            CritSecExitor docLock(node->getDocument());
            TreeNode *child = node->findChildWithTag(tag, nullptr);
            found = child && child->appendRawContent(text);
        }
    }
    if (!found) {
        log.logError("Transfer child content failed.");
        log.logDataStr("tag", tag);
        return false;
    }
    // Carriage-return references must go before decoding: their digits and letters belong to the
    // base64 alphabet and would otherwise count as data.
    text.replaceAllOccurrences("&#13;", "");
    text.replaceAllOccurrences("&#xD;", "");
    return mp_int::loadBase64(&out, text.getString());
}

bool loadMpIntFromJwk(ClsJsonObject &json, const char *path, mp_int &out, LogBase &) {
    // A lookup that fails is reported through the return value only, so callers can probe for
    // optional members without filling the log.
    LogNull quiet;
    StringBuffer text;
    text.setSecure(true);
    if (!json.stringAtPath(path, text, quiet)) return false;
    return mp_int::loadBase64Url(&out, text.getString());
}

bool loadBytesFromJwk(ClsJsonObject &json, const char *path, DataBuffer &out) {
    LogNull quiet;
    StringBuffer text;
    text.setSecure(true);
    if (!json.stringAtPath(path, text, quiet) || text.isEmpty()) return false;
    // Maps the URL-safe alphabet to the standard one: "-_-_" becomes "+/+/", which decodes to FB
    // FF BF.
    text.replaceChar('-', '+');
    text.replaceChar('_', '/');
    out.setSecure(true);
    // Decoding into a local buffer means a failed or empty decode adds nothing to out. Bytes
    // already in out stay, as the result is appended.
    DataBuffer bytes;
    bytes.setSecure(true);
    return decodeBase64(text.getString(), text.getSize(), bytes) && !bytes.isEmpty() && out.appendDb(bytes);
}

} // namespace sarvik
