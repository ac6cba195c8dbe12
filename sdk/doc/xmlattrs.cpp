// AttributeSet: attributes as two flat arrays, (offset, name length, value length) triples and the
// names and values back to back in one text, so an element's attributes cost two allocations in all
// and each is reached in constant time.
#include <cstring>
#include <new>

#include "sdk/core/cstrutil.h"
#include "sdk/doc/xmltree.h"

namespace sarvik {

namespace {

constexpr int kMaxRemovals = 101;

bool bytesEqual(const char *a, uint32_t an, const char *b, uint32_t bn, bool caseSensitive) {
    if (an != bn) return false;
    return caseSensitive ? std::memcmp(a, b, an) == 0 : strNICmpNullSafe(a, b, an) == 0;
}

// The part of a stored name after its first ':' (the whole name without one).
void localPart(const char **name, uint32_t *n) {
    const char *colon = static_cast<const char *>(std::memchr(*name, ':', *n));
    if (colon) {
        *n -= static_cast<uint32_t>(colon + 1 - *name);
        *name = colon + 1;
    }
}

} // namespace

AttributeSet::AttributeSet() : m_replaceExisting(0), m_lowercaseNames(0) {}

AttributeSet::~AttributeSet() = default;

AttributeSet *AttributeSet::createNewObject() {
    return new (std::nothrow) AttributeSet();
}

bool AttributeSet::attributeAt(int index, const char **name, uint32_t *nameLen, const char **value,
                               uint32_t *valueLen) const {
    if (index < 0 || index >= getNumAttributes()) return false;
    const uint32_t offset = static_cast<uint32_t>(m_fields.elementAt(kFields * index));
    *nameLen = static_cast<uint32_t>(m_fields.elementAt(kFields * index + 1));
    *valueLen = static_cast<uint32_t>(m_fields.elementAt(kFields * index + 2));
    *name = m_text.getString() + offset;
    *value = *name + *nameLen;
    return true;
}

int AttributeSet::findFirst(const char *name, uint32_t nameLen, uint32_t *offset) const {
    int count = getNumAttributes();
    for (int i = 0; i < count; ++i) {
        const uint32_t pos = static_cast<uint32_t>(m_fields.elementAt(kFields * i));
        const uint32_t nl = static_cast<uint32_t>(m_fields.elementAt(kFields * i + 1));
        if (nl == nameLen && std::memcmp(m_text.getString() + pos, name, nameLen) == 0) {
            if (offset) *offset = pos;
            return i;
        }
    }
    return -1;
}

bool AttributeSet::addAttributeSb(StringBuffer &name, const char *value, uint32_t valueLen) {
    if (m_lowercaseNames) name.toLowerCase();
    if (m_replaceExisting) removeAll(name.getString());
    if (!value) valueLen = 0;
    if (m_fields.getCapacity() == 0 && !m_fields.initCapacity(9, 15)) return false;
    const uint32_t mark = m_text.getSize();
    if (!m_text.appendN(name.getString(), name.getSize()) || (valueLen && !m_text.appendN(value, valueLen))) {
        m_text.shorten(m_text.getSize() - mark);
        return false;
    }
    // appendN drops trailing NUL bytes, so the lengths are what was really stored.
    const uint32_t stored = m_text.getSize() - mark;
    const uint32_t nl = name.getSize() < stored ? name.getSize() : stored;
    const int32_t fields[kFields] = {static_cast<int32_t>(mark), static_cast<int32_t>(nl),
                                     static_cast<int32_t>(stored - nl)};
    for (int k = 0; k < kFields; ++k) {
        if (m_fields.append(fields[k])) continue;
        while (k-- > 0)
            m_fields.popLast();
        m_text.shorten(stored);
        return false;
    }
    return true;
}

bool AttributeSet::addAttribute(const char *name, uint32_t nameLen, const char *value, uint32_t valueLen) {
    if (!name || !*name || nameLen == 0) return true;
    StringBuffer sb;
    return sb.appendN(name, nameLen) && addAttributeSb(sb, value, valueLen);
}

bool AttributeSet::getAttributeValue(const char *name, StringBuffer &out) const {
    out.clear();
    uint32_t n = strLenU32(name), offset = 0;
    if (n == 0) return false;
    int i = findFirst(name, n, &offset);
    if (i < 0) return false;
    uint32_t vl = static_cast<uint32_t>(m_fields.elementAt(kFields * i + 2));
    return vl == 0 || out.appendN(m_text.getString() + offset + n, vl);
}

bool AttributeSet::hasAttribute(const char *name) const {
    uint32_t n = strLenU32(name);
    return n && findFirst(name, n, nullptr) >= 0;
}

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
        if (avl == 0) {
            if (*valuePattern == 0) return true;
            continue;
        }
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
    const uint32_t removed = n + static_cast<uint32_t>(m_fields.elementAt(kFields * i + 2));
    m_text.removeChunk(offset, removed);
    for (int k = 0; k < kFields; ++k)
        m_fields.removeAt(kFields * i);
    // The attributes after it moved back in the text.
    for (int j = i; j < getNumAttributes(); ++j)
        m_fields.setAt(kFields * j, m_fields.elementAt(kFields * j) - static_cast<int32_t>(removed));
    return true;
}

bool AttributeSet::removeAll(const char *name) {
    bool removed = false;
    for (int i = 0; i < kMaxRemovals && removeFirst(name); ++i)
        removed = true;
    return removed;
}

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
        if (used > 128) {
            if (!out.appendN(chunk, used)) return false;
            used = 0;
        }
    }
    return used == 0 || out.appendN(chunk, used);
}

} // namespace sarvik
