/*
 * Decodes the octets in front of a BER value into an AsnHeader. Parsing runs on a copy of the
 * reader, which replaces the caller's reader only on success, so a caller can report or retry from
 * the same place. The identifier is read first, then the tag number if it is in long form, then
 * the length. The wording argument changes log text and nothing else.
 */
#include "sdk/pubkey/asnheader.h"

#include "sdk/core/bytereader.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

// Lengths of five or more octets are usually garbage: say why that is the likely cause.
bool longLengthRefused(AsnHeaderWording wording, LogBase &log) {
    // Returns false so that the parser can return this call directly.
    log.logError(wording == AsnHeaderWording::Tree
                     ? "ASN.1 length cannot be more than 4 bytes in definite long-form."
                     : "ASN.1 length should not be more than 4 bytes in definite long-form.");
    log.logError("This error typically occurs when trying to decode data that is not ASN.1");
    log.logError("A common cause is when decrypting ASN.1 data with an invalid password,");
    log.logError("which results in garbage data. An attempt is made to decode the garbage bytes");
    log.logError("as ASN.1, and this error occurs...");
    return false;
}

} // namespace

bool parseAsnHeader(ByteReader &in, AsnHeader &out, AsnHeaderWording wording, LogBase &log) {
    ByteReader r = in;
    out = AsnHeader();
    uint8_t id = 0;
    if (!r.getU8(id)) return fail("nothing to parse.", log);
    // A zero identifier is accepted only as the first half of the end-of-contents pair 00 00.
    if (id == 0) {
        uint8_t next = 0;
        if (!r.getU8(next)) return fail("premature end of ASN encoding (A)", log);
        if (next != 0)
            return fail(wording == AsnHeaderWording::Tree ? "error in BER encoding: tag is zero but length is not."
                                                          : "Error in BER encoding: tag is zero but length is not.",
                        log);
        out.endOfContents = true;
        out.headerLength = 2;
        in = r;
        return true;
    }
    // The top two bits are the class, bit 0x20 marks constructed, and the low five bits are the
    // tag number: A3 gives class 2, constructed, tag 3.
    out.tagClass = uint8_t(id >> 6);
    out.constructed = (id & 0x20) != 0;
    out.tag = id & 0x1f;
    // All five bits set means the number follows in groups of seven bits, most significant first,
    // with the top bit set on each octet but the last: 1F 81 00 gives (1 << 7) | 0 = 128. Four
    // octets carry 28 bits, so the shift cannot overflow.
    if (out.tag == 0x1f) {
        if (r.empty()) return fail("premature end of BER encoding (A)", log);
        uint32_t tag = 0;
        for (int i = 0;; ++i) {
            uint8_t b = 0;
            if (!r.getU8(b)) return fail("premature end of BER encoding (B)", log);
            if (i == 3 && (b & 0x80)) return fail("cannot parse BER tag > 4 octets", log);
            tag = (tag << 7) | (b & 0x7f);
            if (!(b & 0x80)) break;
        }
        // A number below 31 has a one-octet form; written long it could even read as end-of-contents.
        if (tag < 31) return fail("BER tag below 31 in long form", log);
        out.tag = tag;
    }
    uint8_t first = 0;
    if (!r.getU8(first)) return fail("premature end of BER encoding (C)", log);
    if (first == 0x80) {
        out.indefinite = true;
    } else if (first < 0x80) {
        out.length = first;
    } else if (first <= 0x84) {
        // The low bits count the length octets that follow, big-endian: 82 01 00 gives 256. Four
        // octets just fill the 32-bit length.
        out.longFormLength = true;
        for (int i = 0; i < (first & 0x7f); ++i) {
            uint8_t b = 0;
            if (!r.getU8(b)) return fail("premature end of BER encoding (D)", log);
            out.length = (out.length << 8) | b;
        }
    } else {
        return longLengthRefused(wording, log);
    }
    // This catches content that is missing altogether; length is not compared with the number of
    // octets left. An indefinite length has length 0 and so passes even at the end of the input.
    if (r.empty() && out.length != 0) return fail("premature end of BER encoding (E)", log);
    out.headerLength = uint32_t(in.remaining() - r.remaining());
    in = r;
    return true;
}

} // namespace sarvik
