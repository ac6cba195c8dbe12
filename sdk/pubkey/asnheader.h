// The identifier and length octets of one BER value (X.690 8.1.2, 8.1.3), read the same way by both
// ASN.1 decoders: tag numbers of up to four following octets, definite lengths of up to four octets,
// the indefinite length and the end-of-contents marker.
#pragma once

#include <cstdint>

namespace sarvik {

class ByteReader;
class LogBase;

struct AsnHeader {
    uint8_t tagClass = 0;
    bool constructed = false;
    uint32_t tag = 0;
    uint32_t length = 0;         // 0 for an indefinite length
    bool indefinite = false;     // length octet 80
    bool longFormLength = false; // 81 to 84
    bool endOfContents = false;  // 00 00
    uint32_t headerLength = 0;
};

// Which decoder is reading: the two word a few of their messages differently.
enum class AsnHeaderWording { Tree, Items };

// Reads one header and moves the reader past it; false (reader where it was) with the reason in the
// log. A header that ends the input with a non-zero length is refused, since its content is missing,
// and so is a tag number below 31 written in the long form (X.690 8.1.2.4).
bool parseAsnHeader(ByteReader &in, AsnHeader &out, AsnHeaderWording wording, LogBase &log);

} // namespace sarvik
