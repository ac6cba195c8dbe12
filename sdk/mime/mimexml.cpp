// The XML form of header fields, header blocks and addresses. Element and attribute names come
// from field and parameter names, so characters an XML name cannot hold are replaced; character
// data that XML 1.0 cannot carry is replaced too, so the document always stays well-formed.
#include "sdk/mime/mimexml.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/doc/clsxml.h"
#include "sdk/doc/xmltree.h"
#include "sdk/mime/emailaddress.h"
#include "sdk/mime/mimefield.h"
#include "sdk/mime/mimeheader.h"

namespace sarvik {

namespace {

// The length of the XML character that starts at p (0 when none does).
uint32_t xmlCharLength(const uint8_t *p, uint32_t left) {
    const uint8_t c = p[0];
    // Of the control characters below 0x20 only tab, CR and LF pass; a NUL byte gives 0 like the
    // others.
    if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\r' || c == '\n') ? 1 : 0;
    uint32_t len = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the top bits, and each later byte adds six more. E2 82 AC
    // starts with 0x2, becomes 0x82 and ends as 0x20AC, length 3.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // This test must come before the loop, which would otherwise read past the end when a sequence
    // is cut short.
    if (len > left) return 0;
    for (uint32_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    // The smallest code point each length may carry, indexed by len. C0 80 decodes to 0, below
    // 0x80, so the overlong form is refused. Surrogates, FFFE and FFFF are refused because XML 1.0
    // excludes them.
    static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
    return len;
}

// Upper case is not accepted, so the name must be lowered first, as xmlName does.
bool isNameChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || c == '_') return true;
    return !first && ((c >= '0' && c <= '9') || c == '-' || c == '.');
}

// A field or parameter name as an XML name: lower case, other characters as '_', and '_' in front
// of a name that cannot start one.
bool xmlName(const char *name, StringBuffer &out) {
    if (!out.setString(name)) return false;
    out.trimWhitespace();
    out.toLowerCase();
    StringBuffer clean;
    // An empty name becomes "_". "2nd key" becomes "_2nd_key": the digit may not start a name but
    // is kept after the underscore, and the space is replaced.
    if ((out.isEmpty() || !isNameChar(out.charAt(0), true)) && !clean.appendChar('_')) return false;
    for (uint32_t i = 0; i < out.getSize(); ++i)
        if (!clean.appendChar(isNameChar(out.charAt(i), false) ? out.charAt(i) : '_')) return false;
    out.takeSb(clean);
    return true;
}

void unquote(StringBuffer &s) {
    s.trimWhitespace();
    // The size test keeps a lone quote from counting as both the opening and the closing one. Only
    // the outer pair goes; quotes or backslashes inside stay.
    if (s.getSize() >= 2 && s.charAt(0) == '"' && s.lastChar() == '"') {
        s.shorten(1);
        s.removeChunk(0, 1);
    }
}

// A Content-Type or Content-Disposition value: the first part as content, the parameters as
// attributes.
bool attributesToXml(TreeNode &element, const StringBuffer &value) {
    ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    // Without parameters, or when the split fails, the whole value becomes the content.
    if (!value.containsChar(';') || !value.split(parts, ';', true, false)) {
        StringBuffer content;
        return content.setSb(value) && makeXmlText(content) && element.setContent(content.getString());
    }
    // For attachment; filename="a.pdf" the content is "attachment" and the attribute filename
    // holds a.pdf without its quotes.
    StringBuffer content, name, attrValue, xmlAttr;
    parts.getStringAt(0, content);
    content.trimWhitespace();
    if (!makeXmlText(content) || !element.setContent(content.getString())) return false;
    for (int i = 1; i < parts.getSize(); ++i) {
        const StringBuffer *part = parts.sbAt(i);
        // A piece without '=' or with an empty name is skipped and does not make the conversion
        // fail.
        if (!part || !part->containsChar('=')) continue;
        name.clear();
        attrValue.clear();
        part->splitAtFirstChar('=', name, attrValue);
        name.trimWhitespace();
        if (name.isEmpty()) continue;
        unquote(attrValue);
        if (!makeXmlText(attrValue) || !xmlName(name.getString(), xmlAttr)) return false;
        if (!element.addAttribute(xmlAttr, attrValue.getString(), attrValue.getSize(), true, false)) return false;
    }
    return true;
}

} // namespace

// Empty input counts as valid text.
bool isXmlText(const uint8_t *bytes, uint32_t n) {
    for (uint32_t i = 0; i < n;) {
        const uint32_t len = xmlCharLength(bytes + i, n - i);
        if (!len) return false;
        i += len;
    }
    return true;
}

bool makeXmlText(StringBuffer &text) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text.getString());
    const uint32_t n = text.getSize();
    if (isXmlText(p, n)) return true;
    StringBuffer clean;
    for (uint32_t i = 0; i < n;) {
        const uint32_t len = xmlCharLength(p + i, n - i);
        if (!(len ? clean.appendN(p + i, len) : clean.appendChar('?'))) return false;
        i += len ? len : 1;
    }
    text.takeSb(clean);
    return true;
}

