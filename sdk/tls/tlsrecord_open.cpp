// Removing a received record's protection: AES-GCM, ChaCha20-Poly1305 (both also with TLS 1.3's
// inner content type), CBC and stream ciphers with their MAC, and MAC-only records. Every failure
// that a peer could cause is answered with bad_record_mac; the decrypted bytes of a record that
// fails are wiped and never handed on.

#include "sdk/tls/tlsrecord.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

int TlsSecurityParams::removeProtection(TlsRawRecord &rec, bool tls13, int &failReason, LogBase &log) {
    int result = 0;
    if (m_encrypting) {
        switch (m_suite.cipherMode) {
        case CIPHER_MODE_GCM:
        case CIPHER_MODE_CHACHA20_POLY1305:
            result = removeAead(rec, tls13, failReason, log);
            break;
        case kTlsModeStream:
            result = removeStream(rec, log);
            break;
        default:
            result = removeCbc(rec, log);
            break;
        }
        if (result == 0) rec.decrypted = true;
    } else if (m_suite.macHashId != 0) {
        result = checkPlainMac(rec, log);
    }
    if (result == 0 && rec.content.getSize() > kTlsMaxPlaintext) {
        log.logError("Decrypted TLS record is larger than 16384 bytes.");
        log.logDataUint("plaintextLen", rec.content.getSize());
        return kAlertRecordOverflow;
    }
    return result;
}

int TlsSecurityParams::removeAead(TlsRawRecord &rec, bool tls13, int &failReason, LogBase &log) {
    const bool gcm = m_suite.cipherMode == CIPHER_MODE_GCM;
    const uint32_t n = rec.content.getSize();
    const uint32_t explicitLen = gcm && !tls13 ? 8 : 0;
    if (n < explicitLen + 16) {
        log.logError(gcm ? "GCM fragment not large enough." : "AEAD fragment not large enough.");
        log.logDataUint("tlsMsgLen", n);
        return kAlertBadRecordMac;
    }
    const uint32_t wantIv = gcm && !tls13 ? 4 : 12;
    if (m_fixedIv.getSize() != wantIv) {
        log.logError(!gcm ? "m_fixedIv should be 12 bytes"
                          : (tls13 ? "m_fixedIv for TLS 1.3 GCM should be 12 bytes" : "GCM fixed IV not equal to 4."));
        // Our own keys are wrong, not the peer's record: no alert, except for TLS 1.2 GCM's.
        return gcm && !tls13 ? kAlertBadRecordMac : kRecordFailQuiet;
    }
    const uint8_t *frag = rec.content.getData();
    uint8_t nonce[12], aad[13];
    buildNonce(tls13 || !gcm, frag, nonce);
    // TLS 1.3's additional data is the record header as received.
    const uint32_t aadLen =
        tls13 ? buildAeadData(true, rec.contentType, rec.major, rec.minor, n, aad)
              : buildAeadData(false, rec.contentType, rec.major, rec.minor, n - explicitLen - 16, aad);
    m_fragment.clear();
    if (!aeadOpenRaw(nonce, aad, aadLen, frag + explicitLen, n - explicitLen - 16, frag + n - 16, m_fragment, log))
        return kAlertBadRecordMac;
    rec.content.exchangeData(m_fragment);
    return tls13 ? takeInnerType(rec, failReason, log) : 0;
}

int TlsSecurityParams::takeInnerType(TlsRawRecord &rec, int &failReason, LogBase &log) {
    // TLSInnerPlaintext: content, the real type, then zero padding (RFC 8446 §5.2).
    uint32_t n = rec.content.getSize();
    const uint8_t *p = rec.content.getData();
    while (n > 0 && p[n - 1] == 0)
        --n;
    const int type = n > 0 ? p[n - 1] : 0;
    // Padding alone, or a type that does not exist, is an unexpected record (RFC 8446 §5.4, §5).
    if (type < kTlsChangeCipherSpec || type > kTlsApplicationData) {
        failReason = 127;
        log.logError(n == 0 ? "The TLS 1.3 record holds padding only." : "Invalid TLS 1.3 actual content type..");
        log.logDataLong("actualContentType", type);
        return kAlertUnexpectedMessage;
    }
    rec.content.shorten(rec.content.getSize() - (n - 1));
    rec.contentType = type;
    rec.major = 3;
    rec.minor = kTls13;
    return 0;
}

int TlsSecurityParams::removeCbc(TlsRawRecord &rec, LogBase &log) {
    const uint32_t n = rec.content.getSize();
    const uint32_t b = cbcBlockSize();
    const uint32_t ivLen = explicitIv(rec.minor) ? b : 0;
    const uint32_t macLen = static_cast<uint32_t>(tlsMacLength(m_suite.macHashId));
    // Lengths are public: a fragment that cannot hold the IV, the MAC and a padding byte, or is not
    // whole blocks, is refused before anything is decrypted.
    if (b == 0 || n % b != 0 || n < ivLen + macLen + 1 || n < b) {
        log.logError("SSL/TLS record length does not fit the block cipher.");
        log.logDataUint("tlsMsgSize", n);
        return kAlertBadRecordMac;
    }
    m_fragment.clear();
    if (!m_cipher->crypt->decryptSegment(&m_cipher->ctx, m_cipher->settings, rec.content.getData(), n, m_fragment,
                                         log) ||
        m_fragment.getSize() != n) {
        log.logError("Failed to decrypt SSL/TLS record.");
        m_fragment.secureClear();
        return kAlertBadRecordMac;
    }
    uint32_t contentLen = 0;
    if (!checkCbcPaddingAndMac(rec.contentType, rec.major, rec.minor, m_fragment.getData(), n, contentLen)) {
        // One line for both causes: which one failed is what a padding oracle wants to learn.
        log.logError("Invalid block cipher padding or MAC.");
        m_fragment.secureClear();
        return kAlertBadRecordMac;
    }
    rec.content.clear();
    const bool ok = rec.content.append(m_fragment.getData() + ivLen, contentLen);
    m_fragment.clear();
    return ok ? 0 : kRecordFailQuiet;
}

int TlsSecurityParams::removeStream(TlsRawRecord &rec, LogBase &log) {
    m_fragment.clear();
    if (!m_cipher->crypt->decryptSegment(&m_cipher->ctx, m_cipher->settings, rec.content.getData(),
                                         rec.content.getSize(), m_fragment, log)) {
        log.logError("Failed to decrypt SSL/TLS record.");
        m_fragment.secureClear();
        return kAlertBadRecordMac;
    }
    rec.content.exchangeData(m_fragment);
    m_fragment.clear();
    return checkPlainMac(rec, log);
}

int TlsSecurityParams::checkPlainMac(TlsRawRecord &rec, LogBase &log) {
    const uint32_t macLen = static_cast<uint32_t>(tlsMacLength(m_suite.macHashId));
    const uint32_t n = rec.content.getSize();
    if (n < macLen) {
        log.logError("SSL/TLS record shorter than MAC length!");
        return kAlertBadRecordMac;
    }
    const uint32_t contentLen = n - macLen;
    uint8_t mac[48];
    const uint32_t computed =
        computeRecordMac(rec.contentType, rec.major, rec.minor, rec.content.getData(), contentLen, mac, log);
    if (computed != macLen || !tlsConstantTimeEqual(mac, rec.content.getData() + contentLen, macLen)) {
        log.logError("Invalid MAC");
        log.logDataUint("macLen", macLen);
        return kAlertBadRecordMac;
    }
    rec.content.shorten(macLen);
    return 0;
}

} // namespace sarvik
