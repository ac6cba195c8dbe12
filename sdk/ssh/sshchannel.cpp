// SSH channels (RFC 4254 section 5): opening session, x11 and direct-tcpip channels, sending under
// the server's window, reading what the dispatch stored, the receive window and the close handshake.

#include "sdk/ssh/sshchannel.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "platform/os/clock.h"
#include "sdk/core/log.h"
#include "sdk/net/socketparams.h"
#include "sdk/ssh/sshmsgparse.h"
#include "sdk/ssh/sshtransport.h"
#include "sdk/ssh/sshwire.h"

namespace sarvik {

namespace {

// Channel numbers are process-wide: transports in several threads open channels at once.
std::atomic<uint32_t> g_nextClientChannel{100};

const uint32_t kDrainAfterPackets = 17;
const uint32_t kLowSendWindow = 8200;
// The least maximum packet size our end of a channel is taken to have.
const uint32_t kMinOwnPacketSize = 1024;
const uint32_t kWindowAdjustWaitMs = 60000;
// How long each read of that wait blocks when the send itself was not to wait.
const uint32_t kWindowWaitSliceMs = 50;

// RFC 4254 section 5.2: a channel's packets are no larger than the smaller of the two ends' maximum
// packet sizes. Every open channel has a server maximum above the headroom (the open refuses the
// others); ours is never taken below 1 KiB, so a packet always has room for data.
uint32_t channelPacketLimit(const SshChannel &ch) {
    return std::min(std::max(ch.clientMaxPacketSize, kMinOwnPacketSize), ch.serverMaxPacketSize);
}

// A send that was not to wait still waits for the peer's window, in short blocking reads: polling
// would spin the processor for the whole minute.
class WindowWaitSlices {
public:
    explicit WindowWaitSlices(SshReadParams &rp) : m_rp(rp), m_saved(rp.idleTimeoutMs) {
        if (m_saved == 0) m_rp.idleTimeoutMs = kWindowWaitSliceMs;
    }
    ~WindowWaitSlices() { m_rp.idleTimeoutMs = m_saved; }
    WindowWaitSlices(const WindowWaitSlices &) = delete;
    WindowWaitSlices &operator=(const WindowWaitSlices &) = delete;

private:
    SshReadParams &m_rp;
    const uint32_t m_saved;
};

const char *openFailureMeaning(uint32_t code) {
    switch (code) {
    case 1:
        return "Server says it is administratively prohibited.";
    case 2:
        return "Server says the connect failed (no further details provided by the server).";
    case 3:
        return "Server says it is an unknown channel type.";
    case 4:
        return "Server says it has a resource shortage.";
    default:
        return nullptr;
    }
}

void copyChannelState(const SshChannel &ch, SshReadParams &rp) {
    rp.channelClosed = ch.closed;
    rp.endOfData = ch.eof;
    rp.exitStatusReceived = ch.exitStatusReceived;
    rp.exitStatus = static_cast<int>(ch.exitStatusCode);
    rp.exitSignalReceived = ch.exitSignalReceived;
}

// False (logged) when the pool holds no such channel.
bool channelFound(const SshChannel *ch, int channelNum, LogBase &log) {
    if (ch) return true;
    log.logError("Channel not found.");
    log.logDataLong("clientChannelNum", channelNum);
    return false;
}

} // namespace

void sshMovePickup(DataBuffer &pickup, DataBuffer &dest) {
    if (pickup.isEmpty()) return;
    if (dest.isEmpty()) {
        dest.takeFrom(pickup);
        return;
    }
    if (dest.appendDb(pickup)) pickup.clear();
}

void sshTranscriptPair(StringBuffer &text, const char *name, const char *value) {
    (void)((text.isEmpty() || text.append(" ")) && text.append(name) && text.append("=") && text.append(value));
}

void sshTranscriptPair(StringBuffer &text, const char *name, uint32_t value) {
    (void)((text.isEmpty() || text.append(" ")) && text.append(name) && text.append("=") && text.appendUint(value));
}

SshChannel::~SshChannel() {
    tag = 0;
    clientChannel = serverChannel = 0xFFFFFFFF;
    clientInitialWindowSize = clientMaxPacketSize = serverInitialWindowSize = serverMaxPacketSize = 0;
    clientWindow = serverWinSize = 0;
}

SshChannel *SshChannel::newSshChannel() {
    return new (std::nothrow) SshChannel();
}

uint32_t SshChannel::nextClientChannel() {
    return g_nextClientChannel.fetch_add(1);
}

bool SshTransportImpl::buildChannelOpen(const SshChannel &ch, DataBuffer &msg, StringBuffer &text, LogBase &log) {
    bool ok = msg.appendByte(kSshMsgChannelOpen) && sshPackStringSb(ch.channelType, msg) &&
              sshPackUint32(ch.clientChannel, msg) && sshPackUint32(ch.clientInitialWindowSize, msg) &&
              sshPackUint32(ch.clientMaxPacketSize, msg);
    (void)text.appendSb(ch.channelType);
    sshTranscriptPair(text, "channel", ch.clientChannel);
    if (log.isVerbose()) {
        log.logDataSb("channelType", ch.channelType);
        log.logDataUint("clientChannel", ch.clientChannel);
        log.logDataUint("clientInitialWindowSize", ch.clientInitialWindowSize);
        log.logDataUint("clientMaxPacketSize", ch.clientMaxPacketSize);
    }
    if (ch.channelType.equals("x11")) {
        ok = ok && sshPackStringSb(ch.x11_address, msg) && sshPackUint32(ch.x11_port, msg);
        sshTranscriptPair(text, "x11_address", ch.x11_address.getString());
        sshTranscriptPair(text, "x11_port", ch.x11_port);
    } else if (ch.channelType.equals("direct-tcpip")) {
        // The originator is our end of the transport's TCP connection (RFC 4254 section 7.2).
        StringBuffer originIp;
        int originPort = 0;
        (void)m_endpoint.getSockName(originIp, &originPort, log);
        ok = ok && sshPackStringSb(ch.directTcpHost, msg) && sshPackUint32(ch.directTcpPort, msg) &&
             sshPackStringSb(originIp, msg) && sshPackUint32(static_cast<uint32_t>(originPort), msg);
        sshTranscriptPair(text, "tcp_host", ch.directTcpHost.getString());
        sshTranscriptPair(text, "tcp_port", ch.directTcpPort);
        if (log.isVerbose()) {
            log.logDataSb("directTcpHost", ch.directTcpHost);
            log.logDataUint("directTcpPort", ch.directTcpPort);
            log.logDataSb("originatorIP", originIp);
            log.logDataLong("originatorPort", originPort);
        }
    }
    return ok;
}

bool SshTransportImpl::sshTransportOpenChannel(SshChannel *channel, int &msgType, int &clientChannel,
                                               uint32_t &reasonCode, StringBuffer &description, SshReadParams &rp,
                                               SocketParams &sp, LogBase &log, bool &disconnected) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "sshTransportOpenChannel");
    clientChannel = -1;
    disconnected = false;
    if (rp.diagnostic && !rp.m_pHandler) log.logError("No m_pHandler.");
    std::unique_ptr<SshChannel> owned(channel);
    if (!owned) return false;
    // One server family expects its file-transfer channel to be number 0.
    if (owned->channelKind == kSshChannelKindSftp && stringPropContains("serverversion", "Globalscape") &&
        !m_channels.holds(0))
        owned->clientChannel = 0;
    else
        owned->clientChannel = SshChannel::nextClientChannel();
    sp.clearResults();
    msgType = 0;
    reasonCode = 0;
    description.clear();
    DataBuffer msg;
    StringBuffer text;
    if (!buildChannelOpen(*owned, msg, text, log) || !sendMessage("CHANNEL_OPEN", text.getString(), msg, sp, log)) {
        log.logError("Error sending open channel request");
        disconnected = rp.disconnected;
        return false;
    }
    log.logInfo("Sent open channel request");
    const bool confirmed = takeOpenReply(*owned, msgType, reasonCode, description, rp, sp, log);
    rp.channelBeingOpened = nullptr;
    disconnected = rp.disconnected;
    if (!confirmed) return false;
    if (owned->serverMaxPacketSize <= kSshChannelPacketHeadroom) {
        log.logError("The server's maximum packet size leaves no room for data.");
        log.logDataUint("serverMaxPacketSize", owned->serverMaxPacketSize);
        abandonOpenedChannel(owned.release(), sp, log);
        return false;
    }
    clientChannel = static_cast<int>(owned->clientChannel);
    m_channels.addOpenChannel(owned.release());
    return true;
}

