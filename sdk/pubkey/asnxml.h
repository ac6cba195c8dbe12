// The ASN.1 XML form: DER or BER turned into one XML element per value (sequence, set, int, bits,
// octets, oid, null, bool, the string types, and "universal", "application", "contextSpecific" or
// "private" elements with tag and constructed attributes for everything else), and that form turned
// back into DER. Certificates, keys, CMS messages and OCSP replies are read through it by XML paths.
#pragma once

#include <cstdint>

namespace sarvik {

class AsnItem;
class ClsXml;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class StringBuffer;

// Decodes the values of one nesting level into AsnItems appended to out (constructed values
// recursively). A bad header ends the level (or, with failOnBadHeader, fails the call); a length past
// the end of the input sets abortFlag, which ends every level; a value that cannot be decoded ends
// its level, keeping the values before it. firstOnly stops after the first constructed value.
// consumed grows by the octets used. False for a failure that stops the whole decoding.
bool decodeDerToItems(const uint8_t *bytes, uint32_t n, bool failOnBadHeader, int depth, bool firstOnly,
                      bool &abortFlag, uint32_t &consumed, ExtPtrArray &out, LogBase &log);

// DER (or BER) to XML text in out (emptied first). With extParts, contents above 256 octets go there
// and the element holds their index. True when at least one value was decoded, partial decodes
// included; several top-level values are written inside one sequence element.
bool der_to_xml(const DataBuffer &der, bool failOnBadHeader, bool firstOnly, StringBuffer &out, ExtPtrArray *extParts,
                LogBase &log);
// The XML form at the object's current node to DER in out (emptied first).
bool xml_to_der(ClsXml &xml, DataBuffer &out, LogBase &log);
// Writes the indented XML form of the DER to the log as the data line "der_xml".
bool logDerAsXml(const DataBuffer &der, LogBase &log);
inline bool derToXmlLog(const DataBuffer &der, LogBase &log) {
    return logDerAsXml(der, log);
}
// The first value of the octets as an AsnItem tree (the caller deletes it), or null. consumed (may be
// null) receives the octets the decoding used.
AsnItem *decodeAsn(const uint8_t *bytes, uint32_t n, uint32_t *consumed, LogBase &log);

// UTF-8 text made fit for an IA5String or PrintableString (out is replaced): 7-bit text stays as it
// is; other text is converted to the ANSI code page and every octet of 80 or above is dropped.
bool asnIa5Text(const char *utf8, StringBuffer &out);

} // namespace sarvik
