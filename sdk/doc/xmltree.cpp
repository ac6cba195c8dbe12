/*
 * Builds, edits, searches and frees a tree of XML nodes, whose text is held escaped except in
 * CDATA nodes. A document object holds the root, a total of references and a share in a store of
 * memory blocks that parsed nodes and text can live in; nodes made here come from the heap. A
 * child joins through insertChild, which keeps the parent's array, the sibling links and the
 * document pointers in agreement, and leaves through removeFromTree, which gives it a document of
 * its own. Walks follow those links or a queue instead of recursing. Deleting a document destroys
 * its nodes before it lets go of the store.
 */
#include "sdk/doc/xmltree.h"

#include <cstring>
#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/numutil.h"

namespace sarvik {

namespace {

// The tag-match rule: "*:name" matches "name" and any "prefix:name".
bool tagMatchRule(const char *tag, const char *name, bool caseInsensitive) {
    // A null name matches nothing, not even a node with an empty tag.
    if (!name) return false;
    auto eq = [caseInsensitive](const char *a, const char *b) {
        return (caseInsensitive ? strICmpNullSafe(a, b) : strCmpNullSafe(a, b)) == 0;
    };
    if (name[0] == '*' && name[1] == ':') {
        name += 2;
        if (eq(tag, name)) return true;
        // The prefix ends at the first colon, so "*:c" matches "a:c" but not "a:b:c", where the
        // text compared is "b:c".
        const char *colon = std::strchr(tag, ':');
        return colon && eq(colon + 1, name);
    }
    return eq(tag, name);
}

// A first-in-first-out list of nodes for the breadth-first walks; it owns nothing.
class NodeQueue {
public:
    bool push(TreeNode *n) { return m_items.appendObject(n); }
    // Popping moves the head index on and leaves the entry in the array, so the list grows to the
    // number of nodes queued during the whole walk. Null means the queue is used up, which ends
    // the callers' loops.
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

// ---- TreeStore ----

namespace {

// Blocks start near the size the text suggests and double up to a size that the C library still
// serves from its heap rather than from fresh mappings; a request beyond a quarter of a block
// gets a block of its own, so the tail of the current one is not wasted.
constexpr size_t kMinBlock = 1024;
constexpr size_t kMaxBlock = 64 * 1024;
constexpr size_t kHeader = 16; // the block link, rounded up to keep the carved bytes aligned

} // namespace

TreeStore *TreeStore::createForText(size_t textLength) {
    TreeStore *store = new (std::nothrow) TreeStore();
    if (!store) return nullptr;
    // The length is compared before it is doubled, so the product cannot overflow. A text of 100
    // bytes gives 200, raised to 1024; one of 3000 gives 6000; from 32768 bytes on the first block
    // is 65536.
    size_t first = textLength < kMaxBlock / 2 ? 2 * textLength : kMaxBlock;
    store->m_blockSize = first < kMinBlock ? kMinBlock : first;
    return store;
}

TreeStore::~TreeStore() {
    while (m_blocks) {
        // The link lies inside the block, so it is read before the block is freed.
        Block *next = m_blocks->next;
        deleteArray(m_blocks);
        m_blocks = next;
    }
}

// Drops one share; the last one out deletes the store, so a caller must not touch it afterwards.
// The acquire-release order makes the writes of other threads that released earlier visible before
// the deletion.
void TreeStore::release() {
    if (m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void *TreeStore::carveFromNewBlock(size_t n) {
    if (n > SIZE_MAX - kHeader) return nullptr;
    const size_t usable = m_blockSize - kHeader;
    // With a block of 1024 bytes, 1008 are usable and the limit is 252: a request for 252 bytes is
    // carved from a fresh shared block, while one for 253 gets its own block of 269.
    const bool own = n > usable / 4;
    auto *block = reinterpret_cast<Block *>(newByteArray(own ? kHeader + n : m_blockSize));
    if (!block) return nullptr;
    block->next = m_blocks;
    m_blocks = block;
    char *data = reinterpret_cast<char *>(block) + kHeader;
    // A block of its own is linked for freeing, but the carving position stays in the current
    // shared block, whose remaining space can still be used.
    if (own) return data;
    m_next = data + n;
    m_limit = data + usable;
    if (m_blockSize < kMaxBlock) m_blockSize *= 2;
    return data;
}

char *TreeStore::copyText(const char *text, uint32_t n) {
    // The length is widened before the terminator is added, so that the largest 32-bit length does
    // not wrap to zero where size_t is wider.
    char *p = static_cast<char *>(carve(static_cast<size_t>(n) + 1));
    if (!p) return nullptr;
    copyBytes(p, text, n);
    p[n] = 0;
    return p;
}

// Makes room for at least need items. A capacity of zero means that the items, if there are some,
// lie in a store's block, which must be neither resized nor freed here. On failure the caller's
// pointer and capacity are not changed.
bool storeArrayReserve(void **items, uint32_t *capacity, uint32_t size, uint64_t need, size_t elemSize) {
    if (need > UINT32_MAX) return false;
    // Doubling is done in 64 bits so that it cannot wrap before the clamp. A capacity of 8 with a
    // need of 9 becomes 16; a capacity of 0 with a need of 20 becomes 20, since the starting 8 is
    // too small.
    uint64_t cap = *capacity ? uint64_t(*capacity) * 2 : 8;
    if (cap < need) cap = need;
    if (cap > UINT32_MAX) cap = UINT32_MAX;
    const uint64_t bytes = cap * elemSize;
    if (bytes > SIZE_MAX) return false;
    void *p =
        *capacity ? resizeByteArray(*items, static_cast<size_t>(bytes)) : newByteArray(static_cast<size_t>(bytes));
    if (!p) return false;
    // From a store's block the items are copied; a heap block was resized with them.
    if (!*capacity && size) std::memcpy(p, *items, static_cast<size_t>(size) * elemSize);
    *items = p;
    *capacity = static_cast<uint32_t>(cap);
    return true;
}

void storeArrayFree(void *items) {
    deleteArray(items);
}

// ---- TreeInfo ----

TreeInfo::TreeInfo()
    : m_validity(kAlive), m_emitBom(0), m_emitCompact(0), m_root(nullptr), m_refCount(0), m_store(nullptr) {
    m_stylesheets.setOwnsObjects(true);
}

TreeInfo *TreeInfo::createNewObject() {
    return new (std::nothrow) TreeInfo();
}

TreeInfo::~TreeInfo() {
    if (m_validity != kAlive) return;
    // Nodes may lie in the store's blocks and their destructors still read them, so the subtree
    // goes before the store is released. A null root is fine: the walk then does nothing.
    TreeNode::destroySubtree(m_root);
    if (m_store) m_store->release();
    m_store = nullptr;
    m_validity = kDead;
    m_root = nullptr;
}

bool TreeInfo::writeStylesheetPis(StringBuffer &out) const {
    int count = m_stylesheets.getSize();
    for (int i = 0; i < count; ++i) {
        StringBuffer *sb = m_stylesheets.sbAt(i);
        // The line break is written even in compact output, because this method is not told the
        // mode. Null entries are passed over.
        if (sb && (!out.appendSb(*sb) || !out.appendChar2('\r', '\n'))) return false;
    }
    return true;
}

// ---- TreeNode: creation and structure ----

TreeNode::~TreeNode() {
    if (m_validity != kAlive) return;
    freeTag();
    dropContent();
    AttributeSet::destroy(m_attrs);
    m_attrs = nullptr;
    m_children.clear(); // the document deletes the nodes themselves
    m_validity = kDead;
}

// A node in a store has its destructor run without its memory being freed, since that memory is
// part of a larger block. Nodes must therefore be deleted through here when their origin is not
// known.
void TreeNode::destroy(TreeNode *node) {
    if (!(node->m_storage & kNodeInStore)) {
        delete node;
        return;
    }
    node->~TreeNode(); // the store's block goes with the store
}

void TreeNode::destroySubtree(TreeNode *top) {
    // Take the last child off the current node and descend into it; a node without children left
    // is deleted and the walk climbs back.
    TreeNode *n = top;
    // For a root with children a and b, where a holds x, the order is b, x, a, root. Shrinking the
    // array before descending keeps the walk from meeting a deleted child again.
    while (n) {
        const uint32_t count = n->m_children.size();
        if (count > 0) {
            TreeNode *last = n->m_children[count - 1];
            n->m_children.shrinkTo(count - 1);
            n = last;
            continue;
        }
        // The parent is read before the node is destroyed. The climb stops at top, so a parent
        // above it is not touched, and its array still lists top.
        TreeNode *parent = n == top ? nullptr : n->m_parent;
        destroy(n);
        n = parent;
    }
}

TreeNode *TreeNode::createNewObject() {
    return new (std::nothrow) TreeNode();
}

TreeNode *TreeNode::createRoot(const char *tag) {
    TreeNode *node = createNewObject();
    if (!node) return nullptr;
    TreeInfo *doc = TreeInfo::createNewObject();
    if (!doc || !node->setTag(tag)) {
        // The document has no root yet at this point, so deleting it does not delete the node, and
        // both must be deleted separately.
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
    // A node that failed to join has no parent or document, so deleting it directly leaves nothing
    // pointing to it. Once it has joined, its document deletes it.
    if (!node->setTag(tag) || !parent->appendChild(node, 0)) {
        delete node;
        return nullptr;
    }
    return node;
}

TreeNode *TreeNode::createChild(TreeNode *parent, const char *tagText, const char *content) {
    // A comma in the tag text selects the form "anchor,tag", which also names the place among the
    // siblings.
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

// The new node goes right after the first child that matches the anchor. With children a, b, c,
// "b,x" gives a, b, x, c and "*,x" puts x first; an anchor that matches no child puts x last.
// Without a parent the anchor is ignored and a new root is made.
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

// Takes in a node that has no parent and no document; a node that is part of a tree must first be
// detached, and a root that has a document is refused too. An index out of range means the end.
// refDelta is added to the document's reference total, and the functions above pass 0 for a node
// they have just made.
bool TreeNode::insertChild(int index, TreeNode *node, int refDelta) {
    if (!isValid() || !node || node == this || !node->isValid() || node->m_doc || node->m_parent) return false;
    const int count = static_cast<int>(m_children.size());
    if (index < 0 || index > count) index = count;
    // This is the step that can run out of memory, so it comes before the links are changed, and a
    // failure leaves the tree as it was.
    if (!m_children.insertAt(static_cast<uint32_t>(index), &node, 1)) return false;
    node->m_prev = index > 0 ? getChild(index - 1) : nullptr;
    // count is the number before the insertion, while the array already holds the new node, so the
    // old occupant of index is now found at index + 1.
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

// Steps in document order: first child, else next sibling, else the next sibling of the nearest
// ancestor that has one. The climb stops on reaching top before its sibling is looked at, so the
// walk does not leave the subtree.
TreeNode *TreeNode::nextInSubtree(const TreeNode *top) const {
    if (m_children.size() > 0) return m_children[0];
    const TreeNode *n = this;
    while (n && n != top) {
        if (n->m_next) return n->m_next;
        n = n->m_parent;
    }
    return nullptr;
}

// Detaches this node with its subtree into a new document that has it as root. Returns the old
// document if it still exists. Null can mean that the old document was deleted, that there was
// none, or that nothing was detached, so a caller that must know looks at the parent, as discard
// does.
TreeInfo *TreeNode::removeFromTree(bool deleteOldIfUnreferenced) {
    if (!isValid() || !m_parent) return nullptr;
    TreeInfo *oldDoc = m_doc;
    int sum;
    {
        CritSecExitor lock(oldDoc);
        TreeNode *parent = m_parent;
        int index = -1;
        for (int i = 0; i < parent->getNumChildren(); ++i) {
            if (parent->m_children[static_cast<uint32_t>(i)] == this) {
                index = i;
                break;
            }
        }
        if (index < 0) return nullptr;
        // The new document is made before the links are changed, so running out of memory leaves
        // the node in its tree.
        TreeInfo *newDoc = TreeInfo::createNewObject();
        if (!newDoc) return nullptr;
        if (m_prev) m_prev->m_next = m_next;
        if (m_next) m_next->m_prev = m_prev;
        parent->m_children.removeAt(static_cast<uint32_t>(index), 1);
        if (parent->m_children.size() == 0) parent->m_children.clear();
        sum = sumRefCounts();
        newDoc->m_root = this;
        // The subtree's nodes stay where the parser put them.
        newDoc->m_store = oldDoc ? oldDoc->m_store : nullptr;
        // Both documents now hold a share in the store, so either can be deleted first without
        // freeing the blocks under the other's nodes.
        if (newDoc->m_store) newDoc->m_store->addRef();
        newDoc->m_refCount = sum;
        m_parent = m_next = m_prev = nullptr;
        setSubtreeDocument(newDoc);
    }
    if (!oldDoc) return nullptr;
    // This is done after the lock's scope has ended, because the old document may be deleted
    // below. References held in the subtree move with it: a total of 5 with 2 in the subtree
    // leaves 3. The total is kept from going below zero.
    oldDoc->m_refCount = oldDoc->m_refCount > sum ? oldDoc->m_refCount - sum : 0;
    if (deleteOldIfUnreferenced && oldDoc->m_refCount == 0) {
        delete oldDoc;
        return nullptr;
    }
    return oldDoc;
}

CreatedNodes::~CreatedNodes() {
    // The last made first: a node made by the walk holds only nodes made after it.
    for (uint32_t i = m_nodes.size(); i > 0; --i)
        discard(m_nodes[i - 1]);
}

// The node is taken over in either case: when it cannot be recorded it is discarded at once, so
// after false the caller must not use it.
bool CreatedNodes::add(TreeNode *node) {
    if (m_nodes.push(node)) return true;
    discard(node);
    return false;
}

void CreatedNodes::discard(TreeNode *node) {
    // Detached into a document of its own, which nothing designates, and deleted with it.
    (void)node->removeFromTree(false);
    // A parent that is still set means the detaching failed; the node then stays in its tree,
    // since deleting its document would take the whole tree along.
    if (!node->getParent()) delete node->getDocument();
}

// ---- tag ----

bool TreeNode::storeLongTag(const char *clean, uint32_t n, TreeStore *store) {
    char *block =
        store ? store->copyText(clean, n) : reinterpret_cast<char *>(newByteArray(static_cast<size_t>(n) + 1));
    if (!block) return false;
    if (!store) {
        std::memcpy(block, clean, n);
        block[n] = 0;
    }
    // The old tag is freed after the new text has been copied, so a failed allocation leaves the
    // node with the tag it had. m_tagInline then tells getTag to read the pointer.
    freeTag();
    m_tag.heap = block;
    m_tagInline = store ? kTagInStore : kTagHeap;
    return true;
}

bool TreeNode::setTag(const char *text) {
    if (!isValid()) return false;
    StringBuffer clean;
    if (!clean.append(text)) return false;
    // The length is taken before unusable characters are removed, and storeTag gets both lengths.
    uint32_t origLen = clean.getSize();
    clean.removeNonNameChars();
    // Neither would read back as itself: an empty tag is written as "nothing", and one beginning
    // with '!' reads back as a comment, a DOCTYPE or other markup that swallows what follows.
    if (clean.isEmpty() || clean.charAt(0) == '!') return false;
    return storeTag(clean.getString(), clean.getSize(), origLen, nullptr);
}

const char *TreeNode::getTag() const {
    if (!isValid()) return "";
    return m_tagInline == kTagInline ? m_tag.inl : m_tag.heap;
}

bool TreeNode::tagEquals(const char *name) const {
    return isValid() && strCmpNullSafe(getTag(), name) == 0;
}

bool TreeNode::tagMatches(const char *name, bool caseInsensitive) const {
    return isValid() && tagMatchRule(getTag(), name, caseInsensitive);
}

// ---- content ----

bool TreeNode::ownContent() {
    if (ownedContent()) return true;
    StringBuffer *sb = StringBuffer::createNewObject();
    if (!sb) return false;
    if (m_textLen && !sb->appendN(m_content.parsed, m_textLen)) {
        StringBuffer::deleteSb(sb);
        return false;
    }
    // The parsed copy stays behind in the store, wiped: content may be key material.
    secureWipe(m_content.parsed, m_textLen);
    m_content.owned = sb;
    m_storage |= kContentOwned;
    m_textLen = 0;
    return true;
}

void TreeNode::dropContent() {
    StringBuffer::deleteSb(ownedContent());
    m_content.parsed = nullptr;
    m_storage &= static_cast<uint8_t>(~kContentOwned);
    m_textLen = 0;
}

// Null empties the content without allocating. Other text is stored escaped, "a<b" as "a&lt;b",
// unless the node is CDATA. The text must not point into this node's own content, which is wiped
// or cleared before the text is read.
bool TreeNode::setContent(const char *text) {
    if (!isValid()) return false;
    if (!text) {
        if (StringBuffer *sb = ownedContent())
            sb->clear();
        else if (m_content.parsed)
            m_content.parsed[0] = 0;
        m_textLen = 0;
        return true;
    }
    if (!ownContent()) return false;
    StringBuffer &sb = *m_content.owned;
    sb.clear();
    return m_cdata ? sb.append(text) : escapedForm(text, sb);
}

bool TreeNode::appendDecodedContent(StringBuffer &out) const {
    if (!isValid()) return false;
    const char *c = contentData();
    if (!c) return true;
    uint32_t start = out.getSize();
    if (!out.appendN(c, contentSize())) return false;
    // Unescaping starts where this content was added, so what the buffer held before is not
    // decoded a second time. If it held "&amp;" and the content is "a&lt;b", the result is
    // "&amp;a<b".
    if (!m_cdata) out.xmlUnescapeFrom(start);
    return true;
}

bool TreeNode::appendRawContent(StringBuffer &out) const {
    if (!isValid()) return false;
    const char *c = contentData();
    return !c || out.appendN(c, contentSize());
}

const char *TreeNode::getContentPtr() const {
    return isValid() ? contentData() : nullptr;
}

const char *TreeNode::getContentStr() const {
    const char *p = getContentPtr();
    return p ? p : "";
}

bool TreeNode::hasContent() const {
    return isValid() && contentSize() > 0;
}

// Hands over the content as it is held, without unescaping, and wipes the node's copy. The wipe
// happens even when the append failed, so the content cannot be fetched again after false.
bool TreeNode::takeContent(StringBuffer &out) {
    if (!isValid()) return false;
    const char *c = contentData();
    if (!c) return true;
    bool ok = out.appendN(c, contentSize());
    if (StringBuffer *sb = ownedContent())
        sb->secureClear();
    else
        secureWipe(m_content.parsed, m_textLen);
    m_textLen = 0;
    return ok;
}

int TreeNode::getContentInt() const {
    return (isValid() && contentSize() > 0) ? parseDecimalInt(contentData()) : 0;
}

// The caller passes plain text, while content outside CDATA is held escaped, so the text is
// escaped before comparing: "a&b" is compared as "a&amp;b". A node without content equals both
// null and the empty string.
bool TreeNode::contentEquals(const char *text, bool caseSensitive) const {
    if (!isValid()) return false;
    const char *c = contentData();
    if (!c) return !text || !*text;
    StringBuffer escaped;
    if (!m_cdata && hasXmlSpecialChars(text)) {
        if (!escapedForm(text, escaped)) return false;
        text = escaped.getString();
    }
    if (!text) return contentSize() == 0;
    return (caseSensitive ? std::strcmp(c, text) : strICmpNullSafe(c, text)) == 0;
}

bool TreeNode::contentMatches(const char *pattern, bool caseSensitive) const {
    const char *c = getContentPtr();
    // A node whose content pointer is null matches no pattern, not even one made of wildcards.
    if (!c) return false;
    StringBuffer escaped;
    if (!m_cdata && hasXmlSpecialChars(pattern)) {
        if (!escapedForm(pattern, escaped)) return false;
        pattern = escaped.getString();
    }
    return wildcardMatch(c, pattern, caseSensitive);
}

void TreeNode::setCdata(bool on) {
    if (!isValid() || (m_cdata != 0) == on) return;
    // The conversions work on a buffer of the node's own. Leaving CDATA escapes the content; when
    // memory runs out for that the node stays CDATA, so its text is never written out raw.
    if (contentData() && !ownContent()) return;
    // The text is converted so that its meaning stays the same: "a&lt;b" becomes "a<b" on entering
    // CDATA, and back on leaving. The flag changes last, after the conversion.
    StringBuffer *sb = ownedContent();
    if (sb && !on && !sb->xmlEscapeFrom(0)) return;
    if (sb && on) sb->xmlUnescapeFrom(0);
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

// The name is cleaned in the caller's buffer. A name with nothing left counts as success and adds
// no attribute, whereas updateAttribute reports false for it.
bool TreeNode::addAttribute(StringBuffer &name, const char *value, uint32_t valueLen, bool replaceExisting,
                            bool lowercaseNames) {
    if (!isValid() || !AttributeSet::cleanName(name)) return false;
    if (name.isEmpty()) return true; // nothing of the name was usable: writing it would make malformed XML
    return ensureAttrs(replaceExisting, lowercaseNames) && m_attrs->addAttributeSb(name, value, valueLen);
}

bool TreeNode::updateAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen,
                               bool replaceExisting, bool lowercaseNames) {
    if (!isValid() || !name || nameLen == 0) return false;
    // Cleaned as addAttribute and the parser clean names, so what is written reads back as itself.
    StringBuffer nameSb;
    if (!nameSb.appendN(name, nameLen) || !AttributeSet::cleanName(nameSb) || nameSb.isEmpty()) return false;
    if (!ensureAttrs(replaceExisting, lowercaseNames)) return false;
    // Removal looks for the cleaned name, the form in which names are stored. It comes before the
    // adding, so if the adding fails the old value is gone too.
    m_attrs->removeAll(nameSb.getString());
    return m_attrs->addAttribute(nameSb.getString(), nameSb.getSize(), value, valueLen);
}

bool TreeNode::getAttrValue(const char *name, StringBuffer &out) const {
    if (!isValid() || !m_attrs) {
        // The output is cleared so that a caller who ignores the result does not read a value left
        // from an earlier call.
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
    if (!isValid() || index < 0 || static_cast<uint32_t>(index) >= m_children.size()) return nullptr;
    return m_children[static_cast<uint32_t>(index)];
}

int TreeNode::getNumChildren() const {
    return isValid() ? static_cast<int>(m_children.size()) : 0;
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
        // n counts down on matching children alone, because the tag is tested first. With children
        // a, b, a and n = 1, the first a lowers n to 0 and the second is returned as index 2. A
        // negative n finds nothing.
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

// Without a pair the tag alone decides; with one, the child must also have that attribute pair.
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
    // The tag is compared exactly here, so "*:name" does not act as a wildcard as it does in the
    // two other searches.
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
    // An XML declaration must begin with its version, so a missing one is added before the
    // encoding. A null name leaves the declaration without an encoding.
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

// Lowers both counts and deletes nothing. A count already at zero stays there and makes the result
// false, while the other is still lowered.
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

// Collects the bytes of this node and its descendants, level by level, into one buffer. On false,
// the buffer keeps what was added before the failure.
bool TreeNode::accumulateBase64Content(DataBuffer &out, const ExtPtrArray *parts) const {
    if (!isValid()) return false;
    NodeQueue queue;
    for (const TreeNode *n = this; n; n = queue.pop()) {
        if (n->hasContent()) {
            const char *c = n->contentData();
            const uint32_t size = n->contentSize();
            // Short content with src="ext" is an index into parts: "3" adds the element at 3. An
            // index that yields no part is passed over. Without parts, the same text is decoded as
            // Base64.
            if (size <= 7 && parts && n->hasAttrWithValue("src", "ext")) {
                const DataBuffer *part = static_cast<const DataBuffer *>(parts->elementAt(parseDecimalInt(c)));
                if (part && !out.appendDb(*part)) return false;
            } else {
                uint32_t len = 0;
                uint8_t *bytes = decodeBase64Raw(c, size, &len);
                bool ok = !bytes || out.append(bytes, len);
                deleteArray(bytes);
                // A long text that is not Base64 is passed over; a short one fails the walk.
                if (!ok || (!bytes && size <= 7)) return false;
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
