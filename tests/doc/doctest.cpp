/*
 * Parses test text into owning pointers and turns documents back into std::string for comparison.
 * Failed parsing gives null, and a failed write gives a marker such as "<emit failed>", which a
 * test sees as a mismatch.
 */
#include "doctest.h"

using namespace sarvik;

namespace doctest {

JsonDocPtr parseJson(const std::string &text, LogBase *log) {
    LogNull quiet;
    JsonDocPtr doc(_svJsonDoc::createNewObject());
    DataBuffer db;
    // Appended by length, so NUL bytes inside the text reach the parser.
    if (!db.append(text.data(), text.size())) return nullptr;
    if (!parseJsonDoc(doc.get(), db, true, nullptr, log ? *log : quiet)) return nullptr;
    return doc;
}

std::string emitJson(const _svJsonObject *obj, bool compact, bool crlf) {
    StringBuffer out;
    JsonEmitOptions opts;
    opts.compact = compact;
    opts.crlf = crlf;
    if (!obj->emit(out, opts)) return "<emit failed>";
    return std::string(out.getString(), out.getSize());
}

void XmlDocDeleter::operator()(TreeNode *root) const {
    // Nodes belong to their document, so the pointer's root is released by deleting that document,
    // and nodes taken from it must not be used afterwards.
    if (root) delete root->getDocument(); // the document deletes every node
}

XmlRootPtr parseXml(const std::string &text, bool autoTrim) {
    StringBuffer sb;
    if (!sb.appendN(text.data(), text.size())) return nullptr;
    LogNull log;
    return XmlRootPtr(TreeNode::parseXmlString(sb, log, autoTrim, false, false));
}

std::string writeXml(TreeNode *node, bool compact, bool suppressDecl) {
    StringBuffer out;
    if (!node->serialize(compact, out, 0, 0, suppressDecl)) return "<serialize failed>";
    return out.getString();
}

std::string contentOf(const TreeNode *n) {
    StringBuffer sb;
    n->appendDecodedContent(sb);
    return sb.getString();
}

} // namespace doctest
