// Loading XML files and saving documents to files.
#include "sdk/codecs/encconvert.h"
#include "sdk/core/files.h"
#include "sdk/core/lightmethod.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"

namespace sarvik {

// Loads the bytes, turns them into UTF-8 and only then parses, because parseXmlBytes is given no
// encoding. Null means that reading, conversion or parsing failed.
TreeNode *TreeNode::parseXmlFile(const char *path, LogBase *log, bool autoTrim, bool replaceExisting,
                                 bool lowercaseNames) {
    // Takes the place of a null log, so the calls below can use a reference.
    LogNull quiet;
    LogBase &l = log ? *log : quiet;
    DataBuffer bytes;
    if (!bytes.loadFile(path, &l) || !bytes.convertXmlToUtf8(l)) return nullptr;
    return parseXmlBytes(reinterpret_cast<const char *>(bytes.getData()), bytes.getSize(), autoTrim, replaceExisting,
                         lowercaseNames);
}

bool ClsXml::loadXmlFile(const char *path, bool autoTrim, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer p(path);
    p.trimWhitespace();
    // The new tree is parsed apart from the current one, so a failed load leaves the present
    // document in place.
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
    // The object's own lock comes first: checkTree has to confirm the tree before the lock of its
    // document is taken.
    CritSecExitor lock(this);
    if (!checkTree()) return false;
    CritSecExitor documentLock(docLock());
    StringBuffer p(path.getUtf8());
    p.trimWhitespace();
    StringBuffer encoding;
    // A document without a declared encoding gets utf-8 written into it, so saving can change the
    // tree. The local copy is set as well, since it picks the way of writing below.
    if (!m_current->getDocEncoding(encoding)) {
        m_current->setDocEncoding("utf-8");
        if (!encoding.append("utf-8")) return false;
    }
    bool utf8 = encoding.equalsIgnoreCase("utf-8");
    StringBuffer text;
    // These three bytes are the UTF-8 byte-order mark, which has to precede the serialized text.
    if (utf8 && m_current->getEmitBom() && !text.append("\xEF\xBB\xBF")) return false;
    if (!m_current->serialize(m_current->getEmitCompact(), text, 0, 0, !m_emitXmlDeclaration)) return false;
    if (utf8) return writeFileUtf8(p.getString(), text.getString(), text.getSize(), &log);
    // Another declared encoding: the text is converted to it, the target's byte-order mark first
    // when one is wanted and the target has one.
    EncodingConvert conv;
    DataBuffer bytes;
    const auto *src = reinterpret_cast<const uint8_t *>(text.getString());
    // 65001 is the code page number of UTF-8, the encoding that text is in.
    if (m_current->getEmitBom())
        conv.convertToCharsetWithPreamble(65001, encoding, src, text.getSize(), bytes, log);
    else
        conv.convertToCharset(65001, encoding, src, text.getSize(), bytes, log);
    return writeFileUtf8(p.getString(), bytes.getData(), bytes.getSize(), &log);
}

} // namespace sarvik
