// Handshake framing (RFC 5246 §7.4, RFC 8446 §4): reassembly of messages across records, the
// handshake's transcript with its marks, the parser of each message type, and the queue the drivers
// take messages from.

#include "sdk/tls/tlsprotocol.h"

#include <algorithm>
#include <new>

#include "sdk/core/bytereader.h"
#include "sdk/core/calldeadline.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/net/socketparams.h"
#include "sdk/net/tlsendpoint.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlshandshakestate.h"
#include "sdk/tls/tlshello.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// The longest body each type of message may announce, checked when its header arrives so that a
// peer cannot make the carry-over hold more: OpenSSL's bounds, and room for long certificate chains
// (and lists of CA names). Types without a row have fixed lengths or no parser.
struct BodyBound {
    int type;
    uint32_t longest;
};
const uint32_t kCertificateListBound = 256 * 1024;
const BodyBound kBodyBounds[] = {
    {kHsClientHello, 131396},
    {kHsServerHello, 20000},
    {kHsEncryptedExtensions, 20000},
    {kHsCertificate, kCertificateListBound},
    {kHsServerKeyExchange, 102400},
    {kHsCertificateRequest, kCertificateListBound},
    {kHsCertificateVerify, 65539},
    {kHsClientKeyExchange, 2048},
    {kHsCertificateUrl, 16384},
    {kHsCertificateStatus, 16384},
    {kHsKeyUpdate, 1},
};
// A NewSessionTicket: its ticket is at most 65,535 bytes, with 65,535 of extensions in TLS 1.3.
const uint32_t kTicketBound12 = 65541;
const uint32_t kTicketBound13 = 131338;
// What a Finished may hold before a version says how long it is.
const uint32_t kFinishedBound = 64;

bool queueBare(TlsProtocol &engine, int type, const char *line, LogBase &log) {
    if (log.diag(LogDiag::TlsHandshake)) log.logInfo(line);
    return engine.queueMessage(TlsHandshakeMessage::createNewObject(type));
}

bool parseHelloRequest(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *, uint32_t, LogBase &log) {
    return e.takeHelloRequest(ep, sp, log);
}
bool parseServerHelloDone(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *, uint32_t, LogBase &log) {
    return queueBare(e, kHsServerHelloDone, "Queueing ServerHelloDone message.", log);
}
bool parseCertificateUrl(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *, uint32_t, LogBase &log) {
    return queueBare(e, kHsCertificateUrl, "Queueing CertificateUrl message.", log);
}
bool parseCertificateStatus(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *body, uint32_t len,
                            LogBase &log) {
    return queueBare(e, kHsCertificateStatus, "Queueing CertificateStatus message.", log) &&
           e.processCertificateStatus(body, len, log);
}
// The messages of a handshake are admitted only while one runs, so their parsers find its state.
bool parseServerHello(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body, uint32_t len,
                      LogBase &log) {
    return e.processServerHello(*e.handshakeState(), body, len, ep, sp, log);
}
bool parseNewSessionTicket(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *body, uint32_t len,
                           LogBase &log) {
    return e.processNewSessionTicket(body, len, log);
}
bool parseEncryptedExtensions(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *body, uint32_t len,
                              LogBase &log) {
    return e.processEncryptedExtensions(body, len, log);
}
bool parseCertificate(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *body, uint32_t len, LogBase &log) {
    return e.processTlsCertificates(body, len, log);
}
bool parseCertificateRequest(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *body, uint32_t len,
                             LogBase &log) {
    return e.processCertificateRequest(body, len, log);
}
bool parseCertificateVerify(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *body, uint32_t len,
                            LogBase &log) {
    return e.processCertificateVerify(body, len, log);
}
bool parseServerKeyExchange(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body, uint32_t len,
                            LogBase &log) {
    return e.processServerKeyExchange(*e.handshakeState(), ep, sp, body, len, log);
}
bool parseKeyUpdate(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body, uint32_t len,
                    LogBase &log) {
    return e.processKeyUpdate(body, len, ep, sp, log);
}
bool parseFinished(TlsProtocol &e, TlsEndpoint &, SocketParams &, const uint8_t *body, uint32_t len, LogBase &log) {
    return e.processFinished(body, len, log);
}
bool parseClientHello(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body, uint32_t len,
                      LogBase &log) {
    return e.processClientHello(body, len, ep, sp, log);
}
bool parseClientKeyExchange(TlsProtocol &e, TlsEndpoint &ep, SocketParams &sp, const uint8_t *body, uint32_t len,
                            LogBase &log) {
    return e.processClientKeyExchange(body, len, ep, sp, log);
}

