// The XML form of header fields, header blocks and addresses, and the rules that keep what an
// e-mail carries well-formed as XML 1.0 text (element names from field names, character data).
#pragma once

#include <cstdint>

namespace sarvik {

class ClsXml;
class LogBase;
class StringBuffer;
class TreeNode;

// True when the bytes are well-formed UTF-8 of XML characters only (no control but TAB, CR and
// LF, no surrogate, no U+FFFE or U+FFFF).
bool isXmlText(const uint8_t *bytes, uint32_t n);
// Every byte that cannot stand in XML text, or begins a sequence that cannot, becomes '?'; false
// when memory runs out.
[[nodiscard]] bool makeXmlText(StringBuffer &text);
// An XML document under construction: its root element, then its text.
class MimeXmlDocument {
public:
    explicit MimeXmlDocument(const char *rootTag);
    virtual ~MimeXmlDocument();
    MimeXmlDocument(const MimeXmlDocument &) = delete;
    MimeXmlDocument &operator=(const MimeXmlDocument &) = delete;

    TreeNode *root() const; // null when the document could not be made
    bool write(bool withDeclaration, StringBuffer &out, LogBase &log);

private:
    ClsXml *m_xml;
};

// Sets an element's content as it is (already XML text), as CDATA when asked.
bool setXmlContent(TreeNode &element, const char *content, bool cdata);
// A new child element; the content is made XML text first. Null when it cannot be created.
TreeNode *appendXmlChild(TreeNode &parent, const char *tag, const char *content);

} // namespace sarvik
