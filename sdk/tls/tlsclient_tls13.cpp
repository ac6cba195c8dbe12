// The TLS 1.3 key schedule (RFC 8446 §7) without pre-shared keys: the early, handshake and master
// secrets, the traffic secrets, keys and IVs of both directions (§7.3), the Finished keys and
// verify data (§4.4.4), and installing new protection. Only the client's handshake runs it (the
// server side serves TLS 1.2 at most); the steps are written for either side, as the schedule is.

#include "sdk/tls/tlsprotocol.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"
#include "sdk/net/socketparams.h"
#include "sdk/tls/tls13keys.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// The secret buffer sized to n bytes, filled by derive.
template <class Derive> bool deriveInto(DataBuffer &out, uint32_t n, Derive derive) {
    // Clearing first and adding to the size only after derive succeeds means a failure leaves the
    // buffer empty, never holding an old or half-written secret. The size tests in later steps
    // rely on this to notice that a secret is absent.
    out.secureClear();
    uint8_t *p = out.getAppendPtr(n);
    if (p == nullptr || !derive(p)) return false;
    out.addToSize(n);
    return true;
}

} // namespace

// TLS 1.3 derives the whole 12-byte GCM nonce base, where TLS 1.2 derives 4 bytes and sends the
// other 8 in each record. GCM therefore gets a fixed 12 here instead of the suite's fixedIvLen.
uint32_t TlsProtocol::tls13IvLength() const {
    return m_suite.cipherMode == CIPHER_MODE_GCM ? 12 : static_cast<uint32_t>(m_suite.fixedIvLen);
}

// The schedule's first step. With neither a salt nor a pre-shared key as input, the result depends
// on the hash alone; DeriveHandshakeSecret builds on it.
bool TlsProtocol::DeriveEarlySecret(TlsHandshakeState &hs, int hashId, LogBase &log) {
    return Tls13HkdfExtract(hs.earlySecret, nullptr, 0, nullptr, 0, hashId, log);
}

// Expects the key exchange's shared secret in hs.premaster and overwrites it with the handshake
// secret. From then on the field holds a different secret, which deriveTls13HandshakeKeys and
// tls13UpdateTrafficKeys read. Run it once per handshake, after DeriveEarlySecret: a second run
// would take the handshake secret for a shared secret.
bool TlsProtocol::DeriveHandshakeSecret(TlsHandshakeState &hs, int hashId, LogBase &log) {
    uint8_t derived[kMaxHashLen], secret[kMaxHashLen];
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // The "derived" step hashes an empty message, not the transcript, and its output becomes the
    // salt of the next extract.
    if (!DeriveKeyMsg(derived, -1, hs.earlySecret, "derived", nullptr, 0, hashId, log)) {
        log.logError("Failed to derive key msg");
        return false;
    }
    DataBuffer &premaster = hs.premaster;
    bool ok = Tls13HkdfExtract(secret, derived, hashLen, premaster.getData(), premaster.getSize(), hashId, log);
    if (ok) {
        // The shared secret is wiped only once the extract has consumed it; on failure it stays as
        // it was.
        premaster.secureClear();
        ok = premaster.append(secret, hashLen);
    }
    secureWipe(derived, sizeof(derived));
    secureWipe(secret, sizeof(secret));
    return ok;
}

// Expands one traffic secret under the labels "key" and "iv" with an empty context. For
// AES-128-GCM with SHA-256, a 32-byte secret gives a 16-byte key and a 12-byte IV. A null keyLine
// or ivLine leaves out that progress line, as nextTrafficKeys does.
bool TlsProtocol::deriveTls13KeyAndIv(const DataBuffer &secret, DataBuffer &key, DataBuffer &iv, const char *keyLine,
                                      const char *ivLine, LogBase &log) {
    const int hashId = tls13Hash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    const uint32_t keyLen = static_cast<uint32_t>(m_suite.keyLen);
    const uint32_t ivLen = tls13IvLength();
    const bool detail = log.diag(LogDiag::TlsKeyExchange);
    // The expand calls read hashLen bytes through a raw pointer, so a secret that is empty or made
    // for another hash must stop here.
    if (secret.getSize() != hashLen) return false;
    const uint8_t *s = secret.getData();
    if (detail && keyLine) log.logInfo(keyLine);
    if (!deriveInto(key, keyLen,
                    [&](uint8_t *p) { return hkdfExpandLabel(p, keyLen, s, hashLen, "key", nullptr, 0, hashId, log); }))
        return false;
    if (detail && ivLine) log.logInfo(ivLine);
    return deriveInto(iv, ivLen,
                      [&](uint8_t *p) { return hkdfExpandLabel(p, ivLen, s, hashLen, "iv", nullptr, 0, hashId, log); });
}

