// The client handshake (RFC 5246 §7.3 and §7.4, RFC 8446 §2 and §4): the entry with its server
// name (RFC 6066 §3: no address literals) and TLS 1.3 switches, and the state machine for a full
// or resumed SSL 3.0 to TLS 1.2 handshake and the start of a TLS 1.3 one, HelloRetryRequest and
// its transcript restart (RFC 8446 §4.4.1) included.

#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/connsettings.h"
#include "sdk/net/ipaddrtext.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/pki/certchain.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// Restores the monitor's percent reporting at the end of a handshake.
class SuppressPercent {
public:
    // A null monitor is allowed: the object then does nothing, here and in the destructor.
    explicit SuppressPercent(ProgressMonitor *pm) : m_pm(pm), m_was(pm ? pm->getSuppressPercent() : false) {
        if (m_pm) m_pm->setSuppressPercent(true);
    }
    // Puts back the value found at the start, not false, so a monitor that was already suppressing
    // percent keeps doing so. As a destructor it covers every return of the handshake.
    ~SuppressPercent() {
        if (m_pm) m_pm->setSuppressPercent(m_was);
    }
    SuppressPercent(const SuppressPercent &) = delete;
    SuppressPercent &operator=(const SuppressPercent &) = delete;

private:
    ProgressMonitor *m_pm;
    bool m_was;
};

} // namespace

void TlsProtocol::setSniFromHost(const StringBuffer &host, _clsTls &settings, LogBase &log) {
    StringBuffer name;
    (void)name.appendSb(host);
    name.trimWhitespace();
    if (name.isEmpty()) {
        m_sniHostname.clear();
    } else if (!name.equals("*")) {
        // A server name is a DNS name: never an address literal (RFC 6066 §3).
        uint8_t v4[4];
        // A colon cannot occur in a DNS name, so this one test catches every IPv6 literal without
        // parsing it.
        const bool literal = parseIpv4Text(name.getString(), v4) || name.containsChar(':');
        const bool localhost = name.equalsIgnoreCase("localhost") && !log.hasUncommonOption("TlsAllowSniLocalhost");
        m_sniHostname.clear();
        if (!literal && !localhost) (void)m_sniHostname.appendSb(name);
    }
    // Reached with an empty name also when the host was an address literal or a refused
    // "localhost", so a name in the settings can still be sent for such a host.
    if (m_sniHostname.isEmpty() && !settings.m_sniHostname.isEmpty()) {
        (void)m_sniHostname.append(settings.m_sniHostname.getUtf8());
        m_sniHostname.trimWhitespace();
    }
    if (!m_sniHostname.isEmpty()) log.updateLastJsonStringAt(m_jsonPrefix, "sniHostname", m_sniHostname.getString());
}

// Sets up what one handshake needs from the settings, then leaves the exchange itself to
// clientHandshake2. The lock is held throughout, and nothing returns between lowering
// m_tls13Enabled and restoring it; a new early return there would leave TLS 1.3 switched off for
// later handshakes.
bool TlsProtocol::clientHandshake(bool renegotiation, const StringBuffer &host, TlsEndpoint &ep, _clsTls &settings,
                                  uint32_t idleTimeoutMs, SocketParams &sp, LogBase &log) {
    if (!isAlive()) return false;
    EngineLock lock(*this);
    LogContextExitor ctx(log, "clientHandshake");
    m_minRsaKeySize = settings.m_minAcceptableRsaSize;
    // Cleared up front, so a handshake that fails early does not leave the version and suite of a
    // previous one in the caller's settings.
    settings.m_negotiatedVersion.clear();
    settings.m_negotiatedCipherSuite.clear();
    setSniFromHost(host, settings, log);
    cacheClientCerts(settings.getClientCertChain(), log);
    setProtocolVersionRange(settings.m_tlsProtocol, m_jsonPrefix, log);
    m_lastAlertLevel = 0;
    m_lastAlertDescription = 0;
    m_isServer = false;
    SuppressPercent quietPercent(sp.getProgressMonitor());
    // A renegotiation during application data has no settings argument to work from, so the engine
    // keeps its own copy of them.
    if (!ensureSettingsCopy()) return false;
    m_settingsCopy->copyTlsSettings(settings);
    // A client certificate is sent in a TLS 1.2 handshake, where it signs the transcript.
    const bool tls13Was = m_tls13Enabled;
    const bool haveClientCert = numClientCerts() > 0;
    if (haveClientCert) m_tls13Enabled = false;
    const bool ok = clientHandshake2(renegotiation, ep, settings, idleTimeoutMs, sp, log);
    // After a failure the stored handshake messages are gone; pointers to them must not be used
    // past this point.
    if (!ok) releaseHandshakeMessages();
    if (haveClientCert) m_tls13Enabled = tls13Was;
    return ok;
}

