// Client authentication (RFC 5246 §7.4.6, §7.4.8; RFC 8446 §4.4.2 for the TLS 1.3 Certificate): the
// client's Certificate message and its CertificateVerify, signed with an RSA or ECDSA key held in
// memory or by a key store.

#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/socketparams.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pubkey/privatekeyops.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// What the certificate's key logs as its homes are tried for the CertificateVerify.
KeyRouteLines certVerifyKeyLines(bool tls12) {
    KeyRouteLines lines;
    lines.nextOnFailure = true;
    lines.minidriverFailed = "Failed to sign using ScMinidriver session.";
    lines.logTokenLinks = true;
    lines.tokenContext = "certVerify_pkcs11";
    lines.tokenLoggedIn = "Already PIN authenticated with the smart card.....";
    lines.tokenFailed = "Failed to sign using the PKCS11 session.";
    lines.storeMissing = "The certificate's private key is not available.";
    lines.storeContext = "certVerify_cng_capi";
    lines.storeFailed = tls12 ? "Failed to RSA sign via MS CNG API." : "Failed to TLS 1.1/1.0 sign using MS CryptoAPI.";
    lines.storeSigned = tls12 ? "Signed CertificateVerify using MS CNG." : nullptr;
    return lines;
}

} // namespace

// Takes a reference on the new chain before dropping the one on the old. When the same chain is
// cached again and this object holds its last reference, the reverse order would free it before it
// is stored. A null chain clears the cache, and numClientCerts then answers 0.
void TlsProtocol::cacheClientCerts(SharedCertChain *chain, LogBase &log) {
    if (chain) chain->incRefCount();
    if (m_clientCertChain) m_clientCertChain->decRefCount();
    m_clientCertChain = chain;
    if (!log.isVerbose()) return;
    if (chain == nullptr) {
        log.logInfo("Client cert chain is NULL.");
        return;
    }
    log.logInfo("Cached TLS client certificates.");
    StringBuffer prefix;
    if (prefix.appendSb(m_jsonPrefix) && prefix.append(".params")) chain->logClientCertChain(prefix.getString(), log);
}

int TlsProtocol::numClientCerts() const {
    return m_clientCertChain ? m_clientCertChain->getNumCerts() : 0;
}

// The TLS 1.2 and the TLS 1.3 states both come here. The request left in hs is what later makes
// the client send its Certificate, and in TLS 1.3 its context goes into that message. When
// takeExpected gives nothing, hs is left as it was and the false result ends the handshake.
bool TlsProtocol::takeCertificateRequest(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    TlsHandshakeMessage *req = takeExpected(
        kHsCertificateRequest, "Expected ServerCertificateRequest message, but did not receive it.", ep, sp, log);
    if (req == nullptr) return false;
    TlsHandshakeState::takeInto(hs.certificateRequest, req);
    return true;
}

// Writes log lines and decides nothing about the handshake. Verbose logging is forced on while it
// runs and put back at the end, so a return added between the two setVerbose calls would leave the
// caller's log verbose.
void TlsProtocol::logClientCertKeyHome(LogBase &log) {
    if (!m_clientCertChain) return;
    const bool wasVerbose = log.isVerbose();
    log.setVerbose(true);
    log.logInfo("Checking to see if the client cert's private key is non-exportable and uses the Microsoft Strong "
                "Cryptographic Provider...");
    DataBuffer keyDer;
    keyDer.setSecure(true);
    Certificate *cert = nullptr;
    bool staysInStore = false;
    // A key that came as DER is in memory; only one kept elsewhere has a home to tell.
    if (m_clientCertChain->getPrivateKey(0, keyDer, &cert, staysInStore, log) && keyDer.isEmpty() && cert) {
        const KeyHome home = certKeyHome(*cert, log);
        if (home != KeyHome::Minidriver && home != KeyHome::Pkcs11) {
            log.logInfo("No ScMinidriver or PKCS11 ...");
            log.logInfo("Checking the CSP...");
            MsCertificate *ms = cert->getMsCertificate(log);
            log.logDataBool("cspHasPrivateKey", ms && ms->msHasPrivateKey(true, log));
            if (ms) {
                log.logDataSb("csp", ms->keyProviderInfo(log).providerName);
                log.logDataInt64("NCryptKeyHandle", static_cast<int64_t>(ms->keyHandle()));
            }
        }
    }
    log.setVerbose(wasVerbose);
}

