// Header blocks: the field list with its order and duplicate rules, and the MIME header writer.
#include "sdk/mime/mimeheader.h"

#include "sdk/codecs/encconvert.h"
#include "sdk/core/cstrutil.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

// Keeps a header's fields as an ordered list and does the look-ups, edits and copies on it, plus
// the plain MIME block. Named searches go through indexOfField, and getMimeFieldAt turns its -1
// into null, so a missing name shows up as a null field. The list owns its fields: code that takes
// one out with removeAt deletes it, and a field handed to appendMimeField or prependMimeField is
// no longer the caller's, even on failure. Writers settle the code page with writeCodePage first,
// then have each field emit its own line.
bool isBlankText(const char *s) {
    for (; s && *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') return false;
    return true;
}

} // namespace

MimeHeader::MimeHeader() : m_codePage(0), m_foldSwitch(true) {
    m_fields.setOwnsObjects(true);
}

MimeHeader::~MimeHeader() {
    m_fields.removeAllObjects();
}

// A slot that is empty or whose object fails isValid reads as null, so loops by plain index have
// to test the result. Callers such as getMimeField pass in the -1 of a failed search, which
// elementAt has to answer with null.
MimeField *MimeHeader::getMimeFieldAt(int index) const {
    MimeField *f = static_cast<MimeField *>(m_fields.elementAt(index));
    return (f && f->isValid()) ? f : nullptr;
}

// Scans in list order from the given position; a negative one starts at 0. Passing i + 1 walks on
// past a match.
int MimeHeader::indexOfField(const char *name, int from) const {
    if (!name || !*name) return -1;
    for (int i = from < 0 ? 0 : from; i < m_fields.getSize(); ++i) {
        const MimeField *f = getMimeFieldAt(i);
        if (f && f->mfNameEquals(name)) return i;
    }
    return -1;
}

bool MimeHeader::getMimeFieldNameByIndex(int index, StringBuffer &out, LogBase &) const {
    const MimeField *f = getMimeFieldAt(index);
    return f && out.appendSb(f->m_mfName);
}

bool MimeHeader::getMimeFieldValueByIndex(int index, StringBuffer &out, LogBase &) const {
    const MimeField *f = getMimeFieldAt(index);
    return f && out.appendSb(f->m_value);
}

bool MimeHeader::hasField(const char *name, LogBase &) const {
    return indexOfField(name, 0) >= 0;
}

// Tests the later fields of the name too, not just the first. A null value is compared as the
// empty string, so it matches a field whose value is empty.
bool MimeHeader::hasFieldWithValue(const char *name, const char *value) const {
    for (int i = indexOfField(name, 0); i >= 0; i = indexOfField(name, i + 1))
        if (getMimeFieldAt(i)->m_value.equalsIgnoreCase(value ? value : "")) return true;
    return false;
}

bool MimeHeader::hasFieldMatching(const char *name, const char *pattern, bool ignoreCase, LogBase &) const {
    for (int i = indexOfField(name, 0); i >= 0; i = indexOfField(name, i + 1))
        if (getMimeFieldAt(i)->m_value.matchesWildcard(pattern, !ignoreCase)) return true;
    return false;
}

MimeField *MimeHeader::getMimeField(const char *name, LogBase &) const {
    return getMimeFieldAt(indexOfField(name, 0));
}

// Appends to out without clearing it first, unlike getFieldAttribute.
bool MimeHeader::getMimeFieldUtf8(const char *name, StringBuffer &out, LogBase &log) const {
    const MimeField *f = getMimeField(name, log);
    return f && out.appendSb(f->m_value);
}

bool MimeHeader::getMimeFieldUtf8N(const char *name, uint32_t nameLength, StringBuffer &out, LogBase &log) const {
    if (!name) return false;
    // The length decides where the name ends, so it is copied into a terminated buffer before the
    // search.
    StringBuffer n;
    return n.appendN(name, nameLength) && getMimeFieldUtf8(n.getString(), out, log);
}