// A direction whose flag is false keeps the key and IV it had. The client's pair comes first, and
// its failure skips the server's.
bool TlsProtocol::deriveTls13KeysFromSecrets(TlsHandshakeState &hs, bool client, bool server, LogBase &log) {
    return (!client || deriveTls13KeyAndIv(hs.clientTrafficSecret, hs.clientKey, hs.clientIv,
                                           "derive the client key...", "derive the client IV...", log)) &&
           (!server || deriveTls13KeyAndIv(hs.serverTrafficSecret, hs.serverKey, hs.serverIv,
                                           "derive the server key...", "derive the server IV...", log));
}

// Needs the handshake secret in hs.premaster, so DeriveHandshakeSecret must have run. The size
// test alone does not show that: a 32-byte X25519 shared secret also passes it under SHA-256. The
// whole transcript is hashed, and RFC 8446 §7.1 wants it to end with the ServerHello for these two
// labels.
bool TlsProtocol::deriveTls13HandshakeKeys(TlsHandshakeState &hs, LogBase &log) {
    const int hashId = tls13Hash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    if (hs.premaster.getSize() < hashLen) {
        log.logError("Expected the premaster secret to be available at this point.");
        return false;
    }
    const uint8_t *secret = hs.premaster.getData();
    const uint8_t *t = hs.transcript.getData();
    const uint32_t n = hs.transcript.getSize();
    const bool ok =
        deriveInto(hs.clientTrafficSecret, hashLen,
                   [&](uint8_t *p) { return DeriveKeyMsg(p, -1, secret, "c hs traffic", t, n, hashId, log); }) &&
        deriveInto(hs.serverTrafficSecret, hashLen,
                   [&](uint8_t *p) { return DeriveKeyMsg(p, -1, secret, "s hs traffic", t, n, hashId, log); }) &&
        deriveTls13KeysFromSecrets(hs, true, true, log);
    if (!ok) log.logError("Failed to compute TLS13 keys.");
    return ok;
}

// Turns the keys in hs into live record protection for both directions. It serves the handshake
// keys and the application keys alike, whichever hs holds when it is called.
bool TlsProtocol::installTls13KeysAndIvs(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    const uint32_t keyLen = static_cast<uint32_t>(m_suite.keyLen);
    // A derivation that failed leaves an empty key, which this comparison catches before
    // installKeys gets a raw pointer without a length.
    if (hs.clientKey.getSize() != keyLen) {
        log.logError("Client key size not equal to cipher suite defined key size.");
        log.logDataUint("m_tls13_clientKey_size", hs.clientKey.getSize());
        return false;
    }
    if (hs.serverKey.getSize() != keyLen) {
        log.logError("Server key size not equal to cipher suite defined key size.");
        return false;
    }
    if (!m_suite.isAead()) log.logInfo("TLS 1.3 cipher mode is not GCM or AEAD.");
    // TLS 1.3 records are protected by AEAD ciphers, which need no separate MAC key; installKeys
    // is accordingly given a null one below.
    if (m_suite.macLen != 0) {
        log.logError("Unexpected non-zero MAC key length for TLS 1.3 cipher suite.");
        return false;
    }
    // Each side writes with its own secret and reads with the peer's, so the server's view is the
    // client's with the two swapped.
    const bool client = !m_isServer;
    const DataBuffer &writeKey = client ? hs.clientKey : hs.serverKey;
    const DataBuffer &writeIv = client ? hs.clientIv : hs.serverIv;
    const DataBuffer &writeSecret = client ? hs.clientTrafficSecret : hs.serverTrafficSecret;
    const DataBuffer &readKey = client ? hs.serverKey : hs.clientKey;
    const DataBuffer &readIv = client ? hs.serverIv : hs.clientIv;
    const DataBuffer &readSecret = client ? hs.serverTrafficSecret : hs.clientTrafficSecret;
    TlsSecurityParams *write = TlsSecurityParams::createNewObject();
    TlsSecurityParams *read = TlsSecurityParams::createNewObject();
    const bool ok =
        write && read &&
        write->installKeys(m_suite, true, writeKey.getData(), nullptr, writeIv.getData(), writeIv.getSize(), log) &&
        read->installKeys(m_suite, false, readKey.getData(), nullptr, readIv.getData(), readIv.getSize(), log);
    // Nothing has been handed over yet, so both objects are still owned here. Either may be null,
    // which delete accepts.
    if (!ok) {
        delete write;
        delete read;
        return false;
    }
    // installProtection takes over the object it is given even when it fails, so only write is
    // left to delete here.
    if (!installProtection(false, read, ep, sp, log)) {
        delete write;
        return false;
    }
    // Each direction's traffic secret stays with its protection, for the KeyUpdates after the
    // handshake.
    return installProtection(true, write, ep, sp, log) && keepTrafficSecret(m_writeTrafficSecret, writeSecret) &&
           keepTrafficSecret(m_readTrafficSecret, readSecret);
}

