#include "sdk/ssh/sshtransport.h"

#include "platform/os/clock.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/bytewriter.h"
#include "sdk/core/log.h"
#include "sdk/core/output.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

// The deadline of the call this thread runs (null: none), and the cap within it (0: none), which
// bound the packets it writes on the way.
thread_local const CallDeadline *t_callDeadline = nullptr;
thread_local uint32_t t_writeCapMs = 0;
// What a key exchange may hold back: a server cannot make us keep more.
const uint32_t kMaxHeldBackBytes = 256 * 1024;
// What may wait in the send queue: channel data stops at a batch, so only a server that keeps
// asking for replies while it reads nothing could fill it.
const uint32_t kMaxUnwrittenBytes = 16 * 1024 * 1024;

// RFC 4253 section 7.1: between its KEXINIT and its NEWKEYS a side sends transport messages (1 to
// 19, but no service request or accept) and the exchange's own (20 to 49) only.
bool allowedDuringKex(uint8_t type) {
    return type < 50 && type != 5 && type != 6;
}

} // namespace

// The packet reader's bytes from the endpoint: a poll's reads never wait, and the reads of one
// packet read share its wait, so the rest of a packet never holds a call past its time-out.
class SshTransportImpl::EndpointSource : public SshPacketSource {
public:
    EndpointSource(TlsEndpoint &ep, bool noWait, uint32_t waitMs, SocketParams &sp)
        : m_ep(ep), m_noWait(noWait), m_deadline(noWait ? kNoWaitTimeout : waitMs), m_sp(sp) {}

    bool readBytes(uint32_t n, DataBuffer &out, LogBase &log) override {
        m_sp.clearResults();
        if (!m_noWait && m_deadline.over()) {
            m_sp.m_timedOut = true;
            return false;
        }
        if (m_ep.receiveN(n, out, m_deadline.leftMs(), m_sp, log)) return true;
        if (!m_sp.isTimeoutOnly()) m_sp.logResults("sshRawPacket", log);
        return false;
    }

private:
    TlsEndpoint &m_ep;
    bool m_noWait;
    const CallDeadline m_deadline; // waitMs 0: no limit
    SocketParams &m_sp;
};

SshTransportImpl::WriteBound::WriteBound(const CallDeadline &call)
    : m_previousCall(t_callDeadline), m_previousCap(t_writeCapMs) {
    // A call made inside another keeps the outer call's deadline.
    if (!t_callDeadline) t_callDeadline = &call;
}

SshTransportImpl::WriteBound::WriteBound(uint32_t capMs) : m_previousCall(t_callDeadline), m_previousCap(t_writeCapMs) {
    const uint32_t ms = capMs ? capMs : 1;
    if (!t_writeCapMs || ms < t_writeCapMs) t_writeCapMs = ms;
}

SshTransportImpl::WriteBound::~WriteBound() {
    t_callDeadline = m_previousCall;
    t_writeCapMs = m_previousCap;
}

SshTransportImpl::SshTransportImpl() : m_clientIdent("SSH-2.0-PuTTY_Release_0.70") {
    for (DataBuffer &key : m_derivedKeys)
        key.setSecure(true);
    m_sendBuf.setSecure(true);
    m_wireBuf.setSecure(true);
    m_heldBack.setSecure(true);
}

SshTransportImpl::~SshTransportImpl() {
    for (DataBuffer &key : m_derivedKeys)
        key.secureClear();
}

void SshTransportImpl::resetToPlain() {
    m_chosen = SshChosenAlgorithms();
    m_delayedCompression = false;
    m_strictKex = false;
    DataBuffer none;
    LogNull quiet;
    Lock lock(m_mutex);
    (void)m_out.install(true, kSshCipherNone, kSshMacNone, false, none, none, none, false, quiet);
    (void)m_in.install(false, kSshCipherNone, kSshMacNone, false, none, none, none, false, quiet);
}

void SshTransportImpl::setSequenceNumbers(uint32_t out, uint32_t in) {
    Lock lock(m_mutex);
    m_out.setSeq(out);
    m_in.setSeq(in);
}

void SshTransportImpl::transcript(const char *prefix, const char *name, const char *text) {
    std::lock_guard<std::mutex> lock(m_transcriptLock);
    (void)m_sessionLog.append(prefix);
    (void)m_sessionLog.append(name);
    if (text) {
        (void)m_sessionLog.append(": ");
        (void)m_sessionLog.append(text);
        StringBuffer t(text);
        if (t.endsWith("\r\n")) return;
    }
    (void)m_sessionLog.append("\r\n");
}

