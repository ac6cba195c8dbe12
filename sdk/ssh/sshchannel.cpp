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
// How long each read of that wait blocks when the send itself was not to wait: polling would spin
// the processor for the whole minute.
const uint32_t kWindowWaitSliceMs = 50;
// Sealed channel packets are written once they reach this much: many small ones cost one write.
const uint32_t kSendBatchBytes = 64 * 1024;
// A channel read that holds the reader seat reads in slices of this length, so that another
// thread's stop reaches it between them.
const uint32_t kChannelReadSliceMs = 100;

// RFC 4254 section 5.2: a channel's packets are no larger than the smaller of the two ends' maximum
// packet sizes. Every open channel has a server maximum above the headroom (the open refuses the
// others); ours is never taken below 1 KiB, so a packet always has room for data.
uint32_t channelPacketLimit(const SshChannel &ch) {
    return std::min(std::max(ch.clientMaxPacketSize, kMinOwnPacketSize), ch.serverMaxPacketSize);
}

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

// A channel call's deadline from its read parameters' wait (0: the call polls), and what is left of
// it for one of the waits here (0: one look).
uint32_t deadlineMs(const SshReadParams &rp) {
    return rp.idleTimeoutMs ? rp.idleTimeoutMs : kNoWaitTimeout;
}
uint32_t waitLeft(const CallDeadline &deadline) {
    const uint32_t left = deadline.leftMs();
    return left == kNoWaitTimeout ? 0 : left;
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
    LogContextExitor ctx(log, "sshTransportOpenChannel");
    // One deadline for the open: the request's write and the wait for the answer.
    const CallDeadline opening(deadlineMs(rp));
    WriteBound bound(opening);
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
    if (!buildChannelOpen(*owned, msg, text, log)) {
        log.logError("Error sending open channel request");
        return false;
    }
    const int num = static_cast<int>(owned->clientChannel);
    bool opened = false;
    {
        // In the pool before the request goes: whichever thread reads the connection hands it the
        // server's answer.
        m_channels.addOpenChannel(owned.release());
        SshChannelReturn held(m_channels, m_channels.checkoutChannel(num));
        SshChannel *ch = held.channel();
        if (!ch) return false;
        if (!sendMessage("CHANNEL_OPEN", text.getString(), msg, sp, log)) {
            log.logError("Error sending open channel request");
            disconnected = rp.disconnected;
            abandonOpenedChannel(*ch, false, sp, log);
        } else {
            log.logInfo("Sent open channel request");
            const bool confirmed = takeOpenReply(*ch, waitLeft(opening), msgType, reasonCode, description, rp, sp, log);
            disconnected = rp.disconnected;
            if (!confirmed) {
                abandonOpenedChannel(*ch, true, sp, log);
            } else if (ch->serverMaxPacketSize <= kSshChannelPacketHeadroom) {
                log.logError("The server's maximum packet size leaves no room for data.");
                log.logDataUint("serverMaxPacketSize", ch->serverMaxPacketSize);
                abandonOpenedChannel(*ch, true, sp, log);
            } else {
                opened = true;
            }
        }
    }
    LogNull quiet(log);
    if (!opened) tidyChannels(quiet);
    if (opened) clientChannel = num;
    return opened;
}

bool SshTransportImpl::takeOpenReply(SshChannel &ch, uint32_t waitMs, int &msgType, uint32_t &reasonCode,
                                     StringBuffer &description, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    rp.channelNum = static_cast<int>(ch.clientChannel);
    if (rp.startTick == 0) rp.startTick = platform::getTickCount();
    raiseTinyTotalLimit(rp, 2, log);
    Lock lock(m_mutex);
    if (!awaitLocked(
            lock, [&] { return ch.openAnswer != 0 || ch.closed; }, [] { return true; }, rp, waitMs, 0, sp, log)) {
        log.logError("Error reading channel response.");
        return false;
    }
    msgType = ch.closed && ch.openAnswer == 0 ? kSshMsgChannelClose : ch.openAnswer;
    if (msgType == kSshMsgChannelOpenConfirmation) return parseChannelOpenConfirmation(ch.openReply, ch, log);
    if (msgType == kSshMsgChannelOpenFailure) {
        if (parseChannelOpenFailure(ch.openReply, reasonCode, description, log)) {
            log.logDataUint("reasonCode", reasonCode);
            sshLogServerText("errorDescrip", description.getString(), log);
            if (const char *meaning = openFailureMeaning(reasonCode)) log.logDataStr("reasonCodeMeaning", meaning);
        }
        return false;
    }
    log.logError("Unexpected message type received in response to open channel request.");
    log.logDataLong("messageType", msgType);
    return false;
}

