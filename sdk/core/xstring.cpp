// XString: lifecycle, setting and appending.
#include "sdk/core/xstring.h"

#include <cstring>
#include <new>

namespace sarvik {

namespace {

bool hasUtf8Bom(const char *s, uint32_t n) {
    // The size test comes first, so a text shorter than three bytes, or an empty buffer's pointer,
    // is never read.
    return n >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0;
}

// The first unit of UTF-16 or UTF-32 text that is a byte-order mark, in either byte order.
bool isUtf16Bom(const uint8_t *unit) {
    return (unit[0] == 0xFF && unit[1] == 0xFE) || (unit[0] == 0xFE && unit[1] == 0xFF);
}
bool isUtf32Bom(char32_t unit) {
    // 0xFFFE0000 is the mark 0x0000FEFF with its four bytes reversed.
    return unit == 0xFEFF || unit == 0xFFFE0000;
}

// Counts units up to the first whose two bytes are both zero, so the text must be terminated. It
// reads single bytes, which makes the count the same in either byte order: 41 00 42 00 00 00 gives
// 2.
uint32_t utf16Length(const uint8_t *s) {
    uint32_t n = 0;
    while (s[2 * n] != 0 || s[2 * n + 1] != 0)
        ++n;
    return n;
}

} // namespace

// An empty text is the same in UTF-8 and ANSI, so both start valid. The wide form does not,
// because a valid one ends in a terminator and m_wide is still empty.
XString::XString()
    : m_validity(kValidity), m_wideValid(false), m_ansiValid(true), m_utf8Valid(true), m_wideIsUtf16(true),
      m_secure(false), m_cesu(nullptr) {}

XString::XString(const char *utf8) : XString() {
    m_ansiValid = false;
    appendUtf8(utf8);
}

XString::~XString() {
    if (m_secure) {
        m_utf8.secureClear();
        m_ansi.secureClear();
        m_wide.secureClear();
    }
    delete m_cesu;
    m_validity = 0;
}

XString *XString::createNewObject() {
    // Gives null when memory runs out; otherwise the caller owns the object.
    return new (std::nothrow) XString();
}

// Each buffer needs the flag itself, since it wipes its own memory. m_cesu gets it here only if it
// already exists.
void XString::setSecure(bool secure) {
    m_secure = secure;
    m_ansi.setSecure(secure);
    m_utf8.setSecure(secure);
    m_wide.setSecure(secure);
    if (m_cesu) m_cesu->setSecure(secure);
}

bool XString::isValidObject() const {
    return m_validity == kValidity && m_ansi.isValidObject() && m_utf8.isValidObject();
}

// Describes an empty string, so the buffers must be emptied along with this call: old bytes left
// in m_ansi or m_utf8 would count as valid text again.
void XString::resetFlags() {
    m_ansiValid = true;
    m_utf8Valid = true;
    m_wideValid = false;
    m_wideIsUtf16 = true;
}

void XString::releaseAnsi() {
    m_ansi.clear(); // wipes first when secure
}

void XString::releaseWide() {
    if (m_secure)
        m_wide.secureClearAndFree();
    else
        m_wide.clearAndFree();
}

void XString::clear() {
    m_utf8.clear();
    releaseAnsi();
    releaseWide();
    if (m_cesu) m_cesu->clear();
    resetFlags();
}

void XString::secureClear() {
    m_utf8.secureClear();
    m_ansi.secureClear();
    m_wide.secureClear();
    if (m_cesu) m_cesu->secureClear();
    resetFlags();
}

// A buffer wipes only the text it holds when it lets its memory go, so the bytes of a secret that
// an emptied buffer keeps would escape the wipe: a secret's form is wiped as it is emptied.
void XString::emptyNarrow(StringBuffer &sb) {
    if (m_secure)
        sb.secureClear();
    else
        sb.clearKeepMemory();
}

void XString::emptyWide() {
    if (m_secure)
        m_wide.secureClear();
    else
        m_wide.clear();
}

void XString::clearKeepMemory() {
    emptyNarrow(m_utf8);
    emptyNarrow(m_ansi);
    emptyWide();
    resetFlags();
}

// Called once m_utf8 holds the new text. The other forms still describe the old text, so they are
// marked invalid and emptied. The setters run it even when their append failed, and then whatever
// m_utf8 holds is the value.
void XString::utf8BecomesOnly(bool keepAnsiMemory) {
    m_utf8Valid = true;
    m_ansiValid = false;
    m_wideValid = false;
    m_wideIsUtf16 = true;
    releaseWide();
    if (keepAnsiMemory)
        emptyNarrow(m_ansi);
    else
        releaseAnsi();
}

bool XString::setFromUtf8(const char *s) {
    if (m_validity != kValidity) return false;
    if (!s || !*s) {
        clearKeepMemory();
        return true;
    }
    // strncmp stops at the terminator, so a text of one or two bytes is not read past its end.
    if (std::strncmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
    emptyNarrow(m_utf8);
    const bool ok = m_utf8.append(s);
    m_utf8.shrinkToFit();
    utf8BecomesOnly(false);
    return ok;
}

// A zero first byte means empty text whatever n says. A leading byte-order mark is not stored: EF
// BB BF 61 62 with n = 5 keeps the 2 bytes "ab".
bool XString::setFromUtf8N(const char *s, uint32_t n) {
    if (!s || n == 0 || s[0] == 0) {
        clearKeepMemory();
        return true;
    }
    if (hasUtf8Bom(s, n)) {
        s += 3;
        n -= 3;
    }
    emptyNarrow(m_utf8);
    const bool ok = m_utf8.appendN(s, n);
    m_utf8.shrinkToFit();
    utf8BecomesOnly(false);
    return ok;
}

bool XString::setFromSbUtf8(const StringBuffer &sb) {
    // Emptying m_utf8 first would destroy the source when it is this string's own buffer, so here
    // only the other forms are dropped.
    if (&sb == &m_utf8) {
        utf8BecomesOnly(false);
        return true;
    }
    emptyNarrow(m_utf8);
    const bool ok = hasUtf8Bom(sb.getString(), sb.getSize()) ? m_utf8.append(sb.getString() + 3) : m_utf8.appendSb(sb);
    m_utf8.shrinkToFit();
    utf8BecomesOnly(false);
    return ok;
}

bool XString::takeSbUtf8(StringBuffer &sb) {
    bool ok = true;
    // A buffer that starts with a mark cannot be taken over as it is: the text after the mark is
    // copied and sb is emptied, as the caller expects of a take.
    if (hasUtf8Bom(sb.getString(), sb.getSize())) {
        emptyNarrow(m_utf8);
        ok = m_utf8.append(sb.getString() + 3);
        sb.clear();
    } else {
        m_utf8.takeSb(sb);
    }
    utf8BecomesOnly(true);
    return ok;
}

bool XString::takeUtf8Db(DataBuffer &db) {
    bool ok;
    // Same split as in takeSbUtf8: copy past the mark and empty db, or take the buffer over whole.
    if (hasUtf8Bom(reinterpret_cast<const char *>(db.getData()), db.getSize())) {
        emptyNarrow(m_utf8);
        ok = m_utf8.appendN(db.getData() + 3, db.getSize() - 3);
        db.clear();
    } else {
        ok = m_utf8.takeDataBuffer(db);
    }
    utf8BecomesOnly(true);
    return ok;
}

// Makes ANSI the only valid form without converting anything; produceUtf8 is called later, by the
// operations that need UTF-8.
bool XString::setFromAnsi(const char *s) {
    if (!s || !*s) {
        clearKeepMemory();
        return true;
    }
    emptyNarrow(m_ansi);
    const bool ok = m_ansi.append(s);
    m_ansiValid = true;
    m_utf8Valid = false;
    m_wideValid = false;
    emptyNarrow(m_utf8);
    releaseWide();
    return ok;
}

bool XString::takeAnsiDb(DataBuffer &db) {
    const bool ok = m_ansi.takeDataBuffer(db);
    m_ansiValid = true;
    m_utf8Valid = false;
    m_wideValid = false;
    emptyNarrow(m_utf8);
    releaseWide();
    return ok;
}

bool XString::setFromCharStr(const char *s, bool utf8) {
    return utf8 ? setFromUtf8(s) : setFromAnsi(s);
}

bool XString::setFromUtf16(const char16_t *s) {
    // Emptied first because the append returns true at once for null or empty input, which would
    // otherwise leave the old text in place.
    clearKeepMemory();
    return appendUtf16(s);
}

bool XString::setFromUtf16N(const char16_t *s, uint32_t n) {
    clearKeepMemory();
    return appendUtf16N(s, n);
}

// Copies just the forms that are valid in other. Failing to copy UTF-8 fails the call, while a
// wide or ANSI form that cannot be copied is dropped, and the result is still true if another form
// remains. The secure flag stays this object's own.
bool XString::copyFromX(const XString &other) {
    if (&other == this) return true;
    emptyWide();
    m_utf8Valid = other.m_utf8Valid;
    m_ansiValid = other.m_ansiValid;
    m_wideValid = other.m_wideValid;
    m_wideIsUtf16 = other.m_wideIsUtf16;
    emptyNarrow(m_utf8);
    emptyNarrow(m_ansi);
    if (m_utf8Valid && !m_utf8.appendSb(other.m_utf8)) return false;
    if (m_wideValid && !m_wide.appendDb(other.m_wide)) {
        emptyWide();
        m_wideValid = false;
    }
    if (m_ansiValid && !m_ansi.appendSb(other.m_ansi)) {
        emptyNarrow(m_ansi);
        m_ansiValid = false;
    }
    return m_utf8Valid || m_ansiValid || m_wideValid;
}

bool XString::appendUtf8Bytes(const char *s, uint32_t n) {
    // Must come before the flags below are cleared, while the other forms can still serve as the
    // source. When no UTF-8 can be had, the call fails with nothing appended.
    produceUtf8();
    if (!m_utf8Valid) return false;
    m_ansiValid = false;
    m_wideValid = false;
    return m_utf8.appendN(s, n);
}

bool XString::appendUtf8(const char *s) {
    if (m_validity != kValidity) return false;
    if (!s) return true;
    if (std::strncmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
    return appendUtf8Bytes(s, static_cast<uint32_t>(std::strlen(s)));
}

bool XString::appendUtf8N(const char *s, uint32_t n) {
    if (!s || n == 0) return true;
    if (hasUtf8Bom(s, n)) {
        s += 3;
        n -= 3;
    }
    return appendUtf8Bytes(s, n);
}

bool XString::appendSbUtf8(const StringBuffer &sb) {
    return appendUtf8N(sb.getString(), sb.getSize());
}

bool XString::prependUtf8(const char *s) {
    if (!s) return true;
    if (std::strncmp(s, "\xEF\xBB\xBF", 3) == 0) s += 3;
    produceUtf8();
    if (!m_utf8Valid) return false;
    m_ansiValid = false;
    m_wideValid = false;
    return m_utf8.prepend(s);
}

bool XString::appendInt(int32_t v) {
    produceUtf8();
    if (!m_utf8Valid) return false;
    m_ansiValid = false;
    m_wideValid = false;
    return m_utf8.appendInt(v);
}

bool XString::appendAscii(const char *s) {
    if (!s || !*s) return true;
    // ASCII bytes are the same in ANSI and UTF-8, so a string held in ANSI without UTF-8 takes
    // them directly and needs no conversion.
    if (m_ansiValid && !m_utf8Valid) {
        m_wideValid = false;
        return m_ansi.append(s);
    }
    return appendUtf8Bytes(s, static_cast<uint32_t>(std::strlen(s)));
}

bool XString::appendAnsi(const char *s) {
    return s ? appendAnsiN(s, static_cast<uint32_t>(std::strlen(s))) : true;
}

bool XString::appendAnsiN(const char *s, uint32_t n) {
    if (!s || n == 0 || s[0] == 0) return true;
    // A valid ANSI form is extended even if UTF-8 is valid too, so a new XString becomes ANSI only
    // with its first appendAnsi. Otherwise the bytes are converted and appended as UTF-8.
    if (m_ansiValid) {
        m_utf8Valid = false;
        m_wideValid = false;
        return m_ansi.appendN(s, n);
    }
    DataBuffer utf8;
    // The temporary holds the same text in converted form, so it must be wiped like the string's
    // own buffers.
    utf8.setSecure(m_secure);
    ansiToUtf8N(s, n, utf8);
    return appendUtf8N(reinterpret_cast<const char *>(utf8.getData()), utf8.getSize());
}

// Brings the text into wide units of the wanted size, makes that the only valid form and cuts the
// terminator, so that new units follow the text directly. The caller must write the terminator
// again. UTF-16 "ab" takes 6 bytes, is cut to 4, and is 8 once "c" and the terminator are added.
bool XString::openWideForAppend(bool utf16) {
    produceWide(utf16);
    if (!wideReady(utf16)) return false;
    m_utf8Valid = false;
    m_ansiValid = false;
    const uint32_t term = wideTerminatorSize();
    m_wide.shorten(m_wide.getSize() >= term ? term : m_wide.getSize());
    return true;
}

// n units of UTF-16, as bytes; swap: the bytes are in the other byte order than the host's.
bool XString::appendUtf16Units(const uint8_t *s, uint32_t n, bool swap) {
    if (!s || n == 0) return true;
    // The mark is skipped, not obeyed: swap alone decides the byte order.
    if (isUtf16Bom(s)) {
        s += 2;
        --n;
    }
    if (n == 0 || (s[0] == 0 && s[1] == 0)) return true;
    openWideForAppend(true);
    bool ok;
    if (!swap) {
        // The product is formed in 64 bits; in 32 bits, n = 0x80000000 would wrap to 0.
        ok = m_wide.append(s, 2ull * n);
    } else {
        uint8_t *dst = m_wide.getAppendPtr(2ull * n);
        ok = dst != nullptr;
        if (ok) {
            // Exchanges the bytes of each unit, so 00 41 is stored as 41 00. The new bytes count
            // as content only after addToSize.
            for (uint32_t i = 0; i < 2 * n; i += 2) {
                dst[i] = s[i + 1];
                dst[i + 1] = s[i];
            }
            m_wide.addToSize(2 * n);
        }
    }
    // The terminator is written before ok is looked at, because openWideForAppend cut the old one
    // and a failed append must not leave the text without it.
    return m_wide.appendTwoBytes(0, 0) && ok;
}

bool XString::appendUtf16(const char16_t *s) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s);
    return s ? appendUtf16Units(p, utf16Length(p), false) : true;
}

bool XString::appendUtf16N(const char16_t *s, uint32_t n) {
    return appendUtf16Units(reinterpret_cast<const uint8_t *>(s), n, false);
}

bool XString::appendUtf16Checked(const char16_t *s) {
    return m_validity == kValidity && appendUtf16(s);
}

bool XString::appendUtf16LE(const void *s) {
    const uint8_t *p = static_cast<const uint8_t *>(s);
    // Little-endian input needs swapping on a big-endian host only.
    return p ? appendUtf16Units(p, utf16Length(p), !kHostLittleEndian) : true;
}

bool XString::appendUtf16LEN(const void *s, uint32_t n) {
    return appendUtf16Units(static_cast<const uint8_t *>(s), n, !kHostLittleEndian);
}

bool XString::appendUtf32N(const char32_t *s, uint32_t n) {
    if (!s || n == 0) return true;
    if (isUtf32Bom(s[0])) {
        ++s;
        --n;
    }
    if (n == 0 || s[0] == 0) return true;
    openWideForAppend(false);
    const bool ok = m_wide.append(s, 4ull * n);
    // A UTF-32 terminator is four zero bytes, and as in appendUtf16Units it is written back even
    // after a failed append.
    return m_wide.appendByteN(0, 4) && ok;
}

// Appends from one valid form of other, trying UTF-8, then wide, then ANSI, and leaves other
// unconverted.
bool XString::appendX(const XString &other) {
    if (other.m_utf8Valid) return appendUtf8N(other.m_utf8.getString(), other.m_utf8.getSize());
    if (other.m_wideValid) {
        const uint32_t size = other.m_wide.getSize();
        const void *units = other.m_wide.getData();
        if (other.m_wideIsUtf16)
            return size >= 2 ? appendUtf16N(static_cast<const char16_t *>(units), size / 2 - 1) : true;
        return size >= 4 ? appendUtf32N(static_cast<const char32_t *>(units), size / 4 - 1) : true;
    }
    return appendAnsiN(other.m_ansi.getString(), other.m_ansi.getSize());
}

} // namespace sarvik