bool SshTransportImpl::sendSshPacket(const char *msgName, const char *transcriptText, const DataBuffer &payload,
                                     uint32_t &packetSize, SocketParams &sp, LogBase &log) {
    return sendSshPacketParts(msgName, transcriptText, payload.getData(), payload.getSize(), nullptr, 0, packetSize, sp,
                              log);
}

bool SshTransportImpl::sendSshPacketParts(const char *msgName, const char *transcriptText, const uint8_t *head,
                                          uint32_t headLen, const uint8_t *body, uint32_t bodyLen, uint32_t &packetSize,
                                          SocketParams &sp, LogBase &log) {
    {
        Lock lock(m_mutex);
        if (!sealLocked(msgName, transcriptText, head, headLen, body, bodyLen, packetSize, sp, log)) return false;
    }
    return writeHeld(sp, log);
}

bool SshTransportImpl::sendMessage(const char *msgName, const char *transcriptText, const DataBuffer &payload,
                                   SocketParams &sp, LogBase &log) {
    uint32_t packetSize = 0;
    return sendSshPacket(msgName, transcriptText, payload, packetSize, sp, log);
}

bool SshTransportImpl::sealMessageLocked(const char *msgName, const char *transcriptText, const DataBuffer &payload,
                                         SocketParams &sp, LogBase &log) {
    uint32_t packetSize = 0;
    return sealLocked(msgName, transcriptText, payload.getData(), payload.getSize(), nullptr, 0, packetSize, sp, log);
}

bool SshTransportImpl::sealLocked(const char *msgName, const char *transcriptText, const uint8_t *head,
                                  uint32_t headLen, const uint8_t *body, uint32_t bodyLen, uint32_t &packetSize,
                                  SocketParams &sp, LogBase &log) {
    packetSize = 0;
    if (m_closedBecause) {
        logClosedForGood(": nothing more is sent on it.", log);
        sp.m_connectionClosed = true;
        return false;
    }
    const uint8_t type = headLen ? head[0] : 0;
    if (m_kexHoldsSends && !allowedDuringKex(type)) {
        // Sealed once our NEWKEYS is: the exchange allows nothing else before it.
        ByteWriter held(m_heldBack);
        if (m_heldBack.getSize() + headLen + bodyLen > kMaxHeldBackBytes ||
            !(held.addU32BE(headLen + bodyLen) && held.addBytes(head, headLen) && held.addBytes(body, bodyLen))) {
            log.logError("Too many messages held back by the key exchange.");
            return false;
        }
        return true;
    }
    if (unwrittenLocked() + static_cast<uint64_t>(headLen) + bodyLen > kMaxUnwrittenBytes) {
        log.logError("Closing the SSH connection: the server has stopped reading what it is sent.");
        closeForGoodLocked("the server stopped reading", sp, log);
        return false;
    }
    if (m_sessionLogEnabled) transcript("TRAN> ", msgName, transcriptText);
    m_lastSendTick = platform::getTickCount();
    ++m_packetsSent;
    const uint32_t start = m_sendBuf.getSize();
    const bool ok = m_out.sealParts(head, headLen, body, bodyLen, m_sendBuf, log);
    m_out.nextSeq();
    if (!ok) {
        log.logError("Failed to seal the SSH packet.");
        closeAfterFailedSendLocked(sp, log);
        return false;
    }
    packetSize = m_sendBuf.getSize() - start - m_out.macLength();
    if (type == kSshMsgKexInit) m_kexHoldsSends = true;
    return true;
}

bool SshTransportImpl::sealNewKeysLocked(SocketParams &sp, LogBase &log) {
    const uint8_t newKeys = kSshMsgNewKeys;
    uint32_t packetSize = 0;
    if (!sealLocked("NEWKEYS", nullptr, &newKeys, 1, nullptr, 0, packetSize, sp, log)) return false;
    if (m_strictKex) m_out.setSeq(0);
    // What we send from now on goes under the new keys (RFC 4253 section 7.3); without them nothing
    // more can be sent.
    if (!installDirection(true, log)) {
        closeAfterFailedSendLocked(sp, log);
        return false;
    }
    m_kexHoldsSends = false;
    m_changed.notify_all();
    DataBuffer held;
    held.setSecure(true);
    held.takeFrom(m_heldBack);
    ByteReader r(held);
    while (!r.empty()) {
        uint32_t len = 0;
        ByteReader payload;
        StringBuffer name;
        if (!r.getU32BE(len) || !r.getBytes(len, payload)) return false;
        sshMessageName(len ? payload.data()[0] : 0, name);
        if (!sealLocked(name.getString(), nullptr, payload.data(), len, nullptr, 0, packetSize, sp, log)) return false;
    }
    return true;
}

