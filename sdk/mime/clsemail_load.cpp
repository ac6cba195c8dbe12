// The public e-mail object read from MIME text, its XML form, and the two repairs of trees whose
// related part wraps the alternative or mixed part instead of sitting inside it.
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"

namespace sarvik {

namespace {

constexpr uint32_t k7bitProbe = 50000;

} // namespace

bool ClsEmail::setFromMimeText(StringBuffer &mime, bool releaseSource, SystemCerts *certs, bool assumeUtf8,
                               LogBase &log) {
    LogContextExitor ctx(log, "setFromMimeText");
    if (assumeUtf8 && mime.is7bit(k7bitProbe)) assumeUtf8 = false;
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    if (!common) return false;
    common->incRefCount();
    Email2 *e = Email2::createFromMimeText(common, mime, releaseSource, true, certs, log, assumeUtf8);
    if (!e) {
        // The e-mail and its shared record stay as they were.
        common->decRefCount();
        log.logError("Failed to create email object from MIME text");
        return false;
    }
    if (m_email && m_email->isValid()) delete m_email;
    m_email = e;
    m_common->decRefCount();
    m_common = common;
    checkFixAltRelatedNesting(log);
    checkFixRelMixNesting(log);
    return true;
}

bool ClsEmail::setFromMimeTextOwnCerts(StringBuffer &mime, bool releaseSource, bool assumeUtf8, LogBase &log) {
    // The object's own certificate collection arrives with the certificate stores; until then
    // there is none to offer, and nothing is unwrapped.
    return setFromMimeText(mime, releaseSource, nullptr, assumeUtf8, log);
}

bool ClsEmail::getEmailAsXml(bool withDeclaration, StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getEmailAsXml");
    if (!m_email) {
        log.logError("No internal email object.");
        return false;
    }
    return m_email->getEmailXmlText(withDeclaration, out, log);
}

void ClsEmail::fixRelatedNesting(int kind, const char *depthName, bool insertAtEnd, LogBase &log) {
    Email2 *root = m_email;
    if (!root || !root->isValid()) return;
    _svParentEmailPtr xAt, rAt;
    Email2 *x = root->findMultipartOfKindWithParent(kind, 0, xAt);
    Email2 *r = root->findMultipartOfKindWithParent(kMultipartRelated, 0, rAt);
    if (!x || !r) return;
    log.logDataLong(depthName, xAt.m_depth);
    log.logDataLong("relDepth", rAt.m_depth);
    if (xAt.m_depth != rAt.m_depth + 1 || xAt.m_parent != r || r->getSubPart(xAt.m_index) != x) return;
    if (r != root && (!rAt.m_parent || rAt.m_parent->getSubPart(rAt.m_index) != r)) {
        log.logError("Expected the related part at the specified index..");
        return;
    }
    r->removeSubPart(xAt.m_index);
    for (int i = 0; i < x->getNumSubParts(); ++i) {
        Email2 *p = x->getSubPart(i);
        if (p && p->getContentType().equalsIgnoreCase("text/html")) {
            r->insertSubPart(x->removeSubPart(i), 0);
            break;
        }
    }
    const int at = insertAtEnd ? -1 : 0;
    if (r == root) {
        // The root stays the root: it takes the alternative (or mixed) role and x becomes related.
        x->swapSubParts(*r);
        x->swapContentType(*r);
        x->rebuildContentTypeField(log);
        r->rebuildContentTypeField(log);
        r->insertSubPart(x, at);
    } else {
        x->insertSubPart(rAt.m_parent->replaceSubPart(rAt.m_index, x), at);
    }
}

void ClsEmail::checkFixAltRelatedNesting(LogBase &log) {
    LogContextExitor ctx(log, "checkFixAltRelatedNesting");
    fixRelatedNesting(kMultipartAlternative, "altDepth", true, log);
}

void ClsEmail::checkFixRelMixNesting(LogBase &log) {
    LogContextExitor ctx(log, "checkFixRelMixNesting");
    fixRelatedNesting(kMultipartMixed, "mixDepth", false, log);
}

} // namespace sarvik
