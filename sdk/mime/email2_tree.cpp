// The part tree: multipart kinds (RFC 2046 section 5.1, RFC 2387), navigation and searches, clones
// that borrow large binary bodies, and the replacement of placeholder text before sending.
#include <cstring>

#include "sdk/core/keyedcollections.h"
#include "sdk/core/log.h"
#include "sdk/mime/email2.h"

namespace sarvik {

namespace {

// Maps a kind constant to its predicate. A kind without a case matches nothing, so a search for it
// ends in null rather than in a wrong part.
bool isOfKind(const Email2 &e, int kind) {
    switch (kind) {
    case kMultipartMixed:
        return e.isMultipartMixed();
    case kMultipartAlternative:
        return e.isMultipartAlternative();
    case kMultipartRelated:
        return e.isMultipartRelated();
    case kMultipartDigest:
        return e.isMultipartDigest();
    case kMultipartReport:
        return e.isMultipartReport();
    default:
        return false;
    }
}

} // namespace

// Patterns run in list order, each over the result of the one before: with A to B and then B to C,
// the text "A" ends as "C". Reordering the list can therefore change the result.
void applyReplacementPatterns(const ExtPtrArray *patterns, StringBuffer &text) {
    if (!patterns) return;
    for (int i = 0; i < patterns->getSize(); ++i) {
        const StringPair *p = static_cast<const StringPair *>(patterns->elementAt(i));
        // An empty key is skipped, as it names no text to look for.
        if (p && *p->getKey()) text.replaceAllOccurrences(p->getKey(), p->getValue());
    }
}

// ---- kinds ----

bool Email2::isMultipart() const {
    // A prefix test without the slash, so any multipart subtype counts, including ones that have
    // no predicate of their own below.
    return m_contentType.m_mediaType.beginsWithNoCase("multipart");
}

bool Email2::isMultipartMixed() const {
    const StringBuffer &m = m_contentType.m_mediaType;
    // multipart/x-mixed-replace counts as mixed here, so isOfKind and the searches built on it
    // also return such parts for kMultipartMixed.
    return m.equalsIgnoreCase("multipart/mixed") || m.equalsIgnoreCase("multipart/x-mixed-replace");
}

bool Email2::isMixedLike() const {
    const StringBuffer &m = m_contentType.m_mediaType;
    return isMultipartMixed() || m.equalsIgnoreCase("multipart/encrypted") || m.equalsIgnoreCase("multipart/*") ||
           m.equalsIgnoreCase("multipart/voice-message");
}

bool Email2::isMultipartAlternative() const {
    return m_contentType.m_mediaType.equalsIgnoreCase("multipart/alternative");
}

bool Email2::isMultipartRelated() const {
    return m_contentType.m_mediaType.equalsIgnoreCase("multipart/related");
}

bool Email2::isMultipartDigest() const {
    return m_contentType.m_mediaType.equalsIgnoreCase("multipart/digest");
}

bool Email2::isMultipartReport() const {
    return m_contentType.m_mediaType.equalsIgnoreCase("multipart/report");
}

bool Email2::isMultipartFaxMessage() const {
    return m_contentType.m_mediaType.equalsIgnoreCase("multipart/fax-message");
}

// ---- navigation ----

Email2 *Email2::getSubPart(int index) const {
    Email2 *p = static_cast<Email2 *>(m_subParts.elementAt(index));
    // An entry that fails isValid reads as null although getNumSubParts may still count it, so
    // loops over the sub-parts must test each result.
    return (p && p->isValid()) ? p : nullptr;
}

Email2 *Email2::removeSubPart(int index) {
    // Hands back the raw entry without the isValid check of getSubPart; the part no longer belongs
    // to this tree.
    return static_cast<Email2 *>(m_subParts.removeAt(index));
}

// Takes ownership of the part, and a negative index appends. When the array refuses the part it is
// deleted here, so the caller must not use the pointer after the call unless it finds the part in
// the tree again.
void Email2::insertSubPart(Email2 *part, int index) {
    if (!part) return;
    const bool ok = index < 0 ? m_subParts.appendObject(part) : m_subParts.insertAt(index, part);
    if (!ok) delete part;
}

// Removing first makes the index free: with parts a, b, c and index 1, the list becomes a, c and
// then a, new, c. The old part goes to the caller. With a null part nothing is inserted and the
// later siblings move down one index.
Email2 *Email2::replaceSubPart(int index, Email2 *part) {
    Email2 *old = removeSubPart(index);
    insertSubPart(part, index);
    return old;
}

// The pointers move by way of a local array and no part is cloned, so pointers to the parts stay
// good but now belong to the other tree.
void Email2::swapSubParts(Email2 &other) {
    ExtPtrArray mine;
    mine.transferAllFrom(m_subParts);
    m_subParts.transferAllFrom(other.m_subParts);
    other.m_subParts.transferAllFrom(mine);
}

bool Email2::swapContentType(Email2 &other) {
    _svContentType tmp;
    return tmp.copyFrom(m_contentType) && m_contentType.copyFrom(other.m_contentType) &&
           other.m_contentType.copyFrom(tmp);
}

// For callers that need only the part itself; the position found is dropped with the local record.
Email2 *Email2::findMultipartOfKind(int kind, int depth) {
    _svParentEmailPtr where;
    return findMultipartOfKindWithParent(kind, depth, where);
}

Email2 *Email2::findMultipartOfKindWithParent(int kind, int depth, _svParentEmailPtr &where) {
    if (!isValid()) return nullptr;
    // A match on the starting part sets only the depth. The parent and index keep what the caller
    // had in them, since this part's parent is not known here.
    if (isOfKind(*this, kind)) {
        where.m_depth = depth;
        return this;
    }
    // Bounds the recursion. From a start at depth 0, parts at depth 3 still have their children
    // tested, so the deepest possible match lies at depth 4.
    if (depth > 3) return nullptr;
    // Direct children are tested before any is descended into, so a match at index 2 wins over one
    // nested under index 0.
    for (int i = 0; i < getNumSubParts(); ++i) {
        Email2 *child = getSubPart(i);
        if (child && isOfKind(*child, kind)) {
            where.m_parent = this;
            where.m_index = i;
            where.m_depth = depth + 1;
            return child;
        }
    }
    // From here the search is depth first: a match far down under child 0 is returned before a
    // shallower one under child 1.
    for (int i = 0; i < getNumSubParts(); ++i) {
        Email2 *child = getSubPart(i);
        if (!child || child->getNumSubParts() == 0) continue;
        Email2 *found = child->findMultipartOfKindWithParent(kind, depth + 1, where);
        if (found) return found;
    }
    return nullptr;
}

// ---- cloning and replacement ----

Email2 *Email2::clone_v3(bool borrowBinaryBodies, LogBase &log) {
    // The shared record is needed as well as a valid part, since it is copied for the new tree.
    if (!isValid() || !m_common) return nullptr;
    _svEmailCommon *common = _svEmailCommon::createNewObject();
    if (!common) return nullptr;
    common->copyFrom(*m_common);
    // Held while the tree is copied: the record goes with the last part of a failed copy.
    common->incRefCount();
    // Each part of the new tree is created on this one record, so the clone shares none with the
    // source.
    Email2 *root = cloneTreeV3(common, borrowBinaryBodies, log);
    common->decRefCount();
    return root;
}

Email2 *Email2::cloneTreeV3(_svEmailCommon *common, bool borrowBinaryBodies, LogBase &log) {
    if (!isValid()) return nullptr;
    Email2 *c = createNewObject(common);
    if (!c) return nullptr;
    const StringBuffer &media = m_contentType.m_mediaType;
    // Send copies refer to large image and PDF bodies instead of copying them; the source outlives
    // the copy.
    bool ok = true;
    // Only these types are borrowed, and replaceStrings rewrites only bodies whose type begins
    // with "text", so cloneAndReplace does not write into the source's bytes.
    if (borrowBinaryBodies && (media.beginsWithNoCase("image/") || media.beginsWithNoCase("application/pdf")))
        c->m_body.borrowData(m_body.getData(), m_body.getSize());
    else
        ok = c->m_body.appendDb(m_body);
    // Once ok is false the remaining copies are skipped, and the shared exit below discards the
    // part.
    ok = ok && c->m_header.copyAllFrom(m_header, log) && c->m_dispositionType.setSb(m_dispositionType) &&
         c->m_transferEncoding.setSb(m_transferEncoding) && c->m_contentId.setSb(m_contentId) &&
         c->m_dispositionFilename.setSb(m_dispositionFilename) && c->m_contentType.copyFrom(m_contentType);
    if (m_from) {
        _svEmailAddress *from = c->fromAddress();
        ok = ok && from;
        if (from) from->copyFrom(*m_from);
    }
    // A copy that is short of a recipient or a part would be sent as if whole, so it is not made at all.
    for (int kind : {kRecipientTo, kRecipientCc, kRecipientBcc}) {
        const ExtPtrArray *from = recipientList(kind);
        for (int i = 0; ok && i < from->getSize(); ++i) {
            const _svEmailAddress *a = static_cast<const _svEmailAddress *>(from->elementAt(i));
            if (!a) continue;
            _svEmailAddress *copy = _svEmailAddress::createNewObject();
            if (!copy) {
                ok = false;
                break;
            }
            copy->copyFrom(*a);
            ExtPtrArray *to = c->editableRecipientList(kind);
            if (!to || !to->appendObject(copy)) {
                // The list did not take the copy, so it is still owned here.
                delete copy;
                ok = false;
            }
        }
    }
    c->m_date.copyFrom(m_date);
    for (int i = 0; ok && i < getNumSubParts(); ++i) {
        Email2 *sub = getSubPart(i);
        // An entry that getSubPart rejects is left out, so later parts may have lower indexes in
        // the clone than in the source.
        if (!sub) continue;
        Email2 *subClone = sub->cloneTreeV3(common, borrowBinaryBodies, log);
        if (subClone)
            c->insertSubPart(subClone, -1);
        else
            ok = false;
    }
    // A null from a nested call fails its parent in turn, so one failure deep in the tree makes
    // the root null too.
    if (!ok) {
        log.logError("Failed to copy the e-mail.");
        delete c;
        return nullptr;
    }
    return c;
}

Email2 *Email2::cloneAndReplace(bool borrowBinaryBodies, const ExtPtrArray *patterns, LogBase &log) {
    Email2 *c = clone_v3(borrowBinaryBodies, log);
    // Replacement works on the clone, so the source keeps its placeholders and can serve for the
    // next recipient.
    if (c) c->replaceStrings(patterns, log);
    return c;
}

// Covers the header values, the addresses and text bodies of this part, then does the same for
// each sub-part. Patterns chain in list order as in applyReplacementPatterns.
void Email2::replaceStrings(const ExtPtrArray *patterns, LogBase &log) {
    if (!isValid() || !patterns || patterns->getSize() == 0) return;
    const bool text = m_contentType.m_mediaType.beginsWithNoCase("text");
    for (int i = 0; i < patterns->getSize(); ++i) {
        const StringPair *p = static_cast<const StringPair *>(patterns->elementAt(i));
        if (!p || !*p->getKey()) continue;
        const char *key = p->getKey();
        const char *value = p->getValue();
        // The body is matched as stored bytes with explicit lengths, so the value may be longer or
        // shorter than the key.
        if (text) m_body.replaceAllBytes(key, std::strlen(key), value, std::strlen(value));
        m_header.replaceInValues(key, value, log);
        if (m_from) m_from->replaceInAddress(key, value);
        for (int kind : {kRecipientTo, kRecipientCc, kRecipientBcc}) {
            const ExtPtrArray *list = recipientList(kind);
            for (int j = 0; j < list->getSize(); ++j) {
                _svEmailAddress *a = static_cast<_svEmailAddress *>(list->elementAt(j));
                if (a) a->replaceInAddress(key, value);
            }
        }
    }
    for (int i = 0; i < getNumSubParts(); ++i)
        if (Email2 *sub = getSubPart(i)) sub->replaceStrings(patterns, log);
}

// Copies header data only; the body and sub-parts stay as they are. The other e-mail must be a
// different object, because the sender and recipients here are dropped before its own are read.
// False can leave a partly copied header.
bool Email2::copyHeaderFrom(Email2 &other, LogBase &log) {
    if (!isValid() || !other.isValid()) return false;
    m_recipients.reset();
    m_from.reset();
    if (other.m_from) {
        // Called for its effect: it fills m_from, which was just reset and is used on the next
        // line.
        if (!fromAddress()) return false;
        m_from->copyFrom(*other.m_from);
    }
    m_date.copyFrom(other.m_date);
    return m_header.copyFrom(other.m_header, log) && m_contentType.copyFrom(other.m_contentType) &&
           m_dispositionType.setSb(other.m_dispositionType) && m_transferEncoding.setSb(other.m_transferEncoding) &&
           m_contentId.setSb(other.m_contentId) && m_dispositionFilename.setSb(other.m_dispositionFilename) &&
           copyRecipientsFrom(other);
}

// ---- filter-expression terms ----

bool Email2::searchBodyText(StringBuffer &out) {
    if (isMultipart()) {
        Email2 *first = getSubPart(0);
        Email2 *second = getSubPart(1);
        if (!first) return true;
        // Only the first two parts are weighed: an attachment followed by a readable part yields
        // the second, otherwise the first is followed.
        if (first->isLikelyAttachment() && second && !second->isLikelyAttachment()) return second->searchBodyText(out);
        return first->searchBodyText(out);
    }
    if (getNumSubParts() == 0) {
        const StringBuffer &m = m_contentType.m_mediaType;
        // Binary leaves add nothing, so a body term sees empty text for them.
        if (m.beginsWithNoCase("application") || m.beginsWithNoCase("image") || m.beginsWithNoCase("video") ||
            m.beginsWithNoCase("audio"))
            return true;
        return out.appendN(m_body.getData(), m_body.getSize());
    }
    // Reached when a part has children but no multipart type. The first leaf child that does not
    // look like an attachment supplies the text.
    for (int i = 0; i < getNumSubParts(); ++i) {
        Email2 *child = getSubPart(i);
        if (child && child->getNumSubParts() == 0 && !child->isLikelyAttachment())
            return out.appendN(child->m_body.getData(), child->m_body.getSize());
    }
    // With no such leaf, the search goes on inside the first child.
    Email2 *first = getSubPart(0);
    return !first || first->searchBodyText(out);
}

bool Email2::getTermValue(const char *term, StringBuffer &out) {
    if (!isValid() || !term) return false;
    LogNull log;
    // "body" in any letter case means the text, so a header field of that name cannot be read
    // through this method.
    if (StringBuffer(term).equalsIgnoreCase("body")) return searchBodyText(out);
    return m_header.getMimeFieldUtf8(term, out, log);
}

} // namespace sarvik
