/*
 * Keeps a list of containers under the object lock and hands out e-mails through them, with the
 * bundle's own certificates used where a container has to produce one. The XML form walks the list
 * from the end, while sorting passes the bundle itself to the sorter, which calls back into
 * compare for two entries at a time. References obtained for rendering or comparing are given up
 * after use; the one from getEmailReference goes to the caller.
 */
#include "sdk/mime/clsemailbundle.h"

#include <new>

#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/mime/clsemail.h"
#include "sdk/mime/emailcontainer.h"

namespace sarvik {

namespace {

int compareTexts(const StringBuffer &a, const StringBuffer &b) {
    return a.compare(b.getString());
}

int compareDates(ClsEmail &a, ClsEmail &b) {
    SarvikSysTime ta, tb;
    a.get_LocalDate(ta);
    b.get_LocalDate(tb);
    // The result is chosen by comparison, not by subtraction, since the difference of two 64-bit
    // times need not fit the returned int.
    const int64_t sa = ta.toUnixSeconds(), sb = tb.toUnixSeconds();
    return sa < sb ? -1 : (sa > sb ? 1 : 0);
}

// The first To recipient, full form.
void firstTo(ClsEmail &email, StringBuffer &out) {
    CritSecExitor lock(&email);
    email.getToFullAddress(0, out);
}

void subjectOf(ClsEmail &email, StringBuffer &out) {
    CritSecExitor lock(&email);
    email.getSubjectUtf8(out);
}

// Compares the keys of two e-mails, ascending.
int compareByKey(int mode, ClsEmail &a, ClsEmail &b) {
    StringBuffer ka, kb;
    switch (mode) {
    case ClsEmailBundle::kSubjectAscending:
    case ClsEmailBundle::kSubjectDescending:
        subjectOf(a, ka);
        subjectOf(b, kb);
        break;
    case ClsEmailBundle::kDateAscending:
    case ClsEmailBundle::kDateDescending:
        return compareDates(a, b);
    case ClsEmailBundle::kFromAscending:
    case ClsEmailBundle::kFromDescending:
        // A missing sender compares as the empty text.
        if (!a.getFromFullUtf8(ka)) ka.clear();
        if (!b.getFromFullUtf8(kb)) kb.clear();
        break;
    default:
        firstTo(a, ka);
        firstTo(b, kb);
        break;
    }
    return compareTexts(ka, kb);
}

bool isAscending(int mode) {
    return mode == ClsEmailBundle::kSubjectAscending || mode == ClsEmailBundle::kDateAscending ||
           mode == ClsEmailBundle::kFromAscending || mode == ClsEmailBundle::kToAscending;
}

} // namespace

ClsEmailBundle::ClsEmailBundle() {
    // The list owns its containers, so emptying it deletes them; a container that never got into
    // the list must be deleted by hand, as the append methods do.
    m_containers.setOwnsObjects(true);
}

ClsEmailBundle::~ClsEmailBundle() {
    CritSecExitor lock(this);
    if (isValidObject()) m_containers.removeAllObjects();
}

ClsEmailBundle *ClsEmailBundle::createNewObject() {
    return new (std::nothrow) ClsEmailBundle();
}

bool ClsEmailBundle::appendEmail(ClsEmail *email, LogBase &log) {
    if (!email) return false;
    _clsEmailContainer *c = _clsEmailContainer::createNewObject();
    if (!c) {
        log.logError("Out of memory for the e-mail container.");
        return false;
    }
    CritSecExitor lock(this);
    if (!m_containers.appendObject(c)) {
        // The caller keeps its reference.
        delete c;
        return false;
    }
    // The e-mail goes in only after the append has succeeded. Were it set earlier, deleting the
    // container on failure could release a reference the caller still holds. The lock is still
    // held, so no other locked method meets the container while it is empty.
    c->setEmail(email);
    return true;
}

bool ClsEmailBundle::appendMimeText(StringBuffer &mime, ExtPtrArray *bccPairs, LogBase &log) {
    _clsEmailContainer *c = _clsEmailContainer::createNewObject();
    // One branch serves both failures, because deleting a null pointer does nothing.
    if (!c || !c->setMimeText(mime, bccPairs)) {
        log.logError("Out of memory for the e-mail container.");
        delete c;
        return false;
    }
    CritSecExitor lock(this);
    if (!m_containers.appendObject(c)) {
        delete c;
        return false;
    }
    return true;
}

ClsEmail *ClsEmailBundle::getEmailReference(int index, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getEmailReference");
    if (log.isVerbose()) log.logDataLong("index", index);
    auto *c = static_cast<_clsEmailContainer *>(m_containers.elementAt(index));
    if (!c) {
        log.logError("No email container at index.");
        log.logDataLong("index", index);
        return nullptr;
    }
    return c->getFromEmailContainer(getSystemCerts(), true, log);
}

int ClsEmailBundle::get_MessageCount() {
    CritSecExitor lock(this);
    return m_containers.getSize();
}

bool ClsEmailBundle::getBundleXml(StringBuffer &out, LogBase &log) {
    CritSecExitor lock(this);
    const int n = m_containers.getSize();
    log.logDataLong("numEmails", n);
    bool ok = out.append("<email_bundle>\n");
    // Newest first, as the form has always been written.
    for (int i = n - 1; ok && i >= 0; --i) {
        auto *c = static_cast<_clsEmailContainer *>(m_containers.elementAt(i));
        // Each turn gets a reference of its own, and ClsRef gives it up before the next e-mail is
        // fetched.
        ClsRef<ClsEmail> email(c ? c->getFromEmailContainer(getSystemCerts(), true, log) : nullptr);
        // Rendered apart so that an e-mail failing half-way leaves no part of itself behind.
        StringBuffer xml;
        // An e-mail that cannot be fetched or rendered is logged and left out, and the bundle
        // still succeeds; only a failed append to the output ends the loop. With three e-mails of
        // which index 1 fails, the XML holds those at 2 and 0.
        if (email.get() && email.get()->getEmailAsXml(false, xml, log))
            ok = out.appendSb(xml);
        else
            log.logDataLong("failedAt", i);
    }
    if (!ok || !out.append("</email_bundle>\n")) {
        log.logError("Out of memory for the bundle's XML.");
        return false;
    }
    return true;
}

void ClsEmailBundle::sortBundle(int mode) {
    CritSecExitor lock(this);
    // The lock stays held for the whole sort, so the list cannot be changed by another locked
    // method while compare reads its entries.
    m_containers.sortWith(mode, this);
}

void ClsEmailBundle::clear() {
    CritSecExitor lock(this);
    m_containers.removeAllObjects();
}

bool ClsEmailBundle::getAsString(XString &out) {
    out.clear();
    LogNull quiet;
    StringBuffer xml;
    return getBundleXml(xml, quiet) && out.appendUtf8(xml.getString());
}

void ClsEmailBundle::dispose() {
    clear();
}

int ClsEmailBundle::compare(int mode, const void *a, const void *b) {
    // The sorter passes the addresses of the list slots, not the containers themselves, hence the
    // extra dereference.
    auto *ca = *static_cast<_clsEmailContainer *const *>(a);
    auto *cb = *static_cast<_clsEmailContainer *const *>(b);
    if (!ca || !cb) return 0;
    LogNull quiet;
    ClsRef<ClsEmail> ea(ca->getHeaderEmail(true, quiet));
    ClsRef<ClsEmail> eb(cb->getHeaderEmail(true, quiet));
    // A pair with a missing e-mail counts as equal, so neither side is moved on the strength of a
    // key that could not be read.
    if (!ea.get() || !eb.get()) return 0;
    const int r = compareByKey(mode, *ea.get(), *eb.get());
    // compareByKey is ascending for each mode, and the direction is applied only here. Subjects
    // "a" and "b" give a negative r; kSubjectDescending turns it positive, which places "b" first.
    return isAscending(mode) ? r : -r;
}

} // namespace sarvik