// The alert is what the peer learns, the reason what the caller finds in sp. The reason is written
// last, so it stands whatever sending the alert did to sp. The result is always false, which lets
// callers return the call directly.
bool TlsProtocol::failWithAlert(SocketParams &sp, int alert, int reason, const char *text, TlsEndpoint &ep,
                                LogBase &log) {
    log.logError(text);
    sendFatalAlert(sp, alert, ep, log);
    sp.m_connectFailReason = reason;
    return false;
}

// A hello that cannot be built is answered with an alert, since the connection itself still works.
// One that cannot be sent gets none: the write has just failed. The reasons differ too, 100 for
// building and 101 for sending.
bool TlsProtocol::sendHello(bool afterHelloRetry, bool renegotiation, _clsTls &settings, TlsEndpoint &ep,
                            uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (!initClientHello(afterHelloRetry, settings, sp, log))
        return failWithAlert(
            sp, kAlertInternalError, 100,
            afterHelloRetry ? "Failed to build 2nd TLS 1.3 ClientHello" : "Failed to build ClientHello", ep, log);
    if (sendClientHello(afterHelloRetry, renegotiation, ep, timeoutMs, sp, log)) return true;
    log.logError(afterHelloRetry ? "Failed to send 2nd TLS 1.3 ClientHello" : "Failed to send ClientHello");
    return failWith(sp, 101, true);
}

// Replaces the first ClientHello in the transcript by a message_hash message holding its digest,
// and keeps what follows it. With a 32-byte hash, a 200-byte hello and a 100-byte
// HelloRetryRequest, 300 bytes become 4 + 32 + 100 = 136, and m_markServerHello moves from 200 to
// 36. The suite must already be the one the retry request chose, because its hash is used here.
bool TlsProtocol::restartTranscriptForRetry(LogBase &log) {
    LogContextExitor ctx(log, "RestartHandshakeHash", log.diag(LogDiag::TlsHandshake));
    const int hashId = m_suite.prfHash();
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // The mark is the offset at which the server's answer begins, so everything before it is the
    // first ClientHello.
    const uint32_t firstHelloLen = m_markServerHello;
    uint8_t digest[kMaxHashLen];
    hashBytes(m_transcript.getData(), firstHelloLen, hashId, digest);
    DataBuffer restarted;
    ByteWriter w(restarted);
    // Built in a separate buffer, so a failed write leaves the transcript and its mark as they
    // were.
    if (!w.addU8(kHsMessageHash) || !w.addU24BE(hashLen) || !w.addBytes(digest, hashLen) ||
        !w.addBytes(m_transcript.getData() + firstHelloLen, m_transcript.getSize() - firstHelloLen) || !w.finish())
        return false;
    m_transcript.takeFrom(restarted);
    // One type byte and three length bytes come before the digest; the mark again points at the
    // HelloRetryRequest.
    m_markServerHello = 4 + hashLen;
    return true;
}

// Returns the ServerHello without a reference for the caller: m_serverHello holds it, and the
// pointer is good only until that member is set again. On null the failure has already been
// logged.
TlsServerHello *TlsProtocol::takeServerHello(TlsIncomingSummary &summary, TlsEndpoint &ep, uint32_t timeoutMs,
                                             SocketParams &sp, LogBase &log) {
    // A HelloRequest can cross with this side's ClientHello. It is dropped, as a handshake is
    // already running, and the ServerHello is expected right behind it.
    if (isHelloRequestQueued()) {
        TlsHandshakeMessage *request = dequeueAny(log);
        if (request) request->decRefCount();
        // Read only with an empty queue: the ServerHello may have come together with the request,
        // and another read would then wait for data the server has no reason to send.
        if (!hasQueuedMessages() && !readHandshakeMessages(summary, false, ep, sp, timeoutMs, log)) {
            failWith(sp, 103, true);
            return nullptr;
        }
        if (peekHandshakeType() != kHsServerHello) {
            log.logError("Has waiting HELLO_REQUEST. The server is also trying to renegotiate;");
            sendAlert(1, kAlertNoRenegotiation, ep, timeoutMs, sp, log);
            return nullptr;
        }
    }
    TlsServerHello *hello = dequeueServerHello(log);
    if (hello == nullptr) {
        log.logError("Did not receive the ServerHello.");
        failWith(sp, 105, true);
        return nullptr;
    }
    setServerHello(hello);
    hello->decRefCount();
    return hello;
}