bool SshTransportImpl::takeOpenReply(SshChannel &ch, int &msgType, uint32_t &reasonCode, StringBuffer &description,
                                     SshReadParams &rp, SocketParams &sp, LogBase &log) {
    bool extraneousLogged = false;
    for (;;) {
        rp.channelNum = static_cast<int>(ch.clientChannel);
        rp.channelBeingOpened = &ch;
        if (!readExpectedMessage(rp, true, sp, log)) {
            log.logError("Error reading channel response.");
            return false;
        }
        const bool ours = rp.lastChannel == static_cast<int>(ch.clientChannel);
        if (ours && rp.lastMsgType != kSshMsgChannelRequest) {
            msgType = rp.lastMsgType;
            if (msgType == kSshMsgChannelOpenConfirmation)
                return parseChannelOpenConfirmation(rp.m_dbReturnPayload, ch, log);
            if (msgType == kSshMsgChannelOpenFailure) {
                if (parseChannelOpenFailure(rp.m_dbReturnPayload, reasonCode, description, log)) {
                    log.logDataUint("reasonCode", reasonCode);
                    sshLogServerText("errorDescrip", description.getString(), log);
                    if (const char *meaning = openFailureMeaning(reasonCode))
                        log.logDataStr("reasonCodeMeaning", meaning);
                }
                return false;
            }
            log.logError("Unexpected message type received in response to open channel request.");
            log.logDataLong("messageType", msgType);
            return false;
        }
        if (!ours && ch.channelKind != kSshChannelKindSftp) {
            log.logError("Message for another channel arrived when expecting a CHANNEL_OPEN response.");
            return false;
        }
        if (!ours && !extraneousLogged) {
            log.logInfo("Received extraneous reply to open channel request (InitializeSFtp), reading again for the "
                        "correct reply...");
            extraneousLogged = true;
        }
        rp.m_dbReturnPayload.clear();
    }
}

