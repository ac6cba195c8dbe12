// The in-memory XML document: element nodes (TreeNode), the document record that owns every node
// of one tree and its lock (TreeInfo), and the flat ordered attribute list (AttributeSet).
// There is one node kind, the element. Content is kept in its escaped form (as it stood between
// the tags) or raw for CDATA; attribute values are kept decoded. Comments are not kept; the XML
// declaration, DOCTYPE and processing instructions belong to the document record.
// Every walk over a tree is iterative, so hostile nesting cannot exhaust the stack.
// A parsed document keeps its nodes, their texts and arrays in the blocks of a TreeStore; what the
// API changes afterwards moves to the heap piece by piece.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "sdk/core/bytearray.h"
#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class TreeInfo;

// Only the parser carves from a store, before the document is handed out; later changes to the
// tree allocate on the heap. A subtree detached into a document of its own keeps its nodes where
// they are, so the documents that share the store count their references and the last one frees it.
class TreeStore {
public:
    // A store whose first block suits a text of textLength bytes; null when it cannot be had.
    static TreeStore *createForText(size_t textLength);

    // n bytes aligned for any node or array; null when no block can be had.
    void *carve(size_t n) {
        n = (n + 7) & ~size_t(7);
        if (n <= static_cast<size_t>(m_limit - m_next)) {
            void *p = m_next;
            m_next += n;
            return p;
        }
        return carveFromNewBlock(n);
    }
    // A NUL-terminated copy of n bytes; null when no block can be had.
    char *copyText(const char *text, uint32_t n);

    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference and frees every block with the last.
    void release();

private:
    struct Block {
        Block *next;
    };

    TreeStore() = default;
    ~TreeStore();
    void *carveFromNewBlock(size_t n);

    Block *m_blocks = nullptr;
    char *m_next = nullptr;
    char *m_limit = nullptr;
    size_t m_blockSize = 0;
    std::atomic<int32_t> m_refs{1};
};

// Copies n bytes; the short runs that names and texts usually are go without a library call.
inline void copyBytes(void *to, const void *from, size_t n) {
    auto *d = static_cast<char *>(to);
    const auto *s = static_cast<const char *>(from);
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, s, 8);
        std::memcpy(&tail, s + n - 8, 8);
        std::memcpy(d, &head, 8);
        std::memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, s, 4);
        std::memcpy(&tail, s + n - 4, 4);
        std::memcpy(d, &head, 4);
        std::memcpy(d + n - 4, &tail, 4);
    } else if (n > 0) {
        const char a = s[0], b = s[n / 2], c = s[n - 1];
        d[0] = a;
        d[n / 2] = b;
        d[n - 1] = c;
    }
}

// Grows or creates the heap storage of a StoreArray so that it holds need items of elemSize bytes,
// copying the size items there are (from a block or the old heap storage); false when it cannot.
bool storeArrayReserve(void **items, uint32_t *capacity, uint32_t size, uint64_t need, size_t elemSize);
void storeArrayFree(void *items);

