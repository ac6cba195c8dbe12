/*
 * Gives callers a movable view on one node of a shared XML tree: m_current is that node, and the
 * object's reference on it keeps the whole document alive. A typical call locks the object, checks
 * the node, locks the document and hands the work to TreeNode. A node that comes back goes either
 * to moveTo, which shifts this object's reference, or to objectFor, which wraps it in a new
 * object. Loading and clearing swap documents through releaseTree, which deletes the old one when
 * its last reference goes. Creating calls gather new elements in a CreatedNodes and keep them only
 * once the whole call has worked.
 */
#include "sdk/doc/clsxml.h"

#include <cstring>
#include <new>

#include "sdk/core/cstrutil.h"
#include "sdk/core/lightmethod.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// A name or path argument trimmed of surrounding white space.
struct Trimmed {
    StringBuffer sb;
    explicit Trimmed(const char *s) : sb(s) { sb.trimWhitespace(); }
    // The pointer reads the copy held in sb, so it is good only while the Trimmed object lives. A
    // temporary lasts to the end of the full expression, which covers the call it is passed to.
    const char *c_str() const { return sb.getString(); }
};

} // namespace

// Every operation below holds the object's lock and, once the current node is known to be
// valid, its document's lock (the order that objects sharing a document rely on). Operations
// that may delete the document hold only the object's lock; releaseTree takes the document's.
#define XML_OP_LOCKS(emptyResult)                                                                                      \
    CritSecExitor objectLock(this);                                                                                    \
    if (!checkTree()) return emptyResult;                                                                              \
    CritSecExitor documentLock(docLock())

// The form for calls that log under their own name: LightMethod stands in for the plain object
// lock, and the failed check is logged. Both macros expand to several statements in the method's
// own scope, so the locks last until it returns and the document's is let go first. They cannot
// serve as the body of an unbraced if.
#define XML_METHOD_LOCKS(name, emptyResult)                                                                            \
    LightMethod method(this, name);                                                                                    \
    if (!assertValidTree(getLog())) return emptyResult;                                                                \
    CritSecExitor documentLock(docLock())

// ---- lifetime ----

ClsXml::ClsXml() : m_magic(kMagic), m_current(nullptr), m_i(0), m_j(0), m_k(0), m_emitXmlDeclaration(1) {}

ClsXml::~ClsXml() {
    if (!isAlive()) return;
    CritSecExitor lock(this);
    releaseTree();
    m_magic = 0;
}

// A new object starts on a document of its own whose root is "unnamed", so m_current is set from
// the start. If the root cannot be made, the half-built object is dropped through its reference
// count and the caller gets null.
ClsXml *ClsXml::createNewObject() {
    ClsXml *x = new (std::nothrow) ClsXml();
    if (x && !x->newDocument("unnamed")) {
        x->decRefCount();
        return nullptr;
    }
    return x;
}

// Makes a second object on the given node, with its own reference and this object's declaration
// setting. A null or invalid node yields an object on a fresh "unnamed" document instead; callers
// that want null in that case go through objectFor.
ClsXml *ClsXml::createForNode(TreeNode *node) {
    ClsXml *x = new (std::nothrow) ClsXml();
    if (!x) return nullptr;
    if (node && node->isValid()) {
        // The count belongs to state shared by all objects on the document, so it changes only
        // under the document's lock. Callers such as GetChild already hold that lock, so it is
        // entered a second time on the same thread.
        CritSecExitor lock(node->getDocument());
        node->incRefCount();
        x->m_current = node;
        x->m_emitXmlDeclaration = m_emitXmlDeclaration;
    } else if (!x->newDocument("unnamed")) {
        x->decRefCount();
        return nullptr;
    }
    return x;
}

// Overwrites m_current without releasing it: call this only when the object holds no reference, as
// after releaseTree. On failure m_current stays as it was, which after a release means null.
bool ClsXml::newDocument(const char *rootTag) {
    TreeNode *root = TreeNode::createRoot(rootTag);
    if (!root) return false;
    root->incRefCount();
    m_current = root;
    return true;
}