// ---------------------------------------------------------------------------------------------
// KeyUpdate

bool TlsProtocol::keepTrafficSecret(DataBuffer &kept, const DataBuffer &secret) {
    // The old secret is wiped before the copy, so the two arguments must not be the same buffer.
    // If the copy fails, the kept secret is empty and the next nextTrafficKeys refuses to run.
    kept.secureClear();
    return kept.appendDb(secret);
}

// Moves one direction a step on: the next secret is the current one expanded under "traffic upd",
// and the new key and IV come from that next secret. The directions advance independently, each
// from its own kept secret.
bool TlsProtocol::nextTrafficKeys(bool write, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    DataBuffer &kept = write ? m_writeTrafficSecret : m_readTrafficSecret;
    const int hashId = tls13Hash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // The kept secret is empty until installTls13KeysAndIvs has stored one, so an update before
    // that ends here.
    if (kept.getSize() != hashLen) {
        log.logError("No TLS 1.3 traffic secret to update.");
        return false;
    }
    const uint8_t *secret = kept.getData();
    // The new secret needs its own buffer: secret points into kept, which must stay intact while
    // the expand reads it.
    DataBuffer next, key, iv;
    for (DataBuffer *b : {&next, &key, &iv})
        b->setSecure(true);
    TlsSecurityParams *params = nullptr;
    const bool ok =
        deriveInto(next, hashLen,
                   [&](uint8_t *p) {
                       return hkdfExpandLabel(p, hashLen, secret, hashLen, "traffic upd", nullptr, 0, hashId, log);
                   }) &&
        deriveTls13KeyAndIv(next, key, iv, nullptr, nullptr, log) &&
        (params = TlsSecurityParams::createNewObject()) != nullptr &&
        params->installKeys(m_suite, write, key.getData(), nullptr, iv.getData(), iv.getSize(), log);
    // The kept secret is replaced only after the new protection is in place, so a refused
    // installation leaves the old one. As params now belongs to installProtection, this path must
    // not delete it.
    if (ok) return installProtection(write, params, ep, sp, log) && keepTrafficSecret(kept, next);
    // params is still null if a derivation failed before the object was created, and the delete
    // then does nothing.
    delete params;
    log.logError("Failed to derive the next TLS 1.3 traffic keys.");
    return false;
}

// Handles the peer's KeyUpdate, which changes only the keys this side reads with. The write keys
// change later, when the answer noted in m_keyUpdateOwed is sent.
bool TlsProtocol::processKeyUpdate(const uint8_t *body, uint32_t len, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "keyUpdate", log.diag(LogDiag::TlsHandshake));
    // Must come before body[0] is read, since an empty message has no such byte.
    if (len != 1)
        return refuseHandshakeMessage(kAlertDecodeError, "Invalid KeyUpdate message.", kHsKeyUpdate, ep, sp, log);
    // update_not_requested (0) or update_requested (1).
    if (body[0] > 1)
        return refuseHandshakeMessage(kAlertIllegalParameter, "The KeyUpdate's request is not one of its two values.",
                                      kHsKeyUpdate, ep, sp, log);
    // Counted before any key is derived, so a message refused here leaves the read keys unchanged.
    if (!countIdleRecord(kIdleKeyUpdate, ep, sp, log)) return false;
    if (!nextTrafficKeys(false, ep, sp, log)) {
        // (A key change refused for the bytes left in its record has sent its alert.)
        if (connectionEnded()) return false;
        return refuseHandshakeMessage(kAlertInternalError, "Failed to update the peer's traffic keys.", kHsKeyUpdate,
                                      ep, sp, log);
    }
    if (log.diag(LogDiag::TlsHandshake)) log.logInfo("The peer updated its traffic keys.");
    // The answer is sealed before the next record this side seals (RFC 8446 §4.6.3), which may be
    // another thread's: by the reader once the record is handled, or by the turn's holder when it
    // ends.
    if (body[0] == 1) m_keyUpdateOwed = true;
    return true;
}

