// The ASN.1 XML form read back into an Asn1 tree: one node per element, by the element's name.
// Elements this reader does not know (application and private values, RELATIVE-OIDs) are left out.
#include "sdk/codecs/encconvert.h"
#include "sdk/pubkey/asn1.h"

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/doc/clsxml.h"
#include "sdk/doc/xmltree.h"
#include "sdk/pubkey/asnxml.h"

namespace sarvik {

namespace {

// Passed as the target encoding when the text of a tag 20 string is converted from UTF-8.
constexpr int kCodePageT61 = 20261;

// A null result has two meanings here, told apart by failed. With failed clear, the element is
// left out and its siblings are still read; with failed set, the whole tree is given up. A method
// that adds a way to return null has to choose between the two.
struct XmlReader {
    LogBase &log;
    bool failed = false; // a failure that ends the whole conversion (depth, memory)

    Asn1 *convert(TreeNode *node, int depth);
    Asn1 *constructed(TreeNode *node, uint8_t tagClass, uint32_t tag, int depth);
    Asn1 *tagged(TreeNode *node, uint8_t tagClass, int depth);
    Asn1 *integer(TreeNode *node);
    Asn1 *bits(TreeNode *node);
    Asn1 *text(TreeNode *node, uint32_t tag);

    // Sets the flag and yields null in one expression, so that a caller can return it directly. A
    // hex or Base64 decoder that reports false comes through here too, which ends the conversion
    // instead of dropping one element.
    Asn1 *noMemory() {
        failed = true;
        return nullptr;
    }
};

// Hex or Base64 text is read in its stored form; entities cannot occur in it.
const char *storedText(TreeNode *node) {
    return node->getContentStr();
}

// The node is made as a universal one and then given the wanted class. Null is handed back without
// setting failed, so the callers have to turn it into noMemory().
Asn1 *primitiveOf(uint8_t tagClass, uint32_t tag, const DataBuffer &content) {
    Asn1 *node = Asn1::newUniversal(tag, true, content.getData(), content.getSize());
    if (node) node->setTagClass(tagClass);
    return node;
}

// Child elements become sub-items in document order, each converted one level deeper than this
// node.
Asn1 *XmlReader::constructed(TreeNode *node, uint8_t tagClass, uint32_t tag, int depth) {
    Asn1 *result = Asn1::newUniversal(tag, false, nullptr, 0);
    if (!result) return noMemory();
    result->setTagClass(tagClass);
    const int n = node->getNumChildren();
    for (int i = 0; i < n; ++i) {
        Asn1 *child = convert(node->getChild(i), depth + 1);
        // A null child with failed clear is an element left out, and the loop goes on. In the
        // other cases the part-built node is released here, because the caller gets null and could
        // not release it.
        if (failed || (child && !result->appendSubItem(child))) {
            failed = true;
            result->decRefCount();
            return nullptr;
        }
    }
    return result;
}

Asn1 *XmlReader::tagged(TreeNode *node, uint8_t tagClass, int depth) {
    StringBuffer value;
    // An element without a tag attribute gets tag number 0.
    const uint32_t tag = node->getAttrValue("tag", value) ? value.uintValue() : 0;
    // With constructed="1" the value is in child elements. Otherwise the element's text is the
    // Base64 of the content octets.
    if (node->hasAttrWithValue("constructed", "1")) return constructed(node, tagClass, tag, depth);
    DataBuffer content;
    content.setSecure(true);
    const char *b64 = storedText(node);
    if (!decodeBase64(b64, uint32_t(std::strlen(b64)), content)) return noMemory();
    Asn1 *result = primitiveOf(tagClass, tag, content);
    return result ? result : noMemory();
}

// Content octets are two's complement, so a positive value whose top bit is set needs a leading
// 00: hex 80 becomes 00 80 (128), while with neg="1" it stays 80 (-128).
Asn1 *XmlReader::integer(TreeNode *node) {
    DataBuffer content;
    content.setSecure(true);
    const char *hex = storedText(node);
    if (!hexDecodeToDb(hex, uint32_t(std::strlen(hex)), content)) return noMemory();
    // An INTEGER has at least one content octet, so an element without hex is left out; failed
    // stays clear and the rest is still read.
    if (content.isEmpty()) return nullptr;
    // Without the mark of a negative value the hex is a magnitude.
    if (content.firstByte() >= 0x80 && !node->hasAttrWithValue("neg", "1") && !content.prepend("\0", 1))
        return noMemory();
    Asn1 *result = Asn1::newIntegerBytes(content.getData(), content.getSize());
    return result ? result : noMemory();
}

Asn1 *XmlReader::bits(TreeNode *node) {
    StringBuffer value;
    const bool hasN = node->getAttrValue("n", value);
    value.trimWhitespace();
    // A missing, empty or negative bit count leaves out this element alone. The trimming before it
    // lets a minus sign behind blanks be seen.
    if (!hasN || value.isEmpty() || value.charAt(0) == '-') {
        log.logError("XML is missing the 'n' attribute that specifies the number of bits in an ASN.1 bitstring.");
        return nullptr;
    }
    const uint32_t n = value.uintValue();
    DataBuffer content;
    content.setSecure(true);
    const char *hex = storedText(node);
    if (!hexDecodeToDb(hex, uint32_t(std::strlen(hex)), content)) return noMemory();
    // The unused bits of the last octet, so that the value keeps its exact length.
    const uint8_t unused = content.isEmpty() ? 0 : uint8_t((8 - n % 8) % 8);
    // BIT STRING content starts with the number of unused bits. With n = 10 and hex A0C0 that is
    // (8 - 2) % 8 = 6, giving 06 A0 C0; with n = 16 the outer % 8 turns 8 into 0.
    if (!content.prepend(&unused, 1)) return noMemory();
    Asn1 *result = Asn1::newUniversal(3, true, content.getData(), content.getSize());
    return result ? result : noMemory();
}

// Entities are decoded first, then the text is fitted to the character set of its tag. Tag 12
// takes the default branch and keeps the text as decoded.
Asn1 *XmlReader::text(TreeNode *node, uint32_t tag) {
    StringBuffer value;
    if (!node->appendDecodedContent(value)) return noMemory();
    switch (tag) {
    case 18:
        if (!value.is7bit(0)) value.utf8ToAnsi();
        value.keepOnlyDigitsAndSpaces();
        break;
    case 19:
    case 22:
    case 26: {
        StringBuffer ascii;
        if (!asnIa5Text(value.getString(), ascii)) return noMemory();
        value.takeSb(ascii);
        break;
    }
    case 20:
        // Characters T.61 does not have are substituted; the value is still written.
        value.convertEncoding(kCodePageUtf8, kCodePageT61, log);
        break;
    case 23:
        // A text of at most four characters, an empty one included, stands for the current time.
        // Longer text is stored as it is, without a check of its format.
        if (value.getSize() <= 4) {
            Asn1 *now = Asn1::newUtcTimeNow();
            return now ? now : noMemory();
        }
        break;
    default:
        break;
    }
    Asn1 *result = Asn1::newUniversal(tag, true, reinterpret_cast<const uint8_t *>(value.getString()), value.getSize());
    return result ? result : noMemory();
}

Asn1 *XmlReader::convert(TreeNode *node, int depth) {
    if (!node) return nullptr;
    // The root is level 1. Testing before any recursion bounds the stack that nested elements can
    // use.
    if (depth > kAsnMaxDepth) {
        log.logError("ASN.1 nesting is deeper than 64 levels.");
        failed = true;
        return nullptr;
    }
    const char *name = node->getTag();
    if (!name) return nullptr;
    if (!std::strcmp(name, "sequence")) return constructed(node, kAsnUniversal, 16, depth);
    if (!std::strcmp(name, "null")) {
        Asn1 *result = Asn1::newNull();
        return result ? result : noMemory();
    }
    if (!std::strcmp(name, "bool")) {
        Asn1 *result = Asn1::newBoolean(node->getContentInt() != 0);
        return result ? result : noMemory();
    }
    if (!std::strcmp(name, "int")) return integer(node);
    if (!std::strcmp(name, "bits")) return bits(node);
    if (!std::strcmp(name, "octets")) {
        DataBuffer content;
        content.setSecure(true);
        const char *b64 = storedText(node);
        if (!decodeBase64(b64, uint32_t(std::strlen(b64)), content)) return noMemory();
        Asn1 *result = primitiveOf(kAsnUniversal, 4, content);
        return result ? result : noMemory();
    }
    // Text that is not an OID leaves the element out.
    if (!std::strcmp(name, "oid")) return Asn1::newOid(storedText(node));
    // Element names whose content is character text, with the universal tag number that text()
    // switches on.
    static const struct {
        const char *name;
        uint32_t tag;
    } kStrings[] = {{"ia5", 22},       {"t61", 20},  {"numeric", 18}, {"visible", 26},
                    {"printable", 19}, {"utf8", 12}, {"utctime", 23}};
    for (const auto &s : kStrings)
        if (!std::strcmp(name, s.name)) return text(node, s.tag);
    if (!std::strcmp(name, "contextSpecific")) return tagged(node, kAsnContext, depth);
    if (!std::strcmp(name, "set")) return constructed(node, kAsnUniversal, 17, depth);
    // Other universal types give their number in the tag attribute, read the same way as for
    // context-specific values.
    if (!std::strcmp(name, "universal")) return tagged(node, kAsnUniversal, depth);
    return nullptr;
}

} // namespace

// Converts the element that xml currently points at. The caller owns the returned reference; null
// means an invalid node, a root element that was left out, or a failed conversion.
Asn1 *Asn1::fromXml(ClsXml &xml, LogBase &log) {
    CritSecExitor objectLock(&xml);
    TreeNode *node = xml.currentNode();
    if (!node || !node->isValid()) return nullptr;
    // Held until the return, because convert() walks nodes of the whole subtree. The object lock
    // is taken first, since the current node is read under it.
    CritSecExitor docLock(node->getDocument());
    XmlReader reader{log};
    Asn1 *result = reader.convert(node, 1);
    if (reader.failed && result) {
        result->decRefCount();
        result = nullptr;
    }
    return result;
}

} // namespace sarvik