// Gives back this object's reference and deletes the document if that was the last one. The caller
// must not hold the document's lock through a CritSecExitor, which would unlock it after the
// delete. An invalid node is not touched, only forgotten.
void ClsXml::releaseTree() {
    if (m_current && m_current->isValid()) {
        TreeInfo *doc = m_current->getDocument();
        bool last;
        {
            // The count is lowered and tested under one lock, so of two objects letting go at the
            // same time only one sees zero.
            CritSecExitor lock(doc);
            m_current->decRefCount();
            last = doc && doc->m_refCount == 0;
        }
        // The lock is part of the document, so the delete has to wait until the inner block has
        // released it.
        if (last) delete doc;
    }
    m_current = nullptr;
}

void ClsXml::replaceInvalidTree(const char *rootTag) {
    m_current = nullptr; // the node is gone: nothing of it may be touched
    newDocument(rootTag);
}

// An invalid node still fails the current call, even though a fresh document is put in place; the
// next call then works on that new document. A null node is only reported, and nothing replaces
// it.
bool ClsXml::assertValidTree(LogBase &log) {
    if (!m_current) {
        log.logError("m_tree is null.");
        return false;
    }
    if (!m_current->isValid()) {
        log.logError("m_tree is invalid.");
        replaceInvalidTree("rroot");
        return false;
    }
    return true;
}

// The silent twin of assertValidTree, for calls that have no log to write to. The different root
// tag shows which of the two checks made the replacement.
bool ClsXml::checkTree() {
    if (!m_current) return false;
    if (!m_current->isValid()) {
        replaceInvalidTree("rRoot");
        return false;
    }
    return true;
}

SarvikCritSec *ClsXml::docLock() const {
    return (m_current && m_current->isValid()) ? m_current->getDocument() : nullptr;
}

// Expects the caller to hold both locks and m_current to be set. A null or invalid target returns
// false and leaves the object where it was, so a loop over NextSibling2 ends on the last sibling.
bool ClsXml::moveTo(TreeNode *node) {
    if (!node || !node->isValid()) return false;
    if (node != m_current) {
        // The new reference is taken before the old one is given back, so the document's count
        // cannot reach zero during the move.
        node->incRefCount();
        m_current->decRefCount();
        m_current = node;
    }
    return true;
}

// Turns "no such node" into null, where createForNode alone would hand out an unrelated empty
// document.
ClsXml *ClsXml::objectFor(TreeNode *node) {
    return (node && node->isValid()) ? createForNode(node) : nullptr;
}

TreeNode *ClsXml::afterNode(ClsXml *after) const {
    return (after && after->isAlive()) ? after->m_current : nullptr;
}

// Replaces the document but carries the byte order mark and compact settings over to the new root,
// so they survive a load. They are read first because releaseTree may delete the document that
// holds them.
void ClsXml::adoptDocumentOf(TreeNode *root) {
    bool bom = m_current && m_current->getEmitBom();
    bool compact = m_current && m_current->getEmitCompact();
    releaseTree();
    root->incRefCount();
    m_current = root;
    root->setEmitBom(bom);
    root->setEmitCompact(compact);
}

// Works without the document's lock because releaseTree may delete the document. Other objects on
// the old document keep it alive and do not see the change; only this one moves to the new
// "unnamed" root.
bool ClsXml::Clear() {
    LightMethod method(this, "Clear");
    if (!assertValidTree(getLog())) return false;
    releaseTree();
    return newDocument("unnamed");
}

void ClsXml::setEmitXmlDeclaration(bool on) {
    CritSecExitor lock(this);
    m_emitXmlDeclaration = on ? 1 : 0;
}

// ---- moving the object ----

bool ClsXml::GetChild2(int index) {
    XML_METHOD_LOCKS("GetChild2", false);
    return moveTo(m_current->getChild(index));
}

bool ClsXml::moveToChild(int index) {
    XML_OP_LOCKS(false);
    return moveTo(m_current->getChild(index));
}

bool ClsXml::FirstChild2() {
    XML_METHOD_LOCKS("FirstChild2", false);
    return moveTo(m_current->getFirstChild());
}