// A packed array of trivially copyable items. Its capacity is 0 while the items lie in a store's
// block: they are read, changed and shrunk in place there, and copied to the heap before it grows.
template <typename T> class StoreArray {
public:
    StoreArray() = default;
    ~StoreArray() { clear(); }
    StoreArray(const StoreArray &) = delete;
    StoreArray &operator=(const StoreArray &) = delete;

    uint32_t size() const { return m_size; }
    T *data() const { return m_items; }
    T &operator[](uint32_t i) const { return m_items[i]; }

    // Takes n items carved from a store (any heap storage is freed first).
    void adopt(T *items, uint32_t n) {
        clear();
        m_items = n ? items : nullptr;
        m_size = n;
    }
    // Copies the items into a store; null when there are none or no block can be had.
    T *copyInto(TreeStore &store) const {
        if (!m_size) return nullptr;
        T *p = static_cast<T *>(store.carve(static_cast<size_t>(m_size) * sizeof(T)));
        if (p) copyBytes(p, m_items, static_cast<size_t>(m_size) * sizeof(T));
        return p;
    }
    [[nodiscard]] bool insertAt(uint32_t at, const T *items, uint32_t n) {
        if (n == 0) return true;
        if (m_size + uint64_t(n) > m_capacity && !storeArrayReserve(reinterpret_cast<void **>(&m_items), &m_capacity,
                                                                    m_size, m_size + uint64_t(n), sizeof(T)))
            return false;
        if (at > m_size) at = m_size;
        if (at < m_size) std::memmove(m_items + at + n, m_items + at, static_cast<size_t>(m_size - at) * sizeof(T));
        copyBytes(m_items + at, items, static_cast<size_t>(n) * sizeof(T));
        m_size += n;
        return true;
    }
    [[nodiscard]] bool append(const T *items, uint32_t n) { return insertAt(m_size, items, n); }
    [[nodiscard]] bool push(T item) {
        if (m_size < m_capacity) {
            m_items[m_size++] = item;
            return true;
        }
        return insertAt(m_size, &item, 1);
    }
    void removeAt(uint32_t at, uint32_t n) {
        if (at >= m_size) return;
        if (n > m_size - at) n = m_size - at;
        std::memmove(m_items + at, m_items + at + n, static_cast<size_t>(m_size - at - n) * sizeof(T));
        m_size -= n;
    }
    void shrinkTo(uint32_t n) {
        if (n < m_size) m_size = n;
    }
    // Frees the heap storage, if any; the array is empty.
    void clear() {
        if (m_capacity) storeArrayFree(m_items);
        m_items = nullptr;
        m_size = m_capacity = 0;
    }

private:
    T *m_items = nullptr;
    uint32_t m_size = 0;
    uint32_t m_capacity = 0;
};

// An attribute name and the value it must have, as a search criterion.
struct AttrPair {
    const char *key;
    const char *value;
};

class AttributeSet : public SarvikObject {
public:
    AttributeSet() : m_replaceExisting(0), m_lowercaseNames(0), m_inStore(0) {}
    ~AttributeSet() override;
    AttributeSet(const AttributeSet &) = delete;
    AttributeSet &operator=(const AttributeSet &) = delete;

    static AttributeSet *createNewObject();

    void setReplaceExisting(uint8_t on) { m_replaceExisting = on; }
    void setLowercaseNames(uint8_t on) { m_lowercaseNames = on; }

    bool addAttributeSb(StringBuffer &name, const char *value, uint32_t valueLen);
    // Appends name and value as they are, whatever the flags say.
    bool appendAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen);
    bool addAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen);
    bool getAttributeValue(const char *name, StringBuffer &out) const;
    bool hasAttribute(const char *name) const;
    bool hasAttrWithValue(const char *name, const char *value) const;
    bool matchAttribute(const char *name, bool caseSensitive, const char *valuePattern) const;
    bool removeFirst(const char *name);
    bool removeAll(const char *name);
    // An attribute's place in the order of names (scratch for keepLastOfEachName).
    struct NameOrder {
        uint64_t prefix; // the name's first 8 bytes, big-endian
        uint32_t index;
    };
    // Of the attributes that share a name keeps only the last, where it stands: the list that adding
    // them one by one with replaceExisting gives, in time n log n rather than n squared. order is
    // scratch space a caller may reuse. False only when memory runs out (the set is unchanged).
    [[nodiscard]] bool keepLastOfEachName(StoreArray<NameOrder> &order);
    int getNumAttributes() const { return static_cast<int>(m_fields.size() / kFields); }
    // The name and value of the attribute at index (pointers into the set, not NUL-terminated).
    bool attributeAt(int index, const char **name, uint32_t *nameLen, const char **value, uint32_t *valueLen) const;

    bool serialize(StringBuffer &out) const;
    // Cleans a name with the tag rule (letters, digits, ':', '!', '-', '.', '_' and bytes of 0x80
    // and above stay) and puts "A" before one that then begins with a digit, '-' or '.'; an empty
    // result cannot be added. False only when memory runs out.
    [[nodiscard]] static bool cleanName(StringBuffer &name);
    static bool appendEscapedValue(StringBuffer &out, const char *value, uint32_t length);

    // A copy of the set carved from a store (flags, names and values); null when no block can be had.
    AttributeSet *copyInto(TreeStore &store) const;
    // Deletes a set made by createNewObject or copyInto.
    static void destroy(AttributeSet *set);
    // Removes every attribute; the storage stays for the next ones.
    void clear();

