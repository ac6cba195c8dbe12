// The server's authentication as a client sees it: taking the server's Certificate (its leaf key
// for the key exchange), the pins, and the TLS 1.3 CertificateVerify check over the transcript
// (RFC 8446 §4.4.3).

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// The hash and RSA padding of a TLS 1.3 CertificateVerify scheme. Only RSA-PSS and ECDSA with a
// SHA-2 hash may sign a TLS 1.3 handshake (RFC 8446 §4.4.3).
bool tls13SchemeHash(int hashByte, int sigByte, int &hashId, int &padding) {
    // The two bytes together are a SignatureScheme: 0x0804 (8, 4) gives RSA-PSS with SHA-256 and
    // 0x0403 (4, 3) gives ECDSA with SHA-256, while 0x0401, RSA PKCS #1, ends in false. The
    // padding is filled in for ECDSA as well, and hashId stays untouched when a scheme is refused.
    padding = kRsaPss;
    if (hashByte == 8) {
        switch (sigByte) {
        case 4:
        case 9:
            hashId = kHashSha256;
            return true;
        case 5:
        case 10:
            hashId = kHashSha384;
            return true;
        case 6:
        case 11:
            hashId = kHashSha512;
            return true;
        default:
            return false;
        }
    }
    // Outside the 8 family the low byte is the signature algorithm, and only 3 (ECDSA) gets
    // through; the high byte then picks the hash.
    if (sigByte != 3) return false;
    switch (hashByte) {
    case 4:
        hashId = kHashSha256;
        return true;
    case 5:
        hashId = kHashSha384;
        return true;
    case 6:
        hashId = kHashSha512;
        return true;
    default:
        return false;
    }
}

} // namespace

// Peeks before dequeuing, so a message of another type stays in the queue and is answered with an
// alert. The caller owns the reference it gets, and may cast it because the type was checked
// first.
TlsHandshakeMessage *TlsProtocol::takeExpected(int type, const char *missing, TlsEndpoint &ep, SocketParams &sp,
                                               LogBase &log) {
    if (peekHandshakeType() == type) return dequeueAny(log);
    log.logError(missing);
    sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
    // Stays after the send, as in refuseServerHello: a reason set earlier would be cleared.
    sp.m_connectFailReason = 102;
    return nullptr;
}

bool TlsProtocol::takeServerCertificates(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    TlsCertificates *certs = static_cast<TlsCertificates *>(
        takeExpected(kHsCertificate, "Expected server certificates, but did not receive it.", ep, sp, log));
    if (certs == nullptr) return false;
    // setServerCerts takes a reference of its own, so releasing the dequeued one leaves the chain
    // alive for certAt below.
    setServerCerts(certs);
    certs->decRefCount();
    // Cleared before the leaf is looked at, so a missing leaf or an unreadable key cannot leave an
    // earlier handshake's key in place.
    hs.serverPublicKey.clear();
    SarvikX509 *leaf = certs->certAt(0);
    if (leaf == nullptr) return true;
    // The leaf's key serves the key exchange; one that cannot be read fails there, not here.
    DataBuffer spki;
    LogNull quiet;
    if (leaf->getSpkiDer(spki, log)) (void)hs.serverPublicKey.loadDer(spki, quiet);
    return true;
}

// The configured minimum concerns RSA alone, so a key of another type passes. Failing to get the
// settings copy counts as a refusal.
bool TlsProtocol::checkServerRsaKeySize(const TlsHandshakeState &hs, LogBase &log) {
    const TlsPublicKey &key = hs.serverPublicKey;
    if (key.type() != TlsPublicKey::kRsa) return true;
    return ensureSettingsCopy() && m_settingsCopy->checkRsaKeySize(key.rsa().getBitLength(), log);
}

// The pointer is borrowed from m_serverCerts; a later setServerCerts may release the chain it
// belongs to.
SarvikX509 *TlsProtocol::serverLeaf() const {
    return m_serverCerts ? m_serverCerts->certAt(0) : nullptr;
}

// Zero until a Certificate has been taken, and again after dropServerSession. The lock spans both
// the null test and the count.
int TlsProtocol::numServerCerts() {
    EngineLock lock(*this);
    return m_serverCerts ? m_serverCerts->numCerts() : 0;
}

