/*
 * Holds one e-mail in whichever form it arrived, parsed or as MIME text, and turns text into an
 * e-mail on request. Lookups prefer the parsed e-mail, then the text, and otherwise create an
 * empty e-mail that is kept from then on. An e-mail made from the header alone is cached apart, so
 * it is not returned when the full message is asked for. The container keeps one reference to each
 * e-mail it holds and adds another for each caller.
 */
#include "sdk/mime/emailcontainer.h"

#include <cstring>
#include <new>

#include "sdk/core/keyedcollections.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/mime/clsemail.h"

namespace sarvik {

namespace {

ClsEmail *withReference(ClsEmail *email) {
    email->incRefCount();
    return email;
}

// Where the header of MIME text ends, trying the separators in order of preference; false when the
// text has none.
bool findHeaderEnd(const StringBuffer &mime, uint32_t &end) {
    // The first separator of this table found anywhere in the text wins, not the one nearest the
    // start. In "Subject: a\r\n\r\nHi" the first entry matches at offset 10, so end is 10 and
    // excludes the separator.
    static const char *const kSeparators[] = {"\r\n\r\n", "\r\n\r\r\n", "\r\n\r", "\n\r\n", "\n\n"};
    for (const char *sep : kSeparators) {
        if (const char *at = mime.findSubstr(sep)) {
            end = static_cast<uint32_t>(at - mime.getString());
            return true;
        }
    }
    return false;
}

} // namespace

_clsEmailContainer::_clsEmailContainer() : m_mimeText(nullptr), m_email(nullptr), m_headerEmail(nullptr) {
    m_bccPairs.setOwnsObjects(true);
}

_clsEmailContainer::~_clsEmailContainer() {
    clear();
}

_clsEmailContainer *_clsEmailContainer::createNewObject() {
    return new (std::nothrow) _clsEmailContainer();
}

// E-mails are released rather than deleted, since callers may still hold references from earlier
// lookups.
void _clsEmailContainer::clear() {
    if (!isAlive()) return;
    delete m_mimeText;
    m_mimeText = nullptr;
    if (m_email) m_email->releaseIfValid();
    m_email = nullptr;
    if (m_headerEmail) m_headerEmail->releaseIfValid();
    m_headerEmail = nullptr;
    m_bccPairs.removeAllObjects();
}

void _clsEmailContainer::setEmail(ClsEmail *email) {
    // Without this test clear() would release the held e-mail just before it is stored again.
    if (email == m_email) return;
    clear();
    m_email = email;
}

bool _clsEmailContainer::setMimeText(StringBuffer &mime, ExtPtrArray *bccPairs) {
    // Allocated before clear(), so a failure here leaves both the previous contents and the
    // caller's buffer as they were.
    auto *text = new (std::nothrow) StringBuffer();
    if (!text) return false;
    clear();
    text->takeSb(mime);
    m_mimeText = text;
    return !bccPairs || m_bccPairs.transferAllFrom(*bccPairs);
}

// The pairs stay in the container, so a header e-mail and a later full parse both receive them.
void _clsEmailContainer::applyBccPairs(ClsEmail *email) const {
    LogNull quiet;
    for (int i = 0; i < m_bccPairs.getSize(); ++i) {
        auto *pair = static_cast<StringPair *>(m_bccPairs.elementAt(i));
        if (pair) email->addBccRecipient(pair->getKey(), pair->getValue(), quiet);
    }
}

void _clsEmailContainer::dropInvalidEmail() {
    // A corrupt e-mail is forgotten, never released: its count cannot be trusted.
    if (m_email && !m_email->isValidObject()) m_email = nullptr;
}

ClsEmail *_clsEmailContainer::holdNewEmpty() {
    m_email = ClsEmail::createNewObject();
    return m_email ? withReference(m_email) : nullptr;
}

ClsEmail *_clsEmailContainer::parseText(SystemCerts *certs, bool takeText, LogBase &log) {
    ClsEmail *email = ClsEmail::createNewObject();
    if (!email) return nullptr;
    // A text that does not parse still gives an e-mail: the empty one, as a gap would.
    if (!email->setFromMimeText(*m_mimeText, takeText, certs, false, log))
        log.logError("The stored MIME text could not be parsed.");
    applyBccPairs(email);
    // The pairs go together with the text: both have been passed on to the e-mail, which answers
    // later requests by itself.
    if (takeText) {
        delete m_mimeText;
        m_mimeText = nullptr;
        m_bccPairs.removeAllObjects();
    }
    m_email = email;
    return withReference(email);
}

ClsEmail *_clsEmailContainer::getFromEmailContainer(SystemCerts *certs, bool takeText, LogBase &log) {
    LogContextExitor ctx(log, "getFromEmailContainer");
    if (!isAlive()) return nullptr;
    dropInvalidEmail();
    if (m_email) return withReference(m_email);
    if (m_mimeText && m_mimeText->isValidObject()) return parseText(certs, takeText, log);
    return holdNewEmpty();
}

ClsEmail *_clsEmailContainer::getHeaderEmail(bool takeText, LogBase &log) {
    if (!isAlive()) return nullptr;
    dropInvalidEmail();
    if (m_email) return withReference(m_email);
    if (m_headerEmail && m_headerEmail->isValidObject()) return withReference(m_headerEmail);
    if (!m_mimeText || !m_mimeText->isValidObject()) return holdNewEmpty();
    uint32_t end = 0;
    // Without a separator the whole text is parsed, and the result is kept as the full e-mail
    // instead of a header e-mail.
    if (!findHeaderEnd(*m_mimeText, end)) return parseText(nullptr, takeText, log);
    StringBuffer header;
    // The header is copied, so the stored text remains for a full parse later. The blank line that
    // findHeaderEnd left out is put back.
    if (!header.appendN(m_mimeText->getString(), end) || !header.append("\r\n\r\n")) return nullptr;
    ClsEmail *email = ClsEmail::createNewObject();
    if (!email) return nullptr;
    if (!email->setFromMimeTextOwnCerts(header, true, false, log))
        log.logError("The header of the stored MIME text could not be parsed.");
    applyBccPairs(email);
    m_headerEmail = email;
    return withReference(email);
}

} // namespace sarvik