bool ClsXml::NextSibling2() {
    XML_METHOD_LOCKS("NextSibling2", false);
    return moveTo(m_current->getNextSibling());
}

bool ClsXml::GetParent2() {
    XML_METHOD_LOCKS("GetParent2", false);
    return moveTo(m_current->getParent());
}

bool ClsXml::moveToParent() {
    XML_OP_LOCKS(false);
    return moveTo(m_current->getParent());
}

void ClsXml::GetRoot2() {
    // The second macro argument is left empty on purpose: it becomes a bare return, as a void
    // method needs.
    XML_METHOD_LOCKS("GetRoot2", );
    moveTo(m_current->getRoot());
}

bool ClsXml::moveToChildByTagOrPath(const char *tagOrPath) {
    XML_OP_LOCKS(false);
    LogNull log;
    return moveTo(findChildByTagOrPath(Trimmed(tagOrPath).c_str(), log));
}

bool ClsXml::SearchForContent2(ClsXml *after, XString &tag, XString &pattern) {
    XML_METHOD_LOCKS("SearchForContent2", false);
    Trimmed t(tag.getUtf8());
    // Only the tag is trimmed; white space in the pattern counts as part of what is searched for.
    return moveTo(m_current->searchForContent(afterNode(after), t.c_str(), pattern.getUtf8()));
}

// ---- new objects ----

ClsXml *ClsXml::GetChild(int index) {
    XML_METHOD_LOCKS("GetChild", nullptr);
    return objectFor(m_current->getChild(index));
}

ClsXml *ClsXml::childAt(int index) {
    XML_OP_LOCKS(nullptr);
    return objectFor(m_current->getChild(index));
}

ClsXml *ClsXml::FirstChild() {
    XML_METHOD_LOCKS("FirstChild", nullptr);
    return objectFor(m_current->getFirstChild());
}

// The result has its own reference on the same node, so moving either object afterwards leaves the
// other in place.
ClsXml *ClsXml::GetSelf() {
    XML_METHOD_LOCKS("GetSelf", nullptr);
    return objectFor(m_current);
}

ClsXml *ClsXml::getChildWithTag(const char *tagOrPath) {
    XML_OP_LOCKS(nullptr);
    return objectFor(findChildByTagOrPath(Trimmed(tagOrPath).c_str(), getLog()));
}

// splitTagPath walks the path and leaves its final tag in lastTag. With a tag left, the children
// of the node reached are searched for one with that tag and attribute; with none left, the node
// reached is tested itself.
ClsXml *ClsXml::getChildWithAttr(const char *tagPath, const char *attrName, const char *valuePattern) {
    XML_OP_LOCKS(nullptr);
    StringBuffer path(tagPath), lastTag;
    TreeNode *node = splitTagPath(m_current, path, lastTag, getLog());
    if (!node) return nullptr;
    if (!lastTag.isEmpty()) return objectFor(node->findChildWithAttr(lastTag.getString(), attrName, valuePattern));
    return node->hasAttrWithValue(attrName, valuePattern) ? objectFor(node) : nullptr;
}

ClsXml *ClsXml::searchForTag(ClsXml *after, const char *tag) {
    XML_OP_LOCKS(nullptr);
    return objectFor(m_current->searchForTag(afterNode(after), Trimmed(tag).c_str()));
}

ClsXml *ClsXml::appendNewChild(const char *tagOrPath, const char *content, LogBase &log) {
    // Held across both steps, so no other thread can reload or clear this object between the
    // creation of the node and the reference taken on it.
    CritSecExitor lock(this);
    return objectFor(appendNewChildNode(tagOrPath, content, log));
}

// ---- creating children ----

