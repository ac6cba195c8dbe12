// ClsXml: the XML object. It designates one node (its current node) of one document, loads and
// writes documents, walks paths, reads and changes tags, content and attributes, and hands out
// further objects on other nodes of the same document. A document lives as long as any object
// designates one of its nodes. Certificates, keys and signed messages keep their ASN.1 in it.
#pragma once

#include <cstdint>

#include "sdk/core/clsbase.h"
#include "sdk/doc/xmltree.h"

namespace sarvik {

class XString;

class ClsXml : public ClsBase {
public:
    static constexpr uint32_t kMagic = 0x11bbdce9;
    static constexpr int kClassId = 25;

    static ClsXml *createNewObject();
    ClsXml *createForNode(TreeNode *node);
    ~ClsXml() override;

    bool Clear();
    void setEmitXmlDeclaration(bool on);
    void put_I(int i) { m_i = i; }
    TreeNode *currentNode() const { return m_current; }

    // ---- moving the object ----
    bool GetChild2(int index);
    bool moveToChild(int index);
    bool FirstChild2();
    bool NextSibling2();
    bool GetParent2();
    bool moveToParent();
    void GetRoot2();
    bool moveToChildByTagOrPath(const char *tagOrPath);
    bool SearchForContent2(ClsXml *after, XString &tag, XString &pattern);

    // ---- new objects (one reference for the caller) ----
    ClsXml *GetChild(int index);
    ClsXml *childAt(int index);
    ClsXml *FirstChild();
    ClsXml *GetSelf();
    ClsXml *getChildWithTag(const char *tagOrPath);
    ClsXml *findChildWithTag(const char *tagOrPath) { return getChildWithTag(tagOrPath); }
    ClsXml *getChildWithAttr(const char *tagPath, const char *attrName, const char *valuePattern);
    ClsXml *searchForTag(ClsXml *after, const char *tag);
    ClsXml *appendNewChild(const char *tagOrPath, const char *content, LogBase &log);

    // ---- creating children ----
    // Null, and nothing created (the path's missing elements neither), when the path does not
    // resolve or the tag cannot be set (TreeNode::setTag).
    TreeNode *appendNewChildNode(const char *tagOrPath, const char *content, LogBase &log);
    bool appendNewChild2(const char *tagOrPath, const char *content);

    // ---- tag and content of the current node ----
    const char *getTag();
    bool setTag(const char *name);
    bool tagEquals(const char *name);
    bool tagMatches(const char *name, bool caseInsensitive);
    bool getContentSb(StringBuffer &out);
    bool appendContentSb(StringBuffer &out);
    bool getContentXs(XString &out);
    const char *getContentRaw();
    const char *getContentPtr();
    int getContentInt();
    // The length of the content as stored (0 when there is none).
    int getContentLength();
    bool setContent(const char *text);
    bool setCdata(bool on);
    bool contentEquals(const char *text);

    // ---- attributes of the current node ----
    // addAttribute, updateAttribute and updateAttrAtPath clean a name as the parser cleans what it
    // reads (AttributeSet::cleanName), so a name cannot carry markup; an empty name, or one with
    // nothing left, is refused (false, logged) and the document, path included, is left as it was.
    bool addAttribute(const char *name, const char *value);
    bool updateAttribute(const char *name, const char *value);
    bool updateAttributeInt(const char *name, int value);
    bool removeAttribute(const char *name);
    bool getAttrValue(const char *name, StringBuffer &out);
    int getAttrValueInt(const char *name);
    bool hasAttrWithValue(const char *name, const char *value);

    // ---- children of the current node ----
    int get_NumChildren();
    bool hasChildWithTag(const char *tag);
    int numChildrenHavingTag(const char *tagPath);
    const char *getChildTagByIndex(int index);
    const char *getChildContentRawByIndex(int index);
    bool getChildAttrValue(const char *tag, const char *attrName, StringBuffer &out);
    bool childContentEquals(const char *tag, const char *text);
    bool takeChildContent(const char *tag, StringBuffer &out);
    // Replaces out with the content as stored of the first child with the tag; false when there is
    // none. Unlike takeChildContent the child keeps its content.
    bool getChildContentRaw(const char *tag, StringBuffer &out);
    bool getChildContentByPath(const char *path, StringBuffer &out, bool append);
    bool updateChildContent(const char *path, const char *content);
    bool updateAttrAtPath(const char *path, bool createMissing, const char *attrName, const char *value, LogBase &log);
    bool updateAttrAtPathNoLog(const char *path, bool createMissing, const char *attrName, const char *value);
    bool accumulateBase64Content(DataBuffer &out, const ExtPtrArray *parts);

    // ---- paths ----
    // A creating walk that fails leaves the document as it was.
    TreeNode *navigatePath(const char *path, bool lastPartIsCommand, bool createMissing, StringBuffer &command,
                           LogBase &log);
    bool sarvikPath(const char *path, XString &out, LogBase &log);
    bool SarvikPath(const char *path, XString &out);
    TreeNode *splitTagPath(TreeNode *node, StringBuffer &tagPath, StringBuffer &lastTag, LogBase &log);
    TreeNode *findChildByTagOrPath(const char *tagOrPath, LogBase &log);

    // ---- whole documents ----
    bool loadXml(const StringBuffer &xmlOrPath, bool autoTrim, LogBase &log);
    bool loadXmlFile(const char *path, bool autoTrim, LogBase &log);
    bool LoadXmlFile2(XString &path, bool autoTrim);
    bool GetXml(XString &out);
    bool getAsString(XString &out) override;
    bool getXmlSb(bool compact, StringBuffer &out, LogBase &log);
    bool SaveXml(XString &path);
    bool saveXmlToFile(XString &path, LogBase &log);
    void RemoveFromTree();

private:
    ClsXml();

    bool isAlive() const { return m_magic == kMagic; }
    // The checks every operation makes: false when there is no usable current node; an invalid
    // one is replaced by a fresh document (root "rroot" after a logged check, "rRoot" otherwise).
    bool assertValidTree(LogBase &log);
    bool checkTree();
    void replaceInvalidTree(const char *rootTag);
    SarvikCritSec *docLock() const;
    void releaseTree();
    bool newDocument(const char *rootTag);
    bool moveTo(TreeNode *node);
    void adoptDocumentOf(TreeNode *root);
    ClsXml *objectFor(TreeNode *node);
    TreeNode *afterNode(ClsXml *after) const;
    // navigatePath, with the elements a creating walk made added to created: the caller keeps them
    // once its whole call succeeded.
    TreeNode *walkPath(const char *path, bool lastPartIsCommand, bool createMissing, StringBuffer &command,
                       CreatedNodes &created, LogBase &log);

    uint32_t m_magic;
    TreeNode *m_current;
    int32_t m_i, m_j, m_k;
    uint8_t m_emitXmlDeclaration;
};

} // namespace sarvik