void SshTransportImpl::abandonOpenedChannel(SshChannel *ch, SocketParams &sp, LogBase &log) {
    // The server holds the channel open: close it, and let the pool drop it once the server's CLOSE
    // arrives, so data it sends meanwhile still has a channel to land on.
    ch->markedForRelease = true;
    const int num = static_cast<int>(ch->clientChannel);
    m_channels.addOpenChannel(ch);
    (void)channelSendClose(num, sp, log);
}

bool SshTransportImpl::openDirectTcpChannel(const char *hostAnsi, int port, uint32_t maxPacket, SshReadParams &rp,
                                            SocketParams &sp, LogBase &log, int &clientChannel, uint32_t &failCode,
                                            StringBuffer &failReason, bool &disconnected) {
    clientChannel = -1;
    failCode = 0;
    failReason.clear();
    disconnected = false;
    SshChannel *ch = SshChannel::newSshChannel();
    if (!ch) return false;
    ch->channelKind = kSshChannelKindTunnel;
    ch->clientInitialWindowSize = ch->clientWindow = kSshClientInitialWindow;
    ch->clientMaxPacketSize = maxPacket;
    ch->directTcpPort = static_cast<uint32_t>(port);
    if (!ch->channelType.setString("direct-tcpip") || !ch->directTcpHost.setString(hostAnsi)) {
        SarvikObject::deleteObject(ch);
        return false;
    }
    int msgType = 0;
    return sshTransportOpenChannel(ch, msgType, clientChannel, failCode, failReason, rp, sp, log, disconnected);
}

