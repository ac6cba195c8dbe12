#include "sdk/doc/xmltree.h"

#include <cstring>
#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"

namespace sarvik {

namespace {

// The tag-match rule: "*:name" matches "name" and any "prefix:name".
bool tagMatchRule(const char *tag, const char *name, bool caseInsensitive) {
    if (!name) return false;
    auto eq = [caseInsensitive](const char *a, const char *b) {
        return (caseInsensitive ? strICmpNullSafe(a, b) : strCmpNullSafe(a, b)) == 0;
    };
    if (name[0] == '*' && name[1] == ':') {
        name += 2;
        if (eq(tag, name)) return true;
        const char *colon = std::strchr(tag, ':');
        return colon && eq(colon + 1, name);
    }
    return eq(tag, name);
}

// A first-in-first-out list of nodes for the breadth-first walks; it owns nothing.
class NodeQueue {
public:
    bool push(TreeNode *n) { return m_items.appendObject(n); }
    TreeNode *pop() {
        return m_head < m_items.getSize() ? static_cast<TreeNode *>(m_items.elementAt(m_head++)) : nullptr;
    }

private:
    ExtPtrArray m_items;
    int m_head = 0;
};

// The text as setContent stores it: '&', '<' and '>' escaped.
bool escapedForm(const char *text, StringBuffer &out) {
    return out.appendXmlEscaped(text, 0);
}

} // namespace

// ---- TreeInfo ----

TreeInfo::TreeInfo() : m_validity(kAlive), m_emitBom(0), m_emitCompact(0), m_root(nullptr), m_refCount(0) {
    m_stylesheets.setOwnsObjects(true);
}

TreeInfo *TreeInfo::createNewObject() {
    return new (std::nothrow) TreeInfo();
}

TreeInfo::~TreeInfo() {
    if (m_validity != kAlive) return;
    // Bottom-up through the links, without allocating: take the last child off the current node
    // and descend into it; a node without children left is deleted and the walk climbs back.
    TreeNode *n = m_root;
    while (n) {
        if (n->m_children && n->m_children->getSize() > 0) {
            n = static_cast<TreeNode *>(n->m_children->popLast());
            continue;
        }
        TreeNode *parent = n == m_root ? nullptr : n->m_parent;
        delete n;
        n = parent;
    }
    m_validity = kDead;
    m_root = nullptr;
}

bool TreeInfo::writeStylesheetPis(StringBuffer &out) const {
    int count = m_stylesheets.getSize();
    for (int i = 0; i < count; ++i) {
        StringBuffer *sb = m_stylesheets.sbAt(i);
        if (sb && (!out.appendSb(*sb) || !out.appendChar2('\r', '\n'))) return false;
    }
    return true;
}

// ---- TreeNode: creation and structure ----

TreeNode::TreeNode()
    : m_content(nullptr), m_doc(nullptr), m_tagInline(1), m_cdata(0), m_refCount(0), m_attrs(nullptr),
      m_children(nullptr), m_parent(nullptr), m_next(nullptr), m_prev(nullptr), m_validity(kAlive) {
    m_tag.inl[0] = 0;
}

TreeNode::~TreeNode() {
    if (m_validity != kAlive) return;
    freeTag();
    StringBuffer::deleteSb(m_content);
    delete m_attrs;
    delete m_children; // the document deletes the nodes themselves
    m_content = nullptr;
    m_attrs = nullptr;
    m_children = nullptr;
    m_validity = kDead;
}

TreeNode *TreeNode::createNewObject() {
    return new (std::nothrow) TreeNode();
}

TreeNode *TreeNode::createRoot(const char *tag) {
    TreeNode *node = createNewObject();
    if (!node) return nullptr;
    TreeInfo *doc = TreeInfo::createNewObject();
    if (!doc || !node->setTag(tag)) {
        delete doc;
        delete node;
        return nullptr;
    }
    doc->m_root = node;
    node->m_doc = doc;
    return node;
}

TreeNode *TreeNode::createRootWithContent(const char *tag, const char *content) {
    TreeNode *node = createRoot(tag);
    if (node && !node->setContent(content)) {
        delete node->m_doc; // deletes the node too
        return nullptr;
    }
    return node;
}

TreeNode *TreeNode::createChildNode(TreeNode *parent, const char *tag) {
    if (!parent) return createRoot(tag);
    if (!parent->isValid()) return nullptr;
    TreeNode *node = createNewObject();
    if (!node) return nullptr;
    if (!node->setTag(tag) || !parent->appendChild(node, 0)) {
        delete node;
        return nullptr;
    }
    return node;
}

TreeNode *TreeNode::createChild(TreeNode *parent, const char *tagText, const char *content) {
    if (tagText && std::strchr(tagText, ',')) return createChildPositioned(parent, tagText, content);
    if (!parent) return createRootWithContent(tagText, content);
    if (!parent->isValid()) return nullptr;
    TreeNode *node = createNewObject();
    if (!node) return nullptr;
    if (!node->setTag(tagText) || !node->setContent(content) || !parent->appendChild(node, 0)) {
        delete node;
        return nullptr;
    }
    return node;
}

TreeNode *TreeNode::createChildPositioned(TreeNode *parent, const char *anchorAndTag, const char *content) {
    const char *comma = std::strchr(anchorAndTag, ',');
    const char *tag = comma + 1;
    if (!parent) return createRootWithContent(tag, content);
    if (!parent->isValid()) return nullptr;
    StringBuffer anchor;
    if (!anchor.appendN(anchorAndTag, static_cast<size_t>(comma - anchorAndTag))) return nullptr;
    int index = parent->getNumChildren();
    if (anchor.equals("*")) {
        index = 0;
    } else {
        for (int i = 0; i < parent->getNumChildren(); ++i) {
            if (parent->getChild(i)->tagMatches(anchor.getString(), false)) {
                index = i + 1;
                break;
            }
        }
    }
    TreeNode *node = createNewObject();
    if (!node) return nullptr;
    if (!node->setTag(tag) || !node->setContent(content) || !parent->insertChild(index, node, 0)) {
        delete node;
        return nullptr;
    }
    return node;
}

bool TreeNode::insertChild(int index, TreeNode *node, int refDelta) {
    if (!isValid() || !node || node == this || !node->isValid() || node->m_doc || node->m_parent) return false;
    if (!m_children) {
        m_children = ExtPtrArray::createNewObject();
        if (!m_children) return false;
    }
    int count = m_children->getSize();
    if (index < 0 || index > count) index = count;
    if (!m_children->insertAt(index, node)) {
        if (count == 0) {
            delete m_children;
            m_children = nullptr;
        }
        return false;
    }
    node->m_prev = index > 0 ? getChild(index - 1) : nullptr;
    node->m_next = index < count ? getChild(index + 1) : nullptr;
    if (node->m_prev) node->m_prev->m_next = node;
    if (node->m_next) node->m_next->m_prev = node;
    node->m_parent = this;
    if (m_doc) m_doc->m_refCount += refDelta;
    node->setSubtreeDocument(m_doc);
    return true;
}

bool TreeNode::appendChild(TreeNode *node, int refDelta) {
    if (!node || node->m_doc) return false;
    return insertChild(getNumChildren(), node, refDelta);
}

void TreeNode::setSubtreeDocument(TreeInfo *doc) {
    for (TreeNode *n = this; n; n = n->nextInSubtree(this))
        n->m_doc = doc;
}

TreeNode *TreeNode::nextInSubtree(const TreeNode *top) const {
    if (m_children && m_children->getSize() > 0) return static_cast<TreeNode *>(m_children->elementAt(0));
    const TreeNode *n = this;
    while (n && n != top) {
        if (n->m_next) return n->m_next;
        n = n->m_parent;
    }
    return nullptr;
}

TreeInfo *TreeNode::removeFromTree(bool deleteOldIfUnreferenced) {
    if (!isValid() || !m_parent) return nullptr;
    TreeInfo *oldDoc = m_doc;
    int sum;
    {
        CritSecExitor lock(oldDoc);
        TreeNode *parent = m_parent;
        int index = -1;
        for (int i = 0; i < parent->getNumChildren(); ++i) {
            if (parent->m_children->elementAt(i) == this) {
                index = i;
                break;
            }
        }
        if (index < 0) return nullptr;
        TreeInfo *newDoc = TreeInfo::createNewObject();
        if (!newDoc) return nullptr;
        if (m_prev) m_prev->m_next = m_next;
        if (m_next) m_next->m_prev = m_prev;
        parent->m_children->removeAt(index);
        if (parent->m_children->getSize() == 0) {
            delete parent->m_children;
            parent->m_children = nullptr;
        }
        sum = sumRefCounts();
        newDoc->m_root = this;
        newDoc->m_refCount = sum;
        m_parent = m_next = m_prev = nullptr;
        setSubtreeDocument(newDoc);
    }
    if (!oldDoc) return nullptr;
    oldDoc->m_refCount = oldDoc->m_refCount > sum ? oldDoc->m_refCount - sum : 0;
    if (deleteOldIfUnreferenced && oldDoc->m_refCount == 0) {
        delete oldDoc;
        return nullptr;
    }
    return oldDoc;
}

// ---- tag ----

void TreeNode::freeTag() {
    if (!m_tagInline) deleteArray(m_tag.heap);
    m_tagInline = 1;
    m_tag.inl[0] = 0;
}

bool TreeNode::storeTag(const char *clean, uint32_t n, uint32_t origLen) {
    if (origLen < sizeof(m_tag.inl)) {
        freeTag();
        std::memcpy(m_tag.inl, clean, n);
        m_tag.inl[n] = 0;
        return true;
    }
    uint8_t *block = newByteArray(static_cast<size_t>(n) + 1);
    if (!block) return false;
    std::memcpy(block, clean, n);
    block[n] = 0;
    freeTag();
    m_tag.heap = reinterpret_cast<char *>(block);
    m_tagInline = 0;
    return true;
}

bool TreeNode::setTag(const char *text) {
    if (!isValid()) return false;
    StringBuffer clean;
    if (!clean.append(text)) return false;
    uint32_t origLen = clean.getSize();
    clean.removeNonNameChars();
    return storeTag(clean.getString(), clean.getSize(), origLen);
}

const char *TreeNode::getTag() const {
    if (!isValid()) return "";
    return m_tagInline ? m_tag.inl : m_tag.heap;
}

bool TreeNode::tagEquals(const char *name) const {
    return isValid() && strCmpNullSafe(getTag(), name) == 0;
}

bool TreeNode::tagMatches(const char *name, bool caseInsensitive) const {
    return isValid() && tagMatchRule(getTag(), name, caseInsensitive);
}

// ---- content ----

bool TreeNode::ensureContent() {
    if (!m_content) m_content = StringBuffer::createNewObject();
    return m_content != nullptr;
}

bool TreeNode::setContent(const char *text) {
    if (!isValid()) return false;
    if (!text) {
        if (m_content) m_content->clear();
        return true;
    }
    if (!ensureContent()) return false;
    m_content->clear();
    return m_cdata ? m_content->append(text) : escapedForm(text, *m_content);
}

bool TreeNode::appendDecodedContent(StringBuffer &out) const {
    if (!isValid()) return false;
    if (!m_content) return true;
    uint32_t start = out.getSize();
    if (!out.appendSb(*m_content)) return false;
    if (!m_cdata) out.xmlUnescapeFrom(start);
    return true;
}

bool TreeNode::appendRawContent(StringBuffer &out) const {
    if (!isValid()) return false;
    return !m_content || out.appendSb(*m_content);
}

const char *TreeNode::getContentPtr() const {
    return (isValid() && m_content) ? m_content->getString() : nullptr;
}

const char *TreeNode::getContentStr() const {
    const char *p = getContentPtr();
    return p ? p : "";
}

bool TreeNode::hasContent() const {
    return isValid() && m_content && !m_content->isEmpty();
}

bool TreeNode::takeContent(StringBuffer &out) {
    if (!isValid()) return false;
    if (!m_content) return true;
    bool ok = out.appendSb(*m_content);
    m_content->secureClear();
    return ok;
}

int TreeNode::getContentInt() const {
    return (isValid() && m_content) ? m_content->intValue() : 0;
}

bool TreeNode::contentEquals(const char *text, bool caseSensitive) const {
    if (!isValid()) return false;
    if (!m_content) return !text || !*text;
    StringBuffer escaped;
    if (!m_cdata && hasXmlSpecialChars(text)) {
        if (!escapedForm(text, escaped)) return false;
        text = escaped.getString();
    }
    return caseSensitive ? m_content->equals(text) : m_content->equalsIgnoreCase(text);
}

bool TreeNode::contentMatches(const char *pattern, bool caseSensitive) const {
    if (!isValid() || !m_content) return false;
    StringBuffer escaped;
    if (!m_cdata && hasXmlSpecialChars(pattern)) {
        if (!escapedForm(pattern, escaped)) return false;
        pattern = escaped.getString();
    }
    return wildcardMatch(m_content->getString(), pattern, caseSensitive);
}

void TreeNode::setCdata(bool on) {
    if (!isValid() || (m_cdata != 0) == on) return;
    // Leaving CDATA escapes the content; when memory runs out for that the node stays CDATA, so
    // its text is never written out raw.
    if (m_content && !on && !m_content->xmlEscapeFrom(0)) return;
    if (m_content && on) m_content->xmlUnescapeFrom(0);
    m_cdata = on ? 1 : 0;
}

// ---- attributes ----

bool TreeNode::ensureAttrs(bool replaceExisting, bool lowercaseNames) {
    if (m_attrs) return true;
    m_attrs = AttributeSet::createNewObject();
    if (!m_attrs) return false;
    m_attrs->setReplaceExisting(replaceExisting);
    m_attrs->setLowercaseNames(lowercaseNames);
    return true;
}

bool TreeNode::addAttribute(StringBuffer &name, const char *value, uint32_t valueLen, bool replaceExisting,
                            bool lowercaseNames) {
    if (!isValid()) return false;
    name.removeNonNameChars();
    if (name.isEmpty()) return true; // nothing of the name was usable: writing it would make malformed XML
    char first = name.charAt(0);
    if (((first >= '0' && first <= '9') || first == '-' || first == '.') && !name.prepend("A")) return false;
    return ensureAttrs(replaceExisting, lowercaseNames) && m_attrs->addAttributeSb(name, value, valueLen);
}

bool TreeNode::updateAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen,
                               bool replaceExisting, bool lowercaseNames) {
    if (!isValid() || !ensureAttrs(replaceExisting, lowercaseNames)) return false;
    if (!name || nameLen == 0) return true;
    StringBuffer nameSb;
    if (!nameSb.appendN(name, nameLen)) return false;
    m_attrs->removeAll(nameSb.getString());
    return m_attrs->addAttribute(nameSb.getString(), nameSb.getSize(), value, valueLen);
}