struct ParserRow {
    int type;
    TlsProtocol::HandshakeParser parser;
};

// The parsers every engine starts with: those of the messages a client receives.
const ParserRow kDefaultParsers[] = {
    {kHsHelloRequest, parseHelloRequest},
    {kHsServerHello, parseServerHello},
    {kHsNewSessionTicket, parseNewSessionTicket},
    {kHsEncryptedExtensions, parseEncryptedExtensions},
    {kHsCertificate, parseCertificate},
    {kHsServerKeyExchange, parseServerKeyExchange},
    {kHsCertificateRequest, parseCertificateRequest},
    {kHsServerHelloDone, parseServerHelloDone},
    {kHsCertificateVerify, parseCertificateVerify},
    {kHsFinished, parseFinished},
    {kHsCertificateUrl, parseCertificateUrl},
    {kHsCertificateStatus, parseCertificateStatus},
    {kHsKeyUpdate, parseKeyUpdate},
};

// Those of the messages a server receives; a server takes none of the others.
const ParserRow kServerParsers[] = {
    {kHsClientHello, parseClientHello},
    {kHsCertificate, parseCertificate},
    {kHsClientKeyExchange, parseClientKeyExchange},
    {kHsCertificateVerify, parseCertificateVerify},
    {kHsFinished, parseFinished},
    {kHsCertificateUrl, parseCertificateUrl},
};

// A side's parsers by type, shared by every connection.
struct ParserTable {
    TlsProtocol::HandshakeParser byType[TlsProtocol::kParserTypes] = {};
    template <size_t N> explicit ParserTable(const ParserRow (&rows)[N]) {
        for (const ParserRow &row : rows)
            byType[row.type] = row.parser;
    }
};

const ParserTable &clientParsers() {
    static const ParserTable table(kDefaultParsers);
    return table;
}

const ParserTable &serverParsers() {
    static const ParserTable table(kServerParsers);
    return table;
}

} // namespace

void TlsProtocol::installDefaultParsers() {
    m_ownParsers.reset();
    m_parsers = clientParsers().byType;
    m_serverParsers = false;
}

void TlsProtocol::installServerParsers() {
    m_ownParsers.reset();
    m_parsers = serverParsers().byType;
    m_serverParsers = true;
}

TlsProtocol::HandshakeParser TlsProtocol::setHandshakeParser(int type, HandshakeParser parser) {
    if (type < 0 || type >= kParserTypes) return nullptr;
    // The connection takes a table of its own the first time one of its parsers changes.
    if (!m_ownParsers) {
        m_ownParsers.reset(new (std::nothrow) HandshakeParser[kParserTypes]);
        if (!m_ownParsers) return nullptr;
        std::copy(m_parsers, m_parsers + kParserTypes, m_ownParsers.get());
        m_parsers = m_ownParsers.get();
    }
    const HandshakeParser previous = m_ownParsers[type];
    m_ownParsers[type] = parser;
    return previous;
}

void TlsProtocol::logHandshakeType(const char *name, int type, LogBase &log) {
    const char *text = tlsHandshakeTypeName(type);
    if (text) {
        log.logData(name, text);
        return;
    }
    log.logError("Invalid code for handshake message.");
    log.logDataLong("code", type);
}

void TlsProtocol::logSentHandshakeMessage(const DataBuffer &msg, LogBase &log) {
    if (!log.diag(LogDiag::TlsKeyExchange)) return;
    log.logDataDb("handshakeHashData_out", msg);
    log.logDataUint("hashedDataLen", msg.getSize());
    uint8_t sha1[20];
    hashBytes(msg.getData(), msg.getSize(), kHashSha1, sha1);
    log.logDataHexBytes("handshakeDataSha1", sha1, sizeof sha1);
}

