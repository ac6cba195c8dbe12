// Keys for SSL 3.0 (RFC 6101 §6), TLS 1.0 to 1.2 (RFC 2246, 4346, 5246 §8.1, §6.3) and the extended
// master secret (RFC 7627): the master secret, the key block and the pending protection of both
// directions, the Finished verify data (RFC 5246 §7.4.9), installing new protection, the digest a
// CertificateVerify signs (RFC 5246 §7.4.8; the MD5 ‖ SHA-1 pair before TLS 1.2, RFC 6101 §5.6.8 for
// SSL 3.0) and the verify data secure renegotiation keeps (RFC 5746).

#include "sdk/tls/tlsprotocol.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/random/randomgen.h"
#include "sdk/net/socketparams.h"
#include "sdk/pubkey/privatekeyops.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsprf.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// SSL 3.0's CertificateVerify half: H(master, pad2, H(transcript, master, pad1)).
void ssl3CertVerifyHalf(int hashId, uint32_t padLen, const uint8_t *t, uint32_t n, const uint8_t *master,
                        uint8_t *out) {
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // The caller's padLen must not exceed these 48 bytes. calcCertVerify passes 48 for MD5 and 40
    // for SHA-1, so the master secret and pad together come to 96 and 88 bytes. The same array
    // serves both passes, filled with 0x36 for the inner hash and then with 0x5c for the outer
    // one.
    uint8_t pad[48];
    DataBuffer inner;
    std::memset(pad, 0x36, padLen);
    (void)(inner.append(t, n) && inner.append(master, 48) && inner.append(pad, padLen));
    uint8_t innerHash[kMaxHashLen];
    hashBytes(inner.getData(), inner.getSize(), hashId, innerHash);
    DataBuffer outer;
    std::memset(pad, 0x5c, padLen);
    (void)(outer.append(master, 48) && outer.append(pad, padLen) && outer.append(innerHash, hashLen));
    hashBytes(outer.getData(), outer.getSize(), hashId, out);
}

} // namespace

// Only TLS 1.2 takes its PRF hash from the cipher suite; any other version falls through to the
// TLS 1.0 PRF. SSL 3.0 has no such PRF, so computeMasterSecret, derive_keys and calc_finished
// branch to their ssl3 helpers before they would call this.
bool TlsProtocol::prfTls(const uint8_t *secret, uint32_t secretLen, const char *label, const uint8_t *seed,
                         uint32_t seedLen, uint8_t *out, uint32_t outLen) {
    if (m_negotiatedMinor == kTls12)
        return prfTls12(m_suite.prfHashId, secret, secretLen, label, seed, seedLen, out, outLen);
    return prfTls10(secret, secretLen, label, seed, seedLen, out, outLen);
}

// Hashes the transcript as it stands at the moment of the call, so the caller decides what is
// covered by when it calls. TLS 1.2 yields one digest of the suite's PRF hash; earlier versions
// yield 16 bytes of MD5 followed by 20 of SHA-1, 36 in all. Whatever out held before is dropped.
bool TlsProtocol::sessionHash(const TlsHandshakeState &hs, DataBuffer &out, LogBase &) {
    out.clear();
    const uint8_t *t = hs.transcript.getData();
    const uint32_t n = hs.transcript.getSize();
    uint8_t digest[kMaxHashLen];
    if (m_negotiatedMinor == kTls12) {
        const int hashId = m_suite.prfHash();
        hashBytes(t, n, hashId, digest);
        return out.append(digest, static_cast<uint32_t>(hashAlgIdToLen(hashId)));
    }
    hashBytes(t, n, kHashMd5, digest);
    hashBytes(t, n, kHashSha1, digest + 16);
    return out.append(digest, 36);
}