bool MimeHeader::getFieldAttribute(const char *fieldName, const char *param, StringBuffer &out, LogBase &log) const {
    out.clear();
    const MimeField *f = getMimeField(fieldName, log);
    // A value that does not hold the parameter name anywhere cannot match, which spares the split.
    if (!f || !param || !f->m_value.containsNoCase(param)) return false;
    ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    f->m_value.split(parts, ';', true, false);
    StringBuffer name, value;
    for (int i = 0; i < parts.getSize(); ++i) {
        const StringBuffer *part = parts.sbAt(i);
        // For "text/plain; charset=utf-8" and the parameter "charset", the part "text/plain" has
        // no '=' and is passed over. The next part splits into name and value, and trimming drops
        // the blank after the semicolon before the names are compared.
        if (!part || !part->containsChar('=')) continue;
        name.clear();
        value.clear();
        part->splitNameValue(name, value, true);
        name.trimWhitespace();
        if (!name.equalsIgnoreCase(param)) continue;
        value.trimWhitespace();
        return out.appendSb(value);
    }
    return false;
}

uint32_t MimeHeader::getHeaderSizeEstimate() const {
    uint32_t total = 0;
    for (int i = 0; i < m_fields.getSize(); ++i) {
        const MimeField *f = getMimeFieldAt(i);
        if (f) total += f->mfSizeEstimate();
    }
    return total;
}

// m_foldSwitch and m_control are not reset, so their settings carry over to whatever is put in
// next.
void MimeHeader::clear() {
    m_fields.removeAllObjects();
    m_codePage = 0;
}

bool MimeHeader::appendMimeField(MimeField *field) {
    if (!field) return false;
    if (m_fields.appendObject(field)) return true;
    delete field;
    return false;
}

bool MimeHeader::prependMimeField(MimeField *field) {
    if (!field) return false;
    if (m_fields.insertAt(0, field)) return true;
    delete field;
    return false;
}

bool MimeHeader::addMimeField(const char *name, const char *value, bool prepend, LogBase &log) {
    if (!value || !isValidHeaderName(name)) return false;
    MimeField *f = MimeField::createNewObject();
    if (!f) return false;
    // Until the hand-over below, f belongs to this method, so a failure here has to delete it.
    // After that, the append or prepend does so.
    if (!f->mfSetContents(name, value, m_control, log)) {
        delete f;
        return false;
    }
    return prepend ? prependMimeField(f) : appendMimeField(f);
}

bool MimeHeader::replaceMimeFieldUtf8(const char *name, const char *value, LogBase &log) {
    return replaceMimeFieldEx(name, value, false, false, log);
}

bool MimeHeader::replaceMimeFieldEx(const char *name, const char *value, bool prepend, bool allowEmpty, LogBase &log) {
    if (!isValidHeaderName(name)) return false;
    // Null removes the field even with allowEmpty; a blank value does so only without it. The
    // result is true even if there was nothing to remove.
    if (!value || (!allowEmpty && isBlankText(value))) {
        removeMimeField(name, true);
        return true;
    }
    const int first = indexOfField(name, 0);
    if (first < 0) return addMimeField(name, value, prepend, log);
    // The first field keeps its place and the later ones go: A, X, B, X becomes A, X, B. The
    // search resumes at i, not i + 1, because the removal has moved the next field into slot i.
    for (int i = indexOfField(name, first + 1); i >= 0; i = indexOfField(name, i))
        delete static_cast<MimeField *>(m_fields.removeAt(i));
    return getMimeFieldAt(first)->mfSetContents(name, value, m_control, log);
}

void MimeHeader::removeMimeField(const char *name, bool all) {
    for (int i = indexOfField(name, 0); i >= 0; i = indexOfField(name, i)) {
        delete static_cast<MimeField *>(m_fields.removeAt(i));
        if (!all) return;
    }
}

// The later fields are deleted together with their values, whereas collapseMultiple joins them.
// The returned field stays in the list and must not be deleted by the caller.
MimeField *MimeHeader::getFirstRemoveDuplicates(const char *name) {
    const int first = indexOfField(name, 0);
    if (first < 0) return nullptr;
    for (int i = indexOfField(name, first + 1); i >= 0; i = indexOfField(name, i))
        delete static_cast<MimeField *>(m_fields.removeAt(i));
    return getMimeFieldAt(first);
}