// Handles the one extra round trip: digest in place of the first hello, second hello out, real
// ServerHello in. On success m_serverHello is a different object from the one the caller passed
// through takeServerHello.
bool TlsProtocol::processHelloRetryRequest(TlsIncomingSummary &summary, _clsTls &settings, TlsEndpoint &ep,
                                           uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (log.isVerbose()) log.logInfo("This is actually a TLS 1.3 HelloRetryRequest");
    LogContextExitor ctx(log, "ProcessHelloRetryRequest");
    // Comes before the second hello, which has to follow the digest and the retry request in the
    // transcript.
    if (!restartTranscriptForRetry(log))
        return failWithAlert(sp, kAlertInternalError, 100, "Failed to restart the handshake transcript.", ep, log);
    if (!sendHello(true, false, settings, ep, timeoutMs, sp, log)) return false;
    // Lets go of the retry request, so that it cannot be taken for the real ServerHello if the
    // read below fails.
    setServerHello(nullptr);
    m_afterHelloRetry = true;
    if (!readHandshakeMessages(summary, true, ep, sp, timeoutMs, log)) return failWith(sp, 103, true);
    if (summary.changeCipherSpec) {
        // The compatibility ChangeCipherSpec of RFC 8446 §D.4.
        summary.changeCipherSpec = false;
        // Both marks must go, the summary's and the engine's. Left set, they would pass for a
        // ChangeCipherSpec that arrived later in the handshake.
        m_changeCipherSpecReceived = false;
        // The first read may have stopped at the ChangeCipherSpec, with the ServerHello still to
        // come.
        if (!readHandshakeMessages(summary, false, ep, sp, timeoutMs, log)) return failWith(sp, 129, false);
    }
    TlsServerHello *hello = dequeueServerHello(log);
    if (hello == nullptr) {
        log.logError("Did not receive the 2nd ServerHello.");
        return failWith(sp, 105, true);
    }
    setServerHello(hello);
    hello->decRefCount();
    if (hello->majorVersion != 3)
        return failWithAlert(sp, kAlertUnexpectedMessage, 105,
                             "Unexpected major version number received from server (2).", ep, log);
    return true;
}