// A non-null tls13Context selects the TLS 1.3 layout, where the message carries that context and
// each entry has extensions of its own. A null chain, or one without certificates, still gives a
// well-formed message with an empty list, which is how a TLS client declines a CertificateRequest.
bool TlsProtocol::buildCertificatesMessage(SharedCertChain *chain, DataBuffer &out, LogBase &log,
                                           const DataBuffer *tls13Context) {
    // The option that sends the first certificate only is for the versions before TLS 1.3.
    const bool firstOnly = !tls13Context && log.uncommonOptions().contains("NoTlsClientCertChain");
    const int n = chain ? chain->getNumCerts() : 0;
    ByteWriter w(out);
    if (!openCertificateMsg(w, tls13Context)) return false;
    int sent = 0;
    // With the option set and a chain of three, sent reaches 1 after the first entry and the loop
    // ends, so numCerts logs 1; without it all three are tried.
    for (int i = 0; i < n && !(firstOnly && sent == 1); ++i) {
        DataBuffer der;
        if (!chain->getCertBinary(i, der, log)) continue;
        if (!addCertificateEntry(w, der, tls13Context != nullptr)) return false;
        ++sent;
    }
    log.logDataLong("numCerts", sent);
    return closeCertificateMsg(w);
}

bool TlsProtocol::buildCertificatesMessage13(const TlsHandshakeState &hs, SharedCertChain *chain, DataBuffer &out,
                                             LogBase &log) {
    // The TLS 1.3 Certificate has to repeat the context of the request it answers, so without a
    // stored CertificateRequest there is nothing to build and the send fails.
    if (hs.certificateRequest == nullptr) {
        log.logError("Did not previously receive a CertificateRequest handshake message.");
        return false;
    }
    return buildCertificatesMessage(chain, out, log, &hs.certificateRequest->context);
}

// numCerts chooses the log texts alone; the list itself comes from m_clientCertChain, so callers
// pass the result of numClientCerts. A failure to build, to extend the transcript or to send ends
// in the same failWith, and the driver then returns Failed without adding an alert or a reason of
// its own.
bool TlsProtocol::sendClientCertificates(TlsHandshakeState &hs, int numCerts, TlsEndpoint &ep, uint32_t timeoutMs,
                                         SocketParams &sp, LogBase &log) {
    if (log.isVerbose() || log.diag(LogDiag::TlsHandshake))
        log.logInfo(numCerts > 0 ? "Sending client-side certificate(s)..."
                                 : "Sending 0-length certificate (this is normal).");
    DataBuffer msg;
    const bool built = negotiatedTls13() ? buildCertificatesMessage13(hs, m_clientCertChain, msg, log)
                                         : buildCertificatesMessage(m_clientCertChain, msg, log);
    if (built && hs.transcript.appendDb(msg)) {
        logSentHandshakeMessage(msg, log);
        if (sendHandshakeMessages(msg.getData(), msg.getSize(), m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp,
                                  log))
            return true;
    }
    log.logError(numCerts > 0 ? "Failed to send client certificate." : "Failed to send 0-length certificate.");
    return failWith(sp, 110, true);
}

// Produces the bytes handed to the key. In TLS 1.2 an RSA key gets the digest wrapped in a
// DigestInfo that names the hash. Before that the digest is 36 bytes, MD5 (16) followed by SHA-1
// (20): RSA signs all 36, while an ECDSA key takes the 20 bytes from offset 16. Any other key type
// leaves out empty and fails.
bool TlsProtocol::buildCertVerifyDataToSign(int keyType, const uint8_t *digest, uint32_t digestLen, int hashId,
                                            DataBuffer &out, LogBase &log) {
    out.clear();
    if (keyType == kKeyRsa && m_negotiatedMinor == kTls12) {
        if (log.isVerbose()) log.logDataLong("algorithmIdentifierHash", hashId);
        return buildDigestInfo(hashId, digest, digestLen, true, out, log);
    }
    if (keyType == kKeyRsa) return out.append(digest, digestLen);
    // Before TLS 1.2 an ECDSA key signs the SHA-1 half alone (RFC 4492 §5.10).
    if (keyType == kKeyEcc) return digestLen == 36 ? out.append(digest + 16, 20) : out.append(digest, digestLen);
    log.logError("Not a supported private key type.");
    log.logDataLong("privateKeyType", keyType);
    return false;
}