// Expands the traffic secrets under "finished" into the keys that authenticate the Finished
// messages. RFC 8446 §4.4.4 bases these on the handshake traffic secrets, so this must run before
// tls13UpdateTrafficKeys overwrites them in hs. Without both, only this side's own key is derived,
// while tls13ProcessFinished needs the peer's.
bool TlsProtocol::deriveTls13FinishedKeys(TlsHandshakeState &hs, bool both, TlsEndpoint &ep, SocketParams &sp,
                                          LogBase &log) {
    const int hashId = tls13Hash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    const char *error = nullptr;
    if (both || !m_isServer) {
        // A secret that is missing or of another hash's length is reported apart from a failed
        // expansion, and is not read.
        if (hs.clientTrafficSecret.getSize() != hashLen) {
            error = "The client secret is not yet calculated.";
        } else if (!deriveInto(hs.clientFinishedKey, hashLen, [&](uint8_t *p) {
                       return hkdfExpandLabel(p, hashLen, hs.clientTrafficSecret.getData(), hashLen, "finished",
                                              nullptr, 0, hashId, log);
                   })) {
            error = "Failed to derive TLS 1.3 client write MAC secret.";
        }
    }
    // Skipped after an error on the client's half, so the first error is the one logged.
    if (!error && (both || m_isServer)) {
        if (hs.serverTrafficSecret.getSize() != hashLen) {
            error = "The server secret is not yet calculated.";
        } else if (!deriveInto(hs.serverFinishedKey, hashLen, [&](uint8_t *p) {
                       return hkdfExpandLabel(p, hashLen, hs.serverTrafficSecret.getData(), hashLen, "finished",
                                              nullptr, 0, hashId, log);
                   })) {
            error = "Failed to derive TLS 1.3 server write MAC secret.";
        }
    }
    if (!error) return true;
    log.logError(error);
    sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
    return false;
}

// Recomputes the peer's verify data from its Finished key and the transcript, then compares. Until
// this succeeds, m_appDataAllowed is not set here.
bool TlsProtocol::tls13ProcessFinished(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    const int hashId = tls13Hash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    TlsFinished *fin = dequeueFinished(log);
    const char *error = nullptr;
    if (fin == nullptr) {
        // The length is tested first, because the comparison below reads hashLen bytes of the
        // received data: 32 for SHA-256, 48 for SHA-384.
        error = "Expected Finished, but did not receive it..";
    } else if (fin->verifyDataLen != hashLen) {
        error = "The verify data is not the expected size.";
        log.logDataUint("verifyDataSz", fin->verifyDataLen);
        log.logDataUint("hashSz", hashLen);
    } else {
        const DataBuffer &peerKey = m_isServer ? hs.clientFinishedKey : hs.serverFinishedKey;
        // A nonzero mark limits the hash to that many transcript bytes, which keeps the peer's
        // Finished out of its own verify data. Zero means the whole transcript is used.
        const uint32_t n = hs.markFinished ? hs.markFinished : hs.transcript.getSize();
        uint8_t expected[kMaxHashLen];
        // The order matters: the key's size is checked before its bytes are used, and expected is
        // filled before it is compared. The comparison takes constant time, so its duration does
        // not reveal how many bytes matched.
        if (peerKey.getSize() != hashLen ||
            !tls13FinishedVerifyData(hashId, peerKey.getData(), hs.transcript.getData(), n, expected) ||
            !tlsConstantTimeEqual(expected, fin->verifyData, hashLen))
            error = "Finished verify data does not match calculated verify data.";
    }
    // The message goes into hs whether or not it verified, so both outcomes below leave nothing to
    // release.
    if (fin) TlsHandshakeState::takeInto(m_isServer ? hs.clientFinished : hs.serverFinished, fin);
    if (!error) {
        // The peer is authenticated: its application data may now be read.
        m_appDataAllowed = true;
        return true;
    }
    log.logError(error);
    sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
    return false;
}