TreeNode *ClsXml::appendNewChildNode(const char *tagOrPath, const char *content, LogBase &log) {
    XML_OP_LOCKS(nullptr);
    Trimmed trimmedText(tagOrPath);
    StringBuffer &text = trimmedText.sb;
    text.replaceChar(' ', '_');
    if (!content) content = "";
    // bar points into text's own buffer, so text must not be changed from here on; that is why the
    // spaces are replaced first.
    const char *bar = text.findLastChar('|');
    if (!bar) return TreeNode::createChild(m_current, text.getString(), content);
    StringBuffer head, command;
    if (!head.appendN(text.getString(), static_cast<size_t>(bar - text.getString()))) return nullptr;
    CreatedNodes created;
    TreeNode *parent = walkPath(head.getString(), false, true, command, created, log);
    TreeNode *child = parent ? TreeNode::createChild(parent, bar + 1, content) : nullptr;
    // Without this call the path elements just made are taken out again when created goes out of
    // scope, so a refused child tag leaves no empty parents behind.
    if (child) created.keep();
    return child;
}

bool ClsXml::appendNewChild2(const char *tagOrPath, const char *content) {
    LogNull log;
    return appendNewChildNode(tagOrPath, content, log) != nullptr;
}

// ---- tag and content ----

const char *ClsXml::getTag() {
    XML_OP_LOCKS("");
    return m_current->getTag();
}

bool ClsXml::setTag(const char *name) {
    XML_OP_LOCKS(false);
    return m_current->setTag(name);
}

bool ClsXml::tagEquals(const char *name) {
    XML_OP_LOCKS(false);
    return m_current->tagEquals(name ? name : "");
}

// A null name matches nothing here, whereas tagEquals compares it as an empty tag.
bool ClsXml::tagMatches(const char *name, bool caseInsensitive) {
    XML_OP_LOCKS(false);
    return name && m_current->tagMatches(name, caseInsensitive);
}

bool ClsXml::getContentSb(StringBuffer &out) {
    // Cleared before the node is checked, so a failed call leaves an empty result and not the
    // caller's old text. The other getters that replace their output do the same.
    out.clear();
    return appendContentSb(out);
}

bool ClsXml::appendContentSb(StringBuffer &out) {
    XML_OP_LOCKS(false);
    return m_current->appendDecodedContent(out);
}

bool ClsXml::getContentXs(XString &out) {
    out.clear();
    return appendContentSb(out.getUtf8SbForWrite());
}

const char *ClsXml::getContentRaw() {
    XML_OP_LOCKS("");
    return m_current->getContentStr();
}

// Null means there is no usable node or no content, a difference that getContentRaw hides by
// returning an empty string for an unusable node.
const char *ClsXml::getContentPtr() {
    XML_OP_LOCKS(nullptr);
    return m_current->getContentPtr();
}

int ClsXml::getContentInt() {
    XML_OP_LOCKS(0);
    return m_current->getContentInt();
}

int ClsXml::getContentLength() {
    XML_OP_LOCKS(0);
    const char *p = m_current->getContentPtr();
    return p ? static_cast<int>(std::strlen(p)) : 0;
}

bool ClsXml::setContent(const char *text) {
    XML_OP_LOCKS(false);
    return m_current->setContent(text);
}

bool ClsXml::setCdata(bool on) {
    XML_OP_LOCKS(false);
    m_current->setCdata(on);
    return true;
}

bool ClsXml::contentEquals(const char *text) {
    XML_OP_LOCKS(false);
    return m_current->contentEquals(text ? text : "", true);
}

// ---- attributes ----

namespace {

// One rule for every call that names an attribute: the name is cleaned as the parser cleans what it
// reads (AttributeSet::cleanName), so no name can carry markup; one with nothing left is refused.
bool usableAttrName(const char *name, LogBase &log) {
    // The cleaning runs on a copy and only decides whether the name is usable; the caller goes on
    // to pass its own name to the node.
    StringBuffer clean(name ? name : "");
    if (AttributeSet::cleanName(clean) && !clean.isEmpty()) return true;
    log.logError("The attribute name is empty, or holds nothing an XML name may hold.");
    log.logData("attrName", name ? name : "");
    return false;
}

} // namespace

bool ClsXml::addAttribute(const char *name, const char *value) {
    XML_OP_LOCKS(false);
    if (!usableAttrName(name, getLog())) return false;
    Trimmed n(name);
    return m_current->addAttribute(n.sb, value ? value : "", strLenU32(value), false, false);
}