private:
    friend class XmlScanner;

    // A set in one piece carved from a store, its arrays of fieldCount values and textLength bytes
    // still to be filled; null when no block can be had.
    static AttributeSet *carveInStore(TreeStore &store, uint32_t fieldCount, uint32_t textLength) {
        const size_t head = (sizeof(AttributeSet) + 7) & ~size_t(7);
        void *p = store.carve(head + static_cast<size_t>(fieldCount) * sizeof(uint32_t) + textLength);
        if (!p) return nullptr;
        AttributeSet *set = new (p) AttributeSet();
        set->m_inStore = 1;
        auto *fields = reinterpret_cast<uint32_t *>(static_cast<char *>(p) + head);
        set->m_fields.adopt(fields, fieldCount);
        set->m_text.adopt(reinterpret_cast<char *>(fields + fieldCount), textLength);
        return set;
    }
    int findFirst(const char *name, uint32_t nameLen, uint32_t *offset) const;

    static constexpr uint32_t kFields = 3; // offset in m_text, name length, value length

    uint8_t m_replaceExisting;
    uint8_t m_lowercaseNames;
    uint8_t m_inStore;             // the object itself lies in a store's block
    StoreArray<uint32_t> m_fields; // kFields values per attribute
    StoreArray<char> m_text;       // names and values back to back
};

class TreeNode : public SarvikObject {
public:
    static constexpr uint8_t kAlive = 0xCE;
    static constexpr uint8_t kDead = 0x31;

    ~TreeNode() override;
    TreeNode(const TreeNode &) = delete;
    TreeNode &operator=(const TreeNode &) = delete;

    bool isValid() const { return m_validity == kAlive; }

    // ---- creation and structure ----
    static TreeNode *createNewObject();
    static TreeNode *createRoot(const char *tag);
    static TreeNode *createRootWithContent(const char *tag, const char *content);
    static TreeNode *createChildNode(TreeNode *parent, const char *tag);
    static TreeNode *createChild(TreeNode *parent, const char *tagText, const char *content);
    static TreeNode *createChildPositioned(TreeNode *parent, const char *anchorAndTag, const char *content);
    bool insertChild(int index, TreeNode *node, int refDelta);
    bool appendChild(TreeNode *node, int refDelta);
    TreeInfo *removeFromTree(bool deleteOldIfUnreferenced);

    // ---- tag ----
    // Cleans the text with the tag rule and stores it; false, the tag unchanged, when nothing is
    // left or what is left begins with '!' (neither reads back as itself once written).
    bool setTag(const char *text);
    const char *getTag() const;
    bool tagEquals(const char *name) const;
    bool tagMatches(const char *name, bool caseInsensitive) const;

    // ---- content ----
    bool setContent(const char *text);
    bool appendDecodedContent(StringBuffer &out) const;
    bool appendRawContent(StringBuffer &out) const;
    const char *getContentPtr() const;
    const char *getContentStr() const;
    bool hasContent() const;
    bool takeContent(StringBuffer &out);
    int getContentInt() const;
    bool contentEquals(const char *text, bool caseSensitive) const;
    bool contentMatches(const char *pattern, bool caseSensitive) const;
    void setCdata(bool on);
    bool isCdata() const { return m_cdata != 0; }