// Runs the exchange up to the ServerHello, then takes one of three ways: TLS 1.3, an abbreviated
// handshake for a resumed session, or the full one. A resumption the server declines by sending
// its certificate falls through to the full handshake, using the hello already received.
bool TlsProtocol::clientHandshake2(bool renegotiation, TlsEndpoint &ep, _clsTls &settings, uint32_t timeoutMs,
                                   SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "clientHandshake2");
    m_isServer = false;
    // Everything a previous handshake left on this object is reset before the hello is built; in a
    // renegotiation these members still hold the state of the handshake before.
    m_handshakeComplete = false;
    m_afterHelloRetry = false;
    releaseHandshakeMessages();
    resetTranscript();
    m_closeNotifyReceived = false;
    sp.m_closeNotifyReceived = false;
    m_changeCipherSpecReceived = false;

    if (!sendHello(false, renegotiation, settings, ep, timeoutMs, sp, log)) return false;
    TlsIncomingSummary summary;
    if (!readHandshakeMessages(summary, false, ep, sp, timeoutMs, log)) return failWith(sp, 103, true);
    TlsServerHello *hello = takeServerHello(summary, ep, timeoutMs, sp, log);
    if (hello == nullptr) return false;
    if (hello->majorVersion != 3)
        return failWithAlert(sp, kAlertUnexpectedMessage, 105, "Unexpected major version number received from server.",
                             ep, log);
    // The retry marker counts only if this client offered TLS 1.3; otherwise the message goes on
    // as an ordinary ServerHello.
    if (m_tls13Offered && hello->isHelloRetryRequest) {
        if (!processHelloRetryRequest(summary, settings, ep, timeoutMs, sp, log)) return false;
        // The old pointer went with the retry request, so it is fetched anew.
        hello = m_serverHello;
    }
    if (!checkServerVersion(hello->minorVersion, ep, sp, log)) return false;
    if (!setNegotiatedInfo(settings)) return false;
    log.updateLastJsonStringAt(m_jsonPrefix, "negotiatedTlsVersion", versionName());
    if (m_tls13Enabled && negotiatedTls13()) return clientHandshake13(summary, settings, ep, timeoutMs, sp, log);

    // False means an error, not a full handshake: whether the session is resumed is read from
    // m_sessionReused.
    if (!resumeOfferedSession(sp, log)) return false;
    if (m_sessionReused) {
        bool revert = false;
        if (!finishClientHandshakeForReuse(summary, ep, settings, timeoutMs, sp, revert, log)) return false;
        if (!revert) {
            if (log.isVerbose()) log.logInfo("TLS handshake with session reuse successfully completed.");
            return true;
        }
        log.logInfo("Reverting to full TLS handshake...");
        // The only accepted reason to revert is a Certificate at the head of the queue. It stays
        // queued, and readServerFlight12 takes it from there.
        if (peekHandshakeType() != kHsCertificate)
            return unexpectedHandshakeMessage(peekHandshakeType(), kHsCertificate, ep, sp, log);
        log.logInfo("Server sent certificates.  Apparently it is not going to re-use the session.");
        m_sessionReused = false;
    }
    return readServerFlight12(summary, settings, ep, timeoutMs, sp, log) &&
           sendClientFlight12(ep, timeoutMs, sp, log) && finishHandshake12(summary, ep, timeoutMs, sp, log);
}

// Goes from the ServerHello to the point where the server's encrypted messages can be read, then
// hands over to tls13ProcessServerAuth. The order is fixed: early secret, handshake secret,
// traffic keys, installation, and only then the next read.
bool TlsProtocol::clientHandshake13(TlsIncomingSummary &summary, _clsTls &settings, TlsEndpoint &ep, uint32_t timeoutMs,
                                    SocketParams &sp, LogBase &log) {
    sp.m_reuseSession = false;
    const int hashId = m_suite.prfHash();
    {
        LogContextExitor ctx(log, "compute_early_traffic_secret", log.diag(LogDiag::TlsKeyExchange));
        // The TLS 1.3 key schedule is a chain (RFC 8446 §7.1): the handshake secret is extracted
        // with a value derived from the early secret.
        if (!DeriveEarlySecret(hashId, log))
            return failWithAlert(sp, kAlertHandshakeFailure, 127, "Failed to derive early secret.", ep, log);
        if (!DeriveHandshakeSecret(hashId, log))
            return failWithAlert(sp, kAlertHandshakeFailure, 127, "Failed to handshake secret.", ep, log);
    }
    {
        LogContextExitor ctx(log, "DeriveTls13Keys", log.diag(LogDiag::TlsKeyExchange));
        if (!deriveTls13HandshakeKeys(log))
            return failWithAlert(sp, kAlertHandshakeFailure, 127, "Failed to compute TLS13 keys.", ep, log);
    }
    // The server encrypts everything after its ServerHello except the ChangeCipherSpec, so the
    // keys have to be in place before the loop below reads.
    if (!installTls13KeysAndIvs(log))
        return failWithAlert(sp, kAlertHandshakeFailure, 127, "Failed to install TLS13 keys after ServerHello.", ep,
                             log);
    {
        LogContextExitor ctx(log, "readHandshakeMessages", log.diag(LogDiag::TlsHandshake));
        // If a ChangeCipherSpec ends the first pass, its marks are cleared and the second pass
        // reads on to a real message. If that message is already queued, the second pass reads
        // nothing. Without a ChangeCipherSpec, the first pass is the last.
        for (int pass = 0; pass < 2; ++pass) {
            while (!hasQueuedMessages() && !summary.changeCipherSpec) {
                if (!readIncomingMessages(true, ep, timeoutMs, sp, summary, log)) return failWith(sp, 127, true);
                if (summary.fatalAlert) {
                    log.logError("Aborting handshake because of fatal alert.");
                    return failWith(sp, 127, true);
                }
            }
            if (!m_changeCipherSpecReceived) break;
            // The compatibility ChangeCipherSpec (RFC 8446 §D.4) carries nothing.
            m_changeCipherSpecReceived = false;
            summary.changeCipherSpec = false;
        }
    }
    return tls13ProcessServerAuth(ep, settings, timeoutMs, sp, log);
}

