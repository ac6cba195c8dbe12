// The session's message reads: time limits, keep-alives, the transport messages a server may send
// at any time, and the read loop that runs a server's key re-exchange inside whatever read waits.

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/core/progress.h"
#include "sdk/core/xstring.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

const uint32_t kMinTotalLimitMs = 1000;
const uint32_t kRaisedTotalLimitMs = 30000;

// A limit below a second is a caller's unit mistake; it gets 30 s.
uint32_t effectiveLimit(int limitMs) {
    const auto ms = static_cast<uint32_t>(limitMs);
    return ms < kMinTotalLimitMs ? kRaisedTotalLimitMs : ms;
}

bool isChannelMessage(uint32_t type) {
    return type >= kSshMsgChannelFirst && type <= kSshMsgChannelLast;
}

} // namespace

bool SshTransportImpl::checkMaxWait(SshReadParams &rp, SocketParams &sp, LogBase &) {
    if (rp.m_totalTimeoutMs_wf == 0) return false;
    const uint32_t now = platform::getTickCount();
    if (rp.startTick == 0) rp.startTick = now;
    if (now <= rp.startTick || now - rp.startTick <= effectiveLimit(rp.m_totalTimeoutMs_wf)) return false;
    sp.clearResults();
    sp.m_timedOut = true;
    return true;
}

bool SshTransportImpl::sendIgnore(const DataBuffer &data, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    DataBuffer msg;
    if (msg.appendByte(kSshMsgIgnore) && sshPackBinaryString(data, msg) && sendMessage("IGNORE", nullptr, msg, sp, log))
        return true;
    log.logError("Error sending IGNORE message");
    return false;
}

bool SshTransportImpl::keepAliveIfIdle(SocketParams &sp, LogBase &log) {
    if (m_keepAliveMs == 0) return true;
    const uint32_t now = platform::getTickCount();
    if (now >= m_lastSendTick && now - m_lastSendTick <= m_keepAliveMs) return true;
    const DataBuffer empty;
    return sendIgnore(empty, sp, log);
}

bool SshTransportImpl::pollDataAvailable(SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    return keepAliveIfIdle(sp, log) && m_endpoint.pollDataAvailable(sp, log);
}

bool SshTransportImpl::handleTransportMessage(uint32_t type, const DataBuffer &payload, SshReadParams &,
                                              SocketParams &sp, LogBase &log) {
    sp.clearResults();
    switch (type) {
    case kSshMsgIgnore:
        return true;
    case kSshMsgDebug:
        if (log.isVerbose()) log.logInfo("[SSH] Received DEBUG message");
        return true;
    case kSshMsgUserAuthBanner: {
        log.logInfo("[SSH] Received USERAUTH_BANNER");
        XString banner, language;
        if (!parseUserAuthBanner(payload, banner, language, log)) return true;
        (void)m_authBanner.setString(banner.getUtf8());
        StringBuffer shown;
        sshEscapeServerText(m_authBanner.getString(), shown);
        log.logDataSb("banner", shown);
        if (m_sessionLogEnabled) transcript("TRAN* ", "Banner", shown.getString());
        ProgressMonitor *pm = sp.getProgressMonitor();
        if (pm && !m_authBanner.isEmpty()) pm->progressInfo("authBanner", m_authBanner.getString());
        return true;
    }
    case kSshMsgGlobalRequest: {
        log.logInfo("[SSH] Received GLOBAL_REQUEST");
        XString name;
        bool wantReply = false;
        if (parseGlobalRequest(payload, name, wantReply, log)) {
            StringBuffer shown;
            sshEscapeServerText(name.getUtf8(), shown);
            log.logDataSb("GlobalRequestName", shown);
            log.logDataBool("WantReply", wantReply);
        }
        if (!wantReply) return true;
        // Every global request is refused: this client offers no forwarding to the server.
        DataBuffer msg;
        if (!msg.appendByte(kSshMsgRequestFailure) || !sendMessage("SSH2_MSG_REQUEST_FAILURE", nullptr, msg, sp, log))
            log.logError("Error sending SSH2_MSG_REQUEST_FAILURE message to server");
        return true;
    }
    default:
        return false;
    }
}