// ---------------------------------------------------------------------------------------------
// Reading

bool TlsProtocol::readIncomingMessages(bool unwrap, TlsEndpoint &ep, uint32_t idleTimeoutMs, SocketParams &sp,
                                       TlsIncomingSummary &summary, LogBase &log) {
    ReadTurn reading(*this, idleTimeoutMs, sp, log);
    if (!reading.held()) return false;
    if (m_currentRead == nullptr) {
        log.logError("No incoming security params.");
        return false;
    }
    // What this side owes the peer (the rest of a record a time-out cut, a KeyUpdate) goes as the
    // socket takes it while the reader waits: a reader never waits on a socket that takes nothing.
    const CallDeadline deadline(idleTimeoutMs);
    pushOwedUntilInput(ep, deadline, sp, log);
    if (!readTlsRecord(ep, deadline.leftMs(), sp, log)) return false;
    // Handshake messages inside TLS 1.3's protected records: a framing fault there ends the
    // handshake with its own reason.
    m_unwrapping = unwrap && m_tls13Enabled && negotiatedTls13() && m_record.decrypted;
    const bool ok = processTlsRecord(ep, sp, summary, log);
    m_unwrapping = false;
    // The KeyUpdate the record's last message asked for, unless another thread sends (which seals
    // it when it gives the turn back).
    if (ok && m_keyUpdateOwed) pushOutput(ep, sp, log);
    return ok;
}

bool TlsProtocol::readHandshakeMessages(TlsIncomingSummary &summary, bool acceptChangeCipherSpec, TlsEndpoint &ep,
                                        SocketParams &sp, uint32_t idleTimeoutMs, LogBase &log) {
    // In a renegotiation, which runs within a call for application data, the records before the
    // message (ignored HelloRequests, empty records, warnings) share the wait: a peer that keeps
    // sending them cannot hold the call past its time-out. (A first handshake waits for each.)
    const CallDeadline deadline(idleTimeoutMs);
    const bool shared = m_renegotiating.load();
    while (m_queue.getSize() == 0) {
        if (acceptChangeCipherSpec && summary.changeCipherSpec) return true;
        if (!readIncomingMessages(true, ep, shared ? deadline.leftMs() : idleTimeoutMs, sp, summary, log)) return false;
        if (summary.fatalAlert) {
            log.logError("Aborting handshake because of fatal alert.");
            return false;
        }
        if (acceptChangeCipherSpec && summary.changeCipherSpec) return true;
        if (m_queue.getSize() == 0 && summary.changeCipherSpec) {
            log.logError("Sending fatal alert because we received a ChangeCipherSpec before more handshake messages..");
            sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
            return false;
        }
    }
    return true;
}

bool TlsProtocol::readUntilChangeCipherSpecOrMessage(TlsIncomingSummary &summary, TlsEndpoint &ep, SocketParams &sp,
                                                     uint32_t idleTimeoutMs, LogBase &log) {
    LogContextExitor ctx(log, "readHandshakeMessages", log.diag(LogDiag::TlsHandshake));
    return readHandshakeMessages(summary, true, ep, sp, idleTimeoutMs, log);
}

bool TlsProtocol::takeHelloRequest(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    // A client that is negotiating ignores the request (RFC 5246 §7.4.1.1): in the first handshake,
    // in a renegotiation (paused or not, before the server's Finished or behind it), and beside a
    // request still waiting, whose renegotiation answers both. TLS 1.3 has no HelloRequest: once
    // this handshake's ServerHello chose it, one is refused as any message out of place.
    const bool tls13 = m_hs && m_hs->tls13Offered && m_hs->markServerHello != 0 && negotiatedTls13();
    const bool negotiating = m_hs != nullptr && !tls13;
    if (!negotiating && !isHelloRequestQueued())
        return queueBare(*this, kHsHelloRequest, "Queueing HelloRequest message.", log);
    log.logInfo("Ignoring a HelloRequest: this client is negotiating.");
    return countIdleRecord(kIdleIgnoredHelloRequest, ep, sp, log);
}