// Turns the premaster into the 48-byte master secret that derive_keys, calc_finished and SSL 3.0's
// CertificateVerify need, so it has to run before them. In a resumed session it derives nothing
// and leaves the premaster alone: the secret then has to come from restoreMasterSecret.
bool TlsProtocol::computeMasterSecret(TlsHandshakeState &hs, LogBase &log) {
    if (!hs.hellosWithRandoms("compute master secret", log)) return false;
    if (m_sessionReused) return true;
    const TlsClientHello &clientHello = *hs.clientHello;
    DataBuffer &premaster = hs.premaster;
    if (hs.premasterIsRsa) {
        const int major = premaster.byteAt(0), minor = premaster.byteAt(1);
        if (premaster.getSize() != 48 || major != clientHello.majorVersion || minor != clientHello.minorVersion) {
            // A server goes on with a random secret, so a wrong decryption fails only at the
            // Finished check (RFC 5246 §7.4.7.1).
            log.logError("PreMasterSecret version number does not match what was in the ClientHello.");
            StringBuffer line;
            (void)(line.append("clientHello(") && line.appendInt(clientHello.majorVersion) && line.appendChar(',') &&
                   line.appendInt(clientHello.minorVersion) && line.append(") != premaster(") &&
                   line.appendInt(major) && line.appendChar(',') && line.appendInt(minor) && line.appendChar(')'));
            log.logError(line.getString());
            premaster.secureClear();
            // The replacement has the shape of a real premaster: two version bytes and 46 random
            // ones, 48 in all. The version is the one the ClientHello offered, which may be higher
            // than the one negotiated.
            if (!premaster.appendTwoBytes(static_cast<uint8_t>(clientHello.majorVersion),
                                          static_cast<uint8_t>(clientHello.minorVersion)) ||
                !genRandomBytesDbLog(46, premaster, log))
                return false;
            log.logError("Proceeding as described in section 7.4.7.1 of RFC 5256.");
        } else if (log.isVerbose()) {
            log.logInfo("PreMasterSecret version number correctly matches what was in the ClientHello.");
        }
    }
    // The client's random comes first here, while derive_keys puts the server's first. The two
    // orders are fixed by the protocol, and swapping either gives keys the peer does not share.
    uint8_t randoms[64];
    std::memcpy(randoms, clientHello.random.getData(), 32);
    std::memcpy(randoms + 32, hs.serverHello->random.getData(), 32);
    uint8_t master[48];
    bool ok;
    if (m_negotiatedMinor == kSsl30) {
        ok = ssl3Expand(premaster.getData(), premaster.getSize(), randoms, 64, master, 48);
    } else if (hs.serverHello->extendedMasterSecret) {
        // The extended secret is bound to the handshake's messages in place of the two randoms.
        // RFC 7627 ends that hash with the ClientKeyExchange, so the transcript must already hold
        // that message, and nothing later, when this runs.
        DataBuffer hash;
        ok = sessionHash(hs, hash, log) && prfTls(premaster.getData(), premaster.getSize(), "extended master secret",
                                                  hash.getData(), hash.getSize(), master, 48);
    } else {
        ok = prfTls(premaster.getData(), premaster.getSize(), "master secret", randoms, 64, master, 48);
    }
    // The stored secret is replaced only once the derivation has succeeded; a failed derivation
    // leaves the earlier one and its ready flag as they were.
    if (ok) {
        m_masterSecret.secureClear();
        ok = m_masterSecret.append(master, 48);
        m_masterSecretReady = ok;
    }
    // Both secrets are wiped whether or not the derivation worked, so a second call cannot start
    // again from the same premaster.
    secureWipe(master, sizeof(master));
    premaster.secureClear();
    return ok;
}

// Puts back the secret of an earlier session for a resumed handshake. The current secret is
// cleared first, so any length but 48 leaves none at all and the ready flag false. For the same
// reason the argument must not be m_masterSecret itself.
bool TlsProtocol::restoreMasterSecret(const DataBuffer &master) {
    m_masterSecret.secureClear();
    m_masterSecretReady = master.getSize() == 48 && m_masterSecret.appendDb(master);
    return m_masterSecretReady;
}

