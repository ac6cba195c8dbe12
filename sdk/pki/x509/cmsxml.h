// Helpers the CMS readers and the algorithm identifiers share to walk the ASN.1 XML form of a
// message: a holder that releases the XML objects handed out by ClsXml, and quiet path look-ups.
#pragma once

#include <cstdint>

namespace sarvik {

class ClsXml;
class DataBuffer;
class StringBuffer;
class XString;

// Releases the reference of a ClsXml that ClsXml handed out (GetSelf, childAt, ...).
class CmsXmlRef {
public:
    explicit CmsXmlRef(ClsXml *xml) : m_xml(xml) {}
    ~CmsXmlRef();
    CmsXmlRef(const CmsXmlRef &) = delete;
    CmsXmlRef &operator=(const CmsXmlRef &) = delete;

    ClsXml *get() const { return m_xml; }
    ClsXml *operator->() const { return m_xml; }
    explicit operator bool() const { return m_xml != nullptr; }

private:
    ClsXml *m_xml;
};

// The result of a path ending in a return command ("*" content, "(name)" attribute, "$" move),
// without log lines; out is replaced. False when the path does not resolve.
bool cmsPathText(ClsXml &xml, const char *path, XString &out);
bool cmsPathText(ClsXml &xml, const char *path, StringBuffer &out);
// Appends the bytes of a Base64 text (lenient: line breaks and spaces are skipped).
bool appendBase64Decoded(const char *text, uint32_t n, DataBuffer &out);

} // namespace sarvik
