// The forgiving XML scanner: one pass over UTF-8 text, never an error. It accepts mismatched end
// tags, ignores text outside the root element and returns whatever tree it has built when the
// text ends or breaks off; only running out of memory gives no tree at all (a partial one would
// pass for the document). Content is kept exactly as it stood in the source; attribute values
// are decoded. Every delimiter it looks for is ASCII, so the text is treated as bytes; the first
// NUL byte ends the text.
#include <cstring>

#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"
#include "sdk/doc/xmltree.h"

namespace sarvik {

namespace {

inline bool isWs(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char *skipWs(const char *p) {
    while (isWs(*p))
        ++p;
    return p;
}

// Advances to the first byte of the set or the terminating NUL.
const char *scanTo(const char *p, const char *set) {
    return p + std::strcspn(p, set);
}

bool startsWith(const char *p, const char *s) {
    return std::strncmp(p, s, std::strlen(s)) == 0;
}
bool startsWithNoCase(const char *p, const char *s) {
    return strNICmpNullSafe(p, s, std::strlen(s)) == 0;
}

// Attribute values are stored decoded: the five named references and, when the value holds a
// numeric reference, the three that the serialiser writes for TAB, LF and CR.
void decodeAttrValue(StringBuffer &v, bool numeric) {
    if (!v.containsChar('&')) return;
    if (numeric && v.containsChar('#')) {
        v.replaceAllOccurrences("&#x9;", "\t");
        v.replaceAllOccurrences("&#xA;", "\n");
        v.replaceAllOccurrences("&#xD;", "\r");
    }
    v.replaceAllOccurrences("&lt;", "<");
    v.replaceAllOccurrences("&gt;", ">");
    v.replaceAllOccurrences("&quot;", "\"");
    v.replaceAllOccurrences("&apos;", "'");
    v.replaceAllOccurrences("&amp;", "&");
}

} // namespace

class XmlScanner {
public:
    XmlScanner(const char *text, bool autoTrim, bool replaceExisting, bool lowercaseNames)
        : m_p(text), m_root(nullptr), m_current(nullptr), m_autoTrim(autoTrim), m_replace(replaceExisting),
          m_lower(lowercaseNames), m_done(false) {}

    TreeNode *run();

private:
    void textStep();
    void cdataRule();
    void markup();
    void comment();
    void doctype();
    void instruction();
    void endTag();
    void startTag();
    void readAttributes();
    void readDeclAttributes();
    bool addText(const char *run, uint32_t n);
    void closeCurrent();
    // Ends the scan and gives no tree.
    void outOfMemory() { m_noMemory = m_done = true; }
    void skipPast(char c) {
        const char *q = std::strchr(m_p, c);
        m_p = q ? q + 1 : m_p + std::strlen(m_p);
    }