bool SshTransportImpl::sshReadMessage(SshReadParams &rp, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    m_packetsSent = 0;
    sp.clearResults();
    rp.endOfData = rp.channelClosed = rp.disconnected = false;
    rp.lastMsgType = 0;
    rp.lastChannel = -1;
    rp.m_dbReturnPayload.clear();
    if (rp.startTick == 0) rp.startTick = platform::getTickCount();
    DataBuffer packet;
    for (;;) {
        rp.lastMsgType = 0;
        if (rp.channelNum != -1 && checkMaxWait(rp, sp, log)) return false;
        if (!readSshPacket(packet, rp.idleTimeoutMs == 0, rp.idleTimeoutMs, sp, log)) {
            if (!sp.isTimeoutOnly()) sp.logResults("sshReadMessage", log);
            return false;
        }
        if (sp.abortRequested(log)) {
            log.logError("Aborted by app.");
            return false;
        }
        if (packet.getSize() == 0) continue;
        ++rp.messagesRead;
        const uint32_t type = sshPayloadType(packet);
        if (isChannelMessage(type)) {
            // No channel can be open before authentication: a channel message is for an unknown one.
            rp.lastChannel = -1;
            log.logError("Failed to process channel message.");
            return false;
        }
        StringBuffer name;
        sshMessageName(type, name);
        if (m_sessionLogEnabled) transcript("TRAN< ", name.getString(), nullptr);
        if (log.isVerbose()) log.logDataSb("mType", name);
        bool ok = true;
        switch (type) {
        case kSshMsgKexInit:
            log.logInfo("Received KEXINIT from server...");
            ok = rekeyStart(packet, sp, log);
            if (!ok) log.logError("rekeyStart failed.");
            break;
        case kSshMsgKex31:
            if (m_gexGroupPending) {
                ok = rekeyKexDhGexGroup(packet, sp, log);
                if (!ok) log.logError("rekeyKexDhGexGroup failed.");
                break;
            }
            ok = rekeyKexDhReply(packet, sp, log);
            if (!ok) log.logError("rekeyKexDhReply failed.");
            break;
        case kSshMsgKex33:
            ok = rekeyKexDhReply(packet, sp, log);
            if (!ok) log.logError("rekeyKexDhReply failed.");
            break;
        case kSshMsgNewKeys:
            ok = rekeyNewKeys(packet, sp, log);
            if (!ok) log.logError("rekeyNewKeys failed.");
            break;
        case kSshMsgExtInfo:
            // Handled wherever it arrives: it decides the RSA signature kind of user keys.
            ok = takeExtInfo(packet, log);
            break;
        case kSshMsgDisconnect:
            takeDisconnect(packet, rp, sp, log);
            return false;
        default:
            if (handleTransportMessage(type, packet, rp, sp, log)) {
                ok = !sp.hasAnyError();
                break;
            }
            rp.lastMsgType = static_cast<int>(type);
            rp.m_dbReturnPayload.takeFrom(packet);
            return true;
        }
        if (!ok) return false;
    }
}

void SshTransportImpl::takeDisconnect(const DataBuffer &payload, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    rp.disconnected = true;
    log.logInfo("Received DISCONNECT message");
    if (parseDisconnect(payload, m_disconnectCode, m_disconnectReason, log)) {
        StringBuffer shown;
        sshEscapeServerText(m_disconnectReason.getString(), shown);
        log.logDataSb("DisconnectReason", shown);
        if (m_sessionLogEnabled) transcript("TRAN* ", "Reason", shown.getString());
    }
    m_endpoint.terminateEndpoint(m_idleTimeoutMs, nullptr, log, false);
    sp.m_connectionClosed = true;
}

bool SshTransportImpl::readExpectedMessage(SshReadParams &rp, bool skipWindowAdjust, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readExpectedMessage", rp.diagnostic);
    rp.lastMsgType = 0;
    if (rp.startTick == 0) rp.startTick = platform::getTickCount();
    for (;;) {
        if (rp.m_totalTimeoutMs_wf != 0) {
            const uint32_t elapsed = platform::getTickCount() - rp.startTick;
            if (elapsed > effectiveLimit(rp.m_totalTimeoutMs_wf)) {
                sp.clearResults();
                sp.m_timedOut = true;
                if (log.isVerbose()) log.logInfo("Too much time elapsed waiting for response.");
                return false;
            }
        }
        if (!sshReadMessage(rp, sp, log) || sp.hasAnyError()) return false;
        if (!(skipWindowAdjust && rp.lastMsgType == kSshMsgChannelWindowAdjust)) return true;
    }
}

bool SshTransportImpl::stringPropContains(const char *name, const char *text) {
    CritSecExitor lock(*this);
    StringBuffer key(name);
    (void)key.trimWhitespace();
    key.toLowerCase();
    if (key.equals("serverversion")) return m_serverIdent.containsNoCase(text);
    if (key.contains("fingerprint")) return m_hostKeyFingerprints.sha256.contains(text);
    if (key.equals("hostname")) return m_hostname.contains(text);
    if (key.equals("forcecipher")) return m_offer.cipherPrefList.contains(text);
    if (key.equals("clientversion")) return m_clientIdent.contains(text);
    if (key.contains("authbanner")) return m_authBanner.contains(text);
    if (key.contains("disconnectreason")) return m_disconnectReason.contains(text);
    return false;
}

} // namespace sarvik