// ---- sending ----

bool SshTransportImpl::sendEnded(const SshChannel &ch, const SshReadParams &rp, SocketParams &sp, LogBase &log) {
    if (sp.abortRequested(log)) {
        log.logError("aborted by user application.");
        return true;
    }
    if (sp.hasNonTimeoutError()) {
        sp.logResults("sshWindowAdjust1", log);
        return true;
    }
    if (rp.disconnected) {
        log.logError("Received DISCONNECT");
        return true;
    }
    // Only this channel's CLOSE ends its send; another channel of the connection may close meanwhile.
    if (ch.closed) {
        log.logError("Received CHANNEL_CLOSE");
        return true;
    }
    return false;
}

bool SshTransportImpl::drainWhileSending(const SshChannel &ch, const SshReadParams &rp, SocketParams &sp,
                                         LogBase &log) {
    LogContextExitor ctx(log, "winAdjustCheck", log.isVerbose());
    for (;;) {
        const bool waiting = pollDataAvailable(sp, log);
        if (sp.hasNonTimeoutError()) {
            sp.logResults("lowWindowSizeCheck", log);
            return false;
        }
        if (!waiting) return true;
        m_packetsSent = 0;
        SshReadParams drain;
        drain.m_totalTimeoutMs_wf = rp.m_totalTimeoutMs_wf;
        drain.diagnostic = rp.diagnostic;
        drain.m_pHandler = rp.m_pHandler;
        drain.channelNum = -1;
        drain.idleTimeoutMs = 0;
        const bool read = sshReadMessage(drain, sp, log);
        if (sendEnded(ch, drain, sp, log)) return false;
        if (!read) return true;
    }
}

bool SshTransportImpl::sendChannelChunk(SshChannel &ch, const uint8_t *data, uint32_t chunk, uint32_t total,
                                        bool &sealed, SocketParams &sp, LogBase &log) {
    sealed = false;
    // The message's head: byte 94, the server's channel number and the data's length; the data
    // itself is sealed straight from the caller's bytes.
    DataBuffer &head = m_dataMsg;
    head.clear();
    if (!(head.appendByte(kSshMsgChannelData) && sshPackUint32(ch.serverChannel, head) && sshPackUint32(chunk, head)))
        return false;
    StringBuffer text;
    if (m_sessionLogEnabled) {
        sshTranscriptPair(text, "channel", ch.clientChannel);
        sshTranscriptPair(text, "numBytes", total);
    }
    uint32_t packetSize = 0;
    if (!sealPacket("CHANNEL_DATA", m_sessionLogEnabled ? text.getString() : nullptr, head.getData(), head.getSize(),
                    data, chunk, packetSize, sp, log)) {
        log.logError("Error sending data");
        return false;
    }
    sealed = true;
    ch.serverWinSize -= chunk;
    if (packetSize > ch.serverMaxPacketSize) {
        log.logError("Sent packet larger than what server can accept.");
        log.logDataUint("sizeOfPacketSent", packetSize);
        log.logDataUint("serverMaxPacketSize", ch.serverMaxPacketSize);
    }
    if (writeUnlessBatched(sp, log)) return true;
    log.logError("Error sending data");
    return false;
}