// If the tag cannot be set the document is dropped at once, so m_xml is either null or has its
// root tag. With null, root gives null and write gives false.
MimeXmlDocument::MimeXmlDocument(const char *rootTag) : m_xml(ClsXml::createNewObject()) {
    if (m_xml && !m_xml->setTag(rootTag)) {
        m_xml->decRefCount();
        m_xml = nullptr;
    }
}

MimeXmlDocument::~MimeXmlDocument() {
    if (m_xml) m_xml->decRefCount();
}

TreeNode *MimeXmlDocument::root() const {
    return m_xml ? m_xml->currentNode() : nullptr;
}

bool MimeXmlDocument::write(bool withDeclaration, StringBuffer &out, LogBase &log) {
    if (!m_xml) return false;
    m_xml->setEmitXmlDeclaration(withDeclaration);
    return m_xml->getXmlSb(false, out, log);
}

// The content goes in without passing through makeXmlText, so the caller must supply text that XML
// can carry, for instance after isXmlText.
bool setXmlContent(TreeNode &element, const char *content, bool cdata) {
    element.setCdata(cdata);
    return element.setContent(content);
}

// Null or empty content is no error and leaves an empty element. Null is returned when the child
// or its text could not be made; a child already created is not removed here.
TreeNode *appendXmlChild(TreeNode &parent, const char *tag, const char *content) {
    TreeNode *child = TreeNode::createChildNode(&parent, tag);
    if (!child || !content || !*content) return child;
    StringBuffer text;
    return text.append(content) && makeXmlText(text) && child->setContent(text.getString()) ? child : nullptr;
}

bool _svEmailAddress::toXml(TreeNode &parent, LogBase &) {
    TreeNode *address = appendXmlChild(parent, "address", nullptr);
    return address && appendXmlChild(*address, "addr", m_addr.getUtf8()) &&
           appendXmlChild(*address, "name", m_name.getUtf8());
}

bool MimeField::mimeFieldToXml(TreeNode &parent, int codePage, const MimeControl &ctrl, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "mimeFieldToXml", log.isVerbose());
    StringBuffer tag, name;
    // The tag may have had characters replaced, so the comparisons below use the field name
    // itself, only lowered.
    if (!xmlName(m_mfName.getString(), tag) || !name.setSb(m_mfName)) return false;
    TreeNode *element = appendXmlChild(parent, tag.getString(), nullptr);
    if (!element) return false;
    name.toLowerCase();
    if (name.equals("return-path") || name.equals("svx-bounce-address") || name.equals("from") ||
        name.equals("sender") || name.equals("reply-to")) {
        _svEmailAddress a;
        // An address that cannot be loaded is not a failure: the element stays empty and the
        // result is true.
        return !a.loadSingleEmailAddr(m_value.getString(), 0, log) || a.toXml(*element, log);
    }
    if (name.equals("to") || name.equals("cc") || name.equals("bcc") || name.equals("x-rcpt-to")) {
        ExtPtrArray list;
        list.setOwnsObjects(true);
        _svEmailAddress::parseEmailAddressList(m_value.getString(), list, 0, log);
        // When the parser finds no address, the raw value is kept as a description so that its
        // text is not lost.
        if (list.getSize() == 0) return appendXmlChild(*element, "description", m_value.getString()) != nullptr;
        for (int i = 0; i < list.getSize(); ++i) {
            _svEmailAddress *a = static_cast<_svEmailAddress *>(list.elementAt(i));
            if (a && !a->toXml(*element, log)) return false;
        }
        return true;
    }
    if (name.equals("content-type") || name.equals("content-disposition")) return attributesToXml(*element, m_value);
    StringBuffer value;
    // The cleaning comes after the encoding, because the code page can change the bytes that end
    // up in the element.
    return emitMfEncodedValue(value, codePage, ctrl, log) && makeXmlText(value) &&
           element->setContent(value.getString());
}

bool MimeHeader::mimeHeaderToXml(TreeNode &parent, int codePage, const ExtPtrArray *bcc, LogBase &log) {
    LogContextExitor ctx(log, "mimeHeaderToXml", log.isVerbose());
    TreeNode *header = appendXmlChild(parent, "header", nullptr);
    if (!header) return false;
    // Code page 0 stands for the header's own.
    if (codePage == 0) codePage = m_codePage;
    bool ok = true;
    // The conversion stands left of "&& ok", so one failed field makes the result false but the
    // later fields are still written.
    for (int i = 0; i < m_fields.getSize(); ++i)
        if (MimeField *f = getMimeFieldAt(i)) ok = f->mimeFieldToXml(*header, codePage, m_control, log) && ok;
    if (!bcc || bcc->getSize() == 0) return ok;
    // These addresses come in addition to the header's fields, so a Bcc field among them gives a
    // second bcc element. The array and its entries are only read.
    TreeNode *list = appendXmlChild(*header, "bcc", nullptr);
    if (!list) return false;
    for (int i = 0; i < bcc->getSize(); ++i) {
        _svEmailAddress *a = static_cast<_svEmailAddress *>(bcc->elementAt(i));
        if (a) ok = a->toXml(*list, log) && ok;
    }
    return ok;
}

} // namespace sarvik