bool TlsProtocol::checkTlsPinSet(TlsEndpoint &ep, _clsTls &settings, SocketParams &sp, LogBase &log) {
    if (m_serverCerts == nullptr) return false;
    StringBuffer pins;
    // Trimming works on a copy, so the setting itself is not changed. A pin set of nothing but
    // whitespace counts as no pin set and passes.
    if (!pins.append(settings.m_tlsPinSet.getUtf8())) return false;
    pins.trimWhitespace();
    if (pins.isEmpty()) {
        if (log.isVerbose()) log.logInfo("The TlsPinSet is empty.");
        return true;
    }
    log.logDataSb("tlsPinSet", pins);
    SarvikX509 *leaf = serverLeaf();
    if (leaf == nullptr) {
        log.logError("Certificate not available in TlsCertificates object.");
        log.logError("No server certificate.");
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        sp.m_connectFailReason = 102;
        return false;
    }
    // Only certificate 0 is compared, so a pin of an intermediate or root does not satisfy the
    // check. A mismatch gets its own reason, 126, apart from the 102 of a missing leaf.
    if (leaf->matchesPinSet(pins.getString(), log)) return true;
    log.logError("Server certificate does not match any SPKI fingerprints in the TlsPinSet");
    sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
    sp.m_connectFailReason = 126;
    return false;
}

// Lays out 64 spaces, the context string, a zero byte and the transcript hash. With the
// 33-character "TLS 1.3, server CertificateVerify" and SHA-256 that is 64 + 33 + 1 + 32 = 130
// bytes. The context keeps a signature made by one side from passing as the other's.
bool TlsProtocol::buildTls13SignedContent(const TlsHandshakeState &hs, const char *context, DataBuffer &out) const {
    uint8_t digest[kMaxHashLen];
    // The hash stops at the mark, since the CertificateVerify cannot cover itself. It is the
    // suite's hash, which may differ from the one in the signature scheme.
    hashBytes(hs.transcript.getData(), hs.markCertificateVerify, m_suite.prfHash(), digest);
    out.clear();
    return out.appendByteN(0x20, 64) && out.append(context, static_cast<uint32_t>(std::strlen(context))) &&
           out.appendByte(0) && out.append(digest, static_cast<uint32_t>(hashAlgIdToLen(m_suite.prfHash())));
}

bool TlsProtocol::tls13ProcessCertificateVerify(const TlsHandshakeState &hs, const char *context, TlsEndpoint &ep,
                                                SocketParams &sp, LogBase &log) {
    TlsCertificateVerify *cv = static_cast<TlsCertificateVerify *>(dequeueCertificateVerify(log));
    if (cv == nullptr) {
        log.logError("Expected CertifificateVerify, but did not receive it..");
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        return false;
    }
    DataBuffer signature;
    // Everything needed from the message is taken out here, because cv must not be touched once
    // its reference is released.
    signature.takeFrom(cv->signature);
    const int hashByte = cv->hashByte, sigByte = cv->signatureByte;
    cv->decRefCount();

    int hashId = 0, padding = 0;
    const uint16_t scheme = static_cast<uint16_t>(hashByte << 8 | sigByte);
    // Both tests are needed: a scheme can be offered for the sake of TLS 1.2 and still be barred
    // from signing a TLS 1.3 handshake, as rsa_pkcs1_sha256 (0x0401) is.
    if (!tlsSignatureSchemeOffered(static_cast<uint8_t>(hashByte), static_cast<uint8_t>(sigByte)) ||
        !tls13SchemeHash(hashByte, sigByte, hashId, padding)) {
        log.logDataHex("unsupportedSignatureScheme", scheme);
        log.logError("The CertificateVerify signature scheme was not offered or may not sign a TLS 1.3 handshake.");
        sendFatalAlert(sp, kAlertIllegalParameter, ep, log);
        return false;
    }
    // Zero means the mark was not set. Hashing zero bytes would give a digest that says nothing
    // about this handshake.
    if (hs.markCertificateVerify == 0) {
        log.logError("No handshake data for CertificateVerify hash.");
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        return false;
    }
    DataBuffer content;
    if (!buildTls13SignedContent(hs, context, content)) return false;

    SarvikX509 *leaf = serverLeaf();
    if (leaf == nullptr) {
        log.logError("Unable to check CertificateVerify message: no certificate.");
        sendFatalAlert(sp, kAlertCertificateUnknown, ep, log);
        return false;
    }
    // The key is loaded afresh from the leaf, since takeServerCertificates lets a failed load of
    // hs.serverPublicKey pass. The verify call's return value tells whether the check could run,
    // and verified whether the signature matched; both must be true.
    const char *error = nullptr;
    DataBuffer spki;
    _svPublicKey key;
    bool verified = false;
    if (!leaf->getSpkiDer(spki, log))
        error = "Failed to get public key from client certificate.";
    else if (!key.loadAnyDer(spki, log))
        error = "Invalid public key DER.";
    else if (!key.verifyTls13Signature(padding, hashId, content, signature, verified, log))
        error = "Unable to verify the CertificateVerify signature.";
    else if (!verified)
        error = "The CertificateVerify signature was invalid.";
    if (error) {
        log.logError(error);
        sendFatalAlert(sp, kAlertBadCertificate, ep, log);
        return false;
    }
    if (log.isVerbose()) log.logInfo("CertificateVerify signature is valid.");
    return true;
}

} // namespace sarvik