bool MimeHeader::collapseMultiple(const char *name, LogBase &log) {
    LogContextExitor ctx(log, "collapseMultiple");
    const int first = indexOfField(name, 0);
    if (first < 0 || indexOfField(name, first + 1) < 0) return true;
    // Values "a", "b" and "c" end as "a,b,c" in the first field, with no blank after the commas.
    // If memory runs out partway, the fields already joined have left the list and the others are
    // still in it.
    MimeField *kept = getMimeFieldAt(first);
    for (int i = indexOfField(name, first + 1); i >= 0; i = indexOfField(name, i)) {
        // A field leaves the list only once its value is in the kept one.
        if (!kept->m_value.appendChar(',') || !kept->m_value.appendSb(getMimeFieldAt(i)->m_value)) {
            log.logError("Out of memory joining header fields.");
            return false;
        }
        delete static_cast<MimeField *>(m_fields.removeAt(i));
    }
    if (log.isVerbose()) log.logInfo("Updating MIME field...");
    return true;
}

void MimeHeader::replaceInValues(const char *text, const char *replacement, LogBase &log) {
    if (!text || !*text) return;
    for (int i = 0; i < m_fields.getSize(); ++i) {
        MimeField *f = getMimeFieldAt(i);
        // A null replacement deletes the text. Field names are not searched, and a field without a
        // match is not logged.
        if (!f || f->m_value.replaceAllOccurrences(text, replacement ? replacement : "") == 0) continue;
        if (!log.isVerbose()) continue;
        StringBuffer line("updated ");
        (void)(line.append3(f->m_mfName.getString(), " to [", f->m_value.getString()) && line.appendChar(']'));
        log.logInfo(line.getString());
    }
}

// Going through the replace path means that a name repeated in other ends with its last value
// here, and that a blank value in other removes this header's fields of that name.
void MimeHeader::mergeFrom(const MimeHeader &other, LogBase &log) {
    for (int i = 0; i < other.getNumFields(); ++i) {
        const MimeField *f = other.getMimeFieldAt(i);
        if (f) replaceMimeFieldUtf8(f->m_mfName.getString(), f->m_value.getString(), log);
    }
}

bool MimeHeader::replaceWithField(const MimeField &field, LogBase &log) {
    return replaceMimeFieldUtf8(field.m_mfName.getString(), field.m_value.getString(), log);
}

bool MimeHeader::copyFrom(const MimeHeader &other, LogBase &) {
    if (&other == this) return true;
    m_codePage = 0;
    // The fields already here take the copies in turn, so a header copied again and again (the
    // last response of a kept connection) keeps its memory; what is left over goes.
    int kept = 0;
    bool ok = true;
    for (int i = 0; ok && i < other.getNumFields(); ++i) {
        const MimeField *f = other.getMimeFieldAt(i);
        if (!f) continue;
        ok = copyFieldTo(*f, kept);
        // This counts filled slots, not positions in other, so a skipped field leaves no gap.
        // After a failed copy it does not include the half-written slot, which the trim below then
        // deletes.
        if (ok) ++kept;
    }
    // With five fields here and three copied, the last two go. Taking them from the end avoids
    // moving the others.
    while (m_fields.getSize() > kept)
        delete static_cast<MimeField *>(m_fields.removeAt(m_fields.getSize() - 1));
    return ok;
}

bool MimeHeader::copyFieldTo(const MimeField &from, int index) {
    if (!from.isValid()) return false;
    // If the clone could not be made, the null is refused by appendMimeField and comes back as
    // false.
    if (index >= m_fields.getSize()) return appendMimeField(from.mfClone());
    MimeField *to = getMimeFieldAt(index);
    if (!to) {
        // A slot without a live field gets a new one, as a clear would have given it.
        MimeField *clone = from.mfClone();
        // The clone is made before the old object is deleted, so running out of memory leaves the
        // slot as it was.
        if (!clone) return false;
        SarvikObject::deleteObject(m_fields.elementAt(index));
        m_fields.setAt(index, clone);
        return true;
    }
    // A reused field still carries the settings of its former content, so they have to be
    // overwritten along with the name and value.
    to->m_allowFolding = from.m_allowFolding;
    to->m_allowEncoding = from.m_allowEncoding;
    to->m_valueKind = from.m_valueKind;
    return to->m_mfName.setSb(from.m_mfName) && to->m_value.setSb(from.m_value);
}

bool MimeHeader::copyAllFrom(const MimeHeader &other, LogBase &log) {
    if (&other == this) return true;
    m_codePage = other.m_codePage;
    m_foldSwitch = other.m_foldSwitch;
    // Of m_control just these two flags are copied; the charset and content type objects it points
    // to remain this header's own.
    m_control.m_httpHeader = other.m_control.m_httpHeader;
    m_control.m_emailHeader = other.m_control.m_emailHeader;
    return copyFrom(other, log);
}