bool ClsXml::updateAttribute(const char *name, const char *value) {
    XML_OP_LOCKS(false);
    if (!usableAttrName(name, getLog())) return false;
    return m_current->updateAttribute(name, strLenU32(name), value ? value : "", strLenU32(value), false, false);
}

// Takes no lock itself, since updateAttribute does; the value is stored as decimal text, so -5
// becomes "-5".
bool ClsXml::updateAttributeInt(const char *name, int value) {
    StringBuffer v;
    return v.appendInt(value) && updateAttribute(name, v.getString());
}

// True says that the current node was usable, not that the attribute was there.
bool ClsXml::removeAttribute(const char *name) {
    XML_OP_LOCKS(false);
    m_current->removeAttribute(Trimmed(name).c_str());
    return true;
}

bool ClsXml::getAttrValue(const char *name, StringBuffer &out) {
    out.clear();
    XML_OP_LOCKS(false);
    return m_current->getAttrValue(Trimmed(name).c_str(), out);
}

// A missing attribute reads as 0, the same as a stored "0"; use getAttrValue where the two must be
// told apart.
int ClsXml::getAttrValueInt(const char *name) {
    StringBuffer v;
    return getAttrValue(name, v) ? v.intValue() : 0;
}

bool ClsXml::hasAttrWithValue(const char *name, const char *value) {
    XML_OP_LOCKS(false);
    return m_current->hasAttrWithValue(name, value);
}

// ---- children ----

int ClsXml::get_NumChildren() {
    XML_OP_LOCKS(0);
    return m_current->getNumChildren();
}

bool ClsXml::hasChildWithTag(const char *tag) {
    XML_OP_LOCKS(false);
    return m_current->hasChildWithTag(tag);
}

int ClsXml::numChildrenHavingTag(const char *tagPath) {
    XML_OP_LOCKS(0);
    Trimmed path(tagPath);
    StringBuffer lastTag;
    LogNull log;
    TreeNode *node = splitTagPath(m_current, path.sb, lastTag, log);
    if (!node) return 0;
    // When the path leaves no final tag, the node reached is itself the match and counts as 1.
    return lastTag.isEmpty() ? 1 : node->numChildrenHavingTag(lastTag.getString());
}

const char *ClsXml::getChildTagByIndex(int index) {
    XML_OP_LOCKS("");
    TreeNode *child = m_current->getChild(index);
    return child ? child->getTag() : "";
}

const char *ClsXml::getChildContentRawByIndex(int index) {
    XML_OP_LOCKS("");
    TreeNode *child = m_current->getChild(index);
    return child ? child->getContentStr() : "";
}

bool ClsXml::getChildAttrValue(const char *tag, const char *attrName, StringBuffer &out) {
    out.clear();
    XML_OP_LOCKS(false);
    if (!tag || !attrName) return false;
    TreeNode *child = m_current->findChildWithTag(tag, nullptr);
    return child && child->getAttrValue(attrName, out);
}

bool ClsXml::childContentEquals(const char *tag, const char *text) {
    XML_OP_LOCKS(false);
    TreeNode *child = m_current->findChildWithTag(Trimmed(tag).c_str(), nullptr);
    return child && child->contentEquals(text ? text : "", true);
}

bool ClsXml::takeChildContent(const char *tag, StringBuffer &out) {
    out.clear();
    XML_OP_LOCKS(false);
    TreeNode *child = m_current->findChildWithTag(tag, nullptr);
    return child && child->takeContent(out);
}

bool ClsXml::getChildContentRaw(const char *tag, StringBuffer &out) {
    out.clear();
    XML_OP_LOCKS(false);
    TreeNode *child = tag ? m_current->findChildWithTag(tag, nullptr) : nullptr;
    return child && child->appendRawContent(out);
}

// Reads without creating anything: a path that does not resolve returns false. With append set,
// out then keeps what it held; otherwise it is already empty.
bool ClsXml::getChildContentByPath(const char *path, StringBuffer &out, bool append) {
    if (!append) out.clear();
    XML_OP_LOCKS(false);
    LogNull log;
    StringBuffer command;
    TreeNode *node = navigatePath(path, false, false, command, log);
    return node && node->appendDecodedContent(out);
}

