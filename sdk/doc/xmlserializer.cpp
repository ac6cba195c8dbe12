// Writes a node and its subtree as XML text, indented (CR LF, four spaces a level) or compact.
// Content is held escaped and goes out unchanged; attribute values are escaped here. The walk
// follows the parent and sibling links, so any depth is written without recursion.
#include <cstring>

#include "sdk/doc/docoutput.h"
#include "sdk/doc/xmltree.h"

namespace sarvik {

namespace {

constexpr int kMaxIndentLevels = 50;

const char *tagOrNothing(const TreeNode *n) {
    const char *tag = n->getTag();
    return *tag ? tag : "nothing";
}

bool indent(StringBuffer &out, bool compact, int depth) {
    if (compact || depth <= 0) return true;
    int levels = depth < kMaxIndentLevels ? depth : kMaxIndentLevels;
    return out.appendCharN(' ', static_cast<uint32_t>(levels) * 4);
}

// CDATA text that holds "]]>" is split into two sections at it, which a reader joins again.
bool appendCdata(StringBuffer &out, const char *content) {
    if (!out.append("<![CDATA[")) return false;
    const char *p = content;
    while (const char *end = std::strstr(p, "]]>")) {
        if (!out.appendN(p, static_cast<size_t>(end - p)) || !out.append("]]]]><![CDATA[>")) return false;
        p = end + 3;
    }
    return out.append(p) && out.append("]]>");
}

class XmlWriter {
public:
    XmlWriter(StringBuffer &out, bool compact) : m_out(out), m_compact(compact), m_ok(true) {}

    // Writes the start of n; true when n has children that must follow (and then its end tag).
    bool open(const TreeNode *n, int depth, bool firstChild, bool isRoot);
    void close(const TreeNode *n, int depth);
    bool prologue(TreeInfo *doc, bool suppressDeclaration);
    bool ok() const { return m_ok; }

private:
    void put(bool result) { m_ok = m_ok && result; }

    StringBuffer &m_out;
    bool m_compact;
    bool m_ok;
};

bool XmlWriter::open(const TreeNode *n, int depth, bool firstChild, bool isRoot) {
    put(reserveDocOutput(m_out, 1024));
    if (!isRoot && firstChild && !m_compact) put(m_out.appendChar2('\r', '\n'));
    put(indent(m_out, m_compact, depth));
    put(m_out.appendChar('<') && m_out.append(tagOrNothing(n)));
    if (const AttributeSet *attrs = n->attributes()) put(attrs->serialize(m_out));
    bool hasChildren = n->getNumChildren() > 0;
    // A CDATA element is written with its section even when empty, so that it reads back as one.
    const bool cdata = n->isCdata();
    if (!cdata && !n->hasContent() && !hasChildren) {
        put(m_compact ? m_out.appendChar2('/', '>') : m_out.append("/>\r\n"));
        return false;
    }
    put(m_out.appendChar('>'));
    if (cdata)
        put(appendCdata(m_out, n->getContentStr()));
    else if (n->hasContent())
        put(m_out.append(n->getContentStr()));
    if (hasChildren) return true;
    close(n, depth);
    return false;
}

void XmlWriter::close(const TreeNode *n, int depth) {
    if (n->getNumChildren() > 0) put(indent(m_out, m_compact, depth));
    put(m_out.appendChar2('<', '/') && m_out.append(tagOrNothing(n)) && m_out.appendChar('>'));
    if (!m_compact) put(m_out.appendChar2('\r', '\n'));
}

bool XmlWriter::prologue(TreeInfo *doc, bool suppressDeclaration) {
    if (!suppressDeclaration) {
        AttributeSet &decl = doc->m_declaration;
        StringBuffer standalone;
        if (decl.getAttributeValue("standalone", standalone)) {
            // standalone must come last; the document keeps the new order.
            decl.removeAll("standalone");
            decl.addAttribute("standalone", 10, standalone.getString(), standalone.getSize());
        }
        put(m_out.append("<?xml") && decl.serialize(m_out) && m_out.append("?>\r\n"));
    }
    put(doc->writeStylesheetPis(m_out));
    if (!doc->m_doctype.isEmpty()) {
        put(m_out.appendSb(doc->m_doctype));
        if (!m_compact) put(m_out.appendChar2('\r', '\n'));
    }
    if (!doc->m_instructions.isEmpty()) {
        put(m_out.appendSb(doc->m_instructions));
        if (!m_compact) put(m_out.appendChar2('\r', '\n'));
    }
    return m_ok;
}

} // namespace

bool TreeNode::serialize(bool compact, StringBuffer &out, int childIndex, int depth, bool suppressDeclaration) {
    if (!isValid() || !m_doc || !m_doc->isValid()) return false;
    XmlWriter w(out, compact);
    bool isRoot = m_doc->m_root == this;
    if (isRoot && !w.prologue(m_doc, suppressDeclaration)) return false;
    const TreeNode *n = this;
    int d = depth;
    bool descend = w.open(n, d, childIndex == 0, isRoot);
    while (w.ok()) {
        if (descend) {
            n = n->getFirstChild();
            ++d;
            descend = w.open(n, d, true, false);
            continue;
        }
        if (n == this) break;
        if (n->m_next) {
            n = n->m_next;
            descend = w.open(n, d, false, false);
            continue;
        }
        n = n->m_parent;
        --d;
        w.close(n, d);
    }
    return w.ok();
}

} // namespace sarvik
