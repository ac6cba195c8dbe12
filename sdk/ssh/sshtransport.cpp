#include "sdk/ssh/sshtransport.h"

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/net/socketparams.h"

namespace sarvik {

namespace {

// The shortest waits for the rest of a packet and for a send: a poll that caught the start of a
// packet must not give up on its end.
const uint32_t kMinRemainderWaitMs = 5000;
const uint32_t kMinSendWaitMs = 3000;
// Held channel packets are written once they reach this much.
const uint32_t kSendBatchBytes = 64 * 1024;

uint32_t atLeast(uint32_t timeoutMs, uint32_t minimum) {
    return timeoutMs > 0 && timeoutMs < minimum ? minimum : timeoutMs;
}

} // namespace

// The packet reader's bytes from the endpoint, with the transport's waits and close rules.
class SshTransportImpl::EndpointSource : public SshPacketSource {
public:
    EndpointSource(TlsEndpoint &ep, uint32_t idleMs, bool noWait, uint32_t firstTimeoutMs, SocketParams &sp)
        : m_ep(ep), m_idleMs(idleMs), m_noWait(noWait), m_firstTimeoutMs(firstTimeoutMs ? firstTimeoutMs : idleMs),
          m_sp(sp) {}

    bool readFirstBlock(uint8_t *dest, uint32_t n, LogBase &log) override {
        if (n < 1 || n > 32) return false;
        m_sp.clearResults();
        uint32_t got = n;
        bool ok = m_ep.receiveBytes(dest, &got, m_noWait, m_firstTimeoutMs, m_sp, log);
        if (!ok && got > 0 && got < n && m_sp.m_timedOut && m_firstTimeoutMs < kMinRemainderWaitMs) {
            if (log.isVerbose()) log.logInfo("Retrying because not enough bytes were received.");
            m_sp.clearResults();
            uint32_t more = n - got;
            ok = m_ep.receiveBytes(dest + got, &more, false, atLeast(m_idleMs, kMinRemainderWaitMs), m_sp, log);
            if (!ok) log.logError("Failed to read remainder of 1st block..");
            got += more;
        }
        if (!ok && got > 0) {
            log.logError("Closing SSH connection because incomplete packet received.");
            m_ep.terminateEndpoint(m_idleMs, nullptr, log, false);
            m_sp.m_connectionClosed = true;
            m_sp.m_fatalError = true;
        }
        if (!ok && !m_sp.isTimeoutOnly()) m_sp.logResults("sshRawPacket", log);
        return ok;
    }

    bool readRemainder(uint32_t n, DataBuffer &out, LogBase &log) override {
        if (m_ep.receiveN(n, out, atLeast(m_idleMs, kMinRemainderWaitMs), m_sp, log)) return true;
        m_sp.logResults("readSshPacket", log);
        m_ep.terminateEndpoint(m_idleMs, nullptr, log, false);
        m_sp.m_connectionClosed = true;
        log.logDataUint("nRemaining", n);
        log.logError("Failed to read the remainder of the SSH packet.");
        return false;
    }

private:
    TlsEndpoint &m_ep;
    uint32_t m_idleMs;
    bool m_noWait;
    uint32_t m_firstTimeoutMs;
    SocketParams &m_sp;
};

SshTransportImpl::SshTransportImpl() : m_clientIdent("SSH-2.0-PuTTY_Release_0.70") {
    for (DataBuffer &key : m_derivedKeys)
        key.setSecure(true);
    m_sendBuf.setSecure(true);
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
    (void)m_out.install(true, kSshCipherNone, kSshMacNone, false, none, none, none, false, quiet);
    (void)m_in.install(false, kSshCipherNone, kSshMacNone, false, none, none, none, false, quiet);
}

void SshTransportImpl::setSequenceNumbers(uint32_t out, uint32_t in) {
    m_out.setSeq(out);
    m_in.setSeq(in);
}

void SshTransportImpl::transcript(const char *prefix, const char *name, const char *text) {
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
    return sealPacket(msgName, transcriptText, head, headLen, body, bodyLen, packetSize, sp, log) &&
           writeUnlessBatched(sp, log);
}

bool SshTransportImpl::sealPacket(const char *msgName, const char *transcriptText, const uint8_t *head,
                                  uint32_t headLen, const uint8_t *body, uint32_t bodyLen, uint32_t &packetSize,
                                  SocketParams &sp, LogBase &log) {
    packetSize = 0;
    if (m_sendFailed) {
        log.logError("The SSH connection was closed when a send failed: nothing more is sent on it.");
        sp.m_connectionClosed = true;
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
        closeAfterFailedSend(sp, log);
        return false;
    }
    packetSize = m_sendBuf.getSize() - start - m_out.macLength();
    return true;
}

bool SshTransportImpl::writeUnlessBatched(SocketParams &sp, LogBase &log) {
    return (m_holdSends && m_sendBuf.getSize() < kSendBatchBytes) || flushSends(sp, log);
}

bool SshTransportImpl::flushSends(SocketParams &sp, LogBase &log) {
    if (m_sendBuf.getSize() == 0) return true;
    uint32_t sent = 0;
    if (m_endpoint.sendBytesDb(m_sendBuf, 0, false, atLeast(m_idleTimeoutMs, kMinSendWaitMs), &sent, log, sp)) {
        m_sendBuf.clear();
        return true;
    }
    if (sent > 0) {
        log.logDataUint("packetSize", m_sendBuf.getSize());
        log.logDataUint("numBytesSent", sent);
        log.logDataUint("idleTimeoutMs", m_idleTimeoutMs);
        log.logError("Failed to send entire SSH packet.");
    } else {
        log.logError("SSH SendBytes failed.");
    }
    closeAfterFailedSend(sp, log);
    return false;
}

void SshTransportImpl::closeAfterFailedSend(SocketParams &sp, LogBase &log) {
    m_sendBuf.clear();
    m_sendFailed = true;
    if (m_sessionLogEnabled) transcript("TRAN* ", "Failed to send.", nullptr);
    log.logError("Closing the SSH connection: a packet did not go out whole.");
    // No wait for the server's FIN: a server that stopped reading will not send it soon.
    (void)m_endpoint.terminateEndpoint(m_idleTimeoutMs, nullptr, log, true);
    sp.m_connectionClosed = true;
    sp.m_fatalError = true;
}

bool SshTransportImpl::sendMessage(const char *msgName, const char *transcriptText, const DataBuffer &payload,
                                   SocketParams &sp, LogBase &log) {
    uint32_t packetSize = 0;
    return sendSshPacket(msgName, transcriptText, payload, packetSize, sp, log);
}

bool SshTransportImpl::readSshPacket(DataBuffer &out, bool noWait, uint32_t timeoutMs, SocketParams &sp, LogBase &log) {
    out.clear();
    // The peer may be waiting for what is held before it answers.
    if (!flushSends(sp, log)) return false;
    EndpointSource src(m_endpoint, m_idleTimeoutMs, noWait, timeoutMs, sp);
    bool fatal = false;
    if (m_in.open(src, out, fatal, log)) return true;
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
    return installDirection(true, log) && installDirection(false, log);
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