bool TreeNode::getAttrValue(const char *name, StringBuffer &out) const {
    if (!isValid() || !m_attrs) {
        out.clear();
        return false;
    }
    return m_attrs->getAttributeValue(name, out);
}

bool TreeNode::hasAttrWithValue(const char *name, const char *value) const {
    return isValid() && m_attrs && m_attrs->hasAttrWithValue(name, value);
}

bool TreeNode::removeAttribute(const char *name) {
    return isValid() && m_attrs && m_attrs->removeAll(name);
}

// ---- navigation ----

TreeNode *TreeNode::getChild(int index) const {
    if (!isValid() || !m_children) return nullptr;
    return static_cast<TreeNode *>(m_children->elementAt(index));
}

int TreeNode::getNumChildren() const {
    return (isValid() && m_children) ? m_children->getSize() : 0;
}

TreeNode *TreeNode::getRoot() const {
    return (isValid() && m_doc) ? m_doc->m_root : nullptr;
}

TreeNode *TreeNode::getNthChildWithTag(int n, const char *name) const {
    int i = indexOfNthChildWithTag(n, name);
    return i >= 0 ? getChild(i) : nullptr;
}

int TreeNode::indexOfNthChildWithTag(int n, const char *name) const {
    int count = getNumChildren();
    for (int i = 0; i < count; ++i) {
        if (getChild(i)->tagMatches(name, false) && n-- == 0) return i;
    }
    return -1;
}