// The caller's chunk size is the piece it writes in, not a packet size: packets carry as much of a
// write as the channel takes. sentCount counts the bytes sealed into packets, on every exit.
bool SshTransportImpl::channelSendData2(int channelNum, const uint8_t *data, uint32_t length, uint32_t,
                                        uint32_t &sentCount, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "channelSendData2", log.isVerbose() || rp.diagnostic);
    sentCount = 0;
    if (channelNum == -1) {
        log.logError("No SSH channel.");
        return false;
    }
    SshChannelReturn held(m_channels, m_channels.checkoutChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!channelFound(ch, channelNum, log)) return false;
    rp.channelNum = channelNum;
    if (length == 0) return true;
    // RFC 4254 section 5.3: no data once either side has closed the channel.
    if (ch->closed || ch->sentClose) {
        log.logError("The channel is closed.");
        return false;
    }
    const uint32_t largest = channelPacketLimit(*ch) - kSshChannelPacketHeadroom;
    SendBatch batch(*this);
    while (sentCount < length) {
        const uint32_t chunk = std::min({largest, length - sentCount, ch->serverWinSize});
        if (ch->serverWinSize < kLowSendWindow) m_packetsSent = kDrainAfterPackets;
        if (m_packetsSent >= kDrainAfterPackets && !drainWhileSending(*ch, rp, sp, log)) return false;
        if (chunk != 0) {
            bool sealed = false;
            const bool sent = sendChannelChunk(*ch, data + sentCount, chunk, length, sealed, sp, log);
            if (sealed) sentCount += chunk;
            if (!sent) return false;
        } else if (ch->serverWinSize == 0) {
            if (!readUntilRcvWindowAdjust(*ch, rp, sp, log)) return false;
            m_packetsSent = kDrainAfterPackets;
        }
    }
    if (!flushSends(sp, log)) {
        log.logError("Error sending data");
        return false;
    }
    return true;
}

bool SshTransportImpl::readUntilRcvWindowAdjust(SshChannel &ch, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readUntilRcvWindowAdjust");
    const uint32_t start = platform::getTickCount();
    WindowWaitSlices slices(rp);
    while (ch.serverWinSize == 0) {
        sp.clearResults();
        const bool read = sshReadMessage(rp, sp, log);
        if (sendEnded(ch, rp, sp, log)) return false;
        // A read that found nothing before its time-out is part of the wait; any other failure (a
        // write of held packets among them) ends it now.
        if (!read && !sp.isTimeoutOnly()) {
            log.logError("The wait for the channel's window ended with a failed read.");
            return false;
        }
        if (platform::getTickCount() - start > kWindowAdjustWaitMs) {
            // The peer is taken to be stuck: the whole connection goes.
            terminateConnection(sp, log);
            log.logError("No WINDOW_ADJUST seems to be coming...");
            return false;
        }
    }
    return true;
}

// ---- the receive window ----

bool SshTransportImpl::consumeWindow(SshChannel &ch, uint32_t numBytes, SocketParams &sp, LogBase &log) {
    ch.clientWindow = numBytes > ch.clientWindow ? 0 : ch.clientWindow - numBytes;
    return ch.clientWindow > kSshWindowRefillLevel || sendWindowAdjust(ch, sp, log);
}

bool SshTransportImpl::sendWindowAdjust(SshChannel &ch, SocketParams &sp, LogBase &log) {
    // Bytes parked in the pickups are granted again only once a reader has taken them, so unread
    // data never exceeds the initial window.
    const uint64_t held = static_cast<uint64_t>(ch.clientWindow) + ch.unreadBytes();
    if (held >= ch.clientInitialWindowSize) return true;
    const auto amount = static_cast<uint32_t>(ch.clientInitialWindowSize - held);
    DataBuffer msg;
    StringBuffer text;
    sshTranscriptPair(text, "channel", ch.clientChannel);
    sshTranscriptPair(text, "amount", amount);
    if (!(msg.appendByte(kSshMsgChannelWindowAdjust) && sshPackUint32(ch.serverChannel, msg) &&
          sshPackUint32(amount, msg) && sendMessage("WINDOW_ADJUST", text.getString(), msg, sp, log))) {
        log.logError("Error sending window-adjust request");
        return false;
    }
    ch.clientWindow += amount;
    return true;
}