// The queue is looked at first because one record can carry several handshake messages; reading
// with one waiting could block until the time-out.
bool TlsProtocol::waitForMessage12(TlsIncomingSummary &summary, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                                   LogBase &log) {
    if (hasQueuedMessages() || readHandshakeMessages(summary, false, ep, sp, timeoutMs, log)) return true;
    return failWith(sp, 109, true);
}

// Walks through the server's messages in their fixed order, skipping each optional one that is
// absent. A message out of order matches no later step and ends at the ServerHelloDone check: a
// ServerKeyExchange after a CertificateRequest is refused there.
bool TlsProtocol::readServerFlight12(TlsIncomingSummary &summary, _clsTls &settings, TlsEndpoint &ep,
                                     uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    if (!waitForMessage12(summary, ep, timeoutMs, sp, log)) return false;
    if (peekHandshakeType() == kHsCertificate) {
        LogContextExitor ctx(log, "handleServerCert");
        // The certificates and the pin set are checked before anything is sent that depends on the
        // server's key.
        if (!takeServerCertificates(ep, sp, log) || !checkTlsPinSet(ep, settings, sp, log)) return false;
        if (!waitForMessage12(summary, ep, timeoutMs, sp, log)) return false;
    }
    if (peekHandshakeType() == kHsCertificateStatus) {
        LogContextExitor ctx(log, "handleCertificateStatus");
        // Taken off the queue and released, so that the next peek sees the message behind it.
        TlsHandshakeMessage *status = dequeueAny(log);
        if (status) status->decRefCount();
        if (log.diag(LogDiag::TlsHandshake)) log.logInfo("Received certificate status.");
        if (!waitForMessage12(summary, ep, timeoutMs, sp, log)) return false;
    }
    if (peekHandshakeType() == kHsServerKeyExchange) {
        LogContextExitor ctx(log, "handleServerKeyExchange");
        TlsHandshakeMessage *ske = takeExpected(
            kHsServerKeyExchange, "Expected ServerKeyExchange message, but did not receive it.", ep, sp, log);
        if (ske == nullptr) return false;
        // The member takes over the reference that came with the message, so there is no
        // decRefCount here, unlike after setServerHello.
        releaseAndSet(m_serverKeyExchange, ske);
        if (!waitForMessage12(summary, ep, timeoutMs, sp, log)) return false;
    }
    if (peekHandshakeType() == kHsCertificateRequest) {
        LogContextExitor ctx(log, "handleCertificateRequest");
        if (log.isVerbose() || log.diag(LogDiag::TlsHandshake))
            log.logInfo("Received CertificateRequest handshake message.");
        if (!takeCertificateRequest(ep, sp, log)) return false;
        if (!waitForMessage12(summary, ep, timeoutMs, sp, log)) return false;
    }
    if (peekHandshakeType() != kHsServerHelloDone) {
        log.logError("Expected ServerHelloDone, but did not receive it.");
        log.logDataLong("nextHandshakeMessageType", peekHandshakeType());
        sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
        return failWith(sp, 102, false);
    }
    TlsHandshakeMessage *done = dequeueAny(log);
    if (done == nullptr) return failWithAlert(sp, kAlertInternalError, 102, "Internal ServerHelloDone error.", ep, log);
    releaseAndSet(m_serverHelloDone, done);
    return true;
}