int TreeNode::numChildrenHavingTag(const char *name) const {
    int count = getNumChildren(), found = 0;
    for (int i = 0; i < count; ++i) {
        if (getChild(i)->tagMatches(name, false)) ++found;
    }
    return found;
}

bool TreeNode::hasChildWithTag(const char *name) const {
    return indexOfNthChildWithTag(0, name) >= 0;
}

TreeNode *TreeNode::findChildWithTag(const char *name, const AttrPair *pair) const {
    int count = getNumChildren();
    for (int i = 0; i < count; ++i) {
        TreeNode *c = getChild(i);
        if (c->tagMatches(name, false) && (!pair || c->hasAttrPair(*pair))) return c;
    }
    return nullptr;
}

TreeNode *TreeNode::findChildWithAttr(const char *name, const char *attrName, const char *valuePattern) const {
    int count = getNumChildren();
    for (int i = 0; i < count; ++i) {
        TreeNode *c = getChild(i);
        if (c->tagMatches(name, false) && c->m_attrs && c->m_attrs->matchAttribute(attrName, true, valuePattern))
            return c;
    }
    return nullptr;
}

TreeNode *TreeNode::findChildWithContent(int n, const char *text) const {
    int count = getNumChildren();
    for (int i = 0; i < count; ++i) {
        TreeNode *c = getChild(i);
        if (c->contentEquals(text, true) && n-- == 0) return c;
    }
    return nullptr;
}

