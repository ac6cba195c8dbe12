// The in-memory XML document: element nodes (TreeNode), the document record that owns every node
// of one tree and its lock (TreeInfo), and the flat ordered attribute list (AttributeSet).
// There is one node kind, the element. Content is kept in its escaped form (as it stood between
// the tags) or raw for CDATA; attribute values are kept decoded. Comments are not kept; the XML
// declaration, DOCTYPE and processing instructions belong to the document record.
// Every walk over a tree is iterative, so hostile nesting cannot exhaust the stack.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class TreeInfo;

// An attribute name and the value it must have, as a search criterion.
struct AttrPair {
    const char *key;
    const char *value;
};

class AttributeSet : public SarvikObject {
public:
    AttributeSet();
    ~AttributeSet() override;
    AttributeSet(const AttributeSet &) = delete;
    AttributeSet &operator=(const AttributeSet &) = delete;

    static AttributeSet *createNewObject();

    void setReplaceExisting(uint8_t on) { m_replaceExisting = on; }
    void setLowercaseNames(uint8_t on) { m_lowercaseNames = on; }

    bool addAttributeSb(StringBuffer &name, const char *value, uint32_t valueLen);
    bool addAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen);
    bool getAttributeValue(const char *name, StringBuffer &out) const;
    bool hasAttribute(const char *name) const;
    bool hasAttrWithValue(const char *name, const char *value) const;
    bool matchAttribute(const char *name, bool caseSensitive, const char *valuePattern) const;
    bool removeFirst(const char *name);
    bool removeAll(const char *name);
    int getNumAttributes() const { return m_fields.getSize() / kFields; }
    // The name and value of the attribute at index (pointers into the set, not NUL-terminated).
    bool attributeAt(int index, const char **name, uint32_t *nameLen, const char **value, uint32_t *valueLen) const;

    bool serialize(StringBuffer &out) const;
    static bool appendEscapedValue(StringBuffer &out, const char *value, uint32_t length);

private:
    int findFirst(const char *name, uint32_t nameLen, uint32_t *offset) const;

    static constexpr int kFields = 3; // offset in m_text, name length, value length

    uint8_t m_replaceExisting;
    uint8_t m_lowercaseNames;
    // Held by value: an element's attributes then cost one allocation besides the length pairs.
    ExtIntArray m_fields; // kFields values per attribute
    StringBuffer m_text;  // names and values back to back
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

    TreeNode();
    // Stores a tag that is already clean; origLen is the length before cleaning, which decides
    // between the inline bytes and the heap.
    bool storeTag(const char *clean, uint32_t n, uint32_t origLen);
    void freeTag();
    bool ensureContent();
    bool ensureAttrs(bool replaceExisting, bool lowercaseNames);
    void setSubtreeDocument(TreeInfo *doc);
    template <typename Pred> TreeNode *searchBreadthFirst(const TreeNode *after, Pred pred);

    StringBuffer *m_content;
    TreeInfo *m_doc;
    union {
        char inl[16];
        char *heap;
    } m_tag;
    uint8_t m_tagInline;
    uint8_t m_cdata;
    int32_t m_refCount;
    AttributeSet *m_attrs;
    ExtPtrArray *m_children;
    TreeNode *m_parent;
    TreeNode *m_next;
    TreeNode *m_prev;
    uint8_t m_validity;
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
};

} // namespace sarvik