    // ---- attributes ----
    bool addAttribute(StringBuffer &name, const char *value, uint32_t valueLen, bool replaceExisting,
                      bool lowercaseNames);
    // Replaces every attribute of the name, cleaned as addAttribute cleans it; false for a name with
    // nothing left.
    bool updateAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen, bool replaceExisting,
                         bool lowercaseNames);
    bool getAttrValue(const char *name, StringBuffer &out) const;
    bool hasAttrWithValue(const char *name, const char *value) const;
    bool hasAttrPair(const AttrPair &pair) const { return hasAttrWithValue(pair.key, pair.value); }
    bool removeAttribute(const char *name);
    const AttributeSet *attributes() const { return isValid() ? m_attrs : nullptr; }

    // ---- navigation among the direct children ----
    TreeNode *getParent() const { return isValid() ? m_parent : nullptr; }
    TreeNode *getNextSibling() const { return isValid() ? m_next : nullptr; }
    TreeNode *getPrevSibling() const { return isValid() ? m_prev : nullptr; }
    TreeNode *getFirstChild() const { return getChild(0); }
    TreeNode *getChild(int index) const;
    int getNumChildren() const;
    TreeNode *getRoot() const;
    TreeInfo *getDocument() const { return isValid() ? m_doc : nullptr; }
    TreeNode *getNthChildWithTag(int n, const char *name) const;
    int indexOfNthChildWithTag(int n, const char *name) const;
    int numChildrenHavingTag(const char *name) const;
    bool hasChildWithTag(const char *name) const;
    TreeNode *findChildWithTag(const char *name, const AttrPair *pair) const;
    TreeNode *findChildWithAttr(const char *name, const char *attrName, const char *valuePattern) const;
    TreeNode *findChildWithContent(int n, const char *text) const;

    // ---- breadth-first searches of the subtree, this node first ----
    TreeNode *searchForTag(const TreeNode *after, const char *name);
    TreeNode *searchForContent(const TreeNode *after, const char *tag, const char *pattern);
    TreeNode *searchForAttribute(const TreeNode *after, const char *tag, const char *attrName, bool caseSensitive,
                                 const char *valuePattern);

    // ---- document settings ----
    bool getEmitBom() const;
    void setEmitBom(bool on);
    bool getEmitCompact() const;
    void setEmitCompact(bool on);
    bool getDocEncoding(StringBuffer &out) const;
    bool getDocStandalone(StringBuffer &out) const;
    void setDocEncoding(const char *name);
    void ensureDocEncoding(const char *name);
    int getDocRefCount() const;

    // ---- reference counting (by the XML object) ----
    void incRefCount();
    bool decRefCount();
    int sumRefCounts() const;
    int getRefCount() const { return m_refCount; }

    bool accumulateBase64Content(DataBuffer &out, const ExtPtrArray *parts) const;

    // ---- parsing and writing ----
    static TreeNode *parseXmlString(const StringBuffer &text, LogBase &log, bool autoTrim, bool replaceExisting,
                                    bool lowercaseNames);
    // A file in UTF-8 (a byte-order mark is dropped); null when it cannot be read or is in
    // another encoding, which needs the charset converter.
    static TreeNode *parseXmlFile(const char *path, LogBase *log, bool autoTrim, bool replaceExisting,
                                  bool lowercaseNames);
    static TreeNode *parseXmlBytes(const char *text, uint32_t n, bool autoTrim, bool replaceExisting,
                                   bool lowercaseNames);
    bool serialize(bool compact, StringBuffer &out, int childIndex, int depth, bool suppressDeclaration);

    // Pre-order successor within the subtree of top (null after its last node); no allocation.
    TreeNode *nextInSubtree(const TreeNode *top) const;