bool TlsProtocol::refuseHandshakeMessage(int alert, const char *text, int type, TlsEndpoint &ep, SocketParams &sp,
                                         LogBase &log) {
    log.logError(text);
    log.logDataLong("handshakeMessageType", type);
    m_carryOver.secureClear();
    sendFatalAlert(sp, alert, ep, log);
    return false;
}

bool TlsProtocol::takesBetweenHandshakes(int type) const {
    // A TLS 1.3 client takes tickets and key updates; before TLS 1.3 a renegotiation may start
    // (RFC 5246 §7.4.1.1, §7.4.1.2). This server speaks TLS 1.2 at most.
    if (negotiatedTls13()) return !m_isServer && (type == kHsNewSessionTicket || type == kHsKeyUpdate);
    return type == (m_isServer ? kHsClientHello : kHsHelloRequest);
}

uint32_t TlsProtocol::finishedLength() const {
    if (m_negotiatedMajor == 0 || m_suite.id == 0) return 0;
    if (negotiatedTls13()) return static_cast<uint32_t>(hashAlgIdToLen(tls13Hash()));
    if (m_negotiatedMinor == kSsl30) return 36;
    return m_negotiatedMinor == kTls12 ? static_cast<uint32_t>(m_suite.verifyDataLen) : 12;
}

uint32_t TlsProtocol::longestBody(int type) const {
    if (type == kHsNewSessionTicket) return negotiatedTls13() ? kTicketBound13 : kTicketBound12;
    if (type == kHsFinished) return finishedLength() ? finishedLength() : kFinishedBound;
    for (const BodyBound &b : kBodyBounds)
        if (b.type == type) return b.longest;
    return 0;
}

bool TlsProtocol::admitHandshakeMessage(int type, uint32_t len, TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    // HelloRequest and ServerHelloDone have empty bodies; every other message has a body.
    const bool emptyType = type == kHsHelloRequest || type == kHsServerHelloDone;
    if (len == 0 && !emptyType) {
        log.logDataLong("EmptyMessageType", type);
        return refuseHandshakeMessage(kAlertDecodeError, "Empty handshake message.", type, ep, sp, log);
    }
    if (len != 0 && emptyType)
        return refuseHandshakeMessage(kAlertDecodeError, "The handshake message should be empty.", type, ep, sp, log);
    if (type >= kParserTypes || m_parsers[type] == nullptr)
        return refuseHandshakeMessage(kAlertUnexpectedMessage, "No handler for this handshake message type.", type, ep,
                                      sp, log);
    if (m_hs == nullptr && !(m_handshakeComplete && takesBetweenHandshakes(type)))
        return refuseHandshakeMessage(kAlertUnexpectedMessage,
                                      "Received unexpected handshake message when expecting application data..", type,
                                      ep, sp, log);
    if (m_hs && (type == kHsNewSessionTicket || type == kHsKeyUpdate))
        return refuseHandshakeMessage(kAlertUnexpectedMessage,
                                      "Received a message that only follows a completed handshake.", type, ep, sp, log);
    // A length past its type's bound is refused as OpenSSL does; a KeyUpdate or Finished shorter
    // than its one length cannot be read.
    const bool exact = type == kHsKeyUpdate || (type == kHsFinished && finishedLength() != 0);
    if (len > longestBody(type) || (exact && len != longestBody(type))) {
        log.logDataUint("handshakeMessageLen", len);
        const bool tooLong = len > longestBody(type);
        const bool ok = refuseHandshakeMessage(tooLong ? kAlertIllegalParameter : kAlertDecodeError,
                                               tooLong ? "The handshake message is longer than its type allows."
                                                       : "The handshake message's length does not fit its type.",
                                               type, ep, sp, log);
        if (m_unwrapping) {
            log.logError("Failed to read TLS 1.3 handshake messages.");
            sp.m_connectFailReason = 127;
        }
        return ok;
    }
    return true;
}