// ---- receiving ----

bool SshTransportImpl::readChannelData(int channelNum, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    CritSecExitor lock(*this);
    SshChannelReturn held(m_channels, m_channels.checkoutChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!ch) {
        log.logInfo("Channel no longer exists.");
        rp.channelGone = true;
        return true;
    }
    rp.channelGone = false;
    bool delivered = false;
    if (rp.output && !ch->m_dataPickup.isEmpty()) {
        sshMovePickup(ch->m_dataPickup, *rp.output);
        delivered = true;
    }
    if (rp.extOutput && !ch->extDataPickup.isEmpty()) {
        sshMovePickup(ch->extDataPickup, *rp.extOutput);
        delivered = true;
    }
    if (delivered) {
        // What the reader took may be granted again; a failed send shows in the next operation.
        if (ch->clientWindow <= kSshWindowRefillLevel) (void)sendWindowAdjust(*ch, sp, log);
        return true;
    }
    if (rp.diagnostic && !rp.m_pHandler) log.logInfo("No m_pHandler.");
    rp.lastMsgType = 0;
    rp.lastChannel = -1;
    if (!keepAliveIfIdle(sp, log)) {
        log.logError("checkSendIgnore failed.");
        return false;
    }
    copyChannelState(*ch, rp);
    if (ch->closed || ch->discon) return true;
    return waitForChannelEvent(*ch, rp, sp, log);
}

bool SshTransportImpl::waitForChannelEvent(SshChannel &ch, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    const uint32_t start = platform::getTickCount();
    if (rp.startTick == 0) rp.startTick = start;
    sp.clearResults();
    rp.m_dbReturnPayload.clear();
    const bool eofBefore = ch.eof, exitBefore = ch.exitStatusReceived, signalBefore = ch.exitSignalReceived;
    if (!sshReadMessage(rp, sp, log)) return false;
    for (;;) {
        raiseTinyTotalLimit(rp, 5, log);
        if (checkMaxWait(rp, sp, log)) {
            log.logError("too much time.");
            return false;
        }
        copyChannelState(ch, rp);
        const char *why = nullptr;
        if (ch.closed)
            why = "Returning because of CHANNEL_CLOSE";
        else if (ch.eof && !eofBefore)
            why = "Returning because of channel EOF";
        else if (ch.exitStatusReceived && !exitBefore)
            why = "Returning because of channel exit-status";
        else if (ch.exitSignalReceived && !signalBefore)
            why = "Returning because of channel exit-signal";
        else if (rp.lastMsgType == kSshMsgChannelRequest || rp.lastMsgType == kSshMsgChannelData ||
                 rp.lastMsgType == kSshMsgChannelExtendedData)
            why = "Returning because of channel data or request";
        if (why) {
            if (log.isVerbose()) log.logInfo(why);
            return true;
        }
        if (rp.idleTimeoutMs == 0) {
            sp.m_timedOut = true;
            return false;
        }
        const uint32_t now = platform::getTickCount();
        if (now < start ||
            (rp.m_totalTimeoutMs_wf != 0 && now - start >= static_cast<uint32_t>(rp.m_totalTimeoutMs_wf))) {
            log.logInfo("SSH read channel timeout: Elapsed time greater than max total time allowed.");
            sp.m_timedOut = true;
            return false;
        }
        sp.clearResults();
        rp.m_dbReturnPayload.clear();
        if (!sshReadMessage(rp, sp, log)) return false;
    }
}

// ---- closing ----