// An explicit page wins over m_codePage: with 0 passed and m_codePage at 28592 the result is
// 28592. It is never 0, so the code that emits fields always gets a definite page.
int MimeHeader::writeCodePage(int codePage) const {
    if (codePage == 0) codePage = m_codePage;
    return (codePage == 0 || codePage == kCodePageUtf7) ? kCodePageUtf8 : codePage;
}

bool MimeHeader::writeFieldLine(MimeField *field, StringBuffer &out, int codePage, bool maskAuth, LogBase &log) {
    if (!m_foldSwitch) field->m_allowFolding = false;
    StringBuffer line;
    // The line is built apart from out, so a field that fails to encode adds nothing to out. The
    // same copy then serves the log, where masking cannot touch what was written.
    if (!field->emitMfEncoded(line, codePage, m_control, log) || !out.appendSb(line) || !out.append("\r\n"))
        return false;
    if (!log.isVerbose()) return true;
    // The line is only logged from here on, so a failed masking write only shortens the log text.
    // Credentials of any scheme show as the scheme word alone.
    if (maskAuth && (line.beginsWithNoCase("Authorization:") || line.beginsWithNoCase("Proxy-Authorization:"))) {
        // The prefix test guarantees a colon. "Authorization: Bearer abc" is logged as
        // "Authorization: Bearer ***". In "Authorization: abc" nothing follows the first word, so
        // that word may be the credential itself and just "***" is shown.
        const char *colon = line.findChar(':');
        const char *scheme = colon + 1;
        while (*scheme == ' ' || *scheme == '\t')
            ++scheme;
        const char *end = scheme;
        while (*end && *end != ' ' && *end != '\t')
            ++end;
        StringBuffer masked;
        (void)(masked.appendN(line.getString(), static_cast<size_t>(colon + 1 - line.getString())) &&
               masked.appendChar(' ') &&
               (!*end || (masked.appendN(scheme, static_cast<size_t>(end - scheme)) && masked.appendChar(' '))) &&
               masked.append("***"));
        line.takeSb(masked);
    }
    log.logDataSb("headerField", line);
    return true;
}

bool MimeHeader::writeFirstNamed(const char *name, StringBuffer &out, int codePage, bool maskAuth, bool *found,
                                 LogBase &log) {
    MimeField *f = getMimeFieldAt(indexOfField(name, 0));
    if (found) *found = f != nullptr;
    // An absent field counts as success, which lets callers chain several names with && and stop
    // at a real write failure.
    return !f || writeFieldLine(f, out, codePage, maskAuth, log);
}

bool MimeHeader::appendMimeFieldLine(const char *name, StringBuffer &out, int codePage, LogBase &log) {
    bool found = false;
    // Here an absent field does give false, unlike in writeFirstNamed.
    return writeFirstNamed(name, out, writeCodePage(codePage), false, &found, log) && found;
}

bool MimeHeader::getMimeHeader(StringBuffer &out, const char *excludedPrefix, int codePage, bool contentFieldsOnly,
                               LogBase &log) {
    LogContextExitor ctx(log, "getMimeHeader", log.isVerbose());
    codePage = writeCodePage(codePage);
    const bool exclude = excludedPrefix && *excludedPrefix;
    StringBuffer line;
    for (int i = 0; i < m_fields.getSize(); ++i) {
        MimeField *f = getMimeFieldAt(i);
        if (!f) continue;
        // This compares a prefix, not a whole name: "Content-" leaves out Content-Type and
        // Content-Length alike.
        if (exclude && f->m_mfName.beginsWithNoCase(excludedPrefix)) continue;
        if (contentFieldsOnly && !f->mfNameEquals("Content-Type") && !f->mfNameEquals("Content-Transfer-Encoding") &&
            !f->mfNameEquals("Content-Disposition"))
            continue;
        if (!f->emitMfEncoded(line, codePage, m_control, log) || !out.appendSb(line) || !out.append("\r\n")) {
            log.logError("Out of memory writing the MIME header.");
            return false;
        }
    }
    // Each field was written with its CRLF, so "A: 1\r\nB: 2\r\n" loses its last two bytes and
    // ends as "A: 1\r\nB: 2".
    while (out.lastChar() == '\n')
        out.shorten(2);
    return true;
}

} // namespace sarvik