bool TlsProtocol::processHandshakeRecord(TlsEndpoint &ep, SocketParams &sp, LogBase &log) {
    const bool detail = log.diag(LogDiag::TlsHandshake);
    // A handshake record carries at least part of a message (RFC 8446 §5.1, RFC 5246 §6.2.1).
    if (m_record.content.isEmpty()) {
        log.logError("Received a handshake record with nothing in it.");
        sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
        return false;
    }
    // The fragments go on the end of what was carried over (no copy of it), so reassembly costs the
    // bytes that arrive, however thin the records.
    DataBuffer work;
    work.setSecure(true);
    work.takeFrom(m_carryOver);
    if (!getRecordContent(work)) return false;
    ByteReader r(work);
    bool completed = false;
    while (!r.empty()) {
        ByteReader peek = r;
        uint8_t type = 0;
        uint32_t len = 0;
        if (!peek.getU8(type) || !peek.getU24BE(len)) {
            if (detail) log.logInfo("Partial handshake message. (1)");
            break;
        }
        if (detail) {
            log.logDataLong("handshakeMessageType", type);
            log.logDataUint("handshakeMessageLen", len);
            log.logDataUint("nBytesLeft", static_cast<uint32_t>(r.remaining()));
        }
        if (!admitHandshakeMessage(type, len, ep, sp, log)) return false;
        ByteReader body;
        if (!peek.getBytes(len, body)) {
            if (detail) log.logInfo("Partial message. (2)");
            break;
        }
        // A client's hello between handshakes opens the state of the renegotiation it starts; the
        // state goes again when the hello is refused.
        const bool opens = type == kHsClientHello && m_hs == nullptr;
        if (opens && beginHandshake(false) == nullptr) return false;
        if (type != kHsHelloRequest && m_hs) {
            TlsHandshakeState &hs = *m_hs;
            const uint32_t before = hs.transcript.getSize();
            if (type == kHsCertificateVerify) hs.markCertificateVerify = before;
            if (type == kHsFinished) hs.markFinished = before;
            if (type == kHsServerHello) hs.markServerHello = before;
            if (!hs.transcript.append(r.data(), 4 + len)) return false;
        }
        r = peek;
        completed = true;
        m_idleCounts[kIdleFragment] = 0;
        // What follows the message in its record was read under the keys in force now: no key
        // change may come before it is handled.
        m_handshakeBytesLeft = static_cast<uint32_t>(r.remaining());
        const bool ok = processHandshakeMessage(ep, sp, type, body.data(), len, log);
        m_handshakeBytesLeft = 0;
        if (!ok) {
            if (opens) endHandshake();
            return false;
        }
    }
    if (!r.empty()) {
        const bool whole = r.remaining() == work.getSize();
        if (whole)
            m_carryOver.takeFrom(work);
        else if (!m_carryOver.append(r.data(), r.remaining()))
            return false;
    }
    // Between handshakes a record that completes no message carries nothing yet (the longest
    // message that may come then fills 9 full records).
    if (completed || m_hs || !m_handshakeComplete) return true;
    return countIdleRecord(kIdleFragment, ep, sp, log);
}

bool TlsProtocol::processHandshakeMessage(TlsEndpoint &ep, SocketParams &sp, int type, const uint8_t *body,
                                          uint32_t len, LogBase &log) {
    if (log.diag(LogDiag::TlsHandshake)) logHandshakeType("MessageType", type, log);
    if (m_parsers[type](*this, ep, sp, body, len, log)) return true;
    // A parser that refused the message has sent its alert; one that could not read it has not.
    if (!connectionEnded()) sendFatalAlert(sp, kAlertDecodeError, ep, log);
    return false;
}

// ---------------------------------------------------------------------------------------------
// The queue

bool TlsProtocol::queueMessage(TlsHandshakeMessage *msg) {
    if (msg == nullptr) return false;
    if (m_queue.appendRc(msg)) return true;
    msg->decRefCount();
    return false;
}

int TlsProtocol::peekHandshakeType() {
    if (m_queue.getSize() == 0) return -1;
    TlsHandshakeMessage *head = static_cast<TlsHandshakeMessage *>(m_queue.getRcAt(0));
    return head ? head->handshakeType() : -1;
}

bool TlsProtocol::isHelloRequestQueued() {
    return peekHandshakeType() == kHsHelloRequest;
}