bool SshTransportImpl::closeChannel(int channelNum, bool *disconnected, SshReadParams &rp, SocketParams &sp,
                                    LogBase &log) {
    CritSecExitor lock(*this);
    LogContextExitor ctx(log, "closeChannel");
    if (disconnected) *disconnected = false;
    if (rp.diagnostic && !rp.m_pHandler) log.logInfo("No m_pHandler.");
    SshChannelReturn held(m_channels, m_channels.checkoutChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!channelFound(ch, channelNum, log)) return false;
    if (ch->sentClose) {
        log.logError("CHANNEL_CLOSE already sent for this channel.");
        log.logDataLong("clientChannelNum", channelNum);
        return true;
    }
    rp.channelNum = channelNum;
    if (!channelSendClose(channelNum, sp, log)) {
        log.logError("Failed to send channel CLOSE.");
        return false;
    }
    bool ok = true;
    if (!ch->closed) {
        bool lost = false;
        ok = readChannelToClose(channelNum, rp, sp, log, lost);
        if (disconnected) *disconnected = lost;
        if (!ok) log.logError("Failed to readToClose.");
    }
    m_channels.moveClosedChannels(log);
    return ok;
}

bool SshTransportImpl::channelSendClose(int channelNum, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "channelSendClose");
    SshChannelReturn held(m_channels, m_channels.checkoutOpenChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!ch) {
        log.logError("Open channel not found");
        log.logDataLong("clientChannelNum", channelNum);
        m_channels.logChannels(log);
        return true;
    }
    if (ch->sentClose) {
        log.logError("Warning: Already sent CLOSE on this channel...");
        log.logDataLong("clientChannelNum", channelNum);
    }
    DataBuffer msg;
    StringBuffer text;
    sshTranscriptPair(text, "channel", ch->clientChannel);
    if (!(msg.appendByte(kSshMsgChannelClose) && sshPackUint32(ch->serverChannel, msg) &&
          sendMessage("CHANNEL_CLOSE", text.getString(), msg, sp, log))) {
        log.logError("Error sending CLOSE");
        return false;
    }
    ch->sentClose = true;
    log.logInfo("Sent SSH Channel CLOSE");
    return true;
}

bool SshTransportImpl::readChannelToClose(int channelNum, SshReadParams &rp, SocketParams &sp, LogBase &log,
                                          bool &disconnected) {
    LogContextExitor ctx(log, "readChannelToClose");
    if (rp.diagnostic && !rp.m_pHandler) log.logInfo("No m_pHandler.");
    sp.clearResults();
    disconnected = false;
    rp.channelNum = channelNum;
    rp.startTick = platform::getTickCount();
    // Whatever still arrives on the channel is discarded.
    DataBuffer scratch;
    DataBuffer *const savedOutput = rp.output, *const savedExt = rp.extOutput;
    rp.output = rp.extOutput = &scratch;
    bool ok = false;
    for (;;) {
        raiseTinyTotalLimit(rp, 3, log);
        if (rp.m_totalTimeoutMs_wf != 0 && platform::getTickCount() - rp.startTick > effectiveTotalLimit(rp)) {
            sp.m_timedOut = true;
            break;
        }
        scratch.clear();
        rp.channelClosed = rp.endOfData = false;
        rp.lastChannel = -1;
        rp.messagesRead = 0;
        const bool read = readChannelData(channelNum, rp, sp, log);
        disconnected = rp.disconnected;
        if (disconnected) {
            log.logError("disconnected.");
            break;
        }
        if (rp.channelGone) {
            log.logError("Channel no longer exists.");
            break;
        }
        if (!read) {
            if (!sp.isTimeoutOnly()) log.logError("readChannelData failed.");
            break;
        }
        if (sp.hasAnyError()) {
            sp.logResults("readChannelData", log);
            break;
        }
        if (sp.abortRequested(log)) {
            log.logError("Aborted by app.");
            break;
        }
        // The CLOSE flag reflects this channel alone once readChannelData returns.
        if (rp.channelClosed) {
            ok = true;
            break;
        }
    }
    rp.output = savedOutput;
    rp.extOutput = savedExt;
    return ok;
}

} // namespace sarvik
