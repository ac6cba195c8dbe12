// ASN.1 nodes assembled from children, the way the CMS messages (RFC 5652) and the algorithm
// identifiers they carry are built.
#pragma once

#include <initializer_list>

namespace sarvik {

class Asn1;

// The node with the children appended, each reference taken over; null (node and every child
// released) when the node or a child is null or memory runs out.
Asn1 *cmsNode(Asn1 *node, std::initializer_list<Asn1 *> children);
Asn1 *cmsSequence(std::initializer_list<Asn1 *> children);
// An OID node; an empty OBJECT IDENTIFIER for a text that is not one.
Asn1 *cmsOid(const char *dotted);

} // namespace sarvik