// Sends Certificate, ClientKeyExchange and CertificateVerify as far as each applies, then
// ChangeCipherSpec and Finished through sendClientFinished12. The peer computes the same
// transcript, so the order of these steps cannot change.
bool TlsProtocol::sendClientFlight12(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    const bool detail = log.diag(LogDiag::TlsHandshake);
    beginFlight();
    const int numCerts = numClientCerts();
    if (detail) log.logDataLong("numClientCerts", numCerts);
    // Asked for a certificate, the client answers even with numCerts at 0, since TLS expects a
    // Certificate message with an empty list then. The CertificateVerify below is left out in that
    // case, there being no key to prove.
    if (m_certificateRequest) {
        if (!sendClientCertificates(numCerts, ep, timeoutMs, sp, log)) return false;
    } else if (detail) {
        log.logInfo("No client certificate required by the server.");
    }
    int alert = kAlertInternalError;
    if (!buildClientKeyExchange(alert, log))
        return failWithAlert(sp, alert, 100, "Failed to build ClientKeyExchange", ep, log);
    if (detail) log.logInfo("Sending ClientKeyExchange...");
    if (!sendClientKeyExchange(ep, timeoutMs, sp, log)) {
        log.logError("Failed to send ClientKeyExchange");
        return failWith(sp, 111, true);
    }
    if (detail) log.logInfo("Sent ClientKeyExchange message.");
    // Has to stand between these two messages: SSL 3.0 hashes the master secret into its
    // CertificateVerify, and an extended master secret (RFC 7627) covers the transcript up to the
    // ClientKeyExchange.
    if (!computeMasterSecret(log))
        return failWithAlert(sp, kAlertInternalError, 100, "Failed to compute the master secret.", ep, log);
    if (m_certificateRequest && numCerts > 0) {
        LogContextExitor ctx(log, "certificateVerify");
        if (detail) log.logInfo("Sending CertificateVerify...");
        DataBuffer keyDer;
        // Marked secure before the private key is written into it.
        keyDer.setSecure(true);
        Certificate *keyCert = nullptr;
        bool keyInStore = false;
        // The key arrives either as DER or through a certificate object; it is a failure only when
        // neither came back.
        if (!m_clientCertChain->getPrivateKey(0, keyDer, &keyCert, keyInStore, log) ||
            (keyDer.isEmpty() && keyCert == nullptr))
            return failWithAlert(sp, kAlertInternalError, 112,
                                 "Failed to get certificate's private key for sending the CertificateVerify", ep, log);
        if (!sendCertificateVerify(keyDer, keyCert, ep, timeoutMs, sp, log)) {
            log.logError("Failed to send client certificate verify message.");
            return failWith(sp, 113, true);
        }
    }
    if (!derive_keys(ep, sp, true, log)) {
        log.logError("Failed to derive keys.");
        return failWith(sp, 100, false);
    }
    if (detail) log.logInfo("Derived keys.");
    return sendClientFinished12(ep, timeoutMs, sp, log);
}

// ChangeCipherSpec still goes out under the old parameters, and the new ones are installed
// directly after it, so Finished is the first message under the new keys. Installed earlier, they
// would encrypt the ChangeCipherSpec, which the server could not read.
bool TlsProtocol::sendClientFinished12(TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    const bool detail = log.isVerbose() || log.diag(LogDiag::TlsHandshake);
    beginFlight();
    if (detail) log.logInfo("Sending ChangeCipherSpec...");
    if (!sendChangeCipherSpec(ep, timeoutMs, sp, log)) {
        log.logError("Failed to send ChangeCipherSpec");
        return failWith(sp, 114, true);
    }
    if (detail) log.logInfo("Sent ChangeCipherSpec message.");
    if (!installWriteParams()) return failWith(sp, 100, false);
    if (detail) log.logInfo("Installed new outgoing security params.");
    if (!buildFinished(ep, sp, true, log)) {
        log.logError("Failed to build client Finished message");
        return failWith(sp, 100, false);
    }
    if (detail) log.logInfo("Sending FINISHED message..");
    // sendFinished alone does not end the step: sendFlight must succeed as well before the message
    // counts as sent.
    if (!sendFinished(true, ep, timeoutMs, sp, log) || !sendFlight(ep, timeoutMs, sp, log)) {
        log.logError("Failed to send client Finished message.");
        return failWith(sp, 115, true);
    }
    if (detail) log.logInfo("Sent FINISHED message..");
    return true;
}

