// DER and BER to the ASN.1 XML form through AsnItem trees, the way back through Asn1 trees, the
// logged XML form and the item decoder on its own.
#include "sdk/pubkey/asnxml.h"

#include <cstring>

#include "sdk/codecs/oid.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnheader.h"
#include "sdk/pubkey/asnitem.h"

namespace sarvik {

namespace {

// The largest BIT STRING content turned into one flag per bit.
constexpr uint32_t kMaxBitStringOctets = 16777215;

// The first content octet tells how many bits of the last octet are unused. Content 06 and two
// more octets gives 2 * 8 - 6 = 10 bits. The sum is signed so that a lone octet 03, which would
// give -3 bits, is refused, while a lone 00 is a valid empty string with no flag array.
bool decodeBitString(AsnItem &item, const uint8_t *p, uint32_t n) {
    // Each bit becomes an octet in memory, so the cap also bounds the allocation: the largest
    // content accepted needs 16,777,214 * 8 = 134,217,712 octets of flags.
    if (n == 0 || n > kMaxBitStringOctets) return false;
    const int64_t bits = int64_t(n - 1) * 8 - (p[0] & 7);
    if (bits < 0) return false;
    uint8_t *flags = nullptr;
    if (bits > 0) {
        flags = newByteArray(size_t(bits));
        if (!flags) return false;
        unpackBits(p + 1, uint32_t(bits), flags);
    }
    item.setBitFlags(flags, uint32_t(bits));
    return true;
}

bool decodeArcs(AsnItem &item, const uint8_t *p, uint32_t n, bool relative) {
    // Each content octet ends at most one arc, but the first encoded number of an OID stands for
    // two, hence the one extra place. Content 2A 03 is two octets and yields the three arcs 1.2.3.
    uint32_t *arcs = newUint32Array(int64_t(n) + 1);
    uint32_t count = 0;
    const bool ok = arcs && (relative ? decodeRelativeOidArcs(p, n, arcs, n + 1, &count)
                                      : decodeOidArcs(p, n, arcs, n + 1, &count));
    if (!ok) {
        deleteArray(arcs);
        return false;
    }
    // From here the item owns the array, which is why the failure path alone frees it.
    if (relative)
        item.takeRelativeOidArcs(arcs, count);
    else
        item.takeOidArcs(arcs, count);
    return true;
}

// UTF-8 to UTF-16 units; characters outside the BMP become surrogate pairs.
bool decodeUtf8(AsnItem &item, const uint8_t *p, uint32_t n, LogBase &log) {
    // One unit per input octet is enough: characters of one to three octets take one unit and
    // those of four octets take two.
    uint16_t *units = n ? newUint16Array(n) : nullptr;
    if (n && !units) return false;
    uint32_t count = 0;
    for (uint32_t i = 0; i < n;) {
        // A lead octet announces 0 to 3 continuation octets; anything else (a stray continuation
        // octet, five or more leading ones) cannot start a character.
        const uint8_t lead = p[i++];
        const uint32_t follow = lead < 0x80             ? 0
                                : (lead & 0xE0) == 0xC0 ? 1
                                : (lead & 0xF0) == 0xE0 ? 2
                                : (lead & 0xF8) == 0xF0 ? 3
                                                        : 9;
        // The lead octet has already been passed, so n - i is what remains after it. Checking here
        // keeps the continuation loop inside the input without a test for each octet.
        if (follow == 9 || follow > n - i) {
            log.logError("invalid count");
            deleteArray(units);
            return false;
        }
        // The mask keeps the payload bits of the lead octet: 1F, 0F or 07 for one, two or three
        // continuation octets. For E2 82 AC it leaves 2, and the loop goes on to 82 and then 20AC.
        uint32_t cp = follow ? lead & (0x3F >> follow) : lead;
        bool bad = false;
        for (uint32_t k = 0; k < follow; ++k) {
            const uint8_t b = p[i++];
            bad = bad || (b & 0xC0) != 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (bad || cp > 0x10FFFF) {
            log.logError("invalid input byte value");
            deleteArray(units);
            return false;
        }
        // The offset above 10000 is split into two halves of ten bits. U+1F600 has the offset
        // F600, giving D800 + 3D = D83D and DC00 + 200 = DE00.
        if (cp >= 0x10000) {
            units[count++] = uint16_t(0xD800 + ((cp - 0x10000) >> 10));
            units[count++] = uint16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units[count++] = uint16_t(cp);
        }
    }
    item.takeUtf16Units(units, count);
    return true;
}

bool cannotDecode(LogBase &log, const char *message) {
    log.logError(message);
    return false;
}

// A primitive universal value into the item; false with the reason logged.
bool decodeUniversal(AsnItem &item, uint32_t tag, const uint8_t *p, uint32_t n, LogBase &log) {
    switch (tag) {
    case 1:
        if (n != 1) return cannotDecode(log, "Invalid ASN.1 - cannot decode boolean.");
        // A nonzero octet of whatever value counts as true, so the original octet is not kept.
        item.setBoolean(p[0] != 0);
        return true;
    case 2:
        if (n == 0 || !item.setInteger(p, n)) return cannotDecode(log, "Invalid ASN.1 - cannot decode integer.");
        return true;
    case 3:
        return decodeBitString(item, p, n) || cannotDecode(log, "Invalid ASN.1 - cannot decode bit string.");
    case 5:
        item.setNull();
        return true;
    case 6:
        return decodeArcs(item, p, n, false) || cannotDecode(log, "Invalid ASN.1 - cannot decode OID.");
    case 12:
        return decodeUtf8(item, p, n, log) || cannotDecode(log, "Invalid ASN.1 - cannot decode UTF-8 string.");
    case 13:
        return decodeArcs(item, p, n, true) || cannotDecode(log, "Invalid ASN.1 - cannot decode Relative OID.");
    default:
        return item.setPrimitive(tag, kAsnUniversal, p, n);
    }
}

// A constructed OCTET STRING made only of OCTET STRINGs is one OCTET STRING.
AsnItem *joinedOctets(ExtPtrArray &kids) {
    // Null means that the children do not qualify or that a step failed, and constructedItem then
    // keeps the constructed form. Nested constructed strings qualify too, since decodeLevel
    // finishes the inner values first and they arrive here already joined. No children at all
    // gives an empty OCTET STRING.
    DataBuffer joined;
    joined.setSecure(true);
    for (int i = 0; i < kids.getSize(); ++i) {
        const auto *kid = static_cast<const AsnItem *>(kids.elementAt(i));
        if (!kid || kid->isConstructed() || kid->getTag() != 4) return nullptr;
        if (!joined.append(kid->octets(), kid->getCount())) return nullptr;
    }
    AsnItem *item = AsnItem::createNewObject();
    if (item && !item->setOctets(joined.getData(), joined.getSize())) {
        delete item;
        return nullptr;
    }
    if (item) item->setFromConstructed(true);
    return item;
}

// Takes over kids on every path: they are deleted once joined, handed to the new item, or deleted
// on failure. The caller must not touch the list afterwards.
AsnItem *constructedItem(const AsnHeader &h, ExtPtrArray *kids) {
    if (h.tagClass == kAsnUniversal && h.tag == 4) {
        if (AsnItem *joined = joinedOctets(*kids)) {
            delete kids;
            return joined;
        }
    }
    AsnItem *item = AsnItem::createNewObject();
    if (!item || !item->setConstructed(h.tag, h.tagClass, kids)) {
        delete item;
        delete kids;
        return nullptr;
    }
    return item;
}

// Takes ownership of the item even on failure. A null item counts as a failure, so the result of
// constructedItem can be passed in unchecked.
bool appendItem(ExtPtrArray &out, AsnItem *item) {
    if (item && out.appendObject(item)) return true;
    delete item;
    return false;
}

// The reader is passed by value, so a nested call does not move the caller's position; consumed is
// how the caller learns how far it got. A true result means that what is in out may be used, not
// that the input was read to its end.
bool decodeLevel(ByteReader in, bool failOnBadHeader, int depth, bool firstOnly, bool &abortFlag, uint64_t &consumed,
                 ExtPtrArray &out, LogBase &log) {
    if (depth > kAsnMaxDepth) {
        log.logError("ASN.1 nesting is deeper than 64 levels.");
        return false;
    }
    while (!in.empty()) {
        AsnHeader h;
        const bool parsed = parseAsnHeader(in, h, AsnHeaderWording::Items, log);
        if (parsed && h.indefinite && !h.constructed) log.logError("indefinite length on a primitive value");
        if (!parsed || (h.indefinite && !h.constructed)) {
            log.logError("Failed to parse ASN.1 header.");
            // In the strict mode the values already decoded on this level are dropped too;
            // otherwise they stay and the level ends as if its input were used up.
            if (failOnBadHeader) out.removeAllObjects();
            return !failOnBadHeader;
        }
        consumed += h.headerLength;
        // The marker's own octets are already in consumed, so an enclosing value of indefinite
        // length skips past them as well.
        if (h.endOfContents) return true;

        if (h.constructed) {
            // With an indefinite length the end is not known yet, so the nested call gets
            // everything that remains and stops at the end-of-contents marker. A definite length
            // replaces this with exactly the content octets.
            ByteReader content = in;
            if (!h.indefinite && h.length > in.remaining()) {
                log.logError("ASN data length exceeds remaining number of bytes available.");
                log.logDataUint("tag", h.tag);
                log.logDataLong("idClass", h.tagClass);
                log.logDataBool("bConstructed", true);
                log.logDataUint("headerLen", h.headerLength);
                log.logDataUint("dataLen", h.length);
                log.logDataInt64("inlen", int64_t(in.remaining()));
                abortFlag = true;
                return true;
            }
            if (!h.indefinite && !in.getBytes(h.length, content)) return false;
            ExtPtrArray *kids = ExtPtrArray::createNewObject();
            if (!kids) return false;
            kids->setOwnsObjects(true);
            uint64_t used = 0;
            if (!content.empty()) {
                abortFlag = false;
                // firstOnly is off for the nested level, because it limits the values beside each
                // other at the top and a constructed value needs all its children.
                if (!decodeLevel(content, failOnBadHeader, depth + 1, false, abortFlag, used, *kids, log)) {
                    log.logError("Failed to decode ASN.1 contructed.");
                    delete kids;
                    return false;
                }
                if (abortFlag) {
                    log.logInfo("Abort ASN.1 processing...");
                    log.logDataLong("recursiveDepth", depth);
                }
            }
            // A definite length says where the value ends, whatever its content held.
            if (h.indefinite && !in.skip(used)) {
                delete kids;
                return false;
            }
            consumed += h.indefinite ? used : h.length;
            // An abort below does not discard this value: it is appended with the children decoded
            // so far, and then each enclosing level does the same, which leaves a partial tree.
            if (!appendItem(out, constructedItem(h, kids))) return false;
            if (firstOnly || abortFlag) return true;
            continue;
        }

        uint32_t tag = h.tag;
        // The content is kept as an OCTET STRING instead of being lost: identifier 10 with content
        // 05 00 becomes a string of those two octets, not a SEQUENCE holding a NULL.
        if (h.tagClass == kAsnUniversal && (tag == 16 || tag == 17)) {
            log.logError("Found primitive SEQUENCE or SETOF in ASN.1!");
            tag = 4;
        }
        // This must come before the content is touched, as the decoders below trust the length
        // they are given.
        if (h.length > in.remaining()) {
            if (h.tagClass != kAsnUniversal) {
                log.logError("ASN.1 data length exceeds remaining number of bytes available.");
                log.logError("This is probably not ASN.1...");
            } else {
                log.logError("Data length exceeds remaining amount of ASN.1 data.");
                log.logError("This is probably not ASN.1..");
            }
            abortFlag = true;
            return true;
        }
        const uint8_t *p = in.data();
        AsnItem *item = AsnItem::createNewObject();
        if (!item) return false;
        if (h.tagClass != kAsnUniversal) {
            if (!item->setPrimitive(tag, h.tagClass, p, h.length)) {
                delete item;
                return false;
            }
        } else if (!decodeUniversal(*item, tag, p, h.length, log)) {
            // The values before it stay; this level ends here.
            delete item;
            return true;
        }
        // The reader moves on only now, because p points at the content until the item has been
        // built from it.
        if (!appendItem(out, item) || !in.skip(h.length)) return false;
        consumed += h.length;
    }
    return true;
}

} // namespace

bool decodeDerToItems(const uint8_t *bytes, uint32_t n, bool failOnBadHeader, int depth, bool firstOnly,
                      bool &abortFlag, uint32_t &consumed, ExtPtrArray &out, LogBase &log) {
    if (!bytes && n) return false;
    uint64_t used = 0;
    const bool ok = decodeLevel(ByteReader(bytes, n), failOnBadHeader, depth, firstOnly, abortFlag, used, out, log);
    // The count is added to the caller's value, which must therefore be set beforehand. It covers
    // octets of the input only, so it fits 32 bits as n does.
    consumed += uint32_t(used);
    return ok;
}

// Decodes leniently: a bad header or a length past the end still gives a tree if a value was
// completed or partly built before it. Null is returned when nothing was decoded or the decoding
// failed.
AsnItem *decodeAsn(const uint8_t *bytes, uint32_t n, uint32_t *consumed, LogBase &log) {
    LogContextExitor ctx(log, "decodeAsn");
    if (consumed) *consumed = 0;
    ExtPtrArray items;
    items.setOwnsObjects(true);
    bool abortFlag = false;
    uint32_t used = 0;
    if (!decodeDerToItems(bytes, n, false, 1, true, abortFlag, used, items, log) || items.getSize() == 0)
        return nullptr;
    if (consumed) *consumed = used;
    // Removing the item from the owning list hands it to the caller; whatever else the list holds
    // is freed on return.
    return static_cast<AsnItem *>(items.removeAt(0));
}

bool der_to_xml(const DataBuffer &der, bool failOnBadHeader, bool firstOnly, StringBuffer &out, ExtPtrArray *extParts,
                LogBase &log) {
    LogContextExitor ctx(log, "der_to_xml");
    out.clear();
    if (der.isEmpty()) {
        log.logError("Failed to decode DER -- number of bytes in DER is zero.");
        return false;
    }
    // Room for the usual growth of the text over the octets, computed in 64 bits.
    const uint64_t room = uint64_t(der.getSize()) * 2;
    // For an input whose doubled size passes the limit nothing is reserved, and the text grows as
    // it is appended.
    if (room < 0xFFFFFFF0u && !out.ensureRoom(size_t(room))) return false;
    ExtPtrArray items;
    items.setOwnsObjects(true);
    bool abortFlag = false;
    uint32_t used = 0;
    if (!decodeDerToItems(der.getData(), der.getSize(), failOnBadHeader, 1, firstOnly, abortFlag, used, items, log))
        return false;
    if (items.getSize() == 0) {
        log.logError("DER contains no ASN.1 nodes.");
        return false;
    }
    const bool several = items.getSize() > 1;
    if (several && !out.append("<sequence>")) return false;
    for (int i = 0; i < items.getSize(); ++i) {
        auto *item = static_cast<AsnItem *>(items.elementAt(i));
        // The items live only for this call, so large contents are moved into extParts instead of
        // being copied. After a failure out may hold part of the text, and parts already added
        // stay in the list.
        if (!item->writeXml(out, extParts, true, log)) return false;
    }
    return !several || out.append("</sequence>");
}

bool xml_to_der(ClsXml &xml, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "xml_to_der");
    out.clear();
    Asn1 *root = Asn1::fromXml(xml, log);
    if (!root) {
        log.logError("Failed to convert XML to DER.");
        return false;
    }
    // The result is saved first because the tree is released by its reference count before
    // returning.
    const bool ok = root->encodeDer(out, false, log);
    root->decRefCount();
    return ok;
}

bool logDerAsXml(const DataBuffer &der, LogBase &log) {
    StringBuffer text;
    // The result is not checked, since this is for the log: whatever text came out is tried, and
    // if it does not load as XML the data line is written empty. Without a parts list, long
    // contents appear inline.
    der_to_xml(der, true, false, text, nullptr, log);
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return false;
    xml->setEmitXmlDeclaration(false);
    StringBuffer indented;
    if (xml->loadXml(text, false, log)) xml->getXmlSb(false, indented, log);
    log.logDataSb("der_xml", indented);
    xml->decRefCount();
    return true;
}

bool asnIa5Text(const char *utf8, StringBuffer &out) {
    out.clear();
    // A null text succeeds with an empty result, while a failed append gives false.
    if (!utf8 || !out.append(utf8)) return !utf8;
    if (out.is7bit(0)) return true;
    // Conversion comes first so that the removal sees one code page octet where UTF-8 had several.
    // In a code page that has it, the ü of "Müller" becomes one octet above 7F and is dropped,
    // leaving "Mller".
    out.utf8ToAnsi();
    out.removeNonAscii();
    return true;
}

} // namespace sarvik