uint32_t SshTransportImpl::writeWaitMs() const {
    const uint32_t idle = m_idleTimeoutMs;
    uint32_t ms = idle && idle != kSshIdlePollMarker ? idle : kSixHoursMs;
    if (t_callDeadline) {
        const uint32_t left = t_callDeadline->leftMs();
        // A call that was not to wait still gives its packets a moment to go out.
        ms = left == kNoWaitTimeout ? 1 : (left ? left : kSixHoursMs);
    }
    return t_writeCapMs && t_writeCapMs < ms ? t_writeCapMs : ms;
}

bool SshTransportImpl::hasUnwrittenLocked() const {
    return !m_wireBuf.isEmpty() || !m_sendBuf.isEmpty();
}

bool SshTransportImpl::writeSealedLocked(Lock &lock, uint32_t writeWaitMs, SocketParams &sp, LogBase &log) {
    while (hasUnwrittenLocked() && !m_closedBecause) {
        // The packets go out from a buffer of their own, so others may seal while they are written;
        // what a timed-out write left goes first.
        if (m_wireBuf.isEmpty()) m_wireBuf.exchangeData(m_sendBuf);
        lock.unlock();
        uint32_t sent = 0;
        const bool ok = m_endpoint.sendBytesDb(m_wireBuf, 0, false, writeWaitMs, &sent, log, sp);
        lock.lock();
        if (ok) {
            m_wireBuf.clear();
            continue;
        }
        if (sp.isTimeoutOnly()) {
            // The stream is whole up to here: the rest goes with the next write, this call ends.
            m_wireBuf.removeFirst(sent);
            return false;
        }
        if (sent > 0) {
            log.logDataUint("packetSize", m_wireBuf.getSize());
            log.logDataUint("numBytesSent", sent);
            log.logError("Failed to send entire SSH packet.");
        } else {
            log.logError("SSH SendBytes failed.");
        }
        closeAfterFailedSendLocked(sp, log);
        return false;
    }
    return !m_closedBecause;
}

bool SshTransportImpl::writeHeld(SocketParams &sp, LogBase &log) {
    Lock lock(m_mutex);
    if (m_writerBusy || !hasUnwrittenLocked()) return true;
    m_writerBusy = true;
    SocketParams writeSp(sp.getProgressMonitor());
    const bool ok = writeSealedLocked(lock, writeWaitMs(), writeSp, log);
    releaseWriterLocked();
    if (ok || writeSp.isTimeoutOnly()) return true;
    sp.m_connectionClosed = writeSp.m_connectionClosed;
    sp.m_fatalError = writeSp.m_fatalError;
    sp.m_aborted = writeSp.m_aborted;
    return false;
}

bool SshTransportImpl::claimWriterLocked(Lock &lock, SshReadParams &rp, uint32_t waitMs, SocketParams &sp,
                                         LogBase &log) {
    // A key exchange ends only when its replies are read: while no one reads, this thread does.
    if (awaitLocked(
            lock, [&] { return !m_writerBusy && !m_kexHoldsSends; }, [&] { return m_kexHoldsSends; }, rp, waitMs, 0, sp,
            log)) {
        m_writerBusy = true;
        return true;
    }
    if (sp.m_timedOut) {
        log.logError(m_kexHoldsSends ? "Timed out waiting for the server's key exchange to end."
                                     : "Timed out waiting for another thread's send on this SSH connection.");
        log.logDataUint("timeoutMs", waitMs);
    }
    return false;
}

void SshTransportImpl::releaseWriterLocked() {
    m_writerBusy = false;
    m_changed.notify_all();
}

void SshTransportImpl::closeAfterFailedSendLocked(SocketParams &sp, LogBase &log) {
    if (m_sessionLogEnabled) transcript("TRAN* ", "Failed to send.", nullptr);
    log.logError("Closing the SSH connection: a packet did not go out whole.");
    closeForGoodLocked("a send failed", sp, log);
}

void SshTransportImpl::endAfterFailedKeyExchange(SocketParams &sp, LogBase &log) {
    if (m_sessionLogEnabled) transcript("TRAN* ", "Key exchange failed.", nullptr);
    log.logError("The server's key exchange failed: closing the SSH connection.");
    Lock lock(m_mutex);
    closeForGoodLocked("its key exchange failed", sp, log);
}

void SshTransportImpl::closeForGoodLocked(const char *why, SocketParams &sp, LogBase &log) {
    m_sendBuf.clear();
    m_wireBuf.clear();
    m_heldBack.clear();
    m_kexHoldsSends = false;
    if (!m_closedBecause) m_closedBecause = why;
    m_changed.notify_all();
    // No wait for the server's FIN: a server that stopped reading will not send it soon.
    closeConnectionLocked(log);
    sp.m_connectionClosed = true;
    sp.m_fatalError = true;
}