// Fills the pending protection of both directions from one key block. Nothing changes on the wire
// until installWriteParams and installReadParams make the pending objects current, each at its own
// time.
bool TlsProtocol::derive_keys(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, bool clientSide,
                              LogBase &log) {
    if (!hs.hellosWithRandoms("deriving keys", log)) {
        sendFatalAlert(sp, kAlertInternalError, ep, log);
        return false;
    }
    if (m_masterSecret.getSize() != 48) {
        log.logError("Master secret not set.");
        sendFatalAlert(sp, kAlertIllegalParameter, ep, log);
        return false;
    }
    uint8_t randoms[64];
    std::memcpy(randoms, hs.serverHello->random.getData(), 32);
    std::memcpy(randoms + 32, hs.clientHello->random.getData(), 32);
    uint8_t block[256];
    bool ok = m_negotiatedMinor == kSsl30
                  ? ssl3Expand(m_masterSecret.getData(), 48, randoms, 64, block, sizeof(block))
                  : prfTls(m_masterSecret.getData(), 48, "key expansion", randoms, 64, block, sizeof(block));
    // The block is cut in the order client MAC, server MAC, client key, server key, client IV,
    // server IV. With a 20-byte MAC, 16-byte keys and 16-byte IVs these start at 0, 20, 40, 56, 72
    // and 88, and 104 bytes are used. A suite without a MAC hash has m = 0, so the keys start at
    // 0. The sum 2m + 2k + 2v has to stay within the 256 bytes of the block.
    const uint32_t m = m_suite.macHashId ? static_cast<uint32_t>(tlsMacLength(m_suite.macHashId)) : 0;
    const uint32_t k = static_cast<uint32_t>(m_suite.keyLen);
    const uint32_t v = static_cast<uint32_t>(m_suite.fixedIvLen);
    const uint8_t *clientMac = block, *serverMac = block + m;
    const uint8_t *clientKey = block + 2 * m, *serverKey = block + 2 * m + k;
    const uint8_t *clientIv = block + 2 * m + 2 * k, *serverIv = block + 2 * m + 2 * k + v;
    // installWriteParams and installReadParams take these objects away and leave null behind, so a
    // later handshake gets new ones here. Objects still pending from a derivation that was never
    // installed are keyed again.
    if (!m_pendingRead) m_pendingRead = TlsSecurityParams::createNewObject();
    if (!m_pendingWrite) m_pendingWrite = TlsSecurityParams::createNewObject();
    ok = ok && m_pendingRead && m_pendingWrite;
    // Each side writes with its own half of the block and reads with the peer's, so the selections
    // for the read direction below mirror these. For a server, clientSide is false and the
    // server's keys go to the write side.
    ok =
        ok && m_pendingWrite->installKeys(m_suite, true, clientSide ? clientKey : serverKey,
                                          clientSide ? clientMac : serverMac, clientSide ? clientIv : serverIv, v, log);
    ok = ok && m_pendingRead->installKeys(m_suite, false, clientSide ? serverKey : clientKey,
                                          clientSide ? serverMac : clientMac, clientSide ? serverIv : clientIv, v, log);
    secureWipe(block, sizeof(block));
    if (!ok) log.logError("Failed to derive keys.");
    return ok;
}