// Takes the server's Finished from the queue and compares it with the value computed here. The
// caller must have installed the read parameters and made sure that a message is queued, because
// nothing is read in this method.
bool TlsProtocol::checkServerFinished12(bool fullHandshake, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    // A full handshake answers a wrong Finished with an alert; a resumed one leaves that to the
    // caller, who closes the connection.
    const auto fail = [&](int alert, int reason, const char *text) {
        if (fullHandshake) return failWithAlert(sp, alert, reason, text, ep, log);
        log.logError(text);
        return failWith(sp, reason, false);
    };
    if (peekHandshakeType() != kHsFinished) {
        log.logDataLong("handshakeMessageType", peekHandshakeType());
        return fail(kAlertUnexpectedMessage, 102,
                    "Expected FINISHED message from server, but received something else.");
    }
    if (log.isVerbose() || log.diag(LogDiag::TlsHandshake)) log.logInfo("Dequeue the FINISHED message...");
    TlsFinished *fin = dequeueFinished(log);
    if (fin == nullptr) return fail(kAlertUnexpectedMessage, 102, "Bad FINISHED message from server.");
    // The member owns the message from here on, which keeps fin valid for the comparison below.
    releaseAndSet(m_serverFinished, fin);
    uint8_t expected[TlsFinished::kMaxVerifyData];
    uint32_t expectedLen = 0;
    if (!calc_finished(ep, sp, false, false, log, expected, expectedLen)) {
        log.logError("Failed to calculate expected FINISHED verify data.");
        return failWith(sp, 100, false);
    }
    // The lengths are compared first, since the second test reads expectedLen bytes from both
    // sides. That test takes the same time wherever the values differ, so its duration does not
    // show how many bytes matched.
    if (expectedLen != fin->verifyDataLen || !tlsConstantTimeEqual(expected, fin->verifyData, expectedLen))
        return fail(kAlertHandshakeFailure, 116,
                    fullHandshake ? "Verify data in Server FINISHED message is invalid (2)."
                                  : "Verify data in Server FINISHED message is invalid (1).");
    if (log.isVerbose()) log.logInfo("Server's FINISHED verify data is OK.");
    return true;
}

// Accepts the server's closing ChangeCipherSpec and Finished, in that order. Only a matching
// Finished marks the handshake complete and opens the connection for application data.
bool TlsProtocol::finishHandshake12(TlsIncomingSummary &summary, TlsEndpoint &ep, uint32_t timeoutMs, SocketParams &sp,
                                    LogBase &log) {
    // This member is set if a ChangeCipherSpec came in during the server's first flight. It
    // belongs after the client's Finished, and an early one must not count as the one awaited
    // below.
    if (m_changeCipherSpecReceived)
        return failWithAlert(sp, kAlertUnexpectedMessage, 100, "Should not have received the ChangeCipherSpec yet...",
                             ep, log);
    {
        LogContextExitor ctx(log, "readHandshakeMessages", log.diag(LogDiag::TlsHandshake));
        // A handshake message ends the loop as well; if it came without a ChangeCipherSpec, the
        // test after the loop refuses it.
        while (!summary.changeCipherSpec && !hasQueuedMessages()) {
            if (!readIncomingMessages(true, ep, timeoutMs, sp, summary, log)) return failWith(sp, 109, true);
            if (summary.fatalAlert) {
                log.logError("Aborting handshake because of fatal alert.");
                return failWith(sp, 109, true);
            }
        }
    }
    if (!summary.changeCipherSpec)
        return failWithAlert(sp, kAlertUnexpectedMessage, 102, "Did not receive the expected ChangeCipherSpec (3)", ep,
                             log);
    summary.changeCipherSpec = false;
    m_changeCipherSpecReceived = false;
    // The server's Finished is its first message under the new keys, so the read side switches
    // before waiting for it.
    if (!installReadParams()) return failWith(sp, 100, false);
    if (!waitForMessage12(summary, ep, timeoutMs, sp, log) || !checkServerFinished12(true, ep, sp, log)) return false;
    if (log.diag(LogDiag::TlsHandshake)) log.logInfo("Handshake completed successfully.");
    m_handshakeComplete = true;
    m_appDataAllowed = true;
    if (hasQueuedMessages()) handshakeQueue(log);
    // RFC 5746 ties a later renegotiation to the verify data of both Finished messages, so this
    // runs once both exist.
    saveSecureRenegInfo(true, log);
    return true;
}

} // namespace sarvik