private:
    friend class TreeInfo;
    friend class XmlScanner;

    static constexpr uint8_t kTagHeap = 0;
    static constexpr uint8_t kTagInline = 1;
    static constexpr uint8_t kTagInStore = 2;
    static constexpr uint8_t kNodeInStore = 1;  // the node lies in a store's block
    static constexpr uint8_t kContentOwned = 2; // m_content.owned is the content

    TreeNode()
        : m_validity(kAlive), m_tagInline(kTagInline), m_cdata(0), m_storage(0), m_textLen(0), m_refCount(0),
          m_doc(nullptr), m_attrs(nullptr), m_parent(nullptr), m_next(nullptr), m_prev(nullptr) {
        m_content.parsed = nullptr;
        m_tag.inl[0] = 0;
    }
    // Deletes a node made by createNewObject or carved from a store; its children stay.
    static void destroy(TreeNode *node);
    // Deletes the node and its whole subtree, bottom-up through the children arrays, without
    // allocating.
    static void destroySubtree(TreeNode *top);
    // Stores a tag that is already clean; origLen is the length before cleaning, which decides
    // between the inline bytes and elsewhere (the store when one is given, else the heap).
    bool storeTag(const char *clean, uint32_t n, uint32_t origLen, TreeStore *store) {
        if (origLen >= sizeof(m_tag.inl)) return storeLongTag(clean, n, store);
        freeTag();
        copyBytes(m_tag.inl, clean, n);
        m_tag.inl[n] = 0;
        return true;
    }
    bool storeLongTag(const char *clean, uint32_t n, TreeStore *store);
    void freeTag() {
        if (m_tagInline == kTagHeap) deleteArray(m_tag.heap);
        m_tagInline = kTagInline;
        m_tag.inl[0] = 0;
    }
    // The content as stored (null when there is none) and its length.
    const char *contentData() const { return ownedContent() ? m_content.owned->getString() : m_content.parsed; }
    uint32_t contentSize() const { return ownedContent() ? m_content.owned->getSize() : m_textLen; }
    StringBuffer *ownedContent() const { return (m_storage & kContentOwned) ? m_content.owned : nullptr; }
    // Gives the node a heap buffer of its own for its content (a copy of what it had, or empty),
    // the form every change of the content works on.
    bool ownContent();
    void dropContent();
    bool ensureAttrs(bool replaceExisting, bool lowercaseNames);
    void setSubtreeDocument(TreeInfo *doc);
    template <typename Pred> TreeNode *searchBreadthFirst(const TreeNode *after, Pred pred);

    uint8_t m_validity;
    uint8_t m_tagInline; // kTagHeap, kTagInline or kTagInStore
    uint8_t m_cdata;
    uint8_t m_storage;  // kNodeInStore, kContentOwned
    uint32_t m_textLen; // the length of m_content.parsed
    int32_t m_refCount;
    union {
        StringBuffer *owned; // content set or changed since the parse
        char *parsed;        // content as the parser stored it, in the store
    } m_content;             // null: no content
    TreeInfo *m_doc;
    union {
        char inl[16];
        char *heap;
    } m_tag;
    AttributeSet *m_attrs;
    StoreArray<TreeNode *> m_children;
    TreeNode *m_parent;
    TreeNode *m_next;
    TreeNode *m_prev;
};

// The nodes one call's path walk created. Unless the call keeps them (it succeeded), they are removed
// again when this goes, so that a refused call leaves the document as it was.
class CreatedNodes {
public:
    CreatedNodes() = default;
    ~CreatedNodes();
    CreatedNodes(const CreatedNodes &) = delete;
    CreatedNodes &operator=(const CreatedNodes &) = delete;

    // False when memory runs out: the node is then removed at once.
    [[nodiscard]] bool add(TreeNode *node);
    void keep() { m_nodes.shrinkTo(0); }

private:
    static void discard(TreeNode *node);

    StoreArray<TreeNode *> m_nodes;
};

class TreeInfo : public SarvikObject, public SarvikCritSec {
public:
    static constexpr uint8_t kAlive = 0xCE;
    static constexpr uint8_t kDead = 0x31;

    TreeInfo();
    ~TreeInfo() override;

    static TreeInfo *createNewObject();
    bool isValid() const { return m_validity == kAlive; }

    bool writeStylesheetPis(StringBuffer &out) const;

    uint8_t m_validity;
    uint8_t m_emitBom;
    uint8_t m_emitCompact;
    TreeNode *m_root;
    AttributeSet m_declaration;
    ExtPtrArraySb m_stylesheets;
    StringBuffer m_instructions;
    StringBuffer m_doctype;
    int32_t m_refCount;
    TreeStore *m_store; // the parsed nodes' blocks, shared with the documents detached from this one
};

} // namespace sarvik