    const char *m_p;
    TreeNode *m_root;
    TreeNode *m_current;
    bool m_autoTrim, m_replace, m_lower, m_done, m_selfClosing = false, m_noMemory = false;
    StringBuffer m_pendingSpace, m_name, m_value;
};

TreeNode *XmlScanner::run() {
    m_root = TreeNode::createRoot("empty");
    if (!m_root) return nullptr;
    while (!m_done && *m_p) {
        if (!m_current) {
            m_p = skipWs(m_p);
            m_p = scanTo(m_p, "<");
            if (!*m_p) break;
            ++m_p;
            markup();
        } else {
            textStep();
        }
    }
    if (m_noMemory) {
        delete m_root->getDocument(); // the document deletes every node
        return nullptr;
    }
    return m_root;
}

bool XmlScanner::addText(const char *run, uint32_t n) {
    if (!m_current->ensureContent()) return false;
    StringBuffer &c = *m_current->m_content;
    if (!m_autoTrim && !m_pendingSpace.isEmpty()) {
        if (!c.appendSb(m_pendingSpace)) return false;
    } else if (!c.isEmpty() && !c.appendChar(' ')) {
        return false;
    }
    return c.appendN(run, n);
}

void XmlScanner::textStep() {
    if (m_autoTrim) {
        m_p = skipWs(m_p);
    } else {
        const char *ws = m_p;
        m_p = skipWs(m_p);
        m_pendingSpace.clear();
        if (!m_pendingSpace.appendN(ws, static_cast<size_t>(m_p - ws))) {
            outOfMemory();
            return;
        }
    }
    if (startsWith(m_p, "<![CDATA[")) {
        cdataRule();
        return;
    }
    const char *run = m_p;
    const char *end = scanTo(m_p, "<");
    const char *textEnd = end;
    if (m_autoTrim) {
        while (textEnd > run && isWs(textEnd[-1]))
            --textEnd;
    }
    bool ok = true;
    if (textEnd > run) {
        ok = addText(run, static_cast<uint32_t>(textEnd - run));
    } else if (!m_autoTrim && !m_pendingSpace.isEmpty() && m_current->getNumChildren() == 0) {
        // A leaf element's whitespace-only content survives.
        ok = m_current->ensureContent() && m_current->m_content->appendSb(m_pendingSpace);
    }
    if (!ok) {
        outOfMemory();
        return;
    }
    m_p = end;
    if (!*m_p) return;
    ++m_p;
    if (startsWith(m_p, "![CDATA[")) {
        --m_p;
        cdataRule();
    } else {
        markup();
    }
}

void XmlScanner::cdataRule() {
    for (;;) {
        m_p += 9;
        if (!m_current->m_content) {
            m_current->m_content = StringBuffer::createNewObjectGrowBy(120);
            if (!m_current->m_content) {
                outOfMemory();
                return;
            }
        }
        const char *end = std::strstr(m_p, "]]>");
        const char *stop = end ? end : m_p + std::strlen(m_p);
        if (!m_current->m_content->appendN(m_p, static_cast<size_t>(stop - m_p))) {
            outOfMemory();
            return;
        }
        m_current->m_cdata = 1;
        if (!end) {
            m_p = stop;
            m_done = true;
            return;
        }
        // Text after a CDATA section inside the same element is dropped.
        m_p = scanTo(end + 3, "<");
        if (!*m_p) return;
        if (!startsWith(m_p, "<![CDATA[")) break;
    }
    ++m_p;
    markup();
}

void XmlScanner::markup() {
    char c = *m_p;
    m_p = skipWs(m_p);
    if (!*m_p) return;
    switch (c) {
    case '!':
        if (startsWithNoCase(m_p, "!--"))
            comment();
        else if (startsWithNoCase(m_p, "!DOCTYPE"))
            doctype();
        else
            skipPast('>');
        break;
    case '?':
        ++m_p;
        instruction();
        break;
    case '/':
        endTag();
        break;
    default:
        startTag();
        break;
    }
}

void XmlScanner::comment() {
    const char *end = std::strstr(m_p + 3, "-->");
    if (!end) {
        m_done = true;
        return;
    }
    m_p = end + 3;
}

// The declaration runs until its angle brackets balance. Brackets inside quoted literals,
// comments and processing instructions of the internal subset do not count, so an entity value
// such as '&#60;x>' cannot cut the declaration short.
void XmlScanner::doctype() {
    int depth = 1;
    const char *q = m_p;
    for (; *q; ++q) {
        const char *skipTo = nullptr;
        if (*q == '"' || *q == '\'') {
            skipTo = std::strchr(q + 1, *q);
        } else if (startsWith(q, "<!--") || startsWith(q, "<?")) {
            const bool isComment = q[1] == '!';
            skipTo = isComment ? std::strstr(q + 4, "-->") : std::strstr(q + 2, "?>");
            // Unterminated, it runs to the end of the text and so does the declaration (searching
            // again from each later one would cost quadratic time).
            if (!skipTo) {
                q += std::strlen(q);
                break;
            }
        }
        if (skipTo) {
            q = skipTo + (*skipTo == '-' ? 2 : *skipTo == '?' ? 1 : 0);
            continue;
        }
        if (*q == '<')
            ++depth;
        else if (*q == '>' && --depth == 0)
            break;
    }
    if (!*q) {
        m_p = q;
        return;
    }
    StringBuffer &dt = m_root->m_doc->m_doctype;
    if (!dt.appendChar('<') || !dt.appendN(m_p, static_cast<size_t>(q + 1 - m_p)) || !dt.appendChar('\n')) {
        outOfMemory();
        return;
    }
    m_p = q + 1;
}

void XmlScanner::instruction() {
    TreeInfo *doc = m_root->m_doc;
    if (startsWithNoCase(m_p, "xml ")) {
        m_p = scanTo(m_p, " \t\r\n/>");
        m_p = skipWs(m_p);
        if (*m_p == '/') ++m_p;
        readDeclAttributes();
        return;
    }
    if (startsWithNoCase(m_p, "xml-stylesheet")) {
        const char *end = scanTo(m_p, ">");
        StringBuffer *pi = StringBuffer::createNewObject();
        if (pi && pi->appendChar2('<', '?') && pi->appendN(m_p, static_cast<size_t>(end - m_p)) &&
            pi->appendChar('>') && doc->m_stylesheets.appendSb(pi))
            pi = nullptr;
        StringBuffer::deleteSb(pi);
        // The cursor stays on the '>', which the text scan passes over.
        m_p = end;
        return;
    }
    const char *end = std::strstr(m_p, "?>");
    if (!end) {
        // Unterminated: the instruction runs to the end of the text, as a comment does.
        m_done = true;
        return;
    }
    StringBuffer &pis = doc->m_instructions;
    if (!pis.appendChar2('<', '?') || !pis.appendN(m_p, static_cast<size_t>(end + 2 - m_p)) || !pis.appendChar('\n')) {
        outOfMemory();
        return;
    }
    m_p = end + 2;
}

void XmlScanner::readDeclAttributes() {
    AttributeSet &decl = m_root->m_doc->m_declaration;
    m_p = skipWs(m_p);
    while (*m_p && *m_p != '>') {
        const char *nameEnd = scanTo(m_p, " \t\r\n=?>");
        m_name.clear();
        if (!m_name.appendN(m_p, static_cast<size_t>(nameEnd - m_p))) return outOfMemory();
        m_name.removeCharOccurrences('"');
        m_p = skipWs(nameEnd);
        m_value.clear();
        if (*m_p == '=') {
            m_p = skipWs(m_p + 1);
            bool quoted = false;
            if (*m_p == '"') {
                ++m_p;
                quoted = true;
            }
            if (*m_p == '\'') {
                ++m_p;
                quoted = true;
            }
            const char *valueEnd = scanTo(m_p, quoted ? "\"'\r\n" : " \t\r\n\"'");
            if (!m_value.appendN(m_p, static_cast<size_t>(valueEnd - m_p))) return outOfMemory();
            m_value.removeCharOccurrences('"');
            decodeAttrValue(m_value, false);
            m_p = valueEnd;
            if (*m_p == '"') ++m_p;
            if (*m_p == '\'') ++m_p;
        }
        if (!m_name.isEmpty() &&
            !decl.addAttribute(m_name.getString(), m_name.getSize(), m_value.getString(), m_value.getSize()))
            return outOfMemory();
        while (isWs(*m_p) || *m_p == '?')
            ++m_p;
    }
    if (*m_p == '>') ++m_p;
}

void XmlScanner::closeCurrent() {
    TreeNode *parent = m_current->m_parent;
    m_current = parent;
    if (!parent) m_done = true; // the root is closed: the rest of the text is not read
}

void XmlScanner::endTag() {
    const char *q = scanTo(m_p, "<>");
    m_p = *q == '>' ? q + 1 : q;
    if (!m_current) return;
    StringBuffer *c = m_current->m_content;
    if (!m_autoTrim && c && m_current->getNumChildren() > 0) {
        // Whitespace between child elements does not stay as content.
        c->trimWhitespace();
        if (c->isEmpty()) {
            StringBuffer::deleteSb(c);
            m_current->m_content = nullptr;
        }
    }
    closeCurrent();
}

void XmlScanner::startTag() {
    const char *nameEnd = scanTo(m_p, " \t\r\n/>");
    if (!*nameEnd) {
        m_done = true;
        return;
    }
    m_name.clear();
    if (!m_name.appendN(m_p, static_cast<size_t>(nameEnd - m_p))) return outOfMemory();
    uint32_t origLen = m_name.getSize();
    m_name.removeNonNameChars(); // also drops every '<'
    m_p = skipWs(nameEnd);
    m_selfClosing = false;
    if (*m_p == '/') {
        m_selfClosing = true;
        ++m_p;
    }
    TreeNode *node = m_root;
    if (m_current) {
        node = TreeNode::createNewObject();
        if (!node) return outOfMemory();
        if (!m_current->appendChild(node, 0)) {
            delete node;
            return outOfMemory();
        }
    }
    if (!node->storeTag(m_name.getString(), m_name.getSize(), origLen)) return outOfMemory();
    m_current = node;
    readAttributes();
    if (*m_p == '>') ++m_p;
    if (m_selfClosing && !m_done) closeCurrent();
}

void XmlScanner::readAttributes() {
    while (*m_p && *m_p != '>') {
        const char *nameEnd = scanTo(m_p, " \t\r\n=/>");
        m_name.clear();
        if (!m_name.appendN(m_p, static_cast<size_t>(nameEnd - m_p))) return outOfMemory();
        m_name.removeCharOccurrences('"');
        m_name.removeCharOccurrences('\'');
        m_name.removeCharOccurrences('<');
        m_p = skipWs(nameEnd);
        m_value.clear();
        if (*m_p == '=') {
            m_p = skipWs(m_p + 1);
            // An unquoted value runs to the next quote of either kind: neither whitespace nor '>'
            // ends it.
            const char *stops = "\"'";
            if (*m_p == '"' || *m_p == '\'') {
                stops = *m_p == '"' ? "\"" : "'";
                ++m_p;
            }
            const char *valueEnd = scanTo(m_p, stops);
            if (!m_value.appendN(m_p, static_cast<size_t>(valueEnd - m_p))) return outOfMemory();
            decodeAttrValue(m_value, true);
            m_p = *valueEnd ? valueEnd + 1 : valueEnd;
        }
        if (!m_name.isEmpty() &&
            !m_current->addAttribute(m_name, m_value.getString(), m_value.getSize(), m_replace, m_lower))
            return outOfMemory();
        m_p = skipWs(m_p);
        if (*m_p == '/') {
            m_selfClosing = true;
            m_p = skipWs(m_p + 1);
        }
    }
}

TreeNode *TreeNode::parseXmlString(const StringBuffer &text, LogBase &, bool autoTrim, bool replaceExisting,
                                   bool lowercaseNames) {
    if (text.isEmpty()) return nullptr;
    XmlScanner scanner(text.getString(), autoTrim, replaceExisting, lowercaseNames);
    return scanner.run();
}

TreeNode *TreeNode::parseXmlBytes(const char *text, uint32_t n, bool autoTrim, bool replaceExisting,
                                  bool lowercaseNames) {
    StringBuffer copy;
    if (!text || n == 0 || !copy.appendN(text, n) || copy.isEmpty()) return nullptr;
    XmlScanner scanner(copy.getString(), autoTrim, replaceExisting, lowercaseNames);
    return scanner.run();
}

} // namespace sarvik
