// AttributeSet: attributes as two flat arrays, (offset, name length, value length) triples and the
// names and values back to back in one text, so an element's attributes cost two allocations in all
// (none of their own when the parser puts them in the document's store) and each is reached in
// constant time.
#include <algorithm>
#include <cstring>
#include <new>

#include "sdk/core/cstrutil.h"
#include "sdk/doc/xmltree.h"

namespace sarvik {

namespace {

constexpr int kMaxRemovals = 101;

// Lengths are byte counts and are compared first, so neither text needs a terminator and no read
// passes the shorter one.
bool bytesEqual(const char *a, uint32_t an, const char *b, uint32_t bn, bool caseSensitive) {
    if (an != bn) return false;
    return caseSensitive ? std::memcmp(a, b, an) == 0 : strNICmpNullSafe(a, b, an) == 0;
}

// The part of a stored name after its first ':' (the whole name without one).
void localPart(const char **name, uint32_t *n) {
    // The search is bounded by the length because a stored name has no terminator: its value
    // follows directly. "xlink:href" (10 bytes, colon at 5) loses 6 bytes and leaves "href";
    // "a:b:c" leaves "b:c".
    const char *colon = static_cast<const char *>(std::memchr(*name, ':', *n));
    if (colon) {
        *n -= static_cast<uint32_t>(colon + 1 - *name);
        *name = colon + 1;
    }
}

} // namespace

AttributeSet::~AttributeSet() = default;

AttributeSet *AttributeSet::createNewObject() {
    return new (std::nothrow) AttributeSet();
}

void AttributeSet::destroy(AttributeSet *set) {
    if (!set) return;
    // A set carved in a store is not a heap block of its own, so delete must not be used on it;
    // only its destructor runs.
    if (!set->m_inStore) {
        delete set;
        return;
    }
    set->~AttributeSet(); // the store's block goes with the store
}

AttributeSet *AttributeSet::copyInto(TreeStore &store) const {
    AttributeSet *set = carveInStore(store, m_fields.size(), m_text.size());
    if (!set) return nullptr;
    set->m_replaceExisting = m_replaceExisting;
    set->m_lowercaseNames = m_lowercaseNames;
    // Offsets count from the start of the set's own text, so the triples stay valid when copied
    // unchanged. The set was carved for exactly these sizes.
    copyBytes(set->m_fields.data(), m_fields.data(), static_cast<size_t>(m_fields.size()) * sizeof(uint32_t));
    copyBytes(set->m_text.data(), m_text.data(), m_text.size());
    return set;
}

// Only the attributes go; the lower-case and replace flags stay, which lets the scanner set them
// once and reuse one set for many start tags.
void AttributeSet::clear() {
    m_fields.shrinkTo(0);
    m_text.shrinkTo(0);
}

// "1st" becomes "A1st" and "-x" becomes "A-x". A name with nothing left stays empty and still
// gives true, so the caller has to test for that; false comes only from a failed prepend.
bool AttributeSet::cleanName(StringBuffer &name) {
    name.removeNonNameChars();
    if (name.isEmpty()) return true;
    char first = name.charAt(0);
    return !((first >= '0' && first <= '9') || first == '-' || first == '.') || name.prepend("A");
}

// The pointers lead into m_text: they have no terminator and hold only until the set changes. A
// bad index leaves the outputs untouched, so callers that ignore the result must stay within the
// count.
bool AttributeSet::attributeAt(int index, const char **name, uint32_t *nameLen, const char **value,
                               uint32_t *valueLen) const {
    if (index < 0 || index >= getNumAttributes()) return false;
    const uint32_t at = kFields * static_cast<uint32_t>(index);
    *nameLen = m_fields[at + 1];
    *valueLen = m_fields[at + 2];
    *name = m_text.data() + m_fields[at];
    *value = *name + *nameLen;
    return true;
}

// Case-sensitive, and the earliest of several equal names wins. The offset is written only on a
// hit.
int AttributeSet::findFirst(const char *name, uint32_t nameLen, uint32_t *offset) const {
    int count = getNumAttributes();
    for (int i = 0; i < count; ++i) {
        const uint32_t pos = m_fields[kFields * i];
        const uint32_t nl = m_fields[kFields * i + 1];
        if (nl == nameLen && std::memcmp(m_text.data() + pos, name, nameLen) == 0) {
            if (offset) *offset = pos;
            return i;
        }
    }
    return -1;
}

bool AttributeSet::addAttributeSb(StringBuffer &name, const char *value, uint32_t valueLen) {
    // Lower-casing comes before the removal so that the search uses the form in which names are
    // stored. The caller's buffer is changed, and a replaced attribute moves to the end of the
    // set.
    if (m_lowercaseNames) name.toLowerCase();
    if (m_replaceExisting) removeAll(name.getString());
    return appendAttribute(name.getString(), name.getSize(), value, valueLen);
}

bool AttributeSet::appendAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen) {
    if (!value) valueLen = 0;
    const uint32_t mark = m_text.size();
    if (!m_text.append(name, nameLen) || !m_text.append(value, valueLen)) {
        m_text.shrinkTo(mark);
        return false;
    }
    // Trailing NUL bytes are not stored, so the lengths are what the text holds.
    uint32_t end = m_text.size();
    // With name "id" and value "7" plus two NULs at mark 10, end drops from 15 to 13: stored is 3,
    // the name length 2 and the value length 1.
    while (end > mark && m_text[end - 1] == 0)
        --end;
    m_text.shrinkTo(end);
    const uint32_t stored = end - mark;
    // If the value is empty or all NULs, the trimming can reach into the name, so its length is
    // capped at what is left.
    const uint32_t nl = nameLen < stored ? nameLen : stored;
    const uint32_t fields[kFields] = {mark, nl, stored - nl};
    if (m_fields.append(fields, kFields)) return true;
    // Without its triple the text would belong to no attribute, so it is taken back and the set is
    // as before the call.
    m_text.shrinkTo(mark);
    return false;
}

