/*
 * Finds the public key element of a certificate by position, stepping over the fields in front of
 * it and copying the element out with its header. A reader over the input is narrowed to the
 * certificate, then to its signed part, and each step consumes one element from that reader, so
 * the order of the calls is the order of the fields.
 */
#include "sdk/pki/x509spki.h"

#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

// One DER element (short or long definite length): its tag, and the whole element and its
// contents as readers.
bool readElement(ByteReader &r, uint8_t &tag, ByteReader &whole, ByteReader &contents) {
    // Parsing runs on a copy, so r moves only once the whole element is known to fit.
    ByteReader at = r;
    uint8_t first = 0;
    if (!at.getU8(tag) || (tag & 0x1f) == 0x1f || !at.getU8(first)) return false;
    uint64_t length = first;
    if (first & 0x80) {
        const unsigned n = first & 0x7f;
        // Refuses the indefinite form (0x80) and lengths of more than four octets. The octets 82
        // 01 0a give 0x010a, or 266.
        if (n == 0 || n > 4) return false;
        length = 0;
        for (unsigned i = 0; i < n; ++i) {
            uint8_t b = 0;
            if (!at.getU8(b)) return false;
            length = length << 8 | b;
        }
    }
    if (!at.getBytes(length, contents)) return false;
    // Header and contents together: for 30 03 02 01 05, contents holds three bytes and whole holds
    // five.
    const size_t used = r.remaining() - at.remaining();
    return r.getBytes(used, whole);
}

bool expect(ByteReader &r, uint8_t wanted, ByteReader &contents) {
    uint8_t tag = 0;
    ByteReader whole;
    return readElement(r, tag, whole, contents) && tag == wanted;
}

} // namespace

bool x509SubjectPublicKeyInfo(const uint8_t *der, uint32_t len, DataBuffer &spki, LogBase &log) {
    ByteReader all(der, len), cert, tbs, skipped;
    uint8_t tag = 0;
    ByteReader whole;
    bool ok = expect(all, 0x30, cert) && expect(cert, 0x30, tbs);
    // [0] version is optional (v1 certificates leave it out).
    uint8_t first = 0;
    // The tag is only peeked at, because without a version this element is the serialNumber that
    // the loop below must still read.
    if (ok && tbs.peekU8(first) && first == 0xa0) ok = readElement(tbs, tag, whole, skipped);
    // serialNumber, signature, issuer, validity, subject
    const uint8_t before[] = {0x02, 0x30, 0x30, 0x30, 0x30};
    for (uint8_t t : before)
        ok = ok && expect(tbs, t, skipped);
    ok = ok && readElement(tbs, tag, whole, skipped) && tag == 0x30;
    if (!ok) {
        log.logError("No SubjectPublicKeyInfo found in the certificate DER.");
        return false;
    }
    return spki.append(whole.data(), static_cast<uint32_t>(whole.remaining()));
}

} // namespace sarvik