// Computes the verify data for either sender, both for the Finished this side builds and for
// checking the peer's. The buffer at out must hold 36 bytes for SSL 3.0, otherwise the suite's
// verifyDataLen in TLS 1.2 or 12 before it. outLen stays 0 on every failure.
bool TlsProtocol::calc_finished(const TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, bool wholeTranscript,
                                bool clientSender, LogBase &log, uint8_t *out, uint32_t &outLen) {
    outLen = 0;
    if (out == nullptr) {
        sendFatalAlert(sp, kAlertInternalError, ep, log);
        return false;
    }
    if (m_masterSecret.getSize() != 48) {
        log.logError("Master secret is not ready.");
        sendFatalAlert(sp, kAlertIllegalParameter, ep, log);
        return false;
    }
    const uint8_t *t = hs.transcript.getData();
    // A received Finished is already in the transcript by the time it is checked, yet its sender
    // hashed only what came before it. markFinished is the transcript's size just before that
    // message: with 1,500 bytes of which the last 16 are the Finished (4 of header, 12 of data),
    // the hash covers 1,484. A mark of 0 means none was recorded, and the whole transcript is
    // used.
    const uint32_t n = wholeTranscript || hs.markFinished == 0 ? hs.transcript.getSize() : hs.markFinished;
    const uint8_t *master = m_masterSecret.getData();
    if (m_negotiatedMinor == kSsl30) {
        ssl3Finished(t, n, clientSender ? "CLNT" : "SRVR", master, 48, out);
        outLen = 36;
        return true;
    }
    const char *label = clientSender ? "client finished" : "server finished";
    uint8_t digest[kMaxHashLen];
    uint32_t digestLen;
    uint32_t verifyLen = 12;
    if (m_negotiatedMinor == kTls12) {
        const int hashId = m_suite.prfHash();
        hashBytes(t, n, hashId, digest);
        digestLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
        verifyLen = static_cast<uint32_t>(m_suite.verifyDataLen);
    } else {
        hashBytes(t, n, kHashMd5, digest);
        hashBytes(t, n, kHashSha1, digest + 16);
        digestLen = 36;
    }
    if (!prfTls(master, 48, label, digest, digestLen, out, verifyLen)) {
        sendFatalAlert(sp, kAlertInternalError, ep, log);
        return false;
    }
    outLen = verifyLen;
    return true;
}

// Must run before sendFinished, which sends what is stored here and adds it to the transcript; the
// verify data covers the messages before the Finished, not the Finished itself. If the calculation
// fails, the slot keeps a message whose verifyDataLen is 0.
bool TlsProtocol::buildFinished(TlsHandshakeState &hs, TlsEndpoint &ep, SocketParams &sp, bool client, LogBase &log) {
    TlsFinished *&slot = client ? hs.clientFinished : hs.serverFinished;
    TlsHandshakeState::takeInto(slot, TlsFinished::createNewObject());
    if (slot == nullptr) return false;
    return calc_finished(hs, ep, sp, true, client, log, slot->verifyData, slot->verifyDataLen);
}

bool TlsProtocol::sendFinished(TlsHandshakeState &hs, bool client, TlsEndpoint &ep, uint32_t timeoutMs,
                               SocketParams &sp, LogBase &log) {
    const TlsFinished *fin = client ? hs.clientFinished : hs.serverFinished;
    if (fin == nullptr) return false;
    DataBuffer msg;
    // The message joins the transcript before it is sent, since a Finished that the peer sends
    // after it also covers this one.
    if (!writeFinished(fin->verifyData, fin->verifyDataLen, msg) || !hs.transcript.appendDb(msg)) return false;
    return sendHandshakeMessages(msg.getData(), msg.getSize(), m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp,
                                 log);
}

// Only reads the message and queues it; the verify data is not compared here but by whoever takes
// it with dequeueFinished. A message that cannot be read is released here, whereas queueMessage
// releases the one it fails to queue, so the last line needs no cleanup.
bool TlsProtocol::processFinished(const uint8_t *body, uint32_t len, LogBase &log) {
    TlsFinished *fin = TlsFinished::createNewObject();
    if (fin == nullptr) return false;
    if (!readFinished(body, len, fin->verifyData, fin->verifyDataLen, log)) {
        fin->decRefCount();
        return false;
    }
    if (log.isVerbose()) {
        log.logDataUint("FinishedMsgLen", len);
        log.logInfo("Queueing Finished message.");
    }
    return queueMessage(fin);
}

// Ownership of params passes to this call whatever the outcome: they become the current protection
// or are deleted. A caller must not use or free them after a failure.
bool TlsProtocol::installProtection(bool write, TlsSecurityParams *params, TlsEndpoint &ep, SocketParams &sp,
                                    LogBase &log) {
    return write ? changeWriteKeys(params, ep, sp, log) : changeReadKeys(params, ep, sp, log);
}