bool AttributeSet::addAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen) {
    // A missing name counts as success with nothing added; false is left for failed appends.
    if (!name || !*name || nameLen == 0) return true;
    StringBuffer sb;
    return sb.appendN(name, nameLen) && addAttributeSb(sb, value, valueLen);
}

bool AttributeSet::getAttributeValue(const char *name, StringBuffer &out) const {
    // Cleared first, so a missing attribute never leaves an old value behind. An attribute with an
    // empty value gives true and an empty out.
    out.clear();
    uint32_t n = strLenU32(name), offset = 0;
    if (n == 0) return false;
    int i = findFirst(name, n, &offset);
    if (i < 0) return false;
    uint32_t vl = m_fields[kFields * i + 2];
    return vl == 0 || out.appendN(m_text.data() + offset + n, vl);
}

bool AttributeSet::hasAttribute(const char *name) const {
    uint32_t n = strLenU32(name);
    return n && findFirst(name, n, nullptr) >= 0;
}

// Looks at every attribute of that name, not just the first: with a="1" and a="2" both stored,
// asking for "2" succeeds.
bool AttributeSet::hasAttrWithValue(const char *name, const char *value) const {
    uint32_t n = strLenU32(name), vn = strLenU32(value);
    if (n == 0) return false;
    int count = getNumAttributes();
    for (int i = 0; i < count; ++i) {
        const char *an, *av;
        uint32_t anl, avl;
        attributeAt(i, &an, &anl, &av, &avl);
        if (bytesEqual(an, anl, name, n, true) && bytesEqual(av, avl, value, vn, true)) return true;
    }
    return false;
}