void SshTransportImpl::logClosedForGood(const char *ending, LogBase &log) const {
    StringBuffer line("The SSH connection was closed when ");
    const char *why = m_closedBecause;
    (void)(line.append(why ? why : "it ended") && line.append(ending));
    log.logError(line.getString());
}

bool SshTransportImpl::readSshPacket(DataBuffer &out, bool noWait, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    out.clear();
    EndpointSource src(m_endpoint, noWait, timeoutMs ? timeoutMs : m_idleTimeoutMs.load(), sp);
    bool fatal = false;
    if (m_in.open(src, out, fatal, log)) return true;
    // A time-out or an abort keeps the packet for the next read; a connection that ended inside it
    // cannot go on.
    if (!fatal && m_in.hasPartial() && !sp.m_timedOut && !sp.m_aborted) {
        log.logError("Closing SSH connection because incomplete packet received.");
        fatal = true;
    }
    if (fatal) {
        // The stream cannot be resynchronised after a packet that failed its checks.
        sp.m_fatalError = true;
        sp.m_connectionClosed = true;
        m_endpoint.terminateEndpoint(m_idleTimeoutMs, nullptr, log, false);
    }
    out.clear();
    return false;
}

bool SshTransportImpl::installDirection(bool outgoing, LogBase &log) {
    const int cipher = outgoing ? m_chosen.outCipher : m_chosen.inCipher;
    const int mac = outgoing ? m_chosen.outMac : m_chosen.inMac;
    const int compression = outgoing ? m_chosen.outCompression : m_chosen.inCompression;
    // zlib@openssh.com waits for USERAUTH_SUCCESS after the first exchange, not after a rekey.
    const bool compress = compression != kSshCompressNone && !(m_delayedCompression && !m_isRekey);
    const char *dir = outgoing ? "Outgoing" : "Incoming";
    StringBuffer info;
    if (compress)
        (void)(info.append(dir) && info.append(" compression is now zlib."));
    else
        (void)(info.append("No ") && info.append(outgoing ? "outgoing" : "incoming") && info.append(" compression."));
    log.logInfo(info.getString());
    log.updateLastJsonString(outgoing ? "outgoingCompression" : "incomingCompression", compress ? "zlib" : "none");
    if (!outgoing && cipher == kSshChaChaPoly) log.logInfo("Incoming encryption is now chacha20-poly1305@openssh.com");
    // Keys: C and D encrypt, A and B are the IVs, E and F key the MACs (RFC 4253 section 7.2).
    const DataBuffer &key = m_derivedKeys[outgoing ? 2 : 3];
    const DataBuffer &iv = m_derivedKeys[outgoing ? 0 : 1];
    const DataBuffer &macKey = m_derivedKeys[outgoing ? 4 : 5];
    SshPacketDirection &d = outgoing ? m_out : m_in;
    if (!d.install(outgoing, cipher, mac, compress, key, iv, macKey, m_hmacBug, log)) return false;
    log.updateLastJsonString(outgoing ? "outgoingCryptAlg" : "incomingCryptAlg", sshCipherName(cipher));
    if (d.macId() != kSshMacNone)
        log.updateLastJsonString(outgoing ? "outgoingMacAlg" : "incomingMacAlg", sshMacName(d.macId()));
    else if (!outgoing && cipher != kSshChaChaPoly)
        log.logInfo("No incoming MAC???");
    return true;
}

bool SshTransportImpl::installNewKeys(LogBase &log) {
    LogContextExitor ctx(log, "installNewKeys");
    log.logDataBool("m_isRekey", m_isRekey);
    if (m_delayedCompression && !m_isRekey) log.logInfo("Delay compression until after USERAUTH_SUCCESS");
    {
        Lock lock(m_mutex);
        if (!installDirection(true, log)) return false;
    }
    return installDirection(false, log);
}

bool SshTransportImpl::installSuiteForTest(const char *cipher, const char *mac, const char *compression,
                                           const DataBuffer keys[6], LogBase &log) {
    const int cipherId = sshCipherId(cipher), macId = sshMacId(mac);
    StringBuffer comp(compression);
    if (cipherId < 0 || macId < 0) return false;
    m_chosen.inCipher = m_chosen.outCipher = cipherId;
    m_chosen.inMac = m_chosen.outMac = macId;
    m_chosen.inCompression = m_chosen.outCompression =
        comp.equals("zlib") ? kSshCompressZlib : (comp.equals("zlib@openssh.com") ? kSshCompressZlibDelayed : 0);
    m_delayedCompression = m_chosen.outCompression == kSshCompressZlibDelayed;
    for (int i = 0; i < 6; ++i) {
        m_derivedKeys[i].secureClear();
        if (!m_derivedKeys[i].appendDb(keys[i])) return false;
    }
    return installNewKeys(log);
}

} // namespace sarvik