// ---- searches ----

template <typename Pred> TreeNode *TreeNode::searchBreadthFirst(const TreeNode *after, Pred pred) {
    if (!isValid()) return nullptr;
    NodeQueue queue;
    bool passed = after == nullptr;
    for (TreeNode *n = this; n; n = queue.pop()) {
        if (passed) {
            if (pred(n)) return n;
        } else if (n == after) {
            passed = true;
        }
        int count = n->getNumChildren();
        for (int i = 0; i < count; ++i) {
            if (!queue.push(n->getChild(i))) return nullptr;
        }
    }
    return nullptr;
}

TreeNode *TreeNode::searchForTag(const TreeNode *after, const char *name) {
    if (!name) return nullptr;
    return searchBreadthFirst(after, [name](TreeNode *n) { return n->tagMatches(name, false); });
}

TreeNode *TreeNode::searchForContent(const TreeNode *after, const char *tag, const char *pattern) {
    return searchBreadthFirst(
        after, [tag, pattern](TreeNode *n) { return n->tagEquals(tag) && n->contentMatches(pattern, true); });
}

TreeNode *TreeNode::searchForAttribute(const TreeNode *after, const char *tag, const char *attrName, bool caseSensitive,
                                       const char *valuePattern) {
    return searchBreadthFirst(after, [=](TreeNode *n) {
        return (!tag || n->tagMatches(tag, false)) && n->m_attrs &&
               n->m_attrs->matchAttribute(attrName, caseSensitive, valuePattern);
    });
}