// Gives the two algorithm bytes that a TLS 1.2 CertificateVerify puts before its signature. RSA
// with SHA-256 gives 4 and 1, ECDSA with SHA-384 gives 5 and 3. Earlier versions have no such
// field, so both stay 0 and the call succeeds for any key type.
bool TlsProtocol::certVerifyAlgorithm(int keyType, int hashId, int &hashByte, int &signatureByte, LogBase &log) {
    hashByte = signatureByte = 0;
    if (m_negotiatedMinor != kTls12) return true;
    if (keyType != kKeyRsa && keyType != kKeyEcc) {
        log.logError("Need to implement CertVerify signing for TLS certificate verify for non-RSA...");
        return false;
    }
    hashByte = tlsHashByteOfId(hashId);
    // ECDSA signs only with the SHA-2 hashes its curve calls for.
    if (hashByte == 0 || (keyType == kKeyEcc && hashByte < 4)) {
        log.logDataLong("invalidHashAlg", hashId);
        return false;
    }
    signatureByte = keyType == kKeyRsa ? 1 : 3;
    return true;
}

// The common end of both signing paths. signature may already be filled when certVerifyAlgorithm
// refuses the pair, so callers must go by the result and not by whether the buffer holds bytes.
bool TlsProtocol::signCertVerify(PrivateKeyOps &key, int hashId, const uint8_t *digest, uint32_t digestLen,
                                 DataBuffer &signature, int &hashByte, int &signatureByte, LogBase &log) {
    const int keyType = key.keyType();
    DataBuffer toSign;
    if (!buildCertVerifyDataToSign(keyType, digest, digestLen, hashId, toSign, log)) return false;
    // The hash id tells the key what it is being given. In TLS 1.2 RSA gets kHashNone, because the
    // DigestInfo in toSign already names the hash. For ECDSA before TLS 1.2 digestLen is 36, so
    // the id is SHA-1, to match the 20 bytes that buildCertVerifyDataToSign cut out.
    KeySignRequest req;
    // RSA signs what was built, as it is: the DigestInfo in TLS 1.2 (PKCS#1 v1.5, the scheme the
    // message announces), the MD5 and SHA-1 pair before. ECDSA signs the digest, DER-encoded.
    req.hashId = keyType != kKeyRsa            ? (digestLen == 36 ? kHashSha1 : hashId)
                 : m_negotiatedMinor == kTls12 ? kHashNone
                                               : kHashSslShaMd5;
    return key.signDigest(req, toSign.getData(), toSign.getSize(), signature, log) &&
           certVerifyAlgorithm(keyType, hashId, hashByte, signatureByte, log);
}

// An RSA key must pass the size rule of the settings before it signs; an ECDSA key goes straight
// to signCertVerify, its hash already chosen by the caller. Without a settings copy there is no
// rule to test against, so the RSA path fails instead of signing.
bool TlsProtocol::signInMemory(PrivateKeyOps &key, int hashId, const uint8_t *digest, uint32_t digestLen,
                               DataBuffer &signature, int &hashByte, int &signatureByte, LogBase &log) {
    LogContextExitor ctx(log, "sv_sign");
    if (key.keyType() != kKeyRsa) {
        LogContextExitor eccCtx(log, "ecdsaClientCert");
        return signCertVerify(key, hashId, digest, digestLen, signature, hashByte, signatureByte, log);
    }
    LogContextExitor rsaCtx(log, "rsaClientCert");
    if (!ensureSettingsCopy()) {
        log.logError("TLS options failure.");
        return false;
    }
    if (!m_settingsCopy->checkRsaKeySize(key.keyBits(), log)) {
        log.logError("RSA key size verification failure.");
        return false;
    }
    return signCertVerify(key, hashId, digest, digestLen, signature, hashByte, signatureByte, log);
}

// A failed TLS 1.2 signature with a key whose home is the store is marked in sp as
// kCfrCngSignFailed; with other homes or versions the reason is left alone here.
bool TlsProtocol::signWithCertKey(PrivateKeyOps &key, int hashId, const uint8_t *digest, uint32_t digestLen,
                                  DataBuffer &signature, int &hashByte, int &signatureByte, SocketParams &sp,
                                  LogBase &log) {
    if (signCertVerify(key, hashId, digest, digestLen, signature, hashByte, signatureByte, log)) return true;
    if (key.home() == KeyHome::Store && m_negotiatedMinor == kTls12) sp.m_connectFailReason = kCfrCngSignFailed;
    return false;
}