bool ClsXml::updateChildContent(const char *path, const char *content) {
    XML_OP_LOCKS(false);
    LogNull log;
    StringBuffer command;
    CreatedNodes created;
    TreeNode *node = walkPath(path, false, true, command, created, log);
    // Leaving here skips keep, so elements that the walk created are undone if the content cannot
    // be set.
    if (!node || !node->setContent(content)) return false;
    created.keep();
    return true;
}

bool ClsXml::updateAttrAtPath(const char *path, bool createMissing, const char *attrName, const char *value,
                              LogBase &log) {
    XML_OP_LOCKS(false);
    // Checked before the walk, so a refused name cannot cause any path element to be created.
    if (!usableAttrName(attrName, log)) return false;
    StringBuffer command;
    CreatedNodes created;
    TreeNode *node = walkPath(path, false, createMissing, command, created, log);
    if (!node ||
        !node->updateAttribute(attrName, strLenU32(attrName), value ? value : "", strLenU32(value), false, false))
        return false;
    created.keep();
    return true;
}

bool ClsXml::updateAttrAtPathNoLog(const char *path, bool createMissing, const char *attrName, const char *value) {
    LogNull log;
    return updateAttrAtPath(path, createMissing, attrName, value, log);
}

bool ClsXml::accumulateBase64Content(DataBuffer &out, const ExtPtrArray *parts) {
    XML_OP_LOCKS(false);
    return m_current->accumulateBase64Content(out, parts);
}

// ---- whole documents ----

bool ClsXml::loadXml(const StringBuffer &xmlOrPath, bool autoTrim, LogBase &log) {
    // Only the object's lock is taken, because adoptDocumentOf may delete the document and its
    // lock with it.
    CritSecExitor lock(this);
    if (!assertValidTree(log)) return false;
    // The argument counts as a file path only if it has no '<', is at most 99 bytes long and ends
    // in ".xml" in any case. So "conf/a.XML" is opened as a file, while "hello" or a 100-byte
    // string goes to the parser as text.
    bool isText = xmlOrPath.containsChar('<') || xmlOrPath.getSize() > 99 || !xmlOrPath.endsWithNoCase(".xml");
    if (!isText) return loadXmlFile(xmlOrPath.getString(), autoTrim, log);
    TreeNode *root = TreeNode::parseXmlString(xmlOrPath, log, autoTrim, false, false);
    // The old document has not been touched yet, so text that fails to parse leaves the object as
    // it was.
    if (!root) return false;
    adoptDocumentOf(root);
    return true;
}

bool ClsXml::GetXml(XString &out) {
    out.clear();
    XML_METHOD_LOCKS("GetXml", false);
    return getXmlSb(m_current->getEmitCompact(), out.getUtf8SbForWrite(), getLog());
}

// Does the same as GetXml but writes no log, and an invalid tree is replaced silently through
// checkTree.
bool ClsXml::getAsString(XString &out) {
    out.clear();
    XML_OP_LOCKS(false);
    LogNull log;
    return getXmlSb(m_current->getEmitCompact(), out.getUtf8SbForWrite(), log);
}

bool ClsXml::getXmlSb(bool compact, StringBuffer &out, LogBase &) {
    XML_OP_LOCKS(false);
    // Applies only when the current node is the root, so writing out a subtree does not touch the
    // document's encoding. Writing the root may therefore change the document.
    if (m_current == m_current->getRoot()) m_current->ensureDocEncoding("utf-8");
    // The last argument asks for the declaration to be left out, so the setting is inverted: the
    // default of 1 passes false.
    return m_current->serialize(compact, out, 0, 0, !m_emitXmlDeclaration);
}

void ClsXml::RemoveFromTree() {
    LightMethod method(this, "RemoveFromTree");
    if (!assertValidTree(getLog())) return;
    // The old document may go with this: its lock is taken inside, not held here.
    m_current->removeFromTree(true);
}

} // namespace sarvik
