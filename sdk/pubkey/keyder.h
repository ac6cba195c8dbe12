// Helpers the key classes share to build and read their DER forms through Asn1 trees.
#pragma once

#include <cstdint>

namespace sarvik {

class Asn1;
class DataBuffer;
class LogBase;
class mp_int;

// Appends an INTEGER of a positive value (00 in front of a high bit); false for zero, a negative
// value or no memory.
bool appendPositiveInteger(Asn1 &seq, const mp_int &value);
// Appends an OID (and a NULL when asked) as an AlgorithmIdentifier SEQUENCE.
bool appendAlgorithmId(Asn1 &seq, const char *oid, Asn1 *parameters);
// Appends the node's DER to out after wiping out and marking it for wiping.
bool encodeKeyDer(Asn1 &node, DataBuffer &out, LogBase &log);
// The INTEGER child at index as an unsigned value; false when the child is missing, is not an
// INTEGER or is empty.
bool childInteger(Asn1 &node, int index, mp_int &out);
// Decodes exactly one DER value that uses every byte; null otherwise.
Asn1 *decodeWholeDer(const uint8_t *der, uint32_t n, LogBase &log);

} // namespace sarvik