// A name starting with "*:" ignores prefixes, so "*:href" finds both "xlink:href" and "href". The
// caseSensitive flag reaches only the name comparison, not the value's.
bool AttributeSet::matchAttribute(const char *name, bool caseSensitive, const char *valuePattern) const {
    if (!name || !*name) return false;
    if (!valuePattern) valuePattern = "";
    bool anyPrefix = std::strncmp(name, "*:", 2) == 0;
    if (anyPrefix) name += 2;
    uint32_t n = strLenU32(name);
    int count = getNumAttributes();
    StringBuffer valueSb;
    for (int i = 0; i < count; ++i) {
        const char *an, *av;
        uint32_t anl, avl;
        attributeAt(i, &an, &anl, &av, &avl);
        if (anyPrefix) localPart(&an, &anl);
        if (!bytesEqual(an, anl, name, n, caseSensitive)) continue;
        // An empty value is matched by an empty pattern alone, not by "*". The loop goes on, since
        // a later attribute of the same name may still match.
        if (avl == 0) {
            if (*valuePattern == 0) return true;
            continue;
        }
        // wildcardMatch takes no length, so the value is copied out to give it a terminator.
        valueSb.clear();
        if (valueSb.appendN(av, avl) && wildcardMatch(valueSb.getString(), valuePattern, true)) return true;
    }
    return false;
}

bool AttributeSet::removeFirst(const char *name) {
    uint32_t n = strLenU32(name), offset = 0;
    if (n == 0) return false;
    int i = findFirst(name, n, &offset);
    if (i < 0) return false;
    // In "a1b22c3" with triples (0,1,1), (2,1,2), (5,1,1), removing "b" takes 3 bytes at offset 2.
    // The last triple slides into slot 1 and its offset becomes 5 - 3 = 2, where "c3" now stands.
    const uint32_t removed = n + m_fields[kFields * i + 2];
    m_text.removeAt(offset, removed);
    m_fields.removeAt(kFields * i, kFields);
    // The attributes after it moved back in the text.
    for (int j = i; j < getNumAttributes(); ++j)
        m_fields[kFields * j] -= removed;
    return true;
}

bool AttributeSet::removeAll(const char *name) {
    bool removed = false;
    // Every pass searches from the start and shifts the rest, so the cost grows with the number of
    // repeats; kMaxRemovals bounds it.
    for (int i = 0; i < kMaxRemovals && removeFirst(name); ++i)
        removed = true;
    return removed;
}