void TlsProtocol::handshakeQueue(LogBase &log) {
    for (int i = 0; i < m_queue.getSize(); ++i) {
        TlsHandshakeMessage *m = static_cast<TlsHandshakeMessage *>(m_queue.getRcAt(i));
        if (m) logHandshakeType("MessageType", m->handshakeType(), log);
    }
}

TlsHandshakeMessage *TlsProtocol::dequeueType(int type, const char *line, LogBase &log) {
    if (peekHandshakeType() != type) return nullptr;
    if (log.diag(LogDiag::TlsHandshake)) log.logInfo(line);
    return static_cast<TlsHandshakeMessage *>(m_queue.removeRcAt(0));
}

namespace {

// The message as its class, or null (queue untouched) when the head has another class.
template <class T> T *headAs(ExtPtrArrayRc &queue) {
    if (queue.getSize() == 0) return nullptr;
    return dynamic_cast<T *>(static_cast<TlsHandshakeMessage *>(queue.getRcAt(0)));
}

} // namespace

TlsServerHello *TlsProtocol::dequeueServerHello(LogBase &log) {
    if (!headAs<TlsServerHello>(m_queue)) return nullptr;
    return static_cast<TlsServerHello *>(dequeueType(kHsServerHello, "Dequeued ServerHello message.", log));
}

TlsClientHello *TlsProtocol::dequeueClientHello(LogBase &log) {
    if (!headAs<TlsClientHello>(m_queue)) return nullptr;
    return static_cast<TlsClientHello *>(dequeueType(kHsClientHello, "Dequeued ClientHello message.", log));
}

TlsHandshakeMessage *TlsProtocol::dequeueCertificate(LogBase &log) {
    return dequeueType(kHsCertificate, "Dequeued Certificate message.", log);
}

TlsServerKeyExchange *TlsProtocol::dequeueServerKeyExchange(LogBase &log) {
    if (!headAs<TlsServerKeyExchange>(m_queue)) return nullptr;
    return static_cast<TlsServerKeyExchange *>(
        dequeueType(kHsServerKeyExchange, "Dequeued ServerKeyExchange message.", log));
}

TlsHandshakeMessage *TlsProtocol::dequeueCertificateRequest(LogBase &log) {
    return dequeueType(kHsCertificateRequest, "Dequeued CertificateRequest message.", log);
}

TlsHandshakeMessage *TlsProtocol::dequeueCertificateVerify(LogBase &log) {
    return dequeueType(kHsCertificateVerify, "Dequeued CertificateVerify message.", log);
}

TlsClientKeyExchange *TlsProtocol::dequeueClientKeyExchange(LogBase &log) {
    if (!headAs<TlsClientKeyExchange>(m_queue)) return nullptr;
    return static_cast<TlsClientKeyExchange *>(
        dequeueType(kHsClientKeyExchange, "Dequeued ClientKeyExchange message.", log));
}

TlsFinished *TlsProtocol::dequeueFinished(LogBase &log) {
    if (!headAs<TlsFinished>(m_queue)) return nullptr;
    return static_cast<TlsFinished *>(dequeueType(kHsFinished, "Dequeued Finished message.", log));
}

TlsHandshakeMessage *TlsProtocol::dequeueAny(LogBase &log) {
    const int type = peekHandshakeType();
    if (type < 0) return nullptr;
    if (log.diag(LogDiag::TlsHandshake)) logHandshakeType("DequeuedMessageType", type, log);
    return static_cast<TlsHandshakeMessage *>(m_queue.removeRcAt(0));
}

bool TlsProtocol::unexpectedHandshakeMessage(int receivedType, int expectedType, TlsEndpoint &ep, SocketParams &sp,
                                             LogBase &log) {
    if (receivedType < 0) {
        log.logError("No handshake messages available on the incoming queue.");
    } else {
        log.logError("Dequeued unexpected handshake message.");
        logHandshakeType("receivedMsgType", receivedType, log);
    }
    logHandshakeType("expectedMsgType", expectedType, log);
    sendFatalAlert(sp, kAlertUnexpectedMessage, ep, log);
    sp.m_connectFailReason = 102;
    return false;
}

} // namespace sarvik