void SshTransportImpl::abandonOpenedChannel(SshChannel &ch, bool openSent, SocketParams &sp, LogBase &log) {
    {
        Lock lock(m_mutex);
        ch.markedForRelease = true;
        if (openSent && ch.openAnswer == 0 && !ch.closed) {
            // The request is on its way and the server may still open the channel: its answer, when
            // it comes, closes it (takeLateOpenAnswerLocked).
            ch.openGivenUp = true;
            return;
        }
        if (ch.openAnswer != kSshMsgChannelOpenConfirmation || ch.sentClose ||
            !parseChannelOpenConfirmation(ch.openReply, ch, log)) {
            // Nothing to close with the server (a confirmation cut short names no channel of its
            // own): the pool drops the record once no one holds it.
            ch.closed = ch.sentClose = true;
            return;
        }
        // The server holds the channel open: close it, and let the pool drop it once the server's
        // CLOSE arrives, so data it sends meanwhile still has a channel to land on.
        if (!sealChannelCloseLocked(ch, sp, log)) return;
    }
    // Within the open's wait; what does not go now goes with the next write.
    SocketParams writeSp(sp.getProgressMonitor());
    (void)writeHeld(writeSp, log);
}

void SshTransportImpl::takeLateOpenAnswerLocked(SshChannel &ch, SocketParams &sp, LogBase &log) {
    ch.openGivenUp = false;
    if (ch.openAnswer == kSshMsgChannelOpenConfirmation && parseChannelOpenConfirmation(ch.openReply, ch, log)) {
        log.logInfo("The server opened a channel whose open was given up: closing it.");
        (void)sealChannelCloseLocked(ch, sp, log);
        return;
    }
    ch.closed = ch.sentClose = true;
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

bool SshTransportImpl::sendEndedLocked(const SshChannel &ch, const SshReadParams &rp, SocketParams &sp, LogBase &log) {
    if (sp.m_aborted) {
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
    if (!keepAliveIfIdle(sp, log)) {
        sp.logResults("lowWindowSizeCheck", log);
        return false;
    }
    // Another thread's read takes the window adjustments as they come.
    ReadSeat seat(*this);
    if (!seat.held()) return true;
    for (;;) {
        const bool waiting = m_endpoint.pollDataAvailable(sp, log);
        if (sp.hasNonTimeoutError()) {
            sp.logResults("lowWindowSizeCheck", log);
            return false;
        }
        if (!waiting) return true;
        SshReadParams drain;
        drain.m_totalTimeoutMs_wf = rp.m_totalTimeoutMs_wf;
        drain.diagnostic = rp.diagnostic;
        drain.m_pHandler = rp.m_pHandler;
        drain.channelNum = -1;
        drain.idleTimeoutMs = 0;
        const bool read = readAsReader(drain, false, sp, log);
        Lock lock(m_mutex);
        if (sendEndedLocked(ch, drain, sp, log)) return false;
        if (!read) return true;
    }
}

bool SshTransportImpl::sealChannelChunkLocked(SshChannel &ch, const uint8_t *data, uint32_t chunk, uint32_t total,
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
    if (!sealLocked("CHANNEL_DATA", m_sessionLogEnabled ? text.getString() : nullptr, head.getData(), head.getSize(),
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
    return true;
}

// The caller's chunk size is the piece it writes in, not a packet size: packets carry as much of a
// write as the channel takes. sentCount counts the bytes sealed into packets, on every exit: those
// are the connection's and go out whatever this call returns. Once every byte is in a packet the send
// has succeeded, whether or not the socket took them all yet (what it did not goes first with the
// next write or read); a send that fails sealed only sentCount bytes. The write side is held only to
// seal and write: never while the send waits for the window, for a key exchange or for another
// thread's send, so neither reads nor other channels' sends wait on this one.
bool SshTransportImpl::channelSendData2(int channelNum, const uint8_t *data, uint32_t length, uint32_t,
                                        uint32_t &sentCount, SshReadParams &rp, SocketParams &sp, LogBase &log) {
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
    // The call's time-out bounds the whole send: each wait and each write takes what is left of it.
    const CallDeadline waits(rp.idleTimeoutMs);
    const CallDeadline writes(rp.sendWaitMs ? rp.sendWaitMs : writeWaitMs());
    WriteBound bound(writes);
    Lock lock(m_mutex);
    // RFC 4254 section 5.3: no data once either side has closed the channel.
    if (ch->closed || ch->sentClose) {
        log.logError("The channel is closed.");
        return false;
    }
    const uint32_t largest = channelPacketLimit(*ch) - kSshChannelPacketHeadroom;
    bool writing = false;
    // Writes what is sealed within what is left of the send; a time-out ends the send, its count
    // what went into packets.
    auto writeOrEnd = [&]() {
        if (writeSealedLocked(lock, writes.leftMs(), sp, log)) return true;
        if (sp.isTimeoutOnly()) {
            log.logError("Timed out writing to the SSH connection; the rest is written with the next write.");
            log.logDataUint("writeWaitMs", writes.leftMs());
        }
        log.logError("Error sending data");
        return false;
    };
    // What this thread sealed goes out before it waits or reads; the write side is given back.
    auto stepOut = [&]() {
        if (!writing) return true;
        writing = false;
        const bool written = writeOrEnd();
        releaseWriterLocked();
        return written;
    };
    while (sentCount < length) {
        // A close from another thread takes the send side: nothing is sealed after our CLOSE.
        if (ch->closed || ch->sentClose) {
            (void)stepOut();
            log.logError(ch->closed ? "Received CHANNEL_CLOSE" : "The channel was closed while sending.");
            return false;
        }
        if (ch->serverWinSize < kLowSendWindow) m_packetsSent = kDrainAfterPackets;
        if (ch->serverWinSize == 0) {
            if (!stepOut() || !awaitWindowLocked(lock, *ch, rp, waits.leftMs(), sp, log)) return false;
            m_packetsSent = kDrainAfterPackets;
            continue;
        }
        if (m_packetsSent >= kDrainAfterPackets) {
            // A read may need what was sealed (a key exchange's reply does): it goes out first.
            if (!stepOut()) return false;
            lock.unlock();
            const bool drained = drainWhileSending(*ch, rp, sp, log);
            lock.lock();
            if (!drained) {
                (void)stepOut();
                return false;
            }
            if (ch->closed || ch->sentClose) continue;
        }
        if (!writing || m_kexHoldsSends) {
            // A key exchange the server began holds channel data back: what this send sealed goes
            // (the exchange's messages with it), then the send waits for the exchange to end.
            // A send that was not to wait still waits for a key exchange, as a poll reads it to its end.
            const uint32_t claimWaitMs = rp.idleTimeoutMs == 0 && m_kexHoldsSends ? writes.leftMs() : waits.leftMs();
            if (!stepOut() || !claimWriterLocked(lock, rp, claimWaitMs, sp, log)) return false;
            writing = true;
            // The wait may have seen the window used up or the channel closed.
            if (ch->closed || ch->sentClose || ch->serverWinSize == 0) continue;
        }
        // No more is sealed while a batch waits unwritten: what a full socket holds back stays small.
        if (unwrittenLocked() >= kSendBatchBytes && !writeOrEnd()) {
            releaseWriterLocked();
            return false;
        }
        const uint32_t chunk = std::min({largest, length - sentCount, ch->serverWinSize});
        bool sealed = false;
        const bool ok = sealChannelChunkLocked(*ch, data + sentCount, chunk, length, sealed, sp, log);
        if (sealed) sentCount += chunk;
        if (!ok) {
            releaseWriterLocked();
            return false;
        }
    }
    if (!writing) return true;
    // Every byte is in a packet: what the socket does not take within the send's time goes first
    // with the connection's next write or read, so the send is done.
    writing = false;
    const bool written = writeSealedLocked(lock, writes.leftMs(), sp, log);
    releaseWriterLocked();
    if (written) return true;
    if (!sp.isTimeoutOnly()) {
        log.logError("Error sending data");
        return false;
    }
    log.logInfo("Every byte is in a packet; what the socket has not taken yet goes with the next write.");
    sp.clearResults();
    return true;
}

bool SshTransportImpl::awaitWindowLocked(Lock &lock, SshChannel &ch, SshReadParams &rp, uint32_t leftMs,
                                         SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "readUntilRcvWindowAdjust");
    // What is left of the call's own wait, up to the minute of the stuck-peer rule; a send that was
    // not to wait still waits for the window, for that minute, in short reads.
    const bool callWaits = rp.idleTimeoutMs != 0 && rp.idleTimeoutMs <= kWindowAdjustWaitMs;
    const uint32_t waitMs = callWaits ? leftMs : kWindowAdjustWaitMs + 1;
    const uint32_t sliceMs = rp.idleTimeoutMs == 0 ? kWindowWaitSliceMs : 0;
    sp.clearResults();
    // A close from another thread ends the wait too: the send's loop sees it.
    if (awaitLocked(
            lock, [&] { return ch.serverWinSize != 0 || ch.closed || ch.sentClose; }, [] { return true; }, rp, waitMs,
            sliceMs, sp, log) &&
        (ch.serverWinSize != 0 || (ch.sentClose && !ch.closed)))
        return true;
    if (sendEndedLocked(ch, rp, sp, log)) return false;
    if (callWaits) {
        log.logError("Timed out waiting for the SSH server to open the channel's window.");
        log.logDataUint("timeoutMs", waitMs);
        return false;
    }
    // The peer is taken to be stuck on this channel: its send ends, the connection and its other
    // channels go on.
    log.logError("No WINDOW_ADJUST seems to be coming...");
    return false;
}

// ---- the receive window ----

bool SshTransportImpl::consumeWindowLocked(SshChannel &ch, uint32_t numBytes, SocketParams &sp, LogBase &log) {
    ch.clientWindow = numBytes > ch.clientWindow ? 0 : ch.clientWindow - numBytes;
    return ch.clientWindow > kSshWindowRefillLevel || sealWindowAdjustLocked(ch, sp, log);
}

bool SshTransportImpl::sealWindowAdjustLocked(SshChannel &ch, SocketParams &sp, LogBase &log) {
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
          sshPackUint32(amount, msg) && sealMessageLocked("WINDOW_ADJUST", text.getString(), msg, sp, log))) {
        log.logError("Error sending window-adjust request");
        return false;
    }
    ch.clientWindow += amount;
    return true;
}

// ---- receiving ----

bool SshTransportImpl::deliverPickupsLocked(SshChannel &ch, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    bool delivered = false;
    if (rp.output && !ch.m_dataPickup.isEmpty()) {
        sshMovePickup(ch.m_dataPickup, *rp.output);
        delivered = true;
    }
    if (rp.extOutput && !ch.extDataPickup.isEmpty()) {
        sshMovePickup(ch.extDataPickup, *rp.extOutput);
        delivered = true;
    }
    // Parked bytes held the window back; now that the reader has them the server may send again.
    // A failed seal shows in the next operation.
    if (delivered && ch.clientWindow <= kSshWindowRefillLevel) (void)sealWindowAdjustLocked(ch, sp, log);
    return delivered;
}

bool SshTransportImpl::channelOverran(SocketParams &sp, LogBase &log) {
    log.logError("Received more channel data than the receive window allows.");
    sp.clearResults();
    sp.m_connectionClosed = true;
    return false;
}

bool SshTransportImpl::readStopped(const SshReadParams &rp, SocketParams &sp, LogBase &log) {
    if (!rp.stopped || !rp.stopped->load()) return false;
    log.logError("Another thread stopped the reading of this SSH channel.");
    sp.clearResults();
    sp.setConnectionClosed();
    return true;
}

void SshTransportImpl::wakeReaders() {
    Lock lock(m_mutex);
    m_changed.notify_all();
}

bool SshTransportImpl::readChannelData(int channelNum, SshReadParams &rp, SocketParams &sp, LogBase &log) {
    if (readStopped(rp, sp, log)) return false;
    // One deadline for the read: its wait, and what it owes the server on the way (a window
    // adjustment, a reply), take what is left of it.
    const CallDeadline reading(deadlineMs(rp));
    WriteBound bound(reading);
    SshChannelReturn held(m_channels, m_channels.checkoutChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!ch) {
        log.logInfo("Channel no longer exists.");
        rp.channelGone = true;
        return true;
    }
    rp.channelGone = false;
    {
        Lock lock(m_mutex);
        if (deliverPickupsLocked(*ch, rp, sp, log)) {
            lock.unlock();
            writeOwedAfterRead(sp, log);
            return true;
        }
    }
    if (rp.diagnostic && !rp.m_pHandler) log.logInfo("No m_pHandler.");
    rp.lastMsgType = 0;
    rp.lastChannel = -1;
    if (!keepAliveIfIdle(sp, log)) {
        log.logError("checkSendIgnore failed.");
        return false;
    }
    Lock lock(m_mutex);
    copyChannelState(*ch, rp);
    if (ch->overran) return channelOverran(sp, log);
    if (ch->closed || ch->discon) return true;
    const bool ok = waitForChannelEventLocked(lock, *ch, rp, waitLeft(reading), sp, log);
    lock.unlock();
    // What the wait delivered from another thread's read may have sealed a window adjustment.
    writeOwedAfterRead(sp, log);
    return ok;
}

void SshTransportImpl::writeOwedAfterRead(SocketParams &sp, LogBase &log) {
    // A slice of what is left of the read at most: the data it has is not held back for the
    // write, and what the socket does not take goes with the next write. A failed send shows in
    // the next operation, not in this read's result.
    WriteBound slice(kChannelReadSliceMs);
    SocketParams writeSp(sp.getProgressMonitor());
    (void)writeHeld(writeSp, log);
}

// Waits within what is left of the read for something on this channel, whichever thread reads the
// connection; the seat holder reads with this read's destinations, so its data lands there.
bool SshTransportImpl::waitForChannelEventLocked(Lock &lock, SshChannel &ch, SshReadParams &rp, uint32_t waitMs,
                                                 SocketParams &sp, LogBase &log) {
    if (rp.startTick == 0) rp.startTick = platform::getTickCount();
    sp.clearResults();
    rp.m_dbReturnPayload.clear();
    raiseTinyTotalLimit(rp, 5, log);
    const bool eofBefore = ch.eof, exitBefore = ch.exitStatusReceived, signalBefore = ch.exitSignalReceived;
    const uint32_t eventsBefore = ch.eventCount;
    const char *why = nullptr;
    auto happened = [&] {
        if ((rp.stopped && rp.stopped->load()) || ch.overran) return true;
        if (ch.closed)
            why = "Returning because of CHANNEL_CLOSE";
        else if (ch.eof && !eofBefore)
            why = "Returning because of channel EOF";
        else if (ch.exitStatusReceived && !exitBefore)
            why = "Returning because of channel exit-status";
        else if (ch.exitSignalReceived && !signalBefore)
            why = "Returning because of channel exit-signal";
        else if (ch.eventCount != eventsBefore)
            why = "Returning because of channel data or request";
        return why != nullptr;
    };
    const bool ok = awaitLocked(
        lock, happened, [] { return true; }, rp, waitMs, kChannelReadSliceMs, sp, log);
    if (readStopped(rp, sp, log)) return false;
    const bool delivered = deliverPickupsLocked(ch, rp, sp, log);
    copyChannelState(ch, rp);
    if (ch.overran && !delivered) return channelOverran(sp, log);
    if (!ok) {
        if (sp.m_timedOut && checkMaxWait(rp, sp, log)) log.logError("too much time.");
        return false;
    }
    if (ch.eventCount != eventsBefore) rp.lastMsgType = ch.lastEventType;
    rp.lastChannel = static_cast<int>(ch.clientChannel);
    if (log.isVerbose()) log.logInfo(why);
    return true;
}

// ---- closing ----

bool SshTransportImpl::closeChannel(int channelNum, bool *disconnected, SshReadParams &rp, SocketParams &sp,
                                    LogBase &log) {
    LogContextExitor ctx(log, "closeChannel");
    // The close's wait bounds the whole close: the CLOSE's write and the wait for the server's. A
    // close that was not to wait has the read parameters' total limit.
    raiseTinyTotalLimit(rp, 3, log);
    const CallDeadline closing(rp.idleTimeoutMs         ? rp.idleTimeoutMs
                               : rp.m_totalTimeoutMs_wf ? effectiveTotalLimit(rp)
                                                        : kSixHoursMs);
    WriteBound bound(closing);
    if (disconnected) *disconnected = false;
    if (rp.diagnostic && !rp.m_pHandler) log.logInfo("No m_pHandler.");
    SshChannelReturn held(m_channels, m_channels.checkoutChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!channelFound(ch, channelNum, log)) return false;
    bool closedByServer = false;
    {
        Lock lock(m_mutex);
        if (ch->sentClose) {
            log.logError("CHANNEL_CLOSE already sent for this channel.");
            log.logDataLong("clientChannelNum", channelNum);
            return true;
        }
        closedByServer = ch->closed;
    }
    rp.channelNum = channelNum;
    if (!channelSendClose(channelNum, sp, log)) {
        log.logError("Failed to send channel CLOSE.");
        return false;
    }
    bool ok = true;
    if (!closedByServer) {
        bool lost = false;
        ok = readChannelToClose(channelNum, closing, rp, sp, log, lost);
        if (disconnected) *disconnected = lost;
        if (!ok) log.logError("Failed to readToClose.");
    }
    tidyChannels(log);
    return ok;
}

bool SshTransportImpl::channelSendClose(int channelNum, SocketParams &sp, LogBase &log) {
    LogContextExitor ctx(log, "channelSendClose");
    SshChannelReturn held(m_channels, m_channels.checkoutOpenChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!ch) {
        log.logError("Open channel not found");
        log.logDataLong("clientChannelNum", channelNum);
        Lock lock(m_mutex);
        m_channels.logChannels(log);
        return true;
    }
    {
        Lock lock(m_mutex);
        if (!sealChannelCloseLocked(*ch, sp, log)) return false;
    }
    return writeHeld(sp, log);
}

bool SshTransportImpl::sealChannelCloseLocked(SshChannel &ch, SocketParams &sp, LogBase &log) {
    if (ch.sentClose) {
        log.logError("Warning: Already sent CLOSE on this channel...");
        log.logDataLong("clientChannelNum", static_cast<int>(ch.clientChannel));
    }
    DataBuffer msg;
    StringBuffer text;
    sshTranscriptPair(text, "channel", ch.clientChannel);
    if (!(msg.appendByte(kSshMsgChannelClose) && sshPackUint32(ch.serverChannel, msg) &&
          sealMessageLocked("CHANNEL_CLOSE", text.getString(), msg, sp, log))) {
        log.logError("Error sending CLOSE");
        return false;
    }
    ch.sentClose = true;
    log.logInfo("Sent SSH Channel CLOSE");
    return true;
}

bool SshTransportImpl::readChannelToClose(int channelNum, const CallDeadline &closing, SshReadParams &rp,
                                          SocketParams &sp, LogBase &log, bool &disconnected) {
    LogContextExitor ctx(log, "readChannelToClose");
    if (rp.diagnostic && !rp.m_pHandler) log.logInfo("No m_pHandler.");
    sp.clearResults();
    disconnected = false;
    rp.channelNum = channelNum;
    rp.startTick = platform::getTickCount();
    SshChannelReturn held(m_channels, m_channels.checkoutChannel(channelNum));
    SshChannel *ch = held.channel();
    if (!ch) {
        log.logError("Channel no longer exists.");
        return false;
    }
    uint32_t waitMs = waitLeft(closing);
    if (rp.m_totalTimeoutMs_wf != 0) waitMs = std::min(waitMs, effectiveTotalLimit(rp));
    // What still arrives on the channel stays in its pickup, in order: a receive of another thread
    // takes it there, and the pool drops it with the record otherwise. (A destination of the close's
    // own would cut a hole in that receive's stream.)
    DataBuffer *const savedOutput = rp.output, *const savedExt = rp.extOutput;
    rp.output = rp.extOutput = nullptr;
    bool ok;
    {
        Lock lock(m_mutex);
        ok = awaitLocked(
            lock, [&] { return ch->closed; }, [] { return true; }, rp, waitMs, kChannelReadSliceMs, sp, log);
    }
    rp.output = savedOutput;
    rp.extOutput = savedExt;
    disconnected = rp.disconnected;
    if (ok) return true;
    if (disconnected)
        log.logError("disconnected.");
    else if (sp.m_aborted)
        log.logError("Aborted by app.");
    else if (!sp.isTimeoutOnly())
        sp.logResults("readChannelData", log);
    return false;
}

// ---- the pool, under the mutex that guards its records ----

void SshTransportImpl::markChannelForRelease(int channelNum) {
    Lock lock(m_mutex);
    (void)m_channels.markForRelease(channelNum);
}

void SshTransportImpl::tidyChannels(LogBase &log) {
    Lock lock(m_mutex);
    m_channels.moveClosedChannels(log);
}

bool SshTransportImpl::isChannelOpen(int channelNum) {
    Lock lock(m_mutex);
    return m_channels.isOpen(channelNum);
}

} // namespace sarvik