bool TlsProtocol::tls13SendFinished(TlsHandshakeState &hs, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                                    LogBase &log) {
    const int hashId = tls13Hash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    const DataBuffer &ownKey = m_isServer ? hs.serverFinishedKey : hs.clientFinishedKey;
    DataBuffer &transcript = hs.transcript;
    uint8_t verify[kMaxHashLen];
    DataBuffer msg;
    // The verify data covers the transcript as it stands before this message, so it has to be
    // computed before the append below.
    bool ok = ownKey.getSize() == hashLen &&
              tls13FinishedVerifyData(hashId, ownKey.getData(), transcript.getData(), transcript.getSize(), verify);
    // The handshake header is the type byte and a 3-byte length, written as a zero and a 16-bit
    // value. With SHA-256 the length bytes are 00 00 20 and the message is 4 + 32 = 36 bytes. It
    // then joins the transcript, as later hashes cover it.
    ok = ok && msg.appendByte(kHsFinished) && msg.appendByte(0) && msg.appendUInt16BE(static_cast<uint16_t>(hashLen)) &&
         msg.append(verify, hashLen) && transcript.appendDb(msg);
    ok = ok && sendHandshakeMessages(msg.getData(), msg.getSize(), m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs,
                                     sp, log);
    if (!ok) {
        log.logError("Failed to send our TLS 1.3 Finished message.");
        sp.m_connectFailReason = 127;
    }
    return ok;
}

// Derives the application traffic secrets, keys and IVs into hs, replacing the handshake ones;
// installTls13KeysAndIvs must still put them to use. RFC 8446 §7.1 has these secrets cover the
// transcript through the server's Finished, and the code hashes all of it, so a client must call
// this before tls13SendFinished appends its own message.
bool TlsProtocol::tls13UpdateTrafficKeys(TlsHandshakeState &hs, bool both, TlsEndpoint &ep, SocketParams &sp,
                                         LogBase &log) {
    const int hashId = tls13Hash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    if (log.diag(LogDiag::TlsKeyExchange)) log.logInfo("Derive master secret...");
    uint8_t derived[kMaxHashLen], master[kMaxHashLen];
    // The premaster field must by now hold the handshake secret, which is exactly one hash long.
    if (hs.premaster.getSize() != hashLen ||
        !DeriveKeyMsg(derived, -1, hs.premaster.getData(), "derived", nullptr, 0, hashId, log)) {
        log.logError("Failed to derive key for master secret.");
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        return false;
    }
    // The master secret has no new key material: the salt carries the handshake secret forward and
    // the input is empty.
    if (!Tls13HkdfExtract(master, derived, hashLen, nullptr, 0, hashId, log)) {
        log.logError("Failed to derive master secret.");
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        return false;
    }
    // Without both, only this side's own direction moves to application secrets, and the peer's
    // stays as it was in hs.
    const bool client = both || !m_isServer;
    const bool server = both || m_isServer;
    const uint8_t *t = hs.transcript.getData();
    const uint32_t n = hs.transcript.getSize();
    bool ok;
    {
        LogContextExitor ctx(log, "DeriveTls13Keys", log.isVerbose());
        ok = true;
        if (client) {
            LogContextExitor inner(log, "DeriveClientTrafficSecret", log.isVerbose());
            ok = deriveInto(hs.clientTrafficSecret, hashLen,
                            [&](uint8_t *p) { return DeriveKeyMsg(p, -1, master, "c ap traffic", t, n, hashId, log); });
        }
        if (ok && server) {
            LogContextExitor inner(log, "DeriveServerTrafficSecret", log.isVerbose());
            ok = deriveInto(hs.serverTrafficSecret, hashLen,
                            [&](uint8_t *p) { return DeriveKeyMsg(p, -1, master, "s ap traffic", t, n, hashId, log); });
        }
        // Wiped once the last traffic secret is out, whether or not that worked; the keys and IVs
        // below need only the traffic secrets.
        secureWipe(master, sizeof(master));
        secureWipe(derived, sizeof(derived));
        ok = ok && deriveTls13KeysFromSecrets(hs, client, server, log);
    }
    if (!ok) {
        log.logError("Failed to compute TLS13 traffic keys.");
        sendFatalAlert(sp, kAlertHandshakeFailure, ep, log);
        sp.m_connectFailReason = 127;
    }
    return ok;
}

} // namespace sarvik
