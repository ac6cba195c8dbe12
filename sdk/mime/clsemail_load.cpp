// The public e-mail object read from MIME text, its XML form, and the two repairs of trees whose
// related part wraps the alternative or mixed part instead of sitting inside it.
#include "sdk/core/log.h"
#include "sdk/mime/clsemail.h"

namespace sarvik {

bool ClsEmail::setFromMimeText(StringBuffer &mime, bool releaseSource, SystemCerts *certs, bool assumeUtf8,
                               LogBase &log) {
    LogContextExitor ctx(log, "setFromMimeText");
    if (assumeUtf8 && mime.is7bit(k7bitProbe)) assumeUtf8 = false;
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    if (!common) return false;
    common->incRefCount();
    Email2 *e = Email2::createFromMimeText(common, mime, releaseSource, true, certs, log, assumeUtf8);
    // The repairs run before the new e-mail is taken, so that one that fails leaves the old one.
    if (!e || !repairRelatedNesting(e, kMultipartAlternative, log) || !repairRelatedNesting(e, kMultipartMixed, log)) {
        // The e-mail and its shared record stay as they were.
        delete e;
        common->decRefCount();
        log.logError("Failed to create email object from MIME text");
        return false;
    }
    if (m_email && m_email->isValid()) delete m_email;
    m_email = e;
    m_common->decRefCount();
    m_common = common;
    return true;
}

bool ClsEmail::setFromMimeTextOwnCerts(StringBuffer &mime, bool releaseSource, bool assumeUtf8, LogBase &log) {
    return setFromMimeText(mime, releaseSource, getSystemCerts(), assumeUtf8, log);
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

namespace {

// Inserts the part; false when it could not be added (it is then deleted).
bool insertPart(Email2 &parent, Email2 *part, int at) {
    const int before = parent.getNumSubParts();
    parent.insertSubPart(part, at);
    return parent.getNumSubParts() > before;
}

// The related part R that directly wraps the alternative (or mixed) part X is turned round so that
// X holds R; the HTML body moves from X to the front of R. False when memory runs out, the tree
// then being left in part repaired.
bool fixRelatedNesting(Email2 *root, int kind, const char *depthName, bool insertAtEnd, LogBase &log) {
    if (!root || !root->isValid()) return true;
    _svParentEmailPtr xAt, rAt;
    Email2 *x = root->findMultipartOfKindWithParent(kind, 0, xAt);
    Email2 *r = root->findMultipartOfKindWithParent(kMultipartRelated, 0, rAt);
    if (!x || !r) return true;
    log.logDataLong(depthName, xAt.m_depth);
    log.logDataLong("relDepth", rAt.m_depth);
    if (xAt.m_depth != rAt.m_depth + 1 || xAt.m_parent != r || r->getSubPart(xAt.m_index) != x) return true;
    // Checked before anything moves, so that a tree that does not hold R there stays whole.
    if (r != root && (!rAt.m_parent || rAt.m_parent->getSubPart(rAt.m_index) != r)) {
        log.logError("Expected the related part at the specified index..");
        return true;
    }
    r->removeSubPart(xAt.m_index);
    for (int i = 0; i < x->getNumSubParts(); ++i) {
        Email2 *p = x->getSubPart(i);
        if (p && p->getContentType().equalsIgnoreCase("text/html")) {
            if (insertPart(*r, x->removeSubPart(i), 0)) break;
            delete x;
            return false;
        }
    }
    const int at = insertAtEnd ? -1 : 0;
    if (r == root) {
        // The root stays the root: it takes the alternative (or mixed) role and x becomes related.
        // A list that cannot be moved whole keeps the rest of its parts where they were.
        const int xParts = x->getNumSubParts(), rParts = r->getNumSubParts();
        x->swapSubParts(*r);
        if (x->getNumSubParts() != rParts || r->getNumSubParts() != xParts || !x->swapContentType(*r) ||
            !x->rebuildContentTypeField(log) || !r->rebuildContentTypeField(log)) {
            delete x;
            return false;
        }
        return insertPart(*r, x, at);
    }
    Email2 *parent = rAt.m_parent;
    Email2 *old = parent->replaceSubPart(rAt.m_index, x);
    if (parent->getSubPart(rAt.m_index) != x) {
        delete old;
        return false;
    }
    return insertPart(*x, old, at);
}

} // namespace

bool ClsEmail::repairRelatedNesting(Email2 *root, int kind, LogBase &log) {
    if (kind == kMultipartAlternative) {
        LogContextExitor ctx(log, "checkFixAltRelatedNesting");
        return fixRelatedNesting(root, kind, "altDepth", true, log);
    }
    LogContextExitor ctx(log, "checkFixRelMixNesting");
    return fixRelatedNesting(root, kind, "mixDepth", false, log);
}

bool ClsEmail::checkFixAltRelatedNesting(LogBase &log) {
    return repairRelatedNesting(m_email, kMultipartAlternative, log);
}

bool ClsEmail::checkFixRelMixNesting(LogBase &log) {
    return repairRelatedNesting(m_email, kMultipartMixed, log);
}

} // namespace sarvik