// Does for a whole set what replacing does one attribute at a time: a=1 b=2 a=3 becomes b=2 a=3.
// The order array is the caller's scratch space. False means it could not grow, and the set is
// then still unchanged.
bool AttributeSet::keepLastOfEachName(StoreArray<NameOrder> &order) {
    const uint32_t count = static_cast<uint32_t>(getNumAttributes());
    if (count < 2) return true;
    order.shrinkTo(0);
    for (uint32_t i = 0; i < count; ++i) {
        // A name's first 8 bytes, big-endian, order most names without reading them again.
        const uint32_t n = m_fields[kFields * i + 1];
        const uint8_t *name = reinterpret_cast<const uint8_t *>(m_text.data() + m_fields[kFields * i]);
        uint64_t prefix = 0;
        // Shorter names are padded with zeros: "id" gives 0x6964000000000000. Equal prefixes prove
        // nothing about longer names, so compareNames then reads the full text.
        for (uint32_t b = 0; b < 8; ++b)
            prefix = (prefix << 8) | (b < n ? name[b] : 0);
        if (!order.push({prefix, i})) return false;
    }
    const auto compareNames = [this](const NameOrder &a, const NameOrder &b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
        const uint32_t an = m_fields[kFields * a.index + 1], bn = m_fields[kFields * b.index + 1];
        const int c = std::memcmp(m_text.data() + m_fields[kFields * a.index],
                                  m_text.data() + m_fields[kFields * b.index], an < bn ? an : bn);
        return c != 0 ? c : an == bn ? 0 : an < bn ? -1 : 1;
    };
    // By name and, within a name, by position: each run ends with the attribute that is kept.
    std::sort(order.data(), order.data() + count, [&compareNames](const NameOrder &a, const NameOrder &b) {
        const int c = compareNames(a, b);
        return c != 0 ? c < 0 : a.index < b.index;
    });
    constexpr uint32_t kDropped = UINT32_MAX;
    for (uint32_t k = 0; k + 1 < count; ++k) {
        // Dropping a triple overwrites the offset that compareNames reads. That is harmless here
        // because entry k is not compared again after this step.
        if (compareNames(order[k], order[k + 1]) == 0) m_fields[kFields * order[k].index] = kDropped;
    }
    // The kept ones move forward in their order; offsets grow with positions, so nothing is
    // overwritten before it has moved.
    uint32_t kept = 0, textAt = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The triple is read in full before any write, since slot kept may be this very slot.
        const uint32_t at = m_fields[kFields * i], nameLen = m_fields[kFields * i + 1];
        const uint32_t valueLen = m_fields[kFields * i + 2];
        if (at == kDropped) continue;
        // Source and target can overlap, hence memmove. For "a1b22a3" with the first "a" dropped,
        // "b22" moves from 2 to 0 and "a3" from 5 to 3, leaving "b22a3" with textAt 5.
        std::memmove(m_text.data() + textAt, m_text.data() + at, static_cast<size_t>(nameLen) + valueLen);
        m_fields[kFields * kept] = textAt;
        m_fields[kFields * kept + 1] = nameLen;
        m_fields[kFields * kept + 2] = valueLen;
        textAt += nameLen + valueLen;
        ++kept;
    }
    m_fields.shrinkTo(kFields * kept);
    m_text.shrinkTo(textAt);
    return true;
}

// Each attribute brings its own leading space, so the output can directly follow a tag name. On
// failure, out keeps what was already written.
bool AttributeSet::serialize(StringBuffer &out) const {
    int count = getNumAttributes();
    for (int i = 0; i < count; ++i) {
        const char *an, *av;
        uint32_t anl, avl;
        attributeAt(i, &an, &anl, &av, &avl);
        if (!out.appendChar(' ') || !out.appendN(an, anl) || !out.appendChar2('=', '"') ||
            !appendEscapedValue(out, av, avl) || !out.appendChar('"'))
            return false;
    }
    return true;
}

bool AttributeSet::appendEscapedValue(StringBuffer &out, const char *value, uint32_t length) {
    // Short values cost one append: the escaped text gathers in a local chunk first.
    char chunk[160];
    uint32_t used = 0;
    // A NUL inside the value ends the output early, even if length goes further.
    for (uint32_t i = 0; i < length && value[i]; ++i) {
        const char *rep;
        switch (value[i]) {
        case '"':
            rep = "&quot;";
            break;
        case '&':
            rep = "&amp;";
            break;
        case '<':
            rep = "&lt;";
            break;
        case '>':
            rep = "&gt;";
            break;
        case '\'':
            rep = "&apos;";
            break;
        // A conforming XML parser turns a literal TAB, LF or CR in an attribute value into a
        // space; as references they survive, and decodeAttrValue reads exactly these three
        // spellings back.
        case '\t':
            rep = "&#x9;";
            break;
        case '\n':
            rep = "&#xA;";
            break;
        case '\r':
            rep = "&#xD;";
            break;
        default:
            rep = nullptr;
            break;
        }
        if (rep) {
            size_t rl = std::strlen(rep);
            std::memcpy(chunk + used, rep, rl);
            used += static_cast<uint32_t>(rl);
        } else {
            chunk[used++] = value[i];
        }
        // At most 128 bytes are pending before a step and the longest replacement is 6, so 134 of
        // the chunk's 160 are used at worst. A replacement of more than 32 bytes would not fit.
        if (used > 128) {
            if (!out.appendN(chunk, used)) return false;
            used = 0;
        }
    }
    return used == 0 || out.appendN(chunk, used);
}

} // namespace sarvik