// ---- document settings ----

bool TreeNode::getEmitBom() const {
    return isValid() && m_doc && m_doc->m_emitBom;
}

void TreeNode::setEmitBom(bool on) {
    if (isValid() && m_doc) m_doc->m_emitBom = on ? 1 : 0;
}

bool TreeNode::getEmitCompact() const {
    return isValid() && m_doc && m_doc->m_emitCompact;
}

void TreeNode::setEmitCompact(bool on) {
    if (isValid() && m_doc) m_doc->m_emitCompact = on ? 1 : 0;
}

bool TreeNode::getDocEncoding(StringBuffer &out) const {
    return isValid() && m_doc && m_doc->m_declaration.getAttributeValue("encoding", out);
}

bool TreeNode::getDocStandalone(StringBuffer &out) const {
    return isValid() && m_doc && m_doc->m_declaration.getAttributeValue("standalone", out);
}

void TreeNode::setDocEncoding(const char *name) {
    if (!isValid() || !m_doc) return;
    AttributeSet &decl = m_doc->m_declaration;
    if (!decl.hasAttribute("version")) decl.addAttribute("version", 7, "1.0", 3);
    decl.removeAll("encoding");
    if (name) decl.addAttribute("encoding", 8, name, strLenU32(name));
}

void TreeNode::ensureDocEncoding(const char *name) {
    if (isValid() && m_doc && !m_doc->m_declaration.hasAttribute("encoding")) setDocEncoding(name);
}

int TreeNode::getDocRefCount() const {
    return (isValid() && m_doc) ? m_doc->m_refCount : 0;
}

// ---- reference counting ----

void TreeNode::incRefCount() {
    if (!isValid()) return;
    ++m_refCount;
    if (m_doc && m_doc->isValid()) ++m_doc->m_refCount;
}

bool TreeNode::decRefCount() {
    if (!isValid()) return false;
    bool ok = true;
    if (m_refCount > 0)
        --m_refCount;
    else
        ok = false;
    if (m_doc && m_doc->isValid()) {
        if (m_doc->m_refCount > 0)
            --m_doc->m_refCount;
        else
            ok = false;
    }
    return ok;
}

int TreeNode::sumRefCounts() const {
    int sum = 0;
    for (const TreeNode *n = this; n; n = n->nextInSubtree(this))
        sum += n->m_refCount;
    return sum;
}

bool TreeNode::accumulateBase64Content(DataBuffer &out, const ExtPtrArray *parts) const {
    if (!isValid()) return false;
    NodeQueue queue;
    for (const TreeNode *n = this; n; n = queue.pop()) {
        if (n->hasContent()) {
            const StringBuffer &c = *n->m_content;
            if (c.getSize() <= 7 && parts && n->hasAttrWithValue("src", "ext")) {
                const DataBuffer *part = static_cast<const DataBuffer *>(parts->elementAt(c.intValue()));
                if (part && !out.appendDb(*part)) return false;
            } else {
                uint32_t len = 0;
                uint8_t *bytes = decodeBase64Raw(c.getString(), c.getSize(), &len);
                bool ok = !bytes || out.append(bytes, len);
                deleteArray(bytes);
                // A long text that is not Base64 is passed over; a short one fails the walk.
                if (!ok || (!bytes && c.getSize() <= 7)) return false;
            }
        }
        int count = n->getNumChildren();
        for (int i = 0; i < count; ++i) {
            if (!queue.push(n->getChild(i))) return false;
        }
    }
    return true;
}

} // namespace sarvik