bool TlsProtocol::changeReadKeys(TlsSecurityParams *params, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    // Null arrives here when installReadParams finds nothing pending, for example because
    // derive_keys has not run since the last change. The call fails without an alert and the old
    // keys stay in force.
    if (params == nullptr) return false;
    // A handshake message may not straddle a key change (RFC 8446 §5.1, RFC 5246 §7.1): what was
    // read under the old keys and is not yet handled would be taken as protected by the new ones.
    if (!m_carryOver.isEmpty() || m_handshakeBytesLeft != 0 || hasQueuedMessages()) {
        delete params;
        log.logError("Handshake bytes read under the old keys are left at a key change.");
        // Logged before the carry-over is cleared, which would take its bytes out of the sum. The
        // figure can be 0 when only a queued message stood in the way.
        log.logDataUint("bytesLeft", m_carryOver.getSize() + m_handshakeBytesLeft);
        m_carryOver.secureClear();
        sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
        return false;
    }
    replaceProtection(false, params);
    return true;
}

bool TlsProtocol::changeWriteKeys(TlsSecurityParams *params, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    if (params == nullptr) return false;
    // Within the sending turn, so that every record sealed under the old keys leaves before any
    // sealed under the new ones; another thread's send is waited for no longer than the call that
    // changes the keys.
    SendTurn turn(*this, ep, sp, log);
    if (!turn.take(true, connectionWriteWaitMs())) {
        delete params;
        return false;
    }
    replaceProtection(true, params);
    return true;
}

// Callers make the change permissible first: the read side checks for leftovers, the write side
// holds the sending turn. The old object is deleted before the new one is stored, so params must
// never be the object already in force.
void TlsProtocol::replaceProtection(bool write, TlsSecurityParams *params) {
    TlsSecurityParams *&current = write ? m_currentWrite : m_currentRead;
    delete current;
    current = params;
    // A send that gives a record's sequence number back checks that its keys are still in force.
    if (write) ++m_writeGeneration;
}

bool TlsProtocol::installWriteParams(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    // The pending params become the current ones; the next key change makes new pending ones.
    TlsSecurityParams *pending = m_pendingWrite;
    // The member is emptied before the install because that call may delete the object. Left in
    // place, the pointer would dangle, or derive_keys would later write new keys into the
    // protection in use.
    m_pendingWrite = nullptr;
    // Record sequence numbers start at 0 with each new set of keys. They enter the protection of
    // every record, so both ends have to restart at the same key change.
    if (pending) pending->setSequenceNumber(0);
    return installProtection(true, pending, ep, sp, log);
}

// Stricter than the write direction: the driver must have taken all queued handshake messages
// first, or changeReadKeys ends the connection with an alert.
bool TlsProtocol::installReadParams(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    TlsSecurityParams *pending = m_pendingRead;
    m_pendingRead = nullptr;
    if (pending) pending->setSequenceNumber(0);
    return installProtection(false, pending, ep, sp, log);
}

// ---------------------------------------------------------------------------------------------
// CertificateVerify

