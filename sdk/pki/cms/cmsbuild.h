// Building blocks of the CMS messages this system makes (RFC 5652): attributes, a certificate's
// IssuerAndSerialNumber, and content written as constructed octets (the nodes: cmsnodes.h).
#pragma once

#include <cstdint>

#include "sdk/pubkey/keyder.h"

namespace sarvik {

class Asn1;
class Certificate;
class DataBuffer;
class LogBase;

// SEQUENCE { OID, SET { value } }: one attribute (RFC 5652 5.3).
Asn1 *cmsAttribute(const char *oid, Asn1 *value);
// A SET of attributes as the SignerInfo field [tag] IMPLICIT (0 signed, 1 unsigned), in DER: the
// attributes in the order of their encodings, as a SET OF. der receives the SET's own encoding, the
// octets a signature over signed attributes covers (RFC 5652 5.4), and the field (one reference,
// the caller's) writes back exactly those octets under its tag. Null on failure.
Asn1 *cmsAttributesField(Asn1 &set, uint32_t tag, DataBuffer &der, LogBase &log);
// A primitive OCTET STRING that takes over the bytes (which are moved, not copied); null without
// memory.
Asn1 *octetStringTaking(DataBuffer &bytes);

// The certificate's serial number as an INTEGER whose content is the serial's own octets.
Asn1 *serialNumberAsn(Certificate &cert, LogBase &log);
// SEQUENCE { issuer Name as in the certificate's DER, serial INTEGER }; null with an error line.
Asn1 *issuerAndSerialAsn(Certificate &cert, LogBase &log);
// [0] { constructed OCTET STRING { OCTET STRING pieces of 1,000 bytes, the last one shorter } }.
Asn1 *constructedOctetsContent(const uint8_t *bytes, uint32_t n);

} // namespace sarvik
