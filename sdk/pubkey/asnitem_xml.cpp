// The XML form of AsnItem trees: one element per value, universal types with an element of their
// own, every other value in the tagged form named after its class.
#include "sdk/pubkey/asnitem.h"

#include "sdk/codecs/contentcoding.h"
#include "sdk/codecs/oid.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/asn1.h"

namespace sarvik {

namespace {

// Contents longer than this go to the caller's external parts when it gives a list.
constexpr uint32_t kExternalThreshold = 256;

// Indexed by the low two bits of the tag class, so the order must stay that of the ASN.1 class
// numbers: class 2 picks "contextSpecific".
const char *const kClassNames[4] = {"universal", "application", "contextSpecific", "private"};

// Text content: & < > escaped, ending at the first NUL.
bool appendEscaped(const uint8_t *bytes, uint32_t n, StringBuffer &out) {
    // An item without content may hold no payload pointer at all, so an empty value counts as
    // written without passing the pointer on.
    return n == 0 || out.appendXmlEscaped(reinterpret_cast<const char *>(bytes), n);
}

// The text is written as it stands, without escaping, so it suits fixed strings such as "1" or
// "00"; octets from an item go through appendEscaped.
bool appendElement(const char *name, const char *text, StringBuffer &out) {
    return out.appendChar('<') && out.append(name) && out.appendChar('>') && out.append(text) &&
           out.append2("</", name) && out.appendChar('>');
}

// The UTF-8 is built in a buffer of its own first, because escaping works on octets and a
// surrogate pair must already be one character by then. The buffer is secure since it holds a
// readable copy of the value.
bool appendUtf16AsUtf8(const uint16_t *units, uint32_t count, StringBuffer &out) {
    DataBuffer text;
    text.setSecure(true);
    return appendUtf8FromUnits(units, count, text) && appendEscaped(text.getData(), text.getSize(), out);
}

} // namespace

// Stores the item's octets as a new part and writes the part's index as the element text; the
// caller writes the tags around it. With move set the payload leaves the item, so the same tree
// cannot be written a second time with its contents.
bool AsnItem::writeExternal(StringBuffer &out, ExtPtrArray &extParts, bool move) {
    DataBuffer *part = DataBuffer::createNewObject();
    if (!part) return false;
    if (move) {
        // The count is read before releaseOctets, which leaves the item without content.
        const uint32_t n = m_count;
        part->takeData(releaseOctets(), n);
    } else if (!part->append(octets(), m_count)) {
        delete part;
        return false;
    }
    // The size before the append is the zero-based position the part will get. A list that already
    // holds two parts gives index 2, so one list can serve several calls.
    const int index = extParts.getSize();
    // The part belongs to this method until the list has accepted it, hence the delete on failure.
    if (!extParts.appendObject(part)) {
        delete part;
        return false;
    }
    return out.appendInt(index);
}

// Writes the children in list order, one level deeper than the parent; writeXmlAt checks that
// depth. An empty slot is skipped, while a child that fails stops the whole document and leaves
// the text written so far in out.
bool AsnItem::writeChildrenXml(StringBuffer &out, ExtPtrArray *extParts, bool move, int depth, LogBase &log) {
    for (int i = 0; i < numChildren(); ++i) {
        AsnItem *child = childAt(i);
        if (child && !child->writeXmlAt(out, extParts, move, depth + 1, log)) return false;
    }
    return true;
}

// The general form, which carries the tag number and the constructed flag as attributes so that a
// value without an element of its own can still be identified. An empty primitive value closes
// itself, as in <contextSpecific tag="0" constructed="0" />, while an empty constructed one still
// gets an opening and a closing tag.
bool AsnItem::writeTaggedXml(StringBuffer &out, ExtPtrArray *extParts, bool move, int depth, LogBase &log) {
    const char *name = kClassNames[m_tagClass & 3];
    if (!out.appendChar('<') || !out.append(name) || !out.append(" tag=\"") || !out.appendUint(m_tag) ||
        !out.append(m_constructed ? "\" constructed=\"1\"" : "\" constructed=\"0\""))
        return false;
    bool ok = true;
    if (m_constructed) {
        ok = out.appendChar('>') && writeChildrenXml(out, extParts, move, depth, log);
    } else if (m_count == 0) {
        return out.append(" />");
    } else if (extParts && m_count > kExternalThreshold) {
        ok = out.append(" src=\"ext\">") && writeExternal(out, *extParts, move);
    } else {
        ContentCoding lines;
        lines.setLineLength(80);
        ok = out.appendChar('>') && lines.encodeBase64Lines(octets(), m_count, out);
    }
    return ok && out.append2("</", name) && out.appendChar('>');
}

bool AsnItem::writeXml(StringBuffer &out, ExtPtrArray *extParts, bool move, LogBase &log) {
    return writeXmlAt(out, extParts, move, 1, log);
}

bool AsnItem::writeXmlAt(StringBuffer &out, ExtPtrArray *extParts, bool move, int depth, LogBase &log) {
    if (depth > kAsnMaxDepth) {
        log.logError("ASN.1 nesting is deeper than 64 levels.");
        return false;
    }
    // Of the constructed universal values, just SEQUENCE (16) and SET (17) have elements of their
    // own. Others must leave here, because the switch below reads the payload of a primitive item
    // and a constructed one keeps its content in the child list.
    if (m_tagClass != kAsnUniversal || (m_constructed && m_tag != 16 && m_tag != 17))
        return writeTaggedXml(out, extParts, move, depth, log);
    if (m_constructed) {
        const char *name = m_tag == 16 ? "sequence" : "set";
        return out.appendChar('<') && out.append(name) && out.appendChar('>') &&
               writeChildrenXml(out, extParts, move, depth, log) && out.append2("</", name) && out.appendChar('>');
    }
    switch (m_tag) {
    case 1:
        return appendElement("bool", m_bool ? "1" : "0", out);
    case 2:
        // A negative value is marked so that reading it back keeps its octets as they are.
        if (m_count == 0) return appendElement("int", "00", out);
        // The sign is judged by the first octet alone: content 00 80 is written unmarked with its
        // leading 00 kept, content 80 gets the mark.
        return out.append(octets()[0] >= 0x80 ? "<int neg=\"1\">" : "<int>") &&
               DataBuffer::appendHexWith(octets(), m_count, false, 0, out) && out.append("</int>");
    case 3: {
        if (m_count == 0) return out.append("<bits n=\"0\" />");
        DataBuffer packed;
        // The item holds one octet per bit, so the flags are packed before the hex is written. Ten
        // flags give (10 + 7) / 8 = 2 octets, and n="10" tells a reader how many of the 16 bits
        // count. The size is raised only after packBits has filled the reserved room.
        uint8_t *p = packed.getAppendPtr((m_count + 7) / 8);
        if (!p) return false;
        packBits(octets(), m_count, p);
        packed.addToSize((m_count + 7) / 8);
        return out.append("<bits n=\"") && out.appendUint(m_count) && out.append("\">") &&
               packed.appendHexWith(packed.getData(), packed.getSize(), false, 0, out) && out.append("</bits>");
    }
    case 4: {
        if (extParts && m_count > kExternalThreshold)
            return out.append(m_fromConstructed ? "<octets src=\"ext\" fromConstructed=\"1\">"
                                                : "<octets src=\"ext\">") &&
                   writeExternal(out, *extParts, move) && out.append("</octets>");
        ContentCoding lines;
        lines.setLineLength(512);
        if (!out.append("<octets>") || !lines.encodeBase64Lines(octets(), m_count, out)) return false;
        // Line breaks go between lines only.
        if (m_count) out.shorten(2);
        return out.append("</octets>");
    }
    case 5:
        return out.append("<null />");
    case 6:
    case 13: {
        const char *name = m_tag == 6 ? "oid" : "relativeOid";
        return out.appendChar('<') && out.append(name) && out.appendChar('>') &&
               appendOidArcsText(arcs(), m_count, out) && out.append2("</", name) && out.appendChar('>');
    }
    case 12:
        return out.append("<utf8>") && appendUtf16AsUtf8(units(), m_count, out) && out.append("</utf8>");
    case 19:
    case 22:
    case 23: {
        const char *name = m_tag == 19 ? "printable" : m_tag == 22 ? "ia5" : "utctime";
        return out.appendChar('<') && out.append(name) && out.appendChar('>') &&
               appendEscaped(octets(), m_count, out) && out.append2("</", name) && out.appendChar('>');
    }
    case 20: {
        // Octets the code page leaves undefined are substituted rather than failing the document.
        StringBuffer text;
        if (!text.appendN(octets(), m_count)) return false;
        text.ansiToUtf8();
        return out.append("<t61>") &&
               appendEscaped(reinterpret_cast<const uint8_t *>(text.getString()), text.getSize(), out) &&
               out.append("</t61>");
    }
    // Primitive universal types without a case above, such as tag 24, keep their number in a
    // "universal" element with base64 content.
    default:
        return writeTaggedXml(out, extParts, move, depth, log);
    }
}

} // namespace sarvik
