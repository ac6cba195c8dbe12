// Certificate (RFC 5246 §7.4.2, RFC 8446 §4.4.2): the certificate list, with a TLS 1.3 message's
// request context and per-entry extensions, read and written; and CertificateStatus (RFC 6066 §8),
// which is only checked.

#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

namespace {} // namespace

// Hands each certificate to onCertificate in message order while still parsing, so entries before
// a malformed one have already been delivered when this returns false. A false from the callback
// ends the read at once.
bool readCertificateMsg(const uint8_t *body, uint32_t len, bool tls13, DataBuffer &context,
                        const std::function<bool(const uint8_t *der, uint32_t len)> &onCertificate, TlsMsgError &err,
                        LogBase &log) {
    // The shortest TLS 1.3 body is a one-byte context length plus the three-byte list length;
    // earlier versions have only the latter.
    if (body == nullptr || len < (tls13 ? 4u : 3u)) return tlsMsgRefuse(err, "Zero-length Certificate message", 0);
    ByteReader r(body, len);
    if (tls13) {
        context.clear();
        ByteReader ctx;
        if (!r.getU8LengthPrefixed(ctx) || !context.append(ctx.data(), static_cast<uint32_t>(ctx.remaining())))
            return tlsMsgRefuse(err, "Invalid Certificate handshake message.", 0);
        if (log.isVerbose()) log.logDataUint("requestContextLen", static_cast<uint32_t>(ctx.remaining()));
    }
    uint32_t total = 0;
    // The list must fill the rest of the body exactly, so neither a cut-off list nor trailing
    // bytes pass.
    if (!r.getU24BE(total) || total != r.remaining()) {
        log.logError("Total certificate message length is incorrect.");
        log.logDataUint("totalLen", total);
        log.logDataUint("msgLen", static_cast<uint32_t>(r.remaining()));
        return false;
    }
    // An empty list still returns true without calling onCertificate; a caller that needs a
    // certificate must check for one itself.
    if (total == 0) log.logInfo("Warning, no certificates were received!");
    while (!r.empty()) {
        ByteReader der, extensions;
        if (r.remaining() < 3) return tlsMsgRefuse(err, "Certificate message too short (1)", 0);
        // A TLS 1.3 entry also carries its extensions (RFC 8446 §4.4.2), which nothing here reads.
        if (!r.getU24LengthPrefixed(der) || (tls13 && !r.getU16LengthPrefixed(extensions)))
            return tlsMsgRefuse(err, "Certificate message too short (2)", 0);
        if (!onCertificate(der.data(), static_cast<uint32_t>(der.remaining()))) return false;
    }
    return true;
}

// Leaves the body and list lengths open for addCertificateEntry, until closeCertificateMsg. A
// non-null context selects the TLS 1.3 form, even when it is empty.
bool openCertificateMsg(ByteWriter &w, const DataBuffer *tls13Context) {
    if (!w.addU8(kHsCertificate) || !w.openLengthPrefix(3)) return false;
    if (tls13Context && !(w.openLengthPrefix(1) && w.addBytes(tls13Context->getData(), tls13Context->getSize()) &&
                          w.closeLengthPrefix()))
        return false;
    return w.openLengthPrefix(3);
}

// A TLS 1.3 entry ends in an empty extension block: 500 DER bytes become 3 + 500 + 2 = 505. The
// flag must match the form chosen in openCertificateMsg.
bool addCertificateEntry(ByteWriter &w, const DataBuffer &der, bool tls13) {
    return w.openLengthPrefix(3) && w.addBytes(der.getData(), der.getSize()) && w.closeLengthPrefix() &&
           (!tls13 || w.addU16BE(0));
}

// Closes the list length, then the body length, both left open by openCertificateMsg.
bool closeCertificateMsg(ByteWriter &w) {
    return w.closeLengthPrefix() && w.closeLengthPrefix() && w.finish();
}

// Checks only the minimum size and the status type, 1 for OCSP; the response itself is not parsed.
bool readCertificateStatus(const uint8_t *body, uint32_t len, LogBase &log) {
    if (body == nullptr || len <= 2) {
        log.logError("Invalid CertificateStatus message");
        return false;
    }
    if (body[0] != 1) {
        log.logError("Unrecognized CerticateStatusType");
        log.logDataLong("statusType", body[0]);
        return false;
    }
    return true;
}

} // namespace sarvik