bool TlsProtocol::calcCertVerify(const TlsHandshakeState &hs, bool clientSide, int keyType, bool choose,
                                 uint8_t *digest, uint32_t &digestLen, int &hashId, LogBase &log) {
    digestLen = 0;
    const uint8_t *t = hs.transcript.getData();
    // A client signs everything sent and received so far, before its own CertificateVerify is
    // added. For a message that was received, the hash stops at the mark processHandshakeRecord
    // set just before appending it; without that mark n is 0 and the call fails.
    const uint32_t n = clientSide ? hs.transcript.getSize() : hs.markCertificateVerify;
    if (n == 0) {
        log.logError("No handshake data for CertificateVerify hash.");
        return false;
    }
    log.logDataLong("privateKeyType", keyType);
    if (m_negotiatedMinor == kSsl30) {
        log.logInfo("Calculating cert verify MAC for SSL v3.0");
        // SSL 3.0 mixes the master secret into this digest, so computeMasterSecret has to come
        // first; the later versions hash the transcript alone.
        if (m_masterSecret.getSize() != 48) return false;
        ssl3CertVerifyHalf(kHashMd5, 48, t, n, m_masterSecret.getData(), digest);
        ssl3CertVerifyHalf(kHashSha1, 40, t, n, m_masterSecret.getData(), digest + 16);
        digestLen = 36;
        hashId = kHashSslShaMd5;
        return true;
    }
    if (m_negotiatedMinor < kTls12) {
        log.logInfo("Calculating cert verify MAC for TLS 1.0/1.1");
        hashBytes(t, n, kHashMd5, digest);
        hashBytes(t, n, kHashSha1, digest + 16);
        digestLen = 36;
        hashId = kHashSslShaMd5;
        return true;
    }
    log.logInfo("Calculating cert verify MAC for TLS 1.2");
    if (clientSide) {
        const int code = keyType == kKeyEd25519 ? 9 : keyType;
        if (keyType != kKeyRsa && keyType != kKeyDsa && keyType != kKeyEcc && keyType != kKeyEd25519) {
            log.logError("Unsupported key type");
            return false;
        }
        if (hs.certificateRequest == nullptr) {
            log.logError("Cannot choose signature and hash algorithm; no server cert request message.");
            return false;
        }
        // In TLS 1.2 hashId is an output only when choose is set, picked from what the server's
        // CertificateRequest accepts. Otherwise, and whenever clientSide is false, the caller must
        // pass in the hash to use. The older versions overwrite it with their fixed MD5 and SHA-1
        // pair.
        if (choose && !hs.certificateRequest->chooseCertVerifyHash(code, hashId, log)) {
            log.logError("Failed to choose signature and hash algorithm for client cert verify -- no supported "
                         "algorithms available.");
            return false;
        }
    }
    static const struct {
        int hashId;
        const char *line;
    } names[] = {{kHashSha1, "using SHA1..."},
                 {kHashMd5, "using MD5..."},
                 {kHashSha256, "using SHA256..."},
                 {kHashSha384, "using SHA384..."},
                 {kHashSha512, "using SHA512..."}};
    // Only the hashes in this table are accepted. Any other id, including one the caller passed
    // in, fails with digestLen still 0.
    for (const auto &h : names) {
        if (h.hashId != hashId) continue;
        log.logInfo(h.line);
        hashBytes(t, n, hashId, digest);
        digestLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
        return true;
    }
    log.logError("Unsupported hash algorithm chosen");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Secure renegotiation

void TlsProtocol::saveSecureRenegInfo(const TlsHandshakeState &hs, bool clientSide, LogBase &log) {
    // Everything is reset first, so a missing hello leaves secure renegotiation off and no verify
    // data of an earlier handshake behind.
    m_secureRenegotiation = false;
    m_savedClientVerify.secureClear();
    m_savedServerVerify.secureClear();
    if (hs.serverHello == nullptr) {
        log.logError("Server hello message is missing.");
        return;
    }
    if (hs.clientHello == nullptr) {
        log.logError("Client hello message is missing.");
        return;
    }
    m_secureRenegotiation = hs.serverHello->renegotiationInfo;
    if (log.isVerbose())
        log.logDataBool(clientSide ? "serverHello_extRenegotiateInfo" : "clientHello_extRenegotiateInfo",
                        m_secureRenegotiation);
    // Both Finished messages should be in the state before this is called. One that is missing is
    // only logged: its saved copy stays empty, while the flag above keeps what the ServerHello
    // said.
    const TlsFinished *clientFin = hs.clientFinished, *serverFin = hs.serverFinished;
    if (clientFin == nullptr) {
        log.logError("No client_finished message available.");
    } else if (m_savedClientVerify.append(clientFin->verifyData, clientFin->verifyDataLen) && log.isVerbose()) {
        log.logDataUint("clientFinishedVerifyDataSize", clientFin->verifyDataLen);
    }
    if (serverFin == nullptr) {
        log.logError("No server_finished message available.");
    } else if (m_savedServerVerify.append(serverFin->verifyData, serverFin->verifyDataLen) && log.isVerbose()) {
        log.logDataUint("serverFinishedVerifyDataSize", serverFin->verifyDataLen);
    }
}

} // namespace sarvik
