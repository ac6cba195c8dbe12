/*
 * Holds a list of owned strings and a set of the texts seen so far. Text from a file is converted
 * to UTF-8, split at line feeds, normalized by the trim and line-end flags, and passed one string
 * at a time to addSb, which consults the set and stores or deletes the string. Readers normalize
 * the stored string again, so a read can change it. Raw appends go straight to the list, bypass
 * the set and turn normalizing off.
 */
#include "sdk/core/clsstringarray.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/lightmethod.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"

namespace sarvik {

namespace {

// Bucket count of an ordinary seen set, and also the line count above which a first load gets a
// larger one.
constexpr uint32_t kSeenBuckets = 521;
constexpr uint32_t kSeenExtraBuckets = 100;

// The marks that StringBuffer::loadFromFile turns into UTF-8 text.
bool startsWithByteOrderMark(const DataBuffer &head) {
    const uint8_t *p = head.getData();
    const uint32_t n = head.getSize();
    // FF FE and FE FF are the two byte orders of UTF-16; the three-byte mark below is UTF-8. The
    // size tests come first so that a very short file is not read past its end.
    if (n >= 2 && ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) return true;
    return n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF;
}

} // namespace

ClsStringArray::ClsStringArray() : m_raw(false), m_unique(false), m_trim(false), m_crlf(true), m_seen(nullptr) {
    // The list deletes its strings, so a pointer handed to it must not be deleted elsewhere.
    m_strings.setOwnsObjects(true);
}

ClsStringArray::~ClsStringArray() {
    CritSecExitor lock(this);
    if (isValidObject()) removeAll();
}

ClsStringArray *ClsStringArray::createNewObject() {
    return new (std::nothrow) ClsStringArray();
}

int ClsStringArray::get_Count() {
    CritSecExitor lock(this);
    return m_strings.getSize();
}

// The pointer leads into the stored buffer and the lock ends on return, so it must not be used
// after the string is changed or removed. Unlike getStringInto, this does not normalize first.
const char *ClsStringArray::getStringAt(int index) {
    CritSecExitor lock(this);
    StringBuffer *sb = m_strings.sbAt(index);
    return sb ? sb->getString() : nullptr;
}

StringBuffer *ClsStringArray::sbAt(int index) {
    CritSecExitor lock(this);
    return m_strings.sbAt(index);
}

bool ClsStringArray::GetString(int index, XString &out) {
    LightMethod method(this, "GetString");
    return getStringInto(index, out);
}

bool ClsStringArray::getStringInto(int index, XString &out) {
    CritSecExitor lock(this);
    out.clear();
    StringBuffer *sb = m_strings.sbAt(index);
    if (!sb) return false;
    // Normalizes the stored string itself, not a copy, so a change of the line-end flag reaches it
    // here.
    normalizeString(*sb);
    return out.appendSbUtf8(*sb);
}

bool ClsStringArray::appendBytes(const void *bytes, uint32_t length) {
    CritSecExitor lock(this);
    StringBuffer *sb = StringBuffer::createNewObjectFromBytes(bytes, length);
    if (!sb) return false;
    // Must come before addSb, which compares the text as it stands: with trimming on, " a " and
    // "a" count as the same text.
    normalizeString(*sb);
    return addSb(-1, sb);
}

bool ClsStringArray::appendSbArray(const ExtPtrArraySb &strings) {
    CritSecExitor lock(this);
    for (int i = 0; i < strings.getSize(); ++i) {
        // Each string is copied, so the source keeps its own. A failed append is passed over and
        // the rest still go in.
        if (const StringBuffer *sb = strings.sbAt(i)) appendBytes(sb->getString(), sb->getSize());
    }
    return true;
}

bool ClsStringArray::appendRaw(const StringBuffer &sb) {
    CritSecExitor lock(this);
    // Raw mode stays on even if the copy below fails, and the unique flag is cleared with it. No
    // method here sets m_raw back to false, not even removeAll.
    m_raw = true;
    m_unique = false;
    StringBuffer *copy = StringBuffer::createNewObjectFromSb(sb);
    if (!copy) return false;
    if (m_strings.appendSb(copy)) return true;
    StringBuffer::deleteSb(copy);
    return false;
}

bool ClsStringArray::ensureSeen(uint32_t buckets) {
    if (m_seen) return true;
    m_seen = StringSeen::createNewObject(buckets);
    return m_seen != nullptr;
}

// Owns sb from the call on: it ends up in the list or is deleted, on failure too. A negative
// position appends, any other inserts there.
bool ClsStringArray::addSb(int position, StringBuffer *sb) {
    if (!ensureSeen(kSeenBuckets)) {
        StringBuffer::deleteSb(sb);
        return false;
    }
    // The text is recorded even while the unique flag is off, so switching the flag on later also
    // covers strings added before.
    const bool added = m_seen->addString(*sb);
    if (m_unique && !added) {
        StringBuffer::deleteSb(sb);
        // A skipped duplicate counts as success, so a load carries on past it.
        return true;
    }
    const bool ok = position < 0 ? m_strings.appendSb(sb) : m_strings.insertAt(position, sb);
    if (!ok) StringBuffer::deleteSb(sb);
    return ok;
}

bool ClsStringArray::loadFromText(const StringBuffer &text, LogBase &log) {
    CritSecExitor lock(this);
    StringBuffer copy;
    if (!copy.appendSb(text)) return false;
    copy.removeCharOccurrences('\r');
    // Drops one final line feed so that it makes no extra empty string: "a\r\nb\r\n" becomes
    // "a\nb" and gives two pieces.
    if (copy.lastChar() == '\n') copy.shorten(1);

    ExtPtrArraySb pieces;
    pieces.setOwnsObjects(true);
    if (!copy.split(pieces, '\n', false, false)) return false;

    const int count = pieces.getSize();
    if (m_strings.getSize() == 0 && count > static_cast<int>(kSeenBuckets)) {
        // A large first load gets a seen set sized for it.
        SarvikObject::deleteObject(m_seen);
        m_seen = nullptr;
        // A first load of 1000 lines gets 1100 buckets. The old set can go because the list is
        // empty.
        if (!ensureSeen(static_cast<uint32_t>(count) + kSeenExtraBuckets)) {
            log.logError("checkCreateSeen failed. (internal error)");
            return false;
        }
    }
    for (int i = 0; i < count; ++i) {
        // The piece passes from the split list to the array (or is deleted by addSb).
        StringBuffer *piece = pieces.sbAt(i);
        // Empties the slot before addSb takes the piece; otherwise the split list, which owns its
        // elements, would delete it a second time.
        pieces.setAt(i, nullptr);
        if (!piece) continue;
        normalizeString(*piece);
        if (!addSb(-1, piece)) {
            log.logError("Failed to add string");
            // Pieces added before the failure stay in the array; the rest are deleted with the
            // split list.
            return false;
        }
    }
    return true;
}

bool ClsStringArray::loadFromAnsiSb(const StringBuffer &text, LogBase &log) {
    StringBuffer copy;
    if (!copy.appendSb(text)) return false;
    copy.removeCharOccurrences('\r');
    // Works on a copy, so the caller's text keeps its ANSI bytes.
    copy.ansiToUtf8();
    return loadFromText(copy, log);
}

bool ClsStringArray::loadFromFile(const char *utf8Path, LogBase &log) {
    StringBuffer text;
    if (!text.loadFromFileUtf8(utf8Path, &log)) return false;
    // Text that had a byte-order mark is UTF-8 by now: reading it as ANSI again would garble it.
    DataBuffer head;
    LogNull quiet;
    // Three bytes are enough for the longest mark tested. If this second read fails, the text is
    // taken as ANSI.
    if (head.loadFileChunk(utf8Path, 0, 3, quiet) && startsWithByteOrderMark(head)) return loadFromText(text, log);
    return loadFromAnsiSb(text, log);
}

void ClsStringArray::removeAll() {
    CritSecExitor lock(this);
    m_strings.removeAllObjects();
    SarvikObject::deleteObject(m_seen);
    // The set goes with the strings, so a removed text can be added again under the unique flag.
    // The next addSb makes a new one.
    m_seen = nullptr;
}

bool ClsStringArray::Clear() {
    LightMethod method(this, "Clear");
    removeAll();
    return true;
}

bool ClsStringArray::get_Unique() {
    CritSecExitor lock(this);
    return m_unique;
}

void ClsStringArray::put_Unique(bool on) {
    CritSecExitor lock(this);
    // Duplicates already in the list stay; only later additions are checked.
    m_unique = on;
}

bool ClsStringArray::get_Trim() {
    CritSecExitor lock(this);
    return m_trim;
}

void ClsStringArray::put_Trim(bool on) {
    CritSecExitor lock(this);
    if (m_trim == on) return;
    m_trim = on;
    // Stored strings are adjusted at once. Switching trimming off does not bring back whitespace
    // already removed.
    normalizeAll();
}

bool ClsStringArray::get_Crlf() {
    CritSecExitor lock(this);
    return m_crlf;
}

void ClsStringArray::put_Crlf(bool on) {
    CritSecExitor lock(this);
    // Stored strings keep their old line ends until getStringInto, getAsString or a change of the
    // trim flag normalizes them.
    m_crlf = on;
}

void ClsStringArray::normalizeString(StringBuffer &sb) const {
    if (!m_raw) {
        if (m_trim) sb.trimWhitespace();
        if (m_crlf)
            sb.toCRLF();
        else
            sb.toLF();
    }
    // Also done in raw mode, where it is the only step.
    sb.shrinkToFit();
}

void ClsStringArray::normalizeAll() {
    for (int i = 0; i < m_strings.getSize(); ++i) {
        if (StringBuffer *sb = m_strings.sbAt(i)) normalizeString(*sb);
    }
}

bool ClsStringArray::getAsString(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    StringBuffer joined;
    const char *lineEnd = m_crlf ? "\r\n" : "\n";
    for (int i = 0; i < m_strings.getSize(); ++i) {
        StringBuffer *sb = m_strings.sbAt(i);
        if (!sb) continue;
        normalizeString(*sb);
        // Removes line ends at the string's own end, so that just the one appended below separates
        // it from the next.
        sb->trimTrailingCRLFs();
        if (!joined.appendSb(*sb) || !joined.append(lineEnd)) return false;
    }
    // Removes the last separator: "a" and "b" give "a\r\nb". Empty strings at either end of the
    // list vanish from the result as well.
    joined.trimWhitespace();
    out.takeSbUtf8(joined);
    return true;
}

} // namespace sarvik