// The steps depend on each other: the key's type and size settle the hash, calcCertVerify digests
// the transcript so far, the key signs, and then the message itself joins the transcript. The
// caller must pass a DER key or a certificate; when both are given, the DER key is used. Failures
// return false and leave the reporting to the driver.
bool TlsProtocol::sendCertificateVerify(TlsHandshakeState &hs, const DataBuffer &privateKeyDer, Certificate *keyCert,
                                        TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (log.isVerbose()) log.logInfo("Sending ClientCertVerify message...");
    if (privateKeyDer.isEmpty() && keyCert == nullptr) {
        log.logError("No private key was provided for the client certificate.");
        return false;
    }
    if (hs.serverHello == nullptr) {
        log.logError("No ServerHello available for sending ClientCertVerify");
        return false;
    }
    const bool inMemory = !privateKeyDer.isEmpty();
    // The key given as DER; else the certificate's key, its homes tried in turn (the certificate's
    // public key tells the type and size of the key they hold).
    RcRef<PrivateKeyOps> key(inMemory
                                 ? MemoryPrivateKey::createFromDer(privateKeyDer, log)
                                 : certPrivateKeyOps(*keyCert, certVerifyKeyLines(m_negotiatedMinor == kTls12), log));
    if (inMemory && !key) {
        log.logError("Invalid private key DER.");
        return false;
    }
    // key can still be null here when the certificate gives no usable key. Size 0 and kKeyNone
    // then stand for it, and the type test in front of the signing calls keeps it from being
    // dereferenced.
    const int keyBits = key ? key->keyBits() : 0;
    const int keyType = key ? key->keyType() : kKeyNone;
    int hashId = kHashSha1;
    bool choose = true;
    // For a key in memory, 256 bits gives SHA-256, 384 bits gives SHA-384, and 521 bits is above
    // 480 and gives SHA-512. choose is cleared so that calcCertVerify keeps this hash; for RSA it
    // stays true and the choice is made there.
    if (keyType == kKeyEcc) {
        // An ECDSA key signs with the hash of its curve's size; one held outside, with SHA-256.
        hashId = !inMemory ? kHashSha256 : keyBits > 480 ? kHashSha512 : (keyBits > 256 ? kHashSha384 : kHashSha256);
        choose = false;
    }
    uint8_t digest[kMaxHashLen];
    uint32_t digestLen = 0;
    if (!calcCertVerify(hs, true, keyType, choose, digest, digestLen, hashId, log)) {
        log.logError("Failed to calculate the cert verify hash.");
        return false;
    }
    if (log.diag(LogDiag::TlsHandshake)) {
        log.logDataLong("certVerifyHashAlg", hashId);
        log.logDataLong("privateKeySize", keyBits);
    }
    DataBuffer signature;
    int hashByte = 0, signatureByte = 0;
    const bool signedOk =
        (keyType == kKeyRsa || keyType == kKeyEcc) &&
        (inMemory
             ? signInMemory(*key.get(), hashId, digest, digestLen, signature, hashByte, signatureByte, log)
             : signWithCertKey(*key.get(), hashId, digest, digestLen, signature, hashByte, signatureByte, sp, log));
    if (!signedOk) {
        log.logError("No signature could be made for the CertificateVerify.");
        return false;
    }
    const bool tls12 = m_negotiatedMinor == kTls12;
    // In TLS 1.2 the size logged counts the algorithm bytes and the length as well.
    if (log.isVerbose()) log.logDataUint("signatureSize", signature.getSize() + (tls12 ? 4 : 0));
    DataBuffer msg;
    // The message enters the transcript after it was signed, since its signature covers the
    // messages before it, while the Finished covers this one too.
    if (!writeCertificateVerify(tls12, hashByte, signatureByte, signature, msg) || !hs.transcript.appendDb(msg))
        return false;
    logSentHandshakeMessage(msg, log);
    return sendHandshakeMessages(msg.getData(), msg.getSize(), m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp,
                                 log);
}

} // namespace sarvik
