// CertificateVerify (RFC 5246 §7.4.8, RFC 6101 §5.6.8, RFC 8446 §4.4.3): the signature, behind its
// SignatureAndHashAlgorithm or SignatureScheme bytes from TLS 1.2 on.

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

bool readCertificateVerify(const uint8_t *body, uint32_t len, bool tls12, TlsCertificateVerifyFields &out,
                           TlsMsgError &err, LogBase &log) {
    // Only the alert is reset. The text doubles as the failure flag below, so it must be null on
    // entry or a valid message is refused.
    err.alert = 0;
    if (body == nullptr || len == 0) {
        err.text = "Zero-length CertificateVerify message";
        return false;
    }
    ByteReader r(body, len);
    uint8_t hash = 0, sig = 0;
    uint16_t sigLen = 0;
    if (tls12) {
        // The bytes are read in wire order, leaving only the signature in r. The bytes 04 01 01 00
        // mean hash 4, signature 1 and a length of 256, which must equal what remains.
        if (len < 4 || !r.getU8(hash) || !r.getU8(sig) || !r.getU16BE(sigLen))
            err.text = "Certificate verify message too short (a)";
        else if (sigLen != r.remaining())
            err.text = "Invalid certificate verify signature length.";
        if (!err.text) {
            log.logDataLong("certVerifyHashAlg", hash);
            log.logDataLong("certVerifySigAlg", sig);
        }
    } else if (!r.getU16BE(sigLen) || sigLen != r.remaining()) {
        err.text = "Invalid signature length -- does not match message length + 2.";
    }
    if (err.text || !out.signature.append(r.data(), static_cast<uint32_t>(r.remaining()))) return false;
    // Before TLS 1.2 the message names no algorithm, and both bytes are stored as 0.
    out.hashByte = hash;
    out.signatureByte = sig;
    return true;
}

bool writeCertificateVerify(bool tls12, int hashByte, int signatureByte, const DataBuffer &signature, DataBuffer &out) {
    ByteWriter w(out);
    if (!w.addU8(kHsCertificateVerify) || !w.openLengthPrefix(3)) return false;
    // A TLS 1.3 scheme is split over the two arguments, high byte first: 0x0804 is passed as
    // hashByte 8 and signatureByte 4.
    if (tls12 && (!w.addU8(static_cast<uint8_t>(hashByte)) || !w.addU8(static_cast<uint8_t>(signatureByte))))
        return false;
    // Closes the signature length first and the message length second, as they are nested.
    return w.openLengthPrefix(2) && w.addBytes(signature.getData(), signature.getSize()) && w.closeLengthPrefix() &&
           w.closeLengthPrefix() && w.finish();
}

} // namespace sarvik
