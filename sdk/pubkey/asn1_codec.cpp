// BER decoding into Asn1 trees and DER encoding out of them (X.690 8 and 10).
#include "sdk/pubkey/asn1.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/pubkey/asnheader.h"
#include "sdk/pubkey/asnitem.h"

namespace sarvik {

// Turns BER octets into a tree of Asn1 nodes and writes such a tree back out as DER. Decoding
// enters through decodeFirst or expand; both call decodeBer, which reads one header at a time and
// passes the content to decodeOne, which calls decodeBer again for nested values. One tooDeep flag
// is shared by the nested levels, and a level reports the octets it used so that the level above
// can move on. Encoding recurses through encode and encodeChildren and puts a constructed value's
// length in after its children are written. Undecoded content waits in m_rawContent until expand
// replaces it with children.
class Asn1Codec {
public:
    // Decodes values from the reader into holders appended to out, at most maxCount of them (0: until
    // the input or an end-of-contents marker ends). consumed grows by the octets used. Errors inside
    // a constructed value only cut its children short; nesting past the limit sets tooDeep, which
    // fails every level.
    static bool decodeBer(ByteReader in, ExtPtrArray &out, int maxCount, bool expand, int depth, uint64_t &consumed,
                          bool &tooDeep, LogBase &log);
    static bool encode(Asn1 &node, DataBuffer &out, bool keepIndefinite, int depth, LogBase &log);
    static bool encodeSetOf(Asn1 &node, DataBuffer &out, LogBase &log);
    static Asn1 *decodeFirst(const uint8_t *bytes, uint32_t n, bool expand, uint32_t *consumed, LogBase &log);
    static bool expand(Asn1 &node, bool deep, LogBase &log);

private:
    static Asn1 *newNode(const AsnHeader &h);
    static Asn1 *decodeOne(ByteReader &in, const AsnHeader &h, bool expand, int depth, uint64_t &used, bool &tooDeep,
                           LogBase &log);
    static bool appendHolder(ExtPtrArray &list, Asn1 *node);
    static bool encodeChildren(Asn1 &node, DataBuffer &out, bool keepIndefinite, int depth, LogBase &log);
};

namespace {

// Returns false so that a caller can log and fail in one statement. The message spells out the
// limit as text, so it has to change together with kAsnMaxDepth.
bool tooDeepError(LogBase &log) {
    log.logError("ASN.1 nesting is deeper than 64 levels.");
    return false;
}

// Tags below 31 fit in the lead octet. Larger ones set its low five bits and follow in groups of
// seven bits, most significant first, with the top bit set on every group but the last. Context
// tag 201, constructed, becomes BF 81 49. A 32-bit tag needs at most five groups, which is what
// the two arrays are sized for.
bool appendIdentifier(uint8_t tagClass, bool constructed, uint32_t tag, DataBuffer &out) {
    const uint8_t lead = uint8_t((tagClass << 6) | (constructed ? 0x20 : 0));
    if (tag < 31) return out.appendByte(uint8_t(lead | tag));
    uint8_t bytes[6];
    uint32_t n = 0;
    bytes[n++] = uint8_t(lead | 0x1f);
    uint8_t groups[5];
    uint32_t g = 0;
    do {
        groups[g++] = uint8_t(tag & 0x7f);
        tag >>= 7;
    } while (tag);
    while (g > 1)
        bytes[n++] = uint8_t(groups[--g] | 0x80);
    bytes[n++] = groups[0];
    return out.append(bytes, n);
}

// Puts the length of the content written since mark in front of it.
bool insertLength(DataBuffer &out, uint32_t mark, bool longForm) {
    uint8_t len[6];
    const uint32_t n = Asn1::lengthOctets(out.getSize() - mark, longForm, len);
    // Room must be reserved before the data pointer is taken, because growing the buffer may move
    // it. The content is then shifted up by n octets with memmove, as the two ranges overlap.
    if (!out.getAppendPtr(n)) return false;
    uint8_t *at = out.getData() + mark;
    std::memmove(at + n, at, out.getSize() - mark);
    std::memcpy(at, len, n);
    out.addToSize(n);
    return true;
}

} // namespace

uint32_t Asn1::lengthOctets(uint32_t length, bool longForm, uint8_t *out) {
    if (length < 128) {
        if (!longForm) {
            out[0] = uint8_t(length);
            return 1;
        }
        out[0] = 0x81;
        out[1] = uint8_t(length);
        return 2;
    }
    // Uses the fewest octets that hold the length: 200 gives 81 C8 and 300 gives 82 01 2C. Below
    // 128 the long form is used only on request, so 5 is either 05 or 81 05.
    uint32_t count = length > 0xffffff ? 4 : length > 0xffff ? 3 : length > 0xff ? 2 : 1;
    out[0] = uint8_t(0x80 | count);
    for (uint32_t i = 0; i < count; ++i)
        out[1 + i] = uint8_t(length >> (8 * (count - 1 - i)));
    return count + 1;
}

bool Asn1::writeLength(uint32_t length, bool longForm, DataBuffer &out) {
    uint8_t len[6];
    return out.append(len, lengthOctets(length, longForm, len));
}

// Uses up the caller's reference to node in both outcomes: the list's holder has it on success,
// and it is released here on failure. The holder is emptied before it is deleted so that the
// reference cannot be dropped twice.
bool Asn1Codec::appendHolder(ExtPtrArray &list, Asn1 *node) {
    RefCountedObjectOwner *holder = RefCountedObjectOwner::createNewObject(node);
    if (!holder || !list.appendObject(holder)) {
        if (holder) holder->m_obj = nullptr;
        delete holder;
        node->decRefCount();
        return false;
    }
    return true;
}

// A node of the header's class, form and tag (one reference), with its child list when constructed.
Asn1 *Asn1Codec::newNode(const AsnHeader &h) {
    Asn1 *node = Asn1::createNewObject();
    if (!node) return nullptr;
    node->incRefCount();
    node->m_tagClass = h.tagClass;
    node->m_tag = h.tag;
    node->m_primitive = !h.constructed;
    node->m_longFormLength = h.longFormLength;
    if (h.constructed && !node->ensureChildren()) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

// Builds the node for a header that has already been read. On return used counts the content
// octets only, since decodeBer has added the header itself. A null result means that nothing is
// left for the caller to release.
Asn1 *Asn1Codec::decodeOne(ByteReader &in, const AsnHeader &h, bool expand, int depth, uint64_t &used, bool &tooDeep,
                           LogBase &log) {
    // Only constructed content can be walked value by value to find its end marker, so a primitive
    // value needs a definite length.
    if (h.indefinite && !h.constructed) {
        log.logError("indefinite length on a primitive value");
        return nullptr;
    }
    // The claimed length is compared with the remaining input before a node is created or content
    // is copied.
    if (!h.indefinite && h.length > in.remaining()) {
        log.logError("premature end of BER encoding (F2)");
        log.logDataUint("length", h.length);
        log.logDataInt64("numBytesLeft", int64_t(in.remaining()));
        return nullptr;
    }
    Asn1 *node = newNode(h);
    if (!node) return nullptr;
    node->m_indefinite = h.indefinite;
    bool ok = true;
    if (h.indefinite) {
        // The children run to the end-of-contents marker, which the nested level consumes.
        uint64_t inner = 0;
        // The result is ignored on purpose: a bad child ends the list but keeps the children
        // already read, and only tooDeep makes this value fail. Indefinite content is walked even
        // when expand is false, because its extent cannot be known otherwise.
        decodeBer(in, *node->m_children, 0, expand, depth + 1, inner, tooDeep, log);
        // The nested call worked on its own copy of the reader, so this one still has to step over
        // the same octets. For 30 80 02 01 05 00 00 the inner count is 5: three for the INTEGER
        // and two for the marker.
        ok = ok && !tooDeep && in.skip(inner);
        used = inner;
    } else {
        ByteReader content;
        ok = in.getBytes(h.length, content);
        used = h.length;
        if (ok && h.constructed) {
            if (h.length > 0 && expand) {
                uint64_t inner = 0;
                // The nested level gets a reader limited to this value's content, and the outer
                // reader has already moved past it. Damage inside therefore cannot shift the
                // position of the values that follow.
                decodeBer(content, *node->m_children, 0, true, depth + 1, inner, tooDeep, log);
                ok = !tooDeep;
            } else if (h.length > 0) {
                node->m_rawContent = DataBuffer::createNewObject();
                ok = node->m_rawContent != nullptr;
                if (ok) node->m_rawContent->setSecure(true);
                ok = ok && content.appendBytes(h.length, *node->m_rawContent);
            }
        } else if (ok) {
            ok = node->setContent(content.data(), h.length);
        }
    }
    if (!ok) {
        node->decRefCount();
        return nullptr;
    }
    return node;
}

bool Asn1Codec::decodeBer(ByteReader in, ExtPtrArray &out, int maxCount, bool expand, int depth, uint64_t &consumed,
                          bool &tooDeep, LogBase &log) {
    // The outermost value is at depth 1. The flag is needed besides the false result because
    // decodeOne ignores the latter for nested content.
    if (depth > kAsnMaxDepth) {
        tooDeep = true;
        return tooDeepError(log);
    }
    int count = 0;
    // A value takes at least two octets, identifier and length, so a single octet left over ends
    // the loop without an error.
    while (in.remaining() >= 2 && (maxCount == 0 || count < maxCount)) {
        AsnHeader h;
        if (!parseAsnHeader(in, h, AsnHeaderWording::Tree, log)) return false;
        consumed += h.headerLength;
        // The marker's own octets are already in consumed, so the level above skips them together
        // with the children.
        if (h.endOfContents) return true;
        if (in.empty()) {
            // A value of zero length that ends the input (an indefinite one never got its end).
            Asn1 *node = newNode(h);
            return node && appendHolder(out, node);
        }
        uint64_t used = 0;
        Asn1 *node = decodeOne(in, h, expand, depth, used, tooDeep, log);
        // Values appended before a failure stay in out; the caller decides whether to keep them.
        // appendHolder has released the node if it fails.
        if (!node || !appendHolder(out, node)) return false;
        consumed += used;
        ++count;
    }
    return true;
}

Asn1 *Asn1Codec::decodeFirst(const uint8_t *bytes, uint32_t n, bool expand, uint32_t *consumed, LogBase &log) {
    // Set first, so that every failing path reports 0 octets used.
    if (consumed) *consumed = 0;
    if (!bytes) {
        log.logError("null reference passed to BER decoder");
        return nullptr;
    }
    if (n < 2) {
        log.logError("invalid length passed to BER decoder");
        return nullptr;
    }
    ExtPtrArray list;
    list.setOwnsObjects(true);
    uint64_t used = 0;
    bool tooDeep = false;
    // Success with an empty list is possible, when the input starts with an end-of-contents
    // marker, so the size is tested as well.
    if (!decodeBer(ByteReader(bytes, n), list, 1, expand, 1, used, tooDeep, log) || list.getSize() == 0) return nullptr;
    auto *holder = static_cast<RefCountedObjectOwner *>(list.elementAt(0));
    Asn1 *node = static_cast<Asn1 *>(holder->m_obj);
    // The node is detached from its holder before the list goes out of scope and deletes it. The
    // reference made in newNode thereby passes to the caller.
    holder->m_obj = nullptr;
    if (consumed) *consumed = uint32_t(used);
    return node;
}

Asn1 *DecodeToAsn(const uint8_t *bytes, uint32_t n, uint32_t *consumed, LogBase &log) {
    LogContextExitor ctx(log, "DecodeToAsn");
    return Asn1Codec::decodeFirst(bytes, n, true, consumed, log);
}

Asn1 *decodeToAsnShallow(const uint8_t *bytes, uint32_t n, LogBase &log) {
    return Asn1Codec::decodeFirst(bytes, n, false, nullptr, log);
}

// Decodes the kept octets in place under the node's lock. With deep false, constructed children of
// definite length keep their own content undecoded in turn. The raw octets are deleted only after
// the whole decode has worked, so a node never loses its content to a failed attempt.
bool Asn1Codec::expand(Asn1 &node, bool deep, LogBase &log) {
    CritSecExitor lock(&node);
    if (!node.m_rawContent) return true;
    if (!node.ensureChildren()) return false;
    uint64_t used = 0;
    bool tooDeep = false;
    if (!decodeBer(ByteReader(*node.m_rawContent), *node.m_children, 0, deep, 1, used, tooDeep, log)) {
        // Keep the octets as they came rather than a half-decoded value.
        node.m_children->removeAllObjects();
        return false;
    }
    delete node.m_rawContent;
    node.m_rawContent = nullptr;
    return true;
}

bool Asn1::expandContent(bool expand, LogBase &log) {
    return Asn1Codec::expand(*this, expand, log);
}

// Called while encode holds the lock of node; each child is then locked in its own encode call, so
// locks are taken from parent to child.
bool Asn1Codec::encodeChildren(Asn1 &node, DataBuffer &out, bool keepIndefinite, int depth, LogBase &log) {
    const int count = node.numSubItems();
    for (int i = 0; i < count; ++i) {
        Asn1 *child = node.childAt(i);
        if (!child) {
            log.logError("Failed to get ASN.1 sub-item.");
            return false;
        }
        if (!encode(*child, out, keepIndefinite, depth + 1, log)) return false;
    }
    return true;
}

// Writes into out as it goes and leaves partial output behind on failure, which encodeDer removes.
// A SEQUENCE holding INTEGER 5 first appends 30, then the child 02 01 05, and finally gets 03
// inserted between them.
bool Asn1Codec::encode(Asn1 &node, DataBuffer &out, bool keepIndefinite, int depth, LogBase &log) {
    if (depth > kAsnMaxDepth) return tooDeepError(log);
    CritSecExitor lock(&node);
    if (!appendIdentifier(node.m_tagClass, !node.m_primitive, node.m_tag, out)) return false;
    if (node.m_primitive) {
        // Content of up to four octets needs no separate buffer, so m_content is checked only for
        // longer values. Its size must match m_length, or the written length would not fit the
        // octets after it.
        if (node.m_length > 4 && !node.m_content) {
            log.logError("No content for primitive!");
            return false;
        }
        if (node.m_length > 4 && node.m_content->getSize() != node.m_length) {
            log.logError("Length disagreement");
            return false;
        }
        return Asn1::writeLength(node.m_length, node.m_longFormLength, out) &&
               out.append(node.contentPtr(), node.m_length);
    }
    if (node.m_rawContent)
        return Asn1::writeLength(node.m_rawContent->getSize(), node.m_longFormLength, out) &&
               out.appendDb(*node.m_rawContent);
    // The inner values are followed by the two zero octets that end an indefinite length. Without
    // keepIndefinite the same node falls through and gets a definite length.
    if (node.m_indefinite && keepIndefinite)
        return out.appendByte(0x80) && encodeChildren(node, out, keepIndefinite, depth, log) &&
               out.appendTwoBytes(0, 0);
    const uint32_t mark = out.getSize();
    return encodeChildren(node, out, keepIndefinite, depth, log) && insertLength(out, mark, node.m_longFormLength);
}

bool Asn1Codec::encodeSetOf(Asn1 &node, DataBuffer &out, LogBase &log) {
    CritSecExitor lock(&node);
    if (node.m_primitive) {
        log.logError("A primitive value is not a SET OF.");
        return false;
    }
    // Sorting needs the children one by one, so undecoded content is split first, but only one
    // level deep. expand locks the node again, so the lock has to be re-entrant.
    if (!expand(node, false, log)) return false;
    return appendIdentifier(node.m_tagClass, true, node.m_tag, out) && appendSetOfBody(
                                                                           node.numSubItems(),
                                                                           [&](int i, DataBuffer &to) {
                                                                               Asn1 *child = node.childAt(i);
                                                                               return child &&
                                                                                      encode(*child, to, false, 2, log);
                                                                           },
                                                                           out);
}

bool Asn1::encodeDer(DataBuffer &out, bool keepIndefinite, LogBase &log) {
    // The starting size marks what the caller already had in out; a failure removes only what was
    // added after it.
    const uint32_t start = out.getSize();
    if (Asn1Codec::encode(*this, out, keepIndefinite, 1, log)) return true;
    // Nothing half-written stays behind, and no part of a secret either.
    secureWipe(out.getData() + start, out.getSize() - start);
    out.shorten(out.getSize() - start);
    return false;
}

bool Asn1::encodeDerSetOf(DataBuffer &out, LogBase &log) {
    const uint32_t start = out.getSize();
    if (Asn1Codec::encodeSetOf(*this, out, log)) return true;
    secureWipe(out.getData() + start, out.getSize() - start);
    out.shorten(out.getSize() - start);
    return false;
}

} // namespace sarvik
