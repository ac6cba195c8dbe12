// Loading XML files and saving documents to files.
#include <cstring>

#include "sdk/codecs/encconvert.h"
#include "sdk/core/files.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/doc/docfile.h"
#include "sdk/doc/lightmethod.h"

namespace sarvik {

namespace {

// The encoding the declaration names, when there is one in the first bytes.
bool declaredEncoding(const DataBuffer &text, StringBuffer &out) {
    StringBuffer head;
    head.appendN(text.getData(), text.getSize() < 512 ? text.getSize() : 512);
    if (!head.beginsWith("<?xml")) return false;
    head.chopAtFirstChar('>');
    const char *enc = head.findSubstr("encoding");
    const char *quote = enc ? std::strpbrk(enc, "\"'") : nullptr;
    const char *end = quote ? std::strchr(quote + 1, *quote) : nullptr;
    if (!end) return false;
    out.appendN(quote + 1, static_cast<size_t>(end - quote - 1));
    return true;
}

bool isUtf8Name(const StringBuffer &name) {
    return name.equalsIgnoreCase("utf-8") || name.equalsIgnoreCase("utf8") || name.equalsIgnoreCase("us-ascii");
}

} // namespace

TreeNode *TreeNode::parseXmlFile(const char *path, LogBase *log, bool autoTrim, bool replaceExisting,
                                 bool lowercaseNames) {
    LogNull quiet;
    LogBase &l = log ? *log : quiet;
    DataBuffer bytes;
    if (!readDocumentFile(path, bytes, l)) return nullptr;
    if (bytes.beginsWith("\xEF\xBB\xBF", 3)) bytes.removeFirst(3);
    StringBuffer encoding;
    bool foreign = bytes.beginsWith("\xFF\xFE", 2) || bytes.beginsWith("\xFE\xFF", 2) ||
                   (bytes.getSize() >= 2 && (bytes.byteAt(0) == 0 || bytes.byteAt(1) == 0)) ||
                   (declaredEncoding(bytes, encoding) && !isUtf8Name(encoding));
    if (foreign) {
        l.logError("This XML file's encoding needs the charset converter.");
        l.logDataSb("encoding", encoding);
        return nullptr;
    }
    return parseXmlBytes(reinterpret_cast<const char *>(bytes.getData()), bytes.getSize(), autoTrim, replaceExisting,
                         lowercaseNames);
}

bool ClsXml::loadXmlFile(const char *path, bool autoTrim, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer p(path);
    p.trimWhitespace();
    TreeNode *root = TreeNode::parseXmlFile(p.getString(), &log, autoTrim, false, false);
    if (!root) return false;
    adoptDocumentOf(root);
    return true;
}

bool ClsXml::LoadXmlFile2(XString &path, bool autoTrim) {
    LightMethod method(this, "LoadXmlFile2");
    bool ok = assertValidTree(getLog());
    if (ok) {
        getLog().logData("path", path.getUtf8());
        ok = loadXmlFile(path.getUtf8(), autoTrim, getLog());
    }
    logSuccessFailure(ok);
    return ok;
}

bool ClsXml::SaveXml(XString &path) {
    LightMethod method(this, "SaveXml");
    return assertValidTree(getLog()) && saveXmlToFile(path, getLog());
}

bool ClsXml::saveXmlToFile(XString &path, LogBase &log) {
    CritSecExitor lock(this);
    if (!checkTree()) return false;
    CritSecExitor documentLock(docLock());
    StringBuffer p(path.getUtf8());
    p.trimWhitespace();
    StringBuffer encoding;
    if (!m_current->getDocEncoding(encoding)) {
        m_current->setDocEncoding("utf-8");
        encoding.append("utf-8");
    }
    bool utf8 = encoding.equalsIgnoreCase("utf-8");
    StringBuffer text;
    if (utf8 && m_current->getEmitBom() && !text.append("\xEF\xBB\xBF")) return false;
    if (!m_current->serialize(m_current->getEmitCompact(), text, 0, 0, !m_emitXmlDeclaration)) return false;
    if (utf8) return writeFileUtf8(p.getString(), text.getString(), text.getSize(), &log);
    // Another declared encoding: the text is converted to it, the target's byte-order mark first
    // when one is wanted and the target has one.
    EncodingConvert conv;
    DataBuffer bytes;
    const auto *src = reinterpret_cast<const uint8_t *>(text.getString());
    if (m_current->getEmitBom())
        conv.convertToCharsetWithPreamble(65001, encoding, src, text.getSize(), bytes, log);
    else
        conv.convertToCharset(65001, encoding, src, text.getSize(), bytes, log);
    return writeFileUtf8(p.getString(), bytes.getData(), bytes.getSize(), &log);
}

} // namespace sarvik
