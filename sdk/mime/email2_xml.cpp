// The XML form of an e-mail: each part is a "mime_message" holding its "header" and a "body" whose
// "subpart" elements hold the sub-parts; Base64 and quoted-printable bodies are written encoded,
// others as CDATA (or as Base64 lines when their bytes cannot stand in XML).
#include "sdk/codecs/contentcoding.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"
#include "sdk/mime/mimexml.h"

namespace sarvik {

bool Email2::getBodyForXml(StringBuffer &out, LogBase &) {
    out.clear();
    if (!isValid()) return false;
    ContentCoding cc;
    const uint8_t *p = m_body.getData();
    const uint32_t n = m_body.getSize();
    if (m_transferEncoding.equalsIgnoreCase("quoted-printable")) return cc.encodeQuotedPrintable(p, n, out);
    if (m_transferEncoding.equalsIgnoreCase("base64") || !isXmlText(p, n)) return cc.encodeBase64Lines(p, n, out);
    return out.appendN(p, n);
}

bool Email2::getEmailXml(TreeNode &node, LogBase &log) {
    if (!isValid()) return false;
    LogContextExitor ctx(log, "getEmailXml", log.isVerbose());
    if (!m_header.mimeHeaderToXml(node, getEmailCodePage(), recipientList(kRecipientBcc), log)) return false;
    TreeNode *body = appendXmlChild(node, "body", nullptr);
    if (!body) return false;
    // The tree of a loaded e-mail is at most a few levels deeper than the parser's nesting cap.
    for (int i = 0; i < getNumSubParts(); ++i) {
        Email2 *sub = getSubPart(i);
        if (!sub) continue;
        TreeNode *subpart = appendXmlChild(*body, "subpart", nullptr);
        TreeNode *message = subpart ? appendXmlChild(*subpart, "mime_message", nullptr) : nullptr;
        if (!message || !sub->getEmailXml(*message, log)) return false;
    }
    if (m_body.isEmpty()) return true;
    const bool encoded =
        m_transferEncoding.equalsIgnoreCase("base64") || m_transferEncoding.equalsIgnoreCase("quoted-printable");
    StringBuffer text;
    return getBodyForXml(text, log) && setXmlContent(*body, text.getString(), !encoded);
}

bool Email2::getEmailXmlText(bool withDeclaration, StringBuffer &out, LogBase &log) {
    if (!isValid()) return false;
    MimeXmlDocument doc("mime_message");
    return fixTransferEncodings(log) && doc.root() && getEmailXml(*doc.root(), log) &&
           doc.write(withDeclaration, out, log);
}

} // namespace sarvik
