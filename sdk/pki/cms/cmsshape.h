// The shape of a SignedData message (RFC 5652 sections 3, 5.1 to 5.4, 10.1.1, 10.1.2 and 10.2, the
// Name of RFC 5280 section 4.1.2.4; X.690 section 8 for their encoding), checked before the message
// is loaded: the loaders read what they look for and pass over the rest, so a wrong tag, an element
// too many or a missing end-of-contents would otherwise go unseen.
// - The first value is valid BER throughout: each value inside its parent, an indefinite length only
//   on a constructed value and ended by its end-of-contents octets before its parent ends, the
//   universal types in their forms with valid contents (SEQUENCE and SET constructed; BOOLEAN,
//   INTEGER, ENUMERATED, NULL and OBJECT IDENTIFIER primitive; an INTEGER in its fewest octets; a
//   BIT STRING's unused bits below 8), the pieces of a constructed string strings of its kind.
// - Its ContentInfo, SignedData, EncapsulatedContentInfo, SignerInfos, signer identifiers, Names,
//   AlgorithmIdentifiers and Attributes carry their fields with their tags, and nothing after their
//   last field. Of the certificates and CRLs only the choice is checked: the certificate reader
//   checks what a certificate holds.
// The walks read headers in place and build nothing.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// True when der holds a SignedData of a valid shape, and when it holds no SignedData (a ContentInfo
// of another type; a bare content structure that the loader does not take as one, see
// Pkcs7::loadPkcs7Der; input the loader cannot read at all). False with the first fault in the log.
// Bytes after the first value are not looked at: the loader ignores them.
[[nodiscard]] bool cmsSignedDataShapeOk(const DataBuffer &der, int expectedType, LogBase &log);

// True for a universal type whose constructed value is pieces of its own kind, joined end to end
// (X.690 8.7.3, 8.23.6): OCTET STRING, the character strings and the times. A BIT STRING's pieces
// each carry their unused bits, so it is not one of them.
[[nodiscard]] bool shapeJoinsPieces(uint32_t tag);

} // namespace sarvik
